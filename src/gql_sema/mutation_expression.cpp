// The expression checks of mutation statements.
#include <fmt/format.h>

#include "gql_sema/expression_check.h"
#include "gql_sema/mutation_validate.h"

namespace quarvelle {
namespace {

using C = GqlSemanticCode;

[[noreturn]] void fail(C code, std::string message, const SourceSpan& span) {
  throw_gql_semantic(code, std::move(message), span);
}

// The result points into the scope's table, so it must be used before the bindings change. Names
// passed separately as extra names are not found here.
const GqlMutationBinding* find(const GqlMutationScope& scope, std::string_view name) {
  auto it = scope.bindings.find(name);
  return it == scope.bindings.end() ? nullptr : &it->second;
}

// True only for nodes and edges, the kinds whose metadata commit_assigned lists. A path or scalar
// alias gives false even when its origin is Created or Merged.
bool statement_made(const GqlMutationBinding& b) {
  return (b.origin == GqlBindingOrigin::Created || b.origin == GqlBindingOrigin::Merged) &&
         (b.kind == GqlAliasKind::Node || b.kind == GqlAliasKind::Edge);
}

// Resolves names and records parameters for a mutation, with allow_ fixed for the whole walk. The
// extra names travel as an argument instead, because a graph function must switch them off for its
// own argument alone. Since EXISTS is refused outright, the walk stays within one query level and
// a plain depth count bounds it.
class MutationExprChecker {
 public:
  MutationExprChecker(GqlMutationScope& scope, bool allow) : scope_(scope), allow_(allow) {}

  void check(const GqlExpr& e, const GqlNameSet* extra, uint32_t depth) {
    // The root is at depth 0, so a node at depth 512 still passes and one at 513 throws.
    check_gql_sema_depth(depth);
    const uint32_t d = depth + 1;
    std::visit(
        [&](const auto& n) {
          using N = std::decay_t<decltype(n)>;
          // The branches end without a catch-all: a literal passes untouched, and so would a node
          // kind added to the variant later.
          if constexpr (std::is_same_v<N, GqlExpr::Parameter>) {
            if (!scope_.params->contains(n.name)) {
              throw EngineError::gql_parameter(std::string(n.name), "GqlParamValue",
                                               fmt::format("missing parameter '${}'", n.name), e.span);
            }
            scope_.referenced_params.emplace(n.name);
            // try_emplace keeps an existing entry, so in `$x + $x` the recorded span is that of
            // the left one, which is walked first.
            scope_.param_spans.try_emplace(std::string(n.name), e.span);
          } else if constexpr (std::is_same_v<N, GqlExpr::Variable>) {
            if (const GqlMutationBinding* b = find(scope_, n.name)) {
              // The kind of the alias plays no part here, unlike in statement_made. Because a
              // property access walks its base through this branch, `a.name` with a created alias
              // a is refused as well when allow_ is false.
              if (!allow_ && (b->origin == GqlBindingOrigin::Created || b->origin == GqlBindingOrigin::Merged)) {
                fail(C::InvalidReturnExpression,
                     fmt::format("created or merged alias '{}' cannot be used as a mutation expression source "
                                 "before commit",
                                 n.name),
                     e.span);
              }
              return;
            }
            // Reached only for names without a binding, so an extra name cannot lift the refusal
            // of a created or merged alias of the same name.
            if (extra != nullptr && extra->contains(n.name)) return;
            fail(C::UnknownVariable, fmt::format("unknown variable '{}'", n.name), e.span);
          } else if constexpr (std::is_same_v<N, GqlExpr::Property>) {
            // Checking the base first reports an unknown or not yet usable alias ahead of any
            // complaint about the key.
            check(*n.base, extra, d);
            if (const auto* v = std::get_if<GqlExpr::Variable>(&n.base->node)) {
              const GqlMutationBinding* b = find(scope_, v->name);
              // An extra name has no binding and hence no kind, so only an alias known to be a
              // path is held to the path properties.
              if (b != nullptr && b->kind == GqlAliasKind::Path && !is_gql_path_property(n.key.name)) {
                fail(C::InvalidPropertyAccess, fmt::format("unsupported path property '{}'", n.key.name), n.key.span);
              }
            }
          } else if constexpr (std::is_same_v<N, GqlExpr::Unary> || std::is_same_v<N, GqlExpr::IsNull>) {
            check(*n.operand, extra, d);
          } else if constexpr (std::is_same_v<N, GqlExpr::Binary>) {
            check(*n.left, extra, d);
            check(*n.right, extra, d);
          } else if constexpr (std::is_same_v<N, GqlExpr::FunctionCall>) {
            function(n, extra, d);
          } else if constexpr (std::is_same_v<N, GqlExpr::Aggregate>) {
            // Refused on sight, without a look at the argument, so this error hides any other
            // inside the call.
            fail(C::InvalidReturnExpression,
                 "aggregate calls are not supported in mutation expressions or mutation RETURN", n.name_span);
          } else if constexpr (std::is_same_v<N, GqlExpr::Exists>) {
            fail(C::InvalidReturnExpression,
                 "EXISTS subqueries are not supported in mutation expressions or mutation RETURN", e.span);
          } else if constexpr (std::is_same_v<N, GqlExpr::Case>) {
            if (n.operand) check(**n.operand, extra, d);
            for (const GqlCaseBranch& b : n.branches) {
              check(b.when, extra, d);
              check(b.then, extra, d);
            }
            if (n.else_) check(**n.else_, extra, d);
          } else if constexpr (std::is_same_v<N, GqlExpr::List>) {
            for (const GqlExpr& i : n.items) check(i, extra, d);
          } else if constexpr (std::is_same_v<N, GqlExpr::Map>) {
            for (const GqlMapEntry& en : n.map.entries) check(en.value, extra, d);
          }
        },
        e.node);
  }

