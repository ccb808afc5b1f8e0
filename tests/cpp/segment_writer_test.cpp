// The flush build of a segment: record, metadata and index components, vector components and
// files, the degree sidecar, and the build directory's path to its final name.
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <tuple>

#include "memtable/memtable.h"
#include "memtable/memtable_apply.h"
#include "segment/component_file.h"
#include "segment/edge_index_components.h"
#include "segment/node_index_components.h"
#include "segment/packed_container.h"
#include "segment/segment_writer.h"
#include "segment/vector_components.h"
#include "record_table_writers.h"
#include "test_support.h"
#include "util/fs.h"

namespace quarvelle {
namespace {

using test_support::from_hex;
using test_support::TempDir;
using test_support::to_hex;

// --- helpers ---

NodeRecord node(uint64_t id, std::vector<uint32_t> labels, std::string key, int64_t updated_at = 0) {
  // Both timestamps come from one argument, so a test that needs created_at to differ from
  // updated_at must set it on the returned record.
  NodeRecord n;
  n.id = id;
  // The unchecked constructor takes the labels as they are, so a caller passes them in ascending
  // order, as {2, 5} for node 30.
  n.labels = NodeLabelSet::from_sorted_unchecked(labels);
  n.key = std::move(key);
  n.created_at = updated_at;
  n.updated_at = updated_at;
  n.weight = 1.0f;
  return n;
}

EdgeRecord edge(uint64_t id, uint64_t from, uint64_t to, uint32_t label, float weight = 1.0f) {
  EdgeRecord e;
  e.id = id;
  e.from = from;
  e.to = to;
  e.label_id = label;
  e.weight = weight;
  return e;
}

// A frozen memtable made of the ops, applied at sequences 1, 2, ...
std::shared_ptr<Memtable> memtable_of(std::vector<WalOp> ops) {
  auto m = new_memtable();
  uint64_t seq = 0;
  // The pre-increment gives the first op sequence 1. Tests that spell out tombstone bytes depend
  // on this: a delete that stands fifth in the list is stored with sequence 5.
  for (auto& op : ops) memtable_apply_op(*m, std::move(op), ++seq);
  return m;
}

// Collects the live records of the memtable and hands over the memtable itself as well, because
// tombstones have no live record to come from. The default id 7 is repeated as a literal where
// tests recompute identities and headers, so change them together.
FlushBuildInput input_of(const std::shared_ptr<Memtable>& m, const std::filesystem::path& dir,
                         uint64_t segment_id = 7) {
  const FlushLiveRecords live = collect_flush_live_records(*m);
  FlushBuildInput in;
  in.segment_dir = dir;
  in.segment_id = segment_id;
  in.node_map = live.nodes;
  in.edge_map = live.edges;
  in.frozen_memtable = m;
  // An empty list still produces degree_delta.dat, as the directory listing in
  // BuildsThroughTheTemporaryNameAndRenamesIntoPlace shows.
  in.degree_deltas = std::vector<DegreeDeltaEntry>{};
  return in;
}

ByteBuffer file_bytes(const std::filesystem::path& path) {
  const std::string s = read_whole_file(path, 1ull << 32);
  return ByteBuffer(s.begin(), s.end());
}

// Returns a reference into the caller's records, which must outlive it. A missing kind throws, so
// a test stops there instead of reading a wrong record; use has_record to test for absence.
const ComponentRecord& record_of(std::span<const ComponentRecord> records, ComponentKind kind) {
  for (const auto& r : records) {
    if (r.kind == kind) return r;
  }
  throw std::runtime_error(std::string("no record of ") + std::string(component_kind_name(kind)));
}

bool has_record(std::span<const ComponentRecord> records, ComponentKind kind) {
  return std::any_of(records.begin(), records.end(), [&](const auto& r) { return r.kind == kind; });
}

// The payload of a record of a finished build: a packed range of "segment.core" or the file
// behind its identity header.
ByteBuffer payload_of(const std::filesystem::path& dir, const ComponentRecord& r) {
  // Offsets of packed ranges count from the end of the container's identity header, not from the
  // start of the file. A range with offset 16 and length 56 is read from kIdentityHeaderSize + 16
  // onwards.
  if (const auto* p = std::get_if<PackedRange>(&r.handle)) {
    const ByteBuffer core = file_bytes(dir / kPackedCoreFileName);
    const auto at = core.begin() + static_cast<ptrdiff_t>(kIdentityHeaderSize + p->offset);
    return ByteBuffer(at, at + static_cast<ptrdiff_t>(p->len));
  }
  const auto& f = std::get<ExternalFile>(r.handle);
  const ByteBuffer bytes = file_bytes(dir / f.relative_path);
  // The payload must reach exactly to the end of the file. Without this check trailing bytes would
  // slip into the returned payload, which is cut at its start only.
  EXPECT_EQ(bytes.size(), f.payload_offset + f.payload_len);
  return ByteBuffer(bytes.begin() + static_cast<ptrdiff_t>(f.payload_offset), bytes.end());
}

template <typename T>
T read_le(const ByteBuffer& b, size_t at) {
  // Copying through memcpy lets a test read at an offset that is not aligned for T. The caller
  // keeps at + sizeof(T) inside the buffer.
  T v;
  std::memcpy(&v, b.data() + at, sizeof(T));
  return v;
}

// Appends components with `write` to a fresh container and returns the finished records.
template <typename F>
std::vector<ComponentRecord> packed_with(const std::filesystem::path& dir, F&& write) {
  // The callback may append but must not finish the container: the writer is moved into the
  // finishing call right after it. The returned list follows the order of the appends and ends
  // with a record of the container itself, which a test comparing the whole list has to drop.
  SegmentCoreWriter core = open_segment_core_writer(dir, 1);
  write(core);
  return write_packed_segment_container(std::move(core));
}

// Runs f and hands back the EngineError it throws, so that kind and message can be checked
// separately. Exceptions of other types pass through and fail the test by themselves.
EngineError error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const EngineError& e) {
    return e;
  }
  // Reaching this point means f returned normally. The failure is recorded without ending the
  // test, and the error returned below merely lets the caller's next checks run.
  ADD_FAILURE() << "no error";
  return EngineError::invalid_operation("none");
}

// --- the core components ---

