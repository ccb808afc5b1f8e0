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

// The two data types hold the same two values but are different C++ types, so the flag has to pick
// the type before new_object is called. It stands outside the unnamed namespace, which gives it
// external linkage.
PyRef new_label_info(bool node, std::string label, uint32_t label_id) {
  if (node) return new_object(NodeLabelInfoData{std::move(label), label_id});
  return new_object(EdgeLabelInfoData{std::move(label), label_id});
}

namespace {

// Installed directly as a type slot and not through method_item, so it wraps its own body in
// guarded: a C++ exception must not travel through the interpreter's C frames.
template <typename T>
PyObject* label_info_repr(PyObject* self) {
  return guarded([&] {
    // Declared before info and thus destroyed after the string has been built, so whatever it
    // holds for the borrow lasts as long as the reference is used.
    BorrowHolder holder;
    const T& info = borrow_self<T>(self, holder);
    // Label "Person" with id 3 gives the class name followed by (label='Person', label_id=3).
    return to_py_str(fmt::format("{}(label='{}', label_id={})", class_name(ClassTraits<T>::id),
                                 info.label, info.label_id))
        .release();
  });
}

// Builds the class description for either label type from the same member names, so T needs a
// label and a label_id member. The getters are instantiated from member pointers and need no
// handwritten accessor.
template <typename T>
ClassSpec label_info_spec() {
  ClassSpec spec = value_class<T>(ClassTraits<T>::id);
  spec.fields = {
      {"label", &field_getter<T, &T::label>, "str, the label name."},
      {"label_id", &field_getter<T, &T::label_id>, "int, the label id."},
  };
  // Type slots store their functions as void*, hence the cast. The compiler no longer checks the
  // signature after it, so label_info_repr must keep the form PyObject*(PyObject*) that Py_tp_repr
  // calls.
  spec.items = {SlotItem{Py_tp_repr, reinterpret_cast<void*>(&label_info_repr<T>)}};
  return spec;
}

// Turns the Node template flag into the space value the lookup functions take.
constexpr LabelSpace space_of(bool node) { return node ? LabelSpace::Node : LabelSpace::Edge; }

// One variable template describes both methods; the flag selects only the Python name, which is
// why the text speaks of nodes and edges together.
template <bool Node>
constexpr auto kEnsureLabel = method(ClassId::Quarvelle,
                                     Node ? "ensure_node_label" : "ensure_edge_label",
                                     arg<arg_kind::Str>("label"))
        .with_doc(R"doc(Register the label (node labels for ensure_node_label, edge labels for
ensure_edge_label) if it is new.

Args:
  label: str, the label name.
Returns:
  int, the label's id.
Raises:
  QuarvelleError: the database is closed, or the name is not a valid label.)doc");

// Goes through submit_request even if the label already exists, since this side does not look
// first; either way the reply carries the id.
template <bool Node>
PyObject* ensure_label(PyObject* self, std::string label) {
  DatabaseHandle handle = acquire_engine(self);
  CoreWriteResponse reply = with_engine(std::move(handle), [&](DatabaseRuntime& rt) {
    if constexpr (Node) {
      return submit_request(rt, CoreWriteRequest::EnsureNodeLabel{std::move(label)});
    } else {
      return submit_request(rt, CoreWriteRequest::EnsureEdgeLabel{std::move(label)});
    }
  });
  // std::get throws std::bad_variant_access if the reply holds another alternative, so a
  // mismatched reply cannot be read as an id.
  return to_py_u64(std::get<CoreWriteResponse::LabelId>(reply.value).id).release();
}

template <bool Node>
constexpr auto kGetLabelId = method(ClassId::Quarvelle,
                                    Node ? "get_node_label_id" : "get_edge_label_id",
                                    arg<arg_kind::Str>("label"))
        .with_doc(R"doc(The id of a registered label (node or edge, by the method's name).

Args:
  label: str, the label name.
Returns:
  int, or None when the label is not registered.
Raises:
  QuarvelleError: the database is closed.)doc");

