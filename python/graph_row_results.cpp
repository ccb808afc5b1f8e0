/*
 * Turns the engine's result values and pages into Python objects. A page goes through
 * graph_row_page_to_dict, which takes the column names from PageColumnNames and passes the rows,
 * nested or flat, to the one row builder, rows_to_py. That builder makes repeated ids and whole
 * numbers share an int and gives other kinds to graph_row_value_to_py, which recurses through
 * lists, maps and graph elements. New objects are held in PyRef until a container takes them over,
 * so an exception part-way drops what was already built.
 */
#include "graph_row_results.h"

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "result_dict.h"

namespace quarvelle::py {
namespace {

PyRef new_dict() { return check_new(PyDict_New()); }

// Calls graph_row_value_to_py for each value, and that function comes back here for a nested map,
// so a map in a list in a map is converted by mutual recursion to its full depth.
PyRef props_to_dict(const RowMap& props) {
  PyRef dict = new_dict();
  for (const auto& [key, value] : props) dict_set_object(dict.get(), key, graph_row_value_to_py(value));
  return dict;
}

// The slots of the new list start out as null. A caller must fill all n of them before the list
// reaches Python code; if a conversion throws first, dropping the half-filled list is fine, as
// lists accept null slots when freed.
PyRef sized_list(size_t n) { return check_new(PyList_New(static_cast<Py_ssize_t>(n))); }

PyRef u64_list(const std::vector<uint64_t>& ids) {
  PyRef list = sized_list(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    // PyList_SetItem takes over the reference it is given, hence release(): keeping the PyRef as
    // well would drop the same reference twice. The other list loops here follow the same rule.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), to_py_u64(ids[i]).release());
  }
  return list;
}

// The keys of element dictionaries, made once: every node, edge and path value sets them.
namespace element_key {
FixedKey kCreatedAt("created_at");
FixedKey kEdgeIds("edge_ids");
FixedKey kEdges("edges");
FixedKey kFromId("from_id");
FixedKey kId("id");
FixedKey kKey("key");
FixedKey kLabel("label");
FixedKey kLabels("labels");
FixedKey kNodeIds("node_ids");
FixedKey kNodes("nodes");
FixedKey kProps("props");
FixedKey kToId("to_id");
FixedKey kUpdatedAt("updated_at");
FixedKey kValidFrom("valid_from");
FixedKey kValidTo("valid_to");
FixedKey kWeight("weight");
}  // namespace element_key

}  // namespace

// A field that was not loaded leaves its key out instead of setting None, so callers can tell "not
// loaded" from "loaded but empty": labels loaded with no entries give "labels": [], labels not
// loaded give no "labels" key. Keys appear in the order of the statements below, since dicts keep
// insertion order.
PyRef graph_node_value_to_dict(const GraphNodeValue& v) {
  PyRef dict = new_dict();
  if (v.id) dict_set_object(dict.get(), element_key::kId, to_py_u64(*v.id));
  if (v.labels) {
    PyRef list = sized_list(v.labels->size());
    for (size_t i = 0; i < v.labels->size(); ++i) {
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), to_py_str((*v.labels)[i]).release());
    }
    dict_set_object(dict.get(), element_key::kLabels, std::move(list));
  }
  if (v.key) dict_set_object(dict.get(), element_key::kKey, to_py_str(*v.key));
  if (v.props) dict_set_object(dict.get(), element_key::kProps, props_to_dict(*v.props));
  if (v.weight) dict_set_object(dict.get(), element_key::kWeight, to_py_f64(static_cast<double>(*v.weight)));
  if (v.created_at) dict_set_object(dict.get(), element_key::kCreatedAt, to_py_i64(*v.created_at));
  if (v.updated_at) dict_set_object(dict.get(), element_key::kUpdatedAt, to_py_i64(*v.updated_at));
  if (v.dense_vector) {
    // The vector is copied into doubles because the list helper is given a vector of its own to
    // consume, while v is const and stays as it was.
    std::vector<double> values(v.dense_vector->begin(), v.dense_vector->end());
    dict_set_dense_vector_list(dict.get(), "dense_vector", std::move(values));
  }
  if (v.sparse_vector) {
    std::vector<std::pair<uint32_t, double>> values;
    values.reserve(v.sparse_vector->size());
    for (const auto& [dim, weight] : *v.sparse_vector) values.emplace_back(dim, static_cast<double>(weight));
    dict_set_sparse_vector_list(dict.get(), "sparse_vector", std::move(values));
  }
  return dict;
}

