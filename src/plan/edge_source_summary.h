// What the graph-row planner asks of the edge planner for one edge pattern: the combined cost of
// planning the pattern as edge queries (one per label) with its one-line summary, and the choice
// between that and endpoint adjacency when the pattern's endpoints are bound.
//
// The pattern is given in resolved form (label tokens, edge ids, the normalised filter), so these
// serve any caller that has turned its pattern into that shape.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "access/read_snapshot.h"
#include "plan/edge_plan.h"

namespace quarvelle {

struct EdgeSourcePattern {
  // Absent: every label; present but empty: no label can match.
  std::optional<std::vector<uint32_t>> labels;
  std::vector<uint64_t> ids;
  NormalizedEdgeFilter filter;
  // Bound endpoint ids (ascending, distinct), for the endpoint alternative.
  std::vector<uint64_t> from_ids;
  std::vector<uint64_t> to_ids;
  std::vector<uint64_t> either_ids;
};

struct EdgeSourceSummary {
  // The cost of the combined plan, with its materialisation work as the work.
  CandidateCost cost;
  std::string text;
  std::vector<PlanWarning> warnings;
};

struct EdgeCandidateSourceOutcome {
  // Absent: some label's plan needs a full scan the caller did not allow.
  std::optional<EdgeSourceSummary> summary;
};

// The work of materialising a plan: an Intersect stops adding inputs made only of index sources
// once a known estimate of at most 64 has been seen; never more than the plan's own work.
uint64_t materialization_work(const EdgePlan& plan);

EdgeCandidateSourceOutcome plan_edge_candidate_source(const ReadView& view, uint64_t limit_hint,
                                                      bool allow_full_scan,
                                                      const EdgeSourcePattern& pattern);

enum class GraphEdgeSourceKind : uint8_t { EndpointAdjacency, EdgeCandidateSource };

GraphEdgeSourceKind choose_endpoint_edge_source(const ReadView& view, const EdgeSourcePattern& pattern,
                                                uint64_t limit_hint, bool allow_full_scan);
// The same, the candidate source's cost kept in `planned` (empty: not planned yet, planned here
// at its usual point; an empty cost inside: there is none). The cost reads only the view, the
// limit, the opt-in and the pattern's labels, ids and filter, so calls that agree on those and
// differ only in their endpoint sets may share one `planned`.
GraphEdgeSourceKind choose_endpoint_edge_source(const ReadView& view, const EdgeSourcePattern& pattern,
                                                uint64_t limit_hint, bool allow_full_scan,
                                                std::optional<std::optional<CandidateCost>>& planned);
// The same choice given the cost of the pattern's candidate source as plan_edge_candidate_source
// found it on this view with the same limit and opt-in (null: it found none), so a caller that
// has already planned the source does not plan it again.
GraphEdgeSourceKind choose_endpoint_edge_source(const ReadView& view, const EdgeSourcePattern& pattern,
                                                const CandidateCost* candidates);

}  // namespace quarvelle
