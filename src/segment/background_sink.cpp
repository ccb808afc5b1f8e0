#include "segment/background_sink.h"

#include <algorithm>

namespace quarvelle {

BackgroundSink::~BackgroundSink() {
  try {
    finish();
  } catch (...) {  // NOLINT: an abandoned stream has nobody left to report to
  }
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

void BackgroundSink::rethrow_error() {
  if (error_) std::rethrow_exception(error_);
}

void BackgroundSink::submit() {
  std::unique_lock lock(mutex_);
  rethrow_error();
  while (queued_.size() >= kMaxQueuedChunks) {
    if (consuming_) {
      idle_.wait(lock);
      continue;
    }
    // Nobody consumes (the task that would is still waiting for a worker): catch up here.
    consuming_ = true;
    lock.unlock();
    drain();
    lock.lock();
    rethrow_error();
  }
  queued_.push_back(std::move(current_));
  if (!spare_.empty()) {
    current_ = std::move(spare_.back());
    spare_.pop_back();
  } else {
    current_ = ByteBuffer();
  }
  if (!consuming_ && !scheduled_) {
    scheduled_ = true;
    tasks_.run([this] { run_task(); });
  }
}

void BackgroundSink::run_task() {
  {
    std::lock_guard lock(mutex_);
    scheduled_ = false;
    if (consuming_) return;
    consuming_ = true;
  }
  drain();
}

void BackgroundSink::drain() {
  for (;;) {
    ByteBuffer chunk;
    {
      std::lock_guard lock(mutex_);
      if (queued_.empty() || error_) {
        consuming_ = false;
        idle_.notify_all();
        return;
      }
      chunk = std::move(queued_.front());
      queued_.pop_front();
    }
    std::exception_ptr error;
    try {
      consume_(chunk);
    } catch (...) {
      error = std::current_exception();
    }
    chunk.clear();
    std::lock_guard lock(mutex_);
    if (error && !error_) error_ = error;
    spare_.push_back(std::move(chunk));
    idle_.notify_all();
  }
}

void BackgroundSink::finish() {
  if (!current_.empty()) submit();
  tasks_.wait();
  std::unique_lock lock(mutex_);
  // A task may have found the queue taken over by the producer and left; whatever remains is
  // consumed here.
  idle_.wait(lock, [&] { return !consuming_; });
  if (!queued_.empty() && !error_) {
    consuming_ = true;
    lock.unlock();
    drain();
    lock.lock();
  }
  rethrow_error();
}

}  // namespace quarvelle
