/*
 * Checks a parsed read query stage by stage against one alias scope and records what each stage
 * binds, matches and returns. The scope carries the state: MATCH, shortest-path and CALL stages
 * add names to it, WITH replaces its names, and RETURN leaves them in place, so stages must be
 * checked in written order. UNION branches start from a copy of the scope taken before the first
 * stage and give back their parameters alone. Subqueries run the same pipeline in a child scope,
 * after ReferenceCollector has gathered the outer names they mention. A pipeline without a RETURN
 * is refused.
 */
#include "gql_sema/read_analysis.h"

#include <algorithm>
#include <cassert>

#include <fmt/format.h>

#include "gql_sema/expression_check.h"

namespace quarvelle {
namespace {

[[noreturn]] void fail(GqlSemanticCode code, std::string message, const SourceSpan& span) {
  throw_gql_semantic(code, std::move(message), span);
}

[[noreturn]] void fail_no_return() {
  throw EngineError::invalid_operation("GQL read pipeline must end in RETURN");
}

// ---------------------------------------------------------------------------------------------
// Patterns.

GqlBoundNode bind_pattern_aliases(GqlAliasScope& scope, const GqlNodePattern& node) {
  GqlBoundNode out{{}, node.labels, std::nullopt, node.properties, node.span};
  if (!node.alias) {
    out.binding_name = scope.bind_hidden_node();
    return out;
  }
  const GqlIdent& alias = *node.alias;
  // A node alias may be repeated: in (a)-->(b)-->(a) the last node finds the binding made by the
  // first and shares its name. The same name bound as a relationship, path or scalar is an error.
  if (const GqlAliasBinding* b = scope.find(alias.name)) {
    if (b->kind != GqlAliasKind::Node) {
      fail(GqlSemanticCode::DuplicateAlias,
           fmt::format("alias '{}' is already bound as {}", alias.name, gql_alias_kind_name(b->kind)), alias.span);
    }
  } else {
    bind_gql_alias(scope, alias.name, alias.span, GqlAliasKind::Node);
  }
  out.binding_name = std::string(alias.name);
  out.alias = out.binding_name;
  return out;
}

// Binds the path alias first, then the start node, then for each step the node ahead of its
// relationship. The result holds one node more than relationships, so relationship i joins nodes i
// and i + 1.
GqlBoundPath check_variable_length_aliases(GqlAliasScope& scope, const GqlPattern& pattern) {
  GqlBoundPath out;
  out.path_alias = pattern.path_alias;
  out.span = pattern.span;
  if (pattern.path_alias) bind_gql_alias(scope, pattern.path_alias->name, pattern.path_alias->span, GqlAliasKind::Path);
  out.nodes.push_back(bind_pattern_aliases(scope, pattern.start));
  for (const GqlPatternStep& step : pattern.steps) {
    out.nodes.push_back(bind_pattern_aliases(scope, step.node));
    const GqlRelationshipPattern& r = step.relationship;
    GqlBoundRelationship rel{r.hops, std::nullopt, r.types, r.properties, r.span, r.direction};
    if (r.alias) {
      // No hop bounds means one hop, the same as 1..1. Bounds such as 2..2 or 1..3 are refused
      // only when the relationship has an alias; without one they are kept in rel as written.
      const bool single_hop = !r.hops || (r.hops->min == 1 && r.hops->max == 1);
      if (!single_hop) {
        throw EngineError::gql_unsupported(
            "multi-hop relationship-list aliases",
            "relationship aliases on variable-length patterns are supported only for exactly 1..1; return the "
            "path alias and inspect edge_ids instead",
            r.alias->span);
      }
      bind_gql_alias(scope, r.alias->name, r.alias->span, GqlAliasKind::Edge);
      rel.alias = std::string(r.alias->name);
    }
    out.relationships.push_back(std::move(rel));
  }
  return out;
}

void check_property_values(GqlAliasScope& scope, const std::optional<GqlMapLiteral>& map) {
  if (!map) return;
  for (const GqlMapEntry& e : map->entries) check_gql_expression(scope, e.value, GqlExprPosition{});
}

GqlBoundMatch check_gql_pattern(GqlAliasScope& scope, const GqlMatchClause& clause) {
  GqlBoundMatch out;
  out.span = clause.span;
  out.optional = clause.optional;
  out.where_ = clause.where;
  // All patterns of the clause are bound before an expression is looked at, so WHERE and property
  // values can name an alias that is written later. In MATCH (a {id: b.id}), (b) the scope already
  // holds b when b.id is checked.
  for (const GqlPattern& p : clause.patterns) out.paths.push_back(check_variable_length_aliases(scope, p));
  if (clause.where) {
    GqlExprPosition pos;
    pos.predicate_position = true;
    check_gql_expression(scope, *clause.where, pos);
  }
  for (const GqlPattern& p : clause.patterns) {
    check_property_values(scope, p.start.properties);
    for (const GqlPatternStep& s : p.steps) {
      check_property_values(scope, s.relationship.properties);
      check_property_values(scope, s.node.properties);
    }
  }
  return out;
}

// Looks an endpoint up and binds nothing, so the alias must come from an earlier stage. Labels or
// properties are refused first, even on a bound alias, then a missing alias, an unknown name and a
// name that is not a node.
std::string check_shortest_path_endpoints(const GqlAliasScope& scope, const GqlNodePattern& node) {
  if (!node.labels.empty() || node.properties) {
    throw EngineError::gql_unsupported(
        "shortest-path endpoint lookups",
        "shortest-path endpoints must be bound node aliases; bind label/key endpoints in an earlier MATCH", node.span);
  }
  if (!node.alias) {
    throw EngineError::gql_unsupported(
        "shortest-path endpoint scan",
        "shortest-path endpoints must be bound node aliases; broad endpoint scans are not supported", node.span);
  }
  const GqlIdent& alias = *node.alias;
  const GqlAliasBinding* b = scope.find(alias.name);
  if (b == nullptr) {
    fail(GqlSemanticCode::UnknownVariable,
         fmt::format("shortest-path endpoint '{}' must be bound before shortest-path MATCH", alias.name), alias.span);
  }
  if (b->kind != GqlAliasKind::Node) {
    fail(GqlSemanticCode::InvalidReturnExpression,
         fmt::format("shortest-path endpoint '{}' must be a node alias", alias.name), alias.span);
  }
  return std::string(alias.name);
}

// ---------------------------------------------------------------------------------------------
// Stages.

GqlCheckedMatchStage check_match_stage(GqlAliasScope& scope, const GqlStage::MatchClauses& stage) {
  const size_t before = scope.local_name_count();
  GqlCheckedMatchStage out;
  for (const GqlMatchClause& c : stage.clauses) out.matches.push_back(check_gql_pattern(scope, c));

  // Binding puts a segment's node before its relationship; alias_names follows the written order.
  const std::vector<std::string>& local = scope.local_names();
  // With fewer than two new names there is no order to restore.
  if (local.size() - before < 2) return out;
  GqlNameSet fresh(local.begin() + static_cast<ptrdiff_t>(before), local.end());
  std::vector<std::string> order;
  order.reserve(fresh.size());
  // Moves a name from fresh to order at its first written place. Repeats and aliases bound by
  // earlier stages are no longer, or never were, in fresh and are passed over. For (a)-[r]->(b)
  // the names were bound as a, b, r and are put back as a, r, b.
  const auto take = [&](std::string_view name) {
    auto it = fresh.find(name);
    if (it == fresh.end()) return;
    order.emplace_back(name);
    fresh.erase(it);
  };
  for (const GqlMatchClause& c : stage.clauses) {
    for (const GqlPattern& p : c.patterns) {
      if (p.path_alias) take(p.path_alias->name);
      if (p.start.alias) take(p.start.alias->name);
      for (const GqlPatternStep& s : p.steps) {
        if (s.relationship.alias) take(s.relationship.alias->name);
        if (s.node.alias) take(s.node.alias->name);
      }
    }
  }
  // A name left in fresh would be missing from the order handed to the scope.
  assert(fresh.empty());
  scope.reorder_local_names(before, order);
  return out;
}

GqlCheckedShortestPath check_shortest_path_stage(GqlAliasScope& scope, const GqlShortestPathMatch& sp) {
  GqlCheckedShortestPath out;
  // Both endpoints are checked before the path alias is bound, so an endpoint written with the
  // path's own new name is reported as unbound and not as a path.
  out.start_alias = check_shortest_path_endpoints(scope, sp.pattern.start);
  assert(sp.pattern.steps.size() == 1 && "parser validated shortest-path relationship count");
  const GqlPatternStep& step = sp.pattern.steps[0];
  out.end_alias = check_shortest_path_endpoints(scope, step.node);
  assert(step.relationship.hops && "parser validated shortest-path hop bounds");
  bind_gql_alias(scope, sp.alias.name, sp.alias.span, GqlAliasKind::Path);
  out.path_alias = std::string(sp.alias.name);
  out.relationship_types = step.relationship.types;
  out.direction = step.relationship.direction;
  out.min_hops = step.relationship.hops->min;
  out.max_hops = step.relationship.hops->max;
  out.optional = sp.optional;
  out.all_shortest = sp.all;
  out.span = sp.span;
  return out;
}

GqlCheckedCall check_call_stage(GqlAliasScope& scope, const GqlCallSubquery& call) {
  // The body is analysed while the scope still lacks the call's outputs, so it cannot refer to
  // them.
  auto sub = std::make_shared<GqlSubqueryAnalysis>(analyze_gql_subquery(*call.body, scope));
  // The whole column list is tested before the first column is bound. A collision in the last
  // column therefore does not leave the earlier ones in the scope.
  for (const GqlOutputColumn& c : sub->columns) {
    if (scope.is_bound(c.name)) {
      fail(GqlSemanticCode::DuplicateAlias,
           fmt::format("CALL subquery output '{}' collides with an outer alias", c.name), c.span);
    }
  }
  // Columns keep the kind found in the body, so a returned node can be used as a node alias by the
  // stages after the CALL.
  for (const GqlOutputColumn& c : sub->columns) bind_gql_alias(scope, c.name, c.span, c.kind);
  scope.merge_params(sub->referenced_params, sub->param_spans);
  return GqlCheckedCall{std::move(sub), call.span};
}

// Writes kind only when the result is true; on false the caller's value stands, which is why
// check_projection sets it to Scalar beforehand.
bool is_bound_variable(const GqlAliasScope& scope, const GqlExpr& e, GqlAliasKind* kind) {
  const auto* v = std::get_if<GqlExpr::Variable>(&e.node);
  if (v == nullptr) return false;
  const GqlAliasBinding* b = scope.find(v->name);
  if (b == nullptr) return false;
  *kind = b->kind;
  return true;
}

// The order of steps matters here. Item expressions are checked in the incoming scope, then the
// output columns are worked out, and for WITH the scope is replaced by those outputs. ORDER BY,
// SKIP and LIMIT come after that, so for WITH they are checked in the new scope and for RETURN in
// the unchanged one.
GqlCheckedProjection check_projection(GqlAliasScope& scope, const GqlProjection& proj) {
  GqlCheckedProjection out;
  out.is_return = proj.is_return;
  out.distinct = proj.distinct;
  out.distinct_span = proj.distinct_span;
  out.order_by = proj.order_by;
  out.skip = proj.skip;
  out.limit = proj.limit;
  out.where = proj.where;
  out.span = proj.span;

  const GqlList<GqlProjectionItem>* items = nullptr;
  std::optional<SourceSpan> star;
  if (const auto* s = std::get_if<GqlProjectionItems::Star>(&proj.items.value)) {
    star = s->star_span;
  } else if (const auto* si = std::get_if<GqlProjectionItems::StarAndItems>(&proj.items.value)) {
    star = si->star_span;
    items = &si->items;
  } else {
    items = &std::get<GqlProjectionItems::Items>(proj.items.value).items;
  }

  // Explicit items, with their output names, kinds and column spans.
  struct ItemInfo {
    GqlCheckedItem item;
    GqlAliasKind kind;
    SourceSpan column_span;
  };
  std::vector<ItemInfo> checked;
  if (items != nullptr) {
    GqlExprPosition pos;
    pos.allow_aggregates = true;
    for (const GqlProjectionItem& it : *items) {
      check_gql_expression(scope, it.expression, pos);
      GqlAliasKind kind = GqlAliasKind::Scalar;
      // A plain variable passes its kind on, so WITH n AS m leaves m a node if n is one. Anything
      // computed, such as n.age, becomes a scalar.
      const bool bare = is_bound_variable(scope, it.expression, &kind);
      std::string name;
      if (it.alias) {
        if (is_reserved_gql_alias(it.alias->name)) {
          fail(GqlSemanticCode::DuplicateAlias,
               fmt::format("'{}' is reserved for internal GQL projection", it.alias->name), it.alias->span);
        }
        name = std::string(it.alias->name);
      } else {
        name = format_gql_projection_name(it.expression);
        // Later stages refer to WITH outputs by name, so WITH n.age needs an AS, while WITH n
        // keeps the name n. RETURN n.age is accepted and takes the formatted expression as its
        // column name.
        if (!bare && !proj.is_return) {
          fail(GqlSemanticCode::InvalidReturnExpression, "non-variable WITH projections require an explicit AS alias",
               it.span);
        }
      }
      if (!bare) kind = GqlAliasKind::Scalar;
      const SourceSpan column_span = it.alias ? it.alias->span : it.span;
      checked.push_back(ItemInfo{GqlCheckedItem{std::move(name), it.alias, it.expression, it.span}, kind, column_span});
    }
  }

  // Outputs.
  if (star && items == nullptr) {
    // A lone star is stored as names. As soon as explicit items follow it, the star is expanded
    // into items too, placed ahead of the explicit ones, so readers of the outputs must handle
    // both forms.
    out.outputs.value = GqlProjectionOutputs::Names{scope.alias_names(), *star};
  } else {
    GqlProjectionOutputs::Items o;
    if (star) o.items = expand_projection_star(scope, *star);
    for (const ItemInfo& i : checked) o.items.push_back(i.item);
    out.outputs.value = std::move(o);
  }

  // Columns, and for WITH the scope that follows it.
  GqlNextScope next;
  // RETURN has no scope after it, so its columns are simply listed, star names first. WITH sends
  // each output through check_projection_aliases, which also receives next, the scope that will
  // take over.
  if (proj.is_return) {
    if (star) {
      for (const std::string& n : scope.alias_names()) {
        const GqlAliasBinding* b = scope.find(n);
        if (b != nullptr && b->visible) out.columns.push_back(GqlOutputColumn{n, b->span, b->kind});
      }
    }
    for (const ItemInfo& i : checked) out.columns.push_back(GqlOutputColumn{i.item.name, i.column_span, i.kind});
  } else {
    // One set serves the star names and the explicit items together, so in WITH *, x AS a the
    // second a is checked against the a that the star brought in.
    GqlNameSet names;
    if (star) {
      for (const std::string& n : scope.alias_names()) {
        const GqlAliasBinding* b = scope.find(n);
        if (b != nullptr && b->visible) check_projection_aliases(next, out.columns, names, n, b->kind, b->span);
      }
    }
    for (const ItemInfo& i : checked) {
      check_projection_aliases(next, out.columns, names, i.item.name, i.kind, i.column_span);
    }
  }

  // ORDER BY counts here as well as the items: both RETURN *, count(n) and RETURN * ORDER BY
  // count(n) are refused.
  if (star) {
    bool aggregate = false;
    for (const ItemInfo& i : checked) aggregate = aggregate || expression_contains_aggregate(i.item.expression);
    for (const GqlOrderItem& o : proj.order_by) aggregate = aggregate || expression_contains_aggregate(o.expression);
    if (aggregate) {
      fail(GqlSemanticCode::InvalidReturnExpression, "* projections cannot be mixed with aggregate calls", proj.span);
    }
  }

  // From here on the names before the WITH are gone unless they were projected. The columns above
  // had to be built first, as they read kinds and spans from the old scope.
  if (!proj.is_return) scope.replace(std::move(next.names), std::move(next.bindings));

  // Holds the AS names of explicit items. For RETURN the scope does not contain them, so this set
  // is what lets RETURN n.age AS years ORDER BY years name its own output.
  GqlNameSet extra;
  if (items != nullptr) {
    for (const GqlProjectionItem& it : *items) {
      if (it.alias) extra.emplace(it.alias->name);
    }
  }
  GqlExprPosition order_pos;
  order_pos.extra_names = &extra;
  order_pos.allow_aggregates = true;
  for (const GqlOrderItem& o : proj.order_by) check_gql_expression(scope, o.expression, order_pos);
  GqlExprPosition page_pos;
  page_pos.extra_names = &extra;
  if (proj.skip) check_gql_expression(scope, *proj.skip, page_pos);
  if (proj.limit) check_gql_expression(scope, *proj.limit, page_pos);
  // Checked without the extra names, since the replaced scope already holds the outputs. In WITH
  // n.age AS years WHERE years > 30 the name years is found there, while n is no longer bound.
  if (!proj.is_return && proj.where) {
    GqlExprPosition where_pos;
    where_pos.predicate_position = true;
    check_gql_expression(scope, *proj.where, where_pos);
  }
  return out;
}

// Searches from the end and gives the last RETURN, or null if there is none. The pointer leads
// into stages and is valid only while that vector is neither changed nor moved from.
const GqlCheckedProjection* find_return(const std::vector<GqlCheckedStage>& stages) {
  for (auto it = stages.rbegin(); it != stages.rend(); ++it) {
    if (const auto* p = std::get_if<GqlCheckedProjection>(&*it); p != nullptr && p->is_return) return p;
  }
  return nullptr;
}

std::string quoted_name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += '"';
    out += names[i];
    out += '"';
  }
  out += ']';
  return out;
}

