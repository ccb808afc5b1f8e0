// The schema operations pipeline stages share: reserved alias rules of patterns, the hidden
// cursor-key column, the carry check that proves a stage kept every incoming alias and the cursor
// key, the completion of a Match stage's node list, shortest-path endpoints, the starting scope of
// a subquery, and slot lookup and copying. All are pure; failures are InvalidOperation.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "graph_row/binding.h"
#include "pipeline_ir/pipeline_query.h"
#include "pipeline_ir/validated_pipeline.h"

namespace quarvelle {

// Role "node alias", except GQL's anonymous nodes ("__gql_anon_node_" and one or more digits).
void check_node_pattern_aliases(const std::vector<GraphNodePattern>& nodes);
// Roles "edge alias" and "path alias", optional groups walked in place.
void check_piece_aliases(const std::vector<GraphPatternPiece>& pieces);
// A bare node pattern for every Node alias of the scope the list does not declare, in column order.
void add_incoming_node_patterns(const BindingSchema& scope, std::vector<GraphNodePattern>& nodes);

bool is_cursor_key_column(const BindingSlotEntry& entry);
bool has_cursor_key_column(const BindingSchema& schema);
// The cursor-key column, added (not nullable) when missing.
BindingSlot ensure_cursor_key_slot(BindingSchema& schema);

std::vector<SlotCarry> check_stage_schema_carry(const BindingSchema& input, const BindingSchema& output);
std::vector<BindingSlot> carry_targets(const std::vector<SlotCarry>& carries);
std::vector<BindingSlot> new_nullable_slots(const BindingSchema& schema, const std::vector<BindingSlot>& known);
std::vector<BindingSlot> remap_carried_slots(const std::vector<BindingSlot>& slots, const std::vector<SlotCarry>& carries);

ResolvedEndpoint resolve_shortest_path_endpoint(const GraphShortestPathEndpoint& endpoint, const BindingSchema& scope,
                                                const GraphParamMap& params);
SubqueryImportScope bind_subquery_imports(const BindingSchema& outer, const std::vector<std::string>& import_aliases);

const BindingSlotEntry* column_for_slot(const BindingSchema& schema, BindingSlot slot);
// "graph pipeline projection cannot expose hidden occurrence slots" for that kind.
BindingSlot bind_column_like(BindingSchema& schema, const std::string& name, BindingSlotKind kind, bool nullable);

}  // namespace quarvelle
