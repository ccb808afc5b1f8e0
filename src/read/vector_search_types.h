// What every vector search shares: the request the engine's vector search receives, the hit and
// its one ranking order, the allowed set of a scoped search, and the shadow set by which a newer
// source hides the versions older segments still hold.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/label_set.h"
#include "core/records.h"
#include "memtable/memtable_adjacency.h"
#include "segment/segment_node_ids.h"
#include "segment/segment_view.h"

namespace quarvelle {

enum class VectorSearchMode : uint8_t { Dense, Sparse, Hybrid };
enum class FusionMode : uint8_t { WeightedRank, ReciprocalRank, WeightedScore };

// A search restricted to the nodes a traversal from `start_node_id` reaches.
struct VectorSearchScope {
  uint64_t start_node_id = 0;
  uint32_t max_depth = 0;
  Direction direction = Direction::Outgoing;
  // Sorted ascending and unique; present but empty follows no edge.
  std::optional<std::vector<uint32_t>> edge_label_ids;
  std::optional<int64_t> at_epoch;
};

// Built once per call; the searches only read it.
struct VectorSearchRequest {
  VectorSearchMode mode = VectorSearchMode::Dense;
  uint64_t k = 0;
  std::optional<DenseVector> dense_query;
  std::optional<SparseVector> sparse_query;
  ResolvedNodeLabelFilter label_filter = ResolvedNodeLabelFilter::match_all();
  std::optional<uint64_t> ef_search;  // dense only
  std::optional<VectorSearchScope> scope;
  std::optional<float> dense_weight;
  std::optional<float> sparse_weight;
  std::optional<FusionMode> fusion;  // absent: WeightedRank
};

// Higher scores are better.
struct VectorHit {
  uint64_t node_id = 0;
  float score = 0.0f;
  bool operator==(const VectorHit&) const = default;
};

// The score's place in the IEEE 754 total order of binary32 values, as an unsigned key that
// grows with it: negative NaN lowest, then -infinity, the finite values with -0.0 below +0.0,
// +infinity, positive NaN highest.
inline uint32_t score_order_key(float score) {
  const uint32_t bits = std::bit_cast<uint32_t>(score);
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

// The hit order: score descending under the total order, where only bit-identical scores tie,
// then node id ascending. Total, so a sorted list does not depend on the sort.
inline bool hit_ranks_before(const VectorHit& a, const VectorHit& b) {
  const uint32_t ka = score_order_key(a.score);
  const uint32_t kb = score_order_key(b.score);
  if (ka != kb) return ka > kb;
  return a.node_id < b.node_id;
}

// Best first.
void sort_hits(std::vector<VectorHit>& hits);

// The node ids of a scoped search; only they may become hits, and an empty set admits nothing.
using AllowedSet = NodeIdSet;
// The node ids a newer source has decided (holds a live version of, or deletes); an older
// segment never contributes one of them.
using ShadowSet = NodeIdSet;

// Adds the ids the segment's tombstones delete and every id of segment_node_ids; fails with the
// CorruptRecord of segment_node_ids.
void add_segment_ids_to_shadow_set(const SegmentView& segment, ShadowSet& shadow);

}  // namespace quarvelle
