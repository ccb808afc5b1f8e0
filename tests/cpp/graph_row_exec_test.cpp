// Graph-row execution over the three kinds of source: frontier collection under max_frontier,
// resolution of expanded edges (newest version, validity window, endpoint visibility, labels,
// the two-stage filter), edge candidate sources planned from the edges themselves, and the join
// of oriented edge occurrences with binding rows; and the pages of a lone node pattern, read by
// its own node query or by the general executor.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "graph_row_exec/adjacency_walk_memo.h"
#include "graph_row_exec/anchor_check.h"
#include "graph_row_exec/distinct_far_ends.h"
#include "graph_row_exec/edge_candidate_source.h"
#include "graph_row_exec/edge_expansion.h"
#include "graph_row_exec/edge_occurrence.h"
#include "graph_row_exec/frontier_expansion.h"
#include "graph_row_exec/node_position_map.h"
#include "graph_row_exec/page_execution.h"
#include "test_support.h"
#include "tiered_world.h"

namespace quarvelle {
namespace {

using test_support::TieredWorld;

constexpr int64_t kEpoch = 1'000'000;
constexpr uint32_t kKnows = 1;
constexpr uint32_t kLikes = 2;
constexpr uint32_t kPerson = 1;
constexpr uint32_t kBot = 2;

NodeRecord node(uint64_t id, uint32_t label = kPerson) {
  NodeRecord r;
  r.id = id;
  const std::vector<uint32_t> labels{label};
  r.labels = NodeLabelSet::from_sorted_unchecked(labels);
  r.key = "n" + std::to_string(id);
  r.weight = 1.0f;
  r.updated_at = 10;
  return r;
}

EdgeRecord edge(uint64_t id, uint64_t from, uint64_t to, uint32_t label = kKnows,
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

class World : public TieredWorld {
 public:
  World() : TieredWorld({{"Person", kPerson}, {"Bot", kBot}}, {{"KNOWS", kKnows}, {"LIKES", kLikes}}) {}
  void nodes(Tier tier, std::initializer_list<uint64_t> ids) {
    for (const uint64_t id : ids) put(tier, WalOp(node(id)));
  }
};

// Nodes 1..4; edges 10: 1->2, 11: 2->3, 12: 3->4, 13: 4->4 (a loop), 14: 1->3, split over a
// segment, a frozen and the active memtable.
void fill_small_world(World& w) {
  w.nodes(World::Segment, {1, 2, 3, 4});
  w.edges(World::Segment, {edge(10, 1, 2), edge(11, 2, 3)});
  w.edges(World::Frozen, {edge(12, 3, 4), edge(13, 4, 4)});
  w.edges(World::Active, {edge(14, 1, 3, kLikes)});
}

std::string cap_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), EngineErrorKind::InvalidOperation);
    return e.message();
  }
  return "no error";
}

struct FrontierCase {
  std::string name;
  std::vector<uint64_t> out, in, both;
  uint64_t max_frontier;
  std::vector<uint64_t> expected;  // when it passes
  std::string error;               // when it fails
  uint64_t peak;
};

class FrontierCap : public ::testing::TestWithParam<FrontierCase> {};

TEST_P(FrontierCap, CollectsOrFailsAtTheCap) {
  const FrontierCase& c = GetParam();
  World w;
  fill_small_world(w);
  const ReadView view = w.view();
  uint64_t peak = 0;
  std::vector<uint64_t> acc;
  auto run = [&] {
    collect_frontier_incident_edges(view, c.out, c.in, c.both, std::nullopt, c.max_frontier, peak,
                                    nullptr, acc);
  };
  if (c.error.empty()) {
    run();
    EXPECT_EQ(acc, c.expected);
  } else {
    EXPECT_EQ(cap_message(run), c.error);
  }
  EXPECT_EQ(peak, c.peak);
}

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Frontier, FrontierCap,
    ::testing::Values(
        FrontierCase{"empty_sets_read_nothing", {}, {}, {}, 0, {}, "", 0},
        FrontierCase{"zero_cap_fails_on_the_node_count", {1}, {}, {}, 0, {},
                     "graph row max_frontier exceeded configured cap 0", 1},
        // Three distinct nodes of five ids; their outgoing edges 11, 12, 13.
        FrontierCase{"repeats_count_once", {2, 3, 3, 4, 2}, {}, {}, 3, {11, 12, 13}, "", 3},
        FrontierCase{"one_node_more_than_the_cap", {1, 2, 3, 4}, {}, {}, 3, {},
                     "graph row max_frontier exceeded configured cap 3", 4},
        // Edge 14 leaves 1 and enters 3: held once.
        FrontierCase{"shared_edge_held_once", {1}, {3}, {}, 3, {10, 11, 14}, "", 3},
        FrontierCase{"merged_list_over_the_cap", {1}, {3}, {}, 2, {},
                     "graph row max_frontier exceeded configured cap 2", 3},
        FrontierCase{"incident_count_over_the_cap", {1, 2}, {}, {}, 2, {},
                     "graph row max_frontier exceeded configured cap 2", 3},
        // Both directions at 4: 12 enters it, the loop 13 counts once.
        FrontierCase{"loop_once_in_both_directions", {}, {}, {4}, 2, {12, 13}, "", 2},
        FrontierCase{"largest_cap_does_not_wrap", {1}, {}, {}, kMax, {10, 14}, "", 2}),
    [](const auto& info) { return info.param.name; });

TEST(Frontier, CapInsideAVariableLengthPieceNamesThePiece) {
  World w;
  fill_small_world(w);
  const ReadView view = w.view();
  uint64_t peak = 0;
  std::vector<uint64_t> acc;
  const VariableLengthPieceContext piece{"p", 2};
  EXPECT_EQ(cap_message([&] {
              collect_frontier_incident_edges(view, {1, 2}, {}, {}, std::nullopt, 1, peak, &piece, acc);
            }),
            "graph row max_frontier exceeded configured cap 1; path=p; piece_index=2");
}

TEST(Frontier, LabelListsSelectEdges) {
  World w;
  fill_small_world(w);
  const ReadView view = w.view();
  uint64_t peak = 0;
  std::vector<uint64_t> acc;
  collect_frontier_incident_edges(view, {1}, {}, {}, std::vector<uint32_t>{kLikes}, 10, peak, nullptr, acc);
  EXPECT_EQ(acc, (std::vector<uint64_t>{14}));
  acc.clear();
  collect_frontier_incident_edges(view, {1}, {}, {}, std::vector<uint32_t>{}, 10, peak, nullptr, acc);
  EXPECT_TRUE(acc.empty());
}

std::vector<uint64_t> ids_of(const std::vector<ExpandedEdge>& edges) {
  std::vector<uint64_t> out;
  for (const ExpandedEdge& e : edges) out.push_back(e.edge_id);
  return out;
}

