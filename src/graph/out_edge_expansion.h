// The weighted out-edges of many nodes at once, as flat (node, target, weight) triples: what
// expand_neighbors_batch returns for the outgoing direction at one epoch, without decay and with
// the view's prune lookup, but without a list per node or a seen set per node. Whole-graph walks
// (PageRank) read every edge of what they reach, and the per-node lists of the neighbour map
// cost more there than the walk itself.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "access/frontier_adjacency.h"
#include "access/read_snapshot.h"
#include "access/source_list.h"
#include "graph/neighbors.h"
#include "memtable/memtable_adjacency.h"
#include "read/point_reads.h"

namespace quarvelle {

struct WeightedOutEdge {
  uint64_t node_id = 0;
  uint64_t target_id = 0;
  float weight = 0.0f;

  bool operator==(const WeightedOutEdge&) const = default;
};

// One per request: it plans the view's sources and caches its deletion answers across calls.
// Borrows the view and the label ids behind `filter`.
class OutEdgeExpansion {
 public:
  OutEdgeExpansion(const ReadView& view, EdgeLabelFilter filter, int64_t at_epoch);

  // Appends the out-edges of the ascending, distinct `node_ids` to `out`: each edge once, in its
  // newest version, valid at the epoch, not deleted, its label passing the filter, its target
  // neither deleted nor hidden by a prune policy; a node deleted in any source has none. The
  // triples of one node come in the order expand_neighbors_batch lists that node's entries
  // (newest source first, each source in its stored order); those of different nodes may
  // interleave. Errors of the scans travel out.
  void expand(std::span<const uint64_t> node_ids, std::vector<WeightedOutEdge>& out);

 private:
  SourceList list_;
  FrontierSources plan_;
  DeletedIdCache deletions_;
  PrunedNodeLookup pruned_;
  EdgeLabelFilter filter_;
  int64_t at_epoch_ = 0;
  SeenPairSet seen_;
  std::vector<uint64_t> live_ids_;
  std::vector<uint64_t> targets_;
};

}  // namespace quarvelle
