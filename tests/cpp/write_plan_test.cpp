// Write planning through the engine: single writes, label edits, edge reuse, the delete cascade,
// batches and patches with their overlays, prune, and the checks a commit makes at commit time.
// Every refusal must leave the log, the memtable and the counters as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "engine/apply_write.h"
#include "engine/commit_lookup.h"
#include "engine/cpu_pool.h"
#include "engine/engine_open.h"
#include "engine/label_token_plan.h"
#include "engine/runtime.h"
#include "engine/write_plan.h"
#include "memtable/memtable_read.h"
#include "test_support.h"

namespace quarvelle {
namespace {

namespace fs = std::filesystem;
using test_support::invalid_operation_of;
using test_support::TempDir;
using R = CoreWriteRequest;

// Stored into one of the engine's id counters to stand for a counter with nothing left to give. A
// request that needs a new id must then be refused, while one that resolves to a stored id still
// goes through.
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// Everything a refused request must leave alone.
struct EngineMark {
  // The engine's own id counters, followed by the shared atomic ones in `engine->counters`. Both
  // pairs are marked because they are separate variables: a refusal that put back one and left the
  // other moved on would show up here.
  uint64_t next_node_id = 0;
  uint64_t next_edge_id = 0;
  uint64_t shared_node_id = 0;
  uint64_t shared_edge_id = 0;
  uint64_t last_seq = 0;
  // Approximate size of the active memtable alone; the frozen ones are not measured.
  uint64_t memtable_bytes = 0;
  uint64_t wal_bytes = 0;
  uint32_t next_node_label = 0;
  uint32_t next_edge_label = 0;

  // Defaulted, so it compares member by member. A field added to this struct joins the comparison
  // by itself, but it checks nothing until mark() fills it, since two unfilled marks both hold 0.
  bool operator==(const EngineMark&) const = default;
};

// A key given twice keeps its last value, because each pair is assigned over the one before.
PropertyMap props_of(std::initializer_list<std::pair<std::string, int64_t>> kv) {
  PropertyMap m;
  for (const auto& [k, v] : kv) m.insert_or_assign(k, PropValue::integer(v));
  return m;
}

// Deeper than the log's reader accepts.
PropertyMap too_deep_props() {
  // Built from the inside out: each pass wraps the value so far in one more array. 1100 arrays
  // plus the property map, which counts as a level itself, make 1101 levels against the limit of
  // 1023 that the refusal text names.
  PropValue v = PropValue::integer(1);
  for (int i = 0; i < 1100; ++i) v = PropValue::array({std::move(v)});
  PropertyMap m;
  m.insert_or_assign("deep", std::move(v));
  return m;
}

// The default weight of 0 lies at or below any max_weight a prune accepts, so a test that needs a
// node to survive a prune by weight has to pass a weight of its own.
NodeInput node_input(std::vector<std::string> labels, std::string key, float weight = 0.0f,
                     PropertyMap props = {}) {
  NodeInput n;
  n.labels = std::move(labels);
  n.key = std::move(key);
  n.weight = weight;
  n.props = std::move(props);
  return n;
}

// The endpoints are plain ids. Many tests pass ids such as 1 and 2 without writing those nodes
// first, and the planner accepts that. Leaving out the window lets the planner choose it: from the
// current time to the largest int64_t.
EdgeInput edge_input(uint64_t from, uint64_t to, std::string label,
                     std::optional<int64_t> valid_from = std::nullopt,
                     std::optional<int64_t> valid_to = std::nullopt, float weight = 1.0f) {
  EdgeInput e;
  e.from_id = from;
  e.to_id = to;
  e.label = std::move(label);
  e.valid_from = valid_from;
  e.valid_to = valid_to;
  e.weight = weight;
  return e;
}

// Calls the planner and the apply step directly, with no runtime between them. plan() shows the
// ops and the reply before anything is applied, write() plans and applies, and refused() is
// write() for a request that must fail and change nothing. Times come from `now`, which a test
// moves by hand.
class WritePlanTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(false); }

  void reopen(bool edge_uniqueness) {
    // The old engine must be gone before the new one opens the same directory. With the assignment
    // below alone, open_engine would run first and the old engine would be destroyed after it.
    engine.reset();
    DbOptions o;
    o.wal_sync_mode = WalSyncMode::immediate();
    o.edge_uniqueness = edge_uniqueness;
    engine = open_engine(dir.path() / "db", o);
    // Replaces the planner that opening installed with one that reads the time from `now`, so
    // created_at, updated_at and the cutoffs are exact numbers in the checks. It has to follow
    // each open. The lambda holds `this`, which is fine because the engine is a member of the
    // fixture.
    engine->write_planner = make_write_planner({[this] { return now; }, {}});
  }

  // Planning has effects of its own: ids for new nodes are taken from the engine's counter here,
  // before any apply. The label counter, by contrast, stays put until the plan is applied. A plan
  // that is dropped therefore leaves its records unwritten but may leave the id counter moved.
  PlannedWrite plan(CoreWriteRequest r) { return engine->write_planner(*engine, r); }

  // The planner throws its refusals, while the apply step hands an error back inside the reply.
  // Throwing that error here makes both look alike to refused() and to tests that expect success.
  CoreWriteResponse write(CoreWriteRequest r) {
    ApplyOutcome out = apply_planned_batch(*engine, plan(std::move(r)));
    if (!out.reply) throw out.reply.error();
    return std::move(*out.reply);
  }

  // The refusal's InvalidOperation message; fails the test when anything changed.
  std::string refused(CoreWriteRequest r) {
    // The mark has to be taken before the request runs. When no InvalidOperation comes out, the
    // result is "<accepted>", which equals none of the expected texts, so a request that wrongly
    // succeeds fails the caller's comparison as well as the one below.
    const EngineMark before = mark();
    auto message = invalid_operation_of([&] { write(std::move(r)); });
    EXPECT_EQ(mark(), before);
    return message.value_or("<accepted>");
  }

  EngineMark mark() const {
    EngineMark m;
    m.next_node_id = engine->next_node_id;
    m.next_edge_id = engine->next_edge_id;
    m.shared_node_id = engine->counters->next_node_id.load();
    m.shared_edge_id = engine->counters->next_edge_id.load();
    m.last_seq = engine->last_seq;
    m.memtable_bytes = memtable_approx_bytes(*engine->active_memtable);
    // Sums the sizes of the .wal files instead of looking at one file, so bytes count whichever
    // log file they went to.
    for (const auto& f : fs::directory_iterator(dir.path() / "db")) {
      if (f.path().extension() == ".wal") m.wal_bytes += fs::file_size(f.path());
    }
    m.next_node_label = engine->labels->node_labels.next_id;
    m.next_edge_label = engine->labels->edge_labels.next_id;
    return m;
  }

  // Returns the id from the reply. std::get throws if the planner answers with another kind of
  // reply, so a wrong reply type fails the test at this point.
  uint64_t upsert_node(std::vector<std::string> labels, std::string key, float weight = 0.0f,
                       PropertyMap props = {}) {
    return std::get<CoreWriteResponse::Id>(
               write(R::UpsertNode{node_input(std::move(labels), std::move(key), weight,
                                              std::move(props))})
                   .value)
        .id;
  }

  uint64_t upsert_edge(EdgeInput e) {
    return std::get<CoreWriteResponse::Id>(write(R::UpsertEdge{std::move(e)}).value).id;
  }

  // Reads the active memtable alone, at the newest sequence number. After freeze_by_hand() a
  // record that lives in the frozen memtable is not found this way, which is why the tests that
  // freeze look at planned ops instead. The same holds for edge() below.
  std::optional<NodeRecord> node(uint64_t id) const {
    return memtable_get_node_at(*engine->active_memtable, id, engine->last_seq);
  }
  std::optional<EdgeRecord> edge(uint64_t id) const {
    return memtable_get_edge_at(*engine->active_memtable, id, engine->last_seq);
  }
  // at() throws for a name with no token, so asking for a label that was never created ends the
  // test instead of giving a made-up id. The same holds for edge_label().
  uint32_t node_label(const std::string& name) const {
    return engine->labels->node_labels.names_to_ids.at(name);
  }
  uint32_t edge_label(const std::string& name) const {
    return engine->labels->edge_labels.names_to_ids.at(name);
  }

