// The decisions every bidirectional cheapest-first search by weight shares: which side grows
// next, and which costs a caller's bound leaves out.
#pragma once

#include <optional>

#include "graph/hop_cost_table.h"

namespace quarvelle {

enum class NextSide { Forward, Backward, Neither };

// Given the cheapest cost waiting on each side (none: that frontier is empty) and the best total
// met so far: the side whose frontier is cheaper (forward on a tie), or neither once no frontier
// can beat the best.
inline NextSide next_side(std::optional<double> forward_top, std::optional<double> backward_top,
                          double best) {
  if (forward_top && backward_top) {
    if (*forward_top + *backward_top + kCostTolerance >= best) return NextSide::Neither;
    return *backward_top < *forward_top ? NextSide::Backward : NextSide::Forward;
  }
  if (!forward_top && !backward_top) return NextSide::Neither;
  const double top = forward_top ? *forward_top : *backward_top;
  if (top + kCostTolerance >= best) return NextSide::Neither;
  return forward_top ? NextSide::Forward : NextSide::Backward;
}

// Costs dearer than the caller's bound (beyond the tolerance) can never be on an answer.
inline bool beyond_max_cost(double cost, const std::optional<double>& max_cost) {
  return max_cost && cost > *max_cost + kCostTolerance;
}

}  // namespace quarvelle
