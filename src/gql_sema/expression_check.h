// Checks of one GQL expression against the alias scope of its query level, the fixed function
// tables, and the small services around projections: default output names, `*` expansion, the
// binding of WITH outputs and the search for aggregate calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gql/ast.h"
#include "gql_sema/alias_scope.h"

namespace quarvelle {

struct GqlCheckedItem;

// Where an expression stands.
struct GqlExprPosition {
  const GqlNameSet* extra_names = nullptr;  // further names that count as bound; null: none
  bool allow_aggregates = false;
  bool in_aggregate = false;
  bool predicate_position = false;  // EXISTS may stand here
};

// Resolves variables, records parameter references in the scope, and enforces aggregate and
// EXISTS placement, path properties and the function rules. Throws the first error.
void check_gql_expression(GqlAliasScope& scope, const GqlExpr& expr, const GqlExprPosition& position);

// The functions the parser admits, by lower-cased name.
bool is_gql_scalar_function(std::string_view lower_name);
bool is_gql_graph_function(std::string_view lower_name);
// "length", "node_ids", "edge_ids": what a path alias carries.
bool is_gql_path_property(std::string_view name);
// Scalar functions only: coalesce takes one or more arguments, substring two or three, the rest
// exactly one. `written` is the name as written, `name_span` its span.
void check_gql_function_arity(std::string_view lower_name, std::string_view written,
                              const SourceSpan& name_span, size_t argument_count);
// The graph function's one argument, a bare variable bound with `kind`, must fit the function
// (id: node or edge; type: edge; labels: node; the path functions: path). `written` is the name
// as written; the error points at the argument.
void check_gql_graph_argument_kind(std::string_view lower_name, std::string_view written, GqlAliasKind kind,
                                   const SourceSpan& argument_span);
// ASCII lower-casing of a function name.
std::string gql_lower_name(std::string_view name);

// The output name of a projection item written without AS.
std::string format_gql_projection_name(const GqlExpr& expr);
// The shortest decimal text that reads back as `value`, positional, no fraction when integral.
std::string format_gql_float(double value);

// One checked item per visible alias of the scope, in binding order, each a variable reference
// whose expression and item span are `span`.
std::vector<GqlCheckedItem> expand_projection_star(const GqlAliasScope& scope, const SourceSpan& span);

// Binds one output column of a WITH into the scope that follows it.
struct GqlNextScope {
  std::vector<std::string> names;
  GqlBindingMap bindings;
};
void check_projection_aliases(GqlNextScope& next, std::vector<GqlOutputColumn>& columns,
                              GqlNameSet& projection_names, const std::string& name, GqlAliasKind kind,
                              const SourceSpan& span);

// True when an aggregate call is reachable, also inside EXISTS subqueries.
bool expression_contains_aggregate(const GqlExpr& expr);
bool stage_contains_aggregate(const GqlStage& stage);

}  // namespace quarvelle