TEST(FlushSegmentTest, DeletionsOnlyMemtable) {
  TempDir tmp;
  // Node 9 and edge 2 are created and deleted; node 4 is deleted without ever being written here.
  auto m = memtable_of({node(9, {1}, "a"), edge(2, 9, 9, 1), DeleteEdgeOp{2, 50},
                        DeleteNodeOp{9, 60}, DeleteNodeOp{4, 70}});
  const FlushBuildOutput out = flush_segment(input_of(m, tmp.path()));
  const auto& records = out.component_records;

  const std::array kinds = {ComponentKind::NodeRecords, ComponentKind::EdgeRecords,
                            ComponentKind::NodeMetadata, ComponentKind::EdgeMetadata,
                            ComponentKind::Tombstones};
  // The payloads lie back to back in the order of kinds: 0 + 8 = 8, 8 + 8 = 16, 16 + 56 = 72, 72 +
  // 8 = 80. A change in the size of one component moves the offsets of those after it.
  const std::array<uint64_t, 5> offsets = {0, 8, 16, 72, 80};
  // Three of the tables hold just an 8-byte zero count, while node metadata has 48 more bytes even
  // without nodes. Tombstones are an 8-byte count and 25 bytes per entry: one for the entity, then
  // eight each for id, deletion time and sequence.
  const std::array<uint64_t, 5> lengths = {8, 8, 56, 8, 8 + 3 * 25};
  for (size_t i = 0; i < kinds.size(); ++i) {
    const auto& range = std::get<PackedRange>(record_of(records, kinds[i]).handle);
    EXPECT_EQ(range.offset, offsets[i]) << component_kind_name(kinds[i]);
    EXPECT_EQ(range.len, lengths[i]) << component_kind_name(kinds[i]);
  }
  // With no live node there is no vector to describe, so the vector metadata is left out
  // altogether instead of being written with a zero count.
  EXPECT_FALSE(has_record(records, ComponentKind::NodeVectorMetadata));

  const ByteBuffer meta = payload_of(tmp.path(), record_of(records, ComponentKind::NodeMetadata));
  EXPECT_EQ(to_hex(meta),
            "0000000000000000" "3000" "0800" "00000000" "3000000000000000" "3000000000000000"
            "3800000000000000" "0000000000000000" "0000000000000000");

  // Node entries first (ascending id), then the edge entry, whatever the ids.
  const ByteBuffer tomb = payload_of(tmp.path(), record_of(records, ComponentKind::Tombstones));
  EXPECT_EQ(read_le<uint64_t>(tomb, 0), 3u);
  // The first entry reads as node 4, time 0x46 = 70, sequence 5, since its delete is the fifth op.
  // Node 9 follows with 60 and 4, and edge 2 with 50 and 3. Edge 2 comes last although its id is
  // the smallest.
  EXPECT_EQ(to_hex(ByteSpan(tomb).subspan(8)),
            "00" "0400000000000000" "4600000000000000" "0500000000000000"
            "00" "0900000000000000" "3c00000000000000" "0400000000000000"
            "01" "0200000000000000" "3200000000000000" "0300000000000000");

  // The five core records enter the identity, and nothing else does here.
  std::vector<ComponentRecord> core_five;
  for (auto kind : kinds) core_five.push_back(record_of(records, kind));
  // The two zeros are the live node and edge counts. Records that were created and deleted again
  // in the same memtable do not count.
  EXPECT_EQ(out.identity, segment_data_id(7, 0, 0, core_five));
}

TEST(FlushSegmentTest, RecordTablesMatchTheTableEncodersAndFollowIdOrder) {
  TempDir tmp;
  NodeRecord n30 = node(30, {2, 5}, "k30", 300);
  n30.props.insert_or_assign("x", PropValue::integer(1));
  // The ops bring the nodes in the order 30, 10, 20 and the edges as 8, 5, so tables written in
  // arrival order would differ from the expected ones, which are encoded in ascending id order.
  auto m = memtable_of({n30, node(10, {5}, "k10", 100), node(20, {2}, "k20", -5),
                        DeleteNodeOp{20, 7}, node(20, {2}, "k20b", 200),  // deleted, then live again
                        edge(8, 10, 30, 3), edge(5, 30, 10, 3, -2.0f)});
  const FlushBuildInput in = input_of(m, tmp.path());
  const FlushBuildOutput out = flush_segment(in);
  const auto& records = out.component_records;

  std::vector<NodeRecord> nodes;
  for (uint64_t id : {10, 20, 30}) nodes.push_back(in.node_map->at(id));
  std::vector<EdgeRecord> edges;
  for (uint64_t id : {5, 8}) edges.push_back(in.edge_map->at(id));
  const RecordTablePayloads node_tables = encode_node_tables(nodes);
  const RecordTablePayloads edge_tables = encode_edge_tables(edges);
  // Comparing with the table encoders keeps the byte layout out of this test. It checks which
  // records enter the tables, in which version and in which order, so node 20 must appear with key
  // "k20b".
  EXPECT_EQ(payload_of(tmp.path(), record_of(records, ComponentKind::NodeRecords)), node_tables.records);
  EXPECT_EQ(payload_of(tmp.path(), record_of(records, ComponentKind::NodeMetadata)), node_tables.metadata);
  EXPECT_EQ(payload_of(tmp.path(), record_of(records, ComponentKind::EdgeRecords)), edge_tables.records);
  EXPECT_EQ(payload_of(tmp.path(), record_of(records, ComponentKind::EdgeMetadata)), edge_tables.metadata);
  // Node 20 lives again, so it is not a tombstone.
  const ByteBuffer tomb = payload_of(tmp.path(), record_of(records, ComponentKind::Tombstones));
  // Eight zero bytes are the entry count alone. A delete that a later write overrides leaves no
  // trace here.
  EXPECT_EQ(tomb, from_hex("0000000000000000"));
}

// The flush reads the edges in place as rows instead of copying them into a map, and digests
// the large components beside the container's stream: the files must be those of the copied
// map, and every packed digest that of its bytes. Enough edges that the record table spans
// several chunks of the digest's stream.
TEST(FlushSegmentTest, EdgeRowsReadInPlaceWriteTheBytesOfTheCopiedMap) {
  std::vector<WalOp> ops;
  for (uint64_t id = 1; id <= 50; ++id) ops.push_back(node(id, {1}, "k" + std::to_string(id)));
  for (uint64_t id = 1; id <= 20000; ++id) {
    // The modulo terms keep both endpoints within 1 to 50, the ids of the nodes above, and the
    // labels within 2 to 4. Edge 50, for example, runs from node 1 to node 1 with label 4.
    EdgeRecord e = edge(id, 1 + id % 50, 1 + (id * 7) % 50, 2 + id % 3, 0.5f);
    // Lengths from 100 to 116 bytes and changing letters make neighbouring records differ in size
    // and content, so a row read at a wrong position would change the output bytes.
    e.props.insert_or_assign("text", PropValue::string(std::string(100 + id % 17, 'a' + id % 26)));
    e.valid_from = static_cast<int64_t>(id);
    ops.push_back(std::move(e));
  }
  ops.push_back(DeleteEdgeOp{17, 5});
  ops.push_back(edge(18, 3, 4, 2, 2.0f));  // a newer version without properties
  auto m = memtable_of(std::move(ops));

  TempDir copied;
  TempDir in_place;
  // Both inputs keep the default segment id. The id goes into the identity, so different ids would
  // make the comparison of the two builds below meaningless.
  const FlushBuildInput map_input = input_of(m, copied.path());
  const FlushBuildOutput from_map = flush_segment(map_input);
  FlushBuildInput row_input = input_of(m, in_place.path());
  const FlushLiveRows rows = collect_flush_live_rows(*m);
  // Deleting edge 17 takes one away from 20000. Writing edge 18 again replaces its earlier version
  // and leaves the count as it is.
  ASSERT_EQ(rows.edges->size(), 19999u);
  // input_of has filled the map, so it is replaced by an empty one. The count of 19999 below can
  // then come from the rows alone.
  row_input.edge_map = std::make_shared<const FlushEdgeMap>();
  row_input.edge_rows = rows.edges;
  EXPECT_EQ(flush_input_edge_count(row_input), 19999u);
  const FlushBuildOutput from_rows = flush_segment(row_input);

  // Equal records cover kinds, order, placement and digests. The loop below then compares the
  // files byte by byte, since two builds could also agree on a digest that was not computed from
  // what was written.
  EXPECT_EQ(from_rows.component_records, from_map.component_records);
  EXPECT_EQ(from_rows.identity, from_map.identity);
  for (const auto& entry : std::filesystem::directory_iterator(copied.path())) {
    EXPECT_EQ(file_bytes(in_place.path() / entry.path().filename()), file_bytes(entry.path()))
        << entry.path().filename();
  }
  // The digest covers the payload without any identity header, so it can be recomputed from the
  // slice that payload_of cuts out. Components in files of their own are skipped here.
  for (const auto& r : from_rows.component_records) {
    if (!std::holds_alternative<PackedRange>(r.handle)) continue;
    Sha256 hash;
    hash.update(payload_of(in_place.path(), r));
    EXPECT_EQ(r.payload_digest, hash.finish()) << component_kind_name(r.kind);
  }
}

