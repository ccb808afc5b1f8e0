// Graph pipeline requests on the database: query_graph_pipeline runs one page of a staged
// pipeline request. The request is parsed completely with the interpreter lock held, before the
// database is touched, so a malformed request fails the same way on a closed database; the
// engine service validates it, decodes its cursor, takes its own read guard and runs it with the
// lock released.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/pipeline_explain.h"
#include "engine/pipeline_run.h"

#include "database.h"
#include "graph_row_results.h"
#include "pipeline_explain_dict.h"
#include "pipeline_requests.h"
#include "request_fields.h"
#include "request_parses.h"
#include "result_dict.h"

namespace quarvelle::py {
namespace {

using arg_kind::Object;

// Serves two purposes: it looks up the cursor in a request, and it names the one field left out
// when requests are compared or recorded. Both must use the same key, or a new cursor would count
// as a new request.
FixedKey kPipelineCursorKey("cursor");

using KeptPipelineParse = KeptRequestParse<GraphPipelineQuery, PagedRequestMemo<PipelinePageMemo>>;

// The request parsed, or taken as kept when it repeats a kept one but for its cursor (see
// request_memo.h); its cursor apart.
std::unique_ptr<KeptPipelineParse> parsed_pipeline_request(PyObject* self, PyObject* request,
                                                           std::optional<std::string>& cursor) {
  // The unique_ptr makes this call the sole owner of the parse and its memos, so no other call can
  // use them while the lock is released. If the call fails later, the parse is simply destroyed.
  // For example, a first page asked for without a cursor and a second that only adds one can share
  // a parse; the second then needs just its cursor read.
  std::unique_ptr<KeptPipelineParse> kept = kept_parses(self).pipelines.take(request, kPipelineCursorKey.object());
  if (kept) {
    // The match ignored the cursor, so it has to be read from the request at hand. When there is
    // no value, cursor stays empty and the query starts at its first page.
    PyRef value = dict_get_opt_object(request, kPipelineCursorKey);
    if (value && !PyUnicode_Check(value.get())) {
      // Parsed as it stands, for the error it has.
      kept.reset();
    } else {
      if (value) cursor = require_str(value.get());
      return kept;
    }
  }
  kept = std::make_unique<KeptPipelineParse>();
  kept->parsed = parse_graph_pipeline_request(request);
  // Moving from an optional leaves it holding a moved-from string, not empty, so the reset below
  // is needed. Otherwise the kept parse would still appear to have a cursor when a later page
  // reuses it.
  cursor = std::move(kept->parsed.page.cursor);
  kept->parsed.page.cursor.reset();
  // Recorded only after the parse has succeeded, so a malformed request leaves nothing to match.
  // The snapshot may come out empty, in which case query_graph_pipeline does not keep the parse.
  kept->snapshot = request_snapshot(request, kPipelineCursorKey.object());
  return kept;
}

// Every page repeats these keys: made once, their hashes cached.
FixedKey kPipelinePageColumns("columns"),
    kPipelinePageRows("rows"),
    kPipelinePageNextCursor("next_cursor"),
    kPipelinePageStats("stats"),
    kPipelinePagePlan("plan");

// Parses or reuses the request, runs one page in the engine, builds the result dictionary, and
// last of all puts the parse back for the next page. An exception at any step skips that last one,
// so only a parse that produced a complete page is kept.
PyObject* query_graph_pipeline(PyObject* self, PyObject* request) {
  std::optional<std::string> cursor;
  std::unique_ptr<KeptPipelineParse> kept = parsed_pipeline_request(self, request, cursor);
  const bool compact_rows = kept->parsed.output.compact_rows;
  // The engine handle is acquired only now, with the request already parsed. The cursor travels
  // beside the parsed request, which stays the same from page to page, and the engine's memo is
  // passed along so that it can carry over between them.
  PipelinePageResult page = with_engine(acquire_engine(self), [&](DatabaseRuntime& rt) {
    return run_graph_pipeline_query(rt, kept->parsed, cursor, kept->memo.engine);
  });
  PyRef dict = check_new(PyDict_New());
  // This reference points into kept's memo, so kept must not be moved away before the rows are
  // built. The same name objects serve the column list and the rows.
  const std::vector<PyRef>& column_names = kept->memo.columns.of(page.columns);
  dict_set_object(dict.get(), kPipelinePageColumns, page_columns_list(column_names));
  // The page holds its rows in one of two forms. The flat count is passed on only when rows_flat
  // is set and is 0 otherwise, whatever flat_row_count contains.
  dict_set_object(dict.get(), kPipelinePageRows,
                  page_rows_to_py(column_names, page.rows, page.flat_rows, page.rows_flat ? page.flat_row_count : 0,
                                  compact_rows));
  dict_set_opt_string(dict.get(), kPipelinePageNextCursor, std::move(page.next_cursor));
  dict_set_object(dict.get(), kPipelinePageStats, pipeline_stats_to_dict(std::move(page.stats)));
  // Both branches have to yield an owned reference, so the None branch takes a new one before
  // wrapping it.
  dict_set_object(dict.get(), kPipelinePagePlan,
                  page.plan ? graph_pipeline_explain_to_dict(std::move(*page.plan)) : PyRef::steal(Py_NewRef(Py_None)));
  // The lock was released during the run, so another thread may have closed the database
  // meanwhile; hence the second look before storing anything for it. After the move kept is null,
  // and column_names must no longer be used.
  if (kept->snapshot && database_is_open(self)) kept_parses(self).pipelines.keep(std::move(kept));
  return dict.release();
}

// Parses the request afresh each time and neither reads nor fills the kept parses. The cursor
// therefore stays inside the query here instead of being split off.
PyObject* explain_graph_pipeline(PyObject* self, PyObject* request) {
  GraphPipelineQuery query = parse_graph_pipeline_request(request);
  // The explanation comes back as a C++ value and is converted once the engine call is over, by
  // the same function that builds "plan" in query_graph_pipeline. A change to that conversion
  // shows in both methods.
  GraphPipelineExplain explain = with_engine(
      acquire_engine(self), [&](DatabaseRuntime& rt) { return explain_graph_pipeline_request(rt, query); });
  return graph_pipeline_explain_to_dict(std::move(explain)).release();
}

// The signature has a single argument; the fields inside it are the request parser's concern, so a
// new field needs no change to this entry beyond its text.
constexpr auto kQueryGraphPipeline =
    method(ClassId::Quarvelle, "query_graph_pipeline", arg<Object>("request"))
        .with_doc(R"doc(One page of rows of a staged graph pipeline request.

The stages run one after the other over binding rows: "match" stages bind a pattern (correlated
with the aliases earlier stages bound), "with" and "return" stages project, filter, group and
aggregate (count, sum, avg, min, max, collect, DISTINCT), order, skip and limit. The final rows
are ordered by the last ORDER BY and then by each row's bindings, and cut into the page that
"skip", "limit" and "cursor" select. Pass a page's "next_cursor" back as "cursor" to continue;
every page of one query reads at the same epoch.

Args:
  request (dict or object with to_dict()): stages, params, at_epoch, skip, limit, cursor,
    output and options.

Returns:
  dict: "columns"; "rows" (one dict per row keyed by column, or a list per row with
  output.compact_rows); "next_cursor" (None on the last page); "stats" (rows_returned,
  rows_entered_pipeline, rows_after_filter, intermediate_rows, pipeline_rows_materialized,
  groups, collect_items, union_branches, union_dedup_keys, subquery_invocations,
  subquery_cache_hits, shortest_path_pairs, shortest_path_cache_hits, db_hits, elapsed_us,
  effective_at_epoch, warnings); "plan" (None unless options.include_plan is set, then the
  dictionary explain_graph_pipeline returns, with the counts of this run).

Raises:
  TypeError, ValueError: the request is malformed (raised before the database is touched).
  QuarvelleError: the database is closed; the pipeline is invalid; the cursor does not belong to
    the request; a limit is exceeded (for example max_pipeline_rows, max_groups or
    max_collect_items); an aggregate overflows.)doc");

// Takes the same single object as query_graph_pipeline, so a caller can explain a request and then
// run it unchanged.
constexpr auto kExplainGraphPipeline =
    method(ClassId::Quarvelle, "explain_graph_pipeline", arg<Object>("request"))
        .with_doc(R"doc(How a staged graph pipeline request would run, without returning its rows.

A pipeline of one "match" stage followed by a plain "return" (no DISTINCT, WHERE, SKIP, LIMIT
or aggregate) is planned by the graph-row planner and never executed. Any other pipeline is
validated and described stage by stage without running anything (every run-time count reads
"n/a" and no row is read); with options.profile it is executed once in full for the requested
page, so that the plan carries the counts and the elapsed time of that run, and its rows are
dropped. The plan is returned whatever options.include_plan says.

Args:
  request (dict or object with to_dict()): the same request query_graph_pipeline takes.

Returns:
  dict: "columns", "effective_at_epoch", "fingerprint", "stages" (per stage "index", "kind",
  "detail", "columns", "graph_row" (the explain_graph_rows dictionary of a Match stage, or
  None), "warnings", "notes"), "row_ops", "order", "cursor", "projection", "caps" (the
  pipeline's limits), "summaries", "stats" (as in query_graph_pipeline), "warnings", "notes".

Raises:
  TypeError, ValueError: the request is malformed (raised before the database is touched).
  QuarvelleError: the database is closed; the pipeline is invalid; the cursor does not belong to
    the request; a profiled run exceeds a limit or fails.)doc");

}  // namespace

// Registers the two methods; each descriptor must be paired with the function whose parameters it
// describes.
void add_pipeline_methods(std::vector<ClassItem>& items) {
  items.push_back(method_item<kQueryGraphPipeline, &query_graph_pipeline>());
  items.push_back(method_item<kExplainGraphPipeline, &explain_graph_pipeline>());
}

}  // namespace quarvelle::py
