/*
 * Turns label and key pairs into node records, and records into views that carry label names. The
 * batch path checks the label names, resolves them to ids, reads the records of the known labels
 * in one call, drops pruned ones and moves each survivor back to its input position. The
 * single-key path stops at the record. Building a view fails on a label id without a catalog name
 * instead of leaving that label out.
 */
#include "read/node_view_data.h"

#include <absl/container/btree_map.h>
#include <fmt/format.h>

#include "core/engine_error.h"
#include "core/label_set.h"
#include "read/key_lookups.h"
#include "read/point_reads.h"
#include "read/prune_cutoff.h"

namespace quarvelle {

namespace {

std::string node_label_name(const LabelCatalog& labels, const NodeRecord& record, uint32_t id) {
  const SharedLabelName name = label_name_for_id(labels.node_ids_to_names, id);
  if (name == nullptr) {
    throw EngineError::invalid_operation(
        fmt::format("node record {} references missing node label_id {}", record.id, id));
  }
  return *name;
}

}  // namespace

std::optional<NodeRecord> resolve_one_node_key(const ReadView& view, uint32_t label_id,
                                               std::string_view key) {
  const NodeKeyLookup lookup{label_id, key};
  auto found = resolve_node_keys(source_list_of(view), std::span<const NodeKeyLookup>(&lookup, 1));
  if (found.empty() || !found[0]) return std::nullopt;
  // A pruned node and an unknown key give the same answer.
  if (is_record_pruned(view, *found[0])) return std::nullopt;
  return std::move(found[0]);
}

std::vector<std::optional<NodeViewData>> lookup_nodes_by_keys(
    const ReadView& view, std::span<const std::pair<std::string, std::string>> keys) {
  // Starts as all none, so a pair with an unknown label, a missing node or a pruned node needs no
  // write.
  std::vector<std::optional<NodeViewData>> results(keys.size());
  // Each distinct name is resolved once; every occurrence is still validated.
  absl::btree_map<std::string_view, std::optional<uint32_t>> label_ids;
  for (const auto& [label, key] : keys) {
    validate_label_token_name(label);
    // An unknown label is stored as none too, so its repeats are not resolved again. The map's
    // keys view strings held by `keys`, which outlives the map.
    if (!label_ids.contains(label)) label_ids.emplace(label, resolve_node_label_id(*view.labels, label));
  }
  // positions[j] gives the input slot of lookups[j]. With three pairs whose middle label is
  // unknown, it holds slots 0 and 2, so records[1] lands in results[2].
  std::vector<std::pair<size_t, uint32_t>> positions;
  std::vector<NodeKeyLookup> lookups;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::optional<uint32_t> id = label_ids.find(keys[i].first)->second;
    if (!id) continue;
    positions.emplace_back(i, *id);
    lookups.push_back({*id, keys[i].second});
  }
  if (lookups.empty()) return results;

  auto records = resolve_node_keys(source_list_of(view), lookups);
  if (!view.sources->prune_policies.empty()) {
    // Compiled once, so the whole batch is judged at the same clock time.
    const auto cutoffs = compile_prune_cutoffs(view.sources->prune_policies, wall_clock_now_ms());
    for (auto& record : records) {
      if (record && is_pruned(cutoffs, record->labels, record->updated_at, record->weight)) {
        record.reset();
      }
    }
  }
  for (size_t j = 0; j < positions.size() && j < records.size(); ++j) {
    if (!records[j]) continue;
    const auto [position, label_id] = positions[j];
    results[position] = materialize_node_record(std::move(*records[j]), label_id, *view.labels);
  }
  return results;
}

NodeViewData materialize_node_record(NodeRecord record, uint32_t label_id, const LabelCatalog& labels) {
  // Must come before the move below, as the error text reads the record.
  if (!record.labels.contains(label_id)) {
    throw EngineError::invalid_operation(fmt::format("node record {} resolved by label_id {} but found {}",
                                                     record.id, label_id,
                                                     label_set_text(record.labels)));
  }
  return node_records_to_views(std::move(record), labels);
}

NodeViewData node_records_to_views(NodeRecord record, const LabelCatalog& labels) {
  NodeViewData view;
  const auto ids = record.labels.ids();
  if (ids.size() == 1) {
    view.labels.push_back(node_label_name(labels, record, ids[0]));
  } else {
    view.labels.reserve(ids.size());
    for (const uint32_t id : ids) view.labels.push_back(node_label_name(labels, record, id));
  }
  view.id = record.id;
  view.key = std::move(record.key);
  view.props = std::move(record.props);
  view.created_at = record.created_at;
  view.updated_at = record.updated_at;
  view.weight = record.weight;
  view.dense_vector = std::move(record.dense_vector);
  view.sparse_vector = std::move(record.sparse_vector);
  return view;
}

}  // namespace quarvelle
