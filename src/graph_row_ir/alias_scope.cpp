/*
 * Checks the names and the shape of a graph-row query during lowering and stops at the first
 * violation, since fail does not return. Outer entries go in first, then node patterns, pieces and
 * fixed paths; they share one GraphRowAliasScope, whose sets catch name clashes and whose vectors
 * keep the order that RETURN * lists. A node keeps the nullability it gets first, so
 * apply_nullable_defaults has to follow the pieces and fixed paths. The anchoring, connectivity
 * and optional-predicate checks read the query's parts and leave the scope alone.
 */
#include "graph_row_ir/alias_scope.h"

#include <fmt/format.h>

#include "core/engine_error.h"
#include "graph_row/row_errors.h"

namespace quarvelle {

namespace {

// kind_word lands in the message, as in "graph row edge alias must be non-empty".
[[noreturn]] void empty_alias(std::string_view kind_word) {
  fail(fmt::format("graph row {} alias must be non-empty", kind_word));
}

// Exact on both ends: 1..1 qualifies, 0..1 and 1..2 do not.
bool is_one_hop(const GraphVariableLengthPattern& p) { return p.min_hops == 1 && p.max_hops == 1; }

// An alias mapped to an empty id list counts the same as an alias without an entry, so an empty
// list never serves as an anchor.
bool has_explicit_ids(const EdgeIdsByAlias& ids, const std::optional<std::string>& alias) {
  if (!alias) return false;
  auto it = ids.find(*alias);
  return it != ids.end() && !it->second.empty();
}

using NodePatternMap = absl::flat_hash_map<std::string, const GraphNodePattern*>;

// Reads the set as it stands and adds nothing to it. For a group, one nested piece at any depth
// with an endpoint in the set is enough.
bool piece_touches_anchored_alias(const GraphPatternPiece& piece, const AliasSet& anchored) {
  if (const auto* e = piece.edge()) return anchored.contains(e->from_alias) || anchored.contains(e->to_alias);
  if (const auto* v = piece.variable_length()) {
    return anchored.contains(v->from_alias) || anchored.contains(v->to_alias);
  }
  for (const auto& p : piece.optional()->pieces) {
    if (piece_touches_anchored_alias(p, anchored)) return true;
  }
  return false;
}

bool piece_has_internal_anchor(const GraphPatternPiece& piece, const EdgeIdsByAlias& ids) {
  if (const auto* e = piece.edge()) return !e->label_filter.empty() || has_explicit_ids(ids, e->alias);
  // Explicit edge ids anchor at once, but a label or a filter counts for a single hop only: a
  // labelled 1..1 piece is an anchor, the same label on 1..3 is not.
  if (const auto* v = piece.variable_length()) {
    return has_explicit_ids(ids, v->edge_alias) ||
           (is_one_hop(*v) && (!v->label_filter.empty() || v->filter.has_value()));
  }
  for (const auto& p : piece.optional()->pieces) {
    if (piece_has_internal_anchor(p, ids)) return true;
  }
  return false;
}

// Judges pieces in source order, and each accepted piece anchors both its endpoints for the ones
// after it. With a anchored, plain edges a-b then b-c pass: the first adds b, which carries the
// second. Listed as b-c then a-b, the first finds neither b nor c anchored and fails.
void check_full_scan_guard(const GraphPatternPiece& piece, const EdgeIdsByAlias& ids, AliasSet& anchored) {
  if (const auto* e = piece.edge()) {
    const bool ok = !e->label_filter.empty() || e->filter.has_value() || has_explicit_ids(ids, e->alias) ||
                    anchored.contains(e->from_alias) || anchored.contains(e->to_alias);
    if (!ok) fail("graph row required edge pattern requires an anchor or allow_full_scan=true");
    anchored.insert(e->from_alias);
    anchored.insert(e->to_alias);
    return;
  }
  if (const auto* v = piece.variable_length()) {
    const bool ok = anchored.contains(v->from_alias) || anchored.contains(v->to_alias) ||
                    has_explicit_ids(ids, v->edge_alias) ||
                    (is_one_hop(*v) && (!v->label_filter.empty() || v->filter.has_value()));
    if (!ok) fail("graph row variable-length pattern requires an anchor or allow_full_scan=true");
    anchored.insert(v->from_alias);
    anchored.insert(v->to_alias);
    return;
  }
  const auto& group = *piece.optional();
  bool correlated = false;
  bool internal = false;
  for (const auto& p : group.pieces) correlated = correlated || piece_touches_anchored_alias(p, anchored);
  for (const auto& p : group.pieces) internal = internal || piece_has_internal_anchor(p, ids);
  // One fitting piece lets the group past this test, but every piece still has to pass the guard
  // below in turn. In a group of a labelled edge x-y and a plain edge y-z, the label admits the
  // group, then the first edge anchors y and so carries the second.
  if (!correlated && !internal) {
    fail("graph row optional group requires correlation, an internal anchor, or allow_full_scan=true");
  }
  AliasSet inner = anchored;
  for (const auto& p : group.pieces) check_full_scan_guard(p, ids, inner);
  // Endpoints reached inside the group count as anchors for the pieces that follow it.
  anchored.insert(inner.begin(), inner.end());
}

// Goes down into nested groups, so an alias missing from the result is touched by no piece at any
// depth.
void collect_piece_endpoint_aliases(const std::vector<GraphPatternPiece>& pieces, AliasSet& out) {
  for (const auto& piece : pieces) {
    if (const auto* e = piece.edge()) {
      out.insert(e->from_alias);
      out.insert(e->to_alias);
    } else if (const auto* v = piece.variable_length()) {
      out.insert(v->from_alias);
      out.insert(v->to_alias);
    } else {
      collect_piece_endpoint_aliases(piece.optional()->pieces, out);
    }
  }
}

// The aliases in view at one point of the walk, split by kind because an expression's shape
// depends on what its alias names.
struct VisibleSets {
  AliasSet nodes;
  AliasSet edges;
  AliasSet paths;
};

// Aliases come into view as their piece is passed, so a group's predicate sees earlier siblings
// and the group's own content but nothing bound later. scope_path holds the piece indexes leading
// to the current list: inside the group at index 2 of the group at index 0 it is {0, 2}.
void check_optional_where_scope_walk(const std::vector<GraphPatternPiece>& pieces,
                                     const std::vector<GraphRowFixedPath>& fixed_paths,
                                     std::vector<uint64_t>& scope_path, VisibleSets& visible,
                                     const GraphParamMap& params) {
  // Every predicate checked here gets this empty set, so scalar aliases are not in scope for
  // optional groups.
  static const AliasSet kNoScalars;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const auto& piece = pieces[i];
    if (const auto* e = piece.edge()) {
      visible.nodes.insert(e->from_alias);
      visible.nodes.insert(e->to_alias);
      if (e->alias) visible.edges.insert(*e->alias);
    } else if (const auto* v = piece.variable_length()) {
      visible.nodes.insert(v->from_alias);
      visible.nodes.insert(v->to_alias);
      if (v->edge_alias) visible.edges.insert(*v->edge_alias);
      if (v->path_alias) visible.paths.insert(*v->path_alias);
    } else {
      const auto& group = *piece.optional();
      // A copy, so the group builds on what is already visible while the outer sets stay as they
      // are until the merge below.
      VisibleSets inner = visible;
      scope_path.push_back(i);
      check_optional_where_scope_walk(group.pieces, fixed_paths, scope_path, inner, params);
      scope_path.pop_back();
      // Has to follow the recursion, which fills inner: the predicate may name anything its group
      // binds, including aliases from nested groups and fixed paths composed inside it.
      if (group.where_) {
        infer_graph_row_expression_shape(*group.where_, ShapeScope{inner.nodes, inner.edges, inner.paths, kNoScalars},
                                         params);
      }
      visible.nodes.insert(inner.nodes.begin(), inner.nodes.end());
      visible.edges.insert(inner.edges.begin(), inner.edges.end());
      visible.paths.insert(inner.paths.begin(), inner.paths.end());
    }
    // A path comes into view once the piece it is composed after is done. With an empty scope and
    // after_piece_index 1, it is hidden from the predicate of a group at index 1 but visible to
    // one at index 2.
    for (const auto& fp : fixed_paths) {
      if (fp.scope == scope_path && fp.after_piece_index == i) visible.paths.insert(fp.alias);
    }
  }
}

}  // namespace

