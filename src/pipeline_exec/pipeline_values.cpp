/*
 * Moves values between pipeline rows and turns values into key bytes. A remap reads each carried
 * value out of a source row and hands it to bind_pipeline_value, which sends nulls to the null
 * binder and other values to the binder of the slot's kind; scalars end in bind_scalar_value,
 * where a second value must equal the first. RowsInPlace is the cheaper path for layouts that
 * agree on the kept slots: build it, check applies(), check fills() on a row, then call turn().
 * Both key writers refuse non-finite floats before they write a value.
 */
#include "pipeline_exec/pipeline_values.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "graph_row/eval.h"
#include "graph_row/operators.h"
#include "graph_row/sort_atom.h"

namespace quarvelle {

namespace {

[[noreturn]] void fail_values(std::string message) { throw EngineError::invalid_operation(std::move(message)); }

[[noreturn]] void cannot_bind(BindingSlotKind kind) {
  fail_values(fmt::format("graph pipeline cannot bind value to {} slot", binding_slot_kind_name(kind)));
}

// Values nest no deeper than kMaxGraphValueNesting, so an explicit stack is not needed for the
// depth; it keeps the walk flat all the same.
bool holds_non_finite(const GraphExprValue& root) {
  // Most key values are ids and numbers: only a list or a map needs the walk (and its stack).
  switch (root.kind()) {
    // A float at the root is answered here, so the common scalar keys never allocate the stack
    // below.
    case ExprKind::Float:
      return !std::isfinite(root.as_float());
    case ExprKind::List:
    case ExprKind::Map:
      break;
    default:
      return false;
  }
  // The stack holds pointers into the caller's value, which stays unchanged during the walk. Map
  // keys are not pushed, since only the values can hold a float.
  std::vector<const GraphExprValue*> stack{&root};
  while (!stack.empty()) {
    const GraphExprValue* v = stack.back();
    stack.pop_back();
    switch (v->kind()) {
      case ExprKind::Float:
        if (!std::isfinite(v->as_float())) return true;
        break;
      case ExprKind::List:
        for (const GraphExprValue& e : v->as_list()) stack.push_back(&e);
        break;
      case ExprKind::Map:
        for (const auto& [k, e] : v->as_map()) stack.push_back(&e);
        break;
      default:
        break;
    }
  }
  return false;
}

// Takes 64 bits so that a container size above the u32 range is refused here instead of being cut
// to its low 32 bits by the caller's conversion.
void put_u32(std::vector<uint8_t>& out, uint64_t n) {
  if (n > std::numeric_limits<uint32_t>::max()) fail_values("graph canonical key is too large");
  // Highest byte first: 258 is written as 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
}

void put_u64(std::vector<uint8_t>& out, uint64_t n) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
}

// The length prefix marks where the text ends. Without it the pairs "ab", "c" and "a", "bc" would
// give the same bytes.
void put_text(std::vector<uint8_t>& out, const void* data, size_t size) {
  put_u32(out, size);
  const auto* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + size);
}

