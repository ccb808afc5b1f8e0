/*
 * Defines the Python side of three small value classes: a range bound, a range cursor and a
 * traversal cursor. Constructor arguments are converted, gathered in a plain data struct and moved
 * into a new Python object; getters and reprs borrow that struct from the object and build fresh
 * Python values from it. The numeric domain of a bound or range cursor is not stored as a field:
 * it chooses how the value is converted on the way in, and is derived from the kind of the stored
 * value on the way out.
 */
#include "cursors.h"

#include <fmt/format.h>

#include "arguments.h"
#include "classes.h"
#include "method_decl.h"
#include "prop_convert.h"
#include "range_values.h"

namespace quarvelle::py {
namespace {

// These are named constants, not literals at the point of use, because range_domain_getter takes
// the address of one as a template argument and a string literal cannot be one.
constexpr const char* kBoundContext = "property range bound";
constexpr const char* kCursorContext = "property range cursor";

// The domain argument: a str (in the argument form otherwise), then one of the three texts.
struct DomainArg {
  using type = RangeDomain;
  static RangeDomain convert(const char* name, PyObject* domain) {
    // Only the str conversion runs inside extract_argument, which gets the argument's name; an
    // error from parse_range_domain below leaves without that wrapping. The text is just a view,
    // used up before convert returns.
    std::string_view text = extract_argument(name, [&] { return extract_str(domain); });
    return parse_range_domain(text);
  }
};

template <typename T>
PyObject* range_value_getter(PyObject* self, void*) {
  return guarded([&] {
    // Declared before the borrow so that it outlives `data`, which is a reference into the Python
    // object and not a copy.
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
    // Reads the domain off the stored value, so the two cannot disagree: a stored UInt 5 reports
    // "uint", though its value reads as a plain Python int.
    return to_py_str(range_domain_name(check_range_value_kind(data.value, *Context))).release();
  });
}

// ---------------------------------------------------------------------------------------------
// PropertyRangeBound

// The value is converted last, by the domain it is given in.
constexpr auto kBoundNew =
    constructor(ClassId::PropertyRangeBound, arg<arg_kind::Object>("value"),
                kw<arg_kind::Flag<true>>("inclusive"), kw<DomainArg>("domain"));

// By now `domain` is already parsed, while `value` is still the raw Python object: it cannot be
// converted earlier because the keyword that says how comes after it.
PyObject* property_range_bound_new(PyTypeObject* type, PyObject* value, bool inclusive,
                                   RangeDomain domain) {
  PropertyRangeBoundData data;
  data.inclusive = inclusive;
  // May throw; the Python object is made only afterwards, so a refused value leaves no half-built
  // bound behind.
  data.value = extract_range_value(value, domain);
  return new_instance(type, std::move(data)).release();
}

PyObject* property_range_bound_repr(PyObject* self) {
  return guarded([&] {
    BorrowHolder holder;
    const auto& data = borrow_self<PropertyRangeBoundData>(self, holder);
    std::string value = prop_value_repr_text(data.value);
    RangeDomain domain = check_range_value_kind(data.value, kBoundContext);
    // The domain is part of the text because the number alone does not tell an Int from a UInt.
    // fmt writes the bool in lower case, as in inclusive=true.
    return to_py_str(fmt::format("PropertyRangeBound(value={}, inclusive={}, domain='{}')", value,
                                 data.inclusive, range_domain_name(domain)))
        .release();
  });
}

// ---------------------------------------------------------------------------------------------
// PropertyRangeCursor

constexpr auto kCursorNew =
    constructor(ClassId::PropertyRangeCursor, arg<arg_kind::Object>("value"),
                arg<arg_kind::U64>("node_id"), kw<DomainArg>("domain"));

PyObject* property_range_cursor_new(PyTypeObject* type, PyObject* value, uint64_t node_id,
                                    RangeDomain domain) {
  PropertyRangeCursorData data;
  data.node_id = node_id;
  // Converted under the same rule as a bound's value, so a cursor built in Python holds the same
  // kinds of value as the bounds it is used with.
  data.value = extract_range_value(value, domain);
  return new_instance(type, std::move(data)).release();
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

constexpr auto kTraversalCursorNew = constructor(
    ClassId::TraversalCursor, arg<arg_kind::U32>("depth"), arg<arg_kind::U64>("last_node_id"));

PyObject* traversal_cursor_new(PyTypeObject* type, uint32_t depth, uint64_t last_node_id) {
  // The braces fill the struct in declaration order, depth first. Swapping the two would not
  // compile, since a uint64_t may not narrow to the uint32_t depth inside braces.
  return new_instance(type, TraversalCursorData{depth, last_node_id}).release();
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

// The route for C++ callers, which have a finished struct and no Python arguments. The value is
// not converted or checked here, so the caller must supply an Int, UInt or finite Float, the kinds
// the domain getter and the repr expect.
PyRef new_property_range_cursor(PropertyRangeCursorData data) { return new_object(std::move(data)); }
PyRef new_traversal_cursor(TraversalCursorData data) { return new_object(std::move(data)); }

ClassSpec property_range_bound_class_spec() {
  using T = PropertyRangeBoundData;
  ClassSpec spec = value_class<T>(ClassId::PropertyRangeBound);
  spec.fields = {{"inclusive", &field_getter<T, &T::inclusive>, "bool, whether the bound itself is in the range."}};
  // Members that need a conversion or a derived result get a getter of their own here; `inclusive`
  // above is read straight through its member pointer. Assigning the list replaces whatever it
  // held, so anything added to it must come after this statement.
  spec.items = {
      GetterItem{"value", &range_value_getter<T>, "int or float, the bound's value."},
      GetterItem{"domain", &range_domain_getter<T, &kBoundContext>, "str, the value's kind: \"int\", \"uint\" or \"float\"."},
      SlotItem{Py_tp_repr, reinterpret_cast<void*>(&property_range_bound_repr)},
  };
  // Pairs the argument declaration with the function that receives the results, so the parameters
  // after `type` must keep the declared order: value, inclusive, domain.
  set_constructor<kBoundNew, &property_range_bound_new>(spec);
  return spec;
}

ClassSpec property_range_cursor_class_spec() {
  using T = PropertyRangeCursorData;
  ClassSpec spec = value_class<T>(ClassId::PropertyRangeCursor);
  spec.fields = {{"node_id", &field_getter<T, &T::node_id>, "int, the node id of the last item returned."}};
  spec.items = {
      GetterItem{"value", &range_value_getter<T>, "int or float, the property value of the last item returned."},
      GetterItem{"domain", &range_domain_getter<T, &kCursorContext>, "str, the value's kind: \"int\", \"uint\" or \"float\"."},
      SlotItem{Py_tp_repr, reinterpret_cast<void*>(&property_range_cursor_repr)},
  };
  set_constructor<kCursorNew, &property_range_cursor_new>(spec);
  return spec;
}

ClassSpec traversal_cursor_class_spec() {
  using T = TraversalCursorData;
  ClassSpec spec = value_class<T>(ClassId::TraversalCursor);
  spec.fields = {
      {"depth", &field_getter<T, &T::depth>, "int, the depth of the last hit returned."},
      {"last_node_id", &field_getter<T, &T::last_node_id>, "int, the node id of the last hit returned."},
  };
  // The repr is the only item: both members are plain integers and are served as fields.
  spec.items = {SlotItem{Py_tp_repr, reinterpret_cast<void*>(&traversal_cursor_repr)}};
  set_constructor<kTraversalCursorNew, &traversal_cursor_new>(spec);
  return spec;
}

}  // namespace quarvelle::py
