// The shared statistics routines and the flush statistics build: bucket boundaries, percentiles,
// hub and top-value lists, the node id sample, tracked properties and their order.
#include <gtest/gtest.h>

#include <vector>

#include "core/range_key.h"
#include "stats/flush_stats.h"
#include "stats/stats_routines.h"
#include "test_support.h"

namespace quarvelle {
namespace {

// Dereferences the encoder's result unchecked, so use it just for integers that have a key.
NumericRangeSortKey key_of(int64_t v) { return *encode_numeric_range_key(PropValue::integer(v)); }

// The argument order differs from declared_index, which takes the kind before the label; this
// wrapper swaps them so that the kind comes last. The state is left to the helper's default,
// Ready.
SecondaryIndexDeclaration declaration(uint64_t id, SecondaryIndexTarget::Entity entity,
                                      uint32_t label, std::string key, SecondaryIndexKind kind) {
  return test_support::declared_index(id, entity, kind, label, std::move(key));
}

// The expected ends follow ceil(n * (i + 1) / buckets), with one bucket per entry up to 64 and 64
// from there on. For n = 100 the first products are 1.56, 3.13, 4.69 and 6.25, which round up to
// 2, 4, 5 and 7.
TEST(StatsRoutinesTest, EquiDepthBucketsEndWhereTheRuleSays) {
  struct Case {
    uint64_t n;
    size_t buckets;
    std::vector<uint64_t> first_ends;  // exclusive ends of the first buckets
    uint64_t first_count;
  };
  const std::vector<Case> cases = {
      {0, 0, {}, 0},       {1, 1, {1}, 1},           {3, 3, {1, 2, 3}, 1},
      {64, 64, {1, 2}, 1}, {65, 64, {2, 3}, 2},      {100, 64, {2, 4, 5, 7}, 2},
      {1000, 64, {16}, 16},
  };
  for (const Case& c : cases) {
    const std::vector<uint64_t> ends = equi_depth_bucket_ends(c.n);
    // Fatal on mismatch, because the loop below indexes ends by the positions in first_ends.
    ASSERT_EQ(ends.size(), c.buckets) << c.n;
    for (size_t i = 0; i < c.first_ends.size(); ++i) EXPECT_EQ(ends[i], c.first_ends[i]) << c.n;
    if (c.n > 0) {
      EXPECT_EQ(ends.back(), c.n);
    }
    std::vector<NumericRangeSortKey> keys;
    // Keys go in descending, from n down to 1, so the minimum of 1 and the ascending bucket bounds
    // checked below show that the input need not be sorted.
    for (uint64_t i = 0; i < c.n; ++i) keys.push_back(key_of(static_cast<int64_t>(c.n - i)));
    const auto d = declaration(4, SecondaryIndexTarget::Entity::NodeProperty, 2, "v",
                               SecondaryIndexKind::Range);
    const RangeIndexPlannerStats stats = build_range_index_stats(d, keys, false);
    EXPECT_EQ(stats.total_entries, c.n);
    ASSERT_EQ(stats.buckets.size(), c.buckets);
    EXPECT_EQ(stats.min_key.has_value(), c.n > 0);
    // With no entries there is no minimum or maximum to dereference and no front or back bucket to
    // read.
    if (c.n == 0) continue;
    EXPECT_EQ(*stats.min_key, key_of(1));
    EXPECT_EQ(*stats.max_key, key_of(static_cast<int64_t>(c.n)));
    EXPECT_EQ(stats.buckets.front().count, c.first_count);
    // The sorted values are 1 to n, so the value at exclusive end e is e itself. For n = 1000 the
    // first bucket holds 1 to 16 and its upper key is that of 16.
    EXPECT_EQ(stats.buckets.front().upper_key, key_of(static_cast<int64_t>(c.first_ends[0])));
    EXPECT_EQ(stats.buckets.back().upper_key, *stats.max_key);
  }
  // Equal keys end neighbouring buckets with the same bound.
  const auto d = declaration(1, SecondaryIndexTarget::Entity::NodeProperty, 1, "v", SecondaryIndexKind::Range);
  // Two entries give two buckets of one entry each, so a repeated key is not merged into one
  // bucket. The flag is true here, unlike in the loop, to see it reach sidecar_present_at_build.
  const auto two = build_range_index_stats(d, std::vector{key_of(5), key_of(5)}, true);
  ASSERT_EQ(two.buckets.size(), 2u);
  EXPECT_EQ(two.buckets[0].upper_key, two.buckets[1].upper_key);
  EXPECT_TRUE(two.sidecar_present_at_build);
}

TEST(StatsRoutinesTest, FanoutPercentilesAndHubs) {
  struct Case {
    std::vector<uint32_t> fanouts;
    uint32_t p50, p90, p99;
  };
  std::vector<uint32_t> to10, to100;
  for (uint32_t i = 1; i <= 10; ++i) to10.push_back(i);
  for (uint32_t i = 1; i <= 100; ++i) to100.push_back(i);
  // Percentiles are by nearest rank, ceil(p * n), with no interpolation. For {1, 1, 2, 9}, p50 is
  // rank 2, value 1, while p90 is ceil(3.6) = rank 4, value 9. For ten values p99 is ceil(9.9) =
  // rank 10.
  const std::vector<Case> cases = {
      {to10, 5, 9, 10}, {to100, 50, 90, 99}, {{7}, 7, 7, 7}, {{1, 1, 2, 9}, 1, 9, 9}};
  for (const Case& c : cases) {
    NodeFanouts counts;
    for (size_t i = 0; i < c.fanouts.size(); ++i) counts.push_back({100 + i, c.fanouts[i]});
    const auto stats = build_adjacency_planner_stats({PlannerStatsDirection::Incoming, 3}, counts);
    EXPECT_EQ(stats.p50_fanout, c.p50);
    EXPECT_EQ(stats.p90_fanout, c.p90);
    EXPECT_EQ(stats.p99_fanout, c.p99);
    EXPECT_EQ(stats.source_node_count, c.fanouts.size());
  }
  NodeFanouts many;
  // One node more than the 32 hubs kept, so the list has to drop one. Nodes 5 and 9 tie at fanout
  // 7 and the other 31 tie at 1; ties are ordered by ascending node id, which puts node 1 third.
  for (uint64_t node = 1; node <= 33; ++node) many.push_back({node, node == 5 || node == 9 ? 7u : 1u});
  const auto stats = build_adjacency_planner_stats({PlannerStatsDirection::Outgoing, std::nullopt}, many);
  ASSERT_EQ(stats.top_hubs.size(), 32u);
  EXPECT_EQ(stats.top_hubs[0].node_id, 5u);
  EXPECT_EQ(stats.top_hubs[1].node_id, 9u);
  EXPECT_EQ(stats.top_hubs[2].node_id, 1u);
  // The totals cover all 33 nodes, including the one left out of the hub list: 31 * 1 + 2 * 7 =
  // 45.
  EXPECT_EQ(stats.total_edges, 31u + 14u);
  EXPECT_EQ(stats.min_fanout, 1u);
  EXPECT_EQ(stats.max_fanout, 7u);
}

TEST(StatsRoutinesTest, EqualitySummaryKeepsTheLargestGroups) {
  std::map<uint64_t, uint64_t> groups;
  // Every fourth hash gets 9 postings, which makes 10 large groups and 30 small ones. The 32 kept
  // are the 10 large and 22 of the small, so index 10 is where the small ones begin.
  for (uint64_t h = 1; h <= 40; ++h) groups[h * 1000] = h % 4 == 0 ? 9 : 2;
  const auto d = declaration(3, SecondaryIndexTarget::Entity::EdgeProperty, 6, "w",
                             SecondaryIndexKind::Equality);
  const EqualityIndexPlannerStats stats = build_equality_index_stats(d, groups, true);
  EXPECT_EQ(stats.value_group_count, 40u);
  EXPECT_EQ(stats.max_group_postings, 9u);
  // Counted over all 40 groups, not the 32 kept: 90 + 60 = 150.
  EXPECT_EQ(stats.total_postings, 10u * 9 + 30u * 2);
  ASSERT_EQ(stats.top_value_hashes.size(), 32u);
  EXPECT_EQ(stats.top_value_hashes[0].value_hash, 4000u);
  EXPECT_EQ(stats.top_value_hashes[10].value_hash, 1000u);  // equal counts by hash
  EXPECT_EQ(stats.target_label_id, 6u);
}

// Collects the node and edge maps that a flush would hand to the statistics build. Each test gets
// a new fixture, so both maps start empty.
class FlushStatsTest : public ::testing::Test {
 protected:
  // The labels must be passed in ascending order, because the set is built without a check. A
  // repeated id replaces the earlier record.
  void node(uint64_t id, std::vector<uint32_t> labels, int64_t updated_at, PropertyMap props = {}) {
    NodeRecord r;
    r.id = id;
    r.labels = NodeLabelSet::from_sorted_unchecked(labels);
    r.updated_at = updated_at;
    r.props = std::move(props);
    nodes.insert_or_assign(id, std::move(r));
  }
  void edge(uint64_t id, uint64_t from, uint64_t to, uint32_t label) {
    EdgeRecord e;
    e.id = id;
    e.from = from;
    e.to = to;
    e.label_id = label;
    edges.insert_or_assign(id, std::move(e));
  }
  // Entries are copied out of the initializer list, whose elements are const; a repeated key keeps
  // its last value.
  static PropertyMap props(std::initializer_list<std::pair<const char*, PropValue>> entries) {
    PropertyMap m;
    for (const auto& [k, v] : entries) m.insert_or_assign(k, v);
    return m;
  }

