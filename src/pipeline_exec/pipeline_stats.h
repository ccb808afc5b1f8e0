// The statistics of a pipeline run and their merge rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace quarvelle
