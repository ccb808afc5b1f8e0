// A one-slot channel: one value travels from one sender to one receiver, once. The send never
// blocks (the slot is free by construction), so it may be done under another lock; the receiver
// waits until the value arrives or the sender is dropped without sending, which closes the channel.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "util/spin_wait.h"

namespace quarvelle {

namespace channel_detail {

template <typename T>
struct OneSlotState {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> value;
  bool closed = false;
  bool receiver_gone = false;
  // `closed`, readable without the mutex, so that the receiver can watch for the value briefly
  // before it parks.
  std::atomic<bool> arrived{false};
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
    std::lock_guard lock(state->mutex);
    state->closed = true;
    if (state->receiver_gone) return false;
    state->value.emplace(std::move(value));
    state->arrived.store(true, std::memory_order_release);
    state->ready.notify_one();
    return true;
  }

 private:
  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->closed = true;
    state->arrived.store(true, std::memory_order_release);
    state->ready.notify_one();
  }

  std::shared_ptr<channel_detail::OneSlotState<T>> state_;
};

template <typename T>
class OneSlotReceiver {
 public:
  OneSlotReceiver() = default;
  explicit OneSlotReceiver(std::shared_ptr<channel_detail::OneSlotState<T>> state)
      : state_(std::move(state)) {}
  OneSlotReceiver(OneSlotReceiver&&) noexcept = default;
  OneSlotReceiver& operator=(OneSlotReceiver&&) noexcept = default;
  OneSlotReceiver(const OneSlotReceiver&) = delete;
  OneSlotReceiver& operator=(const OneSlotReceiver&) = delete;
  ~OneSlotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->value.reset();
  }

  // Waits for the value; nothing when the sender was dropped without sending.
  std::optional<T> receive() {
    spin_until([&] { return state_->arrived.load(std::memory_order_acquire); }, kAnswerSpin);
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return state_->closed; });
    return std::exchange(state_->value, std::nullopt);
  }

  // Waits at most `timeout` for the value or the sender's end; true once either came.
  template <typename Rep, typename Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->ready.wait_for(lock, timeout, [&] { return state_->closed; });
  }

  // The value if it is already there; never waits.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->value, std::nullopt);
  }

 private:
  std::shared_ptr<channel_detail::OneSlotState<T>> state_;
};

template <typename T>
std::pair<OneSlotSender<T>, OneSlotReceiver<T>> one_slot_channel() {
  auto state = std::make_shared<channel_detail::OneSlotState<T>>();
  return {OneSlotSender<T>(state), OneSlotReceiver<T>(state)};
}

}  // namespace quarvelle
