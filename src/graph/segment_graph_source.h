// The graph's view of one open segment: adjacency postings, tombstones and node metadata read
// through the segment reader.
#pragma once

#include <memory>

#include "graph/neighbors.h"
#include "segment/segment_view.h"

namespace quarvelle {

class SegmentGraphSource final : public GraphSegmentSource {
 public:
  explicit SegmentGraphSource(std::shared_ptr<const SegmentView> segment)
      : segment_(std::move(segment)) {}

  std::vector<NeighborEntry> scan_node_adjacency(uint64_t node_id, Direction direction,
                                                 const EdgeLabelFilter& filter) const override;
  void neighbors_batch(std::span<const uint64_t> ids, Direction one_direction,
                       const EdgeLabelFilter& filter, NeighborMap& out) const override;
  void add_deleted_ids(absl::flat_hash_set<uint64_t>& node_ids,
                       absl::flat_hash_set<uint64_t>& edge_ids) const override;
  std::vector<PositionedId> node_metas(std::span<const PositionedId> pending,
                                       std::span<NodeMeta> results) const override;

  const SegmentView& segment() const { return *segment_; }

 private:
  std::shared_ptr<const SegmentView> segment_;
};

}  // namespace quarvelle
