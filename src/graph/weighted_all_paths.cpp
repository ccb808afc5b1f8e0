#include "graph/weighted_all_paths.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <queue>
#include <span>
#include <tuple>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/interrupt.h"
#include "access/merged_read.h"
#include "graph/cost_search.h"
#include "graph/edge_weights.h"
#include "graph/hop_cost_table.h"

namespace quarvelle {

namespace {

// The cost at the front of a side's frontier (entries lead with their cost), none when empty.
template <typename Side>
std::optional<double> cheapest_waiting(const Side& side) {
  if (side.frontier.empty()) return std::nullopt;
  return std::get<0>(side.frontier.top());
}

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// One tight edge leaving a node: where it leads and which edge it is.
struct TightStep {
  uint64_t node;
  uint64_t edge;
};

// Successor lists live in a deque so that a list handed to the walk stays where it is while
// later lists are added.
using TightLists = std::deque<std::vector<TightStep>>;

// The depth-first walk over tight edges from `from_id`, each node's successors in list order,
// never entering a node already on the path, a branch ending where it reaches `to_id`; the first
// `cap` paths in that order. It keeps its own stack rather than recursing, because a cheapest
// path may be as long as the graph is large. successors(depth, node) is asked when the walk
// enters a node other than the target with fewer than `cap` paths found, exactly when the
// recursive form would ask it, so the same expansions (and the same weight errors) happen.
template <typename Successors>
std::vector<PathRecord> walk_tight_paths(uint64_t from_id, uint64_t to_id, uint64_t cap,
                                         double total_cost, Successors&& successors) {
  struct Frame {
    std::span<const TightStep> steps;
    size_t next = 0;
  };
  std::vector<PathRecord> results;
  std::vector<uint64_t> nodes{from_id};
  std::vector<uint64_t> edges;
  absl::flat_hash_set<uint64_t> on_path{from_id};
  std::vector<Frame> stack;

  // True when the node got a frame of its own; false when it ended its branch.
  const auto enter = [&](uint64_t node) {
    if (results.size() >= cap) return false;
    if (node == to_id) {
      results.push_back(PathRecord{nodes, edges, total_cost});
      return false;
    }
    const std::span<const TightStep> steps = successors(static_cast<uint64_t>(edges.size()), node);
    stack.push_back(Frame{steps, 0});
    return true;
  };
  const auto leave = [&] {
    on_path.erase(nodes.back());
    nodes.pop_back();
    edges.pop_back();
  };

  enter(from_id);
  // Frame i belongs to nodes[i]; once the cap is met every level of the recursive form returns.
  while (!stack.empty() && results.size() < cap) {
    check_interrupt();
    Frame& top = stack.back();
    if (top.next == top.steps.size()) {
      stack.pop_back();
      if (!stack.empty()) leave();
      continue;
    }
    const TightStep step = top.steps[top.next++];
    if (!on_path.insert(step.node).second) continue;
    nodes.push_back(step.node);
    edges.push_back(step.edge);
    if (!enter(step.node)) leave();
  }
  return results;
}

// --- without a hop bound: one state per node ---

struct DistanceSide {
  using Entry = std::pair<double, uint64_t>;

  DistanceSide(uint64_t start, Direction d) : direction(d) {
    frontier.emplace(0.0, start);
    dist.emplace(start, 0.0);
  }

  double distance(uint64_t node) const {
    const auto it = dist.find(node);
    return it == dist.end() ? kInfinity : it->second;
  }

  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> frontier;
  absl::flat_hash_map<uint64_t, double> dist;
  absl::flat_hash_set<uint64_t> settled;
  Direction direction;
};

class AllPathsSearch {
 public:
  AllPathsSearch(PathScope& scope, uint64_t from_id, uint64_t to_id, Direction direction,
                 const std::string& weight_field, std::optional<double> max_cost)
      : expansion_(scope),
        weights_(scope.list, weight_field),
        from_(from_id),
        to_(to_id),
        direction_(direction),
        max_cost_(max_cost),
        forward_(from_id, direction),
        backward_(to_id, reversed_direction(direction)) {}

