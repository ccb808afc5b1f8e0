/*
 * Checks how candidate plans are costed, ranked, keyed and ordered, and how lists of values are
 * reduced to distinct ones. A small source type is plugged into the generic plan template through
 * a traits specialization, and short helpers build trees of leaves, intersections and unions from
 * it. Each test passes such trees, or cost records taken from them, to the library functions and
 * compares the results with fixed numbers. Those numbers depend on the library's own cost tables,
 * so a change to a table shows up here.
 */
#include "plan/candidate_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/numeric.h"

namespace quarvelle {
namespace {

struct TestSource {
  CandidateEstimate estimate;
  std::string canonical_key;
  NodeSourceKind kind = NodeSourceKind::ExplicitIds;
};

}  // namespace

// The unnamed namespace is closed around this because a specialization must be declared in a
// namespace that encloses the primary template. It must also come before the first use that
// instantiates the plan.
template <>
struct PlanTraits<TestSource> {
  // Uses the library's table for node kinds, so the work figures below test that table as well as
  // the combining rules.
  static const SourceKindCosts& costs(const TestSource& s) { return node_source_kind_costs(s.kind); }
  static uint8_t materialization(const TestSource&) { return 5; }
  // Metadata given to a combined plan: a known total gets 3, 3, 2 and an unknown one 3, 4, 4.
  static CandidateEstimate combined(std::optional<uint64_t> n) {
    return n ? CandidateEstimate{n, false, false, 3, 3, 2}
             : CandidateEstimate{std::nullopt, false, false, 3, 4, 4};
  }
  static constexpr std::string_view and_prefix = "and:";
  static constexpr std::string_view or_prefix = "or:";
  static constexpr std::string_view empty_key = "empty";
};

namespace {

using Plan = CandidatePlan<TestSource>;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

Plan leaf(std::optional<uint64_t> n, NodeSourceKind kind = NodeSourceKind::NodeLabelIndex,
          std::string key = "label:1") {
  CandidateEstimate e;
  e.estimated_candidates = n;
  return Plan{TestSource{e, std::move(key), kind}};
}
Plan all_of(std::vector<Plan> inputs) { return Plan{Plan::Intersect{std::move(inputs)}}; }
Plan any_of(std::vector<Plan> inputs) { return Plan{Plan::Union{std::move(inputs)}}; }

TEST(CandidatePlan, WorkOfSourcesAndCombinations) {
  struct Case {
    const char* name;
    Plan plan;
    std::optional<uint64_t> estimate;
    // Work saturates at kMax, which is also the result for a source without an estimate.
    uint64_t work;
  };
  // Combining costs 16 plus two per input candidate: for inputs of 5 and 100 that is 16 + 10 + 200
  // = 226. An intersection takes the smallest known estimate and a union the sum, unknown as soon
  // as one input is. A single unknown input to an intersection adds 2^63 - 2, which still fits; a
  // second one overflows, so the work stops at kMax.
  const std::vector<Case> cases = {
      {"ids", leaf(10, NodeSourceKind::ExplicitIds), 10, 11},
      {"label", leaf(10, NodeSourceKind::NodeLabelIndex), 10, 54},
      {"full scan", leaf(10, NodeSourceKind::FallbackFullNodeScan), 10, 104},
      {"unknown source", leaf(std::nullopt), std::nullopt, kMax},
      {"saturating source", leaf(kMax / 2), kMax / 2, kMax},
      {"intersect", all_of({leaf(5), leaf(100)}), 5, 226},
      {"intersect, one unknown", all_of({leaf(5), leaf(std::nullopt)}), 5,
       16 + 10 + 9223372036854775806u},
      {"intersect, two unknown", all_of({leaf(5), leaf(std::nullopt), leaf(std::nullopt)}), 5,
       kMax},
      {"intersect, huge input", all_of({leaf(5), leaf(uint64_t{1} << 63)}), 5, kMax},
      {"union", any_of({leaf(5), leaf(100)}), 105, 226},
      {"union, one unknown", any_of({leaf(5), leaf(std::nullopt)}), std::nullopt, kMax},
      {"empty intersect", all_of({}), std::nullopt, kMax},
      {"empty union", any_of({}), 0, 16},
      {"empty result", Plan{Plan::EmptyResult{}}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_estimate(c.plan).estimated_candidates, c.estimate);
    EXPECT_EQ(plan_estimated_work(c.plan), c.work);
  }
  EXPECT_TRUE(plan_estimate(Plan{Plan::EmptyResult{}}).proven_empty);
  // An intersection takes the best rank among its inputs, so with no inputs it stays at kMax. A
  // union does not pass on its input's rank: one key lookup gives 4, not 1.
  EXPECT_EQ(plan_source_rank(all_of({})), kMax);
  EXPECT_EQ(plan_source_rank(all_of({leaf(1, NodeSourceKind::KeyLookup), leaf(1)})), 1u);
  EXPECT_EQ(plan_source_rank(any_of({leaf(1, NodeSourceKind::KeyLookup)})), 4u);
  const CandidateEstimate unknown = plan_estimate(all_of({}));
  EXPECT_EQ(std::tuple(unknown.staleness, unknown.estimate_kind, unknown.confidence),
            std::tuple(3, 4, 4));
}

TEST(CandidatePlan, EdgeKindTables) {
  // Folds both table entries into one figure, the work for 100 candidates.
  EXPECT_EQ(edge_source_kind_costs(EdgeSourceKind::FallbackFullEdgeScan).per_candidate * 100 +
                edge_source_kind_costs(EdgeSourceKind::FallbackFullEdgeScan).fixed,
            464u);
  EXPECT_EQ(edge_source_kind_costs(EdgeSourceKind::FallbackFullEdgeScan).source_rank, 7u);
  const SourceKindCosts& triple = edge_source_kind_costs(EdgeSourceKind::EdgeTripleIndex);
  EXPECT_EQ(triple.per_candidate + triple.fixed, 3u);
  EXPECT_EQ(triple.source_rank, 1u);
  EXPECT_EQ(edge_source_kind_costs(EdgeSourceKind::EdgeValidToIndex).explain,
            QueryPlanNode::EdgeValidityIndex);
}

TEST(CandidatePlan, CanonicalKeysAndOrder) {
  const Plan ids = leaf(1, NodeSourceKind::ExplicitIds, "ids");
  const Plan keys = leaf(1, NodeSourceKind::KeyLookup, "keys");
  // Every input key is followed by a bar, the last one too, and inputs keep their given order.
  EXPECT_EQ(plan_canonical_key(all_of({ids, keys})), "and:ids|keys|");
  EXPECT_EQ(plan_canonical_key(any_of({ids, keys})), "or:ids|keys|");
  EXPECT_EQ(plan_canonical_key(Plan{Plan::EmptyResult{}}), "empty");

  // Equal in everything but the key: bytewise, so label 12 orders before label 3.
  const CandidateCost twelve = plan_cost(leaf(10, NodeSourceKind::NodeLabelIndex, "label:12"));
  const CandidateCost three = plan_cost(leaf(10, NodeSourceKind::NodeLabelIndex, "label:3"));
  EXPECT_TRUE(node_cost_less(twelve, three));
  EXPECT_FALSE(node_cost_less(three, twelve));
  // The order is strict: a cost is not less than itself, as sorting algorithms require.
  EXPECT_FALSE(node_cost_less(three, three));

  // The two orders differ in where the estimate kind stands.
  CandidateCost a = three, b = three;
  // Each copy changes one field, and the two comparators then answer in opposite ways for the same
  // pair, so they are not interchangeable.
  a.estimate_kind = 1;
  b.confidence = 1;
  EXPECT_TRUE(node_cost_less(b, a));
  EXPECT_TRUE(edge_cost_less(a, b));
  // An unknown estimate counts as the largest.
  CandidateCost known = three, unknown = three;
  unknown.estimated_candidates.reset();
  known.estimated_candidates = kMax - 1;
  EXPECT_TRUE(node_cost_less(known, unknown));
}

}  // namespace
}  // namespace quarvelle

