// The routes between two nodes: the shortest path and every shortest path, by hops or by a
// weight field. The arguments are converted and the direction parsed before the engine handle is
// taken; the search runs on one read view with the interpreter lock released.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/path_search.h"

#include "database.h"
#include "graph_args.h"
#include "results.h"

namespace quarvelle::py {
namespace {

using arg_kind::OptionalF64;
using arg_kind::OptionalI64;
using arg_kind::OptionalStr;
using arg_kind::OptionalU32;
using arg_kind::OptionalU64;
using arg_kind::U64;

// Takes the record by value and moves its node and edge vectors into the result, so callers give
// up their path. Both path methods build their results through it, which keeps the two shaped
// alike.
PyRef path_object(PathRecord path) {
  return new_object(ShortestPathData{std::move(path.nodes), std::move(path.edges), path.total_cost});
}

// Argument text common to both docstrings. It starts right after an "Args:" line and ends without
// a newline, so the piece joined after it has to begin with one. It is an array rather than a
// pointer, so its length is part of its type when the pieces are joined at compile time.
constexpr char kPathArgsDoc[] = R"doc(  from_id, to_id: int node ids.
  direction: "outgoing" (default) follows edges from their source to their target, "incoming"
    against it (the path still runs from from_id to to_id), "both" either way.
  edge_label_filter: sequence of str or None (default). Only edges with one of these labels are
    followed; unregistered names are dropped, and when none is registered there is no path
    between two different nodes. None or an empty sequence follows every edge.
  weight_field: str or None (default). None counts hops. "weight" costs each edge its own weight;
    any other name costs it the edge property of that name, which must be an int or a float.
    Costs must be finite and not negative; costs within 1e-10 count as equal.
  at_epoch: int milliseconds since the epoch, or None (default) for the current time. Only edges
    with valid_from <= at_epoch < valid_to are followed.
  max_depth: int or None (default) for no bound. The most edges a path may have; with a
    weight_field, the cheapest path among those with at most this many edges.
  max_cost: float or None (default). With a weight_field, no path dearer than this (beyond 1e-10)
    is returned; without one it has no effect.)doc";

// The closing piece of both docstrings; the piece before it has to end with a newline, or
// "Raises:" would run on from the text above.
constexpr char kPathRaisesDoc[] = R"doc(Raises:
  TypeError, OverflowError: an argument has the wrong type or range.
  ValueError: direction is not one of the three words.
  QuarvelleError: the database is closed; a label name is invalid; an edge the search meets has a
    negative, NaN or infinite cost, lacks the weight property or holds a non-numeric one; or a
    read failed.)doc";

// Joined once at compile time into a named constant with static storage, since the descriptor
// below keeps only a pointer to its characters.
constexpr auto kShortestPathDoc = join_doc(R"doc(The cheapest path from from_id to to_id: the fewest edges, or the least summed cost by a weight field.

Args:
)doc", kPathArgsDoc, R"doc(
Returns:
  ShortestPath or None: nodes from from_id to to_id, the edges between them (edge i joins nodes i
  and i + 1) and total_cost (the number of edges without a weight_field). None when there is no
  such path, or when either node is missing, deleted or hidden by a prune policy (at the current
  wall-clock time); the same visible node given twice is a path of one node and cost 0.0.
)doc", kPathRaisesDoc);

// The entries follow the parameter order of shortest_path after self. The node ids are required;
// the rest are keywords that may be left out.
constexpr auto kShortestPath =
    method(ClassId::Quarvelle, "shortest_path", arg<U64>("from_id"), arg<U64>("to_id"),
           kw<DirectionText>("direction"), kw<EdgeLabelNames>("edge_label_filter"),
           kw<OptionalStr>("weight_field"), kw<OptionalI64>("at_epoch"),
           kw<OptionalU32>("max_depth"), kw<OptionalF64>("max_cost"))
        .with_doc(kShortestPathDoc.data());

// The arguments both path methods share.
ShortestPathRequest path_request(std::string_view direction,
                                 std::optional<std::vector<std::string>> edge_labels,
                                 std::optional<std::string> weight_field,
                                 std::optional<int64_t> at_epoch,
                                 std::optional<uint32_t> max_depth,
                                 std::optional<double> max_cost) {
  // The values go in by position, so their order has to follow the fields of ShortestPathRequest.
  // Braced initialisers are evaluated left to right: a bad direction is refused before the labels
  // and the weight field are moved.
  return ShortestPathRequest{parse_direction(direction), std::move(edge_labels),
                             std::move(weight_field), at_epoch, max_depth, max_cost};
}

