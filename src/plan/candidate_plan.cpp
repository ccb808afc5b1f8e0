/*
 * Prices and orders the alternatives a planner weighs, and prepares the value list of a
 * property-in predicate. The two constant tables give each source kind its fixed cost,
 * per-candidate cost, rank and explain node; the plan templates turn these into a cost record. The
 * two comparisons then order such records, lowest first, and differ only in how early the estimate
 * kind counts. Nothing here keeps mutable state.
 */
#include "plan/candidate_plan.h"

#include <array>
#include <tuple>

#include "core/numeric.h"

namespace quarvelle {

std::vector<const PropValue*> distinct_in_values(std::span<const PropValue> values,
                                                 std::span<const ByteBuffer> keys) {
  std::vector<const PropValue*> out;
  out.reserve(values.size());
  // Only the counts are compared, so the values pass through in their given order; two empty spans
  // also end here.
  if (keys.size() == values.size()) {
    for (const PropValue& value : values) out.push_back(&value);
    return out;
  }
  // Stable by position, so of values with one form (3, 3u, 3.0) the one given first stays.
  std::vector<std::pair<ByteBuffer, size_t>> forms;
  forms.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) forms.emplace_back(canonical_numeric_form(values[i]), i);
  std::sort(forms.begin(), forms.end());
  for (size_t i = 0; i < forms.size(); ++i) {
    // Pointers lead into the caller's values, which must outlive the result: {3, 1, 3.0} yields 1
    // and the first 3.
    if (i == 0 || forms[i].first != forms[i - 1].first) out.push_back(&values[forms[i].second]);
  }
  return out;
}

namespace {

using P = QueryPlanNode;

// Indexed by enum value, so rows must follow NodeSourceKind. Ten candidates cost 10 x 2 + 8 = 28
// by PropertyEqualityIndex, 10 x 4 + 64 = 104 by FallbackFullNodeScan.
constexpr std::array<SourceKindCosts, 8> kNodeKindCosts = {{
    {1, 1, 0, P::ExplicitIds},
    {2, 1, 1, P::KeyLookup},
    {24, 3, 5, P::NodeLabelIndex},
    {8, 2, 2, P::PropertyEqualityIndex},
    {12, 2, 3, P::PropertyRangeIndex},
    {12, 2, 4, P::TimestampIndex},
    {24, 3, 6, P::FallbackNodeLabelScan},
    {64, 4, 7, P::FallbackFullNodeScan},
}};

// Rows follow EdgeSourceKind's numeric values; several kinds share an explain node, so that node
// does not identify the kind.
constexpr std::array<SourceKindCosts, 14> kEdgeKindCosts = {{
    {1, 1, 0, P::ExplicitEdgeIds},
    {24, 3, 5, P::EdgeLabelIndex},
    {2, 1, 1, P::EdgeTripleIndex},
    {8, 2, 2, P::EdgeEndpointAdjacency},
    {8, 2, 2, P::EdgeEndpointAdjacency},
    {8, 2, 3, P::EdgeEndpointAdjacency},
    {12, 2, 4, P::EdgeWeightIndex},
    {12, 2, 4, P::EdgeUpdatedAtIndex},
    {12, 2, 4, P::EdgeValidityIndex},
    {12, 2, 4, P::EdgeValidityIndex},
    {24, 3, 6, P::EdgeMetadataScan},
    {8, 2, 4, P::EdgePropertyEqualityIndex},
    {12, 2, 4, P::EdgePropertyRangeIndex},
    {64, 4, 7, P::FallbackFullEdgeScan},
}};

uint64_t candidates_or_max(const CandidateCost& c) {
  return c.estimated_candidates.value_or(plan_detail::kMax);
}

}  // namespace

const SourceKindCosts& node_source_kind_costs(NodeSourceKind kind) {
  return kNodeKindCosts[static_cast<size_t>(kind)];
}

const SourceKindCosts& edge_source_kind_costs(EdgeSourceKind kind) {
  return kEdgeKindCosts[static_cast<size_t>(kind)];
}

bool node_cost_less(const CandidateCost& a, const CandidateCost& b) {
  const auto ranks = [](const CandidateCost& c) {
    return std::tuple(c.estimated_work, candidates_or_max(c), c.estimate_kind, c.confidence,
                      c.staleness, c.materialization, c.source_rank);
  };
  // Keys matter only on a full tie, so records built without them suffice until then.
  if (ranks(a) != ranks(b)) return ranks(a) < ranks(b);
  return a.canonical_key < b.canonical_key;
}

// With work and candidates equal, confidence 0 and estimate kind 1 goes before confidence 1 and
// kind 0 here, but after it in node_cost_less.
bool edge_cost_less(const CandidateCost& a, const CandidateCost& b) {
  const auto ranks = [](const CandidateCost& c) {
    return std::tuple(c.estimated_work, candidates_or_max(c), c.confidence, c.staleness,
                      c.estimate_kind, c.materialization, c.source_rank);
  };
  if (ranks(a) != ranks(b)) return ranks(a) < ranks(b);
  return a.canonical_key < b.canonical_key;
}

}  // namespace quarvelle
