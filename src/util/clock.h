// The wall clock as the engine records it.
#pragma once

#include <cstdint>
#include <optional>

namespace quarvelle {

// Whole milliseconds since 1970-01-01 UTC; 0 for a clock set before it. Every time the engine
// stores (record times, deletion times, segment build times) comes from here.
int64_t current_unix_ms();

// A time no later than what current_unix_ms gives at the same instant: the wall clock as of its
// last tick (a few milliseconds behind), which costs a fraction of the precise read. A reader
// whose answer is the same for every time from this one on, as far as the precise clock can
// be ahead of it, can take it for now. The fixed clock of the tests is returned as it is.
int64_t unix_ms_not_after_now();

// Tests only: holds the clock at `ms` for the whole process (nullopt lets it run again), so that
// two runs of the same writes store the same bytes.
void set_fixed_clock_for_testing(std::optional<int64_t> ms);

}  // namespace quarvelle
