#include "engine/background_flush.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <limits>
#include <shared_mutex>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "core/interrupt.h"
#include "engine/compaction.h"
#include "engine/runtime.h"
#include "manifest/manifest_io.h"
#include "memtable/memtable_index.h"
#include "segment/segment_view.h"
#include "util/cached_pages.h"
#include "util/fs.h"
#include "wal/wal_format.h"

namespace quarvelle {

namespace {

bool any_not_in_flight(const Engine& engine) {
  return std::any_of(engine.frozen_memtables.begin(), engine.frozen_memtables.end(),
                     [](const ImmutableMemtableSlot& s) { return !s.in_flight; });
}

bool any_in_flight(const Engine& engine) {
  return std::any_of(engine.frozen_memtables.begin(), engine.frozen_memtables.end(),
                     [](const ImmutableMemtableSlot& s) { return s.in_flight; });
}

void clear_in_flight(Engine& engine) {
  for (auto& slot : engine.frozen_memtables) slot.in_flight = false;
}

void report_to_stderr(std::string_view where, const EngineError& e) {
  std::fputs(fmt::format("{}: {}\n", where, e.display()).c_str(), stderr);
}

// The engine as the flush threads see it. It holds only cells the engine shares with other
// threads (each guarded by its own lock or atomic), never the engine itself, so a pair that
// outlives a moment of the engine's state cannot read it half-changed. The runtime is held
// weakly: a flush thread must not keep a closed database's runtime alive.
class EngineFlushHost final : public FlushHost {
 public:
  explicit EngineFlushHost(const Engine& engine)
      : declarations_(engine.declarations), counters_(engine.counters), runtime_(engine.runtime) {}

  std::vector<SecondaryIndexDeclaration> index_declarations() const override {
    std::shared_lock lock(declarations_->list_lock);
    return collect_secondary_index_declarations(declarations_->list);
  }

  void refresh_index_declarations(std::span<const SecondaryIndexManifestEntry> entries) override {
    quarvelle::refresh_index_declarations(*declarations_, entries);
  }

  FlushCounters counters() const override {
    FlushCounters c;
    c.next_node_id = counters_->next_node_id.load();
    c.next_edge_id = counters_->next_edge_id.load();
    c.seq_high_water = counters_->seq_high_water.load();
    return c;
  }

  // Takes only the queue lock, never the engine mutex: the coordinator may be joining this
  // pair with the engine mutex held.
  void wake() override {
    if (auto rt = runtime_.lock()) kick_coordinator(*rt);
  }

