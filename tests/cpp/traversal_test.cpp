// Breadth-first traversal and the connectivity test over the three kinds of source: the frontier
// walk of a segment (merge pass and binary search alike), the newest source deciding each
// (expanded node, edge) pair before the validity test, deletions and prune policies, parent
// tie-breaks, paging, and damaged segments failing the call.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "access/frontier_adjacency.h"
#include "graph/connectivity.h"
#include "graph/node_visibility.h"
#include "graph/traversal.h"
#include "memtable/memtable_apply.h"
#include "segment/adjacency_reads.h"
#include "test_support.h"
#include "tiered_world.h"

namespace quarvelle {
namespace {

using test_support::flush_to_segment;
using test_support::invalid_operation_of;

constexpr int64_t kEpoch = 1'000'000;
constexpr uint32_t kRoad = 1;
constexpr uint32_t kRail = 2;
constexpr uint32_t kCity = 1;
constexpr uint32_t kPort = 2;

NodeRecord node(uint64_t id, std::vector<uint32_t> labels = {kCity}, float weight = 1.0f,
                int64_t updated_at = 0) {
  NodeRecord r;
  r.id = id;
  r.labels = NodeLabelSet::from_sorted_unchecked(labels);
  r.key = "n" + std::to_string(id);
  r.updated_at = updated_at;
  r.weight = weight;
  return r;
}

EdgeRecord edge(uint64_t id, uint64_t from, uint64_t to, uint32_t label = kRoad,
                int64_t valid_from = 0, int64_t valid_to = kOpenValidTo) {
  EdgeRecord e;
  e.id = id;
  e.from = from;
  e.to = to;
  e.label_id = label;
  e.weight = 1.0f;
  e.valid_from = valid_from;
  e.valid_to = valid_to;
  return e;
}

class World : public test_support::TieredWorld {
 public:
  World() : TieredWorld({{"City", kCity}, {"Port", kPort}}, {{"ROAD", kRoad}, {"RAIL", kRail}}) {}
  void nodes(Tier tier, std::initializer_list<uint64_t> ids) {
    for (const uint64_t id : ids) put(tier, WalOp(node(id)));
  }
};

TraversalRequest at_epoch(uint32_t min_depth = 1) {
  TraversalRequest r;
  r.min_depth = min_depth;
  r.at_epoch = kEpoch;
  return r;
}

// (node id, depth, via edge) of each hit.
struct Hit {
  uint64_t node;
  uint32_t depth;
  std::optional<uint64_t> via;
  bool operator==(const Hit&) const = default;
};

std::vector<Hit> hits_of(const TraversalPageResult& page) {
  std::vector<Hit> out;
  for (const TraversalHit& h : page.items) out.push_back({h.node_id, h.depth, h.via_edge_id});
  return out;
}

std::ostream& operator<<(std::ostream& os, const Hit& h) {
  return os << "(" << h.node << ", " << h.depth << ", "
            << (h.via ? std::to_string(*h.via) : std::string("-")) << ")";
}

// --- the frontier walk of one segment ---

// 60 nodes in a ring with chords, flushed: a frontier of most nodes walks the index in step,
// three far-apart nodes are searched one by one. Both must hand over what the per-node scan reads.
TEST(FrontierWalk, SegmentWalkAndSearchAgreeWithThePerNodeScan) {
  test_support::TempDir tmp;
  auto flushed = new_memtable();
  uint64_t seq = 0;
  constexpr uint64_t kNodes = 60;
  for (uint64_t id = 1; id <= kNodes; ++id) memtable_apply_op(*flushed, WalOp(node(id)), ++seq);
  uint64_t edge_id = 1000;
  for (uint64_t id = 1; id <= kNodes; ++id) {
    memtable_apply_op(*flushed, WalOp(edge(++edge_id, id, id % kNodes + 1, kRoad)), ++seq);
    memtable_apply_op(*flushed, WalOp(edge(++edge_id, id, (id * 7) % kNodes + 1, kRail)), ++seq);
  }
  memtable_apply_op(*flushed, WalOp(edge(++edge_id, 5, 5, kRoad)), ++seq);  // a self loop
  const SegmentHandle segment = flush_to_segment(flushed, tmp.path(), 1);
  const SegmentSource source(*segment);

  std::vector<uint64_t> dense;
  for (uint64_t id = 2; id <= kNodes; id += 1) dense.push_back(id);
  const std::vector<std::vector<uint64_t>> frontiers{dense, {1, 5, 59}, {5}};
  const std::array<uint32_t, 1> rail{kRail};
  for (const auto& frontier : frontiers) {
    for (const Direction d : {Direction::Outgoing, Direction::Incoming, Direction::Both}) {
      for (const EdgeLabelFilter& filter : {EdgeLabelFilter{}, EdgeLabelFilter{rail}}) {
        std::vector<std::pair<uint64_t, NeighborEntry>> walked;
        walk_frontier_adjacency(source, frontier, d, filter, [&](uint64_t u, const NeighborEntry& e) {
          walked.emplace_back(u, e);
          return true;
        });
        std::vector<std::pair<uint64_t, NeighborEntry>> expected;
        // The walk makes one pass per direction over the whole frontier.
        const std::vector<Direction> passes =
            d == Direction::Both ? std::vector{Direction::Outgoing, Direction::Incoming}
                                 : std::vector{d};
        for (const Direction pass : passes) {
          for (const uint64_t u : frontier) {
            for (const NeighborEntry& e : scan_node_adjacency(*segment, u, pass, filter)) {
              // Under Both a self loop is handed over once, in the outgoing pass.
              if (pass == Direction::Incoming && d == Direction::Both && e.node_id == u) continue;
              expected.emplace_back(u, e);
            }
          }
        }
        EXPECT_EQ(walked, expected) << "frontier of " << frontier.size() << ", direction "
                                    << static_cast<int>(d) << ", filtered " << filter.has_value();
      }
    }
  }
}

TEST(FrontierWalk, AVisitorThatStopsEndsTheWalk) {
  World w;
  w.nodes(World::Active, {1, 2, 3});
  w.put(World::Active, WalOp(edge(10, 1, 2)));
  w.put(World::Active, WalOp(edge(11, 1, 3)));
  const ReadView v = w.view();
  int calls = 0;
  const bool finished = walk_frontier_adjacency(
      MemtableSource(*v.sources->active_memtable, v.visible_seq), std::array<uint64_t, 1>{1},
      Direction::Outgoing, std::nullopt, [&](uint64_t, const NeighborEntry&) { return ++calls < 1; });
  EXPECT_FALSE(finished);
  EXPECT_EQ(calls, 1);
}

// A visitor's own reads of the memtable (deletion checks, say) must not nest inside the walk's
// read lock: with a writer queued in between, a writer-preferring lock would never grant them.
TEST(FrontierWalk, VisitorsRunWithoutTheMemtableLock) {
  World w;
  w.nodes(World::Active, {1, 2, 3});
  w.put(World::Active, WalOp(edge(10, 1, 2)));
  w.put(World::Active, WalOp(edge(11, 3, 1)));
  const ReadView v = w.view();
  const Memtable& memtable = *v.sources->active_memtable;
  int visits = 0;
  walk_frontier_adjacency(MemtableSource(memtable, v.visible_seq), std::array<uint64_t, 2>{1, 3},
                          Direction::Both, std::nullopt, [&](uint64_t, const NeighborEntry&) {
                            ++visits;
                            const bool free = memtable.lock().try_lock();
                            if (free) memtable.lock().unlock();
                            EXPECT_TRUE(free);
                            return true;
                          });
  EXPECT_EQ(visits, 3);  // 10 and 11 from node 1, 11 again from node 3
}

// --- traversal ---

// The newest source that holds a live version of an edge decides it, before validity is tested:
// edge 10 is valid in the segment but expired in the frozen memtable, edge 11 expired in the
// segment but valid in the active memtable.
TEST(Traversal, TheNewestVersionOfAnEdgeDecidesEvenWhenItIsNotValid) {
  for (const bool flush_middle : {false, true}) {
    World w;
    w.nodes(World::Segment, {1, 2, 3});
    w.put(World::Segment, WalOp(edge(10, 1, 2)));
    w.put(World::Segment, WalOp(edge(11, 1, 3, kRoad, 0, 5)));
    if (flush_middle) w.view();  // the segment first, so the next tier is a segment too
    w.put(flush_middle ? World::Segment : World::Frozen, WalOp(edge(10, 1, 2, kRoad, 0, kEpoch)));
    w.put(World::Active, WalOp(edge(11, 1, 3)));
    const TraversalPageResult page = traverse_graph(w.view(), 1, 3, at_epoch());
    EXPECT_EQ(hits_of(page), (std::vector<Hit>{{3, 1, 11}})) << flush_middle;
    EXPECT_FALSE(page.next_cursor);
  }
}

TEST(Traversal, DeletionsInNewerSourcesHideEdgesAndNodes) {
  World w;
  w.nodes(World::Segment, {1, 2, 3, 4, 5});
  w.put(World::Segment, WalOp(edge(10, 1, 2)));
  w.put(World::Segment, WalOp(edge(11, 1, 3)));
  w.put(World::Segment, WalOp(edge(12, 1, 4)));
  w.put(World::Segment, WalOp(edge(13, 4, 5)));
  w.put(World::Frozen, WalOp(DeleteEdgeOp{10, 1}));
  w.put(World::Active, WalOp(DeleteNodeOp{3, 1}));
  const TraversalPageResult page = traverse_graph(w.view(), 1, 5, at_epoch());
  EXPECT_EQ(hits_of(page), (std::vector<Hit>{{4, 1, 12}, {5, 2, 13}}));
}

// Node 9 is reached at depth 2 from parents 7 and 3 (edges 40 and 41 from 3, 50 from 7): the
// kept way is the smallest (parent, edge) pair, whichever source and order met it first.
TEST(Traversal, ViaEdgeIsTheSmallestParentThenEdge) {
  World w;
  w.nodes(World::Segment, {1, 3, 7, 9});
  w.put(World::Segment, WalOp(edge(20, 1, 7)));
  w.put(World::Segment, WalOp(edge(50, 7, 9)));
  w.put(World::Frozen, WalOp(edge(21, 1, 3)));
  w.put(World::Active, WalOp(edge(41, 3, 9)));
  w.put(World::Segment, WalOp(edge(40, 3, 9)));
  const TraversalPageResult page = traverse_graph(w.view(), 1, 2, at_epoch());
  EXPECT_EQ(hits_of(page), (std::vector<Hit>{{3, 1, 21}, {7, 1, 20}, {9, 2, 40}}));
}

// Levels wide enough to be sorted by their id bytes: 300 hubs whose ids differ in their low three
// bytes and in the sixth, met in an order unlike theirs (edge ids run the other way), and 150
// leaves each reached from two hubs. Hits come by depth, then id, each with its smallest
// (parent, edge) pair.
TEST(Traversal, WideLevelsComeSortedWithTheirSmallestWayIn) {
  World w;
  constexpr uint64_t kHubs = 300;
  auto hub = [](uint64_t k) { return 2 + k * 0x10203 + ((k % 2) << 40); };
  auto leaf = [](uint64_t k) { return (uint64_t{1} << 50) + (k * 7919) % 150; };
  w.nodes(World::Segment, {1});
  for (uint64_t k = 0; k < kHubs; ++k) w.put(World::Segment, WalOp(node(hub(k))));
  for (uint64_t k = 0; k < kHubs / 2; ++k) w.put(World::Segment, WalOp(node(leaf(k))));
  std::vector<Hit> expected;
  for (uint64_t k = 0; k < kHubs; ++k) {
    const uint64_t to_hub = 10'000 - k;
    w.put(World::Segment, WalOp(edge(to_hub, 1, hub(k))));
    expected.push_back({hub(k), 1, to_hub});
  }
  // Leaf k / 2 hangs off hubs k and k + 1 (k even); the edge from the larger hub has the
  // smaller id, so the parent decides before the edge.
  absl::flat_hash_map<uint64_t, std::pair<uint64_t, uint64_t>> best;
  for (uint64_t k = 0; k < kHubs; ++k) {
    const uint64_t target = leaf(k / 2);
    const uint64_t edge_id = 20'000 + (kHubs - k);
    w.put(World::Segment, WalOp(edge(edge_id, hub(k), target)));
    const std::pair<uint64_t, uint64_t> way{hub(k), edge_id};
    const auto [it, fresh] = best.try_emplace(target, way);
    if (!fresh && way < it->second) it->second = way;
  }
  std::vector<Hit> leaves;
  for (const auto& [target, way] : best) leaves.push_back({target, 2, way.second});
  auto by_node = [](const Hit& a, const Hit& b) { return a.node < b.node; };
  std::sort(expected.begin(), expected.end(), by_node);
  std::sort(leaves.begin(), leaves.end(), by_node);
  expected.insert(expected.end(), leaves.begin(), leaves.end());
  EXPECT_EQ(hits_of(traverse_graph(w.view(), 1, 3, at_epoch())), expected);
}

// Walks of one thread share one table of met nodes: a walk meeting far more nodes than it
// starts with grows it, and the walks after it, small and large, start from nothing met.
TEST(Traversal, WalksAfterALargeOneMeetTheirOwnNodesOnly) {
  World w;
  constexpr uint64_t kHubs = 40;
  constexpr uint64_t kLeaves = 40;  // per hub: 1,600 nodes on the second level
  w.nodes(World::Segment, {1});
  uint64_t edge_id = 100;
  std::vector<Hit> from_root;
  std::vector<Hit> leaves;
  std::vector<Hit> from_first_hub;
  for (uint64_t h = 0; h < kHubs; ++h) {
    const uint64_t hub = 10 + h;
    w.put(World::Segment, WalOp(node(hub)));
    w.put(World::Segment, WalOp(edge(++edge_id, 1, hub)));
    from_root.push_back({hub, 1, edge_id});
    for (uint64_t l = 0; l < kLeaves; ++l) {
      const uint64_t leaf = 1'000 + h * kLeaves + l;
      w.put(World::Active, WalOp(node(leaf)));
      w.put(World::Active, WalOp(edge(++edge_id, hub, leaf)));
      leaves.push_back({leaf, 2, edge_id});
      if (h == 0) from_first_hub.push_back({leaf, 1, edge_id});
    }
  }
  from_root.insert(from_root.end(), leaves.begin(), leaves.end());
  const std::vector<Hit> large = hits_of(traverse_graph(w.view(), 1, 2, at_epoch()));
  EXPECT_EQ(large, from_root);
  EXPECT_EQ(hits_of(traverse_graph(w.view(), 10, 2, at_epoch())), from_first_hub);
  EXPECT_EQ(hits_of(traverse_graph(w.view(), 1, 2, at_epoch())), large);
  EXPECT_EQ(hits_of(traverse_graph(w.view(), 10, 2, at_epoch())), from_first_hub);
}

// Sources that hold no edge are not walked (a memtable) or walked without records (a segment,
// whose stored adjacency could still be damaged); a source whose edge ids meet another's records
// the pairs it offers, one whose ids meet none does not.
TEST(FrontierWalk, SourcesArePlannedByTheirEdgeIdRanges) {
  World w;
  w.nodes(World::Segment, {1, 2, 3});
  w.put(World::Segment, WalOp(edge(10, 1, 2)));
  w.put(World::Segment, WalOp(edge(20, 2, 3)));
  w.view();
  w.put(World::Segment, WalOp(edge(100, 1, 3)));
  w.view();
  w.put(World::Segment, WalOp(node(4)));
  w.put(World::Frozen, WalOp(DeleteEdgeOp{15, 1}));
  const ReadView v = w.view();
  const FrontierSources plan = plan_frontier_sources(source_list_of(v));
  // Active, frozen, then the segments newest first: the node-only one, edges 100, edges 10-20.
  using R = FrontierRole;
  EXPECT_EQ(std::vector<R>(plan.roles.begin(), plan.roles.end()),
            (std::vector<R>{R::Skip, R::Shared, R::Alone, R::Alone, R::Shared}));

  // Past a thousand edge tombstones a source's range is not read: it is taken to meet every
  // other source's.
  for (uint64_t id = 5000; id <= 6024; ++id) w.put(World::Frozen, WalOp(DeleteEdgeOp{id, 1}));
  const ReadView crowded = w.view();
  const FrontierSources wide = plan_frontier_sources(source_list_of(crowded));
  EXPECT_EQ(std::vector<R>(wide.roles.begin(), wide.roles.end()),
            (std::vector<R>{R::Skip, R::Shared, R::Alone, R::Shared, R::Shared}));
}

// 1 -> {2, 3, 4} -> 5; 1 -> 5 directly as well, so 5 is at depth 1.
class Star : public ::testing::Test {
 protected:
  void SetUp() override {
    w.nodes(World::Active, {1, 2, 3, 4, 5, 6});
    w.put(World::Active, WalOp(edge(10, 1, 2)));
    w.put(World::Active, WalOp(edge(11, 1, 3)));
    w.put(World::Active, WalOp(edge(12, 1, 4)));
    w.put(World::Active, WalOp(edge(13, 1, 5)));
    w.put(World::Active, WalOp(edge(14, 2, 5)));
    w.put(World::Active, WalOp(edge(15, 5, 6)));
  }
  World w;
};

TEST_F(Star, PagesResumeStrictlyAfterTheCursor) {
  const ReadView v = w.view();
  TraversalRequest r = at_epoch(0);
  r.limit = 2;
  std::vector<Hit> all;
  std::vector<size_t> sizes;
  for (int page_no = 0; page_no < 10; ++page_no) {
    const TraversalPageResult page = traverse_graph(v, 1, 5, r);
    const std::vector<Hit> got = hits_of(page);
    all.insert(all.end(), got.begin(), got.end());
    sizes.push_back(got.size());
    if (!page.next_cursor) break;
    EXPECT_EQ(*page.next_cursor, (TraversalCursor{got.back().depth, got.back().node}));
    r.cursor = page.next_cursor;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 2, 2}));
  EXPECT_EQ(all, (std::vector<Hit>{{1, 0, std::nullopt}, {2, 1, 10}, {3, 1, 11}, {4, 1, 12},
                                   {5, 1, 13}, {6, 2, 15}}));
  // A limit equal to the number of hits leaves no cursor.
  r.cursor.reset();
  r.limit = 6;
  EXPECT_FALSE(traverse_graph(v, 1, 5, r).next_cursor);
}

