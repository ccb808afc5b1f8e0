// Applying planned writes: log framing, sequences, the label check before logging, degree
// deltas, and failures after the write that must not turn it into an error.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <map>
#include <random>
#include <tuple>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "engine/apply_write.h"
#include "engine/cpu_pool.h"
#include "engine/engine_open.h"
#include "engine/read_view.h"
#include "engine/write_plan_sources.h"
#include "graph/neighbors.h"
#include "engine/runtime.h"
#include "memtable/memtable_read.h"
#include "test_support.h"
#include "wal/wal_replay.h"
#include "wal/wal_writer.h"

#include <oneapi/tbb/parallel_for.h>

namespace quarvelle {
namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

DbOptions immediate() {
  DbOptions o;
  o.wal_sync_mode = WalSyncMode::immediate();
  return o;
}

NodeRecord node(uint64_t id, std::vector<uint32_t> labels) {
  NodeRecord r;
  r.id = id;
  r.labels = NodeLabelSet::from_sorted_unchecked(labels);
  r.key = "k" + std::to_string(id);
  return r;
}

EdgeRecord edge(uint64_t id, uint64_t from, uint64_t to, float weight) {
  EdgeRecord e;
  e.id = id;
  e.from = from;
  e.to = to;
  e.label_id = 1;
  e.weight = weight;
  e.created_at = 10;
  e.updated_at = 10;
  return e;
}

PlannedWrite plan_of(std::vector<WalOp> ops) {
  PlannedWrite p;
  p.ops.assign(std::make_move_iterator(ops.begin()), std::make_move_iterator(ops.end()));
  return p;
}

// What replay hands over: one apply_ops call per request, with its sequences.
class RecordingSink final : public ReplaySink {
 public:
  bool node_label_registered(uint32_t) const override { return true; }
  bool edge_label_registered(uint32_t) const override { return true; }
  void register_node_label(std::string_view, uint32_t, uint64_t) override {}
  void register_edge_label(std::string_view, uint32_t, uint64_t) override {}
  void begin_label_batch() override { ++batches; }
  void commit_label_batch() override {}
  void discard_label_batch() override {}
  void apply_ops(std::span<SequencedWalOp> ops) override {
    std::vector<uint64_t> seqs;
    for (const auto& s : ops) seqs.push_back(s.seq);
    requests.push_back(seqs);
  }
  int batches = 0;
  std::vector<std::vector<uint64_t>> requests;
};

RecordingSink replay(const fs::path& dir) {
  RecordingSink sink;
  uint64_t seq = 0;
  replay_wal_generation(dir, 0, std::nullopt, seq, sink);
  return sink;
}

TEST(ApplyPlannedBatch, OneOpIsAPlainRecordAndSeveralAreOneAtomicBatch) {
  TempDir tmp;
  {
    auto engine = open_engine(tmp.path(), immediate());
    auto single = apply_planned_batch(*engine, plan_of({EnsureNodeLabelOp{"A", 1}}));
    ASSERT_TRUE(single.reply.has_value());
    EXPECT_EQ(single.level, kPublishData);
    PlannedWrite batch = plan_of({node(1, {1}), node(2, {1}), EnsureEdgeLabelOp{"R", 1}});
    batch.labels_changed = true;
    auto several = apply_planned_batch(*engine, std::move(batch));
    ASSERT_TRUE(several.reply.has_value());
    EXPECT_EQ(several.level, kPublishLabels);
    EXPECT_EQ(engine->last_seq, 4u);
    EXPECT_EQ(engine->counters->seq_high_water.load(), 4u);
    EXPECT_TRUE(memtable_get_node_at(*engine->active_memtable, 2, 4).has_value());
  }
  const RecordingSink sink = replay(tmp.path());
  EXPECT_EQ(sink.batches, 1);
  EXPECT_EQ(sink.requests, (std::vector<std::vector<uint64_t>>{{1}, {2, 3, 4}}));
}

TEST(ApplyPlannedBatch, AnEmptyPlanLogsNothing) {
  TempDir tmp;
  auto engine = open_engine(tmp.path(), immediate());
  const auto size = fs::file_size(tmp.path() / "wal_0.wal");
  auto out = apply_planned_batch(*engine, plan_of({}));
  EXPECT_TRUE(out.reply.has_value());
  EXPECT_EQ(out.level, kPublishNone);
  EXPECT_EQ(fs::file_size(tmp.path() / "wal_0.wal"), size);
}

// A view counts its active memtable as holding no edge only while neither an edge version nor an
// edge deletion is in it, and a view built before an edge write keeps counting so: the write lies
// above what it sees.
TEST(ReadViewBuild, TheActiveMemtableHoldsNoEdgeUntilAnEdgeOrItsDeletionIsWritten) {
  const auto listed = [](const ReadView& view) {
    std::vector<uint64_t> ids;
    for (const NeighborEntry& e : collect_neighbors(source_list_of(view), 1, Direction::Both,
                                                    std::nullopt, 0, std::nullopt, std::nullopt)) {
      ids.push_back(e.edge_id);
    }
    return ids;
  };
  TempDir tmp;
  auto engine = open_engine(tmp.path(), immediate());
  EXPECT_TRUE(current_read_view(*engine)->active_holds_no_edges);
  ASSERT_TRUE(apply_planned_batch(*engine, plan_of({EnsureNodeLabelOp{"A", 1}, EnsureEdgeLabelOp{"R", 1},
                                                    node(1, {1}), node(2, {1}), DeleteNodeOp{3, 10}}))
                  .reply.has_value());
  const std::shared_ptr<const ReadView> before = current_read_view(*engine);
  EXPECT_TRUE(before->active_holds_no_edges);
  ASSERT_TRUE(apply_planned_batch(*engine, plan_of({edge(10, 1, 2, 1.0f)})).reply.has_value());
  const std::shared_ptr<const ReadView> after = current_read_view(*engine);
  EXPECT_FALSE(after->active_holds_no_edges);
  EXPECT_TRUE(before->active_holds_no_edges);
  EXPECT_TRUE(listed(*before).empty());
  EXPECT_EQ(listed(*after), (std::vector<uint64_t>{10}));

  TempDir other;
  auto deleting = open_engine(other.path(), immediate());
  ASSERT_TRUE(apply_planned_batch(*deleting, plan_of({DeleteEdgeOp{10, 10}})).reply.has_value());
  EXPECT_FALSE(current_read_view(*deleting)->active_holds_no_edges);
}

TEST(ApplyPlannedBatch, EveryLabelReferenceIsCheckedBeforeAnythingIsLogged) {
  struct Case {
    std::vector<WalOp> ops;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{EnsureNodeLabelOp{"A", 1}, node(1, {1}), node(2, {9})},
       "node label_id 9 does not exist in the node label catalog"},
      {{EnsureNodeLabelOp{"A", 1}, edge(1, 1, 2, 1.0f)},
       "edge-label label_id 1 does not exist in the edge-label catalog"},
      {{node(1, {1}), EnsureNodeLabelOp{"A", 1}}, "node label_id 1 does not exist in the node label catalog"},
      {{EnsureNodeLabelOp{"A", 1}, EnsureNodeLabelOp{"", 2}}, "label token name must not be empty"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    auto engine = open_engine(tmp.path(), immediate());
    const auto size = fs::file_size(tmp.path() / "wal_0.wal");
    auto out = apply_planned_batch(*engine, plan_of(c.ops));
    ASSERT_FALSE(out.reply.has_value());
    EXPECT_EQ(out.reply.error().message(), c.message);
    EXPECT_EQ(out.level, kPublishNone);
    EXPECT_EQ(fs::file_size(tmp.path() / "wal_0.wal"), size) << "nothing logged";
    EXPECT_EQ(engine->last_seq, 0u);
    EXPECT_TRUE(memtable_is_empty(*engine->active_memtable));
    std::shared_lock lock(engine->labels->lock);
    EXPECT_TRUE(engine->labels->node_labels.names_to_ids.empty()) << "nothing registered";
  }
  // A conflicting ensure is refused the same way registration would refuse it.
  TempDir tmp;
  auto engine = open_engine(tmp.path(), immediate());
  ASSERT_TRUE(apply_planned_batch(*engine, plan_of({EnsureNodeLabelOp{"A", 1}})).reply);
  auto out = apply_planned_batch(*engine, plan_of({EnsureNodeLabelOp{"B", 1}, node(1, {1})}));
  ASSERT_FALSE(out.reply.has_value());
  EXPECT_EQ(out.reply.error().kind(), EngineErrorKind::CorruptWal);
  EXPECT_EQ(engine->last_seq, 1u);
}

TEST(ApplyPlannedBatch, DegreeOverlayFollowsEdgeWritesWithinOneRequest) {
  TempDir tmp;
  auto engine = open_engine(tmp.path(), immediate());
  ASSERT_TRUE(apply_planned_batch(*engine, plan_of({EnsureEdgeLabelOp{"R", 1}})).reply);
  const auto empty = engine->degree_overlay;

  // Upserted and deleted in one request: the delete sees the upsert as its prior state.
  ASSERT_TRUE(apply_planned_batch(*engine, plan_of({edge(7, 1, 2, 2.5f), DeleteEdgeOp{7, 11}})).reply);
  EXPECT_EQ(engine->degree_overlay->entry_count(), 0u);

  ASSERT_TRUE(apply_planned_batch(*engine, plan_of({edge(8, 1, 2, 2.5f)})).reply);
  const DegreeCounters* a = engine->degree_overlay->find(1);
  const DegreeCounters* b = engine->degree_overlay->find(2);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->out_count, 1);
  EXPECT_EQ(a->out_weight, 2.5);
  EXPECT_EQ(b->in_count, 1);
  EXPECT_EQ(b->bounded_edge_count, 0);
  EXPECT_EQ(empty->entry_count(), 0u) << "earlier versions are never changed in place";