  // Moves the active memtable behind a fresh one, as a freeze would.
  void freeze_by_hand() {
    // The slot takes the current memtable and degree overlay before the active pointer is
    // replaced; in the other order it would hold the empty memtable. Going in at the front keeps
    // the list newest first, the order the cascade and prune tests rely on. The log is not
    // touched.
    ImmutableMemtableSlot slot;
    slot.memtable = engine->active_memtable;
    slot.degree_overlay = engine->degree_overlay;
    engine->frozen_memtables.insert(engine->frozen_memtables.begin(), std::move(slot));
    engine->active_memtable = new_memtable();
  }

  // Declared before `engine` and therefore destroyed after it, so the engine shuts down while the
  // owner of its directory still exists.
  TempDir dir;
  std::unique_ptr<Engine> engine;
  int64_t now = 1'000'000;
};

// Kinds of the planned ops, for order checks: N node upsert, E edge upsert, n/e deletes,
// L/l node/edge label ensures.
std::string op_kinds(std::span<const WalOp> ops) {
  std::string out;
  // The letter is picked by the variant's index, so the string must follow the order of WalOp's
  // alternatives. If that order changes, the string has to change with it, or the order checks
  // compare the wrong kinds.
  for (const WalOp& op : ops) out.push_back("NEneLl??"[op.index()]);
  return out;
}

// Label ensures fall through to 0, as they carry no node or edge id. Tests that collect ids from a
// plan with label ops in front start after those ops.
uint64_t op_id(const WalOp& op) {
  if (const auto* n = std::get_if<NodeRecord>(&op)) return n->id;
  if (const auto* e = std::get_if<EdgeRecord>(&op)) return e->id;
  if (const auto* d = std::get_if<DeleteNodeOp>(&op)) return d->id;
  if (const auto* d = std::get_if<DeleteEdgeOp>(&op)) return d->id;
  return 0;
}

// --- Label ensures ---

TEST_F(WritePlanTest, EnsureLabelsReuseKnownTokensAndPlanNewOnes) {
  PlannedWrite first = plan(R::EnsureNodeLabel{"Person"});
  ASSERT_EQ(op_kinds(first.ops), "L");
  EXPECT_TRUE(first.labels_changed);
  EXPECT_FALSE(first.check_flush_trigger);
  const uint32_t id = std::get<CoreWriteResponse::LabelId>(first.reply.value).id;
  // The plan gives the new token the counter's present value and does not move the counter.
  // `first` is never applied, so the write below plans the name again and ends up with the same
  // id, as the check on `again` confirms.
  EXPECT_EQ(id, engine->labels->node_labels.next_id);
  write(R::EnsureNodeLabel{"Person"});

  PlannedWrite again = plan(R::EnsureNodeLabel{"Person"});
  EXPECT_TRUE(again.ops.empty());
  EXPECT_FALSE(again.labels_changed);
  EXPECT_FALSE(again.check_flush_trigger);
  EXPECT_EQ(std::get<CoreWriteResponse::LabelId>(again.reply.value).id, id);

  PlannedWrite edge_first = plan(R::EnsureEdgeLabel{"KNOWS"});
  EXPECT_EQ(op_kinds(edge_first.ops), "l");
  EXPECT_TRUE(edge_first.labels_changed);
}

TEST_F(WritePlanTest, ExhaustedTokenSpacesRefuseOnlyNewNames) {
  write(R::EnsureNodeLabel{"Known"});
  // The counters are put at their end by hand, after "Known" has its token. A name that already
  // has one is looked up and needs no new id, so the last upsert still succeeds.
  engine->labels->node_labels.next_id = kExhaustedLabelId;
  engine->labels->edge_labels.next_id = kExhaustedLabelId;
  EXPECT_EQ(refused(R::EnsureNodeLabel{"Fresh"}), "node label token ID space exhausted");
  EXPECT_EQ(refused(R::EnsureEdgeLabel{"FRESH"}), "edge-label token ID space exhausted");
  EXPECT_EQ(refused(R::UpsertNode{node_input({"Fresh"}, "k")}), "node label token ID space exhausted");
  EXPECT_EQ(refused(R::UpsertEdge{edge_input(1, 2, "FRESH")}), "edge-label token ID space exhausted");
  EXPECT_NO_THROW(upsert_node({"Known"}, "k"));
}

// --- Node upserts ---

TEST_F(WritePlanTest, NodeKeyLengthLimit) {
  // The limit is inclusive and has no lower end: 65535 bytes and the empty key are both accepted,
  // and 65536 is the first length refused.
  EXPECT_NO_THROW(upsert_node({"A"}, std::string(65535, 'k')));
  EXPECT_NO_THROW(upsert_node({"A"}, ""));
  EXPECT_EQ(refused(R::UpsertNode{node_input({"A"}, std::string(65536, 'k'))}),
            "node key must be at most 65535 UTF-8 bytes, got 65536");
}

TEST_F(WritePlanTest, KeyConflictAcrossLabelMembershipsNamesTheSmallerLabelsNodeFirst) {
  const uint64_t a = upsert_node({"A"}, "k");
  const uint64_t b = upsert_node({"B"}, "k");
  // The message lists the conflicting nodes by label token id, not by the order in the request. A
  // was created first and so has the smaller token. The request names B first to show that its own
  // order has no say.
  ASSERT_LT(node_label("A"), node_label("B"));
  EXPECT_EQ(refused(R::UpsertNode{node_input({"B", "A"}, "k")}),
            fmt::format("node key conflict for key 'k': requested label memberships resolve to "
                        "node IDs {} and {}",
                        a, b));
}

TEST_F(WritePlanTest, UpsertByKeyKeepsIdAndCreatedAtAndReplacesEverythingElse) {
  NodeInput first = node_input({"A"}, "k", 0.5f, props_of({{"a", 1}}));
  first.sparse_vector = SparseVector{{3, 1.0f}};
  const uint64_t id = std::get<CoreWriteResponse::Id>(write(R::UpsertNode{first}).value).id;
  const int64_t created = now;

  now += 250;
  // The pair (A, k) resolves to the stored node and (B, k) to nothing, since B is new, so just one
  // node is named and this is an update and not a conflict. B needs a token first, hence "LN".
  PlannedWrite p = plan(R::UpsertNode{node_input({"A", "B"}, "k", 0.25f, props_of({{"b", 2}}))});
  EXPECT_EQ(op_kinds(p.ops), "LN") << "the new label's token comes before the node";
  EXPECT_TRUE(p.labels_changed);
  apply_planned_batch(*engine, std::move(p));

  const auto rec = node(id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->labels, check_node_label_ids(std::vector<uint32_t>{node_label("A"), node_label("B")}));
  EXPECT_EQ(rec->created_at, created);
  EXPECT_EQ(rec->updated_at, now);
  EXPECT_EQ(rec->weight, 0.25f);
  EXPECT_FALSE(rec->props.contains("a"));
  EXPECT_TRUE(rec->props.contains("b"));
  EXPECT_FALSE(rec->sparse_vector) << "a vector the request omits is gone";
  EXPECT_EQ(engine->next_node_id, id + 1) << "no id was taken for the update";
}

// --- Label edits ---

