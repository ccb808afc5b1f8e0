/*
 * Resolves a whole batch of node keys against one view, held until the lookup returns.
 */
#include "engine/engine_reads.h"

namespace quarvelle {

std::vector<std::optional<NodeViewData>> lookup_nodes_by_keys(
    DatabaseRuntime& runtime, std::span<const std::pair<std::string, std::string>> keys) {
  const ReadGuard guard = acquire_read_guard(runtime);
  return lookup_nodes_by_keys(guard.view(), keys);
}

}  // namespace quarvelle
