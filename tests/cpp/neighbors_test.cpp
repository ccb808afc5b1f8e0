// Neighbour collection over memtable sources: newest source first per edge, deletions anywhere,
// the validity window, decay and its order, limits, the batch form, and label filter resolution.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "graph/neighbors.h"
#include "memtable/memtable_apply.h"
#include "test_support.h"

namespace quarvelle {
namespace {

using test_support::invalid_operation_of;

constexpr int64_t kT = 10'000'000;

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

NodeRecord make_node(uint64_t id, std::vector<uint32_t> labels) {
  NodeRecord n;
  n.id = id;
  n.labels = NodeLabelSet::from_sorted_unchecked(labels);
  n.key = "n" + std::to_string(id);
  return n;
}

// Two memtables, the active one newer; every op gets the next sequence.
struct Graph {
  std::shared_ptr<Memtable> active = new_memtable();
  std::shared_ptr<Memtable> frozen = new_memtable();
  std::vector<ImmutableMemtableSlot> frozen_slots{ImmutableMemtableSlot{frozen, nullptr, 0, 0, false}};
  uint64_t seq = 0;

  void older(WalOp op) { memtable_apply_op(*frozen, std::move(op), ++seq); }
  void newer(WalOp op) { memtable_apply_op(*active, std::move(op), ++seq); }
  SourceList sources() const { return {active.get(), frozen_slots, {}, seq}; }
};

std::vector<uint64_t> edge_ids(const std::vector<NeighborEntry>& entries) {
  std::vector<uint64_t> out;
  for (const auto& e : entries) out.push_back(e.edge_id);
  return out;
}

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
  EXPECT_EQ(collect(g, 100, Direction::Both, 0, 0.0f), plain);
  EXPECT_EQ(collect(g, 100, Direction::Both, 0, std::nanf("")), plain);
  const auto two = collect(g, 100, Direction::Both, 2);
  EXPECT_EQ(two, std::vector<NeighborEntry>(plain.begin(), plain.begin() + 2));
}

TEST(CollectNeighbors, DecayScalesByAgeInHoursAndOrdersStably) {
  Graph g;
  const int64_t hour = 3'600'000;
  g.newer(make_edge(1, 100, 201, 1.0f, kT - hour));
  g.newer(make_edge(2, 100, 202, 1.0f, kT));  // age 0 keeps its weight
  g.newer(make_edge(3, 100, 203, 0.5f, kT));
  g.newer(make_edge(4, 100, 204, 0.5f, kT));
  const auto out = collect(g, 100, Direction::Outgoing, 0, 1.0f);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].edge_id, 2u);
  EXPECT_EQ(out[0].weight, 1.0f);
  EXPECT_EQ(out[3].edge_id, 1u);
  EXPECT_EQ(out[3].weight, 1.0f * std::exp(-1.0f));
  // Equal decayed weights keep their collection order.
  const auto undecayed = collect(g, 100, Direction::Outgoing);
  std::vector<uint64_t> halves;
  for (const auto& e : undecayed) {
    if (e.edge_id >= 3) halves.push_back(e.edge_id);
  }
  EXPECT_EQ((std::vector<uint64_t>{out[1].edge_id, out[2].edge_id}), halves);
}

TEST(CollectNeighbors, SelfLoopOnceInEveryDirection) {
  Graph g;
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
  EXPECT_EQ(edge_ids(collect(g, 1)), std::vector<uint64_t>{2});
}

