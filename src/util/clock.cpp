#include "util/clock.h"

#include <atomic>
#include <chrono>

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

void set_fixed_clock_for_testing(std::optional<int64_t> ms) {
  g_fixed_ms.store(ms && *ms >= 0 ? *ms : kRunning, std::memory_order_relaxed);
}

}  // namespace quarvelle
