// The node side of a compaction output (index entry lists and node property sidecars) and the
// planner statistics built at compaction, held against what a flush of the same records writes,
// across several inputs with newest-wins survivors, under the sampling budget, and on damaged
// inputs.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/prop_codec.h"
#include "index/compaction_node_side.h"
#include "index/flush_sidecars.h"
#include "index/index_build.h"
#include "memtable/memtable.h"
#include "memtable/memtable_apply.h"
#include "memtable/memtable_index.h"
#include "segment/node_reads.h"
#include "segment/record_layout.h"
#include "segment/segment_open.h"
#include "segment/segment_writer.h"
#include "segment/sidecar_caches.h"
#include "stats/compaction_stats.h"
#include "stats/flush_stats.h"
#include "test_support.h"
#include "util/fs.h"
#include "util/mapped_file.h"

namespace quarvelle {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using Entity = SecondaryIndexTarget::Entity;
using Kind = SecondaryIndexKind;
using State = SecondaryIndexState;
using Segments = std::vector<std::shared_ptr<const SegmentView>>;

// kOther (2) is lower than kPerson (5), so a node with both labels must list kOther first, and the
// expected label and key lists in the tests below start with kOther.
constexpr uint32_t kPerson = 5;
constexpr uint32_t kOther = 2;
constexpr uint32_t kKnows = 3;
// Differs from the ids 1 to 3 given to the flushed inputs, so an output record that opens under
// this id cannot have kept an input's segment id.
constexpr uint64_t kOutputId = 50;

SecondaryIndexDeclaration declaration(uint64_t id, uint32_t label, std::string key, Kind kind,
                                      State state = State::Ready) {
  SecondaryIndexDeclaration d;
  d.index_id = id;
  d.target = {Entity::NodeProperty, label, std::move(key)};
  d.kind = kind;
  d.state = state;
  return d;
}

PropValue i(int64_t v) { return PropValue::integer(v); }

// The labels must come in ascending order, because the set is built without a check. A v of
// nullopt leaves the property out, while PropValue::null() stores it with a null value; the tests
// use both. An empty key becomes "k" plus the id, so node 3 has key "k3".
NodeRecord node(uint64_t id, std::vector<uint32_t> labels, std::optional<PropValue> v,
                std::string key = {}) {
  NodeRecord n;
  n.id = id;
  n.labels = NodeLabelSet::from_sorted_unchecked(labels);
  n.key = key.empty() ? "k" + std::to_string(id) : std::move(key);
  // Times repeat and do not follow the ids: node 7 gets 1000, nodes 1 and 8 both get 1010. A list
  // in id order is therefore not also in time order, and equal times occur.
  n.updated_at = 1000 + static_cast<int64_t>(id % 7) * 10;
  n.weight = 1.0f;
  if (v) n.props.insert_or_assign("v", *v);
  // Three values shared by all nodes (o0, o1, o2), so an index or statistic over this property has
  // groups with several ids.
  n.props.insert_or_assign("other", PropValue::string("o" + std::to_string(id % 3)));
  return n;
}

EdgeRecord edge(uint64_t id, uint64_t from, uint64_t to, uint32_t label) {
  EdgeRecord e;
  e.id = id;
  e.from = from;
  e.to = to;
  e.label_id = label;
  e.weight = 1.0f;
  e.valid_to = std::numeric_limits<int64_t>::max();
  return e;
}

// One flushed and opened segment with the memtable and live records it came from.
struct Flushed {
  std::shared_ptr<Memtable> memtable;
  FlushLiveRecords live;
  FlushBuildOutput output;
  fs::path dir;
  std::shared_ptr<SegmentView> view;
};

// Takes the ops through memtable, live records, segment directory and opened view, and keeps each
// stage so that tests can compare against it. The declarations are used three times: registered in
// the memtable, handed to the build, and given to the open, which would otherwise not know the
// indexes.
Flushed flush(const fs::path& root, uint64_t segment_id, const std::vector<WalOp>& ops,
              const std::vector<SecondaryIndexDeclaration>& decls) {
  Flushed f;
  f.memtable = new_memtable();
  uint64_t seq = 0;
  // Sequence numbers start at 1 and rise with the position in ops, so a later op on the same id is
  // the newer one.
  for (const WalOp& op : ops) memtable_apply_op(*f.memtable, op, ++seq);
  register_missing_property_indexes(*f.memtable, decls);
  f.live = collect_flush_live_records(*f.memtable);
  FlushBuildInput in;
  in.segment_id = segment_id;
  in.node_map = f.live.nodes;
  in.edge_map = f.live.edges;
  in.frozen_memtable = f.memtable;
  in.degree_deltas = std::vector<DegreeDeltaEntry>{};
  in.declared_indexes = decls;
  FlushServices services;
  services.property_sidecars = &memtable_property_sidecar_writer();
  FlushedSegmentDirectory built = build_flush_segment_directory(root, std::move(in), services);
  // Must come before info is built, which reads the data id from f.output. Moving this member
  // leaves built.dir and built.summary intact for the lines after it.
  f.output = std::move(built.output);
  f.dir = built.dir;
  const SegmentInfo info{segment_id, built.summary.node_count, built.summary.edge_count,
                         kSegmentFormatVersion, f.output.identity.data_id};
  f.view = open_segment_from_manifest(f.dir, info, std::nullopt, decls);
  return f;
}

// Every node of a segment as a merge would list it when its version there survives.
std::vector<MergedNodeItem> items_of(const SegmentView& view, uint64_t position) {
  std::vector<MergedNodeItem> items;
  for (uint64_t row = 0; row < view.node_metadata_row_count; ++row) {
    const NodeMetadataRow r = node_metadata_view(view, row);
    MergedNodeItem item;
    item.node_id = r.node_id;
    item.updated_at = r.updated_at;
    item.source_position = position;
    item.record_offset = r.data_offset;
    item.record_len = r.data_len;
    const auto ids = r.labels.ids();
    // Fills the first label_count slots of the item's label array; a reader must stop at
    // label_count and not take the remaining slots for labels.
    std::copy(ids.begin(), ids.end(), item.labels.begin());
    item.label_count = static_cast<uint8_t>(ids.size());
    item.key_len = r.key_len;
    items.push_back(item);
  }
  return items;
}

// Carries over the same record span and source position, so the statistics build and the sidecar
// job read identical bytes for a node. The key length is the one value set by items_of that is
// dropped here.
std::vector<CompactionStatsNode> stats_nodes_of(const std::vector<MergedNodeItem>& items) {
  std::vector<CompactionStatsNode> out;
  for (const MergedNodeItem& m : items) {
    CompactionStatsNode n;
    n.node_id = m.node_id;
    n.updated_at = m.updated_at;
    n.source_position = m.source_position;
    n.record_offset = m.record_offset;
    n.record_len = m.record_len;
    n.labels = m.labels;
    n.label_count = m.label_count;
    out.push_back(n);
  }
  return out;
}

std::vector<CompactionStatsEdge> stats_edges_of(const FlushEdgeMap& edges) {
  std::vector<CompactionStatsEdge> out;
  for (const auto& [id, e] : edges) out.push_back({e.from, e.to, e.label_id});
  return out;
}

// The job's declaration lists (what split_declared_indexes gives) kept alive beside its input.
struct Job {
  // Both lists hold raw pointers and Job owns no declaration, so the vector passed to the
  // constructor has to stay alive until run() returns.
  std::vector<const SecondaryIndexDeclaration*> equality;
  std::vector<const SecondaryIndexDeclaration*> range;
  NodeSidecarJobInput input;

