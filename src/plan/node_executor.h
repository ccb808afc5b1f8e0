// Node query execution: one page of a planned node query over one view, in ascending node id
// order. The plan's candidate tree becomes candidate ids; every candidate is checked against the
// newest visible version of its node; the survivors are paged by `limit` and `after` and, when
// asked, their records loaded. A tree that cannot be materialised within its caps hands the
// query to the legal-universe driver: the cheapest of the query's own starting points.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "access/prune_rule.h"
#include "access/read_snapshot.h"
#include "core/records.h"
#include "plan/node_candidate_plan.h"
#include "query/query_normalise.h"
#include "read/node_candidates.h"

namespace quarvelle {

// Candidates verified per batch, and the most ids any reservation is sized for in advance.
inline constexpr size_t kVerifyChunk = 256;
inline constexpr size_t kReserveChunk = 4096;
// A union's materialised inputs are read up to this many unless its estimate is trusted.
inline constexpr uint64_t kUnionCandidateCap = 8192;

struct NodeQueryPage {
  bool has_more = false;
  // The last id of the page; meaningful only with has_more.
  uint64_t last_id = 0;
  std::vector<uint64_t> ids;
  // With hydrate: the newest visible record of each page id, in page order.
  std::vector<NodeRecord> records;
  // The plan's, then those found while executing.
  std::vector<IndexStateReport> index_state_reports;
};

using OptionalCutoffs = std::optional<std::span<const PruneCutoff>>;

// Checks the query's depth first (InvalidOperation for trees built past the cap). With a pool, a
// label-driven read of every match verifies its candidates there; the page is the same.
NodeQueryPage execute_node_query(const ReadView& view, const NormalizedNodeQuery& query,
                                 const NodeQueryPlan& plan, bool hydrate, OptionalCutoffs cutoffs,
                                 tbb::task_arena* pool = nullptr);

struct MaterializedTree {
  std::optional<std::vector<uint64_t>> ids;
  std::vector<IndexStateReport> reports;
};
MaterializedTree materialize_candidate_tree(const ReadView& view, const NormalizedNodeQuery& query,
                                            const std::optional<CandidateEstimate>& anchor,
                                            const NodeCandidatePlan& node);

NodeQueryPage collect_node_index_candidates(const ReadView& view, const NodeSource& source,
                                            const NormalizedNodeQuery& query,
                                            const NodeQueryPlan& plan, bool hydrate,
                                            OptionalCutoffs cutoffs, tbb::task_arena* pool = nullptr);
NodeQueryPage run_legal_universe_driver(const ReadView& view, const NormalizedNodeQuery& query,
                                        const NodeQueryPlan& plan, bool hydrate,
                                        OptionalCutoffs cutoffs, tbb::task_arena* pool = nullptr);
// `candidates` ascending and distinct.
NodeQueryPage verify_node_candidate_ids(const ReadView& view, std::span<const uint64_t> candidates,
                                        const NormalizedNodeQuery& query, bool hydrate,
                                        OptionalCutoffs cutoffs);

// Pre-order, each key once (byte-wise), in first-appearance order.
void collect_filter_property_keys(const NormalizedNodeFilter& filter,
                                  std::vector<std::string>& keys);

// Both take ascending, distinct lists and give one.
std::vector<uint64_t> intersect_sorted_ids(std::span<const std::vector<uint64_t>> lists);
std::vector<uint64_t> union_sorted_ids(std::span<const std::vector<uint64_t>> lists);

// What the query asks of every candidate, borrowing from the query.
NodeCandidateCheck node_candidate_check(const NormalizedNodeQuery& query);

}  // namespace quarvelle