// Builds the request, searches, then converts. A missing route is an ordinary result and gives
// None, while the same visible node given twice gives a real path of one node with cost 0.0.
PyObject* shortest_path(PyObject* self, uint64_t from_id, uint64_t to_id,
                        std::string_view direction,
                        std::optional<std::vector<std::string>> edge_labels,
                        std::optional<std::string> weight_field, std::optional<int64_t> at_epoch,
                        std::optional<uint32_t> max_depth, std::optional<double> max_cost) {
  // Built outside the lambda, so that an argument error is raised with the lock held and before a
  // read view is taken.
  const ShortestPathRequest request =
      path_request(direction, std::move(edge_labels), std::move(weight_field), at_epoch,
                   max_depth, max_cost);
  // The search hands back a plain PathRecord, not a Python object, because the lock is released
  // while it runs. An empty optional stands for no path.
  std::optional<PathRecord> path = with_read_view(self, [&](const ReadView& view) {
    return shortest_path_core(view, from_id, to_id, request);
  });
  // The caller receives a reference of its own even to None, hence borrow followed by release
  // rather than the bare pointer.
  if (!path) return PyRef::borrow(Py_None).release();
  return path_object(std::move(*path)).release();
}

// Places max_paths after the shared arguments; the second literal opens with a newline because
// kPathArgsDoc ends without one.
constexpr auto kAllShortestPathsDoc = join_doc(R"doc(Every cheapest path from from_id to to_id, up to max_paths of them.

Args:
)doc", kPathArgsDoc, R"doc(
  max_paths: int or None (default) for 100. The most paths returned; 0 returns them all.
Returns:
  list of ShortestPath: every simple path of the least number of edges or the least cost, all with
  that total_cost, in the order a depth-first walk from from_id finds them; parallel edges give
  paths that differ only in their edges. Empty when there is none or either node is missing,
  deleted or hidden by a prune policy; [the one-node path] for the same visible node twice.
)doc", kPathRaisesDoc);

// The first eight entries repeat those of kShortestPath in the same order, and max_paths comes
// last, as in the function's parameters. A keyword added to one method usually belongs in the
// other and in path_request.
constexpr auto kAllShortestPaths =
    method(ClassId::Quarvelle, "all_shortest_paths", arg<U64>("from_id"), arg<U64>("to_id"),
           kw<DirectionText>("direction"), kw<EdgeLabelNames>("edge_label_filter"),
           kw<OptionalStr>("weight_field"), kw<OptionalI64>("at_epoch"),
           kw<OptionalU32>("max_depth"), kw<OptionalF64>("max_cost"), kw<OptionalU64>("max_paths"))
        .with_doc(kAllShortestPathsDoc.data());

// Differs from shortest_path in the extra limit and in its result: with no route it returns an
// empty list, not None.
PyObject* all_shortest_paths(PyObject* self, uint64_t from_id, uint64_t to_id,
                             std::string_view direction,
                             std::optional<std::vector<std::string>> edge_labels,
                             std::optional<std::string> weight_field,
                             std::optional<int64_t> at_epoch, std::optional<uint32_t> max_depth,
                             std::optional<double> max_cost, std::optional<uint64_t> max_paths) {
  // Wraps the common request and adds max_paths untouched, because None and 0 mean different
  // things to the engine. With 250 equally cheap paths, None returns 100, 0 returns all 250 and 5
  // returns five.
  const AllShortestPathsRequest request{
      path_request(direction, std::move(edge_labels), std::move(weight_field), at_epoch,
                   max_depth, max_cost),
      max_paths};
  // The whole set of paths is gathered in C++ memory before the first Python object is made, so a
  // call with max_paths of 0 can need room for a great many.
  std::vector<PathRecord> paths = with_read_view(self, [&](const ReadView& view) {
    return all_shortest_paths_core(view, from_id, to_id, request);
  });
  // Each record is passed on as an rvalue and emptied into its Python object; paths must not be
  // read after this.
  return elements_to_list(paths, [](PathRecord&& p) { return path_object(std::move(p)); }).release();
}

}  // namespace

// Appends both methods to the items the caller is collecting; entries already there are left
// alone.
void add_path_methods(std::vector<ClassItem>& items) {
  items.push_back(method_item<kShortestPath, &shortest_path>());
  items.push_back(method_item<kAllShortestPaths, &all_shortest_paths>());
}

}  // namespace quarvelle::py