  Job(const Segments& segments, const std::vector<MergedNodeItem>& items, const fs::path& dir,
      const std::vector<SecondaryIndexDeclaration>& decls) {
    const SplitDeclaredIndexes split = split_declared_indexes(decls);
    equality = split.node_equality;
    range = split.node_range;
    input.input_segments = segments;
    input.items = items;
    input.segment_dir = dir;
    // The output id is fixed, so two jobs in one test are told apart by their directories, not by
    // their segment ids.
    input.segment_id = kOutputId;
    input.equality_declarations = equality;
    input.range_declarations = range;
  }
  NodeSidecarJobOutput run() const { return build_segment_secondary_sidecars(input); }
};

// Returns the bytes after the identity header. The header belongs to one segment, so a flush
// output and a compaction output can be compared byte for byte on the payload but not on the whole
// file.
ByteBuffer payload_of(const fs::path& file) {
  const std::string s = read_whole_file(file, 1ull << 30);
  EXPECT_GE(s.size(), kIdentityHeaderSize) << file;
  // An ASSERT cannot be used in a function that returns a value, so a short file is reported by
  // the EXPECT and then yields an empty payload instead of an iterator past the end.
  if (s.size() < kIdentityHeaderSize) return {};
  return ByteBuffer(s.begin() + kIdentityHeaderSize, s.end());
}

// std::get throws if the record's handle is not an external file, which fails the calling test.
std::string path_of(const ComponentRecord& r) { return std::get<ExternalFile>(r.handle).relative_path; }

template <typename T>
T le_at(const ByteBuffer& b, size_t at) {
  // Copies instead of casting the pointer, because the offsets are often unaligned: the second
  // equality group starts at byte 28. There is no bounds check, so the caller must stay inside the
  // payload.
  T v;
  std::memcpy(&v, b.data() + at, sizeof(T));
  return v;
}

// Decodes an equality payload: a u64 group count, then 20 bytes per group with a u64 hash, a u64
// offset and a u32 id count. The offset counts from the start of the payload. With two groups the
// table covers bytes 8 to 47, and each id list is a run of u64 values.
EqualityEntries equality_of(const ByteBuffer& p) {
  EqualityEntries out;
  for (uint64_t g = 0; g < le_at<uint64_t>(p, 0); ++g) {
    const size_t at = 8 + 20 * g;
    // The lookup creates the group before any id is read, so a group with a count of 0 still
    // appears in the result. The carried-over case below depends on seeing such empty groups.
    auto& ids = out[le_at<uint64_t>(p, at)];
    for (uint32_t k = 0; k < le_at<uint32_t>(p, at + 16); ++k) {
      ids.push_back(le_at<uint64_t>(p, le_at<uint64_t>(p, at + 8) + 8 * k));
    }
  }
  return out;
}

// Decodes a range payload: a u64 entry count, then 32 bytes per entry, a 24-byte sort key followed
// by a u64 id. Entry 1 thus starts at byte 40 and its id at byte 64. The order in the file is
// kept, so a comparison also checks the sorting.
RangeEntries range_of(const ByteBuffer& p) {
  RangeEntries out(le_at<uint64_t>(p, 0));
  for (size_t k = 0; k < out.size(); ++k) {
    std::memcpy(out[k].key.bytes.data(), p.data() + 8 + 32 * k, 24);
    out[k].id = le_at<uint64_t>(p, 8 + 32 * k + 24);
  }
  return out;
}

// Copies the key into a string, so entries are compared by content and the tuple stays valid on
// its own.
auto key_entry_tuple(const KeyIndexEntry& e) {
  return std::make_tuple(e.label_id, std::string(e.key), e.node_id, e.entry_size);
}

// The cast is unchecked: Stats must be the type that the given list really holds, equality
// statistics for the equality list and range statistics for the range list.
template <typename Stats>
std::vector<Stats> unwrap(const std::vector<IndexPlannerStatsRef>& refs) {
  std::vector<Stats> out;
  for (const auto& r : refs) out.push_back(*std::static_pointer_cast<const Stats>(r.stats));
  return out;
}

// Returns the EngineError thrown by f. Any other exception passes through and fails the test. When
// nothing is thrown, the failure is recorded and a placeholder error is returned, so the caller's
// checks still run and report as well.
EngineError error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const EngineError& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return EngineError::invalid_operation("none");
}

