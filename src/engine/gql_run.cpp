#include "engine/gql_run.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "gql/parser.h"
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

GqlParseLimits gql_parse_limits_of(const GqlRequestOptions& options) {
  GqlParseLimits limits;
  limits.max_query_bytes = options.max_query_bytes;
  limits.max_ast_depth = options.max_ast_depth;
  limits.max_literal_items = options.max_literal_items;
  return limits;
}

// The graph-row tail of a statement (ORDER BY, SKIP, LIMIT) attached to its target.
struct GqlGraphRowTail {
  std::vector<GqlOrderItem> order;
  GqlSkipLimit paging;
  bool limit_zero() const { return paging.has_limit && paging.limit == 0; }
};

GqlGraphRowTail attach_graph_row_tail(GqlReadTarget& target, const GqlParamMap& params,
                                      const GqlRequestOptions& options) {
  GqlReadAnalysis& statement = *target.statement;
  GqlGraphRowTail tail;
  tail.order = lower_gql_order_items(statement);
  check_constant_order_keys(tail.order, statement, params);
  tail.paging = evaluate_gql_skip_limit(statement, params, options);
  attach_gql_target_expressions(target, tail.order, tail.paging, options.max_rows, options.max_intermediate_bindings);
  return tail;
}

void run_graph_row_statement(DatabaseRuntime& runtime, GqlReadTarget& target, const GqlParamMap& params,
                             const GqlRequestOptions& options, GqlResult& result) {
  GqlReadAnalysis& statement = *target.statement;
  const GqlGraphRowTail tail = attach_graph_row_tail(target, params, options);
  const std::vector<GqlOrderItem>& order = tail.order;
  const GqlSkipLimit& paging = tail.paging;
  result.stats.warnings = target.warnings;
  if (tail.limit_zero()) {
    // Nothing to read: no read guard, no cursor.
    result.columns = statement_column_names(statement);
    if (options.include_plan) {
      result.plan = build_gql_plan_record(
          format_gql_target_plan(target, collect_gql_return_items(statement), order, options), options);
    }
    return;
  }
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

void run_pipeline_statement(DatabaseRuntime& runtime, GqlReadTarget& target, const GqlRequestOptions& options,
                            GqlResult& result) {
  PipelinePageResult page;
  try {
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
  s.rows_matched = std::max(page.stats.rows_after_filter, page.stats.intermediate_rows);
  s.db_hits = page.stats.db_hits;
  s.warnings = target.warnings;
  for (std::string& w : page.stats.warnings) s.warnings.push_back(std::move(w));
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

}  // namespace

GqlPlan explain_gql_statement(DatabaseRuntime& runtime, std::string_view text, const GqlParamMap& params,
                              const GqlRequestOptions& options) {
  GqlStatement parsed = parse_gql(text, gql_parse_limits_of(options));
  if (parsed.is_mutation) {
    throw EngineError::invalid_operation("explain_gql does not explain mutation statements yet");
  }
  GqlReadTarget target = lower_match_patterns(analyze_gql_read_statement(std::move(parsed), params), params, options);
  if (!target.is_graph_row()) return explain_gql_pipeline_target(runtime, target, options);
  const GqlGraphRowTail tail = attach_graph_row_tail(target, params, options);
  const std::vector<GqlReturnColumn> columns = collect_gql_return_items(*target.statement);
  if (tail.limit_zero()) {
    return build_gql_plan_record(format_gql_target_plan(target, columns, tail.order, options), options);
  }
  const ReadGuard guard = acquire_read_guard(runtime);
  return build_gql_plan_record(plan_gql_read_target(guard.view(), target, columns, tail.order, options), options);
}

GqlResult run_gql_statement(DatabaseRuntime& runtime, std::string_view text, const GqlParamMap& params,
                            const GqlRequestOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  GqlStatement parsed = parse_gql(text, gql_parse_limits_of(options));
  if (parsed.is_mutation) {
    throw EngineError::invalid_operation("execute_gql does not run mutation statements yet");
  }
  GqlReadTarget target =
      lower_match_patterns(analyze_gql_read_statement(std::move(parsed), params), params, options, options.include_plan);
  GqlResult result;
  if (target.is_graph_row()) {
    run_graph_row_statement(runtime, target, params, options, result);
  } else {
    run_pipeline_statement(runtime, target, options, result);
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