// A pure lookup that registers nothing, so the name is taken by const reference and is not moved
// as it is in ensure_label.
template <bool Node>
PyObject* get_label_id(PyObject* self, const std::string& label) {
  DatabaseHandle handle = acquire_engine(self);
  std::optional<uint32_t> id = with_engine(std::move(handle), [&](DatabaseRuntime& rt) {
    return find_label_id(rt, space_of(Node), label);
  });
  // Tests whether an id is present, not its value: an id of 0 would be returned as the int 0, and
  // only a missing label gives None.
  if (!id) return Py_NewRef(Py_None);
  return to_py_u64(*id).release();
}

template <bool Node>
constexpr auto kGetLabel = method(ClassId::Quarvelle, Node ? "get_node_label" : "get_edge_label",
                                  arg<arg_kind::U32>("label_id"))
        .with_doc(R"doc(The name of a registered label (node or edge, by the method's name).

Args:
  label_id: int, unsigned 32-bit.
Returns:
  str, or None when no label has that id.
Raises:
  OverflowError: label_id is negative or too large.
  QuarvelleError: the database is closed.)doc");

// The reverse of get_label_id. The name is brought out as an owned std::string, so the Python str
// can be made after the engine call has ended.
template <bool Node>
PyObject* get_label(PyObject* self, uint32_t label_id) {
  DatabaseHandle handle = acquire_engine(self);
  std::optional<std::string> name = with_engine(std::move(handle), [&](DatabaseRuntime& rt) {
    return find_label_name(rt, space_of(Node), label_id);
  });
  if (!name) return Py_NewRef(Py_None);
  return to_py_str(*name).release();
}

template <bool Node>
constexpr auto kListLabels =
    method(ClassId::Quarvelle, Node ? "list_node_labels" : "list_edge_labels")
        .with_doc(R"doc(Every registered label (node or edge, by the method's name).

Returns:
  list of NodeLabelInfo (or EdgeLabelInfo).
Raises:
  QuarvelleError: the database is closed.)doc");

template <bool Node>
PyObject* list_labels(PyObject* self) {
  DatabaseHandle handle = acquire_engine(self);
  auto pairs = with_engine(std::move(handle), [&](DatabaseRuntime& rt) {
    // Qualified because inside this function the plain name list_labels finds the method template
    // itself before the engine's function.
    return quarvelle::list_labels(rt, space_of(Node));
  });
  // The list is created at its final length with empty slots, so the loop below has to fill all of
  // them before the list is handed out. If making an element throws, the PyRef frees the partly
  // filled list, which CPython allows.
  PyRef list = check_new(PyList_New(static_cast<Py_ssize_t>(pairs.size())));
  for (size_t i = 0; i < pairs.size(); ++i) {
    // PyList_SetItem takes over the reference it is given, hence release(); keeping ownership in a
    // PyRef as well would drop the same reference twice.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i),
                   new_label_info(Node, std::move(pairs[i].first), pairs[i].second).release());
  }
  return list.release();
}

}  // namespace

ClassSpec node_label_info_class_spec() { return label_info_spec<NodeLabelInfoData>(); }
ClassSpec edge_label_info_class_spec() { return label_info_spec<EdgeLabelInfoData>(); }

// The flag appears twice on each line, once for the description and once for the function. Both
// must agree, or a method with a node name would work on edge labels.
void add_label_methods(std::vector<ClassItem>& items) {
  items.push_back(method_item<kEnsureLabel<true>, &ensure_label<true>>());
  items.push_back(method_item<kEnsureLabel<false>, &ensure_label<false>>());
  items.push_back(method_item<kGetLabelId<true>, &get_label_id<true>>());
  items.push_back(method_item<kGetLabelId<false>, &get_label_id<false>>());
  items.push_back(method_item<kGetLabel<true>, &get_label<true>>());
  items.push_back(method_item<kGetLabel<false>, &get_label<false>>());
  items.push_back(method_item<kListLabels<true>, &list_labels<true>>());
  items.push_back(method_item<kListLabels<false>, &list_labels<false>>());
}

}  // namespace quarvelle::py
