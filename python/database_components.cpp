// Connected components, subgraph extraction and adjacency export. Each call converts its
// arguments (and parses a node label filter dict) with the interpreter lock held, does the whole
// read on one published view with the lock released, and builds its result objects afterwards.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/adjacency_export.h"
#include "graph/components.h"
#include "graph/subgraph.h"

#include "database.h"
#include "graph_args.h"
#include "results.h"

namespace quarvelle::py {
namespace {

using arg_kind::OptionalI64;
using arg_kind::OptionalObject;
using arg_kind::U32;
using arg_kind::U64;

// ---------------------------------------------------------------------------------------------
// Components

constexpr auto kConnectedComponents =
    method(ClassId::Quarvelle, "connected_components", kw<EdgeLabelNames>("edge_label_filter"),
           kw<OptionalObject>("node_label_filter"), kw<OptionalI64>("at_epoch"))
        .with_doc(R"doc(Weakly connected components over the visible graph.

Returns a dict mapping each visible node ID to its component ID
(the minimum node ID in that component). WCC treats all edges as
undirected. Isolated nodes become singleton components.

Args:
  edge_label_filter: sequence of str or None; only edges with one of these
    labels join components. None or an empty sequence: every label; names
    that are not registered are dropped, and when none is registered every
    node is its own component.
  node_label_filter: dict or None, {"labels": [...], "mode": "any" | "all"}
    (mode absent or None: "all"); only nodes passing it take part. None: every
    node.
  at_epoch: int or None, Unix milliseconds; an edge counts when
    valid_from <= at_epoch < valid_to. None: the current time.
Returns:
  dict of int to int, in no particular order. Deleted nodes and nodes hidden
  by a prune policy are left out.
Raises:
  TypeError, ValueError: node_label_filter is malformed.
  QuarvelleError: the database is closed, a label name is invalid, or stored
    data is damaged.)doc");

// Each component's id object is the key object of its smallest node, which comes first.
PyRef components_to_dict(const ComponentAssignment& components) {
  // Runs with the interpreter lock held, after the read view is gone, so the assignment must own
  // its data. No nodes give an empty dict.
  PyRef dict = check_new(PyDict_New());
  // These are borrowed pointers, parallel to node_ids. Each object stays alive after its PyRef
  // goes out of scope only because the dict holds its own reference to the key. That relies on
  // node_ids having no repeats: for an equal key the dict keeps the first object, and the second
  // would be freed while its pointer stayed here.
  std::vector<PyObject*> keys(components.node_ids.size(), nullptr);
  for (size_t i = 0; i < components.node_ids.size(); ++i) {
    PyRef key = to_py_u64(components.node_ids[i]);
    // Stored before the lookup below because a component's smallest node is its own
    // representative: at that node representative[i] is i, and the slot would otherwise still be
    // null.
    keys[i] = key.get();
    // representative holds positions in node_ids, not ids, and none may be greater than i. With
    // node_ids 4, 7, 9 and representatives 0, 1, 0, the third step reads keys[0], so the dict
    // becomes 4 to 4, 7 to 7, 9 to 4. Sharing the key object means one new int per node instead of
    // two.
    PyObject* value = keys[components.representative[i]];
    // PyDict_SetItem takes its own references to key and value and steals neither, so the PyRef
    // can drop its reference at the end of the step.
    check_status(PyDict_SetItem(dict.get(), key.get(), value));
  }
  return dict;
}

// The filter dict is a Python object, so it is turned into a C++ filter before with_read_view lets
// go of the interpreter lock. The work passed there may use only the converted filters.
PyObject* connected_components(PyObject* self, std::optional<std::vector<std::string>> edge_labels,
                               PyObject* node_filter, std::optional<int64_t> at_epoch) {
  // The braces evaluate their items from left to right, and all of them before the runtime handle
  // is taken. A malformed filter dict is therefore reported even when the database is closed.
  ComponentFilters filters{std::move(edge_labels),
                           optional_node_label_filter(node_filter,
                                                      "connected_components node_label_filter"),
                           at_epoch};
  // The qualified name selects the engine's function rather than this binding of the same name.
  // The result comes back by value, since the read guard is already released when with_read_view
  // returns.
  const ComponentAssignment components = with_read_view(
      self, [&](const ReadView& view) { return quarvelle::connected_components(view, filters); });
  // The dict is built with the lock held again; release hands its one reference to the caller.
  return components_to_dict(components).release();
}

// The arguments are declared in the order of component_of's parameters after self. Keep the two in
// step when adding or moving one.
constexpr auto kComponentOf =
    method(ClassId::Quarvelle, "component_of", arg<U64>("node_id"),
           kw<EdgeLabelNames>("edge_label_filter"), kw<OptionalObject>("node_label_filter"),
           kw<OptionalI64>("at_epoch"))
        .with_doc(R"doc(The sorted list of node ids in the same weakly connected component as the given node; an empty list when the node does not exist, is deleted or is hidden by a prune policy.

Edges count in either direction. The walk passes only through nodes that
exist, are not hidden by a prune policy and pass the node label filter.

Args:
  node_id: int, the node to start from.
  edge_label_filter: sequence of str or None; only edges with one of these
    labels are followed. None or an empty sequence: every label; when no name
    is registered the result holds node_id alone.
  node_label_filter: dict or None, {"labels": [...], "mode": "any" | "all"}
    (mode absent or None: "all"). A start node that fails it gives [].
  at_epoch: int or None, Unix milliseconds; an edge counts when
    valid_from <= at_epoch < valid_to. None: the current time.
Returns:
  list of int, ascending.
Raises:
  TypeError, ValueError: node_label_filter is malformed.
  QuarvelleError: the database is closed, a label name is invalid, or stored
    data is damaged.)doc");

// Takes the same filters as connected_components but walks from one node, so the result is a plain
// id vector and needs no representatives. A start node that is absent or filtered out is not an
// error here: the empty vector becomes an empty list.
PyObject* component_of(PyObject* self, uint64_t node_id,
                       std::optional<std::vector<std::string>> edge_labels, PyObject* node_filter,
                       std::optional<int64_t> at_epoch) {
  ComponentFilters filters{std::move(edge_labels),
                           optional_node_label_filter(node_filter, "component_of node_label_filter"),
                           at_epoch};
  // Capturing by reference is fine because with_read_view runs the work before it returns, while
  // node_id and filters are still in scope.
  const std::vector<uint64_t> ids = with_read_view(self, [&](const ReadView& view) {
    return quarvelle::component_of(view, node_id, filters);
  });
  return u64_list_to_py(ids).release();
}

// ---------------------------------------------------------------------------------------------
// Subgraphs

constexpr auto kExtractSubgraph =
    method(ClassId::Quarvelle, "extract_subgraph", arg<U64>("start_node_id"), arg<U32>("max_depth"),
           kw<DirectionText>("direction"), kw<EdgeLabelNames>("edge_label_filter"),
           kw<OptionalObject>("node_label_filter"), kw<OptionalI64>("at_epoch"))
        .with_doc(R"doc(The nodes and edges reached from a node within max_depth hops, breadth-first.

Each level expands the nodes the previous level added, over the edges valid
at at_epoch in the given direction. An edge is included when an expanded node
meets it and its other end is in the subgraph, so edges among the deepest
nodes appear only when an expanded node met them.

Args:
  start_node_id: int, the node to start from.
  max_depth: int, 0 to 4294967295 hops; 0 gives the start node alone.
  direction: "outgoing" (default), "incoming" or "both".
  edge_label_filter: sequence of str or None; only edges with one of these
    labels are followed. None or an empty sequence: every label; when no name
    is registered the result holds the start node alone.
  node_label_filter: dict or None, {"labels": [...], "mode": "any" | "all"}
    (mode absent or None: "all"); only nodes passing it are reached.
  at_epoch: int or None, Unix milliseconds; an edge counts when
    valid_from <= at_epoch < valid_to. None: the current time.
Returns:
  Subgraph: nodes in the order reached (the start node first; within a level
  ascending by id when a node label filter is given), edges level by level.
  Empty when the start node does not exist, is deleted, is hidden by a prune
  policy or fails the node label filter.
Raises:
  ValueError: direction is not one of the three words.
  TypeError, ValueError: node_label_filter is malformed.
  QuarvelleError: the database is closed, a label name is invalid, or stored
    data is damaged.)doc");

// Both text and dict arguments are checked before the handle is taken: direction first, then the
// node label filter. With both malformed, the direction error is the one raised.
PyObject* extract_subgraph(PyObject* self, uint64_t start_node_id, uint32_t max_depth,
                           std::string_view direction,
                           std::optional<std::vector<std::string>> edge_labels,
                           PyObject* node_filter, std::optional<int64_t> at_epoch) {
  SubgraphRequest request;
  request.start_node_id = start_node_id;
  request.max_depth = max_depth;
  request.direction = parse_direction(direction);
  request.edge_label_filter = std::move(edge_labels);
  request.node_label_filter =
      optional_node_label_filter(node_filter, "extract_subgraph node_label_filter");
  // An absent instant is passed on empty; it is not resolved to the current time here.
  request.at_epoch = at_epoch;
  // Not const, unlike the results of the two component calls, because its nodes, edge records and
  // labels are moved out below.
  SubgraphResult subgraph = with_read_view(
      self, [&](const ReadView& view) { return quarvelle::extract_subgraph(view, request); });
  SubgraphData data;
  data.nodes = std::move(subgraph.nodes);
  data.edges.reserve(subgraph.edges.size());
  // A mutable reference, so that each record and label string is moved instead of copied. The
  // edges are left in a moved-from state, and subgraph must not be read after this loop.
  for (EdgeViewRecord& edge : subgraph.edges) {
    // The engine has already put the label's name beside each record, so no catalog lookup is
    // needed after the view is gone, and the missing-label error of edge_view_from_record cannot
    // arise here.
    data.edges.push_back(edge_view_with_label(std::move(edge.record), std::move(edge.label)));
  }
  return new_object(std::move(data)).release();
}

// ---------------------------------------------------------------------------------------------
// Adjacency export

constexpr auto kExportAdjacency =
    method(ClassId::Quarvelle, "export_adjacency", kw<OptionalObject>("node_label_filter"),
           kw<EdgeLabelNames>("edge_label_filter"), kw<arg_kind::Flag<true>>("include_weights"))
        .with_doc(R"doc(The visible graph as node ids, label tables and one record per directed edge valid now.

The export is the subgraph induced by the exported nodes: an edge appears,
under its source node, when both ends are exported, it is valid at the
current time and it passes the edge label filter. Parallel edges appear as
separate records; a self-loop appears once.

Args:
  node_label_filter: dict or None, {"labels": [...], "mode": "any" | "all"}
    (mode absent or None: "all"); only nodes passing it are exported. None:
    every visible node.
  edge_label_filter: sequence of str or None; only edges with one of these
    labels are exported. None or an empty sequence: every label.
  include_weights: bool (default True); False leaves every weight None.
Returns:
  AdjacencyExport: node_ids ascending, node_labels by label id,
  node_label_indexes per node, edge_labels in order of first appearance,
  edges grouped by ascending from_id.
Raises:
  TypeError, ValueError: node_label_filter is malformed.
  QuarvelleError: the database is closed, a label name is invalid, or stored
    data is damaged.)doc");

// The node filter comes before the edge labels here, the reverse of the other three methods,
// matching the order in kExportAdjacency. There is no at_epoch argument.
PyObject* export_adjacency(PyObject* self, PyObject* node_filter,
                           std::optional<std::vector<std::string>> edge_labels,
                           bool include_weights) {
  // The request is filled by position: node filter, edge labels, weights flag. Reordering its
  // fields means reordering this list.
  AdjacencyExportRequest request{
      optional_node_label_filter(node_filter, "export_adjacency node_label_filter"),
      std::move(edge_labels), include_weights};
  AdjacencyExport exported = with_read_view(
      self, [&](const ReadView& view) { return quarvelle::export_adjacency(view, request); });
  AdjacencyExportData data;
  // The tables are moved across whole and in their order. The label indexes of nodes and edges
  // refer to entries by position, so sorting or filtering one table alone would make them name the
  // wrong labels.
  data.node_ids = std::move(exported.node_ids);
  data.node_labels = std::move(exported.node_labels);
  data.node_label_indexes = std::move(exported.node_label_indexes);
  data.edge_labels = std::move(exported.edge_labels);
  // The edge count is known, so one allocation serves the whole loop.
  data.edges.reserve(exported.edges.size());
  for (const ExportedEdge& e : exported.edges) {
    // Each edge carries an index into edge_labels instead of its own string, which keeps the
    // record small however many edges share a label. The weight is copied as the engine gave it;
    // include_weights was already applied there.
    data.edges.push_back(ExportEdgeData{e.from_id, e.to_id, e.edge_label_index, e.weight});
  }
  return new_object(std::move(data)).release();
}

}  // namespace

// The declarations and functions above have internal linkage, so this is how the class reaches
// them. A new method needs its declaration, its function and an entry here.
void add_component_methods(std::vector<ClassItem>& items) {
  // The declaration and the function are template arguments, so each pair is bound at compile
  // time.
  items.push_back(method_item<kConnectedComponents, &connected_components>());
  items.push_back(method_item<kComponentOf, &component_of>());
  items.push_back(method_item<kExtractSubgraph, &extract_subgraph>());
  items.push_back(method_item<kExportAdjacency, &export_adjacency>());
}

}  // namespace quarvelle::py
