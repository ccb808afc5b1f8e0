#include "core/engine_error.h"
#include "graph/unweighted_paths.h"

namespace quarvelle {

std::vector<PathRecord> unweighted_all_shortest_paths(PathScope&, uint64_t, uint64_t, Direction,
                                                      std::optional<uint32_t>, uint64_t) {
  throw EngineError::invalid_operation("unweighted all shortest paths are not built yet");
}

}  // namespace quarvelle
