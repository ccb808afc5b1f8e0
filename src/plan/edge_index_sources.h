// The candidate sources of the leaf predicates of an edge filter: the declared equality and range
// indexes of edge properties (PropertyEquals, PropertyIn, PropertyRange) and the weight and time
// indexes, with the metadata scan where a segment lacks one. Each source carries an estimate
// counted from memtable indexes, segment index components and declared-index sidecars; nothing
// here reads an edge record.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "plan/edge_plan.h"
#include "query/edge_filter.h"

namespace quarvelle {

// What planning one filter node gave: a plan, proof that nothing matches, or no candidate; the
// residual flag says the plan does not cover the whole node.
struct EdgeSubResult {
  enum class Kind : uint8_t { Plan, Empty, None };
  Kind kind = Kind::None;
  EdgePlan plan;
  bool residual = false;

  static EdgeSubResult none(bool residual) { return {Kind::None, {}, residual}; }
  static EdgeSubResult empty(bool residual = false) { return {Kind::Empty, {}, residual}; }
  static EdgeSubResult of(EdgePlan plan, bool residual = false) {
    return {Kind::Plan, std::move(plan), residual};
  }
};

// Whether every segment holding edges has each of the four metadata indexes; all false with no
// such segment. Each is worked out at its first question: most plans ask none or one of them,
// and each answer looks up a component status per segment.
class EdgeIndexAvailability {
 public:
  explicit EdgeIndexAvailability(const SourceList& list) : list_(&list) {}
  bool weight() { return answer(kWeight); }
  bool updated_at() { return answer(kUpdatedAt); }
  bool valid_from() { return answer(kValidFrom); }
  bool valid_to() { return answer(kValidTo); }

 private:
  enum Index { kWeight, kUpdatedAt, kValidFrom, kValidTo };
  bool answer(Index index);
  const SourceList* list_;
  std::optional<bool> known_[4];
};

// The shared state of one planning run.
struct EdgePlanContext {
  const ReadView& view;
  SourceList list;
  const NormalizedEdgeQuery& query;
  std::optional<CandidateEstimate> anchor;
  EdgeIndexAvailability available;
  uint64_t probe_budget = kEdgeProbeBudget;
  std::vector<PlanWarning>& warnings;
  std::vector<IndexStateReport>& reports;
};

// WeightRange, UpdatedAtRange, ValidAt, ValidFromRange, ValidToRange; never residual.
EdgeSubResult plan_edge_metadata_source(EdgePlanContext& ctx, const NormalizedEdgeFilter& leaf);
EdgeSubResult plan_edge_property_equals(EdgePlanContext& ctx,
                                        const NormalizedEdgeFilter::PropertyEquals& leaf);
EdgeSubResult plan_edge_property_in(EdgePlanContext& ctx, const NormalizedEdgeFilter::PropertyIn& leaf);
EdgeSubResult plan_edge_property_range(EdgePlanContext& ctx,
                                       const NormalizedEdgeFilter::PropertyRange& leaf);

}  // namespace quarvelle
