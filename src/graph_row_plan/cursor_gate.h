// The check of a presented cursor's sort keys against the query, kept in a unit of its own: it
// speaks the evaluator's order items, which the lowered query's header does not share.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "graph_row/binding.h"
#include "graph_row/cursor.h"
#include "graph_row/expr.h"

namespace quarvelle {

// Each order item as its bound expression and whether it sorts descending.
void check_cursor_sort_keys(const BindingSchema& schema,
                            std::span<const std::pair<const BoundGraphRowExpr*, bool>> order_items,
                            std::optional<uint64_t> logical_limit, const GraphRowCursor& cursor);

}  // namespace quarvelle
