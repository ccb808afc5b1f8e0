// The one merge of a read's sources: newest wins across the active memtable, the frozen memtables
// and the segments; a deletion in a newer source hides older records; memtable writes after the
// view's sequence are invisible; and the merged id cursor's union, seek and source contract.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "access/merged_adjacency.h"
#include "access/merged_lookups.h"
#include "access/merged_read.h"
#include "memtable/memtable_apply.h"
#include "segment/segment_open.h"
#include "segment/segment_writer.h"
#include "test_support.h"
#include "tiered_world.h"

namespace quarvelle {
namespace {

using test_support::flush_to_segment;

NodeRecord node(uint64_t id, uint32_t label, float weight) {
  NodeRecord r;
  r.id = id;
  const std::vector<uint32_t> labels{label};
  r.labels = NodeLabelSet::from_sorted_unchecked(labels);
  r.key = "k" + std::to_string(id);
  r.updated_at = 100;
  r.weight = weight;
  return r;
}

EdgeRecord edge(uint64_t id, uint64_t from, uint64_t to, float weight) {
  EdgeRecord e;
  e.id = id;
  e.from = from;
  e.to = to;
  e.label_id = 1;
  e.weight = weight;
  return e;
}

// A segment (oldest), a frozen memtable and the active memtable, newest first in the list:
//   node 1: segment w=1, frozen w=2, active w=3 (newest wins: 3)
//   node 2: segment, deleted in frozen (a newer deletion hides the segment's row)
//   node 3: segment only; node 4: deleted in frozen, revived in active
//   node 5: active, written after the view's sequence (invisible)
//   edge 10: segment w=1, rewritten in frozen w=4; edge 11: segment, deleted in active
class ThreeKinds : public ::testing::Test {
 protected:
  void SetUp() override {
    auto flushed = new_memtable();
    uint64_t seq = 0;
    for (const NodeRecord& r : {node(1, 1, 1), node(2, 1, 1), node(3, 2, 1)}) {
      memtable_apply_op(*flushed, WalOp(r), ++seq);
    }
    memtable_apply_op(*flushed, WalOp(edge(10, 1, 3, 1)), ++seq);
    memtable_apply_op(*flushed, WalOp(edge(11, 3, 1, 1)), ++seq);
    segments.push_back(flush_to_segment(flushed, tmp.path(), 1));

    auto frozen_mt = new_memtable();
    memtable_apply_op(*frozen_mt, WalOp(node(1, 1, 2)), ++seq);
    memtable_apply_op(*frozen_mt, WalOp(DeleteNodeOp{2, 999}), ++seq);
    memtable_apply_op(*frozen_mt, WalOp(node(4, 1, 1)), ++seq);
    memtable_apply_op(*frozen_mt, WalOp(DeleteNodeOp{4, 999}), ++seq);
    memtable_apply_op(*frozen_mt, WalOp(edge(10, 1, 3, 4)), ++seq);
    frozen.push_back(ImmutableMemtableSlot{frozen_mt, nullptr, 0, 0, false});

    active = new_memtable();
    memtable_apply_op(*active, WalOp(node(1, 1, 3)), ++seq);
    memtable_apply_op(*active, WalOp(node(4, 1, 5)), ++seq);
    memtable_apply_op(*active, WalOp(DeleteEdgeOp{11, 999}), ++seq);
    visible = seq;
    memtable_apply_op(*active, WalOp(node(5, 1, 1)), ++seq);
  }

  SourceList list() const { return SourceList{active.get(), frozen, segments, visible}; }

