// The planner statistics sidecar: the positional payload and its envelope, the lenient decoder
// and its exact refusals, the validator's checks, and the size bound that sheds sections.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/checksum.h"
#include "stats/planner_stats_codec.h"
#include "test_support.h"
#include "util/coding.h"

namespace quarvelle {
namespace {

using test_support::from_hex;
using test_support::to_hex;
using Target = PlannerStatsDeclaredIndexTarget;
using Kind = PlannerStatsDeclaredIndexKind;
using Reason = PropertyStatsTrackedReason;
using Direction = PlannerStatsDirection;

constexpr uint64_t kSegment = 42;
constexpr uint64_t kNodes = 400;
constexpr uint64_t kEdges = 5;

// Keys are opaque to the statistics: only their byte order matters.
PlannerStatsKey key(uint8_t first, uint8_t last = 0) {
  PlannerStatsKey k;
  k.bytes.front() = first;
  k.bytes.back() = last;
  return k;
}

DeclaredIndexStatsFingerprint declared(uint64_t id, Target target, Kind kind, uint32_t label,
                                       std::string prop_key) {
  return {id, static_cast<uint8_t>(target), static_cast<uint8_t>(kind), label, std::move(prop_key)};
}

// A tracked pair with nothing counted yet; callers fill in what they need.
PropertyPlannerStats property(uint32_t label, std::string prop_key, Reason reason,
                              uint64_t present = 0, uint64_t nulls = 0) {
  PropertyPlannerStats p;
  p.label_id = label;
  p.prop_key = std::move(prop_key);
  p.tracked_reason = reason;
  p.present_count = present;
  p.null_count = nulls;
  return p;
}

NodeLabelPlannerStats label_without_bounds(uint32_t label, uint64_t count) {
  return {label, count, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

// Segment 42 (400 nodes, 5 edges) with every section filled and every check passing. It carries
// the values of the format's byte examples (a bucket at -5 ms holding 300, a time after 2023, the
// declaration of index 7, a key starting 0x81, a global adjacency entry, a hub of node 70000).
SegmentPlannerStatsV1 full_model() {
  SegmentPlannerStatsV1 s;
  s.segment_id = kSegment;
  s.build_kind = PlannerStatsBuildKind::Compaction;
  s.built_at_ms = -7;
  s.declaration_fingerprint = 0xfeedface12345678;
  s.declared_indexes = {declared(1, Target::NodeProperty, Kind::Equality, 1, "name"),
                        declared(2, Target::NodeProperty, Kind::Range, 1, "age"),
                        declared(7, Target::EdgeProperty, Kind::Range, 2, "age"),
                        declared(8, Target::EdgeProperty, Kind::Equality, 2, "w")};
  s.node_count = kNodes;
  s.edge_count = kEdges;
  s.general_property_stats_complete = true;
  s.general_property_sampled_node_count = kNodes;
  s.general_property_sampled_raw_bytes = 123456;
  s.node_label_stats = {{1, 400, 1, 400, -100, 1700000000000}, {2, 300, 3, 70000, -5, -5}};
  s.timestamp_stats = {{1, 400, -100, 1700000000000, {{-5, 100}, {1700000000000, 300}}},
                       {2, 300, -5, -5, {{-5, 300}}}};
  PropertyPlannerStats name = property(1, "name", Reason::DeclaredEquality, 10, 1);
  name.value_kind_counts.null_count = 1;
  name.value_kind_counts.string_count = 9;
  name.exact_distinct_count = 5;
  name.top_values = {{9, 4}, {3, 2}, {5, 2}};
  PropertyPlannerStats age = property(1, "age", Reason::DeclaredRange, 8);
  age.value_kind_counts.int_count = 6;
  age.value_kind_counts.float_count = 2;
  age.distinct_lower_bound = 3;
  age.numeric_summaries = {{8, key(0x81), key(0xc2, 0xff), {{key(0x90), 5}, {key(0xc2, 0xff), 3}}}};
  PropertyPlannerStats unseen = property(1, "k", Reason::DeclaredEquality);
  unseen.exact_distinct_count = 0;
  PropertyPlannerStats misc = property(2, "misc", Reason::GeneralTopProperty, 3);
  misc.value_kind_counts.bool_count = 1;
  misc.value_kind_counts.bytes_count = 1;
  misc.value_kind_counts.map_count = 1;
  misc.exact_distinct_count = 3;
  misc.top_values = {{1, 1}};
  s.property_stats = {name, age, unseen, misc};
  s.equality_index_stats = {{1, 1, "name", 10, 5, 4, {{9, 4}, {3, 2}}, true},
                            {8, 2, "w", 4, 2, 3, {}, false}};
  s.range_index_stats = {
      {2, 1, "age", 8, key(0x81), key(0xc2, 0xff), {{key(0x90), 5}, {key(0xc2, 0xff), 3}}, true},
      {7, 2, "age", 4, key(0x02), key(0x81), {}, true}};
  s.adjacency_stats = {
      {Direction::Outgoing, std::nullopt, 3, 5, 1, 3, 1, 3, 3, {}},
      {Direction::Outgoing, 2, 2, 4, 1, 3, 3, 3, 3, {{70000, 3}, {9, 1}}},
      {Direction::Incoming, std::nullopt, 5, 5, 1, 1, 1, 1, 1, {{4, 1}}},
      {Direction::Incoming, 2, 4, 4, 1, 1, 1, 1, 1, {}},
  };
  s.node_id_sample = {1, 2, 2, 9, 70000};
  return s;
}

std::string ascii(std::string_view text) {
  return to_hex(ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string rep(std::string_view hex, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += hex;
  return out;
}

bool contains(ByteSpan haystack, const ByteBuffer& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

ByteBuffer frame(ByteSpan payload) {
  ByteBuffer out(kPlannerStatsEnvelopeSize);
  std::copy_n(kPlannerStatsMagic, 8, out.begin());
  put_le<uint32_t>(out.data() + 8, kPlannerStatsEnvelopeVersion);
  put_le<uint64_t>(out.data() + 12, payload.size());
  put_le<uint32_t>(out.data() + 20, crc32(payload));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

ByteSpan payload_of(const ByteBuffer& sidecar) {
  return ByteSpan(sidecar).subspan(kPlannerStatsEnvelopeSize);
}

std::string error_of(const StatsValidation& v) { return v ? "" : v.error(); }

TEST(PlannerStatsCodecTest, FullRecordRoundTripsThroughTheSidecar) {
  const SegmentPlannerStatsV1 model = full_model();
  ASSERT_EQ(error_of(validate_planner_stats(model, kSegment, kNodes, kEdges)), "");

  const ByteBuffer sidecar = serialize_planner_stats_sidecar(model);
  const ByteSpan payload = payload_of(sidecar);
  EXPECT_EQ(to_hex(ByteSpan(sidecar).first(8)), ascii("QVPST01") + "00");
  EXPECT_EQ(get_le<uint32_t>(sidecar.data() + 8), 2u);
  EXPECT_EQ(get_le<uint64_t>(sidecar.data() + 12), payload.size());
  EXPECT_EQ(get_le<uint32_t>(sidecar.data() + 20), crc32(payload));
  EXPECT_EQ(get_le<uint32_t>(sidecar.data() + 24), 0u);

  // The record's head, then the format's byte examples wherever they sit in the payload.
  EXPECT_EQ(to_hex(payload.first(26)),
            "dc0014022aaa" + ascii("Compaction") + "f9cffeedface12345678");
  const std::vector<std::string> pieces = {
      "92 fb cd 01 2c",              // TimestampBucket -5 ms, 300
      "92 ce 00 01 11 70 03",        // hub 70000 with 3 edges
      "cf 00 00 01 8b cf e5 68 00",  // 1700000000000 ms
      "95 07 ac" + ascii("EdgeProperty") + "a5" + ascii("Range") + "02 a3" + ascii("age"),
      "dc 00 18 cc 81" + rep("00", 23),  // key24 starting 0x81
      "9a a8" + ascii("Outgoing") + "c0 03 05 01 03 01 03 03 90",
      // The declared pair nobody carries: all counts 0, exact distinct 0, no bound, no lists.
      "9a 01 a1 6b b0" + ascii("DeclaredEquality") + "00 00 99" + rep("00", 9) + "00 c0 90 90",
      // Node label 1: ids 1 to 400, updated from -100 ms to the time above.
      "96 01 cd 01 90 01 cd 01 90 d0 9c cf 00 00 01 8b cf e5 68 00",
  };
  for (const std::string& piece : pieces) {
    EXPECT_TRUE(contains(payload, from_hex(piece))) << piece;
  }

  const SegmentPlannerStatsV1 back = decode_planner_stats_payload(payload);
  EXPECT_EQ(back, model);
  ByteBuffer again;
  append_planner_stats_payload(again, back);
  EXPECT_EQ(again, ByteBuffer(payload.begin(), payload.end()));
  EXPECT_EQ(encode_planner_stats_payload(model), sidecar);  // far below the target: untouched

  const PlannerStatsLoad load = read_planner_stats_sidecar(sidecar, kSegment, kNodes, kEdges);
  ASSERT_EQ(load.kind, PlannerStatsLoad::Kind::Loaded) << load.reason;
  EXPECT_EQ(*load.stats, model);
}

TEST(PlannerStatsCodecTest, EmptySegmentRecordIsEmptyLists) {
  SegmentPlannerStatsV1 empty;
  empty.segment_id = 5;
  const ByteBuffer sidecar = serialize_planner_stats_sidecar(empty);
  EXPECT_EQ(to_hex(payload_of(sidecar)),
            "dc00140205a5" + ascii("Flush") + "0000900000c2c20000c290909090909090");
  const PlannerStatsLoad load = read_planner_stats_sidecar(sidecar, 5, 0, 0);
  ASSERT_EQ(load.kind, PlannerStatsLoad::Kind::Loaded) << load.reason;
  EXPECT_EQ(*load.stats, empty);
}

TEST(PlannerStatsCodecTest, SidecarReaderRefusesDamagedEnvelopesAndForeignSegments) {
  const ByteBuffer good = serialize_planner_stats_sidecar(full_model());
  const uint64_t n = good.size() - kPlannerStatsEnvelopeSize;
  SegmentPlannerStatsV1 version_one = full_model();
  version_one.format_version = 1;
  struct Case {
    std::string what;
    std::function<ByteBuffer()> bytes;
    std::string reason;  // empty: Loaded
    uint64_t segment = kSegment, nodes = kNodes, edges = kEdges;
  };
  const auto damaged = [&good](std::function<void(ByteBuffer&)> f) {
    return [&good, f] {
      ByteBuffer b = good;
      f(b);
      return b;
    };
  };
  const std::vector<Case> cases = {
      {"other segment", damaged([](ByteBuffer&) {}),
       "planner stats segment id mismatch: expected 43, got 42", 43},
      {"other node count", damaged([](ByteBuffer&) {}),
       "planner stats node count mismatch: expected 401, got 400", kSegment, 401},
      {"other edge count", damaged([](ByteBuffer&) {}),
       "planner stats edge count mismatch: expected 4, got 5", kSegment, kNodes, 4},
      {"magic", damaged([](ByteBuffer& b) { b[0] = 'X'; }), "planner stats sidecar has bad magic"},
      {"magic's zero byte", damaged([](ByteBuffer& b) { b[7] = '2'; }),
       "planner stats sidecar has bad magic"},
      {"version", damaged([](ByteBuffer& b) { put_le<uint32_t>(b.data() + 8, 3); }),
       "unsupported planner stats version 3"},
      {"length one too long",
       damaged([](ByteBuffer& b) { put_le<uint64_t>(b.data() + 12, b.size() - 27); }),
       fmt::format("planner stats payload length mismatch: header={}, actual={}", n + 1, n)},
      {"byte after the payload", damaged([](ByteBuffer& b) { b.push_back(0xc0); }),
       fmt::format("planner stats payload length mismatch: header={}, actual={}", n, n + 1)},
      {"reserved word before a bad crc", damaged([](ByteBuffer& b) {
         b[24] = 1;
         b.back() ^= 1;
       }),
       "planner stats sidecar reserved field is nonzero"},
      {"crc", damaged([](ByteBuffer& b) { b.back() ^= 1; }), "planner stats payload crc mismatch"},
      {"27 bytes", damaged([](ByteBuffer& b) { b.resize(27); }),
       "planner stats sidecar is shorter than envelope"},
      {"envelope alone", [] { return frame({}); },
       "IO error while reading marker: failed to fill whole buffer"},
      {"decodes but fails validation", [&] { return serialize_planner_stats_sidecar(version_one); },
       "planner stats payload version mismatch: 1"},
      {"bytes after the record inside the payload",
       [&] {
         ByteBuffer p(payload_of(good).begin(), payload_of(good).end());
         p.push_back(0xc1);
         return frame(p);
       },
       ""},
      {"one above the hard cap", [] { return ByteBuffer(kPlannerStatsHardCapBytes + 1); },
       "planner stats sidecar exceeds hard cap: 67108865 bytes"},
      {"exactly the hard cap", [] { return ByteBuffer(kPlannerStatsHardCapBytes); },
       "planner stats sidecar has bad magic"},
  };
  for (const Case& c : cases) {
    const PlannerStatsLoad load =
        read_planner_stats_sidecar(c.bytes(), c.segment, c.nodes, c.edges);
    if (c.reason.empty()) {
      EXPECT_EQ(load.kind, PlannerStatsLoad::Kind::Loaded) << c.what << ": " << load.reason;
    } else {
      EXPECT_EQ(load.kind, PlannerStatsLoad::Kind::Invalid) << c.what;
      EXPECT_EQ(load.reason, c.reason) << c.what;
      EXPECT_EQ(load.stats, nullptr) << c.what;
    }
  }
  EXPECT_EQ(read_planner_stats_sidecar({}, kSegment, kNodes, kEdges).kind,
            PlannerStatsLoad::Kind::Absent);
}

// --- decoding ---

std::string txt(std::string_view text) {
  ByteBuffer b;
  msgpack::write_str(b, text);
  return to_hex(b);
}

// The positional fields of an empty segment's record (segment 5), as hex.
const std::vector<std::string> kEmptyFields = [] {
  std::istringstream in("02 05 a5" + ascii("Flush") +
                        " 00 00 90 00 00 c2 c2 00 00 c2 90 90 90 90 90 90 90");
  std::vector<std::string> fields;
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}();

constexpr size_t kNoField = SIZE_MAX;

// A top-level array of `count` elements: the empty record's fields (nil past the 20th), with
// `field` replaced by `value`.
ByteBuffer top(size_t field, const std::string& value, size_t count = 20) {
  std::string hex = "dc00" + to_hex(ByteBuffer{static_cast<uint8_t>(count)});
  for (size_t i = 0; i < count; ++i) hex += i == field ? value : i < 20 ? kEmptyFields[i] : "c0";
  return from_hex(hex);
}

// The same array cut right after `value`.
ByteBuffer top_cut(size_t field, const std::string& value) {
  std::string hex = "dc0014";
  for (size_t i = 0; i < field; ++i) hex += kEmptyFields[i];
  return from_hex(hex + value);
}

std::string nested_arrays(size_t depth) { return rep("91", depth - 1) + "90"; }

std::string decode_error(ByteSpan payload) {
  try {
    decode_planner_stats_payload(payload);
  } catch (const MsgpackError& e) {
    return e.what();
  }
  return "";
}

TEST(PlannerStatsDecodeTest, RefusalsCarryTheirExactTexts) {
  // A property entry up to its top_values, and a numeric summary up to its min_key.
  const std::string property = "919a01a16b000000 99" + rep("00", 9) + "c0c0";
  const std::string summary = property + "90 91 94 01";
  const std::string timestamp = "91 95 01 01 00 00";
  const std::string adjacency = "91 9a" + txt("Outgoing") + "c0";
  struct Case {
    std::string what;
    ByteBuffer payload;
    std::string text;
  };
  const std::vector<Case> cases = {
      // The top-level record and the shared rules.
      {"empty payload", {}, "IO error while reading marker: failed to fill whole buffer"},
      {"nil", from_hex("c0"), "invalid type: unit value, expected struct SegmentPlannerStatsV1"},
      {"text", from_hex("a178"),
       "invalid type: string \"x\", expected struct SegmentPlannerStatsV1"},
      {"text with bad utf-8", from_hex("a1ff"),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"extension", from_hex("d40100"),
       "invalid type: newtype struct, expected struct SegmentPlannerStatsV1"},
      {"bin of 5", from_hex("c405 02 05 09 00 00"),
       "invalid type: integer `9`, expected enum PlannerStatsBuildKind"},
      {"bin of 2", from_hex("c402 02 05"),
       "invalid length 2, expected struct SegmentPlannerStatsV1 with 20 elements"},
      {"19 elements", top(kNoField, "", 19),
       "invalid length 19, expected struct SegmentPlannerStatsV1 with 20 elements"},
      {"no elements", from_hex("90"),
       "invalid length 0, expected struct SegmentPlannerStatsV1 with 20 elements"},
      {"21 elements", top(kNoField, "", 21), "array had incorrect length, expected 20"},
      {"cut between elements", top_cut(1, ""),
       "IO error while reading marker: failed to fill whole buffer"},
      {"cut inside a number", top_cut(1, "cf0000"),
       "IO error while reading data: failed to fill whole buffer"},
      {"cut inside a key's text", top_cut(15, "91 9a 01 a4 6e61"),
       "IO error while reading data: unexpected end of file"},
      {"never-used marker", top(0, "c1"), "wrong msgpack marker Reserved"},
      {"empty map", from_hex("80"), "missing field `format_version`"},
      {"segment_id by name and by position", from_hex("82" + txt("segment_id") + "05 01 05"),
       "duplicate field `segment_id`"},
      {"signed map key", from_hex("81 d001 05"),
       "invalid type: integer `1`, expected field identifier"},
      {"nil map key", from_hex("81 c0 05"), "invalid type: unit value, expected field identifier"},
      {"1023 arrays under an unknown key", from_hex("81 a178" + nested_arrays(1023)),
       "depth limit exceeded"},
      // Integers and booleans.
      {"u32 -1", top(0, "ff"), "invalid value: integer `-1`, expected u32"},
      {"u32 2^32", top(0, "cf0000000100000000"),
       "invalid value: integer `4294967296`, expected u32"},
      {"u32 nil", top(0, "c0"), "invalid type: unit value, expected u32"},
      {"u32 text", top(0, "a178"), "wrong msgpack marker FixStr(1)"},
      {"u64 float 32", top(6, "ca3f800000"), "invalid type: floating point `1.0`, expected u64"},
      {"u64 float 64", top(6, "cb3ff8000000000000"),
       "invalid type: floating point `1.5`, expected u64"},
      {"u64 boolean", top(1, "c3"), "invalid type: boolean `true`, expected u64"},
      {"i64 2^63", top(3, "cf8000000000000000"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"bool integer", top(8, "01"), "invalid type: integer `1`, expected a boolean"},
      {"bool text", top(8, "a178"), "wrong msgpack marker FixStr(1)"},
      {"id sample as map", top(19, "80"), "invalid type: map, expected a sequence"},
      {"id sample -1", top(19, "91ff"), "invalid value: integer `-1`, expected u64"},
      // Enumerations.
      {"build_kind 3", top(2, "03"),
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"build_kind lower case", top(2, txt("compaction")),
       "unknown variant `compaction`, expected one of `Flush`, `Compaction`, "
       "`SecondaryIndexRefresh`"},
      {"build_kind map to 0", top(2, "81" + txt("Flush") + "00"), "wrong msgpack marker FixPos(0)"},
      {"build_kind map of 2", top(2, "82 00c0 01c0"), "array had incorrect length, expected 2"},
      {"build_kind int 8", top(2, "d001"),
       "invalid type: integer `1`, expected variant identifier"},
      {"build_kind array", top(2, "90"), "invalid type: sequence, expected variant identifier"},
      {"build_kind bad utf-8", top(2, "a1ff"),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"build_kind bin of bad utf-8", top(2, "c40241ff"),
       "unknown variant `A\uFFFD`, expected one of `Flush`, `Compaction`, "
       "`SecondaryIndexRefresh`"},
      {"index kind unknown", top(5, "91 95 01" + txt("NodeProperty") + txt("Hash")),
       "unknown variant `Hash`, expected `Equality` or `Range`"},
      {"tracked_reason 4", top(15, "919a01a16b 04"),
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"tracked_reason lower case", top(15, "919a01a16b" + txt("generalTopProperty")),
       "unknown variant `generalTopProperty`, expected one of `DeclaredEquality`, "
       "`DeclaredRange`, `DeclaredEqualityAndRange`, `GeneralTopProperty`"},
      {"direction lower case", top(18, "919a" + txt("outgoing")),
       "unknown variant `outgoing`, expected `Outgoing` or `Incoming`"},
      {"direction 2", top(18, "919a 02"),
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      // Declarations, labels and timestamps.
      {"declaration of index_id alone", top(5, "91 91 07"),
       "invalid length 2, expected struct DeclaredIndexStatsFingerprint with 5 elements"},
      {"declarations as bin", top(5, "c40107"),
       "invalid type: integer `7`, expected struct DeclaredIndexStatsFingerprint"},
      {"label of 2", top(13, "91 92 01 01"),
       "invalid length 2, expected struct NodeLabelPlannerStats with 6 elements"},
      {"label map without node_count", top(13, "91 81 00 01"), "missing field `node_count`"},
      {"bucket of 1", top(14, timestamp + "91 91 00"),
       "invalid length 1, expected struct TimestampBucket with 2 elements"},
      {"bucket of 3", top(14, timestamp + "91 93 00 01 02"),
       "array had incorrect length, expected 2"},
      {"bucket map with upper_ms twice",
       top(14, timestamp + "91 82" + txt("upper_ms") + "00" + txt("upper_ms") + "00"),
       "duplicate field `upper_ms`"},
      {"bucket map without count", top(14, timestamp + "91 81" + txt("upper_ms") + "0a"),
       "missing field `count`"},
      {"buckets as map", top(14, timestamp + "80"), "invalid type: map, expected a sequence"},
      // Property statistics, value kinds, frequencies and numeric summaries.
      {"property of 9",
       top(15, "9199 01a16b" + txt("DeclaredEquality") + "0000 99" + rep("00", 9) + "c0c090"),
       "invalid length 9, expected struct PropertyPlannerStats with 10 elements"},
      {"property map without top_values",
       top(15, "91 88 0001 01a16b 0200 0300 0400 05 99" + rep("00", 9) + "06c0 07c0"),
       "missing field `top_values`"},
      {"key text bad utf-8", top(15, "919a01 a2fffe"),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"key text cut inside a character", top(15, "919a01 a261e2"),
       "string found to be invalid utf8: incomplete utf-8 byte sequence from index 1"},
      {"key bin bad utf-8", top(15, "919a01 c401ff"),
       "invalid value: byte array, expected a string"},
      {"key integer", top(15, "919a01 05"), "invalid type: integer `5`, expected a string"},
      {"value kinds as bin of 8", top(15, "919a01a16b000000 c408" + rep("00", 8)),
       "invalid length 8, expected struct ValueKindCounts with 9 elements"},
      {"frequency of 1", top(15, property + "91 91 05"),
       "invalid length 1, expected struct ValueFrequency with 2 elements"},
      {"summary as bin of 2", top(15, property + "90 91 c402 0304"),
       "invalid type: integer `4`, expected option"},
      {"summaries as bin", top(15, property + "90 c40105"),
       "invalid type: integer `5`, expected struct RangeValueSummary"},
      {"summary of 3", top(15, property + "90 91 93 00c0c0"),
       "invalid length 3, expected struct RangeValueSummary with 4 elements"},
      {"summary map without buckets", top(15, property + "90 91 81" + txt("count") + "00"),
       "missing field `buckets`"},
      // 24-byte keys.
      {"key bin of 23", top(15, summary + "c417" + rep("00", 23)),
       "invalid length 23, expected an array of length 24"},
      {"key of 23 integers", top(15, summary + "dc0017" + rep("00", 23)),
       "invalid length 23, expected an array of length 24"},
      {"key of 25 integers", top(15, summary + "dc0019" + rep("00", 25)),
       "array had incorrect length, expected 24"},
      {"key byte 256", top(15, summary + "dc0018 cd0100"),
       "invalid value: integer `256`, expected u8"},
      {"key byte -1", top(15, summary + "dc0018 ff"), "invalid value: integer `-1`, expected u8"},
      {"key byte text", top(15, summary + "dc0018 a178"), "wrong msgpack marker FixStr(1)"},
      {"key as map", top(15, summary + "80"), "invalid type: map, expected an array of length 24"},
      {"upper_key nil", top(15, summary + "c0c0 91 92 c0"),
       "invalid type: unit value, expected an array of length 24"},
      {"bucket as bin", top(15, summary + "c0c0 91 c402 0102"),
       "invalid type: integer `1`, expected an array of length 24"},
      // Index statistics.
      {"equality index as bin of 5", top(16, "91 c405 0102030405"),
       "invalid type: integer `3`, expected a string"},
      {"equality indexes as bin", top(16, "c40107"),
       "invalid type: integer `7`, expected struct EqualityIndexPlannerStats"},
      {"equality sidecar flag nil", top(16, "91 98 0101a177000000 90 c0"),
       "invalid type: unit value, expected a boolean"},
      {"range index of 7", top(17, "91 97 0101a17700 c0c0 90"),
       "invalid length 7, expected struct RangeIndexPlannerStats with 8 elements"},
      {"range index of 9", top(17, "91 99 0101a17700 c0c0 90 c2 c0"),
       "array had incorrect length, expected 8"},
      {"range index map without buckets",
       top(17, "91 84" + txt("index_id") + "01" + txt("target_label_id") + "01" + txt("prop_key") +
                   "a177" + txt("total_entries") + "00"),
       "missing field `buckets`"},
      {"range index map key -1", top(17, "91 81 ff00"),
       "invalid type: integer `-1`, expected field identifier"},
      // Adjacency statistics.
      {"adjacency of 9", top(18, "91 99" + txt("Outgoing") + "c0" + rep("01", 7)),
       "invalid length 9, expected struct AdjacencyPlannerStats with 10 elements"},
      {"fan-out above u32", top(18, adjacency + "0101 cf0000000100000000"),
       "invalid value: integer `4294967296`, expected u32"},
      {"hub of 1", top(18, adjacency + rep("01", 7) + "91 91 07"),
       "invalid length 1, expected struct NodeFanoutFrequency with 2 elements"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_error(c.payload), c.text) << c.what;
}

// A payload built value by value, for the forms the writer never produces.
class Mp {
 public:
  Mp& arr(uint32_t n) { return run(msgpack::write_array_header, n); }
  Mp& map(uint32_t n) { return run(msgpack::write_map_header, n); }
  Mp& u(uint64_t v) { return run(msgpack::write_uint, v); }
  Mp& i(int64_t v) { return run(msgpack::write_int, v); }
  Mp& s(std::string_view v) { return run(msgpack::write_str, v); }
  Mp& b(bool v) { return run(msgpack::write_bool, v); }
  Mp& nil() {
    msgpack::write_nil(bytes);
    return *this;
  }
  Mp& bin(const ByteBuffer& v) { return run(msgpack::write_bin, ByteSpan(v)); }
  Mp& hex(const std::string& h) {
    const ByteBuffer raw = from_hex(h);
    bytes.insert(bytes.end(), raw.begin(), raw.end());
    return *this;
  }

  ByteBuffer bytes;

 private:
  template <typename F, typename V>
  Mp& run(F f, V v) {
    f(bytes, v);
    return *this;
  }
};

TEST(PlannerStatsDecodeTest, ReadsRecordsKeyedByNameOrPositionAndTheOtherForms) {
  ByteBuffer key_bin(30);
  for (size_t i = 0; i < key_bin.size(); ++i) key_bin[i] = static_cast<uint8_t>(i);
  Mp p;
  p.map(22);
  p.u(19).bin({5, 6, 7});                       // id sample as the bytes of a bin
  p.s("segment_id").hex("cf0000000000000005");  // uint 64 holding a small value
  p.u(0).hex("cd0002");
  p.s("unknown").hex(nested_arrays(1022));  // skipped, one level within budget
  p.u(2).map(1).u(1).nil();                 // build_kind {1: nil}
  p.s("built_at_ms").hex("d0fb");
  p.u(20).arr(2).nil().map(1).s("a").nil();  // no field 20: skipped
  p.u(4).hex("d30000000000000007");          // int 64 in an unsigned field
  p.s("declared_indexes").arr(2);
  p.map(4).s("kind").s("Equality").s("index_id").u(1).s("prop_key").bin({'n', 'a', 'm', 'e'});
  p.s("target_label_id").u(1);                             // target left out: node property
  p.arr(5).u(2).u(1).map(1).s("Range").nil().u(3).s("w");  // target by position
  p.u(6).u(3).u(7).u(2).s("truncated").b(true).u(9).b(false).u(10).u(3).u(11).u(0).u(12).b(false);
  p.s("node_label_stats").arr(1).map(2).u(1).u(3).u(0).u(1);  // bounds left out
  p.s("timestamp_stats").arr(1).arr(5).u(1).u(3).i(-5).u(12).arr(2);
  p.map(2).s("count").u(2).s("upper_ms").u(10).bin({12, 1});
  p.s("property_stats").arr(1).map(9);
  p.s("numeric_summaries").arr(1).map(2).s("buckets").arr(1).arr(2).bin(key_bin).u(3);
  p.s("count").u(3).u(10).s("skipped").s("label_id").u(1).s("prop_key").s("k");
  p.s("tracked_reason").u(2).s("present_count").u(3).s("null_count").u(0);
  p.s("value_kind_counts").bin({0, 0, 3, 0, 0, 0, 0, 0, 0});
  p.s("top_values").arr(1).map(2).u(1).u(3).u(0).u(99);
  p.s("equality_index_stats").bin({});
  p.s("range_index_stats").arr(1).map(7).s("index_id").u(2).s("target_label_id").u(3);
  p.s("prop_key").s("w").s("total_entries").u(2).s("buckets").arr(0);
  p.s("sidecar_present_at_build").b(true).u(9).nil();
  p.s("adjacency_stats").arr(1).map(9).s("direction").s("Incoming");
  p.s("source_node_count").u(2).s("total_edges").u(2).s("min_fanout").u(1).s("max_fanout").u(1);
  p.s("p50_fanout").u(1).s("p90_fanout").u(1).s("p99_fanout").u(1);
  p.s("top_hubs").arr(1).bin({7, 1});
  p.hex("c1c1");  // after the record: never looked at

  SegmentPlannerStatsV1 want;
  want.segment_id = 5;
  want.build_kind = PlannerStatsBuildKind::Compaction;
  want.built_at_ms = -5;
  want.declaration_fingerprint = 7;
  want.declared_indexes = {declared(1, Target::NodeProperty, Kind::Equality, 1, "name"),
                           declared(2, Target::EdgeProperty, Kind::Range, 3, "w")};
  want.node_count = 3;
  want.edge_count = 2;
  want.truncated = true;
  want.general_property_sampled_node_count = 3;
  want.node_label_stats = {label_without_bounds(1, 3)};
  want.timestamp_stats = {{1, 3, -5, 12, {{10, 2}, {12, 1}}}};
  PlannerStatsKey first24;
  std::copy_n(key_bin.begin(), first24.bytes.size(), first24.bytes.begin());
  PropertyPlannerStats k = property(1, "k", Reason::DeclaredEqualityAndRange, 3);
  k.value_kind_counts.int_count = 3;
  k.top_values = {{99, 3}};
  k.numeric_summaries = {{3, std::nullopt, std::nullopt, {{first24, 3}}}};
  want.property_stats = {k};
  want.range_index_stats = {{2, 3, "w", 2, std::nullopt, std::nullopt, {}, true}};
  want.adjacency_stats = {{Direction::Incoming, std::nullopt, 2, 2, 1, 1, 1, 1, 1, {{7, 1}}}};
  want.node_id_sample = {5, 6, 7};
  EXPECT_EQ(decode_planner_stats_payload(p.bytes), want);

  // Every accepted form of one variant.
  for (const std::string& form :
       {txt("Compaction"), std::string("01"), std::string("cf0000000000000001"),
        "81" + txt("Compaction") + "c0", std::string("8101c0"), "c40a" + ascii("Compaction")}) {
    EXPECT_EQ(decode_planner_stats_payload(top(2, form)).build_kind,
              PlannerStatsBuildKind::Compaction)
        << form;
  }
}

// --- validation ---

TEST(PlannerStatsValidateTest, EachBrokenRuleGivesItsText) {
  using S = SegmentPlannerStatsV1;
  constexpr uint64_t kTenthOfMax = UINT64_MAX / 10;
  struct Case {
    std::string what;
    std::function<void(S&)> change;
    std::string text;  // empty: passes
    uint64_t nodes = kNodes;
  };
  const auto add_labels = [](S& s, size_t n, uint64_t count) {
    for (size_t i = 0; i < n; ++i) {
      const auto label = static_cast<uint32_t>(10 + s.node_label_stats.size());
      s.node_label_stats.push_back(label_without_bounds(label, count));
    }
  };
  const auto huge_segment = [](S& s, uint64_t nodes) {
    s.node_count = s.general_property_sampled_node_count = nodes;
    s.node_label_stats = {label_without_bounds(1, nodes)};
  };
  const std::vector<Case> cases = {
      // The record against its segment.
      {"format version before segment id",
       [](S& s) {
         s.format_version = 3;
         s.segment_id = 1;
       },
       "planner stats payload version mismatch: 3"},
      {"segment id before node count",
       [](S& s) {
         s.segment_id = 43;
         s.node_count = 1;
       },
       "planner stats segment id mismatch: expected 42, got 43"},
      {"node count", [](S& s) { s.node_count = 401; },
       "planner stats node count mismatch: expected 400, got 401"},
      {"edge count", [](S& s) { s.edge_count = 6; },
       "planner stats edge count mismatch: expected 5, got 6"},
      {"sampled above node count", [](S& s) { s.general_property_sampled_node_count = 401; },
       "planner stats sampled node count exceeds node count"},
      {"complete but partial", [](S& s) { s.general_property_sampled_node_count = 399; },
       "planner stats complete property section has partial sample count"},
      {"partial sample not complete",
       [](S& s) {
         s.general_property_sampled_node_count = 399;
         s.general_property_stats_complete = false;
       },
       ""},
      {"sample above node count", [](S& s) { s.node_id_sample.assign(401, 1); },
       "planner stats node id sample exceeds allowed size"},
      {"sample of 1025",
       [](S& s) {
         s.node_count = s.general_property_sampled_node_count = 2000;
         s.node_id_sample.assign(1025, 1);
       },
       "planner stats node id sample exceeds allowed size", 2000},
      {"sample of 1024 passes its cap",
       [](S& s) {
         s.node_count = s.general_property_sampled_node_count = 2000;
         s.node_id_sample.assign(1024, 1);
       },
       "planner stats label counts sum to 700, expected between 2000 and 20000", 2000},
      {"sample unsorted",
       [](S& s) {
         s.node_id_sample = {3, 2};
       },
       "planner stats node id sample is not sorted"},
      // Node labels.
      {"label without nodes", [](S& s) { s.node_label_stats[1].node_count = 0; },
       "planner stats label 2 has zero node count"},
      {"label above node count", [](S& s) { s.node_label_stats[1].node_count = 401; },
       "planner stats label 2 node count 401 exceeds segment node count 400"},
      {"label twice", [](S& s) { s.node_label_stats[1].label_id = 1; },
       "planner stats label 1 appears more than once"},
      {"id bound alone", [](S& s) { s.node_label_stats[1].max_node_id.reset(); },
       "planner stats node label id bounds are inconsistent"},
      {"update bounds reversed",
       [](S& s) { s.node_label_stats[0].min_updated_at_ms = 1700000000001; },
       "planner stats node label updated-at bounds are inconsistent"},
      {"one label short of the nodes",
       [](S& s) {
         s.node_label_stats.pop_back();
         s.node_label_stats[0].node_count = 399;
       },
       "planner stats label counts sum to 399, expected 400 for single-label stats"},
      {"labels sum to ten times the nodes",
       [&](S& s) {
         add_labels(s, 8, 400);
         add_labels(s, 1, 100);
       },
       ""},
      {"labels sum above ten times",
       [&](S& s) {
         add_labels(s, 8, 400);
         add_labels(s, 1, 101);
       },
       "planner stats label counts sum to 4001, expected between 400 and 4000"},
      {"ten times the nodes overflows", [&](S& s) { huge_segment(s, kTenthOfMax + 1); },
       "planner stats label count bound overflow", kTenthOfMax + 1},
      {"ten times the nodes just fits", [&](S& s) { huge_segment(s, kTenthOfMax); },
       fmt::format("planner stats timestamp count for label 1 is 400, expected {}", kTenthOfMax),
       kTenthOfMax},
      {"label counts overflow",
       [&](S& s) {
         huge_segment(s, uint64_t{1} << 63);
         s.node_label_stats.push_back(label_without_bounds(2, uint64_t{1} << 63));
       },
       "planner stats node label counts overflow", uint64_t{1} << 63},
      // Timestamps.
      {"timestamp of an unknown label", [](S& s) { s.timestamp_stats[1].label_id = 9; },
       "planner stats timestamp section references unknown label 9"},
      {"timestamp label twice", [](S& s) { s.timestamp_stats[1].label_id = 1; },
       "planner stats timestamp section repeats label 1"},
      {"timestamp count", [](S& s) { s.timestamp_stats[1].count = 299; },
       "planner stats timestamp count for label 2 is 299, expected 300"},
      {"timestamp bounds reversed", [](S& s) { s.timestamp_stats[1].min_ms = 0; },
       "planner stats timestamp bounds are reversed"},
      {"timestamp without buckets", [](S& s) { s.timestamp_stats[1].buckets.clear(); },
       "planner stats timestamp summary has no buckets"},
      {"timestamp buckets unsorted",
       [](S& s) { std::ranges::reverse(s.timestamp_stats[0].buckets); },
       "planner stats timestamp buckets are not sorted"},
      {"timestamp buckets short", [](S& s) { s.timestamp_stats[0].buckets[0].count = 99; },
       "planner stats timestamp buckets sum to 399, expected 400"},
      {"timestamp bucket counts overflow",
       [](S& s) {
         s.timestamp_stats[0].buckets = {{1, UINT64_MAX}, {2, 1}};
       },
       "planner stats timestamp bucket counts overflow"},
      {"equal bucket bounds, a label without timestamps",
       [](S& s) {
         s.timestamp_stats[0].buckets = {{-5, 100}, {-5, 300}};
         s.timestamp_stats.pop_back();
       },
       ""},
      // Property statistics.
      {"property of an unknown label", [](S& s) { s.property_stats[0].label_id = 9; },
       "planner stats property name references unknown label 9"},
      {"property pair twice", [](S& s) { s.property_stats[2].prop_key = "name"; },
       "planner stats property name for label 1 appears more than once"},
      {"same key on another label", [](S& s) { s.property_stats[3].prop_key = "name"; }, ""},
      {"present above label count", [](S& s) { s.property_stats[0].present_count = 401; },
       "planner stats property name present count exceeds label count"},
      {"null above present", [](S& s) { s.property_stats[0].null_count = 11; },
       "planner stats property name null count exceeds present count"},
      {"null kind before the kind sum",
       [](S& s) { s.property_stats[0].value_kind_counts.null_count = 2; },
       "planner stats property name null kind count mismatch"},
      {"kind counts overflow",
       [](S& s) { s.property_stats[0].value_kind_counts.map_count = UINT64_MAX; },
       "planner stats value kind counts overflow"},
      {"kind counts short", [](S& s) { s.property_stats[0].value_kind_counts.string_count = 8; },
       "planner stats property name value-kind counts sum to 9, expected 10"},
      {"exact distinct above present", [](S& s) { s.property_stats[0].exact_distinct_count = 11; },
       "planner stats property name exact distinct count exceeds present count"},
      {"distinct bound above present", [](S& s) { s.property_stats[1].distinct_lower_bound = 9; },
       "planner stats property age distinct lower bound exceeds present count"},
      {"33 top values",
       [](S& s) {
         s.property_stats[0].top_values.assign(33, {5, 0});
       },
       "planner stats property top values exceed cap"},
      {"32 identical top values",
       [](S& s) {
         s.property_stats[0].top_values.assign(32, {5, 0});
       },
       ""},
      {"tied top values by falling hash",
       [](S& s) {
         s.property_stats[0].top_values = {{5, 2}, {3, 2}};
       },
       "planner stats property top values are not deterministically sorted"},
      {"top values rising",
       [](S& s) {
         s.property_stats[0].top_values = {{5, 1}, {3, 2}};
       },
       "planner stats property top values are not deterministically sorted"},
      {"top values above present",
       [](S& s) {
         s.property_stats[0].top_values = {{9, 6}, {3, 5}};
       },
       "planner stats property top values sum to 11, exceeds 10"},
      {"top values overflow",
       [](S& s) {
         s.property_stats[0].top_values = {{1, UINT64_MAX}, {2, 1}};
       },
       "planner stats property top values overflow"},
      {"summary above present", [](S& s) { s.property_stats[1].numeric_summaries[0].count = 9; },
       "planner stats property age numeric summary exceeds present count"},
      {"summary bound alone",
       [](S& s) { s.property_stats[1].numeric_summaries[0].max_key.reset(); },
       "planner stats property numeric bounds are inconsistent"},
      {"summary bounds reversed",
       [](S& s) { s.property_stats[1].numeric_summaries[0].min_key = key(0xc3); },
       "planner stats property numeric bounds are inconsistent"},
      {"key bytes compare unsigned",
       [](S& s) { s.property_stats[1].numeric_summaries[0].min_key = key(0x7f); }, ""},
      {"summary buckets unsorted",
       [](S& s) { std::ranges::reverse(s.property_stats[1].numeric_summaries[0].buckets); },
       "planner stats range buckets are not sorted"},
      {"summary buckets short",
       [](S& s) { s.property_stats[1].numeric_summaries[0].buckets[0].count = 4; },
       "planner stats range buckets sum to 7, expected 8"},
      {"range bucket counts overflow",
       [](S& s) { s.property_stats[1].numeric_summaries[0].buckets[0].count = UINT64_MAX; },
       "planner stats range bucket counts overflow"},
      {"summary without buckets",
       [](S& s) { s.property_stats[1].numeric_summaries[0].buckets.clear(); }, ""},
      // Index statistics against their declarations.
      {"declaration twice", [](S& s) { s.declared_indexes[3].index_id = 7; },
       "planner stats declaration 7 appears more than once"},
      {"equality without declaration", [](S& s) { s.equality_index_stats[0].index_id = 99; },
       "planner stats equality index 99 has no declaration"},
      {"equality on a range declaration",
       [](S& s) {
         s.equality_index_stats[0].index_id = 2;
         s.equality_index_stats[0].prop_key = "age";
       },
       "planner stats equality index 2 declaration mismatch"},
      {"equality on another key", [](S& s) { s.equality_index_stats[0].prop_key = "Name"; },
       "planner stats equality index 1 declaration mismatch"},
      {"equality twice", [](S& s) { s.equality_index_stats[1] = s.equality_index_stats[0]; },
       "planner stats equality index 1 appears more than once"},
      {"postings above the label's nodes",
       [](S& s) { s.equality_index_stats[0].total_postings = 401; },
       "planner stats equality index 1 postings exceed target count"},
      {"edge label without labelled adjacency",
       [](S& s) {
         std::erase_if(s.adjacency_stats,
                       [](const auto& a) { return a.edge_label_id.has_value(); });
       },
       "planner stats equality index 8 postings exceed target count"},
      {"edge target is the larger direction",
       [](S& s) { s.adjacency_stats[3].source_node_count = s.adjacency_stats[3].total_edges = 3; },
       ""},
      {"groups above postings", [](S& s) { s.equality_index_stats[0].value_group_count = 11; },
       "planner stats equality index 1 group count exceeds postings"},
      {"largest group above postings",
       [](S& s) { s.equality_index_stats[0].max_group_postings = 11; },
       "planner stats equality index 1 max group exceeds postings"},
      {"heavy hitters above postings",
       [](S& s) {
         s.equality_index_stats[0].top_value_hashes = {{9, 6}, {3, 5}};
       },
       "planner stats equality heavy hitters sum to 11, exceeds 10"},
      {"range without declaration", [](S& s) { s.range_index_stats[0].index_id = 99; },
       "planner stats range index 99 has no declaration"},
      {"range on an equality declaration",
       [](S& s) {
         s.range_index_stats[0].index_id = 1;
         s.range_index_stats[0].prop_key = "name";
       },
       "planner stats range index 1 declaration mismatch"},
      {"range twice", [](S& s) { s.range_index_stats[1] = s.range_index_stats[0]; },
       "planner stats range index 2 appears more than once"},
      {"entries above the edge label's edges",
       [](S& s) { s.range_index_stats[1].total_entries = 5; },
       "planner stats range index 7 entries exceed target count"},
      {"range bound alone", [](S& s) { s.range_index_stats[0].max_key.reset(); },
       "planner stats range index bounds are inconsistent"},
      {"range buckets short", [](S& s) { s.range_index_stats[0].buckets[1].count = 2; },
       "planner stats range buckets sum to 7, expected 8"},
      // Adjacency statistics.
      {"two global entries of one direction",
       [](S& s) { s.adjacency_stats[2].direction = Direction::Outgoing; },
       "planner stats adjacency section repeats a direction/type"},
      {"no source nodes", [](S& s) { s.adjacency_stats[3].source_node_count = 0; },
       "planner stats adjacency section has empty counts"},
      {"sources above edges", [](S& s) { s.adjacency_stats[3].source_node_count = 5; },
       "planner stats adjacency source count exceeds total edge count"},
      {"edges above the segment's", [](S& s) { s.adjacency_stats[3].total_edges = 6; },
       "planner stats adjacency total exceeds segment edge count"},
      {"global total short",
       [](S& s) { s.adjacency_stats[2].source_node_count = s.adjacency_stats[2].total_edges = 4; },
       "planner stats global adjacency total does not match edge count"},
      {"fan-out of 0", [](S& s) { s.adjacency_stats[2].min_fanout = 0; },
       "planner stats adjacency fanout summary is inconsistent"},
      {"percentile above the largest", [](S& s) { s.adjacency_stats[1].p99_fanout = 4; },
       "planner stats adjacency fanout summary is inconsistent"},
      {"falling percentiles",
       [](S& s) {
         auto& a = s.adjacency_stats[1];
         a.p50_fanout = 3;
         a.p90_fanout = 2;
         a.p99_fanout = 1;
       },
       ""},
      {"more hubs than sources",
       [](S& s) {
         s.adjacency_stats[1].top_hubs.push_back({11, 1});
       },
       "planner stats adjacency hub sample exceeds source count"},
      {"hub without edges", [](S& s) { s.adjacency_stats[1].top_hubs[1].count = 0; },
       "planner stats adjacency hub sample is inconsistent"},
      {"hub above the largest fan-out", [](S& s) { s.adjacency_stats[1].top_hubs[0].count = 4; },
       "planner stats adjacency hub sample is inconsistent"},
  };
  for (const Case& c : cases) {
    S s = full_model();
    c.change(s);
    EXPECT_EQ(error_of(validate_planner_stats(s, kSegment, c.nodes, kEdges)), c.text) << c.what;
  }
}

// --- the size bound ---

bool any_general(const SegmentPlannerStatsV1& s) {
  return std::ranges::any_of(s.property_stats, [](const PropertyPlannerStats& p) {
    return p.tracked_reason == Reason::GeneralTopProperty;
  });
}

template <typename T>
std::vector<uint64_t> index_ids(const std::vector<T>& stats) {
  std::vector<uint64_t> ids;
  for (const T& s : stats) ids.push_back(s.index_id);
  return ids;
}

PropertyPlannerStats declared_pair(std::string key) {
  PropertyPlannerStats p = property(1, std::move(key), Reason::DeclaredEquality);
  p.exact_distinct_count = 0;
  return p;
}

// Each case bloats the one section that step `last` removes, so the bound must go exactly that
// far; the full model's own sections show which earlier steps ran and which later ones did not.
// (That the first step alone can suffice is shown at the target's boundary below.)
TEST(PlannerStatsSizeBoundTest, ShedsSectionsInOrderUntilTheRecordFits) {
  using S = SegmentPlannerStatsV1;
  constexpr size_t kBloat = kPlannerStatsTargetBytes + (kPlannerStatsTargetBytes >> 6);
  struct Case {
    size_t last;
    std::function<void(S&)> bloat;
  };
  const std::vector<Case> cases = {
      {1,
       [](S& s) {  // hubs, 15 bytes each
         for (uint64_t i = 0; i < kBloat / 15; ++i) {
           s.adjacency_stats[1].top_hubs.push_back({(uint64_t{1} << 40) + i, 1u << 31});
         }
       }},
      {2,
       [](S& s) {  // adjacency entries, 59 bytes each
         for (uint32_t i = 0; i < kBloat / 59; ++i) {
           s.adjacency_stats.push_back({Direction::Incoming,
                                        (1u << 20) + i,
                                        uint64_t{1} << 33,
                                        uint64_t{1} << 40,
                                        1 << 20,
                                        1 << 20,
                                        1 << 20,
                                        1 << 20,
                                        1 << 20,
                                        {}});
         }
       }},
      {3,
       [](S& s) {  // frequency lists, 32 entries of 19 bytes
         for (size_t i = 0; i < kBloat / 608; ++i) {
           PropertyPlannerStats p = declared_pair(fmt::format("t{}", i));
           for (uint64_t j = 0; j < 32; ++j)
             p.top_values.push_back({(uint64_t{1} << 40) + j, 1ull << 40});
           s.property_stats.push_back(std::move(p));
         }
       }},
      {4,
       [](S& s) {  // range buckets, 64 of 61 bytes
         PlannerStatsKey high;
         high.bytes.fill(0xff);
         RangeValueSummary summary;
         summary.buckets.assign(64, RangeBucket{high, uint64_t{1} << 40});
         for (size_t i = 0; i < kBloat / (64 * 61); ++i) {
           PropertyPlannerStats p = declared_pair(fmt::format("b{}", i));
           p.numeric_summaries = {summary};
           s.property_stats.push_back(std::move(p));
         }
       }},
  };
  for (const auto& [last, bloat] : cases) {
    S s = full_model();
    bloat(s);
    const std::optional<ByteBuffer> bytes = encode_planner_stats_payload(std::move(s));
    ASSERT_TRUE(bytes.has_value()) << last;
    EXPECT_LE(bytes->size(), kPlannerStatsTargetBytes) << last;
    // The bound never leaves a record its own reader refuses: without the adjacency statistics
    // the edge-property index statistics go too, since nothing else bounds them.
    const PlannerStatsLoad load = read_planner_stats_sidecar(*bytes, kSegment, kNodes, kEdges);
    ASSERT_EQ(load.kind, PlannerStatsLoad::Kind::Loaded) << last << ": " << load.reason;
    const S& got = *load.stats;
    EXPECT_TRUE(got.truncated) << last;
    EXPECT_FALSE(any_general(got)) << last;
    EXPECT_EQ(got.adjacency_stats.empty(), last >= 2) << last;
    if (last < 2) {
      EXPECT_EQ(got.adjacency_stats[1].top_hubs.empty(), last == 1);
    }
    const bool edge_indexes_kept = last < 2;
    using Ids = std::vector<uint64_t>;
    EXPECT_EQ(index_ids(got.equality_index_stats), (edge_indexes_kept ? Ids{1, 8} : Ids{1}))
        << last;
    EXPECT_EQ(index_ids(got.range_index_stats), (edge_indexes_kept ? Ids{2, 7} : Ids{2})) << last;
    EXPECT_EQ(got.property_stats[0].top_values.empty(), last >= 3) << last;
    EXPECT_EQ(got.equality_index_stats[0].top_value_hashes.empty(), last >= 3) << last;
    EXPECT_EQ(got.range_index_stats[0].buckets.empty(), last >= 4) << last;
    EXPECT_EQ(got.property_stats[1].numeric_summaries[0].buckets.empty(), last >= 4) << last;
    // Counts, bounds, labels, timestamps and the sample stay as built.
    EXPECT_EQ(got.property_stats[1].numeric_summaries[0].count, 8u);
    EXPECT_EQ(got.node_label_stats, full_model().node_label_stats);
    EXPECT_EQ(got.timestamp_stats, full_model().timestamp_stats);
    EXPECT_EQ(got.node_id_sample, full_model().node_id_sample);
  }
}

TEST(PlannerStatsSizeBoundTest, TargetAndHardCapBoundaries) {
  using S = SegmentPlannerStatsV1;
  // A general property whose key brings the sidecar to exactly the target.
  S base = full_model();
  base.property_stats.push_back(property(1, std::string(70000, 'g'), Reason::GeneralTopProperty));
  const size_t key_size =
      70000 + kPlannerStatsTargetBytes - serialize_planner_stats_sidecar(base).size();
  base.property_stats.back().prop_key.assign(key_size, 'g');
  const ByteBuffer at_target = serialize_planner_stats_sidecar(base);
  ASSERT_EQ(at_target.size(), kPlannerStatsTargetBytes);
  EXPECT_EQ(encode_planner_stats_payload(base), at_target);

  base.property_stats.back().prop_key.push_back('g');
  const std::optional<ByteBuffer> over = encode_planner_stats_payload(base);
  ASSERT_TRUE(over.has_value());
  const S reduced = decode_planner_stats_payload(payload_of(*over));
  EXPECT_TRUE(reduced.truncated);
  EXPECT_FALSE(any_general(reduced));
  EXPECT_EQ(reduced.adjacency_stats, full_model().adjacency_stats);  // step 0 was enough

  // Bulk that no step removes: the first encoding comes back, however far above the target.
  const auto with_declared_key = [](S s, size_t size) {
    s.declared_indexes.push_back(
        declared(9, Target::NodeProperty, Kind::Equality, 1, std::string(size, 'd')));
    return s;
  };
  const S untouched = with_declared_key(S{}, 17 << 20);
  EXPECT_EQ(encode_planner_stats_payload(untouched), serialize_planner_stats_sidecar(untouched));
  // A step that changes something but not enough: its bytes come back, marked truncated.
  S general_too = with_declared_key(S{}, 17 << 20);
  general_too.property_stats = {property(1, "g", Reason::GeneralTopProperty)};
  const std::optional<ByteBuffer> still_over = encode_planner_stats_payload(general_too);
  ASSERT_TRUE(still_over.has_value());
  EXPECT_GT(still_over->size(), kPlannerStatsTargetBytes);
  const S shed = decode_planner_stats_payload(payload_of(*still_over));
  EXPECT_TRUE(shed.truncated);
  EXPECT_TRUE(shed.property_stats.empty());
  EXPECT_EQ(encode_planner_stats_payload(with_declared_key(S{}, 65 << 20)), std::nullopt);
}

}  // namespace
}  // namespace quarvelle
