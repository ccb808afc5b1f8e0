// The segment reader: opening a flushed segment, the checked reads, and every read path over
// nodes, keys, labels, edges, adjacency and the degree sidecar, held against what was flushed;
// damaged files are refused or served, never read out of bounds.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

#include "core/checksum.h"
#include "core/numeric.h"
#include "core/prop_codec.h"
#include "core/sorted_search.h"
#include "memtable/memtable.h"
#include "memtable/memtable_apply.h"
#include "segment/adjacency_layout.h"
#include "segment/adjacency_reads.h"
#include "segment/compaction_inputs.h"
#include "segment/component_manifest.h"
#include "segment/edge_reads.h"
#include "segment/node_reads.h"
#include "segment/record_layout.h"
#include "segment/segment_open.h"
#include "segment/segment_writer.h"
#include "segment/vector_validation.h"
#include "test_support.h"
#include "util/fs.h"

namespace quarvelle {

// Verdicts print by their text form in failure messages.
void PrintTo(const ComponentAvailability& a, std::ostream* os) { *os << component_availability_text(a); }

namespace {

using test_support::from_hex;
using test_support::le_bytes;
using test_support::message_of;
using test_support::patch_file;
using test_support::TempDir;

// Each value derives from the id or the time, so a read can be checked without a second table:
// node(6, {2, 5}, "k6", 106) has created_at 105, updated_at 106, weight 3.0, n = 6 and s = "v6".
// Multiples of one half are exact in a float, so weights compare with ==. Pass the labels
// ascending and unique, since the set is built without a check. The sequence number is left for
// the memtable to give.
NodeRecord node(uint64_t id, std::vector<uint32_t> labels, std::string key, int64_t at) {
  NodeRecord n;
  n.id = id;
  n.labels = NodeLabelSet::from_sorted_unchecked(labels);
  n.key = std::move(key);
  n.created_at = at - 1;
  n.updated_at = at;
  n.weight = 0.5f * static_cast<float>(id);
  n.props.insert_or_assign("n", PropValue::integer(static_cast<int64_t>(id)));
  n.props.insert_or_assign("s", PropValue::string("v" + std::to_string(id)));
  return n;
}

// Ids drive every field that reads compare: edge 8 weighs 2.0, is created at 80 and updated at 81,
// and is valid from -8 with an open end, while an odd id such as 7 ends at 1000. Quarters are
// exact in a float. The negative valid_from makes the reads carry a sign through the stored form.
EdgeRecord edge(uint64_t id, uint64_t from, uint64_t to, uint32_t label) {
  EdgeRecord e;
  e.id = id;
  e.from = from;
  e.to = to;
  e.label_id = label;
  e.weight = static_cast<float>(id) / 4;
  e.created_at = 10 * static_cast<int64_t>(id);
  e.updated_at = e.created_at + 1;
  e.valid_from = -static_cast<int64_t>(id);
  e.valid_to = id % 2 == 0 ? kOpenValidTo : 1000;
  e.props.insert_or_assign("a", PropValue::integer(1));
  e.props.insert_or_assign("b", PropValue::boolean(true));
  e.props.insert_or_assign("c", PropValue::string("x"));
  return e;
}

// Property values compare by their stored bytes, which are canonical.
ByteBuffer map_bytes(const PropertyMap& map) { return encode_prop_map(map); }
// An absent value gives an empty buffer, so a read that finds nothing can be compared with a
// stored value by the same EXPECT_EQ and without a dereference.
ByteBuffer value_bytes(const std::optional<PropValue>& value) {
  ByteBuffer out;
  if (value) encode_prop_value(*value, out);
  return out;
}

// The dense vector configuration of the fixture's HNSW files.
const DenseVectorConfig kDense{2, DenseVectorMetric::Euclidean, HnswConfig{4, 8}};

// An HNSW graph of one level without neighbours: the layout the files need, nothing searchable.
std::optional<DenseHnswGraph> flat_graph(std::vector<DenseVectorEntry> entries,
                                         const std::optional<DenseVectorConfig>& config) {
  // No configuration or no dense vectors means no graph at all, not an empty one.
  if (!config || entries.empty()) return std::nullopt;
  DenseHnswGraph g;
  for (const DenseVectorEntry& e : entries) {
    // The argument is built before the push, so size() is still the index of the new point: the
    // third field runs 0, 4, 8 and so on. Every point sits on level 0 with one empty neighbour
    // list.
    g.points.push_back({e.node_id, e.vector_offset, 4 * g.points.size(), 0, {{}}});
  }
  // Both parameters are copied from the configuration because the open compares the written ones
  // with the configured ones; a different m would get the index refused.
  g.m = config->hnsw.m;
  g.ef_construction = config->hnsw.ef_construction;
  return g;
}

// A flushed segment with nodes 1..40 (some deleted), edges between them, a self-loop, vectors on
// a few nodes, sparse postings and a degree sidecar; with `with_hnsw` also the two HNSW files for
// kDense, which the segment is then opened with.
struct Fixture {
  // Declared first, so it is destroyed last, after the path and the maps that belong to the
  // segment written under it.
  TempDir tmp;
  std::filesystem::path dir;
  // What a database manifest would say about this segment. The open checks the files against it,
  // so a test can change it to provoke a mismatch, as the wrong root id case does.
  SegmentInfo info;
  // The flushed node and edge maps are kept as the expected contents. The same maps went into the
  // build, so sequence numbers and times match what the files should hold.
  std::shared_ptr<const FlushNodeMap> nodes;
  std::shared_ptr<const FlushEdgeMap> edges;
  // Handed to each open. It is set only with HNSW files, and a test may reset it afterwards to
  // open those files without a configuration.
  std::optional<DenseVectorConfig> dense;

  // The operations run in a fixed order because tests count on the sequence numbers: nodes 1 to 40
  // take 1 to 40, the 30 chain edges 41 to 70, the self-loop 71, and the three deletes 72 to 74.
  // An operation added in the middle shifts the tombstone sequence that the open test expects for
  // node 13.
  explicit Fixture(bool with_hnsw = false) {
    auto m = new_memtable();
    uint64_t seq = 0;
    // The counter goes up before each call, so the first operation gets sequence 1 and no record
    // is stored with 0, the value that a bare record decode reports.
    auto apply = [&](WalOp op) { memtable_apply_op(*m, std::move(op), ++seq); };
    // Multiples of 3 carry labels {2, 5} and the rest {5}. Label 5 therefore covers every node and
    // label 2 exactly 13 of them, 3 to 39.
    for (uint64_t id = 1; id <= 40; ++id) {
      NodeRecord n = node(id, id % 3 == 0 ? std::vector<uint32_t>{2, 5} : std::vector<uint32_t>{5},
                          "k" + std::to_string(id), 100 + static_cast<int64_t>(id));
      // Dense vectors go to 7, 14, 21, 28 and 35, sparse ones to 5, 10 and so on up to 40. Node 35
      // has both and most nodes have neither, so the vector rows mix every combination.
      if (id % 7 == 0) n.dense_vector = DenseVector{1.0f, static_cast<float>(id)};
      // The dimensions are given as 9 before 3, and the reads expect them back in that same order.
      if (id % 5 == 0) n.sparse_vector = SparseVector{{9, 0.25f}, {3, 2.0f}};
      apply(n);
    }
    // With ids up to 30 the modulo has no effect, so this is a chain 1 to 2, 2 to 3, up to 30 to
    // 31. Even ids get label 1 and odd ids label 2, which puts two labels at each inner node.
    for (uint64_t id = 1; id <= 30; ++id) apply(edge(id, id, id % 40 + 1, id % 2 + 1));
    apply(edge(31, 4, 4, 1));  // self-loop
    // Applying the delete to the memtable does not cascade here: edges 12 and 13, which touch node
    // 13, are still flushed. Adjacency reads have to hide them through the node tombstone, and
    // this is why 30 edges remain: 31 written less edge 8.
    apply(DeleteNodeOp{13, 500});
    apply(DeleteEdgeOp{8, 501});
    // The delete still leaves a tombstone, so the segment carries two node tombstones but lacks
    // only one of the nodes it was given.
    apply(DeleteNodeOp{77, 502});  // never written here
    // Collected after the last operation, so the maps hold live records only: 39 nodes and 30
    // edges.
    const FlushLiveRecords live = collect_flush_live_records(*m);
    nodes = live.nodes;
    edges = live.edges;
    FlushBuildInput in;
    in.segment_id = 9;
    in.node_map = live.nodes;
    in.edge_map = live.edges;
    in.frozen_memtable = m;
    // These counters are given by hand and not summed from the edges: node 1 is given an out
    // weight of 1.0 although its only edge weighs 0.25. Tests may compare them with what the
    // sidecar returns, not with the adjacency.
    in.degree_deltas = std::vector<DegreeDeltaEntry>{degree_delta_entry(1, {1, 0, 1.0, 0, 0, 0, 0}),
                                                     degree_delta_entry(4, {2, 1, 1.5, 0.5, 1, 0.25, 0})};
    FlushServices services;
    // The configuration goes to three places that must agree: the open, the build, and through the
    // build to flat_graph. Setting only some of them would leave files that the open refuses, or
    // none.
    if (with_hnsw) {
      dense = kDense;
      in.dense_vector_config = kDense;
      services.build_dense_hnsw_graph = flat_graph;
    }
    // The input is moved into the build, so the expected maps were copied out of the live records
    // beforehand.
    const FlushedSegmentDirectory built =
        build_flush_segment_directory(tmp.path(), std::move(in), services);
    dir = built.dir;
    // Id, format version and data identity must be those of the files just written, since the open
    // compares the root's view of a segment with the segment's own manifest.
    info.id = 9;
    info.node_count = built.summary.node_count;
    info.edge_count = built.summary.edge_count;
    info.segment_format_version = kSegmentFormatVersion;
    info.segment_data_id = built.output.identity.data_id;
  }

