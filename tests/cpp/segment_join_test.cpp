// Segments joined to the engine: a database whose manifest lists flushed segments opens them, and
// every read and the write planner consult them newest first after the memtables. The fixture
// writes through the planner and flushes by hand: the active memtable becomes a segment listed in
// the manifest, and the engine reopens on a fresh log generation.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/apply_write.h"
#include "engine/engine_open.h"
#include "engine/read_view.h"
#include "engine/write_plan_sources.h"
#include "graph/neighbors.h"
#include "manifest/manifest_io.h"
#include "read/adjacency_scan.h"
#include "read/batch_reads.h"
#include "read/key_lookups.h"
#include "read/point_reads.h"
#include "read/source_list.h"
#include "segment/segment_view.h"
#include "segment/segment_writer.h"
#include "test_support.h"

namespace quarvelle {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using R = CoreWriteRequest;

class SegmentJoinTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  void reopen() {
    engine.reset();
    DbOptions o;
    o.wal_sync_mode = WalSyncMode::immediate();
    // Upserts by triple then find the stored edge, so a write can rewrite a segment's edge.
    o.edge_uniqueness = true;
    engine = open_engine(db(), o);  // with the engine's own write planner
  }

  fs::path db() const { return dir.path() / "db"; }

  CoreWriteResponse write(CoreWriteRequest r) {
    PlannedWrite planned = engine->write_planner(*engine, r);
    ApplyOutcome out = apply_planned_batch(*engine, std::move(planned));
    if (!out.reply) throw out.reply.error();
    return std::move(*out.reply);
  }

  uint64_t upsert_node(std::string label, std::string key, float weight = 0.0f) {
    NodeInput n;
    n.labels = {std::move(label)};
    n.key = std::move(key);
    n.weight = weight;
    return std::get<CoreWriteResponse::Id>(write(R::UpsertNode{std::move(n)}).value).id;
  }

  uint64_t upsert_edge(uint64_t from, uint64_t to, std::string label, float weight = 1.0f) {
    EdgeInput e;
    e.from_id = from;
    e.to_id = to;
    e.label = std::move(label);
    e.weight = weight;
    return std::get<CoreWriteResponse::Id>(write(R::UpsertEdge{std::move(e)}).value).id;
  }

  // The active memtable becomes the newest listed segment; the reopened engine starts a fresh
  // log generation, so only the segment holds what was written.
  void flush_by_hand() {
    const uint64_t segment_id = engine->next_segment_id;
    const FlushLiveRecords live = collect_flush_live_records(*engine->active_memtable);
    FlushBuildInput in;
    in.segment_id = segment_id;
    in.node_map = live.nodes;
    in.edge_map = live.edges;
    in.frozen_memtable = engine->active_memtable;
    const FlushedSegmentDirectory built = build_flush_segment_directory(db() / "segments", std::move(in));

    ManifestState m = *load_manifest(db());
    SegmentInfo info;
    info.id = segment_id;
    info.node_count = built.summary.node_count;
    info.edge_count = built.summary.edge_count;
    info.segment_format_version = kSegmentFormatVersion;
    info.segment_data_id = built.output.identity.data_id;
    m.segments.push_back(info);
    m.node_label_tokens = engine->labels->node_labels.names_to_ids;
    m.edge_label_tokens = engine->labels->edge_labels.names_to_ids;
    m.next_node_label_id = engine->labels->node_labels.next_id;
    m.next_edge_label_id = engine->labels->edge_labels.next_id;
    m.next_node_id = engine->next_node_id;
    m.next_edge_id = engine->next_edge_id;
    m.next_engine_seq = engine->last_seq;
    m.active_wal_generation_id = std::max(m.active_wal_generation_id + 1, m.next_wal_generation_id);
    m.next_wal_generation_id = m.active_wal_generation_id + 1;
    engine.reset();
    write_manifest(db(), m);
    reopen();
  }

  std::shared_ptr<const ReadView> view() const { return current_read_view(*engine); }
  uint32_t node_label(const std::string& name) const {
    return engine->labels->node_labels.names_to_ids.at(name);
  }
  uint32_t edge_label(const std::string& name) const {
    return engine->labels->edge_labels.names_to_ids.at(name);
  }

  TempDir dir;
  std::unique_ptr<Engine> engine;
};

