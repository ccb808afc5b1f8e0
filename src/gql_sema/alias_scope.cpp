/*
 * Keeps the aliases bound in a GQL statement as a chain of scopes, each holding its own bindings
 * and a pointer to the scope around it. Lookups walk from the inner scope outwards and the first
 * match wins, while positions count outward names first. Visible aliases enter through
 * bind_gql_alias(), which rejects reserved and duplicate names before insert(). Hidden nodes get
 * generated names, with the numbers already used kept as runs. A nesting guard, counted per
 * thread, limits recursion.
 */
#include "gql_sema/alias_scope.h"

#include <algorithm>
#include <cassert>
#include <charconv>

#include <fmt/format.h>

namespace quarvelle {
namespace {

constexpr std::string_view kAnonPrefix = "__gql_anon_node_";

}  // namespace

std::string_view gql_alias_kind_name(GqlAliasKind kind) {
  switch (kind) {
    case GqlAliasKind::Node: return "Node";
    case GqlAliasKind::Edge: return "Edge";
    case GqlAliasKind::Path: return "Path";
    case GqlAliasKind::Scalar: return "Scalar";
  }
  return "Scalar";
}

// The "__gql_" test also covers kAnonPrefix, which keeps user aliases apart from the names
// bind_hidden_node() generates.
bool is_reserved_gql_alias(std::string_view name) {
  return name == "__node" || name == "__edge" || name.starts_with("__gql_") || name.starts_with("__qv_");
}

void check_gql_sema_depth(uint32_t depth) {
  // A depth equal to the limit still passes.
  if (depth > kGqlSemaMaxDepth) {
    throw EngineError::invalid_operation(
        fmt::format("GQL statement nesting exceeds the supported depth of {}", kGqlSemaMaxDepth));
  }
}

namespace {
thread_local uint32_t tl_nesting = 0;
}  // namespace

GqlSemaNestingGuard::GqlSemaNestingGuard() {
  // The check runs before the increment because a constructor that throws gets no destructor call:
  // raising the count first would leave it one too high on this thread.
  check_gql_sema_depth(tl_nesting + 1);
  ++tl_nesting;
}

GqlSemaNestingGuard::~GqlSemaNestingGuard() { --tl_nesting; }

void throw_gql_semantic(GqlSemanticCode code, std::string message, const SourceSpan& span) {
  throw EngineError::gql_semantic(code, std::move(message), span);
}

// The child keeps a plain pointer, so outer must outlive it and stay in place. outer_count_ is
// fixed here: with 3 outer aliases the child's first visible one gets position 3, and a visible
// alias added to outer later would make positions overlap. Parameter references noted in outer are
// not carried over.
GqlAliasScope GqlAliasScope::child_of(const GqlAliasScope& outer) {
  GqlAliasScope s;
  s.params_ = outer.params_;
  s.arena_ = outer.arena_;
  s.outer_ = &outer;
  s.outer_count_ = outer.alias_count();
  return s;
}

// Copies this level only and shares the same outer scope, which must outlive the copy as well.
// Noted parameter references and their spans are left out.
GqlAliasScope GqlAliasScope::snapshot() const {
  GqlAliasScope s;
  s.params_ = params_;
  s.arena_ = arena_;
  s.outer_ = outer_;
  s.outer_count_ = outer_count_;
  s.names_ = names_;
  s.name_pos_ = name_pos_;
  s.bindings_ = bindings_;
  s.hidden_runs_ = hidden_runs_;
  return s;
}

// The result points into the owning scope's map, so replace() on that scope invalidates it.
const GqlAliasBinding* GqlAliasScope::find(std::string_view name) const {
  for (const GqlAliasScope* s = this; s != nullptr; s = s->outer_) {
    auto it = s->bindings_.find(name);
    if (it != s->bindings_.end()) return &it->second;
  }
  return nullptr;
}

std::vector<std::string> GqlAliasScope::alias_names() const {
  std::vector<const GqlAliasScope*> chain;
  for (const GqlAliasScope* s = this; s != nullptr; s = s->outer_) chain.push_back(s);
  std::vector<std::string> out;
  out.reserve(alias_count());
  // Each level lists what the level above it listed when it was made, then its own names.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    out.insert(out.end(), (*it)->names_.begin(), (*it)->names_.end());
  }
  return out;
}

std::optional<size_t> GqlAliasScope::alias_position(std::string_view name) const {
  for (const GqlAliasScope* s = this; s != nullptr; s = s->outer_) {
    auto it = s->name_pos_.find(name);
    if (it != s->name_pos_.end()) return s->outer_count_ + it->second;
    // A hidden binding ends the search, so that an outer alias of the same name is not reported in
    // its place.
    if (s->bindings_.contains(name)) return std::nullopt;  // bound here, hidden
  }
  return std::nullopt;
}

GqlBindingMap GqlAliasScope::bindings() const {
  GqlBindingMap out;
  for (const GqlAliasScope* s = this; s != nullptr; s = s->outer_) {
    // emplace keeps an entry that is already there, so inner bindings win, as in find().
    for (const auto& [name, b] : s->bindings_) out.emplace(name, b);
  }
  return out;
}

void GqlAliasScope::insert(GqlAliasBinding binding) {
  assert(!is_bound(binding.name));
  if (binding.visible) {
    // Only visible aliases get a position, and it must be taken before the push: the size is then
    // the new name's index.
    name_pos_.emplace(binding.name, names_.size());
    names_.push_back(binding.name);
  }
  // The key is copied first because binding, with its name, is moved in the same call.
  std::string key = binding.name;
  bindings_.emplace(std::move(key), std::move(binding));
}

