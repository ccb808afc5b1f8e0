// Background flush: freezing into epochs, the worker and publisher pair, publication in the
// manifest, failure reporting and retry, back-pressure and the flush-everything paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/apply_write.h"
#include "engine/engine_open.h"
#include "engine/runtime.h"
#include "engine/background_flush.h"
#include "manifest/manifest_io.h"
#include "memtable/memtable.h"
#include "memtable/memtable_apply.h"
#include "read/point_reads.h"
#include "read/source_list.h"
#include "segment/segment_writer.h"
#include "stats/index_runtime.h"
#include "stats/planner_stats_codec.h"
#include "stats/segment_stats_check.h"
#include "test_support.h"
#include "txn/write_txn.h"
#include "util/clock.h"
#include "wal/wal_format.h"

namespace quarvelle {
namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

// Held shut, it parks the flush worker before its next build.
class Gate {
 public:
  // Affects the next arrival only: a build that has already passed is not stopped.
  void shut() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    // Counts each arrival, including those that find the gate open, and wakes wait_reached()
    // before this thread parks.
    ++reached_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // `n` is a total since the fixture was made, not a number of further arrivals, so an earlier
  // build that ran through counts towards it.
  void wait_reached(int n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return reached_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = true;
  int reached_ = 0;
};

CoreWriteRequest upsert_node(std::string key) {
  NodeInput n;
  n.labels = {"Person"};
  n.key = std::move(key);
  return CoreWriteRequest::UpsertNode{std::move(n)};
}

CoreWriteRequest upsert_edge(uint64_t from, uint64_t to) {
  EdgeInput e;
  e.from_id = from;
  e.to_id = to;
  e.label = "KNOWS";
  e.weight = 1.5f;
  return CoreWriteRequest::UpsertEdge{std::move(e)};
}

// std::get throws if the reply is of another kind, so a wrong reply type fails the test at this
// point.
uint64_t id_of(const CoreWriteResponse& r) { return std::get<CoreWriteResponse::Id>(r.value).id; }

class FlushTest : public ::testing::Test {
 protected:
  // The hooks capture the fixture and run on the flush threads. An engine or database using them
  // must therefore be gone before the fixture is, which holds as the tests keep them in locals.
  FlushTest() : hooks_(std::make_shared<BgFlushHooks>()) {
    hooks_->before_build = [this](const FlushJob&) { worker_gate_.pass(); };
    hooks_->before_stage = [this](std::string_view stage) {
      // The flag is consumed only when the named stage is reached, because && skips the exchange
      // for other stages. The exchange also clears it, so one build fails and its retry goes
      // through.
      if (stage == "finish_container" && fail_next_build_.exchange(false)) {
        throw EngineError::invalid_operation("injected");
      }
    };
    hooks_->after_manifest_write = [this](const FlushHandOver& h) {
      // The hook and the test body run on different threads, so the list is reached under this
      // mutex on both sides.
      std::lock_guard lock(observed_mutex_);
      Observed o;
      o.final_dir_present = fs::is_directory(h.segment_dir);
      // The temporary directory is a sibling whose name is the final one with ".tmp" added, for
      // example seg_0001.tmp beside seg_0001.
      o.temp_dir_present = fs::exists(fs::path(h.segment_dir.string() + ".tmp"));
      o.generation_file_present = fs::exists(wal_generation_path(tmp_.path(), h.wal_generation_id));
      observed_.push_back(o);
    };
  }

  // A threshold of 0 turns the size trigger off, so by default a memtable is frozen by an explicit
  // request or by the close. A threshold of 1 makes each write reach it.
  static DbOptions options(uint64_t threshold = 0, uint64_t max_immutable = 0,
                           uint64_t hard_cap = 0) {
    DbOptions o;
    o.wal_sync_mode = WalSyncMode::immediate();
    o.memtable_flush_threshold = threshold;
    o.max_immutable_memtables = max_immutable;
    o.memtable_hard_cap_bytes = hard_cap;
    return o;
  }

  std::unique_ptr<Engine> open_engine_with_flush(const DbOptions& o) {
    auto engine = open_engine(tmp_.path(), o);
    // Until engine open installs it, the fixture does.
    engine->background = make_background_flush(hooks_);
    return engine;
  }

  DatabaseHandle open_db(const DbOptions& o) {
    auto engine = open_engine_with_flush(o);
    auto planner = make_write_planner(txn_write_plan_services());
    // The hook is looked up on each call, so a test can set it after the database is open. It is a
    // plain function object without a lock, so it may be changed only while nothing is being
    // planned.
    engine->write_planner = [this, planner](Engine& e, CoreWriteRequest& r) {
      if (on_plan_) on_plan_(e);
      return planner(e, r);
    };
    return build_database_runtime(std::move(engine));
  }

  // Applies one request on an engine without a runtime (the test is the coordinator).
  static void write(Engine& engine, CoreWriteRequest request) {
    // Plans and applies on the calling thread. The assertion ends this helper alone, so after a
    // failure the test body carries on with the next statement.
    ApplyOutcome out = apply_planned_batch(engine, engine.write_planner(engine, request));
    ASSERT_TRUE(out.reply.has_value()) << out.reply.error().display();
  }

