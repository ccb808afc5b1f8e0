// How many candidate nodes a source would yield: the label and full-scan estimates of a query's
// own starting points, and the per-label estimates of the filter predicates a secondary index can
// serve (equality and property-in through declared equality indexes, numeric ranges through
// declared range indexes, updated_at windows through the label's time index), each turned into a
// candidate source when the estimate is known and small enough.
//
// Equality and property-in estimates read counts only: the memtables' exact index counts, the
// view's planner statistics and, for segments the statistics do not cover, the posting count of
// the value's group in the segment's equality sidecar. Range and timestamp estimates read index
// entries, bounded per probe and by the plan's probe budget.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "access/read_snapshot.h"
#include "core/label_set.h"
#include "core/msgpack.h"
#include "core/numeric.h"
#include "core/prop_value.h"
#include "plan/node_candidate_plan.h"

namespace quarvelle {

inline constexpr uint64_t kPlanningProbeBudget = 16384;
// Entries one range or timestamp probe reads at most (plus one to see the overflow).
inline constexpr uint64_t kPlanningProbeChunk = 4096;
inline constexpr uint64_t kSmallCandidateCap = 4096;
inline constexpr uint64_t kLargeCandidateCap = 65536;
// The total of a property-in predicate's estimates past which it is not planned.
inline constexpr uint64_t kMaxBranchCandidates = 8192;

// Shared by one whole plan.
struct PlanningBudget {
  uint64_t remaining = kPlanningProbeBudget;
  std::optional<CandidateEstimate> anchor;
};

// One per-label estimate.
struct ProbeOutcome {
  std::optional<NodeCandidatePlan> candidate;
  std::optional<IndexStateReport> report;
  std::optional<PlanWarning> warning;
};

// What planning one filter node gives.
struct FilterCandidates {
  enum class Kind : uint8_t { Candidate, Empty, Unconstrained };
  Kind kind = Kind::Unconstrained;
  // Candidate only.
  CandidateEstimate estimate;
  NodeCandidatePlan plan = empty_node_plan();
  ByteBuffer filter_key;
  // Part of the filter node can only be decided on the records.
  bool needs_verification = false;

  static FilterCandidates unconstrained(bool verify) {
    FilterCandidates f;
    f.needs_verification = verify;
    return f;
  }
  static FilterCandidates empty() {
    FilterCandidates f;
    f.kind = Kind::Empty;
    return f;
  }
  static FilterCandidates candidate(NodeCandidatePlan plan, ByteBuffer key);
};

// --- acceptance ---

// The largest known estimate a candidate may have to be used: 4096 when the anchor is known and
// the estimate is not below it, or when the estimate is not confident (confidence 2 or more, or
// staleness exactly 2); 65536 otherwise.
uint64_t candidate_cap(const CandidateEstimate& estimate,
                       const std::optional<CandidateEstimate>& anchor);
// A known estimate within the cap; an unknown one never is.
bool candidate_cap_accepts(const CandidateEstimate& estimate,
                           const std::optional<CandidateEstimate>& anchor);

// The ranks of a count that mixes memtables, segments and statistics.
CandidateEstimate grade_count_estimate(const ReadView& view, uint64_t total, bool stats_used,
                                       bool direct_count, bool stats_exact);

// --- the query's own starting points ---

CandidateEstimate estimate_node_label_count(const ReadView& view, uint32_t label_id);

struct LabelSetEstimate {
  CandidateEstimate estimate;
  // Mode All (or one label): the label whose postings drive the scan.
  std::optional<uint32_t> driver;
};
LabelSetEstimate estimate_label_set(const ReadView& view, std::span<const uint32_t> labels,
                                    LabelMatchMode mode);

CandidateEstimate estimate_full_node_scan(const ReadView& view);

// --- filter predicates, per label ---

// The hashes under which equality indexes file values equal to `value`, distinct. Equal values
// of different numeric kinds share one canonical form, so today this is one hash; every
// emptiness proof and count runs over the whole list all the same.
std::vector<uint64_t> equality_value_hashes(const PropValue& value);

NodeSource make_equality_source(uint32_t label_id, uint64_t index_id, const std::string& key,
                                const PropValue& value, uint64_t value_hash,
                                const CandidateEstimate& estimate);

ProbeOutcome estimate_equality(const ReadView& view, uint32_t label_id, const std::string& key,
                               const PropValue& value,
                               const std::optional<CandidateEstimate>& anchor);

ProbeOutcome plan_equality_over_labels(const ReadView& view, std::span<const uint32_t> labels,
                                       const std::string& key, const PropValue& value,
                                       const std::optional<CandidateEstimate>& anchor);

ProbeOutcome plan_range_over_labels(const ReadView& view, std::span<const uint32_t> labels,
                                    const std::string& key, const std::optional<RangeBound>& lower,
                                    const std::optional<RangeBound>& upper,
                                    PlanningBudget& budget);

ProbeOutcome plan_timestamp_over_labels(const ReadView& view, std::span<const uint32_t> labels,
                                        int64_t lower_ms, int64_t upper_ms,
                                        PlanningBudget& budget);

// `canonical_values` parallel to `values` (may be empty: then computed here).
FilterCandidates plan_in_over_labels(const ReadView& view, std::span<const uint32_t> labels,
                                     const std::string& key, std::span<const PropValue> values,
                                     std::span<const ByteBuffer> canonical_values,
                                     const std::optional<CandidateEstimate>& anchor,
                                     std::vector<PlanWarning>& warnings,
                                     std::vector<IndexStateReport>& reports,
                                     const ByteBuffer& filter_key);

// Pushes the warning, appends the report; no candidate is Unconstrained with verification, a
// proven-empty one Empty, any other a Candidate keyed by `filter_key`.
FilterCandidates outcome_to_filter_candidates(ProbeOutcome outcome,
                                              std::vector<PlanWarning>& warnings,
                                              std::vector<IndexStateReport>& reports,
                                              const ByteBuffer& filter_key);

}  // namespace quarvelle
