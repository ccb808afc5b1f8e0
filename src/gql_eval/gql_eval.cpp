#include "gql_eval/gql_eval.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/overloaded.h"
#include "gql_eval/eval_depth.h"
#include "graph_row/functions.h"
#include "graph_row/operators.h"

namespace quarvelle {

namespace {

[[noreturn]] void fail_return_expression(std::string message, const SourceSpan& span) {
  throw EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression, std::move(message), span);
}

GqlValue literal_value(const GqlLiteral& literal) {
  return std::visit(Overloaded{
                        [](const GqlLiteral::Null&) { return GqlValue{}; },
                        [](bool b) { return GqlValue::boolean(b); },
                        [](int64_t i) { return GqlValue::integer(i); },
                        [](double d) { return GqlValue::floating(d); },
                        [](std::string_view s) { return GqlValue::string(std::string(s)); },
                    },
                    literal.value);
}

GqlEvalValue of(GqlValue v) { return GqlEvalValue{std::move(v)}; }

std::optional<size_t> find_slot(const GqlEvalRow& row, const GqlSlotKey& key) {
  if (row.index == nullptr) return std::nullopt;
  auto it = row.index->find(key);
  if (it == row.index->end() || it->second >= row.values.size()) return std::nullopt;
  return it->second;
}

// The value of a slot when either row has it.
const GqlValue* find_slot_value(const GqlEvalContext& ctx, const GqlSlotKey& key) {
  if (auto p = find_slot(ctx.primary, key)) return &ctx.primary.values[*p];
  if (ctx.secondary) {
    if (auto p = find_slot(*ctx.secondary, key)) return &ctx.secondary->values[*p];
  }
  return nullptr;
}

std::optional<GqlAliasKind> alias_kind(const GqlEvalContext& ctx, std::string_view name) {
  if (ctx.aliases == nullptr) return std::nullopt;
  return lookup_gql_alias_kind(*ctx.aliases, name);
}

GqlEvalValue eval_parameter(const GqlExpr& expr, std::string_view name, const GqlEvalContext& ctx) {
  if (ctx.params != nullptr) {
    auto it = ctx.params->find(name);
    if (it != ctx.params->end()) return of(gql_param_to_value(it->second));
  }
  throw EngineError::gql_parameter(std::string(name), "GqlParamValue",
                                   fmt::format("missing parameter '${}'", name), expr.span);
}

GqlEvalValue eval_alias(const GqlExpr& expr, std::string_view name, const GqlEvalContext& ctx) {
  const auto kind = alias_kind(ctx, name);
  if (!kind) fail_return_expression("unknown alias during GQL expression evaluation", expr.span);
  if (*kind == GqlAliasKind::Node || *kind == GqlAliasKind::Edge) {
    const GqlSlotKey key = *kind == GqlAliasKind::Node ? GqlSlotKey::node(std::string(name))
                                                       : GqlSlotKey::edge(std::string(name));
    if (const GqlValue* v = find_slot_value(ctx, key)) return of(*v);
  }
  return GqlEvalValue{GqlAliasRef{std::string(name), *kind}};
}

GqlEvalValue eval_property(const GqlExpr& expr, const GqlExpr::Property& p, const GqlEvalContext& ctx) {
  const std::string_view key = p.key.name;
  if (const auto* base = std::get_if<GqlExpr::Variable>(&p.base->node)) {
    if (const auto kind = alias_kind(ctx, base->name)) {
      std::string alias(base->name);
      switch (*kind) {
        case GqlAliasKind::Path:
        case GqlAliasKind::Scalar: return of({});
        case GqlAliasKind::Node:
          if (auto f = node_field_for_key(key)) {
            return of(read_gql_slot(ctx, GqlSlotKey::of_node_field(std::move(alias), *f)));
          }
          return of(read_gql_slot(ctx, GqlSlotKey::node_property(std::move(alias), std::string(key))));
        case GqlAliasKind::Edge:
          if (auto f = edge_field_for_key(key)) {
            return of(read_gql_slot(ctx, GqlSlotKey::of_edge_field(std::move(alias), *f)));
          }
          return of(read_gql_slot(ctx, GqlSlotKey::edge_property(std::move(alias), std::string(key))));
      }
    }
  }
  GqlEvalValue base = evaluate_gql_expression(*p.base, ctx);
  if (!base.is_alias_ref()) {
    GqlValue& v = std::get<0>(base.value);
    if (v.is_null()) return of({});
    if (v.kind() == GqlValueKind::Map) {
      const GqlValue* entry = v.as_map().find(key);
      return of(entry ? *entry : GqlValue{});
    }
  }
  fail_return_expression("property access requires a map or bound alias", expr.span);
}

GqlEvalValue eval_unary(const GqlExpr::Unary& u, const GqlEvalContext& ctx) {
  const GqlExpr& operand = *u.operand;
  GqlValue v = expect_gql_value(operand, evaluate_gql_expression(operand, ctx));
  auto row = gql_value_to_expr_value(v);
  if (!row) fail_return_expression("unary expression requires scalar or null input", operand.span);
  const auto op = u.op == GqlUnaryOp::Not ? GraphRowUnaryOp::Not : GraphRowUnaryOp::Neg;
  return of(expect_scalar_gql_value(eval_unary_operator(op, *row), operand.span));
}

GqlEvalValue eval_read_element_function(const GqlExpr& expr, const GqlExpr::FunctionCall& call,
                                   const std::string& lower, const GqlEvalContext& ctx) {
  if (call.arguments.size() != 1) {
    fail_return_expression("GQL scalar functions expect one argument", expr.span);
  }
  const auto* arg = std::get_if<GqlExpr::Variable>(&call.arguments[0].node);
  if (arg == nullptr) {
    fail_return_expression("GQL scalar functions expect a bound alias argument", expr.span);
  }
  const auto kind = alias_kind(ctx, arg->name);
  if (!kind) fail_return_expression("unknown alias during GQL function evaluation", expr.span);
  std::string alias(arg->name);
  if (lower == "labels") {
    return of(read_gql_slot(ctx, GqlSlotKey::of_node_field(std::move(alias), GqlNodeField::Labels)));
  }
  if (lower == "type") {
    return of(read_gql_slot(ctx, GqlSlotKey::of_edge_field(std::move(alias), GqlEdgeField::Label)));
  }
  if (lower == "id") {
    if (*kind == GqlAliasKind::Node) {
      return of(read_gql_slot(ctx, GqlSlotKey::of_node_field(std::move(alias), GqlNodeField::Id)));
    }
    if (*kind == GqlAliasKind::Edge) {
      return of(read_gql_slot(ctx, GqlSlotKey::of_edge_field(std::move(alias), GqlEdgeField::Id)));
    }
    fail_return_expression("id() expects a node or edge alias", expr.span);
  }
  fail_return_expression("unsupported GQL scalar function", expr.span);
}

GqlEvalValue eval_list(const GqlExpr::List& list, const GqlEvalContext& ctx) {
  GqlValueList out;
  out.reserve(list.items.size());
  for (const GqlExpr& item : list.items) {
    out.push_back(expect_gql_value(item, evaluate_gql_expression(item, ctx)));
  }
  return of(GqlValue::list(std::move(out)));
}

GqlEvalValue eval_map(const GqlExpr::Map& map, const GqlEvalContext& ctx) {
  GqlValueMap out;
  for (const GqlMapEntry& entry : map.map.entries) {
    GqlValue v = expect_gql_value(entry.value, evaluate_gql_expression(entry.value, ctx));
    out.insert_or_assign(std::string(entry.key.name), std::move(v));
  }
  return of(GqlValue::map(std::move(out)));
}

bool is_comparison(GqlBinaryOp op) {
  switch (op) {
    case GqlBinaryOp::Eq:
    case GqlBinaryOp::Neq:
    case GqlBinaryOp::Lt:
    case GqlBinaryOp::Le:
    case GqlBinaryOp::Gt:
    case GqlBinaryOp::Ge:
    case GqlBinaryOp::In: return true;
    default: return false;
  }
}

// Equality of the direct comparison: by number order when both are numbers, else structurally.
bool direct_equal(const GqlValue& a, const GqlValue& b) {
  if (auto c = compare_gql_numbers(a, b)) return *c == 0;
  return gql_values_equal(a, b);
}

}  // namespace

