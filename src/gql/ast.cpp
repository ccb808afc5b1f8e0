#include "gql/ast.h"

namespace quarvelle {

std::string_view gql_binary_op_text(GqlBinaryOp op) {
  switch (op) {
    case GqlBinaryOp::Or: return "OR";
    case GqlBinaryOp::And: return "AND";
    case GqlBinaryOp::Add: return "+";
    case GqlBinaryOp::Sub: return "-";
    case GqlBinaryOp::Mul: return "*";
    case GqlBinaryOp::Div: return "/";
    case GqlBinaryOp::Eq: return "=";
    case GqlBinaryOp::Neq: return "<>";
    case GqlBinaryOp::Lt: return "<";
    case GqlBinaryOp::Le: return "<=";
    case GqlBinaryOp::Gt: return ">";
    case GqlBinaryOp::Ge: return ">=";
    case GqlBinaryOp::In: return "IN";
    case GqlBinaryOp::StartsWith: return "STARTS WITH";
    case GqlBinaryOp::EndsWith: return "ENDS WITH";
    case GqlBinaryOp::Contains: return "CONTAINS";
  }
  return "?";
}

std::string_view gql_aggregate_name(GqlAggregateKind kind) {
  switch (kind) {
    case GqlAggregateKind::Count: return "count";
    case GqlAggregateKind::Sum: return "sum";
    case GqlAggregateKind::Avg: return "avg";
    case GqlAggregateKind::Min: return "min";
    case GqlAggregateKind::Max: return "max";
    case GqlAggregateKind::Collect: return "collect";
  }
  return "?";
}

SourceSpan gql_stage_span(const GqlStage& stage) {
  struct Visitor {
    SourceSpan operator()(const GqlStage::MatchClauses& m) const {
      return m.clauses.empty() ? SourceSpan{} : m.clauses.front().span;
    }
    SourceSpan operator()(const GqlShortestPathMatch& s) const { return s.span; }
    SourceSpan operator()(const GqlCallSubquery& c) const { return c.span; }
    SourceSpan operator()(const GqlProjection& p) const { return p.span; }
  };
  return std::visit(Visitor{}, stage.value);
}

}  // namespace quarvelle
