// The edge query planner: a normalised edge query becomes a tree of candidate sources (explicit
// ids, the triple, label and endpoint adjacency sources, the weight, time and declared property
// indexes, the metadata scan, or an opted-in full scan) whose every leaf is a superset of the
// answer, the warnings that say where precision was given up, and the index-state observations of
// the declared indexes it probed. Planning reads only counts and index summaries, never an edge
// record; the executor verifies every candidate anyway.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "access/read_snapshot.h"
#include "access/source_list.h"
#include "plan/candidate_plan.h"
#include "query/plan_warning.h"
#include "query/query_normalise.h"
#include "read/edge_candidates.h"
#include "segment/index_state_report.h"

namespace quarvelle {

// One leaf of an edge plan: what candidate collection reads, and the key that names it.
struct EdgePlanSource : EdgeCandidateLeaf {
  std::string canonical_key;
};

template <>
struct PlanTraits<EdgePlanSource> {
  static const SourceKindCosts& costs(const EdgePlanSource& s) { return edge_source_kind_costs(s.kind); }
  static uint8_t materialization(const EdgePlanSource& s);
  // Known combinations: kind 3, confidence 3, staleness 2; unknown ones 3, 4, 4.
  static CandidateEstimate combined(std::optional<uint64_t> count);
  static constexpr std::string_view and_prefix = "edge_and:";
  static constexpr std::string_view or_prefix = "edge_or:";
  static constexpr std::string_view empty_key = "edge_empty";
};

using EdgePlan = CandidatePlan<EdgePlanSource>;

// --- cost records ---

CandidateEstimate edge_candidate_estimate(const EdgePlan& plan);
CandidateCost edge_candidate_cost(const EdgePlan& plan);
uint64_t edge_source_rank(const EdgePlan& plan);
std::string edge_canonical_key(const EdgePlan& plan);
// Strict order of two plans by their cost records.
bool compare_edge_candidates(const EdgePlan& a, const EdgePlan& b);
// The same for two sources, each wrapped as a plan.
bool edge_source_less(const EdgePlanSource& a, const EdgePlanSource& b);

// --- tree helpers ---

// Flattens nested Intersects; EmptyResult when any input is one or the list is empty; the lone
// input; else an Intersect in the given order.
EdgePlan make_intersect(std::vector<EdgePlan> inputs);
// Flattens nested Unions and drops EmptyResult inputs; EmptyResult when none is left; the lone
// input; else a Union.
EdgePlan make_union(std::vector<EdgePlan> inputs);
// The kind that stands for a plan (see the cost order for an Intersect's cheapest input).
EdgeSourceKind dominant_source_kind(const EdgePlan& plan);
// A Source of the label, endpoint, weight, time, metadata or property kinds, or a combination
// holding one at any depth.
bool is_index_source(const EdgePlan& plan);
// A Source of kinds 1 to 12, or a combination whose every input is one (an empty one is);
// never EmptyResult.
bool all_index_sources(const EdgePlan& plan);
bool is_index_kind(EdgeSourceKind kind);

EdgePlan edge_source_plan(EdgePlanSource source);

// An endpoint adjacency source (kind 3, 4 or 5) over the node ids as given; `label` restricts it.
EdgePlanSource endpoint_adjacency_source(EdgeSourceKind kind, std::vector<uint64_t> node_ids,
                                         std::optional<uint32_t> label, CandidateEstimate estimate);

// The structural sources of the query in kind order: explicit ids, label, from, to and
// any-endpoint adjacency, and the full scan when `with_full_scan`.
// With `view` (the view `list` was made of), the label's count is kept for the next query over
// the same view.
std::vector<EdgePlanSource> build_structural_edge_sources(const SourceList& list,
                                                          const NormalizedEdgeQuery& query,
                                                          bool with_full_scan,
                                                          const ReadView* view = nullptr);

// --- the planner ---

struct EdgeQueryPlan {
  // The smallest known estimate among the structural sources (ids, label, endpoints).
  std::optional<CandidateEstimate> anchor;
  EdgePlan root;
  std::vector<PlanWarning> warnings;
  std::vector<IndexStateReport> reports;
};

inline constexpr uint64_t kEdgeProbeBudget = 16384;
// Next to a source of at most this many candidates, index sources are verified, not materialised.
inline constexpr uint64_t kVerifiedBelow = 64;
inline constexpr size_t kMaxOrBranches = 256;
inline constexpr uint64_t kMaxOrEstimate = 8192;

// The refusal when no source can serve the query and it does not opt into a full scan.
inline constexpr std::string_view kEdgeQueryNeedsSourceMessage =
    "edge query requires label, ids, from_ids, to_ids, endpoint_ids, or allow_full_scan";

// Plans the query on the view. Refuses a filter deeper than the nesting cap (InvalidOperation)
// and a query without any source unless it allows a full scan; index and segment read errors
// end planning with that error.
EdgeQueryPlan plan_edge_query(const ReadView& view, const NormalizedEdgeQuery& query);

// The cap of a candidate with the estimate: 4096, raised by a limit or the estimate itself for a
// trusted one that is not at least the anchor (edge_candidate_cap's rule).
uint64_t edge_plan_cap(const EdgePlanSource& source, const std::optional<uint64_t>& limit,
                       const std::optional<CandidateEstimate>& anchor);
EdgeCandidateLimits edge_candidate_limits(const std::optional<uint64_t>& limit,
                                          const std::optional<CandidateEstimate>& anchor);

}  // namespace quarvelle