TEST_F(Star, CursorPositionsAndDepthWindows) {
  const ReadView v = w.view();
  struct Case {
    uint32_t min_depth;
    uint32_t max_depth;
    std::optional<TraversalCursor> cursor;
    std::vector<uint64_t> nodes;
  };
  const std::vector<Case> cases{
      {0, 0, std::nullopt, {1}},
      {1, 1, std::nullopt, {2, 3, 4, 5}},
      {2, 2, std::nullopt, {6}},
      {0, 5, TraversalCursor{0, 0}, {1, 2, 3, 4, 5, 6}},
      {0, 5, TraversalCursor{0, 1}, {2, 3, 4, 5, 6}},
      {0, 5, TraversalCursor{1, 3}, {4, 5, 6}},
      {0, 5, TraversalCursor{1, 100}, {6}},
      {0, 5, TraversalCursor{2, 0}, {6}},
      {0, 1, TraversalCursor{2, 0}, {}},
  };
  for (const Case& c : cases) {
    TraversalRequest r = at_epoch(c.min_depth);
    r.cursor = c.cursor;
    const TraversalPageResult page = traverse_graph(v, 1, c.max_depth, r);
    std::vector<uint64_t> nodes;
    for (const TraversalHit& h : page.items) nodes.push_back(h.node_id);
    EXPECT_EQ(nodes, c.nodes) << c.min_depth << ".." << c.max_depth;
    EXPECT_FALSE(page.next_cursor);
  }
}

