// A multi-producer channel with an optional capacity: senders block while it is full, the
// receiver blocks while it is empty. It disconnects when the last sender or the receiver goes
// away: a receive then drains what is left and reports the end, a send drops its value.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quarvelle {

namespace channel_detail {

template <typename T>
struct QueueState {
  explicit QueueState(size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> items;
  size_t capacity;  // 0: unbounded
  size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace channel_detail

template <typename T>
class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<channel_detail::QueueState<T>> state)
      : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  ChannelSender(const ChannelSender& other) : ChannelSender(other.state_) {}
  ChannelSender& operator=(const ChannelSender& other) {
    if (this != &other) *this = ChannelSender(other);
    return *this;
  }
  ChannelSender(ChannelSender&& other) noexcept : state_(std::move(other.state_)) {}
  ChannelSender& operator=(ChannelSender&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChannelSender() { reset(); }

  // Blocks while the channel is full; false (the value dropped) when the receiver is gone.
  bool send(T value) {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    state_->not_full.wait(lock, [&] {
      return !state_->receiver_alive || state_->capacity == 0 ||
             state_->items.size() < state_->capacity;
    });
    if (!state_->receiver_alive) return false;
    state_->items.push_back(std::move(value));
    state_->not_empty.notify_one();
    return true;
  }

  void reset() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    if (--state->senders == 0) state->not_empty.notify_all();
  }

 private:
  std::shared_ptr<channel_detail::QueueState<T>> state_;
};

template <typename T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  explicit ChannelReceiver(std::shared_ptr<channel_detail::QueueState<T>> state)
      : state_(std::move(state)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { reset(); }

  // Waits for a value; nothing once every sender is gone and the channel is empty.
  std::optional<T> receive() {
    std::unique_lock lock(state_->mutex);
    state_->not_empty.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    return pop_locked();
  }

  // A value if one is waiting; never blocks.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    return pop_locked();
  }

  // Every sender is gone and nothing is left.
  bool disconnected() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->items.empty();
  }

  // Gives the receiving end up: queued values are dropped and blocked senders released.
  void reset() {
    if (!state_) return;
    auto state = std::move(state_);
    std::deque<T> dropped;
    {
      std::lock_guard lock(state->mutex);
      state->receiver_alive = false;
      dropped.swap(state->items);
      state->not_full.notify_all();
    }
  }

 private:
  std::optional<T> pop_locked() {
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->items.front()));
    state_->items.pop_front();
    state_->not_full.notify_one();
    return value;
  }

  std::shared_ptr<channel_detail::QueueState<T>> state_;
};

// Capacity 0 makes the channel unbounded.
template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> bounded_channel(size_t capacity) {
  auto state = std::make_shared<channel_detail::QueueState<T>>(capacity);
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace quarvelle
