#include "engine/cpu_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include "util/thread.h"

namespace quarvelle {

namespace {

// Names each worker the first time it enters the pool's arena.
class NamingObserver final : public tbb::task_scheduler_observer {
 public:
  explicit NamingObserver(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) {}

  void on_scheduler_entry(bool is_worker) override {
    if (!is_worker) return;
    thread_local bool named = false;
    if (named) return;
    named = true;
    const std::string name = cpu_pool_thread_name(next_index_.fetch_add(1));
    (void)pthread_setname_np(pthread_self(), name.c_str());
  }

 private:
  std::atomic<uint64_t> next_index_{0};
};

struct SharedPool {
  uint32_t size = 1;
  // The scheduler's default limit is one worker fewer than the processors; the pool wants one
  // worker per processor.
  std::unique_ptr<tbb::global_control> parallelism;
  std::unique_ptr<tbb::task_arena> arena;
  std::unique_ptr<NamingObserver> observer;
};

SharedPool& build_shared_pool() {
  static SharedPool pool = [] {
    SharedPool p;
    const unsigned hw = std::thread::hardware_concurrency();
    p.size = std::clamp<uint32_t>(hw == 0 ? 1 : hw, 1, 65535);
    p.parallelism = std::make_unique<tbb::global_control>(
        tbb::global_control::max_allowed_parallelism, static_cast<size_t>(p.size) + 1);
    // No slot is reserved for callers: the pool's own threads do the work.
    p.arena = std::make_unique<tbb::task_arena>(static_cast<int>(p.size), 0);
    p.arena->initialize();
    p.observer = std::make_unique<NamingObserver>(*p.arena);
    p.observer->observe(true);
    return p;
  }();
  return pool;
}

}  // namespace

tbb::task_arena& shared_cpu_pool() { return *build_shared_pool().arena; }

uint32_t shared_cpu_pool_size() { return build_shared_pool().size; }

std::string cpu_pool_thread_name(uint64_t index) {
  return cut_thread_name(fmt::format("quarvelle-cpu-{}", index));
}

}  // namespace quarvelle
