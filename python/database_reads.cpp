// Point reads by id, node key and edge triple. Each call loads one published read view, does its
// lookups with the interpreter lock released, lets the view go, and only then builds Python
// objects.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/label_set.h"
#include "engine/engine_reads.h"
#include "read/key_lookups.h"
#include "read/node_view_data.h"
#include "read/point_reads.h"
#include "read/source_list.h"

#include "classes.h"
#include "database.h"
#include "result_dict.h"

namespace quarvelle::py {
namespace {

// Turns a batch result into a Python list of the same length and order, with None in each empty
// position, so callers can match results to their inputs by index.
template <typename T>
PyRef optional_views_to_list(std::vector<std::optional<T>> views) {
  // PyList_New leaves the slots null, so each one must be filled before the list is handed out. If
  // building an item throws, the PyRef drops the partly filled list.
  PyRef list = check_new(PyList_New(static_cast<Py_ssize_t>(views.size())));
  for (size_t i = 0; i < views.size(); ++i) {
    // PyList_SetItem takes over the reference it is given, so both arms must produce an owned one:
    // release() for a new object, Py_NewRef for None.
    PyObject* item = views[i] ? new_object(std::move(*views[i])).release() : Py_NewRef(Py_None);
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// The single-value form of the conversion above: an absent view becomes None and not an exception.
template <typename T>
PyObject* optional_view_to_py(std::optional<T> view) {
  if (!view) return Py_NewRef(Py_None);
  return new_object(std::move(*view)).release();
}

// A record that does not exist and one hidden by a prune policy both end as nullopt, so Python
// sees None for each and cannot tell them apart.
std::optional<NodeViewData> visible_node_view(const ReadView& view, std::optional<NodeRecord> record) {
  // The presence test must stay on the left, since the prune check dereferences the record.
  if (!record || is_record_pruned(view, *record)) return std::nullopt;
  return node_records_to_views(std::move(*record), *view.labels);
}

using arg_kind::IdList;
using arg_kind::Str;
using arg_kind::U64;

constexpr auto kGetNode = method(ClassId::Quarvelle, "get_node", arg<U64>("id"));

PyObject* get_node(PyObject* self, uint64_t id) {
  return optional_view_to_py(with_read_view(self, [&](const ReadView& view) {
    return visible_node_view(view, get_node_record_at(source_list_of(view), id));
  }));
}

constexpr auto kGetNodes = method(ClassId::Quarvelle, "get_nodes", arg<IdList>("ids"));

// Records are fetched in one batch and then filtered one by one. A hidden record keeps its
// position: for ids [5, 9] with 9 pruned, the list is the view of 5 followed by None.
PyObject* get_nodes(PyObject* self, const std::vector<uint64_t>& ids) {
  return optional_views_to_list(with_read_view(self, [&](const ReadView& view) {
           std::vector<std::optional<NodeRecord>> records =
               source_list_get_node_records(source_list_of(view), ids);
           std::vector<std::optional<NodeViewData>> views;
           views.reserve(records.size());
           for (auto& record : records) views.push_back(visible_node_view(view, std::move(record)));
           return views;
         }))
      .release();
}

constexpr auto kGetNodeByKey =
    method(ClassId::Quarvelle, "get_node_by_key", arg<Str>("label"), arg<Str>("key"));

PyObject* get_node_by_key(PyObject* self, const std::string& label, const std::string& key) {
  return optional_view_to_py(
      with_read_view(self, [&](const ReadView& view) -> std::optional<NodeViewData> {
        // An invalid name throws here, while a valid but unregistered one falls through to the
        // nullopt below and returns None.
        validate_label_token_name(label);
        std::optional<uint32_t> label_id = resolve_node_label_id(*view.labels, label);
        if (!label_id) return std::nullopt;
        std::optional<NodeRecord> record = resolve_one_node_key(view, *label_id, key);
        if (!record) return std::nullopt;
        // The view is built with the label id the key was resolved under, which ties the record to
        // the label the caller asked for.
        return materialize_node_record(std::move(*record), *label_id, *view.labels);
      }));
}

constexpr auto kGetNodesByKeys =
    method(ClassId::Quarvelle, "get_nodes_by_keys", arg<arg_kind::List>("keys"));

// Converts and checks the whole list before the read starts, so one bad entry fails the call with
// no lookup done. The answers then line up with the input entries.
PyObject* get_nodes_by_keys(PyObject* self, PyObject* keys) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(static_cast<size_t>(PyList_Size(keys)));
  // The size is asked again on each pass, so the loop bound follows the list should it change
  // during the conversions.
  for (Py_ssize_t i = 0; i < PyList_Size(keys); ++i) {
    PyRef item = PyRef::borrow(PyList_GetItem(keys, i));
    if (!PyDict_Check(item.get())) {
      throw_type_error(
          fmt::format("get_nodes_by_keys[{}] must be a dict with 'labels' and 'key'", i));
    }
    PyRef labels_value = dict_get_str_key(item.get(), "labels");
    if (!labels_value) throw_value_error("node key query requires labels");
    std::vector<std::string> labels =
        extract_label_args(labels_value.get(), "node key query labels");
    // A key is looked up under one label, so both an empty list and ["A", "B"] are refused with a
    // ValueError.
    if (labels.size() != 1) {
      throw_value_error("node key query labels must contain exactly one label");
    }
    PyRef key = dict_get_str_key(item.get(), "key");
    if (!key) throw_value_error("node key query requires key");
    // The key text is copied into a std::string, so the read that follows uses no memory belonging
    // to a Python object.
    pairs.emplace_back(std::move(labels.front()), std::string(extract_str(key.get())));
  }
  return optional_views_to_list(with_read_view(self, [&](const ReadView& view) {
           return lookup_nodes_by_keys(view, pairs);
         }))
      .release();
}

constexpr auto kGetEdge = method(ClassId::Quarvelle, "get_edge", arg<U64>("id"));

// None comes from a missing record. Unlike visible_node_view, no prune check is made on the record
// here.
PyObject* get_edge(PyObject* self, uint64_t id) {
  return optional_view_to_py(
      with_read_view(self, [&](const ReadView& view) -> std::optional<EdgeViewData> {
        std::optional<EdgeRecord> record = get_edge_record(source_list_of(view), id);
        if (!record) return std::nullopt;
        return edge_view_from_record(std::move(*record), *view.labels);
      }));
}

constexpr auto kGetEdges = method(ClassId::Quarvelle, "get_edges", arg<IdList>("ids"));

PyObject* get_edges(PyObject* self, const std::vector<uint64_t>& ids) {
  return optional_views_to_list(with_read_view(self, [&](const ReadView& view) {
           std::vector<std::optional<EdgeRecord>> records =
               source_list_get_many(source_list_of(view), ids);
           std::vector<std::optional<EdgeViewData>> views;
           views.reserve(records.size());
           for (auto& record : records) {
             if (!record) {
               // Adds an empty optional and does not skip the record, so later results keep the
               // index of their ids.
               views.emplace_back();
             } else {
               views.push_back(edge_view_from_record(std::move(*record), *view.labels));
             }
           }
           return views;
         }))
      .release();
}

constexpr auto kGetEdgeByTriple = method(ClassId::Quarvelle, "get_edge_by_triple", arg<U64>("from_id"),
                                         arg<U64>("to_id"), arg<Str>("label"));

// The label must be resolved first because the triple is searched by label id. An unregistered
// label returns None without a search.
PyObject* get_edge_by_triple(PyObject* self, uint64_t from, uint64_t to,
                             const std::string& label) {
  return optional_view_to_py(
      with_read_view(self, [&](const ReadView& view) -> std::optional<EdgeViewData> {
        validate_label_token_name(label);
        std::optional<uint32_t> label_id = resolve_edge_label_id(*view.labels, label);
        if (!label_id) return std::nullopt;
        std::optional<EdgeRecord> record =
            find_edge_by_triple(source_list_of(view), from, to, *label_id);
        if (!record) return std::nullopt;
        // The name is the caller's: the triple was resolved through it.
        return edge_view_with_label(std::move(*record), label);
      }));
}

}  // namespace

// Appends the point-read methods to the class. The Python names come from the descriptions, so the
// order of these lines does not decide what a method is called.
void add_read_methods(std::vector<ClassItem>& items) {
  items.push_back(method_item<kGetNode, &get_node>());
  items.push_back(method_item<kGetNodes, &get_nodes>());
  items.push_back(method_item<kGetNodeByKey, &get_node_by_key>());
  items.push_back(method_item<kGetNodesByKeys, &get_nodes_by_keys>());
  items.push_back(method_item<kGetEdge, &get_edge>());
  items.push_back(method_item<kGetEdges, &get_edges>());
  items.push_back(method_item<kGetEdgeByTriple, &get_edge_by_triple>());
}

}  // namespace quarvelle::py
