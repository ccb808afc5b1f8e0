/*
 * Turns expressions and row slots into output values, shaped as ids, as elements of a given form,
 * or as selected fields. project_return_item walks list and map expressions, reads some slots
 * directly, and otherwise evaluates the expression and passes the value to project_value_by_mode.
 * That picks one of three recursive walkers, which descend through nested lists and maps and hand
 * nodes and edges to the element projectors. Those copy fields into fresh values, and a required
 * field that is not loaded raises an error, so absence is not mistaken for an empty result.
 */
#include "graph_row/projection.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "graph_row/eval.h"
#include "graph_row/functions.h"
#include "graph_row/row_errors.h"

namespace quarvelle {

namespace {

using BK = BoundGraphRowExpr::Kind;

[[noreturn]] void kind_mismatch() { fail("graph row selected projection kind does not match expression value"); }

// Returns a reference into the optional it was given, so callers copy the value in the same
// statement. The node flag only chooses between the node and the edge error.
template <class T>
const T& need(const std::optional<T>& field, bool node, std::string_view context, std::string_view name) {
  if (!field) throw node ? missing_node_field_error(context, name) : missing_edge_field_error(context, name);
  return *field;
}

// id_value and element_value deal with lists, maps, nodes, edges and paths before they come here,
// so the default is not how those kinds are projected.
GraphRowValue scalar_copy(const GraphExprValue& v) {
  switch (v.kind()) {
    case ExprKind::Null: return {};
    case ExprKind::Bool: return GraphRowValue::boolean(v.as_bool());
    case ExprKind::Int: return GraphRowValue::integer(v.as_int());
    case ExprKind::UInt: return GraphRowValue::uinteger(v.as_uint());
    case ExprKind::Float: return GraphRowValue::floating(v.as_float());
    case ExprKind::String: return GraphRowValue::string(v.as_string());
    case ExprKind::Bytes: return GraphRowValue::bytes(v.as_bytes());
    default: return {};
  }
}

// Rebuilds one list or map level, calling each for the children with the depth raised by one. The
// value must be a List or a Map, since anything but a List is read as a Map. The depth check comes
// before the container is opened, which bounds the recursion of the three walkers.
template <class F>
GraphRowValue map_nested(const GraphExprValue& v, unsigned depth, F&& each) {
  if (depth > kMaxGraphValueNesting) throw_value_too_deep();
  if (v.kind() == ExprKind::List) {
    RowList out;
    out.reserve(v.as_list().size());
    for (const auto& e : v.as_list()) out.push_back(each(e, depth + 1));
    return GraphRowValue::list(std::move(out));
  }
  RowMap out;
  out.reserve(v.as_map().size());
  // Keys are handed over in the source map's own order; nothing is sorted here.
  for (const auto& [k, e] : v.as_map()) out.push_back_sorted(k, each(e, depth + 1));
  return GraphRowValue::map(std::move(out));
}

// Nodes and edges become typed ids at any nesting level, and scalars are copied as they are. A
// path keeps its two id lists but carries no node or edge values, so none of its elements has to
// be loaded.
GraphRowValue id_value(const GraphExprValue& v, unsigned depth) {
  switch (v.kind()) {
    case ExprKind::List:
    case ExprKind::Map: return map_nested(v, depth, [](const GraphExprValue& e, unsigned d) { return id_value(e, d); });
    case ExprKind::Node: return GraphRowValue::node_id(v.as_node().id);
    case ExprKind::Edge: return GraphRowValue::edge_id(v.as_edge().id);
    case ExprKind::Path: return GraphRowValue::path(GraphPathValue{v.as_path().node_ids, v.as_path().edge_ids, {}, {}});
    default: return scalar_copy(v);
  }
}

// The same form applies to each element found, however deeply nested. A list [n, 5] in Full form
// gives the full node followed by the plain 5.
GraphRowValue element_value(const GraphExprValue& v, GraphElementForm form, bool vectors, unsigned depth) {
  switch (v.kind()) {
    case ExprKind::List:
    case ExprKind::Map:
      return map_nested(v, depth, [&](const GraphExprValue& e, unsigned d) { return element_value(e, form, vectors, d); });
    case ExprKind::Node: return GraphRowValue::node(project_node_element(v.as_node(), form, vectors));
    case ExprKind::Edge: return GraphRowValue::edge(project_edge_element(v.as_edge(), form));
    case ExprKind::Path: {
      const BoundPath& p = v.as_path();
      // In IdOnly form nodes and edges stay unset, which differs from an empty list. In the other
      // forms both are set, so a path of one node and no edges gets an empty edge list.
      GraphPathValue out{p.node_ids, p.edge_ids, std::nullopt, std::nullopt};
      if (form != GraphElementForm::IdOnly) {
        std::vector<GraphNodeValue> nodes;
        nodes.reserve(p.nodes.size());
        for (const auto& n : p.nodes) nodes.push_back(project_node_element(n, form, vectors));
        std::vector<GraphEdgeValue> edges;
        edges.reserve(p.edges.size());
        for (const auto& e : p.edges) edges.push_back(project_edge_element(e, form));
        out.nodes = std::move(nodes);
        out.edges = std::move(edges);
      }
      return GraphRowValue::path(std::move(out));
    }
    default: return scalar_copy(v);
  }
}

// The selection must match the kind of each element reached, including those inside lists and
// maps: a node under an edge selection fails. Null passes through at any level, while other
// scalars are refused.
GraphRowValue selected_value(const GraphExprValue& v, const GraphSelectedProjection& s, bool vectors, unsigned depth) {
  switch (v.kind()) {
    case ExprKind::Null: return {};
    case ExprKind::List:
    case ExprKind::Map:
      return map_nested(v, depth, [&](const GraphExprValue& e, unsigned d) { return selected_value(e, s, vectors, d); });
    case ExprKind::Node: {
      const auto* n = std::get_if<GraphSelectedNodeProjection>(&s);
      if (!n) kind_mismatch();
      return GraphRowValue::node(project_selected_node(v.as_node(), *n, vectors));
    }
    case ExprKind::Edge: {
      const auto* e = std::get_if<GraphSelectedEdgeProjection>(&s);
      if (!e) kind_mismatch();
      return GraphRowValue::edge(project_selected_edge(v.as_edge(), *e));
    }
    case ExprKind::Path: {
      const auto* ps = std::get_if<GraphSelectedPathProjection>(&s);
      if (!ps) kind_mismatch();
      const BoundPath& p = v.as_path();
      GraphPathValue out;
      // Each part of a path is copied only if selected, and unselected parts keep their default.
      // The nested node and edge selections then decide which fields each path element needs.
      if (ps->node_ids) out.node_ids = p.node_ids;
      if (ps->edge_ids) out.edge_ids = p.edge_ids;
      if (ps->nodes) {
        std::vector<GraphNodeValue> nodes;
        for (const auto& n : p.nodes) nodes.push_back(project_selected_node(n, *ps->nodes, vectors));
        out.nodes = std::move(nodes);
      }
      if (ps->edges) {
        std::vector<GraphEdgeValue> edges;
        for (const auto& e : p.edges) edges.push_back(project_selected_edge(e, *ps->edges));
        out.edges = std::move(edges);
      }
      return GraphRowValue::path(std::move(out));
    }
    default: kind_mismatch();
  }
}

// Applies an element function to a path slot without first copying the path into an expression
// value. The caller has checked that arg is a binding to a Path slot. A null path gives Null for
// every function handled here.
GraphRowValue project_path_function(GraphRowFunction f, const BoundGraphRowExpr& arg, const BoundProjectItem& item,
                                    const GraphOutputOptions& options, const RowView& row) {
  const BoundPath* p = lookup_path_slot(row, arg.slot.slot_index, arg.slot.kind);
  if (!p) return {};
  // Projects each result under the item's own mode, so nodes(p) with an IdOnly item gives a list
  // of node ids.
  auto by_mode = [&](const GraphExprValue& v) {
    return project_value_by_mode(v, item.projection, options.include_vectors, options.mode);
  };
  switch (f) {
    case GraphRowFunction::StartNode:
    case GraphRowFunction::EndNode: {
      // front and back are undefined on an empty vector, so this check must come first. For a path
      // of a single node both functions give that node.
      if (p->nodes.empty()) {
        fail(fmt::format("graph row function {} received a path with no node ids", graph_row_function_name(f)));
      }
      return by_mode(GraphExprValue::node(f == GraphRowFunction::StartNode ? p->nodes.front() : p->nodes.back()));
    }
    case GraphRowFunction::Nodes: {
      // Elements are projected one at a time straight into the output, without building an
      // intermediate list of expression values.
      RowList out;
      out.reserve(p->nodes.size());
      for (const auto& n : p->nodes) out.push_back(by_mode(GraphExprValue::node(n)));
      return GraphRowValue::list(std::move(out));
    }
    case GraphRowFunction::Relationships: {
      RowList out;
      out.reserve(p->edges.size());
      for (const auto& e : p->edges) out.push_back(by_mode(GraphExprValue::edge(e)));
      return GraphRowValue::list(std::move(out));
    }
    // The remaining functions are evaluated on the slot, and their result is projected like any
    // other value.
    default: return by_mode(eval_element_function_on_slot(f, arg.slot.slot_index, arg.slot.kind, row));
  }
}

// Whether project_value_by_mode gives a scalar's own copy in this mode (it refuses one in the
// selected forms).
bool copies_scalars(const GraphProjectionMode& mode, GraphOutputMode output_mode) {
  switch (mode.kind) {
    // Auto takes its shape from the output mode. Ids and Elements copy scalars, while Projected
    // fails in project_value_by_mode for a non-null value, so the shortcut must not bypass it.
    case GraphProjectionMode::Kind::Auto: return output_mode != GraphOutputMode::Projected;
    case GraphProjectionMode::Kind::IdOnly:
    case GraphProjectionMode::Kind::Element: return true;
    case GraphProjectionMode::Kind::Selected: return false;
  }
  return false;
}

}  // namespace

std::vector<GraphRowValue> project_output_row(const RowView& row, std::span<const BoundProjectItem> items,
                                              const GraphOutputOptions& options) {
  std::vector<GraphRowValue> out;
  out.reserve(items.size());
  project_output_row_into(row, items, options, out);
  return out;
}

// The order of the tests matters: containers first, then the direct slot reads, then general
// evaluation for whatever is left. Each shortcut has to give the same result as the general route.
GraphRowValue project_return_item(const BoundGraphRowExpr& expr, const BoundProjectItem& item,
                                  const GraphOutputOptions& options, const RowView& row) {
  if (expr.kind == BK::List) {
    RowList out;
    out.reserve(expr.children.size());
    // Children are projected under the same item, so a binding inside a list expression can still
    // use the direct slot reads below.
    for (const auto& c : expr.children) out.push_back(project_return_item(c, item, options, row));
    return GraphRowValue::list(std::move(out));
  }
  if (expr.kind == BK::Map) {
    RowMap out;
    out.reserve(expr.children.size());
    for (size_t i = 0; i < expr.children.size(); ++i) {
      // map_keys and children run in parallel: the key at i belongs to the child at i.
      out.push_back_sorted(expr.map_keys[i], project_return_item(expr.children[i], item, options, row));
    }
    return GraphRowValue::map(std::move(out));
  }
  // code is read as a function only once kind has been found to be Function. Requiring a plain
  // binding to a Path slot is what lets project_path_function use the slot without evaluating the
  // argument.
  if (expr.kind == BK::Function && is_element_function(static_cast<GraphRowFunction>(expr.code)) &&
      expr.children.size() == 1 && expr.children[0].kind == BK::Binding &&
      expr.children[0].slot.kind == BindingSlotKind::Path) {
    return project_path_function(static_cast<GraphRowFunction>(expr.code), expr.children[0], item, options, row);
  }
  // A node or edge projected as its id: the id is read from the slot, not from a copy of the
  // element (with its value, when the row carries one).
  const bool as_id = item.projection.kind == GraphProjectionMode::Kind::IdOnly ||
                     (item.projection.kind == GraphProjectionMode::Kind::Auto && options.mode == GraphOutputMode::Ids);
  // Path bindings are left to the general route, because their id form is two lists and not a
  // single id.
  if (as_id && expr.kind == BK::Binding &&
      (expr.slot.kind == BindingSlotKind::Node || expr.slot.kind == BindingSlotKind::Edge)) {
    const std::optional<uint64_t> id = eval_binding_element_id(row, expr.slot.slot_index, expr.slot.kind);
    if (!id) return {};
    return expr.slot.kind == BindingSlotKind::Node ? GraphRowValue::node_id(*id) : GraphRowValue::edge_id(*id);
  }
  // id() of a node or edge slot, in a mode that copies the integer it gives as it stands: the
  // slot's id is read as the function reads it (with its errors), without a value made for the
  // function and then copied. The modes that refuse an integer keep the general path's refusal.
  if (expr.kind == BK::Function && static_cast<GraphRowFunction>(expr.code) == GraphRowFunction::Id &&
      expr.children.size() == 1 && expr.children[0].kind == BK::Binding && copies_scalars(item.projection, options.mode)) {
    const BindingSlot& slot = expr.children[0].slot;
    if (slot.kind == BindingSlotKind::Node) {
      const BoundNode* n = lookup_node_slot(row, slot.slot_index, slot.kind);
      return n ? GraphRowValue::uinteger(n->id) : GraphRowValue{};
    }
    if (slot.kind == BindingSlotKind::Edge) {
      const BoundEdge* e = lookup_edge_slot(row, slot.slot_index, slot.kind);
      return e ? GraphRowValue::uinteger(e->id) : GraphRowValue{};
    }
  }
  return project_value_by_mode(eval_row_expression(expr, row), item.projection, options.include_vectors, options.mode);
}

// Null is answered before the mode is looked at, so it passes even where a non-null value would be
// refused, such as Auto with Projected output. Auto with Elements output means the Full form; an
// explicit Element projection brings its own.
GraphRowValue project_value_by_mode(const GraphExprValue& value, const GraphProjectionMode& mode,
                                    bool include_vectors, GraphOutputMode output_mode) {
  if (value.is_null()) return {};
  switch (mode.kind) {
    case GraphProjectionMode::Kind::Auto:
      switch (output_mode) {
        case GraphOutputMode::Ids: return project_id_value(value);
        case GraphOutputMode::Elements: return project_element_value(value, GraphElementForm::Full, include_vectors);
        case GraphOutputMode::Projected:
          fail("graph row projected output mode requires selected return projections");
      }
      return {};
    case GraphProjectionMode::Kind::IdOnly: return project_id_value(value);
    case GraphProjectionMode::Kind::Element: return project_element_value(value, mode.form, include_vectors);
    case GraphProjectionMode::Kind::Selected: return project_selected_expression(value, mode.selection, include_vectors);
  }
  return {};
}

// The public entries start the nesting count at 0 and the walkers raise it.
GraphRowValue project_id_value(const GraphExprValue& value) { return id_value(value, 0); }

GraphRowValue project_element_value(const GraphExprValue& value, GraphElementForm form, bool include_vectors) {
  return element_value(value, form, include_vectors, 0);
}

GraphRowValue project_selected_expression(const GraphExprValue& value, const GraphSelectedProjection& selection,
                                          bool include_vectors) {
  return selected_value(value, selection, include_vectors, 0);
}

// Each form adds to the one before: IdOnly needs nothing loaded, Compact needs labels and key, and
// Full needs the remaining fields as well.
GraphNodeValue project_node_element(const BoundNode& node, GraphElementForm form, bool include_vectors) {
  GraphNodeValue out;
  out.id = node.id;
  // Returning here, before node.value is touched, is what lets a node without loaded fields be
  // projected by id.
  if (form == GraphElementForm::IdOnly) return out;
  const std::string_view ctx = form == GraphElementForm::Compact ? "compact node element" : "full node element";
  if (!node.value) throw missing_node_field_error(ctx, "element");
  const GraphNodeValue& v = *node.value;
  out.labels = need(v.labels, true, ctx, "labels");
  out.key = need(v.key, true, ctx, "key");
  if (form == GraphElementForm::Compact) return out;
  out.props = need(v.props, true, ctx, "props");
  out.weight = need(v.weight, true, ctx, "weight");
  out.created_at = need(v.created_at, true, ctx, "created_at");
  out.updated_at = need(v.updated_at, true, ctx, "updated_at");
  // Vectors are copied without need, so a missing one raises no error. Compact has already
  // returned, so the flag matters only for Full.
  if (include_vectors) {
    out.dense_vector = v.dense_vector;
    out.sparse_vector = v.sparse_vector;
  }
  return out;
}

// Follows the same steps as project_node_element. Compact needs both endpoints and the label; Full
// adds the properties, weight, timestamps and validity bounds, each of which must be loaded.
GraphEdgeValue project_edge_element(const BoundEdge& edge, GraphElementForm form) {
  GraphEdgeValue out;
  out.id = edge.id;
  if (form == GraphElementForm::IdOnly) return out;
  const std::string_view ctx = form == GraphElementForm::Compact ? "compact edge element" : "full edge element";
  if (!edge.value) throw missing_edge_field_error(ctx, "element");
  const GraphEdgeValue& v = *edge.value;
  out.from = need(v.from, false, ctx, "from");
  out.to = need(v.to, false, ctx, "to");
  out.label = need(v.label, false, ctx, "label");
  if (form == GraphElementForm::Compact) return out;
  out.props = need(v.props, false, ctx, "props");
  out.weight = need(v.weight, false, ctx, "weight");
  out.created_at = need(v.created_at, false, ctx, "created_at");
  out.updated_at = need(v.updated_at, false, ctx, "updated_at");
  out.valid_from = need(v.valid_from, false, ctx, "valid_from");
  out.valid_to = need(v.valid_to, false, ctx, "valid_to");
  return out;
}

// An unset result means that properties were not selected, while an empty map means that they were
// and none matched. None is answered before the loaded check, so a projection without properties
// does not require them.
std::optional<RowMap> select_properties(const RowMap* loaded, const PropertySelection& selection,
                                        std::string_view context, bool node) {
  if (selection.kind == PropertySelection::Kind::None) return std::nullopt;
  if (loaded == nullptr) throw node ? missing_node_field_error(context, "props") : missing_edge_field_error(context, "props");
  if (selection.kind == PropertySelection::Kind::All) return *loaded;
  RowMap out;
  for (const auto& key : selection.keys) {
    // A requested key that the element lacks is skipped without an error or a Null entry: keys a
    // and b over {a: 1} give {a: 1}. A repeated key still yields one entry.
    if (const GraphRowValue* v = loaded->find(key)) out.insert_or_assign(key, *v);
  }
  return out;
}

// Only selected fields are required, and the others keep their default, the id included. A node
// without a loaded value can therefore still be projected if nothing but its id is selected.
GraphNodeValue project_selected_node(const BoundNode& node, const GraphSelectedNodeProjection& s, bool include_vectors) {
  constexpr std::string_view ctx = "selected node";
  const GraphNodeValue* v = node.value.get();
  // Returns a reference into its argument. The calls below pass a temporary optional, which lives
  // until the end of the statement, so the result must be copied there and not kept as a
  // reference.
  auto loaded = [&](const auto& field, std::string_view name) -> decltype(auto) {
    if (!v) throw missing_node_field_error(ctx, name);
    return need(field, true, ctx, name);
  };
  GraphNodeValue out;
  if (s.id) out.id = node.id;
  // The test on v avoids reading through a null pointer while the argument is built; loaded then
  // raises the error under the field's name.
  if (s.labels) out.labels = loaded(v ? v->labels : std::nullopt, "labels");
  if (s.key) out.key = loaded(v ? v->key : std::nullopt, "key");
  // A missing value and unloaded properties both become nullptr, and select_properties raises the
  // error only if the selection asks for properties.
  out.props = select_properties(v && v->props ? &*v->props : nullptr, s.props, ctx, true);
  if (s.weight) out.weight = loaded(v ? v->weight : std::nullopt, "weight");
  if (s.created_at) out.created_at = loaded(v ? v->created_at : std::nullopt, "created_at");
  if (s.updated_at) out.updated_at = loaded(v ? v->updated_at : std::nullopt, "updated_at");
  // Two conditions must hold: vectors are included in the output and the selection names them. A
  // missing node value is an error here, but a loaded node without the vector is copied as it is.
  if (include_vectors) {
    if (s.vectors == VectorSelection::Dense || s.vectors == VectorSelection::Both) {
      if (!v) throw missing_node_field_error(ctx, "element");
      out.dense_vector = v->dense_vector;
    }
    if (s.vectors == VectorSelection::Sparse || s.vectors == VectorSelection::Both) {
      if (!v) throw missing_node_field_error(ctx, "element");
      out.sparse_vector = v->sparse_vector;
    }
  }
  return out;
}

// Works like project_selected_node, with the edge errors and without vectors. Fields are checked
// in the order written, so the first selected one that is not loaded names the error.
GraphEdgeValue project_selected_edge(const BoundEdge& edge, const GraphSelectedEdgeProjection& s) {
  constexpr std::string_view ctx = "selected edge";
  const GraphEdgeValue* v = edge.value.get();
  auto loaded = [&](const auto& field, std::string_view name) -> decltype(auto) {
    if (!v) throw missing_edge_field_error(ctx, name);
    return need(field, false, ctx, name);
  };
  GraphEdgeValue out;
  if (s.id) out.id = edge.id;
  if (s.from) out.from = loaded(v ? v->from : std::nullopt, "from");
  if (s.to) out.to = loaded(v ? v->to : std::nullopt, "to");
  if (s.label) out.label = loaded(v ? v->label : std::nullopt, "label");
  // The final false makes select_properties raise the edge form of the error.
  out.props = select_properties(v && v->props ? &*v->props : nullptr, s.props, ctx, false);
  if (s.weight) out.weight = loaded(v ? v->weight : std::nullopt, "weight");
  if (s.created_at) out.created_at = loaded(v ? v->created_at : std::nullopt, "created_at");
  if (s.updated_at) out.updated_at = loaded(v ? v->updated_at : std::nullopt, "updated_at");
  if (s.valid_from) out.valid_from = loaded(v ? v->valid_from : std::nullopt, "valid_from");
  if (s.valid_to) out.valid_to = loaded(v ? v->valid_to : std::nullopt, "valid_to");
  return out;
}

}  // namespace quarvelle