// Two MATCH clause lists of one statement text are the same clauses when their spans are: a
// span names a stretch of that text, which parses one way only. The flags and the shape are
// compared too, so that a list made by hand from other clauses is not taken for the parsed one.
bool same_match_clauses(const GqlList<GqlMatchClause>& a, const GqlList<GqlMatchClause>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const GqlMatchClause& x = a[i];
    const GqlMatchClause& y = b[i];
    if (!(x.span == y.span) || x.optional != y.optional || x.patterns.size() != y.patterns.size() ||
        x.where.has_value() != y.where.has_value()) {
      return false;
    }
    if (x.where && !(x.where->span == y.where->span)) return false;
    for (size_t j = 0; j < x.patterns.size(); ++j) {
      if (!(x.patterns[j].span == y.patterns[j].span) || x.patterns[j].steps.size() != y.patterns[j].steps.size()) {
        return false;
      }
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Outer references of a subquery.

class ReferenceCollector {
 public:
  ReferenceCollector(const GqlAliasScope& outer, GqlNameSet& names) : outer_(outer), names_(names) {}

  // Keeps a name only if the outer scope binds it. The walk tracks no scopes of its own, so a name
  // counts even where the nested body has rebound it; the result can hold more names than the body
  // truly takes from outside.
  void name(std::string_view n) {
    if (outer_.is_bound(n)) names_.emplace(n);
  }
  void name(const std::optional<GqlIdent>& i) {
    if (i) name(i->name);
  }
  void map(const std::optional<GqlMapLiteral>& m, uint32_t depth) {
    if (!m) return;
    for (const GqlMapEntry& e : m->entries) expr(e.value, depth);
  }
  // The depth runs on through stages, expressions and nested bodies and does not restart at a CALL
  // or EXISTS, so mixed nesting is measured as a whole.
  void body(const GqlQueryBody& b, uint32_t depth) {
    check_gql_sema_depth(depth);
    for (const GqlStage& s : b.stages) stage(s, depth + 1);
    for (const GqlUnionBranch& u : b.unions) {
      for (const GqlStage& s : u.stages) stage(s, depth + 1);
    }
  }

  void stage(const GqlStage& s, uint32_t depth) {
    check_gql_sema_depth(depth);
    const uint32_t d = depth + 1;
    if (const auto* m = std::get_if<GqlStage::MatchClauses>(&s.value)) {
      for (const GqlMatchClause& c : m->clauses) {
        for (const GqlPattern& p : c.patterns) {
          // Pattern aliases count as well as variables in expressions: MATCH (n) inside a body
          // refers to the outer n when one is bound, and otherwise introduces a name that is
          // skipped.
          name(p.path_alias);
          name(p.start.alias);
          map(p.start.properties, d);
          for (const GqlPatternStep& st : p.steps) {
            name(st.relationship.alias);
            map(st.relationship.properties, d);
            name(st.node.alias);
            map(st.node.properties, d);
          }
        }
        if (c.where) expr(*c.where, d);
      }
    } else if (const auto* sp = std::get_if<GqlShortestPathMatch>(&s.value)) {
      name(sp->pattern.start.alias);
      map(sp->pattern.start.properties, d);
      for (const GqlPatternStep& st : sp->pattern.steps) {
        name(st.relationship.alias);
        map(st.relationship.properties, d);
        name(st.node.alias);
        map(st.node.properties, d);
      }
    } else if (const auto* c = std::get_if<GqlCallSubquery>(&s.value)) {
      body(*c->body, d);
    } else {
      const GqlProjection& p = std::get<GqlProjection>(s.value);
      const GqlList<GqlProjectionItem>* items = nullptr;
      if (const auto* si = std::get_if<GqlProjectionItems::StarAndItems>(&p.items.value)) items = &si->items;
      if (const auto* it = std::get_if<GqlProjectionItems::Items>(&p.items.value)) items = &it->items;
      if (items != nullptr) {
        for (const GqlProjectionItem& i : *items) expr(i.expression, d);
      }
      if (p.where) expr(*p.where, d);
      for (const GqlOrderItem& o : p.order_by) expr(o.expression, d);
      if (p.skip) expr(*p.skip, d);
      if (p.limit) expr(*p.limit, d);
    }
  }

  // Follows the parts of an expression that can contain a variable. For n.age the base n is
  // visited and the key is not, as it names no alias. Node types without a branch here add
  // nothing.
  void expr(const GqlExpr& e, uint32_t depth) {
    check_gql_sema_depth(depth);
    const uint32_t d = depth + 1;
    std::visit(
        [&](const auto& n) {
          using N = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<N, GqlExpr::Variable>) {
            name(n.name);
          } else if constexpr (std::is_same_v<N, GqlExpr::Property>) {
            expr(*n.base, d);
          } else if constexpr (std::is_same_v<N, GqlExpr::Unary> || std::is_same_v<N, GqlExpr::IsNull>) {
            expr(*n.operand, d);
          } else if constexpr (std::is_same_v<N, GqlExpr::Binary>) {
            expr(*n.left, d);
            expr(*n.right, d);
          } else if constexpr (std::is_same_v<N, GqlExpr::FunctionCall>) {
            for (const GqlExpr& a : n.arguments) expr(a, d);
          } else if constexpr (std::is_same_v<N, GqlExpr::Aggregate>) {
            if (n.argument) expr(**n.argument, d);
          } else if constexpr (std::is_same_v<N, GqlExpr::Exists>) {
            body(*n.subquery, d);
          } else if constexpr (std::is_same_v<N, GqlExpr::Case>) {
            if (n.operand) expr(**n.operand, d);
            for (const GqlCaseBranch& b : n.branches) {
              expr(b.when, d);
              expr(b.then, d);
            }
            if (n.else_) expr(**n.else_, d);
          } else if constexpr (std::is_same_v<N, GqlExpr::List>) {
            for (const GqlExpr& i : n.items) expr(i, d);
          } else if constexpr (std::is_same_v<N, GqlExpr::Map>) {
            for (const GqlMapEntry& en : n.map.entries) expr(en.value, d);
          }
        },
        e.node);
  }

 private:
  const GqlAliasScope& outer_;
  GqlNameSet& names_;
};

}  // namespace