// Follows the same rule as nodes: only fields that hold a value become keys. Validity bounds are
// tested separately, so an edge may show "valid_from" without "valid_to".
PyRef graph_edge_value_to_dict(const GraphEdgeValue& v) {
  PyRef dict = new_dict();
  if (v.id) dict_set_object(dict.get(), element_key::kId, to_py_u64(*v.id));
  if (v.from) dict_set_object(dict.get(), element_key::kFromId, to_py_u64(*v.from));
  if (v.to) dict_set_object(dict.get(), element_key::kToId, to_py_u64(*v.to));
  if (v.label) dict_set_object(dict.get(), element_key::kLabel, to_py_str(*v.label));
  if (v.props) dict_set_object(dict.get(), element_key::kProps, props_to_dict(*v.props));
  if (v.weight) dict_set_object(dict.get(), element_key::kWeight, to_py_f64(static_cast<double>(*v.weight)));
  if (v.created_at) dict_set_object(dict.get(), element_key::kCreatedAt, to_py_i64(*v.created_at));
  if (v.updated_at) dict_set_object(dict.get(), element_key::kUpdatedAt, to_py_i64(*v.updated_at));
  if (v.valid_from) dict_set_object(dict.get(), element_key::kValidFrom, to_py_i64(*v.valid_from));
  if (v.valid_to) dict_set_object(dict.get(), element_key::kValidTo, to_py_i64(*v.valid_to));
  return dict;
}

// The two id lists are set for every path, even when empty. "nodes" and "edges" are added only if
// the elements were loaded, and their entries are converted by the functions for single nodes and
// edges, so they too carry just their loaded fields.
PyRef graph_path_value_to_dict(const GraphPathValue& v) {
  PyRef dict = new_dict();
  dict_set_object(dict.get(), element_key::kNodeIds, u64_list(v.node_ids));
  dict_set_object(dict.get(), element_key::kEdgeIds, u64_list(v.edge_ids));
  if (v.nodes) {
    PyRef list = sized_list(v.nodes->size());
    for (size_t i = 0; i < v.nodes->size(); ++i) {
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), graph_node_value_to_dict((*v.nodes)[i]).release());
    }
    dict_set_object(dict.get(), element_key::kNodes, std::move(list));
  }
  if (v.edges) {
    PyRef list = sized_list(v.edges->size());
    for (size_t i = 0; i < v.edges->size(); ++i) {
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), graph_edge_value_to_dict((*v.edges)[i]).release());
    }
    dict_set_object(dict.get(), element_key::kEdges, std::move(list));
  }
  return dict;
}

