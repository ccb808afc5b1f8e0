// What a pipeline run builds and hands on: its statistics with their merge rule, the paging state
// fixed before the run, the run fingerprints, and the finished page. Plain values owned by their
// holder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graph_row/binding.h"
#include "graph_row/cursor.h"
#include "graph_row/projection.h"
#include "graph_row/row_value.h"
#include "graph_row/sort_atom.h"
#include "pipeline_exec/pipeline_plan.h"
#include "pipeline_exec/pipeline_stats.h"
#include "pipeline_ir/validated_pipeline.h"
#include "segment/index_state_report.h"

namespace quarvelle {

// The output projections of the union branch a row came from, one per return item: shared by
// every row of that branch, so that each row is projected as its own branch asked.
using RowProjectionSidecar = std::shared_ptr<const std::vector<GraphProjectionMode>>;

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
  // One per top-level stage in stage order; empty unless the pipeline asked for a plan.
  std::vector<PipelineStageProfile> stage_profiles;
  std::vector<std::string> warnings;
  // One per row, present only when the last stage is a Union.
  std::optional<std::vector<RowProjectionSidecar>> sidecars;
  // The rows' sort bytes (order key, then logical row key), key i of row i, when the run wrote
  // them already, so that the page orders the rows without writing them again.
  std::optional<RowSortKeys> row_keys;
  // With `row_keys`: rows past the cursor the run dropped unkeyed, all of them after every row
  // it returned in row order; the page counts them as rows it ordered.
  uint64_t rows_counted_past = 0;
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
  // Set when the rows come in `flat_rows` instead of `rows`: the values of `flat_row_count` rows
  // side by side, each row one value per column (see GraphRowPageResult::flat_rows).
  bool rows_flat = false;
  FlatRowValues flat_rows;
  size_t flat_row_count = 0;
  std::optional<std::string> next_cursor;
  // With `next_cursor`, the fields it was encoded from when they decode from it as they are
  // (decodes_as_encoded): a caller that keeps them need not decode the token the next page sends.
  std::optional<GraphPipelineCursor> next_cursor_fields;
  // The plan the run collected, when the pipeline asked for one.
  std::optional<GraphPipelineExplain> plan;
  // For the caller to forward to the coordinator.
  std::vector<IndexStateReport> index_state_reports;
};

}  // namespace quarvelle