TEST_F(Star, ScoresDecayWithDepth) {
  TraversalRequest r = at_epoch(0);
  r.decay_lambda = 0.5;
  const TraversalPageResult page = traverse_graph(w.view(), 1, 2, r);
  for (const TraversalHit& h : page.items) {
    ASSERT_TRUE(h.score);
    EXPECT_EQ(*h.score, std::exp(-0.5 * h.depth)) << h.node_id;
  }
  r.decay_lambda = -0.0;
  EXPECT_EQ(traverse_graph(w.view(), 1, 2, r).items.back().score, 1.0);
}

TEST_F(Star, RequestErrorsComeBeforeAnyRead) {
  struct Case {
    uint32_t min_depth;
    uint32_t max_depth;
    std::optional<double> decay;
    const char* message;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases{
      {1, 0, std::nullopt, "min_depth must be <= max_depth"},
      {3, 2, 0.5, "min_depth must be <= max_depth"},
      {0, 1, -0.5, "decay_lambda must be finite and non-negative"},
      {0, 1, std::nan(""), "decay_lambda must be finite and non-negative"},
      {0, 1, inf, "decay_lambda must be finite and non-negative"},
  };
  const ReadView v = w.view();
  for (const Case& c : cases) {
    TraversalRequest r = at_epoch(c.min_depth);
    r.decay_lambda = c.decay;
    r.limit = 0;  // the checks come even before an empty page
    EXPECT_EQ(invalid_operation_of([&] { traverse_graph(v, 999, c.max_depth, r); }), c.message);
  }
}

TEST_F(Star, EdgeLabelListsAndEmptyPages) {
  const ReadView v = w.view();
  const std::array<uint32_t, 0> none{};
  const std::array<uint32_t, 1> rail{kRail};
  TraversalRequest r = at_epoch(0);
  // No edge passes: the start hit alone.
  const std::vector<Hit> start_only{{1, 0, std::nullopt}};
  EXPECT_EQ(hits_of(traverse_bfs(v, 1, 3, r, std::span<const uint32_t>(none), {})), start_only);
  EXPECT_EQ(hits_of(traverse_bfs(v, 1, 3, r, std::span<const uint32_t>(rail), {})), start_only);
  r.limit = 0;
  EXPECT_TRUE(traverse_graph(v, 1, 3, r).items.empty());
  r.limit.reset();
  EXPECT_TRUE(traverse_graph(v, 999, 3, r).items.empty());
  w.put(World::Active, WalOp(DeleteNodeOp{1, 1}));
  EXPECT_TRUE(traverse_graph(w.view(), 1, 3, r).items.empty());
}

// Node 2 is no Port but leads to node 5 (Port) one level deeper, which is still reported.
TEST(Traversal, TheEmitFilterDecidesWhatIsReportedNotWhatIsWalked) {
  World w;
  w.put(World::Active, WalOp(node(1, {kCity})));
  w.put(World::Active, WalOp(node(2, {kCity})));
  w.put(World::Active, WalOp(node(5, {kCity, kPort})));
  w.put(World::Active, WalOp(edge(10, 1, 2)));
  w.put(World::Active, WalOp(edge(11, 2, 5)));
  const ReadView v = w.view();
  TraversalRequest r = at_epoch(0);
  r.emit_node_label_filter = NodeLabelFilter{{"Port"}, LabelFilterMode::All};
  EXPECT_EQ(hits_of(traverse_graph(v, 1, 3, r)), (std::vector<Hit>{{5, 2, 11}}));
  r.emit_node_label_filter = NodeLabelFilter{{"Port", "Nowhere"}, LabelFilterMode::Any};
  EXPECT_EQ(hits_of(traverse_graph(v, 1, 3, r)), (std::vector<Hit>{{5, 2, 11}}));
  // Mode all with an unregistered name can match nothing: not even the start is reported.
  r.emit_node_label_filter = NodeLabelFilter{{"Port", "Nowhere"}, LabelFilterMode::All};
  EXPECT_TRUE(traverse_graph(v, 1, 3, r).items.empty());
}

// A policy hides light nodes: node 2 (weight 0.1) is neither reported nor walked through, so 4
// is reached only through 3, one level later; the start itself, when hidden, gives nothing.
TEST(Traversal, APrunedNodeIsNeitherReportedNorExpanded) {
  World w;
  w.put(World::Segment, WalOp(node(1)));
  w.put(World::Segment, WalOp(node(2, {kCity}, 0.1f)));
  w.nodes(World::Segment, {3, 4, 5});
  w.put(World::Segment, WalOp(edge(10, 1, 2)));
  w.put(World::Segment, WalOp(edge(11, 1, 3)));
  w.put(World::Segment, WalOp(edge(12, 2, 4)));
  w.put(World::Segment, WalOp(edge(13, 3, 5)));
  w.put(World::Segment, WalOp(edge(14, 5, 4)));
  w.prune("light", ResolvedPrunePolicy{std::nullopt, 0.5f, std::nullopt});
  const ReadView v = w.view();
  EXPECT_EQ(hits_of(traverse_graph(v, 1, 5, at_epoch())),
            (std::vector<Hit>{{3, 1, 11}, {5, 2, 13}, {4, 3, 14}}));
  EXPECT_TRUE(traverse_graph(v, 2, 5, at_epoch(0)).items.empty());
}

TEST(Traversal, ADamagedSegmentFailsTheWholeCall) {
  World w;
  w.nodes(World::Active, {1, 2, 3});
  w.put(World::Active, WalOp(edge(10, 1, 2)));
  // One row for node 1: two postings whose edge id deltas overflow 64 bits.
  std::vector<uint8_t> index{1, 0, 0, 0, 0, 0, 0, 0};
  auto put_le = [&](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) index.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put_le(1, 8);     // node
  put_le(kRoad, 4);  // label
  put_le(0, 8);     // postings offset
  put_le(2, 4);     // postings count
  const std::vector<uint8_t> postings{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01,
                                      2,    0,    0,    0x80, 0x3f, 0,    0,
                                      1,    2,    0,    0,    0x80, 0x3f, 0,    0};
  w.add_raw_segment(index, postings);
  const ReadView v = w.view();
  try {
    traverse_graph(v, 1, 2, at_epoch());
    FAIL() << "no error";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.display(), "corrupt record: adjacency edge id delta overflow");
  }
  // 1 and 3 are not joined, so the search reaches the segment.
  EXPECT_THROW(is_connected(v, 1, 3, ConnectivityRequest{Direction::Outgoing, {}, kEpoch, {}}),
               EngineError);
}

