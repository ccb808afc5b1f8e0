/*
 * Answers time-window and numeric-range questions from stored summaries, giving a count and
 * whether it is exact. Both estimators follow the same path: settle the empty, disjoint and fully
 * contained cases from the minimum and maximum, then add up the buckets that overlap the request.
 * For times, a caller combines the total over the summarised segments with direct probes of the
 * segments that next_segment_needing_timestamp_probe returns. Numeric ranges are answered for one
 * segment at a time.
 */
#include "plan/probe_statistics.h"
#include "core/bounds.h"

#include <algorithm>
#include <limits>

namespace quarvelle {

namespace {

// `ids` must be ascending, otherwise the binary search can miss an id.
bool contains_sorted(const std::vector<uint64_t>& ids, uint64_t id) {
  return std::binary_search(ids.begin(), ids.end(), id);
}

// A key that no value at or above the lower bound can be.
bool below_lower(const NumericRangeSortKey& key, const RangeKeyBound& lower) {
  switch (lower.kind) {
    case RangeKeyBound::Kind::Included: return key < lower.key;
    // An excluded bound rules out its own key as well: with 5 excluded, key 5 is below; with 5
    // included, it is not.
    case RangeKeyBound::Kind::Excluded: return !(lower.key < key);
    case RangeKeyBound::Kind::Unbounded: return false;
  }
  return false;
}

bool above_upper(const NumericRangeSortKey& key, const RangeKeyBound& upper) {
  return upper.passed_by(key);
}

bool bounded(const RangeKeyBound& b) { return b.kind != RangeKeyBound::Kind::Unbounded; }

}  // namespace

bool timestamp_statistics_usable(const SecondaryIndexRuntime* runtime, uint32_t label_id) {
  if (runtime == nullptr) return false;
  const auto it = runtime->timestamp_aggregates.find(label_id);
  // Without an aggregate for the label, non-empty general coverage is enough: the label then
  // counts as having no rows there.
  if (it == runtime->timestamp_aggregates.end()) return !runtime->stats_coverage.covered.empty();
  // Segments holding nodes of the label without their times are left out of the coverage and
  // probed directly.
  return !it->second.segment_stats.empty();
}

std::optional<size_t> next_segment_needing_timestamp_probe(std::span<const SegmentHandle> segments,
                                                           const SecondaryIndexRuntime& runtime,
                                                           uint32_t label_id, size_t from) {
  const auto it = runtime.timestamp_aggregates.find(label_id);
  // The label's own coverage takes precedence over the general one, because a segment may be
  // covered in general and still lack this label's times.
  const std::vector<uint64_t>& covered = it != runtime.timestamp_aggregates.end()
                                             ? it->second.coverage.covered
                                             : runtime.stats_coverage.covered;
  // Returns a position, not a segment id; to continue the walk, pass the returned position plus
  // one as `from`.
  for (size_t i = from; i < segments.size(); ++i) {
    if (!contains_sorted(covered, segments[i]->segment_id)) return i;
  }
  return std::nullopt;
}

StatsEstimate timestamp_summary_estimate(std::optional<int64_t> min_ms, std::optional<int64_t> max_ms,
                                         uint64_t rows, std::span<const TimestampBucket> buckets,
                                         int64_t lower_ms, int64_t upper_ms) {
  if (upper_ms < lower_ms || rows == 0) return {0, true};
  // An unknown end proves nothing, so each comparison needs its value present.
  if ((max_ms && *max_ms < lower_ms) || (min_ms && *min_ms > upper_ms)) return {0, true};
  if (min_ms && max_ms && *min_ms >= lower_ms && *max_ms <= upper_ms) return {rows, true};
  // With no buckets to narrow it, the full row count stands as an inexact upper figure.
  if (buckets.empty()) return {rows, false};
  uint64_t sum = 0;
  bool exact = true;
  // A bucket stores only its upper end; its start is the previous bucket's upper end, or min_ms
  // for the first. With min 0, max 30 and buckets of 10 rows ending at 10, 20 and 30, the window
  // [12, 18] overlaps only the second and gives 10, inexact. The window [10, 20] touches all three
  // and gives 30, since a shared edge counts for both neighbours.
  std::optional<int64_t> start = min_ms;
  for (const TimestampBucket& b : buckets) {
    const bool overlaps = b.upper_ms >= lower_ms && (!start || *start <= upper_ms);
    if (overlaps) {
      sum = saturating_add(sum, b.count);
      // One partly covered bucket makes the whole sum inexact, and so does an overlapping first
      // bucket whose start is unknown.
      exact = exact && start && *start >= lower_ms && b.upper_ms <= upper_ms;
    }
    start = b.upper_ms;
  }
  // The sum is capped at the summary's row count.
  return {std::min(rows, sum), exact};
}

StatsEstimate timestamp_stats_estimate(const SecondaryIndexRuntime& runtime, uint32_t label_id,
                                       int64_t lower_ms, int64_t upper_ms) {
  const auto it = runtime.timestamp_aggregates.find(label_id);
  // This zero means something only where timestamp_statistics_usable holds; segments outside the
  // coverage are not part of the total.
  if (it == runtime.timestamp_aggregates.end()) return {0, true};
  StatsEstimate total{0, true};
  for (const auto& [segment, s] : it->second.segment_stats) {
    const StatsEstimate part =
        timestamp_summary_estimate(s.min_ms, s.max_ms, s.count, s.buckets, lower_ms, upper_ms);
    total.count = saturating_add(total.count, part.count);
    total.exact = total.exact && part.exact;
  }
  return total;
}

bool stats_range_within_bounds(const std::optional<NumericRangeSortKey>& low,
                               const std::optional<NumericRangeSortKey>& high,
                               const RangeKeyBound& lower, const RangeKeyBound& upper) {
  // Comparing the low end with the lower bound alone, and the high end with the upper alone, is
  // enough because low does not exceed high.
  const bool low_inside = !bounded(lower) || (low && !below_lower(*low, lower));
  const bool high_inside = !bounded(upper) || (high && !above_upper(*high, upper));
  return low_inside && high_inside;
}

std::optional<StatsEstimate> range_stats_estimate(const RangeIndexSegmentStats& s,
                                                  const RangeKeyBound& lower,
                                                  const RangeKeyBound& upper) {
  if (s.total_entries == 0) return StatsEstimate{0, true};
  // A reversed range is empty, and so is a single-point range unless both ends are included: [5,
  // 5] can match, (5, 5] cannot. The bounds must be known to be bounded before their keys are
  // compared.
  if (bounded(lower) && bounded(upper) &&
      (upper.key < lower.key ||
       (lower.key == upper.key && !(lower.kind == RangeKeyBound::Kind::Included &&
                                    upper.kind == RangeKeyBound::Kind::Included)))) {
    return StatsEstimate{0, true};
  }
  if (s.max_key && below_lower(*s.max_key, lower)) return StatsEstimate{0, true};
  if (s.min_key && above_upper(*s.min_key, upper)) return StatsEstimate{0, true};
  if (s.min_key && s.max_key && stats_range_within_bounds(s.min_key, s.max_key, lower, upper)) {
    return StatsEstimate{s.total_entries, true};
  }
  if (s.buckets.empty()) return StatsEstimate{s.total_entries, false};
  uint64_t sum = 0;
  bool exact = true;
  // Starts at min_key and then trails each bucket's upper key, serving as the next bucket's lower
  // end. With min 0, max 20, buckets of 10 entries ending at 10 and 20, and no upper bound, a
  // lower bound excluding 10 skips the first bucket and gives 10. Including 10 counts both and
  // gives 20. Neither is exact.
  std::optional<NumericRangeSortKey> previous = s.min_key;
  for (const RangeBucket& b : s.buckets) {
    const bool skipped = below_lower(b.upper_key, lower) || (previous && above_upper(*previous, upper));
    if (!skipped) {
      sum = saturating_add(sum, b.count);
      exact = exact && stats_range_within_bounds(previous, b.upper_key, lower, upper);
    }
    previous = b.upper_key;
  }
  return StatsEstimate{std::min(s.total_entries, sum), exact};
}

std::optional<StatsEstimate> range_stats_estimate(const SecondaryIndexRuntime* runtime,
                                                  uint64_t index_id, uint64_t segment_id,
                                                  const RangeKeyBound& lower,
                                                  const RangeKeyBound& upper) {
  // No value means the statistics know nothing here, which callers must keep apart from an exact
  // zero.
  if (runtime == nullptr) return std::nullopt;
  const auto index = runtime->range_indexes.find(index_id);
  if (index == runtime->range_indexes.end()) return std::nullopt;
  const auto segment = index->second.segment_stats.find(segment_id);
  if (segment == index->second.segment_stats.end()) return std::nullopt;
  return range_stats_estimate(segment->second, lower, upper);
}

}  // namespace quarvelle
