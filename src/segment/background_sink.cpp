#include "segment/background_sink.h"

#include <algorithm>
#include <vector>

namespace quarvelle {

// What the producer and the sink's thread share besides the queue: the consumer's error and
// the spent chunks, which come back to be filled again instead of new memory being touched.
struct BackgroundSink::State {
  std::function<void(ByteSpan)> consume;
  std::mutex mutex;
  std::exception_ptr error;
  std::vector<ByteBuffer> spare;
};

BackgroundSink::BackgroundSink(std::function<void(ByteSpan)> consume, size_t max_queued)
    : state_(std::make_shared<State>()) {
  state_->consume = std::move(consume);
  auto [tx, rx] = bounded_channel<Chunk>(max_queued);
  queue_ = std::move(tx);
  auto receiver = std::make_shared<ChannelReceiver<Chunk>>(std::move(rx));
  thread_ = EngineThread::spawn([state = state_, receiver] {
    while (std::optional<Chunk> chunk = receiver->receive()) {
      const bool borrowed = !chunk->borrowed.empty();
      try {
        state->consume(borrowed ? chunk->borrowed : ByteSpan(chunk->owned));
      } catch (...) {
        std::lock_guard lock(state->mutex);
        state->error = std::current_exception();
        return;  // dropping the receiver releases a producer waiting to send
      }
      if (borrowed) continue;
      chunk->owned.clear();
      std::lock_guard lock(state->mutex);
      state->spare.push_back(std::move(chunk->owned));
    }
  });
}

BackgroundSink::~BackgroundSink() {
  try {
    finish();
  } catch (...) {  // NOLINT: an abandoned stream has nobody left to report to
  }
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
  if (!queue_.send(Chunk{ByteBuffer(), bytes})) rethrow_error();
}

void BackgroundSink::submit() {
  rethrow_error();
  // A send that finds the receiver gone means the consumer failed; its error tells why.
  if (!queue_.send(Chunk{std::move(current_), ByteSpan()})) rethrow_error();
  std::lock_guard lock(state_->mutex);
  if (!state_->spare.empty()) {
    current_ = std::move(state_->spare.back());
    state_->spare.pop_back();
  } else {
    current_ = ByteBuffer();
  }
}

void BackgroundSink::finish() {
  if (finished_) return;
  finished_ = true;
  if (!current_.empty()) {
    rethrow_error();
    (void)queue_.send(Chunk{std::move(current_), ByteSpan()});
  }
  queue_.reset();  // the thread ends once it has consumed the rest
  thread_.join();
  rethrow_error();
}

}  // namespace quarvelle
