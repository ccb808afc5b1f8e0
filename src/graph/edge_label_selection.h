// Which edges a graph read follows, by label: the caller's label names resolved against the
// view's edge labels once per request.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "manifest/label_registry.h"
#include "memtable/memtable_adjacency.h"

namespace quarvelle {

struct EdgeLabelSelection {
  enum class Kind : uint8_t { Unfiltered, Labels, Unmatched };
  Kind kind = Kind::Unfiltered;
  // Labels: ascending, distinct, at least one.
  std::vector<uint32_t> label_ids;
  // Some name is not a registered edge label (the planner's UnknownEdgeLabel warning).
  bool unknown_label = false;

  bool unmatched() const { return kind == Kind::Unmatched; }
  // The adjacency readers' form: none for every label, the ids, or an empty list (no edge).
  EdgeLabelFilter filter() const {
    if (kind == Kind::Unfiltered) return std::nullopt;
    return std::span<const uint32_t>(label_ids);
  }
};

// Absent or empty names: Unfiltered. Otherwise each name must pass the label token name rules
// (the first that breaks one throws its InvalidOperation); registered names give their ids,
// others are dropped; no registered name at all gives Unmatched.
EdgeLabelSelection resolve_edge_label_filter(const LabelCatalog& catalog,
                                             const std::optional<std::vector<std::string>>& names);

}  // namespace quarvelle
