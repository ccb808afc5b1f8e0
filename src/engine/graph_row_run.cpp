#include "engine/graph_row_run.h"

#include <memory>
#include <string>
#include <utility>

#include "engine/graph_row_page_cache.h"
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

GraphRowPageResult run_kept_graph_row_page(DatabaseRuntime& runtime, const ReadGuard& guard, GraphRowQuery&& request,
                                           const CheckedGraphRowCursor& checked, bool flat_rows) {
  // A recorded plan describes one run: such requests are lowered and planned afresh.
  const bool reusable = !request.options.include_plan;
  std::string key = reusable ? graph_row_page_key(request) : std::string();
  const uint64_t key_hash = reusable ? graph_row_page_key_hash(key) : 0;
  std::unique_ptr<GraphRowPreparedPage> prepared =
      reusable ? runtime.graph_row_pages->take(key, key_hash, request.options, guard.shared_view()) : nullptr;
  if (prepared) {
    // The request differs from the kept one in its cursor alone, which is all that lowering's
    // first check reads that the kept request did not pass.
    check_graph_row_page_request(
        request.page, GraphRowCursorLimits{request.options.max_page_limit, request.options.max_cursor_bytes});
    prepared->lowered.page = std::move(request.page);
  } else {
    prepared = std::make_unique<GraphRowPreparedPage>();
    prepared->key = std::move(key);
    prepared->key_hash = key_hash;
    prepared->options = request.options;
    prepared->lowered = lower_graph_row_request(std::move(request));
  }
  prepared->view = guard.shared_view();
  // Set on every run: a kept page serves every caller of the same request, flat or not.
  prepared->lowered.flat_rows = flat_rows;
  GraphRowPageResult result = execute_graph_row_page(guard.view(), prepared->lowered, checked, &prepared->plan);
  if (reusable) runtime.graph_row_pages->keep(std::move(prepared));
  return result;
}

void key_graph_row_page_entry(GraphRowPageEntryRef& entry, const GraphRowQuery& request) {
  if (!entry.key.empty()) return;
  entry.key = graph_row_page_key(request);
  entry.key_hash = graph_row_page_key_hash(entry.key);
}

GraphRowPageResult run_kept_graph_row_page(DatabaseRuntime& runtime, const ReadGuard& guard, const GraphRowQuery& request,
                                           GraphPageRequest page, GraphRowPageEntryRef& entry,
                                           const CheckedGraphRowCursor& checked, bool flat_rows) {
  const std::shared_ptr<const ReadView>& view = guard.shared_view();
  GraphRowPageCache& cache = *runtime.graph_row_pages;
  std::unique_ptr<GraphRowPreparedPage> prepared = entry.ticket != 0 ? cache.take(entry.ticket, view) : nullptr;
  // Another run of the same request may have kept it under a ticket of its own.
  if (!prepared) prepared = cache.take(entry.key, entry.key_hash, request.options, view);
  if (prepared) {
    check_graph_row_page_request(
        page, GraphRowCursorLimits{request.options.max_page_limit, request.options.max_cursor_bytes});
    prepared->lowered.page = std::move(page);
  } else {
    GraphRowQuery paged = request;
    paged.page = std::move(page);
    prepared = std::make_unique<GraphRowPreparedPage>();
    prepared->key = entry.key;
    prepared->key_hash = entry.key_hash;
    prepared->options = request.options;
    prepared->lowered = lower_graph_row_request(std::move(paged));
  }
  prepared->view = view;
  // Set on every run: a kept page serves every caller of the same request, flat or not.
  prepared->lowered.flat_rows = flat_rows;
  GraphRowPageResult result = execute_graph_row_page(guard.view(), prepared->lowered, checked, &prepared->plan);
  entry.ticket = cache.keep(std::move(prepared));
  return result;
}

namespace {

void forward_index_reports(DatabaseRuntime& runtime, GraphRowPageResult& result) {
  for (IndexStateReport& report : result.index_state_reports) report_index_state(runtime, std::move(report));
  result.index_state_reports.clear();
}

}  // namespace

GraphRowPageResult run_graph_row_query(DatabaseRuntime& runtime, const GraphRowQuery& request,
                                       std::optional<std::string> cursor, GraphRowPageMemo& memo, bool flat_rows,
                                       KeptPageCursor from) {
  // The token the caller sent back as it was given: taken with the fields it was made from.
  std::optional<IssuedGraphRowCursor> issued;
  if (from == KeptPageCursor::Issued) issued = std::exchange(memo.issued, std::nullopt);
  if (issued) cursor = std::move(issued->token);
  if (request.options.include_plan) {
    GraphRowQuery paged = request;
    paged.page.cursor = std::move(cursor);
    return run_graph_row_query(runtime, std::move(paged), flat_rows);
  }
  GraphPageRequest page{request.page.skip, request.page.limit, std::move(cursor)};
  const GraphRowCursorLimits limits{request.options.max_page_limit, request.options.max_cursor_bytes};
  std::optional<GraphRowCursor> decoded;
  if (issued) {
    // The checks decoding makes before reading a token; the rest hold for one the encoder made
    // under the same limits, whose fields are what decoding would give.
    check_graph_row_page_request(page, limits);
    decoded = std::move(issued->fields);
  } else {
    decoded = decode_graph_row_cursor(page, limits, memo.issued);
  }
  key_graph_row_page_entry(memo.entry, request);
  GraphRowPageResult result;
  {
    const ReadGuard guard = acquire_read_guard(runtime);
    const CheckedGraphRowCursor checked =
        check_graph_row_cursor_request(std::move(decoded), page, request.at_epoch, wall_clock_now_ms());
    result = run_kept_graph_row_page(runtime, guard, request, std::move(page), memo.entry, checked, flat_rows);
  }
  if (result.next_cursor && result.next_cursor_fields) {
    memo.issued = IssuedGraphRowCursor{*result.next_cursor, std::move(*result.next_cursor_fields)};
  }
  forward_index_reports(runtime, result);
  return result;
}

GraphRowPageResult run_graph_row_query(DatabaseRuntime& runtime, GraphRowQuery&& request, bool flat_rows) {
  const GraphRowCursorLimits limits{request.options.max_page_limit, request.options.max_cursor_bytes};
  const std::optional<GraphRowCursor> cursor = decode_graph_row_cursor(request.page, limits);
  GraphRowPageResult result;
  {
    const ReadGuard guard = acquire_read_guard(runtime);
    const CheckedGraphRowCursor checked =
        check_graph_row_cursor_request(cursor, request.page, request.at_epoch, wall_clock_now_ms());
    result = run_kept_graph_row_page(runtime, guard, std::move(request), checked, flat_rows);
  }
  forward_index_reports(runtime, result);
  return result;
}

GraphRowExplain run_graph_row_explain(DatabaseRuntime& runtime, const GraphRowQuery& request) {
  return explain_request(runtime, request);
}

GraphRowExplain run_graph_row_explain(DatabaseRuntime& runtime, GraphRowQuery&& request) {
  return explain_request(runtime, std::move(request));
}

}  // namespace quarvelle