std::vector<std::string> return_output_names(const GqlProjectionOutputs& outputs) {
  if (const auto* n = std::get_if<GqlProjectionOutputs::Names>(&outputs.value)) return n->names;
  std::vector<std::string> out;
  for (const GqlCheckedItem& i : std::get<GqlProjectionOutputs::Items>(outputs.value).items) out.push_back(i.name);
  return out;
}

// The reference points into stages, so the caller must keep that vector alive while using the
// columns.
const std::vector<GqlOutputColumn>& terminal_return_columns(const std::vector<GqlCheckedStage>& stages) {
  const GqlCheckedProjection* ret = find_return(stages);
  if (ret == nullptr) fail_no_return();
  return ret->columns;
}

// One scope goes through all the stages, each seeing what the ones before it left behind. The
// result has one entry for each stage, in the same order.
std::vector<GqlCheckedStage> check_gql_statement(GqlAliasScope& scope, const GqlList<GqlStage>& stages) {
  std::vector<GqlCheckedStage> out;
  out.reserve(stages.size());
  for (const GqlStage& s : stages) {
    if (const auto* m = std::get_if<GqlStage::MatchClauses>(&s.value)) {
      out.emplace_back(check_match_stage(scope, *m));
    } else if (const auto* sp = std::get_if<GqlShortestPathMatch>(&s.value)) {
      out.emplace_back(check_shortest_path_stage(scope, *sp));
    } else if (const auto* c = std::get_if<GqlCallSubquery>(&s.value)) {
      out.emplace_back(check_call_stage(scope, *c));
    } else {
      out.emplace_back(check_projection(scope, std::get<GqlProjection>(s.value)));
    }
  }
  return out;
}

