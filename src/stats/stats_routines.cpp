/*
 * Turns raw counts and keys into bounded planner statistics: value summaries for equality and
 * range indexes, per-label node summaries, and fan-out summaries per adjacency key. Range keys and
 * node timestamps share one path: sort a copy, ask equi_depth_bucket_ends for the cut positions,
 * and record each bucket's last value and depth. For nodes, accumulate_node_label is called per
 * node and label, then the two collect_stats_map functions read the result. The timestamp pass
 * must come before collect_stats_map_records, which empties the time lists.
 */
#include "stats/stats_routines.h"

#include <algorithm>

namespace quarvelle {

namespace {

// Rounds up through the remainder rather than by adding b - 1 first, which could wrap for a large
// a. b must not be zero.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// ceil(n * i / k) without overflow: n * i can exceed 64 bits for huge n.
uint64_t bucket_end(uint64_t n, uint64_t i, uint64_t k) {
  const unsigned __int128 product = static_cast<unsigned __int128>(n) * i;
  // The quotient fits 64 bits because callers keep i <= k, so it is at most n. For n = 100 and k =
  // 64, buckets 1, 2 and 3 end at 2, 4 and 5.
  const auto quotient = static_cast<uint64_t>(product / k);
  return quotient + (product % k != 0 ? 1 : 0);
}

template <typename T>
std::vector<ValueFrequency> top_frequencies(const std::map<uint64_t, T>& counts) {
  std::vector<ValueFrequency> top;
  top.reserve(counts.size());
  for (const auto& [hash, count] : counts) top.push_back(ValueFrequency{hash, count});
  // The map is ascending by hash, so a stable sort by count keeps equal counts hash-ascending.
  std::stable_sort(top.begin(), top.end(),
                   [](const ValueFrequency& a, const ValueFrequency& b) { return a.count > b.count; });
  // Cutting before the sort would keep the lowest hashes instead of the highest counts.
  if (top.size() > kMaxTopEntries) top.resize(kMaxTopEntries);
  return top;
}

}  // namespace

std::vector<uint64_t> equi_depth_bucket_ends(uint64_t n) {
  // With k no larger than n the ends strictly rise, so no bucket is empty, and the last end is
  // exactly n. For n = 0, k is 0 and the loop never runs, so bucket_end never divides by zero.
  const uint64_t k = std::min(n, kMaxHistogramBuckets);
  std::vector<uint64_t> ends;
  ends.reserve(static_cast<size_t>(k));
  for (uint64_t i = 1; i <= k; ++i) ends.push_back(bucket_end(n, i, k));
  return ends;
}

std::vector<RangeBucket> build_equi_depth_buckets(std::span<const NumericRangeSortKey> sorted) {
  std::vector<RangeBucket> buckets;
  uint64_t start = 0;
  for (uint64_t end : equi_depth_bucket_ends(sorted.size())) {
    // The bound is the bucket's last key, inclusive, which is its largest only if the input is
    // ascending. Ends are exclusive and at least 1, so end - 1 is a valid index. A run of equal
    // keys may span several buckets, giving them the same bound.
    buckets.push_back(RangeBucket{sorted[end - 1], end - start});
    start = end;
  }
  return buckets;
}

RangeIndexPlannerStats build_range_index_stats(const SecondaryIndexDeclaration& declaration,
                                               std::span<const NumericRangeSortKey> keys,
                                               bool sidecar_present) {
  std::vector<NumericRangeSortKey> sorted(keys.begin(), keys.end());
  std::sort(sorted.begin(), sorted.end());
  RangeIndexPlannerStats stats;
  stats.index_id = declaration.index_id;
  stats.target_label_id = declaration.target.label_id;
  stats.prop_key = declaration.target.prop_key;
  stats.total_entries = sorted.size();
  // front and back are undefined on an empty vector; without keys both bounds keep their defaults
  // and the bucket list stays empty.
  if (!sorted.empty()) {
    stats.min_key = sorted.front();
    stats.max_key = sorted.back();
  }
  stats.buckets = build_equi_depth_buckets(sorted);
  stats.sidecar_present_at_build = sidecar_present;
  return stats;
}

RangeIndexPlannerStats collect_range_index_stats(const SecondaryIndexDeclaration& declaration,
                                                 std::span<const NumericRangeSortKey> sorted_keys) {
  return build_range_index_stats(declaration, sorted_keys, true);
}

EqualityIndexPlannerStats build_equality_index_stats(const SecondaryIndexDeclaration& declaration,
                                                     const std::map<uint64_t, uint64_t>& group_counts,
                                                     bool sidecar_present) {
  EqualityIndexPlannerStats stats;
  stats.index_id = declaration.index_id;
  stats.target_label_id = declaration.target.label_id;
  stats.prop_key = declaration.target.prop_key;
  for (const auto& [hash, count] : group_counts) {
    stats.total_postings += count;
    stats.max_group_postings = std::max(stats.max_group_postings, count);
  }
  // Counts every group, while the top list below is cut to kMaxTopEntries, so the two sizes can
  // differ.
  stats.value_group_count = group_counts.size();
  stats.top_value_hashes = top_frequencies(group_counts);
  stats.sidecar_present_at_build = sidecar_present;
  return stats;
}

void accumulate_node_label(NodeLabelAccumulators& map, uint64_t node_id, uint32_t label_id,
                           int64_t updated_at_ms) {
  // The first node of a label creates its accumulator here, with a zero count and unset bounds.
  // Unset is distinct from 0, so a first node id or time of 0 is still a real bound.
  NodeLabelAccumulator& acc = map[label_id];
  ++acc.node_count;
  acc.min_node_id = acc.min_node_id ? std::min(*acc.min_node_id, node_id) : node_id;
  acc.max_node_id = acc.max_node_id ? std::max(*acc.max_node_id, node_id) : node_id;
  acc.min_updated_at_ms =
      acc.min_updated_at_ms ? std::min(*acc.min_updated_at_ms, updated_at_ms) : updated_at_ms;
  acc.max_updated_at_ms =
      acc.max_updated_at_ms ? std::max(*acc.max_updated_at_ms, updated_at_ms) : updated_at_ms;
  // The histogram needs every value, not just the bounds, so this list grows by one entry per node
  // seen.
  acc.updated_at_values.push_back(updated_at_ms);
}

std::vector<NodeLabelPlannerStats> collect_stats_map_records(NodeLabelAccumulators&& map) {
  std::vector<NodeLabelPlannerStats> out;
  out.reserve(map.size());
  for (auto& [label_id, acc] : map) {
    out.push_back(NodeLabelPlannerStats{label_id, acc.node_count, acc.min_node_id, acc.max_node_id,
                                        acc.min_updated_at_ms, acc.max_updated_at_ms});
    // Swapping with an empty vector releases the memory label by label, where clear() would keep
    // the capacity. Afterwards build_label_timestamp_stats finds no times for the label and
    // returns nullopt.
    std::vector<int64_t>().swap(acc.updated_at_values);
  }
  return out;
}

std::optional<TimestampPlannerStats> build_label_timestamp_stats(uint32_t label_id,
                                                                 const NodeLabelAccumulator& acc) {
  if (acc.updated_at_values.empty()) return std::nullopt;
  // The accumulator is const and its times are in arrival order, so a copy is sorted.
  std::vector<int64_t> sorted = acc.updated_at_values;
  std::sort(sorted.begin(), sorted.end());
  TimestampPlannerStats stats;
  stats.label_id = label_id;
  stats.count = sorted.size();
  stats.min_ms = sorted.front();
  stats.max_ms = sorted.back();
  uint64_t start = 0;
  for (uint64_t end : equi_depth_bucket_ends(sorted.size())) {
    stats.buckets.push_back(TimestampBucket{sorted[end - 1], end - start});
    start = end;
  }
  return stats;
}

std::vector<TimestampPlannerStats> collect_stats_map_entries(const NodeLabelAccumulators& map) {
  std::vector<TimestampPlannerStats> out;
  out.reserve(4);
  for (const auto& [label_id, acc] : map) {
    // A label whose time list is empty gets no entry, so this result can be shorter than the label
    // list.
    if (auto stats = build_label_timestamp_stats(label_id, acc)) out.push_back(std::move(*stats));
  }
  return out;
}

AdjacencyPlannerStats build_adjacency_planner_stats(const AdjacencyStatsKey& key,
                                                    const NodeFanouts& counts) {
  AdjacencyPlannerStats stats;
  stats.direction = key.direction;
  stats.edge_label_id = key.edge_label_id;
  const uint64_t n = counts.size();
  stats.source_node_count = n;
  // Fan-outs are sorted apart from their node ids, since the percentiles need values alone.
  std::vector<uint32_t> sorted;
  sorted.reserve(counts.size());
  for (const NodeFanoutFrequency& c : counts) {
    sorted.push_back(c.count);
    stats.total_edges += c.count;
  }
  std::sort(sorted.begin(), sorted.end());
  if (!sorted.empty()) {
    stats.min_fanout = sorted.front();
    stats.max_fanout = sorted.back();
    // Nearest rank: the value at position ceil(n p / 100) - 1, at least 0, at most n - 1.
    const auto percentile = [&](uint64_t p) {
      // For n = 10, p90 has rank ceil(900 / 100) = 9 and reads index 8, while p99 has rank 10 and
      // reads index 9. With a single node, all three percentiles read index 0.
      const uint64_t rank = std::max<uint64_t>(ceil_div(n * p, 100), 1);
      return sorted[static_cast<size_t>(std::min(rank - 1, n - 1))];
    };
    stats.p50_fanout = percentile(50);
    stats.p90_fanout = percentile(90);
    stats.p99_fanout = percentile(99);
  }
  // The most connected nodes, equal counts by node id (the list's own order, kept by the
  // partial sort's comparison).
  std::vector<NodeFanoutFrequency> hubs = counts;
  const auto before = [](const NodeFanoutFrequency& a, const NodeFanoutFrequency& b) {
    return a.count != b.count ? a.count > b.count : a.node_id < b.node_id;
  };
  const size_t kept = std::min(hubs.size(), kMaxTopEntries);
  // Only the first `kept` places are put in order; the rest are left in unspecified order and
  // dropped by the resize.
  std::partial_sort(hubs.begin(), hubs.begin() + static_cast<std::ptrdiff_t>(kept), hubs.end(), before);
  hubs.resize(kept);
  stats.top_hubs = std::move(hubs);
  return stats;
}

std::vector<AdjacencyPlannerStats> collect_adjacency_planner_stats(AdjacencyFanoutCounts&& map) {
  std::vector<AdjacencyPlannerStats> out;
  out.reserve(4);
  for (const auto& [key, counts] : map) {
    // A key may be present with an empty list; skipping it keeps all-zero summaries out of the
    // result.
    if (!counts.empty()) out.push_back(build_adjacency_planner_stats(key, counts));
  }
  return out;
}

}  // namespace quarvelle
