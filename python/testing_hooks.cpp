/*
 * Runs single conversions, parsers and error paths of the Python binding on values passed in from
 * Python and hands the outcome back as plain Python objects or as an exception. A call enters
 * through the method table near the end, has its arguments bound by bind_fastcall when it takes
 * several, converts them to C++ values, calls the function under test and converts the result
 * back. The hook bodies run inside guarded, since a C++ exception must not unwind into the
 * interpreter's C frames. The hooks keep no state between calls, so their order does not matter.
 */
#include "testing_hooks.h"

#include <exception>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "core/prop_codec.h"
#include "manifest/label_registry.h"
#include "id_array.h"
#include "json_props_reader.h"
#include "node_collect.h"
#include "prop_convert.h"
#include "result_dict.h"
#include "views.h"
#include "write_inputs.h"

namespace quarvelle::py {
namespace {

PyObject* prop_roundtrip(PyObject*, PyObject* value) {
  // release() passes the new reference on to the interpreter; returning the bare pointer without
  // it would let the temporary PyRef drop the object first. An error can come from either
  // direction of the conversion.
  return guarded([&] { return prop_value_to_py(py_to_prop_value(value)).release(); });
}

// The engine's debug text of a converted value, which shows the variant (Bool vs Int).
PyObject* prop_debug(PyObject*, PyObject* value) {
  return guarded([&] { return to_py_str(prop_value_debug(py_to_prop_value(value))).release(); });
}

PyObject* props_roundtrip(PyObject*, PyObject* value) {
  return guarded([&] {
    // None is let past the type check and becomes a null pointer, so both inputs of
    // py_dict_to_props can be reached from Python. A list or other non-dict raises before any
    // conversion starts.
    if (value != Py_None && !PyDict_Check(value)) throw_downcast_error(value, kDictKind);
    return props_to_py_dict(py_dict_to_props(value == Py_None ? nullptr : value)).release();
  });
}

// Converts a props dict and runs the log writer's own nesting check on the result.
PyObject* core_accepts_props(PyObject*, PyObject* value) {
  return guarded([&] {
    if (!PyDict_Check(value)) throw_downcast_error(value, kDictKind);
    // The conversion has to succeed before the nesting check sees anything, so a dict that
    // py_dict_to_props refuses fails with that error instead. True means that neither step threw;
    // there is no False result. Unlike props_roundtrip, this hook refuses None.
    check_prop_map_nesting(py_dict_to_props(value));
    return to_py_bool(true).release();
  });
}

PyObject* prop_repr(PyObject*, PyObject* value) {
  return guarded([&] { return to_py_str(prop_value_repr_text(py_to_prop_value(value))).release(); });
}

PyObject* id_array(PyObject*, PyObject* value) {
  return guarded([&] {
    std::vector<uint64_t> ids;
    // Any iterable will do here, a tuple or a generator as well as a list. One item that
    // extract_u64 refuses throws out of the loop, and no array is made.
    PyRef iter = check_new(PyObject_GetIter(value));
    while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) ids.push_back(extract_u64(item.get()));
    // PyIter_Next returns null both at the end and when the iterator raised, and only the error
    // indicator tells the two apart. Without this check a generator that fails after yielding 1
    // and 2 would give an array of those two ids with a Python error still pending.
    if (PyErr_Occurred()) throw_pending();
    return new_id_array(make_shared_ids(std::move(ids))).release();
  });
}

PyObject* raise_cpp(PyObject*, PyObject* value) {
  // The return type is spelled out because a lambda without a return statement would be deduced as
  // void. The kinds throw unrelated C++ types on purpose of coverage: the int thrown for "other"
  // does not derive from std::exception, so a handler for that base does not catch it.
  return guarded([&]() -> PyObject* {
    std::string_view kind = extract_str(value);
    if (kind == "engine") throw EngineError::invalid_operation("refused by the engine");
    if (kind == "closed") throw EngineError::database_closed();
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind == "logic") throw std::logic_error("broken invariant");
    if (kind == "other") throw 42;
    throw_value_error(fmt::format("unknown failure kind {}", kind));
  });
}

