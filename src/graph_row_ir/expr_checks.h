// The checks and rewrites a graph-row expression passes before it is bound: its value shape with
// the aliases in scope (which also refuses what can never be evaluated), the parameters it refers
// to, and parameter inlining (each reference replaced by a literal of the parameter's value).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_set.h>

#include "core/prop_value.h"
#include "graph_row/expr.h"
#include "graph_row_ir/graph_row_query.h"

namespace quarvelle {

enum class GraphValueShape : uint8_t { Scalar, List, NodeList, EdgeList, Map, Node, Edge, Path };
// "a scalar", "a list", "a node list", "an edge list", "a map", "a node", "an edge", "a path".
std::string_view graph_value_shape_text(GraphValueShape shape);

using AliasSet = absl::flat_hash_set<std::string>;

// The four alias sets a shape check looks names up in.
struct ShapeScope {
  const AliasSet& nodes;
  const AliasSet& edges;
  const AliasSet& paths;
  const AliasSet& scalars;
};

GraphValueShape infer_graph_row_expression_shape(const GraphRowExpr& expr, const ShapeScope& scope,
                                                 const GraphParamMap& params);

using ParamNameSet = absl::btree_set<std::string>;

void collect_expression_param_refs(const GraphRowExpr& expr, ParamNameSet& names);
// The where_ of every optional group, nested groups included.
void collect_piece_param_refs(const std::vector<GraphPatternPiece>& pieces, ParamNameSet& names);
// Ascending by name; the first name `params` lacks fails with "graph row expression references
// missing param '{}'".
std::vector<std::pair<std::string, PropValue>> resolve_referenced_params(ParamNameSet names,
                                                                         const GraphParamMap& params);

GraphRowExpr param_value_literal(const PropValue& value);
GraphRowExpr inline_expression_params(const GraphRowExpr& expr, const GraphParamMap& params);
std::vector<GraphPatternPiece> inline_piece_params(const std::vector<GraphPatternPiece>& pieces,
                                                   const GraphParamMap& params);
std::vector<GraphOrderItem> inline_order_item_params(const std::vector<GraphOrderItem>& items,
                                                     const GraphParamMap& params);

// "NOT", "-"; "OR", "AND", "=", "<>", "<", "<=", ">", ">=", "IN", "+", "-", "*", "/",
// "STARTS WITH", "ENDS WITH", "CONTAINS".
std::string_view graph_row_unary_op_text(GraphRowUnaryOp op);
// The field names of requests and column names: "id", "labels", "key", "weight", "created_at",
// "updated_at"; "id", "from", "to", "label", ..., "valid_to"; "node_ids", "edge_ids", "length".
std::string_view graph_row_node_field_key(GraphRowNodeField f);
std::string_view graph_row_edge_field_key(GraphRowEdgeField f);
std::string_view graph_row_path_field_key(GraphRowPathField f);
std::string_view graph_row_binary_op_text(GraphRowBinaryOp op);

}  // namespace quarvelle
