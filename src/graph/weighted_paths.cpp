#include "graph/weighted_paths.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "core/interrupt.h"
#include "graph/cost_search.h"
#include "graph/edge_weights.h"
#include "graph/hop_cost_table.h"
#include "graph/unweighted_paths.h"

namespace quarvelle {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Once a meeting is known, a partial route that is not cheaper than it by more than the
// tolerance cannot improve the answer.
bool cannot_beat(double cost, double best) {
  return std::isfinite(best) && best <= cost + kCostTolerance;
}

// A binary heap over a vector the search keeps for its whole length; entries are pushed again
// rather than updated, and stale ones are skipped when they leave.
template <typename Entry, typename LeavesLater>
class Frontier {
 public:
  bool empty() const { return heap_.empty(); }
  const Entry& top() const { return heap_.front(); }
  void push(const Entry& entry) {
    heap_.push_back(entry);
    std::push_heap(heap_.begin(), heap_.end(), LeavesLater{});
  }
  Entry pop() {
    std::pop_heap(heap_.begin(), heap_.end(), LeavesLater{});
    const Entry entry = heap_.back();
    heap_.pop_back();
    return entry;
  }

 private:
  std::vector<Entry> heap_;
};

// The cheapest cost waiting on a side, none when its frontier is empty.
template <typename Side>
std::optional<double> cheapest_waiting(const Side& side) {
  if (side.frontier.empty()) return std::nullopt;
  return side.frontier.top().cost;
}

// --- Cheapest path without a bound on the number of edges --------------------------------------

struct CostEntry {
  double cost;
  uint64_t node;
};

// The smaller cost leaves first, then the smaller node id.
struct CostEntryLeavesLater {
  bool operator()(const CostEntry& a, const CostEntry& b) const {
    if (a.cost != b.cost) return a.cost > b.cost;
    return a.node > b.node;
  }
};

struct NodeCost {
  double cost = kInfinity;
  bool settled = false;
};

struct DijkstraSide {
  DijkstraSide(uint64_t start, Direction d) : direction(d) {
    costs.emplace(start, NodeCost{0.0, false});
    frontier.push(CostEntry{0.0, start});
  }

  // The cost found so far, when the side has reached the node.
  const NodeCost* reached(uint64_t node) const {
    const auto it = costs.find(node);
    return it == costs.end() ? nullptr : &it->second;
  }

  Direction direction;
  absl::flat_hash_map<uint64_t, NodeCost> costs;
  ParentMap parents;
  Frontier<CostEntry, CostEntryLeavesLater> frontier;
};

struct Meeting {
  double best = kInfinity;
  std::optional<uint64_t> node;

  // A meeting moves only for a total cheaper by more than the tolerance, so the first of
  // equally cheap routes stays.
  void offer(double total, uint64_t at) {
    if (best > total + kCostTolerance) {
      best = total;
      node = at;
    }
  }
};

class DijkstraSearch {
 public:
  DijkstraSearch(PathScope& scope, uint64_t from_id, uint64_t to_id, Direction direction,
                 const std::string& weight_field, std::optional<double> max_cost)
      : expansion_(scope),
        weights_(scope.list, weight_field),
        max_cost_(max_cost),
        forward_(from_id, direction),
        backward_(to_id, reversed_direction(direction)) {}

  std::optional<PathRecord> run() {
    while (true) {
      check_interrupt();
      const NextSide next =
          next_side(cheapest_waiting(forward_), cheapest_waiting(backward_), meeting_.best);
      if (next == NextSide::Neither) break;
      if (next == NextSide::Forward) {
        expand(forward_, backward_);
      } else {
        expand(backward_, forward_);
      }
    }
    if (!meeting_.node) return std::nullopt;
    // Each side kept to the bound alone; their sum may still exceed it.
    if (beyond_max_cost(meeting_.best, max_cost_)) return std::nullopt;
    PathRecord path = build_path_from_parents(forward_.parents, backward_.parents, *meeting_.node);
    path.total_cost = meeting_.best;
    return path;
  }

