/*
 * Checks prune limits, stores named policies in the manifest, and turns a prune request into
 * delete operations. Storing and planning both pass through validate_prune_policy before anything
 * else. Storing resolves the label, writes a changed copy of the manifest and only then registers
 * new label tokens. Planning filters candidate nodes and returns operations that delete the
 * matching ones together with their incident edges.
 */
#include "engine/prune_plan.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "core/label_set.h"
#include "engine/index_admin.h"
#include "engine/label_token_plan.h"
#include "engine/write_plan_common.h"
#include "engine/write_plan_sources.h"
#include "graph/neighbors.h"

namespace quarvelle {

void validate_prune_policy(const PrunePolicy& policy) {
  if (policy.label) validate_label_token_name(*policy.label);
  // With neither limit set, both filters in plan_prune would be skipped and every live node, or
  // every one under the label, would be deleted.
  if (!policy.max_age_ms && !policy.max_weight) {
    throw EngineError::invalid_operation("Prune policy must set at least max_age_ms or max_weight");
  }
  if (policy.max_age_ms && *policy.max_age_ms <= 0) {
    throw EngineError::invalid_operation("max_age_ms must be positive");
  }
  // Written as "not >= 0" so that NaN is refused too.
  if (policy.max_weight && !(*policy.max_weight >= 0.0f)) {
    throw EngineError::invalid_operation("max_weight must be non-negative and not NaN");
  }
}

PublishLevel apply_set_prune_policy(Engine& engine, const std::string& name,
                                    const PrunePolicy& policy) {
  validate_prune_policy(policy);
  std::vector<LabelToken> new_tokens;
  std::optional<LabelToken> token;
  {
    std::shared_lock lock(engine.labels->lock);
    LabelTokenPlan plan(*engine.labels);
    if (policy.label) token.emplace(*policy.label, allocate_node_label_token(plan, *policy.label));
    new_tokens = plan.new_node_labels;
  }
  if (const auto it = engine.manifest.prune_policies.find(name);
      it != engine.manifest.prune_policies.end() && it->second == policy) {
    return kPublishNone;
  }
  {
    std::lock_guard lock(*engine.manifest_lock);
    ManifestState copy = load_manifest_for_update(engine);
    if (token) {
      record_label_tokens_in_manifest(copy, std::span<const LabelToken>(&*token, 1), std::nullopt);
    }
    copy.prune_policies.insert_or_assign(name, policy);
    // If this throws, the registration below is not reached.
    write_manifest_update(engine, std::move(copy));
  }
  // Has to precede the publish: kPublishSources makes publish_read_view rebuild the sources, which
  // looks up each stored policy's label in the registry and fails on a missing name.
  register_new_label_tokens(*engine.labels, engine.manifest, new_tokens, {});
  return kPublishSources;
}

PlannedWrite plan_prune(const PlanContext& ctx, CoreWriteRequest::Prune& r) {
  Engine& engine = ctx.engine;
  validate_prune_policy(PrunePolicy{r.max_age_ms, r.max_weight, r.label});

  PlannedWrite p;
  std::optional<uint32_t> label_id;
  bool label_is_new = false;
  if (r.label) {
    std::shared_lock lock(engine.labels->lock);
    LabelTokenPlan plan(*engine.labels);
    label_id = allocate_node_label_token(plan, *r.label);
    label_is_new = !plan.new_node_labels.empty();
    append_token_ops(p.ops, plan);
  }
  p.labels_changed = label_is_new;

  const int64_t now = ctx.read_now();
  std::optional<int64_t> cutoff;
  // With now at 10000 and a max age of 1000 the cutoff is 9000: a node updated at 8999 is pruned,
  // one updated at 9000 stays.
  if (r.max_age_ms) cutoff = now - *r.max_age_ms;

  const CurrentState state(engine);
  std::vector<uint64_t> candidates;
  // A label that has no token yet names no node.
  if (!label_is_new) {
    candidates = label_id ? state.node_ids_by_label(*label_id) : state.visible_node_ids();
  }
  const std::vector<NodeMeta> metas = state.node_metas(candidates);

  // Collects the nodes to delete. A node must meet every limit that is set; a weight equal to
  // max_weight still qualifies.
  std::vector<uint64_t> kept;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const NodeMeta& m = metas[i];
    if (m.state != kNodeMetaLive) continue;
    if (label_id && !m.labels.contains(*label_id)) continue;
    if (cutoff && !(m.updated_at < *cutoff)) continue;
    if (r.max_weight && m.weight > *r.max_weight) continue;
    kept.push_back(candidates[i]);
  }

  // Drops repeats and supplies the count for the reply. An edge between two pruned nodes is found
  // from both ends but gets one DeleteEdgeOp and counts once.
  absl::flat_hash_set<uint64_t> deleted_edges;
  if (!kept.empty()) {
    const SourceList& sources = state.neighbor_sources();
    const DeletedIdSets deleted = collect_deleted_id_sets(sources);
    const int64_t at = ctx.read_now();
    for (const uint64_t node : kept) {
      const auto incident = collect_neighbors(sources, node, Direction::Both, std::nullopt, 0, at,
                                              std::nullopt, &deleted);
      for (const NeighborEntry& e : incident) {
        if (deleted_edges.insert(e.edge_id).second) p.ops.push_back(DeleteEdgeOp{e.edge_id, now});
      }
      p.ops.push_back(DeleteNodeOp{node, now});
    }
  }
  p.reply = CoreWriteResponse::Pruned{PruneResult{kept.size(), deleted_edges.size()}};
  return p;
}

}  // namespace quarvelle
