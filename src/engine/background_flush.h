// Background flush as the engine runs it: the active memtable is frozen into a flush epoch, a flush
// pair (src/flush) builds and publishes its segment, and the coordinator applies the result to the
// engine. A failure is recorded and reported once, to the next write or flush; the requests after
// that send the frozen memtables again.
//
// Thread rules: everything here runs on the thread that owns the engine (the coordinator, with
// the engine mutex held, or the open and close, which hold the engine alone). The pair's threads
// never touch `Engine`; they reach the engine only through the FlushHost this file gives them,
// which shares the declarations and counters cells and wakes the coordinator.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/engine.h"
#include "flush/flush_pair.h"
#include "flush/flush_records.h"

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
  FlushOutcome flush_now(DatabaseRuntime& runtime, const std::atomic<bool>* withdrawn) override;
  void try_apply_all_bg_flushes(Engine& engine) override;
  void flush_all_and_wait(Engine& engine) override;
  void drain_bg_flush(Engine& engine) override;
  void stop_bg_flush_worker(Engine& engine) override;
  std::optional<CompactionStats> compact(DatabaseRuntime& runtime, const ProgressHook* hook,
                                         const std::atomic<bool>* withdrawn) override;
  void join_background_compaction(Engine& engine, bool cancel) override;

  // Observability for tests and diagnostics.
  bool workers_running() const { return pair_.has_value(); }
  const std::optional<BgFlushFailure>& recorded_failure() const { return failure_; }

 private:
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
  // Joins and installs a background compaction whose thread has ended; the stats when it
  // installed something.
  std::optional<CompactionStats> join_finished_compaction(Engine& engine);
  // Whether compact() can merge the active memtable's segment without publishing it first: the
  // active memtable is all that is in memory, segments exist to merge it with, nothing of the
  // pair is pending or failed, and no test hook wants to see the pair at work.
  bool can_merge_active_memtable(const Engine& engine) const;
  // Freezes the active memtable, builds its segment unsynced here and merges it with every
  // segment (see run_synchronous_compaction's `newest`).
  std::optional<CompactionStats> compact_with_active_memtable(DatabaseRuntime& runtime, Engine& engine,
                                                              const ProgressHook* hook,
                                                              const std::atomic<bool>* withdrawn);

  std::shared_ptr<const BgFlushHooks> hooks_;
  std::optional<FlushPair> pair_;
  // Events taken from the current pair; while fewer than it has counted, one is waiting.
  uint64_t applied_ = 0;
  std::optional<BgFlushFailure> failure_;
  bool failure_reported_ = false;
};

std::unique_ptr<BackgroundWork> make_background_flush(std::shared_ptr<const BgFlushHooks> hooks = nullptr);

}  // namespace quarvelle
