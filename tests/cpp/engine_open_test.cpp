// Opening a database directory: directory checks, manifest recovery and refusal of leftovers,
// declaration checks, replayed counters, housekeeping and the exclusive directory lock.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/apply_write.h"
#include "engine/engine_open.h"
#include "manifest/manifest_io.h"
#include "manifest/manifest_json.h"
#include "memtable/memtable_read.h"
#include "test_support.h"
#include "util/fs.h"
#include "wal/wal_format.h"

namespace quarvelle {
namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

// Default-constructed options turn on group commit with its sync thread, so tests that do not
// examine it replace the sync mode here.
DbOptions immediate_options() {
  DbOptions o;
  o.wal_sync_mode = WalSyncMode::immediate();
  return o;
}

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// Hands back the error that opening throws. An unexpected success is recorded with ADD_FAILURE,
// because the ASSERT macros cannot be used in a function that returns a value, and a placeholder
// error lets the caller's checks run on. Exceptions of other types pass through to the test.
EngineError open_error(const fs::path& dir, const DbOptions& options) {
  try {
    open_engine(dir, options);
  } catch (const EngineError& e) {
    return e;
  }
  ADD_FAILURE() << "open succeeded";
  return EngineError::invalid_operation("");
}

NodeRecord node(uint64_t id, uint32_t label) {
  NodeRecord r;
  r.id = id;
  // The unchecked constructor relies on the caller for sorted ids; a single label meets that
  // trivially.
  const uint32_t ids[] = {label};
  r.labels = NodeLabelSet::from_sorted_unchecked(ids);
  r.key = "k" + std::to_string(id);
  return r;
}

// Logs and applies a label and nodes 1..n directly on an engine.
void write_nodes(Engine& engine, uint64_t n) {
  // The label op is queued ahead of the nodes because they refer to label id 1. A failed
  // ASSERT_TRUE below leaves only this helper, and the calling test carries on.
  PlannedWrite plan;
  plan.ops.push_back(EnsureNodeLabelOp{"Person", 1});
  for (uint64_t id = 1; id <= n; ++id) plan.ops.push_back(node(id, 1));
  plan.labels_changed = true;
  ASSERT_TRUE(apply_planned_batch(engine, std::move(plan)).reply.has_value());
}

TEST(EngineOpen, MissingDirectoryIsCreatedWithAFreshManifest) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "a" / "b";
  DbOptions options = immediate_options();
  options.dense_vector = DenseVectorConfig{4, DenseVectorMetric::Cosine, {}};
  {
    // The inner scope closes the engine first, so the manifest read below is what a finished
    // session left on disk.
    auto engine = open_engine(dir, options);
    EXPECT_EQ(engine->next_node_id, 1u);
    EXPECT_EQ(engine->last_seq, 0u);
    EXPECT_TRUE(engine->segments.empty());
  }
  auto m = read_manifest_file(dir / "manifest.current");
  ASSERT_TRUE(m.has_value());
  ManifestState expected = fresh_manifest_state();
  expected.dense_vector = options.dense_vector;
  // Comparing the whole state shows that a first open stores the vector configuration and
  // otherwise keeps the defaults of a fresh manifest.
  EXPECT_EQ(*m, expected);
}

TEST(EngineOpen, MissingDirectoryRefusedWithoutCreateIfMissing) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "nothing";
  DbOptions options = immediate_options();
  options.create_if_missing = false;
  const EngineError e = open_error(dir, options);
  EXPECT_EQ(e.kind(), EngineErrorKind::DatabaseNotFound);
  EXPECT_EQ(e.message(), dir.string());
  // A refusal must leave nothing behind, so the existence check has to come before any directory
  // is created.
  EXPECT_FALSE(fs::exists(dir));
}

TEST(EngineOpen, LeftoversWithoutManifestAreRefusedWithTheSortedList) {
  TempDir tmp;
  // Created out of alphabetical order, so the expected message proves the sorting. Directories are
  // listed with a trailing slash.
  touch(tmp.path() / "wal_3.wal");
  touch(tmp.path() / "data.wal");
  fs::create_directory(tmp.path() / "segments");
  const EngineError e = open_error(tmp.path(), immediate_options());
  EXPECT_EQ(e.kind(), EngineErrorKind::ManifestError);
  EXPECT_EQ(e.message(),
            "database artifacts exist without a manifest label-token schema: data.wal, segments/, "
            "wal_3.wal; old numeric-only databases are not migrated");
  // If a refused open wrote a manifest, the next open would find one and the leftovers would no
  // longer be refused.
  EXPECT_FALSE(fs::exists(tmp.path() / "manifest.current"));
}

