// Merging segments: the plan (newest wins, deletions, prune policies), the full and the fast
// merge's records tables, the core components written from merged entries, and the merge choice.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "flush/compaction_merge.h"
#include "flush/merged_sidecars.h"
#include "memtable/memtable_apply.h"
#include "segment/edge_index_components.h"
#include "segment/edge_index_merge.h"
#include "segment/edge_reads.h"
#include "segment/merged_core_writer.h"
#include "segment/node_index_components.h"
#include "segment/node_reads.h"
#include "segment/record_layout.h"
#include "segment/vector_components.h"
#include "segment/vector_validation.h"
#include "util/fs.h"
#include "tiered_world.h"
#include "test_support.h"

namespace quarvelle {
namespace {

using test_support::TempDir;
using test_support::to_hex;

using Inputs = std::vector<std::shared_ptr<const SegmentView>>;

// Builds a node whose key and "v" property follow from its arguments, so two versions of one id
// carry different record bytes: node 1 at time 100 has v = 110, at time 200 it has v = 210. The
// labels go in unchecked and must be passed in ascending order.
NodeRecord node(uint64_t id, std::vector<uint32_t> labels, int64_t updated_at = 100,
                float weight = 1.0f) {
  NodeRecord n;
  n.id = id;
  n.labels = NodeLabelSet::from_sorted_unchecked(labels);
  n.key = fmt::format("k{}", id);
  n.created_at = updated_at;
  n.updated_at = updated_at;
  n.weight = weight;
  n.props.insert_or_assign("v", PropValue::integer(static_cast<int64_t>(id) * 10 + updated_at));
  return n;
}

NodeRecord with_dense(NodeRecord n, DenseVector v) {
  n.dense_vector = std::move(v);
  return n;
}

// The fixed label, weight and validity window are defaults that the random inputs below overwrite
// field by field. Neither endpoint has to exist: the plan test uses edge 13, which points at a
// node no segment holds.
EdgeRecord edge(uint64_t id, uint64_t from, uint64_t to, int64_t updated_at = 100) {
  EdgeRecord e;
  e.id = id;
  e.from = from;
  e.to = to;
  e.label_id = 1;
  e.updated_at = updated_at;
  e.weight = 2.0f;
  e.valid_from = 1;
  e.valid_to = 1000;
  return e;
}

// A flushed and opened segment holding the ops, applied at sequences 1, 2, ...
std::shared_ptr<const SegmentView> segment_of(const TempDir& tmp, uint64_t segment_id,
                                              std::vector<WalOp> ops) {
  // List order decides between ops on the same id, because each op gets the next sequence number.
  // A deletion listed after a write in the same segment therefore hides that write.
  auto m = new_memtable();
  uint64_t seq = 0;
  for (auto& op : ops) memtable_apply_op(*m, std::move(op), ++seq);
  return test_support::flush_to_segment(m, tmp.path() / "in", segment_id);
}

// No files and empty index components: a published segment must hold the index components,
// whose content is the index stage's business, not the merge's.
const MergedSidecarWriter kNoSidecars = [](const MergedSidecarInput& in) {
  // The index components are tied to the digests of the core payloads just written, which is why
  // they come from the core output and can be produced only once the core components are done.
  const SourceGroupDigests& groups = in.core_output->identity.groups;
  write_node_label_key_timestamp_indexes(*in.core, groups, NodeIndexInput{});
  write_edge_index_components(*in.core, groups, EdgeIndexInput{});
  return MergedSidecarOutput{};
};

// The merged segment's packed payloads, read straight from "segment.core" by its manifest.
struct MergedOutput {
  std::filesystem::path dir;
  MergedSegmentSummary summary;
  absl::flat_hash_map<ComponentKind, ByteBuffer> payloads;

  // Looks the payload up with at(), so asking for a kind the container lacks fails instead of
  // quietly adding an empty payload. Tests that expect a component to be possibly absent ask has()
  // first.
  const ByteBuffer& operator[](ComponentKind kind) const { return payloads.at(kind); }
  bool has(ComponentKind kind) const { return payloads.contains(kind); }
};

// Goes through the manifest rather than opening the segment, so the tests see the bytes as
// written, without the checks or interpretation of the normal open path.
MergedOutput read_output(const std::filesystem::path& dir, MergedSegmentSummary summary) {
  MergedOutput out{dir, std::move(summary), {}};
  const SegmentComponentManifest manifest = segment_manifest_path(dir);
  const std::string core = read_whole_file(dir / kPackedCoreFileName, 1ull << 32);
  for (const ComponentRecord& r : manifest.components) {
    // Components kept outside the packed container have another kind of handle and are skipped;
    // the payload map therefore says nothing about them.
    const auto* range = std::get_if<PackedRange>(&r.handle);
    if (range == nullptr) continue;
    // Packed offsets count from the end of the identity header, not from the start of the file, so
    // the header size has to be added before the range can be copied.
    const char* at = core.data() + kIdentityHeaderSize + range->offset;
    out.payloads[r.kind] = ByteBuffer(at, at + range->len);
  }
  return out;
}

// Copies the value out with memcpy because payload offsets need not be aligned for T. There is no
// bounds check: the caller must make sure that at + sizeof(T) lies within the buffer.
template <typename T>
T le_at(const ByteBuffer& b, size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof(T));
  return v;
}

// Returns an owned copy, so a test can cut or alter the bytes and hand them to view_of without
// touching the mapped file of the real segment.
ByteBuffer bytes_of(const std::optional<ComponentView>& view) {
  const ByteSpan b = component_bytes(view);
  return ByteBuffer(b.begin(), b.end());
}

// A view of `bytes` in its own file; nothing for no bytes, as for a missing component.
std::optional<ComponentView> view_of(const TempDir& tmp, const ByteBuffer& bytes) {
  if (bytes.empty()) return std::nullopt;
  // The counter gives each call its own file name. Reusing a name would rewrite a file that an
  // earlier view may still have mapped.
  static int counter = 0;
  const std::filesystem::path path = tmp.path() / fmt::format("view{}.bin", ++counter);
  // The stream is a temporary, destroyed at the end of this statement, so the bytes are flushed
  // and the file closed before the next line maps it. A named stream would still be holding
  // buffered bytes at that point.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return ComponentView{MappedFile::open(path), 0, bytes.size()};
}

// A segment sharing the core component views of `from`.
std::shared_ptr<SegmentView> clone_core(const SegmentView& from) {
  // The result is mutable, and replacing one of its views leaves the source segment as it was.
  // Tests use this to damage a single component. Tombstones, counts and index components are not
  // taken over, so a clone suits merges that read the core components alone.
  auto s = std::make_shared<SegmentView>();
  // The id is kept because error messages name the segment by it; the damaged clones of segment 4
  // are expected to be reported as segment 4.
  s->segment_id = from.segment_id;
  s->node_records = from.node_records;
  s->edge_records = from.edge_records;
  s->node_metadata = from.node_metadata;
  s->edge_metadata = from.edge_metadata;
  s->node_vector_metadata = from.node_vector_metadata;
  s->node_dense_vector_blob = from.node_dense_vector_blob;
  s->node_sparse_vector_blob = from.node_sparse_vector_blob;
  return s;
}

// Turns the outcome into a string, so one comparison checks both that the call failed and why.
// Exceptions other than EngineError pass through and fail the test by themselves.
std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const EngineError& e) {
    return e.what();
  }
  return "no error";
}

// The kept nodes and edges of a plan, walked over its inputs.
absl::btree_map<uint64_t, MergedNodeEntry> kept_nodes(const Inputs& inputs,
                                                      const CompactionMergePlan& plan) {
  // The ordered map yields ids in ascending order, the order in which the merged rows are laid
  // out, so expect_carried can pair the n-th id with the n-th row.
  absl::btree_map<uint64_t, MergedNodeEntry> out;
  MergedEntries::of_selections(inputs, plan.nodes, plan.edges)
      .for_each_node([&](const MergedNodeEntry& e) { out[e.node_id] = e; });
  return out;
}
// Reduces the plan to which input each id was taken from. The value is a position in the inputs
// list, where 0 is the newest, and not a segment id.
absl::btree_map<uint64_t, uint64_t> node_inputs(const Inputs& inputs, const CompactionMergePlan& plan) {
  absl::btree_map<uint64_t, uint64_t> out;
  for (const auto& [id, e] : kept_nodes(inputs, plan)) out[id] = e.input_index;
  return out;
}
absl::btree_map<uint64_t, uint64_t> edge_inputs(const Inputs& inputs, const CompactionMergePlan& plan) {
  absl::btree_map<uint64_t, uint64_t> out;
  MergedEntries::of_selections(inputs, plan.nodes, plan.edges)
      .for_each_edge([&](const MergedEdgeEntry& e) { out[e.edge_id] = e.input_index; });
  return out;
}
using IdToInput = absl::btree_map<uint64_t, uint64_t>;

