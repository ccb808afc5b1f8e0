// Every cheapest path by weight, with and without a hop bound: the tie tolerance, max_cost and
// max_paths, the capped and the uncapped walks giving the same paths in the same order, simple
// paths through zero-weight cycles, weights tested on every edge the search offers, the newest
// source deciding an edge, and very long paths and very large hop bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graph/path_search.h"
#include "memtable/memtable_apply.h"
#include "test_support.h"
#include "tiered_world.h"

namespace quarvelle {
namespace {

using test_support::invalid_operation_of;

constexpr int64_t kEpoch = 1'000'000;
constexpr uint32_t kRoad = 1;
constexpr uint32_t kRail = 2;
constexpr uint32_t kCity = 1;
constexpr const char* kInvalidWeight =
    "invalid edge weight (negative, NaN, or infinite); Dijkstra requires finite non-negative "
    "weights";

NodeRecord node(uint64_t id) {
  NodeRecord r;
  r.id = id;
  const std::vector<uint32_t> labels{kCity};
  r.labels = NodeLabelSet::from_sorted_unchecked(labels);
  r.key = "n" + std::to_string(id);
  r.weight = 1.0f;
  return r;
}

EdgeRecord edge(uint64_t id, uint64_t from, uint64_t to, float weight, uint32_t label = kRoad,
                int64_t valid_from = 0, int64_t valid_to = kOpenValidTo) {
  EdgeRecord e;
  e.id = id;
  e.from = from;
  e.to = to;
  e.label_id = label;
  e.weight = weight;
  e.valid_from = valid_from;
  e.valid_to = valid_to;
  return e;
}

// An edge whose cost is the double property "cost", for costs a float cannot hold.
EdgeRecord costed(uint64_t id, uint64_t from, uint64_t to, double cost) {
  EdgeRecord e = edge(id, from, to, 1.0f);
  e.props.insert_or_assign("cost", PropValue::floating(cost));
  return e;
}

class World : public test_support::TieredWorld {
 public:
  World() : TieredWorld({{"City", kCity}}, {{"ROAD", kRoad}, {"RAIL", kRail}}) {}
  void nodes(Tier tier, uint64_t first, uint64_t last) {
    for (uint64_t id = first; id <= last; ++id) put(tier, WalOp(node(id)));
  }
};

AllShortestPathsRequest weighted(std::optional<uint32_t> max_depth = std::nullopt,
                                 uint64_t max_paths = 0, std::string field = "weight") {
  AllShortestPathsRequest r;
  r.weight_field = std::move(field);
  r.at_epoch = kEpoch;
  r.max_depth = max_depth;
  r.max_paths = max_paths;
  return r;
}

using NodeLists = std::vector<std::vector<uint64_t>>;

NodeLists nodes_of(const std::vector<PathRecord>& paths) {
  NodeLists out;
  for (const PathRecord& p : paths) out.push_back(p.nodes);
  return out;
}

NodeLists sorted(NodeLists lists) {
  std::sort(lists.begin(), lists.end());
  return lists;
}

// Where a test's edges are written: all in one tier, or spread over the three in turn.
enum class Layout { Memtable, Segment, Spread };

World::Tier tier_of(Layout layout, size_t i) {
  switch (layout) {
    case Layout::Memtable:
      return World::Active;
    case Layout::Segment:
      return World::Segment;
    case Layout::Spread:
      return static_cast<World::Tier>(i % 3);
  }
  return World::Active;
}

class WeightedAllPaths : public ::testing::TestWithParam<Layout> {
 protected:
  void edges(std::initializer_list<EdgeRecord> list) {
    for (const EdgeRecord& e : list) w.put(tier_of(GetParam(), placed_++), WalOp(e));
  }

  std::vector<PathRecord> run(uint64_t from, uint64_t to, const AllShortestPathsRequest& r) {
    return all_shortest_paths_core(w.view(), from, to, r);
  }