TEST(EngineOpen, NamesThatOnlyResembleLogFilesAreNotLeftovers) {
  // One name differs from a log file by case, one by extension, one entirely. Each gets its own
  // directory, since a successful open leaves a manifest that would switch the check off for the
  // next name.
  for (const char* name : {"WAL_3.wal", "wal_3.log", "notes.txt"}) {
    TempDir tmp;
    touch(tmp.path() / name);
    EXPECT_NO_THROW(open_engine(tmp.path(), immediate_options())) << name;
    EXPECT_TRUE(fs::exists(tmp.path() / "manifest.current")) << name;
  }
}

// A database whose manifest only survives in a backup copy.
enum class Survivor { Tmp, Prev };

// The parameter says which backup file holds the readable manifest; the body runs once for each.
class EngineOpenRecovery : public ::testing::TestWithParam<Survivor> {};

TEST_P(EngineOpenRecovery, RecoversTheManifestAndKeepsWhatALostNewerOneMayHaveListed) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  {
    auto engine = open_engine(dir, immediate_options());
    write_nodes(*engine, 3);
  }
  ManifestState m = *load_manifest(dir);
  const uint64_t active = m.active_wal_generation_id;
  // Replaying three nodes would only give 4, so a 77 after reopening must come from the surviving
  // backup.
  m.next_node_id = 77;
  const fs::path survivor = dir / (GetParam() == Survivor::Tmp ? "manifest.tmp" : "manifest.prev");
  write_file_synced(survivor, encode_manifest_json(m));
  // Present but unparsable, which forces the open to fall back to the backup.
  write_file_synced(dir / "manifest.current", "{ not json");
  // What a newer, lost manifest may have listed: a segment directory, and a generation opened
  // by a freeze the backup never saw, holding acknowledged writes.
  fs::create_directories(dir / "segments" / "seg_0005");
  // The rename below moves the only log with the three nodes to a number the backup does not list.
  // Recovery therefore has to find it by scanning the directory, or the writes would be lost.
  const uint64_t newer = active + 3;
  fs::rename(wal_generation_path(dir, active), wal_generation_path(dir, newer));

  {
    auto engine = open_engine(dir, immediate_options());
    EXPECT_TRUE(engine->manifest_recovered);
    EXPECT_EQ(engine->next_node_id, 77u);
    // Directory seg_0005 pushes the counter to 6 for both backups, even where it is then removed
    // as an orphan, so its number is not handed out again.
    EXPECT_EQ(engine->next_segment_id, 6u);
    EXPECT_EQ(engine->active_wal_generation, newer);
    EXPECT_TRUE(memtable_get_node_at(*engine->active_memtable, 3, engine->last_seq).has_value());
  }
  ManifestState after = *read_manifest_file(dir / "manifest.current");
  EXPECT_EQ(after.next_node_id, 77u);
  EXPECT_EQ(after.active_wal_generation_id, newer);
  ASSERT_EQ(after.pending_flush_epochs.size(), 1u);
  // The generation the backup called active is kept as a pending epoch although the rename took
  // its file away.
  EXPECT_EQ(after.pending_flush_epochs[0].wal_generation_id, active);
  // Only "manifest.prev" can be older than a lost manifest that listed the segment; after
  // "manifest.tmp", the newest complete state, it is an orphan.
  EXPECT_EQ(fs::exists(dir / "segments" / "seg_0005"), GetParam() == Survivor::Prev);
  EXPECT_TRUE(fs::exists(wal_generation_path(dir, newer)));

  // The next open starts from "manifest.current" again, tidies up and still has the writes.
  {
    auto engine = open_engine(dir, immediate_options());
    // The previous open rewrote "manifest.current", so no backup is needed this time.
    EXPECT_FALSE(engine->manifest_recovered);
    EXPECT_TRUE(memtable_get_node_at(*engine->active_memtable, 3, engine->last_seq).has_value());
  }
  // With a readable current manifest that does not list the segment, it is an orphan in both
  // variants and goes.
  EXPECT_FALSE(fs::exists(dir / "segments" / "seg_0005"));
}

INSTANTIATE_TEST_SUITE_P(Backups, EngineOpenRecovery,
                         ::testing::Values(Survivor::Tmp, Survivor::Prev));

