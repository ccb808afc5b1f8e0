// How two nodes are connected at a point in time: the shortest path by hops or by a weight field,
// or every such path. The entry points resolve the request once (edge labels, prune cutoffs,
// endpoint visibility, the epoch), answer the trivial cases themselves and hand the rest to one
// search over the view's sources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "access/read_snapshot.h"
#include "memtable/memtable_adjacency.h"

namespace quarvelle {

// One path: `nodes` from the start to the target, `edges` one fewer, edge i joining node i and
// node i + 1 in the requested direction. `total_cost` is the number of edges for searches by
// hops, the least cost found for searches by weight.
struct PathRecord {
  std::vector<uint64_t> nodes;
  std::vector<uint64_t> edges;
  double total_cost = 0.0;

  bool operator==(const PathRecord&) const = default;
};

struct ShortestPathRequest {
  Direction direction = Direction::Outgoing;
  // Edge label names; absent or empty: every label. Unregistered names are dropped.
  std::optional<std::vector<std::string>> edge_label_filter;
  // Absent: every edge costs one hop. "weight": the edge's own weight; else a numeric property.
  std::optional<std::string> weight_field;
  // Absent: the wall-clock now.
  std::optional<int64_t> at_epoch;
  // The most edges a path may have; absent: no bound.
  std::optional<uint32_t> max_depth;
  // Weighted searches only: paths dearer than this (beyond the 1e-10 tolerance) are not returned.
  std::optional<double> max_cost;
};

struct AllShortestPathsRequest : ShortestPathRequest {
  // Absent: 100; 0: no cap.
  std::optional<uint64_t> max_paths;
};

inline constexpr uint64_t kDefaultMaxPaths = 100;

// The cheapest path, or none. A malformed label name fails even when an endpoint is missing; a
// missing, deleted or hidden endpoint gives none; equal endpoints give the one-node path.
// Weight errors and damaged segments fail the request.
std::optional<PathRecord> shortest_path_core(const ReadView& view, uint64_t from_id, uint64_t to_id,
                                             const ShortestPathRequest& request);

// Every cheapest simple path, up to max_paths, in the order the search finds them.
std::vector<PathRecord> all_shortest_paths_core(const ReadView& view, uint64_t from_id,
                                                uint64_t to_id,
                                                const AllShortestPathsRequest& request);

}  // namespace quarvelle
