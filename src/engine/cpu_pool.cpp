#include "engine/cpu_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include "core/interrupt.h"
#include "util/thread.h"

namespace quarvelle {

namespace {

// Names each worker the first time it enters the pool's arena. A caller's thread that enters
// the arena to run its parallel work may pick up tasks of other jobs there (a flush, another
// caller's search), which an interruption of the caller's own call must not fail: polling is
// suspended while it is inside.
class NamingObserver final : public tbb::task_scheduler_observer {
 public:
  explicit NamingObserver(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) {}

  void on_scheduler_exit(bool is_worker) override {
    if (!is_worker) resume_interrupt_polling();
  }

  void on_scheduler_entry(bool is_worker) override {
    if (!is_worker) {
      suspend_interrupt_polling();
      return;
    }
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

// The logical processors this process may run on: a process confined to some processors (an
// affinity mask, a container's CPU set) that started a worker for every processor of the machine
// would have more threads than processors competing for them.
unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::thread::hardware_concurrency();
}

SharedPool& build_shared_pool() {
  static SharedPool pool = [] {
    SharedPool p;
    const unsigned hw = usable_processors();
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

SideTask::SideTask(std::function<void()> work)
    : state_(std::make_shared<ClaimedWork>(std::move(work))) {
  // The pool's task keeps the state alive; once the caller has claimed the work, it touches
  // nothing else.
  shared_cpu_pool().enqueue([state = state_] {
    if (state->claim()) state->run();
  });
}

SideTask::~SideTask() {
  try {
    join();
  } catch (...) {
    // Only a caller that cannot join (it is failing already) gets here.
  }
}

void SideTask::join() {
  if (!state_) return;
  const std::shared_ptr<ClaimedWork> state = std::move(state_);
  if (state->claim()) {
    state->run();
  } else {
    state->wait();
  }
  if (state->error()) std::rethrow_exception(state->error());
}

void SideTask::run_here_if_unclaimed() {
  if (state_ && state_->claim()) state_->run();
}

void run_pieces_beside(size_t count, const std::function<void(size_t)>& piece) {
  std::vector<std::unique_ptr<SideTask>> others;
  others.reserve(count > 0 ? count - 1 : 0);
  for (size_t i = 1; i < count; ++i) {
    others.push_back(std::make_unique<SideTask>([&piece, i] { piece(i); }));
  }
  if (count > 0) piece(0);
  // Joining in order would wait for a piece a worker is running while later ones still sit in
  // the pool's queue (behind a flush's tasks, say). The pool takes its queue from the front, so
  // the caller takes the pieces left over from the back.
  for (auto it = others.rbegin(); it != others.rend(); ++it) (*it)->run_here_if_unclaimed();
  for (const auto& task : others) task->join();
}

namespace {
std::atomic<bool> g_parallel_write_steps{true};
}  // namespace

void set_parallel_write_steps(bool enabled) {
  g_parallel_write_steps.store(enabled, std::memory_order_relaxed);
}

bool parallel_write_steps() { return g_parallel_write_steps.load(std::memory_order_relaxed); }

}  // namespace quarvelle
