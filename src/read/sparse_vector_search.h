// Sparse vector search over one read view: the k visible nodes whose stored sparse vector has the
// largest dot product with the query. Memtables are scored exhaustively; segments through their
// posting files, or by a scan of their stored sparse vectors where those files are absent,
// unusable or damaged. The newest source that knows a node decides it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "access/prune_rule.h"
#include "access/read_snapshot.h"
#include "read/vector_search_types.h"
#include "segment/node_reads.h"

namespace quarvelle {

// Allowed sets of at most this many ids are resolved id by id, source by source.
inline constexpr size_t kSparseCandidatePathMaxIds = 2048;

// The best k hits offered so far: a binary heap whose root is the worst held hit.
struct TopKHits {
  std::vector<VectorHit> heap;
};

// Room for min(k, a fixed chunk) hits: the heap grows as hits come, never by k alone.
void reserve_top_k_hits(TopKHits& collector, uint64_t k);
void push_top_k_hit(TopKHits& collector, uint64_t k, uint64_t node_id, float score);
// The held hits, best first.
std::vector<VectorHit> top_k_hits_into_sorted(TopKHits& collector);

// What a node must pass, besides carrying a non-empty sparse vector, to be scored.
struct SparseFilterTests {
  const AllowedSet* allowed = nullptr;
  const ResolvedNodeLabelFilter* labels = nullptr;
  PruneCutoffs cutoffs;

  bool admits_labels(const NodeLabelSet& node_labels, int64_t updated_at, float weight) const;
};

// The search's own checks, without the search: InvalidOperation for a missing query or one
// check_sparse_vector refuses (checked only when k > 0). The checked query, or nothing when there
// is nothing to search (k = 0, or no weight left).
std::optional<SparseVector> prepare_sparse_vector_query(const VectorSearchRequest& request, uint64_t k);

// The hits, best first, at most k. `request` gives the sparse query and the label filter;
// `allowed` the optional allowed set. Segments' posting lists are read in parallel on `pool` when
// one is given (else one after another on the calling thread); results are combined in source
// order either way. InvalidOperation for a missing or invalid query; CorruptRecord for damaged
// segment data other than the posting files.
std::vector<VectorHit> sparse_vector_search(const ReadView& view, const VectorSearchRequest& request,
                                            uint64_t k, const AllowedSet* allowed,
                                            tbb::task_arena* pool = nullptr);

// One segment's accumulated postings: the positive scores of ids not shadowed (and allowed)
// are offered to the collector for the nodes whose metadata row passes the filter tests; the
// segment's tombstoned candidates join the shadow set, and with more segments following, so do
// all of its ids.
void finish_segment_sparse_candidates(const SegmentView& segment, const NodeScoreMap& accumulator,
                                      ShadowSet& shadow, const SparseFilterTests& tests,
                                      TopKHits& collector, uint64_t k, bool more_follow);

// The exhaustive alternative: every node metadata row's stored sparse vector is scored.
void scan_segment_sparse_vectors(const SegmentView& segment, const SparseVector& query,
                                 ShadowSet& shadow, const SparseFilterTests& tests,
                                 TopKHits& collector, uint64_t k, bool more_follow);

// The dot product of the query with the `count` pairs at byte `offset` of `blob`, summed in
// ascending dimension order; CorruptRecord for a pair past the blob.
float score_sparse_vector_at(const SparseVector& query, ByteSpan blob, uint64_t offset,
                             uint64_t count);
// As score_sparse_vector_at, for a vector in memory.
float score_sparse_vector(const SparseVector& query, std::span<const std::pair<uint32_t, float>> stored);

struct NodeSparseVectorRow {
  NodeMetadataRow row;
  uint64_t sparse_offset = 0;
  uint32_t sparse_count = 0;
};
// Node metadata row `index` with the place of its sparse vector; CorruptRecord when either row
// lies beyond its payload.
NodeSparseVectorRow read_node_sparse_vector_row(const SegmentView& segment, uint64_t index);

}  // namespace quarvelle
