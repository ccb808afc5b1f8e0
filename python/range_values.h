// The numeric domains of property range finds: the domain text of a request, the Python value
// of a bound or cursor in that domain, and the domain of a stored value.
#pragma once

#include <string_view>

#include "binding.h"
#include "core/prop_value.h"

namespace quarvelle::py {

enum class RangeDomain : uint8_t { Int, UInt, Float };
const char* range_domain_name(RangeDomain domain);  // "int", "uint", "float"

// Exact, case-sensitive; any other text is a ValueError naming it.
RangeDomain parse_range_domain(std::string_view text);
// An Int, UInt or finite Float of the domain's kind; a float-domain value is always stored as
// Float, even when given as a Python int. A bool is refused whatever the domain.
PropValue extract_range_value(PyObject* value, RangeDomain domain);
// The domain of a stored bound or cursor value; `context` names the object in the error.
RangeDomain check_range_value_kind(const PropValue& value, std::string_view context);

}  // namespace quarvelle::py
