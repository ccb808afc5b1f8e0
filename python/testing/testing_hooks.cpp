/*
 * Builds the quarvelle_testing extension module, through which Python tests reach the binding's
 * converters, parsers, dict setters and view builders directly. A typical hook turns its Python
 * arguments into C++ values, passes them to the code under test, and renders the result back as
 * plain Python values or raises the failure as a Python error. Hooks registered with function_def
 * get arguments already bound from a constexpr declaration, while many of the single-argument ones
 * take the raw object and run their body in guarded. Import must first fetch and adopt the shared
 * type table of the main module, because the hooks create its objects and the process-wide
 * switches act through that table.
 */
#include "testing_hooks.h"

#include <exception>
#include <initializer_list>
#include <optional>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "core/numeric.h"
#include "core/prop_codec.h"
#include "manifest/label_registry.h"
#include "arguments.h"
#include "id_array.h"
#include "json_props_reader.h"
#include "method_decl.h"
#include "node_collect.h"
#include "prop_convert.h"
#include "query_requests.h"
#include "result_dict.h"
#include "views.h"
#include "write_inputs.h"

namespace quarvelle::py {
namespace {

using arg_kind::I64;
using arg_kind::Object;
using arg_kind::OptionalObject;
using arg_kind::U64;

// Runs both conversions back to back, Python to PropValue and PropValue to Python, so a test sees
// what a value becomes after one trip through the engine's type.
PyObject* prop_roundtrip(PyObject*, PyObject* value) {
  return guarded([&] { return prop_value_to_py(py_to_prop_value(value)).release(); });
}

// The engine's debug text of a converted value, which shows the variant (Bool vs Int).
PyObject* prop_debug(PyObject*, PyObject* value) {
  return guarded([&] { return to_py_str(prop_value_debug(py_to_prop_value(value))).release(); });
}

// None takes the same path as an absent props argument: it is passed on as a null pointer, not as
// an object. A value that is neither None nor a dict is refused before any conversion.
PyObject* props_roundtrip(PyObject*, PyObject* value) {
  return guarded([&] {
    if (value != Py_None && !PyDict_Check(value)) throw_downcast_error(value, kDictKind);
    return props_to_py_dict(py_dict_to_props(value == Py_None ? nullptr : value)).release();
  });
}

// Converts a props dict and runs the log writer's own nesting check on the result.
PyObject* core_accepts_props(PyObject*, PyObject* value) {
  // Unlike props_roundtrip, None is refused here. The hook returns True or raises, so a nesting
  // failure reaches the test as an exception and never as False.
  return guarded([&] {
    if (!PyDict_Check(value)) throw_downcast_error(value, kDictKind);
    check_prop_map_nesting(py_dict_to_props(value));
    return to_py_bool(true).release();
  });
}

PyObject* prop_repr(PyObject*, PyObject* value) {
  return guarded([&] { return to_py_str(prop_value_repr_text(py_to_prop_value(value))).release(); });
}

// Accepts any iterable, not just a list. Order and duplicates are kept, so [3, 3, 1] gives three
// ids, and an empty iterable gives an empty array.
PyObject* id_array(PyObject*, PyObject* value) {
  return guarded([&] {
    std::vector<uint64_t> ids;
    PyRef iter = check_new(PyObject_GetIter(value));
    while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) ids.push_back(extract_u64(item.get()));
    // PyIter_Next returns null both at the end and when the iterator raises, so the pending error
    // must be checked after the loop. Without this, a generator that fails halfway would look like
    // a shorter input.
    if (PyErr_Occurred()) throw_pending();
    return new_id_array(make_shared_ids(std::move(ids))).release();
  });
}

// Throws one C++ exception per kind so that tests can see how guarded translates it. The explicit
// PyObject* return type is needed because no path returns a value from which the lambda's type
// could be deduced.
PyObject* raise_cpp(PyObject*, PyObject* value) {
  return guarded([&]() -> PyObject* {
    std::string_view kind = extract_str(value);
    if (kind == "engine") throw EngineError::invalid_operation("refused by the engine");
    if (kind == "closed") throw EngineError::database_closed();
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind == "logic") throw std::logic_error("broken invariant");
    // An int is not derived from std::exception, so only a catch-all handler can take it.
    if (kind == "other") throw 42;
    throw_value_error(fmt::format("unknown failure kind {}", kind));
  });
}

// A function with every shape of parameter the binder handles.
constexpr auto kBindProbe =
    function("bind_probe", posonly<Object>("a"), arg<Object>("b"), arg<Object>("c"),
             arg<OptionalObject>("d"), kw<Object>("e"), kw<OptionalObject>("f"));

