// The engine's authoritative mapping between label names and label token ids, one token space
// for node labels and one for edge labels, and the immutable catalog snapshot that read views
// carry so that readers resolve names and ids without taking a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/btree_map.h>
#include <absl/container/flat_hash_map.h>

#include "core/records.h"
#include "manifest/manifest_state.h"
#include "util/rw_lock.h"

namespace quarvelle {

// One token space. Invariants: id 0 is never registered; the two maps are inverse bijections;
// next_id is never lower than 1 + the highest registered id (saturating at 4294967295).
struct LabelTokenSpace {
  absl::btree_map<std::string, uint32_t> names_to_ids;
  absl::btree_map<uint32_t, std::string> ids_to_names;
  // For tokens registered from the log: the lowest active log generation in which their ensure
  // op was applied or replayed. Manifest writers persist only tokens whose log is already frozen.
  absl::btree_map<std::string, uint64_t> first_generation;
  uint32_t next_id = 1;
};

// Held through a shared handle by the engine and its background threads. The lock guards both
// spaces; registrations take it for writing, planning, checks and catalog builds for reading.
struct LabelTokenRegistry {
  LabelTokenSpace node_labels;
  LabelTokenSpace edge_labels;
  mutable RwLock lock;

  // A registry holding the manifest's token tables and next ids, with no first generation
  // recorded. The tables are expected to have passed the manifest's checks.
  static std::shared_ptr<LabelTokenRegistry> from_manifest(const ManifestState& manifest);
};

// Register one token; the caller holds the registry's write lock. Throws InvalidOperation for an
// invalid name or id 0, CorruptWal for a name or id already registered the other way; nothing
// changes on failure. Re-registering the same pair changes nothing but may lower the recorded
// first generation when `record_generation` is set.
void register_node_label_token(LabelTokenRegistry& registry, std::string name, uint32_t id,
                               bool record_generation, uint64_t generation);
void register_edge_label_token(LabelTokenRegistry& registry, std::string name, uint32_t id,
                               bool record_generation, uint64_t generation);

// Replaces the manifest's token tables and next label ids by the registry's. The caller holds
// the registry's lock (either mode).
void copy_registry_tokens_to_manifest(const LabelTokenRegistry& registry, ManifestState& manifest);

// Puts the tokens that are safe to persist into a manifest about to be written: a token the
// manifest already holds under the same id stays; another registry token is stored only when a
// bound is given and its recorded first log generation is at most the bound (its log has been
// frozen); manifest tokens the registry lacks are kept. Raises the next label ids above the
// stored tokens and sets the label token schema version. Takes the registry's read lock.
void fill_manifest_from_registry(ManifestState& manifest, const LabelTokenRegistry& registry,
                                 std::optional<uint64_t> generation_bound);

// Puts every registry token into the manifest, whatever its generation. Takes the read lock.
void fill_manifest_label_tokens(ManifestState& manifest, const LabelTokenRegistry& registry);

using SharedLabelName = std::shared_ptr<const std::string>;

// Label id to name, either a dense vector indexed by id or a hash map for sparse spaces.
class LabelIdTable {
 public:
  // Dense when the highest id m is at most 999999 and below 8 * count + 64.
  static LabelIdTable build(const absl::btree_map<uint32_t, std::string>& ids_to_names);

  bool is_dense() const { return dense_; }
  // Dense: the number of slots (highest id + 1, or 0 for an empty space). Hashed: the tokens.
  size_t size() const { return dense_ ? slots_.size() : hashed_.size(); }

 private:
  friend SharedLabelName label_name_for_id(const LabelIdTable& table, uint32_t id);

  bool dense_ = true;
  std::vector<SharedLabelName> slots_;
  absl::flat_hash_map<uint32_t, SharedLabelName> hashed_;
};

// The immutable snapshot of a registry that read views share.
struct LabelCatalog {
  absl::flat_hash_map<std::string, uint32_t> node_names_to_ids;
  absl::flat_hash_map<std::string, uint32_t> edge_names_to_ids;
  LabelIdTable node_ids_to_names;
  LabelIdTable edge_ids_to_names;
};

// Builds a catalog under the registry's read lock.
std::shared_ptr<const LabelCatalog> build_label_catalog(const LabelTokenRegistry& registry);

// The name registered for `id`, or null.
SharedLabelName label_name_for_id(const LabelIdTable& table, uint32_t id);

// The id of a valid name, or nothing for an unknown one; an invalid name throws its
// InvalidOperation (an invalid name is an error, not an unknown label).
std::optional<uint32_t> resolve_node_label_id(const LabelCatalog& catalog, std::string_view name);
std::optional<uint32_t> resolve_edge_label_id(const LabelCatalog& catalog, std::string_view name);

// The label names of a stored node in ascending label-id order, for the transaction and mutation
// paths that show a node's labels by name. A label id without a name is an InvalidOperation.
std::vector<std::string> node_labels_for_mutation(const NodeRecord& record,
                                                  const LabelIdTable& node_labels);

}  // namespace quarvelle
