// Execution of a planned edge query: the plan's candidate tree is materialised into one ascending
// id list (intersections stop collecting once a short list exists, unions give up past their
// cap), a lone label, endpoint or full-scan source is streamed, and every candidate is verified
// against its newest visible version, both endpoint nodes, the query's id lists and the whole
// filter. When materialisation gives up, the cheapest structural source runs instead.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "access/read_snapshot.h"
#include "plan/edge_plan.h"
#include "plan/edge_streams.h"

namespace quarvelle {

struct CollectedCandidates {
  // No list: the tree could not be collected within its bounds.
  std::optional<std::vector<uint64_t>> ids;
  std::vector<IndexStateReport> reports;
  // Metadata of candidates their segment decides, as adjacency postings hold it, ascending by id
  // (EdgeCandidateOutcome::decided); may name ids the list no longer holds.
  std::vector<EdgeCore> decided;
};

// Candidate collection of one plan node, ascending without repeats.
CollectedCandidates collect_edge_query_candidates(const ReadView& view, const std::optional<uint64_t>& limit,
                                                  const std::optional<CandidateEstimate>& anchor,
                                                  const EdgePlan& plan);

// Runs the plan and returns one page and the index-state reports of the plan and the run.
// Refuses a filter deeper than the nesting cap before anything is read.
EdgeQueryResult execute_edge_query(const ReadView& view, const NormalizedEdgeQuery& query,
                                   const EdgeQueryPlan& plan, EdgePageWant want, PruneCutoffs cutoffs);

// A query from one node (its from_ids or its to_ids, nothing else naming ids) with a label and a
// filter on edge metadata alone, when that node's adjacency of the label is short: its page read
// straight from that adjacency, with no plan made. None when the query is not of that shape or
// the adjacency is long; the planned execution then answers it. The page is the one the plan
// gives: every candidate is verified the same way, in the same id order.
std::optional<EdgeQueryResult> run_one_node_edge_query(const ReadView& view, const NormalizedEdgeQuery& query,
                                                       EdgePageWant want, PruneCutoffs cutoffs);

// A query whose candidates come from one source.
EdgeQueryResult execute_edge_source(const ReadView& view, const EdgePlanSource& source,
                                    const NormalizedEdgeQuery& query, const EdgeQueryPlan& plan,
                                    EdgePageWant want, PruneCutoffs cutoffs);

// The fallback: the cheapest structural source of the query, or the no-source refusal.
EdgeQueryResult replan_edge_query(const ReadView& view, const NormalizedEdgeQuery& query,
                                  const EdgeQueryPlan& plan, EdgePageWant want, PruneCutoffs cutoffs);

// Ids present in every list / in some list; each list ascending without repeats.
std::vector<uint64_t> intersect_sorted_ids(const std::vector<std::vector<uint64_t>>& lists);
std::vector<uint64_t> union_sorted_ids(const std::vector<std::vector<uint64_t>>& lists);

}  // namespace quarvelle
