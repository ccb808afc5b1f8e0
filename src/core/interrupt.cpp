#include "core/interrupt.h"

#include <utility>

namespace quarvelle {

namespace detail {

namespace {
thread_local InterruptState tl_state;

int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

InterruptState& interrupt_state() noexcept { return tl_state; }

void poll_interrupt(InterruptState& state) {
  state.countdown = kInterruptCountdown;
  if (state.stopped) throw Interrupted();
  if (state.suspended > 0) return;
  const int64_t now = monotonic_ns();
  const int64_t interval = std::chrono::nanoseconds(kInterruptPollInterval).count();
  if (state.next_poll_ns == 0) {
    // The first look at the clock in this call: short calls never reach the poller.
    state.next_poll_ns = now + interval;
    return;
  }
  if (now < state.next_poll_ns) return;
  if (state.poller->stop_requested()) {
    state.stopped = true;
    throw Interrupted();
  }
  // Measured from after the poll: the poller may itself take a while (it waits for a lock).
  state.next_poll_ns = monotonic_ns() + interval;
}

}  // namespace detail

InterruptScope::InterruptScope(InterruptPoller* poller) noexcept
    : saved_(std::exchange(detail::tl_state, detail::InterruptState{})) {
  detail::tl_state.poller = poller;
  detail::tl_state.suspended = saved_.suspended;
}

InterruptScope::~InterruptScope() { detail::tl_state = saved_; }

bool interrupt_polling_active() noexcept {
  return detail::tl_state.poller != nullptr && detail::tl_state.suspended == 0;
}

bool interrupt_requested_now() {
  detail::InterruptState& state = detail::tl_state;
  if (state.stopped) return true;
  if (state.poller == nullptr || state.suspended > 0) return false;
  if (!state.poller->stop_requested()) return false;
  state.stopped = true;
  return true;
}

void suspend_interrupt_polling() noexcept { ++detail::tl_state.suspended; }

void resume_interrupt_polling() noexcept {
  if (detail::tl_state.suspended > 0) --detail::tl_state.suspended;
}

}  // namespace quarvelle
