/*
 * Answers questions about single nodes and edges for the row planner: whether a node pattern
 * narrows anything, how its query plans as a driver, and which source an edge falls back to.
 */
#include "graph_row_plan/plan_pattern.h"

#include <limits>

#include "core/bounds.h"
#include "plan/node_planner.h"

namespace quarvelle {

std::string PlannerEdge::name() const { return alias ? "alias:" + *alias : std::string("hidden-edge"); }

bool PlannerNode::constrained() const {
  return (ids && !ids->empty()) || query.label_filter.kind != ResolvedLabelFilter::Kind::Unfiltered ||
         !std::holds_alternative<NormalizedNodeFilter::MatchAll>(query.filter.node());
}

const DriverPlan& driver_plan_of(const ReadView& view, const GraphRowPlanSettings& settings, const PlannerNode& node) {
  // The cached result is not keyed by view or settings, so a node must stay with one pair of them.
  if (!node.driver_plan) {
    auto planned = std::make_shared<DriverPlan>();
    NormalizedNodeQuery query = node.query;
    query.limit = saturating_add(settings.max_intermediate_bindings, 1);
    try {
      planned->plan = plan_node_query(view, query);
    } catch (const EngineError& e) {
      planned->error = e;
    }
    node.driver_plan = std::move(planned);
  }
  return *node.driver_plan;
}

EdgeSourceMode query_order_edge_mode(const PlannerEdge& edge) {
  // Explicit ids are tested first: an edge with id 7 and an always-false filter still gives
  // ExplicitEdgeIds.
  if (!edge.explicit_ids.empty()) return EdgeSourceMode::ExplicitEdgeIds;
  if (edge.always_false()) return EdgeSourceMode::EmptyResult;
  if (edge.label_ids && edge.label_ids->empty()) return EdgeSourceMode::EmptyResult;
  return edge.source.kind == EdgeSourcePlan::Kind::NeedsFullScan ? EdgeSourceMode::EndpointAdjacency
                                                                 : EdgeSourceMode::EdgeCandidateSource;
}

}  // namespace quarvelle
