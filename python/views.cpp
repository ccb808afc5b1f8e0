/*
 * Turns node and edge view data into Python objects and describes the two classes through which
 * Python reads them. The new_ functions and list builders move the C++ data into new objects, and
 * attribute reads later reach it through the getters named in the class specs. The vector
 * converters and the props getter build a new list or dict at each call, so a caller who changes
 * one does not alter the view.
 */
#include "views.h"

#include <iterator>

#include <fmt/format.h>

#include "core/text_form.h"

#include "classes.h"
#include "prop_convert.h"

namespace quarvelle::py {

PyRef dense_vector_to_py(const DenseVector& vector) {
  PyRef list = check_new(PyList_New(static_cast<Py_ssize_t>(vector.size())));
  for (size_t i = 0; i < vector.size(); ++i) {
    // PyList_SetItem steals the reference, so the float is released to it. An empty vector gives
    // an empty list, not None.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i),
                   to_py_f64(static_cast<double>(vector[i])).release());
  }
  return list;
}

PyRef sparse_vector_to_py(const SparseVector& vector) {
  PyRef list = check_new(PyList_New(static_cast<Py_ssize_t>(vector.size())));
  for (size_t i = 0; i < vector.size(); ++i) {
    PyRef index = to_py_u64(vector[i].first);
    PyRef weight = to_py_f64(static_cast<double>(vector[i].second));
    // PyTuple_Pack takes references of its own, so index and weight keep theirs and drop them at
    // the end of the pass; only the pair is released, to the list that steals it.
    PyRef pair = check_new(PyTuple_Pack(2, index.get(), weight.get()));
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair.release());
  }
  return list;
}

// Tells an absent vector from an empty one: no value reads as None, while a present vector without
// entries reads as []. A specialisation like this must be declared before the first use that would
// instantiate the general template, so it stands ahead of the class specs.
template <>
struct FieldToPy<std::optional<DenseVector>> {
  static PyRef convert(const std::optional<DenseVector>& v) {
    return v ? dense_vector_to_py(*v) : PyRef::borrow(Py_None);
  }
};
template <>
struct FieldToPy<std::optional<SparseVector>> {
  static PyRef convert(const std::optional<SparseVector>& v) {
    return v ? sparse_vector_to_py(*v) : PyRef::borrow(Py_None);
  }
};

namespace {

template <typename T>
PyObject* props_getter(PyObject* self, void*) {
  return guarded([&] {
    BorrowHolder holder;
    const T& view = borrow_self<T>(self, holder);
    try {
      return props_to_py_dict(view.props).release();
    } catch (PyError& error) {
      // The caught error is put back as the interpreter's pending error before
      // fail_python_api_call runs. Exceptions of other types skip this handler and go straight to
      // guarded.
      error.restore();
      fail_python_api_call();
    }
  });
}

// Builds the label list by hand so that the separator comes only between labels: none gives [],
// and two give one comma. Labels go through append_quoted, while the key is placed between single
// quotes as it stands.
PyObject* node_view_repr(PyObject* self) {
  return guarded([&] {
    BorrowHolder holder;
    const NodeViewData& view = borrow_self<NodeViewData>(self, holder);
    std::string text = fmt::format("NodeView(id={}, labels=[", view.id);
    for (size_t i = 0; i < view.labels.size(); ++i) {
      if (i > 0) text += ", ";
      append_quoted(text, view.labels[i]);
    }
    fmt::format_to(std::back_inserter(text), "], key='{}')", view.key);
    return to_py_str(text).release();
  });
}

PyObject* edge_view_repr(PyObject* self) {
  return guarded([&] {
    BorrowHolder holder;
    const EdgeViewData& view = borrow_self<EdgeViewData>(self, holder);
    // An edge 5 from node 1 to node 2 with label KNOWS reads EdgeView(id=5, 1->2, label='KNOWS').
    return to_py_str(fmt::format("EdgeView(id={}, {}->{}, label='{}')", view.id, view.from_id,
                                 view.to_id, view.label))
        .release();
  });
}

// Takes the vector by value because its elements are moved into the new objects. Callers pass it
// with std::move; otherwise all the views, with their vectors and properties, would be copied
// first.
template <typename T>
PyRef views_to_list(std::vector<T> views) {
  return elements_to_list(views, [](T&& view) { return new_object(std::move(view)); });
}

}  // namespace

