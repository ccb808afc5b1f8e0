/*
 * Turns an analyzed read statement into an execution target, either one graph-row query or a graph
 * pipeline. lower_match_patterns asks is_graph_row_shape which form fits and hands over ownership
 * of the analysis. On the graph-row path one WhereLoweringContext is shared by the whole lowering:
 * patterns and predicates add residual conjuncts, notes and warnings to it,
 * finalize_gql_graph_row_target builds the WHERE and the return items from it, and only then are
 * its lists moved into the target. The pipeline path leaves the stages to lower_gql_union and adds
 * the request's page, parameters and options.
 */
#include "gql_lower/read_lowering.h"

#include <algorithm>
#include <set>
#include <utility>

#include "gql/parser.h"
#include "gql_lower/expr_lowering.h"
#include "gql_lower/pattern_lowering.h"
#include "gql_lower/pipeline_lowering.h"
#include "gql_lower/where_lowering.h"

namespace quarvelle {

namespace {

// Aggregate calls (marked) and EXISTS / CALL (subqueries) in the parsed statement.
class ShapeWalker {
 public:
  // With false the walk stops at the first aggregate and also looks inside EXISTS and CALL bodies.
  // With true it stops at the first EXISTS or CALL and looks through aggregates into their
  // arguments. One walker answers one question, so a caller that needs both runs two.
  explicit ShapeWalker(bool find_subqueries) : subqueries_(find_subqueries) {}

  bool stage(const GqlStage& s) {
    const GqlLowerNestingGuard guard;
    if (const auto* m = std::get_if<GqlStage::MatchClauses>(&s.value)) {
      for (const GqlMatchClause& c : m->clauses) {
        if (c.where && expr(*c.where)) return true;
        for (const GqlPattern& p : c.patterns) {
          // Inline property maps hold expressions too, so a match in {age: ...} on a node or
          // relationship counts as much as one in WHERE.
          if (map(p.start.properties)) return true;
          for (const GqlPatternStep& st : p.steps) {
            if (map(st.relationship.properties) || map(st.node.properties)) return true;
          }
        }
      }
      return false;
    }
    if (const auto* c = std::get_if<GqlCallSubquery>(&s.value)) {
      if (subqueries_) return true;
      return body(*c->body);
    }
    if (const auto* p = std::get_if<GqlProjection>(&s.value)) {
      for (const GqlOrderItem& o : p->order_by) {
        if (expr(o.expression)) return true;
      }
      if (items(p->items)) return true;
      if (p->where && expr(*p->where)) return true;
      if (p->skip && expr(*p->skip)) return true;
      return p->limit && expr(*p->limit);
    }
    // A stage of another kind is reported as holding nothing.
    return false;
  }

  bool body(const GqlQueryBody& b) {
    for (const GqlStage& s : b.stages) {
      if (stage(s)) return true;
    }
    for (const GqlUnionBranch& u : b.unions) {
      for (const GqlStage& s : u.stages) {
        if (stage(s)) return true;
      }
    }
    return false;
  }

  bool expr(const GqlExpr& e) {
    const GqlLowerNestingGuard guard;
    return std::visit(
        [&](const auto& n) -> bool {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, GqlExpr::Aggregate>) {
            if (!subqueries_) return true;
            // An aggregate without an argument has nothing below it to search.
            return n.argument && expr(**n.argument);
          } else if constexpr (std::is_same_v<T, GqlExpr::Exists>) {
            if (subqueries_) return true;
            return body(*n.subquery);
          } else if constexpr (std::is_same_v<T, GqlExpr::Property>) {
            return expr(*n.base);
          } else if constexpr (std::is_same_v<T, GqlExpr::Unary> || std::is_same_v<T, GqlExpr::IsNull>) {
            return expr(*n.operand);
          } else if constexpr (std::is_same_v<T, GqlExpr::Binary>) {
            return expr(*n.left) || expr(*n.right);
          } else if constexpr (std::is_same_v<T, GqlExpr::FunctionCall>) {
            return std::any_of(n.arguments.begin(), n.arguments.end(), [&](const GqlExpr& a) { return expr(a); });
          } else if constexpr (std::is_same_v<T, GqlExpr::Case>) {
            if (n.operand && expr(**n.operand)) return true;
            for (const GqlCaseBranch& b : n.branches) {
              if (expr(b.when) || expr(b.then)) return true;
            }
            return n.else_ && expr(**n.else_);
          } else if constexpr (std::is_same_v<T, GqlExpr::List>) {
            return std::any_of(n.items.begin(), n.items.end(), [&](const GqlExpr& a) { return expr(a); });
          } else if constexpr (std::is_same_v<T, GqlExpr::Map>) {
            return std::any_of(n.map.entries.begin(), n.map.entries.end(),
                               [&](const GqlMapEntry& en) { return expr(en.value); });
          } else {
            return false;
          }
        },
        e.node);
  }

