// The check of a decoded cursor's sort keys against the query it is presented to: the logical
// row limit, the atom counts, each logical row key atom against its schema slot, and each order
// atom against the static result kind of its ORDER BY expression.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "graph_row/binding.h"
#include "graph_row/cursor.h"
#include "graph_row/eval.h"

namespace quarvelle {

// What an expression can yield, as far as a cursor atom is concerned.
struct StaticResultKind {
  enum class Kind : uint8_t { Slot, NullOnly, Bool, Numeric, String, Bytes, Scalar, Any };
  Kind kind = Kind::Any;
  BindingSlotKind slot_kind = BindingSlotKind::Scalar;  // Slot
  bool nullable = false;                                // Slot
};

// InvalidCursor "cursor order binding slot is not in schema" when the expression names a slot
// the schema does not have.
StaticResultKind check_cursor_order_slot(const BoundGraphRowExpr& expr, const BindingSchema& schema);
bool cursor_atom_matches_slot_kind(SortAtomKind atom, const StaticResultKind& kind);

struct CursorQueryShape {
  const BindingSchema& schema;
  std::span<const BoundOrderItem> order_items;
  std::optional<uint64_t> logical_limit;
};

void validate_cursor_sort_keys(const CursorQueryShape& query, const GraphRowCursor& cursor);

}  // namespace quarvelle
