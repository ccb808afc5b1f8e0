#include "gql_eval/order_keys.h"

#include <utility>

#include <fmt/format.h>

#include "core/overloaded.h"
#include "gql_eval/eval_depth.h"
#include "gql_eval/gql_eval.h"

namespace quarvelle {

namespace {

class ReturnAliasResolver {
 public:
  ReturnAliasResolver(const GqlReturnAliasMap& return_aliases, const GqlAliasKinds& aliases, GqlArena& arena,
                      bool same_arena)
      : return_aliases_(return_aliases), aliases_(aliases), arena_(arena), same_arena_(same_arena) {}

  // Walks a copy that is already in the arena and replaces its resolvable references in place.
  void resolve(GqlExpr& expr) {
    GqlEvalDepthGuard guard;
    std::visit(Overloaded{
                   [](GqlExpr::Literal&) {}, [](GqlExpr::Parameter&) {}, [](GqlExpr::Exists&) {},
                   [&](GqlExpr::Variable& v) {
                     if (aliases_.contains(v.name)) return;
                     auto it = return_aliases_.find(v.name);
                     if (it == return_aliases_.end()) return;
                     if (!it->second) {
                       throw EngineError::gql_semantic(
                           GqlSemanticCode::InvalidReturnExpression,
                           fmt::format("return alias '{}' is ambiguous because multiple RETURN items use it", v.name),
                           expr.span);
                     }
                     // Assigned last: `v` belongs to the node being replaced.
                     GqlExpr copy = gql_clone(arena_, **it->second, same_arena_);
                     expr = copy;
                   },
                   [&](GqlExpr::Property& p) { resolve(*p.base); },
                   [&](GqlExpr::Unary& u) { resolve(*u.operand); },
                   [&](GqlExpr::IsNull& n) { resolve(*n.operand); },
                   [&](GqlExpr::Binary& b) {
                     resolve(*b.left);
                     resolve(*b.right);
                   },
                   [&](GqlExpr::FunctionCall& call) {
                     for (GqlExpr& arg : call.arguments) resolve(arg);
                   },
                   [&](GqlExpr::Aggregate& a) {
                     if (a.argument) resolve(**a.argument);
                   },
                   [&](GqlExpr::Case& c) {
                     if (c.operand) resolve(**c.operand);
                     for (GqlCaseBranch& b : c.branches) {
                       resolve(b.when);
                       resolve(b.then);
                     }
                     if (c.else_) resolve(**c.else_);
                   },
                   [&](GqlExpr::List& l) {
                     for (GqlExpr& item : l.items) resolve(item);
                   },
                   [&](GqlExpr::Map& m) {
                     for (GqlMapEntry& e : m.map.entries) resolve(e.value);
                   },
               },
               expr.node);
  }

