/*
 * Describes the Python classes that wrap engine answers and converts engine data into the values
 * they hold. result_class_spec picks a builder by ClassId, and the builder returns a spec of plain
 * fields, attributes computed on each read, and slots such as repr, length and truth. Getters and
 * slots made from the templates here borrow the instance's data before they read it. Neighbor
 * lists take a direct route: entry_list fills NeighborEntry objects itself, with label strs reused
 * through LabelStrings or a list of the caller's. The label tables have no lock of their own and
 * rely on the interpreter lock.
 */
#include "results.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <iterator>

#include <fmt/format.h>

#include "core/text_form.h"

#include "classes.h"
#include "prop_convert.h"

namespace quarvelle::py {

// Field conversions of the stored types only these classes have.
template <typename V>
struct FieldToPy<std::optional<V>> {
  // Adds just the None case; a present value goes through the conversion of its own type, so V
  // needs a FieldToPy of its own.
  static PyRef convert(const std::optional<V>& v) {
    return v ? FieldToPy<V>::convert(*v) : PyRef::borrow(Py_None);
  }
};
// Lists of numbers; lists of strings keep the shared conversion.
template <typename V>
struct NumberListToPy {
  // Each call builds a new list, so changes that Python code makes to it do not reach the stored
  // vector. An empty vector gives an empty list, not None.
  static PyRef convert(const std::vector<V>& values) {
    PyRef list = check_new(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (size_t i = 0; i < values.size(); ++i) {
      // PyList_SetItem takes over the reference, hence release(). If a conversion throws midway,
      // the list goes away with the elements it already has.
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i),
                     FieldToPy<V>::convert(values[i]).release());
    }
    return list;
  }
};
template <>
struct FieldToPy<std::vector<uint64_t>> : NumberListToPy<uint64_t> {};
template <>
struct FieldToPy<std::vector<uint32_t>> : NumberListToPy<uint32_t> {};
template <>
struct FieldToPy<std::vector<double>> : NumberListToPy<double> {};
// The inner vectors use the vector<uint32_t> conversion above, so {{0, 2}, {}} becomes [[0, 2],
// []].
template <>
struct FieldToPy<std::vector<std::vector<uint32_t>>> : NumberListToPy<std::vector<uint32_t>> {};
template <>
struct FieldToPy<PyRef> {
  // The copy refers to the same Python object with one more reference; nothing is converted. An
  // empty PyRef must become None, because a getter that returns null without an exception set is
  // an error to the interpreter.
  static PyRef convert(const PyRef& v) { return v ? v : PyRef::borrow(Py_None); }
};
template <>
struct FieldToPy<absl::flat_hash_map<std::string, uint64_t>> {
  // The dict's order follows the iteration order of flat_hash_map, which is unspecified, so
  // callers cannot take it for the order in which aliases were staged.
  static PyRef convert(const absl::flat_hash_map<std::string, uint64_t>& aliases) {
    PyRef dict = check_new(PyDict_New());
    for (const auto& [alias, id] : aliases) {
      PyRef key = to_py_str(alias);
      PyRef value = to_py_u64(id);
      // The dict keeps references of its own; key and value release theirs at the end of each
      // round.
      check_status(PyDict_SetItem(dict.get(), key.get(), value.get()));
    }
    return dict;
  }
};
template <>
struct FieldToPy<std::vector<std::pair<uint32_t, uint64_t>>> {
  // Slots become int keys in the order of the vector. Should a slot occur twice, the later id
  // wins: {0, 7}, {0, 9} gives {0: 9}.
  static PyRef convert(const std::vector<std::pair<uint32_t, uint64_t>>& slots) {
    PyRef dict = check_new(PyDict_New());
    for (const auto& [slot, id] : slots) {
      PyRef key = to_py_u64(slot);
      PyRef value = to_py_u64(id);
      check_status(PyDict_SetItem(dict.get(), key.get(), value.get()));
    }
    return dict;
  }
};

// ---------------------------------------------------------------------------------------------
// Numbers and optional values as text

std::string plain_f64_text(double value) {
  // NaN and the infinities are answered first, which fixes their spelling and drops the sign of a
  // NaN. Finite values print without padding: 2.0 gives "2" and 0.25 gives "0.25".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation with no precision is the shortest round-trip digits, never an exponent; the
  // longest such text (the smallest subnormal) is a little over 320 characters.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed);
  if (ec != std::errc()) throw InternalFailure("float text does not fit its buffer");
  // to_chars writes no terminating zero, so the string is built from the range up to end.
  return std::string(buffer, end);
}

// Prints exactly four digits after the point, rounded: 2.0 gives "2.0000" and 0.123456 gives
// "0.1235". It suits scores and costs in a repr, but small values vanish, since 0.00001 gives
// "0.0000"; plain_f64_text keeps them.
std::string fixed4_f64_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The largest double has 309 digits before the point, so with sign, point and four decimals the
  // text takes at most 315 characters.
  char buffer[400];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 4);
  if (ec != std::errc()) throw InternalFailure("float text does not fit its buffer");
  return std::string(buffer, end);
}