// A function with every shape of parameter the binder handles.
constexpr Param kProbePositional[] = {{"a", true}, {"b", true}, {"c", true}, {"d", false}};
constexpr Param kProbeKeywordOnly[] = {{"e", true}, {"f", false}};
constexpr FunctionSignature kProbe{nullptr, "bind_probe", kProbePositional, 1, kProbeKeywordOnly};

PyObject* bind_probe(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    // Six slots, one for each of the four positional and two keyword-only parameters; the size has
    // to follow those two tables. The array starts uninitialised, so the loop below relies on
    // bind_fastcall to fill each slot, with null for an omitted optional. For example,
    // bind_probe(1, 2, 3, e=5) gives (1, 2, 3, None, 5, None).
    PyObject* bound[6];
    bind_fastcall(kProbe, args, nargs, kwnames, bound);
    PyRef tuple = check_new(PyTuple_New(6));
    for (Py_ssize_t i = 0; i < 6; ++i) {
      // PyTuple_SetItem steals a reference while the bound arguments are only borrowed, hence the
      // Py_NewRef. An omitted optional and an explicit None look the same in the result.
      PyTuple_SetItem(tuple.get(), i, Py_NewRef(bound[i] != nullptr ? bound[i] : Py_None));
    }
    return tuple.release();
  });
}

// Node and edge views as a read would build them from a stored record: the input dict parsed as
// a batch item, the weight stored as 32 bits and widened again.
constexpr Param kViewParams[] = {{"input", true}, {"id", true}, {"created_at", true}, {"updated_at", true}};
constexpr FunctionSignature kNodeViewSig{nullptr, "node_view", kViewParams};
constexpr FunctionSignature kEdgeViewSig{nullptr, "edge_view", kViewParams};

// The input parsers take a whole batch, so this makes one dict look like a batch of one.
// PyList_SetItem steals the reference it gets; without Py_NewRef, destroying the list would drop a
// reference that belongs to the caller.
PyRef single_item_list(PyObject* item) {
  PyRef list = check_new(PyList_New(1));
  PyList_SetItem(list.get(), 0, Py_NewRef(item));
  return list;
}

PyObject* node_view(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* bound[4];
    bind_fastcall(kNodeViewSig, args, nargs, kwnames, bound);
    // front() refers into a temporary vector that dies at the end of this statement, so the item
    // is moved out rather than kept by reference. It also relies on the parser returning an input
    // for the one-item list.
    NodeInput input = std::move(parse_node_inputs(single_item_list(bound[0]).get()).front());
    NodeViewData view;
    view.id = extract_argument("id", [&] { return extract_u64(bound[1]); });
    view.created_at = extract_argument("created_at", [&] { return extract_i64(bound[2]); });
    view.updated_at = extract_argument("updated_at", [&] { return extract_i64(bound[3]); });
    view.labels = std::move(input.labels);
    view.key = std::move(input.key);
    // Widening is exact, but the rounding to 32 bits has already happened: an input weight of 0.1
    // shows as 0.10000000149011612.
    view.weight = static_cast<double>(input.weight);
    view.dense_vector = std::move(input.dense_vector);
    view.sparse_vector = std::move(input.sparse_vector);
    view.props = std::move(input.props);
    return new_node_view(std::move(view)).release();
  });
}

PyObject* edge_view(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* bound[4];
    bind_fastcall(kEdgeViewSig, args, nargs, kwnames, bound);
    EdgeInput input = std::move(parse_edge_inputs(single_item_list(bound[0]).get()).front());
    EdgeViewData view;
    view.id = extract_argument("id", [&] { return extract_u64(bound[1]); });
    view.created_at = extract_argument("created_at", [&] { return extract_i64(bound[2]); });
    view.updated_at = extract_argument("updated_at", [&] { return extract_i64(bound[3]); });
    view.from_id = input.from_id;
    view.to_id = input.to_id;
    view.label = std::move(input.label);
    view.weight = static_cast<double>(input.weight);
    // created_at must be set before this line, because it is the fallback. With created_at 1000
    // and no valid_from, the window starts at 1000; an explicit valid_from of 0 is kept, since
    // value_or tests for presence and not for zero.
    view.valid_from = input.valid_from.value_or(view.created_at);
    view.valid_to = input.valid_to.value_or(kOpenValidTo);
    view.props = std::move(input.props);
    return new_edge_view(std::move(view)).release();
  });
}

