/*
 * Pairs edge records with the label name they were read under; both the string_view form and the
 * list form go through attach_edge_label_name, so no edge is built before its label id is checked.
 */
#include "read/labelled_edges.h"

#include <fmt/format.h>

#include "core/engine_error.h"

namespace quarvelle {

void check_edge_label(const EdgeRecord& record, uint32_t expected_label_id, std::string_view label) {
  if (record.label_id != expected_label_id) {
    throw EngineError::invalid_operation(
        fmt::format("edge record {} resolved by edge label '{}' expected label_id {} but found {}",
                    record.id, label, expected_label_id, record.label_id));
  }
}

LabelledEdge attach_edge_label_name(EdgeRecord record, uint32_t expected_label_id, std::string label) {
  // Runs before the moves below, since the error text needs the label and the record intact.
  check_edge_label(record, expected_label_id, label);
  // Values are matched to fields by position: from and to share a type, so swapping them would
  // still compile.
  return LabelledEdge{std::move(label),   record.id,         record.from,
                      record.to,          std::move(record.props), record.created_at,
                      record.updated_at,  record.valid_from, record.valid_to,
                      record.weight};
}

LabelledEdge attach_edge_label_name_ref(EdgeRecord record, uint32_t expected_label_id,
                                        std::string_view label) {
  return attach_edge_label_name(std::move(record), expected_label_id, std::string(label));
}

std::vector<LabelledEdge> collect_label_edges(std::vector<EdgeRecord> records,
                                              uint32_t expected_label_id, std::string_view label) {
  std::vector<LabelledEdge> out;
  out.reserve(records.size());
  for (EdgeRecord& record : records) {
    // Each edge owns its copy of the label; a throw here discards the edges already built.
    out.push_back(attach_edge_label_name(std::move(record), expected_label_id, std::string(label)));
  }
  return out;
}

}  // namespace quarvelle