namespace {

// The optional_text overloads give the reprs one form for optional values: 7 reads Some(7) and an
// absent value reads None.
std::string optional_text(const std::optional<uint64_t>& v) {
  return v ? fmt::format("Some({})", *v) : "None";
}
std::string optional_text(const std::optional<int64_t>& v) {
  return v ? fmt::format("Some({})", *v) : "None";
}
std::string optional_text(const std::optional<double>& v) {
  if (!v) return "None";
  std::string out = "Some(";
  append_f64(out, *v);
  out += ')';
  return out;
}
// The wrapper keeps a present string whose text is None apart from an absent one, and
// append_quoted marks where the string starts and ends.
std::string optional_text(const std::optional<std::string>& v) {
  if (!v) return "None";
  std::string out = "Some(";
  append_quoted(out, *v);
  out += ')';
  return out;
}

// ---------------------------------------------------------------------------------------------
// Slot and getter templates

template <typename T, std::string (*Text)(const T&)>
PyObject* repr_slot(PyObject* self) {
  // Text is a template argument, so each class gets a plain function of the signature the slot
  // needs, with no state to pass along.
  return guarded([&] {
    // The holder is declared before data and so outlives it. The str is complete before the borrow
    // ends, and nothing in it refers to the instance.
    BorrowHolder holder;
    const T& data = borrow_self<T>(self, holder);
    return to_py_str(Text(data)).release();
  });
}

template <typename T, size_t (*Count)(const T&)>
Py_ssize_t length_slot(PyObject* self) {
  // -1 is what the interpreter expects from a length slot when an exception is set; a real count
  // is never negative.
  return guarded<Py_ssize_t>(-1, [&] {
    BorrowHolder holder;
    return static_cast<Py_ssize_t>(Count(borrow_self<T>(self, holder)));
  });
}

template <typename T, size_t (*Count)(const T&)>
int truth_slot(PyObject* self) {
  return guarded<int>(-1, [&] {
    BorrowHolder holder;
    // The count is reduced to 1 or 0 instead of being cast, because a cast to int could lose it:
    // 4294967296 items would become 0 and the page would count as false.
    return Count(borrow_self<T>(self, holder)) > 0 ? 1 : 0;
  });
}

// A computed attribute: `Build` makes the new Python value from the borrowed data. A failure of
// the interpreter in a plain conversion is a fault; a failure to make a result object is not.
template <typename T, PyRef (*Build)(const T&)>
PyObject* computed_getter(PyObject* self, void*) {
  return guarded([&] {
    BorrowHolder holder;
    const T& data = borrow_self<T>(self, holder);
    // release() passes the new reference to the interpreter, which owns it from then on. Build
    // makes a complete value while the borrow still lasts.
    return Build(data).release();
  });
}

// The classes of which an answer makes one object per edge or node keep freed blocks.
template <typename T>
constexpr bool kPooled = std::is_same_v<T, NeighborEntryData> || std::is_same_v<T, TraversalHitData>;

// Chooses by the same kPooled that result_value_class tests when it sets the dealloc function, so
// adding a type to kPooled changes both allocation and release. remove_cvref_t is needed because T
// is deduced as a reference for an lvalue.
template <typename T>
PyRef make_instance(PyTypeObject* type, T&& value) {
  if constexpr (kPooled<std::remove_cvref_t<T>>) {
    return new_pooled_instance(type, std::forward<T>(value));
  } else {
    return new_instance(type, std::forward<T>(value));
  }
}

template <typename T>
ClassSpec result_value_class(ClassId id) {
  ClassSpec spec = value_class<T>(id);
  // Without this line the spec keeps the dealloc that value_class chose, and freed objects would
  // not go through the pooled release.
  if constexpr (kPooled<T>) spec.dealloc = &dealloc_pooled_instance<T>;
  return spec;
}

// One new object per element, each a copy made straight into its object, the class object
// looked up once for the list. A failure to make the list itself is a fault of the interpreter;
// a failure to make an element object (no memory) passes through.
template <typename Element>
PyRef objects_to_list(const std::vector<Element>& values) {
  PyObject* raw = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (raw == nullptr) fail_python_api_call();
  PyRef list = PyRef::steal(raw);
  // An empty answer needs no class object, so the lookup is skipped.
  if (values.empty()) return list;
  PyTypeObject* type = class_object(ClassTraits<Element>::id);
  for (size_t i = 0; i < values.size(); ++i) {
    // Element(values[i]) is an explicit copy: the owner keeps its items and the attribute can be
    // read again. Each read therefore gives new objects, and page.items is page.items is false in
    // Python.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), make_instance(type, Element(values[i])).release());
  }
  return list;
}

// Slot tables hold void pointers. C++ leaves the cast from a function pointer to the platform, and
// the C API's own type slots depend on it as well.
template <typename T>
void* slot_fn(T* function) {
  return reinterpret_cast<void*>(function);
}

template <typename T, std::string (*Text)(const T&)>
SlotItem repr_item() {
  return SlotItem{Py_tp_repr, slot_fn(&repr_slot<T, Text>)};
}

// The length and truth of a page: its item count, without building any item.
template <typename T>
size_t page_count(const T& page) {
  // Id pages hold their items through a shared pointer that may be null, which counts as zero
  // items. Other pages hold the container itself.
  if constexpr (std::is_same_v<decltype(page.items), SharedIdVector>) {
    return page.items ? page.items->size() : 0;
  } else {
    return page.items.size();
  }
}

template <typename T>
std::string page_text(const T& page) {
  // A page of two items with more to come ends in "(count=2, has_next=true)". fmt writes bool in
  // lower case, unlike Python's own True.
  return fmt::format("{}(count={}, has_next={})", class_name(ClassTraits<T>::id), page_count(page),
                     page.next_cursor.has_value());
}

// Appends to spec.items, so it must be called after a builder has assigned that list; an
// assignment made afterwards would drop the three slots.
template <typename T>
void add_page_slots(ClassSpec& spec) {
  spec.items.push_back(repr_item<T, &page_text<T>>());
  spec.items.push_back(SlotItem{Py_mp_length, slot_fn(&length_slot<T, &page_count<T>>)});
  spec.items.push_back(SlotItem{Py_nb_bool, slot_fn(&truth_slot<T, &page_count<T>>)});
}

// ---------------------------------------------------------------------------------------------
// Pages

template <typename T>
PyRef copied_items(const T& page) {
  // Reading items is the costly step, since it makes one object per element; length, truth and
  // repr use page_count instead. Code that loops over a page should read the attribute once.
  return objects_to_list(page.items);
}
template <typename T>
PyRef shared_id_items(const T& page) {
  // The array is given the shared vector itself, not the elements one by one. A null vector is
  // replaced by an empty one, so Python sees an empty IdArray and never None.
  return new_id_array(page.items ? page.items : make_shared_ids({}));
}

// The cursor is an object of its own class, not an int, so field_getter does not serve here. The
// stored cursor stays in the page, and each read makes another object from it.
PyRef traversal_next_cursor(const TraversalPageResultData& page) {
  if (!page.next_cursor) return PyRef::borrow(Py_None);
  return new_traversal_cursor(*page.next_cursor);
}
PyRef range_next_cursor(const PropertyRangePageResultData& page) {
  if (!page.next_cursor) return PyRef::borrow(Py_None);
  return new_property_range_cursor(*page.next_cursor);
}

template <typename T>
ClassSpec view_page_spec() {
  // T needs a vector of items whose element type has ClassTraits, which is how objects_to_list
  // finds the class to create, and a next_cursor that FieldToPy can convert.
  ClassSpec spec = value_class<T>(ClassTraits<T>::id);
  spec.fields = {{"next_cursor", &field_getter<T, &T::next_cursor>, "int to pass as after for the next page, or None on the last page."}};
  spec.items = {GetterItem{"items", &computed_getter<T, &copied_items<T>>, "list, the page's items in order."}};
  add_page_slots<T>(spec);
  return spec;
}

ClassSpec id_page_spec() {
  using T = IdPageResultData;
  ClassSpec spec = value_class<T>(ClassId::IdPageResult);
  spec.fields = {{"next_cursor", &field_getter<T, &T::next_cursor>, "int to pass as after for the next page, or None on the last page."}};
  // Same shape as the other int-cursor pages, except that items comes from shared_id_items,
  // because this page holds a shared id vector.
  spec.items = {GetterItem{"items", &computed_getter<T, &shared_id_items<T>>, "IdArray, the page's ids in order."}};
  add_page_slots<T>(spec);
  return spec;
}

ClassSpec traversal_page_spec() {
  using T = TraversalPageResultData;
  ClassSpec spec = value_class<T>(ClassId::TraversalPageResult);
  spec.items = {
      GetterItem{"items", &computed_getter<T, &copied_items<T>>, "list of TraversalHit, the page's hits in order."},
      GetterItem{"next_cursor", &computed_getter<T, &traversal_next_cursor>, "TraversalCursor for the next page, or None on the last page."},
  };
  add_page_slots<T>(spec);
  return spec;
}

ClassSpec property_range_page_spec() {
  using T = PropertyRangePageResultData;
  ClassSpec spec = value_class<T>(ClassId::PropertyRangePageResult);
  // Both attributes are computed: the ids are wrapped as an IdArray and the cursor is built on
  // demand, so nothing is left for spec.fields.
  spec.items = {
      GetterItem{"items", &computed_getter<T, &shared_id_items<T>>, "IdArray, the page's node ids in range order."},
      GetterItem{"next_cursor", &computed_getter<T, &range_next_cursor>, "PropertyRangeCursor to pass as after, or None on the last page."},
  };
  add_page_slots<T>(spec);
  return spec;
}

// ---------------------------------------------------------------------------------------------
// Graph-algorithm and search results

std::string neighbor_entry_text(const NeighborEntryData& e) {
  // size stays 0 for an entry without a label, which then prints as label=''. The UTF-8 text
  // belongs to the str, and the entry keeps that str alive while the text is formatted.
  Py_ssize_t size = 0;
  const char* text = e.label ? PyUnicode_AsUTF8AndSize(e.label.get(), &size) : "";
  // A str with a lone surrogate has no UTF-8 form; the call then returns null with an exception
  // set, which is passed on.
  if (text == nullptr) throw_pending();
  // The node id is stored as a Python int, so it has to be read back into a number; edge_id is a
  // plain integer already.
  return fmt::format("NeighborEntry(node_id={}, edge_id={}, label='{}')", extract_u64(e.node_id.get()),
                     e.edge_id, std::string_view(text, static_cast<size_t>(size)));
}

// The offset of the boxed node id in a NeighborEntry object: an instance is its header followed
// by the value, and the value's first member is the id.
static_assert(offsetof(NeighborEntryData, node_id) == 0);
// Adding the value's offset alone is enough because node_id sits at offset 0 within it. Moving
// another member to the front stops the build at the assertion instead of publishing the wrong
// bytes as an object.
constexpr Py_ssize_t kNeighborEntryIdOffset =
    static_cast<Py_ssize_t>(offsetof(Instance<NeighborEntryData>, value));

// Setting or deleting the id is refused with the text every other field's descriptor gives; an
// object slot's own refusal words it differently.
int neighbor_entry_setattro(PyObject* self, PyObject* name, PyObject* value) {
  // The type test must come first, since the comparison accepts nothing but a str. A delete
  // arrives here with a null value and is refused in the same way as an assignment.
  if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "node_id") == 0) {
    PyErr_Format(PyExc_AttributeError, "attribute '%U' of 'builtins.%s' objects is not writable",
                 name, class_name(ClassId::NeighborEntry));
    return -1;
  }
  // Other names, unknown ones included, take the ordinary path and get the ordinary errors.
  return PyObject_GenericSetAttr(self, name, value);
}