// Runs map a start to an end that is not included. With 0→3 and 4→6, adding 3 absorbs the run at 4
// and extends the first, leaving 0→6.
void GqlAliasScope::add_hidden_number(uint64_t n) {
  // Record n, joining the runs it touches.
  uint64_t last = n + 1;
  auto next = hidden_runs_.find(last);
  if (next != hidden_runs_.end()) {
    last = next->second;
    hidden_runs_.erase(next);
  }
  auto it = hidden_runs_.upper_bound(n);
  if (it != hidden_runs_.begin() && std::prev(it)->second >= n) {
    // The max keeps the end when n already lies inside the run: adding 2 to 0→6 must not shorten
    // it to 3.
    std::prev(it)->second = std::max(std::prev(it)->second, last);
  } else {
    hidden_runs_.emplace(n, last);
  }
}

std::string GqlAliasScope::bind_hidden_node() {
  // Users cannot write reserved names, so hidden names are bound only here (or handed in whole
  // by replace()), and the runs tell which counter values are taken: a taken run is passed in
  // one step instead of one name at a time.
  std::string name;
  while (true) {
    bool moved = true;
    // Repeats until a full pass moves nothing, since a jump in one scope can land in a run of a
    // scope already passed. With 4→6 here, 0→4 outside and the counter at 0, the first pass
    // reaches 4 and the second 6.
    while (moved) {
      moved = false;
      for (const GqlAliasScope* s = this; s != nullptr; s = s->outer_) {
        auto it = s->hidden_runs_.upper_bound(hidden_name_counter);
        if (it != s->hidden_runs_.begin() && std::prev(it)->second > hidden_name_counter) {
          hidden_name_counter = std::prev(it)->second;
          moved = true;
        }
      }
    }
    name = fmt::format("{}{}", kAnonPrefix, hidden_name_counter++);
    // insert() records no run, so a name that came in that way is caught here and the next number
    // is tried.
    if (!is_bound(name)) break;
  }
  add_hidden_number(hidden_name_counter - 1);
  // Left out of names_ and name_pos_: find() sees the node, but it has no position and is not
  // listed.
  bindings_.emplace(name, GqlAliasBinding{name, SourceSpan{}, false, GqlAliasKind::Node});
  return name;
}

void GqlAliasScope::replace(std::vector<std::string> names, GqlBindingMap bindings) {
  // Cut off from the outer scope, so positions start at 0 again.
  outer_ = nullptr;
  outer_count_ = 0;
  names_ = std::move(names);
  name_pos_.clear();
  for (size_t i = 0; i < names_.size(); ++i) name_pos_.emplace(names_[i], i);
  bindings_ = std::move(bindings);
  hidden_runs_.clear();
  for (const auto& [name, b] : bindings_) {
    if (!name.starts_with(kAnonPrefix)) continue;
    const std::string_view digits = std::string_view(name).substr(kAnonPrefix.size());
    uint64_t n = 0;
    const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The whole suffix must be a number that fits: "7" is recorded, "7x" is not.
    if (res.ec == std::errc() && res.ptr == digits.data() + digits.size() && !digits.empty()) add_hidden_number(n);
  }
}

// order must hold exactly the names from index from onwards, rearranged; otherwise name_pos_ keeps
// an outdated entry. For a, b, c with from 1 and order c, b, the result is a, c, b. Indexes are
// local, without outer_count_.
void GqlAliasScope::reorder_local_names(size_t from, const std::vector<std::string>& order) {
  assert(from + order.size() == names_.size());
  for (size_t i = 0; i < order.size(); ++i) {
    names_[from + i] = order[i];
    name_pos_[order[i]] = from + i;
  }
}

void GqlAliasScope::note_param(std::string_view name, const SourceSpan& span) {
  referenced_params_.emplace(name);
  // The first span noted for a parameter stays, whereas merge_params() lets the incoming span
  // replace it.
  param_spans_.try_emplace(std::string(name), span);
}

void GqlAliasScope::merge_params(const GqlNameSet& names, const GqlParamSpans& spans) {
  for (const std::string& n : names) referenced_params_.insert(n);
  for (const auto& [n, span] : spans) param_spans_.insert_or_assign(n, span);
}

void bind_gql_alias(GqlAliasScope& scope, std::string_view name, const SourceSpan& span, GqlAliasKind kind) {
  if (is_reserved_gql_alias(name)) {
    throw_gql_semantic(GqlSemanticCode::DuplicateAlias,
                       fmt::format("'{}' is reserved for internal GQL projection", name), span);
  }
  if (scope.is_bound(name)) {
    throw_gql_semantic(GqlSemanticCode::DuplicateAlias, fmt::format("duplicate alias '{}'", name), span);
  }
  scope.insert(GqlAliasBinding{std::string(name), span, true, kind});
}

std::optional<GqlAliasKind> lookup_gql_alias_kind(const GqlAliasKinds& aliases, std::string_view name) {
  auto it = aliases.find(name);
  if (it == aliases.end()) return std::nullopt;
  return it->second;
}

GqlAliasKinds gql_alias_kinds_of(const GqlBindingMap& bindings) {
  GqlAliasKinds out;
  // The end hint saves searching when names arrive in the result's own order; it affects cost, not
  // content.
  for (const auto& [name, binding] : bindings) out.emplace_hint(out.end(), name, binding.kind);
  return out;
}

}  // namespace quarvelle