 private:
  bool map(const std::optional<GqlMapLiteral>& m) {
    if (!m) return false;
    return std::any_of(m->entries.begin(), m->entries.end(), [&](const GqlMapEntry& en) { return expr(en.value); });
  }
  bool items(const GqlProjectionItems& it) {
    const GqlList<GqlProjectionItem>* list = nullptr;
    if (const auto* s = std::get_if<GqlProjectionItems::StarAndItems>(&it.value)) list = &s->items;
    if (const auto* s = std::get_if<GqlProjectionItems::Items>(&it.value)) list = &s->items;
    // A projection without an item list, such as a plain star, has no expressions to search.
    if (list == nullptr) return false;
    return std::any_of(list->begin(), list->end(), [&](const GqlProjectionItem& i) { return expr(i.expression); });
  }

  bool subqueries_;
};

// Requires a statement that holds a query; std::get throws for another alternative.
const GqlReadQuery& read_query(const GqlReadAnalysis& a) {
  return std::get<GqlStatement::Query>(a.statement.value).query;
}

// Tells whether some part of the pattern narrows where matching can start: a label, id or key on a
// node, a label on an edge, or an edge filter that can anchor. A node filter that no node can pass
// counts as well, since there is nothing to scan for. The answer only decides whether the
// full-scan warning is given.
bool graph_row_pattern_has_anchor(const std::vector<GraphNodePattern>& nodes,
                                  const std::vector<GraphPatternPiece>& pieces) {
  for (const GraphNodePattern& n : nodes) {
    if (n.label_filter || !n.ids.empty() || !n.keys.empty()) return true;
    if (n.filter && node_filter_is_unsatisfiable(*n.filter)) return true;
  }
  for (const GraphPatternPiece& p : pieces) {
    const GraphEdgePattern* e = p.edge();
    if (e == nullptr) continue;
    if (!e->label_filter.empty()) return true;
    if (e->filter && edge_filter_can_anchor(*e->filter)) return true;
  }
  return false;
}

// std::unique drops only neighbouring repeats, so the sort has to come first.
void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

GraphProjectItem lower_gql_projection_item(const GqlExpr& expr, std::string name, const GqlReadAnalysis& statement,
                                           const GqlAliasKinds& kinds) {
  GraphProjectItem item;
  // An item that is just a bound variable, as in RETURN n, is projected as a full element.
  // Anything else, such as n.age, keeps the default projection.
  if (const auto* v = std::get_if<GqlExpr::Variable>(&expr.node)) {
    if (statement.bindings.contains(v->name)) {
      item.projection.kind = GraphProjectionMode::Kind::Element;
      item.projection.form = GraphElementForm::Full;
    }
  }
  item.expr = lower_gql_expression(expr, kinds);
  item.alias = std::move(name);
  return item;
}

GqlReadTarget lower_graph_row(std::unique_ptr<GqlReadAnalysis> statement, const GqlParamMap& params,
                              const GqlRequestOptions& options, bool plan_notes) {
  GqlArena& arena = *statement->statement.arena;
  const std::vector<GqlBoundMatch>& clauses = statement->direct_matches;

  WhereLoweringContext ctx;
  ctx.params = &params;
  ctx.alias_kinds = gql_alias_kinds_of(statement->bindings);
  ctx.arena = &arena;
  ctx.list_notes = plan_notes;

  std::vector<GraphNodePattern> nodes;
  std::vector<GraphPatternPiece> pieces;
  std::vector<GraphRowFixedPath> fixed_paths;
  std::vector<GqlExpr> predicates;
  GqlPatternIndex node_index;
  // Nodes first bound inside an OPTIONAL MATCH: a mandatory clause's conjunct over them must
  // drop the row when the group does not match, so it is never pushed into their patterns
  // (there it would only make the group unmatched and null-extend the row).
  std::set<std::string, std::less<>> optional_bound;

  for (const GqlBoundMatch& clause : clauses) {
    // Each clause must hold exactly one path, so MATCH (a), (b) is rejected here, while MATCH (a)
    // MATCH (b) passes as two clauses.
    if (clause.paths.size() != 1) {
      throw EngineError::gql_unsupported("multiple MATCH patterns",
                                         "multiple comma-separated MATCH patterns are not supported", clause.span);
    }
    const GqlBoundPath& path = clause.paths[0];
    check_pure_edge_label_alternatives(clauses, path, params);
    std::vector<GqlExpr> local;
    // Marks where this clause's residual conjuncts begin, so that an OPTIONAL clause can take back
    // its own and leave those of earlier clauses alone.
    const size_t residual_before = ctx.residual.size();
    for (const GqlBoundNode& n : path.nodes) {
      // A node name gets one pattern, from its first use. In MATCH (a)-->(b) MATCH (b {x: 1}) the
      // second b adds no node; its constraint becomes a predicate in `local`.
      if (node_index.contains(n.binding_name)) {
        for (GqlExpr& p : repeated_node_constraints_as_predicates(arena, n)) local.push_back(p);
        continue;
      }
      // The size before push_back is the index the new node is about to take, so this has to run
      // first.
      node_index.emplace(n.binding_name, nodes.size());
      if (clause.optional) optional_bound.insert(n.binding_name);
      nodes.push_back(lower_gql_node_pattern(ctx, n));
    }
    // False only for a lone mandatory clause without a path alias.
    const bool need_piece = clause.optional || clauses.size() > 1 || path.path_alias.has_value();
    std::vector<GraphPatternPiece> clause_pieces = lower_gql_relationship_pieces(ctx, path, need_piece);
    if (!clause.optional) {
      // Must run before the pieces are moved out below, while pieces.size() is still the index the
      // clause's first piece will take. With two pieces present, this clause's pieces start at
      // index 2.
      for (GraphRowFixedPath& fp : lower_fixed_path_assignment(path, clause_pieces, {}, pieces.size())) {
        fixed_paths.push_back(std::move(fp));
      }
      for (GraphPatternPiece& p : clause_pieces) pieces.push_back(std::move(p));
      // Mandatory predicates wait until all clauses are read, because lower_gql_where works on the
      // finished node and piece lists and on indexes built from them.
      predicates.insert(predicates.end(), local.begin(), local.end());
      if (clause.where_) predicates.push_back(*clause.where_);
    } else {
      // The clause's pieces will sit inside one group, so the group's own future index is passed
      // as the prefix and counting inside it starts at 0. With two pieces present, the prefix is
      // {2}.
      for (GraphRowFixedPath& fp : lower_fixed_path_assignment(path, clause_pieces, {pieces.size()}, 0)) {
        fixed_paths.push_back(std::move(fp));
      }
      // What the clause's own patterns could not push down (a key on a node without one label, a
      // null-valued property) belongs to the group: as a statement residual it would drop the row
      // instead of leaving the group unmatched and null-extending it.
      local.insert(local.end(), ctx.residual.begin() + static_cast<std::ptrdiff_t>(residual_before),
                   ctx.residual.end());
      ctx.residual.resize(residual_before);
      if (clause.where_) local.push_back(*clause.where_);
      GraphOptionalGroup group;
      group.pieces = std::move(clause_pieces);
      // The WHERE of the group joins repeated-node constraints, reclaimed residuals and the
      // clause's own WHERE, in that order. Without a joined predicate, where_ stays unset.
      if (auto joined = join_predicates_left(arena, local)) group.where_ = lower_gql_expression(*joined, ctx.alias_kinds);
      pieces.emplace_back(std::move(group));
    }
  }

  // Built only after the last clause, when positions in `pieces` are final. Edges without an alias
  // are left out, since no predicate can name them.
  GqlPatternIndex edge_index;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const GraphEdgePattern* e = pieces[i].edge();
    if (e != nullptr && e->alias) edge_index.emplace(*e->alias, i);
  }
  // In MATCH (a) OPTIONAL MATCH (a)-->(b) MATCH (a)-->(c) the index holds a and c but not b. A
  // node bound by a mandatory clause first stays in it even if an OPTIONAL clause uses it again.
  GqlPatternIndex mandatory_node_index;
  for (const auto& [alias, pos] : node_index) {
    if (!optional_bound.contains(alias)) mandatory_node_index.emplace(alias, pos);
  }
  for (const GqlExpr& p : predicates) lower_gql_where(ctx, p, nodes, pieces, mandatory_node_index, edge_index);