// --- the flush as oracle ---

std::vector<WalOp> oracle_ops() {
  // Covers the kinds of value an index has to sort out: signed, unsigned, floating, string, null
  // and absent. Nodes 1 to 8 are live at the end, since 8 is written twice and 9 is deleted again;
  // with the three edges this gives the counts 8 and 3 expected below.
  std::vector<WalOp> ops;
  ops.emplace_back(node(1, {kPerson}, i(4)));
  // The same number as node 1 but stored unsigned, on a node with both labels, which makes it a
  // member of the Person indexes and of the kOther index at once.
  ops.emplace_back(node(2, {kOther, kPerson}, PropValue::uinteger(4)));
  ops.emplace_back(node(3, {kPerson}, PropValue::floating(2.5)));
  ops.emplace_back(node(4, {kPerson}, PropValue::string("x")));
  ops.emplace_back(node(5, {kPerson}, PropValue::null()));
  ops.emplace_back(node(6, {kOther}, i(4)));
  ops.emplace_back(node(7, {kPerson}, std::nullopt));
  ops.emplace_back(node(8, {kPerson}, i(-3)));
  ops.emplace_back(node(8, {kPerson}, i(9)));  // only the newest value counts
  ops.emplace_back(node(9, {kPerson}, i(1)));
  ops.emplace_back(DeleteNodeOp{9, 50});
  ops.emplace_back(edge(1, 1, 2, kKnows));
  ops.emplace_back(edge(2, 1, 3, kKnows));
  // An edge from node 2 to itself under a second edge label, so the adjacency statistics have more
  // than one label and a loop to agree on.
  ops.emplace_back(edge(3, 2, 2, kKnows + 1));
  return ops;
}

// The ids are neither ascending nor grouped by kind, so the output order can be checked against
// the declaration order. Indexes 7 and 4 are the Ready ones, one of each kind, which is why each
// statistics list is expected to have a single entry.
std::vector<SecondaryIndexDeclaration> oracle_decls() {
  return {declaration(7, kPerson, "v", Kind::Equality),
          declaration(4, kPerson, "v", Kind::Range),
          declaration(8, kOther, "v", Kind::Equality, State::Building),
          declaration(10, kPerson, "other", Kind::Equality, State::Failed),
          declaration(11, kPerson, "v", Kind::Range, State::Building)};
}

TEST(CompactionNodeSideTest, OneSegmentGivesWhatItsFlushWrote) {
  TempDir tmp;
  const auto decls = oracle_decls();
  const Flushed f = flush(tmp.path() / "in", 1, oracle_ops(), decls);
  const Segments segments{f.view};
  const auto items = items_of(*f.view, 0);
  // The expected lists come from the live records and the memtable, while the job has to rebuild
  // them from the record bytes in the segment.
  const NodeIndexInput expected = collect_flush_node_index_input(*f.live.nodes, *f.memtable);

  // As declared (carry-over for Ready and Building, derived again for Failed), then with every
  // declaration Failed, so that every sidecar is derived from the records.
  auto all_failed = decls;
  for (auto& d : all_failed) d.state = State::Failed;
  const std::vector<const std::vector<SecondaryIndexDeclaration>*> variants = {&decls, &all_failed};
  for (const auto* variant : variants) {
    SCOPED_TRACE(variant == &decls ? "as declared" : "all derived");
    // Each variant gets its own directory, so files left by the first run cannot satisfy the
    // checks of the second.
    const fs::path out_dir = tmp.path() / (variant == &decls ? "out_a" : "out_b");
    Job job(segments, items, out_dir, *variant);
    job.input.source_identity = f.output.identity;
    NodeSidecarJobOutput out = job.run();

    EXPECT_TRUE(out.equality_rebuild_reasons.empty());
    EXPECT_TRUE(out.range_rebuild_reasons.empty());
    // Has to stop the test on a mismatch, because the loop below indexes the records by position.
    ASSERT_EQ(out.component_records.size(), 5u);
    // Equality sidecars in declaration order, then range ones: 7, 8, 10, then 4, 11.
    const std::vector<uint64_t> order = {7, 8, 10, 4, 11};
    for (size_t k = 0; k < order.size(); ++k) {
      const ComponentRecord& r = out.component_records[k];
      EXPECT_EQ(r.index_id, order[k]);
      EXPECT_EQ(r.created_generation, 1u);
      const std::string rel = path_of(r);
      // The same relative path is used under both directories, so this also requires the job to
      // name a sidecar file as the flush did.
      EXPECT_EQ(payload_of(out_dir / rel), payload_of(f.dir / rel)) << rel;
      // Opens against its own record: identity header, fingerprint, payload digest.
      EXPECT_TRUE(open_external_component(out_dir, kOutputId, r).has_value()) << rel;
    }
    if (variant == &decls) {
      EXPECT_EQ(out.equality_stats, unwrap<EqualityIndexPlannerStats>(f.output.equality_index_stats));
      EXPECT_EQ(out.range_stats, unwrap<RangeIndexPlannerStats>(f.output.range_index_stats));
      EXPECT_EQ(out.equality_stats.size(), 1u);
      EXPECT_EQ(out.range_stats.size(), 1u);
      // A carried-over sidecar has been checked in full on the input.
      const auto cached = f.view->equality_sidecars.entries.find({7, Entity::NodeProperty});
      ASSERT_NE(cached, f.view->equality_sidecars.entries.end());
      EXPECT_TRUE(cached->second.fully_validated);
      EXPECT_EQ(sidecar_state(*f.view, 7, Entity::NodeProperty, Kind::Equality), SidecarState::Available);
    } else {
      // No declaration is Ready in this variant, so no index statistics are reported even though
      // all five sidecars were written.
      EXPECT_TRUE(out.equality_stats.empty());
      EXPECT_TRUE(out.range_stats.empty());
    }

    // Called after the last other read of out, as it takes the lists out of the object.
    const NodeIndexInput got = out.take_index_input();
    ASSERT_EQ(got.key_entries.size(), expected.key_entries.size());
    for (size_t k = 0; k < got.key_entries.size(); ++k) {
      EXPECT_EQ(key_entry_tuple(got.key_entries[k]), key_entry_tuple(expected.key_entries[k])) << k;
    }
    EXPECT_EQ(got.label_groups, expected.label_groups);
    EXPECT_EQ(got.time_entries, expected.time_entries);
  }
}

