/*
 * Implements the Python sequence type IdArray and its iterator over a shared, read-only vector of
 * ids. Each slot function borrows the object's data through a BorrowHolder and turns an id into an
 * int only when it is asked for. Iterators share ownership of the vector and add only a position,
 * so they stay valid after the array object is gone. The class specs at the end bind these
 * functions to their Python slots.
 */
#include "id_array.h"

#include <cstring>

#include <fmt/format.h>

#include "classes.h"
#include "method_decl.h"

namespace quarvelle::py {
namespace {

// Dereferences without a check, so an IdArrayData must hold a vector, even if an empty one.
const std::vector<uint64_t>& ids_of(const IdArrayData& array) { return *array.ids; }

Py_ssize_t id_array_len(PyObject* self) {
  // CPython reads -1 from a length slot as "an exception is set", which makes it the failure
  // result here; the truth and containment slots use the same value.
  return guarded<Py_ssize_t>(-1, [&] {
    BorrowHolder holder;
    return static_cast<Py_ssize_t>(ids_of(borrow_self<IdArrayData>(self, holder)).size());
  });
}

int id_array_bool(PyObject* self) {
  return guarded<int>(-1, [&] {
    BorrowHolder holder;
    return ids_of(borrow_self<IdArrayData>(self, holder)).empty() ? 0 : 1;
  });
}

PyObject* id_array_subscript(PyObject* self, PyObject* key) {
  return guarded([&] {
    BorrowHolder holder;
    const auto& ids = ids_of(borrow_self<IdArrayData>(self, holder));
    int64_t index = extract_argument("index", [&] { return extract_i64(key); });
    // Widened arithmetic: the length fits in int64 and the sum cannot overflow.
    int64_t size = static_cast<int64_t>(ids.size());
    // Python passes negative indexes to this slot unchanged, so they are counted from the end
    // here. With 5 ids, -1 becomes 4 and -5 becomes 0, while -6 becomes -1 and is refused, as is
    // 5.
    if (index < 0) index += size;
    if (index < 0 || index >= size) throw_error(PyExc_IndexError, "index out of range");
    return to_py_u64(ids[static_cast<size_t>(index)]).release();
  });
}

// A linear scan, as the ids are not assumed to be sorted. A value that fails to convert is not
// caught here, unlike in comparisons, where it just means "not equal".
int id_array_contains(PyObject* self, PyObject* value) {
  return guarded<int>(-1, [&] {
    BorrowHolder holder;
    const auto& ids = ids_of(borrow_self<IdArrayData>(self, holder));
    uint64_t wanted = extract_argument("val", [&] { return extract_u64(value); });
    for (uint64_t id : ids) {
      if (id == wanted) return 1;
    }
    return 0;
  });
}

PyObject* id_array_iter(PyObject* self) {
  return guarded([&] {
    SharedIdVector ids;
    {
      BorrowHolder holder;
      // Copies the shared pointer, not the ids. The inner block ends the borrow before the
      // iterator object is created.
      ids = borrow_self<IdArrayData>(self, holder).ids;
    }
    return new_object(IdArrayIterData{std::move(ids), 0}).release();
  });
}

PyObject* id_array_repr(PyObject* self) {
  return guarded([&] {
    BorrowHolder holder;
    const auto& ids = ids_of(borrow_self<IdArrayData>(self, holder));
    return to_py_str(fmt::format("IdArray(len={})", ids.size())).release();
  });
}

// Order and repeats count: 1, 2 differs from 2, 1. Comparing bytes is exact for uint64_t, and the
// empty case is split off because data() may then be null, which memcmp does not allow even for
// zero bytes.
bool same_ids(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(uint64_t)) == 0);
}

// Any sequence of non-negative ints except a str; a failure means "not equal", never an error.
std::optional<std::vector<uint64_t>> sequence_as_ids(PyObject* obj) {
  // A str passes the sequence check, so it is excluded by name. Sets and generators fail the
  // check, while a bytes object passes and yields ints: b"\x01\x02" equals an array of 1 and 2.
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) return std::nullopt;
  std::vector<uint64_t> ids;
  // The size only reserves memory; the iteration decides how many ids there are. An object that
  // cannot tell its size is still read, once the error is cleared.
  Py_ssize_t hint = PySequence_Size(obj);
  if (hint < 0) {
    PyErr_Clear();
  } else {
    ids.reserve(static_cast<size_t>(hint));
  }
  PyRef iter = PyRef::steal(PyObject_GetIter(obj));
  if (!iter) {
    PyErr_Clear();
    return std::nullopt;
  }
  while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) {
    try {
      ids.push_back(extract_u64(item.get()));
    } catch (PyError&) {
      return std::nullopt;
    }
  }
  // PyIter_Next returns null both at the end and on an error; only a pending exception tells them
  // apart. Without this test a sequence that fails midway would be compared by its first items.
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return ids;
}