// Parses a list of edge dicts and returns (from_id, to_id, label, weight, valid_from, valid_to)
// tuples, so the optional fields show as None.
PyObject* edge_inputs(PyObject*, PyObject* value) {
  return guarded([&] {
    if (!PyList_Check(value)) throw_downcast_error(value, kListKind);
    std::vector<EdgeInput> inputs = parse_edge_inputs(value);
    PyRef list = check_new(PyList_New(static_cast<Py_ssize_t>(inputs.size())));
    for (size_t i = 0; i < inputs.size(); ++i) {
      const EdgeInput& e = inputs[i];
      auto opt = [](const std::optional<int64_t>& v) { return v ? to_py_i64(*v) : PyRef::borrow(Py_None); };
      PyRef from = to_py_u64(e.from_id), to = to_py_u64(e.to_id), label = to_py_str(e.label);
      PyRef weight = to_py_f64(e.weight), vf = opt(e.valid_from), vt = opt(e.valid_to);
      PyRef props = props_to_py_dict(e.props);
      // PyTuple_Pack takes its own references, so the seven PyRefs still release theirs at the end
      // of the pass, while the list steals the one reference to the tuple. props comes last, after
      // valid_to. If a later edge fails to convert, the list is destroyed with null slots at its
      // end, which list deallocation allows.
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i),
                     check(PyTuple_Pack(7, from.get(), to.get(), label.get(), weight.get(),
                                        vf.get(), vt.get(), props.get())));
    }
    return list.release();
  });
}

PyObject* node_inputs_count(PyObject*, PyObject* value) {
  return guarded([&] {
    if (!PyList_Check(value)) throw_downcast_error(value, kListKind);
    // The parsed inputs are dropped and only their number goes back, so a count is returned only
    // when parsing did not throw.
    return to_py_u64(parse_node_inputs(value).size()).release();
  });
}

// Reads a buffer by a list of steps ("u16", "u32", "f32" or a byte count) and returns the values
// and the final offset; the first failing step raises.
constexpr Param kBinaryParams[] = {{"buffer", true}, {"steps", true}};
constexpr FunctionSignature kBinarySig{nullptr, "binary_read", kBinaryParams};

PyObject* binary_read(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* bound[2];
    bind_fastcall(kBinarySig, args, nargs, kwnames, bound);
    if (!PyBytes_Check(bound[0])) throw_downcast_error(bound[0], "bytes");
    char* data = nullptr;
    Py_ssize_t size = 0;
    // Passing a size pointer makes this call accept zero bytes inside the data. The pointer leads
    // into the bytes object itself, which the call's arguments keep alive while the reader uses
    // it.
    check_status(PyBytes_AsStringAndSize(bound[0], &data, &size));
    BinaryBatchReader reader{{reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size)}, 0};
    PyRef values = check_new(PyList_New(0));
    PyRef iter = check_new(PyObject_GetIter(bound[1]));
    while (PyRef step = PyRef::steal(PyIter_Next(iter.get()))) {
      PyRef value;
      // A string step picks a typed read; anything else must convert to a u64 and is taken as a
      // raw byte count. One reader serves the whole loop, so with steps ["u16", 4] the four bytes
      // are read from where the number ended. An unknown word throws, and the values read so far
      // go with the list.
      if (PyUnicode_Check(step.get())) {
        std::string_view kind = extract_str(step.get());
        if (kind == "u16") value = to_py_u64(read_binary_u16(reader));
        else if (kind == "u32") value = to_py_u64(read_binary_u32(reader));
        else if (kind == "f32") value = to_py_f64(read_binary_f32(reader));
        else throw_value_error("unknown step");
      } else {
        auto bytes = read_binary_bytes(reader, extract_u64(step.get()));
        value = check_new(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<Py_ssize_t>(bytes.size())));
      }
      check_status(PyList_Append(values.get(), value.get()));
    }
    // The loop also ends when the steps iterator itself raises, so the pending error has to be
    // passed on before a partial result is packed.
    if (PyErr_Occurred()) throw_pending();
    PyRef offset = to_py_u64(reader.offset);
    return check(PyTuple_Pack(2, values.get(), offset.get()));
  });
}

