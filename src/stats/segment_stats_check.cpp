/*
 * Adapts the statistics reader to the segment reader's callback type and turns the three load
 * outcomes into a verdict: refusal text, absent flag or record.
 */
#include "stats/segment_stats_check.h"

#include "stats/planner_stats_codec.h"

namespace quarvelle {

PlannerStatsCheck planner_stats_open_check() {
  return [](ByteSpan payload, uint64_t segment_id, uint64_t node_count,
            uint64_t edge_count) -> PlannerStatsVerdict {
    PlannerStatsLoad load = read_planner_stats_sidecar(payload, segment_id, node_count, edge_count);
    PlannerStatsVerdict verdict;
    if (load.kind == PlannerStatsLoad::Kind::Invalid) {
      verdict.refusal = std::move(load.reason);
    } else if (load.kind == PlannerStatsLoad::Kind::Absent) {
      verdict.absent = true;
    } else {
      verdict.record = std::move(load.stats);
    }
    return verdict;
  };
}

std::shared_ptr<const SegmentPlannerStatsV1> segment_planner_stats(const SegmentView& segment) {
  if (segment.planner_stats.state != PlannerStatsState::State::Loaded) return nullptr;
  // The cast checks nothing at run time: it relies on a loaded record having been stored as a
  // SegmentPlannerStatsV1, as the check above does.
  return std::static_pointer_cast<const SegmentPlannerStatsV1>(segment.planner_stats.record);
}

}  // namespace quarvelle
