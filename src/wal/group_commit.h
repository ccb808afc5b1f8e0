// The two durability modes. Immediate: every request's records are written, flushed and synced
// before the request is applied. GroupCommit: records are only appended to the buffered writer;
// the log sync thread flushes and syncs every interval, or sooner once `soft_trigger_bytes` are
// pending, and writers wait while `hard_cap_bytes` unsynced bytes are outstanding.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "core/options.h"
#include "util/thread.h"
#include "wal/wal_writer.h"

namespace quarvelle {

inline constexpr uint32_t kWalSyncMaxConsecutiveFailures = 5;

// Shared by the writers (the coordinator and the memtable freeze) and the log sync thread; every
// field is guarded by `mutex`, except that the sync thread syncs the writer's file without it
// while `sync_in_progress` is set (touching nothing else of the writer). One condition variable
// serves both directions: the sync thread waits on it for work and writers wait on it at the
// hard cap.
struct GroupCommitState {
  explicit GroupCommitState(WalWriter w) : writer(std::move(w)) {}

  std::mutex mutex;
  std::condition_variable cv;
  WalWriter writer;
  // The sticky failure message, set when the sync thread gives up.
  std::optional<std::string> sync_error;
  // Log bytes appended since the last successful sync.
  uint64_t pending_bytes = 0;
  uint32_t consecutive_failures = 0;
  bool shutdown = false;
  // Set by a writer that crossed the soft trigger, cleared by the sync that follows. The sync
  // thread checks it (and `shutdown`) before it waits, so a wake-up sent before the thread first
  // waited is not lost.
  bool sync_requested = false;
  // Set while the sync thread syncs the file without holding `mutex`, so that appends need not
  // wait for the disk. Whoever replaces the writer or syncs it itself waits for it to clear.
  bool sync_in_progress = false;
  // Observability for tests and diagnostics: writers currently held at the hard cap, and how
  // often a writer woke the sync thread early.
  uint32_t writers_at_hard_cap = 0;
  uint64_t soft_trigger_wakeups = 0;
  uint64_t completed_syncs = 0;
};

// The writer side in GroupCommit mode, for the records of one request. Returns the bytes
// appended (whole records, markers included).
uint64_t group_commit_append(GroupCommitState& state, const WalSyncMode& mode,
                             std::span<const SequencedWalOp> ops);
uint64_t group_commit_append(GroupCommitState& state, const WalSyncMode& mode,
                             const WalOpRun& run);

// GroupCommit mode with `work` beside the hand-over of the run's records to the writer (see
// append_wal_records_beside): a refused record runs nothing; a failed write poisons the writer
// and is thrown once `work` has ended, so whatever `work` changed must stay unseen until this
// returns. Returns the exception `work` ended with, if any, for the caller to raise.
std::exception_ptr group_commit_append_beside(GroupCommitState& state, const WalSyncMode& mode,
                                              const WalOpRun& run, const std::function<void()>& work);

// The writer side in Immediate mode: append, flush, sync; on any failure the request's ops must
// not be applied.
void immediate_append(WalWriter& writer, std::span<const SequencedWalOp> ops);
// Immediate mode with `work` beside the sync: the records are written to the file, then `work`
// runs on the calling thread while the file syncs through the run's runner (after `work`, on the
// calling thread, without one or when no thread takes it up; the records' write to the device is
// then started before `work`, so that it overlaps `work`). A failed sync poisons the writer
// and is thrown once `work` has ended, so whatever `work` changed must stay unseen until this
// returns. Returns the exception `work` ended with, if any, for the caller to raise.
std::exception_ptr immediate_append_beside(WalWriter& writer, const WalOpRun& run,
                                           const std::function<void()>& work);

// A synchronous sync on the caller's thread (the sync() request and the memtable freeze).
void force_wal_sync(GroupCommitState& state);

// Makes the next generation the active one; the old writer writes out its buffer and closes.
void switch_wal_generation(GroupCommitState& state, const std::filesystem::path& dir,
                           uint64_t next_generation,
                           std::shared_ptr<FaultInjector> faults = nullptr);

// The body of the log sync thread.
void wal_sync_loop(GroupCommitState& state, std::chrono::milliseconds interval);

EngineThread spawn_wal_sync_thread(std::shared_ptr<GroupCommitState> state,
                                   std::chrono::milliseconds interval);

// Asks the thread to stop, joins it, then syncs what is still pending on the calling thread.
void stop_wal_sync_thread(GroupCommitState& state, std::optional<EngineThread>& handle);

}  // namespace quarvelle
