// A one-slot channel: one value travels from one sender to one receiver, once. The send never
// blocks (the slot is free by construction), so it may be done under another lock; the receiver
// waits until the value arrives or the sender is dropped without sending, which closes the channel.
//
// The hand-off is one atomic state word. The receiver watches it for a short while before it
// parks (see spin_wait.h) and says so in the word when it does; the sender wakes it only then,
// so an answer that comes while the receiver still watches costs no lock and no futex call.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "util/spin_wait.h"

namespace quarvelle {

namespace channel_detail {

template <typename T>
struct OneSlotState {
  // Bits of `word`. Each is set once, by one side, with a read-modify-write, so that of two
  // sides setting theirs the later one always sees the earlier: the sender that finds
  // kReceiverParked wakes the receiver, the receiver that finds kClosed never parks, and of
  // kClosed and kReceiverGone whoever sets the second drops the value.
  static constexpr uint32_t kClosed = 1;          // the value (if any) is in place; set by the sender
  static constexpr uint32_t kReceiverParked = 2;  // the receiver sleeps, or is about to, on `ready`
  static constexpr uint32_t kReceiverGone = 4;    // the receiver will never look again

  std::atomic<uint32_t> word{0};
  // Written by the sender before it sets kClosed, read by the receiver only after it saw kClosed.
  std::optional<T> value;
  // Only for parking: `ready` is waited on and notified under it.
  std::mutex mutex;
  std::condition_variable ready;

  bool closed() const { return (word.load(std::memory_order_acquire) & kClosed) != 0; }

  // Sets kClosed; the previous word.
  uint32_t close() {
    const uint32_t before = word.fetch_or(kClosed, std::memory_order_acq_rel);
    if ((before & kReceiverParked) != 0) {
      // Taking the mutex orders the notification after the receiver's wait has begun.
      std::lock_guard lock(mutex);
      ready.notify_one();
    }
    return before;
  }
};

}  // namespace channel_detail

template <typename T>
class OneSlotSender {
 public:
  OneSlotSender() = default;
  explicit OneSlotSender(std::shared_ptr<channel_detail::OneSlotState<T>> state)
      : state_(std::move(state)) {}
  OneSlotSender(OneSlotSender&&) noexcept = default;
  OneSlotSender& operator=(OneSlotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneSlotSender(const OneSlotSender&) = delete;
  OneSlotSender& operator=(const OneSlotSender&) = delete;
  ~OneSlotSender() { close(); }

  explicit operator bool() const { return state_ != nullptr; }

  // Delivers the value; returns false (dropping it) when the receiver has gone away. Sending uses
  // the sender up.
  bool send(T value) {
    if (!state_) return false;
    auto state = std::move(state_);
    using S = channel_detail::OneSlotState<T>;
    if ((state->word.load(std::memory_order_acquire) & S::kReceiverGone) != 0) {
      state->close();
      return false;
    }
    state->value.emplace(std::move(value));
    if ((state->close() & S::kReceiverGone) != 0) {
      state->value.reset();
      return false;
    }
    return true;
  }

 private:
  void close() {
    if (!state_) return;
    state_->close();
    state_.reset();
  }

  std::shared_ptr<channel_detail::OneSlotState<T>> state_;
};

template <typename T>
class OneSlotReceiver {
  using S = channel_detail::OneSlotState<T>;

 public:
  OneSlotReceiver() = default;
  explicit OneSlotReceiver(std::shared_ptr<S> state) : state_(std::move(state)) {}
  OneSlotReceiver(OneSlotReceiver&&) noexcept = default;
  OneSlotReceiver& operator=(OneSlotReceiver&&) noexcept = default;
  OneSlotReceiver(const OneSlotReceiver&) = delete;
  OneSlotReceiver& operator=(const OneSlotReceiver&) = delete;
  ~OneSlotReceiver() {
    if (!state_) return;
    if ((state_->word.fetch_or(S::kReceiverGone, std::memory_order_acq_rel) & S::kClosed) != 0) {
      state_->value.reset();
    }
  }

  // Waits for the value, watching for it `spin` long before it parks; nothing when the sender
  // was dropped without sending.
  std::optional<T> receive(std::chrono::microseconds spin = kAnswerSpin) {
    if (!watch(spin)) {
      std::unique_lock lock = park();
      state_->ready.wait(lock, [&] { return state_->closed(); });
    }
    return std::exchange(state_->value, std::nullopt);
  }

  // Waits at most `timeout` for the value or the sender's end; true once either came.
  template <typename Rep, typename Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    const auto budget = std::chrono::duration_cast<std::chrono::microseconds>(timeout);
    if (watch(std::min(budget, kAnswerSpin))) return true;
    if (budget <= kAnswerSpin) return false;
    std::unique_lock lock = park();
    return state_->ready.wait_for(lock, timeout - kAnswerSpin, [&] { return state_->closed(); });
  }

  // The value if it is already there; never waits.
  std::optional<T> try_receive() {
    if (!state_->closed()) return std::nullopt;
    return std::exchange(state_->value, std::nullopt);
  }

 private:
  bool watch(std::chrono::microseconds budget) {
    return spin_until([&] { return state_->closed(); }, budget);
  }

  // Announces the receiver asleep; the caller then waits on `ready` under the returned lock,
  // checking `closed()` first (a sender that closed before the announcement does not notify).
  std::unique_lock<std::mutex> park() {
    std::unique_lock lock(state_->mutex);
    state_->word.fetch_or(S::kReceiverParked, std::memory_order_acq_rel);
    return lock;
  }

  std::shared_ptr<S> state_;
};

template <typename T>
std::pair<OneSlotSender<T>, OneSlotReceiver<T>> one_slot_channel() {
  auto state = std::make_shared<channel_detail::OneSlotState<T>>();
  return {OneSlotSender<T>(state), OneSlotReceiver<T>(state)};
}

}  // namespace quarvelle
