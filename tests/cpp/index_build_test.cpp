// Property index sidecars on the write side: the entries a flush takes from its memtable and the
// ones the index build collects from a segment's records, their two payloads, the publication of
// a rebuilt sidecar into an existing segment, and a flush with declared indexes end to end.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/numeric.h"
#include "engine/engine_open.h"
#include "engine/runtime.h"
#include "index/flush_sidecars.h"
#include "index/index_build.h"
#include "manifest/manifest_io.h"
#include "memtable/memtable.h"
#include "memtable/memtable_apply.h"
#include "memtable/memtable_index.h"
#include "segment/component_manifest.h"
#include "segment/optional_publication.h"
#include "segment/segment_open.h"
#include "segment/segment_writer.h"
#include "stats/segment_stats_check.h"
#include "stats/stats_refresh.h"
#include "stats/stats_routines.h"
#include "test_support.h"
#include "util/fs.h"

namespace quarvelle {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::to_hex;
using Entity = SecondaryIndexTarget::Entity;
using Kind = SecondaryIndexKind;
using State = SecondaryIndexState;

// kOther is below kPerson so that {kOther, kPerson} is already in the ascending order that node()
// needs.
constexpr uint32_t kPerson = 5;
constexpr uint32_t kOther = 2;
constexpr uint32_t kKnows = 3;
constexpr uint64_t kSegmentId = 9;

SecondaryIndexDeclaration declaration(uint64_t id, Entity entity, uint32_t label, std::string key,
                                      Kind kind, State state = State::Ready) {
  SecondaryIndexDeclaration d;
  d.index_id = id;
  d.target = {entity, label, std::move(key)};
  d.kind = kind;
  d.state = state;
  return d;
}

// The labels must come sorted, as from_sorted_unchecked takes them as they are. Without a value
// the record has no "v" at all, which differs from a null "v"; "other" is set in both cases.
NodeRecord node(uint64_t id, std::vector<uint32_t> labels, std::optional<PropValue> v) {
  NodeRecord n;
  n.id = id;
  n.labels = NodeLabelSet::from_sorted_unchecked(labels);
  n.key = "k" + std::to_string(id);
  n.weight = 1.0f;
  if (v) n.props.insert_or_assign("v", *v);
  n.props.insert_or_assign("other", PropValue::integer(static_cast<int64_t>(id)));
  return n;
}

// Edges run from node 1 to node 2, both of which the fixture writes and keeps. The largest
// valid_to leaves the edge open-ended.
EdgeRecord edge(uint64_t id, uint32_t label, std::optional<PropValue> w) {
  EdgeRecord e;
  e.id = id;
  e.from = 1;
  e.to = 2;
  e.label_id = label;
  e.weight = 1.0f;
  e.valid_to = std::numeric_limits<int64_t>::max();
  if (w) e.props.insert_or_assign("w", *w);
  return e;
}

// Short forms for the three numeric kinds. i(4), u(4) and f(4.0) are the same number in different
// kinds, which is what many cases below turn on.
PropValue i(int64_t v) { return PropValue::integer(v); }
PropValue u(uint64_t v) { return PropValue::uinteger(v); }
PropValue f(double v) { return PropValue::floating(v); }
PropValue arr(PropValue v) { return PropValue::array({std::move(v)}); }

// The payload of a finished sidecar file: everything behind its identity header.
ByteBuffer sidecar_payload(const fs::path& file) {
  const std::string s = read_whole_file(file, 1ull << 30);
  EXPECT_GE(s.size(), kIdentityHeaderSize);
  return ByteBuffer(s.begin() + kIdentityHeaderSize, s.end());
}

// Copies the bytes instead of casting the pointer, because fields need not be aligned: the second
// group of an equality payload starts at 8 + 20 = 28. The bytes are taken in the host's order, so
// this expects a little-endian host.
template <typename T>
T le_at(const ByteBuffer& b, size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof(T));
  return v;
}

// The payloads read back as entries, trusting their layout (their checks are the readers').
EqualityEntries equality_of(const ByteBuffer& p) {
  EqualityEntries out;
  const uint64_t groups = le_at<uint64_t>(p, 0);
  for (uint64_t g = 0; g < groups; ++g) {
    const size_t at = 8 + 20 * g;
    const uint64_t ids_at = le_at<uint64_t>(p, at + 8);
    const uint32_t count = le_at<uint32_t>(p, at + 16);
    auto& ids = out[le_at<uint64_t>(p, at)];
    for (uint32_t k = 0; k < count; ++k) ids.push_back(le_at<uint64_t>(p, ids_at + 8 * k));
  }
  return out;
}

