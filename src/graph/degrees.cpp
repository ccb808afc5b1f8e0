#include "graph/degrees.h"

#include <algorithm>
#include <array>
#include <functional>
#include <stdexcept>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "access/degree_reads.h"
#include "access/merged_adjacency.h"
#include "graph/edge_label_selection.h"
#include "read/prune_cutoff.h"
#include "util/radix_sort.h"

namespace quarvelle {

namespace {

constexpr uint64_t kMaxClampedCount = 0xFFFFFFFFu;

uint32_t clamp_count(int64_t sum) {
  if (sum <= 0) return 0;
  if (static_cast<uint64_t>(sum) >= kMaxClampedCount) return static_cast<uint32_t>(kMaxClampedCount);
  return static_cast<uint32_t>(sum);
}

// The ascending distinct ids: the batch itself when it already is (the usual case, which then
// costs one compare per id and no copy), else a copy in `storage`; a large unordered one is
// radix-sorted, which costs a few passes instead of a comparison sort's rounds.
std::span<const uint64_t> sorted_distinct(std::span<const uint64_t> ids,
                                          std::vector<uint64_t>& storage) {
  if (std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<uint64_t>()) == ids.end()) {
    return ids;
  }
  storage.assign(ids.begin(), ids.end());
  if (!std::is_sorted(storage.begin(), storage.end())) {
    constexpr size_t kComparisonSortMax = 1024;
    if (storage.size() <= kComparisonSortMax) {
      std::sort(storage.begin(), storage.end());
    } else {
      radix_sort(storage, [](uint64_t id) { return std::array<uint64_t, 1>{id}; });
    }
  }
  storage.erase(std::unique(storage.begin(), storage.end()), storage.end());
  return storage;
}

// Without an older source the walk never consults the view's deletions, so they are not built.
DeletedIdSets deleted_ids_for_walk(const SourceList& list) {
  if (list.active_only()) return {};
  return merged_deleted_ids(list);
}

bool has_prune_policies(const ReadView& view) { return !view.sources->prune_policies.empty(); }

// The nodes' counts, every counted edge adding 1 to its node. The walk visits a source's nodes
// in order, so the node's slot is looked up once per run of its edges; the map has room for
// every distinct id, so no insertion moves a slot.
DegreeMap count_sorted(const SourceList& list, std::span<const uint64_t> ids, const DegreeWalk& walk,
                       const DeletedIdSets& deleted) {
  DegreeMap result;
  result.reserve(ids.size());
  uint64_t current = 0;
  uint64_t* slot = nullptr;
  for_each_counted_edge(list, ids, walk, deleted, [&](uint64_t node_id, uint64_t, float) {
    if (slot == nullptr || current != node_id) {
      current = node_id;
      slot = &result[node_id];
    }
    ++*slot;
  });
  return result;
}

// scan_degrees_batch with the view's prune policies applied: per (node, neighbour) the edges
// counted, then each node's edges to neighbours the policies hide now taken away.
DegreeMap scan_degrees_batch_pruned(const ReadView& view, std::span<const uint64_t> node_ids,
                                    const DegreeWalk& walk) {
  const SourceList list = source_list_of(view);
  std::vector<uint64_t> storage;
  const std::span<const uint64_t> ids = sorted_distinct(node_ids, storage);
  const DeletedIdSets deleted = deleted_ids_for_walk(list);
  DegreeMap result;
  result.reserve(ids.size());
  absl::flat_hash_map<std::pair<uint64_t, uint64_t>, uint64_t> per_neighbour;
  absl::flat_hash_set<uint64_t> neighbours;
  for_each_counted_edge(list, ids, walk, deleted, [&](uint64_t node_id, uint64_t neighbour, float) {
    ++result[node_id];
    ++per_neighbour[{node_id, neighbour}];
    neighbours.insert(neighbour);
  });
  if (neighbours.empty()) return result;
  std::vector<uint64_t> met(neighbours.begin(), neighbours.end());
  std::sort(met.begin(), met.end());
  const absl::flat_hash_set<uint64_t> pruned = collect_pruned_node_ids(view, met);
  if (pruned.empty()) return result;
  DegreeMap hidden;
  for (const auto& [pair, count] : per_neighbour) {
    if (pruned.contains(pair.second)) hidden[pair.first] += count;
  }
  for (const auto& [node_id, count] : hidden) {
    const auto it = result.find(node_id);
    if (count >= it->second) {
      result.erase(it);
    } else {
      it->second -= count;
    }
  }
  return result;
}

// The cache's summed counters as its answer: none when an incident edge has a bounded window.
std::optional<DegreeSummary> summary_of(const DegreeCounters* sum) {
  if (sum == nullptr || sum->bounded_edge_count > 0) return std::nullopt;
  DegreeSummary s;
  s.out_count = clamp_count(sum->out_count);
  s.in_count = clamp_count(sum->in_count);
  s.self_loop_count = clamp_count(sum->self_loop_count);
  // A count that sums to 0 may leave float residue in its weight: report the weight as 0.0 then.
  s.out_weight = s.out_count != 0 ? sum->out_weight : 0.0;
  s.in_weight = s.in_count != 0 ? sum->in_weight : 0.0;
  s.self_loop_weight = s.self_loop_count != 0 ? sum->self_loop_weight : 0.0;
  return s;
}

// The degree the clamped counts of an answering cache give; as degree_from_summary counts it.
uint64_t degree_of_counts(const DegreeCounts& sum, Direction direction) {
  const uint64_t out = clamp_count(sum.out_count);
  const uint64_t in = clamp_count(sum.in_count);
  switch (direction) {
    case Direction::Outgoing:
      return out;
    case Direction::Incoming:
      return in;
    case Direction::Both:
      break;
  }
  const uint64_t loops = clamp_count(sum.self_loop_count);
  return loops > out + in ? 0 : out + in - loops;
}

bool by_node(const NodeDegree& a, const NodeDegree& b) { return a.node_id < b.node_id; }

DegreeList list_of(const DegreeMap& map) {
  DegreeList out;
  out.reserve(map.size());
  for (const auto& [node_id, degree] : map) out.push_back({node_id, degree});
  std::sort(out.begin(), out.end(), by_node);
  return out;
}

}  // namespace