// --- the connectivity test ---

ConnectivityRequest connect(Direction d = Direction::Outgoing, std::optional<uint32_t> max_depth = {}) {
  return ConnectivityRequest{d, std::nullopt, kEpoch, max_depth};
}

// A chain 1 -> 2 -> 3 -> 4 across the tiers, with a side branch 1 -> 5 -> 6.
class Chain : public ::testing::Test {
 protected:
  void SetUp() override {
    w.nodes(World::Segment, {1, 2, 3, 4, 5, 6, 7});
    w.put(World::Segment, WalOp(edge(10, 1, 2)));
    w.put(World::Frozen, WalOp(edge(11, 2, 3)));
    w.put(World::Active, WalOp(edge(12, 3, 4)));
    w.put(World::Segment, WalOp(edge(13, 1, 5)));
    w.put(World::Segment, WalOp(edge(14, 5, 6)));
  }
  World w;
};

TEST_F(Chain, HopBoundsAndDirections) {
  const ReadView v = w.view();
  struct Case {
    uint64_t from, to;
    Direction d;
    std::optional<uint32_t> max_depth;
    bool connected;
  };
  const std::vector<Case> cases{
      {1, 4, Direction::Outgoing, std::nullopt, true},
      {1, 4, Direction::Outgoing, 3, true},
      {1, 4, Direction::Outgoing, 2, false},
      {1, 2, Direction::Outgoing, 1, true},
      {1, 3, Direction::Outgoing, 1, false},
      {1, 2, Direction::Outgoing, 0, false},
      {4, 1, Direction::Outgoing, std::nullopt, false},
      {4, 1, Direction::Incoming, std::nullopt, true},
      {6, 4, Direction::Both, 5, true},
      {6, 4, Direction::Both, 4, false},
      {1, 7, Direction::Both, std::nullopt, false},
      {3, 3, Direction::Outgoing, 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_connected(v, c.from, c.to, connect(c.d, c.max_depth)), c.connected)
        << c.from << " -> " << c.to << " dir " << static_cast<int>(c.d) << " max "
        << (c.max_depth ? std::to_string(*c.max_depth) : "none");
  }
}

