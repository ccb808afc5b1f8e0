// The required fixed edges of a pattern as the executor binds them: one anchor and one physical
// edge order per required segment (never moving an edge across an optional or variable-length
// barrier), the source mode chosen for every edge, and every alternative anchor choice considered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "access/read_snapshot.h"
#include "graph_row_plan/anchor.h"
#include "graph_row_plan/plan_pattern.h"

namespace quarvelle {

struct GraphRowRequiredSegment {
  GraphRowInitialDriver initial_driver;
  std::vector<SegmentBarrier> barriers_before;
  std::vector<uint64_t> physical_edge_order;
  uint64_t segment = 0;
};

struct GraphRowSegmentPlan {
  GraphRowInitialDriver initial_driver;
  std::vector<uint64_t> physical_edge_order;
  std::vector<GraphRowRequiredSegment> required_segments;
  // One per edge pattern; Undecided where anchor choice recorded nothing.
  std::vector<EdgeSourceMode> edge_source_codes;
  std::vector<GraphRowPlanAlternative> alternatives;
  std::vector<std::string> planner_notes;
};

// Fills what planning needs of the pattern before any segment is planned: every node pattern's
// target selectivity (its own estimate against a scan of all nodes, kept when smaller; a node
// query that cannot be planned is simply not selective) and every edge pattern's candidate source
// summary (its errors end planning).
void prepare_planner_pattern(const ReadView& view, const GraphRowPlanSettings& settings, PlannerPattern& pattern);

GraphRowSegmentPlan plan_required_segments(const ReadView& view, const GraphRowPlanSettings& settings,
                                           const PlannerPattern& pattern);

}  // namespace quarvelle
