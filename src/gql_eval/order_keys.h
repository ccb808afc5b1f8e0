// ORDER BY items of a read statement: RETURN-alias references resolved, keys that are lists or
// maps by their very form refused before any row is read, the test whether a key reads the row at
// all, and the row operations a graph-row target's plan shows under "row_ops".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/btree_map.h>

#include "core/engine_error.h"
#include "gql/arena.h"
#include "gql/ast.h"
#include "gql_eval/gql_value.h"

namespace quarvelle {

// RETURN alias to that item's expression; no expression when several RETURN items use the alias.
using GqlReturnAliasMap = absl::btree_map<std::string, std::optional<const GqlExpr*>, std::less<>>;

// A copy of `expr` in `arena` (texts shared when `same_arena`, the arena `expr` lives in) with
// every alias reference that the statement's alias table does not bind, but a RETURN item names,
// replaced by a copy of that item's expression. An alias several items use fails with GqlSemantic
// InvalidReturnExpression "return alias '{}' is ambiguous because multiple RETURN items use it" at
// the reference. CASE branches resolve in order, WHEN before THEN; the first failure ends it.
GqlExpr resolve_return_alias_refs(const GqlExpr& expr, const GqlReturnAliasMap& return_aliases,
                                  const GqlAliasKinds& aliases, GqlArena& arena, bool same_arena);

struct GqlLoweredOrderItem {
  GqlExpr expression;  // alias-resolved, in the arena given to the lowering
  SourceSpan span;
  bool descending = false;
};

// Resolves the item's RETURN aliases, then refuses a key whose top level is a list or map by form
// (n.labels, p.node_ids, p.edge_ids, a list or map literal, labels(), nodes(), relationships(),
// node_ids(), edge_ids()) with "ORDER BY keys must be null or supported graph-row order atoms;
// lists, maps, and non-finite floats are not orderable" at the item's span.
GqlLoweredOrderItem lower_order_key_item(const GqlOrderItem& item, const GqlReturnAliasMap& return_aliases,
                                         const GqlAliasKinds& aliases, GqlArena& arena, bool same_arena);
// Every item in order; the first failure ends the lowering.
std::vector<GqlLoweredOrderItem> lower_gql_order_items(const GqlList<GqlOrderItem>& items,
                                                       const GqlReturnAliasMap& return_aliases,
                                                       const GqlAliasKinds& aliases, GqlArena& arena,
                                                       bool same_arena);

// Whether evaluating `expr` reads the row: a bound alias anywhere, or an EXISTS subquery.
bool expression_reads_row(const GqlExpr& expr, const GqlAliasKinds& aliases);

enum class GqlTargetRowOp : uint8_t { ResidualFilter = 0, Projection = 1, Sort = 2, Skip = 3, Limit = 4 };
// "residual_filter", "projection", "sort", "skip", "limit".
std::string_view gql_target_row_op_name(GqlTargetRowOp op);

// What of a lowered read statement decides its row operations.
struct GqlTargetShape {
  bool has_residual_filters = false;
  bool has_order_by = false;
  bool has_skip = false;
  bool has_limit = false;
};

// [residual_filter] [sort] [skip] [limit] projection: one to five codes, projection always last.
std::vector<GqlTargetRowOp> graph_row_target_shape_codes(const GqlTargetShape& shape);

}  // namespace quarvelle
