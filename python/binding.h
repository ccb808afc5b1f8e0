// The hand-written binding layer: owned references, Python errors as C++ exceptions, the one guard
// every entry point runs in, heap-type class objects built from item tables, the receiver check and
// borrow, and argument binding with its fixed messages.
//
// Convention: code between the guard and the C API throws instead of returning null. A Python
// error that is already set in the interpreter is fetched into a `PyError` and thrown; the guard
// restores it on the way out. Every function here runs with the interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/engine_error.h"

namespace quarvelle::py {

// ---------------------------------------------------------------------------------------------
// Owned references

class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference; null stays null.
  static PyRef steal(PyObject* obj) { return PyRef(obj); }
  static PyRef borrow(PyObject* obj) {
    Py_XINCREF(obj);
    return PyRef(obj);
  }
  PyRef(const PyRef& other) : obj_(other.obj_) { Py_XINCREF(obj_); }
  PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  PyRef& operator=(PyRef other) noexcept {
    std::swap(obj_, other.obj_);
    return *this;
  }
  ~PyRef() { Py_XDECREF(obj_); }

  PyObject* get() const { return obj_; }
  PyObject* release() { return std::exchange(obj_, nullptr); }
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  explicit PyRef(PyObject* obj) : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Python errors carried through C++

// A Python exception taken out of the interpreter (or made here) and not yet raised.
class PyError {
 public:
  // Fetches the pending error; with none pending, a SystemError saying so.
  static PyError fetch();
  static PyError new_error(PyObject* type, std::string message);
  static PyError from_instance(PyObject* instance);

  void restore();  // hands the error back to the interpreter; the object is empty afterwards
  PyObject* type() const { return type_.get(); }
  // The exception instance (normalised on first use).
  PyObject* value();

 private:
  PyRef type_, value_, traceback_;
  // A made error keeps its text until it is raised; only then is the str created.
  std::string message_;
  bool lazy_ = false;
};

// Throws the interpreter's pending error (or the SystemError when none is pending).
[[noreturn]] void throw_pending();
[[noreturn]] void throw_type_error(std::string message);
[[noreturn]] void throw_value_error(std::string message);
[[noreturn]] void throw_overflow_error(std::string message);
[[noreturn]] void throw_error(PyObject* type, std::string message);

// Checks a C API result: null (or -1) means an error is pending.
inline PyObject* check(PyObject* obj) {
  if (obj == nullptr) throw_pending();
  return obj;
}
inline PyRef check_new(PyObject* obj) { return PyRef::steal(check(obj)); }
inline int check_status(int status) {
  if (status < 0) throw_pending();
  return status;
}

// A fault the module does not handle; the guard raises it as the internal-failure exception.
class InternalFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The internal-failure exception type: a BaseException subclass, so `except Exception` does not
// swallow a fault of the binding itself.
PyObject* internal_failure_type();

// The module's one exception type, created on first use.
PyObject* quarvelle_error_type();

// Makes a pending QuarvelleError; the message str is only built when it is raised.
PyError new_quarvelle_error(std::string message);
PyError engine_error_to_py_err(const EngineError& error);

// Sets the Python error that corresponds to the C++ exception being handled. Must be called from
// inside a catch block.
void set_error_from_current_exception() noexcept;

// Runs `body` with every exception mapped to a Python error; `failed` is what the C API expects
// back on failure (null, -1).
template <typename R, typename F>
R guarded(R failed, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    set_error_from_current_exception();
    return failed;
  }
}
template <typename F>
PyObject* guarded(F&& body) noexcept {
  return guarded<PyObject*>(nullptr, std::forward<F>(body));
}

// For deallocators, which cannot report: the error goes to the unraisable hook.
template <typename F>
void guarded_unraisable(PyObject* context, F&& body) noexcept {
  try {
    body();
  } catch (...) {
    set_error_from_current_exception();
    PyErr_WriteUnraisable(context);
  }
}

// For a value built inside an attribute read: a failure of the interpreter there is a fault.
[[noreturn]] void fail_python_api_call();

// Moves each element into a new object of its class. A failure to make the list itself is a
// fault of the interpreter; a failure to make an element object (no memory) passes through, and
// the partly built list is released.
template <typename Element, typename MakeObject>
PyRef elements_to_list(std::vector<Element>& values, MakeObject&& make_object) {
  PyObject* raw = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (raw == nullptr) fail_python_api_call();
  PyRef list = PyRef::steal(raw);
  for (size_t i = 0; i < values.size(); ++i) {
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), make_object(std::move(values[i])).release());
  }
  return list;
}

