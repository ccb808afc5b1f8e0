/*
 * Bridges C++ and the CPython C API: it turns Python errors into C++ exceptions and back, converts
 * values, binds call arguments to parameter slots, builds the extension's class objects and tracks
 * borrows of instances. Code in the middle throws PyError or another C++ exception, and
 * set_error_from_current_exception turns whatever is in flight into the interpreter's pending
 * error at the boundary. Class objects are made on demand into process-wide cells, which
 * adopt_shared_types can instead fill from another module's table so that both use the same types.
 * All of it touches interpreter state, so the calling thread must be attached to the interpreter.
 */
#include "binding.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "engine/compaction.h"
#include "engine/cpu_pool.h"
#include "util/clock.h"

namespace quarvelle::py {

ClassSpec make_class_spec(ClassId id);  // the class registry (classes.cpp)

namespace {

// Runs str(obj), which may execute Python code and fail. Failure is swallowed and replaced by a
// placeholder, because the result goes into error messages that must not raise a second error. The
// bytes are copied, since they belong to the temporary str object.
std::string object_text(PyObject* obj) {
  PyRef text = PyRef::steal(PyObject_Str(obj));
  if (!text) {
    PyErr_Clear();
    return "<unprintable>";
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (data == nullptr) {
    PyErr_Clear();
    return "<unprintable>";
  }
  return std::string(data, static_cast<size_t>(size));
}

// The text of the pending error, consuming it.
std::string take_pending_error_text() {
  // With nothing pending, fetch supplies a SystemError, so there is still a text to return.
  PyError error = PyError::fetch();
  // value() comes before type() because normalizing the exception can replace its type. A pending
  // ValueError("bad") gives "ValueError: bad".
  PyObject* value = error.value();
  std::string name = type_name(reinterpret_cast<PyTypeObject*>(error.type()));
  return value != nullptr ? fmt::format("{}: {}", name, object_text(value)) : name;
}

// Both types stay null until first use or until adopt_shared_types sets them, and the references
// are held until the process ends.
PyObject* g_internal_failure_type = nullptr;
PyObject* g_quarvelle_error_type = nullptr;

// Must not throw, since it runs while another exception is being converted. That is why
// internal_failure_type reports failure by returning null.
void set_internal_failure(const char* text) noexcept {
  PyObject* type = internal_failure_type();
  if (type == nullptr) {
    // Last resort: the failure type itself could not be made.
    PyErr_SetString(PyExc_SystemError, text);
    return;
  }
  PyErr_SetString(type, text);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// PyError

PyError PyError::fetch() {
  // Takes the pending error out of the interpreter, leaving none set. The three references from
  // PyErr_Fetch are owned by the caller, hence steal and not borrow.
  PyError error;
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) {
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return new_error(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
  error.type_ = PyRef::steal(type);
  error.value_ = PyRef::steal(value);
  error.traceback_ = PyRef::steal(traceback);
  return error;
}

// Builds a lazy error: only the type and the C++ text are stored, and no Python object is created
// until restore() or value() needs one.
PyError PyError::new_error(PyObject* type, std::string message) {
  PyError error;
  error.type_ = PyRef::borrow(type);
  error.message_ = std::move(message);
  error.lazy_ = true;
  return error;
}

// Wraps an exception that already exists, so its cause and attributes survive; a type and message
// alone would lose them.
PyError PyError::from_instance(PyObject* instance) {
  PyError error;
  error.type_ = PyRef::borrow(reinterpret_cast<PyObject*>(Py_TYPE(instance)));
  error.value_ = PyRef::borrow(instance);
  return error;
}

// Hands the error to the interpreter and leaves this object empty. Call it once: a second call
// would pass a null type to PyErr_Restore, which clears the pending error.
void PyError::restore() {
  if (lazy_) {
    PyObject* text = PyUnicode_FromStringAndSize(message_.data(), static_cast<Py_ssize_t>(message_.size()));
    if (text == nullptr) return;  // the interpreter's MemoryError is set instead
    PyErr_SetObject(type_.get(), text);
    Py_DECREF(text);
    type_ = PyRef();
    lazy_ = false;
    return;
  }
  PyErr_Restore(type_.release(), value_.release(), traceback_.release());
}

// Returns the exception instance, borrowed from this object and valid only while it holds it. A
// lazy error becomes a real one here, so later calls return the same instance, and a cause set on
// it travels with the error.
PyObject* PyError::value() {
  if (lazy_) {
    PyRef text = check_new(PyUnicode_FromStringAndSize(message_.data(), static_cast<Py_ssize_t>(message_.size())));
    value_ = check_new(PyObject_CallFunctionObjArgs(type_.get(), text.get(), nullptr));
    // Cleared only after the instance exists, so a failed construction leaves the error lazy and
    // still usable.
    lazy_ = false;
    return value_.get();
  }
  // PyErr_NormalizeException may swap any of the three pointers and manages their references
  // itself, so ownership is released before the call and taken back afterwards.
  PyObject *type = type_.release(), *value = value_.release(), *traceback = traceback_.release();
  PyErr_NormalizeException(&type, &value, &traceback);
  type_ = PyRef::steal(type);
  value_ = PyRef::steal(value);
  traceback_ = PyRef::steal(traceback);
  return value_.get();
}

// For use right after a C API call has reported failure. If no error is pending, the thrown error
// is the SystemError made by fetch().
void throw_pending() { throw PyError::fetch(); }
void throw_error(PyObject* type, std::string message) {
  throw PyError::new_error(type, std::move(message));
}
void throw_type_error(std::string message) { throw_error(PyExc_TypeError, std::move(message)); }
void throw_value_error(std::string message) { throw_error(PyExc_ValueError, std::move(message)); }
void throw_overflow_error(std::string message) {
  throw_error(PyExc_OverflowError, std::move(message));
}

// ---------------------------------------------------------------------------------------------
// Exception types and the guard

PyObject* internal_failure_type() {
  // Returns null with a Python error pending when creation fails, and tries again on the next
  // call. The base is BaseException, so a plain "except Exception" in Python does not catch it.
  if (g_internal_failure_type == nullptr) {
    g_internal_failure_type = PyErr_NewExceptionWithDoc(
        "quarvelle.InternalFailure",
        "A fault inside the quarvelle extension module that it cannot recover from.",
        PyExc_BaseException, nullptr);
  }
  return g_internal_failure_type;
}

PyObject* quarvelle_error_type() {
  // Unlike internal_failure_type, this throws when the type cannot be made, folding the pending
  // Python error into the message. A caller that gets a result never has to test it for null.
  if (g_quarvelle_error_type == nullptr) {
    PyObject* type =
        PyErr_NewExceptionWithDoc(
            "quarvelle.QuarvelleError",
            "An error of the database engine, or a call on a closed database; str(error) is the\n"
            "engine's message.",
            PyExc_Exception, nullptr);
    if (type == nullptr) {
      throw InternalFailure(
          fmt::format("Failed to initialize new exception type. {}", take_pending_error_text()));
    }
    g_quarvelle_error_type = type;
  }
  return g_quarvelle_error_type;
}

PyError new_quarvelle_error(std::string message) {
  return PyError::new_error(quarvelle_error_type(), std::move(message));
}

PyError engine_error_to_py_err(const EngineError& error) {
  std::string text;
  fmt_engine_error(text, error);
  return new_quarvelle_error(std::move(text));
}

// Call only from inside a catch handler: the bare rethrow below ends the process when no exception
// is active. It leaves a Python error pending, and the caller then returns its failure value.
void set_error_from_current_exception() noexcept {
  try {
    try {
      // Rethrowing lets one function sort every exception type. The bad_alloc handler must stand
      // before the std::exception one, its base class, or running out of memory would be reported
      // as an internal failure.
      throw;
    } catch (PyError& error) {
      error.restore();
    } catch (const EngineError& error) {
      engine_error_to_py_err(error).restore();
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    } catch (const std::exception& error) {
      set_internal_failure(error.what());
    } catch (...) {
      set_internal_failure("unknown C++ exception");
    }
  } catch (const std::bad_alloc&) {
    // The outer handlers catch what the conversion itself throws, for example when
    // quarvelle_error_type cannot create its type. Without them the exception would leave a
    // noexcept function and terminate.
    PyErr_NoMemory();
  } catch (...) {
    set_internal_failure("failed to convert a C++ exception");
  }
}

// Needs a pending Python error. Printing it also clears it, so the traceback goes to stderr and
// the C++ exception carries only a generic text.
void fail_python_api_call() {
  PyErr_PrintEx(0);
  throw InternalFailure("Python API call failed");
}

// ---------------------------------------------------------------------------------------------
// Conversions

std::string type_qualname(PyTypeObject* type) {
  // Gives the qualified name, such as "Outer.Inner" for a nested class, where type_name gives just
  // "Inner". A failed lookup is cleared and yields a placeholder, because callers are already
  // building an error message.
  PyRef name = PyRef::steal(PyType_GetQualName(type));
  const char* text = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  return text;
}

std::string type_name(PyTypeObject* type) {
  PyRef name = PyRef::steal(PyType_GetName(type));
  const char* text = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return "<unknown>";
  }
  return text;
}

void throw_downcast_error(PyObject* obj, std::string_view kind) {
  throw_type_error(
      fmt::format("'{}' object cannot be converted to '{}'", type_qualname(Py_TYPE(obj)), kind));
}

std::vector<PyRef> sequence_argument_items(PyObject* value, std::string_view kind) {
  // A str is itself a sequence, so this test must come first; otherwise "abc" would be accepted as
  // the items 'a', 'b' and 'c'.
  if (PyUnicode_Check(value)) throw_type_error("Can't extract `str` to `Vec`");
  if (!PySequence_Check(value)) throw_downcast_error(value, kind);
  // The size is read once, before the items are fetched through the sequence protocol, so any
  // class implementing that protocol works, not just list and tuple.
  const Py_ssize_t size = PySequence_Size(value);
  if (size < 0) throw_pending();
  std::vector<PyRef> items;
  items.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) items.push_back(check_new(PySequence_GetItem(value, i)));
  return items;
}

namespace {

// Recognizes NumPy's boolean scalar by module and type name, so numpy need not be imported or
// linked. Both "bool_" and "bool" are accepted as names. Any lookup failure is cleared and counts
// as no match, and extract_bool then reports an ordinary type error.
bool is_numpy_bool_type(PyTypeObject* type) {
  PyRef module = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  const char* module_text = PyUnicode_Check(module.get()) ? PyUnicode_AsUTF8AndSize(module.get(), nullptr) : nullptr;
  if (module_text == nullptr) {
    PyErr_Clear();
    return false;
  }
  if (std::strcmp(module_text, "numpy") != 0) return false;
  std::string name = type_name(type);
  return name == "bool_" || name == "bool";
}

}  // namespace

// Accepts real bools and NumPy booleans, with no truthiness test: 1, "" and None all raise
// TypeError.
bool extract_bool(PyObject* obj) {
  if (PyBool_Check(obj)) return obj == Py_True;
  PyTypeObject* type = Py_TYPE(obj);
  if (is_numpy_bool_type(type)) {
    // The method is looked up on the type, as Python does for special methods, so it is unbound
    // and obj is passed explicitly as self.
    PyRef method = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__bool__"));
    if (!method) {
      PyErr_Clear();
      throw_type_error(fmt::format("object of type '{}' does not define a '__bool__' conversion",
                                   object_text(reinterpret_cast<PyObject*>(type))));
    }
    PyRef result = check_new(PyObject_CallFunctionObjArgs(method.get(), obj, nullptr));
    if (!PyBool_Check(result.get())) throw_downcast_error(result.get(), kBoolKind);
    return result.get() == Py_True;
  }
  throw_downcast_error(obj, kBoolKind);
}

// The view points into the UTF-8 form cached inside the str object, so it is valid only while obj
// is alive. A str with lone surrogates has no UTF-8 form and raises.
std::string_view extract_str(PyObject* obj) {
  if (!PyUnicode_Check(obj)) throw_downcast_error(obj, kStrKind);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) throw_pending();
  return std::string_view(data, static_cast<size_t>(size));
}

int64_t extract_i64(PyObject* obj) {
  long long value = PyLong_AsLongLong(obj);
  // -1 is both a legal value and the error marker, so only a pending error tells them apart. The
  // unsigned and float conversions below follow the same pattern.
  if (value == -1 && PyErr_Occurred()) throw_pending();
  return value;
}

uint64_t extract_u64(PyObject* obj) {
  if (PyLong_Check(obj)) {
    unsigned long long value = PyLong_AsUnsignedLongLong(obj);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_pending();
    return value;
  }
  // PyLong_AsUnsignedLongLong accepts only int objects, so other types go through __index__ first.
  // That admits integer-like objects and rejects floats; negative values raise OverflowError in
  // both branches.
  PyRef index = check_new(PyNumber_Index(obj));
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_pending();
  return value;
}

uint32_t extract_u32(PyObject* obj) {
  uint64_t value = extract_u64(obj);
  // 4294967295 passes and 4294967296 raises OverflowError. Negative input has already failed in
  // extract_u64, so the cast cannot wrap.
  if (value > UINT32_MAX) throw_overflow_error("out of range integral type conversion attempted");
  return static_cast<uint32_t>(value);
}

double extract_f64(PyObject* obj) {
  double value = PyFloat_AsDouble(obj);
  if (value == -1.0 && PyErr_Occurred()) throw_pending();
  return value;
}

// The text must be valid UTF-8, since PyUnicode_FromStringAndSize decodes it and fails on anything
// else.
PyRef to_py_str(std::string_view text) {
  return check_new(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}
PyRef to_py_u64(uint64_t value) { return check_new(PyLong_FromUnsignedLongLong(value)); }
PyRef to_py_i64(int64_t value) { return check_new(PyLong_FromLongLong(value)); }
PyRef to_py_f64(double value) { return check_new(PyFloat_FromDouble(value)); }
PyRef to_py_bool(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }

PyRef to_py_field(const std::vector<std::string>& values) {
  PyRef list = check_new(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (size_t i = 0; i < values.size(); ++i) {
    // PyList_SetItem steals the reference, so the string is released to it. The list was created
    // at full size, so every slot is filled before the list is returned.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), to_py_str(values[i]).release());
  }
  return list;
}

// ---------------------------------------------------------------------------------------------
// Argument binding

std::string join_quoted_names(std::span<const std::string> names) {
  // Joins names the way Python's own argument errors do: 'a', then 'a' and 'b', then 'a', 'b', and
  // 'c'. An empty span gives an empty string.
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        out += " and ";
      } else {
        out += i + 1 == names.size() ? ", and " : ", ";
      }
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

namespace {

std::string display_name(const FunctionSignature& sig) {
  return sig.class_name != nullptr ? fmt::format("{}.{}()", sig.class_name, sig.name)
                                   : fmt::format("{}()", sig.name);
}

using KeywordPair = std::pair<PyObject*, PyObject*>;  // borrowed name and value

// Fills out with borrowed references, positional parameters first and keyword-only ones after
// them. With two positional and one keyword-only parameter, the latter is slot 2. A slot left null
// means an optional argument was not given, and applying its default is the caller's job.
void bind_core(const FunctionSignature& sig, PyObject* const* args, size_t nargs,
               std::span<const KeywordPair> keywords, std::span<PyObject*> out,
               PyObject* other_keywords) {
  if (out.size() != sig.parameter_count()) {
    throw InternalFailure(fmt::format("argument slots do not match {}", display_name(sig)));
  }
  std::fill(out.begin(), out.end(), nullptr);
  const size_t npositional = sig.positional.size();
  if (nargs > npositional) {
    // The wording depends on whether some positional parameters are optional. With two of them,
    // one required, and three arguments, the text reads "takes from 1 to 2 positional arguments
    // but 3 were given". "was" appears only when the function takes no positional arguments and
    // got one.
    size_t required = 0;
    for (const Param& p : sig.positional) required += p.required() ? 1 : 0;
    const char* verb = nargs == 1 ? "was" : "were";
    if (required == npositional) {
      throw_type_error(fmt::format("{} takes {} positional arguments but {} {} given",
                                   display_name(sig), npositional, nargs, verb));
    }
    throw_type_error(fmt::format("{} takes from {} to {} positional arguments but {} {} given",
                                 display_name(sig), required, npositional, nargs, verb));
  }
  for (size_t i = 0; i < nargs; ++i) out[i] = args[i];

  std::vector<std::string> positional_only_by_keyword;
  for (const auto& [name_obj, value] : keywords) {
    if (!PyUnicode_Check(name_obj)) throw_type_error("keywords must be strings");
    std::string_view name = extract_str(name_obj);
    // out.size() is one past the last slot and stands for "no parameter of this name".
    size_t slot = out.size();
    bool positional_only = false;
    for (size_t i = 0; i < npositional; ++i) {
      if (name == sig.positional[i].name) {
        if (i < sig.positional_only) {
          positional_only = true;
        } else {
          slot = i;
        }
        break;
      }
    }
    if (!positional_only && slot == out.size()) {
      for (size_t i = 0; i < sig.keyword_only.size(); ++i) {
        if (name == sig.keyword_only[i].name) {
          slot = npositional + i;
          break;
        }
      }
    }
    if (positional_only) {
      // Collected rather than thrown at once, so that one error can name them all. Such a name is
      // not put into other_keywords either. An unknown or repeated keyword met later in the loop
      // is still reported first.
      positional_only_by_keyword.emplace_back(name);
      continue;
    }
    if (slot == out.size() && other_keywords != nullptr) {
      check_status(PyDict_SetItem(other_keywords, name_obj, value));
      continue;
    }
    if (slot == out.size()) {
      throw_type_error(
          fmt::format("{} got an unexpected keyword argument '{}'", display_name(sig), name));
    }
    // The slot may already hold a positional argument: calling f(1, a=2), where a is the first
    // parameter, ends here.
    if (out[slot] != nullptr) {
      throw_type_error(
          fmt::format("{} got multiple values for argument '{}'", display_name(sig), name));
    }
    out[slot] = value;
  }
  if (!positional_only_by_keyword.empty()) {
    throw_type_error(fmt::format(
        "{} got some positional-only arguments passed as keyword arguments: {}",
        display_name(sig), join_quoted_names(positional_only_by_keyword)));
  }

  // Throws one error naming every missing parameter of its group, such as "missing 2 required
  // positional arguments: 'a' and 'b'". Positional parameters are checked first, so missing
  // keyword-only ones are reported only once those are complete.
  auto report_missing = [&](std::span<const Param> params, size_t first_slot, const char* kind) {
    std::vector<std::string> missing;
    for (size_t i = 0; i < params.size(); ++i) {
      if (params[i].required() && out[first_slot + i] == nullptr) missing.emplace_back(params[i].name);
    }
    if (missing.empty()) return;
    throw_type_error(fmt::format("{} missing {} required {} {}: {}", display_name(sig),
                                 missing.size(), kind,
                                 missing.size() == 1 ? "argument" : "arguments",
                                 join_quoted_names(missing)));
  };
  report_missing(sig.positional, 0, "positional");
  report_missing(sig.keyword_only, npositional, "keyword");
}

}  // namespace

// Unpacks the fast call layout, in which keyword values follow the positional arguments in args,
// in the order of kwnames. With nargs 2 and kwnames ('x',), the value of x is args[2]. The slots
// borrow from args and are valid only during the call.
void bind_fastcall(const FunctionSignature& sig, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, std::span<PyObject*> out) {
  const auto npos = static_cast<size_t>(nargs);  // a method fast call carries no offset flag
  std::vector<KeywordPair> keywords;
  if (kwnames != nullptr) {
    Py_ssize_t count = PyTuple_Size(kwnames);
    keywords.reserve(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
      keywords.emplace_back(PyTuple_GetItem(kwnames, i), args[npos + static_cast<size_t>(i)]);
    }
  }
  bind_core(sig, args, npos, keywords, out, nullptr);
}

// Does the same for the tuple and dict convention; kwargs may be null. When other_keywords is
// given, unmatched keywords are stored in that dict and raise no error. The slots borrow from args
// and kwargs, which must outlive their use.
void bind_tuple_dict(const FunctionSignature& sig, PyObject* args, PyObject* kwargs,
                     std::span<PyObject*> out, PyObject* other_keywords) {
  Py_ssize_t npos = PyTuple_Size(args);
  std::vector<PyObject*> positional(static_cast<size_t>(npos));
  for (Py_ssize_t i = 0; i < npos; ++i) positional[static_cast<size_t>(i)] = PyTuple_GetItem(args, i);
  std::vector<KeywordPair> keywords;
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) keywords.emplace_back(key, value);
  }
  bind_core(sig, positional.data(), positional.size(), keywords, out, other_keywords);
}

// Puts the argument's name in front of a conversion error, giving "argument 'x': " and then the
// original text. Only an exact TypeError is rewritten; other types, subclasses of TypeError
// included, pass through unchanged.
PyError argument_error(const char* name, PyError error) {
  if (error.type() != PyExc_TypeError) return error;
  PyObject* original = error.value();
  if (original == nullptr) return error;
  std::string text = fmt::format("argument '{}': {}", name, object_text(original));
  PyRef message = to_py_str(text);
  PyRef replacement = check_new(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
  // The replacement is a new exception, so an explicit cause on the original has to be carried
  // over by hand or it would be lost.
  PyObject* cause = PyException_GetCause(original);  // new reference or null
  if (cause != nullptr) PyException_SetCause(replacement.get(), cause);  // steals
  return PyError::from_instance(replacement.get());
}

// ---------------------------------------------------------------------------------------------
// Class objects

namespace {

// What a created class keeps alive for the life of the process: the type's name, doc and the
// method and attribute tables it points into.
struct ClassCell {
  // Null until the class has been created or adopted; afterwards it holds a reference that is not
  // given up.
  PyTypeObject* type = nullptr;
  // Lets a retry after a failed creation reuse the text already built.
  bool doc_built = false;
  std::string doc;
  std::string full_name;
  std::vector<std::string> method_docs;
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> getters;
  std::vector<PyMemberDef> members;
};

std::array<ClassCell, kClassCount>& class_cells() {
  static std::array<ClassCell, kClassCount> cells;
  return cells;
}

// Installed as tp_new for classes without a constructor. Leaving the slot empty would let them
// inherit object's tp_new, and Python code could then create instances that were never set up.
PyObject* refusing_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    throw_type_error(fmt::format("No constructor defined for {}", type_name(type)));
  });
}

// The sequence item slot of a class whose item access is a mapping: the index as an int key.
PyObject* sequence_item_from_subscript(PyObject* self, Py_ssize_t index) {
  return guarded([&] {
    // The mapping slot is looked up on the receiver's type at call time, so this one function
    // serves each class that defines item access.
    auto subscript = reinterpret_cast<binaryfunc>(PyType_GetSlot(Py_TYPE(self), Py_mp_subscript));
    PyRef key = check_new(PyLong_FromSsize_t(index));
    return check(subscript(self, key.get()));
  });
}

// Produces the layout from which CPython derives __text_signature__: name and signature, a "--"
// line, a blank line, then the doc. For example, "get" with "(key)" starts with "get(key)" and
// "--" on the next line.
std::string signature_doc(std::string_view name, std::string_view signature, std::string_view doc) {
  return fmt::format("{}{}\n--\n\n{}", name, signature, doc);
}

// Turns a ClassSpec into a heap type. The tables and strings passed to CPython live in the cell
// and not on the stack, because the finished type keeps pointers into them.
PyTypeObject* create_class_object(ClassId id) {
  ClassCell& cell = class_cells()[static_cast<size_t>(id)];
  ClassSpec spec = make_class_spec(id);
  if (spec.doc == nullptr || *spec.doc == '\0') spec.doc = class_doc(id);
  if (!cell.doc_built) {
    cell.doc = spec.text_signature != nullptr
                   ? signature_doc(spec.name, spec.text_signature, spec.doc)
                   : std::string(spec.doc);
    cell.doc_built = true;
  }
  // CPython reads the doc as a C string, so an embedded nul would silently cut it short.
  if (cell.doc.find('\0') != std::string::npos) throw_value_error("class doc cannot contain nul bytes");

  std::vector<PyType_Slot> slots;
  if (!cell.doc.empty()) slots.push_back({Py_tp_doc, const_cast<char*>(cell.doc.c_str())});

  // An earlier attempt may have thrown halfway and left entries behind, so the tables are rebuilt
  // from empty.
  cell.methods.clear();
  cell.getters.clear();
  cell.members.clear();
  cell.method_docs.clear();
  for (const MemberItem& member : spec.members) {
    cell.members.push_back({member.name, T_OBJECT_EX, member.offset, READONLY, member.doc});
  }
  for (const GetterItem& field : spec.fields) {
    cell.getters.push_back({field.name, field.get, nullptr, field.doc, nullptr});
  }
  // Method docs are built first so the table's pointers stay valid.
  for (const ClassItem& item : spec.items) {
    if (const auto* method = std::get_if<MethodItem>(&item)) {
      cell.method_docs.push_back(signature_doc(method->name, method->signature, method->doc));
    }
  }
  size_t method_index = 0;
  for (const ClassItem& item : spec.items) {
    if (const auto* method = std::get_if<MethodItem>(&item)) {
      // Docs and methods are walked in the same order over spec.items, so this index pairs each
      // method with its own text.
      const std::string& doc = cell.method_docs[method_index++];
      if (doc.find('\0') != std::string::npos) throw_value_error("class doc cannot contain nul bytes");
      cell.methods.push_back({method->name, method->function, method->flags, doc.c_str()});
    } else if (const auto* getter_item = std::get_if<GetterItem>(&item)) {
      cell.getters.push_back({getter_item->name, getter_item->get, nullptr, getter_item->doc, nullptr});
    } else {
      const auto& slot = std::get<SlotItem>(item);
      slots.push_back({slot.slot, slot.function});
      // Also filling the sequence slot makes PySequence_Check accept the class and lets C code
      // index it through PySequence_GetItem.
      if (slot.slot == Py_mp_subscript) {
        slots.push_back({Py_sq_item, reinterpret_cast<void*>(&sequence_item_from_subscript)});
      }
    }
  }
  if (!cell.methods.empty()) {
    // The all-null entry marks the end of the table for CPython. It must be added before data() is
    // taken, since push_back may move the array; the member and getter tables follow the same
    // order.
    cell.methods.push_back({nullptr, nullptr, 0, nullptr});
    slots.push_back({Py_tp_methods, cell.methods.data()});
  }
  if (!cell.members.empty()) {
    cell.members.push_back({nullptr, 0, 0, 0, nullptr});
    slots.push_back({Py_tp_members, cell.members.data()});
  }
  if (!cell.getters.empty()) {
    cell.getters.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    slots.push_back({Py_tp_getset, cell.getters.data()});
  }
  slots.push_back({Py_tp_base, &PyBaseObject_Type});
  slots.push_back({Py_tp_new, spec.constructor != nullptr
                                  ? reinterpret_cast<void*>(spec.constructor)
                                  : reinterpret_cast<void*>(&refusing_constructor)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)});
  slots.push_back({0, nullptr});

