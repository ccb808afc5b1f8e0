/*
 * Prepares the ORDER BY, SKIP and LIMIT of a read statement for execution. RETURN aliases are
 * first replaced by the expressions they stand for, with new nodes built in the statement's arena.
 * Sort keys are then tested by shape and, where they read no row, by evaluating them with the
 * parameters. SKIP and LIMIT are evaluated to plain numbers, which attach_gql_target_expressions
 * writes into the graph-row query together with the lowered keys, raising the query's caps to fit
 * the page.
 */
#include "gql_lower/order_lowering.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/bounds.h"
#include "gql_eval/gql_eval.h"
#include "gql_eval/order_keys.h"
#include "gql_lower/expr_lowering.h"

namespace quarvelle {

namespace {

constexpr std::string_view kUnorderable =
    "ORDER BY keys must be null or supported graph-row order atoms; lists, maps, and non-finite floats are not "
    "orderable";

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

class AliasRewriter {
 public:
  AliasRewriter(const ReturnAliasMap& aliases, const GqlReadAnalysis& statement, GqlArena& arena)
      : aliases_(aliases), statement_(statement), arena_(arena) {}

  GqlExpr rewrite(const GqlExpr& e) {
    const GqlLowerNestingGuard guard;
    // The copy shares its child nodes with `e`, so the node overloads put new boxes and lists into
    // the copy and never write through the old ones. The analysed statement stays as it was.
    GqlExpr out = e;
    std::visit([&](auto& n) { node(out, n); }, out.node);
    return out;
  }

 private:
  GqlBox<GqlExpr> box(const GqlExpr& e) { return GqlBox<GqlExpr>(arena_.make<GqlExpr>(rewrite(e))); }
  GqlList<GqlExpr> list(const GqlList<GqlExpr>& from) {
    GqlList<GqlExpr> to;
    to.resize_uninitialized(arena_, from.size());
    for (size_t i = 0; i < from.size(); ++i) to[i] = rewrite(from[i]);
    return to;
  }

  void node(GqlExpr&, GqlExpr::Literal&) {}
  void node(GqlExpr&, GqlExpr::Parameter&) {}
  void node(GqlExpr&, GqlExpr::Exists&) {}
  void node(GqlExpr& out, GqlExpr::Variable& v) {
    // A name bound by the statement wins over a RETURN alias: in `MATCH (n) RETURN n.age AS n
    // ORDER BY n` the key stays the node and does not become `n.age`.
    if (statement_.bindings.contains(v.name)) return;
    auto it = aliases_.find(v.name);
    if (it == aliases_.end()) return;
    if (!it->second) {
      throw EngineError::gql_semantic(
          GqlSemanticCode::InvalidReturnExpression,
          fmt::format("return alias '{}' is ambiguous because multiple RETURN items use it", v.name), out.span);
    }
    // The aliased expression keeps its own span.
    out = rewrite(*it->second);
  }
  void node(GqlExpr&, GqlExpr::Property& p) { p.base = box(*p.base); }
  void node(GqlExpr&, GqlExpr::Unary& u) { u.operand = box(*u.operand); }
  void node(GqlExpr&, GqlExpr::Binary& b) {
    b.left = box(*b.left);
    b.right = box(*b.right);
  }
  void node(GqlExpr&, GqlExpr::IsNull& n) { n.operand = box(*n.operand); }
  void node(GqlExpr&, GqlExpr::FunctionCall& f) { f.arguments = list(f.arguments); }
  void node(GqlExpr&, GqlExpr::Aggregate& a) {
    if (a.argument) a.argument = box(**a.argument);
  }
  void node(GqlExpr&, GqlExpr::Case& c) {
    if (c.operand) c.operand = box(**c.operand);
    GqlList<GqlCaseBranch> branches;
    branches.resize_uninitialized(arena_, c.branches.size());
    for (size_t i = 0; i < c.branches.size(); ++i) {
      branches[i].when = rewrite(c.branches[i].when);
      branches[i].then = rewrite(c.branches[i].then);
    }
    c.branches = branches;
    if (c.else_) c.else_ = box(**c.else_);
  }
  void node(GqlExpr&, GqlExpr::List& l) { l.items = list(l.items); }
  void node(GqlExpr&, GqlExpr::Map& m) {
    GqlList<GqlMapEntry> entries;
    entries.resize_uninitialized(arena_, m.map.entries.size());
    for (size_t i = 0; i < m.map.entries.size(); ++i) {
      entries[i] = m.map.entries[i];
      entries[i].value = rewrite(m.map.entries[i].value);
    }
    m.map.entries = entries;
  }

