#include "segment/background_sink.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <utility>
#include <vector>

namespace quarvelle {

// What the producer and the sink's threads share besides the queues: the consumers' first
// error and the spent chunks, which come back to be filled again instead of new memory being
// touched.
struct BackgroundSink::State {
  std::mutex mutex;
  std::exception_ptr error;
  std::vector<ByteBuffer> spare;
  // Set by finish() before the queues close: the stream is whole, not abandoned.
  std::atomic<bool> completed{false};
};

BackgroundSink::BackgroundSink(std::function<void(ByteSpan)> consume, size_t max_queued,
                               std::string_view name)
    : state_(std::make_shared<State>()) {
  lanes_.reserve(1);
  lanes_.push_back(start_lane(std::move(consume), max_queued, name));
}

BackgroundSink::BackgroundSink(std::function<void(ByteSpan)> consume,
                               std::function<void(ByteSpan)> beside, size_t max_queued,
                               std::string_view consume_name, std::string_view beside_name,
                               std::function<void()> consume_end)
    : state_(std::make_shared<State>()) {
  lanes_.reserve(2);
  lanes_.push_back(start_lane(std::move(consume), max_queued, consume_name, std::move(consume_end)));
  lanes_.push_back(start_lane(std::move(beside), max_queued, beside_name));
}

BackgroundSink::Lane BackgroundSink::start_lane(std::function<void(ByteSpan)> consume,
                                                size_t max_queued, std::string_view name,
                                                std::function<void()> at_end) {
  auto [tx, rx] = bounded_channel<std::shared_ptr<Chunk>>(max_queued);
  auto receiver = std::make_shared<ChannelReceiver<std::shared_ptr<Chunk>>>(std::move(rx));
  Lane lane;
  lane.queue = std::move(tx);
  lane.thread = EngineThread::spawn([state = state_, receiver, consume = std::move(consume),
                                     at_end = std::move(at_end)] {
    while (std::optional<std::shared_ptr<Chunk>> received = receiver->receive()) {
      Chunk& chunk = **received;
      const bool borrowed = !chunk.borrowed.empty();
      try {
        consume(borrowed ? chunk.borrowed : ByteSpan(chunk.owned));
      } catch (...) {
        std::lock_guard lock(state->mutex);
        if (!state->error) state->error = std::current_exception();
        return;  // dropping the receiver releases a producer waiting to send
      }
      if (chunk.source) {
        release(*chunk.source, *chunk.home);
      } else if (!borrowed) {
        release(chunk, *state);
      }
    }
    if (!at_end || !state->completed.load(std::memory_order_acquire)) return;
    try {
      at_end();
    } catch (...) {
      std::lock_guard lock(state->mutex);
      if (!state->error) state->error = std::current_exception();
    }
  }, name);
  return lane;
}

void BackgroundSink::release(Chunk& chunk, State& home) {
  if (chunk.left.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  chunk.owned.clear();
  std::lock_guard lock(home.mutex);
  home.spare.push_back(std::move(chunk.owned));
}

BackgroundSink::~BackgroundSink() {
  try {
    end_lanes(false);
  } catch (...) {  // NOLINT: an abandoned stream has nobody left to report to
  }
}

bool BackgroundSink::has_error() const {
  std::lock_guard lock(state_->mutex);
  return state_->error != nullptr;
}

void BackgroundSink::rethrow_error() {
  std::lock_guard lock(state_->mutex);
  if (state_->error) std::rethrow_exception(state_->error);
}

void BackgroundSink::update(ByteSpan bytes) {
  while (!bytes.empty()) {
    if (current_.capacity() < kChunkBytes) current_.reserve(kChunkBytes);
    const size_t take = std::min(bytes.size(), kChunkBytes - current_.size());
    current_.insert(current_.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    if (current_.size() == kChunkBytes) submit();
  }
}

void BackgroundSink::update_borrowed(ByteSpan bytes) {
  if (bytes.empty()) return;
  // What was copied before goes first, so that the consumer sees the bytes in order.
  if (!current_.empty()) submit();
  rethrow_error();
  auto chunk = std::make_shared<Chunk>();
  chunk->borrowed = bytes;
  send(std::move(chunk));
  // Lent bytes stay where they lie for the tap as well.
  if (tap_ != nullptr) tap_->update_borrowed(bytes);
}

void BackgroundSink::send(std::shared_ptr<Chunk> chunk) {
  chunk->left.fetch_add(lanes_.size(), std::memory_order_relaxed);
  for (Lane& lane : lanes_) {
    // A send that finds the receiver gone means the consumer failed; its error tells why.
    if (!lane.queue.send(chunk)) rethrow_error();
  }
}

std::shared_ptr<BackgroundSink::Chunk> BackgroundSink::tap_view(const std::shared_ptr<Chunk>& chunk) {
  if (tap_ == nullptr) return nullptr;
  const size_t from = std::exchange(tap_from_, 0);
  if (chunk->owned.size() <= from) return nullptr;
  auto view = std::make_shared<Chunk>();
  view->borrowed = ByteSpan(chunk->owned).subspan(from);
  view->source = chunk;
  view->home = state_;
  // Counted before the chunk reaches any consumer, so that none of them can hand it back while
  // the tap has still to read it. A tap whose consumer fails never gives its count back: the
  // chunk's memory then goes with the chunk instead of being filled again.
  chunk->left.fetch_add(1, std::memory_order_relaxed);
  return view;
}

void BackgroundSink::attach_tap(BackgroundSink& tap) {
  assert(tap.lanes_.size() == 1 && tap.current_.empty());
  tap_ = &tap;
  tap_from_ = current_.size();
}

void BackgroundSink::detach_tap() {
  if (tap_ == nullptr) return;
  if (current_.size() > tap_from_) submit();
  drop_tap();
}

void BackgroundSink::submit() {
  rethrow_error();
  auto chunk = std::make_shared<Chunk>();
  chunk->owned = std::move(current_);
  std::shared_ptr<Chunk> view = tap_view(chunk);
  send(std::move(chunk));
  if (view) tap_->send(std::move(view));
  std::lock_guard lock(state_->mutex);
  if (!state_->spare.empty()) {
    current_ = std::move(state_->spare.back());
    state_->spare.pop_back();
  } else {
    current_ = ByteBuffer();
  }
}

void BackgroundSink::hand_over() {
  if (!finished_ && !current_.empty()) submit();
}

void BackgroundSink::finish() { end_lanes(true); }

void BackgroundSink::end_lanes(bool completed) {
  if (finished_) return;
  finished_ = true;
  // A tap still attached belongs to an abandoned stream: it is given nothing more.
  drop_tap();
  if (!current_.empty()) {
    auto chunk = std::make_shared<Chunk>();
    chunk->owned = std::move(current_);
    chunk->left.store(lanes_.size(), std::memory_order_relaxed);
    // A lane whose consumer failed takes nothing more; the error is reported below.
    for (Lane& lane : lanes_) (void)lane.queue.send(chunk);
  }
  // Each thread ends once it has consumed the rest. A consumer that has failed has stopped
  // already, and what comes after the last chunk is not run for it.
  state_->completed.store(completed && !has_error(), std::memory_order_release);
  for (Lane& lane : lanes_) lane.queue.reset();
  for (Lane& lane : lanes_) lane.thread.join();
  rethrow_error();
}

}  // namespace quarvelle
