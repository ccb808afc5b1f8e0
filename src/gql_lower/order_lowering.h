// The final RETURN tail of a graph-row target: ORDER BY keys with RETURN aliases replaced by the
// expressions they name, keys that can never be ordered refused, and the lowered keys attached
// to the target with its paging values. Constant keys and SKIP / LIMIT values are evaluated by
// statement execution, which owns the GQL evaluator.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gql_lower/lowering_records.h"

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

// The paging values statement execution evaluated.
struct GqlSkipLimit {
  bool has_limit = false;
  uint64_t limit = 0;
  uint64_t skip = 0;
};

// Lowers `items` into the graph-row target's order items (replacing earlier ones; nothing is
// stored on failure) and sets its page: skip, and limit L = min(max(m, 1), LIMIT) with
// m = min(max_rows, max_intermediate_bindings) (m without a LIMIT, at least 1). The caps
// max_page_limit and max_order_materialization are raised to what the page needs, never lowered;
// the evaluated LIMIT is kept on the target.
void attach_gql_target_expressions(GqlReadTarget& target, const std::vector<GqlOrderItem>& items,
                                   const GqlSkipLimit& paging, uint64_t max_rows, uint64_t max_intermediate_bindings);

}  // namespace quarvelle
