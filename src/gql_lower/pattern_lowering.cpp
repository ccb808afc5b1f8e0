/*
 * Turns one bound MATCH path into node patterns, edge or variable-length pieces, native filters
 * and leftover predicates. Node and relationship lowering try to resolve each property value: a
 * usable one becomes a native filter with a pushdown note, another an equality predicate in the
 * caller's WhereLoweringContext, the state these functions share. A node's first occurrence is
 * lowered as a pattern and a repeated one as predicates. Fixed path assignment numbers the
 * finished pieces, so it comes after the relationships. The fold and split helpers build and take
 * apart AND chains whose nodes live in the arena.
 */
#include "gql_lower/pattern_lowering.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/text_form.h"
#include "gql_lower/expr_lowering.h"

namespace quarvelle {

namespace {

constexpr std::string_view kAlternativesTemplate =
    "{}; tracked for a future graph-row pure-edge enhancement so self-loop semantics stay exact";

// Copies the expression into the arena, so the box stays valid after the caller's local is gone.
GqlBox<GqlExpr> box_expr(GqlArena& arena, const GqlExpr& e) { return GqlBox<GqlExpr>(arena.make<GqlExpr>(e)); }

GqlExpr make_expr(GqlExpr::Node node, const SourceSpan& span) {
  GqlExpr e;
  e.node = node;
  e.span = span;
  return e;
}

// Saturates instead of wrapping: offset 10 with length 5 ends at 15, and a sum that would overflow
// ends at the largest uint64_t.
uint64_t span_end(const SourceSpan& s) {
  return s.offset > std::numeric_limits<uint64_t>::max() - s.length ? std::numeric_limits<uint64_t>::max()
                                                                     : s.offset + s.length;
}

GqlExpr and_of(GqlArena& arena, const GqlExpr& left, const GqlExpr& right, const SourceSpan& span) {
  return make_expr(GqlExpr::Binary{GqlBinaryOp::And, box_expr(arena, left), box_expr(arena, right)}, span);
}

Direction lowered_direction(GqlDirection d) {
  return d == GqlDirection::Outgoing ? Direction::Outgoing : d == GqlDirection::Incoming ? Direction::Incoming
                                                                                         : Direction::Both;
}

// True for ()-[r]-() and false once either node has an alias, a label or a property map; the map's
// presence is tested, not its entries.
bool is_pure_edge_match(const GqlBoundPath& path) {
  if (path.nodes.size() != 2 || path.relationships.size() != 1) return false;
  for (const GqlBoundNode& n : path.nodes) {
    if (n.alias || !n.labels.empty() || n.properties) return false;
  }
  return true;
}

// The alias of a type(r) IN [...] conjunct of `where`, searched AND operand by AND operand.
void check_type_in_alternatives(const GqlExpr& expr, const GqlExpr& whole, std::string_view rel_alias,
                                const GqlParamMap& params) {
  const GqlLowerNestingGuard guard;
  const auto* b = std::get_if<GqlExpr::Binary>(&expr.node);
  if (b == nullptr) return;
  // Both operands of an AND must hold, so a type test in either restricts the relationship by
  // itself. Under OR or NOT it does not, and such expressions are passed over.
  if (b->op == GqlBinaryOp::And) {
    check_type_in_alternatives(*b->left, whole, rel_alias, params);
    check_type_in_alternatives(*b->right, whole, rel_alias, params);
    return;
  }
  if (b->op != GqlBinaryOp::In) return;
  const auto* f = std::get_if<GqlExpr::FunctionCall>(&b->left->node);
  if (f == nullptr || f->name.name.size() != 4 || f->arguments.size() != 1) return;
  std::string name(f->name.name);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name != "type") return;
  const auto* arg = std::get_if<GqlExpr::Variable>(&f->arguments[0].node);
  if (arg == nullptr || arg->name != rel_alias) return;
  // A right side that gives no list, or a list that gives no labels, is not an error here. ['A',
  // 'B'] is refused, ['A'] is let through.
  auto values = lower_in_list_predicate(*b->right, params);
  if (!values) return;
  auto labels = coerce_label_list(*values);
  if (labels && labels->size() > 1) {
    throw EngineError::gql_unsupported(
        "edge label alternatives",
        fmt::format(fmt::runtime(kAlternativesTemplate),
                    "type(r) IN with multiple relationship labels on a pure edge match requires graph-row pure-edge "
                    "label-alternative support"),
        whole.span);
  }
}

// Builds alias.key = value as ordinary expression nodes. The alias is copied into the arena
// because Variable keeps a view, and the caller's string may be gone when the predicate is
// lowered.
GqlExpr property_equality_predicate(GqlArena& arena, std::string_view alias, const GqlMapEntry& entry) {
  const GqlExpr base = make_expr(GqlExpr::Variable{arena.copy_text(alias)}, entry.span);
  const GqlExpr access = make_expr(GqlExpr::Property{box_expr(arena, base), entry.key}, entry.key.span);
  return make_expr(GqlExpr::Binary{GqlBinaryOp::Eq, box_expr(arena, access), box_expr(arena, entry.value)}, entry.span);
}

std::string note_text(std::string_view alias, std::string_view key, const PropValue& v) {
  return fmt::format("{}.{} = {}", alias, key, prop_value_debug(v));
}

// No filter gives no value, a single one is returned bare, and two or more are joined so that all
// must hold.
template <class Filter>
std::optional<Filter> combine_filters(std::vector<Filter> filters) {
  if (filters.empty()) return std::nullopt;
  if (filters.size() == 1) return std::move(filters[0]);
  return Filter::all_of(std::move(filters));
}

// {since: 2020} becomes a native equality filter in `out`; an entry whose value is null or does
// not resolve against the parameters becomes a residual comparison on the alias.
void lower_relationship_property_map(WhereLoweringContext& ctx, std::string_view alias,
                                     const std::optional<GqlMapLiteral>& map, std::vector<EdgeFilter>& out) {
  if (!map) return;
  const bool anonymous = alias == kHiddenEdgeAlias;
  const std::string shown(anonymous ? kAnonymousRelationshipNote : alias);
  for (const GqlMapEntry& e : map->entries) {
    std::optional<PropValue> v = resolve_gql_literal_value(e.value, *ctx.params);
    if (v && !v->is_null()) {
      // The note is written first because the next line moves the value out of v.
      ctx.pushed_down.push_back(PushdownNote{shown, note_text(shown, e.key.name, *v), 1});
      out.push_back(EdgeFilter::property_equals(std::string(e.key.name), std::move(*v)));
      continue;
    }
    // A residual predicate has to name the relationship, and the statement gave this one no name,
    // so the entry is refused instead of left over.
    if (anonymous) {
      throw EngineError::gql_semantic(GqlSemanticCode::InvalidPropertyAccess,
                                      "anonymous relationship property constraints must lower to native filters",
                                      e.span);
    }
    ctx.residual.push_back(property_equality_predicate(*ctx.arena, alias, e));
  }
}

std::vector<std::string> type_names(const GqlList<GqlIdent>& types) {
  std::vector<std::string> out;
  out.reserve(types.size());
  for (const GqlIdent& t : types) out.emplace_back(t.name);
  return out;
}

}  // namespace

