// The process-wide work-stealing pool for CPU-heavy engine work (segment builds, index sidecars,
// vector graphs, some graph queries). Created on first use, shared by every open database, never
// shut down. Its worker threads are named "quarvelle-cpu-{}" (cut to the 15 bytes Linux keeps).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <oneapi/tbb/task_arena.h>

#include "util/claimed_work.h"

namespace quarvelle {

// The arena jobs run in: `shared_cpu_pool().execute([&] { tbb::parallel_for(...); })`.
tbb::task_arena& shared_cpu_pool();

// Its worker count: the logical processors, at least 1, at most 65535.
uint32_t shared_cpu_pool_size();

// "quarvelle-cpu-{index}", cut to 15 bytes.
std::string cpu_pool_thread_name(uint64_t index);

// Work handed to the pool to run beside the caller's own. join() waits for it, or runs it on the
// calling thread when no worker has taken it up yet, so a busy pool never keeps the caller
// waiting for work that has not started. An exception of the work is rethrown by join(); the
// destructor joins and drops it.
class SideTask {
 public:
  explicit SideTask(std::function<void()> work);
  SideTask(const SideTask&) = delete;
  SideTask& operator=(const SideTask&) = delete;
  ~SideTask();

  void join();
  // Runs the work on the calling thread when no worker has taken it up yet; join() still has to
  // follow, to wait for a worker's run and to rethrow the work's exception.
  void run_here_if_unclaimed();

 private:
  std::shared_ptr<ClaimedWork> state_;
};

// Runs piece(i) for every i in [0, count): piece 0 on the calling thread, the others beside it
// as SideTasks. Once its own piece is done the calling thread runs every piece no worker has
// taken up, before it waits for any a worker is running. Returns once all have run.
void run_pieces_beside(size_t count, const std::function<void(size_t)>& piece);

// Whether one write request may spread its independent steps over the pool (decoding a batch,
// applying it to the memtable's separate tables, judging the rows of a SET statement). The
// result and every byte written are the same either way; turning it off gives the sequential
// path, so that tests can hold the two against each other. Process-wide, on by default.
void set_parallel_write_steps(bool enabled);
bool parallel_write_steps();

}  // namespace quarvelle