// A count is followed by 32-byte entries, a 24-byte key and an 8-byte id. The size check catches
// trailing or missing bytes; three entries take 8 + 96 = 104.
RangeEntries range_of(const ByteBuffer& p) {
  RangeEntries out(le_at<uint64_t>(p, 0));
  EXPECT_EQ(p.size(), 8 + 32 * out.size());
  for (size_t k = 0; k < out.size(); ++k) {
    std::memcpy(out[k].key.bytes.data(), p.data() + 8 + 32 * k, 24);
    out[k].id = le_at<uint64_t>(p, 8 + 32 * k + 24);
  }
  return out;
}

// The result is dereferenced unchecked, so pass finite top-level numbers; strings, null, NaN,
// arrays and infinity have no range entry.
NumericRangeSortKey key_of(const PropValue& v) { return *encode_numeric_range_key(v); }

// One flushed segment holding a value of every kind under the node index's property, with the
// four declared indexes: two registered before the writes (their postings follow every write),
// two registered only when the flush is about to run, as the flush worker does for a declaration
// the memtable lacks.
struct Fixture {
  TempDir tmp;
  fs::path dir;
  SegmentInfo info;
  // Tests pick these by position: 0 and 1 are the node indexes, 2 and 3 the edge ones. The mixed
  // states matter, because a flush writes a sidecar for a Building or Failed declaration as well.
  std::vector<SecondaryIndexDeclaration> decls = {
      declaration(7, Entity::NodeProperty, kPerson, "v", Kind::Equality),
      declaration(8, Entity::NodeProperty, kPerson, "v", Kind::Range, State::Building),
      declaration(3, Entity::EdgeProperty, kKnows, "w", Kind::Equality, State::Failed),
      declaration(4, Entity::EdgeProperty, kKnows, "w", Kind::Range)};

  Fixture() {
    auto m = new_memtable();
    memtable_register_property_index(*m, decls[0]);
    memtable_register_property_index(*m, decls[1]);
    uint64_t seq = 0;
    // Each operation gets the next sequence number, starting at 1, so the second write of node 15
    // and the deletion of node 16 are newer than the writes they replace.
    auto apply = [&](WalOp op) { memtable_apply_op(*m, std::move(op), ++seq); };
    // Nodes 1 to 3 hold the number 4 in three kinds and must end up in one group. Node 2 also
    // shows that a record qualifies through any one of its labels.
    apply(node(1, {kPerson}, i(4)));
    apply(node(2, {kOther, kPerson}, u(4)));
    apply(node(3, {kPerson}, f(4.0)));
    apply(node(4, {kPerson}, PropValue::string("4")));
    apply(node(5, {kPerson}, PropValue::null()));
    apply(node(6, {kPerson}, f(std::nan(""))));
    apply(node(7, {kPerson}, arr(i(1))));
    apply(node(8, {kPerson}, arr(u(1))));
    apply(node(9, {kPerson}, arr(f(1.0))));
    // The sign cases: -4 must sort before zero, and -0.0 and 0u must meet in one group, as nodes
    // 11 and 12.
    apply(node(10, {kPerson}, i(-4)));
    apply(node(11, {kPerson}, f(-0.0)));
    apply(node(12, {kPerson}, u(0)));
    apply(node(13, {kPerson}, std::nullopt));  // no "v"
    apply(node(14, {kOther}, i(4)));            // not a Person
    apply(node(15, {kPerson}, i(4)));
    apply(node(15, {kPerson}, i(7)));  // only the newest value counts
    apply(node(16, {kPerson}, i(4)));
    apply(DeleteNodeOp{16, 50});
    apply(node(17, {kPerson}, f(INFINITY)));
    apply(edge(1, kKnows, f(1.5)));
    apply(edge(2, kKnows, u(2)));
    apply(edge(3, kKnows + 1, f(1.5)));  // another label
    apply(edge(4, kKnows, PropValue::string("x")));
    apply(edge(5, kKnows, i(2)));
    // Must follow the writes and precede the flush. The two edge indexes are not registered yet,
    // so their postings have to be filled here from records already in the memtable.
    register_missing_property_indexes(*m, decls);

    const FlushLiveRecords live = collect_flush_live_records(*m);
    FlushBuildInput in;
    in.segment_id = kSegmentId;
    in.node_map = live.nodes;
    in.edge_map = live.edges;
    in.frozen_memtable = m;
    in.degree_deltas = std::vector<DegreeDeltaEntry>{};
    // The flush gets the same declarations the memtable now knows, so there are postings behind
    // each sidecar it is asked for.
    in.declared_indexes = decls;
    FlushServices services;
    services.property_sidecars = &memtable_property_sidecar_writer();
    const FlushedSegmentDirectory built = build_flush_segment_directory(tmp.path(), std::move(in), services);
    dir = built.dir;
    // Put together by hand from the build's result, as no engine manifest exists here. Opening the
    // segment needs the id, counts, format version and data identity of what was written.
    info.id = kSegmentId;
    info.node_count = built.summary.node_count;
    info.edge_count = built.summary.edge_count;
    info.segment_format_version = kSegmentFormatVersion;
    info.segment_data_id = built.output.identity.data_id;
  }