void check_pure_edge_label_alternatives(const std::vector<GqlBoundMatch>& clauses, const GqlBoundPath& path,
                                        const GqlParamMap& params) {
  if (!is_pure_edge_match(path)) return;
  const GqlBoundRelationship& rel = path.relationships[0];
  if (rel.types.size() >= 2) {
    throw EngineError::gql_unsupported(
        "edge label alternatives",
        fmt::format(fmt::runtime(kAlternativesTemplate),
                    "relationship type alternatives on a pure edge match require graph-row pure-edge "
                    "label-alternative support"),
        rel.span);
  }
  if (rel.types.size() == 1 || !rel.alias) return;
  for (const GqlBoundMatch& c : clauses) {
    if (!c.where_) continue;
    check_type_in_alternatives(*c.where_, *c.where_, *rel.alias, params);
    return;
  }
}

// Pushes what it can into the pattern and leaves the rest in ctx.residual, so the caller has to
// lower the residuals too or those constraints are lost.
GraphNodePattern lower_gql_node_pattern(WhereLoweringContext& ctx, const GqlBoundNode& node) {
  GraphNodePattern out;
  out.alias = node.binding_name;
  if (!node.labels.empty()) {
    NodeLabelFilter f;
    for (const GqlIdent& l : node.labels) f.labels.emplace_back(l.name);
    f.mode = LabelFilterMode::All;
    out.label_filter = std::move(f);
  }
  std::vector<NodeFilter> filters;
  if (node.properties) {
    for (const GqlMapEntry& e : node.properties->entries) {
      std::optional<PropValue> v = resolve_gql_literal_value(e.value, *ctx.params);
      if (e.key.name == "key") {
        // The node key, looked up on the node's one label like WHERE n.key = 'k'; any other
        // shape is compared with the node key row by row.
        const bool one_label = out.label_filter && out.label_filter->labels.size() == 1;
        // One `key` entry at most becomes a lookup: if (n:Person {key: 'a', key: 'b'}) gets here,
        // 'a' is looked up under Person and n.key = 'b' stays as a residual, so both still have to
        // hold.
        if (v && v->kind() == PropKind::String && one_label && out.keys.empty()) {
          std::string quoted_key;
          append_quoted(quoted_key, v->as_string());
          ctx.pushed_down.push_back(PushdownNote{out.alias, fmt::format("{}.key = {}", out.alias, quoted_key), 0});
          out.keys.push_back(NodeKeyQuery{out.label_filter->labels[0], v->as_string()});
        } else {
          ctx.residual.push_back(property_equality_predicate(*ctx.arena, out.alias, e));
        }
        continue;
      }
      if (v && !v->is_null()) {
        ctx.pushed_down.push_back(PushdownNote{out.alias, note_text(out.alias, e.key.name, *v), 0});
        filters.push_back(NodeFilter::property_equals(std::string(e.key.name), std::move(*v)));
      } else {
        ctx.residual.push_back(property_equality_predicate(*ctx.arena, out.alias, e));
      }
    }
  }
  out.filter = combine_filters(std::move(filters));
  return out;
}

