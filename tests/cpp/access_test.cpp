// The one merge of a read's sources: newest wins across the active memtable, the frozen memtables
// and the segments; a deletion in a newer source hides older records; memtable writes after the
// view's sequence are invisible; and the merged id cursor's union, seek and source contract.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "access/merged_read.h"
#include "memtable/memtable_apply.h"
#include "segment/segment_open.h"
#include "segment/segment_writer.h"
#include "test_support.h"

namespace quarvelle {
namespace {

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
    const FlushLiveRecords live = collect_flush_live_records(*flushed);
    FlushBuildInput in;
    in.segment_id = 1;
    in.node_map = live.nodes;
    in.edge_map = live.edges;
    in.frozen_memtable = flushed;
    const FlushedSegmentDirectory built = build_flush_segment_directory(tmp.path(), std::move(in));
    const SegmentInfo info{1, built.summary.node_count, built.summary.edge_count,
                           kSegmentFormatVersion, built.output.identity.data_id};
    segments.push_back(open_segment_from_manifest(built.dir, info, {}, {}));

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

  EXPECT_EQ(merged_edge(list(), 10)->weight, 4.0f);
  EXPECT_FALSE(merged_edge(list(), 11));
  const std::vector<uint64_t> edge_ids{11, 10, 12};
  const auto edges = merged_edge_records(list(), edge_ids);
  EXPECT_FALSE(edges[0]);
  EXPECT_EQ(edges[1]->weight, 4.0f);
  EXPECT_FALSE(edges[2]);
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

}  // namespace
}  // namespace quarvelle
