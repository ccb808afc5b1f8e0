// The second binding mode of the evaluator: a request-form expression evaluated directly, each
// alias resolved through the schema and each parameter through the parameter map when the
// evaluation reaches it. GQL mutations evaluate their row-independent expressions this way (an
// empty schema and row, the statement's parameters). Operators, functions, CASE and the null
// rules are those of the slot-bound evaluator.
#pragma once

#include "graph_row/binding.h"
#include "graph_row/expr.h"
#include "graph_row/row_value.h"

namespace quarvelle {

struct AliasEvalContext {
  const BindingSchema& schema;
  RowView row;
  const GraphParamMap& params;
};

// Refuses expressions nested beyond kMaxGraphExprDepth before evaluating anything.
GraphExprValue eval_row_expression_by_alias(const GraphRowExpr& expr, const AliasEvalContext& context);

}  // namespace quarvelle
