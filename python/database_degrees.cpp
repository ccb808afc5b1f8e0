// Degrees and edge-weight sums of one node and of a batch. The arguments are converted and the
// direction word checked with the interpreter lock held, so that a bad one is reported even on
// a closed database; the counting runs on one read view with the lock released.
#include <algorithm>
#include <array>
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

// The caller's int objects of a list or tuple of ids, in the ids' positions, each held by a
// reference taken here: the caller's list may change while the interpreter lock is released, and
// the result dict takes them as keys afterwards instead of making new ones (a new int for each
// id above the interpreter's small ones would cost as much as the rest of the call). Null where the object
// is not an int itself (a bool or another integer type then gets a new int as its key). Let go
// with the interpreter lock held, as every argument is.
class HeldKeys {
 public:
  HeldKeys() = default;
  HeldKeys(HeldKeys&& other) noexcept : keys_(std::move(other.keys_)) { other.keys_.clear(); }
  HeldKeys& operator=(HeldKeys&&) = delete;
  ~HeldKeys() {
    for (PyObject* key : keys_) Py_XDECREF(key);
  }

  void reserve(size_t n) { keys_.reserve(n); }
  // Takes a new reference to `key` (null keeps none).
  void push_back(PyObject* key) {
    Py_XINCREF(key);
    keys_.push_back(key);
  }
  PyObject* operator[](size_t i) const { return keys_[i]; }

 private:
  std::vector<PyObject*> keys_;
};

// The ids of `degrees` and, for a list or a tuple, the caller's objects for them.
struct NodeIdObjects {
  std::vector<uint64_t> ids;
  bool from_sequence = false;
  HeldKeys keys;
};

// An exact int's value as extract_u64 gives it. PyLong_AsUnsignedLong reads a value of several
// digits without the byte-array round trip; on any error the general conversion runs again, so
// that the error raised is the one every other id argument raises.
uint64_t exact_int_u64(PyObject* item) {
  static_assert(sizeof(unsigned long) == sizeof(uint64_t));
  const unsigned long value = PyLong_AsUnsignedLong(item);
  if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return extract_u64(item);
  }
  return value;
}

struct NodeIdsArg {
  using type = NodeIdObjects;
  static NodeIdObjects convert(const char* name, PyObject* value) {
    return extract_argument(name, [&] {
      NodeIdObjects out;
      if (PyList_Check(value) || PyTuple_Check(value)) {
        out.from_sequence = true;
        // An exact list or tuple is read in place while its items are exact ints: reading those
        // runs no Python code, so nothing can change the sequence meanwhile. From the first
        // other item on (its __index__ may change it), and for a subclass (whose iteration may
        // differ from its storage) from the start, a copy is read, which holds its items.
        PyRef copy;
        PyObject* seq = value;
        if (!PyList_CheckExact(value) && !PyTuple_CheckExact(value)) {
          copy = check_new(PySequence_List(value));
          seq = copy.get();
        }
        bool list = PyList_Check(seq);
        const Py_ssize_t n = list ? PyList_Size(seq) : PyTuple_Size(seq);
        if (n < 0) throw_pending();
        out.ids.reserve(static_cast<size_t>(n));
        out.keys.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
          PyObject* item = list ? PyList_GetItem(seq, i) : PyTuple_GetItem(seq, i);
          if (item == nullptr) throw_pending();
          if (PyLong_CheckExact(item)) {
            out.ids.push_back(exact_int_u64(item));
            out.keys.push_back(item);
            continue;
          }
          if (!copy) {
            // No code has run since the read, so the copy holds the same items at the same places.
            copy = check_new(PySequence_List(value));
            seq = copy.get();
            list = true;
            item = PyList_GetItem(seq, i);
            if (item == nullptr) throw_pending();
          }
          out.ids.push_back(extract_u64(item));
          out.keys.push_back(nullptr);
        }
      } else {
        out.ids = extract_id_list(value);
      }
      return out;
    });
  }
};

// The result dict's values. Degrees below kCached come from a table filled on first use (the
// interpreter keeps one object per small int, so this only spares the call); the rest are new.
class DegreeValues {
 public:
  // A borrowed reference, valid while this object lives.
  PyObject* get(uint64_t degree) {
    if (degree < kCached) {
      PyRef& slot = cached_[degree];
      if (!slot) slot = check_new(PyLong_FromUnsignedLongLong(degree));
      return slot.get();
    }
    large_ = check_new(PyLong_FromUnsignedLongLong(degree));
    return large_.get();
  }

 private:
  static constexpr uint64_t kCached = 256;
  std::array<PyRef, kCached> cached_;
  PyRef large_;
};

DegreeStats single_node_stats(PyObject* self, uint64_t node_id, std::string_view direction,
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

PyObject* degree(PyObject* self, uint64_t node_id, std::string_view direction,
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

PyObject* sum_edge_weights(PyObject* self, uint64_t node_id, std::string_view direction,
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

PyObject* avg_edge_weight(PyObject* self, uint64_t node_id, std::string_view direction,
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

PyObject* degrees(PyObject* self, const NodeIdObjects& node_ids, std::string_view direction,
                  const LabelNames& edge_label_filter, std::optional<int64_t> at_epoch) {
  const Direction d = parse_direction(direction);
  const std::vector<uint64_t>& ids = node_ids.ids;
  DegreeValues values;
  PyRef dict = check_new(PyDict_New());
  // Strictly ascending ids of a list or tuple (the usual batch) are answered in their positions,
  // which give each answer's key among the caller's objects.
  if (node_ids.from_sequence &&
      std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<uint64_t>()) == ids.end()) {
    const std::vector<uint64_t> found = with_read_view(self, [&](const ReadView& view) {
      return compute_degrees_in_order(view, ids, d, edge_label_filter, at_epoch);
    });
    for (size_t i = 0; i < found.size(); ++i) {
      if (found[i] == 0) continue;
      PyObject* key = node_ids.keys[i];
      PyRef made;
      if (key == nullptr) {
        made = check_new(PyLong_FromUnsignedLongLong(ids[i]));
        key = made.get();
      }
      if (PyDict_SetItem(dict.get(), key, values.get(found[i])) != 0) throw_pending();
    }
    return dict.release();
  }
  const DegreeList found = with_read_view(self, [&](const ReadView& view) {
    return compute_degrees_batch(view, ids, d, edge_label_filter, at_epoch);
  });
  for (const NodeDegree& entry : found) {
    PyRef key = check_new(PyLong_FromUnsignedLongLong(entry.node_id));
    if (PyDict_SetItem(dict.get(), key.get(), values.get(entry.degree)) != 0) throw_pending();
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
