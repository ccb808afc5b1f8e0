// Background flush: the active memtable is frozen into a flush epoch, a worker thread builds its
// segment, a publisher thread records it in the manifest and retires the epoch's log generation,
// and the coordinator applies the result. A failure is recorded and reported once, to the next
// write or flush; the requests after that send the frozen memtables again.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/engine.h"
#include "flush/flush_records.h"
#include "util/thread.h"

namespace quarvelle {

class BackgroundFlush : public BackgroundWork {
 public:
  explicit BackgroundFlush(std::shared_ptr<const BgFlushHooks> hooks = nullptr);
  ~BackgroundFlush() override;

  bool can_flush() const override { return true; }

  void recover_bg_flush_failure(Engine& engine) override;
  std::optional<EngineError> take_bg_flush_failure(Engine& engine) override;
  void freeze_active_memtable(Engine& engine) override;
  void ensure_bg_flush_workers(Engine& engine) override;
  void enqueue_flush(Engine& engine) override;
  Drained drain_ready(Engine& engine) override;
  FlushOutcome flush_now(DatabaseRuntime& runtime) override;
  void try_apply_all_bg_flushes(Engine& engine) override;
  void flush_all_and_wait(Engine& engine) override;
  void drain_bg_flush(Engine& engine) override;
  void stop_bg_flush_worker(Engine& engine) override;

  // Observability for tests and diagnostics.
  bool workers_running() const { return workers_.has_value(); }
  const std::optional<BgFlushFailure>& recorded_failure() const { return failure_; }
  uint32_t flushes_since_compaction() const { return flushes_since_compaction_; }

 private:
  struct Workers {
    ChannelSender<FlushJob> jobs;
    std::shared_ptr<FlushPairShared> shared;
    std::unique_ptr<std::mutex> results_lock = std::make_unique<std::mutex>();
    ChannelReceiver<FlushEvent> results;
    EngineThread worker;
    EngineThread publisher;
  };

  // The segment info of a published flush, or the failure's report.
  struct Applied {
    std::optional<SegmentInfo> info;
    std::optional<EngineError> error;
  };

  Applied apply_completion(Engine& engine, FlushEvent event);
  Applied apply_published(Engine& engine, FlushPublished& event);
  Applied apply_failed(Engine& engine, const FlushFailed& event);
  // Ends the pair; the events it had not delivered, in channel order.
  std::vector<FlushEvent> stop_pair(Engine& engine);
  // Stops the pair and applies what it still held, dropping errors.
  void stop_and_apply(Engine& engine);
  // Blocks for one event.
  Applied request_bg_flush_results(Engine& engine);
  void enqueue_all(Engine& engine);

  std::shared_ptr<const BgFlushHooks> hooks_;
  std::optional<Workers> workers_;
  uint64_t applied_ = 0;
  std::optional<BgFlushFailure> failure_;
  bool failure_reported_ = false;
  uint32_t flushes_since_compaction_ = 0;
};

std::unique_ptr<BackgroundWork> make_background_flush(std::shared_ptr<const BgFlushHooks> hooks = nullptr);

}  // namespace quarvelle