  // The warning needs both the permission and a missing anchor; without the permission this step
  // says nothing.
  if (options.allow_full_scan && !graph_row_pattern_has_anchor(nodes, pieces)) {
    ctx.warnings.emplace_back("full scan explicitly allowed for unanchored graph pattern");
  }

  GqlGraphRowTarget gr;
  GraphRowQuery& q = gr.query;
  q.nodes = std::move(nodes);
  q.pieces = std::move(pieces);
  q.page = GraphPageRequest{0, gql_page_limit(options), options.cursor};
  q.params = copy_gql_params(params);
  // Zero is raised to 1, and the same value also caps the page limit, so a request with 0 gets 1
  // for both.
  const uint64_t bindings = options.max_intermediate_bindings == 0 ? 1 : options.max_intermediate_bindings;
  q.options.max_intermediate_bindings = bindings;
  q.options.max_frontier = options.max_frontier;
  q.options.max_paths_per_start = options.max_paths_per_start;
  q.options.max_order_materialization = options.max_order_materialization;
  q.options.max_cursor_bytes = options.max_cursor_bytes;
  q.options.max_query_bytes = options.max_query_bytes;
  q.options.max_path_hops = options.max_path_hops;
  q.options.max_page_limit = bindings;
  q.options.allow_full_scan = options.allow_full_scan;
  q.options.include_plan = options.include_plan;
  q.options.profile = options.profile;
  q.output.compact_rows = options.compact_rows;
  q.output.include_vectors = options.include_vectors;
  q.output.mode = GraphOutputMode::Ids;
  gr.fixed_paths = std::move(fixed_paths);
  gr.edge_ids = ctx.edge_ids;

