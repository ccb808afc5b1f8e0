/*
 * Decides at read time which nodes a view's prune policies hide. Policies are compiled against a
 * single clock reading per call, and nodes are then tested on labels, update time and weight,
 * taken either from metadata or from full records. Both batch functions pair ids with results by
 * position.
 */
#include "read/prune_cutoff.h"

#include "core/numeric.h"
#include "read/source_list.h"
#include "util/clock.h"

namespace quarvelle {

int64_t wall_clock_now_ms() { return current_unix_ms(); }

ViewPruneCutoffs::ViewPruneCutoffs(const ReadView& view) {
  // Returning here leaves compiled_ false, so cutoffs() yields an empty PruneCutoffs rather than a
  // span over zero entries.
  if (view.sources->prune_policies.empty()) return;
  storage_ = compile_prune_cutoffs(view.sources->prune_policies, wall_clock_now_ms());
  compiled_ = true;
}

absl::flat_hash_set<uint64_t> collect_pruned_node_ids(const ReadView& view,
                                                      std::span<const uint64_t> ids) {
  absl::flat_hash_set<uint64_t> pruned;
  const auto& policies = view.sources->prune_policies;
  if (ids.empty() || policies.empty()) return pruned;
  const std::vector<PruneCutoff> cutoffs = compile_prune_cutoffs(policies, wall_clock_now_ms());
  const std::vector<NodeMeta> metas = get_node_metas(source_list_of(view), ids);
  for (size_t i = 0; i < ids.size() && i < metas.size(); ++i) {
    const NodeMeta& meta = metas[i];
    // Deleted and missing ids are left out too, so absence from the result does not mean the node
    // is visible.
    if (meta.state == kNodeMetaLive && is_pruned(cutoffs, meta.labels, meta.updated_at, meta.weight)) {
      pruned.insert(ids[i]);
    }
  }
  return pruned;
}

bool verify_scan_batch(const ReadView& view, uint32_t label_id, std::span<const uint64_t> ids,
                       std::optional<std::span<const PruneCutoff>> cutoffs, std::string_view key,
                       const PropValue& value, std::vector<uint64_t>& out) {
  const auto records = source_list_get_node_records(source_list_of(view), ids);
  for (size_t i = 0; i < ids.size() && i < records.size(); ++i) {
    const std::optional<NodeRecord>& record = records[i];
    if (!record || !record->labels.contains(label_id)) continue;
    // Without cutoffs nothing counts as pruned here.
    if (cutoffs && is_pruned(*cutoffs, record->labels, record->updated_at, record->weight)) continue;
    const PropValue* found = record->props.find(key);
    if (found == nullptr || !prop_values_equal(*found, value)) continue;
    out.push_back(ids[i]);
  }
  return false;
}

}  // namespace quarvelle
