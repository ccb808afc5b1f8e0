// Label scans and counts, and the finds by property value, numeric range and update time. Each
// call converts its arguments with the interpreter lock held, does the whole read on one
// published view with the lock released, and builds its result objects afterwards. A label name
// that is not registered is never an error: it matches nothing.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine_error.h"
#include "core/label_set.h"
#include "core/range_key.h"
#include "read/label_scans.h"
#include "read/labelled_edges.h"
#include "read/node_view_data.h"
#include "read/point_reads.h"
#include "read/property_finds.h"
#include "read/source_list.h"

#include "classes.h"
#include "cursors.h"
#include "database.h"
#include "id_array.h"
#include "prop_convert.h"
#include "results.h"

namespace quarvelle::py {
namespace {

using arg_kind::I64;
using arg_kind::Object;
using arg_kind::OptionalU64;
using arg_kind::Str;

// ---------------------------------------------------------------------------------------------
// Argument converters of the scan methods

// A property value to compare with; its conversion error is raised as it stands, once every
// other argument has been converted.
struct PropValueArg {
  using type = PropValue;
  // Changes the order in which errors surface. If find_nodes_paged gets both a bad prop_value and
  // a bad limit, the error for limit is raised, although prop_value stands earlier in the
  // signature.
  static constexpr bool converts_last = true;
  // The argument name is ignored, so the conversion error carries no mention of prop_value. The
  // range converters below differ: they pass the name on to extract_argument.
  static PropValue convert(const char*, PyObject* value) { return py_to_prop_value(value); }
};

// Returns a reference to the data inside the Python object, valid only while that object lives.
// The converters below therefore build their own engine value from it at once and do not keep the
// reference.
template <typename T>
const T& instance_value(PyObject* value, ClassId id, const char* class_name) {
  // The class check has to come before instance_of, which reads the object as an instance holding
  // a T.
  if (!is_instance(value, id)) throw_downcast_error(value, class_name);
  return instance_of<T>(value)->value;
}

// A PropertyRangeBound or None, as the engine's range end.
struct RangeBoundArg {
  using type = std::optional<RangeBound>;
  static constexpr const char* default_text = "None";
  static std::optional<RangeBound> convert(const char* name, PyObject* value) {
    // A null pointer stands for an argument that was left out, so omitting a bound and passing
    // None both give an open side.
    if (value == nullptr || value == Py_None) return std::nullopt;
    return extract_argument(name, [&] {
      const auto& bound = instance_value<PropertyRangeBoundData>(
          value, ClassId::PropertyRangeBound, "PropertyRangeBound");
      // The inclusive flag selects the kind of range end. With a lower bound of 5, included lets a
      // node with value 5 match, while excluded starts just above it.
      return bound.inclusive ? RangeBound::included(bound.value)
                             : RangeBound::excluded(bound.value);
    });
  }
};

// A PropertyRangeCursor or None, as the engine's resume position.
struct RangeCursorArg {
  using type = std::optional<RangeCursor>;
  static constexpr const char* default_text = "None";
  static std::optional<RangeCursor> convert(const char* name, PyObject* value) {
    // Left out or None means there is no resume position, so the read starts at the beginning of
    // the range.
    if (value == nullptr || value == Py_None) return std::nullopt;
    return extract_argument(name, [&] {
      const auto& cursor = instance_value<PropertyRangeCursorData>(
          value, ClassId::PropertyRangeCursor, "PropertyRangeCursor");
      // Value and node id are both needed, as several nodes can share a value. If nodes 3 and 8
      // both hold 10, the cursor (10, 3) resumes at node 8, whereas the value alone could not say
      // which of them had been returned.
      return RangeCursor{cursor.value, cursor.node_id};
    });
  }
};

// ---------------------------------------------------------------------------------------------
// Shared steps

// The label ids of a label-set read, or none when a name is not a registered node label (the
// set then matches nothing). The names were checked before the read began (check_names).
std::optional<std::vector<uint32_t>> resolve_label_set(const ReadView& view,
                                                       const std::vector<std::string>& names) {
  // The ids keep the order of names, so front() is the id of the first requested label;
  // get_nodes_by_labels and its paged form rely on that. They also rely on names not being empty,
  // which the label-set rule of 1 to 10 names provides.
  std::vector<uint32_t> ids;
  ids.reserve(names.size());
  for (const std::string& name : names) {
    std::optional<uint32_t> id = resolve_node_label_id(*view.labels, name);
    // One unknown name empties the whole answer, because a node must carry all the labels. For
    // ["A", "B"] with B unregistered, no node can match, whatever A holds.
    if (!id) return std::nullopt;
    ids.push_back(*id);
  }
  return ids;
}

// nullopt means the name is valid but not registered, and the callers answer it with an empty
// result. An invalid name leaves as an exception instead.
std::optional<uint32_t> resolve_edge_label(const ReadView& view, const std::string& name) {
  // The lookup checks the name rules of a name it does not know.
  return resolve_edge_label_id(*view.labels, name);
}

// Serves the finds, which take a single node label. Label sets go through resolve_label_set, whose
// names have been checked beforehand.
std::optional<uint32_t> resolve_node_label(const ReadView& view, const std::string& name) {
  // The lookup checks the name rules of a name it does not know.
  return resolve_node_label_id(*view.labels, name);
}

// The label-set rules, in their order; run before the read guard is taken.
auto check_names(const std::vector<std::string>& names) {
  // Returns a callable so that with_read_view can run the check at its own point. It holds names
  // by reference, so it must not outlive the caller's vector; the callers create it inside the
  // same call that uses it.
  return [&names] { check_label_filter_names(names); };
}

// Moves the ids into shared storage and returns an owned reference to the IdArray. It creates a
// Python object, so it is called on the result of a read and not inside one.
PyObject* id_array_of(std::vector<uint64_t> ids) {
  return new_id_array(make_shared_ids(std::move(ids))).release();
}

// Renames the engine's next_after to the next_cursor that Python callers see. The value itself is
// unchanged, so it can be passed back as after.
PyObject* id_page_of(IdPage page) {
  return new_object(IdPageResultData{make_shared_ids(std::move(page.ids)), page.next_after})
      .release();
}

// The node views of records found through `label_ids`: each record must still carry the first
// of them (the label it was found by).
std::vector<NodeViewData> node_views_of(const ReadView& view, std::vector<NodeRecord> records,
                                        uint32_t label_id) {
  // Gives one view per record in the given order. Nothing is dropped here, unlike in
  // edge_views_of, so a page of records and its views have the same length.
  std::vector<NodeViewData> views;
  views.reserve(records.size());
  for (NodeRecord& record : records) {
    views.push_back(materialize_node_record(std::move(record), label_id, *view.labels));
  }
  return views;
}

// The edge views of the ids a label scan returned, in order; ids without a visible record any
// more are skipped, and a record of another label fails the call.
std::vector<EdgeViewData> edge_views_of(const ReadView& view, const std::vector<uint64_t>& ids,
                                        uint32_t label_id, const std::string& label) {
  // All records are fetched in one batch from the same view that the id scan used.
  std::vector<std::optional<EdgeRecord>> records = source_list_get_many(source_list_of(view), ids);
  std::vector<EdgeViewData> views;
  views.reserve(records.size());
  for (std::optional<EdgeRecord>& record : records) {
    // Skipping makes the result shorter than ids, so callers must not match views to ids by
    // position. The list form of get_edges keeps a None in that place instead.
    if (!record) continue;
    // Must run before the next statement, which moves the record away. It also justifies using the
    // caller's label as the name in the view, since the record is known to carry that label by
    // then.
    check_edge_label(*record, label_id, label);
    views.push_back(edge_view_with_label(std::move(*record), label));
  }
  return views;
}

// ---------------------------------------------------------------------------------------------
// Label scans and counts

// One page of the nodes carrying every label of the set, for one label or several.
IdPage node_id_page(const ReadView& view, const std::vector<uint32_t>& ids,
                    const IdPageRequest& request) {
  // With one label the page comes from a direct read of that label; several labels need the set
  // form, which finds the nodes carrying all of them. ids must not be empty, as zero ids would go
  // to the set form with nothing to match.
  if (ids.size() == 1) return page_nodes_by_labels(view, ids.front(), request);
  return page_nodes_by_label_set(view, ids, request);
}

// Makes the same choice as node_id_page, but for full records. The two should change together, so
// that nodes_by_labels_paged and get_nodes_by_labels_paged walk the same nodes.
NodeRecordPage node_record_page(const ReadView& view, const std::vector<uint32_t>& ids,
                                const IdPageRequest& request) {
  if (ids.size() == 1) return page_node_records_by_labels(view, ids.front(), request);
  return page_node_records_by_label_set(view, ids, request);
}

constexpr auto kNodesByLabels =
    method(ClassId::Quarvelle, "nodes_by_labels", arg<Object>("labels"))
        .with_doc(R"doc(The ids of the nodes that carry every given label, ascending. Deleted nodes and nodes hidden by a prune policy are left out.

Args:
  labels: str or sequence of str, 1 to 10 distinct node label names; a node
    matches when it carries all of them. An unregistered name matches nothing.
Returns:
  IdArray.
Raises:
  TypeError: labels is not a str or a sequence of str.
  QuarvelleError: the database is closed, or the label set is invalid.)doc");

// Labels arrive as a raw Python object and are turned into strings before the read. The text
// passed to extract_label_args names the method and the argument.
PyObject* nodes_by_labels(PyObject* self, PyObject* labels) {
  std::vector<std::string> names = extract_label_args(labels, "nodes_by_labels labels");
  // The return type is written out because the callback returns {} on one path, from which a type
  // cannot be deduced.
  return id_array_of(with_read_view(self, [&](const ReadView& view) -> std::vector<uint64_t> {
    std::optional<std::vector<uint32_t>> ids = resolve_label_set(view, names);
    if (!ids) return {};
    if (ids->size() == 1) return resolve_visible_nodes(view, ids->front());
    // The empty page request sets neither limit nor after, so the single page holds every match
    // and its cursor can be dropped.
    return page_nodes_by_label_set(view, *ids, {}).ids;
  }, check_names(names)));
}

constexpr auto kGetNodesByLabels =
    method(ClassId::Quarvelle, "get_nodes_by_labels", arg<Object>("labels"))
        .with_doc(R"doc(The nodes that carry every given label, as nodes_by_labels() finds them.

Args:
  labels: str or sequence of str, 1 to 10 distinct node label names; a node
    matches when it carries all of them. An unregistered name matches nothing.
Returns:
  list of NodeView, ascending by id.
Raises:
  TypeError: labels is not a str or a sequence of str.
  QuarvelleError: the database is closed, or the label set is invalid.)doc");

// Records and label names come from one view, and the views are complete before the read ends. The
// Python list is built from them afterwards.
PyObject* get_nodes_by_labels(PyObject* self, PyObject* labels) {
  std::vector<std::string> names = extract_label_args(labels, "get_nodes_by_labels labels");
  std::vector<NodeViewData> views =
      with_read_view(self, [&](const ReadView& view) -> std::vector<NodeViewData> {
        std::optional<std::vector<uint32_t>> ids = resolve_label_set(view, names);
        if (!ids) return {};
        // Reads full records directly, without collecting ids and looking them up a second time.
        // As in nodes_by_labels, one label has its own read and several use an unlimited page.
        std::vector<NodeRecord> records =
            ids->size() == 1 ? read_nodes_by_labels(view, ids->front())
                             : page_node_records_by_label_set(view, *ids, {}).records;
        // Only the first label id is passed on. In the single-label case it is the label the read
        // used, and in the set case each match has to carry it along with the others.
        return node_views_of(view, std::move(records), ids->front());
      }, check_names(names));
  return node_views_to_py_list(std::move(views)).release();
}

constexpr auto kCountNodesByLabels =
    method(ClassId::Quarvelle, "count_nodes_by_labels", arg<Object>("labels"))
        .with_doc(R"doc(The number of nodes that carry every given label. Deleted nodes and nodes hidden by a prune policy are left out.

Args:
  labels: str or sequence of str, 1 to 10 distinct node label names; a node
    matches when it carries all of them. An unregistered name matches nothing.
Returns:
  int.
Raises:
  TypeError: labels is not a str or a sequence of str.
  QuarvelleError: the database is closed, or the label set is invalid.)doc");

PyObject* count_nodes_by_labels(PyObject* self, PyObject* labels) {
  std::vector<std::string> names = extract_label_args(labels, "count_nodes_by_labels labels");
  // The count checks the names once it holds the view, as resolving a label filter does.
  const uint64_t count = with_read_view(self, [&](const ReadView& view) -> uint64_t {
    // The names are checked inside the read here, so no check is passed to with_read_view as its
    // second callback. The check still has to come before resolve_label_set, which expects names
    // that obey the label-set rules.
    check_label_filter_names(names);
    std::optional<std::vector<uint32_t>> ids = resolve_label_set(view, names);
    if (!ids) return 0;
    // One call covers single labels and sets, with mode All requiring every id. No id list is
    // built here just to take its length.
    return count_visible_nodes_by_labels(
        view, ResolvedNodeLabelFilter::by_ids(LabelMatchMode::All, *ids));
  });
  // The unsigned conversion keeps the full range of the 64-bit count.
  return check_new(PyLong_FromUnsignedLongLong(count)).release();
}

constexpr auto kEdgesByLabel = method(ClassId::Quarvelle, "edges_by_label", arg<Str>("label"))
        .with_doc(R"doc(The ids of the edges with this label, ascending. Only deleted edges are left out: validity windows do not apply.

Args:
  label: str, an edge label name; an unregistered name matches nothing.
Returns:
  IdArray.
Raises:
  QuarvelleError: the database is closed, or label is not a valid name.)doc");

// Resolves the name and scans on the same view, so a label id is never used with another
// snapshot's data.
PyObject* edges_by_label(PyObject* self, const std::string& label) {
  return id_array_of(with_read_view(self, [&](const ReadView& view) -> std::vector<uint64_t> {
    std::optional<uint32_t> label_id = resolve_edge_label(view, label);
    if (!label_id) return {};
    return scan_edge_label(view, *label_id);
  }));
}

constexpr auto kGetEdgesByLabel =
    method(ClassId::Quarvelle, "get_edges_by_label", arg<Str>("label"))
        .with_doc(R"doc(The edges with this label, as edges_by_label() finds them.

Args:
  label: str, an edge label name; an unregistered name matches nothing.
Returns:
  list of EdgeView, ascending by id.
Raises:
  QuarvelleError: the database is closed, or label is not a valid name.)doc");

// Scans the ids first and then reads their records. Because edge_views_of may skip ids, the list
// can be shorter than the one from edges_by_label.
PyObject* get_edges_by_label(PyObject* self, const std::string& label) {
  std::vector<EdgeViewData> views =
      with_read_view(self, [&](const ReadView& view) -> std::vector<EdgeViewData> {
        std::optional<uint32_t> label_id = resolve_edge_label(view, label);
        if (!label_id) return {};
        // The caller's string is passed along to become the label in each view, so no name has to
        // be looked up per edge.
        return edge_views_of(view, scan_edge_label(view, *label_id), *label_id, label);
      });
  return edge_views_to_py_list(std::move(views)).release();
}

constexpr auto kCountEdgesByLabel =
    method(ClassId::Quarvelle, "count_edges_by_label", arg<Str>("label"))
        .with_doc(R"doc(The number of edges with this label. Only deleted edges are left out: validity windows do not apply.

Args:
  label: str, an edge label name; an unregistered name matches nothing.
Returns:
  int.
Raises:
  QuarvelleError: the database is closed, or label is not a valid name.)doc");

// The result is the length of what edges_by_label would return on the same view.
PyObject* count_edges_by_label(PyObject* self, const std::string& label) {
  const uint64_t count = with_read_view(self, [&](const ReadView& view) -> uint64_t {
    std::optional<uint32_t> label_id = resolve_edge_label(view, label);
    if (!label_id) return 0;
    // The count comes from the full id list, so time and memory grow with the number of edges
    // under the label.
    return scan_edge_label(view, *label_id).size();
  });
  return check_new(PyLong_FromUnsignedLongLong(count)).release();
}

// ---------------------------------------------------------------------------------------------
// Paged label scans. The node forms convert `limit` and `after` before the labels, so `labels`
// is taken as it stands and converted in the body.

constexpr auto kNodesByLabelsPaged =
    method(ClassId::Quarvelle, "nodes_by_labels_paged", arg<Object>("labels"),
           kw<OptionalU64>("limit"), kw<OptionalU64>("after"))
        .with_doc(R"doc(One page of nodes_by_labels().

Args:
  labels: str or sequence of str, 1 to 10 distinct node label names; a node
    matches when it carries all of them. An unregistered name matches nothing.
  limit: int or None (default). None or 0 means no limit.
  after: int id or None (default). The page holds only ids greater than after;
    pass the previous page's next_cursor to get the next page.
Returns:
  IdPageResult; its next_cursor is None on the last page.
Raises:
  TypeError, OverflowError: an argument has the wrong type or range.
  QuarvelleError: the database is closed, or the label set is invalid.)doc");

// The function takes labels as a raw object, converted here after limit and after. When several
// arguments are bad, the error for limit or after therefore appears before the one for labels.
PyObject* nodes_by_labels_paged(PyObject* self, PyObject* labels, std::optional<uint64_t> limit,
                                std::optional<uint64_t> after) {
  std::vector<std::string> names = extract_label_args(labels, "nodes_by_labels_paged labels");
  return id_page_of(with_read_view(self, [&](const ReadView& view) -> IdPage {
    std::optional<std::vector<uint32_t>> ids = resolve_label_set(view, names);
    // The empty page has no next cursor either, so a caller that loops until next_cursor is None
    // stops after the first call.
    if (!ids) return {};
    // limit and after go to the engine as they are. With matching ids 3, 7 and 9 and a limit of 2,
    // the first page is [3, 7]; a call with after set to 7 then gives [9].
    return node_id_page(view, *ids, IdPageRequest{limit, after});
  }, check_names(names)));
}

constexpr auto kGetNodesByLabelsPaged =
    method(ClassId::Quarvelle, "get_nodes_by_labels_paged", arg<Object>("labels"),
           kw<OptionalU64>("limit"), kw<OptionalU64>("after"))
        .with_doc(R"doc(One page of get_nodes_by_labels().

Args:
  labels: str or sequence of str, 1 to 10 distinct node label names; a node
    matches when it carries all of them. An unregistered name matches nothing.
  limit: int or None (default). None or 0 means no limit.
  after: int id or None (default). The page holds only ids greater than after;
    pass the previous page's next_cursor to get the next page.
Returns:
  NodePageResult; its next_cursor is None on the last page.
Raises:
  TypeError, OverflowError: an argument has the wrong type or range.
  QuarvelleError: the database is closed, or the label set is invalid.)doc");

// The paged form of get_nodes_by_labels. Each call reads its own view, so nodes written between
// two calls can show up in, or vanish from, later pages.
PyObject* get_nodes_by_labels_paged(PyObject* self, PyObject* labels,
                                    std::optional<uint64_t> limit, std::optional<uint64_t> after) {
  std::vector<std::string> names = extract_label_args(labels, "get_nodes_by_labels_paged labels");
  NodePageResultData page =
      with_read_view(self, [&](const ReadView& view) -> NodePageResultData {
        std::optional<std::vector<uint32_t>> ids = resolve_label_set(view, names);
        if (!ids) return {};
        // Goes through node_record_page so that one label and several labels share the same
        // handling of limit and after.
        NodeRecordPage records = node_record_page(view, *ids, IdPageRequest{limit, after});
        // The two parts are initialised from left to right. Moving records.records out first does
        // not disturb next_after, which is a separate member of the page.
        return {node_views_of(view, std::move(records.records), ids->front()),
                records.next_after};
      }, check_names(names));
  return new_object(std::move(page)).release();
}

constexpr auto kEdgesByLabelPaged =
    method(ClassId::Quarvelle, "edges_by_label_paged", arg<Str>("label"),
           kw<OptionalU64>("limit"), kw<OptionalU64>("after"))
        .with_doc(R"doc(One page of edges_by_label().

Args:
  label: str, an edge label name; an unregistered name matches nothing.
  limit: int or None (default). None or 0 means no limit.
  after: int id or None (default). The page holds only ids greater than after;
    pass the previous page's next_cursor to get the next page.
Returns:
  IdPageResult; its next_cursor is None on the last page.
Raises:
  TypeError, OverflowError: an argument has the wrong type or range.
  QuarvelleError: the database is closed, or label is not a valid name.)doc");

// The label arrives already converted to a string, so unlike in the node forms there is nothing to
// extract before the read begins.
PyObject* edges_by_label_paged(PyObject* self, const std::string& label,
                               std::optional<uint64_t> limit, std::optional<uint64_t> after) {
  return id_page_of(with_read_view(self, [&](const ReadView& view) -> IdPage {
    std::optional<uint32_t> label_id = resolve_edge_label(view, label);
    if (!label_id) return {};
    // The paged scan takes the request directly, so the full id list is not built here and cut
    // down afterwards.
    return scan_edges_by_label_segment(view, *label_id, IdPageRequest{limit, after});
  }));
}

constexpr auto kGetEdgesByLabelPaged =
    method(ClassId::Quarvelle, "get_edges_by_label_paged", arg<Str>("label"),
           kw<OptionalU64>("limit"), kw<OptionalU64>("after"))
        .with_doc(R"doc(One page of get_edges_by_label().

Args:
  label: str, an edge label name; an unregistered name matches nothing.
  limit: int or None (default). None or 0 means no limit.
  after: int id or None (default). The page holds only ids greater than after;
    pass the previous page's next_cursor to get the next page.
Returns:
  EdgePageResult; its next_cursor is None on the last page.
Raises:
  TypeError, OverflowError: an argument has the wrong type or range.
  QuarvelleError: the database is closed, or label is not a valid name.)doc");

PyObject* get_edges_by_label_paged(PyObject* self, const std::string& label,
                                   std::optional<uint64_t> limit, std::optional<uint64_t> after) {
  EdgePageResultData page =
      with_read_view(self, [&](const ReadView& view) -> EdgePageResultData {
        std::optional<uint32_t> label_id = resolve_edge_label(view, label);
        if (!label_id) return {};
        // The id page is taken first because it decides the cursor; the edges are then read for
        // just these ids.
        IdPage ids = scan_edges_by_label_segment(view, *label_id, IdPageRequest{limit, after});
        // next_after comes from the id scan and not from the last view. If the ids are [4, 6] and
        // 6 has no visible record, the page holds one edge, yet the next call still continues
        // after 6. For the same reason a page shorter than limit does not mean it is the last one;
        // only an absent cursor does.
        return {edge_views_of(view, ids.ids, *label_id, label), ids.next_after};
      });
  return new_object(std::move(page)).release();
}

// ---------------------------------------------------------------------------------------------
// Finds

// Runs a find that may hand back an index-state report. The report is queued with the
// coordinator once the read guard is released, without waiting for it to be applied.
template <typename F>
auto with_reporting_read_view(PyObject* self, F&& work) {
  // The handle is acquired from the Python object first, and then moved into with_engine, which
  // runs the rest. work must return a value with a page and an optional report.
  DatabaseHandle handle = acquire_engine(self);
  return with_engine(std::move(handle), [&](DatabaseRuntime& rt) {
    // A callback invoked on the spot gives the guard a scope of its own: it is destroyed at the
    // closing brace, before the report is queued. What work returns must therefore own its data
    // and not refer to the view.
    auto found = [&] {
      ReadGuard guard = read_snapshot(rt);
      return work(guard.view());
    }();
    // Reached only if work did not throw, so a failed find queues nothing. A find without an
    // observation skips the call.
    if (found.report) report_index_state(rt, std::move(*found.report));
    // found.page is a member and not a local variable, so returning it would copy it without the
    // explicit move. The return type is deduced as a value, so nothing refers to found afterwards.
    return std::move(found.page);
  });
}

constexpr auto kFindNodes = method(ClassId::Quarvelle, "find_nodes", arg<Str>("label"),
                                   arg<Str>("prop_key"), arg<PropValueArg>("prop_value"))
        .with_doc(R"doc(The ids of the nodes with this label whose property prop_key equals
prop_value, ascending. Numbers compare by value across int and float
(1 finds 1.0); NaN matches nothing. Deleted nodes and nodes hidden by a prune policy are left out.

Args:
  label: str, a node label name; an unregistered name matches nothing.
  prop_key: str, the property key.
  prop_value: the value, converted as a property value.
Returns:
  IdArray.
Raises:
  TypeError: an argument has the wrong type.
  QuarvelleError: the database is closed, or label is not a valid name.)doc");

// The reporting wrapper returns just the page of the find, from which .ids is taken; the report
// has already been dealt with by then.
PyObject* find_nodes(PyObject* self, const std::string& label, const std::string& prop_key,
                     const PropValue& prop_value) {
  return id_array_of(with_reporting_read_view(self, [&](const ReadView& view) -> PropertyFind {
    std::optional<uint32_t> label_id = resolve_node_label(view, label);
    // A default PropertyFind has no ids and no report, so an unknown label gives an empty array
    // and queues nothing.
    if (!label_id) return {};
    // The trailing {} is a page request without limit or start, so all matches arrive in one page.
    return find_nodes_by_property(view, *label_id, prop_key, prop_value, {});
  }).ids);
}

constexpr auto kFindNodesPaged =
    method(ClassId::Quarvelle, "find_nodes_paged", arg<Str>("label"), arg<Str>("prop_key"),
           arg<PropValueArg>("prop_value"), kw<OptionalU64>("limit"), kw<OptionalU64>("after"))
        .with_doc(R"doc(One page of find_nodes().

Args:
  label: str, a node label name; an unregistered name matches nothing.
  prop_key: str, the property key.
  prop_value: the value, converted as a property value.
  limit: int or None (default). None or 0 means no limit.
  after: int id or None (default). The page holds only ids greater than after;
    pass the previous page's next_cursor to get the next page.
Returns:
  IdPageResult; its next_cursor is None on the last page.
Raises:
  TypeError, OverflowError: an argument has the wrong type or range.
  QuarvelleError: the database is closed, or label is not a valid name.)doc");

// The parameters follow the order of the description: label, prop_key, prop_value, limit, after.
// Only the conversion of prop_value is postponed; its position stays the same.
PyObject* find_nodes_paged(PyObject* self, const std::string& label, const std::string& prop_key,
                           const PropValue& prop_value, std::optional<uint64_t> limit,
                           std::optional<uint64_t> after) {
  return id_page_of(with_reporting_read_view(self, [&](const ReadView& view) -> PropertyFind {
    std::optional<uint32_t> label_id = resolve_node_label(view, label);
    if (!label_id) return {};
    // The same find as in find_nodes, with the caller's limit and start. Equality rules and order
    // therefore cannot differ between the two forms.
    return find_nodes_by_property(view, *label_id, prop_key, prop_value,
                                  IdPageRequest{limit, after});
  }));
}

// The range finds: an unknown label still checks the bounds (and the cursor) before it answers
// empty.
RangeFind range_page(const ReadView& view, const std::string& label, const std::string& prop_key,
                     const std::optional<RangeBound>& lower,
                     const std::optional<RangeBound>& upper, const RangePageRequest& request) {
  std::optional<uint32_t> label_id = resolve_node_label(view, label);
  if (!label_id) {
    // Only the value of the cursor is handed to the check. The node id plays no part in the
    // bounds.
    std::optional<PropValue> resume;
    if (request.after) resume = request.after->value;
    // Without this call a bound that is not finite would be reported for a known label but pass
    // silently for an unknown one. The call throws on invalid input; otherwise the empty find is
    // returned.
    validate_range_query_bounds(lower, upper, resume);
    return {};
  }
  // On this path the bounds and the cursor are handed over without a check of their own at this
  // point, so the engine's find has to apply the rules itself.
  return find_nodes_in_range(view, *label_id, prop_key, lower, upper, request);
}

constexpr auto kFindNodesRange =
    method(ClassId::Quarvelle, "find_nodes_range", arg<Str>("label"), arg<Str>("prop_key"),
           arg<RangeBoundArg>("lower"), arg<RangeBoundArg>("upper"))
        .with_doc(R"doc(The ids of the nodes with this label whose numeric property prop_key lies
between the bounds, ordered by value, then by id. Non-numeric values, NaN and
infinities never match; an empty range gives an empty result. Deleted nodes and nodes hidden by a prune policy are left out.

Args:
  label: str, a node label name; an unregistered name matches nothing.
  prop_key: str, the property key.
  lower, upper: PropertyRangeBound or None (default) for an open side.
Returns:
  IdArray.
Raises:
  TypeError: an argument has the wrong type.
  QuarvelleError: the database is closed, label is not a valid name, or a
    bound is not a finite number.)doc");

// Results are ordered by value and then by id, so the ids need not ascend. If node 9 holds 1.5 and
// node 4 holds 2, the array is [9, 4].
PyObject* find_nodes_range(PyObject* self, const std::string& label, const std::string& prop_key,
                           const std::optional<RangeBound>& lower,
                           const std::optional<RangeBound>& upper) {
  return id_array_of(with_reporting_read_view(self, [&](const ReadView& view) {
    // The empty request has neither limit nor cursor, so the whole range comes back as one page.
    return range_page(view, label, prop_key, lower, upper, {});
  }).ids);
}

constexpr auto kFindNodesRangePaged =
    method(ClassId::Quarvelle, "find_nodes_range_paged", arg<Str>("label"), arg<Str>("prop_key"),
           arg<RangeBoundArg>("lower"), arg<RangeBoundArg>("upper"), kw<OptionalU64>("limit"),
           kw<RangeCursorArg>("after"))
        .with_doc(R"doc(One page of find_nodes_range().

Args:
  label: str, a node label name; an unregistered name matches nothing.
  prop_key: str, the property key.
  lower, upper: PropertyRangeBound or None (default) for an open side.
  limit: int or None (default). None or 0 means no limit.
  after: PropertyRangeCursor or None (default); resumes after that
    (value, node id) position. Pass the previous page's next_cursor.
Returns:
  PropertyRangePageResult; its next_cursor is None on the last page.
Raises:
  TypeError, OverflowError: an argument has the wrong type or range.
  QuarvelleError: the database is closed, label is not a valid name, or a
    bound or the cursor is not a finite number.)doc");

// Resumes from a (value, node id) pair and not from an id, as the other paged methods do, because
// ids do not ascend in a range result.
PyObject* find_nodes_range_paged(PyObject* self, const std::string& label,
                                 const std::string& prop_key,
                                 const std::optional<RangeBound>& lower,
                                 const std::optional<RangeBound>& upper,
                                 std::optional<uint64_t> limit, std::optional<RangeCursor> after) {
  RangePage page = with_reporting_read_view(self, [&](const ReadView& view) {
    return range_page(view, label, prop_key, lower, upper, RangePageRequest{limit, after});
  });
  PropertyRangePageResultData result;
  result.items = make_shared_ids(std::move(page.ids));
  // Turns the engine's position into the Python-side cursor data, the reverse of RangeCursorArg. A
  // caller can pass it back unchanged as after. Without a next position the field stays unset,
  // which marks the last page.
  if (page.next) result.next_cursor = PropertyRangeCursorData{page.next->value, page.next->node_id};
  return new_object(std::move(result)).release();
}

// Shared by the plain and the paged time find, so both treat unknown labels and the two ends
// alike. Both ends are inclusive: from_ms and to_ms of 1000 match only nodes whose updated_at is
// exactly 1000.
IdPage time_page(const ReadView& view, const std::string& label, int64_t from_ms, int64_t to_ms,
                 const IdPageRequest& request) {
  std::optional<uint32_t> label_id = resolve_node_label(view, label);
  if (!label_id) return {};
  // The bounds are passed on without being compared here; from_ms above to_ms is a legal request
  // with an empty answer and not an error.
  return find_nodes_by_time_range_segments(view, *label_id, from_ms, to_ms, request);
}

constexpr auto kFindNodesByTimeRange =
    method(ClassId::Quarvelle, "find_nodes_by_time_range", arg<Str>("label"), arg<I64>("from_ms"),
           arg<I64>("to_ms"))
        .with_doc(R"doc(The ids of the nodes with this label whose updated_at lies in
[from_ms, to_ms], ascending. Deleted nodes and nodes hidden by a prune policy are left out.

Args:
  label: str, a node label name; an unregistered name matches nothing.
  from_ms, to_ms: int milliseconds since the epoch, both inclusive; from_ms
    above to_ms gives an empty result.
Returns:
  IdArray.
Raises:
  TypeError, OverflowError: an argument has the wrong type or range.
  QuarvelleError: the database is closed, or label is not a valid name.)doc");

// Uses with_read_view and not the reporting form, because time_page returns a plain IdPage that
// carries no index-state report.
PyObject* find_nodes_by_time_range(PyObject* self, const std::string& label, int64_t from_ms,
                                   int64_t to_ms) {
  return id_array_of(with_read_view(self, [&](const ReadView& view) {
    // The empty request asks for everything at once, so the cursor of the page can be ignored and
    // only the ids are kept.
    return time_page(view, label, from_ms, to_ms, {}).ids;
  }));
}

constexpr auto kFindNodesByTimeRangePaged =
    method(ClassId::Quarvelle, "find_nodes_by_time_range_paged", arg<Str>("label"),
           arg<I64>("from_ms"), arg<I64>("to_ms"), kw<OptionalU64>("limit"),
           kw<OptionalU64>("after"))
        .with_doc(R"doc(One page of find_nodes_by_time_range().

Args:
  label: str, a node label name; an unregistered name matches nothing.
  from_ms, to_ms: int milliseconds since the epoch, both inclusive; from_ms
    above to_ms gives an empty result.
  limit: int or None (default). None or 0 means no limit.
  after: int id or None (default). The page holds only ids greater than after;
    pass the previous page's next_cursor to get the next page.
Returns:
  IdPageResult; its next_cursor is None on the last page.
Raises:
  TypeError, OverflowError: an argument has the wrong type or range.
  QuarvelleError: the database is closed, or label is not a valid name.)doc");

// Unlike the numeric range find, this one orders by id and not by the time it filters on, so a
// plain id is enough to resume.
PyObject* find_nodes_by_time_range_paged(PyObject* self, const std::string& label,
                                         int64_t from_ms, int64_t to_ms,
                                         std::optional<uint64_t> limit,
                                         std::optional<uint64_t> after) {
  return id_page_of(with_read_view(self, [&](const ReadView& view) {
    // The same limit and after must go with the same label and time bounds on each call, since the
    // cursor holds just an id and nothing about the query it came from.
    return time_page(view, label, from_ms, to_ms, IdPageRequest{limit, after});
  }));
}

}  // namespace

// Appends the scan, count and find methods to the class. A new method needs its description, its
// function and a line here; without the line it compiles but is not added to the class.
void add_scan_methods(std::vector<ClassItem>& items) {
  items.push_back(method_item<kNodesByLabels, &nodes_by_labels>());
  items.push_back(method_item<kGetNodesByLabels, &get_nodes_by_labels>());
  items.push_back(method_item<kEdgesByLabel, &edges_by_label>());
  items.push_back(method_item<kGetEdgesByLabel, &get_edges_by_label>());
  items.push_back(method_item<kCountNodesByLabels, &count_nodes_by_labels>());
  items.push_back(method_item<kCountEdgesByLabel, &count_edges_by_label>());
  items.push_back(method_item<kNodesByLabelsPaged, &nodes_by_labels_paged>());
  items.push_back(method_item<kGetNodesByLabelsPaged, &get_nodes_by_labels_paged>());
  items.push_back(method_item<kEdgesByLabelPaged, &edges_by_label_paged>());
  items.push_back(method_item<kGetEdgesByLabelPaged, &get_edges_by_label_paged>());
  items.push_back(method_item<kFindNodes, &find_nodes>());
  items.push_back(method_item<kFindNodesPaged, &find_nodes_paged>());
  items.push_back(method_item<kFindNodesRange, &find_nodes_range>());
  items.push_back(method_item<kFindNodesRangePaged, &find_nodes_range_paged>());
  items.push_back(method_item<kFindNodesByTimeRange, &find_nodes_by_time_range>());
  items.push_back(method_item<kFindNodesByTimeRangePaged, &find_nodes_by_time_range_paged>());
}

}  // namespace quarvelle::py
