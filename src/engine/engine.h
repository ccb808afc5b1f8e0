// The storage engine of one open database directory: the memtables, the log writer, the label
// registry, the manifest copy, the counters and the seams where background flush, compaction and
// index builds plug in. The runtime guards it with its engine mutex; only the coordinator thread
// (and the open and close, which own it alone) change it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <absl/container/btree_map.h>

#include "core/engine_error.h"
#include "core/index_decl.h"
#include "core/options.h"
#include "access/read_snapshot.h"
#include "engine/core_write.h"
#include "engine/index_worker.h"
#include "memtable/degree_overlay.h"
#include "access/index_declarations.h"
#include "manifest/label_registry.h"
#include "manifest/manifest_state.h"
#include "memtable/memtable.h"
#include "util/rw_lock.h"
#include "util/thread.h"
#include "wal/group_commit.h"
#include "wal/wal_writer.h"

namespace quarvelle {

class Engine;
struct DatabaseRuntime;
// Counters shared with threads that write the manifest; only ever raised.
struct EngineCounters {
  std::atomic<uint64_t> next_node_id{1};
  std::atomic<uint64_t> next_edge_id{1};
  std::atomic<uint64_t> seq_high_water{0};
};

// Raises `cell` to at least `value` (never lowers it).
inline void raise_atomic_max(std::atomic<uint64_t>& cell, uint64_t value) {
  uint64_t seen = cell.load();
  while (seen < value && !cell.compare_exchange_weak(seen, value)) {
  }
}

// The two in-memory forms of the declarations, each replaced whole under its own lock.
struct IndexDeclarations {
  mutable RwLock map_lock;
  SecondaryIndexDeclarationMap map;
  mutable RwLock list_lock;
  std::vector<SecondaryIndexDeclaration> list;
};

// An exclusive advisory lock on the database directory, held for the life of the engine, so that
// two opens of one directory never interleave log appends or delete each other's files.
class DirectoryLock {
 public:
  // Throws InvalidOperation naming the path when another open holds the lock, IoError otherwise.
  static DirectoryLock acquire(const std::filesystem::path& dir);