std::optional<DegreeSummary> lookup_degree_sidecar(const SourceList& sources,
                                                   const DegreeOverlay* overlay, uint64_t node_id) {
  const std::optional<DegreeCounters> sum = summed_degree_counters(sources, overlay, node_id);
  return summary_of(sum ? &*sum : nullptr);
}

DegreeStats degree_from_summary(const DegreeSummary& s, Direction direction) {
  switch (direction) {
    case Direction::Outgoing:
      return {s.out_count, s.out_weight};
    case Direction::Incoming:
      return {s.in_count, s.in_weight};
    case Direction::Both:
      break;
  }
  // A self loop is in both counts; it counts once.
  const uint64_t total = uint64_t{s.out_count} + s.in_count;
  const uint64_t loops = s.self_loop_count;
  DegreeStats stats;
  stats.edge_count = loops > total ? 0 : total - loops;
  stats.weight_sum = loops < total ? (s.out_weight + s.in_weight) - s.self_loop_weight : 0.0;
  return stats;
}

DegreeStats compute_degree_stats(const ReadView& view, uint64_t node_id, Direction direction,
                                 std::optional<std::span<const uint32_t>> edge_label_ids,
                                 int64_t at_epoch) {
  const SourceList list = source_list_of(view);
  const DeletedIdSets deleted = deleted_ids_for_walk(list);
  const DegreeWalk walk{direction, edge_label_ids, at_epoch};
  const bool prune = has_prune_policies(view);
  DegreeStats stats;
  // Neighbour to what its edges added, so that a hidden neighbour's share can be taken back.
  absl::flat_hash_map<uint64_t, DegreeStats> tally;
  const std::array<uint64_t, 1> ids = {node_id};
  for_each_counted_edge(list, ids, walk, deleted, [&](uint64_t, uint64_t neighbour, float weight) {
    ++stats.edge_count;
    stats.weight_sum += static_cast<double>(weight);
    if (prune) {
      DegreeStats& t = tally[neighbour];
      ++t.edge_count;
      t.weight_sum += static_cast<double>(weight);
    }
  });
  if (tally.empty()) return stats;
  std::vector<uint64_t> met;
  met.reserve(tally.size());
  for (const auto& entry : tally) met.push_back(entry.first);
  // Ascending, so that the float subtractions come out the same on every run.
  std::sort(met.begin(), met.end());
  const absl::flat_hash_set<uint64_t> pruned = collect_pruned_node_ids(view, met);
  for (const uint64_t neighbour : met) {
    if (!pruned.contains(neighbour)) continue;
    const DegreeStats& t = tally.at(neighbour);
    stats.edge_count -= t.edge_count;
    stats.weight_sum -= t.weight_sum;
  }
  return stats;
}

DegreeStats node_degree_stats(const ReadView& view, uint64_t node_id, Direction direction,
                              const std::optional<std::vector<std::string>>& edge_label_names,
                              std::optional<int64_t> at_epoch) {
  const EdgeLabelSelection selection = resolve_edge_label_filter(*view.labels, edge_label_names);
  if (selection.unmatched()) return {};
  const SourceList list = source_list_of(view);
  if (selection.kind == EdgeLabelSelection::Kind::Unfiltered && !at_epoch &&
      !has_prune_policies(view)) {
    if (const auto summary = lookup_degree_sidecar(list, view.degree_overlay.get(), node_id)) {
      return degree_from_summary(*summary, direction);
    }
  }
  return compute_degree_stats(view, node_id, direction, selection.filter(),
                              at_epoch.value_or(wall_clock_now_ms()));
}

DegreeMap scan_degrees_batch(const SourceList& sources, std::span<const uint64_t> node_ids,
                             Direction direction,
                             std::optional<std::span<const uint32_t>> edge_label_ids,
                             int64_t at_epoch) {
  std::vector<uint64_t> storage;
  const std::span<const uint64_t> ids = sorted_distinct(node_ids, storage);
  const DeletedIdSets deleted = deleted_ids_for_walk(sources);
  return count_sorted(sources, ids, DegreeWalk{direction, edge_label_ids, at_epoch}, deleted);
}