TEST(CompactionNodeSideTest, StatisticsOfOneSmallSegmentAreTheFlushStatistics) {
  TempDir tmp;
  const auto decls = oracle_decls();
  const Flushed f = flush(tmp.path(), 1, oracle_ops(), decls);
  const auto items = items_of(*f.view, 0);
  const PlannerStatsParts want = build_flush_planner_stats(*f.live.nodes, *f.live.edges, decls);
  // The node side is read from the segment's records and the edges are passed in from the live
  // map; the flush statistics above come from the live maps alone.
  const PlannerStatsParts got = build_compaction_planner_stats(
      Segments{f.view}, stats_nodes_of(items), stats_edges_of(*f.live.edges), decls);

  EXPECT_EQ(got.node_label_stats, want.node_label_stats);
  EXPECT_EQ(got.timestamp_stats, want.timestamp_stats);
  EXPECT_EQ(got.property_stats, want.property_stats);
  // Without this, two empty lists would satisfy the comparison before it.
  EXPECT_FALSE(got.property_stats.empty());
  EXPECT_EQ(got.adjacency_stats, want.adjacency_stats);
  EXPECT_EQ(got.node_id_sample, want.node_id_sample);
  EXPECT_EQ(got.node_count, 8u);
  EXPECT_EQ(got.edge_count, 3u);
  EXPECT_EQ(got.general_property_sampled_node_count, 8u);
  uint64_t bytes = 0;
  // The raw byte count is the sum of whole record lengths, not of the property bytes alone. With 8
  // nodes the sample takes them all, so the sum runs over every item.
  for (const auto& m : items) bytes += m.record_len;
  EXPECT_EQ(got.general_property_sampled_raw_bytes, bytes);
  EXPECT_TRUE(got.general_property_stats_complete);
  EXPECT_FALSE(got.general_property_budget_exhausted);
  EXPECT_FALSE(got.truncated);
}

// --- newest wins across inputs ---

// Older input 0: nodes 1 to 4 are Persons with v = id. Newer input 1: node 2 has v 20, node 3
// is no longer a Person, node 5 has v 1, node 6 has no v. The merge keeps 1 and 4 from input 0
// and the rest from input 1.
struct TwoInputs {
  // Declared first and so destroyed last, after the views opened from files under this directory.
  TempDir tmp;
  std::vector<SecondaryIndexDeclaration> decls = {declaration(7, kPerson, "v", Kind::Equality),
                                                  declaration(8, kPerson, "v", Kind::Range)};
  Flushed older;
  Flushed newer;
  Segments segments;
  std::vector<MergedNodeItem> items;

  TwoInputs() {
    std::vector<WalOp> a;
    for (uint64_t id = 1; id <= 4; ++id) a.emplace_back(node(id, {kPerson}, i(static_cast<int64_t>(id))));
    // Joins two nodes that both survive from the older input.
    a.emplace_back(edge(1, 1, 4, kKnows));
    older = flush(tmp.path() / "a", 1, a, decls);
    std::vector<WalOp> b;
    b.emplace_back(node(2, {kPerson}, i(20)));
    b.emplace_back(node(3, {kOther}, i(3)));
    b.emplace_back(node(5, {kPerson}, i(1)));
    // Has the label but no v, so it must show up in the label and key lists and in neither
    // property index.
    b.emplace_back(node(6, {kPerson}, std::nullopt));
    newer = flush(tmp.path() / "b", 2, b, decls);
    // This order gives the inputs their positions: older is 0 and newer is 1, matching the
    // positions passed to items_of below.
    segments = {older.view, newer.view};
    const auto from_a = items_of(*older.view, 0);
    const auto from_b = items_of(*newer.view, 1);
    // Picks the survivors in ascending node id, 1 to 6. The rows from_a[1] and from_a[2] are left
    // out, being the old versions of nodes 2 and 3.
    for (const auto* m : {&from_a[0], &from_b[0], &from_b[1], &from_a[3], &from_b[2], &from_b[3]}) {
      items.push_back(*m);
    }
  }
};