TEST(FlushSegmentTest, EveryRecordCarriesTheIdentityTheOpenExpects) {
  TempDir tmp;
  NodeRecord a = node(1, {4}, "a");
  a.dense_vector = DenseVector{1.0f, 2.0f};
  a.sparse_vector = SparseVector{{3, 0.5f}};
  auto m = memtable_of({a, node(2, {4}, "b"), edge(3, 1, 2, 9)});
  FlushBuildInput in = input_of(m, tmp.path());
  // The deltas describe edge 3 by hand: node 1 gains one outgoing edge of weight 1.0, node 2 one
  // incoming edge of weight 1.0. The flush takes this list as input, so the test must supply it.
  in.degree_deltas = std::vector<DegreeDeltaEntry>{degree_delta_entry(1, {1, 0, 1.0, 0, 0, 0, 0}), degree_delta_entry(2, {0, 1, 0, 1.0, 0, 0, 0})};
  // The dimension 2 matches the length of node 1's dense vector, and the two HNSW parameters are
  // copied into the graph by the builder below.
  in.dense_vector_config = DenseVectorConfig{2, DenseVectorMetric::Euclidean, {4, 8}};
  FlushServices services;
  // Builds a minimal graph with one point per vector at level 0 and no neighbours. That is enough
  // for both HNSW files to be written, and it keeps the test independent of how a real graph is
  // connected.
  services.build_dense_hnsw_graph = [](std::vector<DenseVectorEntry> entries,
                                       const std::optional<DenseVectorConfig>& config)
      -> std::optional<DenseHnswGraph> {
    DenseHnswGraph g;
    g.m = config->hnsw.m;
    g.ef_construction = config->hnsw.ef_construction;
    for (const auto& e : entries) g.points.push_back({e.node_id, e.vector_offset, 0, 0, {{}}});
    return g;
  };
  const FlushBuildOutput out = flush_segment(in, services);
  const auto& records = out.component_records;
  for (ComponentKind kind :
       {ComponentKind::DegreeDelta, ComponentKind::SparsePostingIndex, ComponentKind::SparsePostings,
        ComponentKind::DenseHnswMetadata, ComponentKind::DenseHnswGraph,
        ComponentKind::NodeVectorMetadata, ComponentKind::NodeDenseVectorBlob,
        ComponentKind::NodeSparseVectorBlob, ComponentKind::EdgeValidToIndex}) {
    EXPECT_TRUE(has_record(records, kind)) << component_kind_name(kind);
  }
  // The 27 records are five core, three vector, three node index and ten edge index components,
  // the degree sidecar, two HNSW and two sparse posting files, and the container. A new component
  // kind in the flush has to be added to this sum.
  EXPECT_EQ(records.size(), 5u + 3 + 3 + 10 + 1 + 2 + 2 + 1);
  for (const auto& r : records) {
    // Works out dependencies and fingerprint afresh from the source groups, the vector
    // configuration and the finished records. A writer that forgets a dependency, or uses another
    // configuration for its fingerprint, fails here under its component's name.
    const ExpectedComponentIdentity expected = expected_component_identity(
        r.key(), out.identity.all_groups(), {}, in.dense_vector_config, records);
    EXPECT_EQ(r.dependencies, expected.dependencies) << component_kind_name(r.kind);
    EXPECT_EQ(r.build_fingerprint, expected.build_fingerprint) << component_kind_name(r.kind);
    EXPECT_EQ(r.requirement, component_contract(r.kind).requirement);
    EXPECT_EQ(r.trust_class, component_contract(r.kind).trust);
    if (std::holds_alternative<ExternalFile>(r.handle)) {
      // The identity header the open holds against the record.
      const ByteBuffer bytes = file_bytes(tmp.path() / std::get<ExternalFile>(r.handle).relative_path);
      // Parses the header found on disk and one encoded anew from the record, with segment id 7
      // from input_of. Comparing the parsed forms shows that a file and its record agree on the
      // identity.
      EXPECT_EQ(parse_component_identity_header(ByteSpan(bytes).first(kIdentityHeaderSize)),
                parse_component_identity_header(encode_component_identity_header(
                    identity_header_for(7, r))));
    }
  }
  // The vector components are inside the returned identity.
  std::vector<ComponentRecord> without_vectors;
  for (const auto& r : records) {
    if (r.kind != ComponentKind::NodeVectorMetadata && r.kind != ComponentKind::NodeDenseVectorBlob &&
        r.kind != ComponentKind::NodeSparseVectorBlob) {
      without_vectors.push_back(r);
    }
  }
  // Leaving out the three vector kinds changes the result, which shows that they take part in it.
  // The 2 and 1 are the counts of live nodes and edges.
  EXPECT_NE(out.identity, segment_data_id(7, 2, 1, without_vectors));
  // The full list can be passed with index and sidecar records in it. In DeletionsOnlyMemtable the
  // five core records alone were enough to reproduce the identity, though that flush wrote index
  // components too.
  EXPECT_EQ(out.identity, segment_data_id(7, 2, 1, records));
}

// --- the build directory ---

TEST(FlushDirectoryTest, BuildsThroughTheTemporaryNameAndRenamesIntoPlace) {
  TempDir tmp;
  const auto segments = tmp.path() / "segments";
  std::filesystem::create_directories(segments / "seg_0012.tmp");
  // This file must not survive: the listing of the finished directory below has three names and
  // left_over.dat is not among them. Building on top of an earlier attempt without clearing it
  // would carry stray files into the segment.
  write_file_synced(segments / "seg_0012.tmp" / "left_over.dat", "x");  // an earlier attempt
  auto m = memtable_of({node(1, {1}, "a"), node(2, {1}, "b"), edge(3, 1, 2, 1)});
  std::vector<std::string> stages;
  FlushServices services;
  // The hook runs before the work of the stage it names. At "rename" the manifest has therefore
  // been written, while the directory still has its temporary name.
  services.before_stage = [&](std::string_view s) {
    stages.emplace_back(s);
    if (s == "rename") {
      // Everything is in place under the temporary name, nothing under the final one.
      EXPECT_TRUE(file_exists(segments / "seg_0012.tmp" / kSegmentManifestFileName));
      EXPECT_FALSE(file_exists(segments / "seg_0012"));
    }
  };
  const FlushedSegmentDirectory built =
      build_flush_segment_directory(segments, input_of(m, {}, 12), services);
  EXPECT_EQ(built.dir, segments / "seg_0012");
  // A single entry shows that the directory was renamed and not copied, since a copy would leave
  // the temporary name next to the final one.
  EXPECT_EQ(list_directory(segments), std::vector<std::string>{"seg_0012"});
  EXPECT_EQ(list_directory(built.dir),
            (std::vector<std::string>{"degree_delta.dat", "segment.core", "segment_manifest.dat"}));
  EXPECT_EQ(stages.front(), "flush.nodes");
  EXPECT_EQ(stages.back(), "rename");

  const SegmentComponentManifest manifest = segment_manifest_path(built.dir);
  EXPECT_EQ(manifest.segment_id, 12u);
  EXPECT_EQ(manifest.node_count, 2u);
  EXPECT_EQ(manifest.edge_count, 1u);
  EXPECT_EQ(manifest.build_kind, ComponentManifestBuildKind::Flush);
  // The manifest read back from disk must agree with the output returned in memory, in the data id
  // as well as in the number of components.
  EXPECT_EQ(manifest.segment_data_id, built.output.identity.data_id);
  EXPECT_EQ(manifest.components.size(), built.output.component_records.size());
}

// The parameter is the name of the stage at which the build is made to fail.
class FlushFailureTest : public testing::TestWithParam<const char*> {};

