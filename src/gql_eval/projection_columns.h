// The hidden output columns an expression needs: every slot the read evaluator will read for it
// (a property or built-in field of a bound node or edge alias), each with the graph-row source
// that delivers it and its column name "__gql_{alias}_{name}". The projection planner walks its
// expressions into one map per plan and builds the evaluation row's slot index and the graph-row
// output selections from it; an expression reads the row exactly when its walk requests a slot.
#pragma once

#include <string>
#include <string_view>

#include <absl/container/btree_map.h>

#include "gql/ast.h"
#include "gql_eval/gql_value.h"

namespace quarvelle {

// Where a hidden column comes from: the same four kinds as its key, with the alias's graph-row
// binding name.
struct GqlSlotColumnSource {
  GqlSlotKind kind = GqlSlotKind::NodeProperty;  // NodeProperty, EdgeProperty, NodeField, EdgeField
  std::string binding;
  std::string property;  // the property kinds
  GqlNodeField node_field = GqlNodeField::Id;
  GqlEdgeField edge_field = GqlEdgeField::Id;
};

struct GqlSlotColumn {
  GqlSlotColumnSource source;
  std::string column_name;
};

using GqlSlotColumns = absl::btree_map<GqlSlotKey, GqlSlotColumn>;
// Alias to the name of its graph-row binding; an alias it does not hold keeps its own name.
using GqlBindingNames = absl::btree_map<std::string, std::string, std::less<>>;

// Adds every slot `expr` reads and leaves entries already there alone. Never fails.
void name_gql_projection_columns(const GqlExpr& expr, const GqlAliasKinds& aliases,
                                 const GqlBindingNames& binding_names, GqlSlotColumns& columns);
// id(), labels() and type() with one bound alias argument.
void add_function_slot_column(std::string_view function_name, std::string_view alias, GqlAliasKind kind,
                              const GqlBindingNames& binding_names, GqlSlotColumns& columns);
void add_node_field_column(std::string_view alias, std::string binding, GqlNodeField field,
                           GqlSlotColumns& columns);
void add_edge_field_column(std::string_view alias, std::string binding, GqlEdgeField field,
                           GqlSlotColumns& columns);
std::string resolve_binding_name(std::string_view alias, const GqlBindingNames& binding_names);

}  // namespace quarvelle
