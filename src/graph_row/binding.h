// Binding rows: one slot per alias and per internal value of a query, laid out by its binding
// schema. Executors move rows in batches whose slots of each kind sit in one contiguous array
// (row r's node slot i is nodes[r * node_count + i]); evaluation reads a row through a RowView of
// five spans, so a single owned row and a row of a batch are read the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "graph_row/row_value.h"
#include "graph_row/sort_atom.h"

namespace quarvelle {

enum class BindingSlotKind : uint8_t { Node, Edge, Path, Scalar, HiddenOccurrence };
// Node, Edge, Path, Scalar, HiddenOccurrence: the kind in "has kind {}, expected {}".
std::string_view binding_slot_kind_name(BindingSlotKind kind);
// node, edge, path, scalar, hidden: the word in "graph row {} slot {} is out of bounds".
std::string_view binding_slot_kind_word(BindingSlotKind kind);

// Null and unbound differ: null was decided (an optional group matched nothing) and reads as the
// value Null; unbound was never assigned and is an error to read.
enum class SlotState : uint8_t { Unbound, Null, Bound };

template <class T>
struct Slot {
  SlotState state = SlotState::Unbound;
  T value{};
};

// What a hidden occurrence slot records: the edge or path an edge piece without alias matched,
// so that rows differing only there stay distinct. Its Null is an ordinary occurrence. An edge
// occurrence is its id alone, so that the slot is a few words that copy without a heap touch;
// the id lists of a path occurrence (a variable-length piece without alias) live out of line.
struct OccurrenceValue {
  enum class Kind : uint8_t { Null, Edge, Path };
  struct PathIds {
    std::vector<uint64_t> node_ids;
    std::vector<uint64_t> edge_ids;
  };
  Kind kind = Kind::Null;
  uint64_t edge_id = 0;
  Box<PathIds> path_ids;  // present exactly when kind is Path

  static OccurrenceValue null() { return {}; }
  static OccurrenceValue edge(uint64_t id) { return {Kind::Edge, id, {}}; }
  static OccurrenceValue path(std::vector<uint64_t> n, std::vector<uint64_t> e) {
    return {Kind::Path, 0, Box<PathIds>(PathIds{std::move(n), std::move(e)})};
  }
  const std::vector<uint64_t>& node_ids() const { return path_ids->node_ids; }
  const std::vector<uint64_t>& edge_ids() const { return path_ids->edge_ids; }
};

using RowNodeSlot = Slot<BoundNode>;
using RowEdgeSlot = Slot<BoundEdge>;
using RowPathSlot = Slot<BoundPath>;
using RowScalarSlot = Slot<GraphExprValue>;
using RowHiddenSlot = Slot<OccurrenceValue>;  // never Null: a hidden null is the Null occurrence

// The slots of one kind of one row: a strided view, since a batch keeps each slot of a kind
// as a column (slot i of row r at i * capacity + r) while an owned row keeps them side by side.
template <class T>
class SlotSpan {
 public:
  SlotSpan() = default;
  SlotSpan(T* data, size_t size, size_t stride) : data_(data), size_(size), stride_(stride) {}
  // Any contiguous list of the slots (a std::vector, the inline lists of an owned row).
  template <class C>
    requires(!std::is_same_v<std::remove_cvref_t<C>, SlotSpan> &&
             std::is_same_v<std::remove_cv_t<std::remove_pointer_t<decltype(std::declval<C&>().data())>>,
                            std::remove_const_t<T>> &&
             std::is_convertible_v<decltype(std::declval<C&>().data()), T*>)
  SlotSpan(C& v) : data_(v.data()), size_(v.size()), stride_(1) {}
  operator SlotSpan<const T>() const { return {data_, size_, stride_}; }

  T& operator[](size_t i) const { return data_[i * stride_]; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  T* data_ = nullptr;
  size_t size_ = 0;
  size_t stride_ = 1;
};

struct RowView {
  SlotSpan<const RowNodeSlot> nodes;
  SlotSpan<const RowEdgeSlot> edges;
  SlotSpan<const RowPathSlot> paths;
  SlotSpan<const RowScalarSlot> scalars;
  SlotSpan<const RowHiddenSlot> hidden;
};

// How many slots of `kind` the row holds.
size_t row_slot_count(const RowView& row, BindingSlotKind kind);

struct RowSlots {
  SlotSpan<RowNodeSlot> nodes;
  SlotSpan<RowEdgeSlot> edges;
  SlotSpan<RowPathSlot> paths;
  SlotSpan<RowScalarSlot> scalars;
  SlotSpan<RowHiddenSlot> hidden;

