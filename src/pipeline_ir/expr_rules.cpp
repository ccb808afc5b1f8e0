/*
 * Compares, classifies and rewrites expression trees, and walks pipeline stages to gather what
 * their expressions hold. Grouping takes two steps: collect_grouping_subexpressions fills a key
 * list, then lower_pipeline_aggregates swaps each key for a binding numbered by its position and
 * appends the aggregate calls it meets. The key list must be complete, and keep its order, before
 * the first rewrite. ORDER BY items lowered with the same context carry on its aggregate
 * numbering. Walks over stages and over expressions call each other, because an EXISTS expression
 * holds stages of its own.
 */
#include "pipeline_ir/expr_rules.h"

#include <fmt/format.h>

#include "core/engine_error.h"
#include "graph_row_ir/fingerprints.h"
#include "pipeline_ir/pipeline_fingerprints.h"

namespace quarvelle {

namespace {

using K = GraphRowExpr::Kind;

[[noreturn]] void fail(std::string message) { throw EngineError::invalid_operation(std::move(message)); }

// The node with its own fields and `children` in place of its children.
GraphRowExpr with_children(const GraphRowExpr& e, std::vector<GraphRowExpr> children) {
  // Copied field by field so that the old children are not copied just to be replaced. A field
  // added to GraphRowExpr must be added here too, or rewritten nodes lose it.
  GraphRowExpr r;
  r.kind = e.kind;
  r.b = e.b;
  r.i = e.i;
  r.u = e.u;
  r.f = e.f;
  r.text = e.text;
  r.key = e.key;
  r.bytes = e.bytes;
  r.code = e.code;
  r.distinct = e.distinct;
  r.map_keys = e.map_keys;
  r.has_operand = e.has_operand;
  r.has_else = e.has_else;
  r.subquery = e.subquery;
  r.children = std::move(children);
  return r;
}

// Nodes whose children are operands the aggregate walks descend into.
bool descends(K kind) {
  // Collecting keys and lowering share this test, so a key is not gathered from a place the
  // rewrite would not reach. AggregateCall and ExistsSubquery take the default: the walks handle
  // them as whole nodes.
  switch (kind) {
    case K::List:
    case K::Map:
    case K::Function:
    case K::Unary:
    case K::Binary:
    case K::Case:
    case K::IsNull:
    case K::IsNotNull:
    case K::MapEntry: return true;
    default: return false;
  }
}

bool same_exists(const GraphRowExpr& a, const GraphRowExpr& b) {
  // Covers a shared subquery and two null ones, and spares the hashing below.
  if (a.subquery == b.subquery) return true;
  if (!a.subquery || !b.subquery) return false;
  // The digest covers just the inner query, so the import list needs its own comparison.
  if (a.subquery->import_aliases != b.subquery->import_aliases) return false;
  // Two inner pipelines are equal when every part of them is: the fingerprint feeds cover the
  // stages, and the rest is compared here.
  return subquery_feeds_equal(*a.subquery->query, *b.subquery->query);
}

}  // namespace

// `i` is the position in the context's key list. The "__gql_" prefix is one that
// check_reserved_alias refuses, so an accepted projection alias cannot collide with a generated
// column.
std::string group_column_name(size_t i) { return fmt::format("__gql_group_{}", i); }
std::string aggregate_column_name(size_t i) { return fmt::format("__gql_agg_{}", i); }

// The kind is compared first, so Int 1 and UInt 1 differ. Leaf kinds return from the switch; kinds
// that break there still have their children compared below.
bool graph_row_exprs_equal(const GraphRowExpr& a, const GraphRowExpr& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case K::Null: return true;
    case K::Bool: return a.b == b.b;
    case K::Int: return a.i == b.i;
    case K::UInt: return a.u == b.u;
    case K::Float: return a.f == b.f;
    case K::String:
    case K::Param:
    case K::Binding: return a.text == b.text;
    case K::Bytes: return a.bytes == b.bytes;
    case K::Property: return a.text == b.text && a.key == b.key;
    case K::NodeField:
    case K::EdgeField:
    case K::PathField: return a.text == b.text && a.code == b.code;
    case K::ExistsSubquery: return same_exists(a, b);
    case K::Map:
      if (a.map_keys != b.map_keys) return false;
      break;
    case K::Function:
    case K::Unary:
    case K::Binary:
      if (a.code != b.code) return false;
      break;
    case K::AggregateCall:
      if (a.code != b.code || a.distinct != b.distinct) return false;
      break;
    case K::Case:
      // Two CASE nodes with equal child lists can still give a child another role, such as operand
      // or ELSE; these flags tell them apart.
      if (a.has_operand != b.has_operand || a.has_else != b.has_else) return false;
      break;
    case K::MapEntry:
      if (a.key != b.key) return false;
      break;
    case K::List:
    case K::IsNull:
    case K::IsNotNull: break;
  }
  // Must precede the loop, which indexes both lists by the length of the first.
  if (a.children.size() != b.children.size()) return false;
  // Children are compared by position, so `a + b` and `b + a` are different expressions.
  for (size_t i = 0; i < a.children.size(); ++i) {
    if (!graph_row_exprs_equal(a.children[i], b.children[i])) return false;
  }
  return true;
}

