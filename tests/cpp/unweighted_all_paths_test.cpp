// Every path with the fewest edges over the three kinds of source: the successor order (newest
// source first, outgoing before incoming), the lazy walk and the eager one giving the same paths
// in the same order, the cap, the newest version of an edge deciding it, deletions and prune
// policies, hop bounds that allocate nothing by their size, paths too long for a recursive walk,
// and damaged segments failing the call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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

std::ostream& operator<<(std::ostream& os, const PathRecord& p) {
  os << "nodes [";
  for (const uint64_t n : p.nodes) os << " " << n;
  os << " ] edges [";
  for (const uint64_t e : p.edges) os << " " << e;
  return os << " ] cost " << p.total_cost;
}

namespace {

constexpr int64_t kEpoch = 1'000'000;
constexpr uint32_t kRoad = 1;
constexpr uint32_t kCity = 1;

NodeRecord node(uint64_t id, float weight = 1.0f) {
  NodeRecord r;
  r.id = id;
  const std::vector<uint32_t> labels{kCity};
  r.labels = NodeLabelSet::from_sorted_unchecked(labels);
  r.key = "n" + std::to_string(id);
  r.weight = weight;
  return r;
}

EdgeRecord edge(uint64_t id, uint64_t from, uint64_t to, int64_t valid_from = 0,
                int64_t valid_to = kOpenValidTo) {
  EdgeRecord e;
  e.id = id;
  e.from = from;
  e.to = to;
  e.label_id = kRoad;
  e.weight = 1.0f;
  e.valid_from = valid_from;
  e.valid_to = valid_to;
  return e;
}

class World : public test_support::TieredWorld {
 public:
  World() : TieredWorld({{"City", kCity}}, {{"ROAD", kRoad}}) {}
  void nodes(Tier tier, std::initializer_list<uint64_t> ids) {
    for (const uint64_t id : ids) put(tier, WalOp(node(id)));
  }
};

struct Query {
  Direction direction = Direction::Outgoing;
  std::optional<uint32_t> max_depth;
};

std::vector<PathRecord> search(const ReadView& v, uint64_t from, uint64_t to, Query q,
                               uint64_t max_paths) {
  AllShortestPathsRequest r;
  r.direction = q.direction;
  r.at_epoch = kEpoch;
  r.max_depth = q.max_depth;
  r.max_paths = max_paths;
  return all_shortest_paths_core(v, from, to, r);
}

// Every path, checked to come out the same, in the same order, from the eager walk (no cap) and
// the lazy one (a cap above their number).
std::vector<PathRecord> all_paths(const ReadView& v, uint64_t from, uint64_t to, Query q = {}) {
  const std::vector<PathRecord> eager = search(v, from, to, q, 0);
  EXPECT_EQ(search(v, from, to, q, std::numeric_limits<uint64_t>::max()), eager);
  return eager;
}

PathRecord path(std::vector<uint64_t> nodes, std::vector<uint64_t> edges) {
  const double hops = static_cast<double>(edges.size());
  return PathRecord{std::move(nodes), std::move(edges), hops};
}

// Three routes 1 -> x -> 9, one per tier, and a parallel edge 1 -> 2 in the segment; for Both a
// fourth route 1 <- 5 <- 9 in the active memtable.
class Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    w.nodes(World::Segment, {1, 2, 3, 4, 5, 9});
    w.put(World::Segment, WalOp(edge(10, 1, 2)));
    w.put(World::Segment, WalOp(edge(13, 1, 2)));
    w.put(World::Segment, WalOp(edge(20, 2, 9)));
    w.put(World::Frozen, WalOp(edge(11, 1, 3)));
    w.put(World::Frozen, WalOp(edge(21, 3, 9)));
    w.put(World::Active, WalOp(edge(12, 1, 4)));
    w.put(World::Active, WalOp(edge(22, 4, 9)));
    w.put(World::Active, WalOp(edge(30, 5, 1)));
    w.put(World::Active, WalOp(edge(31, 9, 5)));
  }

  // The two segment paths through node 2, in whichever order the segment stores 10 and 13.
  static void expect_parallel_pair(const PathRecord& a, const PathRecord& b,
                                   std::vector<uint64_t> nodes, bool incoming) {
    EXPECT_EQ(a.nodes, nodes);
    EXPECT_EQ(b.nodes, nodes);
    std::vector<uint64_t> firsts{a.edges[incoming ? 1 : 0], b.edges[incoming ? 1 : 0]};
    std::sort(firsts.begin(), firsts.end());
    EXPECT_EQ(firsts, (std::vector<uint64_t>{10, 13}));
    EXPECT_EQ(a.edges[incoming ? 0 : 1], 20u);
    EXPECT_EQ(b.edges[incoming ? 0 : 1], 20u);
  }

  World w;
};