  operator RowView() const { return {nodes, edges, paths, scalars, hidden}; }
};

struct SlotCounts {
  uint64_t node = 0;
  uint64_t edge = 0;
  uint64_t path = 0;
  uint64_t scalar = 0;
  uint64_t hidden = 0;
};

struct BindingSlotEntry {
  std::string label;
  std::optional<std::string> alias;
  uint64_t slot_index = 0;
  bool nullable = false;
  BindingSlotKind kind = BindingSlotKind::Node;
};

// The address of one slot: its kind and its index within that kind.
struct BindingSlot {
  uint64_t slot_index = 0;
  BindingSlotKind kind = BindingSlotKind::Node;
};

inline bool operator==(const BindingSlot& a, const BindingSlot& b) {
  return a.kind == b.kind && a.slot_index == b.slot_index;
}
// Slot order: by kind (Node, Edge, Path, Scalar, HiddenOccurrence), then by index.
inline bool binding_slot_less(const BindingSlot& a, const BindingSlot& b) {
  return a.kind != b.kind ? a.kind < b.kind : a.slot_index < b.slot_index;
}

// The slot layout of one query, built once and read-only afterwards.
class BindingSchema {
 public:
  // Appends a slot of `kind` and returns its index within that kind. A user alias (present
  // `alias`) is findable by name; internal scalar and hidden slots pass none.
  uint64_t add_slot(BindingSlotKind kind, std::string label, std::optional<std::string> alias,
                    bool nullable);

  const std::vector<BindingSlotEntry>& entries() const { return entries_; }
  // The entry of slot `index` of `kind`, or nothing when the schema has no such slot.
  const BindingSlotEntry* entry_for(BindingSlotKind kind, uint64_t index) const;
  std::optional<BindingSlot> find_alias(std::string_view alias) const;
  const SlotCounts& counts() const { return counts_; }
  // Element i is the position in entries() of slot i of `kind`.
  const std::vector<uint64_t>& slot_positions(BindingSlotKind kind) const {
    return per_kind_[static_cast<size_t>(kind)];
  }

 private:
  std::vector<BindingSlotEntry> entries_;
  std::vector<uint64_t> per_kind_[5];
  absl::flat_hash_map<std::string, BindingSlot> aliases_;
  SlotCounts counts_;
};

// The checked ways to grow a schema. Each checks before it changes anything, so a failed call
// leaves the schema as it was. An alias names at most one slot, whatever its kind: "graph row
// binding alias must be non-empty", "graph row binding alias '{}' is already assigned a slot".
// `kind` is Node, Edge, Path or Scalar.
BindingSlot assign_binding_slot(BindingSchema& schema, std::string alias, BindingSlotKind kind,
                                bool nullable);
// Slots no alias reaches; their labels may repeat or equal an alias. An empty label fails with
// "graph row internal scalar slot label must be non-empty" / "graph row hidden occurrence slot
// label must be non-empty".
BindingSlot add_internal_scalar_slot(BindingSchema& schema, std::string label, bool nullable);
BindingSlot add_hidden_occurrence_slot(BindingSchema& schema, std::string label, bool nullable);

// One owned row: five slot lists, every slot unbound when made. The node, edge, scalar and hidden
// lists keep a few slots inline, so that making, copying and dropping the rows of a typical
// pattern allocates nothing for them (a pipeline row carries one scalar, its cursor key).
class BindingRow {
 public:
  BindingRow() = default;
  explicit BindingRow(const SlotCounts& counts)
      : nodes(counts.node), edges(counts.edge), paths(counts.path), scalars(counts.scalar),
        hidden(counts.hidden) {}
  BindingRow(const BindingRow&) = default;
  BindingRow(BindingRow&&) = default;
  BindingRow& operator=(BindingRow&&) = default;
  // A row of the same schema (a scratch row that takes each row of a run in turn) is written
  // slot by slot: a slot holding an id alone is a few fields, copied without the generic
  // element assignment of the inline lists.
  BindingRow& operator=(const BindingRow& other);

  RowView view() const { return {nodes, edges, paths, scalars, hidden}; }
  RowSlots slots() { return {nodes, edges, paths, scalars, hidden}; }