  // Each call opens the files afresh with the current dir, info and dense. Tests rely on this:
  // they open once for positions, damage a file, and open again to see the damage.
  std::shared_ptr<SegmentView> open() const {
    return open_segment_from_manifest(dir, info, dense, {});
  }
};

// Overwrites bytes of a file in place.

// Overwrites bytes of a component's payload: inside "segment.core" for a packed one, in its own
// file for an external one. The open does not hash payloads, so the segment still opens as far as
// the checks of what was patched.
void patch_payload(const Fixture& f, ComponentKind kind, uint64_t at, ByteSpan bytes) {
  // Positions come from the manifest as it is on disk now, so a test that also rewrites the
  // manifest must mind the order. `at` counts from the start of the component's payload, whichever
  // file holds it.
  for (const auto& r : segment_manifest_path(f.dir).components) {
    if (r.kind != kind) continue;
    if (const auto* range = std::get_if<PackedRange>(&r.handle)) {
      // A packed offset counts from the end of the container's identity header, so that header's
      // size is added. A component at packed offset 1000 patched at 8 is written at the header
      // size plus 1008.
      patch_file(f.dir / kPackedCoreFileName, kIdentityHeaderSize + range->offset + at, bytes);
    } else {
      // An external component has its own header, and its record says where the payload begins, so
      // the record is asked instead of assuming a size.
      const auto& file = std::get<ExternalFile>(r.handle);
      patch_file(f.dir / file.relative_path, file.payload_offset + at, bytes);
    }
    // Stops at the first record of the kind. A kind with several records, such as one per
    // secondary index, would need a full key to pick one.
    return;
  }
  // Throwing keeps a case honest: a patch that found no target would otherwise leave an intact
  // segment and a misleading result.
  throw std::runtime_error("no record");
}

// EXPECT is used throughout, so one failure lists every field that differs. Properties go through
// their encoded bytes, and the sequence number is compared as well although it is not part of the
// record's own bytes.
void expect_node_eq(const NodeRecord& got, const NodeRecord& want) {
  EXPECT_EQ(got.id, want.id);
  EXPECT_EQ(got.labels, want.labels);
  EXPECT_EQ(got.key, want.key);
  EXPECT_EQ(got.created_at, want.created_at);
  EXPECT_EQ(got.updated_at, want.updated_at);
  EXPECT_EQ(got.weight, want.weight);
  EXPECT_EQ(map_bytes(got.props), map_bytes(want.props));
  EXPECT_EQ(got.dense_vector, want.dense_vector);
  EXPECT_EQ(got.sparse_vector, want.sparse_vector);
  EXPECT_EQ(got.seq, want.seq);
}

// Compares both endpoints and the validity window as well as the payload, so a decode that swaps
// two neighbouring fields of the same type shows up here.
void expect_edge_eq(const EdgeRecord& got, const EdgeRecord& want) {
  EXPECT_EQ(got.id, want.id);
  EXPECT_EQ(got.from, want.from);
  EXPECT_EQ(got.to, want.to);
  EXPECT_EQ(got.label_id, want.label_id);
  EXPECT_EQ(got.created_at, want.created_at);
  EXPECT_EQ(got.updated_at, want.updated_at);
  EXPECT_EQ(got.weight, want.weight);
  EXPECT_EQ(got.valid_from, want.valid_from);
  EXPECT_EQ(got.valid_to, want.valid_to);
  EXPECT_EQ(map_bytes(got.props), map_bytes(want.props));
  EXPECT_EQ(got.seq, want.seq);
}

// --- checked reads ---

TEST(CheckedReadTest, BoundsAndOverflowMessages) {
  // Sixteen bytes give round limits: a u16 may start at 14 at the latest, a u32 at 12 and a u64 at
  // 8. The failing offsets below are the first ones past these limits or a few beyond.
  const ByteBuffer b(16, 0xab);
  const ByteSpan s(b);
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::function<void()> read;
    std::string message;
  };
  // Two kinds of failure are kept apart. A u64 at 9 would end at 17, past the length. A u64 at the
  // maximum less 7 would end at 2^64, which wraps to 0 and would pass a plain comparison with the
  // length, so the sum itself must be checked first.
  const std::vector<Case> cases = {
      {[&] { read_u8_at(s, 16); }, "corrupt record: u8 read at offset 16 exceeds data length 16"},
      {[&] { read_u16_at(s, 15); }, "corrupt record: u16 read at offset 15 exceeds data length 16"},
      {[&] { read_u16_at(s, kMax); }, "corrupt record: u16 offset overflow"},
      {[&] { read_u32_at(s, 13); }, "corrupt record: u32 read at offset 13 exceeds data length 16"},
      {[&] { read_u64_at(s, 9); }, "corrupt record: u64 read at offset 9 exceeds data length 16"},
      {[&] { read_u64_at(s, kMax - 7); }, "corrupt record: u64 offset overflow"},
      {[&] { read_i64_at(s, kMax - 6); }, "corrupt record: i64 offset overflow"},
      {[&] { read_f32_at(s, 14); }, "corrupt record: f32 read at offset 14 exceeds data length 16"},
      {[&] { read_byte_slice_at(s, 10, 7); }, "corrupt record: byte slice [10, 17) exceeds data length 16"},
      {[&] { read_byte_slice_at(s, kMax, 1); }, "corrupt record: byte slice offset overflow"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(c.read), c.message);
  // The last u64 that fits ends exactly at 16, so the end bound is inclusive.
  EXPECT_EQ(read_u64_at(s, 8), 0xababababababababull);
  // An empty slice may start at the very end of the data, which a record with an empty last field
  // needs.
  EXPECT_EQ(read_byte_slice_at(s, 16, 0).size(), 0u);
  EXPECT_TRUE(component_bytes(std::nullopt).empty());
}

// Keyed-row lookups over tables of every shape agree with a plain scan: dense ids, gaps, a
// skewed spread where the first probe lands far off, and the one- and two-row edges.
TEST(CheckedReadTest, KeyedRowLookupAgreesWithAScan) {
  // A fixed seed makes the tables the same in each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  // The first two tables are complete as written; the four empty ones are filled below.
  std::vector<std::vector<uint64_t>> tables = {{5}, {5, 9}, {}, {}, {}, {}};
  for (uint64_t i = 1; i <= 1000; ++i) tables[2].push_back(i);
  for (uint64_t i = 1; i <= 1000; ++i) {
    if (i % 3 != 0) tables[3].push_back(100 + i);
  }
  // Keys 1, 3, 6, 11, 20 and so on roughly double each time. Nearly all rows lie at the very
  // bottom of the key range, so a guess by proportion lands far from the wanted row.
  for (uint64_t i = 0; i < 60; ++i) tables[4].push_back((1ull << i) + i);
  uint64_t k = 0;
  for (int i = 0; i < 500; ++i) tables[5].push_back(k += 1 + rng() % 50);
  // The largest possible key sits far above its neighbours: it stretches the key range and tests
  // the arithmetic for the distance between first and last key.
  tables[5].push_back(std::numeric_limits<uint64_t>::max());
  for (const auto& keys : tables) {
    // Rows of 16 bytes after an 8-byte header: key, then a payload word.
    ByteBuffer b(8 + 16 * keys.size(), 0);
    for (size_t i = 0; i < keys.size(); ++i) std::memcpy(b.data() + 8 + 16 * i, &keys[i], 8);
    const ByteSpan s(b);
    std::vector<uint64_t> probes = {0, 1, std::numeric_limits<uint64_t>::max()};
    // Each key is probed together with the ids just beside it. At the top of the range key + 1
    // wraps to 0, which is defined for unsigned values and gives a probe that is absent as well.
    for (uint64_t key : keys) {
      probes.push_back(key);
      probes.push_back(key + 1);
      probes.push_back(key - 1);
    }
    for (uint64_t probe : probes) {
      const auto it = std::find(keys.begin(), keys.end(), probe);
      // The row number is the key's place in the vector, because rows were written in the same
      // order. std::find is slow but needs no assumption about the spread.
      const std::optional<uint64_t> want =
          it == keys.end() ? std::nullopt : std::optional<uint64_t>(it - keys.begin());
      // The arguments follow the layout built above: rows start at byte 8, are 16 bytes apart, and
      // the key is the first word of each. The last argument is the text for a position that
      // overflows.
      ASSERT_EQ(find_u64_keyed_row(s, 8, 16, keys.size(), probe, "overflow"), want)
          << "probe " << probe << " in a table of " << keys.size();
    }
  }
}

// A node's first adjacency row found through the sampled row ids, against a scan: indexes with
// one row per node (dense and gapped ids), several label rows per node, runs of one node across
// sample boundaries, ids clustered at both ends of the range, sizes around the sample stride.
TEST(CheckedReadTest, FencedAdjacencyLookupAgreesWithAScan) {
  std::mt19937_64 rng(11);
  std::vector<std::vector<uint64_t>> tables = {{5}, {5, 5}, {}, {}, {}, {}, {}};
  // One row per node with no gaps, where a row follows directly from the id.
  for (uint64_t i = 1; i <= 1000; ++i) tables[2].push_back(i);
  for (uint64_t i = 1; i <= 1000; ++i) {
    // Node 100 + 7i gets i mod 4 rows: 107 has one, 114 two, 121 three and 128 none. Runs of
    // different lengths shift against any fixed sampling step, so samples fall at the start,
    // middle and end of a run.
    for (uint64_t r = 0; r < i % 4; ++r) tables[3].push_back(100 + 7 * i);
  }
  for (uint64_t i = 0; i < 60; ++i) tables[4].push_back((1ull << i) + i);
  uint64_t k = 0;
  for (int i = 0; i < 700; ++i) {
    // About a third of the steps add nothing and repeat the previous id, so the run lengths are
    // random while the order stays ascending.
    k += rng() % 3 == 0 ? 0 : 1 + rng() % 50;
    tables[5].push_back(k);
  }
  tables[5].push_back(std::numeric_limits<uint64_t>::max());
  for (uint64_t i = 0; i < 40; ++i) tables[6].push_back(i);
  // Forty low ids are followed by a cluster near 2^50 in runs of three, with nothing between. An
  // estimate by proportion is wrong for nearly every id in both clusters.
  for (uint64_t i = 0; i < 40; ++i) tables[6].push_back((1ull << 50) + i / 3);
  // Even ids from 10 upwards, so every odd probe between them is absent. The sizes include counts
  // one below, at and one above a power of two.
  for (size_t n : {15, 16, 17, 33}) {
    std::vector<uint64_t> keys;
    for (size_t i = 0; i < n; ++i) keys.push_back(10 + 2 * i);
    tables.push_back(keys);
  }
  for (const auto& keys : tables) {
    // entry_at(n) is also the length of an index of n rows: 8 bytes of count and 24 per row.
    // Labels, offsets and posting counts stay zero because the lookup reads node ids only.
    ByteBuffer b(adjacency_index::entry_at(keys.size()), 0);
    const uint64_t count = keys.size();
    std::memcpy(b.data(), &count, 8);
    for (size_t i = 0; i < keys.size(); ++i) {
      std::memcpy(b.data() + adjacency_index::entry_at(i) + adjacency_index::kNodeIdAt, &keys[i], 8);
    }
    const ByteSpan s(b);
    // The fence is built once per index and then used for every probe, as an opened segment would
    // use it.
    const std::vector<uint64_t> fence = build_adjacency_fence(s);
    ASSERT_EQ(fence.empty(), keys.empty());
    std::vector<uint64_t> probes = {0, 1, std::numeric_limits<uint64_t>::max()};
    for (uint64_t key : keys) {
      probes.push_back(key);
      probes.push_back(key + 1);
      probes.push_back(key - 1);
    }
    for (uint64_t probe : probes) {
      // std::find returns the first of several equal ids, and that is what the lookup has to
      // return: a scan starts there and goes on while the node id stays the same.
      const auto it = std::find(keys.begin(), keys.end(), probe);
      const std::optional<uint64_t> want =
          it == keys.end() ? std::nullopt : std::optional<uint64_t>(it - keys.begin());
      // Both lookups are held against the scan separately, so a disagreement shows which of them
      // is wrong.
      ASSERT_EQ(find_adjacency_entry(s, probe), want) << "probe " << probe;
      if (!fence.empty()) {
        ASSERT_EQ(find_fenced_adjacency_entry(fence, s, probe), want)
            << "probe " << probe << " in an index of " << keys.size();
      }
    }
  }
  // Rows that do not fit the bytes get no fence: their lookups take the checked search.
  ByteBuffer short_index(adjacency_index::entry_at(2), 0);
  // The count claims three rows, which need 8 + 72 = 80 bytes, but the index holds 56. Building
  // samples from such a count would read past the end, so the fence must come back empty.
  const uint64_t too_many = 3;
  std::memcpy(short_index.data(), &too_many, 8);
  EXPECT_TRUE(build_adjacency_fence(ByteSpan(short_index)).empty());
}

// An index row is read whole where it lies within the index; a row cut short fails at its first
// field past the end with that field's text, as the field's own checked read does, and a row
// number whose position overflows fails as such.
TEST(CheckedReadTest, AdjacencyIndexRowsReadWholeOrFailAtTheirFirstShortField) {
  using namespace adjacency_index;
  // Two rows, so row 1 starts at 32 and the index ends at 56. Within a row the node id is at 0,
  // the label at 8, the postings offset at 12 and the count at 20.
  ByteBuffer b(entry_at(2), 0);
  const uint64_t count = 2;
  std::memcpy(b.data(), &count, 8);
  // Every field of a row gets a different value, and the two rows differ by one in each, so a
  // field read from the wrong place or the wrong row cannot match by chance.
  for (uint64_t i = 0; i < 2; ++i) {
    const uint64_t node = 40 + i, offset = 1000 + i;
    const uint32_t label = 7 + static_cast<uint32_t>(i), postings = 3 + static_cast<uint32_t>(i);
    std::memcpy(b.data() + entry_at(i) + kNodeIdAt, &node, 8);
    std::memcpy(b.data() + entry_at(i) + kLabelIdAt, &label, 4);
    std::memcpy(b.data() + entry_at(i) + kPostingsOffsetAt, &offset, 8);
    std::memcpy(b.data() + entry_at(i) + kPostingCountAt, &postings, 4);
  }
  const AdjacencyIndexRow last = read_adjacency_index_row(ByteSpan(b), 1);
  EXPECT_EQ(last.node_id, 41u);
  EXPECT_EQ(last.label, 8u);
  EXPECT_EQ(last.offset, 1001u);
  EXPECT_EQ(last.count, 4u);
  struct Cut {
    uint64_t length;
    std::string message;
  };
  // Each length cuts into one field more of row 1. At 36 the node id, 32 to 40, is short; at 42
  // the label, 40 to 44; at 48 the offset, 44 to 52; at 54 the count, 52 to 56. At 4 the row
  // starts past the end, and the text is that of its first field.
  const std::vector<Cut> cuts = {
      {entry_at(1) + 4, "corrupt record: u64 read at offset 32 exceeds data length 36"},
      {entry_at(1) + 10, "corrupt record: u32 read at offset 40 exceeds data length 42"},
      {entry_at(1) + 16, "corrupt record: u64 read at offset 44 exceeds data length 48"},
      {entry_at(1) + 22, "corrupt record: u32 read at offset 52 exceeds data length 54"},
      {4, "corrupt record: u64 read at offset 32 exceeds data length 4"},
  };
  for (const Cut& cut : cuts) {
    // The span is shortened while the buffer behind it stays whole, so the message must come from
    // the length check and not from the bytes.
    const ByteSpan s(b.data(), static_cast<size_t>(cut.length));
    EXPECT_EQ(message_of([&] { read_adjacency_index_row(s, 1); }), cut.message) << cut.length;
  }
  // A row that ends exactly at the index's end is whole.
  EXPECT_EQ(read_adjacency_index_row(ByteSpan(b.data(), static_cast<size_t>(entry_at(1))), 0).offset,
            1000u);
  // The row's position is the row number times 24 plus 8. For the largest row number this wraps,
  // and a wrapped position could fall inside the index, hence the separate error.
  EXPECT_EQ(message_of([&] { read_adjacency_index_row(ByteSpan(b), std::numeric_limits<uint64_t>::max()); }),
            "corrupt record: u64 offset overflow");
}

// The partition under those lookups, against std::lower_bound and std::upper_bound: the tables
// above plus repeated keys and uniform hashes; out-of-order keys never read outside the table;
// dense ids cost a few reads, not a bisection's twenty.
TEST(CheckedReadTest, InterpolatedPartitionAgreesWithTheStandardBounds) {
  std::mt19937_64 rng(11);
  // Empty, single and repeated-key tables stand beside the large ones, since a partition has to
  // give an answer for each, 0 for the empty table.
  std::vector<std::vector<uint64_t>> tables = {{}, {5}, {5, 5}, {1, 2, 2, 2, 9}, {}, {}, {}};
  for (uint64_t i = 0; i < 60; ++i) tables[4].push_back((1ull << i) + i);
  // Sorted uniform random keys resemble a table of hashes, the case in which a guess by proportion
  // comes close without being exact.
  for (int i = 0; i < 25000; ++i) tables[5].push_back(rng());
  std::sort(tables[5].begin(), tables[5].end());
  // Integer division comes first, giving 0 seven times, then 1000 seven times, up to 42000. Strict
  // and non-strict bounds are then several rows apart.
  for (int i = 0; i < 300; ++i) tables[6].push_back(i / 7 * 1000);
  for (const auto& keys : tables) {
    std::vector<uint64_t> probes = {0, std::numeric_limits<uint64_t>::max()};
    // The step keeps the probes to about 500 keys per table: 51 for the 25000 hashes, and 1 for
    // the small tables, which are probed at every key.
    for (size_t i = 0; i < keys.size(); i += 1 + keys.size() / 500) {
      probes.insert(probes.end(), {keys[i], keys[i] + 1, keys[i] - 1});
    }
    for (uint64_t probe : probes) {
      // Strict selects the first row above the probe, otherwise the first row not below it. In {1,
      // 2, 2, 2, 9} a probe of 2 gives 4 when strict and 1 when not.
      for (bool strict : {false, true}) {
        const auto want = strict ? std::upper_bound(keys.begin(), keys.end(), probe)
                                 : std::lower_bound(keys.begin(), keys.end(), probe);
        // The key is fetched with at(), which throws outside the table, so an out-of-range read
        // fails the test and does not pass by luck. Later reader callbacks do the same.
        ASSERT_EQ(interpolated_partition(keys.size(), probe, strict,
                                         [&](uint64_t row) { return keys.at(row); }),
                  static_cast<uint64_t>(want - keys.begin()))
            << "probe " << probe << (strict ? " (strict)" : "") << " in " << keys.size() << " keys";
      }
    }
  }
  std::vector<uint64_t> shuffled(1000);
  // Unordered keys have no right answer. What remains to hold is that each row read exists and
  // that the result is at most the row count, which callers may use as an end position.
  for (uint64_t& k : shuffled) k = rng() % 5000;
  for (uint64_t probe = 0; probe < 5000; probe += 37) {
    EXPECT_LE(interpolated_partition(shuffled.size(), probe, false,
                                     [&](uint64_t row) { return shuffled.at(row); }),
              shuffled.size());
  }
  std::vector<uint64_t> dense(1'000'000);
  // Keys run from 1000 to 1000999, so the row is the probe less 1000.
  for (size_t i = 0; i < dense.size(); ++i) dense[i] = 1000 + i;
  for (uint64_t probe : {1000ull, 1001ull, 523'457ull, 1'000'998ull}) {
    // Counts how often the table is touched. A bisection of a million rows takes about twenty
    // reads; five leaves room for the two ends and a few steps around the guess.
    int reads = 0;
    const uint64_t row = interpolated_partition(dense.size(), probe, false, [&](uint64_t r) {
      ++reads;
      return dense[r];
    });
    EXPECT_EQ(row, probe - 1000);
    EXPECT_LE(reads, 5) << "probe " << probe;
  }
}

// The forward locator over a batch of ascending probes finds exactly the rows a search per probe
// finds, in tables with and without gaps, wide keys near the top of the range, probes outside
// the keys and repeated probes; a table without gaps costs one read per probe; keys out of
// order never read outside the table.
TEST(CheckedReadTest, ForwardRowLocatorFindsWhatASearchPerProbeFinds) {
  std::mt19937_64 rng(12);
  std::vector<std::vector<uint64_t>> tables = {{}, {5}, {3, 4}, {}, {}, {}, {}};
  // Keys 100 to 5099 without a gap. The read count further down uses this same table.
  for (uint64_t i = 0; i < 5000; ++i) tables[3].push_back(100 + i);
  // Runs of fifty consecutive keys followed by a gap of fifty: 100 to 149, then 200 to 249, and so
  // on. Within a run the next row is near, and at each gap the distance guess is off.
  for (uint64_t i = 0; i < 5000; ++i) tables[4].push_back(100 + i + (i % 50 == 0 ? i : i / 50 * 50));
  for (int i = 0; i < 20000; ++i) tables[5].push_back(rng());
  // The keys end one below the maximum, so the maximum itself is an absent probe directly above
  // the last row, where a distance or sum could wrap.
  for (uint64_t i = 0; i < 64; ++i) tables[6].push_back(std::numeric_limits<uint64_t>::max() - 64 + i);
  for (auto& keys : tables) {
    std::sort(keys.begin(), keys.end());
    // Duplicates are removed because a found row is compared with a single position; with equal
    // keys either row could be returned.
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  }
  for (const auto& keys : tables) {
    // Probing every key, every third and every 97th makes the locator move by short, medium and
    // long distances over the same table.
    for (const size_t every : {size_t{1}, size_t{3}, size_t{97}}) {
      std::vector<uint64_t> probes = {0, 0, std::numeric_limits<uint64_t>::max()};
      // Each chosen key is asked for twice, with an absent or neighbouring id on both sides. The
      // repeat checks that the locator does not step past a row it has just returned.
      for (size_t i = 0; i < keys.size(); i += every) probes.insert(probes.end(), {keys[i] - 1, keys[i], keys[i], keys[i] + 1});
      for (int i = 0; i < 200; ++i) probes.push_back(rng());
      // The locator moves forward through the table, so the batch must ascend. The random and
      // wrapped probes above are put in place here.
      std::sort(probes.begin(), probes.end());
      // Created anew for each batch, because it keeps its place between calls and the next batch
      // starts again at 0.
      ForwardRowLocator locate(keys.size(), [&](uint64_t row) { return keys.at(row); });
      for (const uint64_t probe : probes) {
        const auto it = std::lower_bound(keys.begin(), keys.end(), probe);
        const std::optional<uint64_t> want =
            it != keys.end() && *it == probe ? std::optional<uint64_t>(it - keys.begin()) : std::nullopt;
        ASSERT_EQ(locate.find(probe), want) << "probe " << probe << " in " << keys.size() << " keys, every " << every;
      }
    }
  }
  // Counts reads over the table without gaps, where each probe's distance from the last one gives
  // its row directly.
  int reads = 0;
  ForwardRowLocator dense(tables[3].size(), [&](uint64_t row) {
    ++reads;
    return tables[3].at(row);
  });
  for (uint64_t probe = 100; probe < 5100; probe += 13) ASSERT_TRUE(dense.find(probe));
  // Probes from 100 in steps of 13 make 385 calls, and the bound is 1 + 384 + 1 = 386, one read
  // each and one to spare. A second read per probe would go far beyond it.
  EXPECT_LE(reads, 1 + 5000 / 13 + 1);
  std::vector<uint64_t> shuffled(1000);
  for (uint64_t& k : shuffled) k = rng() % 5000;
  ForwardRowLocator any(shuffled.size(), [&](uint64_t row) { return shuffled.at(row); });
  // On unordered keys a miss is acceptable even where the key exists. A row that is returned must
  // still hold the probe, so a caller never gets the wrong record.
  for (uint64_t probe = 0; probe < 5000; probe += 37) {
    if (const std::optional<uint64_t> row = any.find(probe)) {
      EXPECT_EQ(shuffled.at(*row), probe);
    }
  }
}

// --- open ---

TEST(SegmentOpenTest, OpensAFlushedSegmentWithItsCountsTombstonesAndStatuses) {
  // The expected numbers follow from the fixture: 39 nodes without 13, and 30 edges without 8.
  Fixture f;
  const auto view = f.open();
  EXPECT_EQ(view->node_count, 39u);
  EXPECT_EQ(view->edge_count, 30u);
  EXPECT_EQ(view->node_metadata_row_count, 39u);
  // Nodes 13 and 77: a delete of an id that was never written here still counts, since an older
  // segment may hold it.
  EXPECT_EQ(view->node_tombstones.size(), 2u);
  // The first number is the delete's time, the second its sequence: 40 nodes and 31 edges come
  // before it, so it is operation 72.
  EXPECT_EQ(view->node_tombstones.at(13), (TombstoneValue{500, 41 + 31}));
  EXPECT_TRUE(view->edge_tombstones.contains(8));
  EXPECT_TRUE(view->edge_weight_count.has_value());
  EXPECT_EQ(*view->edge_updated_at_count, 30u);
  ASSERT_TRUE(view->degree_sidecar.has_value());
  EXPECT_EQ(view->degree_sidecar->entry_count, 2u);
  // The fixture flushes no planner statistics. That gives an absent state and a Missing verdict,
  // and the open goes through.
  EXPECT_EQ(view->planner_stats.state, PlannerStatsState::State::Absent);
  const auto status = [&](ComponentKind k) { return component_status(view->components, ComponentKey::of(k)); };
  EXPECT_EQ(status(ComponentKind::NodeRecords).state, ComponentAvailability::State::Available);
  EXPECT_EQ(status(ComponentKind::DegreeDelta).state, ComponentAvailability::State::Available);
  EXPECT_EQ(status(ComponentKind::PlannerStats).state, ComponentAvailability::State::Missing);
  EXPECT_EQ(status(ComponentKind::NodeVectorMetadata).state, ComponentAvailability::State::Available);
}

// Changes to a good segment and the error the open then fails with.
struct OpenFailure {
  const char* name;
  // Runs on a complete segment before the open. It may change files or the fixture's own info, so
  // that both sides of a comparison can be put wrong.
  std::function<void(Fixture&)> damage;
  std::string message;
};

class SegmentOpenFailureTest : public testing::TestWithParam<OpenFailure> {};

// Each case builds its own segment, so damage from one cannot reach another. The whole text is
// compared, which also shows which check stopped the open.
TEST_P(SegmentOpenFailureTest, FailsWithTheCheckMessage) {
  Fixture f;
  GetParam().damage(f);
  EXPECT_EQ(message_of([&] { f.open(); }), GetParam().message);
}

// The manifest is parsed, changed and written whole again, so it stays readable and the open gets
// as far as the changed record. Flipping bytes in the file would stop it earlier.
void rewrite_manifest(Fixture& f, const std::function<void(SegmentComponentManifest&)>& change) {
  SegmentComponentManifest m = segment_manifest_path(f.dir);
  change(m);
  write_segment_manifest(f.dir, m);
}

// Returns a reference into the manifest's vector, valid until components are added or removed. It
// is the first record of the kind.
ComponentRecord& record_in(SegmentComponentManifest& m, ComponentKind kind) {
  for (auto& r : m.components) {
    if (r.kind == kind) return r;
  }
  throw std::runtime_error("no record");
}

// Offsets worked out: the tombstone payload holds three entries of 25 bytes after an 8-byte count,
// 83 bytes in all, so a claimed fourth entry would start at 83. The cases on required components
// fail the whole open, unlike the same changes to optional ones further down.
INSTANTIATE_TEST_SUITE_P(
    Cases, SegmentOpenFailureTest,
    testing::Values(
        OpenFailure{"NoManifest",
                    [](Fixture& f) { std::filesystem::remove(f.dir / kSegmentManifestFileName); },
                    "corrupt record: unsupported segment format: missing segment_manifest.dat; "
                    "rebuild the database"},
        OpenFailure{"WrongRootSegment", [](Fixture& f) { f.info.id = 10; },
                    "corrupt record: segment manifest id 9 does not match root segment 10"},
        OpenFailure{"RequiredFingerprint",
                    [](Fixture& f) {
                      // Flipping the lowest bit is certain to give a different fingerprint,
                      // whatever the current one is.
                      rewrite_manifest(f, [](SegmentComponentManifest& m) {
                        record_in(m, ComponentKind::KeyIndex).build_fingerprint ^= 1;
                      });
                    },
                    "corrupt record: component KeyIndex build fingerprint does not match current "
                    "semantics"},
        OpenFailure{"RequiredTrust",
                    [](Fixture& f) {
                      rewrite_manifest(f, [](SegmentComponentManifest& m) {
                        // Any class other than the one the contract fixes for this kind would do.
                        // The record is otherwise intact, so the trust check alone can refuse it.
                        record_in(m, ComponentKind::NodeRecords).trust_class = ComponentTrust::CoreIndex;
                      });
                    },
                    "corrupt record: component NodeRecords trust class does not match manifest "
                    "contract"},
        OpenFailure{"TruncatedTombstones",
                    [](Fixture& f) {
                      // Claim one more tombstone than the payload holds.
                      patch_payload(f, ComponentKind::Tombstones, 0, le_bytes<uint64_t>(4));
                    },
                    "corrupt record: tombstone entry 3 at offset 83 exceeds file length 83"},
        OpenFailure{"ContainerGone",
                    [](Fixture& f) { std::filesystem::remove(f.dir / kPackedCoreFileName); },
                    "I/O error: No such file or directory (os error 2)"},
        // Node vector rows: row i is at 8 + 28 i; node 7 (row 6) holds the first dense vector of
        // 8 bytes, node 14 (row 12, node 13 is deleted) the second.
        OpenFailure{"VectorRowCount",
                    [](Fixture& f) {
                      // The payload keeps its 39 rows and only the count is lowered. The
                      // comparison with the node metadata count has to come before the size check
                      // for this text to appear.
                      patch_payload(f, ComponentKind::NodeVectorMetadata, 0, le_bytes<uint64_t>(38));
                    },
                    "corrupt record: segment 9 node vector metadata count 38 does not match node "
                    "metadata count 39"},
        OpenFailure{"VectorFlags",
                    [](Fixture& f) {
                      // Byte 8 is the flags byte of row 0, right after the count. Bits 1 and 2
                      // stand for dense and sparse, so 4 is not a known flag.
                      patch_payload(f, ComponentKind::NodeVectorMetadata, 8, le_bytes<uint8_t>(4));
                    },
                    "corrupt record: segment 9 node vector entry 0 has invalid flags 0b00000100"},
        OpenFailure{"VectorGap",
                    [](Fixture& f) {
                      // Row 12 starts at 8 + 336 = 344, and its dense offset lies 4 bytes in,
                      // after the flags byte and three bytes of padding. Node 7 used bytes 0 to 8
                      // of the blob, so the next vector must start at 8.
                      patch_payload(f, ComponentKind::NodeVectorMetadata, 8 + 28 * 12 + 4,
                                    le_bytes<uint64_t>(12));
                    },
                    "corrupt record: segment 9 node vector entry 12 dense offset 12 does not match "
                    "expected 8"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SegmentOpenTest, RequiredComponentWithoutRecord) {
  Fixture f;
  rewrite_manifest(f, [](SegmentComponentManifest& m) {
    // Removing the record leaves the component's bytes in the container, so this shows that the
    // manifest decides what a segment has.
    std::erase_if(m.components, [](const auto& r) { return r.kind == ComponentKind::EdgeTripleIndex; });
  });
  // The data identity does not cover the index components, so the open gets as far as opening.
  EXPECT_EQ(message_of([&] { f.open(); }),
            "corrupt record: segment manifest missing required component EdgeTripleIndex");
}

TEST(SegmentOpenTest, DamagedOptionalComponentsOnlyLoseTheirVerdict) {
  Fixture f;
  // The degree sidecar is emptied: the segment opens without it.
  { std::ofstream(f.dir / "degree_delta.dat", std::ios::trunc); }
  // The open succeeds although a file is empty, because the sidecar is optional. The verdict keeps
  // the reason for anyone who asks later.
  const auto view = f.open();
  EXPECT_FALSE(view->degree_sidecar.has_value());
  const ComponentAvailability s =
      component_status(view->components, ComponentKey::of(ComponentKind::DegreeDelta));
  EXPECT_EQ(s.state, ComponentAvailability::State::CorruptIdentity);
  // rfind with position 0 tests for a prefix. The rest of the text depends on the payload's
  // length, so only the start of the range is fixed: the payload begins right after the identity
  // header.
  EXPECT_EQ(s.reason.rfind("corrupt record: component payload range [192, ", 0), 0u) << s.reason;
  EXPECT_TRUE(read_node_by_id(*view, 1).has_value());
}

TEST(SegmentOpenTest, CountedTableProblems) {
  TempDir tmp;
  // A bare status table is enough here: the check takes the view directly and uses the table to
  // read and lower the verdict.
  SegmentComponents c;
  const ComponentKey key = ComponentKey::of(ComponentKind::EdgeWeightIndex);
  struct Case {
    ByteBuffer payload;
    std::string reason;
  };
  // A count of 5 in little-endian order. With 16-byte entries the payload should be 8 + 80 = 88
  // bytes, but it is made 100.
  ByteBuffer five = from_hex("0500000000000000");
  five.resize(100);
  // The second payload is shorter than the count itself. In the third the count is the largest
  // u64, so multiplying it by 16 would overflow and has to be caught before any length is
  // compared.
  const std::vector<Case> cases = {
      {five, "corrupt record: edge_weight_index length 100 does not match count 5 and entry size 16"},
      {from_hex("0102030405"), "corrupt record: edge_weight_index missing or truncated count header"},
      {from_hex("ffffffffffffffff"), "corrupt record: edge_weight_index entry count overflow"},
  };
  for (const auto& cs : cases) {
    const auto path = tmp.path() / "t.bin";
    write_file_synced(path, std::string(cs.payload.begin(), cs.payload.end()));
    // Each case leaves the component refused, so it is made Available again before the next check.
    set_component_status(c, key, {ComponentAvailability::State::Available, {}});
    const ComponentView view{MappedFile::open(path), 0, cs.payload.size()};
    // A problem is reported through the status and an empty result and does not throw, since the
    // segment can be used without this index.
    EXPECT_EQ(check_counted_table(c, ComponentKind::EdgeWeightIndex, view, 16, "edge_weight_index"),
              std::nullopt);
    EXPECT_EQ(component_status(c, key),
              (ComponentAvailability{ComponentAvailability::State::CorruptIdentity, cs.reason}));
  }
  // An empty payload of an available component: the reason has no prefix.
  set_component_status(c, key, {ComponentAvailability::State::Available, {}});
  // A view with no bytes takes another path than a short payload, and the two reasons differ by
  // the "corrupt record" prefix.
  EXPECT_EQ(check_counted_table(c, ComponentKind::EdgeWeightIndex, ComponentView{}, 16, "edge_weight_index"),
            std::nullopt);
  EXPECT_EQ(component_status(c, key).reason, "edge_weight_index missing or truncated count header");
  ByteBuffer two = from_hex("0200000000000000");
  // Two entries of 16 bytes after the count make exactly 40, so the check returns the count.
  two.resize(40);
  const auto path = tmp.path() / "ok.bin";
  write_file_synced(path, std::string(two.begin(), two.end()));
  EXPECT_EQ(check_counted_table(c, ComponentKind::EdgeValidToIndex, ComponentView{MappedFile::open(path), 0, 40},
                                16, "edge_valid_to_index"),
            2u);
}

TEST(SegmentOpenTest, TombstoneEntries) {
  // Seven bytes are fewer than the count needs. This is read as no tombstones at all and is not an
  // error.
  EXPECT_TRUE(check_tombstones_component(from_hex("00000000000000")).nodes.empty());
  // Kind 2 is ignored; a repeated node id keeps the later values.
  const ByteBuffer p = from_hex(
      "0300000000000000"
      "00" "0500000000000000" "0100000000000000" "0200000000000000"
      "02" "0600000000000000" "0100000000000000" "0200000000000000"
      "00" "0500000000000000" "0700000000000000" "0800000000000000");
  // Entries are 25 bytes: a kind, an id, and two values. Node 5 first gets {1, 2} and then {7, 8},
  // and the later entry replaces the earlier one. The entry of kind 2 adds to neither map.
  const SegmentTombstones t = check_tombstones_component(p);
  EXPECT_EQ(t.nodes.size(), 1u);
  EXPECT_EQ(t.nodes.at(5), (TombstoneValue{7, 8}));
  EXPECT_TRUE(t.edges.empty());
  ByteBuffer short_one = from_hex("0200000000000000");
  // Entry 0 takes bytes 8 to 33. The count promises a second one up to 58, so it fails at 33
  // before anything of it is read.
  short_one.resize(40);
  EXPECT_EQ(message_of([&] { check_tombstones_component(short_one); }),
            "corrupt record: tombstone entry 1 at offset 33 exceeds file length 40");
}

// --- records the open refuses without failing ---

// A change to the manifest of a good segment, the optional component it refuses and the reason.
struct RecordRefusal {
  const char* name;
  // Changes one property of one record; the rest of the segment must open as before.
  std::function<void(SegmentComponentManifest&)> change;
  ComponentKey key;
  std::string reason;
};

class IncompatibleRecordTest : public testing::TestWithParam<RecordRefusal> {};

// Incompatible means the record does not fit what this reader expects, as opposed to
// CorruptIdentity for bytes that are wrong. The same kind of mismatch in a required component
// fails the open.
TEST_P(IncompatibleRecordTest, OnlyThatComponentIsRefused) {
  Fixture f;
  rewrite_manifest(f, GetParam().change);
  const auto view = f.open();
  const ComponentAvailability want{ComponentAvailability::State::Incompatible, GetParam().reason};
  EXPECT_EQ(component_status(view->components, GetParam().key), want);
  // The verdict is final: no later opening touches the component.
  EXPECT_FALSE(open_component_view(view->components, nullptr, view->dir, GetParam().key).has_value());
  // The verdict and its reason are unchanged by the second attempt, so the first cause stays
  // visible.
  EXPECT_EQ(component_status(view->components, GetParam().key), want);
  EXPECT_TRUE(read_node_by_id(*view, 1).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IncompatibleRecordTest,
    testing::Values(
        RecordRefusal{"Requirement",
                      [](SegmentComponentManifest& m) {
                        record_in(m, ComponentKind::EdgeWeightIndex).requirement =
                            ComponentRequirement::optional(3);
                      },
                      ComponentKey::of(ComponentKind::EdgeWeightIndex),
                      "corrupt record: component EdgeWeightIndex requirement does not match "
                      "manifest contract"},
        RecordRefusal{"Trust",
                      [](SegmentComponentManifest& m) {
                        record_in(m, ComponentKind::DegreeDelta).trust_class = ComponentTrust::CoreIndex;
                      },
                      ComponentKey::of(ComponentKind::DegreeDelta),
                      "corrupt record: component DegreeDelta trust class does not match manifest "
                      "contract"},
        RecordRefusal{"FormatVersion",
                      [](SegmentComponentManifest& m) {
                        record_in(m, ComponentKind::EdgeValidToIndex).logical_format_version = 2;
                      },
                      ComponentKey::of(ComponentKind::EdgeValidToIndex),
                      "corrupt record: component EdgeValidToIndex has unsupported logical format "
                      "version 2"},
        RecordRefusal{"Dependencies",
                      [](SegmentComponentManifest& m) {
                        // The reference is held because two fields of the same record change
                        // together.
                        ComponentRecord& r = record_in(m, ComponentKind::EdgeValidFromIndex);
                        // std::get throws if the first dependency is of another kind, so the case
                        // cannot quietly change nothing.
                        std::get<ComponentDependency::SourceGroup>(r.dependencies[0].value).digest[0] ^= 1;
                        // The record's digest is computed again from the changed list, so the
                        // record agrees with itself. What differs then is the comparison with the
                        // segment's real sources, which is the check meant here.
                        r.dependency_digest = dependency_digest(r.dependencies);
                      },
                      ComponentKey::of(ComponentKind::EdgeValidFromIndex),
                      "corrupt record: component EdgeValidFromIndex dependency digest does not "
                      "match current source identity"},
        RecordRefusal{"Fingerprint",
                      [](SegmentComponentManifest& m) {
                        record_in(m, ComponentKind::EdgeUpdatedAtIndex).build_fingerprint ^= 1;
                      },
                      ComponentKey::of(ComponentKind::EdgeUpdatedAtIndex),
                      "corrupt record: component EdgeUpdatedAtIndex build fingerprint does not "
                      "match current semantics"},
        RecordRefusal{"ComponentId",
                      [](SegmentComponentManifest& m) {
                        record_in(m, ComponentKind::DegreeDelta).component_id[0] ^= 1;
                      },
                      ComponentKey::of(ComponentKind::DegreeDelta),
                      "corrupt record: component DegreeDelta id does not match expected identity "
                      "fields"},
        RecordRefusal{"UndeclaredIndex",
                      [](SegmentComponentManifest& m) {
                        // A copy and not a reference: push_back below may move the vector's
                        // storage, and the original sidecar record must stay as it is.
                        ComponentRecord r = record_in(m, ComponentKind::DegreeDelta);
                        r.kind = ComponentKind::NodePropertyEqualityIndex;
                        r.index_id = 5;
                        // Requirement and trust are taken from the contract of the new kind, so
                        // those checks pass and the missing declaration is the thing that gets
                        // reported.
                        r.requirement = component_contract(r.kind).requirement;
                        r.trust_class = component_contract(r.kind).trust;
                        // The copied id would equal the sidecar's, so one bit is changed to keep
                        // the two records distinct.
                        r.component_id[0] ^= 1;
                        m.components.push_back(r);
                      },
                      ComponentKey::of(ComponentKind::NodePropertyEqualityIndex, 5),
                      "corrupt record: component NodePropertyEqualityIndex { index_id: 5 } has no "
                      "matching secondary index declaration"}),
    [](const auto& info) { return std::string(info.param.name); });

// Works for packed components alone: std::get throws for one that lives in its own file. The
// reference writes through to the manifest.
PackedRange& range_of(SegmentComponentManifest& m, ComponentKind kind) {
  return std::get<PackedRange>(record_in(m, kind).handle);
}

// Reads the offsets at the time of the call, so call it after moving a range. `previous` is the
// range that starts first, and both are printed half-open.
std::string overlap_reason(SegmentComponentManifest& m, ComponentKind previous, ComponentKind current) {
  const PackedRange& a = range_of(m, previous);
  const PackedRange& b = range_of(m, current);
  return fmt::format(
      "corrupt record: packed component range overlaps another range: previous={} [{}, {}), "
      "current={} [{}, {})",
      component_kind_name(previous), a.offset, a.offset + a.len, component_kind_name(current),
      b.offset, b.offset + b.len);
}

// Moves packed ranges of a good segment; returns the reasons the optional ones are refused with.
struct PackedRangeCase {
  const char* name;
  // Returns the expected refusals together with the change, because the reasons contain offsets
  // known only once the manifest has been read.
  std::function<std::vector<std::pair<ComponentKind, std::string>>(SegmentComponentManifest&)> change;
};

class PackedRangeRefusalTest : public testing::TestWithParam<PackedRangeCase> {};

TEST_P(PackedRangeRefusalTest, RefusesOnlyTheOptionalRanges) {
  Fixture f;
  std::vector<std::pair<ComponentKind, std::string>> refused;
  // The callback fills `refused` while the manifest is being rewritten, before the segment is
  // opened.
  rewrite_manifest(f, [&](SegmentComponentManifest& m) { refused = GetParam().change(m); });
  const auto view = f.open();
  using S = ComponentAvailability::State;
  for (const ComponentKind kind : {ComponentKind::NodeRecords, ComponentKind::EdgeWeightIndex,
                                   ComponentKind::EdgeUpdatedAtIndex, ComponentKind::EdgeValidFromIndex,
                                   ComponentKind::EdgeValidToIndex}) {
    // Kinds not in the list must come out Available with an empty reason, so each case also checks
    // that a bad range does not spread to its neighbours.
    const auto it = std::find_if(refused.begin(), refused.end(), [&](const auto& r) { return r.first == kind; });
    const ComponentAvailability want =
        it == refused.end() ? ComponentAvailability{S::Available, {}}
                            : ComponentAvailability{S::CorruptIdentity, it->second};
    EXPECT_EQ(component_status(view->components, ComponentKey::of(kind)), want) << component_kind_name(kind);
  }
  // A refused index has no count; the others keep theirs.
  const bool weight_refused = std::any_of(refused.begin(), refused.end(), [](const auto& r) {
    return r.first == ComponentKind::EdgeWeightIndex;
  });
  // The count comes from the opened payload, so its presence must follow the verdict: a planner
  // that reads the count never sees one from a refused index.
  EXPECT_EQ(view->edge_weight_count.has_value(), !weight_refused);
  EXPECT_TRUE(read_node_by_id(*view, 1).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PackedRangeRefusalTest,
    testing::Values(
        PackedRangeCase{"TwoOptionalOverlap",
                        [](SegmentComponentManifest& m) {
                          // The moved range starts 8 bytes into the weight index, which is 8 + 30
                          // * 16 = 488 bytes long, so the two surely overlap.
                          range_of(m, ComponentKind::EdgeUpdatedAtIndex).offset =
                              range_of(m, ComponentKind::EdgeWeightIndex).offset + 8;
                          // Computed after the move. Both indexes are optional and nothing tells
                          // which of them owns the bytes, so both are refused with one reason.
                          const std::string reason = overlap_reason(
                              m, ComponentKind::EdgeWeightIndex, ComponentKind::EdgeUpdatedAtIndex);
                          return std::vector<std::pair<ComponentKind, std::string>>{
                              {ComponentKind::EdgeWeightIndex, reason},
                              {ComponentKind::EdgeUpdatedAtIndex, reason}};
                        }},
        PackedRangeCase{"OptionalOverRequired",
                        [](SegmentComponentManifest& m) {
                          // Here one side is required. The node records win and the optional index
                          // is dropped, otherwise a bad optional record could stop the whole
                          // segment from opening.
                          range_of(m, ComponentKind::EdgeWeightIndex).offset =
                              range_of(m, ComponentKind::NodeRecords).offset + 8;
                          return std::vector<std::pair<ComponentKind, std::string>>{
                              {ComponentKind::EdgeWeightIndex,
                               overlap_reason(m, ComponentKind::NodeRecords,
                                              ComponentKind::EdgeWeightIndex)}};
                        }},
        PackedRangeCase{"WrongContainer",
                        [](SegmentComponentManifest& m) {
                          // The range itself is fine; it merely names a container with another id,
                          // so its offset cannot be trusted to refer to this file.
                          range_of(m, ComponentKind::EdgeValidToIndex).container_component_id[0] ^= 1;
                          return std::vector<std::pair<ComponentKind, std::string>>{
                              {ComponentKind::EdgeValidToIndex,
                               "corrupt record: packed component EdgeValidToIndex points at the "
                               "wrong segment.core container"}};
                        }},
        PackedRangeCase{"BeyondPayload",
                        [](SegmentComponentManifest& m) {
                          // Starting exactly at the end makes the range too long by its whole
                          // length, and nothing overlaps it, so the bounds check is the one that
                          // speaks.
                          const uint64_t end = record_in(m, ComponentKind::PackedSegmentContainer).payload_len;
                          PackedRange& r = range_of(m, ComponentKind::EdgeValidFromIndex);
                          r.offset = end;
                          return std::vector<std::pair<ComponentKind, std::string>>{
                              {ComponentKind::EdgeValidFromIndex,
                               fmt::format("corrupt record: packed component EdgeValidFromIndex "
                                           "range [{}, {}) exceeds segment.core payload length {}",
                                           end, end + r.len, end)}};
                        }},
        PackedRangeCase{"Overflow",
                        [](SegmentComponentManifest& m) {
                          // Offset plus length wraps around here. The overflow has its own text
                          // because the end of such a range cannot be printed or compared.
                          range_of(m, ComponentKind::EdgeUpdatedAtIndex).offset =
                              std::numeric_limits<uint64_t>::max();
                          return std::vector<std::pair<ComponentKind, std::string>>{
                              {ComponentKind::EdgeUpdatedAtIndex,
                               "corrupt record: packed component EdgeUpdatedAtIndex range "
                               "overflows"}};
                        }}),
    [](const auto& info) { return std::string(info.param.name); });

// --- vector components ---

struct VectorRow {
  // Bit 1 marks a dense vector and bit 2 a sparse one. Offsets are in bytes, but the lengths count
  // elements: 4 bytes for a dense value and 8 for a sparse entry.
  uint8_t flags = 0;
  uint64_t dense_offset = 0;
  uint32_t dense_len = 0;
  uint64_t sparse_offset = 0;
  uint32_t sparse_len = 0;
};

void append(ByteBuffer& out, ByteSpan bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Each row takes 1 + 3 + 8 + 4 + 8 + 4 = 28 bytes after the 8-byte count. The three bytes after
// the flags are padding. The count is taken from the list, so cases with a wrong count pass
// another expected row count instead.
ByteBuffer vector_metadata(const std::vector<VectorRow>& rows) {
  ByteBuffer out = le_bytes<uint64_t>(rows.size());
  for (const VectorRow& r : rows) {
    append(out, le_bytes(r.flags));
    append(out, ByteBuffer(3, 0));
    append(out, le_bytes(r.dense_offset));
    append(out, le_bytes(r.dense_len));
    append(out, le_bytes(r.sparse_offset));
    append(out, le_bytes(r.sparse_len));
  }
  return out;
}

TEST(VectorValidationTest, NodeVectorRows) {
  struct Case {
    ByteBuffer meta;
    uint64_t dense_len;
    uint64_t sparse_len;
    uint64_t rows;
    std::string message;
  };
  // One row makes 36 bytes, and a single extra byte gives 37.
  ByteBuffer one_extra = vector_metadata({{}});
  one_extra.push_back(0);
  // Ranges must follow each other without a gap: in the second dense case row 0 takes 4 bytes, so
  // row 1 has to start at 4, not 8. Missing and orphaned blobs are separate errors, and so are
  // bytes left after the last range, 8 given where one value needs 4.
  const std::vector<Case> cases = {
      {{}, 4, 0, 0, "segment 9 has vector blobs without node vector metadata"},
      {ByteBuffer(5), 0, 0, 0, "segment 9 node vector metadata too short: 5 bytes"},
      {vector_metadata({{}, {}}), 0, 0, 3,
       "segment 9 node vector metadata count 2 does not match node metadata count 3"},
      {le_bytes<uint64_t>(uint64_t{1} << 63), 0, 0, uint64_t{1} << 63, "node vector metadata size overflow"},
      {one_extra, 0, 0, 1, "segment 9 node vector metadata size 37 does not match expected 36"},
      {vector_metadata({{4}}), 0, 0, 1, "segment 9 node vector entry 0 has invalid flags 0b00000100"},
      {vector_metadata({{1, 0, 1}, {1, 8, 1}}), 12, 0, 2,
       "segment 9 node vector entry 1 dense offset 8 does not match expected 4"},
      {vector_metadata({{1, 0, 2}}), 4, 0, 1,
       "segment 9 node vector entry 0 dense range [0, 8) exceeds blob length 4"},
      {vector_metadata({{2, 0, 0, 8, 1}}), 0, 16, 1,
       "segment 9 node vector entry 0 sparse offset 8 does not match expected 0"},
      {vector_metadata({{2, 0, 0, 0, 2}}), 0, 8, 1,
       "segment 9 node vector entry 0 sparse range [0, 16) exceeds blob length 8"},
      {vector_metadata({{0, 0, 1}}), 4, 0, 1,
       "segment 9 node vector entry 0 has dense payload without dense flag"},
      {vector_metadata({{1, 0, 1, 4, 0}}), 4, 0, 1,
       "segment 9 node vector entry 0 has sparse payload without sparse flag"},
      {vector_metadata({{1}}), 0, 0, 1, "segment 9 references dense vectors but dense blob is missing"},
      {vector_metadata({{2}}), 0, 0, 1, "segment 9 references sparse vectors but sparse blob is missing"},
      {vector_metadata({{}}), 4, 0, 1, "segment 9 has orphaned dense vector blob"},
      {vector_metadata({{}}), 0, 8, 1, "segment 9 has orphaned sparse vector blob"},
      {vector_metadata({{1, 0, 1}}), 8, 0, 1,
       "segment 9 dense vector blob has trailing or unreferenced bytes: expected 4, got 8"},
      {vector_metadata({{2, 0, 0, 0, 1}}), 0, 16, 1,
       "segment 9 sparse vector blob has trailing or unreferenced bytes: expected 8, got 16"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of([&] {
                validate_node_vector_components(9, c.meta, c.dense_len, c.sparse_len, c.rows);
              }),
              "corrupt record: " + c.message);
  }
  // No metadata and no blobs is the normal state of a segment without vectors, so seven nodes with
  // nothing to validate give zero counts.
  EXPECT_EQ(validate_node_vector_components(9, {}, 0, 0, 7), (NodeVectorCounts{0, 0}));
  // Rows without vectors sit between ranges that follow each other without a gap.
  const ByteBuffer mixed =
      vector_metadata({{3, 0, 2, 0, 1}, {}, {1, 8, 1}, {2, 0, 0, 8, 2}});
  // Dense ranges are [0, 8) and [8, 12), sparse ones [0, 8) and [8, 24). They use up the blobs of
  // 12 and 24 bytes exactly, with two vectors of each kind.
  EXPECT_EQ(validate_node_vector_components(9, mixed, 12, 24, 4), (NodeVectorCounts{2, 2}));
}

// A 36-byte header and 32 bytes per point. Useful positions: version 4, point count 8, entry point
// 16, m 22, ef_construction 24, metric 26, dimension 28. The point rows are zero because the
// header checks do not look at them.
ByteBuffer hnsw_metadata(uint64_t points, uint32_t entry, uint16_t m, uint16_t ef, uint8_t metric,
                         uint32_t dimension) {
  ByteBuffer out = {'D', 'H', 'N', 'W'};
  append(out, le_bytes<uint32_t>(1));
  append(out, le_bytes(points));
  append(out, le_bytes(entry));
  append(out, le_bytes<uint16_t>(0));  // max level
  append(out, le_bytes(m));
  append(out, le_bytes(ef));
  append(out, le_bytes(metric));
  append(out, ByteBuffer(1, 0));
  append(out, le_bytes(dimension));
  // At most eight point rows are written, so a header can claim 2^63 points without allocating
  // them. The first 4 bytes complete the header.
  append(out, ByteBuffer(4 + 32 * std::min<uint64_t>(points, 8), 0));
  return out;
}

TEST(VectorValidationTest, DenseHnswFiles) {
  // Three points, entry point 2, for kDense (dimension 2, Euclidean, m 4, ef_construction 8).
  const ByteBuffer good = hnsw_metadata(3, 2, 4, 8, 1, 2);
  // Returns a changed copy, so the cases do not affect one another. Bytes after the patched ones
  // are kept: writing {0} at 8 turns the count 3 into 0, as its higher bytes are already zero.
  auto patched = [&](size_t at, ByteBuffer bytes) {
    ByteBuffer b = good;
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<ptrdiff_t>(at));
    return b;
  };
  ByteBuffer longer = good;
  longer.push_back(0);
  struct Case {
    ByteBuffer meta;
    uint64_t graph_len;
    uint64_t dense;
    std::optional<DenseVectorConfig> config;
    std::string message;
  };
  // Times 32 this overflows a u64. The dense vector count is given the same value so that the
  // comparison of the two counts passes first.
  const uint64_t huge = uint64_t{1} << 63;
  // Each case breaks one rule and keeps those checked earlier. A good file is 36 + 3 * 32 = 132
  // bytes. Metric tag 1 is Euclidean and 0 Cosine, so a 0 is a valid tag that disagrees with the
  // configuration, while 3 is not a tag at all. Entry points count from 0, so 3 is out of range
  // for three points.
  const std::vector<Case> cases = {
      {{}, 16, 3, kDense, "dense HNSW files must appear together"},
      {good, 0, 3, kDense, "dense HNSW files must appear together"},
      {good, 16, 0, kDense, "segment has dense HNSW files but no dense vectors"},
      {ByteBuffer(35), 16, 3, kDense, "dense HNSW metadata too short: 35 bytes"},
      {patched(0, {'X'}), 16, 3, kDense, "dense HNSW metadata has invalid magic [88, 72, 78, 87]"},
      {patched(4, {2}), 16, 3, kDense, "dense HNSW metadata version 2 is unsupported (expected 1)"},
      {patched(26, {3}), 16, 3, kDense, "invalid dense HNSW metric tag 3"},
      {patched(8, {0}), 16, 3, kDense, "dense HNSW metadata has zero points"},
      {good, 16, 4, kDense, "dense HNSW point count 3 does not match dense vector count 4"},
      {good, 16, 3, std::nullopt, "dense HNSW files require DbOptions::dense_vector to be configured"},
      {patched(26, {0}), 16, 3, kDense,
       "dense HNSW metric Cosine does not match configured metric Euclidean"},
      {patched(28, {3}), 16, 3, kDense, "dense HNSW dimension 3 does not match configured dimension 2"},
      {patched(22, {5}), 16, 3, kDense, "dense HNSW m 5 does not match configured m 4"},
      {patched(24, {9}), 16, 3, kDense,
       "dense HNSW ef_construction 9 does not match configured ef_construction 8"},
      {hnsw_metadata(huge, 0, 4, 8, 1, 2), 16, huge, kDense, "dense HNSW metadata size overflow"},
      {longer, 16, 3, kDense, "dense HNSW metadata size 133 does not match expected 132"},
      {patched(16, {3}), 16, 3, kDense, "dense HNSW entry point 3 out of range for 3 points"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of([&] { validate_dense_hnsw_files(c.meta, c.graph_len, c.dense, c.config); }),
              "corrupt record: " + c.message);
  }
  // Three dense vectors without an index are allowed: the segment simply has no graph to search.
  EXPECT_EQ(validate_dense_hnsw_files({}, 0, 3, kDense), std::nullopt);
  // The result's fields are the point count, entry point, dimension, highest level, m,
  // ef_construction and metric.
  EXPECT_EQ(validate_dense_hnsw_files(good, 16, 3, kDense),
            (DenseHnswHeader{3, 2, 2, 0, 4, 8, DenseVectorMetric::Euclidean}));
}

TEST(VectorValidationTest, SparsePostingFiles) {
  // Two index entries of 16 bytes after the count: 40 bytes. The postings file is given by its
  // length alone, and 36 bytes are three postings of 12.
  ByteBuffer two = le_bytes<uint64_t>(2);
  two.resize(40);
  ByteBuffer longer = two;
  longer.push_back(0);
  struct Case {
    ByteBuffer index;
    uint64_t postings_len;
    uint64_t sparse;
    std::string message;
  };
  // The two files stand or fall together, and both need sparse vectors to refer to. A count of
  // 2^60 times 16 is exactly 2^64, the smallest count that overflows. Thirteen bytes are one
  // posting and one byte over.
  const std::vector<Case> cases = {
      {{}, 12, 1, "sparse postings data exists without sparse posting index"},
      {two, 0, 1, "sparse posting index exists without sparse postings data"},
      {two, 36, 0, "segment has sparse posting files but no sparse vectors"},
      {ByteBuffer(7), 36, 1, "sparse posting index too short: 7 bytes"},
      {le_bytes<uint64_t>(uint64_t{1} << 60), 36, 1, "sparse posting index size overflow"},
      {longer, 36, 1, "sparse posting index size 41 does not match expected 40"},
      {le_bytes<uint64_t>(0), 36, 1, "sparse posting index has zero dimensions"},
      {two, 13, 1, "sparse postings data length 13 is not aligned to posting entry size 12"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of([&] { validate_sparse_posting_files(c.index, c.postings_len, c.sparse); }),
              "corrupt record: " + c.message);
  }
  // With no files and no sparse vectors there is nothing to check, and that is not an error.
  EXPECT_EQ(message_of([&] { validate_sparse_posting_files({}, 0, 0); }), "no error");
  EXPECT_EQ(message_of([&] { validate_sparse_posting_files(two, 36, 1); }), "no error");
}

TEST(VectorOpenTest, CountsAndHeaderOfAFlushedSegment) {
  // Nodes 7, 14, 21, 28, 35 carry dense vectors; 5, 10, ..., 40 sparse ones.
  const Fixture plain;
  // The counts come from the vector rows and not from the index files, so they are there without
  // HNSW too.
  const auto view = plain.open();
  EXPECT_EQ(view->dense_vector_count, 5u);
  EXPECT_EQ(view->sparse_vector_count, 8u);
  EXPECT_FALSE(view->dense_hnsw_header.has_value());
  EXPECT_TRUE(view->sparse_postings_usable);

  const Fixture f(true);
  const auto with_hnsw = f.open();
  // Five points in one level, entry point 0, and the parameters of kDense, as flat_graph built
  // them.
  EXPECT_EQ(with_hnsw->dense_hnsw_header,
            (DenseHnswHeader{5, 0, 2, 0, 4, 8, DenseVectorMetric::Euclidean}));
  EXPECT_TRUE(with_hnsw->dense_hnsw_graph.has_value());
  EXPECT_EQ(component_status(with_hnsw->components, ComponentKey::of(ComponentKind::DenseHnswGraph)).state,
            ComponentAvailability::State::Available);
}

// A change to a segment with HNSW files and the verdicts of the two files after the open.
struct HnswRefusal {
  const char* name;
  std::function<void(Fixture&)> damage;
  // The two verdicts are given separately because they can differ: a deleted file stays Missing
  // while its partner is refused.
  ComponentAvailability meta;
  ComponentAvailability graph;
};

class HnswRefusalTest : public testing::TestWithParam<HnswRefusal> {};

// All three HNSW fields of the view must be empty after a refusal, so a search cannot use the
// header of one file with a graph that is not there.
TEST_P(HnswRefusalTest, SegmentOpensWithoutTheIndex) {
  Fixture f(true);
  GetParam().damage(f);
  const auto view = f.open();
  EXPECT_FALSE(view->dense_hnsw_header.has_value());
  EXPECT_FALSE(view->dense_hnsw_metadata.has_value());
  EXPECT_FALSE(view->dense_hnsw_graph.has_value());
  EXPECT_EQ(component_status(view->components, ComponentKey::of(ComponentKind::DenseHnswMetadata)),
            GetParam().meta);
  EXPECT_EQ(component_status(view->components, ComponentKey::of(ComponentKind::DenseHnswGraph)),
            GetParam().graph);
  // The vector is read from the node's own data, so losing the index costs the fast search and no
  // stored value.
  EXPECT_EQ(read_node_by_id(*view, 7)->dense_vector, (DenseVector{1.0f, 7.0f}));
}

// For damage that hits the pair as a whole: both files get the same verdict and the same reason.
HnswRefusal hnsw_refusal(const char* name, std::function<void(Fixture&)> damage, std::string reason) {
  const ComponentAvailability both{ComponentAvailability::State::CorruptIdentity, "corrupt record: " + reason};
  return {name, std::move(damage), both, both};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HnswRefusalTest,
    testing::Values(
        // A deleted file stays Missing; only its partner is refused.
        HnswRefusal{"GraphDeleted",
                    [](Fixture& f) { std::filesystem::remove(f.dir / "dense_hnsw_graph.dat"); },
                    {ComponentAvailability::State::CorruptIdentity,
                     "corrupt record: dense HNSW files must appear together"},
                    {ComponentAvailability::State::Missing, {}}},
        // A graph whose identity header names another segment is refused with its partner.
        hnsw_refusal("GraphHeaderDamaged",
                     [](Fixture& f) { patch_file(f.dir / "dense_hnsw_graph.dat", 8, le_bytes<uint64_t>(10)); },
                     "dense HNSW files must appear together"),
        hnsw_refusal("EntryPoint",
                     [](Fixture& f) {
                       // Byte 16 of the metadata payload is the entry point. Five points allow 0
                       // to 4.
                       patch_payload(f, ComponentKind::DenseHnswMetadata, 16, le_bytes<uint32_t>(99));
                     },
                     "dense HNSW entry point 99 out of range for 5 points"),
        hnsw_refusal("FileDisagreesWithConfiguration",
                     [](Fixture& f) {
                       // Byte 22 holds m. The file is consistent in itself, but a graph built with
                       // another m than the configured one is not used.
                       patch_payload(f, ComponentKind::DenseHnswMetadata, 22, le_bytes<uint16_t>(9));
                     },
                     "dense HNSW m 9 does not match configured m 4"),
        // Without a configuration the records themselves no longer match.
        HnswRefusal{"NoConfiguration", [](Fixture& f) { f.dense.reset(); },
                    {ComponentAvailability::State::Incompatible,
                     "corrupt record: component DenseHnswMetadata dependency digest does not match "
                     "current source identity"},
                    {ComponentAvailability::State::Incompatible,
                     "corrupt record: component DenseHnswGraph dependency digest does not match "
                     "current source identity"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VectorOpenTest, RefusedSparsePostingsAreDropped) {
  using S = ComponentAvailability::State;
  const ComponentKey index = ComponentKey::of(ComponentKind::SparsePostingIndex);
  const ComponentKey postings = ComponentKey::of(ComponentKind::SparsePostings);
  struct Case {
    std::function<void(Fixture&)> damage;
    std::string reason;
  };
  // The fixture's sparse vectors use dimensions 3 and 9, so its index has 8 + 2 * 16 = 40 bytes.
  // With the count set to 0 it ought to have 8, which the second message says.
  const std::vector<Case> cases = {
      // Written whole by the component writer, with 13 bytes of postings.
      {[](Fixture& f) {
         rewrite_manifest(f, [&](SegmentComponentManifest& m) {
           // The reference lets the new record take the old one's place in the manifest that is
           // about to be written.
           ComponentRecord& r = record_in(m, ComponentKind::SparsePostings);
           // Key and fingerprint are those of the old record, so the new file passes the identity
           // checks and the odd length is the one thing wrong with it.
           ComponentFileWriter w = create_external_component_file(f.dir, 9, "sparse_postings.dat",
                                                                  r.key(), r.build_fingerprint);
           write_hashed_bytes(w, ByteBuffer(13, 0));
           r = finish_external_component(std::move(w), r.dependencies);
         });
       },
       "corrupt record: sparse postings data length 13 is not aligned to posting entry size 12"},
      {[](Fixture& f) { patch_payload(f, ComponentKind::SparsePostingIndex, 0, le_bytes<uint64_t>(0)); },
       "corrupt record: sparse posting index size 40 does not match expected 8"},
      // An Incompatible partner is lowered with the other.
      {[](Fixture& f) {
         rewrite_manifest(f, [](SegmentComponentManifest& m) {
           // The postings become Incompatible and are not opened, which leaves the index without
           // its partner.
           record_in(m, ComponentKind::SparsePostings).build_fingerprint ^= 1;
         });
       },
       "corrupt record: sparse posting index exists without sparse postings data"},
  };
  for (const Case& c : cases) {
    Fixture f;
    c.damage(f);
    const auto view = f.open();
    // The flag and both views must agree, because a sparse search needs the index to find postings
    // and the postings to score.
    EXPECT_FALSE(view->sparse_postings_usable);
    EXPECT_FALSE(view->sparse_posting_index.has_value());
    EXPECT_FALSE(view->sparse_postings.has_value());
    EXPECT_EQ(component_status(view->components, index), (ComponentAvailability{S::CorruptIdentity, c.reason}));
    EXPECT_EQ(component_status(view->components, postings), (ComponentAvailability{S::CorruptIdentity, c.reason}));
    // The vectors themselves are untouched, so the count stays at eight and node 5 still returns
    // its sparse vector.
    EXPECT_EQ(view->sparse_vector_count, 8u);
    EXPECT_EQ(read_node_by_id(*view, 5)->sparse_vector, (SparseVector{{9, 0.25f}, {3, 2.0f}}));
  }
}

// --- compaction inputs ---

TEST(CompactionInputTest, SpansSkipSegmentsThatYieldNone) {
  TempDir tmp;
  // Gives each payload a file name of its own, since the mapped files are all open at once.
  int files = 0;
  // Builds a view with at most a node records component. Without a payload the component is
  // absent, which is different from an empty one.
  auto segment_with_nodes = [&](std::optional<ByteBuffer> payload) {
    auto s = std::make_shared<SegmentView>();
    if (payload) {
      const auto path = tmp.path() / std::to_string(files++);
      write_file_synced(path, std::string(payload->begin(), payload->end()));
      s->node_records = ComponentView{MappedFile::open(path), 0, payload->size()};
    }
    return std::shared_ptr<const SegmentView>(s);
  };
  // Writes the count it is told and as many 16-byte rows as there are ids, so count and rows can
  // disagree.
  auto index = [](uint64_t count, std::vector<uint64_t> ids) {
    ByteBuffer out = le_bytes(count);
    for (uint64_t id : ids) {
      append(out, le_bytes(id));
      append(out, le_bytes<uint64_t>(0));
    }
    return out;
  };
  ByteBuffer single = index(1, {5});
  single.resize(24);
  // The count says two but one row follows. The last entry would start at 8 + 16 = 24, exactly
  // where the payload ends.
  ByteBuffer short_last = index(2, {6});
  const std::vector<std::shared_ptr<const SegmentView>> inputs = {
      segment_with_nodes(std::nullopt),
      segment_with_nodes(ByteBuffer(7, 1)),
      segment_with_nodes(le_bytes<uint64_t>(1)),  // the first id cannot be read
      segment_with_nodes(index(0, {})),
      segment_with_nodes(single),                 // first and last are the same entry
      segment_with_nodes(short_last),             // the last entry lies beyond the payload
      segment_with_nodes(index(std::numeric_limits<uint64_t>::max(), {6})),
      segment_with_nodes(index(3, {7, 8, 9})),
  };
  // The cursor walks the inputs and each call returns the next segment's first and last id. Six of
  // the eight inputs yield none and are passed over without an error.
  MergeInputCursor cursor{inputs};
  EXPECT_EQ(read_merge_node_entries(cursor), (MergeIdSpan{5, 5}));
  EXPECT_EQ(read_merge_node_entries(cursor), (MergeIdSpan{7, 9}));
  // Asked twice, to show that the cursor stays at the end.
  EXPECT_EQ(read_merge_node_entries(cursor), std::nullopt);
  EXPECT_EQ(read_merge_node_entries(cursor), std::nullopt);
  // None of these segments has edge records.
  MergeInputCursor edges{inputs};
  EXPECT_EQ(read_merge_edge_entries(edges), std::nullopt);
  // A metadata payload too short for its count counts 0.
  auto short_metadata = std::make_shared<SegmentView>();
  const auto path = tmp.path() / "meta";
  write_file_synced(path, "\x05\x00\x00\x00\x00");
  short_metadata->node_metadata = ComponentView{MappedFile::open(path), 0, 5};
  EXPECT_EQ(node_metadata_count(*short_metadata), 0u);
  EXPECT_EQ(edge_metadata_count(*short_metadata), 0u);
}

TEST(CompactionInputTest, SpansCountsAndSpanErrorsOfAFlushedSegment) {
  const Fixture f;
  // The same segment opened twice gives two inputs with equal spans, which must both be reported
  // and not merged.
  const std::vector<std::shared_ptr<const SegmentView>> inputs = {f.open(), f.open()};
  MergeInputCursor nodes{inputs};
  // The span is the first and last id of the table and says nothing about gaps: node 13 is missing
  // inside it.
  EXPECT_EQ(read_merge_node_entries(nodes), (MergeIdSpan{1, 40}));
  EXPECT_EQ(read_merge_node_entries(nodes), (MergeIdSpan{1, 40}));
  EXPECT_EQ(read_merge_node_entries(nodes), std::nullopt);
  MergeInputCursor edges{inputs};
  // Edge 31 is the self-loop, the last one written.
  EXPECT_EQ(read_merge_edge_entries(edges), (MergeIdSpan{1, 31}));
  EXPECT_EQ(node_metadata_count(*inputs[0]), 39u);
  EXPECT_EQ(edge_metadata_count(*inputs[0]), 30u);

  // Three below the maximum, so adding the length 8 wraps and the message has to print start and
  // length in place of an end.
  const uint64_t start = std::numeric_limits<uint64_t>::max() - 3;
  EXPECT_EQ(format_merge_node_mismatch(3, start, 8).display(),
            "corrupt record: node 3 data span offset overflow: start=18446744073709551612, len=8");
  EXPECT_EQ(format_merge_edge_mismatch(4, start, 8).display(),
            "corrupt record: edge 4 data span offset overflow: start=18446744073709551612, len=8");
}

// The keys are an index and its postings, a real pair, as the pair rule needs two components that
// depend on each other.
TEST(ComponentStatusTest, VerdictRules) {
  SegmentComponents c;
  using S = ComponentAvailability::State;
  const ComponentKey a = ComponentKey::of(ComponentKind::SparsePostingIndex);
  const ComponentKey b = ComponentKey::of(ComponentKind::SparsePostings);
  // Marking something that was never there has no effect. Otherwise an absent component would look
  // damaged.
  mark_component_unavailable(c, a, "x");
  EXPECT_EQ(component_status(c, a).state, S::Missing);
  set_component_status(c, a, {S::Available, {}});
  mark_component_unavailable(c, a, "first");
  // The later reason replaces the earlier one, so the last check to speak is the one reported.
  mark_component_unavailable(c, a, "second");
  EXPECT_EQ(component_status(c, a), (ComponentAvailability{S::CorruptIdentity, "second"}));
  // Only the member with a record changes; Incompatible is lowered too.
  c.records[a] = ComponentRecord{};
  set_component_status(c, a, {S::Incompatible, "old"});
  set_component_status(c, b, {S::Available, {}});
  // Only `a` has a record at this point, so `b` keeps its Available verdict.
  refresh_component_status(c, a, b, "pair");
  EXPECT_EQ(component_status(c, a), (ComponentAvailability{S::CorruptIdentity, "pair"}));
  EXPECT_EQ(component_status(c, b).state, S::Available);
  // No record: Missing, and recorded, so the table is not consulted again.
  const ComponentKey none = ComponentKey::of(ComponentKind::PlannerStats);
  // The path does not exist, and nothing fails, because without a record no file is opened.
  EXPECT_FALSE(open_component_view(c, nullptr, "/nonexistent", none).has_value());
  c.records[none] = ComponentRecord{};
  // A record added afterwards changes nothing: the first call stored Missing, and a stored verdict
  // is used before the records are.
  EXPECT_FALSE(open_component_view(c, nullptr, "/nonexistent", none).has_value());
}

// --- nodes ---

TEST(NodeReadTest, EveryReadPathReturnsWhatWasFlushed) {
  Fixture f;
  const auto view = f.open();
  std::vector<uint64_t> ids;
  // Ids from 0 to 42 cover the absent ones at both ends, the deleted 13 and every live node.
  // Position and id are equal, so results can be indexed by id.
  for (uint64_t id = 0; id <= 42; ++id) ids.push_back(id);
  std::vector<PositionedId> pending;
  for (uint64_t i = 0; i < ids.size(); ++i) pending.push_back({i, ids[i]});
  std::vector<std::optional<NodeRecord>> batch(ids.size());
  // The list shrinks as ids are decided, so that the caller can go on with older sources for the
  // rest.
  segment_resolve_node_records(*view, pending, batch);
  // Unknown ids stay pending; the tombstoned one is decided here.
  std::vector<uint64_t> left;
  for (const auto& p : pending) left.push_back(p.id);
  // Node 13 is gone from the list though it has no record: the tombstone settles it, and an older
  // segment's row must not bring it back.
  EXPECT_EQ(left, (std::vector<uint64_t>{0, 41, 42}));

  std::vector<NodeMeta> metas(ids.size());
  // A second full list, because the call above has emptied most of the first.
  std::vector<PositionedId> all;
  for (uint64_t i = 0; i < ids.size(); ++i) all.push_back({i, ids[i]});
  read_node_selected_fields(*view, all, metas);

  for (uint64_t id : ids) {
    const auto it = f.nodes->find(id);
    const std::optional<NodeRecord> one = read_node_by_id(*view, id);
    // The deleted node 13 comes through here as well. This read of one segment's fields reports it
    // as Missing, while the reads over a source list tell Deleted apart.
    if (it == f.nodes->end()) {
      EXPECT_FALSE(one.has_value()) << id;
      EXPECT_FALSE(batch[id].has_value()) << id;
      EXPECT_EQ(metas[id].state, kNodeMetaMissing) << id;
      continue;
    }
    const NodeRecord& want = it->second;
    ASSERT_TRUE(one.has_value()) << id;
    expect_node_eq(*one, want);
    ASSERT_TRUE(batch[id].has_value());
    expect_node_eq(*batch[id], want);
    // Times, labels and weight come from the metadata rows, which hold them a second time beside
    // the records. This comparison shows that both copies agree.
    EXPECT_EQ(metas[id], (NodeMeta{kNodeMetaLive, want.updated_at, want.labels, want.weight}));

    // The lookup gives the row index, used for metadata, and the byte offset, used for the record.
    // Both are needed by the field reads below.
    const std::optional<NodeRecordLocation> at = find_node_record_offset(*view, id);
    ASSERT_TRUE(at.has_value());
    const NodeMetadataRow row = node_metadata_view(*view, at->index);
    EXPECT_EQ(row.node_id, id);
    EXPECT_EQ(row.write_seq, want.seq);
    NodeFieldRequest request;
    request.include_key = true;
    request.include_created_at = true;
    // Asks for the dense and the sparse vector together. Nodes that lack one must give an absent
    // value, and that is compared too.
    request.vectors = 3;
    request.props = PropertySelection::of_keys({"s", "missing"});
    const NodeViewFields fields = read_node_for_view(*view, at->index, row, request);
    EXPECT_EQ(fields.key, want.key);
    EXPECT_EQ(fields.created_at, want.created_at);
    EXPECT_EQ(fields.dense_vector, want.dense_vector);
    EXPECT_EQ(fields.sparse_vector, want.sparse_vector);
    // A selected key that the node lacks is left out and not returned as empty, so two requested
    // keys give one property.
    ASSERT_EQ(fields.props.size(), 1u);
    EXPECT_EQ(value_bytes(*fields.props.find("s")), value_bytes(*want.props.find("s")));
    // Reads one property straight from the record bytes, without building the whole map.
    EXPECT_EQ(value_bytes(decode_node_targeted_property(*view, id, at->offset, "n")),
              value_bytes(*want.props.find("n")));
    EXPECT_FALSE(decode_node_targeted_property(*view, id, at->offset, "zz").has_value());
  }
  // A node's write sequence is the one the flush stored, not zero.
  EXPECT_NE(read_node_by_id(*view, 2)->seq, 0u);
  // The record's own bytes do not hold the sequence, so a plain decode gives 0. read_node_by_id
  // adds it from the metadata row, and code that decodes by itself must do the same.
  EXPECT_EQ(decode_full_node_record(component_bytes(view->node_records),
                                    find_node_record_offset(*view, 2)->offset, 2).first.seq, 0u);
}

// What an equality find's check of a segment's own record must say: the record's labels hold
// the label and its value under the key equals the wanted one, as the property read gives them.
std::vector<StoredMatch> matches_by_property_read(const SegmentView& view,
                                                  std::span<const uint64_t> ids, uint32_t label,
                                                  const std::string& key, const PropValue& value) {
  // The position travels with the id, so results land in the order of `ids` even though the read
  // works through a shrinking list.
  std::vector<PositionedId> pending;
  for (uint64_t i = 0; i < ids.size(); ++i) pending.push_back({i, ids[i]});
  std::vector<std::optional<NodePropertyRead>> reads(ids.size());
  segment_resolve_node_properties(view, pending, key, reads);
  // Unread is the starting value and stays for ids the property read does not answer, which keeps
  // "not here" apart from "here and different".
  std::vector<StoredMatch> out(ids.size(), StoredMatch::Unread);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!reads[i]) continue;
    // The value must be present before it is compared. prop_values_equal is used and not a byte
    // comparison, so the rules for equal numbers of different types are the same on both sides.
    const bool match = reads[i]->labels.contains(label) && reads[i]->value &&
                       prop_values_equal(*reads[i]->value, value);
    out[i] = match ? StoredMatch::Matched : StoredMatch::Rejected;
  }
  return out;
}

TEST(NodeReadTest, EqualityMatchAgreesWithThePropertyRead) {
  Fixture f;
  const auto view = f.open();
  // Nodes 1..40 with labels {5} or {2, 5} and props {a: 1, b: true, c: "x"}; 13 is tombstoned,
  // 41 and 42 were never written.
  std::vector<uint64_t> ids;
  for (uint64_t id = 1; id <= 42; ++id) ids.push_back(id);
  const std::vector<std::pair<std::string, PropValue>> wanted = {
      {"a", PropValue::integer(1)},    {"a", PropValue::floating(1.0)}, {"a", PropValue::uinteger(1)},
      {"a", PropValue::integer(2)},    {"a", PropValue::string("1")},   {"b", PropValue::boolean(true)},
      {"b", PropValue::integer(1)},    {"c", PropValue::string("x")},   {"c", PropValue::string("y")},
      {"zz", PropValue::integer(1)}};
  // Label 2 is on the multiples of 3, label 5 on every node and label 7 on none, so the label test
  // is met, partly met and never met.
  for (const uint32_t label : {2u, 5u, 7u}) {
    for (const auto& [key, value] : wanted) {
      // One slot per id in the same order, as the call writes results by position.
      std::vector<StoredMatch> got(ids.size());
      segment_match_node_property(*view, ids, label, key, value, got);
      EXPECT_EQ(got, matches_by_property_read(*view, ids, label, key, value)) << label << " " << key;
    }
  }
}

TEST(NodeReadTest, EqualityMatchOfADamagedLabelListFailsAsThePropertyReadDoes) {
  // Node 6 carries labels {2, 5}: its second label rewritten as 2 (not ascending), as 0 (the
  // reserved id, first), and its label count as 0 and as 11.
  struct Case {
    uint64_t at;  // from the record's start
    ByteBuffer bytes;
  };
  // The offsets count from the record's start: a label count first, then the ids. A count of 0 is
  // below and 11 above what a node may carry.
  const std::vector<Case> cases = {
      {node_record::kLabelsAt + node_record::kLabelIdSize, le_bytes<uint32_t>(2)},
      {node_record::kLabelsAt, le_bytes<uint32_t>(0)},
      {node_record::kLabelCountAt, le_bytes<uint8_t>(0)},
      {node_record::kLabelCountAt, le_bytes<uint8_t>(11)},
  };
  for (const Case& c : cases) {
    Fixture f;
    // Taken from the intact segment. Finding the record after the patch is possible too, but the
    // position is needed to place the patch.
    const uint64_t record = find_node_record_offset(*f.open(), 6)->offset;
    patch_payload(f, ComponentKind::NodeRecords, record + c.at, c.bytes);
    // The open succeeds in spite of the damage, since record contents are not looked at until a
    // read needs them.
    const auto view = f.open();
    // Node 6 stands between two intact nodes, so the failure has to come from the middle of a
    // batch.
    const uint64_t ids[] = {5, 6, 7};
    std::vector<StoredMatch> got(3);
    const std::string message = message_of([&] {
      segment_match_node_property(*view, ids, 5, "a", PropValue::integer(1), got);
    });
    // Without this the comparison below would also hold if neither read noticed the damage.
    EXPECT_NE(message, "no error") << c.at;
    // The fast match may skip decoding parts of a record, but it must refuse the same bytes with
    // the same words.
    EXPECT_EQ(message,
              message_of([&] { matches_by_property_read(*view, ids, 5, "a", PropValue::integer(1)); }))
        << c.at;
  }
}

TEST(NodeReadTest, BatchesWithRepeatsAgreeAcrossStrategies) {
  Fixture f;
  const auto view = f.open();
  // Two distinct ids search, many walk; repeats get their own copy either way.
  for (const std::vector<uint64_t>& ids :
       {std::vector<uint64_t>{7, 7, 3}, std::vector<uint64_t>{1, 2, 3, 4, 5, 5, 6, 7, 8, 9, 10}}) {
    std::vector<PositionedId> pending;
    for (uint64_t i = 0; i < ids.size(); ++i) pending.push_back({i, ids[i]});
    // Batches are handed over ascending by id. The stored position leads each result back to its
    // place: {7, 7, 3} is read as 3, 7, 7, and slot 2 gets node 3.
    std::sort(pending.begin(), pending.end(), [](auto a, auto b) { return a.id < b.id; });
    std::vector<std::optional<NodeRecord>> out(ids.size());
    segment_resolve_node_records(*view, pending, out);
    for (uint64_t i = 0; i < ids.size(); ++i) {
      // A repeated id must fill each of its slots. Moving one decoded record into the first slot
      // would leave the second empty.
      ASSERT_TRUE(out[i].has_value());
      EXPECT_EQ(out[i]->id, ids[i]);
    }
  }
}

TEST(NodeReadTest, CostRule) {
  ByteBuffer table(8 + 16 * 100);
  // Row r holds key r, so a key range is also a row range and the spans below can be read off
  // directly.
  for (uint64_t r = 0; r < 100; ++r) std::memcpy(table.data() + 8 + 16 * r, &r, 8);
  // D < 3 or n < 2: search.
  EXPECT_FALSE(find_rows_in_sorted_table(table, 8, 100, 16, 2, 0, 99));
  // With one row there is nothing to gain from walking, whatever the number of ids.
  EXPECT_FALSE(find_rows_in_sorted_table(table, 8, 1, 16, 5, 0, 0));
  // cost 4 * 3 * 7 = 84: walk over a span of 50, search over a span of 90.
  EXPECT_TRUE(find_rows_in_sorted_table(table, 8, 100, 16, 3, 10, 59));
  // Rows 0 to 89 are 90 reads against 84 for three searches, so the searches win.
  EXPECT_FALSE(find_rows_in_sorted_table(table, 8, 100, 16, 3, 0, 89));
  // Half the keys far above the rest: the key range of the probes is nearly the whole table's,
  // so the spread estimate (a span of about 100) chooses the searches, though the probes cover
  // rows 0 to 60 only. The searches never cost more than the rule allows a walk to.
  ByteBuffer skewed(8 + 16 * 100);
  // Rows 0 to 49 hold their own number, and rows 50 to 99 hold 1000050 to 1000099.
  for (uint64_t r = 0; r < 100; ++r) {
    const uint64_t key = r < 50 ? r : 1'000'000 + r;
    std::memcpy(skewed.data() + 8 + 16 * r, &key, 8);
  }
  EXPECT_FALSE(find_rows_in_sorted_table(skewed, 8, 100, 16, 3, 0, 1'000'060));
  // Clustered the other way, the estimate is too small to decide and the exact span walks.
  EXPECT_TRUE(find_rows_in_sorted_table(skewed, 8, 100, 16, 3, 10, 40));
  // The table is cut to 100 bytes while the caller still claims 100 rows. The last row's key would
  // be at 8 + 16 * 99 = 1592, and the checked read refuses it.
  EXPECT_EQ(message_of([&] { find_rows_in_sorted_table(ByteSpan(table).first(100), 8, 100, 16, 3, 0, 99); }),
            "corrupt record: u64 read at offset 1592 exceeds data length 100");
}

TEST(NodeReadTest, KeyIndexAndLabelPostings) {
  Fixture f;
  const auto view = f.open();
  // Probes in (label, key) order: label 2 holds the multiples of 3.
  const std::vector<KeyProbe> probes = {{0, 2, "k12"}, {1, 2, "k12"}, {2, 2, "k13"},
                                        {3, 5, "k1"},  {4, 5, "k10"}, {5, 5, "k2"}};
  // Answers carry the probe's position, and a probe without a match leaves no entry: 2 is missing
  // because node 13 is deleted and never had label 2. Keys sort as text, so "k10" comes before
  // "k2".
  EXPECT_EQ(lookup_key_index(*view, probes),
            (std::vector<KeyMatch>{{0, 12}, {1, 12}, {3, 1}, {4, 10}, {5, 2}}));
  EXPECT_EQ(lookup_key_index(*view, std::span(probes).first(2)),
            (std::vector<KeyMatch>{{0, 12}, {1, 12}}));

  const ByteSpan labels = component_bytes(view->node_label_index);
  const std::vector<uint64_t> with2 = collect_label_index_ids(labels, 2, view->node_tombstones);
  // The 13 multiples of 3 up to 39, ascending.
  EXPECT_EQ(with2, (std::vector<uint64_t>{3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 33, 36, 39}));
  // An unknown label has no posting range, which is different from a range with a count of 0.
  EXPECT_EQ(label_index_postings(labels, 4), std::nullopt);
  EXPECT_TRUE(collect_label_index_ids(labels, 4, {}).empty());
  const std::optional<LabelPostingRange> five = label_index_postings(labels, 5);
  ASSERT_TRUE(five.has_value());
  EXPECT_EQ(five->count, 39u);
  // The list refers to the view by pointer and reads ids from its payload, so the view must
  // outlive it.
  const LabelPostingList list = SegmentPostingRange{view.get(), five->offset, five->count};
  EXPECT_EQ(posting_id_at(list, 0), 1u);
  // Index 38 is the last of 39 entries. One more gives an empty result and not an error.
  EXPECT_EQ(posting_id_at(list, 38), 40u);
  EXPECT_EQ(posting_id_at(list, 39), std::nullopt);
  EXPECT_EQ(segment_node_id_at(NodeIdSource{view.get()}, 12), 14u);  // 13 was deleted
  EXPECT_EQ(segment_node_id_at(NodeIdSource{view.get()}, 39), std::nullopt);
  // The same function also serves a plain vector of ids, so callers need not know where the ids
  // come from.
  EXPECT_EQ(segment_node_id_at(NodeIdSource{std::vector<uint64_t>{4}}, 0), 4u);

  // A label entry whose postings run past the payload.
  const ByteBuffer bad = from_hex("0100000000000000" "05000000" "1800000000000000" "03000000"
                                  "0100000000000000");
  // The single entry says offset 24 and count 3: 24 + 3 * 8 = 48, but the payload ends at 32. The
  // range lookup checks the whole range at once.
  EXPECT_EQ(message_of([&] { label_index_postings(bad, 5); }),
            "corrupt record: label posting index payload [24, 48) exceeds file length 32");
  // Collecting reads one id after the other, so the first one at 24 succeeds and the second fails
  // at 32. The two paths therefore report the same damage in different words.
  EXPECT_EQ(message_of([&] { collect_label_index_ids(bad, 5, {}); }),
            "corrupt record: u64 read at offset 32 exceeds data length 32");
}

// Node metadata payloads built by hand: header fields, one row's labels.
ByteBuffer metadata_payload(uint64_t rows, uint16_t entry_size, uint64_t label_count,
                            std::vector<uint64_t> offsets, std::vector<uint32_t> labels) {
  // Header and fixed rows are zero until written. One row gives 48 + 48 = 96 bytes, then two label
  // offsets up to 112, then the label ids.
  ByteBuffer p(48 + rows * 48);
  auto put = [&](size_t at, const void* v, size_t n) { std::memcpy(p.data() + at, v, n); };
  put(0, &rows, 8);
  put(8, &entry_size, 2);
  const uint16_t eight = 8;
  put(10, &eight, 2);
  // The three section positions are computed for the true row count, so a case that passes odd
  // offsets or labels still has a layout that adds up.
  const uint64_t fixed = 48, label_table = 48 + rows * 48,
                 region = label_table + (rows + 1) * 8;
  put(16, &fixed, 8);
  put(24, &label_table, 8);
  put(32, &region, 8);
  put(40, &label_count, 8);
  // Offsets are appended first and labels after them, which is what puts the sections at the
  // positions stored above.
  for (uint64_t o : offsets) p.insert(p.end(), reinterpret_cast<uint8_t*>(&o), reinterpret_cast<uint8_t*>(&o) + 8);
  for (uint32_t l : labels) p.insert(p.end(), reinterpret_cast<uint8_t*>(&l), reinterpret_cast<uint8_t*>(&l) + 4);
  return p;
}

TEST(NodeMetadataTest, HeaderAndRowErrors) {
  // Seven bytes cannot hold a row count, and that gives an empty result. Eight zero bytes are a
  // valid table of no rows, with no further header needed.
  EXPECT_EQ(parse_node_metadata_header(ByteBuffer(7)), std::nullopt);
  EXPECT_EQ(parse_node_metadata_header(ByteBuffer(8))->row_count, 0u);
  struct Case {
    ByteBuffer payload;
    std::string message;
  };
  // The count says one row, so the full 48-byte header is required, and one byte is missing.
  ByteBuffer short_header(47);
  short_header[0] = 1;
  std::vector<uint32_t> thirty(30, 0);
  std::vector<uint32_t> eleven = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // Label offsets start at 0 and end at the total count; a row's labels lie between its offset and
  // the next. Three rows may hold 30 labels, ten each, so 31 is refused by the header alone.
  // Offsets {0, 0, 1} give row 0 no label, and {0, 11, 11} give it eleven.
  const std::vector<Case> cases = {
      {short_header, "corrupt record: node metadata header length 47 is shorter than 48"},
      {metadata_payload(1, 40, 1, {0, 1}, {3}),
       "corrupt record: unsupported node metadata fixed entry size 40, expected 48"},
      {metadata_payload(3, 48, 31, {0, 0, 0, 31}, std::vector<uint32_t>(31, 1)),
       "corrupt record: node metadata label ID count 31 exceeds maximum 30"},
      {metadata_payload(1, 48, 1, {1, 1}, {3}),
       "corrupt record: node metadata first label offset must be 0, got 1"},
      {metadata_payload(1, 48, 1, {0, 2}, {3}),
       "corrupt record: node metadata terminal label offset 2 does not match label ID count 1"},
      {metadata_payload(2, 48, 1, {0, 0, 1}, {3}),
       "corrupt record: node metadata row 0 has invalid label count 0"},
      {metadata_payload(2, 48, 11, {0, 11, 11}, eleven),
       "corrupt record: node metadata row 0 has invalid label count 11"},
      {metadata_payload(1, 48, 2, {0, 2}, {7, 7}),
       "corrupt record: node metadata label IDs must be sorted ascending and unique"},
      {metadata_payload(1, 48, 1, {0, 1}, {0}),
       "corrupt record: invalid node metadata label set: invalid operation: node label token ID 0 "
       "is reserved"},
  };
  for (const auto& c : cases) {
    // Parsing and reading sit in one call because some cases fail in the header and others not
    // before row 0.
    EXPECT_EQ(message_of([&] {
                const auto h = parse_node_metadata_header(c.payload);
                read_node_metadata_row(c.payload, *h, 0);
              }),
              c.message);
  }
  // Exactly 30 labels for three rows is the largest accepted count. The labels repeat within a
  // row, which the header check does not look at.
  const ByteBuffer ok = metadata_payload(3, 48, 30, {0, 10, 20, 30}, std::vector<uint32_t>(30, 1));
  EXPECT_EQ(parse_node_metadata_header(ok)->label_id_count, 30u);
  // The row index is checked against the count first, so an empty table never leads to a read.
  EXPECT_EQ(message_of([&] { read_node_metadata_row(ByteBuffer(8), *parse_node_metadata_header(ByteBuffer(8)), 0); }),
            "corrupt record: node metadata index 0 out of bounds for count 0");
}

TEST(NodeRecordTest, DecodeErrors) {
  struct Case {
    std::string hex;
    std::string message;
  };
  // A record begins with a label count, then 4 bytes per label, then a 2-byte key length. With one
  // label the length is at 5 and the key at 7: a length of 2 in 8 bytes runs to 9, and a single
  // 0xff byte is not valid UTF-8.
  const std::vector<Case> cases = {
      {"00", "corrupt record: node record 5 has invalid label count 0"},
      {"0b", "corrupt record: node record 5 has invalid label count 11"},
      {"020500000005000000", "corrupt record: node record 5 label IDs must be sorted ascending and unique"},
      {"020000000004000000", "corrupt record: invalid label set on node record 5: invalid operation: node "
                             "label token ID 0 is reserved"},
      {"0105000000", "corrupt record: u16 read at offset 5 exceeds data length 5"},
      {"01050000000200ff", "corrupt record: byte slice [7, 9) exceeds data length 8"},
      {"01050000000100ff", "corrupt record: invalid UTF-8 in node key at offset 7"},
  };
  for (const auto& c : cases) {
    // Record 5 is just the name used in messages. Errors found by the checked reads do not carry
    // it.
    EXPECT_EQ(message_of([&] { decode_full_node_record(from_hex(c.hex), 0, 5); }), c.message) << c.hex;
  }
  EXPECT_EQ(message_of([&] { decode_full_node_record(from_hex("01"), 1, 5); }),
            "corrupt record: u8 read at offset 1 exceeds data length 1");
}

// --- edges ---

TEST(EdgeReadTest, EveryReadPathReturnsWhatWasFlushed) {
  Fixture f;
  const auto view = f.open();
  std::vector<PositionedId> requests;
  // Ids 0, 32 and 33 were never written and 8 was deleted; the others must be found by every path.
  for (uint64_t id = 0; id <= 33; ++id) requests.push_back({id, id});
  std::vector<std::optional<EdgeRecord>> slots(requests.size());
  segment_get_edges_by_ids(*view, requests, slots);
  for (uint64_t id = 0; id <= 33; ++id) {
    const auto it = f.edges->find(id);
    const std::optional<EdgeRecord> one = read_edge_by_id(*view, id);
    if (it == f.edges->end()) {
      EXPECT_FALSE(one.has_value()) << id;
      EXPECT_FALSE(slots[id].has_value()) << id;
      continue;
    }
    ASSERT_TRUE(one.has_value()) << id;
    // The single read and the batch read are both held against the flushed record, sequence number
    // included.
    expect_edge_eq(*one, it->second);
    ASSERT_TRUE(slots[id].has_value());
    expect_edge_eq(*slots[id], it->second);
    const std::optional<EdgeRecordLocation> at = find_edge_record_offset(*view, id);
    EdgeFieldRequest request;
    request.include_created_at = true;
    // "q" is on no edge, so two of the three requested properties come back.
    request.props = PropertySelection::of_keys({"a", "c", "q"});
    const EdgeViewFields v = read_edge_for_view(*view, at->index, at->offset, request);
    EXPECT_EQ(v.edge_id, id);
    EXPECT_EQ(v.from, it->second.from);
    EXPECT_EQ(v.valid_to, it->second.valid_to);
    EXPECT_EQ(v.created_at, it->second.created_at);
    EXPECT_EQ(v.props.size(), 2u);
    EXPECT_EQ(read_edge_metadata_row(*view, at->index).write_seq, it->second.seq);
    // Reads one property without the others, to be compared by its stored bytes.
    EXPECT_EQ(value_bytes(decode_edge_targeted_property(*view, id, at->offset, "b")),
              value_bytes(PropValue::boolean(true)));
  }
  // The same id at three positions, by per-id search.
  std::vector<std::optional<EdgeRecord>> three(3);
  // One distinct id for three slots, and each slot must get a copy of its own.
  segment_get_edges_by_ids(*view, std::vector<PositionedId>{{0, 5}, {1, 5}, {2, 5}}, three);
  for (const auto& e : three) EXPECT_EQ(e->id, 5u);
}

TEST(EdgeReadTest, RecordErrors) {
  ByteBuffer rec(60);
  // The props length sits in the last 4 bytes of the 60-byte fixed part. Nine bytes from 60 would
  // end at 69.
  const uint32_t len = 9;
  std::memcpy(rec.data() + 56, &len, 4);
  EXPECT_EQ(message_of([&] { decode_edge_record(rec, 1, 0); }),
            "corrupt record: byte slice [60, 69) exceeds data length 60");
  // Cut at 40, the decode fails at the first field that starts there, before it reaches the props
  // length.
  EXPECT_EQ(message_of([&] { decode_edge_record(ByteSpan(rec).first(40), 1, 0); }),
            "corrupt record: i64 read at offset 40 exceeds data length 40");
  rec.push_back(0x01);  // a positive fixint where a map belongs
  // Now the length fits the one byte present, so the failure comes from decoding it and not from
  // the bounds.
  const uint32_t one = 1;
  std::memcpy(rec.data() + 56, &one, 4);
  // Only the prefix is compared, since the rest is the decoder's own wording.
  EXPECT_EQ(message_of([&] { decode_edge_record(rec, 1, 0); }).rfind("corrupt record: edge props decode at offset 60: ", 0), 0u);
  // With no property selected the bytes are not touched: an empty span with a claimed length of 4
  // does not fail.
  EXPECT_TRUE(decode_selected_props(ByteSpan{}, 0, 4, "edge", 1, PropertySelection::none()).empty());
}

// --- adjacency ---

TEST(AdjacencyReadTest, NeighboursAndCursorsMatchTheFlushedEdges) {
  Fixture f;
  const auto view = f.open();
  // Node 41 has no edge and gives an empty list; node 13 is deleted.
  for (uint64_t node_id = 1; node_id <= 41; ++node_id) {
    for (Direction d : {Direction::Outgoing, Direction::Incoming, Direction::Both}) {
      std::vector<uint64_t> want;
      for (const auto& [id, e] : *f.edges) {
        // An edge is hidden when its far end is deleted, so node 12 does not list edge 12. The
        // node being asked about is not checked, which is why node 13 still lists its own two
        // edges; a caller has to test the start node itself.
        if (view->node_tombstones.contains(e.from == node_id ? e.to : e.from)) continue;
        const bool out = e.from == node_id, in = e.to == node_id;
        if ((d == Direction::Outgoing && out) || (d == Direction::Incoming && in) ||
            (d == Direction::Both && (out || in))) {
          want.push_back(id);
        }
      }
      std::sort(want.begin(), want.end());
      std::vector<uint64_t> got;
      for (const NeighborEntry& n : scan_node_adjacency(*view, node_id, d, std::nullopt)) {
        const EdgeRecord& e = f.edges->at(n.edge_id);
        // The neighbour is the other end as seen from the node: the target for an outgoing entry
        // and the source for an incoming one. For the self-loop both are the node.
        EXPECT_EQ(n.node_id, e.from == node_id && d != Direction::Incoming ? e.to : e.from);
        EXPECT_EQ(n.valid_from, e.valid_from);
        EXPECT_EQ(n.valid_to, e.valid_to);
        EXPECT_EQ(n.weight, e.weight);
        EXPECT_EQ(n.label, e.label_id);
        got.push_back(n.edge_id);
      }
      // Sorted because the order across labels and directions is not part of what is promised
      // here.
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want) << node_id;
    }
  }
  // The self-loop of node 4 once for both directions; an empty filter keeps nothing.
  const std::vector<uint32_t> none;
  // A filter that lists no labels differs from no filter at all, which lets every label through.
  EXPECT_TRUE(scan_node_adjacency(*view, 4, Direction::Both, EdgeLabelFilter{none}).empty());
  const std::vector<uint32_t> label1 = {1};
  std::vector<uint64_t> loops;
  // Label 1 at node 4 gives edge 4 to node 5 and the loop 31. Only the loop has the node itself as
  // neighbour, and it must come once although it is both outgoing and incoming.
  for (const auto& n : scan_node_adjacency(*view, 4, Direction::Both, EdgeLabelFilter{label1})) {
    if (n.node_id == 4) loops.push_back(n.edge_id);
  }
  EXPECT_EQ(loops, std::vector<uint64_t>{31});

  // Cursors over nodes 3, 4, 5 yield each incident live edge id, ascending per cursor.
  const std::vector<uint64_t> nodes = {3, 4, 5};
  std::vector<uint64_t> got;
  // Taken by value, because each decode moves the cursor forward.
  for (AdjacencyPostingCursor c : adjacency_for_nodes(*view, nodes, Direction::Both, std::nullopt)) {
    uint64_t last = 0;
    while (const std::optional<uint64_t> id = decode_adjacency_postings(*view, c)) {
      // Ids are stored as differences within a row, so they ascend for each cursor, and 0 works as
      // a start since ids begin at 1.
      EXPECT_GT(*id, last);
      last = *id;
      got.push_back(*id);
    }
  }
  // Edge 3 is found from node 3 and again from node 4, so the ids repeat across cursors until they
  // are merged.
  sort_and_dedup_ids(got);
  EXPECT_EQ(got, (std::vector<uint64_t>{2, 3, 4, 5, 31}));
}

TEST(AdjacencyReadTest, VarintsAndSorting) {
  // 0xac gives 44 with a continuation bit and 0x02 adds 2 * 128, in all 300. The second number is
  // the position after the varint.
  EXPECT_EQ(read_varint_u64(from_hex("ac02"), 0), (std::pair<uint64_t, uint64_t>{300, 2}));
  // Nine continuation bytes and a final 1 put that bit at 63. Ten bytes are the longest form of a
  // u64.
  EXPECT_EQ(read_varint_u64(from_hex("80808080808080808001"), 0).first, uint64_t{1} << 63);
  // The tenth byte still has its continuation bit, so an eleventh would follow.
  EXPECT_EQ(message_of([] { read_varint_u64(from_hex("80808080808080808081"), 0); }),
            "corrupt record: varint too long");
  // The error names the offset where the varint began, not the one where the data ran out.
  EXPECT_EQ(message_of([] { read_varint_u64(from_hex("0080"), 1); }),
            "corrupt record: varint read at offset 1 exceeds data length 2");
  std::vector<uint64_t> ids = {5, 3, 5, 1, 3};
  sort_and_dedup_ids(ids);
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 3, 5}));
  for (size_t n : {20u, 21u}) {
    std::vector<uint64_t> v;
    // Steps of 7 modulo 10 visit all ten digits in a scrambled order, twice for 20 values, with
    // one more for 21.
    for (size_t i = 0; i < n; ++i) v.push_back((i * 7) % 10);
    sort_and_dedup_ids(v);
    EXPECT_EQ(v, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  }
}

// Writes seven bits at a time, lowest first. The loop body runs at least once, so 0 takes one
// byte. 300 becomes 0xac 0x02.
void put_test_varint(std::vector<uint8_t>& out, uint64_t v) {
  do {
    const uint8_t low = v & 0x7F;
    v >>= 7;
    out.push_back(v != 0 ? (low | 0x80) : low);
  } while (v != 0);
}

// A value of 1 to 64 bits, and sometimes an extreme one or one just past a length step (so that
// varints of every length from 1 to 10 bytes come up, 8 and 9 around the one-word limit).
uint64_t any_varint_value(std::mt19937_64& rng) {
  switch (rng() % 8) {
    case 0: return 0;
    case 1: return ~uint64_t{0};
    // The smallest value that needs one more byte: 128 takes two bytes, 2^14 three, up to 2^63
    // with ten.
    case 2: return uint64_t{1} << (7 * (1 + rng() % 9));
    default: return rng() >> (rng() % 64);
  }
}

// One posting's bytes: an edge id delta, the neighbour, a weight of any bits, the window.
void put_test_posting(std::vector<uint8_t>& out, std::mt19937_64& rng, uint64_t delta,
                      uint64_t neighbour) {
  // The order is the stored one: id difference, neighbour, four weight bytes lowest first, then
  // the two ends of the window.
  put_test_varint(out, delta);
  put_test_varint(out, neighbour);
  const uint32_t weight_bits = static_cast<uint32_t>(rng());  // any byte values, high bits too
  for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(weight_bits >> (8 * b)));
  put_test_varint(out, any_varint_value(rng));
  // A third of the second window values are 0, the shortest varint, so short postings come up
  // often enough.
  put_test_varint(out, rng() % 3 == 0 ? 0 : any_varint_value(rng));
}

class PostingUnpackTest : public testing::TestWithParam<VarintUnpack> {
 protected:
  // Pext uses a BMI2 instruction, and running it on a CPU without BMI2 would end the process.
  // Those cases are skipped there, and the shifts are tested everywhere.
  void SetUp() override {
    if (GetParam() == VarintUnpack::Pext && !cpu_has_bmi2()) GTEST_SKIP() << "no BMI2 on this CPU";
  }
};

// One run per unpacking, so the two are each held to the same field-by-field decode.
INSTANTIATE_TEST_SUITE_P(Unpackings, PostingUnpackTest,
                         testing::Values(VarintUnpack::Shifts, VarintUnpack::Pext),
                         [](const testing::TestParamInfo<VarintUnpack>& info) {
                           return info.param == VarintUnpack::Pext ? "Pext" : "Shifts";
                         });

// Postings of every shape, decoded whole and field by field from every start in a buffer whose
// end cuts the last ones short: the same values, the same position after them, and the same
// error where the bytes run out or a varint is too long.
TEST_P(PostingUnpackTest, WholePostingDecodeAgreesWithTheFieldByFieldOne) {
  std::mt19937_64 rng(20261221);
  const VarintUnpack unpack = GetParam();
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> bytes;
    const int postings = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < postings; ++k) {
      const uint64_t delta = any_varint_value(rng);
      put_test_posting(bytes, rng, delta, any_varint_value(rng));
    }
    // An overlong varint now and then, and a cut of a few bytes off the end.
    if (rng() % 5 == 0) bytes.insert(bytes.end(), 11, 0x80);
    // Up to three bytes go, often enough to cut the last varint while its first bytes remain.
    bytes.resize(bytes.size() - std::min<size_t>(bytes.size(), rng() % 4));
    const ByteSpan span(bytes.data(), bytes.size());
    // Most starts lie inside a posting, so the decoders also see weight bytes taken for varints
    // and other sequences a well-formed row would not hold.
    for (uint64_t start = 0; start < bytes.size(); ++start) {
      // A quarter of the previous ids lie within 300 of the maximum, so that adding the difference
      // can pass 2^64. Both decoders must treat that alike.
      const uint64_t previous = rng() % 4 == 0 ? ~uint64_t{0} - rng() % 300 : rng() % 1000;
      // Each decoder has its own position, since both advance the one they are given.
      uint64_t at_whole = start;
      uint64_t at_step = start;
      std::string whole_error;
      std::string step_error;
      DecodedAdjacencyPosting whole;
      DecodedAdjacencyPosting step;
      try {
        whole = unpack == VarintUnpack::Pext
                    ? read_adjacency_posting<VarintUnpack::Pext>(span, at_whole, previous)
                    : read_adjacency_posting<VarintUnpack::Shifts>(span, at_whole, previous);
      } catch (const EngineError& e) {
        whole_error = e.display();
      }
      try {
        step = read_adjacency_posting_stepwise(span, at_step, previous);
      } catch (const EngineError& e) {
        step_error = e.display();
      }
      // Equal texts cover both the case where one fails alone and the case where they fail for
      // different reasons.
      ASSERT_EQ(whole_error, step_error) << round << " " << start;
      // After a failure there are no values to compare, and the positions are left unchecked.
      if (!step_error.empty()) continue;
      ASSERT_EQ(at_whole, at_step) << round << " " << start;
      EXPECT_EQ(whole.edge_id, step.edge_id);
      EXPECT_EQ(whole.neighbour, step.neighbour);
      // Compared by bits: random weights include NaN, which is unequal even to itself.
      EXPECT_EQ(std::bit_cast<uint32_t>(whole.weight), std::bit_cast<uint32_t>(step.weight));
      EXPECT_EQ(whole.valid_from, step.valid_from);
      EXPECT_EQ(whole.valid_to, step.valid_to);
    }
  }
}

// Every combination of the four varints' lengths, 1 to 10 bytes each, with a weight of any bits
// and any bytes after the posting: whether a posting fits the whole decode's window or passes its
// end by a few bytes, the values and the position after it are the field-by-field decode's.
TEST_P(PostingUnpackTest, WholePostingDecodeAgreesForEveryVarintLength) {
  std::mt19937_64 rng(20261231);
  const VarintUnpack unpack = GetParam();
  // A value whose varint takes exactly `length` bytes.
  const auto of_length = [](unsigned length) { return uint64_t{1} << (7 * (length - 1)); };
  // Ten thousand combinations, with postings from 8 bytes up to 44 bytes long.
  for (unsigned l1 = 1; l1 <= 10; ++l1) {
    for (unsigned l2 = 1; l2 <= 10; ++l2) {
      for (unsigned l3 = 1; l3 <= 10; ++l3) {
        for (unsigned l4 = 1; l4 <= 10; ++l4) {
          std::vector<uint8_t> bytes;
          put_test_varint(bytes, of_length(l1));
          put_test_varint(bytes, of_length(l2));
          const uint32_t weight_bits = static_cast<uint32_t>(rng());
          for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<uint8_t>(weight_bits >> (8 * b)));
          put_test_varint(bytes, of_length(l3));
          put_test_varint(bytes, of_length(l4));
          // Confirms the assumption behind the loop, that every varint has the length it was meant
          // to have.
          ASSERT_EQ(bytes.size(), l1 + l2 + 4 + l3 + l4);
          // Random bytes and not zeros follow, so a decoder that reads a whole window and fails to
          // mask off what comes after the posting gives a wrong value.
          for (int b = 0; b < 48; ++b) bytes.push_back(static_cast<uint8_t>(rng()));
          const ByteSpan span(bytes.data(), bytes.size());
          uint64_t at_whole = 0;
          uint64_t at_step = 0;
          const DecodedAdjacencyPosting whole =
              unpack == VarintUnpack::Pext
                  ? read_adjacency_posting<VarintUnpack::Pext>(span, at_whole, 0)
                  : read_adjacency_posting<VarintUnpack::Shifts>(span, at_whole, 0);
          // The previous id is 0, so the edge id is the first varint itself and cannot overflow.
          const DecodedAdjacencyPosting step = read_adjacency_posting_stepwise(span, at_step, 0);
          ASSERT_EQ(at_whole, at_step) << l1 << " " << l2 << " " << l3 << " " << l4;
          ASSERT_EQ(whole.edge_id, step.edge_id) << l1 << " " << l2 << " " << l3 << " " << l4;
          ASSERT_EQ(whole.neighbour, step.neighbour) << l1 << " " << l2 << " " << l3 << " " << l4;
          ASSERT_EQ(std::bit_cast<uint32_t>(whole.weight), weight_bits);
          ASSERT_EQ(whole.valid_from, step.valid_from) << l1 << " " << l2 << " " << l3 << " " << l4;
          ASSERT_EQ(whole.valid_to, step.valid_to) << l1 << " " << l2 << " " << l3 << " " << l4;
        }
      }
    }
  }
}

// Rows of random postings (0 to 40 a row, so rows shorter and longer than the 32-byte window's
// reach, the last ones ending at the postings' end) scanned by each unpacking: the entries the
// field-by-field decode gives, in order, with self-loops recorded and skipped alike.
TEST_P(PostingUnpackTest, RowScanListsWhatTheFieldByFieldDecodeGives) {
  std::mt19937_64 rng(20261230);
  const VarintUnpack unpack = GetParam();
  SegmentView view;  // no tombstones
  for (int round = 0; round < 60; ++round) {
    // Nodes 10, 20, ...; each with up to three labels' rows.
    std::vector<uint8_t> postings;
    // The first 8 bytes are kept for the row count, which is known only when all rows are written.
    std::vector<uint8_t> index(8, 0);
    uint64_t rows = 0;
    std::vector<NeighborEntry> want_all;
    std::vector<std::pair<uint64_t, std::vector<NeighborEntry>>> want_of;
    for (uint64_t node = 10; node <= 50; node += 10) {
      std::vector<NeighborEntry> want;
      const uint32_t labels = 1 + static_cast<uint32_t>(rng() % 3);
      for (uint32_t label = 1; label <= labels; ++label) {
        // Rows may have no postings. They still get an index entry, and a scan has to step over
        // them to the node's next label.
        const uint32_t count = static_cast<uint32_t>(rng() % 41);
        const uint64_t offset = postings.size();
        // Each row starts again from 0, because the differences are relative within one row.
        uint64_t edge = 0;
        for (uint32_t k = 0; k < count; ++k) {
          // Small deltas mostly, so that ids stay far from the overflow the other test covers.
          const uint64_t delta = rng() % 4 == 0 ? rng() >> 40 : 1 + rng() % 200;
          // About one in six is a self-loop, the case that the scan records or skips.
          const uint64_t neighbour = rng() % 6 == 0 ? node : any_varint_value(rng);
          const size_t at = postings.size();
          put_test_posting(postings, rng, delta, neighbour);
          uint64_t pos = at;
          // The expected values are read back with the field-by-field decode right after writing,
          // so the test does not need to know how the window is stored.
          const DecodedAdjacencyPosting p = read_adjacency_posting_stepwise(
              ByteSpan(postings.data(), postings.size()), pos, edge);
          edge = p.edge_id;
          want.push_back({p.neighbour, p.edge_id, p.valid_from, p.valid_to, label, p.weight});
        }
        // An index row is the node id, the label, the offset of its postings and their number, 24
        // bytes. Nodes and labels are written ascending, as the lookup needs.
        const auto row = le_bytes(node);
        index.insert(index.end(), row.begin(), row.end());
        const auto l = le_bytes(label);
        index.insert(index.end(), l.begin(), l.end());
        const auto o = le_bytes(offset);
        index.insert(index.end(), o.begin(), o.end());
        const auto c = le_bytes(count);
        index.insert(index.end(), c.begin(), c.end());
        ++rows;
      }
      want_of.emplace_back(node, std::move(want));
    }
    const auto count_bytes = le_bytes(rows);
    std::copy(count_bytes.begin(), count_bytes.end(), index.begin());
    const ByteSpan index_span(index.data(), index.size());
    const ByteSpan postings_span(postings.data(), postings.size());
    for (const auto& [node, want] : want_of) {
      // The scan starts at the node's first row and goes on through its further labels by itself.
      const std::optional<uint64_t> first = find_adjacency_entry(index_span, node);
      ASSERT_TRUE(first.has_value());
      std::vector<NeighborEntry> got;
      absl::flat_hash_set<uint64_t> loops;
      // The set is passed for recording here, and the place of the set to skip is null. The result
      // is the row after the node's last one.
      const uint64_t after = scan_adjacency_rows(view, index_span, postings_span, *first, node,
                                                 std::nullopt, &loops, nullptr, got, unpack);
      // So the returned row is either past the end or belongs to another node, and a caller can
      // continue from it.
      EXPECT_TRUE(after == rows || adjacency_row_node(index_span, after) != node);
      ASSERT_EQ(got.size(), want.size()) << round << " " << node;
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].node_id, want[i].node_id);
        EXPECT_EQ(got[i].edge_id, want[i].edge_id);
        EXPECT_EQ(got[i].valid_from, want[i].valid_from);
        EXPECT_EQ(got[i].valid_to, want[i].valid_to);
        EXPECT_EQ(got[i].label, want[i].label);
        EXPECT_EQ(std::bit_cast<uint32_t>(got[i].weight), std::bit_cast<uint32_t>(want[i].weight));
      }
      // The self-loops recorded are the ones a second scan that skips them leaves out.
      std::vector<NeighborEntry> rest;
      // Now the recorded ids are passed as the set to skip. This is how a scan in both directions
      // can list a loop once.
      scan_adjacency_rows(view, index_span, postings_span, *first, node, std::nullopt, nullptr,
                          &loops, rest, unpack);
      const auto not_loop = [&](const NeighborEntry& e) { return e.node_id != node; };
      EXPECT_EQ(rest.size(), static_cast<size_t>(std::count_if(want.begin(), want.end(), not_loop)));
      EXPECT_TRUE(std::all_of(rest.begin(), rest.end(), not_loop));
    }
  }
}

