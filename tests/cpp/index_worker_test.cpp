// The index build worker and the builds it runs: one declared index built over every segment,
// its outcome recorded in the manifest, the engine's segment views swapped for fresh ones and a
// read view published; failed builds, stops, dropped indexes' files, and the sidecar caches of a
// newly flushed segment.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/engine_open.h"
#include "engine/runtime.h"
#include "index/secondary_index_build.h"
#include "manifest/manifest_io.h"
#include "segment/component_manifest.h"
#include "segment/property_sidecar_write.h"
#include "segment/sidecar_caches.h"
#include "segment/sidecar_files.h"
#include "test_support.h"
#include "util/fs.h"

namespace quarvelle {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using Entity = SecondaryIndexTarget::Entity;
using Kind = SecondaryIndexKind;
using State = SecondaryIndexState;
using R = CoreWriteRequest;
using W = CoreWriteResponse;

DbOptions immediate() {
  DbOptions o;
  o.wal_sync_mode = WalSyncMode::immediate();
  return o;
}

PropValue i(int64_t v) { return PropValue::integer(v); }

// A database directory with "Person" nodes (and "KNOWS" edges between them) in two segments and
// in the memtable, and one "Robot" node with the same property that no index on Person covers.
struct World {
  TempDir dir;
  std::vector<uint64_t> people;

  DatabaseHandle open(std::shared_ptr<const IndexWorkerHooks> hooks = nullptr) const {
    auto engine = open_engine(dir.path(), immediate());
    engine->index_worker_hooks = std::move(hooks);
    return build_database_runtime(std::move(engine));
  }

  static uint64_t person(DatabaseHandle& db, const std::string& key, int64_t age) {
    NodeInput n;
    n.labels = {"Person"};
    n.key = key;
    n.props.insert_or_assign("age", i(age));
    return std::get<W::Id>(submit_core_write(*db, R::UpsertNode{n}).value).id;
  }

  static void knows(DatabaseHandle& db, uint64_t from, uint64_t to, int64_t since) {
    EdgeInput e;
    e.from_id = from;
    e.to_id = to;
    e.label = "KNOWS";
    e.props.insert_or_assign("since", i(since));
    submit_core_write(*db, R::UpsertEdge{e});
  }

  static void flush(DatabaseHandle& db) {
    ASSERT_TRUE(std::get<W::Flushed>(submit_core_write(*db, R::Flush{}).value).segment.has_value());
  }

  // Segment 1: ages 1, 2, 2; segment 2: ages 3, 4; memtable: age 5. Edges likewise.
  void fill(DatabaseHandle& db) {
    for (auto [key, age] : {std::pair{"a", 1}, {"b", 2}, {"c", 2}}) people.push_back(person(db, key, age));
    NodeInput robot;
    robot.labels = {"Robot"};
    robot.key = "r";
    robot.props.insert_or_assign("age", i(1));
    submit_core_write(*db, R::UpsertNode{robot});
    knows(db, people[0], people[1], 2001);
    knows(db, people[1], people[2], 2001);
    knows(db, people[0], people[2], 2002);
    flush(db);
    people.push_back(person(db, "d", 3));
    people.push_back(person(db, "e", 4));
    knows(db, people[3], people[4], 2003);
    knows(db, people[4], people[3], 2004);
    flush(db);
    people.push_back(person(db, "f", 5));
  }