  DirectoryLock() = default;
  DirectoryLock(DirectoryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DirectoryLock& operator=(DirectoryLock&& other) noexcept;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock() { release(); }

  bool held() const { return fd_ >= 0; }
  void release();

 private:
  explicit DirectoryLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A background compaction's thread and flags, and the progress reports of a compaction
// (engine/compaction.h).
struct BackgroundCompactionHandle;
struct CompactionProgressRecord;
using ProgressHook = std::function<bool(const CompactionProgressRecord&)>;

// The background flush and compaction services. This base is what the engine runs with until
// they exist: it records no failure, freezes nothing and queues nothing, so writes stay in the
// active memtable and the log; flush and compaction requests answer that they are not available.
class BackgroundWork {
 public:
  virtual ~BackgroundWork() = default;

  // Whether memtables can be frozen and flushed; the flush trigger and write back-pressure do
  // nothing otherwise (holding writes back would wait for a flush that never comes).
  virtual bool can_flush() const { return false; }

  // Write path.
  virtual void recover_bg_flush_failure(Engine&) {}
  virtual std::optional<EngineError> take_bg_flush_failure(Engine&) { return std::nullopt; }
  virtual void freeze_active_memtable(Engine&);
  virtual void ensure_bg_flush_workers(Engine&) {}
  virtual void enqueue_flush(Engine&);

  // The coordinator's drain: applies finished flushes and a finished compaction without waiting.
  struct Drained {
    bool received = false;   // at least one event received or a compaction joined
    bool republish = false;  // something was installed
    std::vector<std::pair<uint64_t, FlushOutcome>> outcomes;  // (epoch id, outcome)
  };
  virtual Drained drain_ready(Engine&) { return {}; }

  // Requests.
  // `withdrawn` (may be null) is the caller's withdrawal flag: once set, the wait for the flush
  // ends with Interrupted (the flush itself completes in the background).
  virtual FlushOutcome flush_now(DatabaseRuntime&, const std::atomic<bool>* withdrawn);
  // Compacts every segment after flushing what is in memory; `hook` (may be null) gets the
  // progress reports and may stop it, and so may `withdrawn` (may be null) once it is set.
  virtual std::optional<CompactionStats> compact(DatabaseRuntime&, const ProgressHook* hook,
                                                 const std::atomic<bool>* withdrawn);

  // Close: what has finished is applied; the graceful close also flushes everything first.
  virtual void try_apply_all_bg_flushes(Engine&) {}
  virtual void flush_all_and_wait(Engine&) {}
  virtual void drain_bg_flush(Engine&) {}
  // Joins a running background compaction; with `cancel` its outcome is discarded.
  virtual void join_background_compaction(Engine&, bool /*cancel*/) {}
  // Stops the flush threads and applies the results they had not delivered.
  virtual void stop_bg_flush_worker(Engine&) {}
};

// Turns a data write into logged operations; installed by the write planner.
using WritePlannerFn = std::function<PlannedWrite(Engine&, CoreWriteRequest&)>;

class Engine {
 public:
  Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Stops whatever still runs (background work, the log sync thread), then releases everything.
  ~Engine();

  // First member, so released last: after the log writer and every file handle are gone.
  DirectoryLock directory_lock;
  std::filesystem::path path;
  WalSyncMode wal_sync_mode;
  ManifestState manifest;

  std::vector<SegmentHandle> segments;  // newest first
  std::vector<ImmutableMemtableSlot> frozen_memtables;  // newest first
  uint64_t immutable_memtable_bytes = 0;
  std::shared_ptr<Memtable> active_memtable;
  std::shared_ptr<const DegreeOverlay> degree_overlay;
  DegreeOverlayVersions degree_versions;

  // Immediate mode: the engine's own writer. GroupCommit mode: the shared state and its thread.
  std::optional<WalWriter> wal_writer;
  std::shared_ptr<GroupCommitState> group_commit;
  std::optional<EngineThread> wal_sync_thread;
  uint64_t active_wal_generation = 0;

  // Plain copies for the coordinator; the shared cells for other threads.
  uint64_t next_node_id = 1;
  uint64_t next_edge_id = 1;
  uint64_t last_seq = 0;
  std::shared_ptr<EngineCounters> counters = std::make_shared<EngineCounters>();

  std::shared_ptr<LabelTokenRegistry> labels;
  // Held by every reload-and-write of the manifest; guards no data.
  std::shared_ptr<std::mutex> manifest_lock = std::make_shared<std::mutex>();
  std::shared_ptr<IndexDeclarations> declarations = std::make_shared<IndexDeclarations>();
  // Absent while no index build worker runs.
  std::optional<IndexWorkerHandle> index_worker;
  std::shared_ptr<const IndexWorkerHooks> index_worker_hooks;
  uint64_t next_segment_id = 1;
  // Directories of segments a compaction replaced, removed at the next publication.
  std::vector<std::filesystem::path> retired_segment_dirs;
  // The engine's views of those segments, kept open until their directories are removed. A file
  // that is still mapped leaves its directory entry at once, and the device's work of freeing its
  // blocks (slow on a file system that discards) waits for the last mapping to go, which is
  // let go on the pool rather than on the thread that removes the directories.
  std::vector<SegmentHandle> retired_segments;

  // Compaction: the flushes applied since the last one (saturating), whether a synchronous one
  // runs, the background one while its thread exists, and when one was last installed.
  uint32_t flushes_since_compaction = 0;
  bool compaction_in_progress = false;
  // Set while a requested compaction flushes memory and waits for its flushes: they start no
  // background compaction of the segments the requested one is about to merge.
  bool compaction_requested = false;
  std::unique_ptr<BackgroundCompactionHandle> background_compaction;
  std::optional<int64_t> last_compaction_ms;
  // Called on a background compaction's thread before it opens its inputs; tests park it there.
  std::function<void()> before_background_compaction;

  uint64_t memtable_flush_threshold = 0;
  uint64_t memtable_hard_cap_bytes = 0;
  uint64_t max_immutable_memtables = 0;
  uint32_t compact_after_n_flushes = 0;
  // The compaction setting saved while ingest mode is on.
  std::optional<uint32_t> saved_compact_after_n_flushes;
  bool edge_uniqueness = false;

  std::shared_ptr<const ReadSources> read_sources;
  uint64_t runtime_generation = 0;

  // A failure that happened after a request's write was logged and applied (a freeze or a
  // publish): that request still succeeded, so the failure is reported to the next data write.
  std::optional<EngineError> deferred_failure;

  // The manifest came from "manifest.tmp" or "manifest.prev" rather than "manifest.current".
  // Only after "manifest.prev", which a lost newer manifest may have outdated, does the open
  // keep the segments and log generations it does not list.
  bool manifest_recovered = false;

  std::weak_ptr<DatabaseRuntime> runtime;
  std::unique_ptr<BackgroundWork> background = std::make_unique<BackgroundWork>();
  WritePlannerFn write_planner;
};

// The engine's segment list is the manifest's, newest first: the one order of recency that every
// read, merge and open relies on. A manifest segment whose directory was missing at the open is
// listed without being held.
bool segments_in_manifest_order(const Engine& engine);

// "segments" / "seg_" + the id zero-padded to four digits.
std::filesystem::path segment_dir_path(const std::filesystem::path& dir, uint64_t segment_id);

// Copies of the declaration list, under its read lock.
std::vector<SecondaryIndexDeclaration> snapshot_index_declarations(const Engine& engine);
// Replaces both declaration forms from manifest entries; a duplicate fails before either changes.
void refresh_index_declarations(IndexDeclarations& holder,
                                std::span<const SecondaryIndexDeclaration> entries);

// Reloads the manifest for an update: "manifest missing" when no copy is usable; the log
// generation fields are raised to the engine's.
ManifestState load_manifest_with_tokens(const Engine& engine);   // all registry tokens
ManifestState load_manifest_for_update(const Engine& engine);    // tokens safe to persist
// The generation bound the coordinator's manifest writers use: the active generation - 1, or
// none while it is 0.
std::optional<uint64_t> registry_generation_bound(const Engine& engine);

// Raises the manifest's id and sequence counters to the engine's shared ones before a write:
// background writers must never lower them.
void raise_manifest_counters(ManifestState& manifest, const Engine& engine);

// Removes retired segment directories that still exist; a failed removal stays listed.
void remove_retired_segment_dirs(Engine& engine);

// Drops the frozen memtable of `epoch_id` (if still listed) once a published segment holds its
// records, and takes its bytes off the frozen total.
void drop_frozen_memtable(Engine& engine, uint64_t epoch_id);

}  // namespace quarvelle