// --- degree sidecar ---

TEST(DegreeSidecarReadTest, HeaderChecksAndEntries) {
  const std::vector<DegreeDeltaEntry> entries = {degree_delta_entry(3, {1, 2, 0.5, 1.5, 0, 0, 1})};
  const ByteBuffer good = encode_degree_sidecar_payload(entries);
  // 32 bytes of header, 16 for the one block, 64 for the entry and 4 for the checksum.
  EXPECT_EQ(good.size(), 116u);
  const DegreeSidecarHeader h = check_degree_sidecar_header(good);
  EXPECT_EQ(h.entry_count, 1u);
  EXPECT_EQ(h.block_count, 1u);
  // The arguments are the block count, which decides where the entries begin, and the entry's
  // index. The node id is set by hand, so the byte comparison tests the counters.
  DegreeDeltaEntry e = read_degree_entry(good, 1, 0);
  e.node_id = 3;
  EXPECT_EQ(std::memcmp(&e, &entries[0], sizeof e), 0);

  auto patched = [&](size_t at, std::vector<uint8_t> bytes) {
    ByteBuffer b = good;
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<ptrdiff_t>(at));
    return b;
  };
  ByteBuffer longer = good;
  longer.push_back(0);
  struct Case {
    ByteBuffer payload;
    std::string message;
  };
  // The shortest payload is 36 bytes, header and checksum. {0, 2} reads as 512, and {0x2c, 1} as
  // 300 entries, which would need two blocks of 256. None of these payloads has its checksum
  // renewed, so the header checks do not depend on it.
  const std::vector<Case> cases = {
      {ByteBuffer(35), "corrupt record: degree sidecar length 35 is smaller than header"},
      {patched(0, {'X'}), "corrupt record: degree sidecar magic mismatch"},
      {patched(8, {2}), "corrupt record: unsupported degree sidecar version 2"},
      {patched(12, {0, 2}), "corrupt record: unsupported degree sidecar block size 512"},
      {patched(16, {0x2c, 1}), "corrupt record: degree sidecar block count 1 does not match entry count 300"},
      {longer, "corrupt record: degree sidecar length 117 does not match expected 116"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of([&] { check_degree_sidecar_header(c.payload); }), c.message);
}

