// The edges of one node one page at a time. Without decay a page runs in ascending edge id over
// every source of the view merged (each edge decided by the newest source that lists it) and
// resumes after an edge id; with decay a page is the best-weighted entries and does not resume.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "access/merged_adjacency.h"
#include "access/read_snapshot.h"
#include "graph/neighbors.h"

namespace quarvelle {

struct NeighborPageRequest {
  Direction direction = Direction::Outgoing;
  // Edge label names; absent or empty is every label, unregistered names are dropped.
  std::optional<std::vector<std::string>> edge_label_filter;
  // The instant edges must be valid at; absent is now.
  std::optional<int64_t> at_epoch;
  // Decay rate per hour of edge age; a rate above 0 turns paging off.
  std::optional<float> decay_lambda;
  // The most entries of one page; absent or 0 is no limit.
  std::optional<uint64_t> limit;
  // The page starts after this edge id (ignored with decay).
  std::optional<uint64_t> after;
};

struct NeighborPage {
  std::vector<LabelledNeighborEntry> items;
  // The edge id to resume after, when the page was cut with candidates left.
  std::optional<uint64_t> next_cursor;
};

// One page of the node's edges on the view. A filter naming no registered edge label gives an
// empty page before the decay rate is checked; a negative rate is InvalidOperation
// "decay_lambda must be non-negative". Neighbours the view's prune policies hide now are left
// out; with prune policies and a limit, a full page always has a next_cursor (the next page may
// be empty). A damaged segment fails the call; no partial page is returned.
NeighborPage neighbors_page(const ReadView& view, uint64_t node_id, const NeighborPageRequest& request);

struct MergedNeighbors {
  std::vector<NeighborEntry> entries;
  // The merge stopped at its limit with entries still unread.
  bool has_more = false;
  // The edge id of the last entry taken (meaningful when entries is not empty).
  uint64_t last_edge_id = 0;
};

// Merges per-source lists, each ascending by edge id and given newest source first, in
// ascending edge id: the first list holding an id decides it (whatever it decides), and an
// entry is taken unless its edge or neighbour is in `deleted` or it is not valid at `epoch`.
// Starts after `after` when given; with a `limit` above 0 stops once that many are taken.
MergedNeighbors merge_neighbor_lists(std::span<const std::vector<NeighborEntry>> lists,
                                     const DeletedIdSets& deleted, int64_t epoch, uint64_t limit,
                                     std::optional<uint64_t> after);

}  // namespace quarvelle
