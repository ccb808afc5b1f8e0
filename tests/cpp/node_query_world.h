// The node planner and executor tests' world: the sources of source_world.h with node labels.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/query_normalise.h"
#include "source_world.h"

namespace quarvelle::test_support {

// Fixes the target to node properties and takes the index as ready unless the caller names another
// state.
inline SecondaryIndexDeclaration node_index(uint64_t id, SecondaryIndexKind kind, uint32_t label,
                                            std::string key,
                                            SecondaryIndexState state = SecondaryIndexState::Ready) {
  return declared_index(id, SecondaryIndexTarget::Entity::NodeProperty, kind, label,
                        std::move(key), state);
}

// Sorts and dedupes the labels first, since the label set is built without checking them: {3, 1,
// 3} becomes {1, 3}. The key is derived from the id, which lets tests look a node up by either.
inline NodeRecord node_record(uint64_t id, std::vector<uint32_t> labels, PropertyMap props = {},
                              int64_t updated_at = 100) {
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  NodeRecord r;
  r.id = id;
  r.labels = NodeLabelSet::from_sorted_unchecked(labels);
  r.key = "k" + std::to_string(id);
  r.created_at = updated_at;
  r.updated_at = updated_at;
  r.weight = 1.0f;
  r.props = std::move(props);
  return r;
}

// Node labels "a", "b" and "c" are ids 1, 2 and 3.
class NodeWorld : public SourceWorld {
 public:
  // Installs a fixed name catalogue, so tests can mix names in queries with ids in records.
  explicit NodeWorld(std::vector<SecondaryIndexDeclaration> decls = {})
      : SourceWorld(std::move(decls)) {
    auto labels = std::make_shared<LabelCatalog>();
    labels->node_names_to_ids = {{"a", 1}, {"b", 2}, {"c", 3}};
    // Keeps a share before the pointer is moved into the base class; after the move, labels would
    // be null.
    labels_ = labels;
    set_labels(std::move(labels));
  }

  void node(Tier tier, NodeRecord r) { write(tier, WalOp(std::move(r))); }
  // A delete is written like any other operation, so it can hide a version in an older tier.
  void erase(Tier tier, uint64_t id) { write(tier, WalOp(DeleteNodeOp{id, 0})); }

  const LabelCatalog& labels() const { return *labels_; }

 private:
  std::shared_ptr<const LabelCatalog> labels_;
};

}  // namespace quarvelle::test_support
