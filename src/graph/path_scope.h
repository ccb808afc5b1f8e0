// What every path search of one request shares: the view's sources in the order they decide
// edges, the label filter, the epoch, the prune cutoffs and the deletion answers; and the
// expansion of one node over all sources that the searches by weight drive.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "access/frontier_adjacency.h"
#include "access/read_snapshot.h"
#include "access/source_list.h"
#include "graph/edge_label_selection.h"
#include "memtable/memtable_adjacency.h"
#include "read/point_reads.h"
#include "read/prune_cutoff.h"

namespace quarvelle {

// The direction of a search's backward side: outgoing and incoming swap, both stays both.
Direction reversed_direction(Direction direction);

// The set-up every route request between two nodes runs before it searches: the edge label
// names resolved (a malformed one throws, even when an endpoint is missing), the prune policies
// compiled at the wall-clock now when the view has any, and the trivial answers: no route when an
// endpoint is missing, deleted or hidden, the one-node route for equal endpoints, no route when
// no named label is registered.
struct PathSetup {
  SourceList list;
  EdgeLabelSelection edges;
  std::optional<std::vector<PruneCutoff>> cutoffs;
  // Set when the set-up answers the request itself: true for the one-node route, false for none.
  std::optional<bool> answered;

  PruneCutoffs cutoff_span() const { return cutoffs ? PruneCutoffs(*cutoffs) : std::nullopt; }
};

PathSetup set_up_path_request(const ReadView& view, uint64_t from_id, uint64_t to_id,
                              const std::optional<std::vector<std::string>>& edge_label_filter);

// Borrows the view's sources and the cutoffs for the length of one request; one thread only.
struct PathScope {
  PathScope(const SourceList& sources, EdgeLabelFilter label_filter, int64_t epoch,
            PruneCutoffs prune_cutoffs)
      : list(sources),
        plan(plan_frontier_sources(sources)),
        labels(label_filter),
        at_epoch(epoch),
        cutoffs(prune_cutoffs),
        deletions(sources) {}

  SourceList list;
  FrontierSources plan;
  // Absent: every label; else ascending, distinct label ids.
  EdgeLabelFilter labels;
  int64_t at_epoch;
  // Present only when the view has prune policies.
  PruneCutoffs cutoffs;
  DeletedIdCache deletions;

  // One breadth-first level: offer(u, entry) for every edge of the ascending, distinct frontier
  // (see expand_frontier), `seen` cleared first. False when `offer` stopped the level.
  template <typename Offer>
  bool expand_level(std::span<const uint64_t> frontier, Direction direction, SeenPairSet& seen,
                    Offer&& offer) {
    seen.clear();
    return expand_frontier(list, plan, frontier, direction, labels, at_epoch, deletions, seen,
                           std::forward<Offer>(offer));
  }
};

// The expansion of one node at a time: every edge of the node in the direction, at most once and
// in the version of the newest source that holds it (even when that version is not valid at the
// epoch), valid at the epoch, its label in the filter, neither it nor its ends deleted, and its
// neighbour not hidden by a prune policy (asked once per neighbour for the whole request). Edges
// come newest source first: the active memtable, the frozen memtables, then the segments, each
// in its own order; outgoing before incoming under Both, a self loop once.
class NodeExpansion {
 public:
  explicit NodeExpansion(PathScope& scope) : scope_(scope) {}

  // visit(neighbour id, edge id, stored weight) answers false to stop; returns false then.
  template <typename Visit>
  bool expand(uint64_t node, Direction direction, Visit&& visit) {
    collect(node, direction);
    for (const NeighborEntry& e : hits_) {
      if (!visit(e.node_id, e.edge_id, e.weight)) return false;
    }
    return true;
  }

  PathScope& scope() { return scope_; }

 private:
  void collect(uint64_t node, Direction direction);

  PathScope& scope_;
  SeenPairSet seen_;
  std::vector<NeighborEntry> hits_;
  NodeVisibilityCache visible_;
  std::vector<uint64_t> unknown_;
};

}  // namespace quarvelle
