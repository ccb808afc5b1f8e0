// Breadth-first traversal from one start node over one read view at one epoch: a depth window,
// an edge label filter, a node label filter that decides which reached nodes are returned (never
// which are expanded), an optional depth-decay score, and pages that resume from a cursor by
// recomputing the walk and skipping what came before.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "access/read_snapshot.h"
#include "graph/neighbors.h"
#include "memtable/memtable_adjacency.h"

namespace quarvelle {

// The position of the last hit of a page.
struct TraversalCursor {
  uint32_t depth = 0;
  uint64_t last_node_id = 0;

  bool operator==(const TraversalCursor&) const = default;
};

struct TraversalHit {
  // The edge of the smallest (parent id, edge id) pair among those reaching the node from one
  // level closer to the start; absent for the start node.
  std::optional<uint64_t> via_edge_id;
  // exp(-decay_lambda * depth) when a decay rate was given.
  std::optional<double> score;
  uint64_t node_id = 0;
  uint32_t depth = 0;

  bool operator==(const TraversalHit&) const = default;
};

struct TraversalPageResult {
  // By depth, then node id, ascending.
  std::vector<TraversalHit> items;
  // Present exactly when a further hit exists.
  std::optional<TraversalCursor> next_cursor;
};

// The options of one traversal; the start node and max_depth travel beside it.
struct TraversalRequest {
  uint32_t min_depth = 1;
  Direction direction = Direction::Outgoing;
  // Edge label names; absent or empty: every label.
  std::optional<std::vector<std::string>> edge_label_filter;
  std::optional<NodeLabelFilter> emit_node_label_filter;
  // Absent: the wall-clock now.
  std::optional<int64_t> at_epoch;
  std::optional<double> decay_lambda;
  // Absent: no limit; 0: an empty page.
  std::optional<uint64_t> limit;
  // Resume strictly after this (depth, node id).
  std::optional<TraversalCursor> cursor;
};

// Checks the request (InvalidOperation "min_depth must be <= max_depth", "decay_lambda must be
// finite and non-negative"), resolves both label filters through the view's label catalog (a
// malformed name or node label set fails; an emit filter that can match nothing gives an empty
// page without reading the graph) and runs traverse_bfs.
TraversalPageResult traverse_graph(const ReadView& view, uint64_t start, uint32_t max_depth,
                                   const TraversalRequest& request);

// The traversal with its label filters resolved: `edge_label_ids` absent for every label, else
// ascending and distinct (empty: no edge passes); `emit_filter` as resolve_label_filter gives it.
// The request's edge_label_filter and emit_node_label_filter are not looked at. Prune policies
// are compiled at the wall-clock now, never at the epoch. A start node that is missing, deleted or
// hidden by a policy gives an empty page; a damaged segment fails the whole call.
TraversalPageResult traverse_bfs(const ReadView& view, uint64_t start, uint32_t max_depth,
                                 const TraversalRequest& request,
                                 std::optional<std::span<const uint32_t>> edge_label_ids,
                                 const ResolvedLabelFilter& emit_filter);

}  // namespace quarvelle
