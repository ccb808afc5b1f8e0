// The ShortestPath stage of a graph pipeline: for every incoming row, the shortest path (or every
// shortest path) between its two endpoints, one output row per path with the path bound to the
// stage's path slot. The stage does not search by itself: it keys the rows by their endpoint
// pair, searches each distinct pair once with the engine's path searches, and lets every row of
// a pair share that answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "access/read_snapshot.h"
#include "graph_row/binding.h"
#include "pipeline_ir/pipeline_query.h"
#include "pipeline_ir/validated_pipeline.h"

namespace quarvelle {

// Every counter saturates at 2^64-1.
struct ShortestPathStageCounters {
  uint64_t distinct_pair_count = 0;
  // Rows whose pair an earlier row already named.
  uint64_t cache_hits = 0;
  // Rows without a pair, and rows whose pair has no kept path.
  uint64_t no_path_count = 0;
  uint64_t emitted_path_count = 0;
};

struct ShortestPathStageResult {
  std::vector<BindingRow> rows;
  ShortestPathStageCounters counters;
};

// Runs the stage over the previous stage's rows (consumed, also on failure) at the pipeline's
// effective epoch. Reads max_pipeline_rows, max_shortest_path_pairs and max_paths_per_start of
// `options`. The pair cap is checked before any search runs; every failure ends the stage with
// no rows.
ShortestPathStageResult execute_shortest_path_stage(const ReadView& view, const ValidatedShortestPathStage& stage,
                                                    std::vector<BindingRow> rows, int64_t at_epoch,
                                                    const GraphPipelineOptions& options);

// "alias({})", "node_id" or "node_key": how the stage note names an endpoint.
std::string describe_shortest_path_endpoint(const ResolvedEndpoint& endpoint);

}  // namespace quarvelle
