// Reads across the sources of a view: views here hold an active memtable and several frozen
// ones, written in time order so that a newer source always carries higher sequences.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access/decided_ids.h"
#include "manifest/label_registry.h"
#include "memtable/memtable_apply.h"
#include "read/adjacency_scan.h"
#include "read/batch_reads.h"
#include "read/key_lookups.h"
#include "read/labelled_edges.h"
#include "read/node_view_data.h"
#include "read/point_reads.h"
#include "read/source_list.h"
#include "segment/segment_open.h"
#include "segment/segment_writer.h"
#include "test_support.h"

namespace quarvelle {
namespace {

using test_support::invalid_operation_of;

// The sort supplies the order that from_sorted_unchecked relies on. Repeated ids are not removed,
// so callers pass distinct ones.
NodeLabelSet labels_of(std::initializer_list<uint32_t> ids) {
  std::vector<uint32_t> sorted(ids);
  std::sort(sorted.begin(), sorted.end());
  return NodeLabelSet::from_sorted_unchecked(sorted);
}

// The defaults are values that later tests compare with, such as created_at 50. Weight 1.0 keeps a
// node above the 0.5 limit used by the pruning tests unless a test lowers it.
NodeRecord node(uint64_t id, std::initializer_list<uint32_t> labels, std::string key,
                int64_t updated_at = 100, float weight = 1.0f) {
  NodeRecord r;
  r.id = id;
  r.labels = labels_of(labels);
  r.key = std::move(key);
  r.created_at = 50;
  r.updated_at = updated_at;
  r.weight = weight;
  return r;
}

// Takes and returns the record by value so that calls can be nested to add several properties.
NodeRecord with_prop(NodeRecord r, std::string key, PropValue value) {
  r.props.insert_or_assign(std::move(key), std::move(value));
  return r;
}

// valid_to is left at the record's default, on which the labelled edge test relies when it expects
// an open end.
EdgeRecord edge(uint64_t id, uint64_t from, uint64_t to, uint32_t label, float weight = 1.0f) {
  EdgeRecord e;
  e.id = id;
  e.from = from;
  e.to = to;
  e.label_id = label;
  e.created_at = 10;
  e.updated_at = 20;
  e.weight = weight;
  return e;
}

// Writes in time order; freeze() starts a new active memtable, the old one becoming the newest
// frozen memtable.
class Sources {
 public:
  Sources() : active_(new_memtable()) {}

  Sources& put(NodeRecord r) { return apply(WalOp(std::move(r))); }
  Sources& put(EdgeRecord e) { return apply(WalOp(std::move(e))); }
  Sources& delete_node(uint64_t id) { return apply(WalOp(DeleteNodeOp{id, 999})); }
  Sources& delete_edge(uint64_t id) { return apply(WalOp(DeleteEdgeOp{id, 999})); }
  // The slot takes over the same memtable object, and inserting at the front keeps the list newest
  // first. The sequence counter runs on, so every write after a freeze is numbered above the
  // writes before it.
  Sources& freeze() {
    frozen_.insert(frozen_.begin(), ImmutableMemtableSlot{active_, nullptr, 0, 0, false});
    active_ = new_memtable();
    return *this;
  }
  uint64_t seq() const { return seq_; }

  // A view at the current sequence, or at an earlier one.
  std::shared_ptr<ReadView> view(std::optional<uint64_t> visible = std::nullopt) const {
    // The view shares the active memtable instead of copying it: writes made later land in the
    // memtable this view reads and are hidden from it by visible_seq alone. The frozen list and
    // the policies are taken as they are now, so a later freeze or policy change needs a new view.
    auto sources = std::make_shared<ReadSources>();
    sources->active_memtable = active_;
    sources->frozen_memtables = frozen_;
    sources->prune_policies = policies;
    auto v = std::make_shared<ReadView>();
    v->sources = std::move(sources);
    v->labels = catalog;
    // The counter holds the number of the last write, so the default shows everything written so
    // far. An earlier number hides the versions above it in whichever memtable they lie.
    v->visible_seq = visible.value_or(seq_);
    return v;
  }

  // Tests set the policies and the catalog directly, and have to do so before they call view(). A
  // view made earlier keeps its old settings, which some tests use to compare the two.
  absl::btree_map<std::string, ResolvedPrunePolicy> policies;
  std::shared_ptr<const LabelCatalog> catalog;

 private:
  Sources& apply(WalOp op) {
    // The increment comes first, so the first write has sequence 1 and sequence 0 means that
    // nothing has been written.
    memtable_apply_op(*active_, std::move(op), ++seq_);
    return *this;
  }

