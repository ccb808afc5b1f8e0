// RETURN items: the projection-against-shape check, output column names, binding of RETURN and
// ORDER BY items, and the output needs of an item in its requested form.
#pragma once

#include <string>
#include <vector>

#include "graph_row/binding.h"
#include "graph_row/expr.h"
#include "graph_row_ir/expr_checks.h"
#include "graph_row_ir/graph_row_query.h"
#include "graph_row_ir/lowered_query.h"
#include "graph_row_ir/projection_needs.h"

namespace quarvelle {

// The vector rule (selected vectors need include_vectors), then the shape rule.
void check_return_projection(const GraphProjectionMode& projection, bool include_vectors, GraphValueShape shape);
// The alias, else the name derived from a binding, property or field access.
std::string return_column_name(const GraphProjectItem& item);
// Binding against the schema with every parameter already inlined.
BoundGraphRowExpr bind_graph_row_expression(const BindingSchema& schema, const GraphRowExpr& expr);
std::vector<BoundReturnItem> bind_return_items(const std::vector<GraphProjectItem>& items,
                                               const BindingSchema& schema);
std::vector<BoundOrderItem> bind_order_items(const std::vector<GraphOrderItem>& items,
                                             const BindingSchema& schema);
void return_item_output_needs(const BindingSchema& schema, const GraphRowExpr& expr,
                              const GraphProjectionMode& projection, bool include_vectors,
                              GraphOutputMode mode, ProjectionNeedSet& set);

}  // namespace quarvelle
