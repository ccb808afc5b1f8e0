// Graph pipeline requests on the database: query_graph_pipeline runs one page of a staged
// pipeline request. The request is parsed completely with the interpreter lock held, before the
// database is touched, so a malformed request fails the same way on a closed database; the
// engine service validates it, decodes its cursor, takes its own read guard and runs it with the
// lock released.
#include <utility>
#include <vector>

#include "engine/pipeline_run.h"

#include "database.h"
#include "graph_row_results.h"
#include "pipeline_requests.h"
#include "result_dict.h"

namespace quarvelle::py {
namespace {

using arg_kind::Object;

PyRef pipeline_stats_to_dict(GraphPipelineStats stats) {
  PyRef dict = check_new(PyDict_New());
  dict_set_u64(dict.get(), "rows_returned", stats.rows_returned);
  dict_set_u64(dict.get(), "rows_entered_pipeline", stats.rows_entered_pipeline);
  dict_set_u64(dict.get(), "rows_after_filter", stats.rows_after_filter);
  dict_set_u64(dict.get(), "intermediate_rows", stats.intermediate_rows);
  dict_set_u64(dict.get(), "pipeline_rows_materialized", stats.pipeline_rows_materialized);
  dict_set_u64(dict.get(), "groups", stats.groups);
  dict_set_u64(dict.get(), "collect_items", stats.collect_items);
  dict_set_u64(dict.get(), "union_branches", stats.union_branches);
  dict_set_u64(dict.get(), "union_dedup_keys", stats.union_dedup_keys);
  dict_set_u64(dict.get(), "subquery_invocations", stats.subquery_invocations);
  dict_set_u64(dict.get(), "subquery_cache_hits", stats.subquery_cache_hits);
  dict_set_u64(dict.get(), "shortest_path_pairs", stats.shortest_path_pairs);
  dict_set_u64(dict.get(), "shortest_path_cache_hits", stats.shortest_path_cache_hits);
  dict_set_u64(dict.get(), "db_hits", stats.db_hits);
  dict_set_opt_u64(dict.get(), "elapsed_us", stats.elapsed_us);
  dict_set_i64(dict.get(), "effective_at_epoch", stats.effective_at_epoch);
  dict_set_string_list(dict.get(), "warnings", std::move(stats.warnings));
  return dict;
}

PyObject* query_graph_pipeline(PyObject* self, PyObject* request) {
  GraphPipelineQuery query = parse_graph_pipeline_request(request);
  const bool compact_rows = query.output.compact_rows;
  PipelinePageResult page = with_engine(
      acquire_engine(self), [&](DatabaseRuntime& rt) { return run_graph_pipeline_query(rt, query); });
  PyRef dict = check_new(PyDict_New());
  dict_set_string_list(dict.get(), "columns", page.columns);
  dict_set_object(dict.get(), "rows", graph_rows_to_py(page.columns, page.rows, compact_rows));
  dict_set_opt_string(dict.get(), "next_cursor", std::move(page.next_cursor));
  dict_set_object(dict.get(), "stats", pipeline_stats_to_dict(std::move(page.stats)));
  dict_set_object(dict.get(), "plan", PyRef::steal(Py_NewRef(Py_None)));
  return dict.release();
}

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
  effective_at_epoch, warnings); "plan" (None).

Raises:
  TypeError, ValueError: the request is malformed (raised before the database is touched).
  QuarvelleError: the database is closed; the pipeline is invalid; the cursor does not belong to
    the request; a limit is exceeded (for example max_pipeline_rows, max_groups or
    max_collect_items); an aggregate overflows.)doc");

}  // namespace

void add_pipeline_methods(std::vector<ClassItem>& items) {
  items.push_back(method_item<kQueryGraphPipeline, &query_graph_pipeline>());
}

}  // namespace quarvelle::py
