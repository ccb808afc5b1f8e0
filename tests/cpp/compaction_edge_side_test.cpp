// The edge side of a compaction output: its entry lists, degree sidecar and edge property
// sidecars checked against what a flush of the surviving edges writes, over one segment and over
// two with newest-wins survivors; the degree sidecar merge on its own; and the failures that end
// the job or only cost the output a component.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/checksum.h"
#include "index/compaction_edge_side.h"
#include "index/flush_sidecars.h"
#include "memtable/degree_overlay.h"
#include "memtable/memtable.h"
#include "memtable/memtable_apply.h"
#include "segment/compaction_inputs.h"
#include "segment/degree_sidecar_merge.h"
#include "segment/edge_reads.h"
#include "segment/segment_open.h"
#include "segment/segment_writer.h"
#include "segment/sidecar_caches.h"
#include "test_support.h"
#include "util/mapped_file.h"

namespace quarvelle {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using Entity = SecondaryIndexTarget::Entity;
using Kind = SecondaryIndexKind;
using State = SecondaryIndexState;
using Segment = std::shared_ptr<const SegmentView>;

constexpr uint32_t kKnows = 3;
constexpr uint32_t kLikes = 4;
constexpr uint64_t kEqIndex = 3;
constexpr uint64_t kRangeIndex = 4;
constexpr uint64_t kOutputId = 40;

PropValue i(int64_t v) { return PropValue::integer(v); }
PropValue f(double v) { return PropValue::floating(v); }

EdgeRecord edge(uint64_t id, uint64_t from, uint64_t to, uint32_t label, float weight,
                std::optional<PropValue> w, int64_t t = 10) {
  EdgeRecord e;
  e.id = id;
  e.from = from;
  e.to = to;
  e.label_id = label;
  e.weight = weight;
  e.created_at = t;
  e.updated_at = t;
  e.valid_from = t - 20;
  e.valid_to = id % 2 == 0 ? kOpenValidTo : t + 100;
  if (w) e.props.insert_or_assign("w", *w);
  return e;
}

std::vector<SecondaryIndexDeclaration> declarations(State state) {
  SecondaryIndexDeclaration eq;
  eq.index_id = kEqIndex;
  eq.target = {Entity::EdgeProperty, kKnows, "w"};
  eq.kind = Kind::Equality;
  eq.state = state;
  SecondaryIndexDeclaration range = eq;
  range.index_id = kRangeIndex;
  range.kind = Kind::Range;
  return {eq, range};
}

// The degree changes of edge state changes, as the write path keeps them: prior state (none for
// a new edge) to new state (none for a delete).
using Change = std::pair<std::optional<EdgeRecord>, std::optional<EdgeRecord>>;
std::vector<DegreeDeltaEntry> deltas_of(const std::vector<Change>& changes) {
  DegreeDeltaMap map;
  auto state = [](const std::optional<EdgeRecord>& e) -> PriorEdgeState {
    if (!e) return std::nullopt;
    return edge_state_after_upsert(*e);
  };
  for (const auto& [before, after] : changes) degree_delta_for_edge_change(state(before), state(after), map);
  std::map<uint64_t, DegreeCounters> sorted(map.begin(), map.end());
  std::vector<DegreeDeltaEntry> out;
  for (const auto& [node, c] : sorted) {
    if (!c.all_zero()) out.push_back(degree_delta_entry(node, c));
  }
  return out;
}

// A memtable flushed into a segment directory under `dir` and opened as the engine opens it.
struct Flushed {
  std::shared_ptr<Memtable> memtable;
  FlushedSegmentDirectory built;
  Segment view;
};

Flushed flush(const fs::path& dir, uint64_t segment_id, const std::vector<WalOp>& ops,
              std::optional<std::vector<DegreeDeltaEntry>> deltas,
              const std::vector<SecondaryIndexDeclaration>& decls) {
  Flushed out;
  out.memtable = new_memtable();
  register_missing_property_indexes(*out.memtable, decls);
  uint64_t seq = 0;
  for (const WalOp& op : ops) memtable_apply_op(*out.memtable, op, ++seq);
  const FlushLiveRecords live = collect_flush_live_records(*out.memtable);
  FlushBuildInput in;
  in.segment_id = segment_id;
  in.node_map = live.nodes;
  in.edge_map = live.edges;
  in.frozen_memtable = out.memtable;
  in.degree_deltas = std::move(deltas);
  in.declared_indexes = decls;
  FlushServices services;
  services.property_sidecars = &memtable_property_sidecar_writer();
  out.built = build_flush_segment_directory(dir, std::move(in), services);
  const SegmentInfo info{segment_id, out.built.summary.node_count, out.built.summary.edge_count,
                         kSegmentFormatVersion, out.built.output.identity.data_id};
  out.view = open_segment_from_manifest(out.built.dir, info, std::nullopt, decls);
  return out;
}

// The flush's own entry lists for its memtable.
EdgeIndexInput flush_index_input(const Flushed& s) {
  const FlushLiveRecords live = collect_flush_live_records(*s.memtable);
  const LargeVector<EdgeRow> rows = collect_edge_rows(*live.edges);
  return collect_flush_edge_index_input(*s.memtable, rows, false);
}

// Postings with their weights as bits: a NaN weight equals itself here.
std::vector<std::tuple<uint64_t, uint64_t, int64_t, uint32_t, int64_t>> bits_of(
    const LargeVector<AdjacencyPosting>& postings) {
  std::vector<std::tuple<uint64_t, uint64_t, int64_t, uint32_t, int64_t>> out;
  for (const auto& p : postings) {
    out.emplace_back(p.edge_id, p.other_node, p.valid_from, std::bit_cast<uint32_t>(p.weight),
                     p.valid_to);
  }
  return out;
}

void expect_same_index_input(const EdgeIndexInput& got, const EdgeIndexInput& want) {
  EXPECT_EQ(got.outgoing.groups, want.outgoing.groups);
  EXPECT_EQ(bits_of(got.outgoing.postings), bits_of(want.outgoing.postings));
  EXPECT_EQ(got.incoming.groups, want.incoming.groups);
  EXPECT_EQ(bits_of(got.incoming.postings), bits_of(want.incoming.postings));
  EXPECT_EQ(got.label_groups, want.label_groups);
  EXPECT_EQ(got.triples, want.triples);
  EXPECT_EQ(got.weights, want.weights);
  EXPECT_EQ(got.updated_at, want.updated_at);
  EXPECT_EQ(got.valid_from, want.valid_from);
  EXPECT_EQ(got.valid_to, want.valid_to);
}

// Newest-wins survivors of the inputs (oldest first): the newest live version of every edge not
// deleted by a newer input, ascending by id.
std::vector<MergedEdgeEntry> survivors(const std::vector<Segment>& inputs) {
  std::map<uint64_t, MergedEdgeEntry> by_id;
  for (uint32_t p = 0; p < inputs.size(); ++p) {
    const SegmentView& v = *inputs[p];
    for (const auto& [id, tombstone] : v.edge_tombstones) by_id.erase(id);
    for (uint64_t row = 0; row < edge_metadata_count(v); ++row) {
      const EdgeMetadataRow r = read_edge_metadata_row(v, row);
      by_id[r.edge_id] = MergedEdgeEntry{.edge_id = r.edge_id, .input_index = p,
                                         .source_record_offset = r.record_offset, .from = r.from,
                                         .to = r.to, .label_id = r.label_id,
                                         .updated_at = r.updated_at, .weight = r.weight,
                                         .valid_from = r.valid_from, .valid_to = r.valid_to};
    }
  }
  std::vector<MergedEdgeEntry> out;
  for (const auto& [id, s] : by_id) out.push_back(s);
  return out;
}

struct Job {
  std::vector<MergedEdgeEntry> edges;
  std::vector<Segment> inputs;
  std::vector<SecondaryIndexDeclaration> decls;
  std::vector<const SecondaryIndexDeclaration*> equality, range;
  SourceGroupDigests groups{};
  bool degrees = true;

