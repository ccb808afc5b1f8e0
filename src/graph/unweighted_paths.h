// Paths with the fewest edges: bidirectional breadth-first searches that grow the side with the
// smaller frontier one whole level at a time, over every source of the view.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "graph/path_scope.h"
#include "graph/path_search.h"

namespace quarvelle {

// Node id to (the neighbour one step nearer the side's start, the edge between them).
using ParentMap = absl::flat_hash_map<uint64_t, std::pair<uint64_t, uint64_t>>;

// The path through `meeting`: the forward parents walked back to the start, then the backward
// parents walked on to the target; total_cost is the number of edges.
PathRecord build_path_from_parents(const ParentMap& forward, const ParentMap& backward,
                                   uint64_t meeting);

// One path with the fewest edges, at most max_depth of them (absent: no bound), between two
// distinct visible nodes; none when there is no such path.
std::optional<PathRecord> unweighted_shortest_path(PathScope& scope, uint64_t from_id,
                                                   uint64_t to_id, Direction direction,
                                                   std::optional<uint32_t> max_depth);

// Every path with the fewest edges, at most max_depth of them, up to max_paths (0: no cap), in
// depth-first order over each node's successors in delivery order.
std::vector<PathRecord> unweighted_all_shortest_paths(PathScope& scope, uint64_t from_id,
                                                      uint64_t to_id, Direction direction,
                                                      std::optional<uint32_t> max_depth,
                                                      uint64_t max_paths);

}  // namespace quarvelle
