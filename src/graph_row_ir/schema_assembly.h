// The binding schema of a lowered query (outer entries, node, edge, path and scalar aliases, then
// one hidden occurrence slot per anonymous piece in pattern order), the slots imported from an
// enclosing pipeline stage, and the four need groups of the query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph_row/binding.h"
#include "graph_row_ir/alias_scope.h"
#include "graph_row_ir/graph_row_query.h"
#include "graph_row_ir/lowered_query.h"
#include "graph_row_ir/projection_needs.h"

namespace quarvelle {

// An edge piece without alias gets "__hidden_edge_occurrence_{}", a variable-length piece without
// path and edge alias "__hidden_path_occurrence_{}", numbered by `counter` in pre-order; pieces of
// optional groups are nullable.
void collect_hidden_occurrence_slots(BindingSchema& schema, const std::vector<GraphPatternPiece>& pieces,
                                     uint64_t& counter, bool nullable);

BindingSchema build_graph_row_binding_schema(const GraphRowAliasScope& scope,
                                             const std::vector<GraphPatternPiece>& pieces,
                                             const std::optional<std::vector<BindingSlotEntry>>& outer_entries);
std::vector<BindingSlot> resolve_imported_slots(const std::optional<std::vector<BindingSlotEntry>>& outer_entries,
                                                const BindingSchema& schema);

struct NodeFilterEntry {
  std::string alias;
  std::optional<NodeFilter> filter;
};
std::vector<NodeFilterEntry> collect_node_filters(const std::vector<GraphNodePattern>& nodes);

// The need an edge filter implies for an element without alias of its own.
EdgeNeed edge_filter_need(const EdgeFilter& filter);

ProjectionNeeds build_projection_needs(const BindingSchema& schema, const std::vector<NodeFilterEntry>& node_filters,
                                       const std::vector<GraphPatternPiece>& pieces,
                                       const std::optional<GraphRowExpr>& where,
                                       const std::vector<GraphOrderItem>& order_by,
                                       const std::vector<GraphProjectItem>& return_items, bool include_vectors,
                                       GraphOutputMode mode);

}  // namespace quarvelle
