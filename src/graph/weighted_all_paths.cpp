#include "graph/weighted_all_paths.h"

#include "core/engine_error.h"

namespace quarvelle {

std::vector<PathRecord> weighted_all_shortest_paths(PathScope&, uint64_t, uint64_t, Direction,
                                                    const std::string&, std::optional<uint32_t>,
                                                    std::optional<double>, uint64_t) {
  throw EngineError::invalid_operation("weighted all shortest paths are not built yet");
}

std::vector<PathRecord> weighted_all_shortest_paths_search(PathScope&, uint64_t, uint64_t,
                                                           Direction, const std::string&, uint32_t,
                                                           std::optional<double>, uint64_t) {
  throw EngineError::invalid_operation("weighted all shortest paths are not built yet");
}

}  // namespace quarvelle