TEST_F(Chain, ValidityWindowsAtTheEpoch) {
  // Edge 12, rewritten in the active memtable to end at the epoch, no longer joins 3 and 4; a
  // window that starts at the epoch counts.
  w.put(World::Active, WalOp(edge(12, 3, 4, kRoad, 0, kEpoch)));
  w.put(World::Active, WalOp(edge(15, 6, 7, kRoad, kEpoch, kOpenValidTo)));
  const ReadView v = w.view();
  EXPECT_FALSE(is_connected(v, 1, 4, connect()));
  EXPECT_TRUE(is_connected(v, 1, 7, connect()));
}

TEST_F(Chain, DeletedAndHiddenNodesBlockTheWay) {
  w.put(World::Frozen, WalOp(DeleteNodeOp{2, 1}));
  EXPECT_FALSE(is_connected(w.view(), 1, 4, connect()));
  w.put(World::Active, WalOp(edge(16, 5, 3)));  // a way round 2, through 5
  EXPECT_TRUE(is_connected(w.view(), 1, 4, connect()));
  w.put(World::Active, WalOp(node(5, {kCity, kPort})));
  w.prune("ports", ResolvedPrunePolicy{std::nullopt, std::nullopt, kPort});
  const ReadView v = w.view();
  EXPECT_FALSE(is_connected(v, 1, 4, connect()));
  EXPECT_FALSE(is_connected(v, 5, 5, connect()));
  EXPECT_TRUE(is_connected(v, 3, 4, connect()));
}

