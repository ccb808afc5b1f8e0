// Breadth-first traversal with a resumable cursor, and the connectivity test. Both convert every
// argument and parse the direction (and the traversal its emit filter) before the engine handle
// is taken, so that a bad argument is reported even on a closed database; the walk itself runs on
// one read view with the interpreter lock released.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/connectivity.h"
#include "graph/traversal.h"

#include "cursors.h"
#include "database.h"
#include "graph_args.h"
#include "results.h"

namespace quarvelle::py {
namespace {

using arg_kind::OptionalF64;
using arg_kind::OptionalI64;
using arg_kind::OptionalObject;
using arg_kind::OptionalU32;
using arg_kind::OptionalU64;
using arg_kind::U32;
using arg_kind::U64;

// min_depth: 1 when left out; an explicit None is refused like any other non-int.
struct MinDepth {
  using type = uint32_t;
  // This text is separate from the value: convert does not read it and returns the number 1
  // itself, so a changed default has to be changed in both places.
  static constexpr const char* default_text = "1";
  // A null value stands for an argument the caller left out. The result is not compared with
  // max_depth here: traverse(5, 0) arrives with min_depth 1 above max_depth 0, which is refused
  // later as a QuarvelleError, so asking for just the start node takes min_depth=0.
  static uint32_t convert(const char* name, PyObject* value) {
    if (value == nullptr) return 1;
    return U32::convert(name, value);
  }
};

// None, or a TraversalCursor (or subclass) whose fields are read under a shared borrow.
struct TraversalCursorArg {
  using type = std::optional<TraversalCursor>;
  static constexpr const char* default_text = "None";
  static std::optional<TraversalCursor> convert(const char* name, PyObject* value) {
    // Unlike in MinDepth, an explicit None counts as left out, so a page's next_cursor can be
    // passed straight back. After the last page that is None, and the walk then starts from the
    // beginning again.
    if (value == nullptr || value == Py_None) return std::nullopt;
    return extract_argument(name, [&] {
      // Declared before the reference it guards and inside the lambda, so the borrow lasts until
      // both fields are copied and ends when the lambda is left, also by an exception.
      BorrowHolder holder;
      const TraversalCursorData& cursor = borrow_self<TraversalCursorData>(value, holder);
      // The fields are copied because the request must not refer to the Python object: the walk
      // runs without the interpreter lock, when other threads may use that object.
      return TraversalCursor{cursor.depth, cursor.last_node_id};
    });
  }
};

// Takes the page by value so that its hits can be moved instead of copied; traverse gives its page
// up with std::move.
TraversalPageResultData page_data(TraversalPageResult page) {
  TraversalPageResultData data;
  data.items = std::move(page.items);
  if (page.next_cursor) {
    // For a page ending with node 17 at depth 2 this stores {2, 17}. TraversalCursorArg turns it
    // back into the engine's form, and the next page begins with the first hit after that pair,
    // such as node 18 at depth 2 or a node at depth 3.
    data.next_cursor = TraversalCursorData{page.next_cursor->depth, page.next_cursor->last_node_id};
  }
  return data;
}

// The entries stand in the order of traverse's parameters after self, and each converter's type
// fits the parameter at its place. A new argument has to go into both lists at the same position.
constexpr auto kTraverse =
    method(ClassId::Quarvelle, "traverse", arg<U64>("start"), arg<U32>("max_depth"),
           kw<MinDepth>("min_depth"), kw<DirectionText>("direction"),
           kw<EdgeLabelNames>("edge_label_filter"), kw<OptionalObject>("emit_node_label_filter"),
           kw<OptionalI64>("at_epoch"), kw<OptionalF64>("decay_lambda"), kw<OptionalU64>("limit"),
           kw<TraversalCursorArg>("cursor"))
        .with_doc(R"doc(One page of the nodes a breadth-first walk from start reaches, by depth and then node id, each once at its smallest depth.

Args:
  start: int, the id of the start node (depth 0).
  max_depth: int, the deepest level walked (unsigned 32-bit).
  min_depth: int, default 1. Shallower hits are not reported, but their levels are still walked;
    0 reports the start node first.
  direction: "outgoing" (default), "incoming" or "both".
  edge_label_filter: sequence of str or None (default). Only edges with one of these labels are
    followed; unregistered names are dropped, and when none is registered no edge is followed.
    None or an empty sequence follows every edge.
  emit_node_label_filter: dict or None (default), {"labels": [...], "mode": "any" | "all"}
    (mode None or absent: "all"). Decides which reached nodes are reported, never which are
    walked through; a filter that can match no node gives an empty page.
  at_epoch: int milliseconds since the epoch, or None (default) for the current time. Only edges
    with valid_from <= at_epoch < valid_to are followed.
  decay_lambda: float or None (default). When given, every hit has score exp(-decay_lambda *
    depth); None leaves scores at None.
  limit: int or None (default) for no limit. The most hits one page holds; 0 gives an empty page.
  cursor: TraversalCursor or None (default). Resume strictly after this (depth, node id); pass
    the previous page's next_cursor with otherwise the same arguments.
Returns:
  TraversalPageResult; its next_cursor is None when no further hit exists. Nodes at max_depth are
  reported but not expanded; deleted nodes and nodes hidden by a prune policy (at the current
  wall-clock time) are neither reported nor walked through.
Raises:
  TypeError, OverflowError: an argument has the wrong type or range.
  ValueError: direction is not one of the three words, or emit_node_label_filter is malformed.
  QuarvelleError: the database is closed, max_depth is below min_depth, decay_lambda is negative
    or not finite, a label name is invalid, or a read failed.)doc");

// Works in three steps: fill the request while Python objects may still be touched, run the walk
// on the view, then build the Python result. Keep Python calls out of the middle step.
PyObject* traverse(PyObject* self, uint64_t start, uint32_t max_depth, uint32_t min_depth,
                   std::string_view direction, std::optional<std::vector<std::string>> edge_labels,
                   PyObject* emit_filter, std::optional<int64_t> at_epoch,
                   std::optional<double> decay_lambda, std::optional<uint64_t> limit,
                   std::optional<TraversalCursor> cursor) {
  TraversalRequest request;
  request.min_depth = min_depth;
  request.direction = parse_direction(direction);
  // The filter arrives as a plain object and is parsed into a C++ value here, since the walk
  // cannot read a dict without the interpreter lock. The text names the method and argument for
  // error messages.
  request.emit_node_label_filter =
      optional_node_label_filter(emit_filter, "traverse emit_node_label_filter");
  request.edge_label_filter = std::move(edge_labels);
  // Passed on unresolved: an empty value means the current time, and that choice is left to the
  // engine.
  request.at_epoch = at_epoch;
  request.decay_lambda = decay_lambda;
  request.limit = limit;
  request.cursor = cursor;
  TraversalPageResult page = with_read_view(self, [&](const ReadView& view) {
    return traverse_graph(view, start, max_depth, request);
  });
  // The interpreter lock is held again once with_read_view has returned, so objects may be
  // created. release() hands the reference to the caller.
  return new_object(page_data(std::move(page))).release();
}

// Here max_depth is an optional keyword, while traverse requires it: a missing bound means an
// unbounded search, and 0 is a real bound that allows no edge.
constexpr auto kIsConnected =
    method(ClassId::Quarvelle, "is_connected", arg<U64>("from_id"), arg<U64>("to_id"),
           kw<DirectionText>("direction"), kw<EdgeLabelNames>("edge_label_filter"),
           kw<OptionalI64>("at_epoch"), kw<OptionalU32>("max_depth"))
        .with_doc(R"doc(Whether to_id can be reached from from_id, through nodes that are visible.

Args:
  from_id, to_id: int node ids.
  direction: "outgoing" (default) follows edges from their source to their target, "incoming"
    against it, "both" either way.
  edge_label_filter: sequence of str or None (default). Only edges with one of these labels are
    followed; unregistered names are dropped, and when none is registered the answer for two
    different nodes is False. None or an empty sequence follows every edge.
  at_epoch: int milliseconds since the epoch, or None (default) for the current time. Only edges
    with valid_from <= at_epoch < valid_to are followed.
  max_depth: int or None (default) for no bound. The most edges the route may have.
Returns:
  bool: False when either node is missing, deleted or hidden by a prune policy (at the current
  wall-clock time); True for the same visible node given twice.
Raises:
  TypeError, OverflowError: an argument has the wrong type or range.
  ValueError: direction is not one of the three words.
  QuarvelleError: the database is closed, a label name is invalid, or a read failed.)doc");

PyObject* is_connected_method(PyObject* self, uint64_t from_id, uint64_t to_id,
                              std::string_view direction,
                              std::optional<std::vector<std::string>> edge_labels,
                              std::optional<int64_t> at_epoch, std::optional<uint32_t> max_depth) {
  ConnectivityRequest request;
  request.direction = parse_direction(direction);
  request.edge_label_filter = std::move(edge_labels);
  request.at_epoch = at_epoch;
  request.max_depth = max_depth;
  // Capturing by reference works because with_read_view gives back the finished answer, so the
  // lambda is not used after the locals are gone.
  const bool connected = with_read_view(self, [&](const ReadView& view) {
    return is_connected(view, from_id, to_id, request);
  });
  // True and False are shared objects, yet a method's caller owns the reference it receives, so
  // the result has to carry one of its own.
  return PyRef::borrow(connected ? Py_True : Py_False).release();
}

}  // namespace

// Appends to the list and leaves existing entries alone. Each item pairs a description with its
// function as template arguments, so the two are tied together at compile time.
void add_traversal_methods(std::vector<ClassItem>& items) {
  items.push_back(method_item<kTraverse, &traverse>());
  items.push_back(method_item<kIsConnected, &is_connected_method>());
}

}  // namespace quarvelle::py
