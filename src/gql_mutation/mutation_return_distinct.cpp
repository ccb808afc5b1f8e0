// RETURN DISTINCT of a mutation, decided before the commit: elements are keyed by their identity
// before the commit (a stored id, or the position in the statement's created list), scalars by
// the canonical key that pipeline grouping uses, so 1, 1.0 and unsigned 1 are one key.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "core/overloaded.h"
#include "gql_eval/eval_depth.h"
#include "gql_eval/gql_eval.h"
#include "gql_mutation/mutation_return_parts.h"
#include "gql_eval/result_rows.h"
#include "graph_row/sort_atom.h"

#include <fmt/format.h>

namespace quarvelle {

namespace {

// compare() may return any negative or positive int, so only its sign is mapped. std::string_view
// compares characters as unsigned bytes, so encoded keys sort by raw byte value.
std::weak_ordering distinct_three_way_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? std::weak_ordering::less : (c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent);
}

// Lexicographic over both lists: the first differing identity decides, and a list that is a strict
// prefix of the other sorts first, so only lists of equal length can be equivalent.
std::weak_ordering compare_identity_lists(const std::vector<PrecommitIdentity>& a,
                                          const std::vector<PrecommitIdentity>& b) {
  const auto c = std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
  return c < 0 ? std::weak_ordering::less : (c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent);
}

// Every scalar key in this file comes from here, null included, so two equal scalars get the same
// bytes whichever expression form produced them.
DistinctKeyPart scalar_distinct_key(const GqlValue& value) {
  // A scalar always converts; the canonical key refuses what has no exact numeric image.
  if (value.kind() == GqlValueKind::Float && !std::isfinite(value.as_float())) {
    // NaN and both infinities stop the statement here with an error instead of forming a group of
    // their own.
    throw EngineError::invalid_operation("graph pipeline non-finite floats are not valid in canonical keys");
  }
  std::optional<GraphExprValue> v = gql_value_to_expr_value(value);
  DistinctKeyPart part;
  part.kind = DistinctKeyPart::Kind::ScalarKey;
  if (v) sort_bytes::append_row_key_value(part.scalar, *v);
  return part;
}

// The kind is stored beside the number because the two number spaces overlap: a created position 0
// and a stored id 0 are different elements.
DistinctKeyPart identity_key(DistinctKeyPart::Kind kind, PrecommitIdentity::Kind id_kind, uint64_t value) {
  DistinctKeyPart part;
  part.kind = kind;
  part.identity = {id_kind, value};
  return part;
}

// Nodes and edges keep their path order, so direction is part of the key: nodes 1, 2 over edge 9
// and nodes 2, 1 over edge 9 are two distinct paths.
DistinctKeyPart existing_path_key(const std::vector<uint64_t>& nodes, const std::vector<uint64_t>& edges) {
  DistinctKeyPart part;
  part.kind = DistinctKeyPart::Kind::PathKey;
  for (uint64_t id : nodes) part.path_nodes.push_back({PrecommitIdentity::Kind::Existing, id});
  for (uint64_t id : edges) part.path_edges.push_back({PrecommitIdentity::Kind::Existing, id});
  return part;
}

// Returns a pointer into the map, or nullptr when the name is absent. For bindings that may
// themselves be empty, callers also test the pointed-to value, so absent and unbound both lead to
// the null key.
template <class Map>
const typename Map::mapped_type* distinct_find(const Map& m, std::string_view k) {
  auto it = m.find(k);
  return it == m.end() ? nullptr : &it->second;
}

// Builds the key of one return expression for one row. It walks the expression instead of
// evaluating it whole, because a created element has no id yet and its evaluated value could not
// identify it. It holds references only, so the evaluator, elements, plan and row must outlive it,
// and mutation_row must be the row at index row.
class DistinctKeyBuilder {
 public:
  DistinctKeyBuilder(uint64_t row, MutationReturnEvaluator& evaluator, const MutationReturnElements& elements,
                     const GqlMutationPlan& plan, const MutationRow& mutation_row)
      : row_(row), evaluator_(evaluator), elements_(elements), plan_(plan), mrow_(mutation_row) {}