  CompactionEdgeJobResult run(const fs::path& out_dir) {
    equality.clear();
    range.clear();
    for (const auto& d : decls) (d.kind == Kind::Equality ? equality : range).push_back(&d);
    const MergedEntries entries = MergedEntries::of_lists(inputs, {}, edges);
    CompactionEdgeJobInput in;
    in.entries = &entries;
    in.degree_sidecar_requested = degrees;
    in.inputs = inputs;
    in.segment_dir = out_dir;
    in.segment_id = kOutputId;
    in.groups = groups;
    in.equality = equality;
    in.range = range;
    return build_compaction_edge_components(in);
  }
};

const ComponentRecord* find_record(const std::vector<ComponentRecord>& records, ComponentKind kind,
                                   uint64_t index_id = 0) {
  for (const auto& r : records) {
    if (r.kind == kind && r.index_id == index_id) return &r;
  }
  return nullptr;
}

// A record as another segment would hold it: all but the identity it owes to its segment id.
void expect_same_file(const ComponentRecord* got, const ComponentRecord* want) {
  ASSERT_NE(got, nullptr);
  ASSERT_NE(want, nullptr);
  EXPECT_EQ(std::get<ExternalFile>(got->handle).relative_path,
            std::get<ExternalFile>(want->handle).relative_path);
  EXPECT_EQ(got->payload_len, want->payload_len);
  EXPECT_EQ(got->payload_digest, want->payload_digest);  // the same payload bytes
  EXPECT_EQ(got->dependencies, want->dependencies);
  EXPECT_EQ(got->build_fingerprint, want->build_fingerprint);
  EXPECT_EQ(got->trust_class, want->trust_class);
  EXPECT_EQ(got->requirement, want->requirement);
}

template <typename Stats>
std::vector<Stats> stats_of(const std::vector<IndexPlannerStatsRef>& refs) {
  std::vector<Stats> out;
  for (const auto& r : refs) out.push_back(*std::static_pointer_cast<const Stats>(r.stats));
  return out;
}

// Everything the job writes equals what the flush of `oracle` wrote, whose memtable holds the
// surviving edges alone.
void expect_like_flush(const CompactionEdgeJobResult& got, const Flushed& oracle,
                       const std::vector<SecondaryIndexDeclaration>& decls) {
  expect_same_index_input(got.index_input, flush_index_input(oracle));
  const auto& want = oracle.built.output.component_records;
  ASSERT_FALSE(got.records.empty());
  EXPECT_EQ(got.records[0].kind, ComponentKind::DegreeDelta);
  EXPECT_EQ(got.records.size(), 3u);
  expect_same_file(find_record(got.records, ComponentKind::DegreeDelta),
                   find_record(want, ComponentKind::DegreeDelta));
  expect_same_file(find_record(got.records, ComponentKind::EdgePropertyEqualityIndex, kEqIndex),
                   find_record(want, ComponentKind::EdgePropertyEqualityIndex, kEqIndex));
  expect_same_file(find_record(got.records, ComponentKind::EdgePropertyRangeIndex, kRangeIndex),
                   find_record(want, ComponentKind::EdgePropertyRangeIndex, kRangeIndex));
  if (decls[0].state == State::Ready) {
    EXPECT_EQ(got.equality_index_stats,
              stats_of<EqualityIndexPlannerStats>(oracle.built.output.equality_index_stats));
    EXPECT_EQ(got.range_index_stats,
              stats_of<RangeIndexPlannerStats>(oracle.built.output.range_index_stats));
    EXPECT_EQ(got.equality_index_stats.size(), 1u);
  } else {
    EXPECT_TRUE(got.equality_index_stats.empty());
    EXPECT_TRUE(got.range_index_stats.empty());
  }
}

// Weights of every kind the weight key treats apart, a self loop, one node under two labels, a
// property of every kind the two sidecars treat apart, one edge without it and one of another
// label.
std::vector<EdgeRecord> varied_edges() {
  return {edge(1, 1, 2, kKnows, 1.5f, i(4)),
          edge(2, 1, 3, kLikes, -0.0f, i(4)),  // another label: in no sidecar
          edge(3, 1, 1, kKnows, 0.0f, f(4.0), -5),
          edge(4, 2, 1, kKnows, -1.0f, PropValue::string("x")),
          edge(5, 3, 2, kKnows, std::nanf(""), f(std::nan(""))),
          edge(6, 1, 2, kKnows, 2.0f, std::nullopt, 30),
          edge(7, 2, 3, kKnows, 0.25f, f(INFINITY)),
          edge(9, 1, 4, kLikes, 3.0f, i(-2)),
          edge(12, 4, 1, kKnows, 7.0f, PropValue::uinteger(9), 50)};
}

std::vector<WalOp> upserts(const std::vector<EdgeRecord>& edges) {
  return std::vector<WalOp>(edges.begin(), edges.end());
}

std::vector<Change> additions(const std::vector<EdgeRecord>& edges) {
  std::vector<Change> out;
  for (const auto& e : edges) out.emplace_back(std::nullopt, e);
  return out;
}

class OneSegmentTest : public ::testing::TestWithParam<State> {};

// Ready and Building indexes are merged from the input's sidecars, Failed ones rebuilt from the
// records: each way the output equals the flush of the same edges.
TEST_P(OneSegmentTest, OutputEqualsTheFlushOfTheSameEdges) {
  TempDir tmp;
  const auto decls = declarations(GetParam());
  const auto edges = varied_edges();
  const Flushed s = flush(tmp.path() / "in", 1, upserts(edges), deltas_of(additions(edges)), decls);
  Job job;
  job.inputs = {s.view};
  job.edges = survivors(job.inputs);
  job.decls = decls;
  job.groups = s.built.output.identity.groups;
  const CompactionEdgeJobResult got = job.run(tmp.path() / "out");
  expect_like_flush(got, s, decls);
  EXPECT_TRUE(got.fallback_reasons.empty());
}

INSTANTIATE_TEST_SUITE_P(States, OneSegmentTest,
                         ::testing::Values(State::Ready, State::Building, State::Failed));

class TwoSegmentTest : public ::testing::TestWithParam<State> {};

// Input 1 changes edge 1's weight and value, deletes edges 2 and 5 and adds edge 8; edge 5 was
// all of nodes 5 and 6's degree, whose sums cancel. The output equals the flush of a memtable
// holding only the survivors: the older value of edge 1 is in no sidecar and the degrees count
// only surviving edges.
TEST_P(TwoSegmentTest, NewestVersionsAloneAreIndexedAndCounted) {
  TempDir tmp;
  const auto decls = declarations(GetParam());
  const EdgeRecord e1 = edge(1, 1, 2, kKnows, 1.0f, i(1));
  const EdgeRecord e2 = edge(2, 1, 3, kKnows, 2.0f, i(2));
  const EdgeRecord e3 = edge(3, 2, 3, kKnows, 5.0f, i(1));
  const EdgeRecord e5 = edge(5, 5, 6, kKnows, 1.0f, i(3));
  const EdgeRecord e1_new = edge(1, 1, 2, kKnows, 7.0f, i(9), 40);
  const EdgeRecord e8 = edge(8, 3, 1, kKnows, 9.0f, i(1), 40);

  const Flushed old_segment = flush(tmp.path() / "old", 1, upserts({e1, e2, e3, e5}),
                                    deltas_of(additions({e1, e2, e3, e5})), decls);
  const Flushed new_segment =
      flush(tmp.path() / "new", 2, {WalOp(e1_new), WalOp(e8), WalOp(DeleteEdgeOp{2, 40}), WalOp(DeleteEdgeOp{5, 40})},
            deltas_of({{e1, e1_new}, {std::nullopt, e8}, {e2, std::nullopt}, {e5, std::nullopt}}), decls);
  const Flushed oracle = flush(tmp.path() / "oracle", 3, upserts({e1_new, e3, e8}),
                               deltas_of(additions({e1_new, e3, e8})), decls);

  Job job;
  job.inputs = {old_segment.view, new_segment.view};
  job.edges = survivors(job.inputs);
  ASSERT_EQ(job.edges.size(), 3u);
  EXPECT_EQ(job.edges[0].input_index, 1u);
  EXPECT_EQ(job.edges[1].input_index, 0u);
  job.decls = decls;
  job.groups = oracle.built.output.identity.groups;
  const CompactionEdgeJobResult got = job.run(tmp.path() / "out");
  expect_like_flush(got, oracle, decls);
  EXPECT_TRUE(got.fallback_reasons.empty());
}

INSTANTIATE_TEST_SUITE_P(States, TwoSegmentTest, ::testing::Values(State::Ready, State::Failed));

TEST(CompactionEdgeSide, NoDegreeSidecarUnlessRequestedAndEveryInputHasOne) {
  TempDir tmp;
  const auto decls = declarations(State::Ready);
  const auto edges = varied_edges();
  const Flushed with = flush(tmp.path() / "a", 1, upserts(edges), deltas_of(additions(edges)), decls);
  const Flushed without = flush(tmp.path() / "b", 2, upserts({edge(20, 7, 8, kKnows, 1.0f, i(1))}),
                                std::nullopt, decls);
  ASSERT_FALSE(without.view->degree_sidecar.has_value());
  struct Case {
    const char* name;
    std::vector<Segment> inputs;
    bool requested;
  };
  const Case cases[] = {{"not requested", {with.view}, false},
                        {"an input without one", {with.view, without.view}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job job;
    job.inputs = c.inputs;
    job.edges = survivors(job.inputs);
    job.decls = decls;
    job.degrees = c.requested;
    const fs::path out = tmp.path() / c.name;
    const CompactionEdgeJobResult got = job.run(out);
    EXPECT_EQ(find_record(got.records, ComponentKind::DegreeDelta), nullptr);
    EXPECT_FALSE(fs::exists(out / "degree_delta.dat"));
    EXPECT_EQ(got.records.size(), 2u);  // the two property sidecars
  }
}

// --- failures ---

// A Ready index whose sidecar one input has refused is rebuilt from the records and says why; a
// Building one is rebuilt without a reason. The output is the same either way.
TEST(CompactionEdgeSide, RefusedInputSidecarIsRebuiltWithItsReason) {
  for (const State state : {State::Ready, State::Building}) {
    SCOPED_TRACE(static_cast<int>(state));
    TempDir tmp;
    const auto decls = declarations(state);
    const auto edges = varied_edges();
    const Flushed s = flush(tmp.path() / "in", 1, upserts(edges), deltas_of(additions(edges)), decls);
    // As if the open had refused both sidecars: marked, and not in the caches.
    for (const uint64_t id : {kEqIndex, kRangeIndex}) {
      const Kind kind = id == kEqIndex ? Kind::Equality : Kind::Range;
      SidecarCache& cache = kind == Kind::Equality ? s.view->equality_sidecars : s.view->range_sidecars;
      {
        std::lock_guard lock(cache.lock);
        take_sidecar_cache_entry(cache, id, Entity::EdgeProperty);
      }
      mark_component_unavailable(s.view->components,
                                 sidecar_component_key(id, Entity::EdgeProperty, kind),
                                 fmt::format("sidecar {} refused", id));
    }
    Job job;
    job.inputs = {s.view};
    job.edges = survivors(job.inputs);
    job.decls = decls;
    job.groups = s.built.output.identity.groups;
    const CompactionEdgeJobResult got = job.run(tmp.path() / "out");
    expect_like_flush(got, s, decls);
    if (state == State::Ready) {
      EXPECT_EQ(got.fallback_reasons,
                (std::vector<IndexFallbackReason>{{kEqIndex, "sidecar 3 refused"},
                                                  {kRangeIndex, "sidecar 4 refused"}}));
    } else {
      EXPECT_TRUE(got.fallback_reasons.empty());
    }
  }
}

fs::path sidecar_path(const Flushed& s, const char* name) {
  return s.built.dir / "secondary_indexes" / name;
}

// Swaps the first two ids of the first group of an equality sidecar file in place: the header
// and the identity header still pass, the full check does not.
void unsort_first_group(const fs::path& path) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  const std::streamoff payload = kIdentityHeaderSize;
  uint64_t ids_at = 0;
  file.seekg(payload + 16);
  file.read(reinterpret_cast<char*>(&ids_at), 8);
  uint64_t ids[2];
  file.seekg(payload + static_cast<std::streamoff>(ids_at));
  file.read(reinterpret_cast<char*>(ids), 16);
  std::swap(ids[0], ids[1]);
  file.seekp(payload + static_cast<std::streamoff>(ids_at));
  file.write(reinterpret_cast<const char*>(ids), 16);
}

TEST(CompactionEdgeSide, InputSidecarFailingItsFullCheckEndsTheJobAndIsMarked) {
  TempDir tmp;
  const auto decls = declarations(State::Ready);
  // Two edges under one value: the first group holds two ids.
  const std::vector<EdgeRecord> edges = {edge(1, 1, 2, kKnows, 1.0f, i(1)),
                                         edge(2, 2, 3, kKnows, 1.0f, i(1))};
  const Flushed s = flush(tmp.path() / "in", 1, upserts(edges), deltas_of(additions(edges)), decls);
  unsort_first_group(sidecar_path(s, "edge_prop_eq_3.dat"));
  Job job;
  job.inputs = {s.view};
  job.edges = survivors(job.inputs);
  job.decls = decls;
  try {
    job.run(tmp.path() / "out");
    ADD_FAILURE() << "the job succeeded";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), EngineErrorKind::CorruptRecord) << e.display();
    const ComponentAvailability verdict = component_status(
        s.view->components, sidecar_component_key(kEqIndex, Entity::EdgeProperty, Kind::Equality));
    EXPECT_EQ(verdict.state, ComponentAvailability::State::CorruptIdentity);
    EXPECT_EQ(verdict.reason, e.display());
  }
  // The degree sidecar was finished before the failure and stays.
  EXPECT_TRUE(fs::exists(tmp.path() / "out" / "degree_delta.dat"));
}

