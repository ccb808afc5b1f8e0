// quarvelle._testing.make_result(class_name, fields): builds a result object from a dict of its
// stored fields, for the result classes whose producing methods do not exist yet. Engine codes
// (index kind and state, compaction phase, finding kind) are given as numbers, so the hook goes
// through the same naming the methods use.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "classes.h"
#include "results.h"
#include "testing_hooks.h"

namespace quarvelle::py {
namespace {

// Reads typed values out of one dict by field name. It borrows the dict, and the pointers it hands
// out are borrowed too, so the dict has to stay alive and unchanged while they are in use.
class Fields {
 public:
  explicit Fields(PyObject* dict) : dict_(dict) {
    // Nested converters build a Fields from a list item, so this also refuses a list item that is
    // not a dict.
    if (!PyDict_Check(dict)) throw_downcast_error(dict, kDictKind);
  }

  // For required fields: a missing key and a None value both raise KeyError, because find folds
  // them into null.
  PyObject* get(const char* key) const {
    PyObject* value = find(key);
    if (value == nullptr) throw_error(PyExc_KeyError, key);
    return value;
  }
  // Absent or None.
  PyObject* find(const char* key) const {
    // PyDict_GetItemString returns null for a missing key without setting an exception, so absence
    // can be tested here quietly.
    PyObject* value = PyDict_GetItemString(dict_, key);
    return value == Py_None ? nullptr : value;
  }

  uint64_t u64(const char* key) const { return extract_u64(get(key)); }
  uint32_t u32(const char* key) const { return extract_u32(get(key)); }
  int64_t i64(const char* key) const { return extract_i64(get(key)); }
  double f64(const char* key) const { return extract_f64(get(key)); }
  bool flag(const char* key) const { return extract_bool(get(key)); }
  std::string str(const char* key) const { return std::string(extract_str(get(key))); }
  std::optional<uint64_t> opt_u64(const char* key) const {
    PyObject* v = find(key);
    // v is tested as a pointer, so a field holding 0 gives an optional with 0 in it, not nullopt.
    return v ? std::optional(extract_u64(v)) : std::nullopt;
  }
  std::optional<double> opt_f64(const char* key) const {
    PyObject* v = find(key);
    return v ? std::optional(extract_f64(v)) : std::nullopt;
  }
  std::optional<std::string> opt_str(const char* key) const {
    PyObject* v = find(key);
    return v ? std::optional(std::string(extract_str(v))) : std::nullopt;
  }
  // The items of a list field; an absent field is empty.
  std::vector<PyObject*> items(const char* key) const {
    std::vector<PyObject*> out;
    PyObject* list = find(key);
    if (list == nullptr) return out;
    if (!PyList_Check(list)) throw_downcast_error(list, kListKind);
    // PyList_GetItem gives a borrowed reference, so the vector relies on the list to keep its
    // items alive.
    for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) out.push_back(PyList_GetItem(list, i));
    return out;
  }
  // Converts the items in list order; the first one that fails ends the conversion by exception. T
  // stands first so that callers can name it and leave F to be deduced.
  template <typename T, typename F>
  std::vector<T> list(const char* key, F&& convert) const {
    std::vector<T> out;
    for (PyObject* item : items(key)) out.push_back(convert(item));
    return out;
  }
  std::vector<uint64_t> u64_list(const char* key) const {
    return list<uint64_t>(key, [](PyObject* o) { return extract_u64(o); });
  }

