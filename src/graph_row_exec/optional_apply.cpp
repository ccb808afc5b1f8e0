#include "graph_row_exec/optional_apply.h"

#include <algorithm>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "core/bounds.h"
#include "graph_row/eval.h"
#include "graph_row/sort_atom.h"

namespace quarvelle {

namespace {

uint64_t saturating_inc(uint64_t v) { return v == kMaxU64 ? v : v + 1; }


[[noreturn]] void fail_slot_bounds(BindingSlotKind kind, uint64_t index) {
  throw EngineError::invalid_operation(
      fmt::format("graph row {} slot {} is out of bounds", binding_slot_kind_word(kind), index));
}

template <class Slots>
void check_index(const Slots& slots, const BindingSlot& slot) {
  if (slot.slot_index >= slots.size()) fail_slot_bounds(slot.kind, slot.slot_index);
}

bool slot_holds_null(const BindingRow& row, const BindingSlot& slot) {
  const uint64_t i = slot.slot_index;
  switch (slot.kind) {
    case BindingSlotKind::Node: check_index(row.nodes, slot); return row.nodes[i].state == SlotState::Null;
    case BindingSlotKind::Edge: check_index(row.edges, slot); return row.edges[i].state == SlotState::Null;
    case BindingSlotKind::Path: check_index(row.paths, slot); return row.paths[i].state == SlotState::Null;
    case BindingSlotKind::Scalar:
      check_index(row.scalars, slot);
      return row.scalars[i].state == SlotState::Null ||
             (row.scalars[i].state == SlotState::Bound && row.scalars[i].value.is_null());
    case BindingSlotKind::HiddenOccurrence:
      check_index(row.hidden, slot);
      return row.hidden[i].state == SlotState::Null ||
             (row.hidden[i].state == SlotState::Bound && row.hidden[i].value.kind == OccurrenceValue::Kind::Null);
  }
  return false;
}

// The dependency key as the bytes of its atoms: equal bytes exactly when the atoms are equal.
std::string dependency_key(const BindingRow& row, const BindingSchema& schema,
                           std::span<const BindingSlot> dependencies) {
  std::string key;
  for (const SortAtom& atom : build_slot_ref_key(row.view(), schema, dependencies)) {
    sort_bytes::append_atom(key, atom, false);
  }
  return key;
}

// The groups of a run by dependency key, numbered in order of first appearance. A key of one
// node or edge slot is that slot's id (its atom holds nothing else once the slot is bound), so
// that such a key is hashed as a number rather than built as bytes; every other key, and a slot
// that is not bound, goes through the atoms.
class DependencyKeys {
 public:
  DependencyKeys(const BindingSchema& schema, std::span<const BindingSlot> dependencies)
      : schema_(schema), dependencies_(dependencies) {
    by_id_ = dependencies.size() == 1 &&
             (dependencies[0].kind == BindingSlotKind::Node || dependencies[0].kind == BindingSlotKind::Edge) &&
             schema.entry_for(dependencies[0].kind, dependencies[0].slot_index) != nullptr;
  }

  // The row's group, and whether it is new.
  std::pair<uint32_t, bool> find_or_add(const BindingRow& row) {
    const auto next = static_cast<uint32_t>(count_);
    if (const std::optional<uint64_t> id = bound_id(row)) {
      const auto [it, fresh] = ids_.try_emplace(*id, next);
      count_ += fresh;
      return {it->second, fresh};
    }
    const auto [it, fresh] = bytes_.try_emplace(dependency_key(row, schema_, dependencies_), next);
    count_ += fresh;
    return {it->second, fresh};
  }

