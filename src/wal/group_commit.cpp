#include "wal/group_commit.h"

#include <cstdio>

#include <fmt/format.h>

namespace quarvelle {

namespace {

[[noreturn]] void fail_sticky(const std::string& message) {
  throw EngineError::wal_sync_failed(message);
}

void note_synced(GroupCommitState& state) {
  state.pending_bytes = 0;
  state.sync_requested = false;
  state.consecutive_failures = 0;
  ++state.completed_syncs;
  state.cv.notify_all();
}

}  // namespace

uint64_t group_commit_append(GroupCommitState& state, const WalSyncMode& mode,
                             std::span<const SequencedWalOp> ops) {
  std::unique_lock lock(state.mutex);
  if (state.sync_error) fail_sticky(*state.sync_error);
  if (state.pending_bytes >= mode.hard_cap_bytes) {
    ++state.writers_at_hard_cap;
    state.cv.notify_all();  // lets an observer see the writer parked
    while (state.pending_bytes >= mode.hard_cap_bytes && !state.sync_error) state.cv.wait(lock);
    --state.writers_at_hard_cap;
    if (state.sync_error) fail_sticky(*state.sync_error);
  }
  const uint64_t written = append_wal_records(state.writer, ops);
  state.pending_bytes += written;
  if (state.pending_bytes >= mode.soft_trigger_bytes) {
    ++state.soft_trigger_wakeups;
    state.sync_requested = true;
    state.cv.notify_all();
  }
  return written;
}

void immediate_append(WalWriter& writer, std::span<const SequencedWalOp> ops) {
  append_wal_records(writer, ops);
  writer.sync();
}

void force_wal_sync(GroupCommitState& state) {
  std::lock_guard lock(state.mutex);
  if (state.sync_error) fail_sticky(*state.sync_error);
  if (state.pending_bytes == 0) return;
  state.writer.sync();
  note_synced(state);
}

void switch_wal_generation(GroupCommitState& state, const std::filesystem::path& dir,
                           uint64_t next_generation, std::shared_ptr<FaultInjector> faults) {
  std::lock_guard lock(state.mutex);
  // A poisoned writer may hold unsynced acknowledged bytes; moving on would hide the loss.
  state.writer.check_usable();
  WalWriter next = open_wal_generation(dir, next_generation, std::move(faults));
  state.writer = std::move(next);
}

void wal_sync_loop(GroupCommitState& state, std::chrono::milliseconds interval) {
  std::unique_lock lock(state.mutex);
  for (;;) {
    // A timeout and a wake-up are treated alike.
    if (!state.sync_requested && !state.shutdown) state.cv.wait_for(lock, interval);
    state.sync_requested = false;
    if (state.shutdown && state.pending_bytes == 0) return;
    if (state.pending_bytes > 0) {
      try {
        state.writer.sync();
        note_synced(state);
      } catch (const EngineError& e) {
        ++state.consecutive_failures;
        std::fputs(fmt::format("WAL sync error ({}/{}): {}\n", state.consecutive_failures,
                               kWalSyncMaxConsecutiveFailures, e.display())
                       .c_str(),
                   stderr);
        if (state.consecutive_failures >= kWalSyncMaxConsecutiveFailures) {
          state.sync_error = fmt::format("WAL sync failed {} consecutive times, last error: {}",
                                         state.consecutive_failures, e.display());
          state.cv.notify_all();
          return;
        }
      }
    }
    if (state.shutdown) return;
  }
}

EngineThread spawn_wal_sync_thread(std::shared_ptr<GroupCommitState> state,
                                   std::chrono::milliseconds interval) {
  return EngineThread::spawn([state = std::move(state), interval] {
    wal_sync_loop(*state, interval);
  });
}

void stop_wal_sync_thread(GroupCommitState& state, std::optional<EngineThread>& handle) {
  {
    std::lock_guard lock(state.mutex);
    state.shutdown = true;
    state.cv.notify_all();
  }
  if (handle) {
    EngineThread thread = std::move(*handle);
    handle.reset();
    if (thread.join()) std::fputs("WAL sync thread panicked during shutdown\n", stderr);
  }
  std::lock_guard lock(state.mutex);
  if (state.pending_bytes > 0) {
    state.writer.sync();
    state.pending_bytes = 0;
  }
}

}  // namespace quarvelle
