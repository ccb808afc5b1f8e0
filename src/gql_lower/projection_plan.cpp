/*
 * Walks a list of expressions, gathers the distinct property and field columns they read from
 * bound nodes and edges, and turns them into a projection plan. ColumnCollector recurses through
 * the syntax trees and gathers into one sorted map, so a column read twice takes one slot and the
 * order does not depend on where it was read. build_gql_projection_plan then lays the map out as
 * parallel vectors, derives the loading needs from them and indexes the keys by position.
 */
#include "gql_lower/projection_plan.h"

#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "gql_lower/expr_lowering.h"

namespace quarvelle {

namespace {

// A name's position is its field code, which the plan builder tests by number (2 and 4 on a node,
// 5 on an edge), so moving an entry changes what those tests mean.
constexpr std::string_view kNodeFields[] = {"id", "labels", "key", "weight", "created_at", "updated_at"};
constexpr std::string_view kEdgeFields[] = {"id",     "from",       "to",         "label",     "weight",
                                            "created_at", "updated_at", "valid_from", "valid_to"};

bool is_property_kind(GqlColumnKind k) { return k == GqlColumnKind::NodeProperty || k == GqlColumnKind::EdgeProperty; }

std::string ascii_lower_name(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

class ColumnCollector {
 public:
  ColumnCollector(const GqlBindingMap& table, const GqlAliasColumns& columns) : table_(table), columns_(columns) {}

  void expr(const GqlExpr& e) {
    const GqlLowerNestingGuard guard;
    std::visit([&](const auto& n) { node(n); }, e.node);
  }

  std::map<GqlColumnKey, GqlColumnSource> take() { return std::move(acc_); }

 private:
  // Gives a kind only for a bare variable found in the binding table. `name` is written only in
  // that case, so callers must check the result before they use it.
  std::optional<GqlAliasKind> kind_of(const GqlExpr& e, std::string_view* name) const {
    const auto* v = std::get_if<GqlExpr::Variable>(&e.node);
    if (v == nullptr) return std::nullopt;
    auto it = table_.find(v->name);
    if (it == table_.end()) return std::nullopt;
    *name = v->name;
    return it->second.kind;
  }

  std::string column_of(std::string_view alias) const {
    auto it = columns_.find(alias);
    return it != columns_.end() ? it->second : std::string(alias);
  }

  void add(GqlColumnKind kind, std::string_view alias, std::string key, uint8_t field) {
    // Property kinds store field code 0 and field kinds an empty key. The defaulted == compares
    // both members while < skips the one its kind does not use, so the unused one must be constant
    // for the two to agree.
    GqlColumnKey k{kind, is_property_kind(kind) ? uint8_t{0} : field, column_of(alias),
                   is_property_kind(kind) ? key : std::string()};
    if (acc_.contains(k)) return;
    GqlColumnSource s{kind, k.alias_column, k.key, k.field_code, {}};
    const std::string_view suffix = is_property_kind(kind)                ? std::string_view(s.key)
                                    : kind == GqlColumnKind::NodeField ? kNodeFields[field]
                                                                          : kEdgeFields[field];
    s.name = fmt::format("__gql_{}_{}", s.alias_column, suffix);
    acc_.emplace(std::move(k), std::move(s));
  }

  // A bare variable adds no column by itself; the property access or function call around it does.
  // EXISTS bodies are not searched.
  void node(const GqlExpr::Literal&) {}
  void node(const GqlExpr::Parameter&) {}
  void node(const GqlExpr::Variable&) {}
  void node(const GqlExpr::Exists&) {}
  void node(const GqlExpr::Property& p) {
    std::string_view alias;
    // A base that is not a node or edge variable gives neither kind and is walked as an ordinary
    // expression, so a property read on a map literal still collects what the map's values read.
    const auto kind = kind_of(*p.base, &alias);
    const std::string_view key = p.key.name;
    if (kind == GqlAliasKind::Node) {
      for (uint8_t i = 0; i < std::size(kNodeFields); ++i) {
        // A field name wins over a stored property of the same name: with n a node, n.weight
        // becomes field 3, while n.age becomes a property column named "__gql_n_age".
        if (key == kNodeFields[i]) return add(GqlColumnKind::NodeField, alias, {}, i);
      }
      return add(GqlColumnKind::NodeProperty, alias, std::string(key), 0);
    }
    if (kind == GqlAliasKind::Edge) {
      // On an edge the keys "id" and "label" are stored properties; id() and type() read the fields.
      for (uint8_t i = 0; i < std::size(kEdgeFields); ++i) {
        if (i != 0 && i != 3 && key == kEdgeFields[i]) return add(GqlColumnKind::EdgeField, alias, {}, i);
      }
      return add(GqlColumnKind::EdgeProperty, alias, std::string(key), 0);
    }
    expr(*p.base);
  }
  void node(const GqlExpr::Unary& u) { expr(*u.operand); }
  void node(const GqlExpr::Binary& b) {
    expr(*b.left);
    expr(*b.right);
  }
  void node(const GqlExpr::IsNull& n) { expr(*n.operand); }
  void node(const GqlExpr::FunctionCall& f) {
    if (f.arguments.size() == 1) {
      // Function names match in any ASCII case, so ID(n) and id(n) give the same column.
      const std::string name = ascii_lower_name(f.name.name);
      std::string_view alias;
      const auto kind = kind_of(f.arguments[0], &alias);
      if (kind && name == "labels") add(GqlColumnKind::NodeField, alias, {}, 1);
      if (kind && name == "type") add(GqlColumnKind::EdgeField, alias, {}, 3);
      if (kind == GqlAliasKind::Node && name == "id") add(GqlColumnKind::NodeField, alias, {}, 0);
      if (kind == GqlAliasKind::Edge && name == "id") add(GqlColumnKind::EdgeField, alias, {}, 0);
    }
    // Arguments are walked in each case. After id(n) this adds nothing, as n is a bare variable,
    // but id(n.x) gets its n.x column here.
    for (const GqlExpr& a : f.arguments) expr(a);
  }
  void node(const GqlExpr::Aggregate& a) {
    if (a.argument) expr(**a.argument);
  }
  void node(const GqlExpr::Case& c) {
    if (c.operand) expr(**c.operand);
    for (const GqlCaseBranch& b : c.branches) {
      expr(b.when);
      expr(b.then);
    }
    if (c.else_) expr(**c.else_);
  }
  void node(const GqlExpr::List& l) {
    for (const GqlExpr& i : l.items) expr(i);
  }
  void node(const GqlExpr::Map& m) {
    for (const GqlMapEntry& e : m.map.entries) expr(e.value);
  }

  const GqlBindingMap& table_;
  const GqlAliasColumns& columns_;
  std::map<GqlColumnKey, GqlColumnSource> acc_;
};

}  // namespace

// Compares only the member that its kind uses, after kind and alias column, which sets the order
// of the plan's columns.
bool GqlColumnKey::operator<(const GqlColumnKey& o) const {
  if (kind != o.kind) return kind < o.kind;
  if (alias_column != o.alias_column) return alias_column < o.alias_column;
  if (is_property_kind(kind)) return key < o.key;
  return field_code < o.field_code;
}

// A code past the end of the table gives an empty name instead of reading out of bounds.
std::string_view gql_node_field_column_name(uint8_t code) { return code < std::size(kNodeFields) ? kNodeFields[code] : ""; }
std::string_view gql_edge_field_column_name(uint8_t code) { return code < std::size(kEdgeFields) ? kEdgeFields[code] : ""; }

GqlProjectionPlan build_gql_projection_plan(const std::vector<GqlExpr>& expressions, const GqlBindingMap& alias_table,
                                            const GqlAliasColumns& alias_columns) {
  ColumnCollector collector(alias_table, alias_columns);
  for (const GqlExpr& e : expressions) collector.expr(e);
  std::map<GqlColumnKey, GqlColumnSource> acc = collector.take();

  GqlProjectionPlan plan;
  // Both vectors are filled in the same pass, so columns[i] and sources[i] describe the same
  // column. The map's key is const and is copied, while the source is moved out.
  for (auto& [key, source] : acc) {
    plan.columns.push_back(key);
    plan.sources.push_back(std::move(source));
  }
  for (const GqlColumnSource& s : plan.sources) {
    if (is_property_kind(s.kind) && s.key.empty()) {
      throw EngineError::invalid_operation("projection property key must not be empty");
    }
  }
  // One alias can supply several columns, so needs are merged under its alias column instead of
  // being assigned, which would keep just the last.
  ProjectionNeedSet fresh;
  for (const GqlColumnSource& s : plan.sources) {
    switch (s.kind) {
      case GqlColumnKind::NodeProperty: {
        NodeNeed need;
        need.props.kind = PropertySelection::Kind::Keys;
        need.props.keys = {s.key};
        merge_node_need(fresh.nodes, s.alias_column, need, NeedClass::Output);
        break;
      }
      case GqlColumnKind::EdgeProperty: {
        EdgeNeed need;
        need.props.kind = PropertySelection::Kind::Keys;
        need.props.keys = {s.key};
        merge_edge_need(fresh.edges, s.alias_column, need, NeedClass::Output);
        break;
      }
      case GqlColumnKind::NodeField: {
        if (s.field_code == 0) break;  // the id is in the binding itself
        NodeNeed need;
        need.key = s.field_code == 2;
        // Labels, weight and updated_at set neither flag, yet the alias is still merged with a
        // default need.
        need.created_at = s.field_code == 4;
        merge_node_need(fresh.nodes, s.alias_column, need, NeedClass::Output);
        break;
      }
      case GqlColumnKind::EdgeField: {
        if (s.field_code == 0) break;
        EdgeNeed need;
        need.created_at = s.field_code == 5;
        merge_edge_need(fresh.edges, s.alias_column, need, NeedClass::Output);
        break;
      }
    }
  }
  merge_projection_needs(plan.needs.output, fresh, NeedClass::Output);
  // The inverse of `columns`: looking up a key gives its position in both vectors.
  for (size_t i = 0; i < plan.columns.size(); ++i) plan.column_index.emplace(plan.columns[i], i);
  return plan;
}

}  // namespace quarvelle
