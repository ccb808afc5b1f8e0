// Label registration and the name/id lookups of the two label token spaces. Ensures are writes
// through the coordinator; lookups read the live token tables through the engine facade.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/label_set.h"

#include "classes.h"
#include "database.h"
#include "label_info.h"

namespace quarvelle::py {

PyRef new_label_info(bool node, std::string label, uint32_t label_id) {
  if (node) return new_object(NodeLabelInfoData{std::move(label), label_id});
  return new_object(EdgeLabelInfoData{std::move(label), label_id});
}

namespace {

template <typename T>
PyObject* label_info_repr(PyObject* self) {
  return guarded([&] {
    BorrowHolder holder;
    const T& info = borrow_self<T>(self, holder);
    return to_py_str(fmt::format("{}(label='{}', label_id={})", class_name(ClassTraits<T>::id),
                                 info.label, info.label_id))
        .release();
  });
}

template <typename T>
ClassSpec label_info_spec() {
  ClassSpec spec = value_class<T>(ClassTraits<T>::id);
  spec.fields = {
      {"label", &field_getter<T, &T::label>},
      {"label_id", &field_getter<T, &T::label_id>},
  };
  spec.items = {SlotItem{Py_tp_repr, reinterpret_cast<void*>(&label_info_repr<T>)}};
  return spec;
}

constexpr LabelSpace space_of(bool node) { return node ? LabelSpace::Node : LabelSpace::Edge; }

constexpr Param kLabelParams[] = {{"label", true}};
constexpr Param kLabelIdParams[] = {{"label_id", true}};

template <bool Node>
PyObject* ensure_label(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr FunctionSignature sig{"Quarvelle", Node ? "ensure_node_label" : "ensure_edge_label",
                                         kLabelParams};
  return guarded([&] {
    PyObject* bound[1];
    bind_fastcall(sig, args, nargs, kwnames, bound);
    check_receiver(self, ClassId::Quarvelle);
    std::string label(extract_argument("label", [&] { return extract_str(bound[0]); }));
    DatabaseHandle handle = acquire_engine(self);
    CoreWriteResponse reply = with_engine(std::move(handle), [&](DatabaseRuntime& rt) {
      if constexpr (Node) {
        return submit_request(rt, CoreWriteRequest::EnsureNodeLabel{std::move(label)});
      } else {
        return submit_request(rt, CoreWriteRequest::EnsureEdgeLabel{std::move(label)});
      }
    });
    return to_py_u64(std::get<CoreWriteResponse::LabelId>(reply.value).id).release();
  });
}

template <bool Node>
PyObject* get_label_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr FunctionSignature sig{"Quarvelle", Node ? "get_node_label_id" : "get_edge_label_id",
                                         kLabelParams};
  return guarded([&] {
    PyObject* bound[1];
    bind_fastcall(sig, args, nargs, kwnames, bound);
    check_receiver(self, ClassId::Quarvelle);
    std::string label(extract_argument("label", [&] { return extract_str(bound[0]); }));
    DatabaseHandle handle = acquire_engine(self);
    std::optional<uint32_t> id = with_engine(std::move(handle), [&](DatabaseRuntime& rt) {
      return find_label_id(rt, space_of(Node), label);
    });
    if (!id) return Py_NewRef(Py_None);
    return to_py_u64(*id).release();
  });
}

template <bool Node>
PyObject* get_label(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr FunctionSignature sig{"Quarvelle", Node ? "get_node_label" : "get_edge_label",
                                         kLabelIdParams};
  return guarded([&] {
    PyObject* bound[1];
    bind_fastcall(sig, args, nargs, kwnames, bound);
    check_receiver(self, ClassId::Quarvelle);
    uint32_t label_id = extract_argument("label_id", [&] { return extract_u32(bound[0]); });
    DatabaseHandle handle = acquire_engine(self);
    std::optional<std::string> name = with_engine(std::move(handle), [&](DatabaseRuntime& rt) {
      return find_label_name(rt, space_of(Node), label_id);
    });
    if (!name) return Py_NewRef(Py_None);
    return to_py_str(*name).release();
  });
}

template <bool Node>
PyObject* list_labels(PyObject* self, PyObject*) {
  return guarded([&] {
    check_receiver(self, ClassId::Quarvelle);
    DatabaseHandle handle = acquire_engine(self);
    auto pairs = with_engine(std::move(handle),
                             [&](DatabaseRuntime& rt) { return list_labels(rt, space_of(Node)); });
    PyRef list = check_new(PyList_New(static_cast<Py_ssize_t>(pairs.size())));
    for (size_t i = 0; i < pairs.size(); ++i) {
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i),
                     new_label_info(Node, std::move(pairs[i].first), pairs[i].second).release());
    }
    return list.release();
  });
}

}  // namespace

ClassSpec node_label_info_class_spec() { return label_info_spec<NodeLabelInfoData>(); }
ClassSpec edge_label_info_class_spec() { return label_info_spec<EdgeLabelInfoData>(); }

void add_label_methods(std::vector<ClassItem>& items) {
  items.push_back(fastcall_method<&ensure_label<true>>("ensure_node_label", "($self, label)"));
  items.push_back(fastcall_method<&ensure_label<false>>("ensure_edge_label", "($self, label)"));
  items.push_back(fastcall_method<&get_label_id<true>>("get_node_label_id", "($self, label)"));
  items.push_back(fastcall_method<&get_label_id<false>>("get_edge_label_id", "($self, label)"));
  items.push_back(fastcall_method<&get_label<true>>("get_node_label", "($self, label_id)"));
  items.push_back(fastcall_method<&get_label<false>>("get_edge_label", "($self, label_id)"));
  items.push_back(MethodItem{"list_node_labels", reinterpret_cast<PyCFunction>(&list_labels<true>),
                             METH_NOARGS, "($self)"});
  items.push_back(MethodItem{"list_edge_labels", reinterpret_cast<PyCFunction>(&list_labels<false>),
                             METH_NOARGS, "($self)"});
}

}  // namespace quarvelle::py