namespace {

// Whether the degree cache answers a batch: every label, now, no prune policy, every sidecar.
bool cache_answers(const ReadView& view, const SourceList& list, const EdgeLabelSelection& selection,
                   std::optional<int64_t> at_epoch) {
  return selection.kind == EdgeLabelSelection::Kind::Unfiltered && !at_epoch &&
         !has_prune_policies(view) && degree_sidecars_available(list);
}

// The degrees of ascending distinct ids in their positions, 0 included, from the cache; the ids
// it declines (edges with bounded windows) by one scan at the wall clock now.
std::vector<uint64_t> cached_degrees(const ReadView& view, const SourceList& list,
                                     std::span<const uint64_t> ids, Direction direction) {
  DegreeCountsReader cache(list, view.degree_overlay.get(), ids.size());
  std::vector<uint64_t> out;
  out.reserve(ids.size());
  // The positions of the ids the cache declines, ascending.
  std::vector<size_t> declined;
  for (size_t i = 0; i < ids.size(); ++i) {
    const DegreeCounts sum = cache.next(ids[i]);
    if (sum.bounded_edge_count > 0) {
      declined.push_back(i);
      out.push_back(0);
      continue;
    }
    out.push_back(degree_of_counts(sum, direction));
  }
  if (!declined.empty()) {
    std::vector<uint64_t> rest;
    rest.reserve(declined.size());
    for (const size_t i : declined) rest.push_back(ids[i]);
    const DeletedIdSets deleted = deleted_ids_for_walk(list);
    const DegreeWalk walk{direction, std::nullopt, wall_clock_now_ms()};
    const DegreeMap scanned = count_sorted(list, rest, walk, deleted);
    for (size_t k = 0; k < declined.size(); ++k) {
      const auto it = scanned.find(rest[k]);
      if (it != scanned.end()) out[declined[k]] = it->second;
    }
  }
  return out;
}

// compute_degrees_batch past the label resolution, for a selection that matches something.
DegreeList degrees_of_batch(const ReadView& view, const SourceList& list,
                            std::span<const uint64_t> node_ids, Direction direction,
                            const EdgeLabelSelection& selection, std::optional<int64_t> at_epoch) {
  if (cache_answers(view, list, selection, at_epoch)) {
    std::vector<uint64_t> storage;
    const std::span<const uint64_t> ids = sorted_distinct(node_ids, storage);
    const std::vector<uint64_t> degrees = cached_degrees(view, list, ids, direction);
    DegreeList result;
    result.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      if (degrees[i] != 0) result.push_back({ids[i], degrees[i]});
    }
    return result;
  }
  const int64_t epoch = at_epoch.value_or(wall_clock_now_ms());
  if (!has_prune_policies(view)) {
    return list_of(scan_degrees_batch(list, node_ids, direction, selection.filter(), epoch));
  }
  return list_of(
      scan_degrees_batch_pruned(view, node_ids, DegreeWalk{direction, selection.filter(), epoch}));
}

}  // namespace

DegreeList compute_degrees_batch(const ReadView& view, std::span<const uint64_t> node_ids,
                                 Direction direction,
                                 const std::optional<std::vector<std::string>>& edge_label_names,
                                 std::optional<int64_t> at_epoch) {
  const EdgeLabelSelection selection = resolve_edge_label_filter(*view.labels, edge_label_names);
  if (selection.unmatched() || node_ids.empty()) return {};
  return degrees_of_batch(view, source_list_of(view), node_ids, direction, selection, at_epoch);
}

std::vector<uint64_t> compute_degrees_in_order(
    const ReadView& view, std::span<const uint64_t> node_ids, Direction direction,
    const std::optional<std::vector<std::string>>& edge_label_names,
    std::optional<int64_t> at_epoch) {
  if (std::adjacent_find(node_ids.begin(), node_ids.end(), std::greater_equal<uint64_t>()) !=
      node_ids.end()) {
    throw std::logic_error("compute_degrees_in_order needs strictly ascending ids");
  }
  const EdgeLabelSelection selection = resolve_edge_label_filter(*view.labels, edge_label_names);
  if (selection.unmatched() || node_ids.empty()) return std::vector<uint64_t>(node_ids.size(), 0);
  const SourceList list = source_list_of(view);
  if (cache_answers(view, list, selection, at_epoch)) {
    return cached_degrees(view, list, node_ids, direction);
  }
  // Both ascending, the answer's ids among the asked ones: one forward walk places them.
  std::vector<uint64_t> out(node_ids.size(), 0);
  size_t at = 0;
  for (const NodeDegree& e : degrees_of_batch(view, list, node_ids, direction, selection, at_epoch)) {
    while (node_ids[at] != e.node_id) ++at;
    out[at] = e.degree;
  }
  return out;
}

}  // namespace quarvelle