  absl::InlinedVector<RowNodeSlot, 4> nodes;
  absl::InlinedVector<RowEdgeSlot, 3> edges;
  std::vector<RowPathSlot> paths;
  absl::InlinedVector<RowScalarSlot, 1> scalars;
  absl::InlinedVector<RowHiddenSlot, 3> hidden;
};

namespace binding_row_detail {

// The slot's fields; the loaded value is copied only where either side holds one. Each field is
// named through a structured binding, so a field added to a slot fails to compile here until it
// is copied too.
template <class T>
void assign_id_slot(Slot<T>& into, const Slot<T>& from) {
  const auto& [state, value] = from;
  const auto& [id, loaded] = value;
  into.state = state;
  into.value.id = id;
  if (loaded || into.value.value) into.value.value = loaded;
}

inline void assign_hidden_slot(RowHiddenSlot& into, const RowHiddenSlot& from) {
  const auto& [state, value] = from;
  const auto& [kind, edge_id, path_ids] = value;
  into.state = state;
  into.value.kind = kind;
  into.value.edge_id = edge_id;
  if (path_ids || into.value.path_ids) into.value.path_ids = path_ids;
}

template <class List, class Assign>
void assign_slot_list(List& into, const List& from, Assign assign) {
  if (into.size() != from.size()) {
    into = from;
    return;
  }
  for (size_t i = 0; i < from.size(); ++i) assign(into[i], from[i]);
}

}  // namespace binding_row_detail

inline BindingRow& BindingRow::operator=(const BindingRow& other) {
  if (this == &other) return *this;
  using namespace binding_row_detail;
  assign_slot_list(nodes, other.nodes, assign_id_slot<BoundNode>);
  assign_slot_list(edges, other.edges, assign_id_slot<BoundEdge>);
  paths = other.paths;
  scalars = other.scalars;
  assign_slot_list(hidden, other.hidden, assign_hidden_slot);
  return *this;
}

// A typed copy of one scalar column of a batch, for the column-wise WHERE: every row holds a
// value of `kind` or null (never unbound, never another kind, and a Float is finite), so a
// comparison with a literal over it is total and needs no per-row dispatch. Rows are padded to
// a whole number of kPackedBlock rows with absent entries.
struct PackedScalarColumn {
  static constexpr size_t kPackedBlock = 256;
  enum class Kind : uint8_t { Int, UInt, Float, String };
  Kind kind = Kind::Int;
  // 1 where the row holds a value, 0 where it is null.
  std::vector<uint8_t> present;
  // Int and UInt: the integer (UInt as its bits); Float: unused.
  std::vector<int64_t> ints;
  std::vector<double> floats;
  // String: the first seven bytes big-endian and zero-padded, then the byte length capped at 8
  // in the low byte; the bytes themselves stay in the batch's slots. Against a string of at
  // most seven bytes these keys order exactly as the strings do (see short_string_key).
  std::vector<uint64_t> string_keys;
};

// The key of a packed string: first seven bytes big-endian, zero-padded, and min(length, 8) in
// the low byte. When one of two strings has at most seven bytes, their keys order as their bytes:
// equal seven-byte prefixes mean the shorter string is a prefix of the other (padding zeros meet
// real zeros), so the capped lengths decide.
uint64_t short_string_key(std::string_view s);

// A batch of rows of one schema, each kind's slots in one contiguous array laid out by column
// (slot i of row r at i * capacity + r), so that column-wise evaluation walks memory in order.
// Views and slot spans of a row stay valid until the next add_row beyond the capacity, or clear.
class BindingBatch {
 public:
  static constexpr size_t kDefaultCapacity = 1024;
  explicit BindingBatch(const SlotCounts& counts, size_t capacity = kDefaultCapacity);

  size_t size() const { return rows_; }
  const SlotCounts& counts() const { return counts_; }
  void reserve(size_t rows);
  void clear();
  // Appends a row of unbound slots and returns its slots.
  RowSlots add_row();
  RowView row(size_t r) const;
  RowSlots row_slots(size_t r);
  // Scalar slot i of every row, row r at [r].
  const RowScalarSlot* scalar_column(size_t slot) const { return scalars_.data() + slot * capacity_; }

  // Builds the typed copy of every scalar column that has one kind throughout. Call it once the
  // rows are written: add_row, row_slots, reserve and clear drop the copies, and writes through
  // slot spans handed out earlier must not follow it.
  void pack_scalar_columns();
  // The typed copy of scalar slot `slot`, or nothing when the column was not packed (mixed
  // kinds, an unbound row, a non-finite float, all null) or rows changed since.
  const PackedScalarColumn* packed_scalar_column(size_t slot) const {
    return slot < packed_.size() && packed_[slot] ? &*packed_[slot] : nullptr;
  }

 private:
  void grow(size_t capacity);
  void drop_packed() { packed_.clear(); }

