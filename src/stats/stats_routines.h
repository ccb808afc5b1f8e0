// The computations every statistics build shares: range-index statistics from sidecar keys, the
// per-label node accumulation with its label and timestamp summaries, adjacency fan-out
// summaries, and the equi-depth bucket rule of every histogram. Pure functions of their
// arguments; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "core/index_decl.h"
#include "core/range_key.h"
#include "stats/planner_stats_model.h"

namespace quarvelle {

// Histograms hold at most this many buckets; hub and top-value lists at most kMaxTopEntries.
inline constexpr uint64_t kMaxHistogramBuckets = 64;
inline constexpr size_t kMaxTopEntries = 32;

// The running values of one node label while its nodes are seen.
struct NodeLabelAccumulator {
  std::optional<uint64_t> min_node_id;
  std::optional<uint64_t> max_node_id;
  std::optional<int64_t> min_updated_at_ms;
  std::optional<int64_t> max_updated_at_ms;
  std::vector<int64_t> updated_at_values;
  uint64_t node_count = 0;
};
using NodeLabelAccumulators = std::map<uint32_t, NodeLabelAccumulator>;

// A key of the fan-out map: outgoing before incoming, then the global entry (no label) before
// every label, then labels ascending.
struct AdjacencyStatsKey {
  PlannerStatsDirection direction = PlannerStatsDirection::Outgoing;
  std::optional<uint32_t> edge_label_id;

  auto operator<=>(const AdjacencyStatsKey&) const = default;
};
// Per key, the counted nodes with their edges, ascending by node id and each node once: a
// sorted list rather than a map, since a flush counts millions of edges into it.
using NodeFanouts = std::vector<NodeFanoutFrequency>;
using AdjacencyFanoutCounts = std::map<AdjacencyStatsKey, NodeFanouts>;

// The end positions (exclusive) of the equi-depth buckets over n sorted values: k = min(n, 64)
// buckets, bucket i ending at ceil(n (i + 1) / k).
std::vector<uint64_t> equi_depth_bucket_ends(uint64_t n);
// The bucket rule over sorted keys.
std::vector<RangeBucket> build_equi_depth_buckets(std::span<const NumericRangeSortKey> sorted);

// The statistics of a declared range index (of kind Range) from the keys of its entries, in any
// order.
RangeIndexPlannerStats build_range_index_stats(const SecondaryIndexDeclaration& declaration,
                                               std::span<const NumericRangeSortKey> keys,
                                               bool sidecar_present);
// The same from the sorted entries of a range sidecar just built: it was present at the build.
RangeIndexPlannerStats collect_range_index_stats(const SecondaryIndexDeclaration& declaration,
                                                 std::span<const NumericRangeSortKey> sorted_keys);

// The equality index summary from the posting count of each value group (hash ascending).
EqualityIndexPlannerStats build_equality_index_stats(const SecondaryIndexDeclaration& declaration,
                                                     const std::map<uint64_t, uint64_t>& group_counts,
                                                     bool sidecar_present);

void accumulate_node_label(NodeLabelAccumulators& map, uint64_t node_id, uint32_t label_id,
                           int64_t updated_at_ms);
// One entry per label, ascending; consumes the accumulators' time lists.
std::vector<NodeLabelPlannerStats> collect_stats_map_records(NodeLabelAccumulators&& map);
std::vector<TimestampPlannerStats> collect_stats_map_entries(const NodeLabelAccumulators& map);
std::optional<TimestampPlannerStats> build_label_timestamp_stats(uint32_t label_id,
                                                                 const NodeLabelAccumulator& acc);

// One entry per key with counted nodes, in key order.
std::vector<AdjacencyPlannerStats> collect_adjacency_planner_stats(AdjacencyFanoutCounts&& map);
AdjacencyPlannerStats build_adjacency_planner_stats(const AdjacencyStatsKey& key,
                                                    const NodeFanouts& counts);

}  // namespace quarvelle