 private:
  std::shared_ptr<IndexDeclarations> declarations_;
  std::shared_ptr<EngineCounters> counters_;
  std::weak_ptr<DatabaseRuntime> runtime_;
};

// The job that turns the frozen memtable of `slot` into segment `segment_id`.
FlushJob flush_job_for(const Engine& engine, const ImmutableMemtableSlot& slot, uint64_t segment_id) {
  FlushJob job;
  job.final_dir = segment_dir_path(engine.path, segment_id);
  job.temp_dir = job.final_dir;
  job.temp_dir += ".tmp";
  job.memtable = slot.memtable;
  job.degree_overlay = slot.degree_overlay;
  job.epoch_id = slot.epoch_id;
  job.segment_id = segment_id;
  job.wal_generation_id = slot.wal_generation_id;
  job.dense_vector = engine.manifest.dense_vector;
  return job;
}

}  // namespace

BackgroundFlush::BackgroundFlush(std::shared_ptr<const BgFlushHooks> hooks)
    : hooks_(std::move(hooks)) {}

// The engine stops the pair before it lets go of this; a pair still up here has no engine left to
// apply its events to, so the pair's own destructor drops them.
BackgroundFlush::~BackgroundFlush() = default;

std::unique_ptr<BackgroundWork> make_background_flush(std::shared_ptr<const BgFlushHooks> hooks) {
  return std::make_unique<BackgroundFlush>(std::move(hooks));
}

// --- freezing ---

void BackgroundFlush::freeze_active_memtable(Engine& engine) {
  if (memtable_is_empty(*engine.active_memtable)) return;

  // Every record of the generation must be on stable storage before the manifest calls it an
  // epoch: a reopen replays the epoch from that file.
  if (engine.wal_sync_mode.is_group_commit()) {
    if (!engine.group_commit) throw std::logic_error("group commit WAL state");
    force_wal_sync(*engine.group_commit);
  } else {
    if (!engine.wal_writer) throw std::logic_error("immediate WAL writer");
    engine.wal_writer->sync();
  }
  raise_atomic_max(engine.counters->seq_high_water, engine.last_seq);

  const uint64_t epoch = engine.active_wal_generation;
  uint64_t next_generation = 0;
  {
    std::lock_guard lock(*engine.manifest_lock);
    ManifestState m = load_manifest_with_tokens(engine);
    next_generation = m.next_wal_generation_id;
    m.next_wal_generation_id = next_generation + 1;
    m.pending_flush_epochs.push_back(
        FlushEpochMeta{epoch, epoch, FlushEpochState::FrozenPendingFlush, std::nullopt});
    m.active_wal_generation_id = next_generation;
    m.next_node_id = std::max(m.next_node_id, engine.counters->next_node_id.load());
    m.next_edge_id = std::max(m.next_edge_id, engine.counters->next_edge_id.load());
    m.next_engine_seq = std::max(m.next_engine_seq, engine.counters->seq_high_water.load());
    fill_manifest_label_tokens(m, *engine.labels);
    write_manifest(engine.path, m);
    engine.manifest = std::move(m);
  }

  if (engine.wal_sync_mode.is_group_commit()) {
    switch_wal_generation(*engine.group_commit, engine.path, next_generation);
  } else {
    WalWriter next = open_wal_generation(engine.path, next_generation);
    engine.wal_writer.emplace(std::move(next));
  }
  engine.active_wal_generation = next_generation;

  auto fresh = std::make_shared<Memtable>();
  for (const auto& d : snapshot_index_declarations(engine)) memtable_register_property_index(*fresh, d);
  std::shared_ptr<Memtable> old = std::exchange(engine.active_memtable, std::move(fresh));
  std::shared_ptr<const DegreeOverlay> old_overlay =
      std::exchange(engine.degree_overlay, new_degree_overlay(engine.degree_overlay.get()));
  const uint64_t bytes = memtable_approx_bytes(*old);
  // Frozen slots stay newest first: enqueue sends the oldest first, which keeps the publisher
  // retiring generations in order and makes a failure always the oldest unpublished epoch's.
  ImmutableMemtableSlot slot;
  slot.memtable = std::move(old);
  slot.degree_overlay = std::move(old_overlay);
  slot.epoch_id = epoch;
  slot.wal_generation_id = epoch;
  engine.frozen_memtables.insert(engine.frozen_memtables.begin(), std::move(slot));
  engine.immutable_memtable_bytes += bytes;
}

// --- the pair ---

void BackgroundFlush::ensure_bg_flush_workers(Engine& engine) {
  if (pair_) return;
  FlushPairSetup setup;
  setup.db_dir = engine.path;
  setup.manifest_lock = engine.manifest_lock;
  setup.labels = engine.labels;
  setup.host = std::make_shared<EngineFlushHost>(engine);
  setup.hooks = hooks_;
  setup.max_immutable_memtables = engine.max_immutable_memtables;
  pair_.emplace(FlushPair::start(std::move(setup)));
  applied_ = 0;
}

void BackgroundFlush::enqueue_flush(Engine& engine) {
  if (!pair_) throw std::logic_error("bg flush worker must be running before enqueue");
  auto it = std::find_if(engine.frozen_memtables.rbegin(), engine.frozen_memtables.rend(),
                         [](const ImmutableMemtableSlot& s) { return !s.in_flight; });
  if (it == engine.frozen_memtables.rend()) {
    throw std::logic_error("enqueue_flush: no non-in-flight epoch available");
  }
  const uint64_t segment_id = engine.next_segment_id;
  const std::filesystem::path segments_dir = engine.path / "segments";
  const bool existed = file_exists(segments_dir);
  std::error_code ec;
  std::filesystem::create_directories(segments_dir, ec);
  if (ec) throw EngineError::io_from_errno(ec.value());
  // A new "segments" entry must survive a power cut as surely as the segments put into it.
  if (!existed) sync_directory(engine.path);

  FlushJob job = flush_job_for(engine, *it, segment_id);
  // The job channel is a rendezvous: once send returns the worker holds the job, so the slot is
  // in flight and its segment id taken. A job the worker never took leaves both as they were.
  if (!pair_->send(std::move(job))) {
    throw EngineError::invalid_operation("bg flush worker died");
  }
  it->in_flight = true;
  ++engine.next_segment_id;
}

void BackgroundFlush::enqueue_all(Engine& engine) {
  ensure_bg_flush_workers(engine);
  while (any_not_in_flight(engine)) enqueue_flush(engine);
}

std::vector<FlushEvent> BackgroundFlush::stop_pair(Engine& engine) {
  std::vector<FlushEvent> events;
  if (pair_) {
    // Detached before it is stopped: the loops that apply events (drain_ready and the rest) test
    // `pair_`, so an apply that stops the pair ends them.
    FlushPair pair = std::move(*pair_);
    pair_.reset();
    events = pair.stop();
  }
  // A stopped pair holds no job, so nothing is in flight; the next request sends every frozen
  // memtable again, oldest first.
  clear_in_flight(engine);
  return events;
}

void BackgroundFlush::stop_and_apply(Engine& engine) {
  for (FlushEvent& e : stop_pair(engine)) (void)apply_completion(engine, std::move(e));
}

void BackgroundFlush::stop_bg_flush_worker(Engine& engine) { stop_and_apply(engine); }

// --- applying results ---

BackgroundFlush::Applied BackgroundFlush::apply_completion(Engine& engine, FlushEvent event) {
  if (auto* p = std::get_if<FlushPublished>(&event)) return apply_published(engine, *p);
  return apply_failed(engine, std::get<FlushFailed>(event));
}

// By the time this event exists the publisher has made the segment durable under its final name,
// written the manifest that lists it (and no longer lists the epoch), and then deleted the epoch's
// log generation. What is left is the engine's side, all in this one step under the engine mutex:
// its manifest copy, its segment list and its frozen slots. The caller swaps the read sources
// afterwards in one atomic store, so a reader sees the epoch's writes either in the frozen memtable
// or in the segment, never in neither.
BackgroundFlush::Applied BackgroundFlush::apply_published(Engine& engine, FlushPublished& event) {
  assert(event.info.id < engine.next_segment_id);
  auto mark_building = [&](uint64_t id, SecondaryIndexKind kind) {
    auto& entries = engine.manifest.secondary_indexes;
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const auto& e) { return e.index_id == id; });
    if (it == entries.end() || it->kind != kind || it->state == SecondaryIndexState::Failed) return;
    it->state = SecondaryIndexState::Building;
    it->last_error.reset();
  };
  for (uint64_t id : event.equality_followups) mark_building(id, SecondaryIndexKind::Equality);
  for (uint64_t id : event.range_followups) mark_building(id, SecondaryIndexKind::Range);

  auto& segments = engine.manifest.segments;
  if (std::none_of(segments.begin(), segments.end(),
                   [&](const SegmentInfo& s) { return s.id == event.info.id; })) {
    segments.push_back(event.info);
  }
  std::erase_if(engine.manifest.pending_flush_epochs, [&](const FlushEpochMeta& e) {
    return e.epoch_id == event.epoch_id && e.wal_generation_id == event.wal_generation_id;
  });

  engine.segments.insert(engine.segments.begin(), SegmentHandle(std::move(event.segment)));
  assert(segments_in_manifest_order(engine));

  drop_frozen_memtable(engine, event.epoch_id);
  if (failure_ && failure_->epoch_id == event.epoch_id) {
    failure_.reset();
    failure_reported_ = false;
  }
  for (uint64_t id : event.equality_followups) ensure_index_build_worker(engine, IndexBuildJob{id});
  for (uint64_t id : event.range_followups) ensure_index_build_worker(engine, IndexBuildJob{id});
  if (!engine.compaction_in_progress &&
      engine.flushes_since_compaction != std::numeric_limits<uint32_t>::max()) {
    ++engine.flushes_since_compaction;
  }
  try {
    spawn_background_compaction(engine);
  } catch (const EngineError&) {
    // Tried again after the next applied flush.
  }
  return Applied{event.info, std::nullopt};
}