namespace quarvelle {
namespace {

// Values without their canonical forms are ordered and purged here (1, 1u and 1.0 are one value,
// the first given stays); values that come with their forms are taken as they are.
TEST(CandidatePlan, DistinctInValues) {
  const std::vector<PropValue> values{PropValue::string("b"), PropValue::integer(1),
                                      PropValue::floating(1.0), PropValue::string("b"),
                                      PropValue::uinteger(1)};
  // The result points into the input vector, so that vector must outlive it.
  const std::vector<const PropValue*> distinct = distinct_in_values(values, {});
  ASSERT_EQ(distinct.size(), 2u);
  // The expected order is computed from the canonical forms, not written down, so the test holds
  // whichever form sorts first.
  const bool number_first = canonical_numeric_form(values[1]) < canonical_numeric_form(values[0]);
  EXPECT_EQ(distinct[0], number_first ? &values[1] : &values[0]);
  EXPECT_EQ(distinct[1], number_first ? &values[0] : &values[1]);

  // The forms descend and the values are equal, so sorting or removing duplicates would change the
  // result; both entries must survive.
  const std::vector<ByteBuffer> forms{ByteBuffer{2}, ByteBuffer{1}};
  const std::vector<PropValue> given{PropValue::integer(5), PropValue::integer(5)};
  const std::vector<const PropValue*> kept = distinct_in_values(given, forms);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], &given[0]);
}

}  // namespace
}  // namespace quarvelle
