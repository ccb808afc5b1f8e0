/*
 * Writes the slots of binding rows, stores those rows in batches, and turns finished rows into
 * ordering keys. A schema assigns each slot its index within its kind; the bind functions address
 * row slots by that kind and index and move them from unbound to bound or null. A batch keeps one
 * column per slot with a shared capacity for all kinds, so a growth step moves the five arrays
 * together and invalidates earlier spans. The key builders share one visitor over schema entries
 * and differ in the sink that receives each value. Scalar columns can be packed once the rows are
 * written, and taking writable slots again drops the packed copies.
 */
#include "graph_row/binding.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "graph_row/cursor.h"
#include "graph_row/row_errors.h"

namespace quarvelle {

namespace {

// The caller passes the kind it was given for the slot, so a mismatch is reported before an index
// is used against the wrong list. Code after a call to fail, here and below, counts on fail not
// returning.
void check_kind(BindingSlotKind given, BindingSlotKind expected) {
  if (given != expected) {
    fail(fmt::format("graph row binding slot has kind {}, expected {}", binding_slot_kind_name(given),
                     binding_slot_kind_name(expected)));
  }
}

// The last valid index is size - 1, so a row without slots of the kind rejects index 0 as well.
void check_bounds(uint64_t index, size_t size, std::string_view word) {
  if (index >= size) fail(fmt::format("graph row {} slot {} is out of bounds", word, index));
}

// Keeps a value that is already there without comparing it to the new one, so two different
// present values are not a conflict. The source is moved from only when its value is taken.
template <class T>
void take_missing(std::optional<T>& into, std::optional<T>& from) {
  if (!into && from) into = std::move(from);
}

// Unites two property maps with the entries of `into` winning: {a: 1} merged with {a: 2, b: 3}
// becomes {a: 1, b: 3}. An absent source changes nothing, and an absent target takes the whole
// source map without looking at its keys.
void merge_props(std::optional<RowMap>& into, std::optional<RowMap>& from) {
  if (!from) return;
  if (!into) {
    into = std::move(from);
    return;
  }
  for (auto& [k, v] : *from) {
    if (into->find(k) == nullptr) into->insert_or_assign(k, std::move(v));
  }
}

// Makes the id inside a loaded value agree with the id of the binding: a missing one is filled in,
// a different one is an error. An id-only node has no loaded value and passes unchanged. It runs
// before the slot is touched, so a mismatch cannot leave a half-written slot.
void fill_node_id(BoundNode& node) {
  if (!node.value) return;
  if (node.value->id) {
    if (*node.value->id != node.id) {
      fail(fmt::format("graph row node element id {} does not match binding id {}", *node.value->id,
                       node.id));
    }
  } else {
    node.value->id = node.id;
  }
}

// The edge counterpart of fill_node_id, with the same three outcomes: nothing loaded, id filled
// in, or id compared.
void fill_edge_id(BoundEdge& edge) {
  if (!edge.value) return;
  if (edge.value->id) {
    if (*edge.value->id != edge.id) {
      fail(fmt::format("graph row edge element id {} does not match binding id {}", *edge.value->id,
                       edge.id));
    }
  } else {
    edge.value->id = edge.id;
  }
}

// The edge count comes first in the atom, then the two id lists: nodes 1, 2, 3 joined by edges 10,
// 11 give {2, [1, 2, 3], [10, 11]}.
PathAtom path_atom(const std::vector<uint64_t>& node_ids, const std::vector<uint64_t>& edge_ids) {
  return PathAtom{edge_ids.size(), node_ids, edge_ids};
}

// The logical row key of one slot, handed to `key` as the atom it would be (null, node_id,
// edge_id, path, scalar); the checks and their errors are the same for atoms and sort bytes.
template <class Key>
void visit_slot_key(const RowView& row, BindingSlotKind kind, uint64_t index, const std::string& label, Key& key) {
  const size_t size = row_slot_count(row, kind);
  // The slot word is looked up only for the error.
  if (index >= size) check_bounds(index, size, binding_slot_kind_word(kind));
  // Unbound is an error here while null is an ordinary key value, so a row can be keyed only once
  // each visited slot has been decided. The label names the slot in the message.
  auto unbound = [&] {
    fail(fmt::format("graph row binding '{}' is unbound in final logical row key", label));
  };
  switch (kind) {
    case BindingSlotKind::Node: {
      const RowNodeSlot& s = row.nodes[index];
      if (s.state == SlotState::Unbound) unbound();
      return s.state == SlotState::Null ? key.null() : key.node_id(s.value.id);
    }
    case BindingSlotKind::Edge: {
      const RowEdgeSlot& s = row.edges[index];
      if (s.state == SlotState::Unbound) unbound();
      return s.state == SlotState::Null ? key.null() : key.edge_id(s.value.id);
    }
    case BindingSlotKind::Path: {
      const RowPathSlot& s = row.paths[index];
      if (s.state == SlotState::Unbound) unbound();
      if (s.state == SlotState::Null) return key.null();
      return key.path(s.value.node_ids, s.value.edge_ids);
    }
    case BindingSlotKind::Scalar: {
      const RowScalarSlot& s = row.scalars[index];
      // Scalars report their index instead of the label, unlike the other kinds.
      if (s.state == SlotState::Unbound) fail(fmt::format("graph row scalar slot {} is unbound", index));
      if (s.state == SlotState::Null) return key.null();
      return key.scalar(s.value);
    }
    // A hidden slot carries its null inside the occurrence, so the occurrence kind is examined
    // after the state. Edge and path occurrences produce the same key calls as visible edges and
    // paths.
    case BindingSlotKind::HiddenOccurrence: {
      const RowHiddenSlot& s = row.hidden[index];
      if (s.state == SlotState::Unbound) unbound();
      switch (s.value.kind) {
        case OccurrenceValue::Kind::Null: return key.null();
        case OccurrenceValue::Kind::Edge: return key.edge_id(s.value.edge_id);
        case OccurrenceValue::Kind::Path: return key.path(s.value.node_ids(), s.value.edge_ids());
      }
    }
  }
  // Reached only when a kind value matches none of the cases above; the key then still gets one
  // entry for the slot.
  key.null();
}

// Holds the atom of a single slot: each call replaces the previous one, so slot_atom makes a new
// AtomKey for each slot it visits.
struct AtomKey {
  SortAtom atom;
  void null() { atom = SortAtom::null(); }
  void node_id(uint64_t id) { atom = SortAtom::node_id(id); }
  void edge_id(uint64_t id) { atom = SortAtom::edge_id(id); }
  void path(const std::vector<uint64_t>& node_ids, const std::vector<uint64_t>& edge_ids) {
    atom = SortAtom::path(path_atom(node_ids, edge_ids));
  }
  void scalar(const GraphExprValue& value) { atom = value_to_row_key_atom(value); }
};

// Appends straight to the caller's string, so one BytesKey serves a whole row and the order of
// visits is the order of the bytes. It does not write the end of the key;
// append_logical_row_sort_bytes does that after the last slot.
struct BytesKey {
  std::string& out;
  void null() { sort_bytes::append_null(out); }
  void node_id(uint64_t id) { sort_bytes::append_node_id(out, id); }
  void edge_id(uint64_t id) { sort_bytes::append_edge_id(out, id); }
  void path(const std::vector<uint64_t>& node_ids, const std::vector<uint64_t>& edge_ids) {
    sort_bytes::append_path(out, node_ids, edge_ids);
  }
  void scalar(const GraphExprValue& value) { sort_bytes::append_row_key_value(out, value); }
};

// Node, edge and null atoms in the cursor's encoding as they come; `other` is set at the first
// slot of another kind (a path or a scalar), whose key is then made as atoms, as it always was.
struct CursorIdKey {
  std::vector<uint8_t>& out;
  bool other = false;
  void null() { encode_sort_key_atom(out, SortAtom::null()); }
  void node_id(uint64_t id) { encode_sort_key_atom(out, SortAtom::node_id(id)); }
  void edge_id(uint64_t id) { encode_sort_key_atom(out, SortAtom::edge_id(id)); }
  // Writes nothing for a path or a scalar. The caller must look at `other` after each visit, since
  // the bytes in `out` then lack this slot.
  void path(const std::vector<uint64_t>&, const std::vector<uint64_t>&) { other = true; }
  void scalar(const GraphExprValue&) { other = true; }
};

SortAtom slot_atom(const RowView& row, BindingSlotKind kind, uint64_t index, const std::string& label) {
  AtomKey key;
  visit_slot_key(row, kind, index, label, key);
  return std::move(key.atom);
}

// Turns a missing schema entry into an error so that callers can use the result without a null
// check. The reference points into the schema's entry list and may dangle once another slot is
// added.
const BindingSlotEntry& schema_entry(const BindingSchema& schema, BindingSlotKind kind, uint64_t index) {
  const BindingSlotEntry* entry = schema.entry_for(kind, index);
  if (entry == nullptr) {
    fail(fmt::format("graph row slot {}:{} is not part of the binding schema",
                     binding_slot_kind_name(kind), index));
  }
  return *entry;
}

}  // namespace

// The table is indexed by the enumerator's value, so its order must follow BindingSlotKind; a new
// kind needs a name at the same position here and in the word table below.
std::string_view binding_slot_kind_name(BindingSlotKind kind) {
  static constexpr std::string_view kNames[] = {"Node", "Edge", "Path", "Scalar", "HiddenOccurrence"};
  return kNames[static_cast<size_t>(kind)];
}

std::string_view binding_slot_kind_word(BindingSlotKind kind) {
  static constexpr std::string_view kWords[] = {"node", "edge", "path", "scalar", "hidden"};
  return kWords[static_cast<size_t>(kind)];
}

// The new index is the number of slots the kind already has, and per_kind_ maps it to the position
// in entries_. Adding node a, edge e and node b gives b index 1 among nodes, and the node list
// becomes [0, 2], so entry_for(Node, 1) finds entries_[2]. No checks happen here; the assign and
// add functions below make them first.
uint64_t BindingSchema::add_slot(BindingSlotKind kind, std::string label,
                                 std::optional<std::string> alias, bool nullable) {
  auto& list = per_kind_[static_cast<size_t>(kind)];
  const uint64_t index = list.size();
  list.push_back(entries_.size());
  // Must come before the next push_back, which moves the alias away. emplace keeps an existing
  // entry, so a repeated name would still resolve to its first slot; assign_binding_slot refuses
  // repeats beforehand.
  if (alias) aliases_.emplace(*alias, BindingSlot{index, kind});
  entries_.push_back(BindingSlotEntry{std::move(label), std::move(alias), index, nullable, kind});
  switch (kind) {
    case BindingSlotKind::Node: ++counts_.node; break;
    case BindingSlotKind::Edge: ++counts_.edge; break;
    case BindingSlotKind::Path: ++counts_.path; break;
    case BindingSlotKind::Scalar: ++counts_.scalar; break;
    case BindingSlotKind::HiddenOccurrence: ++counts_.hidden; break;
  }
  return index;
}

BindingSlot assign_binding_slot(BindingSchema& schema, std::string alias, BindingSlotKind kind,
                                bool nullable) {
  if (alias.empty()) fail("graph row binding alias must be non-empty");
  if (schema.find_alias(alias)) {
    fail(fmt::format("graph row binding alias '{}' is already assigned a slot", alias));
  }
  // The label is copied first because the alias itself is moved into the schema in the same call.
  std::string label = alias;
  const uint64_t index = schema.add_slot(kind, std::move(label), std::move(alias), nullable);
  return BindingSlot{index, kind};
}

BindingSlot add_internal_scalar_slot(BindingSchema& schema, std::string label, bool nullable) {
  if (label.empty()) fail("graph row internal scalar slot label must be non-empty");
  const uint64_t index = schema.add_slot(BindingSlotKind::Scalar, std::move(label), std::nullopt, nullable);
  return BindingSlot{index, BindingSlotKind::Scalar};
}

BindingSlot add_hidden_occurrence_slot(BindingSchema& schema, std::string label, bool nullable) {
  if (label.empty()) fail("graph row hidden occurrence slot label must be non-empty");
  const uint64_t index =
      schema.add_slot(BindingSlotKind::HiddenOccurrence, std::move(label), std::nullopt, nullable);
  return BindingSlot{index, BindingSlotKind::HiddenOccurrence};
}

// The returned pointer refers to an element of entries_, so adding a slot afterwards may
// invalidate it.
const BindingSlotEntry* BindingSchema::entry_for(BindingSlotKind kind, uint64_t index) const {
  const auto& list = per_kind_[static_cast<size_t>(kind)];
  if (index >= list.size() || list[index] >= entries_.size()) return nullptr;
  return &entries_[list[index]];
}

std::optional<BindingSlot> BindingSchema::find_alias(std::string_view alias) const {
  // The view is passed directly to the map, so a lookup builds no temporary std::string.
  auto it = aliases_.find(absl::string_view(alias.data(), alias.size()));
  if (it == aliases_.end()) return std::nullopt;
  return it->second;
}

// At least one row of capacity is needed because add_row grows by doubling, and doubling zero
// would never make room.
BindingBatch::BindingBatch(const SlotCounts& counts, size_t capacity) : counts_(counts) {
  grow(std::max<size_t>(capacity, 1));
}

namespace {

// Moves each column to its place under the new capacity. With two slots and capacity going from 2
// to 4, slot 1 of row 1 moves from element 3 to element 5. Only the rows in use are moved; the
// remaining elements are default-made, which for slots means unbound. The new capacity must be at
// least `rows`, or columns would overlap.
template <class T>
void relayout(std::vector<T>& column_major, uint64_t slots, size_t rows, size_t old_cap, size_t new_cap) {
  std::vector<T> out(slots * new_cap);
  for (uint64_t i = 0; i < slots; ++i) {
    for (size_t r = 0; r < rows; ++r) out[i * new_cap + r] = std::move(column_major[i * old_cap + r]);
  }
  column_major = std::move(out);
}

// Starts at row r of the first column and steps a whole column per slot: with capacity 4, slot 2
// of row 1 is element 1 + 2 * 4 = 9. The stride is the capacity, not the row count.
template <class T>
SlotSpan<T> column_view(std::vector<T>& v, uint64_t slots, size_t cap, size_t r) {
  return SlotSpan<T>(v.data() + r, slots, cap);
}

template <class T>
SlotSpan<const T> column_view(const std::vector<T>& v, uint64_t slots, size_t cap, size_t r) {
  return SlotSpan<const T>(v.data() + r, slots, cap);
}

}  // namespace

void BindingBatch::grow(size_t capacity) {
  relayout(nodes_, counts_.node, rows_, capacity_, capacity);
  relayout(edges_, counts_.edge, rows_, capacity_, capacity);
  relayout(paths_, counts_.path, rows_, capacity_, capacity);
  relayout(scalars_, counts_.scalar, rows_, capacity_, capacity);
  relayout(hidden_, counts_.hidden, rows_, capacity_, capacity);
  // Set last, because each relayout above still needs the old capacity to find the elements it
  // moves.
  capacity_ = capacity;
}

// `rows` is the total wanted, not an addition to the present rows, and a smaller number does not
// shrink the batch. The packed copies are dropped even when nothing grows.
void BindingBatch::reserve(size_t rows) {
  drop_packed();
  if (rows > capacity_) grow(rows);
}

// The slots are reset here because add_row hands out the next row without clearing it; stale bound
// slots would otherwise show up as conflicts in the next use of the batch.
void BindingBatch::clear() {
  drop_packed();
  rows_ = 0;
  // Slots go back to unbound in place; the layout keeps its capacity.
  for (auto& s : nodes_) s = RowNodeSlot{};
  for (auto& s : edges_) s = RowEdgeSlot{};
  for (auto& s : paths_) s = RowPathSlot{};
  for (auto& s : scalars_) s = RowScalarSlot{};
  for (auto& s : hidden_) s = RowHiddenSlot{};
}

RowSlots BindingBatch::add_row() {
  drop_packed();
  // Growth happens before the count goes up, so only the existing rows are moved: a full batch of
  // 1024 goes to 2048. Spans and views taken before this point then refer to freed storage.
  if (rows_ == capacity_) grow(capacity_ * 2);
  ++rows_;
  return row_slots(rows_ - 1);
}

// The row number is not checked; it must be below size().
RowView BindingBatch::row(size_t r) const {
  return {column_view(nodes_, counts_.node, capacity_, r), column_view(edges_, counts_.edge, capacity_, r),
          column_view(paths_, counts_.path, capacity_, r), column_view(scalars_, counts_.scalar, capacity_, r),
          column_view(hidden_, counts_.hidden, capacity_, r)};
}

RowSlots BindingBatch::row_slots(size_t r) {
  // The caller may write scalars through the returned spans, which would leave a packed copy out
  // of date.
  drop_packed();
  return {column_view(nodes_, counts_.node, capacity_, r), column_view(edges_, counts_.edge, capacity_, r),
          column_view(paths_, counts_.path, capacity_, r), column_view(scalars_, counts_.scalar, capacity_, r),
          column_view(hidden_, counts_.hidden, capacity_, r)};
}

namespace {

// Works in two passes: the first takes the kind of the first non-null value, the second copies and
// gives up at the first value that does not fit. The column [null, 3, null] packs as Int with
// present 0, 1, 0, while [3, "x"] is not packed. Giving up is not an error; the result is simply
// empty.
std::optional<PackedScalarColumn> pack_column(const RowScalarSlot* column, size_t rows) {
  using K = PackedScalarColumn::Kind;
  std::optional<K> kind;
  for (size_t r = 0; r < rows && !kind; ++r) {
    const RowScalarSlot& s = column[r];
    if (s.state == SlotState::Unbound) return std::nullopt;
    // A slot in state Null and a bound slot holding a null value count the same.
    if (s.state == SlotState::Null || s.value.is_null()) continue;
    switch (s.value.kind()) {
      case ExprKind::Int: kind = K::Int; break;
      case ExprKind::UInt: kind = K::UInt; break;
      case ExprKind::Float: kind = K::Float; break;
      case ExprKind::String: kind = K::String; break;
      default: return std::nullopt;
    }
  }
  // No rows, or nulls throughout, leave no kind to choose.
  if (!kind) return std::nullopt;
  const ExprKind want = *kind == K::Int     ? ExprKind::Int
                        : *kind == K::UInt  ? ExprKind::UInt
                        : *kind == K::Float ? ExprKind::Float
                                            : ExprKind::String;
  constexpr size_t kBlock = PackedScalarColumn::kPackedBlock;
  // Rounds up to whole blocks: 300 rows give (300 + 255) / 256 = 2 blocks, so 512 entries.
  const size_t padded = (rows + kBlock - 1) / kBlock * kBlock;
  PackedScalarColumn out;
  out.kind = *kind;
  // Nulls and padding keep present at 0 and their value at zero, so a reader must consult
  // `present` to tell them from a real zero.
  out.present.assign(padded, 0);
  switch (*kind) {
    case K::Int:
    case K::UInt: out.ints.assign(padded, 0); break;
    case K::Float: out.floats.assign(padded, 0.0); break;
    case K::String: out.string_keys.assign(padded, 0); break;
  }
  for (size_t r = 0; r < rows; ++r) {
    const RowScalarSlot& s = column[r];
    // Needed again although the first pass checks it, since that pass stops at the first value and
    // has not seen the later rows.
    if (s.state == SlotState::Unbound) return std::nullopt;
    if (s.state == SlotState::Null || s.value.is_null()) continue;
    if (s.value.kind() != want) return std::nullopt;
    out.present[r] = 1;
    switch (*kind) {
      case K::Int: out.ints[r] = s.value.as_int(); break;
      // Keeps the 64 bits, so the largest unsigned value is stored as -1; a reader must cast back
      // before comparing.
      case K::UInt: out.ints[r] = static_cast<int64_t>(s.value.as_uint()); break;
      case K::Float:
        // One NaN or infinity keeps the whole column unpacked, because NaN has no place in a total
        // order.
        if (!std::isfinite(s.value.as_float())) return std::nullopt;
        out.floats[r] = s.value.as_float();
        break;
      case K::String: out.string_keys[r] = short_string_key(s.value.as_string()); break;
    }
  }
  return out;
}

}  // namespace

// "ab" becomes 0x6162000000000002 and "abc" becomes 0x6162630000000003, so the shorter prefix
// sorts first. Two strings of eight or more bytes that share their first seven get the same key,
// and the strings themselves must then decide. The cast to uint8_t keeps bytes above 0x7F from
// being sign-extended over the earlier ones.
uint64_t short_string_key(std::string_view s) {
  uint64_t key = 0;
  for (size_t i = 0; i < 7; ++i) key = (key << 8) | (i < s.size() ? static_cast<uint8_t>(s[i]) : 0u);
  return (key << 8) | std::min<uint64_t>(s.size(), 8);
}

// Each scalar slot is packed or left empty on its own, so one mixed column does not affect the
// others. Only the first rows_ elements of a column are read, not its unused capacity.
void BindingBatch::pack_scalar_columns() {
  packed_.clear();
  packed_.resize(counts_.scalar);
  for (uint64_t i = 0; i < counts_.scalar; ++i) packed_[i] = pack_column(scalar_column(i), rows_);
}

// Does not compare binding ids; callers make sure both sides are the same node. `from` is left
// partly moved out and must not be read afterwards.
void merge_loaded_node(BoundNode& into, BoundNode&& from) {
  if (!from.value) return;
  if (!into.value) {
    into.value = std::move(from.value);
    return;
  }
  GraphNodeValue& a = *into.value;
  GraphNodeValue& b = *from.value;
  take_missing(a.id, b.id);
  take_missing(a.labels, b.labels);
  take_missing(a.key, b.key);
  merge_props(a.props, b.props);
  take_missing(a.weight, b.weight);
  take_missing(a.created_at, b.created_at);
  take_missing(a.updated_at, b.updated_at);
  take_missing(a.dense_vector, b.dense_vector);
  take_missing(a.sparse_vector, b.sparse_vector);
}

// Follows merge_loaded_node for the fields of an edge, with the same duty on the caller to have
// matched the ids.
void merge_loaded_edge(BoundEdge& into, BoundEdge&& from) {
  if (!from.value) return;
  if (!into.value) {
    into.value = std::move(from.value);
    return;
  }
  GraphEdgeValue& a = *into.value;
  GraphEdgeValue& b = *from.value;
  take_missing(a.id, b.id);
  take_missing(a.from, b.from);
  take_missing(a.to, b.to);
  take_missing(a.label, b.label);
  merge_props(a.props, b.props);
  take_missing(a.weight, b.weight);
  take_missing(a.created_at, b.created_at);
  take_missing(a.updated_at, b.updated_at);
  take_missing(a.valid_from, b.valid_from);
  take_missing(a.valid_to, b.valid_to);
}

// The node is taken by value so that its id can be filled in before the slot changes. An unbound
// slot takes it whole; a bound one accepts only the same id and gains the fields it lacks. Binding
// id 7 twice, first bare and then loaded, ends with the loaded value in the slot.
void bind_node_slot(SlotSpan<RowNodeSlot> slots, uint64_t index, BindingSlotKind kind, BoundNode node) {
  check_kind(kind, BindingSlotKind::Node);
  check_bounds(index, slots.size(), "node");
  fill_node_id(node);
  RowNodeSlot& slot = slots[index];
  switch (slot.state) {
    case SlotState::Unbound:
      slot.value = std::move(node);
      slot.state = SlotState::Bound;
      return;
    // Null is a final decision for the row, so even a valid node cannot replace it.
    case SlotState::Null: fail("graph row null node binding cannot be rebound");
    case SlotState::Bound:
      if (slot.value.id != node.id) fail("graph row conflicting node binding");
      merge_loaded_node(slot.value, std::move(node));
      return;
  }
}

void bind_edge_slot(SlotSpan<RowEdgeSlot> slots, uint64_t index, BindingSlotKind kind, BoundEdge edge) {
  check_kind(kind, BindingSlotKind::Edge);
  check_bounds(index, slots.size(), "edge");
  fill_edge_id(edge);
  RowEdgeSlot& slot = slots[index];
  switch (slot.state) {
    case SlotState::Unbound:
      slot.value = std::move(edge);
      slot.state = SlotState::Bound;
      return;
    case SlotState::Null: fail("graph row null edge binding cannot be rebound");
    case SlotState::Bound:
      // Compared before the merge, so fields of a different edge never mix into the slot.
      if (slot.value.id != edge.id) fail("graph row conflicting edge binding");
      merge_loaded_edge(slot.value, std::move(edge));
      return;
  }
}

void bind_path_slot(SlotSpan<RowPathSlot> slots, uint64_t index, BindingSlotKind kind, BoundPath path) {
  check_kind(kind, BindingSlotKind::Path);
  check_bounds(index, slots.size(), "path");
  // Fills and checks the elements' ids first, so the merge below can rely on positions matching
  // the id lists.
  check_path_element_ids(path);
  RowPathSlot& slot = slots[index];
  switch (slot.state) {
    case SlotState::Unbound:
      slot.value = std::move(path);
      slot.state = SlotState::Bound;
      return;
    case SlotState::Null: fail("graph row null path binding cannot be rebound");
    case SlotState::Bound: {
      if (slot.value.node_ids != path.node_ids || slot.value.edge_ids != path.edge_ids) {
        fail("graph row conflicting path binding");
      }
      // Both id lists are equal at this point, so position i is the same element on both sides.
      // The loaded lists may differ in length, and the smaller size keeps the indexes within both.
      const size_t n = std::min(slot.value.nodes.size(), path.nodes.size());
      for (size_t i = 0; i < n; ++i) merge_loaded_node(slot.value.nodes[i], std::move(path.nodes[i]));
      const size_t m = std::min(slot.value.edges.size(), path.edges.size());
      for (size_t i = 0; i < m; ++i) merge_loaded_edge(slot.value.edges[i], std::move(path.edges[i]));
      return;
    }
  }
}

// Occurrences have no loaded fields to complete, so a second bind is purely a comparison: the same
// occurrence is accepted without change and a different one is an error. Two Null occurrences
// count as the same.
void bind_hidden_occurrence_slot(SlotSpan<RowHiddenSlot> slots, uint64_t index, BindingSlotKind kind,
                                 OccurrenceValue occurrence) {
  check_kind(kind, BindingSlotKind::HiddenOccurrence);
  if (index >= slots.size()) fail(fmt::format("graph row hidden slot {} is out of bounds", index));
  RowHiddenSlot& slot = slots[index];
  if (slot.state == SlotState::Unbound) {
    slot.value = std::move(occurrence);
    slot.state = SlotState::Bound;
    return;
  }
  const OccurrenceValue& have = slot.value;
  bool same = have.kind == occurrence.kind;
  if (same && have.kind == OccurrenceValue::Kind::Edge) same = have.edge_id == occurrence.edge_id;
  // The id lists are read only for the Path kind, since the other kinds have no path_ids to
  // dereference.
  if (same && have.kind == OccurrenceValue::Kind::Path) {
    same = have.node_ids() == occurrence.node_ids() && have.edge_ids() == occurrence.edge_ids();
  }
  if (!same) fail(fmt::format("graph row conflicting {} binding", "hidden occurrence"));
}

// Unlike the other binds it makes no comparison: a new value replaces whatever the slot held,
// including a null.
void bind_scalar_slot(SlotSpan<RowScalarSlot> slots, uint64_t index, GraphExprValue value) {
  check_bounds(index, slots.size(), "scalar");
  slots[index].value = std::move(value);
  slots[index].state = SlotState::Bound;
}

// Checks the schema entry, then nullability, then the row's bounds, and writes last. Setting null
// on a slot that is already null succeeds and changes nothing.
void bind_null_slot(RowSlots row, const BindingSchema& schema, uint64_t index, BindingSlotKind kind) {
  const BindingSlotEntry& entry = schema_entry(schema, kind, index);
  if (!entry.nullable) fail(fmt::format("graph row binding '{}' is not nullable", entry.label));
  auto already = [&] {
    fail(fmt::format("graph row binding '{}' is already bound and cannot be set to null", entry.label));
  };
  switch (kind) {
    case BindingSlotKind::Node:
    case BindingSlotKind::Edge:
    case BindingSlotKind::Path:
    case BindingSlotKind::Scalar:
      check_bounds(index, row_slot_count(row, kind), binding_slot_kind_word(kind));
      break;
    case BindingSlotKind::HiddenOccurrence:
      if (index >= row.hidden.size()) fail(fmt::format("graph row hidden slot {} is out of bounds", index));
      break;
  }
  // Only the state changes, so readers must look at the state before the value.
  auto set_null = [&](auto& slot) {
    if (slot.state == SlotState::Bound) already();
    slot.state = SlotState::Null;
  };
  switch (kind) {
    case BindingSlotKind::Node: set_null(row.nodes[index]); return;
    case BindingSlotKind::Edge: set_null(row.edges[index]); return;
    case BindingSlotKind::Path: set_null(row.paths[index]); return;
    case BindingSlotKind::Scalar: set_null(row.scalars[index]); return;
    // A hidden null is stored as a bound Null occurrence, which keeps the slot comparable in
    // bind_hidden_occurrence_slot. It may be set twice, but an edge or path occurrence is not
    // overwritten.
    case BindingSlotKind::HiddenOccurrence: {
      RowHiddenSlot& slot = row.hidden[index];
      if (slot.state == SlotState::Bound && slot.value.kind != OccurrenceValue::Kind::Null) already();
      slot.value = OccurrenceValue::null();
      slot.state = SlotState::Bound;
      return;
    }
  }
}

// Null and unbound slots are skipped without error, so ids 7, 3, 7 and a null give [3, 7]. The
// kind and bounds are checked per row, so an empty list of rows returns an empty result without
// checking either.
std::vector<uint64_t> collect_node_slot_ids(std::span<const RowView> rows, uint64_t index,
                                            BindingSlotKind kind) {
  std::vector<uint64_t> ids;
  for (const RowView& row : rows) {
    check_kind(kind, BindingSlotKind::Node);
    check_bounds(index, row.nodes.size(), "node");
    const RowNodeSlot& slot = row.nodes[index];
    if (slot.state == SlotState::Bound) ids.push_back(slot.value.id);
  }
  // std::unique removes only adjacent repeats, so the sort must come first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Completes the loaded values' ids, then compares element ids with the path's id lists position by
// position. Only positions present in both lists are compared, so a path with ids and no element
// values passes.
void check_path_element_ids(BoundPath& path) {
  for (BoundNode& n : path.nodes) fill_node_id(n);
  for (BoundEdge& e : path.edges) fill_edge_id(e);
  const size_t n = std::min(path.node_ids.size(), path.nodes.size());
  for (size_t i = 0; i < n; ++i) {
    if (path.node_ids[i] != path.nodes[i].id) fail("graph row path node values must match node id order");
  }
  const size_t m = std::min(path.edge_ids.size(), path.edges.size());
  for (size_t i = 0; i < m; ++i) {
    if (path.edge_ids[i] != path.edges[i].id) fail("graph row path edge values must match edge id order");
  }
}

// Stricter than check_path_element_ids: each id must have an element value. One node and no edges
// is the shortest valid path, and two edges need three nodes. Sizes are compared before the loops
// index the lists.
BoundPath check_synthetic_path_values(std::vector<uint64_t> node_ids,
                                      std::vector<uint64_t> edge_ids, std::vector<BoundNode> nodes,
                                      std::vector<BoundEdge> edges) {
  if (node_ids.empty()) fail("graph row path must contain at least one node id");
  if (node_ids.size() != edge_ids.size() + 1) {
    fail(fmt::format(
        "graph row path must have exactly one more node id than edge id, got {} node id(s) and {} "
        "edge id(s)",
        node_ids.size(), edge_ids.size()));
  }
  if (nodes.size() != node_ids.size()) {
    fail(fmt::format("graph row synthetic path has {} node ids but {} node values", node_ids.size(),
                     nodes.size()));
  }
  if (edges.size() != edge_ids.size()) {
    fail(fmt::format("graph row synthetic path has {} edge ids but {} edge values", edge_ids.size(),
                     edges.size()));
  }
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].id != node_ids[i]) fail("graph row synthetic path node values must match node id order");
  }
  for (size_t i = 0; i < edges.size(); ++i) {
    if (edges[i].id != edge_ids[i]) fail("graph row synthetic path edge values must match edge id order");
  }
  // The lists are moved only after the checks above have read them. The call that follows adds
  // what those checks leave out, the ids inside the loaded values.
  BoundPath path{std::move(node_ids), std::move(edge_ids), std::move(nodes), std::move(edges)};
  check_path_element_ids(path);
  return path;
}