  test_support::TempDir tmp;
  std::shared_ptr<Memtable> active;
  std::vector<ImmutableMemtableSlot> frozen;
  std::vector<SegmentHandle> segments;
  uint64_t visible = 0;
};

TEST_F(ThreeKinds, PointAndBatchReadsTakeTheNewestSourceThatKnowsTheId) {
  struct Case {
    uint64_t id;
    std::optional<float> weight;  // none: deleted or unknown
  };
  const std::vector<Case> cases{{1, 3.0f}, {2, std::nullopt}, {3, 1.0f},
                                {4, 5.0f}, {5, std::nullopt}, {6, std::nullopt}};
  std::vector<uint64_t> ids;
  for (const Case& c : cases) ids.push_back(c.id);
  ids.push_back(1);  // a repeat answers at its own position
  const auto metas = merged_node_metas(list(), ids);
  const auto records = merged_node_records(list(), ids);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].id);
    const auto point = merged_node(list(), cases[i].id);
    ASSERT_EQ(point.has_value(), cases[i].weight.has_value());
    ASSERT_EQ(records[i].has_value(), cases[i].weight.has_value());
    EXPECT_EQ(metas[i].state == kNodeMetaLive, cases[i].weight.has_value());
    if (cases[i].weight) {
      EXPECT_EQ(point->weight, *cases[i].weight);
      EXPECT_EQ(records[i]->weight, *cases[i].weight);
      EXPECT_EQ(metas[i].weight, *cases[i].weight);
    }
  }
  EXPECT_EQ(metas[1].state, kNodeMetaDeleted);  // the frozen deletion, not the segment's row
  EXPECT_EQ(metas[5].state, kNodeMetaMissing);
  EXPECT_EQ(records.back()->weight, 3.0f);
  // The visit sees the records the copies hold, each position once, the repeat too.
  std::vector<std::optional<float>> visited(ids.size());
  merged_visit_node_records(list(), ids, [&](size_t i, const NodeRecord& r) {
    EXPECT_FALSE(visited[i].has_value()) << i;
    visited[i] = r.weight;
  });
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(visited[i], records[i] ? std::optional(records[i]->weight) : std::nullopt) << i;
  }

  EXPECT_EQ(merged_edge(list(), 10)->weight, 4.0f);
  EXPECT_FALSE(merged_edge(list(), 11));
  const std::vector<uint64_t> edge_ids{11, 10, 12};
  const auto edges = merged_edge_records(list(), edge_ids);
  EXPECT_FALSE(edges[0]);
  EXPECT_EQ(edges[1]->weight, 4.0f);
  EXPECT_FALSE(edges[2]);
}

// The liveness read locates segment rows without reading them: it must give the states of the
// full metadata read, memtable and segment deletions included.
TEST_F(ThreeKinds, LivenessAgreesWithTheMetadataStates) {
  const std::vector<uint64_t> ids{1, 2, 3, 4, 5, 6, 1};
  const auto check = [&](const SourceList& sources, const std::vector<uint8_t>& expected) {
    const auto metas = merged_node_metas(sources, ids);
    const auto live = merged_node_liveness(sources, ids);
    ASSERT_EQ(live.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE(ids[i]);
      EXPECT_EQ(live[i], metas[i].state == kNodeMetaLive ? 1 : 0);
      EXPECT_EQ(live[i], expected[i]);
    }
  };
  check(list(), {1, 0, 1, 1, 0, 0, 1});
  // The frozen memtable flushed as well: its deletions of 2 and 4 are segment tombstones now,
  // over the older segment's rows, and the active memtable still revives 4.
  std::vector<SegmentHandle> both{flush_to_segment(frozen.front().memtable, tmp.path(), 2), segments.front()};
  check(SourceList{active.get(), {}, both, visible}, {1, 0, 1, 1, 0, 0, 1});
  // Without the active memtable, 4 stays deleted and 1 is the frozen version's.
  const auto idle = new_memtable();
  check(SourceList{idle.get(), {}, both, visible}, {1, 0, 1, 0, 0, 0, 1});
}

