// Dense vector search over one read view: the k nodes whose dense vectors score best against a
// query under the configured metric. Memtable nodes and segments without a usable HNSW graph are
// scored exactly; segments with one propose candidates through their graph, which are rescored
// exactly, and a threshold pass recovers every point of a segment whose graph search was not
// exhaustive that could still enter the top k. Every score comes from the version of the node the
// newest source holds.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "access/prune_rule.h"
#include "access/read_snapshot.h"
#include "access/source_list.h"
#include "core/options.h"
#include "read/vector_search_types.h"
#include "segment/node_reads.h"

namespace quarvelle {

// Allowed sets below this size (or at most a twentieth of the stored dense vectors) are scored
// id by id instead of searched.
inline constexpr size_t kDenseDirectPathIds = 2049;

// The score of a stored vector (higher is better) over the first min(|q|, |v|) elements, in
// 32-bit floats summed in index order: cosine (0 when a norm is zero), the negated squared
// distance, or the dot product. `query_norm` is |q| over the whole query (Cosine only).
float dense_similarity(DenseVectorMetric metric, std::span<const float> query, float query_norm,
                       std::span<const float> stored);
// The square root of the sum of squares, summed from zero in index order.
float dense_query_norm(std::span<const float> query);

// Node metadata row `row` with where its dense vector lies (count 0: none).
struct NodeDenseVectorRow {
  NodeMetadataRow row;
  uint64_t dense_offset = 0;
  uint32_t dense_count = 0;
};
NodeDenseVectorRow read_node_vector_row(const SegmentView& segment, uint64_t row);

// dense_similarity of the vector stored at `byte_offset` of the blob; CorruptRecord as
// dense_vector_slice gives it.
float score_dense_vector_at(DenseVectorMetric metric, std::span<const float> query,
                            float query_norm, ByteSpan blob, uint64_t byte_offset,
                            uint64_t count);

// Scores each id by its newest source: no hit for an id no source knows, one deleted, one that
// fails the label filter or the prune cutoffs, or one without a dense vector. Hit order.
std::vector<VectorHit> score_dense_candidates(const SourceList& list, const NodeIdSet& ids,
                                              std::span<const float> query,
                                              DenseVectorMetric metric,
                                              const ResolvedNodeLabelFilter& labels,
                                              PruneCutoffs cutoffs);

// The search's own checks, without the search, in its order: InvalidOperation for a missing
// query, then (only when k > 0 and the view has a dense configuration) for a query of the wrong
// length or with non-finite values and for an ef_search of 0. False when there is nothing to
// search (k = 0, or no dense configuration).
bool check_dense_vector_request(const ReadView& view, const VectorSearchRequest& request,
                                uint64_t k);

// At most k hits in hit order. InvalidOperation for a missing or invalid query and an ef_search
// of 0; CorruptRecord for damaged segment data other than the HNSW graph (a damaged graph is
// disabled and its segment scanned). Per-segment graph searches and threshold scans run on
// `pool` when given and there are at least two; outcomes are combined in source order.
std::vector<VectorHit> dense_vector_search(const ReadView& view, const VectorSearchRequest& request,
                                           uint64_t k, const AllowedSet* allowed,
                                           tbb::task_arena* pool = nullptr);

// The points of one segment's HNSW metadata that rank before the threshold hit: score above
// `threshold.score`, or bit-identical with a smaller node id. Cosine is taken back from the
// distance, as the graph search computes it.
std::vector<VectorHit> scan_hnsw_points_above_threshold(ByteSpan metadata, ByteSpan blob,
                                                        std::span<const float> query,
                                                        DenseVectorMetric metric,
                                                        const VectorHit& threshold);

// Record `index` of "dense_hnsw_meta.dat"'s bytes; CorruptRecord for a field past their end.
HnswPointRecord read_hnsw_point_record(ByteSpan metadata, uint64_t index);

}  // namespace quarvelle
