// Node reads by key, and node records turned into node view data: the engine-side content of a
// node view, with label names in place of label ids.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records.h"
#include "manifest/label_registry.h"
#include "access/read_snapshot.h"
#include "read/source_list.h"

namespace quarvelle {

struct NodeViewData {
  uint64_t id = 0;
  std::vector<std::string> labels;  // in label-id order
  std::string key;
  PropertyMap props;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  float weight = 0.0f;
  std::optional<DenseVector> dense_vector;
  std::optional<SparseVector> sparse_vector;
};

// The visible node holding the key, unless a prune policy of the view hides it.
std::optional<NodeRecord> resolve_one_node_key(const ReadView& view, uint32_t label_id,
                                               std::string_view key);

// (label name, key) pairs to one result per pair, in input order. Every name is validated (the
// first invalid one fails the call); an unknown label answers none without a lookup.
// The runtime form, which loads the current view, is the engine's (engine/engine_reads.h).
std::vector<std::optional<NodeViewData>> lookup_nodes_by_keys(
    const ReadView& view, std::span<const std::pair<std::string, std::string>> keys);

// The last step of a key or label read: the record must still carry the label it was found by.
NodeViewData materialize_node_record(NodeRecord record, uint32_t label_id, const LabelCatalog& labels);
// Throws InvalidOperation for a label id the catalog has no name for.
NodeViewData node_records_to_views(NodeRecord record, const LabelCatalog& labels);

}  // namespace quarvelle
