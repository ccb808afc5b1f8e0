// Compaction as the engine runs it: the automatic gate after applied flushes, the background
// thread and its installation, a forced close that discards a running one, and the segment ids
// of outputs that were never installed.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "engine/compaction.h"
#include "engine/core_write.h"
#include "engine/database_facade.h"
#include "engine/engine_open.h"
#include "engine/runtime.h"
#include "manifest/manifest_io.h"
#include "segment/segment_view.h"
#include "test_support.h"

namespace quarvelle {
namespace {

namespace fs = std::filesystem;

// Parks the background compaction thread before it opens its inputs until released.
struct Parking {
  std::mutex mutex;
  std::condition_variable cv;
  bool reached = false;
  bool released = false;

  void park() {
    std::unique_lock lock(mutex);
    reached = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  }
  void wait_reached() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return reached; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
};

class CompactionTest : public ::testing::Test {
 protected:
  DatabaseHandle open(uint32_t after_n_flushes, std::function<void()> before = {}) {
    DbOptions o;
    o.wal_sync_mode = WalSyncMode::immediate();
    o.compact_after_n_flushes = after_n_flushes;
    auto engine = open_engine(tmp_.path(), o);
    engine->before_background_compaction = std::move(before);
    return build_database_runtime(std::move(engine));
  }

  static void write_and_flush(DatabaseRuntime& db, const std::string& key) {
    NodeInput n;
    n.labels = {"Person"};
    n.key = key;
    submit_core_write(db, CoreWriteRequest::UpsertNode{std::move(n)});
    submit_core_write(db, CoreWriteRequest::Flush{});
  }

  static size_t segment_count(DatabaseRuntime& db) {
    std::lock_guard lock(db.engine_lock);
    return db.engine->segments.size();
  }

  static bool compaction_running(DatabaseRuntime& db) {
    std::lock_guard lock(db.engine_lock);
    return db.engine->background_compaction != nullptr;
  }

  std::vector<uint64_t> manifest_segments() const {
    std::vector<uint64_t> ids;
    const std::optional<ManifestState> m = load_manifest(tmp_.path());
    for (const SegmentInfo& s : m->segments) ids.push_back(s.id);
    return ids;
  }

  test_support::TempDir tmp_;
};

TEST_F(CompactionTest, StartsOnTheConfiguredFlushAndInstallsItsOutput) {
  Parking parking;
  DatabaseHandle db = open(3, [&] { parking.park(); });
  write_and_flush(*db, "a");
  write_and_flush(*db, "b");
  EXPECT_FALSE(compaction_running(*db));
  write_and_flush(*db, "c");
  parking.wait_reached();
  {
    std::lock_guard lock(db->engine_lock);
    EXPECT_NE(db->engine->background_compaction, nullptr);
    EXPECT_EQ(db->engine->flushes_since_compaction, 0u);
  }
  // A flush applied while it runs stays outside it and is counted.
  write_and_flush(*db, "d");
  parking.release();
  // Installed by the coordinator between requests: a sync lets it look.
  for (int i = 0; i < 2000 && segment_count(*db) != 2; ++i) {
    submit_core_write(*db, CoreWriteRequest::Sync{});
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(segment_count(*db), 2u);
  // Segments 1-3 went into 4 (the output id taken at the start), 5 was flushed meanwhile and is
  // newer: the manifest lists oldest first, the engine holds newest first.
  EXPECT_EQ(manifest_segments(), (std::vector<uint64_t>{4, 5}));
  {
    std::lock_guard lock(db->engine_lock);
    EXPECT_EQ(db->engine->segments.back()->segment_id, 4u);
    EXPECT_TRUE(db->engine->last_compaction_ms.has_value());
    EXPECT_EQ(db->engine->flushes_since_compaction, 1u);
  }
  close_database(*db, false);
  EXPECT_FALSE(fs::exists(segment_dir_path(tmp_.path(), 1)));
}

TEST_F(CompactionTest, ASingleSegmentNeverStartsOne) {
  DatabaseHandle db = open(1);
  write_and_flush(*db, "a");
  EXPECT_FALSE(compaction_running(*db));
  std::lock_guard lock(db->engine_lock);
  EXPECT_EQ(db->engine->flushes_since_compaction, 1u);
}

TEST_F(CompactionTest, AForcedCloseInstallsNothing) {
  Parking parking;
  DatabaseHandle db = open(2, [&] { parking.park(); });
  write_and_flush(*db, "a");
  write_and_flush(*db, "b");
  parking.wait_reached();
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    parking.release();
  });
  close_database(*db, true);
  releaser.join();
  EXPECT_EQ(manifest_segments(), (std::vector<uint64_t>{1, 2}));
  EXPECT_FALSE(fs::exists(segment_dir_path(tmp_.path(), 3)));
  EXPECT_FALSE(fs::exists(temp_segment_dir_path(tmp_.path(), 3)));
}

TEST_F(CompactionTest, AFailedBackgroundRunIsDroppedAndItsIdSkipped) {
  DatabaseHandle db = open(2, [&] { throw EngineError::invalid_operation("injected"); });
  write_and_flush(*db, "a");
  write_and_flush(*db, "b");
  for (int i = 0; i < 2000 && compaction_running(*db); ++i) {
    submit_core_write(*db, CoreWriteRequest::Sync{});
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(manifest_segments(), (std::vector<uint64_t>{1, 2}));
  const auto stats =
      std::get<CoreWriteResponse::Compacted>(submit_core_write(*db, CoreWriteRequest::Compact{}).value).stats;
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->output_segment_id, 4u);
  EXPECT_EQ(manifest_segments(), (std::vector<uint64_t>{4}));
  close_database(*db, false);
}

}  // namespace
}  // namespace quarvelle
