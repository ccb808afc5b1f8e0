// The aggregate functions of an aggregating Project stage: count, sum, avg, min, max and collect,
// each with its DISTINCT form. Numbers stay exact: an integer sum stays a 64-bit integer until a
// float arrives, an integer becomes a float only when the conversion is exact, and every float
// read or produced must be finite.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <span>

#include <absl/container/flat_hash_set.h>

#include "graph_row/expr.h"
#include "graph_row/row_value.h"

namespace quarvelle {

struct AggregateState {
  // What DISTINCT, min, max and collect keep besides the counters: made only for the aggregates
  // that keep it, so that a count's or a sum's state is a few words (a grouping holds one state
  // per group and aggregate).
  struct Kept {
    // Canonical keys of the values admitted so far (DISTINCT only). Only membership and the count
    // are ever read, so a hash set serves.
    absl::flat_hash_set<std::string> seen;
    std::optional<GraphExprValue> extreme;
    std::vector<GraphExprValue> collected;
  };
  GraphRowAggregateFunction function = GraphRowAggregateFunction::Count;
  bool distinct = false;
  // Sum: absent until the first value; Avg keeps its running sum in `float_sum`.
  enum class SumKind : uint8_t { Empty, Int, Float };
  SumKind sum_kind = SumKind::Empty;
  uint64_t count = 0;
  int64_t int_sum = 0;
  double float_sum = 0.0;
  // Present for DISTINCT, min, max and collect (see init_aggregate_state).
  std::unique_ptr<Kept> kept;
};

struct AggregateLimits {
  uint64_t max_groups = 0;
  uint64_t max_collect_items = 0;
};

AggregateState init_aggregate_state(GraphRowAggregateFunction function, bool distinct);

// Feeds one argument value (Null for count(*), which `star` marks): a null argument is skipped,
// DISTINCT admits each canonical value once.
void aggregate_step(AggregateState& state, GraphExprValue value, bool star, const AggregateLimits& limits);

// Feeds `rows` rows to a count(*) state at once, as `rows` calls of aggregate_step would.
void count_aggregate_rows(AggregateState& state, uint64_t rows);

// Feeds the float values `values` in order, as one aggregate_step call with each value as a
// Float would, without making a value for each.
void aggregate_float_values(AggregateState& state, std::span<const float> values, const AggregateLimits& limits);

struct AggregateCounters {
  uint64_t collect_items = 0;
  uint64_t distinct_keys = 0;
};

GraphExprValue finalize_aggregate(AggregateState& state, AggregateCounters& counters);

}  // namespace quarvelle
