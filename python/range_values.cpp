/*
 * Ties range requests to numeric property values through RangeDomain: text is parsed into a
 * domain, a Python number is converted as that domain demands, and a stored value is mapped back
 * to its domain by its kind.
 */
#include "range_values.h"

#include <cmath>

#include <fmt/format.h>

namespace quarvelle::py {

const char* range_domain_name(RangeDomain domain) {
  switch (domain) {
    case RangeDomain::Int: return "int";
    case RangeDomain::UInt: return "uint";
    case RangeDomain::Float: return "float";
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return "int";
}

RangeDomain parse_range_domain(std::string_view text) {
  if (text == "int") return RangeDomain::Int;
  if (text == "uint") return RangeDomain::UInt;
  if (text == "float") return RangeDomain::Float;
  throw_value_error(fmt::format(
      "Invalid range value type annotation '{}'. Must be 'int', 'uint', or 'float'.", text));
}

PropValue extract_range_value(PyObject* value, RangeDomain domain) {
  // bool is an int subclass: without this check True would silently be the bound 1.
  if (PyBool_Check(value)) throw_type_error("property range values must be numeric, not bool");
  // The domain, not the Python type, picks the stored kind: 5 becomes Int 5, UInt 5 or Float 5.0.
  switch (domain) {
    case RangeDomain::Int: return PropValue::integer(extract_i64(value));
    case RangeDomain::UInt: return PropValue::uinteger(extract_u64(value));
    case RangeDomain::Float: {
      double number = extract_f64(value);
      if (!std::isfinite(number)) throw_value_error("property range float values must be finite");
      return PropValue::floating(number);
    }
  }
  throw InternalFailure("unknown range domain");
}

RangeDomain check_range_value_kind(const PropValue& value, std::string_view context) {
  switch (value.kind()) {
    case PropKind::Int: return RangeDomain::Int;
    case PropKind::UInt: return RangeDomain::UInt;
    case PropKind::Float:
      // NaN and the infinities leave the switch here and end in the same error as a non-numeric
      // kind.
      if (std::isfinite(value.as_float())) return RangeDomain::Float;
      break;
    default: break;
  }
  throw_value_error(fmt::format("{} must use Int, UInt, or finite Float values", context));
}

}  // namespace quarvelle::py
