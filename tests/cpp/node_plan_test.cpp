// The node planner: the cost records and order of candidate trees, the estimates of equality,
// property-in, range and label sources with their grading, and the plans and warnings of small
// queries over small fixtures.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/engine_error.h"
#include "plan/node_candidate_plan.h"
#include "plan/node_estimates.h"
#include "plan/node_planner.h"
#include "stats/index_runtime.h"
#include "query/query_normalise.h"
#include "node_query_world.h"

namespace quarvelle {
namespace {

using test_support::node_index;
using test_support::node_record;
using test_support::NodeWorld;
using W = PlanWarning;
using Kind = SecondaryIndexKind;
// Stands for work that has saturated in the cost table, and also for the rank of an intersection
// without inputs.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// The three index ids must differ from one another. The statistics tests file their figures under
// kEq and kRange in the runtime maps, so those ids have to match the ones declared in indexes().
constexpr uint64_t kEq = 7;
constexpr uint64_t kEqW = 8;
constexpr uint64_t kRange = 9;

// Builds a source by hand so that cost and order can be tested without a view. The payload
// defaults to label 1 whatever the kind, so a leaf of explicit ids carries a label payload too.
// Pass a matching payload where the code under test reads it.
NodeSource source(NodeSourceKind kind, std::optional<uint64_t> n, std::string key,
                  NodeSourcePayload payload = NodeLabelPayload{1}) {
  NodeSource s;
  s.kind = kind;
  s.estimate = n ? CandidateEstimate::exact(*n) : CandidateEstimate{};
  // Without a count the estimate is absent but not proven empty, and the planner code has to treat
  // that differently from a count of zero.
  if (!n) s.estimate = {std::nullopt, false, false, 3, 4, 4};
  s.payload = std::move(payload);
  s.canonical_key = std::move(key);
  return s;
}

NodeCandidatePlan leaf(NodeSourceKind kind, std::optional<uint64_t> n, std::string key) {
  return node_plan_of(source(kind, n, std::move(key)));
}

// Wraps the inputs as they are, with no simplification, so an intersection of nothing or of one
// input can be put before the cost functions.
NodeCandidatePlan all_of(std::vector<NodeCandidatePlan> inputs) {
  return NodeCandidatePlan{NodeCandidatePlan::Intersect{std::move(inputs)}};
}
// The union counterpart of all_of. An empty union has a known estimate of 0, whereas an empty
// intersection has none.
NodeCandidatePlan any_of(std::vector<NodeCandidatePlan> inputs) {
  return NodeCandidatePlan{NodeCandidatePlan::Union{std::move(inputs)}};
}

// Pins exact work figures, because plans are compared by them. The same 10 candidates cost 11 by
// id, 54 through the label index and 104 by full scan, so the kind of source decides between equal
// counts.
TEST(NodeCandidateCost, FixedTablesAndCombinations) {
  using K = NodeSourceKind;
  struct Case {
    const char* name;
    NodeCandidatePlan plan;
    std::optional<uint64_t> estimate;
    uint64_t work;
  };
  // For intersections the estimate is the smallest known input: 5 next to 100 gives 5, and 5 next
  // to an unknown still gives 5. A union with an unknown input has no bound, so its estimate is
  // lost and its work is kMax. The work 9223372036854775832 is 2^63 + 24: one unknown input uses
  // up about half the range and still compares below kMax, while a second one saturates the sum
  // instead of wrapping round to a cheap figure.
  const std::vector<Case> cases = {
      {"ids", leaf(K::ExplicitIds, 10, "ids"), 10, 11},
      {"label", leaf(K::NodeLabelIndex, 10, "label:1"), 10, 54},
      {"full", leaf(K::FallbackFullNodeScan, 10, "fallback_full"), 10, 104},
      {"and", all_of({leaf(K::ExplicitIds, 5, "ids"), leaf(K::KeyLookup, 100, "keys")}), 5, 226},
      {"and unknown",
       all_of({leaf(K::ExplicitIds, 5, "ids"), leaf(K::KeyLookup, std::nullopt, "keys")}), 5,
       9223372036854775832u},
      {"and two unknown",
       all_of({leaf(K::ExplicitIds, 5, "ids"), leaf(K::KeyLookup, std::nullopt, "keys"),
               leaf(K::KeyLookup, std::nullopt, "k2")}),
       5, kMax},
      {"or unknown", any_of({leaf(K::ExplicitIds, 5, "ids"), leaf(K::KeyLookup, std::nullopt, "keys")}),
       std::nullopt, kMax},
      {"empty and", all_of({}), std::nullopt, kMax},
      {"empty or", any_of({}), 0, 16},
      {"empty", empty_node_plan(), 0, 0},
  };
  for (const Case& c : cases) {
    const CandidateCost cost = node_candidate_cost(c.plan);
    EXPECT_EQ(cost.estimated_candidates, c.estimate) << c.name;
    EXPECT_EQ(cost.estimated_work, c.work) << c.name;
  }
  // An intersection without inputs ranks last, in line with its kMax work, so it cannot win
  // against a usable source. The empty union gets an ordinary rank.
  EXPECT_EQ(node_source_rank(all_of({})), kMax);
  EXPECT_EQ(node_source_rank(any_of({})), 4u);
  EXPECT_EQ(node_candidate_estimate(all_of({})).estimate_kind, 4);
  EXPECT_TRUE(node_candidate_estimate(empty_node_plan()).proven_empty);
  // Returns a new vector on each call, since all_of and any_of take their inputs over by value and
  // move them on.
  const auto ids_keys = [] {
    return std::vector<NodeCandidatePlan>{leaf(K::ExplicitIds, 1, "ids"), leaf(K::KeyLookup, 1, "keys")};
  };
  EXPECT_EQ(node_canonical_key(all_of(ids_keys())), "and:ids|keys|");
  EXPECT_EQ(node_canonical_key(any_of(ids_keys())), "or:ids|keys|");
  EXPECT_EQ(node_canonical_key(empty_node_plan()), "empty");
  // Equal in everything but the key: bytes decide, so label 12 orders before label 3.
  EXPECT_TRUE(node_candidate_less(leaf(K::NodeLabelIndex, 4, "label:12"), leaf(K::NodeLabelIndex, 4, "label:3")));
  // The reverse comparison must be false, or the order would not be a strict one and sorting
  // candidates by it would be undefined.
  EXPECT_FALSE(node_candidate_less(leaf(K::NodeLabelIndex, 4, "label:3"), leaf(K::NodeLabelIndex, 4, "label:12")));
}

// The two helpers differ on fallback scans: a fallback scan of a label counts for
// explain_node_query_helper but not for plan_uses_any_label_index. Both are also tried on an
// intersection, where the label leaf sits one level below the root.
TEST(NodeCandidateCost, ExplainTestsFindLabelLeaves) {
  using K = NodeSourceKind;
  // The set is built without a check, so the ids have to be given in ascending order here.
  const NodeCandidatePlan any_label =
      node_plan_of(source(K::NodeLabelIndex, 3, "label_any:[1, 2]",
                          NodeLabelSetPayload{NodeLabelSet::from_sorted_unchecked(std::vector<uint32_t>{1, 2})}));
  const NodeCandidatePlan fallback =
      node_plan_of(source(K::FallbackNodeLabelScan, 3, "fallback_label:1", NodeFallbackLabelPayload{1}));
  const NodeCandidatePlan ids = node_plan_of(source(K::ExplicitIds, 3, "ids", NodeIdsPayload{{1}}));
  EXPECT_TRUE(explain_node_query_helper(any_label));
  EXPECT_TRUE(plan_uses_any_label_index(any_label));
  EXPECT_TRUE(explain_node_query_helper(all_of({ids, fallback})));
  EXPECT_FALSE(plan_uses_any_label_index(all_of({ids, fallback})));
  EXPECT_FALSE(explain_node_query_helper(any_of({ids})));
  EXPECT_FALSE(explain_node_query_helper(empty_node_plan()));
}

// --- planner fixtures ---

NodeQuery label_query(std::vector<std::string> labels, LabelMatchMode mode = LabelMatchMode::All) {
  NodeQuery q;
  q.label_filter = NodeLabelFilter{std::move(labels), mode};
  return q;
}

// Runs the request through normalisation before planning, as label names have to be resolved
// against the view's labels first. The planner tests that use it therefore depend on both steps.
NodeQueryPlan plan(const ReadView& view, const NodeQuery& request) {
  return plan_node_query(view, normalize_node_query(*view.labels, request));
}

// Throws when the root is a union, an intersection or the empty result, so a test fails with a
// message instead of dereferencing null. The reference points into the plan, so the plan must
// outlive it.
const NodeSource& root_source(const NodeQueryPlan& p) {
  const NodeSource* s = p.root.source();
  if (s == nullptr) throw std::logic_error("root is not a source");
  return *s;
}

// When a name is given twice, the later value replaces the earlier one.
PropertyMap props(std::initializer_list<std::pair<const std::string, PropValue>> entries) {
  PropertyMap m;
  for (const auto& [k, v] : entries) m.insert_or_assign(k, v);
  return m;
}

// All three declarations are for label 1. Label 2 has no index, which is why tests that need an
// unserved label can use "b".
std::vector<SecondaryIndexDeclaration> indexes() {
  return {node_index(kEq, Kind::Equality, 1, "v"), node_index(kEqW, Kind::Equality, 1, "w"),
          node_index(kRange, Kind::Range, 1, "r")};
}

// Warnings are compared as whole vectors, so their order and the absence of extra ones are checked
// as well as their presence.
TEST(NodePlanner, StartingPointsAndTheirWarnings) {
  NodeWorld w(indexes());
  // The nodes carry both labels but no properties. The plans below follow from the query's shape
  // and the declared indexes, not from stored values.
  for (uint64_t id = 1; id <= 5; ++id) w.node(NodeWorld::Active, node_record(id, {1, 2}));
  const ReadView view = w.view();

  // No filter: the label index itself, no warnings.
  NodeQueryPlan p = plan(view, label_query({"a"}));
  EXPECT_EQ(root_source(p).canonical_key, "label:1");
  EXPECT_EQ(root_source(p).kind, NodeSourceKind::NodeLabelIndex);
  EXPECT_TRUE(p.warnings.empty());
  ASSERT_TRUE(p.anchor_estimate);
  EXPECT_EQ(p.anchor_estimate->estimated_candidates, 5u);

  // A filter no index serves: the fallback scan of the label.
  NodeQuery exists = label_query({"a"});
  // The property v does have an equality index on label 1, but that index answers for given values
  // and not for mere existence, so the planner falls back to scanning the label.
  exists.filter = NodeFilter::property_exists("v");
  p = plan(view, exists);
  EXPECT_EQ(root_source(p).canonical_key, "fallback_label:1");
  EXPECT_EQ(p.warnings, (std::vector<W>{W::UsingFallbackScan, W::VerifyOnlyFilter}));

  // Only the full scan.
  NodeQuery full;
  // The query names neither labels nor ids, so the full scan is the one starting point left to the
  // planner.
  full.allow_full_scan = true;
  full.filter = NodeFilter::property_exists("v");
  p = plan(view, full);
  EXPECT_EQ(root_source(p).kind, NodeSourceKind::FallbackFullNodeScan);
  EXPECT_EQ(p.warnings, (std::vector<W>{W::FullScanExplicitlyAllowed, W::VerifyOnlyFilter}));

  // Mode Any has no label context: the equality is verified only.
  NodeQuery any = label_query({"a", "b"}, LabelMatchMode::Any);
  any.filter = NodeFilter::property_equals("v", PropValue::integer(1));
  p = plan(view, any);
  EXPECT_EQ(root_source(p).canonical_key, "label_any:[1, 2]");
  EXPECT_EQ(p.warnings, (std::vector<W>{W::MissingReadyIndex, W::VerifyOnlyFilter}));

  // A filter that matches nothing, with an unknown label: no anchor, the warning kept.
  NodeQuery unknown = label_query({"a", "zz"});
  p = plan(view, unknown);
  EXPECT_TRUE(p.root.is_empty_result());
  EXPECT_FALSE(p.anchor_estimate);
  EXPECT_EQ(p.warnings, (std::vector<W>{W::UnknownNodeLabel}));
}

// Both sides of the limit are tested: with 16 ids the filter is left to verification, with 17 it
// is planned. Mode Any stays unplanned even at 17, because it gives the equality no label to look
// up an index for.
TEST(NodePlanner, ExplicitIdsPlanTheFilterOnlyAboveSixteen) {
  NodeWorld w(indexes());
  // Forty nodes, so that every id a case asks for exists and an empty root cannot come from
  // missing ids.
  for (uint64_t id = 1; id <= 40; ++id) {
    w.node(NodeWorld::Active, node_record(id, {1, 2}, props({{"v", PropValue::integer(id % 2)}})));
  }
  const ReadView view = w.view();
  struct Case {
    size_t ids;
    LabelMatchMode mode;
    std::vector<std::string> labels;
    bool planned;
  };
  const std::vector<Case> cases = {{16, LabelMatchMode::All, {"a"}, false},
                                   {17, LabelMatchMode::All, {"a"}, true},
                                   {17, LabelMatchMode::Any, {"a", "b"}, false}};
  for (const Case& c : cases) {
    NodeQuery q = label_query(c.labels, c.mode);
    for (uint64_t id = 1; id <= c.ids; ++id) q.ids.push_back(id);
    // Stored values of v are id % 2, so 0 or 1, and 7 matches nothing. That makes planning visible
    // from outside: if the filter was probed, the root is the empty result.
    q.filter = NodeFilter::property_equals("v", PropValue::integer(7));
    const NodeQueryPlan p = plan(view, q);
    // Planned, the equality proves the query empty; unplanned, the ids drive it.
    EXPECT_EQ(p.root.is_empty_result(), c.planned) << c.ids;
    if (!c.planned) {
      EXPECT_EQ(root_source(p).kind, NodeSourceKind::ExplicitIds);
      EXPECT_TRUE(p.warnings.empty());
    }
  }
}

// The data is lopsided on purpose: v = 1 is held by 10 of the 1010 nodes and w = 2 by all of them.
// One equality is thus a good driver and the other is no better than reading the whole label.
TEST(NodePlanner, BooleanBranches) {
  NodeWorld w(indexes());
  for (uint64_t id = 1; id <= 1010; ++id) {
    PropertyMap m;
    if (id <= 10) m.insert_or_assign("v", PropValue::integer(1));
    m.insert_or_assign("w", PropValue::integer(2));
    w.node(NodeWorld::Active, node_record(id, {1}, std::move(m)));
  }
  const ReadView view = w.view();

  // An And keeps the cheap equality and verifies the broad one.
  NodeQuery both = label_query({"a"});
  // Leaving out the broad side of an And is sound because every result must also be among the 10
  // candidates of v = 1, where w is then verified. The skipped index is still reported in the
  // warnings.
  both.filter = NodeFilter::all_of({NodeFilter::property_equals("v", PropValue::integer(1)),
                                    NodeFilter::property_equals("w", PropValue::integer(2))});
  NodeQueryPlan p = plan(view, both);
  EXPECT_EQ(root_source(p).kind, NodeSourceKind::PropertyEqualityIndex);
  EXPECT_EQ(root_source(p).estimate.estimated_candidates, 10u);
  EXPECT_EQ(p.warnings, (std::vector<W>{W::IndexSkippedAsBroad, W::VerifyOnlyFilter}));

  // Every branch proven empty: nothing to read.
  NodeQuery none = label_query({"a"});
  // Neither 5 nor 6 is stored. An Or is empty only when each of its branches is, so both have to
  // be proven absent.
  none.filter = NodeFilter::any_of({NodeFilter::property_equals("v", PropValue::integer(5)),
                                    NodeFilter::property_equals("v", PropValue::integer(6))});
  EXPECT_TRUE(plan(view, none).root.is_empty_result());

  // Two narrow branches: one union of both sources.
  NodeQuery two = label_query({"a"});
  // Both branches lead to the same ten nodes: 5 is absent from the data, and 1 is the value the
  // equality asks for. The check accepts a union or a single source as the root.
  two.filter = NodeFilter::any_of({NodeFilter::property_equals("v", PropValue::integer(1)),
                                   NodeFilter::property_in("v", {PropValue::integer(5), PropValue::integer(1)})});
  p = plan(view, two);
  EXPECT_TRUE(p.root.union_of() != nullptr || p.root.source() != nullptr);

  // A branch no index serves, and too many branches.
  NodeQuery exists = label_query({"a"});
  // One unserved branch is enough to give up the indexes for the whole Or. Reading v = 1 alone
  // would miss nodes that match through q, so the label has to be scanned.
  exists.filter = NodeFilter::any_of({NodeFilter::property_equals("v", PropValue::integer(1)),
                                      NodeFilter::property_exists("q")});
  p = plan(view, exists);
  EXPECT_EQ(root_source(p).kind, NodeSourceKind::FallbackNodeLabelScan);
  EXPECT_EQ(p.warnings, (std::vector<W>{W::UsingFallbackScan, W::VerifyOnlyFilter, W::BooleanBranchFallback}));

  NodeQuery wide = label_query({"a"});
  std::vector<NodeFilter> branches;
  // Values 0 to 256 make 257 branches. All but v = 1 are absent from the data, yet the number of
  // branches alone sends the whole Or to the fallback scan.
  for (int64_t v = 0; v < 257; ++v) branches.push_back(NodeFilter::property_equals("v", PropValue::integer(v)));
  wide.filter = NodeFilter::any_of(std::move(branches));
  p = plan(view, wide);
  EXPECT_EQ(p.warnings, (std::vector<W>{W::UsingFallbackScan, W::VerifyOnlyFilter,
                                        W::BooleanBranchFallback, W::PlanningProbeBudgetExceeded}));
}

TEST(NodePlanner, PropertyInCountsDistinctValuesAndProvesEmptiness) {
  NodeWorld w(indexes());
  w.node(NodeWorld::Active, node_record(1, {1}, props({{"v", PropValue::integer(1)}})));
  const ReadView view = w.view();
  NodeQuery q = label_query({"a"});
  std::vector<PropValue> values;
  // 100 to 356 is 257 distinct values, one more than the 256 that are planned further down. The
  // stored value 1 is not among them.
  for (int64_t v = 100; v < 357; ++v) values.push_back(PropValue::integer(v));
  q.filter = NodeFilter::property_in("v", values);
  EXPECT_EQ(plan(view, q).warnings,
            (std::vector<W>{W::UsingFallbackScan, W::VerifyOnlyFilter, W::PlanningProbeBudgetExceeded}));
  // 256 distinct values, each given twice (once as a float): planned, and all absent.
  values.resize(256);
  // The integer 100 and the float 100.0 compare equal and count once, so 512 entries still make
  // 256 distinct values. Counting entries instead would wrongly report the budget as exceeded.
  for (int64_t v = 100; v < 356; ++v) values.push_back(PropValue::floating(static_cast<double>(v)));
  q.filter = NodeFilter::property_in("v", values);
  const NodeQueryPlan p = plan(view, q);
  EXPECT_TRUE(p.root.is_empty_result());
  EXPECT_TRUE(p.warnings.empty());
}

// Over a label context of two labels, the label with an index wins and the other's missing
// index goes unreported; without any index the warning stays.
TEST(NodePlanner, LabelContextsTakeTheLabelThatCanServe) {
  for (const bool indexed : {true, false}) {
    // The index sits on label 2, the second label of the query, so a planner that tried the first
    // label and stopped would miss it.
    NodeWorld w(indexed ? std::vector<SecondaryIndexDeclaration>{node_index(kEq, Kind::Equality, 2, "v")}
                        : std::vector<SecondaryIndexDeclaration>{});
    for (uint64_t id = 1; id <= 30; ++id) {
      // Each value of v is held by 3 of the 30 nodes, for example 1 by nodes 1, 11 and 21, so the
      // index is clearly narrower than either label.
      w.node(NodeWorld::Active, node_record(id, {1, 2}, props({{"v", PropValue::integer(id % 10)}})));
    }
    const ReadView view = w.view();
    for (const bool in : {false, true}) {
      NodeQuery q = label_query({"a", "b"});
      q.filter = in ? NodeFilter::property_in("v", {PropValue::integer(1), PropValue::integer(2)})
                    : NodeFilter::property_equals("v", PropValue::integer(1));
      const NodeQueryPlan p = plan(view, q);
      if (indexed) {
        EXPECT_TRUE(plan_has_index_source(p.root)) << in;
        EXPECT_TRUE(p.warnings.empty()) << in;
      } else {
        // Both labels hold the same 30 nodes, so label 1 wins the fallback on a tie.
        EXPECT_EQ(root_source(p).canonical_key, "fallback_label:1") << in;
        EXPECT_EQ(p.warnings, (std::vector<W>{W::MissingReadyIndex, W::UsingFallbackScan, W::VerifyOnlyFilter}))
            << in;
      }
    }
  }
}

// A value of another numeric kind that compares equal is never proven absent.
TEST(NodePlanner, EqualityAcrossNumericKindsIsNotProvenEmpty) {
  // The same node is probed once in the active memtable and once in a sealed segment, since the
  // two count in different ways and grade their answers differently.
  for (const bool in_segment : {false, true}) {
    NodeWorld w(indexes());
    w.node(in_segment ? NodeWorld::Stage : NodeWorld::Active,
           node_record(1, {1}, props({{"v", PropValue::integer(1)}})));
    if (in_segment) w.seal();
    const ReadView view = w.view();
    for (const PropValue& v : {PropValue::integer(1), PropValue::uinteger(1), PropValue::floating(1.0)}) {
      const ProbeOutcome o = estimate_equality(view, 1, "v", v, std::nullopt);
      ASSERT_TRUE(o.candidate) << in_segment;
      const CandidateEstimate e = node_candidate_estimate(*o.candidate);
      EXPECT_EQ(e.estimated_candidates, 1u);
      EXPECT_FALSE(e.proven_empty);
      // The two places give the same number, but only the segment's answer is graded as directly
      // counted.
      EXPECT_EQ(e.directly_counted, in_segment);
    }
    const ProbeOutcome absent = estimate_equality(view, 1, "v", PropValue::floating(1.5), std::nullopt);
    ASSERT_TRUE(absent.candidate);
    // Absence of 1.5 is proven by the memtable alone. A segment still returns a candidate that is
    // not proven empty, so the plan keeps reading it.
    EXPECT_EQ(node_candidate_estimate(*absent.candidate).proven_empty, !in_segment);
  }
}

TEST(NodeEstimates, EqualityGradesAndCaps) {
  // Statistics for segment 1: 10 groups, two top hashes (50, 30), 100 postings.
  const uint64_t top_a = equality_value_hash(PropValue::integer(1));
  const uint64_t top_b = equality_value_hash(PropValue::integer(2));
  // Builds statistics that the stored data does not back up: the segment holds one node without v,
  // so an estimate of 50 can only come from here. The parameter adds postings to the top value and
  // to both totals alike, which leaves the remainder outside the top values at 20.
  const auto runtime_with = [&](uint64_t big) {
    auto runtime = std::make_shared<SecondaryIndexRuntime>();
    EqualityIndexRuntime& eq = runtime->equality_indexes[kEq];
    eq.index_id = kEq;
    eq.coverage.covered = {1};
    EqualityIndexSegmentStats s;
    s.total_postings = 100 + big;
    s.value_group_count = 10;
    s.top_values = {{top_a, 50 + big}, {top_b, 30}};
    s.top_postings = 80 + big;
    eq.segment_stats[1] = s;
    return runtime;
  };
  struct Case {
    const char* name;
    bool frozen;
    bool pruned;
    PropValue value;
    uint64_t estimate;
    uint8_t staleness, kind, confidence;
  };
  // The value 9 is not among the top hashes, so it gets an average share of the rest: 100 - 80 =
  // 20 postings over 10 - 2 = 8 groups is 2.5, rounded up to 3. The last two rows keep the 30 of
  // value 2 and differ only in their grades.
  const std::vector<Case> cases = {
      {"top, single exact segment", false, false, PropValue::integer(1), 50, 0, 1, 0},
      {"unseen hash", false, false, PropValue::integer(9), 3, 3, 2, 1},
      {"frozen memtable", true, false, PropValue::integer(2), 30, 1, 2, 2},
      {"frozen and pruned", true, true, PropValue::integer(2), 30, 2, 2, 3},
  };
  for (const Case& c : cases) {
    NodeWorld w(indexes());
    w.node(NodeWorld::Stage, node_record(1, {1}));
    w.seal();
    if (c.frozen) {
      // The frozen node has label 2, so it adds no candidates for label 1. It lowers the grades
      // merely because a memtable now exists beside the covered segment.
      w.node(NodeWorld::Active, node_record(2, {2}));
      w.freeze();
    }
    // Pruning leaves the estimate at 30 but worsens staleness from 1 to 2 and confidence from 2 to
    // 3, as the statistics do not account for it.
    if (c.pruned) w.prune("old", ResolvedPrunePolicy{1, std::nullopt, 3});
    w.set_runtime(runtime_with(0));
    const ProbeOutcome o = estimate_equality(w.view(), 1, "v", c.value, std::nullopt);
    ASSERT_TRUE(o.candidate) << c.name;
    const CandidateEstimate e = node_candidate_estimate(*o.candidate);
    EXPECT_EQ(e.estimated_candidates, c.estimate) << c.name;
    EXPECT_EQ(e.staleness, c.staleness) << c.name;
    EXPECT_EQ(e.estimate_kind, c.kind) << c.name;
    EXPECT_EQ(e.confidence, c.confidence) << c.name;
    EXPECT_FALSE(e.directly_counted) << c.name;
  }

  // 70000 exceeds even the confident cap; 5000 passes it only when confident.
  NodeWorld w(indexes());
  w.node(NodeWorld::Stage, node_record(1, {1}));
  w.seal();
  // The parameter is added to a base of 50, so this makes the top value exactly 70000, and the
  // next call makes it 5000.
  w.set_runtime(runtime_with(70000 - 50));
  EXPECT_EQ(estimate_equality(w.view(), 1, "v", PropValue::integer(1), std::nullopt).warning,
            W::CandidateCapExceeded);
  w.set_runtime(runtime_with(5000 - 50));
  EXPECT_TRUE(estimate_equality(w.view(), 1, "v", PropValue::integer(1), std::nullopt).candidate);
  // With the same statistics, 5000 candidates are refused once an anchor of 3000 offers a smaller
  // starting point.
  const CandidateEstimate anchor = CandidateEstimate::exact(3000);
  EXPECT_EQ(estimate_equality(w.view(), 1, "v", PropValue::integer(1), anchor).warning,
            W::CandidateCapExceeded);
}

// Here the 5000 matches are real and the sidecar counts them, yet they are refused where the same
// number from covering statistics was accepted. The raised cap depends on the grade of the
// estimate, not on its size alone.
TEST(NodeEstimates, SidecarCountsAreNotConfident) {
  NodeWorld w(indexes());
  for (uint64_t id = 1; id <= 5000; ++id) {
    w.node(NodeWorld::Stage, node_record(id, {1}, props({{"v", PropValue::integer(1)}})));
  }
  w.seal();
  const ProbeOutcome o = estimate_equality(w.view(), 1, "v", PropValue::integer(1), std::nullopt);
  EXPECT_EQ(o.warning, W::CandidateCapExceeded);
  EXPECT_FALSE(o.candidate);
}

TEST(NodeEstimates, UnusableIndexesAreVerifiedOnly) {
  // Still building: no probe at all.
  NodeWorld building({node_index(kEq, Kind::Equality, 1, "v", SecondaryIndexState::Building)});
  building.node(NodeWorld::Active, node_record(1, {1}, props({{"v", PropValue::integer(1)}})));
  ProbeOutcome o = estimate_equality(building.view(), 1, "v", PropValue::integer(1), std::nullopt);
  EXPECT_EQ(o.warning, W::MissingReadyIndex);
  EXPECT_FALSE(o.candidate);
  EXPECT_FALSE(o.report);

  // A segment written without the sidecar: not planned, and the index reported.
  NodeWorld missing(indexes());
  missing.node(NodeWorld::Stage, node_record(1, {1}, props({{"v", PropValue::integer(1)}})));
  // The argument false seals the segment without its sidecar. The index itself is declared ready,
  // so unlike the building index above it is named in a state report.
  missing.seal(false);
  NodeQuery q = label_query({"a"});
  q.filter = NodeFilter::property_equals("v", PropValue::integer(1));
  const NodeQueryPlan p = plan(missing.view(), q);
  EXPECT_EQ(root_source(p).kind, NodeSourceKind::FallbackNodeLabelScan);
  EXPECT_EQ(p.warnings, (std::vector<W>{W::MissingReadyIndex, W::UsingFallbackScan, W::VerifyOnlyFilter}));
  ASSERT_EQ(p.index_state_reports.size(), 1u);
  EXPECT_EQ(p.index_state_reports[0].index_id, kEq);
}

// One budget is passed through all the calls, and each expectation builds on what the earlier
// calls spent. Reordering or inserting a probe changes the later figures.
TEST(NodeEstimates, RangeAndTimestampProbesDrawOnTheBudget) {
  NodeWorld w(indexes());
  for (uint64_t id = 1; id <= 5000; ++id) {
    // Property r and the timestamp both equal the node id, so the size of an interval can be read
    // off its bounds.
    w.node(NodeWorld::Active,
           node_record(id, {1}, props({{"r", PropValue::integer(static_cast<int64_t>(id))}}),
                       static_cast<int64_t>(id)));
  }
  const ReadView view = w.view();
  PlanningBudget budget;
  const uint32_t one[] = {1};
  // The lower bound is included and the upper one excluded, so r runs from 10 to 19 and gives 10
  // candidates.
  const ProbeOutcome narrow = plan_range_over_labels(view, one, "r", RangeBound::included(PropValue::integer(10)),
                                                     RangeBound::excluded(PropValue::integer(20)), budget);
  ASSERT_TRUE(narrow.candidate);
  EXPECT_EQ(node_candidate_estimate(*narrow.candidate).estimated_candidates, 10u);
  // The memtable's own count is exact: nothing is probed.
  EXPECT_EQ(budget.remaining, kPlanningProbeBudget);

  // 5000 exact candidates pass the raised cap on their own; next to a smaller anchor they are held
  // to 4096, so the exact count runs and overflows its allowance.
  const ProbeOutcome wide = plan_range_over_labels(view, one, "r", RangeBound::included(PropValue::integer(0)),
                                                   std::nullopt, budget);
  ASSERT_TRUE(wide.candidate);
  EXPECT_EQ(node_candidate_estimate(*wide.candidate).estimated_candidates, 5000u);
  // The anchor travels in the budget and changes how the next probe is judged, so it is cleared
  // again before the calls that follow.
  budget.anchor = CandidateEstimate::exact(100);
  const ProbeOutcome held = plan_range_over_labels(view, one, "r", RangeBound::included(PropValue::integer(0)),
                                                   std::nullopt, budget);
  EXPECT_EQ(held.warning, W::RangeCandidateCapExceeded);
  EXPECT_EQ(budget.remaining, kPlanningProbeBudget - 4096);
  budget.anchor.reset();
  // An empty range needs no index.
  const ProbeOutcome empty = plan_range_over_labels(view, one, "unindexed", RangeBound::included(PropValue::integer(5)),
                                                    RangeBound::excluded(PropValue::integer(5)), budget);
  ASSERT_TRUE(empty.candidate);
  EXPECT_EQ(node_canonical_key(*empty.candidate), "range_empty:1:unindexed");
  EXPECT_TRUE(node_candidate_estimate(*empty.candidate).proven_empty);

  // No declared index is needed for timestamps. All 5000 nodes lie in the interval, which is more
  // than the probe allows.
  const ProbeOutcome times = plan_timestamp_over_labels(view, one, 0, 100000, budget);
  EXPECT_EQ(times.warning, W::TimestampCandidateCapExceeded);
  // Counting 4097 of them to see the overflow is charged in full.
  EXPECT_EQ(budget.remaining, kPlanningProbeBudget - 4096 - 4097);
  // With 100 left the count stops before it can decide, and what was left is used up. The next
  // call then fails even for an interval with a single match.
  budget.remaining = 100;
  EXPECT_EQ(plan_timestamp_over_labels(view, one, 0, 100000, budget).warning,
            W::PlanningProbeBudgetExceeded);
  EXPECT_EQ(budget.remaining, 0u);
  EXPECT_EQ(plan_timestamp_over_labels(view, one, 0, 1, budget).warning,
            W::PlanningProbeBudgetExceeded);
  // The budget is already at 0, yet the missing index is what gets reported: the index is looked
  // up before any budget is asked for.
  const ProbeOutcome no_index = plan_range_over_labels(view, std::span<const uint32_t>(one), "q",
                                                       std::nullopt, RangeBound::included(PropValue::integer(1)), budget);
  EXPECT_EQ(no_index.warning, W::MissingReadyIndex);
}

// Mixes three kinds of answer in one estimate: statistics for the covered segments, counting for
// the others and the memtable's own count. The budget shows which way was taken.
TEST(NodeEstimates, StatisticsAnswerForTheSegmentsTheyCover) {
  NodeWorld w(indexes());
  // Segment 1: updated_at 100, 200, 300 with r = 1, 2, 3; segment 2: 150 and 250.
  for (uint64_t id = 1; id <= 3; ++id) {
    w.node(NodeWorld::Stage, node_record(id, {1}, props({{"r", PropValue::integer(static_cast<int64_t>(id))}}),
                                         static_cast<int64_t>(100 * id)));
  }
  w.seal();
  w.node(NodeWorld::Stage, node_record(4, {1}, {}, 150));
  w.node(NodeWorld::Stage, node_record(5, {1}, {}, 250));
  w.seal();
  w.node(NodeWorld::Active, node_record(6, {1}, {}, 200));
  const auto runtime_covering = [](std::vector<uint64_t> covered) {
    auto runtime = std::make_shared<SecondaryIndexRuntime>();
    runtime->stats_coverage.covered = {1, 2};
    TimestampStatsAggregate& t = runtime->timestamp_aggregates[1];
    t.coverage.covered = covered;
    // The bucket ends are 100, 200 and 300 with one entry each. The interval from 150 to 250 cuts
    // into the last two and both count in full, giving 2 although only the node at 200 matches.
    // Estimates from buckets may be too high.
    t.segment_stats[1] = TimestampSegmentStats{100, 300, {{100, 1}, {200, 1}, {300, 1}}, 3};
    // The summary of segment 2 has no buckets. It is still exact for 150 to 250, because the
    // segment's whole span lies inside the interval.
    if (covered.size() == 2) t.segment_stats[2] = TimestampSegmentStats{150, 250, {}, 2};
    RangeIndexRuntime& r = runtime->range_indexes[kRange];
    // Nodes 4 and 5 hold no r, so candidates from segment 2 can only come from this made-up
    // summary. Its bounds are given in the index's encoded key form.
    r.segment_stats[2] = RangeIndexSegmentStats{{}, 3, encode_numeric_range_key(PropValue::integer(1)),
                                                encode_numeric_range_key(PropValue::integer(3))};
    return runtime;
  };
  const uint32_t one[] = {1};
  struct Case {
    const char* name;
    std::vector<uint64_t> covered;
    uint64_t budget;
    std::optional<uint64_t> estimate;
    std::optional<W> warning;
    uint64_t budget_after;
  };
  // [150, 250]: segment 1's buckets give 2 (two buckets cut into), segment 2 probed gives 2 (or 2
  // whole from its summary), the memtable 1.
  const std::vector<Case> cases = {
      {"one segment probed", {1}, 100, 5, std::nullopt, 98},
      {"both covered", {1, 2}, 100, 5, std::nullopt, 100},
      {"no budget for the probe", {1}, 0, std::nullopt, W::PlanningProbeBudgetExceeded, 0},
      {"no budget, nothing to probe", {1, 2}, 0, 5, std::nullopt, 0},
      {"budget below the probe", {1}, 1, std::nullopt, W::PlanningProbeBudgetExceeded, 0},
  };
  for (const Case& c : cases) {
    w.set_runtime(runtime_covering(c.covered));
    PlanningBudget budget;
    budget.remaining = c.budget;
    const ProbeOutcome o = plan_timestamp_over_labels(w.view(), one, 150, 250, budget);
    EXPECT_EQ(o.warning, c.warning) << c.name;
    EXPECT_EQ(budget.remaining, c.budget_after) << c.name;
    // Stops the test on a mismatch, so the candidate is dereferenced below only when there is one.
    ASSERT_EQ(o.candidate.has_value(), c.estimate.has_value()) << c.name;
    if (c.estimate) {
      EXPECT_EQ(node_candidate_estimate(*o.candidate).estimated_candidates, c.estimate) << c.name;
      EXPECT_EQ(node_canonical_key(*o.candidate), "time:1:150:250") << c.name;
    }
  }

  // Range statistics of segment 2 answer for it; segment 1 has none, so its sidecar is counted;
  // neither needs the exact count, so the budget is untouched.
  w.set_runtime(runtime_covering({1}));
  PlanningBudget budget;
  const ProbeOutcome r = plan_range_over_labels(w.view(), one, "r", RangeBound::included(PropValue::integer(2)),
                                                std::nullopt, budget);
  ASSERT_TRUE(r.candidate);
  // Segment 1 counts r = 2, 3; segment 2's summary [1, 3] is cut into and has no buckets: all 3.
  EXPECT_EQ(node_candidate_estimate(*r.candidate).estimated_candidates, 5u);
  EXPECT_EQ(budget.remaining, kPlanningProbeBudget);
}

TEST(NodeEstimates, LabelSetsAndTheFullScan) {
  NodeWorld w;
  // Label 1 ends up with nodes 1, 2 and 7, and label 2 with nodes 3 to 7.
  for (uint64_t id = 1; id <= 6; ++id) w.node(NodeWorld::Active, node_record(id, {id <= 2 ? 1u : 2u}));
  w.node(NodeWorld::Active, node_record(7, {1, 2}));
  const ReadView view = w.view();
  const uint32_t both[] = {1, 2};
  const LabelSetEstimate all = estimate_label_set(view, both, LabelMatchMode::All);
  // Mode All is driven by the smaller label. Its 3 nodes are an upper bound, as only node 7
  // carries both labels.
  EXPECT_EQ(all.driver, 1u);
  EXPECT_EQ(all.estimate.estimated_candidates, 3u);
  EXPECT_EQ(all.estimate.estimate_kind, 3);
  const LabelSetEstimate any = estimate_label_set(view, both, LabelMatchMode::Any);
  // Mode Any adds the labels up, 3 + 5 = 8, and counts node 7 twice. The sum may therefore exceed
  // the 7 nodes there are, and no single label can drive the read.
  EXPECT_EQ(any.estimate.estimated_candidates, 8u);
  EXPECT_FALSE(any.driver);
  EXPECT_EQ(estimate_full_node_scan(view), CandidateEstimate::exact(7));
}

TEST(NodePlanner, DeepFiltersBuiltElsewhereAreRefused) {
  NodeWorld w;
  const ReadView view = w.view();
  NormalizedNodeQuery q;
  q.allow_full_scan = true;
  // The normalised filter is built directly, so the planner has to enforce the depth limit itself.
  // The property test is one level and 256 negations bring it to 257.
  NormalizedNodeFilter f = NormalizedNodeFilter::property_exists("v");
  for (int i = 0; i < 256; ++i) f = NormalizedNodeFilter::negation(std::move(f));
  // Copies the filter, because f is taken apart again below to get at its inner tree.
  q.filter = f;
  try {
    plan_node_query(view, q);
    FAIL() << "a tree of depth 257 was planned";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.display(),
              "invalid operation: node filter nesting exceeds the maximum depth of 256");
  }
  // Taking off the outermost negation leaves a depth of exactly 256, which must still be planned.
  q.filter = std::get<NormalizedNodeFilter::Not>(f.node()).child();
  EXPECT_NO_THROW(plan_node_query(view, q));
}

}  // namespace
}  // namespace quarvelle
