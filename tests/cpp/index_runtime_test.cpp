// What a read view's index runtime makes of the open segments' statistics: which segments each
// aggregate speaks for, the sums it keeps, and how far newer segments shadow older ones.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "stats/index_runtime.h"

namespace quarvelle {
namespace {

// The declaration, the statistics entry, the fingerprint and the sidecar state key are all built
// from these two ids, so they agree with each other unless a test changes one of them.
constexpr uint64_t kIndex = 7;
constexpr uint32_t kLabel = 5;

// The default key has to equal the one in `equality_entry` and in the fingerprint of `stats_with`,
// or the matching case would no longer count as covered.
SecondaryIndexDeclaration ready_equality(std::string key = "age") {
  SecondaryIndexDeclaration d;
  d.index_id = kIndex;
  d.target.entity = SecondaryIndexTarget::Entity::NodeProperty;
  d.target.label_id = kLabel;
  d.target.prop_key = std::move(key);
  d.kind = SecondaryIndexKind::Equality;
  d.state = SecondaryIndexState::Ready;
  return d;
}

// The totals are fixed and do not follow from `top`: a caller may pass any hashes and still gets
// 10 postings in 4 groups, the largest of 5. Tests that sum over segments rely on these numbers.
EqualityIndexPlannerStats equality_entry(std::vector<ValueFrequency> top = {}) {
  EqualityIndexPlannerStats e;
  e.index_id = kIndex;
  e.target_label_id = kLabel;
  e.prop_key = "age";
  e.total_postings = 10;
  e.value_group_count = 4;
  e.max_group_postings = 5;
  e.top_value_hashes = std::move(top);
  e.sidecar_present_at_build = true;
  return e;
}

// Statistics of one segment carrying the equality entry and the matching fingerprint.
std::shared_ptr<SegmentPlannerStatsV1> stats_with(EqualityIndexPlannerStats entry) {
  auto s = std::make_shared<SegmentPlannerStatsV1>();
  // The fingerprint's key is a literal, not taken from `entry`, so a case that changes the entry's
  // key leaves the fingerprint naming "age".
  s->declared_indexes.push_back(DeclaredIndexStatsFingerprint{kIndex, 0, 0, kLabel, "age"});
  s->equality_index_stats.push_back(std::move(entry));
  return s;
}

// The last field points at the segment's tombstones; null means that the test gives none.
SegmentStatsInput loaded(uint64_t id, std::shared_ptr<const SegmentPlannerStatsV1> stats) {
  return SegmentStatsInput{id, PlannerStatsLoad::Kind::Loaded, std::move(stats), nullptr};
}

SegmentStatsInput absent(uint64_t id) {
  return SegmentStatsInput{id, PlannerStatsLoad::Kind::Absent, nullptr, nullptr};
}

// The map holds a state for one segment only. A test that wants two covered segments has to add
// the second key itself.
SidecarStateMap states_of(uint64_t segment, RecordedSidecarState state) {
  return SidecarStateMap{{SidecarStateMapKey{segment, kIndex, 0, 0}, state}};
}

TEST(IndexRuntime, EmptyInputsGiveEmptyAggregatesAndAReadyIndexAnEmptyEntry) {
  const SecondaryIndexRuntime none = build_secondary_index_runtime(1, {}, {}, {});
  EXPECT_EQ(none.runtime_generation, 1u);
  EXPECT_EQ(none.segment_count, 0u);
  EXPECT_EQ(none.node_total, 0u);
  EXPECT_TRUE(none.equality_indexes.empty());
  EXPECT_TRUE(none.label_aggregates.empty());
  EXPECT_TRUE(none.stats_coverage.complete());

  // Declaring the index is enough to get a runtime entry: with no segments its total is 0 and all
  // three coverage lists are empty.
  const std::vector<SecondaryIndexDeclaration> decls = {ready_equality()};
  const SecondaryIndexRuntime one = build_secondary_index_runtime(2, {}, decls, {});
  // ASSERT rather than EXPECT, because the `at` below would throw if the entry were missing.
  ASSERT_EQ(one.equality_indexes.size(), 1u);
  const EqualityIndexRuntime& e = one.equality_indexes.at(kIndex);
  EXPECT_EQ(e.total_postings, 0u);
  EXPECT_TRUE(e.coverage.covered.empty() && e.coverage.uncovered.empty() && e.coverage.excluded.empty());
}

// Each case decides how one segment stands towards the index.
struct CoverageCase {
  const char* name;
  PlannerStatsLoad::Kind load;
  // False leaves the statistics loaded but without an entry for the index, which is a different
  // case from an entry that cannot be used.
  bool has_entry;
  bool present_at_build;
  std::string entry_key;
  bool fingerprint;
  RecordedSidecarState state;
  enum { Covered, Uncovered, Excluded } expect;
};

TEST(IndexRuntime, EachSegmentIsCoveredUncoveredOrExcludedForAnIndex) {
  using K = PlannerStatsLoad::Kind;
  using S = RecordedSidecarState;
  // Every row after the first changes one thing from "matching". A segment is uncovered when its
  // statistics say nothing about the index, because they did not load or hold no entry. It is
  // excluded when an entry exists but cannot be relied on: no sidecar at build, a recorded state
  // other than Available, another property key, or no fingerprint.
  const std::vector<CoverageCase> cases = {
      {"matching", K::Loaded, true, true, "age", true, S::Available, CoverageCase::Covered},
      {"no statistics", K::Absent, true, true, "age", true, S::Available, CoverageCase::Uncovered},
      {"invalid statistics", K::Invalid, true, true, "age", true, S::Available, CoverageCase::Uncovered},
      {"built before the index", K::Loaded, false, true, "age", true, S::Available, CoverageCase::Uncovered},
      {"no sidecar at build", K::Loaded, true, false, "age", true, S::Available, CoverageCase::Excluded},
      {"sidecar missing", K::Loaded, true, true, "age", true, S::Missing, CoverageCase::Excluded},
      {"sidecar unavailable", K::Loaded, true, true, "age", true, S::Unavailable, CoverageCase::Excluded},
      {"sidecar unrecorded", K::Loaded, true, true, "age", true, S::Unrecorded, CoverageCase::Excluded},
      {"another key", K::Loaded, true, true, "height", true, S::Available, CoverageCase::Excluded},
      {"no fingerprint", K::Loaded, true, true, "age", false, S::Available, CoverageCase::Excluded},
  };
  const std::vector<SecondaryIndexDeclaration> decls = {ready_equality()};
  for (const CoverageCase& c : cases) {
    SCOPED_TRACE(c.name);
    EqualityIndexPlannerStats entry = equality_entry();
    entry.sidecar_present_at_build = c.present_at_build;
    entry.prop_key = c.entry_key;
    auto stats = stats_with(entry);
    // The helper always adds both the entry and the fingerprint, so a case that lacks one has it
    // taken out here.
    if (!c.has_entry) stats->equality_index_stats.clear();
    if (!c.fingerprint) stats->declared_indexes.clear();
    // Only a Loaded input carries statistics; for Absent and Invalid the pointer is null, whatever
    // the other fields of the case say.
    const std::vector<SegmentStatsInput> inputs = {
        SegmentStatsInput{3, c.load, c.load == PlannerStatsLoad::Kind::Loaded ? stats : nullptr, nullptr}};
    const SecondaryIndexRuntime rt = build_secondary_index_runtime(1, inputs, decls, states_of(3, c.state));
    const SegmentCoverage& cov = rt.equality_indexes.at(kIndex).coverage;
    const std::vector<uint64_t> three = {3};
    // All three lists are compared in full, so segment 3 must appear in the expected one and in
    // neither of the others.
    EXPECT_EQ(cov.covered, c.expect == CoverageCase::Covered ? three : std::vector<uint64_t>{});
    EXPECT_EQ(cov.uncovered, c.expect == CoverageCase::Uncovered ? three : std::vector<uint64_t>{});
    EXPECT_EQ(cov.excluded, c.expect == CoverageCase::Excluded ? three : std::vector<uint64_t>{});
    // An excluded segment's entry still says 10 postings, and this checks that they stay out of
    // the sum.
    EXPECT_EQ(rt.equality_indexes.at(kIndex).total_postings, c.expect == CoverageCase::Covered ? 10u : 0u);
  }
}

TEST(IndexRuntime, CoveredSegmentsAddUpAndOnlyTheFirstEntryOfAnIndexCounts) {
  auto newer = stats_with(equality_entry({{0xabc, 3}, {0x1, 2}}));
  // A second entry for the same index in the same segment. Its numbers are large so that counting
  // it by mistake would show: the total would be 1020 instead of 20.
  EqualityIndexPlannerStats repeat = equality_entry({{0xabc, 100}});
  repeat.total_postings = 1000;
  newer->equality_index_stats.push_back(repeat);
  auto older = stats_with(equality_entry({{0xabc, 4}}));
  older->equality_index_stats[0].max_group_postings = 9;
  // Inputs run from the newest segment to the oldest, while the coverage lists checked below come
  // back in ascending id order.
  const std::vector<SegmentStatsInput> inputs = {loaded(4, newer), loaded(2, older), absent(1)};
  SidecarStateMap states = states_of(4, RecordedSidecarState::Available);
  states.emplace(SidecarStateMapKey{2, kIndex, 0, 0}, RecordedSidecarState::Available);
  const std::vector<SecondaryIndexDeclaration> decls = {ready_equality()};
  const SecondaryIndexRuntime rt = build_secondary_index_runtime(1, inputs, decls, states);

  EXPECT_EQ(rt.segment_count, 3u);
  EXPECT_EQ(rt.merged_segment_count, 2u);
  EXPECT_EQ(rt.absent_stats_segment_count, 1u);
  EXPECT_EQ(rt.stats_coverage.covered, (std::vector<uint64_t>{2, 4}));
  EXPECT_EQ(rt.stats_coverage.uncovered, (std::vector<uint64_t>{1}));
  const EqualityIndexRuntime& e = rt.equality_indexes.at(kIndex);
  EXPECT_EQ(e.coverage.covered, (std::vector<uint64_t>{2, 4}));
  EXPECT_EQ(e.coverage.uncovered, (std::vector<uint64_t>{1}));
  // Postings add up as 10 + 10 and groups as 4 + 4, so a value present in both segments counts as
  // two groups. The largest group is a maximum, max(5, 9) = 9, not a sum.
  EXPECT_EQ(e.total_postings, 20u);
  EXPECT_EQ(e.value_group_count, 8u);
  EXPECT_EQ(e.max_group_postings, 9u);
  // Counts for the same hash are added across segments: 0xabc gets 3 + 4 = 7, without the 100 of
  // the repeated entry. The per-segment figures below stay unmerged.
  EXPECT_EQ(e.top_values, (std::map<uint64_t, uint64_t>{{0x1, 2}, {0xabc, 7}}));
  EXPECT_EQ(e.segment_stats.at(4).top_values.at(0xabc), 3u);
  EXPECT_EQ(e.segment_stats.at(4).top_postings, 5u);
  EXPECT_EQ(e.segment_stats.at(2).top_values.at(0xabc), 4u);
}

TEST(IndexRuntime, LabelTimestampAndAdjacencyAggregates) {
  auto a = std::make_shared<SegmentPlannerStatsV1>();
  a->node_label_stats = {{kLabel, 2, 10, 11, std::nullopt, std::nullopt}, {9, 1, 12, 12, 40, 40}};
  a->timestamp_stats = {{9, 1, 40, 40, {{40, 1}}}};
  AdjacencyPlannerStats out;
  out.source_node_count = 2;
  out.total_edges = 6;
  out.max_fanout = 5;
  out.top_hubs = {{10, 5}, {11, 1}};
  a->adjacency_stats = {out};
  auto b = std::make_shared<SegmentPlannerStatsV1>();
  b->node_label_stats = {{kLabel, 1, 3, 3, 17, 17}};
  b->timestamp_stats = {{kLabel, 1, 17, 17, {{17, 1}}}};
  // `out` is reused, so the second segment also reports 6 edges; only its hubs and largest fanout
  // differ.
  out.top_hubs = {{10, 5}};
  out.max_fanout = 7;
  b->adjacency_stats = {out};
  const std::vector<SegmentStatsInput> inputs = {loaded(2, a), loaded(1, b)};
  const SecondaryIndexRuntime rt = build_secondary_index_runtime(1, inputs, {}, {});

  const LabelStatsAggregate& label = rt.label_aggregates.at(kLabel);
  // Counts add up, 2 + 1 = 3, while the id bounds widen to take in both segments: the minimum of
  // 10 and 3, the maximum of 11 and 3.
  EXPECT_EQ(label.node_count, 3u);
  EXPECT_EQ(label.min_node_id, 3u);
  EXPECT_EQ(label.max_node_id, 11u);
  EXPECT_EQ(label.min_updated_at_ms, 17);  // an absent minimum leaves the other in place
  // Segment 2 has nodes of the label but no times for it: left out of the label's times.
  const TimestampStatsAggregate& times = rt.timestamp_aggregates.at(kLabel);
  EXPECT_EQ(times.coverage.covered, (std::vector<uint64_t>{1}));
  EXPECT_EQ(times.coverage.excluded, (std::vector<uint64_t>{2}));
  EXPECT_EQ(rt.timestamp_aggregates.at(9).coverage.covered, (std::vector<uint64_t>{2}));
  const AdjacencyStatsAggregate& adj = rt.adjacency_aggregates.at({PlannerStatsDirection::Outgoing, std::nullopt});
  // Edges are summed, 6 + 6, and the fanout is the larger of 5 and 7. Node 10 is a hub in both
  // segments, so its counts add to 10; node 11 keeps its 1.
  EXPECT_EQ(adj.total_edges, 12u);
  EXPECT_EQ(adj.max_fanout, 7u);
  EXPECT_EQ(adj.top_hubs, (std::vector<NodeFanoutFrequency>{{10, 10}, {11, 1}}));
}

TEST(IndexRuntime, MergedHubsKeepTheLargestCountsThenTheSmallerIds) {
  AdjacencyPlannerStats out;
  auto a = std::make_shared<SegmentPlannerStatsV1>();
  auto b = std::make_shared<SegmentPlannerStatsV1>();
  // The two segments share no hub ids, so nothing is summed and 64 candidates compete for the 32
  // places checked below.
  for (uint64_t i = 0; i < 32; ++i) out.top_hubs.push_back({100 + i, 2});
  a->adjacency_stats = {out};
  out.top_hubs.clear();
  // The cast is needed because brace initialisation rejects a narrowing conversion from a
  // non-constant int.
  for (uint64_t i = 0; i < 32; ++i) out.top_hubs.push_back({i, static_cast<uint32_t>(i == 31 ? 3 : 2)});
  b->adjacency_stats = {out};
  const std::vector<SegmentStatsInput> inputs = {loaded(2, a), loaded(1, b)};
  const SecondaryIndexRuntime rt = build_secondary_index_runtime(1, inputs, {}, {});
  const std::vector<NodeFanoutFrequency>& hubs =
      rt.adjacency_aggregates.at({PlannerStatsDirection::Outgoing, std::nullopt}).top_hubs;
  // The checks below index up to 31, so a shorter list has to end the test here.
  ASSERT_EQ(hubs.size(), 32u);
  // Node 31 leads with 3. The rest tie at 2 and go by id, so 0 to 30 fill the other 31 places and
  // ids from 100 up drop out.
  EXPECT_EQ(hubs[0], (NodeFanoutFrequency{31, 3}));
  EXPECT_EQ(hubs[1], (NodeFanoutFrequency{0, 2}));
  EXPECT_EQ(hubs[31], (NodeFanoutFrequency{30, 2}));
}

// A segment of 1000 nodes sampled by 100 ids, the first `hit` of which a newer segment samples
// or tombstones.
TEST(ShadowClasses, GradedFromTheSampleAgainstNewerSegments) {
  struct Case {
    const char* name;
    uint64_t hit;
    bool tombstoned;
    ShadowClass expect;
  };
  // The same 3 hits give Unshadowed when sampled but LightlyShadowed when tombstoned, so the two
  // kinds of evidence are not weighed alike. Among sampled hits, the class changes somewhere
  // between 3 and 5 and again between 5 and 25.
  const std::vector<Case> cases = {
      {"untouched", 0, false, ShadowClass::Unshadowed},
      {"3 sampled by a newer segment", 3, false, ShadowClass::Unshadowed},
      {"3 tombstoned by a newer segment", 3, true, ShadowClass::LightlyShadowed},
      {"5 sampled", 5, false, ShadowClass::LightlyShadowed},
      {"25 sampled", 25, false, ShadowClass::HeavilyShadowed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto old_stats = std::make_shared<SegmentPlannerStatsV1>();
    old_stats->node_count = 1000;
    // Ids 0, 10, ... 990. The hits below use the same multiples of 10, so each one matches a
    // sampled id.
    for (uint64_t i = 0; i < 100; ++i) old_stats->node_id_sample.push_back(i * 10);
    auto new_stats = std::make_shared<SegmentPlannerStatsV1>();
    new_stats->node_count = 50;
    // The input keeps only a pointer to this map, so it has to outlive the call that computes the
    // classes.
    TombstoneMap tombstones;
    for (uint64_t i = 0; i < c.hit; ++i) {
      if (c.tombstoned) {
        tombstones.emplace(i * 10, TombstoneValue{});
      } else {
        new_stats->node_id_sample.push_back(i * 10);
      }
    }
    // Fills the newer sample up to 8 ids, since a segment with too small a sample is Unassessed.
    // Ids from 5000 up cannot match the older sample, which ends at 990. With 25 hits nothing is
    // added.
    for (uint64_t i = 0; new_stats->node_id_sample.size() < 8; ++i) new_stats->node_id_sample.push_back(5000 + i);
    const std::vector<SegmentStatsInput> inputs = {
        SegmentStatsInput{2, PlannerStatsLoad::Kind::Loaded, new_stats, &tombstones}, loaded(1, old_stats)};
    const std::map<uint64_t, ShadowClass> classes = compute_shadow_classes(inputs);
    // No segment is newer than 2, so its class is the same in every case.
    EXPECT_EQ(classes.at(2), ShadowClass::Unshadowed);
    EXPECT_EQ(classes.at(1), c.expect);
  }
}

TEST(ShadowClasses, UnassessedWithoutEnoughSampleOrBehindASegmentWithoutStatistics) {
  auto small = std::make_shared<SegmentPlannerStatsV1>();
  small->node_count = 10;
  // Five sampled ids are too few to grade this segment, while the eight of `full` are enough.
  small->node_id_sample = {1, 2, 3, 4, 5};
  auto full = std::make_shared<SegmentPlannerStatsV1>();
  full->node_count = 8;
  full->node_id_sample = {11, 12, 13, 14, 15, 16, 17, 18};
  EXPECT_EQ(compute_shadow_classes(std::vector{loaded(1, small)}).at(1), ShadowClass::Unassessed);
  EXPECT_EQ(compute_shadow_classes(std::vector{loaded(1, full)}).at(1), ShadowClass::Unshadowed);
  // `full` is graded when alone. Behind a segment without statistics it is not, because what that
  // segment overwrites is unknown.
  const std::map<uint64_t, ShadowClass> behind = compute_shadow_classes(std::vector{absent(2), loaded(1, full)});
  EXPECT_EQ(behind.at(2), ShadowClass::Unassessed);
  EXPECT_EQ(behind.at(1), ShadowClass::Unassessed);
}

}  // namespace
}  // namespace quarvelle