// --- the plan ---

// Oldest to newest: s2 holds the first versions; s1 updates node 1, deletes nodes 2 and 3 and
// edge 14, and adds node 4 with an edge to node 99, which no input holds; s0 writes node 2 and
// edge 14 again.
struct ThreeSegments {
  TempDir tmp;
  Inputs inputs;
  // The variable names give the position in the inputs list, while the segment ids 2, 3 and 4 grow
  // with age reversed: s2 is the oldest and is flushed first. The merge takes precedence from the
  // list position, so the order in the inputs assignment is what makes s0 win.
  ThreeSegments() {
    auto s2 = segment_of(tmp, 2, {node(1, {1}), node(2, {1}), node(3, {1}), node(5, {1}), node(6, {1}),
                                  edge(10, 1, 2), edge(11, 2, 3), edge(12, 3, 5), edge(14, 5, 6)});
    auto s1 = segment_of(tmp, 3, {node(1, {1}, 200), DeleteNodeOp{2, 150}, DeleteNodeOp{3, 150},
                                  node(4, {1}), edge(13, 4, 99), DeleteEdgeOp{14, 150}});
    auto s0 = segment_of(tmp, 4, {node(2, {1}, 300), edge(14, 5, 6, 300)});
    inputs = {s0, s1, s2};
  }
};

TEST(CompactionPlanTest, NewestVersionWinsAndDeletionsHideOnlyTheirOwnAndOlderInputs) {
  ThreeSegments w;
  // The collected map goes from a deleted id to the position of the input that deletes it. A
  // version at position i is hidden when the deletion's position is i or smaller: node 3 at
  // position 2 is hidden by position 1, while node 2 at position 0 outlives the same deletion.
  const MergeTombstoneSets tombstones = collect_merge_tombstones(w.inputs);
  EXPECT_EQ(tombstones.nodes, (MergeTombstones{{2, 1}, {3, 1}}));
  EXPECT_EQ(tombstones.edges, (MergeTombstones{{14, 1}}));

  const CompactionMergePlan plan =
      plan_compaction_merge(w.inputs, {}, tombstones.nodes, tombstones.edges, 1000);
  // Node 2 was written again after its deletion; node 3 stays deleted.
  EXPECT_EQ(node_inputs(w.inputs, plan), (IdToInput{{1, 1}, {2, 0}, {4, 1}, {5, 2}, {6, 2}}));
  // Both s1 and s2 hold node 1; the time 200 shows that the entry's fields come from the version
  // in s1 and not just its input position.
  EXPECT_EQ(kept_nodes(w.inputs, plan).at(1).updated_at, 200);
  // Edges 11 and 12 lose their deleted endpoint 3; edge 13 keeps its endpoint that no input
  // holds; edge 14 was written again after its deletion; edge 10 is older than the deletion of
  // node 2 but node 2 lives again.
  EXPECT_EQ(edge_inputs(w.inputs, plan), (IdToInput{{10, 2}, {13, 1}, {14, 0}}));
  EXPECT_TRUE(plan.pruned_node_ids.empty());
  EXPECT_EQ(plan.edges_auto_pruned, 0u);

  // A deletion in the same input as the version hides it too, and its edges go uncounted.
  MergeTombstones nodes = tombstones.nodes;
  // Position 2 is the input that holds node 6 itself, which tests the equal case of the rule. Edge
  // 14 now goes although its newest version outlives its own deletion, because its endpoint 6 is
  // gone. The prune counter stays 0, as it counts edges lost to policies and not to deletions.
  nodes[6] = 2;
  const CompactionMergePlan same_input =
      plan_compaction_merge(w.inputs, {}, nodes, tombstones.edges, 1000);
  EXPECT_FALSE(kept_nodes(w.inputs, same_input).contains(6));
  EXPECT_EQ(edge_inputs(w.inputs, same_input), (IdToInput{{10, 2}, {13, 1}}));
  EXPECT_EQ(same_input.edges_auto_pruned, 0u);
}

// The three policy fields are given by position in the table below: the greatest age, the greatest
// weight and the label. An absent field sets no condition, and the fields that are present must
// all hold for a node to be pruned.
struct PruneCase {
  const char* name;
  ResolvedPrunePolicy policy;
  std::vector<uint32_t> labels;
  int64_t updated_at;
  float weight;
  bool pruned;
};

TEST(CompactionPlanTest, PruneRuleMatchesTheReadTimeFilter) {
  constexpr int64_t kNow = 10'000;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // With now at 10000 and an age limit of 1000 the cutoff is 9000: an update at 8999 is pruned,
  // one at exactly 9000 is kept. The weight limit is inclusive, so 2.5 is pruned and 2.6 kept. NaN
  // counts as not heavier and is pruned, which a plain "weight <= limit" would get wrong, as
  // comparisons with NaN are false. A policy without limits matches everything.
  const std::vector<PruneCase> cases = {
      {"label only, carried", {std::nullopt, std::nullopt, 7}, {3, 7}, kNow, 9.0f, true},
      {"label only, not carried", {std::nullopt, std::nullopt, 7}, {3}, kNow, 9.0f, false},
      {"age only, older", {1000, std::nullopt, std::nullopt}, {3}, kNow - 1001, 9.0f, true},
      {"age only, exactly at the cutoff", {1000, std::nullopt, std::nullopt}, {3}, kNow - 1000, 9.0f, false},
      {"weight only, equal", {std::nullopt, 2.5f, std::nullopt}, {3}, kNow, 2.5f, true},
      {"weight only, heavier", {std::nullopt, 2.5f, std::nullopt}, {3}, kNow, 2.6f, false},
      {"weight only, NaN", {std::nullopt, 2.5f, std::nullopt}, {3}, kNow, nan, true},
      {"all three, one fails", {1000, 2.5f, 3}, {3}, kNow - 5000, 3.0f, false},
      {"all three hold", {1000, 2.5f, 3}, {3}, kNow - 5000, 1.0f, true},
      {"no limits", {}, {3}, kNow, 1.0f, true},
  };
  for (const PruneCase& c : cases) {
    EXPECT_EQ(prune_policy_matches(c.policy, NodeLabelSet::from_sorted_unchecked(c.labels),
                                   c.updated_at, c.weight, kNow),
              c.pruned)
        << c.name;
  }
}

TEST(CompactionPlanTest, PrunedEndpointsDropTheirEdgesCountedOnce) {
  TempDir tmp;
  // Nodes 1, 2 and 4 carry the pruned label; node 4 is also deleted, so it is not counted as
  // pruned and its edge is dropped uncounted.
  Inputs inputs = {segment_of(tmp, 1, {node(1, {7}), node(2, {7}), node(3, {8}), node(4, {7}),
                                       edge(1, 1, 2), edge(2, 1, 3), edge(3, 3, 3), edge(4, 4, 3),
                                       edge(5, 3, 4)})};
  const std::vector<ResolvedPrunePolicy> policies = {{std::nullopt, std::nullopt, 7}};
  // Position 0 is the one input there is, so the deletion applies to the version of node 4 in it.
  // Deletion takes precedence over the policy: node 4 carries label 7 too but must not appear
  // among the pruned ids.
  const MergeTombstones deleted = {{4, 0}};
  const CompactionMergePlan plan = plan_compaction_merge(inputs, policies, deleted, {}, 1000);
  EXPECT_EQ(plan.pruned_node_ids, (absl::flat_hash_set<uint64_t>{1, 2}));
  EXPECT_EQ(node_inputs(inputs, plan), (IdToInput{{3, 0}}));
  EXPECT_EQ(edge_inputs(inputs, plan), (IdToInput{{3, 0}}));
  EXPECT_EQ(plan.edges_auto_pruned, 2u);  // edges 1 (both ends pruned) and 2

  // The same plan without policies separates the two causes: edges 1 and 2 come back with nodes 1
  // and 2, while edges 4 and 5 stay away because node 4 is still deleted.
  const CompactionMergePlan no_policy = plan_compaction_merge(inputs, {}, deleted, {}, 1000);
  EXPECT_TRUE(no_policy.pruned_node_ids.empty());
  EXPECT_EQ(no_policy.edges_auto_pruned, 0u);
  EXPECT_EQ(edge_inputs(inputs, no_policy), (IdToInput{{1, 0}, {2, 0}, {3, 0}}));
}

// --- merged output read back ---