 private:
  PyObject* dict_;
};

// A copy of the value of an existing object of the class.
template <typename T>
T value_of(PyObject* obj) {
  // Has to come before instance_of, which reads obj as an instance of the class.
  check_receiver(obj, ClassTraits<T>::id);
  return instance_of<T>(obj)->value;
}

// node_id and label are stored as Python objects in this class, so they are made here. Braced
// values are evaluated left to right, so with two fields missing the first in this order is
// reported.
NeighborEntryData neighbor_entry(PyObject* dict) {
  Fields f(dict);
  return {to_py_u64(f.u64("node_id")), f.u64("edge_id"), to_py_str(f.str("label")), f.f64("weight"),
          f.i64("valid_from"), f.i64("valid_to")};
}

TraversalHitData traversal_hit(PyObject* dict) {
  Fields f(dict);
  TraversalHitData hit;
  hit.node_id = f.u64("node_id");
  hit.depth = f.u32("depth");
  hit.via_edge_id = f.opt_u64("via_edge_id");
  hit.score = f.opt_f64("score");
  return hit;
}

// Values are matched to members by position, and from_id and to_id are read as the same type, so a
// swap would compile unnoticed.
ExportEdgeData export_edge(PyObject* dict) {
  Fields f(dict);
  return {f.u64("from_id"), f.u64("to_id"), f.u32("edge_label_index"), f.opt_f64("weight")};
}

PprApproxMetaData ppr_approx(PyObject* dict) {
  Fields f(dict);
  return {f.f64("residual_tolerance"), f.u64("pushes"), f.f64("max_remaining_residual")};
}

ComponentScrubFindingData scrub_finding(PyObject* dict) {
  Fields f(dict);
  // The code is given as a number that must fit uint8_t, 0 to 255, and is stored as the name
  // scrub_finding_name gives it.
  return {f.str("component_kind"), scrub_finding_name(static_cast<uint8_t>(f.u32("finding_type"))),
          f.str("detail")};
}

SegmentScrubResultData segment_scrub(PyObject* dict) {
  Fields f(dict);
  return {f.u64("segment_id"), f.u64("components_ok"), f.u64("bytes_digested"),
          f.list<ComponentScrubFindingData>("findings", scrub_finding)};
}

// Callers pass the result of find, so a missing or None field arrives as null and gives no pairs.
std::vector<std::pair<std::string, uint64_t>> aliases(PyObject* dict) {
  std::vector<std::pair<std::string, uint64_t>> out;
  if (dict == nullptr) return out;
  // PyDict_Next needs pos to start at 0 and the dict to keep its size during the walk. Key and
  // value are borrowed; pairs come out in insertion order.
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    out.emplace_back(std::string(extract_str(key)), extract_u64(value));
  }
  return out;
}

IndexInfo index_info(const Fields& f) {
  IndexInfo info;
  info.index_id = f.u64("index_id");
  info.label = f.str("label");
  info.prop_key = f.str("prop_key");
  // The cast takes the number as it is, so kind and state must be numbers of existing enumerators.
  info.kind = static_cast<SecondaryIndexKind>(f.u32("kind"));
  info.state = static_cast<SecondaryIndexState>(f.u32("state"));
  info.last_error = f.opt_str("last_error");
  return info;
}