 private:
  // `depth` is already the level of the arguments, since check passes its own depth plus one.
  void function(const GqlExpr::FunctionCall& n, const GqlNameSet* extra, uint32_t depth) {
    const std::string lower = gql_lower_name(n.name.name);
    if (is_gql_graph_function(lower)) {
      if (n.arguments.size() != 1) {
        fail(C::InvalidReturnExpression, fmt::format("function '{}' expects exactly one argument", n.name.name),
             n.name.span);
      }
      const GqlExpr& arg = n.arguments[0];
      // Passing null hides the extra names, because the kind test below needs a real binding. The
      // origin rule still applies: with allow_ false, `id(a)` on a created alias fails here,
      // before its kind is compared.
      check(arg, nullptr, depth);
      const auto* v = std::get_if<GqlExpr::Variable>(&arg.node);
      if (v == nullptr) {
        fail(C::InvalidReturnExpression, fmt::format("function '{}' expects a bound alias argument", n.name.name),
             arg.span);
      }
      // Checked without extra names, so the argument is bound.
      check_gql_graph_argument_kind(lower, n.name.name, find(scope_, v->name)->kind, arg.span);
      return;
    }
    // A name in neither table cannot come from the parser; its arguments are checked as a
    // scalar call's.
    if (is_gql_scalar_function(lower)) {
      check_gql_function_arity(lower, n.name.name, n.name.span, n.arguments.size());
    }
    for (const GqlExpr& a : n.arguments) check(a, extra, depth);
  }