// The atoms follow the order of `entries`, so the same entries in the same order are needed for
// keys that are to be compared.
std::vector<SortAtom> build_logical_row_key(const RowView& row,
                                            std::span<const BindingSlotEntry> entries) {
  std::vector<SortAtom> key;
  key.reserve(entries.size());
  for (const BindingSlotEntry& entry : entries) {
    key.push_back(slot_atom(row, entry.kind, entry.slot_index, entry.label));
  }
  return key;
}

void append_logical_row_sort_bytes(std::string& out, const RowView& row,
                                   std::span<const BindingSlotEntry> entries) {
  BytesKey key{out};
  for (const BindingSlotEntry& entry : entries) visit_slot_key(row, entry.kind, entry.slot_index, entry.label, key);
  sort_bytes::end_key(out);
}

void append_logical_row_cursor_key(std::vector<uint8_t>& out, const RowView& row,
                                   std::span<const BindingSlotEntry> entries) {
  // Bytes already in the vector belong to the caller. Falling back cuts off everything written
  // here, including the count, because encode_sort_key starts the key anew. For a node, an edge
  // and a scalar, two atoms are written and then discarded.
  const size_t start = out.size();
  encode_sort_key_count(out, entries.size());
  CursorIdKey key{out};
  for (const BindingSlotEntry& entry : entries) {
    visit_slot_key(row, entry.kind, entry.slot_index, entry.label, key);
    if (key.other) {
      // The slots before this one were visited as the atoms' making visits them, so that their
      // errors came first; the whole key is made again as atoms, whose errors follow in order.
      out.resize(start);
      encode_sort_key(out, build_logical_row_key(row, entries));
      return;
    }
  }
}

// Keys the row by chosen slots in the order of `refs`. Each reference is looked up in the schema
// first, which supplies the label for errors, so a slot unknown to the schema fails before the row
// is read.
std::vector<SortAtom> build_slot_ref_key(const RowView& row, const BindingSchema& schema,
                                         std::span<const BindingSlot> refs) {
  std::vector<SortAtom> key;
  key.reserve(refs.size());
  for (const BindingSlot& ref : refs) {
    const BindingSlotEntry& entry = schema_entry(schema, ref.kind, ref.slot_index);
    key.push_back(slot_atom(row, ref.kind, ref.slot_index, entry.label));
  }
  return key;
}

size_t row_slot_count(const RowView& row, BindingSlotKind kind) {
  switch (kind) {
    case BindingSlotKind::Node: return row.nodes.size();
    case BindingSlotKind::Edge: return row.edges.size();
    case BindingSlotKind::Path: return row.paths.size();
    case BindingSlotKind::Scalar: return row.scalars.size();
    case BindingSlotKind::HiddenOccurrence: return row.hidden.size();
  }
  // No kind of the enum gets here; zero makes a bounds check against any other value fail.
  return 0;
}

}  // namespace quarvelle
