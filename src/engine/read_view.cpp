/*
 * Assembles the state that reads work on. The rebuild gathers memtables, segments, index
 * declarations and resolved prune policies into new read sources; a view then pairs the engine's
 * current sources with a label catalog and the sequence number its reads go by. Sources must
 * therefore exist before a view is built, and successive views can share them. A separate helper
 * merges id lists into one ordered, limited result.
 */
#include "engine/read_view.h"

#include <algorithm>
#include <queue>

#include <fmt/format.h>

#include "access/read_source.h"
#include "core/label_set.h"
#include "stats/index_runtime.h"

namespace quarvelle {

ResolvedPrunePolicy validate_prune_policy_label(
    const PrunePolicy& policy, const absl::btree_map<std::string, uint32_t>& node_names) {
  ResolvedPrunePolicy out;
  out.max_age_ms = policy.max_age_ms;
  out.max_weight = policy.max_weight;
  if (policy.label) {
    validate_label_token_name(*policy.label);
    const auto it = node_names.find(*policy.label);
    if (it == node_names.end()) {
      throw EngineError::manifest(
          fmt::format("prune policy references missing node label '{}'", *policy.label));
    }
    out.label_id = it->second;
  }
  return out;
}

void rebuild_secondary_index_runtime(Engine& engine) {
  auto sources = std::make_shared<ReadSources>();
  // Stays at UINT64_MAX rather than wrapping round to 0.
  sources->generation =
      engine.runtime_generation == UINT64_MAX ? UINT64_MAX : engine.runtime_generation + 1;
  sources->declarations = snapshot_index_declarations(engine);
  try {
    sources->declaration_map = load_secondary_index_declarations(sources->declarations);
  } catch (const EngineError&) {
    throw EngineError::invalid_operation(
        "secondary index runtime state must stay internally consistent");
  }
  sources->sidecar_states = std::make_shared<const SidecarStateMap>(
      build_sidecar_state_map(sources->declarations, engine.segments));
  {
    const std::vector<SegmentStatsInput> inputs = segment_stats_inputs(engine.segments);
    std::map<uint64_t, ShadowClass> shadow_classes = compute_shadow_classes(inputs);
    auto runtime = std::make_shared<SecondaryIndexRuntime>(build_secondary_index_runtime(
        sources->generation, inputs, sources->declarations, *sources->sidecar_states));
    runtime->shadow_classes = std::move(shadow_classes);
    sources->index_runtime = std::move(runtime);
  }
  {
    // The registry's read lock covers just the label lookups. One policy with an unregistered
    // label throws here and fails the whole rebuild.
    std::shared_lock lock(engine.labels->lock);
    for (const auto& [name, policy] : engine.manifest.prune_policies) {
      sources->prune_policies.emplace(
          name, validate_prune_policy_label(policy, engine.labels->node_labels.names_to_ids));
    }
  }
  sources->dense_vector = engine.manifest.dense_vector;
  sources->active_memtable = engine.active_memtable;
  sources->frozen_memtables = engine.frozen_memtables;
  sources->segments = engine.segments;
  // The engine is changed only from here on, after every step that can throw, so a failed rebuild
  // leaves the old generation and the old sources in place together.
  engine.runtime_generation = sources->generation;
  engine.read_sources = std::move(sources);
}

std::shared_ptr<const ReadView> build_read_view(const Engine& engine,
                                                std::shared_ptr<const LabelCatalog> labels) {
  // A std::logic_error is not caught by run_general as an EngineError is; on the write path it
  // ends the coordinator.
  if (!engine.read_sources) {
    throw std::logic_error("published read sources must be initialized before publish");
  }
  auto view = std::make_shared<ReadView>();
  view->sources = engine.read_sources;
  view->degree_overlay = engine.degree_overlay;
  view->labels = std::move(labels);
  view->visible_seq = engine.last_seq;
  view->edge_uniqueness = engine.edge_uniqueness;
  // Asked after visible_seq is read: a write counts in last_seq only once it is in the memtable.
  const Memtable* active = view->sources->active_memtable.get();
  // Also false when there is no active memtable, so false does not prove that edges exist.
  view->active_holds_no_edges =
      active != nullptr && MemtableSource(*active, view->visible_seq).holds_no_edges();
  return view;
}

std::shared_ptr<const ReadView> current_read_view(const Engine& engine) {
  return build_read_view(engine, build_label_catalog(*engine.labels));
}

MergedIdList merge_sorted_id_lists(std::vector<uint64_t> first,
                                std::span<const std::span<const uint64_t>> further,
                                const absl::flat_hash_set<uint64_t>& exclude,
                                std::optional<uint64_t> limit, std::optional<uint64_t> after) {
  // Insertion sort up to 20 ids, std::sort beyond. Either way first must be ascending before a
  // span of it joins the lists, since upper_bound and the heap merge rely on that order.
  if (first.size() <= 20) {
    for (size_t i = 1; i < first.size(); ++i) {
      const uint64_t v = first[i];
      size_t j = i;
      for (; j > 0 && first[j - 1] > v; --j) first[j] = first[j - 1];
      first[j] = v;
    }
  } else {
    std::sort(first.begin(), first.end());
  }
  std::vector<std::span<const uint64_t>> lists;
  lists.reserve(further.size() + 1);
  lists.emplace_back(first);
  lists.insert(lists.end(), further.begin(), further.end());

  using Entry = std::pair<uint64_t, size_t>;  // (id, list number)
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap;
  std::vector<size_t> next(lists.size(), 0);
  for (size_t i = 0; i < lists.size(); ++i) {
    const auto& l = lists[i];
    size_t start = 0;
    // Starts strictly above after: with after at 4, a list of 4, 6, 9 starts at 6.
    if (after) start = std::upper_bound(l.begin(), l.end(), *after) - l.begin();
    if (start < l.size()) {
      heap.emplace(l[start], i);
      next[i] = start + 1;
    }
  }
  // 0 counts as no limit.
  const uint64_t cap = limit.value_or(0);
  MergedIdList out;
  out.ids.reserve(cap != 0 ? std::min<uint64_t>(cap, 1024) : 64);
  std::optional<uint64_t> previous;
  while (!heap.empty()) {
    const auto [id, list] = heap.top();
    heap.pop();
    // Each list keeps at most one entry in the heap, its smallest unread id, so the top is the
    // smallest id left overall. The successor goes in before the checks below; otherwise a skipped
    // id would cut off the rest of its list.
    if (next[list] < lists[list].size()) heap.emplace(lists[list][next[list]++], list);
    if (previous && *previous == id) continue;
    previous = id;
    if (exclude.contains(id)) continue;
    out.ids.push_back(id);
    // Lists 4, 9 and 4, 6 with a limit of 2 give 4 and 6; 9 is still in the heap, so more is true
    // and last_id is 6, which can serve as after for the next call. When the limit is not reached,
    // both fields keep their defaults.
    if (cap != 0 && out.ids.size() == cap) {
      out.more = !heap.empty();
      out.last_id = id;
      return out;
    }
  }
  return out;
}

}  // namespace quarvelle
