// The four fingerprints a pipeline cursor carries: `query` (the stages), `order` (the terminal
// ORDER BY), `output` (column names, mode and include_vectors) and `params` (the referenced
// parameter values). Paging fields, the read epoch, the limits, compact_rows and unreferenced
// parameters feed none of them, so those may change between pages.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/prop_value.h"
#include "graph_row/cursor.h"
#include "pipeline_ir/pipeline_query.h"
#include "pipeline_ir/validated_pipeline.h"

namespace quarvelle {

PipelineFingerprints compute_pipeline_fingerprints(const GraphPipelineQuery& query,
                                                   const std::vector<std::string>& output_columns,
                                                   const std::vector<std::pair<std::string, PropValue>>& params,
                                                   uint64_t order_item_count);

// The stage list as the query fingerprint feeds it (EXISTS subqueries included).
void feed_pipeline_stages(Fnv128Hasher& h, const std::vector<GraphPipelineStage>& stages);

// Whether two subquery pipelines are alike in every fed part and in the parts no fingerprint
// feeds (params, epoch, page, output, options). Floats compare by their bits here.
bool subquery_feeds_equal(const GraphPipelineQuery& a, const GraphPipelineQuery& b);

}  // namespace quarvelle