// Nothing is folded: `1 + 2` is a Binary node and a parameter is a Param node, so neither is
// constant and both can become group keys. An empty list or map is constant.
bool is_constant_expression(const GraphRowExpr& e) {
  switch (e.kind) {
    case K::Null:
    case K::Bool:
    case K::Int:
    case K::UInt:
    case K::Float:
    case K::String:
    case K::Bytes: return true;
    case K::List:
    case K::Map:
      for (const auto& c : e.children) {
        if (!is_constant_expression(c)) return false;
      }
      return true;
    default: return false;
  }
}

bool expr_contains_aggregate(const GraphRowExpr& e) {
  if (e.kind == K::AggregateCall) return true;
  if (e.kind == K::ExistsSubquery) {
    // An EXISTS node without a subquery has no stages to search and counts as free of aggregates.
    if (!e.subquery) return false;
    for (const auto& s : e.subquery->query->stages) {
      if (pipeline_stage_contains_aggregate(s)) return true;
    }
    return false;
  }
  if (!descends(e.kind)) return false;
  for (const auto& c : e.children) {
    if (expr_contains_aggregate(c)) return true;
  }
  return false;
}

bool pipeline_stage_contains_aggregate(const GraphPipelineStage& stage) {
  // An absent expression counts as free of aggregates.
  auto opt = [](const std::optional<GraphRowExpr>& e) { return e && expr_contains_aggregate(*e); };
  if (const auto* m = stage.match()) return opt(m->where_) || opt(m->optional_candidate_where);
  if (const auto* p = stage.project()) {
    for (const auto& item : p->items.items) {
      if (expr_contains_aggregate(item.expr)) return true;
    }
    if (opt(p->where_)) return true;
    for (const auto& item : p->order_by) {
      if (expr_contains_aggregate(item.expr)) return true;
    }
    return opt(p->skip) || opt(p->limit);
  }
  if (const auto* c = stage.call()) {
    for (const auto& s : c->query->stages) {
      if (pipeline_stage_contains_aggregate(s)) return true;
    }
    return false;
  }
  if (const auto* u = stage.union_stage()) {
    for (const auto& b : u->branches) {
      for (const auto& s : b.stages) {
        if (pipeline_stage_contains_aggregate(s)) return true;
      }
    }
    return false;
  }
  return false;  // ShortestPath, also with Expr endpoints
}

// The trailing underscore belongs to the prefix and case matters: "__gql" and "__GQL_x" are not
// reserved, "__gql_x" is.
bool is_reserved_alias(std::string_view name) {
  return name.starts_with("__gql_") || name.starts_with("__qv_");
}

bool is_visible_name(std::string_view name) { return !is_reserved_alias(name); }

void check_reserved_alias(std::string_view name, std::string_view role) {
  if (is_reserved_alias(name)) fail(fmt::format("graph pipeline {} '{}' uses a reserved internal alias prefix", role, name));
}

namespace {

// A property `name` on binding `n` gives "n.name". Callers treat nullopt differently:
// project_item_output_name fails, while pipeline_output_names writes a placeholder.
std::optional<std::string> derived_name(const GraphRowExpr& e) {
  switch (e.kind) {
    case K::Binding: return e.text;
    case K::Property: return fmt::format("{}.{}", e.text, e.key);
    case K::NodeField:
      // `code` belongs to a different enum for each kind, so the cast is valid only under the
      // matching case label.
      return fmt::format("{}.{}", e.text, graph_row_node_field_key(static_cast<GraphRowNodeField>(e.code)));
    case K::EdgeField:
      return fmt::format("{}.{}", e.text, graph_row_edge_field_key(static_cast<GraphRowEdgeField>(e.code)));
    case K::PathField:
      return fmt::format("{}.{}", e.text, graph_row_path_field_key(static_cast<GraphRowPathField>(e.code)));
    default: return std::nullopt;
  }
}

}  // namespace

std::string project_item_output_name(const GraphProjectItem& item) {
  std::string name;
  if (item.alias) {
    name = *item.alias;
  } else if (auto d = derived_name(item.expr)) {
    name = std::move(*d);
  } else {
    fail("graph pipeline complex Project expressions require an alias");
  }
  // Runs on derived names as well: an item without an alias that is a plain binding "__gql_x" is
  // refused too.
  check_reserved_alias(name, "projection alias");
  return name;
}

