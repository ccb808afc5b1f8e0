// Per node, the cheapest cost found with exactly k edges for each hop count k a search reached
// it at, with the running minimum over fewer hops, so that a hop-bounded search asks "the
// cheapest way here within h edges" with one lookup and one binary search.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

namespace quarvelle {

// Costs within this of each other count as equal in every search by weight.
inline constexpr double kCostTolerance = 1e-10;

struct HopCostEntry {
  double cost = 0.0;
  // The cheapest cost among the node's entries with at most `hops` edges, and its hop count;
  // within the tolerance the fewer hops win.
  double best_cost_upto = 0.0;
  uint32_t hops = 0;
  uint32_t best_hops_upto = 0;
};

class HopCostTable {
 public:
  // Enters a cost for (node, hops): a new hop count is inserted in order, a known one is lowered
  // only when the new cost is cheaper by more than the tolerance; the running minima from there
  // on are recomputed.
  void record_hop_cost(uint64_t node, uint32_t hops, double cost);

  // (hop count, cost) of the cheapest way to the node with at most max_hops edges; none when the
  // node has no such entry or its cost is not finite.
  std::optional<std::pair<uint32_t, double>> best_hop_cost_within(uint64_t node,
                                                                  uint32_t max_hops) const;

 private:
  absl::flat_hash_map<uint64_t, std::vector<HopCostEntry>> entries_;
};

}  // namespace quarvelle
