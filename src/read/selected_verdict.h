// A node query's verdict on a candidate read as selected values rather than as a record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "access/merged_read.h"
#include "access/prune_rule.h"
#include "read/node_candidates.h"

namespace quarvelle {

// The verdict load_visible_node_candidates gives a candidate from its newest visible state as
// merged_node_selected_values reads it for `keys` (ascending, distinct, covering every property
// the filter reads; `values` the candidate's values of them). `check.keys` must be empty: a key
// list needs the record.
bool selected_values_pass(uint64_t id, const NodeSelectedHead& head, std::span<const std::string> keys,
                          std::span<const std::optional<PropValue>> values, const NodeCandidateCheck& check,
                          std::optional<std::span<const PruneCutoff>> cutoffs);

}  // namespace quarvelle
