// What pipeline stages do to their expressions before binding: structural equality, the constant
// test, the aggregate test (which looks into EXISTS subqueries), item output names, SKIP and
// LIMIT values, and the aggregate rewrite that turns group keys and aggregate calls into bindings
// of generated group columns. All are pure; failures are InvalidOperation.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "graph_row/expr.h"
#include "graph_row_ir/expr_checks.h"
#include "pipeline_ir/pipeline_query.h"

namespace quarvelle {

// Same variants, same fields, recursively; floats by floating-point equality (NaN never equal,
// 0.0 equals -0.0).
bool graph_row_exprs_equal(const GraphRowExpr& a, const GraphRowExpr& b);
// Literals, and lists and maps of constants.
bool is_constant_expression(const GraphRowExpr& e);
// An aggregate call anywhere, also inside the stages of an EXISTS subquery.
bool expr_contains_aggregate(const GraphRowExpr& e);
bool pipeline_stage_contains_aggregate(const GraphPipelineStage& stage);

// The alias, or the name of a binding, property or field access, checked against the reserved
// prefixes ("projection alias"); else "graph pipeline complex Project expressions require an
// alias".
std::string project_item_output_name(const GraphProjectItem& item);

// "graph pipeline {} '{}' uses a reserved internal alias prefix" for a name beginning "__gql_" or
// "__qv_".
void check_reserved_alias(std::string_view name, std::string_view role);
bool is_reserved_alias(std::string_view name);
// A visible name is an alias that begins neither with "__gql_" nor "__qv_".
bool is_visible_name(std::string_view name);

// A SKIP or LIMIT expression with parameters replaced: a non-negative Int or any UInt literal.
uint64_t lower_skip_limit_value(const GraphRowExpr& expr, const GraphParamMap& params, std::string_view clause);

// The group keys and aggregates of one aggregating stage.
struct AggregateCallEntry {
  std::optional<GraphRowExpr> arg;
  bool distinct = false;
  GraphRowAggregateFunction function = GraphRowAggregateFunction::Count;
};
struct AggregateRewriteContext {
  std::vector<GraphRowExpr> keys;
  std::vector<AggregateCallEntry> aggregates;
};

// Appends every maximal aggregate-free, non-constant sub-expression not yet listed.
void collect_grouping_subexpressions(const GraphRowExpr& e, std::vector<GraphRowExpr>& keys);
// Keys become bindings of "__gql_group_{}", aggregate calls bindings of "__gql_agg_{}" (each
// call its own entry, appended to the context).
GraphRowExpr lower_pipeline_aggregates(const GraphRowExpr& e, AggregateRewriteContext& ctx);
// ORDER BY of an aggregating stage: an item's expression becomes a binding of its name, a
// binding of an output name stays, anything else is rewritten.
std::vector<GraphOrderItem> rewrite_aggregate_order_items(
    const std::vector<GraphOrderItem>& order_by,
    const std::vector<std::pair<GraphRowExpr, std::string>>& named_items,
    AggregateRewriteContext& ctx);
// "count(*)", "sum(DISTINCT <text>)".
std::string aggregate_text(const AggregateCallEntry& entry);
std::string group_column_name(size_t i);
std::string aggregate_column_name(size_t i);

// The names of the parameters every expression of the stages refers to, into nested pipelines.
void collect_pipeline_param_refs(const std::vector<GraphPipelineStage>& stages, ParamNameSet& names);
void collect_pipeline_expr_param_refs(const GraphRowExpr& e, ParamNameSet& names);

// The output names of a (sub)pipeline as its last Return stage writes them: "*" for Star, an
// item's alias or derived name, "<expr>" for anything else.
std::vector<std::string> pipeline_output_names(const std::vector<GraphPipelineStage>& stages);

// True when the stages, examined last to first, end in a Return limited by the UInt literal 1
// (a Union counts when each branch does).
bool has_limit_one_return(const std::vector<GraphPipelineStage>& stages);

}  // namespace quarvelle
