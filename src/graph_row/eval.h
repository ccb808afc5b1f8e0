// The slot-bound evaluator: a bound expression over one binding row, or a WHERE over a whole
// batch. Evaluation is pure (it reads the expression and the row only), so any number of
// threads may evaluate one expression over different rows.
//
// Bound expressions come from bind_graph_row_expr, which refuses nesting beyond
// kMaxGraphExprDepth; one built by hand must pass check_bound_graph_row_expr_depth first, since
// evaluation recurses once per level.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "graph_row/binding.h"
#include "graph_row/expr.h"
#include "graph_row/row_value.h"
#include "graph_row/sort_atom.h"

namespace quarvelle {

GraphExprValue eval_row_expression(const BoundGraphRowExpr& expr, const RowView& row);
// Bool gives itself, Null drops the row, anything else fails.
bool eval_where_filter(const BoundGraphRowExpr& expr, const RowView& row);
// keep[r] = 1 for the rows of `batch` the WHERE keeps, 0 for the others; the first failing
// row's error ends the call.
void eval_where_batch(const BoundGraphRowExpr& expr, const BindingBatch& batch,
                      std::vector<uint8_t>& keep);
GraphExprValue eval_binding_reference(const RowView& row, uint64_t slot_index, BindingSlotKind kind);
// The entry `key` of a map value; null for any other value (null included) and for a missing key.
GraphExprValue map_entry_value(const GraphExprValue& value, std::string_view key);

struct BoundOrderItem {
  BoundGraphRowExpr expr;
  bool descending = false;
};

// One atom per ORDER BY item, in item order; the first failure ends the key.
std::vector<SortAtom> eval_order_keys(std::span<const BoundOrderItem> items, const RowView& row);
std::vector<uint8_t> order_directions(std::span<const BoundOrderItem> items);
// The same key as sort bytes (sort_bytes::append_row's order part, with its end), with the same
// errors; no atom is built.
void append_order_sort_bytes(std::string& out, std::span<const BoundOrderItem> items, const RowView& row);

}  // namespace quarvelle