// Every node and edge of the output carries the bytes, row fields and vectors of the input its
// entry names. The full merge also lays the records out in id order without gaps.
void expect_carried(const MergedOutput& out, const Inputs& inputs, const IdToInput& expected_nodes,
                    const IdToInput& expected_edges, bool records_in_id_order = true) {
  // The expected maps drive the whole comparison: each gives the ids in ascending order with the
  // input that must have supplied them. A failing ASSERT leaves this helper but not the calling
  // test, which goes on with its own checks.
  const ByteBuffer& records = out[ComponentKind::NodeRecords];
  const ByteBuffer& meta = out[ComponentKind::NodeMetadata];
  const auto header = parse_node_metadata_header(meta);
  ASSERT_TRUE(header);
  ASSERT_EQ(header->row_count, expected_nodes.size());
  ASSERT_EQ(le_at<uint64_t>(records, 0), expected_nodes.size());
  // Record data begins after the count and the index, at 8 + 16 * n: with five nodes the first
  // record is expected at byte 88. From here "next" runs ahead by the length of each record.
  uint64_t next = record_table::records_at(expected_nodes.size());
  uint64_t r = 0;
  uint64_t dense_next = 0;
  for (const auto& [id, input_index] : expected_nodes) {
    SCOPED_TRACE(fmt::format("node {}", id));
    const NodeMetadataRow row = read_node_metadata_row(meta, *header, r);
    EXPECT_EQ(row.node_id, id);
    EXPECT_EQ(le_at<uint64_t>(records, record_table::entry_id_at(r)), id);
    // The offset is stored twice, in the index of the records table and in the metadata row.
    // Readers may go through either, so the two have to agree.
    EXPECT_EQ(le_at<uint64_t>(records, record_table::entry_offset_at(r)), row.data_offset);
    if (records_in_id_order) {
      EXPECT_EQ(row.data_offset, next);
    }
    next += row.data_len;

    const SegmentView& in = *inputs[input_index];
    const ByteSpan in_meta = component_bytes(in.node_metadata);
    const auto in_header = parse_node_metadata_header(in_meta);
    const auto in_r = find_node_metadata_row(in_meta, *in_header, id);
    ASSERT_TRUE(in_r);
    // The input's row is a mutable copy because its data offset is about to be replaced. The
    // offset is the one field a merge may change.
    NodeMetadataRow in_row = read_node_metadata_row(in_meta, *in_header, *in_r);
    EXPECT_EQ(to_hex(ByteSpan(records).subspan(row.data_offset, row.data_len)),
              to_hex(component_bytes(in.node_records).subspan(in_row.data_offset, in_row.data_len)));
    // With the offset made equal, comparing the whole rows covers all the other fields at once,
    // including any field added to the row later.
    in_row.data_offset = row.data_offset;
    EXPECT_EQ(row, in_row);

    // An input without vector metadata is treated as having a row of zeros, so nodes from inputs
    // with and without vectors can be checked by the same code.
    const NodeVectorSlice in_vec =
        in.node_vector_metadata ? node_vector_metadata_slice(in, *in_r) : NodeVectorSlice{};
    // The output may leave the vector component out, but only if none of the kept nodes had a
    // vector flag in its input; otherwise the merge would have lost a vector.
    if (!out.has(ComponentKind::NodeVectorMetadata)) {
      EXPECT_EQ(in_vec.flags, 0);
    } else {
      const NodeVectorSlice v = node_vector_metadata_slice(out[ComponentKind::NodeVectorMetadata], r);
      EXPECT_EQ(v.flags, in_vec.flags);
      EXPECT_EQ(v.dense_len, in_vec.dense_len);
      // A dense vector of length 0 has a flag but no bytes, so it neither has a meaningful offset
      // to compare nor moves the running position. Each value takes 4 bytes: two vectors of two
      // values lie at 0 and 8. This id order holds for both merges, unlike that of the records.
      if (v.dense_len != 0) {
        // Dense vectors are laid out afresh, one after the other.
        EXPECT_EQ(v.dense_offset, dense_next);
        dense_next += 4ull * v.dense_len;
        EXPECT_EQ(to_hex(ByteSpan(out[ComponentKind::NodeDenseVectorBlob])
                             .subspan(v.dense_offset, 4ull * v.dense_len)),
                  to_hex(component_bytes(in.node_dense_vector_blob)
                             .subspan(in_vec.dense_offset, 4ull * in_vec.dense_len)));
      }
    }
    ++r;
  }
  // Ending exactly at the payload's size shows that no stray bytes follow the last record. The
  // per-record checks alone could not tell.
  if (records_in_id_order) {
    EXPECT_EQ(next, records.size());
  }

  const ByteBuffer& edge_records = out[ComponentKind::EdgeRecords];
  const ByteBuffer& edge_meta = out[ComponentKind::EdgeMetadata];
  ASSERT_EQ(le_at<uint64_t>(edge_meta, 0), expected_edges.size());
  r = 0;
  // The running offset and the row number start over, since edges have a records table of their
  // own.
  next = record_table::records_at(expected_edges.size());
  for (const auto& [id, input_index] : expected_edges) {
    SCOPED_TRACE(fmt::format("edge {}", id));
    const uint64_t at = edge_metadata::row_at(r);
    EXPECT_EQ(le_at<uint64_t>(edge_meta, at + edge_metadata::kEdgeIdAt), id);
    const uint64_t offset = le_at<uint64_t>(edge_meta, at + edge_metadata::kRecordOffsetAt);
    const uint32_t len = le_at<uint32_t>(edge_meta, at + edge_metadata::kRecordLenAt);
    if (records_in_id_order) {
      EXPECT_EQ(offset, next);
    }
    next += len;
    const SegmentView& in = *inputs[input_index];
    // The index found in the input's records table also selects its metadata row, so both tables
    // must list the edges in the same order.
    const auto loc = find_edge_record_offset(in, id);
    ASSERT_TRUE(loc);
    const EdgeMetadataRow in_row = read_edge_metadata_row(in, loc->index);
    EXPECT_EQ(to_hex(ByteSpan(edge_records).subspan(offset, len)),
              to_hex(component_bytes(in.edge_records).subspan(in_row.record_offset, in_row.record_len)));
    // The row past the offset is carried unchanged.
    const ByteSpan in_meta = component_bytes(in.edge_metadata);
    // The comparison leaves out the first 16 bytes of the row: the id, which was checked above,
    // and the record offset, which a merge is free to change.
    EXPECT_EQ(to_hex(ByteSpan(edge_meta).subspan(at + edge_metadata::kRecordLenAt,
                                                 edge_metadata::kRowSize - 16)),
              to_hex(in_meta.subspan(edge_metadata::row_at(loc->index) + edge_metadata::kRecordLenAt,
                                     edge_metadata::kRowSize - 16)));
    ++r;
  }
  if (records_in_id_order) {
    EXPECT_EQ(next, edge_records.size());
  }
}

TEST(CompactionMergeTest, WinnersReadBackAsTheirInputsHoldThem) {
  ThreeSegments w;
  const MergeTombstoneSets tombstones = collect_merge_tombstones(w.inputs);
  const CompactionMergePlan plan =
      plan_compaction_merge(w.inputs, {}, tombstones.nodes, tombstones.edges, 1000);
  const std::filesystem::path dir = w.tmp.path() / "out" / "seg_0009.tmp";
  // The directory does not exist yet, nor does its parent; the merge is expected to create both.
  const MergedSegmentSummary summary =
      merge_segments_compaction(dir, 9, w.inputs, plan, std::nullopt, true, {}, kNoSidecars);
  EXPECT_EQ(summary.segment_id, 9u);
  // The five nodes are 1, 2, 4, 5 and 6, the three edges 10, 13 and 14, as worked out in the plan
  // test for the same inputs.
  EXPECT_EQ(summary.node_count, 5u);
  EXPECT_EQ(summary.edge_count, 3u);
  EXPECT_EQ(summary.segment_format_version, 10u);
  const MergedOutput out = read_output(dir, summary);
  expect_carried(out, w.inputs, node_inputs(w.inputs, plan), edge_inputs(w.inputs, plan));
  // The inputs' deletions are applied, not carried.
  EXPECT_EQ(to_hex(out[ComponentKind::Tombstones]), "0000000000000000");
  EXPECT_FALSE(out.has(ComponentKind::NodeVectorMetadata));
}

TEST(CompactionMergeTest, WhenEveryNodeIsDroppedTheTablesAreEmpty) {
  TempDir tmp;
  Inputs inputs = {segment_of(tmp, 1, {node(1, {1}), node(2, {1}), edge(3, 1, 2)})};
  // The tombstones are handed in directly instead of coming from deletions in the input. Edge 3
  // has no tombstone; it goes because both its endpoints do.
  const CompactionMergePlan plan = plan_compaction_merge(inputs, {}, {{1, 0}, {2, 0}}, {}, 1000);
  const std::filesystem::path dir = tmp.path() / "out";
  const MergedOutput out =
      read_output(dir, merge_segments_compaction(dir, 5, inputs, plan, std::nullopt, true, {}, kNoSidecars));
  // Sixteen hex digits are the eight bytes of a zero count, with no index and no record data after
  // it. An empty table is still written and not left out of the segment.
  EXPECT_EQ(to_hex(out[ComponentKind::NodeRecords]), "0000000000000000");
  EXPECT_EQ(to_hex(out[ComponentKind::EdgeRecords]), "0000000000000000");
  EXPECT_EQ(out[ComponentKind::NodeMetadata].size(), 56u);
}