  std::vector<PathRecord> run(uint64_t max_paths) {
    seed();
    if (!std::isfinite(best_) || beyond_max_cost(best_, max_cost_)) return {};
    complete_side(backward_);
    complete_side(forward_);
    if (max_paths == 0) {
      build_tight_successor_map();
      return walk_tight_paths(from_, to_, std::numeric_limits<uint64_t>::max(), best_,
                              [&](uint64_t, uint64_t u) { return map_successors(u); });
    }
    return walk_tight_paths(from_, to_, max_paths, best_,
                            [&](uint64_t, uint64_t u) { return tight_successors(u); });
  }

 private:
  // Phase 1: both sides by cost until their frontier minima cannot beat the best total; no
  // parents and no meeting node, only distances.
  void seed() {
    while (true) {
      check_interrupt();
      const NextSide next =
          next_side(cheapest_waiting(forward_), cheapest_waiting(backward_), best_);
      if (next == NextSide::Neither) return;
      const bool take_forward = next == NextSide::Forward;
      DistanceSide& side = take_forward ? forward_ : backward_;
      const DistanceSide& other = take_forward ? backward_ : forward_;
      const auto [c, u] = side.frontier.top();
      side.frontier.pop();
      if (c > side.distance(u) + kCostTolerance) continue;
      if (!side.settled.insert(u).second) continue;
      if (const auto it = other.dist.find(u); it != other.dist.end()) offer_total(c + it->second);
      expansion_.expand(u, side.direction, [&](uint64_t v, uint64_t e, float stored) {
        const double n = c + weights_(e, stored);
        if (beyond_max_cost(n, max_cost_)) return true;
        if (n > best_ + kCostTolerance) return true;
        if (!relax(side, v, n)) return true;
        if (const auto it = other.dist.find(v); it != other.dist.end()) offer_total(n + it->second);
        return true;
      });
    }
  }

  void offer_total(double t) {
    if (best_ > t + kCostTolerance) best_ = t;
  }

  static bool relax(DistanceSide& side, uint64_t v, double n) {
    const auto [it, inserted] = side.dist.try_emplace(v, n);
    if (!inserted) {
      if (!(it->second > n + kCostTolerance)) return false;
      it->second = n;
    }
    side.frontier.emplace(n, v);
    return true;
  }

  // Phase 2: the side goes on alone until its frontier passes the best total, so that every node
  // within that cost of its endpoint holds its final distance. The best total stays as it is.
  void complete_side(DistanceSide& side) {
    while (!side.frontier.empty()) {
      check_interrupt();
      const auto [c, u] = side.frontier.top();
      if (c > best_ + kCostTolerance) return;
      side.frontier.pop();
      if (c > side.distance(u) + kCostTolerance) continue;
      if (!side.settled.insert(u).second) continue;
      expansion_.expand(u, side.direction, [&](uint64_t v, uint64_t e, float stored) {
        const double n = c + weights_(e, stored);
        if (n > best_ + kCostTolerance) return true;
        relax(side, v, n);
        return true;
      });
    }
  }

  // The edges of u (forward distance d_u) that lie on some cheapest path, in delivery order.
  void collect_tight_edges(uint64_t u, double d_u, std::vector<TightStep>& out) {
    expansion_.expand(u, direction_, [&](uint64_t v, uint64_t e, float stored) {
      const double w = weights_(e, stored);
      const auto f = forward_.dist.find(v);
      if (f == forward_.dist.end()) return true;
      const auto b = backward_.dist.find(v);
      if (b == backward_.dist.end()) return true;
      const double n = d_u + w;
      if (std::abs(n - f->second) <= kCostTolerance && n <= best_ + kCostTolerance &&
          std::abs(n + b->second - best_) <= kCostTolerance) {
        out.push_back(TightStep{v, e});
      }
      return true;
    });
  }

  // Memoised per node, so a node that many partial paths pass is scanned once.
  std::span<const TightStep> tight_successors(uint64_t u) {
    const auto [memo, inserted] = memo_.try_emplace(u, nullptr);
    if (!inserted) return *memo->second;
    std::vector<TightStep>& list = lists_.emplace_back();
    memo->second = &list;
    const auto d = forward_.dist.find(u);
    if (d != forward_.dist.end() && d->second <= best_ + kCostTolerance) {
      collect_tight_edges(u, d->second, list);
    }
    return list;
  }