TEST_F(WritePlanTest, AddNodeLabelEdgeCases) {
  const uint64_t id = upsert_node({"A"}, "k");
  // This node owns (B, k), so giving `id` the label B would put one label and key pair on two
  // nodes. The attempt below must fail with the same text as a conflicting upsert.
  const uint64_t other = upsert_node({"B"}, "k");
  EXPECT_EQ(refused(R::AddNodeLabel{999, "B"}), "node 999 does not exist");
  EXPECT_EQ(refused(R::AddNodeLabel{id, "B"}),
            fmt::format("node key conflict for key 'k': requested label memberships resolve to "
                        "node IDs {} and {}",
                        id, other));
  EXPECT_EQ(refused(R::AddNodeLabel{id, " padded"}),
            "label token name must not contain leading or trailing whitespace");

  // Adding a label the node already has plans no op and does not ask for a flush check. Compare
  // the invalidation of an unknown edge and the empty batches further down, which plan no op
  // either but do ask for it.
  PlannedWrite same = plan(R::AddNodeLabel{id, "A"});
  EXPECT_TRUE(same.ops.empty());
  EXPECT_FALSE(same.check_flush_trigger);
  EXPECT_FALSE(std::get<CoreWriteResponse::Changed>(same.reply.value).changed);

  now += 10;
  EXPECT_TRUE(std::get<CoreWriteResponse::Changed>(write(R::AddNodeLabel{id, "C"}).value).changed);
  const auto rec = node(id);
  EXPECT_TRUE(rec->labels.contains(node_label("C")));
  EXPECT_EQ(rec->updated_at, now);
  EXPECT_EQ(rec->created_at, now - 10);

  // Ten labels are the most a node may have, so this node is still accepted and an eleventh label
  // is not. L10 has no token before the attempt, and refused() also proves that none is left
  // behind, since the label counters are part of the mark.
  const uint64_t full = upsert_node({"L0", "L1", "L2", "L3", "L4", "L5", "L6", "L7", "L8", "L9"}, "f");
  EXPECT_EQ(refused(R::AddNodeLabel{full, "L10"}), "node label set must contain at most 10 labels");
}

TEST_F(WritePlanTest, RemoveNodeLabelEdgeCases) {
  const uint64_t id = upsert_node({"A", "B"}, "k");
  // A name without a token cannot be on any node, so the removal is a plain "not changed" and not
  // an error. The mark shows that merely looking the name up does not create a token for it.
  const EngineMark before = mark();
  PlannedWrite unknown = plan(R::RemoveNodeLabel{id, "NoSuchLabel"});
  EXPECT_TRUE(unknown.ops.empty());
  EXPECT_FALSE(std::get<CoreWriteResponse::Changed>(unknown.reply.value).changed);
  EXPECT_EQ(mark(), before) << "no token is created";

  EXPECT_TRUE(std::get<CoreWriteResponse::Changed>(write(R::RemoveNodeLabel{id, "A"}).value).changed);
  EXPECT_FALSE(node(id)->labels.contains(node_label("A")));
  EXPECT_EQ(refused(R::RemoveNodeLabel{id, "B"}), "cannot remove the last node label");
  EXPECT_EQ(refused(R::RemoveNodeLabel{77, "B"}), "node 77 does not exist");
  // The released pair is free for another node.
  EXPECT_NE(upsert_node({"A"}, "k"), id);
}

// --- Edge upserts ---

TEST_F(WritePlanTest, EdgeDefaultsToAnOpenWindowFromItsCreation) {
  const uint64_t id = upsert_edge(edge_input(1, 2, "KNOWS"));
  const auto e = edge(id);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->created_at, now);
  EXPECT_EQ(e->updated_at, now);
  EXPECT_EQ(e->valid_from, now);
  EXPECT_EQ(e->valid_to, std::numeric_limits<int64_t>::max());
  now += 5;
  EXPECT_NE(upsert_edge(edge_input(1, 2, "KNOWS")), id) << "without edge_uniqueness every upsert is new";
}

TEST_F(WritePlanTest, EdgeUniquenessReusesTheTripleAndKeepsTheFirstCreation) {
  // SetUp opens the engine without edge_uniqueness, so the option needs a fresh open before the
  // first edge is written.
  reopen(true);
  const uint64_t id = upsert_edge(edge_input(1, 2, "KNOWS"));
  const int64_t created = now;
  now += 1000;
  // The repeat leaves valid_from out. For a new edge that would mean the current time, 1,001,000;
  // for a reused one the stored start of 1,000,000 stays. The weight and updated_at are taken from
  // the repeat.
  EXPECT_EQ(upsert_edge(edge_input(1, 2, "KNOWS", std::nullopt, std::nullopt, 3.0f)), id);
  const auto e = edge(id);
  EXPECT_EQ(e->created_at, created);
  EXPECT_EQ(e->valid_from, created);
  EXPECT_EQ(e->updated_at, now);
  EXPECT_EQ(e->weight, 3.0f);
  // The triple is directed and includes the label: 2 -> 1 under the same label and 1 -> 2 under
  // another one are both new edges.
  EXPECT_NE(upsert_edge(edge_input(2, 1, "KNOWS")), id);
  EXPECT_NE(upsert_edge(edge_input(1, 2, "LIKES")), id);
}

// --- Deletes and invalidation ---

TEST_F(WritePlanTest, DeleteNodeCascadesToEdgesValidNow) {
  const uint64_t n = upsert_node({"A"}, "n");
  const uint64_t out = upsert_edge(edge_input(n, 50, "R"));
  const uint64_t in = upsert_edge(edge_input(51, n, "R"));
  // A self loop is both an outgoing and an incoming edge of the node, yet it must be deleted once.
  // The plan has three edge deletes for `out`, `in` and `loop`, not four.
  const uint64_t loop = upsert_edge(edge_input(n, n, "R"));
  // Two edges whose windows miss the time of the delete, 1,000,007: this one ended at 10, and the
  // next one starts at 1,010,000. The cascade leaves both in place.
  const uint64_t expired = upsert_edge(edge_input(n, 52, "R", 0, 10));
  const uint64_t future = upsert_edge(edge_input(53, n, "R", now + 10'000, std::nullopt));
  const uint64_t elsewhere = upsert_edge(edge_input(60, 61, "R"));

  now += 7;
  PlannedWrite p = plan(R::DeleteNode{n});
  ASSERT_EQ(op_kinds(p.ops), "eeen");
  std::vector<uint64_t> deleted;
  for (size_t i = 0; i < 3; ++i) {
    deleted.push_back(op_id(p.ops[i]));
    EXPECT_EQ(std::get<DeleteEdgeOp>(p.ops[i]).deleted_at, now);
  }
  // Sorted because this test does not fix the order of the cascade. The expected list needs no
  // sorting, as the ids were handed out in ascending order.
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (std::vector<uint64_t>{out, in, loop}));
  EXPECT_EQ(std::get<DeleteNodeOp>(p.ops[3]).deleted_at, now);
  apply_planned_batch(*engine, std::move(p));
  EXPECT_TRUE(edge(expired)) << "an edge not valid now stays";
  EXPECT_TRUE(edge(future));
  EXPECT_TRUE(edge(elsewhere));

  // Deleting an id that was never written is not refused: the plan still holds the node delete,
  // with no edges in front of it.
  PlannedWrite unknown = plan(R::DeleteNode{4242});
  EXPECT_EQ(op_kinds(unknown.ops), "n");
}

TEST_F(WritePlanTest, DeleteCascadeReadsFrozenMemtablesNewestFirst) {
  const uint64_t n = upsert_node({"A"}, "n");
  const uint64_t kept = upsert_edge(edge_input(n, 2, "R"));
  const uint64_t gone = upsert_edge(edge_input(n, 3, "R"));
  const uint64_t closed = upsert_edge(edge_input(n, 4, "R"));
  const uint64_t to_deleted_node = upsert_edge(edge_input(n, 5, "R"));
  // The four edges above are now in the frozen memtable. The writes that follow put something
  // newer in the active one for three of them: a delete, a closed window and a cascade from node
  // 5. The newer entry has to win over the frozen record, so of the four just `kept` is still
  // there to be deleted.
  freeze_by_hand();
  write(R::DeleteEdge{gone});
  write(R::InvalidateEdge{closed, now - 1});
  write(R::DeleteNode{5});  // also takes `to_deleted_node` with it
  const uint64_t fresh = upsert_edge(edge_input(6, n, "R"));

  PlannedWrite p = plan(R::DeleteNode{n});
  std::vector<uint64_t> ids;
  for (const WalOp& op : p.ops) ids.push_back(op_id(op));
  EXPECT_EQ(ids, (std::vector<uint64_t>{fresh, kept, n})) << "active memtable first";
  (void)to_deleted_node;
}

TEST_F(WritePlanTest, InvalidateEdgeCopiesTheCurrentRecord) {
  PlannedWrite unknown = plan(R::InvalidateEdge{77, 5});
  EXPECT_TRUE(unknown.ops.empty());
  // Invalidating an unknown edge is not an error. The plan is empty and the reply holds no edge,
  // but the flush check is still asked for.
  EXPECT_TRUE(unknown.check_flush_trigger);
  EXPECT_FALSE(std::get<CoreWriteResponse::Edge>(unknown.reply.value).edge);

  const uint64_t id = upsert_edge(edge_input(1, 2, "R", 100, std::nullopt, 2.0f));
  const int64_t created = now;
  now += 30;
  // The end of 50 lies before the start of 100 and is stored as given. The rest of the record,
  // such as weight, start and creation time, comes from the current version; only valid_to and
  // updated_at differ.
  const auto reply = std::get<CoreWriteResponse::Edge>(write(R::InvalidateEdge{id, 50}).value).edge;
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->valid_to, 50) << "not compared with valid_from";
  EXPECT_EQ(reply->valid_from, 100);
  EXPECT_EQ(reply->created_at, created);
  EXPECT_EQ(reply->updated_at, now);
  EXPECT_EQ(reply->weight, 2.0f);
  EXPECT_EQ(edge(id)->valid_to, 50);
}

