// The adjacency of a whole breadth-first frontier, one level at a time. Each source walks the
// sorted frontier once per direction pass and hands (expanded node, edge entry) pairs to a
// visitor; expand_frontier merges the sources' walks so that, within one level, the newest source
// holding a live version of an edge decides that (expanded node, edge) pair, whether or not that
// version is valid at the epoch.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include <absl/container/flat_hash_set.h>
#include <absl/functional/function_ref.h>

#include "access/merged_read.h"
#include "access/read_source.h"
#include "access/source_list.h"
#include "memtable/memtable_adjacency.h"

namespace quarvelle {

// Answers false to stop the walk.
using FrontierVisit = absl::FunctionRef<bool(uint64_t node_id, const NeighborEntry& entry)>;

// One source's edges of the ascending, distinct `frontier` in `direction` that pass `filter`,
// with the source's own deletions applied (a node deleted in the source contributes nothing there,
// an edge or neighbour it deletes is skipped) and a self loop handed over once under Both. The
// validity window is not tested. Returns false when `visit` stopped the walk.
//
// A memtable walks node by node, outgoing then incoming entries of each, in its tables' own order,
// and holds its read lock only while it copies one node's entries: `visit` runs unlocked and may
// read the memtable again. A segment walks the whole frontier once per direction pass, in step
// with its sorted adjacency index when that is cheaper than one binary search per node; entries
// come in stored order. A damaged segment throws its CorruptRecord.
bool walk_frontier_adjacency(const MemtableSource& source, std::span<const uint64_t> frontier,
                             Direction direction, const EdgeLabelFilter& filter, FrontierVisit visit);
bool walk_frontier_adjacency(const SegmentSource& source, std::span<const uint64_t> frontier,
                             Direction direction, const EdgeLabelFilter& filter, FrontierVisit visit);

// The (expanded node id, edge id) pairs one level has decided.
using SeenPairSet = absl::flat_hash_set<std::pair<uint64_t, uint64_t>>;

// Offers every edge of the level to offer(u, entry) (entry.node_id is the neighbour), sources
// newest first. Each (u, edge) pair is recorded in `seen` before its validity at `at_epoch`
// (valid_from <= at_epoch < valid_to) is tested, so that an older source's version of a pair
// already met is skipped even when the newer one was not valid. Edges from older sources are also
// skipped when `deletions` (is_deleted_edge, is_deleted_node) says the edge, the neighbour or u is
// deleted anywhere in the view; the active memtable's own deletions already decide its edges.
// `frontier` must be ascending and distinct; `seen` belongs to the level. Returns false when
// `offer` stopped the expansion.
template <typename Deletions, typename Offer>
bool expand_frontier(const SourceList& list, std::span<const uint64_t> frontier,
                     Direction direction, const EdgeLabelFilter& filter, int64_t at_epoch,
                     Deletions& deletions, SeenPairSet& seen, Offer&& offer) {
  if (frontier.empty()) return true;
  // With the active memtable alone no pair can be met twice (it reports a self loop once).
  const bool record = !list.active_only();
  bool newest = true;
  return for_each_source(list, [&](const auto& source) {
    const bool active = newest;
    newest = false;
    return walk_frontier_adjacency(
        source, frontier, direction, filter, [&](uint64_t u, const NeighborEntry& e) -> bool {
          if (record && !seen.insert({u, e.edge_id}).second && !active) return true;
          if (!(e.valid_from <= at_epoch && at_epoch < e.valid_to)) return true;
          if (!active && (deletions.is_deleted_edge(e.edge_id) ||
                          deletions.is_deleted_node(e.node_id) || deletions.is_deleted_node(u))) {
            return true;
          }
          return offer(u, e);
        });
  });
}

}  // namespace quarvelle
