// The shared hub of one open database: the engine behind its mutex, the bounded request queue
// and the single coordinator thread that executes every write and maintenance request in order,
// the published read view that readers load without locking, and the lifecycle that refuses new
// work once a close has begun.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "engine/core_write.h"
#include "engine/engine.h"
#include "util/channel.h"
#include "util/thread.h"

namespace quarvelle {

class GqlStatementCache;
class GraphRowPageCache;
class PipelineRequestCache;

// Open until a close begins; Closing while it drains readers and the coordinator and shuts the
// engine down; Closed after. It only moves forward, one step at a time.
enum class Lifecycle : uint8_t { Open = 0, Closing = 1, Closed = 2 };

inline constexpr uint64_t kRequestQueueCapacity = 1024;

// De-duplicates index-state reports while an equal one is queued or executing. Forms: 0 equality
// healthy, 1 equality failed (with text), 2 range healthy, 3 range failed.
struct ReportKey {
  uint8_t form = 0;
  uint64_t index_id = 0;
  std::string text;

  bool operator==(const ReportKey&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const ReportKey& k) {
    return H::combine(std::move(h), k.form, k.index_id, k.text);
  }
};

struct QueuedEntry {
  // Absent for index-state reports, which nobody waits for.
  OneSlotSender<CoreWriteReply> reply;
  std::optional<ReportKey> report_key;
  std::optional<CoreWriteRequest> request;
  // Set by a caller whose call was interrupted while it waited. The coordinator looks at it
  // before the request changes anything (before a write's log append, between the steps of a
  // compaction, while a flush is awaited) and then answers Withdrawn; past that point the
  // request runs to its end. Absent when the caller cannot be interrupted.
  std::shared_ptr<std::atomic<bool>> withdrawn;
};

// Whether the entry's caller has withdrawn it.
inline bool entry_withdrawn(const QueuedEntry& entry) {
  return entry.withdrawn && entry.withdrawn->load(std::memory_order_relaxed);
}

struct DatabaseRuntime {
  DatabaseRuntime();
  DatabaseRuntime(const DatabaseRuntime&) = delete;
  DatabaseRuntime& operator=(const DatabaseRuntime&) = delete;
  ~DatabaseRuntime();

  std::mutex engine_lock;
  std::unique_ptr<Engine> engine;  // absent after close

  std::atomic<std::shared_ptr<const ReadView>> read_view_cell;
  // Counts the views stored into read_view_cell, raised after each store: a reader that saw the
  // same count before loading a view and again now holds the current view (ReadViewCache).
  std::atomic<uint64_t> view_publishes{0};
  std::atomic<uint64_t> read_guards{0};
  std::mutex read_drain_lock;
  std::condition_variable read_drain_signal;
  // Changed only under queue_lock, so that every wait on queue_signal sees each step; read
  // without it by readers, which only ask whether it is still Open.
  std::atomic<Lifecycle> lifecycle{Lifecycle::Open};

  // Everything below up to the coordinator handle is guarded by queue_lock; every wake-up on
  // queue_signal is a wake-all, because submitters, the coordinator, close and flush waits share it.
  std::mutex queue_lock;
  std::condition_variable queue_signal;
  // Moves with every wake-up on queue_signal, so that the idle coordinator can watch for one
  // without the lock before it parks (see spin_wait.h).
  std::atomic<uint64_t> queue_signal_seq{0};
  // How long callers waited for their answers lately (the watch before a caller parks), and how
  // soon after an answer the next request came (the idle coordinator's watch).
  WaitEstimate answer_wait;
  WaitEstimate request_gap;
  std::deque<QueuedEntry> request_queue;
  absl::flat_hash_set<ReportKey> pending_report_keys;
  absl::flat_hash_map<uint64_t, FlushOutcome> finished_flushes;
  uint64_t in_flight = 0;
  uint64_t queued_or_running = 0;
  uint64_t bg_progress = 0;
  bool paused = false;
  bool kick = false;
  bool stop = false;
  bool exited = false;
  // A request is executing: on the coordinator, or on a caller that runs its own small commit.
  bool busy = false;
  // The coordinator ended by an internal fault; nothing executes requests any more.
  bool coordinator_failed = false;
  // Submitters currently waiting for queue room (observability).
  uint64_t submitters_waiting = 0;