bool node_pattern_self_anchored(const GraphNodePattern& p) {
  return !p.ids.empty() || !p.keys.empty() || p.filter.has_value() ||
         (p.label_filter && !p.label_filter->labels.empty());
}

// Goes first because it settles nullability for outer nodes: reference_node_alias fills in only a
// missing entry, so a nullable outer node stays nullable even when a required edge uses it.
void enter_outer_entries(GraphRowAliasScope& scope, const std::vector<BindingSlotEntry>& entries) {
  for (const auto& entry : entries) {
    if (!entry.alias || entry.kind == BindingSlotKind::HiddenOccurrence) continue;
    const std::string& alias = *entry.alias;
    if (alias.empty()) empty_alias(binding_slot_kind_word(entry.kind));
    switch (entry.kind) {
      case BindingSlotKind::Node:
        scope.node_set.insert(alias);
        // Kept beside node_set so that enter_node_patterns can tell a pattern on an outer node,
        // which is allowed, from a repeated name, which is not.
        scope.outer_node_set.insert(alias);
        scope.node_nullable[alias] = entry.nullable;
        scope.node_aliases.push_back(alias);
        break;
      case BindingSlotKind::Edge:
        scope.edge_set.insert(alias);
        scope.edge_nullable[alias] = entry.nullable;
        (entry.nullable ? scope.optional_aliases : scope.required_edge_aliases).push_back(alias);
        break;
      case BindingSlotKind::Path:
        scope.path_set.insert(alias);
        scope.path_nullable[alias] = entry.nullable;
        scope.path_aliases.push_back(alias);
        break;
      case BindingSlotKind::Scalar:
        scope.scalar_set.insert(alias);
        scope.scalar_aliases.push_back(alias);
        break;
      case BindingSlotKind::HiddenOccurrence: break;
    }
  }
}