  // Changing only the weight moves the weight sums, not the counts.
  ASSERT_TRUE(apply_planned_batch(*engine, plan_of({edge(8, 1, 2, 4.0f)})).reply);
  EXPECT_EQ(engine->degree_overlay->find(1)->out_count, 1);
  EXPECT_EQ(engine->degree_overlay->find(1)->out_weight, 4.0);

  // The prior state of edge 8 comes from the memtable.
  EXPECT_TRUE(resolve_existing_for_apply(*engine->active_memtable, {}, {}, 8).has_value());
  EXPECT_FALSE(resolve_existing_for_apply(*engine->active_memtable, {}, {}, 7).has_value());
}

// A node deleted with its edges: hundreds of its edges leave in one request, in both directions,
// and their far ends are counted down once each, on the paths of large writes.
TEST(ApplyPlannedBatch, ManyEdgesOfOneNodeDeletedInOneRequest) {
  TempDir tmp;
  auto engine = open_engine(tmp.path(), immediate());
  ASSERT_TRUE(apply_planned_batch(*engine, plan_of({EnsureEdgeLabelOp{"R", 1}})).reply);
  constexpr uint64_t kOut = 700;
  constexpr uint64_t kIn = 300;
  std::vector<WalOp> upserts;
  std::vector<WalOp> deletes;
  for (uint64_t k = 0; k < kOut; ++k) {
    upserts.push_back(edge(10 + k, 1, 2 + k, 0.5f));
    if (k > 0) deletes.push_back(DeleteEdgeOp{10 + k, 11});
  }
  for (uint64_t k = 0; k < kIn; ++k) {
    upserts.push_back(edge(10 + kOut + k, 2 + k, 1, 1.0f));
    deletes.push_back(DeleteEdgeOp{10 + kOut + k, 11});
  }
  ASSERT_TRUE(apply_planned_batch(*engine, plan_of(std::move(upserts))).reply);
  EXPECT_EQ(engine->degree_overlay->find(1)->out_count, static_cast<int64_t>(kOut));
  EXPECT_EQ(engine->degree_overlay->find(1)->in_count, static_cast<int64_t>(kIn));
  const auto before = engine->degree_overlay;

  ASSERT_TRUE(apply_planned_batch(*engine, plan_of(std::move(deletes))).reply);
  // Left: the edge 1 -> 2 alone.
  EXPECT_EQ(engine->degree_overlay->entry_count(), 2u);
  const DegreeCounters* a = engine->degree_overlay->find(1);
  const DegreeCounters* b = engine->degree_overlay->find(2);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(std::tie(a->out_count, a->in_count, a->out_weight, a->in_weight),
            std::make_tuple(int64_t{1}, int64_t{0}, 0.5, 0.0));
  EXPECT_EQ(std::tie(b->out_count, b->in_count, b->out_weight, b->in_weight),
            std::make_tuple(int64_t{0}, int64_t{1}, 0.0, 0.5));
  EXPECT_EQ(engine->degree_overlay->find(3), nullptr);
  EXPECT_EQ(before->find(1)->out_count, static_cast<int64_t>(kOut)) << "a held version keeps its counts";
  EXPECT_EQ(before->entry_count(), kOut + 1);

  ASSERT_TRUE(apply_planned_batch(*engine, plan_of({DeleteEdgeOp{10, 12}})).reply);
  EXPECT_EQ(engine->degree_overlay->entry_count(), 0u);
  EXPECT_EQ(engine->degree_overlay->find(1), nullptr);
}

