/*
 * Builds the Python dictionaries for a pipeline's plan, its limits and its run statistics. The
 * plan builder consumes its record, moving each text and list out once, and nests the limits under
 * "caps" and the statistics under "stats". The statistics start as a copy of a shared template
 * dict and overwrite just the entries that differ. Python dicts keep insertion order, so the order
 * of the setter calls is the key order callers see.
 */
#include "pipeline_explain_dict.h"

#include <utility>
#include <vector>

#include "graph_row_results.h"
#include "result_dict.h"

namespace quarvelle::py {

namespace {

PyRef pipeline_stage_to_dict(PipelineStageProfile stage) {
  PyRef dict = check_new(PyDict_New());
  dict_set_u64(dict.get(), "index", stage.index);
  dict_set_string(dict.get(), "kind", std::move(stage.kind));
  dict_set_string(dict.get(), "detail", std::move(stage.detail));
  dict_set_string_list(dict.get(), "columns", std::move(stage.columns));
  // The key is present for every stage; one without a graph row plan shows None.
  dict_set_object(dict.get(), "graph_row",
                  stage.graph_row ? graph_row_explain_to_dict(std::move(*stage.graph_row))
                                  : PyRef::steal(Py_NewRef(Py_None)));
  dict_set_string_list(dict.get(), "warnings", std::move(stage.warnings));
  dict_set_string_list(dict.get(), "notes", std::move(stage.notes));
  return dict;
}

}  // namespace

PyRef pipeline_limits_to_dict(const GraphPipelineOptions& o) {
  PyRef dict = check_new(PyDict_New());
  dict_set_bool(dict.get(), "allow_full_scan", o.allow_full_scan);
  dict_set_u64(dict.get(), "max_rows", o.max_rows);
  dict_set_u64(dict.get(), "max_pipeline_rows", o.max_pipeline_rows);
  dict_set_u64(dict.get(), "max_groups", o.max_groups);
  dict_set_u64(dict.get(), "max_collect_items", o.max_collect_items);
  dict_set_u64(dict.get(), "max_union_branches", o.max_union_branches);
  dict_set_u64(dict.get(), "max_subquery_invocations", o.max_subquery_invocations);
  dict_set_u64(dict.get(), "max_subquery_depth", o.max_subquery_depth);
  dict_set_u64(dict.get(), "max_shortest_path_pairs", o.max_shortest_path_pairs);
  dict_set_u64(dict.get(), "max_intermediate_bindings", o.max_intermediate_bindings);
  dict_set_u64(dict.get(), "max_frontier", o.max_frontier);
  // This limit goes through the 8-bit setter, matching the 8-bit reader that parse_options uses
  // for it.
  dict_set_u8(dict.get(), "max_path_hops", o.max_path_hops);
  dict_set_u64(dict.get(), "max_paths_per_start", o.max_paths_per_start);
  dict_set_u64(dict.get(), "max_order_materialization", o.max_order_materialization);
  dict_set_u64(dict.get(), "max_skip", o.max_skip);
  dict_set_u64(dict.get(), "max_cursor_bytes", o.max_cursor_bytes);
  dict_set_u64(dict.get(), "max_query_bytes", o.max_query_bytes);
  dict_set_u64(dict.get(), "max_param_bytes", o.max_param_bytes);
  dict_set_u64(dict.get(), "max_ast_depth", o.max_ast_depth);
  dict_set_u64(dict.get(), "max_literal_items", o.max_literal_items);
  return dict;
}

namespace {

// Every pipeline page repeats these keys: made once, their hashes cached.
FixedKey kStatsRowsReturned("rows_returned"),
    kStatsRowsEnteredPipeline("rows_entered_pipeline"),
    kStatsRowsAfterFilter("rows_after_filter"),
    kStatsIntermediateRows("intermediate_rows"),
    kStatsPipelineRowsMaterialized("pipeline_rows_materialized"),
    kStatsGroups("groups"),
    kStatsCollectItems("collect_items"),
    kStatsUnionBranches("union_branches"),
    kStatsUnionDedupKeys("union_dedup_keys"),
    kStatsSubqueryInvocations("subquery_invocations"),
    kStatsSubqueryCacheHits("subquery_cache_hits"),
    kStatsShortestPathPairs("shortest_path_pairs"),
    kStatsShortestPathCacheHits("shortest_path_cache_hits"),
    kStatsDbHits("db_hits"),
    kStatsElapsedUs("elapsed_us"),
    kStatsEffectiveAtEpoch("effective_at_epoch"),
    kStatsWarnings("warnings");

// Every key of the stats dict in its order, each count 0, elapsed_us and warnings None. A page's
// dict is a copy of it, made at its final size with its keys' hashes known, with the values that
// differ set in place: inserting the keys one by one grows the dict twice on every page. Made once
// under the interpreter lock and never freed, as the keys' strs are not.
PyObject* stats_template() {
  static PyObject* kept = nullptr;
  if (kept == nullptr) {
    PyRef dict = check_new(PyDict_New());
    // This order fixes the key order of every stats dict: a copy keeps it, and overwriting an
    // existing key does not move it.
    for (FixedKey* key : {&kStatsRowsReturned, &kStatsRowsEnteredPipeline, &kStatsRowsAfterFilter,
                          &kStatsIntermediateRows, &kStatsPipelineRowsMaterialized, &kStatsGroups,
                          &kStatsCollectItems, &kStatsUnionBranches, &kStatsUnionDedupKeys,
                          &kStatsSubqueryInvocations, &kStatsSubqueryCacheHits, &kStatsShortestPathPairs,
                          &kStatsShortestPathCacheHits, &kStatsDbHits}) {
      dict_set_u64(dict.get(), *key, 0);
    }
    dict_set_object(dict.get(), kStatsElapsedUs, PyRef::borrow(Py_None));
    dict_set_i64(dict.get(), kStatsEffectiveAtEpoch, 0);
    dict_set_object(dict.get(), kStatsWarnings, PyRef::borrow(Py_None));
    // Stored once the dict is complete. A failure partway leaves kept null, so the next call
    // builds it again from the start.
    kept = dict.release();
  }
  // The static keeps the reference, so callers get a borrowed pointer. They must copy the dict and
  // not write to it, or the change would show in every later page.
  return kept;
}

}  // namespace

PyRef pipeline_stats_to_dict(GraphPipelineStats stats) {
  // The copy is shallow and shares its values with the template. Those are ints and None, which
  // are immutable, so setting a key below replaces the copy's entry and leaves the template as it
  // was.
  PyRef dict = check_new(PyDict_Copy(stats_template()));
  // Skips zero because the template already holds it. With groups 0 and db_hits 7, groups keeps
  // the shared 0 and db_hits is overwritten in its place as the 14th key.
  const auto count = [&](FixedKey& key, uint64_t value) {
    if (value != 0) dict_set_u64(dict.get(), key, value);
  };
  count(kStatsRowsReturned, stats.rows_returned);
  count(kStatsRowsEnteredPipeline, stats.rows_entered_pipeline);
  count(kStatsRowsAfterFilter, stats.rows_after_filter);
  count(kStatsIntermediateRows, stats.intermediate_rows);
  count(kStatsPipelineRowsMaterialized, stats.pipeline_rows_materialized);
  count(kStatsGroups, stats.groups);
  count(kStatsCollectItems, stats.collect_items);
  count(kStatsUnionBranches, stats.union_branches);
  count(kStatsUnionDedupKeys, stats.union_dedup_keys);
  count(kStatsSubqueryInvocations, stats.subquery_invocations);
  count(kStatsSubqueryCacheHits, stats.subquery_cache_hits);
  count(kStatsShortestPathPairs, stats.shortest_path_pairs);
  count(kStatsShortestPathCacheHits, stats.shortest_path_cache_hits);
  count(kStatsDbHits, stats.db_hits);
  // Tests for presence, not for zero: a measured time of 0 is written as 0, while no measurement
  // leaves None.
  if (stats.elapsed_us) dict_set_u64(dict.get(), kStatsElapsedUs, *stats.elapsed_us);
  // A negative epoch is not 0 and is written too, hence the signed setter.
  if (stats.effective_at_epoch != 0) dict_set_i64(dict.get(), kStatsEffectiveAtEpoch, stats.effective_at_epoch);
  // Set without a condition, since the template's None is a placeholder and would otherwise be
  // what Python sees.
  dict_set_string_list(dict.get(), kStatsWarnings, std::move(stats.warnings));
  return dict;
}

PyRef graph_pipeline_explain_to_dict(GraphPipelineExplain e) {
  PyRef dict = check_new(PyDict_New());
  dict_set_string_list(dict.get(), "columns", std::move(e.columns));
  // The epoch is optional here, while the nested stats dict holds a plain number that defaults to
  // 0.
  dict_set_opt_i64(dict.get(), "effective_at_epoch", e.effective_at_epoch);
  dict_set_string(dict.get(), "fingerprint", std::move(e.fingerprint));
  // Stage dicts are collected first and handed over as a whole, so the list keeps the order of the
  // plan's stages.
  std::vector<PyRef> stages;
  stages.reserve(e.stages.size());
  for (PipelineStageProfile& s : e.stages) stages.push_back(pipeline_stage_to_dict(std::move(s)));
  dict_set_object_list(dict.get(), "stages", std::move(stages));
  std::vector<PyRef> ops;
  ops.reserve(e.row_ops.size());
  for (PipelineRowOp& op : e.row_ops) ops.push_back(explain_row_op_to_dict(std::move(op)));
  dict_set_object_list(dict.get(), "row_ops", std::move(ops));
  dict_set_object(dict.get(), "order", explain_order_to_dict(e.order));
  dict_set_object(dict.get(), "cursor", explain_cursor_to_dict(std::move(e.cursor)));
  dict_set_object(dict.get(), "projection", explain_projection_to_dict(std::move(e.projection)));
  dict_set_object(dict.get(), "caps", pipeline_limits_to_dict(e.caps));
  dict_set_object(dict.get(), "summaries", explain_summaries_to_dict(std::move(e.summaries)));
  // These statistics carry a warnings list of their own, separate from the plan's warnings set
  // next.
  dict_set_object(dict.get(), "stats", pipeline_stats_to_dict(std::move(e.stats)));
  dict_set_string_list(dict.get(), "warnings", std::move(e.warnings));
  dict_set_string_list(dict.get(), "notes", std::move(e.notes));
  return dict;
}

}  // namespace quarvelle::py
