// Estimates drawn from planner statistics alone: the updated_at bucket summaries and the range
// index summaries of one segment.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/prop_value.h"
#include "plan/probe_statistics.h"

namespace quarvelle {
namespace {

// Both bounds are inclusive; expected pairs a row count with whether that count is exact.
struct TimeCase {
  const char* name;
  int64_t lower, upper;
  StatsEstimate expected;
};

class TimestampSummary : public testing::TestWithParam<TimeCase> {};

// Rows updated in [100, 400]: buckets (100, 200] 10, (200, 300] 20, (300, 400] 30, the first
// starting at min_ms 100.
TEST_P(TimestampSummary, BucketsOverlappingTheWindow) {
  const TimeCase& c = GetParam();
  const std::vector<TimestampBucket> buckets = {{200, 10}, {300, 20}, {400, 30}};
  // 100, 400 and 60 are the summary's minimum, maximum and total. The estimate adds the whole
  // count of each bucket the window touches: [250, 400] touches the second and third, so 20 + 30 =
  // 50, inexact because some of the 20 may lie below 250.
  EXPECT_EQ(timestamp_summary_estimate(100, 400, 60, buckets, c.lower, c.upper), c.expected) << c.name;
}

// In this table a count is exact when the window misses all the rows or covers them all. A bucket
// edge counts toward both neighbours: [100, 200] takes the first bucket and touches the start of
// the second, giving 10 + 20 = 30.
INSTANTIATE_TEST_SUITE_P(
    Windows, TimestampSummary,
    testing::Values(TimeCase{"empty window", 300, 200, {0, true}},
                    TimeCase{"before the rows", 0, 99, {0, true}},
                    TimeCase{"after the rows", 401, 900, {0, true}},
                    TimeCase{"whole summary", 100, 400, {60, true}},
                    TimeCase{"a bucket ending at the lower bound", 200, 400, {60, false}},
                    TimeCase{"cutting into a bucket", 250, 400, {50, false}},
                    TimeCase{"one bucket cut on both sides", 210, 220, {20, false}},
                    TimeCase{"the first bucket from min_ms", 100, 200, {30, false}}),
    [](const testing::TestParamInfo<TimeCase>& info) {
      // gtest accepts only letters, digits and underscores in these names, so the spaces have to
      // go.
      std::string name = info.param.name;
      for (char& ch : name) ch = ch == ' ' ? '_' : ch;
      return name;
    });

TEST(TimestampSummary, WithoutBucketsOrBounds) {
  // With no buckets to narrow it, a window inside [100, 400] gets the full total, marked inexact;
  // a total of 0 is still exact.
  EXPECT_EQ(timestamp_summary_estimate(100, 400, 60, {}, 150, 160), (StatsEstimate{60, false}));
  EXPECT_EQ(timestamp_summary_estimate(100, 400, 0, {}, 0, 1000), (StatsEstimate{0, true}));
  // Without a known start the first bucket overlaps any window that reaches it, never exactly.
  const std::vector<TimestampBucket> buckets = {{200, 10}, {300, 20}};
  EXPECT_EQ(timestamp_summary_estimate(std::nullopt, 300, 30, buckets, 0, 150), (StatsEstimate{10, false}));
}

// Dereferences the encoder's result unchecked, so v must be a value that has a range key.
NumericRangeSortKey key(int64_t v) { return *encode_numeric_range_key(PropValue::integer(v)); }
RangeKeyBound in(int64_t v) { return RangeKeyBound::included(key(v)); }
RangeKeyBound ex(int64_t v) { return RangeKeyBound::excluded(key(v)); }
RangeKeyBound open() { return RangeKeyBound::unbounded(); }

struct RangeCase {
  const char* name;
  RangeKeyBound lower, upper;
  StatsEstimate expected;
};

class RangeSummary : public testing::TestWithParam<RangeCase> {};

// 60 entries with keys 10 to 40: buckets up to 20 (10 entries), 30 (20) and 40 (30).
TEST_P(RangeSummary, BucketsInsideTheBounds) {
  const RangeCase& c = GetParam();
  RangeIndexSegmentStats s;
  s.total_entries = 60;
  s.min_key = key(10);
  s.max_key = key(40);
  s.buckets = {{key(20), 10}, {key(30), 20}, {key(40), 30}};
  EXPECT_EQ(range_stats_estimate(s, c.lower, c.upper), c.expected) << c.name;
}

// in(20) keeps the first bucket, where key 20 belongs, but other entries there may lie below 20,
// so 60 is inexact. ex(20) rules that bucket out and leaves 20 + 30 = 50.
INSTANTIATE_TEST_SUITE_P(
    Bounds, RangeSummary,
    testing::Values(RangeCase{"lower above upper", in(30), in(20), {0, true}},
                    RangeCase{"equal keys one exclusive", in(20), ex(20), {0, true}},
                    RangeCase{"below the keys", open(), ex(10), {0, true}},
                    RangeCase{"above the keys", ex(40), open(), {0, true}},
                    RangeCase{"whole summary", in(10), in(40), {60, true}},
                    RangeCase{"unbounded", open(), open(), {60, true}},
                    RangeCase{"a bucket ending at the lower bound", in(20), open(), {60, false}},
                    RangeCase{"exclusive lower at a bucket key", ex(20), open(), {50, false}},
                    RangeCase{"cutting into one bucket", in(21), in(29), {20, false}}),
    [](const testing::TestParamInfo<RangeCase>& info) {
      std::string name = info.param.name;
      for (char& ch : name) ch = ch == ' ' ? '_' : ch;
      return name;
    });

TEST(RangeSummary, WithinBoundsAndMissingStatistics) {
  // The bounds must admit both the smallest and the largest key: 5 passes in(5) but not ex(5). An
  // unknown minimum cannot be shown to meet a bounded side, while open sides need no known keys.
  EXPECT_TRUE(stats_range_within_bounds(key(5), key(7), in(5), in(7)));
  EXPECT_FALSE(stats_range_within_bounds(key(5), key(7), ex(5), in(7)));
  EXPECT_FALSE(stats_range_within_bounds(std::nullopt, key(7), in(5), in(7)));
  EXPECT_TRUE(stats_range_within_bounds(std::nullopt, std::nullopt, open(), open()));

  RangeIndexSegmentStats partial;
  partial.total_entries = 9;
  partial.min_key = key(1);
  partial.max_key = key(9);
  // partial has no buckets, and in(3) cuts into its keys 1 to 9, so the total comes back as
  // inexact.
  EXPECT_EQ(range_stats_estimate(partial, in(3), open()), (StatsEstimate{9, false}));

  SecondaryIndexRuntime runtime;
  runtime.range_indexes[4].segment_stats[2] = partial;
  // in(0) lies below the smallest key 1, so all 9 entries qualify exactly. An unknown segment, an
  // unknown index or a null runtime gives an empty result, not a count of zero.
  EXPECT_EQ(range_stats_estimate(&runtime, 4, 2, in(0), open()), (StatsEstimate{9, true}));
  EXPECT_FALSE(range_stats_estimate(&runtime, 4, 3, in(0), open()));
  EXPECT_FALSE(range_stats_estimate(&runtime, 5, 2, in(0), open()));
  EXPECT_FALSE(range_stats_estimate(nullptr, 4, 2, in(0), open()));
}

}  // namespace
}  // namespace quarvelle
