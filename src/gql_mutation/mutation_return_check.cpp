// The static half of a mutation's RETURN: the columns, RETURN alias resolution in ORDER BY keys,
// the column, metadata and order-atom rules, and SKIP and LIMIT. Everything here looks at
// expressions and the plan's alias table only, so it runs before the transaction begins.
#include <utility>

#include <fmt/format.h>

#include "core/overloaded.h"
#include "gql_eval/eval_depth.h"
#include "gql_eval/gql_eval.h"
#include "gql_mutation/mutation_return_parts.h"

namespace quarvelle {

namespace {

const MutationTargetAlias* return_check_alias(const GqlMutationPlan& plan, std::string_view name) {
  auto it = plan.target_aliases.find(name);
  return it == plan.target_aliases.end() ? nullptr : &it->second;
}

const std::string_view* return_check_variable(const GqlExpr& expr) {
  if (const auto* v = std::get_if<GqlExpr::Variable>(&expr.node)) return &v->name;
  return nullptr;
}

[[noreturn]] void fail_return_check(std::string_view message, const SourceSpan& span) {
  throw mutation_return_error(message, span);
}

bool is_path_function(std::string_view lower) {
  return lower == "length" || lower == "nodes" || lower == "relationships" || lower == "node_ids" ||
         lower == "edge_ids" || lower == "start_node" || lower == "end_node";
}

// The alias kind an element function takes; none for a name that is no element function.
bool element_function_fits(std::string_view lower, MutationAliasKind kind, bool& known) {
  known = true;
  if (lower == "id") return kind == MutationAliasKind::Node || kind == MutationAliasKind::Edge;
  if (lower == "type") return kind == MutationAliasKind::Edge;
  if (lower == "labels") return kind == MutationAliasKind::Node;
  if (is_path_function(lower)) return kind == MutationAliasKind::Path;
  known = false;
  return false;
}

void check_return_function(const GqlMutationPlan& plan, const GqlExpr::FunctionCall& call, const SourceSpan& span) {
  const std::string lower = gql_ascii_lower(call.name.name);
  if (lookup_gql_scalar_function(lower)) {
    check_mutation_return_function_call(lower, call.name.name, call.arguments.size(), span);
    for (const GqlExpr& arg : call.arguments) check_mutation_return_expr(plan, arg);
    return;
  }
  if (call.arguments.size() != 1) {
    fail_return_check(fmt::format("function '{}' expects exactly one argument", call.name.name), span);
  }
  const GqlExpr& arg = call.arguments[0];
  const std::string_view* name = return_check_variable(arg);
  if (name == nullptr) {
    fail_return_check(fmt::format("function '{}' expects a bound alias argument", call.name.name), arg.span);
  }
  const MutationTargetAlias* alias = return_check_alias(plan, *name);
  if (alias == nullptr) throw unknown_mutation_return_alias_error(arg.span);
  bool known = false;
  const bool fits = element_function_fits(lower, alias->kind, known);
  if (!known) fail_return_check("unsupported GQL scalar function", span);
  if (!fits) fail_return_check(fmt::format("function '{}' received an unsupported alias kind", call.name.name), span);
}

// The walk of the ORDER BY keys' and the DISTINCT check's children, in the written order.
template <class F>
void for_each_return_child(const GqlExpr& expr, F&& f) {
  std::visit(Overloaded{
                 [](const GqlExpr::Literal&) {}, [](const GqlExpr::Parameter&) {}, [](const GqlExpr::Variable&) {},
                 [](const GqlExpr::Exists&) {},
                 [&](const GqlExpr::Property& p) { f(*p.base); },
                 [&](const GqlExpr::Unary& u) { f(*u.operand); },
                 [&](const GqlExpr::IsNull& n) { f(*n.operand); },
                 [&](const GqlExpr::Binary& b) {
                   f(*b.left);
                   f(*b.right);
                 },
                 [&](const GqlExpr::FunctionCall& c) {
                   for (const GqlExpr& a : c.arguments) f(a);
                 },
                 [&](const GqlExpr::Aggregate& a) {
                   if (a.argument) f(**a.argument);
                 },
                 [&](const GqlExpr::Case& c) {
                   if (c.operand) f(**c.operand);
                   for (const GqlCaseBranch& b : c.branches) {
                     f(b.when);
                     f(b.then);
                   }
                   if (c.else_) f(**c.else_);
                 },
                 [&](const GqlExpr::List& l) {
                   for (const GqlExpr& i : l.items) f(i);
                 },
                 [&](const GqlExpr::Map& m) {
                   for (const GqlMapEntry& e : m.map.entries) f(e.value);
                 },
             },
             expr.node);
}

// Aggregates and subqueries anywhere in `expr`, in walk order: what RETURN alias resolution refuses.
void refuse_aggregates_and_subqueries(const GqlExpr& expr) {
  GqlEvalDepthGuard guard;
  if (const auto* a = std::get_if<GqlExpr::Aggregate>(&expr.node)) {
    fail_return_check(kMutationReturnAggregateMessage, a->name_span);
  }
  if (std::holds_alternative<GqlExpr::Exists>(expr.node)) fail_return_check(kMutationReturnSubqueryMessage, expr.span);
  for_each_return_child(expr, [](const GqlExpr& child) { refuse_aggregates_and_subqueries(child); });
}

GqlAliasKinds target_alias_kinds(const GqlMutationPlan& plan) {
  GqlAliasKinds out;
  for (const auto& [name, entry] : plan.target_aliases) out.emplace(name, entry.kind);
  return out;
}

// Row independence of SKIP and LIMIT: a bound alias or a subquery anywhere.
bool reads_bound_alias(const GqlMutationPlan& plan, const GqlExpr& expr) {
  GqlEvalDepthGuard guard;
  if (const std::string_view* name = return_check_variable(expr)) return return_check_alias(plan, *name) != nullptr;
  if (std::holds_alternative<GqlExpr::Exists>(expr.node)) return true;
  bool found = false;
  for_each_return_child(expr, [&](const GqlExpr& child) { found = found || reads_bound_alias(plan, child); });
  return found;
}

const GqlReturnTail* plan_return_tail(const GqlMutationPlan& plan) {
  const auto* m = std::get_if<GqlStatement::Mutation>(&plan.statement.statement.value);
  if (m == nullptr || !m->statement.return_tail) return nullptr;
  return &*m->statement.return_tail;
}

}  // namespace

EngineError mutation_return_error(std::string_view message, const SourceSpan& span) {
  return EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression, std::string(message), span);
}

