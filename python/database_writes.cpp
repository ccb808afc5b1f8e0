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

// Plain C++ payload of the Python PatchResult object. graph_patch fills both vectors by moving
// them out of the coordinator's reply, so the object doesn't depend on the engine afterwards.
// Deleted and invalidated ids have no place here.
struct PatchResultData {
  std::vector<uint64_t> node_ids;
  std::vector<uint64_t> edge_ids;
};

}  // namespace

// An explicit specialization can't be declared inside an unnamed namespace nested below the
// template's own, so that namespace is closed before this and reopened after it. It also has to
// come before the first code that uses the traits for PatchResultData, which is why it stands
// ahead of the getters.
template <>
struct ClassTraits<PatchResultData> {
  static constexpr ClassId id = ClassId::PatchResult;
};

namespace {

// One body serves both id attributes: the member pointer given as template argument selects
// node_ids or edge_ids. The list is built from the vector at every access and nothing here keeps
// it.
template <auto Member>
PyObject* patch_ids_getter(PyObject* self, void*) {
  return guarded([&] {
    // Declared before the data reference because the borrow has to last until the list has been
    // built; the same holds in patch_result_repr.
    BorrowHolder holder;
    const PatchResultData& data = borrow_self<PatchResultData>(self, holder);
    return u64_list_to_py(data.*Member).release();
  });
}

// Shows counts rather than ids, so the text stays short for large patches: two upserted nodes and
// no edges give "PatchResult(nodes=2, edges=0)".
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


// The converters of the write arguments that only these methods take.
// A props argument: absent or None is empty; otherwise it must be a dict. Only the type is
// checked here; the contents are converted last, after every other argument.
struct PropsArg {
  using type = PyObject*;
  // The text only describes the default; convert never reads it and yields the default itself when
  // value is null. The two have to be changed together, here and in the other argument structs.
  static constexpr const char* default_text = "None";
  static PyObject* convert(const char* name, PyObject* value) {
    if (value == nullptr || value == Py_None) return nullptr;
    return arg_kind::Dict::convert(name, value);
  }
};

// Weights are stored as 32 bits.
struct WeightArg {
  using type = float;
  static constexpr const char* default_text = "1.0";
  static float convert(const char* name, PyObject* value) {
    // Only an absent argument gets the default. Unlike props and the vectors, an explicit None
    // isn't mapped to it and goes on to extract_f64 like any other value.
    if (value == nullptr) return 1.0f;
    // The value is read as a double and then narrowed, so precision is lost at this point: 0.1
    // becomes about 0.10000000149.
    return extract_argument(name, [&] { return static_cast<float>(extract_f64(value)); });
  }
};

struct DenseVectorArg {
  using type = std::optional<DenseVector>;
  static constexpr const char* default_text = "None";
  static std::optional<DenseVector> convert(const char* name, PyObject* value) {
    // nullopt means that no vector was given. An empty sequence takes the other path and yields an
    // optional that holds an empty vector, so the two cases stay distinct in the request.
    if (value == nullptr || value == Py_None) return std::nullopt;
    return extract_argument(name, [&] {
      DenseVector vector;
      for (const PyRef& item : sequence_argument_items(value)) {
        vector.push_back(static_cast<float>(extract_f64(item.get())));
      }
      return vector;
    });
  }
};

// Takes a sequence of pairs and keeps them in input order. Dimensions are neither sorted nor
// checked for duplicates here, so [(7, 0.5), (2, 1.0)] is passed on as it stands.
struct SparseVectorArg {
  using type = std::optional<SparseVector>;
  static constexpr const char* default_text = "None";
  static std::optional<SparseVector> convert(const char* name, PyObject* value) {
    if (value == nullptr || value == Py_None) return std::nullopt;
    return extract_argument(name, [&] {
      SparseVector vector;
      for (const PyRef& item : sequence_argument_items(value)) {
        // The type check comes first because PyTuple_Size and PyTuple_GetItem are meant for tuples
        // only. A two-element list such as [3, 0.5] is therefore rejected, while a tuple subclass
        // passes.
        if (!PyTuple_Check(item.get())) throw_downcast_error(item.get(), kTupleKind);
        Py_ssize_t size = PyTuple_Size(item.get());
        // Checked before either element is fetched, so both indexes below are in range. The entry
        // (3, 0.5, 1) fails with "expected tuple of length 2, but got tuple of length 3".
        if (size != 2) {
          throw_value_error(
              fmt::format("expected tuple of length {}, but got tuple of length {}", 2, size));
        }
        // PyTuple_GetItem returns a borrowed reference, which stays valid because item holds the
        // tuple during the conversion. The dimension is converted before the weight, so its error
        // wins when both are bad.
        uint32_t dim = extract_u32(PyTuple_GetItem(item.get(), 0));
        float weight = static_cast<float>(extract_f64(PyTuple_GetItem(item.get(), 1)));
        vector.emplace_back(dim, weight);
      }
      return vector;
    });
  }
};

using arg_kind::I64;
using arg_kind::Object;
using arg_kind::OptionalI64;
using arg_kind::Str;
using arg_kind::U64;

// Submits one request with the interpreter lock released.
CoreWriteResponse submit_write(PyObject* self, CoreWriteRequest request) {
  // The engine is acquired only here, after the caller has built the complete request. Acquiring
  // it earlier in a method would let a closed database hide an argument error.
  DatabaseHandle handle = acquire_engine(self);
  // The lambda moves the request out of this frame, so it can be run only once. It runs without
  // the interpreter lock and must not touch Python objects; the request therefore has to be pure
  // C++ data by now.
  return with_engine(std::move(handle),
                     [&](DatabaseRuntime& rt) { return submit_request(rt, std::move(request)); });
}

// Returns a reference into the reply, so the caller has to keep the reply in a named variable
// while it uses the result; the non-const parameter keeps temporaries out. A mismatch means that
// request and reply kinds disagree inside the program, not that the user passed something wrong,
// hence InternalFailure.
template <typename T>
T& reply_as(CoreWriteResponse& reply) {
  T* value = std::get_if<T>(&reply.value);
  if (value == nullptr) throw InternalFailure("coordinator replied with an unexpected kind");
  return *value;
}

// ---------------------------------------------------------------------------------------------
// Methods

// The labels are converted after the other arguments (a str or a sequence of str), so that
// their error comes last, as the props contents' does.
constexpr auto kUpsertNode =
    method(ClassId::Quarvelle, "upsert_node", arg<Object>("labels"), arg<Str>("key"),
           kw<PropsArg>("props"), kw<WeightArg>("weight"), kw<DenseVectorArg>("dense_vector"),
           kw<SparseVectorArg>("sparse_vector"))
        .with_doc(R"doc(Create or replace the node that holds `key` under any of `labels`.

A key names at most one node within a label. When a node already holds
(label, key) for one of the labels, it keeps its id and created_at and is
replaced as a whole: labels, props, weight and vectors come only from this
call (a vector left out is gone afterwards). Otherwise a new node is made.

Args:
  labels: str or sequence of str, 1 to 10 distinct label names.
  key: str, at most 65535 UTF-8 bytes; "" is allowed.
  props: dict with str keys, or None for no properties.
  weight: float, default 1.0, stored as a 32-bit float.
  dense_vector: sequence of floats, or None.
  sparse_vector: sequence of (dimension: int, weight: float) tuples, or None.
Returns:
  int, the node id.
Raises:
  TypeError, ValueError: an argument has the wrong form.
  QuarvelleError: the database is closed, or the engine refused the node
    (invalid labels, a key that two requested labels give to different
    nodes, a bad vector).)doc");

// The parameters follow the argument list of kUpsertNode in order and type. Key, weight and
// vectors arrive converted, while labels and props are still Python objects, with props null when
// it was absent or None.
PyObject* upsert_node(PyObject* self, PyObject* labels, std::string key, PyObject* props,
                      float weight, std::optional<DenseVector> dense_vector,
                      std::optional<SparseVector> sparse_vector) {
  NodeInput node;
  node.key = std::move(key);
  node.weight = weight;
  node.dense_vector = std::move(dense_vector);
  node.sparse_vector = std::move(sparse_vector);
  // The order of these two lines decides which error is seen: if both the labels and the contents
  // of props are bad, the labels are reported. Both must stay ahead of submit_write, since they
  // read Python objects.
  node.labels = extract_label_args(labels, "upsert_node labels");
  node.props = py_dict_to_props(props);
  CoreWriteResponse reply = submit_write(self, CoreWriteRequest::UpsertNode{std::move(node)});
  return to_py_u64(reply_as<CoreWriteResponse::Id>(reply).id).release();
}

// Ids are unsigned and times signed 64-bit, so a time before the epoch can be given as a negative
// number while a negative id has no representation.
constexpr auto kUpsertEdge =
    method(ClassId::Quarvelle, "upsert_edge", arg<U64>("from_id"), arg<U64>("to_id"),
           arg<Str>("label"), kw<PropsArg>("props"), kw<WeightArg>("weight"),
           kw<OptionalI64>("valid_from"), kw<OptionalI64>("valid_to"))
        .with_doc(R"doc(Create an edge (or, with edge_uniqueness, replace the edge of the same
from_id, to_id and label, keeping its id and created_at).

Endpoints are not checked. Without edge_uniqueness every call makes a new edge.

Args:
  from_id, to_id: int node ids, unsigned 64-bit.
  label: str, the edge label.
  props: dict with str keys, or None for no properties.
  weight: float, default 1.0, stored as a 32-bit float.
  valid_from: int milliseconds since the epoch, or None for created_at.
  valid_to: int milliseconds since the epoch (exclusive end), or None for an
    open end (2**63-1).
Returns:
  int, the edge id.
Raises:
  TypeError, OverflowError: an argument has the wrong type or range.
  QuarvelleError: the database is closed, or the engine refused the request.)doc");

