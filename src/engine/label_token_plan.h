// Label tokens a single request allocates. Planning hands out ids from the registry's next ids
// without changing the registry: the ids become real only when the tokens are registered, either
// through EnsureNodeLabel / EnsureEdgeLabel ops applied from the log (data writes) or directly
// after the manifest that records them was written (administrative requests).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/btree_map.h>

#include "manifest/label_registry.h"
#include "manifest/manifest_state.h"

namespace quarvelle {

using LabelToken = std::pair<std::string, uint32_t>;

// The largest id is never handed out: a space whose next id reached it is exhausted.
inline constexpr uint32_t kExhaustedLabelId = 4294967295u;

// Lives for one request on the coordinator thread. The caller holds the registry's read lock
// for as long as the plan lives, and drops the plan before registering its tokens.
struct LabelTokenPlan {
  explicit LabelTokenPlan(const LabelTokenRegistry& registry)
      : registry(&registry),
        next_node_label_id(registry.node_labels.next_id),
        next_edge_label_id(registry.edge_labels.next_id) {}

  std::vector<LabelToken> new_node_labels;  // in allocation order
  std::vector<LabelToken> new_edge_labels;  // in allocation order
  const LabelTokenRegistry* registry;
  absl::btree_map<std::string, uint32_t> planned_node_labels;
  absl::btree_map<std::string, uint32_t> planned_edge_labels;
  uint32_t next_node_label_id;
  uint32_t next_edge_label_id;
};

// The id of a known name (never validated again), of a name allocated earlier in this plan, or
// a new id taken from the plan's counter. Throws InvalidOperation for an invalid new name or an
// exhausted space.
uint32_t allocate_node_label_token(LabelTokenPlan& plan, std::string_view name);
uint32_t allocate_edge_label_token(LabelTokenPlan& plan, std::string_view name);

// For a single edge upsert, without a plan: the known id and false, or the id the registry would
// hand out next and true. The registry is not changed. The caller holds the read lock.
std::pair<uint32_t, bool> ensure_edge_label_token(const LabelTokenRegistry& registry,
                                                  std::string_view name);

// Adds an administrative request's new tokens to its working copy of the manifest before that
// copy is written; throws ManifestError when a token disagrees with the manifest's table. On
// failure the caller drops the copy.
void record_label_tokens_in_manifest(ManifestState& manifest,
                                     std::span<const LabelToken> node_tokens,
                                     const std::optional<LabelToken>& edge_token);

// After the manifest holding them was written: registers the tokens (not from the log) under
// the registry's write lock, then copies the registry's tables into the engine's manifest copy.
// The first failure is thrown; tokens registered before it stay registered. Takes no lock when
// both lists are empty.
void register_new_label_tokens(LabelTokenRegistry& registry, ManifestState& engine_manifest,
                               std::span<const LabelToken> node_tokens,
                               std::span<const LabelToken> edge_tokens);

}  // namespace quarvelle
