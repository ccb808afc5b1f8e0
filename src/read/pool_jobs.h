// Running a read's independent pieces on the shared pool while keeping the outcome of the
// sequential run: each piece's error is kept beside it, so the caller combines results and
// errors in piece order afterwards, whatever order the pieces ran in.
#pragma once

#include <cstddef>
#include <exception>
#include <vector>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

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

// Rethrows the error of the first piece that failed, if any did.
inline void rethrow_first_error(const std::vector<std::exception_ptr>& errors) {
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace quarvelle
