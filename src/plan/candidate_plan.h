// Candidate plans: the trees of candidate sources (combined by intersection and union) from which
// the node and edge query executors collect ids before verifying each against its newest record.
// A planner describes every alternative as such a tree and keeps the one whose cost record orders
// first. Everything here is a pure function of the tree; the node and edge planners differ only in
// their source type, given to the templates through `PlanTraits`.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "access/candidate_estimate.h"
#include "core/prop_value.h"
#include "read/edge_candidates.h"

namespace quarvelle {

// Distinct values a property-in predicate is planned through an index for at most, on either side.
inline constexpr size_t kMaxInValues = 256;

// The distinct values of a property-in predicate, ascending by canonical form. A normalised
// predicate already holds them so, with their forms in `keys`; only one built without the forms
// is ordered here.
std::vector<const PropValue*> distinct_in_values(std::span<const PropValue> values,
                                                 std::span<const ByteBuffer> keys);

// The byte values are the plan's.
enum class NodeSourceKind : uint8_t {
  ExplicitIds = 0,
  KeyLookup = 1,
  NodeLabelIndex = 2,
  PropertyEqualityIndex = 3,
  PropertyRangeIndex = 4,
  TimestampIndex = 5,
  FallbackNodeLabelScan = 6,
  FallbackFullNodeScan = 7,
};

// The plan nodes of explain output, by position.
enum class QueryPlanNode : uint8_t {
  ExplicitIds = 0,
  KeyLookup = 1,
  NodeLabelIndex = 2,
  NodeLabelAnyIndex = 3,
  PropertyEqualityIndex = 4,
  PropertyRangeIndex = 5,
  TimestampIndex = 6,
  AdjacencyExpansion = 7,
  ExplicitEdgeIds = 8,
  EdgeLabelIndex = 9,
  EdgeTripleIndex = 10,
  EdgeEndpointAdjacency = 11,
  EdgeWeightIndex = 12,
  EdgeUpdatedAtIndex = 13,
  EdgeValidityIndex = 14,
  EdgeMetadataScan = 15,
  EdgePropertyEqualityIndex = 16,
  EdgePropertyRangeIndex = 17,
  Intersect = 18,
  Union = 19,
  VerifyNodeFilter = 20,
  VerifyEdgeFilter = 21,
  VerifyEdgePredicates = 22,
  FallbackNodeLabelScan = 23,
  FallbackFullNodeScan = 24,
  FallbackEdgeLabelScan = 25,
  FallbackFullEdgeScan = 26,
  EmptyResult = 27,
};

// The fixed price of a source kind: work = estimate x per_candidate + fixed.
struct SourceKindCosts {
  uint64_t fixed = 0;
  uint64_t per_candidate = 0;
  uint64_t source_rank = 0;
  QueryPlanNode explain = QueryPlanNode::EmptyResult;
};

const SourceKindCosts& node_source_kind_costs(NodeSourceKind kind);
const SourceKindCosts& edge_source_kind_costs(EdgeSourceKind kind);

// The record by which alternatives are compared; built afresh for every comparison.
struct CandidateCost {
  std::optional<uint64_t> estimated_candidates;
  std::string canonical_key;
  uint64_t estimated_work = 0;
  uint64_t source_rank = 0;
  uint8_t estimate_kind = 0;
  uint8_t confidence = 0;
  uint8_t staleness = 0;
  uint8_t materialization = 0;
};

// Strictly-before in the node order: work, candidates (unknown last), estimate kind, confidence,
// staleness, materialization, source rank, canonical key bytewise.
bool node_cost_less(const CandidateCost& a, const CandidateCost& b);
// The edge planner weighs confidence and staleness before the estimate kind; otherwise the same.
bool edge_cost_less(const CandidateCost& a, const CandidateCost& b);

template <class Source>
struct CandidatePlan {
  struct EmptyResult {};
  struct Intersect {
    std::vector<CandidatePlan> inputs;
  };
  struct Union {
    std::vector<CandidatePlan> inputs;
  };
  std::variant<EmptyResult, Source, Intersect, Union> node;

