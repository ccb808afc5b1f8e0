#include "engine/graph_row_run.h"

#include <utility>

#include "graph_row/cursor.h"
#include "graph_row_ir/lowered_query.h"
#include "graph_row_plan/prepare.h"
#include "read/prune_cutoff.h"

namespace quarvelle {

namespace {

template <class Request>
GraphRowExplain explain_request(DatabaseRuntime& runtime, Request&& request) {
  const GraphRowCursorLimits limits{request.options.max_page_limit, request.options.max_cursor_bytes};
  const std::optional<GraphRowCursor> cursor = decode_graph_row_cursor(request.page, limits);
  const ReadGuard guard = acquire_read_guard(runtime);
  const CheckedGraphRowCursor checked =
      check_graph_row_cursor_request(cursor, request.page, request.at_epoch, wall_clock_now_ms());
  const LoweredGraphRowQuery lowered = lower_graph_row_request(std::forward<Request>(request));
  return prepare_graph_row_plan(guard.view(), lowered, checked);
}

}  // namespace

GraphRowPageResult run_graph_row_query(DatabaseRuntime& runtime, GraphRowQuery&& request) {
  const GraphRowCursorLimits limits{request.options.max_page_limit, request.options.max_cursor_bytes};
  const std::optional<GraphRowCursor> cursor = decode_graph_row_cursor(request.page, limits);
  GraphRowPageResult result;
  {
    const ReadGuard guard = acquire_read_guard(runtime);
    const CheckedGraphRowCursor checked =
        check_graph_row_cursor_request(cursor, request.page, request.at_epoch, wall_clock_now_ms());
    const LoweredGraphRowQuery lowered = lower_graph_row_request(std::move(request));
    result = execute_graph_row_page(guard.view(), lowered, checked);
  }
  for (IndexStateReport& report : result.index_state_reports) report_index_state(runtime, std::move(report));
  result.index_state_reports.clear();
  return result;
}

GraphRowExplain run_graph_row_explain(DatabaseRuntime& runtime, const GraphRowQuery& request) {
  return explain_request(runtime, request);
}

GraphRowExplain run_graph_row_explain(DatabaseRuntime& runtime, GraphRowQuery&& request) {
  return explain_request(runtime, std::move(request));
}

}  // namespace quarvelle
