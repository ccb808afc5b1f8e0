#include "plan/edge_source_summary.h"

#include <algorithm>
#include <limits>

#include "access/edge_candidate_sources.h"
#include "core/engine_error.h"
#include "plan/plan_explain.h"
#include "core/bounds.h"

namespace quarvelle {

namespace {

std::string optional_text(const std::optional<uint64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace

uint64_t materialization_work(const EdgePlan& plan) {
  const uint64_t own = edge_candidate_cost(plan).estimated_work;
  const auto* all = plan.intersect();
  if (all == nullptr || all->inputs.empty()) return own;
  uint64_t work = 16;
  std::optional<uint64_t> smallest;
  for (const EdgePlan& input : all->inputs) {
    if (smallest && *smallest <= kVerifiedBelow && all_index_sources(input)) continue;
    work = saturating_add(work, materialization_work(input));
    const std::optional<uint64_t> e = edge_candidate_estimate(input).estimated_candidates;
    if (e && (!smallest || *e < *smallest)) smallest = e;
  }
  return std::min(work, own);
}

EdgeCandidateSourceOutcome plan_edge_candidate_source(const ReadView& view, uint64_t limit_hint,
                                                      bool allow_full_scan,
                                                      const EdgeSourcePattern& pattern) {
  EdgeCandidateSourceOutcome out;
  if ((pattern.labels && pattern.labels->empty()) || pattern.filter.is_match_none()) {
    EdgeSourceSummary summary;
    summary.cost = edge_candidate_cost(EdgePlan{});
    summary.text = "source=EmptyResult; reason=always_false_or_empty_label_filter";
    out.summary = std::move(summary);
    return out;
  }
  std::vector<std::optional<uint32_t>> entries;
  if (pattern.labels) {
    entries.assign(pattern.labels->begin(), pattern.labels->end());
  } else {
    entries.push_back(std::nullopt);
  }
  EdgeSourceSummary summary;
  std::vector<EdgePlan> roots;
  std::string texts;
  for (const std::optional<uint32_t>& label : entries) {
    NormalizedEdgeQuery q;
    q.limit = saturating_add(limit_hint, 1);
    q.ids = pattern.ids;
    q.label_id = label;
    q.filter = pattern.filter;
    q.allow_full_scan = allow_full_scan;
    EdgeQueryPlan plan;
    try {
      plan = plan_edge_query(view, q);
    } catch (const EngineError& error) {
      if (error.kind() == EngineErrorKind::InvalidOperation && error.message() == kEdgeQueryNeedsSourceMessage) {
        return out;
      }
      throw;
    }
    add_plan_warnings(summary.warnings, plan.warnings);
    if (!texts.empty()) texts += " | ";
    texts += fmt::format("label_id={}; source={}; estimated_candidates={}",
                         label ? fmt::format("Some({})", *label) : std::string("None"),
                         plan_node_text(edge_plan_to_plan_node(plan.root)),
                         optional_text(edge_candidate_estimate(plan.root).estimated_candidates));
    roots.push_back(std::move(plan.root));
  }
  const EdgePlan combined = make_union(std::move(roots));
  summary.cost = edge_candidate_cost(combined);
  summary.cost.estimated_work = materialization_work(combined);
  std::stable_sort(summary.warnings.begin(), summary.warnings.end());
  summary.warnings.erase(std::unique(summary.warnings.begin(), summary.warnings.end()), summary.warnings.end());
  summary.text = "source=EdgeCandidateSource; " + texts;
  out.summary = std::move(summary);
  return out;
}

namespace {

// The work the endpoint alternative is charged for `total` candidates, as the choice weighs it.
uint64_t endpoint_source_work(uint64_t total) {
  EdgePlanSource endpoint;
  endpoint.kind = EdgeSourceKind::AnyEndpointAdjacency;
  endpoint.estimate = PlanTraits<EdgePlanSource>::combined(total);
  return saturating_add(edge_candidate_cost(edge_source_plan(endpoint)).estimated_work, saturating_mul(total, 2));
}

// The least endpoint count whose work exceeds `mine`, when there is one: from there on the
// candidate source wins, whatever the rest of the frontier holds. The work is linear in the count
// (the kind's fixed price plus a price per candidate); the answer is checked against the work
// itself, and none is given where the check fails.
std::optional<uint64_t> endpoint_count_beyond(uint64_t mine) {
  const SourceKindCosts& costs = edge_source_kind_costs(EdgeSourceKind::AnyEndpointAdjacency);
  const uint64_t per = saturating_add(costs.per_candidate, 2);
  const uint64_t count = mine < costs.fixed ? 0 : saturating_add((mine - costs.fixed) / per, 1);
  if (endpoint_source_work(count) <= mine || (count > 0 && endpoint_source_work(count - 1) > mine)) return std::nullopt;
  return count;
}

// Frontiers smaller than this are counted in full: the count costs less than the bound.
constexpr size_t kBoundedEstimateNodes = 256;

template <class PlanCandidates>
GraphEdgeSourceKind choose_endpoint_source(const ReadView& view, const EdgeSourcePattern& pattern,
                                           PlanCandidates&& plan_candidates) {
  // The endpoint estimate reads no state it changes and never fails (a read error answers the
  // total edge count), so the candidate source can be planned first: its cost says how far the
  // endpoint estimate must count before the choice is known.
  const CandidateCost* candidates = plan_candidates();
  if (candidates == nullptr || !candidates->estimated_candidates) return GraphEdgeSourceKind::EndpointAdjacency;
  const uint64_t mine = saturating_add(candidates->estimated_work, saturating_mul(*candidates->estimated_candidates, 2));
  const SourceList list = source_list_of(view);
  EdgeLabelFilter labels;
  if (pattern.labels && !pattern.labels->empty()) labels = std::span<const uint32_t>(*pattern.labels);
  const std::pair<const std::vector<uint64_t>*, Direction> sets[] = {
      {&pattern.from_ids, Direction::Outgoing},
      {&pattern.to_ids, Direction::Incoming},
      {&pattern.either_ids, Direction::Both},
  };
  // The endpoint count over the sets, stopping once it reaches `enough` when that is given.
  const auto count = [&](std::optional<uint64_t> enough) -> std::optional<uint64_t> {
    uint64_t total = 0;
    for (const auto& [ids, direction] : sets) {
      if (ids->empty()) continue;
      if (enough && total >= *enough) break;
      const CandidateEstimate part =
          enough ? estimate_endpoint_edge_candidates_up_to(list, *ids, direction, labels, *enough - total)
                 : estimate_endpoint_edge_candidates(list, *ids, direction, labels);
      if (!part.estimated_candidates) return std::nullopt;  // never so: a read error counts every edge
      total = saturating_add(total, *part.estimated_candidates);
    }
    return total;
  };
  // A large frontier's count stops at the count from which the candidate source wins. A read
  // error past that point would have answered the total edge count instead: where that falls
  // short of the bound, the count runs in full after all, so that every view decides as before.
  std::optional<uint64_t> enough;
  if (pattern.from_ids.size() + pattern.to_ids.size() + pattern.either_ids.size() >= kBoundedEstimateNodes) {
    enough = endpoint_count_beyond(mine);
  }
  std::optional<uint64_t> total = count(enough);
  if (enough && total && *total >= *enough && !total_edge_count_reaches(list, *enough)) total = count(std::nullopt);
  if (!total) return GraphEdgeSourceKind::EndpointAdjacency;
  return mine < endpoint_source_work(*total) ? GraphEdgeSourceKind::EdgeCandidateSource
                                            : GraphEdgeSourceKind::EndpointAdjacency;
}

}  // namespace

GraphEdgeSourceKind choose_endpoint_edge_source(const ReadView& view, const EdgeSourcePattern& pattern,
                                                uint64_t limit_hint, bool allow_full_scan) {
  std::optional<EdgeCandidateSourceOutcome> planned;
  return choose_endpoint_source(view, pattern, [&]() -> const CandidateCost* {
    planned = plan_edge_candidate_source(view, limit_hint, allow_full_scan, pattern);
    return planned->summary ? &planned->summary->cost : nullptr;
  });
}

GraphEdgeSourceKind choose_endpoint_edge_source(const ReadView& view, const EdgeSourcePattern& pattern,
                                                uint64_t limit_hint, bool allow_full_scan,
                                                std::optional<std::optional<CandidateCost>>& planned) {
  return choose_endpoint_source(view, pattern, [&]() -> const CandidateCost* {
    if (!planned) {
      EdgeCandidateSourceOutcome outcome = plan_edge_candidate_source(view, limit_hint, allow_full_scan, pattern);
      planned.emplace(outcome.summary ? std::optional<CandidateCost>(outcome.summary->cost) : std::nullopt);
    }
    return *planned ? &**planned : nullptr;
  });
}

GraphEdgeSourceKind choose_endpoint_edge_source(const ReadView& view, const EdgeSourcePattern& pattern,
                                                const CandidateCost* candidates) {
  return choose_endpoint_source(view, pattern, [&] { return candidates; });
}

}  // namespace quarvelle