GqlQueryAnalysis check_gql_read_pipeline_shape(GqlAliasScope& scope, const GqlQueryBody& query) {
  // Taken before the first stage runs, because checking changes the scope. Without it a UNION
  // branch would start with the aliases bound by the first query and could take them for its own.
  const GqlAliasScope start = scope.snapshot();
  GqlQueryAnalysis out;
  out.stages = check_gql_statement(scope, query.stages);
  const GqlCheckedProjection* ret = find_return(out.stages);
  if (ret == nullptr) fail_no_return();
  out.return_outputs = ret->outputs;
  const std::vector<std::string> expected = return_output_names(ret->outputs);

  for (const GqlUnionBranch& u : query.unions) {
    GqlAliasScope branch = GqlAliasScope::child_of(start);
    GqlCheckedBranch b;
    b.stages = check_gql_statement(branch, u.stages);
    const GqlCheckedProjection* bret = find_return(b.stages);
    if (bret == nullptr) fail_no_return();
    const std::vector<std::string> names = return_output_names(bret->outputs);
    if (names.size() != expected.size()) {
      fail(GqlSemanticCode::InvalidReturnExpression,
           fmt::format("UNION branch returns {} column(s), expected {}", names.size(), expected.size()), u.span);
    }
    // Names must agree in order and not just as a set: RETURN a, b UNION RETURN b, a fails here,
    // after passing the count check above.
    if (names != expected) {
      fail(GqlSemanticCode::InvalidReturnExpression,
           fmt::format("UNION branch columns {} do not match {}", quoted_name_list(names), quoted_name_list(expected)),
           u.span);
    }
    // Parameters are all that passes from the branch to the main scope; its aliases end with it.
    scope.merge_params(branch.referenced_params(), branch.param_spans());
    b.return_outputs = bret->outputs;
    b.all = u.all;
    b.span = u.span;
    out.branches.push_back(std::move(b));
  }
  return out;
}