using OverlayContents = std::map<uint64_t, std::tuple<int64_t, int64_t, double, double, int64_t>>;

OverlayContents contents_of(const DegreeOverlay& overlay) {
  OverlayContents out;
  for (const auto& group : overlay.groups) {
    for (const auto& shard : *group) {
      for (const auto& [id, c] : *shard) {
        out[id] = {c.out_count, c.in_count, c.out_weight, c.in_weight, c.bounded_edge_count};
      }
    }
  }
  return out;
}

// Each node's counters summed in the order of the writes, as the overlay must hold them.
OverlayContents summed_contents(const std::map<uint64_t, DegreeCounters>& sums) {
  OverlayContents out;
  for (const auto& [id, c] : sums) {
    if (c.all_zero()) continue;
    out[id] = {c.out_count, c.in_count, c.out_weight, c.in_weight, c.bounded_edge_count};
  }
  return out;
}

// Writes of a few deltas are added in the map's order; larger ones are sorted by shard first.
// Now and then a version is made and dropped, as for a write the log refuses after it was made.
struct WriteSizes {
  int per_write;
  int writes;
};
class RecycledVersions : public ::testing::TestWithParam<WriteSizes> {};

TEST_P(RecycledVersions, EqualCopiedOnesAndHeldOnesNeverChange) {
  const auto [per_write, writes] = GetParam();
  std::mt19937_64 rng(7);
  DegreeOverlayVersions versions;
  auto current = new_degree_overlay();
  auto reference = current;
  std::map<uint64_t, DegreeCounters> sums;
  // Versions a reader keeps, with what they held when they were made.
  std::vector<std::pair<std::shared_ptr<const DegreeOverlay>, OverlayContents>> held;
  for (int write = 0; write < writes; ++write) {
    if (write == writes / 2) {
      // A memtable freeze starts the next overlay from nothing, with the room of the one it
      // follows: empty all the same, and sharing nothing with the versions still held.
      current = new_degree_overlay(current.get());
      ASSERT_EQ(current->entry_count(), 0u);
      ASSERT_TRUE(contents_of(*current).empty());
      reference = current;
      sums.clear();
    }
    DegreeDeltaMap deltas;
    for (int i = 0; i < per_write; ++i) {
      DegreeCounters c;
      const int64_t one = rng() % 2 == 0 ? 1 : -1;  // entries come and go as sums reach zero
      c.out_count = one;
      c.out_weight = static_cast<double>(one) * 0.25 * static_cast<double>(rng() % 4);
      c.in_count = static_cast<int64_t>(rng() % 2);
      c.bounded_edge_count = rng() % 5 == 0 ? 1 : 0;
      add_node_degree_delta(deltas, rng() % (50 * static_cast<uint64_t>(per_write)), c);
    }
    for (const auto& [id, c] : deltas) sums[id].add(c);
    if (write % 11 == 5) {
      // A write the log refused: its version was made beside the log and is dropped unseen.
      DegreeDeltaMap refused = deltas;
      refused[1].out_count += 3;
      (void)versions.next(current, std::move(refused));
    }
    current = versions.next(current, deltas);
    reference = merge_degree_deltas(reference, deltas);
    ASSERT_EQ(contents_of(*current), summed_contents(sums)) << "write " << write;
    ASSERT_EQ(contents_of(*reference), summed_contents(sums)) << "write " << write;
    // The kept count follows entries that come, go and come back, recycled or copied.
    ASSERT_EQ(current->entry_count(), contents_of(*current).size()) << "write " << write;
    ASSERT_EQ(reference->entry_count(), contents_of(*reference).size()) << "write " << write;
    if (write % 7 == 0) held.emplace_back(current, contents_of(*current));
  }
  for (const auto& [version, snapshot] : held) {
    EXPECT_EQ(contents_of(*version), snapshot);
    EXPECT_EQ(version->entry_count(), snapshot.size());
  }
}