// Returns the six parameters as bound, in declaration order. A null pointer becomes None, so from
// Python an argument that arrived as null looks the same as one that holds None.
PyObject* bind_probe(PyObject*, PyObject* a, PyObject* b, PyObject* c, PyObject* d, PyObject* e,
                     PyObject* f) {
  PyObject* bound[6] = {a, b, c, d, e, f};
  PyRef tuple = check_new(PyTuple_New(6));
  for (Py_ssize_t i = 0; i < 6; ++i) {
    // PyTuple_SetItem takes over a reference, while the parameters are only borrowed from the
    // caller, hence the new reference for each slot.
    PyTuple_SetItem(tuple.get(), i, Py_NewRef(bound[i] != nullptr ? bound[i] : Py_None));
  }
  return tuple.release();
}

// Node and edge views as a read would build them from a stored record: the input dict parsed as
// a batch item, the weight stored as 32 bits and widened again.
PyRef single_item_list(PyObject* item) {
  // The batch parsers take a list, so one dict is wrapped to go through the same parsing as a real
  // batch. PyList_SetItem takes over the reference it is given, so a new one is made and the
  // caller keeps its own.
  PyRef list = check_new(PyList_New(1));
  PyList_SetItem(list.get(), 0, Py_NewRef(item));
  return list;
}

// Argument converter for the binder that produces a parsed Input in place of a raw object. The
// parser is a template parameter, so nodes and edges share this code.
template <typename Input, std::vector<Input> (*Parse)(PyObject*)>
struct InputArg {
  using type = Input;
  static Input convert(const char*, PyObject* value) {
    // The temporary list lives until the end of this statement, which covers the whole parse. The
    // item is moved out into the return value before the temporary vector is destroyed. This
    // relies on the parser returning one item for a one-item list, since front() on an empty
    // vector is undefined.
    return std::move(Parse(single_item_list(value).get()).front());
  }
};
using NodeInputArg = InputArg<NodeInput, &parse_node_inputs>;
using EdgeInputArg = InputArg<EdgeInput, &parse_edge_inputs>;

constexpr auto kNodeView = function("node_view", arg<NodeInputArg>("input"), arg<U64>("id"),
                                    arg<I64>("created_at"), arg<I64>("updated_at"));
constexpr auto kEdgeView = function("edge_view", arg<EdgeInputArg>("input"), arg<U64>("id"),
                                    arg<I64>("created_at"), arg<I64>("updated_at"));

// The input arrives by value, already parsed by NodeInputArg, so its strings, vectors and props
// can be moved into the view without a copy. The id and timestamps come from the caller because an
// input dict stands for a record that has not been stored yet.
PyObject* node_view(PyObject*, NodeInput input, uint64_t id, int64_t created_at,
                    int64_t updated_at) {
  NodeViewData view;
  view.id = id;
  view.created_at = created_at;
  view.updated_at = updated_at;
  view.labels = std::move(input.labels);
  view.key = std::move(input.key);
  // Widening does not bring back digits lost at 32 bits: a weight given as 0.1 shows as
  // 0.10000000149011612, and tests must compare against that. 0.5 is exact in both widths.
  view.weight = static_cast<double>(input.weight);
  view.dense_vector = std::move(input.dense_vector);
  view.sparse_vector = std::move(input.sparse_vector);
  view.props = std::move(input.props);
  return new_node_view(std::move(view)).release();
}

PyObject* edge_view(PyObject*, EdgeInput input, uint64_t id, int64_t created_at,
                    int64_t updated_at) {
  EdgeViewData view;
  view.id = id;
  view.created_at = created_at;
  view.updated_at = updated_at;
  view.from_id = input.from_id;
  view.to_id = input.to_id;
  view.label = std::move(input.label);
  view.weight = static_cast<double>(input.weight);
  // A missing start of validity falls back to the creation time, and a missing end to
  // kOpenValidTo. With created_at 100 and neither field given, the view is valid from 100 with an
  // open end. An explicit 0 is a present value and is kept.
  view.valid_from = input.valid_from.value_or(view.created_at);
  view.valid_to = input.valid_to.value_or(kOpenValidTo);
  view.props = std::move(input.props);
  return new_edge_view(std::move(view)).release();
}

