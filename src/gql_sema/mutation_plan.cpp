/*
 * Turns a validated mutation statement into the plan an executor runs. lower_gql_mutation first
 * gathers the value expressions and numbers them by position, then lowers the clauses to
 * operations that refer to those numbers instead of holding expressions. When the statement starts
 * with a read, it also works out which aliases and values the mutation needs from that read,
 * builds a separate read statement returning them as hidden columns, and has it analyzed and
 * lowered. Two pairs of functions must stay in step: collect_pending_expressions with
 * lower_operations on expression order, and mutation_prefix_read_statement with
 * mutation_internal_column_names on column order.
 */
#include "gql_sema/mutation_plan.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/overloaded.h"
#include "gql_sema/expression_check.h"

namespace quarvelle {

namespace {

using NeededAliases = std::set<std::string, std::less<>>;

// A value expression waiting for its id, which is its position in the vector
// collect_pending_expressions returns.
struct PendingExpression {
  GqlExpr expr;
  // True when the value reads a variable that the mutation itself binds. The prefix runs before
  // that variable exists, so plan_internal_columns gives such a value no hidden column.
  bool reads_statement_alias = false;
};

// Calls `visit` on every Variable of the tree, depth first and left to right; the walk stops
// when `visit` answers true. EXISTS bodies are not entered: they are their own query.
template <typename Visit>
bool walk_plan_variables(const GqlExpr& e, const Visit& visit) {
  // The result is true exactly when a call to `visit` answered true, so the same walk serves as a
  // search and, with a visitor that answers false, as a full traversal.
  return std::visit(
      Overloaded{
          [&](const GqlExpr::Variable& v) { return visit(v.name); },
          [&](const GqlExpr::Property& p) { return walk_plan_variables(*p.base, visit); },
          [&](const GqlExpr::Unary& u) { return walk_plan_variables(*u.operand, visit); },
          [&](const GqlExpr::IsNull& n) { return walk_plan_variables(*n.operand, visit); },
          [&](const GqlExpr::Binary& b) {
            // The short circuit is what ends the walk: once the left side answers true, the right
            // side is not visited.
            return walk_plan_variables(*b.left, visit) || walk_plan_variables(*b.right, visit);
          },
          [&](const GqlExpr::FunctionCall& f) {
            for (const GqlExpr& a : f.arguments) {
              if (walk_plan_variables(a, visit)) return true;
            }
            return false;
          },
          [&](const GqlExpr::Aggregate& a) { return a.argument && walk_plan_variables(**a.argument, visit); },
          [&](const GqlExpr::Case& c) {
            // The operand and the ELSE part are optional, so each is tested before it is
            // dereferenced. A CASE with neither is decided by its branches alone.
            if (c.operand && walk_plan_variables(**c.operand, visit)) return true;
            for (const GqlCaseBranch& b : c.branches) {
              if (walk_plan_variables(b.when, visit) || walk_plan_variables(b.then, visit)) return true;
            }
            return c.else_ && walk_plan_variables(**c.else_, visit);
          },
          [&](const GqlExpr::List& l) {
            for (const GqlExpr& i : l.items) {
              if (walk_plan_variables(i, visit)) return true;
            }
            return false;
          },
          [&](const GqlExpr::Map& m) {
            for (const GqlMapEntry& en : m.map.entries) {
              if (walk_plan_variables(en.value, visit)) return true;
            }
            return false;
          },
          [](const auto&) { return false; },  // Literal, Parameter, Exists
      },
      e.node);
}

// Answers true at the first variable whose binding did not come from the read prefix. A name
// without a binding counts as no match rather than an error.
bool references_statement_alias(const GqlExpr& e, const GqlMutationBindingMap& bindings) {
  return walk_plan_variables(e, [&](std::string_view name) {
    auto it = bindings.find(name);
    return it != bindings.end() && it->second.origin != GqlBindingOrigin::Read;
  });
}

// Adds the name only if the read prefix bound it. Names that are unbound or bound by the mutation
// are passed over silently, so callers can hand in an alias without checking its origin first.
// Repeats collapse in the set.
void mark_needed_alias(std::string_view name, const GqlMutationBindingMap& bindings, NeededAliases& needed) {
  auto it = bindings.find(name);
  if (it != bindings.end() && it->second.origin == GqlBindingOrigin::Read) needed.emplace(name);
}

// Marks the prefix aliases an expression mentions, adding to what `needed` already holds, so one
// set can be filled from many expressions.
void collect_read_aliases(const GqlExpr& e, const GqlMutationBindingMap& bindings, NeededAliases& needed) {
  walk_plan_variables(e, [&](std::string_view name) {
    mark_needed_alias(name, bindings, needed);
    // Answering false keeps the walk going; true would stop it at the first variable and lose the
    // later aliases.
    return false;
  });
}

// name(alias), every part at the alias's binding span.
GqlExpr make_alias_function_call(GqlArena& arena, std::string_view function, std::string_view alias,
                                 SourceSpan span) {
  // The names are copied into the target arena so that the new expression does not depend on the
  // storage behind the string views passed in.
  GqlExpr::FunctionCall call{GqlIdent{arena.copy_text(function), span}, {}};
  call.arguments.push_back(arena, GqlExpr{GqlExpr::Variable{arena.copy_text(alias)}, span});
  return GqlExpr{call, span};
}

// Appends one entry per item that carries a value, in item order. With a null `flag_with` no
// bindings are consulted and the flag stays false.
void collect_set_item_expressions(const std::vector<ValidatedSetItem>& items, const GqlMutationBindingMap* flag_with,
                                  std::vector<PendingExpression>& out) {
  for (const ValidatedSetItem& item : items) {
    const GqlExpr* value = nullptr;
    if (const auto* p = std::get_if<ValidatedSetItem::Property>(&item.value)) value = &p->value;
    if (const auto* m = std::get_if<ValidatedSetItem::MapMerge>(&item.value)) value = &m->value;
    // A label item has no value, so it yields no entry here. lower_set_actions likewise takes no
    // id for a label; the two must agree or later ids shift.
    if (value == nullptr) continue;
    out.push_back({*value, flag_with != nullptr && references_statement_alias(*value, *flag_with)});
  }
}

// Appends the values in entry order, a repeated key included, matching the one id per entry that
// lower_map_ids takes.
void collect_map_expressions(const std::optional<GqlMapLiteral>& map, std::vector<PendingExpression>& out) {
  if (!map) return;
  for (const GqlMapEntry& e : map->entries) out.push_back({e.value, false});
}

// Step 1: one pending expression per value, in expression-id order.
std::vector<PendingExpression> collect_pending_expressions(const ValidatedMutationStatement& st) {
  // The position in this vector becomes the expression id, so the traversal here must visit values
  // exactly as lower_operations does. Within a CREATE pattern, nodes come before relationships:
  // for (a {x: 1})-[:R {w: 2}]->(b {y: 3}) the ids are x = 0, y = 1, w = 2, although w is written
  // before y.
  std::vector<PendingExpression> out;
  for (const ValidatedMutationClause& clause : st.clauses) {
    std::visit(Overloaded{
                   [&](const ValidatedMutationClause::Create& c) {
                     for (const ValidatedCreatePattern& p : c.patterns) {
                       for (const ValidatedCreateNode& n : p.nodes) collect_map_expressions(n.properties, out);
                       for (const ValidatedCreateRelationship& r : p.relationships) {
                         collect_map_expressions(r.properties, out);
                       }
                     }
                   },
                   [&](const ValidatedMutationClause::Merge& m) {
                     // A node MERGE has its key value first, ahead of the ON CREATE and ON MATCH
                     // items. A relationship MERGE adds no key entry.
                     if (const auto* n = std::get_if<MergeNodeTarget>(&m.merge.target)) out.push_back({n->key, false});
                     collect_set_item_expressions(m.merge.on_create, &st.bindings, out);
                     collect_set_item_expressions(m.merge.on_match, &st.bindings, out);
                   },
                   [&](const ValidatedMutationClause::Set& s) { collect_set_item_expressions(s.items.items, nullptr, out); },
                   [](const auto&) {},
               },
               clause.value);
  }
  return out;
}

// Takes expression ids in the order step 1 assigned them.
struct ExprIds {
  // Starts at 0 to match the first vector position. Skipping or repeating a take() would make the
  // following operations point at the wrong expressions.
  uint64_t next = 0;
  uint64_t take() { return next++; }
};

// Replaces a map's values by their ids. `keys` keeps the written order, which the sorted
// `properties` map loses. An absent map takes no ids and leaves both outputs untouched.
void lower_map_ids(const std::optional<GqlMapLiteral>& map, ExprIds& ids, std::vector<std::string>& keys,
                   std::map<std::string, uint64_t, std::less<>>& properties) {
  if (!map) return;
  for (const GqlMapEntry& e : map->entries) {
    keys.emplace_back(e.key.name);
    // A repeated key still takes an id for each entry, and the last one wins. Starting from id 0,
    // {a: 1, a: 2} gives keys a, a, maps a to 1, and leaves 2 as the next id.
    properties.insert_or_assign(std::string(e.key.name), ids.take());
  }
}

// Lowers SET items, including those under ON CREATE and ON MATCH, keeping their order. Property
// and map items take one id each and labels take none: n.x = 1, n:L, n.y = 2 uses ids 0 and 1 if
// the counter starts at 0.
std::vector<MutationSetAction> lower_set_actions(const std::vector<ValidatedSetItem>& items, ExprIds& ids) {
  std::vector<MutationSetAction> out;
  out.reserve(items.size());
  for (const ValidatedSetItem& item : items) {
    std::visit(Overloaded{
                   [&](const ValidatedSetItem::Property& p) {
                     out.push_back({MutationSetAction::Property{p.alias, p.key, ids.take(), p.target_kind}});
                   },
                   [&](const ValidatedSetItem::MapMerge& m) {
                     out.push_back({MutationSetAction::MapMerge{m.alias, ids.take(), m.target_kind}});
                   },
                   [&](const ValidatedSetItem::Label& l) { out.push_back({MutationSetAction::Label{l.alias, l.label}}); },
               },
               item.value);
  }
  return out;
}

// Step 4: one operation per clause.
std::vector<MutationOperation> lower_operations(const ValidatedMutationStatement& st) {
  std::vector<MutationOperation> ops;
  ops.reserve(st.clauses.size());
  // One counter runs through the whole statement. Restarting it per clause would make a second
  // clause refer to the first one's expressions.
  ExprIds ids;
  for (const ValidatedMutationClause& clause : st.clauses) {
    std::visit(
        Overloaded{
            [&](const ValidatedMutationClause::Create& c) {
              MutationOperation::Create out;
              for (const ValidatedCreatePattern& p : c.patterns) {
                MutationCreatePattern mp;
                // Nodes must be finished before the relationships below, because that is the order
                // in which collect_pending_expressions numbered their properties.
                for (const ValidatedCreateNode& n : p.nodes) {
                  MutationCreateNode mn;
                  mn.alias = n.alias;
                  for (const GqlIdent& l : n.labels) mn.labels.emplace_back(l.name);
                  lower_map_ids(n.properties, ids, mn.property_keys, mn.properties);
                  // Tells a node to be created from one that is already bound and merely named in
                  // the pattern; collect_needed_aliases uses the same flag to ask the prefix for
                  // the latter.
                  mn.creates_new = n.creates_new;
                  mp.nodes.push_back(std::move(mn));
                }
                for (const ValidatedCreateRelationship& r : p.relationships) {
                  MutationCreateRelationship mr;
                  mr.from_alias = r.from_alias;
                  mr.to_alias = r.to_alias;
                  mr.rel_type = r.rel_type;
                  mr.alias = r.alias;
                  lower_map_ids(r.properties, ids, mr.property_keys, mr.properties);
                  mp.relationships.push_back(std::move(mr));
                }
                out.patterns.push_back(std::move(mp));
              }
              ops.push_back({std::move(out)});
            },
            [&](const ValidatedMutationClause::Merge& m) {
              MutationMerge out;
              if (const auto* n = std::get_if<MergeNodeTarget>(&m.merge.target)) {
                // The key takes its id before the actions below. In MERGE (n:L {k: 5}) ON CREATE
                // SET n.a = 1 ON MATCH SET n.b = 2, as the first clause, k gets 0, a gets 1 and b
                // gets 2.
                out.target.value = MutationMergeTarget::Node{n->alias, n->label, ids.take()};
              } else {
                const auto& r = std::get<MergeRelationshipTarget>(m.merge.target);
                out.target.value = MutationMergeTarget::Relationship{r.alias, r.from_alias, r.to_alias, r.rel_type};
              }
              // ON CREATE is lowered before ON MATCH, whichever was written first, since the ids
              // were assigned in that order.
              out.on_create = lower_set_actions(m.merge.on_create, ids);
              out.on_match = lower_set_actions(m.merge.on_match, ids);
              ops.push_back({std::move(out)});
            },
            [&](const ValidatedMutationClause::Set& s) {
              ops.push_back({MutationOperation::Set{lower_set_actions(s.items.items, ids)}});
            },
            [&](const ValidatedMutationClause::Remove& r) {
              MutationOperation::Remove out;
              for (const ValidatedRemoveItem& item : r.items) {
                // REMOVE and the DELETE below carry no value expressions, so neither touches the
                // id counter, and collect_pending_expressions skips both.
                if (const auto* p = std::get_if<ValidatedRemoveItem::Property>(&item.value)) {
                  out.items.push_back({MutationRemoveAction::Property{p->alias, p->key, p->target_kind}});
                } else {
                  const auto& l = std::get<ValidatedRemoveItem::Label>(item.value);
                  out.items.push_back({MutationRemoveAction::Label{l.alias, l.label}});
                }
              }
              ops.push_back({std::move(out)});
            },
            [&](const ValidatedMutationClause::Delete& d) {
              MutationOperation::Delete out;
              out.detach = d.detach;
              for (const ValidatedDeleteTarget& t : d.targets) out.targets.push_back({t.alias, t.kind});
              ops.push_back({std::move(out)});
            },
        },
        clause.value);
  }
  return ops;
}

// An item needs its target alias to know what to change, and the prefix aliases its value reads. A
// label item has just the target.
void mark_set_item_aliases(const std::vector<ValidatedSetItem>& items, const GqlMutationBindingMap& b,
                           NeededAliases& needed) {
  for (const ValidatedSetItem& item : items) {
    std::visit(Overloaded{
                   [&](const ValidatedSetItem::Property& p) {
                     mark_needed_alias(p.alias, b, needed);
                     collect_read_aliases(p.value, b, needed);
                   },
                   [&](const ValidatedSetItem::MapMerge& m) {
                     mark_needed_alias(m.alias, b, needed);
                     collect_read_aliases(m.value, b, needed);
                   },
                   [&](const ValidatedSetItem::Label& l) { mark_needed_alias(l.alias, b, needed); },
               },
               item.value);
  }
}

// Step 6: the read-prefix aliases the operations and the RETURN tail need.
NeededAliases collect_needed_aliases(const ValidatedMutationStatement& st, const GqlMutationStatement& m) {
  // Gathers names from the clauses, the RETURN items and the ORDER BY, SKIP and LIMIT expressions.
  // The result is ordered by name, not by binding; plan_internal_columns restores binding order.
  NeededAliases needed;
  const GqlMutationBindingMap& b = st.bindings;
  for (const ValidatedMutationClause& clause : st.clauses) {
    std::visit(Overloaded{
                   [&](const ValidatedMutationClause::Create& c) {
                     for (const ValidatedCreatePattern& p : c.patterns) {
                       for (const ValidatedCreateNode& n : p.nodes) {
                         // A node that the pattern creates has no row value in the prefix, so just
                         // the reused ones are marked. In MATCH (a) CREATE (a)-[:R]->(b), a is
                         // marked and b is not.
                         if (!n.creates_new) mark_needed_alias(n.alias, b, needed);
                       }
                     }
                   },
                   [&](const ValidatedMutationClause::Merge& mg) {
                     if (const auto* n = std::get_if<MergeNodeTarget>(&mg.merge.target)) {
                       collect_read_aliases(n->key, b, needed);
                     } else {
                       // A relationship MERGE joins two endpoints, so both aliases are needed when
                       // the prefix binds them. The relationship's own alias is not marked here.
                       const auto& r = std::get<MergeRelationshipTarget>(mg.merge.target);
                       mark_needed_alias(r.from_alias, b, needed);
                       mark_needed_alias(r.to_alias, b, needed);
                     }
                     mark_set_item_aliases(mg.merge.on_create, b, needed);
                     mark_set_item_aliases(mg.merge.on_match, b, needed);
                   },
                   [&](const ValidatedMutationClause::Set& s) { mark_set_item_aliases(s.items.items, b, needed); },
                   [&](const ValidatedMutationClause::Remove& r) {
                     for (const ValidatedRemoveItem& item : r.items) {
                       // Property and label items both have an `alias` member, so one generic
                       // lambda handles either alternative.
                       std::visit([&](const auto& i) { mark_needed_alias(i.alias, b, needed); }, item.value);
                     }
                   },
                   [&](const ValidatedMutationClause::Delete& d) {
                     for (const ValidatedDeleteTarget& t : d.targets) mark_needed_alias(t.alias, b, needed);
                   },
               },
               clause.value);
  }
  std::visit(Overloaded{
                 [&](const ValidatedReturn::Items& items) {
                   for (const ValidatedReturnItem& i : items.items) collect_read_aliases(i.expression, b, needed);
                 },
                 [&](const ValidatedReturn::Star& star) {
                   // A star return names its columns directly instead of through expressions, so
                   // there is no tree to walk.
                   for (const std::string& n : star.names) mark_needed_alias(n, b, needed);
                 },
                 [](const ValidatedReturn::None&) {},
             },
             st.returns.value);
  if (m.return_tail) {
    // Sorting may use an alias that is neither changed nor returned. Without this its value would
    // be missing from the prefix's hidden columns.
    for (const GqlOrderItem& o : m.return_tail->order_by) collect_read_aliases(o.expression, b, needed);
    if (m.return_tail->skip) collect_read_aliases(*m.return_tail->skip, b, needed);
    if (m.return_tail->limit) collect_read_aliases(*m.return_tail->limit, b, needed);
  }
  return needed;
}

// Step 7: the hidden columns, aliases first (in binding order), then expression values.
std::vector<MutationInternalColumn> plan_internal_columns(const ValidatedMutationStatement& st,
                                                          const NeededAliases& needed,
                                                          const std::vector<MutationExpressionColumn>& columns) {
  std::vector<MutationInternalColumn> out;
  // Walks the binding order and filters by `needed`, which keeps the column order independent of
  // how the names sort.
  for (const std::string& name : st.alias_names) {
    if (!needed.contains(name)) continue;
    auto it = st.bindings.find(name);
    if (it == st.bindings.end() || it->second.origin != GqlBindingOrigin::Read) continue;
    switch (it->second.kind) {
      case GqlAliasKind::Node:
      case GqlAliasKind::Edge:
        // Nodes and edges share one column shape, an id, and the kind stored beside it tells them
        // apart.
        out.push_back({MutationInternalColumn::TargetId{name, it->second.kind}});
        break;
      case GqlAliasKind::Path:
        // This single entry becomes two return items, node ids and edge ids, so the number of
        // hidden columns can exceed the length of this vector.
        out.push_back({MutationInternalColumn::TargetPathIdentity{name}});
        break;
      case GqlAliasKind::Scalar:
        out.push_back({MutationInternalColumn::ScalarValue{name, GraphRowExpr::binding(name)}});
        break;
    }
  }
  for (const MutationExpressionColumn& c : columns) {
    // Such a value depends on something the mutation binds, so the prefix, which runs first, has
    // no way to produce it.
    if (c.reads_statement_alias) continue;
    NeededAliases found;
    collect_read_aliases(c.source, st.bindings, found);
    // A value that reads no prefix alias does not vary through one, and gets no column. For MATCH
    // (n) SET n.x = 5 the only hidden column is the id of n; with n.y + 1 as the value, an
    // expression column follows it.
    if (!found.empty()) out.push_back({MutationInternalColumn::ExprValue{c.lowered, c.index}});
  }
  return out;
}

// The stored-node aliases whose records the executor loads for every row that binds them: the
// targets of SET and REMOVE items.
std::set<std::string, std::less<>> loaded_node_targets(const ValidatedMutationStatement& st,
                                                       const std::vector<MutationOperation>& operations) {
  std::set<std::string, std::less<>> out;
  const auto add = [&](const std::string& alias, GqlAliasKind kind) {
    auto it = st.bindings.find(alias);
    // Relationship targets and nodes bound by the mutation are left out: the result lists just
    // stored nodes that the prefix matched.
    if (kind == GqlAliasKind::Node && it != st.bindings.end() && it->second.origin == GqlBindingOrigin::Read) {
      out.insert(alias);
    }
  };
  for (const MutationOperation& op : operations) for_each_changed_target(op, false, add);
  return out;
}

// Whether `e` reads nothing but literals, operators, scalar functions and user properties of the
// aliases in `loaded` (which it adds to `read`): such a value is the same whether the prefix
// evaluates it on its hydrated node or the executor on the record it loaded.
bool reads_only_loaded_properties(const GraphRowExpr& e, const std::set<std::string, std::less<>>& loaded,
                                  std::set<std::string>& read, uint32_t depth = 0) {
  using K = GraphRowExpr::Kind;
  // A tree past the depth limit is refused instead of failing. The caller then keeps the ordinary
  // plan, where the prefix computes the value.
  if (depth > kMaxGraphExprDepth) return false;
  switch (e.kind) {
    case K::Null: case K::Bool: case K::Int: case K::UInt: case K::Float: case K::String: case K::Bytes:
      return true;
    case K::Property:
      // The property's alias must be one whose record will be loaded; otherwise the executor would
      // have nothing to read it from.
      if (!loaded.contains(e.text)) return false;
      read.insert(e.text);
      return true;
    case K::Function:
      // Element functions are refused outright. Other functions break out of the switch, so that
      // their arguments are checked below.
      if (is_element_function(static_cast<GraphRowFunction>(e.code))) return false;
      break;
    case K::List: case K::Map: case K::Unary: case K::Binary: case K::Case: case K::IsNull: case K::IsNotNull:
    case K::MapEntry:
      break;
    // The default refuses, so an expression kind added later is not deferred until it is listed
    // here on purpose.
    default:  // parameters, bindings, element fields, aggregates, subqueries
      return false;
  }
  for (const GraphRowExpr& c : e.children) {
    // One refused child refuses the whole tree. `read` may by then hold aliases from earlier
    // children, so its contents count only when the outermost call answers true.
    if (!reads_only_loaded_properties(c, loaded, read, depth + 1)) return false;
  }
  return true;
}

// The expression columns the executor can evaluate itself (see MutationReadPrefix), with the
// aliases they read; nothing when any expression column cannot be, or the prefix is more than
// MATCH clauses, or a RETURN or MERGE reads the prefix's rows in other ways.
std::optional<std::pair<std::vector<std::pair<uint64_t, uint64_t>>, std::vector<std::string>>>
deferrable_expression_columns(const ValidatedMutationStatement& st, const GqlMutationStatement& m,
                              const std::vector<MutationOperation>& operations,
                              const std::vector<MutationInternalColumn>& internal,
                              const std::vector<MutationExpressionColumn>& columns, const GraphRowQuery& prefix) {
  // Only MATCH clauses (the parser lists them flat only then): nothing between them and the
  // mutation reshapes the rows.
  if (m.read_prefix_matches.empty() || m.return_tail) return std::nullopt;
  // One return item per hidden column, in their order.
  if (!prefix.return_items || prefix.return_items->size() != internal.size()) return std::nullopt;
  // A single MERGE among the operations rules out deferral for the whole statement, not just for
  // that clause.
  for (const MutationOperation& op : operations) {
    if (std::holds_alternative<MutationMerge>(op.value)) return std::nullopt;
  }
  const std::set<std::string, std::less<>> loaded = loaded_node_targets(st, operations);
  // Node aliases that have an id column of their own. They are compared at the end with the
  // aliases the deferred values read.
  std::set<std::string> carried;
  std::vector<std::pair<uint64_t, uint64_t>> deferred;
  std::set<std::string> read;
  for (size_t i = 0; i < internal.size(); ++i) {
    const MutationInternalColumn& c = internal[i];
    if (const auto* t = std::get_if<MutationInternalColumn::TargetId>(&c.value)) {
      // Edge ids are allowed among the hidden columns, but an edge is not recorded as a source of
      // deferred properties.
      if (t->kind == GqlAliasKind::Node) carried.insert(t->alias);
    } else if (const auto* e = std::get_if<MutationInternalColumn::ExprValue>(&c.value)) {
      // Guards the lookup into `columns`, then gives up if the value is marked for evaluation at
      // run time.
      if (e->index >= columns.size() || columns[e->index].runtime_evaluated()) return std::nullopt;
      // The item the prefix would project, and the column it fills, read no more than that.
      if (!reads_only_loaded_properties(e->lowered, loaded, read) ||
          !reads_only_loaded_properties((*prefix.return_items)[i].expr, loaded, read)) {
        return std::nullopt;
      }
      // Pairs the hidden column's position with the expression id. For MATCH (n) SET n.x = n.y + 1
      // the hidden columns are the id of n and expression 0, so the pair is (1, 0) and the alias
      // list is n.
      deferred.emplace_back(i, e->index);
    } else {
      // Path and scalar columns carry data that an id-only read would not return, so one of them
      // ends deferral.
      return std::nullopt;
    }
  }
  // With no expression column to move, a second read would save nothing over the ordinary one.
  if (deferred.empty()) return std::nullopt;
  for (const std::string& alias : read) {
    // The id-only read must still identify each node whose properties are wanted. An alias that is
    // read but has no id column could not be looked up.
    if (!carried.contains(alias)) return std::nullopt;
  }
  return std::pair{std::move(deferred), std::vector<std::string>(read.begin(), read.end())};
}

// The generated name and the item borrow the expression's span, so positions reported for them
// fall within the user's own text.
GqlProjectionItem generated_item(GqlArena& arena, std::string_view name, GqlExpr expr) {
  return GqlProjectionItem{expr, GqlIdent{arena.copy_text(name), expr.span}, expr.span};
}

// Steps 8 and 9: the prefix as a read statement of its own, closed by a RETURN of the hidden
// columns at the statement span.
GqlStatement mutation_prefix_read_statement(const ValidatedMutationStatement& st, const GqlMutationStatement& m,
                                            const std::vector<MutationInternalColumn>& columns,
                                            const std::vector<PendingExpression>& pending) {
  // The statement owns a fresh arena, and the generated names and cloned expressions are placed
  // there.
  GqlStatement out(std::make_unique<GqlArena>());
  GqlArena& arena = *out.arena;
  const auto binding_span = [&](const std::string& alias) {
    auto it = st.bindings.find(alias);
    // Falls back to the whole statement's span when the alias has no binding, so a span is
    // available either way.
    return it == st.bindings.end() ? m.span : it->second.span;
  };
  GqlProjectionItems::Items items;
  for (const MutationInternalColumn& c : columns) {
    std::visit(Overloaded{
                   [&](const MutationInternalColumn::TargetId& t) {
                     items.items.push_back(arena, generated_item(arena, mutation_id_column_name(t.alias),
                                                                 make_alias_function_call(arena, "id", t.alias,
                                                                                          binding_span(t.alias))));
                   },
                   [&](const MutationInternalColumn::TargetPathIdentity& p) {
                     // Two items, nodes before edges. mutation_internal_column_names lists the
                     // names in this same order, and changing one alone would misalign values and
                     // names.
                     const SourceSpan span = binding_span(p.alias);
                     items.items.push_back(arena, generated_item(arena, mutation_path_nodes_column_name(p.alias),
                                                                 make_alias_function_call(arena, "node_ids", p.alias, span)));
                     items.items.push_back(arena, generated_item(arena, mutation_path_edges_column_name(p.alias),
                                                                 make_alias_function_call(arena, "edge_ids", p.alias, span)));
                   },
                   [&](const MutationInternalColumn::ScalarValue& s) {
                     GqlExpr var{GqlExpr::Variable{arena.copy_text(s.alias)}, binding_span(s.alias)};
                     items.items.push_back(arena, generated_item(arena, mutation_scalar_column_name(s.alias), var));
                   },
                   [&](const MutationInternalColumn::ExprValue& e) {
                     // The source expression is cloned by id from `pending`, so `columns` must
                     // have been planned from the same vector; the id is used as an index without
                     // a bounds check.
                     items.items.push_back(arena, generated_item(arena, mutation_expr_column_name(e.index),
                                                                 gql_clone(arena, pending[e.index].expr, false)));
                   },
               },
               c.value);
  }
  // A mutation may need nothing from the prefix and still run once per row, as MATCH (n) CREATE
  // (:X) does. The constant 1 gives the RETURN an item while keeping the row count.
  if (columns.empty()) {
    GqlExpr one{GqlExpr::Literal{GqlLiteral{int64_t{1}}}, m.span};
    items.items.push_back(arena, generated_item(arena, kMutationRowColumn, one));
  }

  out.value = GqlStatement::Query{mutation_prefix_query(arena, m, GqlProjectionItems{items})};
  out.is_mutation = false;
  return out;
}

// Describes the visible result: column names, paging, sort item count and DISTINCT. An item
// without an alias is named after its formatted expression. With no return items, `columns` stays
// empty.
MutationReturnPlan plan_return(const ValidatedMutationStatement& st, const GqlReturnTail& tail) {
  MutationReturnPlan out;
  std::visit(Overloaded{
                 [&](const ValidatedReturn::Items& items) {
                   for (const ValidatedReturnItem& i : items.items) {
                     out.columns.push_back(i.alias ? std::string(i.alias->name) : format_gql_projection_name(i.expression));
                   }
                 },
                 [&](const ValidatedReturn::Star& star) { out.columns = star.names; },
                 [](const ValidatedReturn::None&) {},
             },
             st.returns.value);
  out.skip = tail.skip;
  out.limit = tail.limit;
  out.order_item_count = tail.order_by.size();
  out.distinct = tail.distinct;
  return out;
}

}  // namespace

// Reads one row past the limit so that exceeding it can be told from just reaching it: a limit of
// 100 reads up to 101. The largest value is returned unchanged, since adding 1 would wrap to 0 and
// read nothing.
uint64_t mutation_read_max_rows(uint64_t max_mutation_rows) {
  return max_mutation_rows == std::numeric_limits<uint64_t>::max() ? max_mutation_rows : max_mutation_rows + 1;
}

// Each kind of hidden column has its own prefix, so an alias and an expression id cannot collide:
// node a gives _gql_mut_id_a and expression 0 gives _gql_mut_expr_0.
std::string mutation_id_column_name(std::string_view alias) { return fmt::format("_gql_mut_id_{}", alias); }
std::string mutation_path_nodes_column_name(std::string_view alias) {
  return fmt::format("_gql_mut_path_nodes_{}", alias);
}
std::string mutation_path_edges_column_name(std::string_view alias) {
  return fmt::format("_gql_mut_path_edges_{}", alias);
}
std::string mutation_scalar_column_name(std::string_view alias) { return fmt::format("_gql_mut_scalar_{}", alias); }
std::string mutation_expr_column_name(uint64_t index) { return fmt::format("_gql_mut_expr_{}", index); }

// Lists the names in the order the prefix returns them. Node n, path p and expression 0 give
// _gql_mut_id_n, _gql_mut_path_nodes_p, _gql_mut_path_edges_p and _gql_mut_expr_0.
std::vector<std::string> mutation_internal_column_names(const std::vector<MutationInternalColumn>& columns) {
  std::vector<std::string> out;
  for (const MutationInternalColumn& c : columns) {
    std::visit(Overloaded{
                   [&](const MutationInternalColumn::TargetId& t) { out.push_back(mutation_id_column_name(t.alias)); },
                   [&](const MutationInternalColumn::TargetPathIdentity& p) {
                     out.push_back(mutation_path_nodes_column_name(p.alias));
                     out.push_back(mutation_path_edges_column_name(p.alias));
                   },
                   [&](const MutationInternalColumn::ScalarValue& s) {
                     out.push_back(mutation_scalar_column_name(s.alias));
                   },
                   [&](const MutationInternalColumn::ExprValue& e) { out.push_back(mutation_expr_column_name(e.index)); },
               },
               c.value);
  }
  // Mirrors the constant item that the prefix statement returns when nothing else is needed, so
  // the list is never empty.
  if (columns.empty()) out.emplace_back(kMutationRowColumn);
  return out;
}

// Takes the statement by value and moves it into the plan at the end. Expressions are lowered
// first, because both the hidden columns and the deferral check look at the lowered forms. Throws
// an invalid-operation error if the statement is not a mutation.
GqlMutationPlan lower_gql_mutation(ValidatedMutationStatement statement, const GqlParamMap& params,
                                   const GqlMutationLoweringOptions& options,
                                   const GqlMutationLoweringServices& services) {
  const auto* mv = std::get_if<GqlStatement::Mutation>(&statement.statement.value);
  if (mv == nullptr) throw EngineError::invalid_operation("GQL mutation lowering requires a mutation statement");
  // This refers into `statement`, so `statement` must not be moved from until the last use of `m`
  // below.
  const GqlMutationStatement& m = mv->statement;

  std::vector<PendingExpression> pending = collect_pending_expressions(statement);

  GqlAliasKindMap alias_kinds;
  // The kinds cover every binding, whether the prefix or the mutation made it, so an expression
  // can be lowered whichever it reads.
  for (const auto& [name, binding] : statement.bindings) alias_kinds.emplace(name, binding.kind);

  std::vector<MutationExpressionColumn> columns;
  columns.reserve(pending.size());
  for (size_t i = 0; i < pending.size(); ++i) {
    // The column's position, its stored index and the expression id are the same number.
    // Reordering or filtering this vector would break lookups by id.
    columns.push_back(MutationExpressionColumn{pending[i].expr, services.lower_expression(pending[i].expr, alias_kinds),
                                               i, pending[i].reads_statement_alias});
  }

  std::vector<MutationOperation> operations = lower_operations(statement);

  std::optional<MutationReadPrefix> read_prefix;
  std::vector<std::string> warnings;
  // Without a leading read there are no hidden columns to plan, and `read_prefix` stays empty. The
  // operations and expression columns are still produced.
  if (m.read_prefix || !m.read_prefix_matches.empty()) {
    const NeededAliases needed = collect_needed_aliases(statement, m);
    std::vector<MutationInternalColumn> internal = plan_internal_columns(statement, needed, columns);
    GqlReadAnalysis analysis = analyze_gql_read_statement(
        mutation_prefix_read_statement(statement, m, internal, pending), params);
    // Parameters are checked before lowering, while `analysis` is intact; the next call moves it
    // away.
    check_gql_parameters(analysis.referenced_params, analysis.param_spans, params, options.param_budget);
    MutationReadTarget target = services.lower_read(std::move(analysis), params, mutation_read_max_rows(options.max_mutation_rows));
    warnings = target.warnings;
    // Sorting puts equal warnings side by side, which std::unique needs to drop the repeats. The
    // warnings end up in text order, not in the order they arose.
    std::sort(warnings.begin(), warnings.end());
    warnings.erase(std::unique(warnings.begin(), warnings.end()), warnings.end());
    std::optional<GraphRowQuery> graph_row;
    // Copied, not moved, because `target` is stored whole in the plan further down. A query of
    // another form leaves this empty and rules out deferral.
    if (const auto* q = std::get_if<GraphRowQuery>(&target.query)) graph_row = *q;
    auto deferrable =
        graph_row ? deferrable_expression_columns(statement, m, operations, internal, columns, *graph_row) : std::nullopt;
    std::optional<MutationReadTarget> id_target;
    if (deferrable) {
      // Keeps the id columns and drops the expression columns that the executor will fill in
      // itself. Relative order is preserved.
      std::vector<MutationInternalColumn> ids;
      for (const MutationInternalColumn& c : internal) {
        if (std::holds_alternative<MutationInternalColumn::TargetId>(c.value)) ids.push_back(c);
      }
      GqlReadAnalysis id_analysis =
          analyze_gql_read_statement(mutation_prefix_read_statement(statement, m, ids, pending), params);
      // Uses the same row limit as the full read, so both variants stop at the same count.
      id_target = services.lower_read(std::move(id_analysis), params, mutation_read_max_rows(options.max_mutation_rows));
      // If the reduced read does not lower to a graph row query, both parts of the deferral are
      // dropped together and the plan keeps just the full read made above.
      if (!id_target->is_graph_row()) {
        id_target.reset();
        deferrable.reset();
      }
    }
    read_prefix.emplace();
    read_prefix->graph_row_target = std::move(graph_row);
    read_prefix->internal_columns = std::move(internal);
    read_prefix->target = std::move(target);
    // The full target and column list are stored in either case; the three fields here are an
    // addition for the deferred variant and are set together or not at all.
    if (deferrable) {
      read_prefix->id_target = std::move(id_target);
      read_prefix->deferred = std::move(deferrable->first);
      read_prefix->deferred_aliases = std::move(deferrable->second);
    }
  }

  std::optional<MutationReturnPlan> return_plan;
  if (m.return_tail) return_plan = plan_return(statement, *m.return_tail);

  std::map<std::string, MutationTargetAlias, std::less<>> target_aliases;
  for (const auto& [name, binding] : statement.bindings) {
    // The flag is true for an alias the mutation binds itself and false for one the read prefix
    // supplies.
    target_aliases.emplace(name, MutationTargetAlias{binding.kind, binding.origin != GqlBindingOrigin::Read, binding.span});
  }

  // The last use of the locals: each is moved into the plan, and `m`, which refers into
  // `statement`, must not be used after this.
  return GqlMutationPlan{std::move(statement),     std::move(read_prefix), std::move(operations),
                         std::move(columns),       std::move(warnings),    std::move(return_plan),
                         std::move(alias_kinds),   std::move(target_aliases)};
}

}  // namespace quarvelle