TEST(CompactionMergeTest, WinnerSpanPastItsInputFailsTheMerge) {
  TempDir tmp;
  auto real = segment_of(tmp, 1, {node(1, {1}), node(2, {1})});
  auto damaged = clone_core(*real);
  ByteBuffer records = bytes_of(real->node_records);
  // Cutting a single byte leaves the count and index intact and shortens the last record, that of
  // node 2. The plan can still be made from the metadata; the mismatch is met when the merge goes
  // to copy the record.
  records.resize(records.size() - 1);
  damaged->node_records = view_of(tmp, records);
  Inputs inputs = {damaged};
  const CompactionMergePlan plan = plan_compaction_merge(inputs, {}, {}, {}, 1000);
  // The expected message is built from the planned span and the shortened length, so the test does
  // not depend on how many bytes a node record takes.
  const MergedNodeEntry last = kept_nodes(inputs, plan).at(2);
  EXPECT_EQ(error_text([&] {
              merge_segments_compaction(tmp.path() / "out", 5, inputs, plan, std::nullopt, true, {},
                                        kNoSidecars);
            }),
            fmt::format("corrupt record: node 2 data span [{}, {}) exceeds mmap length {}",
                        last.source_record_offset, last.source_record_offset + last.record_len,
                        records.size()));
}

// One segment without deletions comes out of either merge with the same core payloads.
TEST(CompactionMergeTest, ASingleSegmentKeepsItsCorePayloads) {
  TempDir tmp;
  NodeRecord a = with_dense(node(1, {1, 4}), {1.0f, 2.0f});
  // Between them the nodes cover the combinations: node 1 has a dense and a sparse vector, node 2
  // none, node 3 a dense one. All three vector components therefore exist and can be compared
  // below.
  a.sparse_vector = SparseVector{{3, 0.5f}, {9, 1.5f}};
  Inputs inputs = {segment_of(tmp, 1, {a, node(2, {4}), with_dense(node(3, {2}), {3.0f, 4.0f}),
                                       edge(5, 1, 2), edge(6, 3, 1)})};
  const SegmentView& in = *inputs[0];
  const CompactionMergePlan plan = plan_compaction_merge(inputs, {}, {}, {}, 1000);
  const std::filesystem::path full_dir = tmp.path() / "full";
  const std::filesystem::path fast_dir = tmp.path() / "fast";
  const MergedOutput full = read_output(
      full_dir, merge_segments_compaction(full_dir, 8, inputs, plan, std::nullopt, true, {}, kNoSidecars));
  const MergedOutput fast =
      read_output(fast_dir, merge_segments_fast(fast_dir, 8, inputs, std::nullopt, {}, kNoSidecars));
  // Pairs each output kind with the input view it must equal. The pointers refer to members of the
  // input segment, which "inputs" keeps alive for the whole test.
  const std::vector<std::pair<ComponentKind, const std::optional<ComponentView>*>> kinds = {
      {ComponentKind::NodeRecords, &in.node_records},
      {ComponentKind::EdgeRecords, &in.edge_records},
      {ComponentKind::NodeMetadata, &in.node_metadata},
      {ComponentKind::EdgeMetadata, &in.edge_metadata},
      {ComponentKind::Tombstones, &in.tombstones},
      {ComponentKind::NodeVectorMetadata, &in.node_vector_metadata},
      {ComponentKind::NodeDenseVectorBlob, &in.node_dense_vector_blob},
      {ComponentKind::NodeSparseVectorBlob, &in.node_sparse_vector_blob}};
  for (const auto& [kind, view] : kinds) {
    EXPECT_EQ(full[kind], bytes_of(*view)) << component_kind_name(kind);
    EXPECT_EQ(fast[kind], bytes_of(*view)) << component_kind_name(kind);
  }
  // Equal data ids confirm what the payload comparison shows: the identity depends on the content
  // and not on which merge produced it.
  EXPECT_EQ(full.summary.segment_data_id, fast.summary.segment_data_id);
}

// --- the fast merge ---

// Disjoint inputs in any order (the engine hands them newest first, so flushes of growing ids
// come in descending ranges): the fast merge walks them in id order and writes what the full
// merge writes, byte for byte.
class FastMergeOrderTest : public ::testing::TestWithParam<std::vector<int>> {};

TEST_P(FastMergeOrderTest, DisjointInputsInAnyOrderMergeAsTheFullMergeDoes) {
  TempDir tmp;
  // Node ranges are 1-2, 3 and 4-6, edge ranges 10-11, 12-14 and 15. Edges 12 and 13 join node 3
  // with node 1 of another input: disjointness is asked of the ids of nodes and edges, not of the
  // endpoints.
  std::vector<std::shared_ptr<const SegmentView>> by_range = {
      segment_of(tmp, 1, {node(1, {1}), node(2, {1, 2}), edge(10, 1, 2), edge(11, 2, 1)}),
      segment_of(tmp, 2, {node(3, {2}), edge(12, 3, 1), edge(13, 1, 3), edge(14, 3, 3)}),
      segment_of(tmp, 3, {node(4, {1}), node(5, {1}), node(6, {3}), edge(15, 5, 6)})};
  Inputs inputs;
  for (const int i : GetParam()) inputs.push_back(by_range[i]);
  // The fast merge accepts disjoint id ranges without deletions or policies. Checking this first
  // keeps a change to the inputs from showing up as a confusing difference further down.
  ASSERT_FALSE(requires_full_merge(inputs, false, false));
  const MergedSidecarWriter sidecars = compaction_sidecar_writer(nullptr);
  const CompactionMergePlan plan = plan_compaction_merge(inputs, {}, {}, {}, 1000);
  const std::filesystem::path full_dir = tmp.path() / "full";
  const std::filesystem::path fast_dir = tmp.path() / "fast";
  const MergedOutput full = read_output(
      full_dir, merge_segments_compaction(full_dir, 8, inputs, plan, std::nullopt, true, {}, sidecars));
  const MergedOutput fast =
      read_output(fast_dir, merge_segments_fast(fast_dir, 8, inputs, std::nullopt, {}, sidecars));
  EXPECT_EQ(fast.summary.node_count, 6u);
  EXPECT_EQ(fast.summary.edge_count, 6u);
  // The fast merge lays the records data out in input order, the full merge in id order: the
  // records tables and the offsets in the metadata rows differ unless the inputs come in id
  // order; every component derived from ids, labels and times is the same.
  const bool ascending = GetParam() == std::vector<int>{0, 1, 2};
  // Equal counts together with the has() check in the loop mean that both outputs hold exactly the
  // same kinds; neither check alone would show that.
  EXPECT_EQ(fast.payloads.size(), full.payloads.size());
  for (const auto& [kind, bytes] : full.payloads) {
    ASSERT_TRUE(fast.has(kind)) << component_kind_name(kind);
    const bool placed = kind == ComponentKind::NodeRecords || kind == ComponentKind::EdgeRecords ||
                        kind == ComponentKind::NodeMetadata || kind == ComponentKind::EdgeMetadata;
    // These four kinds contain record offsets or the record data itself, so in another input order
    // they legitimately differ. The remaining kinds are compared in all orders.
    if (placed && !ascending) continue;
    EXPECT_EQ(fast[kind], bytes) << component_kind_name(kind);
  }
  // The data id covers the records tables and metadata as well, so it can be expected to agree
  // only where those do.
  if (ascending) {
    EXPECT_EQ(full.summary.segment_data_id, fast.summary.segment_data_id);
  }
}

// The first order is descending, the second ascending, and the third neither, so a merge that
// merely reversed its inputs would not pass.
INSTANTIATE_TEST_SUITE_P(Orders, FastMergeOrderTest,
                         ::testing::Values(std::vector<int>{2, 1, 0}, std::vector<int>{0, 1, 2},
                                           std::vector<int>{1, 2, 0}));


// --- edge indexes merged from the inputs' own ---