  // Every node within the best total of the start, in id order so that the first failing
  // weight is the same on every run.
  void build_tight_successor_map() {
    std::vector<std::pair<uint64_t, double>> reached;
    for (const auto& [u, d] : forward_.dist) {
      if (d <= best_ + kCostTolerance) reached.emplace_back(u, d);
    }
    std::sort(reached.begin(), reached.end());
    std::vector<TightStep> list;
    for (const auto& [u, d] : reached) {
      list.clear();
      collect_tight_edges(u, d, list);
      if (!list.empty()) memo_.emplace(u, &lists_.emplace_back(list));
    }
  }

  std::span<const TightStep> map_successors(uint64_t u) const {
    const auto it = memo_.find(u);
    if (it == memo_.end()) return {};
    return *it->second;
  }

  NodeExpansion expansion_;
  EdgeWeights weights_;
  uint64_t from_;
  uint64_t to_;
  Direction direction_;
  std::optional<double> max_cost_;
  DistanceSide forward_;
  DistanceSide backward_;
  double best_ = kInfinity;
  TightLists lists_;
  absl::flat_hash_map<uint64_t, const std::vector<TightStep>*> memo_;
};

// --- with a hop bound: one state per (node, hop count) ---

// The states of one hop count.
struct HopLayer {
  absl::flat_hash_map<uint64_t, double> cost;
  absl::flat_hash_set<uint64_t> settled;
};

struct LayeredSide {
  // (cost, hops, node): the cheaper first, then fewer hops, then the smaller id.
  using Entry = std::tuple<double, uint32_t, uint64_t>;

  LayeredSide(uint64_t start, Direction d) : direction(d) {
    layers.emplace_back().cost.emplace(start, 0.0);
    table.record_hop_cost(start, 0, 0.0);
    frontier.emplace(0.0, 0, start);
  }

  // Layers exist only up to the deepest hop count the side has reached, whatever the bound, so
  // a bound near 2^32 costs nothing until states that deep are found.
  HopLayer& layer(uint32_t hops) {
    if (hops >= layers.size()) layers.resize(static_cast<size_t>(hops) + 1);
    return layers[hops];
  }

  double cost(uint32_t hops, uint64_t node) const {
    if (hops >= layers.size()) return kInfinity;
    const auto it = layers[hops].cost.find(node);
    return it == layers[hops].cost.end() ? kInfinity : it->second;
  }

  // Enters n for (v, hops) when it is cheaper than the known cost by more than the tolerance.
  bool relax(uint32_t hops, uint64_t v, double n) {
    const auto [it, inserted] = layer(hops).cost.try_emplace(v, n);
    if (!inserted) {
      if (!(it->second > n + kCostTolerance)) return false;
      it->second = n;
    }
    table.record_hop_cost(v, hops, n);
    frontier.emplace(n, hops, v);
    return true;
  }

  std::vector<HopLayer> layers;
  HopCostTable table;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> frontier;
  Direction direction;
};

// Where the best total was last set; among totals within the tolerance the one with fewer edges
// takes it.
struct MeetingRecord {
  bool met = false;
  uint64_t node = 0;
  uint32_t forward_hops = 0;
  uint32_t backward_hops = 0;
};

class LayeredAllPathsSearch {
 public:
  LayeredAllPathsSearch(PathScope& scope, uint64_t from_id, uint64_t to_id, Direction direction,
                        const std::string& weight_field, uint32_t max_depth,
                        std::optional<double> max_cost)
      : expansion_(scope),
        weights_(scope.list, weight_field),
        from_(from_id),
        to_(to_id),
        direction_(direction),
        max_depth_(max_depth),
        max_cost_(max_cost),
        forward_(from_id, direction),
        backward_(to_id, reversed_direction(direction)) {}

  std::vector<PathRecord> run(uint64_t max_paths) {
    search();
    if (!std::isfinite(best_) || beyond_max_cost(best_, max_cost_)) return {};
    complete_side(backward_);
    complete_side(forward_);
    if (max_paths == 0) {
      build_tight_successor_layers();
      return walk_tight_paths(from_, to_, std::numeric_limits<uint64_t>::max(), best_,
                              [&](uint64_t h, uint64_t u) { return map_successors(h, u); });
    }
    return walk_tight_paths(from_, to_, max_paths, best_, [&](uint64_t h, uint64_t u) {
      return layered_tight_successors(h, u);
    });
  }

