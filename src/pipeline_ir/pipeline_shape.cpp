/*
 * Decides whether a pipeline can run as a graph-row query and builds that query.
 * is_graph_row_backed_shape gives callers a plain yes or no; check_pipeline_shape then tests the
 * shape again with a message for each refusal, checks aliases, copies the Match and Project parts
 * into a GraphRowQuery, maps the limits and budgets the parameters. The aggregate test is made
 * only in the first, so the second does not replace it.
 */
#include "pipeline_ir/pipeline_shape.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "pipeline_ir/expr_rules.h"
#include "pipeline_ir/pipeline_params.h"
#include "pipeline_ir/stage_schema.h"

namespace quarvelle {

namespace {

[[noreturn]] void fail(std::string message) { throw EngineError::invalid_operation(std::move(message)); }

[[noreturn]] void unsupported(std::string_view reason) {
  fail(fmt::format("graph pipeline shape is not supported in CP34.1: {}", reason));
}

}  // namespace

// optional_candidate_where is not looked at here: a Match that carries it can still answer true
// and is refused by check_pipeline_shape.
bool is_graph_row_backed_shape(const GraphPipelineQuery& query) {
  // A request nested too deep takes the validated road, which refuses it.
  if (query.stages.size() != 2 || !pipeline_nesting_within_bound(query)) return false;
  const auto* m = query.stages[0].match();
  const auto* p = query.stages[1].project();
  if (m == nullptr || p == nullptr || m->optional) return false;
  if (p->kind != GraphProjectKind::Return || p->distinct || p->where_ || p->skip || p->limit) return false;
  for (const auto& item : p->items.items) {
    if (expr_contains_aggregate(item.expr)) return false;
  }
  for (const auto& item : p->order_by) {
    if (expr_contains_aggregate(item.expr)) return false;
  }
  return true;
}

GraphRowQuery check_pipeline_shape(const GraphPipelineQuery& query) {
  // Runs before the copies into q, which recurse through nested expressions and groups.
  check_pipeline_nesting(query);
  const GraphPipelineOptions& o = query.options;
  if (query.page.skip > o.max_skip) {
    fail(fmt::format("graph pipeline page skip {} exceeds max_skip {}", query.page.skip, o.max_skip));
  }
  // A stage count other than 2 leaves both pointers null, so stages is not indexed out of range
  // and the refusal is the same as for wrong stage kinds.
  const GraphPipelineMatchStage* m = query.stages.size() == 2 ? query.stages[0].match() : nullptr;
  const GraphProjectStage* p = query.stages.size() == 2 ? query.stages[1].project() : nullptr;
  if (m == nullptr || p == nullptr) unsupported("expected exactly Match followed by terminal Project");
  if (m->optional) unsupported("top-level optional Match stages are deferred");
  if (p->kind == GraphProjectKind::With) unsupported("terminal Project must have kind Return");
  if (p->distinct) unsupported("Project DISTINCT is deferred");
  if (p->where_) unsupported("Project WHERE filters are deferred");
  if (p->skip || p->limit) unsupported("Project-local SKIP/LIMIT are deferred; use GraphPipelineQuery.page for CP34.1");
  if (m->optional_candidate_where) fail("GraphPipelineMatchStage optional_candidate_where requires optional=true");
  check_node_pattern_aliases(m->nodes);
  check_piece_aliases(m->pieces);
  GraphRowQuery q;
  // Star leaves return_items as GraphRowQuery sets it up; an explicit list must hold at least one
  // item.
  if (p->items.kind == GraphProjectItems::Kind::Items) {
    if (p->items.items.empty()) fail("graph pipeline Project items must not be empty");
    for (const auto& item : p->items.items) {
      if (item.alias) check_reserved_alias(*item.alias, "projection alias");
    }
    q.return_items = p->items.items;
  }
  q.at_epoch = query.at_epoch;
  q.nodes = m->nodes;
  q.pieces = m->pieces;
  q.where_ = m->where_;
  q.order_by = p->order_by;
  q.page = query.page;
  q.params = query.params;
  q.output = query.output;
  // The tighter of the two limits holds: 1000 pipeline rows and 65536 intermediate bindings give
  // 1000.
  q.options.max_intermediate_bindings = std::min(o.max_pipeline_rows, o.max_intermediate_bindings);
  q.options.max_frontier = o.max_frontier;
  q.options.max_paths_per_start = o.max_paths_per_start;
  q.options.max_order_materialization = o.max_order_materialization;
  q.options.max_cursor_bytes = o.max_cursor_bytes;
  q.options.max_query_bytes = o.max_query_bytes;
  q.options.max_path_hops = o.max_path_hops;
  q.options.allow_full_scan = o.allow_full_scan;
  q.options.include_plan = o.include_plan;
  q.options.profile = o.profile;
  q.options.max_page_limit = o.max_rows;
  // Needs q filled, since it reads the query's expressions and params; o goes along because
  // max_param_bytes, max_ast_depth and max_literal_items are not copied into q.options.
  check_graph_row_param_budget(q, o);
  return q;
}

}  // namespace quarvelle
