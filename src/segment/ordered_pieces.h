// A large component payload produced in pieces side by side on the worker pool and written in
// order by one thread, so that the container's serial digest is not kept waiting on one thread's
// encoding. The pieces produced ahead of the one being written are few, so that what they hold
// stays a few megabytes.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "core/msgpack.h"
#include "util/claimed_work.h"

namespace quarvelle {

inline constexpr size_t kPiecesAhead = 6;

// The pieces' buffers, taken and given back by the writing thread only: the few in use go round
// instead of each piece's being allocated afresh (on a worker, whose allocator would keep it).
class PieceBuffers {
 public:
  ByteBuffer take(uint64_t capacity) {
    ByteBuffer b;
    if (!spare_.empty()) {
      b = std::move(spare_.back());
      spare_.pop_back();
    }
    b.clear();
    b.reserve(capacity);
    return b;
  }
  void give(ByteBuffer b) { spare_.push_back(std::move(b)); }

 private:
  std::vector<ByteBuffer> spare_;
};

// One piece's work, run once by a pool worker or by the writer when it needs the piece before
// a worker has taken it up. Destroying it waits for a run that has begun, and keeps one that
// has not from beginning.
class PieceJob {
 public:
  explicit PieceJob(std::function<void()> work) : state_(std::make_shared<ClaimedWork>(std::move(work))) {
    tbb::this_task_arena::enqueue([state = state_] {
      if (state->claim()) state->run();
    });
  }
  PieceJob(const PieceJob&) = delete;
  PieceJob& operator=(const PieceJob&) = delete;
  ~PieceJob() {
    if (!state_->claim()) state_->wait();
  }
  // Returns once the piece is done; its error, if it had one.
  std::exception_ptr join() {
    if (state_->claim()) {
      state_->run();
    } else {
      state_->wait();
    }
    return state_->error();
  }

 private:
  std::shared_ptr<ClaimedWork> state_;
};

// Produces `pieces` pieces with `produce(p, buffer)` (the buffer taken with room for
// `capacity(p)` bytes), a few ahead on the pool, and hands each to `write(bytes)` in order. The
// first piece in order that fails has its error rethrown here once the pieces before it are
// written; nothing after it is written. Before that, with every piece's job ended, `failed()`
// runs: a merge whose pieces each check their own order reports a fault there as the merge of
// the whole would, by running it.
template <typename Capacity, typename Produce, typename Write, typename Failed>
void write_ordered_pieces(size_t pieces, Capacity&& capacity, Produce&& produce, Write&& write,
                          Failed&& failed) {
  PieceBuffers buffers;
  std::vector<ByteBuffer> out(pieces);
  // Declared after what the pieces write, so that they end first.
  std::vector<std::unique_ptr<PieceJob>> jobs(pieces);
  size_t started = 0;
  for (size_t p = 0; p < pieces; ++p) {
    for (; started < pieces && started <= p + kPiecesAhead; ++started) {
      out[started] = buffers.take(capacity(started));
      jobs[started] = std::make_unique<PieceJob>([&, q = started] { produce(q, out[q]); });
    }
    if (const std::exception_ptr error = jobs[p]->join()) {
      jobs.clear();
      failed();
      std::rethrow_exception(error);
    }
    jobs[p].reset();
    write(ByteSpan(out[p]));
    buffers.give(std::move(out[p]));
  }
}

template <typename Capacity, typename Produce, typename Write>
void write_ordered_pieces(size_t pieces, Capacity&& capacity, Produce&& produce, Write&& write) {
  write_ordered_pieces(pieces, std::forward<Capacity>(capacity), std::forward<Produce>(produce),
                       std::forward<Write>(write), [] {});
}

}  // namespace quarvelle