  // Reads the file anew each time, so it shows what has been made durable and not what the engine
  // holds in memory.
  ManifestState manifest() const { return *load_manifest(tmp_.path()); }

  // The result is empty when there was nothing in memory to flush, which callers use as a check of
  // its own.
  static FlushOutcome flush(DatabaseRuntime& rt) {
    return std::get<CoreWriteResponse::Flushed>(submit_core_write(rt, CoreWriteRequest::Flush{}).value)
        .segment;
  }

  struct Observed {
    bool final_dir_present = false;
    bool temp_dir_present = false;
    bool generation_file_present = false;
  };

  TempDir tmp_;
  std::shared_ptr<BgFlushHooks> hooks_;
  Gate worker_gate_;
  // Raised by the test thread and consumed by the flush worker, hence atomic.
  std::atomic<bool> fail_next_build_{false};
  std::function<void(Engine&)> on_plan_;
  std::mutex observed_mutex_;
  std::vector<Observed> observed_;
};

TEST_F(FlushTest, FlushPublishesTheSegmentAndRetiresTheGeneration) {
  auto db = open_db(options());
  // A frozen epoch takes the number of the log generation that was active, so this one value names
  // both the epoch and its log file in the checks below.
  const uint64_t epoch = manifest().active_wal_generation_id;
  const uint64_t a = id_of(submit_core_write(*db, upsert_node("a")));
  const uint64_t b = id_of(submit_core_write(*db, upsert_node("b")));
  submit_core_write(*db, upsert_node("c"));
  submit_core_write(*db, upsert_edge(a, b));
  ASSERT_TRUE(fs::exists(wal_generation_path(tmp_.path(), epoch)));

  const FlushOutcome info = flush(*db);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->id, 1u);
  EXPECT_EQ(info->node_count, 3u);
  EXPECT_EQ(info->edge_count, 1u);
  EXPECT_EQ(info->segment_format_version, kSegmentFormatVersion);

  const ManifestState m = manifest();
  ASSERT_EQ(m.segments.size(), 1u);
  EXPECT_EQ(m.segments[0], *info);
  EXPECT_TRUE(m.pending_flush_epochs.empty());
  // The freeze moved writing on to a newer generation, which is what allows the old file to be
  // deleted once the segment is published.
  EXPECT_GT(m.active_wal_generation_id, epoch);
  EXPECT_FALSE(fs::exists(wal_generation_path(tmp_.path(), epoch)));
  EXPECT_TRUE(fs::is_directory(segment_dir_path(tmp_.path(), 1)));
  EXPECT_FALSE(fs::exists(tmp_.path() / "segments" / "seg_0001.tmp"));

