// The static plan of a validated pipeline: every stage described as a run would describe it, with
// no run-time count, the graph-row plan of every Match stage prepared and subqueries and union
// branches planned recursively. Nothing runs and no row is built.
#include <optional>
#include <utility>
#include <variant>

#include "core/bounds.h"
#include "graph_row/cursor.h"
#include "graph_row_plan/prepare.h"
#include "pipeline_exec/pipeline_explain.h"
#include "pipeline_exec/pipeline_run.h"

namespace quarvelle {

namespace {

// Builds a pipeline's plan by walking its stages in order and turning each into a profile,
// recursing into CALL subqueries and union branches. The epoch is the one paging value handed
// down: a nested plan starts with no cursor and a skip of 0, since both belong to the outermost
// page. Warnings climb the other way, each nested list being appended to its parent's at the
// position of the stage that raised it, with duplicates kept. The view is passed unchanged through
// every level, so all the Match plans are prepared against the same one.
PipelinePageState px_nested_plan_state(int64_t effective_at_epoch) {
  PipelinePageState s;
  s.effective_at_epoch = effective_at_epoch;
  return s;
}

void px_append_copies(std::vector<std::string>& into, const std::vector<std::string>& from) {
  into.insert(into.end(), from.begin(), from.end());
}

}  // namespace

// Summaries come back in branch order, and `warnings` is appended to, never cleared. A stage
// without branches gives an empty result.
std::vector<PipelineBranchSummary> plan_union_branches(const ReadView& view, const ValidatedUnionStage& stage,
                                                       int64_t effective_at_epoch, std::vector<std::string>& warnings) {
  std::vector<PipelineBranchSummary> summaries;
  for (size_t b = 0; b < stage.branches.size(); ++b) {
    const ValidatedGraphPipeline& branch = *stage.branches[b].pipeline;
    GraphPipelineExplain branch_plan = plan_graph_pipeline(view, branch, px_nested_plan_state(effective_at_epoch));
    // Copied before the move below empties the list: the branch summary and the enclosing stage
    // both keep these warnings.
    px_append_copies(warnings, branch_plan.warnings);
    PipelineBranchSummary summary;
    summary.stages = std::move(branch_plan.stages);
    summary.row_ops = std::move(branch_plan.row_ops);
    summary.warnings = std::move(branch_plan.warnings);
    summary.branch_index = b;
    summaries.push_back(std::move(summary));
  }
  return summaries;
}

GraphPipelineExplain plan_graph_pipeline(const ReadView& view, const ValidatedGraphPipeline& pipeline,
                                         PipelinePageState state) {
  const int64_t epoch = state.effective_at_epoch;
  // Must use the same epoch and skip as the run, because both enter the query fingerprint a cursor
  // is checked against.
  const PipelineFingerprints fp = pipeline_run_fingerprints(pipeline, epoch, state.skip);
  if (state.cursor) {
    check_pipeline_cursor_fingerprints(*state.cursor, fp);
    check_pipeline_resume_keys(pipeline, *state.cursor);
  }
  state.cursor.reset();

  std::vector<std::string> warnings;
  std::vector<PipelineStageProfile> stages;
  uint64_t union_branches = 0;
  const GraphPipelineOptions& options = pipeline.options;
  for (size_t i = 0; i < pipeline.stages.size(); ++i) {
    const ValidatedPipelineStage& s = pipeline.stages[i];
    if (const auto* match = std::get_if<ValidatedMatchStage>(&s.stage)) {
      // The stage is planned without a cursor of its own; the pipeline's cursor was dealt with
      // above.
      const CheckedGraphRowCursor planning{std::nullopt, epoch, 0, 0};
      GraphRowExplain graph_row = prepare_graph_row_plan(view, match->lowered, planning);
      px_append_copies(warnings, graph_row.warnings);
      stages.push_back(match_stage_profile(i, *match, std::nullopt, nullptr, std::move(graph_row)));
    } else if (const auto* sp = std::get_if<ValidatedShortestPathStage>(&s.stage)) {
      stages.push_back(shortest_path_stage_profile(i, *sp, options.max_paths_per_start, nullptr, std::nullopt));
    } else if (const auto* project = std::get_if<LoweredProjectStage>(&s.stage)) {
      stages.push_back(project_stage_profile(i, *project, std::nullopt, std::nullopt, std::nullopt, nullptr));
    } else if (const auto* call = std::get_if<ValidatedCallStage>(&s.stage)) {
      const GraphPipelineExplain inner = plan_graph_pipeline(view, *call->subquery, px_nested_plan_state(epoch));
      px_append_copies(warnings, inner.warnings);
      stages.push_back(call_stage_profile(i, *call, std::nullopt, std::nullopt, nullptr, &inner));
    } else {
      // The last alternative is taken unchecked: a stage kind added to the variant without a case
      // above would throw std::bad_variant_access here.
      const auto& u = std::get<ValidatedUnionStage>(s.stage);
      std::vector<std::string> union_warnings;
      std::vector<PipelineBranchSummary> summaries = plan_union_branches(view, u, epoch, union_warnings);
      px_append_copies(warnings, union_warnings);
      // Counts this pipeline's own unions: stages of 3 and 2 branches give 5, while unions inside
      // a branch or subquery add nothing.
      union_branches = saturating_add(union_branches, u.branches.size());
      stages.push_back(union_stage_profile(i, u, std::nullopt, std::nullopt, summaries, std::move(union_warnings)));
    }
  }

  GraphPipelineStats stats;
  // A copy, as the list itself is moved into the plan below.
  stats.warnings = warnings;
  stats.rows_entered_pipeline = 1;
  stats.union_branches = union_branches;
  stats.effective_at_epoch = epoch;
  return assemble_pipeline_plan(pipeline, std::move(stages), std::move(stats), fp, std::move(warnings));
}

}  // namespace quarvelle
