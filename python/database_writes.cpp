// The write methods: every call converts all of its arguments first, then becomes exactly one
// coordinator request, so a malformed argument is reported even on a closed database.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "classes.h"
#include "database.h"
#include "prop_convert.h"
#include "result_dict.h"
#include "write_inputs.h"

namespace quarvelle::py {

namespace {

struct PatchResultData {
  std::vector<uint64_t> node_ids;
  std::vector<uint64_t> edge_ids;
};

}  // namespace

template <>
struct ClassTraits<PatchResultData> {
  static constexpr ClassId id = ClassId::PatchResult;
};

namespace {

template <auto Member>
PyObject* patch_ids_getter(PyObject* self, void*) {
  return guarded([&] {
    BorrowHolder holder;
    const PatchResultData& data = borrow_self<PatchResultData>(self, holder);
    return u64_list_to_py(data.*Member).release();
  });
}

PyObject* patch_result_repr(PyObject* self) {
  return guarded([&] {
    BorrowHolder holder;
    const PatchResultData& data = borrow_self<PatchResultData>(self, holder);
    return to_py_str(fmt::format("PatchResult(nodes={}, edges={})", data.node_ids.size(),
                                 data.edge_ids.size()))
        .release();
  });
}

// ---------------------------------------------------------------------------------------------
// Argument conversions

// A props argument: absent or None is empty; otherwise it must be a dict. Only the type is
// checked here; the contents are converted last, after every other argument.
PyObject* props_argument(PyObject* value) {
  if (value == nullptr || value == Py_None) return nullptr;
  extract_argument("props", [&] {
    if (!PyDict_Check(value)) throw_downcast_error(value, kDictKind);
    return 0;
  });
  return value;
}

float weight_argument(PyObject* value) {
  if (value == nullptr) return 1.0f;
  return extract_argument("weight", [&] { return static_cast<float>(extract_f64(value)); });
}

// A non-str sequence, item by item.
std::vector<PyRef> sequence_argument_items(PyObject* value) {
  if (PyUnicode_Check(value)) throw_type_error("Can't extract `str` to `Vec`");
  if (!PySequence_Check(value)) throw_downcast_error(value, kSequenceKind);
  Py_ssize_t size = PySequence_Size(value);
  if (size < 0) throw_pending();
  std::vector<PyRef> items;
  items.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) items.push_back(check_new(PySequence_GetItem(value, i)));
  return items;
}

std::optional<DenseVector> dense_argument(PyObject* value) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  return extract_argument("dense_vector", [&] {
    DenseVector vector;
    for (const PyRef& item : sequence_argument_items(value)) {
      vector.push_back(static_cast<float>(extract_f64(item.get())));
    }
    return vector;
  });
}

std::optional<SparseVector> sparse_argument(PyObject* value) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  return extract_argument("sparse_vector", [&] {
    SparseVector vector;
    for (const PyRef& item : sequence_argument_items(value)) {
      if (!PyTuple_Check(item.get())) throw_downcast_error(item.get(), kTupleKind);
      Py_ssize_t size = PyTuple_Size(item.get());
      if (size != 2) {
        throw_value_error(
            fmt::format("expected tuple of length {}, but got tuple of length {}", 2, size));
      }
      uint32_t dim = extract_u32(PyTuple_GetItem(item.get(), 0));
      float weight = static_cast<float>(extract_f64(PyTuple_GetItem(item.get(), 1)));
      vector.emplace_back(dim, weight);
    }
    return vector;
  });
}

uint64_t id_argument(const char* name, PyObject* value) {
  return extract_argument(name, [&] { return extract_u64(value); });
}

std::optional<int64_t> time_argument(const char* name, PyObject* value) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  return extract_argument(name, [&] { return extract_i64(value); });
}

std::string str_argument(const char* name, PyObject* value) {
  return std::string(extract_argument(name, [&] { return extract_str(value); }));
}

PyObject* list_argument(const char* name, PyObject* value) {
  extract_argument(name, [&] {
    if (!PyList_Check(value)) throw_downcast_error(value, kListKind);
    return 0;
  });
  return value;
}