  fs::path segment(uint64_t id) const { return segment_dir_path(dir.path(), id); }
  ManifestState manifest() const { return *load_manifest(dir.path()); }
  ino_t manifest_inode() const {
    struct stat st {};
    EXPECT_EQ(::stat((dir.path() / "manifest.current").c_str(), &st), 0);
    return st.st_ino;
  }
};

std::optional<SecondaryIndexDeclaration> entry_of(const ManifestState& m, uint64_t id) {
  for (const auto& e : m.secondary_indexes) {
    if (e.index_id == id) return e;
  }
  return std::nullopt;
}

// The declaration as the engine's manifest copy has it. The worker changes that copy and
// publishes the read view in one hold of the engine mutex, so a state seen here is already
// published, and reading the view afterwards does not race the publication.
std::optional<SecondaryIndexDeclaration> engine_declaration(DatabaseRuntime& rt, uint64_t id) {
  std::lock_guard lock(rt.engine_lock);
  for (const auto& d : rt.engine->manifest.secondary_indexes) {
    if (d.index_id == id) return d;
  }
  return std::nullopt;
}

std::optional<SecondaryIndexDeclaration> published(DatabaseRuntime& rt, uint64_t id) {
  const ReadGuard guard = acquire_read_guard(rt);
  for (const auto& d : guard.view().sources->declarations) {
    if (d.index_id == id) return d;
  }
  return std::nullopt;
}

// Polls until the index reaches `state`, then answers the published declaration; the bound
// only keeps a broken build from hanging the suite.
SecondaryIndexDeclaration wait_for(DatabaseRuntime& rt, uint64_t id, State state) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const auto d = engine_declaration(rt, id);
    if (d && d->state == state) {
      const auto view = published(rt, id);
      EXPECT_EQ(view, d) << "the read view lags the engine";
      return view.value_or(*d);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "index " << id << " never reached the expected state";
      return d.value_or(SecondaryIndexDeclaration{});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

uint64_t ensure(DatabaseHandle& db, Entity entity, const std::string& label,
                const std::string& key, Kind kind) {
  if (entity == Entity::NodeProperty) {
    return std::get<W::NodeIndexInfo>(submit_core_write(*db, R::EnsureNodePropertyIndex{label, key, kind}).value)
        .info.index_id;
  }
  return std::get<W::EdgeIndexInfo>(submit_core_write(*db, R::EnsureEdgePropertyIndex{label, key, kind}).value)
      .info.index_id;
}

const ComponentRecord* record_of(const SegmentComponentManifest& m, ComponentKind kind, uint64_t id) {
  for (const auto& r : m.components) {
    if (r.kind == kind && r.index_id == id) return &r;
  }
  return nullptr;
}

std::string file_of(const ComponentRecord& r) { return std::get<ExternalFile>(r.handle).relative_path; }

// The u64 count that opens both sidecar payloads: value groups or range entries.
uint64_t sidecar_count(const SegmentView& view, uint64_t id, Entity entity, Kind kind) {
  uint64_t count = 0;
  EXPECT_TRUE(use_property_sidecar(view, id, entity, kind, SidecarCheck::Full,
                                   [&](ByteSpan p) { count = read_u64_at(p, 0); }));
  return count;
}

std::vector<SegmentHandle> engine_segments(DatabaseRuntime& rt) {
  std::lock_guard lock(rt.engine_lock);
  return rt.engine->segments;
}

// --- building ---

struct BuildCase {
  Entity entity;
  Kind kind;
  const char* label;
  const char* key;
  // Value groups (equality) or entries (range) of segments 1 and 2.
  uint64_t first;
  uint64_t second;
};

class BuildOverSegments : public ::testing::TestWithParam<BuildCase> {};

TEST_P(BuildOverSegments, EverySegmentGetsItsSidecarAndTheEngineFreshViews) {
  const BuildCase c = GetParam();
  World w;
  DatabaseHandle db = w.open();
  w.fill(db);
  const uint64_t id = ensure(db, c.entity, c.label, c.key, c.kind);
  const SecondaryIndexDeclaration ready = wait_for(*db, id, State::Ready);
  EXPECT_FALSE(ready.last_error);
  EXPECT_EQ(entry_of(w.manifest(), id)->state, State::Ready);

  const std::vector<SegmentHandle> views = engine_segments(*db);
  ASSERT_EQ(views.size(), 2u);
  const ComponentKind kind = property_sidecar_kind(c.entity, c.kind);
  for (const SegmentHandle& view : views) {
    SCOPED_TRACE(view->segment_id);
    const SegmentComponentManifest on_disk = segment_manifest_path(w.segment(view->segment_id));
    const ComponentRecord* r = record_of(on_disk, kind, id);
    ASSERT_NE(r, nullptr);
    // Written into an existing segment, so under the name of its new generation; the refreshed
    // planner statistics follow it in the next one.
    EXPECT_EQ(file_of(*r), generation_sidecar_file_name(property_sidecar_relative_path(c.entity, c.kind, id),
                                                        on_disk.generation - 1));
    EXPECT_TRUE(fs::exists(w.segment(view->segment_id) / file_of(*r)));
    // The engine holds the view opened after the publication, its sidecar already cached.
    EXPECT_EQ(view->manifest_generation, on_disk.generation);
    EXPECT_EQ(sidecar_state(*view, id, c.entity, c.kind), SidecarState::Available);
    EXPECT_EQ(sidecar_count(*view, id, c.entity, c.kind), view->segment_id == 1 ? c.first : c.second);
  }
  close_engine(*db, false);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BuildOverSegments,
    ::testing::Values(BuildCase{Entity::NodeProperty, Kind::Equality, "Person", "age", 2, 2},
                      BuildCase{Entity::NodeProperty, Kind::Range, "Person", "age", 3, 2},
                      BuildCase{Entity::EdgeProperty, Kind::Equality, "KNOWS", "since", 2, 2},
                      BuildCase{Entity::EdgeProperty, Kind::Range, "KNOWS", "since", 3, 2},
                      // A label nothing carries: empty sidecars, and the index is still Ready.
                      BuildCase{Entity::NodeProperty, Kind::Range, "Ghost", "age", 0, 0}));

// The context a worker would pass, over a directory nobody else writes.
struct DirectBuild {
  IndexBuildContext ctx;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::vector<SecondaryIndexDeclaration>> refreshed;
  ManifestCounterFloor floor;

  explicit DirectBuild(const fs::path& dir) {
    ctx.db_dir = dir;
    ctx.manifest_lock = std::make_shared<std::mutex>();
    ctx.counters = [this] { return floor; };
    ctx.refresh_declarations = [this](std::span<const SecondaryIndexDeclaration> e) {
      refreshed.emplace_back(e.begin(), e.end());
    };
    ctx.stop_flag = stop;
  }
};

// A closed World with one more node equality declaration on `key`, in `state`, written into its
// manifest.
uint64_t declare(World& w, State state, const std::string& key = "age") {
  ManifestState m = w.manifest();
  SecondaryIndexDeclaration d;
  d.index_id = m.next_secondary_index_id++;
  d.target = {Entity::NodeProperty, 1, key};
  d.kind = Kind::Equality;
  d.state = state;
  m.secondary_indexes.push_back(d);
  write_manifest(w.dir.path(), m);
  return d.index_id;
}

TEST(IndexBuild, JobsThatFindNothingToBuildTouchNothing) {
  World w;
  {
    DatabaseHandle db = w.open();
    w.fill(db);
    close_engine(*db, false);
  }
  const uint64_t ready = declare(w, State::Ready, "a");
  const uint64_t failed = declare(w, State::Failed, "b");
  const uint64_t building = declare(w, State::Building, "c");
  DirectBuild b(w.dir.path());
  const ino_t before = w.manifest_inode();
  for (uint64_t id : {ready, failed, building + 100}) {
    EXPECT_FALSE(build_secondary_index(b.ctx, id).has_value()) << id;
  }
  b.stop->store(true);
  EXPECT_FALSE(build_secondary_index(b.ctx, building).has_value()) << "stopped";
  EXPECT_EQ(w.manifest_inode(), before);
  EXPECT_TRUE(b.refreshed.empty());
  EXPECT_EQ(record_of(segment_manifest_path(w.segment(1)), ComponentKind::NodePropertyEqualityIndex, building),
            nullptr);
}

TEST(IndexBuild, OutcomesRecordedInTheManifest) {
  World w;
  {
    DatabaseHandle db = w.open();
    w.fill(db);
    close_engine(*db, false);
  }
  const uint64_t id = declare(w, State::Building);
  DirectBuild b(w.dir.path());
  const ManifestState start = w.manifest();

  // The close flushed the memtable into a third segment.
  ASSERT_EQ(start.segments.size(), 3u);
  // A listed segment whose directory is gone: sidecars for the others, and still Building.
  fs::rename(w.segment(2), w.dir.path() / "away");
  b.floor = {start.next_node_id + 10, 1, start.next_engine_seq + 10};
  EXPECT_FALSE(build_secondary_index(b.ctx, id).has_value());
  ManifestState m = w.manifest();
  EXPECT_EQ(entry_of(m, id)->state, State::Building);
  EXPECT_NE(record_of(segment_manifest_path(w.segment(1)), ComponentKind::NodePropertyEqualityIndex, id), nullptr);
  // Counters only go up: raised where the engine's are higher, kept where the manifest's are.
  EXPECT_EQ(m.next_node_id, start.next_node_id + 10);
  EXPECT_EQ(m.next_edge_id, start.next_edge_id);
  EXPECT_EQ(m.next_engine_seq, start.next_engine_seq + 10);
  ASSERT_EQ(b.refreshed.size(), 1u);
  EXPECT_EQ(b.refreshed.back(), m.secondary_indexes);

  // Back in place: segment 1's sidecar is kept as it is, segment 2 gets one, and it is Ready.
  fs::rename(w.dir.path() / "away", w.segment(2));
  const SegmentComponentManifest first = segment_manifest_path(w.segment(1));
  const std::optional<ReadyIndexPublication> done = build_secondary_index(b.ctx, id);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->segment_ids, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(done->index_id, id);
  EXPECT_EQ(segment_manifest_path(w.segment(1)), first) << "a valid sidecar is not rewritten";
  m = w.manifest();
  EXPECT_EQ(entry_of(m, id)->state, State::Ready);
  EXPECT_FALSE(entry_of(m, id)->last_error);
  EXPECT_TRUE(declaration_matches_publication(*done, *entry_of(m, id)));

  // The publication reopens both segments with the new sidecar checked and cached.
  const std::vector<RepublishedSegment> views = publish_optional_segment_components(b.ctx, *done);
  ASSERT_EQ(views.size(), 3u);
  for (const RepublishedSegment& v : views) {
    EXPECT_EQ(sidecar_state(*v.view, id, Entity::NodeProperty, Kind::Equality), SidecarState::Available);
  }
  // Once the declaration is no longer the one built, nothing is republished.
  ReadyIndexPublication other = *done;
  other.declaration_fingerprint ^= 1;
  EXPECT_TRUE(publish_optional_segment_components(b.ctx, other).empty());
  b.stop->store(true);
  EXPECT_TRUE(publish_optional_segment_components(b.ctx, *done).empty());
}

TEST(IndexBuild, DatabaseWithoutSegmentsIsReadyAtOnce) {
  World w;
  { DatabaseHandle db = w.open(); }
  const uint64_t id = declare(w, State::Building);
  DirectBuild b(w.dir.path());
  const std::optional<ReadyIndexPublication> done = build_secondary_index(b.ctx, id);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->segment_ids.empty());
  EXPECT_EQ(entry_of(w.manifest(), id)->state, State::Ready);
}

TEST(IndexBuild, FailureRecording) {
  World w;
  { DatabaseHandle db = w.open(); }
  const uint64_t id = declare(w, State::Building);
  DirectBuild b(w.dir.path());
  record_index_build_failure(b.ctx, id, "corrupt record: torn");
  EXPECT_EQ(entry_of(w.manifest(), id)->state, State::Failed);
  EXPECT_EQ(entry_of(w.manifest(), id)->last_error, "corrupt record: torn");
  // An entry dropped meanwhile: the manifest is still written, with raised counters.
  const ino_t before = w.manifest_inode();
  b.floor.next_node_id = 77;
  record_index_build_failure(b.ctx, id + 1, "gone");
  EXPECT_NE(w.manifest_inode(), before);
  EXPECT_EQ(w.manifest().next_node_id, 77u);
  EXPECT_EQ(entry_of(w.manifest(), id)->last_error, "corrupt record: torn");
}

// --- the worker ---

TEST(IndexWorker, ABuildThatThrowsLeavesTheIndexFailed) {
  World w;
  DatabaseHandle db = w.open();
  w.fill(db);
  // The engine keeps its open views; a fresh open of segment 2 now fails.
  write_file_synced(w.segment(2) / kSegmentManifestFileName, "not a segment manifest");
  const uint64_t id = ensure(db, Entity::NodeProperty, "Person", "age", Kind::Range);
  const SecondaryIndexDeclaration failed = wait_for(*db, id, State::Failed);
  ASSERT_TRUE(failed.last_error.has_value());
  EXPECT_NE(failed.last_error->find("segment component manifest"), std::string::npos) << *failed.last_error;
  EXPECT_EQ(entry_of(w.manifest(), id)->last_error, failed.last_error);
  close_engine(*db, false);
}

// Holds every job at its start until released.
struct HeldWorker {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<IndexWorkerJob> started;
  std::vector<IndexWorkerJob> finished;
  bool released = false;
  std::function<void()> on_start;  // run once, at the first job, while it is held

