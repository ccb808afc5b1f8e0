// Scalar functions (coalesce .. last) and graph-element functions (id .. relationships) over
// evaluated arguments, and the missing-loaded-field errors they share with property access and
// projection.
#pragma once

#include <span>
#include <string_view>

#include "core/engine_error.h"
#include "graph_row/binding.h"
#include "graph_row/expr.h"
#include "graph_row/row_value.h"

namespace quarvelle {

// Arity is checked first; arguments are borrowed and results never share storage with them.
GraphExprValue eval_scalar_function(GraphRowFunction function, std::span<const GraphExprValue> args);
// The value check of coalesce, head and last: no elements, no non-finite floats at any depth.
void check_scalar_function_value(GraphRowFunction function, const GraphExprValue& value);

// On an evaluated value (consumed) and directly on a node, edge or path slot of a row.
GraphExprValue eval_element_function(GraphRowFunction function, GraphExprValue value);
GraphExprValue eval_element_function_on_slot(GraphRowFunction function, uint64_t slot_index,
                                             BindingSlotKind slot_kind, const RowView& row);

EngineError missing_node_field_error(std::string_view context, std::string_view field);
EngineError missing_edge_field_error(std::string_view context, std::string_view field);

// Slot reads shared by the evaluators: nullptr for a null slot; out of bounds and unbound fail.
const BoundNode* lookup_node_slot(const RowView& row, uint64_t index, BindingSlotKind kind);
const BoundEdge* lookup_edge_slot(const RowView& row, uint64_t index, BindingSlotKind kind);
const BoundPath* lookup_path_slot(const RowView& row, uint64_t index, BindingSlotKind kind);

// Field reads of a bound element; `context` names it in the missing-loaded-field message.
GraphExprValue read_node_field(const BoundNode& node, GraphRowNodeField field, std::string_view context);
GraphExprValue read_edge_field(const BoundEdge& edge, GraphRowEdgeField field, std::string_view context);
GraphExprValue read_path_field(const BoundPath& path, GraphRowPathField field);

}  // namespace quarvelle