GqlSubqueryAnalysis analyze_gql_subquery(const GqlQueryBody& subquery, const GqlAliasScope& outer) {
  const GqlSemaNestingGuard guard;  // CALL bodies nest without an expression between them
  GqlSubqueryAnalysis out;
  GqlNameSet refs;
  ReferenceCollector(outer, refs).body(subquery, 0);

  // Imports in the outer binding order, then names bound but not listed (hidden) by bytes.
  std::vector<std::pair<size_t, std::string>> listed;
  std::vector<std::string> unlisted;
  for (const std::string& n : refs) {
    // If the outer order is b, a and a name h is bound but not listed, the references give (0, b)
    // and (1, a) plus h, and the imports become b, a, h.
    if (const auto pos = outer.alias_position(n)) {
      listed.emplace_back(*pos, n);
    } else {
      unlisted.push_back(n);
    }
  }
  std::sort(listed.begin(), listed.end());
  for (auto& [pos, n] : listed) out.import_aliases.push_back(std::move(n));
  for (std::string& n : unlisted) out.import_aliases.push_back(std::move(n));

  GqlAliasScope scope = GqlAliasScope::child_of(outer);
  out.query = check_gql_read_pipeline_shape(scope, subquery);
  out.columns = terminal_return_columns(out.query.stages);
  // The shape check compared output names; this compares the column lists, which are built
  // separately and carry the kinds. A mismatch at this point is therefore reported as an invalid
  // operation without a span.
  for (const GqlCheckedBranch& b : out.query.branches) {
    const std::vector<GqlOutputColumn>& cols = terminal_return_columns(b.stages);
    if (cols.size() != out.columns.size()) {
      throw EngineError::invalid_operation("GQL UNION branch output metadata length mismatch");
    }
    for (size_t i = 0; i < cols.size(); ++i) {
      if (cols[i].name != out.columns[i].name) {
        throw EngineError::invalid_operation("GQL UNION branch output metadata name mismatch");
      }
      // A column has one kind across the whole UNION. If the first branch returns a node n and the
      // second 1 AS n, the column becomes a scalar and can no longer be treated as a node outside.
      if (cols[i].kind != out.columns[i].kind) out.columns[i].kind = GqlAliasKind::Scalar;
    }
  }
  out.referenced_params = scope.referenced_params();
  out.param_spans = scope.param_spans();
  return out;
}

