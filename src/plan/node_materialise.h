// The candidate ids of one source of a node plan: a sorted, distinct list that holds every node
// the source can match in the view, or none when the source cannot give such a list within its
// cap or from a usable index. None is not an error: the executor then drives the query from its
// legal universe instead. Candidates are unverified; secondary indexes probed on the way hand
// back an index-state report when what they found differs from the view's record of them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "access/read_snapshot.h"
#include "plan/node_candidate_plan.h"
#include "query/query_normalise.h"

namespace quarvelle {

// Candidates of a source are read up to this many unless its estimate is trusted.
inline constexpr uint64_t kSourceCandidateCap = 4096;
inline constexpr uint64_t kMaxSourceCandidateCap = 65536;
// Postings of a sidecar group read per batch.
inline constexpr uint64_t kEqualityGroupBatch = 256;

struct MaterializedCandidates {
  std::optional<std::vector<uint64_t>> ids;
  std::vector<IndexStateReport> reports;
};

// The cap of a source: 4096, raised for a trusted estimate below the anchor to the base of
// the query's limit ((limit + 1) x 64 clamped to [4096, 65536]) and, for index sources, to at
// least the estimate (at most 65536).
uint64_t source_candidate_cap(const NodeSource& source, const NormalizedNodeQuery& query,
                              const std::optional<CandidateEstimate>& anchor);

// The base of a cap for a query: 4096, or (limit + 1) x 64 clamped to [4096, 65536].
uint64_t limit_cap_base(const NormalizedNodeQuery& query);

// Explicit ids and keys are never capped; label, label-set, fallback-label and full-scan sources
// answer none (they are read as drivers, not lists).
MaterializedCandidates materialize_candidate_source(const ReadView& view,
                                                    const NormalizedNodeQuery& query,
                                                    const std::optional<CandidateEstimate>& anchor,
                                                    const NodeSource& source);

}  // namespace quarvelle