// Selected values read without labels skip the segment rows' label runs: every other field of
// every head is what the read with labels gives, over memtable and segment answers alike.
TEST_F(ThreeKinds, SelectedValuesWithoutLabelsKeepEveryOtherField) {
  const std::vector<uint64_t> ids{1, 2, 3, 4, 5, 6, 3};
  const std::vector<SegmentHandle> both{flush_to_segment(frozen.front().memtable, tmp.path(), 2), segments.front()};
  const auto idle = new_memtable();
  for (const SourceList& sources : {list(), SourceList{idle.get(), {}, both, visible}}) {
    const NodeSelectedValues with = merged_node_selected_values(sources, ids, {}, true);
    const NodeSelectedValues without = merged_node_selected_values(sources, ids, {}, false);
    ASSERT_EQ(without.heads.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE(ids[i]);
      EXPECT_EQ(without.heads[i].live, with.heads[i].live);
      EXPECT_EQ(without.heads[i].weight, with.heads[i].weight);
      EXPECT_EQ(without.heads[i].updated_at, with.heads[i].updated_at);
      EXPECT_TRUE(without.heads[i].labels.ids().empty());
      EXPECT_EQ(with.heads[i].labels.ids().empty(), !with.heads[i].live);
    }
    // Node 3 is answered by the oldest segment alone, with its own label.
    ASSERT_TRUE(with.heads[2].live);
    EXPECT_EQ(std::vector<uint32_t>(with.heads[2].labels.ids().begin(), with.heads[2].labels.ids().end()),
              std::vector<uint32_t>{2});
  }
}

// Selected values read without labels take each segment row's fixed entry as its search finds
// it: the values and heads must be those of the read with labels and of the whole records, over
// every scalar kind, a null, a list, a missing key, ids the segment lacks (inside its bounds and
// past them), a node deleted or rewritten in a memtable, and repeated ids.
TEST(SelectedValuesWithoutLabels, AgreeWithTheRecordsOverEveryKindOfValue) {
  test_support::TempDir tmp;
  auto flushed = new_memtable();
  const std::vector<PropValue> kinds{PropValue::integer(-7), PropValue::uinteger(uint64_t{1} << 63),
                                     PropValue::floating(2.5), PropValue::string("x"), PropValue::boolean(true),
                                     PropValue::null(), PropValue::array({PropValue::integer(1)})};
  uint64_t seq = 0;
  for (uint64_t id = 1; id <= kinds.size() + 1; ++id) {
    // Node 6 is left out: an id inside the segment's bounds its table lacks.
    if (id == 6) continue;
    NodeRecord r = node(id, 1, static_cast<float>(id));
    if (id <= kinds.size()) r.props.insert_or_assign("a", kinds[id - 1]);
    r.props.insert_or_assign("b", PropValue::integer(static_cast<int64_t>(id)));
    memtable_apply_op(*flushed, WalOp(r), ++seq);
  }
  const std::vector<SegmentHandle> segments{flush_to_segment(flushed, tmp.path(), 1)};
  auto active = new_memtable();
  NodeRecord newer = node(2, 1, 20);
  newer.props.insert_or_assign("a", PropValue::string("newer"));
  memtable_apply_op(*active, WalOp(newer), ++seq);
  memtable_apply_op(*active, WalOp(DeleteNodeOp{3, 999}), ++seq);
  const SourceList sources{active.get(), {}, segments, seq};
  const std::vector<uint64_t> ids{1, 2, 3, 4, 5, 6, 7, 8, 9, 4, 8};
  const std::vector<std::string> keys{"a", "b"};
  const NodeSelectedValues with = merged_node_selected_values(sources, ids, keys, true);
  const NodeSelectedValues without = merged_node_selected_values(sources, ids, keys, false);
  const auto records = merged_node_records(sources, ids);
  // PropValue has no equality: its debug text names the kind and the value.
  const auto text = [](const std::optional<PropValue>& v) { return v ? prop_value_debug(*v) : "absent"; };
  ASSERT_EQ(without.values.size(), ids.size() * keys.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    EXPECT_EQ(without.heads[i].live, records[i].has_value());
    EXPECT_EQ(without.heads[i].live, with.heads[i].live);
    EXPECT_EQ(without.heads[i].weight, with.heads[i].weight);
    EXPECT_EQ(without.heads[i].updated_at, with.heads[i].updated_at);
    for (size_t k = 0; k < keys.size(); ++k) {
      const std::optional<PropValue>& value = without.values[i * keys.size() + k];
      EXPECT_EQ(text(value), text(with.values[i * keys.size() + k])) << keys[k];
      const PropValue* stored = records[i] ? records[i]->props.find(keys[k]) : nullptr;
      EXPECT_EQ(text(value), text(stored ? std::optional(*stored) : std::nullopt)) << keys[k];
    }
  }
  EXPECT_FALSE(without.heads[2].live);  // deleted in the memtable
  EXPECT_FALSE(without.heads[5].live);  // inside the segment's bounds, not in its table
  EXPECT_FALSE(without.heads[8].live);  // unknown to every source
  EXPECT_EQ(text(without.values[1 * keys.size()]), text(PropValue::string("newer")));
  EXPECT_FALSE(without.values[7 * keys.size()].has_value());  // node 8 has no "a"
  EXPECT_EQ(text(without.values[6 * keys.size()]), text(PropValue::array({PropValue::integer(1)})));
  EXPECT_TRUE(without.heads[9].live);  // the repeat of 4 answers at its own position
}

