// The edge planner: the cost records and their order, the choice of sources on small fixtures,
// and the warnings that say where precision was given up.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "edge_query_world.h"
#include "plan/edge_plan.h"
#include "plan/plan_explain.h"
#include "query/filter_normalise.h"
#include "test_support.h"

namespace quarvelle {
namespace {

using test_support::EdgeWorld;
using test_support::make_edge;
using test_support::make_node;
using F = NormalizedEdgeFilter;
using K = EdgeSourceKind;
using W = PlanWarning;

// Serves both as the work expected of a plan whose cost has no bound and as a limit so large that
// adding one to it would wrap to 0.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Builds a source by hand with only a kind, an estimate and a key. A number goes through
// counted(), while nullopt goes through the trait's combined() and gives an estimate without a
// count. The default key suits the cases that do not tell their inputs apart by key.
EdgePlanSource source(K kind, std::optional<uint64_t> n, std::string key = "k") {
  EdgePlanSource s;
  s.kind = kind;
  s.estimate = n ? CandidateEstimate::counted(*n) : PlanTraits<EdgePlanSource>::combined(std::nullopt);
  s.canonical_key = std::move(key);
  return s;
}
EdgePlan leaf(K kind, std::optional<uint64_t> n, std::string key = "k") {
  return edge_source_plan(source(kind, n, std::move(key)));
}
// Wraps the inputs in an Intersect node directly, so nothing is simplified. make_intersect would
// turn an empty list into the empty result and flatten a nested intersection, and the tests need
// both shapes as they stand.
EdgePlan all_of(std::vector<EdgePlan> inputs) {
  EdgePlan p;
  p.node = EdgePlan::Intersect{std::move(inputs)};
  return p;
}
// The union counterpart of all_of, also without simplification: a union with no inputs stays a
// Union node, which the cost table relies on.
EdgePlan any_of(std::vector<EdgePlan> inputs) {
  EdgePlan p;
  p.node = EdgePlan::Union{std::move(inputs)};
  return p;
}

// The expected work of a combination fits 16 plus twice the candidates of its inputs: 5 and 100
// give 16 + 2 x 105 = 226, and 3 and 4 give 16 + 2 x 7 = 30. An intersection is estimated at its
// smallest known input, a union at the sum. So one unknown input leaves the intersection at 5 but
// makes the union unknown.
TEST(EdgePlanCost, WorkEstimateRankAndKeyOfTrees) {
  struct Case {
    const char* name;
    EdgePlan plan;
    std::optional<uint64_t> estimate;
    uint64_t work;
    uint64_t rank;
    std::string key;
  };
  // An unknown input of an intersection adds 9223372036854775806, which is 2^63 - 2, to the work.
  // One such share fits beside 16 + 10. Two come to 2^64 + 22, so the sum has to stop at kMax;
  // wrapped, it would be 22 and look like a cheap plan. The empty combinations differ as well: an
  // empty union yields 0 candidates, while an empty intersection has no input to bound it and
  // stays unknown.
  const std::vector<Case> cases = {
      {"full scan of 100", leaf(K::FallbackFullEdgeScan, 100, "f"), 100, 464, 7, "f"},
      {"triple of 1", leaf(K::EdgeTripleIndex, 1, "t"), 1, 3, 1, "t"},
      {"ids of 10", leaf(K::ExplicitEdgeIds, 10, "edge_ids"), 10, 11, 0, "edge_ids"},
      {"unknown source", leaf(K::EdgeLabelIndex, std::nullopt, "l"), std::nullopt, kMax, 5, "l"},
      {"intersect 5 and 100", all_of({leaf(K::EdgeLabelIndex, 5, "a"), leaf(K::EdgeWeightIndex, 100, "b")}),
       5, 226, 4, "edge_and:a|b|"},
      {"intersect 5 and unknown", all_of({leaf(K::EdgeLabelIndex, 5, "a"), leaf(K::EdgeWeightIndex, std::nullopt, "b")}),
       5, 16 + 10 + 9223372036854775806ull, 4, "edge_and:a|b|"},
      {"intersect with two unknowns", all_of({leaf(K::EdgeLabelIndex, 5), leaf(K::EdgeWeightIndex, std::nullopt),
                                              leaf(K::EdgeWeightIndex, std::nullopt)}),
       5, kMax, 4, "edge_and:k|k|k|"},
      {"union with an unknown", any_of({leaf(K::EdgeLabelIndex, 5, "a"), leaf(K::EdgeLabelIndex, std::nullopt, "b")}),
       std::nullopt, kMax, 4, "edge_or:a|b|"},
      {"union 3 and 4", any_of({leaf(K::EdgeLabelIndex, 3, "a"), leaf(K::EdgeLabelIndex, 4, "b")}), 7, 30, 4,
       "edge_or:a|b|"},
      {"empty intersect", all_of({}), std::nullopt, kMax, kMax, "edge_and:"},
      {"empty union", any_of({}), 0, 16, 4, "edge_or:"},
      {"empty result", EdgePlan{}, 0, 0, 0, "edge_empty"},
  };
  for (const Case& c : cases) {
    const CandidateCost cost = edge_candidate_cost(c.plan);
    EXPECT_EQ(cost.estimated_candidates, c.estimate) << c.name;
    EXPECT_EQ(cost.estimated_work, c.work) << c.name;
    EXPECT_EQ(cost.source_rank, c.rank) << c.name;
    EXPECT_EQ(cost.canonical_key, c.key) << c.name;
    // The rank has its own function beside the cost record, and the two must agree for every shape
    // in the table, including the empty intersection with rank kMax.
    EXPECT_EQ(edge_source_rank(c.plan), c.rank) << c.name;
  }
  // Combinations carry 3, 3, 2 when known and 3, 4, 4 when not; EmptyResult proves emptiness.
  const CandidateEstimate known = edge_candidate_estimate(cases[4].plan);
  EXPECT_EQ(std::tuple(known.estimate_kind, known.confidence, known.staleness), std::tuple(3, 3, 2));
  // Rows are picked by position: 4 is the intersection of 5 and 100, 7 the union with an unknown
  // input. A row inserted above either of them shifts these checks to another plan.
  const CandidateEstimate unknown = edge_candidate_estimate(cases[7].plan);
  EXPECT_EQ(std::tuple(unknown.estimate_kind, unknown.confidence, unknown.staleness), std::tuple(3, 4, 4));
  EXPECT_TRUE(edge_candidate_estimate(EdgePlan{}).proven_empty);
}

// In the first three pairs the winner holds the larger key, "b" against "a", so an order that
// skipped the named field and fell through to the key would fail. The first two also set the next
// field against the winner: confidence 2 with staleness 4 must beat confidence 3 with staleness 0.
// The last two pairs are equal up to the key, which compares as text, so "label:12" comes before
// "label:3".
TEST(EdgePlanCost, TiesBreakByConfidenceStalenessKindMaterialisationRankThenKey) {
  // Each pair agrees on work and estimate; the first differs from the second only in the field named.
  const auto with = [](K kind, uint8_t kind_rank, uint8_t confidence, uint8_t staleness, std::string key) {
    EdgePlanSource s = source(kind, 10, std::move(key));
    s.estimate.estimate_kind = kind_rank;
    s.estimate.confidence = confidence;
    s.estimate.staleness = staleness;
    return s;
  };
  struct Case {
    const char* name;
    EdgePlanSource first;
    EdgePlanSource second;
  };
  // Kinds 6 and 11 share costs, rank and materialisation; 11 and 1 differ in materialisation (3, 5)
  // but also in costs, so materialisation is shown with 7 (rank 4, 3) against 12 via their keys.
  const std::vector<Case> cases = {
      {"confidence before staleness", with(K::EdgeWeightIndex, 3, 2, 4, "b"), with(K::EdgeWeightIndex, 3, 3, 0, "a")},
      {"staleness before kind", with(K::EdgeWeightIndex, 4, 3, 1, "b"), with(K::EdgeWeightIndex, 0, 3, 2, "a")},
      {"kind before key", with(K::EdgeWeightIndex, 2, 3, 2, "b"), with(K::EdgeWeightIndex, 3, 3, 2, "a")},
      {"label 12 before label 3", with(K::EdgeLabelIndex, 3, 3, 2, "label:12"), with(K::EdgeLabelIndex, 3, 3, 2, "label:3")},
      {"a prefix first", with(K::EdgeWeightIndex, 3, 3, 2, "ab"), with(K::EdgeWeightIndex, 3, 3, 2, "abc")},
  };
  // Both directions are checked, because a comparison that called the pair equal would already
  // fail the first line, and one that answered true both ways would fail only the second.
  for (const Case& c : cases) {
    EXPECT_TRUE(edge_source_less(c.first, c.second)) << c.name;
    EXPECT_FALSE(edge_source_less(c.second, c.first)) << c.name;
  }
  // Materialisation and source rank: equal work (24 + 3 x 10 = 54 against 12 + 2 x 21 = 54).
  EdgePlanSource label = source(K::EdgeLabelIndex, 10, "a");
  // The metadata source holds the larger key, so it can only come first if materialisation is
  // compared before the key.
  EdgePlanSource metadata = source(K::EdgeMetadataScan, 10, "b");
  EXPECT_TRUE(edge_source_less(metadata, label));  // materialisation 3 before 5
  // The same arrangement for the source rank: "z" must still come before "a", which the key alone
  // would reverse.
  EdgePlanSource from = source(K::FromEndpointAdjacency, 10, "z");
  EdgePlanSource any = source(K::AnyEndpointAdjacency, 10, "a");
  EXPECT_TRUE(edge_source_less(from, any));  // source rank 2 before 3
  // A source is not less than itself. Sorting with std::sort needs this strictness; a comparison
  // that answers true for equal elements makes its behaviour undefined.
  EXPECT_FALSE(edge_source_less(label, label));
}

// Covers how the builders simplify. One empty input empties an intersection, while a union just
// drops its empty inputs and becomes the empty result only when none is left.
TEST(EdgePlanCost, TreeHelpers) {
  EXPECT_TRUE(make_intersect({}).is_empty_result());
  EXPECT_TRUE(make_intersect({leaf(K::EdgeLabelIndex, 3), EdgePlan{}}).is_empty_result());
  EXPECT_TRUE(make_union({EdgePlan{}, EdgePlan{}}).is_empty_result());
  // With the empty input dropped, a single input remains and is returned itself rather than as a
  // union of one; source() would otherwise find no source at the root.
  EXPECT_EQ(make_union({EdgePlan{}, leaf(K::EdgeLabelIndex, 3, "x")}).source()->canonical_key, "x");
  // The inner intersection is built raw with all_of, so the flat key "a|b|c|" shows that
  // make_intersect lifts nested inputs into the outer list.
  const EdgePlan nested = make_intersect({leaf(K::EdgeLabelIndex, 3, "a"),
                                          all_of({leaf(K::EdgeWeightIndex, 3, "b"), leaf(K::ExplicitEdgeIds, 1, "c")})});
  EXPECT_EQ(edge_canonical_key(nested), "edge_and:a|b|c|");
  // An intersection takes the kind of its cheapest input, here the explicit ids with one
  // candidate. A union reports a kind only if its inputs share it; with a weight and a label index
  // mixed it falls back to EdgeMetadataScan.
  EXPECT_EQ(dominant_source_kind(nested), K::ExplicitEdgeIds);
  EXPECT_EQ(dominant_source_kind(any_of({leaf(K::EdgeWeightIndex, 1), leaf(K::EdgeWeightIndex, 2)})), K::EdgeWeightIndex);
  EXPECT_EQ(dominant_source_kind(any_of({leaf(K::EdgeWeightIndex, 1), leaf(K::EdgeLabelIndex, 2)})), K::EdgeMetadataScan);
  EXPECT_EQ(dominant_source_kind(EdgePlan{}), K::ExplicitEdgeIds);
  // One index among the inputs is enough for is_index_source, but all_index_sources fails on the
  // explicit ids in the same tree.
  EXPECT_TRUE(is_index_source(nested));
  EXPECT_FALSE(all_index_sources(nested));
  EXPECT_FALSE(is_index_source(leaf(K::EdgeTripleIndex, 1)));
  // Holds because there is no input to contradict it. The empty result, which is not a
  // combination, answers false.
  EXPECT_TRUE(all_index_sources(all_of({})));
  EXPECT_FALSE(all_index_sources(EdgePlan{}));
  // The key spells out kind, endpoint ids and label filter, so adjacency sources that differ in
  // any of these get different keys. No label filter is written as None.
  EXPECT_EQ(endpoint_adjacency_source(K::FromEndpointAdjacency, {1, 2}, 7, CandidateEstimate::counted(2)).canonical_key,
            "FromEndpointAdjacency:[1, 2]:Some([7])");
  EXPECT_EQ(endpoint_adjacency_source(K::AnyEndpointAdjacency, {5}, std::nullopt, CandidateEstimate::counted(2)).canonical_key,
            "AnyEndpointAdjacency:[5]:None");
}

// The expected caps start from a floor of 4096 and stop at 65536. In between, a trusted estimate
// with limit 1000 gives 64 x (1000 + 1) = 64064.
TEST(EdgePlanCost, CapsFollowLimitTrustAndAnchor) {
  // exact() makes the estimate trusted. The source below keeps the counted() estimate from the
  // helper, and with the same 5000 candidates and the same limit its cap stays at 4096.
  EdgePlanSource trusted = source(K::EdgeLabelIndex, 5000);
  trusted.estimate = CandidateEstimate::exact(5000);
  const EdgePlanSource untrusted = source(K::EdgeLabelIndex, 5000);
  EXPECT_EQ(edge_plan_cap(trusted, 1000, std::nullopt), 64064u);
  // Limit 0 means no limit, so it must give the same cap as nullopt and not 64 x (0 + 1) = 64.
  EXPECT_EQ(edge_plan_cap(trusted, 0, std::nullopt), 4096u);
  EXPECT_EQ(edge_plan_cap(trusted, std::nullopt, std::nullopt), 4096u);
  // Adding one to this limit would wrap to 0, so the arithmetic must saturate before the ceiling
  // of 65536 is applied.
  EXPECT_EQ(edge_plan_cap(trusted, kMax, std::nullopt), 65536u);
  EXPECT_EQ(edge_plan_cap(untrusted, 1000, std::nullopt), 4096u);
  // Not below the anchor: no raise.
  EXPECT_EQ(edge_plan_cap(trusted, 1000, CandidateEstimate::counted(5000)), 4096u);
  EXPECT_EQ(edge_plan_cap(trusted, 1000, CandidateEstimate::counted(5001)), 64064u);
  // The time, weight and property kinds grow with their own estimate.
  EdgePlanSource weight = trusted;
  weight.kind = K::EdgeWeightIndex;
  // By the limit alone this would be 64 x (10 + 1) = 704, below the floor. The weight kind may
  // rise to its own estimate, which gives 30000.
  weight.estimate = CandidateEstimate::exact(30000);
  EXPECT_EQ(edge_plan_cap(weight, 10, std::nullopt), 30000u);
}

// --- planning on small fixtures ---

constexpr uint32_t kLabel = 1;
constexpr uint32_t kOther = 2;
constexpr uint64_t kEqIndex = 4;
constexpr uint64_t kRangeIndex = 3;

// Nodes 1 to 6 and edges 1 to 20 of label 1 (property p = id % 4, r = id % 5) in one segment.
std::unique_ptr<EdgeWorld> small_world(bool with_sidecars = true) {
  // Equality on p and range on r are declared for label 1 only, so a property filter without that
  // label has no declared index to use.
  auto world = std::make_unique<EdgeWorld>(std::vector<SecondaryIndexDeclaration>{test_support::edge_index(kEqIndex, SecondaryIndexKind::Equality, kLabel, "p"),
               test_support::edge_index(kRangeIndex, SecondaryIndexKind::Range, kLabel, "r")});
  EdgeWorld& w = *world;
  for (uint64_t n = 1; n <= 6; ++n) w.stage(WalOp(make_node(n)));
  for (uint64_t id = 1; id <= 20; ++id) {
    // Edges start at nodes 1 to 3 and end at nodes 1 to 5, so node 6 has none. From node 2 to node
    // 3 there is exactly one edge, 7, since 7 % 3 = 1 and 7 % 5 = 2. The expected plans depend on
    // these counts, so a change here can move a source across the broadness threshold.
    EdgeRecord e = make_edge(id, 1 + id % 3, 1 + id % 5, kLabel);
    e.weight = static_cast<float>(id);
    e.updated_at = static_cast<int64_t>(id);
    e.props.insert_or_assign("p", PropValue::integer(static_cast<int64_t>(id % 4)));
    e.props.insert_or_assign("r", PropValue::integer(static_cast<int64_t>(id % 5)));
    w.stage(WalOp(e));
  }
  // Sealing without sidecars leaves the declared indexes unable to answer, which one test below
  // asks for.
  w.seal(with_sidecars);
  return world;
}

// A query already in normalised form, set up by hand. Normalisation does not run, so a test
// decides exactly which filter the planner sees.
NormalizedEdgeQuery labelled(F filter = F::match_all()) {
  NormalizedEdgeQuery q;
  q.label_id = kLabel;
  q.filter = std::move(filter);
  return q;
}

std::string root_text(const EdgeQueryPlan& plan) { return plan_node_text(edge_plan_to_plan_node(plan.root)); }

// Broadness is judged against four times the cheaper estimate, and the label holds 20 edges. For p
// = 1 the matches are 1, 5, 9, 13 and 17, and 4 x 5 = 20 is not exceeded, so no warning. For r >=
// 4 they are 4, 9, 14 and 19, and 20 exceeds 4 x 4 = 16, so the warning appears. Adding edges to
// the fixture can flip either case.
TEST(EdgePlanner, SourceChoiceAndWarningsOnSmallQueries) {
  const auto world = small_world();
  const ReadView view = world->view();
  const auto eq = [](int64_t v) { return F(F::PropertyEquals{"p", PropValue::integer(v)}); };
  struct Case {
    const char* name;
    NormalizedEdgeQuery query;
    std::string root;
    std::vector<W> warnings;
  };
  std::vector<Case> cases;
  {
    NormalizedEdgeQuery q;
    q.ids = {4, 9, 12};
    cases.push_back({"ids only", q, "ExplicitEdgeIds", {}});
  }
  {
    NormalizedEdgeQuery q = labelled();
    q.from_ids = {2};
    q.to_ids = {3};
    cases.push_back({"triple", q, "EdgeTripleIndex", {}});
    // Only the from side widens, so the exact triple lookup no longer applies and each side
    // becomes an adjacency source. The to side holds edges 2, 7, 12 and 17.
    q.from_ids = {2, 3};
    // The label's 20 edges are more than 4 x the adjacency's estimate: kept, but reported.
    cases.push_back({"two from ids", q, "Intersect { inputs: [EdgeEndpointAdjacency, EdgeEndpointAdjacency, EdgeLabelIndex] }",
                     {W::IndexSkippedAsBroad}});
  }
  {
    NormalizedEdgeQuery q;
    q.filter = F::PropertyExists{"p"};
    // An existence test names no value to look up in an index, so without this permission the
    // query is refused, as the refusal test below shows.
    q.allow_full_scan = true;
    cases.push_back({"exists with full scan", q, "FallbackFullEdgeScan",
                     {W::FullScanExplicitlyAllowed, W::EdgePropertyPostFilter, W::VerifyOnlyFilter}});
  }
  cases.push_back({"equality index", labelled(eq(1)), "Intersect { inputs: [EdgePropertyEqualityIndex, EdgeLabelIndex] }", {}});
  cases.push_back({"in with one canonical value is an equality",
                   labelled(F::PropertyIn{"p", {PropValue::integer(1), PropValue::floating(1.0)}, {}}),
                   "Intersect { inputs: [EdgePropertyEqualityIndex, EdgeLabelIndex] }", {}});
  cases.push_back({"in over two values", labelled(F::PropertyIn{"p", {PropValue::integer(1), PropValue::integer(2)}, {}}),
                   "Intersect { inputs: [Union { inputs: [EdgePropertyEqualityIndex, EdgePropertyEqualityIndex] }, EdgeLabelIndex] }",
                   {}});
  cases.push_back({"in over absent values", labelled(F::PropertyIn{"p", {PropValue::integer(7), PropValue::integer(8)}, {}}),
                   "EmptyResult", {}});
  // p only takes the values 0 to 3, so the index proves that 9 has no edge and the whole
  // intersection collapses to the empty result.
  cases.push_back({"equality of an absent value", labelled(eq(9)), "EmptyResult", {}});
  cases.push_back({"range index", labelled(F::PropertyRange{"r", RangeBound::included(PropValue::integer(4)), std::nullopt}),
                   "Intersect { inputs: [EdgePropertyRangeIndex, EdgeLabelIndex] }", {W::IndexSkippedAsBroad}});
  cases.push_back({"no index on the key", labelled(F::PropertyEquals{"q", PropValue::integer(1)}), "EdgeLabelIndex",
                   {W::MissingReadyIndex, W::EdgePropertyPostFilter, W::VerifyOnlyFilter}});
  {
    NormalizedEdgeQuery q;
    q.filter = F::ValidAt{5};
    cases.push_back({"valid at", q, "Intersect { inputs: [EdgeValidityIndex, EdgeValidityIndex] }", {}});
    // One false child settles the conjunction, so the label set on the next line must not bring a
    // source back.
    q.filter = F::And{{F::match_none(), F::WeightRange{1.0f, std::nullopt}}};
    q.label_id = kLabel;
    cases.push_back({"an and with a false child", q, "EmptyResult", {}});
  }
  for (const Case& c : cases) {
    const EdgeQueryPlan plan = plan_edge_query(view, c.query);
    EXPECT_EQ(root_text(plan), c.root) << c.name;
    EXPECT_EQ(plan.warnings, c.warnings) << c.name;
  }

  // The explicit ids keep their distinct count; the valid-at keys name both windows.
  NormalizedEdgeQuery ids;
  ids.ids = {4, 9, 12};
  EXPECT_EQ(edge_candidate_estimate(plan_edge_query(view, ids).root).estimated_candidates, 3u);
  NormalizedEdgeQuery valid;
  valid.filter = F::ValidAt{5};
  const std::string key = edge_canonical_key(plan_edge_query(view, valid).root);
  // Finding the text at position 0 is a prefix test. It stops before from or to, so the order of
  // the two windows is left open and the checks below look for each anywhere in the key.
  EXPECT_EQ(key.rfind("edge_and:edge_valid_", 0), 0u) << key;
  EXPECT_NE(key.find("edge_valid_from:None:"), std::string::npos) << key;
  EXPECT_NE(key.find("edge_valid_to:None:"), std::string::npos) << key;
}

TEST(EdgePlanner, RefusalsAndCarriedWarnings) {
  const auto world = small_world();
  const ReadView view = world->view();
  NormalizedEdgeQuery q;
  q.filter = F::PropertyExists{"p"};
  EXPECT_EQ(test_support::invalid_operation_of([&] { plan_edge_query(view, q); }),
            std::string(kEdgeQueryNeedsSourceMessage));

  // An unknown label: normalisation's constant false and warning come back unchanged.
  NormalizedEdgeQuery unknown;
  // The query has no source and no permission for a full scan, yet it is not refused: a constant
  // false filter is answered as empty before a source is demanded.
  unknown.filter = F::match_none();
  unknown.warnings = {W::UnknownEdgeLabel, W::MissingReadyIndex};
  const EdgeQueryPlan plan = plan_edge_query(view, unknown);
  EXPECT_TRUE(plan.root.is_empty_result());
  EXPECT_EQ(plan.warnings, (std::vector<W>{W::UnknownEdgeLabel, W::MissingReadyIndex}));

  // A tree built elsewhere deeper than the cap.
  F deep = F::PropertyExists{"p"};
  // Each round wraps the tree in an Or inside a Not, so 300 rounds nest 600 operators, well past
  // 256.
  for (int d = 0; d < 300; ++d) deep = F(F::Not(F::Or{{std::move(deep), F::PropertyExists{"q"}}}));
  NormalizedEdgeQuery deep_query = labelled(std::move(deep));
  EXPECT_EQ(test_support::invalid_operation_of([&] { plan_edge_query(view, deep_query); }),
            "edge filter nesting exceeds the maximum depth of 256");
}

TEST(EdgePlanner, OrBranchLimitsAndInListLimits) {
  const auto world = small_world();
  const ReadView view = world->view();
  const auto weights = [](size_t n) {
    F::Or any;
    // Fixture weights run from 1 to 20, so branches from 21 upwards match no edge. They still
    // count as branches, and the union of 256 below keeps all of its inputs.
    for (size_t i = 0; i < n; ++i) any.children.push_back(F::WeightRange{static_cast<float>(i), std::nullopt});
    return F(std::move(any));
  };
  NormalizedEdgeQuery q;
  q.allow_full_scan = true;
  // One branch over the limit drops the whole disjunction to the allowed scan, rather than
  // planning the first 256 and losing the edges of the last.
  q.filter = weights(257);
  EdgeQueryPlan plan = plan_edge_query(view, q);
  EXPECT_EQ(root_text(plan), "FallbackFullEdgeScan");
  EXPECT_EQ(plan.warnings, (std::vector<W>{W::FullScanExplicitlyAllowed, W::BooleanBranchFallback,
                                           W::PlanningProbeBudgetExceeded}));
  // 256 weight branches of at most 20 edges each add up to more than 8192 only past 409 of them.
  q.filter = weights(256);
  plan = plan_edge_query(view, q);
  ASSERT_NE(plan.root.union_of(), nullptr) << root_text(plan);
  EXPECT_EQ(plan.root.union_of()->inputs.size(), 256u);

  // 257 distinct values are not probed; the label index serves and the filter is verified.
  F::PropertyIn in{"p", {}, {}};
  // The index on p exists and is ready, so the expected warnings hold no MissingReadyIndex; it is
  // the number of values alone that rules the probe out.
  for (int v = 0; v < 257; ++v) in.values.push_back(PropValue::integer(v));
  plan = plan_edge_query(view, labelled(in));
  EXPECT_EQ(root_text(plan), "EdgeLabelIndex");
  EXPECT_EQ(plan.warnings, (std::vector<W>{W::EdgePropertyPostFilter, W::VerifyOnlyFilter,
                                           W::PlanningProbeBudgetExceeded}));
}

TEST(EdgePlanner, MissingIndexesFallBackWithWarningsAndReports) {
  // Without sidecars the declared indexes cannot answer: the probe reports the index.
  const auto bare = small_world(/*with_sidecars=*/false);
  EdgeQueryPlan plan = plan_edge_query(bare->view(), labelled(F::PropertyEquals{"p", PropValue::integer(1)}));
  EXPECT_EQ(root_text(plan), "EdgeLabelIndex");
  EXPECT_EQ(plan.warnings, (std::vector<W>{W::MissingReadyIndex, W::EdgePropertyPostFilter, W::VerifyOnlyFilter}));
  ASSERT_EQ(plan.reports.size(), 1u);
  // The report names the equality index by its id, so the caller can tell which declaration could
  // not answer.
  EXPECT_EQ(plan.reports[0].index_id, kEqIndex);

  // A segment that lost its updated-at index: the metadata scan, and the warning saying so.
  const std::unique_ptr<EdgeWorld> w = small_world();
  w->disable(0, ComponentKind::EdgeUpdatedAtIndex);
  NormalizedEdgeQuery q = labelled(F::UpdatedAtRange{3, 8});
  // Without the label the window is the only possible source, which forces the planner to replace
  // the lost index instead of leaning on the label.
  q.label_id.reset();
  plan = plan_edge_query(w->view(), q);
  EXPECT_EQ(root_text(plan), "EdgeMetadataScan");
  EXPECT_EQ(plan.warnings, (std::vector<W>{W::UsingFallbackScan}));

  // Beside the label's few edges the window is only verified: no metadata source is estimated.
  plan = plan_edge_query(w->view(), labelled(F::UpdatedAtRange{3, 8}));
  EXPECT_EQ(root_text(plan), "EdgeLabelIndex");
  EXPECT_EQ(plan.warnings, (std::vector<W>{}));
}

}  // namespace
}  // namespace quarvelle