// Entries with node ids 10, 20, ..., 10 * n, each with out_count and out_weight set.
std::vector<DegreeDeltaEntry> spaced_degree_entries(uint64_t n) {
  // Ids ten apart leave the ids beside each entry absent, which the lookup tests use.
  std::vector<DegreeDeltaEntry> entries;
  for (uint64_t i = 1; i <= n; ++i) {
    entries.push_back(degree_delta_entry(10 * i, {static_cast<int64_t>(i), 0, 0.5, 0, 0, 0, 0}));
  }
  return entries;
}

// Writes a new checksum over everything before the trailer, so that the checks behind it run.
void reseal_degree_sidecar(ByteBuffer& payload) {
  // The checksum is the last 4 bytes and covers everything before it. Without a new one each
  // damaged payload would stop at the checksum and the later checks would not run.
  const size_t body = payload.size() - 4;
  const uint32_t crc = crc32(ByteSpan(payload.data(), body));
  std::memcpy(payload.data() + body, &crc, 4);
}

TEST(DegreeSidecarReadTest, FullValidationRefusesDamagedContents) {
  // 257 entries: two blocks, the second starting at entry 256 (node 2570).
  const ByteBuffer good = encode_degree_sidecar_payload(spaced_degree_entries(257));
  // Entries start at 64, after the header and two block rows. Entry i is at 64 + 64 * i, with its
  // id first and the counters from byte 8 on.
  const uint64_t entries = 32 + 16 * 2;
  EXPECT_EQ(message_of([&] { validate_degree_sidecar(good, check_degree_sidecar_header(good)); }),
            "no error");
  const ByteBuffer empty = encode_degree_sidecar_payload({});
  // A sidecar without entries has no blocks either and is valid.
  EXPECT_EQ(empty.size(), 36u);
  EXPECT_EQ(message_of([&] { validate_degree_sidecar(empty, check_degree_sidecar_header(empty)); }),
            "no error");

  struct Case {
    const char* name;
    uint64_t at;
    ByteBuffer bytes;
    bool reseal;
    std::string message;
  };
  // Two cases leave the old checksum and fail there; the others renew it. Entry 1 gets id 10, the
  // same as entry 0. Clearing 56 bytes wipes all counters and keeps the id. Block 1's row is at
  // 48, with its first node at 0 and its start at 8; 2560 is the id of entry 255, the last of
  // block 0.
  const std::vector<Case> cases = {
      {"FlippedCounter", entries + 64 * 100 + 8, le_bytes<int64_t>(7), false,
       "corrupt record: degree sidecar CRC mismatch"},
      {"FlippedTrailer", good.size() - 4, le_bytes<uint8_t>(good[good.size() - 4] ^ 1), false,
       "corrupt record: degree sidecar CRC mismatch"},
      {"RepeatedId", entries + 64, le_bytes<uint64_t>(10), true,
       "corrupt record: degree sidecar node IDs are not strictly sorted at entry 1"},
      {"DescendingId", entries + 64 * 200, le_bytes<uint64_t>(5), true,
       "corrupt record: degree sidecar node IDs are not strictly sorted at entry 200"},
      {"ZeroEntry", entries + 64 * 5 + 8, ByteBuffer(56), true,
       "corrupt record: degree sidecar contains zero delta at entry 5"},
      {"BlockStart", 32 + 16 + 8, le_bytes<uint64_t>(255), true,
       "corrupt record: degree sidecar block 1 starts at 255, expected 256"},
      {"BlockFirstNode", 32 + 16, le_bytes<uint64_t>(2560), true,
       "corrupt record: degree sidecar block 1 first node 2560 does not match entry 2570"},
  };
  for (const Case& c : cases) {
    ByteBuffer b = good;
    std::copy(c.bytes.begin(), c.bytes.end(), b.begin() + static_cast<ptrdiff_t>(c.at));
    if (c.reseal) reseal_degree_sidecar(b);
    // The header check runs again on the damaged bytes, as the open does it, and must pass for
    // every case here.
    EXPECT_EQ(message_of([&] { validate_degree_sidecar(b, check_degree_sidecar_header(b)); }),
              c.message)
        << c.name;
  }

  // A negative zero weight leaves an entry zero; a NaN does not.
  ByteBuffer signed_zero = good;
  // Entry 3 loses all its counters, and then the weight at byte 24 is set to -0.0. That has a bit
  // set yet equals zero, so a test for zero bytes would wrongly accept the entry.
  std::fill_n(signed_zero.begin() + entries + 64 * 3 + 8, 56, uint8_t{0});
  const ByteBuffer minus_zero = le_bytes<double>(-0.0);
  std::copy(minus_zero.begin(), minus_zero.end(), signed_zero.begin() + entries + 64 * 3 + 24);
  reseal_degree_sidecar(signed_zero);
  EXPECT_EQ(message_of([&] {
              validate_degree_sidecar(signed_zero, check_degree_sidecar_header(signed_zero));
            }),
            "corrupt record: degree sidecar contains zero delta at entry 3");
  std::vector<DegreeDeltaEntry> with_nan = spaced_degree_entries(3);
  // NaN is not equal to zero, so the entry counts as a change and the sidecar stays valid.
  with_nan[1] = degree_delta_entry(20, {0, 0, 0, std::nan(""), 0, 0, 0});
  const ByteBuffer nan_payload = encode_degree_sidecar_payload(with_nan);
  EXPECT_EQ(message_of([&] {
              validate_degree_sidecar(nan_payload, check_degree_sidecar_header(nan_payload));
            }),
            "no error");
}