// Two segments and the active memtable:
//   a: in segment 1, reweighted in segment 2, reweighted again in the memtable (newest wins);
//   b: in segment 1 only; c: in segment 1, deleted in the memtable;
//   d: in segment 1, deleted in segment 2 (a segment tombstone hides an older segment's row);
//   e: in segment 2 only; f: in the memtable only.
// Edges: ab (segment 1), ac (segment 1, cascaded away with c), bd (segment 1, cascaded in
// segment 2), ae (segment 2), ab rewritten in the memtable, af (memtable).
class ThreeSources : public SegmentJoinTest {
 protected:
  void SetUp() override {
    SegmentJoinTest::SetUp();
    a = upsert_node("P", "a", 1.0f);
    b = upsert_node("P", "b", 1.0f);
    c = upsert_node("P", "c", 1.0f);
    d = upsert_node("Q", "d", 1.0f);
    ab = upsert_edge(a, b, "R", 1.0f);
    ac = upsert_edge(a, c, "R");
    bd = upsert_edge(b, d, "S");
    flush_by_hand();
    upsert_node("P", "a", 2.0f);
    write(R::DeleteNode{d});
    e = upsert_node("Q", "e", 1.0f);
    ae = upsert_edge(a, e, "S");
    flush_by_hand();
    upsert_node("P", "a", 3.0f);
    write(R::DeleteNode{c});
    f = upsert_node("P", "f");
    upsert_edge(a, b, "R", 5.0f);  // rewrites ab in place
    af = upsert_edge(a, f, "R");
  }

  uint64_t a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
  uint64_t ab = 0, ac = 0, bd = 0, ae = 0, af = 0;
};

TEST_F(ThreeSources, OpenServesListedSegmentsNewestFirst) {
  ASSERT_EQ(engine->segments.size(), 2u);
  EXPECT_EQ(engine->segments[0]->segment_id, 2u);
  EXPECT_EQ(engine->segments[1]->segment_id, 1u);
  EXPECT_EQ(engine->segments[0]->node_count, 2u);  // a and e; d only as a tombstone
  EXPECT_EQ(engine->segments[1]->node_count, 4u);
  EXPECT_EQ(view()->sources->segments.size(), 2u);
}

TEST_F(ThreeSources, LookupsByIdTakeTheNewestSource) {
  const auto v = view();
  const SourceList list = source_list_of(*v);
  struct Case {
    uint64_t id;
    std::optional<float> weight;  // absent: not live
    uint64_t state;
  };
  const std::vector<Case> cases{{a, 3.0f, kNodeMetaLive},     {b, 1.0f, kNodeMetaLive},
                                {c, std::nullopt, kNodeMetaDeleted}, {d, std::nullopt, kNodeMetaDeleted},
                                {e, 1.0f, kNodeMetaLive},     {f, 0.0f, kNodeMetaLive},
                                {4242, std::nullopt, kNodeMetaMissing}};
  std::vector<uint64_t> ids;
  for (const Case& k : cases) ids.push_back(k.id);
  const std::vector<NodeMeta> metas = get_node_metas(list, ids);
  const auto records = source_list_get_node_records(list, ids);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].id);
    const auto one = get_node_record_at(list, cases[i].id);
    EXPECT_EQ(metas[i].state, cases[i].state);
    ASSERT_EQ(one.has_value(), cases[i].weight.has_value());
    ASSERT_EQ(records[i].has_value(), cases[i].weight.has_value());
    if (!one) continue;
    EXPECT_EQ(one->weight, *cases[i].weight);
    EXPECT_EQ(records[i]->weight, *cases[i].weight);
    EXPECT_EQ(metas[i].weight, *cases[i].weight);
  }
  // Edges: rewritten in the memtable, held by a segment only, deleted by a cascade.
  EXPECT_EQ(get_edge_record(list, ab)->weight, 5.0f);
  EXPECT_EQ(get_edge_record(list, ae)->to, e);
  EXPECT_FALSE(get_edge_record(list, ac));
  EXPECT_FALSE(get_edge_record(list, bd));
  const uint64_t edge_ids[] = {bd, ae, ab, ae, 999};
  const auto many = source_list_get_many(list, edge_ids);
  EXPECT_FALSE(many[0]);
  EXPECT_EQ(many[1]->id, ae);
  EXPECT_EQ(many[2]->weight, 5.0f);
  EXPECT_EQ(many[3]->id, ae);
  EXPECT_FALSE(many[4]);
}

