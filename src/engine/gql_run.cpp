#include "engine/gql_run.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "gql/parser.h"
#include "gql_lower/order_lowering.h"
#include "gql_lower/read_lowering.h"
#include "gql_sema/read_analysis.h"
#include "graph_row/cursor.h"
#include "graph_row_exec/page_execution.h"
#include "graph_row_ir/lowered_query.h"
#include "engine/pipeline_run.h"
#include "read/prune_cutoff.h"

namespace quarvelle {

namespace {

const GqlReadQuery& gql_statement_query(const GqlReadAnalysis& a) {
  return std::get<GqlStatement::Query>(a.statement.value).query;
}

bool gql_text_contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

// Engine refusals that stem from how the statement is written point back into its text.
EngineError translate_gql_engine_error(const EngineError& error, const GqlReadAnalysis& statement) {
  if (error.kind() != EngineErrorKind::InvalidOperation) return error;
  const std::string_view text = error.message();
  const GqlReadQuery& q = gql_statement_query(statement);
  if (gql_text_contains(text, "allow_full_scan=true") || gql_text_contains(text, "or allow_full_scan")) {
    return EngineError::gql_semantic(GqlSemanticCode::FullScanNotAllowed, std::string(text), q.span);
  }
  if (gql_text_contains(text, "ORDER BY") || gql_text_contains(text, "order contexts") || gql_text_contains(text, "orderable")) {
    return EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression,
                                     "ORDER BY keys must be null or supported graph-row order atoms; lists, maps, "
                                     "and non-finite floats are not orderable",
                                     q.span);
  }
  return error;
}

GraphRowPageResult execute_gql_graph_row_target(const ReadView& view, const GqlReadTarget& target) {
  const GqlGraphRowTarget& gr = *target.graph_row();
  const GraphRowQuery& request = gr.query;
  LoweredGraphRowQuery lowered;
  try {
    lowered = lower_graph_row_query(request, gr.edge_ids, gr.evaluated_limit, gr.fixed_paths, std::nullopt);
  } catch (const EngineError& e) {
    throw translate_gql_engine_error(e, *target.statement);
  }
  const GraphRowCursorLimits limits{request.options.max_page_limit, request.options.max_cursor_bytes};
  const std::optional<GraphRowCursor> cursor = decode_graph_row_cursor(request.page, limits);
  const CheckedGraphRowCursor checked =
      check_graph_row_cursor_request(cursor, request.page, request.at_epoch, wall_clock_now_ms());
  try {
    return execute_graph_row_page(view, lowered, checked);
  } catch (const EngineError& e) {
    throw translate_gql_engine_error(e, *target.statement);
  }
}

namespace {

std::vector<std::string> statement_column_names(const GqlReadAnalysis& statement) {
  return return_output_names(statement.return_outputs);
}

void run_graph_row_statement(DatabaseRuntime& runtime, GqlReadTarget& target, const GqlParamMap& params,
                             const GqlRequestOptions& options, GqlResult& result) {
  GqlReadAnalysis& statement = *target.statement;
  const std::vector<GqlOrderItem> order = lower_gql_order_items(statement);
  check_constant_order_keys(order, statement, params);
  const GqlSkipLimit paging = evaluate_gql_skip_limit(statement, params, options);
  attach_gql_target_expressions(target, order, paging, options.max_rows, options.max_intermediate_bindings);
  result.stats.warnings = target.warnings;
  if (paging.has_limit && paging.limit == 0) {
    // Nothing to read: no read guard, no cursor.
    result.columns = statement_column_names(statement);
    return;
  }
  GraphRowPageResult page;
  {
    const ReadGuard guard = acquire_read_guard(runtime);
    page = execute_gql_graph_row_target(guard.view(), target);
  }
  for (IndexStateReport& report : page.index_state_reports) report_index_state(runtime, std::move(report));
  page.index_state_reports.clear();

  result.columns = page.columns.empty() ? statement_column_names(statement) : std::move(page.columns);
  result.rows = std::move(page.rows);
  result.next_cursor = std::move(page.next_cursor);
  GqlResultStats& s = result.stats;
  const GraphRowPageStats& ps = page.stats;
  s.rows_after_filter = ps.rows_after_filter;
  s.intermediate_bindings = ps.intermediate_bindings_peak;
  s.rows_matched = (ps.rows_after_filter == 0 && ps.intermediate_bindings_peak == 1)
                       ? 0
                       : std::max(ps.rows_after_filter, ps.intermediate_bindings_peak);
  for (std::string& w : page.warnings) s.warnings.push_back(std::move(w));

  // A page cut short by the row caps rather than by the statement's own LIMIT says so.
  const uint64_t cap = std::max<uint64_t>(std::min(options.max_rows, options.max_intermediate_bindings), 1);
  if (result.next_cursor && (!paging.has_limit || paging.limit > cap)) {
    const bool rows_cap = options.max_rows <= options.max_intermediate_bindings;
    const char* name = rows_cap ? "max_rows" : "max_intermediate_bindings";
    const uint64_t value = rows_cap ? options.max_rows : options.max_intermediate_bindings;
    s.warnings.push_back(
        order.empty()
            ? fmt::format("GQL result rows capped at {}={}", name, value)
            : fmt::format("GQL ORDER BY evaluated over capped rows at {}={}; ordered results may be incomplete",
                          name, value));
    if (!paging.has_limit) s.rows_matched = result.rows.size();
  }
}

void run_pipeline_statement(DatabaseRuntime& runtime, GqlReadTarget& target, GqlResult& result) {
  PipelinePageResult page;
  try {
    page = run_graph_pipeline_query(runtime, *target.pipeline());
  } catch (const EngineError& e) {
    throw translate_gql_engine_error(e, *target.statement);
  }
  result.columns = std::move(page.columns);
  result.rows = std::move(page.rows);
  result.next_cursor = std::move(page.next_cursor);
  GqlResultStats& s = result.stats;
  s.rows_after_filter = page.stats.rows_after_filter;
  s.intermediate_bindings = page.stats.intermediate_rows;
  s.rows_matched = std::max(page.stats.rows_after_filter, page.stats.intermediate_rows);
  s.db_hits = page.stats.db_hits;
  s.warnings = target.warnings;
  for (std::string& w : page.stats.warnings) s.warnings.push_back(std::move(w));
  std::sort(s.warnings.begin(), s.warnings.end());
  s.warnings.erase(std::unique(s.warnings.begin(), s.warnings.end()), s.warnings.end());
}

}  // namespace

GqlResult run_gql_statement(DatabaseRuntime& runtime, std::string_view text, const GqlParamMap& params,
                            const GqlRequestOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  GqlParseLimits limits;
  limits.max_query_bytes = options.max_query_bytes;
  limits.max_ast_depth = options.max_ast_depth;
  limits.max_literal_items = options.max_literal_items;
  // Until plan records exist a requested plan is refused rather than silently left out.
  if (options.include_plan) throw EngineError::invalid_operation("execute_gql include_plan is not available yet");
  GqlStatement parsed = parse_gql(text, limits);
  if (parsed.is_mutation) {
    throw EngineError::invalid_operation("execute_gql does not run mutation statements yet");
  }
  GqlReadTarget target = lower_match_patterns(analyze_gql_read_statement(std::move(parsed), params), params, options);
  GqlResult result;
  if (target.is_graph_row()) {
    run_graph_row_statement(runtime, target, params, options, result);
  } else {
    run_pipeline_statement(runtime, target, result);
  }
  result.stats.rows_returned = result.rows.size();
  if (options.profile) {
    if (target.is_graph_row()) result.stats.db_hits = result.stats.rows_matched;
    result.stats.elapsed_us = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
  }
  return result;
}

}  // namespace quarvelle