TEST_F(ThreeKinds, DeletionsAndShadowingAcrossSources) {
  EXPECT_TRUE(deleted_in_any_source(list(), 2, true));
  // Deleted in the frozen memtable, revived in the active one: a deletion is still recorded.
  EXPECT_TRUE(deleted_in_any_source(list(), 4, true));
  EXPECT_FALSE(deleted_in_any_source(list(), 1, true));
  EXPECT_TRUE(deleted_in_any_source(list(), 11, false));
  absl::flat_hash_set<uint64_t> nodes;
  absl::flat_hash_set<uint64_t> edges;
  collect_deleted_ids(list(), nodes, edges);
  EXPECT_EQ(nodes, (absl::flat_hash_set<uint64_t>{2, 4}));
  EXPECT_EQ(edges, (absl::flat_hash_set<uint64_t>{11}));

  // Edge 10 is known to the memtables, so the segment's row is shadowed; 12 nobody knows.
  EXPECT_TRUE(edge_known_before_segment(list(), 10, 0));
  EXPECT_FALSE(edge_known_before_segment(list(), 12, 1));
  EXPECT_TRUE(edge_deleted_before_segment(list(), 11, 0));
  EXPECT_FALSE(edge_deleted_before_segment(list(), 10, 1));
  EXPECT_THROW(edge_known_before_segment(list(), 12, 2), std::logic_error);

  // At an earlier sequence the active memtable's writes are invisible.
  SourceList earlier = list();
  earlier.visible_seq = visible - 3;
  EXPECT_EQ(merged_node(earlier, 1)->weight, 2.0f);
  EXPECT_FALSE(merged_node(earlier, 4));
  EXPECT_EQ(merged_edge(earlier, 11)->id, 11u);
}

std::vector<uint64_t> drain(IdCursor& cursor) {
  std::vector<uint64_t> out;
  for (; cursor.valid(); cursor.next()) out.push_back(cursor.id());
  return out;
}

TEST_F(ThreeKinds, LabelPostingsMergeIntoOneAscendingCursor) {
  // Label 1: active {1, 4}, frozen {1}, segment {1, 2}; node 5 is past the sequence. Postings
  // are each source's own: the deletion of 2 in the frozen memtable is the caller's check.
  MergingIdCursor merged(label_posting_cursors(list(), 1));
  EXPECT_EQ(merged.size_estimate(), 5u);
  EXPECT_EQ(merged.source(), 0u);  // id 1: the active memtable is the newest holder
  EXPECT_EQ(drain(merged), (std::vector<uint64_t>{1, 2, 4}));
  EXPECT_EQ(drain(*label_posting_cursors(list(), 2).at(0)), (std::vector<uint64_t>{3}));
}