void enter_node_patterns(GraphRowAliasScope& scope, const std::vector<GraphNodePattern>& nodes) {
  // Catches an outer alias that is patterned twice. Such aliases skip the insertion into node_set
  // below, so that set would not notice the repeat.
  AliasSet seen;
  for (const auto& node : nodes) {
    const std::string& alias = node.alias;
    if (alias.empty()) empty_alias("node");
    if (!seen.insert(alias).second) {
      fail(fmt::format("graph row node alias '{}' is introduced more than once", alias));
    }
    if (scope.edge_set.contains(alias) || scope.path_set.contains(alias) || scope.scalar_set.contains(alias)) {
      fail(fmt::format("graph row node alias '{}' collides with an existing non-node alias", alias));
    }
    // Already in node_set and node_aliases from the outer entries; going on would fail as a
    // duplicate.
    if (scope.outer_node_set.contains(alias)) continue;
    if (!scope.node_set.insert(alias).second) {
      fail(fmt::format("graph row node alias '{}' is introduced more than once", alias));
    }
    scope.node_aliases.push_back(alias);
  }
}

// Pieces and fixed paths do not introduce nodes: the name must come from an outer entry or a node
// pattern. If b is first used by a required edge it is stored as non-nullable, and a later use in
// a group changes nothing. If the group comes first, b is nullable, joins optional_aliases and
// stays so.
void reference_node_alias(GraphRowAliasScope& scope, const std::string& alias, bool inside_optional) {
  if (!scope.node_set.contains(alias)) {
    fail(fmt::format("graph row pattern references unknown node alias '{}'", alias));
  }
  // The first reference decides.
  if (scope.node_nullable.try_emplace(alias, inside_optional).second && inside_optional) {
    scope.optional_aliases.push_back(alias);
  }
}

