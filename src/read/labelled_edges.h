// Edge records read by label, turned into results that carry the label name instead of its id.
// The conversion checks the record's label id against the one the read resolved, so an index
// that returned a wrong edge is reported rather than shown under the wrong label.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/prop_value.h"
#include "core/records.h"

namespace quarvelle {

struct LabelledEdge {
  std::string label;
  uint64_t id = 0;
  uint64_t from = 0;
  uint64_t to = 0;
  PropertyMap props;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  int64_t valid_from = 0;
  int64_t valid_to = kOpenValidTo;
  float weight = 0.0f;
};

// Throws InvalidOperation when the record carries another label id than the read resolved
// `label` to.
void check_edge_label(const EdgeRecord& record, uint32_t expected_label_id, std::string_view label);

// Throws as check_edge_label.
LabelledEdge attach_edge_label_name(EdgeRecord record, uint32_t expected_label_id, std::string label);
LabelledEdge attach_edge_label_name_ref(EdgeRecord record, uint32_t expected_label_id,
                                        std::string_view label);
// In order; the first mismatch fails the whole list.
std::vector<LabelledEdge> collect_label_edges(std::vector<EdgeRecord> records,
                                              uint32_t expected_label_id, std::string_view label);

}  // namespace quarvelle
