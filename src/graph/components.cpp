#include "graph/components.h"

#include <algorithm>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/interrupt.h"
#include "access/graph_sweeps.h"
#include "access/merged_read.h"
#include "graph/edge_label_selection.h"
#include "graph/node_enumeration.h"
#include "read/point_reads.h"
#include "read/scan_support.h"

namespace quarvelle {

namespace {

// An inclusive range of edge ids; empty when lo > hi.
struct IdHull {
  uint64_t lo = std::numeric_limits<uint64_t>::max();
  uint64_t hi = 0;

  void add(const std::optional<std::pair<uint64_t, uint64_t>>& bounds) {
    if (!bounds) return;
    lo = std::min(lo, bounds->first);
    hi = std::max(hi, bounds->second);
  }
  bool contains(uint64_t id) const { return lo <= id && id <= hi; }
  bool empty() const { return lo > hi; }
};

// Which source decides an edge: the newest one that lists it. An edge can only have been listed
// by a newer source whose edge ids span it, and only needs remembering when an older source's
// ids span it, so each source tests and records against the hulls of the sources around it; for
// sources holding disjoint id ranges (edges written between flushes) nothing is remembered.
struct SourceHulls {
  std::vector<IdHull> newer;  // of the sources before k
  std::vector<IdHull> older;  // of the sources after k
};

SourceHulls source_hulls(const SourceList& list) {
  std::vector<std::optional<std::pair<uint64_t, uint64_t>>> bounds;
  for_each_source(list, [&](const ReadSource& source) {
    bounds.push_back(source.edge_id_bounds());
    return true;
  });
  SourceHulls hulls;
  hulls.newer.resize(bounds.size());
  hulls.older.resize(bounds.size());
  IdHull acc;
  for (size_t k = 0; k < bounds.size(); ++k) {
    hulls.newer[k] = acc;
    acc.add(bounds[k]);
  }
  acc = IdHull{};
  for (size_t k = bounds.size(); k-- > 0;) {
    hulls.older[k] = acc;
    acc.add(bounds[k]);
  }
  return hulls;
}

// Edge id to the newest source (its index, newest first) that records it as deleted: a copy in
// an older source is hidden, one in a newer source (written again since) is not.
absl::flat_hash_map<uint64_t, size_t> newest_edge_deletions(const SourceList& list) {
  absl::flat_hash_map<uint64_t, size_t> out;
  if (list.active_only()) return out;
  absl::flat_hash_set<uint64_t> nodes;
  absl::flat_hash_set<uint64_t> edges;
  size_t k = 0;
  for_each_source(list, [&](const ReadSource& source) {
    nodes.clear();
    edges.clear();
    source.add_deleted_ids(nodes, edges);
    for (const uint64_t id : edges) out.try_emplace(id, k);
    ++k;
    return true;
  });
  return out;
}

// Every listed node its own component.
ComponentAssignment singletons(std::vector<uint64_t> ids) {
  ComponentAssignment out;
  out.representative.resize(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) out.representative[i] = i;
  out.node_ids = std::move(ids);
  return out;
}

// Ids this close together get a forest slot per id of their range.
constexpr uint64_t kSlotSpread = 4;
constexpr uint64_t kSlotSlack = 1024;

// The forest of ids that lie close together (ids are handed out in order): a slot per id of
// their range, a bit per slot saying whether its id is listed. An edge then costs one bit test,
// in a map small enough to stay in cache, and the unions, instead of a position lookup as well.
template <typename Index>
class SlotForest {
 public:
  static bool fits(std::span<const uint64_t> ids) {
    const uint64_t spread = ids.back() - ids.front();
    return spread < ids.size() * kSlotSpread + kSlotSlack &&
           spread < std::numeric_limits<Index>::max();
  }

