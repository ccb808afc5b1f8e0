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

#include <chrono>
#include <thread>

namespace quarvelle {

// How long a waiter watches before it parks: the idle coordinator watches for the next request
// (it burns a core meanwhile, so briefly), a caller for its answer (its thread has nothing else
// to do, so for about one small commit's time).
inline constexpr std::chrono::microseconds kHandoffSpin{50};
inline constexpr std::chrono::microseconds kAnswerSpin{200};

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
// every 64 polls, so a poll costs a relaxed load and a pause.
template <typename Ready>
bool spin_until(Ready&& ready, std::chrono::microseconds budget = kHandoffSpin) {
  if (!handoff_spin_enabled()) return ready();
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
      cpu_relax();
    }
    if (std::chrono::steady_clock::now() >= deadline) return ready();
  }
}

}  // namespace quarvelle