// --- Input mends: nesting, valid_to -1, id counters ---

TEST_F(WritePlanTest, PropertyMapsTooDeepForTheLogAreRefusedEverywhere) {
  const std::string limit_text =
      "property value nesting exceeds the limit of 1023 levels (the property map, and each nested "
      "map, array and byte string, count one level)";
  NodeInput deep_node = node_input({"A"}, "k", 0, too_deep_props());
  EdgeInput deep_edge = edge_input(1, 2, "R");
  deep_edge.props = too_deep_props();
  // Label A has no token yet at this point, so the unchanged mark also shows that the refusal
  // comes without leaving a new label token behind.
  EXPECT_EQ(refused(R::UpsertNode{deep_node}), limit_text);
  EXPECT_EQ(refused(R::UpsertEdge{deep_edge}), limit_text);
  // The first entry is good. It must not be written either: one bad entry refuses the whole batch,
  // and the counters stay where they were.
  EXPECT_EQ(refused(R::BatchUpsertNodes{{node_input({"A"}, "ok"), deep_node}}), limit_text);
  EXPECT_EQ(refused(R::BatchUpsertEdges{{edge_input(1, 2, "R"), deep_edge}}), limit_text);
  GraphPatch patch;
  patch.upsert_edges = {deep_edge};
  EXPECT_EQ(refused(R::GraphPatch{patch}), limit_text);
}

TEST_F(WritePlanTest, ValidToMinusOneIsRefusedEverywhere) {
  // A stored edge, so that the invalidation below meets the check on valid_to with a real record
  // and cannot pass for the harmless case of an unknown edge.
  const uint64_t id = upsert_edge(edge_input(1, 2, "R"));
  const std::string text =
      "edge valid_to must not be -1: stored edges cannot tell it apart from an open end";
  EXPECT_EQ(refused(R::UpsertEdge{edge_input(1, 2, "R", std::nullopt, -1)}), text);
  EXPECT_EQ(refused(R::InvalidateEdge{id, -1}), text);
  EXPECT_EQ(refused(R::BatchUpsertEdges{{edge_input(1, 2, "R", std::nullopt, -1)}}), text);
  GraphPatch patch;
  patch.invalidate_edges = {{id, -1}};
  EXPECT_EQ(refused(R::GraphPatch{patch}), text);
  // Other negative times are ordinary values; -1 is the one end that is refused.
  EXPECT_NO_THROW(upsert_edge(edge_input(1, 2, "R", -5, -2)));
}

struct OverflowCase {
  const char* name;
  bool nodes;  // which counter stands at the largest value
  // A function, so the request is built while the test runs and not when the list of cases is set
  // up.
  std::function<CoreWriteRequest()> request;
  const char* message;
};

class CounterOverflowTest : public WritePlanTest,
                            public ::testing::WithParamInterface<OverflowCase> {};

TEST_P(CounterOverflowTest, RefusesBeforeAnythingIsLogged) {
  // Known labels, so that only the counter can refuse.
  upsert_node({"A"}, "existing");
  upsert_edge(edge_input(1, 2, "R"));
  if (GetParam().nodes) {
    // The counter is set before refused() takes its mark, so the comparison also checks that the
    // counter is still at its largest value afterwards and has not wrapped round to 0.
    engine->next_node_id = kMaxU64;
  } else {
    engine->next_edge_id = kMaxU64;
  }
  EXPECT_EQ(refused(GetParam().request()), GetParam().message);
}

GraphPatch patch_with_node() {
  GraphPatch p;
  p.upsert_nodes = {node_input({"A"}, "new")};
  return p;
}

