/*
 * Combines what the sources say about edges into one answer, walking them from newest to oldest
 * and letting the newest one that knows an edge decide it. The adjacency merges do this with a set
 * of edge ids already reported plus the view's deleted ids, which the caller collects once and
 * passes in. The incident-edge merges keep no such set and instead ask the newer sources about
 * each id they meet. Rows found by an earlier estimate can replace the segment searches, but only
 * after answer() has matched them to the request.
 */
#include "access/merged_adjacency.h"

#include <algorithm>
#include <iterator>
#include <type_traits>

#include "core/interrupt.h"
#include "access/frontier_adjacency.h"
#include "access/merged_read.h"
#include "segment/adjacency_reads.h"

namespace quarvelle {

namespace {

// Appends an older source's entries after the newer ones. `record` is false for the last source,
// whose edges no later source asks about.
void merge_older(std::vector<NeighborEntry>& out, absl::flat_hash_set<uint64_t>& seen,
                 std::span<const NeighborEntry> entries, const DeletedIdSets& deleted, bool record) {
  for (const NeighborEntry& e : entries) {
    // When recording, insert both tests and marks the edge, even if the deleted test below then
    // hides it. For the last source a lookup is enough and saves growing the set.
    if (record ? !seen.insert(e.edge_id).second : seen.contains(e.edge_id)) continue;
    if (deleted.edge_ids.contains(e.edge_id) || deleted.node_ids.contains(e.node_id)) continue;
    out.push_back(e);
  }
}

// Whether one of the first k sources knows the edge, live or deleted.
bool edge_known_before(const SourceList& list, size_t k, uint64_t edge_id) {
  size_t i = 0;
  bool known = false;
  for_each_source(list, [&](const ReadSource& source) {
    // Stops at source k itself: with k = 2 only sources 0 and 1 are asked, and with k = 0 none.
    if (i++ >= k) return false;
    known = source.knows_edge(edge_id);
    return !known;
  });
  return known;
}

// Removes the entries whose edge or neighbour the view deletes.
void drop_deleted(std::vector<NeighborEntry>& out, const DeletedIdSets& deleted) {
  if (deleted.edge_ids.empty() && deleted.node_ids.empty()) return;
  std::erase_if(out, [&](const NeighborEntry& e) {
    return deleted.edge_ids.contains(e.edge_id) || deleted.node_ids.contains(e.node_id);
  });
}

}  // namespace

void prefetch_endpoint_rows(const SourceList& list, std::span<const uint64_t> nodes,
                            Direction direction) {
  constexpr size_t kMaxPrefetchedNodes = 8;
  if (list.segments.size() < 2 || nodes.size() > kMaxPrefetchedNodes) return;
  // The pass is the outer loop so that the Guess lines of all segments and nodes are requested
  // before the first Rows pass begins, which gives them time to arrive.
  for (const AdjacencyPrefetchPass pass : {AdjacencyPrefetchPass::Guess, AdjacencyPrefetchPass::Rows}) {
    for (const SegmentHandle& segment : list.segments) {
      for (const uint64_t node : nodes) {
        if (direction != Direction::Incoming) {
          prefetch_adjacency_entry(*segment, component_bytes(segment->adj_out_index), node, pass);
        }
        if (direction != Direction::Outgoing) {
          prefetch_adjacency_entry(*segment, component_bytes(segment->adj_in_index), node, pass);
        }
      }
    }
  }
}

DeletedIdSets merged_deleted_ids(const SourceList& list) {
  DeletedIdSets out;
  collect_deleted_ids(list, out.node_ids, out.edge_ids);
  return out;
}

// The result may view `storage`, so the caller must keep that alive and unchanged while using it.
// `ids` must not itself view `storage`, which is cleared before `ids` is copied.
std::span<const uint64_t> without_deleted_nodes(std::span<const uint64_t> ids,
                                                const DeletedIdSets& deleted,
                                                std::vector<uint64_t>& storage) {
  const auto named = [&](uint64_t id) { return deleted.node_ids.contains(id); };
  if (deleted.node_ids.empty() || std::none_of(ids.begin(), ids.end(), named)) return ids;
  storage.clear();
  std::copy_if(ids.begin(), ids.end(), std::back_inserter(storage),
               [&](uint64_t id) { return !named(id); });
  return storage;
}

std::vector<NeighborEntry> merged_adjacency(const SourceList& list, uint64_t node_id,
                                            Direction direction, const EdgeLabelFilter& filter,
                                            const DeletedIdSets& deleted) {
  std::vector<NeighborEntry> out;
  merged_adjacency(list, node_id, direction, filter, deleted, out);
  return out;
}

void merged_adjacency(const SourceList& list, uint64_t node_id, Direction direction,
                      const EdgeLabelFilter& filter, const DeletedIdSets& deleted,
                      std::vector<NeighborEntry>& out) {
  out.clear();
  if (!deleted.node_ids.empty() && deleted.node_ids.contains(node_id)) return;
  // Edges in one segment alone (the active memtable known to hold none, nothing frozen): nothing
  // newer shadows its list, so the merge is that list less what the view deletes.
  if (list.active_holds_no_edges && list.frozen.empty() && list.segments.size() == 1) {
    SegmentSource(*list.segments.front()).append_adjacency(node_id, direction, filter, out);
    drop_deleted(out, deleted);
    return;
  }
  // The segments are read one after another: their rows' lines load while the newer sources
  // are read.
  prefetch_endpoint_rows(list, std::span<const uint64_t>(&node_id, 1), direction);
  absl::flat_hash_set<uint64_t> seen;
  std::vector<NeighborEntry> entries;
  // Counting the sources up front lets the last one skip filling `seen`, which nothing reads
  // afterwards.
  const size_t sources = list.memtable_count() + list.segments.size();
  size_t at = 0;
  for_each_source(list, [&](const ReadSource& source) {
    const bool last = ++at == sources;
    if (at == 1) {
      // The active memtable comes first; one known to hold no edge is neither locked nor probed.
      if (!list.active_holds_no_edges) source.append_adjacency(node_id, direction, filter, out);
      if (last) return false;
      seen.reserve(out.size());
      for (const NeighborEntry& e : out) seen.insert(e.edge_id);
      return true;
    }
    if (out.empty() && seen.empty()) {
      // Nothing newer to shadow these: the source's own list, less what the view deletes.
      source.append_adjacency(node_id, direction, filter, out);
      drop_deleted(out, deleted);
      if (!last) {
        // Edges dropped by their id need no mark, since `deleted` hides an older copy as well.
        for (const NeighborEntry& e : out) seen.insert(e.edge_id);
      }
      return true;
    }
    // Read into a separate list because these must be filtered against newer edges before joining
    // `out`. If `out` holds edges 5 and 7 and this source lists 7, 9 and 11 with 9 deleted, 7 is
    // already seen, 9 is hidden and 11 alone is appended.
    entries = source.adjacency(node_id, direction, filter);
    merge_older(out, seen, entries, deleted, !last);
    return true;
  });
}

NeighborMap merged_adjacency_batch(const SourceList& list, std::span<const uint64_t> ids,
                                   Direction direction, const EdgeLabelFilter& filter,
                                   const DeletedIdSets& deleted) {
  NeighborMap result;
  std::vector<uint64_t> live_ids;
  // `ids` may now view live_ids, which therefore has to outlive the reads of the sources below.
  ids = without_deleted_nodes(ids, deleted, live_ids);
  if (ids.empty()) return result;
  absl::flat_hash_map<uint64_t, absl::flat_hash_set<uint64_t>> seen;
  bool newest = true;
  NeighborMap older;
  for_each_source(list, [&](const ReadSource& source) {
    if (newest) {
      newest = false;
      source.adjacency_batch(ids, direction, filter, result);
      if (list.active_only()) return false;
      for (const auto& [id, entries] : result) {
        auto& s = seen[id];
        for (const NeighborEntry& e : entries) s.insert(e.edge_id);
      }
      return true;
    }
    older.clear();
    source.adjacency_batch(ids, direction, filter, older);
    // Indexing `result` and `seen` creates entries for ids the newest source had nothing on, so an
    // id can end up with an empty list when its older entries are all hidden.
    for (const auto& [id, entries] : older) merge_older(result[id], seen[id], entries, deleted, true);
    return true;
  });
  return result;
}

bool FoundEndpointRows::answer(const SourceList& list, std::span<const uint64_t> node_ids,
                               Direction asked_direction, const EdgeLabelFilter& filter) const {
  // The size checks come before the loop below, which indexes both segment lists by position. The
  // range comparisons include length, so labels {3} do not match {3, 5}. A mismatch costs only a
  // fresh search, as merged_incident_edges then ignores the found rows.
  if (asked_direction != direction || segments.size() != list.segments.size() ||
      rows.size() != segments.size() || labels.has_value() != filter.has_value() ||
      !std::equal(nodes.begin(), nodes.end(), node_ids.begin(), node_ids.end())) {
    return false;
  }
  if (labels && !std::equal(labels->begin(), labels->end(), filter->begin(), filter->end())) {
    return false;
  }
  for (size_t i = 0; i < segments.size(); ++i) {
    // Compares the segment objects themselves, position by position, because rows[i] is read
    // against segment i of the list.
    if (segments[i] != list.segments[i].get()) return false;
  }
  return true;
}

std::vector<uint64_t> merged_incident_edges(const SourceList& list, std::span<const uint64_t> node_ids,
                                            Direction direction, const EdgeLabelFilter& filter,
                                            uint64_t limit) {
  return merged_incident_edges(list, node_ids, direction, filter, limit, nullptr);
}

std::vector<uint64_t> merged_incident_edges(const SourceList& list, std::span<const uint64_t> node_ids,
                                            Direction direction, const EdgeLabelFilter& filter,
                                            uint64_t limit, const FoundEndpointRows* found) {
  return merged_incident_edges(list, node_ids, direction, filter, limit, found, nullptr);
}

namespace {

// A segment's postings of `rows`, ascending by edge id and each edge once, as metadata.
std::vector<EdgeCore> segment_posting_cores(const SegmentView& segment,
                                            std::vector<AdjacencyPostingCursor> rows) {
  std::vector<EdgeCore> cores;
  // `rows` is a copy, so the cursors advanced here leave the caller's found rows at their start.
  for (AdjacencyPostingCursor& row : rows) {
    const bool outgoing = row.direction == 0;
    while (const std::optional<DecodedAdjacencyPosting> p = next_live_adjacency_posting(segment, row)) {
      EdgeCore& e = cores.emplace_back();
      e.id = p->edge_id;
      // A posting names only the neighbour; the row supplies the other end. For a row of node 4
      // and neighbour 9, an outgoing row gives 4 to 9 and an incoming one 9 to 4.
      e.from = outgoing ? row.node_id : p->neighbour;
      e.to = outgoing ? p->neighbour : row.node_id;
      e.label_id = row.label;
      e.weight = p->weight;
      e.valid_from = p->valid_from;
      e.valid_to = p->valid_to;
    }
  }
  // A self-loop is listed both ways, with the same fields.
  std::stable_sort(cores.begin(), cores.end(),
                   [](const EdgeCore& a, const EdgeCore& b) { return a.id < b.id; });
  // An edge between two requested nodes can also arrive twice, once from each end's row. Sorting
  // has put equal ids side by side, which unique needs.
  cores.erase(std::unique(cores.begin(), cores.end(),
                          [](const EdgeCore& a, const EdgeCore& b) { return a.id == b.id; }),
              cores.end());
  return cores;
}

}  // namespace

// `out` can be longer than what is appended to `decided`, since memtable edges go to `out` alone.
// As segments come after the memtables, the appended cores match the tail of `out`: with two
// memtable ids and three segment ids, the first core belongs to out[2].
std::vector<uint64_t> merged_incident_edges(const SourceList& list, std::span<const uint64_t> node_ids,
                                            Direction direction, const EdgeLabelFilter& filter,
                                            uint64_t limit, const FoundEndpointRows* found,
                                            std::vector<EdgeCore>* decided) {
  std::vector<uint64_t> out;
  if (node_ids.empty() || limit == 0) return out;
  if (found != nullptr && !found->answer(list, node_ids, direction, filter)) found = nullptr;
  // k counts all sources and drives the newer-source check; `segment` counts segments alone,
  // because found->rows has no entries for memtables.
  size_t k = 0;
  size_t segment = 0;
  for_each_source(list, [&](const auto& source) {
    const size_t at = k++;
    std::unique_ptr<IdCursor> cursor;
    if constexpr (std::is_same_v<std::decay_t<decltype(source)>, SegmentSource>) {
      const size_t s = segment++;
      if (decided != nullptr) {
        // The same ids as the segment's cursor gives, with the fields their postings hold.
        const std::vector<EdgeCore> cores = segment_posting_cores(
            source.segment(), found != nullptr ? found->rows[s]
                                               : adjacency_for_nodes(source.segment(), node_ids,
                                                                     direction, filter));
        for (const EdgeCore& e : cores) {
          if (out.size() >= limit) break;
          check_interrupt();
          // The newer sources are asked even about edges they left out of their own results, which
          // is how a newer deletion hides this posting. A skipped id does not use up the limit.
          if (at > 0 && edge_known_before(list, at, e.id)) continue;
          out.push_back(e.id);
          decided->push_back(e);
        }
        return out.size() < limit;
      }
      cursor = found != nullptr ? source.incident_edges_from_rows(found->rows[s])
                                : source.incident_edges(node_ids, direction, filter);
    } else {
      cursor = source.incident_edges(node_ids, direction, filter);
    }
    for (; cursor && cursor->valid() && out.size() < limit; cursor->next()) {
      check_interrupt();
      const uint64_t id = cursor->id();
      // An edge a newer source knows, live or deleted, was decided there.
      if (at > 0 && edge_known_before(list, at, id)) continue;
      out.push_back(id);
    }
    return out.size() < limit;
  });
  return out;
}

std::vector<std::vector<uint64_t>> merged_incident_edges_of_each(const SourceList& list,
                                                                 std::span<const uint64_t> node_ids,
                                                                 Direction direction,
                                                                 const EdgeLabelFilter& filter) {
  std::vector<std::vector<uint64_t>> out(node_ids.size());
  if (node_ids.empty()) return out;
  size_t k = 0;
  for_each_source(list, [&](const auto& source) {
    const size_t at = k++;
    // A walk hands its nodes over in ascending runs (one per direction pass): the position
    // follows them and is searched for only when a run starts again.
    size_t slot = 0;
    walk_frontier_adjacency(source, node_ids, direction, filter, [&](uint64_t node, const NeighborEntry& e) {
      // The search runs only when the node changes, and needs `node_ids` ascending. With nodes 3,
      // 8 and 12, the first entry of 8 finds slot 0 holding 3 and moves to slot 1, where further
      // entries of 8 land without a search.
      if (node_ids[slot] != node) {
        slot = static_cast<size_t>(std::lower_bound(node_ids.begin(), node_ids.end(), node) - node_ids.begin());
      }
      // An edge a newer source knows, live or deleted, was decided there.
      if (at > 0 && edge_known_before(list, at, e.edge_id)) return true;
      out[slot].push_back(e.edge_id);
      return true;
    });
    return true;
  });
  for (std::vector<uint64_t>& ids : out) {
    // Entries arrive by source and direction, not by id, and a self-loop walked both ways is
    // listed twice.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
  return out;
}

std::vector<std::optional<EdgeCore>> merged_edge_cores(const SourceList& list,
                                                       std::span<const uint64_t> edge_ids) {
  std::vector<std::optional<EdgeCore>> results(edge_ids.size());
  if (edge_ids.empty()) return results;
  // Each id travels with its input position, so a source can write its answer straight into the
  // matching slot of `results` whatever order the pending list takes; a slot that no source fills
  // stays empty.
  merge_pending_sources(list, MergedIds::Edges, positioned_ids(edge_ids),
                        [&](const ReadSource& source, std::vector<PositionedId>& pending) {
                          source.edge_cores(pending, results);
                        });
  return results;
}

}  // namespace quarvelle