  const ReturnAliasMap& aliases_;
  const GqlReadAnalysis& statement_;
  GqlArena& arena_;
};

bool bound_as(const GqlReadAnalysis& statement, const GqlExpr& e, GqlAliasKind kind) {
  const auto* v = std::get_if<GqlExpr::Variable>(&e.node);
  if (v == nullptr) return false;
  auto it = statement.bindings.find(v->name);
  return it != statement.bindings.end() && it->second.kind == kind;
}

// Looks at the outermost node only, so `[n.age]` is refused while `head([n.age])` passes. Function
// names are matched without regard to case. Property names count only on an alias of the matching
// kind, because `labels` on an edge is an ordinary property that may hold a sortable value.
bool never_orderable(const GqlExpr& key, const GqlReadAnalysis& statement) {
  if (std::holds_alternative<GqlExpr::List>(key.node) || std::holds_alternative<GqlExpr::Map>(key.node)) return true;
  if (const auto* f = std::get_if<GqlExpr::FunctionCall>(&key.node)) {
    const std::string name = lower_ascii(f->name.name);
    return name == "labels" || name == "nodes" || name == "relationships" || name == "node_ids" ||
           name == "edge_ids";
  }
  if (const auto* p = std::get_if<GqlExpr::Property>(&key.node)) {
    if (p->key.name == "labels") return bound_as(statement, *p->base, GqlAliasKind::Node);
    if (p->key.name == "node_ids" || p->key.name == "edge_ids") return bound_as(statement, *p->base, GqlAliasKind::Path);
  }
  return false;
}

[[noreturn]] void fail_return_expression(std::string message, const SourceSpan& span) {
  throw EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression, std::move(message), span);
}

bool orderable_constant(const GqlValue& v) {
  switch (v.kind()) {
    case GqlValueKind::Null:
    case GqlValueKind::Bool:
    case GqlValueKind::Int:
    case GqlValueKind::UInt:
    case GqlValueKind::String:
    case GqlValueKind::Bytes: return true;
    case GqlValueKind::Float: return std::isfinite(v.as_float());
    default: return false;
  }
}

// Evaluation of a row-independent expression: no bound values, only the statement's aliases and
// parameters.
GqlValue evaluate_without_row(const GqlExpr& expr, const GqlAliasKinds& kinds, const GqlParamMap& params) {
  static const GqlSlotIndex kNoSlots;
  GqlEvalContext ctx;
  ctx.primary = GqlEvalRow{&kNoSlots, {}};
  ctx.aliases = &kinds;
  ctx.params = &params;
  return evaluate_gql_value_expression(expr, ctx);
}

}  // namespace

ReturnAliasMap build_return_alias_map(const GqlReadAnalysis& statement) { return lower_gql_row_sources(statement); }

GqlExpr resolve_return_alias_refs(const GqlExpr& expr, const ReturnAliasMap& aliases, GqlReadAnalysis& statement) {
  return AliasRewriter(aliases, statement, *statement.statement.arena).rewrite(expr);
}

std::vector<GqlOrderItem> lower_gql_order_items(GqlReadAnalysis& statement) {
  const GqlReadQuery& q = std::get<GqlStatement::Query>(statement.statement.value).query;
  const ReturnAliasMap aliases = build_return_alias_map(statement);
  std::vector<GqlOrderItem> out;
  out.reserve(q.order_by.size());
  for (const GqlOrderItem& item : q.order_by) {
    // Resolution comes first so that `RETURN labels(n) AS l ORDER BY l` is caught by the test
    // below. The error uses the span of the ORDER BY item, since the resolved key may carry that
    // of a RETURN item.
    GqlExpr resolved = resolve_return_alias_refs(item.expression, aliases, statement);
    if (never_orderable(resolved, statement)) {
      throw EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression, std::string(kUnorderable), item.span);
    }
    out.push_back(GqlOrderItem{resolved, item.descending, item.span});
  }
  return out;
}

