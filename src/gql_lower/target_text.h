// Structural text forms of lowered targets, in the style of the request text forms: a graph-row
// query field by field, its fixed paths and pinned edge ids, and the pushdown notes.
#pragma once

#include <string>

#include "gql_lower/lowering_records.h"

namespace quarvelle {

// GraphRowQuery { nodes: [...], pieces: [...], where_: ..., return_items: ..., order_by: [...],
// page: ..., params: {...}, at_epoch: None, output: ..., options: ... }
std::string graph_row_query_text(const GraphRowQuery& query);

// The target's query (graph-row or pipeline); a graph-row target adds its fixed paths and
// pinned edge ids when it has any.
std::string gql_read_target_text(const GqlReadTarget& target);

// "a: a.age > lower-bound (0)", one per note, joined by "; ".
std::string pushdown_notes_text(const std::vector<PushdownNote>& notes);

}  // namespace quarvelle
