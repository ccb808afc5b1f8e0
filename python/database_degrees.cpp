// Degrees and edge-weight sums of one node and of a batch. The arguments are converted and the
// direction word checked with the interpreter lock held, so that a bad one is reported even on
// a closed database; the counting runs on one read view with the lock released.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/degrees.h"

#include "database.h"
#include "graph_args.h"

namespace quarvelle::py {
namespace {

using arg_kind::OptionalI64;
using arg_kind::U64;

using LabelNames = std::optional<std::vector<std::string>>;

// The ids of `degrees` with, for a list or a tuple, a list of the caller's own int objects in
// the same positions, so that the result dict takes them as keys instead of making new ones. The
// copy holds its own references: the caller's list may change while the lock is released.
struct NodeIdObjects {
  std::vector<uint64_t> ids;
  PyRef items;
};

struct NodeIdsArg {
  using type = NodeIdObjects;
  static NodeIdObjects convert(const char* name, PyObject* value) {
    return extract_argument(name, [&] {
      NodeIdObjects out;
      if (PyList_Check(value) || PyTuple_Check(value)) {
        out.items = check_new(PySequence_List(value));
        const Py_ssize_t n = PyList_Size(out.items.get());
        out.ids.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
          out.ids.push_back(extract_u64(PyList_GetItem(out.items.get(), i)));
        }
      } else {
        out.ids = extract_id_list(value);
      }
      return out;
    });
  }
};

// The key of `node_id`: the caller's object at the id's position when the ids came strictly
// ascending (then the answer's ascending ids meet them in one forward walk from `at`) and that
// object is an int itself (not a bool or another integer type), else a new int.
PyRef degree_key(const NodeIdObjects& args, bool reuse, size_t& at, uint64_t node_id) {
  if (reuse) {
    while (at < args.ids.size() && args.ids[at] != node_id) ++at;
    if (at < args.ids.size()) {
      PyObject* item = PyList_GetItem(args.items.get(), static_cast<Py_ssize_t>(at));
      if (item == nullptr) throw_pending();
      if (PyLong_CheckExact(item)) return PyRef::borrow(item);
    }
  }
  return check_new(PyLong_FromUnsignedLongLong(node_id));
}

DegreeStats single_node_stats(PyObject* self, uint64_t node_id, const std::string& direction,
                              const LabelNames& edge_label_filter, std::optional<int64_t> at_epoch) {
  const Direction d = parse_direction(direction);
  return with_read_view(self, [&](const ReadView& view) {
    return node_degree_stats(view, node_id, d, edge_label_filter, at_epoch);
  });
}

constexpr auto kDegree =
    method(ClassId::Quarvelle, "degree", arg<U64>("node_id"), kw<DirectionText>("direction"),
           kw<EdgeLabelNames>("edge_label_filter"), kw<OptionalI64>("at_epoch"))
        .with_doc(R"doc(The number of edges of a node in a direction that are visible and valid at an instant.

Args:
  node_id: int, the node's id; a node that does not exist has degree 0.
  direction: "outgoing" (default), "incoming" or "both"; under "both" a
    self loop counts once.
  edge_label_filter: sequence of str or None (default), edge label names to
    count; None or an empty list counts every label, unregistered names are
    dropped, and a list of only unregistered names counts nothing.
  at_epoch: int or None (default), Unix milliseconds at which an edge must
    be valid (valid_from <= at_epoch < valid_to); None means now.
Returns:
  int. Edges to neighbours hidden by a prune policy are not counted.
Raises:
  ValueError: direction is not one of the three words.
  TypeError, OverflowError: an argument has the wrong type or range.
  QuarvelleError: the database is closed, an edge label name is invalid, or
    stored data cannot be read.)doc");

PyObject* degree(PyObject* self, uint64_t node_id, const std::string& direction,
                 const LabelNames& edge_label_filter, std::optional<int64_t> at_epoch) {
  const DegreeStats stats = single_node_stats(self, node_id, direction, edge_label_filter, at_epoch);
  return check_new(PyLong_FromUnsignedLongLong(stats.edge_count)).release();
}

constexpr auto kSumEdgeWeights =
    method(ClassId::Quarvelle, "sum_edge_weights", arg<U64>("node_id"),
           kw<DirectionText>("direction"), kw<EdgeLabelNames>("edge_label_filter"),
           kw<OptionalI64>("at_epoch"))
        .with_doc(R"doc(The sum of the weights of the edges degree() counts.

Args:
  node_id: int, the node's id; a node that does not exist gives 0.0.
  direction: "outgoing" (default), "incoming" or "both"; under "both" a
    self loop counts once.
  edge_label_filter: sequence of str or None (default), edge label names to
    count; None or an empty list counts every label, unregistered names are
    dropped, and a list of only unregistered names counts nothing.
  at_epoch: int or None (default), Unix milliseconds at which an edge must
    be valid (valid_from <= at_epoch < valid_to); None means now.
Returns:
  float, 0.0 when no edge counts.
Raises:
  ValueError: direction is not one of the three words.
  TypeError, OverflowError: an argument has the wrong type or range.
  QuarvelleError: the database is closed, an edge label name is invalid, or
    stored data cannot be read.)doc");

PyObject* sum_edge_weights(PyObject* self, uint64_t node_id, const std::string& direction,
                           const LabelNames& edge_label_filter, std::optional<int64_t> at_epoch) {
  const DegreeStats stats = single_node_stats(self, node_id, direction, edge_label_filter, at_epoch);
  return check_new(PyFloat_FromDouble(stats.weight_sum)).release();
}

constexpr auto kAvgEdgeWeight =
    method(ClassId::Quarvelle, "avg_edge_weight", arg<U64>("node_id"),
           kw<DirectionText>("direction"), kw<EdgeLabelNames>("edge_label_filter"),
           kw<OptionalI64>("at_epoch"))
        .with_doc(R"doc(The mean weight of the edges degree() counts.

Args:
  node_id: int, the node's id.
  direction: "outgoing" (default), "incoming" or "both"; under "both" a
    self loop counts once.
  edge_label_filter: sequence of str or None (default), edge label names to
    count; None or an empty list counts every label, unregistered names are
    dropped, and a list of only unregistered names counts nothing.
  at_epoch: int or None (default), Unix milliseconds at which an edge must
    be valid (valid_from <= at_epoch < valid_to); None means now.
Returns:
  float, sum_edge_weights() / degree(), or None when no edge counts.
Raises:
  ValueError: direction is not one of the three words.
  TypeError, OverflowError: an argument has the wrong type or range.
  QuarvelleError: the database is closed, an edge label name is invalid, or
    stored data cannot be read.)doc");

PyObject* avg_edge_weight(PyObject* self, uint64_t node_id, const std::string& direction,
                          const LabelNames& edge_label_filter, std::optional<int64_t> at_epoch) {
  const DegreeStats stats = single_node_stats(self, node_id, direction, edge_label_filter, at_epoch);
  if (stats.edge_count == 0) Py_RETURN_NONE;
  return check_new(PyFloat_FromDouble(stats.weight_sum / static_cast<double>(stats.edge_count)))
      .release();
}

constexpr auto kDegrees =
    method(ClassId::Quarvelle, "degrees", arg<NodeIdsArg>("node_ids"), kw<DirectionText>("direction"),
           kw<EdgeLabelNames>("edge_label_filter"), kw<OptionalI64>("at_epoch"))
        .with_doc(R"doc(The degrees of many nodes, as degree() counts them, in one read.

Args:
  node_ids: sequence of int node ids, in any order; repeats count once.
  direction: "outgoing" (default), "incoming" or "both"; under "both" a
    self loop counts once.
  edge_label_filter: sequence of str or None (default), edge label names to
    count; None or an empty list counts every label, unregistered names are
    dropped, and a list of only unregistered names counts nothing.
  at_epoch: int or None (default), Unix milliseconds at which an edge must
    be valid (valid_from <= at_epoch < valid_to); None means now.
Returns:
  dict of int to int, node id to degree, holding only the nodes whose degree
  is not 0, in no particular order.
Raises:
  ValueError: direction is not one of the three words.
  TypeError, OverflowError: an argument has the wrong type or range.
  QuarvelleError: the database is closed, an edge label name is invalid, or
    stored data cannot be read.)doc");

PyObject* degrees(PyObject* self, const NodeIdObjects& node_ids, const std::string& direction,
                  const LabelNames& edge_label_filter, std::optional<int64_t> at_epoch) {
  const Direction d = parse_direction(direction);
  const std::vector<uint64_t>& ids = node_ids.ids;
  const DegreeList found = with_read_view(self, [&](const ReadView& view) {
    return compute_degrees_batch(view, ids, d, edge_label_filter, at_epoch);
  });
  const bool reuse = node_ids.items && std::adjacent_find(ids.begin(), ids.end(),
                                                          std::greater_equal<uint64_t>()) == ids.end();
  size_t at = 0;
  PyRef dict = check_new(PyDict_New());
  for (const NodeDegree& entry : found) {
    PyRef key = degree_key(node_ids, reuse, at, entry.node_id);
    PyRef value = check_new(PyLong_FromUnsignedLongLong(entry.degree));
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) != 0) throw_pending();
  }
  return dict.release();
}

}  // namespace

void add_degree_methods(std::vector<ClassItem>& items) {
  items.push_back(method_item<kDegree, &degree>());
  items.push_back(method_item<kSumEdgeWeights, &sum_edge_weights>());
  items.push_back(method_item<kAvgEdgeWeight, &avg_edge_weight>());
  items.push_back(method_item<kDegrees, &degrees>());
}

}  // namespace quarvelle::py
