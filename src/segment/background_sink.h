// A byte stream consumed beside the thread that produces it: the bytes handed over are copied
// into chunks, and a thread of the sink's own passes the chunks in order to a consumer.
// "segment.core" is written through one: the producing thread encodes and hashes each component
// while the sink's thread writes the file and feeds the container's digest, which covers every
// byte once more. A thread of its own rather than a task of the worker pool: when a write waits
// for the device, it holds up none of the pool's threads, which go on with the build.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "core/msgpack.h"
#include "util/bounded_channel.h"
#include "util/thread.h"

namespace quarvelle {

class BackgroundSink {
 public:
  // Starts the sink's thread; `max_queued` chunks at most wait for it.
  explicit BackgroundSink(std::function<void(ByteSpan)> consume,
                          size_t max_queued = kMaxQueuedChunks);
  BackgroundSink(const BackgroundSink&) = delete;
  BackgroundSink& operator=(const BackgroundSink&) = delete;
  // Passes on what is still queued (a consumer error stops that) and joins the thread.
  ~BackgroundSink();

  // Waits while the most chunks allowed are queued. The consumer's first error, once it had one,
  // is rethrown here or by finish(); nothing is consumed after it.
  void update(ByteSpan bytes);
  // The same for bytes that stay valid and unchanged until this sink is finished or destroyed:
  // they are passed on where they lie instead of being copied, so that a long run of them (a
  // mapped input's section carried over whole) takes no memory while it waits.
  void update_borrowed(ByteSpan bytes);
  // Returns once every byte handed over has been consumed; the sink takes no bytes afterwards.
  void finish();

  static constexpr size_t kChunkBytes = size_t{1} << 20;
  static constexpr size_t kMaxQueuedChunks = 32;

 private:
  struct State;

  void submit();
  void rethrow_error();

  // A chunk of the sink's own, or borrowed bytes when `borrowed` is not empty.
  struct Chunk {
    ByteBuffer owned;
    ByteSpan borrowed;
  };

  std::shared_ptr<State> state_;
  ChannelSender<Chunk> queue_;
  ByteBuffer current_;
  EngineThread thread_;
  bool finished_ = false;
};

}  // namespace quarvelle