  std::shared_ptr<IndexWorkerHooks> hooks() {
    auto h = std::make_shared<IndexWorkerHooks>();
    h->before_job = [this](const IndexWorkerJob& job) {
      std::function<void()> first;
      {
        std::lock_guard lock(mutex);
        first = std::exchange(on_start, nullptr);
      }
      if (first) first();
      std::unique_lock lock(mutex);
      started.push_back(job);
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    };
    h->after_job = [this](const IndexWorkerJob& job) {
      std::lock_guard lock(mutex);
      finished.push_back(job);
      changed.notify_all();
    };
    return h;
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  void wait_started(size_t n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return started.size() >= n; });
  }
};

TEST(IndexWorker, ARemovedSidecarTurnsTheIndexBuildingAtOpenAndIsRebuilt) {
  World w;
  uint64_t id = 0;
  std::string removed;
  {
    DatabaseHandle db = w.open();
    w.fill(db);
    id = ensure(db, Entity::NodeProperty, "Person", "age", Kind::Equality);
    wait_for(*db, id, State::Ready);
    close_engine(*db, false);
  }
  const SegmentComponentManifest before = segment_manifest_path(w.segment(1));
  removed = file_of(*record_of(before, ComponentKind::NodePropertyEqualityIndex, id));
  fs::remove(w.segment(1) / removed);

  HeldWorker held;
  std::optional<SecondaryIndexDeclaration> seen_at_start;
  held.on_start = [&] { seen_at_start = entry_of(w.manifest(), id); };
  DatabaseHandle db = w.open(held.hooks());
  held.wait_started(1);
  ASSERT_TRUE(seen_at_start.has_value());
  EXPECT_EQ(seen_at_start->state, State::Building);
  EXPECT_EQ(held.started[0], IndexWorkerJob{IndexBuildJob{id}});
  held.release();
  wait_for(*db, id, State::Ready);
  const SegmentComponentManifest after = segment_manifest_path(w.segment(1));
  EXPECT_EQ(after.generation, before.generation + 2);  // the sidecar, then the statistics
  EXPECT_TRUE(fs::exists(w.segment(1) / file_of(*record_of(after, ComponentKind::NodePropertyEqualityIndex, id))));
  close_engine(*db, false);
}

