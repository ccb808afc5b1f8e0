// WHERE conjuncts pushed down into a graph pattern: each AND-conjunct that has a native form (a
// node or edge filter, explicit node or edge ids, node keys, ids on an edge's endpoint, a
// narrowing of an edge's types) is placed into the pattern; every other conjunct stays residual
// and is evaluated over bound rows with the full expression semantics.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gql/ast.h"
#include "gql_lower/lowering_records.h"
#include "graph_row_ir/graph_row_query.h"

namespace quarvelle {

using GqlPatternIndex = std::map<std::string, size_t, std::less<>>;

// The constant an operand stands for: a literal, a literal list or map, or a parameter. Absent
// for anything else. A parameter the map does not hold fails with GqlParameter "missing
// parameter '${}'".
std::optional<PropValue> resolve_gql_literal_value(const GqlExpr& operand, const GqlParamMap& params);

// A list operand of IN as constants: a list literal or a list parameter; absent for anything else.
std::optional<std::vector<PropValue>> lower_in_list_predicate(const GqlExpr& list, const GqlParamMap& params);
// The same values without a copy of a list parameter: the parameter's own list, or the literal's
// items moved into `literal_items`; null where the list is not constant.
const std::vector<PropValue>* in_list_values(const GqlExpr& list, const GqlParamMap& params,
                                             std::vector<PropValue>& literal_items);

// Type names of an IN list: every element a non-empty string, repeats dropped; absent otherwise.
std::optional<std::vector<std::string>> coerce_label_list(const std::vector<PropValue>& values);

// Splits `predicate` into its AND-conjuncts and pushes each down or keeps it residual. Changes the
// context, the filters, ids and keys of node patterns and the filters and types of edge pieces.
void lower_gql_where(WhereLoweringContext& context, const GqlExpr& predicate, std::vector<GraphNodePattern>& nodes,
                     std::vector<GraphPatternPiece>& pieces, const GqlPatternIndex& node_index,
                     const GqlPatternIndex& edge_index);

// A filter no node or edge matches: an updated_at window from 1 to 0.
NodeFilter never_matching_node_filter();
EdgeFilter never_matching_edge_filter();

}  // namespace quarvelle