  std::shared_ptr<SegmentView> open() const {
    return open_segment_from_manifest(dir, info, std::nullopt, decls);
  }
  SegmentComponentManifest manifest() const { return segment_manifest_path(dir); }
};

// The pointer leads into the given manifest, so that manifest must outlive it; null means there is
// no such record. Kind and id are both compared.
const ComponentRecord* record_of(const SegmentComponentManifest& m, ComponentKind kind, uint64_t id) {
  for (const auto& r : m.components) {
    if (r.kind == kind && r.index_id == id) return &r;
  }
  return nullptr;
}

// std::get throws if the component is not stored as an external file, which fails the test.
std::string path_of(const ComponentRecord& r) { return std::get<ExternalFile>(r.handle).relative_path; }

// The sidecar named by the segment's manifest opens cleanly against its record (identity header,
// fingerprint, dependencies) and holds `payload`.
void expect_published(const Fixture& s, ComponentKind kind, uint64_t id, const ByteBuffer& payload) {
  const auto view = s.open();
  const ComponentKey key = ComponentKey::of(kind, id);
  const auto opened = open_component_view(view->components, nullptr, view->dir, key);
  ASSERT_TRUE(opened.has_value()) << component_availability_text(component_status(view->components, key));
  EXPECT_EQ(component_status(view->components, key).state, ComponentAvailability::State::Available);
  const ByteSpan bytes = opened->bytes();
  EXPECT_EQ(ByteBuffer(bytes.begin(), bytes.end()), payload);
}

TEST(IndexBuildTest, CollectedEntriesFollowTheValueRules) {
  const Fixture s;
  const auto view = s.open();

  const EqualityEntries eq = collect_node_equality_entries(*view, kPerson, "v");
  const auto h = [](const PropValue& v) { return equality_value_hash(v); };
  // The grouping below would still pass if the hash function changed, since both sides use it.
  // These two literals pin the values that sidecars store.
  EXPECT_EQ(h(i(4)), 0x8d73a7b864c6f717u);
  EXPECT_EQ(h(f(-0.0)), 0xa1a61c5ee8351727u);
  // Nodes 13, 14 and 16 appear nowhere: no value, wrong label, deleted. Node 15 stands under 7
  // alone, its earlier 4 being overwritten. Ids ascend within a group.
  const EqualityEntries expected_eq = {
      {h(i(4)), {1, 2, 3}},  // 4, 4u and 4.0 are one value
      {h(PropValue::string("4")), {4}},
      {h(PropValue::null()), {5}},
      {h(f(std::nan(""))), {6}},
      // Only a top-level number takes its numeric form: nested numbers keep their kind, so [1],
      // [1u] and [1.0] are three values (prop_values_equal tells them apart too).
      {h(arr(i(1))), {7}},
      {h(arr(u(1))), {8}},
      {h(arr(f(1.0))), {9}},
      {h(i(-4)), {10}},
      {h(i(0)), {11, 12}},
      {h(i(7)), {15}},
      {h(f(INFINITY)), {17}}};
  EXPECT_EQ(eq, expected_eq);

  const RangeEntries range = collect_node_range_entries(*view, kPerson, "v");
  // Ordered by key, then by id among equal keys. Nodes 4 to 9 and 17 are missing although the
  // equality entries have them: strings, null, NaN, arrays and infinity get no range key.
  const RangeEntries expected_range = {{key_of(i(-4)), 10}, {key_of(i(0)), 11}, {key_of(i(0)), 12},
                                       {key_of(i(4)), 1},   {key_of(i(4)), 2},   {key_of(i(4)), 3},
                                       {key_of(i(7)), 15}};
  EXPECT_EQ(range, expected_range);
  // Keys are 24 bytes, 48 hex digits. The first bytes 00, 01 and 02 already put -4, 0 and 4 in
  // order when compared from the left, and 4u gives the key that 4 gives.
  EXPECT_EQ(to_hex(key_of(u(4)).bytes), "028000000280" + std::string(36, '0'));
  EXPECT_EQ(to_hex(key_of(f(-0.0)).bytes), "01" + std::string(46, '0'));
  EXPECT_EQ(to_hex(key_of(i(-4)).bytes), "007ffffffd7f" + std::string(30, 'f') + "000000");

  // An edge qualifies through its own label only.
  EXPECT_EQ(collect_edge_equality_entries(*view, kKnows, "w"),
            (EqualityEntries{{h(f(1.5)), {1}}, {h(i(2)), {2, 5}}, {h(PropValue::string("x")), {4}}}));
  EXPECT_EQ(collect_edge_range_entries(*view, kKnows, "w"),
            (RangeEntries{{key_of(f(1.5)), 1}, {key_of(i(2)), 2}, {key_of(i(2)), 5}}));
  // A label no record carries and a property no record has both give an empty result, not an
  // error.
  EXPECT_TRUE(collect_node_equality_entries(*view, 99, "v").empty());
  EXPECT_TRUE(collect_node_range_entries(*view, kPerson, "missing").empty());
}