// Unlike a node, an edge alias can be bound just once, and an outer edge's name is taken as well
// because it already sits in edge_set. The checks precede the inserts, so a refused alias leaves
// the scope unchanged.
void register_edge_alias(GraphRowAliasScope& scope, const std::string& alias, bool inside_optional) {
  if (alias.empty()) empty_alias("edge");
  if (scope.node_set.contains(alias)) fail(fmt::format("graph row edge alias '{}' collides with a node alias", alias));
  if (scope.scalar_set.contains(alias)) {
    fail(fmt::format("graph row edge alias '{}' collides with a scalar alias", alias));
  }
  if (scope.path_set.contains(alias)) fail(fmt::format("graph row edge alias '{}' collides with a path alias", alias));
  if (scope.edge_set.contains(alias)) {
    fail(fmt::format("graph row edge alias '{}' is introduced more than once", alias));
  }
  scope.edge_set.insert(alias);
  scope.edge_nullable[alias] = inside_optional;
  (inside_optional ? scope.optional_aliases : scope.required_edge_aliases).push_back(alias);
}

// A path from an optional group is marked nullable but still goes to path_aliases, not
// optional_aliases, so RETURN * keeps the paths together.
void register_path_alias(GraphRowAliasScope& scope, const std::string& alias, bool inside_optional) {
  if (alias.empty()) empty_alias("path");
  if (scope.node_set.contains(alias) || scope.edge_set.contains(alias) || scope.scalar_set.contains(alias)) {
    fail(fmt::format("graph row path alias '{}' collides with a node, edge, or scalar alias", alias));
  }
  if (scope.path_set.contains(alias)) {
    fail(fmt::format("graph row path alias '{}' is introduced more than once", alias));
  }
  scope.path_set.insert(alias);
  scope.path_nullable[alias] = inside_optional;
  scope.path_aliases.push_back(alias);
}

// Endpoints are referenced before the piece's own alias is registered, which puts a group's new
// nodes ahead of its edge in optional_aliases.
void check_pattern_piece(GraphRowAliasScope& scope, const GraphPatternPiece& piece, bool inside_optional) {
  if (const auto* e = piece.edge()) {
    reference_node_alias(scope, e->from_alias, inside_optional);
    reference_node_alias(scope, e->to_alias, inside_optional);
    if (e->alias) register_edge_alias(scope, *e->alias, inside_optional);
    return;
  }
  if (const auto* group = piece.optional()) {
    // The flag turns true at the first group and stays true for everything nested below it.
    for (const auto& p : group->pieces) check_pattern_piece(scope, p, true);
    return;
  }
  const auto& v = *piece.variable_length();
  reference_node_alias(scope, v.from_alias, inside_optional);
  reference_node_alias(scope, v.to_alias, inside_optional);
  if (v.max_hops < v.min_hops) {
    fail(fmt::format("graph row variable-length pattern has min_hops {} greater than max_hops {}", v.min_hops,
                     v.max_hops));
  }
  if (v.edge_alias) {
    // The alias stands for one edge, and a longer or zero-length match has no single edge to give
    // it.
    if (!is_one_hop(v)) fail("graph row variable-length edge_alias is only supported for 1..1 patterns");
    register_edge_alias(scope, *v.edge_alias, inside_optional);
  }
  if (v.path_alias) register_path_alias(scope, *v.path_alias, inside_optional);
}

