// A byte stream consumed beside the thread that produces it: the bytes handed over are copied
// into chunks, and the chunks are passed in order to a consumer on the task arena's workers, one
// chunk after another by at most one task at a time. "segment.core" is written through one: the
// producing thread encodes and hashes each component, while the file writes (and the device
// waits they bring) and the container's digest, which covers every byte once more, run beside.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include <oneapi/tbb/task_group.h>

#include "core/msgpack.h"

namespace quarvelle {

class BackgroundSink {
 public:
  explicit BackgroundSink(std::function<void(ByteSpan)> consume) : consume_(std::move(consume)) {}
  BackgroundSink(const BackgroundSink&) = delete;
  BackgroundSink& operator=(const BackgroundSink&) = delete;
  // Passes on what is still queued (a consumer error stops that) and waits for it.
  ~BackgroundSink();

  // The consumer's first error, if it had one, is rethrown here or by finish(); nothing is
  // consumed after it.
  void update(ByteSpan bytes);
  // Returns once every byte handed over has been consumed.
  void finish();

  static constexpr size_t kChunkBytes = size_t{1} << 20;
  // Queued chunks beyond which the producer consumes them itself (or waits) instead of queueing
  // more.
  static constexpr size_t kMaxQueuedChunks = 32;

 private:
  void submit();
  // Consumes queued chunks until none is left; only the holder of `consuming_` runs it.
  void drain();
  void run_task();
  void rethrow_error();

  std::function<void(ByteSpan)> consume_;
  ByteBuffer current_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<ByteBuffer> queued_;
  std::vector<ByteBuffer> spare_;
  bool consuming_ = false;  // some thread is in drain()
  bool scheduled_ = false;  // a task that will drain has been started and not run yet
  std::exception_ptr error_;
  tbb::task_group tasks_;
};

}  // namespace quarvelle