INSTANTIATE_TEST_SUITE_P(DegreeOverlayVersions, RecycledVersions,
                         ::testing::Values(WriteSizes{40, 300}, WriteSizes{1500, 24}));

// Large writes add their deltas group by group in tasks: the overlay ends with the same entries
// and the same sums as when the deltas are added in turn.
TEST(DegreeOverlayVersions, GroupsInTasksMatchDeltasInTurn) {
  const TaskRunner threads = [](size_t count, const std::function<void(size_t)>& task) {
    std::vector<std::thread> running;
    for (size_t i = 0; i < count; ++i) running.emplace_back(task, i);
    for (std::thread& t : running) t.join();
  };
  std::mt19937_64 rng(9);
  DegreeOverlayVersions in_turn;
  DegreeOverlayVersions in_tasks;
  auto a = new_degree_overlay();
  auto b = a;
  for (int write = 0; write < 12; ++write) {
    DegreeDeltaMap deltas;
    // Small writes too, which stay in turn, between the large ones.
    const int count = write % 3 == 2 ? 100 : 6000;
    for (int i = 0; i < count; ++i) {
      DegreeCounters c;
      const int64_t one = rng() % 2 == 0 ? 1 : -1;
      c.out_count = one;
      c.out_weight = static_cast<double>(one) * 0.1 * static_cast<double>(rng() % 7);
      c.in_count = static_cast<int64_t>(rng() % 2);
      add_node_degree_delta(deltas, rng() % 20000, c);
    }
    a = in_turn.next(a, deltas);
    b = in_tasks.next(b, deltas, &threads);
    ASSERT_EQ(contents_of(*a), contents_of(*b)) << "write " << write;
    ASSERT_EQ(a->entry_count(), b->entry_count()) << "write " << write;
    ASSERT_EQ(b->entry_count(), contents_of(*b).size()) << "write " << write;
  }
}