// The id is published as a member at a fixed offset, so a read returns the int made with the
// entry, with no getter call and no new int. The other fields are converted from the stored value
// by field_getter.
ClassSpec neighbor_entry_spec() {
  using T = NeighborEntryData;
  ClassSpec spec = result_value_class<T>(ClassId::NeighborEntry);
  // Published in the order node_id, edge_id, label, weight, valid_from, valid_to.
  spec.members = {{"node_id", kNeighborEntryIdOffset, "int, the neighbour's node id."}};
  spec.fields = {
      {"edge_id", &field_getter<T, &T::edge_id>, "int, the id of the edge leading to it."},
      {"label", &field_getter<T, &T::label>, "str, the edge label."},
      {"weight", &field_getter<T, &T::weight>, "float, the edge weight."},
      {"valid_from", &field_getter<T, &T::valid_from>, "int, milliseconds since the Unix epoch, start of the edge's validity window."},
      {"valid_to", &field_getter<T, &T::valid_to>, "int, milliseconds since the Unix epoch, end of the edge's validity window (exclusive)."},
  };
  // The setattro slot is what gives node_id its refusal text; without it the member's own message
  // would reach the user.
  spec.items = {repr_item<T, &neighbor_entry_text>(),
                SlotItem{Py_tp_setattro, slot_fn(&neighbor_entry_setattro)}};
  return spec;
}

// A hit without an edge prints via_edge_id=None, and one reached by edge 12 prints
// via_edge_id=Some(12). The score is left out of the text.
std::string traversal_hit_text(const TraversalHitData& h) {
  return fmt::format("TraversalHit(node_id={}, depth={}, via_edge_id={})", h.node_id, h.depth,
                     optional_text(h.via_edge_id));
}

ClassSpec traversal_hit_spec() {
  using T = TraversalHitData;
  // TraversalHitData is pooled, so the spec has to come from result_value_class; value_class alone
  // would not set the pooled dealloc.
  ClassSpec spec = result_value_class<T>(ClassId::TraversalHit);
  spec.fields = {
      {"node_id", &field_getter<T, &T::node_id>, "int, the node reached."},
      {"depth", &field_getter<T, &T::depth>, "int, the number of hops from the start."},
      {"via_edge_id", &field_getter<T, &T::via_edge_id>, "int, the edge it was reached by, or None for the start."},
      {"score", &field_getter<T, &T::score>, "float, or None when the traversal does not score."},
  };
  spec.items = {repr_item<T, &traversal_hit_text>()};
  return spec;
}

// The views are made when the attribute is read, not when the Subgraph is created. The repr uses
// the two sizes alone and so makes no views.
PyRef subgraph_nodes(const SubgraphData& s) { return node_views_to_py_list(s.nodes); }
PyRef subgraph_edges(const SubgraphData& s) { return edge_views_to_py_list(s.edges); }
std::string subgraph_text(const SubgraphData& s) {
  return fmt::format("Subgraph(nodes={}, edges={})", s.nodes.size(), s.edges.size());
}

ClassSpec subgraph_spec() {
  using T = SubgraphData;
  ClassSpec spec = value_class<T>(ClassId::Subgraph);
  spec.items = {
      GetterItem{"nodes", &computed_getter<T, &subgraph_nodes>, "list of NodeView."},
      GetterItem{"edges", &computed_getter<T, &subgraph_edges>, "list of EdgeView."},
      repr_item<T, &subgraph_text>(),
  };
  return spec;
}