// Every file of a merged segment's directory, by name; the component manifest, which also
// records when it was built, by its component records.
std::map<std::string, std::string> files_of(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  // Descends into subdirectories, so index sidecars stored below the segment directory take part
  // in the comparison under their relative paths.
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir)) {
    if (!f.is_regular_file()) continue;
    // The manifest's raw bytes would differ between two runs because of the build time. Reducing
    // it to kind, index id, component id and length keeps the part that must match, in the
    // manifest's own order.
    if (f.path().filename() == "segment_manifest.dat") {
      std::string records;
      for (const ComponentRecord& r : segment_manifest_path(dir).components) {
        records += fmt::format("{} {} {} {}|", component_kind_name(r.kind), r.index_id,
                               to_hex(ByteSpan(r.component_id.data(), r.component_id.size())), r.payload_len);
      }
      out[f.path().filename().string()] = records;
      continue;
    }
    out[std::filesystem::relative(f.path(), dir).string()] = read_whole_file(f.path(), 1ull << 32);
  }
  return out;
}

// Three inputs from a fixed seed whose ids meet (updates of older edges and nodes, with new
// endpoints, labels, weights and times) and whose deletions hide some of them; or, for the fast
// merge, three disjoint ones, whose edges join nodes of their own input or, `shared_endpoints`,
// of any input (as a bulk load's later segments do: their nodes' adjacency is then spread over
// several inputs). Weights include NaN (left out of the weight index) and both zeros.
Inputs random_inputs(const TempDir& tmp, bool disjoint, uint32_t seed, bool shared_endpoints = false,
                     uint64_t count = 3, uint64_t edges = 300) {
  // The same seed gives the same segments on one standard library; the distribution's mapping may
  // differ on another. The tests compare two merges of the same inputs, so they do not rely on
  // particular values.
  std::mt19937 rng(seed);
  // Draws from 0 to n - 1 inclusive; n must not be 0, as n - 1 would then wrap around.
  const auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
  const float weights[] = {0.5f, -1.0f, 0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(), 3.0f};
  Inputs inputs;
  for (uint64_t s = 0; s < count; ++s) {
    std::vector<WalOp> ops;
    // Disjoint inputs get blocks of their own: with 300 edges each, the second one (s = 1) has
    // nodes 41 to 80 and edges 1300 to 1599. Otherwise all inputs share nodes 1 to 40 and the edge
    // ids from 1000 up, and later ones overwrite earlier ones.
    const uint64_t node_base = disjoint ? s * 40 : 0;
    const uint64_t edge_base = disjoint ? 1000 + s * edges : 1000;
    for (uint64_t n = 1; n <= 40; ++n) {
      // Overlapping inputs leave out about a third of the nodes, so the newest version of a node
      // is spread over the inputs. Disjoint ones hold all 40, which gives every edge an existing
      // endpoint.
      if (disjoint || pick(3) != 0) {
        ops.push_back(node(node_base + n, {static_cast<uint32_t>(1 + pick(3))}, 100 + static_cast<int64_t>(s)));
      }
    }
    for (uint64_t e = 0; e < edges; ++e) {
      if (!disjoint && pick(2) == 0) continue;
      const uint64_t endpoints_base = shared_endpoints ? 0 : node_base;
      const uint64_t endpoints = shared_endpoints ? 40 * count : 40;
      // With shared endpoints and three inputs, both ends are drawn from 1 to 120, whichever input
      // the edge is in. Update times run from -25 to 24, so negative times are sorted too, and
      // repeated ones force ties to be broken by other fields.
      EdgeRecord r = edge(edge_base + e, endpoints_base + 1 + pick(endpoints),
                          endpoints_base + 1 + pick(endpoints), static_cast<int64_t>(pick(50)) - 25);
      r.label_id = static_cast<uint32_t>(1 + pick(3));
      r.weight = weights[pick(std::size(weights))];
      r.valid_from = static_cast<int64_t>(pick(20)) - 10;
      // About a quarter of the edges stay open. The rest end 0 to 29 after their start, which
      // includes windows of no length.
      r.valid_to = pick(4) == 0 ? kOpenValidTo : r.valid_from + static_cast<int64_t>(pick(30));
      ops.push_back(r);
    }
    // Deletions start with the second input, where there are older versions to hide. They come
    // last in the op list and so also hide writes of the same segment. An id may be drawn twice or
    // name an edge that was never written.
    if (!disjoint && s > 0) {
      for (int d = 0; d < 20; ++d) ops.push_back(DeleteEdgeOp{1000 + pick(edges), 500});
      ops.push_back(DeleteNodeOp{1 + pick(40), 500});
    }
    // The loop makes the oldest segment first, so inserting at the front leaves the newest at
    // position 0, as the merge's precedence requires.
    inputs.insert(inputs.begin(), segment_of(tmp, 1 + s, std::move(ops)));  // newest first
  }
  return inputs;
}

// One set of parameters for the comparison below. "fast" also decides the kind of inputs: it asks
// for disjoint ones, as the fast merge refuses an id found twice.
struct StreamedCase {
  const char* name;
  bool fast;
  bool prune;
  bool shared_endpoints = false;
  uint64_t inputs = 3;
  uint64_t edges = 300;  // per input
};

class StreamedEdgeIndexTest : public ::testing::TestWithParam<StreamedCase> {};

// Merging the inputs' edge index components writes exactly the files that sorting the kept
// rows afresh writes: container, manifest and sidecars, byte for byte.
TEST_P(StreamedEdgeIndexTest, MergedIndexesWriteTheBytesOfSortedOnes) {
  const StreamedCase& c = GetParam();
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    TempDir tmp;
    const Inputs inputs = random_inputs(tmp, c.fast, seed, c.shared_endpoints, c.inputs, c.edges);
    // If the inputs' indexes could not be merged, the streamed run would fall back to sorting and
    // the comparison would pass without having tested anything.
    ASSERT_TRUE(edge_indexes_mergeable(inputs));
    const MergeTombstoneSets tombstones = collect_merge_tombstones(inputs);
    // Random labels run from 1 to 3, so pruning label 3 removes about a third of the nodes
    // together with their edges.
    const std::vector<ResolvedPrunePolicy> policies = {{std::nullopt, std::nullopt, 3}};
    const auto prune = c.prune ? std::span<const ResolvedPrunePolicy>(policies)
                               : std::span<const ResolvedPrunePolicy>();
    const CompactionMergePlan plan =
        plan_compaction_merge(inputs, prune, tombstones.nodes, tombstones.edges, 1000);
    // The full merge must have entries to leave out of the inputs' indexes. A plan that dropped
    // nothing would not exercise that filtering.
    if (!c.fast) {
      ASSERT_FALSE(plan.edges.drops_nothing());
    }
    // With a pool the stage checks the inputs and merges the adjacency groups ahead, beside
    // the records.
    tbb::task_arena pool(4);
    // Runs one merge into its own directory and returns its files. Streaming is a global switch
    // and not an argument, so it is set before the merge and put back to true afterwards; later
    // tests count on that setting.
    const auto merge = [&](bool streamed, tbb::task_arena* on, const char* name) {
      set_merge_streamed_edge_indexes(streamed);
      const MergedSidecarWriter sidecars = compaction_sidecar_writer(on);
      const std::filesystem::path dir = tmp.path() / name;
      if (c.fast) {
        merge_segments_fast(dir, 9, inputs, std::nullopt, {}, sidecars);
      } else {
        // The flag before the last braces is true when no policy pruned anything; it has to agree
        // with how the plan was made.
        merge_segments_compaction(dir, 9, inputs, plan, std::nullopt, !c.prune, {}, sidecars);
      }
      set_merge_streamed_edge_indexes(true);
      return files_of(dir);
    };
    // The baseline is made by sorting the kept rows without a pool; both streamed runs are held
    // against it.
    const auto sorted = merge(false, nullptr, "sorted");
    // Makes sure that the planner statistics were written, so the comparison covers sidecars and
    // not just the packed container.
    ASSERT_TRUE(sorted.contains("planner_stats.dat"));
    // The cast gives the null pointer the same type as &pool; a braced list of nullptr and a
    // pointer has no common type to deduce.
    for (tbb::task_arena* on : {static_cast<tbb::task_arena*>(nullptr), &pool}) {
      const auto streamed = merge(true, on, on ? "streamed_ahead" : "streamed");
      ASSERT_EQ(streamed.size(), sorted.size()) << c.name << " seed " << seed;
      for (const auto& [name, bytes] : sorted) {
        ASSERT_TRUE(streamed.contains(name)) << name;
        // Compares inside EXPECT_TRUE because EXPECT_EQ would print both files in full when they
        // differ.
        EXPECT_TRUE(streamed.at(name) == bytes)
            << c.name << " seed " << seed << (on ? " ahead: " : ": ") << name;
      }
    }
  }
}