// The node part names the stored node "existing" and so takes no new id. The plan gets through it
// and reaches the edge, where the full edge counter refuses.
GraphPatch patch_with_edge() {
  GraphPatch p;
  p.upsert_nodes = {node_input({"A"}, "existing")};
  p.upsert_edges = {edge_input(1, 2, "R")};
  return p;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, CounterOverflowTest,
    ::testing::Values(
        OverflowCase{"UpsertNode", true, [] { return R::UpsertNode{node_input({"A"}, "new")}; },
                     "node id counter overflow"},
        OverflowCase{"BatchNodes", true,
                     [] { return R::BatchUpsertNodes{{node_input({"A"}, "existing"), node_input({"A"}, "new")}}; },
                     "node id counter overflow"},
        OverflowCase{"PatchNodes", true, [] { return R::GraphPatch{patch_with_node()}; },
                     "node id counter overflow"},
        OverflowCase{"UpsertEdge", false, [] { return R::UpsertEdge{edge_input(1, 2, "R")}; },
                     "edge id counter overflow"},
        OverflowCase{"BatchEdges", false, [] { return R::BatchUpsertEdges{{edge_input(1, 2, "R")}}; },
                     "edge id counter overflow"},
        OverflowCase{"PatchEdges", false, [] { return R::GraphPatch{patch_with_edge()}; },
                     "edge id counter overflow"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WritePlanTest, AFullCounterStillAllowsUpdatesThatNeedNoNewId) {
  const uint64_t id = upsert_node({"A"}, "k");
  // The overflow check belongs to taking an id, not to starting a request. Both calls below
  // resolve (A, k) to the stored node, take nothing from the counter and succeed with it full.
  engine->next_node_id = kMaxU64;
  EXPECT_EQ(upsert_node({"A"}, "k"), id);
  EXPECT_EQ(std::get<CoreWriteResponse::Ids>(write(R::BatchUpsertNodes{{node_input({"A"}, "k")}}).value).ids,
            std::vector<uint64_t>{id});
}

TEST_F(WritePlanTest, RequestsOutsideThePlannerAreRefused) {
  EXPECT_EQ(refused(R::Sync{}), "request does not use the planner write path");
  EXPECT_EQ(refused(R::SetPrunePolicy{"p", {}}), "request does not use the planner write path");
  EXPECT_EQ(refused(R::TxnCommit{}), "transaction commit planning is not available yet");
}

// --- Batches ---

TEST_F(WritePlanTest, EmptyBatchesAndPatchesPlanNothingButStillCheckTheFlush) {
  for (CoreWriteRequest r : {CoreWriteRequest(R::BatchUpsertNodes{}), CoreWriteRequest(R::BatchUpsertEdges{}),
                             CoreWriteRequest(R::GraphPatch{})}) {
    PlannedWrite p = plan(r);
    EXPECT_TRUE(p.ops.empty());
    EXPECT_TRUE(p.check_flush_trigger);
    EXPECT_FALSE(p.labels_changed);
  }
  EXPECT_TRUE(std::get<CoreWriteResponse::Ids>(plan(R::BatchUpsertNodes{}).reply.value).ids.empty());
}

TEST_F(WritePlanTest, BatchEntriesWithOneKeyShareTheNodeAndItsCreation) {
  // Neither entry finds a stored node. The first takes a new id and claims (A, k), and the second
  // resolves to that claim. Both versions stay in the plan, in entry order, so applying them
  // leaves the weight of the second, 2.
  PlannedWrite p = plan(R::BatchUpsertNodes{{node_input({"A"}, "k", 1), node_input({"A"}, "k", 2)}});
  ASSERT_EQ(op_kinds(p.ops), "LNN");
  const auto ids = std::get<CoreWriteResponse::Ids>(p.reply.value).ids;
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(std::get<NodeRecord>(p.ops[2]).created_at, std::get<NodeRecord>(p.ops[1]).created_at);
  // Checked before the apply: the counter has already moved, and by one id for the two entries.
  EXPECT_EQ(engine->next_node_id, ids[0] + 1);
  apply_planned_batch(*engine, std::move(p));
  EXPECT_EQ(node(ids[0])->weight, 2.0f) << "the later entry wins";
}

TEST_F(WritePlanTest, BatchEntriesWithKeysOfTheirOwnResolveAsSingleUpserts) {
  const uint64_t a = upsert_node({"A"}, "a");
  const uint64_t ab = upsert_node({"A", "B"}, "ab");
  // Written before `only_a`, so it has the smaller node id. The conflict text at the end still
  // names `only_a` first, because label A has the smaller token; the node ids do not decide the
  // order.
  const uint64_t only_b = upsert_node({"B"}, "x");
  const uint64_t only_a = upsert_node({"A"}, "x");
  const int64_t created = now;
  now += 100;
  const uint64_t next = engine->next_node_id;
  // Stored nodes keep their id and creation, whichever of their pairs an entry names; new keys
  // take ids in entry order.
  const auto ids = std::get<CoreWriteResponse::Ids>(
                       write(R::BatchUpsertNodes{{node_input({"A"}, "n1"), node_input({"B"}, "ab", 2),
                                                  node_input({"A"}, "a"), node_input({"B"}, "n2")}})
                           .value)
                       .ids;
  // "n1" and "n2" are new and get next and next + 1. The entries between them resolve to stored
  // nodes and leave no gap in the ids. The node "ab" is found through its pair with B alone,
  // although it was stored under A and B.
  EXPECT_EQ(ids, (std::vector<uint64_t>{next, ab, a, next + 1}));
  EXPECT_EQ(node(ab)->created_at, created);
  EXPECT_EQ(node(ab)->labels.ids().size(), 1u) << "the version replaces the label set";
  EXPECT_EQ(node(next)->created_at, now);

  // A key whose pairs name two stored nodes is refused as the single upsert refuses it, and
  // the entries before it are not written.
  const std::string text =
      refused(R::BatchUpsertNodes{{node_input({"A"}, "n3"), node_input({"B", "A"}, "x")}});
  EXPECT_EQ(text, fmt::format("node key conflict for key 'x': requested label memberships resolve "
                              "to node IDs {} and {}",
                              only_a, only_b));
  EXPECT_EQ(text, refused(R::UpsertNode{node_input({"B", "A"}, "x")}));
}

TEST_F(WritePlanTest, BatchOverlaysReleaseAndClaimKeys) {
  const uint64_t stored = upsert_node({"A", "B"}, "k");
  now += 100;
  // Entry 1 keeps stored node 5 under B only, so (A, k) is free for entry 2.
  const auto ids = std::get<CoreWriteResponse::Ids>(
                       write(R::BatchUpsertNodes{{node_input({"B"}, "k"), node_input({"A"}, "k")}}).value)
                       .ids;
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], stored);
  EXPECT_NE(ids[1], stored);
  EXPECT_EQ(node(ids[1])->created_at, now);
  EXPECT_EQ(node(stored)->created_at, now - 100);

  // Entries that share no pair with another entry or a stored node take new ids from the same
  // counter, in entry order among the entries that do.
  const uint64_t next = engine->next_node_id;
  const auto mixed = std::get<CoreWriteResponse::Ids>(
                         write(R::BatchUpsertNodes{{node_input({"A"}, "solo1"), node_input({"A"}, "k"),
                                                    node_input({"B"}, "solo2"), node_input({"A"}, "k")}})
                             .value)
                         .ids;
  // After the first batch (A, k) belongs to ids[1], so both entries with that pair resolve to it,
  // and the two new keys take next and next + 1 around them.
  EXPECT_EQ(mixed, (std::vector<uint64_t>{next, ids[1], next + 1, ids[1]}));

  // A pair claimed by an earlier entry meets a stored pair of another node.
  const uint64_t other = upsert_node({"C"}, "q");
  const std::string text = refused(R::BatchUpsertNodes{{node_input({"A"}, "q"), node_input({"A", "C"}, "q")}});
  // The first entry would have been given the counter's next id for (A, q). The refusal put the
  // counter back, so that id can be read from next_node_id here. The second entry then names this
  // unwritten node through A and the stored one through C.
  EXPECT_EQ(text, fmt::format("node key conflict for key 'q': requested label memberships resolve "
                              "to node IDs {} and {}",
                              engine->next_node_id, other));
}

TEST_F(WritePlanTest, BatchEdgesReuseTriplesOnlyWithUniqueness) {
  const auto ids_of = [](const CoreWriteResponse& r) { return std::get<CoreWriteResponse::Ids>(r.value).ids; };
  // Without edge_uniqueness the same triple twice in one batch makes two edges.
  auto two = ids_of(write(R::BatchUpsertEdges{{edge_input(1, 2, "R"), edge_input(1, 2, "R")}}));
  EXPECT_NE(two[0], two[1]);

  reopen(true);
  const uint64_t stored = upsert_edge(edge_input(3, 4, "R"));
  const int64_t created = now;
  now += 500;
  auto same = ids_of(write(R::BatchUpsertEdges{
      {edge_input(3, 4, "R"), edge_input(3, 4, "R", std::nullopt, std::nullopt, 9), edge_input(5, 6, "R"),
       edge_input(5, 6, "R")}}));
  // The first two entries reuse the stored edge and the last two share one new id, so a triple is
  // looked up among the batch's earlier entries as well as in what is stored. The second entry's
  // weight of 9 wins over the first one's default of 1.
  EXPECT_EQ(same[0], stored);
  EXPECT_EQ(same[1], stored);
  EXPECT_EQ(same[2], same[3]);
  EXPECT_NE(same[2], stored);
  EXPECT_EQ(edge(stored)->valid_from, created);
  EXPECT_EQ(edge(stored)->created_at, created);
  EXPECT_EQ(edge(stored)->weight, 9.0f);
  EXPECT_EQ(edge(same[2])->created_at, now);
}

