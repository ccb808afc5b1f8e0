/*
 * Turns a parsed GQL expression tree into a graph-row expression tree by recursive descent. Both
 * public entry points build a short-lived ExprLowerer that lowers a node's children and wraps the
 * results, throwing EngineError at the first construct it cannot express. Dotted names go through
 * lower_gql_field_access, which picks a built-in field or a stored property by alias kind, and
 * function names through lookup_graph_row_function. GqlLowerNestingGuard bounds the recursion with
 * one counter per thread. The closing functions lower ORDER BY items, collect RETURN aliases and
 * copy parameters.
 */
#include "gql_lower/expr_lowering.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "gql_lower/pipeline_lowering.h"

namespace quarvelle {

namespace {

// Lives outside ExprLowerer so that every holder of a GqlLowerNestingGuard on this thread adds to
// one depth, the alias rewriting of ORDER BY keys included. A count per object would start again
// at zero with each new lowerer.
thread_local uint32_t t_lower_nesting = 0;

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

[[noreturn]] void fail_semantic(GqlSemanticCode code, std::string message, const SourceSpan& span) {
  throw EngineError::gql_semantic(code, std::move(message), span);
}

// One walk for both targets: without a pipeline context EXISTS is refused.
class ExprLowerer {
 public:
  ExprLowerer(const GqlAliasKinds& kinds, const GqlPipelineExprContext* pipeline)
      : kinds_(kinds), pipeline_(pipeline) {}

  GraphRowExpr lower(const GqlExpr& e) {
    // Taken before the visit, so each tree level holds one guard while its children are lowered,
    // and a throw from deep inside still unwinds the counter.
    const GqlLowerNestingGuard guard;
    return std::visit([&](const auto& n) { return node(e, n); }, e.node);
  }