TEST(CompactionNodeSideTest, SurvivorsComeFromTheInputThatSuppliedThem) {
  TwoInputs s;
  const auto h = [](int64_t v) { return equality_value_hash(i(v)); };
  const auto key = [](int64_t v) { return *encode_numeric_range_key(i(v)); };
  // Sorted with the entries' own ordering, so the expectation does not rest on the order in which
  // the literals are written. Nodes 1 and 5 share the value 1 and are told apart by id.
  const RangeEntries want_range = [&] {
    RangeEntries r = {{key(1), 1}, {key(1), 5}, {key(4), 4}, {key(20), 2}};
    std::sort(r.begin(), r.end());
    return r;
  }();

  // Carried over: the groups every input listed stay, those of 2's old value and of 3 (which
  // lost the label) with no ids; derived again: only values of survivors.
  const EqualityEntries carried = {{h(1), {1, 5}}, {h(2), {}}, {h(3), {}}, {h(4), {4}}, {h(20), {2}}};
  // The value 1 comes from both inputs, node 1 in the older and node 5 in the newer, and has to
  // end up as one group with both ids.
  const EqualityEntries derived = {{h(1), {1, 5}}, {h(4), {4}}, {h(20), {2}}};
  for (const State state : {State::Ready, State::Failed}) {
    SCOPED_TRACE(state == State::Ready ? "carried" : "derived");
    auto decls = s.decls;
    for (auto& d : decls) d.state = state;
    const fs::path out_dir = s.tmp.path() / (state == State::Ready ? "out_a" : "out_b");
    NodeSidecarJobOutput out = Job(s.segments, s.items, out_dir, decls).run();
    ASSERT_EQ(out.component_records.size(), 2u);
    // Record 0 is the equality sidecar and record 1 the range sidecar, because equality outputs
    // come first.
    EXPECT_EQ(equality_of(payload_of(out_dir / path_of(out.component_records[0]))),
              state == State::Ready ? carried : derived);
    EXPECT_EQ(range_of(payload_of(out_dir / path_of(out.component_records[1]))), want_range);
    if (state == State::Ready) {
      ASSERT_EQ(out.equality_stats.size(), 1u);
      // The two emptied groups count here: the values 1, 2, 3, 4 and 20 make five groups, while
      // the postings are 2 + 0 + 0 + 1 + 1 = 4.
      EXPECT_EQ(out.equality_stats[0].value_group_count, 5u);
      EXPECT_EQ(out.equality_stats[0].total_postings, 4u);
      ASSERT_EQ(out.range_stats.size(), 1u);
      EXPECT_EQ(out.range_stats[0].total_entries, 4u);
    }

    // Node 3 is listed under kOther alone, which is its label in the newer input; its older Person
    // membership must not come through.
    EXPECT_EQ(out.label_postings,
              (std::vector<LabelGroup>{{kOther, {3}}, {kPerson, {1, 2, 4, 5, 6}}}));
    std::vector<std::tuple<uint32_t, std::string, uint64_t>> keys;
    for (const auto& e : out.key_entries) keys.emplace_back(e.label_id, std::string(e.key), e.node_id);
    EXPECT_EQ(keys, (decltype(keys){{kOther, "k3", 3}, {kPerson, "k1", 1}, {kPerson, "k2", 2},
                                    {kPerson, "k4", 4}, {kPerson, "k5", 5}, {kPerson, "k6", 6}}));
    EXPECT_EQ(out.timestamp_entries.size(), 6u);
  }

  // The statistics read each survivor's properties from its own input.
  const PlannerStatsParts parts = build_compaction_planner_stats(
      s.segments, stats_nodes_of(s.items), {}, s.decls);
  EXPECT_EQ(parts.node_count, 6u);
  EXPECT_EQ(parts.general_property_sampled_node_count, 6u);
  const PropertyPlannerStats* v = nullptr;
  for (const auto& p : parts.property_stats) {
    if (p.label_id == kPerson && p.prop_key == "v") v = &p;
  }
  ASSERT_NE(v, nullptr);
  // Node 3 has a v but is no longer a Person, and node 6 is a Person without a v, so neither is
  // counted.
  EXPECT_EQ(v->present_count, 4u);  // 1, 2, 4, 5
  EXPECT_EQ(v->exact_distinct_count, 3u);
  // The value 1 is held by nodes 1 and 5. The distinct values are 1, 4 and 20, so it is the one
  // with a frequency of 2 and must lead the list.
  EXPECT_EQ(v->top_values.front(), (ValueFrequency{h(1), 2}));
}

// --- the sampling budget ---

TEST(CompactionNodeSideTest, PropertySampleKeepsToItsBudget) {
  TempDir tmp;
  std::vector<WalOp> ops;
  for (uint64_t id = 1; id <= 5000; ++id) ops.emplace_back(node(id, {kPerson}, i(static_cast<int64_t>(id))));
  const Flushed f = flush(tmp.path(), 1, ops, {});
  const Segments segments{f.view};
  const auto all = stats_nodes_of(items_of(*f.view, 0));
  ASSERT_EQ(all.size(), 5000u);

  // Sums the lengths of the first n records, which ties the expected sample to the front of the
  // node list and not just to a number of nodes.
  const auto bytes_of = [&](size_t n) {
    uint64_t b = 0;
    for (size_t k = 0; k < n; ++k) b += all[k].record_len;
    return b;
  };
  // Returns 0 when no statistics for v exist, so an absent entry fails the comparison instead of
  // ending the test early.
  const auto present = [](const PlannerStatsParts& p) {
    for (const auto& s : p.property_stats) {
      if (s.prop_key == "v") return s.present_count;
    }
    return uint64_t{0};
  };

  const std::vector<CompactionStatsNode> first_500(all.begin(), all.begin() + 500);
  const PlannerStatsParts small = build_compaction_planner_stats(segments, first_500, {}, {});
  EXPECT_EQ(small.general_property_sampled_node_count, 500u);
  EXPECT_EQ(small.general_property_sampled_raw_bytes, bytes_of(500));
  EXPECT_TRUE(small.general_property_stats_complete);
  EXPECT_FALSE(small.general_property_budget_exhausted);
  EXPECT_FALSE(small.truncated);

  // With 5000 nodes the property sample stops at 1024 records, and the result must say so in three
  // flags: budget exhausted, statistics not complete, and truncated.
  const PlannerStatsParts big = build_compaction_planner_stats(segments, all, {}, {});
  EXPECT_EQ(big.general_property_sampled_node_count, 1024u);
  EXPECT_EQ(big.general_property_sampled_raw_bytes, bytes_of(1024));
  EXPECT_EQ(present(big), 1024u);
  EXPECT_TRUE(big.general_property_budget_exhausted);
  EXPECT_FALSE(big.general_property_stats_complete);
  EXPECT_TRUE(big.truncated);
  // Labels, times and the id sample still cover every node.
  ASSERT_EQ(big.node_label_stats.size(), 1u);
  EXPECT_EQ(big.node_label_stats[0].node_count, 5000u);
  EXPECT_EQ(big.timestamp_stats[0].count, 5000u);
  EXPECT_EQ(big.node_id_sample.size(), 1024u);
  // The id sample also has 1024 entries, but it reaches the last node, so it is spread over the
  // list and is not a prefix like the property sample.
  EXPECT_EQ(big.node_id_sample.back(), 5000u);

  // A first record over 4 MiB ends the sample before it; its bytes are never read.
  auto huge = first_500;
  // One byte over the limit. The other 499 records are small, yet the expected sample is 0 nodes:
  // the sample ends at the oversized record and does not skip it. The label count still covers all
  // 500.
  huge[0].record_len = (4u << 20) + 1;
  const PlannerStatsParts none = build_compaction_planner_stats(segments, huge, {}, {});
  EXPECT_EQ(none.general_property_sampled_node_count, 0u);
  EXPECT_EQ(none.general_property_sampled_raw_bytes, 0u);
  EXPECT_TRUE(none.general_property_budget_exhausted);
  EXPECT_TRUE(none.property_stats.empty());
  EXPECT_EQ(none.node_label_stats[0].node_count, 500u);
}

