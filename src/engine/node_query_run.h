// The engine side of the node queries: a request normalised, planned and executed over the
// current view under a read guard, with its index-state observations handed to the coordinator
// only once the whole query has succeeded.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/runtime.h"
#include "query/query_requests.h"
#include "read/node_view_data.h"

namespace quarvelle {

struct NodeQueryResult {
  std::vector<NodeViewData> items;
  // The page's last id when more matching nodes follow.
  std::optional<uint64_t> next_cursor;
};

struct NodeIdQueryResult {
  std::vector<uint64_t> ids;
  std::optional<uint64_t> next_cursor;
};

// Records turned into node views (label names in place of ids); the first record naming a label
// the view's catalog lacks fails the query.
NodeQueryResult run_node_query(DatabaseRuntime& runtime, const NodeQuery& query);
// The same steps without loading records.
NodeIdQueryResult run_node_id_query(DatabaseRuntime& runtime, const NodeQuery& query);

}  // namespace quarvelle