  std::mutex coordinator_lock;
  std::optional<EngineThread> coordinator;

  // Holders of a DatabaseHandle; the last one to let go runs the implicit close.
  std::atomic<uint64_t> external_holders{0};
  // How many implicit closes ran (at most one; observability).
  std::atomic<uint64_t> implicit_closes{0};

  // GQL read statements kept prepared for their next pages.
  std::unique_ptr<GqlStatementCache> gql_statements;
  // Graph-row requests kept lowered and planned for their next pages.
  std::unique_ptr<GraphRowPageCache> graph_row_pages;
  // Native pipeline requests kept validated for their next pages.
  std::unique_ptr<PipelineRequestCache> pipeline_requests;
};

// Every change of the state queue_signal guards is announced here, under queue_lock.
inline void signal_queue(DatabaseRuntime& rt) {
  rt.queue_signal_seq.fetch_add(1, std::memory_order_release);
  rt.queue_signal.notify_all();
}

// A counted external reference to a runtime (the Python object's cell, each method call, a
// write transaction). Letting go of the last one closes the database as a forced close would.
// The count is its own atomic counter, so exactly one of several threads dropping handles at
// the same moment sees it reach zero.
class DatabaseHandle {
 public:
  DatabaseHandle() = default;
  explicit DatabaseHandle(std::shared_ptr<DatabaseRuntime> runtime);
  DatabaseHandle(const DatabaseHandle& other);
  DatabaseHandle& operator=(const DatabaseHandle& other);
  DatabaseHandle(DatabaseHandle&& other) noexcept = default;
  DatabaseHandle& operator=(DatabaseHandle&& other) noexcept;
  ~DatabaseHandle() { release(); }

  // Gives this handle up now (the implicit close may run on this thread).
  void release();
  // Gives this handle up unless it is the last one, whose release runs the implicit close; false,
  // with the handle kept, when it is.
  bool release_unless_last();

  explicit operator bool() const { return runtime_ != nullptr; }
  DatabaseRuntime& operator*() const { return *runtime_; }
  DatabaseRuntime* operator->() const { return runtime_.get(); }
  const std::shared_ptr<DatabaseRuntime>& runtime() const { return runtime_; }

