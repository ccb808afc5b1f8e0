// The wall clock as the engine records it.
#pragma once

#include <cstdint>
#include <optional>

namespace quarvelle {

// Whole milliseconds since 1970-01-01 UTC; 0 for a clock set before it. Every time the engine
// stores (record times, deletion times, segment build times) comes from here.
int64_t current_unix_ms();

// Tests only: holds the clock at `ms` for the whole process (nullopt lets it run again), so that
// two runs of the same writes store the same bytes.
void set_fixed_clock_for_testing(std::optional<int64_t> ms);

}  // namespace quarvelle
