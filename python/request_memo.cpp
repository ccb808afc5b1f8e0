#include "request_memo.h"

#include <cstring>

#include <absl/container/inlined_vector.h>

namespace quarvelle::py {
namespace {

using Item = RequestSnapshot::Item;
using Kind = RequestSnapshot::Kind;

// Deeper content is parsed as it stands (the parse refuses far shallower requests anyway).
constexpr int kMaxDepth = 600;

bool is_plain_leaf(PyObject* v) {
  return v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
         PyUnicode_CheckExact(v) || PyBytes_CheckExact(v);
}

bool same_key(PyObject* a, PyObject* b) {
  if (a == b) return true;
  return PyUnicode_CheckExact(b) && PyUnicode_Compare(a, b) == 0;
}

// The top-level key a snapshot leaves out (the cursor), with its hash: every top-level key of a
// request is tested against it, and one of another hash (every other key, whose hash its dict
// holds computed) is told apart without comparing text.
struct SkippedKey {
  PyObject* key = nullptr;
  Py_hash_t hash = -1;

  explicit SkippedKey(PyObject* skip) : key(skip) {
    if (skip == nullptr) return;
    hash = PyObject_Hash(skip);
    if (hash == -1) PyErr_Clear();
  }
  bool is(PyObject* k) const {
    if (key == nullptr) return false;
    if (k == key) return true;
    if (hash != -1 && PyUnicode_CheckExact(k)) {
      const Py_hash_t h = PyObject_Hash(k);
      if (h == -1) {
        PyErr_Clear();
      } else if (h != hash) {
        return false;
      }
    }
    return same_key(key, k);
  }
};

// Appends `v` and everything under it; false when it holds anything but plain values.
bool write_snapshot(std::vector<Item>& items, std::vector<PyRef>& leaves, PyObject* v, int depth,
                    const SkippedKey& skip) {
  if (depth > kMaxDepth) return false;
  if (is_plain_leaf(v)) {
    items.push_back(Item{Kind::Leaf, false, 0, 0, PyRef::borrow(v)});
    return true;
  }
  if (PyDict_CheckExact(v)) {
    const size_t at = items.size();
    items.push_back(Item{Kind::Dict, false, 0, 0, PyRef()});
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pairs = 0;
    while (PyDict_Next(v, &pos, &key, &value)) {
      if (!PyUnicode_CheckExact(key)) return false;
      if (skip.is(key)) continue;
      items.push_back(Item{Kind::Key, false, 0, 0, PyRef::borrow(key)});
      if (!write_snapshot(items, leaves, value, depth + 1, SkippedKey(nullptr))) return false;
      ++pairs;
    }
    items[at].size = pairs;
    return true;
  }
  const bool list = PyList_CheckExact(v);
  if (!list && !PyTuple_CheckExact(v)) return false;
  const Py_ssize_t size = list ? PyList_Size(v) : PyTuple_Size(v);
  const auto get = [&](Py_ssize_t i) { return list ? PyList_GetItem(v, i) : PyTuple_GetItem(v, i); };
  bool all_leaves = true;
  for (Py_ssize_t i = 0; i < size && all_leaves; ++i) all_leaves = is_plain_leaf(get(i));
  const Kind kind = list ? Kind::List : Kind::Tuple;
  if (all_leaves) {
    items.push_back(Item{kind, true, size, leaves.size(), PyRef()});
    for (Py_ssize_t i = 0; i < size; ++i) leaves.push_back(PyRef::borrow(get(i)));
    return true;
  }
  items.push_back(Item{kind, false, size, 0, PyRef()});
  for (Py_ssize_t i = 0; i < size; ++i) {
    if (!write_snapshot(items, leaves, get(i), depth + 1, SkippedKey(nullptr))) return false;
  }
  return true;
}

bool same_leaf(PyObject* kept, PyObject* v) {
  if (kept == v) return true;  // a shared leaf
  if (Py_TYPE(kept) != Py_TYPE(v)) return false;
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

// The item array of an exact list, or null where its layout is not known. The limited API reads
// a list one item per call, which for a long id list costs a page more than everything else the
// match does; the list object itself has had the same layout (its header, then the pointer to
// its items) in every interpreter that loads this module, and is read only in those whose layout
// is known and that a probe at first use confirms.
struct ListLayout {
  PyVarObject head;
  PyObject** items;
  Py_ssize_t allocated;
};

bool list_layout_known() {
  static const bool known = [] {
    if (Py_Version < 0x030B0000 || Py_Version >= 0x030F0000) return false;
    PyObject* probe = PyList_New(2);
    if (probe == nullptr) {
      PyErr_Clear();
      return false;
    }
    PyList_SetItem(probe, 0, Py_NewRef(Py_None));
    PyList_SetItem(probe, 1, Py_NewRef(Py_True));
    PyObject* const* items = reinterpret_cast<const ListLayout*>(probe)->items;
    const bool same = items != nullptr && items[0] == PyList_GetItem(probe, 0) && items[1] == PyList_GetItem(probe, 1);
    Py_DECREF(probe);
    return same;
  }();
  return known;
}

PyObject* const* list_items(PyObject* list) {
  return list_layout_known() ? reinterpret_cast<const ListLayout*>(list)->items : nullptr;
}

// Whether the `size` items of the list or tuple `v` are the leaves `kept` holds. A page that
// repeats its request holds the very objects the snapshot kept (the common case, its id list
// shared between the pages' requests): a list whose item array has the kept leaves' addresses
// holds them, since a kept leaf cannot be freed and its address reused. Any other item, or every
// item where the array cannot be read, is compared as a value.
bool same_leaves(const PyRef* kept, PyObject* v, Py_ssize_t size, bool list) {
  static_assert(sizeof(PyRef) == sizeof(PyObject*), "a kept leaf is its object's address alone");
  PyObject* const* items = list ? list_items(v) : nullptr;
  if (items != nullptr) {
    if (size == 0 || std::memcmp(items, kept, static_cast<size_t>(size) * sizeof(PyObject*)) == 0) return true;
    for (Py_ssize_t i = 0; i < size; ++i) {
      if (items[i] != kept[i].get() && !same_leaf(kept[i].get(), items[i])) return false;
    }
    return true;
  }
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = list ? PyList_GetItem(v, i) : PyTuple_GetItem(v, i);
    if (item != kept[i].get() && !same_leaf(kept[i].get(), item)) return false;
  }
  return true;
}

// A list or tuple of leaves whose items are still to be compared: `size` items of `v` against the
// leaves from `kept` on.
struct PendingLeaves {
  const PyRef* kept = nullptr;
  PyObject* v = nullptr;
  Py_ssize_t size = 0;
  bool list = false;
};
// A request holds a few such lists (its id lists and label lists): a page that repeats it
// compares them without a heap allocation.
using PendingList = absl::InlinedVector<PendingLeaves, 8>;

// Whether `v` has the content of the snapshot items from `at` on, which it moves past them. The
// items of lists and tuples of leaves (a long id list) are left in `pending`, to be compared once
// everything else matched: a request kept beside the one asked for usually differs in a small
// value (its limit) that comes after the list, and would otherwise be found different only after
// every id was read.
bool same_content(const std::vector<Item>& items, const std::vector<PyRef>& leaves, size_t& at, PyObject* v,
                  const SkippedKey& skip, PendingList& pending) {
  const Item& kept = items[at++];
  switch (kept.kind) {
    case Kind::Leaf: return same_leaf(kept.object.get(), v);
    case Kind::Key: return false;  // keys are read by their dict
    case Kind::Dict: {
      if (!PyDict_CheckExact(v)) return false;
      Py_ssize_t pos = 0;
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      Py_ssize_t pairs = 0;
      while (PyDict_Next(v, &pos, &key, &value)) {
        if (skip.is(key)) continue;
        if (pairs == kept.size) return false;
        ++pairs;
        if (!same_key(items[at++].object.get(), key)) return false;
        // A shared leaf, the common case of a page repeating its request, is taken here.
        if (items[at].kind == Kind::Leaf && items[at].object.get() == value) {
          ++at;
          continue;
        }
        if (!same_content(items, leaves, at, value, SkippedKey(nullptr), pending)) return false;
      }
      return pairs == kept.size;
    }
    case Kind::List:
    case Kind::Tuple: {
      const bool list = kept.kind == Kind::List;
      if (list ? !PyList_CheckExact(v) : !PyTuple_CheckExact(v)) return false;
      if ((list ? PyList_Size(v) : PyTuple_Size(v)) != kept.size) return false;
      if (kept.leaves) {
        pending.push_back(PendingLeaves{leaves.data() + kept.first, v, kept.size, list});
        return true;
      }
      for (Py_ssize_t i = 0; i < kept.size; ++i) {
        PyObject* item = list ? PyList_GetItem(v, i) : PyTuple_GetItem(v, i);
        // A shared leaf, the common case of a page repeating its request, is taken here.
        if (items[at].kind == Kind::Leaf && items[at].object.get() == item) {
          ++at;
          continue;
        }
        if (!same_content(items, leaves, at, item, SkippedKey(nullptr), pending)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace

RequestSnapshot request_snapshot(PyObject* request, PyObject* skip) {
  RequestSnapshot snapshot;
  if (!PyDict_CheckExact(request)) return snapshot;
  if (!write_snapshot(snapshot.items_, snapshot.leaves_, request, 0, SkippedKey(skip))) {
    snapshot.items_.clear();
    snapshot.leaves_.clear();
  }
  return snapshot;
}

bool request_matches(const RequestSnapshot& snapshot, PyObject* request, PyObject* skip) {
  if (!snapshot || !PyDict_CheckExact(request)) return false;
  size_t at = 0;
  PendingList pending;
  if (!same_content(snapshot.items_, snapshot.leaves_, at, request, SkippedKey(skip), pending)) return false;
  // Nothing ran between the two passes that could change the request: its lists are as read.
  for (const PendingLeaves& p : pending) {
    if (!same_leaves(p.kept, p.v, p.size, p.list)) return false;
  }
  return true;
}

}  // namespace quarvelle::py
