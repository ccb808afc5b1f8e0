/*
 * Refuses a resumed cursor whose sort keys could not have come from the query it is presented to.
 * validate_cursor_sort_keys drives the check: it compares the emitted count and the atom counts
 * first, then each atom's kind, and then the shape of path atoms. For an ORDER BY expression it
 * derives a static result kind from the bound tree without evaluating a row, and matches the
 * cursor's atom against that kind. Logical row key atoms skip that step and are matched directly
 * against their schema slots. No state is kept between calls, and the first mismatch ends the
 * check through bad.
 */
#include "graph_row/cursor_check.h"

#include <fmt/format.h>

#include "core/engine_error.h"
#include "graph_row/row_errors.h"

namespace quarvelle {

namespace {

using BK = BoundGraphRowExpr::Kind;
using SK = StaticResultKind::Kind;

StaticResultKind of(SK k) { return StaticResultKind{k, BindingSlotKind::Scalar, false}; }

// A literal of another kind maps to Any, which puts no constraint on the atom.
StaticResultKind literal_kind(const GraphExprValue& v) {
  switch (v.kind()) {
    case ExprKind::Null: return of(SK::NullOnly);
    case ExprKind::Bool: return of(SK::Bool);
    case ExprKind::Int:
    case ExprKind::UInt:
    case ExprKind::Float: return of(SK::Numeric);
    case ExprKind::String: return of(SK::String);
    case ExprKind::Bytes: return of(SK::Bytes);
    default: return of(SK::Any);
  }
}

StaticResultKind function_kind(GraphRowFunction f) {
  using F = GraphRowFunction;
  switch (f) {
    case F::Id:
    case F::Length:
    case F::Size:
    case F::ToInteger:
    case F::ToFloat:
    case F::Abs:
    case F::Floor:
    case F::Ceil:
    case F::Round: return of(SK::Numeric);
    case F::Labels:
    case F::Nodes:
    case F::Relationships: return of(SK::NullOnly);
    case F::Type:
    case F::ToString:
    case F::Lower:
    case F::Upper:
    case F::Trim:
    case F::Substring: return of(SK::String);
    default: return of(SK::Any);  // start_node, end_node, coalesce, head, last
  }
}

// Looks only at the root of the expression, except that a literal or function is classified
// further by its value or code. A Binding keeps its slot kind and nullability, so the atom is
// later held to the schema rather than to a value type.
StaticResultKind result_kind(const BoundGraphRowExpr& e, const BindingSchema& schema) {
  switch (e.kind) {
    case BK::Literal: return literal_kind(e.literal);
    case BK::List:
    case BK::Map: return of(SK::NullOnly);
    case BK::Binding: {
      // entry is dereferenced unchecked: check_cursor_order_slot must have found every named slot
      // in the schema before this runs.
      const BindingSlotEntry* entry = schema.entry_for(e.slot.kind, e.slot.slot_index);
      return StaticResultKind{SK::Slot, e.slot.kind, entry->nullable};
    }
    // A property's type varies from row to row, so any of bool, number, string or bytes is
    // accepted.
    case BK::Property: return of(SK::Scalar);
    case BK::NodeField:
      switch (static_cast<GraphRowNodeField>(e.code)) {
        case GraphRowNodeField::Labels: return of(SK::NullOnly);
        case GraphRowNodeField::Key: return of(SK::String);
        default: return of(SK::Numeric);
      }
    case BK::EdgeField:
      return static_cast<GraphRowEdgeField>(e.code) == GraphRowEdgeField::Label ? of(SK::String) : of(SK::Numeric);
    case BK::PathField:
      return static_cast<GraphRowPathField>(e.code) == GraphRowPathField::Length ? of(SK::Numeric) : of(SK::NullOnly);
    case BK::Function: return function_kind(static_cast<GraphRowFunction>(e.code));
    case BK::Unary: return static_cast<GraphRowUnaryOp>(e.code) == GraphRowUnaryOp::Not ? of(SK::Bool) : of(SK::Numeric);
    case BK::Binary: {
      const auto op = static_cast<GraphRowBinaryOp>(e.code);
      // Relies on the arithmetic operators being contiguous in the enum, from Add to Div; an
      // operator outside that range counts as boolean.
      if (op >= GraphRowBinaryOp::Add && op <= GraphRowBinaryOp::Div) return of(SK::Numeric);
      return of(SK::Bool);
    }
    case BK::Case: return of(SK::Any);
    case BK::IsNull:
    case BK::IsNotNull: return of(SK::Bool);
    case BK::MapEntry: return of(SK::Any);
  }
  return of(SK::Any);
}

// A path of 2 hops needs 2 edge ids and 3 node ids; one of 0 hops needs no edges and a single
// node.
void check_path_atom(const SortAtom& atom) {
  if (atom.kind() != SortAtomKind::Path) return;
  const PathAtom& p = *std::get<7>(atom.storage);
  if (p.edge_ids.size() != p.hop_count) bad("cursor path sort atom hop count does not match edge count");
  if (p.node_ids.size() != p.hop_count + 1) bad("cursor path sort atom node count must equal edge count plus one");
}

// Null passes only for a nullable slot, whatever its kind. A hidden occurrence slot takes either
// an edge id or a path.
bool slot_admits(SortAtomKind atom, BindingSlotKind slot, bool nullable) {
  switch (atom) {
    case SortAtomKind::Null: return nullable;
    case SortAtomKind::NodeId: return slot == BindingSlotKind::Node;
    case SortAtomKind::EdgeId: return slot == BindingSlotKind::Edge || slot == BindingSlotKind::HiddenOccurrence;
    case SortAtomKind::Path: return slot == BindingSlotKind::Path || slot == BindingSlotKind::HiddenOccurrence;
    default: return slot == BindingSlotKind::Scalar;
  }
}

}  // namespace

StaticResultKind check_cursor_order_slot(const BoundGraphRowExpr& expr, const BindingSchema& schema) {
  // Every slot the expression names must be in the schema.
  every_subexpression(expr, [&](const BoundGraphRowExpr& e) {
    if (reads_slot(e) && schema.entry_for(e.slot.kind, e.slot.slot_index) == nullptr) {
      bad("cursor order binding slot is not in schema");
    }
    return true;
  });
  return result_kind(expr, schema);
}

bool cursor_atom_matches_slot_kind(SortAtomKind atom, const StaticResultKind& kind) {
  if (kind.kind == SK::Slot) return slot_admits(atom, kind.slot_kind, kind.nullable);
  // Any expression other than a bare slot may yield null, so null passes here even for NullOnly,
  // which then refuses everything else.
  if (atom == SortAtomKind::Null) return true;
  switch (kind.kind) {
    case SK::NullOnly: return false;
    case SK::Bool: return atom == SortAtomKind::Bool;
    case SK::Numeric: return atom == SortAtomKind::Numeric;
    case SK::String: return atom == SortAtomKind::String;
    case SK::Bytes: return atom == SortAtomKind::Bytes;
    case SK::Scalar:
      return atom == SortAtomKind::Bool || atom == SortAtomKind::Numeric || atom == SortAtomKind::String ||
             atom == SortAtomKind::Bytes;
    default: return true;
  }
}

void validate_cursor_sort_keys(const CursorQueryShape& query, const GraphRowCursor& cursor) {
  // With a limit of 10, a cursor that has emitted 9 rows passes and one at 10 is refused; a limit
  // of 0 refuses every cursor.
  if (query.logical_limit && cursor.rows_emitted_after_skip >= *query.logical_limit) {
    bad("cursor has already exhausted the logical row limit");
  }
  // Both count checks must precede the loops below, which index the cursor's atoms by the query's
  // positions.
  if (cursor.order_atoms.size() != query.order_items.size()) {
    bad(fmt::format("cursor sort key has {} atom(s), expected {}", cursor.order_atoms.size(), query.order_items.size()));
  }
  const auto& entries = query.schema.entries();
  if (cursor.logical_row_key.size() != entries.size()) {
    bad(fmt::format("cursor logical row key has {} atom(s), expected {}", cursor.logical_row_key.size(), entries.size()));
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!slot_admits(cursor.logical_row_key[i].kind(), entries[i].kind, entries[i].nullable)) {
      bad(fmt::format("cursor logical row key atom does not match slot '{}'", entries[i].label));
    }
  }
  for (size_t i = 0; i < query.order_items.size(); ++i) {
    // For an order item such as n.age + 1 the kind is Numeric, so a string atom is refused while a
    // numeric or null one passes.
    const StaticResultKind kind = check_cursor_order_slot(query.order_items[i].expr, query.schema);
    if (!cursor_atom_matches_slot_kind(cursor.order_atoms[i].kind(), kind)) {
      bad(fmt::format("cursor order key atom {} does not match order expression result kind", i + 1));
    }
    check_path_atom(cursor.order_atoms[i]);
  }
  for (const SortAtom& atom : cursor.logical_row_key) check_path_atom(atom);
}

}  // namespace quarvelle