  explicit SlotForest(std::span<const uint64_t> ids)
      : ids_(ids), base_(ids.front()), slots_(ids.back() - ids.front() + 1),
        listed_((slots_ + 63) / 64, 0), forest_(static_cast<size_t>(slots_)) {
    for (const uint64_t id : ids) listed_[(id - base_) / 64] |= uint64_t{1} << ((id - base_) % 64);
  }

  [[gnu::always_inline]] void unite(size_t from, uint64_t neighbour) {
    const uint64_t slot = neighbour - base_;  // below base_ it wraps past slots_
    if (slot >= slots_ || (listed_[slot / 64] & (uint64_t{1} << (slot % 64))) == 0) return;
    forest_.unite(static_cast<Index>(ids_[from] - base_), static_cast<Index>(slot));
  }
  void representatives(std::vector<uint64_t>& out) {
    forest_.representatives(ids_.size(), [&](size_t i) { return ids_[i] - base_; }, out);
  }

 private:
  std::span<const uint64_t> ids_;
  uint64_t base_;
  uint64_t slots_;
  std::vector<uint64_t> listed_;
  SplicingForest<Index> forest_;
};

// The forest of ids spread far apart: a slot per listed id, found through the position index.
template <typename Index>
class PositionForest {
 public:
  explicit PositionForest(std::span<const uint64_t> ids)
      : positions_(ids), forest_(ids.size()), count_(ids.size()) {}

  [[gnu::always_inline]] void unite(size_t from, uint64_t neighbour) {
    const uint64_t to = positions_.find(neighbour);
    if (to != NodePositionIndex::kAbsent) forest_.unite(static_cast<Index>(from), static_cast<Index>(to));
  }
  void representatives(std::vector<uint64_t>& out) {
    forest_.representatives(count_, [](size_t i) { return i; }, out);
  }

