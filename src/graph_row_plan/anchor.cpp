/*
 * Picks where execution of a pattern segment starts: at a node, at an edge, or at an empty row
 * when neither is possible. choose_segment_anchor gathers node and edge candidates, has the
 * fan-out of each simulated, sorts them with compare_anchor_candidates and copies the edge order
 * and modes of the winner into the decision. Rejected and losing candidates are kept as
 * alternatives with a text for the reason. For losing candidates that text names the criterion
 * found by the same comparison that sorts them, so ranking and explanation agree.
 */
#include "graph_row_plan/anchor.h"

#include <algorithm>
#include <limits>
#include <set>

#include "graph_row_plan/text_format.h"
#include <fmt/format.h>

#include "core/engine_error.h"
#include "plan/plan_explain.h"
#include "core/bounds.h"

namespace quarvelle {

namespace {

// Equal values give nullopt, so the caller moves on to its next criterion; otherwise the smaller
// value wins. For 8 against 15, a_first is true.
template <class T>
std::optional<AnchorDifference> differ(std::string_view name, const T& a, const T& b) {
  if (a == b) return std::nullopt;
  return AnchorDifference{name, a < b};
}

GraphRowPlanCost cost_of(const FanoutSimulation& f) {
  return {f.estimated_work, f.simulated_frontier, f.complete, f.confidence, f.staleness,
          f.hub_risk,       f.frontier_cap,       f.source_rank, f.anchor_key};
}

// Explicit ids are tested first and win even when always_false() holds. A label_ids that is
// present but empty gives EmptyResult, while an absent one does not.
EdgeSourceMode anchor_edge_mode(const PlannerEdge& edge) {
  if (!edge.explicit_ids.empty()) return EdgeSourceMode::ExplicitEdgeIds;
  if (edge.always_false() || (edge.label_ids && edge.label_ids->empty())) return EdgeSourceMode::EmptyResult;
  return EdgeSourceMode::EdgeCandidateSource;
}

}  // namespace

std::string GraphRowInitialDriver::display() const {
  switch (kind) {
    case Kind::EmptyBindingRow: return format_text(FMT_COMPILE("EmptyBindingRow({})"), text);
    case Kind::NodeAnchor: return format_text(FMT_COMPILE("NodeAnchor(alias={}, index={})"), text, index);
    case Kind::EdgeAnchor: return format_text(FMT_COMPILE("EdgeAnchor(edge={}, index={})"), text, index);
  }
  return {};
}

std::string optional_count_text(const std::optional<uint64_t>& n) {
  return n ? format_text(FMT_COMPILE("Some({})"), *n) : std::string("None");
}

std::string warning_names_text(std::span<const PlanWarning> warnings) {
  std::string out = "[";
  for (size_t i = 0; i < warnings.size(); ++i) {
    if (i > 0) out += ", ";
    out += plan_warning_name(warnings[i]);
  }
  return out + "]";
}

// The first criterion that differs decides. With estimated_work 120 on both sides and
// simulated_frontier 8 against 15, a wins by simulated_frontier and later fields are not compared.
// nullopt means that no criterion separates the two.
std::optional<AnchorDifference> compare_anchor_candidates(const AnchorCandidate& a, const AnchorCandidate& b) {
  const FanoutSimulation& x = a.fanout;
  const FanoutSimulation& y = b.fanout;
  std::optional<AnchorDifference> d;
  // Fan-out figures are compared only if both simulations completed. When one or both did not, the
  // cost of the anchor itself is compared instead.
  if (x.complete && y.complete) {
    if ((d = differ("estimated_work", x.estimated_work, y.estimated_work))) return d;
    if ((d = differ("simulated_frontier", x.simulated_frontier, y.simulated_frontier))) return d;
    if ((d = differ("confidence", x.confidence, y.confidence))) return d;
    if ((d = differ("staleness", x.staleness, y.staleness))) return d;
    if ((d = differ("hub_risk", x.hub_risk, y.hub_risk))) return d;
    if ((d = differ("frontier_cap", x.frontier_cap, y.frontier_cap))) return d;
    if ((d = differ("source_rank", x.source_rank, y.source_rank))) return d;
    return differ("canonical_key_tie_breaker", x.anchor_key, y.anchor_key);
  }
  const CandidateCost& p = x.anchor_cost;
  const CandidateCost& q = y.anchor_cost;
  if ((d = differ("anchor_estimated_work", p.estimated_work, q.estimated_work))) return d;
  // An unknown candidate count is read as the largest value, so a known 40 sorts ahead of it.
  if ((d = differ("anchor_estimated_candidates", p.estimated_candidates.value_or(kMaxU64),
                  q.estimated_candidates.value_or(kMaxU64)))) {
    return d;
  }
  if ((d = differ("anchor_estimate_kind", p.estimate_kind, q.estimate_kind))) return d;
  if ((d = differ("anchor_confidence", p.confidence, q.confidence))) return d;
  if ((d = differ("anchor_staleness", p.staleness, q.staleness))) return d;
  if ((d = differ("anchor_materialization", p.materialization, q.materialization))) return d;
  if ((d = differ("anchor_source_rank", p.source_rank, q.source_rank))) return d;
  if ((d = differ("canonical_key_tie_breaker", p.canonical_key, q.canonical_key))) return d;
  if ((d = differ("source_rank", x.source_rank, y.source_rank))) return d;
  return differ("canonical_key_tie_breaker", x.anchor_key, y.anchor_key);
}

// A segment without edges has no endpoints and no candidates, and so ends in the fallback with an
// empty edge order.
AnchorDecision choose_segment_anchor(const ReadView& view, const GraphRowPlanSettings& settings,
                                     const PlannerPattern& pattern, const PlannerSegment& segment,
                                     uint64_t segment_number) {
  AnchorDecision decision;
  decision.barriers_before = segment.barriers_before;
  decision.segment = segment_number;
  // Rejections are recorded while candidates are gathered, so they precede the ranked candidates
  // in alternatives. They carry neither decision text nor cost.
  const auto rejected = [&](std::string kind, std::string detail) {
    decision.alternatives.push_back({false, std::move(kind), std::move(detail), std::nullopt, std::nullopt});
  };

  std::set<std::string, std::less<>> endpoints;
  for (const uint64_t e : segment.edges) {
    endpoints.insert(pattern.edges[e].from_alias);
    endpoints.insert(pattern.edges[e].to_alias);
  }
  std::vector<AnchorCandidate> candidates;
  FanoutCache cache;

  for (uint64_t n = 0; n < pattern.nodes.size(); ++n) {
    const PlannerNode& node = pattern.nodes[n];
    if (!endpoints.contains(node.alias)) continue;
    if (!node.constrained()) {
      rejected("RejectedNodeAnchor", format_text(FMT_COMPILE("segment={}; alias={}; reason=no legal initial candidate source"),
                                                 segment_number, node.alias));
      continue;
    }
    const DriverPlan& driver = driver_plan_of(view, settings, node);
    // A planning error rules out this node alone; other nodes and the edges can still supply the
    // anchor.
    if (driver.error) {
      rejected("RejectedNodeAnchor",
               format_text(FMT_COMPILE("segment={}; alias={}; reason={}"), segment_number, node.alias, driver.error->what()));
      continue;
    }
    const NodeQueryPlan& plan = *driver.plan;
    CandidateCost cost = node_candidate_cost(plan.root);
    const std::optional<uint64_t> estimate = node_candidate_estimate(plan.root).estimated_candidates;
    AnchorCandidate c;
    // The simulation gets a count of at least 1: an estimate of 0 and an unknown one both become
    // 1, while 250 stays 250. The detail text prints the raw estimate, so Some(0) and None remain
    // distinguishable there.
    c.fanout = simulate_anchor_fanout(view, settings.explicit_at_epoch, pattern, segment.edges, {node.alias}, {},
                                      std::move(cost), estimate ? std::max<uint64_t>(*estimate, 1) : 1,
                                      format_text(FMT_COMPILE("node:{}:{}"), node.alias, n), &cache);
    c.driver = GraphRowInitialDriver::node(node.alias, n);
    c.kind = "NodeAnchor";
    c.detail = format_text(FMT_COMPILE("segment={}; alias={}; source={}; estimated_candidates={}; warnings={}"), segment_number,
                           node.alias, plan_node_text(node_plan_to_plan_node(plan.root)),
                           optional_count_text(estimate), warning_names_text(plan.warnings));
    candidates.push_back(std::move(c));
  }

  for (const uint64_t e : segment.edges) {
    const PlannerEdge& edge = pattern.edges[e];
    const std::string name = edge.name();
    if (edge.source.kind == EdgeSourcePlan::Kind::NeedsFullScan) {
      rejected("RejectedEdgeAnchor",
               format_text(FMT_COMPILE("segment={}; edge={}; reason=no legal unbound edge candidate source without full scan opt-in"),
                           segment_number, name));
      continue;
    }
    // Edge numbers index the whole pattern, so the flags are sized by the pattern and not by the
    // segment.
    std::vector<bool> bound_edges(pattern.edges.size(), false);
    bound_edges[e] = true;
    const uint64_t estimate = edge.source.kind == EdgeSourcePlan::Kind::Estimated
                                  ? std::max<uint64_t>(edge.source.estimate, 1)
                                  : 1;
    AnchorCandidate c;
    c.fanout = simulate_anchor_fanout(view, settings.explicit_at_epoch, pattern, segment.edges,
                                      {edge.from_alias, edge.to_alias}, std::move(bound_edges), edge.source.cost,
                                      estimate, format_text(FMT_COMPILE("edge:{}:{}"), name, e), &cache);
    // The simulation received e as already bound, so the anchor edge is put in front here. Order
    // and modes change together: for e = 7, an order of 4, 2 becomes 7, 4, 2.
    c.fanout.edge_order.insert(c.fanout.edge_order.begin(), e);
    c.fanout.edge_modes.insert(c.fanout.edge_modes.begin(), {e, anchor_edge_mode(edge)});
    c.driver = GraphRowInitialDriver::edge(name, e);
    c.kind = "EdgeAnchor";
    c.detail = format_text(FMT_COMPILE("segment={}; edge={}; {}; warnings={}"), segment_number, name, edge.source.description,
                           warning_names_text(edge.source.warnings));
    candidates.push_back(std::move(c));
  }

  if (candidates.empty()) {
    decision.driver = GraphRowInitialDriver::empty_row("deterministic query-order fallback");
    // The fallback keeps the edges in segment order and takes their modes from
    // query_order_edge_mode instead of a simulation.
    for (const uint64_t e : segment.edges) {
      decision.edge_order.push_back(e);
      decision.edge_modes.emplace_back(e, query_order_edge_mode(pattern.edges[e]));
    }
    decision.alternatives.push_back(
        {true, "DeterministicFallback",
         format_text(FMT_COMPILE("segment={}; no legal early node or edge anchor; execution keeps query-order required edges "
                     "and will enforce normal full-scan/cap rules"),
                     segment_number),
         std::string("decision=chosen_deterministic_fallback"), std::nullopt});
    return decision;
  }
  // When no criterion separates two candidates, the comparison is false both ways and the stable
  // sort keeps them in gathering order, nodes before edges.
  std::stable_sort(candidates.begin(), candidates.end(), [](const AnchorCandidate& a, const AnchorCandidate& b) {
    const auto d = compare_anchor_candidates(a, b);
    return d && d->a_first;
  });
  const AnchorCandidate& chosen = candidates.front();
  decision.driver = chosen.driver;
  decision.edge_order = chosen.fanout.edge_order;
  decision.edge_modes = chosen.fanout.edge_modes;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const AnchorCandidate& c = candidates[i];
    std::string text = "decision=chosen_lowest_cost_or_deterministic_tie_breaker";
    if (i > 0) {
      // Each loser is compared with the winner, not with its neighbour, so the text names the
      // criterion that cost it first place.
      const auto d = compare_anchor_candidates(chosen, c);
      text = format_text(FMT_COMPILE("decision=rejected_by={}"), d ? d->criterion : std::string_view("canonical_key_tie_breaker"));
    }
    decision.alternatives.push_back({i == 0, c.kind, c.detail, std::move(text), cost_of(c.fanout)});
  }
  return decision;
}

}  // namespace quarvelle