TEST(CompactionEdgeSide, EdgeNamingAMissingInputIsRefused) {
  TempDir tmp;
  const auto decls = declarations(State::Failed);
  const std::vector<EdgeRecord> edges = {edge(1, 1, 2, kKnows, 1.0f, i(1))};
  const Flushed s = flush(tmp.path() / "in", 1, upserts(edges), deltas_of(additions(edges)), decls);
  Job job;
  job.inputs = {s.view};
  job.edges = survivors(job.inputs);
  job.edges[0].input_index = 1;
  job.decls = decls;
  EXPECT_EQ(test_support::invalid_operation_of([&] { job.run(tmp.path() / "out"); }),
            "compaction edge 1 names input 1 of 1");
}

// --- the degree sidecar merge ---

DegreeDeltaEntry entry(uint64_t node, int64_t out, double out_weight = 0.0) {
  return degree_delta_entry(node, {out, 0, out_weight, 0.0, 0, 0.0, 0});
}

// Bare payloads (no identity header) mapped as an open segment holds them.
class DegreeInputs {
 public:
  explicit DegreeInputs(const fs::path& dir) : dir_(dir) {}

  void add(const std::vector<DegreeDeltaEntry>& entries, bool break_checksum = false) {
    ByteBuffer payload = encode_degree_sidecar_payload(entries);
    if (break_checksum) payload.back() ^= 1;
    const fs::path path = dir_ / fmt::format("input_{}.dat", views_.size());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
    DegreeSidecarView v;
    v.mapping = MappedFile::open(path);
    v.payload_len = payload.size();
    const DegreeSidecarHeader h = check_degree_sidecar_header(v.payload());
    v.entry_count = h.entry_count;
    v.block_count = h.block_count;
    views_.push_back(std::make_unique<DegreeSidecarView>(std::move(v)));
  }
  void add_absent() { views_.push_back(nullptr); }