TEST(DegreeSidecarReadTest, EntryLookupFindsEveryNodeAcrossBlocks) {
  TempDir tmp;
  // Sizes just below, at and above one block of 256 entries, and one with three blocks.
  for (const uint64_t n : {1u, 255u, 256u, 257u, 600u}) {
    const std::vector<DegreeDeltaEntry> entries = spaced_degree_entries(n);
    const ByteBuffer payload = encode_degree_sidecar_payload(entries);
    const std::filesystem::path path = tmp.path() / ("sidecar_" + std::to_string(n));
    write_file_synced(path, std::string_view(reinterpret_cast<const char*>(payload.data()),
                                             payload.size()));
    DegreeSidecarView view;
    view.mapping = MappedFile::open(path);
    view.payload_len = payload.size();
    // Entry and block counts are copied from the header, as the lookup uses the view's fields and
    // does not parse the payload again.
    const DegreeSidecarHeader h = check_degree_sidecar_header(view.payload());
    view.entry_count = h.entry_count;
    view.block_count = h.block_count;
    for (const DegreeDeltaEntry& e : entries) {
      const std::optional<DegreeCounters> found = find_degree_entry(view, e.node_id);
      ASSERT_TRUE(found.has_value()) << n << " " << e.node_id;
      // out_count is the entry's number, different for each one, so a hit on a neighbouring entry
      // is noticed.
      EXPECT_EQ(found->out_count, e.out_count);
      // The ids around each entry are absent, also below the first and above the last.
      EXPECT_FALSE(find_degree_entry(view, e.node_id - 1).has_value());
      EXPECT_FALSE(find_degree_entry(view, e.node_id + 1).has_value());
    }
    EXPECT_FALSE(find_degree_entry(view, 0).has_value());
    EXPECT_FALSE(find_degree_entry(view, ~uint64_t{0}).has_value());
    // A cursor over ascending ids, near and far apart, present and absent, finds the same.
    for (const uint64_t stride : {1u, 7u, 30u, 2999u}) {
      // A cursor keeps its place and expects ascending ids, so each stride gets a new one.
      DegreeSidecarCursor cursor(view);
      // Starts below the first id and runs past the last. A stride of 2999 jumps over a whole
      // block, which spans 2560 ids, while a stride of 1 also asks for every absent id in between.
      for (uint64_t id = 5; id <= 10 * n + 20; id += stride) {
        const std::optional<DegreeCounters> sought = cursor.seek(id);
        const std::optional<DegreeCounters> found = find_degree_entry(view, id);
        ASSERT_EQ(sought.has_value(), found.has_value()) << n << " " << stride << " " << id;
        if (found) {
          EXPECT_EQ(sought->out_count, found->out_count);
        }
      }
    }
  }
}

