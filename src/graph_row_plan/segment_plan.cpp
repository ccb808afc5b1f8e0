/*
 * Plans the required edges of a pattern in two passes. The first writes a selectivity into each
 * node and a candidate source plan into each edge. The second hands the pattern to the anchor
 * choice one segment at a time and joins the decisions into one plan. The estimates travel inside
 * the pattern, so prepare_planner_pattern has to run before plan_required_segments for the anchor
 * choice to see them.
 */
#include "graph_row_plan/segment_plan.h"

#include "core/engine_error.h"
#include "graph_row_plan/fanout.h"
#include "plan/edge_source_summary.h"
#include "plan/node_estimates.h"
#include "plan/node_planner.h"

namespace quarvelle {

namespace {

// `full_scan` has two levels: the outer optional is empty until the scan has been estimated, the
// inner one when that estimate came out unknown. An unknown result is therefore remembered too,
// not asked for again at the next node.
std::optional<TargetSelectivity> node_selectivity(const ReadView& view, const GraphRowPlanSettings& settings,
                                                  const PlannerNode& node,
                                                  std::optional<std::optional<uint64_t>>& full_scan) {
  if (!node.constrained() || std::holds_alternative<NormalizedNodeFilter::MatchNone>(node.query.filter.node())) {
    return std::nullopt;
  }
  // The node planner reads neither the limit nor the after position, so the driver plan (the
  // same query with the driver's limit) is this query's plan too.
  const DriverPlan& driver = driver_plan_of(view, settings, node);
  if (!driver.plan) return std::nullopt;
  const std::optional<uint64_t> own = node_candidate_estimate(driver.plan->root).estimated_candidates;
  if (!own) return std::nullopt;
  // The same for every node pattern: estimated once per plan.
  if (!full_scan) full_scan = estimate_full_node_scan(view).estimated_candidates;
  const std::optional<uint64_t> all = *full_scan;
  // Strictly smaller: 40 candidates of 1000 nodes give {40, 1000}, while 1000 of 1000 give
  // nothing.
  if (!all || !(*own < *all)) return std::nullopt;
  return TargetSelectivity{*own, *all};
}

EdgeSourcePlan edge_source_plan_of(const ReadView& view, const GraphRowPlanSettings& settings,
                                   const PlannerEdge& edge) {
  EdgeSourcePattern p;
  p.labels = edge.label_ids;
  p.ids = edge.explicit_ids;
  p.filter = edge.filter;
  EdgeCandidateSourceOutcome outcome = plan_edge_candidate_source(view, settings.max_frontier, settings.allow_full_scan, p);
  EdgeSourcePlan plan;
  if (!outcome.summary) return plan;
  plan.cost = std::move(outcome.summary->cost);
  // Read from `plan.cost`, since the summary's cost has just been moved out. An unknown estimate
  // is stored as 0, so `kind` has to be read before `estimate`.
  plan.kind = plan.cost.estimated_candidates ? EdgeSourcePlan::Kind::Estimated : EdgeSourcePlan::Kind::UnknownEstimate;
  plan.estimate = plan.cost.estimated_candidates.value_or(0);
  plan.description = std::move(outcome.summary->text);
  plan.warnings = std::move(outcome.summary->warnings);
  return plan;
}

}  // namespace

void prepare_planner_pattern(const ReadView& view, const GraphRowPlanSettings& settings, PlannerPattern& pattern) {
  std::optional<std::optional<uint64_t>> full_scan;
  for (PlannerNode& node : pattern.nodes) node.selectivity = node_selectivity(view, settings, node, full_scan);
  for (PlannerEdge& edge : pattern.edges) edge.source = edge_source_plan_of(view, settings, edge);
}

GraphRowSegmentPlan plan_required_segments(const ReadView& view, const GraphRowPlanSettings& settings,
                                           const PlannerPattern& pattern) {
  GraphRowSegmentPlan plan;
  plan.edge_source_codes.assign(pattern.edges.size(), EdgeSourceMode::Undecided);
  // Without edges only a lone node can drive; with no node or several, the driver keeps its
  // default.
  if (pattern.edges.empty()) {
    if (pattern.nodes.size() == 1) plan.initial_driver = GraphRowInitialDriver::node(pattern.nodes[0].alias, 0);
    plan.planner_notes = fanout_rollup_notes(view, settings.explicit_at_epoch);
    return plan;
  }
  std::vector<PlannerSegment> whole;
  std::span<const PlannerSegment> segments = pattern.segments;
  // A pattern without segments is planned as one holding every edge in index order. `whole` is
  // declared outside this block because `segments` goes on pointing into it.
  if (segments.empty()) {
    PlannerSegment all;
    for (uint64_t e = 0; e < pattern.edges.size(); ++e) all.edges.push_back(e);
    whole.push_back(std::move(all));
    segments = whole;
  }
  for (uint64_t k = 0; k < segments.size(); ++k) {
    AnchorDecision decision = choose_segment_anchor(view, settings, pattern, segments[k], k);
    // Copied, as the driver is moved into the segment's own entry below.
    if (k == 0) plan.initial_driver = decision.driver;
    for (const auto& [edge, mode] : decision.edge_modes) {
      if (edge < plan.edge_source_codes.size()) plan.edge_source_codes[edge] = mode;
    }
    // Segment orders are joined end to end: [2, 0] followed by [1] gives [2, 0, 1].
    plan.physical_edge_order.insert(plan.physical_edge_order.end(), decision.edge_order.begin(),
                                    decision.edge_order.end());
    for (GraphRowPlanAlternative& a : decision.alternatives) plan.alternatives.push_back(std::move(a));
    plan.required_segments.push_back(
        {std::move(decision.driver), std::move(decision.barriers_before), std::move(decision.edge_order), k});
  }
  plan.planner_notes = fanout_rollup_notes(view, settings.explicit_at_epoch);
  return plan;
}

}  // namespace quarvelle