// Sidecar groups are keyed by the hash of the canonical bytes. Values with equal bytes must be
// equal values (NaN, equal to nothing, aside), or a group keyed by bytes would stand for two
// values the finds tell apart; the nested forms carry their kinds for this.
TEST(IndexBuildTest, CanonicalBytesAgreeWithValueEquality) {
  PropertyMap m1, m2;
  m1.insert_or_assign("a", i(1));
  m2.insert_or_assign("a", u(1));
  struct Case {
    PropValue a, b;
    bool equal;
  };
  // Zero shows the difference in depth: 0.0 and -0.0 are equal at the top level, but distinct once
  // inside an array. The last two rows keep bytes apart from an array and a string apart from a
  // number that look alike.
  const Case cases[] = {
      {i(1), u(1), true},           {i(1), f(1.0), true},
      {f(0.0), f(-0.0), true},      {arr(i(1)), arr(u(1)), false},
      {arr(i(1)), arr(f(1.0)), false}, {arr(f(0.0)), arr(f(-0.0)), false},
      {PropValue::map(m1), PropValue::map(m2), false},
      {PropValue::bytes({1}), arr(u(1)), false},
      {PropValue::string("1"), i(1), false}};
  for (const Case& c : cases) {
    EXPECT_EQ(prop_values_equal(c.a, c.b), c.equal);
    // Tested against the same flag as the line above, so it works both ways: equal values must
    // share a form, and different values must not.
    EXPECT_EQ(canonical_numeric_form(c.a) == canonical_numeric_form(c.b), c.equal);
  }
}

