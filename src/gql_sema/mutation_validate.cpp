/*
 * Checks a parsed mutation statement and turns it into a validated form, throwing at the first
 * broken rule. validate_gql_mutation first analyses the read prefix, when there is one, as a read
 * statement of its own and seeds a GqlMutationScope from its bindings. It then takes the clauses
 * in written order, and the RETURN tail last. The clause checkers share that one scope: CREATE and
 * MERGE add bindings to it, DELETE marks aliases as gone, and later checks consult both. Order
 * therefore matters throughout, because a name is visible to a check only once something earlier
 * has bound it.
 */
#include "gql_sema/mutation_validate.h"

#include <fmt/format.h>

#include "core/label_set.h"
#include "gql_sema/expression_check.h"

namespace quarvelle {
namespace {

using C = GqlSemanticCode;
using K = GqlAliasKind;

// The bound is inclusive: ten labels pass and eleven are refused. It also bounds the pairwise
// duplicate scan in validate_create_node, which runs after this check and so compares at most 45
// pairs.
constexpr size_t kMaxCreateLabels = 10;

// Being noreturn, this lets callers go on after a failed test without an else branch. The code
// that dereferences a pointer from `find` after a null test relies on that.
[[noreturn]] void fail(C code, std::string message, const SourceSpan& span) {
  throw_gql_semantic(code, std::move(message), span);
}

// Kept apart from `fail` for statement forms the engine does not offer, as against statements that
// break a rule. The error carries a short feature name beside the message, so the two strings must
// not be swapped.
[[noreturn]] void unsupported(std::string feature, std::string message, const SourceSpan& span) {
  throw EngineError::gql_unsupported(std::move(feature), std::move(message), span);
}

// The label name rules, reported as a semantic error at the name.
void check_label_name(std::string_view name, const SourceSpan& span, C code) {
  // The name check knows nothing of source positions, so its InvalidOperation error is caught and
  // raised again with the span and the code the caller chose. Other error kinds pass through
  // untouched, since they do not speak about the name.
  try {
    validate_label_token_name(name);
  } catch (const EngineError& e) {
    if (e.kind() != EngineErrorKind::InvalidOperation) throw;
    fail(code, e.message(), span);
  }
}

// The result points into the scope's table, or is null for an unbound name. Callers here finish
// with it before they bind anything else, so a change of the table cannot leave them with a stale
// pointer.
const GqlMutationBinding* find(const GqlMutationScope& scope, std::string_view name) {
  auto it = scope.bindings.find(name);
  return it == scope.bindings.end() ? nullptr : &it->second;
}

// Keeps the ordered name list and the lookup table in step. The caller must have made sure that
// the name is free: `emplace` would keep the old binding of a repeated name while the list gained
// a second entry, and RETURN * would then show the column twice.
void bind(GqlMutationScope& scope, GqlMutationBinding b) {
  scope.alias_names.push_back(b.name);
  // The key is copied out before the call because `b` itself is moved into the same `emplace`.
  std::string key = b.name;
  scope.bindings.emplace(std::move(key), std::move(b));
}

std::string_view kind_word(K kind) { return kind == K::Node ? "node" : "edge"; }

// The kind decides which names are taken beyond the three shared ones. For example `type` is
// refused on an edge but is an ordinary property on a node, and `key` is refused on a node but is
// ordinary on an edge.
bool reserved_set_key(K kind, std::string_view key) {
  if (key == "id" || key == "created_at" || key == "updated_at") return true;
  if (kind == K::Node) return key == "key" || key == "labels" || key == "dense_vector" || key == "sparse_vector";
  return key == "from" || key == "to" || key == "type" || key == "label";
}

// Stricter than SET for edges: `weight`, `valid_from` and `valid_to` may be assigned but not
// removed. On a node those three are plain property names, so REMOVE n.weight passes where REMOVE
// r.weight on an edge fails.
bool reserved_remove_key(K kind, std::string_view key) {
  if (reserved_set_key(kind, key)) return true;
  return kind == K::Edge && (key == "weight" || key == "valid_from" || key == "valid_to");
}

// Unlike the SET list for nodes, this one leaves out `key`, because validate_create_node demands
// it in the property map. The key is thus given at creation and cannot be changed by SET
// afterwards.
bool reserved_create_node_key(std::string_view key) {
  return key == "id" || key == "labels" || key == "created_at" || key == "updated_at" || key == "dense_vector" ||
         key == "sparse_vector";
}

// Sharing the SET list means that `weight`, `valid_from` and `valid_to` are accepted in a CREATE
// relationship map.
bool reserved_create_rel_key(std::string_view key) { return reserved_set_key(K::Edge, key); }

// Used for values written in CREATE property maps and for the identity key of a node MERGE. SET
// values go through `value_checks` in validate_gql_set instead, which adds a check for MERGE
// actions.
void check_value(GqlMutationScope& scope, const GqlExpr& e) {
  check_mutation_expression(scope, e, nullptr, false);
  check_property_value_expression(scope, e);
}

// ---------------------------------------------------------------------------------------------
// SET.

ValidatedSetItem validate_gql_set(GqlMutationScope& scope, const GqlSetItem& item, bool merge_action) {
  // Shared by property assignment and map merge so that both treat a value alike. The extra check
  // on reads applies only to items of ON CREATE and ON MATCH; a plain SET clause passes
  // merge_action as false.
  const auto value_checks = [&](const GqlExpr& value) {
    check_mutation_expression(scope, value, nullptr, merge_action);
    if (merge_action) check_merge_action_reads(scope, value);
    check_property_value_expression(scope, value);
  };
  if (const auto* p = std::get_if<GqlSetItem::Property>(&item.value)) {
    // The target is resolved first because the reserved names depend on its kind. An unknown,
    // deleted, path or scalar alias fails here, before the key or the value is looked at.
    const K kind = check_mutation_target_alias(scope, p->alias).kind;
    if (reserved_set_key(kind, p->key.name)) {
      fail(C::InvalidPropertyAccess, fmt::format("SET target '{}.{}' is reserved metadata", kind_word(kind), p->key.name),
           p->key.span);
    }
    value_checks(p->value);
    return {ValidatedSetItem::Property{std::string(p->alias.name), std::string(p->key.name), p->key.span, p->value,
                                       p->span, kind}};
  }
  if (const auto* m = std::get_if<GqlSetItem::MergeProperties>(&item.value)) {
    const K kind = check_mutation_target_alias(scope, m->alias).kind;
    value_checks(m->value);
    return {ValidatedSetItem::MapMerge{std::string(m->alias.name), m->value, m->span, kind}};
  }
  const auto& l = std::get<GqlSetItem::Label>(item.value);
  // The target check lets nodes and edges through, so what this test turns away is an edge alias.
  if (check_mutation_target_alias(scope, l.alias).kind != K::Node) {
    fail(C::InvalidPropertyAccess, "SET node labels require a node alias", l.alias.span);
  }
  check_label_name(l.label.name, l.label.span, C::DynamicLabelNotSupported);
  return {ValidatedSetItem::Label{std::string(l.alias.name), std::string(l.label.name), l.label.span, l.span}};
}

// ---------------------------------------------------------------------------------------------
// CREATE.

void validate_create_node(GqlMutationScope& scope, const GqlNodePattern& node) {
  // A bare unbound name in CREATE also arrives here. In CREATE (a)-[:T]->(b) with `a` bound and
  // `b` not, `b` counts as a new node and fails for want of a label, not as an unknown variable.
  if (node.labels.empty()) {
    fail(C::InvalidReturnExpression, "CREATE node patterns require at least one static label", node.span);
  }
  if (node.labels.size() > kMaxCreateLabels) {
    fail(C::InvalidReturnExpression, fmt::format("CREATE node patterns may contain at most {} labels", kMaxCreateLabels),
         node.span);
  }
  for (size_t i = 0; i < node.labels.size(); ++i) {
    const GqlIdent& l = node.labels[i];
    check_label_name(l.name, l.span, C::DynamicLabelNotSupported);
    for (size_t j = 0; j < i; ++j) {  // at most ten labels
      if (node.labels[j].name == l.name) {
        fail(C::DuplicateAlias, fmt::format("duplicate CREATE node label '{}'", l.name), l.span);
      }
    }
  }
  if (!node.properties) {
    fail(C::InvalidReturnExpression, "CREATE node patterns require a property map containing key", node.span);
  }
  bool has_key = false;
  // Entries are checked in written order and a repeated key is not refused. In the plan the
  // property map keeps the expression of the last occurrence.
  for (const GqlMapEntry& e : node.properties->entries) {
    if (reserved_create_node_key(e.key.name)) {
      fail(C::InvalidPropertyAccess,
           fmt::format("CREATE node property '{}' is reserved metadata and cannot be set here", e.key.name), e.key.span);
    }
    // Only the presence of `key` is noted here; the value goes through the same expression checks
    // as the other entries.
    has_key = has_key || e.key.name == "key";
    check_value(scope, e.value);
  }
  if (!has_key) fail(C::InvalidReturnExpression, "CREATE node property map must contain key", node.properties->span);
}

// Both tests must come before `bind`, which does not look for an existing name itself. Node and
// relationship aliases share one namespace, so an edge cannot take the name of a node.
void bind_created_alias(GqlMutationScope& scope, const GqlIdent& alias, K kind) {
  if (is_reserved_gql_alias(alias.name)) {
    fail(C::DuplicateAlias, fmt::format("'{}' is reserved for internal GQL projection", alias.name), alias.span);
  }
  if (find(scope, alias.name) != nullptr) {
    fail(C::DuplicateAlias, fmt::format("created alias '{}' is already bound", alias.name), alias.span);
  }
  bind(scope, GqlMutationBinding{std::string(alias.name), alias.span, false, GqlBindingOrigin::Created, kind});
}

// Decides whether one node position of a CREATE pattern makes a node or refers to a bound one.
// `in_chain` is false for a pattern that is a lone node, and `chain_created` holds the nodes that
// this same pattern has created so far.
ValidatedCreateNode validate_create_position(GqlMutationScope& scope, const GqlNodePattern& node, bool in_chain,
                                             const GqlNameSet& chain_created) {
  // A node without an alias still needs a name, since relationships refer to their endpoints by
  // alias. The generated name is not bound in the scope, so it stays out of RETURN * and the
  // user's expressions cannot resolve it there.
  if (!node.alias) {
    validate_create_node(scope, node);
    std::string hidden;
    do {
      // The counter lives in the scope and grows on each try, so two unnamed nodes of one
      // statement get different names. The loop steps over a number whose name is already bound.
      hidden = fmt::format("__gql_create_{}_{}", "node", scope.hidden_name_counter++);
    } while (find(scope, hidden) != nullptr);
    return ValidatedCreateNode{std::move(hidden), node.labels, node.properties, node.span, true};
  }
  const GqlIdent& alias = *node.alias;
  if (const GqlMutationBinding* b = find(scope, alias.name)) {
    if (b->kind != K::Node) {
      fail(C::DuplicateAlias,
           fmt::format("CREATE endpoint alias '{}' is bound as {}, not a node", alias.name, gql_alias_kind_name(b->kind)),
           alias.span);
    }
    if (scope.deleted_aliases.contains(alias.name)) {
      fail(C::InvalidReturnExpression,
           fmt::format("CREATE endpoint alias '{}' was deleted earlier in this statement", alias.name), alias.span);
    }
    // Labels or properties on a bound alias would mean creating it again. If this statement's
    // CREATE made it, that is reported as a duplicate; if the prefix or a MERGE bound it, the
    // message points to SET.
    if (!node.labels.empty() || node.properties) {
      if (b->origin == GqlBindingOrigin::Created) {
        fail(C::DuplicateAlias, fmt::format("created node alias '{}' is already bound", alias.name), alias.span);
      }
      fail(C::InvalidReturnExpression,
           fmt::format("bound CREATE endpoint '{}' must be bare; use SET for labels or properties", alias.name),
           node.span);
    }
    if (!in_chain) {
      fail(C::InvalidReturnExpression,
           fmt::format("existing CREATE endpoint '{}' must be incident to a relationship", alias.name), node.span);
    }
    // A created node may be reused only inside the pattern that made it. CREATE (a:X {key:
    // 1})-[:T]->(b:Y {key: 2})-[:U]->(a) closes a cycle and passes, while a second pattern
    // starting from `a` is refused. Aliases from the prefix or from a MERGE have no such limit.
    if (b->origin == GqlBindingOrigin::Created && !chain_created.contains(alias.name)) {
      fail(C::DuplicateAlias,
           fmt::format("created node alias '{}' cannot be reused outside its CREATE pattern chain", alias.name),
           alias.span);
    }
    // Labels and properties stay empty and creates_new is false, which marks the position as a
    // reference to an existing node.
    return ValidatedCreateNode{std::string(alias.name), {}, std::nullopt, node.span, false};
  }
  // The node's expressions are checked before its alias is bound, so a property value finds no
  // binding for the node being created.
  validate_create_node(scope, node);
  bind_created_alias(scope, alias, K::Node);
  return ValidatedCreateNode{std::string(alias.name), node.labels, node.properties, node.span, true};
}

// ---------------------------------------------------------------------------------------------
// MERGE.

std::string check_merge_endpoint(const GqlMutationScope& scope, const GqlNodePattern& n) {
  // Endpoints must name nodes that are already bound, since a relationship MERGE does not create
  // its end nodes. A pattern such as (a:X) is refused here even when `a` is bound.
  if (!n.labels.empty() || n.properties) {
    unsupported("relationship MERGE endpoint pattern", "MERGE relationship endpoints must be bare bound node aliases",
                n.span);
  }
  if (!n.alias) {
    unsupported("relationship MERGE endpoint pattern", "MERGE relationship endpoints must be bound node aliases", n.span);
  }
  const GqlIdent& alias = *n.alias;
  const GqlMutationBinding* b = find(scope, alias.name);
  if (b == nullptr) {
    fail(C::UnknownVariable, fmt::format("unknown MERGE relationship endpoint alias '{}'", alias.name), alias.span);
  }
  if (b->kind != K::Node) {
    fail(C::InvalidReturnExpression,
         fmt::format("MERGE relationship endpoint '{}' is bound as {}, not a node", alias.name,
                     gql_alias_kind_name(b->kind)),
         alias.span);
  }
  if (scope.deleted_aliases.contains(alias.name)) {
    fail(C::InvalidReturnExpression,
         fmt::format("MERGE relationship endpoint '{}' was deleted earlier in this statement", alias.name), alias.span);
  }
  return std::string(alias.name);
}

// Does not test for an existing binding, so the caller has to do that first. Both branches of
// validate_gql_merge call `find` before they come here.
void bind_merged_alias(GqlMutationScope& scope, const GqlIdent& alias, K kind) {
  if (is_reserved_gql_alias(alias.name)) {
    fail(C::DuplicateAlias, fmt::format("'{}' is reserved for internal GQL projection", alias.name), alias.span);
  }
  bind(scope, GqlMutationBinding{std::string(alias.name), alias.span, false, GqlBindingOrigin::Merged, kind});
}

// ---------------------------------------------------------------------------------------------
// DELETE.

ValidatedMutationClause::Delete validate_delete(GqlMutationScope& scope, const GqlMutationClause::Delete& del) {
  ValidatedMutationClause::Delete out;
  out.detach = del.detach;
  for (const GqlExpr& target : del.expressions) {
    check_mutation_expression(scope, target, nullptr, true);
    const auto* v = std::get_if<GqlExpr::Variable>(&target.node);
    if (v == nullptr) fail(C::InvalidReturnExpression, "DELETE targets must be bound node or edge aliases", target.span);
    const K kind = find(scope, v->name)->kind;  // checked above: bound
    if (kind == K::Path) fail(C::InvalidReturnExpression, "path aliases cannot be deleted", target.span);
    if (kind == K::Scalar) fail(C::InvalidReturnExpression, "scalar aliases cannot be deleted", target.span);
    // The form and the kind must agree: DETACH DELETE takes nodes and plain DELETE takes edges.
    // One clause therefore cannot mix the two, and deleting both needs two clauses.
    if (del.detach && kind == K::Edge) {
      fail(C::InvalidReturnExpression, "DETACH DELETE accepts node aliases only", target.span);
    }
    if (!del.detach && kind == K::Node) {
      fail(C::InvalidReturnExpression, "DELETE of node aliases requires DETACH DELETE", target.span);
    }
    out.targets.push_back(ValidatedDeleteTarget{std::string(v->name), target.span, kind});
    // Marked inside the loop, so the deletion is already in the scope when the next target of the
    // same clause is checked.
    scope.deleted_aliases.emplace(v->name);
    // Detaching a node takes its relationships with it, so their aliases become unusable too.
    // After MATCH (a)-[r]->(b) DETACH DELETE a, a later SET r.x = 1 fails as deleted, while `b`
    // can still be changed.
    if (del.detach) {
      auto it = scope.incident_relationships.find(v->name);
      if (it != scope.incident_relationships.end()) {
        for (const std::string& r : it->second) scope.deleted_aliases.insert(r);
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The read prefix.

// The prefix as a read statement of its own, ending in a generated RETURN * at the statement span.
GqlStatement prefix_read_statement(const GqlMutationStatement& m) {
  // The new statement owns a fresh arena and the prefix is cloned into it, so it can be handed
  // whole to the read analysis while `m` stays intact for the clause checks.
  GqlStatement st(std::make_unique<GqlArena>());
  st.value = GqlStatement::Query{mutation_prefix_query(*st.arena, m, GqlProjectionItems{GqlProjectionItems::Star{m.span}})};
  st.is_mutation = false;
  return st;
}

// Returns the MATCH clauses directly before the first mutation clause, or null when the prefix has
// no stages or ends in another kind of stage. Without a staged prefix it is the plain list, which
// may be empty.
const GqlList<GqlMatchClause>* trailing_prefix_matches(const GqlMutationStatement& m) {
  if (!m.read_prefix) return &m.read_prefix_matches;
  if (m.read_prefix->stages.empty()) return nullptr;
  return std::get_if<GqlStage::MatchClauses>(&m.read_prefix->stages.back().value) != nullptr
             ? &std::get<GqlStage::MatchClauses>(m.read_prefix->stages.back().value).clauses
             : nullptr;
}

// Fills the scope with what the prefix binds and must run before the first clause is checked.
// Direct matches are walked first, in pattern order, because RETURN * follows the order of
// binding: p = (a)-[r]->(b) gives p, a, r, b.
void init_scope_from_prefix(GqlMutationScope& scope, const GqlReadAnalysis& a) {
  const auto take = [&](std::string_view name, bool optional) {
    // The first occurrence decides. An alias bound by a MATCH and repeated in an OPTIONAL MATCH
    // keeps `optional` as false.
    if (find(scope, name) != nullptr) return;
    auto it = a.bindings.find(name);
    if (it == a.bindings.end()) return;
    bind(scope, GqlMutationBinding{std::string(name), it->second.span, optional, GqlBindingOrigin::Read, it->second.kind});
  };
  for (const GqlBoundMatch& m : a.direct_matches) {
    for (const GqlBoundPath& p : m.paths) {
      if (p.path_alias) take(p.path_alias->name, m.optional);
      if (p.nodes[0].alias) take(*p.nodes[0].alias, m.optional);
      // A path has one node more than it has relationships, so relationship i joins nodes i and i
      // + 1.
      for (size_t i = 0; i < p.relationships.size(); ++i) {
        if (p.relationships[i].alias) take(*p.relationships[i].alias, m.optional);
        if (p.nodes[i + 1].alias) take(*p.nodes[i + 1].alias, m.optional);
      }
    }
  }
  // Picks up the names that the direct matches did not supply. Those already taken are skipped by
  // the test in `take`, so they keep their place and their optional mark.
  for (const std::string& n : a.alias_names) take(n, false);
  for (const GqlBoundMatch& m : a.direct_matches) {
    for (const GqlBoundPath& p : m.paths) {
      for (size_t i = 0; i < p.relationships.size(); ++i) {
        if (p.relationships[i].alias) {
          // Endpoints go in by binding_name because a node's alias may be absent, whereas the
          // relationship needs an alias to be worth recording: without one, no later clause could
          // refer to it.
          record_incident_relationship(scope, p.nodes[i].binding_name, p.nodes[i + 1].binding_name,
                                       *p.relationships[i].alias);
        }
      }
    }
  }
  scope.referenced_params.insert(a.referenced_params.begin(), a.referenced_params.end());
  // A plain assignment loses nothing because the scope is still new here. Run after a clause
  // check, it would overwrite the spans gathered by then.
  scope.param_spans = a.param_spans;
}

}  // namespace

// Rebuilds the prefix as a complete query by cloning its parts into `arena` and closing with a
// RETURN of `items`. The projection is stored twice, as the last stage and in `items` of the
// query, so a change to one has to reach the other.
GqlReadQuery mutation_prefix_query(GqlArena& arena, const GqlMutationStatement& m, GqlProjectionItems items) {
  GqlReadQuery q;
  if (m.read_prefix) {
    q.body = gql_clone(arena, *m.read_prefix, false);
  } else {
    // A prefix of bare MATCH clauses is wrapped in a single stage, so that both forms of prefix
    // end up as a list of stages.
    GqlStage::MatchClauses mc;
    for (const GqlMatchClause& c : m.read_prefix_matches) mc.clauses.push_back(arena, gql_clone(arena, c, false));
    q.body.stages.push_back(arena, GqlStage{mc});
    q.body.span = m.span;
  }
  // Only a prefix of MATCH clauses has them listed beside it, as a parsed MATCH-then-RETURN has.
  for (const GqlMatchClause& c : m.read_prefix_matches) q.leading_matches.push_back(arena, gql_clone(arena, c, false));
  GqlProjection ret;
  ret.is_return = true;
  ret.items = std::move(items);
  ret.span = m.span;
  q.body.stages.push_back(arena, GqlStage{ret});
  q.items = ret.items;
  q.return_span = m.span;
  q.span = m.span;
  return q;
}

// Recorded under both ends, since detaching either node removes the relationship. validate_delete
// reads this table.
void record_incident_relationship(GqlMutationScope& scope, std::string_view a, std::string_view b, std::string_view r) {
  scope.incident_relationships[a].emplace(r);
  scope.incident_relationships[b].emplace(r);
}

// The common gate for SET and REMOVE targets. A caller may take it that the returned binding
// exists, has not been deleted, and is a node or an edge.
const GqlMutationBinding& check_mutation_target_alias(const GqlMutationScope& scope, const GqlIdent& alias) {
  const GqlMutationBinding* b = find(scope, alias.name);
  if (b == nullptr) fail(C::UnknownVariable, fmt::format("unknown mutation target alias '{}'", alias.name), alias.span);
  if (scope.deleted_aliases.contains(alias.name)) {
    fail(C::InvalidReturnExpression,
         fmt::format("mutation target alias '{}' was deleted earlier in this statement", alias.name), alias.span);
  }
  if (b->kind == K::Path || b->kind == K::Scalar) {
    fail(C::InvalidPropertyAccess,
         fmt::format("{} aliases cannot be mutation targets", b->kind == K::Path ? "path" : "scalar"), alias.span);
  }
  return *b;
}

// Items are checked in written order against the shared scope. MERGE uses this for its two action
// lists and keeps only the items, dropping the span.
ValidatedSetItems validate_set_items(GqlMutationScope& scope, const GqlSetClause& clause, bool merge_action) {
  ValidatedSetItems out;
  out.span = clause.span;
  for (const GqlSetItem& item : clause.items) out.items.push_back(validate_gql_set(scope, item, merge_action));
  return out;
}

std::vector<ValidatedCreatePattern> validate_gql_create(GqlMutationScope& scope, const GqlList<GqlPattern>& patterns) {
  std::vector<ValidatedCreatePattern> out;
  for (const GqlPattern& p : patterns) {
    if (p.path_alias) {
      unsupported("CREATE path assignment", "CREATE path assignment is not supported", p.path_alias->span);
    }
    ValidatedCreatePattern vp;
    vp.span = p.span;
    // Made anew for each pattern, which confines the reuse of created nodes to a single chain.
    GqlNameSet chain;
    // A pattern with no steps passes false for `in_chain`, so a lone bound alias, as in CREATE
    // (a), is refused.
    vp.nodes.push_back(validate_create_position(scope, p.start, !p.steps.empty(), chain));
    if (vp.nodes.back().creates_new) chain.insert(vp.nodes.back().alias);
    for (const GqlPatternStep& step : p.steps) {
      // The far node is checked and bound before the relationship, so its alias is already in the
      // scope when the relationship's property values are checked. The relationship's own alias is
      // bound only after them.
      ValidatedCreateNode node = validate_create_position(scope, step.node, true, chain);
      const GqlRelationshipPattern& r = step.relationship;
      if (r.direction == GqlDirection::Undirected) {
        unsupported("undirected CREATE relationship", "CREATE relationship patterns must be directed", r.span);
      }
      if (r.hops) {
        unsupported("variable-length CREATE relationship",
                    "variable-length relationship patterns are not supported in CREATE", r.span);
      }
      if (r.types.size() != 1) {
        fail(C::DynamicRelationshipTypeNotSupported,
             "CREATE relationship patterns require exactly one static relationship label", r.span);
      }
      check_label_name(r.types[0].name, r.types[0].span, C::DynamicRelationshipTypeNotSupported);
      if (r.properties) {
        for (const GqlMapEntry& e : r.properties->entries) {
          if (reserved_create_rel_key(e.key.name)) {
            fail(C::InvalidPropertyAccess,
                 fmt::format("CREATE relationship property '{}' is reserved metadata and cannot be set here", e.key.name),
                 e.key.span);
          }
          check_value(scope, e.value);
        }
      }
      // A reference into vp.nodes, valid until the vector grows. The far node must therefore be
      // pushed at the very end of the step, after the last use of `previous`.
      const std::string& previous = vp.nodes.back().alias;
      if (r.alias) {
        if (find(scope, r.alias->name) != nullptr) {
          fail(C::DuplicateAlias, fmt::format("CREATE relationship alias '{}' is already bound", r.alias->name),
               r.alias->span);
        }
        bind_created_alias(scope, *r.alias, K::Edge);
        record_incident_relationship(scope, previous, node.alias, r.alias->name);
      }
      ValidatedCreateRelationship rel;
      // Direction is folded into from and to here, so the validated form needs no direction field.
      // For (a)<-[:T]-(b), `previous` is a and `node` is b, which gives from b to a.
      rel.from_alias = r.direction == GqlDirection::Outgoing ? previous : node.alias;
      rel.to_alias = r.direction == GqlDirection::Outgoing ? node.alias : previous;
      rel.rel_type = std::string(r.types[0].name);
      rel.rel_type_span = r.types[0].span;
      if (r.alias) rel.alias = std::string(r.alias->name);
      rel.properties = r.properties;
      rel.span = r.span;
      vp.relationships.push_back(std::move(rel));
      if (node.creates_new) chain.insert(node.alias);
      vp.nodes.push_back(std::move(node));
    }
    out.push_back(std::move(vp));
  }
  return out;
}

ValidatedMerge validate_gql_merge(GqlMutationScope& scope, const GqlMutationClause::Merge& merge) {
  const GqlPattern& p = merge.pattern;
  if (p.path_alias) unsupported("MERGE path assignment", "MERGE path assignment is not supported", p.path_alias->span);
  // The number of steps selects the form: none is a node MERGE, one is a relationship MERGE, and
  // two or more are refused.
  if (p.steps.size() > 1) {
    unsupported("general pattern MERGE", "MERGE supports only keyed node patterns and single-hop relationship patterns",
                p.span);
  }
  ValidatedMerge out;
  if (p.steps.size() == 1) {
    const GqlRelationshipPattern& r = p.steps[0].relationship;
    if (r.direction == GqlDirection::Undirected) {
      unsupported("undirected relationship MERGE", "MERGE relationship patterns must be directed", r.span);
    }
    if (r.hops) {
      unsupported("variable-length MERGE", "variable-length relationship patterns are not supported in MERGE", r.span);
    }
    if (r.properties) {
      unsupported("relationship MERGE properties",
                  "MERGE relationship patterns do not support identity properties; use ON CREATE SET", r.span);
    }
    if (r.types.size() != 1) {
      fail(C::DynamicRelationshipTypeNotSupported,
           "MERGE relationship patterns require exactly one static relationship label", r.span);
    }
    check_label_name(r.types[0].name, r.types[0].span, C::DynamicRelationshipTypeNotSupported);
    if (!r.alias) fail(C::UnknownVariable, "MERGE relationship pattern requires an alias", r.span);
    if (find(scope, r.alias->name) != nullptr) {
      fail(C::DuplicateAlias, fmt::format("MERGE relationship alias '{}' is already bound", r.alias->name),
           r.alias->span);
    }
    // The endpoints are resolved before the relationship's alias is bound, so MERGE (r)-[r:T]->(b)
    // with `r` unbound fails on an unknown endpoint.
    const std::string start = check_merge_endpoint(scope, p.start);
    const std::string end = check_merge_endpoint(scope, p.steps[0].node);
    const bool outgoing = r.direction == GqlDirection::Outgoing;
    bind_merged_alias(scope, *r.alias, K::Edge);
    record_incident_relationship(scope, start, end, r.alias->name);
    // Endpoints are stored by direction, not as written: MERGE (a)<-[r:T]-(b) gives from b to a.
    out.target = MergeRelationshipTarget{std::string(r.alias->name), outgoing ? start : end, outgoing ? end : start,
                                         std::string(r.types[0].name)};
  } else {
    const GqlNodePattern& n = p.start;
    if (!n.alias) fail(C::UnknownVariable, "MERGE node pattern requires an alias", n.span);
    if (find(scope, n.alias->name) != nullptr) {
      fail(C::DuplicateAlias, fmt::format("MERGE node alias '{}' is already bound", n.alias->name), n.alias->span);
    }
    if (n.labels.empty()) {
      unsupported("unlabeled node MERGE", "MERGE node patterns require exactly one static label", n.span);
    }
    if (n.labels.size() > 1) {
      unsupported("multi-label node MERGE", "MERGE node patterns require exactly one static label", n.span);
    }
    check_label_name(n.labels[0].name, n.labels[0].span, C::DynamicLabelNotSupported);
    if (!n.properties) {
      unsupported("unkeyed node MERGE", "MERGE node patterns require exactly one identity property named key", n.span);
    }
    // An empty map is refused here as well as one with two or more entries, so reading entry 0
    // below is within range.
    if (n.properties->entries.size() != 1) {
      unsupported("node MERGE property-map identity", "MERGE node identity supports only {key: expr}",
                  n.properties->span);
    }
    const GqlMapEntry& entry = n.properties->entries[0];
    if (entry.key.name != "key") {
      unsupported("node MERGE non-key identity property", "MERGE node identity property must be named key",
                  entry.key.span);
    }
    // Checked before the alias is bound, so the identity value finds no binding for the node it
    // identifies.
    check_value(scope, entry.value);
    bind_merged_alias(scope, *n.alias, K::Node);
    out.target = MergeNodeTarget{std::string(n.alias->name), std::string(n.labels[0].name), entry.value};
  }
  // Runs after the alias is bound, so the actions can target the merged element itself. ON CREATE
  // is checked before ON MATCH whichever was written first, so its errors are reported first.
  if (merge.on_create) out.on_create = validate_set_items(scope, *merge.on_create, true).items;
  if (merge.on_match) out.on_match = validate_set_items(scope, *merge.on_match, true).items;
  return out;
}

std::vector<ValidatedRemoveItem> validate_gql_remove(GqlMutationScope& scope, const GqlList<GqlRemoveItem>& items) {
  std::vector<ValidatedRemoveItem> out;
  for (const GqlRemoveItem& item : items) {
    if (const auto* l = std::get_if<GqlRemoveItem::Label>(&item.value)) {
      if (check_mutation_target_alias(scope, l->alias).kind != K::Node) {
        fail(C::InvalidPropertyAccess, "REMOVE node labels require a node alias", l->alias.span);
      }
      check_label_name(l->label.name, l->label.span, C::DynamicLabelNotSupported);
      out.push_back({ValidatedRemoveItem::Label{std::string(l->alias.name), std::string(l->label.name), l->label.span,
                                                l->span}});
      continue;
    }
    const auto& p = std::get<GqlRemoveItem::Property>(item.value);
    const K kind = check_mutation_target_alias(scope, p.alias).kind;
    // Uses the stricter REMOVE list, so an edge property that SET accepts may still be refused
    // here.
    if (reserved_remove_key(kind, p.key.name)) {
      fail(C::InvalidPropertyAccess, fmt::format("REMOVE target '{}.{}' is reserved metadata", kind_word(kind), p.key.name),
           p.key.span);
    }
    out.push_back(
        {ValidatedRemoveItem::Property{std::string(p.alias.name), std::string(p.key.name), kind, p.key.span, p.span}});
  }
  return out;
}

// Column names must be unique, including those derived from the expression text when no alias is
// written. RETURN n.x, n.x therefore fails, and giving one of them an alias of its own solves it.
std::vector<ValidatedReturnItem> validate_mutation_return(GqlMutationScope& scope,
                                                          const GqlList<GqlProjectionItem>& items) {
  std::vector<ValidatedReturnItem> out;
  GqlNameSet names;
  for (const GqlProjectionItem& item : items) {
    check_mutation_expression(scope, item.expression, nullptr, true);
    std::string name;
    if (item.alias) {
      if (is_reserved_gql_alias(item.alias->name)) {
        fail(C::DuplicateAlias, fmt::format("'{}' is reserved for internal GQL projection", item.alias->name),
             item.alias->span);
      }
      name = std::string(item.alias->name);
    } else {
      name = format_gql_projection_name(item.expression);
    }
    // The set takes a copy of the name, because the string itself is moved into the result just
    // below.
    if (!names.insert(name).second) {
      fail(C::DuplicateAlias, fmt::format("duplicate mutation RETURN alias '{}'", name), item.span);
    }
    out.push_back(ValidatedReturnItem{std::move(name), item.alias, item.expression, item.span});
  }
  return out;
}

ValidatedMutationStatement validate_gql_mutation(GqlStatement statement, const GqlParamMap& params) {
  const auto* mv = std::get_if<GqlStatement::Mutation>(&statement.value);
  if (mv == nullptr) throw EngineError::invalid_operation("GQL mutation validation requires a mutation statement");
  const GqlMutationStatement& m = mv->statement;

  // Comes before the read analysis, so MATCH (a), (b) SET a.x = 1 reports this restriction first,
  // whatever else may be wrong with the prefix. It looks at the last run of MATCH clauses and not
  // at earlier stages.
  if (const GqlList<GqlMatchClause>* trailing = trailing_prefix_matches(m)) {
    for (const GqlMatchClause& c : *trailing) {
      if (c.patterns.size() != 1) {
        unsupported("comma-separated mutation read-prefix pattern lists",
                    "mutation read-prefix MATCH clauses support exactly one pattern; use repeated MATCH clauses "
                    "instead",
                    c.span);
      }
    }
  }

  GqlMutationScope scope;
  // The scope keeps a bare pointer to the caller's map. That is enough because the scope ends with
  // this function and the pointer is not passed on in the result.
  scope.params = &params;
  std::optional<GqlReadAnalysis> prefix;
  if (m.read_prefix || !m.read_prefix_matches.empty()) {
    prefix = analyze_gql_read_statement(prefix_read_statement(m), params);
    init_scope_from_prefix(scope, *prefix);
  }

  std::vector<ValidatedMutationClause> clauses;
  bool has_delete = false;
  // Written order is part of the meaning: SET can target what an earlier CREATE bound, and a
  // clause after a DELETE can no longer target what it removed.
  for (const GqlMutationClause& clause : m.clauses) {
    ValidatedMutationClause v;
    if (const auto* c = std::get_if<GqlMutationClause::Create>(&clause.value)) {
      v.value = ValidatedMutationClause::Create{validate_gql_create(scope, c->patterns)};
      v.span = c->span;
    } else if (const auto* mg = std::get_if<GqlMutationClause::Merge>(&clause.value)) {
      v.value = ValidatedMutationClause::Merge{validate_gql_merge(scope, *mg)};
      v.span = mg->span;
    } else if (const auto* s = std::get_if<GqlSetClause>(&clause.value)) {
      v.value = ValidatedMutationClause::Set{validate_set_items(scope, *s, false)};
      v.span = s->span;
    } else if (const auto* r = std::get_if<GqlMutationClause::Remove>(&clause.value)) {
      v.value = ValidatedMutationClause::Remove{validate_gql_remove(scope, r->items)};
      v.span = r->span;
    } else {
      const auto& d = std::get<GqlMutationClause::Delete>(clause.value);
      v.value = validate_delete(scope, d);
      v.span = d.span;
      has_delete = true;
    }
    clauses.push_back(std::move(v));
  }

  ValidatedReturn returns{ValidatedReturn::None{}};
  if (m.return_tail) {
    const GqlReturnTail& tail = *m.return_tail;
    // One DELETE clause in the statement is enough to rule out RETURN, even if the returned
    // aliases were not deleted.
    if (has_delete) {
      fail(C::InvalidReturnExpression, "RETURN after DELETE or DETACH DELETE is not supported", tail.span);
    }
    GqlNameSet extra;
    if (const auto* star = std::get_if<GqlProjectionItems::Star>(&tail.items.value)) {
      // The star is expanded into a copy of the names in binding order: those of the prefix first,
      // then created and merged ones. It must be a copy, since the list itself is moved into the
      // result below.
      returns.value = ValidatedReturn::Star{scope.alias_names, star->star_span};
    } else {
      // The parser refuses * followed by items in a mutation RETURN; a hand-made tree with them
      // is checked by its items.
      const GqlList<GqlProjectionItem>& items =
          std::holds_alternative<GqlProjectionItems::Items>(tail.items.value)
              ? std::get<GqlProjectionItems::Items>(tail.items.value).items
              : std::get<GqlProjectionItems::StarAndItems>(tail.items.value).items;
      ValidatedReturn::Items vi{validate_mutation_return(scope, items)};
      for (const ValidatedReturnItem& i : vi.items) {
        // Aliases written in the RETURN items are handed to the checks of ORDER BY, SKIP and
        // LIMIT, as for RETURN n.age AS a ORDER BY a. Derived names are left out, and with * the
        // set stays empty.
        if (i.alias) extra.insert(i.name);
      }
      returns.value = std::move(vi);
    }
    for (const GqlOrderItem& o : tail.order_by) check_mutation_expression(scope, o.expression, &extra, true);
    if (tail.skip) check_mutation_expression(scope, *tail.skip, &extra, true);
    if (tail.limit) check_mutation_expression(scope, *tail.limit, &extra, true);
  }

  // `m` refers into `statement`, so it must not be used from here on. The statement's arena moves
  // along with it into the result, beside the clauses built from the tree. The parameter names are
  // copied out of the scope's set into a vector.
  ValidatedMutationStatement out{std::move(statement),
                                 std::move(prefix),
                                 std::move(scope.alias_names),
                                 std::move(scope.bindings),
                                 std::move(clauses),
                                 std::move(returns),
                                 std::vector<std::string>(scope.referenced_params.begin(), scope.referenced_params.end()),
                                 std::move(scope.param_spans)};
  return out;
}

}  // namespace quarvelle
