// The node query planner: a normalised node query becomes the tree of candidate sources from
// which the executor collects node ids before checking each against its newest visible record.
// Sources are the query's own starting points (explicit ids, keys, the label filter, the opted-in
// full scan: each alone covers every node the query can return) and the secondary indexes that
// parts of the filter can use. Each alternative is estimated and priced, and the cheapest wins.
// Planning reads one view on the calling thread and writes nothing; the index-state reports it
// collects are for the caller to hand on.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "access/read_snapshot.h"
#include "plan/node_candidate_plan.h"
#include "plan/node_estimates.h"
#include "query/query_normalise.h"

namespace quarvelle {

// Fails with InvalidOperation "node filter nesting exceeds the maximum depth of 256" for a
// filter deeper than the normaliser accepts: queries built without it must not recurse deeper.
void check_node_query_depth(const NormalizedNodeQuery& query);

// Also checks the depth first.
NodeQueryPlan plan_node_query(const ReadView& view, const NormalizedNodeQuery& query);

// The labels a secondary-index probe may be restricted to: the single label (none for the
// reserved id 0), or the labels of a mode-All set; empty otherwise.
std::vector<uint32_t> node_label_context(const NormalizedNodeQuery& query);

FilterCandidates plan_node_candidates(const ReadView& view, const NormalizedNodeQuery& query,
                                      const NormalizedNodeFilter& filter, PlanningBudget& budget,
                                      std::vector<PlanWarning>& warnings,
                                      std::vector<IndexStateReport>& reports);

// True for PropertyExists, PropertyMissing and Not, and for an And or Or with such a child.
bool filter_needs_verification(const NormalizedNodeFilter& filter);
// True when some source of the plan is an equality, range or timestamp index.
bool plan_has_index_source(const NodeCandidatePlan& plan);
void push_plan_warning(std::vector<PlanWarning>& warnings, PlanWarning warning);

// The sources of the query's own starting points, in the order ids, keys, label filter, full
// scan; with `fallback` a single label is its fallback scan.
std::vector<NodeSource> legal_universe_sources(const ReadView& view,
                                               const NormalizedNodeQuery& query, bool fallback);

NodeSource label_source_node(uint32_t label_id, const CandidateEstimate& estimate);
NodeSource fallback_label_source_node(uint32_t label_id, const CandidateEstimate& estimate);

// Stable sort by the candidate order: insertion sort up to 20 entries, a general one above.
void sort_node_sources(std::vector<NodeSource>& sources);

}  // namespace quarvelle