// The edges' ids ascending: walks give their edges in no order the callers keep.
std::vector<uint64_t> sorted_ids_of(const std::vector<ExpandedEdge>& edges) {
  std::vector<uint64_t> out = ids_of(edges);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Expansion, KeepsVisibleValidEdgesWithVisibleEndpoints) {
  World w;
  w.nodes(World::Segment, {1, 2, 3, 4, 5});
  w.put(World::Segment, WalOp(node(6, kBot)));
  w.edges(World::Segment, {edge(20, 1, 2, kKnows, kEpoch, kEpoch + 5),  // starts at the epoch
                           edge(21, 1, 3, kKnows, 0, kEpoch),           // ends at it
                           edge(22, 1, 4), edge(23, 1, 5), edge(24, 1, 6), edge(25, 2, 3)});
  w.put(World::Active, WalOp(DeleteNodeOp{4, 50}));   // 22's to node deleted
  w.put(World::Active, WalOp(DeleteEdgeOp{25, 50}));  // deleted in the memtable, alive in the segment
  w.edges(World::Frozen, {edge(23, 1, 5, kLikes)});   // newer version relabelled
  ResolvedPrunePolicy bots;
  bots.label_id = kBot;
  w.prune("bots", bots);  // hides 24's to node
  const ReadView view = w.view();
  const std::vector<PruneCutoff> cutoffs = compile_prune_cutoffs(view.sources->prune_policies, kEpoch);
  const std::vector<uint64_t> ids{20, 21, 22, 23, 24, 25, 99};
  const auto all = expand_graph_row_frontier(view, ids, std::nullopt, NormalizedEdgeFilter::match_all(),
                                             kEpoch, std::span<const PruneCutoff>(cutoffs));
  EXPECT_EQ(ids_of(all), (std::vector<uint64_t>{20, 23}));
  EXPECT_EQ(all[1].label, kLikes);
  const auto knows = expand_graph_row_frontier(view, ids, std::vector<uint32_t>{kKnows},
                                               NormalizedEdgeFilter::match_all(), kEpoch, std::nullopt);
  EXPECT_EQ(ids_of(knows), (std::vector<uint64_t>{20, 24}));  // without cutoffs 24 stays
  EXPECT_TRUE(expand_graph_row_frontier(view, ids, std::vector<uint32_t>{},
                                        NormalizedEdgeFilter::match_all(), kEpoch, std::nullopt)
                  .empty());
}

// Explicit anchor ids checked part by part against the anchor's node query: kept verdicts serve
// later parts that overlap earlier ones, in any order, and give what a fresh check of each part
// gives; a list longer than the kept bound is checked afresh and leaves the verdicts alone.
TEST(ExplicitAnchors, KeptVerdictsAnswerAsAFreshCheck) {
  World w;
  w.nodes(World::Segment, {1, 2, 3});
  w.put(World::Segment, WalOp(node(4, kBot)));
  w.nodes(World::Frozen, {5, 6});
  w.put(World::Active, WalOp(DeleteNodeOp{6, 50}));
  const ReadView view = w.view();
  NormalizedNodePattern person;
  person.query.ids = {1, 2, 3, 4, 5, 6, 7, 9};
  person.query.label_filter.kind = ResolvedLabelFilter::Kind::Labels;
  const std::vector<uint32_t> labels{kPerson};
  person.query.label_filter.labels = NodeLabelSet::from_sorted_unchecked(labels);
  person.query.single_label_id = kPerson;
  const auto fresh = [&](size_t first, size_t count) {
    std::vector<IndexStateReport> reports;
    std::vector<uint64_t> out;
    ExplicitAnchorCheck(view, person, std::nullopt, reports, nullptr, 64).keep(first, count, out);
    return out;
  };
  EXPECT_EQ(fresh(0, 8), (std::vector<uint64_t>{1, 2, 3, 5}));
  AnchorVerdicts verdicts;
  const std::vector<std::pair<size_t, size_t>> parts{{2, 3}, {0, 4}, {3, 5}, {0, 8}, {7, 1}};
  for (const size_t max_kept : {size_t{64}, size_t{4}}) {
    std::vector<IndexStateReport> reports;
    ExplicitAnchorCheck check(view, person, std::nullopt, reports, &verdicts, max_kept);
    for (const auto& [first, count] : parts) {
      std::vector<uint64_t> out{100};  // appended to
      check.keep(first, count, out);
      std::vector<uint64_t> expected{100};
      for (const uint64_t id : fresh(first, count)) expected.push_back(id);
      EXPECT_EQ(out, expected) << first << "+" << count << " kept up to " << max_kept;
    }
    EXPECT_EQ(verdicts, (AnchorVerdicts{1, 1, 1, 2, 1, 2, 2, 2}));
  }
}

TEST(Expansion, FilterDecidesOnMetadataOrLoadedProperties) {
  World w;
  w.nodes(World::Segment, {1, 2});
  EdgeRecord heavy = edge(30, 1, 2);
  heavy.weight = 5.0f;
  heavy.props.insert_or_assign("since", PropValue::integer(2020));
  EdgeRecord light = edge(31, 1, 2);
  light.props.insert_or_assign("since", PropValue::integer(2021));
  EdgeRecord bare = edge(32, 2, 1);
  w.edges(World::Segment, {heavy, light, bare});
  const ReadView view = w.view();
  const std::vector<uint64_t> ids{30, 31, 32};
  // weight >= 2 OR since = 2021: 30 by its metadata, 31 by its property, 32 by neither.
  NormalizedEdgeFilter::Or either;
  either.children.push_back(NormalizedEdgeFilter::PropertyEquals{"since", PropValue::integer(2021)});
  either.children.push_back(NormalizedEdgeFilter::WeightRange{2.0f, std::nullopt});
  const auto kept = expand_graph_row_frontier(view, ids, std::nullopt, NormalizedEdgeFilter(std::move(either)),
                                              kEpoch, std::nullopt);
  EXPECT_EQ(ids_of(kept), (std::vector<uint64_t>{30, 31}));
  const auto missing = expand_graph_row_frontier(
      view, ids, std::nullopt, NormalizedEdgeFilter::PropertyMissing{"since"}, kEpoch, std::nullopt);
  EXPECT_EQ(ids_of(missing), (std::vector<uint64_t>{32}));
}

TEST(Expansion, ManyIdsResolveInChunksInInputOrder) {
  World w;
  w.nodes(World::Segment, {1, 2});
  std::vector<uint64_t> ids;
  for (uint64_t id = 100; id < 700; ++id) {
    w.put(id % 3 == 0 ? World::Segment : World::Active, WalOp(edge(id, 1 + id % 2, 2 - id % 2)));
    ids.push_back(id);
  }
  const auto out = expand_graph_row_frontier(w.view(), ids, std::nullopt,
                                             NormalizedEdgeFilter::match_all(), kEpoch, std::nullopt);
  EXPECT_EQ(ids_of(out), ids);
}