  // Forms that can carry an element (aliases, lists, maps, CASE, path functions) are taken apart
  // here; the rest is evaluated and keyed by value. The specific lambdas win over the generic one
  // at the end, so a new expression kind silently falls into plain evaluation unless it gets its
  // own case.
  DistinctKeyPart key(const GqlExpr& expr) {
    // key() calls itself for nested lists, maps and CASE results, so each level holds its own
    // guard against deep nesting.
    GqlEvalDepthGuard guard;
    return std::visit(
        Overloaded{
            [&](const GqlExpr::Literal&) { return of_eval(expr); },
            [&](const GqlExpr::Parameter& p) {
              auto it = evaluator_.params().find(p.name);
              if (it == evaluator_.params().end()) {
                // A missing parameter is an error rather than null, so a misspelled name cannot
                // collapse all rows into one group.
                throw EngineError::gql_parameter(std::string(p.name), "GqlParamValue",
                                                 fmt::format("missing parameter '${}'", p.name), expr.span);
              }
              return mutation_distinct_key(gql_param_to_value(it->second), expr.span);
            },
            [&](const GqlExpr::Variable& v) { return alias_key(v.name, expr); },
            [&](const GqlExpr::Property& p) {
              // A property read straight off a map literal keys the entry's expression, not its
              // value, so {x: n}.x still finds a created n by its position.
              if (const auto* m = std::get_if<GqlExpr::Map>(&p.base->node)) {
                for (const GqlMapEntry& e : m->map.entries) {
                  if (e.key.name == p.key.name) return key(e.value);
                }
                // A key the literal does not contain reads as null and groups with other nulls.
                return DistinctKeyPart::null_key();
              }
              return of_eval(expr);
            },
            [&](const GqlExpr::FunctionCall& c) { return function_key(c, expr); },
            [&](const GqlExpr::Aggregate& a) -> DistinctKeyPart {
              throw mutation_return_error(kMutationReturnAggregateMessage, a.name_span);
            },
            [&](const GqlExpr::Exists&) -> DistinctKeyPart {
              throw mutation_return_error(kMutationReturnSubqueryMessage, expr.span);
            },
            [&](const GqlExpr::Case& c) { return case_key(c, expr.span); },
            [&](const GqlExpr::List& l) {
              DistinctKeyPart part;
              part.kind = DistinctKeyPart::Kind::ListKey;
              part.items.reserve(l.items.size());
              // Items go back through key() one by one. With n created at position 0, [n, 1]
              // becomes a node key for created 0 followed by the scalar key of 1; evaluating the
              // list whole would lose that position.
              for (const GqlExpr& i : l.items) part.items.push_back(key(i));
              return part;
            },
            [&](const GqlExpr::Map& m) {
              std::vector<std::pair<std::string, DistinctKeyPart>> entries;
              for (const GqlMapEntry& e : m.map.entries) entries.emplace_back(std::string(e.key.name), key(e.value));
              // Sorting makes the written order irrelevant: {b: 2, a: 1} and {a: 1, b: 2} share
              // one key. It must be stable so that repeated keys stay in written order for the
              // merge below: {a: 1, b: 2, a: 3} sorts to a: 1, a: 3, b: 2 and merges to a: 3, b:
              // 2.
              std::stable_sort(entries.begin(), entries.end(),
                               [](const auto& a, const auto& b) { return a.first < b.first; });
              // The last written entry of a repeated key wins.
              DistinctKeyPart part;
              part.kind = DistinctKeyPart::Kind::MapKey;
              for (auto& e : entries) {
                if (!part.entries.empty() && part.entries.back().first == e.first) {
                  part.entries.back().second = std::move(e.second);
                } else {
                  part.entries.push_back(std::move(e));
                }
              }
              return part;
            },
            // Unary, binary and IS NULL are ordinary values.
            [&](const auto&) { return of_eval(expr); },
        },
        expr.node);
  }