// A repeated (a:Y {age: 3}) gives 'Y' IN labels(a) and a.age = 3, labels before properties. The
// caller lowers them like parts of WHERE.
std::vector<GqlExpr> repeated_node_constraints_as_predicates(GqlArena& arena, const GqlBoundNode& node) {
  std::vector<GqlExpr> out;
  const std::string_view alias = arena.copy_text(node.binding_name);
  for (const GqlIdent& l : node.labels) {
    const GqlExpr label = make_expr(GqlExpr::Literal{GqlLiteral{l.name}}, l.span);
    GqlList<GqlExpr> args;
    args.push_back(arena, make_expr(GqlExpr::Variable{alias}, l.span));
    const GqlExpr call = make_expr(GqlExpr::FunctionCall{GqlIdent{"labels", l.span}, args}, l.span);
    out.push_back(make_expr(GqlExpr::Binary{GqlBinaryOp::In, box_expr(arena, label), box_expr(arena, call)}, l.span));
  }
  if (node.properties) {
    for (const GqlMapEntry& e : node.properties->entries) out.push_back(property_equality_predicate(arena, alias, e));
  }
  return out;
}

// Relationship i joins nodes i and i + 1, so the path needs one node more than it has
// relationships. Pieces keep the written order, which lower_fixed_path_assignment relies on.
std::vector<GraphPatternPiece> lower_gql_relationship_pieces(WhereLoweringContext& ctx, const GqlBoundPath& path,
                                                             bool need_piece) {
  std::vector<GraphPatternPiece> out;
  const bool any_hops = std::any_of(path.relationships.begin(), path.relationships.end(),
                                    [](const GqlBoundRelationship& r) { return r.hops.has_value(); });
  // A path alias over one relationship, or with any variable-length part, makes each relationship
  // of the path a variable-length piece, the type that carries the alias. Over two or more fixed
  // relationships the pieces stay edges and a GraphRowFixedPath composes the path.
  const bool path_wide = path.path_alias && (path.relationships.size() == 1 || any_hops);
  std::optional<std::string> path_alias;
  if (path.path_alias) path_alias = std::string(path.path_alias->name);

  for (size_t i = 0; i < path.relationships.size(); ++i) {
    const GqlBoundRelationship& r = path.relationships[i];
    const std::string& from = path.nodes[i].binding_name;
    const std::string& to = path.nodes[i + 1].binding_name;
    const std::string_view filter_alias = r.alias ? std::string_view(*r.alias) : kHiddenEdgeAlias;
    if (r.hops || path_wide) {
      const uint8_t min_hops = r.hops ? r.hops->min : 1;
      const uint8_t max_hops = r.hops ? r.hops->max : 1;
      // With [r*1..3] r would stand for a list of relationships; [r*1..1] is a single one and
      // passes.
      if (r.alias && (min_hops != 1 || max_hops != 1)) {
        throw EngineError::gql_unsupported("multi-hop relationship-list aliases",
                                           "relationship aliases on variable-length patterns are supported only for "
                                           "exactly 1..1; return the path alias and inspect edge_ids instead",
                                           r.span);
      }
      std::vector<EdgeFilter> filters;
      lower_relationship_property_map(ctx, filter_alias, r.properties, filters);
      GraphVariableLengthPattern v;
      v.path_alias = path_alias;
      v.edge_alias = r.alias;
      v.from_alias = from;
      v.to_alias = to;
      v.direction = lowered_direction(r.direction);
      v.label_filter = type_names(r.types);
      v.filter = combine_filters(std::move(filters));
      v.min_hops = min_hops;
      v.max_hops = max_hops;
      out.emplace_back(std::move(v));
      continue;
    }
    std::vector<EdgeFilter> filters;
    lower_relationship_property_map(ctx, filter_alias, r.properties, filters);
    GraphEdgePattern e;
    e.alias = r.alias;
    e.from_alias = from;
    e.to_alias = to;
    e.direction = lowered_direction(r.direction);
    e.label_filter = type_names(r.types);
    e.filter = combine_filters(std::move(filters));
    out.emplace_back(std::move(e));
  }

  // A pattern such as (a) has no relationship to make a piece of. If the caller wants one, or a
  // path alias needs a carrier, it gets a path of 0 hops from the node to itself.
  if (path.relationships.empty() && (need_piece || path.path_alias)) {
    if (path.nodes.empty()) {
      throw EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression,
                                      "node-only pattern requires a node pattern", path.span);
    }
    GraphVariableLengthPattern v;
    v.path_alias = path_alias;
    v.from_alias = path.nodes[0].binding_name;
    v.to_alias = path.nodes[0].binding_name;
    v.direction = Direction::Outgoing;
    v.min_hops = 0;
    v.max_hops = 0;
    out.emplace_back(std::move(v));
  }
  return out;
}

