// The explain of a graph-row physical plan: the plan summary, the required segments with their
// barriers and alternatives, the node candidate source of every driver, and how every required
// edge finds its candidates given what is bound at that point. While describing it the node
// queries that start the pattern are planned with the limits execution uses, so a driver that
// cannot be planned, or a node-only page beyond max_order_materialization, fails here as it would
// at execution.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "access/read_snapshot.h"
#include "graph_row/cursor.h"
#include "graph_row_plan/explain_builder.h"
#include "graph_row_plan/plan_pattern.h"
#include "graph_row_plan/segment_plan.h"
#include "plan/node_candidate_plan.h"

namespace quarvelle {

// What the physical plan reads of the request besides its pattern. Counts are of top-level pieces.
struct GraphRowPlanShape {
  uint64_t pieces = 0;
  uint64_t fixed_edges = 0;
  uint64_t optional_groups = 0;
  uint64_t variable_length_pieces = 0;
  uint64_t fixed_path_compositions = 0;
  uint64_t order_items = 0;
  bool has_where = false;
  // The query's auxiliary names map is empty.
  bool no_auxiliary_names = true;
  std::optional<uint64_t> logical_limit;
  uint64_t skip = 0;
  uint64_t page_limit = 0;
};

void build_graph_row_physical_plan(const ReadView& view, const GraphRowPlanSettings& settings,
                                   const GraphRowPlanShape& shape, const CheckedGraphRowCursor& cursor,
                                   const PlannerPattern& pattern, const GraphRowSegmentPlan& plan,
                                   GraphRowExplainBuilder& builder);

void explain_required_segment(GraphRowExplainBuilder& builder, const PlannerPattern& pattern,
                              const GraphRowSegmentPlan& plan);

void explain_node_candidate_source(GraphRowExplainBuilder& builder, std::string_view alias, std::string_view context,
                                   const NodeQueryPlan& plan);

// Fails with the edge query planner's error; what was pushed before stays in the builder.
void explain_edge_pattern_plan(const ReadView& view, const GraphRowPlanSettings& settings,
                               const PlannerPattern& pattern, std::span<const EdgeSourceMode> edge_modes,
                               uint64_t edge_index, GraphRowExplainBuilder& builder);

// The rows a node-only page fetches: skip (0 after a cursor) + page + 1 when more may follow.
// InvalidOperation "graph row page skip and limit overflow order materialization bounds" when
// that overflows.
uint64_t node_only_fetch_count(const GraphRowPlanShape& shape, const CheckedGraphRowCursor& cursor);

}  // namespace quarvelle