EngineError unknown_mutation_return_alias_error(const SourceSpan& span) {
  return EngineError::gql_unsupported("GQL mutation RETURN", "GQL mutation RETURN references an unknown alias", span);
}

bool is_commit_assigned_metadata_ref(const GqlMutationPlan& plan, const GqlExpr& expr) {
  const auto created_alias = [&](const GqlExpr& e) -> const MutationTargetAlias* {
    const std::string_view* name = return_check_variable(e);
    if (name == nullptr) return nullptr;
    const MutationTargetAlias* a = return_check_alias(plan, *name);
    if (a == nullptr || !a->created) return nullptr;
    if (a->kind != MutationAliasKind::Node && a->kind != MutationAliasKind::Edge) return nullptr;
    return a;
  };
  if (const auto* call = std::get_if<GqlExpr::FunctionCall>(&expr.node)) {
    return gql_ascii_lower(call->name.name) == "id" && call->arguments.size() == 1 &&
           created_alias(call->arguments[0]) != nullptr;
  }
  if (const auto* p = std::get_if<GqlExpr::Property>(&expr.node)) {
    const MutationTargetAlias* a = created_alias(*p->base);
    if (a == nullptr) return false;
    const std::string_view k = p->key.name;
    if (k == "id" || k == "created_at" || k == "updated_at") return true;
    return a->kind == MutationAliasKind::Edge && (k == "from" || k == "to");
  }
  return false;
}