TEST_F(ThreeSources, BatchReadsAnswerInInputOrderWithRepeats) {
  const auto v = view();
  const SourceList list = source_list_of(*v);
  const uint64_t ids[] = {e, a, d, b, e, f, a, 77};
  NodeHydrationNeeds needs;
  needs.include_key = true;
  needs.include_created_at = true;
  const auto nodes = read_node_records(list, ids, needs);
  const std::vector<std::optional<std::string>> keys{"e", "a", std::nullopt, "b",
                                                     "e", "f", "a", std::nullopt};
  ASSERT_EQ(nodes.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(nodes[i].has_value(), keys[i].has_value());
    if (nodes[i]) {
      EXPECT_EQ(nodes[i]->id, ids[i]);
      EXPECT_EQ(nodes[i]->key, keys[i]);
      EXPECT_TRUE(nodes[i]->created_at.has_value());
    }
  }
  EXPECT_EQ(nodes[1]->weight, 3.0f);

  const uint64_t edge_ids[] = {ae, ab, bd, ae, af};
  const auto edges = read_edge_records(list, edge_ids, EdgeHydrationNeeds{});
  const auto metas = get_edge_metas(list, edge_ids);
  const std::vector<bool> live{true, true, false, true, true};
  for (size_t i = 0; i < live.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(edges[i].has_value(), live[i]);
    ASSERT_EQ(metas[i].has_value(), live[i]);
    if (live[i]) {
      EXPECT_EQ(edges[i]->id, edge_ids[i]);
      EXPECT_EQ(metas[i]->id, edge_ids[i]);
    }
  }
  EXPECT_EQ(metas[1]->weight, 5.0f);
  EXPECT_EQ(metas[0]->from, a);
  EXPECT_EQ(metas[0]->to, e);

  // Label filtering reads the metadata of every source.
  EXPECT_EQ(filter_node_ids_by_meta(*v->sources, v->visible_seq, {f, c, b, a, b, d},
                                    node_label("P")),
            (std::vector<uint64_t>{a, b, f}));
}

TEST_F(ThreeSources, KeyAndTripleLookupsReachTheSegments) {
  const auto v = view();
  const SourceList list = source_list_of(*v);
  const uint32_t p = node_label("P");
  const uint32_t q = node_label("Q");
  const std::vector<NodeKeyLookup> keys{{p, "b"}, {p, "c"}, {q, "d"}, {q, "e"},
                                        {p, "a"}, {p, "b"}, {q, "b"}, {p, "zz"}};
  const auto found = resolve_node_keys(list, keys);
  const std::vector<std::optional<uint64_t>> want{b, std::nullopt, std::nullopt, e,
                                                  a, b, std::nullopt, std::nullopt};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(found[i].has_value(), want[i].has_value());
    if (want[i]) {
      EXPECT_EQ(found[i]->id, *want[i]);
    }
  }
  EXPECT_EQ(found[4]->weight, 3.0f);

  const uint32_t r = edge_label("R");
  const uint32_t s = edge_label("S");
  EXPECT_EQ(find_edge_by_triple(list, a, e, s)->id, ae);         // segment 2
  EXPECT_EQ(find_edge_by_triple(list, a, b, r)->weight, 5.0f);   // memtable wins
  EXPECT_FALSE(find_edge_by_triple(list, a, c, r));              // deleted in the memtable
  EXPECT_FALSE(find_edge_by_triple(list, b, d, s));              // tombstoned in segment 2
  EXPECT_FALSE(find_edge_by_triple(list, a, e, r));
  const std::vector<EdgeTriple> triples{{a, e, s}, {a, c, r}, {a, b, r}, {b, d, s},
                                        {a, e, s}, {a, f, r}, {e, a, s}};
  const auto batch = find_edges_by_triples(list, triples);
  const std::vector<std::optional<uint64_t>> edges{ae, std::nullopt, ab, std::nullopt,
                                                   ae, af, std::nullopt};
  for (size_t i = 0; i < edges.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(batch[i].has_value(), edges[i].has_value());
    if (edges[i]) {
      EXPECT_EQ(batch[i]->id, *edges[i]);
    }
  }
}

TEST_F(ThreeSources, AdjacencyMergesEverySourceOnce) {
  const auto v = view();
  const SourceList list = source_list_of(*v);
  const uint64_t nodes[] = {a, b, a};
  EXPECT_EQ(collect_incident_edges(list, nodes, Direction::Both, std::nullopt, kNoEdgeLimit),
            (std::vector<uint64_t>{ab, ae, af}));
  const uint64_t just_a[] = {a};
  EXPECT_EQ(collect_incident_edges(list, just_a, Direction::Outgoing, std::vector<uint32_t>{edge_label("S")},
                                   kNoEdgeLimit),
            (std::vector<uint64_t>{ae}));
  const uint64_t just_e[] = {e};
  EXPECT_EQ(collect_incident_edges(list, just_e, Direction::Incoming, std::nullopt, kNoEdgeLimit),
            (std::vector<uint64_t>{ae}));

  // The graph's neighbourhoods through the planner's sources: the same edges, once each.
  const CurrentState state(*engine);
  std::vector<uint64_t> seen;
  for (const NeighborEntry& n : collect_neighbors(state.neighbor_sources(), a, Direction::Both,
                                                  std::nullopt, 0, std::nullopt, std::nullopt)) {
    seen.push_back(n.edge_id);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<uint64_t>{ab, ae, af}));
  const uint64_t batch_ids[] = {b, e, d};
  const NeighborMap batch = collect_neighbors_batch(state.neighbor_sources(), batch_ids,
                                                    Direction::Both, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(batch.size(), 2u);
  ASSERT_EQ(batch.at(b).size(), 1u);
  EXPECT_EQ(batch.at(b)[0].edge_id, ab);
  EXPECT_EQ(batch.at(e)[0].edge_id, ae);
}

