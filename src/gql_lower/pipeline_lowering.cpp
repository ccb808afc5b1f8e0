/*
 * Lowers a checked multi-stage read query into a graph pipeline, with one BranchLowerer per UNION
 * branch. The lowerer walks the stages in order and carries a scope of alias kinds: a match,
 * shortest path or CALL adds to it, a WITH replaces it, and a RETURN ends the branch. CALL and
 * EXISTS bodies go back through lower_gql_union one depth deeper, so nesting is recursion bounded
 * by max_subquery_depth. Residuals, pushdown notes, warnings and notes are gathered beside the
 * stages and merged across UNION branches.
 */
#include "gql_lower/pipeline_lowering.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "gql_lower/pattern_lowering.h"
#include "gql_lower/read_lowering.h"
#include "gql_lower/where_lowering.h"

namespace quarvelle {

namespace {

// Stops at the largest value instead of wrapping to 0, which would pass the limit check.
uint64_t next_depth_of(uint64_t depth) {
  return depth == std::numeric_limits<uint64_t>::max() ? depth : depth + 1;
}

// A depth equal to the limit is accepted: with max_subquery_depth 2, depths 1 and 2 pass and 3 is
// refused. Both callers test before lowering the inner body, which is what ends the recursion.
void check_subquery_depth(uint64_t next_depth, const GqlRequestOptions& options) {
  if (next_depth > options.max_subquery_depth) {
    throw EngineError::invalid_operation(fmt::format("GQL subquery depth {} exceeds max_subquery_depth {}", next_depth,
                                                     options.max_subquery_depth));
  }
}

// Nodes are entered under their binding name whether or not the statement names them,
// relationships just with an alias. An existing entry of the same name is overwritten.
void add_pattern_alias_kinds(const GqlBoundPath& path, GqlAliasKinds& kinds) {
  for (const GqlBoundNode& n : path.nodes) kinds[n.binding_name] = GqlAliasKind::Node;
  for (const GqlBoundRelationship& r : path.relationships) {
    if (r.alias) kinds[*r.alias] = GqlAliasKind::Edge;
  }
  if (path.path_alias) kinds[std::string(path.path_alias->name)] = GqlAliasKind::Path;
}

template <class T>
void append_all(std::vector<T>& to, std::vector<T>& from) {
  // Leaves `from` at its old size with moved-from elements, so its contents must not be relied on
  // afterwards.
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// Id 7 alone gives id(e) = 7; ids 7 and 9 give id(e) IN [7, 9].
GraphRowExpr edge_id_predicate(const std::string& alias, const std::vector<uint64_t>& ids) {
  GraphRowExpr call = GraphRowExpr::function(GraphRowFunction::Id, {GraphRowExpr::binding(alias)});
  if (ids.size() == 1) return GraphRowExpr::binary(std::move(call), GraphRowBinaryOp::Eq, GraphRowExpr::uinteger(ids[0]));
  std::vector<GraphRowExpr> items;
  items.reserve(ids.size());
  for (uint64_t id : ids) items.push_back(GraphRowExpr::uinteger(id));
  return GraphRowExpr::binary(std::move(call), GraphRowBinaryOp::In, GraphRowExpr::list(std::move(items)));
}

// Lowers the stages of one branch and is good for one run(), which moves the result out and leaves
// the scope advanced. Stages, parameters, options and arena are held by reference and must outlive
// the object; the imported kinds are its own.
class BranchLowerer {
 public:
  BranchLowerer(const std::vector<GqlCheckedStage>& stages, const GqlParamMap& params,
                const GqlRequestOptions& options, uint64_t depth, GqlAliasKinds imported, GqlArena& arena)
      : stages_(stages), params_(params), options_(options), depth_(depth), scope_(std::move(imported)),
        arena_(arena) {}

  LoweredPipelineBranch run() {
    const GqlLowerNestingGuard guard;
    match_clause_copies_ = iter_stage_bound_matches(stages_);
    for (const GqlCheckedStage& stage : stages_) {
      // RETURN has to be the last stage: this catches a stage after it, and the test below the
      // loop a branch without one, an empty branch included.
      if (return_seen_) throw EngineError::invalid_operation("GQL read pipeline has stages after terminal RETURN");
      if (const auto* m = std::get_if<GqlCheckedMatchStage>(&stage)) {
        for (const GqlBoundMatch& clause : m->matches) match_clause(clause);
      } else if (const auto* sp = std::get_if<GqlCheckedShortestPath>(&stage)) {
        shortest_path(*sp);
      } else if (const auto* c = std::get_if<GqlCheckedCall>(&stage)) {
        call(*c);
      } else {
        projection(std::get<GqlCheckedProjection>(stage));
      }
    }
    if (!return_seen_) throw EngineError::invalid_operation("GQL read pipeline must end in RETURN");
    return std::move(out_);
  }

 private:
  // The context points at `kinds` and does not copy it, so the map must stay alive and in place
  // while the context is used.
  GqlPipelineExprContext expr_context(const GqlAliasKinds& kinds) const {
    return GqlPipelineExprContext{&kinds, &params_, &options_, depth_, &arena_};
  }

  // Produces one match stage and, for a required match with EXISTS in its WHERE, a filter stage
  // after it. Nodes and pieces have to exist before predicates are lowered against them, and the
  // residual is lowered once all predicates are through.
  void match_clause(const GqlBoundMatch& clause) {
    std::optional<GqlExpr> where = clause.where_;
    std::optional<GqlExpr> exists_predicate;
    // EXISTS goes through the pipeline expression lowering, not the pushdown. From a.x = 1 AND
    // EXISTS {...} the first conjunct stays in `where`; a.x = 1 OR EXISTS {...} cannot be split
    // and moves over whole.
    if (where && gql_expr_contains_exists(*where)) {
      std::vector<GqlExpr> conjuncts;
      split_gql_conjuncts(*where, conjuncts);
      std::vector<GqlExpr> plain;
      std::vector<GqlExpr> with_exists;
      for (const GqlExpr& c : conjuncts) (gql_expr_contains_exists(c) ? with_exists : plain).push_back(c);
      where = join_gql_conjuncts(arena_, plain);
      exists_predicate = join_gql_conjuncts(arena_, with_exists);
    }
    if (clause.paths.size() != 1) {
      throw EngineError::gql_unsupported("multiple MATCH patterns",
                                         "multiple comma-separated MATCH patterns are not supported", clause.span);
    }
    const GqlBoundPath& path = clause.paths[0];
    check_pure_edge_label_alternatives(match_clause_copies_, path, params_);
    if (path.path_alias && path.relationships.size() > 1 &&
        std::none_of(path.relationships.begin(), path.relationships.end(),
                     [](const GqlBoundRelationship& r) { return r.hops.has_value(); })) {
      throw EngineError::gql_unsupported(
          "path assignment in WITH pipelines",
          "path assignment over multiple fixed relationship patterns in WITH pipelines is deferred",
          path.path_alias->span);
    }

    WhereLoweringContext ctx;
    ctx.params = &params_;
    ctx.alias_kinds = scope_;
    add_pattern_alias_kinds(path, ctx.alias_kinds);
    ctx.arena = &arena_;

    GraphPipelineMatchStage stage;
    stage.optional = clause.optional;
    GqlPatternIndex node_index;
    std::vector<GqlExpr> predicates;
    for (const GqlBoundNode& n : path.nodes) {
      // In (a)-[]->(b)-[]->(a) the third node is a repeat: its constraints become predicates and
      // no second node pattern is added.
      if (node_index.contains(n.binding_name)) {
        for (GqlExpr& p : repeated_node_constraints_as_predicates(arena_, n)) predicates.push_back(p);
        continue;
      }
      node_index.emplace(n.binding_name, stage.nodes.size());
      stage.nodes.push_back(lower_gql_node_pattern(ctx, n));
    }
    // The `true` asks for a zero-length piece, so a pattern of a single node still yields one.
    for (GraphPatternPiece& p : lower_gql_relationship_pieces(ctx, path, true)) stage.pieces.push_back(std::move(p));
    if (where) predicates.push_back(*where);

    GqlPatternIndex edge_index;
    // The index is the position in stage.pieces, not a count of edges. Variable-length pieces and
    // unnamed edges get no entry.
    for (size_t i = 0; i < stage.pieces.size(); ++i) {
      const GraphEdgePattern* e = stage.pieces[i].edge();
      if (e != nullptr && e->alias) edge_index.emplace(*e->alias, i);
    }
    for (const GqlExpr& p : predicates) lower_gql_where(ctx, p, stage.nodes, stage.pieces, node_index, edge_index);

    // ctx now holds leftovers from the node and relationship maps as well as from the predicates,
    // hence this place after all of them.
    std::optional<GraphRowExpr> stage_where = lower_residual_where(ctx);
    // Edge id restrictions become part of the stage filter: with e limited to ids 7 and 9 it reads
    // residual AND id(e) IN [7, 9], or the id test alone without a residual.
    for (const auto& [alias, ids] : ctx.edge_ids) {
      GraphRowExpr id_pred = edge_id_predicate(alias, ids);
      stage_where = stage_where ? GraphRowExpr::binary(std::move(*stage_where), GraphRowBinaryOp::And, std::move(id_pred))
                                : std::move(id_pred);
    }
    stage.where_ = std::move(stage_where);

    append_all(out_.residual, ctx.residual);
    append_all(out_.pushed_down, ctx.pushed_down);
    append_all(out_.warnings, ctx.warnings);
    append_all(out_.notes, ctx.notes);

    // In an optional match the EXISTS test is part of choosing candidates; a filter stage
    // afterwards could also remove the rows kept with nulls when nothing matches. The kinds are a
    // copy because scope_ does not have the pattern's names yet.
    if (exists_predicate && clause.optional) {
      GqlAliasKinds kinds = scope_;
      add_pattern_alias_kinds(path, kinds);
      stage.optional_candidate_where = lower_gql_with_expression(*exists_predicate, expr_context(kinds));
    }
    out_.stages.emplace_back(std::move(stage));
    // Has to come before the filter below, whose EXISTS may refer to the names just matched.
    add_pattern_alias_kinds(path, scope_);
    // Acts like WITH * WHERE ...: the star passes the columns on, so rows are dropped and the
    // scope stays as it is.
    if (exists_predicate && !clause.optional) {
      GraphProjectStage filter;
      filter.kind = GraphProjectKind::With;
      filter.items.kind = GraphProjectItems::Kind::Star;
      filter.where_ = lower_gql_with_expression(*exists_predicate, expr_context(scope_));
      out_.stages.emplace_back(std::move(filter));
    }
  }

  // The endpoints are referred to by alias and not looked up in scope_ here, so they must already
  // be bound. The path alias becomes visible to the stages that follow.
  void shortest_path(const GqlCheckedShortestPath& sp) {
    GraphShortestPathStage stage;
    stage.optional = sp.optional;
    stage.output_path_alias = sp.path_alias;
    stage.mode = sp.all_shortest ? GraphShortestPathMode::All : GraphShortestPathMode::One;
    stage.from = GraphNodeRef{GraphNodeRef::Alias{sp.start_alias}};
    stage.to = GraphNodeRef{GraphNodeRef::Alias{sp.end_alias}};
    stage.direction = sp.direction == GqlDirection::Outgoing   ? Direction::Outgoing
                      : sp.direction == GqlDirection::Incoming ? Direction::Incoming
                                                               : Direction::Both;
    for (const GqlIdent& t : sp.relationship_types) stage.edge_label_filter.emplace_back(t.name);
    stage.min_hops = sp.min_hops;
    stage.max_hops = sp.max_hops;
    out_.stages.emplace_back(std::move(stage));
    scope_[sp.path_alias] = GqlAliasKind::Path;
  }

  // The body is lowered with just its imported aliases in scope and boxed into a subquery stage.
  // Its output columns join the outer scope afterwards, so later stages see them and the body does
  // not.
  void call(const GqlCheckedCall& c) {
    const uint64_t next_depth = next_depth_of(depth_);
    check_subquery_depth(next_depth, options_);
    const GqlSubqueryAnalysis& sub = *c.subquery;
    GqlAliasKinds imported;
    for (const std::string& name : sub.import_aliases) {
      auto it = scope_.find(name);
      // A name missing from scope_ is left out of the kinds without an error.
      if (it != scope_.end()) imported.emplace(name, it->second);
    }
    LoweredPipelineBranch inner = lower_gql_union(sub.query, params_, options_, next_depth, std::move(imported), arena_);
    GraphPipelineQuery q;
    q.stages = std::move(inner.stages);
    q.params = copy_gql_params(params_);
    q.page = GraphPageRequest{0, gql_page_limit(options_), std::nullopt};
    q.output = GraphOutputOptions{};
    q.options = gql_pipeline_options(options_);
    GraphSubqueryStage stage{DeepBox<GraphPipelineQuery>(std::move(q)), sub.import_aliases};
    out_.stages.emplace_back(std::move(stage));
    // A column with the name of an outer alias replaces that alias's kind.
    for (const GqlOutputColumn& col : sub.columns) scope_[col.name] = col.kind;
  }

  // Items are lowered against the incoming names, while WHERE, ORDER BY, SKIP and LIMIT see the
  // output columns: in WITH n.age AS a WHERE a > 3 ORDER BY a, the item knows n and the rest know
  // a.
  void projection(const GqlCheckedProjection& p) {
    GqlAliasKinds output_scope;
    for (const GqlOutputColumn& col : p.columns) output_scope[col.name] = col.kind;
    GraphProjectStage stage;
    stage.kind = p.is_return ? GraphProjectKind::Return : GraphProjectKind::With;
    stage.distinct = p.distinct;
    if (const auto* items = std::get_if<GqlProjectionOutputs::Items>(&p.outputs.value)) {
      stage.items.kind = GraphProjectItems::Kind::Items;
      // Points at scope_, so scope_ must not be replaced until the items are lowered.
      const GqlPipelineExprContext in_ctx = expr_context(scope_);
      for (const GqlCheckedItem& item : items->items) {
        stage.items.items.push_back(lower_gql_with_item(item, in_ctx));
      }
    } else {
      stage.items.kind = GraphProjectItems::Kind::Star;
    }
    const GqlPipelineExprContext out_ctx = expr_context(output_scope);
    if (p.where) stage.where_ = lower_gql_with_expression(*p.where, out_ctx);
    for (const GqlOrderItem& o : p.order_by) {
      stage.order_by.push_back(GraphOrderItem{lower_gql_with_expression(o.expression, out_ctx),
                                              o.descending ? OrderDirection::Desc : OrderDirection::Asc});
    }
    if (p.skip) stage.skip = lower_gql_with_expression(*p.skip, out_ctx);
    if (p.limit) stage.limit = lower_gql_with_expression(*p.limit, out_ctx);
    out_.stages.emplace_back(std::move(stage));
    // After a WITH, names that were not projected are gone for later stages. A RETURN leaves the
    // scope alone, as run() accepts no stage after it.
    if (p.is_return) {
      return_seen_ = true;
    } else {
      scope_ = std::move(output_scope);
    }
  }

  // A bare variable whose kind is not scalar, such as a node or path, is projected as a full
  // element. For n.age, a scalar or a name not in scope the projection keeps its default.
  GraphProjectItem lower_gql_with_item(const GqlCheckedItem& item, const GqlPipelineExprContext& ctx) {
    GraphProjectItem out;
    out.expr = lower_gql_with_expression(item.expression, ctx);
    out.alias = item.name;
    if (const auto* v = std::get_if<GqlExpr::Variable>(&item.expression.node)) {
      auto it = ctx.alias_kinds->find(v->name);
      if (it != ctx.alias_kinds->end() && it->second != GqlAliasKind::Scalar) {
        out.projection.kind = GraphProjectionMode::Kind::Element;
        out.projection.form = GraphElementForm::Full;
      }
    }
    return out;
  }

  const std::vector<GqlCheckedStage>& stages_;
  const GqlParamMap& params_;
  const GqlRequestOptions& options_;
  uint64_t depth_;
  GqlAliasKinds scope_;
  GqlArena& arena_;
  std::vector<GqlBoundMatch> match_clause_copies_;
  bool return_seen_ = false;
  LoweredPipelineBranch out_;
};

// Wraps one UNION branch as a query of its own. Of the branch just the stages are used, so the
// caller must have taken its residuals and notes out before.
GraphPipelineQuery branch_to_pipeline_query(LoweredPipelineBranch branch, const GqlParamMap& params,
                                            const GqlRequestOptions& options) {
  GraphPipelineQuery q;
  q.stages = std::move(branch.stages);
  q.params = copy_gql_params(params);
  q.page = GraphPageRequest{0, gql_page_limit(options), std::nullopt};
  q.output.compact_rows = options.compact_rows;
  q.output.include_vectors = options.include_vectors;
  q.output.mode = GraphOutputMode::Ids;
  q.options = gql_pipeline_options(options);
  return q;
}

// Declared ahead because the search is mutually recursive: a projection holds expressions, and an
// EXISTS expression holds stages.
bool expr_has_aggregate(const GraphRowExpr& e);

bool stages_have_aggregate(const std::vector<GraphPipelineStage>& stages) {
  for (const GraphPipelineStage& s : stages) {
    if (const auto* p = s.project()) {
      if (pipeline_has_matching_expression(*p)) return true;
    }
  }
  return false;
}

bool expr_has_aggregate(const GraphRowExpr& e) {
  const GqlLowerNestingGuard guard;
  if (e.kind == GraphRowExpr::Kind::AggregateCall) return true;
  // An aggregate in a projection inside the EXISTS body counts too, not just one in the
  // expression's own tree.
  if (e.kind == GraphRowExpr::Kind::ExistsSubquery && e.subquery) {
    return stages_have_aggregate(e.subquery->query->stages);
  }
  return std::any_of(e.children.begin(), e.children.end(), [](const GraphRowExpr& c) { return expr_has_aggregate(c); });
}

}  // namespace

// Serves UNION branches as well as CALL and EXISTS bodies, so the same limits hold at each nesting
// level. Fields are copied one by one: an option not listed here stays at the pipeline's default.
GraphPipelineOptions gql_pipeline_options(const GqlRequestOptions& o) {
  GraphPipelineOptions p;
  p.allow_full_scan = o.allow_full_scan;
  p.max_rows = o.max_rows;
  p.max_pipeline_rows = o.max_pipeline_rows;
  p.max_groups = o.max_groups;
  p.max_collect_items = o.max_collect_items;
  p.max_union_branches = o.max_union_branches;
  p.max_subquery_invocations = o.max_subquery_invocations;
  p.max_subquery_depth = o.max_subquery_depth;
  p.max_shortest_path_pairs = o.max_shortest_path_pairs;
  p.max_intermediate_bindings = o.max_intermediate_bindings;
  p.max_frontier = o.max_frontier;
  p.max_path_hops = o.max_path_hops;
  p.max_paths_per_start = o.max_paths_per_start;
  p.max_order_materialization = o.max_order_materialization;
  p.max_skip = o.max_skip;
  p.max_cursor_bytes = o.max_cursor_bytes;
  p.max_query_bytes = o.max_query_bytes;
  p.max_param_bytes = o.max_param_bytes;
  p.max_ast_depth = o.max_ast_depth;
  p.max_literal_items = o.max_literal_items;
  p.include_plan = o.include_plan;
  p.profile = o.profile;
  return p;
}

LoweredPipelineBranch lower_with_pipeline(const std::vector<GqlCheckedStage>& stages, const GqlParamMap& params,
                                          const GqlRequestOptions& options, uint64_t depth,
                                          GqlAliasKinds imported_kinds, GqlArena& arena) {
  return BranchLowerer(stages, params, options, depth, std::move(imported_kinds), arena).run();
}

LoweredPipelineBranch lower_gql_union(const GqlQueryAnalysis& query, const GqlParamMap& params,
                                      const GqlRequestOptions& options, uint64_t depth, GqlAliasKinds imported_kinds,
                                      GqlArena& arena) {
  // Without UNION the stages are returned as they are, not wrapped in a union stage.
  if (query.branches.empty()) {
    return lower_with_pipeline(query.stages, params, options, depth, std::move(imported_kinds), arena);
  }
  const uint64_t parts = query.branches.size();
  // The first branch sits in query.stages and is not in query.branches, so the total is parts + 1.
  // With a limit of 3, two entries make 3 branches and pass; three make 4 and are refused.
  if (parts >= options.max_union_branches) {
    throw EngineError::invalid_operation(fmt::format("GQL UNION has {} branch(es), exceeding max_union_branches {}",
                                                     parts + 1, options.max_union_branches));
  }
  const bool all = query.branches[0].all;
  for (const GqlCheckedBranch& b : query.branches) {
    if (b.all != all) {
      throw EngineError::gql_unsupported("mixed UNION modifiers",
                                         "mixing UNION and UNION ALL in one statement is not supported in this "
                                         "checkpoint",
                                         b.span);
    }
  }
  LoweredPipelineBranch out;
  GraphUnionStage union_stage;
  union_stage.all = all;
  // Branches share one depth, and each starts from its own copy of the imported kinds, so names
  // bound in one do not reach the next. The side lists are copied out before b is moved into the
  // query.
  const auto add_branch = [&](const std::vector<GqlCheckedStage>& stages) {
    LoweredPipelineBranch b = lower_with_pipeline(stages, params, options, depth, imported_kinds, arena);
    out.residual.insert(out.residual.end(), b.residual.begin(), b.residual.end());
    out.pushed_down.insert(out.pushed_down.end(), b.pushed_down.begin(), b.pushed_down.end());
    out.warnings.insert(out.warnings.end(), b.warnings.begin(), b.warnings.end());
    out.notes.insert(out.notes.end(), b.notes.begin(), b.notes.end());
    union_stage.branches.push_back(branch_to_pipeline_query(std::move(b), params, options));
  };
  add_branch(query.stages);
  for (const GqlCheckedBranch& b : query.branches) add_branch(b.stages);
  out.stages.emplace_back(std::move(union_stage));
  return out;
}

// Turns an EXISTS body, which may refer to the aliases around it, into an expression. The depth is
// tested before the body is analysed.
GraphRowExpr lower_gql_subquery(const GqlQueryBody& body, const GqlPipelineExprContext& ctx) {
  const uint64_t new_depth = next_depth_of(ctx.depth);
  check_subquery_depth(new_depth, *ctx.options);
  std::vector<std::string> names;
  GqlBindingMap table;
  for (const auto& [name, kind] : *ctx.alias_kinds) {
    names.push_back(name);
    table.emplace(name, GqlAliasBinding{name, SourceSpan{}, true, kind});
  }
  const GqlSubqueryAnalysis analysed = analyze_gql_subquery(body, names, table, *ctx.params, *ctx.arena);
  GqlAliasKinds imported;
  // The inner scope is made of the aliases the analysis reports as imported, not of all visible
  // ones.
  for (const std::string& name : analysed.import_aliases) {
    auto it = ctx.alias_kinds->find(name);
    if (it != ctx.alias_kinds->end()) imported.emplace(name, it->second);
  }
  LoweredPipelineBranch lowered =
      lower_gql_union(analysed.query, *ctx.params, *ctx.options, new_depth, std::move(imported), *ctx.arena);
  // One row is enough to decide EXISTS, so a body without its own LIMIT gets 1, and the page below
  // also asks for one row.
  cap_exists_subquery_limit(lowered.stages);
  GraphPipelineQuery q;
  q.stages = std::move(lowered.stages);
  q.params = copy_gql_params(*ctx.params);
  q.page = GraphPageRequest{0, 1, std::nullopt};
  q.output = GraphOutputOptions{};
  q.options = gql_pipeline_options(*ctx.options);
  std::vector<std::string> imports = analysed.import_aliases;
  // std::unique removes adjacent duplicates, so the sort has to come first: b, a, b becomes a, b.
  std::sort(imports.begin(), imports.end());
  imports.erase(std::unique(imports.begin(), imports.end()), imports.end());
  auto stage = std::make_shared<GraphSubqueryStage>(GraphSubqueryStage{DeepBox<GraphPipelineQuery>(std::move(q)),
                                                                      std::move(imports)});
  return GraphRowExpr::exists(std::move(stage));
}

// Each union branch has its own RETURN and is capped by recursion. At this level the search runs
// from the end and stops at the last RETURN. WITH stages are passed over, because cutting their
// rows could discard the one a later stage would accept.
void cap_exists_subquery_limit(std::vector<GraphPipelineStage>& stages) {
  for (GraphPipelineStage& s : stages) {
    if (auto* u = std::get_if<GraphUnionStage>(&s.stage)) {
      for (GraphPipelineQuery& b : u->branches) cap_exists_subquery_limit(b.stages);
    }
  }
  for (auto it = stages.rbegin(); it != stages.rend(); ++it) {
    auto* p = std::get_if<GraphProjectStage>(&it->stage);
    if (p == nullptr || p->kind != GraphProjectKind::Return) continue;
    // A limit from the statement stays: with LIMIT 0 the body must still give no row.
    if (!p->limit) p->limit = GraphRowExpr::uinteger(1);
    return;
  }
}

// True if an aggregate occurs in the items or in ORDER BY. Star items have no expressions to
// search, and the stage's WHERE, SKIP and LIMIT are not looked at.
bool pipeline_has_matching_expression(const GraphProjectStage& stage) {
  if (stage.items.kind == GraphProjectItems::Kind::Items) {
    for (const GraphProjectItem& i : stage.items.items) {
      if (expr_has_aggregate(i.expr)) return true;
    }
  }
  for (const GraphOrderItem& o : stage.order_by) {
    if (expr_has_aggregate(o.expr)) return true;
  }
  return false;
}

// Searches arguments, list items, map values and CASE parts, but not the body of an EXISTS, since
// finding one already answers the question. A new node kind with subexpressions needs its own
// case, or the last branch reports false for it.
bool gql_expr_contains_exists(const GqlExpr& expr) {
  const GqlLowerNestingGuard guard;
  return std::visit(
      [](const auto& n) -> bool {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, GqlExpr::Exists>) {
          return true;
        } else if constexpr (std::is_same_v<T, GqlExpr::Property>) {
          return gql_expr_contains_exists(*n.base);
        } else if constexpr (std::is_same_v<T, GqlExpr::Unary> || std::is_same_v<T, GqlExpr::IsNull>) {
          return gql_expr_contains_exists(*n.operand);
        } else if constexpr (std::is_same_v<T, GqlExpr::Binary>) {
          return gql_expr_contains_exists(*n.left) || gql_expr_contains_exists(*n.right);
        } else if constexpr (std::is_same_v<T, GqlExpr::FunctionCall>) {
          return std::any_of(n.arguments.begin(), n.arguments.end(),
                             [](const GqlExpr& a) { return gql_expr_contains_exists(a); });
        } else if constexpr (std::is_same_v<T, GqlExpr::Aggregate>) {
          // An aggregate may have no argument, as in count(*), so its presence is tested before
          // the double dereference.
          return n.argument && gql_expr_contains_exists(**n.argument);
        } else if constexpr (std::is_same_v<T, GqlExpr::Case>) {
          if (n.operand && gql_expr_contains_exists(**n.operand)) return true;
          for (const GqlCaseBranch& b : n.branches) {
            if (gql_expr_contains_exists(b.when) || gql_expr_contains_exists(b.then)) return true;
          }
          return n.else_ && gql_expr_contains_exists(**n.else_);
        } else if constexpr (std::is_same_v<T, GqlExpr::List>) {
          return std::any_of(n.items.begin(), n.items.end(), [](const GqlExpr& a) { return gql_expr_contains_exists(a); });
        } else if constexpr (std::is_same_v<T, GqlExpr::Map>) {
          return std::any_of(n.map.entries.begin(), n.map.entries.end(),
                             [](const GqlMapEntry& e) { return gql_expr_contains_exists(e.value); });
        } else {
          return false;
        }
      },
      expr.node);
}

}  // namespace quarvelle
