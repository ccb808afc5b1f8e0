// The gate between a pipeline request and its execution: request-level checks, the referenced
// parameters and their budget, the stage-by-stage compilation against a running binding scope,
// the terminal stage, and the fingerprints. Every function reads only its arguments and returns
// the compiled value or throws the first EngineError (InvalidOperation); nothing partial survives.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "graph_row/binding.h"
#include "pipeline_ir/pipeline_query.h"
#include "pipeline_ir/validated_pipeline.h"

namespace quarvelle {

// `scope` holds the aliases visible from outside (empty at the top level, the imports of a
// subquery); `depth` is the subquery nesting, 0 at the top level.
ValidatedGraphPipeline validate_graph_pipeline(const GraphPipelineQuery& query, BindingSchema scope, uint64_t depth);

// One Project stage (WITH or RETURN, aggregating or not) against the incoming schema.
LoweredProjectStage lower_project_stage(const GraphProjectStage& stage, const BindingSchema& input,
                                        const GraphPipelineQuery& query, uint64_t depth);

// Replaces every EXISTS subquery of `condition` by a binding of a new hidden, non-nullable
// scalar column "__qv_exists_{}" of `schema`, validating each subquery as a nested pipeline.
std::vector<ExistsEntry> lower_where_exists(std::optional<GraphRowExpr>& condition, BindingSchema& schema,
                                            const GraphPipelineQuery& query, uint64_t depth);

CandidateFilter normalize_optional_candidate_filter(const BindingSchema& schema, const GraphPipelineQuery& query,
                                                    uint64_t depth, const GraphRowExpr& filter);

ValidatedUnionStage validate_union_stage(const GraphUnionStage& stage, const BindingSchema& scope,
                                         const GraphPipelineQuery& parent, uint64_t depth);

}  // namespace quarvelle