GqlSubqueryAnalysis analyze_gql_subquery(const GqlQueryBody& subquery, const std::vector<std::string>& alias_names,
                                         const GqlBindingMap& bindings, const GqlParamMap& params, GqlArena& arena) {
  GqlAliasScope outer(params, arena);
  // Rebuilds an outer scope from saved parts. All bindings are kept, but only visible ones are
  // listed, so a hidden name can still be recognised as a reference and is imported after the
  // listed ones.
  GqlBindingMap all = bindings;
  std::vector<std::string> names;
  for (const std::string& n : alias_names) {
    auto it = all.find(n);
    if (it != all.end() && it->second.visible) names.push_back(n);
  }
  outer.replace(std::move(names), std::move(all));
  return analyze_gql_subquery(subquery, outer);
}

// Adds to names without clearing it, so the references of several stages or expressions can be
// gathered in one set.
void collect_outer_references(const GqlStage& stage, const GqlAliasScope& outer, GqlNameSet& names) {
  ReferenceCollector(outer, names).stage(stage, 0);
}

void collect_expr_outer_references(const GqlExpr& expr, const GqlAliasScope& outer, GqlNameSet& names) {
  ReferenceCollector(outer, names).expr(expr, 0);
}

// Copies the matches in stage order. Those inside CALL bodies are not included, as only the stages
// passed in are looked at.
std::vector<GqlBoundMatch> iter_stage_bound_matches(const std::vector<GqlCheckedStage>& stages) {
  std::vector<GqlBoundMatch> out;
  for (const GqlCheckedStage& s : stages) {
    if (const auto* m = std::get_if<GqlCheckedMatchStage>(&s)) out.insert(out.end(), m->matches.begin(), m->matches.end());
  }
  return out;
}

