// Building the immutable read sources and read views of an engine. Publication into the
// runtime's cell and the read guards live with the runtime.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/btree_map.h>
#include <absl/container/flat_hash_set.h>

#include "engine/engine.h"

namespace quarvelle {

// Resolves a policy's label against the registry's node names (the caller holds its read lock):
// InvalidOperation for a malformed name, ManifestError "prune policy references missing node
// label '{}'" for an unknown one.
ResolvedPrunePolicy validate_prune_policy_label(
    const PrunePolicy& policy, const absl::btree_map<std::string, uint32_t>& node_names);

// Rebuilds the engine's read sources from its memtables, segments, declarations and prune
// policies; on failure the engine keeps its previous ones.
void rebuild_secondary_index_runtime(Engine& engine);

// A view of the engine's current state over its read sources, with the given catalog.
std::shared_ptr<const ReadView> build_read_view(const Engine& engine,
                                                std::shared_ptr<const LabelCatalog> labels);
// The same with a fresh catalog, for code running under the engine mutex (planners).
std::shared_ptr<const ReadView> current_read_view(const Engine& engine);

struct MergedIdList {
  bool more = false;
  uint64_t last_id = 0;
  std::vector<uint64_t> ids;
};

// Merges per-source id lists into one ascending list without duplicates, skipping excluded ids
// and ids at or below `after`; a limit of 0 is no limit. `first` may be in any order; the
// further lists are sorted.
MergedIdList merge_sorted_id_lists(std::vector<uint64_t> first,
                                std::span<const std::span<const uint64_t>> further,
                                const absl::flat_hash_set<uint64_t>& exclude,
                                std::optional<uint64_t> limit, std::optional<uint64_t> after);

}  // namespace quarvelle
