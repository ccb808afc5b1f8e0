/*
 * Turns label names into sorted, distinct ids through one catalog lookup per name, with the kind
 * telling an absent filter from one that matched nothing.
 */
#include "graph/edge_label_selection.h"

#include <algorithm>

#include "core/label_set.h"

namespace quarvelle {

EdgeLabelSelection resolve_edge_label_filter(const LabelCatalog& catalog,
                                             const std::optional<std::vector<std::string>>& names) {
  EdgeLabelSelection out;
  if (!names || names->empty()) return out;
  for (const std::string& name : *names) {
    validate_label_token_name(name);
    if (const auto it = catalog.edge_names_to_ids.find(name); it != catalog.edge_names_to_ids.end()) {
      out.label_ids.push_back(it->second);
    } else {
      out.unknown_label = true;
    }
  }
  // A repeated name pushes its id twice; unique drops only adjacent equals, so sorting comes
  // first: 7, 3, 7 becomes 3, 7.
  std::sort(out.label_ids.begin(), out.label_ids.end());
  out.label_ids.erase(std::unique(out.label_ids.begin(), out.label_ids.end()), out.label_ids.end());
  out.kind = out.label_ids.empty() ? EdgeLabelSelection::Kind::Unmatched
                                   : EdgeLabelSelection::Kind::Labels;
  return out;
}

}  // namespace quarvelle
