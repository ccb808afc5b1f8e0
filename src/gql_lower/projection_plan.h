// Which hidden columns of a row a list of GQL expressions reads (properties and fields of bound
// nodes and edges), where each sits in the row's bound values, and what hydration must load to
// fill them. A plan without columns marks its expressions as row-independent.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "gql/ast.h"
#include "gql_sema/read_analysis.h"
#include "graph_row_ir/projection_needs.h"

namespace quarvelle {

enum class GqlColumnKind : uint8_t { NodeProperty = 2, EdgeProperty = 3, NodeField = 4, EdgeField = 5 };

// Ordered by kind, then alias column, then the key (property kinds) or field code (field kinds).
struct GqlColumnKey {
  GqlColumnKind kind = GqlColumnKind::NodeProperty;
  uint8_t field_code = 0;
  std::string alias_column;
  std::string key;

  bool operator==(const GqlColumnKey&) const = default;
  bool operator<(const GqlColumnKey& o) const;
};

struct GqlColumnSource {
  GqlColumnKind kind = GqlColumnKind::NodeProperty;
  std::string alias_column;
  std::string key;
  uint8_t field_code = 0;
  // "__gql_{alias column}_{key or field name}".
  std::string name;
};

struct GqlProjectionPlan {
  std::vector<GqlColumnSource> sources;
  ProjectionNeeds needs;  // only the output class is filled
  std::vector<GqlColumnKey> columns;
  std::map<GqlColumnKey, size_t> column_index;
};

// Alias text -> its column in the rows at hand; an alias not listed uses its own text.
using GqlAliasColumns = std::map<std::string, std::string, std::less<>>;

// The columns `expressions` read, against the statement's alias table.
GqlProjectionPlan build_gql_projection_plan(const std::vector<GqlExpr>& expressions, const GqlBindingMap& alias_table,
                                            const GqlAliasColumns& alias_columns);

// Field names of the field columns: node 0 "id" .. 5 "updated_at"; edge 0 "id" .. 8 "valid_to".
std::string_view gql_node_field_column_name(uint8_t code);
std::string_view gql_edge_field_column_name(uint8_t code);

}  // namespace quarvelle
