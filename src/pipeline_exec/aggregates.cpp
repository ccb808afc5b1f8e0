/*
 * Folds a stream of values into one aggregate result (count, sum, average, min/max or a collected
 * list) and refuses input it cannot represent exactly or that leaves the finite range. A state is
 * built by init_aggregate_state, fed by aggregate_step or its bulk counterparts, and turned into a
 * value by finalize_aggregate, which moves results out of it. The state's function and distinct
 * flag pick the path at each step. Failures are thrown as invalid-operation errors, so a state
 * that has thrown holds only a partial result.
 */
#include "pipeline_exec/aggregates.h"

#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/bounds.h"
#include "core/engine_error.h"
#include "graph_row/sort_atom.h"
#include "pipeline_exec/pipeline_values.h"

namespace quarvelle {

namespace {

// Bound for converting UInt input to int64_t: a larger value has no signed counterpart, so sums
// test against it before they cast.
constexpr uint64_t kMaxSignedAsU64 = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Being noreturn lets switch branches end in this call without a return or break after it.
[[noreturn]] void fail_aggregate(std::string message) { throw EngineError::invalid_operation(std::move(message)); }

[[noreturn]] void not_finite(std::string_view context) {
  fail_aggregate(fmt::format("graph pipeline aggregate {} must be finite", context));
}

// Exact when the odd part of the magnitude has at most 53 significant bits.
bool magnitude_fits_double(uint64_t magnitude) {
  // Zero must leave early: countr_zero(0) is 64, and shifting a 64-bit value by 64 is undefined.
  if (magnitude == 0) return true;
  // Trailing zeros cost no precision because the exponent absorbs them. 2^53 + 1 is odd and 54
  // bits wide, so it is refused; 2^53 + 2 shifts down to 2^52 + 1, which has 53 bits, and passes.
  const uint64_t odd = magnitude >> std::countr_zero(magnitude);
  return std::bit_width(odd) <= 53;
}

// Negates in unsigned arithmetic because negating INT64_MIN as a signed value overflows; here it
// yields 2^63.
uint64_t magnitude_of(int64_t v) {
  return v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

double exact_int_to_double(int64_t v, std::string_view context) {
  if (!magnitude_fits_double(magnitude_of(v))) {
    fail_aggregate(fmt::format("{} cannot represent integer value exactly as float", context));
  }
  return static_cast<double>(v);
}

// Converts one input for avg, or for a sum that has already turned to floating point. `word`
// selects the rule as well as the message text: 2^63 is an exact double and passes for avg, but
// sum refuses it, since a sum takes no unsigned value above the signed maximum in any of its
// phases.
double aggregate_input_to_float(const GraphExprValue& value, std::string_view word) {
  switch (value.kind()) {
    case ExprKind::Int:
      return exact_int_to_double(value.as_int(), "graph pipeline aggregate integer input");
    case ExprKind::UInt: {
      const uint64_t u = value.as_uint();
      if (word == "sum") {
        if (u > kMaxSignedAsU64) fail_aggregate("graph pipeline sum unsigned value does not fit signed output");
        if (!magnitude_fits_double(u)) {
          fail_aggregate(fmt::format("{} cannot represent integer value exactly as float",
                                     "graph pipeline sum unsigned input"));
        }
      } else if (!magnitude_fits_double(u)) {
        fail_aggregate(fmt::format("{} cannot represent unsigned integer value exactly as float",
                                   "graph pipeline aggregate unsigned input"));
      }
      return static_cast<double>(u);
    }
    case ExprKind::Float:
      if (!std::isfinite(value.as_float())) not_finite("aggregate float input");
      return value.as_float();
    default:
      fail_aggregate(fmt::format("graph pipeline {} accepts numeric inputs only", word));
  }
}

bool is_number(const GraphExprValue& v) {
  return v.kind() == ExprKind::Int || v.kind() == ExprKind::UInt || v.kind() == ExprKind::Float;
}

// <0, 0, >0 between two min/max values of one domain; numbers compare exactly through their
// shared sort-key image, the one numeric order of the evaluation core.
int compare_extremes(const GraphExprValue& a, const GraphExprValue& b) {
  const bool an = is_number(a);
  const bool bn = is_number(b);
  if (an != bn) fail_aggregate("graph pipeline min/max cannot mix incompatible numeric and non-numeric domains");
  if (an) return compare_row_key_atoms(value_to_row_key_atom(a), value_to_row_key_atom(b));
  if (a.kind() != b.kind()) fail_aggregate("graph pipeline min/max cannot mix incompatible value domains");
  if (a.kind() == ExprKind::Bool) return static_cast<int>(a.as_bool()) - static_cast<int>(b.as_bool());
  const int c = a.as_string().compare(b.as_string());
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// The sum moves from Empty to Int or Float, and from Int to Float, but never back. Integers are
// added exactly until the first float arrives: 2, 3, 0.5 gives int_sum 5, then float_sum 5.5. From
// then on each integer must itself be exact as a double. The order of input can therefore decide
// whether a sum succeeds.
void sum_step(AggregateState& s, const GraphExprValue& value) {
  switch (s.sum_kind) {
    case AggregateState::SumKind::Empty:
      switch (value.kind()) {
        case ExprKind::Int:
          s.int_sum = value.as_int();
          s.sum_kind = AggregateState::SumKind::Int;
          return;
        case ExprKind::UInt:
          if (value.as_uint() > kMaxSignedAsU64) fail_aggregate("graph pipeline sum unsigned value does not fit signed output");
          s.int_sum = static_cast<int64_t>(value.as_uint());
          s.sum_kind = AggregateState::SumKind::Int;
          return;
        case ExprKind::Float:
          if (!std::isfinite(value.as_float())) not_finite("sum input");
          s.float_sum = value.as_float();
          s.sum_kind = AggregateState::SumKind::Float;
          return;
        default:
          fail_aggregate(fmt::format("graph pipeline {} accepts numeric inputs only", "sum"));
      }
    case AggregateState::SumKind::Int: {
      int64_t add = 0;
      switch (value.kind()) {
        case ExprKind::Int:
          add = value.as_int();
          break;
        case ExprKind::UInt:
          if (value.as_uint() > kMaxSignedAsU64) fail_aggregate("graph pipeline sum unsigned value does not fit signed output");
          add = static_cast<int64_t>(value.as_uint());
          break;
        case ExprKind::Float: {
          // The integer total so far must convert without rounding; a total of 2^53 + 1 fails here
          // even if the float being added is 0.0.
          const double base = exact_int_to_double(s.int_sum, "graph pipeline sum integer input");
          if (!std::isfinite(value.as_float())) not_finite("sum input");
          const double next = base + value.as_float();
          if (!std::isfinite(next)) not_finite("sum result");
          s.float_sum = next;
          s.sum_kind = AggregateState::SumKind::Float;
          return;
        }
        default:
          fail_aggregate(fmt::format("graph pipeline {} accepts numeric inputs only", "sum"));
      }
      int64_t next = 0;
      // The result goes to a local first, so int_sum keeps its last valid total when the addition
      // overflows.
      if (__builtin_add_overflow(s.int_sum, add, &next)) fail_aggregate("graph pipeline sum overflow");
      s.int_sum = next;
      return;
    }
    case AggregateState::SumKind::Float: {
      const double next = s.float_sum + aggregate_input_to_float(value, "sum");
      if (!std::isfinite(next)) not_finite("sum result");
      s.float_sum = next;
      return;
    }
  }
}

}  // namespace

// `kept` is allocated only for states that need a set of seen keys, an extreme or a list; plain
// count, sum and avg leave it null. The other functions dereference it without a check, so this
// condition must cover every use of it.
AggregateState init_aggregate_state(GraphRowAggregateFunction function, bool distinct) {
  AggregateState s;
  s.function = function;
  s.distinct = distinct;
  if (distinct || function == GraphRowAggregateFunction::Min || function == GraphRowAggregateFunction::Max ||
      function == GraphRowAggregateFunction::Collect) {
    s.kept = std::make_unique<AggregateState::Kept>();
  }
  return s;
}

void count_aggregate_rows(AggregateState& s, uint64_t rows) {
  // Subtracting from the maximum cannot wrap, whereas count + rows could. With count at the
  // maximum less 2, adding 2 rows passes and 3 fails.
  if (kMaxU64 - s.count < rows) fail_aggregate("graph pipeline count overflow");
  s.count += rows;
}

void aggregate_float_values(AggregateState& s, std::span<const float> values, const AggregateLimits& limits) {
  size_t i = 0;
  if (!s.distinct && s.function == GraphRowAggregateFunction::Sum) {
    // A float sum adds each finite value and checks each partial sum, as sum_step does; the
    // first value and an integer sum before it take the ordinary step.
    for (; i < values.size() && s.sum_kind != AggregateState::SumKind::Float; ++i) {
      // Runs at most once for a finite value, since any float input turns the sum to Float; it
      // does not run if the sum is Float already. If `values` is empty, the code below writes
      // float_sum back unchanged.
      sum_step(s, GraphExprValue::floating(static_cast<double>(values[i])));
    }
    double sum = s.float_sum;
    for (; i < values.size(); ++i) {
      const double v = static_cast<double>(values[i]);
      if (!std::isfinite(v)) {
        // The running total lives in a local, so it is stored before the throw to leave the state
        // as value-by-value steps would.
        s.float_sum = sum;
        not_finite("aggregate float input");
      }
      const double next = sum + v;
      if (!std::isfinite(next)) {
        s.float_sum = sum;
        not_finite("sum result");
      }
      sum = next;
    }
    s.float_sum = sum;
    return;
  }
  for (; i < values.size(); ++i) {
    // Distinct sums and the other functions need the key set, the limits or their own checks, so
    // they take the full step for each value.
    aggregate_step(s, GraphExprValue::floating(static_cast<double>(values[i])), false, limits);
  }
}

void aggregate_step(AggregateState& s, GraphExprValue value, bool star, const AggregateLimits& limits) {
  // Nulls leave before the distinct check, so they use up no key and are neither counted nor
  // collected. With `star` set, a null goes on and counts as a row.
  if (!star && value.is_null()) return;
  if (s.distinct) {
    std::string key;
    append_canonical_key_value(key, value);
    // Repeats return before the limit test, so a full set still accepts values it has seen. With
    // max_groups 2, the inputs 1, 2, 1 pass and a further 3 throws.
    if (s.kept->seen.contains(key)) return;
    if (s.kept->seen.size() >= limits.max_groups) {
      fail_aggregate(fmt::format("graph pipeline aggregate DISTINCT exceeded max_groups {}", limits.max_groups));
    }
    s.kept->seen.insert(std::move(key));
  }
  switch (s.function) {
    case GraphRowAggregateFunction::Count:
      if (s.count == kMaxU64) fail_aggregate("graph pipeline count overflow");
      ++s.count;
      return;
    case GraphRowAggregateFunction::Sum:
      sum_step(s, value);
      return;
    case GraphRowAggregateFunction::Avg: {
      // Avg keeps its total in float_sum and its divisor in count. Both checks come before either
      // write, so the two stay in step when an input is refused.
      const double next = aggregate_input_to_float(value, "avg") + s.float_sum;
      if (!std::isfinite(next)) not_finite("avg result");
      if (s.count == kMaxU64) fail_aggregate("graph pipeline avg count overflow");
      s.float_sum = next;
      ++s.count;
      return;
    }
    case GraphRowAggregateFunction::Min:
    case GraphRowAggregateFunction::Max: {
      const ExprKind k = value.kind();
      // Checked before the value can be stored, so a NaN or infinity never becomes the extreme
      // that later values are compared with.
      if (k == ExprKind::Float && !std::isfinite(value.as_float())) not_finite("min/max input");
      if (k != ExprKind::Bool && k != ExprKind::String && !is_number(value)) {
        fail_aggregate("graph pipeline min/max support numeric, string, and bool inputs only");
      }
      if (!s.kept->extreme) {
        s.kept->extreme = std::move(value);
        return;
      }
      const int c = compare_extremes(value, *s.kept->extreme);
      // The comparison is strict, so on a tie the earlier value stays, along with its kind.
      if (s.function == GraphRowAggregateFunction::Min ? c < 0 : c > 0) s.kept->extreme = std::move(value);
      return;
    }
    case GraphRowAggregateFunction::Collect:
      // Stages can collect collected lists again: the nesting that every later walk relies on is
      // checked where it grows.
      if (value_nesting(value) >= kMaxGraphValueNesting) {
        // A value already at the limit is refused because the resulting list wraps one more level
        // around it.
        fail_aggregate(fmt::format("graph row value nesting exceeds {} levels", kMaxGraphValueNesting));
      }
      if (s.kept->collected.size() >= limits.max_collect_items) {
        fail_aggregate(fmt::format("graph pipeline collect exceeded max_collect_items {}", limits.max_collect_items));
      }
      s.kept->collected.push_back(std::move(value));
      return;
  }
}

// Call once per state: the extreme and the collected list are moved out. With no input, count
// gives 0, collect an empty list, and the others a default value.
GraphExprValue finalize_aggregate(AggregateState& s, AggregateCounters& counters) {
  if (s.distinct) counters.distinct_keys = saturating_add(counters.distinct_keys, s.kept->seen.size());
  switch (s.function) {
    case GraphRowAggregateFunction::Count:
      return GraphExprValue::uinteger(s.count);
    case GraphRowAggregateFunction::Sum:
      switch (s.sum_kind) {
        case AggregateState::SumKind::Empty: return {};
        case AggregateState::SumKind::Int: return GraphExprValue::integer(s.int_sum);
        case AggregateState::SumKind::Float: return GraphExprValue::floating(s.float_sum);
      }
      return {};
    case GraphRowAggregateFunction::Avg: {
      if (s.count == 0) return {};
      // The divisor must be exact too; the zero case has returned above, so the division is by at
      // least 1.
      if (!magnitude_fits_double(s.count)) {
        fail_aggregate(fmt::format("{} cannot represent unsigned integer value exactly as float", "graph pipeline avg count"));
      }
      const double avg = s.float_sum / static_cast<double>(s.count);
      if (!std::isfinite(avg)) not_finite("avg result");
      return GraphExprValue::floating(avg);
    }
    case GraphRowAggregateFunction::Min:
    case GraphRowAggregateFunction::Max:
      return s.kept->extreme ? std::move(*s.kept->extreme) : GraphExprValue{};
    case GraphRowAggregateFunction::Collect:
      // The size is read before the next line moves the list away.
      counters.collect_items = saturating_add(counters.collect_items, s.kept->collected.size());
      return GraphExprValue::list(std::move(s.kept->collected));
  }
  return {};
}

}  // namespace quarvelle