// ---------------------------------------------------------------------------------------------
// Small conversions shared by every class

std::string type_qualname(PyTypeObject* type);  // "<failed to extract type name>" when unreadable
std::string type_name(PyTypeObject* type);      // __name__, "<unknown>" when unreadable

// The kind names of the downcast message "'{}' object cannot be converted to '{}'".
inline constexpr const char* kBoolKind = "bool";
inline constexpr const char* kDictKind = "dict";
inline constexpr const char* kListKind = "list";
inline constexpr const char* kStrKind = "str";
inline constexpr const char* kTupleKind = "tuple";
inline constexpr const char* kSequenceKind = "sequence";
[[noreturn]] void throw_downcast_error(PyObject* obj, std::string_view kind);
// The items of a sequence argument that is not a str (a str is a sequence, but never a list of
// items); `kind` names the expected type when it is no sequence at all.
std::vector<PyRef> sequence_argument_items(PyObject* value, std::string_view kind = kSequenceKind);

bool extract_bool(PyObject* obj);
std::string_view extract_str(PyObject* obj);  // a view of the str's UTF-8 form
int64_t extract_i64(PyObject* obj);
uint64_t extract_u64(PyObject* obj);
uint32_t extract_u32(PyObject* obj);
double extract_f64(PyObject* obj);

PyRef to_py_str(std::string_view text);
PyRef to_py_u64(uint64_t value);
PyRef to_py_i64(int64_t value);
PyRef to_py_f64(double value);
PyRef to_py_bool(bool value);

// ---------------------------------------------------------------------------------------------
// Argument binding

// One parameter as its text signature publishes it; `default_text` is the Python text of its
// default ("None", "False", "1.0"), null for a required parameter.
struct Param {
  const char* name = nullptr;
  const char* default_text = nullptr;

  constexpr bool required() const { return default_text == nullptr; }
};

// One function's parameters as its text signature publishes them. `positional` holds the
// positional-or-keyword parameters (the first `positional_only` of them positional-only), required
// ones first; `keyword_only` those after the "*".
struct FunctionSignature {
  const char* class_name;  // null for a function without a class
  const char* name;
  std::span<const Param> positional;
  size_t positional_only = 0;
  std::span<const Param> keyword_only = {};

  size_t parameter_count() const { return positional.size() + keyword_only.size(); }
};

// Binds a fast call (positional array, keyword names tuple) onto borrowed references in `out`,
// one slot per parameter in declaration order; null marks an absent optional parameter.
void bind_fastcall(const FunctionSignature& sig, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, std::span<PyObject*> out);
// The same for a tuple and an optional dict (constructors, static methods). With
// `other_keywords`, keywords that name no parameter go into that dict instead of being refused.
void bind_tuple_dict(const FunctionSignature& sig, PyObject* args, PyObject* kwargs,
                     std::span<PyObject*> out, PyObject* other_keywords = nullptr);

// Replaces a TypeError (of exactly that type) by "argument '{}': {}", keeping its cause.
PyError argument_error(const char* name, PyError error);

// Converts one argument, giving a TypeError the argument form.
template <typename F>
auto extract_argument(const char* name, F&& convert) -> decltype(convert()) {
  try {
    return convert();
  } catch (PyError& error) {
    throw argument_error(name, std::move(error));
  }
}

// Joins names the way the binding messages list them: 'a' / 'a' and 'b' / 'a', 'b', and 'c'.
std::string join_quoted_names(std::span<const std::string> names);

// ---------------------------------------------------------------------------------------------
// Class objects

// Registration order is the order of this enumeration.
enum class ClassId : uint8_t {
  Quarvelle,
  WriteTxn,
  DbStats,
  NodeView,
  EdgeView,
  PatchResult,
  TxnCommitResult,
  NeighborEntry,
  TraversalHit,
  VectorHit,
  NodeLabelInfo,
  EdgeLabelInfo,
  NodePropertyIndexInfo,
  EdgePropertyIndexInfo,
  PropertyRangeBound,
  PropertyRangeCursor,
  TraversalCursor,
  ShortestPath,
  Subgraph,
  PruneResult,
  NamedPrunePolicy,
  SegmentInfo,
  CompactionStats,
  CompactionProgress,
  IdPageResult,
  NodePageResult,
  EdgePageResult,
  NeighborPageResult,
  PropertyRangePageResult,
  TraversalPageResult,
  PprApproxMeta,
  PprResult,
  ExportEdge,
  AdjacencyExport,
  IdArray,
  IdArrayIter,
  ScrubReport,
  SegmentScrubResult,
  ComponentScrubFinding,
};
inline constexpr size_t kClassCount = 39;

