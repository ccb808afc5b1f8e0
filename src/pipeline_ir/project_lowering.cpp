// Project stages (WITH and RETURN): output columns, pass-through and computed items, WHERE with
// its EXISTS subqueries, ORDER BY, SKIP and LIMIT, and the implicit grouping of a stage whose
// items or ORDER BY hold aggregate calls.
#include <fmt/format.h>

#include "core/engine_error.h"
#include "graph_row_ir/expr_checks.h"
#include "graph_row_ir/return_items.h"
#include "pipeline_ir/expr_rules.h"
#include "pipeline_ir/stage_schema.h"
#include "pipeline_ir/validate.h"

namespace quarvelle {

namespace {

using K = GraphRowExpr::Kind;

[[noreturn]] void fail(std::string message) { throw EngineError::invalid_operation(std::move(message)); }

// Collects into a fresh set and finalizes it, so callers get a finished set. One need class must
// serve the collecting, finalizing and merging steps.
ProjectionNeedSet collect_expression_needs(const BindingSchema& schema, const GraphRowExpr& expr, NeedClass c) {
  ProjectionNeedSet set;
  collect_projection_needs(expr, schema, set, c);
  return finalize_need_set(std::move(set), c);
}

void merge_needs(ProjectionNeedSet& into, const BindingSchema& schema, const GraphRowExpr& expr, NeedClass c) {
  merge_projection_needs(into, collect_expression_needs(schema, expr, c), c);
}

// Follows schema order. Columns without an alias, such as the cursor key, and aliases that
// is_visible_name rejects stay out, so the result can be shorter than the schema.
std::vector<BindingSlot> visible_output_slots(const BindingSchema& schema) {
  std::vector<BindingSlot> out;
  for (const auto& e : schema.entries()) {
    if (e.alias && is_visible_name(*e.alias)) out.push_back({e.slot_index, e.kind});
  }
  return out;
}

// The pass-through column of an item that names an incoming alias, or nothing.
std::optional<BindingSlot> pass_through_source(const GraphRowExpr& expr, const BindingSchema& input) {
  // A bare alias a yields its incoming slot. An expression such as a + 1 has another kind, and a
  // name the input lacks is not found, so both end up on the computed path.
  if (expr.kind != K::Binding) return std::nullopt;
  return input.find_alias(expr.text);
}

// Copies kind and nullability from the source column, so a node stays a node under its new name,
// where a computed item would become a nullable Scalar. Throws when the source has no entry in
// input or is a hidden occurrence.
BindingSlot add_pass_through_column(BindingSchema& output, const BindingSchema& input, BindingSlot source,
                                    const std::string& name) {
  const BindingSlotEntry* entry = column_for_slot(input, source);
  if (entry == nullptr) {
    fail(fmt::format("graph pipeline source slot {}:{} is missing", binding_slot_kind_name(source.kind),
                     source.slot_index));
  }
  return bind_column_like(output, name, entry->kind, entry->nullable);
}

// Reads the condition against the output columns, so the item columns must already be there. The
// inner order matters: lower_where_exists adds a column to output_schema for each EXISTS and puts
// a reference to it in the condition, and both the needs and the bound expression must see that
// column.
void lower_stage_where(const GraphProjectStage& stage, LoweredProjectStage& out, const GraphPipelineQuery& query,
                       uint64_t depth) {
  if (!stage.where_) return;
  std::optional<GraphRowExpr> where = inline_expression_params(*stage.where_, query.params);
  out.where_exists = lower_where_exists(where, out.output_schema, query, depth);
  out.where_needs = collect_expression_needs(out.output_schema, *where, NeedClass::Residual);
  out.where_ = bind_graph_row_expression(out.output_schema, *where);
}

void lower_skip_limit(const GraphProjectStage& stage, LoweredProjectStage& out, const GraphPipelineQuery& query) {
  if (stage.skip) out.skip = lower_skip_limit_value(*stage.skip, query.params, "SKIP");
  if (stage.limit) out.limit = lower_skip_limit_value(*stage.limit, query.params, "LIMIT");
}

// Turns a failed bind into nothing, so that ORDER BY can ask whether the output columns express a
// key. Only EngineError is caught; other exceptions pass through.
std::optional<BoundGraphRowExpr> try_bind(const BindingSchema& schema, const GraphRowExpr& expr) {
  try {
    return bind_graph_row_expression(schema, expr);
  } catch (const EngineError&) {
    return std::nullopt;
  }
}

// Works in two layers: input rows become group rows (keys and aggregates in group_schema), and
// group rows become output columns. ctx collects the keys and aggregate calls of the items and
// ORDER BY. Group columns are named by their index in ctx, so its entries must keep their
// positions.
void lower_aggregating(const GraphProjectStage& stage, const BindingSchema& input, const GraphPipelineQuery& query,
                       uint64_t depth, const std::vector<GraphProjectItem>& items,
                       const std::vector<GraphOrderItem>& order, LoweredProjectStage& out) {
  AggregateRewriteContext ctx;
  // 1. Keys from the items.
  for (const auto& item : items) collect_grouping_subexpressions(item.expr, ctx.keys);
  // 2. Output names.
  std::vector<std::pair<GraphRowExpr, std::string>> named;
  named.reserve(items.size());
  for (const auto& item : items) named.emplace_back(item.expr, project_item_output_name(item));
  auto is_output_name = [&](const std::string& n) {
    for (const auto& entry : named) {
      if (entry.second == n) return true;
    }
    return false;
  };
  // 3. Keys from ORDER BY: an expression neither projected nor aggregated splits the groups.
  for (const auto& o : order) {
    // With items a.city AS city and count(*) AS n, ORDER BY city names an output and adds no key,
    // while ORDER BY a.age becomes a second key, giving one group for each pair of city and age.
    if (expr_contains_aggregate(o.expr)) {
      collect_grouping_subexpressions(o.expr, ctx.keys);
    } else if (o.expr.kind == K::Binding && is_output_name(o.expr.text)) {
      continue;
    } else {
      bool listed = false;
      for (const auto& k : ctx.keys) listed = listed || graph_row_exprs_equal(k, o.expr);
      if (!listed) ctx.keys.push_back(o.expr);
    }
  }
  // 4. Group schema and cursor key (step 1 of the stage already put the column first).
  ProjectAggregation agg;
  if (has_cursor_key_column(input)) agg.cursor_key = ensure_cursor_key_slot(out.output_schema);
  // 5. Keys.
  for (size_t i = 0; i < ctx.keys.size(); ++i) {
    const GraphRowExpr& key = ctx.keys[i];
    // A key is computed from input rows, so its needs and binding use input, while its slot
    // belongs to the group schema.
    merge_needs(out.item_needs, input, key, NeedClass::Residual);
    const BindingSlot slot = assign_binding_slot(agg.group_schema, group_column_name(i), BindingSlotKind::Scalar, true);
    agg.group_keys.push_back({graph_row_expr_text(key), slot, bind_graph_row_expression(input, key)});
  }
  // 6. Items.
  struct Pending {
    std::string name;
    std::string text;
    GraphRowExpr rewritten;
    BindingSlot target;
    GraphProjectionMode projection;
  };
  // Rewritten items wait here because the ORDER BY rewrite can still add aggregates, and they can
  // be bound only once group_schema has all its columns. Their output slots are assigned now,
  // ahead of columns that WHERE or ORDER BY add.
  std::vector<Pending> pending;
  pending.reserve(items.size());
  for (const auto& item : items) {
    std::string name = project_item_output_name(item);
    GraphRowExpr rewritten = lower_pipeline_aggregates(item.expr, ctx);
    BindingSlot target;
    if (auto source = pass_through_source(item.expr, input)) {
      target = add_pass_through_column(out.output_schema, input, *source, name);
    } else {
      target = assign_binding_slot(out.output_schema, name, BindingSlotKind::Scalar, true);
    }
    pending.push_back({std::move(name), graph_row_expr_text(item.expr), std::move(rewritten), target, item.projection});
  }
  // 7. ORDER BY rewrite.
  std::vector<GraphOrderItem> rewritten_order = rewrite_aggregate_order_items(order, named, ctx);
  // 8. Aggregates, including those the ORDER BY added.
  for (size_t j = 0; j < ctx.aggregates.size(); ++j) {
    const AggregateCallEntry& a = ctx.aggregates[j];
    ProjectAggregate pa;
    if (a.arg) {
      merge_needs(out.item_needs, input, *a.arg, NeedClass::Residual);
      pa.arg = bind_graph_row_expression(input, *a.arg);
    }
    pa.slot = assign_binding_slot(agg.group_schema, aggregate_column_name(j), BindingSlotKind::Scalar, true);
    pa.text = aggregate_text(a);
    pa.distinct = a.distinct;
    pa.function = a.function;
    agg.aggregates.push_back(std::move(pa));
  }
  // 9. Items over the group rows.
  for (auto& p : pending) {
    LoweredProjectItem li;
    li.name = std::move(p.name);
    li.text = std::move(p.text);
    li.projection = std::move(p.projection);
    li.target = p.target;
    li.group_expr = bind_graph_row_expression(agg.group_schema, p.rewritten);
    out.items.push_back(std::move(li));
  }
  // 10. WHERE over the grouped output.
  lower_stage_where(stage, out, query, depth);
  // 11. ORDER BY: what the output columns cannot express is computed into a hidden column.
  for (size_t i = 0; i < rewritten_order.size(); ++i) {
    GraphOrderItem& o = rewritten_order[i];
    // With outputs city and n, ORDER BY sum(a.x) as the first key does not bind to the output, so
    // it is computed from the group row into __gql_order_0 and the key then names that column. The
    // number is the position in the ORDER BY list, so names may skip values. If the group schema
    // cannot bind the key either, the exception ends the lowering.
    if (try_bind(out.output_schema, o.expr)) continue;
    BoundGraphRowExpr over_group = bind_graph_row_expression(agg.group_schema, o.expr);
    const std::string name = fmt::format("__gql_order_{}", i);
    const BindingSlot slot = assign_binding_slot(out.output_schema, name, BindingSlotKind::Scalar, true);
    agg.hidden_order_columns.push_back({std::move(over_group), slot});
    o.expr = GraphRowExpr::binding(name);
  }
  // Needs the loop above finished: hidden columns must be in output_schema before they are looked
  // up here.
  for (const auto& o : rewritten_order) merge_needs(out.order_needs, out.output_schema, o.expr, NeedClass::Order);
  out.order = bind_order_items(rewritten_order, out.output_schema);
  // 12. SKIP, LIMIT.
  lower_skip_limit(stage, out, query);
  out.aggregation = std::move(agg);
}

}  // namespace

// Columns join the output schema in a fixed order: cursor key, items in request order, EXISTS
// results of WHERE, then the hidden ORDER BY columns of an aggregating stage.
LoweredProjectStage lower_project_stage(const GraphProjectStage& stage, const BindingSchema& input,
                                        const GraphPipelineQuery& query, uint64_t depth) {
  LoweredProjectStage out;
  out.kind = stage.kind;
  out.distinct = stage.distinct;
  out.input_schema = input;
  // 1. The cursor key comes first in the output.
  for (const auto& entry : input.entries()) {
    // An input without a cursor key leaves cursor_key_carry empty, and the output then has no such
    // column either.
    if (!is_cursor_key_column(entry)) continue;
    const BindingSlot target = ensure_cursor_key_slot(out.output_schema);
    if (!has_cursor_key_column(out.output_schema)) fail("graph pipeline stage schema dropped internal cursor key");
    out.cursor_key_carry.push_back({{entry.slot_index, BindingSlotKind::Scalar}, target});
    break;
  }
  // 2. Items.
  const bool star = stage.items.kind == GraphProjectItems::Kind::Star;
  std::vector<GraphProjectItem> items;
  if (!star) {
    if (stage.items.items.empty()) fail("graph pipeline Project items must not be empty");
    items = stage.items.items;
  } else {
    for (const auto& entry : input.entries()) {
      // Internal columns are not expanded by a star, so apart from the cursor key they end with
      // this stage.
      if (entry.kind == BindingSlotKind::HiddenOccurrence || !entry.alias || !is_visible_name(*entry.alias)) continue;
      items.push_back({GraphRowExpr::binding(*entry.alias), *entry.alias, GraphProjectionMode{}});
    }
    // A plain WITH * WHERE is accepted over a scope with no visible alias, since it only filters
    // rows. With DISTINCT, ORDER BY, SKIP or LIMIT the empty item list is an error.
    const bool pure_filter = stage.kind == GraphProjectKind::With && !stage.distinct && stage.where_ &&
                             stage.order_by.empty() && !stage.skip && !stage.limit;
    if (items.empty() && !pure_filter) fail("graph pipeline WITH * requires at least one visible alias");
  }
  // 3. Parameters.
  for (auto& item : items) item.expr = inline_expression_params(item.expr, query.params);
  const std::vector<GraphOrderItem> order = inline_order_item_params(stage.order_by, query.params);
  // 4. Aggregation.
  bool aggregates = false;
  for (const auto& item : items) aggregates = aggregates || expr_contains_aggregate(item.expr);
  for (const auto& o : order) aggregates = aggregates || expr_contains_aggregate(o.expr);
  // Items expanded from a star are bare aliases, so the aggregate found here comes from ORDER BY.
  if (aggregates && star) fail("graph pipeline * projections cannot be mixed with aggregate calls");
  if (aggregates) {
    lower_aggregating(stage, input, query, depth, items, order, out);
  } else {
    // 5. Items.
    for (const auto& item : items) {
      LoweredProjectItem li;
      li.name = project_item_output_name(item);
      li.projection = item.projection;
      if (auto source = pass_through_source(item.expr, input)) {
        li.target = add_pass_through_column(out.output_schema, input, *source, li.name);
        // compile_project follows source to see which carried slots survive the stage. A computed
        // item leaves it empty and has row_expr instead.
        li.source = *source;
      } else {
        merge_needs(out.item_needs, input, item.expr, NeedClass::Residual);
        li.target = assign_binding_slot(out.output_schema, li.name, BindingSlotKind::Scalar, true);
        li.row_expr = bind_graph_row_expression(input, item.expr);
        li.text = graph_row_expr_text(item.expr);
      }
      out.items.push_back(std::move(li));
    }
    // 6. WHERE over the output columns.
    lower_stage_where(stage, out, query, depth);
    // 7. ORDER BY over the output columns.
    for (const auto& o : order) merge_needs(out.order_needs, out.output_schema, o.expr, NeedClass::Order);
    out.order = bind_order_items(order, out.output_schema);
    // 8. SKIP, LIMIT.
    lower_skip_limit(stage, out, query);
  }
  // 9. Assembly.
  out.column_names.reserve(out.items.size());
  for (const auto& item : out.items) out.column_names.push_back(item.name);
  out.visible_slots = visible_output_slots(out.output_schema);
  return out;
}

}  // namespace quarvelle