 private:
  NodePositionIndex positions_;
  SplicingForest<Index> forest_;
  size_t count_;
};

// The unions of connected_components over the listed nodes `ids` (ascending), in a forest made
// over the same ids.
template <typename Forest>
ComponentAssignment unite_components(const ReadView& view, std::vector<uint64_t> ids,
                                     Forest& forest, const EdgeLabelFilter& filter,
                                     std::optional<int64_t> at_epoch) {
  const SourceList list = source_list_of(view);
  const int64_t t = at_epoch ? *at_epoch : wall_clock_now_ms();
  const absl::flat_hash_map<uint64_t, size_t> deleted_in = newest_edge_deletions(list);
  const SourceHulls hulls = source_hulls(list);
  absl::flat_hash_set<uint64_t> seen;

  // Every edge between two listed nodes leaves one of them, so the outgoing side of every
  // listed node meets each such edge once per source that lists it. A neighbour that is not
  // listed (deleted, hidden, filtered out) joins nothing.
  size_t k = 0;
  for_each_source(list, [&](const auto& source) {
    const size_t at = k++;
    const IdHull newer = hulls.newer[at];
    const IdHull older = hulls.older[at];
    // A source whose edges an older one may also hold records them whatever their label, so
    // that a relabelled edge keeps its older copy out; the others skip refused rows whole.
    static const EdgeLabelFilter kEveryLabel;
    const EdgeLabelFilter& sweep_filter = older.empty() ? filter : kEveryLabel;
    if (source.holds_no_edges()) return true;
    const bool check_deleted = !deleted_in.empty();
    sweep_source_adjacency(source, ids, AdjacencySide::Outgoing, sweep_filter,
                           [&](size_t from, const NeighborEntry& e) {
      if (newer.contains(e.edge_id) && seen.contains(e.edge_id)) return;
      if (older.contains(e.edge_id)) seen.insert(e.edge_id);
      if (!edge_label_passes(filter, e.label) || !e.valid_at(t)) return;
      if (check_deleted) {
        if (const auto d = deleted_in.find(e.edge_id); d != deleted_in.end() && d->second < at) return;
      }
      forest.unite(from, e.node_id);
    });
    return true;
  });

  check_interrupt_now();
  ComponentAssignment out;
  forest.representatives(out.representative);
  out.node_ids = std::move(ids);
  return out;
}

}  // namespace

ComponentAssignment connected_components(const ReadView& view, const ComponentFilters& filters) {
  const EdgeLabelSelection edges = resolve_edge_label_filter(*view.labels, filters.edge_label_filter);
  const ResolvedLabelFilter nodes =
      resolve_label_filter(view.labels->node_names_to_ids, filters.node_label_filter);
  if (nodes.kind == ResolvedLabelFilter::Kind::NoMatch) return {};
  const auto cutoffs = scan_support::compile_view_cutoffs(view);
  std::vector<uint64_t> ids = list_visible_node_ids(view, nodes, scan_support::cutoff_span(cutoffs));
  if (ids.empty()) return {};
  if (edges.unmatched()) return singletons(std::move(ids));

  // The forest keeps its own view of the ids, which unite_components hands on to the answer:
  // the vector's buffer moves with it.
  const std::span<const uint64_t> listed(ids);
  if (SlotForest<uint32_t>::fits(listed)) {
    SlotForest<uint32_t> forest(listed);
    return unite_components(view, std::move(ids), forest, edges.filter(), filters.at_epoch);
  }
  if (ids.size() < std::numeric_limits<uint32_t>::max()) {
    PositionForest<uint32_t> forest(listed);
    return unite_components(view, std::move(ids), forest, edges.filter(), filters.at_epoch);
  }
  PositionForest<uint64_t> forest(listed);
  return unite_components(view, std::move(ids), forest, edges.filter(), filters.at_epoch);
}

std::vector<uint64_t> component_of(const ReadView& view, uint64_t node_id,
                                   const ComponentFilters& filters) {
  const EdgeLabelSelection edges = resolve_edge_label_filter(*view.labels, filters.edge_label_filter);
  const ResolvedLabelFilter nodes =
      resolve_label_filter(view.labels->node_names_to_ids, filters.node_label_filter);
  if (nodes.kind == ResolvedLabelFilter::Kind::NoMatch) return {};
  const auto cutoffs = scan_support::compile_view_cutoffs(view);
  const SourceList list = source_list_of(view);
  const std::optional<NodeRecord> start = get_node_record_at(list, node_id);
  if (!start || is_record_pruned(view, *start) || !label_filter_matches(nodes, start->labels)) {
    return {};
  }
  if (edges.unmatched()) return {node_id};

  const PrunedNodeLookup pruned = pruned_node_lookup(view);
  const NodePrunedFn hidden = [&cutoffs](const NodeMeta& meta) {
    return is_pruned(*cutoffs, meta.labels, meta.updated_at, meta.weight);
  };
  const bool check_new_ids = cutoffs || nodes.kind != ResolvedLabelFilter::Kind::Unfiltered;
  absl::flat_hash_set<uint64_t> visited{node_id};
  std::vector<uint64_t> component{node_id};
  std::vector<uint64_t> frontier{node_id};
  std::vector<uint64_t> fresh;
  while (!frontier.empty()) {
    check_interrupt_now();
    const NeighborMap reached = expand_neighbors_batch(list, frontier, Direction::Both,
                                                       edges.filter(), filters.at_epoch,
                                                       std::nullopt, &pruned);
    fresh.clear();
    for (const uint64_t u : frontier) {
      check_interrupt();
      const auto it = reached.find(u);
      if (it == reached.end()) continue;
      for (const NeighborEntry& e : it->second) {
        if (visited.insert(e.node_id).second) fresh.push_back(e.node_id);
      }
    }
    if (fresh.empty()) break;
    // A refused id stays visited: the walk never passes through it.
    frontier = check_new_ids
                   ? filter_nodes_by_label(list, fresh, nodes, cutoffs ? &hidden : nullptr)
                   : fresh;
    component.insert(component.end(), frontier.begin(), frontier.end());
  }
  std::sort(component.begin(), component.end());
  return component;
}

}  // namespace quarvelle