  std::shared_ptr<Memtable> active_;
  // Newest first. In a source list the active memtable is source 0 and these follow, so with two
  // frozen memtables source 2 is the oldest.
  std::vector<ImmutableMemtableSlot> frozen_;
  uint64_t seq_ = 0;
};

std::vector<uint64_t> states_of(const std::vector<NodeMeta>& metas) {
  std::vector<uint64_t> out;
  for (const NodeMeta& m : metas) out.push_back(m.state);
  return out;
}

// --- Newest wins by id ---

// Node 1 lives in the oldest memtable and is rewritten in the middle one; node 2 is deleted in
// the middle one; node 3 is deleted in the oldest and revived in the active one; node 4 is
// written after the view's sequence.
class NewestWinsTest : public ::testing::Test {
 protected:
  // The writes are numbered 1 to 4 in the oldest memtable, 5 and 6 in the middle one and 7 in the
  // active one, which gives view_seq 7.
  void SetUp() override {
    s.put(node(1, {1}, "a", 100)).put(node(2, {1}, "b")).put(node(3, {1}, "c")).delete_node(3);
    s.freeze();
    s.put(node(1, {2}, "a", 200)).delete_node(2);
    s.freeze();
    s.put(node(3, {3}, "c", 300));
    view_seq = s.seq();
    // Sequences 8 and 9 go into the same active memtable the view reads. They test that versions
    // are chosen by sequence and not merely by memtable.
    s.put(node(4, {1}, "d")).put(node(1, {1}, "a", 400));
  }
  Sources s;
  uint64_t view_seq = 0;
};

TEST_F(NewestWinsTest, MetasAnswerEveryPositionFromTheNewestSourceThatKnowsTheId) {
  const auto view = s.view(view_seq);
  // Id 1 is repeated and 77 was never written, so the result must be filled by position and not by
  // distinct id.
  const std::vector<uint64_t> ids{1, 2, 3, 4, 1, 77};
  const auto metas = get_node_metas(source_list_of(*view), ids);
  // Deleted and missing are different states here: node 2 has a tombstone in the view, while node
  // 4 has no version at or below sequence 7 and so counts as missing.
  EXPECT_EQ(states_of(metas), (std::vector<uint64_t>{kNodeMetaLive, kNodeMetaDeleted, kNodeMetaLive,
                                                     kNodeMetaMissing, kNodeMetaLive, kNodeMetaMissing}));
  EXPECT_EQ(metas[0].updated_at, 200);  // not the version written after the view
  EXPECT_EQ(metas[0].labels, labels_of({2}));
  EXPECT_EQ(metas[4], metas[0]);
  EXPECT_EQ(metas[2].updated_at, 300);
  // No ids give an empty result.
  EXPECT_TRUE(get_node_metas(source_list_of(*view), {}).empty());
}

TEST_F(NewestWinsTest, RecordReadsTreatDeletedLikeAbsent) {
  const auto view = s.view(view_seq);
  const SourceList list = source_list_of(*view);
  const std::vector<uint64_t> ids{3, 2, 1, 4, 3};
  const auto records = source_list_get_node_records(list, ids);
  ASSERT_EQ(records.size(), 5u);
  // These must hold before the dereferences that follow, which would be undefined on an empty
  // optional.
  ASSERT_TRUE(records[0] && records[4] && records[2]);
  EXPECT_EQ(records[0]->updated_at, 300);
  EXPECT_EQ(records[4]->updated_at, 300);
  EXPECT_EQ(records[2]->updated_at, 200);
  EXPECT_FALSE(records[1]);
  EXPECT_FALSE(records[3]);

  // The single read has to agree with the batch read at every position, both on presence and on
  // the version chosen.
  for (size_t i = 0; i < ids.size(); ++i) {
    const auto one = get_node_record_at(list, ids[i]);
    ASSERT_EQ(one.has_value(), records[i].has_value()) << ids[i];
    if (one) {
      EXPECT_EQ(one->updated_at, records[i]->updated_at);
    }
  }
  // The latest view sees the write made after the earlier view was taken.
  EXPECT_EQ(get_node_record_at(source_list_of(*s.view()), 1)->updated_at, 400);
}

// A memtable's knowledge of an id at the view's sequence, as the batch test probes it and as the
// decided cursor reads it from the memtable's sorted list: a rewrite, a deletion and a revival
// in a newer memtable take the id from an older one; a version after the sequence does not.
TEST_F(NewestWinsTest, DecidedIdsAgreeWithTheDecidedCursor) {
  const auto view = s.view(view_seq);
  const SourceList list = source_list_of(*view);
  const std::vector<uint64_t> ids{1, 2, 3, 4, 5};
  // Each flag says that no newer source knows the id at this sequence. For the oldest memtable,
  // ids 1 and 2 are lost to the middle one and 3 to the active one. For the middle one, id 1 stays
  // true because the active memtable's rewrite has sequence 9, past the view's 7. Ids 4 and 5 are
  // known to no source in the view, so nobody takes them away. Source 0 has no newer source and
  // keeps all five.
  const std::vector<std::pair<size_t, std::vector<bool>>> cases{
      {2, {false, false, false, true, true}},  // the oldest: 1, 2 and 3 are newer memtables'
      {1, {true, true, false, true, true}},    // the middle one: only the active knows 3
      {0, {true, true, true, true, true}},
  };
  for (const auto& [source, want] : cases) {
    std::vector<bool> decided;
    decided_node_ids(list, source, ids, decided);
    EXPECT_EQ(decided, want) << source;
    // The cursor expresses the same decision as the flags by skipping ids. It is fed the ascending
    // id list, the order the cursor walks in.
    DecidedIdCursor cursor(list, source, KnownIds::Kind::Nodes,
                           std::make_unique<VectorIdCursor>(ids));
    std::vector<bool> listed(ids.size(), false);
    // The ids are 1 to 5 without a gap, so id minus one is the position in the flag list.
    for (; cursor.valid(); cursor.next()) listed[cursor.id() - 1] = true;
    EXPECT_EQ(listed, want) << source;
  }
}

TEST(EdgesById, NewestSourceDecidesAndTombstonesShadowOlderRecords) {
  Sources s;
  s.put(edge(10, 1, 2, 1)).put(edge(11, 1, 3, 1)).put(edge(12, 2, 3, 1));
  s.freeze();
  // The middle memtable gives edge 10 a new weight and deletes 11. Edge 12 is deleted in the
  // active memtable, two sources away from its record.
  s.put(edge(10, 1, 2, 1, 5.0f)).delete_edge(11);
  s.freeze();
  s.delete_edge(12);
  const auto view = s.view();
  const SourceList list = source_list_of(*view);
  // Id 13 was never written and 10 appears twice, to cover absence and repeats in one batch.
  const std::vector<uint64_t> ids{10, 11, 12, 13, 10};
  const auto records = source_list_get_many(*view->sources, view->visible_seq, ids);
  ASSERT_TRUE(records[0] && records[4]);
  EXPECT_EQ(records[0]->weight, 5.0f);
  EXPECT_EQ(records[4]->weight, 5.0f);
  EXPECT_FALSE(records[1] || records[2] || records[3]);
  EXPECT_EQ(get_edge_record(list, 10)->weight, 5.0f);
  EXPECT_FALSE(get_edge_record(list, 11));
  EXPECT_FALSE(get_edge_record(list, 13));

  // Being known and being shadowed differ. A rewrite or a tombstone makes an edge known, as for 10
  // and 12; a tombstone is needed to shadow it, so 11 is shadowed and the merely rewritten 10 is
  // not.
  EXPECT_TRUE(edge_known_in_newer_source(list, 10, 0));
  EXPECT_TRUE(edge_known_in_newer_source(list, 12, 0));
  EXPECT_FALSE(edge_known_in_newer_source(list, 13, 0));
  EXPECT_TRUE(is_shadowed_by_newer_tombstone(list, 11, 0));
  EXPECT_FALSE(is_shadowed_by_newer_tombstone(list, 10, 0));
}

TEST(LabelPostings, OneCursorPerMemtableWithoutTheNewestWinsRule) {
  Sources s;
  s.put(node(5, {1}, "a")).put(node(3, {1}, "b"));
  s.freeze();
  s.put(node(5, {2}, "a"));
  const auto view = s.view();
  // Node 5 has moved to label 2 in the active memtable, yet the older memtable's postings for
  // label 1 still list it below. A caller has to apply the newest-wins rule itself.
  const auto cursors = open_label_postings(source_list_of(*view), 1);
  ASSERT_EQ(cursors.size(), 2u);
  // A memtable without the label still gets its cursor, an empty one, so cursor positions line up
  // with source positions.
  EXPECT_TRUE(cursors[0].ids.empty());
  // Postings are ascending by id although node 5 was written before node 3.
  EXPECT_EQ(cursors[1].ids, (std::vector<uint64_t>{3, 5}));
  // Gives the position of the first id greater than the argument. On {3, 5}, no argument means the
  // start, 3 leads to position 1, and 9 leads to 2, which is the end.
  EXPECT_EQ(posting_seek_after(cursors[1], std::nullopt), 0u);
  EXPECT_EQ(posting_seek_after(cursors[1], 3), 1u);
  EXPECT_EQ(posting_seek_after(cursors[1], 9), 2u);
}

// --- Tombstone cache ---

TEST(DeletedIdCache, AnswersAlikeBeforeAndAfterItCollectsEveryTombstone) {
  Sources s;
  // The node count has to exceed 2048 so that the lookups can cross the point at which the cache
  // collects the tombstones.
  for (uint64_t id = 1; id <= 3000; ++id) s.put(node(id, {1}, "k" + std::to_string(id)));
  s.put(edge(1, 1, 2, 1)).put(edge(2, 2, 3, 1));
  // This makes 1000 tombstones, enough that they are not collected at construction, as the check
  // after the first 2047 lookups shows. The test further down covers the case of a few.
  for (uint64_t id = 3; id <= 3000; id += 3) s.delete_node(id);
  s.freeze();
  // A tombstone anywhere counts, even under a newer live version.
  s.put(node(3, {1}, "k3")).delete_node(4).delete_edge(1);
  const auto view = s.view();
  const SourceList list = source_list_of(*view);
  // Multiples of 3 were deleted before the freeze and id 4 after it. Id 3 stays in the set
  // although it was written again, so the cache tells whether a tombstone exists and not whether
  // the node is gone now.
  auto expected_node = [](uint64_t id) { return id == 4 || id % 3 == 0; };

  DeletedIdCache cache(list);
  std::vector<bool> before;
  // 2047 lookups stop one short of the threshold, so these answers come from probing the sources.
  // They are kept to be compared with the answers given from the sets.
  for (uint64_t id = 1; id <= 2047; ++id) before.push_back(cache.is_deleted_node(id));
  EXPECT_FALSE(cache.has_full_sets());
  EXPECT_TRUE(cache.is_deleted_edge(1));  // the 2048th counted lookup builds the sets
  EXPECT_TRUE(cache.has_full_sets());
  // The same ids again, now answered from the collected sets. A difference would mean that the
  // answer depends on how often the cache had been asked.
  for (uint64_t id = 1; id <= 2047; ++id) {
    EXPECT_EQ(cache.is_deleted_node(id), before[id - 1]) << id;
    EXPECT_EQ(before[id - 1], expected_node(id)) << id;
  }
  for (uint64_t id = 2048; id <= 3000; ++id) EXPECT_EQ(cache.is_deleted_node(id), expected_node(id));
  EXPECT_FALSE(cache.is_deleted_edge(2));
  // Some two thousand node lookups and one edge lookup came after the sets were built, and the
  // count has not moved: answers from the sets are not counted.
  EXPECT_EQ(cache.lookups(), 2048u);
}

TEST(DeletedIdCache, WithOnlyTheActiveMemtableNeverBuildsTheSets) {
  Sources s;
  s.put(node(1, {1}, "a")).delete_node(1);
  const auto view = s.view();
  DeletedIdCache cache(source_list_of(*view));
  // 2100 lookups pass the threshold of 2048. With a single source the sets would save nothing over
  // a probe, so the cache goes on asking the memtable.
  for (uint64_t id = 1; id <= 2100; ++id) EXPECT_EQ(cache.is_deleted_node(id), id == 1);
  EXPECT_FALSE(cache.has_full_sets());
  EXPECT_TRUE(cache.is_deleted_node(1));
}

// Without a tombstone every answer is false at once; with a few behind older sources they are
// all collected before the first lookup, a deletion shadowed by a newer live version included.
TEST(DeletedIdCache, FewOrNoTombstonesAreSettledAtConstruction) {
  Sources s;
  s.put(node(1, {1}, "a")).put(node(2, {1}, "b")).put(edge(5, 1, 2, 1));
  s.freeze();
  {
    const auto view = s.view();
    DeletedIdCache cache(source_list_of(*view));
    // Without tombstones the answer is settled, and the two lookups below are not even counted.
    EXPECT_TRUE(cache.none_deleted());
    EXPECT_FALSE(cache.is_deleted_node(1));
    EXPECT_FALSE(cache.is_deleted_edge(5));
    EXPECT_EQ(cache.lookups(), 0u);
  }
  // This is sequence 3, just before the deletions numbered 4 and 5, and is used at the end for a
  // view that must not see them.
  const uint64_t before_deletions = s.seq();
  s.delete_node(2).delete_edge(5);
  s.freeze();
  // Node 2 is live again in the active memtable, yet the cache still reports its older tombstone
  // below.
  s.put(node(2, {1}, "b"));
  const auto view = s.view();
  DeletedIdCache cache(source_list_of(*view));
  EXPECT_FALSE(cache.none_deleted());
  EXPECT_TRUE(cache.has_full_sets());
  EXPECT_TRUE(cache.is_deleted_node(2));
  EXPECT_FALSE(cache.is_deleted_node(1));
  EXPECT_TRUE(cache.is_deleted_edge(5));
  EXPECT_EQ(cache.lookups(), 0u);
  // Tombstones written after a view's sequence count for the bound, never as deletions.
  const auto earlier = s.view(before_deletions);
  DeletedIdCache at_earlier(source_list_of(*earlier));
  // The bound is an upper limit that ignores sequences, so it cannot promise that nothing is
  // deleted. The lookups do respect the sequence and answer false, since both deletions lie after
  // this view.
  EXPECT_FALSE(at_earlier.none_deleted());
  EXPECT_FALSE(at_earlier.is_deleted_node(2));
  EXPECT_FALSE(at_earlier.is_deleted_edge(5));
}

TEST(PointReads, EdgeCoreIgnoresVersionsAfterTheSnapshotAndDeletions) {
  // All versions of the edge go into one memtable with sequences 1, 2 and 3, so the choice among
  // them depends on the sequence asked for and nothing else.
  Sources s;
  s.put(edge(7, 1, 2, 3, 2.0f));
  const uint64_t first = s.seq();
  s.put(edge(7, 1, 2, 3, 4.0f));
  const uint64_t second = s.seq();
  s.delete_edge(7);
  const auto view = s.view();
  const Memtable& m = source_list_of(*view).memtable(0);
  EXPECT_EQ(memtable_edge_core_at(m, 7, first)->weight, 2.0f);
  EXPECT_EQ(memtable_edge_core_at(m, 7, second)->weight, 4.0f);
  // At sequence 3 the newest version is the deletion, which reads as absent rather than falling
  // back to weight 4. At sequence 0 the edge has not been written yet.
  EXPECT_FALSE(memtable_edge_core_at(m, 7, s.seq()));
  EXPECT_FALSE(memtable_edge_core_at(m, 7, 0));
}

// --- Keys and triples ---

TEST(NodeKeys, CandidatesFromOlderSourcesAreCheckedAgainstTheNewestRecord) {
  // A key entry in an older memtable is a hint and no proof: the node may since have been given
  // another key or label, or have been deleted. Each candidate is therefore confirmed against its
  // newest record.
  Sources s;
  s.put(node(1, {1}, "a")).put(node(2, {1}, "b")).put(node(3, {1}, "c")).put(node(4, {1}, "d"));
  s.put(node(6, {1}, "f")).put(node(8, {1}, "h"));
  s.freeze();
  s.put(node(2, {1}, "b2")).put(node(3, {2}, "c"));  // re-keyed; relabelled
  s.freeze();
  s.delete_node(4).put(node(6, {1}, "f", 600));
  s.put(node(8, {1}, "h")).put(node(8, {1}, "h2"));  // the active memtable's own mapping removed
  const uint64_t view_seq = s.seq();
  // Written after view_seq, so the key "g" must find nothing.
  s.put(node(9, {1}, "g"));
  const auto view = s.view(view_seq);

  struct Case {
    uint32_t label;
    std::string key;
    std::optional<uint64_t> id;
  };
  // Traces: "b" still leads to node 2 in the oldest memtable, but that node's newest key is "b2",
  // so the hit is dropped. "c" under label 1 leads to node 3, which now carries label 2 and is
  // found there instead. (1, "a") occurs twice to test repeated keys in one batch.
  const std::vector<Case> cases{
      {1, "a", 1},  {1, "b", std::nullopt}, {1, "b2", 2}, {1, "c", std::nullopt},
      {2, "c", 3},  {1, "d", std::nullopt}, {1, "f", 6},  {1, "g", std::nullopt},
      {1, "a", 1},  {9, "a", std::nullopt}, {1, "h", std::nullopt}, {1, "h2", 8},
  };
  std::vector<NodeKeyLookup> keys;
  for (const Case& c : cases) keys.push_back({c.label, c.key});
  const auto records = resolve_node_keys(source_list_of(*view), keys);
  ASSERT_EQ(records.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(testing::Message() << cases[i].label << "/" << cases[i].key);
    ASSERT_EQ(records[i].has_value(), cases[i].id.has_value());
    if (records[i]) {
      EXPECT_EQ(records[i]->id, *cases[i].id);
    }
  }
  // Position 6 is the key "f". The oldest memtable has it too, with updated_at 100, so 600 shows
  // that the newest record is returned.
  EXPECT_EQ(records[6]->updated_at, 600);
  EXPECT_TRUE(resolve_node_keys(source_list_of(*view), {}).empty());
}

// Edge 20 moved to another triple and edge 21 to another label in the middle memtable, edge 22
// was deleted there; edge 41 took (9, 10, 1) in the middle memtable and left it in the active
// one, while the older edge 40 still lies on it.
class TriplesTest : public ::testing::Test {
 protected:
  // Sequences run from 1 to 10 up to view_seq. Edge 50 gets 11 and takes the triple that edge 20
  // has left, which the view must not notice.
  void SetUp() override {
    s.put(edge(20, 1, 2, 1)).put(edge(21, 1, 3, 1)).put(edge(22, 2, 3, 1)).put(edge(24, 5, 6, 1));
    s.put(edge(40, 9, 10, 1));
    s.freeze();
    s.put(edge(20, 1, 4, 1)).put(edge(21, 1, 3, 2)).delete_edge(22).put(edge(41, 9, 10, 1));
    s.freeze();
    s.put(edge(41, 9, 11, 1));
    view_seq = s.seq();
    s.put(edge(50, 1, 2, 1));
  }
  Sources s;
  uint64_t view_seq = 0;
};

TEST_F(TriplesTest, AHitIsReturnedOnlyWhenTheEdgesNewestVersionLiesOnTheTriple) {
  const auto view = s.view(view_seq);
  const SourceList list = source_list_of(*view);
  struct Case {
    EdgeTriple triple;
    std::optional<uint64_t> id;
  };
  // For (9, 10, 1) the middle memtable offers edge 41, whose newest version lies on (9, 11, 1). A
  // search that stopped at this first hit would report nothing; it must go on to the oldest
  // memtable and find 40. The last two rows repeat earlier triples to test repeats in a batch.
  const std::vector<Case> cases{
      {{1, 2, 1}, std::nullopt},  // moved away; edge 50 comes after the view
      {{1, 4, 1}, 20},
      {{1, 3, 1}, std::nullopt},  // relabelled
      {{1, 3, 2}, 21},
      {{2, 3, 1}, std::nullopt},  // deleted
      {{5, 6, 1}, 24},
      {{9, 10, 1}, 40},           // the stale newer hit does not hide the older live edge
      {{9, 11, 1}, 41},
      {{1, 2, 1}, std::nullopt},
      {{1, 4, 1}, 20},
  };
  std::vector<EdgeTriple> triples;
  for (const Case& c : cases) triples.push_back(c.triple);
  const auto batch = find_edges_by_triples(list, triples);
  ASSERT_EQ(batch.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const EdgeTriple& t = cases[i].triple;
    SCOPED_TRACE(testing::Message() << t.from << "->" << t.to << " label " << t.label_id);
    // The single lookup is held to the same table as the batch, so the two paths cannot drift
    // apart.
    const auto single = find_edge_by_triple(list, t.from, t.to, t.label_id);
    ASSERT_EQ(single.has_value(), cases[i].id.has_value());
    ASSERT_EQ(batch[i].has_value(), cases[i].id.has_value());
    if (single) {
      EXPECT_EQ(single->id, *cases[i].id);
      EXPECT_EQ(batch[i]->id, *cases[i].id);
    }
  }
  EXPECT_TRUE(find_edges_by_triples(list, {}).empty());
  // In a view of everything, edge 50 is found on (1, 2, 1), which shows that the miss in the table
  // came from the sequence.
  EXPECT_EQ(find_edge_by_triple(source_list_of(*s.view()), 1, 2, 1)->id, 50u);
}

TEST(TripleIndexEntries, EveryFieldReadIsCheckedAgainstThePayload) {
  // The layout is an 8-byte count followed by entries of 28 bytes: from and to with 8 bytes each,
  // the label id with 4 and the edge id with 8. Two entries make 8 + 56 = 64 bytes.
  std::vector<uint8_t> payload(8 + 2 * 28, 0);
  auto put = [&](size_t at, uint64_t v, size_t width) { std::memcpy(payload.data() + at, &v, width); };
  put(0, 3, 8);  // the count promises one entry more than the payload holds
  // Entry 1 starts at 8 + 28 = 36, so its fields lie at 36, 44, 52 and 56, and the last one ends
  // exactly at 64.
  put(8 + 28, 7, 8);
  put(16 + 28, 9, 8);
  put(24 + 28, 4, 4);
  put(28 + 28, 1234, 8);
  const EdgeTriple second = read_triple_index_entry(payload.data(), payload.size(), 1);
  EXPECT_EQ(second, (EdgeTriple{7, 9, 4}));
  EXPECT_EQ(read_triple_index_edge_id(payload.data(), payload.size(), 1), 1234u);

  // Checks the error kind and returns the message. When nothing is thrown it returns a text that
  // equals none of the expected messages, so a missing error fails the comparison.
  auto corrupt = [](auto&& f) -> std::string {
    try {
      f();
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), EngineErrorKind::CorruptRecord);
      return e.message();
    }
    return "no error";
  };
  // Entry 2 would start at 8 + 2 * 28 = 64, right at the end of the payload. The count of 3 would
  // allow it, so the check has to go by the real length.
  EXPECT_EQ(corrupt([&] { read_triple_index_entry(payload.data(), payload.size(), 2); }),
            "u64 read at offset 64 exceeds data length 64");
  // With 54 bytes, from (36 to 44) and to (44 to 52) still fit, and the label id at 52 would need
  // to reach 56. Checking just the start of the entry would miss this.
  EXPECT_EQ(corrupt([&] { read_triple_index_entry(payload.data(), 54, 1); }),
            "u32 read at offset 52 exceeds data length 54");
  // The edge id occupies 56 to 64, so a length of 56 cuts off exactly this field.
  EXPECT_EQ(corrupt([&] { read_triple_index_edge_id(payload.data(), 56, 1); }),
            "u64 read at offset 56 exceeds data length 56");
  // This index times 28 no longer fits in 64 bits. Without an overflow check the product would
  // wrap to a small offset inside the payload and yield a wrong entry.
  EXPECT_EQ(corrupt([&] {
              read_triple_index_entry(payload.data(), payload.size(),
                                      std::numeric_limits<uint64_t>::max() / 28 + 1);
            }),
            "u64 offset overflow");
}