// Expects the pieces to have been checked already. Its node references would otherwise come first
// and decide the nullability that belongs to the pieces.
void check_fixed_paths(GraphRowAliasScope& scope, const std::vector<GraphPatternPiece>& pieces,
                       const std::vector<GraphRowFixedPath>& fixed_paths) {
  for (const auto& fp : fixed_paths) {
    // Follows the scope down through nested groups. Scope {1, 0} takes piece 1 of the query, then
    // piece 0 of that group, and both must be optional groups; current ends at the list that the
    // edge indexes refer to. An empty scope stays at the top level.
    const std::vector<GraphPatternPiece>* current = &pieces;
    for (const uint64_t pos : fp.scope) {
      if (pos >= current->size()) fail(fmt::format("graph row fixed path scope references out-of-range piece {}", pos));
      const auto* group = (*current)[pos].optional();
      if (group == nullptr) fail(fmt::format("graph row fixed path scope references non-optional piece {}", pos));
      current = &group->pieces;
    }
    if (fp.edge_pieces.empty()) fail(fmt::format("graph row fixed path alias '{}' requires at least one edge", fp.alias));
    // Two edges need three nodes. This also keeps the node_aliases[i + 1] lookup below within
    // range.
    if (fp.node_aliases.size() != fp.edge_pieces.size() + 1) {
      fail(fmt::format("graph row fixed path alias '{}' must have exactly one more node alias than edge reference",
                       fp.alias));
    }
    if (fp.after_piece_index >= current->size()) {
      fail(fmt::format("graph row fixed path alias '{}' references out-of-range after_piece_index {}", fp.alias,
                       fp.after_piece_index));
    }
    const bool in_optional = !fp.scope.empty();
    for (const auto& node : fp.node_aliases) reference_node_alias(scope, node, in_optional);
    for (size_t i = 0; i < fp.edge_pieces.size(); ++i) {
      const uint64_t e = fp.edge_pieces[i];
      // Doubles as the bounds check for the lookup below: after_piece_index is known to be less
      // than the list's size, so an index that is not greater is in range too.
      if (e > fp.after_piece_index) {
        fail(fmt::format("graph row fixed path alias '{}' has edge piece {} after composition point {}", fp.alias, e,
                         fp.after_piece_index));
      }
      const auto* edge = (*current)[e].edge();
      if (edge == nullptr) {
        fail(fmt::format("graph row fixed path alias '{}' references non-fixed edge piece {}", fp.alias, e));
      }
      // Compares the endpoints as written, so an edge from b to a does not fit the node list a, b.
      if (edge->from_alias != fp.node_aliases[i] || edge->to_alias != fp.node_aliases[i + 1]) {
        fail(fmt::format("graph row fixed path alias '{}' edge piece {} does not match source-order node aliases",
                         fp.alias, e));
      }
    }
    register_path_alias(scope, fp.alias, in_optional);
  }
}

// The limit itself is allowed: with max_path_hops 4, a 1..4 piece passes and 1..5 fails, at any
// depth of nesting.
void check_max_path_hops(const std::vector<GraphPatternPiece>& pieces, uint8_t max_path_hops) {
  for (const auto& piece : pieces) {
    if (const auto* v = piece.variable_length()) {
      if (v->max_hops > max_path_hops) {
        fail(fmt::format("graph row variable-length max_hops {} exceeds max_path_hops {}", v->max_hops, max_path_hops));
      }
    } else if (const auto* group = piece.optional()) {
      check_max_path_hops(group->pieces, max_path_hops);
    }
  }
}

// Gives false to nodes that no piece or fixed path referenced. Run any earlier, it would take the
// place of the first reference, and a node used only inside a group could no longer become
// nullable.
void apply_nullable_defaults(GraphRowAliasScope& scope) {
  for (const auto& alias : scope.node_aliases) scope.node_nullable.try_emplace(alias, false);
}

void check_optional_where_scopes(const std::vector<GraphPatternPiece>& pieces,
                                 const std::vector<GraphRowFixedPath>& fixed_paths,
                                 const AliasSet& node_alias_set, const GraphParamMap& params) {
  AliasSet endpoints;
  collect_piece_endpoint_aliases(pieces, endpoints);
  VisibleSets visible;
  for (const auto& alias : node_alias_set) {
    // A node that is no piece's endpoint would never be added by the walk, so it is visible from
    // the start. An endpoint waits until the walk reaches its piece, which keeps a predicate from
    // naming a node that is bound later.
    if (!endpoints.contains(alias)) visible.nodes.insert(alias);
  }
  std::vector<uint64_t> scope_path;
  check_optional_where_scope_walk(pieces, fixed_paths, scope_path, visible, params);
}

