/*
 * Turns the caller's expression pointers and descending flags into the evaluator's order items and
 * passes them, with schema and limit, to validate_cursor_sort_keys; each pointer must be non-null,
 * and item order is kept.
 */
#include "graph_row_plan/cursor_gate.h"

#include <vector>

#include "graph_row/cursor_check.h"
#include "graph_row/eval.h"

namespace quarvelle {

void check_cursor_sort_keys(const BindingSchema& schema,
                            std::span<const std::pair<const BoundGraphRowExpr*, bool>> order_items,
                            std::optional<uint64_t> logical_limit, const GraphRowCursor& cursor) {
  std::vector<BoundOrderItem> items;
  items.reserve(order_items.size());
  for (const auto& [expr, descending] : order_items) items.push_back({*expr, descending});
  validate_cursor_sort_keys(CursorQueryShape{schema, items, logical_limit}, cursor);
}

}  // namespace quarvelle
