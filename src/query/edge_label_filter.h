// Edge label lists resolved against a read view's edge labels, with one rule for every caller
// that restricts edges by label names (graph-row edge and variable-length pieces among them):
// unregistered names never fail; they are dropped and reported once with UnknownEdgeLabel, and
// a list whose every name is unregistered matches no edge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "query/plan_warning.h"

namespace quarvelle {

struct ResolvedEdgeLabelFilter {
  enum class Kind : uint8_t {
    // No list, or an empty one: every label.
    Unrestricted = 0,
    // `label_ids`: ascending, distinct, never empty.
    Labels = 1,
    // A list was given and none of its names is registered: no edge matches.
    NoMatch = 2,
  };
  Kind kind = Kind::Unrestricted;
  std::vector<uint32_t> label_ids;

  bool operator==(const ResolvedEdgeLabelFilter&) const = default;
};

struct EdgeLabelResolution {
  ResolvedEdgeLabelFilter filter;
  // UnknownEdgeLabel once when some name is not registered; otherwise empty.
  std::vector<PlanWarning> warnings;
};

// Resolves `names` against the edge label part of the read view's label catalog
// (`LabelCatalog::edge_names_to_ids`). Each name, in order, must pass the label token name
// rules: the first that breaks one ends the call with its InvalidOperation, also when
// unregistered names came before it.
EdgeLabelResolution resolve_edge_label_filter(
    const absl::flat_hash_map<std::string, uint32_t>& edge_names_to_ids,
    const std::optional<std::vector<std::string>>& names);

}  // namespace quarvelle