// Flush machinery whose freeze fails: the write that reached the threshold still succeeded.
class FailingFreeze final : public BackgroundWork {
 public:
  bool can_flush() const override { return true; }
  void freeze_active_memtable(Engine&) override {
    throw EngineError::io_from_errno(ENOSPC);
  }
};

PlannedWrite plan_nodes(Engine& engine, CoreWriteRequest&) {
  PlannedWrite plan;
  {
    std::shared_lock lock(engine.labels->lock);
    if (engine.labels->node_labels.names_to_ids.empty()) plan.ops.push_back(EnsureNodeLabelOp{"A", 1});
  }
  plan.ops.push_back(node(engine.next_node_id, {1}));
  plan.reply = CoreWriteResponse::Id{engine.next_node_id++};
  return plan;
}

CoreWriteRequest upsert() { return CoreWriteRequest::UpsertNode{NodeInput{}}; }

TEST(ApplyPlannedBatch, AFreezeFailureAfterTheWriteGoesToTheNextWrite) {
  TempDir tmp;
  DbOptions options = immediate();
  options.memtable_flush_threshold = 1;
  auto engine = open_engine(tmp.path(), options);
  engine->background = std::make_unique<FailingFreeze>();
  engine->write_planner = plan_nodes;
  DatabaseHandle db = build_database_runtime(std::move(engine));

  testing::internal::CaptureStderr();
  const CoreWriteResponse first = submit_core_write(*db, upsert());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::get<CoreWriteResponse::Id>(first.value).id, 1u);
  EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
  {
    ReadGuard guard = acquire_read_guard(*db);
    EXPECT_EQ(guard.view().visible_seq, 2u) << "the applied write is published";
  }
  try {
    submit_core_write(*db, upsert());
    ADD_FAILURE() << "the deferred failure was not reported";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), EngineErrorKind::IoError);
  }
  close_engine(*db, true);
}

