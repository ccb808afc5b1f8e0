// The texts of a pipeline plan: one detail line and the notes of every stage kind, the row
// operations of a stage list, the visible columns of a schema, the joined stage kind names, the
// EXISTS probe shape, and the assembly of the plan record. A static plan passes no run-time
// counts (they print "n/a"); a run passes the counts it measured. Nothing here reads the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "access/read_snapshot.h"
#include "graph_row/binding.h"
#include "graph_row/expr.h"
#include "graph_row_plan/graph_row_explain.h"
#include "pipeline_exec/pipeline_plan.h"
#include "pipeline_exec/pipeline_exists.h"
#include "pipeline_exec/pipeline_optional_filter.h"
#include "pipeline_exec/pipeline_records.h"
#include "pipeline_exec/pipeline_shortest.h"
#include "pipeline_ir/pipeline_query.h"
#include "pipeline_ir/validated_pipeline.h"

namespace quarvelle {

struct SubqueryCounters {
  uint64_t invocations = 0;
  uint64_t cache_hits = 0;
};

// The aliases of a schema in slot order, without unnamed slots and without the hidden names
// beginning "__gql_" or "__qv_"; repeats kept.
std::vector<std::string> visible_schema_columns(const BindingSchema& schema);
inline std::vector<std::string> visible_column_aliases(const BindingSchema& schema) {
  return visible_schema_columns(schema);
}

// "Match>Project(Return)"; optional stages carry the plain names; "" for no stage.
std::string join_stage_kind_names(const std::vector<ValidatedPipelineStage>& stages);
// The kind of a stage record: "OptionalMatch", "Project(With)", "UnionAll", ...
std::string pipeline_stage_kind(const ValidatedPipelineStage& stage);


std::string describe_match_stage(const ValidatedMatchStage& stage, std::optional<uint64_t> rows);
std::vector<std::string> describe_match_notes(const ValidatedMatchStage& stage, const OptionalFilterCounters* counters);
std::string describe_shortest_path_stage(const ValidatedShortestPathStage& stage, uint64_t max_paths_per_start,
                                         const ShortestPathStageCounters* counters);
std::string describe_project_stage(const LoweredProjectStage& stage, std::optional<uint64_t> input_rows,
                                   std::optional<uint64_t> output_rows,
                                   std::optional<uint64_t> aggregate_distinct_keys, const SubqueryCounters* subqueries);
std::vector<std::string> describe_project_notes(const LoweredProjectStage& stage);
std::string describe_call_stage(const ValidatedCallStage& stage, std::optional<uint64_t> input_rows,
                                std::optional<uint64_t> output_rows, const SubqueryCounters* subqueries);
// `inner` is the static plan of the subquery; a run passes none.
std::vector<std::string> describe_call_notes(const ValidatedCallStage& stage, const GraphPipelineExplain* inner);
std::string describe_union_stage(const ValidatedUnionStage& stage, std::optional<uint64_t> output_rows,
                                 std::optional<uint64_t> dedupe_keys);
std::vector<std::string> describe_union_notes(const ValidatedUnionStage& stage,
                                              const std::vector<PipelineBranchSummary>& branches);

// The row operations of a stage list, stage by stage.
std::vector<PipelineRowOp> describe_pipeline_row_ops(const std::vector<ValidatedPipelineStage>& stages);
inline std::vector<PipelineRowOp> build_pipeline_row_ops(const std::vector<ValidatedPipelineStage>& stages) {
  return describe_pipeline_row_ops(stages);
}

// "{kind}: {detail}"
std::string stage_summary(const PipelineStageProfile& profile);
// 32 lower-case hexadecimal digits.
std::string format_pipeline_fingerprint(u128 value);

// The stage records, one function per kind, shared by the static plan and the run.
PipelineStageProfile match_stage_profile(uint64_t index, const ValidatedMatchStage& stage, std::optional<uint64_t> rows,
                                         const OptionalFilterCounters* counters,
                                         std::optional<GraphRowExplain> graph_row);
// A run passes its counters and input row count; a static plan passes neither.
PipelineStageProfile shortest_path_stage_profile(uint64_t index, const ValidatedShortestPathStage& stage,
                                                 uint64_t max_paths_per_start,
                                                 const ShortestPathStageCounters* counters,
                                                 std::optional<uint64_t> input_rows);
PipelineStageProfile project_stage_profile(uint64_t index, const LoweredProjectStage& stage,
                                           std::optional<uint64_t> input_rows, std::optional<uint64_t> output_rows,
                                           std::optional<uint64_t> aggregate_distinct_keys,
                                           const SubqueryCounters* subqueries);
PipelineStageProfile call_stage_profile(uint64_t index, const ValidatedCallStage& stage,
                                        std::optional<uint64_t> input_rows, std::optional<uint64_t> output_rows,
                                        const SubqueryCounters* subqueries, const GraphPipelineExplain* inner);
PipelineStageProfile union_stage_profile(uint64_t index, const ValidatedUnionStage& stage,
                                         std::optional<uint64_t> output_rows, std::optional<uint64_t> dedupe_keys,
                                         const std::vector<PipelineBranchSummary>& branches,
                                         std::vector<std::string> warnings);

// The plan record of a native pipeline from its stage records, statistics, run fingerprints and
// warnings.
GraphPipelineExplain assemble_pipeline_plan(const ValidatedGraphPipeline& pipeline,
                                            std::vector<PipelineStageProfile> stages, GraphPipelineStats stats,
                                            const PipelineFingerprints& fingerprints,
                                            std::vector<std::string> warnings);

// The plan of a pipeline without running it: the cursor checked as a run checks it, every Match
// stage's graph-row plan prepared, subqueries and union branches planned recursively. No stage
// runs and no row is built.
GraphPipelineExplain plan_graph_pipeline(const ReadView& view, const ValidatedGraphPipeline& pipeline,
                                         PipelinePageState state);

// The branch summaries of a Union stage, each branch planned statically; their warnings are
// appended to `warnings`.
std::vector<PipelineBranchSummary> plan_union_branches(const ReadView& view, const ValidatedUnionStage& stage,
                                                       int64_t effective_at_epoch, std::vector<std::string>& warnings);

// The graph-row plan of the plain Match-and-RETURN shape presented as a pipeline plan of two
// stages. Without statistics the plan reports those of a static plan.
GraphPipelineExplain build_graph_row_backed_pipeline_explain(const GraphPipelineOptions& options,
                                                             GraphRowExplain graph_row,
                                                             std::optional<GraphPipelineStats> stats);

}  // namespace quarvelle