// The cost is rounded for display, so paths costing 1.00001 and 1.00002 both show cost=1.0000.
// Comparisons need the total_cost attribute, which is not rounded here.
std::string shortest_path_text(const ShortestPathData& p) {
  return fmt::format("ShortestPath(nodes={}, edges={}, cost={})", p.nodes.size(), p.edges.size(),
                     fixed4_f64_text(p.total_cost));
}

ClassSpec shortest_path_spec() {
  using T = ShortestPathData;
  ClassSpec spec = value_class<T>(ClassId::ShortestPath);
  spec.fields = {
      {"nodes", &field_getter<T, &T::nodes>, "list of int, the node ids along the path."},
      {"edges", &field_getter<T, &T::edges>, "list of int, the edge ids along the path."},
      {"total_cost", &field_getter<T, &T::total_cost>, "float, the sum of the path's edge costs."},
  };
  spec.items = {repr_item<T, &shortest_path_text>()};
  return spec;
}

// Shows the label's index and not its name, because the edge holds no link to the export whose
// edge_labels the index refers to.
std::string export_edge_text(const ExportEdgeData& e) {
  return fmt::format("ExportEdge(from={}, to={}, edge_label_index={}, weight={})", e.from_id,
                     e.to_id, e.edge_label_index, optional_text(e.weight));
}

ClassSpec export_edge_spec() {
  using T = ExportEdgeData;
  ClassSpec spec = value_class<T>(ClassId::ExportEdge);
  spec.fields = {
      {"from_id", &field_getter<T, &T::from_id>, "int, the source node id."},
      {"to_id", &field_getter<T, &T::to_id>, "int, the target node id."},
      {"edge_label_index", &field_getter<T, &T::edge_label_index>, "int, an index into AdjacencyExport.edge_labels."},
      {"weight", &field_getter<T, &T::weight>, "float, or None when weights were not exported."},
  };
  spec.items = {repr_item<T, &export_edge_text>()};
  return spec;
}

// Each read copies all edges into new ExportEdge objects, one per element. For a large export,
// callers should keep the list instead of reading the attribute in a loop.
PyRef export_edges(const AdjacencyExportData& x) { return objects_to_list(x.edges); }
std::string adjacency_export_text(const AdjacencyExportData& x) {
  return fmt::format("AdjacencyExport(nodes={}, edges={})", x.node_ids.size(), x.edges.size());
}

// The node fields belong together by position: with node_labels ["A", "B"] and node_label_indexes
// [[0, 1], []], the first id in node_ids has both labels and the second has none.
ClassSpec adjacency_export_spec() {
  using T = AdjacencyExportData;
  ClassSpec spec = value_class<T>(ClassId::AdjacencyExport);
  spec.fields = {
      {"node_ids", &field_getter<T, &T::node_ids>, "list of int, the exported node ids."},
      {"node_labels", &field_getter<T, &T::node_labels>, "list of str, the label names node_label_indexes refer to."},
      {"node_label_indexes", &field_getter<T, &T::node_label_indexes>, "list of list of int, per node the indexes of its labels."},
      {"edge_labels", &field_getter<T, &T::edge_labels>, "list of str, the label names edge_label_index refers to."},
  };
  spec.items = {
      GetterItem{"edges", &computed_getter<T, &export_edges>, "list of ExportEdge."},
      repr_item<T, &adjacency_export_text>(),
  };
  return spec;
}

std::string vector_hit_text(const VectorHitData& h) {
  // The score is shortened to four decimals in the text, so two hits that print alike may still
  // differ in their score attribute.
  return fmt::format("VectorHit(node_id={}, score={})", h.node_id, fixed4_f64_text(h.score));
}

ClassSpec vector_hit_spec() {
  using T = VectorHitData;
  ClassSpec spec = value_class<T>(ClassId::VectorHit);
  spec.fields = {
      {"node_id", &field_getter<T, &T::node_id>, "int, the node found."},
      {"score", &field_getter<T, &T::score>, "float, its similarity score."},
  };
  spec.items = {repr_item<T, &vector_hit_text>()};
  return spec;
}

// Uses plain_f64_text because these numbers tend to be tiny: a tolerance of 0.000001 would read
// 0.0000 with four decimals and say nothing.
std::string ppr_approx_text(const PprApproxMetaData& m) {
  return fmt::format("PprApproxMeta(residual_tolerance={}, pushes={}, max_remaining_residual={})",
                     plain_f64_text(m.residual_tolerance), m.pushes,
                     plain_f64_text(m.max_remaining_residual));
}

ClassSpec ppr_approx_spec() {
  using T = PprApproxMetaData;
  ClassSpec spec = value_class<T>(ClassId::PprApproxMeta);
  spec.fields = {
      {"residual_tolerance", &field_getter<T, &T::residual_tolerance>, "float, the residual tolerance used."},
      {"pushes", &field_getter<T, &T::pushes>, "int, the number of push steps made."},
      {"max_remaining_residual", &field_getter<T, &T::max_remaining_residual>, "float, the largest residual left."},
  };
  spec.items = {repr_item<T, &ppr_approx_text>()};
  return spec;
}

PyRef ppr_approx(const PprResultData& r) {
  if (!r.approx) return PyRef::borrow(Py_None);
  // The object gets a copy, so the result keeps its own and the attribute can be read again.
  return new_object(PprApproxMetaData(*r.approx));
}
std::string ppr_result_text(const PprResultData& r) {
  // converged is printed by fmt as true or false in lower case.
  return fmt::format("PprResult(nodes={}, iterations={}, converged={}, algorithm='{}')",
                     r.node_ids.size(), r.iterations, r.converged, r.algorithm);
}

ClassSpec ppr_result_spec() {
  using T = PprResultData;
  ClassSpec spec = value_class<T>(ClassId::PprResult);
  spec.fields = {
      {"node_ids", &field_getter<T, &T::node_ids>, "list of int, the ranked node ids."},
      {"scores", &field_getter<T, &T::scores>, "list of float, the score of each node id."},
      {"iterations", &field_getter<T, &T::iterations>, "int, the iterations run."},
      {"converged", &field_getter<T, &T::converged>, "bool, whether the run converged."},
      {"algorithm", &field_getter<T, &T::algorithm>, "str, the algorithm that ran."},
  };
  spec.items = {
      GetterItem{"approx", &computed_getter<T, &ppr_approx>, "PprApproxMeta, or None for an exact run."},
      repr_item<T, &ppr_result_text>(),
  };
  return spec;
}

// ---------------------------------------------------------------------------------------------
// Administration and maintenance results

std::string db_stats_text(const DbStatsData& s) {
  return fmt::format(
      "DbStats(segments={}, wal_bytes={}, tombstones=({}, {}), sync='{}', immutables={}, "
      "pending_flushes={}, wal_gen={})",
      s.segment_count, s.pending_wal_bytes, s.node_tombstone_count, s.edge_tombstone_count,
      s.wal_sync_mode, s.immutable_memtable_count, s.pending_flush_count,
      s.active_wal_generation_id);
}

