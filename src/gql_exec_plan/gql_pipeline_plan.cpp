#include "gql_exec_plan/gql_pipeline_plan.h"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace quarvelle {

namespace {

void pipeline_plan_sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

GqlReadPlan explain_graph_pipeline_text(const GqlReadTarget& target, const GraphPipelinePlan& plan,
                                        const GqlRequestOptions& options) {
  GqlReadPlan out;
  out.columns = plan.columns;
  out.pushed_down.reserve(target.pushed_down.size());
  for (const PushdownNote& n : target.pushed_down) out.pushed_down.push_back(n.text);
  out.residual.reserve(target.residual.size());
  for (const GqlExpr& e : target.residual) out.residual.push_back("residual filter: " + format_gql_expression(e));

  std::vector<std::string>& lines = out.projection;
  for (const PipelineStageProfile& stage : plan.stages) {
    lines.push_back(fmt::format("graph pipeline stage {}: {}: {}", stage.index, stage.kind, stage.detail));
    for (const std::string& note : stage.notes) lines.push_back("graph pipeline stage note: " + note);
    if (stage.graph_row) {
      for (const GraphRowExplainItem& step : stage.graph_row->plan) {
        lines.push_back(fmt::format("nested graph row plan: stage {}: {}: {}", stage.index, step.kind, step.detail));
      }
      for (const GraphRowRowOp& op : stage.graph_row->row_ops) {
        lines.push_back(fmt::format("nested graph row row op: stage {}: {}: {}", stage.index, op.kind, op.detail));
      }
    }
  }
  for (const PipelineRowOp& op : plan.row_ops) {
    lines.push_back(fmt::format("graph pipeline row op: {}: {}", op.kind, op.detail));
  }
  lines.push_back(fmt::format("graph pipeline cursor: supplied={}, codec_implemented={}, message={}",
                              plan.cursor.supplied ? "true" : "false",
                              plan.cursor.codec_implemented ? "true" : "false", plan.cursor.message.value_or("none")));

  const auto any_op = [&](auto pred) {
    return std::any_of(plan.row_ops.begin(), plan.row_ops.end(), [&](const PipelineRowOp& op) { return pred(op.kind); });
  };
  if (any_op([](const std::string& k) { return k.find("Filter") != std::string::npos; })) {
    out.row_ops.push_back(GqlTargetRowOp::ResidualFilter);
  }
  // Exact names: a "SortedUnion" or "SkipScan" kind is no sort or skip of the result.
  if (any_op([](const std::string& k) { return k == "Sort"; })) out.row_ops.push_back(GqlTargetRowOp::Sort);
  if (any_op([](const std::string& k) { return k == "Skip"; })) out.row_ops.push_back(GqlTargetRowOp::Skip);
  if (any_op([](const std::string& k) { return k == "Limit"; })) out.row_ops.push_back(GqlTargetRowOp::Limit);
  out.row_ops.push_back(GqlTargetRowOp::Projection);

  out.warnings = target.warnings;
  out.warnings.insert(out.warnings.end(), plan.warnings.begin(), plan.warnings.end());
  pipeline_plan_sort_unique(out.warnings);
  out.caps = gql_read_limits_of(options);
  out.target = GqlReadTargetKind::GraphPipelineQuery;
  return out;
}

GqlPlan build_gql_target_notes(const GqlReadTarget& target, const GraphPipelineExplain& explain,
                               const GqlRequestOptions& options) {
  GqlPlan plan = build_gql_plan_record(explain_graph_pipeline_text(target, explain, options), options);
  plan.notes = target.notes;
  plan.notes.insert(plan.notes.end(), explain.notes.begin(), explain.notes.end());
  for (const PipelineStageProfile& stage : explain.stages) {
    plan.notes.insert(plan.notes.end(), stage.notes.begin(), stage.notes.end());
  }
  pipeline_plan_sort_unique(plan.notes);
  return plan;
}

}  // namespace quarvelle
