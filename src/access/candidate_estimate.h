// How many candidates one source of a query plan is expected to yield, and how far the number can
// be trusted. Planners compare alternatives by these ranks (0 is best for each); the executor's
// candidate caps read them too.
#pragma once

#include <cstdint>
#include <optional>

namespace quarvelle {

struct CandidateEstimate {
  // Absent: unknown.
  std::optional<uint64_t> estimated_candidates;
  // The source certainly yields nothing.
  bool proven_empty = false;
  // Counted from memtable indexes and segment sidecars without planner statistics.
  bool directly_counted = false;
  uint8_t staleness = 0;
  uint8_t estimate_kind = 0;
  uint8_t confidence = 0;

  bool operator==(const CandidateEstimate&) const = default;

  // An exact count: every rank 0, proven empty when 0.
  static CandidateEstimate exact(uint64_t count) {
    return {count, count == 0, false, 0, 0, 0};
  }
  // A count added up over the sources of a view (kind 3, confidence 3) with the given staleness:
  // 2 when every part was counted, 3 when one was only bounded.
  static CandidateEstimate counted(uint64_t count, uint8_t staleness = 2) {
    return {count, false, false, staleness, 3, 3};
  }

  // Whether a cap may grow with this estimate: fresh enough and not a sampled guess.
  bool trusted() const { return staleness <= 1 && estimate_kind != 2; }
};

}  // namespace quarvelle