// Parses a list of edge dicts and returns (from_id, to_id, label, weight, valid_from, valid_to)
// tuples, so the optional fields show as None.
PyObject* edge_inputs(PyObject*, PyObject* value) {
  // The tuples carry a seventh item after valid_to: the props as a dict. Unlike edge_view, this
  // hook fills in no defaults for the validity fields, so a test can tell an omitted field from a
  // given one.
  return guarded([&] {
    if (!PyList_Check(value)) throw_downcast_error(value, kListKind);
    std::vector<EdgeInput> inputs = parse_edge_inputs(value);
    // The slots of a new list start as null and are filled in order. If a conversion throws
    // midway, the PyRef frees the partly filled list, which CPython allows.
    PyRef list = check_new(PyList_New(static_cast<Py_ssize_t>(inputs.size())));
    for (size_t i = 0; i < inputs.size(); ++i) {
      const EdgeInput& e = inputs[i];
      auto opt = [](const std::optional<int64_t>& v) { return v ? to_py_i64(*v) : PyRef::borrow(Py_None); };
      PyRef from = to_py_u64(e.from_id), to = to_py_u64(e.to_id), label = to_py_str(e.label);
      PyRef weight = to_py_f64(e.weight), vf = opt(e.valid_from), vt = opt(e.valid_to);
      PyRef props = props_to_py_dict(e.props);
      // PyTuple_Pack takes its own references, so the locals above still release theirs at the end
      // of each pass. PyList_SetItem then takes over the single reference to the new tuple.
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i),
                     check(PyTuple_Pack(7, from.get(), to.get(), label.get(), weight.get(),
                                        vf.get(), vt.get(), props.get())));
    }
    return list.release();
  });
}

// Returns only the number of parsed nodes, so a test can check that a batch is accepted or refused
// without building any views.
PyObject* node_inputs_count(PyObject*, PyObject* value) {
  return guarded([&] {
    if (!PyList_Check(value)) throw_downcast_error(value, kListKind);
    return to_py_u64(parse_node_inputs(value).size()).release();
  });
}

// Reads a buffer by a list of steps ("u16", "u32", "f32" or a byte count) and returns the values
// and the final offset; the first failing step raises.
constexpr auto kBinaryRead = function("binary_read", arg<Object>("buffer"), arg<Object>("steps"));

// The reader starts at offset 0 and is shared by all steps, so each step reads from where the one
// before it stopped. The values read before a failing step are dropped with the list, and the test
// sees only the error.
PyObject* binary_read(PyObject*, PyObject* buffer_arg, PyObject* steps_arg) {
  if (!PyBytes_Check(buffer_arg)) throw_downcast_error(buffer_arg, "bytes");
  char* data = nullptr;
  Py_ssize_t size = 0;
  // Asking for the size as well as the pointer lets the buffer contain zero bytes; without a size
  // argument CPython would refuse them. The reader only points into the bytes object, which the
  // caller's reference keeps alive for the whole call.
  check_status(PyBytes_AsStringAndSize(buffer_arg, &data, &size));
  BinaryBatchReader reader{{reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size)}, 0};
  PyRef values = check_new(PyList_New(0));
  PyRef iter = check_new(PyObject_GetIter(steps_arg));
  while (PyRef step = PyRef::steal(PyIter_Next(iter.get()))) {
    PyRef value;
    if (PyUnicode_Check(step.get())) {
      std::string_view kind = extract_str(step.get());
      if (kind == "u16") value = to_py_u64(read_binary_u16(reader));
      else if (kind == "u32") value = to_py_u64(read_binary_u32(reader));
      else if (kind == "f32") value = to_py_f64(read_binary_f32(reader));
      else throw_value_error("unknown step");
    } else {
      // A step that is not a string is taken as an unsigned byte count. The bytes read are copied
      // into a new Python object, so the result does not depend on the input buffer.
      auto bytes = read_binary_bytes(reader, extract_u64(step.get()));
      value = check_new(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                  static_cast<Py_ssize_t>(bytes.size())));
    }
    check_status(PyList_Append(values.get(), value.get()));
  }
  // Separates an iterator that failed from one that ended, as PyIter_Next returns null for both.
  if (PyErr_Occurred()) throw_pending();
  PyRef offset = to_py_u64(reader.offset);
  return check(PyTuple_Pack(2, values.get(), offset.get()));
}

// Calls the result-dict setter named by `kind` with `value` converted to its argument type; None
// stands for an absent optional.
constexpr auto kDictSet = function("dict_set", arg<Object>("dict"), arg<Object>("kind"), arg<Object>("key"), arg<Object>("value"));

