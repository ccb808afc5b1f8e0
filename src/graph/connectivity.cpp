/*
 * Reduces reachability to a shortest-path query: the view-level entry settles what it can from the
 * endpoints and labels, and only an undecided request goes on to the path search, whose route is
 * dropped for a yes or no.
 */
#include "graph/connectivity.h"

#include "graph/path_scope.h"
#include "graph/unweighted_paths.h"

namespace quarvelle {

bool is_connected_search(const SourceList& list, uint64_t from_id, uint64_t to_id,
                         Direction direction, const EdgeLabelFilter& edge_label_ids,
                         int64_t at_epoch, std::optional<uint32_t> max_depth,
                         std::optional<std::span<const PruneCutoff>> cutoffs) {
  // The route search proper: the breadth-first shortest path, whose parent links cost little
  // next to the levels it reads.
  PathScope scope(list, edge_label_ids, at_epoch, cutoffs);
  return unweighted_shortest_path(scope, from_id, to_id, direction, max_depth).has_value();
}

bool is_connected(const ReadView& view, uint64_t from_id, uint64_t to_id,
                  const ConnectivityRequest& request) {
  const PathSetup setup =
      set_up_path_request(view, from_id, to_id, request.edge_label_filter);
  // Tests presence, not value: a settled false must return here too, since the search expects
  // distinct, visible endpoints.
  if (setup.answered) return *setup.answered;
  // An explicit epoch of 0 is used as given.
  const int64_t epoch = request.at_epoch ? *request.at_epoch : wall_clock_now_ms();
  return is_connected_search(setup.list, from_id, to_id, request.direction, setup.edges.filter(),
                             epoch, request.max_depth, setup.cutoff_span());
}

}  // namespace quarvelle
