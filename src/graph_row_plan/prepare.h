// Preparing a graph-row plan for explain: normalise the lowered query against the read view,
// describe its pieces, plan its required segments and physical plan, and assemble the root
// explain. The same preparation serves the explain method and any caller that needs the plan of a
// graph-row query without running it.
#pragma once

#include <optional>

#include "access/read_snapshot.h"
#include "graph_row/cursor.h"
#include "graph_row_ir/bound_pattern.h"
#include "graph_row_ir/lowered_query.h"
#include "graph_row_plan/explain_builder.h"
#include "graph_row_plan/graph_row_explain.h"
#include "graph_row_plan/physical_plan.h"
#include "graph_row_plan/plan_pattern.h"
#include "graph_row_plan/segment_plan.h"

namespace quarvelle {

GraphRowPlanSettings plan_settings_of(const LoweredGraphRowQuery& query);

// The planner's view of one bound scope (node patterns, edges, segments), with the node
// selectivities and edge source summaries filled in against the view.
PlannerPattern planner_pattern_of(const ReadView& view, const GraphRowPlanSettings& settings,
                                  const BoundGraphPattern& pattern);

GraphRowPlanShape plan_shape_of(const LoweredGraphRowQuery& query);
GraphRowExplainInputs explain_inputs_of(const LoweredGraphRowQuery& query);

// The pieces of one scope: fixed paths, optional groups (each with its own required segments,
// recursively) and variable-length pieces. Fixed edges appear in the required segments instead.
void explain_query_pieces(const ReadView& view, const LoweredGraphRowQuery& query, const BoundGraphPattern& scope,
                          GraphRowExplainBuilder& builder);

// A presented cursor is checked first: its fingerprints, then its sort keys against the query.
GraphRowExplain prepare_graph_row_plan(const ReadView& view, const LoweredGraphRowQuery& query,
                                       const CheckedGraphRowCursor& cursor);

}  // namespace quarvelle
