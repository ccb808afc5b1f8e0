// Running a read's independent pieces on the shared pool while keeping the outcome of the
// sequential run: each piece's error is kept beside it, so the caller combines results and
// errors in piece order afterwards, whatever order the pieces ran in.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <vector>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include "core/interrupt.h"

namespace quarvelle {

// Runs `job(i)` for i in [0, n): on the pool when there is one and at least two pieces, else
// inline. An error of job i is kept in `errors[i]`.
template <typename Job>
void run_per_entry(tbb::task_arena* pool, size_t n, std::vector<std::exception_ptr>& errors,
                   const Job& job) {
  errors.assign(n, nullptr);
  const auto guarded = [&](size_t i) {
    try {
      job(i);
    } catch (...) {
      errors[i] = std::current_exception();
    }
  };
  if (pool != nullptr && n >= 2) {
    pool->execute([&] { tbb::parallel_for(size_t{0}, n, guarded); });
  } else {
    for (size_t i = 0; i < n; ++i) guarded(i);
  }
}

// Runs `job(i, stopped)` for i in [0, n) like run_per_entry, with the calling thread taking
// pieces beside the pool's workers rather than inside the pool, so that its own interruption
// checks stay live during a long run. Pieces are taken in index order. Once one fails no further
// piece is started, and every piece before it has been taken, so the first error in index order
// is the one a sequential run would have met first. When the calling thread is interrupted,
// `stopped` turns true: a long piece under way on a worker should then throw Interrupted at its
// next step, so that the call ends promptly.
template <typename Job>
void run_pieces_with_caller(tbb::task_arena* pool, size_t n, std::vector<std::exception_ptr>& errors,
                            const Job& job) {
  std::atomic<bool> stopped{false};
  if (pool == nullptr || n < 2) {
    run_per_entry(nullptr, n, errors, [&](size_t i) { job(i, stopped); });
    return;
  }
  errors.assign(n, nullptr);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  const auto take = [&] {
    while (!failed.load(std::memory_order_relaxed)) {
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      try {
        job(i, stopped);
      } catch (const Interrupted&) {
        errors[i] = std::current_exception();
        stopped.store(true, std::memory_order_relaxed);
        failed.store(true, std::memory_order_relaxed);
      } catch (...) {
        errors[i] = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
      }
    }
  };
  tbb::task_group workers;
  const size_t helpers = std::min(n - 1, static_cast<size_t>(pool->max_concurrency()));
  pool->execute([&] {
    for (size_t k = 0; k < helpers; ++k) workers.run(take);
  });
  take();
  pool->execute([&] { workers.wait(); });
}

// Rethrows the error of the first piece that failed, if any did.
inline void rethrow_first_error(const std::vector<std::exception_ptr>& errors) {
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace quarvelle
