#include "graph_row_exec/optional_apply.h"

#include <limits>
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

struct Group {
  std::string key;
  std::vector<BindingRow> rows;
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

void apply_optional_group_rows(BindingRow& into, const BindingRow& from, std::span<const BindingSlot> slots) {
  auto copy = [](auto& dst, const auto& src, const BindingSlot& slot) {
    check_index(src, slot);
    check_index(dst, slot);
    dst[slot.slot_index] = src[slot.slot_index];
  };
  for (const BindingSlot& slot : slots) {
    switch (slot.kind) {
      case BindingSlotKind::Node: copy(into.nodes, from.nodes, slot); break;
      case BindingSlotKind::Edge: copy(into.edges, from.edges, slot); break;
      case BindingSlotKind::Path: copy(into.paths, from.paths, slot); break;
      case BindingSlotKind::Scalar: copy(into.scalars, from.scalars, slot); break;
      case BindingSlotKind::HiddenOccurrence: copy(into.hidden, from.hidden, slot); break;
    }
  }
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
  std::vector<BindingRow> null_misses;
  std::vector<Group> groups;
  absl::flat_hash_map<std::string, size_t> group_of;
  for (BindingRow& row : left) {
    bool null_dependency = false;
    for (const BindingSlot& slot : group.dependency_slots) {
      if (slot_holds_null(row, slot)) {
        null_dependency = true;
        break;
      }
    }
    if (null_dependency) {
      null_misses.push_back(std::move(row));
      continue;
    }
    std::string key = dependency_key(row, call.schema, group.dependency_slots);
    const auto [it, fresh] = group_of.try_emplace(key, groups.size());
    if (fresh) groups.push_back(Group{std::move(key), {}});
    groups[it->second].rows.push_back(std::move(row));
  }
  left.clear();

  // Matches of each group, by group position.
  std::vector<std::vector<BindingRow>> matches(groups.size());
  if (!groups.empty()) {
    std::vector<BindingRow> representatives;
    representatives.reserve(groups.size());
    for (const Group& g : groups) representatives.push_back(g.rows.front());
    std::vector<BindingRow> inner = filter_rows_by_where(call, group, call.run_inner(std::move(representatives)));
    for (BindingRow& row : inner) {
      // The inner plan extends a representative, so its dependency slots still hold the key.
      const auto it = group_of.find(dependency_key(row, call.schema, group.dependency_slots));
      if (it != group_of.end()) matches[it->second].push_back(std::move(row));
    }
  }

  CappedOutput out(call.max_intermediate_bindings);
  uint64_t hit_groups = 0;
  uint64_t missed_groups = 0;
  for (size_t g = 0; g < groups.size(); ++g) {
    if (!matches[g].empty()) {
      hit_groups = saturating_inc(hit_groups);
      for (const BindingRow& row : groups[g].rows) {
        for (const BindingRow& match : matches[g]) {
          out.reserve_one();
          BindingRow joined = row;
          apply_optional_group_rows(joined, match, group.introduced_slots);
          out.push(std::move(joined));
        }
      }
    } else {
      missed_groups = saturating_inc(missed_groups);
      for (BindingRow& row : groups[g].rows) {
        out.reserve_one();
        set_introduced_null(row, call.schema, group.introduced_slots);
        out.push(std::move(row));
      }
    }
  }
  for (BindingRow& row : null_misses) {
    missed_groups = saturating_inc(missed_groups);
    out.reserve_one();
    set_introduced_null(row, call.schema, group.introduced_slots);
    out.push(std::move(row));
  }
  if (call.notes) {
    explain_text_push(*call.notes, "OptionalApplyRuntime",
                      fmt::format("piece_index={}; correlated=true; left_rows={}; distinct_dependency_bindings={}; "
                                  "dependency_null_misses={}; hit_groups={}; missed_groups={}; output_rows={}; "
                                  "left_outer=true; batched_by_dependency_bindings=true; where_present={}; "
                                  "introduced_slots={}; dependency_slots={}; left_slots={}",
                                  group.piece_index, left_rows, groups.size(), null_misses.size(), hit_groups,
                                  missed_groups, out.rows.size(), bool_text(group.where_.has_value()),
                                  describe_piece_slots(call.schema, group.introduced_slots),
                                  describe_piece_slots(call.schema, group.dependency_slots),
                                  describe_piece_slots(call.schema, group.left_slots)));
  }
  return std::move(out.rows);
}

}  // namespace quarvelle
