#include "graph/weighted_paths.h"

#include "core/engine_error.h"

namespace quarvelle {

std::optional<PathRecord> weighted_shortest_path(PathScope&, uint64_t, uint64_t, Direction,
                                                 const std::string&, std::optional<uint32_t>,
                                                 std::optional<double>) {
  throw EngineError::invalid_operation("weighted shortest paths are not built yet");
}

std::optional<PathRecord> bidirectional_weighted_search(PathScope&, uint64_t, uint64_t, Direction,
                                                        const std::string&, uint32_t,
                                                        std::optional<double>) {
  throw EngineError::invalid_operation("weighted shortest paths are not built yet");
}

}  // namespace quarvelle
