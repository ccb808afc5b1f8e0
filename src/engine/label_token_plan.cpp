/*
 * Turns label names into numeric ids in two stages: planning picks ids without changing the
 * registry, and later calls make them permanent. Allocation moves only the plan's own counters and
 * maps, so dropping a plan leaves nothing behind. For administrative requests the new tokens are
 * first checked against a manifest copy and added to it, then entered into the registry, whose
 * tables are copied into the engine's manifest. Node and edge labels share the helpers but keep
 * separate tables and counters, so one number can occur in both.
 */
#include "engine/label_token_plan.h"

#include <mutex>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "core/label_set.h"

namespace quarvelle {

namespace {

// Looks in the registry first, then among this plan's earlier allocations, and only then takes a
// new id. With the counter at 7 and neither name registered, the names A, B, A give 7, 8, 7, and
// new_tokens holds just A and B.
uint32_t allocate(const LabelTokenSpace& known, absl::btree_map<std::string, uint32_t>& planned,
                  std::vector<LabelToken>& new_tokens, uint32_t& next_id, std::string_view name,
                  std::string_view exhausted) {
  // The library's string_view is its own type here, so lookups by view convert explicitly.
  const absl::string_view key(name.data(), name.size());
  if (const auto it = known.names_to_ids.find(key); it != known.names_to_ids.end())
    return it->second;
  if (const auto it = planned.find(key); it != planned.end()) return it->second;
  // Both checks come before the counter moves, so a rejected name uses up no id and leaves the
  // plan as it was.
  validate_label_token_name(name);
  if (next_id == kExhaustedLabelId) throw EngineError::invalid_operation(std::string(exhausted));
  const uint32_t id = next_id++;
  planned.emplace(std::string(name), id);
  new_tokens.emplace_back(std::string(name), id);
  return id;
}

struct ManifestTexts {
  std::string_view name_conflict;
  std::string_view id_conflict;
};

// Parsed at run time, so the placeholders must fit what record_token passes: name, held id, new id
// for the first text; id, held name, new name for the second.
constexpr ManifestTexts kNodeManifestTexts{
    "node label token conflict: label '{}' already has label_id {}, not {}",
    "node label token conflict: label_id {} is assigned to both '{}' and '{}'",
};
constexpr ManifestTexts kEdgeManifestTexts{
    "edge-label token conflict: edge label '{}' already has label_id {}, not {}",
    "edge-label token conflict: label_id {} is assigned to both '{}' and '{}'",
};

void record_token(LabelTokenTable& table, uint32_t& next_id, const ManifestTexts& texts,
                  const LabelToken& token) {
  const auto& [name, id] = token;
  validate_label_token_name(name);
  if (const auto it = table.find(name); it != table.end()) {
    // The same pair again is accepted without a change.
    if (it->second == id) return;
    throw EngineError::manifest(
        fmt::format(fmt::runtime(texts.name_conflict), name, it->second, id));
  }
  // The tables are small and this runs once per administrative request: a scan is enough.
  for (const auto& [other, other_id] : table) {
    if (other_id == id) {
      throw EngineError::manifest(fmt::format(fmt::runtime(texts.id_conflict), id, other, name));
    }
  }
  table.emplace(name, id);
  // Stays at the largest id instead of wrapping to 0. The counter never falls: from 9, recording
  // id 4 leaves 9, while id 12 makes it 13.
  const uint32_t after = id == kExhaustedLabelId ? id : id + 1;
  if (after > next_id) next_id = after;
}

}  // namespace

uint32_t allocate_node_label_token(LabelTokenPlan& plan, std::string_view name) {
  return allocate(plan.registry->node_labels, plan.planned_node_labels, plan.new_node_labels,
                  plan.next_node_label_id, name, "node label token ID space exhausted");
}

uint32_t allocate_edge_label_token(LabelTokenPlan& plan, std::string_view name) {
  return allocate(plan.registry->edge_labels, plan.planned_edge_labels, plan.new_edge_labels,
                  plan.next_edge_label_id, name, "edge-label token ID space exhausted");
}

std::pair<uint32_t, bool> ensure_edge_label_token(const LabelTokenRegistry& registry,
                                                  std::string_view name) {
  const auto& known = registry.edge_labels.names_to_ids;
  if (const auto it = known.find(absl::string_view(name.data(), name.size())); it != known.end()) {
    return {it->second, false};
  }
  validate_label_token_name(name);
  if (registry.edge_labels.next_id == kExhaustedLabelId) {
    throw EngineError::invalid_operation("edge-label token ID space exhausted");
  }
  // Nothing is reserved: until a token is registered, another call with a different new name gets
  // this same id.
  return {registry.edge_labels.next_id, true};
}

void record_label_tokens_in_manifest(ManifestState& manifest,
                                     std::span<const LabelToken> node_tokens,
                                     const std::optional<LabelToken>& edge_token) {
  for (const LabelToken& token : node_tokens) {
    record_token(manifest.node_label_tokens, manifest.next_node_label_id, kNodeManifestTexts,
                 token);
  }
  if (edge_token) {
    record_token(manifest.edge_label_tokens, manifest.next_edge_label_id, kEdgeManifestTexts,
                 *edge_token);
  }
}

void register_new_label_tokens(LabelTokenRegistry& registry, ManifestState& engine_manifest,
                               std::span<const LabelToken> node_tokens,
                               std::span<const LabelToken> edge_tokens) {
  if (node_tokens.empty() && edge_tokens.empty()) return;
  // Exclusive, so the caller must have let go of its own read lock on the registry before this
  // point.
  std::unique_lock guard(registry.lock);
  for (const auto& [name, id] : node_tokens)
    register_node_label_token(registry, name, id, false, 0);
  for (const auto& [name, id] : edge_tokens)
    register_edge_label_token(registry, name, id, false, 0);
  // Copied under the same lock, so no other registration can slip in between. A registration that
  // throws skips this step.
  copy_registry_tokens_to_manifest(registry, engine_manifest);
}

}  // namespace quarvelle