inline constexpr std::array<const char*, kClassCount> kClassNames = {
    "Quarvelle",          "WriteTxn",
    "DbStats",            "NodeView",
    "EdgeView",           "PatchResult",
    "TxnCommitResult",    "NeighborEntry",
    "TraversalHit",       "VectorHit",
    "NodeLabelInfo",      "EdgeLabelInfo",
    "NodePropertyIndexInfo", "EdgePropertyIndexInfo",
    "PropertyRangeBound", "PropertyRangeCursor",
    "TraversalCursor",    "ShortestPath",
    "Subgraph",           "PruneResult",
    "NamedPrunePolicy",   "SegmentInfo",
    "CompactionStats",    "CompactionProgress",
    "IdPageResult",       "NodePageResult",
    "EdgePageResult",     "NeighborPageResult",
    "PropertyRangePageResult", "TraversalPageResult",
    "PprApproxMeta",      "PprResult",
    "ExportEdge",         "AdjacencyExport",
    "IdArray",            "IdArrayIter",
    "ScrubReport",        "SegmentScrubResult",
    "ComponentScrubFinding",
};

struct MethodItem {
  const char* name;
  PyCFunction function;  // cast from the fast-call or no-argument form
  int flags;             // METH_FASTCALL | METH_KEYWORDS, METH_NOARGS, or with METH_STATIC
  const char* signature;  // "($self, a, *, b=None)"; the text signature Python reports
  const char* doc = "";
};
struct GetterItem {
  const char* name;
  getter get;
  const char* doc = nullptr;  // the attribute's __doc__; null publishes none
};
struct SlotItem {
  int slot;
  void* function;
};
// A read-only attribute kept in the instance as a Python object at `offset` (an object slot):
// the interpreter reads it without a call, where a getter boxes its value on every read.
struct MemberItem {
  const char* name;
  Py_ssize_t offset;
  const char* doc = nullptr;
};
using ClassItem = std::variant<MethodItem, GetterItem, SlotItem>;

// Everything a class object is built from.
struct ClassSpec {
  const char* name = nullptr;
  const char* doc = "";              // the doc proper
  const char* text_signature = nullptr;  // the constructor's, for classes that have one
  std::vector<GetterItem> fields;    // getters of stored fields
  std::vector<MemberItem> members;   // stored fields kept as Python objects
  std::vector<ClassItem> items;      // methods, computed attributes, protocol slots
  newfunc constructor = nullptr;     // null: calling the class is refused
  Py_ssize_t basicsize = 0;
  destructor dealloc = nullptr;
};

const char* class_name(ClassId id);
// What help() shows for a class whose item table gives no doc of its own.
const char* class_doc(ClassId id);
namespace detail {
// The class objects made or adopted so far, by id; written only with the interpreter lock held.
// Every method call asks for its receiver's class and every result for its own: a made class is
// one load, without the calls and the guarded static of the class table behind it. Defined once
// in binding.cpp and hidden: each module that links this layer keeps its own table, as it keeps
// its own class cells (an inline variable would be one object shared by every loaded module).
[[gnu::visibility("hidden")]] extern std::array<PyTypeObject*, kClassCount> made_class_objects;
PyTypeObject* make_class_object(ClassId id);
PyTypeObject* make_class_object_or_error(ClassId id);
}  // namespace detail

// The fatal form: a class object that cannot be made is an internal failure.
inline PyTypeObject* class_object(ClassId id) {
  if (PyTypeObject* made = detail::made_class_objects[static_cast<size_t>(id)]) [[likely]] {
    return made;
  }
  return detail::make_class_object(id);
}
// The registration form: the failure as RuntimeError "An error occurred while initializing class
// {}" with the cause attached.
inline PyTypeObject* class_object_or_error(ClassId id) {
  if (PyTypeObject* made = detail::made_class_objects[static_cast<size_t>(id)]) [[likely]] {
    return made;
  }
  return detail::make_class_object_or_error(id);
}

