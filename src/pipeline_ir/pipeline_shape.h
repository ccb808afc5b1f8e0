// The simplest pipelines, one Match followed by a plain RETURN, run on the graph-row engine: this
// converts such a pipeline into the graph-row query that answers it, or refuses the shapes the
// conversion does not cover, naming the missing feature.
#pragma once

#include "graph_row_ir/graph_row_query.h"
#include "pipeline_ir/pipeline_query.h"

namespace quarvelle {

// The path choice callers make before converting: [Match (not optional), Return (not DISTINCT,
// no WHERE, SKIP or LIMIT)] whose items and ORDER BY hold no aggregate call. A request nested
// beyond kMaxPipelineNesting is not (validation refuses it).
bool is_graph_row_backed_shape(const GraphPipelineQuery& query);

// The graph-row query of a graph-row-backed pipeline, or the first InvalidOperation.
GraphRowQuery check_pipeline_shape(const GraphPipelineQuery& query);

}  // namespace quarvelle