// Flush machinery that accepts the trigger, so the write publishes at the read-source level.
class AcceptingFlush final : public BackgroundWork {
 public:
  bool can_flush() const override { return true; }
  void freeze_active_memtable(Engine&) override {}
};

TEST(ApplyPlannedBatch, APublishFailureAfterTheWriteGoesToTheNextWrite) {
  TempDir tmp;
  DbOptions options = immediate();
  options.memtable_flush_threshold = 1;
  auto engine = open_engine(tmp.path(), options);
  engine->background = std::make_unique<AcceptingFlush>();
  engine->write_planner = plan_nodes;
  DatabaseHandle db = build_database_runtime(std::move(engine));
  {
    // A policy naming a label nobody registered makes the read-source rebuild fail.
    std::lock_guard lock(db->engine_lock);
    db->engine->manifest.prune_policies["p"] = PrunePolicy{1000, std::nullopt, "ghost"};
  }
  testing::internal::CaptureStderr();
  const CoreWriteResponse first = submit_core_write(*db, upsert());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::get<CoreWriteResponse::Id>(first.value).id, 1u);
  EXPECT_NE(err.find("ghost"), std::string::npos) << err;
  try {
    submit_core_write(*db, upsert());
    ADD_FAILURE() << "the deferred failure was not reported";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.message(), "prune policy references missing node label 'ghost'");
  }
  close_engine(*db, true);
}

// Fails every log sync, or every write to the log file, once armed.
class FailingLog final : public FaultInjector {
 public:
  explicit FailingLog(bool writes) : writes_(writes) {}
  std::optional<WriteFault> before_write(size_t) override {
    if (writes_ && armed.load()) return WriteFault{0, EIO};
    return std::nullopt;
  }
  int before_sync() override { return !writes_ && armed.load() ? EIO : 0; }
  std::atomic<bool> armed{false};

 private:
  bool writes_;
};