BackgroundFlush::Applied BackgroundFlush::apply_failed(Engine& engine, const FlushFailed& event) {
  // The oldest generation's failure is the one reported: its epoch holds the earliest writes.
  if (!failure_ || failure_->wal_generation_id >= event.wal_generation_id) {
    failure_ = BgFlushFailure{event.message, event.epoch_id, event.wal_generation_id, event.stage};
    failure_reported_ = false;
  }
  clear_in_flight(engine);
  stop_and_apply(engine);
  return Applied{std::nullopt, bg_flush_failure_error(event.stage, event.epoch_id,
                                                      event.wal_generation_id, event.message)};
}

// `published` is counted only after an event is queued, so while applied_ is behind it an event is
// there to take; the loop never waits. An apply that stops the pair (a failure) resets pair_, which
// ends the loop.
BackgroundWork::Drained BackgroundFlush::drain_ready(Engine& engine) {
  Drained drained;
  while (pair_ && applied_ < pair_->published()) {
    std::optional<FlushEvent> e = pair_->try_receive();
    if (!e) break;
    ++applied_;
    drained.received = true;
    const bool published = std::holds_alternative<FlushPublished>(*e);
    const uint64_t epoch = published ? std::get<FlushPublished>(*e).epoch_id : 0;
    Applied a = apply_completion(engine, std::move(*e));
    if (a.error) {
      report_to_stderr("drain_ready_bg_flush_events_for_runtime", *a.error);
    } else if (published) {
      drained.republish = true;
      drained.outcomes.emplace_back(epoch, a.info);
    }
  }
  if (engine.background_compaction && engine.background_compaction->done->load()) {
    drained.received = true;
    if (join_finished_compaction(engine)) drained.republish = true;
  }
  return drained;
}