  GqlReadTarget target;
  target.target = std::move(gr);
  // Has to follow the assignment of the graph-row target, which it looks up, and precede the move
  // of ctx.residual below, from which it builds the query's WHERE.
  finalize_gql_graph_row_target(ctx, *statement, options.include_plan, target);

  const GqlReadQuery& rq = read_query(*statement);
  // The statement's own ORDER BY, SKIP and LIMIT travel beside the query, apart from the page
  // limit, which comes from the request's max_rows. They are copied because the statement itself
  // is kept.
  target.order_by.assign(rq.order_by.begin(), rq.order_by.end());
  target.skip = rq.skip;
  target.limit = rq.limit;
  target.residual = std::move(ctx.residual);
  target.pushed_down = std::move(ctx.pushed_down);
  target.warnings = std::move(ctx.warnings);
  target.notes = std::move(ctx.notes);
  // Moved last, since the steps above still read the analysis through this pointer. From here on
  // the target owns it, along with its arena.
  target.statement = std::move(statement);
  return target;
}

GqlReadTarget lower_pipeline(std::unique_ptr<GqlReadAnalysis> statement, const GqlParamMap& params,
                             const GqlRequestOptions& options) {
  // The outermost level starts at depth 0 and imports no aliases, as there is no enclosing query.
  LoweredPipelineBranch lowered =
      lower_gql_union(statement->query, params, options, 0, GqlAliasKinds{}, *statement->statement.arena);
  // Several branches can report the same text, so repeats are dropped here; the graph-row path
  // keeps its lists in the order they were added.
  sort_unique(lowered.warnings);
  sort_unique(lowered.notes);
  GraphPipelineQuery q;
  q.stages = std::move(lowered.stages);
  q.page = GraphPageRequest{0, gql_page_limit(options), options.cursor};
  q.params = copy_gql_params(params);
  q.options = gql_pipeline_options(options);
  q.output.compact_rows = options.compact_rows;
  q.output.include_vectors = options.include_vectors;
  q.output.mode = GraphOutputMode::Ids;

  // order_by, skip and limit keep their defaults on this path, where RETURN is lowered as a stage
  // of its branch.
  GqlReadTarget target;
  target.target = std::move(q);
  target.residual = std::move(lowered.residual);
  target.pushed_down = std::move(lowered.pushed_down);
  target.warnings = std::move(lowered.warnings);
  target.notes = std::move(lowered.notes);
  target.statement = std::move(statement);
  return target;
}

}  // namespace