TEST_P(FlushFailureTest, AFailedStageLeavesOnlyTheTemporaryDirectory) {
  TempDir tmp;
  // The test does not create this directory, so the build has to create the parent as well as the
  // temporary directory in it.
  const auto segments = tmp.path() / "segments";
  auto m = memtable_of({node(1, {1}, "a"), edge(3, 1, 1, 1)});
  FlushServices services;
  const std::string failing = GetParam();
  services.before_stage = [&](std::string_view s) {
    // Throwing from the hook ends the build just before the named stage does its work, so the
    // files left behind are those of the stages before it.
    if (s == failing) throw EngineError::io_from_errno(EIO);
  };
  const EngineError e = error_of([&] { build_flush_segment_directory(segments, input_of(m, {}, 3), services); });
  EXPECT_EQ(e.kind(), EngineErrorKind::IoError);
  // The final name must not appear after any of these failures, as a directory under that name
  // stands for a complete segment. The temporary one stays behind for a later attempt to replace.
  EXPECT_EQ(list_directory(segments), std::vector<std::string>{"seg_0003.tmp"});
  const auto names = list_directory(segments / "seg_0003.tmp");
  // Before the container is finished only its temporary file exists.
  const bool finished = failing == "component_manifest" || failing == "rename";
  EXPECT_EQ(std::count(names.begin(), names.end(), "segment.core.tmp"), finished ? 0 : 1) << failing;
  EXPECT_EQ(std::count(names.begin(), names.end(), "segment.core"), finished ? 1 : 0) << failing;
  EXPECT_EQ(std::count(names.begin(), names.end(), "segment_manifest.dat"), failing == "rename" ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Stages, FlushFailureTest,
                         testing::Values("flush.nodes", "flush.edge_meta", "vector_stage",
                                         "index_stage", "finish_container", "component_manifest",
                                         "rename"));

// --- node index components ---

TEST(NodeIndexTest, KeyIndexAndLabelIndexLayouts) {
  TempDir tmp;
  NodeIndexInput input;
  // The third value is the size of the encoded entry: 14 fixed bytes plus the key, so 3 + 14 = 17
  // and 5 + 14 = 19. The writer's offsets depend on it.
  input.key_entries = {{"abc", 11, 17, 3}, {"defgh", 12, 19, 3}};
  input.label_groups = {{4, {1, 2}}, {9, {3, 4, 5}}};
  input.time_entries = {{-5, 2, 8}};
  const auto records = packed_with(tmp.path(), [&](SegmentCoreWriter& core) {
    write_node_label_key_timestamp_indexes(core, SourceGroupDigests{}, input);
  });
  const ByteBuffer keys = payload_of(tmp.path(), record_of(records, ComponentKind::KeyIndex));
  // After the count comes one offset per entry. The first is 8 + 2 * 8 = 24 = 0x18, the second 24
  // + 17 = 41 = 0x29, and 41 + 19 = 60 is the end. An entry holds label, node id, a two-byte key
  // length and the key.
  EXPECT_EQ(to_hex(keys),
            "0200000000000000" "1800000000000000" "2900000000000000"
            "03000000" "0b00000000000000" "0300" "616263"
            "03000000" "0c00000000000000" "0500" "6465666768");
  EXPECT_EQ(keys.size(), 60u);
  const ByteBuffer labels = payload_of(tmp.path(), record_of(records, ComponentKind::NodeLabelIndex));
  // Each directory entry has 16 bytes: label, offset and count. The ids thus start at 8 + 2 * 16 =
  // 40 = 0x28, the second group at 40 + 2 * 8 = 56 = 0x38, and the payload ends at 56 + 3 * 8 =
  // 80.
  EXPECT_EQ(to_hex(labels),
            "0200000000000000"
            "04000000" "2800000000000000" "02000000"
            "09000000" "3800000000000000" "03000000"
            "0100000000000000" "0200000000000000"
            "0300000000000000" "0400000000000000" "0500000000000000");
  EXPECT_EQ(labels.size(), 80u);
  const ByteBuffer times = payload_of(tmp.path(), record_of(records, ComponentKind::TimestampIndex));
  // On disk the label precedes the time, although the entry in memory starts with the time. The
  // time -5 is stored as a plain two's complement value, so its bytes do not sort in time order.
  EXPECT_EQ(to_hex(times), "0100000000000000" "02000000" "fbffffffffffffff" "0800000000000000");
}

TEST(NodeIndexTest, EmptySegmentStillGetsAllIndexComponents) {
  TempDir tmp;
  // The delete leaves a tombstone but no live record, so the flush runs with empty node and edge
  // maps.
  auto m = memtable_of({DeleteNodeOp{1, 1}});
  const FlushBuildOutput out = flush_segment(input_of(m, tmp.path()));
  for (ComponentKind kind : {ComponentKind::KeyIndex, ComponentKind::NodeLabelIndex,
                             ComponentKind::TimestampIndex, ComponentKind::EdgeLabelIndex,
                             ComponentKind::EdgeTripleIndex, ComponentKind::AdjOutIndex,
                             ComponentKind::AdjInIndex, ComponentKind::EdgeWeightIndex,
                             ComponentKind::EdgeUpdatedAtIndex, ComponentKind::EdgeValidFromIndex,
                             ComponentKind::EdgeValidToIndex}) {
    // An empty index is still a component with a zero count of eight bytes, so a reader finds it
    // and sees no entries instead of meeting a missing component.
    EXPECT_EQ(payload_of(tmp.path(), record_of(out.component_records, kind)), ByteBuffer(8, 0))
        << component_kind_name(kind);
  }
  // The postings carry no count of their own, as the index entries hold offset and count. Without
  // edges their payload is therefore zero bytes long, unlike the indexes above.
  EXPECT_EQ(record_of(out.component_records, ComponentKind::AdjOutPostings).payload_len, 0u);
  EXPECT_EQ(record_of(out.component_records, ComponentKind::AdjInPostings).payload_len, 0u);
}

TEST(NodeIndexTest, KeyEntriesAreOrderedAndCheckedForUniqueness) {
  FlushNodeMap nodes;
  // Node 3 has two labels and must yield two entries, one under each. The ids run against the key
  // order within label 5, so sorting by id would give a different result.
  for (auto n : {node(1, {5}, "b"), node(2, {5}, "ab"), node(3, {5, 6}, "a"), node(4, {6}, "b")}) {
    nodes.emplace(n.id, n);
  }
  std::vector<std::tuple<uint32_t, std::string, uint64_t>> got;
  for (const auto& e : collect_node_key_entries(nodes)) {
    got.emplace_back(e.label_id, std::string(e.key), e.node_id);
    EXPECT_EQ(e.entry_size, 14 + e.key.size());
  }
  // Entries are ordered by label and then by key, with a prefix first: "a", "ab", "b". The same
  // key under labels 5 and 6 is no duplicate, because uniqueness holds within one label.
  EXPECT_EQ(got, (std::vector<std::tuple<uint32_t, std::string, uint64_t>>{
                     {5, "a", 3}, {5, "ab", 2}, {5, "b", 1}, {6, "a", 3}, {6, "b", 4}}));

  struct Case {
    std::string key;
    EngineErrorKind kind;
    std::string message;
  };
  // The byte 0xff cannot occur in UTF-8, so the message shows a fixed text in its place. The key
  // is still compared by its bytes, which is why the duplicate is found.
  for (const Case& c : {Case{"a", EngineErrorKind::InvalidOperation,
                             "duplicate live node key membership for label 5 and key 'a'"},
                        Case{"\xff", EngineErrorKind::InvalidOperation,
                             "duplicate live node key membership for label 5 and key '<invalid utf8>'"}}) {
    FlushNodeMap dup;
    dup.emplace(1, node(1, {5}, c.key));
    dup.emplace(2, node(2, {5}, c.key));
    const EngineError e = error_of([&] { collect_node_key_entries(dup); });
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.message(), c.message);
  }

  FlushNodeMap longest;
  // The key length is stored in two bytes, so 65535 is the largest that fits. At 65536 the stored
  // length would wrap to 0, hence the refusal instead of a truncated field.
  longest.emplace(1, node(1, {5}, std::string(65535, 'k')));
  EXPECT_EQ(collect_node_key_entries(longest).size(), 1u);
  longest.emplace(2, node(2, {5}, std::string(65536, 'k')));
  const EngineError e = error_of([&] { collect_node_key_entries(longest); });
  EXPECT_EQ(e.kind(), EngineErrorKind::SerializationError);
  EXPECT_EQ(e.message(), "node key exceeds maximum length of 65535 bytes");
}