TEST(EngineOpen, HousekeepingRemovesOrphansAndStaleGenerations) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  { open_engine(dir, immediate_options()); }
  // Stale generations are the older ones no epoch lists; a newer one is never stale.
  ManifestState m = *load_manifest(dir);
  // Manifest and file move to generation 7 together, so the active log still exists on the next
  // open, while wal_3 is older and in no epoch.
  m.active_wal_generation_id = 7;
  m.next_wal_generation_id = 8;
  write_manifest(dir, m);
  fs::rename(wal_generation_path(dir, 0), wal_generation_path(dir, 7));
  const fs::path segs = dir / "segments";
  // A leftover temporary directory and an unlisted segment are both removed. The name seg_x has no
  // number, so it is not taken for a segment and stays, as wal_x.wal does among the logs.
  for (const char* name : {"seg_0009.tmp", "seg_0012", "seg_x"}) fs::create_directories(segs / name);
  touch(dir / "wal_3.wal");
  touch(dir / "wal_x.wal");

  auto engine = open_engine(dir, immediate_options());
  EXPECT_EQ(engine->next_segment_id, 13u) << "seg_0012 counts before it is removed";
  EXPECT_FALSE(fs::exists(segs / "seg_0009.tmp"));
  EXPECT_FALSE(fs::exists(segs / "seg_0012"));
  EXPECT_TRUE(fs::exists(segs / "seg_x"));
  EXPECT_FALSE(fs::exists(dir / "wal_3.wal"));
  EXPECT_TRUE(fs::exists(dir / "wal_x.wal"));
  EXPECT_TRUE(fs::exists(dir / "wal_7.wal"));
}

TEST(EngineOpen, CountersComeFromTheManifestAndTheReplayedLog) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  {
    auto engine = open_engine(dir, immediate_options());
    write_nodes(*engine, 9);
    // One label op and nine node ops take one sequence number each, hence 10.
    EXPECT_EQ(engine->last_seq, 10u);
  }
  {
    auto engine = open_engine(dir, immediate_options());
    // The highest replayed node id is 9, so the next is 10. Unlike this counter, last_seq holds
    // the last number used.
    EXPECT_EQ(engine->next_node_id, 10u);
    EXPECT_EQ(engine->last_seq, 10u);
    EXPECT_EQ(engine->counters->seq_high_water.load(), 10u);
    EXPECT_TRUE(memtable_get_node_at(*engine->active_memtable, 9, 10).has_value());
    // Declared after the engine, so the lock is released before the engine is destroyed at the end
    // of the scope.
    std::shared_lock lock(engine->labels->lock);
    EXPECT_EQ(engine->labels->node_labels.names_to_ids.at("Person"), 1u);
    EXPECT_EQ(engine->manifest.node_label_tokens.at("Person"), 1u);
  }
  // The manifest's counters win when larger.
  ManifestState m = *load_manifest(dir);
  m.next_node_id = 50;
  m.next_engine_seq = 100;
  write_manifest(dir, m);
  auto engine = open_engine(dir, immediate_options());
  EXPECT_EQ(engine->next_node_id, 50u);
  // The stored next_engine_seq is taken over as it stands: last_seq becomes 100, not 99. Replay
  // alone would give 10 for both counters.
  EXPECT_EQ(engine->last_seq, 100u);
}

TEST(EngineOpen, TornTailOfTheActiveGenerationIsCutOff) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  uint64_t intact = 0;
  {
    auto engine = open_engine(dir, immediate_options());
    write_nodes(*engine, 2);
  }
  // Measured closed: an open log keeps zeros ahead of its end.
  intact = fs::file_size(dir / "wal_0.wal");
  { std::ofstream(dir / "wal_0.wal", std::ios::app | std::ios::binary) << "\x20\x00\x00"; }
  auto engine = open_engine(dir, immediate_options());
  EXPECT_EQ(fs::file_size(dir / "wal_0.wal"), intact);
  // Nodes 1 and 2 lie ahead of the cut and still count, so the next id is 3.
  EXPECT_EQ(engine->next_node_id, 3u);
}

TEST(EngineOpen, ListedSegmentThatCannotBeServedFailsTheOpenByName) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  { open_engine(dir, immediate_options()); }
  ManifestState m = *load_manifest(dir);
  // The manifest now lists segment 3 while no such directory exists; the open must fail instead of
  // skipping it.
  SegmentInfo seg{3, 1, 0, kSegmentFormatVersion, {}};
  seg.segment_data_id[0] = 1;
  m.segments.push_back(seg);
  write_manifest(dir, m);

  EngineError missing = open_error(dir, immediate_options());
  EXPECT_EQ(missing.kind(), EngineErrorKind::InvalidOperation);
  EXPECT_EQ(missing.message(), fmt::format("manifest lists segment 3 but {} is missing",
                                           (dir / "segments" / "seg_0003").string()));

  // An empty directory gets past the missing-directory check and fails later, so only the
  // segment's name is required in the message.
  fs::create_directories(dir / "segments" / "seg_0003");
  EngineError present = open_error(dir, immediate_options());
  EXPECT_NE(present.message().find("seg_0003"), std::string::npos) << present.message();
}