  // CPython splits this at the last dot into __module__, here "builtins", and __name__.
  cell.full_name = fmt::format("builtins.{}", spec.name);
  // The flags leave out Py_TPFLAGS_BASETYPE, so Python code cannot subclass these types.
  PyType_Spec type_spec{cell.full_name.c_str(), static_cast<int>(spec.basicsize), 0,
                        Py_TPFLAGS_DEFAULT, slots.data()};
  PyObject* type = PyType_FromSpec(&type_spec);
  if (type == nullptr) throw_pending();
  if (cell.type != nullptr) {
    Py_DECREF(type);  // filled meanwhile; the stored object wins
  } else {
    cell.type = reinterpret_cast<PyTypeObject*>(type);
    // Published only once the type is complete, so a failed creation leaves both the cell and this
    // table entry null.
    detail::made_class_objects[static_cast<size_t>(id)] = cell.type;
  }
  return cell.type;
}

}  // namespace

// Constant initialization makes the table all null before any dynamic initializer runs, so an
// early lookup sees "not made yet" and not garbage.
constinit std::array<PyTypeObject*, kClassCount> detail::made_class_objects{};

// Creates the class on first use and returns the stored one after that. A failure is rethrown as a
// RuntimeError naming the class, with the original error as its __cause__.
PyTypeObject* detail::make_class_object_or_error(ClassId id) {
  ClassCell& cell = class_cells()[static_cast<size_t>(id)];
  if (cell.type != nullptr) return cell.type;
  try {
    return create_class_object(id);
  } catch (PyError& cause) {
    PyObject* cause_value = cause.value();
    PyError error = PyError::new_error(
        PyExc_RuntimeError,
        fmt::format("An error occurred while initializing class {}", class_name(id)));
    // Materializes the lazy error so there is an instance to attach the cause to; the throw below
    // carries that same instance.
    PyObject* value = error.value();
    if (cause_value != nullptr) {
      // PyException_SetCause steals a reference, while cause_value is only borrowed from the
      // caught error.
      Py_INCREF(cause_value);
      PyException_SetCause(value, cause_value);
    }
    throw error;
  }
}