// --- Batch record reads ---

TEST_F(NewestWinsTest, BatchNodeReadsKeepInputOrderAndRepeats) {
  // Moves the active memtable to the frozen ones, so the writes 8 and 9, which lie past the view,
  // now have to be hidden in a frozen memtable as well.
  s.freeze();
  const auto view = s.view(view_seq);
  const std::vector<uint64_t> ids{3, 1, 2, 3, 77, 1, 4};
  const auto nodes = read_node_records(source_list_of(*view), ids, NodeHydrationNeeds{});
  ASSERT_EQ(nodes.size(), ids.size());
  // Collecting the timestamps in one list compares presence, version and position together,
  // without dereferencing an empty result.
  std::vector<std::optional<int64_t>> updated;
  for (const auto& n : nodes) updated.push_back(n ? std::optional(n->updated_at) : std::nullopt);
  EXPECT_EQ(updated, (std::vector<std::optional<int64_t>>{300, 200, std::nullopt, 300, std::nullopt,
                                                          200, std::nullopt}));
  for (size_t i : {0, 1, 3, 5}) EXPECT_EQ(nodes[i]->id, ids[i]);
  // Nothing asked: the fixed fields only.
  EXPECT_FALSE(nodes[0]->key || nodes[0]->created_at || nodes[0]->dense_vector);
  EXPECT_TRUE(nodes[0]->props.empty());
  // Labels come back although nothing was asked for, so callers can filter by label without
  // requesting more fields.
  EXPECT_EQ(nodes[0]->labels, labels_of({3}));
}