PyObject* upsert_edge(PyObject* self, uint64_t from_id, uint64_t to_id, std::string label,
                      PyObject* props, float weight, std::optional<int64_t> valid_from,
                      std::optional<int64_t> valid_to) {
  EdgeInput edge;
  edge.from_id = from_id;
  edge.to_id = to_id;
  edge.label = std::move(label);
  edge.weight = weight;
  // An absent bound stays nullopt instead of becoming 0, because 0 is itself a time, the epoch.
  // The defaults named in the doc text are not filled in here.
  edge.valid_from = valid_from;
  edge.valid_to = valid_to;
  // Converted last, once the plain arguments are in place, so an error in the dict's contents
  // comes after all the others.
  edge.props = py_dict_to_props(props);
  CoreWriteResponse reply = submit_write(self, CoreWriteRequest::UpsertEdge{std::move(edge)});
  return to_py_u64(reply_as<CoreWriteResponse::Id>(reply).id).release();
}

// One description serves both methods; Add picks the Python name and the doc text covers both.
template <bool Add>
constexpr auto kChangeNodeLabel =
    method(ClassId::Quarvelle, Add ? "add_node_label" : "remove_node_label",
           arg<U64>("node_id"), arg<Str>("label"))
        .with_doc(R"doc(Add a label to (add_node_label) or remove one from (remove_node_label) an
existing node; everything else of the node is kept.

Args:
  node_id: int, unsigned 64-bit.
  label: str, the label name.
Returns:
  True when the node's labels changed, False when they already were so.
Raises:
  QuarvelleError: the database is closed, the node does not exist, the
    node would have more than 10 labels or none, or another node holds the
    node's key under the added label.)doc");

template <bool Add>
PyObject* change_node_label(PyObject* self, uint64_t node_id, std::string label) {
  // The lambda is called on the spot so that reply can be initialised from either branch. The two
  // request types differ, and if constexpr compiles only the one selected by Add.
  CoreWriteResponse reply = [&] {
    if constexpr (Add) {
      return submit_write(self, CoreWriteRequest::AddNodeLabel{node_id, std::move(label)});
    } else {
      return submit_write(self, CoreWriteRequest::RemoveNodeLabel{node_id, std::move(label)});
    }
  }();
  return to_py_bool(reply_as<CoreWriteResponse::Changed>(reply).changed).release();
}

template <bool Node>
constexpr auto kDeleteRecord =
    method(ClassId::Quarvelle, Node ? "delete_node" : "delete_edge", arg<U64>("id"))
        .with_doc(R"doc(Delete a node (with its incident edges valid now) or an edge, by id. An
unknown id is not an error.

Args:
  id: int, unsigned 64-bit.
Returns:
  None.
Raises:
  QuarvelleError: the database is closed, or the engine refused the request.)doc");

// Node selects the request type in the same way as Add does in change_node_label. No lookup is
// made beforehand, so the id is passed on whether or not it exists.
template <bool Node>
PyObject* delete_record(PyObject* self, uint64_t id) {
  CoreWriteResponse reply = [&] {
    if constexpr (Node) {
      return submit_write(self, CoreWriteRequest::DeleteNode{id});
    } else {
      return submit_write(self, CoreWriteRequest::DeleteEdge{id});
    }
  }();
  // Called for its check alone: the reply carries no data, but a reply of another kind must still
  // raise instead of being returned as success.
  reply_as<CoreWriteResponse::Unit>(reply);
  return Py_NewRef(Py_None);
}

constexpr auto kInvalidateEdge =
    method(ClassId::Quarvelle, "invalidate_edge", arg<U64>("id"), arg<I64>("valid_to"))
        .with_doc(R"doc(Set the end of an edge's validity window; the rest of the edge is kept.

Args:
  id: int edge id, unsigned 64-bit.
  valid_to: int milliseconds since the epoch (exclusive end); not compared
    with valid_from or now.
Returns:
  EdgeView of the updated edge, or None when no such edge exists.
Raises:
  QuarvelleError: the database is closed, or the engine refused the request.)doc");

// Doesn't go through submit_write, because the reply needs a second step with the runtime: the
// edge record has to be joined with the label table before it can be shown as a view.
PyObject* invalidate_edge(PyObject* self, uint64_t id, int64_t valid_to) {
  DatabaseHandle handle = acquire_engine(self);
  // The lambda hands back plain C++ data, and the Python object is made only after with_engine has
  // returned and the interpreter lock is held again. Its return type is spelled out because
  // nullopt and EdgeViewData would otherwise not deduce to one type.
  std::optional<EdgeViewData> view =
      with_engine(std::move(handle), [&](DatabaseRuntime& rt) -> std::optional<EdgeViewData> {
        CoreWriteResponse reply = submit_request(rt, CoreWriteRequest::InvalidateEdge{id, valid_to});
        auto& edge = reply_as<CoreWriteResponse::Edge>(reply).edge;
        // An empty edge in the reply means that the id matched nothing. It is passed out as
        // nullopt and becomes None below, not an error.
        if (!edge) return std::nullopt;
        // The guard has to stay alive while the view is built, since the labels are read through
        // it. The snapshot is taken after the write has been answered, not before.
        ReadGuard guard = read_snapshot(rt);
        return edge_view_from_record(std::move(*edge), *guard.view().labels);
      });
  if (!view) return Py_NewRef(Py_None);
  return new_edge_view(std::move(*view)).release();
}

constexpr auto kBatchUpsertNodes =
    method(ClassId::Quarvelle, "batch_upsert_nodes", arg<arg_kind::List>("nodes"))
        .with_doc(R"doc(Upsert many nodes as one atomic write, each as upsert_node() does.

Args:
  nodes: list of dicts with "labels" (a sequence of str, not a str) and
    "key" (str), and optionally "props" (dict or None), "weight" (float),
    "dense_vector" and "sparse_vector".
Returns:
  list of int, the node ids in input order.
Raises:
  TypeError, ValueError: an entry has the wrong form (nothing is written).
  QuarvelleError: the database is closed, or the engine refused the request.)doc");

PyObject* batch_upsert_nodes(PyObject* self, PyObject* nodes) {
  // The whole list is parsed before anything is submitted, so a bad entry at the end stops the
  // entries before it as well. An empty list isn't treated specially and is still sent as a
  // request.
  std::vector<NodeInput> inputs = parse_node_inputs(nodes);
  CoreWriteResponse reply =
      submit_write(self, CoreWriteRequest::BatchUpsertNodes{std::move(inputs)});
  return u64_list_to_py(reply_as<CoreWriteResponse::Ids>(reply).ids).release();
}

constexpr auto kBatchUpsertEdges =
    method(ClassId::Quarvelle, "batch_upsert_edges", arg<arg_kind::List>("edges"))
        .with_doc(R"doc(Upsert many edges as one atomic write, each as upsert_edge() does.

Args:
  edges: list of dicts with "from_id", "to_id" (int) and "label" (str), and
    optionally "props" (dict or None), "weight" (float), "valid_from" and
    "valid_to" (int milliseconds or None).
Returns:
  list of int, the edge ids in input order.
Raises:
  TypeError, ValueError: an entry has the wrong form (nothing is written).
  QuarvelleError: the database is closed, or the engine refused the request.)doc");

PyObject* batch_upsert_edges(PyObject* self, PyObject* edges) {
  // The argument is already known to be a list, through arg_kind::List. graph_patch calls the same
  // parser with a dict value and so has to check the type itself.
  std::vector<EdgeInput> inputs = parse_edge_inputs(edges);
  CoreWriteResponse reply =
      submit_write(self, CoreWriteRequest::BatchUpsertEdges{std::move(inputs)});
  return u64_list_to_py(reply_as<CoreWriteResponse::Ids>(reply).ids).release();
}

// A patch section: absent and None are both empty.
PyRef patch_section(PyObject* patch, const char* key) {
  PyRef value = dict_get_str_key(patch, key);
  // The empty PyRef tests as false, so the if statements in graph_patch skip the section without
  // asking whether its key was absent or None.
  if (value && value.get() == Py_None) return PyRef();
  return value;
}

// Turns a list of dicts into EdgeInvalidation values, in list order and with duplicates kept.
// [{"edge_id": 7, "valid_to": 1000}] gives one entry {7, 1000}, while {"edge_id": 7} alone throws
// the missing valid_to error. Keys other than these two are not looked at.
std::vector<EdgeInvalidation> parse_invalidations(PyObject* list) {
  if (!PyList_Check(list)) throw_downcast_error(list, kListKind);
  std::vector<EdgeInvalidation> out;
  out.reserve(static_cast<size_t>(PyList_Size(list)));
  // The size is read again on each pass instead of reusing the reserved count, so the index stays
  // within the list even if its length changes while an entry is converted.
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    PyRef entry = PyRef::borrow(PyList_GetItem(list, i));
    if (!PyDict_Check(entry.get())) throw_downcast_error(entry.get(), kDictKind);
    EdgeInvalidation inv;
    PyRef edge_id = dict_get_str_key(entry.get(), "edge_id");
    // Only an absent key counts as missing. A key present with the value None goes on to the
    // number conversion, unlike a None section in the patch itself.
    if (!edge_id) throw missing_edge_id_error();
    inv.edge_id = extract_u64(edge_id.get());
    PyRef valid_to = dict_get_str_key(entry.get(), "valid_to");
    if (!valid_to) throw missing_valid_to_error();
    inv.valid_to = extract_i64(valid_to.get());
    out.push_back(inv);
  }
  return out;
}