  GqlMutationScope& scope_;
  bool allow_;
};

// Tests whether an expression can be stored as a property, judging each operand and not just the
// final result: with n a node, `n IS NULL` is refused too. It does not resolve names or record
// parameters; that is the work of check_mutation_expression.
void property_value(const GqlMutationScope& scope, const GqlExpr& e, uint32_t depth) {
  check_gql_sema_depth(depth);
  const uint32_t d = depth + 1;
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, GqlExpr::Variable>) {
          const GqlMutationBinding* b = find(scope, n.name);
          // An unbound name passes here in silence. For a node n the message reads "Node alias 'n'
          // cannot be used as a property value"; scalar aliases are accepted.
          if (b != nullptr && b->kind != GqlAliasKind::Scalar) {
            fail(C::InvalidReturnExpression,
                 fmt::format("{} alias '{}' cannot be used as a property value", gql_alias_kind_name(b->kind), n.name),
                 e.span);
          }
        } else if constexpr (std::is_same_v<N, GqlExpr::Unary> || std::is_same_v<N, GqlExpr::IsNull>) {
          property_value(scope, *n.operand, d);
        } else if constexpr (std::is_same_v<N, GqlExpr::Binary>) {
          property_value(scope, *n.left, d);
          property_value(scope, *n.right, d);
        } else if constexpr (std::is_same_v<N, GqlExpr::FunctionCall>) {
          const std::string lower = gql_lower_name(n.name.name);
          // These four yield nodes or relationships. The other graph functions, such as id, labels
          // or node_ids, are let through.
          if (lower == "nodes" || lower == "relationships" || lower == "start_node" || lower == "end_node") {
            fail(C::InvalidReturnExpression,
                 fmt::format("function '{}' returns graph elements and cannot be used as a property value", n.name.name),
                 n.name.span);
          }
          // Arguments are walked only for scalar functions. In `id(n)` the argument is a node
          // alias and would be refused above, although the call itself is accepted; in
          // `size(nodes(p))` the walk does go in and refuses the inner call.
          if (is_gql_scalar_function(lower)) {
            for (const GqlExpr& a : n.arguments) property_value(scope, a, d);
          }
        } else if constexpr (std::is_same_v<N, GqlExpr::Aggregate>) {
          fail(C::InvalidReturnExpression, "aggregate functions cannot be used as property values", n.name_span);
        } else if constexpr (std::is_same_v<N, GqlExpr::Exists>) {
          fail(C::InvalidReturnExpression, "EXISTS subqueries cannot be used as property values", e.span);
        } else if constexpr (std::is_same_v<N, GqlExpr::Case>) {
          // Conditions are held to the same rule as results, so a bare node alias is refused in a
          // WHEN as well.
          if (n.operand) property_value(scope, **n.operand, d);
          for (const GqlCaseBranch& b : n.branches) {
            property_value(scope, b.when, d);
            property_value(scope, b.then, d);
          }
          if (n.else_) property_value(scope, **n.else_, d);
        } else if constexpr (std::is_same_v<N, GqlExpr::List>) {
          for (const GqlExpr& i : n.items) property_value(scope, i, d);
        } else if constexpr (std::is_same_v<N, GqlExpr::Map>) {
          for (const GqlMapEntry& en : n.map.entries) property_value(scope, en.value, d);
        }
        // Literals, parameters and property accesses are values as they stand.
      },
      e.node);
}

// The keys compare case-sensitively, and `from` and `to` count only on an edge: `e.from` is
// commit-assigned for an edge e, while `n.from` on a node is an ordinary property.
bool commit_assigned(GqlAliasKind kind, std::string_view key) {
  if (key == "id" || key == "created_at" || key == "updated_at") return true;
  return kind == GqlAliasKind::Edge && (key == "from" || key == "to");
}