// An input whose index component no longer matches its digest is not merged from: the output's
// edge indexes are sorted from the kept rows, so the damage does not travel into it.
TEST(StreamedEdgeIndexFallbackTest, DamagedInputIndexIsSortedAfreshInstead) {
  TempDir tmp;
  Inputs inputs = random_inputs(tmp, false, 7);
  const SegmentView& damaged = *inputs[1];
  // Points into the manifest's component list, so the manifest must stay alive and unchanged for
  // as long as this pointer is used.
  const ComponentRecord* triples = nullptr;
  const SegmentComponentManifest manifest = segment_manifest_path(damaged.dir);
  for (const ComponentRecord& r : manifest.components) {
    if (r.kind == ComponentKind::EdgeTripleIndex) triples = &r;
  }
  ASSERT_NE(triples, nullptr);
  // The target of every triple, changed in the file under the open mapping.
  const uint64_t base = kIdentityHeaderSize + std::get<PackedRange>(triples->handle).offset;
  const uint64_t count = leading_count(damaged.edge_triple_index);
  // Without any triples the loop below would change nothing, and the test would check an intact
  // segment.
  ASSERT_GT(count, 0u);
  {
    std::fstream f(damaged.dir / kPackedCoreFileName, std::ios::in | std::ios::out | std::ios::binary);
    for (uint64_t e = 0; e < count; ++e) {
      // The payload is a count of 8 bytes followed by entries of 28, with the target 8 bytes into
      // each: for entry 1 that is base + 8 + 28 + 8 = base + 44.
      const auto at = static_cast<std::streamoff>(base + 8 + 28 * e + 8);
      f.seekg(at);
      // Flipping one bit is certain to change the byte, whatever it was, which writing a fixed
      // value would not be. The seek that follows is needed as well: a file stream must be
      // repositioned between reading and writing.
      const char byte = static_cast<char>(f.get() ^ 0x40);
      f.seekp(at);
      f.put(byte);
    }
  }
  // Opened afresh, as the damage would be met: an open segment keeps the outcome of a digest
  // check it has made.
  const SegmentInfo info{damaged.segment_id, damaged.node_count, damaged.edge_count,
                         kSegmentFormatVersion, damaged.segment_data_id};
  // Opening succeeds even with the damage, which comes to light when the digest is checked. The
  // assignment releases the view that "damaged" refers to, so that reference must not be used
  // below this line.
  inputs[1] = open_segment_from_manifest(damaged.dir, info, std::nullopt, {});
  EXPECT_FALSE(edge_indexes_mergeable(inputs));

  const MergeTombstoneSets tombstones = collect_merge_tombstones(inputs);
  const CompactionMergePlan plan =
      plan_compaction_merge(inputs, {}, tombstones.nodes, tombstones.edges, 1000);
  tbb::task_arena pool(4);
  const auto merge = [&](bool streamed, tbb::task_arena* on, const char* name) {
    set_merge_streamed_edge_indexes(streamed);
    const std::filesystem::path dir = tmp.path() / name;
    merge_segments_compaction(dir, 9, inputs, plan, std::nullopt, true, {},
                              compaction_sidecar_writer(on));
    set_merge_streamed_edge_indexes(true);
    return files_of(dir);
  };
  // The baseline uses the same damaged inputs. It is unaffected because sorting starts from the
  // kept rows and does not read the triple index.
  const auto sorted = merge(false, nullptr, "sorted");
  EXPECT_EQ(merge(true, nullptr, "streamed"), sorted);
  // The groups merged ahead of the check are dropped when it finds the damage.
  EXPECT_EQ(merge(true, &pool, "streamed_ahead"), sorted);
}

// Eleven inputs test the merge with more sources than the usual three. In the last case about half
// of the 40000 edges per input are skipped at random, so it asks for more than the fast one to
// have enough entries left.
INSTANTIATE_TEST_SUITE_P(Merges, StreamedEdgeIndexTest,
                         ::testing::Values(StreamedCase{"full", false, false},
                                           StreamedCase{"full with a prune policy", false, true},
                                           StreamedCase{"fast", true, false},
                                           StreamedCase{"fast, endpoints in every input", true,
                                                        false, true},
                                           StreamedCase{"fast, eleven inputs", true, false, true, 11},
                                           StreamedCase{"full, eleven inputs", false, false, false, 11},
                                           // Enough entries that the fixed-entry indexes are
                                           // merged in pieces side by side.
                                           StreamedCase{"fast, merged in pieces", true, false, true, 4, 30000},
                                           StreamedCase{"full, merged in pieces", false, false, false, 4, 40000}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           // Test names may contain only letters, digits and underscores, so
                           // "fast, eleven inputs" becomes "fast__eleven_inputs". The cast matters
                           // because isalnum is undefined for negative char values.
                           for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return n;
                         });

// Enough edges that the fast merge encodes its edge metadata rows in pieces side by side: with
// disjoint inputs in id order it writes what the full merge writes row by row, byte for byte,
// whether a pool is there or not.
TEST(FastMergeTest, EdgeRowsEncodedInPiecesAreTheRowsOfTheFullMerge) {
  TempDir tmp;
  // Three disjoint inputs of 30000 edges each, with endpoints anywhere among the 120 nodes.
  Inputs inputs = random_inputs(tmp, true, 5, true, 3, 30000);
  // random_inputs gives them newest first: in id order, both merges lay the records out alike.
  std::reverse(inputs.begin(), inputs.end());
  ASSERT_FALSE(requires_full_merge(inputs, false, false));
  const CompactionMergePlan plan = plan_compaction_merge(inputs, {}, {}, {}, 1000);
  const std::filesystem::path full_dir = tmp.path() / "full";
  const MergedOutput full = read_output(
      full_dir, merge_segments_compaction(full_dir, 8, inputs, plan, std::nullopt, true, {}, kNoSidecars));
  tbb::task_arena pool(4);
  for (const bool on_pool : {false, true}) {
    const std::filesystem::path fast_dir = tmp.path() / (on_pool ? "fast_pool" : "fast");
    // Declared outside the lambda because the merge may run inside the arena, and the result has
    // to be usable after it returns.
    std::optional<MergedOutput> fast;
    const auto merge = [&] {
      fast = read_output(fast_dir, merge_segments_fast(fast_dir, 8, inputs, std::nullopt, {}, kNoSidecars));
    };
    if (on_pool) {
      // Parallel work started inside execute runs in this arena, with up to four threads. The
      // other pass calls the merge directly, so both ways of running it are held against the same
      // full merge.
      pool.execute(merge);
    } else {
      merge();
    }
    // No edge may be lost or repeated where two pieces meet: 3 * 30000 = 90000.
    ASSERT_EQ(fast->summary.edge_count, 90000u);
    EXPECT_EQ(fast->payloads.size(), full.payloads.size());
    for (const auto& [kind, bytes] : full.payloads) {
      ASSERT_TRUE(fast->has(kind)) << component_kind_name(kind);
      EXPECT_TRUE((*fast)[kind] == bytes) << component_kind_name(kind);
    }
    EXPECT_EQ(fast->summary.segment_data_id, full.summary.segment_data_id);
  }
}

// A vector of length 0 is a vector all the same: both merges keep the flag its row carries, as
// the flush wrote it. (Each input also holds a vector with values of each kind: the open refuses
// a segment whose rows flag a vector kind whose blob is empty.)
class EmptyVectorMergeTest : public ::testing::TestWithParam<bool> {};