TEST(BatchReads, SelectedPropertiesAndEdgeFields) {
  Sources s;
  s.put(with_prop(with_prop(node(1, {1}, "a"), "x", PropValue::integer(1)), "y", PropValue::string("two")));
  s.put(edge(5, 1, 1, 2)).put(edge(6, 1, 1, 2));
  s.freeze();
  // The deletion is in the active memtable and the record in the frozen one, so the batch has to
  // let the newer source decide.
  s.delete_edge(6);
  const auto view = s.view();
  const SourceList list = source_list_of(*view);

  NodeHydrationNeeds keys_only{PropertySelection::of_keys({"y", "missing"}), true, true,
                               kHydrateNoVectors};
  const auto some = read_node_records(list, std::vector<uint64_t>{1}, keys_only);
  ASSERT_TRUE(some[0]);
  // The requested key that the node lacks yields no entry and no error, and the property "x",
  // which was not requested, is left out.
  EXPECT_EQ(some[0]->props.size(), 1u);
  EXPECT_TRUE(some[0]->props.contains("y"));
  EXPECT_EQ(some[0]->key, "a");
  EXPECT_EQ(some[0]->created_at, 50);
  // Only the property selection is given; the remaining needs keep their defaults.
  const auto all = read_node_records(list, std::vector<uint64_t>{1}, {PropertySelection::all()});
  EXPECT_EQ(all[0]->props.size(), 2u);

  const auto edges = read_edge_records(list, std::vector<uint64_t>{6, 5, 5}, {PropertySelection::none(), true});
  EXPECT_FALSE(edges[0]);
  ASSERT_TRUE(edges[1] && edges[2]);
  EXPECT_EQ(edges[2]->label_id, 2u);
  EXPECT_EQ(edges[2]->created_at, 10);
  EXPECT_TRUE(read_edge_records(list, {}, {}).empty());
}