// Visitor over the storage of a sort atom. The call operators write only the payload; write() puts
// the kind tag in front, so nested atoms must go through write() and not straight to an operator.
// It holds a reference to the output, which must outlive it.
struct AtomWriter {
  std::vector<uint8_t>& out;
  // A null has no payload; its tag alone stands for it.
  void operator()(std::monostate) const {}
  void operator()(bool b) const { out.push_back(b ? 1 : 0); }
  void operator()(const NumericRangeSortKey& k) const { out.insert(out.end(), k.bytes.begin(), k.bytes.end()); }
  void operator()(const AtomString& s) const { put_text(out, s.bytes.data(), s.bytes.size()); }
  void operator()(const AtomBytes& b) const { put_text(out, b.bytes.data(), b.bytes.size()); }
  void operator()(const NodeIdRef& n) const { put_u64(out, n.id); }
  void operator()(const EdgeIdRef& e) const { put_u64(out, e.id); }
  void operator()(const Box<PathAtom>& p) const {
    // Nodes and edges each get a count of their own, so an id cannot slide from one list to the
    // other and still give the same bytes.
    put_u32(out, p->node_ids.size());
    for (uint64_t id : p->node_ids) put_u64(out, id);
    put_u32(out, p->edge_ids.size());
    for (uint64_t id : p->edge_ids) put_u64(out, id);
  }
  void operator()(const AtomList& l) const {
    put_u32(out, l.size());
    for (const SortAtom& a : l) write(a);
  }
  void operator()(const AtomMap& m) const {
    put_u32(out, m.size());
    for (const auto& [key, a] : m) {
      put_text(out, key.data(), key.size());
      write(a);
    }
  }
  // Atoms nest no deeper than the values they come from (kMaxGraphValueNesting).
  void write(const SortAtom& atom) const {
    // The tag is the numeric value of the enumerator, so renumbering SortAtomKind changes the
    // bytes of every key written from then on.
    out.push_back(static_cast<uint8_t>(atom.kind()));
    std::visit(*this, atom.storage);
  }
  // write(value_to_row_key_atom(value)), with its errors; a number (a group key such as id(x))
  // goes straight in as its tag and key, with no atom made and visited for it.
  void write_value(const GraphExprValue& value) const {
    if (const std::optional<NumericRangeSortKey> key = numeric_atom_key(value)) {
      // Must write the same tag and payload as write() does for a numeric atom; otherwise a number
      // at the top level and its slow-path form would become different keys.
      out.push_back(static_cast<uint8_t>(SortAtomKind::Numeric));
      (*this)(*key);
      return;
    }
    write(value_to_row_key_atom(value));
  }
};

// Equality of stored slot values: kinds must agree (Int 1, UInt 1 and Float 1.0 are three
// values here), floats compare by IEEE equality, lists and maps element by element. Elements
// compare as the evaluation core compares them. Values nest no deeper than kMaxGraphValueNesting.
bool same_slot_value(const GraphExprValue& a, const GraphExprValue& b, unsigned depth = 0) {
  // The root counts as depth 0 and each list or map adds one. The check bounds the recursion, and
  // exceeding it raises an error instead of reporting the values as different.
  if (depth > kMaxGraphValueNesting) {
    fail_values(fmt::format("graph row value nesting exceeds {} levels", kMaxGraphValueNesting));
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ExprKind::Null: return true;
    case ExprKind::Bool: return a.as_bool() == b.as_bool();
    case ExprKind::Int: return a.as_int() == b.as_int();
    case ExprKind::UInt: return a.as_uint() == b.as_uint();
    // By this rule 0.0 equals -0.0, while a NaN differs from itself, so binding NaN twice to one
    // scalar slot is a conflict.
    case ExprKind::Float: return a.as_float() == b.as_float();
    case ExprKind::String: return a.as_string() == b.as_string();
    case ExprKind::Bytes: return a.as_bytes() == b.as_bytes();
    case ExprKind::List: {
      const ExprList& x = a.as_list();
      const ExprList& y = b.as_list();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        // Elements come back through this function, so their kinds must agree too: a list holding
        // Int 1 differs from one holding Float 1.0.
        if (!same_slot_value(x[i], y[i], depth + 1)) return false;
      }
      return true;
    }
    case ExprKind::Map: {
      const auto& x = a.as_map().entries();
      const auto& y = b.as_map().entries();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        // Entries are paired by position, key and value together, so two maps are equal here only
        // when they list their keys in the same order.
        if (x[i].first != y[i].first || !same_slot_value(x[i].second, y[i].second, depth + 1)) return false;
      }
      return true;
    }
    default:
      return row_values_equal(a, b);
  }
}

}  // namespace

