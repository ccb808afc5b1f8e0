// Semantic analysis of a GQL read query: the stages of each query level checked in order with
// the alias scope threaded through them, subqueries and UNION branches in their own scopes, and
// the checked form that read lowering and the parameter checks consume. Nothing is planned here.
//
// The checked records hold syntax-tree nodes by value; a node shares its children with the tree
// it was copied from, so they are valid while the analysed statement (whose arena holds them) is.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "gql/ast.h"
#include "gql_sema/alias_scope.h"

namespace quarvelle {

// Patterns with every node given a binding name.
struct GqlBoundNode {
  std::string binding_name;  // the alias, or the hidden name of an anonymous node
  GqlList<GqlIdent> labels;
  std::optional<std::string> alias;
  std::optional<GqlMapLiteral> properties;  // with the span of the map
  SourceSpan span;
};

struct GqlBoundRelationship {
  std::optional<GqlHopRange> hops;  // the variable-length quantifier as written
  std::optional<std::string> alias;
  GqlList<GqlIdent> types;
  std::optional<GqlMapLiteral> properties;
  SourceSpan span;
  GqlDirection direction = GqlDirection::Outgoing;
};

struct GqlBoundPath {
  std::optional<GqlIdent> path_alias;
  std::vector<GqlBoundNode> nodes;  // the start node, then one per segment
  std::vector<GqlBoundRelationship> relationships;
  SourceSpan span;
};

struct GqlBoundMatch {
  std::vector<GqlBoundPath> paths;
  std::optional<GqlExpr> where_;
  SourceSpan span;
  bool optional = false;
};

struct GqlSubqueryAnalysis;

struct GqlCheckedItem {
  std::string name;
  std::optional<GqlIdent> alias;
  GqlExpr expression;
  SourceSpan span;
};

struct GqlProjectionOutputs {
  struct Names {
    std::vector<std::string> names;
    SourceSpan star_span;
  };
  struct Items {
    std::vector<GqlCheckedItem> items;
  };
  std::variant<Names, Items> value;
};

struct GqlCheckedMatchStage {
  std::vector<GqlBoundMatch> matches;
};

struct GqlCheckedShortestPath {
  std::string path_alias;
  std::string start_alias;
  std::string end_alias;
  GqlList<GqlIdent> relationship_types;
  GqlDirection direction = GqlDirection::Outgoing;
  uint8_t min_hops = 1;
  uint8_t max_hops = 1;
  bool optional = false;
  bool all_shortest = false;
  SourceSpan span;
};

struct GqlCheckedCall {
  std::shared_ptr<const GqlSubqueryAnalysis> subquery;
  SourceSpan span;
};

struct GqlCheckedProjection {
  bool is_return = false;
  bool distinct = false;
  std::optional<SourceSpan> distinct_span;
  GqlProjectionOutputs outputs;
  std::vector<GqlOutputColumn> columns;
  GqlList<GqlOrderItem> order_by;
  std::optional<GqlExpr> skip;
  std::optional<GqlExpr> limit;
  std::optional<GqlExpr> where;  // WITH only
  SourceSpan span;
};

using GqlCheckedStage =
    std::variant<GqlCheckedMatchStage, GqlCheckedShortestPath, GqlCheckedCall, GqlCheckedProjection>;

struct GqlCheckedBranch {
  std::vector<GqlCheckedStage> stages;
  GqlProjectionOutputs return_outputs;
  bool all = false;
  SourceSpan span;
};

struct GqlQueryAnalysis {
  std::vector<GqlCheckedStage> stages;  // the first branch
  GqlProjectionOutputs return_outputs;
  std::vector<GqlCheckedBranch> branches;  // the UNION branches, in order
};

struct GqlSubqueryAnalysis {
  std::vector<std::string> import_aliases;
  GqlQueryAnalysis query;
  std::vector<GqlOutputColumn> columns;  // kinds merged over the UNION branches
  GqlNameSet referenced_params;
  GqlParamSpans param_spans;
};

struct GqlReadAnalysis {
  GqlStatement statement;
  std::vector<std::string> alias_names;
  GqlBindingMap bindings;
  std::vector<GqlBoundMatch> direct_matches;  // only for the direct MATCH-then-RETURN form
  GqlQueryAnalysis query;
  GqlProjectionOutputs return_outputs;
  GqlParamSpans param_spans;
  std::vector<std::string> referenced_params;  // ascending byte order
};

// Analyses a parsed read statement with the statement's parameters. Throws the first error;
// a mutation statement is refused with InvalidOperation.
GqlReadAnalysis analyze_gql_read_statement(GqlStatement statement, const GqlParamMap& params);

// One query level: the first branch updates `scope` in place; UNION branches run in child scopes
// of the state the level started with.
GqlQueryAnalysis check_gql_read_pipeline_shape(GqlAliasScope& scope, const GqlQueryBody& query);
std::vector<GqlCheckedStage> check_gql_statement(GqlAliasScope& scope, const GqlList<GqlStage>& stages);

// The columns of the last RETURN of a checked stage list; InvalidOperation "GQL read pipeline
// must end in RETURN" without one.
const std::vector<GqlOutputColumn>& terminal_return_columns(const std::vector<GqlCheckedStage>& stages);
std::vector<std::string> return_output_names(const GqlProjectionOutputs& outputs);

// A CALL or EXISTS subquery, checked in a child scope of `outer`.
GqlSubqueryAnalysis analyze_gql_subquery(const GqlQueryBody& subquery, const GqlAliasScope& outer);
// The same against an outer level given as its alias names (visible, in order) and bindings, for
// a caller that holds no scope (lowering re-analyses EXISTS bodies this way). `arena` holds the
// texts the checked records make and must outlive them.
GqlSubqueryAnalysis analyze_gql_subquery(const GqlQueryBody& subquery, const std::vector<std::string>& alias_names,
                                         const GqlBindingMap& bindings, const GqlParamMap& params, GqlArena& arena);

// The names a stage or expression writes or uses that `outer` binds (hidden bindings included).
void collect_outer_references(const GqlStage& stage, const GqlAliasScope& outer, GqlNameSet& names);
void collect_expr_outer_references(const GqlExpr& expr, const GqlAliasScope& outer, GqlNameSet& names);

// Every bound match of every MATCH stage, stages in order.
std::vector<GqlBoundMatch> iter_stage_bound_matches(const std::vector<GqlCheckedStage>& stages);

}  // namespace quarvelle