 private:
  GraphRowExpr node(const GqlExpr&, const GqlExpr::Literal& l) {
    return std::visit(
        [](const auto& v) -> GraphRowExpr {
          using T = std::decay_t<decltype(v)>;
          // Types are compared exactly, so a bool cannot slip into the integer branch. Whatever is
          // not null, bool, int64_t or double is taken as text and copied into its own string.
          if constexpr (std::is_same_v<T, GqlLiteral::Null>) {
            return GraphRowExpr::null();
          } else if constexpr (std::is_same_v<T, bool>) {
            return GraphRowExpr::boolean(v);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            return GraphRowExpr::integer(v);
          } else if constexpr (std::is_same_v<T, double>) {
            return GraphRowExpr::floating(v);
          } else {
            return GraphRowExpr::string(std::string(v));
          }
        },
        l.value.value);
  }
  GraphRowExpr node(const GqlExpr&, const GqlExpr::Parameter& p) { return GraphRowExpr::param(std::string(p.name)); }
  GraphRowExpr node(const GqlExpr&, const GqlExpr::Variable& v) { return GraphRowExpr::binding(std::string(v.name)); }
  GraphRowExpr node(const GqlExpr&, const GqlExpr::Property& p) {
    // Only one dot is accepted: in `a.b.c` the base of `c` is itself a property access and not a
    // variable, so it is refused with the base's span.
    const auto* alias = std::get_if<GqlExpr::Variable>(&p.base->node);
    if (alias == nullptr) {
      fail_semantic(GqlSemanticCode::InvalidPropertyAccess,
                    "graph-row lowering supports property access only on bound aliases", p.base->span);
    }
    auto it = kinds_.find(alias->name);
    if (it == kinds_.end()) return GraphRowExpr::property(std::string(alias->name), std::string(p.key.name));
    return lower_gql_field_access(alias->name, it->second, p.key);
  }
  GraphRowExpr node(const GqlExpr&, const GqlExpr::Unary& u) {
    GraphRowExpr operand = lower(*u.operand);
    return GraphRowExpr::unary(u.op == GqlUnaryOp::Not ? GraphRowUnaryOp::Not : GraphRowUnaryOp::Neg,
                               std::move(operand));
  }
  GraphRowExpr node(const GqlExpr&, const GqlExpr::Binary& b) {
    // Indexed by the numeric value of b.op, so the order here must follow that enum: 6 gives Eq,
    // 12 gives In. The mask at the lookup keeps the index within the 16 entries, but a value of 16
    // would wrap to 0 and become Or, so a further operator needs a larger table and mask.
    static constexpr GraphRowBinaryOp kOps[16] = {
        GraphRowBinaryOp::Or,  GraphRowBinaryOp::And, GraphRowBinaryOp::Add,        GraphRowBinaryOp::Sub,
        GraphRowBinaryOp::Mul, GraphRowBinaryOp::Div, GraphRowBinaryOp::Eq,         GraphRowBinaryOp::Neq,
        GraphRowBinaryOp::Lt,  GraphRowBinaryOp::Le,  GraphRowBinaryOp::Gt,         GraphRowBinaryOp::Ge,
        GraphRowBinaryOp::In,  GraphRowBinaryOp::StartsWith, GraphRowBinaryOp::EndsWith,
        GraphRowBinaryOp::Contains};
    // Lowered in separate statements because C++ does not fix the order in which function
    // arguments are evaluated. This way the left side's error is the one reported when both sides
    // have one.
    GraphRowExpr left = lower(*b.left);
    GraphRowExpr right = lower(*b.right);
    return GraphRowExpr::binary(std::move(left), kOps[static_cast<size_t>(b.op) & 15], std::move(right));
  }
  GraphRowExpr node(const GqlExpr&, const GqlExpr::IsNull& n) {
    GraphRowExpr operand = lower(*n.operand);
    return n.negated ? GraphRowExpr::is_not_null(std::move(operand)) : GraphRowExpr::is_null(std::move(operand));
  }
  GraphRowExpr node(const GqlExpr&, const GqlExpr::FunctionCall& f) {
    // Both names are eight bytes long, so other lengths skip the case folding. They are handled
    // before the table lookup because they become path fields, not functions: `node_ids(p)` lowers
    // to the same expression as `p.node_ids` on a path alias.
    if (f.name.name.size() == 8) {
      const std::string lowered = ascii_lower(f.name.name);
      if (lowered == "node_ids" || lowered == "edge_ids") {
        if (f.arguments.size() != 1) {
          fail_semantic(GqlSemanticCode::InvalidReturnExpression,
                        fmt::format("function '{}' expects exactly one argument", f.name.name), f.name.span);
        }
        const auto* alias = std::get_if<GqlExpr::Variable>(&f.arguments[0].node);
        if (alias == nullptr) {
          fail_semantic(GqlSemanticCode::InvalidReturnExpression,
                        fmt::format("function '{}' expects a path alias argument", f.name.name), f.arguments[0].span);
        }
        return GraphRowExpr::path_field(std::string(alias->name),
                                        lowered == "node_ids" ? GraphRowPathField::NodeIds : GraphRowPathField::EdgeIds);
      }
    }
    // Resolved ahead of the arguments, so an unknown function is reported before any error inside
    // them.
    const GraphRowFunction fn = lookup_graph_row_function(f.name.name, f.name.span);
    std::vector<GraphRowExpr> args;
    args.reserve(f.arguments.size());
    for (const GqlExpr& a : f.arguments) args.push_back(lower(a));
    return GraphRowExpr::function(fn, std::move(args));
  }
  GraphRowExpr node(const GqlExpr&, const GqlExpr::Aggregate& a) {
    std::optional<GraphRowExpr> arg;
    if (a.argument) arg = lower(**a.argument);
    // The kind is carried over by number, so both enums must give the same aggregate the same
    // value.
    return GraphRowExpr::aggregate(static_cast<GraphRowAggregateFunction>(a.kind), a.distinct, std::move(arg));
  }
  GraphRowExpr node(const GqlExpr& e, const GqlExpr::Exists& x) {
    if (pipeline_ == nullptr) {
      fail_semantic(GqlSemanticCode::InvalidReturnExpression,
                    "EXISTS subqueries are supported only in graph pipeline predicate execution", e.span);
    }
    return lower_gql_subquery(*x.subquery, *pipeline_);
  }
  GraphRowExpr node(const GqlExpr&, const GqlExpr::Case& c) {
    // An absent operand or ELSE stays empty instead of becoming a null literal, so the result
    // still shows whether the query wrote one.
    std::optional<GraphRowExpr> operand;
    if (c.operand) operand = lower(**c.operand);
    std::vector<std::pair<GraphRowExpr, GraphRowExpr>> branches;
    branches.reserve(c.branches.size());
    for (const GqlCaseBranch& b : c.branches) {
      GraphRowExpr when = lower(b.when);
      GraphRowExpr then = lower(b.then);
      branches.emplace_back(std::move(when), std::move(then));
    }
    std::optional<GraphRowExpr> else_expr;
    if (c.else_) else_expr = lower(**c.else_);
    return GraphRowExpr::case_of(std::move(operand), std::move(branches), std::move(else_expr));
  }
  GraphRowExpr node(const GqlExpr&, const GqlExpr::List& l) {
    std::vector<GraphRowExpr> items;
    items.reserve(l.items.size());
    for (const GqlExpr& i : l.items) items.push_back(lower(i));
    return GraphRowExpr::list(std::move(items));
  }
  GraphRowExpr node(const GqlExpr&, const GqlExpr::Map& m) {
    // GraphRowExpr::map keeps the last value of a repeated key and orders by key.
    std::vector<std::pair<std::string, GraphRowExpr>> entries;
    entries.reserve(m.map.entries.size());
    // Repeated keys are handed over in source order, which the last-value rule depends on: `{a: 1,
    // a: 2}` has to arrive with 2 second.
    for (const GqlMapEntry& en : m.map.entries) entries.emplace_back(std::string(en.key.name), lower(en.value));
    return GraphRowExpr::map(std::move(entries));
  }

