// The vocabulary every semantic check of a GQL statement shares: parameter values, alias kinds and
// bindings, the alias scope threaded from clause to clause, output columns and the reserved names.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/btree_map.h>
#include <absl/container/btree_set.h>

#include "core/engine_error.h"
#include "core/prop_value.h"
#include "gql/arena.h"

namespace quarvelle {

// A statement parameter has exactly the kinds of a property value.
using GqlParamValue = PropValue;
// Name (without "$") to value.
using GqlParamMap = std::map<std::string, GqlParamValue, std::less<>>;
using GqlParamSpans = std::map<std::string, SourceSpan, std::less<>>;
using GqlNameSet = absl::btree_set<std::string, std::less<>>;

enum class GqlAliasKind : uint8_t { Node, Edge, Path, Scalar };
// "Node", "Edge", "Path", "Scalar": the text messages print.
std::string_view gql_alias_kind_name(GqlAliasKind kind);

struct GqlAliasBinding {
  std::string name;
  SourceSpan span;  // of the identifier that bound it; the default span for hidden bindings
  bool visible = true;
  GqlAliasKind kind = GqlAliasKind::Node;

  bool operator==(const GqlAliasBinding&) const = default;
};

using GqlBindingMap = absl::btree_map<std::string, GqlAliasBinding, std::less<>>;

// Alias name (bytes) to its kind: what lowering and both evaluators know of a statement's aliases.
using GqlAliasKinds = absl::btree_map<std::string, GqlAliasKind, std::less<>>;

std::optional<GqlAliasKind> lookup_gql_alias_kind(const GqlAliasKinds& aliases, std::string_view name);
// The kinds of a binding table, hidden bindings included.
GqlAliasKinds gql_alias_kinds_of(const GqlBindingMap& bindings);

struct GqlOutputColumn {
  std::string name;
  SourceSpan span;
  GqlAliasKind kind = GqlAliasKind::Scalar;

  bool operator==(const GqlOutputColumn&) const = default;
};

// "__node", "__edge", and every name beginning with "__gql_" or "__qv_": the system's hidden
// bindings and internal columns. Byte-wise, case-sensitive.
bool is_reserved_gql_alias(std::string_view name);

// The deepest syntax tree the checks walk; the parser builds none deeper. A tree made by hand
// that is deeper is refused instead of recursing without bound.
inline constexpr uint32_t kGqlSemaMaxDepth = 512;
// Throws InvalidOperation when `depth` is past kGqlSemaMaxDepth.
void check_gql_sema_depth(uint32_t depth);

// Counts the analysis frames active on this thread that can nest (expressions and subqueries,
// across subquery boundaries, where each subquery's checks start afresh) and refuses to go past
// kGqlSemaMaxDepth, with the message of check_gql_sema_depth.
class GqlSemaNestingGuard {
 public:
  GqlSemaNestingGuard();
  ~GqlSemaNestingGuard();
  GqlSemaNestingGuard(const GqlSemaNestingGuard&) = delete;
  GqlSemaNestingGuard& operator=(const GqlSemaNestingGuard&) = delete;
};

// The aliases of one query level. A child scope (for a subquery or a UNION branch) sees every
// alias of the scope it starts from without copying them: it reads through to that scope, which
// stays unchanged while the child lives (subqueries are analysed while their enclosing level
// waits), and binds its own aliases locally. So a statement with many subqueries over many
// aliases costs no copy per subquery. A WITH replaces all bindings, after which the scope no
// longer reads through.
class GqlAliasScope {
 public:
  // A new statement scope: nothing bound, counter 0. `arena` holds the texts that checked records
  // make (the names of `*` expansions); both must outlive the scope and what is checked with it.
  GqlAliasScope(const GqlParamMap& params, GqlArena& arena) : params_(&params), arena_(&arena) {}

  // A child scope of `outer`: sees its aliases, the same parameters, counter 0, no parameter
  // references. `outer` must not change while the child is alive.
  static GqlAliasScope child_of(const GqlAliasScope& outer);
  // A scope holding what this one holds now, reading through to the same outer scope: the state
  // a query level started with, for its UNION branches.
  GqlAliasScope snapshot() const;

  GqlAliasScope(GqlAliasScope&&) = default;
  GqlAliasScope& operator=(GqlAliasScope&&) = default;

  const GqlParamMap& params() const { return *params_; }
  GqlArena& arena() const { return *arena_; }

  // The binding of `name`, hidden ones included, or null.
  const GqlAliasBinding* find(std::string_view name) const;
  bool is_bound(std::string_view name) const { return find(name) != nullptr; }

  // Visible alias names in binding order.
  std::vector<std::string> alias_names() const;
  size_t alias_count() const { return outer_count_ + names_.size(); }
  // Position of a name in alias_names(), or absent for a name not listed there.
  std::optional<size_t> alias_position(std::string_view name) const;
  // Every binding, hidden ones included (a scope that reads through lists the outer ones too;
  // a local binding hides nothing, since a name is bound once).
  GqlBindingMap bindings() const;

  // Binds a name that is not bound yet. `visible` names are appended to alias_names.
  void insert(GqlAliasBinding binding);
  // Forms "__gql_anon_node_{}" from the counter, skipping names already bound, and binds it
  // hidden as a Node. Returns the name.
  std::string bind_hidden_node();

  // What a WITH does: exactly `names` (visible, in order) with `bindings` are bound afterwards,
  // nothing read through. The counter and the parameter references stay.
  void replace(std::vector<std::string> names, GqlBindingMap bindings);

  // The number of local alias names, and the reordering of the names bound since `from` (a
  // count returned earlier): `order` lists them all, each once.
  size_t local_name_count() const { return names_.size(); }
  const std::vector<std::string>& local_names() const { return names_; }
  void reorder_local_names(size_t from, const std::vector<std::string>& order);

  // Parameter references of this level.
  void note_param(std::string_view name, const SourceSpan& span);
  // Adds the references of a finished subquery or branch: names to the set, and its
  // first-reference spans replace ours for the same names.
  void merge_params(const GqlNameSet& names, const GqlParamSpans& spans);
  const GqlNameSet& referenced_params() const { return referenced_params_; }
  const GqlParamSpans& param_spans() const { return param_spans_; }

  uint64_t hidden_name_counter = 0;

 private:
  GqlAliasScope() = default;
  void add_hidden_number(uint64_t n);

  const GqlParamMap* params_ = nullptr;
  GqlArena* arena_ = nullptr;
  const GqlAliasScope* outer_ = nullptr;
  size_t outer_count_ = 0;  // outer_->alias_count() when the child was made
  std::vector<std::string> names_;
  absl::btree_map<std::string, size_t, std::less<>> name_pos_;  // local name -> index in names_
  GqlBindingMap bindings_;
  // Hidden anonymous-node numbers bound locally, as runs [first, second) keyed by first, so that
  // the search for a free name jumps over a run at once.
  absl::btree_map<uint64_t, uint64_t> hidden_runs_;
  GqlNameSet referenced_params_;
  GqlParamSpans param_spans_;
};

// Binds a user alias: reserved names fail with "'{}' is reserved for internal GQL projection",
// bound names with "duplicate alias '{}'", both DuplicateAlias at the identifier's span.
void bind_gql_alias(GqlAliasScope& scope, std::string_view name, const SourceSpan& span, GqlAliasKind kind);

// Small builders of the semantic error.
[[noreturn]] void throw_gql_semantic(GqlSemanticCode code, std::string message, const SourceSpan& span);

}  // namespace quarvelle