void check_mutation_return_expr(const GqlMutationPlan& plan, const GqlExpr& expr) {
  GqlEvalDepthGuard guard;
  std::visit(Overloaded{
                 [](const GqlExpr::Literal&) {}, [](const GqlExpr::Parameter&) {},
                 [&](const GqlExpr::Variable& v) {
                   if (return_check_alias(plan, v.name) == nullptr) throw unknown_mutation_return_alias_error(expr.span);
                 },
                 [&](const GqlExpr::Property& p) {
                   if (const std::string_view* name = return_check_variable(*p.base)) {
                     if (return_check_alias(plan, *name) == nullptr) throw unknown_mutation_return_alias_error(p.base->span);
                   } else if (const auto* m = std::get_if<GqlExpr::Map>(&p.base->node)) {
                     for (const GqlMapEntry& e : m->map.entries) check_mutation_return_expr(plan, e.value);
                   } else {
                     throw EngineError::gql_semantic(GqlSemanticCode::InvalidPropertyAccess,
                                                     "GQL mutation RETURN property access supports only bound aliases",
                                                     expr.span);
                   }
                 },
                 [&](const GqlExpr::Unary& u) { check_mutation_return_expr(plan, *u.operand); },
                 [&](const GqlExpr::IsNull& n) { check_mutation_return_expr(plan, *n.operand); },
                 [&](const GqlExpr::Binary& b) {
                   check_mutation_return_expr(plan, *b.left);
                   check_mutation_return_expr(plan, *b.right);
                 },
                 [&](const GqlExpr::FunctionCall& c) { check_return_function(plan, c, expr.span); },
                 [&](const GqlExpr::Aggregate& a) { fail_return_check(kMutationReturnAggregateMessage, a.name_span); },
                 [&](const GqlExpr::Exists&) { fail_return_check(kMutationReturnSubqueryMessage, expr.span); },
                 [&](const GqlExpr::Case&) {
                   for_each_return_child(expr, [&](const GqlExpr& c) { check_mutation_return_expr(plan, c); });
                 },
                 [&](const GqlExpr::List&) {
                   for_each_return_child(expr, [&](const GqlExpr& c) { check_mutation_return_expr(plan, c); });
                 },
                 [&](const GqlExpr::Map&) {
                   for_each_return_child(expr, [&](const GqlExpr& c) { check_mutation_return_expr(plan, c); });
                 },
             },
             expr.node);
}

void check_mutation_return_aggregates(const GqlMutationPlan& plan, const GqlExpr& expr, bool top_level) {
  GqlEvalDepthGuard guard;
  if (is_commit_assigned_metadata_ref(plan, expr)) {
    if (top_level) return;
    fail_return_check(kMutationReturnMetadataMessage, expr.span);
  }
  if (const auto* a = std::get_if<GqlExpr::Aggregate>(&expr.node)) fail_return_check(kMutationReturnAggregateMessage, a->name_span);
  if (std::holds_alternative<GqlExpr::Exists>(expr.node)) fail_return_check(kMutationReturnSubqueryMessage, expr.span);
  for_each_return_child(expr, [&](const GqlExpr& child) { check_mutation_return_aggregates(plan, child, false); });
}

void check_mutation_order_atoms(const GqlMutationPlan& plan, const GqlExpr& key, const SourceSpan& item_span) {
  GqlEvalDepthGuard guard;
  const auto refuse = [&] { fail_return_check(kMutationOrderAtomMessage, item_span); };
  std::visit(Overloaded{
                 [](const GqlExpr::Literal&) {}, [](const GqlExpr::Parameter&) {},
                 [&](const GqlExpr::Variable& v) {
                   const MutationTargetAlias* a = return_check_alias(plan, v.name);
                   if (a != nullptr && (a->kind == MutationAliasKind::Node || a->kind == MutationAliasKind::Edge)) refuse();
                 },
                 [&](const GqlExpr::Property& p) {
                   const std::string_view k = p.key.name;
                   if (k == "labels" || k == "node_ids" || k == "edge_ids") refuse();
                   if (return_check_variable(*p.base) == nullptr) check_mutation_order_atoms(plan, *p.base, item_span);
                 },
                 [&](const GqlExpr::Unary& u) { check_mutation_order_atoms(plan, *u.operand, item_span); },
                 [&](const GqlExpr::IsNull& n) { check_mutation_order_atoms(plan, *n.operand, item_span); },
                 [&](const GqlExpr::Binary& b) {
                   check_mutation_order_atoms(plan, *b.left, item_span);
                   check_mutation_order_atoms(plan, *b.right, item_span);
                 },
                 [&](const GqlExpr::FunctionCall& c) {
                   const std::string lower = gql_ascii_lower(c.name.name);
                   if (lower == "nodes" || lower == "labels" || lower == "relationships" || lower == "node_ids" ||
                       lower == "edge_ids" || lower == "start_node" || lower == "end_node") {
                     refuse();
                   }
                   for (const GqlExpr& arg : c.arguments) check_mutation_return_expr(plan, arg);
                 },
                 [&](const GqlExpr::Aggregate& a) { fail_return_check(kMutationOrderAtomMessage, a.name_span); },
                 [&](const GqlExpr::Exists&) { refuse(); },
                 [&](const GqlExpr::List&) { refuse(); },
                 [&](const GqlExpr::Map&) { refuse(); },
                 [&](const GqlExpr::Case&) {
                   for_each_return_child(key, [&](const GqlExpr& c) { check_mutation_order_atoms(plan, c, item_span); });
                 },
             },
             key.node);
}

