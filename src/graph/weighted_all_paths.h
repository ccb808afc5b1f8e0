// Every cheapest path by edge weight: a bidirectional search for the least cost keeping
// distances only, both sides completed up to that cost, then a depth-first walk over the edges
// that lie on some cheapest path. With max_depth the same over (node, hop count) states.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph/path_scope.h"
#include "graph/path_search.h"

namespace quarvelle {

// Up to max_paths (0: no cap) simple paths, all of the least cost, which they carry as
// total_cost; empty when none qualifies. Weight errors fail the request.
std::vector<PathRecord> weighted_all_shortest_paths(PathScope& scope, uint64_t from_id,
                                                    uint64_t to_id, Direction direction,
                                                    const std::string& weight_field,
                                                    std::optional<uint32_t> max_depth,
                                                    std::optional<double> max_cost,
                                                    uint64_t max_paths);

std::vector<PathRecord> weighted_all_shortest_paths_search(PathScope& scope, uint64_t from_id,
                                                           uint64_t to_id, Direction direction,
                                                           const std::string& weight_field,
                                                           uint32_t max_depth,
                                                           std::optional<double> max_cost,
                                                           uint64_t max_paths);

}  // namespace quarvelle
