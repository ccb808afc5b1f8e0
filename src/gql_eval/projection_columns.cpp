#include "gql_eval/projection_columns.h"

#include <utility>

#include <fmt/format.h>

#include "core/overloaded.h"
#include "gql_eval/eval_depth.h"
#include "gql_eval/gql_eval.h"

namespace quarvelle {

namespace {

std::string hidden_column_name(std::string_view alias, std::string_view name) {
  return fmt::format("__gql_{}_{}", alias, name);
}

void add_property_column(GqlSlotKind kind, std::string_view alias, std::string_view key,
                         const GqlBindingNames& binding_names, GqlSlotColumns& columns) {
  GqlSlotKey slot{kind, std::string(alias), std::string(key), {}, {}};
  // The lookup comes first, so a slot named many times builds its column once.
  if (columns.contains(slot)) return;
  GqlSlotColumn column;
  column.source.kind = kind;
  column.source.binding = resolve_binding_name(alias, binding_names);
  column.source.property = std::string(key);
  column.column_name = hidden_column_name(alias, key);
  columns.emplace(std::move(slot), std::move(column));
}

const GqlExpr::Variable* bound_alias(const GqlExpr& expr, const GqlAliasKinds& aliases, GqlAliasKind& kind) {
  const auto* v = std::get_if<GqlExpr::Variable>(&expr.node);
  if (v == nullptr) return nullptr;
  const auto k = lookup_gql_alias_kind(aliases, v->name);
  if (!k) return nullptr;
  kind = *k;
  return v;
}

void walk(const GqlExpr& expr, const GqlAliasKinds& aliases, const GqlBindingNames& names, GqlSlotColumns& columns) {
  GqlEvalDepthGuard guard;
  std::visit(
      Overloaded{
          [](const GqlExpr::Literal&) {}, [](const GqlExpr::Parameter&) {}, [](const GqlExpr::Variable&) {},
          [](const GqlExpr::Exists&) {},
          [&](const GqlExpr::Property& p) {
            GqlAliasKind kind{};
            const auto* alias = bound_alias(*p.base, aliases, kind);
            if (alias == nullptr) {
              walk(*p.base, aliases, names, columns);
              return;
            }
            const std::string_view key = p.key.name;
            switch (kind) {
              case GqlAliasKind::Node:
                if (auto f = node_field_for_key(key)) {
                  add_node_field_column(alias->name, resolve_binding_name(alias->name, names), *f, columns);
                } else {
                  add_property_column(GqlSlotKind::NodeProperty, alias->name, key, names, columns);
                }
                return;
              case GqlAliasKind::Edge:
                if (auto f = edge_field_for_key(key)) {
                  add_edge_field_column(alias->name, resolve_binding_name(alias->name, names), *f, columns);
                } else {
                  add_property_column(GqlSlotKind::EdgeProperty, alias->name, key, names, columns);
                }
                return;
              case GqlAliasKind::Path:
              case GqlAliasKind::Scalar: return;
            }
          },
          [&](const GqlExpr::Unary& u) { walk(*u.operand, aliases, names, columns); },
          [&](const GqlExpr::IsNull& n) { walk(*n.operand, aliases, names, columns); },
          [&](const GqlExpr::Binary& b) {
            walk(*b.left, aliases, names, columns);
            walk(*b.right, aliases, names, columns);
          },
          [&](const GqlExpr::FunctionCall& call) {
            GqlAliasKind kind{};
            if (call.arguments.size() == 1) {
              if (const auto* alias = bound_alias(call.arguments[0], aliases, kind)) {
                add_function_slot_column(call.name.name, alias->name, kind, names, columns);
                return;
              }
            }
            for (const GqlExpr& arg : call.arguments) walk(arg, aliases, names, columns);
          },
          [&](const GqlExpr::Aggregate& a) {
            if (a.argument) walk(**a.argument, aliases, names, columns);
          },
          [&](const GqlExpr::Case& c) {
            if (c.operand) walk(**c.operand, aliases, names, columns);
            for (const GqlCaseBranch& b : c.branches) {
              walk(b.when, aliases, names, columns);
              walk(b.then, aliases, names, columns);
            }
            if (c.else_) walk(**c.else_, aliases, names, columns);
          },
          [&](const GqlExpr::List& l) {
            for (const GqlExpr& item : l.items) walk(item, aliases, names, columns);
          },
          [&](const GqlExpr::Map& m) {
            for (const GqlMapEntry& e : m.map.entries) walk(e.value, aliases, names, columns);
          },
      },
      expr.node);
}

}  // namespace

std::string resolve_binding_name(std::string_view alias, const GqlBindingNames& binding_names) {
  auto it = binding_names.find(alias);
  return it == binding_names.end() ? std::string(alias) : it->second;
}

void add_node_field_column(std::string_view alias, std::string binding, GqlNodeField field,
                           GqlSlotColumns& columns) {
  GqlSlotKey slot = GqlSlotKey::of_node_field(std::string(alias), field);
  if (columns.contains(slot)) return;
  GqlSlotColumn column;
  column.source.kind = GqlSlotKind::NodeField;
  column.source.binding = std::move(binding);
  column.source.node_field = field;
  column.column_name = hidden_column_name(alias, gql_node_field_name(field));
  columns.emplace(std::move(slot), std::move(column));
}

void add_edge_field_column(std::string_view alias, std::string binding, GqlEdgeField field,
                           GqlSlotColumns& columns) {
  GqlSlotKey slot = GqlSlotKey::of_edge_field(std::string(alias), field);
  if (columns.contains(slot)) return;
  GqlSlotColumn column;
  column.source.kind = GqlSlotKind::EdgeField;
  column.source.binding = std::move(binding);
  column.source.edge_field = field;
  column.column_name = hidden_column_name(alias, gql_edge_field_name(field));
  columns.emplace(std::move(slot), std::move(column));
}

void add_function_slot_column(std::string_view function_name, std::string_view alias, GqlAliasKind kind,
                              const GqlBindingNames& binding_names, GqlSlotColumns& columns) {
  const std::string lower = gql_ascii_lower(function_name);
  if (lower == "labels") {
    add_node_field_column(alias, resolve_binding_name(alias, binding_names), GqlNodeField::Labels, columns);
  } else if (lower == "type") {
    add_edge_field_column(alias, resolve_binding_name(alias, binding_names), GqlEdgeField::Label, columns);
  } else if (lower == "id") {
    if (kind == GqlAliasKind::Node) {
      add_node_field_column(alias, resolve_binding_name(alias, binding_names), GqlNodeField::Id, columns);
    } else if (kind == GqlAliasKind::Edge) {
      add_edge_field_column(alias, resolve_binding_name(alias, binding_names), GqlEdgeField::Id, columns);
    }
  }
}

void name_gql_projection_columns(const GqlExpr& expr, const GqlAliasKinds& aliases,
                                 const GqlBindingNames& binding_names, GqlSlotColumns& columns) {
  walk(expr, aliases, binding_names, columns);
}

}  // namespace quarvelle
