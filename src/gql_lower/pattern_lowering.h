// One path pattern of a MATCH clause to the node patterns, pieces, native filters and leftover
// predicates of a graph pattern, shared by graph-row targets and pipeline match stages.
#pragma once

#include <cstdint>
#include <vector>

#include "gql_lower/lowering_records.h"
#include "gql_lower/where_lowering.h"

namespace quarvelle {

// Refuses relationship type alternatives on a pure edge match ()-[r]-(), written or asked for by
// type(r) IN [...] in the first WHERE of the statement.
void check_pure_edge_label_alternatives(const std::vector<GqlBoundMatch>& clauses, const GqlBoundPath& path,
                                        const GqlParamMap& params);

// The first occurrence of a node alias. A `key` entry is the node key, as `n.key` is everywhere
// else in a statement: it becomes a key lookup on the node's single label, or a residual
// comparison with the node key.
GraphNodePattern lower_gql_node_pattern(WhereLoweringContext& context, const GqlBoundNode& node);

// A later occurrence of the same alias: its labels and properties as predicates.
std::vector<GqlExpr> repeated_node_constraints_as_predicates(GqlArena& arena, const GqlBoundNode& node);

// The relationships of a pattern as pieces; `need_piece` asks for a zero-length piece for a
// pattern without relationships.
std::vector<GraphPatternPiece> lower_gql_relationship_pieces(WhereLoweringContext& context, const GqlBoundPath& path,
                                                             bool need_piece);

// A path alias over two or more fixed relationships: the record that composes the path.
std::vector<GraphRowFixedPath> lower_fixed_path_assignment(const GqlBoundPath& path,
                                                           const std::vector<GraphPatternPiece>& pieces,
                                                           std::vector<uint64_t> scope, uint64_t base);

// ((p1 AND p2) AND p3) ...: each AND keeps the left operand's start and runs to the right
// operand's end.
std::optional<GqlExpr> join_predicates_left(GqlArena& arena, const std::vector<GqlExpr>& predicates);
// The same fold with each AND spanning both operands whichever comes first in the text.
std::optional<GqlExpr> join_gql_conjuncts(GqlArena& arena, const std::vector<GqlExpr>& conjuncts);
// Appends the AND-conjuncts of `expr`.
void split_gql_conjuncts(const GqlExpr& expr, std::vector<GqlExpr>& out);

}  // namespace quarvelle