// Calls the result-dict setter named by `kind` with `value` converted to its argument type; None
// stands for an absent optional.
constexpr Param kDictSetParams[] = {{"dict", true}, {"kind", true}, {"key", true}, {"value", true}};
constexpr FunctionSignature kDictSetSig{nullptr, "dict_set", kDictSetParams};

// Converts the items in list order and stops at the first one that convert refuses, by letting its
// exception through. Only a real list is taken; a tuple raises. PyList_GetItem lends a borrowed
// reference, so convert must copy what it keeps or take a reference of its own. The size is read
// again on each pass, so the index is checked against the list's current length.
template <typename T, typename F>
std::vector<T> list_items(PyObject* list, F&& convert) {
  if (!PyList_Check(list)) throw_downcast_error(list, kListKind);
  std::vector<T> items;
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) items.push_back(convert(PyList_GetItem(list, i)));
  return items;
}

std::pair<uint32_t, double> index_weight_of(PyObject* item) {
  // A tuple of the wrong length raises the same error as a value that is no tuple. Braced
  // initialisers are evaluated left to right, so when both parts are bad the index is the one
  // reported.
  if (!PyTuple_Check(item) || PyTuple_Size(item) != 2) throw_downcast_error(item, kTupleKind);
  return {extract_u32(PyTuple_GetItem(item, 0)), extract_f64(PyTuple_GetItem(item, 1))};
}

