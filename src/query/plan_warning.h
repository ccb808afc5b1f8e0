// The planner warnings that query results and explain output carry. Normalisation raises the
// unknown-label ones; the node and edge planners add the rest. A warning list holds each code at
// most once.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quarvelle {

// The numbering is the stored one-byte code; the order of a plan's warnings is by code.
enum class PlanWarning : uint8_t {
  MissingReadyIndex = 0,
  UsingFallbackScan = 1,
  FullScanRequiresOptIn = 2,
  FullScanExplicitlyAllowed = 3,
  EdgePropertyPostFilter = 4,
  IndexSkippedAsBroad = 5,
  CandidateCapExceeded = 6,
  RangeCandidateCapExceeded = 7,
  TimestampCandidateCapExceeded = 8,
  VerifyOnlyFilter = 9,
  BooleanBranchFallback = 10,
  PlanningProbeBudgetExceeded = 11,
  UnknownNodeLabel = 12,
  UnknownEdgeLabel = 13,
};

inline constexpr uint8_t kPlanWarningCount = 14;
// Stands for "no warning" in estimator outcomes; never stored in a warning list.
inline constexpr uint8_t kNoPlanWarningCode = kPlanWarningCount;

// The snake_case text shown to Python and in explain output ("unknown_edge_label").
std::string_view plan_warning_text(PlanWarning warning);
// The variant's name as written in debug output ("UnknownEdgeLabel").
std::string_view plan_warning_name(PlanWarning warning);

// Appends `warning` unless the list already holds it; keeps the order of first appearance.
void add_plan_warning(std::vector<PlanWarning>& warnings, PlanWarning warning);
// Adds every warning of `more` in turn.
void add_plan_warnings(std::vector<PlanWarning>& warnings, std::span<const PlanWarning> more);

}  // namespace quarvelle
