// The batch steps of one segment: each runs over pending (position, id) pairs sorted by id and
// removes from `pending` what its segment decides (a tombstone, or a row found).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/records.h"
#include "memtable/memtable_read.h"
#include "segment/segment_view.h"

namespace quarvelle {

// An edge version without its properties or creation time.
struct EdgeCore {
  uint64_t id = 0;
  uint64_t from = 0;
  uint64_t to = 0;
  int64_t updated_at = 0;
  int64_t valid_from = 0;
  int64_t valid_to = 0;
  uint32_t label_id = 0;
  float weight = 0.0f;

  bool operator==(const EdgeCore&) const = default;
};

// Short lists (the common case of a point or small batch read) sort fastest by insertion; longer
// ones by an unstable sort. Equal elements stay adjacent either way.
template <typename T, typename Less>
void sort_pending(std::span<T> items, Less less) {
  if (items.size() <= 20) {
    for (size_t i = 1; i < items.size(); ++i) {
      T value = std::move(items[i]);
      size_t j = i;
      for (; j > 0 && less(value, items[j - 1]); --j) items[j] = std::move(items[j - 1]);
      items[j] = std::move(value);
    }
  } else if (!std::is_sorted(items.begin(), items.end(), less)) {
    // Most batches arrive sorted already (distinct endpoints, far nodes): one pass tells.
    std::sort(items.begin(), items.end(), less);
  }
}

// Sorts pairs by id; equal ids stay adjacent.
void sort_pending_by_id(std::vector<PositionedId>& pending);

// Tombstoned pairs become deleted, rows found become live.
void segment_node_metas(const SegmentView& segment, std::vector<PositionedId>& pending,
                        std::span<NodeMeta> results);
// As segment_node_metas for a caller that asks only whether each node is live: the rows are
// located, never read, so only the state of each slot is set.
void segment_node_liveness(const SegmentView& segment, std::vector<PositionedId>& pending,
                           std::span<NodeMeta> results);
// Tombstoned pairs stay absent, rows found fill their record.
void segment_edge_records(const SegmentView& segment, std::vector<PositionedId>& pending,
                          std::span<std::optional<EdgeRecord>> results);
void segment_hydrated_nodes(const SegmentView& segment, std::vector<PositionedId>& pending,
                            const NodeHydrationOptions& needs,
                            std::span<std::optional<HydratedNode>> results);
// segment_hydrated_nodes for a selection of `keys` (ascending, distinct) alone, without building
// records: a found pair's head becomes live with the row's labels, update time and weight, and
// values[position * keys.size() + i] receives the value of keys[i]. Reads and fails as
// segment_hydrated_nodes does for that selection (no record is read when `keys` is empty).
// Without `labels` the heads' labels stay empty and the rows' label runs are not read.
struct NodeSelectedHead {
  bool live = false;
  NodeLabelSet labels;
  int64_t updated_at = 0;
  float weight = 0.0f;
};
void segment_node_selected_values(const SegmentView& segment, std::vector<PositionedId>& pending,
                                  std::span<const std::string> keys, std::span<NodeSelectedHead> heads,
                                  std::span<std::optional<PropValue>> values, bool labels = true);
void segment_hydrated_edges(const SegmentView& segment, std::vector<PositionedId>& pending,
                            const EdgeHydrationOptions& needs,
                            std::span<std::optional<HydratedEdge>> results);
void segment_edge_cores(const SegmentView& segment, std::vector<PositionedId>& pending,
                        std::span<std::optional<EdgeCore>> results);

}  // namespace quarvelle