TEST(IndexBuildTest, FlushSidecarsHoldWhatTheRecordsSay) {
  const Fixture s;
  const auto view = s.open();
  const SegmentComponentManifest m = s.manifest();
  struct Case {
    ComponentKind kind;
    uint64_t id;
    const char* file;
  };
  // Index 8 is Building and index 3 is Failed, so these rows also show that the state does not
  // keep a flush from writing a sidecar. Kind and index id together make up the file name.
  const Case cases[] = {
      {ComponentKind::NodePropertyEqualityIndex, 7, "secondary_indexes/node_prop_eq_7.dat"},
      {ComponentKind::NodePropertyRangeIndex, 8, "secondary_indexes/node_prop_range_8.dat"},
      {ComponentKind::EdgePropertyEqualityIndex, 3, "secondary_indexes/edge_prop_eq_3.dat"},
      {ComponentKind::EdgePropertyRangeIndex, 4, "secondary_indexes/edge_prop_range_4.dat"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const ComponentRecord* r = record_of(m, c.kind, c.id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(path_of(*r), c.file);
    // The raw bytes are read once and serve two checks: that the segment opens to exactly these
    // bytes, and that they decode to what the records give.
    const ByteBuffer payload = sidecar_payload(s.dir / c.file);
    expect_published(s, c.kind, c.id, payload);
    // The flush took its entries from the memtable's postings, the collectors from the records:
    // overwritten values and deleted nodes are in neither.
    switch (c.kind) {
      case ComponentKind::NodePropertyEqualityIndex:
        EXPECT_EQ(equality_of(payload), collect_node_equality_entries(*view, kPerson, "v"));
        break;
      case ComponentKind::NodePropertyRangeIndex:
        EXPECT_EQ(range_of(payload), collect_node_range_entries(*view, kPerson, "v"));
        break;
      case ComponentKind::EdgePropertyEqualityIndex:
        EXPECT_EQ(equality_of(payload), collect_edge_equality_entries(*view, kKnows, "w"));
        break;
      default:
        EXPECT_EQ(range_of(payload), collect_edge_range_entries(*view, kKnows, "w"));
        break;
    }
  }
}

TEST(IndexBuildTest, PayloadLayouts) {
  TempDir tmp;
  // Writes a real component file and returns its payload as hex. Path and key are the same on each
  // call, even for range payloads, because the identity header is cut off before comparing.
  auto payload_of = [&](const std::function<void(ComponentFileWriter&)>& write) {
    const std::string rel = "secondary_indexes/p.dat";
    ComponentFileWriter file = create_external_component_file(
        tmp.path(), 1, rel, ComponentKey::of(ComponentKind::NodePropertyEqualityIndex, 1), 1);
    write(file);
    finish_external_component(std::move(file), {});
    return to_hex(sidecar_payload(tmp.path() / rel));
  };
  // Groups ascending by hash, their ids back to back from 8 + 20G.
  EqualityEntries eq = {{0x20, {9, 5, 9}}, {0x10, {2}}};
  finish_equality_entries(eq);
  // Two groups put the ids at 8 + 20 * 2 = 48, hex 30. The first group has one 8-byte id, so the
  // second group's ids begin at 56, hex 38.
  EXPECT_EQ(payload_of([&](ComponentFileWriter& w) { write_equality_sidecar_payload(w, eq); }),
            "0200000000000000"
            "1000000000000000" "3000000000000000" "01000000"
            "2000000000000000" "3800000000000000" "02000000"
            "0200000000000000" "0500000000000000" "0900000000000000");
  // The pair of 1 and id 4 is there twice and is kept once. The three left are ordered by key and
  // then id: -1 with 6, 1 with 3, 1 with 4.
  RangeEntries range = {{key_of(i(1)), 4}, {key_of(i(-1)), 6}, {key_of(i(1)), 3}, {key_of(i(1)), 4}};
  finish_range_entries(range);
  EXPECT_EQ(payload_of([&](ComponentFileWriter& w) { write_range_sidecar_payload(w, range); }),
            "0300000000000000" + to_hex(key_of(i(-1)).bytes) + "0600000000000000" +
                to_hex(key_of(i(1)).bytes) + "0300000000000000" + to_hex(key_of(i(1)).bytes) +
                "0400000000000000");
  // Without entries the payload is just its 8-byte zero count, in both layouts.
  EXPECT_EQ(payload_of([&](ComponentFileWriter& w) { write_equality_sidecar_payload(w, {}); }),
            "0000000000000000");
  EXPECT_EQ(payload_of([&](ComponentFileWriter& w) { write_range_sidecar_payload(w, {}); }),
            "0000000000000000");
}

TEST(IndexBuildTest, PublishingMovesTheSegmentToItsNextGeneration) {
  const Fixture s;
  const auto view = s.open();
  const SegmentComponentManifest before = s.manifest();
  ASSERT_EQ(before.generation, 1u);
  // Kept from the flush for later: a sidecar rebuilt from the records must have the same bytes as
  // the one written from the postings.
  const ByteBuffer base_payload = sidecar_payload(s.dir / "secondary_indexes/node_prop_eq_7.dat");

  // The entries come from a view opened before the publication. Publishing adds files and replaces
  // the manifest but leaves the records alone, so this view serves the whole test.
  publish_node_equality_sidecar(s.dir, s.decls[0], collect_node_equality_entries(*view, kPerson, "v"));
  const SegmentComponentManifest after = s.manifest();
  EXPECT_EQ(after.generation, 2u);
  EXPECT_EQ(after.build_kind, ComponentManifestBuildKind::ComponentRefresh);
  EXPECT_EQ(after.segment_data_id, before.segment_data_id);
  // The flush's record is replaced by one naming the generation file, appended last; every other
  // record stays as it was, in its order.
  ASSERT_EQ(after.components.size(), before.components.size());
  const ComponentRecord& added = after.components.back();
  EXPECT_EQ(added.key(), ComponentKey::of(ComponentKind::NodePropertyEqualityIndex, 7));
  // The generation in the name is padded to 16 digits. It gives the new sidecar a name of its own,
  // so the flush's file is not overwritten.
  EXPECT_EQ(path_of(added), "secondary_indexes/node_prop_eq_7.g0000000000000002.dat");
  EXPECT_EQ(added.created_generation, 2u);
  std::vector<ComponentRecord> others = before.components;
  // Takes the replaced record out of the old list as well, which leaves exactly what must precede
  // the appended one.
  remove_index_component_records(others, ComponentKind::NodePropertyEqualityIndex, 7);
  EXPECT_EQ(std::vector(after.components.begin(), after.components.end() - 1), others);
  // The old file is not deleted here, and no temporary is left.
  EXPECT_TRUE(fs::exists(s.dir / "secondary_indexes/node_prop_eq_7.dat"));
  for (const auto& e : fs::directory_iterator(s.dir / "secondary_indexes")) {
    EXPECT_EQ(e.path().filename().string().find("refresh_tmp"), std::string::npos);
  }
  expect_published(s, ComponentKind::NodePropertyEqualityIndex, 7, base_payload);

  // An edge range sidecar the same way, at the next generation again.
  publish_edge_range_sidecar(s.dir, s.decls[3], collect_edge_range_entries(*view, kKnows, "w"));
  EXPECT_EQ(s.manifest().generation, 3u);
  expect_published(s, ComponentKind::EdgePropertyRangeIndex, 4,
                   sidecar_payload(s.dir / "secondary_indexes/edge_prop_range_4.dat"));

  // A segment without a row of the label gets a sidecar all the same: an empty count.
  publish_node_range_sidecar(s.dir, s.decls[1], collect_node_range_entries(*view, 99, "v"));
  EXPECT_EQ(to_hex(sidecar_payload(s.dir / "secondary_indexes/node_prop_range_8.g0000000000000004.dat")),
            "0000000000000000");
  publish_edge_equality_sidecar(s.dir, s.decls[2], {});
  EXPECT_EQ(to_hex(sidecar_payload(s.dir / "secondary_indexes/edge_prop_eq_3.g0000000000000005.dat")),
            "0000000000000000");
}

// After an index build a segment's statistics are republished: rebuilt from the segment when
// it has none (incomplete: no property statistics), reused afterwards, and holding only index
// statistics of Ready declarations with the same kind, label and key.
TEST(IndexBuildTest, StatisticsRefreshRebuildsThenReusesAndDropsWhatNoLongerMatches) {
  const Fixture s;
  const auto view = s.open();
  // Reopens the segment with the statistics check switched on, so what comes back has been
  // validated against the declarations. If there are none, an empty value lets the later checks
  // fail without a null dereference.
  const auto stats_after = [&] {
    const auto checked = open_segment_from_manifest(s.dir, s.info, std::nullopt, s.decls,
                                                    SegmentOpenServices{planner_stats_open_check()});
    const auto stats = segment_planner_stats(*checked);
    EXPECT_NE(stats, nullptr);
    return stats ? *stats : SegmentPlannerStatsV1{};
  };
  // Statistics need the size of each value group, not its ids. The fixture gives 11 groups; the
  // one for the number 4 has size 3.
  std::map<uint64_t, uint64_t> groups;
  for (const auto& [hash, ids] : collect_node_equality_entries(*view, kPerson, "v")) groups[hash] = ids.size();

  PlannerStatsRefreshRequest equality;
  equality.segment = view;
  equality.refreshed_index_id = 7;
  equality.equality_stats = build_equality_index_stats(s.decls[0], groups, true);
  // Statistics are a component of the segment like the sidecars, so publishing them also moves the
  // manifest on, from 1 to 2, and puts the generation in the file name.
  ASSERT_TRUE(publish_planner_stats_sidecar(s.dir, s.decls, equality));
  EXPECT_EQ(s.manifest().generation, 2u);
  EXPECT_TRUE(fs::exists(s.dir / "planner_stats.g0000000000000002.dat"));
  SegmentPlannerStatsV1 stats = stats_after();
  EXPECT_EQ(stats.build_kind, PlannerStatsBuildKind::SecondaryIndexRefresh);
  EXPECT_FALSE(stats.general_property_stats_complete);
  EXPECT_TRUE(stats.truncated);
  EXPECT_TRUE(stats.property_stats.empty());
  // The parts that can be recomputed from the segment, node count and label statistics, are there
  // even though the property statistics are not.
  EXPECT_EQ(stats.node_count, view->node_count);
  EXPECT_FALSE(stats.node_label_stats.empty());
  EXPECT_EQ(stats.declared_indexes, collect_fingerprint_entries(s.decls));
  ASSERT_EQ(stats.equality_index_stats.size(), 1u);
  EXPECT_EQ(stats.equality_index_stats[0].value_group_count, groups.size());

  // The record now stored is reused: the equality statistics stay beside the new range ones.
  std::vector<SecondaryIndexDeclaration> decls = s.decls;
  // The fixture declares this index as Building. Its statistics are kept only for a Ready
  // declaration, so the copy is changed before they are built and published.
  decls[1].state = State::Ready;
  PlannerStatsRefreshRequest range;
  range.segment = view;
  range.refreshed_index_id = 8;
  std::vector<NumericRangeSortKey> keys;
  for (const RangeEntry& e : collect_node_range_entries(*view, kPerson, "v")) keys.push_back(e.key);
  range.range_stats = build_range_index_stats(decls[1], keys, true);
  ASSERT_TRUE(publish_planner_stats_sidecar(s.dir, decls, range));
  EXPECT_EQ(s.manifest().generation, 3u);
  // Takes the declarations as an argument, because the stored statistics are checked against them
  // and must be opened with the set they were published for.
  const auto reopened = [&](std::span<const SecondaryIndexDeclaration> d) {
    const auto checked = open_segment_from_manifest(s.dir, s.info, std::nullopt, d,
                                                    SegmentOpenServices{planner_stats_open_check()});
    return segment_planner_stats(*checked);
  };
  auto both = reopened(decls);
  ASSERT_NE(both, nullptr);
  EXPECT_EQ(both->equality_index_stats.size(), 1u);
  ASSERT_EQ(both->range_index_stats.size(), 1u);
  // One key is counted per entry, repeats included: the fixture gives 7 entries, though they hold
  // just four different keys.
  EXPECT_EQ(both->range_index_stats[0].total_entries, keys.size());
  // Label statistics equal to the earlier ones fit with the stored record being carried over, as
  // this request brings range statistics alone.
  EXPECT_EQ(both->node_label_stats, stats.node_label_stats);

  // The equality index is no longer Ready: its statistics go, so the record still validates.
  decls[0].state = State::Building;
  range.range_stats = build_range_index_stats(decls[1], keys, true);
  ASSERT_TRUE(publish_planner_stats_sidecar(s.dir, decls, range));
  const auto dropped = reopened(decls);
  ASSERT_NE(dropped, nullptr);
  EXPECT_TRUE(dropped->equality_index_stats.empty());
  EXPECT_EQ(dropped->range_index_stats.size(), 1u);
}

// Returns the EngineError that the call throws. Other exceptions pass through and fail the test;
// if nothing is thrown, the failure is recorded and a placeholder error lets the caller go on.
EngineError error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const EngineError& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return EngineError::invalid_operation("none");
}

// Sorted because a directory is listed in no fixed order, so two listings can be compared
// directly.
std::vector<std::string> sidecar_files(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "secondary_indexes")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(IndexBuildTest, PublishingRefusesAChangedSegment) {
  const Fixture s;
  const SecondaryIndexDeclaration& d = s.decls[0];

  // Records that no longer give the stored data identity: nothing is written.
  {
    SegmentComponentManifest m = s.manifest();
    const SegmentComponentManifest good = m;
    // Flipping a single bit is enough for the stored identity to differ from the one the records
    // give. The manifest stays readable, so it is the identity check that must refuse.
    m.segment_data_id[0] ^= 1;
    write_segment_manifest(s.dir, m);
    const auto files = sidecar_files(s.dir);
    const EngineError e = error_of([&] { publish_node_equality_sidecar(s.dir, d, {}); });
    EXPECT_EQ(e.kind(), EngineErrorKind::CorruptRecord);
    EXPECT_EQ(e.message(), "segment 9 source identity changed before optional publication");
    EXPECT_EQ(sidecar_files(s.dir), files);
    // The blocks share one segment. Putting the manifest back at generation 1 lets the next block
    // start clean and expect generation 2 in its file name.
    write_segment_manifest(s.dir, good);
  }

  // The manifest moves on while the file is written: no rename, the temporary stays, and the
  // manifest is the one written meanwhile.
  {
    SegmentComponentManifest moved;
    const EngineError e = error_of([&] {
      // The last argument is called after the payload is written and before the manifest is
      // checked again, which lets the test change the manifest in just that gap.
      publish_property_sidecar(s.dir, d, Entity::NodeProperty, Kind::Equality,
                               [](ComponentFileWriter& w) { write_equality_sidecar_payload(w, {}); },
                               [&] {
                                 const SegmentComponentManifest m = s.manifest();
                                 // The components stay the same and just the generation moves, so
                                 // a changed generation alone must stop the publication.
                                 moved = component_refresh_manifest(m, m.components);
                                 write_segment_manifest(s.dir, moved);
                               });
    });
    EXPECT_EQ(e.kind(), EngineErrorKind::CorruptRecord);
    EXPECT_EQ(e.message(), "segment 9 changed before optional component publication");
    EXPECT_EQ(s.manifest(), moved);
    const auto files = sidecar_files(s.dir);
    EXPECT_EQ(std::count_if(files.begin(), files.end(),
                            [](const std::string& n) {
                              // The temporary name carries the generation worked out before the
                              // manifest moved, 1 + 1 = 2. The part between the two ends is not
                              // fixed, so it is not compared.
                              return n.starts_with(".node_prop_eq_7.refresh_tmp.") &&
                                     n.ends_with(".g0000000000000002.dat");
                            }),
              1);
    EXPECT_FALSE(fs::exists(s.dir / "secondary_indexes/node_prop_eq_7.g0000000000000002.dat"));
  }

  // A manifest at the largest generation stays there; the name carries all 20 digits.
  {
    SegmentComponentManifest m = s.manifest();
    // One more step would wrap to 0 and make the newest manifest look like the oldest. The
    // generation stays at its maximum instead, and the publication still succeeds.
    m.generation = std::numeric_limits<uint64_t>::max();
    write_segment_manifest(s.dir, m);
    publish_node_equality_sidecar(s.dir, d, {});
    EXPECT_EQ(s.manifest().generation, std::numeric_limits<uint64_t>::max());
    EXPECT_TRUE(fs::exists(s.dir / "secondary_indexes/node_prop_eq_7.g18446744073709551615.dat"));
  }

  // A segment that has gone: an I/O error of kind NotFound, which the build counts as done.
  const EngineError gone = error_of([&] { publish_node_range_sidecar(s.tmp.path() / "seg_0042", s.decls[1], {}); });
  ASSERT_EQ(gone.kind(), EngineErrorKind::IoError);
  EXPECT_EQ(gone.io_detail()->kind, IoErrorKind::NotFound);
}

TEST(IndexBuildTest, ReadyIndexPublication) {
  SecondaryIndexDeclaration d = declaration(12, Entity::EdgeProperty, kKnows, "since", Kind::Range);
  const auto ready = make_ready_index_publication(d, {2, 5});
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->prop_key, "since");
  EXPECT_EQ(ready->target, d.target);
  EXPECT_EQ(ready->segment_ids, (std::vector<uint64_t>{2, 5}));
  EXPECT_EQ(ready->index_id, 12u);
  EXPECT_EQ(ready->label_id, kKnows);
  EXPECT_EQ(ready->kind, Kind::Range);
  EXPECT_EQ(ready->declaration_fingerprint, declaration_fingerprint(d));
  // The two declarations differ in their id alone, 12 against 13, so the id must be part of the
  // fingerprint. An index dropped and declared again is therefore a different one.
  EXPECT_NE(ready->declaration_fingerprint, declaration_fingerprint(declaration(13, Entity::EdgeProperty, kKnows, "since", Kind::Range)));
  // The segments are listed as covered in both rounds, so it is the state by itself that holds the
  // publication back.
  for (const State state : {State::Building, State::Failed}) {
    d.state = state;
    EXPECT_FALSE(make_ready_index_publication(d, {2, 5}).has_value());
  }
}