TEST(NodeIndexTest, OverlongKeyFailsTheBuildAndLeavesTheTemporaryContainer) {
  TempDir tmp;
  auto m = memtable_of({node(1, {1}, std::string(65536, 'k'))});
  const EngineError e = error_of([&] { flush_segment(input_of(m, tmp.path())); });
  EXPECT_EQ(e.kind(), EngineErrorKind::SerializationError);
  EXPECT_EQ(e.message(), "node key exceeds maximum length of 65535 bytes");
  // The error leaves the container under its temporary name, so segment.core never appears for a
  // failed build. No file of another component has been created at this point either.
  EXPECT_EQ(list_directory(tmp.path()), std::vector<std::string>{"segment.core.tmp"});
}

TEST(NodeIndexTest, SnapshotsKeepOnlyPresentMemberships) {
  // Node 1 moves from label 3 to label 7; node 2 is deleted; node 4 has labels 3 and 7.
  auto m = memtable_of({node(1, {3}, "a", 10), node(2, {3}, "b", 20), node(4, {3, 7}, "d", -1),
                        node(1, {7}, "a", 15), DeleteNodeOp{2, 30}});
  // Node 1 must vanish from label 3 when its newer version names label 7 alone. Within a group the
  // ids ascend, so {1, 4} comes out although node 1 entered label 7 last.
  EXPECT_EQ(snapshot_node_label_groups(*m),
            (std::vector<LabelGroup>{{3, {4}}, {7, {1, 4}}}));
  // Node 4 gives one entry for each of its labels, both with its time -1. Node 1 appears with the
  // time 15 of its newer version, not with 10.
  EXPECT_EQ(snapshot_node_time_entries(*m),
            (LargeVector<TimeIndexEntry>{{-1, 3, 4}, {-1, 7, 4}, {15, 7, 1}}));
}

// --- edge index components ---

TEST(EdgeIndexTest, WeightKeys) {
  struct Case {
    float weight;
    uint32_t key;
  };
  // The key makes unsigned comparison follow numeric order. Positive weights get the sign bit set:
  // 1.0f is 0x3F800000 and becomes 0xBF800000. Negative ones have all bits inverted: -1.0f is
  // 0xBF800000 and becomes 0x407FFFFF. Inverting -0.0f would give 0x7FFFFFFF, so it must be
  // treated as 0.0f to share its key.
  for (const Case& c : {Case{0.0f, 0x80000000u}, Case{-0.0f, 0x80000000u}, Case{1.0f, 0xBF800000u},
                        Case{-1.0f, 0x407FFFFFu}}) {
    EXPECT_EQ(edge_weight_sort_key(c.weight), c.key) << c.weight;
  }
}

TEST(EdgeIndexTest, AdjacencyBytesAndVarints) {
  TempDir tmp;
  AdjacencyGroups out;
  // A posting lists edge id, neighbour, valid_from, weight and valid_to. The last one has values
  // chosen to need longer varints: 300 takes two bytes and -1 takes ten.
  out.postings = {{5, 3, 0, 1.0f, kOpenValidTo}, {9, 3, 0, 1.0f, kOpenValidTo},
                  {12, 300, -1, 0.5f, 1000}};
  // A group is node, label, byte offset, index of its first posting and posting count. The second
  // group starts at byte 16 because the two postings before it take 8 bytes each.
  out.groups = {{1, 2, 0, 0, 2}, {1, 4, 16, 2, 1}};
  EdgeIndexInput input;
  input.outgoing = out;
  const auto records = packed_with(tmp.path(), [&](SegmentCoreWriter& core) {
    write_edge_index_components(core, SourceGroupDigests{}, input);
  });
  const ByteBuffer postings = payload_of(tmp.path(), record_of(records, ComponentKind::AdjOutPostings));
  // Edge ids are stored as differences within a group: 5, then 9 - 5 = 4. The next group starts
  // again from zero, so 12 is stored whole as 0c. An open valid_to is 0 and others are stored plus
  // one, so 1000 becomes 1001 = e907.
  EXPECT_EQ(to_hex(postings),
            "05" "03" "0000803f" "00" "00"
            "04" "03" "0000803f" "00" "00"
            "0c" "ac02" "0000003f" "ffffffffffffffffff01" "e907");
  // An index entry has 24 bytes: node, label, offset and count. The index of the first posting is
  // not stored, as it serves the groups in memory.
  EXPECT_EQ(to_hex(payload_of(tmp.path(), record_of(records, ComponentKind::AdjOutIndex))),
            "0200000000000000"
            "0100000000000000" "02000000" "0000000000000000" "02000000"
            "0100000000000000" "04000000" "1000000000000000" "01000000");
  // The second argument is the previous edge id in the group, here 0 for the first posting. The
  // size must match what the writer emits, 1 + 2 + 4 + 10 + 2 = 19 bytes, because group offsets
  // are worked out from it.
  EXPECT_EQ(adjacency_posting_size(out.postings[2], 0), postings.size() - 16);
  // The ten components come in their fixed order.
  std::vector<ComponentKind> kinds;
  for (const auto& r : records) kinds.push_back(r.kind);
  kinds.pop_back();  // the container
  EXPECT_EQ(kinds, (std::vector<ComponentKind>{
                       ComponentKind::EdgeLabelIndex, ComponentKind::EdgeTripleIndex,
                       ComponentKind::AdjOutPostings, ComponentKind::AdjOutIndex,
                       ComponentKind::AdjInPostings, ComponentKind::AdjInIndex,
                       ComponentKind::EdgeWeightIndex, ComponentKind::EdgeUpdatedAtIndex,
                       ComponentKind::EdgeValidFromIndex, ComponentKind::EdgeValidToIndex}));
}

TEST(EdgeIndexTest, AdjacencySnapshotGroupsByNodeAndLabel) {
  EdgeRecord far = edge(40, 1, 300, 3);
  far.valid_from = -1;
  far.valid_to = 1000;
  // Node 1: edges of labels 7 and 3 (label 3 first); edge 20 moves away from node 1.
  auto m = memtable_of({edge(10, 1, 2, 7), edge(20, 1, 2, 3), edge(30, 1, 2, 7), far,
                        edge(50, 2, 1, 3), edge(20, 2, 2, 3)});
  // True selects outgoing adjacency, grouped by the from node, and false incoming, grouped by the
  // to node. Groups are ordered by node and then by label.
  const AdjacencyGroups out = snapshot_adjacency_groups(*m, true);
  ASSERT_EQ(out.groups.size(), 3u);
  // Edge 20 first left node 1 under label 3, but its newer version starts at node 2. Edge 40 is
  // therefore the single posting here.
  EXPECT_EQ(out.groups[0], (AdjacencyGroup{1, 3, 0, 0, 1}));
  // Edge 40: 1 + 2 + 4 + 10 + 2 bytes.
  EXPECT_EQ(out.groups[1], (AdjacencyGroup{1, 7, 19, 1, 2}));
  // Edges 10 and 30 take 8 bytes each: one for the id difference, one for the neighbour, four for
  // the weight and one for each end of the validity. With the 19 bytes of edge 40 the group starts
  // at 35, and three postings precede it.
  EXPECT_EQ(out.groups[2], (AdjacencyGroup{2, 3, 19 + 8 + 8, 3, 2}));
  std::vector<uint64_t> ids;
  for (const auto& p : out.postings) ids.push_back(p.edge_id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{40, 10, 30, 20, 50}));
  const AdjacencyGroups in = snapshot_adjacency_groups(*m, false);
  ASSERT_EQ(in.groups.size(), 4u);  // node 1: label 3; node 2: labels 3 and 7; node 300
  EXPECT_EQ(in.groups[0].node_id, 1u);
  EXPECT_EQ(snapshot_edge_label_groups(*m), (std::vector<LabelGroup>{{3, {20, 40, 50}}, {7, {10, 30}}}));
}

