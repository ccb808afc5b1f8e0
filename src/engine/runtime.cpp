#include "engine/runtime.h"

#include "engine/compaction.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "core/interrupt.h"
#include "core/overloaded.h"
#include "engine/apply_write.h"
#include "engine/cpu_pool.h"
#include "engine/engine_admin.h"
#include "engine/graph_row_page_cache.h"
#include "engine/pipeline_request_cache.h"
#include "engine/index_admin.h"
#include "engine/prune_plan.h"
#include "engine/read_view.h"
#include "gql_exec_plan/gql_statement_cache.h"
#include "memtable/memtable.h"
#include "util/spin_wait.h"

namespace quarvelle {

namespace {

[[noreturn]] void unreachable_reply(std::string_view what) {
  throw std::logic_error(fmt::format("internal error: entered unreachable code: {}", what));
}

// Reported to stderr and kept for the next data write: the request it followed succeeded.
void defer_publish_failure(Engine& engine, const EngineError& error) {
  std::fputs(fmt::format("read view publication after a successful write failed: {}\n",
                         error.display())
                 .c_str(),
             stderr);
  if (!engine.deferred_failure) engine.deferred_failure = error;
}

ReportKey report_key_of(const IndexStateReport& report) {
  const bool range = report.kind == SecondaryIndexKind::Range;
  ReportKey key;
  key.index_id = report.index_id;
  if (report_is_healthy(report.failure)) {
    key.form = range ? 2 : 0;
  } else {
    key.form = range ? 3 : 1;
    key.text = report.failure->display();
  }
  return key;
}

// --- Close ---

// Open -> Closing; false when a close has already begun (or ended).
bool begin_close(DatabaseRuntime& rt) {
  std::lock_guard lock(rt.queue_lock);
  if (rt.lifecycle.load() != Lifecycle::Open) return false;
  rt.lifecycle.store(Lifecycle::Closing);
  return true;
}

enum class CloseMode : uint8_t { Graceful, Forced, Implicit };

struct CloseResult {
  std::optional<EngineError> error;
  std::exception_ptr fault;  // anything else the engine's close threw
};

// Every close after begin_close: readers drain, the queued requests finish, the coordinator
// stops, the engine shuts down, and the lifecycle ends Closed whatever the shutdown threw.
CloseResult finish_close(DatabaseRuntime& rt, CloseMode mode) {
  assert(rt.lifecycle.load() == Lifecycle::Closing);
  wait_read_guards_drained(rt);
  {
    std::unique_lock lock(rt.queue_lock);
    rt.queue_signal.wait(lock, [&] { return rt.in_flight == 0 || rt.coordinator_failed; });
  }
  stop_coordinator(rt);
  join_coordinator(rt);
  std::unique_ptr<Engine> engine;
  {
    std::lock_guard lock(rt.engine_lock);
    engine = std::move(rt.engine);
  }
  CloseResult result;
  if (!engine) {
    result.error = EngineError::database_closed();
  } else {
    try {
      if (mode == CloseMode::Graceful) {
        close_engine_graceful(std::move(engine));
      } else {
        close_engine_forced(std::move(engine));
      }
    } catch (const EngineError& e) {
      result.error = e;
    } catch (...) {
      result.fault = std::current_exception();
    }
  }
  std::lock_guard lock(rt.queue_lock);
  rt.lifecycle.store(Lifecycle::Closed);
  signal_queue(rt);
  return result;
}

// The implicit close: the forced close, run by whoever let go of the last external handle,
// often from a destructor, so it reports nothing.
void implicit_close(DatabaseRuntime& rt) noexcept {
  if (!begin_close(rt)) return;
  rt.implicit_closes.fetch_add(1);
  (void)finish_close(rt, CloseMode::Implicit);
}

// Sync in GroupCommit mode: flush and sync what is pending on the coordinator thread.
CoreWriteReply run_sync(Engine& engine) {
  if (!engine.wal_sync_mode.is_group_commit()) return CoreWriteResponse::Unit{};
  if (!engine.group_commit) throw std::logic_error("group commit WAL state");
  try {
    force_wal_sync(*engine.group_commit);
  } catch (const EngineError& e) {
    return std::unexpected(e);
  }
  return CoreWriteResponse::Unit{};
}

// The engine's background services, taken under the engine mutex and used without it: flush
// and compaction take and release the mutex themselves around their waits.
BackgroundWork* background_of(DatabaseRuntime& rt) {
  std::lock_guard lock(rt.engine_lock);
  return rt.engine ? rt.engine->background.get() : nullptr;
}

CoreWriteReply run_flush(DatabaseRuntime& rt, const std::atomic<bool>* withdrawn) {
  BackgroundWork* background = background_of(rt);
  if (!background) return std::unexpected(EngineError::database_closed());
  try {
    return CoreWriteResponse::Flushed{background->flush_now(rt, withdrawn)};
  } catch (const EngineError& e) {
    return std::unexpected(e);
  } catch (const Interrupted&) {
    // The wait ended; a flush already queued completes in the background as any other does.
    return CoreWriteResponse::Withdrawn{};
  }
}

// Compact, or EndIngest: the compaction setting saved by ingest mode comes back first.
CoreWriteReply run_compact(DatabaseRuntime& rt, bool end_ingest, const std::atomic<bool>* withdrawn) {
  if (end_ingest) {
    std::lock_guard lock(rt.engine_lock);
    if (rt.engine) {
      Engine& engine = *rt.engine;
      if (engine.saved_compact_after_n_flushes) {
        engine.compact_after_n_flushes = *engine.saved_compact_after_n_flushes;
        engine.saved_compact_after_n_flushes.reset();
      }
      remove_retired_segment_dirs(engine);
    }
  }
  BackgroundWork* background = background_of(rt);
  if (!background) return std::unexpected(EngineError::database_closed());
  try {
    return CoreWriteResponse::Compacted{background->compact(rt, nullptr, withdrawn)};
  } catch (const EngineError& e) {
    return std::unexpected(e);
  } catch (const Interrupted&) {
    return CoreWriteResponse::Withdrawn{};
  }
}

CoreWriteReply not_available(std::string_view what) {
  return std::unexpected(
      EngineError::invalid_operation(fmt::format("{} is not available yet", what)));
}

// The variants that neither need the planner nor have their own path.
CoreWriteReply execute_admin(Engine& engine, CoreWriteRequest& request, PublishLevel& level) {
  using R = CoreWriteRequest;
  return std::visit(
      Overloaded{
          [&](R::RemovePrunePolicy& r) -> CoreWriteReply {
            auto [removed, lvl] = apply_remove_prune_policy(engine, r.name);
            level = std::max(level, lvl);
            return CoreWriteResponse::Changed{removed};
          },
          [&](R::ReportIndexState& r) -> CoreWriteReply {
            const PublishLevel lvl =
                r.report.kind == SecondaryIndexKind::Equality
                    ? set_equality_index_state(engine, r.report.index_id, r.report.failure)
                    : set_range_index_state(engine, r.report.index_id, r.report.failure);
            level = std::max(level, lvl);
            return CoreWriteResponse::Unit{};
          },
          [&](R::IngestMode&) -> CoreWriteReply {
            if (!engine.saved_compact_after_n_flushes) {
              engine.saved_compact_after_n_flushes = engine.compact_after_n_flushes;
            }
            engine.compact_after_n_flushes = 0;
            return CoreWriteResponse::Unit{};
          },
          [&](R::SetPrunePolicy& r) -> CoreWriteReply {
            level = std::max(level, apply_set_prune_policy(engine, r.name, r.policy));
            return CoreWriteResponse::Unit{};
          },
          [&](R::EnsureNodePropertyIndex& r) -> CoreWriteReply {
            auto [info, lvl] = apply_ensure_node_property_index(engine, r.label, r.prop_key, r.kind);
            level = std::max(level, lvl);
            return CoreWriteResponse::NodeIndexInfo{std::move(info)};
          },
          [&](R::EnsureEdgePropertyIndex& r) -> CoreWriteReply {
            auto [info, lvl] = apply_ensure_edge_property_index(engine, r.label, r.prop_key, r.kind);
            level = std::max(level, lvl);
            return CoreWriteResponse::EdgeIndexInfo{std::move(info)};
          },
          [&](R::DropNodePropertyIndex& r) -> CoreWriteReply {
            auto [dropped, lvl] = apply_drop_node_property_index(engine, r.label, r.prop_key, r.kind);
            level = std::max(level, lvl);
            return CoreWriteResponse::Changed{dropped};
          },
          [&](R::DropEdgePropertyIndex& r) -> CoreWriteReply {
            auto [dropped, lvl] = apply_drop_edge_property_index(engine, r.label, r.prop_key, r.kind);
            level = std::max(level, lvl);
            return CoreWriteResponse::Changed{dropped};
          },
          // Only the kinds with routes of their own: an admin kind without a handler above
          // does not compile.
          [&]<typename T>(T&) -> CoreWriteReply
            requires(kRequestRoute<T> != RequestRoute::Admin)
          { throw std::logic_error("request routed to the wrong path"); },
      },
      request.value);
}

// Write admission for a data write: a recorded failure first, then back-pressure.
// Returns a reply to complete with, nullopt to go on, or sets `held` to hand the entry back.
std::optional<CoreWriteReply> admit_data_write(DatabaseRuntime& rt, Engine& engine, bool& held) {
  auto fail = [&](const EngineError& e) -> std::optional<CoreWriteReply> {
    try {
      publish_read_view(rt, engine, kPublishNone);
    } catch (const EngineError&) {
    }
    return CoreWriteReply(std::unexpected(e));
  };
  try {
    engine.background->recover_bg_flush_failure(engine);
  } catch (const EngineError& e) {
    return fail(e);
  }
  if (engine.deferred_failure) {
    EngineError e = std::move(*engine.deferred_failure);
    engine.deferred_failure.reset();
    return fail(e);
  }
  // Holding a write back waits for a flush; without flush machinery none would ever come.
  if (!engine.background->can_flush()) return std::nullopt;
  const uint64_t bytes = memtable_approx_bytes(*engine.active_memtable) +
                         engine.immutable_memtable_bytes;
  const uint64_t n = engine.frozen_memtables.size();
  const uint64_t cap = engine.memtable_hard_cap_bytes;
  const uint64_t max = engine.max_immutable_memtables;
  const bool pressure = (cap == 0 && max != 0 && n >= max) || (cap != 0 && max == 0 && bytes >= cap) ||
                        (cap != 0 && max != 0 && (bytes >= cap || n >= max));
  if (!pressure) return std::nullopt;
  PublishLevel level = kPublishNone;
  bool any_in_flight = false;
  for (const auto& slot : engine.frozen_memtables) any_in_flight = any_in_flight || slot.in_flight;
  if (!any_in_flight) {
    if (engine.frozen_memtables.empty()) {
      try {
        engine.background->freeze_active_memtable(engine);
      } catch (const EngineError& e) {
        return fail(e);
      }
      level = kPublishSources;
    }
    try {
      engine.background->ensure_bg_flush_workers(engine);
      engine.background->enqueue_flush(engine);
    } catch (const EngineError& e) {
      try {
        publish_read_view(rt, engine, level);
      } catch (const EngineError&) {
      }
      return CoreWriteReply(std::unexpected(e));
    }
  }
  try {
    publish_read_view(rt, engine, level);
  } catch (const EngineError& e) {
    return CoreWriteReply(std::unexpected(e));
  }
  held = true;
  return std::nullopt;
}

// A data write, a label write or an admin request, under the engine mutex.
CoreWriteReply run_general(DatabaseRuntime& rt, QueuedEntry& entry, RequestRoute route,
                           bool& held) {
  assert(route == RequestRoute::DataWrite || route == RequestRoute::LabelWrite ||
         route == RequestRoute::Admin);
  std::unique_lock lock(rt.engine_lock);
  if (!rt.engine) return std::unexpected(EngineError::database_closed());
  Engine& engine = *rt.engine;
  CoreWriteRequest& request = *entry.request;

  if (route == RequestRoute::DataWrite) {
    if (auto reply = admit_data_write(rt, engine, held)) return std::move(*reply);
    if (held) return CoreWriteResponse::Unit{};
  }

  PublishLevel level = kPublishNone;
  CoreWriteReply reply = CoreWriteResponse::Unit{};
  try {
    if (route != RequestRoute::Admin) {
      if (!engine.write_planner) {
        reply = not_available("write planning");
      } else {
        // Planning hands out ids from the counters; a withdrawal after it gives them back, so
        // that the request leaves no more trace than a refused one.
        const uint64_t node_ids_before = engine.next_node_id;
        const uint64_t edge_ids_before = engine.next_edge_id;
        PlannedWrite plan = engine.write_planner(engine, request);
        if (entry_withdrawn(entry)) {
          engine.next_node_id = node_ids_before;
          engine.next_edge_id = edge_ids_before;
          engine.counters->next_node_id.store(node_ids_before);
          engine.counters->next_edge_id.store(edge_ids_before);
          reply = CoreWriteResponse::Withdrawn{};
        } else {
          ApplyOutcome applied = apply_planned_batch(engine, std::move(plan));
          reply = std::move(applied.reply);
          level = applied.level;
        }
      }
    } else {
      reply = execute_admin(engine, request, level);
    }
  } catch (const EngineError& e) {
    reply = std::unexpected(e);
  }

  try {
    publish_read_view(rt, engine, level);
  } catch (const EngineError& e) {
    // A change that was made stays made; its request succeeded, so the failure goes to the next
    // data write instead of replacing this reply.
    if (reply.has_value() && level != kPublishNone) defer_publish_failure(engine, e);
  }
  if (reply.has_value()) {
    const auto* txn = std::get_if<CoreWriteRequest::TxnCommit>(&request.value);
    auto* committed = std::get_if<CoreWriteResponse::TxnCommitted>(&reply->value);
    if (txn && txn->with_read_view && committed) {
      auto view = rt.read_view_cell.load();
      if (!view) throw std::logic_error("published read view captured for txn commit");
      reply = CoreWriteResponse::TxnCommittedWithView{std::move(committed->result),
                                                      std::move(view)};
    }
  }
  return reply;
}

}  // namespace

// --- Runtime and handles ---

DatabaseRuntime::DatabaseRuntime()
    : gql_statements(std::make_unique<GqlStatementCache>()),
      graph_row_pages(std::make_unique<GraphRowPageCache>()),
      pipeline_requests(std::make_unique<PipelineRequestCache>()) {}

DatabaseRuntime::~DatabaseRuntime() = default;

DatabaseHandle::DatabaseHandle(std::shared_ptr<DatabaseRuntime> runtime)
    : runtime_(std::move(runtime)) {
  if (runtime_) runtime_->external_holders.fetch_add(1);
}

DatabaseHandle::DatabaseHandle(const DatabaseHandle& other) : runtime_(other.runtime_) {
  if (runtime_) runtime_->external_holders.fetch_add(1);
}

DatabaseHandle& DatabaseHandle::operator=(const DatabaseHandle& other) {
  if (this != &other) {
    DatabaseHandle copy(other);
    *this = std::move(copy);
  }
  return *this;
}

DatabaseHandle& DatabaseHandle::operator=(DatabaseHandle&& other) noexcept {
  if (this != &other) {
    release();
    runtime_ = std::move(other.runtime_);
  }
  return *this;
}

void DatabaseHandle::release() {
  if (!runtime_) return;
  std::shared_ptr<DatabaseRuntime> rt = std::move(runtime_);
  if (rt->external_holders.fetch_sub(1) == 1) implicit_close(*rt);
}

bool DatabaseHandle::release_unless_last() {
  if (!runtime_) return true;
  uint64_t holders = runtime_->external_holders.load();
  // Only a count above one is lowered here, so the count never reaches zero through this path.
  while (holders > 1) {
    if (runtime_->external_holders.compare_exchange_weak(holders, holders - 1)) {
      runtime_.reset();
      return true;
    }
  }
  return false;
}

DatabaseHandle build_database_runtime(std::unique_ptr<Engine> engine) {
  auto rt = std::make_shared<DatabaseRuntime>();
  rt->read_view_cell.store(build_read_view(*engine, build_label_catalog(*engine->labels)));
  rt->view_publishes.fetch_add(1, std::memory_order_release);
  rt->engine = std::move(engine);
  DatabaseHandle handle(rt);
  {
    std::lock_guard lock(rt->engine_lock);
    Engine& e = *rt->engine;
    e.runtime = rt;
    const auto decls = snapshot_index_declarations(e);
    if (!decls.empty()) spawn_index_build_worker(e);
    for (const auto& d : decls) {
      if (d.state == SecondaryIndexState::Building) ensure_index_build_worker(e, IndexBuildJob{d.index_id});
    }
  }
  start_coordinator(rt);
  return handle;
}

void start_coordinator(const std::shared_ptr<DatabaseRuntime>& runtime) {
  std::lock_guard coord(runtime->coordinator_lock);
  if (runtime->coordinator) return;
  {
    std::lock_guard lock(runtime->queue_lock);
    runtime->stop = false;
    runtime->exited = false;
  }
  try {
    runtime->coordinator.emplace(
        EngineThread::spawn([rt = runtime]() mutable { coordinator_loop(std::move(rt)); }));
  } catch (const EngineError& e) {
    throw std::runtime_error(fmt::format("failed to spawn thread: {}", e.display()));
  }
}

// --- Submission ---

namespace {

// An internal fault ends the coordinator. Every waiting caller is released with "coordinator
// thread died" (their reply channels close) and later submissions are refused, so neither
// callers nor a close wait for a thread that is gone.
void fail_coordinator(DatabaseRuntime& rt, const std::exception& e) {
  std::fputs(fmt::format("coordinator thread failed: {}\n", e.what()).c_str(), stderr);
  std::deque<QueuedEntry> dropped;
  {
    std::lock_guard lock(rt.queue_lock);
    dropped = std::move(rt.request_queue);
    rt.request_queue.clear();
    rt.pending_report_keys.clear();
    rt.in_flight = rt.paused ? 1 : 0;
    rt.queued_or_running = 0;
    rt.busy = false;
    rt.coordinator_failed = true;
    signal_queue(rt);
  }
}

// What a caller's wait for its reply ends with, turned into the call's result.
CoreWriteResponse take_reply(CoreWriteReply reply, bool was_withdrawn) {
  if (reply.has_value() && std::holds_alternative<CoreWriteResponse::Withdrawn>(reply->value)) {
    throw Interrupted();
  }
  // A withdrawn compaction ends with its cancellation: what the caller asked for.
  if (!reply.has_value()) {
    if (was_withdrawn && reply.error().kind() == EngineErrorKind::CompactionCancelled) {
      throw Interrupted();
    }
    throw std::move(reply.error());
  }
  return std::move(*reply);
}

// A small transaction's commit is run by its caller when nothing is queued or executing: the
// coordinator would only take it, run the same steps and hand the answer back, and those two
// hand-offs between threads cost more than the commit's own work besides its log sync. Ordering
// stays that of the queue, because the caller holds the coordinator's busy mark while it runs:
// the coordinator takes nothing meanwhile, and later submitters queue behind it. A large commit
// still goes to the coordinator, which frees it after the reply and lets its caller withdraw it
// during a long planning.
bool caller_may_run(const CoreWriteRequest& request) {
  const auto* txn = std::get_if<CoreWriteRequest::TxnCommit>(&request.value);
  return txn && txn->caller_may_run;
}

// Runs a request its caller took the busy mark for (see caller_may_run), as the coordinator runs
// one. The answer, or nullopt when admission held the request back: it then goes to the head of
// the queue with a reply channel in `receiver`, and the coordinator runs it once a flush makes
// room, as it does its own held-back requests.
std::optional<CoreWriteReply> run_on_caller(DatabaseRuntime& rt, CoreWriteRequest request,
                                            const std::shared_ptr<std::atomic<bool>>& withdrawn,
                                            std::optional<OneSlotReceiver<CoreWriteReply>>& receiver) {
  DispatchOutcome outcome;
  bool failed = false;
  {
    // The coordinator's thread has no poller: the steps of a write are not interrupted midway
    // on any thread.
    const InterruptScope unpolled(nullptr);
    try {
      drain_ready_bg_flush_events_for_runtime(rt);
      outcome = dispatch_coordinator_command(
          rt, QueuedEntry{OneSlotSender<CoreWriteReply>(), std::nullopt, std::move(request), nullptr});
      if (!outcome.held_back) drain_ready_bg_flush_events_for_runtime(rt);
    } catch (const std::exception& e) {
      fail_coordinator(rt, e);
      failed = true;
    }
  }
  if (failed) throw EngineError::invalid_operation("coordinator thread died");
  if (outcome.held_back) {
    auto [sender, slot] = one_slot_channel<CoreWriteReply>();
    receiver.emplace(std::move(slot));
    outcome.entry.reply = std::move(sender);
    outcome.entry.withdrawn = withdrawn;
    std::lock_guard lock(rt.queue_lock);
    rt.busy = false;
    rt.request_queue.push_front(std::move(outcome.entry));
    signal_queue(rt);
    return std::nullopt;
  }
  {
    std::lock_guard lock(rt.queue_lock);
    rt.busy = false;
    if (rt.in_flight > 0) --rt.in_flight;
    if (rt.queued_or_running > 0) --rt.queued_or_running;
    // Announced only when someone may wait for it: the parked coordinator, woken for nothing,
    // would watch for a while and park again, a futex call on this path each time.
    if (!rt.request_queue.empty() || rt.paused || rt.submitters_waiting != 0 ||
        !runtime_open(rt) || rt.kick || rt.stop) {
      signal_queue(rt);
    }
  }
  return std::move(outcome.reply);
}

}  // namespace

CoreWriteResponse submit_core_write(DatabaseRuntime& rt, CoreWriteRequest request) {
  refuse_inside_progress_callback();
  std::shared_ptr<std::atomic<bool>> withdrawn;
  if (interrupt_polling_active()) withdrawn = std::make_shared<std::atomic<bool>>(false);
  const bool may_run_here = caller_may_run(request);
  bool run_here = false;
  std::optional<OneSlotReceiver<CoreWriteReply>> receiver;
  {
    std::unique_lock lock(rt.queue_lock);
    bool counted_waiting = false;
    for (;;) {
      if (!runtime_open(rt)) {
        if (counted_waiting) --rt.submitters_waiting;
        throw EngineError::database_closed();
      }
      if (rt.coordinator_failed) {
        if (counted_waiting) --rt.submitters_waiting;
        throw EngineError::invalid_operation("coordinator thread died");
      }
      if (!rt.paused &&
          rt.request_queue.size() + (rt.busy ? 1 : 0) < kRequestQueueCapacity) {
        break;
      }
      if (!counted_waiting && !rt.paused) {
        counted_waiting = true;
        ++rt.submitters_waiting;
        signal_queue(rt);  // lets an observer see the submitter parked
      }
      rt.queue_signal.wait(lock);
    }
    if (counted_waiting) --rt.submitters_waiting;
    ++rt.in_flight;
    ++rt.queued_or_running;
    if (may_run_here && !rt.busy && rt.request_queue.empty() && !rt.kick && !rt.stop) {
      // Taken as the coordinator takes a request; nobody needs to hear of it, since every wait
      // on queue_signal is for the request's end, which is announced.
      rt.busy = true;
      run_here = true;
    } else {
      auto [sender, slot] = one_slot_channel<CoreWriteReply>();
      receiver.emplace(std::move(slot));
      rt.request_queue.push_back(
          QueuedEntry{std::move(sender), std::nullopt, std::move(request), withdrawn});
      signal_queue(rt);
    }
  }
  if (run_here) {
    std::optional<CoreWriteReply> reply = run_on_caller(rt, std::move(request), withdrawn, receiver);
    if (reply) return take_reply(std::move(*reply), false);
  }
  const auto submitted = std::chrono::steady_clock::now();
  if (withdrawn) {
    // Asked between waits of one poll interval; once it says stop, the coordinator sees the
    // flag at its next point of withdrawal and the wait for its answer goes on to the end.
    while (!receiver->wait_for(kInterruptPollInterval)) {
      if (interrupt_requested_now()) {
        std::lock_guard lock(rt.queue_lock);
        withdrawn->store(true, std::memory_order_relaxed);
        // Still queued: taken out at once, so that the call ends without waiting for the
        // requests ahead of it.
        const auto it = std::find_if(rt.request_queue.begin(), rt.request_queue.end(),
                                     [&](const QueuedEntry& e) { return e.withdrawn == withdrawn; });
        if (it != rt.request_queue.end()) {
          rt.request_queue.erase(it);
          if (rt.in_flight > 0) --rt.in_flight;
          if (rt.queued_or_running > 0) --rt.queued_or_running;
          signal_queue(rt);
          throw Interrupted();
        }
        break;
      }
    }
  }
  // A commit that waits for one log sync answers after about as long as the one before; its
  // caller watches that long rather than park and be woken.
  std::optional<CoreWriteReply> reply =
      receiver->receive(rt.answer_wait.budget(kAnswerSpin, kLongAnswerSpin));
  rt.answer_wait.note(std::chrono::steady_clock::now() - submitted);
  if (!reply) throw EngineError::invalid_operation("coordinator thread died");
  return take_reply(std::move(*reply), withdrawn && withdrawn->load(std::memory_order_relaxed));
}

void report_index_state(DatabaseRuntime& rt, IndexStateReport report) {
  ReportKey key = report_key_of(report);
  std::unique_lock lock(rt.queue_lock);
  if (!runtime_open(rt)) return;
  while (!rt.coordinator_failed) {
    if (rt.pending_report_keys.contains(key)) return;
    if (!rt.paused && rt.request_queue.size() + (rt.busy ? 1 : 0) < kRequestQueueCapacity) {
      ++rt.in_flight;
      ++rt.queued_or_running;
      rt.pending_report_keys.insert(key);
      QueuedEntry entry;
      entry.report_key = std::move(key);
      entry.request = CoreWriteRequest::ReportIndexState{std::move(report)};
      rt.request_queue.push_back(std::move(entry));
      signal_queue(rt);
      return;
    }
    rt.queue_signal.wait(lock);
    if (!runtime_open(rt)) return;
  }
}

// --- Coordinator ---

void kick_coordinator(DatabaseRuntime& rt) {
  std::lock_guard lock(rt.queue_lock);
  rt.kick = true;
  signal_queue(rt);
}

bool drain_ready_bg_flush_events_for_runtime(DatabaseRuntime& rt) {
  BackgroundWork::Drained drained;
  {
    std::lock_guard lock(rt.engine_lock);
    if (!rt.engine) return false;
    Engine& engine = *rt.engine;
    drained = engine.background->drain_ready(engine);
    try {
      publish_read_view(rt, engine, drained.republish ? kPublishSources : kPublishNone);
    } catch (const EngineError&) {
      // A failed publish here is retried by the next one.
    }
  }
  if (!drained.received) return false;
  std::lock_guard lock(rt.queue_lock);
  for (auto& [epoch, outcome] : drained.outcomes) rt.finished_flushes[epoch] = std::move(outcome);
  ++rt.bg_progress;
  signal_queue(rt);
  return true;
}

uint64_t bg_progress_count(DatabaseRuntime& rt) {
  std::lock_guard lock(rt.queue_lock);
  return rt.bg_progress;
}

void wait_for_bg_progress(DatabaseRuntime& rt, uint64_t seen, const std::atomic<bool>* withdrawn) {
  std::unique_lock lock(rt.queue_lock);
  const auto progressed = [&] {
    return rt.bg_progress != seen || rt.kick || rt.stop || rt.exited ||
           rt.lifecycle.load() == Lifecycle::Closed;
  };
  if (withdrawn == nullptr) {
    rt.queue_signal.wait(lock, progressed);
  } else {
    while (!rt.queue_signal.wait_for(lock, std::chrono::milliseconds(10), progressed)) {
      if (withdrawn->load(std::memory_order_relaxed)) throw Interrupted();
    }
  }
  if (rt.lifecycle.load() == Lifecycle::Closed) throw EngineError::database_closed();
}

void pause_coordinator(DatabaseRuntime& rt) {
  std::unique_lock lock(rt.queue_lock);
  for (;;) {
    if (!runtime_open(rt) || rt.stop) throw EngineError::database_closed();
    if (!rt.paused) break;
    rt.queue_signal.wait(lock);
  }
  rt.paused = true;
  ++rt.in_flight;
  while (rt.queued_or_running != 0) {
    rt.queue_signal.wait(lock);
    if (!runtime_open(rt) || rt.stop) {
      rt.paused = false;
      if (rt.in_flight > 0) --rt.in_flight;
      signal_queue(rt);
      throw EngineError::database_closed();
    }
  }
}

void resume_coordinator(DatabaseRuntime& rt) {
  std::lock_guard lock(rt.queue_lock);
  rt.paused = false;
  if (rt.in_flight > 0) --rt.in_flight;
  signal_queue(rt);
}

DispatchOutcome dispatch_coordinator_command(DatabaseRuntime& rt, QueuedEntry entry) {
  assert(entry.request.has_value());
  const RequestRoute route = request_route(*entry.request);
  CoreWriteReply reply = CoreWriteResponse::Unit{};
  // Withdrawn while queued: nothing of it has run.
  if (entry_withdrawn(entry)) {
    return DispatchOutcome{false, std::move(entry), CoreWriteReply(CoreWriteResponse::Withdrawn{})};
  }
  const std::atomic<bool>* withdrawn = entry.withdrawn.get();
  switch (route) {
    case RequestRoute::Sync: {
      std::lock_guard lock(rt.engine_lock);
      reply = rt.engine ? run_sync(*rt.engine) : std::unexpected(EngineError::database_closed());
      break;
    }
    case RequestRoute::Flush:
      reply = run_flush(rt, withdrawn);
      break;
    case RequestRoute::Compact:
    case RequestRoute::EndIngest:
      reply = run_compact(rt, route == RequestRoute::EndIngest, withdrawn);
      break;
    case RequestRoute::DataWrite:
    case RequestRoute::LabelWrite:
    case RequestRoute::Admin: {
      bool held = false;
      reply = run_general(rt, entry, route, held);
      if (held) return DispatchOutcome{true, std::move(entry), std::nullopt};
      break;
    }
  }
  return DispatchOutcome{false, std::move(entry), std::move(reply)};
}

void coordinator_loop(std::shared_ptr<DatabaseRuntime> runtime) {
  DatabaseRuntime& rt = *runtime;
  std::optional<QueuedEntry> held;
  bool hold = false;
  std::optional<std::chrono::steady_clock::time_point> answered;
  try {
    for (;;) {
      bool stopping = false;
      bool kicked = false;
      {
        std::unique_lock lock(rt.queue_lock);
        for (;;) {
          if (rt.stop || rt.kick) break;
          if (!held) {
            // Busy without a held request: a caller runs its own commit (caller_may_run).
            if (!rt.request_queue.empty() && !hold && !rt.busy) break;
          } else if (!hold) {
            break;
          }
          if (!held && !hold) {
            // Idle: the next request often follows the last answer within microseconds, or
            // within the time its caller takes to stage the next transaction.
            const uint64_t seen = rt.queue_signal_seq.load(std::memory_order_relaxed);
            lock.unlock();
            spin_until([&] { return rt.queue_signal_seq.load(std::memory_order_acquire) != seen; },
                       rt.request_gap.budget(kHandoffSpin, kLongHandoffSpin));
            lock.lock();
            if (rt.queue_signal_seq.load(std::memory_order_relaxed) != seen) continue;
          }
          rt.queue_signal.wait(lock);
        }
        if (!held && !rt.busy && !rt.request_queue.empty()) {
          if (answered) {
            rt.request_gap.note(std::chrono::steady_clock::now() - *answered);
            answered.reset();
          }
          held = std::move(rt.request_queue.front());
          rt.request_queue.pop_front();
          rt.busy = true;
        }
        kicked = std::exchange(rt.kick, false);
        stopping = rt.stop;
      }
      if (!kicked && !held && !stopping) continue;

      const bool drained = drain_ready_bg_flush_events_for_runtime(rt);
      const bool ready = !hold || drained;
      if (!stopping) {
        if (!ready) continue;
        hold = false;
        if (!held) continue;
      } else {
        hold = !ready;
        if (!held) {
          if (!drained) {
            std::lock_guard lock(rt.queue_lock);
            rt.exited = true;
            signal_queue(rt);
            return;
          }
          continue;
        }
      }

      DispatchOutcome outcome = dispatch_coordinator_command(rt, std::move(*held));
      held.reset();
      if (outcome.held_back) {
        held = std::move(outcome.entry);
        hold = true;
        continue;
      }
      drain_ready_bg_flush_events_for_runtime(rt);
      QueuedEntry done = std::move(outcome.entry);
      bool idle_after = false;
      {
        std::lock_guard lock(rt.queue_lock);
        if (done.report_key) rt.pending_report_keys.erase(*done.report_key);
        rt.busy = false;
        idle_after = rt.request_queue.empty();
        if (rt.in_flight > 0) --rt.in_flight;
        if (rt.queued_or_running > 0) --rt.queued_or_running;
        signal_queue(rt);
      }
      // Outside the queue lock: a caller that watches for its answer goes on at once, and its
      // next request finds the lock free.
      if (done.reply) done.reply.send(std::move(*outcome.reply));
      // The gap to the next request counts from an answer that left the queue empty.
      answered.reset();
      if (idle_after) answered = std::chrono::steady_clock::now();
    }
  } catch (const std::exception& e) {
    fail_coordinator(rt, e);
    held.reset();
  }
}

// --- Read views ---

namespace {

// The view a publication replaces is usually the last holder of a memtable whose flush has just
// been applied, and freeing a full memtable with its degree overlay takes milliseconds. Those
// are freed on the pool instead of holding up the coordinator; everything else goes as usual.
void release_replaced_view(std::shared_ptr<const ReadView> replaced) {
  if (!replaced || !replaced->sources) return;
  struct Retired {
    std::vector<std::shared_ptr<Memtable>> memtables;
    std::vector<std::shared_ptr<const DegreeOverlay>> overlays;
  } retired;
  for (const ImmutableMemtableSlot& slot : replaced->sources->frozen_memtables) {
    retired.memtables.push_back(slot.memtable);
    retired.overlays.push_back(slot.degree_overlay);
  }
  replaced.reset();
  // A count of 1 is final: only this holder could make another reference.
  std::erase_if(retired.memtables, [](const auto& m) { return !m || m.use_count() != 1; });
  std::erase_if(retired.overlays, [](const auto& o) { return !o || o.use_count() != 1; });
  if (retired.memtables.empty() && retired.overlays.empty()) return;
  shared_cpu_pool().enqueue([r = std::make_shared<Retired>(std::move(retired))] {});
}

}  // namespace

void publish_read_view(DatabaseRuntime& rt, Engine& engine, PublishLevel level) {
  if (level >= kPublishData) {
    std::shared_ptr<const LabelCatalog> labels;
    if (level == kPublishData) {
      if (auto current = rt.read_view_cell.load()) labels = current->labels;
    }
    if (level >= kPublishSources) rebuild_secondary_index_runtime(engine);
    if (!labels) labels = build_label_catalog(*engine.labels);
    std::shared_ptr<const ReadView> replaced =
        rt.read_view_cell.exchange(build_read_view(engine, std::move(labels)));
    rt.view_publishes.fetch_add(1, std::memory_order_release);
    if (level >= kPublishSources) release_replaced_view(std::move(replaced));
  }
  remove_retired_segment_dirs(engine);
}

namespace {

// Counts a read in; DatabaseClosed once a close has begun.
void count_read_in(DatabaseRuntime& rt) {
  if (rt.lifecycle.load() != Lifecycle::Open) throw EngineError::database_closed();
  rt.read_guards.fetch_add(1);
  if (rt.lifecycle.load() != Lifecycle::Open) {
    if (rt.read_guards.fetch_sub(1) == 1 && rt.lifecycle.load() == Lifecycle::Closing) {
      std::lock_guard lock(rt.read_drain_lock);
      rt.read_drain_signal.notify_all();
    }
    throw EngineError::database_closed();
  }
}

}  // namespace

ReadGuard acquire_read_guard(DatabaseRuntime& rt) {
  count_read_in(rt);
  return ReadGuard(&rt, rt.read_view_cell.load());
}

ReadGuard acquire_read_guard(DatabaseRuntime& rt, ReadViewCache& cache) {
  count_read_in(rt);
  // The count is read before the view: a publish between the two leaves the count behind the
  // view, and the next read loads again.
  const uint64_t publishes = rt.view_publishes.load(std::memory_order_acquire);
  if (cache.publishes == publishes) {
    if (std::shared_ptr<const ReadView> view = cache.view.lock()) return ReadGuard(&rt, std::move(view));
  }
  std::shared_ptr<const ReadView> view = rt.read_view_cell.load();
  cache.view = view;
  cache.publishes = publishes;
  return ReadGuard(&rt, std::move(view));
}

void ReadGuard::release() {
  if (!runtime_) return;
  DatabaseRuntime& rt = *std::exchange(runtime_, nullptr);
  view_.reset();
  if (rt.read_guards.fetch_sub(1) == 1 && rt.lifecycle.load() == Lifecycle::Closing) {
    std::lock_guard lock(rt.read_drain_lock);
    rt.read_drain_signal.notify_all();
  }
}

// --- Close ---

void wait_read_guards_drained(DatabaseRuntime& rt) {
  if (rt.read_guards.load() == 0) return;
  std::unique_lock lock(rt.read_drain_lock);
  rt.read_drain_signal.wait(lock, [&] { return rt.read_guards.load() == 0; });
}

void stop_coordinator(DatabaseRuntime& rt) {
  std::lock_guard lock(rt.queue_lock);
  rt.kick = true;
  rt.stop = true;
  signal_queue(rt);
}

void join_coordinator(DatabaseRuntime& rt) {
  std::optional<EngineThread> thread;
  {
    std::lock_guard lock(rt.coordinator_lock);
    thread = std::move(rt.coordinator);
    rt.coordinator.reset();
  }
  if (thread) (void)thread->join();
  std::lock_guard lock(rt.queue_lock);
  rt.exited = true;
  signal_queue(rt);
}

void close_engine(DatabaseRuntime& rt, bool force) {
  if (!begin_close(rt)) throw EngineError::database_closed();
  CloseResult result = finish_close(rt, force ? CloseMode::Forced : CloseMode::Graceful);
  // What the kept plans hold of the closed engine's sources goes with them.
  rt.graph_row_pages->clear();
  rt.gql_statements->clear();
  rt.pipeline_requests->clear();
  if (result.fault) std::rethrow_exception(result.fault);
  if (result.error) throw std::move(*result.error);
}

// --- Engine write entries ---

std::vector<uint64_t> batch_upsert_nodes(DatabaseRuntime& rt, std::vector<NodeInput> nodes) {
  CoreWriteResponse r = submit_core_write(rt, CoreWriteRequest::BatchUpsertNodes{std::move(nodes)});
  auto* ids = std::get_if<CoreWriteResponse::Ids>(&r.value);
  if (!ids) unreachable_reply("batch_upsert_nodes must return node ids");
  return std::move(ids->ids);
}

std::vector<uint64_t> batch_upsert_edges(DatabaseRuntime& rt, std::vector<EdgeInput> edges) {
  CoreWriteResponse r = submit_core_write(rt, CoreWriteRequest::BatchUpsertEdges{std::move(edges)});
  auto* ids = std::get_if<CoreWriteResponse::Ids>(&r.value);
  if (!ids) unreachable_reply("batch_upsert_edges must return edge ids");
  return std::move(ids->ids);
}

PatchResult graph_patch(DatabaseRuntime& rt, GraphPatch patch) {
  CoreWriteResponse r = submit_core_write(rt, CoreWriteRequest::GraphPatch{std::move(patch)});
  auto* patched = std::get_if<CoreWriteResponse::Patched>(&r.value);
  if (!patched) unreachable_reply("graph_patch must return patch results");
  return std::move(patched->result);
}

std::optional<FlushOutcome> take_flush_result(DatabaseRuntime& rt, uint64_t epoch_id) {
  std::lock_guard lock(rt.queue_lock);
  auto node = rt.finished_flushes.extract(epoch_id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

}  // namespace quarvelle