// Moves a slot from Unbound to Bound once and never changes it after that. A null value gets no
// special treatment here: it would leave the slot Bound, not Null. The null state is set by
// bind_pipeline_value, which handles nulls before it calls this.
void bind_scalar_value(SlotSpan<RowScalarSlot> scalars, uint64_t index, BindingSlotKind kind, GraphExprValue value) {
  if (kind != BindingSlotKind::Scalar) {
    fail_values(fmt::format("graph row binding slot has kind {}, expected {}", binding_slot_kind_name(kind),
                            binding_slot_kind_name(BindingSlotKind::Scalar)));
  }
  if (index >= scalars.size()) fail_values(fmt::format("graph row scalar slot {} is out of bounds", index));
  RowScalarSlot& slot = scalars[index];
  switch (slot.state) {
    case SlotState::Unbound:
      slot.value = std::move(value);
      slot.state = SlotState::Bound;
      return;
    case SlotState::Null:
      fail_values(fmt::format("graph row null {} binding cannot be rebound", "scalar"));
    case SlotState::Bound:
      // An equal value is dropped and the stored one stays, so two carries may feed one scalar
      // slot as long as they agree.
      if (!same_slot_value(slot.value, value)) fail_values(fmt::format("graph row conflicting {} binding", "scalar"));
      return;
  }
}

void bind_pipeline_value(const BindingSchema& schema, RowSlots row, uint64_t index, BindingSlotKind kind,
                         GraphExprValue value) {
  // Nulls leave before the kind checks, since a null value has no node, edge or path kind to
  // match. This is also the only way to bind a HiddenOccurrence slot through this function; any
  // other value for it ends in cannot_bind.
  if (value.is_null()) {
    bind_null_slot(row, schema, index, kind);
    return;
  }
  switch (kind) {
    case BindingSlotKind::Node:
      if (value.kind() != ExprKind::Node) cannot_bind(kind);
      // The numbers 9, 10 and 11 are positions in the value's storage variant, and the kind check
      // before each get is what makes it valid. Reordering the variant's alternatives means
      // changing these three lines as well.
      bind_node_slot(row.nodes, index, kind, std::move(std::get<9>(value.storage)));
      return;
    case BindingSlotKind::Edge:
      if (value.kind() != ExprKind::Edge) cannot_bind(kind);
      bind_edge_slot(row.edges, index, kind, std::move(std::get<10>(value.storage)));
      return;
    case BindingSlotKind::Path:
      if (value.kind() != ExprKind::Path) cannot_bind(kind);
      // The path sits behind a box in the variant, hence the extra dereference; its contents are
      // moved out, as the value is owned here.
      bind_path_slot(row.paths, index, kind, std::move(*std::get<11>(value.storage)));
      return;
    case BindingSlotKind::Scalar:
      bind_scalar_value(row.scalars, index, kind, std::move(value));
      return;
    case BindingSlotKind::HiddenOccurrence:
      break;
  }
  cannot_bind(kind);
}

namespace {

// Shared body of both remaps; row_at maps an output position to a source row. Rows come out in
// that order, one per position, even when there are no carries. Target slots that no carry names
// stay unbound, and an error in any row abandons the whole result.
template <typename RowAt>
std::vector<BindingRow> remap_each(size_t count, const RowAt& row_at, const BindingSchema& source,
                                   const BindingSchema& target, const std::vector<SlotCarry>& carries) {
  std::vector<BindingRow> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const RowView row = row_at(i).view();
    // Made where it stays: a row is too big to be built aside and moved in.
    BindingRow& next = out.emplace_back(target.counts());
    for (const SlotCarry& c : carries) {
      // Evaluated afresh for each carry and leaving the source row untouched, so one source slot
      // can feed several target slots.
      GraphExprValue value = eval_binding_reference(row, c.source.slot_index, c.source.kind);
      const BindingSlotEntry* from = source.entry_for(c.source.kind, c.source.slot_index);
      if (!from) {
        fail_values(fmt::format("graph pipeline source slot {}:{} is missing", binding_slot_kind_name(c.source.kind),
                                c.source.slot_index));
      }
      const BindingSlotEntry* to = target.entry_for(c.target.kind, c.target.slot_index);
      if (!to) {
        fail_values(fmt::format("graph pipeline target slot {}:{} is missing", binding_slot_kind_name(c.target.kind),
                                c.target.slot_index));
      }
      // Compares the kinds the two schemas declare, so a mismatch is reported with its alias even
      // when the value is null and would bind to either kind.
      if (from->kind != to->kind) fail_values(fmt::format("graph pipeline slot kind mismatch for alias '{}'", from->label));
      bind_pipeline_value(target, next, c.target.slot_index, c.target.kind, std::move(value));
    }
  }
  return out;
}

}  // namespace

