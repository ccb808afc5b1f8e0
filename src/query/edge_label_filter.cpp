/*
 * Maps requested label names to ids in one pass, collecting known ids and warning about unknown
 * names, then picks the filter kind from what remains.
 */
#include "query/edge_label_filter.h"

#include "core/label_set.h"
#include "query/sorted_ids.h"

namespace quarvelle {

EdgeLabelResolution resolve_edge_label_filter(
    const absl::flat_hash_map<std::string, uint32_t>& edge_names_to_ids,
    const std::optional<std::vector<std::string>>& names) {
  EdgeLabelResolution out;
  if (!names || names->empty()) return out;
  std::vector<uint32_t> ids;
  for (const std::string& name : *names) {
    validate_label_token_name(name);
    if (const auto it = edge_names_to_ids.find(name); it != edge_names_to_ids.end()) {
      ids.push_back(it->second);
    } else {
      add_plan_warning(out.warnings, PlanWarning::UnknownEdgeLabel);
    }
  }
  // Must not fall through to the default kind, which would match every edge instead of none.
  if (ids.empty()) {
    out.filter.kind = ResolvedEdgeLabelFilter::Kind::NoMatch;
    return out;
  }
  // Repeated names yield repeated ids: [3, 3] becomes [3].
  sort_dedup_in_place(ids);
  out.filter.kind = ResolvedEdgeLabelFilter::Kind::Labels;
  out.filter.label_ids = std::move(ids);
  return out;
}

}  // namespace quarvelle