// For callers that cannot handle a Python error: the error is restored so that its traceback can
// be printed, and an InternalFailure is thrown in its place.
PyTypeObject* detail::make_class_object(ClassId id) {
  try {
    return class_object_or_error(id);
  } catch (PyError& error) {
    error.restore();
    PyErr_PrintEx(0);
    throw InternalFailure(fmt::format("failed to create type object for {}", class_name(id)));
  }
}

// Builds every class and both exception types, then wraps the table in a capsule for another
// module to adopt. The table is static, so the capsule needs no destructor and its pointer stays
// valid after the capsule is gone.
PyRef shared_types_capsule() {
  static SharedTypes shared;
  shared.class_count = static_cast<uint32_t>(kClassCount);
  for (size_t i = 0; i < kClassCount; ++i) shared.classes[i] = class_object(static_cast<ClassId>(i));
  shared.quarvelle_error = quarvelle_error_type();
  shared.internal_failure = internal_failure_type();
  // internal_failure_type signals failure by null, so it is checked here, whereas
  // quarvelle_error_type throws by itself.
  if (shared.internal_failure == nullptr) throw_pending();
  shared.set_parallel_write_steps = &quarvelle::set_parallel_write_steps;
  shared.parallel_write_steps = &quarvelle::parallel_write_steps;
  shared.set_fixed_clock = &quarvelle::set_fixed_clock_for_testing;
  shared.hold_background_compactions = &quarvelle::hold_background_compactions_for_testing;
  return check_new(PyCapsule_New(&shared, kSharedTypesCapsule, nullptr));
}