TEST_F(ThreeSources, TombstonesAndLabelPostingsOfSegments) {
  const auto v = view();
  const SourceList list = source_list_of(*v);
  DeletedIdCache cache(list);
  EXPECT_TRUE(cache.is_deleted_node(d));   // a segment tombstone
  EXPECT_TRUE(cache.is_deleted_node(c));   // a memtable tombstone
  EXPECT_FALSE(cache.is_deleted_node(b));
  EXPECT_TRUE(cache.is_deleted_edge(bd));
  EXPECT_TRUE(edge_known_in_newer_source(list, bd, 1));   // segment 2 tombstones it
  EXPECT_TRUE(is_shadowed_by_newer_tombstone(list, bd, 1));
  EXPECT_FALSE(is_shadowed_by_newer_tombstone(list, ae, 1));
  EXPECT_TRUE(edge_known_in_newer_source(list, ab, 0));   // the memtable rewrote it

  // One cursor per memtable, then one per segment that indexes the label, rules unapplied.
  const auto cursors = open_label_postings(list, node_label("P"));
  ASSERT_EQ(cursors.size(), 3u);
  auto ids_of = [](const LabelPostingCursor& cursor) {
    std::vector<uint64_t> out;
    for (size_t i = 0; i < cursor.size(); ++i) out.push_back(cursor.at(i));
    return out;
  };
  EXPECT_EQ(ids_of(cursors[1]), (std::vector<uint64_t>{a}));
  EXPECT_EQ(ids_of(cursors[2]), (std::vector<uint64_t>{a, b, c}));
  EXPECT_EQ(posting_seek_after(cursors[2], a), 1u);
  EXPECT_EQ(posting_seek_after(cursors[2], c), 3u);
  EXPECT_EQ(CurrentState(*engine).node_ids_by_label(node_label("P")), (std::vector<uint64_t>{a, b, f}));
}

TEST_F(ThreeSources, ThePlannerSeesSegmentRecords) {
  const std::optional<NodeRecord> before = get_node_record_at(source_list_of(*view()), b);
  ASSERT_TRUE(before);
  // An upsert by key finds the segment's node: same id, its creation time kept.
  EXPECT_EQ(upsert_node("P", "b", 9.0f), b);
  const std::optional<NodeRecord> after = get_node_record_at(source_list_of(*view()), b);
  EXPECT_EQ(after->created_at, before->created_at);
  EXPECT_EQ(after->weight, 9.0f);
  EXPECT_EQ(CurrentState(*engine).node_metas(std::vector<uint64_t>{e})[0].state, kNodeMetaLive);

  // Deleting e cascades to ae, which only segment 2 holds.
  CoreWriteRequest delete_e{R::DeleteNode{e}};
  const PlannedWrite planned = engine->write_planner(*engine, delete_e);
  std::vector<uint64_t> deleted_edges;
  for (const WalOp& op : planned.ops) {
    if (const auto* de = std::get_if<DeleteEdgeOp>(&op)) deleted_edges.push_back(de->id);
  }
  EXPECT_EQ(deleted_edges, (std::vector<uint64_t>{ae}));
  write(R::DeleteNode{e});
  EXPECT_FALSE(get_edge_record(source_list_of(*view()), ae));

  // The edge's prior state for degree bookkeeping comes from the segment.
  const PriorEdgeState prior =
      resolve_existing_for_apply(*new_memtable(), {}, engine->segments, ab);
  ASSERT_TRUE(prior);
  EXPECT_EQ(prior->from, a);
  EXPECT_FALSE(resolve_existing_for_apply(*new_memtable(), {}, engine->segments, bd));
}

TEST_F(SegmentJoinTest, AnUnreadableListedSegmentFailsTheOpenByName) {
  upsert_node("P", "a");
  flush_by_hand();
  ASSERT_EQ(engine->segments.size(), 1u);
  engine.reset();
  const fs::path seg = db() / "segments" / "seg_0001";
  for (const auto& entry : fs::directory_iterator(seg)) {
    if (entry.path().filename() != "segment_manifest.dat") fs::resize_file(entry.path(), 3);
  }
  DbOptions o;
  o.wal_sync_mode = WalSyncMode::immediate();
  try {
    open_engine(db(), o);
    FAIL() << "the open succeeded";
  } catch (const EngineError& error) {
    EXPECT_NE(error.message().find("segment 1"), std::string::npos) << error.message();
    EXPECT_NE(error.message().find(seg.string()), std::string::npos) << error.message();
  }
}

}  // namespace
}  // namespace quarvelle