// A segment whose NodeRecords payload is `bytes`, for records no writer would produce.
std::shared_ptr<const SegmentView> raw_node_records(const fs::path& dir, const ByteBuffer& bytes) {
  const fs::path path = dir / "records.bin";
  // The stream is a temporary, so it is closed and its bytes are written out at the end of this
  // statement, before the file is mapped below.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  auto view = std::make_shared<SegmentView>();
  // The payload starts at offset 0, with no identity header. Nothing else in the view is filled
  // in, so it serves code that reads node records and little more.
  view->node_records = ComponentView{MappedFile::open(path), 0, bytes.size()};
  return view;
}

// n labels (ids 1..n), key "ab", props length field `p` followed by `props`.
ByteBuffer node_record_bytes(uint8_t n, uint32_t p, const ByteBuffer& props) {
  // Braces make this a buffer with the single byte n; parentheses would make n zero bytes. For n =
  // 1 the record has 1 + 4 + 2 + 2 + 20 + 4 = 33 bytes before the properties.
  ByteBuffer b{n};
  for (uint32_t l = 1; l <= n; ++l) b.insert(b.end(), {static_cast<uint8_t>(l), 0, 0, 0});
  b.insert(b.end(), {2, 0, 'a', 'b'});
  b.insert(b.end(), 20, 0);  // created_at, updated_at, weight
  // The length is written low byte first and is not compared with the size of props, so a caller
  // can build a record whose length field is wrong.
  for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(p >> (8 * k)));
  b.insert(b.end(), props.begin(), props.end());
  return b;
}

TEST(CompactionNodeSideTest, SampledRecordFaultsFailTheStatisticsBuild) {
  const ByteBuffer props = encode_prop_map([] {
    PropertyMap m;
    m.insert_or_assign("v", i(1));
    return m;
  }());
  const auto sz = [](const ByteBuffer& b) { return static_cast<uint32_t>(b.size()); };
  struct Case {
    const char* name;
    ByteBuffer record;
    uint64_t offset;
    EngineErrorKind kind;
    std::string message;
  };
  const ByteBuffer good = node_record_bytes(1, sz(props), props);
  // Each record ends or goes wrong at a later field than the one before. The one-label head takes
  // 9 bytes, so a cut at 20 falls inside the 20 fixed bytes before the properties length. The case
  // with 11 labels holds just 3 bytes, so the count must be refused before any label is read.
  const std::vector<Case> cases = {
      {"offset past payload", good, good.size(), EngineErrorKind::CorruptRecord,
       "node 42 record too short for label count"},
      {"label count 0", node_record_bytes(0, sz(props), props), 0, EngineErrorKind::CorruptRecord,
       "node 42 record has invalid label count 0"},
      {"label count 11", ByteBuffer{11, 0, 0}, 0, EngineErrorKind::CorruptRecord,
       "node 42 record has invalid label count 11"},
      {"no key length", ByteBuffer{1, 1, 0, 0, 0, 2}, 0, EngineErrorKind::CorruptRecord,
       "node 42 record too short for key length"},
      {"short tail", ByteBuffer(good.begin(), good.begin() + 20), 0, EngineErrorKind::CorruptRecord,
       "node 42 record too short for props length"},
      {"props cut", ByteBuffer(good.begin(), good.end() - 1), 0, EngineErrorKind::CorruptRecord,
       "node 42 props range exceeds record data"},
  };
  TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Goes out of scope with each pass, which releases the mapping before the next case rewrites
    // the same file.
    const Segments segments{raw_node_records(tmp.path(), c.record)};
    CompactionStatsNode n;
    n.node_id = 42;
    n.record_offset = c.offset;
    // Shorter than the 33 bytes before the properties, yet the last case is expected to get as far
    // as the properties range. The parse is thus held to the end of the payload, not to this
    // length.
    n.record_len = 10;
    n.labels[0] = kPerson;
    n.label_count = 1;
    const EngineError e = error_of([&] { build_compaction_planner_stats(segments, {&n, 1}, {}, {}); });
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.message(), c.message);
  }
  // Property bytes that do not decode.
  const ByteBuffer junk = {0xc1};
  // The length field says 1 and one byte follows, so the range check passes and the failure comes
  // from decoding, which has a different error kind.
  const Segments segments{raw_node_records(tmp.path(), node_record_bytes(1, 1, junk))};
  CompactionStatsNode n;
  n.node_id = 42;
  n.label_count = 1;
  const EngineError e = error_of([&] { build_compaction_planner_stats(segments, {&n, 1}, {}, {}); });
  EXPECT_EQ(e.kind(), EngineErrorKind::SerializationError);
  // Compares the prefix alone, since the rest of the message is the decoder's own text.
  EXPECT_TRUE(e.message().starts_with("decode node 42 props: ")) << e.message();
}

