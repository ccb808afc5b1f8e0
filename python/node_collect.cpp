/*
 * Turns node records into NodeViewData values, one per input and in input order. The label scan
 * path checks each record against the label it was found by and then replaces label ids with
 * catalog names; the other path unwraps results that are already converted. Both are all or
 * nothing: the first failing element throws and the views built so far are dropped.
 */
#include "node_collect.h"

#include <algorithm>

#include <fmt/format.h>

namespace quarvelle::py {
namespace {

NodeViewData record_to_view_data(NodeRecord record, const LabelCatalog& catalog) {
  NodeViewData view;
  view.labels.reserve(record.labels.size());
  // An id the catalog lacks fails the whole record; the view is not built with a label left out.
  for (uint32_t id : record.labels.ids()) {
    SharedLabelName name = label_name_for_id(catalog.node_ids_to_names, id);
    if (name == nullptr) {
      throw EngineError::invalid_operation(
          fmt::format("node record {} references missing node label_id {}", record.id, id));
    }
    view.labels.push_back(*name);
  }
  view.id = record.id;
  view.key = std::move(record.key);
  view.created_at = record.created_at;
  view.updated_at = record.updated_at;
  view.weight = static_cast<double>(record.weight);
  view.dense_vector = std::move(record.dense_vector);
  view.sparse_vector = std::move(record.sparse_vector);
  view.props = std::move(record.props);
  return view;
}

// A key or label read checks that the newest record still carries the label it was found by: a
// relabelled node must not show up under its old label.
NodeViewData materialize_scanned_record(NodeRecord record, uint32_t label_id,
                                        const LabelCatalog& catalog) {
  auto ids = record.labels.ids();
  // binary_search relies on the ids being in ascending order; unsorted, a label that is present
  // could be missed and the read refused.
  if (!std::binary_search(ids.begin(), ids.end(), label_id)) {
    throw EngineError::invalid_operation(fmt::format("node record {} resolved by label_id {} but found {}",
                                                     record.id, label_id,
                                                     label_set_text(record.labels)));
  }
  return record_to_view_data(std::move(record), catalog);
}

}  // namespace

std::vector<NodeViewData> collect_label_scan_nodes(std::vector<NodeRecord> records,
                                                   uint32_t label_id, const LabelCatalog& catalog) {
  std::vector<NodeViewData> views;
  views.reserve(records.size());
  for (NodeRecord& record : records) {
    views.push_back(materialize_scanned_record(std::move(record), label_id, catalog));
  }
  return views;
}

std::vector<NodeViewData> collect_node_records(
    std::vector<std::expected<NodeViewData, EngineError>> results) {
  std::vector<NodeViewData> views;
  views.reserve(results.size());
  for (auto& result : results) {
    // The earliest error in input order is the one thrown; errors behind it are dropped with the
    // vector.
    if (!result) throw std::move(result.error());
    views.push_back(std::move(*result));
  }
  return views;
}

}  // namespace quarvelle::py
