// The entry of GQL read lowering: an analysed read statement becomes a graph-row query (one chain
// of MATCH clauses with a plain RETURN) or a graph pipeline (everything else), with its WHERE
// pushed down into the pattern where its shape allows and the rest kept residual.
#pragma once

#include <optional>
#include <string>

#include "gql_lower/lowering_records.h"

namespace quarvelle {

// Lowers the statement; the first refusal ends it and nothing partial survives. Without
// `plan_notes` the pushdown notes leave out the values of IN lists (for a run that shows no plan).
GqlReadTarget lower_match_patterns(GqlReadAnalysis statement, const GqlParamMap& params,
                                   const GqlRequestOptions& options, bool plan_notes = true);

// Parses, analyses and lowers one read statement with the parse limits of `options`.
GqlReadTarget lower_gql_read_text(std::string_view text, const GqlParamMap& params, const GqlRequestOptions& options);

// The shape rule: true when the statement lowers to a graph-row query.
bool is_graph_row_shape(const GqlReadAnalysis& statement);

// The residual conjuncts of a context as one AND-folded expression; absent without any.
std::optional<GraphRowExpr> lower_residual_where(const WhereLoweringContext& context);

// Fills the residual filter, the RETURN items and include_plan of a graph-row target.
void finalize_gql_graph_row_target(const WhereLoweringContext& context, const GqlReadAnalysis& statement,
                                   bool include_plan, GqlReadTarget& target);

bool node_filter_is_unsatisfiable(const NodeFilter& filter);
bool edge_filter_can_anchor(const EdgeFilter& filter);

}  // namespace quarvelle
