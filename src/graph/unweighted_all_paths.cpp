// Every path with the fewest edges between two nodes, in three steps: a bidirectional
// breadth-first search finds the distance D; the backward side then grows on alone until it
// knows every node's exact distance to the target within D; and a depth-first walk from the start
// follows only the edges that step one hop nearer the target. No parent links are kept: the
// backward distances alone decide which edges lie on a shortest path.
#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "graph/node_visibility.h"
#include "core/interrupt.h"
#include "graph/unweighted_paths.h"

namespace quarvelle {

namespace {

// Node id to its hop count from the side's start.
using DepthMap = absl::flat_hash_map<uint64_t, uint32_t>;

// One step of a path: (neighbour id, edge id).
using Step = std::pair<uint64_t, uint64_t>;

// A node's successors, as the range [begin, end) of a shared step list. Ranges stay valid while
// the list grows, where pointers into it would not.
struct StepRange {
  size_t begin = 0;
  size_t end = 0;
};

struct Side {
  Side(uint64_t start, Direction d) : frontier{start}, depths{{start, 0}}, direction(d) {}

  std::vector<uint64_t> frontier;
  DepthMap depths;
  uint32_t depth = 0;
  Direction direction;
};

class AllPathsSearch {
 public:
  AllPathsSearch(PathScope& scope, uint64_t from_id, uint64_t to_id, Direction direction)
      : scope_(scope),
        from_(from_id),
        to_(to_id),
        direction_(direction),
        forward_(from_id, direction),
        backward_(to_id, reversed_direction(direction)) {}

  // The hop distance within the bound, or none when the sides never meet within it.
  std::optional<uint32_t> meet(std::optional<uint32_t> max_depth) {
    const uint64_t bound = max_depth.value_or(std::numeric_limits<uint32_t>::max());
    while (!forward_.frontier.empty() && !backward_.frontier.empty() &&
           uint64_t{forward_.depth} + backward_.depth < bound) {
    check_interrupt_now();
      const bool grow_forward = forward_.frontier.size() <= backward_.frontier.size();
      Side& side = grow_forward ? forward_ : backward_;
      const Side& other = grow_forward ? backward_ : forward_;
      grow(side);
      // Every node of the layer is kept even after one meets the other side, so that the
      // backward distances stay exact for the completion and the walk.
      std::optional<uint32_t> best;
      for (const uint64_t v : side.frontier) {
        check_interrupt();
        const auto it = other.depths.find(v);
        if (it == other.depths.end()) continue;
        const uint32_t total = side.depth + it->second;
        if (!best || total < *best) best = total;
      }
      if (best) return best;
    }
    return std::nullopt;
  }

  // Grows the backward side until it holds every visible node within `distance` - 1 reversed
  // hops of the target with its exact hop count. The layer at `distance` itself is never grown:
  // a step from position k needs a backward depth of `distance` - k - 1, so no step ever lands
  // on a node that far out, and that layer is commonly the widest of all.
  void complete_backward(uint32_t distance) {
    while (!backward_.frontier.empty() && uint64_t{backward_.depth} + 1 < distance) {
      check_interrupt_now();
      grow(backward_);
    }
  }

  // Every path in depth-first order, at most max_paths (0: no cap), successors expanded one node
  // at a time as the walk first enters the node.
  std::vector<PathRecord> walk_lazily(uint32_t distance, uint64_t max_paths) {
    NodeExpansion expansion(scope_);
    // A node on a shortest path sits at exactly one position (the distance less its backward
    // depth), so one list per node serves every position it is entered at.
    absl::flat_hash_map<uint64_t, StepRange> lists;
    steps_.clear();
    return walk(distance, max_paths, [&](uint64_t u, uint32_t k) -> StepRange {
      const auto [it, fresh] = lists.try_emplace(u);
      if (!fresh) return it->second;
      StepRange range{steps_.size(), steps_.size()};
      expansion.expand(u, direction_, [&](uint64_t v, uint64_t e, float) {
        if (on_shortest_path(v, k, distance)) steps_.emplace_back(v, e);
        return true;
      });
      range.end = steps_.size();
      it->second = range;
      return range;
    });
  }