// The kind picks the variant alternative to read, so kind() and storage must agree: std::get
// throws on a mismatch. The switch has no default, which lets compilers that warn about unhandled
// enumerators point here when a kind is added.
PyRef graph_row_value_to_py(const GraphRowValue& value) {
  switch (value.kind()) {
    // None is reference counted like other objects: Py_NewRef makes the reference that
    // PyRef::steal then owns and later drops.
    case RowKind::Null: return PyRef::steal(Py_NewRef(Py_None));
    case RowKind::Bool: return to_py_bool(std::get<bool>(value.storage));
    case RowKind::Int: return to_py_i64(std::get<int64_t>(value.storage));
    case RowKind::UInt: return to_py_u64(std::get<uint64_t>(value.storage));
    case RowKind::Float: return to_py_f64(std::get<double>(value.storage));
    case RowKind::String: return to_py_str(std::get<std::string>(value.storage));
    case RowKind::Bytes: {
      const RowBytes& b = std::get<RowBytes>(value.storage);
      // The length is passed explicitly, so zero bytes inside the value are kept. Python copies
      // the buffer, and the result does not depend on the row's storage.
      return check_new(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                                 static_cast<Py_ssize_t>(b.size())));
    }
    case RowKind::List: {
      const RowList& items = std::get<RowList>(value.storage);
      PyRef list = sized_list(items.size());
      for (size_t i = 0; i < items.size(); ++i) {
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), graph_row_value_to_py(items[i]).release());
      }
      return list;
    }
    case RowKind::Map: return props_to_dict(std::get<RowMap>(value.storage));
    // Node and edge ids become plain ints, so Python cannot tell a NodeId of 7 from a UInt of 7.
    case RowKind::NodeId: return to_py_u64(std::get<NodeIdRef>(value.storage).id);
    case RowKind::EdgeId: return to_py_u64(std::get<EdgeIdRef>(value.storage).id);
    case RowKind::Node: return graph_node_value_to_dict(*std::get<Box<GraphNodeValue>>(value.storage));
    case RowKind::Edge: return graph_edge_value_to_dict(*std::get<Box<GraphEdgeValue>>(value.storage));
    case RowKind::Path: return graph_path_value_to_dict(*std::get<Box<GraphPathValue>>(value.storage));
  }
  // Reached only if kind() returns a value outside the cases above; such a value reads as None.
  return PyRef::steal(Py_NewRef(Py_None));
}

