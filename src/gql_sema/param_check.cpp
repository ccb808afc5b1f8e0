/*
 * Walks the value of one referenced parameter after another and stops at the first that is missing
 * or breaks a limit. Strings, byte values and map keys add to a byte total, list elements and map
 * entries to an item total, and containers are checked for nesting. Both totals live in
 * check_gql_parameters and run on from one parameter to the next; ParamContext refers to them and
 * raises errors with the parameter's name and span.
 */
#include "gql_sema/param_check.h"

#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/bounds.h"

namespace quarvelle {
namespace {

// Built anew for each parameter, while the two totals refer to the caller's counters, so these
// const methods do change them.
struct ParamContext {
  const std::string& name;
  const SourceSpan& span;
  const GqlParamBudget& budget;
  uint64_t& total_bytes;
  uint64_t& total_items;

  [[noreturn]] void fail(std::string expected, std::string message) const {
    throw EngineError::gql_parameter(name, std::move(expected), std::move(message), span);
  }

  void bytes(uint64_t amount, std::string_view kind) const {
    const uint64_t limit = budget.max_param_bytes;
    const std::string expected = fmt::format("max_param_bytes <= {}", limit);
    if (amount > limit) {
      fail(expected, fmt::format("parameter '${}' {} is {} bytes, exceeding max_param_bytes of {}", name, kind, amount,
                                 limit));
    }
    // The subtraction guards the sum against wrapping round to a small number. With a limit of 100
    // and 60 bytes already counted, a 41-byte string passes the check above and fails here at 101.
    if (total_bytes > kMaxU64 - amount || total_bytes + amount > limit) {
      fail(expected, fmt::format("referenced GQL parameters contain more than max_param_bytes={} total "
                                 "string/bytes/map-key bytes",
                                 limit));
    }
    total_bytes += amount;
  }

  void items(uint64_t count, std::string_view kind) const {
    const uint64_t limit = budget.max_literal_items;
    const std::string expected = fmt::format("max_literal_items <= {}", limit);
    if (count > limit) {
      fail(expected, fmt::format("parameter '${}' {} contains {} items, exceeding max_literal_items of {}", name, kind,
                                 count, limit));
    }
    if (total_items > kMaxU64 - count || total_items + count > limit) {
      fail(expected,
           fmt::format("referenced GQL parameters contain more than max_literal_items={} total list/map items", limit));
    }
    total_items += count;
  }

  void depth(uint64_t d) const {
    if (d > budget.max_ast_depth) {
      fail(fmt::format("max_ast_depth <= {}", budget.max_ast_depth),
           fmt::format("parameter '${}' nested list/map depth exceeds max_ast_depth of {}", name, budget.max_ast_depth));
    }
  }
};

}  // namespace

void check_gql_parameters(std::span<const std::string> referenced, const GqlParamSpans& spans,
                          const GqlParamMap& params, const GqlParamBudget& budget) {
  uint64_t total_bytes = 0;
  uint64_t total_items = 0;
  // The walk keeps its own stack: a deeply nested value costs heap, never call depth.
  std::vector<std::pair<const PropValue*, uint64_t>> stack;
  for (const std::string& name : referenced) {
    const auto sp = spans.find(name);
    const SourceSpan span = sp == spans.end() ? SourceSpan{} : sp->second;
    const ParamContext ctx{name, span, budget, total_bytes, total_items};
    const auto it = params.find(name);
    if (it == params.end()) ctx.fail("GqlParamValue", fmt::format("missing parameter '${}'", name));
    stack.clear();
    // The parameter itself has depth 0, and a container is checked with the depth of its children.
    // For [[1]] the outer list gives 1 and the inner one 2, so a max_ast_depth of 1 refuses it.
    stack.emplace_back(&it->second, 0);
    while (!stack.empty()) {
      const auto [value, d] = stack.back();
      stack.pop_back();
      const uint64_t child_depth = d == kMaxU64 ? kMaxU64 : d + 1;
      const PropValue::Storage& v = value->storage();
      if (const auto* s = std::get_if<std::string>(&v)) {
        ctx.bytes(s->size(), "string");
      } else if (const auto* b = std::get_if<PropBytes>(&v)) {
        ctx.bytes(b->size(), "bytes");
      } else if (const auto* a = std::get_if<PropArray>(&v)) {
        ctx.depth(child_depth);
        ctx.items(a->size(), "list");
        // Pushed last to first so that elements are popped in list order. The count was checked
        // before, so an oversized list is refused before it fills the stack.
        for (auto rit = a->rbegin(); rit != a->rend(); ++rit) stack.emplace_back(&*rit, child_depth);
      } else if (const auto* m = std::get_if<PropertyMap>(&v)) {
        ctx.depth(child_depth);
        ctx.items(m->size(), "map");
        for (const auto& [key, val] : *m) {
          ctx.bytes(key.size(), "map key");
          stack.emplace_back(&val, child_depth);
        }
      }
    }
  }
}

}  // namespace quarvelle