// Tries the class names in turn; the branch that matches reads its fields and returns. Keys a
// branch does not read are ignored, so a misspelt optional field counts as absent, while a
// misspelt required one raises KeyError.
PyRef make(std::string_view name, PyObject* dict) {
  const Fields f(dict);
  if (name == "NeighborEntry") return new_object(neighbor_entry(dict));
  if (name == "TraversalHit") return new_object(traversal_hit(dict));
  if (name == "ExportEdge") return new_object(export_edge(dict));
  if (name == "PprApproxMeta") return new_object(ppr_approx(dict));
  if (name == "Subgraph") {
    // Nodes and edges are given as existing view objects, not as dicts; value_of copies the data
    // out, so one view can be used in several results.
    return new_object(SubgraphData{f.list<NodeViewData>("nodes", value_of<NodeViewData>),
                                   f.list<EdgeViewData>("edges", value_of<EdgeViewData>)});
  }
  if (name == "ShortestPath") {
    return new_object(ShortestPathData{f.u64_list("nodes"), f.u64_list("edges"), f.f64("total_cost")});
  }
  if (name == "AdjacencyExport") {
    AdjacencyExportData data;
    data.node_ids = f.u64_list("node_ids");
    data.node_labels = f.list<std::string>("node_labels", [](PyObject* o) { return std::string(extract_str(o)); });
    // A list of lists: [[0,2],[1]] gives vectors of two and one positions. items checks the outer
    // list, so the inner ones need their own check, which refuses None as well.
    data.node_label_indexes = f.list<std::vector<uint32_t>>("node_label_indexes", [](PyObject* o) {
      std::vector<uint32_t> positions;
      if (!PyList_Check(o)) throw_downcast_error(o, kListKind);
      for (Py_ssize_t i = 0; i < PyList_Size(o); ++i) positions.push_back(extract_u32(PyList_GetItem(o, i)));
      return positions;
    });
    data.edge_labels = f.list<std::string>("edge_labels", [](PyObject* o) { return std::string(extract_str(o)); });
    data.edges = f.list<ExportEdgeData>("edges", export_edge);
    return new_object(std::move(data));
  }
  if (name == "VectorHit") return new_object(VectorHitData{f.u64("node_id"), f.f64("score")});
  if (name == "PprResult") {
    PprResultData data;
    data.node_ids = f.u64_list("node_ids");
    data.scores = f.list<double>("scores", [](PyObject* o) { return extract_f64(o); });
    data.iterations = f.u32("iterations");
    data.converged = f.flag("converged");
    // approx is a nested dict. Whether it is present decides the algorithm name below, so the
    // caller cannot pass a name that disagrees with it.
    if (PyObject* meta = f.find("approx")) data.approx = ppr_approx(meta);
    data.algorithm = data.approx ? "approx" : "exact";
    return new_object(std::move(data));
  }
  if (name == "NodePageResult") {
    return new_object(NodePageResultData{f.list<NodeViewData>("items", value_of<NodeViewData>),
                                         f.opt_u64("next_cursor")});
  }
  if (name == "EdgePageResult") {
    return new_object(EdgePageResultData{f.list<EdgeViewData>("items", value_of<EdgeViewData>),
                                         f.opt_u64("next_cursor")});
  }
  if (name == "NeighborPageResult") {
    return new_object(NeighborPageResultData{f.list<NeighborEntryData>("items", neighbor_entry),
                                             f.opt_u64("next_cursor")});
  }
  if (name == "IdPageResult") {
    return new_object(IdPageResultData{make_shared_ids(f.u64_list("items")), f.opt_u64("next_cursor")});
  }
  if (name == "TraversalPageResult") {
    // The cursor of this class is an object and not a number as in the id pages, so it starts as
    // nullopt and is copied from a given cursor object.
    TraversalPageResultData data{f.list<TraversalHitData>("items", traversal_hit), std::nullopt};
    if (PyObject* cursor = f.find("next_cursor")) data.next_cursor = value_of<TraversalCursorData>(cursor);
    return new_object(std::move(data));
  }
  if (name == "PropertyRangePageResult") {
    PropertyRangePageResultData data{make_shared_ids(f.u64_list("items")), std::nullopt};
    if (PyObject* cursor = f.find("next_cursor")) {
      data.next_cursor = value_of<PropertyRangeCursorData>(cursor);
    }
    return new_object(std::move(data));
  }
  if (name == "NodePropertyIndexInfo") return new_object(make_property_index_info(index_info(f)));
  if (name == "EdgePropertyIndexInfo") {
    // Wraps the same index info in a type of its own, so the edge class differs from the node
    // class although both hold the same data.
    return new_object(EdgePropertyIndexInfoData{make_property_index_info(index_info(f))});
  }
  if (name == "SegmentInfo") {
    return new_object(SegmentInfoData{f.u64("id"), f.u64("node_count"), f.u64("edge_count")});
  }
  if (name == "CompactionStats") {
    // Filled as the engine's struct and passed through compaction_stats_data, so that conversion
    // runs here too.
    CompactionStats stats;
    stats.segments_merged = f.u64("segments_merged");
    stats.nodes_kept = f.u64("nodes_kept");
    stats.nodes_removed = f.u64("nodes_removed");
    stats.edges_kept = f.u64("edges_kept");
    stats.edges_removed = f.u64("edges_removed");
    stats.duration_ms = f.u64("duration_ms");
    stats.output_segment_id = f.u64("output_segment_id");
    stats.nodes_auto_pruned = f.u64("nodes_auto_pruned");
    stats.edges_auto_pruned = f.u64("edges_auto_pruned");
    return new_object(compaction_stats_data(stats));
  }
  if (name == "CompactionProgress") {
    return new_object(CompactionProgressData{
        compaction_phase_name(static_cast<uint8_t>(f.u32("phase"))), f.u64("segments_processed"),
        f.u64("total_segments"), f.u64("records_processed"), f.u64("total_records")});
  }
  if (name == "ComponentScrubFinding") return new_object(scrub_finding(dict));
  if (name == "SegmentScrubResult") return new_object(segment_scrub(dict));
  if (name == "ScrubReport") {
    // The totals are taken as given and not summed from segments, so they need not agree with it.
    return new_object(ScrubReportData{f.u64("total_components_checked"), f.u64("total_components_ok"),
                                      f.u64("total_components_failed"), f.u64("total_bytes_digested"),
                                      f.u64("duration_ms"),
                                      f.list<SegmentScrubResultData>("segments", segment_scrub)});
  }
  if (name == "TxnCommitResult") {
    TxnCommitResult result;
    result.node_ids = f.u64_list("node_ids");
    result.edge_ids = f.u64_list("edge_ids");
    result.node_aliases = aliases(f.find("node_aliases"));
    result.edge_aliases = aliases(f.find("edge_aliases"));
    return new_object(txn_commit_result_data(std::move(result)));
  }
  throw_value_error(fmt::format("no test constructor for {}", name));
}

}  // namespace

PyObject* testing_make_result(PyObject*, PyObject* args) {
  return guarded([&] {
    PyObject* name = nullptr;
    PyObject* fields = nullptr;
    // Exactly two positional arguments; both pointers are borrowed from args, which stays alive
    // until the call returns.
    if (!PyArg_UnpackTuple(args, "make_result", 2, 2, &name, &fields)) throw_pending();
    if (!PyDict_Check(fields)) throw_downcast_error(fields, kDictKind);
    return make(extract_str(name), fields).release();
  });
}

}  // namespace quarvelle::py
