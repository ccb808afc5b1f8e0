// The threshold scan of one segment's HNSW points through the view's transposed copy of their
// vectors: sixteen points per SIMD lane group, each lane summing its terms in element order, so
// every score is bit for bit the one the point-by-point scan computes. Points that provably
// cannot reach the threshold are left unfinished: for Euclidean a partial sum of squared
// differences already above the threshold distance (the rest of the terms only add), for
// DotProduct a block whose largest norm times the query's, widened by the rounding the sum can
// carry, stays below the threshold score. The answer never depends on either shortcut.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "core/options.h"
#include "read/vector_search_types.h"
#include "segment/segment_view.h"

namespace quarvelle {

// A segment HNSW graph's header and node record sizes, which the dense readers check payloads by.
inline constexpr uint64_t kHnswHeaderSize = 36;
inline constexpr uint64_t kHnswRecordSize = 32;

// The view's transposed copy for vectors of `dimension` floats, built on first use; not usable
// when a record or a vector cannot be read, when the first use asked for another dimension, or
// when the points hold more floats than the blob (a well-formed segment stores each once).
const DenseHnswPointBlocks& load_dense_hnsw_point_blocks(const SegmentView& segment,
                                                         uint64_t dimension);

// The points of the segment's HNSW metadata that rank before `threshold` in hit order, as
// scan_hnsw_points_above_threshold gives them over the segment's files: the same points with
// the same scores, in the copy's order (the threshold pass takes them as a set). With the fast
// paths and a usable copy it scans the copy, in chunks on `pool` when given; otherwise it reads
// the files point by point.
std::vector<VectorHit> scan_segment_hnsw_points_above_threshold(const SegmentView& segment,
                                                                std::span<const float> query,
                                                                DenseVectorMetric metric,
                                                                const VectorHit& threshold,
                                                                tbb::task_arena* pool);

}  // namespace quarvelle
