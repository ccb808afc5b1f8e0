/*
 * Works out which properties and record fields a query step must load for the elements it binds,
 * and keeps them as one need per alias or hidden ordinal. Collection walks an expression tree and
 * passes what it finds to the merge functions, which normalise a need for its class and then widen
 * the entry already in the map. Normalising leaves property keys sorted and free of repeats, and
 * both the uniting of entries and the coverage tests depend on that order. For staged loading, one
 * need set is subtracted from another by testing whether the loaded entry covers the wanted one,
 * field by field.
 */
#include "graph_row_ir/projection_needs.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "graph_row/row_errors.h"

namespace quarvelle {

namespace {

using K = GraphRowExpr::Kind;

// All absorbs the other side and None gives way to it, so the merge below runs only when both
// sides hold keys.
PropertySelection unite(const PropertySelection& a, const PropertySelection& b) {
  using PK = PropertySelection::Kind;
  if (a.kind == PK::All || b.kind == PK::All) return PropertySelection::all();
  if (a.kind == PK::None) return b;
  if (b.kind == PK::None) return a;
  std::vector<std::string> keys;
  keys.reserve(a.keys.size() + b.keys.size());
  // std::set_union needs both inputs sorted. The incoming side comes from normalised, and the
  // entry side is sorted as long as it was built through merge_entry. Keys {a, c} and {b, c} give
  // {a, b, c}, with the shared key kept once.
  std::set_union(a.keys.begin(), a.keys.end(), b.keys.begin(), b.keys.end(), std::back_inserter(keys));
  return PropertySelection::of_keys(std::move(keys));
}

// Two different selections that are both other than None can only add up to Both. This also holds
// when one of them is Both already.
VectorSelection unite(VectorSelection a, VectorSelection b) {
  if (a == b || b == VectorSelection::None) return a;
  if (a == VectorSelection::None) return b;
  return VectorSelection::Both;
}

// Validates the new need (its selections normalised for the class) before anything is merged,
// so a refused need leaves the entry as it was.
NodeNeed normalised(const NodeNeed& need, NeedClass c) {
  NodeNeed out = need;
  out.props = merge_property_selection(need.props, c);
  return out;
}
EdgeNeed normalised(const EdgeNeed& need, NeedClass c) {
  EdgeNeed out = need;
  out.props = merge_property_selection(need.props, c);
  return out;
}
// Parts that are absent stay absent, since an absent part and an empty one mean different things
// to path_covers. Working on a copy means a key refused in the last part leaves nothing half
// changed.
PathNeed normalised(const PathNeed& need, NeedClass c) {
  PathNeed out = need;
  if (out.start) out.start = normalised(*need.start, c);
  if (out.end) out.end = normalised(*need.end, c);
  if (out.nodes) out.nodes = normalised(*need.nodes, c);
  if (out.edges) out.edges = normalised(*need.edges, c);
  return out;
}

// Merging only ever widens: flags are ORed and selections united, so no later need can take away
// what an earlier one asked for.
void merge_into(NodeNeed& into, const NodeNeed& from) {
  into.props = unite(into.props, from.props);
  into.key = into.key || from.key;
  into.created_at = into.created_at || from.created_at;
  into.vectors = unite(into.vectors, from.vectors);
  into.labels = into.labels || from.labels;
}
void merge_into(EdgeNeed& into, const EdgeNeed& from) {
  into.props = unite(into.props, from.props);
  into.created_at = into.created_at || from.created_at;
}
template <class T>
void merge_part(std::optional<T>& into, const std::optional<T>& from) {
  if (!from) return;
  if (!into) into.emplace();
  merge_into(*into, *from);
}
void merge_into(PathNeed& into, const PathNeed& from) {
  merge_part(into.start, from.start);
  merge_part(into.end, from.end);
  merge_part(into.nodes, from.nodes);
  merge_part(into.edges, from.edges);
  into.node_elements = into.node_elements || from.node_elements;
  into.edge_elements = into.edge_elements || from.edge_elements;
}

template <class Map, class Key, class Need>
void merge_entry(Map& map, const Key& key, const Need& need, NeedClass c) {
  const Need checked = normalised(need, c);
  // A new entry starts as the need itself: a default need would add what it asks for (labels).
  const auto [it, fresh] = map.try_emplace(key, checked);
  // try_emplace leaves an existing entry untouched and reports fresh as false, so only then is
  // there something to unite with.
  if (!fresh) merge_into(it->second, checked);
}

// Reading a property does not need the labels, so the default of true is switched off here.
// Because merging ORs the flag, another need on the same alias can still turn it on.
NodeNeed node_need_keys(const std::string& key) {
  NodeNeed n;
  n.props = PropertySelection::of_keys({key});
  n.labels = false;
  return n;
}
EdgeNeed edge_need_keys(const std::string& key) {
  EdgeNeed n;
  n.props = PropertySelection::of_keys({key});
  return n;
}

void collect(const GraphRowExpr& e, const BindingSchema& schema, ProjectionNeedSet& set, NeedClass c);

// Records what a function call reads from the binding in its first argument, either directly or
// through one inner call. The function alone decides which map the alias goes into; the schema is
// not consulted.
void function_needs(const GraphRowExpr& e, ProjectionNeedSet& set, NeedClass c) {
  if (e.children.empty()) return;
  const auto f = static_cast<GraphRowFunction>(e.code);
  const GraphRowExpr& first = e.children[0];
  if (first.kind == K::Binding) {
    const std::string& x = first.text;
    switch (f) {
      // A default NodeNeed already has labels on, which is all that labels(n) asks for.
      case GraphRowFunction::Labels: merge_node_need(set.nodes, x, NodeNeed{}, c); break;
      // The entry itself is the request: it marks the edge as read without naming a property or
      // created_at.
      case GraphRowFunction::Type: merge_edge_need(set.edges, x, EdgeNeed{}, c); break;
      case GraphRowFunction::StartNode:
      case GraphRowFunction::EndNode:
      case GraphRowFunction::Nodes: {
        PathNeed p;
        p.node_elements = true;
        merge_path_need(set.paths, x, p, c);
        break;
      }
      case GraphRowFunction::Relationships: {
        PathNeed p;
        p.edge_elements = true;
        merge_path_need(set.paths, x, p, c);
        break;
      }
      default: break;
    }
    return;
  }
  // From here on only a call around a call on a binding counts, such as labels(startNode(p)).
  // Collect visits arguments first, so startNode(p) has already set node_elements for p, and this
  // step adds the start part with its labels.
  if (first.kind != K::Function || first.children.empty() || first.children[0].kind != K::Binding) return;
  const auto inner = static_cast<GraphRowFunction>(first.code);
  const std::string& p = first.children[0].text;
  PathNeed need;
  if (f == GraphRowFunction::Labels && inner == GraphRowFunction::StartNode) {
    need.node_elements = true;
    need.start = NodeNeed{};
  } else if (f == GraphRowFunction::Labels && inner == GraphRowFunction::EndNode) {
    need.node_elements = true;
    need.end = NodeNeed{};
  } else if (f == GraphRowFunction::Labels && inner == GraphRowFunction::Nodes) {
    need.node_elements = true;
    need.nodes = NodeNeed{};
  } else if (f == GraphRowFunction::Type && inner == GraphRowFunction::Relationships) {
    need.edge_elements = true;
    need.edges = EdgeNeed{};
  } else {
    // Other combinations add nothing of their own; whatever the inner call needs was recorded when
    // collect visited it as an argument.
    return;
  }
  merge_path_need(set.paths, p, need, c);
}

// Walks the tree depth first and merges each need as it is found. If a later child fails, the
// needs recorded before it stay in the set.
void collect(const GraphRowExpr& e, const BindingSchema& schema, ProjectionNeedSet& set, NeedClass c) {
  switch (e.kind) {
    case K::Property: {
      const auto slot = schema.find_alias(e.text);
      // An alias the schema does not know is passed over without an entry and without an error.
      if (!slot) return;
      if (slot->kind == BindingSlotKind::Node) {
        merge_node_need(set.nodes, e.text, node_need_keys(e.key), c);
      } else if (slot->kind == BindingSlotKind::Edge) {
        merge_edge_need(set.edges, e.text, edge_need_keys(e.key), c);
      } else if (slot->kind == BindingSlotKind::Path) {
        fail(fmt::format("graph row property expression cannot reference path alias '{}'", e.text));
      }
      return;
    }
    case K::NodeField: {
      const auto field = static_cast<GraphRowNodeField>(e.code);
      // The id leaves no entry, so an alias used only for its id is not marked as read.
      if (field == GraphRowNodeField::Id) return;
      NodeNeed need;
      need.key = field == GraphRowNodeField::Key;
      need.created_at = field == GraphRowNodeField::CreatedAt;
      // Assigned on every path because the default is true: reading only the key must give labels
      // false. A field that is none of these three still creates an entry, with every flag off.
      need.labels = field == GraphRowNodeField::Labels;
      merge_node_need(set.nodes, e.text, need, c);
      return;
    }
    case K::EdgeField: {
      const auto field = static_cast<GraphRowEdgeField>(e.code);
      if (field == GraphRowEdgeField::Id) return;
      EdgeNeed need;
      // Any edge field other than the id and created_at merges a need with the flag off, which
      // still marks the edge as read.
      need.created_at = field == GraphRowEdgeField::CreatedAt;
      merge_edge_need(set.edges, e.text, need, c);
      return;
    }
    case K::PathField: {
      const auto field = static_cast<GraphRowPathField>(e.code);
      // The length alone records nothing for the path, neither its nodes nor its edges.
      if (field == GraphRowPathField::Length) return;
      PathNeed need;
      need.node_elements = field == GraphRowPathField::NodeIds;
      need.edge_elements = field == GraphRowPathField::EdgeIds;
      merge_path_need(set.paths, e.text, need, c);
      return;
    }
    case K::Function:
      // Both steps are needed. A bare binding argument records nothing in collect, so
      // function_needs has to handle it, while properties nested deeper in the arguments are found
      // only by this loop.
      for (const auto& arg : e.children) collect(arg, schema, set, c);
      function_needs(e, set, c);
      return;
    case K::ExistsSubquery:
    case K::Param:
    case K::Binding: return;
    default:
      // Lists, maps (values in key order), aggregate arguments, operands and every part of a
      // CASE, in their stored order.
      for (const auto& child : e.children) collect(child, schema, set, c);
      return;
  }
}

// Serves the edge maps as well as the node maps, since it touches nothing but props. Entries are
// visited in key order, which settles which bad selection is reported first.
template <class Map>
void finalize_nodes(Map& map, NeedClass c) {
  for (auto& [k, need] : map) need.props = merge_property_selection(need.props, c);
}

// The order of the parts matters only when more than one is invalid, because the first one checked
// decides the error. It differs from the order in normalised.
void finalize_path(PathNeed& need, NeedClass c) {
  if (need.nodes) need.nodes->props = merge_property_selection(need.nodes->props, c);
  if (need.edges) need.edges->props = merge_property_selection(need.edges->props, c);
  if (need.start) need.start->props = merge_property_selection(need.start->props, c);
  if (need.end) need.end->props = merge_property_selection(need.end->props, c);
}

}  // namespace

// The table is indexed by the enum value, so the names must stay in the order of NeedClass, and a
// new class needs a name here.
std::string_view need_class_name(NeedClass c) {
  static constexpr std::string_view kNames[] = {"verifier", "residual", "order", "output"};
  return kNames[static_cast<size_t>(c)];
}

// Brings a selection into the form the rest of the code relies on. Applying it again with the same
// class changes nothing.
PropertySelection merge_property_selection(const PropertySelection& selection, NeedClass need_class) {
  using PK = PropertySelection::Kind;
  switch (selection.kind) {
    case PK::None: return PropertySelection::none();
    case PK::All:
      if (need_class != NeedClass::Output) {
        fail(fmt::format("PropertySelection::All is only valid for final output needs, not {} needs",
                         need_class_name(need_class)));
      }
      return PropertySelection::all();
    case PK::Keys: {
      std::vector<std::string> keys = selection.keys;
      for (const auto& k : keys) {
        if (k.empty()) fail("projection property key must not be empty");
      }
      // std::unique removes only neighbouring repeats, so the sort has to come first: {b, a, b}
      // becomes {a, b, b} and then {a, b}.
      std::sort(keys.begin(), keys.end());
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
      return PropertySelection::of_keys(std::move(keys));
    }
  }
  return PropertySelection::none();
}

void merge_node_need(absl::btree_map<std::string, NodeNeed>& map, const std::string& alias,
                     const NodeNeed& need, NeedClass need_class) {
  merge_entry(map, alias, need, need_class);
}
void merge_edge_need(absl::btree_map<std::string, EdgeNeed>& map, const std::string& alias,
                     const EdgeNeed& need, NeedClass need_class) {
  merge_entry(map, alias, need, need_class);
}
void merge_path_need(absl::btree_map<std::string, PathNeed>& map, const std::string& alias,
                     const PathNeed& need, NeedClass need_class) {
  merge_entry(map, alias, need, need_class);
}
// Hidden occurrences have no alias, so their ordinal is the key; the merge rules are the same as
// for named ones.
void merge_hidden_edge_need(absl::btree_map<uint64_t, EdgeNeed>& map, uint64_t ordinal, const EdgeNeed& need,
                            NeedClass need_class) {
  merge_entry(map, ordinal, need, need_class);
}
void merge_hidden_path_need(absl::btree_map<uint64_t, PathNeed>& map, uint64_t ordinal, const PathNeed& need,
                            NeedClass need_class) {
  merge_entry(map, ordinal, need, need_class);
}

// Each entry is checked just before it is merged, so a failure part way leaves the earlier entries
// in the group.
void merge_projection_needs(ProjectionNeedSet& group, const ProjectionNeedSet& fresh, NeedClass need_class) {
  for (const auto& [k, v] : fresh.nodes) merge_node_need(group.nodes, k, v, need_class);
  for (const auto& [k, v] : fresh.edges) merge_edge_need(group.edges, k, v, need_class);
  for (const auto& [k, v] : fresh.paths) merge_path_need(group.paths, k, v, need_class);
  for (const auto& [k, v] : fresh.hidden_edges) merge_hidden_edge_need(group.hidden_edges, k, v, need_class);
  for (const auto& [k, v] : fresh.hidden_paths) merge_hidden_path_need(group.hidden_paths, k, v, need_class);
}

void collect_projection_needs(const GraphRowExpr& expr, const BindingSchema& schema, ProjectionNeedSet& set,
                              NeedClass need_class) {
  // The depth check has to come first, because collect recurses once for each level of nesting.
  check_graph_row_expr_depth(expr);
  collect(expr, schema, set, need_class);
}

// Works on its own copy of the set. Entries built through the merge functions for this class come
// out unchanged, but an All selection gathered for output fails when finalised for another class.
ProjectionNeedSet finalize_need_set(ProjectionNeedSet set, NeedClass need_class) {
  finalize_nodes(set.nodes, need_class);
  finalize_nodes(set.edges, need_class);
  for (auto& [k, need] : set.paths) finalize_path(need, need_class);
  finalize_nodes(set.hidden_edges, need_class);
  for (auto& [k, need] : set.hidden_paths) finalize_path(need, need_class);
  return set;
}

// Unlike unite, this accepts keys in any order, since it sorts after joining: {c, a} and {a, b}
// give {a, b, c}. When one side is None, the other is returned as it stands, unsorted if it came
// that way.
PropertySelection union_property_selection(const PropertySelection& a, const PropertySelection& b) {
  using K = PropertySelection::Kind;
  if (a.kind == K::All || b.kind == K::All) return PropertySelection::all();
  if (a.kind == K::None) return b;
  if (b.kind == K::None) return a;
  std::vector<std::string> keys = a.keys;
  keys.insert(keys.end(), b.keys.begin(), b.keys.end());
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return PropertySelection::of_keys(std::move(keys));
}

namespace {

bool selection_covers(const PropertySelection& have, const PropertySelection& want) {
  using K = PropertySelection::Kind;
  // The order of these two tests settles the mixed cases: wanting None is covered even by None,
  // and wanting All is covered only by All.
  if (want.kind == K::None || have.kind == K::All) return true;
  if (want.kind == K::All || have.kind == K::None) return false;
  // std::includes needs both key lists sorted. Having {a, b, c} covers {a, c} but not {a, d}.
  return std::includes(have.keys.begin(), have.keys.end(), want.keys.begin(), want.keys.end());
}

bool vectors_cover(VectorSelection have, VectorSelection want) {
  if (want == VectorSelection::None || have == VectorSelection::Both) return true;
  return have == want;
}

// Each flag test reads as "if wanted, then loaded", so loading more than was asked still counts as
// covered. A field added to NodeNeed needs a test here, or subtraction could drop an entry that
// still lacks it.
bool node_covers(const NodeNeed& have, const NodeNeed& want) {
  return selection_covers(have.props, want.props) && (have.key || !want.key) &&
         (have.created_at || !want.created_at) && vectors_cover(have.vectors, want.vectors) &&
         (have.labels || !want.labels);
}

bool edge_covers(const EdgeNeed& have, const EdgeNeed& want) {
  return selection_covers(have.props, want.props) && (have.created_at || !want.created_at);
}

// A wanted part that is present but empty is still not covered by an absent one, because presence
// alone marks the element as read.
bool opt_node_covers(const std::optional<NodeNeed>& have, const std::optional<NodeNeed>& want) {
  return !want || (have && node_covers(*have, *want));
}

// Parts are compared only with their own counterpart: a wanted start is not covered by a loaded
// nodes part, even if that asks for the same fields.
bool path_covers(const PathNeed& have, const PathNeed& want) {
  return opt_node_covers(have.start, want.start) && opt_node_covers(have.end, want.end) &&
         opt_node_covers(have.nodes, want.nodes) &&
         (!want.edges || (have.edges && edge_covers(*have.edges, *want.edges))) &&
         (have.node_elements || !want.node_elements) && (have.edge_elements || !want.edge_elements);
}

template <class Map, class Covers>
Map subtract_map(const Map& wanted, const Map& loaded, Covers covers) {
  Map out;
  for (const auto& [key, need] : wanted) {
    const auto it = loaded.find(key);
    // The need is kept whole rather than trimmed: wanting {a, b} with {a} loaded yields {a, b},
    // not {b}.
    if (it == loaded.end() || !covers(it->second, need)) out.emplace(key, need);
  }
  return out;
}

}  // namespace

// Named and hidden maps are each compared with their own counterpart. If the result is empty, the
// loaded set already covers everything wanted.
ProjectionNeedSet subtract_projection_needs(const ProjectionNeedSet& wanted, const ProjectionNeedSet& loaded) {
  ProjectionNeedSet out;
  out.nodes = subtract_map(wanted.nodes, loaded.nodes, node_covers);
  out.edges = subtract_map(wanted.edges, loaded.edges, edge_covers);
  out.paths = subtract_map(wanted.paths, loaded.paths, path_covers);
  out.hidden_edges = subtract_map(wanted.hidden_edges, loaded.hidden_edges, edge_covers);
  out.hidden_paths = subtract_map(wanted.hidden_paths, loaded.hidden_paths, path_covers);
  return out;
}

std::optional<NodeNeed> path_node_needs(const PathNeed& need) {
  std::optional<NodeNeed> out;
  for (const std::optional<NodeNeed>* part : {&need.start, &need.end, &need.nodes}) {
    if (!*part) continue;
    if (!out) {
      // The first part present is copied whole instead of being merged into a default need, whose
      // labels flag would turn labels on even when no part asks for them.
      out = **part;
      continue;
    }
    out->props = union_property_selection(out->props, (*part)->props);
    out->key = out->key || (*part)->key;
    out->created_at = out->created_at || (*part)->created_at;
    out->labels = out->labels || (*part)->labels;
    const VectorSelection v = (*part)->vectors;
    // The first selection other than None is taken as it is, and a different one after it raises
    // the result to Both. Once at Both, it stays there.
    if (v != VectorSelection::None && out->vectors != v) {
      out->vectors = out->vectors == VectorSelection::None ? v : VectorSelection::Both;
    }
  }
  return out;
}

}  // namespace quarvelle