std::optional<CompactionStats> BackgroundFlush::join_finished_compaction(Engine& engine) {
  std::unique_ptr<BackgroundCompactionHandle> handle = std::move(engine.background_compaction);
  return quarvelle::join_background_compaction(engine, std::move(*handle), false);
}

void BackgroundFlush::join_background_compaction(Engine& engine, bool cancel) {
  if (!engine.background_compaction) return;
  std::unique_ptr<BackgroundCompactionHandle> handle = std::move(engine.background_compaction);
  quarvelle::join_background_compaction(engine, std::move(*handle), cancel);
}

void BackgroundFlush::try_apply_all_bg_flushes(Engine& engine) {
  while (pair_ && applied_ < pair_->published()) {
    std::optional<FlushEvent> e = pair_->try_receive();
    if (!e) return;
    ++applied_;
    Applied a = apply_completion(engine, std::move(*e));
    if (a.error) report_to_stderr("try_apply_all_bg_flushes", *a.error);
  }
}

std::optional<EngineError> BackgroundFlush::take_bg_flush_failure(Engine&) {
  if (!failure_) return std::nullopt;
  failure_reported_ = true;
  return bg_flush_failure_error(failure_->stage, failure_->epoch_id, failure_->wal_generation_id,
                                failure_->message);
}

void BackgroundFlush::recover_bg_flush_failure(Engine& engine) {
  if (!failure_) return;
  if (!failure_reported_) {
    failure_reported_ = true;
    throw *take_bg_flush_failure(engine);
  }
  if (!any_not_in_flight(engine)) return;
  enqueue_all(engine);
}

BackgroundFlush::Applied BackgroundFlush::request_bg_flush_results(Engine& engine) {
  if (!pair_) return Applied{std::nullopt, EngineError::invalid_operation("no bg flush worker")};
  std::optional<FlushEvent> e = pair_->receive();
  if (e) {
    ++applied_;
    Applied a = apply_completion(engine, std::move(*e));
    if (a.error) failure_reported_ = true;
    return a;
  }
  stop_and_apply(engine);
  if (auto f = take_bg_flush_failure(engine)) return Applied{std::nullopt, std::move(*f)};
  return Applied{std::nullopt, EngineError::invalid_operation("bg flush worker died")};
}

// --- flush requests and draining ---