// --- through the engine ---

NodeInput person(std::string key, PropValue age) {
  NodeInput n;
  n.labels = {"Person"};
  n.key = std::move(key);
  n.props.insert_or_assign("age", std::move(age));
  return n;
}

TEST(IndexBuildTest, FlushWithDeclaredIndexesWritesTheirSidecars) {
  TempDir tmp;
  DbOptions o;
  o.wal_sync_mode = WalSyncMode::immediate();
  DatabaseHandle db = build_database_runtime(open_engine(tmp.path(), o));
  // Declared before the first node, so its postings follow the writes. The range index below comes
  // after both nodes and the edge index after its edge, so theirs must be gathered from records
  // already in the memtable.
  submit_core_write(*db, CoreWriteRequest::EnsureNodePropertyIndex{"Person", "age", Kind::Equality});
  const uint64_t a = std::get<CoreWriteResponse::Id>(
                         submit_core_write(*db, CoreWriteRequest::UpsertNode{person("a", i(30))}).value)
                         .id;
  // 30u beside the 30 of the first node: equal numbers of different kinds, which must share one
  // equality group after the flush.
  const uint64_t b = std::get<CoreWriteResponse::Id>(
                         submit_core_write(*db, CoreWriteRequest::UpsertNode{person("b", u(30))}).value)
                         .id;
  submit_core_write(*db, CoreWriteRequest::EnsureNodePropertyIndex{"Person", "age", Kind::Range});
  EdgeInput e;
  e.from_id = a;
  e.to_id = b;
  e.label = "KNOWS";
  e.props.insert_or_assign("since", i(2001));
  submit_core_write(*db, CoreWriteRequest::UpsertEdge{e});
  submit_core_write(*db, CoreWriteRequest::EnsureEdgePropertyIndex{"KNOWS", "since", Kind::Range});

  const FlushOutcome flushed =
      std::get<CoreWriteResponse::Flushed>(submit_core_write(*db, CoreWriteRequest::Flush{}).value).segment;
  // A flush may answer without a segment, so this is checked before its id is used to find the
  // directory.
  ASSERT_TRUE(flushed.has_value());
  const ManifestState m = *load_manifest(tmp.path());
  ASSERT_EQ(m.segments.size(), 1u);
  ASSERT_EQ(m.secondary_indexes.size(), 3u);
  const fs::path seg = segment_dir_path(tmp.path(), flushed->id);
  const SegmentComponentManifest cm = segment_manifest_path(seg);
  // Walks the declarations in the stored manifest, since the engine chose the ids. Kind and file
  // name are derived from each declaration and looked up in the segment.
  for (const auto& d : m.secondary_indexes) {
    const bool node = d.target.entity == Entity::NodeProperty;
    SCOPED_TRACE(d.index_id);
    ASSERT_NE(record_of(cm, property_sidecar_kind(d.target.entity, d.kind), d.index_id), nullptr);
    const ByteBuffer p = sidecar_payload(seg / property_sidecar_relative_path(d.target.entity, d.kind, d.index_id));
    if (d.kind == Kind::Equality) {
      // Ids within a group ascend, and the test does not assume which node got the lower one,
      // hence min and max.
      EXPECT_EQ(equality_of(p), (EqualityEntries{{equality_value_hash(i(30)), {std::min(a, b), std::max(a, b)}}}));
    } else if (node) {
      // Both nodes have the same age, but a range index keeps one entry per node, so there are two
      // where the equality index has one group. The edge index below holds its single edge.
      EXPECT_EQ(range_of(p).size(), 2u);
    } else {
      EXPECT_EQ(range_of(p).size(), 1u);
    }
  }
}

}  // namespace
}  // namespace quarvelle