// Ids whose newest version moved on in a newer source, while the segment's indexes still name
// them where they were:
//   key "k1" moved from node 1 (now "k1-moved") to node 4, both in the frozen memtable;
//   key "k3" left node 3 (now "k3b") in the frozen memtable, with no new owner;
//   node 2 ("k2") deleted in the active memtable;
//   edge 10 moved from 1->2 to 1->3 in the frozen memtable; edge 11 (2->1) deleted in the
//   active memtable; edge 12 (1->3, label 2) only in the segment.
class MovedInNewerSources : public ::testing::Test {
 protected:
  void SetUp() override {
    auto flushed = new_memtable();
    for (uint64_t id = 1; id <= 3; ++id) memtable_apply_op(*flushed, WalOp(node(id, 1, 1)), ++seq);
    memtable_apply_op(*flushed, WalOp(edge(10, 1, 2, 1)), ++seq);
    memtable_apply_op(*flushed, WalOp(edge(11, 2, 1, 1)), ++seq);
    EdgeRecord other_label = edge(12, 1, 3, 1);
    other_label.label_id = 2;
    memtable_apply_op(*flushed, WalOp(other_label), ++seq);
    segments.push_back(flush_to_segment(flushed, tmp.path(), 1));

    auto frozen_mt = new_memtable();
    NodeRecord rekeyed = node(1, 1, 2);
    rekeyed.key = "k1-moved";
    memtable_apply_op(*frozen_mt, WalOp(rekeyed), ++seq);
    NodeRecord owner = node(4, 1, 1);
    owner.key = "k1";
    memtable_apply_op(*frozen_mt, WalOp(owner), ++seq);
    NodeRecord left = node(3, 1, 1);
    left.key = "k3b";
    memtable_apply_op(*frozen_mt, WalOp(left), ++seq);
    memtable_apply_op(*frozen_mt, WalOp(edge(10, 1, 3, 4)), ++seq);
    frozen.push_back(ImmutableMemtableSlot{frozen_mt, nullptr, 0, 0, false});

    active = new_memtable();
    memtable_apply_op(*active, WalOp(DeleteNodeOp{2, 999}), ++seq);
    memtable_apply_op(*active, WalOp(DeleteEdgeOp{11, 999}), ++seq);
  }

  SourceList list() const { return SourceList{active.get(), frozen, segments, seq}; }

  test_support::TempDir tmp;
  uint64_t seq = 0;
  std::shared_ptr<Memtable> active;
  std::vector<ImmutableMemtableSlot> frozen;
  std::vector<SegmentHandle> segments;
};

TEST_F(MovedInNewerSources, KeyHitsAreCheckedAgainstTheNewestRecord) {
  // Node 5 lives in the active memtable, with properties and a vector.
  NodeRecord fifth = node(5, 1, 1);
  fifth.created_at = 50;
  fifth.props.insert_or_assign("p", PropValue::integer(7));
  fifth.dense_vector = DenseVector{1.0f, 2.0f};
  memtable_apply_op(*active, WalOp(fifth), ++seq);

  const std::vector<NodeKeyLookup> keys{{1, "k1"}, {1, "k1-moved"}, {1, "k3"}, {1, "k3b"},
                                        {1, "k2"}, {2, "k1"}, {1, "k5"}};
  const std::vector<std::optional<uint64_t>> want{4, 1, std::nullopt, 3, std::nullopt, std::nullopt, 5};
  const auto found = merged_node_keys(list(), keys);
  // A writer's lookup answers the same heads, into a buffer that still holds an earlier batch's
  // answers (more of them, all engaged): every one of them is replaced.
  std::vector<std::optional<NodeKeyHead>> heads(keys.size() + 3, NodeKeyHead{99, 99, {}});
  merged_node_key_heads(list(), keys, heads);
  ASSERT_EQ(found.size(), want.size());
  ASSERT_EQ(heads.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(keys[i].key);
    ASSERT_EQ(found[i].has_value(), want[i].has_value());
    ASSERT_EQ(heads[i].has_value(), want[i].has_value());
    if (want[i]) {
      EXPECT_EQ(found[i]->id, *want[i]);
      const NodeRecord& whole = *found[i];
      EXPECT_EQ(*heads[i], (NodeKeyHead{whole.id, whole.created_at, whole.labels}));
    }
  }
  EXPECT_EQ(found.back()->props.size(), 1u);
  EXPECT_TRUE(found.back()->dense_vector.has_value());
}