// Converts a list item by item, in order, and stops at the first item whose conversion throws.
// Only a real list or a subclass passes; a tuple is refused. The converter gets a borrowed
// reference and must take its own if it keeps the object.
template <typename T, typename F>
std::vector<T> list_items(PyObject* list, F&& convert) {
  if (!PyList_Check(list)) throw_downcast_error(list, kListKind);
  std::vector<T> items;
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) items.push_back(convert(PyList_GetItem(list, i)));
  return items;
}

// Expects exactly a pair such as (3, 0.5), giving index 3 and weight 0.5. The weight stays a
// double here; callers narrow it where the setter needs 32 bits.
std::pair<uint32_t, double> index_weight_of(PyObject* item) {
  if (!PyTuple_Check(item) || PyTuple_Size(item) != 2) throw_downcast_error(item, kTupleKind);
  return {extract_u32(PyTuple_GetItem(item, 0)), extract_f64(PyTuple_GetItem(item, 1))};
}

// Each branch picks the C++ type that its setter takes, so the conversion errors come from the
// extract functions and the stored result from the setter. Returns True once the setter has run;
// an unknown kind raises a ValueError.
PyObject* dict_set(PyObject*, PyObject* dict_arg, PyObject* kind_arg, PyObject* key_arg, PyObject* value_arg) {
  PyObject* dict = dict_arg;
  std::string_view kind = extract_str(kind_arg);
  std::string_view key = extract_str(key_arg);
  PyObject* value = value_arg;
  // Only the opt_ kinds, dense_vector and sparse_vector look at this flag. For the other kinds
  // None goes to the normal conversion like any other value.
  const bool absent = value == Py_None;
  auto str_of = [](PyObject* o) { return std::string(extract_str(o)); };
  auto f64s = [&] { return list_items<double>(value, extract_f64); };
  if (kind == "string") {
    dict_set_string(dict, key, str_of(value));
  } else if (kind == "opt_string") {
    dict_set_opt_string(dict, key, absent ? std::nullopt : std::optional(str_of(value)));
  } else if (kind == "string_list") {
    dict_set_string_list(dict, key, list_items<std::string>(value, str_of));
  } else if (kind == "static_string_list") {
    // The pointers are taken only after the vector of strings is complete, since growing it could
    // move short strings and leave earlier pointers dangling. The strings must also outlive the
    // setter call, which is why they are held in a local.
    std::vector<std::string> texts = list_items<std::string>(value, str_of);
    std::vector<const char*> pointers;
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
    // The range is checked before the cast, which would otherwise wrap: 255 is stored, while 256
    // raises an overflow error instead of becoming 0.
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
    std::optional<SparseVector> vector;
    if (!absent) {
      // Makes the vector present before any item is added, so an empty list is passed as an empty
      // vector and only None as an absent one.
      vector.emplace();
      for (auto [index, weight] : list_items<std::pair<uint32_t, double>>(value, index_weight_of)) {
        // Weights are narrowed to 32 bits here, so 0.1 reaches the setter as the nearest float.
        // The sparse_vector_list branch below passes its weights on as doubles.
        vector->emplace_back(index, static_cast<float>(weight));
      }
    }
    dict_set_sparse_vector(dict, key, std::move(vector));
  } else if (kind == "sparse_vector_list") {
    dict_set_sparse_vector_list(dict, key,
                                list_items<std::pair<uint32_t, double>>(value, index_weight_of));
  } else {
    throw_value_error(fmt::format("unknown setter {}", kind));
  }
  return to_py_bool(true).release();
}

// (found, value) of dict_get_str_key.
constexpr auto kDictGet = function("dict_get", arg<Object>("dict"), arg<Object>("key"));

// The flag separates a missing key from a stored None: the first gives (False, None), the second
// (True, None). It must be computed before the null value is replaced by None on the next line.
PyObject* dict_get(PyObject*, PyObject* dict_arg, PyObject* key_arg) {
  if (!PyDict_Check(dict_arg)) throw_downcast_error(dict_arg, kDictKind);
  PyRef value = dict_get_str_key(dict_arg, extract_str(key_arg));
  PyRef found = to_py_bool(static_cast<bool>(value));
  if (!value) value = PyRef::borrow(Py_None);
  return check(PyTuple_Pack(2, found.get(), value.get()));
}

// Node records of a label scan as (id, [label ids], key) tuples, with a catalog made from an
// {id: name} dict.
constexpr auto kLabelScanViews = function("label_scan_views", arg<Object>("records"), arg<Object>("label_id"), arg<Object>("names"));