// Without a path alias or with fewer than two relationships there is no record to make; a shorter
// path has its alias on the piece itself.
std::vector<GraphRowFixedPath> lower_fixed_path_assignment(const GqlBoundPath& path,
                                                           const std::vector<GraphPatternPiece>& pieces,
                                                           std::vector<uint64_t> scope, uint64_t base) {
  if (!path.path_alias || path.relationships.size() <= 1) return {};
  for (const GqlBoundRelationship& r : path.relationships) {
    if (r.hops) {
      throw EngineError::gql_unsupported(
          "path assignment",
          "path assignment across multiple relationship patterns with a variable-length segment is not supported; "
          "use one bounded relationship pattern for variable-length path assignment",
          path.path_alias->span);
    }
  }
  // The indexes below assume one edge piece per relationship, in order.
  if (pieces.size() != path.relationships.size() ||
      std::any_of(pieces.begin(), pieces.end(), [](const GraphPatternPiece& p) { return p.edge() == nullptr; })) {
    throw EngineError::invalid_operation("GQL fixed path lowering expected fixed edge pieces");
  }
  GraphRowFixedPath fp;
  fp.scope = std::move(scope);
  fp.alias = std::string(path.path_alias->name);
  for (const GqlBoundNode& n : path.nodes) fp.node_aliases.push_back(n.binding_name);
  // `base` is the index of the path's first piece: with base 4 and three relationships the edges
  // are pieces 4, 5 and 6, and after_piece_index is 4 + 3 - 1 = 6, the last of them.
  for (size_t i = 0; i < path.relationships.size(); ++i) fp.edge_pieces.push_back(base + i);
  fp.after_piece_index = base + path.relationships.size() - 1;
  return {std::move(fp)};
}

std::optional<GqlExpr> join_predicates_left(GqlArena& arena, const std::vector<GqlExpr>& predicates) {
  if (predicates.empty()) return std::nullopt;
  GqlExpr acc = predicates[0];
  for (size_t i = 1; i < predicates.size(); ++i) {
    const GqlExpr& right = predicates[i];
    SourceSpan span = acc.span;
    const uint64_t end = span_end(right.span);
    // A left operand at offset 10, length 5, and a right one at 20, length 4, give offset 10,
    // length 14. If the right one ends before offset 10, the length is 0 rather than an underflow.
    span.length = end >= span.offset ? end - span.offset : 0;
    acc = and_of(arena, acc, right, span);
  }
  return acc;
}

std::optional<GqlExpr> join_gql_conjuncts(GqlArena& arena, const std::vector<GqlExpr>& conjuncts) {
  if (conjuncts.empty()) return std::nullopt;
  GqlExpr acc = conjuncts[0];
  for (size_t i = 1; i < conjuncts.size(); ++i) {
    const GqlExpr& right = conjuncts[i];
    // For operands covering 20 to 24 and 10 to 15 the AND starts at 10 with length 14. Taking the
    // smaller start keeps the subtraction below from underflowing.
    const SourceSpan& first = right.span.offset < acc.span.offset ? right.span : acc.span;
    SourceSpan span = first;
    const uint64_t end = std::max(span_end(acc.span), span_end(right.span));
    span.length = end - first.offset;
    acc = and_of(arena, acc, right, span);
  }
  return acc;
}

// Left goes before right, so a AND (b OR c) AND d yields a, (b OR c), d. `out` is not cleared, and
// an expression without a top-level AND is appended whole.
void split_gql_conjuncts(const GqlExpr& expr, std::vector<GqlExpr>& out) {
  const GqlLowerNestingGuard guard;
  const auto* b = std::get_if<GqlExpr::Binary>(&expr.node);
  if (b != nullptr && b->op == GqlBinaryOp::And) {
    split_gql_conjuncts(*b->left, out);
    split_gql_conjuncts(*b->right, out);
    return;
  }
  out.push_back(expr);
}

}  // namespace quarvelle
