// The engine side of graph pipeline queries: the plain shape of one Match and a plain RETURN runs
// as one paged graph-row query whose cursor is wrapped into a pipeline cursor; every other
// pipeline is validated, its cursor decoded and checked, and run natively under one read guard.
// The index-state reports a run observed are forwarded before the page is returned.
#pragma once

#include <optional>
#include <string>

#include "engine/graph_row_run.h"
#include "engine/runtime.h"
#include "graph_row/cursor.h"
#include "graph_row_ir/graph_row_query.h"
#include "pipeline_exec/pipeline_records.h"
#include "pipeline_ir/pipeline_query.h"

namespace quarvelle {

// The plain shape of one Match and a plain RETURN, which runs (and is explained) as one graph-row
// query.
bool pipeline_runs_graph_row_backed(const GraphPipelineQuery& request);

// The graph-row request of that shape with the graph-row cursor its pipeline cursor wraps,
// decoded (not yet checked).
struct GraphRowBackedRequest {
  GraphRowQuery query;
  std::optional<GraphRowCursor> cursor;
};
GraphRowBackedRequest graph_row_backed_request(const GraphPipelineQuery& request);

// InvalidOperation "graph pipeline cursor original skip {} exceeds max_skip {}".
void check_pipeline_cursor_original_skip(const CheckedGraphRowCursor& cursor, const GraphPipelineOptions& options);

PipelinePageResult run_graph_pipeline_query(DatabaseRuntime& runtime, const GraphPipelineQuery& request);

// What a caller keeps for the pages of one pipeline request, filled by its first run: which road
// it takes and what either road derives from the request alone.
struct PipelinePageMemo {
  bool made = false;
  bool backed = false;
  // The backed road: the request's graph-row form (without its page's cursor) and the hold on its
  // cache entry, once its shape passed.
  std::optional<GraphRowQuery> graph_row;
  GraphRowPageEntryRef graph_row_entry;
  // The backed road: the cursor the last page gave, as the caller sees it, and the graph-row
  // cursor it wraps, which the next page of the read sends back (see IssuedGraphRowCursor).
  std::string issued_wrapped;
  std::optional<IssuedGraphRowCursor> issued;
  // The native road: the key of the validated form kept in the database; empty when the
  // request is never kept.
  std::string pipeline_key;
  // The native road: the cursor the last page gave, with its fields.
  std::optional<IssuedGraphPipelineCursor> issued_native;
};

// run_graph_pipeline_query of `request` with `cursor` in place of its own, for a caller that
// keeps the request (its cursor left out) and `memo` for its pages. A page of the graph-row-backed
// road gives its rows flat (PipelinePageResult::rows_flat), for a caller that converts them in place.
PipelinePageResult run_graph_pipeline_query(DatabaseRuntime& runtime, const GraphPipelineQuery& request,
                                            const std::optional<std::string>& cursor, PipelinePageMemo& memo);

}  // namespace quarvelle