uint64_t lower_skip_limit_value(const GraphRowExpr& expr, const GraphParamMap& params, std::string_view clause) {
  // Parameters are replaced first, so the kind tests below see a parameter's value and not the
  // Param node.
  const GraphRowExpr v = inline_expression_params(expr, params);
  if (v.kind == K::Int) {
    // The sign test must come before the cast, which would turn -1 into 18446744073709551615.
    if (v.i < 0) fail(fmt::format("graph pipeline {} value must be non-negative", clause));
    return static_cast<uint64_t>(v.i);
  }
  if (v.kind == K::UInt) return v.u;
  fail(fmt::format("graph pipeline {} must be a non-negative integer literal or parameter", clause));
}

void collect_grouping_subexpressions(const GraphRowExpr& e, std::vector<GraphRowExpr>& keys) {
  if (!expr_contains_aggregate(e)) {
    // A constant needs no group column; the rewrite leaves it in place.
    if (is_constant_expression(e)) return;
    for (const auto& k : keys) {
      // Existing entries stay where they are, since a key's index later becomes its column name.
      if (graph_row_exprs_equal(k, e)) return;
    }
    keys.push_back(e);
    return;
  }
  // An aggregate call's argument is never a key, nor an EXISTS whose stages aggregate.
  if (!descends(e.kind)) return;
  for (const auto& c : e.children) collect_grouping_subexpressions(c, keys);
}

// Works from the top down. With the single key `a.x` and no aggregates yet, `a.x + count(*)`
// becomes `__gql_group_0 + __gql_agg_0`, and the context gains one count entry. An equal call met
// later is not merged and gets `__gql_agg_1`.
GraphRowExpr lower_pipeline_aggregates(const GraphRowExpr& e, AggregateRewriteContext& ctx) {
  // Keys are tried before anything else, because a key such as `a.x + a.y` would otherwise be
  // taken apart and its column missed.
  for (size_t i = 0; i < ctx.keys.size(); ++i) {
    if (graph_row_exprs_equal(ctx.keys[i], e)) return GraphRowExpr::binding(group_column_name(i));
  }
  if (e.kind == K::AggregateCall) {
    const bool has_arg = !e.children.empty();
    if (e.distinct && !has_arg) fail("graph pipeline aggregate DISTINCT requires an argument");
    const auto fn = static_cast<GraphRowAggregateFunction>(e.code);
    // Count is the one function allowed without an argument, which is how `count(*)` is
    // represented.
    if (!has_arg && fn != GraphRowAggregateFunction::Count) {
      fail(fmt::format("graph pipeline {} aggregate requires an argument", graph_row_aggregate_name(fn)));
    }
    AggregateCallEntry entry;
    // The argument is stored as written, even when it equals a group key: `sum(a.x)` keeps `a.x`,
    // not a group column binding.
    if (has_arg) entry.arg = e.children[0];
    entry.distinct = e.distinct;
    entry.function = fn;
    ctx.aggregates.push_back(std::move(entry));
    return GraphRowExpr::binding(aggregate_column_name(ctx.aggregates.size() - 1));
  }
  // Leaves and EXISTS nodes that matched no key pass through unchanged.
  if (!descends(e.kind)) return e;
  std::vector<GraphRowExpr> children;
  children.reserve(e.children.size());
  // Lowered left to right, which fixes the numbering: in `max(x) - min(x)` with an empty aggregate
  // list, max gets 0 and min gets 1.
  for (const auto& c : e.children) children.push_back(lower_pipeline_aggregates(c, ctx));
  return with_children(e, std::move(children));
}

// Each sort item tries three cases in turn. With the output `a.x AS k`, sorting by `a.x` becomes a
// binding of `k`, sorting by `k` stays, and sorting by an unlisted `count(*)` is lowered and
// appends an aggregate to the context.
std::vector<GraphOrderItem> rewrite_aggregate_order_items(
    const std::vector<GraphOrderItem>& order_by,
    const std::vector<std::pair<GraphRowExpr, std::string>>& named_items, AggregateRewriteContext& ctx) {
  std::vector<GraphOrderItem> out;
  out.reserve(order_by.size());
  for (const auto& item : order_by) {
    // Used only as a flag for a match; it is never dereferenced.
    const GraphOrderItem* done = nullptr;
    GraphOrderItem rewritten{GraphRowExpr{}, item.direction};
    for (const auto& [expr, name] : named_items) {
      if (graph_row_exprs_equal(expr, item.expr)) {
        rewritten.expr = GraphRowExpr::binding(name);
        done = &rewritten;
        // The first item wins when several outputs have the same expression.
        break;
      }
    }
    if (done == nullptr) {
      bool output_binding = false;
      if (item.expr.kind == K::Binding) {
        // An output name takes precedence over a group key of the same name, so this test has to
        // come before lowering, which would replace the binding with a group column.
        for (const auto& named : named_items) output_binding = output_binding || named.second == item.expr.text;
      }
      rewritten.expr = output_binding ? item.expr : lower_pipeline_aggregates(item.expr, ctx);
    }
    out.push_back(std::move(rewritten));
  }
  return out;
}