std::vector<BindingRow> remap_rows_to_schema(const std::vector<BindingRow>& rows, const BindingSchema& source,
                                             const BindingSchema& target, const std::vector<SlotCarry>& carries) {
  // The spelled-out return type matters: a plain lambda would return a copy of the row, a
  // temporary already gone when remap_each uses the view it took from it.
  return remap_each(rows.size(), [&](size_t i) -> const BindingRow& { return rows[i]; }, source, target, carries);
}

std::vector<BindingRow> remap_rows_to_schema(const std::vector<BindingRow>& rows, std::span<const uint32_t> picked,
                                             const BindingSchema& source, const BindingSchema& target,
                                             const std::vector<SlotCarry>& carries) {
  // A position may appear more than once and then yields a row each time. One past the end throws
  // from at().
  return remap_each(picked.size(), [&](size_t i) -> const BindingRow& { return rows.at(picked[i]); }, source, target,
                    carries);
}

// Example: if first carries scalar 0 to scalar 3 and second carries scalar 3 to scalar 1, the
// result is one carry from scalar 0 to scalar 1. Carries of first that second does not read are
// dropped. The result follows the order of second.
std::optional<std::vector<SlotCarry>> compose_slot_carries(const std::vector<SlotCarry>& first,
                                                           const std::vector<SlotCarry>& second) {
  std::vector<SlotCarry> composed;
  composed.reserve(second.size());
  for (const SlotCarry& c : second) {
    const SlotCarry* feed = nullptr;
    for (const SlotCarry& f : first) {
      if (f.target != c.source) continue;
      // With two feeds the middle slot would go through the binder's conflict check, which a
      // single carry cannot reproduce, so the caller has to run both remaps.
      if (feed) return std::nullopt;
      feed = &f;
    }
    if (!feed || feed->source.kind != c.source.kind || c.source.kind != c.target.kind) return std::nullopt;
    composed.push_back({feed->source, c.target});
  }
  return composed;
}

// Reads only slot states and value kinds and builds no key. An empty entry list passes.
bool logical_row_key_cannot_fail(const BindingRow& row, std::span<const BindingSlotEntry> entries) {
  const auto set = [&](const auto& slots, uint64_t i) { return i < slots.size() && slots[i].state != SlotState::Unbound; };
  const auto scalar_safe = [](const RowScalarSlot& s) {
    if (s.state != SlotState::Bound) return true;
    switch (s.value.kind()) {
      case ExprKind::Float: return std::isfinite(s.value.as_float());
      case ExprKind::List:
      case ExprKind::Map: return false;
      default: return true;
    }
  };
  return std::all_of(entries.begin(), entries.end(), [&](const BindingSlotEntry& e) {
    switch (e.kind) {
      case BindingSlotKind::Node: return set(row.nodes, e.slot_index);
      case BindingSlotKind::Edge: return set(row.edges, e.slot_index);
      case BindingSlotKind::Path: return set(row.paths, e.slot_index);
      // The range check in set() has to come first, because scalar_safe indexes the slot list
      // directly.
      case BindingSlotKind::Scalar: return set(row.scalars, e.slot_index) && scalar_safe(row.scalars[e.slot_index]);
      case BindingSlotKind::HiddenOccurrence: return set(row.hidden, e.slot_index);
    }
    return false;
  });
}

// For [1, [2]] the root is at 0, the 1 and the inner list at 1, and the 2 at 2, so the result is
// 2. An empty list gives 0, the same as a scalar, because only elements add depth.
unsigned value_nesting(const GraphExprValue& root) {
  unsigned deepest = 0;
  std::vector<std::pair<const GraphExprValue*, unsigned>> stack{{&root, 0}};
  while (!stack.empty()) {
    const auto [v, depth] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, depth);
    if (v->kind() == ExprKind::List) {
      for (const GraphExprValue& e : v->as_list()) stack.emplace_back(&e, depth + 1);
    } else if (v->kind() == ExprKind::Map) {
      for (const auto& [k, e] : v->as_map()) stack.emplace_back(&e, depth + 1);
    }
  }
  return deepest;
}

