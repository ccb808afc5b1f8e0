// Neighbour collection over memtable sources: newest source first per edge, deletions anywhere,
// the validity window, decay and its order, limits, the batch form, and label filter resolution.
// Then the reads on a whole view (memtables and a segment): neighbour lists and batches with
// prune policies, neighbour pages, and the top-k ranking.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "graph/neighbor_lists.h"
#include "graph/neighbor_pages.h"
#include "graph/neighbors.h"
#include "graph/top_k.h"
#include "memtable/memtable_apply.h"
#include "segment/segment_open.h"
#include "segment/segment_writer.h"
#include "test_support.h"
#include "util/clock.h"

namespace quarvelle {
namespace {

using test_support::invalid_operation_of;

constexpr int64_t kT = 10'000'000;

// The defaults give an edge of weight 1 and label 1, open-ended from time 0, so it is visible at
// kT unless a later write hides it. Tests spell out just the fields they are about.
EdgeRecord make_edge(uint64_t id, uint64_t from, uint64_t to, float weight = 1.0f,
                     int64_t valid_from = 0, int64_t valid_to = kOpenValidTo, uint32_t label = 1) {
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

// `labels` must be passed in ascending order, since the set is built without a check. The key is
// derived from the id, so distinct ids get distinct keys.
NodeRecord make_node(uint64_t id, std::vector<uint32_t> labels) {
  NodeRecord n;
  n.id = id;
  n.labels = NodeLabelSet::from_sorted_unchecked(labels);
  n.key = "n" + std::to_string(id);
  return n;
}

// Two memtables, the active one newer; every op gets the next sequence.
struct Graph {
  // `active` and `frozen` share one sequence counter. What makes a write "newer" in these tests is
  // the memtable it goes to, so tests apply their older() calls before the newer() ones to keep
  // sequence and source order in agreement.
  std::shared_ptr<Memtable> active = new_memtable();
  std::shared_ptr<Memtable> frozen = new_memtable();
  std::vector<ImmutableMemtableSlot> frozen_slots{ImmutableMemtableSlot{frozen, nullptr, 0, 0, false}};
  uint64_t seq = 0;

  // The counter is incremented before use: the first op gets sequence 1, and `seq` afterwards is
  // the last one handed out, which sources() passes on so that all ops applied so far are visible.
  void older(WalOp op) { memtable_apply_op(*frozen, std::move(op), ++seq); }
  void newer(WalOp op) { memtable_apply_op(*active, std::move(op), ++seq); }
  // The list holds a raw pointer to the active memtable, so the Graph has to outlive whatever is
  // read through it.
  SourceList sources() const { return {active.get(), frozen_slots, {}, seq}; }
};

// Keeps the order of the entries, so comparing the result with a vector also checks the order and
// not just membership.
std::vector<uint64_t> edge_ids(const std::vector<NeighborEntry>& entries) {
  std::vector<uint64_t> out;
  for (const auto& e : entries) out.push_back(e.edge_id);
  return out;
}

// A limit of 0 means no limit, and an absent decay leaves weights and collection order untouched.
std::vector<NeighborEntry> collect(const Graph& g, uint64_t node, Direction dir = Direction::Both,
                                   uint64_t limit = 0, std::optional<float> decay = std::nullopt) {
  return collect_neighbors(g.sources(), node, dir, std::nullopt, limit, kT, decay);
}

TEST(CollectNeighbors, DecayLambdaChecksAndNoDecayCases) {
  Graph g;
  for (uint64_t i = 1; i <= 5; ++i) g.newer(make_edge(i, 100, 200 + i, static_cast<float>(i)));
  EXPECT_EQ(invalid_operation_of([&] { collect(g, 100, Direction::Both, 0, -0.5f); }),
            "decay_lambda must be non-negative");
  const auto plain = collect(g, 100);
  ASSERT_EQ(plain.size(), 5u);
  // A zero lambda and a NaN one both count as no decay: NaN is not rejected like -0.5, and it
  // neither reorders the list nor turns the weights into NaN.
  EXPECT_EQ(collect(g, 100, Direction::Both, 0, 0.0f), plain);
  EXPECT_EQ(collect(g, 100, Direction::Both, 0, std::nanf("")), plain);
  const auto two = collect(g, 100, Direction::Both, 2);
  // The limit cuts a prefix of the unlimited list, so asking for fewer entries does not change
  // which come first.
  EXPECT_EQ(two, std::vector<NeighborEntry>(plain.begin(), plain.begin() + 2));
}

TEST(CollectNeighbors, DecayScalesByAgeInHoursAndOrdersStably) {
  Graph g;
  const int64_t hour = 3'600'000;
  g.newer(make_edge(1, 100, 201, 1.0f, kT - hour));
  g.newer(make_edge(2, 100, 202, 1.0f, kT));  // age 0 keeps its weight
  g.newer(make_edge(3, 100, 203, 0.5f, kT));
  g.newer(make_edge(4, 100, 204, 0.5f, kT));
  // With lambda 1 the edge that is one hour old decays to 1 * exp(-1), about 0.37, which falls
  // below the two fresh edges at 0.5. The expected order is therefore edge 2, then 3 and 4 in some
  // order, then edge 1.
  const auto out = collect(g, 100, Direction::Outgoing, 0, 1.0f);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].edge_id, 2u);
  EXPECT_EQ(out[0].weight, 1.0f);
  EXPECT_EQ(out[3].edge_id, 1u);
  EXPECT_EQ(out[3].weight, 1.0f * std::exp(-1.0f));
  // Equal decayed weights keep their collection order.
  const auto undecayed = collect(g, 100, Direction::Outgoing);
  // The order in which edges 3 and 4 are collected is read from an undecayed call rather than
  // written down here. The test then requires stability without depending on how a memtable orders
  // its entries.
  std::vector<uint64_t> halves;
  for (const auto& e : undecayed) {
    if (e.edge_id >= 3) halves.push_back(e.edge_id);
  }
  EXPECT_EQ((std::vector<uint64_t>{out[1].edge_id, out[2].edge_id}), halves);
}

TEST(CollectNeighbors, SelfLoopOnceInEveryDirection) {
  Graph g;
  // Node 7 is both ends of this edge, so it qualifies as outgoing and as incoming. Direction::Both
  // has to merge the two sightings into one entry.
  g.older(make_edge(1, 7, 7));
  for (Direction d : {Direction::Outgoing, Direction::Incoming, Direction::Both}) {
    const auto out = collect(g, 7, d);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].node_id, 7u);
  }
}

TEST(CollectNeighbors, WindowIsHalfOpenAtT) {
  Graph g;
  g.newer(make_edge(1, 1, 2, 1.0f, 0, kT));   // ends at t
  g.newer(make_edge(2, 1, 3, 1.0f, kT));      // starts at t
  g.newer(make_edge(3, 1, 4, 1.0f, kT + 1));  // starts later
  // An edge is visible when valid_from <= t < valid_to. Edge 1 covers [0, kT) and is out, edge 2
  // starts exactly at kT and is in, edge 3 starts one millisecond too late.
  EXPECT_EQ(edge_ids(collect(g, 1)), std::vector<uint64_t>{2});
}

