// The cheapest path by edge weight: a bidirectional search by cost over every source of the
// view, and its form over (node, hop count) states for requests that bound the number of edges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "graph/path_scope.h"
#include "graph/path_search.h"

namespace quarvelle {

// One cheapest path between two distinct visible nodes, its cost at most max_cost (within the
// tolerance) when given; with max_depth, the cheapest among the paths of at most that many edges
// (bidirectional_weighted_search). None when no path qualifies. Weight errors fail the request.
std::optional<PathRecord> weighted_shortest_path(PathScope& scope, uint64_t from_id, uint64_t to_id,
                                                 Direction direction,
                                                 const std::string& weight_field,
                                                 std::optional<uint32_t> max_depth,
                                                 std::optional<double> max_cost);

std::optional<PathRecord> bidirectional_weighted_search(PathScope& scope, uint64_t from_id,
                                                        uint64_t to_id, Direction direction,
                                                        const std::string& weight_field,
                                                        uint32_t max_depth,
                                                        std::optional<double> max_cost);

}  // namespace quarvelle