  World w;
  size_t placed_ = 0;
};

// Two cheapest routes of 2 through a diamond, a dearer direct edge, and a cheaper route of
// four edges: the hop bound decides which routes count.
TEST_P(WeightedAllPaths, CheapestRoutesWithAndWithoutAHopBound) {
  w.nodes(World::Segment, 1, 8);
  edges({edge(10, 1, 2, 1.0f), edge(11, 2, 4, 1.0f), edge(12, 1, 3, 1.5f), edge(13, 3, 4, 0.5f),
         edge(14, 1, 4, 2.5f), edge(15, 4, 5, 1.0f), edge(16, 1, 6, 0.25f), edge(17, 6, 7, 0.25f),
         edge(18, 7, 8, 0.25f), edge(19, 8, 5, 0.25f)});

  // To 4: the two diamond routes; the direct edge costs more.
  std::vector<PathRecord> paths = run(1, 4, weighted());
  EXPECT_EQ(sorted(nodes_of(paths)), (NodeLists{{1, 2, 4}, {1, 3, 4}}));
  for (const PathRecord& p : paths) {
    EXPECT_EQ(p.total_cost, 2.0);
    EXPECT_EQ(p.edges.size() + 1, p.nodes.size());
  }

  // To 5: the four-edge route of 1.0 unless the bound cuts it off.
  EXPECT_EQ(nodes_of(run(1, 5, weighted())), (NodeLists{{1, 6, 7, 8, 5}}));
  EXPECT_EQ(nodes_of(run(1, 5, weighted(4))), (NodeLists{{1, 6, 7, 8, 5}}));
  paths = run(1, 5, weighted(3));
  EXPECT_EQ(sorted(nodes_of(paths)), (NodeLists{{1, 2, 4, 5}, {1, 3, 4, 5}}));
  EXPECT_EQ(paths[0].total_cost, 3.0);
  EXPECT_EQ(nodes_of(run(1, 5, weighted(2))), (NodeLists{{1, 4, 5}}));
  EXPECT_EQ(run(1, 5, weighted(2))[0].edges, (std::vector<uint64_t>{14, 15}));
  EXPECT_TRUE(run(1, 5, weighted(1)).empty());
  EXPECT_TRUE(run(1, 5, weighted(0)).empty());
  EXPECT_TRUE(run(5, 1, weighted()).empty());
  EXPECT_TRUE(run(5, 1, weighted(3)).empty());

  // Against the edges: the same routes read from the other end.
  AllShortestPathsRequest incoming = weighted(3);
  incoming.direction = Direction::Incoming;
  paths = run(5, 1, incoming);
  EXPECT_EQ(sorted(nodes_of(paths)), (NodeLists{{5, 4, 2, 1}, {5, 4, 3, 1}}));
  incoming.max_depth.reset();
  EXPECT_EQ(nodes_of(run(5, 1, incoming)), (NodeLists{{5, 8, 7, 6, 1}}));
  EXPECT_EQ(run(5, 1, incoming)[0].edges, (std::vector<uint64_t>{19, 18, 17, 16}));
}

// max_depth 1: one path per cheapest direct edge, parallel ones included; a dearer parallel edge
// gives none.
TEST_P(WeightedAllPaths, ParallelEdgesGiveSeparatePaths) {
  w.nodes(World::Segment, 1, 3);
  edges({edge(10, 1, 2, 2.0f), edge(11, 1, 2, 2.0f), edge(12, 1, 2, 3.0f), edge(13, 2, 3, 1.0f),
         edge(14, 2, 3, 1.0f)});
  for (const std::optional<uint32_t> depth : {std::optional<uint32_t>{}, std::optional<uint32_t>{2}}) {
    std::vector<std::vector<uint64_t>> edge_lists;
    for (const PathRecord& p : run(1, 3, weighted(depth))) edge_lists.push_back(p.edges);
    std::sort(edge_lists.begin(), edge_lists.end());
    EXPECT_EQ(edge_lists, (std::vector<std::vector<uint64_t>>{{10, 13}, {10, 14}, {11, 13}, {11, 14}}));
  }
  std::vector<std::vector<uint64_t>> direct;
  for (const PathRecord& p : run(1, 2, weighted(1))) direct.push_back(p.edges);
  std::sort(direct.begin(), direct.end());
  EXPECT_EQ(direct, (std::vector<std::vector<uint64_t>>{{10}, {11}}));
}

// A 4 x 4 grid of unit edges right and down has 20 cheapest corner-to-corner routes. Every cap
// gives the first paths of the uncapped walk, and the lazily memoised walk and the one over the
// map built up front agree on the order.
TEST_P(WeightedAllPaths, CappedWalksArePrefixesOfTheUncappedOne) {
  constexpr uint64_t kSide = 4;
  w.nodes(World::Segment, 1, kSide * kSide);
  uint64_t id = 100;
  std::vector<EdgeRecord> grid;
  for (uint64_t r = 0; r < kSide; ++r) {
    for (uint64_t c = 0; c < kSide; ++c) {
      const uint64_t at = r * kSide + c + 1;
      if (c + 1 < kSide) grid.push_back(edge(++id, at, at + 1, 1.0f));
      if (r + 1 < kSide) grid.push_back(edge(++id, at, at + kSide, 1.0f));
    }
  }
  for (const EdgeRecord& e : grid) w.put(tier_of(GetParam(), placed_++), WalOp(e));
  const ReadView v = w.view();
  for (const std::optional<uint32_t> depth :
       {std::optional<uint32_t>{}, std::optional<uint32_t>{6}, std::optional<uint32_t>{40}}) {
    const std::vector<PathRecord> all = all_shortest_paths_core(v, 1, kSide * kSide, weighted(depth, 0));
    ASSERT_EQ(all.size(), 20u);
    EXPECT_EQ(sorted(nodes_of(all)).size(), 20u);
    for (const PathRecord& p : all) {
      EXPECT_EQ(p.edges.size(), 6u);
      EXPECT_EQ(p.total_cost, 6.0);
    }
    for (const uint64_t cap : {1u, 2u, 7u, 19u, 20u, 21u, 100u}) {
      const std::vector<PathRecord> some = all_shortest_paths_core(v, 1, kSide * kSide, weighted(depth, cap));
      const size_t expected = std::min<size_t>(cap, all.size());
      ASSERT_EQ(some.size(), expected) << "cap " << cap;
      EXPECT_TRUE(std::equal(some.begin(), some.end(), all.begin())) << "cap " << cap;
    }
  }
  // The hop-bounded walk over an unreachable bound and the unbounded one find the same order.
  EXPECT_EQ(all_shortest_paths_core(v, 1, kSide * kSide, weighted(std::nullopt, 0)),
            all_shortest_paths_core(v, 1, kSide * kSide, weighted(6, 0)));
  EXPECT_TRUE(all_shortest_paths_core(v, 1, kSide * kSide, weighted(5, 0)).empty());
}

// Costs within 1e-10 tie; a total dearer by 1e-9 does not; max_cost admits a best within 1e-10
// of it.
TEST_P(WeightedAllPaths, TieToleranceAndMaxCost) {
  w.nodes(World::Segment, 1, 5);
  edges({costed(10, 1, 2, 2.5), costed(11, 2, 5, 2.5), costed(12, 1, 3, 2.5),
         costed(13, 3, 5, 2.5 + 5e-11), costed(14, 1, 4, 2.5), costed(15, 4, 5, 2.5 + 1e-9)});
  for (const std::optional<uint32_t> depth : {std::optional<uint32_t>{}, std::optional<uint32_t>{2}}) {
    AllShortestPathsRequest r = weighted(depth, 0, "cost");
    const std::vector<PathRecord> paths = run(1, 5, r);
    EXPECT_EQ(sorted(nodes_of(paths)), (NodeLists{{1, 2, 5}, {1, 3, 5}}));
    // Every path carries the one best total, not its own sum.
    for (const PathRecord& p : paths) EXPECT_EQ(p.total_cost, paths[0].total_cost);
    EXPECT_NEAR(paths[0].total_cost, 5.0, 1e-10);

    r.max_cost = 4.0;
    EXPECT_TRUE(run(1, 5, r).empty());
    r.max_cost = 5.0;
    EXPECT_EQ(run(1, 5, r).size(), 2u);
    r.max_cost = 5.0 - 2e-11;
    EXPECT_EQ(run(1, 5, r).size(), 2u);
    r.max_cost = 5.0 - 1e-9;
    EXPECT_TRUE(run(1, 5, r).empty());
  }
}

// Zero-weight cycles and self loops among the cheapest routes: each simple path once.
TEST_P(WeightedAllPaths, ZeroWeightCyclesGiveSimplePathsOnly) {
  w.nodes(World::Segment, 1, 4);
  edges({edge(10, 1, 2, 0.0f), edge(11, 2, 3, -0.0f), edge(12, 3, 2, 0.0f), edge(13, 2, 2, 0.0f),
         edge(14, 2, 4, 1.0f), edge(15, 3, 4, 1.0f), edge(16, 3, 1, 0.0f), edge(17, 4, 4, 0.0f)});
  for (const std::optional<uint32_t> depth : {std::optional<uint32_t>{}, std::optional<uint32_t>{8}}) {
    for (const Direction d : {Direction::Outgoing, Direction::Both}) {
      AllShortestPathsRequest r = weighted(depth);
      r.direction = d;
      const std::vector<PathRecord> paths = run(1, 4, r);
      const NodeLists expected = d == Direction::Outgoing
                                     ? NodeLists{{1, 2, 3, 4}, {1, 2, 4}}
                                     : NodeLists{{1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 4},
                                                 {1, 3, 2, 4}, {1, 3, 2, 4}, {1, 3, 4}};
      EXPECT_EQ(sorted(nodes_of(paths)), expected) << static_cast<int>(d);
      for (const PathRecord& p : paths) {
        EXPECT_EQ(p.total_cost, 1.0);
        EXPECT_EQ(std::find(p.edges.begin(), p.edges.end(), 13u), p.edges.end());
      }
      // Under Both, 2 - 3 is edge 11 forwards or edge 12 backwards: the paths through it come
      // in pairs that differ in that edge only.
      if (d == Direction::Both) {
        std::vector<std::vector<uint64_t>> edge_lists;
        for (const PathRecord& p : paths) edge_lists.push_back(p.edges);
        std::sort(edge_lists.begin(), edge_lists.end());
        EXPECT_EQ(edge_lists, (std::vector<std::vector<uint64_t>>{
                                  {10, 11, 15}, {10, 12, 15}, {10, 14}, {16, 11, 14}, {16, 12, 14},
                                  {16, 15}}));
      }
    }
  }
}

// An invalid weight fails the request wherever the search meets it, on a cheapest route or off
// every one; an edge behind a node the search never expands is never weighed.
TEST_P(WeightedAllPaths, InvalidWeightsFailWhereTheSearchMeetsThem) {
  w.nodes(World::Segment, 1, 9);
  edges({edge(10, 1, 2, 1.0f), edge(11, 1, 5, 3.0f), edge(12, 5, 9, std::nanf(""))});
  for (const std::optional<uint32_t> depth : {std::optional<uint32_t>{}, std::optional<uint32_t>{3}}) {
    EXPECT_EQ(nodes_of(run(1, 2, weighted(depth))), (NodeLists{{1, 2}}));
  }
  edges({edge(13, 1, 6, 0.5f), edge(14, 6, 7, -1.0f), edge(15, 1, 8, 0.25f),
         edge(16, 8, 3, std::numeric_limits<float>::infinity())});
  for (const std::optional<uint32_t> depth : {std::optional<uint32_t>{}, std::optional<uint32_t>{3}}) {
    for (const uint64_t cap : {0u, 1u}) {
      EXPECT_EQ(invalid_operation_of([&] { run(1, 2, weighted(depth, cap)); }), kInvalidWeight);
      // A bound that would skip the edge does not spare it once its node is expanded.
      AllShortestPathsRequest r = weighted(depth, cap);
      r.max_cost = 0.3;
      EXPECT_EQ(invalid_operation_of([&] { run(1, 2, r); }), kInvalidWeight);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, WeightedAllPaths,
                         ::testing::Values(Layout::Memtable, Layout::Segment, Layout::Spread),
                         [](const auto& info) {
                           switch (info.param) {
                             case Layout::Memtable:
                               return "Memtable";
                             case Layout::Segment:
                               return "Segment";
                             case Layout::Spread:
                               return "Spread";
                           }
                           return "Unknown";
                         });

// The newest source decides an edge before its window is tested: the segment's cheap copy of
// edge 10 is hidden by an expired copy in the active memtable; a node deleted in a newer source
// takes its older edges with it; edges outside their window or the label filter are not used.
TEST(WeightedAllPathsSources, NewestVersionWindowsLabelsAndDeletions) {
  World w;
  w.nodes(World::Segment, 1, 6);
  w.put(World::Segment, WalOp(edge(10, 1, 2, 1.0f)));
  w.put(World::Segment, WalOp(edge(11, 2, 6, 1.0f)));
  w.put(World::Segment, WalOp(edge(12, 1, 3, 1.5f)));
  w.put(World::Segment, WalOp(edge(13, 3, 6, 1.5f)));
  w.put(World::Segment, WalOp(edge(14, 1, 4, 1.0f, kRail)));
  w.put(World::Segment, WalOp(edge(15, 4, 6, 1.0f, kRail)));
  w.put(World::Segment, WalOp(edge(16, 1, 5, 0.5f, kRoad, 0, kEpoch)));
  w.put(World::Segment, WalOp(edge(17, 5, 6, 0.5f)));
  w.put(World::Active, WalOp(edge(10, 1, 2, 1.0f, kRoad, kEpoch + 1)));
  const ReadView v = w.view();
  for (const std::optional<uint32_t> depth : {std::optional<uint32_t>{}, std::optional<uint32_t>{2}}) {
    AllShortestPathsRequest r = weighted(depth);
    EXPECT_EQ(nodes_of(all_shortest_paths_core(v, 1, 6, r)), (NodeLists{{1, 4, 6}}));
    r.edge_label_filter = std::vector<std::string>{"ROAD", "FERRY"};
    EXPECT_EQ(nodes_of(all_shortest_paths_core(v, 1, 6, r)), (NodeLists{{1, 3, 6}}));
    r.at_epoch = kEpoch - 1;
    EXPECT_EQ(nodes_of(all_shortest_paths_core(v, 1, 6, r)), (NodeLists{{1, 5, 6}}));
  }
  w.put(World::Frozen, WalOp(DeleteNodeOp{4, 1}));
  w.put(World::Active, WalOp(DeleteEdgeOp{13, 1}));
  EXPECT_TRUE(all_shortest_paths_core(w.view(), 1, 6, weighted()).empty());
  EXPECT_TRUE(all_shortest_paths_core(w.view(), 1, 6, weighted(5)).empty());
}

// A weight read from a property that an edge lacks fails the request with its own message.
TEST(WeightedAllPathsSources, PropertyWeightErrors) {
  World w;
  w.nodes(World::Active, 1, 3);
  w.put(World::Active, WalOp(costed(10, 1, 2, 1.0)));
  w.put(World::Active, WalOp(edge(11, 2, 3, 1.0f)));
  for (const std::optional<uint32_t> depth : {std::optional<uint32_t>{}, std::optional<uint32_t>{2}}) {
    EXPECT_EQ(invalid_operation_of([&] { all_shortest_paths_core(w.view(), 1, 3, weighted(depth, 0, "cost")); }),
              "edge 11 has no property 'cost'");
  }
}

// The hop layers grow with the states found, not with the bound: the largest bound answers as
// the unbounded search does.
TEST(WeightedAllPathsSources, TheLargestHopBoundAllocatesNothingUpFront) {
  World w;
  w.nodes(World::Active, 1, 4);
  w.put(World::Active, WalOp(edge(10, 1, 2, 1.0f)));
  w.put(World::Active, WalOp(edge(11, 2, 3, 1.0f)));
  w.put(World::Active, WalOp(edge(12, 3, 4, 1.0f)));
  w.put(World::Active, WalOp(edge(13, 1, 4, 4.0f)));
  const ReadView v = w.view();
  for (const uint64_t cap : {0u, 1u}) {
    const std::vector<PathRecord> paths =
        all_shortest_paths_core(v, 1, 4, weighted(std::numeric_limits<uint32_t>::max(), cap));
    EXPECT_EQ(paths, all_shortest_paths_core(v, 1, 4, weighted(std::nullopt, cap)));
    EXPECT_EQ(nodes_of(paths), (NodeLists{{1, 2, 3, 4}}));
  }
}

constexpr uint64_t kHops = 200'000;

// A chain of 200,000 edges walked on a thread with a 1 MiB stack: a walk that recursed once per
// hop would overflow it.
TEST(WeightedAllPathsSources, AVeryLongPathDoesNotRecurse) {
  World w;
  w.nodes(World::Active, 1, kHops + 1);
  for (uint64_t i = 1; i <= kHops; ++i) {
    w.put(World::Active, WalOp(edge(1'000'000 + i, i, i + 1, 0.5f)));
  }
  const ReadView view = w.view();
  std::vector<std::vector<PathRecord>> results;
  test_support::on_small_stack(1 << 20, [&] {
    results.push_back(all_shortest_paths_core(view, 1, kHops + 1, weighted(std::nullopt, 0)));
    results.push_back(all_shortest_paths_core(view, 1, kHops + 1, weighted(std::nullopt, 1)));
    results.push_back(all_shortest_paths_core(
        view, 1, kHops + 1, weighted(std::numeric_limits<uint32_t>::max(), 1)));
    results.push_back(all_shortest_paths_core(view, 1, kHops + 1, weighted(kHops, 0)));
  });
  ASSERT_EQ(results.size(), 4u);
  for (const std::vector<PathRecord>& paths : results) {
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].nodes.size(), kHops + 1);
    EXPECT_EQ(paths[0].nodes.front(), 1u);
    EXPECT_EQ(paths[0].nodes.back(), kHops + 1);
    EXPECT_EQ(paths[0].edges.back(), 1'000'000 + kHops);
    EXPECT_EQ(paths[0].total_cost, 0.5 * kHops);
  }
  EXPECT_TRUE(all_shortest_paths_core(view, 1, kHops + 1, weighted(kHops - 1, 0)).empty());
}

}  // namespace
}  // namespace quarvelle