// A walk that takes some frontier nodes from the memo of earlier walks gives what a fresh walk
// gives: the same edges (in any order: callers sort the occurrences), the same frontier peak, and
// max_frontier passing at its value and failing one below it, counting the pairs the memo's
// nodes decided (an edge outside its window among them) as the walk counts them. Walks judging
// their far ends on a pattern (Person only: 5 and 6 are Bots) refuse as many edges through the
// memo as without it, and count them against max_frontier alike.
TEST(AdjacencyWalk, KeptNodesAnswerAsAFreshWalk) {
  World w;
  w.nodes(World::Segment, {1, 2, 3, 4});
  w.put(World::Segment, WalOp(node(5, kBot)));
  w.put(World::Segment, WalOp(node(6, kBot)));
  w.edges(World::Segment, {edge(30, 1, 2), edge(31, 1, 3), edge(32, 2, 3), edge(33, 3, 1, kKnows, 0, kEpoch),
                           edge(34, 4, 4), edge(35, 5, 6, kLikes)});
  w.edges(World::Frozen, {edge(36, 3, 4), edge(31, 1, 3, kLikes)});
  w.edges(World::Active, {edge(37, 2, 6), edge(38, 3, 5)});
  const ReadView view = w.view();
  const uint32_t person[] = {kPerson};
  NodeCandidateCheck persons;
  persons.label_filter = ResolvedNodeLabelFilter::by_ids(LabelMatchMode::Any, person);
  // Walks without checks, with the near ends known visible, and judging the far ends too.
  for (const int checked : {0, 1, 2}) {
    const bool judged = checked == 2;
    // The edges, and the edges the far check refused when the walk judges.
    const auto walk = [&](std::vector<uint64_t> frontier, Direction direction, uint64_t cap, AdjacencyWalkMemo* memo,
                          uint64_t& peak) {
      WalkEndpointChecks checks;
      checks.near_visible = true;
      if (judged) checks.far = persons;
      std::vector<ExpandedEdge> out = *expand_graph_row_adjacency(view, frontier, direction, std::nullopt, kEpoch,
                                                                  std::nullopt, nullptr, nullptr, nullptr, cap, peak,
                                                                  nullptr, memo, checked ? &checks : nullptr);
      std::sort(out.begin(), out.end(), [](const ExpandedEdge& a, const ExpandedEdge& b) { return a.edge_id < b.edge_id; });
      // A small walk kept for later pages takes only checks that judge the far ends.
      EXPECT_EQ(checks.applied, judged || (checked == 1 && !memo));
      return std::pair(out, checks.far_refused);
    };
    for (const Direction direction : {Direction::Outgoing, Direction::Incoming}) {
      SCOPED_TRACE(fmt::format("checked={} outgoing={}", checked, direction == Direction::Outgoing));
      AdjacencyWalkMemo memo;
      for (const std::vector<uint64_t>& frontier : std::vector<std::vector<uint64_t>>{
               {1, 2}, {2, 3}, {1, 3, 4, 5}, {3, 6}, {1, 2, 3, 4, 5, 6}}) {
        uint64_t fresh_peak = 0;
        const auto fresh = walk(frontier, direction, kMax, nullptr, fresh_peak);
        if (judged && frontier.size() == 6) {
          EXPECT_GT(fresh.second, 0u);
        }
        uint64_t kept_peak = 0;
        EXPECT_EQ(walk(frontier, direction, kMax, &memo, kept_peak), fresh);
        EXPECT_EQ(kept_peak, fresh_peak);
        ASSERT_GE(fresh_peak, frontier.size());
        AdjacencyWalkMemo half;
        uint64_t unused = 0;
        walk({frontier.front()}, direction, kMax, &half, unused);
        uint64_t at_cap = 0;
        EXPECT_EQ(walk(frontier, direction, fresh_peak, &half, at_cap), fresh);
        EXPECT_EQ(cap_message([&] {
                    uint64_t p = 0;
                    walk(frontier, direction, fresh_peak - 1, &half, p);
                  }),
                  fmt::format("graph row max_frontier exceeded configured cap {}", fresh_peak - 1));
      }
    }
  }
}

// A walk large enough to take near-only checks while a memo keeps it gives, fresh and again from
// the memo, the edges and peak of a walk without checks: far ends never written are dropped,
// the rest kept, in each stored direction.
TEST(AdjacencyWalk, LargeKeptWalkTakesNearOnlyChecks) {
  World w;
  w.nodes(World::Segment, {1, 2});
  std::vector<uint64_t> far;
  for (uint64_t id = 100; id < 10'100; ++id) {
    // Every seventh far end is never written.
    if (id % 7 != 0) w.put(id % 3 == 0 ? World::Active : World::Segment, WalOp(node(id)));
    far.push_back(id);
  }
  for (uint64_t i = 0; i < far.size(); ++i) {
    const bool from_one = i % 2 == 0;
    w.put(i % 5 == 0 ? World::Active : World::Segment,
          WalOp(from_one ? edge(20'000 + i, 1, far[i]) : edge(20'000 + i, far[i], 2)));
  }
  const ReadView view = w.view();
  for (const Direction direction : {Direction::Outgoing, Direction::Incoming}) {
    SCOPED_TRACE(direction == Direction::Outgoing ? "outgoing" : "incoming");
    const std::vector<uint64_t> frontier = {direction == Direction::Outgoing ? uint64_t{1} : uint64_t{2}};
    uint64_t plain_peak = 0;
    const auto plain = sorted_ids_of(*expand_graph_row_adjacency(
        view, frontier, direction, std::nullopt, kEpoch, std::nullopt, nullptr, nullptr, nullptr, kMax, plain_peak, nullptr));
    ASSERT_GT(plain.size(), 4096u);
    AdjacencyWalkMemo memo;
    for (int round = 0; round < 2; ++round) {
      WalkEndpointChecks checks;
      checks.near_visible = true;
      uint64_t peak = 0;
      const auto got = sorted_ids_of(*expand_graph_row_adjacency(view, frontier, direction, std::nullopt, kEpoch,
                                                                 std::nullopt, nullptr, nullptr, nullptr, kMax, peak,
                                                                 nullptr, &memo, &checks));
      EXPECT_EQ(got, plain) << round;
      EXPECT_EQ(peak, plain_peak) << round;
      // The first walk judges its far ends; the second is the memo's and walks nothing.
      EXPECT_EQ(checks.applied, round == 0) << round;
    }
  }
}

// A walk taking its checks with the near ends known visible gives the edges of a walk without
// checks less those whose far end the far check refuses, which it counts instead: an edge to a
// node never written is dropped either way, an edge to a Bot only under the Person check. Far
// ends that all pass, some refused or missing, or all refused, in each stored direction.
TEST(AdjacencyWalk, FarEndChecksDropWhatTheCheckRefusesAndCountIt) {
  World w;
  w.nodes(World::Segment, {1, 2, 3, 4});
  w.put(World::Segment, WalOp(node(5, kBot)));
  w.put(World::Active, WalOp(node(6, kBot)));
  w.edges(World::Segment, {edge(30, 1, 2), edge(31, 1, 5), edge(32, 2, 9), edge(33, 2, 3), edge(34, 5, 1),
                           edge(35, 6, 2), edge(36, 3, 6)});
  w.edges(World::Active, {edge(37, 4, 5), edge(38, 9, 4), edge(39, 4, 1)});
  const ReadView view = w.view();
  const uint32_t person[] = {kPerson};
  NodeCandidateCheck persons;
  persons.label_filter = ResolvedNodeLabelFilter::by_ids(LabelMatchMode::Any, person);
  for (const Direction direction : {Direction::Outgoing, Direction::Incoming}) {
    const bool outgoing = direction == Direction::Outgoing;
    for (const std::vector<uint64_t>& frontier :
         std::vector<std::vector<uint64_t>>{{1}, {1, 2, 3, 4}, {2, 3}, {4}, {5, 6}, {1, 4, 5}}) {
      for (const bool judged : {false, true}) {
        SCOPED_TRACE(fmt::format("outgoing={} frontier={} judged={}", outgoing, fmt::join(frontier, ","), judged));
        uint64_t plain_peak = 0;
        const std::vector<ExpandedEdge> plain = *expand_graph_row_adjacency(
            view, frontier, direction, std::nullopt, kEpoch, std::nullopt, nullptr, nullptr, nullptr, kMax, plain_peak,
            nullptr);
        std::vector<uint64_t> want;
        uint64_t refused = 0;
        for (const ExpandedEdge& e : plain) {
          const uint64_t far = outgoing ? e.to : e.from;
          if (judged && (far == 5 || far == 6)) {
            ++refused;
          } else {
            want.push_back(e.edge_id);
          }
        }
        std::sort(want.begin(), want.end());
        WalkEndpointChecks checks;
        checks.near_visible = true;
        if (judged) checks.far = persons;
        uint64_t peak = 0;
        const std::vector<ExpandedEdge> out =
            *expand_graph_row_adjacency(view, frontier, direction, std::nullopt, kEpoch, std::nullopt, nullptr,
                                        nullptr, nullptr, kMax, peak, nullptr, nullptr, &checks);
        EXPECT_TRUE(checks.applied);
        EXPECT_EQ(sorted_ids_of(out), want);
        EXPECT_EQ(checks.far_refused, refused);
        EXPECT_EQ(peak, plain_peak);
      }
    }
  }
}