 private:
  // Fallback for expressions without special handling: evaluate for this row, then key the
  // resulting value. An element in that value needs an id, otherwise mutation_distinct_key throws.
  DistinctKeyPart of_eval(const GqlExpr& expr) {
    return mutation_distinct_key(evaluator_.eval(expr, row_, elements_), expr.span);
  }

  // Resolves an alias from the row's own bindings instead of through the evaluator, which is what
  // gives created elements a key. Names the plan does not list as target aliases are evaluated
  // normally.
  DistinctKeyPart alias_key(std::string_view name, const GqlExpr& expr) {
    auto it = plan_.target_aliases.find(name);
    if (it == plan_.target_aliases.end()) return of_eval(expr);
    switch (it->second.kind) {
      case MutationAliasKind::Node:
        // The created aliases are looked up first; a hit is the position in the created list, not
        // a stored id. Only then is the binding to an existing node tried.
        if (const uint64_t* c = distinct_find(mrow_.created_node_aliases, name)) {
          return identity_key(DistinctKeyPart::Kind::NodeKey, PrecommitIdentity::Kind::Created, *c);
        }
        // The binding can be present but empty. Both the pointer and the value are tested before
        // the double dereference, and an empty binding falls through to null.
        if (const auto* b = distinct_find(mrow_.node_bindings, name); b != nullptr && *b) {
          return identity_key(DistinctKeyPart::Kind::NodeKey, PrecommitIdentity::Kind::Existing, **b);
        }
        return DistinctKeyPart::null_key();
      case MutationAliasKind::Edge:
        if (const uint64_t* c = distinct_find(mrow_.created_edge_aliases, name)) {
          return identity_key(DistinctKeyPart::Kind::EdgeKey, PrecommitIdentity::Kind::Created, *c);
        }
        if (const auto* b = distinct_find(mrow_.edge_bindings, name); b != nullptr && *b) {
          return identity_key(DistinctKeyPart::Kind::EdgeKey, PrecommitIdentity::Kind::Existing, **b);
        }
        return DistinctKeyPart::null_key();
      case MutationAliasKind::Path:
        if (const auto* p = distinct_find(mrow_.path_bindings, name); p != nullptr && *p) {
          return existing_path_key((*p)->node_ids, (*p)->edge_ids);
        }
        return DistinctKeyPart::null_key();
      case MutationAliasKind::Scalar: {
        const GraphRowValue* v = distinct_find(mrow_.scalar_bindings, name);
        if (v == nullptr) return DistinctKeyPart::null_key();
        // A bound scalar may convert to a list or map, so it goes through the recursive value
        // keying and not directly to the scalar key.
        return mutation_distinct_key(convert_gql_result_row(*v), expr.span);
      }
    }
    return DistinctKeyPart::null_key();
  }