ClassSpec db_stats_spec() {
  using T = DbStatsData;
  ClassSpec spec = value_class<T>(ClassId::DbStats);
  spec.fields = {
      {"pending_wal_bytes", &field_getter<T, &T::pending_wal_bytes>, "int bytes written to the log and not yet synced."},
      {"segment_count", &field_getter<T, &T::segment_count>, "int, the number of segments."},
      {"node_tombstone_count", &field_getter<T, &T::node_tombstone_count>, "int, node deletes held in the active memtable."},
      {"edge_tombstone_count", &field_getter<T, &T::edge_tombstone_count>, "int, edge deletes held in the active memtable."},
      {"last_compaction_ms", &field_getter<T, &T::last_compaction_ms>, "int, milliseconds since the Unix epoch of the last compaction, or None."},
      {"wal_sync_mode", &field_getter<T, &T::wal_sync_mode>, "str, \"group-commit\" or \"immediate\"."},
      {"active_memtable_bytes", &field_getter<T, &T::active_memtable_bytes>, "int, approximate bytes of the active memtable."},
      {"immutable_memtable_bytes", &field_getter<T, &T::immutable_memtable_bytes>, "int, approximate bytes of the frozen memtables."},
      {"immutable_memtable_count", &field_getter<T, &T::immutable_memtable_count>, "int, frozen memtables not yet flushed."},
      {"pending_flush_count", &field_getter<T, &T::pending_flush_count>, "int, flushes under way."},
      {"active_wal_generation_id", &field_getter<T, &T::active_wal_generation_id>, "int, the log generation written now."},
      {"oldest_retained_wal_generation_id",
       &field_getter<T, &T::oldest_retained_wal_generation_id>,
       "int, the oldest log generation still kept."},
  };
  spec.items = {repr_item<T, &db_stats_text>()};
  return spec;
}

std::string prune_result_text(const PruneResultData& r) {
  return fmt::format("PruneResult(nodes={}, edges={})", r.nodes_pruned, r.edges_pruned);
}

ClassSpec prune_result_spec() {
  using T = PruneResultData;
  ClassSpec spec = value_class<T>(ClassId::PruneResult);
  spec.fields = {
      {"nodes_pruned", &field_getter<T, &T::nodes_pruned>, "int, the nodes deleted."},
      {"edges_pruned", &field_getter<T, &T::edges_pruned>, "int, the edges deleted with them."},
  };
  spec.items = {repr_item<T, &prune_result_text>()};
  return spec;
}

// The policy's class is NamedPrunePolicy, but it reads as what users set: a PrunePolicy.
std::string named_prune_policy_text(const NamedPrunePolicyData& p) {
  // A policy with just an age limit of 1000 reads max_age_ms=Some(1000), max_weight=None,
  // label=None after its name.
  return fmt::format("PrunePolicy(name='{}', max_age_ms={}, max_weight={}, label={})", p.name,
                     optional_text(p.max_age_ms), optional_text(p.max_weight),
                     optional_text(p.label));
}

ClassSpec named_prune_policy_spec() {
  using T = NamedPrunePolicyData;
  ClassSpec spec = value_class<T>(ClassId::NamedPrunePolicy);
  spec.fields = {
      {"name", &field_getter<T, &T::name>, "str, the policy name."},
      {"max_age_ms", &field_getter<T, &T::max_age_ms>, "int milliseconds, or None."},
      {"max_weight", &field_getter<T, &T::max_weight>, "float (the stored 32-bit value), or None."},
      {"label", &field_getter<T, &T::label>, "str, or None for every label."},
  };
  spec.items = {repr_item<T, &named_prune_policy_text>()};
  return spec;
}

template <typename T>
std::string property_index_info_text(const T& i) {
  // One template serves the node and the edge class, with the class name taken from ClassTraits.
  // last_error is not part of the text, so a failed build shows just its state here.
  return fmt::format("{}(index_id={}, label='{}', prop_key='{}', kind='{}', state='{}')",
                     class_name(ClassTraits<T>::id), i.index_id, i.label, i.prop_key, i.kind,
                     i.state);
}

template <typename T>
ClassSpec property_index_info_spec() {
  // Both data types must keep the same member names, since the getters below are formed from T's
  // members.
  ClassSpec spec = value_class<T>(ClassTraits<T>::id);
  spec.fields = {
      {"index_id", &field_getter<T, &T::index_id>, "int, the index id."},
      {"label", &field_getter<T, &T::label>, "str, the label indexed."},
      {"prop_key", &field_getter<T, &T::prop_key>, "str, the property key indexed."},
      {"kind", &field_getter<T, &T::kind>, "str, the index kind."},
      {"state", &field_getter<T, &T::state>, "str, the build state."},
      {"last_error", &field_getter<T, &T::last_error>, "str, the last build error, or None."},
  };
  spec.items = {repr_item<T, &property_index_info_text<T>>()};
  return spec;
}

std::string segment_info_text(const SegmentInfoData& s) {
  return fmt::format("SegmentInfo(id={}, nodes={}, edges={})", s.id, s.node_count, s.edge_count);
}

ClassSpec segment_info_spec() {
  using T = SegmentInfoData;
  ClassSpec spec = value_class<T>(ClassId::SegmentInfo);
  spec.fields = {
      {"id", &field_getter<T, &T::id>, "int, the segment id."},
      {"node_count", &field_getter<T, &T::node_count>, "int, the node records written."},
      {"edge_count", &field_getter<T, &T::edge_count>, "int, the edge records written."},
  };
  spec.items = {repr_item<T, &segment_info_text>()};
  return spec;
}

std::string compaction_stats_text(const CompactionStatsData& s) {
  // The slashes separate nodes from edges, not a part from a total: kept=90/40, removed=10/5 means
  // 90 nodes and 40 edges kept, 10 nodes and 5 edges removed.
  return fmt::format("CompactionStats(merged={}, kept={}/{}, removed={}/{}, {}ms)",
                     s.segments_merged, s.nodes_kept, s.edges_kept, s.nodes_removed,
                     s.edges_removed, s.duration_ms);
}

ClassSpec compaction_stats_spec() {
  using T = CompactionStatsData;
  ClassSpec spec = value_class<T>(ClassId::CompactionStats);
  spec.fields = {
      {"segments_merged", &field_getter<T, &T::segments_merged>, "int, the input segments."},
      {"nodes_kept", &field_getter<T, &T::nodes_kept>, "int, node records written to the output."},
      {"nodes_removed", &field_getter<T, &T::nodes_removed>, "int, node records dropped."},
      {"edges_kept", &field_getter<T, &T::edges_kept>, "int, edge records written to the output."},
      {"edges_removed", &field_getter<T, &T::edges_removed>, "int, edge records dropped."},
      {"duration_ms", &field_getter<T, &T::duration_ms>, "int, milliseconds the compaction took."},
      {"output_segment_id", &field_getter<T, &T::output_segment_id>, "int, the segment written."},
      {"nodes_auto_pruned", &field_getter<T, &T::nodes_auto_pruned>, "int, nodes dropped by prune policies."},
      {"edges_auto_pruned", &field_getter<T, &T::edges_auto_pruned>, "int, edges dropped with them."},
  };
  spec.items = {repr_item<T, &compaction_stats_text>()};
  return spec;
}