// A batch long enough to be checked in pieces beside one another names its labels, and refuses
// its first bad entry, as one pass over it does.
class LongEdgeBatchTest : public WritePlanTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The base call opens the engine. The switch between parallel and sequential steps is not part
  // of the engine, so its present value is kept and put back in TearDown; otherwise the setting
  // would carry over into later tests of the same process.
  void SetUp() override {
    WritePlanTest::SetUp();
    parallel_before = parallel_write_steps();
    set_parallel_write_steps(GetParam());
  }
  void TearDown() override { set_parallel_write_steps(parallel_before); }

  static constexpr size_t kEntries = 10000;
  bool parallel_before = true;
};

TEST_P(LongEdgeBatchTest, NamesNewLabelsInTheOrderTheyFirstAppear) {
  upsert_edge(edge_input(1, 2, "Known"));
  // More names than the short list of known names holds, each first seen in a piece other than
  // where its rank would put it and seen again further on, and a known name among them.
  const std::vector<std::pair<size_t, std::string>> first_seen = {
      {9000, "N0"}, {40, "N1"}, {7600, "N2"}, {2600, "N3"}, {41, "N4"}, {5100, "N5"},
      {9999, "N6"}, {3000, "N7"}, {2400, "N8"}, {6000, "N9"}, {100, "N10"}, {4999, "N11"}};
  std::vector<EdgeInput> entries(kEntries, edge_input(1, 2, "Known"));
  for (const auto& [at, name] : first_seen) {
    entries[at].label = name;
    for (size_t again = at + 7; again < kEntries; again += 1777) entries[again].label = name;
  }
  // What the entries name, in the order one pass meets the names first.
  std::vector<std::string> expected_order;
  // Going by entry index the names come as N1 (40), N4 (41), N10 (100), N8 (2400) and so on up to
  // N6 (9999). N1 must therefore get `next` and N6 `next + 11`, whatever order the pieces finish
  // in and although the list above starts with N0.
  for (const EdgeInput& e : entries) {
    if (e.label != "Known" &&
        std::find(expected_order.begin(), expected_order.end(), e.label) == expected_order.end()) {
      expected_order.push_back(e.label);
    }
  }
  const uint32_t next = engine->labels->edge_labels.next_id;
  const std::vector<EdgeInput> written = entries;
  const auto ids = std::get<CoreWriteResponse::Ids>(write(R::BatchUpsertEdges{entries}).value).ids;
  // Guards the setup: the repeats write over entries, and a name lost that way would make the test
  // weaker without failing it.
  ASSERT_EQ(expected_order.size(), first_seen.size());
  for (size_t k = 0; k < expected_order.size(); ++k) {
    EXPECT_EQ(edge_label(expected_order[k]), next + k) << expected_order[k];
  }
  ASSERT_EQ(ids.size(), kEntries);
  for (size_t i = 0; i < kEntries; i += 97) EXPECT_EQ(edge(ids[i])->label_id, edge_label(written[i].label)) << i;
  for (const auto& [at, name] : first_seen) EXPECT_EQ(edge(ids[at])->label_id, edge_label(name)) << at;
}

TEST_P(LongEdgeBatchTest, RefusesItsFirstBadEntry) {
  const std::string limit_text =
      "property value nesting exceeds the limit of 1023 levels (the property map, and each nested "
      "map, array and byte string, count one level)";
  const std::string valid_to_text =
      "edge valid_to must not be -1: stored edges cannot tell it apart from an open end";
  // Two bad entries, either one first, the later one in the last piece or in the first; a label
  // never seen before comes first of all. The too deep map is read in the first piece, which the
  // calling thread checks: read on a worker, its recursion would push the task library's frames
  // out of the stack the thread sanitizer reports, and with them what its suppressions match.
  struct Case {
    size_t deep;
    size_t minus_one;
    const std::string& message;
  };
  // The expected text belongs to the smaller index: 700 against 8200 gives the nesting limit, 1500
  // against 700 the valid_to text. An error found sooner by another piece must not win over one at
  // an earlier entry.
  for (const Case& c : {Case{700, 8200, limit_text}, Case{1500, 700, valid_to_text}}) {
    std::vector<EdgeInput> entries(kEntries, edge_input(1, 2, "R"));
    // Comes before both bad entries, so a plan may already have met the new label when it refuses.
    // The token must not exist afterwards.
    entries[3].label = "Fresh";
    entries[c.deep].props = too_deep_props();
    entries[c.minus_one].valid_to = -1;
    EXPECT_EQ(refused(R::BatchUpsertEdges{std::move(entries)}), c.message) << c.deep;
    EXPECT_FALSE(engine->labels->edge_labels.names_to_ids.contains("Fresh"));
  }
}

