// The records GQL read lowering passes between its steps and hands to statement execution: the
// alias kinds every operand and expression lowering consults, the working context of one pattern
// lowering with its pushdown notes, the outcome of one pipeline branch and the lowered target.
// Syntax-tree values held here (residual conjuncts, ORDER BY items, SKIP and LIMIT) share nodes
// with the analysed statement the target owns, and are valid while the target is.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "gql/ast.h"
#include "gql_lower/gql_request_options.h"
#include "gql_sema/alias_scope.h"
#include "gql_sema/read_analysis.h"
#include "graph_row_ir/graph_row_query.h"
#include "graph_row_ir/lowered_query.h"
#include "pipeline_ir/pipeline_query.h"

namespace quarvelle {

// Alias name to kind, in byte order of the names.

// One line of explain text per native filter. `side` is 0 for a constraint on a node pattern, 1
// for one on an edge pattern, in the explicit edge ids, or on a node through an edge's endpoint.
struct PushdownNote {
  std::string alias;
  std::string text;
  uint8_t side = 0;

  bool operator==(const PushdownNote&) const = default;
};

// The shown name of a relationship written without an alias.
inline constexpr std::string_view kAnonymousRelationshipNote = "<anonymous relationship>";
// The alias an anonymous relationship goes by while its property map is lowered.
inline constexpr std::string_view kHiddenEdgeAlias = "__edge";
inline constexpr std::string_view kHiddenNodeAlias = "__node";

// The working record of one pattern lowering: the whole statement of a graph-row target, one
// MATCH clause of a pipeline match stage.
struct WhereLoweringContext {
  std::vector<GqlExpr> residual;
  std::vector<PushdownNote> pushed_down;
  std::vector<std::string> warnings;
  std::vector<std::string> notes;
  const GqlParamMap* params = nullptr;
  GqlAliasKinds alias_kinds;
  EdgeIdsByAlias edge_ids;
  // Where predicates that lowering writes itself (repeated-alias constraints) are built.
  GqlArena* arena = nullptr;
  // Whether pushdown notes spell out their list values; only a plan shows them.
  bool list_notes = true;
};

struct LoweredPipelineBranch {
  std::vector<GraphPipelineStage> stages;
  std::vector<GqlExpr> residual;
  std::vector<PushdownNote> pushed_down;
  std::vector<std::string> warnings;
  std::vector<std::string> notes;
};

struct GqlGraphRowTarget {
  GraphRowQuery query;
  std::vector<GraphRowFixedPath> fixed_paths;
  EdgeIdsByAlias edge_ids;
  // The statement's LIMIT as evaluated, once statement execution has attached it.
  std::optional<uint64_t> evaluated_limit;
};

struct GqlReadTarget {
  // The analysed statement, whole: the syntax-tree values below live in its arena.
  std::unique_ptr<GqlReadAnalysis> statement;
  std::variant<GqlGraphRowTarget, GraphPipelineQuery> target;
  std::vector<GqlExpr> residual;
  std::vector<GqlOrderItem> order_by;
  std::vector<PushdownNote> pushed_down;
  std::vector<std::string> warnings;
  std::vector<std::string> notes;
  std::optional<GqlExpr> skip;
  std::optional<GqlExpr> limit;

  bool is_graph_row() const { return std::holds_alternative<GqlGraphRowTarget>(target); }
  const GqlGraphRowTarget* graph_row() const { return std::get_if<GqlGraphRowTarget>(&target); }
  GqlGraphRowTarget* graph_row() { return std::get_if<GqlGraphRowTarget>(&target); }
  const GraphPipelineQuery* pipeline() const { return std::get_if<GraphPipelineQuery>(&target); }
};

// Deep copies of the statement parameters, for every query lowering builds.
GraphParamMap copy_gql_params(const GqlParamMap& params);

}  // namespace quarvelle