  // Handles nodes, relationships, start_node and end_node over a path alias by reading ids from
  // the binding. The name is lowercased first, so NODES(p) matches too. Other functions, and calls
  // whose first argument is not a path alias, are evaluated.
  DistinctKeyPart function_key(const GqlExpr::FunctionCall& c, const GqlExpr& expr) {
    if (!c.arguments.empty()) {
      if (const auto* v = std::get_if<GqlExpr::Variable>(&c.arguments[0].node)) {
        auto it = plan_.target_aliases.find(v->name);
        if (it != plan_.target_aliases.end() && it->second.kind == MutationAliasKind::Path) {
          const std::string lower = gql_ascii_lower(c.name.name);
          const auto* p = distinct_find(mrow_.path_bindings, v->name);
          const MutationPathBinding* path = (p != nullptr && *p) ? &**p : nullptr;
          const bool path_function =
              lower == "nodes" || lower == "relationships" || lower == "start_node" || lower == "end_node";
          if (path == nullptr) return DistinctKeyPart::null_key();
          if (path_function) {
            if (lower == "nodes" || lower == "relationships") {
              DistinctKeyPart part;
              // Produces the same shape as a list literal of elements, so nodes(p) and [a, b]
              // compare equal when they hold the same stored nodes in the same order.
              part.kind = DistinctKeyPart::Kind::ListKey;
              const bool nodes = lower == "nodes";
              for (uint64_t id : nodes ? path->node_ids : path->edge_ids) {
                part.items.push_back(identity_key(nodes ? DistinctKeyPart::Kind::NodeKey : DistinctKeyPart::Kind::EdgeKey,
                                                  PrecommitIdentity::Kind::Existing, id));
              }
              return part;
            }
            // front() and back() on an empty vector are undefined, so a path without nodes yields
            // null first.
            if (path->node_ids.empty()) return DistinctKeyPart::null_key();
            return identity_key(DistinctKeyPart::Kind::NodeKey, PrecommitIdentity::Kind::Existing,
                                lower == "start_node" ? path->node_ids.front() : path->node_ids.back());
          }
        }
      }
    }
    return of_eval(expr);
  }

  // Only the chosen branch is keyed, and its expression goes back through key(), so CASE ... THEN
  // n END works for a created n. When no branch is chosen the result is the null key.
  DistinctKeyPart case_key(const GqlExpr::Case& c, const SourceSpan& span) {
    const GqlExpr* chosen =
        select_mutation_case_branch(c, evaluator_.params(), evaluator_.context(row_, elements_), span);
    return chosen ? key(*chosen) : DistinctKeyPart::null_key();
  }

  uint64_t row_;
  MutationReturnEvaluator& evaluator_;
  const MutationReturnElements& elements_;
  const GqlMutationPlan& plan_;
  const MutationRow& mrow_;
};

// Inspects the expression without evaluating a row, so it also rejects constructs inside CASE
// branches that no row would take. There is no catch-all lambda here: a new expression kind fails
// to compile until someone decides how to walk it.
void check_distinct_column_walk(const GqlMutationPlan& plan, const MutationExecution& execution, const GqlExpr& expr) {
  GqlEvalDepthGuard guard;
  // Recursion goes through the full function so that every level creates its own depth guard.
  const auto walk = [&](const GqlExpr& e) { check_distinct_column_walk(plan, execution, e); };
  std::visit(Overloaded{
                 [](const GqlExpr::Literal&) {}, [](const GqlExpr::Parameter&) {}, [](const GqlExpr::Variable&) {},
                 [&](const GqlExpr::Property& p) {
                   const auto* v = std::get_if<GqlExpr::Variable>(&p.base->node);
                   // A base that is not a plain variable is searched further, so {k:
                   // n.updated_at}.k is still caught through the map entry.
                   if (v == nullptr) return walk(*p.base);
                   auto it = plan.target_aliases.find(v->name);
                   // Rejects alias.updated_at when the alias was not created by this statement but
                   // the execution changed it. Reads on unchanged aliases, and all other property
                   // names, pass.
                   if (it != plan.target_aliases.end() && p.key.name == "updated_at" && !it->second.created &&
                       mutation_alias_changed(execution, v->name, it->second.kind)) {
                     throw mutation_return_error("GQL mutation RETURN DISTINCT cannot use same-mutation updated_at metadata",
                                                 expr.span);
                   }
                 },
                 [&](const GqlExpr::Unary& u) { walk(*u.operand); },
                 [&](const GqlExpr::IsNull& n) { walk(*n.operand); },
                 [&](const GqlExpr::Binary& b) {
                   walk(*b.left);
                   walk(*b.right);
                 },
                 [&](const GqlExpr::FunctionCall& c) {
                   for (const GqlExpr& a : c.arguments) walk(a);
                 },
                 [&](const GqlExpr::Aggregate& a) { throw mutation_return_error(kMutationReturnAggregateMessage, a.name_span); },
                 [&](const GqlExpr::Exists&) { throw mutation_return_error(kMutationReturnSubqueryMessage, expr.span); },
                 [&](const GqlExpr::Case& c) {
                   if (c.operand) walk(**c.operand);
                   for (const GqlCaseBranch& b : c.branches) {
                     walk(b.when);
                     walk(b.then);
                   }
                   if (c.else_) walk(**c.else_);
                 },
                 [&](const GqlExpr::List& l) {
                   for (const GqlExpr& i : l.items) walk(i);
                 },
                 [&](const GqlExpr::Map& m) {
                   for (const GqlMapEntry& e : m.map.entries) walk(e.value);
                 },
             },
             expr.node);
}

// Strict weak ordering over whole rows, as std::set requires: columns are compared left to right
// and the first difference decides.
struct DistinctRowKeyLess {
  bool operator()(const std::vector<DistinctKeyPart>& a, const std::vector<DistinctKeyPart>& b) const {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      const auto c = compare_distinct_key_parts(a[i], b[i]);
      if (c != 0) return c < 0;
    }
    return a.size() < b.size();
  }
};

}  // namespace

