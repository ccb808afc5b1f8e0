// The k best edges seen from one node at one instant, by weight, by the start of the validity
// window, or by weight decayed with the edge's age.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "access/read_snapshot.h"
#include "graph/neighbors.h"

namespace quarvelle {

enum class NeighborScoring : uint8_t { Weight, Recency, Decay };

// A score as an unsigned key whose order is the scores' numeric order (-0.0 and 0.0 share one
// key), with NaN below every number.
uint64_t score_order_key(double score);

// The best `k` of the node's visible edges valid at `at_epoch` (now when absent), best first.
// Candidates come newest source first, each edge decided by the newest source that lists it,
// deleted edges and neighbours and neighbours hidden by the view's prune policies left out.
// Scores: the weight; valid_from; or weight x exp(-lambda x age in hours), computed in 64 bits,
// which also becomes the entry's weight (Decay without a rate scores as Weight). Among equal
// scores the earlier candidate wins a place and comes first. A filter naming no registered edge
// label, or k = 0, gives an empty list before any adjacency is read; a negative rate with Decay
// is InvalidOperation "decay_lambda must be non-negative".
std::vector<LabelledNeighborEntry> top_k_neighbors(const ReadView& view, uint64_t node_id, uint64_t k,
                                                   Direction direction,
                                                   const std::optional<std::vector<std::string>>& edge_label_filter,
                                                   NeighborScoring scoring,
                                                   std::optional<int64_t> at_epoch,
                                                   std::optional<float> decay_lambda);

}  // namespace quarvelle
