// Personalized PageRank: the figures of a seed without out-edges (one pass exactly, 71 pushes
// approximately), the parameter checks and their order, seeds, label filters, weights that are
// zero or negative (kept by the power iteration, treated as zero by the push so that it ends),
// the push cap, ranking and cuts, and the flat out-edge expansion agreeing with the neighbour
// merge over every kind of source.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "graph/neighbors.h"
#include "graph/out_edge_expansion.h"
#include "graph/pagerank.h"
#include "memtable/memtable_apply.h"
#include "read/prune_cutoff.h"
#include "test_support.h"
#include "tiered_world.h"

namespace quarvelle {
namespace {

using test_support::invalid_operation_of;

constexpr uint32_t kRoad = 1;
constexpr uint32_t kRail = 2;
constexpr uint32_t kCity = 1;
constexpr uint32_t kPort = 2;

NodeRecord node(uint64_t id, std::vector<uint32_t> labels = {kCity}, float weight = 1.0f) {
  NodeRecord r;
  r.id = id;
  r.labels = NodeLabelSet::from_sorted_unchecked(labels);
  r.key = "n" + std::to_string(id);
  r.weight = weight;
  return r;
}

EdgeRecord edge(uint64_t id, uint64_t from, uint64_t to, float weight = 1.0f,
                uint32_t label = kRoad, int64_t valid_to = kOpenValidTo) {
  EdgeRecord e;
  e.id = id;
  e.from = from;
  e.to = to;
  e.label_id = label;
  e.weight = weight;
  e.valid_from = 0;
  e.valid_to = valid_to;
  return e;
}

class World : public test_support::TieredWorld {
 public:
  World() : TieredWorld({{"City", kCity}, {"Port", kPort}}, {{"ROAD", kRoad}, {"RAIL", kRail}}) {}
  void nodes(Tier tier, std::initializer_list<uint64_t> ids) {
    for (const uint64_t id : ids) put(tier, WalOp(node(id)));
  }
  void edge_to(Tier tier, uint64_t id, uint64_t from, uint64_t to, float weight = 1.0f) {
    put(tier, WalOp(edge(id, from, to, weight)));
  }
};

PprRequest exact(uint32_t max_iterations = 20) {
  PprRequest r;
  r.max_iterations = max_iterations;
  return r;
}

PprRequest approx(double tolerance = 1e-5) {
  PprRequest r;
  r.algorithm = PprAlgorithm::Approx;
  r.approx_residual_tolerance = tolerance;
  return r;
}

using Ranking = std::vector<std::pair<uint64_t, double>>;

double score_of(const PprOutcome& out, uint64_t id) {
  for (const auto& [n, s] : out.ranked) {
    if (n == id) return s;
  }
  return 0.0;
}

std::vector<uint64_t> ids_of(const PprOutcome& out) {
  std::vector<uint64_t> ids;
  for (const auto& [n, s] : out.ranked) ids.push_back(n);
  return ids;
}

// --- the figures of a seed without out-edges ---

TEST(PersonalizedPagerank, ASeedWithoutOutEdgesKeepsAllTheMass) {
  World w;
  w.nodes(World::Active, {1, 2});
  w.edge_to(World::Active, 10, 2, 1);  // an in-edge only
  const ReadView v = w.view();
  const std::vector<uint64_t> seeds{1};

  const PprOutcome e = personalized_pagerank(v, seeds, exact());
  EXPECT_EQ(e.ranked, (Ranking{{1, 1.0}}));
  EXPECT_EQ(e.iterations, 1u);
  EXPECT_TRUE(e.converged);
  EXPECT_EQ(e.algorithm, PprAlgorithm::Exact);
  EXPECT_FALSE(e.approx.has_value());

  const PprOutcome a = personalized_pagerank(v, seeds, approx());
  ASSERT_EQ(a.ranked.size(), 1u);
  EXPECT_EQ(a.ranked[0].first, 1u);
  EXPECT_EQ(a.ranked[0].second, 0.9999902558552748);
  EXPECT_EQ(a.iterations, 0u);
  EXPECT_TRUE(a.converged);
  EXPECT_EQ(a.algorithm, PprAlgorithm::Approx);
  EXPECT_EQ(a.approx, (PprApproxMeta{1e-5, 71, 9.744144725342286e-06}));
}

// --- set-up: empty seeds, parameter checks, seeds ---

TEST(PersonalizedPagerank, NoSeedIdsGiveTheEmptyOutcomeWithoutAnyCheck) {
  World w;
  const ReadView v = w.view();
  PprRequest bad = approx(0.0);
  bad.damping_factor = 2.0;
  const PprOutcome a = personalized_pagerank(v, {}, bad);
  EXPECT_TRUE(a.ranked.empty());
  EXPECT_EQ(a.iterations, 0u);
  EXPECT_TRUE(a.converged);
  EXPECT_EQ(a.approx, (PprApproxMeta{0.0, 0, 0.0}));
  bad.algorithm = PprAlgorithm::Exact;
  const PprOutcome e = personalized_pagerank(v, {}, bad);
  EXPECT_TRUE(e.ranked.empty() && e.converged && e.iterations == 0 && !e.approx);
}

struct ParameterCase {
  PprAlgorithm algorithm;
  double damping;
  double tolerance;
  std::optional<std::string> error;
};

void PrintTo(const ParameterCase& c, std::ostream* os) {
  *os << ppr_algorithm_name(c.algorithm) << " damping " << c.damping << " tolerance " << c.tolerance;
}

class PprParameters : public ::testing::TestWithParam<ParameterCase> {};

// The checks come before the seeds are read: unknown seeds fail them too.
TEST_P(PprParameters, AreCheckedBeforeTheSeeds) {
  const ParameterCase& c = GetParam();
  World w;
  w.nodes(World::Active, {1});
  const ReadView v = w.view();
  PprRequest r;
  r.algorithm = c.algorithm;
  r.damping_factor = c.damping;
  r.approx_residual_tolerance = c.tolerance;
  for (const std::vector<uint64_t>& seeds : {std::vector<uint64_t>{1}, std::vector<uint64_t>{99}}) {
    EXPECT_EQ(invalid_operation_of([&] { personalized_pagerank(v, seeds, r); }), c.error)
        << "damping " << c.damping << " tolerance " << c.tolerance;
  }
}

const std::string kDamping = "damping_factor must be in (0.0, 1.0)";
const std::string kTolerance = "approx_residual_tolerance must be > 0.0";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Checks, PprParameters,
    ::testing::Values(ParameterCase{PprAlgorithm::Exact, 0.0, 1e-5, kDamping},
                      ParameterCase{PprAlgorithm::Exact, 1.0, 1e-5, kDamping},
                      ParameterCase{PprAlgorithm::Exact, -0.5, 1e-5, kDamping},
                      ParameterCase{PprAlgorithm::Exact, kNaN, 1e-5, kDamping},
                      ParameterCase{PprAlgorithm::Approx, 1.5, 0.0, kDamping},
                      ParameterCase{PprAlgorithm::Exact, 0.85, 0.0, std::nullopt},
                      ParameterCase{PprAlgorithm::Exact, 0.85, kNaN, std::nullopt},
                      ParameterCase{PprAlgorithm::Approx, 0.85, 0.0, kTolerance},
                      ParameterCase{PprAlgorithm::Approx, 0.85, -1.0, kTolerance},
                      ParameterCase{PprAlgorithm::Approx, 0.85, kNaN, kTolerance},
                      ParameterCase{PprAlgorithm::Approx, 0.5, 1e-3, std::nullopt}));

TEST(PersonalizedPagerank, SeedsCountOnceAndOnlyLiveOnesTakePart) {
  World w;
  w.nodes(World::Segment, {3, 5, 7, 8});
  w.put(World::Active, WalOp(DeleteNodeOp{8, 1}));
  const ReadView v = w.view();
  const PprOutcome start = personalized_pagerank(v, std::vector<uint64_t>{7, 5, 5, 99, 8}, exact(0));
  EXPECT_EQ(start.ranked, (Ranking{{5, 0.5}, {7, 0.5}}));
  EXPECT_EQ(start.iterations, 0u);
  EXPECT_FALSE(start.converged);

  for (const PprRequest& r : {exact(), approx()}) {
    const PprOutcome none = personalized_pagerank(v, std::vector<uint64_t>{8, 99}, r);
    EXPECT_TRUE(none.ranked.empty());
    EXPECT_TRUE(none.converged);
    EXPECT_EQ(none.approx.has_value(), r.algorithm == PprAlgorithm::Approx);
  }
}

// A pruned node may be a seed, though the walk never enters one.
TEST(PersonalizedPagerank, APrunedSeedTakesPartButPrunedNodesAreNeverEntered) {
  World w;
  w.put(World::Segment, WalOp(node(1, {kCity, kPort})));
  w.nodes(World::Segment, {2, 3, 4});
  w.edge_to(World::Segment, 10, 1, 2);
  w.edge_to(World::Segment, 11, 2, 1);
  w.edge_to(World::Segment, 12, 2, 3);
  w.edge_to(World::Segment, 13, 3, 4);
  w.put(World::Active, WalOp(edge(14, 2, 4, 1.0f, kRoad, 1)));  // ended long ago
  w.prune("ports", ResolvedPrunePolicy{std::nullopt, std::nullopt, kPort});
  w.put(World::Active, WalOp(node(3, {kPort})));
  const ReadView v = w.view();
  for (const PprRequest& r : {exact(100), approx(1e-9)}) {
    const PprOutcome out = personalized_pagerank(v, std::vector<uint64_t>{1}, r);
    // 3 is hidden, so 4 (behind it, and behind the expired edge) gets nothing.
    EXPECT_EQ(ids_of(out), (std::vector<uint64_t>{1, 2}));
    EXPECT_GT(score_of(out, 1), score_of(out, 2));
  }
}

// --- label filters ---

TEST(PersonalizedPagerank, EdgeLabelFilters) {
  World w;
  w.nodes(World::Active, {1, 2, 3});
  w.put(World::Active, WalOp(edge(10, 1, 2, 1.0f, kRoad)));
  w.put(World::Active, WalOp(edge(11, 1, 3, 1.0f, kRail)));
  const ReadView v = w.view();
  const std::vector<uint64_t> seeds{1, 2};

  // Only unknown names: every node dangles, the seeds keep 1/|S| each after one pass.
  PprRequest r = exact();
  r.edge_label_filter = std::vector<std::string>{"Nowhere"};
  const PprOutcome none = personalized_pagerank(v, seeds, r);
  EXPECT_EQ(none.ranked, (Ranking{{1, 0.5}, {2, 0.5}}));
  EXPECT_EQ(none.iterations, 1u);
  EXPECT_TRUE(none.converged);

  r.edge_label_filter = std::vector<std::string>{};
  const Ranking empty_list = personalized_pagerank(v, seeds, r).ranked;
  r.edge_label_filter.reset();
  EXPECT_EQ(empty_list, personalized_pagerank(v, seeds, r).ranked);
  EXPECT_EQ(ids_of(personalized_pagerank(v, seeds, r)), (std::vector<uint64_t>{2, 1, 3}));

  r.edge_label_filter = std::vector<std::string>{"RAIL", "Nowhere"};
  EXPECT_EQ(ids_of(personalized_pagerank(v, seeds, r)), (std::vector<uint64_t>{1, 2, 3}));
  const PprOutcome rail = personalized_pagerank(v, seeds, r);
  EXPECT_EQ(score_of(rail, 1), score_of(rail, 2));

  r.edge_label_filter = std::vector<std::string>{" padded"};
  EXPECT_EQ(invalid_operation_of([&] { personalized_pagerank(v, seeds, r); }),
            "label token name must not contain leading or trailing whitespace");
}

// --- weights ---

// One pass by hand: seed 1 with out-edges of weights 2 and -1 (out-weight 1) passes 2 and -1
// shares; node 4, whose only out-edge weighs 0, dangles and hands its mass to the seeds.
TEST(PersonalizedPagerank, TheIterationKeepsZeroAndNegativeShares) {
  World w;
  w.nodes(World::Active, {1, 2, 3, 4, 5});
  w.edge_to(World::Active, 10, 1, 2, 2.0f);
  w.edge_to(World::Active, 11, 1, 3, -1.0f);
  const ReadView v = w.view();
  const PprOutcome one = personalized_pagerank(v, std::vector<uint64_t>{1}, exact(1));
  // 3's -0.85 is left out of the ranking.
  EXPECT_EQ(one.ranked, (Ranking{{2, 2.0 * (1.0 * 0.85)}, {1, (0.0 * 0.85) / 1.0 + (1.0 - 0.85) / 1.0}}));
  EXPECT_FALSE(one.converged);

  w.edge_to(World::Active, 12, 4, 5, 0.0f);
  const PprOutcome dangling = personalized_pagerank(w.view(), std::vector<uint64_t>{4}, exact());
  EXPECT_EQ(dangling.ranked, (Ranking{{4, 1.0}}));
  EXPECT_EQ(dangling.iterations, 1u);
}

// The push treats weights that are not positive finite numbers as 0. Round the cycle 1 -> 2 ->
// 1, the -1 edge to 3 would otherwise hand 1 back 2 * 0.85 * 0.85 of what it pushed, so that the
// residuals grow without end instead of draining; NaN and infinite weights would make every
// share NaN. Without them the push agrees with the iteration over the graph that weighs those
// edges 0.
TEST(PersonalizedPagerank, ThePushEndsWhateverTheWeights) {
  for (const float odd : {-1.0f, std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity(), 0.0f}) {
    World w;
    w.nodes(World::Active, {1, 2, 3});
    w.edge_to(World::Active, 10, 1, 2, 2.0f);
    w.edge_to(World::Active, 11, 1, 3, odd);
    w.edge_to(World::Active, 12, 2, 1, 1.0f);
    w.edge_to(World::Active, 13, 3, 1, 1.0f);
    const ReadView v = w.view();
    const PprOutcome a = personalized_pagerank(v, std::vector<uint64_t>{1}, approx(1e-10));
    EXPECT_TRUE(a.converged) << odd;
    ASSERT_EQ(ids_of(a), (std::vector<uint64_t>{1, 2})) << odd;
    ASSERT_TRUE(a.approx.has_value());
    // A residual stays only while below the tolerance times the out-weight (2 at node 1).
    EXPECT_LE(a.approx->max_remaining_residual, 2e-10);

    World zero;
    zero.nodes(World::Active, {1, 2, 3});
    zero.edge_to(World::Active, 10, 1, 2, 2.0f);
    zero.edge_to(World::Active, 12, 2, 1, 1.0f);
    PprRequest tight = exact(1000);
    tight.epsilon = 1e-15;
    const PprOutcome e = personalized_pagerank(zero.view(), std::vector<uint64_t>{1}, tight);
    ASSERT_TRUE(e.converged);
    for (const uint64_t id : {1, 2}) EXPECT_NEAR(score_of(a, id), score_of(e, id), 1e-8) << odd;
  }
}

// A node whose positive weights are tiny keeps a ratio above the tolerance long after its mass
// is spent; the cap bounds the pushes, and a capped push reports that it did not converge,
// with the estimate and the residual still splitting the mass.
TEST(PersonalizedPagerank, ThePushCapStopsThePushUnconverged) {
  World w;
  w.nodes(World::Active, {1});
  const ReadView v = w.view();
  const PprOutcome a = personalized_pagerank(v, std::vector<uint64_t>{1}, approx(), 10);
  EXPECT_FALSE(a.converged);
  ASSERT_TRUE(a.approx.has_value());
  EXPECT_EQ(a.approx->pushes, 10u);
  EXPECT_NEAR(a.approx->max_remaining_residual, std::pow(0.85, 10), 1e-15);
  EXPECT_NEAR(score_of(a, 1) + a.approx->max_remaining_residual, 1.0, 1e-12);
  // Exactly enough pushes is no cut.
  EXPECT_TRUE(personalized_pagerank(v, std::vector<uint64_t>{1}, approx(), 71).converged);

  EXPECT_EQ(approx_push_cap(0.85, 1e-5), static_cast<uint64_t>(1024.0 / (0.15 * 1e-5)));
  EXPECT_EQ(approx_push_cap(0.5, 0.5), uint64_t{1} << 20);
  EXPECT_EQ(approx_push_cap(0.85, 1e-300), uint64_t{1} << 32);
  EXPECT_EQ(approx_push_cap(0.85, 5e-324), uint64_t{1} << 32);
}

// --- ranking and cuts ---

TEST(PersonalizedPagerank, EqualScoresRankByIdAndMaxResultsCuts) {
  World w;
  w.nodes(World::Active, {1, 2, 3, 4});
  w.edge_to(World::Active, 10, 1, 4);
  w.edge_to(World::Active, 11, 1, 3);
  w.edge_to(World::Active, 12, 1, 2);
  const ReadView v = w.view();
  for (PprRequest r : {exact(), approx()}) {
    const PprOutcome all = personalized_pagerank(v, std::vector<uint64_t>{1}, r);
    EXPECT_EQ(ids_of(all), (std::vector<uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(score_of(all, 2), score_of(all, 4));
    r.max_results = 2;
    EXPECT_EQ(ids_of(personalized_pagerank(v, std::vector<uint64_t>{1}, r)),
              (std::vector<uint64_t>{1, 2}));
    r.max_results = 100;
    EXPECT_EQ(personalized_pagerank(v, std::vector<uint64_t>{1}, r).ranked, all.ranked);
    r.max_results = 0;
    const PprOutcome cut = personalized_pagerank(v, std::vector<uint64_t>{1}, r);
    EXPECT_TRUE(cut.ranked.empty());
    EXPECT_EQ(cut.iterations, all.iterations);
    EXPECT_EQ(cut.converged, all.converged);
    EXPECT_EQ(cut.approx, all.approx);
  }
}

// Parallel edges are separate entries and a self-loop keeps mass at its node: the iteration
// converges to what the equations give.
TEST(PersonalizedPagerank, ParallelEdgesAndSelfLoopsByTheEquations) {
  World w;
  w.nodes(World::Active, {1, 2});
  w.edge_to(World::Active, 10, 1, 2, 1.0f);
  w.edge_to(World::Active, 11, 1, 2, 2.0f);
  w.edge_to(World::Active, 12, 1, 1, 1.0f);
  w.edge_to(World::Active, 13, 2, 1, 1.0f);
  PprRequest r = exact(10000);
  r.epsilon = 1e-15;
  const PprOutcome out = personalized_pagerank(w.view(), std::vector<uint64_t>{1}, r);
  ASSERT_TRUE(out.converged);
  // p1 = 0.15 + 0.85 (p1 / 4 + p2), p2 = 0.85 * 3/4 p1, p1 + p2 = 1.
  const double p1 = 1.0 / (1.0 + 0.85 * 0.75);
  EXPECT_NEAR(score_of(out, 1), p1, 1e-12);
  EXPECT_NEAR(score_of(out, 2), 1.0 - p1, 1e-12);
}

// --- the flat expansion against the neighbour merge ---

// Edges spread over a segment, a frozen and the active memtable, with rewrites that end an
// edge or move it to another label, deletions of edges and nodes in newer tiers, a prune policy
// and a label filter: every node's triples are its expand_neighbors_batch entries, in order.
TEST(OutEdgeExpansion, AgreesWithTheNeighbourMerge) {
  World w;
  w.nodes(World::Segment, {1, 2, 3, 4, 5, 6, 7, 8});
  uint64_t id = 100;
  for (uint64_t from = 1; from <= 8; ++from) {
    for (uint64_t to = 1; to <= 8; ++to) {
      if ((from * 3 + to) % 4 == 0) continue;
      w.put(World::Segment, WalOp(edge(++id, from, to, static_cast<float>(from + to) / 4.0f,
                                       (from + to) % 3 == 0 ? kRail : kRoad)));
    }
  }
  w.put(World::Frozen, WalOp(edge(102, 1, 3, 5.0f, kRoad, 1)));  // ends long ago
  w.put(World::Frozen, WalOp(edge(105, 1, 7, 0.5f, kRail)));      // another label now
  w.put(World::Frozen, WalOp(DeleteEdgeOp{110, 1}));
  w.put(World::Frozen, WalOp(edge(300, 2, 5, 1.5f)));
  w.put(World::Active, WalOp(DeleteNodeOp{6, 1}));
  w.put(World::Active, WalOp(edge(301, 3, 2, 2.5f)));
  w.put(World::Active, WalOp(edge(302, 2, 2, 0.25f)));
  w.put(World::Active, WalOp(node(4, {kCity}, 0.1f)));
  w.prune("light", ResolvedPrunePolicy{std::nullopt, 0.5f, std::nullopt});
  const ReadView v = w.view();
  const PrunedNodeLookup pruned = pruned_node_lookup(v);
  const std::vector<uint64_t> nodes{1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<uint32_t> road{kRoad};
  for (const EdgeLabelFilter& filter : {EdgeLabelFilter{}, EdgeLabelFilter{road}}) {
    const int64_t now = wall_clock_now_ms();
    const NeighborMap expected = expand_neighbors_batch(source_list_of(v), nodes, Direction::Outgoing,
                                                        filter, now, std::nullopt, &pruned);
    OutEdgeExpansion expansion(v, filter, now);
    std::vector<WeightedOutEdge> flat;
    expansion.expand(nodes, flat);
    size_t total = 0;
    for (const uint64_t u : nodes) {
      std::vector<std::pair<uint64_t, float>> want;
      if (const auto it = expected.find(u); it != expected.end()) {
        for (const NeighborEntry& e : it->second) want.emplace_back(e.node_id, e.weight);
      }
      std::vector<std::pair<uint64_t, float>> got;
      for (const WeightedOutEdge& e : flat) {
        if (e.node_id == u) got.emplace_back(e.target_id, e.weight);
      }
      EXPECT_EQ(got, want) << "node " << u << " filtered " << filter.has_value();
      total += want.size();
    }
    EXPECT_EQ(flat.size(), total);
    EXPECT_GT(total, 10u);
  }
}

}  // namespace
}  // namespace quarvelle
