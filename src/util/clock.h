// The wall clock as the engine records it.
#pragma once

#include <chrono>
#include <cstdint>

namespace quarvelle {

// Whole milliseconds since 1970-01-01 UTC; 0 for a clock set before it.
inline int64_t current_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

}  // namespace quarvelle