void throw_gql_eval_too_deep() {
  throw EngineError::invalid_operation(
      fmt::format("GQL expression nesting exceeds the supported depth of {}", kGqlEvalMaxDepth));
}

GqlValue read_gql_slot(const GqlEvalContext& ctx, const GqlSlotKey& key) {
  const GqlValue* v = find_slot_value(ctx, key);
  return v ? *v : GqlValue{};
}

GqlValue expect_gql_value(const GqlExpr& expr, GqlEvalValue value) {
  if (auto* ref = std::get_if<GqlAliasRef>(&value.value)) {
    fail_return_expression(fmt::format("alias '{}' ({}) cannot be used as an implicit scalar value",
                                       ref->name, gql_alias_kind_name(ref->kind)),
                           expr.span);
  }
  return std::move(std::get<0>(value.value));
}

GqlValue evaluate_gql_value_expression(const GqlExpr& expr, const GqlEvalContext& ctx) {
  GqlEvalValue v = evaluate_gql_expression(expr, ctx);
  if (v.is_alias_ref()) {
    fail_return_expression("bound node and edge aliases are valid return values only when projected as elements",
                           expr.span);
  }
  return std::move(std::get<0>(v.value));
}

GqlEvalValue evaluate_gql_expression(const GqlExpr& expr, const GqlEvalContext& ctx) {
  GqlEvalDepthGuard guard;
  return std::visit(
      Overloaded{
          [&](const GqlExpr::Literal& l) { return of(literal_value(l.value)); },
          [&](const GqlExpr::Parameter& p) { return eval_parameter(expr, p.name, ctx); },
          [&](const GqlExpr::Variable& v) { return eval_alias(expr, v.name, ctx); },
          [&](const GqlExpr::Property& p) { return eval_property(expr, p, ctx); },
          [&](const GqlExpr::Unary& u) { return eval_unary(u, ctx); },
          [&](const GqlExpr::Binary& b) { return eval_gql_binary_op(b.op, *b.left, *b.right, ctx); },
          [&](const GqlExpr::IsNull& n) {
            const bool null = evaluate_gql_expression(*n.operand, ctx).is_null();
            return of(GqlValue::boolean(n.negated ? !null : null));
          },
          [&](const GqlExpr::FunctionCall& call) {
            const std::string lower = gql_ascii_lower(call.name.name);
            if (auto f = lookup_gql_scalar_function(lower)) {
              return eval_gql_function(*f, call.name.name, call.arguments, ctx, expr.span);
            }
            return eval_read_element_function(expr, call, lower, ctx);
          },
          [&](const GqlExpr::Aggregate&) -> GqlEvalValue {
            fail_return_expression("aggregate functions require projection pipeline evaluation", expr.span);
          },
          [&](const GqlExpr::Exists&) -> GqlEvalValue {
            fail_return_expression("EXISTS subqueries require native pipeline evaluation", expr.span);
          },
          [&](const GqlExpr::Case& c) { return eval_gql_case(c, ctx, expr.span); },
          [&](const GqlExpr::List& l) { return eval_list(l, ctx); },
          [&](const GqlExpr::Map& m) { return eval_map(m, ctx); },
      },
      expr.node);
}

