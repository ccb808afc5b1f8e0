#include "request_memo.h"

#include <cstring>

namespace quarvelle::py {
namespace {

// Deeper content is parsed as it stands (the parse refuses far shallower requests anyway).
constexpr int kMaxDepth = 600;

bool is_plain_leaf(PyObject* v) {
  return v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
         PyUnicode_CheckExact(v) || PyBytes_CheckExact(v);
}

PyRef snapshot_of(PyObject* v, int depth, PyObject* skip);

bool same_key(PyObject* a, PyObject* b) {
  if (a == b) return true;
  return PyUnicode_CheckExact(b) && PyUnicode_Compare(a, b) == 0;
}

PyRef snapshot_dict(PyObject* dict, int depth, PyObject* skip) {
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return PyErr_Clear(), PyRef();
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return PyRef();
    if (skip && same_key(skip, key)) continue;
    PyRef copy = snapshot_of(value, depth + 1, nullptr);
    if (!copy || PyDict_SetItem(out.get(), key, copy.get()) != 0) return PyErr_Clear(), PyRef();
  }
  return out;
}

PyRef snapshot_of(PyObject* v, int depth, PyObject* skip) {
  if (depth > kMaxDepth) return PyRef();
  if (is_plain_leaf(v)) return PyRef::borrow(v);
  if (PyDict_CheckExact(v)) return snapshot_dict(v, depth, skip);
  const bool list = PyList_CheckExact(v);
  if (!list && !PyTuple_CheckExact(v)) return PyRef();
  const Py_ssize_t size = list ? PyList_Size(v) : PyTuple_Size(v);
  PyRef out = PyRef::steal(list ? PyList_New(size) : PyTuple_New(size));
  if (!out) return PyErr_Clear(), PyRef();
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyRef copy = snapshot_of(list ? PyList_GetItem(v, i) : PyTuple_GetItem(v, i), depth + 1, nullptr);
    if (!copy) return PyRef();
    if (list) {
      PyList_SetItem(out.get(), i, copy.release());
    } else {
      PyTuple_SetItem(out.get(), i, copy.release());
    }
  }
  return out;
}

bool same_content(PyObject* kept, PyObject* v, PyObject* skip);

bool same_dict(PyObject* kept, PyObject* v, PyObject* skip) {
  Py_ssize_t kept_pos = 0;
  Py_ssize_t pos = 0;
  PyObject* kept_key = nullptr;
  PyObject* kept_value = nullptr;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (true) {
    bool more = PyDict_Next(v, &pos, &key, &value);
    if (more && skip && same_key(skip, key)) more = PyDict_Next(v, &pos, &key, &value);
    const bool kept_more = PyDict_Next(kept, &kept_pos, &kept_key, &kept_value);
    if (more != kept_more) return false;
    if (!more) return true;
    if (!same_key(kept_key, key) || !same_content(kept_value, value, nullptr)) return false;
  }
}

bool same_content(PyObject* kept, PyObject* v, PyObject* skip) {
  if (Py_TYPE(kept) != Py_TYPE(v)) return false;
  if (PyDict_CheckExact(kept)) return same_dict(kept, v, skip);
  if (kept == v) return true;  // a shared leaf
  if (PyList_CheckExact(kept) || PyTuple_CheckExact(kept)) {
    const bool list = PyList_CheckExact(kept);
    const Py_ssize_t size = list ? PyList_Size(kept) : PyTuple_Size(kept);
    if ((list ? PyList_Size(v) : PyTuple_Size(v)) != size) return false;
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyObject* a = list ? PyList_GetItem(kept, i) : PyTuple_GetItem(kept, i);
      PyObject* b = list ? PyList_GetItem(v, i) : PyTuple_GetItem(v, i);
      if (a != b && !same_content(a, b, nullptr)) return false;
    }
    return true;
  }
  if (PyFloat_CheckExact(kept)) {
    const double a = PyFloat_AsDouble(kept);
    const double b = PyFloat_AsDouble(v);
    return std::memcmp(&a, &b, sizeof a) == 0;
  }
  if (PyUnicode_CheckExact(kept)) return PyUnicode_Compare(kept, v) == 0;
  if (PyLong_CheckExact(kept) || PyBytes_CheckExact(kept)) {
    const int equal = PyObject_RichCompareBool(kept, v, Py_EQ);
    if (equal < 0) PyErr_Clear();
    return equal == 1;
  }
  return false;  // None and bools are singletons, compared above
}

}  // namespace

PyRef request_snapshot(PyObject* request, PyObject* skip) {
  if (!PyDict_CheckExact(request)) return PyRef();
  return snapshot_of(request, 0, skip);
}

bool request_matches(PyObject* snapshot, PyObject* request, PyObject* skip) {
  return PyDict_CheckExact(request) && same_content(snapshot, request, skip);
}

}  // namespace quarvelle::py