// Submits one request with the interpreter lock released.
CoreWriteResponse submit_write(PyObject* self, CoreWriteRequest request) {
  DatabaseHandle handle = acquire_engine(self);
  return with_engine(std::move(handle),
                     [&](DatabaseRuntime& rt) { return submit_request(rt, std::move(request)); });
}

template <typename T>
T& reply_as(CoreWriteResponse& reply) {
  T* value = std::get_if<T>(&reply.value);
  if (value == nullptr) throw InternalFailure("coordinator replied with an unexpected kind");
  return *value;
}

// ---------------------------------------------------------------------------------------------
// Methods

constexpr Param kUpsertNodePos[] = {{"labels", true}, {"key", true}};
constexpr Param kUpsertNodeKw[] = {
    {"props", false}, {"weight", false}, {"dense_vector", false}, {"sparse_vector", false}};
constexpr FunctionSignature kUpsertNodeSig{"Quarvelle", "upsert_node", kUpsertNodePos, 0,
                                           kUpsertNodeKw};

PyObject* upsert_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* bound[6];
    bind_fastcall(kUpsertNodeSig, args, nargs, kwnames, bound);
    check_receiver(self, ClassId::Quarvelle);
    NodeInput node;
    node.key = str_argument("key", bound[1]);
    PyObject* props = props_argument(bound[2]);
    node.weight = weight_argument(bound[3]);
    node.dense_vector = dense_argument(bound[4]);
    node.sparse_vector = sparse_argument(bound[5]);
    node.labels = extract_label_args(bound[0], "upsert_node labels");
    node.props = py_dict_to_props(props);
    CoreWriteResponse reply =
        submit_write(self, CoreWriteRequest::UpsertNode{std::move(node)});
    return to_py_u64(reply_as<CoreWriteResponse::Id>(reply).id).release();
  });
}

constexpr Param kUpsertEdgePos[] = {{"from_id", true}, {"to_id", true}, {"label", true}};
constexpr Param kUpsertEdgeKw[] = {
    {"props", false}, {"weight", false}, {"valid_from", false}, {"valid_to", false}};
constexpr FunctionSignature kUpsertEdgeSig{"Quarvelle", "upsert_edge", kUpsertEdgePos, 0,
                                           kUpsertEdgeKw};

PyObject* upsert_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* bound[7];
    bind_fastcall(kUpsertEdgeSig, args, nargs, kwnames, bound);
    check_receiver(self, ClassId::Quarvelle);
    EdgeInput edge;
    edge.from_id = id_argument("from_id", bound[0]);
    edge.to_id = id_argument("to_id", bound[1]);
    edge.label = str_argument("label", bound[2]);
    PyObject* props = props_argument(bound[3]);
    edge.weight = weight_argument(bound[4]);
    edge.valid_from = time_argument("valid_from", bound[5]);
    edge.valid_to = time_argument("valid_to", bound[6]);
    edge.props = py_dict_to_props(props);
    CoreWriteResponse reply =
        submit_write(self, CoreWriteRequest::UpsertEdge{std::move(edge)});
    return to_py_u64(reply_as<CoreWriteResponse::Id>(reply).id).release();
  });
}

constexpr Param kNodeLabelParams[] = {{"node_id", true}, {"label", true}};

template <bool Add>
PyObject* change_node_label(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  static constexpr FunctionSignature sig{"Quarvelle", Add ? "add_node_label" : "remove_node_label",
                                         kNodeLabelParams};
  return guarded([&] {
    PyObject* bound[2];
    bind_fastcall(sig, args, nargs, kwnames, bound);
    check_receiver(self, ClassId::Quarvelle);
    uint64_t node_id = id_argument("node_id", bound[0]);
    std::string label = str_argument("label", bound[1]);
    CoreWriteResponse reply = [&] {
      if constexpr (Add) {
        return submit_write(self, CoreWriteRequest::AddNodeLabel{node_id, std::move(label)});
      } else {
        return submit_write(self, CoreWriteRequest::RemoveNodeLabel{node_id, std::move(label)});
      }
    }();
    return to_py_bool(reply_as<CoreWriteResponse::Changed>(reply).changed).release();
  });
}

constexpr Param kIdParams[] = {{"id", true}};

