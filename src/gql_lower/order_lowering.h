// The final RETURN tail of a graph-row target: ORDER BY keys with RETURN aliases replaced by the
// expressions they name, keys that can never be ordered refused, and the lowered keys attached
// to the target with its paging values. Constant keys and SKIP / LIMIT are evaluated here once per
// statement, before any data is read. Statement execution calls, in this order,
// lower_gql_order_items, check_constant_order_keys, evaluate_gql_skip_limit and
// attach_gql_target_expressions; the first failure ends the statement.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gql_lower/gql_request_options.h"
#include "gql_lower/lowering_records.h"
#include "gql_lower/projection_plan.h"

namespace quarvelle {

// Alias -> the one RETURN item expression using it; no expression when several items use it.
using ReturnAliasMap = std::map<std::string, std::optional<GqlExpr>, std::less<>>;

ReturnAliasMap build_return_alias_map(const GqlReadAnalysis& statement);

// A copy of `expr` in which every reference to a RETURN alias (one the MATCH scope does not bind)
// is replaced by the aliased expression; new nodes go into the statement's arena. An ambiguous
// alias fails with GqlSemantic InvalidReturnExpression.
GqlExpr resolve_return_alias_refs(const GqlExpr& expr, const ReturnAliasMap& aliases, GqlReadAnalysis& statement);

// The ORDER BY items of the statement's final RETURN, alias-resolved, with the keys that are
// never orderable (list and map literals, labels/nodes/relationships/node_ids/edge_ids calls,
// n.labels on a node, p.node_ids / p.edge_ids on a path) refused.
std::vector<GqlOrderItem> lower_gql_order_items(GqlReadAnalysis& statement);

// Evaluates every lowered key that does not read the row (no scope alias, no EXISTS) once, and
// refuses a value that cannot be ordered (a list, map, element or non-finite float) or whose
// evaluation fails, with the ORDER BY message at the item's span.
void check_constant_order_keys(const std::vector<GqlOrderItem>& items, const GqlReadAnalysis& statement,
                               const GqlParamMap& params);

// The paging values of the statement's final RETURN.
struct GqlSkipLimit {
  bool has_limit = false;
  uint64_t limit = 0;
  uint64_t skip = 0;
};

// The value of a SKIP or LIMIT expression, which must not read the row ("{clause} must be a
// row-independent non-negative integer") and must evaluate to an integer of 0 or more ("{clause}
// must evaluate to a non-negative integer"); both at the expression's span.
uint64_t evaluate_row_independent_count(const GqlExpr& expr, const GqlReadAnalysis& statement,
                                        const GqlAliasColumns& alias_columns, const GqlParamMap& params,
                                        std::string_view clause);

// SKIP (or OFFSET) and LIMIT with RETURN aliases resolved; SKIP is refused above
// options.max_skip ("SKIP/OFFSET value {} exceeds max_skip={}" at the SKIP as written). A failing
// SKIP ends the call before LIMIT is looked at.
GqlSkipLimit evaluate_gql_skip_limit(GqlReadAnalysis& statement, const GqlParamMap& params,
                                     const GqlRequestOptions& options);

// Lowers `items` into the graph-row target's order items (replacing earlier ones; nothing is
// stored on failure) and sets its page: skip, and limit L = min(max(m, 1), LIMIT) with
// m = min(max_rows, max_intermediate_bindings) (m without a LIMIT, at least 1). The caps
// max_page_limit and max_order_materialization are raised to what the page needs, never lowered;
// the evaluated LIMIT is kept on the target.
void attach_gql_target_expressions(GqlReadTarget& target, const std::vector<GqlOrderItem>& items,
                                   const GqlSkipLimit& paging, uint64_t max_rows, uint64_t max_intermediate_bindings);

}  // namespace quarvelle