 private:
  void expand(DijkstraSide& side, const DijkstraSide& other) {
    const CostEntry top = side.frontier.pop();
    const uint64_t u = top.node;
    const double c = top.cost;
    NodeCost& state = side.costs.find(u)->second;
    if (c > state.cost + kCostTolerance) return;
    if (state.settled) return;
    state.settled = true;
    if (const NodeCost* there = other.reached(u)) meeting_.offer(c + there->cost, u);
    // `state` is not used past here: the visitor's inserts may move it.
    expansion_.expand(u, side.direction, [&](uint64_t v, uint64_t edge_id, float stored) {
      relax_edge_dijkstra(side, other, u, c, v, edge_id, stored);
      return true;
    });
  }

  void relax_edge_dijkstra(DijkstraSide& side, const DijkstraSide& other, uint64_t u, double c,
                           uint64_t v, uint64_t edge_id, float stored) {
    // Every edge offered is weighed, so an invalid weight fails the request even where the bounds
    // below would have skipped the edge.
    const double c2 = c + weights_(edge_id, stored);
    if (beyond_max_cost(c2, max_cost_) || cannot_beat(c2, meeting_.best)) return;
    NodeCost& target = side.costs.try_emplace(v).first->second;
    if (!(c2 + kCostTolerance < target.cost)) return;
    target.cost = c2;
    side.parents.insert_or_assign(v, std::pair<uint64_t, uint64_t>{u, edge_id});
    side.frontier.push(CostEntry{c2, v});
    if (const NodeCost* there = other.reached(v)) meeting_.offer(c2 + there->cost, v);
  }

  NodeExpansion expansion_;
  EdgeWeights weights_;
  std::optional<double> max_cost_;
  DijkstraSide forward_;
  DijkstraSide backward_;
  Meeting meeting_;
};

// --- Cheapest path of at most max_depth edges ---------------------------------------------------

struct HopEntry {
  double cost;
  uint32_t hops;
  uint64_t node;
};

// The smaller cost leaves first, then fewer hops, then the smaller node id.
struct HopEntryLeavesLater {
  bool operator()(const HopEntry& a, const HopEntry& b) const {
    if (a.cost != b.cost) return a.cost > b.cost;
    if (a.hops != b.hops) return a.hops > b.hops;
    return a.node > b.node;
  }
};

// One (node, hop count) state of a side: the cheapest cost found for reaching the node with
// exactly `hops` edges, the node one edge nearer the side's start it was reached from and the
// edge used, and the exact cheapest cost among the node's states with at most `hops` edges.
struct LayeredState {
  uint32_t hops = 0;
  double cost = kInfinity;
  double cheapest_upto = kInfinity;
  uint64_t parent = 0;
  uint64_t edge_id = 0;
};

// The states of one node, by ascending hop count. Only states that fewer edges do not reach as
// cheaply are ever added, so a node holds few.
class NodeLayers {
 public:
  // The state with exactly `hops` edges, if the side has reached the node so.
  const LayeredState* at(uint32_t hops) const {
    const auto it = first_not_below(hops);
    return it != states_.end() && it->hops == hops ? &*it : nullptr;
  }

  double cost_at(uint32_t hops) const {
    const LayeredState* state = at(hops);
    return state == nullptr ? kInfinity : state->cost;
  }

  // The exact cheapest cost with fewer than `hops` edges.
  double cheapest_below(uint32_t hops) const {
    const auto it = first_not_below(hops);
    return it == states_.begin() ? kInfinity : std::prev(it)->cheapest_upto;
  }

  void set(uint32_t hops, double cost, uint64_t parent, uint64_t edge_id) {
    auto it = first_not_below(hops);
    if (it == states_.end() || it->hops != hops) it = states_.insert(it, LayeredState{hops});
    it->cost = cost;
    it->parent = parent;
    it->edge_id = edge_id;
    double running = it == states_.begin() ? kInfinity : std::prev(it)->cheapest_upto;
    for (; it != states_.end(); ++it) {
      running = std::min(running, it->cost);
      it->cheapest_upto = running;
    }
  }