// --- Operators ---

GraphRowBinaryOp gql_row_binary_op(GqlBinaryOp op) {
  switch (op) {
    case GqlBinaryOp::Or: return GraphRowBinaryOp::Or;
    case GqlBinaryOp::And: return GraphRowBinaryOp::And;
    case GqlBinaryOp::Add: return GraphRowBinaryOp::Add;
    case GqlBinaryOp::Sub: return GraphRowBinaryOp::Sub;
    case GqlBinaryOp::Mul: return GraphRowBinaryOp::Mul;
    case GqlBinaryOp::Div: return GraphRowBinaryOp::Div;
    case GqlBinaryOp::Eq: return GraphRowBinaryOp::Eq;
    case GqlBinaryOp::Neq: return GraphRowBinaryOp::Neq;
    case GqlBinaryOp::Lt: return GraphRowBinaryOp::Lt;
    case GqlBinaryOp::Le: return GraphRowBinaryOp::Le;
    case GqlBinaryOp::Gt: return GraphRowBinaryOp::Gt;
    case GqlBinaryOp::Ge: return GraphRowBinaryOp::Ge;
    case GqlBinaryOp::In: return GraphRowBinaryOp::In;
    case GqlBinaryOp::StartsWith: return GraphRowBinaryOp::StartsWith;
    case GqlBinaryOp::EndsWith: return GraphRowBinaryOp::EndsWith;
    case GqlBinaryOp::Contains: return GraphRowBinaryOp::Contains;
  }
  return GraphRowBinaryOp::Eq;
}