TEST(DegreeSidecarReadTest, OpenOutcomes) {
  Fixture f;
  const auto view = f.open();
  ASSERT_TRUE(view->degree_sidecar.has_value());
  const DegreeSidecarView& s = *view->degree_sidecar;
  EXPECT_EQ(s.payload_offset, kIdentityHeaderSize);
  // The entry behind the first one: 32 bytes of header, 16 per block and one entry of 64. The
  // fixture gave entries for nodes 1 and 4.
  EXPECT_EQ(read_u64_at(s.payload(), 32 + 16 * s.block_count + 64), 4u);
  EXPECT_EQ(read_degree_entry(s.payload(), s.block_count, 1).self_loop_weight, 0.25);

  // A sidecar whose version reads 2 opens without a view, with the header's refusal as reason.
  patch_payload(f, ComponentKind::DegreeDelta, 8, le_bytes<uint8_t>(2));
  const auto reopened = f.open();
  EXPECT_FALSE(reopened->degree_sidecar.has_value());
  EXPECT_EQ(component_status(reopened->components, ComponentKey::of(ComponentKind::DegreeDelta)),
            (ComponentAvailability{ComponentAvailability::State::CorruptIdentity,
                                   "corrupt record: unsupported degree sidecar version 2"}));

  // Contents that no longer match their checksum are refused at the open too, so that no
  // degree is ever summed from them.
  Fixture damaged;
  // Sets the first entry's out count to 5. With one block the entries begin at 48, and the counter
  // lies 8 bytes in.
  patch_payload(damaged, ComponentKind::DegreeDelta, 32 + 16 + 8, le_bytes<int64_t>(5));
  const auto refused = damaged.open();
  EXPECT_FALSE(refused->degree_sidecar.has_value());
  EXPECT_EQ(component_status(refused->components, ComponentKey::of(ComponentKind::DegreeDelta)),
            (ComponentAvailability{ComponentAvailability::State::CorruptIdentity,
                                   "corrupt record: degree sidecar CRC mismatch"}));

  // Without a record: no view and no verdict.
  SegmentComponents empty;
  // Nothing is recorded as wrong, since a segment without a sidecar is normal.
  EXPECT_FALSE(open_degree_sidecar(empty, f.dir).has_value());
  EXPECT_EQ(component_status(empty, ComponentKey::of(ComponentKind::DegreeDelta)).state,
            ComponentAvailability::State::Missing);
}

