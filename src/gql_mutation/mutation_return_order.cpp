// ORDER BY of a mutation's RETURN, decided before the commit: the check that a key reads nothing
// the commit assigns, the keys of every row from the pre-commit state, and their order.
#include <algorithm>
#include <cmath>

#include "core/overloaded.h"
#include "gql_eval/eval_depth.h"
#include "gql_eval/gql_eval.h"
#include "gql_mutation/mutation_return_parts.h"
#include "gql_mutation/snapshot_load.h"

namespace quarvelle {

namespace {

// Null means that no statement alias has this name. The result points into the plan.
const MutationTargetAlias* order_check_alias(const GqlMutationPlan& plan, std::string_view name) {
  auto it = plan.target_aliases.find(name);
  return it == plan.target_aliases.end() ? nullptr : &it->second;
}

int three_way_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  // compare() may return any negative or positive int. Reducing it to -1, 0 or 1 lets the caller
  // negate it for descending order without overflow.
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

template <class T>
int three_way_seq(const std::vector<T>& a, const std::vector<T>& b) {
  // A sequence that is a prefix of another comes first: [1, 2] precedes [1, 2, 0].
  const auto c = std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Same kind, neither null.
int compare_order_atoms(const MutationOrderKey& a, const MutationOrderKey& b) {
  // Keys of different kinds are ordered by their place in the variant, so a bool precedes a number
  // and a number precedes a string. Past this line both atoms hold the same alternative, which the
  // std::get calls below rely on.
  if (a.atom.index() != b.atom.index()) return a.atom.index() < b.atom.index() ? -1 : 1;
  return std::visit(
      Overloaded{
          [](const MutationOrderKey::Null&) { return 0; },
          [&](bool x) {
            const bool y = std::get<bool>(b.atom);
            // False comes before true.
            return x == y ? 0 : (x ? 1 : -1);
          },
          [&](const NumericRangeSortKey& x) {
            const auto c = x <=> std::get<NumericRangeSortKey>(b.atom);
            return c < 0 ? -1 : (c > 0 ? 1 : 0);
          },
          [&](const std::string& x) { return three_way_bytes(x, std::get<std::string>(b.atom)); },
          [&](const std::vector<uint8_t>& x) { return three_way_seq(x, std::get<std::vector<uint8_t>>(b.atom)); },
          [&](const MutationPathAtom& x) {
            const MutationPathAtom& y = std::get<MutationPathAtom>(b.atom);
            // Fewer hops win before any id is looked at: nodes 9, 1 with one hop precede nodes 1,
            // 2, 3 with two. Edge ids decide last and separate paths that visit the same nodes
            // over different edges.
            if (x.hops != y.hops) return x.hops < y.hops ? -1 : 1;
            if (int c = three_way_seq(x.node_ids, y.node_ids); c != 0) return c;
            return three_way_seq(x.edge_ids, y.edge_ids);
          },
      },
      a.atom);
}

}  // namespace

// Scans the rows and stops at the first changed element. Null bindings and elements that are not
// among the execution's existing ones count as unchanged, and paths and scalars give false at
// once.
bool mutation_alias_changed(const MutationExecution& execution, std::string_view alias, MutationAliasKind kind) {
  if (kind != MutationAliasKind::Node && kind != MutationAliasKind::Edge) return false;
  for (const MutationRow& row : execution.rows) {
    if (kind == MutationAliasKind::Node) {
      auto b = row.node_bindings.find(alias);
      if (b == row.node_bindings.end() || !b->second) continue;
      auto n = execution.existing_nodes.find(*b->second);
      if (n != execution.existing_nodes.end() && node_record_changed(n->second)) return true;
    } else {
      auto b = row.edge_bindings.find(alias);
      if (b == row.edge_bindings.end() || !b->second) continue;
      auto e = execution.existing_edges.find(*b->second);
      if (e != execution.existing_edges.end() && edge_record_changed(e->second)) return true;
    }
  }
  return false;
}

// Walks the key and throws at the first part it refuses; a normal return means that nothing was
// refused. A bare variable passes here, and mutation_order_key_of later judges the value it
// yields.
void check_mutation_order_key_precommit(const GqlMutationPlan& plan, const MutationExecution& execution,
                                        const GqlExpr& key, const SourceSpan& item_span) {
  GqlEvalDepthGuard guard;
  // Throws, so control does not come back to the place that calls it. The error points at the
  // whole ORDER BY item; only the aggregate case uses the span of its own name.
  const auto refuse = [&] { throw mutation_return_error(kMutationOrderAtomMessage, item_span); };
  const auto check = [&](const GqlExpr& child) { check_mutation_order_key_precommit(plan, execution, child, item_span); };
  std::visit(Overloaded{
                 [](const GqlExpr::Literal&) {}, [](const GqlExpr::Parameter&) {}, [](const GqlExpr::Variable&) {},
                 [&](const GqlExpr::Aggregate& a) { throw mutation_return_error(kMutationOrderAtomMessage, a.name_span); },
                 [&](const GqlExpr::Exists&) { refuse(); },
                 [&](const GqlExpr::FunctionCall& c) {
                   // The function name matches in any ASCII case. id(n) is refused if n is a
                   // created node or edge and passes if n is bound to a stored one.
                   if (gql_ascii_lower(c.name.name) == "id" && !c.arguments.empty()) {
                     if (const auto* v = std::get_if<GqlExpr::Variable>(&c.arguments[0].node)) {
                       const MutationTargetAlias* a = order_check_alias(plan, v->name);
                       if (a != nullptr && a->created &&
                           (a->kind == MutationAliasKind::Node || a->kind == MutationAliasKind::Edge)) {
                         refuse();
                       }
                     }
                   }
                   for (const GqlExpr& arg : c.arguments) check(arg);
                 },
                 [&](const GqlExpr::Property& p) {
                   const auto* v = std::get_if<GqlExpr::Variable>(&p.base->node);
                   // A base that is not a plain variable may still contain a refused reference, so
                   // it is checked as an expression of its own.
                   if (v == nullptr) return check(*p.base);
                   const MutationTargetAlias* a = order_check_alias(plan, v->name);
                   if (a == nullptr) return;
                   const std::string_view k = p.key.name;
                   // For a created n, n.name passes while n.id and n.updated_at are refused.
                   // Property names, unlike function names, are compared exactly.
                   if (a->created && a->kind == MutationAliasKind::Node) {
                     if (k == "id" || k == "created_at" || k == "updated_at") refuse();
                   } else if (a->created && a->kind == MutationAliasKind::Edge) {
                     if (k == "id" || k == "from" || k == "to" || k == "created_at" || k == "updated_at") refuse();
                   } else if (k == "updated_at" && mutation_alias_changed(execution, v->name, a->kind)) {
                     refuse();
                   }
                 },
                 [&](const GqlExpr::Unary& u) { check(*u.operand); },
                 [&](const GqlExpr::IsNull& n) { check(*n.operand); },
                 [&](const GqlExpr::Binary& b) {
                   check(*b.left);
                   check(*b.right);
                 },
                 [&](const GqlExpr::Case& c) {
                   if (c.operand) check(**c.operand);
                   // All branches are checked, including ones no row may take, so the outcome does
                   // not depend on which branch the data selects.
                   for (const GqlCaseBranch& b : c.branches) {
                     check(b.when);
                     check(b.then);
                   }
                   if (c.else_) check(**c.else_);
                 },
                 [&](const GqlExpr::List& l) {
                   for (const GqlExpr& i : l.items) check(i);
                 },
                 [&](const GqlExpr::Map& m) {
                   for (const GqlMapEntry& e : m.map.entries) check(e.value);
                 },
             },
             key.node);
}

// Turns an evaluated value into a comparable key, or throws for a kind that has no order. The
// direction is only stored here; mutation_sort_entry_before applies it.
MutationOrderKey mutation_order_key_of(const GqlValue& value, bool descending, const SourceSpan& item_span) {
  MutationOrderKey key;
  key.descending = descending;
  // Int, UInt and Float all end up in the same variant alternative, so they are compared with each
  // other by numeric key and not by kind. A value that cannot be encoded is refused.
  const auto numeric = [&](PropValue v) {
    std::optional<NumericRangeSortKey> k = encode_numeric_range_key(v);
    if (!k) throw mutation_return_error(kMutationOrderAtomMessage, item_span);
    key.atom = *k;
  };
  switch (value.kind()) {
    // Nothing to set: a default-constructed variant holds its first alternative, which is Null.
    case GqlValueKind::Null: break;
    case GqlValueKind::Bool: key.atom = value.as_bool(); break;
    case GqlValueKind::Int: numeric(PropValue::integer(value.as_int())); break;
    case GqlValueKind::UInt: numeric(PropValue::uinteger(value.as_uint())); break;
    case GqlValueKind::Float:
      if (!std::isfinite(value.as_float())) throw mutation_return_error(kMutationOrderAtomMessage, item_span);
      numeric(PropValue::floating(value.as_float()));
      break;
    case GqlValueKind::String: key.atom = value.as_string(); break;
    case GqlValueKind::Bytes: key.atom = value.as_bytes(); break;
    case GqlValueKind::Path: {
      const GqlPathValue& p = value.as_path();
      // The hop count is the number of edges: a path with nodes 1, 2, 3 and edges 10, 11 has two
      // hops.
      key.atom = MutationPathAtom{p.node_ids, p.edge_ids, p.edge_ids.size()};
      break;
    }
    // Reached by each kind not listed above, lists and maps among them.
    default: throw mutation_return_error(kMutationOrderAtomMessage, item_span);
  }
  return key;
}

// Evaluates every key of every row before any comparison, so a value that cannot be ordered throws
// here and not in the middle of a sort. The entries come back in the order of `rows`, not yet
// sorted.
std::vector<MutationSortEntry> compute_mutation_sort_entries(std::span<const uint64_t> rows,
                                                             std::span<const MutationOrderItem> items,
                                                             MutationReturnEvaluator& evaluator,
                                                             const MutationReturnElements& elements) {
  std::vector<MutationSortEntry> out;
  out.reserve(rows.size());
  for (uint64_t row : rows) {
    MutationSortEntry entry;
    // This is the row's index in the execution, not its position in `rows`: for rows 4, 2 the
    // entries carry 4 and 2.
    entry.row_index = row;
    entry.keys.reserve(items.size());
    for (const MutationOrderItem& item : items) {
      // Elements as ids only: ORDER BY loaded no path elements, and an order atom never needs them.
      const GqlValue v = evaluator.eval(item.key, row, elements, true);
      entry.keys.push_back(mutation_order_key_of(v, item.descending, item.span));
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// A strict "comes before" test that fits std::sort. Keys are compared from left to right, and the
// first one that differs decides.
bool mutation_sort_entry_before(const MutationSortEntry& a, const MutationSortEntry& b) {
  const size_t n = std::min(a.keys.size(), b.keys.size());
  for (size_t i = 0; i < n; ++i) {
    const MutationOrderKey& x = a.keys[i];
    const MutationOrderKey& y = b.keys[i];
    const bool x_null = std::holds_alternative<MutationOrderKey::Null>(x.atom);
    const bool y_null = std::holds_alternative<MutationOrderKey::Null>(y.atom);
    // Nulls last whatever the direction.
    if (x_null || y_null) {
      // Two nulls tie, and the next key decides.
      if (x_null && y_null) continue;
      // Exactly one side is null here, so a comes first just when b holds the null. The direction
      // is applied further down, so it cannot move nulls: with descending keys null and 5, the 5
      // still comes first.
      return y_null;
    }
    int c = compare_order_atoms(x, y);
    // For values 3 and 5, c is -1; descending turns it into 1, and the 5 comes first.
    if (x.descending) c = -c;
    if (c != 0) return c < 0;
  }
  // With all keys equal the lower row index wins. Distinct rows therefore never compare as equal,
  // and the result is the same even with an unstable sort.
  return a.row_index < b.row_index;
}

}  // namespace quarvelle
