/*
 * Explains a graph pipeline request by one of two roads, chosen by the same test a run uses.
 * Requests that fit the graph-row shape are lowered and planned there, while the others are
 * validated as native pipelines and either planned or, when profiling, executed for their plan. On
 * both roads the request's shape and cursor are handled before the read guard is taken, and the
 * paging checks that follow use the state decoded from that cursor.
 */
#include "engine/pipeline_explain.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "engine/pipeline_run.h"
#include "graph_row/cursor.h"
#include "graph_row_ir/lowered_query.h"
#include "graph_row_plan/prepare.h"
#include "pipeline_exec/pipeline_explain.h"
#include "pipeline_exec/pipeline_run.h"
#include "pipeline_ir/pipeline_shape.h"
#include "pipeline_ir/validate.h"
#include "read/prune_cutoff.h"

namespace quarvelle {

namespace {

// Planned by the graph-row planner and never executed, whatever `profile` says.
GraphPipelineExplain explain_graph_row_backed(DatabaseRuntime& runtime, const GraphPipelineQuery& request) {
  const GraphPipelineOptions& options = request.options;
  // Shaping and decoding need no view, so a malformed cursor is refused before the guard is taken.
  GraphRowBackedRequest backed = graph_row_backed_request(request);
  const ReadGuard guard = acquire_read_guard(runtime);
  const CheckedGraphRowCursor checked =
      check_graph_row_cursor_request(backed.cursor, backed.query.page, backed.query.at_epoch, wall_clock_now_ms());
  // The limit applies to the skip carried by the cursor too: an original skip of 500 under a
  // max_skip of 100 throws.
  check_pipeline_cursor_original_skip(checked, options);
  // Moves the query out, so the checks that read its page and epoch have to come first.
  const LoweredGraphRowQuery lowered = lower_graph_row_request(std::move(backed.query));
  GraphRowExplain plan = prepare_graph_row_plan(guard.view(), lowered, checked);
  // No statistics are passed, because nothing ran.
  return build_graph_row_backed_pipeline_explain(options, std::move(plan), std::nullopt);
}

GraphPipelineExplain explain_native(DatabaseRuntime& runtime, const GraphPipelineQuery& request) {
  // A local copy that can be altered below without touching the caller's request.
  ValidatedGraphPipeline pipeline = validate_graph_pipeline(request, BindingSchema{}, 0);
  std::optional<GraphPipelineCursor> cursor;
  if (request.page.cursor) {
    cursor = decode_logical_pipeline_cursor(*request.page.cursor, request.options.max_cursor_bytes);
  }
  const ReadGuard guard = acquire_read_guard(runtime);
  PipelinePageState state = check_pipeline_cursor_paging(std::move(cursor), request.page.skip, request.at_epoch,
                                                         request.options.max_skip, wall_clock_now_ms());
  // An explain always asks for the plan, whatever the request said.
  pipeline.options.include_plan = true;
  if (!pipeline.options.profile) return plan_graph_pipeline(guard.view(), pipeline, std::move(state));
  // The profiled run's rows and its index-state reports are dropped with its page.
  PipelinePageResult page = finish_pipeline_page(guard.view(), pipeline, std::move(state));
  // Guards the dereference below, which needs a plan to be present.
  if (!page.plan) throw EngineError::invalid_operation("graph pipeline explain did not produce a plan");
  return std::move(*page.plan);
}

}  // namespace

GraphPipelineExplain explain_graph_pipeline_request(DatabaseRuntime& runtime, const GraphPipelineQuery& request) {
  if (pipeline_runs_graph_row_backed(request)) return explain_graph_row_backed(runtime, request);
  return explain_native(runtime, request);
}

}  // namespace quarvelle