TEST(AdjacencyWalk, MemoFindsEachNodesLastWalkInOrderOrNot) {
  // Nodes kept ascending, as pages move forward, then one below them and a repeat of one kept
  // (the later walk replaces the earlier), then more ascending ones: each node finds the edges and
  // counts of its last keep, and a node never kept finds nothing, below, between or past them.
  const auto edge = [](uint64_t id, uint64_t from) { return ExpandedEdge{id, from, from + 1, 0, 0, 1, 0, 1.0f}; };
  AdjacencyWalkMemo memo;
  absl::flat_hash_map<uint64_t, std::pair<uint64_t, std::vector<uint64_t>>> want;  // decided, edge ids
  uint64_t next_edge = 1;
  const auto keep = [&](uint64_t node, uint64_t edges) {
    std::vector<ExpandedEdge> walked;
    for (uint64_t i = 0; i < edges; ++i) walked.push_back(edge(next_edge++, node));
    memo.keep(node, node * 10 + edges, 0, walked);
    std::vector<uint64_t> ids;
    for (const ExpandedEdge& e : walked) ids.push_back(e.edge_id);
    want[node] = {node * 10 + edges, ids};
  };
  const auto check = [&](const char* stage) {
    SCOPED_TRACE(stage);
    for (uint64_t node = 0; node <= 60; ++node) {
      const AdjacencyWalkMemo::Node* found = memo.find(node);
      const auto it = want.find(node);
      ASSERT_EQ(found != nullptr, it != want.end()) << node;
      if (!found) continue;
      EXPECT_EQ(found->decided, it->second.first) << node;
      std::vector<uint64_t> ids;
      for (const ExpandedEdge& e : memo.edges_of(*found)) ids.push_back(e.edge_id);
      EXPECT_EQ(ids, it->second.second) << node;
    }
  };
  check("empty");
  for (const uint64_t node : {3, 5, 8, 13, 21}) keep(node, node % 4);
  check("ascending");
  keep(4, 2);
  keep(13, 3);
  check("below and repeated");
  for (const uint64_t node : {34, 40, 55}) keep(node, 1);
  check("ascending again");
  memo.clear();
  want.clear();
  check("cleared");
  keep(7, 1);
  keep(9, 2);
  check("ascending after clear");
}

TEST(AdjacencyWalk, MemoKeepsAWholeWalkAsItsNodesOneByOne) {
  // Walks kept whole and node by node leave the same answers: ascending walks, one below them,
  // walks in either stored direction (nodes without edges, refused edges among them), and a walk
  // that overflows the memo, which then empties at the node it would overflow at.
  struct Walk {
    std::vector<uint64_t> frontier;
    std::vector<uint64_t> edges_per_node;
    bool near_is_from;
  };
  const uint64_t big = AdjacencyWalkMemo::kMaxEdges / 3 + 1;
  const std::vector<Walk> walks{{{2, 4, 6}, {1, 0, 3}, true},  {{7, 9}, {2, 2}, false}, {{3, 5}, {1, 1}, true},
                                {{10, 11, 12}, {big, big, big}, true}, {{13, 14}, {1, 2}, false}};
  AdjacencyWalkMemo whole;
  AdjacencyWalkMemo one_by_one;
  uint64_t next_edge = 1;
  for (const Walk& walk : walks) {
    std::vector<ExpandedEdge> edges;
    std::vector<uint64_t> decided;
    std::vector<uint64_t> refused_near;
    for (size_t k = 0; k < walk.frontier.size(); ++k) {
      const uint64_t u = walk.frontier[k];
      for (uint64_t i = 0; i < walk.edges_per_node[k]; ++i) {
        const uint64_t far = 1000 + next_edge;
        edges.push_back(ExpandedEdge{next_edge++, walk.near_is_from ? u : far, walk.near_is_from ? far : u, 0, 0, 1, 0,
                                     1.0f});
      }
      decided.push_back(walk.edges_per_node[k] + k);
      for (uint64_t i = 0; i < k; ++i) refused_near.push_back(u);
    }
    whole.keep_walk(walk.frontier, decided, refused_near, edges, walk.near_is_from);
    size_t at = 0;
    for (size_t k = 0; k < walk.frontier.size(); ++k) {
      const size_t count = static_cast<size_t>(walk.edges_per_node[k]);
      one_by_one.keep(walk.frontier[k], decided[k], k, std::span<const ExpandedEdge>(edges).subspan(at, count));
      at += count;
    }
    SCOPED_TRACE(fmt::format("after the walk of {}", walk.frontier.front()));
    ASSERT_EQ(whole.edges.size(), one_by_one.edges.size());
    for (uint64_t node = 0; node <= 16; ++node) {
      const AdjacencyWalkMemo::Node* a = whole.find(node);
      const AdjacencyWalkMemo::Node* b = one_by_one.find(node);
      ASSERT_EQ(a != nullptr, b != nullptr) << node;
      if (!a) continue;
      EXPECT_EQ(a->decided, b->decided) << node;
      EXPECT_EQ(a->refused, b->refused) << node;
      const std::span<const ExpandedEdge> ea = whole.edges_of(*a);
      const std::span<const ExpandedEdge> eb = one_by_one.edges_of(*b);
      EXPECT_TRUE(std::equal(ea.begin(), ea.end(), eb.begin(), eb.end())) << node;
    }
  }
  // The overflowing walk emptied both at its last node: the nodes before it are gone.
  EXPECT_EQ(whole.find(2), nullptr);
  EXPECT_NE(whole.find(12), nullptr);
}

