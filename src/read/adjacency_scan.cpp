#include "read/adjacency_scan.h"

#include <queue>
#include <shared_mutex>

#include "read/batch_reads.h"
#include "read/read_internal.h"
#include "segment/adjacency_reads.h"

namespace quarvelle {

namespace {

using read_internal::Known;

// Holds no pointer into the memtable: each step seeks past the last id it returned, so no lock
// is held between steps.
struct AdjacencyCursor {
  uint64_t node_id = 0;
  bool outgoing = true;
  std::optional<uint64_t> last;
};

using HeapEntry = std::pair<uint64_t, size_t>;  // (edge id, cursor index)
using MinHeap = std::priority_queue<HeapEntry, std::vector<HeapEntry>, std::greater<>>;

std::optional<uint64_t> next_edge(const Memtable& memtable, AdjacencyCursor& cursor,
                                  const EdgeLabelFilter& labels, uint64_t snapshot) {
  const auto next = cursor.outgoing
                        ? memtable_next_outgoing_edge_id(memtable, cursor.node_id, labels, snapshot,
                                                         cursor.last)
                        : memtable_next_incoming_edge_id(memtable, cursor.node_id, labels, snapshot,
                                                         cursor.last);
  if (next) cursor.last = *next;
  return next;
}

bool known_in_newer_memtable(const SourceList& list, size_t m, uint64_t edge_id) {
  for (size_t newer = 0; newer < m; ++newer) {
    if (memtable_edge_state_at(list.memtable(newer), edge_id, list.visible_seq) != EdgeState::Absent) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<EdgeMeta> memtable_edge_meta_at(const Memtable& memtable, uint64_t edge_id,
                                              uint64_t snapshot) {
  return memtable_edge_core_at(memtable, edge_id, snapshot);
}

std::vector<uint64_t> collect_incident_edges(const SourceList& list, std::span<const uint64_t> node_ids,
                                             Direction direction, const EdgeLabelFilter& labels,
                                             uint64_t limit) {
  std::vector<uint64_t> out;
  if (node_ids.empty() || limit == 0) return out;
  std::vector<uint64_t> nodes(node_ids.begin(), node_ids.end());
  read_internal::sort_unique_ids(nodes);

  std::vector<AdjacencyCursor> fresh;
  fresh.reserve(nodes.size() * (direction == Direction::Both ? 2 : 1));
  for (const uint64_t node : nodes) {
    if (direction != Direction::Incoming) fresh.push_back({node, true, std::nullopt});
    if (direction != Direction::Outgoing) fresh.push_back({node, false, std::nullopt});
  }

  std::vector<HeapEntry> storage;
  storage.reserve(fresh.size());
  for (size_t m = 0; m < list.memtable_count() && out.size() < limit; ++m) {
    const Memtable& memtable = list.memtable(m);
    std::vector<AdjacencyCursor> cursors = fresh;
    storage.clear();
    MinHeap heap(std::greater<>{}, std::move(storage));
    for (size_t c = 0; c < cursors.size(); ++c) {
      if (const auto id = next_edge(memtable, cursors[c], labels, list.visible_seq)) heap.emplace(*id, c);
    }
    std::optional<uint64_t> previous;
    while (!heap.empty() && out.size() < limit) {
      const auto [id, c] = heap.top();
      heap.pop();
      if (const auto next = next_edge(memtable, cursors[c], labels, list.visible_seq)) heap.emplace(*next, c);
      if (previous == id) continue;
      previous = id;
      // An edge a newer memtable knows, live or deleted, was decided there.
      if (m > 0 && known_in_newer_memtable(list, m, id)) continue;
      out.push_back(id);
    }
  }
  for (size_t k = 0; k < list.segments.size() && out.size() < limit; ++k) {
    const SegmentView& segment = *list.segments[k];
    std::vector<AdjacencyPostingCursor> cursors = adjacency_for_nodes(segment, nodes, direction, labels);
    storage.clear();
    MinHeap heap(std::greater<>{}, std::move(storage));
    for (size_t c = 0; c < cursors.size(); ++c) {
      if (const auto id = decode_adjacency_postings(segment, cursors[c])) heap.emplace(*id, c);
    }
    std::optional<uint64_t> previous;
    while (!heap.empty() && out.size() < limit) {
      const auto [id, c] = heap.top();
      heap.pop();
      if (const auto next = decode_adjacency_postings(segment, cursors[c])) heap.emplace(*next, c);
      if (previous == id) continue;
      previous = id;
      // A memtable or a newer segment that knows the edge, live or deleted, decided it.
      if (edge_known_in_newer_source(list, id, k)) continue;
      out.push_back(id);
    }
  }
  read_internal::sort_unique_ids(out);
  return out;
}

std::vector<std::optional<EdgeMeta>> get_edge_metas(const SourceList& list,
                                                    std::span<const uint64_t> edge_ids) {
  std::vector<std::optional<EdgeMeta>> results(edge_ids.size());
  if (edge_ids.empty()) return results;
  std::vector<PositionedId> pending;
  pending.reserve(edge_ids.size());
  for (size_t i = 0; i < edge_ids.size(); ++i) pending.push_back({i, edge_ids[i]});
  for (size_t m = 0; m < list.memtable_count() && !pending.empty(); ++m) {
    const Memtable& memtable = list.memtable(m);
    std::shared_lock guard(memtable.lock());
    size_t kept = 0;
    for (const PositionedId& p : pending) {
      const auto probe = read_internal::probe_edge(memtable.contents(), p.id, list.visible_seq);
      if (probe.state == Known::Live) {
        const EdgeRecord& e = *probe.record;
        results[p.position] = EdgeMeta{e.id, e.from, e.to, e.updated_at, e.valid_from, e.valid_to,
                                       e.label_id, e.weight};
      } else if (probe.state == Known::Unknown) {
        pending[kept++] = p;
      }
    }
    pending.resize(kept);
  }
  if (pending.empty() || list.segments.empty()) return results;
  read_internal::sort_pending_by_id(pending);
  for (const SegmentHandle& segment : list.segments) {
    if (pending.empty()) break;
    read_internal::segment_edge_cores(*segment, pending, results);
  }
  return results;
}

void record_endpoint_visibility(EndpointVisibilityMap& visibility, const SourceList& list,
                                std::span<const EdgeMeta> edges,
                                std::optional<std::span<const PruneCutoff>> cutoffs) {
  std::vector<uint64_t> ids;
  ids.reserve(edges.size() * 2);
  for (const EdgeMeta& e : edges) {
    if (!visibility.contains(e.from)) ids.push_back(e.from);
    if (!visibility.contains(e.to)) ids.push_back(e.to);
  }
  if (ids.empty()) return;
  read_internal::sort_unique_ids(ids);
  const std::vector<NodeMeta> metas = get_node_metas(list, ids);
  for (size_t i = 0; i < ids.size(); ++i) {
    const NodeMeta& meta = metas[i];
    bool hidden = meta.state != kNodeMetaLive;
    if (!hidden && cutoffs) hidden = is_pruned(*cutoffs, meta.labels, meta.updated_at, meta.weight);
    visibility.emplace(ids[i], !hidden);
  }
}

std::vector<std::optional<PropertyMap>> load_expansion_edges(const SourceList& list,
                                                             std::span<const uint64_t> edge_ids,
                                                             std::span<const std::string> keys) {
  EdgeHydrationNeeds needs{PropertySelection::of_keys({keys.begin(), keys.end()}), false};
  auto edges = read_edge_records(list, edge_ids, needs);
  std::vector<std::optional<PropertyMap>> props(edges.size());
  for (size_t i = 0; i < edges.size(); ++i) {
    if (edges[i]) props[i] = std::move(edges[i]->props);
  }
  return props;
}

}  // namespace quarvelle
