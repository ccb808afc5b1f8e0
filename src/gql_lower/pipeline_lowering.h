// Read statements that are not one MATCH chain with a plain RETURN become graph pipelines: each
// branch's stages in order (match, shortest path, CALL, WITH and RETURN projections), UNION
// branches as one Union stage, EXISTS subqueries as nested pipelines.
#pragma once

#include <cstdint>

#include "gql_lower/expr_lowering.h"
#include "gql_lower/lowering_records.h"
#include "pipeline_ir/pipeline_query.h"

namespace quarvelle {

// The pipeline options of a request: every limit and flag copied.
GraphPipelineOptions gql_pipeline_options(const GqlRequestOptions& options);

// The page limit of a lowered query: max_rows, or 1 for 0.
inline uint64_t gql_page_limit(const GqlRequestOptions& options) { return options.max_rows == 0 ? 1 : options.max_rows; }

// One query level: its first branch, and its UNION branches wrapped into one Union stage.
// `arena` holds what lowering builds in syntax-tree form.
LoweredPipelineBranch lower_gql_union(const GqlQueryAnalysis& query, const GqlParamMap& params,
                                      const GqlRequestOptions& options, uint64_t depth, GqlAliasKinds imported_kinds,
                                      GqlArena& arena);

// One branch's stages, ending in its RETURN.
LoweredPipelineBranch lower_with_pipeline(const std::vector<GqlCheckedStage>& stages, const GqlParamMap& params,
                                          const GqlRequestOptions& options, uint64_t depth,
                                          GqlAliasKinds imported_kinds, GqlArena& arena);

// An EXISTS body as a correlated nested pipeline capped at one row.
GraphRowExpr lower_gql_subquery(const GqlQueryBody& body, const GqlPipelineExprContext& context);

// The final RETURN of a stage list (and of every union branch in it) gets LIMIT 1 when it has none.
void cap_exists_subquery_limit(std::vector<GraphPipelineStage>& stages);

// True when the items or ORDER BY of a projection stage hold an aggregate call.
bool pipeline_has_matching_expression(const GraphProjectStage& stage);

// True when a GQL expression holds an EXISTS subquery (its body not searched).
bool gql_expr_contains_exists(const GqlExpr& expr);

}  // namespace quarvelle