constexpr auto kGraphPatch = method(ClassId::Quarvelle, "graph_patch", arg<arg_kind::Dict>("patch"))
        .with_doc(R"doc(Apply node and edge upserts, edge invalidations and deletions as one atomic write.

Args:
  patch: dict; each key may be absent or None, other keys are ignored:
    "upsert_nodes": list of node dicts, as for batch_upsert_nodes();
    "upsert_edges": list of edge dicts, as for batch_upsert_edges();
    "invalidate_edges": list of {"edge_id": int, "valid_to": int ms};
    "delete_node_ids", "delete_edge_ids": sequences of int ids.
Returns:
  PatchResult with the ids of the upserted nodes and edges.
Raises:
  TypeError, ValueError: a section has the wrong form (nothing is written).
  QuarvelleError: the database is closed, or the engine refused the request.)doc");

// Sections are parsed in a fixed order: node upserts, edge upserts, invalidations, node ids, edge
// ids. The first bad one ends the call, so a patch with faults in both "upsert_edges" and
// "delete_node_ids" reports the edges. An empty dict still submits a request.
PyObject* graph_patch(PyObject* self, PyObject* patch) {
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
    // No list check is needed at this point, because parse_invalidations makes it itself.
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
  // The result is a reference into reply, so the ids are moved out while reply is still alive.
  return new_object(PatchResultData{std::move(result.node_ids), std::move(result.edge_ids)})
      .release();
}

}  // namespace