GqlReadAnalysis analyze_gql_read_statement(GqlStatement statement, const GqlParamMap& params) {
  const auto* q = std::get_if<GqlStatement::Query>(&statement.value);
  if (q == nullptr) throw EngineError::invalid_operation("GQL read analysis requires a read statement");
  // Refers into statement, as do q and stages below, so none of them may be used once statement
  // has been moved into the result.
  const GqlReadQuery& query = q->query;

  GqlAliasScope scope(params, *statement.arena);
  GqlQueryAnalysis analysis = check_gql_read_pipeline_shape(scope, query.body);

  std::vector<GqlBoundMatch> direct;
  const GqlList<GqlStage>& stages = query.body.stages;
  // Filled only for a plain MATCH followed by RETURN whose leading matches are the same clauses as
  // its first stage. MATCH (n) RETURN n qualifies; a WITH in between makes three stages, and a
  // UNION or DISTINCT also leaves the list empty.
  if (query.body.unions.empty() && stages.size() == 2 && !query.distinct) {
    const auto* m = std::get_if<GqlStage::MatchClauses>(&stages[0].value);
    const auto* r = std::get_if<GqlProjection>(&stages[1].value);
    if (m != nullptr && r != nullptr && r->is_return && !r->distinct && !r->where &&
        same_match_clauses(query.leading_matches, m->clauses)) {
      direct = iter_stage_bound_matches(analysis.stages);
    }
  }
  const GqlCheckedProjection* ret = find_return(analysis.stages);
  if (ret == nullptr) fail_no_return();

  // The order counts: ret points into analysis, so its outputs are copied here before analysis
  // itself is moved at the end.
  GqlReadAnalysis out{std::move(statement), scope.alias_names(), scope.bindings(), std::move(direct), {}, ret->outputs,
                      scope.param_spans(), {}};
  out.referenced_params.assign(scope.referenced_params().begin(), scope.referenced_params().end());
  out.query = std::move(analysis);
  return out;
}

}  // namespace quarvelle
