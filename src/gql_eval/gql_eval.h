// The read-statement GQL evaluator: one parsed expression against a binding row of pre-projected
// slots, the statement's aliases and its parameters. It decides value kinds, alias, property,
// parameter and element-field reads, three-valued logic, CASE and every GQL-level refusal; the
// arithmetic, comparisons, string predicates, unary operators and scalar functions themselves are
// the graph-row core's (graph_row/operators.h, graph_row/functions.h), reached through the
// conversions of gql_value.h. Every failure is thrown as an EngineError: GQL-level refusals are
// GqlSemantic InvalidReturnExpression at the span their rule names, graph-row errors
// (InvalidOperation) pass unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <absl/container/btree_map.h>

#include "core/engine_error.h"
#include "gql/ast.h"
#include "gql_eval/gql_value.h"
#include "gql_sema/alias_scope.h"
#include "graph_row/expr.h"

namespace quarvelle {

// Slot key to the position of its value in a row's value vector.
using GqlSlotIndex = absl::btree_map<GqlSlotKey, size_t>;

// One binding row: a position beyond `values` counts as missing.
struct GqlEvalRow {
  const GqlSlotIndex* index = nullptr;
  std::span<const GqlValue> values;
};

// Borrowed by evaluation and never changed by it; several evaluations may share one.
struct GqlEvalContext {
  GqlEvalRow primary;
  std::optional<GqlEvalRow> secondary;
  const GqlAliasKinds* aliases = nullptr;  // null: no alias is known
  const GqlParamMap* params = nullptr;     // null: no parameters
};

// A bound node, edge, path or scalar this evaluator does not materialise.
struct GqlAliasRef {
  std::string name;
  GqlAliasKind kind = GqlAliasKind::Scalar;
};

struct GqlEvalValue {
  std::variant<GqlValue, GqlAliasRef> value;

  bool is_alias_ref() const { return value.index() == 1; }
  bool is_null() const { return value.index() == 0 && std::get<0>(value).is_null(); }
};

// The deepest expression either evaluator walks: the parser builds none deeper, and a tree made
// by hand that is deeper is refused (InvalidOperation) instead of recursing without bound.
inline constexpr uint32_t kGqlEvalMaxDepth = 512;
// "GQL expression nesting exceeds the supported depth of 512".
[[noreturn]] void throw_gql_eval_too_deep();

// --- Dispatch ---

// The entry of statement execution (SKIP, LIMIT, constant ORDER BY keys): an alias reference is
// refused with "bound node and edge aliases are valid return values only when projected as
// elements" at the expression's span.
GqlValue evaluate_gql_value_expression(const GqlExpr& expr, const GqlEvalContext& ctx);
GqlEvalValue evaluate_gql_expression(const GqlExpr& expr, const GqlEvalContext& ctx);
// A value unchanged; an alias reference refused with "alias '{}' ({}) cannot be used as an
// implicit scalar value" at the span of `expr`, the expression that produced it.
GqlValue expect_gql_value(const GqlExpr& expr, GqlEvalValue value);
// Primary row, else secondary row, else Null; always a copy.
GqlValue read_gql_slot(const GqlEvalContext& ctx, const GqlSlotKey& key);

// --- Operators, equality and boolean logic ---

// Three-valued truth: nothing is unknown.
using GqlTruth = std::optional<bool>;

GqlEvalValue eval_gql_binary_op(GqlBinaryOp op, const GqlExpr& left, const GqlExpr& right,
                                const GqlEvalContext& ctx);
GqlEvalValue eval_gql_case(const GqlExpr::Case& expr, const GqlEvalContext& ctx,
                           const SourceSpan& span);
// Null is unknown, Bool its value; anything else "boolean operators require boolean or null
// operands" at the span of `expr`.
GqlTruth expect_gql_boolean(const GqlExpr& expr, const GqlEvalValue& value);
// The graph-row operator for a comparison, IN, arithmetic or string operator once both values
// convert; nothing when one holds a node, edge or path. Graph-row errors pass unchanged; the
// result converts back at `span`.
std::optional<GqlValue> eval_gql_row_operator(GqlBinaryOp op, const GqlValue& left,
                                              const GqlValue& right, const SourceSpan& span);
// The comparison of values of which one holds a node, edge or path: Bool or Null, never fails.
GqlValue compare_gql_values_directly(GqlBinaryOp op, GqlValue left, GqlValue right);
// The graph-row operator code of a GQL operator other than OR and AND.
GraphRowBinaryOp gql_row_binary_op(GqlBinaryOp op);

// --- Scalar functions ---

// The graph-row code of one of the fifteen scalar functions ("coalesce" .. "last"), matched on
// the ASCII-lowercased name; nothing for any other name.
std::optional<GraphRowFunction> lookup_gql_scalar_function(std::string_view lower_name);
// The name with A-Z lowered and nothing else changed.
std::string gql_ascii_lower(std::string_view name);
// Arity first ("function '{}' expects {}" with the name as written), then coalesce lazily or the
// other functions over all arguments, through the graph-row function core.
// "function '{}' expects {}" with the name as written and "at least one argument", "two or three
// arguments" or "exactly one argument", at `span`, when `count` breaks the function's rule.
void check_gql_scalar_arity(GraphRowFunction function, std::string_view name_as_written,
                            size_t count, const SourceSpan& span);
GqlEvalValue eval_gql_function(GraphRowFunction function, std::string_view name_as_written,
                               const GqlList<GqlExpr>& args, const GqlEvalContext& ctx,
                               const SourceSpan& span);
GraphExprValue eval_gql_function_input(const GqlExpr& arg, const GqlEvalContext& ctx);

}  // namespace quarvelle