TEST_P(EmptyVectorMergeTest, EmptyVectorsKeepTheirFlags) {
  const bool fast = GetParam();
  TempDir tmp;
  const auto with_sparse = [](NodeRecord n, SparseVector v) {
    n.sparse_vector = std::move(v);
    return n;
  };
  // Rows 0 and 1 of this segment are the empty vectors, dense for node 1 and sparse for node 2.
  // Nodes 3 and 4 supply the values that keep both blobs from being empty.
  auto older = segment_of(tmp, 1, {with_dense(node(1, {1}), {}), with_sparse(node(2, {1}), {}),
                                   with_dense(node(3, {1}), {1.0f}),
                                   with_sparse(node(4, {1}), {{7, 0.5f}})});
  auto newer = segment_of(tmp, 2, {with_dense(node(5, {1}), {}), with_dense(node(6, {1}), {3.0f})});
  ASSERT_TRUE(older->node_vector_metadata);
  // Checks that the flush did set the flags. Had it dropped them, the merges would have nothing to
  // keep and the test would prove nothing.
  ASSERT_EQ(node_vector_metadata_slice(*older, 0).flags, kNodeVectorDenseFlag);
  ASSERT_EQ(node_vector_metadata_slice(*older, 1).flags, kNodeVectorSparseFlag);
  Inputs inputs = {newer, older};
  const std::filesystem::path dir = tmp.path() / "out";
  absl::btree_map<uint64_t, uint64_t> expected_nodes;
  MergedSegmentSummary summary;
  if (fast) {
    summary = merge_segments_fast(dir, 3, inputs, std::nullopt, {}, kNoSidecars);
    // The fast merge takes no plan, so the expected origins are written out: nodes 1 to 4 come
    // from the older input at position 1, nodes 5 and 6 from the newer one at position 0.
    expected_nodes = {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 0}, {6, 0}};
  } else {
    const CompactionMergePlan plan = plan_compaction_merge(inputs, {}, {}, {}, 1000);
    EXPECT_EQ(kept_nodes(inputs, plan).at(1).vector_flags, kNodeVectorDenseFlag);
    EXPECT_EQ(kept_nodes(inputs, plan).at(2).vector_flags, kNodeVectorSparseFlag);
    summary = merge_segments_compaction(dir, 3, inputs, plan, std::nullopt, true, {}, kNoSidecars);
    expected_nodes = node_inputs(inputs, plan);
  }
  const MergedOutput out = read_output(dir, summary);
  ASSERT_TRUE(out.has(ComponentKind::NodeVectorMetadata));
  // The fast merge puts the newer input's records first, although their ids 5 and 6 are the
  // highest, so the id order of the record data is demanded of the full merge only.
  expect_carried(out, inputs, expected_nodes, {}, !fast);
  const ByteBuffer& meta = out[ComponentKind::NodeVectorMetadata];
  // Both lengths and flags are checked, since a length of 0 alone would look the same as a node
  // without a vector.
  for (uint64_t row : {0, 4}) {  // nodes 1 and 5
    EXPECT_EQ(node_vector_metadata_slice(meta, row).flags, kNodeVectorDenseFlag) << row;
    EXPECT_EQ(node_vector_metadata_slice(meta, row).dense_len, 0u) << row;
  }
  EXPECT_EQ(node_vector_metadata_slice(meta, 1).flags, kNodeVectorSparseFlag);  // node 2
  // The merged segment opens with the open's vector checks.
  EXPECT_EQ(validate_node_vector_components(3, meta, out[ComponentKind::NodeDenseVectorBlob].size(),
                                            out[ComponentKind::NodeSparseVectorBlob].size(), 6),
            (NodeVectorCounts{4, 2}));
}

INSTANTIATE_TEST_SUITE_P(Merges, EmptyVectorMergeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Fast" : "Full"; });

TEST(FastMergeTest, SectionsFollowTheListAndOffsetsMoveWithThem) {
  TempDir tmp;
  auto a = segment_of(tmp, 1, {node(10, {1}), node(11, {1}), node(12, {1}), edge(40, 10, 11)});
  auto b = segment_of(tmp, 2, {node(1, {1}), node(2, {1}), node(3, {1}), edge(20, 1, 2), edge(21, 2, 3)});
  // The list order is the opposite of the id order on purpose, so that index order and data order
  // differ in the output.
  Inputs inputs = {a, b};
  const std::filesystem::path dir = tmp.path() / "out";
  const MergedSegmentSummary summary = merge_segments_fast(dir, 3, inputs, std::nullopt, {}, kNoSidecars);
  EXPECT_EQ(summary.node_count, 6u);
  EXPECT_EQ(summary.edge_count, 3u);
  const MergedOutput out = read_output(dir, summary);
  expect_carried(out, inputs, {{1, 1}, {2, 1}, {3, 1}, {10, 0}, {11, 0}, {12, 0}},
                 {{20, 1}, {21, 1}, {40, 0}}, false);

  const ByteBuffer& records = out[ComponentKind::NodeRecords];
  const ByteBuffer a_records = bytes_of(a->node_records);
  const ByteBuffer b_records = bytes_of(b->node_records);
  // The record data of A alone, without its count and its three index entries.
  const uint64_t a_data = a_records.size() - 56;  // 8 + 16 * 3
  for (uint64_t i = 0; i < 3; ++i) {
    // B's ids come first in the index, A's records first in the data.
    EXPECT_EQ(le_at<uint64_t>(records, record_table::entry_offset_at(i)),
              le_at<uint64_t>(b_records, record_table::entry_offset_at(i)) + a_data + 48);
    EXPECT_EQ(le_at<uint64_t>(records, record_table::entry_offset_at(3 + i)),
              le_at<uint64_t>(a_records, record_table::entry_offset_at(i)) + 48);
  }
  // A's whole data section must arrive as one unchanged block right after the merged index.
  EXPECT_EQ(to_hex(ByteSpan(records).subspan(104, a_data)), to_hex(ByteSpan(a_records).subspan(56)));
}

TEST(FastMergeTest, DamagedOrOverlappingInputsFailTheMerge) {
  TempDir tmp;
  auto real = segment_of(tmp, 4, {node(1, {1}), node(2, {1})});
  auto other = segment_of(tmp, 6, {node(2, {1}), node(3, {1})});

  auto missing = clone_core(*real);
  missing->node_records.reset();
  auto overlong = clone_core(*real);
  ByteBuffer records = bytes_of(real->node_records);
  // Changes the low byte of the count. An index of 50 entries would end at 8 + 16 * 50 = 808, the
  // "start" in the expected message, which is beyond the end of this small payload.
  records[0] = 50;  // 50 entries claimed
  overlong->node_records = view_of(tmp, records);
  auto into_index = clone_core(*real);
  ByteBuffer meta = bytes_of(real->node_metadata);
  // Clears all eight bytes of the first row's offset before setting the low one, so the offset is
  // exactly 20. With two nodes the data begins at 8 + 16 * 2 = 40, so 20 lies within the index.
  std::memset(meta.data() + node_metadata::kHeaderSize + node_metadata::kRecordOffsetAt, 0, 8);
  meta[node_metadata::kHeaderSize + node_metadata::kRecordOffsetAt] = 20;
  into_index->node_metadata = view_of(tmp, meta);

  struct Case {
    const char* name;
    Inputs inputs;
    std::string error;
  };
  // The first three cases break one component each and leave the others intact, so the reported
  // error can only come from that one. The last uses two sound segments that both hold node 2.
  const std::vector<Case> cases = {
      {"missing node records", {missing},
       "corrupt record: segment 4 node records payload too short for count header: 0 bytes"},
      {"index longer than the payload", {overlong},
       fmt::format("corrupt record: segment 4 node records index exceeds payload length: start=808, len={}",
                   records.size())},
      {"row pointing into the index", {into_index},
       "corrupt record: segment 4 node 1 data offset 20 precedes data section 40"},
      {"the same id twice", {real, other},
       "corrupt record: fast-merge requires non-overlapping node IDs, found duplicate 2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text([&] {
                merge_segments_fast(tmp.path() / "out" / c.name, 9, c.inputs, std::nullopt, {},
                                    kNoSidecars);
              }),
              c.error)
        << c.name;
  }
}

TEST(FastMergeTest, EmptyInputsGiveEmptyTables) {
  TempDir tmp;
  // Has the two records tables, each a zero count, and no metadata at all; the merge must not need
  // metadata where there are no rows. The same view is listed twice, which is allowed because it
  // brings no id that could repeat.
  auto empty = std::make_shared<SegmentView>();
  empty->segment_id = 3;
  empty->node_records = view_of(tmp, ByteBuffer(8, 0));
  empty->edge_records = view_of(tmp, ByteBuffer(8, 0));
  const std::filesystem::path dir = tmp.path() / "out";
  const MergedOutput out =
      read_output(dir, merge_segments_fast(dir, 4, Inputs{empty, empty}, std::nullopt, {}, kNoSidecars));
  EXPECT_EQ(to_hex(out[ComponentKind::NodeRecords]), "0000000000000000");
  EXPECT_EQ(to_hex(out[ComponentKind::EdgeRecords]), "0000000000000000");
  EXPECT_EQ(out.summary.node_count, 0u);
}

// --- the core writer ---

struct CoreRun {
  // Keeps the writer's own identity beside one computed over the core components alone. The two
  // are equal exactly when no vector component took part.
  std::vector<ComponentRecord> records;
  MergedCoreOutput output;
  SegmentDataIdentity core_identity;  // over the five core components alone
};

// Runs the core writer without a merge around it, on hand-made node entries and no edges. The
// entries' record spans are not used here: the records tables are empty stand-alone payloads.
CoreRun run_core_writer(const std::filesystem::path& dir, const Inputs& inputs,
                        std::span<const MergedNodeEntry> nodes) {
  SegmentCoreWriter core = open_segment_core_writer(dir, 3);
  const ByteBuffer empty_table(8, 0);
  const auto table = [&](ComponentKind kind, const char* writer) {
    return core.append_packed_component(ComponentKey::of(kind), {}, writer,
                                        [&](ComponentPayloadWriter& w) { w.write_component_bytes(empty_table); });
  };
  // The two records tables must be appended first. Together with the components added by the core
  // writer they form the first five records, from which the core identity is taken below.
  table(ComponentKind::NodeRecords, "flush.nodes");
  table(ComponentKind::EdgeRecords, "flush.edges");
  CoreRun run;
  const MergedEntries entries = MergedEntries::of_lists(inputs, nodes, {});
  run.output = write_merged_core_components(3, core, entries, 0, 1);
  // Must be computed before the next step, which moves the writer away together with its records.
  run.core_identity = segment_data_id(3, nodes.size(), 0,
                                      std::span(core.records()).subspan(0, 5));
  run.records = write_packed_segment_container(std::move(core));
  return run;
}

