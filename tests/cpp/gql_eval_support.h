// Shared by the GQL evaluator tests: an expression parsed from "MATCH (q) RETURN <expr>", the expected
// outcome of evaluating it written as the value's debug text or as the refusal (kind, code,
// message, and the stretch of text its span covers).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "core/engine_error.h"
#include "gql/ast.h"
#include "gql/parser.h"
#include "gql_eval/gql_value.h"

namespace quarvelle::test_support {

struct ParsedExpr {
  std::string text;
  GqlStatement statement;
  const GqlExpr* expr = nullptr;
};

// The first RETURN item of "MATCH (q) RETURN <expr>".
inline ParsedExpr parse_return_expr(const std::string& expr, GqlParseLimits limits = {}) {
  ParsedExpr out;
  out.text = "MATCH (q) RETURN " + expr;
  out.statement = parse_gql(out.text, limits);
  const auto& q = std::get<GqlStatement::Query>(out.statement.value).query;
  const auto& items = std::get<GqlProjectionItems::Items>(q.items.value).items;
  out.expr = &items[0].expression;
  return out;
}

struct EvalCase {
  std::string expr;
  std::string value;  // debug text of the result; empty when an error is expected
  EngineErrorKind kind = EngineErrorKind::GqlSemantic;
  std::optional<GqlSemanticCode> code = GqlSemanticCode::InvalidReturnExpression;
  std::string message;
  std::string at;  // text the error span covers; empty: no span checked
  int nth = 0;     // which occurrence of `at` in the text
};

inline void PrintTo(const EvalCase& c, std::ostream* os) { *os << c.expr; }

inline EvalCase ok(std::string expr, std::string value) {
  EvalCase c;
  c.expr = std::move(expr);
  c.value = std::move(value);
  return c;
}
inline EvalCase sem(std::string expr, std::string message, std::string at, int nth = 0) {
  EvalCase c;
  c.expr = std::move(expr);
  c.message = std::move(message);
  c.at = std::move(at);
  c.nth = nth;
  return c;
}
inline EvalCase sem_code(std::string expr, GqlSemanticCode code, std::string message, std::string at) {
  EvalCase c = sem(std::move(expr), std::move(message), std::move(at));
  c.code = code;
  return c;
}
// An InvalidOperation of the graph-row core, passed through unchanged (no span).
inline EvalCase row_error(std::string expr, std::string message) {
  EvalCase c;
  c.expr = std::move(expr);
  c.kind = EngineErrorKind::InvalidOperation;
  c.code = std::nullopt;
  c.message = std::move(message);
  return c;
}

// Runs `eval` on the parsed case and checks its value or its refusal.
inline void check_eval_case(const EvalCase& c, const std::function<GqlValue(const ParsedExpr&)>& eval) {
  ParsedExpr parsed = parse_return_expr(c.expr);
  try {
    GqlValue v = eval(parsed);
    if (c.value.empty()) {
      ADD_FAILURE() << "accepted: " << c.expr << " gave " << gql_value_debug(v);
    } else {
      EXPECT_EQ(gql_value_debug(v), c.value) << c.expr;
    }
  } catch (const EngineError& e) {
    if (!c.value.empty()) {
      ADD_FAILURE() << c.expr << " failed: " << e.display();
      return;
    }
    EXPECT_EQ(e.kind(), c.kind) << e.display();
    EXPECT_EQ(e.message(), c.message) << c.expr;
    EXPECT_EQ(e.semantic_code(), c.code) << e.display();
    if (c.at.empty()) return;
    size_t offset = parsed.text.find(c.at);
    for (int i = 0; i < c.nth && offset != std::string::npos; ++i) offset = parsed.text.find(c.at, offset + 1);
    ASSERT_NE(offset, std::string::npos) << "bad test: '" << c.at << "' not in the text";
    ASSERT_TRUE(e.span().has_value()) << e.display();
    EXPECT_EQ(*e.span(), SourceSpan::locate(parsed.text, offset, c.at.size()))
        << c.expr << " (span at " << e.span()->offset << "+" << e.span()->length << ")";
  }
}

}  // namespace quarvelle::test_support