PyObject* dict_set(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* bound[4];
    bind_fastcall(kDictSetSig, args, nargs, kwnames, bound);
    PyObject* dict = bound[0];
    std::string_view kind = extract_str(bound[1]);
    std::string_view key = extract_str(bound[2]);
    PyObject* value = bound[3];
    const bool absent = value == Py_None;
    auto str_of = [](PyObject* o) { return std::string(extract_str(o)); };
    // Kept as a lambda so that the list check runs only in the branches that call it; converting
    // up front would make a kind such as "bool" fail on a value that is not a list.
    auto f64s = [&] { return list_items<double>(value, extract_f64); };
    if (kind == "string") {
      dict_set_string(dict, key, str_of(value));
    } else if (kind == "opt_string") {
      // The conditional operator evaluates only the side it selects, so None does not reach
      // str_of. The other optional scalars follow the same pattern, where a 0 for opt_u64 is a
      // present value and not an absent one.
      dict_set_opt_string(dict, key, absent ? std::nullopt : std::optional(str_of(value)));
    } else if (kind == "string_list") {
      dict_set_string_list(dict, key, list_items<std::string>(value, str_of));
    } else if (kind == "static_string_list") {
      std::vector<std::string> texts = list_items<std::string>(value, str_of);
      std::vector<const char*> pointers;
      // The pointers are taken only after texts is complete. Growing the vector moves its strings,
      // and a short string may hold its characters inside the object, so pointers collected
      // earlier could dangle. texts stays in scope until the setter has returned.
      for (const std::string& text : texts) pointers.push_back(text.c_str());
      dict_set_static_string_list(dict, key, std::move(pointers));
    } else if (kind == "u64") {
      dict_set_u64(dict, key, extract_u64(value));
    } else if (kind == "opt_u64") {
      dict_set_opt_u64(dict, key, absent ? std::nullopt : std::optional(extract_u64(value)));
    } else if (kind == "i64") {
      dict_set_i64(dict, key, extract_i64(value));
    } else if (kind == "opt_i64") {
      dict_set_opt_i64(dict, key, absent ? std::nullopt : std::optional(extract_i64(value)));
    } else if (kind == "u8") {
      uint64_t v = extract_u64(value);
      // 255 passes and 256 is refused. Without this test the cast would keep only the low eight
      // bits, and 256 would be stored as 0.
      if (v > UINT8_MAX) throw_overflow_error("out of range integral type conversion attempted");
      dict_set_u8(dict, key, static_cast<uint8_t>(v));
    } else if (kind == "f64") {
      dict_set_f64(dict, key, extract_f64(value));
    } else if (kind == "bool") {
      dict_set_bool(dict, key, extract_bool(value));
    } else if (kind == "u64_list") {
      dict_set_u64_list(dict, key, list_items<uint64_t>(value, extract_u64));
    } else if (kind == "object") {
      dict_set_object(dict, key, PyRef::borrow(value));
    } else if (kind == "object_list") {
      dict_set_object_list(dict, key, list_items<PyRef>(value, PyRef::borrow));
    } else if (kind == "dense_vector") {
      dict_set_dense_vector(dict, key, absent ? std::nullopt : std::optional(f64s()));
    } else if (kind == "dense_vector_list") {
      dict_set_dense_vector_list(dict, key, f64s());
    } else if (kind == "sparse_vector") {
      // None leaves the optional empty, while an empty list gives a present vector with no
      // entries, so the setter can be given either case. Weights are narrowed to 32 bits here.
      std::optional<SparseVector> vector;
      if (!absent) {
        vector.emplace();
        for (auto [index, weight] : list_items<std::pair<uint32_t, double>>(value, index_weight_of)) {
          vector->emplace_back(index, static_cast<float>(weight));
        }
      }
      dict_set_sparse_vector(dict, key, std::move(vector));
    } else if (kind == "sparse_vector_list") {
      // The weights stay doubles in this branch, unlike in the one above, and None is refused
      // because list_items wants a list.
      dict_set_sparse_vector_list(dict, key,
                                  list_items<std::pair<uint32_t, double>>(value, index_weight_of));
    } else {
      throw_value_error(fmt::format("unknown setter {}", kind));
    }
    return to_py_bool(true).release();
  });
}

// (found, value) of dict_get_str_key.
constexpr Param kDictGetParams[] = {{"dict", true}, {"key", true}};
constexpr FunctionSignature kDictGetSig{nullptr, "dict_get", kDictGetParams};

PyObject* dict_get(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* bound[2];
    bind_fastcall(kDictGetSig, args, nargs, kwnames, bound);
    if (!PyDict_Check(bound[0])) throw_downcast_error(bound[0], kDictKind);
    PyRef value = dict_get_str_key(bound[0], extract_str(bound[1]));
    // found has to be taken before an empty value is replaced by None. A key that holds None then
    // gives (True, None) and a missing key (False, None). PyTuple_Pack needs real objects, so the
    // null reference cannot be packed as it is.
    PyRef found = to_py_bool(static_cast<bool>(value));
    if (!value) value = PyRef::borrow(Py_None);
    return check(PyTuple_Pack(2, found.get(), value.get()));
  });
}

// Node records of a label scan as (id, [label ids], key) tuples, with a catalog made from an
// {id: name} dict.
constexpr Param kLabelScanParams[] = {{"records", true}, {"label_id", true}, {"names", true}};
constexpr FunctionSignature kLabelScanSig{nullptr, "label_scan_views", kLabelScanParams};