// All checks come before the first store, so a rejected table leaves this module's state
// untouched. Afterwards make_class_object_or_error finds each cell filled and returns the shared
// type. Creating a second type instead would make type checks fail between the two modules.
void adopt_shared_types(const SharedTypes& shared) {
  if (shared.class_count != kClassCount || shared.quarvelle_error == nullptr ||
      shared.internal_failure == nullptr || shared.set_parallel_write_steps == nullptr ||
      shared.parallel_write_steps == nullptr || shared.set_fixed_clock == nullptr ||
      shared.hold_background_compactions == nullptr) {
    throw_error(PyExc_ImportError, "the loaded quarvelle module was built from other sources");
  }
  for (size_t i = 0; i < kClassCount; ++i) {
    // Held for the life of the process, as the module's own cells are.
    class_cells()[i].type = reinterpret_cast<PyTypeObject*>(
        Py_NewRef(reinterpret_cast<PyObject*>(shared.classes[i])));
    detail::made_class_objects[i] = class_cells()[i].type;
  }
  g_quarvelle_error_type = Py_NewRef(shared.quarvelle_error);
  g_internal_failure_type = Py_NewRef(shared.internal_failure);
}

bool detail::is_subclass_instance(PyObject* obj, ClassId id) {
  return PyType_IsSubtype(Py_TYPE(obj), class_object(id));
}