// The class objects and exception types of the loaded quarvelle module, as a second extension
// module (the test hooks) must use them: that module links its own copy of this layer, and
// objects it makes have to be instances of quarvelle's classes and raise quarvelle's errors.
struct SharedTypes {
  uint32_t class_count = 0;  // kClassCount of the module that filled it
  PyTypeObject* classes[kClassCount] = {};
  PyObject* quarvelle_error = nullptr;
  PyObject* internal_failure = nullptr;
  // The loaded module's process-wide test switches: the hooks module links its own copy of the
  // engine, whose switches would reach no database.
  void (*set_parallel_write_steps)(bool) = nullptr;
  bool (*parallel_write_steps)() = nullptr;
  void (*set_fixed_clock)(std::optional<int64_t>) = nullptr;
  void (*hold_background_compactions)(bool) = nullptr;
};
inline constexpr const char* kSharedTypesCapsule = "quarvelle._shared_types";
// The module's table as a capsule named kSharedTypesCapsule; every class is created.
PyRef shared_types_capsule();
// Takes over the loaded module's table: class_object and the error types return its objects.
// A table of another layout is refused with ImportError.
void adopt_shared_types(const SharedTypes& shared);

// The instance layout: header, borrow flag, the class's value.
struct InstanceHeader {
  PyObject ob_base;
  std::atomic<int64_t> borrow_flag;
};
template <typename T>
struct Instance {
  InstanceHeader header;
  T value;
};

template <typename T>
struct ClassTraits;  // specialised per value type: static constexpr ClassId id

template <typename T>
Instance<T>* instance_of(PyObject* obj) {
  return reinterpret_cast<Instance<T>*>(obj);
}

// Allocates an instance of `type` through its allocation slot and moves `value` in.
template <typename T>
PyRef new_instance(PyTypeObject* type, T&& value) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* obj = alloc(type, 0);
  if (obj == nullptr) throw_pending();
  auto* inst = instance_of<std::remove_cvref_t<T>>(obj);
  new (&inst->header.borrow_flag) std::atomic<int64_t>(0);
  try {
    new (&inst->value) std::remove_cvref_t<T>(std::forward<T>(value));
  } catch (...) {
    // The value was never constructed: free the raw object without running the deallocator.
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(obj);
    Py_DECREF(type);
    throw;
  }
  return PyRef::steal(obj);
}
template <typename T>
PyRef new_object(T&& value) {
  return new_instance(class_object(ClassTraits<std::remove_cvref_t<T>>::id), std::forward<T>(value));
}

template <typename T>
void dealloc_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  guarded_unraisable(self, [&] { instance_of<T>(self)->value.~T(); });
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// The freed blocks kept for the next instances of a class made and dropped by the thousand (one
// object per edge or node of an answer): reusing one skips the allocator and the zeroing. Only
// blocks of instances of the class object itself are kept, all of one size; the interpreter lock
// guards the pool, whose blocks are never freed (those left in it at exit are the interpreter's).
// They sit in a fixed array, the last kept on top, so that keeping or taking one is a store or a
// load beside the count, with no vector header to load in between.
// A kept block is still typed as an instance of the class and keeps the reference to the class
// object its instance held: taking it back is one store of the reference count, where a fresh
// initialisation would set the type again and count it in and out once per object. (Under
// tracemalloc a taken block keeps the trace of its first allocation: it is the same memory.)
inline constexpr size_t kPooledBlocks = 4096;

template <typename T>
struct InstancePool {
  static inline PyObject* blocks[kPooledBlocks] = {};
  static inline size_t count = 0;
  // The class object whose instances' blocks are kept; set by the first pooled allocation.
  static inline PyTypeObject* type = nullptr;

  // Whether blocks of `t`'s instances are kept: those of the class object itself only.
  static bool keeps(PyTypeObject* t) {
    if (type == nullptr) type = class_object(ClassTraits<T>::id);
    return t == type;
  }
};

// How many kept blocks of `type`'s instances there are (none for another class): a loop that makes
// objects, and nothing else of the class, takes that many with take_kept_block before it makes
// them fresh, testing its count alone.
template <typename V>
size_t kept_block_count(PyTypeObject* type) {
  using Pool = InstancePool<V>;
  return Pool::keeps(type) ? Pool::count : 0;
}

// A kept block made a new object (its reference count set, its borrow flag and value not yet
// constructed), once kept_block_count has said one remains. The caller constructs both before the
// object is seen; the value's constructor must not throw. Inlined: an answer's loop takes one per
// element, and a call cost as much as the take.
template <typename V>
[[gnu::always_inline]] inline PyObject* take_kept_block() {
  using Pool = InstancePool<V>;
  assert(Pool::count > 0);
  PyObject* obj = Pool::blocks[--Pool::count];
  Py_SET_REFCNT(obj, 1);
  return obj;
}