// Converts everything to C++ values first, then runs the collection without the interpreter lock,
// then builds the Python list with the lock held again. Nothing used in the unlocked part may
// refer to a Python object.
PyObject* label_scan_views(PyObject*, PyObject* records_arg, PyObject* label_id_arg, PyObject* names_arg) {
  std::vector<NodeRecord> records = list_items<NodeRecord>(records_arg, [](PyObject* item) {
    if (!PyTuple_Check(item) || PyTuple_Size(item) != 3) throw_downcast_error(item, kTupleKind);
    NodeRecord record;
    record.id = extract_u64(PyTuple_GetItem(item, 0));
    std::vector<uint32_t> ids = list_items<uint32_t>(PyTuple_GetItem(item, 1), extract_u32);
    // The ids are passed in the order the test gave them, with no sorting here, so each tuple must
    // list its label ids in ascending order.
    record.labels = NodeLabelSet::from_sorted_unchecked(ids);
    record.key = std::string(extract_str(PyTuple_GetItem(item, 2)));
    record.weight = 0.5f;
    return record;
  });
  uint32_t label_id = extract_u32(label_id_arg);
  if (!PyDict_Check(names_arg)) throw_downcast_error(names_arg, kDictKind);
  // An ordered map of owned strings: PyDict_Next lends its keys and values, and the catalog is
  // used after the interpreter lock is released, so the names are copied here.
  absl::btree_map<uint32_t, std::string> names;
  Py_ssize_t pos = 0;
  PyObject *id = nullptr, *name = nullptr;
  while (PyDict_Next(names_arg, &pos, &id, &name)) names[extract_u32(id)] = extract_str(name);
  LabelCatalog catalog;
  catalog.node_ids_to_names = LabelIdTable::build(names);
  std::vector<NodeViewData> views;
  {
    // The collection is engine-side work; it runs without the interpreter lock as a method
    // body would.
    std::exception_ptr failure;
    // This macro opens a block that the matching one closes, so views and failure must be declared
    // before it to be visible afterwards. An exception that left the block would skip taking the
    // lock back, so it is caught, kept, and rethrown only once the lock is held.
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
}

// Per-node results: an int is a view with that id, a str an engine error with that message.
PyObject* collect_views(PyObject*, PyObject* value) {
  return guarded([&] {
    using Result = std::expected<NodeViewData, EngineError>;
    // Builds one success or error per item, in list order. For example, [7, "boom"] becomes a view
    // with id 7 and key "k7", followed by an engine error with the text "boom". Any item that is
    // not a string must convert to an unsigned id.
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
constexpr auto kJsonProps = function("json_props", arg<Object>("text"), arg<Object>("kind"), arg<OptionalObject>("reference"));

// The kind only chooses the error wrapper: "edge" gives the edge message, and any other text gives
// the node one. The parse itself is the same for both. A reference argument that arrives as null
// counts as false.
PyObject* json_props(PyObject*, PyObject* text_arg, PyObject* kind_arg, PyObject* reference_arg) {
  if (!PyBytes_Check(text_arg)) throw_downcast_error(text_arg, "bytes");
  auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AsString(text_arg));
  const std::span<const uint8_t> text(data, static_cast<size_t>(PyBytes_Size(text_arg)));
  const bool edge = extract_str(kind_arg) == "edge";
  const bool reference = reference_arg != nullptr && extract_bool(reference_arg);
  PropValue converted;
  try {
    JsonPropsReader reader;
    // Both readers give a PropValue that is shown by the same debug function below, so a
    // difference in the output comes from the parse and not from the display.
    converted = reference ? reference_json_to_prop_value(text)
                          : json_text_to_prop_value(reader, text);
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so this handler must come first. Otherwise running
    // out of memory would be reported as invalid property JSON.
    throw;
  } catch (const std::exception& error) {
    throw edge ? invalid_edge_props_json_error(error) : invalid_node_props_json_error(error);
  }
  return to_py_str(prop_value_debug(converted)).release();
}

// The text of a byte string read as a node key or label, or its UTF-8 error.
constexpr auto kUtf8Text = function("utf8_text", arg<Object>("data"), arg<Object>("kind"));

// The kind is read only when decoding fails. "label" gives the label error, and any other text
// gives the key error.
PyObject* utf8_text(PyObject*, PyObject* data_arg, PyObject* kind_arg) {
  if (!PyBytes_Check(data_arg)) throw_downcast_error(data_arg, "bytes");
  auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AsString(data_arg));
  auto decoded = decode_utf8({data, static_cast<size_t>(PyBytes_Size(data_arg))});
  if (!decoded) {
    throw extract_str(kind_arg) == "label" ? invalid_node_label_utf8_error(decoded.error())
                                           : invalid_node_key_utf8_error(decoded.error());
  }
  return to_py_str(*decoded).release();
}

// The loaded quarvelle module's table, taken over when this module is made.
const SharedTypes* g_shared = nullptr;

// Turns the parallel steps of a write request on or off for the whole process; returns the
// previous setting.
PyObject* set_parallel_write_steps_hook(PyObject*, PyObject* enabled) {
  const int flag = PyObject_IsTrue(enabled);
  if (flag < 0) throw_pending();
  // The old setting is read before the new one is written, so a test can put it back when it
  // finishes.
  const bool before = g_shared->parallel_write_steps();
  g_shared->set_parallel_write_steps(flag != 0);
  return PyBool_FromLong(before ? 1 : 0);
}

// Holds the engine's wall clock at a number of milliseconds (None lets it run again).
PyObject* set_fixed_clock_hook(PyObject*, PyObject* ms) {
  if (ms == Py_None) {
    g_shared->set_fixed_clock(std::nullopt);
  } else {
    const long long value = PyLong_AsLongLong(ms);
    // -1 is both a valid time and the error result of PyLong_AsLongLong, so only a pending Python
    // error marks a failure.
    if (value == -1 && PyErr_Occurred()) throw_pending();
    g_shared->set_fixed_clock(value);
  }
  Py_RETURN_NONE;
}

// Holds every background compaction of the process before it opens its inputs (False lets them
// go on): flushes published meanwhile land beside a running compaction.
PyObject* hold_background_compactions_hook(PyObject*, PyObject* held) {
  const int flag = PyObject_IsTrue(held);
  if (flag < 0) throw_pending();
  g_shared->hold_background_compactions(flag != 0);
  Py_RETURN_NONE;
}

// Parsed node and edge query requests as plain Python values, so that a test can compare the
// whole parse: a dict of the query's fields, each filter node a tuple whose first item names
// its variant ("eq", "in", "range", "exists", "missing", "updated_at", "weight", "valid_at",
// "valid_from", "valid_to", "and", "or", "not"). Property values are shown by their debug text
// (Int(1), Float(1.0)), property bounds by their text form (Excluded(Int(5))).
PyRef tuple_of(std::initializer_list<PyRef> items) {
  // The elements of an initializer_list are const and cannot be moved out. Each slot therefore
  // gets a new reference for PyTuple_SetItem to take over, and the PyRefs in the list release
  // their own.
  PyRef tuple = check_new(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (const PyRef& item : items) PyTuple_SetItem(tuple.get(), i++, Py_NewRef(item.get()));
  return tuple;
}

// An absent value becomes None; a present one goes through the converter, which must return a
// PyRef. This keeps absent apart from zero or empty: a limit of 0 would show as 0, not None.
template <typename T, typename Convert>
PyRef optional_py(const std::optional<T>& value, Convert&& convert) {
  return value ? convert(*value) : PyRef::borrow(Py_None);
}

// An open end shows as None, so a valid_to filter with only an upper limit of 50 gives
// ("valid_to", None, 50).
PyRef time_window(const char* name, std::optional<int64_t> lower, std::optional<int64_t> upper) {
  return tuple_of({to_py_str(name), optional_py(lower, to_py_i64), optional_py(upper, to_py_i64)});
}

PyRef bound_text(const std::optional<PropertyBound>& bound) {
  return optional_py(bound, [](const PropertyBound& end) {
    std::string text;
    append_range_bound(text, end);
    return to_py_str(text);
  });
}

// Renders a node or an edge filter by recursion over its variant. For example, a negated existence
// test on "a" becomes ("not", ("exists", "a")), and an "and" holds its children as a list in query
// order. The recursion is as deep as the filter is nested.
template <typename Filter>
PyRef render_filter(const Filter& filter) {
  return std::visit(
      [](const auto& node) -> PyRef {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, FilterPropertyEquals>) {
          return tuple_of({to_py_str("eq"), to_py_str(node.key),
                           to_py_str(prop_value_debug(node.value))});
        } else if constexpr (std::is_same_v<T, FilterPropertyIn>) {
          std::vector<std::string> values;
          for (const PropValue& value : node.values) values.push_back(prop_value_debug(value));
          return tuple_of({to_py_str("in"), to_py_str(node.key), to_py_field(values)});
        } else if constexpr (std::is_same_v<T, FilterPropertyRange>) {
          return tuple_of({to_py_str("range"), to_py_str(node.key), bound_text(node.lower),
                           bound_text(node.upper)});
        } else if constexpr (std::is_same_v<T, FilterPropertyExists>) {
          return tuple_of({to_py_str("exists"), to_py_str(node.key)});
        } else if constexpr (std::is_same_v<T, FilterPropertyMissing>) {
          return tuple_of({to_py_str("missing"), to_py_str(node.key)});
        } else if constexpr (std::is_same_v<T, FilterUpdatedAtRange>) {
          return time_window("updated_at", node.lower_ms, node.upper_ms);
        } else if constexpr (std::is_same_v<T, EdgeFilter::WeightRange>) {
          // The weight limits are 32-bit floats, so a limit of 0.1 shows as 0.10000000149011612
          // here too.
          auto widen = [](float v) { return to_py_f64(static_cast<double>(v)); };
          return tuple_of({to_py_str("weight"), optional_py(node.lower, widen),
                           optional_py(node.upper, widen)});
        } else if constexpr (std::is_same_v<T, EdgeFilter::ValidAt>) {
          return tuple_of({to_py_str("valid_at"), to_py_i64(node.epoch_ms)});
        } else if constexpr (std::is_same_v<T, EdgeFilter::ValidFromRange>) {
          return time_window("valid_from", node.lower_ms, node.upper_ms);
        } else if constexpr (std::is_same_v<T, EdgeFilter::ValidToRange>) {
          return time_window("valid_to", node.lower_ms, node.upper_ms);
        } else if constexpr (std::is_same_v<T, typename Filter::Not>) {
          return tuple_of({to_py_str("not"), render_filter(node.child())});
        } else {
          // What is left must be And or Or. The assertion turns a new filter variant without a
          // branch of its own into a compile error, where it would otherwise be rendered as "or".
          static_assert(std::is_same_v<T, typename Filter::And> ||
                        std::is_same_v<T, typename Filter::Or>);
          PyRef children = check_new(PyList_New(0));
          for (const Filter& child : node.children) {
            // PyList_Append takes its own reference, so the temporary child can be released at the
            // end of the statement.
            check_status(PyList_Append(children.get(), render_filter(child).get()));
          }
          return tuple_of({to_py_str(std::is_same_v<T, typename Filter::And> ? "and" : "or"),
                           children});
        }
      },
      filter.node());
}

template <typename Filter>
void set_filter(PyObject* dict, const std::optional<Filter>& filter) {
  // The template argument is spelled out because a bare function template name gives optional_py
  // nothing to deduce its converter type from. A query without a filter stores None under the key.
  dict_set_object(dict, "filter", optional_py(filter, render_filter<Filter>));
}

// Shows the request after parsing, with the defaults the parser filled in, so a test can check
// fields it did not pass. A missing label filter is None; a present one is a nested dict of labels
// and mode.
PyObject* parse_node_query(PyObject*, PyObject* request) {
  return guarded([&] {
    NodeQuery query = parse_node_query_request(request);
    PyRef out = check_new(PyDict_New());
    PyRef label_filter = optional_py(query.label_filter, [](const NodeLabelFilter& filter) {
      PyRef dict = check_new(PyDict_New());
      dict_set_string_list(dict.get(), "labels", filter.labels);
      dict_set_string(dict.get(), "mode", filter.mode == LabelFilterMode::Any ? "any" : "all");
      return dict;
    });
    dict_set_object(out.get(), "label_filter", std::move(label_filter));
    dict_set_u64_list(out.get(), "ids", query.ids);
    dict_set_string_list(out.get(), "keys", query.keys);
    set_filter(out.get(), query.filter);
    dict_set_opt_u64(out.get(), "limit", query.limit);
    dict_set_opt_u64(out.get(), "after", query.after);
    dict_set_bool(out.get(), "allow_full_scan", query.allow_full_scan);
    return out.release();
  });
}

// The edge counterpart of parse_node_query: one optional label in place of the label filter, and
// separate id lists for source, target and either endpoint.
PyObject* parse_edge_query(PyObject*, PyObject* request) {
  return guarded([&] {
    EdgeQuery query = parse_edge_query_request(request);
    PyRef out = check_new(PyDict_New());
    dict_set_opt_string(out.get(), "label", query.label);
    dict_set_u64_list(out.get(), "ids", query.ids);
    dict_set_u64_list(out.get(), "from_ids", query.from_ids);
    dict_set_u64_list(out.get(), "to_ids", query.to_ids);
    dict_set_u64_list(out.get(), "endpoint_ids", query.endpoint_ids);
    set_filter(out.get(), query.filter);
    dict_set_opt_u64(out.get(), "limit", query.limit);
    dict_set_opt_u64(out.get(), "after", query.after);
    dict_set_bool(out.get(), "allow_full_scan", query.allow_full_scan);
    return out.release();
  });
}

// The flags must match each function's real signature, as CPython picks the call form from them
// alone. The keyword functions take three parameters, so they are cast to PyCFunction; the step
// through void (*)() avoids the compiler's warning about mismatched function types. The all-null
// entry ends the table and must stay last.
PyMethodDef kHookMethods[] = {
    {"prop_roundtrip", prop_roundtrip, METH_O, nullptr},
    {"prop_debug", prop_debug, METH_O, nullptr},
    {"prop_repr", prop_repr, METH_O, nullptr},
    {"core_accepts_props", core_accepts_props, METH_O, nullptr},
    {"props_roundtrip", props_roundtrip, METH_O, nullptr},
    {"id_array", id_array, METH_O, nullptr},
    {"raise_cpp", raise_cpp, METH_O, nullptr},
    function_def<kBindProbe, &bind_probe>(),
    function_def<kNodeView, &node_view>(),
    function_def<kEdgeView, &edge_view>(),
    {"edge_inputs", edge_inputs, METH_O, nullptr},
    {"node_inputs_count", node_inputs_count, METH_O, nullptr},
    function_def<kBinaryRead, &binary_read>(),
    function_def<kDictSet, &dict_set>(),
    function_def<kDictGet, &dict_get>(),
    function_def<kLabelScanViews, &label_scan_views>(),
    {"collect_views", collect_views, METH_O, nullptr},
    function_def<kJsonProps, &json_props>(),
    function_def<kUtf8Text, &utf8_text>(),
    {"make_result", testing_make_result, METH_VARARGS, nullptr},
    {"parse_node_query", parse_node_query, METH_O, nullptr},
    {"parse_edge_query", parse_edge_query, METH_O, nullptr},
    {"parse_graph_row", testing_parse_graph_row, METH_O, nullptr},
    {"lower_graph_row", testing_lower_graph_row, METH_O, nullptr},
    {"parse_graph_pipeline", testing_parse_graph_pipeline, METH_O, nullptr},
    {"validate_graph_pipeline", testing_validate_graph_pipeline, METH_O, nullptr},
    {"pipeline_shape", testing_pipeline_shape, METH_O, nullptr},
    {"gql_request", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(testing_gql_request)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"lower_gql", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(testing_lower_gql)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"graph_row_request_text", testing_graph_row_request_text, METH_O, nullptr},
    {"pipeline_request_text", testing_pipeline_request_text, METH_O, nullptr},
    {"set_parallel_write_steps", set_parallel_write_steps_hook, METH_O, nullptr},
    {"set_fixed_clock", set_fixed_clock_hook, METH_O, nullptr},
    {"hold_background_compactions", hold_background_compactions_hook, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// CPython keeps pointers to this definition and its method table, so both have static storage and
// outlive the module object.
PyModuleDef kHookModule = {PyModuleDef_HEAD_INIT, "quarvelle_testing", nullptr, 0, kHookMethods,
                           nullptr, nullptr, nullptr, nullptr};

// Holds its own reference to the module once created, so the module lives until the process ends.
PyObject* g_hooks_module = nullptr;

PyObject* init_hooks_module() {
  // A repeated init call returns the same module with a new reference for the caller, and does not
  // adopt the type table a second time.
  if (g_hooks_module != nullptr) return Py_NewRef(g_hooks_module);
  // Importing quarvelle first makes its classes; the hooks then build and raise those objects.
  auto* shared = static_cast<const SharedTypes*>(PyCapsule_Import(kSharedTypesCapsule, 0));
  if (shared == nullptr) throw_pending();
  // The table is adopted before the module is created, so no hook can run without the shared
  // types. If creation then fails, g_hooks_module is still null and a later import goes through
  // all the steps again.
  adopt_shared_types(*shared);
  g_shared = shared;
  PyRef module = check_new(PyModule_Create2(&kHookModule, 3));
  // Two references are needed: this one for the global and the one released below to the import
  // machinery.
  g_hooks_module = Py_NewRef(module.get());
  return module.release();
}

}  // namespace
}  // namespace quarvelle::py

// The entry point CPython looks up by name, which must match the module name. guarded keeps a C++
// exception from crossing into the interpreter's C code.
extern "C" PyMODINIT_FUNC PyInit_quarvelle_testing() {
  return quarvelle::py::guarded([] { return quarvelle::py::init_hooks_module(); });
}