  // The manifest was written with the segment in its final place and before the generation
  // file was deleted.
  {
    std::lock_guard lock(observed_mutex_);
    ASSERT_EQ(observed_.size(), 1u);
    EXPECT_TRUE(observed_[0].final_dir_present);
    EXPECT_FALSE(observed_[0].temp_dir_present);
    EXPECT_TRUE(observed_[0].generation_file_present);
  }
  {
    std::lock_guard lock(db->engine_lock);
    EXPECT_TRUE(db->engine->frozen_memtables.empty());
    ASSERT_EQ(db->engine->segments.size(), 1u);
    // The frozen memtable's bytes must be taken off again at publication, and the engine's own
    // copy of the manifest must list the same segments as the file on disk.
    EXPECT_EQ(db->engine->immutable_memtable_bytes, 0u);
    EXPECT_EQ(db->engine->manifest.segments, m.segments);
  }
  // Nothing left in memory: the next flush has nothing to do.
  EXPECT_FALSE(flush(*db).has_value());
  close_engine(*db, false);
}

TEST_F(FlushTest, TwoFreezesMakeTwoEpochsInOrder) {
  auto engine = open_engine_with_flush(options());
  const uint64_t e = engine->active_wal_generation;
  const ManifestState before = manifest();

  // An empty memtable freezes into nothing.
  engine->background->freeze_active_memtable(*engine);
  EXPECT_EQ(manifest(), before);
  EXPECT_EQ(engine->active_wal_generation, e);

  write(*engine, upsert_node("a"));
  engine->background->freeze_active_memtable(*engine);
  const uint64_t g = engine->active_wal_generation;
  EXPECT_GT(g, e);
  write(*engine, upsert_node("b"));
  write(*engine, upsert_node("c"));
  engine->background->freeze_active_memtable(*engine);
  const uint64_t next = engine->active_wal_generation;

  ManifestState m = manifest();
  ASSERT_EQ(m.pending_flush_epochs.size(), 2u);
  // The epoch and its log generation carry the same number, so e and g each appear twice. The
  // freezes alone leave both epochs pending; nothing is built until the flush below.
  EXPECT_EQ(m.pending_flush_epochs[0],
            (FlushEpochMeta{e, e, FlushEpochState::FrozenPendingFlush, std::nullopt}));
  EXPECT_EQ(m.pending_flush_epochs[1],
            (FlushEpochMeta{g, g, FlushEpochState::FrozenPendingFlush, std::nullopt}));
  EXPECT_EQ(m.active_wal_generation_id, next);
  EXPECT_EQ(m.next_wal_generation_id, next + 1);
  EXPECT_TRUE(fs::exists(wal_generation_path(tmp_.path(), next)));
  ASSERT_EQ(engine->frozen_memtables.size(), 2u);
  // The frozen memtables are kept newest first, while the pending epochs in the manifest are
  // listed oldest first.
  EXPECT_EQ(engine->frozen_memtables[0].epoch_id, g);
  EXPECT_EQ(engine->frozen_memtables[1].epoch_id, e);
  EXPECT_TRUE(memtable_is_empty(*engine->active_memtable));
  // The degree changes belong to the epoch that was frozen, so the overlay starts again from
  // nothing together with the active memtable.
  EXPECT_EQ(engine->degree_overlay->entry_count(), 0u);

  // Flushing everything publishes the oldest epoch first, under consecutive segment ids.
  engine->background->flush_all_and_wait(*engine);
  m = manifest();
  ASSERT_EQ(m.segments.size(), 2u);
  EXPECT_EQ(m.segments[0].id, 1u);
  // The node counts prove the order: the first segment holds "a" alone and the second holds "b"
  // and "c".
  EXPECT_EQ(m.segments[0].node_count, 1u);
  EXPECT_EQ(m.segments[1].id, 2u);
  EXPECT_EQ(m.segments[1].node_count, 2u);
  EXPECT_TRUE(m.pending_flush_epochs.empty());
  EXPECT_FALSE(fs::exists(wal_generation_path(tmp_.path(), e)));
  EXPECT_FALSE(fs::exists(wal_generation_path(tmp_.path(), g)));
  ASSERT_EQ(engine->segments.size(), 2u);
  EXPECT_TRUE(engine->frozen_memtables.empty());
  // No runtime owns this engine, so the test ends the flush worker itself before the engine is
  // destroyed.
  engine->background->stop_bg_flush_worker(*engine);
}

TEST_F(FlushTest, BuildFailureIsReportedOnceThenTheEpochIsSentAgain) {
  // Every write reaches the threshold, so each one freezes and queues its flush.
  auto db = open_db(options(/*threshold=*/1));
  const uint64_t epoch = manifest().active_wal_generation_id;
  fail_next_build_ = true;
  // Read before the write, because the failure may be applied before the wait begins. Read
  // afterwards, it might already include the failure, and the wait would have nothing further to
  // see.
  const uint64_t progress = bg_progress_count(*db);
  submit_core_write(*db, upsert_node("a"));
  {
    // Wait until the coordinator has applied the failed build.
    std::unique_lock lock(db->queue_lock);
    db->queue_signal.wait(lock, [&] { return db->bg_progress > progress; });
  }
  EXPECT_FALSE(fs::exists(tmp_.path() / "segments" / "seg_0001.tmp"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "segments" / "seg_0001"));

  try {
    // This write is used up by the report and does not run, so "b" is never stored.
    submit_core_write(*db, upsert_node("b"));
    FAIL() << "the write after a failed flush must report it";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.display(),
              fmt::format("invalid operation: bg flush Build failed for epoch {} wal {}: segment "
                          "write failed: invalid operation: injected",
                          epoch, epoch));
  }
  {
    const ManifestState m = manifest();
    // A failed build loses nothing: the epoch is still listed as pending and its log file is still
    // there, so the data could be replayed or built again.
    ASSERT_EQ(m.pending_flush_epochs.size(), 1u);
    EXPECT_EQ(m.pending_flush_epochs[0].epoch_id, epoch);
    EXPECT_TRUE(fs::exists(wal_generation_path(tmp_.path(), epoch)));
  }

  // Reported once: the next write runs and sends the epoch again, under a new segment id.
  submit_core_write(*db, upsert_node("c"));
  ASSERT_TRUE(flush(*db).has_value());
  const ManifestState m = manifest();
  EXPECT_TRUE(m.pending_flush_epochs.empty());
  ASSERT_FALSE(m.segments.empty());
  // Segment id 1 went to the failed build and is not given out again. The retry holds one node,
  // "a", because each write here is frozen into an epoch of its own.
  EXPECT_EQ(m.segments[0].id, 2u);
  EXPECT_EQ(m.segments[0].node_count, 1u);
  EXPECT_FALSE(fs::exists(wal_generation_path(tmp_.path(), epoch)));
  {
    std::lock_guard lock(db->engine_lock);
    auto& bg = static_cast<BackgroundFlush&>(*db->engine->background);
    // The successful retry has to clear the recorded failure, otherwise the next write or the
    // close would report it again.
    EXPECT_FALSE(bg.recorded_failure().has_value());
  }
  submit_core_write(*db, upsert_node("d"));
  close_engine(*db, false);
}