// Without an epoch the window is tested at now: an entry open-ended and begun is kept without
// the precise clock, any other decides by it. The cheap clock is never ahead of the precise one.
TEST(CollectNeighbors, WindowAtNowKeepsExactlyTheEdgesValidNow) {
  for (int i = 0; i < 1000; ++i) ASSERT_LE(unix_ms_not_after_now(), current_unix_ms());
  const int64_t hour = 3'600'000;
  // Read once and used with offsets of an hour, so the time that passes between building the edges
  // and collecting them cannot move any edge across a window boundary.
  const int64_t now = current_unix_ms();
  Graph g;
  g.newer(make_edge(1, 1, 2, 1.0f, 0));                      // open, begun long ago
  g.newer(make_edge(2, 1, 3, 1.0f, now + hour));             // open, begins later
  g.newer(make_edge(3, 1, 4, 1.0f, 0, now + hour));          // closes later
  g.newer(make_edge(4, 1, 5, 1.0f, 0, now - hour));          // closed already
  // Node 1 mixes open, future, closing and closed entries, so some of them need the precise clock.
  // Node 6 has only entries that are open and already begun, which is the case decided by the
  // cheap clock alone.
  g.newer(make_edge(5, 6, 7, 1.0f, 0));                      // node 6: open edges only
  g.newer(make_edge(6, 6, 8, 1.0f, now - hour));
  const auto at_now = [&](uint64_t node) {
    return edge_ids(collect_neighbors(g.sources(), node, Direction::Outgoing, std::nullopt, 0,
                                      std::nullopt, std::nullopt));
  };
  EXPECT_EQ(at_now(1), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(at_now(6), (std::vector<uint64_t>{5, 6}));

  // A held clock: the edge beginning at it is valid, the one a millisecond later is not.
  set_fixed_clock_for_testing(kT);
  Graph held;
  held.newer(make_edge(1, 1, 2, 1.0f, kT));
  held.newer(make_edge(2, 1, 3, 1.0f, kT + 1));
  held.newer(make_edge(3, 4, 5, 1.0f, kT));
  // Holding the clock fixes the cheap reading too, at exactly kT. That makes the one-millisecond
  // boundary between edges 1 and 2 testable without a race against real time.
  EXPECT_EQ(unix_ms_not_after_now(), kT);
  EXPECT_EQ(edge_ids(collect_neighbors(held.sources(), 1, Direction::Outgoing, std::nullopt, 0,
                                       std::nullopt, std::nullopt)),
            std::vector<uint64_t>{1});
  EXPECT_EQ(edge_ids(collect_neighbors(held.sources(), 4, Direction::Outgoing, std::nullopt, 0,
                                       std::nullopt, std::nullopt)),
            std::vector<uint64_t>{3});
  // The held time is not tied to the graph's lifetime, so it is released here for the tests that
  // run later. The checks made while it is held are EXPECT ones: a failing ASSERT would return
  // early and leave the clock held.
  set_fixed_clock_for_testing(std::nullopt);
}

TEST(CollectNeighbors, TheNewestSourceDecidesEachEdge) {
  Graph g;
  g.older(make_edge(1, 1, 2, 1.0f));           // closed in the newer source
  g.older(make_edge(2, 1, 3, 1.0f));           // deleted in the newer source
  g.older(make_edge(3, 1, 4, 1.0f));           // neighbour deleted in the newer source
  g.older(make_edge(4, 1, 5, 1.0f));           // reweighted in the newer source
  g.older(make_edge(5, 1, 6, 1.0f));           // untouched
  // The newer version ends at kT - 1, so it is not valid at kT. The older version is, but it must
  // not show through: the newest version of an edge decides even when its answer is "not visible".
  g.newer(make_edge(1, 1, 2, 1.0f, 0, kT - 1));
  g.newer(DeleteEdgeOp{2, 5});
  g.newer(make_node(4, {1}));
  // The newer source says nothing about edge 3 itself. Deleting its neighbour has to hide the edge
  // although the edge record is found in the older source.
  g.newer(DeleteNodeOp{4, 5});
  g.newer(make_edge(4, 1, 5, 9.0f));
  const auto out = collect(g, 1);
  // Edge 4 comes first because its newest version is in the active memtable, which is collected
  // before the frozen one holding edge 5. Its weight is the newer 9.0.
  EXPECT_EQ(edge_ids(out), (std::vector<uint64_t>{4, 5}));
  EXPECT_EQ(out[0].weight, 9.0f);
}

TEST(CollectNeighbors, UnknownNodeHasNoNeighbours) {
  Graph g;
  EXPECT_TRUE(collect(g, 12345).empty());
}

TEST(NeighborsBatch, MatchesSingleCollectionPerNode) {
  Graph g;
  g.older(make_edge(1, 1, 2));
  g.older(make_edge(2, 2, 3));
  g.older(make_edge(3, 3, 7));
  g.older(make_edge(4, 7, 8));
  g.newer(DeleteEdgeOp{2, 5});
  // Unsorted on purpose, with 3 repeated and 99 in no edge. The repeat must fold into one key, so
  // five requested ids give three lists.
  const uint64_t ids[] = {3, 1, 3, 2, 99};
  // With no ids there is nothing to collect, and the call returns before the negative lambda is
  // rejected.
  EXPECT_TRUE(collect_neighbors_batch(g.sources(), {}, Direction::Both, std::nullopt, kT, -1.0f).empty());
  const NeighborMap map = collect_neighbors_batch(g.sources(), ids, Direction::Both, std::nullopt, kT, std::nullopt);
  EXPECT_EQ(map.size(), 3u);
  EXPECT_FALSE(map.contains(99)) << "no visible neighbour: absent, not empty";
  // Edge 2 is deleted in the newer memtable. Node 2 is thus left with edge 1 alone, and node 3
  // with edge 3 alone.
  EXPECT_EQ(edge_ids(map.at(1)), std::vector<uint64_t>{1});
  EXPECT_EQ(edge_ids(map.at(2)), std::vector<uint64_t>{1}) << "an edge between two requested nodes is in both";
  EXPECT_EQ(edge_ids(map.at(3)), std::vector<uint64_t>{3});

  // A prune lookup hiding node 7 removes it, and node 8's only neighbour.
  const uint64_t more[] = {3, 8};
  // The lookup is handed the sorted neighbour ids and returns those to hide. It answers for
  // neighbours, not for the nodes whose lists were requested.
  const PrunedNodeLookup hide7 = [](std::span<const uint64_t> sorted) {
    absl::flat_hash_set<uint64_t> out;
    for (uint64_t id : sorted) {
      if (id == 7) out.insert(id);
    }
    return out;
  };
  // Node 3 reaches only node 7, since edge 2 is deleted, and node 8 is reached only from node 7.
  // Hiding 7 empties both lists, and emptied lists are left out of the map. With a null lookup, as
  // in the check below, both stay.
  const NeighborMap pruned = expand_neighbors_batch(g.sources(), more, Direction::Both, std::nullopt, kT, std::nullopt, &hide7);
  EXPECT_TRUE(pruned.empty());
  EXPECT_EQ(expand_neighbors_batch(g.sources(), more, Direction::Both, std::nullopt, kT, std::nullopt, nullptr).size(), 2u);
}

TEST(LabelFilters, Resolution) {
  // The name order and the id order are opposite here (A is 4, B is 2), so a resolved set of {2,
  // 4} shows that ids are sorted and not kept in request order.
  const absl::flat_hash_map<std::string, uint32_t> names{{"A", 4}, {"B", 2}};
  using K = ResolvedLabelFilter::Kind;
  const auto resolve = [&](std::vector<std::string> labels, LabelFilterMode mode) {
    return resolve_label_filter(names, NodeLabelFilter{std::move(labels), mode});
  };
  EXPECT_EQ(resolve_label_filter(names, std::nullopt).kind, K::Unfiltered);

  // Under Any an unknown name can be dropped, because a node may still match through a known one.
  // The count records how many names were dropped.
  const auto any = resolve({"A", "Nope"}, LabelFilterMode::Any);
  EXPECT_EQ(any.kind, K::Labels);
  EXPECT_EQ(any.labels, NodeLabelSet::from_sorted_unchecked(std::vector<uint32_t>{4}));
  EXPECT_EQ(any.unknown_label_count, 1u);
  // Under All one unknown name is enough for NoMatch: no node can carry a label that has no id, so
  // the known label A does not help.
  const auto all = resolve({"A", "Nope"}, LabelFilterMode::All);
  EXPECT_EQ(all.kind, K::NoMatch);
  EXPECT_EQ(all.unknown_label_count, 1u);
  // When no name is known, Any also resolves to NoMatch. An empty set of kind Labels, or
  // Unfiltered, would lose the fact that a filter was asked for.
  const auto none = resolve({"X", "Y"}, LabelFilterMode::Any);
  EXPECT_EQ(none.kind, K::NoMatch);
  EXPECT_EQ(none.unknown_label_count, 2u);
  EXPECT_EQ(resolve({"A", "B"}, LabelFilterMode::All).labels,
            NodeLabelSet::from_sorted_unchecked(std::vector<uint32_t>{2, 4}));

  EXPECT_EQ(invalid_operation_of([&] { resolve({}, LabelFilterMode::All); }),
            "node label set must contain at least one label");
  std::vector<std::string> eleven;
  // The eleven names are distinct, so it is the size check that fails and not the duplicate check.
  // None of them is registered either, so being unknown does not spare a filter from the size
  // limit.
  for (int i = 0; i < 11; ++i) eleven.push_back("U" + std::to_string(i));
  EXPECT_EQ(invalid_operation_of([&] { resolve(eleven, LabelFilterMode::Any); }),
            "node label set must contain at most 10 labels");
  EXPECT_EQ(invalid_operation_of([&] { resolve({"A", "A"}, LabelFilterMode::Any); }),
            "node label set contains duplicate label 'A'");
}

TEST(LabelFilters, FilterNodesByLabel) {
  Graph g;
  g.older(make_node(1, {2}));
  g.older(make_node(2, {2, 4}));
  g.older(make_node(3, {4}));
  g.newer(DeleteNodeOp{1, 5});
  // Id 5 is never written, yet it is returned: without a label filter or pruning, no node has to
  // be looked up. The result is still sorted and free of duplicates.
  const uint64_t unknown[] = {5, 3, 5};
  EXPECT_EQ(filter_nodes_by_label(g.sources(), unknown, ResolvedLabelFilter{}, nullptr),
            (std::vector<uint64_t>{3, 5})) << "unfiltered without pruning reads nothing";
  ResolvedLabelFilter no_match;
  no_match.kind = ResolvedLabelFilter::Kind::NoMatch;
  const uint64_t all_ids[] = {3, 2, 1, 9};
  EXPECT_TRUE(filter_nodes_by_label(g.sources(), all_ids, no_match, nullptr).empty());
  ResolvedLabelFilter by2;
  by2.kind = ResolvedLabelFilter::Kind::Labels;
  by2.mode = LabelFilterMode::Any;
  by2.labels = NodeLabelSet::from_sorted_unchecked(std::vector<uint32_t>{2});
  // Node 1 carried label 2 but is deleted in the newer source, node 3 has only label 4, and node 9
  // does not exist. That leaves node 2.
  EXPECT_EQ(filter_nodes_by_label(g.sources(), all_ids, by2, nullptr), std::vector<uint64_t>{2});
  const NodePrunedFn prune_4 = [](const NodeMeta& m) { return m.labels.contains(4); };
  // A prune function forces the nodes to be read even without a label filter. Nodes 2 and 3 are
  // pruned for label 4, and the deleted node 1 and unknown node 9 drop out as well, unlike id 5 in
  // the first check.
  EXPECT_EQ(filter_nodes_by_label(g.sources(), all_ids, ResolvedLabelFilter{}, &prune_4), std::vector<uint64_t>{});
}

TEST(NeighborsBatch, EmptyListsStayUnlessThePruneStepHidesSomeNeighbour) {
  Graph g;
  g.older(make_edge(1, 1, 2, 1.0f, 0, kT));  // ends at t
  g.older(make_edge(2, 3, 7));
  // Three situations: node 1 has an edge that is not visible at kT, node 3 has a visible one, node
  // 5 has none.
  const uint64_t ids[] = {1, 3, 5};
  const NeighborMap kept = collect_neighbors_batch(g.sources(), ids, Direction::Outgoing,
                                                   std::nullopt, kT, std::nullopt,
                                                   EmptyNeighborLists::Keep);
  ASSERT_EQ(kept.size(), 2u) << "node 5 lists no edge at all";
  EXPECT_TRUE(kept.at(1).empty());
  const PrunedNodeLookup nothing = [](std::span<const uint64_t>) {
    return absl::flat_hash_set<uint64_t>{};
  };
  // A lookup that hides nothing must leave the map as it was, including node 1's empty list.
  EXPECT_EQ(expand_neighbors_batch(g.sources(), ids, Direction::Outgoing, std::nullopt, kT,
                                   std::nullopt, &nothing, EmptyNeighborLists::Keep),
            kept);
  const PrunedNodeLookup hide7 = [](std::span<const uint64_t>) {
    return absl::flat_hash_set<uint64_t>{7};
  };
  // Hiding node 7 empties node 3's list. Once some neighbour is hidden, empty lists are dropped in
  // spite of Keep, so node 1's list goes too although the lookup did not touch it.
  EXPECT_TRUE(expand_neighbors_batch(g.sources(), ids, Direction::Outgoing, std::nullopt, kT,
                                     std::nullopt, &hide7, EmptyNeighborLists::Keep)
                  .empty());
}

TEST(CollectNeighbors, DecayOfAnAgeBeyondTheSignedRange) {
  Graph g;
  // The age is (max - 1) - min = 2^64 - 2 milliseconds, which does not fit in int64_t. It has to
  // be computed as an unsigned difference, as signed subtraction would overflow.
  g.newer(make_edge(1, 1, 2, 4.0f, std::numeric_limits<int64_t>::min()));
  const auto out = collect_neighbors(g.sources(), 1, Direction::Outgoing, std::nullopt, 0,
                                     std::numeric_limits<int64_t>::max() - 1, 1e-12f);
  ASSERT_EQ(out.size(), 1u);
  // About 5.1e12 hours. The tiny lambda brings the exponent to about -5.1, so the expected weight
  // is near 0.024 and not zero, and a wrong age would show. The arithmetic is in float, step by
  // step, because the comparison is exact.
  const float hours = static_cast<float>(std::numeric_limits<uint64_t>::max() - 1) / 3600000.0f;
  EXPECT_EQ(out[0].weight, 4.0f * std::exp(hours * -1e-12f));
}

// --- reads on a whole view ---

constexpr uint32_t kKnows = 1, kLikes = 2;

// Edge labels are registered in both directions, names to ids for filters and ids to names for
// returned entries, and the two tables must agree. Person has id 1, the label weighted_node()
// gives its nodes.
std::shared_ptr<const LabelCatalog> catalog() {
  auto c = std::make_shared<LabelCatalog>();
  c->edge_names_to_ids = {{"KNOWS", kKnows}, {"LIKES", kLikes}};
  c->edge_ids_to_names = LabelIdTable::build({{kKnows, "KNOWS"}, {kLikes, "LIKES"}});
  c->node_names_to_ids = {{"Person", 1}};
  c->node_ids_to_names = LabelIdTable::build({{1, "Person"}});
  return c;
}

NodeRecord weighted_node(uint64_t id, float weight) {
  NodeRecord n = make_node(id, {1});
  n.weight = weight;
  return n;
}

// Three generations of writes: the oldest becomes a segment (or stays a frozen memtable), then a
// frozen memtable, then the active one. A prune policy, when set, hides nodes of weight <= 0.25.
class ViewGraph {
 public:
  // As in Graph, the three generations share one counter, so tests write oldest, then older, then
  // newer to keep sequences in step with source order.
  void oldest(WalOp op) { memtable_apply_op(*oldest_, std::move(op), ++seq_); }
  void older(WalOp op) { memtable_apply_op(*older_, std::move(op), ++seq_); }
  void newer(WalOp op) { memtable_apply_op(*newer_, std::move(op), ++seq_); }

  // Builds new sources on each call but returns a reference to the one member view, so a second
  // call changes what an earlier reference shows. Tests that need two views at once copy it.
  // Writes must come first, since the view sees sequences up to the last one handed out at this
  // moment.
  const ReadView& view(bool oldest_as_segment = true, bool prune = false) {
    auto sources = std::make_shared<ReadSources>();
    sources->active_memtable = newer_;
    // Frozen memtables are listed newest first: `older_` goes in before `oldest_`, which is
    // appended below when it stays a memtable. Reversing the two would let old versions win.
    sources->frozen_memtables.push_back(ImmutableMemtableSlot{older_, nullptr, 0, 0, false});
    if (oldest_as_segment) {
      const FlushLiveRecords live = collect_flush_live_records(*oldest_);
      FlushBuildInput in;
      // A fresh id per call, because one test may ask for several views and each flushes `oldest_`
      // again into the same temporary directory.
      in.segment_id = ++segment_id_;
      in.node_map = live.nodes;
      in.edge_map = live.edges;
      in.frozen_memtable = oldest_;
      const FlushedSegmentDirectory built = build_flush_segment_directory(tmp_.path(), std::move(in));
      const SegmentInfo info{segment_id_, built.summary.node_count, built.summary.edge_count,
                             kSegmentFormatVersion, built.output.identity.data_id};
      sources->segments.push_back(open_segment_from_manifest(built.dir, info, {}, {}));
    } else {
      sources->frozen_memtables.push_back(ImmutableMemtableSlot{oldest_, nullptr, 0, 0, false});
    }
    if (prune) sources->prune_policies["light"] = ResolvedPrunePolicy{std::nullopt, 0.25f, std::nullopt};
    view_.sources = sources;
    view_.labels = catalog();
    view_.visible_seq = seq_;
    return view_;
  }

 private:
  // Declared first so that it is destroyed last: the view, and the open segment its sources hold,
  // goes before the directory containing the segment's files.
  test_support::TempDir tmp_;
  std::shared_ptr<Memtable> oldest_ = new_memtable();
  std::shared_ptr<Memtable> older_ = new_memtable();
  std::shared_ptr<Memtable> newer_ = new_memtable();
  uint64_t seq_ = 0;
  uint64_t segment_id_ = 0;
  ReadView view_;
};

// A template because raw entries and entries with label names are different types that both have
// an edge_id.
template <typename Entry>
std::vector<uint64_t> ids_of(const std::vector<Entry>& entries) {
  std::vector<uint64_t> out;
  for (const auto& e : entries) out.push_back(e.edge_id);
  return out;
}

// An absent limit and a limit of 0 both ask for everything. `after` is exclusive: a page resumes
// with edge ids greater than it.
NeighborPageRequest page_request(std::optional<uint64_t> limit, std::optional<uint64_t> after = std::nullopt) {
  NeighborPageRequest r;
  r.direction = Direction::Both;
  r.at_epoch = kT;
  r.limit = limit;
  r.after = after;
  return r;
}

// Every page from the start, following next_cursor; every page but the last is full.
std::vector<uint64_t> all_pages(const ReadView& view, uint64_t node, uint64_t limit) {
  std::vector<uint64_t> out;
  std::optional<uint64_t> after;
  // The bound turns a cursor that does not advance into a test failure instead of an endless loop.
  // Even one edge per page needs far fewer rounds for the lists used here.
  for (int round = 0; round < 1000; ++round) {
    const NeighborPage page = neighbors_page(view, node, page_request(limit, after));
    for (const auto& e : page.items) out.push_back(e.edge_id);
    // The end is tested before the size, so the last page may be short or empty. With prune
    // policies a full page can carry a cursor although nothing follows it.
    if (!page.next_cursor) return out;
    EXPECT_EQ(page.items.size(), limit);
    after = page.next_cursor;
  }
  ADD_FAILURE() << "paging did not end";
  return out;
}

// A node with edges in every generation, some shadowed, deleted, closed or pruned in newer ones.
void write_mixed_history(ViewGraph& g) {
  for (uint64_t n = 2; n <= 30; ++n) g.oldest(weighted_node(n, n % 4 == 0 ? 0.1f : 1.0f));
  for (uint64_t e = 1; e <= 40; ++e) {
    // Gives ids 2 to 30 and never 1, so edge 41 is the only self-loop. As 7 and 29 have no common
    // factor, 29 consecutive edges reach 29 different nodes; edges 30 to 40 then repeat the
    // neighbours of 1 to 11 as parallel edges.
    const uint64_t other = 2 + (e * 7) % 29;
    // Every third edge points at node 1 instead of away from it, so a read in both directions has
    // to merge two adjacency lists in each source.
    g.oldest(e % 3 == 0 ? make_edge(e, other, 1) : make_edge(e, 1, other, static_cast<float>(e)));
  }
  g.oldest(make_edge(41, 1, 1));  // a self-loop
  // The endpoint formula is repeated so that this is a new version of the same edge. Edge 5 leads
  // to 2 + 35 % 29 = 8.
  g.older(make_edge(5, 1, 2 + (5 * 7) % 29, 50.0f));          // reweighted
  g.older(DeleteEdgeOp{7, 1});
  g.older(make_edge(8, 1, 2 + (8 * 7) % 29, 1.0f, 0, kT));    // closed at t
  g.older(make_edge(60, 1, 5));
  // Node 9 is the neighbour on edges 1 and 30, one outgoing and one incoming, both in the oldest
  // generation. This one deletion must hide them both.
  g.newer(DeleteNodeOp{9, 1});
  g.newer(make_edge(62, 1, 3, 2.0f, kT + 1));                 // not yet valid
  g.newer(make_edge(10, 1, 2 + (10 * 7) % 29, 1.0f, 0, kT));  // newest version closed at t
}

// The parameter says whether the oldest generation is flushed to a segment (true) or stays a
// frozen memtable (false). The expectations are the same for both.
class NeighborPageLayouts : public ::testing::TestWithParam<bool> {};

TEST_P(NeighborPageLayouts, PagesConcatenateToTheMergedListInEdgeOrder) {
  ViewGraph g;
  write_mixed_history(g);
  for (const bool prune : {false, true}) {
    const ReadView& view = g.view(GetParam(), prune);
    NeighborQuery query;
    query.direction = Direction::Both;
    query.at_epoch = kT;
    // The list comes grouped by source, newest first, while pages run in ascending edge id, hence
    // the sort. By the writes above it has 37 edges without pruning and 28 with it.
    std::vector<uint64_t> expected = ids_of(list_neighbors(view, 1, query, 0));
    std::sort(expected.begin(), expected.end());
    ASSERT_GT(expected.size(), 10u);
    EXPECT_EQ(std::count(expected.begin(), expected.end(), 41), 1) << "a self-loop once";
    // 0 gives one unlimited page, 100 one page larger than the list, and 1 the greatest number of
    // resumptions.
    for (const uint64_t limit : {0, 1, 2, 3, 7, 100}) {
      EXPECT_EQ(all_pages(view, 1, limit), expected) << "limit " << limit << " prune " << prune;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(OldestAsSegmentOrMemtable, NeighborPageLayouts, ::testing::Bool());

TEST(NeighborPages, ResumeAfterAnEdgeIdWithTheNewestVersion) {
  ViewGraph g;
  g.oldest(make_edge(5, 1, 2, 1.0f));
  g.oldest(make_edge(12, 1, 4, 1.0f));
  // Edge 3 is written after 12, so the page order cannot simply be the order of writing.
  g.oldest(make_edge(3, 1, 5, 1.0f));
  g.older(make_edge(9, 1, 3, 1.0f));
  g.newer(make_edge(5, 1, 2, 6.0f));
  g.newer(make_edge(3, 1, 5, 1.0f, 0, kT));  // an older version valid at t does not show
  const ReadView& view = g.view();
  const NeighborPage first = neighbors_page(view, 1, page_request(2));
  // Edge 3 is the lowest id but its newest version ends at kT, so the page starts at 5. The two
  // entries come from different sources, and the cursor is the id of the last one returned.
  EXPECT_EQ(ids_of(first.items), (std::vector<uint64_t>{5, 9}));
  EXPECT_EQ(first.items[0].weight, 6.0f);
  EXPECT_EQ(first.items[0].label, "KNOWS");
  EXPECT_EQ(first.next_cursor, 9u);
  const NeighborPage second = neighbors_page(view, 1, page_request(2, 9));
  EXPECT_EQ(ids_of(second.items), std::vector<uint64_t>{12});
  EXPECT_EQ(second.next_cursor, std::nullopt);
  // The resume point need not be an existing edge: 13 is past the last id and gives an empty final
  // page, not an error.
  const NeighborPage beyond = neighbors_page(view, 1, page_request(2, 13));
  EXPECT_TRUE(beyond.items.empty());
  EXPECT_EQ(beyond.next_cursor, std::nullopt);
  EXPECT_EQ(ids_of(neighbors_page(view, 1, page_request(0)).items), (std::vector<uint64_t>{5, 9, 12}));
  // Exactly three edges are visible, so the page is full and yet has no cursor. Without prune
  // policies the end of the sources is known at that point.
  EXPECT_EQ(neighbors_page(view, 1, page_request(3)).next_cursor, std::nullopt)
      << "a page that takes the last entry of every source";
}

TEST(NeighborPages, PrunedNeighboursNeverCountTowardsTheLimit) {
  ViewGraph g;
  // Edges 1..20 lead to light (pruned) nodes, 21 and 22 to heavy ones.
  for (uint64_t n = 2; n <= 23; ++n) g.oldest(weighted_node(n, n <= 21 ? 0.1f : 1.0f));
  // Edge e leads to node e + 1, so edge 20 reaches node 21, the last light one, and edge 21
  // reaches node 22, the first heavy one.
  for (uint64_t e = 1; e <= 22; ++e) g.oldest(make_edge(e, 1, e + 1));
  const ReadView& view = g.view(true, true);
  // With a limit of 2 a chunk is 8 edges. The chunks 1 to 8 and 9 to 16 are pruned away entirely,
  // and the third one yields 21 and 22. Stopping after a chunk without results would end paging
  // too early.
  const NeighborPage first = neighbors_page(view, 1, page_request(2));
  EXPECT_EQ(ids_of(first.items), (std::vector<uint64_t>{21, 22}))
      << "chunks of 4 x limit run on until the page fills";
  EXPECT_EQ(first.next_cursor, 22u) << "a full page with prune policies has a cursor";
  // Following that cursor yields an empty page without a cursor, so a caller has to accept an
  // empty page as the end.
  const NeighborPage second = neighbors_page(view, 1, page_request(2, 22));
  EXPECT_TRUE(second.items.empty());
  EXPECT_EQ(second.next_cursor, std::nullopt);
  const NeighborPage one = neighbors_page(view, 1, page_request(1, 21));
  EXPECT_EQ(ids_of(one.items), std::vector<uint64_t>{22});
  EXPECT_EQ(neighbors_page(view, 1, page_request(std::nullopt)).next_cursor, std::nullopt);
}

TEST(NeighborPages, DecayRanksTheWholeListAndDoesNotPage) {
  ViewGraph g;
  const int64_t hour = 3'600'000;
  g.oldest(make_edge(1, 1, 2, 2.0f, kT - hour));
  g.oldest(make_edge(2, 1, 3, 1.5f, kT));
  g.older(make_edge(3, 1, 4, 1.5f, kT));
  g.newer(make_edge(4, 1, 5, 0.5f, kT));
  const ReadView& view = g.view();
  // Carries an `after` of 2 into the decayed reads. If it were honoured, edges 1 and 2 would be
  // missing below.
  NeighborPageRequest r = page_request(std::nullopt, 2);
  r.decay_lambda = 1.0f;
  const NeighborPage all = neighbors_page(view, 1, r);
  // Decayed weights are 1.5 for edges 2 and 3, 2 * exp(-1) = 0.74 for edge 1 and 0.5 for edge 4.
  // The tie comes out in edge id order, although edge 3 sits in the newer source.
  EXPECT_EQ(ids_of(all.items), (std::vector<uint64_t>{2, 3, 1, 4})) << "after has no effect";
  EXPECT_EQ(all.items[2].weight, 2.0f * std::exp(1.0f / 1.0f * -1.0f));
  EXPECT_EQ(all.next_cursor, std::nullopt);
  const std::vector<uint64_t> ranked = ids_of(all.items);
  for (const uint64_t limit : {1, 2, 3}) {
    r.limit = limit;
    const NeighborPage cut = neighbors_page(view, 1, r);
    // The limit is applied after ranking, so each cut is a prefix of the full ranking. A decayed
    // page has no cursor even when entries were left out, since an edge id does not mark a place
    // in a ranking by weight.
    EXPECT_EQ(ids_of(cut.items), std::vector<uint64_t>(ranked.begin(), ranked.begin() + limit));
    EXPECT_EQ(cut.next_cursor, std::nullopt);
  }
  // 0 and -0.0 do not decay: the page is edge-ordered and resumable.
  for (const float lambda : {0.0f, -0.0f, std::nanf("")}) {
    r.decay_lambda = lambda;
    r.limit = 2;
    // Has to be cleared: without decay `after` takes effect again, and the 2 set earlier would
    // skip both expected edges.
    r.after = std::nullopt;
    const NeighborPage plain = neighbors_page(view, 1, r);
    EXPECT_EQ(ids_of(plain.items), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(plain.next_cursor, 2u);
  }
}

TEST(NeighborPages, LabelFilterAndDecayChecks) {
  ViewGraph g;
  g.oldest(make_edge(1, 1, 2, 1.0f, 0, kOpenValidTo, kKnows));
  g.newer(make_edge(2, 1, 3, 1.0f, 0, kOpenValidTo, kLikes));
  const ReadView& view = g.view();
  NeighborPageRequest r = page_request(std::nullopt);
  r.decay_lambda = -1.0f;
  EXPECT_EQ(invalid_operation_of([&] { neighbors_page(view, 1, r); }),
            "decay_lambda must be non-negative");
  r.edge_label_filter = std::vector<std::string>{"NOPE"};
  // The lambda is still -1 here. A filter with no known name answers with an empty page before the
  // lambda is checked, so the same bad value raises no error this time.
  EXPECT_TRUE(neighbors_page(view, 1, r).items.empty()) << "no registered name: empty at once";
  r.decay_lambda = std::nullopt;
  // An unknown name next to a known one is ignored, and the filter goes on with LIKES alone.
  r.edge_label_filter = std::vector<std::string>{"NOPE", "LIKES"};
  EXPECT_EQ(ids_of(neighbors_page(view, 1, r).items), std::vector<uint64_t>{2});
  // An empty list of names means no filter, not a filter that matches nothing.
  r.edge_label_filter = std::vector<std::string>{};
  EXPECT_EQ(ids_of(neighbors_page(view, 1, r).items), (std::vector<uint64_t>{1, 2}));
  r.edge_label_filter = std::vector<std::string>{""};
  EXPECT_EQ(invalid_operation_of([&] { neighbors_page(view, 1, r); }),
            "label token name must not be empty");
}

TEST(NeighborLabels, AnEdgeLabelWithoutANameFailsTheCall) {
  // Edge 10 has a registered label and edge 11 has label id 9, which the catalog lacks. One such
  // entry fails the whole call, and edge 10 is not returned on its own; mapping just the first
  // entry succeeds.
  const std::vector<NeighborEntry> entries{{2, 10, 0, kOpenValidTo, kKnows, 1.0f},
                                           {3, 11, 0, kOpenValidTo, 9, 1.0f}};
  EXPECT_EQ(invalid_operation_of([&] { map_neighbor_entry_labels(entries, *catalog()); }),
            "neighbor edge 11 references missing edge-label label_id 9");
  const auto named = map_neighbor_entry_labels(std::span(entries).first(1), *catalog());
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].label, "KNOWS");
}

TEST(NeighborLists, PrunedNeighboursLeaveBeforeTheCut) {
  ViewGraph g;
  for (uint64_t n = 2; n <= 6; ++n) g.oldest(weighted_node(n, n <= 3 ? 0.1f : 1.0f));
  for (uint64_t e = 1; e <= 5; ++e) g.oldest(make_edge(e, 1, e + 1));
  const ReadView& view = g.view(true, true);
  NeighborQuery query;
  query.at_epoch = kT;
  // Edges 1 and 2 lead to the light nodes 2 and 3. Cutting to two before pruning would leave
  // nothing, so the limit must count the remaining edges 3 and 4.
  EXPECT_EQ(ids_of(list_neighbors(view, 1, query, 2)), (std::vector<uint64_t>{3, 4}));
  const uint64_t ids[] = {1, 2, 1};
  const LabelledNeighborMap batch = list_neighbors_batch(view, ids, query);
  // The repeated id 1 gives one key. Node 2, light itself and without an outgoing edge, has no
  // key.
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(ids_of(batch.at(1)), (std::vector<uint64_t>{3, 4, 5}));
  query.edge_label_filter = std::vector<std::string>{"NOPE"};
  query.decay_lambda = -1.0f;
  // As with pages, a filter without a known name returns an empty result before the negative
  // lambda is looked at, for the single list and for the batch.
  EXPECT_TRUE(list_neighbors(view, 1, query, 0).empty());
  EXPECT_TRUE(list_neighbors_batch(view, ids, query).empty());
}

// Every list of nodes 0 to `last`, in each direction at kT, that `view` gives alone and through
// `kept` is the one `reference` gives alone and through `reference_kept`; the readers that keep a
// view ask for its rows first, as the module's one-node read does.
void expect_lists_as(const std::shared_ptr<ReadView>& reference, KeptNeighborView& reference_kept,
                     const std::shared_ptr<ReadView>& view, KeptNeighborView& kept, uint64_t last) {
  for (const Direction direction : {Direction::Outgoing, Direction::Incoming, Direction::Both}) {
    NeighborQuery query;
    query.direction = direction;
    query.at_epoch = kT;
    // Starts at 0, an id no test writes, so a node outside the data is covered too.
    for (uint64_t node = 0; node <= last; ++node) {
      SCOPED_TRACE(testing::Message() << "node " << node << " direction " << static_cast<int>(direction));
      const std::vector<NeighborEntry> expected = list_neighbor_entries(*reference, node, query, 0);
      EXPECT_EQ(list_neighbor_entries(*view, node, query, 0), expected);
      // Shared by both kept reads of this node. Each call has to replace the contents, or the
      // second comparison would see the first call's entries as well.
      std::vector<NeighborEntry> entries;
      prefetch_kept_adjacency_rows(kept, node, direction);
      list_neighbor_entries(view, node, query, 0, kept, entries);
      EXPECT_EQ(entries, expected);
      // The reference view is also read through its own kept state, so a difference points to the
      // kept path or to the view. Each kept object is paired with one view throughout.
      prefetch_kept_adjacency_rows(reference_kept, node, direction);
      list_neighbor_entries(reference, node, query, 0, reference_kept, entries);
      EXPECT_EQ(entries, expected);
    }
  }
}

// A view whose active memtable holds node writes and deletions but no edge may skip that
// memtable's adjacency: the older sources' edges still meet its deletions of their nodes.
class EdgelessActiveLayouts : public ::testing::TestWithParam<bool> {};

TEST_P(EdgelessActiveLayouts, SkippingTheActiveMemtableChangesNoList) {
  ViewGraph g;
  for (uint64_t n = 2; n <= 30; ++n) g.oldest(weighted_node(n, 1.0f));
  for (uint64_t e = 1; e <= 40; ++e) {
    const uint64_t other = 2 + (e * 7) % 29;
    g.oldest(e % 3 == 0 ? make_edge(e, other, 1) : make_edge(e, 1, other, static_cast<float>(e)));
  }
  g.oldest(make_edge(41, 1, 1));
  g.older(make_edge(5, 1, 2 + (5 * 7) % 29, 50.0f));
  g.older(DeleteEdgeOp{7, 1});
  g.older(make_edge(60, 9, 5));
  g.newer(DeleteNodeOp{9, 1});
  // This is node 2 + 77 % 29 = 21, the neighbour on edges 11 and 40. With node 9, on edges 1, 30
  // and 60, the active memtable now hides edges in both older generations without holding any
  // itself.
  g.newer(DeleteNodeOp{2 + (11 * 7) % 29, 1});
  g.newer(weighted_node(31, 1.0f));
  // A copy, since g.view() returns a reference to the graph's own view. It shares the sources with
  // `skipping` below, so the flag is the only difference between the two.
  auto plain = std::make_shared<ReadView>(g.view(GetParam()));
  ASSERT_TRUE(MemtableSource(*plain->sources->active_memtable, plain->visible_seq).holds_no_edges());
  auto skipping = std::make_shared<ReadView>(*plain);
  // The flag is a promise by whoever builds the view, and the assertion above establishes it
  // first. Set on a view whose active memtable holds edges, it would let reads miss them.
  skipping->active_holds_no_edges = true;
  ASSERT_TRUE(source_list_of(*skipping).active_holds_no_edges);

  KeptNeighborView plain_kept;
  KeptNeighborView skipping_kept;
  expect_lists_as(plain, plain_kept, skipping, skipping_kept, 31);
  // The deletions reach the older sources' lists: node 1 loses the edges to the deleted nodes.
  NeighborQuery out;
  out.at_epoch = kT;
  for (const NeighborEntry& e : list_neighbor_entries(*skipping, 1, out, 0)) {
    EXPECT_NE(e.node_id, 2 + (11 * 7) % 29u);
  }
  // Edge 60 leaves node 9 and would be listed if the deletion of the queried node itself were
  // skipped along with the adjacency.
  EXPECT_TRUE(list_neighbor_entries(*skipping, 9, out, 0).empty());
}

INSTANTIATE_TEST_SUITE_P(OldestAsSegmentOrMemtable, EdgelessActiveLayouts, ::testing::Bool());

// A view whose edges all sit in one segment (an active memtable holding only node deletions,
// nothing frozen) reads each node's list from that segment alone, less the deletions, and a reader that
// keeps the view asks for the rows' postings before it searches them: every list, the first and
// last node of the index, nodes with rows of two labels and nodes outside it included, is the one
// the general merge gives.
TEST(NeighborLists, OneSegmentViewReadsAsTheGeneralMerge) {
  ViewGraph g;
  for (uint64_t n = 1; n <= 40; ++n) g.oldest(weighted_node(n, 1.0f));
  uint64_t edge = 0;
  for (uint64_t from = 1; from <= 40; ++from) {
    // A node gets 1 to 4 outgoing edges, 100 in all. Labels alternate with k, so nodes whose id is
    // a multiple of 4 have one label and the others two. The target formula stays within 1 to 40
    // and also yields self-loops, for instance edge 6 to 6 at k = 1.
    for (uint64_t k = 0; k < 1 + from % 4; ++k) {
      const uint64_t to = 1 + (from * 13 + k * 7) % 40;
      g.oldest(make_edge(++edge, from, to, 1.0f, 0, kOpenValidTo, k % 2 == 0 ? kKnows : kLikes));
    }
  }
  // Deleted edges make the active memtable one with edges; deleted nodes do not.
  g.oldest(DeleteEdgeOp{3, 1});
  g.newer(DeleteNodeOp{17, 1});
  g.newer(DeleteNodeOp{40, 1});
  auto general = std::make_shared<ReadView>(g.view());
  // The sources are copied before the frozen list is cleared, so the general view keeps its frozen
  // slot. That memtable received no writes, so both views hold the same data and differ only in
  // how they can be read.
  auto one_segment_sources = std::make_shared<ReadSources>(*general->sources);
  one_segment_sources->frozen_memtables.clear();
  auto one_segment = std::make_shared<ReadView>(*general);
  one_segment->sources = one_segment_sources;
  one_segment->active_holds_no_edges = true;
  ASSERT_TRUE(MemtableSource(*one_segment_sources->active_memtable, one_segment->visible_seq).holds_no_edges());

  KeptNeighborView general_kept;
  KeptNeighborView kept;
  // The second round reads through the views the first one kept.
  for (int round = 0; round < 2; ++round) expect_lists_as(general, general_kept, one_segment, kept, 42);
  NeighborQuery both;
  both.direction = Direction::Both;
  both.at_epoch = kT;
  // Nodes 17 and 40 are deleted but their edges are still in the segment. Reading that segment
  // alone must still apply the deletion to the queried node, and the loop below checks it for the
  // neighbours.
  EXPECT_TRUE(list_neighbor_entries(*one_segment, 17, both, 0).empty());
  EXPECT_TRUE(list_neighbor_entries(*one_segment, 40, both, 0).empty());
  for (uint64_t node = 1; node <= 40; ++node) {
    for (const NeighborEntry& e : list_neighbor_entries(*one_segment, node, both, 0)) {
      EXPECT_NE(e.node_id, 17u);
      EXPECT_NE(e.node_id, 40u);
      EXPECT_NE(e.edge_id, 3u);
    }
  }
}

// --- top-k ---

TEST(TopK, ScoreKeysFollowNumericOrderWithNanLast) {
  const double inf = std::numeric_limits<double>::infinity();
  // Several negative magnitudes are included because the raw bits of doubles, compared as unsigned
  // integers, put negatives above positives and in reverse order. The key has to undo both.
  const std::vector<double> ascending{-inf, -1e300, -2.0, -1.0, -1e-300, 0.0, 1e-300, 1.0, 2.0, 1e300, inf};
  // NaN has no place in numeric order, so it gets one key below negative infinity, whatever its
  // sign bit. A NaN score thus ranks last instead of making comparisons inconsistent.
  const uint64_t nan_key = score_order_key(std::nan(""));
  EXPECT_LT(nan_key, score_order_key(-inf));
  EXPECT_EQ(score_order_key(-std::nan("")), nan_key);
  for (size_t i = 1; i < ascending.size(); ++i) {
    EXPECT_LT(score_order_key(ascending[i - 1]), score_order_key(ascending[i])) << ascending[i];
  }
  // The two zeros are equal as numbers but differ in their bits. Equal keys make them a tie, not a
  // ranking by sign.
  EXPECT_EQ(score_order_key(-0.0), score_order_key(0.0));
}

std::vector<uint64_t> top(const ReadView& view, uint64_t k, NeighborScoring scoring,
                          std::optional<float> lambda = std::nullopt,
                          std::optional<std::vector<std::string>> labels = std::nullopt) {
  return ids_of(top_k_neighbors(view, 1, k, Direction::Both, labels, scoring, kT, lambda));
}

TEST(TopK, NegativeWeightsAndPre1970TimesRankByValue) {
  ViewGraph g;
  g.oldest(make_edge(1, 1, 2, -5.0f, -86'400'000));  // the day before 1970
  g.oldest(make_edge(2, 1, 3, 0.5f, 1'000));
  g.older(make_edge(3, 1, 4, 3.0f, -1));
  g.newer(make_edge(4, 1, 5, -0.5f, 5'000));
  g.newer(make_edge(5, 1, 6, std::nanf(""), 0));
  const ReadView& view = g.view();
  // By weight: 3, 0.5, -0.5, -5, and then the NaN edge.
  EXPECT_EQ(top(view, 10, NeighborScoring::Weight), (std::vector<uint64_t>{3, 2, 4, 1, 5}));
  EXPECT_EQ(top(view, 2, NeighborScoring::Weight), (std::vector<uint64_t>{3, 2}));
  // Recency ranks by valid_from, latest first: 5000, 1000, 0, -1, -86,400,000. The times must be
  // compared as signed values, or those before 1970 would come out as the most recent.
  EXPECT_EQ(top(view, 10, NeighborScoring::Recency), (std::vector<uint64_t>{4, 2, 5, 3, 1}));
  EXPECT_EQ(top(view, 1, NeighborScoring::Recency), std::vector<uint64_t>{4});
}

TEST(TopK, TiesKeepTheEarlierCandidate) {
  ViewGraph g;
  g.oldest(make_edge(1, 1, 2, 1.0f));
  g.older(make_edge(2, 1, 3, 1.0f));
  g.newer(make_edge(3, 1, 4, 1.0f));
  const ReadView& view = g.view();
  EXPECT_EQ(top(view, 1, NeighborScoring::Weight), std::vector<uint64_t>{3}) << "active memtable first";
  EXPECT_EQ(top(view, 2, NeighborScoring::Weight), (std::vector<uint64_t>{3, 2}));
  ViewGraph h;
  h.newer(make_edge(1, 1, 2, 1.0f));
  h.newer(make_edge(2, 1, 3, 1.0f));
  h.older(make_edge(3, 1, 4, 2.0f));
  // The higher score displaces the later of the two tied ones.
  const std::vector<uint64_t> two = top(h.view(), 2, NeighborScoring::Weight);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], 3u);
  const std::vector<uint64_t> both = top(h.view(), 3, NeighborScoring::Weight);
  // Edges 1 and 2 tie at 1.0, and edge 3 in the older source scores 2.0. Which tied edge is met
  // first is taken from the k = 3 result, so the test does not assume an order within a memtable.
  EXPECT_EQ(two[1], both[1]) << "the tied candidate met first stays";
}

TEST(TopK, DecayScoresInDoubleAndBecomesTheWeight) {
  ViewGraph g;
  const int64_t hour = 3'600'000;
  g.oldest(make_edge(1, 1, 2, 2.0f, kT - 2 * hour));
  g.older(make_edge(2, 1, 3, 1.0f, kT));
  g.newer(make_edge(3, 1, 4, 1.5f, kT - hour));
  g.newer(make_edge(4, 1, 5, 9.0f, 0, kT));  // ends at t
  const ReadView& view = g.view();
  const auto ranked = top_k_neighbors(view, 1, 10, Direction::Both, std::nullopt,
                                      NeighborScoring::Decay, kT, 0.5f);
  // Scores with lambda 0.5 are 1.0 for edge 2, 1.5 * exp(-0.5) = 0.91 for edge 3 and 2 * exp(-1) =
  // 0.74 for edge 1. Edge 4 has the largest weight but ended at kT, so it is no candidate.
  EXPECT_EQ(ids_of(ranked), (std::vector<uint64_t>{2, 3, 1}));
  EXPECT_EQ(ranked[0].weight, 1.0f) << "valid from t: full weight";
  // The product is computed in double and narrowed to float once at the end. Float arithmetic
  // throughout could differ in the last bit and fail this exact comparison.
  EXPECT_EQ(ranked[2].weight, static_cast<float>(2.0 * std::exp(2.0 * -0.5)));
  EXPECT_EQ(top(view, 10, NeighborScoring::Decay, 0.0f), top(view, 10, NeighborScoring::Weight));
  EXPECT_EQ(invalid_operation_of([&] { top(view, 10, NeighborScoring::Decay, -1.0f); }),
            "decay_lambda must be non-negative");
  // With k = 0 the result is empty before the lambda is checked, so the value rejected above
  // raises nothing here.
  EXPECT_TRUE(top(view, 0, NeighborScoring::Decay, -1.0f).empty());
  EXPECT_TRUE(top(view, 0, NeighborScoring::Weight, std::nullopt, std::vector<std::string>{"NOPE"}).empty());
  EXPECT_EQ(invalid_operation_of([&] { top(view, 0, NeighborScoring::Weight, std::nullopt, std::vector<std::string>{""}); }),
            "label token name must not be empty");
}

TEST(TopK, CandidatesAreTheVisibleEdgesOnce) {
  ViewGraph g;
  for (uint64_t n = 2; n <= 6; ++n) g.oldest(weighted_node(n, n == 6 ? 0.1f : 1.0f));
  g.oldest(make_edge(1, 1, 2, 1.0f));
  g.oldest(make_edge(2, 1, 3, 5.0f));
  g.oldest(make_edge(3, 1, 4, 4.0f));
  // Its weight would put it first, so a missed prune shows at once in the ranking.
  g.oldest(make_edge(4, 1, 6, 99.0f));   // neighbour pruned
  g.oldest(make_edge(5, 1, 1, 2.0f));    // self-loop
  // Drops edge 2 from 5.0 to 0.5 and so from first place to last. Scoring the segment's version,
  // or both versions, would change the expected list.
  g.newer(make_edge(2, 1, 3, 0.5f));     // the newest version decides
  g.newer(DeleteNodeOp{4, 1});
  const ReadView& view = g.view(true, true);
  const auto ranked = top_k_neighbors(view, 1, 100, Direction::Both, std::nullopt,
                                      NeighborScoring::Weight, kT, std::nullopt);
  // Edge 5 at 2.0, edge 1 at 1.0 and edge 2 at 0.5. The self-loop appears once although both
  // directions are read, and edge 3 is gone with its deleted neighbour.
  EXPECT_EQ(ids_of(ranked), (std::vector<uint64_t>{5, 1, 2}));
  EXPECT_EQ(ranked[2].weight, 0.5f);
}

}  // namespace
}  // namespace quarvelle