 private:
  const GqlReturnAliasMap& return_aliases_;
  const GqlAliasKinds& aliases_;
  GqlArena& arena_;
  bool same_arena_;
};

// A key that is a list or map by its very form.
bool list_or_map_by_form(const GqlExpr& expr, const GqlAliasKinds& aliases) {
  if (const auto* p = std::get_if<GqlExpr::Property>(&expr.node)) {
    const auto* base = std::get_if<GqlExpr::Variable>(&p->base->node);
    if (base == nullptr) return false;
    const auto kind = lookup_gql_alias_kind(aliases, base->name);
    if (!kind) return false;
    const std::string_view key = p->key.name;
    return (*kind == GqlAliasKind::Node && key == "labels") ||
           (*kind == GqlAliasKind::Path && (key == "node_ids" || key == "edge_ids"));
  }
  if (std::holds_alternative<GqlExpr::List>(expr.node) || std::holds_alternative<GqlExpr::Map>(expr.node)) {
    return true;
  }
  if (const auto* call = std::get_if<GqlExpr::FunctionCall>(&expr.node)) {
    const std::string lower = gql_ascii_lower(call->name.name);
    return lower == "labels" || lower == "nodes" || lower == "relationships" || lower == "node_ids" ||
           lower == "edge_ids";
  }
  return false;
}

bool reads_row(const GqlExpr& expr, const GqlAliasKinds& aliases) {
  GqlEvalDepthGuard guard;
  return std::visit(
      Overloaded{
          [](const GqlExpr::Literal&) { return false; }, [](const GqlExpr::Parameter&) { return false; },
          [&](const GqlExpr::Variable& v) { return aliases.contains(v.name); },
          [](const GqlExpr::Exists&) { return true; },
          [&](const GqlExpr::Property& p) { return reads_row(*p.base, aliases); },
          [&](const GqlExpr::Unary& u) { return reads_row(*u.operand, aliases); },
          [&](const GqlExpr::IsNull& n) { return reads_row(*n.operand, aliases); },
          [&](const GqlExpr::Binary& b) { return reads_row(*b.left, aliases) || reads_row(*b.right, aliases); },
          [&](const GqlExpr::FunctionCall& call) {
            for (const GqlExpr& arg : call.arguments) {
              if (reads_row(arg, aliases)) return true;
            }
            return false;
          },
          [&](const GqlExpr::Aggregate& a) { return a.argument && reads_row(**a.argument, aliases); },
          [&](const GqlExpr::Case& c) {
            if (c.operand && reads_row(**c.operand, aliases)) return true;
            for (const GqlCaseBranch& b : c.branches) {
              if (reads_row(b.when, aliases) || reads_row(b.then, aliases)) return true;
            }
            return c.else_ && reads_row(**c.else_, aliases);
          },
          [&](const GqlExpr::List& l) {
            for (const GqlExpr& item : l.items) {
              if (reads_row(item, aliases)) return true;
            }
            return false;
          },
          [&](const GqlExpr::Map& m) {
            for (const GqlMapEntry& e : m.map.entries) {
              if (reads_row(e.value, aliases)) return true;
            }
            return false;
          },
      },
      expr.node);
}

}  // namespace

GqlExpr resolve_return_alias_refs(const GqlExpr& expr, const GqlReturnAliasMap& return_aliases,
                                  const GqlAliasKinds& aliases, GqlArena& arena, bool same_arena) {
  GqlExpr out = gql_clone(arena, expr, same_arena);
  ReturnAliasResolver(return_aliases, aliases, arena, same_arena).resolve(out);
  return out;
}

GqlLoweredOrderItem lower_order_key_item(const GqlOrderItem& item, const GqlReturnAliasMap& return_aliases,
                                         const GqlAliasKinds& aliases, GqlArena& arena, bool same_arena) {
  GqlExpr resolved = resolve_return_alias_refs(item.expression, return_aliases, aliases, arena, same_arena);
  if (list_or_map_by_form(resolved, aliases)) {
    throw EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression,
                                    "ORDER BY keys must be null or supported graph-row order atoms; lists, maps, "
                                    "and non-finite floats are not orderable",
                                    item.span);
  }
  return GqlLoweredOrderItem{resolved, item.span, item.descending};
}

std::vector<GqlLoweredOrderItem> lower_gql_order_items(const GqlList<GqlOrderItem>& items,
                                                       const GqlReturnAliasMap& return_aliases,
                                                       const GqlAliasKinds& aliases, GqlArena& arena,
                                                       bool same_arena) {
  std::vector<GqlLoweredOrderItem> out;
  out.reserve(items.size());
  for (const GqlOrderItem& item : items) {
    out.push_back(lower_order_key_item(item, return_aliases, aliases, arena, same_arena));
  }
  return out;
}

bool expression_reads_row(const GqlExpr& expr, const GqlAliasKinds& aliases) { return reads_row(expr, aliases); }

std::string_view gql_target_row_op_name(GqlTargetRowOp op) {
  switch (op) {
    case GqlTargetRowOp::ResidualFilter: return "residual_filter";
    case GqlTargetRowOp::Projection: return "projection";
    case GqlTargetRowOp::Sort: return "sort";
    case GqlTargetRowOp::Skip: return "skip";
    case GqlTargetRowOp::Limit: return "limit";
  }
  return "";
}

std::vector<GqlTargetRowOp> graph_row_target_shape_codes(const GqlTargetShape& shape) {
  std::vector<GqlTargetRowOp> out;
  if (shape.has_residual_filters) out.push_back(GqlTargetRowOp::ResidualFilter);
  if (shape.has_order_by) out.push_back(GqlTargetRowOp::Sort);
  if (shape.has_skip) out.push_back(GqlTargetRowOp::Skip);
  if (shape.has_limit) out.push_back(GqlTargetRowOp::Limit);
  out.push_back(GqlTargetRowOp::Projection);
  return out;
}

}  // namespace quarvelle