// A publisher failure is reported once, like a build failure, and leaves the manifest as it was;
// the epoch is flushed again under a new segment id. Each case damages what the publisher reads,
// once, before it opens the segment.
struct PublishFailureCase {
  const char* name;
  // Plain function pointers, so the cases cannot capture anything and take what they need from the
  // hand-over record.
  void (*damage)(const fs::path& db_dir, const FlushHandOver& h);
  const char* stage;
  std::string (*expected)(const FlushHandOver& h);  // the message, or its prefix when it ends in ": "
  // False when the damage lasts: the epoch has been struck from the manifest, so a retry would
  // find it missing again.
  bool retry_publishes;
};

const PublishFailureCase kPublishFailures[] = {
    {"unreadable segment",
     [](const fs::path&, const FlushHandOver& h) { fs::resize_file(h.segment_dir / "segment.core", 10); },
     "PublishOpenReader",
     [](const FlushHandOver& h) { return fmt::format("failed to open segment {}: ", h.segment_id); },
     true},
    {"no degree sidecar",
     [](const fs::path&, const FlushHandOver& h) { fs::remove(h.segment_dir / "degree_delta.dat"); },
     "PublishOpenReader",
     [](const FlushHandOver& h) {
       return fmt::format("segment {} degree sidecar is missing or invalid", h.segment_id);
     },
     true},
    {"epoch not pending",
     [](const fs::path& db_dir, const FlushHandOver&) {
       // Edits the manifest on disk while the database is open. The publisher looks for its epoch
       // there and must refuse to add a segment it cannot match to a pending one.
       ManifestState m = *load_manifest(db_dir);
       m.pending_flush_epochs.clear();
       write_manifest(db_dir, m);
     },
     "PublishManifest",
     [](const FlushHandOver& h) {
       return fmt::format("invalid operation: missing FrozenPendingFlush epoch {} wal {} during publish",
                          h.epoch_id, h.wal_generation_id);
     },
     false},
};

class PublishFailureTest : public FlushTest,
                           public ::testing::WithParamInterface<PublishFailureCase> {};

TEST_P(PublishFailureTest, ReportedOnceAndPublishesNothing) {
  const PublishFailureCase& c = GetParam();
  // This flag and `seen` are used by the hook from a flush thread. They are declared before the
  // database, so they are destroyed after it and the hook never refers to a dead local.
  std::atomic<bool> damaged{false};
  std::optional<FlushHandOver> seen;
  hooks_->before_publish = [&](const FlushHandOver& h) {
    // Only the first publication is damaged. Later ones return here, which leaves `seen`
    // describing the failed attempt.
    if (damaged.exchange(true)) return;
    seen = h;
    c.damage(tmp_.path(), h);
  };
  // Every write reaches the threshold, so each one freezes and queues its flush.
  auto db = open_db(options(/*threshold=*/1));
  const ManifestState before = manifest();
  const uint64_t progress = bg_progress_count(*db);
  submit_core_write(*db, upsert_node("a"));
  {
    std::unique_lock lock(db->queue_lock);
    // Waiting under queue_lock for progress also orders the threads: the hook has finished with
    // `seen` before the test reads it.
    db->queue_signal.wait(lock, [&] { return db->bg_progress > progress; });
  }
  ASSERT_TRUE(seen.has_value());
  {
    const ManifestState m = manifest();
    EXPECT_TRUE(m.segments.empty()) << "nothing is listed";
    EXPECT_TRUE(fs::exists(wal_generation_path(tmp_.path(), seen->wal_generation_id)));
    // In the remaining case the damage itself emptied the pending list, so there is nothing to
    // compare.
    if (c.retry_publishes) {
      ASSERT_EQ(m.pending_flush_epochs.size(), 1u);
      EXPECT_EQ(m.pending_flush_epochs[0].epoch_id, seen->epoch_id);
    }
  }

  try {
    submit_core_write(*db, upsert_node("b"));
    ADD_FAILURE() << "the write after a failed publication must report it";
  } catch (const EngineError& e) {
    const std::string expected =
        fmt::format("invalid operation: bg flush {} failed for epoch {} wal {}: {}", c.stage,
                    seen->epoch_id, seen->wal_generation_id, c.expected(*seen));
    // An expected text ending in ": " is followed by a cause from a lower layer, so just the
    // beginning is compared. The other messages must match in full.
    if (expected.ends_with(": ")) {
      EXPECT_TRUE(e.display().starts_with(expected)) << e.display();
    } else {
      EXPECT_EQ(e.display(), expected);
    }
  }
  if (!c.retry_publishes) {
    // Nothing was flushed since, so the failure is still recorded and the close reports it too.
    EXPECT_THROW(close_engine(*db, true), EngineError);
    return;
  }
  // Reported once: the next write runs, and the epoch is published under a new segment id.
  submit_core_write(*db, upsert_node("c"));
  ASSERT_TRUE(flush(*db).has_value());
  const ManifestState m = manifest();
  ASSERT_FALSE(m.segments.empty());
  for (const SegmentInfo& s : m.segments) {
    EXPECT_NE(s.id, seen->segment_id) << "a discarded segment id is never reused";
  }
  EXPECT_TRUE(m.pending_flush_epochs.empty());
  EXPECT_FALSE(fs::exists(wal_generation_path(tmp_.path(), seen->wal_generation_id)));
  close_engine(*db, false);
}

