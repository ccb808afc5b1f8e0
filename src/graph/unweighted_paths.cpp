#include "graph/unweighted_paths.h"

#include <algorithm>
#include <limits>

#include <absl/container/flat_hash_set.h>

#include "core/interrupt.h"
#include "graph/node_visibility.h"

namespace quarvelle {

namespace {

// One side of the breadth-first search. A node is reached once it has a parent (or is the start),
// so the parent map is the visited set too.
struct SearchSide {
  uint64_t start;
  Direction direction;
  std::vector<uint64_t> frontier;
  ParentMap parents;
  uint32_t depth = 0;

  SearchSide(uint64_t node, Direction d) : start(node), direction(d), frontier{node} {}

  bool reached(uint64_t node) const { return node == start || parents.contains(node); }
};

}  // namespace

PathRecord build_path_from_parents(const ParentMap& forward, const ParentMap& backward,
                                   uint64_t meeting) {
  PathRecord path;
  path.nodes.push_back(meeting);
  for (auto it = forward.find(meeting); it != forward.end(); it = forward.find(it->second.first)) {
    path.nodes.push_back(it->second.first);
    path.edges.push_back(it->second.second);
  }
  std::reverse(path.nodes.begin(), path.nodes.end());
  std::reverse(path.edges.begin(), path.edges.end());
  for (auto it = backward.find(meeting); it != backward.end();
       it = backward.find(it->second.first)) {
    path.nodes.push_back(it->second.first);
    path.edges.push_back(it->second.second);
  }
  path.total_cost = static_cast<double>(path.edges.size());
  return path;
}

std::optional<PathRecord> unweighted_shortest_path(PathScope& scope, uint64_t from_id,
                                                   uint64_t to_id, Direction direction,
                                                   std::optional<uint32_t> max_depth) {
  SearchSide forward(from_id, direction);
  SearchSide backward(to_id, reversed_direction(direction));
  const uint32_t bound = max_depth.value_or(std::numeric_limits<uint32_t>::max());
  // Nodes a level found hidden by a prune policy; neither side reaches them again.
  absl::flat_hash_set<uint64_t> rejected;
  SeenPairSet seen;
  std::vector<uint64_t> level;

  // Each side's depth is at most the bound and their sum is below it before a level is added,
  // so the sum never wraps.
  while (!forward.frontier.empty() && !backward.frontier.empty() &&
         forward.depth + backward.depth < bound) {
    check_interrupt_now();
    const bool grow_forward = forward.frontier.size() <= backward.frontier.size();
    SearchSide& side = grow_forward ? forward : backward;
    const SearchSide& other = grow_forward ? backward : forward;
    std::sort(side.frontier.begin(), side.frontier.end());
    ++side.depth;
    level.clear();
    // The first delivery of a node in the level gives its parent.
    scope.expand_level(side.frontier, side.direction, seen,
                       [&](uint64_t u, const NeighborEntry& e) {
                         const uint64_t v = e.node_id;
                         if (v == side.start || rejected.contains(v)) return true;
                         if (!side.parents.try_emplace(v, u, e.edge_id).second) return true;
                         level.push_back(v);
                         // Without prune policies every reached node is passable, so the sides
                         // may meet mid-level; with them the level's visibility test comes first.
                         return scope.cutoffs || !other.reached(v);
                       });
    if (scope.cutoffs && !level.empty()) {
      const absl::flat_hash_set<uint64_t> visible =
          collect_visible_node_ids(scope.list, level, scope.cutoffs);
      std::erase_if(level, [&](uint64_t v) {
        if (visible.contains(v)) return false;
        side.parents.erase(v);
        rejected.insert(v);
        return true;
      });
    }
    for (const uint64_t v : level) {
      check_interrupt();
      if (other.reached(v)) return build_path_from_parents(forward.parents, backward.parents, v);
    }
    side.frontier.swap(level);
  }
  return std::nullopt;
}

}  // namespace quarvelle