// A write goes into the memtable while its log syncs (immediate: a long one beside the sync on
// another thread, any other before the sync on its own thread) or while another thread hands a
// long one's records to the log file (group commit; a short one only fills the writer's buffer,
// which goes to the file with a later one). When that sync or write fails, nothing of
// the write is seen: not by a read view, not by a planner, not in the label registry; every
// later write and freeze fails with the log's error (even once the disk would take it again),
// so nothing of it can be flushed either.
TEST(ApplyPlannedBatch, AFailedLogExposesNothingOfTheWrite) {
  struct Case {
    const char* name;
    bool group_commit;
    bool parallel;
    uint64_t nodes;
  };
  for (const Case& c : {Case{"immediate, long, sync beside the apply", false, true, 3000},
                        Case{"immediate, long, parallel steps off", false, false, 3000},
                        Case{"immediate, small", false, true, 3},
                        Case{"group commit, long, write beside the apply", true, true, 3000},
                        Case{"group commit, long, parallel steps off", true, false, 3000}}) {
    SCOPED_TRACE(c.name);
    set_parallel_write_steps(c.parallel);
    TempDir tmp;
    DbOptions options = immediate();
    if (c.group_commit) options.wal_sync_mode = WalSyncMode::group_commit();
    auto engine = open_engine(tmp.path(), options);
    auto faults = std::make_shared<FailingLog>(c.group_commit);
    WalWriter writer = open_wal_generation(tmp.path(), engine->active_wal_generation, faults);
    if (c.group_commit) {
      std::lock_guard lock(engine->group_commit->mutex);
      engine->group_commit->writer = std::move(writer);
    } else {
      engine->wal_writer.emplace(std::move(writer));
    }
    // A first write that reaches the disk: the memtable is not empty, so a freeze has work to
    // do. Synced, it leaves the group commit's sync thread nothing to sync.
    ASSERT_TRUE(apply_planned_batch(*engine, plan_of({EnsureNodeLabelOp{"A", 1}, node(5000, {1})}))
                    .reply.has_value());
    if (c.group_commit) force_wal_sync(*engine->group_commit);
    const uint64_t before = engine->last_seq;

    std::vector<WalOp> ops;
    for (uint64_t id = 1; id <= c.nodes; ++id) ops.push_back(node(id, {1}));
    ops.push_back(EnsureNodeLabelOp{"B", 2});
    PlannedWrite write = plan_of(std::move(ops));
    write.labels_changed = true;
    faults->armed = true;
    auto out = apply_planned_batch(*engine, std::move(write));
    ASSERT_FALSE(out.reply.has_value());
    const EngineError failure = out.reply.error();
    EXPECT_EQ(failure.kind(), EngineErrorKind::IoError);
    EXPECT_EQ(out.level, kPublishNone);
    // Whatever reached the memtable lies above every sequence anyone reads at.
    EXPECT_EQ(engine->last_seq, before);
    EXPECT_EQ(engine->counters->seq_high_water.load(), before);
    EXPECT_FALSE(engine->labels->node_labels.names_to_ids.contains("B"));
    EXPECT_EQ(current_read_view(*engine)->visible_seq, before);
    EXPECT_FALSE(CurrentState(*engine).get_node(1).has_value());

    // The disk would take the next write: only the poisoned writer refuses it.
    faults->armed = false;
    auto next = apply_planned_batch(*engine, plan_of({node(4000, {1}), node(4001, {1})}));
    ASSERT_FALSE(next.reply.has_value());
    EXPECT_EQ(next.reply.error().display(), failure.display());
    try {
      engine->background->freeze_active_memtable(*engine);
      ADD_FAILURE() << "a freeze after the failed log went through";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.display(), failure.display());
    }
    EXPECT_TRUE(engine->frozen_memtables.empty());
  }
  set_parallel_write_steps(true);
}

// A long write whose record the log refuses is refused before anything is applied, in either
// sync mode, whether its nodes are new or replace stored ones (whose slots the apply reads while
// the records are encoded): the memtable, the registry and the writer stay as they were, and the
// next write goes through.
TEST(ApplyPlannedBatch, ARefusedRecordAppliesNothingOfALongWrite) {
  for (const bool group_commit : {true, false}) {
    for (const bool replacing : {false, true}) {
      SCOPED_TRACE(fmt::format("group commit {}, replacing {}", group_commit, replacing));
      TempDir tmp;
      DbOptions options;
      options.wal_sync_mode = group_commit ? WalSyncMode::group_commit() : WalSyncMode::immediate();
      auto engine = open_engine(tmp.path(), options);
      ASSERT_TRUE(apply_planned_batch(*engine, plan_of({EnsureNodeLabelOp{"A", 1}, node(5000, {1})}))
                      .reply.has_value());
      const auto run = [](float weight) {
        std::vector<WalOp> ops;
        for (uint64_t id = 1; id <= 3000; ++id) {
          NodeRecord r = node(id, {1});
          r.weight = weight;
          ops.push_back(std::move(r));
        }
        return ops;
      };
      if (replacing) {
        ASSERT_TRUE(apply_planned_batch(*engine, plan_of(run(1.0f))).reply.has_value());
      }
      const uint64_t before = engine->last_seq;
      const uint64_t bytes_before = memtable_approx_bytes(*engine->active_memtable);
      std::vector<WalOp> ops = run(2.0f);
      // A key longer than the log's strings, in the middle of the run.
      NodeRecord refused = node(3001, {1});
      refused.key = std::string(65536, 'x');
      ops.insert(ops.begin() + 1500, std::move(refused));
      ops.push_back(EnsureNodeLabelOp{"B", 2});
      auto out = apply_planned_batch(*engine, plan_of(std::move(ops)));
      ASSERT_FALSE(out.reply.has_value());
      EXPECT_EQ(out.reply.error().message(), "string too long: 65536 bytes (max 65535)");
      EXPECT_EQ(out.level, kPublishNone);
      EXPECT_EQ(engine->last_seq, before);
      EXPECT_EQ(memtable_approx_bytes(*engine->active_memtable), bytes_before);
      const auto stored = memtable_get_node_at(*engine->active_memtable, 1, ~uint64_t{0});
      EXPECT_EQ(stored.has_value(), replacing);
      if (stored) {
        EXPECT_EQ(stored->weight, 1.0f);
      }
      EXPECT_FALSE(engine->labels->node_labels.names_to_ids.contains("B"));
      ASSERT_TRUE(apply_planned_batch(*engine, plan_of({node(1, {1}), node(2, {1})})).reply.has_value());
      const auto now = CurrentState(*engine).get_node(1);
      ASSERT_TRUE(now.has_value());
      EXPECT_EQ(now->weight, 0.0f);
    }
  }
}