TEST(EngineOpen, DeclarationChecksAndTheNextIndexId) {
  // Entity and label are the same for every declaration, so the cases differ only in id, kind and
  // property key.
  auto decl = [](uint64_t id, SecondaryIndexKind kind, std::string key) {
    SecondaryIndexDeclaration d;
    d.index_id = id;
    d.target = {SecondaryIndexTarget::Entity::NodeProperty, 1, std::move(key)};
    d.kind = kind;
    return d;
  };
  using K = SecondaryIndexKind;
  struct Case {
    std::vector<SecondaryIndexDeclaration> decls;
    uint64_t next_before;
    std::string error;  // empty: opens
    uint64_t next_after;
  };
  // The next id becomes the larger of the stored value and the highest id plus one, and at least
  // 1: ids 4 and 9 with 5 stored give 10, ids 4 and 5 with 6 stored stay at 6. Ids must be unique
  // even across kinds, whereas one property may carry both an equality and a range index. In
  // failing rows next_after is not read.
  const std::vector<Case> cases = {
      {{}, 0, "", 1},
      {{decl(4, K::Equality, "a"), decl(9, K::Range, "b")}, 5, "", 10},
      {{decl(4, K::Equality, "a"), decl(4, K::Range, "a")}, 5, "duplicate secondary index id 4 in manifest", 0},
      {{decl(4, K::Equality, "a"), decl(5, K::Equality, "a")}, 6,
       "duplicate secondary index declaration for NodeProperty { label_id: 1, prop_key: \"a\" }", 0},
      {{decl(4, K::Equality, "a"), decl(5, K::Range, "a")}, 6, "", 6},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    { open_engine(tmp.path(), immediate_options()); }
    ManifestState m = *load_manifest(tmp.path());
    m.secondary_indexes = c.decls;
    m.next_secondary_index_id = c.next_before;
    write_manifest(tmp.path(), m);
    if (!c.error.empty()) {
      const EngineError e = open_error(tmp.path(), immediate_options());
      EXPECT_EQ(e.kind(), EngineErrorKind::ManifestError);
      EXPECT_EQ(e.message(), c.error);
      continue;
    }
    auto engine = open_engine(tmp.path(), immediate_options());
    EXPECT_EQ(engine->manifest.next_secondary_index_id, c.next_after);
    // The corrected counter must also be on disk, not just in the open engine.
    EXPECT_EQ(load_manifest(tmp.path())->next_secondary_index_id, c.next_after);
    EXPECT_EQ(snapshot_index_declarations(*engine).size(), c.decls.size());
  }
}

TEST(EngineOpen, GroupCommitOptionsAreCheckedAndTheSyncThreadRuns) {
  TempDir tmp;
  DbOptions bad;
  // Equal values test the boundary: the hard cap has to be strictly greater than the soft trigger.
  bad.wal_sync_mode = WalSyncMode::group_commit(50, 1024, 1024);
  const EngineError e = open_error(tmp.path(), bad);
  EXPECT_EQ(e.message(), "GroupCommit hard_cap_bytes (1024) must be > soft_trigger_bytes (1024)");

  DbOptions good;
  auto engine = open_engine(tmp.path(), good);
  EXPECT_TRUE(engine->group_commit != nullptr);
  EXPECT_TRUE(engine->wal_sync_thread.has_value());
  // Under group commit the engine's own writer slot stays empty.
  EXPECT_FALSE(engine->wal_writer.has_value());
}

TEST(EngineOpen, SecondOpenOfOneDirectoryIsRefusedUntilTheFirstCloses) {
  TempDir tmp;
  auto first = open_engine(tmp.path(), immediate_options());
  const EngineError e = open_error(tmp.path(), immediate_options());
  EXPECT_EQ(e.kind(), EngineErrorKind::InvalidOperation);
  EXPECT_NE(e.message().find(tmp.path().string()), std::string::npos) << e.message();
  EXPECT_NE(e.message().find("already open"), std::string::npos) << e.message();
  // No lock file: the directory holds only what the database writes.
  for (const auto& name : list_directory(tmp.path())) {
    EXPECT_TRUE(name.starts_with("manifest.") || name.starts_with("wal_")) << name;
  }

  // Another process is refused too.
  const pid_t child = fork();
  if (child == 0) {
    // Test failures recorded in the child would not reach the parent, so the result travels as an
    // exit code: 0 opened, 1 refused as expected, 3 refused with another error kind.
    int code = 2;
    try {
      open_engine(tmp.path(), immediate_options());
      code = 0;
    } catch (const EngineError& err) {
      code = err.kind() == EngineErrorKind::InvalidOperation ? 1 : 3;
    }
    // Ends the child without unwinding, so its copies of the engine and the temporary directory
    // are not destroyed and the parent's files stay in place.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 1);

  // Destroying the engine gives up the directory lock, and the same process can open it again.
  first.reset();
  EXPECT_NO_THROW(open_engine(tmp.path(), immediate_options()));
}

}  // namespace
}  // namespace quarvelle