// --- the job's errors ---

TEST(CompactionNodeSideTest, ItemsThatDisagreeWithTheirRecordsAreRefused) {
  TempDir tmp;
  // One node with one label and the key "k1", so the true label count is 1 and the true key length
  // is 2, as the messages below expect.
  const Flushed f = flush(tmp.path(), 1, {WalOp(node(1, {kPerson}, i(1)))}, {});
  const Segments segments{f.view};
  const MergedNodeItem good = items_of(*f.view, 0).at(0);
  const uint64_t start = good.record_offset;
  const uint64_t size = component_bytes(f.view->node_records).size();
  // Position of the key bytes within the whole payload, not within the record, because the message
  // reports payload offsets.
  const uint64_t k0 = start + node_record::key_at(1);
  struct Case {
    const char* name;
    std::function<void(MergedNodeItem&)> change;
    std::string message;
  };
  // The record stays intact and the item is changed. The two-byte key length field ends at
  // key_at(1), so a record length one below that cuts the field, and one above it leaves a single
  // byte of the two-byte key.
  const std::vector<Case> cases = {
      {"span overflow", [](MergedNodeItem& m) { m.record_offset = std::numeric_limits<uint64_t>::max() - 1; },
       "node 1 source record span overflow"},
      {"past the payload", [&](MergedNodeItem& m) { m.record_offset = size; },
       fmt::format("node 1 source record span [{}, {}) exceeds source mmap length {}", size,
                   size + good.record_len, size)},
      {"empty", [](MergedNodeItem& m) { m.record_len = 0; }, "node 1 source record is empty"},
      {"label count", [](MergedNodeItem& m) { m.label_count = 2; m.labels[1] = kPerson + 1; },
       "node 1 raw label count 1 does not match metadata label count 2"},
      {"key length field", [](MergedNodeItem& m) { m.record_len = node_record::key_at(1) - 1; },
       "node 1 key length field exceeds source record span"},
      {"key length", [](MergedNodeItem& m) { m.key_len = 3; },
       "node 1 raw key length 2 does not match metadata key length 3"},
      {"key bytes", [](MergedNodeItem& m) { m.record_len = node_record::key_at(1) + 1; },
       fmt::format("node 1 key bytes [{}, {}) exceed source record span ending at {}", k0, k0 + 2,
                   k0 + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts again from the good item, so each case has one fault.
    std::vector<MergedNodeItem> items{good};
    c.change(items[0]);
    // There are no declarations, so these checks must hold even when no property sidecar is to be
    // built.
    const EngineError e = error_of([&] { Job(segments, items, tmp.path() / "out", {}).run(); });
    EXPECT_EQ(e.kind(), EngineErrorKind::CorruptRecord);
    EXPECT_EQ(e.message(), c.message);
  }
}

TEST(CompactionNodeSideTest, TwoSurvivorsSharingALabelAndKeyFailBeforeAnyFile) {
  // The byte 0xff never occurs in valid UTF-8. Such a key must still be recognised as a duplicate,
  // while the message shows a placeholder instead of the raw byte.
  for (const std::string key : {"dup", "\xff"}) {
    TempDir tmp;
    const std::vector<SecondaryIndexDeclaration> decls = {declaration(7, kPerson, "v", Kind::Equality)};
    const Flushed a = flush(tmp.path() / "a", 1, {WalOp(node(1, {kPerson}, i(1), key))}, decls);
    const Flushed b = flush(tmp.path() / "b", 2,
                            {WalOp(node(2, {kPerson}, i(1), key)), WalOp(node(3, {kOther}, i(1), "solo"))},
                            decls);
    const Segments segments{a.view, b.view};
    std::vector<MergedNodeItem> items = items_of(*a.view, 0);
    for (const auto& m : items_of(*b.view, 1)) items.push_back(m);
    const fs::path out = tmp.path() / "out";
    const EngineError e = error_of([&] { Job(segments, items, out, decls).run(); });
    EXPECT_EQ(e.kind(), EngineErrorKind::InvalidOperation);
    EXPECT_EQ(e.message(), fmt::format("duplicate live node key membership for label {} and key '{}'",
                                       kPerson, key == "dup" ? "dup" : "<invalid utf8>"));
    // A Ready index is declared, so there would be a sidecar to write; the absent directory shows
    // that the duplicate check runs first.
    EXPECT_FALSE(fs::exists(out / "secondary_indexes"));

    // The same key under another label is no duplicate.
    const Flushed c = flush(tmp.path() / "c", 3, {WalOp(node(4, {kOther}, i(1), key))}, decls);
    const Segments accepted{a.view, c.view};
    std::vector<MergedNodeItem> both = items_of(*a.view, 0);
    // Position 1 refers to the second entry of accepted, not to the earlier pair of inputs.
    both.push_back(items_of(*c.view, 1).at(0));
    EXPECT_EQ(Job(accepted, both, tmp.path() / "out2", decls).run().key_entries.size(), 2u);
  }
}

// Three inputs with a Ready equality and a Ready range index; `change` damages the inputs.
struct ThreeInputs {
  TempDir tmp;
  std::vector<SecondaryIndexDeclaration> decls = {declaration(7, kPerson, "v", Kind::Equality),
                                                  declaration(8, kPerson, "v", Kind::Range)};
  std::vector<Flushed> inputs;
  Segments segments;
  std::vector<MergedNodeItem> items;

  // Input `without` (if any) is flushed with no declaration, so it has no sidecars.
  explicit ThreeInputs(std::optional<size_t> without = std::nullopt) {
    for (size_t k = 0; k < 3; ++k) {
      const uint64_t id = k + 1;
      inputs.push_back(flush(tmp.path() / std::to_string(k), id,
                             {WalOp(node(id, {kPerson}, i(static_cast<int64_t>(id))))},
                             without == k ? std::vector<SecondaryIndexDeclaration>{} : decls));
    }
    reopen();
  }
  // Replaces each view with a freshly opened one and rebuilds the segment and item lists to match.
  // It must be called after a sidecar file is rewritten, because an open view may still hold what
  // it loaded before.
  void reopen() {
    segments.clear();
    items.clear();
    for (size_t k = 0; k < inputs.size(); ++k) {
      Flushed& f = inputs[k];
      const SegmentInfo info{f.view->segment_id, f.view->node_count, f.view->edge_count,
                             kSegmentFormatVersion, f.output.identity.data_id};
      // Opens with the full declarations even for an input that was flushed without them, which
      // gives a segment that is expected to have the sidecars but has no such files.
      f.view = open_segment_from_manifest(f.dir, info, std::nullopt, decls);
      segments.push_back(f.view);
      for (const auto& m : items_of(*f.view, k)) items.push_back(m);
    }
  }
  NodeSidecarJobOutput run() { return Job(segments, items, tmp.path() / "out", decls).run(); }
};

TEST(CompactionNodeSideTest, AnInputWithoutAUsableSidecarMakesTheIndexDerivedAgain) {
  const auto h = [](int64_t v) { return equality_value_hash(i(v)); };
  {
    SCOPED_TRACE("missing in the second input");
    // An input that has no sidecar leads to deriving the index from the records without a rebuild
    // reason; a refused or damaged one, as in the next two blocks, must be reported with its
    // reason.
    ThreeInputs s(1);
    const NodeSidecarJobOutput out = s.run();
    EXPECT_TRUE(out.equality_rebuild_reasons.empty());
    EXPECT_TRUE(out.range_rebuild_reasons.empty());
    EXPECT_EQ(equality_of(payload_of(s.tmp.path() / "out" / path_of(out.component_records[0]))),
              (EqualityEntries{{h(1), {1}}, {h(2), {2}}, {h(3), {3}}}));
    EXPECT_EQ(out.range_stats.at(0).total_entries, 3u);
    EXPECT_EQ(sidecar_state(*s.segments[1], 7, Entity::NodeProperty, Kind::Equality), SidecarState::Missing);
  }
  {
    SCOPED_TRACE("refused in the second input");
    ThreeInputs s;
    // Changes the status held by the open view and leaves the file alone. A reopen here would
    // build a new view and lose the change.
    set_component_status(s.segments[1]->components, ComponentKey::of(ComponentKind::NodePropertyEqualityIndex, 7),
                         {ComponentAvailability::State::Unsupported, "r"});
    const NodeSidecarJobOutput out = s.run();
    // The reason given above is passed on unchanged for index 7, and the range index is not
    // affected.
    EXPECT_EQ(out.equality_rebuild_reasons, (std::vector<SidecarRebuildReason>{{7, "r"}}));
    EXPECT_TRUE(out.range_rebuild_reasons.empty());
  }
  {
    SCOPED_TRACE("range entries out of order in the first input");
    ThreeInputs s;
    const NumericRangeSortKey k1 = *encode_numeric_range_key(i(1));
    const NumericRangeSortKey k2 = *encode_numeric_range_key(i(2));
    // Lists node 1 twice, with the key for 2 before the key for 1, so the entries break the
    // ascending order. The reopen after it is what makes the job see this file.
    publish_node_range_sidecar(s.inputs[0].dir, s.decls[1], RangeEntries{{k2, 1}, {k1, 1}});
    s.reopen();
    const NodeSidecarJobOutput out = s.run();
    ASSERT_EQ(out.range_rebuild_reasons.size(), 1u);
    EXPECT_EQ(out.range_rebuild_reasons[0].index_id, 8u);
    EXPECT_TRUE(out.range_rebuild_reasons[0].reason.starts_with("corrupt record: "))
        << out.range_rebuild_reasons[0].reason;
    // Derived from the records: node 1 at its real value.
    const RangeEntries got = range_of(payload_of(s.tmp.path() / "out" / path_of(out.component_records[1])));
    // One entry per node: the false entry for node 1 at value 2 must not reach the output.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (RangeEntry{k1, 1}));
  }
}

TEST(CompactionNodeSideTest, AnEqualitySidecarDamagedInsideFailsTheJobAndIsMarked) {
  // A damaged range sidecar is replaced by deriving the index again, but damage found inside an
  // equality sidecar during carry-over ends the job with an error.
  ThreeInputs s;
  // A sound header over ids out of order: the load passes, the full check of carry-over not.
  publish_node_equality_sidecar(s.inputs[2].dir, s.decls[0],
                                EqualityEntries{{equality_value_hash(i(3)), {3, 1}}});
  s.reopen();
  const EngineError e = error_of([&] { s.run(); });
  EXPECT_EQ(e.kind(), EngineErrorKind::CorruptRecord);
  EXPECT_NE(e.message().find("secondary equality sidecar"), std::string::npos) << e.message();
  // The failure stays recorded on the input view, which outlives the failed job: the sidecar no
  // longer counts as available, and its component status names the corruption.
  EXPECT_EQ(sidecar_state(*s.segments[2], 7, Entity::NodeProperty, Kind::Equality),
            SidecarState::Unavailable);
  EXPECT_EQ(component_status(s.segments[2]->components,
                             ComponentKey::of(ComponentKind::NodePropertyEqualityIndex, 7))
                .state,
            ComponentAvailability::State::CorruptIdentity);
}

}  // namespace
}  // namespace quarvelle
