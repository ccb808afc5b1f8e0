// The HNSW graph of one segment over its nodes' dense vectors, built once when the segment is
// written (flush or compaction) and never changed afterwards. Points are numbered by ascending
// node id, a point's level is a pure function of its node id and `m`, and neighbour lists are
// chosen with the diversity heuristic, filled up with the discarded candidates.
//
// The insertion runs in parallel but gives the same graph on every run: points are inserted in
// batches, every point of a batch searches the graph as it stood before the batch, and then the
// links of the batch are applied list by list in point-index order. The first batches are single
// points and a batch never holds more than a small fraction of the points already inserted, so
// the graph is as good as one built one point at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/options.h"
#include "segment/flush_services.h"

namespace quarvelle {

// A point during the build: its vector (the build's copy, or the input's own where the input
// lies side by side in point order) and its norm.
struct HnswWorkPoint {
  const float* values = nullptr;
  uint32_t len = 0;
  float norm = -0.0f;
};

// Smaller is closer: 1 - cos for Cosine (1 when a norm is zero), the squared distance for
// Euclidean, the negated dot product for DotProduct; sums in element order over the common length.
float hnsw_distance(const HnswWorkPoint& a, const HnswWorkPoint& b, DenseVectorMetric metric);

// One level per node id (ids in point order); a point climbs a level with probability about
// 1 / max(m, 2), and never above 32.
std::vector<uint8_t> build_dense_hnsw_levels(std::span<const uint64_t> node_ids, uint16_t m);

// A candidate neighbour of a list's owner: its point index and its distance to the owner.
struct HnswCandidate {
  uint32_t index = 0;
  float distance = 0.0f;
};

// Rewrites `candidates` to the chosen neighbours, at most `limit`: the heuristic's picks in
// distance order, then discarded ones until `limit` are held. `kept` and `discarded` are scratch.
void select_hnsw_neighbors(std::span<const HnswWorkPoint> points,
                           std::vector<HnswCandidate>& candidates, size_t limit,
                           DenseVectorMetric metric, std::vector<HnswCandidate>& kept,
                           std::vector<HnswCandidate>& discarded);

// Shrinks the neighbour list of `owner` to `limit` entries with the same heuristic.
void prune_hnsw_neighbors(std::span<const HnswWorkPoint> points, std::vector<uint32_t>& list,
                          uint32_t owner, size_t limit, DenseVectorMetric metric);

// Inserts points 1 to N-1 into `lists` (per point, per level 0 to its level); returns the
// entry word: entry point in the high 32 bits, top level in the low 32 bits.
uint64_t insert_dense_hnsw_points(std::span<const HnswWorkPoint> points,
                                  std::span<const uint8_t> levels,
                                  std::vector<std::vector<std::vector<uint32_t>>>& lists,
                                  const HnswConfig& config, DenseVectorMetric metric);

// Nothing without a configuration or without points. InvalidOperation for more than u32::MAX
// points; CorruptRecord when a graph offset overflows.
std::optional<BuiltHnswGraph> build_dense_hnsw_graph(std::vector<HnswBuildPoint> points,
                                                     const std::optional<DenseVectorConfig>& config);

}  // namespace quarvelle