// new_instance for a pooled class (see dealloc_pooled_instance): a kept block when there is one.
template <typename T>
PyRef new_pooled_instance(PyTypeObject* type, T&& value) {
  using V = std::remove_cvref_t<T>;
  using Pool = InstancePool<V>;
  if (!Pool::keeps(type) || Pool::count == 0) return new_instance(type, std::forward<T>(value));
  PyObject* obj = Pool::blocks[Pool::count - 1];
  auto* inst = instance_of<V>(obj);
  new (&inst->value) V(std::forward<T>(value));  // a throw leaves the block in the pool
  --Pool::count;
  new (&inst->header.borrow_flag) std::atomic<int64_t>(0);
  // The reference count of a new object; its type and type reference it kept (InstancePool).
  Py_SET_REFCNT(obj, 1);
  return PyRef::steal(obj);
}

// The deallocator of a pooled class: the value is destroyed and the block kept, with its type
// reference, while the pool has room, else freed.
template <typename T>
void dealloc_pooled_instance(PyObject* self) {
  using Pool = InstancePool<T>;
  PyTypeObject* type = Py_TYPE(self);
  guarded_unraisable(self, [&] { instance_of<T>(self)->value.~T(); });
  if (Pool::count < kPooledBlocks && type == Pool::type) {
    Pool::blocks[Pool::count++] = self;
    return;
  }
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// Checks the receiver's type and holds a shared (or exclusive) borrow and a reference for the
// length of one call.
class BorrowHolder {
 public:
  BorrowHolder() = default;
  BorrowHolder(const BorrowHolder&) = delete;
  BorrowHolder& operator=(const BorrowHolder&) = delete;
  ~BorrowHolder() { reset(); }
  void hold_shared(PyObject* obj);     // throws RuntimeError "Already mutably borrowed"
  void hold_exclusive(PyObject* obj);  // throws RuntimeError "Already borrowed"
  void reset();

 private:
  PyObject* obj_ = nullptr;
  bool exclusive_ = false;
};

namespace detail {
bool is_subclass_instance(PyObject* obj, ClassId id);
void check_subclass_receiver(PyObject* obj, ClassId id);
}  // namespace detail

// Whether `obj` is an instance of the class (or a subtype).
inline bool is_instance(PyObject* obj, ClassId id) {
  return Py_TYPE(obj) == class_object(id) || detail::is_subclass_instance(obj, id);
}
// Throws the downcast TypeError unless `obj` is an instance of the class (or a subtype).
inline void check_receiver(PyObject* obj, ClassId id) {
  if (Py_TYPE(obj) != class_object(id)) [[unlikely]] detail::check_subclass_receiver(obj, id);
}

template <typename T>
const T& borrow_self(PyObject* self, BorrowHolder& holder) {
  check_receiver(self, ClassTraits<T>::id);
  holder.hold_shared(self);
  return instance_of<T>(self)->value;
}
template <typename T>
T& borrow_self_mut(PyObject* self, BorrowHolder& holder) {
  check_receiver(self, ClassTraits<T>::id);
  holder.hold_exclusive(self);
  return instance_of<T>(self)->value;
}

// Building blocks for item tables.
template <typename T>
ClassSpec value_class(ClassId id) {
  ClassSpec spec;
  spec.name = class_name(id);
  spec.basicsize = static_cast<Py_ssize_t>(sizeof(Instance<T>));
  spec.dealloc = &dealloc_instance<T>;
  return spec;
}

// Python values of stored fields, by stored type.
inline PyRef to_py_field(uint64_t v) { return to_py_u64(v); }
inline PyRef to_py_field(int64_t v) { return to_py_i64(v); }
inline PyRef to_py_field(uint32_t v) { return to_py_u64(v); }
inline PyRef to_py_field(double v) { return to_py_f64(v); }
inline PyRef to_py_field(float v) { return to_py_f64(static_cast<double>(v)); }
inline PyRef to_py_field(bool v) { return to_py_bool(v); }
inline PyRef to_py_field(const std::string& v) { return to_py_str(v); }
PyRef to_py_field(const std::vector<std::string>& v);

// The conversion of one stored field; specialise it for field types of one class only.
template <typename F>
struct FieldToPy {
  static PyRef convert(const F& value) { return to_py_field(value); }
};

// A stored-field getter; the descriptor has already checked the receiver's type.
template <typename T, auto Member>
PyObject* field_getter(PyObject* self, void*) {
  return guarded([&] {
    const auto& field = instance_of<T>(self)->value.*Member;
    try {
      return FieldToPy<std::remove_cvref_t<decltype(field)>>::convert(field).release();
    } catch (PyError& error) {
      error.restore();
      fail_python_api_call();
    }
  });
}

}  // namespace quarvelle::py
