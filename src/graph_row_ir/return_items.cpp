/*
 * Works out what a RETURN item must have loaded to appear in its requested form, and also checks,
 * names and binds the items. return_item_output_needs checks the expression depth, then
 * output_walk descends to the parts whose value is returned and hands bindings to binding_rule and
 * path functions to path_function_rule. Those turn the projection mode into node, edge or path
 * needs and merge them into the caller's ProjectionNeedSet under the alias. The walk does not call
 * check_return_projection, so its errors surface only through a separate call.
 */
#include "graph_row_ir/return_items.h"

#include <fmt/format.h>

#include "core/engine_error.h"
#include "graph_row/row_errors.h"

namespace quarvelle {

namespace {

using K = GraphRowExpr::Kind;
using S = GraphValueShape;
using PM = GraphProjectionMode::Kind;

void shape_rule(std::string_view name, std::string_view accepted, S shape, bool ok) {
  if (!ok) fail(fmt::format("graph row {} expects {}, got {}", name, accepted, graph_value_shape_text(shape)));
}

NodeNeed compact_node_need() {
  NodeNeed n;
  n.key = true;
  return n;
}
NodeNeed full_node_need(bool include_vectors) {
  NodeNeed n;
  n.props = PropertySelection::all();
  n.key = true;
  n.created_at = true;
  n.vectors = include_vectors ? VectorSelection::Both : VectorSelection::None;
  return n;
}
EdgeNeed full_edge_need() {
  EdgeNeed e;
  e.props = PropertySelection::all();
  e.created_at = true;
  return e;
}

// Returns nullopt when no field is selected, so callers can skip the merge. weight and updated_at
// count as a selection but are not copied into the need: selecting weight alone returns a NodeNeed
// with no properties and every flag false, not nullopt.
std::optional<NodeNeed> rule_n(const GraphSelectedNodeProjection& s) {
  const bool any = s.labels || s.key || s.weight || s.created_at || s.updated_at ||
                   s.props.kind != PropertySelection::Kind::None || s.vectors != VectorSelection::None;
  if (!any) return std::nullopt;
  return NodeNeed{s.props, s.key, s.created_at, s.vectors, s.labels};
}

// Only the properties and created_at reach the need; selecting label alone, for example, gives an
// EdgeNeed without properties, which still differs from the nullopt of an empty selection.
std::optional<EdgeNeed> rule_e(const GraphSelectedEdgeProjection& s) {
  const bool any = s.from || s.to || s.label || s.weight || s.created_at || s.updated_at || s.valid_from ||
                   s.valid_to || s.props.kind != PropertySelection::Kind::None;
  if (!any) return std::nullopt;
  return EdgeNeed{s.props, s.created_at};
}

// Nodes and edges are judged separately, and an inner projection that selects nothing counts as
// absent. With a node key selected and an edge projection that has no field set, nodes and
// node_elements are set while edges stays empty and edge_elements false.
std::optional<PathNeed> rule_p(const GraphSelectedPathProjection& s) {
  std::optional<NodeNeed> nodes = s.nodes ? rule_n(*s.nodes) : std::nullopt;
  std::optional<EdgeNeed> edges = s.edges ? rule_e(*s.edges) : std::nullopt;
  if (!nodes && !edges) return std::nullopt;
  PathNeed p;
  p.nodes = nodes;
  p.edges = edges;
  p.node_elements = nodes.has_value();
  p.edge_elements = edges.has_value();
  return p;
}

// Rule X: the node need a projection implies for the node a path function yields.
std::optional<NodeNeed> rule_x(const GraphProjectionMode& m, bool include_vectors, GraphOutputMode mode) {
  // Unlike binding_rule this returns the need instead of merging it, because path_function_rule
  // must first place it in a PathNeed.
  switch (m.kind) {
    case PM::Element:
      if (m.form == GraphElementForm::Compact) return compact_node_need();
      if (m.form == GraphElementForm::Full) return full_node_need(include_vectors);
      return std::nullopt;
    case PM::Selected:
      if (const auto* n = std::get_if<GraphSelectedNodeProjection>(&m.selection)) return rule_n(*n);
      return std::nullopt;
    case PM::Auto:
      if (mode == GraphOutputMode::Elements) return full_node_need(include_vectors);
      return std::nullopt;
    case PM::IdOnly: return std::nullopt;
  }
  return std::nullopt;
}

// Rule Y: the edge twin.
std::optional<EdgeNeed> rule_y(const GraphProjectionMode& m, GraphOutputMode mode) {
  switch (m.kind) {
    case PM::Element:
      // Compact returns an empty need, not nullopt: path_function_rule then still sets
      // edge_elements and merges, whereas nullopt ends it without a merge.
      if (m.form == GraphElementForm::Compact) return EdgeNeed{};
      if (m.form == GraphElementForm::Full) return full_edge_need();
      return std::nullopt;
    case PM::Selected:
      if (const auto* e = std::get_if<GraphSelectedEdgeProjection>(&m.selection)) return rule_e(*e);
      return std::nullopt;
    case PM::Auto:
      if (mode == GraphOutputMode::Elements) return full_edge_need();
      return std::nullopt;
    case PM::IdOnly: return std::nullopt;
  }
  return std::nullopt;
}

void element_needs(const std::string& alias, BindingSlotKind kind, GraphElementForm form, bool include_vectors,
                   ProjectionNeedSet& set) {
  constexpr NeedClass c = NeedClass::Output;
  // IdOnly leaves here, so below this line a form that is not Full is treated as compact.
  if (form == GraphElementForm::IdOnly) return;
  const bool full = form == GraphElementForm::Full;
  switch (kind) {
    case BindingSlotKind::Node:
      merge_node_need(set.nodes, alias, full ? full_node_need(include_vectors) : compact_node_need(), c);
      return;
    case BindingSlotKind::Edge: merge_edge_need(set.edges, alias, full ? full_edge_need() : EdgeNeed{}, c); return;
    case BindingSlotKind::Path: {
      PathNeed p;
      p.nodes = full ? full_node_need(include_vectors) : compact_node_need();
      p.edges = full ? full_edge_need() : EdgeNeed{};
      p.node_elements = true;
      p.edge_elements = true;
      merge_path_need(set.paths, alias, p, c);
      return;
    }
    default: return;
  }
}

void binding_rule(const BindingSchema& schema, const std::string& alias, const GraphProjectionMode& m,
                  bool include_vectors, GraphOutputMode mode, ProjectionNeedSet& set) {
  constexpr NeedClass c = NeedClass::Output;
  const auto slot = schema.find_alias(alias);
  // An unknown alias is an error in every mode, IdOnly included, because the lookup runs before
  // the switch. The slot->kind reads below rely on fail not returning.
  if (!slot) fail(fmt::format("graph row return references unknown alias '{}'", alias));
  switch (m.kind) {
    case PM::Auto:
      // Auto asks for full elements only in Elements mode; in other output modes it adds nothing,
      // like IdOnly.
      if (mode == GraphOutputMode::Elements) element_needs(alias, slot->kind, GraphElementForm::Full, include_vectors, set);
      return;
    case PM::IdOnly: return;
    case PM::Element: element_needs(alias, slot->kind, m.form, include_vectors, set); return;
    case PM::Selected:
      // The selection is tested as node, then as edge; what remains must be a path projection,
      // since std::get throws for another alternative. The type of the projection picks the target
      // set, without a look at slot->kind.
      if (const auto* n = std::get_if<GraphSelectedNodeProjection>(&m.selection)) {
        if (auto need = rule_n(*n)) merge_node_need(set.nodes, alias, *need, c);
      } else if (const auto* e = std::get_if<GraphSelectedEdgeProjection>(&m.selection)) {
        if (auto need = rule_e(*e)) merge_edge_need(set.edges, alias, *need, c);
      } else if (auto need = rule_p(std::get<GraphSelectedPathProjection>(m.selection))) {
        merge_path_need(set.paths, alias, *need, c);
      }
      return;
  }
}

// The need is stored under the path's alias. For StartNode with a compact element projection,
// p.start holds a key-only need, node_elements becomes true, and p.end, p.nodes and p.edges are
// left unset.
void path_function_rule(GraphRowFunction f, const std::string& path, const GraphProjectionMode& m,
                        bool include_vectors, GraphOutputMode mode, ProjectionNeedSet& set) {
  constexpr NeedClass c = NeedClass::Output;
  PathNeed p;
  switch (f) {
    case GraphRowFunction::StartNode:
    case GraphRowFunction::EndNode:
    case GraphRowFunction::Nodes: {
      auto node = rule_x(m, include_vectors, mode);
      // Returning before the merge keeps a projection that needs no element, such as IdOnly, from
      // adding a need to set.paths.
      if (!node) return;
      if (f == GraphRowFunction::StartNode) p.start = node;
      else if (f == GraphRowFunction::EndNode) p.end = node;
      else p.nodes = node;
      p.node_elements = true;
      break;
    }
    case GraphRowFunction::Relationships: {
      auto edge = rule_y(m, mode);
      if (!edge) return;
      p.edges = edge;
      p.edge_elements = true;
      break;
    }
    default: return;
  }
  merge_path_need(set.paths, path, p, c);
}

// Follows the expressions whose value can end up in the output. Lists, maps and aggregate calls
// pass the projection on unchanged to their children; property and field accesses fall to the
// default and add nothing here.
void output_walk(const BindingSchema& schema, const GraphRowExpr& e, const GraphProjectionMode& m,
                 bool include_vectors, GraphOutputMode mode, ProjectionNeedSet& set) {
  switch (e.kind) {
    case K::List:
    case K::Map:
    case K::AggregateCall:
      for (const auto& c : e.children) output_walk(schema, c, m, include_vectors, mode, set);
      return;
    case K::Case: {
      // Branch results and the else expression; conditions and the operand are not output.
      size_t i = e.has_operand ? 1 : 0;
      // Children are stored as an optional operand, condition and result pairs, then an optional
      // else. With an operand, two branches and an else there are six: i starts at 1 and
      // branch_end is 5, so the loop walks children 2 and 4, and the else is child 5.
      const size_t branch_end = e.children.size() - (e.has_else ? 1 : 0);
      for (; i + 2 <= branch_end; i += 2) output_walk(schema, e.children[i + 1], m, include_vectors, mode, set);
      if (e.has_else) output_walk(schema, e.children.back(), m, include_vectors, mode, set);
      return;
    }
    case K::Binding: binding_rule(schema, e.text, m, include_vectors, mode, set); return;
    case K::Function: {
      // Only a function whose first argument is directly a path binding matters. An alias unknown
      // to the schema adds nothing here and raises no error, unlike in binding_rule.
      if (e.children.empty() || e.children[0].kind != K::Binding) return;
      const auto slot = schema.find_alias(e.children[0].text);
      if (!slot || slot->kind != BindingSlotKind::Path) return;
      path_function_rule(static_cast<GraphRowFunction>(e.code), e.children[0].text, m, include_vectors, mode, set);
      return;
    }
    default: return;
  }
}

}  // namespace

void check_return_projection(const GraphProjectionMode& projection, bool include_vectors, GraphValueShape shape) {
  // This runs before the shape check, so a selection with vectors on a scalar reports the missing
  // include_vectors first.
  if (!include_vectors && projection.kind == PM::Selected) {
    bool vectors = false;
    if (const auto* n = std::get_if<GraphSelectedNodeProjection>(&projection.selection)) {
      vectors = n->vectors != VectorSelection::None;
    } else if (const auto* p = std::get_if<GraphSelectedPathProjection>(&projection.selection)) {
      vectors = p->nodes && p->nodes->vectors != VectorSelection::None;
    }
    if (vectors) fail("graph row selected vector projection requires include_vectors=true");
  }
  switch (projection.kind) {
    case PM::Auto:
    case PM::IdOnly: return;
    case PM::Element:
      shape_rule("element projection", "a node, edge, or path", shape,
                 shape == S::Node || shape == S::Edge || shape == S::Path || shape == S::NodeList ||
                     shape == S::EdgeList);
      return;
    case PM::Selected:
      if (std::holds_alternative<GraphSelectedNodeProjection>(projection.selection)) {
        shape_rule("selected node projection", "a node or node list", shape, shape == S::Node || shape == S::NodeList);
      } else if (std::holds_alternative<GraphSelectedEdgeProjection>(projection.selection)) {
        shape_rule("selected edge projection", "an edge or edge list", shape, shape == S::Edge || shape == S::EdgeList);
      } else {
        shape_rule("selected path projection", "a path", shape, shape == S::Path);
      }
      return;
  }
}

// An explicit alias wins, and an empty one is an error rather than a reason to derive a name.
// Without alias, a property access with text n and key age gives n.age.
std::string return_column_name(const GraphProjectItem& item) {
  if (item.alias) {
    if (item.alias->empty()) fail("graph row return alias must be non-empty");
    return *item.alias;
  }
  const GraphRowExpr& e = item.expr;
  switch (e.kind) {
    case K::Binding: return e.text;
    case K::Property: return e.text + "." + e.key;
    case K::NodeField: return e.text + "." + std::string(graph_row_node_field_key(static_cast<GraphRowNodeField>(e.code)));
    case K::EdgeField: return e.text + "." + std::string(graph_row_edge_field_key(static_cast<GraphRowEdgeField>(e.code)));
    case K::PathField: return e.text + "." + std::string(graph_row_path_field_key(static_cast<GraphRowPathField>(e.code)));
    default: fail("graph row complex return expressions require an alias");
  }
}

BoundGraphRowExpr bind_graph_row_expression(const BindingSchema& schema, const GraphRowExpr& expr) {
  return bind_graph_row_expr(expr, schema, nullptr);
}

std::vector<BoundReturnItem> bind_return_items(const std::vector<GraphProjectItem>& items,
                                               const BindingSchema& schema) {
  std::vector<BoundReturnItem> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back({bind_graph_row_expression(schema, item.expr), item.projection});
  return out;
}

std::vector<BoundOrderItem> bind_order_items(const std::vector<GraphOrderItem>& items, const BindingSchema& schema) {
  std::vector<BoundOrderItem> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back({bind_graph_row_expression(schema, item.expr), item.direction == OrderDirection::Desc});
  return out;
}

void return_item_output_needs(const BindingSchema& schema, const GraphRowExpr& expr,
                              const GraphProjectionMode& projection, bool include_vectors, GraphOutputMode mode,
                              ProjectionNeedSet& set) {
  // The check comes first because output_walk recurses once per nesting level and has no limit of
  // its own.
  check_graph_row_expr_depth(expr);
  output_walk(schema, expr, projection, include_vectors, mode, set);
}

}  // namespace quarvelle