TEST(BatchReads, FilterByMetaChecksOlderSourcesButTrustsTheActiveMemtableAlone) {
  Sources s;
  s.put(node(1, {1}, "a")).put(node(2, {1}, "b")).put(node(3, {2}, "c")).put(node(4, {1}, "d"));
  s.freeze();
  s.delete_node(2).put(node(4, {2}, "d"));
  const auto view = s.view();
  // Of the ids asked for, 4 was relabelled, 3 has label 2, 2 is deleted and 99 is unknown. Node 1
  // is left and is returned once although it was given twice.
  EXPECT_EQ(filter_node_ids_by_meta(*view->sources, view->visible_seq, {4, 3, 1, 2, 1, 99}, 1),
            (std::vector<uint64_t>{1}));

  Sources alone;
  alone.put(node(1, {1}, "a"));
  const auto v2 = alone.view();
  // With the active memtable as the only source the ids are not checked: 5 and 9 name no node and
  // still come back, sorted and without the repeat. The ids handed in must therefore already match
  // the label.
  EXPECT_EQ(filter_node_ids_by_meta(*v2->sources, v2->visible_seq, {9, 1, 9, 5}, 1),
            (std::vector<uint64_t>{1, 5, 9}));
}

// --- Adjacency ---

// Around node 1: the oldest memtable holds 10 (1->2), 11 (1->3), 12 (3->1), the self-loop 13 and
// 14 (1->4, label 2); the middle one rewrites 10, deletes 11 and adds 15 (1->5); the active one
// adds 16 (2->1) and moves 12 away from node 1.
class IncidentEdgesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s.put(edge(10, 1, 2, 1)).put(edge(11, 1, 3, 1)).put(edge(12, 3, 1, 1)).put(edge(13, 1, 1, 1));
    s.put(edge(14, 1, 4, 2));
    s.freeze();
    s.put(edge(10, 1, 2, 1, 3.0f)).delete_edge(11).put(edge(15, 1, 5, 1));
    s.freeze();
    s.put(edge(16, 2, 1, 1)).put(edge(12, 3, 4, 1));
    view = s.view();
  }
  // Runs against the view from SetUp. The defaults mean every label and no limit.
  std::vector<uint64_t> incident(std::vector<uint64_t> nodes, Direction d,
                                 EdgeLabelFilter labels = std::nullopt,
                                 uint64_t limit = kNoEdgeLimit) {
    return collect_incident_edges(source_list_of(*view), nodes, d, labels, limit);
  }
  Sources s;
  std::shared_ptr<ReadView> view;
};

TEST_F(IncidentEdgesTest, EachEdgeOnceDecidedByTheNewestSourceThatKnowsIt) {
  using V = std::vector<uint64_t>;
  // The label filter has two empty-looking forms with opposite meanings: no filter admits every
  // label, while a filter with an empty list admits none.
  const std::vector<uint32_t> label1{1};
  const std::vector<uint32_t> none;
  // The node is given twice, and the self-loop 13 is met both as outgoing and as incoming, yet
  // each edge is reported once. Edge 11 is deleted and 12 no longer touches node 1.
  EXPECT_EQ(incident({1, 1}, Direction::Both), (V{10, 13, 14, 15, 16}));
  EXPECT_EQ(incident({1}, Direction::Outgoing), (V{10, 13, 14, 15}));
  EXPECT_EQ(incident({1}, Direction::Incoming), (V{13, 16}));
  EXPECT_EQ(incident({1}, Direction::Both, std::span<const uint32_t>(label1)), (V{10, 13, 15, 16}));
  EXPECT_EQ(incident({1}, Direction::Both, std::span<const uint32_t>(none)), V{});
  // Edges 10 and 16 join nodes 1 and 2, so they are reached from both and still appear once.
  EXPECT_EQ(incident({2, 1}, Direction::Both), (V{10, 13, 14, 15, 16}));
  // Edge 12 is found through its newest version, 3 to 4. Edge 11 also led to node 3 but is
  // deleted.
  EXPECT_EQ(incident({3}, Direction::Both), (V{12}));
  EXPECT_EQ(incident({}, Direction::Both), V{});
}

