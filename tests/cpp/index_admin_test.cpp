// Administrative requests that change the manifest: prune policies and property index
// declarations. None of them logs anything; each rewrites the manifest once, or not at all when
// it has nothing to record.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "engine/apply_write.h"
#include "engine/engine_admin.h"
#include "engine/engine_open.h"
#include "engine/index_admin.h"
#include "engine/prune_plan.h"
#include "engine/write_plan.h"
#include "manifest/manifest_io.h"
#include "memtable/memtable_read.h"
#include "test_support.h"

namespace quarvelle {
namespace {

namespace fs = std::filesystem;
using test_support::invalid_operation_of;
using test_support::TempDir;
using Kind = SecondaryIndexKind;

// Calls the apply functions directly on an engine it owns, on the test's own thread, so manifest,
// label tables and memtable can be read right after a call returns.
class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DbOptions o;
    o.wal_sync_mode = WalSyncMode::immediate();
    engine = open_engine(dir.path(), o);
    // The jobs stay here instead of reaching the build worker, which would change the states
    // these tests look at.
    auto hooks = std::make_shared<IndexWorkerHooks>();
    hooks->divert = [this](const IndexWorkerJob& job) {
      jobs.push_back(job);
      return true;
    };
    engine->index_worker_hooks = std::move(hooks);
  }

  // The manifest is replaced by a rename on every write, so its inode tells writes apart.
  ino_t manifest_inode() const {
    // The struct starts zeroed, so a failed stat records the failure and answers 0. An ASSERT
    // would not compile here because the function returns a value.
    struct stat st {};
    EXPECT_EQ(::stat((dir.path() / "manifest.current").c_str(), &st), 0);
    return st.st_ino;
  }

  // Adds up the sizes of the .wal files directly in the database directory. Equal sums before and
  // after a request show that it logged nothing.
  uint64_t wal_bytes() const {
    uint64_t n = 0;
    for (const auto& f : fs::directory_iterator(dir.path())) {
      if (f.path().extension() == ".wal") n += fs::file_size(f.path());
    }
    return n;
  }

  // Plans the request and applies the plan at once. The ASSERT leaves this helper alone, so a test
  // goes on after a failed write, with the failure recorded.
  void write(CoreWriteRequest r) {
    ApplyOutcome out = apply_planned_batch(*engine, engine->write_planner(*engine, r));
    ASSERT_TRUE(out.reply.has_value());
  }

  // Holds the memtable's lock in shared mode for the read. Call it before the test takes that lock
  // itself, as the rebuild test does.
  size_t declared_in_active() const {
    std::shared_lock lock(engine->active_memtable->lock());
    return engine->active_memtable->contents().declared_indexes.size();
  }

  // Members are destroyed in reverse order: the engine goes first, while the jobs vector its
  // divert hook writes to and the directory holding its files still exist.
  TempDir dir;
  std::vector<IndexWorkerJob> jobs;  // sent to the build worker, in order
  std::unique_ptr<Engine> engine;
};

// manifest_inode() spells out this file name. If the name changed, this test would say so plainly,
// where the others would fail on a stat.
TEST_F(AdminTest, ManifestFileIsNamedAsTheTestsExpect) {
  ASSERT_TRUE(fs::exists(dir.path() / "manifest.current"));
}

// --- Prune policies ---

TEST_F(AdminTest, PrunePolicyChecks) {
  struct Case {
    PrunePolicy policy;
    const char* message;
  };
  // The fields are max_age_ms, max_weight and label. A label alone does not make a policy, since
  // one of the two limits must be present. Zero is refused as an age, while a zero weight passes
  // below.
  const Case cases[] = {
      {{std::nullopt, std::nullopt, std::string("A")}, "Prune policy must set at least max_age_ms or max_weight"},
      {{std::nullopt, 0.5f, std::string(" A")}, "label token name must not contain leading or trailing whitespace"},
      {{0, std::nullopt, std::nullopt}, "max_age_ms must be positive"},
      {{-5, std::nullopt, std::nullopt}, "max_age_ms must be positive"},
      {{10, std::nanf(""), std::nullopt}, "max_weight must be non-negative and not NaN"},
      {{std::nullopt, -1.0f, std::nullopt}, "max_weight must be non-negative and not NaN"},
  };
  // Taken before the refused requests and compared after them: validation has to fail before the
  // manifest is touched.
  const ino_t before = manifest_inode();
  for (const Case& c : cases) {
    EXPECT_EQ(invalid_operation_of([&] { apply_set_prune_policy(*engine, "p", c.policy); }), c.message);
  }
  EXPECT_EQ(manifest_inode(), before);
  // The edges of the accepted ranges: 1 is the smallest positive age, -0.0 compares equal to zero
  // and so is not negative, and infinity is neither negative nor NaN.
  EXPECT_NO_THROW(validate_prune_policy({1, std::nullopt, std::nullopt}));
  EXPECT_NO_THROW(validate_prune_policy({std::nullopt, -0.0f, std::nullopt}));
  EXPECT_NO_THROW(validate_prune_policy({std::nullopt, INFINITY, std::nullopt}));
}