 private:
  uint32_t budget_after(uint32_t hops) const { return hops >= max_depth_ ? 0 : max_depth_ - hops; }

  void meet(bool forward_side, double total, uint64_t node, uint32_t own_hops,
            uint32_t other_hops) {
    const uint32_t f_h = forward_side ? own_hops : other_hops;
    const uint32_t b_h = forward_side ? other_hops : own_hops;
    bool take = best_ > total + kCostTolerance;
    if (!take && std::abs(total - best_) <= kCostTolerance) {
      // Hop sums stay below 2^33, so they are added in 64 bits.
      take = !meeting_.met || static_cast<uint64_t>(f_h) + b_h <
                                  static_cast<uint64_t>(meeting_.forward_hops) +
                                      meeting_.backward_hops;
    }
    if (!take) return;
    best_ = total;
    meeting_ = MeetingRecord{true, node, f_h, b_h};
  }

  // Phase 1: both sides over (node, hops) states, meeting through the other side's cheapest
  // cost within the remaining hop budget.
  void search() {
    while (true) {
      check_interrupt();
      const NextSide next =
          next_side(cheapest_waiting(forward_), cheapest_waiting(backward_), best_);
      if (next == NextSide::Neither) return;
      const bool take_forward = next == NextSide::Forward;
      LayeredSide& side = take_forward ? forward_ : backward_;
      const LayeredSide& other = take_forward ? backward_ : forward_;
      const auto [c, h, u] = side.frontier.top();
      side.frontier.pop();
      if (c > side.cost(h, u) + kCostTolerance) continue;
      if (!side.layer(h).settled.insert(u).second) continue;
      if (const auto found = other.table.best_hop_cost_within(u, budget_after(h))) {
        meet(take_forward, c + found->second, u, h, found->first);
      }
      if (h >= max_depth_) continue;
      const uint32_t k = h + 1;
      expansion_.expand(u, side.direction, [&](uint64_t v, uint64_t e, float stored) {
        const double n = c + weights_(e, stored);
        if (beyond_max_cost(n, max_cost_)) return true;
        if (n > best_ + kCostTolerance) return true;
        if (!side.relax(k, v, n)) return true;
        if (const auto found = other.table.best_hop_cost_within(v, budget_after(k))) {
          meet(take_forward, n + found->second, v, k, found->first);
        }
        return true;
      });
    }
  }

  // Phase 2: the side goes on alone up to the best total; states at the bound are settled but
  // not expanded.
  void complete_side(LayeredSide& side) {
    while (!side.frontier.empty()) {
      check_interrupt();
      const auto [c, h, u] = side.frontier.top();
      if (c > best_ + kCostTolerance) return;
      side.frontier.pop();
      if (c > side.cost(h, u) + kCostTolerance) continue;
      if (!side.layer(h).settled.insert(u).second || h >= max_depth_) continue;
      const uint32_t k = h + 1;
      expansion_.expand(u, side.direction, [&](uint64_t v, uint64_t e, float stored) {
        const double n = c + weights_(e, stored);
        if (n > best_ + kCostTolerance) return true;
        side.relax(k, v, n);
        return true;
      });
    }
  }

  // The edges of u at hop count h (forward cost d_u) that start a cheapest completion within the
  // hops left, in delivery order.
  void collect_layered_tight_edges(uint32_t h, uint64_t u, double d_u,
                                   std::vector<TightStep>& out) {
    const uint32_t k = h + 1;
    const uint32_t budget = budget_after(k);
    expansion_.expand(u, direction_, [&](uint64_t v, uint64_t e, float stored) {
      const double n = d_u + weights_(e, stored);
      const double reached = forward_.cost(k, v);
      if (!std::isfinite(reached) || std::abs(n - reached) > kCostTolerance) return true;
      if (n > best_ + kCostTolerance) return true;
      const auto rest = backward_.table.best_hop_cost_within(v, budget);
      if (rest && std::abs(n + rest->second - best_) <= kCostTolerance) {
        out.push_back(TightStep{v, e});
      }
      return true;
    });
  }