  std::optional<uint32_t> find(const BindingRow& row) const {
    if (const std::optional<uint64_t> id = bound_id(row)) {
      const auto it = ids_.find(*id);
      if (it == ids_.end()) return std::nullopt;
      return it->second;
    }
    const auto it = bytes_.find(dependency_key(row, schema_, dependencies_));
    if (it == bytes_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::optional<uint64_t> bound_id(const BindingRow& row) const {
    if (!by_id_) return std::nullopt;
    const BindingSlot& slot = dependencies_[0];
    if (slot.kind == BindingSlotKind::Node) {
      if (slot.slot_index >= row.nodes.size() || row.nodes[slot.slot_index].state != SlotState::Bound) {
        return std::nullopt;
      }
      return row.nodes[slot.slot_index].value.id;
    }
    if (slot.slot_index >= row.edges.size() || row.edges[slot.slot_index].state != SlotState::Bound) {
      return std::nullopt;
    }
    return row.edges[slot.slot_index].value.id;
  }

  const BindingSchema& schema_;
  std::span<const BindingSlot> dependencies_;
  bool by_id_ = false;
  size_t count_ = 0;
  absl::flat_hash_map<uint64_t, uint32_t> ids_;
  absl::flat_hash_map<std::string, uint32_t> bytes_;
};

class CappedOutput {
 public:
  explicit CappedOutput(uint64_t cap) : cap_(cap) {}
  // Refuses the row before it is held, so the output never exceeds the cap.
  void reserve_one() const {
    if (rows.size() >= cap_) {
      throw EngineError::invalid_operation(
          fmt::format("graph row {} exceeded configured cap {}", "max_intermediate_bindings", cap_));
    }
  }
  void push(BindingRow row) { rows.push_back(std::move(row)); }
  std::vector<BindingRow> rows;

 private:
  uint64_t cap_;
};

void set_introduced_null(BindingRow& row, const BindingSchema& schema, std::span<const BindingSlot> slots) {
  for (const BindingSlot& slot : slots) bind_null_slot(row.slots(), schema, slot.slot_index, slot.kind);
}

}  // namespace

std::vector<BindingRow> filter_rows_by_where(const OptionalApplyCall& call, const BoundOptionalGroup& group,
                                             std::vector<BindingRow> rows) {
  if (!group.where_ || rows.empty()) return rows;
  if (call.filter_where) {
    if (auto kept = call.filter_where(rows, group.where_->expr, group.where_->needs)) return std::move(*kept);
  }
  call.hydrate(rows, group.where_->needs);
  std::vector<BindingRow> kept;
  for (BindingRow& row : rows) {
    if (eval_where_filter(group.where_->expr, row.view())) kept.push_back(std::move(row));
  }
  return kept;
}

namespace {

// apply_optional_group_rows, the values moved out of `from` when `take` (its last use).
template <class From>
void transfer_group_slots(BindingRow& into, From& from, std::span<const BindingSlot> slots, bool take) {
  auto transfer = [take](auto& dst, auto& src, const BindingSlot& slot) {
    check_index(src, slot);
    check_index(dst, slot);
    if constexpr (std::is_const_v<From>) {
      dst[slot.slot_index] = src[slot.slot_index];
    } else if (take) {
      dst[slot.slot_index] = std::move(src[slot.slot_index]);
    } else {
      dst[slot.slot_index] = src[slot.slot_index];
    }
  };
  for (const BindingSlot& slot : slots) {
    switch (slot.kind) {
      case BindingSlotKind::Node: transfer(into.nodes, from.nodes, slot); break;
      case BindingSlotKind::Edge: transfer(into.edges, from.edges, slot); break;
      case BindingSlotKind::Path: transfer(into.paths, from.paths, slot); break;
      case BindingSlotKind::Scalar: transfer(into.scalars, from.scalars, slot); break;
      case BindingSlotKind::HiddenOccurrence: transfer(into.hidden, from.hidden, slot); break;
    }
  }
}

constexpr uint32_t kNoGroup = std::numeric_limits<uint32_t>::max();

// Positions 0..n-1 of a list, grouped by group_of[i] (below the group count, or kNoGroup for a
// position in none), each group's in list order: a counting sort, one allocation for them all.
struct GroupedPositions {
  std::vector<uint32_t> begin;
  std::vector<uint32_t> positions;