  std::vector<const DegreeSidecarView*> views() const {
    std::vector<const DegreeSidecarView*> out;
    for (const auto& v : views_) out.push_back(v.get());
    return out;
  }

 private:
  fs::path dir_;
  std::vector<std::unique_ptr<DegreeSidecarView>> views_;
};

// The output's payload, or nothing when no file was written.
std::optional<ByteBuffer> merged_payload(const DegreeInputs& inputs, const fs::path& out,
                                         bool requested = true) {
  const auto views = inputs.views();
  const std::optional<ComponentRecord> record =
      merge_degree_sidecars(views, requested, out, kOutputId, Digest32{});
  const fs::path path = out / "degree_delta.dat";
  EXPECT_EQ(record.has_value(), fs::exists(path));
  if (!record) return std::nullopt;
  EXPECT_EQ(record->dependencies,
            (std::vector<ComponentDependency>{{ComponentDependency::SourceGroup{5, Digest32{}}}}));
  const auto file = MappedFile::open(path);
  const ByteSpan bytes = file->bytes().subspan(kIdentityHeaderSize);
  EXPECT_EQ(record->payload_len, bytes.size());
  return ByteBuffer(bytes.begin(), bytes.end());
}

TEST(DegreeSidecarMerge, SumsPerNodeInInputOrderAndDropsZeroSums) {
  TempDir tmp;
  DegreeInputs inputs(tmp.path());
  // Nodes 0..449 in input 0 and every third of them again, cancelled, in input 1: 300 nodes
  // are kept, so that entries shift past the cancelled ones and cross a block boundary. Node
  // 1000 is in inputs 0 and 2 only; node 2000 sums 1e16 + 1 - 1e16 in input order, which is 0
  // (1 is lost against 1e16), and its count keeps it.
  std::vector<DegreeDeltaEntry> first, second, third;
  for (uint64_t n = 0; n < 450; ++n) {
    first.push_back(entry(n, 1, 0.5));
    if (n % 3 == 0) second.push_back(entry(n, -1, -0.5));
  }
  first.push_back(entry(1000, 2));
  first.push_back(entry(2000, 1, 1e16));
  second.push_back(entry(2000, 0, 1.0));
  third.push_back(entry(1000, 3));
  third.push_back(entry(2000, 0, -1e16));
  inputs.add(first);
  inputs.add(second);
  inputs.add(third);

  std::vector<DegreeDeltaEntry> want;
  for (uint64_t n = 0; n < 450; ++n) {
    if (n % 3 != 0) want.push_back(entry(n, 1, 0.5));
  }
  want.push_back(entry(1000, 5));
  want.push_back(entry(2000, 1, 0.0));
  ASSERT_GT(want.size(), kDegreeSidecarBlockSize);
  EXPECT_EQ(merged_payload(inputs, tmp.path() / "out"), encode_degree_sidecar_payload(want));
}

