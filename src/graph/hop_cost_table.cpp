/*
 * Keeps each node's entries sorted by hop count, each carrying the minimum up to itself. A write
 * repairs the minima from its own position on, so a read needs only the last entry within the
 * bound.
 */
#include "graph/hop_cost_table.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quarvelle {

void HopCostTable::record_hop_cost(uint64_t node, uint32_t hops, double cost) {
  std::vector<HopCostEntry>& list = entries_[node];
  auto at = std::lower_bound(list.begin(), list.end(), hops,
                             [](const HopCostEntry& e, uint32_t h) { return e.hops < h; });
  if (at != list.end() && at->hops == hops) {
    if (!(at->cost > cost + kCostTolerance)) return;
    at->cost = cost;
  } else {
    // The insert may move the storage, so the iterator is taken anew; both minima are placeholders
    // until the loop below sets them.
    at = list.insert(at, HopCostEntry{cost, cost, hops, hops});
  }
  double running = std::numeric_limits<double>::infinity();
  uint32_t running_hops = 0;
  if (at != list.begin()) {
    running = std::prev(at)->best_cost_upto;
    running_hops = std::prev(at)->best_hops_upto;
  }
  // Costs 9, 5, 7 at 1, 2, 3 hops give minima 9, 5, 5 at hops 1, 2, 2; lowering the first cost to
  // 4 makes all three 4 at hop 1.
  for (auto it = at; it != list.end(); ++it) {
    const bool cheaper = running > it->cost + kCostTolerance;
    const bool tie_fewer = std::abs(it->cost - running) <= kCostTolerance &&
                           (!std::isfinite(running) || it->hops < running_hops);
    if (cheaper || tie_fewer) {
      running = it->cost;
      running_hops = it->hops;
    }
    it->best_cost_upto = running;
    it->best_hops_upto = running_hops;
  }
}

std::optional<std::pair<uint32_t, double>> HopCostTable::best_hop_cost_within(
    uint64_t node, uint32_t max_hops) const {
  const auto found = entries_.find(node);
  if (found == entries_.end()) return std::nullopt;
  const std::vector<HopCostEntry>& list = found->second;
  const auto past = std::upper_bound(list.begin(), list.end(), max_hops,
                                     [](uint32_t h, const HopCostEntry& e) { return h < e.hops; });
  // Every entry needs more edges than allowed, as with entries at 3 and 5 hops and a bound of 2.
  if (past == list.begin()) return std::nullopt;
  const HopCostEntry& last = *std::prev(past);
  if (!std::isfinite(last.best_cost_upto)) return std::nullopt;
  return std::pair<uint32_t, double>{last.best_hops_upto, last.best_cost_upto};
}

}  // namespace quarvelle