INSTANTIATE_TEST_SUITE_P(Cases, PublishFailureTest, ::testing::ValuesIn(kPublishFailures),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           // Test names may not contain spaces, so "no degree sidecar" becomes
                           // "no_degree_sidecar".
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// A write held back by a full set of frozen memtables, whether the coordinator took it from the
// queue or its caller began running it (a small transaction's commit), runs once the flush is in.
class HeldBackWriteTest : public FlushTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HeldBackWriteTest, MaxImmutableMemtablesHoldsWritesBack) {
  const bool as_txn = GetParam();
  auto db = open_db(options(/*threshold=*/1, /*max_immutable=*/1));
  // Minus one stands for not planned yet. Zero could not serve, as it is the very number of frozen
  // memtables expected later.
  std::atomic<int64_t> frozen_when_planned{-1};
  std::atomic<int64_t> segments_when_planned{-1};
  worker_gate_.shut();
  submit_core_write(*db, upsert_node("a"));  // frozen, its flush parked before the build
  // From here the single allowed frozen memtable is in place and cannot go away, since its build
  // is parked at the gate. The next write is therefore certain to be held back.
  worker_gate_.wait_reached(1);

  // Set after "a" has been planned, so the hook sees the held-back write first.
  on_plan_ = [&](Engine& e) {
    frozen_when_planned = static_cast<int64_t>(e.frozen_memtables.size());
    segments_when_planned = static_cast<int64_t>(e.segments.size());
  };
  auto second = std::async(std::launch::async, [&]() -> uint64_t {
    if (!as_txn) return id_of(submit_core_write(*db, upsert_node("b")));
    WriteTxnCore txn = begin_txn(db);
    TxnUpsertNode n;
    n.labels = {"Person"};
    n.key = "b";
    txn_stage_with_slot(txn, TxnOp(std::move(n)));
    return commit_txn(txn).node_ids.at(0);
  });
  {
    // The write is taken and held (nobody is signalled when it is, hence the polling); it
    // cannot run before the parked flush is applied.
    for (;;) {
      {
        std::lock_guard lock(db->queue_lock);
        // An empty queue with the coordinator busy means that the write has been taken, whether by
        // the coordinator or by its own caller.
        if (db->request_queue.empty() && db->busy) break;
      }
      std::this_thread::yield();
    }
  }
  EXPECT_EQ(frozen_when_planned.load(), -1);
  worker_gate_.open();
  const uint64_t b = second.get();
  // No frozen memtable and one segment at planning time show that the write was planned after the
  // flush had been applied, and not merely delayed in its log append.
  EXPECT_EQ(frozen_when_planned.load(), 0);
  EXPECT_EQ(segments_when_planned.load(), 1);
  // The hook refers to locals declared after the database, which are destroyed before it, so it is
  // removed as soon as it has served.
  on_plan_ = nullptr;
  {
    ReadGuard guard = acquire_read_guard(*db);
    const auto node = get_node_record_at(source_list_of(guard.view()), b);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->key, "b");
  }
  close_engine(*db, false);
  EXPECT_TRUE(manifest().pending_flush_epochs.empty());
  EXPECT_EQ(manifest().segments.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Writes, HeldBackWriteTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TxnCommit" : "UpsertNode"; });

struct ThresholdCase {
  uint64_t threshold;
  bool flushes;
};

class FlushThresholdTest : public FlushTest, public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(FlushThresholdTest, SizeTriggerFollowsTheThreshold) {
  auto db = open_db(options(GetParam().threshold));
  for (int i = 0; i < 20; ++i) submit_core_write(*db, upsert_node("n" + std::to_string(i)));
  {
    std::lock_guard lock(db->engine_lock);
    Engine& e = *db->engine;
    // With a threshold of 1 the background flush may or may not have finished by now. Data that
    // has left the active memtable is thus either still frozen or already in a segment, and both
    // count.
    const bool moved = !e.frozen_memtables.empty() || !e.segments.empty();
    EXPECT_EQ(moved, GetParam().flushes);
    if (!GetParam().flushes) {
      EXPECT_EQ(memtable_approx_bytes(*e.active_memtable) > 0, true);
      EXPECT_FALSE(fs::exists(tmp_.path() / "segments" / "seg_0001"));
      EXPECT_TRUE(load_manifest(tmp_.path())->pending_flush_epochs.empty());
    }
  }
  close_engine(*db, false);
}

// Twenty small nodes stay far below 2^40 bytes, so the last case has a trigger that is on but not
// reached, unlike 0, which switches it off.
INSTANTIATE_TEST_SUITE_P(Thresholds, FlushThresholdTest,
                         ::testing::Values(ThresholdCase{0, false}, ThresholdCase{1, true},
                                           ThresholdCase{uint64_t{1} << 40, false}));

TEST_F(FlushTest, GracefulCloseFlushesEverything) {
  // The lambda confines the first database: its handle is gone before the manifest is read and the
  // directory opened again. It hands back only the number of the generation that must have
  // disappeared.
  const uint64_t epoch = [&] {
    auto db = open_db(options());
    const uint64_t e = manifest().active_wal_generation_id;
    const uint64_t a = id_of(submit_core_write(*db, upsert_node("a")));
    const uint64_t b = id_of(submit_core_write(*db, upsert_node("b")));
    submit_core_write(*db, upsert_edge(a, b));
    close_engine(*db, false);
    return e;
  }();
  const ManifestState m = manifest();
  ASSERT_EQ(m.segments.size(), 1u);
  EXPECT_EQ(m.segments[0].node_count, 2u);
  EXPECT_EQ(m.segments[0].edge_count, 1u);
  EXPECT_TRUE(m.pending_flush_epochs.empty());
  EXPECT_FALSE(fs::exists(wal_generation_path(tmp_.path(), epoch)));

  // The reopened database replays nothing: the writes are read from the segment alone.
  auto db = open_db(options());
  {
    std::lock_guard lock(db->engine_lock);
    EXPECT_TRUE(memtable_is_empty(*db->engine->active_memtable));
    EXPECT_TRUE(db->engine->frozen_memtables.empty());
    EXPECT_EQ(db->engine->segments.size(), 1u);
    // The id counter has to continue after the segment on disk, as reusing id 1 would collide with
    // it.
    EXPECT_EQ(db->engine->next_segment_id, 2u);
  }
  ReadGuard guard = acquire_read_guard(*db);
  const SourceList sources = source_list_of(guard.view());
  const auto node = get_node_record_at(sources, 1);
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->key, "a");
  ASSERT_TRUE(get_edge_record(sources, 1).has_value());
  EXPECT_EQ(get_edge_record(sources, 1)->from, 1u);
  // A held guard keeps the close from taking the engine out, so it is released before the same
  // thread asks for the close.
  guard.release();
  close_engine(*db, false);
}

