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

bool valid_at(const NeighborEntry& e, int64_t t) { return e.valid_from <= t && t < e.valid_to; }

// Every listed node its own component.
ComponentAssignment singletons(std::vector<uint64_t> ids) {
  ComponentAssignment out;
  out.representative.resize(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) out.representative[i] = i;
  out.node_ids = std::move(ids);
  return out;
}

// The unions of connected_components over the listed nodes `ids` (ascending, fewer than the
// largest Index).
template <typename Index>
ComponentAssignment unite_components(const ReadView& view, std::vector<uint64_t> ids,
                                     const EdgeLabelFilter& filter,
                                     std::optional<int64_t> at_epoch) {
  const SourceList list = source_list_of(view);
  const NodePositionIndex positions(ids);
  SplicingForest<Index> forest(ids.size());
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
      if (!edge_label_passes(filter, e.label) || !valid_at(e, t)) return;
      if (check_deleted) {
        if (const auto d = deleted_in.find(e.edge_id); d != deleted_in.end() && d->second < at) return;
      }
      const uint64_t to = positions.find(e.node_id);
      if (to != NodePositionIndex::kAbsent) {
        forest.unite(static_cast<Index>(from), static_cast<Index>(to));
      }
    });
    return true;
  });

  // Positions follow the ascending ids, so each root is the component's smallest node.
  check_interrupt_now();
  ComponentAssignment out;
  forest.roots(out.representative);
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

  if (ids.size() < std::numeric_limits<uint32_t>::max()) {
    return unite_components<uint32_t>(view, std::move(ids), edges.filter(), filters.at_epoch);
  }
  return unite_components<uint64_t>(view, std::move(ids), edges.filter(), filters.at_epoch);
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