// Shares the scalar encoding with evaluated nulls, so an unbound alias and an expression that
// evaluates to null fall into one group.
DistinctKeyPart DistinctKeyPart::null_key() { return scalar_distinct_key(GqlValue::null()); }

// Defines when two parts are the same group. Different kinds never match, so node 7 and the
// integer 7 stay apart. The order between kinds only has to be consistent, since the deduplicated
// output does not follow it.
std::weak_ordering compare_distinct_key_parts(const DistinctKeyPart& a, const DistinctKeyPart& b) {
  if (a.kind != b.kind) return a.kind < b.kind ? std::weak_ordering::less : std::weak_ordering::greater;
  switch (a.kind) {
    case DistinctKeyPart::Kind::ScalarKey: return distinct_three_way_bytes(a.scalar, b.scalar);
    case DistinctKeyPart::Kind::NodeKey:
    case DistinctKeyPart::Kind::EdgeKey: {
      const auto c = a.identity <=> b.identity;
      return c < 0 ? std::weak_ordering::less : (c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent);
    }
    case DistinctKeyPart::Kind::PathKey: {
      if (auto c = compare_identity_lists(a.path_nodes, b.path_nodes); c != 0) return c;
      return compare_identity_lists(a.path_edges, b.path_edges);
    }
    case DistinctKeyPart::Kind::ListKey: {
      // Compares the shared prefix, then the length, so [1] sorts before [1, 2] and the two are
      // never equivalent.
      const size_t n = std::min(a.items.size(), b.items.size());
      for (size_t i = 0; i < n; ++i) {
        if (auto c = compare_distinct_key_parts(a.items[i], b.items[i]); c != 0) return c;
      }
      return a.items.size() <=> b.items.size();
    }
    case DistinctKeyPart::Kind::MapKey: {
      // Entries are compared by position, name before value, so equal maps match only if both keys
      // list their entries in the same order.
      const size_t n = std::min(a.entries.size(), b.entries.size());
      for (size_t i = 0; i < n; ++i) {
        if (auto c = distinct_three_way_bytes(a.entries[i].first, b.entries[i].first); c != 0) return c;
        if (auto c = compare_distinct_key_parts(a.entries[i].second, b.entries[i].second); c != 0) return c;
      }
      return a.entries.size() <=> b.entries.size();
    }
  }
  return std::weak_ordering::equivalent;
}

