// The importable module: single-phase initialisation, one interpreter per process, and the
// registration of the classes and QuarvelleError in their fixed order.
#include <atomic>

#include <fmt/format.h>

#include "binding.h"

namespace quarvelle::py {
namespace {

// Builds the Python module on first import and hands the same object to later ones.
// PyInit_quarvelle runs init_module, which ties the process to the first interpreter that asks,
// creates the module, lets module_body register the classes and the error type, and then caches
// it. Registration goes through module_add, which keeps __all__ in step with the attributes. The
// value -1 here means that no interpreter has claimed the module yet.
std::atomic<int64_t> g_owning_interpreter{-1};
// Holds a strong reference of its own once set. It stays null when registration fails, so a later
// import starts afresh.
PyObject* g_module = nullptr;

constexpr const char* kModuleDoc =
    R"doc(An embedded, persistent, temporal property-graph database.

A database is one directory holding a directed multigraph: nodes with labels, a key,
properties, a weight and optional dense and sparse vectors; edges with one label, properties,
a weight and a validity window. Times are int milliseconds since the Unix epoch.

Start with Quarvelle.open(path, **options), which returns the handle every read and write goes
through; use it as a context manager, or call close(). help(Quarvelle) lists the methods, and
each method's help says what it takes, returns and raises. Engine errors raise QuarvelleError.
A long call (a scan, a path search, PageRank, a query) stops at Ctrl-C with KeyboardInterrupt
and leaves the database as it was.)doc";

// Has static storage because the module object keeps pointing at it. The null slots entry is what
// single-phase initialisation requires.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "quarvelle",
    kModuleDoc,
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Takes the pending exception away from the interpreter, so the caller must report the failure
// itself.
std::string pending_error_text() {
  PyError error = PyError::fetch();
  PyObject* value = error.value();
  PyRef text = PyRef::steal(value != nullptr ? PyObject_Str(value) : nullptr);
  const char* data = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
  if (data == nullptr) {
    // PyObject_Str can run Python code and raise; that second error must not stay pending.
    PyErr_Clear();
    return "<unprintable>";
  }
  // The bytes belong to `text`; they are copied into the returned string before it is released.
  return data;
}

// Adds `obj` under `name` and lists the name in __all__, which registration alone builds.
void module_add(PyObject* module, const char* name, PyObject* obj) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing __all__ leads to a new list; any other lookup error is passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
    PyErr_Clear();
    all = check_new(PyList_New(0));
    check_status(PyObject_SetAttrString(module, "__all__", all.get()));
  } else if (!PyList_Check(all.get())) {
    throw_downcast_error(all.get(), kListKind);
  }
  PyRef name_obj = PyRef::steal(PyUnicode_FromString(name));
  if (!name_obj) {
    // Prints and clears the Python error, so none is pending when the C++ exception is thrown.
    PyErr_PrintEx(0);
    throw InternalFailure("Python API call failed");
  }
  if (PyList_Append(all.get(), name_obj.get()) < 0) {
    throw InternalFailure(
        fmt::format("could not append __name__ to __all__: {}", pending_error_text()));
  }
  check_status(PyObject_SetAttr(module, name_obj.get(), obj));
}

void add_class(PyObject* module, ClassId id) {
  PyTypeObject* type = class_object_or_error(id);
  module_add(module, class_name(id), reinterpret_cast<PyObject*>(type));
}

void add_quarvelle_error(PyObject* module) {
  PyRef type = PyRef::borrow(quarvelle_error_type());
  module_add(module, "QuarvelleError", type.get());
}

void module_body(PyObject* module) {
  // Needs the ClassId values to run from 0 without gaps; their order becomes the order of __all__.
  for (size_t i = 0; i < kClassCount; ++i) add_class(module, static_cast<ClassId>(i));
  add_quarvelle_error(module);
  // For the test-only hooks module, which must make and raise this module's objects; not a
  // public name, so not in __all__.
  PyRef shared = shared_types_capsule();
  check_status(PyObject_SetAttrString(module, "_shared_types", shared.get()));
}

PyObject* init_module() {
  PyInterpreterState* interp = PyInterpreterState_Get();
  int64_t current = PyInterpreterState_GetID(interp);
  // -1 signals failure with an exception set, so it can't clash with a real id.
  if (current == -1) throw_pending();
  int64_t expected = -1;
  // A failed exchange writes the owner's id into expected. With owner 0, a repeat call from 0
  // passes, while interpreter 1 sees expected 0 and is refused.
  if (!g_owning_interpreter.compare_exchange_strong(expected, current) && expected != current) {
    throw_error(PyExc_ImportError,
                "quarvelle's extension modules do not yet support sub-interpreters, see the "
                "quarvelle issue tracker");
  }
  if (g_module != nullptr) return Py_NewRef(g_module);
  PyRef module = check_new(PyModule_Create2(&g_module_def, 3));
  // Fills the module before it is cached, so a throw here drops the half-built object.
  module_body(module.get());
  if (g_module == nullptr) g_module = Py_NewRef(module.get());
  return Py_NewRef(g_module);
}

}  // namespace
}  // namespace quarvelle::py

// The import system finds this function by name: PyInit_ plus the module name. The body runs
// inside guarded because a C++ exception must not cross into the interpreter's C code.
extern "C" PyMODINIT_FUNC PyInit_quarvelle() {
  return quarvelle::py::guarded([] { return quarvelle::py::init_module(); });
}