void detail::check_subclass_receiver(PyObject* obj, ClassId id) {
  if (!is_instance(obj, id)) {
    throw_type_error(fmt::format("'{}' object cannot be converted to '{}'",
                                 type_qualname(Py_TYPE(obj)), class_name(id)));
  }
}

// The borrow flag is 0 when free, -1 when held exclusively, and otherwise the number of shared
// holders. A failed exchange reloads current, so the test for -1 is repeated on each try.
void BorrowHolder::hold_shared(PyObject* obj) {
  auto& flag = reinterpret_cast<InstanceHeader*>(obj)->borrow_flag;
  int64_t current = flag.load();
  do {
    if (current == -1) throw_error(PyExc_RuntimeError, "Already mutably borrowed");
  } while (!flag.compare_exchange_weak(current, current + 1));
  // The new borrow is complete before the old one is dropped. Holding the same object again moves
  // the count 1, 2, 1 and never lets the object be freed in between, and a refused borrow leaves
  // the old one in place.
  Py_INCREF(obj);
  reset();
  obj_ = obj;
  exclusive_ = false;
}

void BorrowHolder::hold_exclusive(PyObject* obj) {
  auto& flag = reinterpret_cast<InstanceHeader*>(obj)->borrow_flag;
  int64_t expected = 0;
  // Succeeds only from 0, so any existing holder, shared or exclusive, makes it raise, including
  // this same holder on the same object.
  if (!flag.compare_exchange_strong(expected, -1)) throw_error(PyExc_RuntimeError, "Already borrowed");
  Py_INCREF(obj);
  reset();
  obj_ = obj;
  exclusive_ = true;
}

// Gives back the held borrow, if any; calling it again does nothing.
void BorrowHolder::reset() {
  if (obj_ == nullptr) return;
  auto& flag = reinterpret_cast<InstanceHeader*>(obj_)->borrow_flag;
  if (exclusive_) {
    flag.store(0);
  } else {
    flag.fetch_sub(1);
  }
  // The flag lives inside the object, so it is updated before this decref, which may free it. obj_
  // is cleared first, so code run by the deallocation cannot release the same borrow twice.
  Py_DECREF(std::exchange(obj_, nullptr));
}

}  // namespace quarvelle::py
