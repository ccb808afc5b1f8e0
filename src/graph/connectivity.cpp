#include "graph/connectivity.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "access/frontier_adjacency.h"
#include "graph/edge_label_selection.h"
#include "graph/node_visibility.h"
#include "read/point_reads.h"

namespace quarvelle {

namespace {

Direction reversed(Direction direction) {
  switch (direction) {
    case Direction::Outgoing:
      return Direction::Incoming;
    case Direction::Incoming:
      return Direction::Outgoing;
    case Direction::Both:
      return Direction::Both;
  }
  return direction;
}

struct Side {
  std::vector<uint64_t> frontier;
  absl::flat_hash_set<uint64_t> visited;
  uint32_t depth = 0;
  Direction direction = Direction::Outgoing;

  Side(uint64_t start, Direction d) : frontier{start}, visited{start}, direction(d) {}
};

}  // namespace

bool is_connected_search(const SourceList& list, uint64_t from_id, uint64_t to_id,
                         Direction direction, const EdgeLabelFilter& edge_label_ids,
                         int64_t at_epoch, std::optional<uint32_t> max_depth,
                         std::optional<std::span<const PruneCutoff>> cutoffs) {
  Side forward(from_id, direction);
  Side backward(to_id, reversed(direction));
  const uint32_t bound = max_depth.value_or(std::numeric_limits<uint32_t>::max());
  absl::flat_hash_set<uint64_t> hidden;
  DeletedIdCache deletions(list);
  const FrontierSources plan = plan_frontier_sources(list);
  SeenPairSet seen;
  absl::flat_hash_set<uint64_t> discovered;
  std::vector<uint64_t> discovered_list;

  // Each side's depth is at most the bound, and their sum is below it before a level is added,
  // so the sum never wraps.
  while (!forward.frontier.empty() && !backward.frontier.empty() &&
         forward.depth + backward.depth < bound) {
    const bool grow_backward = backward.frontier.size() < forward.frontier.size();
    Side& side = grow_backward ? backward : forward;
    const Side& other = grow_backward ? forward : backward;
    ++side.depth;
    std::sort(side.frontier.begin(), side.frontier.end());
    seen.clear();
    discovered.clear();
    discovered_list.clear();

    bool met = false;
    expand_frontier(list, plan, side.frontier, side.direction, edge_label_ids, at_epoch, deletions, seen,
                    [&](uint64_t, const NeighborEntry& e) {
                      const uint64_t n = e.node_id;
                      if (side.visited.contains(n) || hidden.contains(n)) return true;
                      if (!discovered.insert(n).second) return true;
                      discovered_list.push_back(n);
                      // Without prune policies every discovered node is passable, so the sides
                      // may meet mid-level; with them the level's visibility test comes first.
                      if (!cutoffs && other.visited.contains(n)) met = true;
                      return !met;
                    });
    if (met) return true;

    if (cutoffs && !discovered_list.empty()) {
      const absl::flat_hash_set<uint64_t> visible =
          collect_visible_node_ids(list, discovered_list, cutoffs);
      std::erase_if(discovered_list, [&](uint64_t n) {
        if (visible.contains(n)) return false;
        hidden.insert(n);
        return true;
      });
    }
    for (const uint64_t n : discovered_list) {
      if (other.visited.contains(n)) return true;
      side.visited.insert(n);
    }
    side.frontier.swap(discovered_list);
  }
  return false;
}

bool is_connected(const ReadView& view, uint64_t from_id, uint64_t to_id,
                  const ConnectivityRequest& request) {
  const EdgeLabelSelection edges = resolve_edge_label_filter(*view.labels, request.edge_label_filter);
  std::optional<std::vector<PruneCutoff>> cutoffs;
  if (!view.sources->prune_policies.empty()) {
    cutoffs = compile_prune_cutoffs(view.sources->prune_policies, wall_clock_now_ms());
  }
  const std::optional<std::span<const PruneCutoff>> cutoff_span =
      cutoffs ? std::optional<std::span<const PruneCutoff>>(*cutoffs) : std::nullopt;
  const SourceList list = source_list_of(view);
  if (!endpoints_visible(list, from_id, to_id, cutoff_span)) return false;
  if (from_id == to_id) return true;
  if (edges.unmatched()) return false;
  const int64_t epoch = request.at_epoch ? *request.at_epoch : wall_clock_now_ms();
  return is_connected_search(list, from_id, to_id, request.direction, edges.filter(), epoch,
                             request.max_depth, cutoff_span);
}

}  // namespace quarvelle
