// The operators of graph-row expressions over evaluated operands: three-valued boolean logic,
// exact cross-kind numeric comparison, structural equality, IN, checked integer arithmetic and
// exact-or-refused float arithmetic, and the string predicates. Operands are borrowed; only
// results are built.
#pragma once

#include <optional>

#include "graph_row/expr.h"
#include "graph_row/row_value.h"

namespace quarvelle {

GraphExprValue eval_unary_operator(GraphRowUnaryOp op, const GraphExprValue& operand);
// Every binary operator except the short-circuiting Or and And, which the evaluators run
// themselves (they are accepted here too, without short-circuit).
GraphExprValue eval_binary_operator(GraphRowBinaryOp op, const GraphExprValue& left,
                                    const GraphExprValue& right);
GraphExprValue eval_in_operator(const GraphExprValue& left, const GraphExprValue& right);
// Null gives nothing, Bool its value; any other kind fails.
std::optional<bool> boolean_operand(const GraphExprValue& value);
// Structural equality: numbers by exact value, elements by id, paths by id lists; two nulls are
// equal here. A non-finite float anywhere fails.
bool row_values_equal(const GraphExprValue& a, const GraphExprValue& b);
// <0, 0, >0 for two numbers; nothing when either is not a number.
std::optional<int> compare_row_numbers(const GraphExprValue& a, const GraphExprValue& b);

}  // namespace quarvelle