std::string compaction_progress_text(const CompactionProgressData& p) {
  // Here the slash does mean progress, with records done before records in total: 250/1000 is a
  // quarter. The segment counts are attributes only.
  return fmt::format("CompactionProgress(phase='{}', {}/{})", p.phase, p.records_processed,
                     p.total_records);
}

ClassSpec compaction_progress_spec() {
  using T = CompactionProgressData;
  ClassSpec spec = value_class<T>(ClassId::CompactionProgress);
  spec.fields = {
      {"phase", &field_getter<T, &T::phase>, "str, the current phase."},
      {"segments_processed", &field_getter<T, &T::segments_processed>, "int, segments done so far."},
      {"total_segments", &field_getter<T, &T::total_segments>, "int, segments to process."},
      {"records_processed", &field_getter<T, &T::records_processed>, "int, records done so far."},
      {"total_records", &field_getter<T, &T::total_records>, "int, records to process."},
  };
  spec.items = {repr_item<T, &compaction_progress_text>()};
  return spec;
}

std::string scrub_finding_text(const ComponentScrubFindingData& f) {
  // The text begins with ScrubFinding although the class id is ComponentScrubFinding, so the name
  // is written out and not taken from class_name.
  return fmt::format("ScrubFinding(kind='{}', type='{}', detail='{}')", f.component_kind,
                     f.finding_type, f.detail);
}

ClassSpec scrub_finding_spec() {
  using T = ComponentScrubFindingData;
  ClassSpec spec = value_class<T>(ClassId::ComponentScrubFinding);
  spec.fields = {
      {"component_kind", &field_getter<T, &T::component_kind>, "str, the segment component checked."},
      {"finding_type", &field_getter<T, &T::finding_type>, "str, the kind of damage found."},
      {"detail", &field_getter<T, &T::detail>, "str, what was found."},
  };
  spec.items = {repr_item<T, &scrub_finding_text>()};
  return spec;
}

PyRef segment_findings(const SegmentScrubResultData& s) { return objects_to_list(s.findings); }
std::string segment_scrub_text(const SegmentScrubResultData& s) {
  // ok is a number of components and findings a number of findings, so the two need not add up to
  // the components checked.
  return fmt::format("SegmentScrubResult(segment_id={}, ok={}, findings={})", s.segment_id,
                     s.components_ok, s.findings.size());
}

ClassSpec segment_scrub_spec() {
  using T = SegmentScrubResultData;
  ClassSpec spec = value_class<T>(ClassId::SegmentScrubResult);
  spec.fields = {
      {"segment_id", &field_getter<T, &T::segment_id>, "int, the segment checked."},
      {"components_ok", &field_getter<T, &T::components_ok>, "int, components found intact."},
      {"bytes_digested", &field_getter<T, &T::bytes_digested>, "int, bytes read and checked."},
  };
  spec.items = {
      GetterItem{"findings", &computed_getter<T, &segment_findings>, "list of ComponentScrubFinding."},
      repr_item<T, &segment_scrub_text>(),
  };
  return spec;
}

// Copying a segment result copies its findings too, so the objects returned do not depend on the
// report. A loop that reads report.segments again on each round repeats that whole copy.
PyRef report_segments(const ScrubReportData& r) { return objects_to_list(r.segments); }
std::string scrub_report_text(const ScrubReportData& r) {
  return fmt::format("ScrubReport(segments={}, checked={}, ok={}, failed={}, duration_ms={})",
                     r.segments.size(), r.total_components_checked, r.total_components_ok,
                     r.total_components_failed, r.duration_ms);
}

ClassSpec scrub_report_spec() {
  using T = ScrubReportData;
  ClassSpec spec = value_class<T>(ClassId::ScrubReport);
  spec.fields = {
      {"total_components_checked", &field_getter<T, &T::total_components_checked>, "int, components checked over all segments."},
      {"total_components_ok", &field_getter<T, &T::total_components_ok>, "int, components found intact."},
      {"total_components_failed", &field_getter<T, &T::total_components_failed>, "int, components with at least one finding."},
      {"total_bytes_digested", &field_getter<T, &T::total_bytes_digested>, "int, bytes read and checked."},
      {"duration_ms", &field_getter<T, &T::duration_ms>, "int, milliseconds the scrub took."},
  };
  spec.items = {
      GetterItem{"segments", &computed_getter<T, &report_segments>, "list of SegmentScrubResult, one per segment."},
      repr_item<T, &scrub_report_text>(),
  };
  return spec;
}

std::string txn_commit_text(const TxnCommitResultData& r) {
  return fmt::format("TxnCommitResult(nodes={}, edges={})", r.node_ids.size(), r.edge_ids.size());
}