TEST(EdgeIndexTest, FieldEntriesAndTriples) {
  FlushEdgeMap edges;
  EdgeRecord a = edge(1, 5, 6, 2, 1.0f);
  a.updated_at = 10;
  EdgeRecord b = edge(2, 5, 6, 2, -0.0f);
  b.updated_at = -10;
  EdgeRecord c = edge(3, 5, 6, 2, -1.0f);
  // A NaN has no place in the weight order, so this edge is left out of the weight entries below
  // while the time and triple entries keep it.
  EdgeRecord d = edge(4, 5, 6, 2, std::nanf(""));
  EdgeRecord e = edge(9, 5, 6, 2, 0.0f);
  for (const auto& r : {a, b, c, d, e}) edges.emplace(r.id, r);
  const LargeVector<EdgeRow> rows = collect_edge_rows(edges);
  // The edges come from the rows, and the memtable passed along is empty. Entries found below can
  // thus be traced to the rows.
  const EdgeIndexInput f = collect_flush_edge_index_input(*new_memtable(), rows, false);
  // The order is label, key, edge id. Edges 2 and 9 have weights -0.0f and 0.0f and the same key,
  // so the id decides between them. Edge 3 with -1.0f sorts before both.
  EXPECT_EQ(f.weights, (LargeVector<EdgeWeightEntry>{{2, 0x407FFFFFu, 3},
                                                     {2, 0x80000000u, 2},
                                                     {2, 0x80000000u, 9},
                                                     {2, 0xBF800000u, 1}}));
  ASSERT_EQ(f.updated_at.size(), 5u);
  // The front is edge 2 with the negative time, which shows that times are compared as signed
  // numbers. The three edges with an unset time lie between it and edge 1.
  EXPECT_EQ(f.updated_at.front(), (TimeIndexEntry{-10, 2, 2}));
  EXPECT_EQ(f.updated_at.back(), (TimeIndexEntry{10, 2, 1}));
  // No edge here sets an end of validity, so all share the open value and the lowest id comes
  // first.
  EXPECT_EQ(f.valid_to.front(), (TimeIndexEntry{kOpenValidTo, 2, 1}));
  const auto& triples = f.triples;
  ASSERT_EQ(triples.size(), 5u);
  EXPECT_EQ(triples[0], (EdgeTripleEntry{5, 6, 2, 1}));
  EXPECT_EQ(triples[4], (EdgeTripleEntry{5, 6, 2, 9}));
}

// --- degree sidecar ---

DegreeDeltaEntry delta(uint64_t node_id, int64_t out = 1) {
  // The count is the outgoing delta, with the other fields zero. Passing 0 therefore gives an
  // entry that the sidecar refuses.
  return degree_delta_entry(node_id, {out, 0, 0.0, 0.0, 0, 0.0, 0});
}

TEST(DegreeSidecarTest, EmptyAndTwoBlockPayloads) {
  TempDir tmp;
  const ComponentRecord empty = write_flush_degree_sidecar(tmp.path(), 1, {}, Digest32{});
  const ByteBuffer file = file_bytes(tmp.path() / "degree_delta.dat");
  // An empty list has a payload of 36 bytes, a 32-byte header and its 4-byte checksum, and 192
  // bytes of the file precede it.
  EXPECT_EQ(file.size(), 228u);
  const ByteBuffer payload = payload_of(tmp.path(), empty);
  EXPECT_EQ(to_hex(ByteSpan(payload).first(32)),
            "515644444c543031" "01000000" "00010000" "0000000000000000" "0000000000000000");
  EXPECT_EQ(read_le<uint32_t>(payload, 32), crc32(ByteSpan(payload).first(32)));

  std::vector<DegreeDeltaEntry> entries;
  // One entry more than the 256 that fit in a block, so the second block holds a single entry.
  // Node ids are 10, 12, 14 and so on, and the negative deltas check that signs survive the
  // encoding.
  for (uint64_t i = 0; i < 257; ++i) entries.push_back(delta(10 + 2 * i, -static_cast<int64_t>(i) - 1));
  entries[3].out_weight = -2.5;
  const ByteBuffer p = encode_degree_sidecar_payload(entries);
  // The size is header and checksum with 36 bytes, 16 for each of the two blocks in the directory
  // and 64 for each entry.
  ASSERT_EQ(p.size(), 36u + 16 * 2 + 64 * 257);
  EXPECT_EQ(read_le<uint64_t>(p, 16), 257u);
  EXPECT_EQ(read_le<uint64_t>(p, 24), 2u);
  // A directory entry holds the first node id of a block and the index of its first entry. The
  // second block starts at entry 256, whose node id is 10 + 2 * 256 = 522.
  EXPECT_EQ(read_le<uint64_t>(p, 32), 10u);
  EXPECT_EQ(read_le<uint64_t>(p, 40), 0u);
  EXPECT_EQ(read_le<uint64_t>(p, 48), 10u + 2 * 256);
  EXPECT_EQ(read_le<uint64_t>(p, 56), 256u);
  // Entries begin after the header and two directory entries, at 32 + 2 * 16 = 64. Entry 3 is node
  // 10 + 2 * 3 = 16 with the delta -3 - 1 = -4.
  const size_t e3 = 64 + 64 * 3;
  EXPECT_EQ(read_le<uint64_t>(p, e3), 16u);
  EXPECT_EQ(read_le<int64_t>(p, e3 + 8), -4);
  EXPECT_EQ(read_le<double>(p, e3 + 24), -2.5);
  // The checksum is the last field and covers all bytes before it, directory and entries included.
  EXPECT_EQ(read_le<uint32_t>(p, p.size() - 4), crc32(ByteSpan(p).first(p.size() - 4)));
  // Exactly 256 entries fill one block, and no empty second block may follow.
  EXPECT_EQ(encode_degree_sidecar_payload(std::vector(entries.begin(), entries.begin() + 256)).size(),
            36u + 16 + 64 * 256);
}

TEST(DegreeSidecarTest, RefusedLists) {
  const std::string zero = "sorted degree sidecar entries must not include zero deltas";
  const std::string order = "sorted degree sidecar entries must be strictly ordered by node id";
  // A negative zero counts as zero, so an entry made of zeros of either sign is refused. Comparing
  // raw bytes would let it pass.
  DegreeDeltaEntry signed_zeros = degree_delta_entry(1, {0, 0, -0.0, 0.0, 0, 0.0, 0});
  // NaN does not compare equal to zero, so this entry counts as a change and is accepted.
  DegreeDeltaEntry nan = degree_delta_entry(2, {0, 0, 0.0, std::nan(""), 0, 0.0, 0});
  struct Case {
    std::vector<DegreeDeltaEntry> entries;
    std::optional<std::string> message;
  };
  // The pair delta(5), delta(3, 0) breaks both rules and must report the zero, which fixes the
  // order of the two checks. Equal node ids are refused like descending ones.
  for (const Case& c : {Case{{signed_zeros}, zero}, Case{{nan}, std::nullopt},
                        Case{{delta(5), delta(5)}, order}, Case{{delta(7), delta(5)}, order},
                        Case{{delta(5), delta(3, 0)}, zero}, Case{{delta(1), delta(2)}, std::nullopt}}) {
    EXPECT_EQ(test_support::invalid_operation_of([&] { encode_degree_sidecar_payload(c.entries); }),
              c.message);
  }
  // The file is created before the check, and stays unfinished.
  TempDir tmp;
  EXPECT_TRUE(test_support::invalid_operation_of([&] {
    write_flush_degree_sidecar(tmp.path(), 1, std::vector{signed_zeros}, Digest32{});
  }));
  EXPECT_TRUE(file_exists(tmp.path() / "degree_delta.dat"));
}