bool has_kind(const std::vector<ComponentRecord>& records, ComponentKind kind) {
  return std::any_of(records.begin(), records.end(), [&](const auto& r) { return r.kind == kind; });
}

TEST(MergedCoreWriterTest, WithoutVectorsNoVectorComponentAndOneIdentity) {
  TempDir tmp;
  const CoreRun empty = run_core_writer(tmp.path() / "empty", {}, {});
  EXPECT_FALSE(has_kind(empty.records, ComponentKind::NodeVectorMetadata));
  EXPECT_EQ(empty.output.identity, empty.core_identity);

  // No inputs are given, although the entry's input position defaults to a value. That works
  // because a node without vectors has nothing to fetch from its source.
  MergedNodeEntry plain;
  plain.node_id = 4;
  plain.labels = NodeLabelSet::from_sorted_unchecked(std::vector<uint32_t>{2});
  const std::vector<MergedNodeEntry> nodes = {plain};
  const CoreRun run = run_core_writer(tmp.path() / "plain", {}, nodes);
  EXPECT_FALSE(has_kind(run.records, ComponentKind::NodeVectorMetadata));
  EXPECT_EQ(run.output.identity, run.core_identity);
  EXPECT_TRUE(run.output.dense_vectors.empty());
}

TEST(MergedCoreWriterTest, DenseVectorsAreLaidOutAfreshFromTheirSources) {
  TempDir tmp;
  auto older = segment_of(tmp, 1, {with_dense(node(1, {1}), {9.0f, 9.5f}), with_dense(node(2, {1}), {1.0f, 2.0f})});
  auto newer = segment_of(tmp, 2, {with_dense(node(7, {1}), {5.0f, 6.0f})});
  Inputs inputs = {newer, older};
  const CompactionMergePlan plan = plan_compaction_merge(inputs, {}, {}, {}, 1000);
  std::vector<MergedNodeEntry> nodes;
  for (const auto& [id, w] : kept_nodes(inputs, plan)) {
    // Node 1's two floats fill bytes 0 to 7 of the older blob. Leaving it out makes node 2 start
    // at 8 in the source but at 0 in the output, so an offset copied over unchanged would be
    // noticed.
    if (id == 1) continue;  // leaves node 2's source offset at 8, not 0
    MergedNodeEntry e;
    e.node_id = id;
    e.input_index = w.input_index;
    e.labels = w.labels;
    e.dense_offset = w.dense_offset;
    e.dense_len = w.dense_len;
    e.vector_flags = w.vector_flags;
    nodes.push_back(e);
  }
  ASSERT_EQ(nodes.size(), 2u);
  ASSERT_EQ(nodes[0].dense_offset, 8u);
  const CoreRun run = run_core_writer(tmp.path() / "out", inputs, nodes);
  ASSERT_EQ(run.output.dense_vectors.size(), 2u);
  EXPECT_EQ(run.output.dense_vectors[0].node_id, 2u);
  EXPECT_EQ(run.output.dense_vectors[0].vector_offset, 0u);
  const auto values_of = [](const DenseVectorEntry& e) {
    return std::vector<float>(e.values.begin(), e.values.end());
  };
  EXPECT_EQ(values_of(run.output.dense_vectors[0]), (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(run.output.dense_vectors[1].node_id, 7u);
  // Node 7 is at offset 0 of its own source and moves to 8, behind the two floats of node 2.
  EXPECT_EQ(run.output.dense_vectors[1].vector_offset, 8u);
  EXPECT_EQ(values_of(run.output.dense_vectors[1]), (std::vector<float>{5.0f, 6.0f}));
  EXPECT_TRUE(has_kind(run.records, ComponentKind::NodeDenseVectorBlob));
  EXPECT_FALSE(has_kind(run.records, ComponentKind::NodeSparseVectorBlob));
  // The vector components are part of the identity, so it must differ from the one over the five
  // core components.
  EXPECT_NE(run.output.identity, run.core_identity);
}

TEST(MergedCoreWriterTest, VectorRangeOutsideItsSourceFails) {
  TempDir tmp;
  auto no_vectors = segment_of(tmp, 1, {node(5, {1})});
  MergedNodeEntry e;
  e.node_id = 5;
  e.labels = NodeLabelSet::from_sorted_unchecked(std::vector<uint32_t>{1});
  // Claims two floats, 8 bytes from offset 0, in a segment that has no dense blob; its source
  // length therefore counts as 0.
  e.dense_len = 2;
  e.vector_flags = kNodeVectorDenseFlag;
  const std::vector<MergedNodeEntry> nodes = {e};
  EXPECT_EQ(error_text([&] { run_core_writer(tmp.path() / "a", {no_vectors}, nodes); }),
            "corrupt record: node 5 dense vector range [0, 8) exceeds source length 0");
  std::vector<MergedNodeEntry> overflowing = nodes;
  // The dense claim is withdrawn first, as it would otherwise raise its own error before the
  // sparse range is looked at.
  overflowing[0].dense_len = 0;
  overflowing[0].vector_flags = kNodeVectorSparseFlag;
  // One sparse entry takes 8 bytes, and starting 4 below 2^64 the end would wrap around to 4. The
  // addition itself must be checked, since a wrapped end can look like a small valid one.
  overflowing[0].sparse_offset = std::numeric_limits<uint64_t>::max() - 3;
  overflowing[0].sparse_len = 1;
  EXPECT_EQ(error_text([&] { run_core_writer(tmp.path() / "b", {no_vectors}, overflowing); }),
            fmt::format("corrupt record: node 5 sparse vector range offset overflow: start={}, len=8",
                        std::numeric_limits<uint64_t>::max() - 3));
}

// --- the merge choice ---

// A segment whose records indexes hold the ids, for the range test alone.
std::shared_ptr<const SegmentView> span_segment(const TempDir& tmp, std::vector<uint64_t> node_ids,
                                                std::vector<uint64_t> edge_ids) {
  const auto table = [](const std::vector<uint64_t>& ids) {
    // The table is a count and an index with no record data: for ids 10 and 12 it is 8 + 16 * 2 =
    // 40 bytes, and the record offsets stay 0. The ids must be ascending, as in a real table, for
    // the first and last to give the range.
    ByteBuffer b(record_table::records_at(ids.size()), 0);
    put_le<uint64_t>(b.data(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) put_le(b.data() + record_table::entry_id_at(i), ids[i]);
    return b;
  };
  auto s = std::make_shared<SegmentView>();
  s->node_records = view_of(tmp, table(node_ids));
  s->edge_records = view_of(tmp, table(edge_ids));
  return s;
}

TEST(MergeChoiceTest, FullMergeForDeletionsPoliciesOrOverlappingRanges) {
  TempDir tmp;
  struct Case {
    const char* name;
    bool tombstones;
    bool policies;
    std::vector<std::pair<std::vector<uint64_t>, std::vector<uint64_t>>> segments;
    bool full;
  };
  // Ranges are compared with both ends included, so 1-3 and 3-12 overlap. Shared ids are not
  // required: edges 5 and 7 against 6 and 9 have none in common, yet the ranges 5-7 and 6-9 cross
  // and call for the full merge. An empty table has no range and cannot overlap.
  const std::vector<Case> cases = {
      {"disjoint", false, false, {{{10, 12}, {5}}, {{1, 3}, {6, 9}}}, false},
      {"tombstones", true, false, {{{10, 12}, {5}}, {{1, 3}, {6, 9}}}, true},
      {"prune policies", false, true, {{{10, 12}, {5}}, {{1, 3}, {6, 9}}}, true},
      {"node ranges touch", false, false, {{{3, 12}, {5}}, {{1, 3}, {6, 9}}}, true},
      {"node range inside another", false, false, {{{1, 20}, {}}, {{5, 6}, {}}, {{30}, {}}}, true},
      {"edge ranges overlap", false, false, {{{10, 12}, {5, 7}}, {{1, 3}, {6, 9}}}, true},
      {"empty tables take no part", false, false, {{{}, {}}, {{1, 3}, {}}, {{}, {}}}, false},
      {"one segment", false, false, {{{1, 3}, {1, 2}}}, false},
  };
  for (const Case& c : cases) {
    Inputs inputs;
    for (const auto& [nodes, edges] : c.segments) inputs.push_back(span_segment(tmp, nodes, edges));
    EXPECT_EQ(requires_full_merge(inputs, c.tombstones, c.policies), c.full) << c.name;
  }
}

}  // namespace
}  // namespace quarvelle
