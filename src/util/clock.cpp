#include "util/clock.h"

#include <atomic>
#include <chrono>

#include <time.h>

namespace quarvelle {

namespace {
constexpr int64_t kRunning = -1;
std::atomic<int64_t> g_fixed_ms{kRunning};
}  // namespace

int64_t current_unix_ms() {
  const int64_t fixed = g_fixed_ms.load(std::memory_order_relaxed);
  if (fixed != kRunning) return fixed;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

int64_t unix_ms_not_after_now() {
  const int64_t fixed = g_fixed_ms.load(std::memory_order_relaxed);
  if (fixed != kRunning) return fixed;
  // The coarse clock is the precise one's base at its last update, both kept by the same
  // timekeeping step (a step of the clock moves both at once), so it is never ahead of it; the
  // conversion below is current_unix_ms's, which keeps that order.
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return 0;
  const int64_t ms = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  return ms < 0 ? 0 : ms;
}

void set_fixed_clock_for_testing(std::optional<int64_t> ms) {
  g_fixed_ms.store(ms && *ms >= 0 ? *ms : kRunning, std::memory_order_relaxed);
}

}  // namespace quarvelle