std::string aggregate_text(const AggregateCallEntry& entry) {
  return fmt::format("{}({}{})", graph_row_aggregate_name(entry.function), entry.distinct ? "DISTINCT " : "",
                     entry.arg ? graph_row_expr_text(*entry.arg) : std::string("*"));
}

// Visits every child without asking `descends`, so a parameter inside an aggregate's argument is
// found as well.
void collect_pipeline_expr_param_refs(const GraphRowExpr& e, ParamNameSet& names) {
  if (e.kind == K::Param) names.insert(e.text);
  if (e.kind == K::ExistsSubquery && e.subquery) collect_pipeline_param_refs(e.subquery->query->stages, names);
  for (const auto& c : e.children) collect_pipeline_expr_param_refs(c, names);
}

namespace {

void collect_opt(const std::optional<GraphRowExpr>& e, ParamNameSet& names) {
  if (e) collect_pipeline_expr_param_refs(*e, names);
}

void collect_piece_refs(const std::vector<GraphPatternPiece>& pieces, ParamNameSet& names) {
  for (const auto& piece : pieces) {
    if (const auto* g = piece.optional()) {
      collect_opt(g->where_, names);
      // An optional group can hold further optional groups, so this recurses to any depth.
      collect_piece_refs(g->pieces, names);
    }
  }
}

}  // namespace

// Adds to `names` without clearing it, which lets the nested calls for subqueries and union
// branches share one set.
void collect_pipeline_param_refs(const std::vector<GraphPipelineStage>& stages, ParamNameSet& names) {
  for (const auto& stage : stages) {
    if (const auto* m = stage.match()) {
      collect_piece_refs(m->pieces, names);
      collect_opt(m->where_, names);
      collect_opt(m->optional_candidate_where, names);
    } else if (const auto* p = stage.project()) {
      for (const auto& item : p->items.items) collect_pipeline_expr_param_refs(item.expr, names);
      collect_opt(p->where_, names);
      for (const auto& item : p->order_by) collect_pipeline_expr_param_refs(item.expr, names);
      collect_opt(p->skip, names);
      collect_opt(p->limit, names);
    } else if (const auto* s = stage.shortest_path()) {
      for (const auto* end : {&s->from, &s->to}) {
        // Of the endpoint forms only Expr carries an expression that could refer to a parameter.
        if (const auto* e = std::get_if<GraphNodeRef::Expr>(&end->ref)) collect_pipeline_expr_param_refs(e->expr, names);
      }
    } else if (const auto* c = stage.call()) {
      collect_pipeline_param_refs(c->query->stages, names);
    } else if (const auto* u = stage.union_stage()) {
      for (const auto& b : u->branches) collect_pipeline_param_refs(b.stages, names);
    }
  }
}

// Searches backwards and uses the first Return found, passing over other stages and other
// projections. Without a Return the list is empty. The names are fed into fingerprints for unions
// and subqueries, so changing their text, "<expr>" included, changes those fingerprints.
std::vector<std::string> pipeline_output_names(const std::vector<GraphPipelineStage>& stages) {
  for (auto it = stages.rbegin(); it != stages.rend(); ++it) {
    const auto* p = it->project();
    if (p == nullptr || p->kind != GraphProjectKind::Return) continue;
    if (p->items.kind == GraphProjectItems::Kind::Star) return {"*"};
    std::vector<std::string> names;
    names.reserve(p->items.items.size());
    for (const auto& item : p->items.items) {
      if (item.alias) {
        names.push_back(*item.alias);
      } else if (auto d = derived_name(item.expr)) {
        names.push_back(std::move(*d));
      } else {
        names.emplace_back("<expr>");
      }
    }
    return names;
  }
  return {};
}

bool has_limit_one_return(const std::vector<GraphPipelineStage>& stages) {
  for (auto it = stages.rbegin(); it != stages.rend(); ++it) {
    if (const auto* p = it->project()) {
      // Parameters are not resolved here: a limit given as a parameter or as an Int 1 does not
      // match.
      if (p->kind == GraphProjectKind::Return && p->limit && p->limit->kind == K::UInt && p->limit->u == 1) return true;
    } else if (const auto* u = it->union_stage()) {
      bool every = true;
      // A branch without stages fails the test, and once one branch has failed the remaining ones
      // are not examined.
      for (const auto& b : u->branches) every = every && !b.stages.empty() && has_limit_one_return(b.stages);
      if (every) return true;
    }
  }
  return false;
}

}  // namespace quarvelle