GqlTruth expect_gql_boolean(const GqlExpr& expr, const GqlEvalValue& value) {
  if (const auto* ref = std::get_if<GqlAliasRef>(&value.value)) {
    expect_gql_value(expr, GqlEvalValue{*ref});
  }
  const GqlValue& v = std::get<0>(value.value);
  if (v.is_null()) return std::nullopt;
  if (v.kind() == GqlValueKind::Bool) return v.as_bool();
  fail_return_expression("boolean operators require boolean or null operands", expr.span);
}

std::optional<GqlValue> eval_gql_row_operator(GqlBinaryOp op, const GqlValue& left,
                                              const GqlValue& right, const SourceSpan& span) {
  auto l = gql_value_to_expr_value(left);
  if (!l) return std::nullopt;
  auto r = gql_value_to_expr_value(right);
  if (!r) return std::nullopt;
  return expect_scalar_gql_value(eval_binary_operator(gql_row_binary_op(op), *l, *r), span);
}

GqlValue compare_gql_values_directly(GqlBinaryOp op, GqlValue left, GqlValue right) {
  if (left.is_null() || right.is_null()) return {};
  switch (op) {
    case GqlBinaryOp::Eq: return GqlValue::boolean(direct_equal(left, right));
    case GqlBinaryOp::Neq: return GqlValue::boolean(!direct_equal(left, right));
    case GqlBinaryOp::Lt:
    case GqlBinaryOp::Le:
    case GqlBinaryOp::Gt:
    case GqlBinaryOp::Ge: {
      std::optional<int> c = compare_gql_numbers(left, right);
      if (!c && left.kind() == GqlValueKind::String && right.kind() == GqlValueKind::String) {
        const int s = left.as_string().compare(right.as_string());
        c = s < 0 ? -1 : (s > 0 ? 1 : 0);
      }
      if (!c) return {};
      if (op == GqlBinaryOp::Lt) return GqlValue::boolean(*c < 0);
      if (op == GqlBinaryOp::Le) return GqlValue::boolean(*c <= 0);
      if (op == GqlBinaryOp::Gt) return GqlValue::boolean(*c > 0);
      return GqlValue::boolean(*c >= 0);
    }
    case GqlBinaryOp::In: return gql_in_list(left, right, direct_equal);
    default: return {};
  }
}

GqlEvalValue eval_gql_binary_op(GqlBinaryOp op, const GqlExpr& left, const GqlExpr& right,
                                const GqlEvalContext& ctx) {
  if (op == GqlBinaryOp::Or || op == GqlBinaryOp::And) {
    const GqlTruth l = expect_gql_boolean(left, evaluate_gql_expression(left, ctx));
    if (op == GqlBinaryOp::And && l == false) return of(GqlValue::boolean(false));
    if (op == GqlBinaryOp::Or && l == true) return of(GqlValue::boolean(true));
    const GqlTruth r = expect_gql_boolean(right, evaluate_gql_expression(right, ctx));
    if (op == GqlBinaryOp::And) {
      if (r == false) return of(GqlValue::boolean(false));
      if (!l || !r) return of({});
      return of(GqlValue::boolean(true));
    }
    if (r == true) return of(GqlValue::boolean(true));
    if (!l || !r) return of({});
    return of(GqlValue::boolean(false));
  }
  GqlValue l = expect_gql_value(left, evaluate_gql_expression(left, ctx));
  GqlValue r = expect_gql_value(right, evaluate_gql_expression(right, ctx));
  if (is_comparison(op)) {
    if (auto v = eval_gql_row_operator(op, l, r, left.span)) return of(std::move(*v));
    return of(compare_gql_values_directly(op, std::move(l), std::move(r)));
  }
  auto lr = gql_value_to_expr_value(l);
  auto rr = lr ? gql_value_to_expr_value(r) : std::nullopt;
  if (!lr || !rr) {
    fail_return_expression("scalar operator requires scalar, list, map, or null operands", left.span);
  }
  return of(expect_scalar_gql_value(eval_binary_operator(gql_row_binary_op(op), *lr, *rr), left.span));
}