PyRef new_node_view(NodeViewData data) { return new_object(std::move(data)); }
PyRef new_edge_view(EdgeViewData data) { return new_object(std::move(data)); }
PyRef node_views_to_py_list(std::vector<NodeViewData> views) { return views_to_list(std::move(views)); }
PyRef edge_views_to_py_list(std::vector<EdgeViewData> views) { return views_to_list(std::move(views)); }

ClassSpec node_view_class_spec() {
  using T = NodeViewData;
  ClassSpec spec = value_class<T>(ClassId::NodeView);
  spec.fields = {
      {"id", &field_getter<T, &T::id>, "int, the node id."},
      {"labels", &field_getter<T, &T::labels>, "list of str, the node's labels."},
      {"key", &field_getter<T, &T::key>, "str, the node's key, unique within each of its labels."},
      {"created_at", &field_getter<T, &T::created_at>, "int, milliseconds since the Unix epoch, when the node was first created."},
      {"updated_at", &field_getter<T, &T::updated_at>, "int, milliseconds since the Unix epoch, when this version was written."},
      {"weight", &field_getter<T, &T::weight>, "float, the node weight (stored as a 32-bit float)."},
      {"dense_vector", &field_getter<T, &T::dense_vector>, "list of float, or None when the node has no dense vector."},
      {"sparse_vector", &field_getter<T, &T::sparse_vector>, "list of (dimension, weight) tuples, or None."},
  };
  // props has its own getter instead of field_getter, because the map is converted by
  // props_to_py_dict and a PyError from that needs the extra handling in props_getter.
  spec.items = {
      GetterItem{"props", &props_getter<T>, "dict, a new copy of the node's properties at each read."},
      SlotItem{Py_tp_repr, reinterpret_cast<void*>(&node_view_repr)},
  };
  return spec;
}

ClassSpec edge_view_class_spec() {
  using T = EdgeViewData;
  ClassSpec spec = value_class<T>(ClassId::EdgeView);
  // The member pointers are template arguments, so a renamed or removed field of EdgeViewData
  // fails to compile here. The attribute names are plain strings that Python code depends on, and
  // they do not follow such a rename.
  spec.fields = {
      {"id", &field_getter<T, &T::id>, "int, the edge id."},
      {"from_id", &field_getter<T, &T::from_id>, "int, the source node id."},
      {"to_id", &field_getter<T, &T::to_id>, "int, the target node id."},
      {"label", &field_getter<T, &T::label>, "str, the edge label."},
      {"created_at", &field_getter<T, &T::created_at>, "int, milliseconds since the Unix epoch, when the edge was first created."},
      {"updated_at", &field_getter<T, &T::updated_at>, "int, milliseconds since the Unix epoch, when this version was written."},
      {"weight", &field_getter<T, &T::weight>, "float, the edge weight (stored as a 32-bit float)."},
      {"valid_from", &field_getter<T, &T::valid_from>, "int, milliseconds since the Unix epoch, start of the validity window (inclusive)."},
      {"valid_to", &field_getter<T, &T::valid_to>, "int, milliseconds since the Unix epoch, end of the validity window (exclusive); 2**63-1 is open."},
  };
  spec.items = {
      GetterItem{"props", &props_getter<T>, "dict, a new copy of the edge's properties at each read."},
      SlotItem{Py_tp_repr, reinterpret_cast<void*>(&edge_view_repr)},
  };
  return spec;
}

}  // namespace quarvelle::py