TEST_F(MovedInNewerSources, TripleHitsAreCheckedAgainstTheNewestVersion) {
  struct Case {
    EdgeTriple triple;
    std::optional<uint64_t> id;
  };
  const std::vector<Case> cases{
      {{1, 2, 1}, std::nullopt},  // the segment's entry is stale: edge 10 moved
      {{1, 3, 1}, 10},
      {{2, 1, 1}, std::nullopt},  // deleted in the active memtable
      {{1, 3, 2}, 12},            // the segment's own
      {{1, 2, 1}, std::nullopt},
  };
  std::vector<EdgeTriple> triples;
  for (const Case& c : cases) triples.push_back(c.triple);
  const auto batch = merged_edges_by_triples(list(), triples);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto single = merged_edge_by_triple(list(), cases[i].triple);
    ASSERT_EQ(single.has_value(), cases[i].id.has_value());
    ASSERT_EQ(batch[i].has_value(), cases[i].id.has_value());
    if (single) {
      EXPECT_EQ(single->id, *cases[i].id);
      EXPECT_EQ(batch[i]->id, *cases[i].id);
    }
  }
  EXPECT_EQ(merged_edge_by_triple(list(), {1, 3, 1})->weight, 4.0f);
}

TEST_F(MovedInNewerSources, IncidentEdgesTakeTheNewestSourceThatKnowsTheEdge) {
  const uint64_t one[] = {1};
  std::vector<uint64_t> ids = merged_incident_edges(list(), one, Direction::Both, std::nullopt, 10);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint64_t>{10, 12}));
  // Node 2's segment postings name only edges decided elsewhere.
  const uint64_t two[] = {2};
  EXPECT_TRUE(merged_incident_edges(list(), two, Direction::Both, std::nullopt, 10).empty());
  const uint64_t both[] = {1, 2};
  EXPECT_EQ(merged_incident_edges(list(), both, Direction::Both, std::nullopt, 1).size(), 1u);

  // One source's cursor: ascending, each edge once (edge 11 touches both nodes), seekable.
  const auto cursor = SegmentSource(*segments[0]).incident_edges(both, Direction::Both, std::nullopt);
  ASSERT_NE(cursor, nullptr);
  EXPECT_GE(cursor->size_estimate(), 3u);
  EXPECT_EQ(cursor->id(), 10u);
  cursor->seek(11);
  EXPECT_EQ(cursor->id(), 11u);
  cursor->seek(5);
  EXPECT_EQ(cursor->id(), 11u);
  cursor->next();
  EXPECT_EQ(cursor->id(), 12u);
  cursor->next();
  EXPECT_FALSE(cursor->valid());
  const uint64_t none[] = {99};
  EXPECT_EQ(SegmentSource(*segments[0]).incident_edges(none, Direction::Both, std::nullopt), nullptr);
}

// Each node's list read in one walk per source equals the merged read of that node alone, over
// edges moved to a newer source, deleted there, decided by a newer source and self loops.
TEST_F(MovedInNewerSources, IncidentEdgesOfEachEqualTheOneNodeReads) {
  memtable_apply_op(*active, WalOp(edge(13, 3, 3, 1)), ++seq);
  memtable_apply_op(*active, WalOp(edge(14, 4, 1, 1)), ++seq);
  const std::vector<std::vector<uint64_t>> sets{{1}, {2}, {1, 2, 3, 4}, {1, 3, 99}, {3, 4}};
  for (const Direction direction : {Direction::Both, Direction::Outgoing, Direction::Incoming}) {
    for (const std::vector<uint64_t>& nodes : sets) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(direction) << " " << nodes.size() << " " << nodes.back());
      const auto each = merged_incident_edges_of_each(list(), nodes, direction, std::nullopt);
      ASSERT_EQ(each.size(), nodes.size());
      for (size_t i = 0; i < nodes.size(); ++i) {
        std::vector<uint64_t> alone =
            merged_incident_edges(list(), std::span(&nodes[i], 1), direction, std::nullopt,
                                  std::numeric_limits<uint64_t>::max());
        std::sort(alone.begin(), alone.end());
        alone.erase(std::unique(alone.begin(), alone.end()), alone.end());
        EXPECT_EQ(each[i], alone) << "node " << nodes[i];
      }
    }
  }
  const uint64_t one[] = {1};
  EXPECT_EQ(merged_incident_edges_of_each(list(), one, Direction::Both, std::nullopt)[0],
            (std::vector<uint64_t>{10, 12, 14}));
  const uint64_t three[] = {3};
  EXPECT_EQ(merged_incident_edges_of_each(list(), three, Direction::Both, std::nullopt)[0],
            (std::vector<uint64_t>{10, 12, 13}));
}

