// The slot routines every pipeline stage shares: binding a value into a slot by the slot's kind,
// rebuilding rows under another schema through a carry list, and the keys that group and
// de-duplicate rows.
//
// Grouping, DISTINCT and DISTINCT aggregates key their sets by the row-key sort bytes of the
// evaluation core (graph_row/sort_atom.h): the same image that orders result rows and resumes
// cursors. Int 1, UInt 1 and Float 1.0 are one key, a node is its id whatever was loaded with it,
// and the groups come out in the one row order the whole system uses.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "graph_row/binding.h"
#include "graph_row/row_value.h"
#include "pipeline_ir/validated_pipeline.h"

namespace quarvelle {

// Null sets the slot null (for every kind); otherwise the value must suit the slot's kind:
// "graph pipeline cannot bind value to {} slot".
// The row is an owned row or a row of a batch.
void bind_pipeline_value(const BindingSchema& schema, RowSlots row, uint64_t index, BindingSlotKind kind,
                         GraphExprValue value);
inline void bind_pipeline_value(const BindingSchema& schema, BindingRow& row, uint64_t index, BindingSlotKind kind,
                                GraphExprValue value) {
  bind_pipeline_value(schema, row.slots(), index, kind, std::move(value));
}
// Stores into an unbound scalar slot; an equal value over a bound one is kept, a different one is
// "graph row conflicting scalar binding", a null slot "graph row null scalar binding cannot be rebound".
void bind_scalar_value(SlotSpan<RowScalarSlot> scalars, uint64_t index, BindingSlotKind kind, GraphExprValue value);
inline void bind_scalar_value(BindingRow& row, uint64_t index, BindingSlotKind kind, GraphExprValue value) {
  bind_scalar_value(SlotSpan<RowScalarSlot>(row.scalars), index, kind, std::move(value));
}

// One row of `target` per source row, each carry copying the source slot's value.
std::vector<BindingRow> remap_rows_to_schema(const std::vector<BindingRow>& rows, const BindingSchema& source,
                                             const BindingSchema& target, const std::vector<SlotCarry>& carries);

// The same for the rows of `rows` at the positions `picked`, in that order.
std::vector<BindingRow> remap_rows_to_schema(const std::vector<BindingRow>& rows, std::span<const uint32_t> picked,
                                             const BindingSchema& source, const BindingSchema& target,
                                             const std::vector<SlotCarry>& carries);

// Two remaps in a row (`first` into a middle schema, then `second` out of it) as one carry list,
// when that gives the same rows: every slot `second` reads is written by exactly one carry of
// `first`, and each value keeps its slot kind all the way. nullopt otherwise.
std::optional<std::vector<SlotCarry>> compose_slot_carries(const std::vector<SlotCarry>& first,
                                                           const std::vector<SlotCarry>& second);

// Whether a row's logical row key over `entries` is made without fail: every slot in range, bound
// or null, and a scalar one of a value whose atom cannot fail (a list or a map may nest too deeply
// or hold a non-finite float, and a non-finite float has no atom). A row it refuses may still have
// a key; only building it tells.
bool logical_row_key_cannot_fail(const BindingRow& row, std::span<const BindingSlotEntry> entries);

// Turning rows of one layout into rows of another where they stand, when every slot the new rows
// keep has the same kind and index in both layouts: a row's slot lists are sized to the new counts
// and every other slot is left unbound, with no slot copied or rebound.
class RowsInPlace {
 public:
  // `kept`: the slots the new rows keep. `nulls`: whether a kept slot may hold a null, or only a
  // value (see fills).
  RowsInPlace(const SlotCounts& to, std::vector<BindingSlot> kept, bool nulls);

  // False when a kept slot lies outside the new layout.
  bool applies() const { return applies_; }
  // Whether every kept slot of `row` is in range and holds a value (or a null, where allowed):
  // only such a row is turned; any other goes the checked way, which raises its fault.
  bool fills(const BindingRow& row) const;
  void turn(BindingRow& row) const;

 private:
  SlotCounts counts_;
  std::vector<BindingSlot> kept_;
  std::vector<uint8_t> filled_[5];
  bool nulls_ = false;
  bool applies_ = true;
};

// How deep lists and maps nest inside `value` (0 for a scalar); walks with an explicit stack.
unsigned value_nesting(const GraphExprValue& value);

// Appends the canonical image of `value` to a group or DISTINCT key: "graph pipeline non-finite
// floats are not valid in canonical keys" for a NaN or infinity anywhere inside it.
void append_canonical_key_value(std::string& key, const GraphExprValue& value);

// The stored byte form of a canonical key (a u32 atom count, then tagged atoms, big-endian), as
// aggregated rows carry it in their cursor-key column.
std::vector<uint8_t> encode_canonical_key_bytes(const std::vector<GraphExprValue>& values);

}  // namespace quarvelle
