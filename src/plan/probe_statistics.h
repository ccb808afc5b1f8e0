// What the planner statistics of a read view say about a node time window or a numeric range on
// one segment, without reading the segment: the bucket estimates of the updated_at summaries and
// of the range-index summaries, and which segments the statistics leave to a direct probe.
// Statistics only ever estimate; an answer marked exact is one the buckets settle completely.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "access/read_snapshot.h"
#include "core/range_key.h"
#include "stats/index_runtime.h"

namespace quarvelle {

struct StatsEstimate {
  uint64_t count = 0;
  bool exact = false;

  bool operator==(const StatsEstimate&) const = default;
};

// --- node updated_at windows ---

// Whether the timestamp estimate of the label can come from statistics: the label has
// per-segment summaries, or it has no aggregate at all while the statistics cover some segment
// (which then holds no node of the label).
bool timestamp_statistics_usable(const SecondaryIndexRuntime* runtime, uint32_t label_id);

// The position in `segments`, from `from` on, of the next segment whose statistics do not speak
// for the label's times (and which must therefore be probed), or none.
std::optional<size_t> next_segment_needing_timestamp_probe(std::span<const SegmentHandle> segments,
                                                           const SecondaryIndexRuntime& runtime,
                                                           uint32_t label_id, size_t from = 0);

// One segment summary's share of [lower_ms, upper_ms] (both inclusive). `min_ms` and `max_ms`
// absent when unknown.
StatsEstimate timestamp_summary_estimate(std::optional<int64_t> min_ms, std::optional<int64_t> max_ms,
                                         uint64_t rows, std::span<const TimestampBucket> buckets,
                                         int64_t lower_ms, int64_t upper_ms);

// The sum over every segment the label's statistics cover (saturating); exact only when every
// summary's share is.
StatsEstimate timestamp_stats_estimate(const SecondaryIndexRuntime& runtime, uint32_t label_id,
                                       int64_t lower_ms, int64_t upper_ms);

// --- numeric ranges of declared range indexes ---

// Whether both ends of [low, high] lie inside the bounds; an absent end only inside an unbounded
// bound.
bool stats_range_within_bounds(const std::optional<NumericRangeSortKey>& low,
                               const std::optional<NumericRangeSortKey>& high,
                               const RangeKeyBound& lower, const RangeKeyBound& upper);

// The segment's entries of the index inside the bounds, by its statistics; none when the
// statistics hold nothing for the index or the segment.
std::optional<StatsEstimate> range_stats_estimate(const SecondaryIndexRuntime* runtime,
                                                  uint64_t index_id, uint64_t segment_id,
                                                  const RangeKeyBound& lower,
                                                  const RangeKeyBound& upper);
std::optional<StatsEstimate> range_stats_estimate(const RangeIndexSegmentStats& stats,
                                                  const RangeKeyBound& lower,
                                                  const RangeKeyBound& upper);

}  // namespace quarvelle