TEST(MergingIdCursor, UnionSeekAndNewestSource) {
  std::vector<std::unique_ptr<IdCursor>> children;
  children.push_back(std::make_unique<VectorIdCursor>(std::vector<uint64_t>{2, 5, 9}));
  children.push_back(nullptr);  // a source listing nothing
  children.push_back(std::make_unique<VectorIdCursor>(std::vector<uint64_t>{1, 5, 7, 12}));
  MergingIdCursor cursor(std::move(children));
  ASSERT_TRUE(cursor.valid());
  EXPECT_EQ(cursor.id(), 1u);
  EXPECT_EQ(cursor.source(), 1u);
  cursor.seek(5);
  EXPECT_EQ(cursor.id(), 5u);
  EXPECT_EQ(cursor.source(), 0u);  // both hold 5: the newer one
  cursor.seek(3);                  // never backwards
  EXPECT_EQ(cursor.id(), 5u);
  cursor.next();
  EXPECT_EQ(cursor.id(), 7u);
  cursor.seek(10);
  EXPECT_EQ(cursor.id(), 12u);
  EXPECT_EQ(cursor.size_estimate(), 1u);
  cursor.next();
  EXPECT_FALSE(cursor.valid());

  MergingIdCursor empty({});
  EXPECT_FALSE(empty.valid());
  EXPECT_EQ(empty.size_estimate(), 0u);
}

// Batch pulls of a merge give the union in order whatever the children's runs look like and
// wherever a batch ends, and leave the cursor standing on the id after the last one copied.
TEST(MergingIdCursor, FillCopiesRunsAndKeepsTheUnion) {
  using Lists = std::vector<std::vector<uint64_t>>;
  const Lists cases[] = {
      {{1, 2, 3, 4}, {10, 11, 12}, {20, 21}},             // disjoint ranges, in order
      {{20, 21}, {1, 2, 3, 4}, {10, 11, 12}},             // disjoint, the newest last in id order
      {{5, 50, 500}, {1, 2, 3, 4, 6, 7, 8, 51, 52, 501}},  // a few ids spread over a long run
      {{1, 3, 5, 7}, {1, 2, 3, 4, 5, 6, 7, 8}},           // every id of one repeated in another
      {{1, 2, 3}, {1, 2, 3}, {1, 2, 3}},                  // all the same
      {{7, 8, 9}},                                        // one child
      {{}, {4, 5}, {}},                                   // empty children
  };
  for (const Lists& lists : cases) {
    std::vector<uint64_t> want;
    for (const auto& l : lists) want.insert(want.end(), l.begin(), l.end());
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    for (const size_t batch : {size_t{1}, size_t{2}, size_t{3}, size_t{64}}) {
      std::vector<std::unique_ptr<IdCursor>> children;
      for (size_t i = 0; i < lists.size(); ++i) {
        if (i % 2 == 0) {
          children.push_back(std::make_unique<VectorIdCursor>(lists[i]));
        } else {
          children.push_back(std::make_unique<SharedIdCursor>(
              std::make_shared<const std::vector<uint64_t>>(lists[i])));
        }
      }
      MergingIdCursor cursor(std::move(children));
      std::vector<uint64_t> got;
      std::vector<uint64_t> out(batch);
      // Batches alternate with single steps, so each resumes where the other left the cursor.
      for (bool step = false; cursor.valid(); step = !step) {
        if (step) {
          got.push_back(cursor.id());
          cursor.next();
          continue;
        }
        const size_t n = cursor.fill(out);
        ASSERT_GT(n, 0u);
        got.insert(got.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(n));
        if (n < batch) {
          EXPECT_FALSE(cursor.valid());
        }
      }
      EXPECT_EQ(got, want) << "batch " << batch;
    }
  }
}

}  // namespace
}  // namespace quarvelle
