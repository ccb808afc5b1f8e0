// A bounded busy wait for hand-offs between two threads that usually take microseconds.
//
// A write request travels from the caller to the coordinator thread and its answer back. When
// either side is asleep on a condition variable, each hand-off is a futex wake of a parked thread,
// which on virtual machines costs tens of microseconds and was most of a small transaction's
// time. Each side therefore watches the other for a short while before it parks: a request that
// follows the previous answer closely, or an answer that comes quickly, is picked up without any
// thread being woken. The watch is bounded, and skipped on a single-core machine, where it would
// only delay the thread it waits for.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace quarvelle {

// How long a waiter watches before it parks: the idle coordinator watches for the next request
// (it burns a core meanwhile, so briefly), a caller for its answer (its thread has nothing else
// to do, so for about one small commit's time).
inline constexpr std::chrono::microseconds kHandoffSpin{50};
inline constexpr std::chrono::microseconds kAnswerSpin{200};
// The longest either side watches when the waits before took about that long: an answer that
// waits for one log sync, a request that follows its caller's staging of the next transaction.
// A wait that takes longer parks after the short watch, as above.
inline constexpr std::chrono::microseconds kLongAnswerSpin{1000};
inline constexpr std::chrono::microseconds kLongHandoffSpin{300};

inline bool handoff_spin_enabled() {
  static const bool enabled = std::thread::hardware_concurrency() > 1;
  return enabled;
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Polls `ready` until it holds or `budget` has passed; true when it held. The clock is read once
// every 64 polls, so a poll costs a relaxed load and a pause. Beyond the short watch the poller
// offers its core between rounds: on a busy machine the thread it waits for may be queued on
// that very core, and a watch that kept it would delay what it waits for.
template <typename Ready>
bool spin_until(Ready&& ready, std::chrono::microseconds budget = kHandoffSpin) {
  if (!handoff_spin_enabled()) return ready();
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + budget;
  const auto yielding = start + std::min(budget, kHandoffSpin);
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
      cpu_relax();
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return ready();
    if (now >= yielding) std::this_thread::yield();
  }
}

// How long waits of one kind took lately, so that a waiter whose answer comes about as soon as
// the last few did watches for it instead of parking: a parked thread costs its waker a futex call
// and itself a scheduler wake-up, which on virtual machines is tens of microseconds. Shared by
// the threads waiting that way; a lost update only skews a hint.
class WaitEstimate {
 public:
  // The watch for the next wait: a margin over the recent waits, at least `shortest`. Recent waits
  // beyond `longest` watch `shortest` only: they end parked anyway.
  std::chrono::microseconds budget(std::chrono::microseconds shortest,
                                   std::chrono::microseconds longest) const {
    const int64_t recent = recent_ns_.load(std::memory_order_relaxed);
    const auto want = std::chrono::microseconds(recent / 1000 + recent / 4000 + 20);
    if (want > longest) return shortest;
    return std::max(shortest, want);
  }
  // An average that follows the last few waits; a wait counts as at most kLongestNoted, so that
  // after one long wait (a large commit, an idle second) the short ones take over again soon.
  void note(std::chrono::nanoseconds waited) {
    const int64_t sample = std::min<int64_t>(waited.count(), kLongestNoted.count());
    const int64_t recent = recent_ns_.load(std::memory_order_relaxed);
    recent_ns_.store((recent * 3 + sample) / 4, std::memory_order_relaxed);
  }

 private:
  static constexpr std::chrono::nanoseconds kLongestNoted{std::chrono::milliseconds(4)};
  std::atomic<int64_t> recent_ns_{0};
};

}  // namespace quarvelle