GqlReturnAliasMap build_mutation_return_alias_map(const GqlMutationPlan& plan) {
  GqlReturnAliasMap out;
  if (const auto* items = std::get_if<ValidatedReturn::Items>(&plan.statement.returns.value)) {
    for (const ValidatedReturnItem& item : items->items) {
      if (item.alias) out.insert_or_assign(std::string(item.alias->name), &item.expression);
    }
  }
  return out;
}

GqlExpr resolve_mutation_return_aliases(const GqlExpr& expr, const GqlReturnAliasMap& return_aliases,
                                        const GqlMutationPlan& plan, GqlArena& arena) {
  refuse_aggregates_and_subqueries(expr);
  return resolve_return_alias_refs(expr, return_aliases, target_alias_kinds(plan), arena, false);
}

uint64_t evaluate_mutation_skip_limit(const GqlExpr& expr, const GqlMutationPlan& plan, const GqlParamMap& params,
                                      std::string_view clause) {
  GqlArena arena;
  const GqlExpr resolved = resolve_mutation_return_aliases(expr, build_mutation_return_alias_map(plan), plan, arena);
  if (reads_bound_alias(plan, resolved)) {
    fail_return_check(fmt::format("{} must be a row-independent non-negative integer", clause), expr.span);
  }
  // No bindings and no statement state: literals, parameters, operators and scalar functions.
  const GqlMutationRow empty_row;
  GqlMutationEvalContext ctx;
  ctx.alias_kinds = &plan.alias_kinds;
  ctx.row = &empty_row;
  const GqlValue value = eval_mutation_expr(resolved, params, ctx);
  if (value.kind() == GqlValueKind::Int && value.as_int() >= 0) return static_cast<uint64_t>(value.as_int());
  if (value.kind() == GqlValueKind::UInt) return value.as_uint();
  fail_return_check(fmt::format("{} must evaluate to a non-negative integer", clause), expr.span);
}

std::optional<MutationReturnTail> prevalidate_mutation_return(const GqlMutationPlan& plan, const GqlParamMap& params,
                                                              const MutationReturnOptions& options) {
  if (!plan.return_plan) return std::nullopt;
  MutationReturnTail tail;
  tail.arena = std::make_shared<GqlArena>();
  GqlArena& arena = *tail.arena;
  tail.distinct = plan.return_plan->distinct;

  if (const auto* items = std::get_if<ValidatedReturn::Items>(&plan.statement.returns.value)) {
    for (const ValidatedReturnItem& item : items->items) {
      tail.columns.push_back({item.name, gql_clone(arena, item.expression, false)});
    }
  } else if (const auto* star = std::get_if<ValidatedReturn::Star>(&plan.statement.returns.value)) {
    for (const std::string& name : star->names) {
      GqlExpr ref;
      ref.node = GqlExpr::Variable{arena.copy_text(name)};
      const MutationTargetAlias* alias = return_check_alias(plan, name);
      ref.span = alias != nullptr ? alias->span : star->star_span;
      tail.columns.push_back({name, ref});
    }
  }

  if (const GqlReturnTail* written = plan_return_tail(plan)) {
    const GqlReturnAliasMap return_aliases = build_mutation_return_alias_map(plan);
    for (const GqlOrderItem& item : written->order_by) {
      tail.order_items.push_back(
          {resolve_mutation_return_aliases(item.expression, return_aliases, plan, arena), item.span, item.descending});
    }
  }

  for (const MutationReturnColumn& column : tail.columns) {
    check_mutation_return_expr(plan, column.expression);
    check_mutation_return_aggregates(plan, column.expression, true);
  }
  for (const MutationOrderItem& item : tail.order_items) {
    check_mutation_order_atoms(plan, item.key, item.span);
    try {
      check_mutation_return_aggregates(plan, item.key, false);
    } catch (const EngineError&) {
      if (is_commit_assigned_metadata_ref(plan, item.key)) fail_return_check(kMutationOrderAtomMessage, item.span);
      throw;
    }
  }

  if (plan.return_plan->skip) {
    const GqlExpr& skip = *plan.return_plan->skip;
    tail.skip = evaluate_mutation_skip_limit(skip, plan, params, "SKIP");
    if (tail.skip > options.max_skip) {
      fail_return_check(fmt::format("SKIP/OFFSET value {} exceeds max_skip={}", tail.skip, options.max_skip), skip.span);
    }
  }
  if (plan.return_plan->limit) tail.limit = evaluate_mutation_skip_limit(*plan.return_plan->limit, plan, params, "LIMIT");
  return tail;
}

}  // namespace quarvelle
