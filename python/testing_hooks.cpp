#include "testing_hooks.h"

#include <fmt/format.h>

#include "core/engine_error.h"
#include "core/prop_codec.h"
#include "id_array.h"
#include "prop_convert.h"
#include "views.h"
#include "write_inputs.h"

namespace quarvelle::py {
namespace {

PyObject* prop_roundtrip(PyObject*, PyObject* value) {
  return guarded([&] { return prop_value_to_py(py_to_prop_value(value)).release(); });
}

// The engine's debug text of a converted value, which shows the variant (Bool vs Int).
PyObject* prop_debug(PyObject*, PyObject* value) {
  return guarded([&] { return to_py_str(prop_value_debug(py_to_prop_value(value))).release(); });
}

PyObject* props_roundtrip(PyObject*, PyObject* value) {
  return guarded([&] {
    if (value != Py_None && !PyDict_Check(value)) throw_downcast_error(value, kDictKind);
    return props_to_py_dict(py_dict_to_props(value == Py_None ? nullptr : value)).release();
  });
}

// Converts a props dict and runs the log writer's own nesting check on the result.
PyObject* core_accepts_props(PyObject*, PyObject* value) {
  return guarded([&] {
    if (!PyDict_Check(value)) throw_downcast_error(value, kDictKind);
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
    PyRef iter = check_new(PyObject_GetIter(value));
    while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) ids.push_back(extract_u64(item.get()));
    if (PyErr_Occurred()) throw_pending();
    return new_id_array(make_shared_ids(std::move(ids))).release();
  });
}

PyObject* raise_cpp(PyObject*, PyObject* value) {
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
    PyObject* bound[6];
    bind_fastcall(kProbe, args, nargs, kwnames, bound);
    PyRef tuple = check_new(PyTuple_New(6));
    for (Py_ssize_t i = 0; i < 6; ++i) {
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

PyRef single_item_list(PyObject* item) {
  PyRef list = check_new(PyList_New(1));
  PyList_SetItem(list.get(), 0, Py_NewRef(item));
  return list;
}

PyObject* node_view(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* bound[4];
    bind_fastcall(kNodeViewSig, args, nargs, kwnames, bound);
    NodeInput input = std::move(parse_node_inputs(single_item_list(bound[0]).get()).front());
    NodeViewData view;
    view.id = extract_argument("id", [&] { return extract_u64(bound[1]); });
    view.created_at = extract_argument("created_at", [&] { return extract_i64(bound[2]); });
    view.updated_at = extract_argument("updated_at", [&] { return extract_i64(bound[3]); });
    view.labels = std::move(input.labels);
    view.key = std::move(input.key);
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
    check_status(PyBytes_AsStringAndSize(bound[0], &data, &size));
    BinaryBatchReader reader{{reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size)}, 0};
    PyRef values = check_new(PyList_New(0));
    PyRef iter = check_new(PyObject_GetIter(bound[1]));
    while (PyRef step = PyRef::steal(PyIter_Next(iter.get()))) {
      PyRef value;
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
    if (PyErr_Occurred()) throw_pending();
    PyRef offset = to_py_u64(reader.offset);
    return check(PyTuple_Pack(2, values.get(), offset.get()));
  });
}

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
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kHookModule = {PyModuleDef_HEAD_INIT, "quarvelle._testing", nullptr, 0, kHookMethods,
                           nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyRef make_testing_module() { return check_new(PyModule_Create2(&kHookModule, 3)); }

}  // namespace quarvelle::py