// Accepts only a stage of MATCH clauses followed by a plain RETURN, without UNION, DISTINCT,
// aggregates or subqueries. MATCH (n) RETURN n.name qualifies; RETURN count(n) does not, and
// neither does a WITH in between, which makes three stages. A false result is no error, as the
// statement then goes to the pipeline.
bool is_graph_row_shape(const GqlReadAnalysis& a) {
  const GqlReadQuery& q = read_query(a);
  const GqlList<GqlStage>& stages = q.body.stages;
  if (!q.body.unions.empty() || stages.size() != 2) return false;
  if (!std::holds_alternative<GqlStage::MatchClauses>(stages[0].value)) return false;
  const auto* ret = std::get_if<GqlProjection>(&stages[1].value);
  if (ret == nullptr || !ret->is_return || ret->distinct || ret->where) return false;
  if (q.distinct) return false;
  // The analysis normalizes the clauses only when the leading MATCH clauses are the first stage.
  if (a.direct_matches.empty()) return false;
  // Both stages are searched for both things, because an aggregate or EXISTS can sit in a WHERE, a
  // property map, ORDER BY, SKIP or LIMIT as well as in the returned items.
  ShapeWalker marked(false);
  if (marked.stage(stages[0]) || marked.stage(stages[1])) return false;
  ShapeWalker subqueries(true);
  return !subqueries.stage(stages[0]) && !subqueries.stage(stages[1]);
}

GqlReadTarget lower_match_patterns(GqlReadAnalysis statement, const GqlParamMap& params,
                                   const GqlRequestOptions& options, bool plan_notes) {
  // Puts the analysis on the heap, so references into it stay valid when the owning pointer is
  // later moved into the target. plan_notes has an effect only on the graph-row path.
  auto owned = std::make_unique<GqlReadAnalysis>(std::move(statement));
  if (is_graph_row_shape(*owned)) return lower_graph_row(std::move(owned), params, options, plan_notes);
  return lower_pipeline(std::move(owned), params, options);
}

// Parses, analyzes and lowers in one call. The three limits set here come from the request; other
// parse limits keep their defaults.
GqlReadTarget lower_gql_read_text(std::string_view text, const GqlParamMap& params, const GqlRequestOptions& options) {
  GqlParseLimits limits;
  limits.max_query_bytes = options.max_query_bytes;
  limits.max_ast_depth = options.max_ast_depth;
  limits.max_literal_items = options.max_literal_items;
  return lower_match_patterns(analyze_gql_read_statement(parse_gql(text, limits), params), params, options);
}

// Folds the leftover conjuncts from left to right, so a, b, c becomes (a AND b) AND c. No
// conjuncts gives nullopt, which leaves the query without a WHERE.
std::optional<GraphRowExpr> lower_residual_where(const WhereLoweringContext& context) {
  std::optional<GraphRowExpr> out;
  for (const GqlExpr& c : context.residual) {
    GraphRowExpr e = lower_gql_expression(c, context.alias_kinds);
    out = out ? GraphRowExpr::binary(std::move(*out), GraphRowBinaryOp::And, std::move(e)) : std::move(e);
  }
  return out;
}