  FlushNodeMap nodes;
  FlushEdgeMap edges;
};

TEST_F(FlushStatsTest, LabelsTimesFanoutsAndTheSample) {
  // Ids run 3, 6, up to 390, and times from -999 to -870. Just the first three nodes (3, 6 and 9)
  // carry label 1 as well as label 2.
  for (uint64_t id = 1; id <= 130; ++id) node(id * 3, id <= 3 ? std::vector<uint32_t>{1, 2} : std::vector<uint32_t>{2}, -1000 + static_cast<int64_t>(id));
  edge(1, 3, 6, 7);
  edge(2, 3, 9, 7);
  edge(3, 3, 3, 8);  // a self loop counts once each way
  const PlannerStatsParts parts = build_flush_planner_stats(nodes, edges, {});
  ASSERT_EQ(parts.node_label_stats.size(), 2u);
  // Entries are in label order: index 0 is label 1 and index 1 is label 2.
  EXPECT_EQ(parts.node_label_stats[0].node_count, 3u);
  EXPECT_EQ(parts.node_label_stats[1].node_count, 130u);
  EXPECT_EQ(*parts.node_label_stats[1].min_node_id, 3u);
  EXPECT_EQ(*parts.node_label_stats[1].max_updated_at_ms, -870);
  ASSERT_EQ(parts.timestamp_stats.size(), 2u);
  EXPECT_EQ(parts.timestamp_stats[0].buckets.size(), 3u);
  const auto& buckets = parts.timestamp_stats[1].buckets;
  ASSERT_EQ(buckets.size(), 64u);
  uint64_t sum = 0;
  for (const auto& b : buckets) {
    // 130 times over 64 buckets cannot be even: 62 buckets of 2 and 2 of 3 make 130.
    EXPECT_TRUE(b.count == 2 || b.count == 3);
    sum += b.count;
  }
  EXPECT_EQ(sum, 130u);
  EXPECT_EQ(parts.timestamp_stats[1].min_ms, -999);
  // Outgoing all, outgoing 7, outgoing 8, incoming all, incoming 7, incoming 8.
  ASSERT_EQ(parts.adjacency_stats.size(), 6u);
  EXPECT_FALSE(parts.adjacency_stats[0].edge_label_id.has_value());
  EXPECT_EQ(parts.adjacency_stats[0].total_edges, 3u);
  EXPECT_EQ(parts.adjacency_stats[0].source_node_count, 1u);
  EXPECT_EQ(parts.adjacency_stats[3].direction, PlannerStatsDirection::Incoming);
  // All three edges leave node 3, so outgoing has one source node, but they arrive at 6, 9 and 3,
  // so incoming has three.
  EXPECT_EQ(parts.adjacency_stats[3].source_node_count, 3u);
  EXPECT_EQ(parts.node_id_sample.size(), 130u);
  EXPECT_EQ(parts.node_count, 130u);
  EXPECT_EQ(parts.general_property_sampled_node_count, 130u);
  EXPECT_TRUE(parts.general_property_stats_complete);

  std::vector<uint64_t> ids;
  // Descending and longer than the 1024 sample limit, so the sample must sort the ids, thin them
  // out and still keep both the smallest and the largest.
  for (uint64_t i = 0; i < 2000; ++i) ids.push_back(2000 - i);
  const std::vector<uint64_t> sample = sample_node_ids(ids);
  ASSERT_EQ(sample.size(), 1024u);
  EXPECT_EQ(sample.front(), 1u);
  EXPECT_EQ(sample.back(), 2000u);
  EXPECT_TRUE(std::is_sorted(sample.begin(), sample.end()));
}

TEST_F(FlushStatsTest, TrackedPropertiesTheirReasonsOrderAndCaps) {
  // 5000 nodes exceed the 4096 values that the per-property summaries take in, so the limits show
  // below. "k" has 10 distinct values and "many" has one per node.
  for (uint64_t id = 1; id <= 5000; ++id) {
    PropertyMap p = props({{"k", PropValue::integer(static_cast<int64_t>(id % 10))},
                           {"many", PropValue::integer(static_cast<int64_t>(id))},
                           {"s", PropValue::string("x")}});
    // "f" is on the 2500 even ids: NaN on the 1250 multiples of 4, and 0.5 on the other 1250.
    if (id % 2 == 0) p.insert_or_assign("f", PropValue::floating(id % 4 == 0 ? NAN : 0.5));
    if (id == 1) p.insert_or_assign("z", PropValue::null());
    node(id, {1}, 0, std::move(p));
  }
  // The two declarations on label 1 and "k" share one entry whose reason names both kinds. The
  // edge declaration on "s" does not promote the node property "s", which stays among the general
  // keys.
  const std::vector<SecondaryIndexDeclaration> declared = {
      declaration(1, SecondaryIndexTarget::Entity::NodeProperty, 1, "k", SecondaryIndexKind::Equality),
      declaration(2, SecondaryIndexTarget::Entity::NodeProperty, 1, "k", SecondaryIndexKind::Range),
      declaration(3, SecondaryIndexTarget::Entity::NodeProperty, 9, "k", SecondaryIndexKind::Range),
      declaration(4, SecondaryIndexTarget::Entity::EdgeProperty, 1, "s", SecondaryIndexKind::Range),
  };
  const PlannerStatsParts parts = build_flush_planner_stats(nodes, edges, declared);
  // The declared pair first (label 9 has no node here), then the general keys by key.
  std::vector<std::string> keys;
  for (const auto& p : parts.property_stats) keys.push_back(p.prop_key);
  EXPECT_EQ(keys, (std::vector<std::string>{"k", "f", "many", "s", "z"}));
  const PropertyPlannerStats& k = parts.property_stats[0];
  EXPECT_EQ(k.tracked_reason, PropertyStatsTrackedReason::DeclaredEqualityAndRange);
  EXPECT_EQ(k.exact_distinct_count, 10u);
  EXPECT_EQ(k.top_values.size(), 10u);
  ASSERT_EQ(k.numeric_summaries.size(), 1u);
  // The summary stops at 4096 values although all 5000 nodes carry "k".
  EXPECT_EQ(k.numeric_summaries[0].count, 4096u);
  EXPECT_EQ(k.numeric_summaries[0].buckets.size(), 64u);
  const PropertyPlannerStats& f = parts.property_stats[1];
  EXPECT_EQ(f.tracked_reason, PropertyStatsTrackedReason::GeneralTopProperty);
  EXPECT_EQ(f.present_count, 2500u);
  EXPECT_EQ(f.value_kind_counts.float_count, 2500u);
  EXPECT_EQ(f.numeric_summaries[0].count, 1250u);  // NaN counted as a float, never summarised
  const PropertyPlannerStats& many = parts.property_stats[2];
  // Past the distinct limit there is no exact count, just a lower bound.
  EXPECT_FALSE(many.exact_distinct_count.has_value());
  EXPECT_EQ(many.distinct_lower_bound, 4096u);
  EXPECT_TRUE(parts.property_stats[3].numeric_summaries.empty());
  const PropertyPlannerStats& z = parts.property_stats[4];
  EXPECT_EQ(z.null_count, 1u);
  EXPECT_EQ(z.value_kind_counts.null_count, 1u);
}

}  // namespace
}  // namespace quarvelle