// --- damaged files ---

// Opens the segment and runs every read path; an EngineError anywhere is a refusal.
void open_and_read_everything(const Fixture& f) {
  // Only EngineError is caught. Any other exception, such as one from a container or a failed
  // allocation, leaves the function and fails the test.
  try {
    const auto view = f.open();
    std::vector<PositionedId> pending;
    // Position equals id, so one list serves the node, metadata and edge reads, with the slots
    // sized to it.
    for (uint64_t id = 0; id <= 42; ++id) pending.push_back({id, id});
    std::vector<std::optional<NodeRecord>> nodes(pending.size());
    std::vector<NodeMeta> metas(pending.size());
    read_node_selected_fields(*view, pending, metas);
    std::vector<std::optional<EdgeRecord>> edges(pending.size());
    segment_get_edges_by_ids(*view, pending, edges);
    // Comes last of the three batch reads because it removes decided ids from the list.
    segment_resolve_node_records(*view, pending, nodes);
    for (uint64_t id = 0; id <= 42; ++id) {
      read_node_by_id(*view, id);
      read_edge_by_id(*view, id);
      scan_node_adjacency(*view, id, Direction::Both, std::nullopt);
      // The offset from the lookup may itself be damaged, so the reads that follow have to check
      // it and cannot rely on the lookup.
      if (const auto at = find_node_record_offset(*view, id)) {
        decode_node_targeted_property(*view, id, at->offset, "n");
        NodeFieldRequest r{PropertySelection::all(), true, true, 3};
        read_node_for_view(*view, at->index, node_metadata_view(*view, at->index), r);
      }
    }
    const std::vector<KeyProbe> probes = {{0, 2, "k3"}, {1, 5, "k1"}, {2, 5, "k2"}, {3, 5, "k9"}};
    lookup_key_index(*view, probes);
    collect_label_index_ids(component_bytes(view->node_label_index), 5, view->node_tombstones);
    label_index_postings(component_bytes(view->edge_label_index), 1);
    const std::vector<uint64_t> ids = {1, 2, 3, 4, 5, 6};
    for (AdjacencyPostingCursor c : adjacency_for_nodes(*view, ids, Direction::Both, std::nullopt)) {
      // Runs each cursor to its end. A damaged count or difference must end in an error or a last
      // posting, and not in an endless loop.
      while (decode_adjacency_postings(*view, c)) {
      }
    }
    if (const auto& s = view->degree_sidecar) {
      // The open validates the sidecar, so entries are read here only if it passed, and the count
      // is then one that fits the payload.
      for (uint64_t i = 0; i < s->entry_count; ++i) read_degree_entry(s->payload(), s->block_count, i);
    }
  } catch (const EngineError&) {
  }
}