  // Every path in the same order as the lazy walk, the successors of every node on a shortest
  // path gathered first, one breadth-first layer from the start at a time.
  std::vector<PathRecord> walk_eagerly(uint32_t distance) {
    absl::flat_hash_map<uint64_t, StepRange> lists;
    steps_.clear();
    // (expanded node, neighbour, edge) in delivery order.
    std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> candidates;
    absl::flat_hash_set<uint64_t> placed{from_};
    std::vector<uint64_t> layer{from_};
    std::vector<uint64_t> next;
    for (uint32_t i = 0; i < distance && !layer.empty(); ++i) {
      check_interrupt_now();
      std::sort(layer.begin(), layer.end());
      candidates.clear();
      next.clear();
      scope_.expand_level(layer, direction_, seen_, [&](uint64_t u, const NeighborEntry& e) {
        const uint64_t v = e.node_id;
        if (!on_shortest_path(v, i, distance)) return true;
        candidates.emplace_back(u, v, e.edge_id);
        // A node passing the test at position i has backward depth D - i - 1 and so can pass it
        // at no other position: one set serves all layers.
        if (placed.insert(v).second) next.push_back(v);
        return true;
      });
      // The successor test admits only nodes the backward side reached, and it reached only
      // visible ones, so the layer needs no second visibility read under prune policies.
      // Sources deliver node by node (memtables) or the whole layer per direction (segments);
      // a stable sort by node keeps each node's own delivery order.
      std::stable_sort(candidates.begin(), candidates.end(),
                       [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
      for (size_t at = 0; at < candidates.size();) {
        const uint64_t u = std::get<0>(candidates[at]);
        StepRange range{steps_.size(), 0};
        for (; at < candidates.size() && std::get<0>(candidates[at]) == u; ++at) {
          steps_.emplace_back(std::get<1>(candidates[at]), std::get<2>(candidates[at]));
        }
        range.end = steps_.size();
        lists.emplace(u, range);
      }
      layer.swap(next);
    }
    return walk(distance, 0, [&](uint64_t u, uint32_t) -> StepRange {
      const auto it = lists.find(u);
      return it == lists.end() ? StepRange{} : it->second;
    });
  }

 private:
  // One whole layer of `side`: every admitted neighbour of its frontier that neither side has
  // rejected nor the side has already reached, tested for visibility as one batch when the view
  // has prune policies, becomes the side's new frontier one hop further out.
  void grow(Side& side) {
    std::sort(side.frontier.begin(), side.frontier.end());
    const uint32_t depth = side.depth + 1;
    next_.clear();
    scope_.expand_level(side.frontier, side.direction, seen_,
                        [&](uint64_t, const NeighborEntry& e) {
                          const uint64_t v = e.node_id;
                          if (rejected_.contains(v)) return true;
                          if (side.depths.try_emplace(v, depth).second) next_.push_back(v);
                          return true;
                        });
    if (scope_.cutoffs && !next_.empty()) {
      const absl::flat_hash_set<uint64_t> visible =
          collect_visible_node_ids(scope_.list, next_, scope_.cutoffs);
      std::erase_if(next_, [&](uint64_t v) {
        if (visible.contains(v)) return false;
        side.depths.erase(v);
        rejected_.insert(v);
        return true;
      });
    }
    side.frontier.swap(next_);
    side.depth = depth;
  }

  // Whether a step to v from position k lies on a shortest path: v is exactly the remaining
  // distance less one from the target. Positions rise and backward depths fall by one per step,
  // so such steps only ever form simple paths of `distance` edges ending at the target.
  bool on_shortest_path(uint64_t v, uint32_t k, uint32_t distance) const {
    const auto it = backward_.depths.find(v);
    return it != backward_.depths.end() && uint64_t{k} + 1 + it->second == distance;
  }

  // The depth-first walk from the start over successors(u, position) in their order, stopping
  // once max_paths paths are found (0: no cap). An explicit stack of successor ranges stands in
  // for recursion, so a path of any length costs heap, not the calling thread's stack; a node's
  // successors are asked for when the walk first enters it, as a recursive walk would.
  template <typename Successors>
  std::vector<PathRecord> walk(uint32_t distance, uint64_t max_paths, Successors&& successors) {
    std::vector<PathRecord> results;
    const auto capped = [&] { return max_paths != 0 && results.size() >= max_paths; };
    struct Frame {
      size_t next;
      size_t end;
    };
    std::vector<Frame> stack;
    std::vector<uint64_t> nodes;
    std::vector<uint64_t> edges;
    // Enters the last node of `nodes`; true when it has successors to try (a frame was pushed).
    const auto enter = [&]() -> bool {
      const uint64_t u = nodes.back();
      const uint32_t k = static_cast<uint32_t>(edges.size());
      if (u == to_) {
        if (k == distance) {
          results.push_back(PathRecord{nodes, edges, static_cast<double>(k)});
        }
        return false;
      }
      if (k >= distance) return false;
      const StepRange range = successors(u, k);
      stack.push_back(Frame{range.begin, range.end});
      return true;
    };
    nodes.push_back(from_);
    if (!enter()) return results;
    while (!stack.empty()) {
      check_interrupt();
      Frame& top = stack.back();
      if (top.next == top.end || capped()) {
        stack.pop_back();
        nodes.pop_back();
        if (!edges.empty()) edges.pop_back();
        continue;
      }
      const Step step = steps_[top.next++];
      nodes.push_back(step.first);
      edges.push_back(step.second);
      if (capped() || !enter()) {
        nodes.pop_back();
        edges.pop_back();
      }
    }
    return results;
  }

  PathScope& scope_;
  const uint64_t from_;
  const uint64_t to_;
  const Direction direction_;
  Side forward_;
  Side backward_;
  // Nodes a layer found hidden by a prune policy; neither side reaches them again.
  absl::flat_hash_set<uint64_t> rejected_;
  SeenPairSet seen_;
  std::vector<uint64_t> next_;
  // The successor lists of the walk, back to back.
  std::vector<Step> steps_;
};

}  // namespace

std::vector<PathRecord> unweighted_all_shortest_paths(PathScope& scope, uint64_t from_id,
                                                      uint64_t to_id, Direction direction,
                                                      std::optional<uint32_t> max_depth,
                                                      uint64_t max_paths) {
  AllPathsSearch search(scope, from_id, to_id, direction);
  const std::optional<uint32_t> distance = search.meet(max_depth);
  if (!distance) return {};
  search.complete_backward(*distance);
  if (max_paths == 0) return search.walk_eagerly(*distance);
  return search.walk_lazily(*distance, max_paths);
}

}  // namespace quarvelle