TEST(SharedCpuPool, NamesItsWorkersAndCutsLongNames) {
  EXPECT_EQ(cpu_pool_thread_name(0), "quarvelle-cpu-0");
  EXPECT_EQ(cpu_pool_thread_name(7), "quarvelle-cpu-7");
  EXPECT_EQ(cpu_pool_thread_name(10), "quarvelle-cpu-1");
  EXPECT_EQ(cpu_pool_thread_name(123), "quarvelle-cpu-1");
  EXPECT_EQ(&shared_cpu_pool(), &shared_cpu_pool()) << "one pool per process";
  EXPECT_GE(shared_cpu_pool_size(), 1u);

  std::mutex mutex;
  std::set<std::string> names;
  const auto caller = std::this_thread::get_id();
  shared_cpu_pool().execute([&] {
    tbb::parallel_for(0, 2000, [&](int) {
      if (std::this_thread::get_id() == caller) return;
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      std::lock_guard lock(mutex);
      names.insert(buf);
    });
  });
  for (const auto& n : names) {
    EXPECT_TRUE(n.starts_with("quarvelle-cpu-")) << n;
    EXPECT_LE(n.size(), 15u) << n;
  }
}

// With every worker busy, a piece the caller reaches first must not make it wait for pieces that
// nobody has started: here piece 1 can only finish once all the later ones have run, so a caller
// that ran the pieces front to back (or waited for piece 1 first) would never get to them.
TEST(SharedCpuPool, TheCallerRunsEveryPieceNoWorkerTookUp) {
  std::mutex mutex;
  std::condition_variable changed;
  size_t blocked = 0;
  bool release = false;
  const size_t workers = shared_cpu_pool_size();
  for (size_t i = 0; i < workers; ++i) {
    shared_cpu_pool().enqueue([&] {
      std::unique_lock lock(mutex);
      ++blocked;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
      --blocked;
      changed.notify_all();
    });
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return blocked == workers; }));
  }

  constexpr size_t kPieces = 6;
  std::atomic<size_t> later_done{0};
  std::vector<int> runs(kPieces, 0);
  bool piece_one_saw_the_rest = false;
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> all_on_caller{true};
  run_pieces_beside(kPieces, [&](size_t i) {
    if (std::this_thread::get_id() != caller) all_on_caller = false;
    ++runs[i];
    if (i >= 2) later_done.fetch_add(1);
    if (i == 1) {
      // Bounded, so that a regression fails the test instead of hanging it.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (later_done.load() < kPieces - 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      piece_one_saw_the_rest = later_done.load() == kPieces - 2;
    }
  });
  {
    std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  }
  EXPECT_TRUE(piece_one_saw_the_rest);
  EXPECT_TRUE(all_on_caller.load());
  EXPECT_EQ(runs, std::vector<int>(kPieces, 1));
  // The blockers are done with the locals before they go.
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return blocked == 0; });
}

}  // namespace
}  // namespace quarvelle
