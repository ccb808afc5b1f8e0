#include "pipeline_exec/pipeline_optional_filter.h"

#include <string>
#include <utility>

#include <absl/container/btree_map.h>
#include <fmt/format.h>

#include "core/bounds.h"
#include "core/engine_error.h"
#include "graph_row/eval.h"
#include "graph_row_exec/hydration.h"
#include "pipeline_exec/pipeline_exists.h"
#include "pipeline_exec/pipeline_values.h"

namespace quarvelle {

namespace {

// The left row a Match row extends, as the canonical image of its imported slots.
void left_key_of(std::string& key, const RowView& row, const std::vector<BindingSlot>& left_slots) {
  key.clear();
  for (const BindingSlot& s : left_slots) append_canonical_key_value(key, eval_binding_reference(row, s.slot_index, s.kind));
}

bool slot_null(const RowView& row, BindingSlot s) {
  switch (s.kind) {
    case BindingSlotKind::Node: return row.nodes[s.slot_index].state == SlotState::Null;
    case BindingSlotKind::Edge: return row.edges[s.slot_index].state == SlotState::Null;
    case BindingSlotKind::Path: return row.paths[s.slot_index].state == SlotState::Null;
    case BindingSlotKind::Scalar: return row.scalars[s.slot_index].state == SlotState::Null;
    case BindingSlotKind::HiddenOccurrence: return false;
  }
  return false;
}

// A Match row whose optional aliases are all null: the executor found nothing for its left row.
bool is_miss(const RowView& row, const std::vector<BindingSlot>& aliased) {
  if (aliased.empty()) return false;
  for (const BindingSlot& s : aliased) {
    if (s.slot_index >= row_slot_count(row, s.kind)) {
      throw EngineError::invalid_operation(fmt::format("graph row {} slot {} is out of bounds",
                                                       binding_slot_kind_word(s.kind), s.slot_index));
    }
    if (!slot_null(row, s)) return false;
  }
  return true;
}

}  // namespace

OptionalFilterOutput filter_optional_candidates(const ReadView& view, const ValidatedMatchStage& stage,
                                                const std::vector<BindingRow>& left, std::vector<BindingRow> match_rows,
                                                int64_t at_epoch, PipelineRunShared& shared) {
  if (!stage.candidate_filter) {
    throw EngineError::invalid_operation("optional candidate filter execution requires a normalized filter");
  }
  const CandidateFilter& filter = *stage.candidate_filter;
  const BindingSchema& schema = stage.lowered.schema;
  const std::vector<BindingSlot>& left_slots = stage.carry_targets;
  // The slots the optional pattern introduces; hidden occurrences never read as null, so the miss
  // test looks at the aliased ones.
  const std::vector<BindingSlot>& candidate_slots = stage.new_nullable_slots;
  std::vector<BindingSlot> aliased;
  for (const BindingSlot& s : candidate_slots) {
    if (s.kind != BindingSlotKind::HiddenOccurrence) aliased.push_back(s);
  }
  OptionalFilterOutput out;
  OptionalFilterCounters& counters = out.counters;
  counters.input_rows = left.size();
  counters.candidate_rows = match_rows.size();

  // 1. Misses by left key; everything else is a candidate.
  absl::btree_map<std::string, std::vector<BindingRow>> misses;
  absl::btree_map<std::string, std::vector<BindingRow>> passed;
  std::vector<BindingRow> candidates;
  std::string key;
  for (BindingRow& row : match_rows) {
    const RowView v = row.view();
    left_key_of(key, v, left_slots);
    if (is_miss(v, aliased)) {
      misses[key].push_back(std::move(row));
    } else {
      candidates.push_back(std::move(row));
    }
  }
  match_rows.clear();

  // 2. The predicate over every candidate at once, in the filter's schema (the match schema plus
  // the EXISTS answers), so one EXISTS cache spans all candidates.
  if (!candidates.empty()) {
    std::vector<BindingRow> rows;
    rows.reserve(candidates.size());
    const SlotCounts& counts = filter.schema.counts();
    for (const BindingRow& c : candidates) {
      BindingRow r = c;
      r.nodes.resize(counts.node);
      r.edges.resize(counts.edge);
      r.paths.resize(counts.path);
      r.scalars.resize(counts.scalar);
      r.hidden.resize(counts.hidden);
      rows.push_back(std::move(r));
    }
    if (!filter.needs.empty()) hydrate_binding_rows(view, rows, filter.schema, filter.needs);
    if (!filter.exists_plans.empty()) {
      ExistsOutput exists = evaluate_exists_subquery(view, filter.schema, filter.exists_plans, rows, at_epoch, shared);
      out.stats = std::move(exists.stats);
      out.index_state_reports = std::move(exists.index_state_reports);
      counters.subquery_invocations = exists.invocations;
      counters.subquery_cache_hits = exists.cache_hits;
    }
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (!eval_where_filter(filter.expr, rows[i].view())) continue;
      left_key_of(key, candidates[i].view(), left_slots);
      passed[key].push_back(std::move(candidates[i]));
      counters.passed_rows = saturating_add(counters.passed_rows, 1);
    }
  }

  // 3. Per left row, by lookup: left rows sharing a key each get the same rows.
  for (const BindingRow& l : left) {
    left_key_of(key, l.view(), left_slots);
    if (auto it = passed.find(key); it != passed.end()) {
      out.rows.insert(out.rows.end(), it->second.begin(), it->second.end());
      continue;
    }
    if (auto it = misses.find(key); it != misses.end()) {
      out.rows.insert(out.rows.end(), it->second.begin(), it->second.end());
      counters.preserved_miss_rows = saturating_add(counters.preserved_miss_rows, it->second.size());
      continue;
    }
    counters.synthesized_miss_rows = saturating_add(counters.synthesized_miss_rows, 1);
    BindingRow row = l;
    for (const BindingSlot& s : candidate_slots) {
      if (slot_null(row.view(), s)) continue;
      bind_null_slot(row.slots(), schema, s.slot_index, s.kind);
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace quarvelle