  bool is_empty_result() const { return std::holds_alternative<EmptyResult>(node); }
  const Source* source() const { return std::get_if<Source>(&node); }
  const Intersect* intersect() const { return std::get_if<Intersect>(&node); }
  const Union* union_of() const { return std::get_if<Union>(&node); }
};

// What a planner's source type tells the generic functions. A specialisation provides:
//   static const SourceKindCosts& costs(const Source&);
//   static uint8_t materialization(const Source&);     // 1 to 5, by payload
//   static CandidateEstimate combined(std::optional<uint64_t> count);  // ranks of a combination
//   static constexpr std::string_view and_prefix, or_prefix, empty_key;
// and Source has `estimate` (CandidateEstimate) and `canonical_key` (std::string).
template <class Source>
struct PlanTraits;

namespace plan_detail {

inline constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
inline uint64_t add_sat(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }
inline uint64_t mul_sat(uint64_t a, uint64_t b) {
  return a != 0 && b > kMax / a ? kMax : a * b;
}

}  // namespace plan_detail

template <class Source>
CandidateEstimate plan_estimate(const CandidatePlan<Source>& plan) {
  using Traits = PlanTraits<Source>;
  using Plan = CandidatePlan<Source>;
  if (plan.is_empty_result()) return CandidateEstimate::exact(0);
  if (const Source* source = plan.source()) return source->estimate;
  if (const auto* all = plan.intersect()) {
    std::optional<uint64_t> smallest;
    for (const Plan& input : all->inputs) {
      const std::optional<uint64_t> n = plan_estimate(input).estimated_candidates;
      if (n && (!smallest || *n < *smallest)) smallest = n;
    }
    return Traits::combined(smallest);
  }
  uint64_t sum = 0;
  for (const Plan& input : plan.union_of()->inputs) {
    const std::optional<uint64_t> n = plan_estimate(input).estimated_candidates;
    if (!n) return Traits::combined(std::nullopt);
    sum = plan_detail::add_sat(sum, *n);
  }
  return Traits::combined(sum);
}

template <class Source>
uint64_t plan_estimated_work(const CandidatePlan<Source>& plan) {
  using plan_detail::add_sat;
  using plan_detail::kMax;
  using plan_detail::mul_sat;
  if (plan.is_empty_result()) return 0;
  if (const Source* source = plan.source()) {
    const std::optional<uint64_t>& n = source->estimate.estimated_candidates;
    if (!n) return kMax;
    const SourceKindCosts& costs = PlanTraits<Source>::costs(*source);
    return add_sat(mul_sat(*n, costs.per_candidate), costs.fixed);
  }
  if (!plan_estimate(plan).estimated_candidates) return kMax;
  const auto& inputs = plan.intersect() ? plan.intersect()->inputs : plan.union_of()->inputs;
  uint64_t work = 16;
  for (const CandidatePlan<Source>& input : inputs) {
    const std::optional<uint64_t> n = plan_estimate(input).estimated_candidates;
    constexpr uint64_t kUnknownInput = (uint64_t{1} << 63) - 2;
    work = add_sat(work, !n ? kUnknownInput : *n >= (uint64_t{1} << 63) ? kMax : 2 * *n);
  }
  return work;
}

template <class Source>
uint64_t plan_source_rank(const CandidatePlan<Source>& plan) {
  if (plan.is_empty_result()) return 0;
  if (const Source* source = plan.source()) return PlanTraits<Source>::costs(*source).source_rank;
  if (const auto* all = plan.intersect()) {
    uint64_t rank = plan_detail::kMax;
    for (const CandidatePlan<Source>& input : all->inputs) {
      rank = std::min(rank, plan_source_rank(input));
    }
    return rank;
  }
  return 4;
}

template <class Source>
uint8_t plan_materialization(const CandidatePlan<Source>& plan) {
  if (plan.is_empty_result()) return 0;
  if (const Source* source = plan.source()) return PlanTraits<Source>::materialization(*source);
  return 4;
}

template <class Source>
void append_plan_canonical_key(std::string& out, const CandidatePlan<Source>& plan) {
  using Traits = PlanTraits<Source>;
  if (plan.is_empty_result()) {
    out += Traits::empty_key;
    return;
  }
  if (const Source* source = plan.source()) {
    out += source->canonical_key;
    return;
  }
  const bool all = plan.intersect() != nullptr;
  out += all ? Traits::and_prefix : Traits::or_prefix;
  for (const CandidatePlan<Source>& input : all ? plan.intersect()->inputs
                                                : plan.union_of()->inputs) {
    append_plan_canonical_key(out, input);
    out += '|';
  }
}

template <class Source>
std::string plan_canonical_key(const CandidatePlan<Source>& plan) {
  std::string out;
  append_plan_canonical_key(out, plan);
  return out;
}

// The cost record without its canonical key: the key names every source in text, and only a
// comparison of two records equal in every other rank reads it.
template <class Source>
CandidateCost plan_cost_without_key(const CandidatePlan<Source>& plan) {
  const CandidateEstimate estimate = plan_estimate(plan);
  CandidateCost cost;
  cost.estimated_candidates = estimate.estimated_candidates;
  cost.estimated_work = plan_estimated_work(plan);
  cost.source_rank = plan_source_rank(plan);
  cost.estimate_kind = estimate.estimate_kind;
  cost.confidence = estimate.confidence;
  cost.staleness = estimate.staleness;
  cost.materialization = plan_materialization(plan);
  return cost;
}

template <class Source>
CandidateCost plan_cost(const CandidatePlan<Source>& plan) {
  CandidateCost cost = plan_cost_without_key(plan);
  cost.canonical_key = plan_canonical_key(plan);
  return cost;
}

}  // namespace quarvelle