TEST(IndexWorker, StopDiscardsQueuedJobsAndEndsTheWorker) {
  World w;
  { DatabaseHandle db = w.open(); }
  const uint64_t first = declare(w, State::Building, "a");
  const uint64_t second = declare(w, State::Building, "b");
  HeldWorker held;
  DatabaseHandle db = w.open(held.hooks());
  held.wait_started(1);
  std::shared_ptr<std::atomic<bool>> stop_flag;
  {
    std::lock_guard lock(db->engine_lock);
    stop_flag = db->engine->index_worker->stop_flag;
  }
  // The close sets the flag and waits for the worker, which is held at its first job.
  std::thread closer([&] { close_engine(*db, false); });
  while (!stop_flag->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  held.release();
  closer.join();
  EXPECT_EQ(held.started, std::vector<IndexWorkerJob>{IndexBuildJob{first}});
  EXPECT_TRUE(held.finished.empty()) << "neither the held job nor the queued one ran";
  EXPECT_EQ(entry_of(w.manifest(), first)->state, State::Building);
  EXPECT_EQ(entry_of(w.manifest(), second)->state, State::Building);
}

TEST(IndexWorker, AFlushedSegmentHasItsReadySidecarsCachedInItsFirstView) {
  World w;
  DatabaseHandle db = w.open();
  const uint64_t id = ensure(db, Entity::NodeProperty, "Person", "age", Kind::Range);
  wait_for(*db, id, State::Ready);
  World::person(db, "a", 1);
  World::flush(db);
  const std::vector<SegmentHandle> views = engine_segments(*db);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(sidecar_state(*views[0], id, Entity::NodeProperty, Kind::Range), SidecarState::Available);
  {
    std::lock_guard lock(views[0]->range_sidecars.lock);
    EXPECT_TRUE(views[0]->range_sidecars.entries.contains(SidecarCacheKey{id, Entity::NodeProperty}));
  }
  close_engine(*db, false);
}

// --- dropping ---

// Fills a fresh database, declares two indexes, waits until both are ready and closes it.
std::pair<uint64_t, uint64_t> two_ready_indexes(World& w, Entity second_entity, const std::string& second_label,
                                                const std::string& second_key, Kind second_kind) {
  DatabaseHandle db = w.open();
  w.fill(db);
  const uint64_t first = ensure(db, Entity::NodeProperty, "Person", "age", Kind::Equality);
  const uint64_t second = ensure(db, second_entity, second_label, second_key, second_kind);
  wait_for(*db, first, State::Ready);
  wait_for(*db, second, State::Ready);
  close_engine(*db, false);
  return {first, second};
}

TEST(IndexDrop, RemovesTheIndexFilesAndRecordsOnly) {
  World w;
  const auto [dropped, kept] = two_ready_indexes(w, Entity::NodeProperty, "Person", "age", Kind::Range);
  ASSERT_EQ(dropped, 1u) << "the leftovers below are named for index 1";
  const fs::path sidecars = w.segment(1) / kSecondaryIndexDirName;
  const std::vector<std::string> leftovers = {
      "node_prop_eq_1.dat", "node_prop_eq_1.g0000000000000009.dat",
      ".node_prop_eq_1.refresh_tmp.12.3.g0000000000000004.dat"};
  for (const auto& name : leftovers) write_file_synced(sidecars / name, "x");
  write_file_synced(sidecars / "node_prop_eq_11.dat", "another index's");
  fs::create_directory(sidecars / "node_prop_eq_1.g0000000000000010.dat");
  const SegmentComponentManifest before = segment_manifest_path(w.segment(1));
  const std::string own_file = file_of(*record_of(before, ComponentKind::NodePropertyEqualityIndex, dropped));
  // Segment 2 has lost its component manifest: its files still go.
  const SegmentComponentManifest second = segment_manifest_path(w.segment(2));
  const std::string second_file = file_of(*record_of(second, ComponentKind::NodePropertyEqualityIndex, dropped));
  fs::remove(w.segment(2) / kSegmentManifestFileName);

  DirectBuild b(w.dir.path());
  SecondaryIndexDeclaration d = *entry_of(w.manifest(), dropped);
  remove_dropped_index_sidecars(b.ctx, d);

  const SegmentComponentManifest after = segment_manifest_path(w.segment(1));
  EXPECT_EQ(record_of(after, ComponentKind::NodePropertyEqualityIndex, dropped), nullptr);
  EXPECT_NE(record_of(after, ComponentKind::NodePropertyRangeIndex, kept), nullptr);
  EXPECT_EQ(after.generation, before.generation + 1);
  EXPECT_EQ(after.build_kind, ComponentManifestBuildKind::ComponentRefresh);
  EXPECT_FALSE(fs::exists(w.segment(1) / own_file));
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(sidecars / name)) << name;
  EXPECT_TRUE(fs::exists(sidecars / "node_prop_eq_11.dat"));
  EXPECT_TRUE(fs::is_directory(sidecars / "node_prop_eq_1.g0000000000000010.dat"));
  EXPECT_TRUE(fs::exists(w.segment(1) / file_of(*record_of(after, ComponentKind::NodePropertyRangeIndex, kept))));
  EXPECT_FALSE(fs::exists(w.segment(2) / second_file));

  // A second drop finds no record: nothing is rewritten.
  remove_dropped_index_sidecars(b.ctx, d);
  EXPECT_EQ(segment_manifest_path(w.segment(1)), after);
}