// The adjacency index lookup guesses a row from the id's place between the first and the last id;
// it must find the leftmost row of a node however the ids are spread.
TEST(AdjacencyIndexLookupTest, FindsTheFirstRowOfEveryNodeOnAnySpread) {
  std::mt19937_64 rng(7);
  const std::vector<std::vector<uint64_t>> spreads = [&] {
    std::vector<std::vector<uint64_t>> out;
    out.push_back({5});
    out.push_back({5, 5, 5});
    std::vector<uint64_t> dense;
    // Each id gets one to three rows, id 3 one and id 5 three, so the guess by id lands inside a
    // run and must go back to its start.
    for (uint64_t id = 1; id <= 300; ++id) dense.insert(dense.end(), 1 + id % 3, id);
    out.push_back(dense);
    std::vector<uint64_t> skewed;
    for (uint64_t id = 1; id <= 200; ++id) skewed.push_back(id);
    // Eight ids a million million apart follow two hundred small ones, and the maximum follows
    // them. The first guess for a small id is then always near row 0 and for the large ones far
    // too low.
    for (uint64_t k = 0; k < 8; ++k) skewed.push_back(1000000 + k * 1000000000000ull);
    skewed.push_back(~0ull);
    out.push_back(skewed);
    std::vector<uint64_t> random(500);
    // Random ids below 100000 contain gaps and, by chance, repeats.
    for (uint64_t& id : random) id = rng() % 100000;
    std::sort(random.begin(), random.end());
    out.push_back(random);
    return out;
  }();
  for (const std::vector<uint64_t>& ids : spreads) {
    // Only the count and each row's node id, the first of its 24 bytes, are filled in; the rest
    // stays zero because the lookup does not read it.
    ByteBuffer index(8 + 24 * ids.size(), 0);
    put_le(index.data(), static_cast<uint64_t>(ids.size()));
    for (size_t i = 0; i < ids.size(); ++i) put_le(index.data() + 8 + 24 * i, ids[i]);
    std::vector<uint64_t> probes{0, 1, ids.front(), ids.back(), ~0ull, ~0ull - 1};
    // Neighbours of each id are probed as well. For the maximum, id + 1 wraps to 0, which is
    // absent in these spreads.
    for (const uint64_t id : ids) probes.insert(probes.end(), {id - 1, id, id + 1});
    for (const uint64_t probe : probes) {
      // lower_bound gives the leftmost of equal ids, the row where a scan has to begin.
      const auto first = std::lower_bound(ids.begin(), ids.end(), probe);
      const std::optional<uint64_t> expected =
          first != ids.end() && *first == probe
              ? std::optional<uint64_t>(static_cast<uint64_t>(first - ids.begin()))
              : std::nullopt;
      ASSERT_EQ(find_adjacency_entry(ByteSpan(index), probe), expected) << probe;
    }
  }
}

TEST(SegmentFuzzTest, FlippedAndTruncatedFilesAreRefusedOrServed) {
  // The files are restored after each round, so one segment serves them all without being built
  // again.
  Fixture f;
  const std::array<std::string, 3> files = {std::string(kPackedCoreFileName), "degree_delta.dat",
                                            std::string(kSegmentManifestFileName)};
  std::array<std::string, 3> originals;
  // Read before any damage, to restore each file from memory.
  for (size_t i = 0; i < files.size(); ++i) originals[i] = read_whole_file(f.dir / files[i], 1 << 24);
  std::mt19937_64 rng(20240611);
  for (int round = 0; round < 1200; ++round) {
    // Mostly "segment.core", whose payload bytes the open does not hash.
    const size_t which = round % 8 == 7 ? 1 : (round % 8 == 6 ? 2 : 0);
    // Of every eight rounds one damages the sidecar, one the manifest and six the container: 150,
    // 150 and 900 of the 1200.
    std::string bytes = originals[which];
    if (round % 10 == 9) {
      // The new length is below the old one and can be 0, so each of these rounds really shortens
      // the file.
      bytes.resize(static_cast<size_t>(rng() % bytes.size()));
    } else {
      // One to four bits are flipped per round. Two flips may hit the same bit and cancel out,
      // which is harmless, as intact bytes must be served too.
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < flips; ++k) {
        // Past the identity header where there is one, so the reads meet the damage.
        const size_t start = which == 2 ? 0 : kIdentityHeaderSize;
        const size_t at = start + static_cast<size_t>(rng() % (bytes.size() - start));
        bytes[at] = static_cast<char>(bytes[at] ^ static_cast<char>(1u << (rng() % 8)));
      }
    }
    write_file_synced(f.dir / files[which], bytes);
    // There is no expected result: a refusal and an answer are both fine. The round passes if
    // nothing crashes or reads out of bounds, which a run under a memory checker shows best.
    open_and_read_everything(f);
    // Put back each time, so that damage does not add up and every round starts from a good
    // segment.
    write_file_synced(f.dir / files[which], originals[which]);
  }
  // The segment is whole again.
  EXPECT_TRUE(read_node_by_id(*f.open(), 1).has_value());
}

}  // namespace
}  // namespace quarvelle