// Keys a finished value, descending into lists and maps. The span is passed down unchanged, so an
// error deep inside a list points at the whole source expression.
DistinctKeyPart mutation_distinct_key(const GqlValue& value, const SourceSpan& span) {
  switch (value.kind()) {
    case GqlValueKind::List: {
      DistinctKeyPart part;
      part.kind = DistinctKeyPart::Kind::ListKey;
      part.items.reserve(value.as_list().size());
      for (const GqlValue& v : value.as_list()) part.items.push_back(mutation_distinct_key(v, span));
      return part;
    }
    case GqlValueKind::Map: {
      DistinctKeyPart part;
      part.kind = DistinctKeyPart::Kind::MapKey;
      for (const auto& [k, v] : value.as_map()) part.entries.emplace_back(k, mutation_distinct_key(v, span));
      return part;
    }
    case GqlValueKind::Node:
      // A value carries no position in the created list, so without an id there is nothing to tell
      // one node from another, and the statement fails rather than merging them.
      if (!value.as_node().id) throw mutation_return_error("GQL mutation RETURN DISTINCT requires a precommit node identity", span);
      return identity_key(DistinctKeyPart::Kind::NodeKey, PrecommitIdentity::Kind::Existing, *value.as_node().id);
    case GqlValueKind::Edge:
      if (!value.as_edge().id) throw mutation_return_error("GQL mutation RETURN DISTINCT requires a precommit edge identity", span);
      return identity_key(DistinctKeyPart::Kind::EdgeKey, PrecommitIdentity::Kind::Existing, *value.as_edge().id);
    case GqlValueKind::Path: return existing_path_key(value.as_path().node_ids, value.as_path().edge_ids);
    default: return scalar_distinct_key(value);
  }
}

// row indexes the execution's rows directly; at() throws when it is out of range.
DistinctKeyPart distinct_key_of_return_item(const GqlExpr& expr, uint64_t row, MutationReturnEvaluator& evaluator,
                                            const MutationReturnElements& elements) {
  // The evaluator's plan and execution are the ones the rows belong to.
  return DistinctKeyBuilder(row, evaluator, elements, evaluator.plan(), evaluator.execution().rows.at(row)).key(expr);
}

// dedup_mutation_return_rows does not run this check, so a caller that relies on it has to call it
// for each column itself.
void check_mutation_distinct_column(const GqlMutationPlan& plan, const MutationExecution& execution,
                                    const GqlExpr& expr) {
  check_distinct_column_walk(plan, execution, expr);
}

// Returns the row indexes that survive, in the order of selected, keeping the first row of each
// group. With selected 4, 1, 7 and keys A, B, A the result is 4, 1. With no columns every key is
// empty and equal, so at most one row remains.
std::vector<uint64_t> dedup_mutation_return_rows(std::span<const MutationReturnColumn> columns,
                                                 std::span<const uint64_t> selected,
                                                 MutationReturnEvaluator& evaluator,
                                                 const MutationReturnElements& elements, uint64_t max_groups) {
  std::set<std::vector<DistinctKeyPart>, DistinctRowKeyLess> seen;
  std::vector<uint64_t> out;
  out.reserve(selected.size());
  for (uint64_t i : selected) {
    // Checked before any key is built, so a bad index gives this error instead of the one from
    // at().
    if (i >= evaluator.row_count()) {
      throw EngineError::invalid_operation("GQL mutation RETURN selected row index is out of bounds");
    }
    std::vector<DistinctKeyPart> key;
    key.reserve(columns.size());
    for (const MutationReturnColumn& c : columns) key.push_back(distinct_key_of_return_item(c.expression, i, evaluator, elements));
    // Duplicates are skipped before the cap test, so they never count against it. With max_groups
    // 2, keys A, B, A pass, and a following C throws with attempted 3.
    if (seen.contains(key)) continue;
    if (seen.size() >= max_groups) {
      // The count saturates at the largest uint64_t, so adding one cannot wrap the reported number
      // to 0.
      const uint64_t attempted = seen.size() == std::numeric_limits<uint64_t>::max() ? seen.size() : seen.size() + 1;
      throw mutation_cap_exceeded_error("max_groups", attempted, max_groups);
    }
    // The key is moved into the set and must not be read afterwards.
    seen.insert(std::move(key));
    out.push_back(i);
  }
  return out;
}

}  // namespace quarvelle