// Many inputs, each holding part of a run of ids that spans several summing windows (the run's
// nodes dense enough to be read off in slot order) and a few ids far apart (up to the largest
// id), against sums worked out one node at a time in input order.
TEST(DegreeSidecarMerge, SumsAcrossDenseRunsAndWideGaps) {
  TempDir tmp;
  DegreeInputs inputs(tmp.path());
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const std::vector<uint64_t> far = {uint64_t{1} << 40, (uint64_t{1} << 40) + 65536, kMax - 1, kMax};
  std::map<uint64_t, DegreeCounters> sums;
  for (uint64_t i = 0; i < 12; ++i) {
    std::vector<DegreeDeltaEntry> list;
    const auto add = [&](uint64_t node, int64_t out, double weight) {
      list.push_back(entry(node, out, weight));
      sums[node].add({out, 0, weight, 0.0, 0, 0.0, 0});
    };
    for (uint64_t n = i; n < 200'000; n += 1 + (i % 4)) add(n, 1, 0.1 * static_cast<double>(i + 1));
    if (i % 3 == 0) {
      for (const uint64_t n : far) add(n - i % 2, static_cast<int64_t>(i) + 1, 1.5);
    }
    inputs.add(list);
  }
  std::vector<DegreeDeltaEntry> want;
  for (const auto& [node, c] : sums) {
    if (!c.all_zero()) want.push_back(degree_delta_entry(node, c));
  }
  ASSERT_GT(want.size(), 150'000u);
  EXPECT_EQ(merged_payload(inputs, tmp.path() / "out"), encode_degree_sidecar_payload(want));
}

TEST(DegreeSidecarMerge, IntegerCountersWrap) {
  TempDir tmp;
  DegreeInputs inputs(tmp.path());
  inputs.add({entry(1, std::numeric_limits<int64_t>::max())});
  inputs.add({entry(1, 1)});
  EXPECT_EQ(merged_payload(inputs, tmp.path() / "out"),
            encode_degree_sidecar_payload(std::vector{entry(1, std::numeric_limits<int64_t>::min())}));
}

TEST(DegreeSidecarMerge, WhenNothingOrAnEmptySidecarIsWritten) {
  TempDir tmp;
  {
    DegreeInputs none(tmp.path());
    EXPECT_EQ(merged_payload(none, tmp.path() / "none"), encode_degree_sidecar_payload({}));
  }
  DegreeInputs inputs(tmp.path());
  inputs.add({entry(1, 1)});
  EXPECT_EQ(merged_payload(inputs, tmp.path() / "off", false), std::nullopt);
  inputs.add_absent();
  EXPECT_EQ(merged_payload(inputs, tmp.path() / "absent"), std::nullopt);
}

TEST(DegreeSidecarMerge, InputFailingItsCheckLeavesNoFile) {
  TempDir tmp;
  DegreeInputs inputs(tmp.path());
  inputs.add({entry(1, 1)});
  inputs.add({entry(2, 1)}, /*break_checksum=*/true);
  const fs::path out = tmp.path() / "out";
  EXPECT_EQ(merged_payload(inputs, out), std::nullopt);
  EXPECT_TRUE(fs::is_empty(out));
}

}  // namespace
}  // namespace quarvelle