TEST(NodePositions, AnswerAsAHashMapThroughGrowth) {
  // Consecutive ids (as nodes are made), then scattered ones and repeats, in batches sized by
  // reserve as the expansion sizes them or deferred to the next lookup, and then one at a time
  // past the reservation, deferred and not in turn: the first position of an id stays.
  std::mt19937_64 rng(20261221);
  NodePositionMap map;
  absl::flat_hash_map<uint64_t, uint32_t> want;
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.find(1), NodePositionMap::kNone);
  uint32_t position = 0;
  const auto add = [&](uint64_t id, bool later) {
    if (later) {
      map.emplace_later(id, position);
    } else {
      map.emplace(id, position);
    }
    want.emplace(id, position);
    ++position;
  };
  for (int batch = 0; batch < 6; ++batch) {
    const size_t n = size_t{1} << (3 * batch);
    const bool later = batch % 3 != 0;
    if (!later) map.reserve(map.size() + n);
    if (batch == 4) {
      // One deferred batch handed over whole, repeats of itself and of earlier ids among it.
      std::vector<uint64_t> ids;
      for (size_t i = 0; i < n; ++i) ids.push_back(i % 5 == 0 ? rng() % 100'000 : 1'000'000 + position + i);
      map.emplace_later(ids, position);
      for (const uint64_t id : ids) want.emplace(id, position++);
    } else {
      for (size_t i = 0; i < n; ++i) add(batch % 2 ? rng() % 100'000 : 1'000'000 + position, later);
    }
    EXPECT_FALSE(map.empty());
    // Every other batch is looked up before the next one comes.
    if (batch % 2 == 0) {
      ASSERT_EQ(map.size(), want.size());
    }
  }
  for (int i = 0; i < 5000; ++i) add(i % 3 ? rng() : static_cast<uint64_t>(i), i % 2 == 0);
  add(0, true);
  add(std::numeric_limits<uint64_t>::max(), false);
  ASSERT_EQ(map.size(), want.size());
  for (const auto& [id, at] : want) ASSERT_EQ(map.find(id), at) << id;
  for (int i = 0; i < 5000; ++i) {
    const uint64_t id = rng();
    const auto it = want.find(id);
    ASSERT_EQ(map.find(id), it == want.end() ? NodePositionMap::kNone : it->second);
  }
  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_FALSE(map.contains(0));
  map.emplace(5, 0);
  EXPECT_TRUE(map.contains(5));
  map.clear();
  map.emplace_later(7, 3);
  EXPECT_FALSE(map.empty());
  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_FALSE(map.contains(7));
}

TEST(DistinctFarEnds, IdsAscendAndEveryEndFindsItsOwn) {
  // Ids of 32 bits and wider ones (which take the general pairs), repeated in runs and scattered,
  // in lists short enough for the comparison sort and long enough for the radix passes; ends
  // packed into a narrow range (marked in a bitmap) at the edges of its words and of the id
  // space, and lists just sparse enough to be sorted instead.
  std::mt19937_64 rng(20261230);
  const uint64_t wide = uint64_t{1} << 32;
  const uint64_t top = std::numeric_limits<uint64_t>::max();
  std::vector<std::vector<uint64_t>> cases = {{}, {7}, {5, 5, 5}, {9, 3, 9, 1, 3}, {wide, 3, wide + 1, 3},
                                              {std::numeric_limits<uint32_t>::max(), 0},
                                              {64, 63, 0, 127, 128, 64, 191, 1},
                                              {top, top - 63, top - 64, top, top - 127},
                                              {wide + 200, wide - 1, wide + 64, wide},
                                              // Two ends a range of five words apart (sorted), then of four (marked).
                                              {0, 64 * 4}, {64 * 4 - 1, 0}};
  for (const auto& [range, count] : {std::pair<uint64_t, int>{50, 5000}, {100'000, 5000}, {100'000, 40},
                                     {wide / 2, 300}, {wide * 4, 5000}}) {
    std::vector<uint64_t>& ends = cases.emplace_back();
    for (int i = 0; i < count; ++i) ends.push_back(i % 7 == 0 && !ends.empty() ? ends.back() : rng() % range);
  }
  for (const std::vector<uint64_t>& ends : cases) {
    const DistinctFarEnds far = distinct_far_ends(ends.size(), [&](size_t j) { return ends[j]; });
    std::vector<uint64_t> want = ends;
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    EXPECT_EQ(far.ids, want);
    ASSERT_EQ(far.element.size(), ends.size());
    for (size_t j = 0; j < ends.size(); ++j) {
      ASSERT_LT(far.element[j], far.ids.size());
      EXPECT_EQ(far.ids[far.element[j]], ends[j]) << j;
    }
    // Asked without positions: the same ids, and no positions.
    const DistinctFarEnds ids_only = distinct_far_ends(ends.size(), [&](size_t j) { return ends[j]; }, false);
    EXPECT_EQ(ids_only.ids, want);
    EXPECT_TRUE(ids_only.element.empty());
  }
}

TEST(AnchorLists, MembershipAnswersAsASearchOfEachId) {
  // Lists within the anchors and lists with one id missing (before the first, between two, past
  // the last, just past a run), neighbouring and scattered ids, descending and repeated ones.
  std::mt19937_64 rng(20261231);
  std::vector<uint64_t> anchors;
  for (uint64_t id = 7; id < 100'000; id += 1 + rng() % 200) anchors.push_back(id);
  const uint64_t last = anchors.back();
  std::vector<std::vector<uint64_t>> cases = {{},
                                              {anchors[0]},
                                              {anchors[0] - 1},
                                              {last},
                                              {last + 1},
                                              {anchors[3], anchors[3] + 1},
                                              {anchors[40], anchors[41], anchors[42], anchors[43]},
                                              {anchors[40], anchors[41], anchors[41] + 1},
                                              {anchors[2], anchors[300], last},
                                              {anchors[300], anchors[2]},
                                              {anchors[300], anchors[2] + 1},
                                              {anchors[9], anchors[9], anchors[10]}};
  for (size_t start : {size_t{0}, size_t{17}, anchors.size() - 30}) {
    std::vector<uint64_t>& run = cases.emplace_back(anchors.begin() + static_cast<std::ptrdiff_t>(start),
                                                    anchors.begin() + static_cast<std::ptrdiff_t>(start + 30));
    cases.push_back(run);
    cases.back()[29] += 1;
  }
  for (int n = 0; n < 200; ++n) {
    std::vector<uint64_t>& ids = cases.emplace_back();
    for (int k = 0; k < 1 + n % 12; ++k) ids.push_back(n % 3 == 0 ? rng() % 100'010 : anchors[rng() % anchors.size()]);
    if (n % 2 == 0) std::sort(ids.begin(), ids.end());
  }
  for (const std::vector<uint64_t>& ids : cases) {
    const bool want = std::all_of(ids.begin(), ids.end(),
                                  [&](uint64_t id) { return std::binary_search(anchors.begin(), anchors.end(), id); });
    EXPECT_EQ(all_among_sorted(ids, anchors), want) << fmt::format("{}", fmt::join(ids, ","));
  }
  EXPECT_TRUE(all_among_sorted({}, {}));
  EXPECT_FALSE(all_among_sorted(std::vector<uint64_t>{1}, {}));
}

TEST(EdgeCandidateSource, OutcomesByPlan) {
  World w;
  fill_small_world(w);
  const ReadView view = w.view();
  BoundEdgePattern p;
  uint64_t peak = 0;
  auto run = [&](uint64_t cap, bool full_scan) {
    return materialize_edge_candidate_source(view, cap, full_scan, EdgeCandidatePattern::of(p),
                                             std::nullopt, peak);
  };

  p.label_ids = std::vector<uint32_t>{};
  EdgeCandidateSourceResult r = run(10, false);
  ASSERT_TRUE(r.materialized());
  EXPECT_EQ(r.materialized()->source_text, "EmptyResult");
  EXPECT_EQ(peak, 0u);

  p.label_ids.reset();
  EXPECT_TRUE(run(10, false).planner_refused());
  r = run(10, true);
  ASSERT_TRUE(r.materialized());
  EXPECT_EQ(r.materialized()->ids, (std::vector<uint64_t>{10, 11, 12, 13, 14}));
  EXPECT_EQ(r.materialized()->source_text, "FallbackFullEdgeScan");
  EXPECT_FALSE(r.materialized()->intersection_text);
  EXPECT_EQ(peak, 5u);
  r = run(4, true);
  ASSERT_TRUE(r.too_broad());
  EXPECT_EQ(r.too_broad()->source_text, "FallbackFullEdgeScan");

  // The cap holds for the union of the labels: 4 KNOWS and 1 LIKES edges.
  p.label_ids = std::vector<uint32_t>{kKnows, kLikes};
  r = run(5, false);
  ASSERT_TRUE(r.materialized());
  EXPECT_EQ(r.materialized()->ids, (std::vector<uint64_t>{10, 11, 12, 13, 14}));
  EXPECT_EQ(r.materialized()->source_text, "EdgeLabelIndex|EdgeLabelIndex");
  peak = 0;
  r = run(4, false);
  ASSERT_TRUE(r.too_broad());
  EXPECT_EQ(r.too_broad()->source_text, "EdgeLabelIndex");
  EXPECT_EQ(peak, 4u);

  p.alias = "e";
  EXPECT_EQ(edge_pattern_display_name(p), "alias:e");
  p.alias.reset();
  EXPECT_EQ(edge_pattern_display_name(p), "hidden-edge");
}

// A label source longer than the candidate collector keeps at once (a few thousand ids) is
// judged by its own id count against max_frontier, in a segment and in a memtable alike.
TEST(EdgeCandidateSource, LongLabelSourceCountsItsIdsAgainstTheCap) {
  for (const World::Tier tier : {World::Segment, World::Active}) {
    World w;
    w.nodes(World::Segment, {1, 2, 3, 4});
    constexpr uint64_t kEdges = 5000;
    for (uint64_t i = 0; i < kEdges; ++i) w.put(tier, WalOp(edge(100 + i, 1 + i % 4, 1 + (i + 1) % 4)));
    const ReadView view = w.view();
    BoundEdgePattern p;
    p.label_ids = std::vector<uint32_t>{kKnows};
    uint64_t peak = 0;
    EdgeCandidateSourceResult r = materialize_edge_candidate_source(view, kEdges, false, EdgeCandidatePattern::of(p),
                                                                    std::nullopt, peak);
    ASSERT_TRUE(r.materialized()) << tier;
    EXPECT_EQ(r.materialized()->ids.size(), kEdges);
    EXPECT_EQ(r.materialized()->ids.front(), 100u);
    EXPECT_EQ(r.materialized()->ids.back(), 100 + kEdges - 1);
    EXPECT_EQ(r.materialized()->source_text, "EdgeLabelIndex");
    EXPECT_EQ(peak, kEdges);
    r = materialize_edge_candidate_source(view, kEdges - 1, false, EdgeCandidatePattern::of(p), std::nullopt, peak);
    ASSERT_TRUE(r.too_broad()) << tier;
    EXPECT_EQ(r.too_broad()->source_text, "EdgeLabelIndex");
  }
}

// One row binding the from end of a fixed edge step to `node`, expanded at max_frontier equal to
// the count the step reaches and one below it. The cap counts the distinct candidate ids before
// any edge record is read (ids of edges resolution then drops count too), and then the oriented
// occurrences: an undirected step gives two per edge and one per self loop, so it can fail where
// its ids fit. The walk of the adjacency entries (no recorder) and the scan of collected ids (a
// recorder) count alike.
struct FixedStepCase {
  std::string name;
  uint64_t node;
  Direction direction;
  std::vector<uint64_t> explicit_ids;
  uint64_t peak;
  std::vector<std::string> occurrences;  // "edge:start>end" at the peak
};

class FixedStepCap : public ::testing::TestWithParam<FixedStepCase> {};

TEST_P(FixedStepCap, CountsIdsThenOccurrencesAgainstMaxFrontier) {
  const FixedStepCase& c = GetParam();
  // 11 ends at the epoch and 12 leads to a node no source holds: both listed, neither resolved.
  World w;
  w.nodes(World::Segment, {1, 2, 3, 4});
  w.edges(World::Segment, {edge(10, 1, 2), edge(12, 1, 9), edge(14, 4, 4)});
  w.edges(World::Frozen, {edge(11, 1, 3, kKnows, 0, kEpoch), edge(15, 4, 3)});
  w.edges(World::Active, {edge(13, 2, 1)});
  const ReadView view = w.view();
  BoundEdgePattern pattern;
  pattern.from_slot = {0, BindingSlotKind::Node};
  pattern.to_slot = {1, BindingSlotKind::Node};
  pattern.direction = c.direction;
  pattern.explicit_edge_ids = c.explicit_ids;
  BindingRow row(SlotCounts{2, 0, 0, 0, 0});
  bind_node_slot(row.nodes, 0, BindingSlotKind::Node, BoundNode::id_only(c.node));
  const std::vector<BindingRow> rows{row};
  for (const bool recorded : {false, true}) {
    for (const uint64_t cap : {c.peak, c.peak - 1}) {
      SCOPED_TRACE(fmt::format("{} cap {}", recorded ? "scan" : "walk", cap));
      LoweredGraphRowQuery query;
      query.options.max_frontier = cap;
      std::vector<IndexStateReport> reports;
      GraphRowExecStats stats;
      GraphRowExplainBuilder recorder;
      const GraphRowExecContext ctx{view, query, kEpoch, std::nullopt, reports, stats, recorded ? &recorder : nullptr};
      std::vector<EdgeCandidate> found;
      const std::string error =
          cap_message([&] { found = expand_edge_candidates(ctx, pattern, EdgeSourceMode::Undecided, rows, nullptr); });
      if (cap < c.peak) {
        EXPECT_EQ(error, fmt::format("graph row max_frontier exceeded configured cap {}", cap));
        continue;
      }
      EXPECT_EQ(error, "no error");
      std::vector<std::string> got;
      for (const EdgeCandidate& o : found) got.push_back(fmt::format("{}:{}>{}", o.edge.edge_id, o.start, o.end));
      EXPECT_EQ(got, c.occurrences);
      EXPECT_EQ(stats.frontier_peak, c.peak);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Expansion, FixedStepCap,
    ::testing::Values(
        FixedStepCase{"outgoing_ids_resolution_drops_count", 1, Direction::Outgoing, {}, 3, {"10:1>2"}},
        FixedStepCase{"incoming_one_node", 1, Direction::Incoming, {}, 1, {"13:1>2"}},
        FixedStepCase{"undirected_two_occurrences_per_edge", 2, Direction::Both, {}, 4,
                      {"10:1>2", "13:1>2", "10:2>1", "13:2>1"}},
        FixedStepCase{"undirected_self_loop_once", 4, Direction::Both, {}, 3, {"15:3>4", "15:4>3", "14:4>4"}},
        // 99 is no edge, and 10 is listed twice.
        FixedStepCase{"explicit_ids_counted_before_any_read", 1, Direction::Outgoing, {10, 11, 99, 10}, 3,
                      {"10:1>2"}}),
    [](const auto& info) { return info.param.name; });

// The pages of a query of one node pattern, `page_limit` rows each after `skip`, as the node ids of
// their rows, one page per entry; `where_true` adds a WHERE that keeps every row, which takes the
// query off its node-only road onto the general executor.
std::vector<std::vector<uint64_t>> node_pages(const ReadView& view, GraphNodePattern node, uint64_t skip,
                                              uint64_t page_limit, bool where_true) {
  GraphRowQuery q;
  q.nodes.push_back(std::move(node));
  q.at_epoch = kEpoch;
  q.options.allow_full_scan = true;
  if (where_true) q.where_ = GraphRowExpr::boolean(true);
  q.page = GraphPageRequest{skip, page_limit, std::nullopt};
  std::vector<std::vector<uint64_t>> pages;
  for (;;) {
    const GraphRowCursorLimits limits{q.options.max_page_limit, q.options.max_cursor_bytes};
    const CheckedGraphRowCursor checked =
        check_graph_row_cursor_request(decode_graph_row_cursor(q.page, limits), q.page, q.at_epoch, kEpoch);
    const GraphRowPageResult page = execute_graph_row_page(view, lower_graph_row_request(q), checked);
    std::vector<uint64_t>& ids = pages.emplace_back();
    for (const std::vector<GraphRowValue>& row : page.rows) {
      const NodeIdRef* id = row.size() == 1 ? std::get_if<NodeIdRef>(&row[0].storage) : nullptr;
      ids.push_back(id ? id->id : 0);
    }
    if (!page.next_cursor || pages.size() > 10) return pages;
    q.page = GraphPageRequest{0, page_limit, page.next_cursor};
  }
}

// A lone node pattern (every node, a label, explicit ids out of order with an unknown one) read
// by its node query and by the general executor: the same rows in the same order (ascending
// ids), over the same pages, with and without a skip, across the three tiers, a deletion and a
// relabelling.
TEST(NodeOnlyPages, MatchTheGeneralExecutor) {
  World w;
  w.nodes(World::Segment, {1, 2, 6, 7});
  w.put(World::Segment, WalOp(node(3, kBot)));
  w.nodes(World::Frozen, {4});
  w.put(World::Frozen, WalOp(node(2, kBot)));
  w.nodes(World::Active, {5});
  w.put(World::Active, WalOp(DeleteNodeOp{6, 50}));
  const ReadView view = w.view();
  GraphNodePattern every{"n"};
  GraphNodePattern persons{"n"};
  persons.label_filter = NodeLabelFilter{{"Person"}};
  GraphNodePattern listed{"n"};
  listed.ids = {5, 1, 3, 99, 6, 4};
  const std::vector<std::pair<GraphNodePattern, std::vector<uint64_t>>> cases{
      {every, {1, 2, 3, 4, 5, 7}}, {persons, {1, 4, 5, 7}}, {listed, {1, 3, 4, 5}}};
  for (const auto& [pattern, ids] : cases) {
    for (const uint64_t skip : {0u, 1u}) {
      SCOPED_TRACE(fmt::format("{} skip {}", graph_node_pattern_text(pattern), skip));
      const std::vector<std::vector<uint64_t>> fast = node_pages(view, pattern, skip, 2, false);
      EXPECT_EQ(fast, node_pages(view, pattern, skip, 2, true));
      std::vector<uint64_t> all;
      for (const std::vector<uint64_t>& page : fast) all.insert(all.end(), page.begin(), page.end());
      EXPECT_EQ(all, std::vector<uint64_t>(ids.begin() + static_cast<std::ptrdiff_t>(skip), ids.end()));
    }
  }
}

ExpandedEdge expanded(uint64_t id, uint64_t from, uint64_t to) {
  return ExpandedEdge{id, from, to, 0, 0, kOpenValidTo, kKnows, 1.0f};
}

TEST(Occurrences, OrientationAndOrder) {
  std::vector<EdgeOccurrence> occ;
  append_edge_occurrences(expanded(1, 5, 6), Direction::Outgoing, occ);
  append_edge_occurrences(expanded(2, 5, 6), Direction::Incoming, occ);
  append_edge_occurrences(expanded(3, 5, 6), Direction::Both, occ);
  append_edge_occurrences(expanded(4, 7, 7), Direction::Both, occ);
  ASSERT_EQ(occ.size(), 5u);  // both: 2 for an edge, 1 for a loop
  std::vector<EdgeOccurrence> sorted{{expanded(9, 2, 5), 2, 5}, {expanded(11, 2, 3), 2, 3},
                                     {expanded(4, 1, 9), 1, 9}};
  sort_edge_occurrences(sorted);
  EXPECT_EQ(sorted[0].edge.edge_id, 4u);
  EXPECT_EQ(sorted[1].edge.edge_id, 11u);
  EXPECT_EQ(sorted[2].edge.edge_id, 9u);
}

// Frontiers of a few thousand occurrences, below and above the size where the sort moves keys
// instead of whole occurrences: a few endpoints shared by many edges, both orientations, loops.
// With `runs`, the list comes as an expansion's walk hands it over: that many runs ascending by
// start, each start's occurrences in no order (at and just past the most runs that are merged).
struct OccurrenceShape {
  size_t size = 0;
  size_t runs = 0;
};

class LargeOccurrenceOrder : public ::testing::TestWithParam<OccurrenceShape> {};

TEST_P(LargeOccurrenceOrder, MatchesTheOrderOfStartEndAndEdge) {
  const size_t size = GetParam().size;
  const size_t runs = GetParam().runs;
  uint64_t state = 0x9E3779B97F4A7C15ull + size + runs;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::vector<EdgeOccurrence> occ;
  for (uint64_t id = 1; id <= size; ++id) {
    const uint64_t from = next() % 23;
    const uint64_t to = next() % 5 == 0 ? from : next() % 23;
    append_edge_occurrences(expanded(next() % 1000003, from, to), Direction::Both, occ);
  }
  for (size_t k = 0; k < runs; ++k) {
    const auto begin = occ.begin() + static_cast<ptrdiff_t>(occ.size() * k / runs);
    const auto end = occ.begin() + static_cast<ptrdiff_t>(occ.size() * (k + 1) / runs);
    std::stable_sort(begin, end, [](const EdgeOccurrence& a, const EdgeOccurrence& b) { return a.start < b.start; });
  }
  std::vector<EdgeOccurrence> expected = occ;
  std::stable_sort(expected.begin(), expected.end(), [](const EdgeOccurrence& a, const EdgeOccurrence& b) {
    return std::tie(a.start, a.end, a.edge.edge_id) < std::tie(b.start, b.end, b.edge.edge_id);
  });
  sort_edge_occurrences(occ);
  ASSERT_EQ(occ, expected);

  // By end, ties in list order: every run of one end keeps the (start, end, edge) order.
  const OccurrenceEndpointIndex index = build_occurrence_endpoint_index(occ, true);
  for (uint64_t end = 0; end < 23; ++end) {
    std::vector<uint64_t> want;
    for (uint64_t i = 0; i < occ.size(); ++i) {
      if (occ[i].end == end) want.push_back(i);
    }
    const auto got = lookup_occurrences_by_endpoints(index, {}, {true, end});
    EXPECT_EQ(std::vector<uint64_t>(got.begin(), got.end()), want) << "end " << end;
  }

  // By start, searched and stepped through, from an index moved away from where it was built: a
  // short list's positions are shared, a long one's are its own room, which moves with it.
  OccurrenceEndpointIndex built = build_occurrence_endpoint_index(occ, false);
  const OccurrenceEndpointIndex moved = std::move(built);
  OccurrenceLookups lookups(moved);
  for (uint64_t start = 0; start < 23; ++start) {
    std::vector<uint64_t> want;
    for (uint64_t i = 0; i < occ.size(); ++i) {
      if (occ[i].start == start) want.push_back(i);
    }
    const auto got = lookup_occurrences_by_endpoints(moved, {true, start}, {});
    EXPECT_EQ(std::vector<uint64_t>(got.begin(), got.end()), want) << "start " << start;
    const auto stepped = lookups.of({true, start}, {});
    EXPECT_EQ(std::vector<uint64_t>(stepped.begin(), stepped.end()), want) << "start " << start;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LargeOccurrenceOrder,
                         ::testing::Values(OccurrenceShape{100, 0}, OccurrenceShape{3000, 0}, OccurrenceShape{3000, 1},
                                           OccurrenceShape{3000, 8}, OccurrenceShape{3000, 9}));

// a: node 0, b: node 1; e: edge 0; rows start with a bound.
TEST(Occurrences, JoinBindsEndpointsAndEdge) {
  const SlotCounts counts{2, 1, 0, 0, 1};
  const EdgePatternSlots slots{{0, BindingSlotKind::Node}, {1, BindingSlotKind::Node},
                               BindingSlot{0, BindingSlotKind::Edge}, std::nullopt};
  std::vector<EdgeOccurrence> occ;
  for (const ExpandedEdge& e : {expanded(1, 7, 8), expanded(2, 7, 9), expanded(3, 6, 8)}) {
    append_edge_occurrences(e, Direction::Outgoing, occ);
  }
  sort_edge_occurrences(occ);
  const OccurrenceEndpointIndex index = build_occurrence_endpoint_index(occ);
  BindingRow left(counts);
  bind_node_slot(left.nodes, 0, BindingSlotKind::Node, BoundNode::id_only(7));
  const absl::flat_hash_set<uint64_t> accepted{8, 9};
  std::vector<BindingRow> out;
  const EndpointBinding from = endpoint_binding_of(left, slots.from_slot);
  const EndpointBinding to = endpoint_binding_of(left, slots.to_slot);
  for (const uint64_t at : lookup_occurrences_by_endpoints(index, from, to)) {
    join_edge_occurrence(10, slots, {}, accepted, from, to, left, occ[at], out);
  }
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].nodes[1].value.id, 8u);
  EXPECT_EQ(out[1].edges[0].value.id, 2u);
  EXPECT_TRUE(lookup_occurrences_by_endpoints(index, {true, 99}, {}).empty());
  // Occurrence order (6, 8), (7, 8), (7, 9): by end, by pair, and neither side bound.
  const auto by_end = lookup_occurrences_by_endpoints(index, {}, {true, 8});
  EXPECT_EQ(std::vector<uint64_t>(by_end.begin(), by_end.end()), (std::vector<uint64_t>{0, 1}));
  const auto by_pair = lookup_occurrences_by_endpoints(index, {true, 7}, {true, 9});
  EXPECT_EQ(std::vector<uint64_t>(by_pair.begin(), by_pair.end()), (std::vector<uint64_t>{2}));
  EXPECT_TRUE(lookup_occurrences_by_endpoints(index, {}, {}).empty());

  // A null from slot joins nothing; (a)-[e]->(a) joins only loops.
  BindingRow null_left(counts);
  null_left.nodes[0].state = SlotState::Null;
  out.clear();
  join_edge_occurrence(10, slots, accepted, accepted, {}, {}, null_left, occ[0], out);
  const EdgePatternSlots same{{0, BindingSlotKind::Node}, {0, BindingSlotKind::Node}, std::nullopt,
                              BindingSlot{0, BindingSlotKind::HiddenOccurrence}};
  const absl::flat_hash_set<uint64_t> any{6, 7, 8, 9};
  join_edge_occurrence(10, same, any, any, {}, {}, BindingRow(counts), occ[0], out);
  EXPECT_TRUE(out.empty());
  join_edge_occurrence(10, same, any, any, {}, {}, BindingRow(counts),
                       EdgeOccurrence{expanded(5, 8, 8), 8, 8}, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].hidden[0].value.edge_id, 5u);

  // The edge alias already bound to another edge is an error, not a miss.
  BindingRow bound_edge(counts);
  bind_edge_slot(bound_edge.edges, 0, BindingSlotKind::Edge, BoundEdge::id_only(42));
  EXPECT_THROW(join_edge_occurrence(10, slots, any, any, {}, {}, bound_edge, occ[0], out), EngineError);
}

// Binding an occurrence into a row that already holds some of its slots: a bound endpoint keeps
// what was loaded for it and refuses another node, an endpoint slot the row lacks is a miss, and
// the hidden slot takes the same edge again but is an error for another.
TEST(Occurrences, BindIntoHeldSlots) {
  const SlotCounts counts{2, 0, 0, 0, 1};
  const EdgePatternSlots slots{{0, BindingSlotKind::Node}, {1, BindingSlotKind::Node}, std::nullopt,
                               BindingSlot{0, BindingSlotKind::HiddenOccurrence}};
  const EdgeOccurrence occ{expanded(3, 7, 8), 7, 8};
  GraphNodeValue loaded;
  loaded.key = "k7";
  BindingRow row(counts);
  bind_node_slot(row.nodes, 0, BindingSlotKind::Node, BoundNode::loaded(7, loaded));
  ASSERT_TRUE(bind_edge_occurrence(slots, occ, row));
  ASSERT_TRUE(row.nodes[0].value.value);
  EXPECT_EQ(row.nodes[0].value.value->key, "k7");
  EXPECT_EQ(row.nodes[0].value.value->id, 7u);
  EXPECT_EQ(row.nodes[1].state, SlotState::Bound);
  EXPECT_EQ(row.nodes[1].value.id, 8u);
  EXPECT_FALSE(row.nodes[1].value.value);
  EXPECT_EQ(row.hidden[0].value.kind, OccurrenceValue::Kind::Edge);
  EXPECT_EQ(row.hidden[0].value.edge_id, 3u);
  // The same occurrence again fits; another edge between the same nodes is an error.
  EXPECT_TRUE(bind_edge_occurrence(slots, occ, row));
  EXPECT_THROW(bind_edge_occurrence(slots, EdgeOccurrence{expanded(4, 7, 8), 7, 8}, row), EngineError);

  BindingRow other(counts);
  bind_node_slot(other.nodes, 0, BindingSlotKind::Node, BoundNode::id_only(6));
  EXPECT_FALSE(bind_edge_occurrence(slots, occ, other));
  const EdgePatternSlots missing{{0, BindingSlotKind::Node}, {5, BindingSlotKind::Node}, std::nullopt, std::nullopt};
  BindingRow fresh(counts);
  EXPECT_FALSE(bind_edge_occurrence(missing, occ, fresh));
}

// A row made from an input row and one occurrence, its occurrence slots written back, binds the
// next occurrence exactly as a fresh copy of the input row does; the slots fit only as slots of
// their own kind inside the rows.
TEST(Occurrences, ResetRowBindsTheNextOccurrenceAsACopy) {
  const SlotCounts counts{3, 1, 0, 0, 1};
  const EdgePatternSlots slots{{0, BindingSlotKind::Node}, {1, BindingSlotKind::Node},
                               BindingSlot{0, BindingSlotKind::Edge}, BindingSlot{0, BindingSlotKind::HiddenOccurrence}};
  ASSERT_TRUE(edge_pattern_slots_fit(slots, counts));
  GraphNodeValue loaded;
  loaded.key = "k7";
  BindingRow input(counts);
  bind_node_slot(input.nodes, 0, BindingSlotKind::Node, BoundNode::loaded(7, loaded));
  bind_node_slot(input.nodes, 2, BindingSlotKind::Node, BoundNode::id_only(5));
  BindingRow scratch = input;
  for (const EdgeOccurrence& occ : {EdgeOccurrence{expanded(1, 7, 8), 7, 8}, EdgeOccurrence{expanded(2, 7, 8), 7, 8},
                                    EdgeOccurrence{expanded(3, 7, 9), 7, 9}}) {
    reset_edge_pattern_slots(slots, input, scratch);
    ASSERT_TRUE(bind_edge_occurrence(slots, occ, scratch));
    BindingRow copy = input;
    ASSERT_TRUE(bind_edge_occurrence(slots, occ, copy));
    for (size_t i = 0; i < counts.node; ++i) {
      EXPECT_EQ(scratch.nodes[i].state, copy.nodes[i].state) << i;
      EXPECT_EQ(scratch.nodes[i].value.id, copy.nodes[i].value.id) << i;
      EXPECT_EQ(static_cast<bool>(scratch.nodes[i].value.value), static_cast<bool>(copy.nodes[i].value.value)) << i;
    }
    EXPECT_EQ(scratch.nodes[0].value.value->key, "k7");
    EXPECT_EQ(scratch.edges[0].state, copy.edges[0].state);
    EXPECT_EQ(scratch.edges[0].value.id, occ.edge.edge_id);
    EXPECT_EQ(scratch.hidden[0].value.kind, OccurrenceValue::Kind::Edge);
    EXPECT_EQ(scratch.hidden[0].value.edge_id, occ.edge.edge_id);
  }
  const BindingSlot node{0, BindingSlotKind::Node};
  for (const EdgePatternSlots& misfit :
       {EdgePatternSlots{node, {3, BindingSlotKind::Node}, std::nullopt, std::nullopt},
        EdgePatternSlots{node, {1, BindingSlotKind::Edge}, std::nullopt, std::nullopt},
        EdgePatternSlots{node, {1, BindingSlotKind::Node}, BindingSlot{1, BindingSlotKind::Edge}, std::nullopt},
        EdgePatternSlots{node, {1, BindingSlotKind::Node}, BindingSlot{0, BindingSlotKind::HiddenOccurrence},
                         std::nullopt},
        EdgePatternSlots{node, {1, BindingSlotKind::Node}, std::nullopt,
                         BindingSlot{1, BindingSlotKind::HiddenOccurrence}}}) {
    EXPECT_FALSE(edge_pattern_slots_fit(misfit, counts));
  }
}

TEST(Occurrences, RowCapAllowsItsValue) {
  const SlotCounts counts{2, 0, 0, 0, 0};
  const EdgePatternSlots slots{{0, BindingSlotKind::Node}, {1, BindingSlotKind::Node}, std::nullopt,
                               std::nullopt};
  const absl::flat_hash_set<uint64_t> any{1, 2, 3, 4, 5};
  std::vector<BindingRow> out;
  const BindingRow left(counts);
  for (uint64_t i = 1; i <= 3; ++i) {
    join_edge_occurrence(3, slots, any, any, {}, {}, left, {expanded(i, 1, i + 1), 1, i + 1}, out);
  }
  EXPECT_EQ(cap_message([&] {
              join_edge_occurrence(3, slots, any, any, {}, {}, left, {expanded(9, 1, 5), 1, 5}, out);
            }),
            "graph row max_intermediate_bindings exceeded configured cap 3");
}

}  // namespace
}  // namespace quarvelle