// Defined outside the unnamed namespace so that other source files can call it, although the
// payload type stays private to this one.
ClassSpec patch_result_class_spec() {
  ClassSpec spec = value_class<PatchResultData>(ClassId::PatchResult);
  spec.items = {
      GetterItem{"node_ids", &patch_ids_getter<&PatchResultData::node_ids>, "list of int, the ids of the upserted nodes, in patch order."},
      GetterItem{"edge_ids", &patch_ids_getter<&PatchResultData::edge_ids>, "list of int, the ids of the upserted edges, in patch order."},
      SlotItem{Py_tp_repr, reinterpret_cast<void*>(&patch_result_repr)},
  };
  return spec;
}

// Appends to the caller's list without clearing it. Each entry ties a description to the function
// that takes its converted arguments, so an argument added to one has to be added to the other at
// the same position.
void add_write_methods(std::vector<ClassItem>& items) {
  items.push_back(method_item<kUpsertNode, &upsert_node>());
  items.push_back(method_item<kUpsertEdge, &upsert_edge>());
  // The flag must be the same on both sides: the description's flag chooses the Python name, the
  // function's flag the request. With mixed flags the code would still compile, and add_node_label
  // would remove labels. The delete pairs below follow the same rule.
  items.push_back(method_item<kChangeNodeLabel<true>, &change_node_label<true>>());
  items.push_back(method_item<kChangeNodeLabel<false>, &change_node_label<false>>());
  items.push_back(method_item<kDeleteRecord<true>, &delete_record<true>>());
  items.push_back(method_item<kDeleteRecord<false>, &delete_record<false>>());
  items.push_back(method_item<kInvalidateEdge, &invalidate_edge>());
  items.push_back(method_item<kBatchUpsertNodes, &batch_upsert_nodes>());
  items.push_back(method_item<kBatchUpsertEdges, &batch_upsert_edges>());
  items.push_back(method_item<kGraphPatch, &graph_patch>());
}

}  // namespace quarvelle::py
