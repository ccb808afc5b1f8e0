/*
 * Appends requests to the log and makes them durable, either within the call or later on a sync
 * thread. In group commit, writers add to pending_bytes under the mutex, and wal_sync_loop takes
 * off what each successful sync covered, which also releases writers held at the hard cap. The
 * loop drops the mutex during the disk sync, so code that syncs or replaces the writer first waits
 * for that sync to finish. After repeated failures the loop stores a message that later appends
 * and forced syncs throw.
 */
#include "wal/group_commit.h"

#include <cstdio>

#include <fmt/format.h>

namespace quarvelle {

namespace {

[[noreturn]] void fail_sticky(const std::string& message) {
  throw EngineError::wal_sync_failed(message);
}

// `covered`: the pending bytes the sync made durable.
void note_synced(GroupCommitState& state, uint64_t covered) {
  // Subtracts instead of zeroing, because appends may have landed during the sync: with 100 bytes
  // covered and 40 added meanwhile, 140 becomes 40.
  state.pending_bytes -= covered;
  state.consecutive_failures = 0;
  ++state.completed_syncs;
  state.cv.notify_all();
}

void wait_for_unlocked_sync(GroupCommitState& state, std::unique_lock<std::mutex>& lock) {
  state.cv.wait(lock, [&] { return !state.sync_in_progress; });
}

// The sync thread's sync: what is pending when it starts is made durable while writers go on
// appending (what they append stays pending). `lock` holds the mutex on entry and on return.
void sync_letting_appends_in(GroupCommitState& state, std::unique_lock<std::mutex>& lock) {
  // The flush and the reading of pending_bytes share one hold of the mutex, so the bytes counted
  // as covered have left the buffer before the file is synced.
  state.writer.flush();
  const uint64_t covered = state.pending_bytes;
  state.sync_in_progress = true;
  lock.unlock();
  // The failure comes back as a value, so the mutex is retaken and the flag cleared before it is
  // raised.
  std::optional<EngineError> failure = state.writer.sync_flushed();
  lock.lock();
  state.sync_in_progress = false;
  state.cv.notify_all();
  if (failure) state.writer.fail_sync(*failure);
  note_synced(state, covered);
}

// Appends with `append(writer)` once the hard cap lets the writer in.
template <typename Append>
uint64_t append_under_group_commit(GroupCommitState& state, const WalSyncMode& mode,
                                   Append&& append) {
  std::unique_lock lock(state.mutex);
  if (state.sync_error) fail_sticky(*state.sync_error);
  // The cap is tested before the append, not against its size, so a request may overshoot it: with
  // a cap of 100 and 90 pending, a 50-byte append goes through and the next writer waits at 140.
  if (state.pending_bytes >= mode.hard_cap_bytes) {
    ++state.writers_at_hard_cap;
    state.cv.notify_all();  // lets an observer see the writer parked
    while (state.pending_bytes >= mode.hard_cap_bytes && !state.sync_error) state.cv.wait(lock);
    --state.writers_at_hard_cap;
    if (state.sync_error) fail_sticky(*state.sync_error);
  }
  const uint64_t written = append(state.writer);
  // An append that throws leaves the count as it was.
  state.pending_bytes += written;
  if (state.pending_bytes >= mode.soft_trigger_bytes) {
    ++state.soft_trigger_wakeups;
    state.sync_requested = true;
    state.cv.notify_all();
  }
  return written;
}

}  // namespace

uint64_t group_commit_append(GroupCommitState& state, const WalSyncMode& mode,
                             std::span<const SequencedWalOp> ops) {
  return append_under_group_commit(state, mode,
                                   [&](WalWriter& w) { return append_wal_records(w, ops); });
}

uint64_t group_commit_append(GroupCommitState& state, const WalSyncMode& mode,
                             const WalOpRun& run) {
  return append_under_group_commit(state, mode,
                                   [&](WalWriter& w) { return append_wal_records(w, run); });
}

std::exception_ptr group_commit_append_beside(GroupCommitState& state, const WalSyncMode& mode,
                                              const WalOpRun& run, const std::function<void()>& work) {
  std::exception_ptr work_failure;
  // `work` runs inside the append, with the state's mutex held, so it must not call back into
  // functions that lock the same state.
  append_under_group_commit(
      state, mode, [&](WalWriter& w) { return append_wal_records_beside(w, run, work, work_failure); });
  return work_failure;
}

void immediate_append(WalWriter& writer, std::span<const SequencedWalOp> ops) {
  append_wal_records(writer, ops);
  writer.sync();
}

std::exception_ptr immediate_append_beside(WalWriter& writer, const WalOpRun& run,
                                           const std::function<void()>& work) {
  // A throw from the append or the flush leaves before `work` has started.
  append_wal_records(writer, run);
  writer.flush();
  // On one thread the sync follows `work`: the device writes the records meanwhile.
  if (run.beside == nullptr) writer.start_writeback();
  std::optional<EngineError> failure;
  std::exception_ptr work_failure;
  // Neither piece throws: the sync's failure must poison the writer whatever `work` did.
  const auto piece = [&](size_t i) {
    // Piece 0 is the work and piece 1 the sync. Each writes its own result variable, and both are
    // read after the pieces have ended, so no lock is needed.
    if (i == 1) {
      failure = writer.sync_flushed();
      return;
    }
    try {
      work();
    } catch (...) {
      work_failure = std::current_exception();
    }
  };
  if (run.beside != nullptr) {
    (*run.beside)(2, piece);
  } else {
    piece(0);
    piece(1);
  }
  // A sync failure takes precedence: `work_failure` is then not returned.
  if (failure) writer.fail_sync(*failure);
  return work_failure;
}

void force_wal_sync(GroupCommitState& state) {
  std::unique_lock lock(state.mutex);
  wait_for_unlocked_sync(state, lock);
  if (state.sync_error) fail_sticky(*state.sync_error);
  if (state.pending_bytes == 0) return;
  // This sync keeps the mutex, so nothing is appended meanwhile and the whole of pending_bytes is
  // covered.
  state.writer.sync();
  state.sync_requested = false;
  note_synced(state, state.pending_bytes);
}

void switch_wal_generation(GroupCommitState& state, const std::filesystem::path& dir,
                           uint64_t next_generation, std::shared_ptr<FaultInjector> faults) {
  std::unique_lock lock(state.mutex);
  wait_for_unlocked_sync(state, lock);
  // A poisoned writer may hold unsynced acknowledged bytes; moving on would hide the loss.
  state.writer.check_usable();
  // Opened into a local first: if this throws, the old writer stays in place.
  WalWriter next = open_wal_generation(dir, next_generation, std::move(faults));
  state.writer = std::move(next);
}

void wal_sync_loop(GroupCommitState& state, std::chrono::milliseconds interval) {
  std::unique_lock lock(state.mutex);
  for (;;) {
    // A timeout and a wake-up are treated alike.
    if (!state.sync_requested && !state.shutdown) state.cv.wait_for(lock, interval);
    // Cleared before the sync, so that a request raised by an append during it survives and starts
    // the next round without a wait.
    state.sync_requested = false;
    if (state.shutdown && state.pending_bytes == 0) return;
    if (state.pending_bytes > 0) {
      try {
        sync_letting_appends_in(state, lock);
      } catch (const EngineError& e) {
        // A success resets the count, so four failures, a success and another failure stand at
        // one.
        ++state.consecutive_failures;
        std::fputs(fmt::format("WAL sync error ({}/{}): {}\n", state.consecutive_failures,
                               kWalSyncMaxConsecutiveFailures, e.display())
                       .c_str(),
                   stderr);
        if (state.consecutive_failures >= kWalSyncMaxConsecutiveFailures) {
          state.sync_error = fmt::format("WAL sync failed {} consecutive times, last error: {}",
                                         state.consecutive_failures, e.display());
          // Wakes the writers parked at the hard cap, which then throw the stored message instead
          // of waiting for a sync that will not come.
          state.cv.notify_all();
          return;
        }
      }
    }
    // At shutdown one attempt is made, failed or not; stop_wal_sync_thread syncs what is left.
    if (state.shutdown) return;
  }
}

EngineThread spawn_wal_sync_thread(std::shared_ptr<GroupCommitState> state,
                                   std::chrono::milliseconds interval) {
  // The captured pointer keeps the state alive for as long as the body runs.
  return EngineThread::spawn([state = std::move(state), interval] {
    wal_sync_loop(*state, interval);
  });
}

void stop_wal_sync_thread(GroupCommitState& state, std::optional<EngineThread>& handle) {
  {
    // The lock ends with this block, before the join: the sync thread needs the mutex to see the
    // flag and finish.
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
