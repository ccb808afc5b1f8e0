#include "engine/pipeline_run.h"

#include "engine/pipeline_request_cache.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/graph_row_page_cache.h"
#include "engine/graph_row_run.h"
#include "engine/pipeline_request_cache.h"
#include "graph_row/cursor.h"
#include "graph_row_exec/page_execution.h"
#include "graph_row_ir/lowered_query.h"
#include "pipeline_exec/pipeline_explain.h"
#include "pipeline_exec/pipeline_run.h"
#include "pipeline_ir/pipeline_shape.h"
#include "pipeline_ir/pipeline_text.h"
#include "pipeline_ir/validate.h"
#include "read/prune_cutoff.h"

namespace quarvelle {

namespace {

void forward_reports(DatabaseRuntime& runtime, std::vector<IndexStateReport>& reports) {
  for (IndexStateReport& report : reports) report_index_state(runtime, std::move(report));
  reports.clear();
}

// The graph-row page presented as a pipeline page; `flat` tells whether its rows came flat.
PipelinePageResult graph_row_backed_page(GraphRowPageResult page, bool flat) {
  PipelinePageResult out;
  GraphPipelineStats& s = out.stats;
  s.elapsed_us = page.stats.elapsed_us;
  s.warnings = std::move(page.warnings);
  s.rows_returned = page.stats.rows_returned;
  s.rows_entered_pipeline = 1;
  s.rows_after_filter = page.stats.rows_after_filter;
  s.intermediate_rows = page.stats.intermediate_bindings_peak;
  s.pipeline_rows_materialized = page.stats.rows_seen_for_page;
  s.db_hits = page.stats.db_hits;
  s.effective_at_epoch = page.effective_at_epoch;
  out.columns = std::move(page.columns);
  out.rows = std::move(page.rows);
  out.rows_flat = flat;
  out.flat_rows = std::move(page.flat_rows);
  out.flat_row_count = page.flat_row_count;
  out.next_cursor = std::move(page.next_cursor);
  return out;
}

PipelinePageResult finish_graph_row_backed(DatabaseRuntime& runtime, const GraphPipelineOptions& options,
                                           GraphRowPageResult page, bool flat) {
  if (page.stats.rows_after_filter > options.max_pipeline_rows) {
    throw EngineError::invalid_operation(
        fmt::format("graph pipeline exceeded max_pipeline_rows {}", options.max_pipeline_rows));
  }
  page.next_cursor = encode_pipeline_cursor(page.next_cursor, options.max_cursor_bytes);
  forward_reports(runtime, page.index_state_reports);
  std::optional<GraphRowExplain> plan = std::move(page.plan);
  PipelinePageResult out = graph_row_backed_page(std::move(page), flat);
  if (plan) out.plan = build_graph_row_backed_pipeline_explain(options, std::move(*plan), out.stats);
  return out;
}

PipelinePageResult run_graph_row_backed(DatabaseRuntime& runtime, const GraphPipelineQuery& request) {
  const GraphPipelineOptions& options = request.options;
  GraphRowBackedRequest backed = graph_row_backed_request(request);
  GraphRowPageResult page;
  {
    const ReadGuard guard = acquire_read_guard(runtime);
    const CheckedGraphRowCursor checked = check_graph_row_cursor_request(
        backed.cursor, backed.query.page, backed.query.at_epoch, wall_clock_now_ms());
    check_pipeline_cursor_original_skip(checked, options);
    page = run_kept_graph_row_page(runtime, guard, std::move(backed.query), checked);
  }
  return finish_graph_row_backed(runtime, options, std::move(page), false);
}

// The same over the graph-row form the memo keeps (made on the first run), which is neither
// shaped, copied nor keyed again. Its rows come flat, as the graph-row road gives them to the
// same caller: no vector is made per row.
PipelinePageResult run_graph_row_backed(DatabaseRuntime& runtime, const GraphPipelineQuery& request,
                                        const std::optional<std::string>& cursor, PipelinePageMemo& memo) {
  const GraphPipelineOptions& options = request.options;
  if (!memo.graph_row) {
    memo.graph_row = check_pipeline_shape(request);
    key_graph_row_page_entry(memo.graph_row_entry, *memo.graph_row);
  }
  const GraphRowQuery& query = *memo.graph_row;
  const GraphRowCursorLimits limits{query.options.max_page_limit, query.options.max_cursor_bytes};
  GraphPageRequest paged{query.page.skip, query.page.limit, std::nullopt};
  std::optional<IssuedGraphRowCursor> issued = std::exchange(memo.issued, std::nullopt);
  // The wrapper the last page gave holds the graph-row token it was made of.
  if (issued && cursor && *cursor == memo.issued_wrapped) {
    paged.cursor = issued->token;
  } else {
    paged.cursor = decode_pipeline_cursor(cursor, options.max_cursor_bytes);
  }
  std::optional<GraphRowCursor> decoded = decode_graph_row_cursor(paged, limits, issued);
  GraphRowPageResult page;
  {
    const ReadGuard guard = acquire_read_guard(runtime);
    const CheckedGraphRowCursor checked =
        check_graph_row_cursor_request(std::move(decoded), paged, query.at_epoch, wall_clock_now_ms());
    check_pipeline_cursor_original_skip(checked, options);
    page = run_kept_graph_row_page(runtime, guard, query, std::move(paged), memo.graph_row_entry, checked, true);
  }
  if (page.next_cursor && page.next_cursor_fields) {
    issued = IssuedGraphRowCursor{*page.next_cursor, std::move(*page.next_cursor_fields)};
  }
  PipelinePageResult out = finish_graph_row_backed(runtime, options, std::move(page), true);
  if (issued && out.next_cursor) {
    memo.issued_wrapped = *out.next_cursor;
    memo.issued = std::move(issued);
  }
  return out;
}

// Whether the terminal ORDER BY names a RETURN alias that is not the pattern alias of the same
// name. Graph-row ORDER BY reads pattern aliases only, so such a pipeline runs natively, where
// ORDER BY reads the projected columns; refusing it on one road while the other answers it
// would make the choice of road visible.
bool order_reads_projected_alias(const GraphPipelineQuery& request) {
  const GraphProjectStage& ret = *request.stages[1].project();
  std::vector<std::string_view> renamed;
  for (const GraphProjectItem& item : ret.items.items) {
    if (!item.alias) continue;
    if (item.expr.kind == GraphRowExpr::Kind::Binding && item.expr.text == *item.alias) continue;
    renamed.push_back(*item.alias);
  }
  if (renamed.empty()) return false;
  std::vector<const GraphRowExpr*> stack;
  for (const GraphOrderItem& o : ret.order_by) stack.push_back(&o.expr);
  while (!stack.empty()) {
    const GraphRowExpr* e = stack.back();
    stack.pop_back();
    switch (e->kind) {
      case GraphRowExpr::Kind::Binding:
      case GraphRowExpr::Kind::Property:
      case GraphRowExpr::Kind::NodeField:
      case GraphRowExpr::Kind::EdgeField:
      case GraphRowExpr::Kind::PathField:
        if (std::find(renamed.begin(), renamed.end(), e->text) != renamed.end()) return true;
        break;
      default:
        break;
    }
    for (const GraphRowExpr& c : e->children) stack.push_back(&c);
  }
  return false;
}

// The validated form of a request, and the database's kept entry for it when it may be kept (see
// PipelineRequestCache), keyed by its structural text without the cursor; the cursor is decoded
// and checked against the view afterwards as for any request. A request asking for its plan is
// validated as it stands (its explain tells whether a cursor came with it), and one whose text
// does not tell every value apart (a NaN prints alike whatever its bits, a pipeline nested past
// the bound prints short) is never kept.
struct ValidatedRequest {
  std::shared_ptr<const ValidatedGraphPipeline> pipeline;
  // Null when the request is not kept.
  std::unique_ptr<KeptPipelineRequest> kept;
};

// The key a request without its cursor is kept by; empty when it is never kept.
std::string pipeline_request_key(const GraphPipelineQuery& uncursored) {
  if (!pipeline_nesting_within_bound(uncursored)) return {};
  std::string key = pipeline_query_text(uncursored);
  if (key.find("NaN") != std::string::npos) key.clear();
  return key;
}

// `uncursored` is the request without its cursor and `key` its pipeline_request_key. The key
// holds the whole request text (every id of a long list): it is copied only into a new entry,
// never for a page that finds its request kept.
ValidatedRequest validated_pipeline_of(DatabaseRuntime& runtime, const GraphPipelineQuery& uncursored,
                                       const std::string& key) {
  if (!key.empty()) {
    if (std::unique_ptr<KeptPipelineRequest> kept = runtime.pipeline_requests->take(key)) {
      std::shared_ptr<const ValidatedGraphPipeline> pipeline = kept->pipeline;
      return {std::move(pipeline), std::move(kept)};
    }
  }
  auto pipeline =
      std::make_shared<const ValidatedGraphPipeline>(validate_graph_pipeline(uncursored, BindingSchema{}, 0));
  if (key.empty()) return {std::move(pipeline), nullptr};
  auto kept = std::make_unique<KeptPipelineRequest>();
  kept->key = key;
  kept->pipeline = pipeline;
  return {std::move(pipeline), std::move(kept)};
}

ValidatedRequest validated_pipeline_of(DatabaseRuntime& runtime, const GraphPipelineQuery& request) {
  if (request.options.include_plan) {
    return {std::make_shared<const ValidatedGraphPipeline>(validate_graph_pipeline(request, BindingSchema{}, 0)),
            nullptr};
  }
  // Validated without its cursor, so that the form kept serves every page alike; validation
  // never reads the top-level cursor.
  std::optional<GraphPipelineQuery> uncursored;
  if (request.page.cursor) {
    uncursored.emplace(request);
    uncursored->page.cursor.reset();
  }
  const GraphPipelineQuery& validated = uncursored ? *uncursored : request;
  return validated_pipeline_of(runtime, validated, pipeline_request_key(validated));
}

// `issued`: the cursor the last page of the same request gave, which a caller that keeps the
// request keeps (null for one that does not); the page's own replaces it.
PipelinePageResult run_native(DatabaseRuntime& runtime, const GraphPipelineQuery& request,
                              const std::optional<std::string>& cursor_text, ValidatedRequest validated,
                              std::optional<IssuedGraphPipelineCursor>* issued = nullptr) {
  const ValidatedGraphPipeline& pipeline = *validated.pipeline;
  std::optional<GraphPipelineCursor> cursor;
  if (cursor_text) {
    cursor = issued ? decode_logical_pipeline_cursor(*cursor_text, request.options.max_cursor_bytes, *issued)
                    : decode_logical_pipeline_cursor(*cursor_text, request.options.max_cursor_bytes);
  }
  if (issued) issued->reset();
  PipelinePageResult page;
  {
    const ReadGuard guard = acquire_read_guard(runtime);
    PipelinePageState state = check_pipeline_cursor_paging(std::move(cursor), request.page.skip, request.at_epoch,
                                                           request.options.max_skip, wall_clock_now_ms());
    KeptPipelineRequest* kept = validated.kept.get();
    if (kept && kept->memo_view.lock() != guard.shared_view()) {
      kept->memo = {};
      kept->memo_view = guard.shared_view();
    }
    page = finish_pipeline_page(guard.view(), pipeline, std::move(state), kept ? &kept->memo : nullptr);
  }
  if (validated.kept) runtime.pipeline_requests->keep(std::move(validated.kept));
  forward_reports(runtime, page.index_state_reports);
  if (issued && page.next_cursor && page.next_cursor_fields) {
    *issued = IssuedGraphPipelineCursor{*page.next_cursor, std::move(*page.next_cursor_fields)};
  }
  page.next_cursor_fields.reset();
  return page;
}

}  // namespace

bool pipeline_runs_graph_row_backed(const GraphPipelineQuery& request) {
  return is_graph_row_backed_shape(request) && !order_reads_projected_alias(request);
}

GraphRowBackedRequest graph_row_backed_request(const GraphPipelineQuery& request) {
  GraphRowBackedRequest out{check_pipeline_shape(request), std::nullopt};
  out.query.page.cursor = decode_pipeline_cursor(request.page.cursor, request.options.max_cursor_bytes);
  const GraphRowCursorLimits limits{out.query.options.max_page_limit, out.query.options.max_cursor_bytes};
  out.cursor = decode_graph_row_cursor(out.query.page, limits);
  return out;
}

void check_pipeline_cursor_original_skip(const CheckedGraphRowCursor& cursor, const GraphPipelineOptions& options) {
  if (cursor.original_skip > options.max_skip) {
    throw EngineError::invalid_operation(fmt::format("graph pipeline cursor original skip {} exceeds max_skip {}",
                                                     cursor.original_skip, options.max_skip));
  }
}

PipelinePageResult run_graph_pipeline_query(DatabaseRuntime& runtime, const GraphPipelineQuery& request) {
  if (pipeline_runs_graph_row_backed(request)) {
    return run_graph_row_backed(runtime, request);
  }
  return run_native(runtime, request, request.page.cursor, validated_pipeline_of(runtime, request));
}

PipelinePageResult run_graph_pipeline_query(DatabaseRuntime& runtime, const GraphPipelineQuery& request,
                                            const std::optional<std::string>& cursor, PipelinePageMemo& memo) {
  if (request.options.include_plan) {
    // A plan describes its own run (and tells whether a cursor came): run as it stands.
    GraphPipelineQuery paged = request;
    paged.page.cursor = cursor;
    return run_graph_pipeline_query(runtime, paged);
  }
  if (!memo.made) {
    memo.backed = pipeline_runs_graph_row_backed(request);
    if (!memo.backed) memo.pipeline_key = pipeline_request_key(request);
    memo.made = true;
  }
  if (memo.backed) return run_graph_row_backed(runtime, request, cursor, memo);
  return run_native(runtime, request, cursor, validated_pipeline_of(runtime, request, memo.pipeline_key),
                    &memo.issued_native);
}

}  // namespace quarvelle