void check_graph_row_anchoring(const GraphRowQuery& query, const EdgeIdsByAlias& edge_ids_by_alias,
                               const AliasSet& outer_node_aliases) {
  // Without pieces, nothing can join two nodes, so at most one node may be new. Outer nodes do not
  // count, being bound already, and a query with only those needs no anchor.
  if (query.pieces.empty()) {
    const GraphNodePattern* inner = nullptr;
    size_t inner_count = 0;
    for (const auto& node : query.nodes) {
      if (outer_node_aliases.contains(node.alias)) continue;
      ++inner_count;
      inner = &node;
    }
    // Tested without regard to allow_full_scan, which lifts the anchor requirement below but not
    // this one.
    if (inner_count >= 2) fail("graph row queries with multiple unconnected node aliases are out of scope");
    if (inner_count == 1 && !query.options.allow_full_scan && !node_pattern_self_anchored(*inner)) {
      fail("graph row query requires an anchor or allow_full_scan=true");
    }
    return;
  }
  if (query.options.allow_full_scan) return;
  // Starts from what is known before any piece runs: outer nodes and nodes whose own pattern can
  // find them. The guard then extends this one set from piece to piece.
  AliasSet anchored = outer_node_aliases;
  for (const auto& node : query.nodes) {
    if (node_pattern_self_anchored(node)) anchored.insert(node.alias);
  }
  for (const auto& piece : query.pieces) check_full_scan_guard(piece, edge_ids_by_alias, anchored);
}

void check_fixed_pattern_connected(const GraphRowQuery& query, const AliasSet& outer_node_aliases) {
  if (query.pieces.empty()) return;
  for (const auto& piece : query.pieces) {
    // A single variable-length piece or optional group at the top level turns the whole check off;
    // it covers queries made of fixed edges alone.
    if (piece.edge() == nullptr) return;
  }
  AliasSet pattern_aliases;
  for (const auto& node : query.nodes) pattern_aliases.insert(node.alias);
  absl::flat_hash_map<std::string, std::vector<std::string>> adjacency;
  for (const auto& piece : query.pieces) {
    const auto& e = *piece.edge();
    if (!pattern_aliases.contains(e.from_alias) || !pattern_aliases.contains(e.to_alias)) continue;
    // Entered both ways, since connectivity here ignores which way an edge points.
    adjacency[e.from_alias].push_back(e.to_alias);
    adjacency[e.to_alias].push_back(e.from_alias);
  }
  AliasSet visited;
  // The first edge's endpoint serves as the start, and every node that is not an outer one has to
  // be reached from it. For edges a-b and c-d the walk visits a and b, and c then fails the check.
  std::vector<std::string> stack{query.pieces.front().edge()->from_alias};
  visited.insert(stack.back());
  while (!stack.empty()) {
    const std::string at = std::move(stack.back());
    stack.pop_back();
    auto it = adjacency.find(at);
    if (it == adjacency.end()) continue;
    for (const auto& next : it->second) {
      // Pushed only on the first visit, so cycles and parallel edges do not keep the loop going.
      if (visited.insert(next).second) stack.push_back(next);
    }
  }
  for (const auto& node : query.nodes) {
    if (!outer_node_aliases.contains(node.alias) && !visited.contains(node.alias)) {
      fail("graph row required fixed patterns must be connected");
    }
  }
}

// Lists nodes, required edges, paths, optional aliases and scalars, in that order. For a required
// edge r from a to b and a group with edge s from b to c, the items are a, b, r, c, s.
std::vector<GraphProjectItem> expand_return_star(const GraphRowAliasScope& scope) {
  std::vector<GraphProjectItem> items;
  auto add = [&](const std::string& alias) {
    items.push_back(GraphProjectItem{GraphRowExpr::binding(alias), alias, GraphProjectionMode{}});
  };
  for (const auto& alias : scope.node_aliases) {
    auto it = scope.node_nullable.find(alias);
    // A node first referenced inside a group is also in optional_aliases; without this skip it
    // would be projected twice.
    if (it != scope.node_nullable.end() && it->second) continue;
    add(alias);
  }
  for (const auto& alias : scope.required_edge_aliases) add(alias);
  for (const auto& alias : scope.path_aliases) add(alias);
  for (const auto& alias : scope.optional_aliases) add(alias);
  for (const auto& alias : scope.scalar_aliases) add(alias);
  if (items.empty()) fail("graph row RETURN * requires at least one user-visible alias");
  return items;
}

}  // namespace quarvelle
