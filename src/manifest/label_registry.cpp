/*
 * Pairs label names with ids in both directions, moves the pairs between manifest and registry,
 * and answers lookups from a snapshot. A registry starts from a manifest's tables and grows
 * through one shared registration helper, which checks a pair before it changes any map. Two paths
 * lead back to a manifest: one filters tokens by the log generation recorded for them, the other
 * replaces the tables outright. Lookups by name or id work on tables copied out of the registry,
 * so tokens registered later appear only in a newly built catalog.
 */
#include "manifest/label_registry.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "core/label_set.h"

namespace quarvelle {

namespace {

constexpr uint32_t kMaxLabelId = std::numeric_limits<uint32_t>::max();
constexpr uint32_t kDenseMaxId = 999999;

// The texts of one token space.
struct SpaceTexts {
  std::string_view reserved;
  // Placeholder order matters, since the texts are formatted at run time: this one takes the name
  // and then the stored and the new id, while id_conflict takes the id and then the stored and the
  // new name.
  std::string_view name_conflict;
  std::string_view id_conflict;
};

constexpr SpaceTexts kNodeTexts{
    "node label token ID 0 is reserved",
    "node label token conflict: label '{}' is assigned to both label_id {} and {}",
    "node label token conflict: label_id {} is assigned to both '{}' and '{}'",
};
constexpr SpaceTexts kEdgeTexts{
    "edge-label token ID 0 is reserved",
    "edge-label token conflict: edge label '{}' is assigned to both label_id {} and {}",
    "edge-label token conflict: label_id {} is assigned to both '{}' and '{}'",
};

// Saturates because id + 1 would wrap the highest id round to the reserved 0.
uint32_t next_after(uint32_t id) { return id == kMaxLabelId ? kMaxLabelId : id + 1; }

// All checks come before the first insertion, so a refused pair leaves both maps, the generation
// and next_id as they were.
void register_token(LabelTokenSpace& space, const SpaceTexts& texts, std::string name, uint32_t id,
                    bool record_generation, uint64_t generation) {
  validate_label_token_name(name);
  if (id == 0) throw EngineError::invalid_operation(std::string(texts.reserved));

  if (const auto it = space.names_to_ids.find(name); it != space.names_to_ids.end()) {
    if (it->second != id) {
      throw EngineError::corrupt_wal(
          fmt::format(fmt::runtime(texts.name_conflict), name, it->second, id));
    }
    // Log replay can meet the same pair again, and the lowest generation wins: with 7 recorded, a
    // 4 lowers it to 4 and a later 9 changes nothing. A token that came from the manifest has no
    // generation yet and gets its first one here.
    if (record_generation) {
      const auto [gen, inserted] = space.first_generation.try_emplace(name, generation);
      if (!inserted) gen->second = std::min(gen->second, generation);
    }
    return;
  }
  // The name is new at this point, so an id found here must belong to another name.
  if (const auto it = space.ids_to_names.find(id); it != space.ids_to_names.end()) {
    throw EngineError::corrupt_wal(
        fmt::format(fmt::runtime(texts.id_conflict), id, it->second, name));
  }

  space.ids_to_names.emplace(id, name);
  if (record_generation) space.first_generation.insert_or_assign(name, generation);
  // The name is moved only in this last use; the insertions above still need it intact.
  space.names_to_ids.emplace(std::move(name), id);
  // Ids may arrive out of order: with next_id at 10, registering id 5 leaves 10, while id 12
  // raises it to 13.
  space.next_id = std::max(space.next_id, next_after(id));
}

void fill_table(LabelTokenTable& table, const LabelTokenSpace& space,
                const std::optional<uint64_t>& bound) {
  for (const auto& [name, id] : space.names_to_ids) {
    // A token already stored under this id needs neither a bound nor a generation, which matters
    // because tokens loaded from a manifest carry no generation.
    if (const auto it = table.find(name); it != table.end() && it->second == id) continue;
    if (!bound) continue;
    const auto gen = space.first_generation.find(name);
    // With a bound of 5, a token first seen in generation 5 is stored and one from generation 6 is
    // left out, as is one with no recorded generation.
    if (gen == space.first_generation.end() || gen->second > *bound) continue;
    table.insert_or_assign(name, id);
  }
}

// Ids 3 and 7 give 8; an empty table gives 1, because 0 is reserved.
uint32_t next_id_above(const LabelTokenTable& table) {
  uint32_t max_id = 0;
  for (const auto& [name, id] : table) max_id = std::max(max_id, id);
  return table.empty() ? 1 : next_after(max_id);
}

std::optional<uint32_t> resolve(const absl::flat_hash_map<std::string, uint32_t>& names,
                                std::string_view name) {
  // Every registered name passed the name rules when it was registered or read from the
  // manifest, so a name found needs no check: only an unknown one can be invalid, and it fails
  // as it would have before the lookup.
  if (!names.empty()) {
    const auto it = names.find(absl::string_view(name.data(), name.size()));
    if (it != names.end()) return it->second;
  }
  validate_label_token_name(name);
  return std::nullopt;
}

}  // namespace

std::shared_ptr<LabelTokenRegistry> LabelTokenRegistry::from_manifest(
    const ManifestState& manifest) {
  auto registry = std::make_shared<LabelTokenRegistry>();
  auto fill = [](LabelTokenSpace& space, const LabelTokenTable& table, uint32_t next_id) {
    for (const auto& [name, id] : table) {
      space.names_to_ids.emplace(name, id);
      space.ids_to_names.emplace(id, name);
    }
    // The stored counter is taken as it is, so ids skipped below it are not handed out again by a
    // recount of the table.
    space.next_id = next_id;
  };
  fill(registry->node_labels, manifest.node_label_tokens, manifest.next_node_label_id);
  fill(registry->edge_labels, manifest.edge_label_tokens, manifest.next_edge_label_id);
  return registry;
}

void register_node_label_token(LabelTokenRegistry& registry, std::string name, uint32_t id,
                               bool record_generation, uint64_t generation) {
  register_token(registry.node_labels, kNodeTexts, std::move(name), id, record_generation,
                 generation);
}

void register_edge_label_token(LabelTokenRegistry& registry, std::string name, uint32_t id,
                               bool record_generation, uint64_t generation) {
  register_token(registry.edge_labels, kEdgeTexts, std::move(name), id, record_generation,
                 generation);
}

// Tokens found only in the manifest are dropped and its next ids may go down, unlike in
// fill_manifest_from_registry, which only adds to them.
void copy_registry_tokens_to_manifest(const LabelTokenRegistry& registry, ManifestState& manifest) {
  manifest.node_label_tokens = LabelTokenTable(registry.node_labels.names_to_ids.begin(),
                                               registry.node_labels.names_to_ids.end());
  manifest.edge_label_tokens = LabelTokenTable(registry.edge_labels.names_to_ids.begin(),
                                               registry.edge_labels.names_to_ids.end());
  manifest.next_node_label_id = registry.node_labels.next_id;
  manifest.next_edge_label_id = registry.edge_labels.next_id;
}

void fill_manifest_from_registry(ManifestState& manifest, const LabelTokenRegistry& registry,
                                 std::optional<uint64_t> generation_bound) {
  std::shared_lock guard(registry.lock);
  manifest.label_token_schema_version = kLabelTokenSchemaVersion;
  fill_table(manifest.node_label_tokens, registry.node_labels, generation_bound);
  fill_table(manifest.edge_label_tokens, registry.edge_labels, generation_bound);
  // Computed after the tables are filled, so a registry token held back by the bound does not
  // raise the counter, and a higher counter already in the manifest stays.
  manifest.next_node_label_id =
      std::max(manifest.next_node_label_id, next_id_above(manifest.node_label_tokens));
  manifest.next_edge_label_id =
      std::max(manifest.next_edge_label_id, next_id_above(manifest.edge_label_tokens));
}

void fill_manifest_label_tokens(ManifestState& manifest, const LabelTokenRegistry& registry) {
  std::shared_lock guard(registry.lock);
  manifest.label_token_schema_version = kLabelTokenSchemaVersion;
  copy_registry_tokens_to_manifest(registry, manifest);
}

LabelIdTable LabelIdTable::build(const absl::btree_map<uint32_t, std::string>& ids_to_names) {
  LabelIdTable table;
  // The default table is dense with no slots, so every lookup in it gives null.
  if (ids_to_names.empty()) return table;
  const uint64_t max_id = ids_to_names.rbegin()->first;
  const uint64_t count = ids_to_names.size();
  // Limits the memory spent on gaps: 10 tokens allow 8 * 10 + 64 = 144, so a highest id of 143 is
  // dense and 144 is hashed.
  table.dense_ = max_id <= kDenseMaxId && max_id < 8 * count + 64;
  if (table.dense_) {
    // One slot more than the highest id, so that the id itself is the index; ids without a token
    // keep a null slot.
    table.slots_.resize(static_cast<size_t>(max_id) + 1);
    for (const auto& [id, name] : ids_to_names)
      table.slots_[id] = std::make_shared<const std::string>(name);
  } else {
    table.hashed_.reserve(ids_to_names.size());
    for (const auto& [id, name] : ids_to_names) {
      table.hashed_.emplace(id, std::make_shared<const std::string>(name));
    }
  }
  return table;
}

SharedLabelName label_name_for_id(const LabelIdTable& table, uint32_t id) {
  // An id past the end and a gap inside the vector both come out as null.
  if (table.dense_) return id < table.slots_.size() ? table.slots_[id] : nullptr;
  const auto it = table.hashed_.find(id);
  return it == table.hashed_.end() ? nullptr : it->second;
}

std::shared_ptr<const LabelCatalog> build_label_catalog(const LabelTokenRegistry& registry) {
  auto catalog = std::make_shared<LabelCatalog>();
  // Held across all four copies, so that names and ids in the catalog describe the same moment.
  std::shared_lock guard(registry.lock);
  catalog->node_names_to_ids.insert(registry.node_labels.names_to_ids.begin(),
                                    registry.node_labels.names_to_ids.end());
  catalog->edge_names_to_ids.insert(registry.edge_labels.names_to_ids.begin(),
                                    registry.edge_labels.names_to_ids.end());
  catalog->node_ids_to_names = LabelIdTable::build(registry.node_labels.ids_to_names);
  catalog->edge_ids_to_names = LabelIdTable::build(registry.edge_labels.ids_to_names);
  return catalog;
}

std::optional<uint32_t> resolve_node_label_id(const LabelCatalog& catalog, std::string_view name) {
  return resolve(catalog.node_names_to_ids, name);
}

std::optional<uint32_t> resolve_edge_label_id(const LabelCatalog& catalog, std::string_view name) {
  return resolve(catalog.edge_names_to_ids, name);
}

std::vector<std::string> node_labels_for_mutation(const NodeRecord& record,
                                                  const LabelIdTable& node_labels) {
  std::vector<std::string> names;
  names.reserve(record.labels.size());
  for (const uint32_t id : record.labels.ids()) {
    const SharedLabelName name = label_name_for_id(node_labels, id);
    // The first id without a name fails the whole call, so a caller never gets a shortened label
    // list.
    if (!name) {
      throw EngineError::invalid_operation(
          fmt::format("node record {} references missing node label_id {}", record.id, id));
    }
    names.push_back(*name);
  }
  return names;
}

}  // namespace quarvelle
