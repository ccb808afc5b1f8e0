// The nearest points of one segment's HNSW graph to a query: a greedy descent from the entry
// point to level 1, then a bounded beam search on level 0, reading the neighbour lists, point
// records and vectors in place from the segment's mapped files. When the width reaches the
// point count every point is scored instead. A graph found damaged is disabled for the rest of
// the view's life (its components carry the reason) and the error goes back to the caller,
// which then scans the segment without it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/functional/function_ref.h>

#include "core/options.h"
#include "segment/segment_view.h"

namespace quarvelle {

// One point found: its node id and its score (higher is better): cos for Cosine (0 for a zero
// norm), the negated squared distance for Euclidean, the dot product for DotProduct.
struct HnswHit {
  uint64_t node_id = 0;
  float score = 0.0f;
  bool operator==(const HnswHit&) const = default;
};

// Whether a node id may enter the results of a filtered search.
using HnswAllowedNodes = absl::FunctionRef<bool(uint64_t)>;

// At most min(point count, limit) hits, best first. Empty when the segment has no usable graph.
// CorruptRecord when the graph, its records or a vector prove damaged; the graph is then
// disabled.
std::vector<HnswHit> search_segment_hnsw(const SegmentView& view, std::span<const float> query,
                                         uint64_t ef, uint64_t limit);
// The same, admitting only allowed points; disallowed ones are still walked through.
std::vector<HnswHit> search_segment_hnsw_filtered(const SegmentView& view,
                                                  std::span<const float> query, uint64_t ef,
                                                  uint64_t limit, HnswAllowedNodes allowed);

// The point records of the view's graph, read on first use.
const DenseHnswPointCache& load_dense_hnsw_point_cache(const SegmentView& view);

// Where a point's neighbour ids on one level lie in the graph payload.
struct HnswNeighborRange {
  uint64_t start = 0;
  uint16_t count = 0;
};

// Nothing when the wanted level is above the point's level; every list below it is checked on
// the way. CorruptRecord for a count or a list beyond the payload.
std::optional<HnswNeighborRange> read_hnsw_neighbor_range(uint64_t graph_offset, uint16_t level,
                                                          ByteSpan graph, uint16_t wanted);
// Neighbour id j of a range, checked against the payload.
uint32_t read_hnsw_neighbor(ByteSpan graph, const HnswNeighborRange& range, uint32_t j);

// The distance of point `index` to the query (smaller is closer), over the first
// min(query length, dimension) elements.
float hnsw_query_distance(std::span<const HnswPointRecord> cache, uint64_t index,
                          ByteSpan dense_blob, uint32_t dimension, DenseVectorMetric metric,
                          std::span<const float> query, float query_norm);

// The same distance from the vector's first element (dimension floats).
float hnsw_row_distance(const float* row, uint32_t dimension, DenseVectorMetric metric,
                        std::span<const float> query, float query_norm);

// Clears the view's `dense_hnsw_available` and gives both HNSW components the reason; true for
// the call that cleared it.
bool disable_segment_hnsw(const SegmentView& view, const std::string& reason);

}  // namespace quarvelle