// Every flushed segment carries its planner statistics; the open keeps the validated record,
// which encodes back to the stored bytes. A damaged file leaves the segment without statistics
// and still serving reads.
TEST_F(FlushTest, FlushedSegmentCarriesPlannerStatisticsThatSurviveOnlyIntact) {
  const fs::path stats_file = segment_dir_path(tmp_.path(), 1) / "planner_stats.dat";
  {
    auto db = open_db(options());
    const uint64_t a = id_of(submit_core_write(*db, upsert_node("a")));
    const uint64_t b = id_of(submit_core_write(*db, upsert_node("b")));
    submit_core_write(*db, upsert_edge(a, b));
    ASSERT_TRUE(flush(*db).has_value());
    std::shared_ptr<const SegmentView> segment;
    {
      std::lock_guard lock(db->engine_lock);
      ASSERT_EQ(db->engine->segments.size(), 1u);
      // Holding a shared pointer lets the segment be examined after the engine lock has been given
      // up.
      segment = db->engine->segments[0];
    }
    const auto stats = segment_planner_stats(*segment);
    ASSERT_NE(stats, nullptr);
    EXPECT_EQ(stats->segment_id, 1u);
    EXPECT_EQ(stats->node_count, 2u);
    EXPECT_EQ(stats->edge_count, 1u);
    EXPECT_EQ(stats->build_kind, PlannerStatsBuildKind::Flush);
    EXPECT_EQ(stats->node_id_sample, (std::vector<uint64_t>{a, b}));
    ASSERT_EQ(stats->adjacency_stats.size(), 4u);
    const ByteSpan stored = segment->planner_stats.payload->bytes();
    const std::optional<ByteBuffer> again = encode_planner_stats_payload(*stats);
    ASSERT_TRUE(again.has_value());
    // Encoding the decoded record must give back the stored bytes exactly, which shows that
    // decoding dropped and altered nothing.
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), again->begin(), again->end()));
    {
      // The publication after the flush aggregates them for the read views.
      ReadGuard guard = acquire_read_guard(*db);
      const SecondaryIndexRuntime& runtime = *guard.view().sources->index_runtime;
      EXPECT_EQ(runtime.merged_segment_count, 1u);
      EXPECT_EQ(runtime.node_total, 2u);
      EXPECT_EQ(runtime.edge_total, 1u);
      EXPECT_TRUE(runtime.stats_coverage.complete());
    }
    close_engine(*db, false);
  }
  ASSERT_TRUE(fs::exists(stats_file));
  {
    // One byte of the record's body, past the 192-byte identity header and the framing.
    std::fstream f(stats_file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(fs::file_size(stats_file) - 3));
    char c = 0;
    f.read(&c, 1);
    f.seekp(static_cast<std::streamoff>(fs::file_size(stats_file) - 3));
    // XOR with a non-zero mask always changes the byte, whatever it was, while the file keeps its
    // length. The seek before the write is needed because a file stream must be repositioned when
    // it turns from reading to writing.
    c = static_cast<char>(c ^ 0x5a);
    f.write(&c, 1);
  }
  auto db = open_db(options());
  {
    std::lock_guard lock(db->engine_lock);
    ASSERT_EQ(db->engine->segments.size(), 1u);
    const SegmentView& segment = *db->engine->segments[0];
    // The damage is found when the segment is opened. The segment is still listed, with a reason
    // recorded and no statistics returned.
    EXPECT_EQ(segment.planner_stats.state, PlannerStatsState::State::Unavailable);
    EXPECT_FALSE(segment.planner_stats.reason.empty());
    EXPECT_EQ(segment_planner_stats(segment), nullptr);
  }
  ReadGuard guard = acquire_read_guard(*db);
  const SecondaryIndexRuntime& runtime = *guard.view().sources->index_runtime;
  EXPECT_EQ(runtime.invalid_stats_segment_count, 1u);
  // The segment is named as uncovered, so a reader of the merged statistics can see that its rows
  // are missing from them.
  EXPECT_EQ(runtime.stats_coverage.uncovered, (std::vector<uint64_t>{1}));
  EXPECT_EQ(runtime.shadow_classes.at(1), ShadowClass::Unassessed);
  const auto node = get_node_record_at(source_list_of(guard.view()), 1);
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->key, "a");
  guard.release();
  close_engine(*db, false);
}

