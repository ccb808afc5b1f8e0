/*
 * Turns planner warning codes into their two fixed strings and keeps warning lists free of
 * repeats. Both lookups share one range-checked accessor into a table indexed by the code, and the
 * bulk add goes through the single add, so the no-repeat rule lives in one place.
 */
#include "query/plan_warning.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

namespace quarvelle {

namespace {

struct WarningTexts {
  std::string_view name;
  std::string_view text;
};

// The position is the code, so rows must follow the enum's numbering. A new variant needs its row
// at the same position and a higher kPlanWarningCount; a forgotten row still compiles and yields
// empty strings.
constexpr WarningTexts kWarningTexts[kPlanWarningCount] = {
    {"MissingReadyIndex", "missing_ready_index"},
    {"UsingFallbackScan", "using_fallback_scan"},
    {"FullScanRequiresOptIn", "full_scan_requires_opt_in"},
    {"FullScanExplicitlyAllowed", "full_scan_explicitly_allowed"},
    {"EdgePropertyPostFilter", "edge_property_post_filter"},
    {"IndexSkippedAsBroad", "index_skipped_as_broad"},
    {"CandidateCapExceeded", "candidate_cap_exceeded"},
    {"RangeCandidateCapExceeded", "range_candidate_cap_exceeded"},
    {"TimestampCandidateCapExceeded", "timestamp_candidate_cap_exceeded"},
    {"VerifyOnlyFilter", "verify_only_filter"},
    {"BooleanBranchFallback", "boolean_branch_fallback"},
    {"PlanningProbeBudgetExceeded", "planning_probe_budget_exceeded"},
    {"UnknownNodeLabel", "unknown_node_label"},
    {"UnknownEdgeLabel", "unknown_edge_label"},
};

// kNoPlanWarningCode (14) equals the count, so looking it up throws as well.
const WarningTexts& texts_of(PlanWarning warning) {
  const auto code = static_cast<uint8_t>(warning);
  // An out-of-range code can only come from a cast gone wrong.
  if (code >= kPlanWarningCount) {
    throw std::out_of_range(fmt::format("plan warning code {} out of range", code));
  }
  return kWarningTexts[code];
}

}  // namespace

std::string_view plan_warning_text(PlanWarning warning) { return texts_of(warning).text; }

std::string_view plan_warning_name(PlanWarning warning) { return texts_of(warning).name; }

void add_plan_warning(std::vector<PlanWarning>& warnings, PlanWarning warning) {
  // Lists hold at most one entry per code, so a linear search is all it takes.
  if (std::find(warnings.begin(), warnings.end(), warning) == warnings.end()) {
    warnings.push_back(warning);
  }
}

// Repeats within `more` collapse too: [1] with [3, 1, 3] becomes [1, 3].
void add_plan_warnings(std::vector<PlanWarning>& warnings, std::span<const PlanWarning> more) {
  for (const PlanWarning w : more) add_plan_warning(warnings, w);
}

}  // namespace quarvelle
