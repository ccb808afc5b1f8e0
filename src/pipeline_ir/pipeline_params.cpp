/*
 * Looks up the parameters a query refers to and charges their size against the request's limits.
 * check_param_budget walks one value and adds to totals owned by the caller, so one fresh
 * ParamBudgetTotals has to be passed along for all parameters of a request. The first excess
 * throws.
 */
#include "pipeline_ir/pipeline_params.h"

#include <limits>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "graph_row_ir/lowered_query.h"

namespace quarvelle {

namespace {

[[noreturn]] void fail(std::string message) { throw EngineError::invalid_operation(std::move(message)); }

// One limit applies both to the single piece and to the running total. With a limit of 10, pieces
// of 6 and 5 bytes each fit, but the second fails because 11 exceeds 10.
void budget_bytes(std::string_view name, std::string_view kind, uint64_t length, uint64_t limit, uint64_t& total) {
  if (length > limit) {
    fail(fmt::format("graph pipeline parameter '{}' {} is {} bytes, exceeding max_param_bytes {}", name, kind, length,
                     limit));
  }
  // The subtraction is tested first, because total + length could wrap around and appear small.
  if (length > std::numeric_limits<uint64_t>::max() - total || total + length > limit) {
    fail(fmt::format(
        "referenced graph pipeline parameters contain more than max_param_bytes={} total string/bytes/map-key bytes",
        limit));
  }
  total += length;
}

// Returns the depth to give the container's children. A top-level list enters with 0 and gets 1,
// so with max_ast_depth 1 the value [1] passes while [[1]] fails at the inner list with 2.
uint64_t budget_container(std::string_view name, std::string_view kind, uint64_t count, uint64_t depth,
                          const GraphPipelineOptions& o, ParamBudgetTotals& totals) {
  // Stays at the maximum instead of wrapping to 0, which would pass the depth test.
  const uint64_t d = depth == std::numeric_limits<uint64_t>::max() ? depth : depth + 1;
  if (d > o.max_ast_depth) {
    fail(fmt::format("graph pipeline parameter '{}' nested list/map depth exceeds max_ast_depth {}", name,
                     o.max_ast_depth));
  }
  if (count > o.max_literal_items) {
    fail(fmt::format("graph pipeline parameter '{}' {} contains {} items, exceeding max_literal_items {}", name, kind,
                     count, o.max_literal_items));
  }
  if (count > std::numeric_limits<uint64_t>::max() - totals.items || totals.items + count > o.max_literal_items) {
    fail(fmt::format("referenced graph pipeline parameters contain more than max_literal_items={} total list/map items",
                     o.max_literal_items));
  }
  // Nested containers count as items and so do their contents: [[1, 2], [3]] adds 2 + 2 + 1 = 5.
  totals.items += count;
  return d;
}

}  // namespace

// Only referenced names are looked up, so unused entries in `params` do not matter. The result
// follows the iteration order of `names`.
ReferencedParams check_pipeline_params(const ParamNameSet& names, const GraphParamMap& params) {
  ReferencedParams out;
  out.reserve(names.size());
  for (const auto& name : names) {
    const PropValue* v = params.find(name);
    if (v == nullptr) fail(fmt::format("graph pipeline expression references missing param '{}'", name));
    out.emplace_back(name, *v);
  }
  return out;
}

void check_param_budget(std::string_view name, const PropValue& value, const GraphPipelineOptions& options,
                        ParamBudgetTotals& totals) {
  // An explicit stack: a value nested as deep as the request allows is walked without recursion.
  struct Entry {
    const PropValue* value;
    uint64_t depth;
  };
  // Entries point into `value`, which is not modified during the walk, so the pointers stay valid.
  std::vector<Entry> stack{{&value, 0}};
  while (!stack.empty()) {
    const Entry e = stack.back();
    stack.pop_back();
    const PropValue& v = *e.value;
    switch (v.kind()) {
      case PropKind::String:
        budget_bytes(name, "string", v.as_string().size(), options.max_param_bytes, totals.bytes);
        break;
      case PropKind::Bytes:
        budget_bytes(name, "bytes", v.as_bytes().size(), options.max_param_bytes, totals.bytes);
        break;
      case PropKind::Array: {
        const auto& items = v.as_array();
        const uint64_t d = budget_container(name, "list", items.size(), e.depth, options, totals);
        // Pushed in reverse so that the first element is popped first and errors surface in list
        // order.
        for (auto it = items.rbegin(); it != items.rend(); ++it) stack.push_back({&*it, d});
        break;
      }
      case PropKind::Map: {
        const auto& map = v.as_map();
        const uint64_t d = budget_container(name, "map", map.size(), e.depth, options, totals);
        for (const auto& [key, item] : map) {
          // All keys are charged before any value is visited, so an oversized key is reported
          // ahead of a problem inside a value.
          budget_bytes(name, "map key", key.size(), options.max_param_bytes, totals.bytes);
        }
        for (const auto& [key, item] : map) stack.push_back({&item, d});
        break;
      }
      // Other kinds cost no bytes; they count only as items of the container that holds them.
      default: break;
    }
  }
}

void check_graph_row_param_budget(const GraphRowQuery& query, const GraphPipelineOptions& options) {
  const auto referenced = resolve_graph_row_params(query);
  // Shared by the whole loop, which makes the total limits apply across parameters and not to each
  // one alone.
  ParamBudgetTotals totals;
  for (const auto& [name, value] : referenced) check_param_budget(name, value, options, totals);
}

}  // namespace quarvelle