// Aliases are stored in a hash map and slots in a vector of pairs, yet both reach Python as dicts
// through the FieldToPy specializations near the top. Those must stay declared ahead of the
// getters named here.
ClassSpec txn_commit_result_spec() {
  using T = TxnCommitResultData;
  ClassSpec spec = value_class<T>(ClassId::TxnCommitResult);
  spec.fields = {
      {"node_ids", &field_getter<T, &T::node_ids>, "list of int, the ids of the nodes written."},
      {"edge_ids", &field_getter<T, &T::edge_ids>, "list of int, the ids of the edges written."},
      {"node_aliases", &field_getter<T, &T::node_aliases>, "dict of str to int, node ids by alias."},
      {"edge_aliases", &field_getter<T, &T::edge_aliases>, "dict of str to int, edge ids by alias."},
      {"node_slots", &field_getter<T, &T::node_slots>,
       "dict of int to int, node ids by the local slot of each upsert staged without alias."},
      {"edge_slots", &field_getter<T, &T::edge_slots>,
       "dict of int to int, edge ids by the local slot of each upsert staged without alias."},
  };
  spec.items = {repr_item<T, &txn_commit_text>()};
  return spec;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Data values from engine answers

// The str of a catalog's label name, kept from one call to the next: the catalog hands out one
// shared name per label, so the name's address tells the label (the kept reference keeps the
// address from being reused). A few labels serve most reads; when the table is full it starts
// again.
constexpr size_t kKeptLabelStrs = 64;

// name must not be null, as a miss dereferences it. The table is shared by all calls in the
// process and changes without a lock, so the interpreter lock must be held.
PyRef label_name_str(const SharedLabelName& name) {
  // Never destroyed: its references must not be let go after the interpreter has finished.
  static auto* kept = new std::vector<std::pair<SharedLabelName, PyRef>>();
  for (const auto& [known, text] : *kept) {
    if (known == name) return text;
  }
  // The str is made before the table is touched, so a failed conversion leaves the kept entries as
  // they were.
  PyRef text = to_py_str(*name);
  // With 64 labels kept, a 65th empties the table and becomes its one entry, which bounds the
  // names held. Strs handed out earlier live on, since their holders have references of their own.
  if (kept->size() >= kKeptLabelStrs) kept->clear();
  kept->emplace_back(name, text);
  return text;
}

// Keeps the address of names and not a copy, so the caller's names must outlive this object.
LabelStrings::LabelStrings(const NeighborLabelNames& names) : names_(&names) {}

// Looks among the strs already made, then among the names given, and throws when neither has the
// id. The result refers into made_, so use or copy it before another lookup, which may grow made_
// and move its elements.
const PyRef& LabelStrings::find_or_make(uint32_t label_id) {
  for (size_t i = 0; i < made_.size(); ++i) {
    // The named test matters because entries made by by_name carry id 0; without it, a lookup of
    // label id 0 would return the str of some unrelated name.
    if (!made_[i].named && made_[i].id == label_id) {
      last_ = i;
      return made_[i].text;
    }
  }
  if (names_ != nullptr) {
    for (const auto& [id, name] : *names_) {
      if (id != label_id) continue;
      // label_name_str brings in the str kept across calls, so a label seen in an earlier answer
      // usually needs no new str.
      made_.push_back(Made{label_id, false, {}, label_name_str(name)});
      last_ = made_.size() - 1;
      return made_.back().text;
    }
  }
  // The engine names every label its entries use; an entry outside them is a fault here.
  throw InternalFailure(fmt::format("no name given for edge label {}", label_id));
}

const PyRef& LabelStrings::by_name(std::string_view name) {
  // Neighbouring entries often share a label, so the last hit is tried before the scan. The size
  // test covers the first call, when nothing has been made yet. For the labels A, A, B, A just two
  // strs are made.
  if (last_ < made_.size() && made_[last_].named && made_[last_].name == name) {
    return made_[last_].text;
  }
  for (size_t i = 0; i < made_.size(); ++i) {
    if (made_[i].named && made_[i].name == name) {
      last_ = i;
      return made_[i].text;
    }
  }
  // The 0 is a filler that is never compared, as named is true. The name is copied because the
  // caller's view may not last as long as this object.
  made_.push_back(Made{0, true, std::string(name), to_py_str(name)});
  last_ = made_.size() - 1;
  return made_.back().text;
}

namespace {

// Fills a new list with one NeighborEntry per element, the class object and its allocation slot
// looked up once for the list.
template <typename Entry, typename Label>
PyRef entry_list(std::span<const Entry> entries, Label&& label_of) {
  PyObject* raw = PyList_New(static_cast<Py_ssize_t>(entries.size()));
  if (raw == nullptr) fail_python_api_call();
  PyRef list = PyRef::steal(raw);
  if (entries.empty()) return list;
  PyTypeObject* type = class_object(ClassId::NeighborEntry);
  // Nothing in the loop frees or takes an entry's block: the first `kept` objects take kept ones.
  const size_t kept = kept_block_count<NeighborEntryData>(type);
  // With five entries and three kept blocks, the entries 0 to 2 reuse blocks and the entries 3 and
  // 4 are allocated.
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    // The label is looked up before the id is made, because the lookup may throw and id is a bare
    // reference that nothing would release.
    const PyRef& label = label_of(e);
    // The id's one reference goes straight into the entry: no owner in between to test and
    // clear once it has handed it over.
    PyObject* id = check(PyLong_FromUnsignedLongLong(e.node_id));
    // A kept block takes the fields in place: no value is built and moved, and the label's
    // reference is the one new reference it needs.
    PyObject* object;
    if (i < kept) {
      // From here until the object is in the list nothing may throw: the block has left the pool
      // and no owner would give it back.
      object = take_kept_block<NeighborEntryData>();
      auto* inst = instance_of<NeighborEntryData>(object);
      // The flag and the value are constructed in place, not assigned. An assignment would treat
      // what the block holds as a live entry and release references that are not there.
      new (&inst->header.borrow_flag) std::atomic<int64_t>(0);
      new (&inst->value) NeighborEntryData{PyRef::steal(id), e.edge_id, label,
                                           static_cast<double>(e.weight), e.valid_from,
                                           e.valid_to};
    } else {
      // The id is owned by the temporary value before new_instance runs, so a failed allocation
      // releases it together with the label's reference.
      object = new_instance(type, NeighborEntryData{PyRef::steal(id), e.edge_id, label,
                                                    static_cast<double>(e.weight), e.valid_from,
                                                    e.valid_to})
                   .release();
    }
    // The list takes over the one reference to the finished object. Should a later entry throw,
    // the list releases the entries placed so far.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), object);
  }
  return list;
}

}  // namespace

PyRef neighbor_entries_to_py_list(std::span<const NeighborEntry> entries, LabelStrings& labels) {
  // These entries carry a label id without its text, so the names behind labels have to cover the
  // ids used.
  return entry_list(entries, [&](const NeighborEntry& e) { return labels.by_id(e.label); });
}

PyRef neighbor_entries_to_py_list(std::span<const LabelledNeighborEntry> entries,
                                  LabelStrings& labels) {
  // These entries carry the label's text, so labels may be built without any names and finds or
  // makes the str by comparing text.
  return entry_list(entries, [&](const LabelledNeighborEntry& e) { return labels.by_name(e.label); });
}

PyRef neighbor_entries_to_py_list(std::span<const NeighborEntry> entries, LabelStrList& label_strs,
                                  absl::FunctionRef<void(const NeighborEntry&)> name_label) {
  // The entries of one index row share its label, so the str found for the entry before is
  // tried first, by its label id alone. It stays valid until the next lookup that misses: only
  // such a lookup can grow the list, and it replaces it.
  const PyRef* last = nullptr;
  // Has no meaning until last is set; testing last first keeps the initial 0 from matching a real
  // label id 0.
  uint32_t last_label = 0;
  // The return type is spelled out so that a reference into label_strs comes back; a deduced type
  // would copy the PyRef for each entry.
  return entry_list(entries, [&](const NeighborEntry& e) -> const PyRef& {
    // For the labels 4, 4, 9, 4 and an empty list, name_label runs for the first 4 and for 9; the
    // second 4 is answered here and the last one by the scan below.
    if (last != nullptr && last_label == e.label) [[likely]] return *last;
    last_label = e.label;
    for (const auto& [id, str] : label_strs) {
      if (id != e.label) continue;
      last = &str;
      return str;
    }
    // The str is copied into the entry before the next lookup, which may grow the list again.
    name_label(e);
    // name_label has to append the pair for this label at the end of the list. Only the last
    // element is checked, so a pair put anywhere else counts as missing.
    if (label_strs.empty() || label_strs.back().first != e.label) {
      throw InternalFailure(fmt::format("no name given for edge label {}", e.label));
    }
    last = &label_strs.back().second;
    return *last;
  });
}