namespace {

// The rows as Python lists or dictionaries; row_at(r) gives row r's values, of `count` rows of
// `width` columns; a dict row takes its keys from `column_names` (unread for compact rows).
template <typename RowAt>
PyRef rows_to_py(std::span<const PyRef> column_names, size_t width, size_t count, RowAt&& row_at, bool compact_rows) {
  // The collector stays paused while the rows are built: every row list is a new tracked object
  // that nothing can free before it is returned, and each allocation past the threshold would
  // otherwise start a collection that walks all the rows made so far again.
  struct PausedCollector {
    // PyGC_Disable returns the previous state. Saving it means a collector that the caller had
    // already turned off stays off afterwards, and the destructor restores the state on exceptions
    // too.
    const int was_enabled = PyGC_Disable();
    ~PausedCollector() {
      if (was_enabled) PyGC_Enable();
    }
  } paused;
  // Rows come grouped by what they bind first: a column's id or whole number that repeats the
  // row before's takes the same (immutable) int object instead of a new one. GQL rows carry
  // their elements' ids as whole numbers (`id(n)`), so both kinds share.
  struct LastId {
    RowKind kind = RowKind::Null;
    uint64_t bits = 0;
    PyRef object;
  };
  // One memory per column, since neighbouring columns usually hold different ids and would keep
  // evicting each other from a single slot.
  std::vector<LastId> last(width);
  // Converts one value, reusing the column's last int when kind and bits both match. For ids 5, 5,
  // 8 in a column, the first row makes an int, the second takes another reference to it and the
  // third makes a new one.
  const auto value_to_py = [&](size_t column, const GraphRowValue& v) -> PyRef {
    const RowKind kind = v.kind();
    uint64_t bits = 0;
    switch (kind) {
      case RowKind::NodeId: bits = std::get<NodeIdRef>(v.storage).id; break;
      case RowKind::EdgeId: bits = std::get<EdgeIdRef>(v.storage).id; break;
      case RowKind::UInt: bits = std::get<uint64_t>(v.storage); break;
      case RowKind::Int: bits = static_cast<uint64_t>(std::get<int64_t>(v.storage)); break;
      default: return graph_row_value_to_py(v);
    }
    // A row may hold more values than `width`; the surplus ones are converted without sharing
    // instead of indexing past the end of `last`.
    if (column >= last.size()) return graph_row_value_to_py(v);
    LastId& l = last[column];
    // The kind must match as well as the bits: Int -1 and UInt 18446744073709551615 have the same
    // 64 bits but are different Python ints.
    if (!l.object || l.kind != kind || l.bits != bits) {
      l.kind = kind;
      l.bits = bits;
      l.object = kind == RowKind::Int ? to_py_i64(static_cast<int64_t>(bits)) : to_py_u64(bits);
    }
    // The caller gets a reference of its own, which it may give away to a list, while the slot
    // keeps the one it compares against for the next row.
    return PyRef::steal(Py_NewRef(l.object.get()));
  };
  PyRef rows = sized_list(count);
  for (size_t r = 0; r < count; ++r) {
    const std::span<const GraphRowValue> values = row_at(r);
    PyRef row;
    if (compact_rows) {
      // A compact row keeps all its values, whatever the number of column names.
      row = sized_list(values.size());
      for (size_t i = 0; i < values.size(); ++i) {
        PyList_SetItem(row.get(), static_cast<Py_ssize_t>(i), value_to_py(i, values[i]).release());
      }
    } else {
      row = new_dict();
      // Stops at the shorter of the two: three values under two names give a dict of two keys. If
      // a name occurs twice, the later value replaces the earlier one.
      for (size_t i = 0; i < values.size() && i < column_names.size(); ++i) {
        // Unlike PyList_SetItem, PyDict_SetItem takes references of its own, so the value is
        // passed with get() and the temporary PyRef drops its reference when the statement ends.
        check_status(PyDict_SetItem(row.get(), column_names[i].get(), value_to_py(i, values[i]).get()));
      }
    }
    PyList_SetItem(rows.get(), static_cast<Py_ssize_t>(r), row.release());
  }
  return rows;
}

template <typename Rows>
PyRef nested_rows_to_py(std::span<const PyRef> column_names, size_t width, const Rows& page_rows, bool compact_rows) {
  // The lambda hands out a view of row r without copying it, so page_rows must stay unchanged
  // until the rows are built.
  return rows_to_py(
      column_names, width, page_rows.size(), [&](size_t r) { return std::span<const GraphRowValue>(page_rows[r]); },
      compact_rows);
}

}  // namespace

// Makes the name objects anew on each call, and only for dict rows. The width still comes from
// `columns`, so compact rows share repeated ints as well.
PyRef graph_rows_to_py(const std::vector<std::string>& columns,
                       const std::vector<std::vector<GraphRowValue>>& page_rows, bool compact_rows) {
  std::vector<PyRef> column_names;
  if (!compact_rows) {
    column_names.reserve(columns.size());
    for (const std::string& c : columns) column_names.push_back(to_py_str(c));
  }
  return nested_rows_to_py(column_names, columns.size(), page_rows, compact_rows);
}

// The reference returned is to the kept vector, whose contents a later call with other columns
// replaces. An empty column list on first use matches the empty names_ and returns the empty
// objects_ straight away.
const std::vector<PyRef>& PageColumnNames::of(const std::vector<std::string>& columns) {
  if (columns != names_) {
    // The str objects are collected in a local vector first, so a conversion that fails leaves the
    // kept names and objects as a matching pair.
    std::vector<PyRef> objects;
    objects.reserve(columns.size());
    for (const std::string& c : columns) objects.push_back(to_py_str(c));
    objects_ = std::move(objects);
    names_ = columns;
  }
  return objects_;
}

PyRef page_columns_list(const std::vector<PyRef>& names) {
  PyRef list = sized_list(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    // The list takes over one reference per item while `names` keeps its own, so a new reference
    // is made for each.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), Py_NewRef(names[i].get()));
  }
  return list;
}