  const GqlAliasKinds& kinds_;
  const GqlPipelineExprContext* pipeline_;
};

}  // namespace

GqlLowerNestingGuard::GqlLowerNestingGuard() {
  // Checked before the increment: with a limit of 512 the 512th nested guard is accepted and the
  // 513th throws. A constructor that throws gets no destructor call, so the refused level must not
  // have been counted yet.
  if (t_lower_nesting >= kGqlLowerMaxDepth) {
    throw EngineError::invalid_operation(
        fmt::format("GQL lowering nesting exceeds the maximum depth of {}", kGqlLowerMaxDepth));
  }
  ++t_lower_nesting;
}

GqlLowerNestingGuard::~GqlLowerNestingGuard() { --t_lower_nesting; }

GraphRowExpr lower_gql_expression(const GqlExpr& expr, const GqlAliasKinds& alias_kinds) {
  return ExprLowerer(alias_kinds, nullptr).lower(expr);
}

GraphRowExpr lower_gql_with_expression(const GqlExpr& expr, const GqlPipelineExprContext& context) {
  return ExprLowerer(*context.alias_kinds, &context).lower(expr);
}

// Keys are matched byte for byte, unlike function names, so `n.id` is the built-in field of a node
// while `n.ID` is a stored property. A built-in name hides a stored property of the same name, and
// the set depends on the kind: `labels` is a field on a node but a plain property on an edge.
GraphRowExpr lower_gql_field_access(std::string_view alias, GqlAliasKind kind, const GqlIdent& key) {
  const std::string_view k = key.name;
  std::string a(alias);
  switch (kind) {
    case GqlAliasKind::Node:
      if (k == "id") return GraphRowExpr::node_field(std::move(a), GraphRowNodeField::Id);
      if (k == "labels") return GraphRowExpr::node_field(std::move(a), GraphRowNodeField::Labels);
      if (k == "key") return GraphRowExpr::node_field(std::move(a), GraphRowNodeField::Key);
      if (k == "weight") return GraphRowExpr::node_field(std::move(a), GraphRowNodeField::Weight);
      if (k == "created_at") return GraphRowExpr::node_field(std::move(a), GraphRowNodeField::CreatedAt);
      if (k == "updated_at") return GraphRowExpr::node_field(std::move(a), GraphRowNodeField::UpdatedAt);
      return GraphRowExpr::property(std::move(a), std::string(k));
    case GqlAliasKind::Edge:
      if (k == "from") return GraphRowExpr::edge_field(std::move(a), GraphRowEdgeField::From);
      if (k == "to") return GraphRowExpr::edge_field(std::move(a), GraphRowEdgeField::To);
      if (k == "weight") return GraphRowExpr::edge_field(std::move(a), GraphRowEdgeField::Weight);
      if (k == "created_at") return GraphRowExpr::edge_field(std::move(a), GraphRowEdgeField::CreatedAt);
      if (k == "updated_at") return GraphRowExpr::edge_field(std::move(a), GraphRowEdgeField::UpdatedAt);
      if (k == "valid_from") return GraphRowExpr::edge_field(std::move(a), GraphRowEdgeField::ValidFrom);
      if (k == "valid_to") return GraphRowExpr::edge_field(std::move(a), GraphRowEdgeField::ValidTo);
      return GraphRowExpr::property(std::move(a), std::string(k));
    case GqlAliasKind::Path:
      if (k == "node_ids") return GraphRowExpr::path_field(std::move(a), GraphRowPathField::NodeIds);
      if (k == "edge_ids") return GraphRowExpr::path_field(std::move(a), GraphRowPathField::EdgeIds);
      if (k == "length") return GraphRowExpr::path_field(std::move(a), GraphRowPathField::Length);
      // Unlike nodes and edges, a path has no fallback to stored properties, so an unknown key is
      // an error. fail_semantic never returns, so control cannot run on into the next case.
      fail_semantic(GqlSemanticCode::InvalidPropertyAccess, fmt::format("unsupported path property '{}'", k), key.span);
    case GqlAliasKind::Scalar:
      // A scalar alias may hold a map: `m.a` reads its entry, and is null for any other value.
      return GraphRowExpr::map_entry(GraphRowExpr::binding(std::move(a)), std::string(k));
  }
  return GraphRowExpr::binding(std::move(a));
}

GraphRowFunction lookup_graph_row_function(std::string_view name, const SourceSpan& span) {
  struct Entry {
    std::string_view name;
    GraphRowFunction fn;
  };
  static constexpr Entry kTable[] = {
      {"id", GraphRowFunction::Id},
      {"labels", GraphRowFunction::Labels},
      {"type", GraphRowFunction::Type},
      {"length", GraphRowFunction::Length},
      {"start_node", GraphRowFunction::StartNode},
      {"end_node", GraphRowFunction::EndNode},
      {"nodes", GraphRowFunction::Nodes},
      {"relationships", GraphRowFunction::Relationships},
      {"coalesce", GraphRowFunction::Coalesce},
      {"to_string", GraphRowFunction::ToString},
      {"to_integer", GraphRowFunction::ToInteger},
      {"to_float", GraphRowFunction::ToFloat},
      {"abs", GraphRowFunction::Abs},
      {"floor", GraphRowFunction::Floor},
      {"ceil", GraphRowFunction::Ceil},
      {"round", GraphRowFunction::Round},
      {"lower", GraphRowFunction::Lower},
      {"upper", GraphRowFunction::Upper},
      {"trim", GraphRowFunction::Trim},
      {"substring", GraphRowFunction::Substring},
      {"size", GraphRowFunction::Size},
      {"head", GraphRowFunction::Head},
      {"last", GraphRowFunction::Last},
  };
  // Folding the input once makes the lookup case-insensitive: `TO_STRING` finds `to_string`. Table
  // entries must therefore be written in lower case, or they can never match.
  const std::string lowered = ascii_lower(name);
  for (const Entry& e : kTable) {
    if (e.name == lowered) return e.fn;
  }
  fail_semantic(GqlSemanticCode::InvalidReturnExpression, "unsupported GQL scalar function", span);
}

std::vector<GraphOrderItem> lower_gql_target_expressions(const std::vector<GqlOrderItem>& items,
                                                         const GqlBindingMap& alias_table) {
  const GqlAliasKinds kinds = gql_alias_kinds_of(alias_table);
  std::vector<GraphOrderItem> out;
  out.reserve(items.size());
  for (const GqlOrderItem& item : items) {
    out.push_back(GraphOrderItem{lower_gql_expression(item.expression, kinds),
                                 item.descending ? OrderDirection::Desc : OrderDirection::Asc});
  }
  return out;
}

std::map<std::string, std::optional<GqlExpr>, std::less<>> lower_gql_row_sources(const GqlReadAnalysis& statement) {
  std::map<std::string, std::optional<GqlExpr>, std::less<>> out;
  const auto* items = std::get_if<GqlProjectionOutputs::Items>(&statement.return_outputs.value);
  if (items == nullptr) return out;
  for (const GqlCheckedItem& item : items->items) {
    if (!item.alias) continue;
    const std::string name(item.alias->name);
    auto it = out.find(name);
    if (it == out.end()) {
      out.emplace(name, item.expression);
    } else {
      // The entry stays in the map without an expression, so a reader can tell an ambiguous alias
      // from an unknown one. A third item with the same alias changes nothing.
      it->second.reset();
    }
  }
  return out;
}

GraphParamMap copy_gql_params(const GqlParamMap& params) {
  GraphParamMap out;
  for (const auto& [name, value] : params) out.push_back_sorted(name, value);
  return out;
}

}  // namespace quarvelle