template <bool Node>
PyObject* delete_record(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr FunctionSignature sig{"Quarvelle", Node ? "delete_node" : "delete_edge",
                                         kIdParams};
  return guarded([&] {
    PyObject* bound[1];
    bind_fastcall(sig, args, nargs, kwnames, bound);
    check_receiver(self, ClassId::Quarvelle);
    uint64_t id = id_argument("id", bound[0]);
    CoreWriteResponse reply = [&] {
      if constexpr (Node) {
        return submit_write(self, CoreWriteRequest::DeleteNode{id});
      } else {
        return submit_write(self, CoreWriteRequest::DeleteEdge{id});
      }
    }();
    reply_as<CoreWriteResponse::Unit>(reply);
    return Py_NewRef(Py_None);
  });
}

constexpr Param kInvalidateParams[] = {{"id", true}, {"valid_to", true}};
constexpr FunctionSignature kInvalidateSig{"Quarvelle", "invalidate_edge", kInvalidateParams};

PyObject* invalidate_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return guarded([&] {
    PyObject* bound[2];
    bind_fastcall(kInvalidateSig, args, nargs, kwnames, bound);
    check_receiver(self, ClassId::Quarvelle);
    uint64_t id = id_argument("id", bound[0]);
    int64_t valid_to = extract_argument("valid_to", [&] { return extract_i64(bound[1]); });
    DatabaseHandle handle = acquire_engine(self);
    std::optional<EdgeViewData> view =
        with_engine(std::move(handle), [&](DatabaseRuntime& rt) -> std::optional<EdgeViewData> {
          CoreWriteResponse reply = submit_request(rt, CoreWriteRequest::InvalidateEdge{id, valid_to});
          auto& edge = reply_as<CoreWriteResponse::Edge>(reply).edge;
          if (!edge) return std::nullopt;
          ReadGuard guard = read_snapshot(rt);
          return edge_view_from_record(std::move(*edge), *guard.view().labels);
        });
    if (!view) return Py_NewRef(Py_None);
    return new_edge_view(std::move(*view)).release();
  });
}

constexpr Param kNodesParams[] = {{"nodes", true}};
constexpr FunctionSignature kBatchNodesSig{"Quarvelle", "batch_upsert_nodes", kNodesParams};
constexpr Param kEdgesParams[] = {{"edges", true}};
constexpr FunctionSignature kBatchEdgesSig{"Quarvelle", "batch_upsert_edges", kEdgesParams};

PyObject* batch_upsert_nodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return guarded([&] {
    PyObject* bound[1];
    bind_fastcall(kBatchNodesSig, args, nargs, kwnames, bound);
    check_receiver(self, ClassId::Quarvelle);
    std::vector<NodeInput> nodes = parse_node_inputs(list_argument("nodes", bound[0]));
    CoreWriteResponse reply =
        submit_write(self, CoreWriteRequest::BatchUpsertNodes{std::move(nodes)});
    return u64_list_to_py(reply_as<CoreWriteResponse::Ids>(reply).ids).release();
  });
}

PyObject* batch_upsert_edges(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return guarded([&] {
    PyObject* bound[1];
    bind_fastcall(kBatchEdgesSig, args, nargs, kwnames, bound);
    check_receiver(self, ClassId::Quarvelle);
    std::vector<EdgeInput> edges = parse_edge_inputs(list_argument("edges", bound[0]));
    CoreWriteResponse reply =
        submit_write(self, CoreWriteRequest::BatchUpsertEdges{std::move(edges)});
    return u64_list_to_py(reply_as<CoreWriteResponse::Ids>(reply).ids).release();
  });
}

// A patch section: absent and None are both empty.
PyRef patch_section(PyObject* patch, const char* key) {
  PyRef value = dict_get_str_key(patch, key);
  if (value && value.get() == Py_None) return PyRef();
  return value;
}

