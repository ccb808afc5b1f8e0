#include "graph/out_edge_expansion.h"

#include <algorithm>
#include <utility>

#include <absl/container/flat_hash_set.h>

namespace quarvelle {

OutEdgeExpansion::OutEdgeExpansion(const ReadView& view, EdgeLabelFilter filter, int64_t at_epoch)
    : list_(source_list_of(view)),
      plan_(plan_frontier_sources(list_)),
      deletions_(list_),
      pruned_(pruned_node_lookup(view)),
      filter_(filter),
      at_epoch_(at_epoch) {}

void OutEdgeExpansion::expand(std::span<const uint64_t> node_ids, std::vector<WeightedOutEdge>& out) {
  // A node some source deletes has no edges at all, as in the neighbour merge: ids are never
  // reused, so the deletion is final even where a newer source still lists edges of the node.
  if (!deletions_.none_deleted()) {
    live_ids_.clear();
    for (const uint64_t id : node_ids) {
      if (!deletions_.is_deleted_node(id)) live_ids_.push_back(id);
    }
    node_ids = live_ids_;
  }
  if (node_ids.empty()) return;
  const size_t first = out.size();
  // The pairs are decided within one call; a node is expanded once per request, so nothing
  // recorded here is asked again later.
  seen_.clear();
  expand_frontier(list_, plan_, node_ids, Direction::Outgoing, filter_, at_epoch_, deletions_, seen_,
                  [&](uint64_t u, const NeighborEntry& e) {
                    out.push_back(WeightedOutEdge{u, e.node_id, e.weight});
                    return true;
                  });
  if (!pruned_ || out.size() == first) return;
  targets_.clear();
  targets_.reserve(out.size() - first);
  for (size_t i = first; i < out.size(); ++i) targets_.push_back(out[i].target_id);
  std::sort(targets_.begin(), targets_.end());
  targets_.erase(std::unique(targets_.begin(), targets_.end()), targets_.end());
  const absl::flat_hash_set<uint64_t> hidden = pruned_(targets_);
  if (hidden.empty()) return;
  const auto kept = std::remove_if(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
                                   [&](const WeightedOutEdge& e) { return hidden.contains(e.target_id); });
  out.erase(kept, out.end());
}

}  // namespace quarvelle