TEST(CollectNeighbors, TheNewestSourceDecidesEachEdge) {
  Graph g;
  g.older(make_edge(1, 1, 2, 1.0f));           // closed in the newer source
  g.older(make_edge(2, 1, 3, 1.0f));           // deleted in the newer source
  g.older(make_edge(3, 1, 4, 1.0f));           // neighbour deleted in the newer source
  g.older(make_edge(4, 1, 5, 1.0f));           // reweighted in the newer source
  g.older(make_edge(5, 1, 6, 1.0f));           // untouched
  g.newer(make_edge(1, 1, 2, 1.0f, 0, kT - 1));
  g.newer(DeleteEdgeOp{2, 5});
  g.newer(make_node(4, {1}));
  g.newer(DeleteNodeOp{4, 5});
  g.newer(make_edge(4, 1, 5, 9.0f));
  const auto out = collect(g, 1);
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
  const uint64_t ids[] = {3, 1, 3, 2, 99};
  EXPECT_TRUE(collect_neighbors_batch(g.sources(), {}, Direction::Both, std::nullopt, kT, -1.0f).empty());
  const NeighborMap map = collect_neighbors_batch(g.sources(), ids, Direction::Both, std::nullopt, kT, std::nullopt);
  EXPECT_EQ(map.size(), 3u);
  EXPECT_FALSE(map.contains(99)) << "no visible neighbour: absent, not empty";
  EXPECT_EQ(edge_ids(map.at(1)), std::vector<uint64_t>{1});
  EXPECT_EQ(edge_ids(map.at(2)), std::vector<uint64_t>{1}) << "an edge between two requested nodes is in both";
  EXPECT_EQ(edge_ids(map.at(3)), std::vector<uint64_t>{3});

  // A prune lookup hiding node 7 removes it, and node 8's only neighbour.
  const uint64_t more[] = {3, 8};
  const PrunedNodeLookup hide7 = [](std::span<const uint64_t> sorted) {
    absl::flat_hash_set<uint64_t> out;
    for (uint64_t id : sorted) {
      if (id == 7) out.insert(id);
    }
    return out;
  };
  const NeighborMap pruned = expand_neighbors_batch(g.sources(), more, Direction::Both, std::nullopt, kT, std::nullopt, &hide7);
  EXPECT_TRUE(pruned.empty());
  EXPECT_EQ(expand_neighbors_batch(g.sources(), more, Direction::Both, std::nullopt, kT, std::nullopt, nullptr).size(), 2u);
}

TEST(LabelFilters, Resolution) {
  const absl::flat_hash_map<std::string, uint32_t> names{{"A", 4}, {"B", 2}};
  using K = ResolvedLabelFilter::Kind;
  const auto resolve = [&](std::vector<std::string> labels, LabelFilterMode mode) {
    return resolve_label_filter(names, NodeLabelFilter{std::move(labels), mode});
  };
  EXPECT_EQ(resolve_label_filter(names, std::nullopt).kind, K::Unfiltered);

  const auto any = resolve({"A", "Nope"}, LabelFilterMode::Any);
  EXPECT_EQ(any.kind, K::Labels);
  EXPECT_EQ(any.labels, NodeLabelSet::from_sorted_unchecked(std::vector<uint32_t>{4}));
  EXPECT_EQ(any.unknown_label_count, 1u);
  const auto all = resolve({"A", "Nope"}, LabelFilterMode::All);
  EXPECT_EQ(all.kind, K::NoMatch);
  EXPECT_EQ(all.unknown_label_count, 1u);
  const auto none = resolve({"X", "Y"}, LabelFilterMode::Any);
  EXPECT_EQ(none.kind, K::NoMatch);
  EXPECT_EQ(none.unknown_label_count, 2u);
  EXPECT_EQ(resolve({"A", "B"}, LabelFilterMode::All).labels,
            NodeLabelSet::from_sorted_unchecked(std::vector<uint32_t>{2, 4}));

  EXPECT_EQ(invalid_operation_of([&] { resolve({}, LabelFilterMode::All); }),
            "node label set must contain at least one label");
  std::vector<std::string> eleven;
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
  EXPECT_EQ(filter_nodes_by_label(g.sources(), all_ids, by2, nullptr), std::vector<uint64_t>{2});
  const NodePrunedFn prune_4 = [](const NodeMeta& m) { return m.labels.contains(4); };
  EXPECT_EQ(filter_nodes_by_label(g.sources(), all_ids, ResolvedLabelFilter{}, &prune_4), std::vector<uint64_t>{});
}

}  // namespace
}  // namespace quarvelle