 private:
  using States = absl::InlinedVector<LayeredState, 1>;

  States::const_iterator first_not_below(uint32_t hops) const {
    return std::lower_bound(states_.begin(), states_.end(), hops,
                            [](const LayeredState& s, uint32_t h) { return s.hops < h; });
  }
  States::iterator first_not_below(uint32_t hops) {
    return std::lower_bound(states_.begin(), states_.end(), hops,
                            [](const LayeredState& s, uint32_t h) { return s.hops < h; });
  }

  States states_;
};

struct LayeredSide {
  LayeredSide(uint64_t start, Direction d) : direction(d) {
    layers[start].set(0, 0.0, 0, 0);
    table.record_hop_cost(start, 0, 0.0);
    frontier.push(HopEntry{0.0, 0, start});
  }

  Direction direction;
  // The per-hop cost and parent layers, kept by node for the hop counts the side has reached it
  // at, so that what the search holds grows with the states it reaches and never with max_depth.
  absl::flat_hash_map<uint64_t, NodeLayers> layers;
  HopCostTable table;
  Frontier<HopEntry, HopEntryLeavesLater> frontier;
};

struct LayeredMeeting {
  double best = kInfinity;
  bool met = false;
  uint64_t node = 0;
  uint32_t forward_hops = 0;
  uint32_t backward_hops = 0;

  // Cheaper by more than the tolerance wins; within it, the route with fewer edges.
  void offer(double total, uint64_t at, uint32_t fwd, uint32_t bwd) {
    const uint64_t edges = uint64_t{fwd} + bwd;
    const uint64_t current = uint64_t{forward_hops} + backward_hops;
    const bool cheaper = best > total + kCostTolerance;
    const bool tie_fewer = std::abs(total - best) <= kCostTolerance && (!met || edges < current);
    if (!cheaper && !tie_fewer) return;
    best = total;
    met = true;
    node = at;
    forward_hops = fwd;
    backward_hops = bwd;
  }
};

class LayeredSearch {
 public:
  LayeredSearch(PathScope& scope, uint64_t from_id, uint64_t to_id, Direction direction,
                const std::string& weight_field, uint32_t max_depth,
                std::optional<double> max_cost)
      : expansion_(scope),
        weights_(scope.list, weight_field),
        max_depth_(max_depth),
        max_cost_(max_cost),
        forward_(from_id, direction),
        backward_(to_id, reversed_direction(direction)) {}

  std::optional<PathRecord> run() {
    while (true) {
      check_interrupt();
      const NextSide next =
          next_side(cheapest_waiting(forward_), cheapest_waiting(backward_), meeting_.best);
      if (next == NextSide::Neither) break;
      if (next == NextSide::Forward) {
        expand(forward_, backward_, true);
      } else {
        expand(backward_, forward_, false);
      }
    }
    if (!meeting_.met || beyond_max_cost(meeting_.best, max_cost_)) return std::nullopt;
    return rebuild();
  }

 private:
  // Neither side ever holds a state beyond max_depth, so the budget never goes below zero.
  uint32_t budget_after(uint32_t hops) const { return hops >= max_depth_ ? 0 : max_depth_ - hops; }

  void offer(bool forward, double total, uint64_t at, uint32_t own_hops, uint32_t other_hops) {
    if (forward) {
      meeting_.offer(total, at, own_hops, other_hops);
    } else {
      meeting_.offer(total, at, other_hops, own_hops);
    }
  }

  // A state is left out when the side already reaches its node with fewer edges at no more
  // cost: that state can do everything this one can, with edges to spare, so no answer is lost.
  // Without this a zero-cost cycle would stack one state per hop count up to max_depth. The
  // comparison is exact, not within the tolerance, so that left-out states cannot add up to a
  // path dearer than the cheapest by more than the tolerance.
  static bool dominated(const NodeLayers& node, uint32_t hops, double cost) {
    return node.cheapest_below(hops) <= cost;
  }

