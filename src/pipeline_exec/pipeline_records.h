// What a pipeline run builds and hands on: its statistics with their merge rule, the paging state
// fixed before the run, the run fingerprints, and the finished page. Plain values owned by their
// holder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph_row/binding.h"
#include "graph_row/cursor.h"
#include "graph_row/row_value.h"
#include "pipeline_ir/validated_pipeline.h"
#include "segment/index_state_report.h"

namespace quarvelle {

// Counters saturate at 2^64-1 instead of wrapping.
struct GraphPipelineStats {
  uint64_t rows_returned = 0;
  uint64_t rows_entered_pipeline = 0;
  uint64_t rows_after_filter = 0;
  uint64_t intermediate_rows = 0;
  uint64_t pipeline_rows_materialized = 0;
  uint64_t groups = 0;
  uint64_t collect_items = 0;
  uint64_t union_branches = 0;
  uint64_t union_dedup_keys = 0;
  uint64_t subquery_invocations = 0;
  uint64_t subquery_cache_hits = 0;
  uint64_t shortest_path_pairs = 0;
  uint64_t shortest_path_cache_hits = 0;
  uint64_t db_hits = 0;
  std::optional<uint64_t> elapsed_us;
  int64_t effective_at_epoch = 0;
  std::vector<std::string> warnings;
};

// Raises the two peaks, adds the nine counters from `groups` to `db_hits` and appends the
// warnings; the row counts, the elapsed time and the epoch of `into` stay.
void merge_pipeline_stats(GraphPipelineStats& into, const GraphPipelineStats& other);

// The run-wide count of subquery invocations: every distinct correlation key of a CALL stage or
// of an EXISTS predicate, nested ones included, counts once against `limit`.
struct SubqueryBudget {
  uint64_t limit = 0;
  uint64_t used = 0;
};

// The result of the stage loop.
struct PipelineStagesResult {
  GraphPipelineStats stats;
  std::vector<BindingRow> rows;
  std::vector<IndexStateReport> index_state_reports;
  std::vector<std::string> warnings;
};

// The paging of one run, fixed before it starts.
struct PipelinePageState {
  std::optional<GraphPipelineCursor> cursor;
  int64_t effective_at_epoch = 0;
  // The skip of the first page, on every page.
  uint64_t skip = 0;
  uint64_t rows_emitted_after_skip = 0;
};

struct PipelinePageResult {
  GraphPipelineStats stats;
  std::vector<std::string> columns;
  std::vector<std::vector<GraphRowValue>> rows;
  std::optional<std::string> next_cursor;
  // For the caller to forward to the coordinator.
  std::vector<IndexStateReport> index_state_reports;
};

}  // namespace quarvelle
