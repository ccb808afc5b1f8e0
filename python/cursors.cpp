#include "cursors.h"

#include <fmt/format.h>

#include "classes.h"
#include "prop_convert.h"
#include "range_values.h"

namespace quarvelle::py {
namespace {

constexpr const char* kBoundContext = "property range bound";
constexpr const char* kCursorContext = "property range cursor";

// The domain argument: a str (in the argument form otherwise), then one of the three texts.
RangeDomain domain_argument(PyObject* domain) {
  std::string_view text = extract_argument("domain", [&] { return extract_str(domain); });
  return parse_range_domain(text);
}

template <typename T>
PyObject* range_value_getter(PyObject* self, void*) {
  return guarded([&] {
    BorrowHolder holder;
    const T& data = borrow_self<T>(self, holder);
    return prop_value_to_py(data.value).release();
  });
}

template <typename T, const char* const* Context>
PyObject* range_domain_getter(PyObject* self, void*) {
  return guarded([&] {
    BorrowHolder holder;
    const T& data = borrow_self<T>(self, holder);
    return to_py_str(range_domain_name(check_range_value_kind(data.value, *Context))).release();
  });
}

// ---------------------------------------------------------------------------------------------
// PropertyRangeBound

constexpr Param kBoundPositional[] = {{"value", true}};
constexpr Param kBoundKeywordOnly[] = {{"inclusive", false}, {"domain", true}};
constexpr FunctionSignature kBoundNew{"PropertyRangeBound", "__new__", kBoundPositional, 0,
                                      kBoundKeywordOnly};

PyObject* property_range_bound_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    PyObject* bound[3];
    bind_tuple_dict(kBoundNew, args, kwargs, bound);
    PropertyRangeBoundData data;
    if (bound[1] != nullptr) {
      data.inclusive = extract_argument("inclusive", [&] { return extract_bool(bound[1]); });
    }
    RangeDomain domain = domain_argument(bound[2]);
    data.value = extract_range_value(bound[0], domain);
    return new_instance(type, std::move(data)).release();
  });
}

PyObject* property_range_bound_repr(PyObject* self) {
  return guarded([&] {
    BorrowHolder holder;
    const auto& data = borrow_self<PropertyRangeBoundData>(self, holder);
    std::string value = prop_value_repr_text(data.value);
    RangeDomain domain = check_range_value_kind(data.value, kBoundContext);
    return to_py_str(fmt::format("PropertyRangeBound(value={}, inclusive={}, domain='{}')", value,
                                 data.inclusive, range_domain_name(domain)))
        .release();
  });
}

// ---------------------------------------------------------------------------------------------
// PropertyRangeCursor

constexpr Param kCursorPositional[] = {{"value", true}, {"node_id", true}};
constexpr Param kCursorKeywordOnly[] = {{"domain", true}};
constexpr FunctionSignature kCursorNew{"PropertyRangeCursor", "__new__", kCursorPositional, 0,
                                       kCursorKeywordOnly};

PyObject* property_range_cursor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    PyObject* bound[3];
    bind_tuple_dict(kCursorNew, args, kwargs, bound);
    PropertyRangeCursorData data;
    data.node_id = extract_argument("node_id", [&] { return extract_u64(bound[1]); });
    RangeDomain domain = domain_argument(bound[2]);
    data.value = extract_range_value(bound[0], domain);
    return new_instance(type, std::move(data)).release();
  });
}

PyObject* property_range_cursor_repr(PyObject* self) {
  return guarded([&] {
    BorrowHolder holder;
    const auto& data = borrow_self<PropertyRangeCursorData>(self, holder);
    std::string value = prop_value_repr_text(data.value);
    RangeDomain domain = check_range_value_kind(data.value, kCursorContext);
    return to_py_str(fmt::format("PropertyRangeCursor(value={}, node_id={}, domain='{}')", value,
                                 data.node_id, range_domain_name(domain)))
        .release();
  });
}

// ---------------------------------------------------------------------------------------------
// TraversalCursor

constexpr Param kTraversalCursorParams[] = {{"depth", true}, {"last_node_id", true}};
constexpr FunctionSignature kTraversalCursorNew{"TraversalCursor", "__new__", kTraversalCursorParams};

PyObject* traversal_cursor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    PyObject* bound[2];
    bind_tuple_dict(kTraversalCursorNew, args, kwargs, bound);
    TraversalCursorData data;
    data.depth = extract_argument("depth", [&] { return extract_u32(bound[0]); });
    data.last_node_id = extract_argument("last_node_id", [&] { return extract_u64(bound[1]); });
    return new_instance(type, std::move(data)).release();
  });
}

PyObject* traversal_cursor_repr(PyObject* self) {
  return guarded([&] {
    BorrowHolder holder;
    const auto& cursor = borrow_self<TraversalCursorData>(self, holder);
    return to_py_str(fmt::format("TraversalCursor(depth={}, last_node_id={})", cursor.depth,
                                 cursor.last_node_id))
        .release();
  });
}

}  // namespace

PyRef new_property_range_cursor(PropertyRangeCursorData data) { return new_object(std::move(data)); }
PyRef new_traversal_cursor(TraversalCursorData data) { return new_object(std::move(data)); }

ClassSpec property_range_bound_class_spec() {
  using T = PropertyRangeBoundData;
  ClassSpec spec = value_class<T>(ClassId::PropertyRangeBound);
  spec.text_signature = "(value, *, inclusive=True, domain)";
  spec.fields = {{"inclusive", &field_getter<T, &T::inclusive>}};
  spec.items = {
      GetterItem{"value", &range_value_getter<T>},
      GetterItem{"domain", &range_domain_getter<T, &kBoundContext>},
      SlotItem{Py_tp_repr, reinterpret_cast<void*>(&property_range_bound_repr)},
  };
  spec.constructor = &property_range_bound_new;
  return spec;
}

ClassSpec property_range_cursor_class_spec() {
  using T = PropertyRangeCursorData;
  ClassSpec spec = value_class<T>(ClassId::PropertyRangeCursor);
  spec.text_signature = "(value, node_id, *, domain)";
  spec.fields = {{"node_id", &field_getter<T, &T::node_id>}};
  spec.items = {
      GetterItem{"value", &range_value_getter<T>},
      GetterItem{"domain", &range_domain_getter<T, &kCursorContext>},
      SlotItem{Py_tp_repr, reinterpret_cast<void*>(&property_range_cursor_repr)},
  };
  spec.constructor = &property_range_cursor_new;
  return spec;
}

ClassSpec traversal_cursor_class_spec() {
  using T = TraversalCursorData;
  ClassSpec spec = value_class<T>(ClassId::TraversalCursor);
  spec.text_signature = "(depth, last_node_id)";
  spec.fields = {
      {"depth", &field_getter<T, &T::depth>},
      {"last_node_id", &field_getter<T, &T::last_node_id>},
  };
  spec.items = {SlotItem{Py_tp_repr, reinterpret_cast<void*>(&traversal_cursor_repr)}};
  spec.constructor = &traversal_cursor_new;
  return spec;
}

}  // namespace quarvelle::py
