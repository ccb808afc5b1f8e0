/*
 * Stores one converted value at a time in a Python dict and looks single keys up again. Each typed
 * setter first turns its C++ value into a Python object, with None for an absent optional, and
 * then hands it to set_item, which picks the key object and inserts. Because the conversion comes
 * first, one that throws leaves the dict untouched. Lookups share dict_get_item, which tells a
 * missing key from a failed search.
 */
#include "result_dict.h"

namespace quarvelle::py {
namespace {

// PyDict_SetItem takes references of its own, so those held by value and key_obj are dropped on
// return, and also when check_status throws.
void set_item(PyObject* dict, ResultKey key, PyRef value) {
  if (FixedKey* fixed = key.fixed()) {
    check_status(PyDict_SetItem(dict, fixed->object(), value.get()));
    return;
  }
  PyRef key_obj = to_py_str(key.name());
  check_status(PyDict_SetItem(dict, key_obj.get(), value.get()));
}

// make is called only when present is true, which lets the callers' lambdas dereference their
// optional without testing it again.
PyRef optional_or_none(bool present, auto&& make) {
  return present ? make() : PyRef::borrow(Py_None);
}

// A list created at its final length and filled in order.
template <typename Range, typename Convert>
PyRef list_of(const Range& values, Convert&& convert) {
  // The new list has null slots until the loop fills them, so it must not reach Python code
  // earlier. If convert throws, releasing the half-filled list is fine, since list deallocation
  // skips null slots.
  PyRef list = check_new(PyList_New(static_cast<Py_ssize_t>(std::size(values))));
  Py_ssize_t i = 0;
  for (const auto& value : values) PyList_SetItem(list.get(), i++, convert(value).release());
  return list;
}

// PyTuple_Pack takes its own references, unlike PyList_SetItem, so both objects are passed with
// get() and released here.
PyRef index_weight_tuple(uint32_t index, double weight) {
  PyRef index_obj = to_py_u64(index);
  PyRef weight_obj = to_py_f64(weight);
  return check_new(PyTuple_Pack(2, index_obj.get(), weight_obj.get()));
}

PyRef f64_list(const std::vector<double>& values) {
  return list_of(values, [](double v) { return to_py_f64(v); });
}

}  // namespace

void dict_set_string(PyObject* dict, ResultKey key, std::string value) {
  set_item(dict, key, to_py_str(value));
}

void dict_set_opt_string(PyObject* dict, ResultKey key, std::optional<std::string> value) {
  set_item(dict, key, optional_or_none(value.has_value(), [&] { return to_py_str(*value); }));
}

void dict_set_string_list(PyObject* dict, ResultKey key, std::vector<std::string> values) {
  set_item(dict, key, list_of(values, [](const std::string& v) { return to_py_str(v); }));
}

void dict_set_static_string_list(PyObject* dict, ResultKey key,
                                 std::vector<const char*> values) {
  set_item(dict, key, list_of(values, [](const char* v) { return to_py_str(v); }));
}

void dict_set_u64(PyObject* dict, ResultKey key, uint64_t value) {
  set_item(dict, key, to_py_u64(value));
}

void dict_set_opt_u64(PyObject* dict, ResultKey key, std::optional<uint64_t> value) {
  set_item(dict, key, optional_or_none(value.has_value(), [&] { return to_py_u64(*value); }));
}

void dict_set_i64(PyObject* dict, ResultKey key, int64_t value) {
  set_item(dict, key, to_py_i64(value));
}

void dict_set_opt_i64(PyObject* dict, ResultKey key, std::optional<int64_t> value) {
  set_item(dict, key, optional_or_none(value.has_value(), [&] { return to_py_i64(*value); }));
}

void dict_set_u8(PyObject* dict, ResultKey key, uint8_t value) {
  set_item(dict, key, to_py_u64(value));
}

void dict_set_f64(PyObject* dict, ResultKey key, double value) {
  set_item(dict, key, to_py_f64(value));
}

void dict_set_bool(PyObject* dict, ResultKey key, bool value) {
  set_item(dict, key, to_py_bool(value));
}

void dict_set_u64_list(PyObject* dict, ResultKey key, std::vector<uint64_t> values) {
  set_item(dict, key, list_of(values, [](uint64_t v) { return to_py_u64(v); }));
}

void dict_set_object(PyObject* dict, ResultKey key, PyRef value) {
  set_item(dict, key, std::move(value));
}

// Elements must not be null: a null one would stay behind as an empty slot in a list that Python
// code then reads.
void dict_set_object_list(PyObject* dict, ResultKey key, std::vector<PyRef> values) {
  // PyList_SetItem steals, so each element's reference moves into the list.
  PyRef list = check_new(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (size_t i = 0; i < values.size(); ++i) {
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), values[i].release());
  }
  set_item(dict, key, std::move(list));
}

// Absent and empty stay apart: no vector is stored as None, a vector of length zero as an empty
// list.
void dict_set_dense_vector(PyObject* dict, ResultKey key,
                           std::optional<std::vector<double>> values) {
  set_item(dict, key, optional_or_none(values.has_value(), [&] { return f64_list(*values); }));
}

void dict_set_dense_vector_list(PyObject* dict, ResultKey key, std::vector<double> values) {
  set_item(dict, key, f64_list(values));
}

// The entries {3, 0.5f} and {8, 2.0f} become [(3, 0.5), (8, 2.0)], in the order given.
void dict_set_sparse_vector(PyObject* dict, ResultKey key,
                            std::optional<SparseVector> values) {
  set_item(dict, key, optional_or_none(values.has_value(), [&] {
             return list_of(*values, [](const std::pair<uint32_t, float>& entry) {
               return index_weight_tuple(entry.first, static_cast<double>(entry.second));
             });
           }));
}

void dict_set_sparse_vector_list(PyObject* dict, ResultKey key,
                                 std::vector<std::pair<uint32_t, double>> values) {
  set_item(dict, key, list_of(values, [](const std::pair<uint32_t, double>& entry) {
             return index_weight_tuple(entry.first, entry.second);
           }));
}

namespace {

// A null result means either no entry or an error such as a failing key hash, and PyErr_Occurred
// tells which. The dict lends its reference, so borrow takes another that outlives later changes
// to the dict.
PyRef dict_get_item(PyObject* dict, PyObject* key) {
  PyObject* value = PyDict_GetItemWithError(dict, key);
  if (value == nullptr && PyErr_Occurred()) throw_pending();
  return PyRef::borrow(value);
}

}  // namespace

PyRef dict_get_str_key(PyObject* dict, std::string_view key) {
  PyRef key_obj = to_py_str(key);
  return dict_get_item(dict, key_obj.get());
}

// The reference is released into object_ on purpose and not given back. If making the str throws,
// object_ is still null and the next call tries again.
PyObject* FixedKey::object() {
  if (object_ == nullptr) object_ = check_new(PyUnicode_InternFromString(name_)).release();
  return object_;
}

PyRef dict_get_str_key(PyObject* dict, FixedKey& key) { return dict_get_item(dict, key.object()); }

}  // namespace quarvelle::py