// --- vectors ---

TEST(VectorComponentsTest, RowsAndBlobs) {
  TempDir tmp;
  FlushNodeMap nodes;
  NodeRecord a = node(1, {1}, "a");
  a.dense_vector = DenseVector{1.0f, 2.0f};
  NodeRecord b = node(2, {1}, "b");  // no vectors
  NodeRecord c = node(3, {1}, "c");
  c.dense_vector = DenseVector{3.0f, 4.0f};
  c.sparse_vector = SparseVector{{7, 0.25f}, {9, 1.0f}};
  for (const auto& n : {a, b, c}) nodes.emplace(n.id, n);
  // The directory fixes which nodes get a row and in what order. The two other fields stay zero,
  // as this test needs only the ids.
  const std::vector<RecordDirectoryEntry> dir = {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
  NodeVectorComponents out;
  const auto records = packed_with(tmp.path(), [&](SegmentCoreWriter& core) {
    out = write_node_vector_components(core, dir, nodes, Digest32{});
  });
  ASSERT_EQ(out.records.size(), 3u);
  const ByteBuffer meta = payload_of(tmp.path(), record_of(records, ComponentKind::NodeVectorMetadata));
  // Each node has a 28-byte row: flags, then offset and length of the dense and of the sparse
  // vector. Bit 1 of the flags' value means dense and 2 means sparse, so node 3 has 3. Node 2
  // keeps an all-zero row, so rows stay parallel to the directory.
  EXPECT_EQ(to_hex(meta),
            "0300000000000000"
            "01000000" "0000000000000000" "02000000" "0000000000000000" "00000000"
            "00000000" "0000000000000000" "00000000" "0000000000000000" "00000000"
            "03000000" "0800000000000000" "02000000" "0000000000000000" "02000000");
  EXPECT_EQ(payload_of(tmp.path(), record_of(records, ComponentKind::NodeDenseVectorBlob)).size(), 16u);
  // The sparse blob holds pairs of dimension and weight, 8 bytes each. Node 3's row counts pairs,
  // not bytes, and so says 2.
  EXPECT_EQ(to_hex(payload_of(tmp.path(), record_of(records, ComponentKind::NodeSparseVectorBlob))),
            "07000000" "0000803e" "09000000" "0000803f");
  ASSERT_EQ(out.dense_vectors.size(), 2u);
  EXPECT_EQ(out.dense_vectors[1].node_id, 3u);
  // Offsets are in bytes, so node 3 starts after the two floats of node 1. Node 2 takes no space
  // in the blob.
  EXPECT_EQ(out.dense_vectors[1].vector_offset, 8u);

  // Sparse only: no dense blob. No vectors at all: nothing.
  TempDir tmp2;
  nodes.erase(1);
  nodes.at(3).dense_vector.reset();
  const auto sparse_only = packed_with(tmp2.path(), [&](SegmentCoreWriter& core) {
    // The first directory entry is skipped because node 1 has just been erased from the map, and
    // each listed node must be found there.
    out = write_node_vector_components(core, std::span(dir).subspan(1), nodes, Digest32{});
  });
  EXPECT_TRUE(has_record(sparse_only, ComponentKind::NodeSparseVectorBlob));
  EXPECT_FALSE(has_record(sparse_only, ComponentKind::NodeDenseVectorBlob));
  nodes.at(3).sparse_vector.reset();
  TempDir tmp3;
  packed_with(tmp3.path(), [&](SegmentCoreWriter& core) {
    EXPECT_TRUE(write_node_vector_components(core, std::span(dir).subspan(1), nodes, Digest32{})
                    .records.empty());
    // The full directory still names node 1. The mismatch is an error, since silently dropping a
    // row would shift the rows of the nodes after it.
    const EngineError e = error_of([&] { write_node_vector_components(core, dir, nodes, Digest32{}); });
    EXPECT_EQ(e.message(), "node 1 not found for vector source");
  });
}

// The flush starts the dense graph from the nodes before the vector components are written: the
// list it builds from must be the components' own, blob offsets included, whatever the nodes
// hold (no vector, an empty one, lengths that differ, a sparse one only).
TEST(VectorComponentsTest, DenseEntriesMatchTheComponentsList) {
  FlushNodeMap nodes;
  const std::vector<std::optional<DenseVector>> dense = {
      DenseVector{1.0f, 2.0f, 3.0f}, std::nullopt, DenseVector{}, DenseVector{-0.0f},
      std::nullopt, DenseVector{5.0f, 6.0f}};
  std::vector<RecordDirectoryEntry> dir;
  for (uint64_t id = 1; id <= dense.size(); ++id) {
    NodeRecord n = node(id, {1}, "k" + std::to_string(id));
    n.dense_vector = dense[id - 1];
    if (id == 5) n.sparse_vector = SparseVector{{3, 1.0f}};
    nodes.emplace(id, n);
    dir.push_back({id, 0, 0});
  }
  // Copies the values out of each entry, so that two lists are compared by content, not by where
  // their vectors are stored.
  const auto entries_of = [](const std::vector<DenseVectorEntry>& list) {
    std::vector<std::tuple<uint64_t, std::vector<float>, uint64_t>> out;
    for (const DenseVectorEntry& e : list) out.emplace_back(e.node_id, std::vector<float>(e.values.begin(), e.values.end()), e.vector_offset);
    return out;
  };
  TempDir tmp;
  NodeVectorComponents listed;
  NodeVectorComponents unlisted;
  packed_with(tmp.path(), [&](SegmentCoreWriter& core) {
    listed = write_node_vector_components(core, dir, nodes, Digest32{});
  });
  TempDir tmp2;
  packed_with(tmp2.path(), [&](SegmentCoreWriter& core) {
    // The last argument turns off the list of entries for a caller that already has it. The
    // components themselves are written as before.
    unlisted = write_node_vector_components(core, dir, nodes, Digest32{}, false);
  });
  // Nodes 1, 3, 4 and 6 count: an empty vector is present, unlike a missing one. The three floats
  // of node 1 and the single one of node 4 put node 6 at byte 16.
  ASSERT_EQ(listed.dense_vectors.size(), 4u);
  EXPECT_EQ(entries_of(dense_vector_entries(refs_in_id_order(nodes))),
            entries_of(listed.dense_vectors));
  EXPECT_TRUE(unlisted.dense_vectors.empty());
  EXPECT_EQ(unlisted.records.size(), listed.records.size());
}

TEST(VectorComponentsTest, SparsePostingExample) {
  TempDir tmp;
  FlushNodeMap nodes;
  NodeRecord n10 = node(10, {1}, "a");
  n10.sparse_vector = SparseVector{{3, 0.5f}, {7, 1.0f}};
  NodeRecord n4 = node(4, {1}, "b");
  n4.sparse_vector = SparseVector{{3, 2.0f}};
  nodes.emplace(10, n10);
  nodes.emplace(4, n4);
  const auto records = write_flush_sparse_postings(tmp.path(), 1, nodes, SourceGroupDigests{});
  ASSERT_EQ(records.size(), 2u);
  const ByteBuffer index = payload_of(tmp.path(), records[0]);
  // A posting has 12 bytes, node id and weight, so dimension 7 starts after the two postings of
  // dimension 3 at 24 = 0x18.
  EXPECT_EQ(to_hex(index), "0200000000000000"
                           "03000000" "0000000000000000" "02000000"
                           "07000000" "1800000000000000" "01000000");
  // Within dimension 3 node 4 precedes node 10, although node 10 was added first. Postings follow
  // the node id, not the order of arrival.
  EXPECT_EQ(to_hex(payload_of(tmp.path(), records[1])),
            "0400000000000000" "00000040" "0a00000000000000" "0000003f" "0a00000000000000" "0000803f");
  EXPECT_TRUE(write_flush_sparse_postings(tmp.path(), 1, FlushNodeMap{}, {}).empty());

  SparsePostingMap dup;
  // One node may appear just once in a dimension, otherwise its weight would count twice. The
  // check runs on the map after sorting, which brings equal ids together.
  dup[4] = {{2, 1.0f}, {2, 1.0f}};
  EXPECT_EQ(error_of([&] { sort_and_check_postings(dup); }).message(),
            "sparse posting dimension 4 has duplicate node 2");
}

TEST(VectorComponentsTest, DenseHnswFileSizes) {
  TempDir tmp;
  DenseHnswGraph g;
  g.entry_point = 1;
  g.max_level = 2;
  g.m = 4;
  g.ef_construction = 8;
  // The first point has level 2 and thus three neighbour lists. Each list takes 4 bytes and 4 per
  // neighbour: 24 + 16 + 8 = 48, which is the graph offset given to the second point. Its vector
  // offset 12 is three floats of 4 bytes.
  g.points = {{5, 0, 0, 2, {{1, 2, 3, 4, 5}, {1, 2, 3}, {1}}}, {6, 12, 48, 0, {{0}}}};
  const DenseVectorConfig config{3, DenseVectorMetric::DotProduct, {4, 8}};
  const auto records = write_dense_hnsw_files(tmp.path(), 1, config, g, SourceGroupDigests{});
  ASSERT_EQ(records.size(), 2u);
  const ByteBuffer meta = payload_of(tmp.path(), records[0]);
  ASSERT_EQ(meta.size(), 36u + 32 * 2);
  EXPECT_EQ(to_hex(ByteSpan(meta).first(36)),
            "44484e57" "01000000" "0200000000000000" "01000000" "0200" "0400" "0800" "02" "00"
            "03000000" "00000000");
  // The second 32-byte point record repeats the node id 6, the vector offset 12 and the graph
  // offset 48 = 0x30, followed by level 0.
  EXPECT_EQ(to_hex(ByteSpan(meta).subspan(36 + 32)),
            "0600000000000000" "0c00000000000000" "3000000000000000" "0000" "0000" "00000000");
  const ByteBuffer graph = payload_of(tmp.path(), records[1]);
  EXPECT_EQ(graph.size(), 48u + 8);
  // A list is a two-byte neighbour count, two zero bytes and then the neighbours. The single list
  // of the second point names neighbour 0.
  EXPECT_EQ(to_hex(ByteSpan(graph).subspan(48)), "0100" "0000" "00000000");

  // Another configuration changes both files' identity.
  TempDir tmp2;
  // The graph passed is the same, so a difference in identity can come from the configuration
  // alone.
  const auto other = write_dense_hnsw_files(tmp2.path(), 1, {3, DenseVectorMetric::DotProduct, {5, 8}},
                                            g, SourceGroupDigests{});
  EXPECT_NE(other[0].dependency_digest, records[0].dependency_digest);
  EXPECT_NE(other[1].component_id, records[1].component_id);
}

// --- the index stage ---

class RecordingSidecars : public FlushPropertySidecarWriter {
 public:
  // Records the shape of each request and writes no sidecar. It returns one statistic per equality
  // index, so the test can follow the ids through to the flush output.
  PropertySidecarResult write_flush_property_sidecars(const PropertySidecarRequest& r) const override {
    calls.emplace_back(r.target, r.source_group.group, r.equality.size(), r.range.size());
    PropertySidecarResult out;
    for (const auto* d : r.equality) out.equality_index_stats.push_back({d->index_id, nullptr});
    return out;
  }
  // Mutable because the interface method is const and still has to note its calls.
  mutable std::vector<std::tuple<SecondaryIndexTarget::Entity, uint8_t, size_t, size_t>> calls;
};

TEST(IndexStageTest, DeclaredIndexesGoThroughThePropertySidecarWriter) {
  auto decl = [](uint64_t id, SecondaryIndexTarget::Entity entity, SecondaryIndexKind kind) {
    SecondaryIndexDeclaration d;
    d.index_id = id;
    d.target.entity = entity;
    d.kind = kind;
    return d;
  };
  using E = SecondaryIndexTarget::Entity;
  using IK = SecondaryIndexKind;
  const std::vector<SecondaryIndexDeclaration> declared = {
      decl(9, E::NodeProperty, IK::Equality), decl(4, E::NodeProperty, IK::Equality),
      decl(2, E::EdgeProperty, IK::Range), decl(1, E::EdgeProperty, IK::Equality)};
  // The split returns pointers into declared, which must outlive them and must not be resized.
  // Within each part the declaration order is kept, so 9 stays before 4.
  const SplitDeclaredIndexes split = split_declared_indexes(declared);
  EXPECT_EQ(split.node_equality, (std::vector{&declared[0], &declared[1]}));
  EXPECT_TRUE(split.node_range.empty());
  EXPECT_EQ(split.edge_range, (std::vector{&declared[2]}));
  EXPECT_EQ(split.edge_equality, (std::vector{&declared[3]}));

  TempDir tmp;
  auto m = memtable_of({node(1, {1}, "a")});
  FlushBuildInput in = input_of(m, tmp.path());
  in.declared_indexes = declared;
  // Without a writer the declared indexes refuse the flush.
  EXPECT_TRUE(test_support::invalid_operation_of([&] { flush_segment(in); }));

  RecordingSidecars sidecars;
  FlushServices services;
  services.property_sidecars = &sidecars;
  const FlushBuildOutput out = flush_segment(in, services);
  // Sorting makes the check independent of whether nodes or edges are handed over first.
  std::sort(sidecars.calls.begin(), sidecars.calls.end());
  // There is one request per entity, carrying its equality and range indexes together: two and
  // none for nodes, one and one for edges.
  EXPECT_EQ(sidecars.calls, (std::vector<std::tuple<E, uint8_t, size_t, size_t>>{
                                {E::NodeProperty, 2, 2, 0}, {E::EdgeProperty, 1, 1, 1}}));
  std::vector<uint64_t> ids;
  for (const auto& s : out.equality_index_stats) ids.push_back(s.index_id);
  // The statistics of both requests are merged in ascending index id, whatever the order of
  // declaration.
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 4, 9}));
}

