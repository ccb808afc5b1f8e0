// The cheapest path by edge weight, unbounded and bounded in edges, over the three kinds of
// source: the stop rules, the cost bound and the tolerance, ties, weights that fail the request,
// what hides an edge or a node, and searches whose hop bound is far larger than the graph.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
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
constexpr uint32_t kNoBound = std::numeric_limits<uint32_t>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

NodeRecord node(uint64_t id, float weight = 1.0f) {
  NodeRecord r;
  r.id = id;
  const std::vector<uint32_t> labels{kCity};
  r.labels = NodeLabelSet::from_sorted_unchecked(labels);
  r.key = "n" + std::to_string(id);
  r.weight = weight;
  return r;
}

// An edge whose own weight is `weight` and whose "cost" property holds the same value as a
// double, so that one graph serves both kinds of weight field.
EdgeRecord edge(uint64_t id, uint64_t from, uint64_t to, double weight, uint32_t label = kRoad,
                int64_t valid_from = 0, int64_t valid_to = kOpenValidTo) {
  EdgeRecord e;
  e.id = id;
  e.from = from;
  e.to = to;
  e.label_id = label;
  e.weight = static_cast<float>(weight);
  e.props.insert_or_assign("cost", PropValue::floating(weight));
  e.valid_from = valid_from;
  e.valid_to = valid_to;
  return e;
}

class World : public test_support::TieredWorld {
 public:
  World() : TieredWorld({{"City", kCity}}, {{"ROAD", kRoad}, {"RAIL", kRail}}) {}
  void nodes(Tier tier, std::initializer_list<uint64_t> ids) {
    for (const uint64_t id : ids) put(tier, WalOp(node(id)));
  }
};

ShortestPathRequest weighted(std::optional<uint32_t> max_depth = std::nullopt,
                             std::optional<double> max_cost = std::nullopt,
                             Direction direction = Direction::Outgoing,
                             std::string field = "weight") {
  ShortestPathRequest r;
  r.direction = direction;
  r.weight_field = std::move(field);
  r.at_epoch = kEpoch;
  r.max_depth = max_depth;
  r.max_cost = max_cost;
  return r;
}

// The nodes, edges and cost of a path, or nothing.
std::optional<PathRecord> path(std::vector<uint64_t> nodes, std::vector<uint64_t> edges,
                               double cost) {
  return PathRecord{std::move(nodes), std::move(edges), cost};
}

// --- cheapest routes and the hop bound, in every tier ---

class WeightedPathTiers : public ::testing::TestWithParam<World::Tier> {};

// 1 -> 5: the chain 1-2-3-4-5 costs 4 in 4 edges, 1-6-5 costs 6 in 2, the edge 1-5 costs 10.
// Node 2 is also reached at two hop counts (1-2 directly for 5, through 7 for 2), so the bounded
// search must keep both costs apart.
void fill_chain(World& w, World::Tier tier) {
  w.nodes(tier, {1, 2, 3, 4, 5, 6, 7});
  w.edges(tier, {edge(12, 1, 2, 5.0), edge(17, 1, 7, 0.5), edge(72, 7, 2, 0.5),
                 edge(23, 2, 3, 1.0), edge(34, 3, 4, 1.0), edge(45, 4, 5, 1.0),
                 edge(16, 1, 6, 3.0), edge(65, 6, 5, 3.0), edge(15, 1, 5, 10.0)});
}

TEST_P(WeightedPathTiers, TheCheapestRouteWithinTheHopBound) {
  World w;
  fill_chain(w, GetParam());
  const ReadView v = w.view();
  struct Case {
    std::optional<uint32_t> max_depth;
    std::optional<PathRecord> expected;
  };
  const std::vector<Case> cases{
      {std::nullopt, path({1, 7, 2, 3, 4, 5}, {17, 72, 23, 34, 45}, 4.0)},
      {kNoBound, path({1, 7, 2, 3, 4, 5}, {17, 72, 23, 34, 45}, 4.0)},
      {5, path({1, 7, 2, 3, 4, 5}, {17, 72, 23, 34, 45}, 4.0)},
      // Within four edges 2 must be entered directly, at cost 5: 1-2-3-4-5 costs 8 > 6.
      {4, path({1, 6, 5}, {16, 65}, 6.0)},
      {2, path({1, 6, 5}, {16, 65}, 6.0)},
      {1, path({1, 5}, {15}, 10.0)},
      {0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shortest_path_core(v, 1, 5, weighted(c.max_depth)), c.expected)
        << "max_depth " << (c.max_depth ? std::to_string(*c.max_depth) : "none");
  }
}

