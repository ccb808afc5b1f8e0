// Read entries over the running database: each loads the current view under a read guard and
// asks the reader below for the answer.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/runtime.h"
#include "read/node_view_data.h"

namespace quarvelle {

std::vector<std::optional<NodeViewData>> lookup_nodes_by_keys(
    DatabaseRuntime& runtime, std::span<const std::pair<std::string, std::string>> keys);

}  // namespace quarvelle