PyRef page_rows_to_py(const std::vector<PyRef>& names, const std::vector<std::vector<GraphRowValue>>& rows,
                      const FlatRowValues& flat, size_t count, bool compact_rows) {
  // Nested rows win when present, and `count` is then not read. Testing count == 0 here also keeps
  // the division below from dividing by zero; a page with no rows at all becomes an empty list.
  if (!rows.empty() || count == 0) return nested_rows_to_py(names, names.size(), rows, compact_rows);
  // Row r starts at r * width: 6 values with count 3 give width 2, and row 2 covers values 4 and
  // 5. An empty `flat` with count 3 gives width 0 and three empty rows.
  const size_t width = flat.size() / count;
  return rows_to_py(
      names, width, count, [&](size_t r) { return std::span<const GraphRowValue>(flat.data() + r * width, width); },
      compact_rows);
}

namespace {

// Every page repeats these keys: made once, their hashes cached.
FixedKey kPageColumns("columns"),
    kPageRows("rows"),
    kPageNextCursor("next_cursor"),
    kPageRowsReturned("rows_returned"),
    kPageRowsAfterFilter("rows_after_filter"),
    kPageRowsSeenForPage("rows_seen_for_page"),
    kPageIntermediateBindingsPeak("intermediate_bindings_peak"),
    kPageFrontierPeak("frontier_peak"),
    kPagePathsEnumerated("paths_enumerated"),
    kPageDbHits("db_hits"),
    kPageElapsedUs("elapsed_us"),
    kPageEffectiveAtEpoch("effective_at_epoch"),
    kPageWarnings("warnings"),
    kPageStats("stats"),
    kPagePlan("plan");

}  // namespace

// The page is taken by value so that its cursor and warnings can be moved out. The order of the
// calls sets the key order of both dicts.
PyRef graph_row_page_to_dict(GraphRowPageResult page, bool compact_rows, PyRef plan, PageColumnNames& names) {
  PyRef dict = new_dict();
  // Fetched once, so that the "columns" list and the keys of dict rows are the same str objects.
  // No other call to names.of may come before the rows are built, since it could replace them.
  const std::vector<PyRef>& column_names = names.of(page.columns);
  dict_set_object(dict.get(), kPageColumns, page_columns_list(column_names));
  // A page of flat rows (see run_graph_row_query) holds its values in flat_rows alone.
  dict_set_object(dict.get(), kPageRows,
                  page_rows_to_py(column_names, page.rows, page.flat_rows, page.flat_row_count, compact_rows));
  dict_set_opt_string(dict.get(), kPageNextCursor, std::move(page.next_cursor));
  PyRef stats = new_dict();
  dict_set_u64(stats.get(), kPageRowsReturned, page.stats.rows_returned);
  dict_set_u64(stats.get(), kPageRowsAfterFilter, page.stats.rows_after_filter);
  dict_set_u64(stats.get(), kPageRowsSeenForPage, page.stats.rows_seen_for_page);
  dict_set_u64(stats.get(), kPageIntermediateBindingsPeak, page.stats.intermediate_bindings_peak);
  dict_set_u64(stats.get(), kPageFrontierPeak, page.stats.frontier_peak);
  dict_set_u64(stats.get(), kPagePathsEnumerated, page.stats.paths_enumerated);
  dict_set_u64(stats.get(), kPageDbHits, page.stats.db_hits);
  dict_set_opt_u64(stats.get(), kPageElapsedUs, page.stats.elapsed_us);
  // The epoch and the warnings are fields of the page, not of page.stats, but Python finds them
  // under "stats".
  dict_set_i64(stats.get(), kPageEffectiveAtEpoch, page.effective_at_epoch);
  dict_set_string_list(stats.get(), kPageWarnings, std::move(page.warnings));
  dict_set_object(dict.get(), kPageStats, std::move(stats));
  dict_set_object(dict.get(), kPagePlan, std::move(plan));
  return dict;
}

}  // namespace quarvelle::py