void finalize_gql_graph_row_target(const WhereLoweringContext& context, const GqlReadAnalysis& statement,
                                   bool include_plan, GqlReadTarget& target) {
  GqlGraphRowTarget* gr = target.graph_row();
  if (gr == nullptr) {
    throw EngineError::invalid_operation("GQL graph-row finalization received a non-graph-row target");
  }
  // Overwrites where_ with the residual alone; predicates pushed into patterns are not repeated
  // here.
  gr->query.where_ = lower_residual_where(context);
  const GqlAliasKinds kinds = gql_alias_kinds_of(statement.bindings);
  std::vector<GraphProjectItem> items;
  if (const auto* list = std::get_if<GqlProjectionOutputs::Items>(&statement.return_outputs.value)) {
    for (const GqlCheckedItem& i : list->items) items.push_back(lower_gql_projection_item(i.expression, i.name, statement, kinds));
  } else {
    // RETURN * is expanded into one variable expression per name, so star and listed items share
    // the same lowering. The name is copied into the statement's arena, where the expression's
    // other text lives as long as the statement.
    const auto& star = std::get<GqlProjectionOutputs::Names>(statement.return_outputs.value);
    for (const std::string& name : star.names) {
      GqlExpr alias;
      alias.node = GqlExpr::Variable{statement.statement.arena->copy_text(name)};
      auto it = statement.bindings.find(name);
      // A name without a binding takes the position of the star itself.
      alias.span = it != statement.bindings.end() ? it->second.span : star.star_span;
      items.push_back(lower_gql_projection_item(alias, name, statement, kinds));
    }
  }
  gr->query.return_items = std::move(items);
  gr->query.options.include_plan = include_plan;
}

// True only when the filter provably matches nothing. A range from 200 to 100 does so, while 100
// to 100 still admits one value and an open end proves nothing. False therefore means "not shown",
// not "can match".
bool node_filter_is_unsatisfiable(const NodeFilter& filter) {
  const GqlLowerNestingGuard guard;
  if (const auto* r = filter.get_if<NodeFilter::UpdatedAtRange>()) {
    return r->lower_ms && r->upper_ms && *r->lower_ms > *r->upper_ms;
  }
  if (const auto* a = filter.get_if<NodeFilter::And>()) {
    // One impossible child empties an AND, but an OR is empty only if all its children are. The
    // explicit emptiness test is needed because all_of is true for an empty list.
    return std::any_of(a->children.begin(), a->children.end(), node_filter_is_unsatisfiable);
  }
  if (const auto* o = filter.get_if<NodeFilter::Or>()) {
    return !o->children.empty() && std::all_of(o->children.begin(), o->children.end(), node_filter_is_unsatisfiable);
  }
  return false;
}

// Range and validity filters can anchor by themselves. For an AND one such child is enough, as the
// others only narrow it further. An OR needs it of all its children: a weight range OR a filter of
// another kind gives false, because the second branch would leave the edges open.
bool edge_filter_can_anchor(const EdgeFilter& filter) {
  const GqlLowerNestingGuard guard;
  if (filter.get_if<EdgeFilter::WeightRange>() || filter.get_if<EdgeFilter::UpdatedAtRange>() ||
      filter.get_if<EdgeFilter::ValidAt>() || filter.get_if<EdgeFilter::ValidFromRange>() ||
      filter.get_if<EdgeFilter::ValidToRange>()) {
    return true;
  }
  if (const auto* a = filter.get_if<EdgeFilter::And>()) {
    return std::any_of(a->children.begin(), a->children.end(), edge_filter_can_anchor);
  }
  if (const auto* o = filter.get_if<EdgeFilter::Or>()) {
    return !o->children.empty() && std::all_of(o->children.begin(), o->children.end(), edge_filter_can_anchor);
  }
  return false;
}

}  // namespace quarvelle
