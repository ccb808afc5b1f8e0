/*
 * Checks a graph-row query and rewrites it into the form that normalisation reads. The lowering
 * entry points end in lower_query, which works in a fixed order: collect aliases into a scope,
 * check pieces and expressions against it, inline parameters, build the binding schema from the
 * scope and the inlined pieces, then bind expressions to its slots. Each stage uses what earlier
 * ones produced, and the order also decides which error is reported for a query that breaks
 * several rules. The result holds requested and inlined forms side by side.
 */
#include <fmt/format.h>

#include "core/engine_error.h"
#include "graph_row_ir/alias_scope.h"
#include "graph_row_ir/expr_checks.h"
#include "graph_row_ir/lowered_query.h"
#include "graph_row_ir/return_items.h"
#include "graph_row_ir/schema_assembly.h"
#include "graph_row/row_errors.h"

namespace quarvelle {

namespace {

// Optional groups are the only pieces that hold a GraphRowExpr, so edges and paths are passed
// over; a group's own predicate is checked before descending into its pieces.
void check_depths(const std::vector<GraphPatternPiece>& pieces) {
  for (const auto& piece : pieces) {
    if (const auto* group = piece.optional()) {
      if (group->where_) check_graph_row_expr_depth(*group->where_);
      check_depths(group->pieces);
    }
  }
}

// Every walk below recurses over expressions; a tree built deeper than the evaluators accept is
// refused here, before any of them runs.
void check_expression_depths(const GraphRowQuery& query) {
  if (query.where_) check_graph_row_expr_depth(*query.where_);
  for (const auto& item : query.order_by) check_graph_row_expr_depth(item.expr);
  if (query.return_items) {
    for (const auto& item : *query.return_items) check_graph_row_expr_depth(item.expr);
  }
  check_depths(query.pieces);
}

}  // namespace

// Gathers the names from all four places into one set before looking up any value, so a parameter
// used in both WHERE and RETURN is resolved once, and one supplied but not referred to is left out
// of the result.
std::vector<std::pair<std::string, PropValue>> resolve_graph_row_params(const GraphRowQuery& query) {
  ParamNameSet names;
  if (query.where_) collect_expression_param_refs(*query.where_, names);
  for (const auto& item : query.order_by) collect_expression_param_refs(item.expr, names);
  if (query.return_items) {
    for (const auto& item : *query.return_items) collect_expression_param_refs(item.expr, names);
  }
  collect_piece_param_refs(query.pieces, names);
  return resolve_referenced_params(std::move(names), query.params);
}

namespace {

// `owned` is null or the query itself, handed over by a caller that has no further use for it:
// the request's parts the result keeps as requested are then moved, not copied, once every
// check and rewrite has read them.
LoweredGraphRowQuery lower_query(const GraphRowQuery& query, GraphRowQuery* owned,
                                 const EdgeIdsByAlias& edge_ids_by_alias, std::optional<uint64_t> row_limit,
                                 const std::vector<GraphRowFixedPath>& fixed_paths,
                                 const std::optional<std::vector<BindingSlotEntry>>& outer_entries) {
  // 1. Page request.
  check_graph_row_page_request(query.page, GraphRowCursorLimits{query.options.max_page_limit,
                                                                query.options.max_cursor_bytes});
  check_expression_depths(query);
  // 2. Parameters.
  auto params = resolve_graph_row_params(query);
  // 3-8. Aliases and pattern checks.
  GraphRowAliasScope scope;
  if (outer_entries) enter_outer_entries(scope, *outer_entries);
  // Nodes are entered before the pieces are checked because a piece names its endpoints only by
  // alias.
  enter_node_patterns(scope, query.nodes);
  for (const auto& piece : query.pieces) check_pattern_piece(scope, piece, false);
  check_fixed_paths(scope, query.pieces, fixed_paths);
  check_max_path_hops(query.pieces, query.options.max_path_hops);
  apply_nullable_defaults(scope);
  // 9. Anchoring.
  check_graph_row_anchoring(query, edge_ids_by_alias, scope.outer_node_set);
  // 10. Optional-group predicates.
  check_optional_where_scopes(query.pieces, fixed_paths, scope.node_set, query.params);
  // 11-12. WHERE and ORDER BY shapes.
  const ShapeScope shapes = scope.shape_scope();
  if (query.where_) infer_graph_row_expression_shape(*query.where_, shapes, query.params);
  for (const auto& item : query.order_by) {
    const GraphValueShape s = infer_graph_row_expression_shape(item.expr, shapes, query.params);
    if (s == GraphValueShape::List || s == GraphValueShape::NodeList || s == GraphValueShape::EdgeList ||
        s == GraphValueShape::Map) {
      fail("graph row order expression must not be a list or map value");
    }
  }
  // 13. Connectivity.
  check_fixed_pattern_connected(query, scope.outer_node_set);
  // 14. RETURN items.
  std::vector<GraphProjectItem> items;
  if (!query.return_items) {
    items = expand_return_star(scope);
  } else if (query.return_items->empty()) {
    fail("graph row return_items must not be empty");
  } else {
    // Copied even when the request is owned: these items are rewritten by inlining, while the
    // request's own list is kept for requested_return_items.
    items = *query.return_items;
  }
  // 15. Parameter inlining.
  for (auto& item : items) item.expr = inline_expression_params(item.expr, query.params);
  auto pieces = inline_piece_params(query.pieces, query.params);
  std::optional<GraphRowExpr> inlined_where;
  // With min = 18, n.age > $min becomes n.age > 18 here, while query.where_ keeps the $min form
  // that ends up in out.where_.
  if (query.where_) inlined_where = inline_expression_params(*query.where_, query.params);
  auto inlined_order_by = inline_order_item_params(query.order_by, query.params);
  // 16. Projected output needs explicit projections.
  if (query.output.mode == GraphOutputMode::Projected) {
    for (const auto& item : items) {
      if (item.projection.kind == GraphProjectionMode::Kind::Auto) {
        fail("graph row projected output mode requires selected return projections");
      }
    }
  }
  // 17. Per item: shape, projection, column name.
  std::vector<std::string> column_names;
  column_names.reserve(items.size());
  for (const auto& item : items) {
    // `item.expr` is already inlined, so the shape and the column name are taken from the
    // expression with its parameter values in place. One name is pushed per item, which keeps
    // column_names parallel to items.
    const GraphValueShape s = infer_graph_row_expression_shape(item.expr, shapes, query.params);
    check_return_projection(item.projection, query.output.include_vectors, s);
    column_names.push_back(return_column_name(item));
  }
  // 18. Schema.
  BindingSchema schema = build_graph_row_binding_schema(scope, pieces, outer_entries);
  // Needs the finished schema. Normalisation starts its set of bound slots from this list, so
  // optional groups see the aliases of earlier pipeline stages as already bound.
  auto import_slots = resolve_imported_slots(outer_entries, schema);
  // 19. Binding.
  auto bound_return_items = bind_return_items(items, schema);
  auto bound_order_items = bind_order_items(inlined_order_by, schema);
  std::optional<BoundGraphRowExpr> bound_where;
  if (inlined_where) bound_where = bind_graph_row_expression(schema, *inlined_where);
  // 20. Needs.
  auto node_filters = collect_node_filters(query.nodes);
  auto needs = build_projection_needs(schema, node_filters, pieces, inlined_where, inlined_order_by, items,
                                      query.output.include_vectors, query.output.mode);
  // 21. Assembly.
  LoweredGraphRowQuery out;
  out.row_limit = row_limit;
  out.at_epoch = query.at_epoch;
  out.schema = std::move(schema);
  out.import_slots = std::move(import_slots);
  // `owned` points at the object `query` refers to, so each such move empties a part of `query` as
  // well. Nothing may read nodes, pieces, order_by, return_items or where_ through `query` after
  // its move; page, options, output and at_epoch are copied in both cases and stay readable.
  out.nodes = owned != nullptr ? std::move(owned->nodes) : query.nodes;
  out.pieces = std::move(pieces);
  out.requested_pieces = owned != nullptr ? std::move(owned->pieces) : query.pieces;
  out.fixed_paths = fixed_paths;
  out.order_by = owned != nullptr ? std::move(owned->order_by) : query.order_by;
  out.inlined_order_by = std::move(inlined_order_by);
  out.bound_order_items = std::move(bound_order_items);
  out.return_items = std::move(items);
  out.requested_return_items = owned != nullptr ? std::move(owned->return_items) : query.return_items;
  out.bound_return_items = std::move(bound_return_items);
  out.column_names = std::move(column_names);
  out.params = std::move(params);
  out.page = query.page;
  out.where_ = owned != nullptr ? std::move(owned->where_) : query.where_;
  out.bound_where = std::move(bound_where);
  out.options = query.options;
  out.output = query.output;
  out.edge_ids_by_alias = edge_ids_by_alias;
  out.projection_needs = std::move(needs);
  return out;
}

}  // namespace

// The null `owned` makes the result copy what it keeps, so the caller's query is unchanged and can
// be lowered again.
LoweredGraphRowQuery lower_graph_row_query(const GraphRowQuery& query, const EdgeIdsByAlias& edge_ids_by_alias,
                                           std::optional<uint64_t> row_limit,
                                           const std::vector<GraphRowFixedPath>& fixed_paths,
                                           const std::optional<std::vector<BindingSlotEntry>>& outer_entries) {
  return lower_query(query, nullptr, edge_ids_by_alias, row_limit, fixed_paths, outer_entries);
}

LoweredGraphRowQuery lower_graph_row_request(const GraphRowQuery& query) {
  return lower_graph_row_query(query, {}, std::nullopt, {}, std::nullopt);
}

// `query` goes in twice, as the object to read and as the one to move from. A failing check leaves
// it whole because the moves come after the checks; on success its nodes, pieces, order_by,
// return_items and where_ are moved from, so the caller may not rely on them.
LoweredGraphRowQuery lower_graph_row_request(GraphRowQuery&& query) {
  return lower_query(query, &query, {}, std::nullopt, {}, std::nullopt);
}

}  // namespace quarvelle