  SlotCounts counts_;
  size_t rows_ = 0;
  size_t capacity_ = 0;
  std::vector<RowNodeSlot> nodes_;
  std::vector<RowEdgeSlot> edges_;
  std::vector<RowPathSlot> paths_;
  std::vector<RowScalarSlot> scalars_;
  std::vector<RowHiddenSlot> hidden_;
  std::vector<std::optional<PackedScalarColumn>> packed_;
};

// Slot writes. Each checks the kind it serves, then the bounds, then the element; a failure
// leaves the slot as it was. Rebinding the same element completes its loaded fields; another
// element is a conflict, and a null node, edge or path slot cannot be bound.
void bind_node_slot(SlotSpan<RowNodeSlot> slots, uint64_t index, BindingSlotKind kind, BoundNode node);
void bind_edge_slot(SlotSpan<RowEdgeSlot> slots, uint64_t index, BindingSlotKind kind, BoundEdge edge);
void bind_path_slot(SlotSpan<RowPathSlot> slots, uint64_t index, BindingSlotKind kind, BoundPath path);
void bind_hidden_occurrence_slot(SlotSpan<RowHiddenSlot> slots, uint64_t index, BindingSlotKind kind,
                                 OccurrenceValue occurrence);
void bind_null_slot(RowSlots row, const BindingSchema& schema, uint64_t index, BindingSlotKind kind);
void bind_scalar_slot(SlotSpan<RowScalarSlot> slots, uint64_t index, GraphExprValue value);

// The id-only binds an expansion step makes for every row it extends, written in place where the
// slot is of the kind and within the row: the same as the binds above of BoundNode::id_only,
// BoundEdge::id_only and OccurrenceValue::edge, which serve every other case with their checks
// and errors. An id-only element completes nothing of a slot bound to the same id.
// try_bind_node_id answers false where the slot holds another node or null (no error is made
// for a row the step's endpoint does not fit).
inline bool try_bind_node_id(SlotSpan<RowNodeSlot> slots, uint64_t index, BindingSlotKind kind, uint64_t id) {
  if (kind == BindingSlotKind::Node && index < slots.size()) {
    RowNodeSlot& slot = slots[index];
    switch (slot.state) {
      case SlotState::Unbound:
        slot.value.id = id;
        slot.value.value.reset();
        slot.state = SlotState::Bound;
        return true;
      case SlotState::Bound: return slot.value.id == id;
      case SlotState::Null: return false;
    }
  }
  bind_node_slot(slots, index, kind, BoundNode::id_only(id));
  return true;
}

inline void bind_edge_id(SlotSpan<RowEdgeSlot> slots, uint64_t index, BindingSlotKind kind, uint64_t id) {
  if (kind == BindingSlotKind::Edge && index < slots.size() && slots[index].state == SlotState::Unbound) {
    RowEdgeSlot& slot = slots[index];
    slot.value.id = id;
    slot.value.value.reset();
    slot.state = SlotState::Bound;
    return;
  }
  bind_edge_slot(slots, index, kind, BoundEdge::id_only(id));
}

inline void bind_hidden_edge_occurrence(SlotSpan<RowHiddenSlot> slots, uint64_t index, BindingSlotKind kind,
                                        uint64_t edge_id) {
  if (kind == BindingSlotKind::HiddenOccurrence && index < slots.size() &&
      slots[index].state == SlotState::Unbound) {
    RowHiddenSlot& slot = slots[index];
    slot.value.kind = OccurrenceValue::Kind::Edge;
    slot.value.edge_id = edge_id;
    slot.value.path_ids.reset();
    slot.state = SlotState::Bound;
    return;
  }
  bind_hidden_occurrence_slot(slots, index, kind, OccurrenceValue::edge(edge_id));
}

// Field-by-field completion of a slot's loaded value from a new one (props united key by key,
// the slot's entries winning).
void merge_loaded_node(BoundNode& into, BoundNode&& from);
void merge_loaded_edge(BoundEdge& into, BoundEdge&& from);

// The ids bound in node slot `index` over rows, ascending and distinct.
std::vector<uint64_t> collect_node_slot_ids(std::span<const RowView> rows, uint64_t index,
                                            BindingSlotKind kind);

BoundPath check_synthetic_path_values(std::vector<uint64_t> node_ids,
                                      std::vector<uint64_t> edge_ids, std::vector<BoundNode> nodes,
                                      std::vector<BoundEdge> edges);
void check_path_element_ids(BoundPath& path);

// The identity of a row in the result order: one atom per schema entry.
std::vector<SortAtom> build_logical_row_key(const RowView& row,
                                            std::span<const BindingSlotEntry> entries);
// The same key as sort bytes (sort_bytes::append_row's logical part, with its end), with the
// same errors; no atom is built.
void append_logical_row_sort_bytes(std::string& out, const RowView& row,
                                   std::span<const BindingSlotEntry> entries);
// The same key in the cursor's encoding (encode_sort_key of build_logical_row_key), with the same
// errors in the same order; a key of node and edge slots alone is written without atoms held.
void append_logical_row_cursor_key(std::vector<uint8_t>& out, const RowView& row,
                                   std::span<const BindingSlotEntry> entries);
std::vector<SortAtom> build_slot_ref_key(const RowView& row, const BindingSchema& schema,
                                         std::span<const BindingSlot> refs);

}  // namespace quarvelle
