// The statistics check of a segment open, handed to the segment reader, which cannot decode
// statistics itself, and the way back from what it kept to the record.
#pragma once

#include <memory>

#include "segment/segment_view.h"
#include "stats/planner_stats_model.h"

namespace quarvelle {

// Accepts a "planner_stats.dat" payload that decodes and validates against its segment, keeping
// the record; refuses any other with the failure text, and the segment opens without statistics.
PlannerStatsCheck planner_stats_open_check();

// The segment's validated statistics; nothing when they are absent, were refused, or the open
// ran without the check.
std::shared_ptr<const SegmentPlannerStatsV1> segment_planner_stats(const SegmentView& segment);

}  // namespace quarvelle
