/*
 * Turns a parsed read statement into one page of rows or into a plan. The statement is analysed
 * and lowered to a target, whose kind picks the path: a graph-row target gets its order and paging
 * attached here, while a pipeline target is handed over whole. A graph-row page with rows to read
 * and no plan asked for goes through the store in `runtime.gql_statements`: the first run fills
 * it, and run_kept_gql_statement looks later pages up there. Graph-row results are filled in after
 * the read guard is released. finish_gql_result comes last, because it counts the rows.
 */
#include "engine/gql_run.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "gql/parser.h"
#include "gql_exec_plan/gql_statement_cache.h"
#include "gql_exec_plan/gql_target_run.h"
#include "gql_lower/order_lowering.h"
#include "gql_lower/read_lowering.h"
#include "gql_sema/read_analysis.h"
#include "graph_row/cursor.h"
#include "graph_row_exec/page_execution.h"
#include "graph_row_ir/lowered_query.h"
#include "engine/pipeline_explain.h"
#include "engine/pipeline_run.h"
#include "gql_exec_plan/gql_pipeline_plan.h"
#include "read/prune_cutoff.h"

namespace quarvelle {

namespace {

std::vector<std::string> statement_column_names(const GqlReadAnalysis& statement) {
  return return_output_names(statement.return_outputs);
}

// Fills `order` and returns the paging although both are also attached to the target: callers need
// them again for the LIMIT 0 test, the plan and the wording of the cap warning.
GqlSkipLimit attach_graph_row_tail(GqlReadTarget& target, std::vector<GqlOrderItem>& order,
                                   const GqlParamMap& params, const GqlRequestOptions& options) {
  GqlReadAnalysis& statement = *target.statement;
  order = lower_gql_order_items(statement);
  check_constant_order_keys(order, statement, params);
  GqlSkipLimit paging = evaluate_gql_skip_limit(statement, params, options);
  attach_gql_target_expressions(target, order, paging, options.max_rows, options.max_intermediate_bindings);
  return paging;
}

// `limit` counts only together with has_limit, so a statement without LIMIT does not take the
// shortcut for empty results.
bool is_limit_zero(const GqlSkipLimit& paging) { return paging.has_limit && paging.limit == 0; }

// The rows and statistics of one graph-row page, with the warning of a page that the row caps
// rather than the statement's own LIMIT cut short.
void take_graph_row_page(DatabaseRuntime& runtime, GraphRowPageResult page, const GqlReadTarget& target,
                         bool ordered, const GqlSkipLimit& paging, const GqlRequestOptions& options,
                         GqlResult& result) {
  for (IndexStateReport& report : page.index_state_reports) report_index_state(runtime, std::move(report));
  // The loop moved the reports out, so the emptied shells are removed.
  page.index_state_reports.clear();

  // A page may come without column names; the statement's return names then stand in, so that even
  // a page without rows has its header.
  result.columns = page.columns.empty() ? statement_column_names(*target.statement) : std::move(page.columns);
  result.rows = std::move(page.rows);
  result.next_cursor = std::move(page.next_cursor);
  GqlResultStats& s = result.stats;
  s.warnings = target.warnings;
  const GraphRowPageStats& ps = page.stats;
  s.rows_after_filter = ps.rows_after_filter;
  s.intermediate_bindings = ps.intermediate_bindings_peak;
  // A peak of one binding with no row past the filter counts as no match. Otherwise the larger
  // figure wins: 0 rows and a peak of 5 give 5, 3 rows and a peak of 1 give 3.
  s.rows_matched = (ps.rows_after_filter == 0 && ps.intermediate_bindings_peak == 1)
                       ? 0
                       : std::max(ps.rows_after_filter, ps.intermediate_bindings_peak);
  for (std::string& w : page.warnings) s.warnings.push_back(std::move(w));

  // The smaller option caps the page, and a cap of 0 is treated as 1. With max_rows 100 and
  // max_intermediate_bindings 1000, LIMIT 50 gives no warning even if a cursor follows, while
  // LIMIT 500 with a cursor warns about max_rows=100.
  const uint64_t cap = std::max<uint64_t>(std::min(options.max_rows, options.max_intermediate_bindings), 1);
  if (result.next_cursor && (!paging.has_limit || paging.limit > cap)) {
    // On a tie max_rows is the one named. The message shows the option as it was set, not the cap
    // raised to 1.
    const bool rows_cap = options.max_rows <= options.max_intermediate_bindings;
    const char* name = rows_cap ? "max_rows" : "max_intermediate_bindings";
    const uint64_t value = rows_cap ? options.max_rows : options.max_intermediate_bindings;
    s.warnings.push_back(
        ordered ? fmt::format("GQL ORDER BY evaluated over capped rows at {}={}; ordered results may be incomplete",
                              name, value)
                : fmt::format("GQL result rows capped at {}={}", name, value));
    // Without a LIMIT a capped page reports only what it returns: a peak of 900 bindings with 100
    // rows ends as 100. With a LIMIT above the cap the figure computed earlier stays.
    if (!paging.has_limit) s.rows_matched = result.rows.size();
  }
}

// One page of a prepared statement; `page` is its own page with the caller's cursor.
void run_prepared_graph_row_page(DatabaseRuntime& runtime, const GqlPreparedRead& read, const GraphPageRequest& page,
                                 const GqlRequestOptions& options, GqlResult& result) {
  // Declared outside the block so that the rows outlive the guard, which is held only for planning
  // and reading.
  GraphRowPageResult rows;
  {
    const ReadGuard guard = acquire_read_guard(runtime);
    // The plan belongs to this run alone until keep_plan hands it back. If the execution throws,
    // it is destroyed here and not returned to the store.
    std::unique_ptr<GqlPagePlan> plan = runtime.gql_statements->take_plan(read, guard.shared_view());
    rows = execute_gql_graph_row_page(guard.view(), read.target, read.lowered, page, &plan->plan);
    runtime.gql_statements->keep_plan(read, std::move(plan));
  }
  take_graph_row_page(runtime, std::move(rows), read.target, !read.order.empty(), read.paging, options, result);
}

// A graph-row statement with its plan, or with LIMIT 0 (nothing to read, so nothing worth keeping).
void run_graph_row_statement(DatabaseRuntime& runtime, GqlReadTarget& target, const std::vector<GqlOrderItem>& order,
                             const GqlSkipLimit& paging, const GqlRequestOptions& options, GqlResult& result) {
  GqlReadAnalysis& statement = *target.statement;
  if (is_limit_zero(paging)) {
    // Nothing to read: no read guard, no cursor.
    result.stats.warnings = target.warnings;
    result.columns = statement_column_names(statement);
    if (options.include_plan) {
      // Formatted from the target alone, as there is no view on this path to plan over.
      result.plan = build_gql_plan_record(
          format_gql_target_plan(target, collect_gql_return_items(statement), order, options), options);
    }
    return;
  }
  // Outlives the guard's block, so that the result is filled in without holding the view.
  GraphRowPageResult page;
  {
    const ReadGuard guard = acquire_read_guard(runtime);
    // The plan describes the very view the rows are read from.
    if (options.include_plan) {
      result.plan = build_gql_plan_record(
          plan_gql_read_target(guard.view(), target, collect_gql_return_items(statement), order, options), options);
    }
    page = execute_gql_graph_row_target(guard.view(), target);
  }
  take_graph_row_page(runtime, std::move(page), target, !order.empty(), paging, options, result);
}

// Prepares a lowered graph-row target for this and later pages and keeps it; the cursor leaves
// the target for `page`, so what is kept serves every page of the statement.
std::shared_ptr<const GqlPreparedRead> prepare_graph_row_read(DatabaseRuntime& runtime, std::string_view text,
                                                              GqlReadTarget target, std::vector<GqlOrderItem> order,
                                                              const GqlSkipLimit& paging,
                                                              std::shared_ptr<const GqlParamMap> params,
                                                              const GqlRequestOptions& options, GraphPageRequest& page) {
  GraphRowQuery& query = target.graph_row()->query;
  // Copied before the cursor is cleared; in the reverse order the caller's page would lose its
  // place.
  page = query.page;
  query.page.cursor.reset();
  // The cursor is checked first, as lowering the query with it would.
  check_graph_row_page_request(page, GraphRowCursorLimits{query.options.max_page_limit, query.options.max_cursor_bytes});
  // Has to come before `target` is moved into the prepared read. `query` refers into that target
  // and is not used after the move either.
  LoweredGraphRowQuery lowered = normalize_gql_graph_row_target(target);
  auto read = std::make_shared<const GqlPreparedRead>(
      GqlPreparedRead{std::move(target), std::move(order), paging, std::move(lowered)});
  // Handed to the store before its first page runs, so a failure of that page does not undo it.
  // The shared pointer returned keeps the read alive for this run whatever the store does with it.
  runtime.gql_statements->keep(text, std::move(params), options, read);
  return read;
}

void run_pipeline_statement(DatabaseRuntime& runtime, GqlReadTarget& target, const GqlRequestOptions& options,
                            GqlResult& result) {
  PipelinePageResult page;
  try {
    // Only the run is inside the try: its engine errors are translated against the statement,
    // which `target` must therefore still own.
    page = run_graph_pipeline_query(runtime, *target.pipeline());
  } catch (const EngineError& e) {
    throw translate_gql_engine_error(e, *target.statement);
  }
  // The plan of the run that produced the rows; the pipeline is not explained a second time.
  if (options.include_plan && page.plan) result.plan = build_gql_target_notes(target, *page.plan, options);
  result.columns = std::move(page.columns);
  result.rows = std::move(page.rows);
  result.next_cursor = std::move(page.next_cursor);
  GqlResultStats& s = result.stats;
  s.rows_after_filter = page.stats.rows_after_filter;
  s.intermediate_bindings = page.stats.intermediate_rows;
  // Unlike a graph-row page, a single intermediate row counts here: 0 rows after the filter and 1
  // intermediate row give 1.
  s.rows_matched = std::max(page.stats.rows_after_filter, page.stats.intermediate_rows);
  s.db_hits = page.stats.db_hits;
  s.warnings = target.warnings;
  for (std::string& w : page.stats.warnings) s.warnings.push_back(std::move(w));
  // std::unique removes only neighbouring duplicates, so the sort must come first: b, a, b becomes
  // a, b. The warnings lose their original order by this.
  std::sort(s.warnings.begin(), s.warnings.end());
  s.warnings.erase(std::unique(s.warnings.begin(), s.warnings.end()), s.warnings.end());
}

// The one place a pipeline target's plan comes from: the pipeline explain of the target, which
// takes its own read view and runs the pipeline only with profile.
GqlPlan explain_gql_pipeline_target(DatabaseRuntime& runtime, const GqlReadTarget& target,
                                    const GqlRequestOptions& options) {
  GraphPipelineExplain explain;
  try {
    explain = explain_graph_pipeline_request(runtime, *target.pipeline());
  } catch (const EngineError& e) {
    throw translate_gql_engine_error(e, *target.statement);
  }
  return build_gql_target_notes(target, explain, options);
}

// The run's profile figures, once its rows are in.
void finish_gql_result(const std::chrono::steady_clock::time_point started, bool graph_row,
                       const GqlRequestOptions& options, GqlResult& result) {
  result.stats.rows_returned = result.rows.size();
  if (options.profile) {
    // Graph-row pages bring no count of their own, so rows_matched stands in, after any correction
    // for a capped page. A pipeline has already set its own db_hits, which must not be
    // overwritten.
    if (graph_row) result.stats.db_hits = result.stats.rows_matched;
    result.stats.elapsed_us = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
  }
}

}  // namespace

GqlPlan explain_gql_statement(DatabaseRuntime& runtime, GqlStatement parsed, const GqlParamMap& params,
                              const GqlRequestOptions& options) {
  if (parsed.is_mutation) {
    throw EngineError::invalid_operation("explain_gql does not explain mutation statements yet");
  }
  GqlReadTarget target = lower_match_patterns(analyze_gql_read_statement(std::move(parsed), params), params, options);
  // Has to come before the tail is attached, which is done for graph-row targets only.
  if (!target.is_graph_row()) return explain_gql_pipeline_target(runtime, target, options);
  std::vector<GqlOrderItem> order;
  const GqlSkipLimit paging = attach_graph_row_tail(target, order, params, options);
  const std::vector<GqlReturnColumn> columns = collect_gql_return_items(*target.statement);
  if (is_limit_zero(paging)) {
    return build_gql_plan_record(format_gql_target_plan(target, columns, order, options), options);
  }
  // Taken only after lowering and paging are done, so the view is held just while the plan is
  // made.
  const ReadGuard guard = acquire_read_guard(runtime);
  return build_gql_plan_record(plan_gql_read_target(guard.view(), target, columns, order, options), options);
}

// An empty result is not a failure: it tells the caller to parse the statement and use
// run_gql_statement.
std::optional<GqlResult> run_kept_gql_statement(DatabaseRuntime& runtime, std::string_view text,
                                                const std::shared_ptr<const GqlParamMap>& params,
                                                const GqlRequestOptions& options) {
  // Statements run with a plan are not kept, so the lookup is skipped.
  if (options.include_plan) return std::nullopt;
  const auto started = std::chrono::steady_clock::now();
  const std::shared_ptr<const GqlPreparedRead> read = runtime.gql_statements->find(text, params, options);
  if (!read) return std::nullopt;
  // A copy, because the kept read is const and may be shared with other runs. Its own cursor was
  // cleared when it was prepared, so the caller's is put into the copy. Only graph-row targets are
  // prepared here, hence the unchecked graph_row().
  GraphPageRequest page = read->target.graph_row()->query.page;
  page.cursor = options.cursor;
  GqlResult result;
  run_prepared_graph_row_page(runtime, *read, page, options, result);
  finish_gql_result(started, true, options, result);
  return result;
}

GqlResult run_gql_statement(DatabaseRuntime& runtime, std::string_view text, GqlStatement parsed,
                            const std::shared_ptr<const GqlParamMap>& shared_params, const GqlRequestOptions& options) {
  // The statement arrives parsed, so elapsed_us covers analysis, lowering and the run but not the
  // parsing.
  const auto started = std::chrono::steady_clock::now();
  const GqlParamMap& params = *shared_params;
  if (parsed.is_mutation) {
    throw EngineError::invalid_operation("execute_gql does not run mutation statements yet");
  }
  GqlReadTarget target =
      lower_match_patterns(analyze_gql_read_statement(std::move(parsed), params), params, options, options.include_plan);
  GqlResult result;
  // Read now because `target` may be moved away below, while finish_gql_result still needs the
  // answer.
  const bool graph_row = target.is_graph_row();
  if (!graph_row) {
    run_pipeline_statement(runtime, target, options, result);
  } else {
    std::vector<GqlOrderItem> order;
    const GqlSkipLimit paging = attach_graph_row_tail(target, order, params, options);
    // Neither case is kept prepared: a plan request is not served from the store, and LIMIT 0
    // reads nothing.
    if (options.include_plan || is_limit_zero(paging)) {
      run_graph_row_statement(runtime, target, order, paging, options, result);
    } else {
      GraphPageRequest page;
      const std::shared_ptr<const GqlPreparedRead> read =
          prepare_graph_row_read(runtime, text, std::move(target), std::move(order), paging, shared_params,
                                 options, page);
      // `target` and `order` have been moved from by now; the run uses only `read` and `page`.
      run_prepared_graph_row_page(runtime, *read, page, options, result);
    }
  }
  finish_gql_result(started, graph_row, options, result);
  return result;
}

}  // namespace quarvelle
