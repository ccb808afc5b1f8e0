#include "graph/path_scope.h"

#include <absl/container/flat_hash_set.h>

#include "graph/node_visibility.h"

namespace quarvelle {

Direction reversed_direction(Direction direction) {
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

PathSetup set_up_path_request(const ReadView& view, uint64_t from_id, uint64_t to_id,
                              const std::optional<std::vector<std::string>>& edge_label_filter) {
  PathSetup setup{source_list_of(view), {}, std::nullopt, std::nullopt};
  setup.edges = resolve_edge_label_filter(*view.labels, edge_label_filter);
  if (!view.sources->prune_policies.empty()) {
    setup.cutoffs = compile_prune_cutoffs(view.sources->prune_policies, wall_clock_now_ms());
  }
  if (!endpoints_visible(setup.list, from_id, to_id, setup.cutoff_span())) {
    setup.answered = false;
  } else if (from_id == to_id) {
    setup.answered = true;
  } else if (setup.edges.unmatched()) {
    setup.answered = false;
  }
  return setup;
}

void NodeExpansion::collect(uint64_t node, Direction direction) {
  hits_.clear();
  scope_.expand_level(std::span<const uint64_t>(&node, 1), direction, seen_,
                      [&](uint64_t, const NeighborEntry& e) {
                        hits_.push_back(e);
                        return true;
                      });
  if (!scope_.cutoffs || hits_.empty()) return;
  // The neighbours not decided yet are read in one metadata batch rather than one by one.
  unknown_.clear();
  for (const NeighborEntry& e : hits_) {
    if (!visible_.contains(e.node_id)) unknown_.push_back(e.node_id);
  }
  if (!unknown_.empty()) {
    const absl::flat_hash_set<uint64_t> visible =
        collect_visible_node_ids(scope_.list, unknown_, scope_.cutoffs);
    for (const uint64_t id : unknown_) visible_.emplace(id, visible.contains(id));
  }
  std::erase_if(hits_, [&](const NeighborEntry& e) { return !visible_.at(e.node_id); });
}

}  // namespace quarvelle
