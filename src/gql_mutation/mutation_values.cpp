/*
 * Turns evaluated row values into what a mutation may write, or throws an invalid-operation error.
 * Property values are rebuilt recursively, weights narrow to float, and epoch fields become signed
 * 64-bit integers. The functions keep no state between calls, so parts of a pass can convert
 * different rows side by side.
 */
#include "gql_mutation/mutation_values.h"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/engine_error.h"

namespace quarvelle {

// Each std::get index has to match the kind in its case, since a mismatch throws instead of
// converting. The one-pass property sets call this too and answer an EngineError from it by
// returning no result.
PropValue build_create_property_value(const GraphRowValue& v) {
  switch (v.kind()) {
    case RowKind::Null: return PropValue::null();
    case RowKind::Bool: return PropValue::boolean(std::get<1>(v.storage));
    case RowKind::Int: return PropValue::integer(std::get<2>(v.storage));
    case RowKind::UInt: return PropValue::uinteger(std::get<3>(v.storage));
    case RowKind::Float: {
      const double f = std::get<4>(v.storage);
      if (!std::isfinite(f)) throw EngineError::invalid_operation("GQL CREATE property floats must be finite");
      return PropValue::floating(f);
    }
    case RowKind::String: return PropValue::string(std::get<5>(v.storage));
    case RowKind::Bytes: return PropValue::bytes(std::get<6>(v.storage));
    case RowKind::List: {
      PropArray out;
      out.reserve(std::get<7>(v.storage).size());
      // Items go through the same rules, so one infinite float deep inside a nested list fails the
      // whole value.
      for (const GraphRowValue& item : std::get<7>(v.storage)) out.push_back(build_create_property_value(item));
      return PropValue::array(std::move(out));
    }
    case RowKind::Map: {
      PropertyMap out;
      out.reserve(std::get<8>(v.storage).size());
      for (const auto& [k, item] : std::get<8>(v.storage)) out.insert_or_assign(k, build_create_property_value(item));
      return PropValue::map(std::move(out));
    }
    // Node, edge, id and path kinds end up here, as would a kind added later, and the throw below
    // refuses them.
    default: break;
  }
  throw EngineError::invalid_operation("GQL CREATE properties cannot store graph elements or paths");
}

// Stops at the first graph value found; an empty list or map holds none.
bool row_value_holds_graph_kind(const GraphRowValue& v) {
  switch (v.kind()) {
    case RowKind::List:
      for (const GraphRowValue& item : std::get<7>(v.storage)) {
        if (row_value_holds_graph_kind(item)) return true;
      }
      return false;
    case RowKind::Map:
      for (const auto& [k, item] : std::get<8>(v.storage)) {
        if (row_value_holds_graph_kind(item)) return true;
      }
      return false;
    case RowKind::NodeId:
    case RowKind::EdgeId:
    case RowKind::Node:
    case RowKind::Edge:
    case RowKind::Path: return true;
    // A new graph kind must be listed above, or it would pass as a plain value.
    default: return false;
  }
}

GraphRowValue eval_mutation_operation_expr(GraphRowValue value) {
  if (row_value_holds_graph_kind(value)) {
    throw EngineError::invalid_operation("GQL CREATE operation expression cannot produce graph elements");
  }
  return value;
}

namespace {

float coerce_weight(const GraphRowValue& v, std::string_view clause, std::string_view name) {
  double d = 0;
  switch (v.kind()) {
    case RowKind::Int: d = static_cast<double>(std::get<2>(v.storage)); break;
    case RowKind::UInt: d = static_cast<double>(std::get<3>(v.storage)); break;
    case RowKind::Float: d = std::get<4>(v.storage); break;
    default: throw EngineError::invalid_operation(fmt::format("GQL {} {} must be a finite number", clause, name));
  }
  // Must come before the range check, because a NaN is not infinite and would get past that one.
  if (!std::isfinite(d)) throw EngineError::invalid_operation(fmt::format("GQL {} {} must be finite", clause, name));
  const float f = static_cast<float>(d);
  // A finite double can still overflow the narrower type: 1e39 becomes infinity and is refused,
  // while 1e-60 is accepted and rounds to zero.
  if (std::isinf(f)) throw EngineError::invalid_operation(fmt::format("GQL {} {} is out of f32 range", clause, name));
  return f;
}

}  // namespace

float coerce_create_weight(const GraphRowValue& v, std::string_view name) { return coerce_weight(v, "CREATE", name); }
float coerce_set_weight(const GraphRowValue& v, std::string_view name) { return coerce_weight(v, "SET", name); }

int64_t coerce_epoch_millis(const GraphRowValue& v, std::string_view clause, std::string_view name) {
  if (v.kind() == RowKind::Int) return std::get<2>(v.storage);
  if (v.kind() == RowKind::UInt) {
    const uint64_t u = std::get<3>(v.storage);
    // Compared as unsigned, before the cast: 9223372036854775807 passes and 9223372036854775808 is
    // refused rather than turning negative.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      throw EngineError::invalid_operation(fmt::format("GQL {} {} is out of i64 range", clause, name));
    }
    return static_cast<int64_t>(u);
  }
  // Floats land here even when whole, such as 5.0, and so does null.
  throw EngineError::invalid_operation(fmt::format("GQL {} {} must be an integer epoch millis value", clause, name));
}

}  // namespace quarvelle