std::vector<EdgeInvalidation> parse_invalidations(PyObject* list) {
  if (!PyList_Check(list)) throw_downcast_error(list, kListKind);
  std::vector<EdgeInvalidation> out;
  out.reserve(static_cast<size_t>(PyList_Size(list)));
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    PyRef entry = PyRef::borrow(PyList_GetItem(list, i));
    if (!PyDict_Check(entry.get())) throw_downcast_error(entry.get(), kDictKind);
    EdgeInvalidation inv;
    PyRef edge_id = dict_get_str_key(entry.get(), "edge_id");
    if (!edge_id) throw missing_edge_id_error();
    inv.edge_id = extract_u64(edge_id.get());
    PyRef valid_to = dict_get_str_key(entry.get(), "valid_to");
    if (!valid_to) throw missing_valid_to_error();
    inv.valid_to = extract_i64(valid_to.get());
    out.push_back(inv);
  }
  return out;
}

constexpr Param kPatchParams[] = {{"patch", true}};
constexpr FunctionSignature kPatchSig{"Quarvelle", "graph_patch", kPatchParams};

PyObject* graph_patch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* bound[1];
    bind_fastcall(kPatchSig, args, nargs, kwnames, bound);
    check_receiver(self, ClassId::Quarvelle);
    PyObject* patch = bound[0];
    extract_argument("patch", [&] {
      if (!PyDict_Check(patch)) throw_downcast_error(patch, kDictKind);
      return 0;
    });
    GraphPatch parsed;
    if (PyRef nodes = patch_section(patch, "upsert_nodes")) {
      if (!PyList_Check(nodes.get())) throw_downcast_error(nodes.get(), kListKind);
      parsed.upsert_nodes = parse_node_inputs(nodes.get());
    }
    if (PyRef edges = patch_section(patch, "upsert_edges")) {
      if (!PyList_Check(edges.get())) throw_downcast_error(edges.get(), kListKind);
      parsed.upsert_edges = parse_edge_inputs(edges.get());
    }
    if (PyRef invalidations = patch_section(patch, "invalidate_edges")) {
      parsed.invalidate_edges = parse_invalidations(invalidations.get());
    }
    if (PyRef ids = patch_section(patch, "delete_node_ids")) {
      parsed.delete_node_ids = extract_id_list(ids.get());
    }
    if (PyRef ids = patch_section(patch, "delete_edge_ids")) {
      parsed.delete_edge_ids = extract_id_list(ids.get());
    }
    CoreWriteResponse reply =
        submit_write(self, CoreWriteRequest::GraphPatch{std::move(parsed)});
    PatchResult& result = reply_as<CoreWriteResponse::Patched>(reply).result;
    return new_object(PatchResultData{std::move(result.node_ids), std::move(result.edge_ids)})
        .release();
  });
}

}  // namespace

ClassSpec patch_result_class_spec() {
  ClassSpec spec = value_class<PatchResultData>(ClassId::PatchResult);
  spec.items = {
      GetterItem{"node_ids", &patch_ids_getter<&PatchResultData::node_ids>},
      GetterItem{"edge_ids", &patch_ids_getter<&PatchResultData::edge_ids>},
      SlotItem{Py_tp_repr, reinterpret_cast<void*>(&patch_result_repr)},
  };
  return spec;
}

void add_write_methods(std::vector<ClassItem>& items) {
  items.push_back(fastcall_method<&upsert_node>(
      "upsert_node",
      "($self, labels, key, *, props=None, weight=1.0, dense_vector=None, sparse_vector=None)"));
  items.push_back(fastcall_method<&upsert_edge>(
      "upsert_edge",
      "($self, from_id, to_id, label, *, props=None, weight=1.0, valid_from=None, valid_to=None)"));
  items.push_back(
      fastcall_method<&change_node_label<true>>("add_node_label", "($self, node_id, label)"));
  items.push_back(
      fastcall_method<&change_node_label<false>>("remove_node_label", "($self, node_id, label)"));
  items.push_back(fastcall_method<&delete_record<true>>("delete_node", "($self, id)"));
  items.push_back(fastcall_method<&delete_record<false>>("delete_edge", "($self, id)"));
  items.push_back(fastcall_method<&invalidate_edge>("invalidate_edge", "($self, id, valid_to)"));
  items.push_back(fastcall_method<&batch_upsert_nodes>("batch_upsert_nodes", "($self, nodes)"));
  items.push_back(fastcall_method<&batch_upsert_edges>("batch_upsert_edges", "($self, edges)"));
  items.push_back(fastcall_method<&graph_patch>("graph_patch", "($self, patch)"));
}

}  // namespace quarvelle::py