// Makes values and not NeighborEntry objects, but each value already holds a Python int and a
// label str, so the interpreter lock is needed here too.
std::vector<NeighborEntryData> neighbor_entries_data(std::span<const LabelledNeighborEntry> entries,
                                                     LabelStrings& labels) {
  std::vector<NeighborEntryData> out;
  out.reserve(entries.size());
  for (const LabelledNeighborEntry& e : entries) {
    out.push_back(NeighborEntryData{to_py_u64(e.node_id), e.edge_id, labels.by_name(e.label),
                                    static_cast<double>(e.weight), e.valid_from, e.valid_to});
  }
  return out;
}

// The members are filled by position. The order must follow the declaration of
// CompactionStatsData, as two swapped counters of one type would compile without complaint.
CompactionStatsData compaction_stats_data(const CompactionStats& s) {
  return CompactionStatsData{s.segments_merged, s.nodes_kept,  s.nodes_removed,
                             s.edges_kept,      s.edges_removed, s.duration_ms,
                             s.output_segment_id, s.nodes_auto_pruned, s.edges_auto_pruned};
}

// Takes the result by value so that vectors and alias strings can be moved out of it. If an alias
// occurs twice, insert_or_assign keeps the later id: ("a", 1), ("a", 5) leaves a at 5.
TxnCommitResultData txn_commit_result_data(TxnCommitResult result) {
  TxnCommitResultData data;
  data.node_ids = std::move(result.node_ids);
  data.edge_ids = std::move(result.edge_ids);
  for (auto& [alias, id] : result.node_aliases) data.node_aliases.insert_or_assign(std::move(alias), id);
  for (auto& [alias, id] : result.edge_aliases) data.edge_aliases.insert_or_assign(std::move(alias), id);
  data.node_slots = std::move(result.node_slots);
  data.edge_slots = std::move(result.edge_slots);
  return data;
}

NodePropertyIndexInfoData make_property_index_info(IndexInfo entry) {
  NodePropertyIndexInfoData data;
  data.index_id = entry.index_id;
  data.label = std::move(entry.label);
  data.prop_key = std::move(entry.prop_key);
  // Any kind other than Range is reported as equality, so a further kind needs a branch of its own
  // here.
  data.kind = entry.kind == SecondaryIndexKind::Range ? "range" : "equality";
  // The switch has no default: a state added to the enum needs a case, or data.state keeps its
  // initial value.
  switch (entry.state) {
    case SecondaryIndexState::Building: data.state = "building"; break;
    case SecondaryIndexState::Ready: data.state = "ready"; break;
    case SecondaryIndexState::Failed: data.state = "failed"; break;
  }
  data.last_error = std::move(entry.last_error);
  return data;
}

// The code is the index into the table, so the order of the names is part of the contract: 2 gives
// "merging_edges", and 4 is past the end and throws. The pointers returned are string literals
// that nobody frees.
const char* compaction_phase_name(uint8_t code) {
  static constexpr const char* kNames[] = {"collecting_tombstones", "merging_nodes",
                                           "merging_edges", "writing_output"};
  if (code >= std::size(kNames)) throw InternalFailure(fmt::format("compaction phase {}", code));
  return kNames[code];
}

// Works by position as well: 0 gives "PayloadDigestMismatch", 10 gives "IoError" and 11 throws.
// Sorting or inserting names would relabel existing codes without any error.
const char* scrub_finding_name(uint8_t code) {
  static constexpr const char* kNames[] = {
      "PayloadDigestMismatch",   "ComponentIdMismatch", "DependencyDigestMismatch",
      "IdentityHeaderMismatch",  "ContainerIdMismatch", "SegmentIdentityMismatch",
      "SemanticMismatch",        "RangeOverflow",       "RangeOverlap",
      "FileMissing",             "IoError",
  };
  if (code >= std::size(kNames)) throw InternalFailure(fmt::format("scrub finding kind {}", code));
  return kNames[code];
}

// ---------------------------------------------------------------------------------------------
// Class specs

ClassSpec result_class_spec(ClassId id) {
  // Each call builds a new spec. Because of the default, a compiler does not usually point out a
  // missing case, so a class added to ClassId for results must be entered here or asking for its
  // spec throws.
  switch (id) {
    case ClassId::NeighborEntry: return neighbor_entry_spec();
    case ClassId::TraversalHit: return traversal_hit_spec();
    case ClassId::Subgraph: return subgraph_spec();
    case ClassId::ShortestPath: return shortest_path_spec();
    case ClassId::ExportEdge: return export_edge_spec();
    case ClassId::AdjacencyExport: return adjacency_export_spec();
    case ClassId::VectorHit: return vector_hit_spec();
    case ClassId::PprApproxMeta: return ppr_approx_spec();
    case ClassId::PprResult: return ppr_result_spec();
    // These three pages differ just in their element type, so one template covers them; the pages
    // with shared ids or cursor objects have builders of their own.
    case ClassId::NodePageResult: return view_page_spec<NodePageResultData>();
    case ClassId::EdgePageResult: return view_page_spec<EdgePageResultData>();
    case ClassId::NeighborPageResult: return view_page_spec<NeighborPageResultData>();
    case ClassId::IdPageResult: return id_page_spec();
    case ClassId::TraversalPageResult: return traversal_page_spec();
    case ClassId::PropertyRangePageResult: return property_range_page_spec();
    case ClassId::DbStats: return db_stats_spec();
    case ClassId::PruneResult: return prune_result_spec();
    case ClassId::NamedPrunePolicy: return named_prune_policy_spec();
    case ClassId::NodePropertyIndexInfo: return property_index_info_spec<NodePropertyIndexInfoData>();
    case ClassId::EdgePropertyIndexInfo: return property_index_info_spec<EdgePropertyIndexInfoData>();
    case ClassId::SegmentInfo: return segment_info_spec();
    case ClassId::CompactionStats: return compaction_stats_spec();
    case ClassId::CompactionProgress: return compaction_progress_spec();
    case ClassId::ComponentScrubFinding: return scrub_finding_spec();
    case ClassId::SegmentScrubResult: return segment_scrub_spec();
    case ClassId::ScrubReport: return scrub_report_spec();
    case ClassId::TxnCommitResult: return txn_commit_result_spec();
    default: throw InternalFailure(fmt::format("no result class {}", class_name(id)));
  }
}

}  // namespace quarvelle::py