void append_canonical_key_value(std::string& key, const GraphExprValue& value) {
  // Checked before anything is appended, so a value refused here leaves the key as it was.
  if (holds_non_finite(value)) fail_values("graph pipeline non-finite floats are not valid in canonical keys");
  sort_bytes::append_row_key_value(key, value);
}

std::vector<uint8_t> encode_canonical_key_bytes(const std::vector<GraphExprValue>& values) {
  std::vector<uint8_t> out;
  // Room for the count and a number or an id per value: most keys then take one allocation.
  out.reserve(4 + 24 * values.size());
  // The count comes first, so keys with different numbers of values differ from their first four
  // bytes on.
  put_u32(out, values.size());
  const AtomWriter writer{out};
  for (const GraphExprValue& v : values) {
    if (holds_non_finite(v)) fail_values("graph pipeline non-finite floats are not valid in canonical keys");
    writer.write_value(v);
  }
  return out;
}

RowsInPlace::RowsInPlace(const SlotCounts& to, std::vector<BindingSlot> kept, bool nulls)
    : counts_(to), kept_(std::move(kept)), nulls_(nulls) {
  const uint64_t sizes[5] = {to.node, to.edge, to.path, to.scalar, to.hidden};
  for (size_t k = 0; k < 5; ++k) filled_[k].assign(sizes[k], 0);
  for (const BindingSlot& s : kept_) {
    // The slot kind is used directly as the mask index, so its enumerators must keep the order of
    // sizes: node, edge, path, scalar, hidden. turn() relies on the same order.
    std::vector<uint8_t>& f = filled_[static_cast<size_t>(s.kind)];
    if (s.slot_index >= f.size()) {
      // The masks are left incomplete at this point, so turn() must not be used once applies() is
      // false.
      applies_ = false;
      return;
    }
    f[s.slot_index] = 1;
  }
}

bool RowsInPlace::fills(const BindingRow& row) const {
  return std::all_of(kept_.begin(), kept_.end(), [&](const BindingSlot& s) {
    const auto set = [&](const auto& slots) {
      if (s.slot_index >= slots.size()) return false;
      const SlotState state = slots[s.slot_index].state;
      // A null passes only when nulls_ is set; an unbound slot never does.
      return state == SlotState::Bound || (nulls_ && state != SlotState::Unbound);
    };
    switch (s.kind) {
      case BindingSlotKind::Node: return set(row.nodes);
      case BindingSlotKind::Edge: return set(row.edges);
      case BindingSlotKind::Path: return set(row.paths);
      case BindingSlotKind::Scalar: return set(row.scalars);
      case BindingSlotKind::HiddenOccurrence: return set(row.hidden);
    }
    return false;
  });
}

namespace {

// Example: four slots, count 2 and mask {0, 1}. The resize drops slots 2 and 3, slot 0 is reset
// and slot 1 keeps its value untouched. A shorter list grows with fresh slots. The mask has
// exactly count entries, so the loop must run after the resize.
template <class List>
void turn_list(List& list, const std::vector<uint8_t>& filled, uint64_t count) {
  list.resize(count);
  for (size_t i = 0; i < list.size(); ++i) {
    if (!filled[i]) list[i] = {};
  }
}

}  // namespace

// Performs no checks of its own: a kept slot missing from the row would come out as a fresh one
// with no error, which is why fills() must have accepted the row first.
void RowsInPlace::turn(BindingRow& row) const {
  turn_list(row.nodes, filled_[0], counts_.node);
  turn_list(row.edges, filled_[1], counts_.edge);
  turn_list(row.paths, filled_[2], counts_.path);
  turn_list(row.scalars, filled_[3], counts_.scalar);
  turn_list(row.hidden, filled_[4], counts_.hidden);
}

}  // namespace quarvelle