FlushOutcome BackgroundFlush::flush_now(DatabaseRuntime& rt, const std::atomic<bool>* withdrawn) {
  std::optional<uint64_t> target;
  const auto is_withdrawn = [&] { return withdrawn != nullptr && withdrawn->load(std::memory_order_relaxed); };
  for (;;) {
    if (is_withdrawn()) throw Interrupted();
    if (target) {
      if (auto r = take_flush_result(rt, *target)) return std::move(*r);
    }
    const uint64_t seen = bg_progress_count(rt);
    {
      std::lock_guard lock(rt.engine_lock);
      if (!rt.engine) throw EngineError::database_closed();
      Engine& engine = *rt.engine;
      recover_bg_flush_failure(engine);
      if (!target) {
        if (memtable_is_empty(*engine.active_memtable) && engine.frozen_memtables.empty()) {
          if (auto f = take_bg_flush_failure(engine)) throw std::move(*f);
          return std::nullopt;
        }
        bool froze = false;
        if (!memtable_is_empty(*engine.active_memtable)) {
          freeze_active_memtable(engine);
          froze = true;
        }
        if (engine.frozen_memtables.empty()) {
          if (froze) publish_read_view(rt, engine, kPublishSources);
          if (auto f = take_bg_flush_failure(engine)) throw std::move(*f);
          return std::nullopt;
        }
        try {
          enqueue_all(engine);
        } catch (const EngineError&) {
          if (froze) publish_read_view(rt, engine, kPublishSources);
          throw;
        }
        target = engine.frozen_memtables.front().epoch_id;
        if (froze) publish_read_view(rt, engine, kPublishSources);
      } else {
        const bool pending = std::any_of(
            engine.frozen_memtables.begin(), engine.frozen_memtables.end(),
            [&](const ImmutableMemtableSlot& s) { return s.epoch_id == *target; });
        if (!pending) {
          auto r = take_flush_result(rt, *target);
          return r ? std::move(*r) : std::nullopt;
        }
      }
    }
    // This runs in the coordinator's place, so the kick it would clear is cleared here; a later
    // kick still ends the wait below.
    {
      std::lock_guard lock(rt.queue_lock);
      rt.kick = false;
    }
    if (drain_ready_bg_flush_events_for_runtime(rt)) continue;
    std::unique_lock lock(rt.queue_lock);
    const auto progressed = [&] {
      return rt.bg_progress != seen || rt.kick || !runtime_open(rt) || rt.stop || rt.exited;
    };
    if (withdrawn == nullptr) {
      rt.queue_signal.wait(lock, progressed);
    } else {
      // Nothing wakes this wait for a withdrawal: the flag is looked at every few milliseconds.
      while (!rt.queue_signal.wait_for(lock, std::chrono::milliseconds(10), progressed)) {
        if (is_withdrawn()) break;
      }
    }
    if (!runtime_open(rt)) throw EngineError::database_closed();
  }
}

void BackgroundFlush::flush_all_and_wait(Engine& engine) {
  if (engine.background_compaction && engine.background_compaction->done->load()) {
    join_finished_compaction(engine);
  }
  try_apply_all_bg_flushes(engine);
  if (memtable_is_empty(*engine.active_memtable) && engine.frozen_memtables.empty()) {
    if (auto f = take_bg_flush_failure(engine)) throw std::move(*f);
    return;
  }
  if (!memtable_is_empty(*engine.active_memtable)) freeze_active_memtable(engine);
  if (!engine.frozen_memtables.empty()) {
    enqueue_all(engine);
    while (any_in_flight(engine)) {
      Applied a = request_bg_flush_results(engine);
      if (a.error) throw std::move(*a.error);
    }
  }
  if (auto f = take_bg_flush_failure(engine)) throw std::move(*f);
}

void BackgroundFlush::drain_bg_flush(Engine& engine) {
  while (any_in_flight(engine)) {
    if (!pair_) {
      clear_in_flight(engine);
      return;
    }
    Applied a = request_bg_flush_results(engine);
    if (a.error) {
      std::fputs(fmt::format("drain_bg_flush: error waiting for flush: {}\n", a.error->display()).c_str(),
                 stderr);
    }
  }
}

// --- compaction on request ---

