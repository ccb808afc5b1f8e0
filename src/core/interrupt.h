// Stopping a long call when its caller asks: the caller's thread installs a poller for the length
// of one call, and the loops that can run long (scans, merges, traversals, path searches, PageRank
// iterations, vector searches) call check_interrupt() at their natural steps. Most calls cost a
// thread-local countdown; every kInterruptCountdown steps the monotonic clock is read, and once
// kInterruptPollInterval has passed the poller is asked. When it says stop, the call ends with
// `Interrupted`, which its caller turns into whatever it was asked to stop for.
//
// Only the thread that installed a poller is ever stopped, and not while it runs work of the
// shared pool (the pool suspends polling there): a pool task may belong to another job, which an
// interruption of this call must not fail. The coordinator never polls a caller's poller: a
// caller waiting for its request asks its own and withdraws the request, which the coordinator
// honours only before the request changes anything, so a write is applied whole or not at all.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>

namespace quarvelle {

// Asked from the installing thread only, at most once per kInterruptPollInterval.
class InterruptPoller {
 public:
  virtual ~InterruptPoller() = default;
  // True ends the call in progress with Interrupted.
  virtual bool stop_requested() = 0;
};

// The end of a call its caller stopped. Not an EngineError: nothing was wrong with the data or
// the request, and the caller already knows why.
class Interrupted final : public std::exception {
 public:
  const char* what() const noexcept override { return "call interrupted"; }
};

inline constexpr uint32_t kInterruptCountdown = 64;
inline constexpr std::chrono::milliseconds kInterruptPollInterval{50};

namespace detail {

struct InterruptState {
  InterruptPoller* poller = nullptr;
  uint32_t countdown = kInterruptCountdown;
  uint32_t suspended = 0;     // > 0 while the thread runs work of the shared pool
  bool stopped = false;       // the poller said stop; every later check throws at once
  int64_t next_poll_ns = 0;   // 0: the clock has not been read yet in this call
};

InterruptState& interrupt_state() noexcept;
void poll_interrupt(InterruptState& state);

}  // namespace detail

// One step of a long loop. Throws Interrupted when the installed poller asks to stop.
inline void check_interrupt() {
  detail::InterruptState& state = detail::interrupt_state();
  if (state.poller == nullptr) return;
  if (--state.countdown != 0) return;
  detail::poll_interrupt(state);
}

// `steps` light steps at once, for a step whose cost is known up front (a filter of many
// branches judged on one record): polls as soon as they use up the countdown.
inline void check_interrupt(size_t steps) {
  detail::InterruptState& state = detail::interrupt_state();
  if (state.poller == nullptr) return;
  if (state.countdown > steps) {
    state.countdown -= static_cast<uint32_t>(steps);
    return;
  }
  detail::poll_interrupt(state);
}

// A coarse step (a batch of a few hundred records, one frontier level, one PageRank
// iteration): reads the clock at once, so that heavy steps are not counted down like light ones.
inline void check_interrupt_now() {
  detail::InterruptState& state = detail::interrupt_state();
  if (state.poller == nullptr) return;
  detail::poll_interrupt(state);
}

// For a thread that waits on work another thread does for it (a request handed to the
// coordinator): whether a poller is installed here, and asking it at once without throwing.
// Once it said stop, every later check_interrupt() of this call throws.
bool interrupt_polling_active() noexcept;
bool interrupt_requested_now();

// Installs `poller` on the calling thread for the scope's life; the previous one (a call made
// from inside a callback of another) comes back at the end.
class InterruptScope {
 public:
  explicit InterruptScope(InterruptPoller* poller) noexcept;
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
  ~InterruptScope();

 private:
  detail::InterruptState saved_;
};

// Suspends polling on this thread while it runs pool work (the pool's observer calls these).
void suspend_interrupt_polling() noexcept;
void resume_interrupt_polling() noexcept;

}  // namespace quarvelle