// Refuses reads of values that exist only after the commit, for aliases this statement creates or
// merges. Aliases of any other origin may be read freely, and so may other properties of the made
// ones: `e.weight` passes where `e.created_at` fails.
void merge_action_reads(const GqlMutationScope& scope, const GqlExpr& e, uint32_t depth) {
  check_gql_sema_depth(depth);
  const uint32_t d = depth + 1;
  // Gives the binding only when the expression is a bare variable naming a created or merged node
  // or edge, and null otherwise, so both tests below need no origin check of their own.
  const auto made = [&](const GqlExpr& x) -> const GqlMutationBinding* {
    const auto* v = std::get_if<GqlExpr::Variable>(&x.node);
    if (v == nullptr) return nullptr;
    const GqlMutationBinding* b = find(scope, v->name);
    return b != nullptr && statement_made(*b) ? b : nullptr;
  };
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, GqlExpr::FunctionCall>) {
          // The empty test lets this walk run without the arity check having come first.
          // Lower-casing makes `ID(n)` count as well.
          if (gql_lower_name(n.name.name) == "id" && !n.arguments.empty()) {
            if (const GqlMutationBinding* b = made(n.arguments[0])) {
              fail(C::InvalidReturnExpression,
                   fmt::format("MERGE action expression cannot read commit-assigned id() from alias '{}' before commit",
                               b->name),
                   n.name.span);
            }
          }
          // Arguments of every function are walked, so `coalesce(n.created_at, 0)` is caught
          // through its first argument.
          for (const GqlExpr& a : n.arguments) merge_action_reads(scope, a, d);
        } else if constexpr (std::is_same_v<N, GqlExpr::Property>) {
          // A variable base is tested against the key and needs no descent, since a bare variable
          // reads no metadata. A compound base may hold a forbidden read deeper down, so it is
          // walked.
          if (std::holds_alternative<GqlExpr::Variable>(n.base->node)) {
            const GqlMutationBinding* b = made(*n.base);
            if (b != nullptr && commit_assigned(b->kind, n.key.name)) {
              fail(C::InvalidPropertyAccess,
                   fmt::format("MERGE action expression cannot read commit-assigned metadata '{}.{}' before commit",
                               b->name, n.key.name),
                   n.key.span);
            }
          } else {
            merge_action_reads(scope, *n.base, d);
          }
        } else if constexpr (std::is_same_v<N, GqlExpr::Unary> || std::is_same_v<N, GqlExpr::IsNull>) {
          merge_action_reads(scope, *n.operand, d);
        } else if constexpr (std::is_same_v<N, GqlExpr::Binary>) {
          merge_action_reads(scope, *n.left, d);
          merge_action_reads(scope, *n.right, d);
        } else if constexpr (std::is_same_v<N, GqlExpr::Case>) {
          if (n.operand) merge_action_reads(scope, **n.operand, d);
          for (const GqlCaseBranch& b : n.branches) {
            merge_action_reads(scope, b.when, d);
            merge_action_reads(scope, b.then, d);
          }
          if (n.else_) merge_action_reads(scope, **n.else_, d);
        } else if constexpr (std::is_same_v<N, GqlExpr::List>) {
          for (const GqlExpr& i : n.items) merge_action_reads(scope, i, d);
        } else if constexpr (std::is_same_v<N, GqlExpr::Map>) {
          for (const GqlMapEntry& en : n.map.entries) merge_action_reads(scope, en.value, d);
        }
        // Literals, parameters, variables, aggregates and EXISTS are not walked.
      },
      e.node);
}

}  // namespace

// `scope` is changed only by the parameter references it gains, and those noted before a throw
// remain. A null `extra_names` means that bindings alone resolve names.
void check_mutation_expression(GqlMutationScope& scope, const GqlExpr& expr, const GqlNameSet* extra_names,
                               bool allow_created_merged) {
  MutationExprChecker(scope, allow_created_merged).check(expr, extra_names, 0);
}

// Complements check_mutation_expression and does not replace it: a missing parameter or an unknown
// variable passes here.
void check_property_value_expression(const GqlMutationScope& scope, const GqlExpr& expr) {
  property_value(scope, expr, 0);
}

// Like the property value test, this reads the scope without changing it and starts its own depth
// count at 0. Unknown names are passed over, as they have no binding to judge.
void check_merge_action_reads(const GqlMutationScope& scope, const GqlExpr& expr) {
  merge_action_reads(scope, expr, 0);
}

}  // namespace quarvelle
