// Explain output: plan-node trees of edge plans, their one-line and multi-line texts, and the
// explain record of an edge query.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "edge_query_world.h"
#include "plan/edge_plan.h"
#include "plan/edge_source_summary.h"
#include "plan/plan_explain.h"

namespace quarvelle {
namespace {

// A node source as the node planner's traits describe it to the explain mapping.
struct TestNodeSource {
  NodeSourceKind kind = NodeSourceKind::ExplicitIds;
  bool any_label = false;
};

}  // namespace

template <>
struct PlanTraits<TestNodeSource> {
  static QueryPlanNode explain(const TestNodeSource& s) {
    if (s.kind == NodeSourceKind::NodeLabelIndex && s.any_label) return QueryPlanNode::NodeLabelAnyIndex;
    return node_source_kind_costs(s.kind).explain;
  }
};

namespace {

using K = EdgeSourceKind;
using P = QueryPlanNode;

EdgePlan leaf(K kind, uint64_t n = 1) {
  EdgePlanSource s;
  s.kind = kind;
  s.estimate = CandidateEstimate::counted(n);
  return edge_source_plan(std::move(s));
}
EdgePlan node(bool all, std::vector<EdgePlan> inputs) {
  EdgePlan p;
  if (all) {
    p.node = EdgePlan::Intersect{std::move(inputs)};
  } else {
    p.node = EdgePlan::Union{std::move(inputs)};
  }
  return p;
}

TEST(PlanExplain, EveryEdgeKindMapsToItsVariant) {
  const std::vector<std::pair<K, std::string>> table = {
      {K::ExplicitEdgeIds, "ExplicitEdgeIds"},
      {K::EdgeLabelIndex, "EdgeLabelIndex"},
      {K::EdgeTripleIndex, "EdgeTripleIndex"},
      {K::FromEndpointAdjacency, "EdgeEndpointAdjacency"},
      {K::ToEndpointAdjacency, "EdgeEndpointAdjacency"},
      {K::AnyEndpointAdjacency, "EdgeEndpointAdjacency"},
      {K::EdgeWeightIndex, "EdgeWeightIndex"},
      {K::EdgeUpdatedAtIndex, "EdgeUpdatedAtIndex"},
      {K::EdgeValidFromIndex, "EdgeValidityIndex"},
      {K::EdgeValidToIndex, "EdgeValidityIndex"},
      {K::EdgeMetadataScan, "EdgeMetadataScan"},
      {K::EdgePropertyEqualityIndex, "EdgePropertyEqualityIndex"},
      {K::EdgePropertyRangeIndex, "EdgePropertyRangeIndex"},
      {K::FallbackFullEdgeScan, "FallbackFullEdgeScan"},
  };
  for (const auto& [kind, text] : table) {
    EXPECT_EQ(plan_node_text(edge_plan_to_plan_node(leaf(kind))), text);
    EXPECT_EQ(query_plan_node_name(edge_plan_variant_code(kind)), text);
  }
  EXPECT_EQ(plan_node_text(edge_plan_to_plan_node(EdgePlan{})), "EmptyResult");
  // The variant names follow the enumeration's order.
  EXPECT_EQ(query_plan_node_name(P::ExplicitIds), "ExplicitIds");
  EXPECT_EQ(query_plan_node_name(P::AdjacencyExpansion), "AdjacencyExpansion");
  EXPECT_EQ(query_plan_node_name(P::VerifyEdgePredicates), "VerifyEdgePredicates");
  EXPECT_EQ(query_plan_node_name(P::FallbackEdgeLabelScan), "FallbackEdgeLabelScan");
  EXPECT_EQ(query_plan_node_name(P::EmptyResult), "EmptyResult");
}

TEST(PlanExplain, NodePlansMapThroughTheirSourceTraits) {
  using NodePlan = CandidatePlan<TestNodeSource>;
  const auto src = [](NodeSourceKind kind, bool any = false) {
    NodePlan p;
    p.node = TestNodeSource{kind, any};
    return p;
  };
  NodePlan all;
  all.node = NodePlan::Intersect{{src(NodeSourceKind::ExplicitIds), src(NodeSourceKind::NodeLabelIndex, true)}};
  NodePlan any;
  any.node = NodePlan::Union{{all, src(NodeSourceKind::FallbackFullNodeScan), NodePlan{}}};
  EXPECT_EQ(plan_node_text(node_plan_to_plan_node(any)),
            "Union { inputs: [Intersect { inputs: [ExplicitIds, NodeLabelAnyIndex] }, FallbackFullNodeScan, EmptyResult] }");
  EXPECT_EQ(plan_node_text(node_plan_to_plan_node(src(NodeSourceKind::TimestampIndex))), "TimestampIndex");
}

TEST(PlanExplain, TextsOfNestedTrees) {
  const EdgePlan plan = node(true, {leaf(K::FromEndpointAdjacency),
                                    node(false, {leaf(K::EdgeValidToIndex), leaf(K::EdgeLabelIndex)})});
  const QueryPlanTree tree = edge_plan_to_plan_node(plan);
  EXPECT_EQ(plan_node_text(tree),
            "Intersect { inputs: [EdgeEndpointAdjacency, Union { inputs: [EdgeValidityIndex, EdgeLabelIndex] }] }");
  EXPECT_EQ(plan_node_text(edge_plan_to_plan_node(node(true, {leaf(K::FromEndpointAdjacency), leaf(K::EdgeValidToIndex)}))),
            "Intersect { inputs: [EdgeEndpointAdjacency, EdgeValidityIndex] }");
  const QueryPlanTree verify{P::VerifyEdgeFilter, {QueryPlanTree{P::EdgeLabelIndex, {}}}};
  EXPECT_EQ(plan_node_text(verify), "VerifyEdgeFilter { input: EdgeLabelIndex }");
  EXPECT_EQ(plan_node_text(QueryPlanTree{P::Union, {}}), "Union { inputs: [] }");
  EXPECT_EQ(plan_node_text_multiline(QueryPlanTree{P::VerifyEdgeFilter, {tree}}),
            "VerifyEdgeFilter {\n"
            "    input: Intersect {\n"
            "        inputs: [\n"
            "            EdgeEndpointAdjacency,\n"
            "            Union {\n"
            "                inputs: [\n"
            "                    EdgeValidityIndex,\n"
            "                    EdgeLabelIndex,\n"
            "                ],\n"
            "            },\n"
            "        ],\n"
            "    },\n"
            "}");
  EXPECT_EQ(plan_node_text_multiline(QueryPlanTree{P::EdgeLabelIndex, {}}), "EdgeLabelIndex");
}

TEST(PlanExplain, TheExplainRecordOfAPlannedEdgeQuery) {
  test_support::EdgeWorld w;
  for (uint64_t n = 1; n <= 3; ++n) w.put(WalOp(test_support::make_node(n)));
  for (uint64_t id = 1; id <= 5; ++id) w.put(WalOp(test_support::make_edge(id, 1, 2, 1)));
  NormalizedEdgeQuery q;
  q.ids = {2, 3};
  q.label_id = 1;
  q.filter = NormalizedEdgeFilter::PropertyExists{"x"};
  const EdgeQueryPlan plan = plan_edge_query(w.view(), q);
  const QueryExplain explain = edge_query_explain(plan);
  EXPECT_EQ(explain.kind, QueryExplainKind::EdgeQuery);
  EXPECT_EQ(plan_node_text(explain.root),
            "VerifyEdgeFilter { input: Intersect { inputs: [ExplicitEdgeIds, EdgeLabelIndex] } }");
  EXPECT_EQ(explain.estimated_candidates, 2u);
  EXPECT_EQ(explain.warnings, (std::vector<PlanWarning>{PlanWarning::EdgePropertyPostFilter,
                                                        PlanWarning::VerifyOnlyFilter}));
  EXPECT_TRUE(explain.notes.empty());
  EXPECT_EQ(plan_note_text(PlanNote::StaleNodeLabelMembershipVerification),
            "stale_node_label_membership_verification");
}

TEST(PlanExplain, EdgeSourceSummariesOfPatterns) {
  test_support::EdgeWorld w;
  for (uint64_t n = 1; n <= 3; ++n) w.put(WalOp(test_support::make_node(n)));
  for (uint64_t id = 1; id <= 12; ++id) w.put(WalOp(test_support::make_edge(id, 1, 2, id <= 10 ? 3 : 5)));
  const ReadView view = w.view();

  EdgeSourcePattern empty_labels;
  empty_labels.labels = std::vector<uint32_t>{};
  EdgeCandidateSourceOutcome out = plan_edge_candidate_source(view, 10, false, empty_labels);
  ASSERT_TRUE(out.summary);
  EXPECT_EQ(out.summary->text, "source=EmptyResult; reason=always_false_or_empty_label_filter");
  EXPECT_EQ(out.summary->cost.estimated_work, 0u);
  EXPECT_EQ(out.summary->cost.estimated_candidates, 0u);
  EXPECT_TRUE(out.summary->warnings.empty());

  EdgeSourcePattern two;
  two.labels = std::vector<uint32_t>{3, 5};
  out = plan_edge_candidate_source(view, 10, false, two);
  ASSERT_TRUE(out.summary);
  EXPECT_EQ(out.summary->text,
            "source=EdgeCandidateSource; label_id=Some(3); source=EdgeLabelIndex; estimated_candidates=Some(10)"
            " | label_id=Some(5); source=EdgeLabelIndex; estimated_candidates=Some(2)");
  EXPECT_EQ(out.summary->cost.estimated_candidates, 12u);

  // No label and nothing else: the pattern needs a full scan unless allowed.
  EdgeSourcePattern unlabelled;
  EXPECT_FALSE(plan_edge_candidate_source(view, 10, false, unlabelled).summary);
  out = plan_edge_candidate_source(view, 10, true, unlabelled);
  ASSERT_TRUE(out.summary);
  EXPECT_EQ(out.summary->text.rfind("source=EdgeCandidateSource; label_id=None; source=FallbackFullEdgeScan", 0), 0u)
      << out.summary->text;
  EXPECT_EQ(choose_endpoint_edge_source(view, unlabelled, 10, false), GraphEdgeSourceKind::EndpointAdjacency);

  // Explicit ids are cheaper than the endpoint's twelve edges.
  EdgeSourcePattern by_ids;
  by_ids.ids = {4};
  by_ids.from_ids = {1};
  EXPECT_EQ(choose_endpoint_edge_source(view, by_ids, 10, false), GraphEdgeSourceKind::EdgeCandidateSource);

  // Given the source cost already planned on the same view, the choice is the one planning gives;
  // without a source it is endpoint adjacency.
  const EdgeCandidateSourceOutcome planned = plan_edge_candidate_source(view, 10, false, by_ids);
  ASSERT_TRUE(planned.summary);
  EXPECT_EQ(choose_endpoint_edge_source(view, by_ids, &planned.summary->cost), GraphEdgeSourceKind::EdgeCandidateSource);
  EXPECT_EQ(choose_endpoint_edge_source(view, by_ids, nullptr), GraphEdgeSourceKind::EndpointAdjacency);

  // Materialisation stops collecting index inputs once a short list exists.
  const EdgePlan plan = node(true, {leaf(K::ExplicitEdgeIds, 3), leaf(K::EdgeLabelIndex, 1000)});
  EXPECT_EQ(materialization_work(plan), 16u + 4u);
}

// A frontier large enough that the endpoint count stops once the label's edges have won decides
// at the same point as a full count: four label edges cost what ten endpoint edges exceed. The
// frontier's edges sit at its far end or all over it, so the count stops late or early.
TEST(PlanExplain, AFrontierTurnsToTheLabelAtTheSameCountWhereverItsEdgesLie) {
  using G = GraphEdgeSourceKind;
  struct Case {
    uint64_t frontier_edges;
    G want;
  };
  for (const Case c : {Case{0, G::EndpointAdjacency}, Case{9, G::EndpointAdjacency},
                       Case{10, G::EdgeCandidateSource}, Case{300, G::EdgeCandidateSource}}) {
    test_support::EdgeWorld w;
    for (uint64_t n = 1; n <= 302; ++n) w.put(WalOp(test_support::make_node(n)));
    for (uint64_t id = 1; id <= 4; ++id) w.put(WalOp(test_support::make_edge(id, 301, 302, 1)));
    for (uint64_t k = 0; k < c.frontier_edges; ++k) {
      w.put(WalOp(test_support::make_edge(100 + k, 300 - k, 301, 2)));
    }
    EdgeSourcePattern pattern;
    pattern.labels = std::vector<uint32_t>{1};
    for (uint64_t n = 1; n <= 300; ++n) pattern.from_ids.push_back(n);
    EXPECT_EQ(choose_endpoint_edge_source(w.view(), pattern, 10, false), c.want) << c.frontier_edges;
  }
}

}  // namespace
}  // namespace quarvelle
