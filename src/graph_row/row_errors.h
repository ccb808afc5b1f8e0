// The errors the graph-row evaluation files raise.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/engine_error.h"

namespace quarvelle {

[[noreturn]] inline void fail(std::string message) {
  throw EngineError::invalid_operation(std::move(message));
}

// A cursor text that does not decode or does not match its request.
[[noreturn]] inline void bad(std::string message) {
  throw EngineError::invalid_cursor(std::move(message));
}

[[noreturn]] inline void fail_numeric() {
  fail("graph row numeric operators require numeric or null operands");
}

[[noreturn]] inline void fail_finite(std::string_view label) {
  fail(fmt::format("{} must be finite", label));
}

}  // namespace quarvelle