TEST(IndexDrop, ThroughTheEngine) {
  World w;
  DatabaseHandle db = w.open();
  w.fill(db);
  const uint64_t id = ensure(db, Entity::EdgeProperty, "KNOWS", "since", Kind::Range);
  wait_for(*db, id, State::Ready);
  const std::string file = file_of(*record_of(segment_manifest_path(w.segment(1)),
                                              ComponentKind::EdgePropertyRangeIndex, id));
  ASSERT_TRUE(std::get<W::Changed>(
                  submit_core_write(*db, R::DropEdgePropertyIndex{"KNOWS", "since", Kind::Range}).value)
                  .changed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (fs::exists(w.segment(1) / file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_FALSE(fs::exists(w.segment(1) / file));
  close_engine(*db, false);
}

// A drop followed at once by the close: the removals still queued (or held) when the close stops
// the worker run to their end before the close returns, since nothing would queue them again.
TEST(IndexDrop, RemovalsQueuedBeforeTheCloseFinishBeforeItReturns) {
  World w;
  const auto [eq, range] = two_ready_indexes(w, Entity::EdgeProperty, "KNOWS", "since", Kind::Range);
  std::vector<fs::path> files;
  for (uint64_t segment : {1, 2}) {
    const SegmentComponentManifest m = segment_manifest_path(w.segment(segment));
    files.push_back(w.segment(segment) / file_of(*record_of(m, ComponentKind::NodePropertyEqualityIndex, eq)));
    files.push_back(w.segment(segment) / file_of(*record_of(m, ComponentKind::EdgePropertyRangeIndex, range)));
  }
  for (const fs::path& f : files) ASSERT_TRUE(fs::exists(f)) << f;

  HeldWorker held;
  DatabaseHandle db = w.open(held.hooks());
  ASSERT_TRUE(std::get<W::Changed>(
                  submit_core_write(*db, R::DropNodePropertyIndex{"Person", "age", Kind::Equality}).value)
                  .changed);
  ASSERT_TRUE(std::get<W::Changed>(
                  submit_core_write(*db, R::DropEdgePropertyIndex{"KNOWS", "since", Kind::Range}).value)
                  .changed);
  held.wait_started(1);  // the first removal is held at its start, the second queued behind it
  std::shared_ptr<std::atomic<bool>> stop_flag;
  {
    std::lock_guard lock(db->engine_lock);
    stop_flag = db->engine->index_worker->stop_flag;
  }
  std::thread closer([&] { close_engine(*db, false); });
  while (!stop_flag->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  held.release();
  closer.join();

  EXPECT_EQ(held.finished.size(), 2u);
  for (const fs::path& f : files) EXPECT_FALSE(fs::exists(f)) << f;
  for (uint64_t segment : {1, 2}) {
    const SegmentComponentManifest m = segment_manifest_path(w.segment(segment));
    EXPECT_EQ(record_of(m, ComponentKind::NodePropertyEqualityIndex, eq), nullptr);
    EXPECT_EQ(record_of(m, ComponentKind::EdgePropertyRangeIndex, range), nullptr);
  }
}

// A drop whose removal never ran (the process ended first): the manifest no longer declares the
// index, and the next open removes its records and files; a declared index keeps its own.
TEST(IndexDrop, ARemovalThatNeverRanIsCompletedByTheNextOpen) {
  World w;
  const auto [dropped, kept] = two_ready_indexes(w, Entity::NodeProperty, "Person", "age", Kind::Range);
  std::vector<fs::path> gone;
  std::vector<fs::path> staying;
  for (uint64_t segment : {1, 2}) {
    const SegmentComponentManifest m = segment_manifest_path(w.segment(segment));
    gone.push_back(w.segment(segment) / file_of(*record_of(m, ComponentKind::NodePropertyEqualityIndex, dropped)));
    staying.push_back(w.segment(segment) / file_of(*record_of(m, ComponentKind::NodePropertyRangeIndex, kept)));
  }
  ManifestState m = w.manifest();
  std::erase_if(m.secondary_indexes, [&](const auto& d) { return d.index_id == dropped; });
  write_manifest(w.dir.path(), m);

  DatabaseHandle db = w.open();
  for (const fs::path& f : gone) EXPECT_FALSE(fs::exists(f)) << f;
  for (const fs::path& f : staying) EXPECT_TRUE(fs::exists(f)) << f;
  for (uint64_t segment : {1, 2}) {
    const SegmentComponentManifest after = segment_manifest_path(w.segment(segment));
    EXPECT_EQ(record_of(after, ComponentKind::NodePropertyEqualityIndex, dropped), nullptr);
    EXPECT_NE(record_of(after, ComponentKind::NodePropertyRangeIndex, kept), nullptr);
  }
  EXPECT_EQ(wait_for(*db, kept, State::Ready).state, State::Ready);
  close_engine(*db, false);
}

// --- obsolete segment directories ---

TEST(RetiredSegmentDirs, RemovedWhenPresentForgottenWhenGone) {
  TempDir tmp;
  Engine engine;
  const fs::path present = tmp.path() / "seg_0003";
  fs::create_directories(present / "secondary_indexes");
  write_file_synced(present / "secondary_indexes" / "f.dat", "x");
  engine.retired_segment_dirs = {present, tmp.path() / "seg_0004"};
  remove_retired_segment_dirs(engine);
  EXPECT_FALSE(fs::exists(present));
  EXPECT_TRUE(engine.retired_segment_dirs.empty());
}

}  // namespace
}  // namespace quarvelle
