// A byte stream consumed beside the thread that produces it: the bytes handed over are copied
// into chunks, and a thread of the sink's own passes the chunks in order to a consumer.
// "segment.core" is written through one: the producing thread encodes and hashes each component
// while one of the sink's threads writes the file and another feeds the container's digest,
// which covers every byte once more. Threads of its own rather than tasks of the worker pool:
// when a write waits for the device, it holds up none of the pool's threads, which go on with
// the build.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/msgpack.h"
#include "util/bounded_channel.h"
#include "util/thread.h"

namespace quarvelle {

class BackgroundSink {
 public:
  // Starts the sink's thread; `max_queued` chunks at most wait for it.
  // The threads take the names given (none when empty), so that a profile tells them apart.
  explicit BackgroundSink(std::function<void(ByteSpan)> consume,
                          size_t max_queued = kMaxQueuedChunks, std::string_view name = {});
  // Two consumers, each on a thread of its own, take every chunk in order side by side; a chunk
  // is filled again once both have passed it. `consume_end`, when given, runs on the first
  // consumer's thread once it has passed the last chunk of a stream ended by finish() (not of
  // one abandoned by the destructor), while the second may still be at work; its error is
  // reported as a consumer's.
  BackgroundSink(std::function<void(ByteSpan)> consume, std::function<void(ByteSpan)> beside,
                 size_t max_queued = kMaxQueuedChunks, std::string_view consume_name = {},
                 std::string_view beside_name = {}, std::function<void()> consume_end = {});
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
  // Passes on the bytes copied so far now instead of with the chunk they began: for a producer
  // about to wait a long while before its next bytes.
  void hand_over();

  static constexpr size_t kChunkBytes = size_t{1} << 20;
  static constexpr size_t kMaxQueuedChunks = 32;

 private:
  struct State;

  void submit();
  void rethrow_error();
  bool has_error() const;

  // A chunk of the sink's own, or borrowed bytes when `borrowed` is not empty, and how many
  // consumers have still to pass it.
  struct Chunk {
    ByteBuffer owned;
    ByteSpan borrowed;
    std::atomic<size_t> left{0};
  };
  // One consumer: its thread and its queue. The queue goes first when a lane is dropped, so
  // that the thread sees the end before it is joined.
  struct Lane {
    EngineThread thread;
    ChannelSender<std::shared_ptr<Chunk>> queue;
  };

  Lane start_lane(std::function<void(ByteSpan)> consume, size_t max_queued, std::string_view name,
                  std::function<void()> at_end = {});
  void end_lanes(bool completed);
  void send(std::shared_ptr<Chunk> chunk);

  std::shared_ptr<State> state_;
  std::vector<Lane> lanes_;
  ByteBuffer current_;
  bool finished_ = false;
};

}  // namespace quarvelle
