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

  // From now until detach_tap(), every byte handed over also goes, in order, to `tap`: a sink
  // of one consumer that is given nothing else meanwhile. The tap's consumer reads the bytes
  // in this sink's own chunks, where they were copied once, and a chunk is filled again only
  // once the tap has passed it too. For a digest of part of the stream, fed on a thread of its
  // own without the producer copying each byte a second time.
  void attach_tap(BackgroundSink& tap);
  // Hands the tap what it has still to see (the chunk begun so far is passed on now) and ends
  // the tap's part in the stream; the tap can then be finished. Should it throw (a consumer's
  // error), the tap is still attached.
  void detach_tap();
  // Ends the tap's part without handing it anything more: for a tap abandoned with its stream.
  void drop_tap() noexcept {
    tap_ = nullptr;
    tap_from_ = 0;
  }

  static constexpr size_t kChunkBytes = size_t{1} << 20;
  static constexpr size_t kMaxQueuedChunks = 32;

 private:
  struct State;

  void submit();
  void rethrow_error();
  bool has_error() const;

  // A chunk of the sink's own, or borrowed bytes when `borrowed` is not empty, and how many
  // consumers have still to pass it. A tap's chunk borrows a part of another sink's chunk,
  // `source`, which `home` fills again once every consumer of both has passed it.
  struct Chunk {
    ByteBuffer owned;
    ByteSpan borrowed;
    std::atomic<size_t> left{0};
    std::shared_ptr<Chunk> source;
    std::shared_ptr<State> home;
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
  // The chunk has been passed by one more consumer; the last one hands its memory back.
  static void release(Chunk& chunk, State& home);
  // The tap's view of a chunk about to be sent, from `tap_from_` on; null when the tap has
  // nothing in it.
  std::shared_ptr<Chunk> tap_view(const std::shared_ptr<Chunk>& chunk);

  std::shared_ptr<State> state_;
  std::vector<Lane> lanes_;
  ByteBuffer current_;
  bool finished_ = false;
  BackgroundSink* tap_ = nullptr;
  size_t tap_from_ = 0;  // where the tap's bytes begin in `current_`
};

}  // namespace quarvelle
