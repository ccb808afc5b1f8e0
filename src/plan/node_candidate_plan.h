// The node side of candidate plans: what one node candidate source reads (its payload), the
// source itself with its estimate, canonical key and kind, the plan trees built from such
// sources, their estimates, costs and order, the node planner's result, and the two tests the
// explain of a node query asks of a plan.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/label_set.h"
#include "core/numeric.h"
#include "core/prop_value.h"
#include "plan/candidate_plan.h"
#include "query/plan_warning.h"
#include "segment/index_state_report.h"

namespace quarvelle {

// What the executor reads for one source; the variant order is the payload's declared order.
struct NodeIdsPayload {
  std::vector<uint64_t> ids;  // ascending, distinct
};
// The keys themselves are the query's.
struct NodeKeysPayload {};
struct NodeLabelPayload {
  uint32_t label_id = 0;
};
// Labels in mode Any: a node carrying any of them.
struct NodeLabelSetPayload {
  NodeLabelSet labels;
};
struct NodeEqualityPayload {
  std::string key;
  PropValue value;
  uint64_t index_id = 0;
};
struct NodeRangePayload {
  std::string key;
  std::optional<RangeBound> lower;
  std::optional<RangeBound> upper;
  uint64_t index_id = 0;
};
// A node updated_at window, both ends inclusive, over one label's time index.
struct NodeTimestampPayload {
  uint32_t label_id = 0;
  int64_t lower_ms = 0;
  int64_t upper_ms = 0;
};
struct NodeFallbackLabelPayload {
  uint32_t label_id = 0;
};
struct NodeFullScanPayload {};

using NodeSourcePayload =
    std::variant<NodeIdsPayload, NodeKeysPayload, NodeLabelPayload, NodeLabelSetPayload,
                 NodeEqualityPayload, NodeRangePayload, NodeTimestampPayload,
                 NodeFallbackLabelPayload, NodeFullScanPayload>;

struct NodeSource {
  CandidateEstimate estimate;
  NodeSourcePayload payload;
  std::string canonical_key;
  NodeSourceKind kind = NodeSourceKind::ExplicitIds;
};

template <>
struct PlanTraits<NodeSource> {
  static const SourceKindCosts& costs(const NodeSource& source) {
    return node_source_kind_costs(source.kind);
  }
  static uint8_t materialization(const NodeSource& source);
  // A label source over an any-label set shows as the any-label index.
  static QueryPlanNode explain(const NodeSource& source) {
    if (std::holds_alternative<NodeLabelSetPayload>(source.payload)) {
      return QueryPlanNode::NodeLabelAnyIndex;
    }
    return node_source_kind_costs(source.kind).explain;
  }
  static CandidateEstimate combined(std::optional<uint64_t> count) {
    if (!count) return {std::nullopt, false, false, 3, 4, 4};
    return {count, false, false, 3, 3, 2};
  }
  static constexpr std::string_view and_prefix = "and:";
  static constexpr std::string_view or_prefix = "or:";
  static constexpr std::string_view empty_key = "empty";
};

using NodeCandidatePlan = CandidatePlan<NodeSource>;

inline NodeCandidatePlan node_plan_of(NodeSource source) {
  return NodeCandidatePlan{std::move(source)};
}
inline NodeCandidatePlan empty_node_plan() { return NodeCandidatePlan{NodeCandidatePlan::EmptyResult{}}; }

// --- estimates, costs and order ---

CandidateEstimate node_candidate_estimate(const NodeCandidatePlan& plan);
CandidateCost node_candidate_cost(const NodeCandidatePlan& plan);
uint64_t node_source_rank(const NodeCandidatePlan& plan);
std::string node_canonical_key(const NodeCandidatePlan& plan);
// Strictly before in the candidate order; every sort of node alternatives with it is stable.
bool node_candidate_less(const NodeCandidatePlan& a, const NodeCandidatePlan& b);

// --- the planner's result ---

struct NodeQueryPlan {
  // The estimate of the cheapest source that alone covers the query (fallback mode); absent
  // without such a source and for a filter that matches nothing.
  std::optional<CandidateEstimate> anchor_estimate;
  NodeCandidatePlan root = empty_node_plan();
  // Ascending by code, each once.
  std::vector<PlanWarning> warnings;
  // In the order they arose.
  std::vector<IndexStateReport> index_state_reports;
};

// --- explain tests ---

// Whether some source of the tree reads label postings: one label's (as index or fallback scan)
// or the any-label index.
bool explain_node_query_helper(const NodeCandidatePlan& plan);
// Whether some source of the tree is the any-label index.
bool plan_uses_any_label_index(const NodeCandidatePlan& plan);

}  // namespace quarvelle
