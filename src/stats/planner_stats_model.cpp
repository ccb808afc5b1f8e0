/*
 * Turns each statistics enumeration value into the fixed name the payload carries for it. The
 * overloads share no state and return views of string literals, which stay valid for the whole
 * run. The decoder matches names against its own tables, so a changed spelling here must be
 * changed there too, or written names are no longer recognised.
 */
#include "stats/planner_stats_model.h"

namespace quarvelle {

std::string_view variant_name(PlannerStatsBuildKind value) {
  switch (value) {
    case PlannerStatsBuildKind::Flush: return "Flush";
    case PlannerStatsBuildKind::Compaction: return "Compaction";
    case PlannerStatsBuildKind::SecondaryIndexRefresh: return "SecondaryIndexRefresh";
  }
  return "Flush";
}

std::string_view variant_name(PlannerStatsDeclaredIndexTarget value) {
  switch (value) {
    case PlannerStatsDeclaredIndexTarget::NodeProperty: return "NodeProperty";
    case PlannerStatsDeclaredIndexTarget::EdgeProperty: return "EdgeProperty";
  }
  // Reached only for a code outside the enumeration, which fingerprint_target can produce because
  // it casts a stored byte unchecked.
  return "NodeProperty";
}

std::string_view variant_name(PlannerStatsDeclaredIndexKind value) {
  switch (value) {
    case PlannerStatsDeclaredIndexKind::Equality: return "Equality";
    case PlannerStatsDeclaredIndexKind::Range: return "Range";
  }
  return "Equality";
}

std::string_view variant_name(PropertyStatsTrackedReason value) {
  switch (value) {
    case PropertyStatsTrackedReason::DeclaredEquality: return "DeclaredEquality";
    case PropertyStatsTrackedReason::DeclaredRange: return "DeclaredRange";
    case PropertyStatsTrackedReason::DeclaredEqualityAndRange: return "DeclaredEqualityAndRange";
    case PropertyStatsTrackedReason::GeneralTopProperty: return "GeneralTopProperty";
  }
  return "GeneralTopProperty";
}

std::string_view variant_name(PlannerStatsDirection value) {
  switch (value) {
    case PlannerStatsDirection::Outgoing: return "Outgoing";
    case PlannerStatsDirection::Incoming: return "Incoming";
  }
  return "Outgoing";
}

}  // namespace quarvelle