  std::span<const uint32_t> of(size_t g) const {
    return std::span<const uint32_t>(positions.data() + begin[g], begin[g + 1] - begin[g]);
  }
};

GroupedPositions group_positions(std::span<const uint32_t> group_of, size_t groups) {
  GroupedPositions out;
  out.begin.assign(groups + 1, 0);
  for (const uint32_t g : group_of) {
    if (g != kNoGroup) ++out.begin[g + 1];
  }
  for (size_t g = 0; g < groups; ++g) out.begin[g + 1] += out.begin[g];
  out.positions.resize(out.begin[groups]);
  std::vector<uint32_t> next(out.begin.begin(), out.begin.end() - 1);
  for (size_t i = 0; i < group_of.size(); ++i) {
    if (group_of[i] != kNoGroup) out.positions[next[group_of[i]]++] = static_cast<uint32_t>(i);
  }
  return out;
}

}  // namespace

void apply_optional_group_rows(BindingRow& into, const BindingRow& from, std::span<const BindingSlot> slots) {
  transfer_group_slots(into, from, slots, false);
}

std::string describe_piece_slots(const BindingSchema& schema, std::span<const BindingSlot> slots) {
  if (slots.empty()) return "none";
  std::string out;
  for (const BindingSlot& slot : slots) {
    if (!out.empty()) out.push_back('|');
    const BindingSlotEntry* entry = schema.entry_for(slot.kind, slot.slot_index);
    if (entry && entry->alias) {
      out += fmt::format("{}:{}", *entry->alias, binding_slot_kind_name(entry->kind));
    } else {
      out += fmt::format("{}:{}", binding_slot_kind_name(slot.kind), slot.slot_index);
    }
  }
  return out;
}

namespace {

// A group that reads nothing of the left rows matches the same rows for all of them: it runs
// once, from an empty row.
std::vector<BindingRow> run_uncorrelated_optional(const OptionalApplyCall& call, const BoundOptionalGroup& group,
                                                  std::vector<BindingRow> left) {
  std::vector<BindingRow> start;
  start.emplace_back(call.schema.counts());
  const std::vector<BindingRow> group_rows =
      filter_rows_by_where(call, group, call.run_inner(std::move(start)));
  const uint64_t left_rows = left.size();
  CappedOutput out(call.max_intermediate_bindings);
  for (BindingRow& row : left) {
    if (group_rows.empty()) {
      out.reserve_one();
      set_introduced_null(row, call.schema, group.introduced_slots);
      out.push(std::move(row));
      continue;
    }
    for (const BindingRow& match : group_rows) {
      out.reserve_one();
      BindingRow joined = row;
      apply_optional_group_rows(joined, match, group.introduced_slots);
      out.push(std::move(joined));
    }
  }
  if (call.notes) {
    explain_text_push(*call.notes, "OptionalApplyRuntime",
                      fmt::format("piece_index={}; correlated=false; left_rows={}; reusable_subplan_rows={}; "
                                  "hit_rows={}; miss_rows={}; output_rows={}; left_outer=true; "
                                  "full_scan_per_left_row=false; where_present={}; introduced_slots={}; "
                                  "dependency_slots={}; left_slots={}",
                                  group.piece_index, left_rows, group_rows.size(),
                                  group_rows.empty() ? 0 : saturating_mul(left_rows, group_rows.size()),
                                  group_rows.empty() ? left_rows : 0, out.rows.size(),
                                  bool_text(group.where_.has_value()),
                                  describe_piece_slots(call.schema, group.introduced_slots),
                                  describe_piece_slots(call.schema, group.dependency_slots),
                                  describe_piece_slots(call.schema, group.left_slots)));
  }
  return std::move(out.rows);
}

}  // namespace

std::vector<BindingRow> run_optional_group_step(const OptionalApplyCall& call, const BoundOptionalGroup& group,
                                                std::vector<BindingRow> left) {
  if (left.empty()) {
    if (call.notes) {
      explain_text_push(*call.notes, "OptionalApplyRuntime",
                        fmt::format("piece_index={}; left_rows=0; hits=0; misses=0; output_rows=0; "
                                    "skipped_due_to_empty_frontier=true",
                                    group.piece_index));
    }
    return {};
  }
  if (group.dependency_slots.empty()) return run_uncorrelated_optional(call, group, std::move(left));
  return run_optional_apply(call, group, std::move(left));
}

std::vector<BindingRow> run_optional_apply(const OptionalApplyCall& call, const BoundOptionalGroup& group,
                                           std::vector<BindingRow> left) {
  const uint64_t left_rows = left.size();
  // The left rows stay where they are: each group lists the positions of its rows, in input
  // order, so that grouping moves no row and allocates nothing per group.
  std::vector<uint32_t> null_misses;
  std::vector<uint32_t> group_of_row(left.size(), kNoGroup);
  std::vector<uint32_t> first_row;
  DependencyKeys keys(call.schema, group.dependency_slots);
  for (size_t r = 0; r < left.size(); ++r) {
    const BindingRow& row = left[r];
    bool null_dependency = false;
    for (const BindingSlot& slot : group.dependency_slots) {
      if (slot_holds_null(row, slot)) {
        null_dependency = true;
        break;
      }
    }
    if (null_dependency) {
      null_misses.push_back(static_cast<uint32_t>(r));
      continue;
    }
    const auto [g, fresh] = keys.find_or_add(row);
    if (fresh) first_row.push_back(static_cast<uint32_t>(r));
    group_of_row[r] = g;
  }
  const size_t group_count = first_row.size();
  // Each group's rows, in input order.
  const GroupedPositions members = group_positions(group_of_row, group_count);

  // Matches of each group, by group position: the inner rows stay where the run left them, each
  // group listing the positions of its own in run order.
  std::vector<BindingRow> inner_rows;
  GroupedPositions matches = group_positions({}, group_count);
  if (group_count != 0) {
    std::optional<std::vector<BindingRow>> inner;
    if (call.run_filtered) {
      std::vector<const BindingRow*> representatives;
      representatives.reserve(group_count);
      for (const uint32_t r : first_row) representatives.push_back(&left[r]);
      inner = call.run_filtered(representatives);
    }
    if (!inner) {
      std::vector<BindingRow> representatives;
      representatives.reserve(group_count);
      for (const uint32_t r : first_row) representatives.push_back(left[r]);
      inner = filter_rows_by_where(call, group, call.run_inner(std::move(representatives)));
    }
    inner_rows = std::move(*inner);
    std::vector<uint32_t> group_of_match(inner_rows.size(), kNoGroup);
    for (size_t i = 0; i < inner_rows.size(); ++i) {
      // The inner plan extends a representative, so its dependency slots still hold the key.
      if (const std::optional<uint32_t> g = keys.find(inner_rows[i])) group_of_match[i] = *g;
    }
    matches = group_positions(group_of_match, group_count);
  }

  CappedOutput out(call.max_intermediate_bindings);
  {
    // The output's length is known before any row is made: the list is sized once (a row is a
    // few hundred bytes, and doubling moved every row made so far), no further than the cap lets
    // it grow.
    uint64_t expected = null_misses.size();
    for (size_t g = 0; g < group_count; ++g) {
      const uint64_t rows = members.of(g).size();
      const uint64_t matched = matches.of(g).size();
      expected = saturating_add(expected, matched == 0 ? rows : saturating_mul(rows, matched));
    }
    const uint64_t cap = call.max_intermediate_bindings;
    out.rows.reserve(std::min<uint64_t>(expected, cap == kMaxU64 ? cap : cap + 1));
  }
  uint64_t hit_groups = 0;
  uint64_t missed_groups = 0;
  for (size_t g = 0; g < group_count; ++g) {
    const std::span<const uint32_t> rows = members.of(g);
    const std::span<const uint32_t> matched = matches.of(g);
    if (!matched.empty()) {
      hit_groups = saturating_inc(hit_groups);
      for (size_t k = 0; k < rows.size(); ++k) {
        const uint32_t r = rows[k];
        for (size_t m = 0; m < matched.size(); ++m) {
          out.reserve_one();
          // The left row and the matches are consumed: a left row's last match takes the row,
          // and the group's last row takes the matches' values; the others take copies.
          BindingRow& joined = m + 1 == matched.size() ? out.rows.emplace_back(std::move(left[r]))
                                                       : out.rows.emplace_back(left[r]);
          transfer_group_slots(joined, inner_rows[matched[m]], group.introduced_slots, k + 1 == rows.size());
        }
      }
    } else {
      missed_groups = saturating_inc(missed_groups);
      for (const uint32_t r : rows) {
        out.reserve_one();
        set_introduced_null(left[r], call.schema, group.introduced_slots);
        out.push(std::move(left[r]));
      }
    }
  }
  for (const uint32_t r : null_misses) {
    missed_groups = saturating_inc(missed_groups);
    out.reserve_one();
    set_introduced_null(left[r], call.schema, group.introduced_slots);
    out.push(std::move(left[r]));
  }
  const size_t groups_size = group_count;
  if (call.notes) {
    explain_text_push(*call.notes, "OptionalApplyRuntime",
                      fmt::format("piece_index={}; correlated=true; left_rows={}; distinct_dependency_bindings={}; "
                                  "dependency_null_misses={}; hit_groups={}; missed_groups={}; output_rows={}; "
                                  "left_outer=true; batched_by_dependency_bindings=true; where_present={}; "
                                  "introduced_slots={}; dependency_slots={}; left_slots={}",
                                  group.piece_index, left_rows, groups_size, null_misses.size(), hit_groups,
                                  missed_groups, out.rows.size(), bool_text(group.where_.has_value()),
                                  describe_piece_slots(call.schema, group.introduced_slots),
                                  describe_piece_slots(call.schema, group.dependency_slots),
                                  describe_piece_slots(call.schema, group.left_slots)));
  }
  return std::move(out.rows);
}

}  // namespace quarvelle