TEST_F(Routes, SuccessorsComeNewestSourceFirst) {
  const ReadView v = w.view();
  const std::vector<PathRecord> out = all_paths(v, 1, 9);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], path({1, 4, 9}, {12, 22}));
  EXPECT_EQ(out[1], path({1, 3, 9}, {11, 21}));
  expect_parallel_pair(out[2], out[3], {1, 2, 9}, false);

  // Against the edges the paths still run from the start, each edge leading from the later node
  // to the earlier one.
  const std::vector<PathRecord> in = all_paths(v, 9, 1, Query{Direction::Incoming, {}});
  ASSERT_EQ(in.size(), 4u);
  EXPECT_EQ(in[0], path({9, 4, 1}, {22, 12}));
  EXPECT_EQ(in[1], path({9, 3, 1}, {21, 11}));
  expect_parallel_pair(in[2], in[3], {9, 2, 1}, true);

  // Under Both the active memtable's incoming edges of 1 come before any older source's.
  const std::vector<PathRecord> both = all_paths(v, 1, 9, Query{Direction::Both, {}});
  ASSERT_EQ(both.size(), 5u);
  EXPECT_EQ(both[0], path({1, 4, 9}, {12, 22}));
  EXPECT_EQ(both[1], path({1, 5, 9}, {30, 31}));
  EXPECT_EQ(both[2], path({1, 3, 9}, {11, 21}));
  expect_parallel_pair(both[3], both[4], {1, 2, 9}, false);
}

TEST_F(Routes, TheCapKeepsTheFirstPathsInWalkOrder) {
  const ReadView v = w.view();
  const std::vector<PathRecord> every = all_paths(v, 1, 9, Query{Direction::Both, {}});
  for (uint64_t cap = 1; cap <= every.size() + 1; ++cap) {
    const std::vector<PathRecord> capped = search(v, 1, 9, Query{Direction::Both, {}}, cap);
    const size_t expected = std::min<size_t>(cap, every.size());
    EXPECT_EQ(capped, std::vector<PathRecord>(every.begin(), every.begin() + expected)) << cap;
  }
}

TEST_F(Routes, HopBounds) {
  const ReadView v = w.view();
  const size_t every = all_paths(v, 1, 9).size();
  struct Case {
    std::optional<uint32_t> max_depth;
    size_t paths;
  };
  // The largest bound must neither allocate by its size nor behave unlike no bound.
  for (const Case c : {Case{0, 0}, Case{1, 0}, Case{2, every}, Case{3, every},
                       Case{std::numeric_limits<uint32_t>::max(), every}}) {
    EXPECT_EQ(all_paths(v, 1, 9, Query{Direction::Outgoing, c.max_depth}).size(), c.paths)
        << *c.max_depth;
  }
  EXPECT_EQ(all_paths(v, 1, 2, Query{Direction::Outgoing, 1}).size(), 2u);  // the parallel pair
  // Along the edges from 9 only the active memtable's way through 5 leads to 1.
  EXPECT_EQ(all_paths(v, 9, 1), (std::vector<PathRecord>{path({9, 5, 1}, {31, 30})}));
}

// 1 -> 2 -> 9 and 1 -> 3 -> 9 in the segment, and a longer way 1 -> 5 -> 6 -> 9.
class Versions : public ::testing::Test {
 protected:
  void SetUp() override {
    w.nodes(World::Segment, {1, 2, 3, 5, 6, 9});
    w.put(World::Segment, WalOp(edge(10, 1, 2)));
    w.put(World::Segment, WalOp(edge(20, 2, 9)));
    w.put(World::Segment, WalOp(edge(11, 1, 3)));
    w.put(World::Segment, WalOp(edge(21, 3, 9)));
    w.put(World::Segment, WalOp(edge(12, 1, 5)));
    w.put(World::Segment, WalOp(edge(13, 5, 6)));
    w.put(World::Segment, WalOp(edge(14, 6, 9)));
  }
  World w;
};

TEST_F(Versions, NewerSourcesDecideEdgesAndNodes) {
  // A newer version of edge 10 that ends at the epoch hides the segment's valid one.
  w.put(World::Frozen, WalOp(edge(10, 1, 2, 0, kEpoch)));
  EXPECT_EQ(all_paths(w.view(), 1, 9), (std::vector<PathRecord>{path({1, 3, 9}, {11, 21})}));
  // The inner node 3 deleted in the active memtable leaves only the long way.
  w.put(World::Active, WalOp(DeleteNodeOp{3, 1}));
  EXPECT_EQ(all_paths(w.view(), 1, 9),
            (std::vector<PathRecord>{path({1, 5, 6, 9}, {12, 13, 14})}));
  // A window that starts at the epoch counts; edge 10 is back in a still newer version.
  w.put(World::Active, WalOp(edge(10, 1, 2, kEpoch, kOpenValidTo)));
  EXPECT_EQ(all_paths(w.view(), 1, 9), (std::vector<PathRecord>{path({1, 2, 9}, {10, 20})}));
  // An edge deleted in a newer source is not followed although the segment holds it.
  w.put(World::Active, WalOp(DeleteEdgeOp{20, 1}));
  EXPECT_EQ(all_paths(w.view(), 1, 9),
            (std::vector<PathRecord>{path({1, 5, 6, 9}, {12, 13, 14})}));
}