TEST_F(FlushTest, FrozenEpochSurvivesReopenAndFlushes) {
  {
    auto engine = open_engine_with_flush(options());
    write(*engine, upsert_node("a"));
    // Freezing records the epoch in the manifest but starts no build by itself, so the epoch is
    // still pending when the engine is dropped.
    engine->background->freeze_active_memtable(*engine);
    // Dropped without a close, as a crash after the freeze would leave it.
    engine->background->stop_bg_flush_worker(*engine);
    engine->frozen_memtables.clear();
  }
  auto engine = open_engine_with_flush(options());
  // The open rebuilds the frozen memtable from the pending epoch and its log generation, and does
  // not mix its writes into the active one.
  ASSERT_EQ(engine->frozen_memtables.size(), 1u);
  engine->background->flush_all_and_wait(*engine);
  const ManifestState m = manifest();
  ASSERT_EQ(m.segments.size(), 1u);
  EXPECT_EQ(m.segments[0].node_count, 1u);
  EXPECT_TRUE(m.pending_flush_epochs.empty());
  engine->background->stop_bg_flush_worker(*engine);
}

// --- degree deltas ---

std::shared_ptr<const DegreeOverlay> overlay_with(
    std::vector<std::tuple<size_t, size_t, uint64_t, DegreeCounters>> entries) {
  auto overlay = std::make_shared<DegreeOverlay>(*new_degree_overlay());
  for (size_t g = 0; g < DegreeOverlay::kGroups; ++g) {
    // Groups and shards are shared and read-only, so each is copied before it is changed and then
    // put in place of the old one. Entries for other groups are skipped in this pass.
    auto group = std::make_shared<DegreeOverlay::Group>(*overlay->groups[g]);
    for (const auto& [eg, es, id, c] : entries) {
      if (eg != g) continue;
      // Copies the shard as it stands in the new group, so two entries that fall into the same
      // shard are both kept.
      auto shard = std::make_shared<DegreeOverlay::Shard>(*(*group)[es]);
      (*shard)[id] = c;
      (*group)[es] = shard;
      ++overlay->entries;
    }
    overlay->groups[g] = group;
  }
  return overlay;
}

DegreeCounters counters(int64_t out, int64_t in, double w) {
  DegreeCounters c;
  c.out_count = out;
  c.in_count = in;
  c.out_weight = w;
  return c;
}

TEST(FlushDegreeDeltas, SortedMergedAndWithoutZeroEntries) {
  using Entry = std::tuple<size_t, size_t, uint64_t, DegreeCounters>;
  // Node 9 sits in its own shard and, wrongly, in another one too: the two are summed.
  const auto overlay = overlay_with({
      Entry{DegreeOverlay::group_of(300), DegreeOverlay::shard_of(300), 300, counters(1, 0, 2.0)},
      Entry{DegreeOverlay::group_of(9), DegreeOverlay::shard_of(9), 9, counters(2, 1, 0.5)},
      Entry{0, 100, 9, counters(1, 0, 0.25)},
      Entry{0, 4, 4, counters(0, 0, 0.0)},
      Entry{0, 7, 7, counters(1, 0, 0.0)},
      Entry{0, 8, 7, counters(-1, 0, 0.0)},
  });
  const auto deltas = collect_flush_degree_deltas(*overlay);
  // Node 9 sums to 2 + 1 = 3 out and 0.5 + 0.25 = 0.75 weight. Node 7 has +1 and -1, which cancel,
  // and node 4 was zero from the start, so both are left out. Node 300 was given first but sorts
  // last.
  ASSERT_EQ(deltas.size(), 2u);
  EXPECT_EQ(deltas[0].node_id, 9u);
  EXPECT_EQ(deltas[0].out_count, 3);
  EXPECT_EQ(deltas[0].in_count, 1);
  // Exact comparison is sound here, since 0.5, 0.25 and their sum have exact binary forms.
  EXPECT_EQ(deltas[0].out_weight, 0.75);
  EXPECT_EQ(deltas[1].node_id, 300u);
  EXPECT_EQ(deltas[1].out_count, 1);
  EXPECT_TRUE(collect_flush_degree_deltas(*new_degree_overlay()).empty());
}