TEST_F(IncidentEdgesTest, TheLimitCutsInVisitingOrderNotAtTheSmallestIds) {
  using V = std::vector<uint64_t>;
  // The active memtable gives 16, the middle one 10 and 15; the older 13 and 14 are never reached.
  EXPECT_EQ(incident({1}, Direction::Both, std::nullopt, 3), (V{10, 15, 16}));
  EXPECT_EQ(incident({1}, Direction::Both, std::nullopt, 1), (V{16}));
  // A limit equal to the number of edges cuts nothing off.
  EXPECT_EQ(incident({1}, Direction::Both, std::nullopt, 5), (V{10, 13, 14, 15, 16}));
}

TEST_F(IncidentEdgesTest, MetasPropertiesAndEndpointVisibility) {
  const SourceList list = source_list_of(*view);
  // Edge 99 was never written and 11 is deleted; both read as absent, and the repeated 10 is
  // answered at both positions.
  const auto metas = get_edge_metas(list, std::vector<uint64_t>{10, 10, 99, 11});
  ASSERT_EQ(metas.size(), 4u);
  ASSERT_TRUE(metas[0] && metas[1]);
  EXPECT_EQ(*metas[0], *metas[1]);
  EXPECT_EQ(metas[0]->weight, 3.0f);
  EXPECT_EQ(metas[0]->from, 1u);
  EXPECT_FALSE(metas[2] || metas[3]);

  // These writes go into the memtable that the first view also reads, but above its sequence, so a
  // later view is needed to see the nodes.
  s.put(node(1, {1}, "a", 100, 0.1f)).put(node(2, {1}, "b")).put(node(3, {2}, "c")).delete_node(4);
  const auto later = s.view();
  const SourceList now = source_list_of(*later);
  // The endpoints of these three edges are the nodes 1, 2, 3 and 4, the full set the maps below
  // must cover.
  const auto expanded = get_edge_metas(now, std::vector<uint64_t>{10, 14, 12});
  std::vector<EdgeMeta> edges;
  // Dereferenced without a check, which is fine as long as the three edges are live in this view.
  for (const auto& m : expanded) edges.push_back(*m);
  // Hides nodes with label 1 and a weight of at most 0.5. That fits node 1 at 0.1 and not node 2
  // at 1.0.
  const std::vector<PruneCutoff> cutoffs{{std::nullopt, 0.5f, 1}};
  EndpointVisibilityMap visibility{{3, false}};  // already decided: not read again
  record_endpoint_visibility(visibility, now, edges, std::span<const PruneCutoff>(cutoffs));
  // Node 3 would be visible if it were read, as the map without cutoffs shows further down. The
  // false entered beforehand survives, so existing entries are taken as final.
  EXPECT_EQ(visibility, (EndpointVisibilityMap{{1, false}, {2, true}, {3, false}, {4, false}}));

  EndpointVisibilityMap open;
  record_endpoint_visibility(open, now, edges, std::nullopt);
  // Without cutoffs the light node 1 becomes visible, but the deleted node 4 stays hidden:
  // deletion counts regardless of policies.
  EXPECT_EQ(open, (EndpointVisibilityMap{{1, true}, {2, true}, {3, true}, {4, false}}));

  EdgeRecord with_props = edge(20, 1, 2, 1);
  with_props.props.insert_or_assign("w", PropValue::integer(3));
  with_props.props.insert_or_assign("z", PropValue::integer(4));
  s.put(with_props);
  const auto v3 = s.view();
  const std::vector<std::string> keys{"w"};
  // Only the requested property is loaded, and the deleted edge 11 yields no property map at all,
  // which differs from an empty one.
  const auto props = load_expansion_edges(source_list_of(*v3), std::vector<uint64_t>{20, 11}, keys);
  ASSERT_TRUE(props[0]);
  EXPECT_EQ(props[0]->size(), 1u);
  EXPECT_TRUE(props[0]->contains("w"));
  EXPECT_FALSE(props[1]);
}

// --- Prune cutoffs ---