 private:
  std::shared_ptr<DatabaseRuntime> runtime_;
};

// Wraps an opened engine: publishes the first read view, queues the builds of declared indexes
// still building and starts the coordinator.
DatabaseHandle build_database_runtime(std::unique_ptr<Engine> engine);
void start_coordinator(const std::shared_ptr<DatabaseRuntime>& runtime);

// Whether new work is still accepted: no close has begun.
inline bool runtime_open(const DatabaseRuntime& runtime) {
  return runtime.lifecycle.load() == Lifecycle::Open;
}

// Queues the request (blocking while 1024 are queued or executing, or while paused) and waits
// for its reply; a transaction commit marked caller_may_run is run on the calling thread instead
// when nothing is queued or executing, in the coordinator's place and under its busy mark. Throws the reply's EngineError; DatabaseClosed once a close has begun. A caller
// with an interrupt poller installed (core/interrupt.h) asks it while it waits; when it says
// stop, the request is withdrawn, and Interrupted is thrown unless the request had already
// gone past the point of withdrawal, whose reply is then returned (or thrown) as usual.
CoreWriteResponse submit_core_write(DatabaseRuntime& runtime, CoreWriteRequest request);
// Fire and forget; dropped while an equal report is pending or once a close has begun.
void report_index_state(DatabaseRuntime& runtime, IndexStateReport report);

// --- Coordinator ---
void coordinator_loop(std::shared_ptr<DatabaseRuntime> runtime);
void kick_coordinator(DatabaseRuntime& runtime);
// Applies finished background work without waiting; true when something was received.
bool drain_ready_bg_flush_events_for_runtime(DatabaseRuntime& runtime);
uint64_t bg_progress_count(DatabaseRuntime& runtime);
// Waits until bg_progress moves past `seen`, a kick arrives or the coordinator stops; with a
// withdrawal flag, Interrupted once it is set.
void wait_for_bg_progress(DatabaseRuntime& runtime, uint64_t seen,
                          const std::atomic<bool>* withdrawn = nullptr);
// Enters the coordinator's exclusive maintenance section: waits for another one to end and for
// every queued request to finish; until resume_coordinator no request executes and submitters
// wait. DatabaseClosed once a close has begun.
void pause_coordinator(DatabaseRuntime& runtime);
void resume_coordinator(DatabaseRuntime& runtime);


struct DispatchOutcome {
  bool held_back = false;
  QueuedEntry entry;
  std::optional<CoreWriteReply> reply;
};
DispatchOutcome dispatch_coordinator_command(DatabaseRuntime& runtime, QueuedEntry entry);

// --- Read views ---

// Publishes per level (see PublishLevel); the engine mutex is held. A level-3 rebuild failure is
// thrown and nothing is published.
void publish_read_view(DatabaseRuntime& runtime, Engine& engine, PublishLevel level);

// A caller's weak copy of the current view, kept between its reads with the publish count it
// was loaded at. While no view has been published since, the copy names the current view, and
// pinning it costs one reference count instead of the published cell's locked load. The copy is
// weak so that a caller that stops reading keeps no replaced view, its memtables or its retired
// segments alive. A cache is used by one thread at a time (the caller's lock guards it).
struct ReadViewCache {
  std::weak_ptr<const ReadView> view;
  uint64_t publishes = 0;
};

// Counts a read in and loads the current view; DatabaseClosed once a close has begun.
class ReadGuard {
 public:
  ReadGuard(ReadGuard&& other) noexcept
      : runtime_(std::exchange(other.runtime_, nullptr)), view_(std::move(other.view_)) {}
  ReadGuard& operator=(ReadGuard&&) = delete;
  ReadGuard(const ReadGuard&) = delete;
  ~ReadGuard() { release(); }

  const ReadView& view() const { return *view_; }
  const std::shared_ptr<const ReadView>& shared_view() const { return view_; }
  void release();

 private:
  friend ReadGuard acquire_read_guard(DatabaseRuntime& runtime);
  friend ReadGuard acquire_read_guard(DatabaseRuntime& runtime, ReadViewCache& cache);

  ReadGuard(DatabaseRuntime* runtime, std::shared_ptr<const ReadView> view)
      : runtime_(runtime), view_(std::move(view)) {}

  DatabaseRuntime* runtime_;
  std::shared_ptr<const ReadView> view_;
};

ReadGuard acquire_read_guard(DatabaseRuntime& runtime);

// acquire_read_guard through `cache`, refreshed first when a newer view was published. A view the
// refresh lets go of is destroyed on the worker pool when the cache held its last reference, as
// a replaced view is, so that freeing its memtables stays off the reading thread.
ReadGuard acquire_read_guard(DatabaseRuntime& runtime, ReadViewCache& cache);

// --- Close ---

// The explicit close; a second close, or one during another, gets DatabaseClosed.
void close_engine(DatabaseRuntime& runtime, bool force);
void wait_read_guards_drained(DatabaseRuntime& runtime);
void stop_coordinator(DatabaseRuntime& runtime);
void join_coordinator(DatabaseRuntime& runtime);

// --- Engine write entries ---
std::vector<uint64_t> batch_upsert_nodes(DatabaseRuntime& runtime, std::vector<NodeInput> nodes);
std::vector<uint64_t> batch_upsert_edges(DatabaseRuntime& runtime, std::vector<EdgeInput> edges);
PatchResult graph_patch(DatabaseRuntime& runtime, GraphPatch patch);

// The outcome of a background flush of `epoch_id` recorded by a drain, taken out.
std::optional<FlushOutcome> take_flush_result(DatabaseRuntime& runtime, uint64_t epoch_id);

}  // namespace quarvelle
