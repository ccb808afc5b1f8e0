// Property index sidecars on the reading side: the header and full checks with their exact
// texts, the value hash they are keyed by, the per-segment caches and sidecar states (loads,
// refreshes, probes, failures), the demotion of ready indexes at database open, and the scrub
// reading sidecars through the same caches. Sidecar payloads are built byte by byte here from
// the layout constants, so the checks are held against the layout rather than a writer.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "core/range_key.h"
#include "engine/engine.h"
#include "engine/engine_open.h"
#include "manifest/manifest_io.h"
#include "memtable/memtable.h"
#include "memtable/memtable_apply.h"
#include "memtable/memtable_index.h"
#include "scrub/node_semantics.h"
#include "segment/component_digest.h"
#include "segment/component_file.h"
#include "segment/property_index_layout.h"
#include "segment/property_sidecar_checks.h"
#include "segment/segment_open.h"
#include "segment/segment_writer.h"
#include "segment/sidecar_caches.h"
#include "test_support.h"
#include "util/coding.h"

namespace quarvelle {

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to sit in the namespace of
// ComponentAvailability and not in the unnamed one below. With it, a failed comparison prints the
// availability text rather than raw bytes.
void PrintTo(const ComponentAvailability& a, std::ostream* os) { *os << component_availability_text(a); }

namespace {

namespace fs = std::filesystem;
using test_support::from_hex;
using test_support::TempDir;
using E = SecondaryIndexTarget::Entity;
using KindOf = SecondaryIndexKind;
using A = ComponentAvailability::State;

// The largest u64, from which the overflow cases build counts and offsets whose sums or products
// wrap around.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// The display text of what `f` throws; "ok" when it returns.
std::string outcome_of(const std::function<void()>& f) {
  // Only EngineError is turned into text. An exception of another type passes through and fails
  // the test that called this, so it can't be mistaken for an expected outcome.
  try {
    f();
  } catch (const EngineError& e) {
    return e.display();
  }
  return "ok";
}

// Adds the prefix that a corrupt-record error carries in its display text, so the cases below
// spell out only the part that a check words itself.
std::string corrupt(std::string_view text) { return "corrupt record: " + std::string(text); }

// Reads the whole file in binary mode, so that two readings can be compared byte for byte. A file
// that can't be opened reads as an empty string.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// --- payload builders ---

struct Group {
  // One row of the group table exactly as it will be written. Nothing ties the three values to
  // each other or to the postings, which lets a case state an offset or a count that is wrong.
  uint64_t hash = 0;
  uint64_t postings_offset = 0;
  uint32_t posting_count = 0;
};

// The group table as given, then `tail` (postings and whatever else) right after it.
ByteBuffer equality_payload(const std::vector<Group>& groups, const std::vector<uint64_t>& tail = {},
                            size_t trailing_bytes = 0) {
  using namespace equality_sidecar;
  // The buffer starts as header plus table: 8 + 20 * n bytes, so 28 for one group and 48 for two.
  // The offsets written by hand in the cases count from the start of the payload, which makes 28
  // or 48 the first one that lies past the table.
  ByteBuffer out(kGroupsAt + kGroupSize * groups.size());
  put_le<uint64_t>(out.data() + kGroupCountAt, groups.size());
  for (size_t i = 0; i < groups.size(); ++i) {
    uint8_t* e = out.data() + equality_sidecar_entry_offset(i);
    put_le<uint64_t>(e + kHashAt, groups[i].hash);
    put_le<uint64_t>(e + kIdsOffsetAt, groups[i].postings_offset);
    put_le<uint32_t>(e + kIdCountAt, groups[i].posting_count);
  }
  // Each tail value takes 8 bytes, whether or not a group points at it. A case can therefore leave
  // a gap between postings by putting an unused value there.
  for (uint64_t id : tail) append_le<uint64_t>(out, id);
  out.resize(out.size() + trailing_bytes);
  return out;
}

// Groups (hash, ids) with their postings back to back in group order, as writers lay them out.
ByteBuffer packed_equality_payload(const std::vector<std::pair<uint64_t, std::vector<uint64_t>>>& groups) {
  using namespace equality_sidecar;
  std::vector<Group> table;
  std::vector<uint64_t> postings;
  // The first posting lies right behind the table, so the table size must be known before any
  // group is written. Groups {3, 9} and {7} give 8 + 2 * 20 = 48 for the first; its two ids take
  // 16 bytes, which puts the second at 64.
  uint64_t at = kGroupsAt + kGroupSize * groups.size();
  for (const auto& [hash, ids] : groups) {
    // The ids are neither sorted nor checked here, so a descending list reaches the payload as
    // given.
    table.push_back({hash, at, static_cast<uint32_t>(ids.size())});
    postings.insert(postings.end(), ids.begin(), ids.end());
    at += kIdSize * ids.size();
  }
  return equality_payload(table, postings);
}

// Dereferences the encoder's result unchecked, so it is meant for values that have a numeric key,
// such as the integers used here.
NumericRangeSortKey key_of(int64_t v) { return *encode_numeric_range_key(PropValue::integer(v)); }

ByteBuffer range_payload(const std::vector<std::pair<NumericRangeSortKey, uint64_t>>& entries,
                         size_t trailing_bytes = 0) {
  using namespace range_sidecar;
  // Entries have a fixed width of 32 bytes, a 24-byte key followed by the node id, so one entry
  // makes 8 + 32 = 40 bytes. `trailing_bytes` makes the length disagree with the count without
  // touching an entry.
  ByteBuffer out(kEntriesAt + kEntrySize * entries.size() + trailing_bytes);
  put_le<uint64_t>(out.data() + kCountAt, entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    uint8_t* e = out.data() + kEntriesAt + kEntrySize * i;
    // Copies the key with its reserved bytes, so the payload holds exactly what the encoder
    // produced. Entries are written in the order given, sorted or not.
    std::copy(entries[i].first.bytes.begin(), entries[i].first.bytes.end(), e + kKeyAt);
    put_le<uint64_t>(e + kNodeIdAt, entries[i].second);
  }
  return out;
}

// --- the checks ---

TEST(PropertySidecarValueHash, NumbersOfEveryKindShareTheirGroupOthersDoNot) {
  // The hash is pinned as a number because it is stored in sidecar files: a changed hash function
  // would no longer find the groups of files already written. The integer, unsigned and floating
  // forms of 4 must meet in one group, while the string "4" must not.
  EXPECT_EQ(equality_value_hash(PropValue::integer(4)), 0x8d73a7b864c6f717u);
  EXPECT_EQ(equality_value_hash(PropValue::uinteger(4)), 0x8d73a7b864c6f717u);
  EXPECT_EQ(equality_value_hash(PropValue::floating(4.0)), 0x8d73a7b864c6f717u);
  EXPECT_NE(equality_value_hash(PropValue::string("4")), 0x8d73a7b864c6f717u);
  // Zero has one more form than other numbers: -0.0 equals 0.0 but differs in its bits, so hashing
  // the raw bits would split the group.
  for (const PropValue& zero : {PropValue::integer(0), PropValue::uinteger(0),
                                PropValue::floating(0.0), PropValue::floating(-0.0)}) {
    EXPECT_EQ(equality_value_hash(zero), 0xa1a61c5ee8351727u);
  }
}

TEST(PropertySidecarLayout, GoldenPayloadsReadBack) {
  // The groups of the values 4 (ids 3, 9) and 0 (id 7), in ascending hash order.
  const ByteBuffer equality = from_hex(
      "0200000000000000"
      "17f7c664b8a7738d" "3000000000000000" "02000000"
      "271735e85e1ca6a1" "4000000000000000" "01000000"
      "0300000000000000" "0900000000000000"
      "0700000000000000");
  // Holds the builder against bytes written out by hand. The other tests take their payloads from
  // the builders, so an error in a builder should show here first.
  EXPECT_EQ(equality, packed_equality_payload({{0x8d73a7b864c6f717u, {3, 9}}, {0xa1a61c5ee8351727u, {7}}}));
  validate_equality_sidecar(equality);
  const EqualitySidecarHeader header = parse_equality_sidecar_header(equality);
  EXPECT_EQ(header.group_count, 2u);
  // Two groups end the table at 8 + 2 * 20 = 48, which is also where the first posting may start.
  EXPECT_EQ(header.groups_end, 48u);
  EXPECT_EQ(equality_sidecar_value_hash(equality, 1), 0xa1a61c5ee8351727u);
  // The group is addressed by the byte offset of its table entry, not by its index; entry 0 sits
  // at byte 8, right after the count. Its two ids of 8 bytes run from 48 to 64, and posting 1 is
  // read at 56.
  const EqualitySidecarGroup g =
      read_equality_sidecar_group(equality, header.groups_end, equality_sidecar_entry_offset(0));
  EXPECT_EQ(g.postings_offset, 48u);
  EXPECT_EQ(g.posting_count, 2u);
  EXPECT_EQ(g.postings_end, 64u);
  EXPECT_EQ(equality_sidecar_posting(equality, g, 1), 9u);

  // One entry: the integer 1 (class 2, exponent 0, fraction top bit set) for node 5.
  const ByteBuffer range = from_hex(
      "0100000000000000"
      "02" "80000000" "80000000000000000000000000000000" "000000"
      "0500000000000000");
  // The same comparison for the range builder: an 8-byte count, a 24-byte key that ends in three
  // reserved zero bytes, and an 8-byte node id make 40 bytes.
  EXPECT_EQ(range, range_payload({{key_of(1), 5}}));
  validate_range_sidecar(range);
  EXPECT_EQ(parse_range_sidecar_header(range), 1u);
  EXPECT_EQ(range_sidecar_entry(range, 0), (RangeSidecarEntry{key_of(1), 5}));
}

// One payload with the outcome of both checks, "ok" or the full error text. Where the header check
// passes and the full one fails, the case also records that a load, which checks the header only,
// will not notice the defect.
struct CheckCase {
  const char* name;
  ByteBuffer payload;
  std::string header;  // outcome of the header check
  std::string full;    // outcome of the full check
};

// A fixture type of its own for each sidecar kind, since both suites take the same CheckCase but
// run different checks.
class EqualityCheckTest : public testing::TestWithParam<CheckCase> {};

TEST_P(EqualityCheckTest, FirstDefectNamed) {
  const CheckCase& c = GetParam();
  // Both checks run on the same payload. A defect in the header must be reported by the full check
  // in the same words, because either one can be the first to see a file.
  EXPECT_EQ(outcome_of([&] { parse_equality_sidecar_header(c.payload); }), c.header);
  EXPECT_EQ(outcome_of([&] { validate_equality_sidecar(c.payload); }), c.full);
}

// An empty group still needs an offset at or behind the table: 28 is accepted with one group, 27
// is refused although [27, 27) holds no bytes. With two groups the table ends at 48, so in the
// overlap case group 0 covers [48, 64) and group 1 starts inside it at 56. Gaps and trailing bytes
// are allowed: postings at 48 and 64 leave eight unused bytes between them, and five more follow
// at the end.
INSTANTIATE_TEST_SUITE_P(
    Cases, EqualityCheckTest,
    testing::Values(
        CheckCase{"NoGroups", ByteBuffer(8), "ok", "ok"},
        CheckCase{"SevenBytes", ByteBuffer(7), corrupt("secondary equality sidecar missing header"),
                  corrupt("secondary equality sidecar missing header")},
        CheckCase{"TableOverflows",
                  [] {
                    ByteBuffer b(8);
                    // The smallest count whose table size no longer fits in 64 bits. The product
                    // would wrap to 4, so unchecked arithmetic would arrive at a table of 12 bytes
                    // and a different error.
                    put_le<uint64_t>(b.data(), kMax / 20 + 1);
                    return b;
                  }(),
                  corrupt("secondary equality sidecar index overflow"),
                  corrupt("secondary equality sidecar index overflow")},
        CheckCase{"TableLongerThanPayload",
                  [] {
                    ByteBuffer b = equality_payload({{1, 28, 0}});
                    // Claims two groups over a table that holds one: 8 + 2 * 20 = 48 against the
                    // 28 bytes present.
                    put_le<uint64_t>(b.data(), 2);
                    return b;
                  }(),
                  corrupt("secondary equality sidecar index length 48 exceeds file length 28"),
                  corrupt("secondary equality sidecar index length 48 exceeds file length 28")},
        CheckCase{"EmptyGroupRightAfterTable", equality_payload({{1, 28, 0}}), "ok", "ok"},
        CheckCase{"EmptyGroupInsideTable", equality_payload({{1, 27, 0}}), "ok",
                  corrupt("secondary equality sidecar group range [27, 27) exceeds file length 28")},
        CheckCase{"PostingsPastTheEnd", equality_payload({{1, 28, 2}}, {4}), "ok",
                  corrupt("secondary equality sidecar group range [28, 44) exceeds file length 36")},
        CheckCase{"GroupEndOverflows", equality_payload({{1, kMax - 7, 2}}), "ok",
                  corrupt("secondary equality sidecar group end overflow")},
        CheckCase{"GapAndTrailingBytes", equality_payload({{1, 48, 1}, {2, 64, 1}}, {3, 0, 4}, 5),
                  "ok", "ok"},
        CheckCase{"OverlapsPreviousGroup", equality_payload({{1, 48, 2}, {2, 56, 1}}, {3, 4}),
                  "ok",
                  corrupt("secondary equality sidecar group 1 range [56, 64) overlaps a previous group")},
        CheckCase{"EqualHashes", equality_payload({{7, 48, 1}, {7, 56, 1}}, {3, 4}), "ok",
                  corrupt("secondary equality sidecar value hashes are not strictly increasing at "
                          "group 1")},
        CheckCase{"RepeatedId", equality_payload({{7, 28, 2}}, {5, 5}), "ok",
                  corrupt("secondary equality sidecar group 0 node IDs are not strictly "
                          "increasing")},
        CheckCase{"DescendingIdsInALaterGroup",
                  packed_equality_payload({{1, {1, 2}}, {2, {9, 8}}}), "ok",
                  corrupt("secondary equality sidecar group 1 node IDs are not strictly "
                          "increasing")}),
    [](const auto& info) { return std::string(info.param.name); });

// The range counterpart of EqualityCheckTest. Its header check also settles the exact length, so a
// payload that passes holds as many whole entries as it counts.
class RangeCheckTest : public testing::TestWithParam<CheckCase> {};

TEST_P(RangeCheckTest, FirstDefectNamed) {
  const CheckCase& c = GetParam();
  EXPECT_EQ(outcome_of([&] { parse_range_sidecar_header(c.payload); }), c.header);
  EXPECT_EQ(outcome_of([&] { validate_range_sidecar(c.payload); }), c.full);
}

// Sets the last of an entry's 24 key bytes, which is reserved. For entry 1 that is byte 8 + 32 +
// 23 = 63. The payload is taken by value, so the caller's buffer stays as it was.
ByteBuffer with_reserved_byte(ByteBuffer payload, size_t entry) {
  payload[range_sidecar::kEntriesAt + range_sidecar::kEntrySize * entry + 23] = 1;
  return payload;
}

// Entries are ordered by key and then by node id, so (2, 3) before (2, 4) is fine while a repeated
// (2, 3) is not. Unlike an equality sidecar, a range sidecar may not carry trailing bytes: one
// entry means exactly 40 bytes, and 41 already fails in the header check.
INSTANTIATE_TEST_SUITE_P(
    Cases, RangeCheckTest,
    testing::Values(
        CheckCase{"NoEntries", ByteBuffer(8), "ok", "ok"},
        CheckCase{"SevenBytes", ByteBuffer(7), corrupt("secondary range sidecar missing header"),
                  corrupt("secondary range sidecar missing header")},
        CheckCase{"CountOverflows",
                  [] {
                    ByteBuffer b(8);
                    // 2^59 entries of 32 bytes are exactly 2^64 bytes, which wraps to 0. Without
                    // an overflow check the expected length would come out as 8, the length of
                    // this payload, and the header would pass with a huge count.
                    put_le<uint64_t>(b.data(), uint64_t{1} << 59);
                    return b;
                  }(),
                  corrupt("secondary range sidecar index overflow"),
                  corrupt("secondary range sidecar index overflow")},
        CheckCase{"OneByteTooLong", range_payload({{key_of(1), 1}}, 1),
                  corrupt("secondary range sidecar length 41 does not match expected fixed-width "
                          "length 40"),
                  corrupt("secondary range sidecar length 41 does not match expected fixed-width "
                          "length 40")},
        CheckCase{"EqualKeysAscendingIds", range_payload({{key_of(2), 3}, {key_of(2), 4}}), "ok", "ok"},
        CheckCase{"NumericOrderAcrossSigns",
                  range_payload({{key_of(-5), 9}, {key_of(0), 1}, {key_of(7), 2}}), "ok", "ok"},
        CheckCase{"EqualEntries", range_payload({{key_of(2), 3}, {key_of(2), 3}}), "ok",
                  corrupt("secondary range sidecar entries are not strictly increasing at entry 1")},
        CheckCase{"DescendingKeys", range_payload({{key_of(1), 1}, {key_of(9), 1}, {key_of(3), 1}}),
                  "ok",
                  corrupt("secondary range sidecar entries are not strictly increasing at entry 2")},
        // The key is refused before its order is looked at.
        CheckCase{"ReservedByteBeforeOrder",
                  with_reserved_byte(range_payload({{key_of(9), 1}, {key_of(1), 1}}), 1), "ok",
                  corrupt("numeric range sidecar key reserved bytes must be zero")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PropertySidecarReads, KeyAndGroupReadsAreBoundsChecked) {
  const ByteBuffer range = range_payload({{key_of(1), 1}});
  // A key is 24 bytes long, so reading at 20 would end at 44, past the 40 bytes there are.
  EXPECT_EQ(outcome_of([&] { read_range_sidecar_key(range, 20); }),
            corrupt("byte slice [20, 44) exceeds data length 40"));
  // The end of this read wraps to 20, which lies within the 40 bytes. The sum has to be checked
  // for overflow before it is compared with the length.
  EXPECT_EQ(outcome_of([&] { read_range_sidecar_key(range, kMax - 3); }),
            corrupt("byte slice offset overflow"));
  const ByteBuffer equality = equality_payload({{1, 28, 0}});
  // Offset 20 is not a real entry. The hash field would just fit in bytes 20 to 28, and the
  // postings offset that follows starts at 28, where the data ends. The error names that field's
  // position rather than the entry's.
  EXPECT_EQ(outcome_of([&] { read_equality_sidecar_group(equality, 28, 20); }),
            corrupt("u64 read at offset 28 exceeds data length 28"));
}

// --- a segment carrying sidecars ---

SecondaryIndexDeclaration decl(uint64_t id, E target, KindOf kind,
                               SecondaryIndexState state = SecondaryIndexState::Ready) {
  // The label or type id and the property name agree with the records that node() and edge()
  // build: nodes carry label 5 and the property "p", edges have label id 2.
  SecondaryIndexDeclaration d;
  d.index_id = id;
  d.target = {target, target == E::NodeProperty ? 5u : 2u, "p"};
  d.kind = kind;
  d.state = state;
  return d;
}

// Covers the four property index kinds only; any other kind would fall through to the edge range
// name. The index id is part of the name, and so is the kind, so several sidecars with one id can
// lie side by side.
std::string sidecar_relative_path(const ComponentKey& key) {
  const char* stem = key.kind == ComponentKind::NodePropertyEqualityIndex   ? "node_prop_eq"
                     : key.kind == ComponentKind::NodePropertyRangeIndex    ? "node_prop_range"
                     : key.kind == ComponentKind::EdgePropertyEqualityIndex ? "edge_prop_eq"
                                                                            : "edge_prop_range";
  return fmt::format("secondary_indexes/{}_{}.dat", stem, key.index_id);
}

NodeRecord node(uint64_t id) {
  NodeRecord n;
  n.id = id;
  n.labels = NodeLabelSet::from_sorted_unchecked(std::vector<uint32_t>{5});
  n.key = "k" + std::to_string(id);
  n.updated_at = n.created_at = 100;
  // The values repeat every three ids: nodes 1 and 4 hold 1, nodes 2 and 5 hold 2, nodes 3 and 6
  // hold 0.
  n.props.insert_or_assign("p", PropValue::integer(static_cast<int64_t>(id % 3)));
  return n;
}

EdgeRecord edge(uint64_t id) {
  EdgeRecord e;
  e.id = id;
  e.from = id;
  e.to = id + 1;
  e.label_id = 2;
  e.valid_to = kOpenValidTo;
  return e;
}

using Sidecars = std::vector<std::pair<ComponentKey, ByteBuffer>>;

// A flushed segment of nodes 1..6 and edges 1..3 with the given sidecar payloads as components,
// each carrying the identity the declarations give it, written under `segments_dir` (a
// directory of its own when empty).
struct SidecarSegment {
  TempDir tmp;
  fs::path dir;
  SegmentInfo info;
  std::vector<SecondaryIndexDeclaration> declared;

  // Runs the real flush over a memtable and hooks the sidecars into it, so the segment opens like
  // any other and only the sidecar payloads are made by hand.
  SidecarSegment(std::vector<SecondaryIndexDeclaration> decls, const Sidecars& sidecars,
                 const fs::path& segments_dir = {}, uint64_t segment_id = 7)
      : declared(std::move(decls)) {
    auto m = new_memtable();
    uint64_t seq = 0;
    // Every record gets its own sequence number, counted on across nodes and edges.
    for (uint64_t id = 1; id <= 6; ++id) memtable_apply_op(*m, node(id), ++seq);
    for (uint64_t id = 1; id <= 3; ++id) memtable_apply_op(*m, edge(id), ++seq);
    const FlushLiveRecords live = collect_flush_live_records(*m);
    FlushBuildInput in;
    in.segment_id = segment_id;
    in.node_map = live.nodes;
    in.edge_map = live.edges;
    in.frozen_memtable = m;
    // Handed to the flush as a callback because a sidecar's identity depends on the segment's own
    // components, which are known only once the flush has written them.
    auto add_sidecars = [&](const fs::path& build_dir, const FlushBuildOutput& output) {
      std::vector<ComponentRecord> records;
      for (const auto& [key, payload] : sidecars) {
        // The identity comes from `declared`, the list that open() later passes on. The two agree
        // unless a test changes `declared` in between, which makes the open refuse the component.
        const ExpectedComponentIdentity expected = expected_component_identity(
            key, output.identity.all_groups(), declared, std::nullopt, output.component_records);
        ComponentFileWriter writer = create_external_component_file(
            build_dir, segment_id, sidecar_relative_path(key), key, expected.build_fingerprint);
        // The digest is taken over the payload as given, so a malformed payload still matches its
        // recorded digest. Such defects are left for the header and full checks to find; only a
        // change made to the file afterwards breaks the digest.
        writer.write_hashed_bytes(payload);
        records.push_back(std::move(writer).finish(expected.dependencies));
      }
      return records;
    };
    const FlushedSegmentDirectory built = build_flush_segment_directory(
        segments_dir.empty() ? tmp.path() : segments_dir, std::move(in), {}, add_sidecars);
    dir = built.dir;
    // The entry a manifest would hold for this segment. Counts and data id are taken from the
    // build result, so they describe the files just written.
    info.id = segment_id;
    info.node_count = built.summary.node_count;
    info.edge_count = built.summary.edge_count;
    info.segment_format_version = kSegmentFormatVersion;
    info.segment_data_id = built.output.identity.data_id;
  }

  // Each call opens the directory anew and returns a view with empty sidecar caches and no
  // recorded sidecar states.
  std::shared_ptr<const SegmentView> open() const {
    return open_segment_from_manifest(dir, info, std::nullopt, declared);
  }
};

const ComponentKey kNodeEq3 = ComponentKey::of(ComponentKind::NodePropertyEqualityIndex, 3);
const ComponentKey kNodeRange4 = ComponentKey::of(ComponentKind::NodePropertyRangeIndex, 4);
const ComponentKey kEdgeEq3 = ComponentKey::of(ComponentKind::EdgePropertyEqualityIndex, 3);

// Well-formed but not complete: the hashes are simply 1 and 2, and nodes 3 and 6 appear in no
// group. The checks judge the form of a payload, not whether it agrees with the segment's records.
ByteBuffer good_equality() { return packed_equality_payload({{1, {1, 4}}, {2, {2, 5}}}); }
ByteBuffer good_range() { return range_payload({{key_of(0), 3}, {key_of(1), 1}, {key_of(2), 2}}); }

// An empty result means that nothing has looked at this sidecar through this view yet. That
// differs from SidecarState::Missing, which is recorded once a lookup found no component.
std::optional<SidecarState> state_of(const SegmentView& v, uint64_t id, E target, KindOf kind) {
  return sidecar_state(v, id, target, kind);
}

// Returns a pointer into the cache after letting go of its lock, so it may be used only until the
// entry is dropped by a reload, a failed probe or a failed refresh. Tests that go on past such a
// step look the entry up again.
const SidecarCacheEntry* cached(const SegmentView& v, KindOf kind, uint64_t id, E target) {
  SidecarCache& cache = kind == KindOf::Equality ? v.equality_sidecars : v.range_sidecars;
  std::lock_guard lock(cache.lock);
  // The key holds the id and the target but not the kind. Equality and range indexes with the same
  // id are kept apart by the choice of cache above.
  const auto it = cache.entries.find(SidecarCacheKey{id, target});
  return it == cache.entries.end() ? nullptr : &it->second;
}

// A load leaves traces in three places, which each case states: the sidecar state, the cache entry
// and the component's own status with its reason.
struct LoadCase {
  const char* name;
  SecondaryIndexDeclaration declaration;
  Sidecars sidecars;
  std::optional<SidecarState> state;
  bool cached;
  ComponentAvailability verdict;
};

class SidecarLoadTest : public testing::TestWithParam<LoadCase> {};

TEST_P(SidecarLoadTest, RecordsTheStateAndCachesOnlyAChecked) {
  const LoadCase& c = GetParam();
  const SidecarSegment seg({c.declaration}, c.sidecars);
  const auto view = seg.open();
  const SecondaryIndexDeclaration& d = c.declaration;
  // Only a Ready declaration makes the load look for a file. For a Building or Failed one no state
  // is recorded and the component reads as Missing, even though these cases do write a payload.
  load_secondary_sidecar_caches(*view, d);
  EXPECT_EQ(state_of(*view, d.index_id, d.target.entity, d.kind), c.state);
  const SidecarCacheEntry* entry = cached(*view, d.kind, d.index_id, d.target.entity);
  // A sidecar that fails its header check must not stay in the cache, or later readers would be
  // served from it.
  ASSERT_EQ(entry != nullptr, c.cached);
  if (entry != nullptr) {
    EXPECT_TRUE(entry->header_checked);
    EXPECT_FALSE(entry->fully_validated) << "a load checks the header only";
  }
  // The header check's text ends up as the reason on the component itself, so others who ask for
  // its status learn why it is unusable.
  EXPECT_EQ(component_status(view->components,
                             sidecar_component_key(d.index_id, d.target.entity, d.kind)),
            c.verdict);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SidecarLoadTest,
    testing::Values(
        LoadCase{"BuildingLoadsNothing",
                 decl(3, E::NodeProperty, KindOf::Equality, SecondaryIndexState::Building),
                 {{kNodeEq3, good_equality()}}, std::nullopt, false, {A::Missing, {}}},
        LoadCase{"FailedLoadsNothing",
                 decl(3, E::NodeProperty, KindOf::Equality, SecondaryIndexState::Failed),
                 {{kNodeEq3, good_equality()}}, std::nullopt, false, {A::Missing, {}}},
        LoadCase{"NoComponent", decl(3, E::NodeProperty, KindOf::Equality), {},
                 SidecarState::Missing, false, {A::Missing, {}}},
        LoadCase{"Intact", decl(3, E::NodeProperty, KindOf::Equality),
                 {{kNodeEq3, good_equality()}}, SidecarState::Available, true, {A::Available, {}}},
        LoadCase{"SevenByteEquality", decl(3, E::NodeProperty, KindOf::Equality),
                 {{kNodeEq3, ByteBuffer(7)}}, SidecarState::Unavailable, false,
                 {A::CorruptIdentity, corrupt("secondary equality sidecar missing header")}},
        LoadCase{"RangeOneByteTooLong", decl(4, E::NodeProperty, KindOf::Range),
                 {{kNodeRange4, range_payload({{key_of(1), 1}}, 1)}}, SidecarState::Unavailable,
                 false,
                 {A::CorruptIdentity, corrupt("secondary range sidecar length 41 does not match "
                                              "expected fixed-width length 40")}},
        // Only the full check reads the entries.
        LoadCase{"RangeOutOfOrderPassesTheLoad", decl(4, E::NodeProperty, KindOf::Range),
                 {{kNodeRange4, range_payload({{key_of(9), 1}, {key_of(1), 1}})}},
                 SidecarState::Available, true, {A::Available, {}}},
        LoadCase{"EdgeIntact", decl(3, E::EdgeProperty, KindOf::Equality),
                 {{kEdgeEq3, good_equality()}}, SidecarState::Available, true, {A::Available, {}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SidecarCache, RepeatedLoadsKeepTheEntryAndVerdictsStayFinal) {
  const SidecarSegment seg({decl(3, E::NodeProperty, KindOf::Equality)}, {{kNodeEq3, good_equality()}});
  const auto view = seg.open();
  load_secondary_sidecar_caches(*view, seg.declared[0]);
  const SidecarCacheEntry* first = cached(*view, KindOf::Equality, 3, E::NodeProperty);
  ASSERT_NE(first, nullptr);
  // Kept only as an address to compare: the same mapping means that the file was not opened a
  // second time.
  const void* mapping = first->view.mapping.get();
  load_secondary_sidecar_caches(*view, seg.declared[0]);
  const SidecarCacheEntry* second = cached(*view, KindOf::Equality, 3, E::NodeProperty);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->view.mapping.get(), mapping) << "no second open";

  // The reload drops the entry and maps the file again.
  EXPECT_TRUE(load_equality_sidecar_cache(*view, 3, E::NodeProperty));
  EXPECT_NE(cached(*view, KindOf::Equality, 3, E::NodeProperty)->view.mapping.get(), mapping);

  // A verdict with a reason is not overwritten by a reload.
  const ComponentAvailability unsupported{A::Unsupported, "later format"};
  set_component_status(view->components, kNodeEq3, unsupported);
  // The file is still intact, so the refusal can come only from the recorded status. The entry
  // loaded before is dropped as well, and probes can no longer reach it.
  EXPECT_FALSE(load_equality_sidecar_cache(*view, 3, E::NodeProperty));
  EXPECT_EQ(component_status(view->components, kNodeEq3), unsupported);
  EXPECT_EQ(state_of(*view, 3, E::NodeProperty, KindOf::Equality), SidecarState::Unavailable);
  EXPECT_EQ(cached(*view, KindOf::Equality, 3, E::NodeProperty), nullptr);
}

TEST(SidecarCache, TargetsAndKindsOfOneIndexIdAreKeptApart) {
  // Node equality 3 broken, edge equality 3 and node range 3 intact.
  const ComponentKey node_range3 = ComponentKey::of(ComponentKind::NodePropertyRangeIndex, 3);
  // All three indexes share the id 3, so they differ only in target or kind.
  const SidecarSegment seg(
      {decl(3, E::NodeProperty, KindOf::Equality), decl(3, E::EdgeProperty, KindOf::Equality),
       decl(3, E::NodeProperty, KindOf::Range)},
      {{kNodeEq3, ByteBuffer(3)}, {kEdgeEq3, good_equality()}, {node_range3, good_range()}});
  const auto view = seg.open();
  // The broken sidecar is loaded first, so its failure would show if it spread to the two loaded
  // after it.
  for (const auto& d : seg.declared) load_secondary_sidecar_caches(*view, d);
  EXPECT_EQ(state_of(*view, 3, E::NodeProperty, KindOf::Equality), SidecarState::Unavailable);
  EXPECT_EQ(state_of(*view, 3, E::EdgeProperty, KindOf::Equality), SidecarState::Available);
  EXPECT_EQ(state_of(*view, 3, E::NodeProperty, KindOf::Range), SidecarState::Available);
  EXPECT_EQ(cached(*view, KindOf::Equality, 3, E::NodeProperty), nullptr);
  EXPECT_NE(cached(*view, KindOf::Equality, 3, E::EdgeProperty), nullptr);
  EXPECT_NE(cached(*view, KindOf::Range, 3, E::NodeProperty), nullptr);
}

TEST(SidecarCache, ProbesReadUnderTheCacheAndAFailedProbeEvicts) {
  const SidecarSegment seg({decl(3, E::NodeProperty, KindOf::Equality)}, {{kNodeEq3, good_equality()}});
  const auto view = seg.open();
  auto group_count = [](ByteSpan p) { return parse_equality_sidecar_header(p).group_count; };
  // Nothing was loaded beforehand: the probe brings the sidecar into the cache itself, runs the
  // callback on the payload and hands back its result in an optional.
  EXPECT_EQ(acquire_validated_sidecar(*view, 3, E::NodeProperty, KindOf::Equality, group_count),
            std::optional<uint64_t>(2));
  EXPECT_EQ(state_of(*view, 3, E::NodeProperty, KindOf::Equality), SidecarState::Available);
  // Another index id: no sidecar, nothing cached, state Missing.
  EXPECT_EQ(acquire_validated_sidecar(*view, 8, E::NodeProperty, KindOf::Equality, group_count),
            std::nullopt);
  EXPECT_EQ(state_of(*view, 8, E::NodeProperty, KindOf::Equality), SidecarState::Missing);

  // A probe that finds a defect: the error comes back, the entry is gone, the component and
  // the state say why, and later probes see no sidecar.
  const EngineError defect = EngineError::corrupt_record("u64 read at offset 99 exceeds data length 64");
  // The callback only throws, so its return type has to be written out. The file itself is fine
  // here: any corrupt-record error out of a probe counts against the component, as its text is
  // recorded word for word.
  EXPECT_EQ(outcome_of([&] {
              acquire_validated_sidecar(*view, 3, E::NodeProperty, KindOf::Equality,
                                        [&](ByteSpan) -> int { throw defect; });
            }),
            defect.display());
  EXPECT_EQ(cached(*view, KindOf::Equality, 3, E::NodeProperty), nullptr);
  EXPECT_EQ(component_status(view->components, kNodeEq3),
            (ComponentAvailability{A::CorruptIdentity, defect.display()}));
  EXPECT_EQ(state_of(*view, 3, E::NodeProperty, KindOf::Equality), SidecarState::Unavailable);
  bool ran = false;
  // From here on the recorded verdict answers, without an error and without running the callback,
  // which `ran` shows.
  EXPECT_FALSE(acquire_validated_sidecar(*view, 3, E::NodeProperty, KindOf::Equality,
                                         [&](ByteSpan) { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_EQ(state_of(*view, 3, E::NodeProperty, KindOf::Equality), SidecarState::Unavailable);
}

// A body byte changed behind an intact header: the load (as at open) passes without hashing,
// the first probe holds the payload against its recorded digest and finds no usable sidecar,
// as for a missing one, and the mismatch is reported once however often it is asked again.
TEST(SidecarCache, AProbeTreatsABodyThatDoesNotMatchItsDigestAsMissingAndReportsItOnce) {
  const SidecarSegment seg({decl(3, E::NodeProperty, KindOf::Equality)}, {{kNodeEq3, good_equality()}});
  const fs::path file = seg.dir / sidecar_relative_path(kNodeEq3);
  {
    // The inner scope closes the stream, so the changed byte has reached the file before the
    // segment is opened.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(-1, std::ios::end);
    const char last = static_cast<char>(f.get());
    // A file stream needs a reposition between reading and writing, and the read has also moved
    // past the byte that is to be replaced.
    f.seekp(-1, std::ios::end);
    // The last byte is the high byte of the last posting, so node id 5 becomes 5 + 2^56. The ids 2
    // and 5 + 2^56 still ascend, which means that the full check would accept the payload and only
    // the digest shows the change.
    f.put(static_cast<char>(last ^ 0x01));
  }
  const auto view = seg.open();
  load_secondary_sidecar_caches(*view, seg.declared[0]);
  const SidecarCacheEntry* entry = cached(*view, KindOf::Equality, 3, E::NodeProperty);
  ASSERT_NE(entry, nullptr) << "the header is intact";
  EXPECT_FALSE(entry->content_checked) << "a load does not hash";

  bool ran = false;
  testing::internal::CaptureStderr();
  // Both probes run under one capture of stderr, so a second warning would end up in the text
  // compared below.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(acquire_validated_sidecar(*view, 3, E::NodeProperty, KindOf::Equality,
                                           [&](ByteSpan) { ran = true; }));
  }
  const std::string warned = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ran) << "a damaged body is never read";
  const ComponentAvailability verdict = component_status(view->components, kNodeEq3);
  EXPECT_EQ(verdict.state, A::CorruptIdentity);
  const std::string first = verdict.reason;
  // rfind with position 0 matches only at the start of the string. The digests that follow the
  // prefix are left open.
  EXPECT_EQ(first.rfind("corrupt record: payload SHA-256 mismatch: expected ", 0), 0u) << first;
  EXPECT_EQ(state_of(*view, 3, E::NodeProperty, KindOf::Equality), SidecarState::Unavailable);
  EXPECT_EQ(cached(*view, KindOf::Equality, 3, E::NodeProperty), nullptr);
  // Compares everything that was written to stderr, so a repeated or additional line fails the
  // test too.
  EXPECT_EQ(warned, fmt::format("warning: damaged segment component {} in {}: {}; answering without it\n",
                                component_key_text(kNodeEq3), file.string(), first));
}

TEST(SidecarCache, AnIntactBodyIsHashedOnceAndThenServes) {
  const SidecarSegment seg({decl(3, E::NodeProperty, KindOf::Equality)}, {{kNodeEq3, good_equality()}});
  const auto view = seg.open();
  auto groups = [](ByteSpan p) { return parse_equality_sidecar_header(p).group_count; };
  testing::internal::CaptureStderr();
  for (int i = 0; i < 2; ++i) {
    // Both probes are answered. The second finds the body already checked, and the single entry in
    // content_checks below shows that it added no outcome of its own.
    EXPECT_EQ(acquire_validated_sidecar(*view, 3, E::NodeProperty, KindOf::Equality, groups),
              std::optional<uint64_t>(2));
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const SidecarCacheEntry* entry = cached(*view, KindOf::Equality, 3, E::NodeProperty);
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->content_checked);
  EXPECT_EQ(component_status(view->components, kNodeEq3), (ComponentAvailability{A::Available, {}}));
  // The outcome is kept per component, for the life of the open segment.
  std::lock_guard lock(view->components.content_lock);
  EXPECT_EQ(view->components.content_checks.size(), 1u);
}

TEST(SidecarRefresh, ValidatesInFullAndRecordsWhatItFinds) {
  // The edge index is declared but gets no payload, which makes it the missing case. The range
  // payload has a correct length and wrong order, so only the full check can refuse it.
  const SidecarSegment seg(
      {decl(3, E::NodeProperty, KindOf::Equality), decl(4, E::NodeProperty, KindOf::Range),
       decl(3, E::EdgeProperty, KindOf::Equality)},
      {{kNodeEq3, good_equality()}, {kNodeRange4, range_payload({{key_of(9), 1}, {key_of(1), 1}})}});
  const auto view = seg.open();

  // Intact: true, both flags, Available; again true with the same entry.
  EXPECT_TRUE(refresh_equality_sidecar_cache(*view, 3, E::NodeProperty));
  const SidecarCacheEntry* entry = cached(*view, KindOf::Equality, 3, E::NodeProperty);
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->fully_validated && entry->header_checked);
  EXPECT_EQ(state_of(*view, 3, E::NodeProperty, KindOf::Equality), SidecarState::Available);
  const void* mapping = entry->view.mapping.get();
  EXPECT_TRUE(refresh_equality_sidecar_cache(*view, 3, E::NodeProperty));
  EXPECT_EQ(cached(*view, KindOf::Equality, 3, E::NodeProperty)->view.mapping.get(), mapping);

  // No sidecar: false, Missing, nothing cached.
  EXPECT_FALSE(refresh_equality_sidecar_cache(*view, 3, E::EdgeProperty));
  EXPECT_EQ(state_of(*view, 3, E::EdgeProperty, KindOf::Equality), SidecarState::Missing);
  EXPECT_EQ(cached(*view, KindOf::Equality, 3, E::EdgeProperty), nullptr);

  // Entries out of order pass the header-only load, but not the refresh; the second refresh of
  // the same view answers false from the verdict.
  load_secondary_sidecar_caches(*view, seg.declared[1]);
  ASSERT_NE(cached(*view, KindOf::Range, 4, E::NodeProperty), nullptr);
  const std::string text = corrupt("secondary range sidecar entries are not strictly increasing at entry 1");
  // The first refresh throws the defect and also records it, in the cache, the component and the
  // state. Callers therefore have to expect both an exception and a plain false from a sidecar
  // that is unusable.
  EXPECT_EQ(outcome_of([&] { refresh_range_sidecar_cache(*view, 4, E::NodeProperty); }), text);
  EXPECT_EQ(cached(*view, KindOf::Range, 4, E::NodeProperty), nullptr);
  EXPECT_EQ(component_status(view->components, kNodeRange4), (ComponentAvailability{A::CorruptIdentity, text}));
  EXPECT_EQ(state_of(*view, 4, E::NodeProperty, KindOf::Range), SidecarState::Unavailable);
  EXPECT_FALSE(refresh_range_sidecar_cache(*view, 4, E::NodeProperty));
  EXPECT_EQ(state_of(*view, 4, E::NodeProperty, KindOf::Range), SidecarState::Unavailable);
}

TEST(SidecarRefresh, ComponentRefusedAtOpenIsUnavailable) {
  // Written for one declaration, opened under another: the open refuses the record.
  SidecarSegment seg({decl(3, E::NodeProperty, KindOf::Equality)}, {{kNodeEq3, good_equality()}});
  // The property name is part of a component's identity, so the recorded fingerprint no longer
  // fits the declaration used at open. The payload is intact and is refused all the same.
  seg.declared[0].target.prop_key = "other";
  const auto view = seg.open();
  EXPECT_EQ(component_status(view->components, kNodeEq3).state, A::Incompatible);
  // Returns false rather than throwing, since the component was ruled out before its payload was
  // looked at. The state is Unavailable and not Missing, because a record does exist.
  EXPECT_FALSE(refresh_equality_sidecar_cache(*view, 3, E::NodeProperty));
  EXPECT_EQ(state_of(*view, 3, E::NodeProperty, KindOf::Equality), SidecarState::Unavailable);
  EXPECT_EQ(cached(*view, KindOf::Equality, 3, E::NodeProperty), nullptr);
}

// --- index health ---

TEST(IndexHealth, ReadyIndexesAreDemotedAtTheFirstSegmentWithoutAUsableSidecar) {
  const std::vector<SecondaryIndexDeclaration> declared = {
      decl(3, E::NodeProperty, KindOf::Equality), decl(4, E::NodeProperty, KindOf::Range),
      decl(5, E::NodeProperty, KindOf::Equality, SecondaryIndexState::Building)};
  const ComponentKey range4 = kNodeRange4;
  // Equality 3: present, missing, present. Range 4: broken header in the first segment.
  const SidecarSegment a(declared, {{kNodeEq3, good_equality()}, {range4, ByteBuffer(5)}});
  const SidecarSegment b(declared, {{range4, good_range()}});
  const SidecarSegment c(declared, {{kNodeEq3, good_equality()}, {range4, good_range()}});
  const std::vector<std::shared_ptr<const SegmentView>> views = {a.open(), b.open(), c.open()};

  std::vector<SecondaryIndexDeclaration> after = declared;
  EXPECT_TRUE(demote_ready_indexes_without_sidecars(views, after));
  // A missing sidecar sends the index back to Building without an error, whereas a broken one
  // makes it Failed and keeps the text of the check.
  EXPECT_EQ(after[0].state, SecondaryIndexState::Building);
  EXPECT_EQ(after[0].last_error, std::nullopt);
  EXPECT_EQ(after[1].state, SecondaryIndexState::Failed);
  EXPECT_EQ(after[1].last_error, corrupt("secondary range sidecar missing header"));
  // Index 5 has no sidecar in any of the segments, but it was not Ready and so is left as
  // declared.
  EXPECT_EQ(after[2], declared[2]);
  // Segments after the first failing one are not looked at for that index.
  EXPECT_EQ(state_of(*views[2], 3, E::NodeProperty, KindOf::Equality), std::nullopt);
  EXPECT_EQ(state_of(*views[1], 4, E::NodeProperty, KindOf::Range), std::nullopt);

  // With every sidecar usable nothing changes.
  const std::vector<std::shared_ptr<const SegmentView>> healthy = {c.open(), c.open()};
  std::vector<SecondaryIndexDeclaration> same = {declared[0], declared[1]};
  EXPECT_FALSE(demote_ready_indexes_without_sidecars(healthy, same));
  EXPECT_EQ(same[0].state, SecondaryIndexState::Ready);
  EXPECT_EQ(same[1].state, SecondaryIndexState::Ready);
}

TEST(IndexHealth, StateReportsOnlyWhenTheDeclaredStateDisagrees) {
  const EngineError torn = EngineError::corrupt_record("torn");
  const EngineError gone = EngineError::io_error({IoErrorKind::NotFound, std::nullopt, "gone"});
  SecondaryIndexDeclaration failed = decl(3, E::NodeProperty, KindOf::Equality, SecondaryIndexState::Failed);
  // last_error holds the display text, which is what a new failure is compared with.
  failed.last_error = torn.display();
  struct Case {
    SecondaryIndexDeclaration declared;
    std::optional<EngineError> outcome;
    bool equality_reports;
    bool range_reports;
  };
  // An empty outcome agrees with Building and disagrees with Ready and Failed. An error agrees
  // with Failed only if its text equals last_error, so "torn" after "torn" is silent while "other"
  // is reported. A Building index is not reported for the `gone` error either.
  const std::vector<Case> cases = {
      {decl(3, E::NodeProperty, KindOf::Equality, SecondaryIndexState::Building), std::nullopt, false, false},
      {decl(3, E::NodeProperty, KindOf::Equality, SecondaryIndexState::Building), gone, false, false},
      {decl(3, E::NodeProperty, KindOf::Equality), std::nullopt, true, false},
      {decl(3, E::NodeProperty, KindOf::Equality), torn, true, false},
      {failed, torn, false, false},
      {failed, EngineError::corrupt_record("other"), true, false},
      {failed, std::nullopt, true, false},
      {decl(3, E::NodeProperty, KindOf::Range), std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    const std::vector<SecondaryIndexDeclaration> list = {c.declared};
    // Each function looks only at declarations of its own kind: for the range index in the last
    // case the equality report stays empty although the id matches.
    const auto eq = equality_index_state_report(list, 3, c.outcome);
    const auto range = range_index_state_report(list, 3, c.outcome);
    EXPECT_EQ(eq.has_value(), c.equality_reports);
    EXPECT_EQ(range.has_value(), c.range_reports);
    for (const auto& r : {eq, range}) {
      if (!r) continue;
      EXPECT_EQ(r->index_id, 3u);
      EXPECT_EQ(r->kind, c.declared.kind);
      // The report carries a failure exactly when the outcome does, so its receiver can tell a
      // missing sidecar from a broken one.
      EXPECT_EQ(r->failure.has_value(), c.outcome.has_value());
    }
    EXPECT_FALSE(equality_index_state_report(list, 9, c.outcome)) << "undeclared id";
  }
}

// A database directory whose manifest lists one segment carrying `sidecars` and declares
// `declared`; the manifest is written last, as the open finds it.
struct Database {
  TempDir tmp;
  std::optional<SidecarSegment> segment;

  // The first open creates the directory and its manifest. The engine is a temporary that is gone
  // at the end of that statement, so nothing holds the database while the segment and the manifest
  // are put in place.
  Database(const std::vector<SecondaryIndexDeclaration>& declared, const Sidecars& sidecars) {
    { open_engine(tmp.path(), options()); }
    segment.emplace(declared, sidecars, tmp.path() / "segments", 1);
    // Starts from the manifest the engine wrote and replaces only the segment list and the index
    // fields, so everything else stays as a new database has it.
    ManifestState m = *load_manifest(tmp.path());
    m.segments = {segment->info};
    m.secondary_indexes = declared;
    // Must lie above the ids declared by the tests, 3 and 4, so that a new index could not be
    // given one of theirs.
    m.next_secondary_index_id = 10;
    write_manifest(tmp.path(), m);
  }

  static DbOptions options() {
    DbOptions o;
    o.wal_sync_mode = WalSyncMode::immediate();
    return o;
  }
  std::unique_ptr<Engine> open() const { return open_engine(tmp.path(), options()); }
  fs::path manifest_file() const { return tmp.path() / "manifest.current"; }
};

TEST(IndexHealth, OpenDemotesInTheManifestAndLoadsTheCaches) {
  const Database db({decl(3, E::NodeProperty, KindOf::Equality), decl(4, E::NodeProperty, KindOf::Range)},
                    {{kNodeEq3, good_equality()}});
  auto engine = db.open();
  // Read back from disk while the engine is open, which shows that the demotion was written during
  // the open. The engine's manifest and its declaration snapshot must then agree with the file.
  const ManifestState written = *load_manifest(db.tmp.path());
  ASSERT_EQ(written.secondary_indexes.size(), 2u);
  EXPECT_EQ(written.secondary_indexes[0].state, SecondaryIndexState::Ready);
  EXPECT_EQ(written.secondary_indexes[1].state, SecondaryIndexState::Building);
  EXPECT_EQ(engine->manifest.secondary_indexes, written.secondary_indexes);
  EXPECT_EQ(snapshot_index_declarations(*engine), written.secondary_indexes);
  ASSERT_EQ(engine->segments.size(), 1u);
  const SegmentView& view = *engine->segments[0];
  EXPECT_EQ(state_of(view, 3, E::NodeProperty, KindOf::Equality), SidecarState::Available);
  EXPECT_NE(cached(view, KindOf::Equality, 3, E::NodeProperty), nullptr);
  // A Building index loads nothing at open.
  EXPECT_EQ(state_of(view, 4, E::NodeProperty, KindOf::Range), SidecarState::Missing)
      << "recorded by the check, which looked at it while it was Ready";
}

TEST(IndexHealth, OpenLeavesTheManifestAloneWhenEverySidecarIsUsable) {
  const Database db({decl(3, E::NodeProperty, KindOf::Equality), decl(4, E::NodeProperty, KindOf::Range)},
                    {{kNodeEq3, good_equality()}, {kNodeRange4, good_range()}});
  // Comparing the raw bytes also catches a rewrite that would leave the declarations the same but
  // change something else in the file.
  const std::string before = file_text(db.manifest_file());
  auto engine = db.open();
  EXPECT_EQ(file_text(db.manifest_file()), before);
  const SegmentView& view = *engine->segments[0];
  EXPECT_EQ(state_of(view, 4, E::NodeProperty, KindOf::Range), SidecarState::Available);
}

// --- the scrub reads through the same caches ---

TEST(SidecarScrub, ValidatesBeforeComparingAndMarksOnlyItsOwnView) {
  const std::vector<SecondaryIndexDeclaration> declared = {decl(3, E::NodeProperty, KindOf::Equality),
                                                           decl(4, E::NodeProperty, KindOf::Range)};
  // The range sidecar carries one byte too many, which a reader of the entries alone would miss.
  const SidecarSegment seg(declared, {{kNodeEq3, good_equality()}, {kNodeRange4, range_payload({{key_of(1), 1}}, 1)}});
  const auto view = seg.open();
  NodeEqualityExpectations equality;
  // Exactly the groups of good_equality(), so the comparison has nothing to report for index 3 and
  // the one finding must come from the range index.
  equality[3] = {{1, {1, 4}}, {2, {2, 5}}};
  NodeRangeExpectations range;
  // Agrees with the single entry in the range sidecar. The extra byte is then the only thing
  // wrong, and it has to be caught before the entries are compared.
  range[4] = {{key_of(1), 1}};
  const std::vector<const SecondaryIndexDeclaration*> selected = {&declared[0], &declared[1]};
  ScrubFindings findings;
  scrub_declared_property_indexes(*view, selected, equality, range, findings);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].detail,
            "cannot read declared node-property range index 4 for semantic scrub: " +
                corrupt("secondary range sidecar length 41 does not match expected fixed-width "
                        "length 40"));
  // The scrub records its result in the view it was given, just like a load or a refresh: the
  // broken sidecar is Unavailable and the intact one stays cached as fully validated.
  EXPECT_EQ(state_of(*view, 4, E::NodeProperty, KindOf::Range), SidecarState::Unavailable);
  const SidecarCacheEntry* entry = cached(*view, KindOf::Equality, 3, E::NodeProperty);
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->fully_validated);

  // A view of the database's own is untouched by the scrub's.
  const auto other = seg.open();
  EXPECT_EQ(state_of(*other, 4, E::NodeProperty, KindOf::Range), std::nullopt);
}

}  // namespace
}  // namespace quarvelle
