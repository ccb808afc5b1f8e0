#include "prop_convert.h"

#include <fmt/format.h>

#include "core/prop_codec.h"

namespace quarvelle::py {
namespace {

// A container nested deeper than the log reader reads back would be logged and then never
// replayed; a self-containing list would recurse until the stack runs out. Both stop here, at
// the first level too deep, before anything below it is visited.
void check_nesting_level(unsigned level) {
  if (level > kMaxPropNestingDepth) {
    throw_value_error(fmt::format(
        "property value nesting exceeds the limit of {} levels (the property map, and each "
        "nested map, array and byte string, count one level)",
        kMaxPropNestingDepth));
  }
}

// Types that can never be NumPy's boolean scalar, so the bool test skips its attribute lookups.
bool is_plain_builtin(PyObject* obj) {
  return PyLong_CheckExact(obj) || PyFloat_CheckExact(obj) || PyUnicode_CheckExact(obj) ||
         PyBytes_CheckExact(obj) || PyList_CheckExact(obj) || PyDict_CheckExact(obj);
}

PropertyMap dict_entries_to_map(PyObject* dict, unsigned level) {
  check_nesting_level(level);
  PropertyMap map;
  const Py_ssize_t size = PyDict_Size(dict);
  map.reserve(static_cast<size_t>(size));
  Py_ssize_t pos = 0;
  PyObject *key_borrowed = nullptr, *value_borrowed = nullptr;
  while (PyDict_Next(dict, &pos, &key_borrowed, &value_borrowed)) {
    // User code run by the value conversion may change the dict; keep both alive meanwhile.
    PyRef key = PyRef::borrow(key_borrowed);
    PyRef value = PyRef::borrow(value_borrowed);
    // The key's text stays valid while `key` holds the string: it is copied once, into its entry.
    const std::string_view key_text = extract_str(key.get());
    PropValue converted = py_to_prop_value(value.get(), level + 1);
    if (PyDict_Size(dict) != size) {
      throw_error(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
    map.insert_or_assign_view(key_text, std::move(converted));
  }
  return map;
}

}  // namespace

PropValue py_to_prop_value(PyObject* obj, unsigned level) {
  if (obj == Py_None) return PropValue::null();
  if (PyBool_Check(obj)) return PropValue::boolean(obj == Py_True);
  // The common exact types first: the general order below tries the integer and float
  // conversions on everything, and a failed attempt raises (and clears) an exception. Each
  // shortcut yields what that order yields for its type; a failure falls back to it.
  if (PyUnicode_CheckExact(obj)) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(obj, &size)) {
      return PropValue::string(std::string(data, static_cast<size_t>(size)));
    }
    PyErr_Clear();
  } else if (PyLong_CheckExact(obj)) {
    const long long value = PyLong_AsLongLong(obj);
    if (value != -1 || !PyErr_Occurred()) return PropValue::integer(value);
    PyErr_Clear();
  } else if (PyFloat_CheckExact(obj)) {
    return PropValue::floating(PyFloat_AsDouble(obj));
  }
  if (!is_plain_builtin(obj)) {
    try {
      return PropValue::boolean(extract_bool(obj));
    } catch (PyError&) {
      // not a boolean: the next test decides
    }
  }
  {
    long long value = PyLong_AsLongLong(obj);
    if (value != -1 || !PyErr_Occurred()) return PropValue::integer(value);
    PyErr_Clear();
  }
  {
    double value = PyFloat_AsDouble(obj);
    if (value != -1.0 || !PyErr_Occurred()) return PropValue::floating(value);
    PyErr_Clear();
  }
  if (PyUnicode_Check(obj)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (data != nullptr) return PropValue::string(std::string(data, static_cast<size_t>(size)));
    PyErr_Clear();  // lone surrogates: not a storable string
  }
  if (PyBytes_Check(obj)) {
    check_nesting_level(level);
    char* data = nullptr;
    Py_ssize_t size = 0;
    check_status(PyBytes_AsStringAndSize(obj, &data, &size));
    auto* bytes = reinterpret_cast<const uint8_t*>(data);
    return PropValue::bytes(PropBytes(bytes, bytes + size));
  }
  if (PyList_Check(obj)) return PropValue::array(collect_py_list_prop_values(obj, level));
  if (PyDict_Check(obj)) return PropValue::map(dict_entries_to_map(obj, level));
  throw_type_error(
      fmt::format("Unsupported property value type: {}", type_name(Py_TYPE(obj))));
}

PropArray collect_py_list_prop_values(PyObject* list, unsigned level) {
  check_nesting_level(level);
  PropArray items;
  // The list may shrink while an item's conversion runs user code: re-read the length each time.
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    PyRef item = PyRef::borrow(PyList_GetItem(list, i));
    if (!item) throw_pending();
    items.push_back(py_to_prop_value(item.get(), level + 1));
  }
  return items;
}

std::vector<PropValue> collect_py_sequence_prop_values(PyObject* list) {
  std::vector<PropValue> items;
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    PyRef item = PyRef::borrow(PyList_GetItem(list, i));
    if (!item) throw_pending();
    items.push_back(py_to_prop_value(item.get(), kPropValueLevel));
  }
  return items;
}

PropertyMap py_dict_to_props(PyObject* dict) {
  if (dict == nullptr) return PropertyMap();
  return dict_entries_to_map(dict, 1);
}

PyRef prop_value_to_py(const PropValue& value) {
  switch (value.kind()) {
    case PropKind::Null: return PyRef::borrow(Py_None);
    case PropKind::Bool: return to_py_bool(value.as_bool());
    case PropKind::Int: return to_py_i64(value.as_int());
    case PropKind::UInt: return to_py_u64(value.as_uint());
    case PropKind::Float: return to_py_f64(value.as_float());
    case PropKind::String: return to_py_str(value.as_string());
    case PropKind::Bytes: {
      const PropBytes& bytes = value.as_bytes();
      return check_new(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<Py_ssize_t>(bytes.size())));
    }
    case PropKind::Array: {
      const PropArray& items = value.as_array();
      std::vector<PyRef> converted;
      converted.reserve(items.size());
      for (const PropValue& item : items) converted.push_back(prop_value_to_py(item));
      PyRef list = check_new(PyList_New(static_cast<Py_ssize_t>(converted.size())));
      for (size_t i = 0; i < converted.size(); ++i) {
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), converted[i].release());
      }
      return list;
    }
    case PropKind::Map: return props_to_py_dict(value.as_map());
  }
  throw InternalFailure("unknown property value kind");
}

PyRef props_to_py_dict(const PropertyMap& map) {
  PyRef dict = check_new(PyDict_New());
  for (const auto& [key, value] : map) {
    PyRef key_obj = to_py_str(key);
    PyRef value_obj = prop_value_to_py(value);
    check_status(PyDict_SetItem(dict.get(), key_obj.get(), value_obj.get()));
  }
  return dict;
}

std::string prop_value_repr_text(const PropValue& value) {
  PyRef obj = prop_value_to_py(value);
  PyRef repr = check_new(PyObject_Repr(obj.get()));
  return std::string(extract_str(repr.get()));
}

}  // namespace quarvelle::py