void attach_gql_target_expressions(GqlReadTarget& target, const std::vector<GqlOrderItem>& items,
                                   const GqlSkipLimit& paging, uint64_t max_rows, uint64_t max_intermediate_bindings) {
  GqlGraphRowTarget* gr = target.graph_row();
  if (gr == nullptr) {
    throw EngineError::invalid_operation("GQL graph-row target configuration received a non-graph-row target");
  }
  // Lowering can throw, so it is finished before the first write to the query.
  std::vector<GraphOrderItem> lowered = lower_gql_target_expressions(items, target.statement->bindings);
  GraphRowQuery& q = gr->query;
  q.order_by = std::move(lowered);
  const uint64_t m = std::min(max_rows, max_intermediate_bindings);
  // The page is the smaller of the caps and the LIMIT, but at least 1. With caps of 10000 and
  // 65536, LIMIT 25 gives 25, LIMIT 20000 or none gives 10000, and LIMIT 0 gives 1. The limit as
  // written is kept apart in evaluated_limit, so the 0 is not lost.
  uint64_t page = paging.has_limit ? std::min(std::max<uint64_t>(m, 1), paging.limit) : m;
  page = std::max<uint64_t>(page, 1);
  q.page.skip = paging.skip;
  q.page.limit = page;
  gr->evaluated_limit = paging.has_limit ? std::optional<uint64_t>(paging.limit) : std::nullopt;
  q.options.max_page_limit = std::max(q.options.max_page_limit, page);
  // One row more is allowed for when the page may cut the result short: SKIP 5 LIMIT 25 needs 30,
  // while SKIP 5 LIMIT 20000 with a page of 10000 needs 10006. The sums saturate instead of
  // wrapping on a huge skip, and std::max only ever raises a cap.
  const uint64_t extra = !paging.has_limit || paging.limit > page ? 1 : 0;
  q.options.max_order_materialization =
      std::max(q.options.max_order_materialization, saturating_add(saturating_add(paging.skip, page), extra));
}

void check_constant_order_keys(const std::vector<GqlOrderItem>& items, const GqlReadAnalysis& statement,
                               const GqlParamMap& params) {
  if (items.empty()) return;
  // The plan of no expressions: constant keys read no column.
  (void)build_gql_projection_plan({}, statement.bindings, GqlAliasColumns{});
  const GqlAliasKinds kinds = gql_alias_kinds_of(statement.bindings);
  for (const GqlOrderItem& item : items) {
    // Keys that depend on a row cannot be judged yet. The others may still hold a value that
    // never_orderable cannot see, such as `$p` bound to a list, and evaluation brings it out.
    if (expression_reads_row(item.expression, kinds)) continue;
    bool ok = false;
    try {
      ok = orderable_constant(evaluate_without_row(item.expression, kinds, params));
    } catch (const EngineError&) {
      // Whatever made the key fail, what the caller must hear is that it cannot be ordered.
      ok = false;
    }
    if (!ok) fail_return_expression(std::string(kUnorderable), item.span);
  }
}

uint64_t evaluate_row_independent_count(const GqlExpr& expr, const GqlReadAnalysis& statement,
                                        const GqlAliasColumns& alias_columns, const GqlParamMap& params,
                                        std::string_view clause) {
  const GqlProjectionPlan plan = build_gql_projection_plan({expr}, statement.bindings, alias_columns);
  // A count that needs something from a row has no single value for the whole statement, so it is
  // refused before evaluation.
  if (!plan.columns.empty() || !plan.sources.empty()) {
    fail_return_expression(fmt::format("{} must be a row-independent non-negative integer", clause), expr.span);
  }
  const GqlValue v = evaluate_without_row(expr, gql_alias_kinds_of(statement.bindings), params);
  // The sign is tested before the cast, which would turn -1 into 18446744073709551615. Nothing is
  // converted: null and a float such as 5.0 are both refused.
  if (v.kind() == GqlValueKind::Int && v.as_int() >= 0) return static_cast<uint64_t>(v.as_int());
  if (v.kind() == GqlValueKind::UInt) return v.as_uint();
  fail_return_expression(fmt::format("{} must evaluate to a non-negative integer", clause), expr.span);
}

GqlSkipLimit evaluate_gql_skip_limit(GqlReadAnalysis& statement, const GqlParamMap& params,
                                     const GqlRequestOptions& options) {
  const GqlReadQuery& q = std::get<GqlStatement::Query>(statement.statement.value).query;
  GqlAliasColumns alias_columns;
  for (const auto& [alias, binding] : statement.bindings) alias_columns.emplace(alias, alias);
  const ReturnAliasMap aliases = build_return_alias_map(statement);
  GqlSkipLimit out;
  if (q.skip) {
    const GqlExpr resolved = resolve_return_alias_refs(*q.skip, aliases, statement);
    out.skip = evaluate_row_independent_count(resolved, statement, alias_columns, params, "SKIP");
    if (out.skip > options.max_skip) {
      fail_return_expression(fmt::format("SKIP/OFFSET value {} exceeds max_skip={}", out.skip, options.max_skip),
                             q.skip->span);
    }
  }
  if (q.limit) {
    const GqlExpr resolved = resolve_return_alias_refs(*q.limit, aliases, statement);
    // A LIMIT above the row caps is no error here, unlike a SKIP above max_skip:
    // attach_gql_target_expressions shortens the page instead. has_limit tells LIMIT 0 from no
    // LIMIT at all.
    out.limit = evaluate_row_independent_count(resolved, statement, alias_columns, params, "LIMIT");
    out.has_limit = true;
  }
  return out;
}

}  // namespace quarvelle