// Answers == itself, derives != from it and leaves ordering operators to Python, which raises
// TypeError if the other operand does not support them either.
PyObject* id_array_richcompare(PyObject* self, PyObject* other, int op) {
  return guarded([&]() -> PyObject* {
    if (op == Py_NE) {
      // Goes through Python's full comparison, so a reflected == of the other operand is honoured
      // and != stays the exact opposite of ==.
      PyRef equal = check_new(PyObject_RichCompare(self, other, Py_EQ));
      int truth = check_status(PyObject_IsTrue(equal.get()));
      return to_py_bool(truth == 0).release();
    }
    if (op != Py_EQ) Py_RETURN_NOTIMPLEMENTED;
    BorrowHolder holder;
    const IdArrayData* array = nullptr;
    try {
      array = &borrow_self<IdArrayData>(self, holder);
    } catch (PyError&) {
      Py_RETURN_NOTIMPLEMENTED;
    }
    // Two IdArrays are compared directly on their vectors, without making an int per id.
    if (is_instance(other, ClassId::IdArray)) {
      BorrowHolder other_holder;
      const IdArrayData* other_array = nullptr;
      try {
        other_array = &borrow_self<IdArrayData>(other, other_holder);
      } catch (PyError&) {
        return to_py_bool(false).release();
      }
      return to_py_bool(same_ids(ids_of(*array), ids_of(*other_array))).release();
    }
    // Reading `other` may run its Python code, so `holder` has to stay alive until the comparison
    // is done: `array` points into the borrowed object.
    std::optional<std::vector<uint64_t>> ids = sequence_as_ids(other);
    return to_py_bool(ids.has_value() && same_ids(ids_of(*array), *ids)).release();
  });
}

constexpr auto kToList =
    method(ClassId::IdArray, "to_list").with_doc("Materialize as a plain Python list.");

PyObject* id_array_to_list(PyObject* self) {
  std::vector<uint64_t> ids;
  {
    BorrowHolder holder;
    // Copies the whole vector so that the borrow ends before the Python list is allocated; the
    // list is then built from the copy.
    ids = ids_of(borrow_self<IdArrayData>(self, holder));
  }
  PyRef list = check_new(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  for (size_t i = 0; i < ids.size(); ++i) {
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), to_py_u64(ids[i]).release());
  }
  return list.release();
}

PyObject* id_array_iter_self(PyObject* self) {
  return guarded([&] {
    BorrowHolder holder;
    borrow_self<IdArrayIterData>(self, holder);
    return Py_NewRef(self);
  });
}

PyObject* id_array_iter_next(PyObject* self) {
  return guarded([&]() -> PyObject* {
    BorrowHolder holder;
    // Needs a mutable borrow because the position advances. It moves before the int is made, and
    // it stops at the size, so a finished iterator stays finished.
    IdArrayIterData& iter = borrow_self_mut<IdArrayIterData>(self, holder);
    if (iter.position >= iter.ids->size()) return nullptr;  // end, with no exception set
    return to_py_u64((*iter.ids)[iter.position++]).release();
  });
}

// Slot tables store untyped pointers, so the cast drops the signature: the compiler will not
// notice a function paired with the wrong slot below.
template <typename F>
void* slot_fn(F f) {
  return reinterpret_cast<void*>(f);
}

}  // namespace

// Moves the shared pointer into the object; no ids are copied, and the caller may keep its own
// share.
PyRef new_id_array(SharedIdVector ids) { return new_object(IdArrayData{std::move(ids)}); }

ClassSpec id_array_class_spec() {
  ClassSpec spec = value_class<IdArrayData>(ClassId::IdArray);
  spec.doc =
      "Lazy sequence wrapper around the engine's vector of unsigned 64-bit ids.\n"
      "The ids stay in engine memory; an element becomes a Python int only when it is read.\n"
      "One Python object regardless of result set size.";
  spec.items = {
      SlotItem{Py_mp_length, slot_fn(&id_array_len)},
      SlotItem{Py_mp_subscript, slot_fn(&id_array_subscript)},
      SlotItem{Py_tp_iter, slot_fn(&id_array_iter)},
      SlotItem{Py_nb_bool, slot_fn(&id_array_bool)},
      SlotItem{Py_sq_contains, slot_fn(&id_array_contains)},
      SlotItem{Py_tp_repr, slot_fn(&id_array_repr)},
      SlotItem{Py_tp_richcompare, slot_fn(&id_array_richcompare)},
      method_item<kToList, &id_array_to_list>(),
  };
  return spec;
}

ClassSpec id_array_iter_class_spec() {
  ClassSpec spec = value_class<IdArrayIterData>(ClassId::IdArrayIter);
  spec.items = {
      SlotItem{Py_tp_iter, slot_fn(&id_array_iter_self)},
      SlotItem{Py_tp_iternext, slot_fn(&id_array_iter_next)},
  };
  return spec;
}

}  // namespace quarvelle::py
