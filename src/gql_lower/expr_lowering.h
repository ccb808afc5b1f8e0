// GQL expressions to graph-row expressions: the parsed form translated once, before execution,
// into the request form the graph-row evaluator binds. Pure: nothing is evaluated or folded,
// parameters stay symbolic and aggregate calls stay calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gql/ast.h"
#include "gql_lower/gql_request_options.h"
#include "gql_lower/lowering_records.h"
#include "graph_row/expr.h"

namespace quarvelle {

// The deepest nesting lowering walks: expressions, AND chains and subqueries counted together on
// this thread. The parser builds nothing deeper; a tree made by hand that is deeper is refused
// with InvalidOperation instead of recursing without bound.
inline constexpr uint32_t kGqlLowerMaxDepth = 512;

class GqlLowerNestingGuard {
 public:
  GqlLowerNestingGuard();
  ~GqlLowerNestingGuard();
  GqlLowerNestingGuard(const GqlLowerNestingGuard&) = delete;
  GqlLowerNestingGuard& operator=(const GqlLowerNestingGuard&) = delete;
};

// What WITH-pipeline expressions carry down the tree, for the EXISTS subqueries they lower.
struct GqlPipelineExprContext {
  const GqlAliasKinds* alias_kinds = nullptr;
  const GqlParamMap* params = nullptr;
  const GqlRequestOptions* options = nullptr;
  uint64_t depth = 0;
  // Holds the texts that re-analysing an EXISTS body makes.
  GqlArena* arena = nullptr;
};

// Graph-row targets: EXISTS is refused.
GraphRowExpr lower_gql_expression(const GqlExpr& expr, const GqlAliasKinds& alias_kinds);
// Pipelines: EXISTS becomes a nested pipeline.
GraphRowExpr lower_gql_with_expression(const GqlExpr& expr, const GqlPipelineExprContext& context);

GraphRowExpr lower_gql_field_access(std::string_view alias, GqlAliasKind kind, const GqlIdent& key);
GraphRowFunction lookup_graph_row_function(std::string_view name, const SourceSpan& span);

// The ORDER BY items of a graph-row target, against the statement's alias table.
std::vector<GraphOrderItem> lower_gql_target_expressions(const std::vector<GqlOrderItem>& items,
                                                         const GqlBindingMap& alias_table);
// The RETURN aliases of the final RETURN and their expressions; an alias given to two items maps
// to no expression. Empty for RETURN *.
std::map<std::string, std::optional<GqlExpr>, std::less<>> lower_gql_row_sources(const GqlReadAnalysis& statement);

}  // namespace quarvelle