TEST_F(AdminTest, SettingAnEqualPolicyWritesNothing) {
  const PrunePolicy half{std::nullopt, 0.5f, std::nullopt};
  EXPECT_EQ(apply_set_prune_policy(*engine, "p", half), kPublishSources);
  // Inodes are compared across a single rewrite. Old and new file exist together until the rename,
  // so they must differ, but a later rewrite could be given the number the first one freed.
  const ino_t written = manifest_inode();
  EXPECT_EQ(apply_set_prune_policy(*engine, "p", half), kPublishNone);
  EXPECT_EQ(manifest_inode(), written);
  EXPECT_EQ(apply_set_prune_policy(*engine, "p", {std::nullopt, 0.25f, std::nullopt}), kPublishSources);
  EXPECT_NE(manifest_inode(), written);
  // 0.25 has an exact binary form, so the stored weight can be compared with ==.
  EXPECT_EQ(load_manifest(dir.path())->prune_policies.at("p").max_weight, 0.25f);
}

TEST_F(AdminTest, PolicyWithANewLabelCreatesItsTokenWithoutLogging) {
  const uint64_t log = wal_bytes();
  // Read before the request, because creating the token uses up this id. The new label must get it
  // both in memory and in the stored manifest.
  const uint32_t next = engine->labels->node_labels.next_id;
  EXPECT_EQ(apply_set_prune_policy(*engine, "p", {1000, std::nullopt, std::string("Temp")}), kPublishSources);
  EXPECT_EQ(engine->labels->node_labels.names_to_ids.at("Temp"), next);
  const auto stored = load_manifest(dir.path());
  EXPECT_EQ(stored->node_label_tokens.at("Temp"), next);
  EXPECT_EQ(stored->prune_policies.at("p").label, "Temp");
  EXPECT_EQ(wal_bytes(), log);
}

// --- Property indexes ---

TEST_F(AdminTest, EnsureTwiceAnswersTheSameDeclarationAndRegistersOnce) {
  const auto [first, level1] = apply_ensure_node_property_index(*engine, "Person", "age", Kind::Equality);
  EXPECT_EQ(level1, kPublishSources);
  EXPECT_EQ(first.label, "Person");
  EXPECT_EQ(first.prop_key, "age");
  EXPECT_EQ(first.state, SecondaryIndexState::Building);
  // The whole list is compared, so this also proves that the first ensure queued nothing besides
  // the one build.
  EXPECT_EQ(jobs, std::vector<IndexWorkerJob>{IndexBuildJob{first.index_id}});
  const ino_t written = manifest_inode();

  const auto [again, level2] = apply_ensure_node_property_index(*engine, "Person", "age", Kind::Equality);
  // The publish level and the manifest write are separate matters: a repeated ensure publishes
  // nothing, yet the file is replaced.
  EXPECT_EQ(level2, kPublishNone);
  EXPECT_EQ(again.index_id, first.index_id);
  EXPECT_EQ(again.state, first.state);
  EXPECT_NE(manifest_inode(), written) << "the manifest is written every time";
  EXPECT_EQ(declared_in_active(), 1u);
  EXPECT_EQ(jobs.size(), 1u);

  // The kind is part of a declaration's identity. A range index on the same label and key is a
  // second declaration with the next id, beside the equality one.
  const auto [range, level3] = apply_ensure_node_property_index(*engine, "Person", "age", Kind::Range);
  EXPECT_EQ(range.index_id, first.index_id + 1);
  EXPECT_EQ(snapshot_index_declarations(*engine).size(), 2u);
}

TEST_F(AdminTest, EnsureOnANewLabelCreatesTheTokenThroughTheManifest) {
  const uint64_t log = wal_bytes();
  const auto [info, level] = apply_ensure_edge_property_index(*engine, "KNOWS", "since", Kind::Range);
  const uint32_t id = engine->labels->edge_labels.names_to_ids.at("KNOWS");
  // The token must be in the stored manifest with the id held in memory, since the log, unchanged
  // below, has no record of it.
  EXPECT_EQ(load_manifest(dir.path())->edge_label_tokens.at("KNOWS"), id);
  EXPECT_EQ(info.label, "KNOWS");
  EXPECT_EQ(wal_bytes(), log);
  EXPECT_EQ(invalid_operation_of([&] { apply_ensure_node_property_index(*engine, "", "k", Kind::Equality); }),
            "label token name must not be empty");
}

