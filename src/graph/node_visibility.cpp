/*
 * Decides which of a given set of nodes are visible, as flags by position, as a set, or as one
 * answer for a pair. The flags are the base: the set is built from them, and the endpoint test
 * asks the set. Without cutoffs only liveness is read; with them the node metadata is fetched and
 * tested against the policies.
 */
#include "graph/node_visibility.h"

#include <algorithm>
#include <array>
#include <vector>

#include "access/merged_read.h"
#include "read/source_list.h"

namespace quarvelle {

absl::flat_hash_set<uint64_t> collect_visible_node_ids(
    const SourceList& list, std::span<const uint64_t> ids,
    std::optional<std::span<const PruneCutoff>> cutoffs) {
  absl::flat_hash_set<uint64_t> visible;
  if (ids.empty()) return visible;
  const std::vector<uint8_t> flags = node_visibility_flags(list, ids, cutoffs);
  visible.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    // Repeated ids collapse here, so the set can be smaller than the input.
    if (flags[i]) visible.insert(ids[i]);
  }
  return visible;
}

std::vector<uint8_t> node_visibility_flags(const SourceList& list, std::span<const uint64_t> ids,
                                           std::optional<std::span<const PruneCutoff>> cutoffs) {
  // Without a prune policy a node is visible when it is live: nothing of its row is read.
  if (!cutoffs) return merged_node_liveness(list, ids);
  std::vector<uint8_t> flags(ids.size(), 0);
  if (ids.empty()) return flags;
  const std::vector<NodeMeta> metas = get_node_metas(list, ids);
  // Positions beyond the returned metadata keep their initial 0 and count as not visible.
  const size_t n = std::min(ids.size(), metas.size());
  for (size_t i = 0; i < n; ++i) {
    const NodeMeta& meta = metas[i];
    if (meta.state != kNodeMetaLive) continue;
    if (cutoffs && is_pruned(*cutoffs, meta.labels, meta.updated_at, meta.weight)) continue;
    flags[i] = 1;
  }
  return flags;
}

bool endpoints_visible(const SourceList& list, uint64_t from_id, uint64_t to_id,
                       std::optional<std::span<const PruneCutoff>> cutoffs) {
  const std::array<uint64_t, 2> ids{from_id, to_id};
  // When both endpoints are the same node, the set holds one id and both lookups find it.
  const absl::flat_hash_set<uint64_t> visible = collect_visible_node_ids(list, ids, cutoffs);
  return visible.contains(from_id) && visible.contains(to_id);
}

}  // namespace quarvelle