  void expand(LayeredSide& side, const LayeredSide& other, bool forward) {
    const HopEntry top = side.frontier.pop();
    const uint64_t u = top.node;
    const double c = top.cost;
    const uint32_t h = top.hops;
    {
      const NodeLayers& here = side.layers.find(u)->second;
      if (c > here.cost_at(h) + kCostTolerance) return;
      if (dominated(here, h, c)) return;
    }
    if (const auto there = other.table.best_hop_cost_within(u, budget_after(h))) {
      offer(forward, c + there->second, u, h, there->first);
    }
    if (h >= max_depth_) return;
    const uint32_t k = h + 1;
    expansion_.expand(u, side.direction, [&](uint64_t v, uint64_t edge_id, float stored) {
      relax_edge_layered(side, other, forward, u, c, k, v, edge_id, stored);
      return true;
    });
  }

  // The visitor of both sides; `forward` says which slot of the meeting its own hops fill.
  void relax_edge_layered(LayeredSide& side, const LayeredSide& other, bool forward, uint64_t u,
                          double c, uint32_t k, uint64_t v, uint64_t edge_id, float stored) {
    const double c2 = c + weights_(edge_id, stored);
    if (beyond_max_cost(c2, max_cost_) || cannot_beat(c2, meeting_.best)) return;
    NodeLayers& target = side.layers[v];
    if (dominated(target, k, c2) || !(c2 + kCostTolerance < target.cost_at(k))) return;
    target.set(k, c2, u, edge_id);
    side.table.record_hop_cost(v, k, c2);
    side.frontier.push(HopEntry{c2, k, v});
    if (const auto there = other.table.best_hop_cost_within(v, budget_after(k))) {
      offer(forward, c2 + there->second, v, k, there->first);
    }
  }

  // Walks one side's parent layers from the meeting state back to the side's start, without
  // recursion, appending each step.
  static void follow_layers(const LayeredSide& side, uint64_t node, uint32_t hops,
                            const char* missing, PathRecord& path) {
    while (hops > 0) {
      const auto it = side.layers.find(node);
      const LayeredState* state = it == side.layers.end() ? nullptr : it->second.at(hops);
      if (state == nullptr) throw std::logic_error(missing);
      path.nodes.push_back(state->parent);
      path.edges.push_back(state->edge_id);
      node = state->parent;
      --hops;
    }
  }

  PathRecord rebuild() const {
    PathRecord path;
    path.nodes.push_back(meeting_.node);
    follow_layers(forward_, meeting_.node, meeting_.forward_hops, "missing forward layered parent",
                  path);
    std::reverse(path.nodes.begin(), path.nodes.end());
    std::reverse(path.edges.begin(), path.edges.end());
    follow_layers(backward_, meeting_.node, meeting_.backward_hops,
                  "missing backward layered parent", path);
    path.total_cost = meeting_.best;
    return path;
  }

  NodeExpansion expansion_;
  EdgeWeights weights_;
  uint32_t max_depth_;
  std::optional<double> max_cost_;
  LayeredSide forward_;
  LayeredSide backward_;
  LayeredMeeting meeting_;
};

}  // namespace

std::optional<PathRecord> weighted_shortest_path(PathScope& scope, uint64_t from_id, uint64_t to_id,
                                                 Direction direction,
                                                 const std::string& weight_field,
                                                 std::optional<uint32_t> max_depth,
                                                 std::optional<double> max_cost) {
  if (max_depth) {
    return bidirectional_weighted_search(scope, from_id, to_id, direction, weight_field,
                                         *max_depth, max_cost);
  }
  return DijkstraSearch(scope, from_id, to_id, direction, weight_field, max_cost).run();
}

std::optional<PathRecord> bidirectional_weighted_search(PathScope& scope, uint64_t from_id,
                                                        uint64_t to_id, Direction direction,
                                                        const std::string& weight_field,
                                                        uint32_t max_depth,
                                                        std::optional<double> max_cost) {
  return LayeredSearch(scope, from_id, to_id, direction, weight_field, max_depth, max_cost).run();
}

}  // namespace quarvelle
