/*
 * Turns the engine's scan records or per-node results into one vector of node views, in input
 * order; either function gives up the partial vector when an item fails.
 */
#include "node_collect.h"

#include "read/node_view_data.h"

namespace quarvelle::py {

std::vector<NodeViewData> collect_label_scan_nodes(std::vector<NodeRecord> records,
                                                   uint32_t label_id, const LabelCatalog& catalog) {
  std::vector<NodeViewData> views;
  views.reserve(records.size());
  for (NodeRecord& record : records) {
    views.push_back(materialize_node_record(std::move(record), label_id, catalog));
  }
  return views;
}

std::vector<NodeViewData> collect_node_records(
    std::vector<std::expected<NodeViewData, EngineError>> results) {
  std::vector<NodeViewData> views;
  views.reserve(results.size());
  for (auto& result : results) {
    // Thrown by move as an EngineError; the views gathered so far are destroyed while unwinding.
    if (!result) throw std::move(result.error());
    views.push_back(std::move(*result));
  }
  return views;
}

}  // namespace quarvelle::py
