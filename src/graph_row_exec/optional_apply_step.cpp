#include "graph_row_exec/optional_apply_step.h"

#include <optional>
#include <utility>

#include "graph_row_exec/fixed_path_executor.h"
#include "graph_row_exec/hydration.h"
#include "graph_row_exec/optional_apply.h"
#include "graph_row_plan/prepare.h"
#include "graph_row_plan/segment_plan.h"

namespace quarvelle {

std::vector<BindingRow> run_optional_apply_step(const GraphRowExecContext& ctx, const BoundOptionalGroup& group,
                                                std::vector<BindingRow> left_rows) {
  // The group's WHERE reads the rows its inner run just produced: the edges that run resolved
  // are kept, so that the WHERE's metadata needs are met without reading them again.
  ResolvedEdgeMemo resolved;
  GraphRowExecContext inner = ctx;
  inner.resolved_edges = &resolved;
  // The page's WHERE reads the rows of the whole pattern, never the group's own. A group's WHERE
  // over its own edge's metadata is asked by the step binding the edge, before the rows the
  // filter would drop are made: it counts them and raises the same failures as the filter.
  GraphRowSlotWhere edge_where;
  const std::optional<EdgeMetadataWhere> metadata_where =
      group.where_ ? edge_metadata_where(ctx.schema(), group.where_->needs, group.where_->expr) : std::nullopt;
  if (metadata_where) {
    edge_where.edge_slot = metadata_where->slot;
    edge_where.where = &group.where_->expr;
    // Without the memo (the filter then reads the edges from the view where the step leaves the
    // WHERE to it), a step may take its edges from a walk of the frontier's adjacency, which
    // carries no update time: only a WHERE that cannot read it goes without. A collapsing run
    // keeps the memo, whose presence keeps its steps from counting rows in place of making them.
    if (!metadata_where->reads_update_time && !ctx.collapse) inner.resolved_edges = nullptr;
  }
  inner.slot_where = edge_where.edge_slot ? &edge_where : nullptr;
  // Every row of the group meets its left row: none can be left to the page's selection.
  inner.path_selection = nullptr;
  // The group's rows are its own, joined to their left rows afterwards: a caller counting the
  // whole pattern's rows must not be handed the group's last step as the step to count.
  inner.collapse = nullptr;
  const OptionalApplyCall call{
      ctx.schema(), ctx.options().max_intermediate_bindings,
      // The group is planned only when it runs: a step without left rows reads nothing.
      [&](std::vector<BindingRow> initial) {
        resolved.clear();
        const GraphRowPlanSettings settings = plan_settings_of(ctx.query);
        const GraphRowSegmentPlan plan =
            plan_required_segments(ctx.view, settings, planner_pattern_of(ctx.view, settings, *group.inner));
        return execute_graph_row_plan(inner, *group.inner, plan, std::move(initial), false);
      },
      [&](std::vector<BindingRow>& rows, const ProjectionNeedSet& needs) {
        hydrate_binding_rows(ctx.view, rows, ctx.schema(), needs, &resolved);
      },
      ctx.recorder,
      [&](std::vector<BindingRow>& rows, const BoundGraphRowExpr& where,
          const ProjectionNeedSet& needs) -> std::optional<std::vector<BindingRow>> {
        if (edge_where.applied) return std::move(rows);
        return filter_rows_reading_one_slot(ctx.view, rows, ctx.schema(), needs, where, &resolved, [] {});
      }};
  return run_optional_group_step(call, group, std::move(left_rows));
}

}  // namespace quarvelle
