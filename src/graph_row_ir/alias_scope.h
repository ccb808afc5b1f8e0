// The names a graph-row query binds, of which kind each is and which may stay unbound, with the
// checks that fill them (node patterns, pieces, fixed paths, hop limits, optional-group
// predicates), and the guards that refuse queries the executor cannot start without a full scan
// or cannot run at all (unconnected patterns).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "graph_row/binding.h"
#include "graph_row_ir/expr_checks.h"
#include "graph_row_ir/graph_row_query.h"
#include "graph_row_ir/lowered_query.h"

namespace quarvelle {

struct GraphRowAliasScope {
  // Outer node aliases, then the query's node pattern aliases that are not outer ones.
  std::vector<std::string> node_aliases;
  // Non-nullable outer edge aliases, then edge aliases registered outside optional groups.
  std::vector<std::string> required_edge_aliases;
  // Nullable outer edge aliases, node aliases first referenced inside an optional group, edge
  // aliases registered inside one; in the order entered.
  std::vector<std::string> optional_aliases;
  std::vector<std::string> path_aliases;
  std::vector<std::string> scalar_aliases;
  AliasSet node_set;
  AliasSet edge_set;
  AliasSet path_set;
  AliasSet scalar_set;
  AliasSet outer_node_set;
  absl::flat_hash_map<std::string, bool> node_nullable;
  absl::flat_hash_map<std::string, bool> edge_nullable;
  absl::flat_hash_map<std::string, bool> path_nullable;

  ShapeScope shape_scope() const { return {node_set, edge_set, path_set, scalar_set}; }
};

// Steps of lowering, in its order.
void enter_outer_entries(GraphRowAliasScope& scope, const std::vector<BindingSlotEntry>& entries);
void enter_node_patterns(GraphRowAliasScope& scope, const std::vector<GraphNodePattern>& nodes);
void check_pattern_piece(GraphRowAliasScope& scope, const GraphPatternPiece& piece, bool inside_optional);
void reference_node_alias(GraphRowAliasScope& scope, const std::string& alias, bool inside_optional);
void register_edge_alias(GraphRowAliasScope& scope, const std::string& alias, bool inside_optional);
void register_path_alias(GraphRowAliasScope& scope, const std::string& alias, bool inside_optional);
void check_fixed_paths(GraphRowAliasScope& scope, const std::vector<GraphPatternPiece>& pieces,
                       const std::vector<GraphRowFixedPath>& fixed_paths);
void check_max_path_hops(const std::vector<GraphPatternPiece>& pieces, uint8_t max_path_hops);
void apply_nullable_defaults(GraphRowAliasScope& scope);
void check_optional_where_scopes(const std::vector<GraphPatternPiece>& pieces,
                                 const std::vector<GraphRowFixedPath>& fixed_paths,
                                 const AliasSet& node_alias_set, const GraphParamMap& params);

// The full-scan, anchor and connectivity guards.
void check_graph_row_anchoring(const GraphRowQuery& query, const EdgeIdsByAlias& edge_ids_by_alias,
                               const AliasSet& outer_node_aliases);
void check_fixed_pattern_connected(const GraphRowQuery& query, const AliasSet& outer_node_aliases);
// A label filter, ids, keys or a filter; a label filter without labels does not anchor.
bool node_pattern_self_anchored(const GraphNodePattern& pattern);

// RETURN *: one item per user-visible alias.
std::vector<GraphProjectItem> expand_return_star(const GraphRowAliasScope& scope);

}  // namespace quarvelle
