// The candidate edge ids of one leaf of an edge query's candidate plan, read from every source of
// a view: the listed ids, label postings, the (from, to, label) triple index, endpoint adjacency,
// the weight and time indexes, and the declared equality and range indexes. An older source's id
// counts only when no newer source knows the edge; the executor verifies every candidate against
// its newest record afterwards, so a list may hold ids that fail, but never misses a visible edge
// the leaf selects. Past the candidate cap, or for a scan leaf, the answer is Scan and the
// executor scans instead. Only the property indexes report index states.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "access/candidate_estimate.h"
#include "access/merged_adjacency.h"
#include "access/read_snapshot.h"
#include "core/numeric.h"
#include "core/range_key.h"
#include "segment/index_state_report.h"

namespace quarvelle {

// The byte values are the plan's.
enum class EdgeSourceKind : uint8_t {
  ExplicitEdgeIds = 0,
  EdgeLabelIndex = 1,
  EdgeTripleIndex = 2,
  FromEndpointAdjacency = 3,
  ToEndpointAdjacency = 4,
  AnyEndpointAdjacency = 5,
  EdgeWeightIndex = 6,
  EdgeUpdatedAtIndex = 7,
  EdgeValidFromIndex = 8,
  EdgeValidToIndex = 9,
  EdgeMetadataScan = 10,
  EdgePropertyEqualityIndex = 11,
  EdgePropertyRangeIndex = 12,
  FallbackFullEdgeScan = 13,
};

// One plan leaf as the collection reads it; the fields a kind does not use stay default.
struct EdgeCandidateLeaf {
  EdgeSourceKind kind = EdgeSourceKind::FallbackFullEdgeScan;
  // Set by the planner; a trusted known estimate may raise the candidate cap.
  CandidateEstimate estimate;

  // ExplicitEdgeIds: the ids; endpoint kinds: the node ids.
  std::vector<uint64_t> ids;
  // EdgeLabelIndex and EdgeTripleIndex: the label; weight and time kinds: an optional label.
  std::optional<uint32_t> label_id;
  // EdgeTripleIndex.
  uint64_t from = 0;
  uint64_t to = 0;
  // Endpoint kinds: absent for every label, given but empty for none.
  std::optional<std::vector<uint32_t>> labels;
  RangeBoundFlags<float> weight;
  RangeBoundFlags<int64_t> time;
  // Property kinds: the declared index; equality: the value hashes in probe order.
  uint64_t index_id = 0;
  std::vector<uint64_t> value_hashes;
  std::optional<RangeBound> range_lower;
  std::optional<RangeBound> range_upper;
  // Endpoint kinds: the segment rows the planner's estimate found, when it kept them; the
  // candidates are then read from these rows instead of finding them again.
  std::shared_ptr<const FoundEndpointRows> endpoint_rows;
};

// What the query asks of the cap: the row limit and the planned query's two cap fields.
struct EdgeCandidateLimits {
  std::optional<uint64_t> limit;
  uint64_t cap_mode = 0;
  uint64_t cap_threshold = 0;
};

struct EdgeCandidateOutcome {
  // True: no list, the caller scans.
  bool scan = false;
  // Ascending and distinct, except for explicit ids, which stay as the plan lists them.
  std::vector<uint64_t> ids;
  std::vector<IndexStateReport> reports;
  // For endpoint adjacency: the metadata of those of `ids` a segment decides, as their postings
  // hold it (all but the update time), ascending by id.
  std::vector<EdgeCore> decided;

  static EdgeCandidateOutcome scan_with(std::vector<IndexStateReport> reports = {}) {
    return {true, {}, std::move(reports), {}};
  }
};

inline constexpr uint64_t kMinEdgeCandidateCap = 4096;
inline constexpr uint64_t kMaxEdgeCandidateCap = 65536;

// The candidate cap of the leaf, between 4096 and 65536.
uint64_t edge_candidate_cap(const EdgeCandidateLeaf& leaf, const EdgeCandidateLimits& limits);

// The leaf's candidates at the view's sequence. Segment index reads past their component fail
// with CorruptRecord for the label and triple kinds; the time and weight kinds fall back to
// metadata rows instead, and the property kinds answer Scan with a report.
EdgeCandidateOutcome collect_edge_source_candidates(const ReadView& view,
                                                    const EdgeCandidateLimits& limits,
                                                    const EdgeCandidateLeaf& leaf);

// The source families, for the dispatch above; `cap` is edge_candidate_cap's.
std::vector<uint64_t> collect_edge_time_weight_candidates(const ReadView& view,
                                                          const EdgeCandidateLeaf& leaf,
                                                          uint64_t cap);
EdgeCandidateOutcome collect_edge_property_candidates(const ReadView& view,
                                                      const EdgeCandidateLeaf& leaf, uint64_t cap);

}  // namespace quarvelle