  // Memoised per (hop count, node): the capped walk scans each pair it reaches once.
  std::span<const TightStep> layered_tight_successors(uint64_t depth, uint64_t u) {
    // The walk only goes deeper through tight edges, which exist below the bound only.
    if (depth >= max_depth_) return {};
    const auto h = static_cast<uint32_t>(depth);
    const auto [memo, inserted] = memo_.try_emplace(std::pair{h, u}, nullptr);
    if (!inserted) return *memo->second;
    std::vector<TightStep>& list = lists_.emplace_back();
    memo->second = &list;
    const double d_u = forward_.cost(h, u);
    if (std::isfinite(d_u) && d_u <= best_ + kCostTolerance) {
      collect_layered_tight_edges(h, u, d_u, list);
    }
    return list;
  }

  // Every state below the bound within the best total, layer by layer and in id order inside a
  // layer so that the first failing weight is the same on every run.
  void build_tight_successor_layers() {
    std::vector<std::pair<uint64_t, double>> reached;
    std::vector<TightStep> list;
    const size_t depth = std::min<size_t>(forward_.layers.size(), max_depth_);
    for (size_t h = 0; h < depth; ++h) {
      reached.clear();
      for (const auto& [u, d] : forward_.layers[h].cost) {
        if (d <= best_ + kCostTolerance) reached.emplace_back(u, d);
      }
      std::sort(reached.begin(), reached.end());
      for (const auto& [u, d] : reached) {
        list.clear();
        collect_layered_tight_edges(static_cast<uint32_t>(h), u, d, list);
        if (!list.empty()) {
          memo_.emplace(std::pair{static_cast<uint32_t>(h), u}, &lists_.emplace_back(list));
        }
      }
    }
  }

  std::span<const TightStep> map_successors(uint64_t depth, uint64_t u) const {
    if (depth >= max_depth_) return {};
    const auto it = memo_.find(std::pair{static_cast<uint32_t>(depth), u});
    if (it == memo_.end()) return {};
    return *it->second;
  }

  NodeExpansion expansion_;
  EdgeWeights weights_;
  uint64_t from_;
  uint64_t to_;
  Direction direction_;
  uint32_t max_depth_;
  std::optional<double> max_cost_;
  LayeredSide forward_;
  LayeredSide backward_;
  double best_ = kInfinity;
  MeetingRecord meeting_;
  TightLists lists_;
  absl::flat_hash_map<std::pair<uint32_t, uint64_t>, const std::vector<TightStep>*> memo_;
};

}  // namespace

std::vector<PathRecord> weighted_all_shortest_paths(PathScope& scope, uint64_t from_id,
                                                    uint64_t to_id, Direction direction,
                                                    const std::string& weight_field,
                                                    std::optional<uint32_t> max_depth,
                                                    std::optional<double> max_cost,
                                                    uint64_t max_paths) {
  if (max_depth) {
    return weighted_all_shortest_paths_search(scope, from_id, to_id, direction, weight_field,
                                              *max_depth, max_cost, max_paths);
  }
  AllPathsSearch search(scope, from_id, to_id, direction, weight_field, max_cost);
  return search.run(max_paths);
}

std::vector<PathRecord> weighted_all_shortest_paths_search(PathScope& scope, uint64_t from_id,
                                                           uint64_t to_id, Direction direction,
                                                           const std::string& weight_field,
                                                           uint32_t max_depth,
                                                           std::optional<double> max_cost,
                                                           uint64_t max_paths) {
  // A simple path has fewer edges than the view has nodes, and with weights that are never
  // negative a longer walk costs no less than the simple path inside it. Hop counts beyond that
  // therefore never carry a path, yet ties keep them alive: a zero-weight cycle adds a state per
  // lap up to the bound. Capping the bound there keeps the answer and ends the search.
  const uint64_t nodes = node_record_bound(scope.list);
  const uint32_t depth = static_cast<uint32_t>(std::min<uint64_t>(max_depth, nodes == 0 ? 0 : nodes - 1));
  LayeredAllPathsSearch search(scope, from_id, to_id, direction, weight_field, depth, max_cost);
  return search.run(max_paths);
}

}  // namespace quarvelle