PyObject* label_scan_views(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* bound[3];
    bind_fastcall(kLabelScanSig, args, nargs, kwnames, bound);
    std::vector<NodeRecord> records = list_items<NodeRecord>(bound[0], [](PyObject* item) {
      if (!PyTuple_Check(item) || PyTuple_Size(item) != 3) throw_downcast_error(item, kTupleKind);
      NodeRecord record;
      record.id = extract_u64(PyTuple_GetItem(item, 0));
      std::vector<uint32_t> ids = list_items<uint32_t>(PyTuple_GetItem(item, 1), extract_u32);
      // The ids go in just as the list gives them, with no sorting here, so the test must pass
      // them in ascending order: [3, 7] and not [7, 3].
      record.labels = NodeLabelSet::from_sorted_unchecked(ids);
      record.key = std::string(extract_str(PyTuple_GetItem(item, 2)));
      record.weight = 0.5f;
      return record;
    });
    uint32_t label_id = extract_u32(bound[1]);
    if (!PyDict_Check(bound[2])) throw_downcast_error(bound[2], kDictKind);
    // The map orders the names by id, whatever order the dict was filled in. PyDict_Next lends
    // borrowed references, and each name is copied into the map, so the catalog no longer depends
    // on Python objects once the lock is released.
    absl::btree_map<uint32_t, std::string> names;
    Py_ssize_t pos = 0;
    PyObject *id = nullptr, *name = nullptr;
    while (PyDict_Next(bound[2], &pos, &id, &name)) names[extract_u32(id)] = extract_str(name);
    LabelCatalog catalog;
    catalog.node_ids_to_names = LabelIdTable::build(names);
    std::vector<NodeViewData> views;
    {
      // The collection is engine-side work; it runs without the interpreter lock as a method
      // body would.
      std::exception_ptr failure;
      // An exception must not leave between these two macros: the second one takes the lock back,
      // and unwinding past it would let this thread go on into Python code without the lock. The
      // exception is therefore parked in failure and rethrown afterwards. failure is declared
      // outside because the macros open and close a block of their own.
      Py_BEGIN_ALLOW_THREADS
      try {
        views = collect_label_scan_nodes(std::move(records), label_id, catalog);
      } catch (...) {
        failure = std::current_exception();
      }
      Py_END_ALLOW_THREADS
      if (failure) std::rethrow_exception(failure);
    }
    return node_views_to_py_list(std::move(views)).release();
  });
}

// Per-node results: an int is a view with that id, a str an engine error with that message.
PyObject* collect_views(PyObject*, PyObject* value) {
  return guarded([&] {
    using Result = std::expected<NodeViewData, EngineError>;
    // Items become either the value or the error side of the result, in list order. For example,
    // [7, "gone"] gives a view with id 7 and key "k7", then an invalid-operation error with the
    // text "gone". How an error among the views is treated is left to collect_node_records.
    std::vector<Result> results = list_items<Result>(value, [](PyObject* item) -> Result {
      if (PyUnicode_Check(item)) {
        return std::unexpected(EngineError::invalid_operation(std::string(extract_str(item))));
      }
      NodeViewData view;
      view.id = extract_u64(item);
      view.labels = {"L"};
      view.key = fmt::format("k{}", view.id);
      return view;
    });
    return node_views_to_py_list(collect_node_records(std::move(results))).release();
  });
}

// Parses property text as a binary batch decoder would, and returns the converted value's
// debug text (which shows Int against Float and the key order). With `reference` true the text
// goes to the reference reader alone, so that tests can compare the two readers.
constexpr Param kJsonParams[] = {{"text", true}, {"kind", true}, {"reference", false}};
constexpr FunctionSignature kJsonSig{nullptr, "json_props", kJsonParams};

