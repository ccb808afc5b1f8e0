#include "graph/unweighted_paths.h"

#include <algorithm>
#include <limits>

#include <absl/container/flat_hash_set.h>

#include "graph/node_visibility.h"

namespace quarvelle {

namespace {

struct SearchSide {
  std::vector<uint64_t> frontier;
  absl::flat_hash_set<uint64_t> visited;
  ParentMap parents;
  uint32_t depth = 0;
  Direction direction;

  SearchSide(uint64_t start, Direction d) : frontier{start}, visited{start}, direction(d) {}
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
  ParentMap level_parents;

  // Each side's depth is at most the bound and their sum is below it before a level is added,
  // so the sum never wraps.
  while (!forward.frontier.empty() && !backward.frontier.empty() &&
         forward.depth + backward.depth < bound) {
    const bool grow_forward = forward.frontier.size() <= backward.frontier.size();
    SearchSide& side = grow_forward ? forward : backward;
    const SearchSide& other = grow_forward ? backward : forward;
    std::sort(side.frontier.begin(), side.frontier.end());
    ++side.depth;
    level.clear();
    level_parents.clear();
    scope.expand_level(side.frontier, side.direction, seen,
                       [&](uint64_t u, const NeighborEntry& e) {
                         const uint64_t v = e.node_id;
                         if (side.visited.contains(v) || rejected.contains(v)) return true;
                         if (!level_parents.try_emplace(v, u, e.edge_id).second) return true;
                         level.push_back(v);
                         // Without prune policies every reached node is passable, so the sides
                         // may meet mid-level; with them the level's visibility test comes first.
                         return scope.cutoffs || !other.visited.contains(v);
                       });
    if (scope.cutoffs && !level.empty()) {
      const absl::flat_hash_set<uint64_t> visible =
          collect_visible_node_ids(scope.list, level, scope.cutoffs);
      std::erase_if(level, [&](uint64_t v) {
        if (visible.contains(v)) return false;
        rejected.insert(v);
        return true;
      });
    }
    std::optional<uint64_t> meeting;
    std::vector<uint64_t> next;
    next.reserve(level.size());
    for (const uint64_t v : level) {
      side.visited.insert(v);
      side.parents.emplace(v, level_parents.at(v));
      if (!meeting && other.visited.contains(v)) {
        meeting = v;
      } else {
        next.push_back(v);
      }
    }
    if (meeting) return build_path_from_parents(forward.parents, backward.parents, *meeting);
    side.frontier.swap(next);
  }
  return std::nullopt;
}

}  // namespace quarvelle
