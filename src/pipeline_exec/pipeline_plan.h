// The plan record of a graph pipeline: one profile per stage (kind, a one-line detail, the
// visible columns, the nested graph-row plan of a Match stage, warnings and notes), the row
// operations, the order, cursor, projection and summary records shared with graph-row explains,
// the limits in force and the run statistics. A static plan and a run's plan fill the same
// record; a static plan has no run-time counts and says "n/a" for them in its texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph_row_plan/explain_builder.h"
#include "graph_row_plan/graph_row_explain.h"
#include "pipeline_exec/pipeline_stats.h"
#include "pipeline_ir/pipeline_query.h"

namespace quarvelle {

// A row operation of the plan: its kind ("Sort", "Skip", "Limit", "Aggregate", ...) and its
// detail. The same record as a graph-row row op, so the graph-row-backed road moves them over.
using PipelineRowOp = GraphRowRowOp;

// One stage of a pipeline, run or planned.
struct PipelineStageProfile {
  // Position in its own pipeline's stage list, from 0.
  uint64_t index = 0;
  // "Match", "OptionalMatch", "ShortestPath", "OptionalShortestPath", "Project(With)",
  // "Project(Return)", "Call", "Union", "UnionAll".
  std::string kind;
  std::string detail;
  std::vector<std::string> columns;
  // Match stages only: the graph-row plan of the stage.
  std::optional<GraphRowExplain> graph_row;
  std::vector<std::string> warnings;
  std::vector<std::string> notes;
};
using PipelineStageRecord = PipelineStageProfile;

// One branch of a union stage, as the union's notes describe it.
struct PipelineBranchSummary {
  std::vector<PipelineStageProfile> stages;
  std::vector<PipelineRowOp> row_ops;
  std::vector<std::string> warnings;
  uint64_t branch_index = 0;
};
using UnionBranchSummary = PipelineBranchSummary;

// The plan of a pipeline, in the order its fields are presented to callers.
struct GraphPipelineExplain {
  std::vector<std::string> columns;
  std::optional<int64_t> effective_at_epoch;
  std::string fingerprint;
  std::vector<PipelineStageProfile> stages;
  std::vector<PipelineRowOp> row_ops;
  GraphRowExplain::Order order;
  GraphRowExplain::Cursor cursor;
  GraphRowExplain::Projection projection;
  // Only the limits are reported; include_plan and profile are not.
  GraphPipelineOptions caps;
  GraphRowExplain::Summaries summaries;
  GraphPipelineStats stats;
  std::vector<std::string> warnings;
  std::vector<std::string> notes;
};
// The plan a static explain builds and a run with include_plan returns: one record.
using GraphPipelinePlan = GraphPipelineExplain;

}  // namespace quarvelle
