#include "request_fields.h"

#include <algorithm>

#include <fmt/format.h>

#include "graph_args.h"

namespace quarvelle::py {

PyRef request_dict(PyObject* request, std::string_view kind) {
  // A dict subclass is taken as it is, even when it also has a to_dict.
  if (PyDict_Check(request)) return PyRef::borrow(request);
  PyRef method = PyRef::steal(PyObject_GetAttrString(request, "to_dict"));
  if (!method) {
    // Only a missing attribute means "no to_dict": a property that raises anything else has
    // the caller's error, which it gets unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
    PyErr_Clear();
    throw_type_error(fmt::format("{} request must be a dict or expose to_dict()", kind));
  }
  PyRef result = check_new(PyObject_CallMethod(request, "to_dict", nullptr));
  if (!PyDict_Check(result.get())) throw_downcast_error(result.get(), kDictKind);
  return result;
}

void reject_bool_for_int(PyObject* value, std::string_view path) {
  if (PyBool_Check(value)) throw_type_error(fmt::format("{} must be an integer, not bool", path));
}

uint64_t request_u64(PyObject* value, std::string_view path) {
  reject_bool_for_int(value, path);
  return extract_u64(value);
}

PyRef dict_get_opt_object(PyObject* dict, FixedKey& key) {
  PyRef value = dict_get_str_key(dict, key);
  if (value.get() == Py_None) return PyRef();
  return value;
}

bool dict_get_field(PyObject* dict, FixedKey& key) {
  return static_cast<bool>(dict_get_str_key(dict, key));
}

std::optional<bool> dict_get_opt_flag(PyObject* dict, FixedKey& key) {
  PyRef value = dict_get_opt_object(dict, key);
  if (!value) return std::nullopt;
  return extract_bool(value.get());
}

std::optional<std::string> dict_get_opt_str(PyObject* dict, FixedKey& key) {
  PyRef value = dict_get_opt_object(dict, key);
  if (!value) return std::nullopt;
  return std::string(extract_str(value.get()));
}

std::string require_str(PyObject* value) {
  if (!PyUnicode_Check(value)) throw_downcast_error(value, kStrKind);
  return std::string(extract_str(value));
}

std::string dict_get_required_str(PyObject* dict, FixedKey& key) {
  std::optional<std::string> value = dict_get_opt_str(dict, key);
  if (!value) {
    PyRef name = PyRef::borrow(key.object());
    throw_value_error(fmt::format("{} is required", extract_str(name.get())));
  }
  return std::move(*value);
}

std::optional<std::vector<std::string>> dict_get_opt_str_list(PyObject* dict, FixedKey& key) {
  PyRef value = dict_get_opt_object(dict, key);
  if (!value) return std::nullopt;
  return extract_edge_label_names(value.get());
}

std::optional<uint64_t> dict_get_limit(PyObject* dict, FixedKey& key, std::string_view path) {
  std::optional<uint64_t> limit = dict_get_after(dict, key, path);
  if (limit == 0u) return std::nullopt;
  return limit;
}

std::optional<uint64_t> dict_get_after(PyObject* dict, FixedKey& key, std::string_view path) {
  PyRef value = dict_get_opt_object(dict, key);
  if (!value) return std::nullopt;
  return request_u64(value.get(), path);
}

std::vector<uint64_t> dict_get_id_list(PyObject* dict, FixedKey& key, std::string_view path) {
  PyRef list = dict_get_opt_object(dict, key);
  if (!list) return {};
  if (!PyList_Check(list.get())) throw_downcast_error(list.get(), kListKind);
  std::vector<uint64_t> ids;
  ids.reserve(static_cast<size_t>(PyList_Size(list.get())));
  // An element's __index__ may change the list: its length is read again at every step, and
  // the element is held while it converts.
  for (Py_ssize_t i = 0; i < PyList_Size(list.get()); ++i) {
    PyRef item = PyRef::borrow(PyList_GetItem(list.get(), i));
    if (!item) throw_pending();
    // The element path is only formatted for the message.
    if (PyBool_Check(item.get())) reject_bool_for_int(item.get(), fmt::format("{}[{}]", path, i));
    ids.push_back(extract_u64(item.get()));
  }
  return ids;
}

void check_known_keys(PyObject* dict, std::initializer_list<std::string_view> allowed,
                      std::string_view path) {
  const Py_ssize_t size = PyDict_Size(dict);
  Py_ssize_t pos = 0;
  Py_ssize_t seen = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    // Nothing here runs Python code, so the dict cannot change under the walk; the guards keep
    // it from walking a changed one all the same.
    if (PyDict_Size(dict) != size) {
      throw_error(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
    if (++seen > size) throw_error(PyExc_RuntimeError, "dictionary keys changed during iteration");
    const std::string_view name = extract_str(key);
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      throw_value_error(fmt::format("{} does not accept field '{}'", path, name));
    }
  }
}

std::string sub(std::string_view path, std::string_view tail) { return fmt::format("{} {}", path, tail); }
std::string at(std::string_view path, size_t i) { return fmt::format("{}[{}]", path, i); }

PyObject* require_dict(PyObject* value) {
  if (!PyDict_Check(value)) throw_downcast_error(value, kDictKind);
  return value;
}
PyObject* require_list(PyObject* value) {
  if (!PyList_Check(value)) throw_downcast_error(value, kListKind);
  return value;
}

}  // namespace quarvelle::py