bool BackgroundFlush::can_merge_active_memtable(const Engine& engine) const {
  const bool pair_idle = !pair_ || applied_ == pair_->published();
  return hooks_ == nullptr && pair_idle && !failure_ && engine.frozen_memtables.empty() &&
         !engine.background_compaction && !engine.segments.empty() &&
         !memtable_is_empty(*engine.active_memtable);
}

// The last memtable's segment is read back by the merge straight from the page cache and never
// named by a manifest, so neither its syncs nor its own publication (a manifest write) are
// waited for, and the device never has to take its bytes: most are still cached when the merge
// is done and its directory goes.
std::optional<CompactionStats> BackgroundFlush::compact_with_active_memtable(DatabaseRuntime& rt, Engine& engine,
                                                                             const ProgressHook* hook,
                                                                             const std::atomic<bool>* withdrawn) {
  freeze_active_memtable(engine);
  publish_read_view(rt, engine, kPublishSources);
  ImmutableMemtableSlot& slot = engine.frozen_memtables.front();
  // The frozen generation is synced and, once the merge's output is named, removed: its pages go
  // beside the build and the merge, so that the removal frees none on the way to the reply.
  const CachedPagesDrop wal_pages(wal_generation_path(engine.path, slot.wal_generation_id));
  const uint64_t segment_id = engine.next_segment_id;
  FlushJob job = flush_job_for(engine, slot, segment_id);
  ++engine.next_segment_id;
  slot.in_flight = true;
  UnpublishedFlush built;
  try {
    built = build_unpublished_flush(EngineFlushHost(engine), std::move(job));
  } catch (...) {
    // The frozen memtable goes through the pair on the next request, as after a failed flush.
    for (ImmutableMemtableSlot& s : engine.frozen_memtables) s.in_flight = false;
    throw;
  }
  return run_synchronous_compaction(rt, engine, hook, withdrawn, &built);
}

// Everything in memory is flushed and a running background compaction installed first, the
// engine mutex released around every wait so that the flush publisher and the drains can
// deliver; then the merge runs under the mutex.
std::optional<CompactionStats> BackgroundFlush::compact(DatabaseRuntime& rt, const ProgressHook* hook,
                                                        const std::atomic<bool>* withdrawn) {
  // The flush of what is in memory would otherwise count towards a background compaction (in
  // ingest mode every flush counted), start it over the same segments, and the merge here would
  // then rewrite its output a second time.
  struct Requested {
    DatabaseRuntime& rt;
    explicit Requested(DatabaseRuntime& r) : rt(r) { set(true); }
    ~Requested() { set(false); }
    void set(bool on) {
      std::lock_guard lock(rt.engine_lock);
      if (rt.engine) rt.engine->compaction_requested = on;
    }
  } requested(rt);
  for (;;) {
    const uint64_t seen = bg_progress_count(rt);
    std::unique_lock lock(rt.engine_lock);
    if (!rt.engine) throw EngineError::database_closed();
    Engine& engine = *rt.engine;
    if (!memtable_is_empty(*engine.active_memtable) || !engine.frozen_memtables.empty()) {
      try_apply_all_bg_flushes(engine);
      if (can_merge_active_memtable(engine)) {
        if (withdrawn != nullptr && withdrawn->load(std::memory_order_relaxed)) throw Interrupted();
        return compact_with_active_memtable(rt, engine, hook, withdrawn);
      }
      lock.unlock();
      flush_now(rt, withdrawn);
      continue;
    }
    if (engine.background_compaction) {
      lock.unlock();
      // As in flush_now: this runs in the coordinator's place, so its kick is cleared here; the
      // compaction's own kick, which follows its done flag, still ends the wait.
      {
        std::lock_guard queue(rt.queue_lock);
        rt.kick = false;
      }
      if (!drain_ready_bg_flush_events_for_runtime(rt)) wait_for_bg_progress(rt, seen, withdrawn);
      continue;
    }
    if (withdrawn != nullptr && withdrawn->load(std::memory_order_relaxed)) throw Interrupted();
    try_apply_all_bg_flushes(engine);
    return run_synchronous_compaction(rt, engine, hook, withdrawn);
  }
}

}  // namespace quarvelle