// Incoming runs from the first node to the second against the edges; both follows either way.
TEST_P(WeightedPathTiers, DirectionsOfTheTwoSides) {
  World w;
  fill_chain(w, GetParam());
  const ReadView v = w.view();
  for (const std::optional<uint32_t> max_depth : {std::optional<uint32_t>{}, std::optional<uint32_t>{9}}) {
    EXPECT_EQ(shortest_path_core(v, 5, 1, weighted(max_depth, std::nullopt, Direction::Incoming)),
              path({5, 4, 3, 2, 7, 1}, {45, 34, 23, 72, 17}, 4.0));
    EXPECT_EQ(shortest_path_core(v, 5, 1, weighted(max_depth)), std::nullopt);
    EXPECT_EQ(shortest_path_core(v, 5, 1, weighted(max_depth, std::nullopt, Direction::Both)),
              path({5, 4, 3, 2, 7, 1}, {45, 34, 23, 72, 17}, 4.0));
    EXPECT_EQ(shortest_path_core(v, 2, 6, weighted(max_depth, std::nullopt, Direction::Both)),
              path({2, 7, 1, 6}, {72, 17, 16}, 4.0));
  }
  EXPECT_EQ(shortest_path_core(v, 6, 2, weighted(2, std::nullopt, Direction::Both)),
            path({6, 1, 2}, {16, 12}, 8.0));
}

// A property weight is read through the edge's record, from whichever tier holds it.
TEST_P(WeightedPathTiers, APropertyFieldWeighsLikeTheOwnWeight) {
  World w;
  fill_chain(w, GetParam());
  const ReadView v = w.view();
  EXPECT_EQ(shortest_path_core(v, 1, 5, weighted(std::nullopt, std::nullopt, Direction::Outgoing, "cost")),
            path({1, 7, 2, 3, 4, 5}, {17, 72, 23, 34, 45}, 4.0));
  EXPECT_EQ(shortest_path_core(v, 1, 5, weighted(3, std::nullopt, Direction::Outgoing, "cost")),
            path({1, 6, 5}, {16, 65}, 6.0));
}

INSTANTIATE_TEST_SUITE_P(Tiers, WeightedPathTiers,
                         ::testing::Values(World::Segment, World::Frozen, World::Active),
                         [](const auto& info) {
                           return std::string(info.param == World::Segment  ? "Segment"
                                              : info.param == World::Frozen ? "Frozen"
                                                                            : "Active");
                         });

// --- the cost bound and the tolerance ---

TEST(WeightedPath, MaxCostAllowsTheToleranceAndNoMore) {
  World w;
  w.nodes(World::Segment, {1, 2, 3});
  w.edges(World::Segment, {edge(12, 1, 2, 1.0), edge(23, 2, 3, 2.0)});
  const ReadView v = w.view();
  for (const std::optional<uint32_t> max_depth : {std::optional<uint32_t>{}, std::optional<uint32_t>{2}}) {
    EXPECT_EQ(shortest_path_core(v, 1, 3, weighted(max_depth, 3.0)), path({1, 2, 3}, {12, 23}, 3.0));
    EXPECT_EQ(shortest_path_core(v, 1, 3, weighted(max_depth, 3.0 - 0.5e-10)),
              path({1, 2, 3}, {12, 23}, 3.0));
    EXPECT_EQ(shortest_path_core(v, 1, 3, weighted(max_depth, 3.0 - 2e-10)), std::nullopt);
    EXPECT_EQ(shortest_path_core(v, 1, 3, weighted(max_depth, 0.0)), std::nullopt);
  }
}

TEST(WeightedPath, ZeroWeightsCostNothing) {
  World w;
  w.nodes(World::Active, {1, 2, 3});
  w.edges(World::Active, {edge(12, 1, 2, -0.0), edge(23, 2, 3, 0.0)});
  const ReadView v = w.view();
  for (const std::string field : {"weight", "cost"}) {
    for (const std::optional<uint32_t> max_depth : {std::optional<uint32_t>{}, std::optional<uint32_t>{2}}) {
      const auto found = shortest_path_core(v, 1, 3, weighted(max_depth, 0.0, Direction::Outgoing, field));
      ASSERT_TRUE(found) << field;
      EXPECT_EQ(found->edges, (std::vector<uint64_t>{12, 23}));
      EXPECT_EQ(found->total_cost, 0.0);
      EXPECT_FALSE(std::signbit(found->total_cost));
    }
  }
}

// --- ties within the tolerance ---