INSTANTIATE_TEST_SUITE_P(ParallelOrNot, LongEdgeBatchTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Parallel" : "Sequential"; });

// The same for a long node batch: its label lists, more of them than a piece keeps and each met
// first in a piece other than where it recurs, get the ids one pass gives them.
class LongNodeBatchTest : public LongEdgeBatchTest {};

TEST_P(LongNodeBatchTest, NamesNewLabelsInTheOrderTheyFirstAppear) {
  upsert_node({"Known"}, "known");
  std::vector<NodeInput> entries;
  for (size_t i = 0; i < kEntries; ++i) {
    std::vector<std::string> labels = {"Known"};
    // Every third entry gets one of 23 names in a scrambled order: entry 0 has L0, entry 3 has L21
    // (21 % 23) and entry 6 has L19 (42 % 23). Tokens have to follow that order of appearance, not
    // the numbers in the names.
    if (i % 3 == 0) labels = {"L" + std::to_string((i * 7) % 23), "Known"};
    entries.push_back(node_input(std::move(labels), "k" + std::to_string(i)));
  }
  // The 23 other names have turned up long before this entry, so "Late" gets the last new token.
  // The next entry names the same two labels in the opposite order, which is a different list for
  // the same set.
  entries[9000].labels = {"Late", "Known"};
  entries[9001].labels = {"Known", "Late"};
  std::vector<std::string> expected_order;
  for (const NodeInput& e : entries) {
    for (const std::string& name : e.labels) {
      if (name != "Known" && std::find(expected_order.begin(), expected_order.end(), name) == expected_order.end()) {
        expected_order.push_back(name);
      }
    }
  }
  const uint32_t next = engine->labels->node_labels.next_id;
  const std::vector<NodeInput> written = entries;
  const auto ids = std::get<CoreWriteResponse::Ids>(write(R::BatchUpsertNodes{entries}).value).ids;
  for (size_t k = 0; k < expected_order.size(); ++k) {
    EXPECT_EQ(node_label(expected_order[k]), next + k) << expected_order[k];
  }
  ASSERT_EQ(ids.size(), kEntries);
  for (size_t i = 0; i < kEntries; i += (i < 8990 ? 97 : 1)) {
    std::vector<uint32_t> label_ids;
    for (const std::string& name : written[i].labels) label_ids.push_back(node_label(name));
    EXPECT_EQ(node(ids[i])->labels, check_node_label_ids(label_ids)) << i;
  }
}

TEST_P(LongNodeBatchTest, RefusesItsFirstBadEntry) {
  const std::string duplicate_text = "node label set contains duplicate label 'A'";
  const std::string white_space_text = "label token name must not contain leading or trailing whitespace";
  struct Case {
    size_t duplicate;
    size_t white_space;
    const std::string& message;
  };
  // A bad list after the good lists of its piece, either one first, the later one in another piece.
  for (const Case& c : {Case{700, 8200, duplicate_text}, Case{8200, 700, white_space_text}}) {
    // As in the edge test, the smaller index decides: the duplicate at 700 or the leading space at
    // 700. The other bad list sits at 8200, and "Fresh" at entry 3 must leave no token.
    std::vector<NodeInput> entries;
    for (size_t i = 0; i < kEntries; ++i) entries.push_back(node_input({i % 2 ? "A" : "B"}, "k" + std::to_string(i)));
    entries[3].labels = {"Fresh"};
    entries[c.duplicate].labels = {"A", "A"};
    entries[c.white_space].labels = {" B"};
    EXPECT_EQ(refused(R::BatchUpsertNodes{std::move(entries)}), c.message) << c.duplicate;
    EXPECT_FALSE(engine->labels->node_labels.names_to_ids.contains("Fresh"));
  }
}

INSTANTIATE_TEST_SUITE_P(ParallelOrNot, LongNodeBatchTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Parallel" : "Sequential"; });

// --- Graph patches ---

TEST_F(WritePlanTest, PatchOrderWithDeDuplicatedDeletes) {
  const uint64_t n = upsert_node({"A"}, "n");
  const uint64_t e1 = upsert_edge(edge_input(n, 100, "R"));
  const uint64_t e2 = upsert_edge(edge_input(101, n, "R"));
  const uint64_t e3 = upsert_edge(edge_input(102, 103, "R"));

  GraphPatch patch;
  patch.upsert_nodes = {node_input({"New"}, "x")};
  patch.upsert_edges = {edge_input(n, 104, "NEW_EDGE")};
  // The unknown edge 9999 adds no op and does not fail the patch, just as in a single
  // invalidation.
  patch.invalidate_edges = {{e3, now - 1}, {9999, 5}};
  patch.delete_edge_ids = {e1, e1};
  patch.delete_node_ids = {n};
  PlannedWrite p = plan(R::GraphPatch{patch});
  // tokens, node, edge, invalidation, edge delete once, cascade (e2 and the patch's own edge), node
  EXPECT_EQ(op_kinds(p.ops), "LlNEEeeen");
  const auto result = std::get<CoreWriteResponse::Patched>(p.reply.value).result;
  ASSERT_EQ(result.node_ids.size(), 1u);
  ASSERT_EQ(result.edge_ids.size(), 1u);
  const uint64_t patched = result.edge_ids[0];
  std::vector<uint64_t> ids;
  // Starts at 2 to skip the two label ensures, which have no id of their own.
  for (size_t i = 2; i < p.ops.size(); ++i) ids.push_back(op_id(p.ops[i]));
  EXPECT_EQ(ids, (std::vector<uint64_t>{result.node_ids[0], patched, e3, e1, e2, patched, n}));
  EXPECT_EQ(std::get<EdgeRecord>(p.ops[4]).valid_to, now - 1);
  apply_planned_batch(*engine, std::move(p));
  EXPECT_FALSE(edge(patched)) << "a patch never leaves its edge on a node it deleted";
}

TEST_F(WritePlanTest, PatchInvalidationOfAnEdgeItReusedCopiesItsOwnOp) {
  reopen(true);
  const uint64_t stored = upsert_edge(edge_input(1, 2, "R"));
  now += 10;
  GraphPatch patch;
  // The stored edge has weight 1 and this upsert gives it 4. The invalidation further down must
  // carry 4: had it copied the stored record, the second op would undo the first one's weight.
  patch.upsert_edges = {edge_input(1, 2, "R", std::nullopt, std::nullopt, 4.0f)};
  patch.invalidate_edges = {{stored, 777}};
  PlannedWrite p = plan(R::GraphPatch{patch});
  ASSERT_EQ(op_kinds(p.ops), "EE");
  const auto& first = std::get<EdgeRecord>(p.ops[0]);
  const auto& second = std::get<EdgeRecord>(p.ops[1]);
  EXPECT_EQ(first.id, stored);
  EXPECT_EQ(second.id, stored);
  EXPECT_EQ(second.valid_to, 777);
  EXPECT_EQ(second.weight, 4.0f);
  EXPECT_EQ(second.valid_from, first.valid_from);
  EXPECT_EQ(second.created_at, first.created_at);
}

TEST_F(WritePlanTest, PatchThatDeletesTheNodeOfItsNewEdge) {
  const uint64_t n = upsert_node({"A"}, "n");
  GraphPatch patch;
  patch.upsert_edges = {edge_input(n, 9, "R")};
  patch.delete_node_ids = {n};
  PlannedWrite p = plan(R::GraphPatch{patch});
  ASSERT_EQ(op_kinds(p.ops), "lEen");
  EXPECT_EQ(op_id(p.ops[2]), op_id(p.ops[1]));
  EXPECT_EQ(op_id(p.ops[3]), n);
  // The edge is new to the sources, so its delete's prior state is the upsert just before it.
  EXPECT_EQ(p.new_edge_ids_begin, op_id(p.ops[1]));
  EXPECT_EQ(p.new_edge_ids_end, op_id(p.ops[1]) + 1);
  ASSERT_TRUE(apply_planned_batch(*engine, std::move(p)).reply);
  // The new edge counts towards the degree of both its ends, and its delete in the same batch
  // takes that back, so neither node keeps an entry in the overlay.
  EXPECT_EQ(engine->degree_overlay->find(n), nullptr);
  EXPECT_EQ(engine->degree_overlay->find(9), nullptr);
}

TEST_F(WritePlanTest, RefusedPatchLosesNoIds) {
  upsert_node({"C"}, "q");
  GraphPatch patch;
  // By the time the second entry meets the stored node under C, the first has claimed (A, q) for a
  // new node. The mark inside refused() shows that the counter is back where it was and that the
  // patch's edge took no id either.
  patch.upsert_nodes = {node_input({"A"}, "q"), node_input({"A", "C"}, "q")};
  patch.upsert_edges = {edge_input(1, 2, "R")};
  const std::string text = refused(R::GraphPatch{patch});
  EXPECT_TRUE(text.starts_with("node key conflict for key 'q'")) << text;
}

// --- Prune ---

TEST_F(WritePlanTest, PruneChecksComeFirst) {
  struct Case {
    R::Prune request;
    const char* message;
  };
  // The first and last cases both lack an age and a weight limit but fail differently. The empty
  // label name is reported ahead of the missing limits, while a well-formed name gets the message
  // about the limits.
  const Case cases[] = {
      {{std::nullopt, std::nullopt, std::string("A")},
       "Prune policy must set at least max_age_ms or max_weight"},
      {{0, std::nullopt, std::nullopt}, "max_age_ms must be positive"},
      {{-5, std::nullopt, std::nullopt}, "max_age_ms must be positive"},
      {{std::nullopt, -1.0f, std::nullopt}, "max_weight must be non-negative and not NaN"},
      {{1000, std::nanf(""), std::nullopt}, "max_weight must be non-negative and not NaN"},
      {{std::nullopt, std::nullopt, std::string("")}, "label token name must not be empty"},
  };
  for (const Case& c : cases) EXPECT_EQ(refused(c.request), c.message);
}

TEST_F(WritePlanTest, PruneByWeightAndAgeBoundaries) {
  const int64_t t = now;
  // With a max age of 1000 and the time at 1,000,000 the cutoff is 999,000. The node written at
  // 998,999 is pruned and the one written at exactly 999,000 stays, so the age limit itself is
  // still allowed.
  now = t - 1001;
  const uint64_t old = upsert_node({"A"}, "old", 1.0f);
  now = t - 1000;
  const uint64_t at_cutoff = upsert_node({"A"}, "cutoff", 1.0f);
  now = t;
  const auto pruned = [&](R::Prune r) { return std::get<CoreWriteResponse::Pruned>(write(r).value).result; };
  auto r = pruned({1000, std::nullopt, std::nullopt});
  EXPECT_EQ(r.nodes_pruned, 1u);
  EXPECT_FALSE(node(old));
  EXPECT_TRUE(node(at_cutoff));

  const uint64_t half = upsert_node({"B"}, "half", 0.5f);
  const uint64_t less = upsert_node({"B"}, "less", 0.25f);
  const uint64_t more = upsert_node({"B"}, "more", 0.6f);
  // The weight limit includes its own value: 0.5 and 0.25 are pruned at a limit of 0.5, and 0.6
  // stays.
  r = pruned({std::nullopt, 0.5f, std::string("B")});
  EXPECT_EQ(r.nodes_pruned, 2u);
  EXPECT_FALSE(node(half));
  EXPECT_FALSE(node(less));
  EXPECT_TRUE(node(more));
  EXPECT_TRUE(node(at_cutoff)) << "label A is outside the label filter";
}

TEST_F(WritePlanTest, PruneCountsASharedEdgeOnceAndSkipsEdgesNotValidNow) {
  const uint64_t a = upsert_node({"A"}, "a", 0.1f);
  const uint64_t b = upsert_node({"A"}, "b", 0.1f);
  const uint64_t keep = upsert_node({"A"}, "c", 0.9f);
  const uint64_t shared = upsert_edge(edge_input(a, b, "R"));
  const uint64_t to_keep = upsert_edge(edge_input(keep, a, "R"));
  const uint64_t expired = upsert_edge(edge_input(b, keep, "R", 0, 10));
  // Nodes a and b are pruned. The edge between them is reached from both and must be deleted and
  // counted once; the edge from c goes because one pruned end is enough; the expired one is passed
  // over. That makes two edge deletes and two node deletes.
  PlannedWrite p = plan(R::Prune{std::nullopt, 0.5f, std::nullopt});
  const auto r = std::get<CoreWriteResponse::Pruned>(p.reply.value).result;
  EXPECT_EQ(r.nodes_pruned, 2u);
  EXPECT_EQ(r.edges_pruned, 2u);
  EXPECT_FALSE(p.labels_changed);
  EXPECT_EQ(op_kinds(p.ops).size(), 4u);
  apply_planned_batch(*engine, std::move(p));
  EXPECT_FALSE(edge(shared));
  EXPECT_FALSE(edge(to_keep));
  EXPECT_TRUE(edge(expired));
  EXPECT_TRUE(node(keep));
}

TEST_F(WritePlanTest, PruneWithANewLabelCreatesItsTokenAndDeletesNothing) {
  upsert_node({"A"}, "a", 0.0f);
  // Node "a" would match by weight, but no node can carry a label that was unknown until now. The
  // label is still given its token, so the plan has an op although nothing is pruned.
  PlannedWrite p = plan(R::Prune{std::nullopt, 1.0f, std::string("Unseen")});
  EXPECT_EQ(op_kinds(p.ops), "L");
  EXPECT_TRUE(p.labels_changed);
  const auto r = std::get<CoreWriteResponse::Pruned>(p.reply.value).result;
  EXPECT_EQ(r.nodes_pruned, 0u);
  EXPECT_EQ(r.edges_pruned, 0u);
}

TEST_F(WritePlanTest, PruneSeesNodesRelabelledInANewerMemtable) {
  const uint64_t moved = upsert_node({"A", "B"}, "m", 0.0f);
  const uint64_t stays = upsert_node({"A"}, "s", 0.0f);
  freeze_by_hand();
  // The frozen version still lists `moved` under A, while its newer version in the active memtable
  // has B alone. The label filter must go by the newest version, so just `stays` matches.
  write(R::RemoveNodeLabel{moved, "A"});
  PlannedWrite p = plan(R::Prune{std::nullopt, 1.0f, std::string("A")});
  EXPECT_EQ(std::get<CoreWriteResponse::Pruned>(p.reply.value).result.nodes_pruned, 1u);
  ASSERT_EQ(op_kinds(p.ops), "n");
  EXPECT_EQ(op_id(p.ops[0]), stays);
}

// --- Through the runtime ---

TEST(WritePlanRuntime, OpenInstallsThePlanner) {
  TempDir dir;
  DbOptions o;
  o.wal_sync_mode = WalSyncMode::immediate();
  // Uses the planner that open_engine installs, not the one with the test clock. The second upsert
  // returning the same id shows that it resolves stored keys through the runtime too.
  DatabaseHandle db = build_database_runtime(open_engine(dir.path(), o));
  const auto id = std::get<CoreWriteResponse::Id>(
                      submit_core_write(*db, R::UpsertNode{node_input({"A"}, "k")}).value)
                      .id;
  const auto again = std::get<CoreWriteResponse::Id>(
                         submit_core_write(*db, R::UpsertNode{node_input({"A"}, "k")}).value)
                         .id;
  EXPECT_EQ(id, again);
  const auto ids = batch_upsert_edges(*db, {edge_input(id, id, "R")});
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_THROW(submit_core_write(*db, R::AddNodeLabel{12345, "A"}), EngineError);
  close_engine(*db, false);
}

// --- Commit-time checks ---

TEST_F(WritePlanTest, CommitProjectionTexts) {
  const uint64_t a = upsert_node({"A"}, "a");
  const uint64_t b = upsert_node({"A"}, "b");
  const uint64_t e = upsert_edge(edge_input(a, b, "R"));
  // Stands for the sequence number at which a transaction began. The writes further down get newer
  // numbers, and a record in the projection with a version newer than this counts as changed.
  const uint64_t begin = engine->last_seq;
  const auto conflict_of = [&](CommitProjection p, CommitDeletions d) -> std::string {
    try {
      check_commit_projection(*engine, p, d);
    } catch (const EngineError& err) {
      EXPECT_EQ(err.kind(), EngineErrorKind::TxnConflict);
      return err.message();
    }
    return "";
  };
  EXPECT_EQ(conflict_of({begin, {}, {}}, {}), "");
  EXPECT_EQ(conflict_of({begin, {b, a}, {e}}, {}), "");
  // The node is still present in the engine. It counts as deleted because the commit's own
  // deletions name it, and the text is the same as for id 999, which never existed.
  EXPECT_EQ(conflict_of({begin, {a}, {}}, {{a}, {}}),
            fmt::format("node {} was deleted before GQL mutation RETURN projection", a));
  EXPECT_EQ(conflict_of({begin, {}, {e}}, {{}, {e}}),
            fmt::format("edge {} was deleted before GQL mutation RETURN projection", e));
  EXPECT_EQ(conflict_of({begin, {999}, {}}, {}),
            "node 999 was deleted before GQL mutation RETURN projection");
  EXPECT_EQ(conflict_of({begin, {}, {999}}, {}),
            "edge 999 was deleted before GQL mutation RETURN projection");

  write(R::AddNodeLabel{b, "B"});
  // The new end lies after the current time, so the edge is still valid and is reported as
  // changed, not as deleted.
  write(R::InvalidateEdge{e, now + 1});
  EXPECT_EQ(conflict_of({begin, {a, b}, {e}}, {}), fmt::format("node {} changed after transaction begin", b));
  EXPECT_EQ(conflict_of({begin, {a}, {e}}, {}), fmt::format("edge {} changed after transaction begin", e));
  // Nodes are checked before edges, and only the first failing id is reported.
  EXPECT_EQ(conflict_of({begin, {b, 999}, {e}}, {}), fmt::format("node {} changed after transaction begin", b));
}

TEST_F(WritePlanTest, CachedCurrentEdgeReadsEachIdOnce) {
  const uint64_t e = upsert_edge(edge_input(1, 2, "R"));
  EdgeMemo memo;
  ASSERT_TRUE(cached_current_edge(*engine, memo, e));
  EXPECT_FALSE(cached_current_edge(*engine, memo, 999));
  // Deletes the edge behind the memo's back. The memo goes on answering with the old record, so
  // one memo must not be used across a write whose effect the caller needs to see; a fresh one
  // finds the delete.
  write(R::DeleteEdge{e});
  EXPECT_TRUE(cached_current_edge(*engine, memo, e)) << "the memo answers, not the sources";
  // The miss for 999 is remembered as well, so asking for an absent id again does not go back to
  // the sources.
  EXPECT_EQ(memo.size(), 2u);
  EdgeMemo fresh;
  EXPECT_FALSE(cached_current_edge(*engine, fresh, e));
}

}  // namespace
}  // namespace quarvelle
