#include "flush/flush_pair.h"

#include <cassert>
#include <utility>

namespace quarvelle {

FlushPair FlushPair::start(FlushPairSetup setup) {
  assert(setup.host && setup.manifest_lock && setup.labels);
  // A rendezvous for jobs: the owner marks a slot in flight only once the worker holds its job.
  auto [job_tx, job_rx] = bounded_channel<FlushJob>(0);
  // One built segment may wait for the publisher while the worker builds the next.
  auto [handover_tx, handover_rx] = bounded_channel<FlushHandOver>(1);
  // Room for an event per frozen memtable, so neither thread blocks on an owner that is busy.
  auto [result_tx, result_rx] =
      bounded_channel<FlushEvent>(flush_result_capacity(setup.max_immutable_memtables));
  auto shared = std::make_shared<FlushPairShared>();
  shared->host = std::move(setup.host);

  // Each loop takes its context by value, so its channel ends are released the moment it returns:
  // the owner's receive sees the result channel disconnect once both threads are done.
  auto worker_ctx = std::make_shared<FlushWorkerContext>(FlushWorkerContext{
      std::move(job_rx), std::move(handover_tx), result_tx, shared, setup.hooks});
  auto publisher_ctx = std::make_shared<FlushPublisherContext>(FlushPublisherContext{
      std::move(handover_rx), std::move(result_tx), std::move(setup.db_dir),
      std::move(setup.manifest_lock), std::move(setup.labels), shared, std::move(setup.hooks)});

  FlushPair pair;
  pair.jobs_ = std::move(job_tx);
  pair.shared_ = shared;
  pair.results_lock_ = std::make_unique<std::mutex>();
  pair.results_ = std::move(result_rx);
  pair.worker_ = EngineThread::spawn([worker_ctx] { bg_flush_worker_loop(std::move(*worker_ctx)); });
  try {
    pair.publisher_ =
        EngineThread::spawn([publisher_ctx] { bg_flush_publish_loop(std::move(*publisher_ctx)); });
  } catch (...) {
    // Without a publisher the worker's hand-overs would have nowhere to go: end it first.
    pair.jobs_.reset();
    publisher_ctx.reset();
    (void)pair.worker_.join();
    pair.shared_.reset();
    throw;
  }
  return pair;
}

FlushPair::~FlushPair() {
  if (!shared_) return;
  shared_->stop.store(true);
  jobs_.reset();
  while (results_.receive()) {
  }
  (void)worker_.join();
  (void)publisher_.join();
}

bool FlushPair::send(FlushJob job) {
  assert(shared_);
  return jobs_.send(std::move(job));
}

std::optional<FlushEvent> FlushPair::try_receive() {
  std::lock_guard lock(*results_lock_);
  return results_.try_receive();
}

std::optional<FlushEvent> FlushPair::receive() {
  std::lock_guard lock(*results_lock_);
  return results_.receive();
}

std::vector<FlushEvent> FlushPair::stop() {
  std::vector<FlushEvent> events;
  assert(shared_);
  std::shared_ptr<FlushPairShared> shared = std::exchange(shared_, nullptr);
  shared->stop.store(true);
  jobs_.reset();
  // Both threads end once they see the stop flag or their input disconnect; taking their events
  // meanwhile keeps a full result channel from holding either of them.
  {
    std::lock_guard lock(*results_lock_);
    while (std::optional<FlushEvent> e = results_.receive()) events.push_back(std::move(*e));
  }
  (void)worker_.join();
  (void)publisher_.join();
  return events;
}

}  // namespace quarvelle
