// A fixed set of independent jobs run side by side as tasks of the caller's arena.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <functional>

#include <oneapi/tbb/task_group.h>

namespace quarvelle {

// Runs the jobs as tasks of the caller's arena (or one after another), and rethrows the first
// error in job order once all have ended. Job 0 runs on the calling thread: put the longest
// chain there, while the others are taken by whichever workers are free.
template <size_t N>
void run_jobs(const std::array<std::function<void()>, N>& jobs, bool parallel) {
  std::array<std::exception_ptr, N> errors;
  auto run = [&](size_t i) {
    try {
      jobs[i]();
    } catch (...) {
      errors[i] = std::current_exception();
    }
  };
  if (parallel) {
    tbb::task_group group;
    for (size_t i = 1; i < N; ++i) group.run([&run, i] { run(i); });
    run(0);
    group.wait();
  } else {
    for (size_t i = 0; i < N; ++i) run(i);
  }
  for (const auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace quarvelle