// Every file of a segment directory, by name.
std::map<std::string, std::string> directory_bytes(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // Keyed by the path relative to the directory, so segments built in different places can be
    // compared file by file.
    out[fs::relative(entry.path(), dir).string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// The batch apply writes a run's tables in tasks, and the lists of one adjacency direction in
// pieces by node; the segment flushed from it holds exactly the bytes of the same writes applied
// one at a time, whether the tasks run in turn or each on a thread of its own. A build that
// leaves its files unsynced (the one a compaction merges at once) writes the same files too.
TEST(FlushBatchApply, SegmentBytesMatchOpsInTurn) {
  // Builds the batch anew on each call, as every case applies a list of its own. All values follow
  // from the ids by arithmetic, so the batches are identical.
  const auto ops = [] {
    std::vector<WalOp> out;
    for (uint64_t id = 1; id <= 400; ++id) {
      NodeRecord n;
      n.id = id;
      // Spreads the nodes over label ids 1 to 3: node 1 gets 2, node 2 gets 3 and node 3 gets 1.
      const std::vector<uint32_t> labels{static_cast<uint32_t>(1 + id % 3)};
      n.labels = NodeLabelSet::from_sorted_unchecked(labels);
      n.key = fmt::format("k{}", id);
      n.created_at = n.updated_at = 1000;
      out.push_back(std::move(n));
    }
    for (uint64_t id = 1; id <= 3000; ++id) {
      EdgeRecord e;
      e.id = id;
      e.from = 1 + (id * 7919) % 400;
      // Every fifth edge points at node 3, at least 600 of the 3000, which gives one node a far
      // longer incoming list than the rest.
      e.to = id % 5 == 0 ? 3 : 1 + (id * 104729) % 400;  // node 3 a hub
      e.label_id = 1 + static_cast<uint32_t>(id % 2);
      e.created_at = e.updated_at = 1000;
      e.valid_to = std::numeric_limits<int64_t>::max();
      out.push_back(std::move(e));
    }
    // Edge 10 is one of those pointing at node 3, so the delete also has to take effect within the
    // hub's long list.
    out.push_back(DeleteEdgeOp{10, 2000});
    return out;
  };
  const TaskRunner in_turn = [](size_t count, const std::function<void(size_t)>& task) {
    for (size_t i = 0; i < count; ++i) task(i);
  };
  // Gives each task its own thread and joins them all before returning, because the apply may go
  // on as soon as the runner comes back.
  const TaskRunner threads = [](size_t count, const std::function<void(size_t)>& task) {
    std::vector<std::thread> running;
    for (size_t i = 0; i < count; ++i) running.emplace_back(task, i);
    for (std::thread& t : running) t.join();
  };
  // The segment manifest records when it was written.
  set_fixed_clock_for_testing(1'700'000'000'000);
  TempDir tmp;
  std::vector<std::map<std::string, std::string>> built;
  const std::vector<std::pair<const TaskRunner*, SegmentDurability>> cases{
      {nullptr, SegmentDurability::Synced},
      {&in_turn, SegmentDurability::Synced},
      {&threads, SegmentDurability::Synced},
      {&threads, SegmentDurability::Unsynced},
  };
  for (const auto& [runner, durability] : cases) {
    const auto m = new_memtable();
    std::vector<WalOp> batch = ops();
    memtable_apply_ops(*m, batch, 1, runner);
    const FlushLiveRecords live = collect_flush_live_records(*m);
    FlushBuildInput in;
    // The segment id is the same in each case, so that it cannot be a cause of differing bytes.
    // The directories are told apart by their number instead.
    in.segment_id = 1;
    in.node_map = live.nodes;
    in.edge_map = live.edges;
    in.frozen_memtable = m;
    in.degree_deltas = std::vector<DegreeDeltaEntry>{};
    const fs::path dir = tmp.path() / fmt::format("{}", built.size());
    fs::create_directories(dir);
    FlushServices services;
    services.durability = durability;
    built.push_back(directory_bytes(build_flush_segment_directory(dir, std::move(in), services).dir));
  }
  // The fixed clock is process-wide state, so the real one is restored for the tests that follow.
  set_fixed_clock_for_testing(std::nullopt);
  // The first case is the reference. If it had produced no files, the comparisons below would pass
  // without checking anything.
  ASSERT_FALSE(built[0].empty());
  for (size_t i = 1; i < built.size(); ++i) {
    // Equal counts together with the lookup of every reference name mean that both directories
    // hold the same set of files, with none extra.
    ASSERT_EQ(built[i].size(), built[0].size()) << i;
    for (const auto& [name, bytes] : built[0]) {
      // Compared as a flag: a difference printed in full would be megabytes.
      EXPECT_TRUE(built[i].count(name) != 0 && built[i].at(name) == bytes) << i << " " << name;
    }
  }
}

TEST(FlushRecords, ResultChannelCapacity) {
  // The three values fit max(n, 4) + 1: both 0 and 4 give 5, and 10 gives 11.
  EXPECT_EQ(flush_result_capacity(0), 5u);
  EXPECT_EQ(flush_result_capacity(4), 5u);
  EXPECT_EQ(flush_result_capacity(10), 11u);
}

}  // namespace
}  // namespace quarvelle