TEST_F(Chain, EdgeLabelFilters) {
  w.put(World::Active, WalOp(edge(17, 1, 4, kRail)));
  const ReadView v = w.view();
  ConnectivityRequest r = connect(Direction::Outgoing, 1);
  r.edge_label_filter = std::vector<std::string>{"RAIL", "Nowhere"};
  EXPECT_TRUE(is_connected(v, 1, 4, r));
  r.edge_label_filter = std::vector<std::string>{"ROAD"};
  EXPECT_FALSE(is_connected(v, 1, 4, r));
  r.edge_label_filter = std::vector<std::string>{"Nowhere"};
  EXPECT_FALSE(is_connected(v, 1, 2, r));
  EXPECT_TRUE(is_connected(v, 2, 2, r));
  r.edge_label_filter = std::vector<std::string>{""};
  EXPECT_EQ(invalid_operation_of([&] { is_connected(v, 1, 999, r); }),
            "label token name must not be empty");
}

TEST(NodeVisibility, EndpointsMustBeLiveAndUnpruned) {
  World w;
  w.nodes(World::Segment, {1, 2});
  w.put(World::Segment, WalOp(node(3, {kPort})));
  w.put(World::Active, WalOp(DeleteNodeOp{2, 1}));
  const ReadView v = w.view();
  const SourceList list = source_list_of(v);
  const std::vector<PruneCutoff> cutoffs{PruneCutoff{std::nullopt, std::nullopt, kPort}};
  const std::vector<uint64_t> ids{1, 2, 3, 4};
  EXPECT_EQ(collect_visible_node_ids(list, ids, std::nullopt),
            (absl::flat_hash_set<uint64_t>{1, 3}));
  EXPECT_EQ(collect_visible_node_ids(list, ids, cutoffs), (absl::flat_hash_set<uint64_t>{1}));
  EXPECT_TRUE(endpoints_visible(list, 1, 3, std::nullopt));
  EXPECT_FALSE(endpoints_visible(list, 1, 3, cutoffs));
  EXPECT_FALSE(endpoints_visible(list, 2, 2, std::nullopt));
  // By position, in the caller's order, repeats answered each time.
  EXPECT_EQ(node_visibility_flags(list, std::vector<uint64_t>{4, 3, 2, 1, 3}, std::nullopt),
            (std::vector<uint8_t>{0, 1, 0, 1, 1}));
  EXPECT_EQ(node_visibility_flags(list, std::vector<uint64_t>{3, 1}, cutoffs), (std::vector<uint8_t>{0, 1}));
}

// A memtable holding edges but no node passes every node on to the segments, and one holding only
// a node's deletion still decides that node.
TEST(NodeVisibility, MemtableWithoutNodesLeavesThemToSegments) {
  World w;
  w.nodes(World::Segment, {1, 2, 3});
  w.put(World::Active, WalOp(edge(17, 1, 2, kRail)));
  const std::vector<uint64_t> ids{3, 9, 1, 2};
  const ReadView edges_only = w.view();
  EXPECT_EQ(node_visibility_flags(source_list_of(edges_only), ids, std::nullopt),
            (std::vector<uint8_t>{1, 0, 1, 1}));
  w.put(World::Active, WalOp(DeleteNodeOp{3, 1}));
  const ReadView deleted = w.view();
  EXPECT_EQ(node_visibility_flags(source_list_of(deleted), ids, std::nullopt),
            (std::vector<uint8_t>{0, 0, 1, 1}));
}

}  // namespace
}  // namespace quarvelle
