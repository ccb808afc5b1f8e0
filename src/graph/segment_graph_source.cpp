#include "graph/segment_graph_source.h"

#include "segment/adjacency_reads.h"
#include "segment/node_reads.h"

namespace quarvelle {

std::vector<NeighborEntry> SegmentGraphSource::scan_node_adjacency(uint64_t node_id,
                                                                   Direction direction,
                                                                   const EdgeLabelFilter& filter) const {
  return quarvelle::scan_node_adjacency(*segment_, node_id, direction, filter);
}

void SegmentGraphSource::neighbors_batch(std::span<const uint64_t> ids, Direction one_direction,
                                         const EdgeLabelFilter& filter, NeighborMap& out) const {
  for (const uint64_t id : ids) {
    std::vector<NeighborEntry> entries =
        quarvelle::scan_node_adjacency(*segment_, id, one_direction, filter);
    if (entries.empty()) continue;
    auto& list = out[id];
    list.insert(list.end(), std::make_move_iterator(entries.begin()),
                std::make_move_iterator(entries.end()));
  }
}

void SegmentGraphSource::add_deleted_ids(absl::flat_hash_set<uint64_t>& node_ids,
                                         absl::flat_hash_set<uint64_t>& edge_ids) const {
  for (const auto& [id, tombstone] : segment_->node_tombstones) node_ids.insert(id);
  for (const auto& [id, tombstone] : segment_->edge_tombstones) edge_ids.insert(id);
}

std::vector<PositionedId> SegmentGraphSource::node_metas(std::span<const PositionedId> pending,
                                                         std::span<NodeMeta> results) const {
  std::vector<PositionedId> rest;
  rest.reserve(pending.size());
  for (const PositionedId& p : pending) {
    if (segment_->node_tombstones.contains(p.id)) {
      results[p.position].state = kNodeMetaDeleted;
    } else {
      rest.push_back(p);
    }
  }
  if (rest.empty()) return rest;
  read_node_selected_fields(*segment_, rest, results);
  std::erase_if(rest, [&](const PositionedId& p) { return results[p.position].state == kNodeMetaLive; });
  return rest;
}

}  // namespace quarvelle