// 1 -> 5 through 2 (found first, cost 2) or through 3 and 4 (found later): the later route wins
// only when it is cheaper by more than the tolerance.
TEST(WeightedPath, TheFirstOfEquallyCheapRoutesStays) {
  for (const double saving : {0.5e-10, 2e-10}) {
    World w;
    w.nodes(World::Active, {1, 2, 3, 4, 5});
    w.edges(World::Active, {edge(12, 1, 2, 1.0), edge(25, 2, 5, 1.0), edge(13, 1, 3, 0.5),
                            edge(34, 3, 4, 0.5), edge(45, 4, 5, 1.0 - saving)});
    const ReadView v = w.view();
    const auto found = shortest_path_core(v, 1, 5, weighted(std::nullopt, std::nullopt, Direction::Outgoing, "cost"));
    ASSERT_TRUE(found);
    if (saving < 1e-10) {
      EXPECT_EQ(found->nodes, (std::vector<uint64_t>{1, 2, 5}));
      EXPECT_EQ(found->total_cost, 2.0);
    } else {
      EXPECT_EQ(found->nodes, (std::vector<uint64_t>{1, 3, 4, 5}));
      EXPECT_EQ(found->total_cost, 1.0 + (1.0 - saving));
    }
  }
}

// Under a hop bound, of two totals within the tolerance the route with fewer edges is returned
// even when the other is a hair cheaper.
TEST(WeightedPath, BoundedTiesGoToFewerEdges) {
  for (const double saving : {0.5e-10, 2e-10}) {
    World w;
    w.nodes(World::Segment, {1, 2, 3});
    w.edges(World::Segment, {edge(12, 1, 2, 1.0), edge(23, 2, 3, 1.0 - saving), edge(13, 1, 3, 2.0)});
    const ReadView v = w.view();
    const auto found = shortest_path_core(v, 1, 3, weighted(5, std::nullopt, Direction::Outgoing, "cost"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->edges,
              (saving < 1e-10 ? std::vector<uint64_t>{13} : std::vector<uint64_t>{12, 23}));
  }
}

// --- weights that fail the request ---

struct BadWeight {
  double weight;
  std::string field;
};

class WeightedPathBadWeights : public ::testing::TestWithParam<BadWeight> {};

// The bad edge leaves the start: the first expansion weighs it, although a valid route exists,
// the bad edge leads nowhere useful and max_cost would have skipped it anyway.
TEST_P(WeightedPathBadWeights, AReachedEdgeFailsTheRequest) {
  World w;
  w.nodes(World::Segment, {1, 2, 3, 9});
  w.edges(World::Segment, {edge(12, 1, 2, 1.0), edge(23, 2, 3, 1.0), edge(19, 1, 9, GetParam().weight)});
  const ReadView v = w.view();
  for (const std::optional<uint32_t> max_depth : {std::optional<uint32_t>{}, std::optional<uint32_t>{3}}) {
    for (const std::optional<double> max_cost : {std::optional<double>{}, std::optional<double>{2.0}}) {
      EXPECT_EQ(invalid_operation_of([&] {
                  shortest_path_core(v, 1, 3, weighted(max_depth, max_cost, Direction::Outgoing, GetParam().field));
                }),
                "invalid edge weight (negative, NaN, or infinite); Dijkstra requires finite "
                "non-negative weights");
    }
  }
}

// The bad edge leaves the target, which the forward side never expands: the search stops first.
TEST_P(WeightedPathBadWeights, AnEdgeNeverReachedIsNeverWeighed) {
  World w;
  w.nodes(World::Segment, {1, 2, 3, 9});
  w.edges(World::Segment, {edge(12, 1, 2, 1.0), edge(23, 2, 3, 1.0), edge(39, 3, 9, GetParam().weight)});
  const ReadView v = w.view();
  for (const std::optional<uint32_t> max_depth : {std::optional<uint32_t>{}, std::optional<uint32_t>{3}}) {
    EXPECT_EQ(shortest_path_core(v, 1, 3, weighted(max_depth, std::nullopt, Direction::Outgoing, GetParam().field)),
              path({1, 2, 3}, {12, 23}, 2.0));
  }
}

INSTANTIATE_TEST_SUITE_P(Weights, WeightedPathBadWeights,
                         ::testing::Values(BadWeight{kNaN, "weight"}, BadWeight{kInf, "weight"},
                                           BadWeight{-1.0, "weight"}, BadWeight{kNaN, "cost"},
                                           BadWeight{-kInf, "cost"}, BadWeight{-1e-300, "cost"}));

// --- what the expansion hides ---

// 1 -> 3: the route through 2 costs 2, the edge 1-3 costs 5. Each case hides the cheap route one
// way; the dearer edge must then be the answer of both searches.
struct Hider {
  std::string name;
  std::function<void(World&)> hide;
};

class WeightedPathHidden : public ::testing::TestWithParam<Hider> {};

TEST_P(WeightedPathHidden, TheDearerVisibleRouteIsTaken) {
  World w;
  w.nodes(World::Segment, {1, 2, 3});
  w.edges(World::Segment, {edge(13, 1, 3, 5.0), edge(23, 2, 3, 1.0)});
  GetParam().hide(w);
  const ReadView v = w.view();
  ShortestPathRequest request = weighted();
  request.edge_label_filter = std::vector<std::string>{"ROAD"};
  for (const std::optional<uint32_t> max_depth : {std::optional<uint32_t>{}, std::optional<uint32_t>{4}}) {
    request.max_depth = max_depth;
    EXPECT_EQ(shortest_path_core(v, 1, 3, request), path({1, 3}, {13}, 5.0));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hiders, WeightedPathHidden,
    ::testing::Values(
        Hider{"Expired", [](World& w) { w.edges(World::Active, {edge(12, 1, 2, 1.0, kRoad, 0, kEpoch)}); }},
        Hider{"NotYetValid", [](World& w) { w.edges(World::Active, {edge(12, 1, 2, 1.0, kRoad, kEpoch + 1)}); }},
        // The newest version decides even when it is not valid: the older valid one stays hidden.
        Hider{"NewerVersionExpired",
              [](World& w) {
                w.edges(World::Segment, {edge(12, 1, 2, 1.0)});
                w.edges(World::Frozen, {edge(12, 1, 2, 1.0, kRoad, 0, 10)});
              }},
        Hider{"OtherLabel", [](World& w) { w.edges(World::Segment, {edge(12, 1, 2, 1.0, kRail)}); }},
        Hider{"NodeDeletedLater",
              [](World& w) {
                w.edges(World::Segment, {edge(12, 1, 2, 1.0)});
                w.put(World::Active, WalOp(DeleteNodeOp{2, 1}));
              }},
        Hider{"EdgeDeletedLater",
              [](World& w) {
                w.edges(World::Segment, {edge(12, 1, 2, 1.0)});
                w.put(World::Frozen, WalOp(DeleteEdgeOp{12, 1}));
              }},
        Hider{"PrunedNeighbour",
              [](World& w) {
                w.put(World::Segment, WalOp(node(2, 0.1f)));
                w.edges(World::Segment, {edge(12, 1, 2, 1.0)});
                w.prune("light", ResolvedPrunePolicy{std::nullopt, 0.5f, std::nullopt});
              }}),
    [](const auto& info) { return info.param.name; });

// Under Both a self loop is offered once per expansion and never lowers a cost.
TEST(WeightedPath, SelfLoopsUnderBoth) {
  World w;
  w.nodes(World::Frozen, {1, 2, 3});
  w.edges(World::Frozen, {edge(11, 1, 1, 0.0), edge(22, 2, 2, 0.0), edge(21, 2, 1, 1.5),
                          edge(32, 3, 2, 0.5)});
  const ReadView v = w.view();
  for (const std::optional<uint32_t> max_depth : {std::optional<uint32_t>{}, std::optional<uint32_t>{2}}) {
    EXPECT_EQ(shortest_path_core(v, 1, 3, weighted(max_depth, std::nullopt, Direction::Both)),
              path({1, 2, 3}, {21, 32}, 2.0));
  }
}

// --- hop bounds far beyond the graph ---

// Zero-cost cycles on both sides of the target: a bounded search that kept one state per hop
// count would walk them up to the bound. With the largest bound it answers as the unbounded one.
TEST(WeightedPath, TheLargestHopBoundAnswersLikeNoBound) {
  World w;
  w.nodes(World::Active, {1, 2, 3, 4, 5});
  w.edges(World::Active, {edge(12, 1, 2, 0.0), edge(21, 2, 1, 0.0), edge(13, 1, 3, 1.0),
                          edge(34, 3, 4, 0.0), edge(43, 4, 3, 0.0), edge(45, 4, 5, 2.0),
                          edge(35, 3, 5, 3.0)});
  const ReadView v = w.view();
  const auto unbounded = shortest_path_core(v, 1, 5, weighted());
  ASSERT_EQ(unbounded, path({1, 3, 4, 5}, {13, 34, 45}, 3.0));
  EXPECT_EQ(shortest_path_core(v, 1, 5, weighted(kNoBound)), unbounded);
  for (const Direction d : {Direction::Incoming, Direction::Both}) {
    EXPECT_EQ(shortest_path_core(v, 5, 1, weighted(kNoBound, std::nullopt, d)),
              shortest_path_core(v, 5, 1, weighted(std::nullopt, std::nullopt, d)));
  }
  // No route at all: both sides exhaust their zero-cost cycles and stop.
  EXPECT_EQ(shortest_path_core(v, 5, 1, weighted(kNoBound)), std::nullopt);
}

// Nodes 2 and 4 are each reached in one edge at cost 0.2 and later in more edges at a hair less,
// within the tolerance, and form a zero-cost cycle; the target's cheap other neighbour 6 keeps the
// backward minimum low, so the forward side goes on while its laps look new. Whether a state is
// worth keeping must be decided on the exact cheapest cost with fewer edges, not on the minimum
// within the tolerance that the meeting test uses, or the laps would go on up to the bound.
TEST(WeightedPath, AZeroCostCycleAfterANearTieEnds) {
  World w;
  w.nodes(World::Active, {1, 2, 3, 4, 5, 6});
  w.edges(World::Active, {edge(12, 1, 2, 0.2), edge(14, 1, 4, 0.2), edge(13, 1, 3, 0.1), edge(32, 3, 2, 0.1 - 0.5e-10),
                          edge(24, 2, 4, 0.0), edge(42, 4, 2, 0.0), edge(25, 2, 5, 5.0),
                          edge(65, 6, 5, 1.0)});
  const ReadView v = w.view();
  EXPECT_EQ(shortest_path_core(v, 1, 5, weighted(kNoBound, std::nullopt, Direction::Outgoing, "cost")),
            path({1, 2, 5}, {12, 25}, 0.2 + 5.0));
}

// 100 diamonds in a row, each crossed by one edge costing 1 or by two edges costing a hair less
// in sum (within the tolerance each, far beyond it all together). States with more edges stay
// apart from those with fewer unless they are no cheaper at all, so the bounded search still
// finds the route of two-edge crossings.
TEST(WeightedPath, TheHopBoundKeepsEveryCheaperStateWithMoreEdges) {
  constexpr uint64_t kDiamonds = 100;
  constexpr double kSaving = 0.9e-10;
  World w;
  uint64_t edge_id = 0;
  for (uint64_t i = 0; i < kDiamonds; ++i) {
    const uint64_t here = 2 * i + 1;
    const uint64_t side = 2 * i + 2;
    const uint64_t next = 2 * i + 3;
    w.nodes(World::Segment, {here, side});
    w.edges(World::Segment, {edge(++edge_id, here, next, 1.0), edge(++edge_id, here, side, 0.5),
                             edge(++edge_id, side, next, 0.5 - kSaving)});
  }
  w.nodes(World::Segment, {2 * kDiamonds + 1});
  const ReadView v = w.view();
  const auto found =
      shortest_path_core(v, 1, 2 * kDiamonds + 1,
                         weighted(1000, std::nullopt, Direction::Outgoing, "cost"));
  ASSERT_TRUE(found);
  EXPECT_LT(found->total_cost, kDiamonds - kDiamonds * kSaving / 2);
  EXPECT_GT(found->edges.size(), kDiamonds * 3 / 2);
}

// A path of 200,000 edges is rebuilt without a frame per edge.
TEST(WeightedPath, AVeryLongPathOnASmallStack) {
  constexpr uint64_t kLength = 200'000;
  World w;
  for (uint64_t id = 1; id <= kLength + 1; ++id) w.put(World::Active, WalOp(node(id)));
  for (uint64_t id = 1; id <= kLength; ++id) {
    w.put(World::Active, WalOp(edge(1'000'000 + id, id, id + 1, 0.5)));
  }
  const ReadView v = w.view();
  for (const std::optional<uint32_t> max_depth :
       {std::optional<uint32_t>{}, std::optional<uint32_t>{kNoBound},
        std::optional<uint32_t>{kLength}, std::optional<uint32_t>{kLength - 1}}) {
    std::optional<PathRecord> found;
    test_support::on_small_stack(256 * 1024, [&] {
      found = shortest_path_core(v, 1, kLength + 1, weighted(max_depth));
    });
    if (max_depth == kLength - 1) {
      EXPECT_FALSE(found);
      continue;
    }
    ASSERT_TRUE(found);
    ASSERT_EQ(found->nodes.size(), kLength + 1);
    EXPECT_EQ(found->nodes.front(), 1u);
    EXPECT_EQ(found->nodes[kLength / 2], kLength / 2 + 1);
    EXPECT_EQ(found->nodes.back(), kLength + 1);
    EXPECT_EQ(found->edges.back(), 1'000'000 + kLength);
    EXPECT_EQ(found->total_cost, 0.5 * kLength);
  }
}

}  // namespace
}  // namespace quarvelle
