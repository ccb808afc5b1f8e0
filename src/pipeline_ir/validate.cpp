/*
 * Checks a pipeline request and turns it into a validated plan, stage by stage.
 * validate_graph_pipeline tests the request and its parameters, then gives each stage to a compile
 * function that reads the scope from one Running state, appends a validated stage and replaces the
 * scope with its output schema. A final Return or union also records the terminal schema, columns
 * and projections. Subquery stages, EXISTS conditions and union branches build a request from the
 * enclosing one and go back through validate_graph_pipeline, with depth limiting how far
 * subqueries nest. A broken rule throws, so no partial plan is returned.
 */
#include "pipeline_ir/validate.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "core/numeric.h"
#include "graph_row_ir/expr_checks.h"
#include "graph_row_ir/fingerprints.h"
#include "graph_row_ir/lowered_query.h"
#include "graph_row_ir/return_items.h"
#include "pipeline_ir/expr_rules.h"
#include "pipeline_ir/pipeline_fingerprints.h"
#include "pipeline_ir/pipeline_params.h"
#include "pipeline_ir/stage_schema.h"

namespace quarvelle {

namespace {

using K = GraphRowExpr::Kind;

[[noreturn]] void fail(std::string message) { throw EngineError::invalid_operation(std::move(message)); }

// Stops at the maximum instead of wrapping to 0, which would pass the depth limit and look like
// the top level.
uint64_t saturating_inc(uint64_t v) { return v == std::numeric_limits<uint64_t>::max() ? v : v + 1; }

bool contains(const std::vector<BindingSlot>& list, BindingSlot slot) {
  return std::find(list.begin(), list.end(), slot) != list.end();
}

void add_unique(std::vector<BindingSlot>& list, BindingSlot slot) {
  if (!contains(list, slot)) list.push_back(slot);
}

// The running state of one validation.
struct Running {
  // The columns the next stage sees. A compile function may replace it only after its last read of
  // the incoming scope.
  BindingSchema scope;
  // Set by set_terminal together with terminal_schema. Return and union are accepted only as the
  // last stage, so it also tells that the pipeline ended in one of them.
  bool terminal = false;
  std::vector<std::string> output_columns;
  std::optional<BindingSchema> terminal_schema;
  std::vector<GraphProjectItem> return_item_requests;
  std::vector<BoundReturnItem> return_items;
  ProjectionNeedSet output_needs;
  std::vector<BoundOrderItem> order_items;
  // Starts empty. A union sets it to its key slots, a subquery stage adds the outer columns mapped
  // from its subquery's carried slots, and the other stages remap it to their output. It ends up
  // as carried_key_slots.
  std::vector<BindingSlot> carried;
  // For a Return, the targets of its Scalar items; for a union, the Scalar columns that mix kinds
  // or have such a slot in some branch.
  std::vector<BindingSlot> element_scalar_slots;
  std::vector<ValidatedPipelineStage> stages;
};

// The options of the graph-row query a Match stage lowers into.
GraphRowOptions match_stage_options(const GraphPipelineOptions& o) {
  GraphRowOptions r;
  r.allow_full_scan = o.allow_full_scan;
  r.max_intermediate_bindings = std::min(o.max_pipeline_rows, o.max_intermediate_bindings);
  // Leaves room for the page limit compile_match sets from max_intermediate_bindings: with
  // max_rows 100 and 1000 bindings this is 1000, so an internal page of 999 fits.
  r.max_page_limit = std::max({o.max_rows, o.max_intermediate_bindings, uint64_t{1}});
  r.max_frontier = o.max_frontier;
  r.max_path_hops = o.max_path_hops;
  r.max_paths_per_start = o.max_paths_per_start;
  r.max_order_materialization = o.max_order_materialization;
  r.max_cursor_bytes = o.max_cursor_bytes;
  r.max_query_bytes = o.max_query_bytes;
  r.include_plan = o.include_plan;
  r.profile = o.profile;
  return r;
}

// The items must name columns of schema, because the output needs and the bound return items are
// both resolved against it. They are moved into return_item_requests last, after those two uses.
void set_terminal(Running& run, std::vector<std::string> columns, const BindingSchema& schema,
                  std::vector<GraphProjectItem> items, const GraphOutputOptions& output) {
  run.output_columns = std::move(columns);
  run.terminal_schema = schema;
  ProjectionNeedSet needs;
  for (const auto& item : items) {
    return_item_output_needs(schema, item.expr, item.projection, output.include_vectors, output.mode, needs);
  }
  run.output_needs = finalize_need_set(std::move(needs), NeedClass::Output);
  run.return_items = bind_return_items(items, schema);
  run.return_item_requests = std::move(items);
  run.terminal = true;
}

// Lowers the pattern as a graph-row query of its own that starts from the incoming scope, then
// adds the cursor key and the carry lists that tie its columns to the scope.
void compile_match(const GraphPipelineMatchStage& m, const GraphPipelineQuery& query, uint64_t depth, Running& run) {
  if (m.optional_candidate_where && !m.optional) {
    fail("GraphPipelineMatchStage optional_candidate_where requires optional=true");
  }
  std::vector<GraphNodePattern> nodes = m.nodes;
  std::vector<GraphPatternPiece> pieces = m.pieces;
  // Without pieces, nodes not yet in scope have nothing to connect them. MATCH (a), (b) with both
  // new counts 2 and fails; with a already bound it counts 1 and passes. The test must precede the
  // optional wrapping, after which pieces is no longer empty.
  if (pieces.empty()) {
    size_t unbound = 0;
    for (const auto& n : nodes) unbound += run.scope.find_alias(n.alias) ? 0 : 1;
    if (unbound >= 2) fail("graph pipeline node-only Match stages may introduce at most one unconnected node alias");
  }
  std::optional<GraphRowExpr> where;
  if (m.where_) where = inline_expression_params(*m.where_, query.params);
  // The whole stage becomes one optional group that takes the condition with it, so the query's
  // own where_ stays empty. clear() gives the moved-from vector a known state before the group is
  // appended.
  if (m.optional) {
    GraphOptionalGroup group;
    group.pieces = std::move(pieces);
    group.where_ = std::move(where);
    pieces.clear();
    pieces.emplace_back(std::move(group));
    where.reset();
  }
  add_incoming_node_patterns(run.scope, nodes);
  check_node_pattern_aliases(nodes);
  check_piece_aliases(pieces);

  ValidatedMatchStage out;
  GraphRowQuery& q = out.query;
  q.nodes = std::move(nodes);
  q.pieces = std::move(pieces);
  q.where_ = std::move(where);
  // The page limit is one below the cap but at least 1: 1000 gives 999, and 1 gives 1. A cap of 0
  // was refused by the request checks.
  const uint64_t bindings = query.options.max_intermediate_bindings;
  q.page = GraphPageRequest{0, bindings > 1 ? bindings - 1 : 1, std::nullopt};
  q.params = query.params;
  q.at_epoch = query.at_epoch;
  q.output = query.output;
  // The Match stage hands rows to later stages and never projects them itself: projected
  // output asks for selected projections of the final items only.
  if (q.output.mode == GraphOutputMode::Projected) q.output.mode = GraphOutputMode::Ids;
  q.options = match_stage_options(query.options);
  out.lowered = lower_graph_row_query(q, {}, std::nullopt, {}, run.scope.entries());

  // lowered.schema stays as the pattern produced it, while the cursor key goes into this copy.
  // That is why there are two carry lists, from scope to lowered schema and from there to the
  // output.
  out.output_schema = out.lowered.schema;
  out.cursor_key = ensure_cursor_key_slot(out.output_schema);
  out.scope_carry = check_stage_schema_carry(run.scope, out.lowered.schema);
  out.output_carry = check_stage_schema_carry(out.lowered.schema, out.output_schema);
  out.carry_targets = carry_targets(out.scope_carry);
  out.new_nullable_slots = new_nullable_slots(out.lowered.schema, out.carry_targets);
  if (m.optional_candidate_where) {
    out.candidate_filter = normalize_optional_candidate_filter(out.lowered.schema, query, depth, *m.optional_candidate_where);
  }
  out.optional = m.optional;
  // Takes the tracked slots through both carries in order. The inner call must use scope_carry,
  // since run.carried still holds slots of the incoming scope.
  run.carried = remap_carried_slots(remap_carried_slots(run.carried, out.scope_carry), out.output_carry);
  // Copied before the next line moves out away.
  run.scope = out.output_schema;
  run.stages.push_back({std::move(out)});
}

void compile_shortest_path(const GraphShortestPathStage& s, const GraphPipelineQuery& query, Running& run) {
  check_reserved_alias(s.output_path_alias, "shortest-path alias");
  if (s.min_hops > s.max_hops) fail(fmt::format("GraphShortestPathStage min_hops {} exceeds max_hops {}", s.min_hops, s.max_hops));
  if (s.max_hops > query.options.max_path_hops) {
    fail(fmt::format("GraphShortestPathStage max_hops {} exceeds max_path_hops {}", s.max_hops, query.options.max_path_hops));
  }
  // Only All mode checks the path count. An absent max_paths falls back on max_paths_per_start,
  // and an explicit 0 is refused.
  if (s.mode == GraphShortestPathMode::All && s.max_paths.value_or(query.options.max_paths_per_start) == 0) {
    fail("GraphShortestPathStage max_paths must be greater than zero");
  }
  ValidatedShortestPathStage out;
  out.output_schema = run.scope;
  out.path_slot = assign_binding_slot(out.output_schema, s.output_path_alias, BindingSlotKind::Path, s.optional);
  // Rows that one input row gives for several paths must stay apart when pages are cut between
  // them: without a cursor key from an earlier stage, the stage keys its rows by their paths.
  ensure_cursor_key_slot(out.output_schema);
  out.carry = check_stage_schema_carry(run.scope, out.output_schema);
  // Both endpoints are looked up in the incoming scope, not in output_schema, so the path alias
  // this stage adds cannot serve as its own endpoint.
  out.from = resolve_shortest_path_endpoint(s.from, run.scope, query.params);
  out.to = resolve_shortest_path_endpoint(s.to, run.scope, query.params);
  out.labels = s.edge_label_filter;
  // unique drops only neighbouring duplicates, so the sort must come first: B, A, B becomes A, B.
  std::sort(out.labels.begin(), out.labels.end());
  out.labels.erase(std::unique(out.labels.begin(), out.labels.end()), out.labels.end());
  out.max_cost = s.max_cost;
  out.max_paths = s.max_paths;
  out.output_path_alias = s.output_path_alias;
  out.weight_field = s.weight_field;
  out.optional = s.optional;
  out.mode = s.mode;
  out.direction = s.direction;
  out.min_hops = s.min_hops;
  out.max_hops = s.max_hops;
  run.carried = remap_carried_slots(run.carried, out.carry);
  run.scope = out.output_schema;
  run.stages.push_back({std::move(out)});
}

void compile_project(const GraphProjectStage& p, bool last, const GraphPipelineQuery& query, uint64_t depth,
                     Running& run) {
  if (p.kind == GraphProjectKind::Return && !last) fail("terminal Project(Return) must be the final graph pipeline stage");
  LoweredProjectStage lowered = lower_project_stage(p, run.scope, query, depth);
  if (p.kind == GraphProjectKind::Return) {
    std::vector<GraphProjectItem> items;
    items.reserve(lowered.items.size());
    // The stage computes the values itself, so the return items merely name its output columns and
    // keep the requested projection.
    for (const auto& li : lowered.items) items.push_back({GraphRowExpr::binding(li.name), li.name, li.projection});
    set_terminal(run, lowered.column_names, lowered.output_schema, std::move(items), query.output);
    run.order_items = lowered.order;
    run.element_scalar_slots.clear();
    for (const auto& li : lowered.items) {
      if (li.target.kind == BindingSlotKind::Scalar) run.element_scalar_slots.push_back(li.target);
    }
  }
  // The copy is needed because run.carried is overwritten next, while the loop tests item sources
  // against the incoming slots. If k is carried, WITH k AS x carries x. WITH k + 1 AS x does not,
  // since a computed item has no source, and neither do the items of an aggregating stage.
  const std::vector<BindingSlot> before = run.carried;
  run.carried = remap_carried_slots(run.carried, lowered.cursor_key_carry);
  for (const auto& li : lowered.items) {
    if (li.source && contains(before, *li.source)) add_unique(run.carried, li.target);
  }
  run.scope = lowered.output_schema;
  run.stages.push_back({std::move(lowered)});
}

void compile_call(const GraphSubqueryStage& c, const GraphPipelineQuery& query, uint64_t depth, Running& run) {
  // At depth 0 with max_subquery_depth 0 the inner depth is 1, so the subquery is refused before
  // any of its stages is looked at.
  const uint64_t inner_depth = saturating_inc(depth);
  if (inner_depth > query.options.max_subquery_depth) {
    fail(fmt::format("GraphSubqueryStage depth {} exceeds max_subquery_depth {}", inner_depth,
                     query.options.max_subquery_depth));
  }
  ValidatedCallStage out;
  out.imports = bind_subquery_imports(run.scope, c.import_aliases);
  // Only the subquery's stages count; the rest comes from the enclosing query.
  GraphPipelineQuery sub;
  sub.stages = c.query->stages;
  sub.params = query.params;
  // The page limit and max_rows both take the pipeline row cap. Changing the page alone could fail
  // the check of limit against max_rows when the subquery is validated.
  sub.page = GraphPageRequest{0, query.options.max_pipeline_rows, std::nullopt};
  sub.output = query.output;
  sub.options = query.options;
  sub.options.max_rows = query.options.max_pipeline_rows;
  auto validated = std::make_shared<ValidatedGraphPipeline>(validate_graph_pipeline(sub, out.imports.schema, inner_depth));
  out.output_scope = run.scope;
  out.carry = check_stage_schema_carry(run.scope, out.output_scope);
  for (const auto& name : validated->output_columns) {
    // output_scope starts as the outer scope and grows in this loop, so the test catches a clash
    // with an outer alias as well as a name the subquery returns twice. Returning an imported
    // alias under its own name fails too.
    if (out.output_scope.find_alias(name)) fail(fmt::format("GraphSubqueryStage output '{}' collides with an incoming alias", name));
    auto slot = validated->terminal_schema.find_alias(name);
    if (!slot) fail(fmt::format("GraphSubqueryStage terminal schema is missing output column '{}'", name));
    const BindingSlotEntry* entry = column_for_slot(validated->terminal_schema, *slot);
    if (entry == nullptr) fail(fmt::format("GraphSubqueryStage output column '{}' has no slot metadata", name));
    if (entry->kind == BindingSlotKind::HiddenOccurrence) {
      fail(fmt::format("GraphSubqueryStage output column '{}' cannot expose a hidden occurrence slot", name));
    }
    const BindingSlot outer = bind_column_like(out.output_scope, name, entry->kind, entry->nullable);
    out.column_mapping.push_back({*slot, outer});
  }
  run.carried = remap_carried_slots(run.carried, out.carry);
  for (const auto& m : out.column_mapping) {
    if (contains(validated->carried_key_slots, m.subquery)) add_unique(run.carried, m.outer);
  }
  // Must be taken before run.scope is replaced below.
  out.input_scope = run.scope;
  out.import_aliases = c.import_aliases;
  out.output_columns = validated->output_columns;
  out.subquery = std::move(validated);
  run.scope = out.output_scope;
  run.stages.push_back({std::move(out)});
}

void compile_union(const GraphUnionStage& u, bool last, const GraphPipelineQuery& query, uint64_t depth, Running& run) {
  if (!last) fail("GraphUnionStage must be the final graph pipeline stage");
  ValidatedUnionStage out = validate_union_stage(u, run.scope, query, depth);
  // As with a Return, the items only name the finished columns. The branches' own expressions were
  // resolved when each branch was validated.
  std::vector<GraphProjectItem> items;
  const size_t n = std::min(out.columns.size(), out.column_projections.size());
  for (size_t i = 0; i < n; ++i) {
    items.push_back({GraphRowExpr::binding(out.columns[i]), out.columns[i], out.column_projections[i]});
  }
  set_terminal(run, out.columns, out.schema, std::move(items), query.output);
  run.order_items.clear();
  // The union's visible columns become the tracked slots, replacing whatever was carried before.
  run.carried = out.key_slots;
  run.element_scalar_slots = out.element_scalar_slots;
  run.scope = out.schema;
  run.stages.push_back({std::move(out)});
}

std::vector<ExistsEntry> lower_exists_in(GraphRowExpr& e, BindingSchema& schema, const GraphPipelineQuery& query,
                                         uint64_t depth, std::vector<ExistsEntry>& entries) {
  // Visits children in order and goes no further at an EXISTS, whose own stages are handled by the
  // inner validation.
  if (e.kind != K::ExistsSubquery) {
    for (auto& c : e.children) lower_exists_in(c, schema, query, depth, entries);
    return {};
  }
  const uint64_t inner_depth = saturating_inc(depth);
  if (inner_depth > query.options.max_subquery_depth) {
    fail(fmt::format("EXISTS subquery depth {} exceeds max_subquery_depth {}", inner_depth,
                     query.options.max_subquery_depth));
  }
  if (!e.subquery) fail("graph pipeline EXISTS subquery has no query");
  const GraphSubqueryStage& sq = *e.subquery;
  ExistsEntry entry;
  SubqueryImportScope imports = bind_subquery_imports(schema, sq.import_aliases);
  GraphPipelineQuery inner;
  inner.stages = sq.query->stages;
  inner.params = query.params;
  // One row is enough to settle whether the subquery yields anything.
  inner.page = GraphPageRequest{0, 1, std::nullopt};
  inner.options = query.options;
  inner.output = query.output;
  entry.pipeline = std::make_shared<ValidatedGraphPipeline>(validate_graph_pipeline(inner, imports.schema, inner_depth));
  // Numbering starts at the count of EXISTS already lowered in this condition and moves up while
  // the name is taken. If the schema still holds __qv_exists_0 from an earlier stage, the first
  // EXISTS here becomes __qv_exists_1.
  uint64_t n = entries.size();
  std::string alias = fmt::format("__qv_exists_{}", n);
  while (schema.find_alias(alias)) {
    n = saturating_inc(n);
    alias = fmt::format("__qv_exists_{}", n);
  }
  entry.slot = assign_binding_slot(schema, alias, BindingSlotKind::Scalar, false);
  entry.alias = alias;
  entry.limit_one = has_limit_one_return(sq.query->stages);
  entry.import_aliases = sq.import_aliases;
  entry.imports = std::move(imports.imports);
  entry.import_carries = std::move(imports.carries);
  entries.push_back(std::move(entry));
  // Has to come last: sq refers to the subquery held by the old expression, which this assignment
  // replaces. The entry already has its own copy of the alias.
  e = GraphRowExpr::binding(std::move(alias));
  return {};
}

// A branch repeats the parent's parameters when it carries the very same values: floats by their
// bits, so that a NaN parameter matches itself and a branch that restates the parent's
// parameters is never refused for holding one.
bool param_maps_identical(const GraphParamMap& a, const GraphParamMap& b) {
  // Equal sizes let the loop test the end of one map only. The walk compares by position, so it
  // relies on both maps listing equal keys in the same order.
  if (a.size() != b.size()) return false;
  auto ia = a.begin();
  for (auto ib = b.begin(); ib != b.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !prop_values_identical(ia->second, ib->second)) return false;
  }
  return true;
}

// Projections are equal when every field of theirs is; their fingerprint feed covers exactly those.
bool projections_equal(const GraphProjectionMode& a, const GraphProjectionMode& b) {
  auto digest = [](const GraphProjectionMode& m) {
    Fnv128Hasher h(0);
    // Expression and alias are fixed, so only the projection can make two digests differ.
    feed_graph_project_item(h, GraphProjectItem{GraphRowExpr::null(), std::nullopt, m});
    return h.value();
  };
  return digest(a) == digest(b);
}

std::string quoted_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += names[i];
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace

// Rewrites the condition in place and widens schema by one Scalar column for each EXISTS, with
// entries in the order found. Callers inline parameters first, and collect needs and bind
// afterwards against the widened schema. No condition gives an empty list.
std::vector<ExistsEntry> lower_where_exists(std::optional<GraphRowExpr>& condition, BindingSchema& schema,
                                            const GraphPipelineQuery& query, uint64_t depth) {
  std::vector<ExistsEntry> entries;
  if (condition) lower_exists_in(*condition, schema, query, depth, entries);
  return entries;
}

// Goes through the same sequence as a project stage's WHERE. The schema is copied, so columns
// added for EXISTS stay with the filter and do not reach the scope of the Match stage.
CandidateFilter normalize_optional_candidate_filter(const BindingSchema& schema, const GraphPipelineQuery& query,
                                                    uint64_t depth, const GraphRowExpr& filter) {
  CandidateFilter out;
  out.schema = schema;
  std::optional<GraphRowExpr> expr = inline_expression_params(filter, query.params);
  out.exists_plans = lower_where_exists(expr, out.schema, query, depth);
  if (!expr) fail("optional candidate filter normalization lost the predicate");
  ProjectionNeedSet needs;
  collect_projection_needs(*expr, out.schema, needs, NeedClass::Residual);
  out.needs = finalize_need_set(std::move(needs), NeedClass::Residual);
  out.expr = bind_graph_row_expression(out.schema, *expr);
  return out;
}

// Validates each branch on its own from the same scope, then unifies the columns position by
// position, and finally compares the branches with the first one and maps their slots onto the
// union's schema.
ValidatedUnionStage validate_union_stage(const GraphUnionStage& stage, const BindingSchema& scope,
                                         const GraphPipelineQuery& parent, uint64_t depth) {
  const size_t count = stage.branches.size();
  if (count < 2) fail("GraphUnionStage requires at least two branches");
  if (count > parent.options.max_union_branches) {
    fail(fmt::format("GraphUnionStage has {} branch(es), exceeding max_union_branches {}", count,
                     parent.options.max_union_branches));
  }
  ValidatedUnionStage out;
  std::vector<std::shared_ptr<const ValidatedGraphPipeline>> prepared;
  for (size_t b = 0; b < count; ++b) {
    const GraphPipelineQuery& branch = stage.branches[b];
    const size_t number = b + 1;
    if (branch.page.cursor) fail(fmt::format("GraphUnionStage branch {} cannot supply a raw cursor", number));
    if (branch.page.skip != 0) fail(fmt::format("GraphUnionStage branch {} cannot use public page skip", number));
    if (branch.at_epoch) fail(fmt::format("GraphUnionStage branch {} cannot override the parent at_epoch", number));
    if (!branch.params.empty() && !param_maps_identical(branch.params, parent.params)) {
      fail(fmt::format("GraphUnionStage branch {} params must match the parent pipeline params", number));
    }
    // Only the stages come from the branch. Its options, output settings and page limit give way
    // to the parent's without an error, unlike the fields refused above.
    GraphPipelineQuery copy;
    copy.stages = branch.stages;
    copy.params = parent.params;
    copy.page = GraphPageRequest{0, std::max<uint64_t>(parent.options.max_rows, 1), std::nullopt};
    copy.options = parent.options;
    copy.output = parent.output;
    prepared.push_back(std::make_shared<ValidatedGraphPipeline>(validate_graph_pipeline(copy, scope, depth)));
  }
  // The first branch fixes the names and order of the columns. The reference stays valid because
  // prepared keeps that pipeline alive.
  const std::vector<std::string>& columns = prepared[0]->output_columns;
  struct Unified {
    GraphProjectionMode projection;
    bool nullable = false;
    bool mixed = false;
    bool elements = false;
    BindingSlotKind kind = BindingSlotKind::Scalar;
  };
  std::vector<Unified> unified(columns.size());
  for (size_t ci = 0; ci < columns.size(); ++ci) {
    const std::string& column = columns[ci];
    Unified& u = unified[ci];
    std::vector<GraphProjectionMode> projections;
    for (size_t b = 0; b < count; ++b) {
      const ValidatedGraphPipeline& p = *prepared[b];
      // A branch with other columns is passed over here and reported by the last loop, which has
      // the fitting message. The first branch matches itself, so projections holds at least one
      // entry when it is read below.
      if (p.output_columns != columns) continue;
      const bool first = b == 0;
      auto slot = p.terminal_schema.find_alias(column);
      if (!slot) {
        fail(first ? fmt::format("GraphUnionStage first branch terminal schema is missing column '{}'", column)
                   : fmt::format("GraphUnionStage branch {} terminal schema is missing column '{}'", b + 1, column));
      }
      const BindingSlotEntry* entry = column_for_slot(p.terminal_schema, *slot);
      if (entry == nullptr) {
        fail(first ? fmt::format("GraphUnionStage first branch column '{}' has no slot metadata", column)
                   : fmt::format("GraphUnionStage branch {} column '{}' has no slot metadata", b + 1, column));
      }
      if (entry->kind == BindingSlotKind::HiddenOccurrence) {
        fail(fmt::format("GraphUnionStage branch {} column '{}' cannot expose a hidden occurrence slot", b + 1, column));
      }
      if (ci >= p.return_item_requests.size()) {
        fail(first ? fmt::format("GraphUnionStage first branch is missing return projection for column '{}'", column)
                   : fmt::format("GraphUnionStage branch {} is missing return projection for column '{}'", b + 1, column));
      }
      const bool elements = contains(p.element_scalar_slots, *slot);
      // The first branch sets the starting values and later ones widen them. If n is a
      // non-nullable Node in the first branch and a nullable Path in the second, the column ends
      // up nullable and mixed, and becomes a Scalar after the loop.
      if (first) {
        u.kind = entry->kind;
        u.nullable = entry->nullable;
        u.elements = elements;
      } else {
        u.nullable = u.nullable || entry->nullable;
        u.elements = u.elements || elements;
        if (entry->kind != u.kind) u.mixed = true;
      }
      projections.push_back(p.return_item_requests[ci].projection);
    }
    if (u.mixed) u.kind = BindingSlotKind::Scalar;
    // The first projection stands only if all the others equal it; one difference puts the default
    // mode in its place.
    u.projection = projections[0];
    for (const auto& m : projections) {
      if (!projections_equal(m, projections[0])) {
        u.projection = GraphProjectionMode{};
        break;
      }
    }
  }
  // An internal column without an alias, so the key_slots loop below passes it over.
  out.ordinal_slot = add_internal_scalar_slot(out.schema, "__qv_union_order", false);
  for (size_t ci = 0; ci < columns.size(); ++ci) {
    const BindingSlot slot = assign_binding_slot(out.schema, columns[ci], unified[ci].kind, unified[ci].nullable);
    if (slot.kind == BindingSlotKind::Scalar && (unified[ci].mixed || unified[ci].elements)) {
      out.element_scalar_slots.push_back(slot);
    }
    out.column_projections.push_back(unified[ci].projection);
  }
  for (const auto& e : out.schema.entries()) {
    if (e.alias && is_visible_name(*e.alias)) out.key_slots.push_back({e.slot_index, e.kind});
  }
  std::sort(out.key_slots.begin(), out.key_slots.end(), binding_slot_less);
  for (size_t b = 0; b < count; ++b) {
    const ValidatedGraphPipeline& p = *prepared[b];
    // Counts are compared before names, so a against a, b reports the count, while b, a against a,
    // b reports the names. Column order is part of the match.
    if (p.output_columns.size() != columns.size()) {
      fail(fmt::format("GraphUnionStage branch {} returns {} column(s), expected {}", b + 1, p.output_columns.size(),
                       columns.size()));
    }
    if (p.output_columns != columns) {
      fail(fmt::format("GraphUnionStage branch {} columns {} do not match {}", b + 1, quoted_names(p.output_columns),
                       quoted_names(columns)));
    }
    ValidatedUnionBranch vb;
    for (const auto& column : columns) {
      // Both lookups have a result here: this branch's columns equal the first's and were found in
      // the unifying loop, and out.schema received each of them above.
      vb.mappings.push_back({*p.terminal_schema.find_alias(column), *out.schema.find_alias(column)});
    }
    vb.pipeline = prepared[b];
    out.branches.push_back(std::move(vb));
  }
  out.columns = columns;
  out.all = stage.all;
  return out;
}

// Serves all levels: 0 is the request itself, a subquery comes with its inner depth, and a union
// branch keeps the depth of its parent. scope is copied into run and then moved into input_scope,
// so the plan keeps the scope it started from.
ValidatedGraphPipeline validate_graph_pipeline(const GraphPipelineQuery& query, BindingSchema scope, uint64_t depth) {
  // Every walk below recurses through the request's nesting; bound it once at the top.
  if (depth == 0) check_pipeline_nesting(query);
  // 1. Request checks.
  const GraphPipelineOptions& o = query.options;
  if (query.stages.empty()) fail("graph pipeline requires at least one stage");
  if (query.page.limit == 0) fail("graph pipeline page limit must be greater than zero");
  if (query.page.limit > o.max_rows) {
    fail(fmt::format("graph pipeline page limit {} exceeds max_rows {}", query.page.limit, o.max_rows));
  }
  if (query.page.skip > o.max_skip) {
    fail(fmt::format("graph pipeline page skip {} exceeds max_skip {}", query.page.skip, o.max_skip));
  }
  // Later steps count on these being nonzero: a subquery, for example, takes max_pipeline_rows as
  // its page limit, and a limit of 0 is refused.
  if (o.max_pipeline_rows == 0 || o.max_groups == 0 || o.max_shortest_path_pairs == 0 || o.max_paths_per_start == 0 ||
      o.max_intermediate_bindings == 0) {
    fail("graph pipeline row, group, and path caps must be greater than zero");
  }
  if (depth > o.max_subquery_depth) {
    fail(fmt::format("graph pipeline subquery depth {} exceeds max_subquery_depth {}", depth, o.max_subquery_depth));
  }
  // 2. Referenced parameters: all resolved before any is budgeted.
  ParamNameSet names;
  collect_pipeline_param_refs(query.stages, names);
  const ReferencedParams referenced = check_pipeline_params(names, query.params);
  ParamBudgetTotals totals;
  for (const auto& [name, value] : referenced) check_param_budget(name, value, o, totals);
  // 3. Stages.
  Running run;
  run.scope = scope;
  run.stages.reserve(query.stages.size());
  for (size_t i = 0; i < query.stages.size(); ++i) {
    const bool last = i + 1 == query.stages.size();
    const GraphPipelineStage& stage = query.stages[i];
    if (const auto* m = stage.match()) {
      compile_match(*m, query, depth, run);
    } else if (const auto* p = stage.project()) {
      compile_project(*p, last, query, depth, run);
    } else if (const auto* s = stage.shortest_path()) {
      compile_shortest_path(*s, query, run);
    } else if (const auto* c = stage.call()) {
      compile_call(*c, query, depth, run);
    } else {
      // The four tests above leave a union, so the accessor is dereferenced without a check.
      compile_union(*stage.union_stage(), last, query, depth, run);
    }
  }
  // 4. Finish.
  if (!run.terminal) fail("graph pipeline requires a terminal Project(Return) stage");
  ValidatedGraphPipeline out;
  // Reads the columns, order items and stages of run, so it must come before the moves below.
  // has_call_stage looks at this pipeline's own stages and does not descend into union branches.
  out.fingerprints = compute_pipeline_fingerprints(query, run.output_columns, referenced, run.order_items.size());
  out.has_call_stage = std::any_of(run.stages.begin(), run.stages.end(),
                                   [](const ValidatedPipelineStage& s) { return s.stage.index() == 3; });
  out.output_needs = std::move(run.output_needs);
  out.options = o;
  out.page = query.page;
  out.input_scope = std::move(scope);
  out.terminal_schema = std::move(*run.terminal_schema);
  out.stages = std::move(run.stages);
  out.output_columns = std::move(run.output_columns);
  out.carried_key_slots = std::move(run.carried);
  out.return_item_requests = std::move(run.return_item_requests);
  out.return_items = std::move(run.return_items);
  out.order_items = std::move(run.order_items);
  out.output = query.output;
  out.element_scalar_slots = std::move(run.element_scalar_slots);
  return out;
}

}  // namespace quarvelle