TEST_F(Versions, HiddenNodesGiveTheLongerPaths) {
  w.put(World::Active, WalOp(node(2, 0.1f)));
  w.put(World::Active, WalOp(node(3, 0.1f)));
  w.prune("light", ResolvedPrunePolicy{std::nullopt, 0.5f, std::nullopt});
  const ReadView v = w.view();
  EXPECT_EQ(all_paths(v, 1, 9), (std::vector<PathRecord>{path({1, 5, 6, 9}, {12, 13, 14})}));
  EXPECT_EQ(all_paths(v, 9, 1, Query{Direction::Incoming, {}}),
            (std::vector<PathRecord>{path({9, 6, 5, 1}, {14, 13, 12})}));
  // Hidden endpoints give nothing; a bound below the way round does not reach it.
  EXPECT_TRUE(all_paths(v, 1, 2).empty());
  EXPECT_TRUE(all_paths(v, 1, 9, Query{Direction::Outgoing, 2}).empty());
}

// A ladder of diamonds 0 -> {a, b} -> 1 -> ... : 2^k shortest paths, of which a cap builds only
// the first ones.
TEST(Ladder, EveryCombinationOnceInDepthFirstOrder) {
  World w;
  constexpr uint64_t kRungs = 6;
  for (uint64_t i = 0; i <= kRungs; ++i) w.put(World::Active, WalOp(node(100 * i)));
  uint64_t next_edge = 1;
  for (uint64_t i = 0; i < kRungs; ++i) {
    for (uint64_t side = 1; side <= 2; ++side) {
      const uint64_t mid = 100 * i + side;
      w.put(World::Active, WalOp(node(mid)));
      w.put(World::Active, WalOp(edge(next_edge++, 100 * i, mid)));
      w.put(World::Active, WalOp(edge(next_edge++, mid, 100 * (i + 1))));
    }
  }
  const ReadView v = w.view();
  const std::vector<PathRecord> every = all_paths(v, 0, 100 * kRungs);
  ASSERT_EQ(every.size(), 1u << kRungs);
  for (const PathRecord& p : every) {
    EXPECT_EQ(p.nodes.size(), 2 * kRungs + 1);
    EXPECT_EQ(p.total_cost, 2.0 * kRungs);
  }
  for (size_t i = 1; i < every.size(); ++i) EXPECT_NE(every[i - 1], every[i]);
  // Depth first: the first two paths differ only in the last diamond.
  EXPECT_TRUE(std::equal(every[0].nodes.begin(), every[0].nodes.end() - 2,
                         every[1].nodes.begin()));
  EXPECT_NE(every[0].nodes[2 * kRungs - 1], every[1].nodes[2 * kRungs - 1]);
  EXPECT_EQ(search(v, 0, 100 * kRungs, {}, 5),
            std::vector<PathRecord>(every.begin(), every.begin() + 5));
}

TEST(LongPaths, AChainTooLongForARecursiveWalk) {
  World w;
  constexpr uint64_t kHops = 200'000;
  for (uint64_t id = 1; id <= kHops + 1; ++id) w.put(World::Active, WalOp(node(id)));
  for (uint64_t id = 1; id <= kHops; ++id) w.put(World::Active, WalOp(edge(id, id, id + 1)));
  const ReadView v = w.view();
  for (const uint64_t cap : {uint64_t{0}, uint64_t{1}}) {
    std::vector<PathRecord> out;
    test_support::on_small_stack(512 * 1024, [&] { out = search(v, 1, kHops + 1, {}, cap); });
    ASSERT_EQ(out.size(), 1u) << cap;
    EXPECT_EQ(out[0].edges.size(), kHops);
    EXPECT_EQ(out[0].nodes.front(), 1u);
    EXPECT_EQ(out[0].nodes.back(), kHops + 1);
    EXPECT_EQ(out[0].edges.back(), kHops);
    EXPECT_EQ(out[0].total_cost, static_cast<double>(kHops));
  }
}

TEST(DamagedSegments, FailTheCall) {
  World w;
  w.nodes(World::Active, {1, 2, 3});
  w.put(World::Active, WalOp(edge(10, 3, 2)));
  // One row for node 1: two postings whose edge id deltas overflow 64 bits.
  std::vector<uint8_t> index{1, 0, 0, 0, 0, 0, 0, 0};
  auto put_le = [&](uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) index.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  put_le(1, 8);      // node
  put_le(kRoad, 4);  // label
  put_le(0, 8);      // postings offset
  put_le(2, 4);      // postings count
  const std::vector<uint8_t> postings{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                      0x01, 2,    0,    0,    0x80, 0x3f, 0,    0,    1,
                                      2,    0,    0,    0x80, 0x3f, 0,    0};
  w.add_raw_segment(index, postings);
  const ReadView v = w.view();
  for (const uint64_t cap : {uint64_t{0}, uint64_t{1}}) {
    try {
      search(v, 1, 2, {}, cap);
      FAIL() << "no error";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.display(), "corrupt record: adjacency edge id delta overflow");
    }
  }
}

}  // namespace
}  // namespace quarvelle