TEST(PruneCutoffs, CompileOnePerPolicyInNameOrder) {
  absl::btree_map<std::string, ResolvedPrunePolicy> policies;
  // The policies are entered out of order on purpose. The map sorts them by name, so the compiled
  // list is a_age, b_weight, c_wrap.
  policies["b_weight"] = {std::nullopt, 0.5f, std::nullopt};
  policies["a_age"] = {1000, std::nullopt, 7};
  policies["c_wrap"] = {1, std::nullopt, std::nullopt};
  const auto at_10000 = compile_prune_cutoffs(policies, 10000);
  // The age limit becomes an absolute time, now minus the maximum age: 10000 - 1000 = 9000 and
  // 10000 - 1 = 9999. A policy without an age has no time to compare with, and weight and label
  // are carried over.
  EXPECT_EQ(at_10000, (std::vector<PruneCutoff>{{9000, std::nullopt, 7},
                                                {std::nullopt, 0.5f, std::nullopt},
                                                {9999, std::nullopt, std::nullopt}}));
  // Subtracting 1 from the smallest 64-bit value wraps around to the largest. The test pins this
  // result, so the subtraction must not be done in plain signed arithmetic, where overflow is
  // undefined.
  const auto wrapped = compile_prune_cutoffs(policies, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(wrapped[2].cutoff_ms, std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(compile_prune_cutoffs({}, 10000).empty());
}

TEST(PruneCutoffs, ANodeIsHiddenWhenOneCutoffMatchesLabelAgeAndWeight) {
  // Comparisons with NaN are false, so a test for weight <= maximum would keep such a node. The
  // table expects it hidden, which needs the test to be phrased as not above the maximum.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const PruneCutoff by_weight{std::nullopt, 0.5f, std::nullopt};
  const PruneCutoff by_age{9000, std::nullopt, std::nullopt};  // max_age 1000 at now 10000
  const PruneCutoff by_label_age{9000, std::nullopt, 7};
  // Within one cutoff every condition that is set must match; across several cutoffs a single
  // match is enough to hide the node.
  struct Case {
    const char* name;
    std::vector<PruneCutoff> cutoffs;
    NodeLabelSet labels;
    int64_t updated_at;
    float weight;
    bool hidden;
  };
  // The bounds differ: a weight equal to the maximum is hidden, while a node updated exactly at
  // the cutoff is kept, so an age of exactly 1000 is still allowed. A cutoff with a label never
  // matches a node without labels, and one without a label applies to such a node too.
  const std::vector<Case> cases{
      {"weight equal to the maximum", {by_weight}, labels_of({1}), 99999, 0.5f, true},
      {"weight below", {by_weight}, labels_of({1}), 99999, 0.1f, true},
      {"weight above", {by_weight}, labels_of({1}), 0, 0.6f, false},
      {"NaN weight", {by_weight}, labels_of({1}), 99999, nan, true},
      {"updated before the cutoff", {by_age}, labels_of({1}), 8999, 1.0f, true},
      {"updated at the cutoff", {by_age}, labels_of({1}), 9000, 1.0f, false},
      {"label carried and old", {by_label_age}, labels_of({3, 7}), 100, 1.0f, true},
      {"label carried but young", {by_label_age}, labels_of({7}), 9500, 1.0f, false},
      {"label not carried", {by_label_age}, labels_of({3}), 100, 1.0f, false},
      {"no labels, labelled cutoff", {by_label_age}, NodeLabelSet{}, 100, 1.0f, false},
      {"no labels, unlabelled cutoff", {by_age}, NodeLabelSet{}, 100, 1.0f, true},
      {"second of two policies", {by_label_age, by_weight}, labels_of({3}), 100, 0.2f, true},
      {"neither of two policies", {by_label_age, by_weight}, labels_of({3}), 100, 0.7f, false},
      {"no cutoffs", {}, labels_of({3}), 0, 0.0f, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_pruned(c.cutoffs, c.labels, c.updated_at, c.weight), c.hidden) << c.name;
  }
}

TEST(PruneCutoffs, CollectAndVerifyHideOnlyLiveMatchingNodes) {
  Sources s;
  s.put(with_prop(node(1, {1}, "a", 100, 0.2f), "p", PropValue::integer(1)));  // light
  // The floating value 1.0 must match the unsigned 1 searched for below, so values are compared as
  // numbers across their types.
  s.put(with_prop(node(2, {1}, "b", 100, 0.9f), "p", PropValue::floating(1.0)));
  s.put(with_prop(node(3, {1}, "c", 100, 0.1f), "p", PropValue::integer(1)));
  s.put(with_prop(node(5, {2}, "e", 100, 0.9f), "p", PropValue::integer(1)));
  s.put(with_prop(node(6, {1}, "f", 100, 0.9f), "p", PropValue::integer(2)));
  s.freeze();
  s.delete_node(3);
  const std::vector<uint64_t> ids{1, 2, 3, 4, 5, 6};
  // Nodes 1 and 3 are light, but the view has no policy that could hide them.
  EXPECT_TRUE(collect_pruned_node_ids(*s.view(), ids).empty());  // no policies: nothing read

  s.policies["light"] = {std::nullopt, 0.5f, std::nullopt};
  const auto view = s.view();
  // Node 3 would fit the policy too, but it is deleted, and 4 does not exist. The result names
  // nodes hidden by a policy and not everything that is unavailable.
  EXPECT_EQ(collect_pruned_node_ids(*view, ids), (absl::flat_hash_set<uint64_t>{1}));

  const auto cutoffs = compile_prune_cutoffs(view->sources->prune_policies, 10000);
  // The 42 stands for results of an earlier batch: matches are appended and the list is not
  // cleared.
  std::vector<uint64_t> out{42};
  // In input order: 6 has another value, 2 matches, 1 is pruned, 3 is deleted, 5 has another
  // label, and 2 matches again. Repeats are kept, so removing them is left to the caller.
  EXPECT_FALSE(verify_scan_batch(*view, 1, std::vector<uint64_t>{6, 2, 1, 3, 5, 2}, cutoffs, "p",
                                 PropValue::uinteger(1), out));
  EXPECT_EQ(out, (std::vector<uint64_t>{42, 2, 2}));
  out.clear();
  verify_scan_batch(*view, 1, std::vector<uint64_t>{6, 2, 1}, std::nullopt, "p",
                    PropValue::integer(1), out);
  // Without cutoffs node 1 is returned as well, and the order is that of the input, not ascending.
  EXPECT_EQ(out, (std::vector<uint64_t>{2, 1}));
}

TEST(PruneCutoffs, PointReadsOfNeighboursAndRecordsUseTheViewsPolicies) {
  Sources s;
  s.put(node(1, {1}, "a", 100, 0.2f)).put(node(2, {1}, "b", 100, 0.9f));
  const auto open = s.view();
  const SourceList list = source_list_of(*open);
  NodeVisibilityCache cache;
  // Node 77 does not exist and is still reported as visible: without cutoffs the node is not read
  // and nothing is cached. A caller that needs existence has to check it separately.
  EXPECT_TRUE(resolve_adjacent_record(list, 77, std::nullopt, cache));  // no lookup without policies
  EXPECT_TRUE(cache.empty());
  EXPECT_FALSE(is_record_pruned(*open, *get_node_record_at(list, 1)));

  s.policies["light"] = {std::nullopt, 0.5f, std::nullopt};
  const auto pruned = s.view();
  // The policy limits weight alone, so the current time has no influence on the outcome.
  const auto cutoffs = compile_prune_cutoffs(pruned->sources->prune_policies, wall_clock_now_ms());
  const std::span<const PruneCutoff> c(cutoffs);
  // With cutoffs present the node has to be read, and a node that cannot be found counts as not
  // visible.
  EXPECT_FALSE(resolve_adjacent_record(list, 77, c, cache));
  EXPECT_FALSE(resolve_adjacent_record(list, 1, c, cache));
  EXPECT_TRUE(resolve_adjacent_record(list, 2, c, cache));
  // Both outcomes are cached, the refusals included, so a neighbour reached through many edges
  // need not be read each time.
  EXPECT_EQ(cache, (NodeVisibilityCache{{77, false}, {1, false}, {2, true}}));
  // The same record was not pruned under the earlier view. The policies come from the view passed
  // in and not from the record or the source list.
  EXPECT_TRUE(is_record_pruned(*pruned, *get_node_record_at(list, 1)));
  EXPECT_FALSE(is_record_pruned(*pruned, *get_node_record_at(list, 2)));
}

// --- Labelled edges ---

TEST(LabelledEdges, CarryTheNameAndRefuseARecordOfAnotherLabel) {
  EXPECT_TRUE(collect_label_edges({}, 4, "KNOWS").empty());

  EdgeRecord first = edge(1, 10, 11, 4, 2.5f);
  first.props.insert_or_assign("since", PropValue::integer(1999));
  const auto labelled = collect_label_edges({first, edge(2, 11, 12, 4)}, 4, "KNOWS");
  ASSERT_EQ(labelled.size(), 2u);
  EXPECT_EQ(labelled[0].label, "KNOWS");
  EXPECT_EQ(labelled[0].from, 10u);
  EXPECT_EQ(labelled[0].to, 11u);
  EXPECT_EQ(labelled[0].weight, 2.5f);
  // The helper sets no end of validity, so this is the record's default carried through.
  EXPECT_EQ(labelled[0].valid_to, kOpenValidTo);
  EXPECT_TRUE(labelled[0].props.contains("since"));
  EXPECT_EQ(attach_edge_label_name_ref(edge(3, 1, 2, 4), 4, "KNOWS").id, 3u);

  // The third of three records has another label. The whole call fails and names that record, so
  // no partly labelled list is returned.
  EXPECT_EQ(invalid_operation_of([] {
              collect_label_edges({edge(1, 1, 2, 4), edge(2, 1, 2, 4), edge(3, 1, 2, 9)}, 4, "KNOWS");
            }),
            "edge record 3 resolved by edge label 'KNOWS' expected label_id 4 but found 9");
}

// --- Node reads by key and node view data ---

std::shared_ptr<const LabelCatalog> catalog_of(std::vector<std::pair<std::string, uint32_t>> names) {
  LabelTokenRegistry registry;
  {
    // The registry is filled under its exclusive lock. The inner scope releases it before the
    // registry is passed on, so the catalog is not built while this function holds the lock.
    std::unique_lock lock(registry.lock);
    for (auto& [name, id] : names) register_node_label_token(registry, name, id, false, 0);
  }
  return build_label_catalog(registry);
}

class NodeKeyReadsTest : public ::testing::Test {
 protected:
  // The catalog is set before any view is made, since a view takes the pointer it finds at that
  // moment.
  void SetUp() override {
    s.catalog = catalog_of({{"P", 1}, {"C", 3}, {"G", 7}});
    s.put(node(1, {1}, "a", 100, 0.2f)).put(node(2, {3, 7}, "b")).put(node(3, {1}, "c"));
    s.freeze();
    s.put(node(3, {1, 9}, "c"));  // label 9 has no name
  }
  Sources s;
};

TEST_F(NodeKeyReadsTest, KeysAnswerInInputOrderWithRepeatsAndUnknownLabels) {
  const auto view = s.view();
  const std::vector<std::pair<std::string, std::string>> keys{
      {"P", "a"}, {"Q", "b"}, {"P", "a"}, {"G", "b"}, {"P", "zz"}};
  const auto views = lookup_nodes_by_keys(*view, keys);
  ASSERT_EQ(views.size(), 5u);
  ASSERT_TRUE(views[0] && views[2] && views[3]);
  // The label name "Q" is not in the catalog and reads as no node, like the key "zz" that does not
  // exist under a known label.
  EXPECT_FALSE(views[1] || views[4]);
  EXPECT_EQ(views[0]->id, 1u);
  EXPECT_EQ(views[2]->id, 1u);
  EXPECT_EQ(views[0]->labels, (std::vector<std::string>{"P"}));
  EXPECT_EQ(views[0]->key, "a");
  EXPECT_EQ(views[0]->weight, 0.2f);
  // Node 2 was found through label 7 but reports both of its labels, ordered by id.
  EXPECT_EQ(views[3]->labels, (std::vector<std::string>{"C", "G"}));  // label ids 3, 7
  EXPECT_TRUE(lookup_nodes_by_keys(*view, {}).empty());

  const std::vector<std::pair<std::string, std::string>> bad{{"P", "a"}, {"", "b"}};
  // An invalid label name, unlike an unknown one, fails the whole call even though the first pair
  // could be answered.
  EXPECT_TRUE(invalid_operation_of([&] { lookup_nodes_by_keys(*view, bad); }));
  // The key finds node 3, but its newest version carries label 9, which has no name. The read
  // fails instead of silently leaving that label out.
  EXPECT_EQ(invalid_operation_of([&] {
              lookup_nodes_by_keys(*view, std::vector<std::pair<std::string, std::string>>{{"P", "c"}});
            }),
            "node record 3 references missing node label_id 9");
}

TEST_F(NodeKeyReadsTest, APrunedNodeReadsAsNoneThroughBothPaths) {
  const std::vector<std::pair<std::string, std::string>> keys{{"P", "a"}};
  // Both paths find the node first, which shows that the refusals below come from the policy added
  // in between.
  EXPECT_TRUE(resolve_one_node_key(*s.view(), 1, "a"));
  EXPECT_TRUE(lookup_nodes_by_keys(*s.view(), keys)[0]);
  s.policies["light"] = {std::nullopt, 0.5f, std::nullopt};
  const auto view = s.view();
  EXPECT_FALSE(resolve_one_node_key(*view, 1, "a"));
  EXPECT_FALSE(lookup_nodes_by_keys(*view, keys)[0]);
  // Node 2 has the default weight of 1.0, above the limit, and is still found.
  EXPECT_EQ(resolve_one_node_key(*view, 3, "b")->id, 2u);
}

TEST_F(NodeKeyReadsTest, MaterializingChecksTheResolvingLabel) {
  const auto view = s.view();
  // Node 2 carries the labels 3 and 7. Resolving by 7 is accepted and by 1 refused, which catches
  // a record that no longer has the label it was looked up by.
  const NodeRecord record = *get_node_record_at(source_list_of(*view), 2);
  EXPECT_EQ(materialize_node_record(record, 7, *view->labels).labels,
            (std::vector<std::string>{"C", "G"}));
  EXPECT_EQ(invalid_operation_of([&] { materialize_node_record(record, 1, *view->labels); }),
            "node record 2 resolved by label_id 1 but found NodeLabelSet([3, 7])");
}

// A view holding a segment answers the ids its memtables leave undecided from the segment.
TEST(SegmentSource, ReadsThatReachASegmentAnswerFromIt) {
  test_support::TempDir tmp;
  // This memtable only feeds the flush and is not part of the view, so node 2 and edge 5 can be
  // answered from the segment alone.
  auto flushed = new_memtable();
  memtable_apply_op(*flushed, WalOp(node(2, {1}, "b")), 1);
  memtable_apply_op(*flushed, WalOp(edge(5, 1, 2, 1)), 2);
  const FlushLiveRecords live = collect_flush_live_records(*flushed);
  FlushBuildInput in;
  in.segment_id = 1;
  in.node_map = live.nodes;
  in.edge_map = live.edges;
  in.frozen_memtable = flushed;
  const FlushedSegmentDirectory built = build_flush_segment_directory(tmp.path(), std::move(in));
  // The counts and the data id are taken from the build result, so the description matches the
  // directory that is opened with it.
  SegmentInfo info{1, built.summary.node_count, built.summary.edge_count, kSegmentFormatVersion,
                   built.output.identity.data_id};

  Sources s;
  for (int i = 0; i < 3; ++i) s.put(node(1, {1}, "a"));  // sequences above the segment's
  auto view = s.view();
  // The source set of the view is replaced by a copy with the segment added, because the helper
  // class builds views from memtables only.
  auto sources = std::make_shared<ReadSources>(*view->sources);
  sources->segments.push_back(open_segment_from_manifest(built.dir, info, {}, {}));
  view->sources = sources;
  const SourceList list = source_list_of(*view);
  EXPECT_EQ(get_node_record_at(list, 1)->id, 1u);  // decided by the active memtable
  EXPECT_EQ(get_node_record_at(list, 2)->key, "b");
  // Node 1 comes from the memtable, node 2 from the segment, and node 3 is in neither, so it is
  // missing even after the segment was asked.
  EXPECT_EQ(states_of(get_node_metas(list, std::vector<uint64_t>{1, 2, 3})),
            (std::vector<uint64_t>{kNodeMetaLive, kNodeMetaLive, kNodeMetaMissing}));
  // Node 1 has its record in the memtable while its edge lies in the segment. Finding the node in
  // a newer source must not end the search for its edges.
  EXPECT_EQ(collect_incident_edges(list, std::vector<uint64_t>{1}, Direction::Both, std::nullopt,
                                   kNoEdgeLimit),
            (std::vector<uint64_t>{5}));
}

}  // namespace
}  // namespace quarvelle
