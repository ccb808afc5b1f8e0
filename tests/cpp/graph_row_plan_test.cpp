// Graph-row planning: the fanout simulation, anchor choice with its tie-breaks and fallback, and
// the explain texts of segments, edges and the root explain.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graph_row_plan/anchor.h"
#include "graph_row_plan/explain_builder.h"
#include "graph_row_plan/fanout.h"
#include "graph_row_plan/graph_row_explain.h"
#include "graph_row_plan/physical_plan.h"
#include "graph_row_plan/prepare.h"
#include "graph_row_plan/segment_plan.h"
#include "edge_query_world.h"
#include "node_query_world.h"

namespace quarvelle {
namespace {

using test_support::EdgeWorld;
using test_support::make_edge;
using test_support::make_node;
using Dir = PlannerStatsDirection;

// Explicit ids go both on the node and into its query, so the two agree. The test is on presence,
// not on content: a given but empty list is still copied as a constraint, while nullopt leaves
// `query.ids` at its default.
PlannerNode node(std::string alias, std::optional<std::vector<uint64_t>> ids = std::nullopt) {
  PlannerNode n;
  n.alias = std::move(alias);
  n.ids = ids;
  if (ids) n.query.ids = *ids;
  return n;
}

// A node pattern with the label filter of label 1.
PlannerNode labelled(std::string alias) {
  PlannerNode n = node(std::move(alias));
  const uint32_t one[] = {1};
  n.query.label_filter.kind = ResolvedLabelFilter::Kind::Labels;
  // `from_sorted_unchecked` leaves the order of its input to the caller; a single label is
  // trivially sorted. A helper with several labels would have to pass them in ascending order.
  n.query.label_filter.labels = NodeLabelSet::from_sorted_unchecked(one);
  n.query.single_label_id = 1;
  return n;
}

// An edge without an alias appears in explain texts as "hidden-edge". For `labels`, nullopt and an
// empty list are opposites: nullopt accepts every label, while an empty list stands for a filter
// no edge can match, as the "empty label list" hop case shows with its frontier of 0.
PlannerEdge edge(std::string from, std::string to, std::optional<std::string> alias,
                 std::optional<std::vector<uint32_t>> labels = std::nullopt, Direction d = Direction::Outgoing) {
  PlannerEdge e;
  e.from_alias = std::move(from);
  e.to_alias = std::move(to);
  e.alias = std::move(alias);
  e.label_ids = std::move(labels);
  e.direction = d;
  return e;
}

// Builds the alias lookup along with the pattern. Edge positions are the query order that the
// tests compare `edge_order` and `physical_edge_order` with. Edge aliases are not checked against
// the nodes, which lets a test build an edge to the unknown alias 'zz'.
PlannerPattern pattern_of(std::vector<PlannerNode> nodes, std::vector<PlannerEdge> edges) {
  PlannerPattern p;
  // Has to run before `nodes` is moved into the pattern, since the aliases are read from it here.
  // If an alias occurs twice, the later position replaces the earlier one.
  for (uint64_t i = 0; i < nodes.size(); ++i) p.node_index[nodes[i].alias] = i;
  p.nodes = std::move(nodes);
  p.edges = std::move(edges);
  return p;
}

std::vector<uint64_t> all_edges(const PlannerPattern& p) {
  std::vector<uint64_t> out;
  for (uint64_t e = 0; e < p.edges.size(); ++e) out.push_back(e);
  return out;
}

// One fanout rollup for a direction and a label, where a nullopt label means the rollup over all
// labels. The average fanout is not stored: it follows from `edges / sources`, so 300 edges from
// 100 sources give 3.
AdjacencyStatsAggregate rollup(Dir d, std::optional<uint32_t> label, uint64_t sources, uint64_t edges,
                               uint32_t max_fanout, uint32_t p99, std::vector<NodeFanoutFrequency> hubs = {}) {
  AdjacencyStatsAggregate a;
  a.direction = d;
  a.edge_label_id = label;
  // Matches the coverage that `runtime_with` declares for the whole runtime. The two have to stay
  // equal for a rollup to count as complete in these tests.
  a.coverage.covered = {1};
  a.source_node_count = sources;
  a.total_edges = edges;
  a.max_fanout = max_fanout;
  a.p99_fanout = p99;
  a.top_hubs = std::move(hubs);
  return a;
}

std::shared_ptr<SecondaryIndexRuntime> runtime_with(std::vector<AdjacencyStatsAggregate> entries) {
  auto rt = std::make_shared<SecondaryIndexRuntime>();
  rt->stats_coverage.covered = {1};
  for (AdjacencyStatsAggregate& a : entries) {
    // The key is read from `a` before its contents move: `std::move` is only a cast, and the move
    // itself happens in the assignment, after the subscript has been evaluated. Two entries with
    // the same direction and label would leave just the later one.
    rt->adjacency_aggregates[{a.direction, a.edge_label_id}] = std::move(a);
  }
  return rt;
}

// The work given here is the base that a simulation adds its hops to, so it turns up in each
// expected `estimated_work`.
CandidateCost anchor_cost(uint64_t work) {
  CandidateCost c;
  c.estimated_work = work;
  c.source_rank = 3;
  return c;
}

// Simulates over all edges of the pattern with a fixed anchor work of 10. `estimate` is the number
// of rows the anchor starts with, and `bound` names the aliases already fixed before the first
// hop.
FanoutSimulation simulate(const ReadView& view, const PlannerPattern& p, std::set<std::string, std::less<>> bound,
                          uint64_t estimate, bool temporal = false) {
  return simulate_anchor_fanout(view, temporal, p, all_edges(p), std::move(bound), {}, anchor_cost(10), estimate, "k");
}

TEST(FanoutSimulation, FrontierClampAndMissingStatistics) {
  EdgeWorld w;
  const PlannerPattern p = pattern_of({node("a"), node("b"), node("c")},
                                      {edge("a", "b", "r"), edge("b", "c", std::nullopt)});
  // No statistics: hops follow query order, with unknown fanout, and the result is incomplete.
  const FanoutSimulation s = simulate(w.view(), p, {"a"}, 70000);
  // The flag comes from the starting estimate of 70000, since the hops themselves bring the
  // frontier down to 0. It stays set even though the final frontier is small.
  EXPECT_TRUE(s.frontier_cap);
  EXPECT_FALSE(s.complete);
  EXPECT_EQ(s.edge_order, (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(s.edge_modes[0].second, EdgeSourceMode::EndpointAdjacency);
  // Missing statistics carry no figures: the frontier drops to 0 and the confidence to 4.
  EXPECT_EQ(s.simulated_frontier, 0u);
  EXPECT_EQ(s.confidence, 4);
  // Higher bytes are worse in these figures. Without statistics the hub risk is 3, above the 2
  // that a known heavy hub gets, so unknown fanout never looks better than a measured one here.
  EXPECT_EQ(s.hub_risk, 3);

  // Nothing bound touches the second edge: it is appended unplaced and the work falls back.
  const PlannerPattern apart = pattern_of({node("a"), node("b"), node("c"), node("d")},
                                          {edge("a", "b", "r"), edge("c", "d", "s")});
  const FanoutSimulation t = simulate(w.view(), apart, {"a"}, 5);
  EXPECT_FALSE(t.complete);
  // Only the anchor's own 10 is left: the work of the hop that could be placed is not reported
  // once an edge has to be appended unplaced. The edge still appears in the order and the modes,
  // so no edge of the pattern is lost.
  EXPECT_EQ(t.estimated_work, 10u);
  EXPECT_EQ(t.edge_order, (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(t.edge_modes[1].second, EdgeSourceMode::EndpointAdjacency);

  PlannerPattern unknown = pattern_of({node("a")}, {edge("a", "zz", "r")});
  // The inner catch checks the message and rethrows, so that `EXPECT_THROW` can check the type as
  // well. Without the rethrow the outer check would see no exception and fail.
  EXPECT_THROW(
      {
        try {
          simulate(w.view(), unknown, {"a"}, 1);
        } catch (const EngineError& e) {
          EXPECT_STREQ(e.what(), "invalid operation: graph row edge references missing node alias 'zz'");
          throw;
        }
      },
      EngineError);
}

// The first fields set up one hop and the others are the expected results. `name` also becomes
// part of the test's name, so it has to be unique and may hold only letters, digits and spaces.
struct HopCase {
  const char* name;
  std::optional<std::vector<uint32_t>> labels;
  bool memtable_edge;
  uint64_t frontier;
  bool complete;
  uint8_t confidence;
  uint8_t staleness;
  uint8_t hub_risk;
};

class SingleHop : public testing::TestWithParam<HopCase> {};

// One hop a -> b from a frontier of 10, over a rollup whose all-label entry is complete: average
// 3 (300 edges from 100 sources), p99 5, max 40 (8 x 3 <= 40: high hub risk); label 7 has
// average 2, p99 2, max 4.
TEST_P(SingleHop, StatisticsOfTheLabelFilter) {
  const HopCase& c = GetParam();
  EdgeWorld w;
  // The edge carries label 7 while the case that uses it asks for label 9. A live memtable edge of
  // another label is therefore enough to defeat the proof of absence, because the rollups do not
  // count memtable edges.
  if (c.memtable_edge) w.put(WalOp(make_edge(1, 1, 2, 7)));
  w.set_runtime(runtime_with({rollup(Dir::Outgoing, std::nullopt, 100, 300, 40, 5), rollup(Dir::Outgoing, 7, 5, 10, 4, 2)}));
  const PlannerPattern p = pattern_of({node("a"), node("b")}, {edge("a", "b", "r", c.labels)});
  // The bound by counted edges does not cut these figures: 250 stays below 10 x 3 + 300 = 330 for
  // all labels, and 20 below 10 x 2 + 10 = 30 for label 7.
  const FanoutSimulation s = simulate(w.view(), p, {"a"}, 10);
  EXPECT_EQ(s.simulated_frontier, c.frontier) << c.name;
  EXPECT_EQ(s.complete, c.complete) << c.name;
  EXPECT_EQ(s.confidence, c.confidence) << c.name;
  EXPECT_EQ(s.staleness, c.staleness) << c.name;
  EXPECT_EQ(s.hub_risk, c.hub_risk) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Labels, SingleHop,
    testing::Values(
        // 10 x (max(3, 5) + 40 / 2) = 250.
        HopCase{"all labels", std::nullopt, false, 250, true, 1, 1, 2},
        // Label 7: average 2, hub risk 0: 10 x 2.
        HopCase{"known label", std::vector<uint32_t>{7}, false, 20, true, 1, 0, 0},
        // Label 9 has no entry while the all-label one is complete: no such edge anywhere.
        HopCase{"absent label", std::vector<uint32_t>{9}, false, 0, true, 0, 0, 0},
        // A live memtable edge defeats that proof: the all-label fallback, stale, confidence 3 + 1.
        HopCase{"absent label with memtable edges", std::vector<uint32_t>{9}, true, 250, false, 4, 1, 2},
        HopCase{"empty label list", std::vector<uint32_t>{}, false, 0, true, 0, 0, 0}),
    [](const testing::TestParamInfo<HopCase>& info) {
      std::string name = info.param.name;
      // GoogleTest accepts only letters, digits and underscores in parameter names, so the spaces
      // of the readable case names have to go.
      for (char& ch : name) ch = ch == ' ' ? '_' : ch;
      return name;
    });

TEST(FanoutSimulation, ClassesHubsAndTargetSelectivity) {
  EdgeWorld w;
  // Average 2 (600 edges from 300 sources), low hub risk; node 42 a hub of 500 edges.
  w.set_runtime(runtime_with({rollup(Dir::Outgoing, std::nullopt, 300, 600, 3, 2, {{42, 500}}),
                              rollup(Dir::Incoming, std::nullopt, 300, 600, 3, 2)}));
  // a -> b, then b -> a closing a cycle: once both are bound the closing edge (class 0) goes
  // before any further expansion and leaves the frontier as it is.
  PlannerPattern cycle = pattern_of({node("a"), node("b"), node("c")},
                                    {edge("a", "b", "r"), edge("b", "c", "s"), edge("b", "a", "t")});
  const FanoutSimulation s = simulate(w.view(), cycle, {"a"}, 4);
  // At the start both r and t touch the bound a. Their directions have the same figures, and r,
  // earlier in the query, goes first. That binds b, which turns t into the closing edge and puts
  // it ahead of s.
  EXPECT_EQ(s.edge_order, (std::vector<uint64_t>{0, 2, 1}));
  EXPECT_TRUE(s.complete);
  // 4 x 2 = 8 after r; t expands 8 x 2 = 16 rows but keeps the frontier; 16 after s: work
  // 10 + 8 + 16 + 16.
  EXPECT_EQ(s.simulated_frontier, 16u);
  EXPECT_EQ(s.estimated_work, 50u);

  // A bound node whose explicit ids hold a top hub: its count becomes the max figure, hub risk 2,
  // and the simulation's staleness byte 1.
  PlannerPattern hub = pattern_of({node("a", std::vector<uint64_t>{42}), node("b")}, {edge("a", "b", "r")});
  const FanoutSimulation h = simulate(w.view(), hub, {"a"}, 1);
  EXPECT_EQ(h.hub_risk, 2);
  EXPECT_EQ(h.staleness, 1);
  // The hub's 500 edges replace the rollup's maximum of 3, giving 2 + 250 = 252 from one row. The
  // counted-edge bound of 1 x 2 + 600 leaves this as it is.
  EXPECT_EQ(h.simulated_frontier, 2u + 500 / 2);

  // A target of 5 among 100 nodes scales the expansion into it: ceil(8 x 5 / 100) = 1.
  PlannerPattern selective = pattern_of({node("a"), node("b")}, {edge("a", "b", "r")});
  selective.nodes[1].selectivity = TargetSelectivity{5, 100};
  // Without the selectivity the hop would give 4 x 2 = 8 rows. The scaled value is 0.4, and
  // rounding up keeps the frontier from vanishing although some rows may match.
  EXPECT_EQ(simulate(w.view(), selective, {"a"}, 4).simulated_frontier, 1u);
  // Direction Both from the bound end sums the two directions' figures: 4 x (2 + 2).
  PlannerPattern both = pattern_of({node("a"), node("b")}, {edge("a", "b", "r", std::nullopt, Direction::Both)});
  EXPECT_EQ(simulate(w.view(), both, {"a"}, 4).simulated_frontier, 16u);
  // An explicit at_epoch downgrades the confidence by one.
  EXPECT_EQ(simulate(w.view(), selective, {"a"}, 4, true).confidence, 2);
}

// The hub allowance pads each bound row with half the largest fanout, but the hubs hold no more
// than the counted edges: a hop yields at most the frontier at the average plus every edge once.
// Average 3 (300 edges from 100 sources), p99 5, max 40: padded fanout 5 + 40 / 2 = 25.
TEST(FanoutSimulation, HubAllowanceIsBoundedByTheCountedEdges) {
  EdgeWorld w;
  w.set_runtime(runtime_with({rollup(Dir::Outgoing, std::nullopt, 100, 300, 40, 5)}));
  const PlannerPattern one = pattern_of({node("a"), node("b")}, {edge("a", "b", "r")});
  // From 10 rows the padding stands: 10 x 25 = 250 <= 10 x 3 + 300.
  EXPECT_EQ(simulate(w.view(), one, {"a"}, 10).simulated_frontier, 250u);
  // From 1000 rows it would be 25000: 1000 x 3 + 300 = 3300.
  const FanoutSimulation wide = simulate(w.view(), one, {"a"}, 1000);
  EXPECT_EQ(wide.simulated_frontier, 3300u);
  // The bound cuts the row estimate but not the risk: a maximum of 40 against an average of 3
  // still counts as a high hub risk.
  EXPECT_EQ(wide.hub_risk, 2);
  // A two-hop from one node: 25 after the first hop, then min(25 x 25, 25 x 3 + 300) = 375;
  // work 10 + 25 + 375.
  const PlannerPattern two = pattern_of({node("a"), node("b"), node("c")}, {edge("a", "b", "r"), edge("b", "c", "s")});
  const FanoutSimulation s = simulate(w.view(), two, {"a"}, 1);
  EXPECT_TRUE(s.complete);
  // The bound is applied hop by hop, with the frontier that reaches that hop. The first hop
  // compares 1 x 25 with 1 x 3 + 300 and keeps 25; only the second one is cut, from 625 to 375.
  EXPECT_EQ(s.simulated_frontier, 375u);
  EXPECT_EQ(s.estimated_work, 410u);
}

// Writes the same work into the simulated total and into the anchor's own cost. A test can then
// tell which of the two decided only by the criterion's name, "estimated_work" or
// "anchor_estimated_work". A nullopt estimate means unknown, not zero.
AnchorCandidate candidate(std::string key, bool complete, uint64_t work, std::optional<uint64_t> estimate = 5) {
  AnchorCandidate c;
  c.fanout.anchor_key = std::move(key);
  c.fanout.complete = complete;
  c.fanout.estimated_work = work;
  c.fanout.anchor_cost.estimated_work = work;
  c.fanout.anchor_cost.estimated_candidates = estimate;
  return c;
}

TEST(AnchorChoice, CriteriaAndTieBreaks) {
  struct Case {
    const char* name;
    AnchorCandidate a, b;
    // nullopt means that the two candidates are equal and the comparison returns no difference;
    // `a_first` is not checked then.
    std::optional<std::string_view> criterion;
    bool a_first;
  };
  AnchorCandidate capped = candidate("edge:alias:r:0", true, 7);
  // Work and completeness equal those of the node candidate it meets. The edge key would win the
  // tie-breaker, so losing proves that the cap is compared before the key.
  capped.fanout.frontier_cap = true;
  AnchorCandidate ranked = candidate("node:a:0", false, 7);
  // Both sides of this case share the key "node:a:0", which leaves the rank as the only
  // difference. The lower rank goes first.
  ranked.fanout.source_rank = 9;
  // The order of the sides matters in most rows: the expected winner is often the one that a plain
  // key comparison would reject. In the unknown-estimate row, for example, "a" sorts before "b",
  // yet b wins with its known 1000.
  const std::vector<Case> cases = {
      {"equal complete figures: edge key first", candidate("node:a:0", true, 7), candidate("edge:alias:r:0", true, 7),
       "canonical_key_tie_breaker", false},
      {"complete: lower work", candidate("node:a:0", true, 3), candidate("edge:alias:r:0", true, 7), "estimated_work",
       true},
      {"complete: frontier cap loses", capped, candidate("node:a:0", true, 7), "frontier_cap", false},
      {"mixed: anchor work decides", candidate("node:a:0", false, 9), candidate("edge:alias:r:0", true, 7),
       "anchor_estimated_work", false},
      {"unknown estimate sorts last", candidate("a", false, 7, std::nullopt), candidate("b", false, 7, 1000),
       "anchor_estimated_candidates", false},
      {"only the source rank differs", ranked, candidate("node:a:0", false, 7), "source_rank", false},
      {"equal", candidate("x", true, 7), candidate("x", true, 7), std::nullopt, false},
  };
  for (const Case& c : cases) {
    const std::optional<AnchorDifference> d = compare_anchor_candidates(c.a, c.b);
    // Has to be an ASSERT: the lines below dereference both optionals, and a mismatch in presence
    // would make one of them empty.
    ASSERT_EQ(d.has_value(), c.criterion.has_value()) << c.name;
    if (!d) continue;
    EXPECT_EQ(d->criterion, *c.criterion) << c.name;
    EXPECT_EQ(d->a_first, c.a_first) << c.name;
  }
}

// Returns the details of one kind in the order the builder recorded them, so comparing the whole
// list also checks the count and the order of the items.
std::vector<std::string> item_texts(const GraphRowExplainBuilder& b, std::string_view kind) {
  std::vector<std::string> out;
  for (const GraphRowExplainItem& i : b.items) {
    if (i.kind == kind) out.push_back(i.detail);
  }
  return out;
}

TEST(AnchorChoice, DeterministicFallbackWithoutLegalAnchors) {
  EdgeWorld w;
  GraphRowPlanSettings settings;
  settings.max_intermediate_bindings = 100;
  settings.max_frontier = 100;
  PlannerPattern p = pattern_of({node("a"), node("b")}, {edge("a", "b", std::nullopt)});
  // Preparation fills in the edges' source plans, which the planning below relies on, so it has to
  // come first. With no ids, no labels and no full-scan opt-in, the edge ends up without a legal
  // starting source.
  prepare_planner_pattern(w.view(), settings, p);
  ASSERT_EQ(p.edges[0].source.kind, EdgeSourcePlan::Kind::NeedsFullScan);
  const GraphRowSegmentPlan plan = plan_required_segments(w.view(), settings, p);
  EXPECT_EQ(plan.initial_driver.display(), "EmptyBindingRow(deterministic query-order fallback)");
  EXPECT_EQ(plan.edge_source_codes, (std::vector<EdgeSourceMode>{EdgeSourceMode::EndpointAdjacency}));
  GraphRowExplainBuilder b;
  explain_required_segment(b, p, plan);
  EXPECT_EQ(item_texts(b, "GraphRowRequiredSegment"),
            (std::vector<std::string>{
                "segment=0; barriers_before=none; initial_driver=EmptyBindingRow(deterministic query-order fallback); "
                "physical_edge_order=[\"hidden-edge\"]; segment-local fanout planning never reorders required fixed "
                "pieces across optional/VLP barriers"}));
  // The alternatives come in a fixed order: node aliases, then edges, then the fallback that was
  // taken. None has a cost, because a source that is not legal is never costed.
  EXPECT_EQ(item_texts(b, "GraphRowPlanAlternative"),
            (std::vector<std::string>{
                "rejected; kind=RejectedNodeAnchor; segment=0; alias=a; reason=no legal initial candidate source; "
                "decision=not_costed; cost=unavailable",
                "rejected; kind=RejectedNodeAnchor; segment=0; alias=b; reason=no legal initial candidate source; "
                "decision=not_costed; cost=unavailable",
                "rejected; kind=RejectedEdgeAnchor; segment=0; edge=hidden-edge; reason=no legal unbound edge "
                "candidate source without full scan opt-in; decision=not_costed; cost=unavailable",
                "chosen; kind=DeterministicFallback; segment=0; no legal early node or edge anchor; execution keeps "
                "query-order required edges and will enforce normal full-scan/cap rules; "
                "decision=chosen_deterministic_fallback; cost=unavailable"}));
  // The planner notes, then the fixed closing note once however often segments are explained.
  explain_required_segment(b, p, plan);
  EXPECT_EQ(b.notes, (std::vector<std::string>{
                         "missing fanout stats; deterministic legal-source tie-breakers preserve query correctness "
                         "and logical order",
                         "graph-row physical planner considers node anchors, edge anchors, endpoint adjacency, edge "
                         "candidate/index sources, reverse expansion, target selectivity, fanout rollups, hub-risk, "
                         "stale/missing stats, and deterministic tie-breakers"}));
}

// No statistics are installed here, so the anchors are separated by their own figures: one
// explicit id for a against three label-1 nodes for c. b has no constraint and cannot start the
// segment.
TEST(AnchorChoice, ExplicitIdsAnchorTheSegment) {
  EdgeWorld w;
  for (uint64_t id = 1; id <= 3; ++id) w.put(WalOp(test_support::node_record(id, {1})));
  w.put(WalOp(make_edge(10, 1, 2, 7)));
  w.put(WalOp(make_edge(11, 2, 3, 7)));
  GraphRowPlanSettings settings;
  settings.max_intermediate_bindings = 100;
  settings.max_frontier = 100;
  // a (ids [1]) -> b -> c (label 1): the explicit id is the cheapest start.
  PlannerPattern p = pattern_of({node("a", std::vector<uint64_t>{1}), node("b"), labelled("c")},
                                {edge("a", "b", "r", std::vector<uint32_t>{7}), edge("b", "c", "s")});
  prepare_planner_pattern(w.view(), settings, p);
  const GraphRowSegmentPlan plan = plan_required_segments(w.view(), settings, p);
  EXPECT_EQ(plan.initial_driver.display(), "NodeAnchor(alias=a, index=0)");
  EXPECT_EQ(plan.physical_edge_order, (std::vector<uint64_t>{0, 1}));
  ASSERT_FALSE(plan.alternatives.empty());
  // Exactly one alternative may be chosen. A costed loser must name the criterion that beat it,
  // while an alternative without a cost has no comparison to report and is passed over.
  size_t chosen = 0;
  for (const GraphRowPlanAlternative& a : plan.alternatives) {
    chosen += a.chosen ? 1 : 0;
    if (a.chosen) {
      EXPECT_EQ(a.kind, "NodeAnchor");
      EXPECT_EQ(a.decision, "decision=chosen_lowest_cost_or_deterministic_tie_breaker");
      ASSERT_TRUE(a.cost);
      EXPECT_EQ(a.cost->canonical_key, "node:a:0");
    } else if (a.cost) {
      EXPECT_TRUE(a.decision->starts_with("decision=rejected_by=")) << *a.decision;
    }
  }
  EXPECT_EQ(chosen, 1u);
  // Planned twice, the choice is the same.
  const GraphRowSegmentPlan again = plan_required_segments(w.view(), settings, p);
  // Guards the index loop below: with fewer alternatives the second time, it would read past the
  // end.
  ASSERT_EQ(again.alternatives.size(), plan.alternatives.size());
  for (size_t i = 0; i < plan.alternatives.size(); ++i) {
    EXPECT_EQ(again.alternatives[i].description, plan.alternatives[i].description);
  }

  // The physical plan: the summary, the driver's node source, then each edge's adjacency from the
  // bound end with its verification.
  GraphRowPlanShape shape;
  // The shape is filled in by hand and has to agree with the pattern, because its counts go
  // straight into the summary text checked below.
  shape.pieces = 2;
  shape.fixed_edges = 2;
  shape.page_limit = 10;
  GraphRowExplainBuilder b;
  build_graph_row_physical_plan(w.view(), settings, shape, CheckedGraphRowCursor{}, p, plan, b);
  EXPECT_EQ(item_texts(b, "GraphRowPhysicalPlan"),
            (std::vector<std::string>{
                "fanout-aware fixed required executor; nodes=3, fixed_edges=2, fixed_path_compositions=0, "
                "optional_apply_groups=0, variable_length_paths=0; initial_driver=NodeAnchor(alias=a, index=0); "
                "physical_edge_order=[\"alias:r\", \"alias:s\"]; final logical row order/cursor pipeline remains "
                "independent of physical order"}));
  const std::vector<std::string> sources = item_texts(b, "NodeCandidateSource");
  // Every constrained alias is shown as a considered anchor, then the segment's driver.
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_TRUE(sources[0].starts_with("alias=a; context=considered physical node anchor alternative;")) << sources[0];
  EXPECT_EQ(sources[1],
            "alias=c; context=considered physical node anchor alternative; source=NodeLabelIndex; "
            "estimated_candidates=Some(3); warnings=[]; secondary_index_followups=0");
  EXPECT_EQ(sources[2],
            "alias=a; context=physical initial node driver for required segment 0; source=ExplicitIds; "
            "estimated_candidates=Some(1); warnings=[]; secondary_index_followups=0");
  const std::vector<std::string> hops = item_texts(b, "AdjacencyExpansion");
  ASSERT_EQ(hops.size(), 2u);
  // The driver has bound a, so the first hop runs from a and binds b. That is what `bound=true`
  // and `bound=false` record: the state before the hop, not after it.
  EXPECT_EQ(hops[0],
            "edge=alias:r; source=EndpointAdjacency; direction=Outgoing; from_alias=a bound=true; to_alias=b "
            "bound=false; labels=resolved_token_ids=[7]; uses SourceList adjacency over the current ReadView");
  EXPECT_EQ(item_texts(b, "EndpointNodeVerification").front(),
            "edge=alias:r; verifies endpoint node aliases a and b after binding using latest visible node metadata "
            "and selected verifier fields; key constraints are normalized to candidate IDs without public hydration");
}

TEST(EdgePatternExplain, UnboundBoundAndVerification) {
  EdgeWorld w;
  GraphRowPlanSettings settings;
  settings.max_frontier = 100;
  PlannerPattern p = pattern_of({node("a"), node("b")}, {edge("a", "b", std::nullopt), edge("b", "a", "r")});
  // One mode per edge of the pattern, indexed like its edges. `Undecided` leaves the source to the
  // explain step instead of taking it from a segment plan.
  const std::vector<EdgeSourceMode> modes(2, EdgeSourceMode::Undecided);
  GraphRowExplainBuilder b;
  // Explaining an edge records its end aliases in the builder, and the next call reads them as
  // bound. The order of the calls on `b` therefore matters: explained first, the second edge would
  // be the unbound one.
  explain_edge_pattern_plan(w.view(), settings, p, modes, 0, b);
  EXPECT_EQ(b.warnings, (std::vector<std::string>{"UnanchoredRequiredEdgeWouldNeedFullScanOptIn"}));
  EXPECT_EQ(item_texts(b, "EdgeCandidateSource"),
            (std::vector<std::string>{"edge=hidden-edge; source=RejectedUnanchoredEdge; current execution rejects "
                                      "this shape without allow_full_scan=true"}));
  EXPECT_EQ(b.aliases, (std::set<std::string, std::less<>>{"a", "b"}));
  // Both ends of the second edge are bound now: one adjacency item per distinct direction.
  explain_edge_pattern_plan(w.view(), settings, p, modes, 1, b);
  EXPECT_EQ(item_texts(b, "AdjacencyExpansion").size(), 2u);
  EXPECT_TRUE(b.aliases.contains("r"));

  settings.allow_full_scan = true;
  // A fresh builder makes both ends unbound again. Reusing `b` would show the edge as an adjacency
  // expansion, and the opt-in would not be seen.
  GraphRowExplainBuilder opted;
  explain_edge_pattern_plan(w.view(), settings, p, modes, 0, opted);
  EXPECT_EQ(opted.warnings, (std::vector<std::string>{"FullScanExplicitlyAllowed"}));
  EXPECT_EQ(item_texts(opted, "EdgeCandidateSource"),
            (std::vector<std::string>{"edge=hidden-edge; context=unbound required edge candidate source; "
                                      "label_id=None; source=FallbackFullEdgeScan; estimated_candidates=Some(0); "
                                      "warnings=[FullScanExplicitlyAllowed]; secondary_index_followups=0"}));
}

TEST(EdgePatternExplain, SmallRenderers) {
  using F = NormalizedEdgeFilter;
  const F filter = F::And{{F::Not{F{F::WeightRange{1.0f, 2.0f}}}, F{F::PropertyEquals{"k", PropValue::integer(1)}}}};
  // The filter is walked to its leaves: the negation gives "negated_filter", the weight range
  // inside it "metadata_only", and the property test "edge_property_projection". The result is
  // sorted by text, not in the order of the tree.
  EXPECT_EQ(collect_edge_verifier_reasons(filter),
            (std::vector<std::string>{"edge_property_projection", "metadata_only", "negated_filter"}));
  const SegmentBarrier barriers[] = {{2, BarrierKind::Optional}, {5, BarrierKind::VariableLength}};
  EXPECT_EQ(render_segment_barriers(barriers), "Optional@piece2|VariableLength@piece5");
  EXPECT_EQ(render_segment_barriers({}), "none");
  EXPECT_EQ(describe_edge_label_constraint(std::nullopt), "unconstrained");
  EXPECT_EQ(describe_edge_label_constraint(std::vector<uint32_t>{}), "empty/unknown-label");
  EXPECT_EQ(describe_edge_label_constraint(std::vector<uint32_t>{3, 7}), "resolved_token_ids=[3, 7]");
  GraphRowExplainBuilder b;
  record_alias_ids(b, "n", std::vector<uint64_t>{5, 3, 5});
  record_alias_ids(b, "m", std::nullopt);
  // Ids are stored sorted and without duplicates, so 5, 3, 5 becomes 3, 5. An alias recorded
  // without ids, like "m", is known as an alias but gets no id entry, which differs from an entry
  // with an empty list.
  EXPECT_EQ(b.alias_ids.at("n"), (std::vector<uint64_t>{3, 5}));
  EXPECT_FALSE(b.alias_ids.contains("m"));
  EXPECT_TRUE(b.aliases.contains("m"));
  // Quotes and backslashes inside a value are escaped, so an alias holding either cannot be taken
  // for the end of its string in the explain text.
  EXPECT_EQ(quoted_list(std::vector<std::string>{"a\"b", "c\\"}), "[\"a\\\"b\", \"c\\\\\"]");
}

// Continues a query from a cursor and then explains the same inputs without one. The two runs
// share `in`, so the second differs only in the fields changed between them and in the missing
// cursor and builder.
TEST(GraphRowExplainRecord, RowOpsNotesAndPageLimits) {
  GraphRowExplainInputs in;
  in.columns = {"n"};
  in.caps.max_page_limit = 1000;
  in.caps.max_frontier = 7;
  in.page_limit = 100;
  in.logical_limit = 50;
  in.skip = 3;
  in.node_patterns = 1;
  in.fingerprint = 0xabc;
  // The fourth group of needs is the output class: it comes back below as `plan[3]` and as the
  // single output need group in the last row operation.
  in.needs[3].node_aliases = {"n"};
  GraphRowCursor token;
  token.page_sequence = 2;
  token.rows_emitted_after_skip = 45;
  token.effective_at_epoch = 77;
  CheckedGraphRowCursor cursor;
  cursor.cursor = token;
  // The emitted count is held both in the token and in the checked cursor, and the two have to
  // agree: the row operation and the cursor message each print 45.
  cursor.rows_emitted_after_skip = 45;
  GraphRowExplainBuilder b;
  push_explain_warning(b, "Zeta");
  push_explain_warning(b, "Alpha");
  push_explain_warning(b, "Zeta");
  const GraphRowExplain e = build_graph_row_explain(in, 77, cursor, &b, nullptr);
  // The fingerprint is printed as 32 hex digits with leading zeros, so its width does not depend
  // on its value.
  EXPECT_EQ(e.fingerprint, "00000000000000000000000000000abc");
  EXPECT_EQ(e.warnings, (std::vector<std::string>{"Alpha", "Zeta"}));
  ASSERT_EQ(e.row_ops.size(), 5u);
  EXPECT_EQ(e.row_ops[0].detail, "none");
  // With a cursor the query's skip of 3 is replaced by 0, because the first page has already
  // consumed it. The limit of 50 leaves 50 - 45 = 5 rows, less than the requested 100 and the
  // maximum of 1000.
  EXPECT_EQ(e.row_ops[3].detail,
            "skip=0, logical_limit=Some(50), rows_emitted_before_page=45, effective_page_limit=5, "
            "requested_page_limit=100, max_page_limit=1000");
  EXPECT_EQ(e.row_ops[4].detail, "hydrates/projects only final page rows; output need groups=1");
  // The builder holds warnings but no plan items, so only the fixed tail is left: four projection
  // needs and the final hydration.
  EXPECT_EQ(e.plan.size(), 5u);
  EXPECT_EQ(e.plan[3].detail,
            "need_class=output; node_aliases=[\"n\"]; edge_aliases=[]; path_aliases=[]; hidden_edges=[]; "
            "hidden_paths=[]; groups=1");
  EXPECT_EQ(e.notes[2], "effective_at_epoch source: cursor payload");
  EXPECT_EQ(e.notes.back(),
            "cap pressure: standalone explain reports configured caps and planned operations without materializing "
            "rows");
  EXPECT_EQ(e.cursor.message,
            "final-row cursor supplied; page_sequence=2, original_skip=0, rows_emitted_after_skip=45, "
            "effective_at_epoch=77 came from cursor and fingerprints were validated");
  EXPECT_EQ(e.summaries.rows_planned, 1u);

  // Without a cursor or builder: the query's skip, no logical-limit cut, and a cap the engine had
  // to change is named.
  in.logical_limit.reset();
  in.cap_adjustments.push_back({"max_order_materialization", 10, 111, "raised to fit skip and limit"});
  const GraphRowExplain plain = build_graph_row_explain(in, 5, CheckedGraphRowCursor{}, nullptr, nullptr);
  // Without a logical limit the page is the smaller of the requested 100 and the maximum of 1000,
  // and the query's own skip applies again.
  EXPECT_EQ(plain.row_ops[3].detail,
            "skip=3, logical_limit=None, rows_emitted_before_page=0, effective_page_limit=100, "
            "requested_page_limit=100, max_page_limit=1000");
  EXPECT_NE(std::find(plain.notes.begin(), plain.notes.end(),
                      "cap adjusted: max_order_materialization requested=10 effective=111; raised to fit skip and limit"),
            plain.notes.end());
}

TEST(PhysicalPlan, NodeOnlyFastPathFetchCount) {
  GraphRowPlanShape shape;
  shape.skip = 10;
  shape.page_limit = 100;
  // The count is skip + page limit + 1: 10 + 100 + 1 = 111, one row beyond the page.
  EXPECT_EQ(node_only_fetch_count(shape, CheckedGraphRowCursor{}), 111u);
  CheckedGraphRowCursor cursor;
  cursor.cursor = GraphRowCursor{};
  cursor.rows_emitted_after_skip = 45;
  shape.logical_limit = 50;
  // With a cursor the skip no longer counts, and the logical limit leaves 50 - 45 = 5 rows. That
  // is below 100 + 1, so no row beyond the limit is fetched.
  EXPECT_EQ(node_only_fetch_count(shape, cursor), 5u);
  shape.logical_limit.reset();
  shape.skip = std::numeric_limits<uint64_t>::max();
  // Passes an empty cursor on purpose, since with a cursor the skip would not enter the sum. An
  // overflowing sum throws instead of wrapping round to a small count.
  EXPECT_THROW(node_only_fetch_count(shape, CheckedGraphRowCursor{}), EngineError);

  EdgeWorld w;
  w.put(WalOp(test_support::node_record(1, {1})));
  GraphRowPlanSettings settings;
  // One below the 111 rows that the fast path needs once `skip` is back at 10. Together with the
  // later run at exactly 111, this pins the cap as inclusive.
  settings.max_order_materialization = 110;
  PlannerPattern p = pattern_of({labelled("n")}, {});
  const GraphRowSegmentPlan plan = plan_required_segments(w.view(), settings, p);
  EXPECT_EQ(plan.initial_driver.display(), "NodeAnchor(alias=n, index=0)");
  shape.skip = 10;
  GraphRowExplainBuilder b;
  try {
    build_graph_row_physical_plan(w.view(), settings, shape, CheckedGraphRowCursor{}, p, plan, b);
    FAIL() << "fetch 111 above the cap of 110";
  } catch (const EngineError& e) {
    EXPECT_STREQ(e.what(), "invalid operation: graph row max_order_materialization exceeded configured cap 110");
  }
  settings.max_order_materialization = 111;
  // Uses a new builder because the refused run may already have recorded items in `b`, which would
  // break the exact comparison below.
  GraphRowExplainBuilder ok;
  build_graph_row_physical_plan(w.view(), settings, shape, CheckedGraphRowCursor{}, p, plan, ok);
  EXPECT_EQ(item_texts(ok, "NodeCandidateSource"),
            (std::vector<std::string>{"alias=n; context=node-only default-order fast path candidate source; "
                                      "source=NodeLabelIndex; estimated_candidates=Some(1); warnings=[]; "
                                      "secondary_index_followups=0"}));
  EXPECT_TRUE(item_texts(ok, "InitialRows").empty());
}

GraphNodePattern pattern_node(std::string alias, std::optional<std::string> label = std::nullopt) {
  GraphNodePattern n;
  n.alias = std::move(alias);
  if (label) n.label_filter = NodeLabelFilter{{*label}, LabelFilterMode::All};
  return n;
}

// The request type reads an empty label list as no constraint, which is why the unlabelled edge
// below needs the full-scan opt-in. This is the opposite of the planner's edge, where an empty
// list matches nothing.
GraphEdgePattern pattern_edge(std::string from, std::string to, std::optional<std::string> alias,
                              std::vector<std::string> labels = {}) {
  GraphEdgePattern e;
  e.from_alias = std::move(from);
  e.to_alias = std::move(to);
  e.alias = std::move(alias);
  e.label_filter = std::move(labels);
  return e;
}

// A world with node label "a" (1) and edge label "KNOWS" (7): nodes 1..3 of label a, edges
// 1 -> 2 -> 3.
void fill_known_world(EdgeWorld& w) {
  // The ids given to the names here have to match the numbers used for the nodes and edges below.
  // Otherwise a query by name would resolve to labels that no record carries.
  auto labels = std::make_shared<LabelCatalog>();
  labels->node_names_to_ids = {{"a", 1}};
  labels->edge_names_to_ids = {{"KNOWS", 7}};
  w.set_labels(labels);
  for (uint64_t id = 1; id <= 3; ++id) w.put(WalOp(make_node(id, 1)));
  w.put(WalOp(make_edge(10, 1, 2, 7)));
  w.put(WalOp(make_edge(11, 2, 3, 7)));
}

std::vector<std::string> kinds_of(const GraphRowExplain& e) {
  std::vector<std::string> out;
  for (const GraphRowExplainItem& i : e.plan) out.push_back(i.kind);
  return out;
}

TEST(PrepareGraphRowPlan, ExplainsALoweredRequest) {
  EdgeWorld w;
  fill_known_world(w);
  GraphRowQuery q;
  q.nodes = {pattern_node("x", "a"), pattern_node("y")};
  q.pieces = {GraphPatternPiece(pattern_edge("x", "y", "r", {"KNOWS"}))};
  q.page.limit = 10;
  const LoweredGraphRowQuery lowered = lower_graph_row_request(q);
  CheckedGraphRowCursor cursor;
  cursor.effective_at_epoch = 1234;
  const GraphRowExplain e = prepare_graph_row_plan(w.view(), lowered, cursor);
  EXPECT_EQ(e.effective_at_epoch, 1234);
  // The order is part of the check: summary, segment and its three alternatives, then the chosen
  // source with its verification, and the projection items last. The alternatives are x, y and the
  // edge r.
  EXPECT_EQ(kinds_of(e),
            (std::vector<std::string>{"GraphRowPhysicalPlan", "GraphRowRequiredSegment", "GraphRowPlanAlternative",
                                      "GraphRowPlanAlternative", "GraphRowPlanAlternative", "NodeCandidateSource",
                                      "NodeVerification", "InitialRows", "EdgeCandidateSource", "EdgeVerification",
                                      "EndpointNodeVerification", "ProjectionNeeds", "ProjectionNeeds",
                                      "ProjectionNeeds", "ProjectionNeeds", "FinalHydrationProjection"}));
  EXPECT_EQ(e.plan[1].detail,
            "segment=0; barriers_before=none; initial_driver=EdgeAnchor(edge=alias:r, index=0); "
            "physical_edge_order=[\"alias:r\"]; segment-local fanout planning never reorders required fixed pieces "
            "across optional/VLP barriers");
  // Two KNOWS edges start fewer rows than three nodes of label a; y has no constraint.
  EXPECT_TRUE(e.plan[2].detail.starts_with("rejected; kind=RejectedNodeAnchor; segment=0; alias=y;")) << e.plan[2].detail;
  EXPECT_TRUE(e.warnings.empty());
  EXPECT_EQ(e.caps.max_frontier, 65536u);
  // Two node patterns and one edge give 3, while the single node pattern of the record test above
  // gives 1.
  EXPECT_EQ(e.summaries.rows_planned, 3u);

  // A node alias with no constraint and an unlabelled edge without the opt-in: refused by lowering.
  GraphRowQuery loose;
  loose.nodes = {pattern_node("x"), pattern_node("y")};
  loose.pieces = {GraphPatternPiece(pattern_edge("x", "y", std::nullopt))};
  loose.page.limit = 10;
  // The refusal comes from lowering, so such a request never reaches planning. The pattern tests
  // above build their planner input directly and get past this check.
  EXPECT_THROW(lower_graph_row_request(loose), EngineError);
  // With it, the plan is explained as the full scan it is.
  loose.options.allow_full_scan = true;
  const GraphRowExplain scan =
      prepare_graph_row_plan(w.view(), lower_graph_row_request(loose), cursor);
  bool full_scan = false;
  for (const GraphRowExplainItem& i : scan.plan) {
    // Looks through all the items and matches only part of the detail, so neither the item's
    // position nor the rest of its text matters here.
    full_scan = full_scan || (i.kind == "EdgeCandidateSource" && i.detail.find("source=FallbackFullEdgeScan") != std::string::npos);
  }
  EXPECT_TRUE(full_scan);
}

}  // namespace
}  // namespace quarvelle