PyObject* json_props(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* bound[3];
    bind_fastcall(kJsonSig, args, nargs, kwnames, bound);
    if (!PyBytes_Check(bound[0])) throw_downcast_error(bound[0], "bytes");
    auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AsString(bound[0]));
    const std::span<const uint8_t> text(data, static_cast<size_t>(PyBytes_Size(bound[0])));
    // Only the exact text "edge" selects the edge error; any other kind reports a node error. The
    // choice has no effect on the parsing itself.
    const bool edge = extract_str(bound[1]) == "edge";
    // An omitted argument arrives as null, so the null test must come before extract_bool.
    const bool reference = bound[2] != nullptr && extract_bool(bound[2]);
    PropValue converted;
    try {
      JsonPropsReader reader;
      converted = reference ? reference_json_to_prop_value(text)
                            : json_text_to_prop_value(reader, text);
    } catch (const std::bad_alloc&) {
      // std::bad_alloc derives from std::exception, so it needs its own handler ahead of the
      // general one. Otherwise running out of memory would be reported as invalid property JSON.
      throw;
    } catch (const std::exception& error) {
      throw edge ? invalid_edge_props_json_error(error) : invalid_node_props_json_error(error);
    }
    return to_py_str(prop_value_debug(converted)).release();
  });
}

// The text of a byte string read as a node key or label, or its UTF-8 error.
constexpr Param kUtf8Params[] = {{"data", true}, {"kind", true}};
constexpr FunctionSignature kUtf8Sig{nullptr, "utf8_text", kUtf8Params};

PyObject* utf8_text(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* bound[2];
    bind_fastcall(kUtf8Sig, args, nargs, kwnames, bound);
    if (!PyBytes_Check(bound[0])) throw_downcast_error(bound[0], "bytes");
    auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AsString(bound[0]));
    auto decoded = decode_utf8({data, static_cast<size_t>(PyBytes_Size(bound[0]))});
    if (!decoded) {
      // kind is read only on this path, so with valid UTF-8 its value makes no difference.
      throw extract_str(bound[1]) == "label" ? invalid_node_label_utf8_error(decoded.error())
                                             : invalid_node_key_utf8_error(decoded.error());
    }
    return to_py_str(*decoded).release();
  });
}

// The cast goes through void (*)() because the function's parameters differ from those of
// PyCFunction, and compilers warn about a direct cast. The two flags make the interpreter call it
// with its real signature, so the macro fits only functions that take args, nargs and kwnames.
#define QV_FASTCALL(name) \
  {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&name)), \
   METH_FASTCALL | METH_KEYWORDS, nullptr}

// The function objects made from this table keep pointing at its entries, so it needs static
// storage. The flags must match each function's parameters, as the casts hide a mismatch from the
// compiler. The row of nulls ends the table; without it the interpreter would read past the array.
PyMethodDef kHookMethods[] = {
    {"prop_roundtrip", prop_roundtrip, METH_O, nullptr},
    {"prop_debug", prop_debug, METH_O, nullptr},
    {"prop_repr", prop_repr, METH_O, nullptr},
    {"core_accepts_props", core_accepts_props, METH_O, nullptr},
    {"props_roundtrip", props_roundtrip, METH_O, nullptr},
    {"id_array", id_array, METH_O, nullptr},
    {"raise_cpp", raise_cpp, METH_O, nullptr},
    {"bind_probe", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&bind_probe)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"node_view", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&node_view)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"edge_view", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&edge_view)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"edge_inputs", edge_inputs, METH_O, nullptr},
    {"node_inputs_count", node_inputs_count, METH_O, nullptr},
    {"binary_read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&binary_read)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    QV_FASTCALL(dict_set),
    QV_FASTCALL(dict_get),
    QV_FASTCALL(label_scan_views),
    {"collect_views", collect_views, METH_O, nullptr},
    QV_FASTCALL(json_props),
    QV_FASTCALL(utf8_text),
    {"make_result", testing_make_result, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

#undef QV_FASTCALL

// The module object keeps a pointer to this definition, so it must outlive the module and cannot
// be a local variable.
PyModuleDef kHookModule = {PyModuleDef_HEAD_INIT, "quarvelle._testing", nullptr, 0, kHookMethods,
                           nullptr, nullptr, nullptr, nullptr};

}  // namespace

// The second argument is the module API version that this module declares. A failed creation
// returns null, which check_new handles before the caller gets a reference.
PyRef make_testing_module() { return check_new(PyModule_Create2(&kHookModule, 3)); }

}  // namespace quarvelle::py