TEST(IndexStageTest, EdgeSideErrorWinsOverTheGraphBuild) {
  TempDir tmp;
  NodeRecord a = node(1, {1}, "a");
  a.dense_vector = DenseVector{1.0f};
  auto m = memtable_of({a});
  FlushBuildInput in = input_of(m, tmp.path());
  // The ids descend, so the sidecar refuses the list while the graph builder throws as well. With
  // two failures in one flush the reported one must not vary.
  in.degree_deltas = std::vector<DegreeDeltaEntry>{delta(3), delta(2)};
  in.dense_vector_config = DenseVectorConfig{1, DenseVectorMetric::Cosine, {4, 8}};
  FlushServices services;
  services.build_dense_hnsw_graph = [](std::vector<DenseVectorEntry>, const auto&)
      -> std::optional<DenseHnswGraph> {
    throw EngineError::corrupt_record("dense HNSW graph offset overflow");
  };
  EXPECT_EQ(test_support::invalid_operation_of([&] { flush_segment(in, services); }),
            "sorted degree sidecar entries must be strictly ordered by node id");
  // With the list in order again, the failure of the graph builder has to reach the caller and not
  // be swallowed.
  in.degree_deltas = std::vector<DegreeDeltaEntry>{};
  const EngineError e = error_of([&] { flush_segment(in, services); });
  EXPECT_EQ(e.message(), "dense HNSW graph offset overflow");
  // Without a graph builder the dense vectors are still stored, and no HNSW file is written.
  const FlushBuildOutput out = flush_segment(in);
  EXPECT_TRUE(has_record(out.component_records, ComponentKind::NodeDenseVectorBlob));
  EXPECT_FALSE(has_record(out.component_records, ComponentKind::DenseHnswMetadata));
}

}  // namespace
}  // namespace quarvelle
