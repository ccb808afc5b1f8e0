#include "graph/path_search.h"

#include <span>
#include <variant>

#include "access/source_list.h"
#include "graph/path_scope.h"
#include "graph/unweighted_paths.h"
#include "graph/weighted_all_paths.h"
#include "graph/weighted_paths.h"

namespace quarvelle {

namespace {

PathRecord one_node_path(uint64_t node_id) { return PathRecord{{node_id}, {}, 0.0}; }

}  // namespace

std::optional<PathRecord> shortest_path_core(const ReadView& view, uint64_t from_id, uint64_t to_id,
                                             const ShortestPathRequest& request) {
  const PathSetup setup = set_up_path_request(view, from_id, to_id, request.edge_label_filter);
  if (setup.answered) {
    if (!*setup.answered) return std::nullopt;
    return one_node_path(from_id);
  }
  const int64_t epoch = request.at_epoch ? *request.at_epoch : wall_clock_now_ms();
  PathScope scope(setup.list, setup.edges.filter(), epoch, setup.cutoff_span());
  if (!request.weight_field) {
    return unweighted_shortest_path(scope, from_id, to_id, request.direction, request.max_depth);
  }
  return weighted_shortest_path(scope, from_id, to_id, request.direction, *request.weight_field,
                                request.max_depth, request.max_cost);
}

std::vector<PathRecord> all_shortest_paths_core(const ReadView& view, uint64_t from_id,
                                                uint64_t to_id,
                                                const AllShortestPathsRequest& request) {
  const PathSetup setup = set_up_path_request(view, from_id, to_id, request.edge_label_filter);
  if (setup.answered) {
    if (!*setup.answered) return {};
    return {one_node_path(from_id)};
  }
  const int64_t epoch = request.at_epoch ? *request.at_epoch : wall_clock_now_ms();
  const uint64_t max_paths = request.max_paths.value_or(kDefaultMaxPaths);
  PathScope scope(setup.list, setup.edges.filter(), epoch, setup.cutoff_span());
  if (!request.weight_field) {
    return unweighted_all_shortest_paths(scope, from_id, to_id, request.direction,
                                         request.max_depth, max_paths);
  }
  return weighted_all_shortest_paths(scope, from_id, to_id, request.direction,
                                     *request.weight_field, request.max_depth, request.max_cost,
                                     max_paths);
}

}  // namespace quarvelle