TEST_F(AdminTest, EnsuringAFailedIndexRebuildsIt) {
  // A record the postings must be rebuilt from.
  NodeInput n;
  n.labels = {"Person"};
  n.key = "p";
  n.props.insert_or_assign("age", PropValue::integer(7));
  // Written before the index is declared, so the posting checked at the end cannot come from the
  // write itself; it has to be collected from the record.
  write(CoreWriteRequest::UpsertNode{n});

  const auto [info, level] = apply_ensure_node_property_index(*engine, "Person", "age", Kind::Equality);
  // Passing an error moves the declaration to Failed, which the ASSERT confirms before the second
  // ensure depends on it.
  set_equality_index_state(*engine, info.index_id, EngineError::corrupt_record("bad sidecar"));
  ASSERT_EQ(snapshot_index_declarations(*engine)[0].state, SecondaryIndexState::Failed);

  const auto [rebuilt, level2] = apply_ensure_node_property_index(*engine, "Person", "age", Kind::Equality);
  EXPECT_EQ(level2, kPublishSources);
  EXPECT_EQ(rebuilt.index_id, info.index_id);
  EXPECT_EQ(rebuilt.state, SecondaryIndexState::Building);
  EXPECT_FALSE(rebuilt.last_error);
  // The first ensure already queued a build for this id, so the newest job is the one to look at.
  EXPECT_EQ(jobs.back(), IndexWorkerJob{IndexBuildJob{info.index_id}});
  EXPECT_EQ(declared_in_active(), 1u);
  // Held to the end of the test while the postings are read, which is why declared_in_active(),
  // which takes the same lock, is called before it.
  std::shared_lock lock(engine->active_memtable->lock());
  EXPECT_EQ(engine->active_memtable->contents().equality_postings.at(info.index_id).size(), 1u);
}

TEST_F(AdminTest, DropsAndReensures) {
  const ino_t untouched = manifest_inode();
  EXPECT_EQ(apply_drop_node_property_index(*engine, "Nobody", "k", Kind::Equality),
            std::make_pair(false, kPublishNone));
  EXPECT_EQ(manifest_inode(), untouched) << "an unknown label reads and writes nothing";
  EXPECT_EQ(invalid_operation_of([&] { apply_drop_node_property_index(*engine, "", "k", Kind::Equality); }),
            "label token name must not be empty");

  const auto [info, level] = apply_ensure_node_property_index(*engine, "Person", "age", Kind::Equality);
  const ino_t before = manifest_inode();
  // The label exists but has no range index: nothing is dropped and nothing published, and still
  // the manifest is replaced, unlike for the unknown label above.
  EXPECT_EQ(apply_drop_node_property_index(*engine, "Person", "age", Kind::Range),
            std::make_pair(false, kPublishNone));
  EXPECT_NE(manifest_inode(), before) << "a known label rewrites the manifest";
  EXPECT_EQ(apply_drop_edge_property_index(*engine, "Person", "age", Kind::Equality),
            std::make_pair(false, kPublishNone)) << "edge labels are their own space";

  // Copied before the drop, because the snapshot is empty afterwards and the removal job has to be
  // compared with the full declaration.
  const SecondaryIndexDeclaration declared = snapshot_index_declarations(*engine).at(0);
  EXPECT_EQ(apply_drop_node_property_index(*engine, "Person", "age", Kind::Equality),
            std::make_pair(true, kPublishSources));
  EXPECT_TRUE(snapshot_index_declarations(*engine).empty());
  EXPECT_EQ(jobs.back(), IndexWorkerJob{IndexRemovalJob{declared}})
      << "the worker is handed the dropped declaration itself";
  EXPECT_EQ(declared_in_active(), 0u);
  const auto [again, level2] = apply_ensure_node_property_index(*engine, "Person", "age", Kind::Equality);
  // The id of a dropped index is not handed out again, so files or jobs of the old index cannot be
  // taken for those of the new one.
  EXPECT_GT(again.index_id, info.index_id);
}

TEST_F(AdminTest, InfoConversionNeedsNamesAndOneTarget) {
  SecondaryIndexDeclaration d;
  d.index_id = 4;
  // A fresh engine has no label 77, so the node conversion fails on the name. The edge conversion
  // fails earlier in kind: a node target there is a caller's error, reported as a logic_error and
  // not as a damaged manifest.
  d.target = {SecondaryIndexTarget::Entity::NodeProperty, 77, "k"};
  try {
    node_property_index_info(std::span(&d, 1), *engine->labels);
    ADD_FAILURE();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), EngineErrorKind::ManifestError);
    EXPECT_EQ(e.message(), "node property index 4 references missing node label label_id 77");
  }
  try {
    edge_property_index_info(std::span(&d, 1), *engine->labels);
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(),
                 "internal error: entered unreachable code: edge_property_index_info called with "
                 "NodeProperty target");
  }
}

}  // namespace
}  // namespace quarvelle