GqlEvalValue eval_gql_case(const GqlExpr::Case& expr, const GqlEvalContext& ctx,
                           const SourceSpan& span) {
  std::optional<GqlValue> operand;
  if (expr.operand) operand = expect_gql_value(**expr.operand, evaluate_gql_expression(**expr.operand, ctx));
  for (const GqlCaseBranch& branch : expr.branches) {
    bool matched = false;
    if (operand) {
      GqlValue when = expect_gql_value(branch.when, evaluate_gql_expression(branch.when, ctx));
      if (auto eq = eval_gql_row_operator(GqlBinaryOp::Eq, *operand, when, span)) {
        matched = eq->kind() == GqlValueKind::Bool && eq->as_bool();
      } else {
        const GqlValue d = compare_gql_values_directly(GqlBinaryOp::Eq, *operand, std::move(when));
        matched = d.kind() == GqlValueKind::Bool && d.as_bool();
      }
    } else {
      matched = expect_gql_boolean(branch.when, evaluate_gql_expression(branch.when, ctx)) == true;
    }
    if (matched) return evaluate_gql_expression(branch.then, ctx);
  }
  if (expr.else_) return evaluate_gql_expression(**expr.else_, ctx);
  return of({});
}

// --- Scalar functions ---

std::string gql_ascii_lower(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<GraphRowFunction> lookup_gql_scalar_function(std::string_view lower_name) {
  using F = GraphRowFunction;
  static constexpr std::pair<std::string_view, F> kTable[] = {
      {"coalesce", F::Coalesce}, {"to_string", F::ToString}, {"to_integer", F::ToInteger},
      {"to_float", F::ToFloat},  {"abs", F::Abs},            {"floor", F::Floor},
      {"ceil", F::Ceil},         {"round", F::Round},        {"lower", F::Lower},
      {"upper", F::Upper},       {"trim", F::Trim},          {"substring", F::Substring},
      {"size", F::Size},         {"head", F::Head},          {"last", F::Last},
  };
  for (const auto& [name, f] : kTable) {
    if (name == lower_name) return f;
  }
  return std::nullopt;
}

GraphExprValue eval_gql_function_input(const GqlExpr& arg, const GqlEvalContext& ctx) {
  GqlValue v = expect_gql_value(arg, evaluate_gql_expression(arg, ctx));
  auto row = gql_value_to_expr_value(v);
  if (!row) fail_return_expression("scalar function expects scalar, list, map, or null input", arg.span);
  return std::move(*row);
}

namespace {

// The arity rule of a scalar function, or nothing when the count fits.
std::optional<std::string_view> scalar_arity_violation(GraphRowFunction f, size_t count) {
  if (f == GraphRowFunction::Coalesce) {
    return count >= 1 ? std::nullopt : std::optional<std::string_view>("at least one argument");
  }
  if (f == GraphRowFunction::Substring) {
    return count == 2 || count == 3 ? std::nullopt
                                    : std::optional<std::string_view>("two or three arguments");
  }
  return count == 1 ? std::nullopt : std::optional<std::string_view>("exactly one argument");
}

}  // namespace

void check_gql_scalar_arity(GraphRowFunction function, std::string_view name_as_written,
                            size_t count, const SourceSpan& span) {
  if (auto rule = scalar_arity_violation(function, count)) {
    fail_return_expression(fmt::format("function '{}' expects {}", name_as_written, *rule), span);
  }
}

GqlEvalValue eval_gql_function(GraphRowFunction function, std::string_view name_as_written,
                               const GqlList<GqlExpr>& args, const GqlEvalContext& ctx,
                               const SourceSpan& span) {
  check_gql_scalar_arity(function, name_as_written, args.size(), span);
  if (function == GraphRowFunction::Coalesce) {
    for (const GqlExpr& arg : args) {
      GraphExprValue v = eval_gql_function_input(arg, ctx);
      if (v.is_null()) continue;
      return of(expect_scalar_gql_value(eval_scalar_function(function, std::span(&v, 1)), arg.span));
    }
    return of({});
  }
  std::vector<GraphExprValue> values;
  values.reserve(args.size());
  for (const GqlExpr& arg : args) values.push_back(eval_gql_function_input(arg, ctx));
  return of(expect_scalar_gql_value(eval_scalar_function(function, values), span));
}

}  // namespace quarvelle
