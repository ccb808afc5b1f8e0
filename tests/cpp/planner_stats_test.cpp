// The planner statistics sidecar: its payload bytes, the envelope checks, the lenient decoder
// with its exact refusals, the validator's rules, and the size bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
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
using S = SegmentPlannerStatsV1;

constexpr uint64_t kSegment = 42;
constexpr uint64_t kNodes = 300;
constexpr uint64_t kEdges = 5;

PlannerStatsKey key_of(uint8_t first) {
  PlannerStatsKey k;
  k.bytes[0] = first;
  return k;
}

DeclaredIndexStatsFingerprint declared(uint64_t id, PlannerStatsDeclaredIndexTarget target,
                                       PlannerStatsDeclaredIndexKind kind, uint32_t label,
                                       std::string key) {
  return {id, static_cast<uint8_t>(target), static_cast<uint8_t>(kind), label, std::move(key)};
}

// Every section filled, every optional present somewhere and absent somewhere, and valid.
S full_stats() {
  using T = PlannerStatsDeclaredIndexTarget;
  using K = PlannerStatsDeclaredIndexKind;
  using R = PropertyStatsTrackedReason;
  S s;
  s.segment_id = kSegment;
  s.build_kind = PlannerStatsBuildKind::Compaction;
  s.declaration_fingerprint = 0xabcdef0123456789ULL;
  s.declared_indexes = {declared(3, T::NodeProperty, K::Equality, 1, "name"),
                        declared(5, T::NodeProperty, K::Range, 1, "age"),
                        declared(7, T::EdgeProperty, K::Range, 2, "age")};
  s.node_count = kNodes;
  s.edge_count = kEdges;
  s.general_property_sampled_node_count = 200;
  s.general_property_sampled_raw_bytes = 123456;
  s.general_property_budget_exhausted = true;
  s.node_label_stats = {{1, 300, 1, 70000, -5, 1700000000000}, {2, 10, 5, 9, {}, {}}};
  s.timestamp_stats = {{1, 300, -5, 1700000000000, {{-5, 300}}}, {2, 10, 7, 9, {{7, 4}, {9, 6}}}};
  s.property_stats = {
      {1, "k", R::DeclaredEquality, 0, 0, {}, 0, {}, {}, {}},
      {1, "age", R::DeclaredRange, 200, 10, {10, 0, 150, 20, 20, 0, 0, 0, 0}, 50, {},
       {{9, 30}, {11, 30}, {2, 5}},
       {{190, key_of(0x81), key_of(0x82), {{key_of(0x81), 100}, {key_of(0x82), 90}}}}},
      {2, "tag", R::GeneralTopProperty, 10, 0, {0, 0, 0, 0, 0, 10, 0, 0, 0}, {}, 4, {{5, 1}},
       {{0, {}, {}, {}}}},
  };
  s.equality_index_stats = {{3, 1, "name", 250, 100, 40, {{1, 40}, {2, 40}}, true}};
  s.range_index_stats = {
      {5, 1, "age", 190, key_of(0x81), key_of(0x82), {{key_of(0x81), 100}, {key_of(0x82), 90}}, true},
      {7, 2, "age", 4, key_of(0x10), key_of(0x20), {}, false}};
  using D = PlannerStatsDirection;
  s.adjacency_stats = {{D::Outgoing, {}, 3, 5, 1, 3, 1, 3, 3, {}},
                       {D::Outgoing, 2, 2, 4, 1, 3, 1, 3, 3, {{70000, 3}, {8, 1}}},
                       {D::Incoming, {}, 5, 5, 1, 1, 1, 1, 1, {{9, 1}}}};
  s.node_id_sample = {1, 5, 5, 70000};
  return s;
}

ByteBuffer payload_of(const S& s) {
  ByteBuffer out;
  append_planner_stats_payload(out, s);
  return out;
}

std::string hex_str(std::string_view text) {
  ByteBuffer out;
  msgpack::write_str(out, text);
  return to_hex(out);
}

std::string ascii_hex(std::string_view text) {
  return to_hex(ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string repeat(std::string_view hex, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += hex;
  return out;
}

TEST(PlannerStatsCodec, FullRecordRoundTripsThroughTheSidecar) {
  const S original = full_stats();
  const ByteBuffer bytes = serialize_planner_stats_sidecar(original);
  const PlannerStatsLoad load = read_planner_stats_sidecar(bytes, kSegment, kNodes, kEdges);
  ASSERT_EQ(load.kind, PlannerStatsLoad::Kind::Loaded) << load.reason;
  EXPECT_EQ(*load.stats, original);
  EXPECT_EQ(serialize_planner_stats_sidecar(*load.stats), bytes);

  // Envelope: magic, version, payload length, CRC, reserved, little-endian.
  const ByteBuffer payload = payload_of(original);
  ASSERT_EQ(bytes.size(), 28 + payload.size());
  EXPECT_EQ(to_hex(ByteSpan(bytes).first(12)), "51565053543031" "00" "02000000");
  EXPECT_EQ(get_le<uint64_t>(bytes.data() + 12), payload.size());
  EXPECT_EQ(get_le<uint32_t>(bytes.data() + 20), crc32(payload));
  EXPECT_EQ(get_le<uint32_t>(bytes.data() + 24), 0u);

  // The wire forms of single records, as they appear inside the payload.
  const std::string hex = to_hex(payload);
  EXPECT_EQ(hex.substr(0, 6), "dc0014");
  const std::vector<std::string> pieces = {
      "92fbcd012c",                                   // TimestampBucket -5, 300
      "92ce0001117003",                               // NodeFanoutFrequency 70000, 3
      "9507ac" + ascii_hex("EdgeProperty") + "a5" + ascii_hex("Range") + "02a3" + ascii_hex("age"),
      "dc0018cc81" + repeat("00", 23),                // key24
      "cf0000018bcfe56800",                           // 1700000000000
      "9aa8" + ascii_hex("Outgoing") + "c00305010301030390",
      "9a01a16bb0" + ascii_hex("DeclaredEquality") + "0000" "99" + repeat("00", 9) + "00c09090",
  };
  for (const std::string& piece : pieces) {
    EXPECT_NE(hex.find(piece), std::string::npos) << piece;
  }
}

TEST(PlannerStatsCodec, EmptySegmentPayloadBytes) {
  S s;
  s.segment_id = 1;
  EXPECT_EQ(to_hex(payload_of(s)),
            "dc0014" "02" "01" "a5" + ascii_hex("Flush") + "00" "00" "90" "00" "00" "c2c2" "00" "00"
            "c2" + repeat("90", 7));
  EXPECT_TRUE(validate_planner_stats(s, 1, 0, 0));
}

// --- envelope ---

struct EnvelopeCase {
  const char* name;
  std::function<ByteBuffer(ByteBuffer)> make;  // from a valid sidecar
  const char* reason;                          // nullptr: Absent
};

TEST(PlannerStatsCodec, EnvelopeChecksInOrder) {
  const ByteBuffer valid = serialize_planner_stats_sidecar(full_stats());
  const uint64_t payload = valid.size() - 28;
  const auto poke32 = [](ByteBuffer b, size_t at, uint32_t v) {
    put_le<uint32_t>(b.data() + at, v);
    return b;
  };
  const std::string mismatch = fmt::format(
      "planner stats payload length mismatch: header={}, actual={}", payload + 1, payload);
  const std::vector<EnvelopeCase> cases = {
      {"empty", [](ByteBuffer) { return ByteBuffer{}; }, nullptr},
      {"above cap", [](ByteBuffer) { return ByteBuffer(kPlannerStatsHardCapBytes + 1); },
       "planner stats sidecar exceeds hard cap: 67108865 bytes"},
      {"at cap", [](ByteBuffer) { return ByteBuffer(kPlannerStatsHardCapBytes); },
       "planner stats sidecar has bad magic"},
      {"27 bytes", [](ByteBuffer b) { b.resize(27); return b; },
       "planner stats sidecar is shorter than envelope"},
      {"eighth magic byte", [](ByteBuffer b) { b[7] = '1'; return b; },
       "planner stats sidecar has bad magic"},
      {"version", [&](ByteBuffer b) { return poke32(std::move(b), 8, 3); },
       "unsupported planner stats version 3"},
      {"length", [&](ByteBuffer b) { put_le<uint64_t>(b.data() + 12, payload + 1); return b; },
       mismatch.c_str()},
      {"reserved before crc",
       [&](ByteBuffer b) { return poke32(poke32(std::move(b), 24, 1), 20, 0); },
       "planner stats sidecar reserved field is nonzero"},
      {"crc", [](ByteBuffer b) { b.back() ^= 1; return b; }, "planner stats payload crc mismatch"},
      {"envelope only",
       [](ByteBuffer b) {
         b.resize(28);
         put_le<uint64_t>(b.data() + 12, 0);
         put_le<uint32_t>(b.data() + 20, 0);
         return b;
       },
       "IO error while reading marker: failed to fill whole buffer"},
  };
  for (const EnvelopeCase& c : cases) {
    const ByteBuffer bytes = c.make(valid);
    const PlannerStatsLoad load = read_planner_stats_sidecar(bytes, kSegment, kNodes, kEdges);
    if (c.reason == nullptr) {
      EXPECT_EQ(load.kind, PlannerStatsLoad::Kind::Absent) << c.name;
    } else {
      EXPECT_EQ(load.kind, PlannerStatsLoad::Kind::Invalid) << c.name;
      EXPECT_EQ(load.reason, c.reason) << c.name;
    }
  }
  // A decoded record that fails validation is refused with the validator's text.
  const PlannerStatsLoad other = read_planner_stats_sidecar(valid, kSegment + 1, kNodes, kEdges);
  EXPECT_EQ(other.reason, "planner stats segment id mismatch: expected 43, got 42");
}

// --- decoding ---

std::string rec(const std::vector<std::string>& fields) {
  std::string out;
  if (fields.size() < 16) {
    out = fmt::format("{:02x}", 0x90 + fields.size());
  } else {
    out = fmt::format("dc{:04x}", fields.size());
  }
  for (const std::string& f : fields) out += f;
  return out;
}

std::vector<std::string> with(std::vector<std::string> fields, size_t i, std::string hex) {
  fields[i] = std::move(hex);
  return fields;
}

std::vector<std::string> without_last(std::vector<std::string> fields) {
  fields.pop_back();
  return fields;
}

const std::vector<std::string> kTop = {"02", "01", hex_str("Flush"), "00", "00", "90", "00", "00",
                                       "c2", "c2", "00", "00", "c2", "90", "90", "90", "90", "90",
                                       "90", "90"};
const std::vector<std::string> kFingerprint = {"07", hex_str("EdgeProperty"), hex_str("Range"),
                                               "02", hex_str("age")};
const std::vector<std::string> kLabel = {"01", "01", "c0", "c0", "c0", "c0"};
const std::vector<std::string> kProperty = {"01", "a16b", hex_str("DeclaredEquality"), "00", "00",
                                            "99" + repeat("00", 9), "00", "c0", "90", "90"};
const std::vector<std::string> kRange = {"07", "02", hex_str("age"), "00", "c0", "c0", "90", "c2"};
const std::vector<std::string> kAdjacency = {hex_str("Outgoing"), "c0", "03", "05", "01",
                                             "03",                "01", "03", "03", "90"};

// The top-level record with field i replaced.
std::string top(size_t i, const std::string& hex) { return rec(with(kTop, i, hex)); }
// The first n fields of the top-level record, and nothing after them.
std::string top_prefix(size_t n) {
  std::string out = "dc0014";
  for (size_t i = 0; i < n; ++i) out += kTop[i];
  return out;
}
std::string one(const std::string& hex) { return "91" + hex; }
std::string property_with(size_t i, const std::string& hex) {
  return top(15, one(rec(with(kProperty, i, hex))));
}
std::string range_with(size_t i, const std::string& hex) {
  return top(17, one(rec(with(kRange, i, hex))));
}
std::string bucket_list(const std::string& bucket) { return range_with(6, one(bucket)); }
std::string nested_arrays(size_t n) { return repeat("91", n) + "c0"; }

// The top-level record as a map keyed by name (or by position for odd fields), fields in
// reverse order, after the given extra entries.
std::string top_as_map(const std::string& extra_entries, size_t extra_count,
                       bool odd_by_position = false) {
  static constexpr std::string_view kNames[] = {
      "format_version", "segment_id", "build_kind", "built_at_ms", "declaration_fingerprint",
      "declared_indexes", "node_count", "edge_count", "truncated",
      "general_property_stats_complete", "general_property_sampled_node_count",
      "general_property_sampled_raw_bytes", "general_property_budget_exhausted",
      "node_label_stats", "timestamp_stats", "property_stats", "equality_index_stats",
      "range_index_stats", "adjacency_stats", "node_id_sample"};
  std::string out = fmt::format("de{:04x}", 20 + extra_count) + extra_entries;
  for (size_t i = 20; i-- > 0;) {
    out += (odd_by_position && i % 2 == 1 ? fmt::format("{:02x}", i) : hex_str(kNames[i])) + kTop[i];
  }
  return out;
}

struct DecodeFailure {
  std::string payload;
  std::string text;
};

TEST(PlannerStatsDecode, RefusalsCarryTheirExactTexts) {
  const std::string struct_len = "expected struct SegmentPlannerStatsV1 with 20 elements";
  const std::vector<DecodeFailure> cases = {
      // shape of the top-level record
      {"", "IO error while reading marker: failed to fill whole buffer"},
      {"c0", "invalid type: unit value, expected struct SegmentPlannerStatsV1"},
      {"a161", "invalid type: string \"a\", expected struct SegmentPlannerStatsV1"},
      {"c1", "wrong msgpack marker Reserved"},
      {"c4050102030405", "invalid type: integer `3`, expected enum PlannerStatsBuildKind"},
      {"c4020102", "invalid length 2, " + struct_len},
      {"90", "invalid length 0, " + struct_len},
      {rec(without_last(kTop)), "invalid length 19, " + struct_len},
      {rec(kTop).replace(0, 6, "dc0015") + "00", "array had incorrect length, expected 20"},
      {"80", "missing field `format_version`"},
      {"82" + hex_str("segment_id") + "01" + hex_str("segment_id") + "01",
       "duplicate field `segment_id`"},
      {"82" + hex_str("segment_id") + "01" + "01" + "01", "duplicate field `segment_id`"},
      {"81d00101", "invalid type: integer `1`, expected field identifier"},
      {top_as_map(hex_str("extra") + nested_arrays(1023), 1), "depth limit exceeded"},
      // truncation
      {top_prefix(2), "IO error while reading marker: failed to fill whole buffer"},
      {"dc0014cd00", "IO error while reading data: failed to fill whole buffer"},
      {top_prefix(15) + "919a01a56b", "IO error while reading data: unexpected end of file"},
      // integers, booleans
      {top(0, "ff"), "invalid value: integer `-1`, expected u32"},
      {top(0, "cf0000000100000000"), "invalid value: integer `4294967296`, expected u32"},
      {top(0, "c0"), "invalid type: unit value, expected u32"},
      {top(0, "cb3ff0000000000000"), "invalid type: floating point `1.0`, expected u32"},
      {top(0, "a131"), "wrong msgpack marker FixStr(1)"},
      {top(3, "cf8000000000000000"), "invalid value: integer `9223372036854775808`, expected i64"},
      {top(8, "01"), "invalid type: integer `1`, expected a boolean"},
      {top(8, "90"), "wrong msgpack marker FixArray(0)"},
      // variants
      {top(2, "03"), "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {top(2, hex_str("compaction")),
       "unknown variant `compaction`, expected one of `Flush`, `Compaction`, `SecondaryIndexRefresh`"},
      {top(2, "81" + hex_str("Flush") + "00"), "wrong msgpack marker FixPos(0)"},
      {top(2, "d001"), "invalid type: integer `1`, expected variant identifier"},
      {top(2, "82" + hex_str("Flush") + "c0" + hex_str("Flush") + "c0"),
       "array had incorrect length, expected 2"},
      {top(5, one(rec(with(kFingerprint, 2, hex_str("Hash"))))),
       "unknown variant `Hash`, expected `Equality` or `Range`"},
      {top(5, one(rec(with(kFingerprint, 1, "02")))),
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {property_with(2, "04"), "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {top(18, one(rec(with(kAdjacency, 0, hex_str("outgoing"))))),
       "unknown variant `outgoing`, expected `Outgoing` or `Incoming`"},
      // records and lists
      {top(5, "c40107"), "invalid type: integer `7`, expected struct DeclaredIndexStatsFingerprint"},
      {top(5, one("9107")),
       "invalid length 2, expected struct DeclaredIndexStatsFingerprint with 5 elements"},
      {top(13, one("920101")), "invalid length 2, expected struct NodeLabelPlannerStats with 6 elements"},
      {top(13, one(rec(with(kLabel, 0, "cf0000000100000000")))),
       "invalid value: integer `4294967296`, expected u32"},
      {top(13, one("81" + hex_str("label_id") + "01")), "missing field `node_count`"},
      {top(13, one("c403010203")), "invalid type: integer `3`, expected option"},
      {top(13, "80"), "invalid type: map, expected a sequence"},
      {top(13, "a178"), "invalid type: string \"x\", expected a sequence"},
      {top(14, one("9501010000" + one("9105"))),
       "invalid length 1, expected struct TimestampBucket with 2 elements"},
      {top(14, one("9501010000" + one("93050101"))), "array had incorrect length, expected 2"},
      {top(14, one("9501010000" + one("81" + hex_str("upper_ms") + "0a"))), "missing field `count`"},
      {top(14, one("9501010000" + one("82" + hex_str("upper_ms") + "0a" + hex_str("upper_ms") + "0a"))),
       "duplicate field `upper_ms`"},
      {top(15, one(rec(without_last(kProperty)))),
       "invalid length 9, expected struct PropertyPlannerStats with 10 elements"},
      {property_with(1, "a2fffe"),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {property_with(1, "c402fffe"), "invalid value: byte array, expected a string"},
      {property_with(5, "c408" + repeat("01", 8)),
       "invalid length 8, expected struct ValueKindCounts with 9 elements"},
      {property_with(9, one("c4020507")), "invalid type: integer `7`, expected option"},
      {property_with(9, "c40107"), "invalid type: integer `7`, expected struct RangeValueSummary"},
      {property_with(9, one("93" "00c0c0")),
       "invalid length 3, expected struct RangeValueSummary with 4 elements"},
      {top(16, one("c40507020304")), "invalid type: integer `3`, expected a string"},
      {top(18, one(rec(without_last(kAdjacency)))),
       "invalid length 9, expected struct AdjacencyPlannerStats with 10 elements"},
      {top(17, one(rec(without_last(kRange)))),
       "invalid length 7, expected struct RangeIndexPlannerStats with 8 elements"},
      {top(17, one(rec(kRange).replace(0, 2, "99") + "00")), "array had incorrect length, expected 8"},
      {top(17, one("81ff00")), "invalid type: integer `-1`, expected field identifier"},
      {top(17, one("87" + hex_str("index_id") + "07" + hex_str("target_label_id") + "02" +
                   hex_str("prop_key") + hex_str("age") + hex_str("total_entries") + "00" +
                   hex_str("sidecar_present_at_build") + "c2" + hex_str("extra") + "c0" + "09c0")),
       "missing field `buckets`"},
      // keys
      {range_with(4, "c417" + repeat("00", 23)), "invalid length 23, expected an array of length 24"},
      {range_with(4, "dc0017" + repeat("00", 23)), "invalid length 23, expected an array of length 24"},
      {range_with(4, "dc0019" + repeat("00", 25)), "array had incorrect length, expected 24"},
      {range_with(4, "dc0018cd0100" + repeat("00", 23)), "invalid value: integer `256`, expected u8"},
      {range_with(4, "dc0018ff" + repeat("00", 23)), "invalid value: integer `-1`, expected u8"},
      {range_with(4, "dc0018a131" + repeat("00", 23)), "wrong msgpack marker FixStr(1)"},
      {range_with(4, "80"), "invalid type: map, expected an array of length 24"},
      {bucket_list("92c000"), "invalid type: unit value, expected an array of length 24"},
      {bucket_list("c40101"), "invalid type: integer `1`, expected an array of length 24"},
  };
  for (const DecodeFailure& c : cases) {
    const ByteBuffer bytes = from_hex(c.payload);
    try {
      decode_planner_stats_payload(bytes);
      ADD_FAILURE() << "decoded: " << c.payload;
    } catch (const MsgpackError& e) {
      EXPECT_EQ(e.what(), c.text) << c.payload;
    }
  }
}

struct DecodeAccept {
  const char* name;
  std::string payload;
  std::function<bool(const S&)> check;
};

TEST(PlannerStatsDecode, AcceptsTheOtherFormsOfTheSameData) {
  S minimal;
  minimal.segment_id = 1;
  const auto is_minimal = [minimal](const S& s) { return s == minimal; };
  const auto compaction = [](const S& s) { return s.build_kind == PlannerStatsBuildKind::Compaction; };
  const auto first_bucket = [](const S& s) { return s.timestamp_stats.at(0).buckets.at(0); };
  PlannerStatsKey counting;
  for (uint8_t i = 0; i < 24; ++i) counting.bytes[i] = i;
  const std::string counting_bytes = to_hex(counting.bytes);
  const auto min_key_is_counting = [counting](const S& s) {
    return s.range_index_stats.at(0).min_key == counting;
  };
  const std::vector<DecodeAccept> cases = {
      {"map by name with unknown keys", top_as_map(hex_str("extra") + "9181c0c0" + "14" "c3", 2),
       is_minimal},
      {"map skips 1022 nested arrays", top_as_map(hex_str("extra") + nested_arrays(1022), 1), is_minimal},
      {"map by position and name", top_as_map("", 0, /*odd_by_position=*/true), is_minimal},
      {"trailing bytes", rec(kTop) + "c1c1", is_minimal},
      {"variant by name", top(2, hex_str("Compaction")), compaction},
      {"variant by position", top(2, "01"), compaction},
      {"variant by uint 64", top(2, "cf0000000000000001"), compaction},
      {"variant as one-entry map", top(2, "81" + hex_str("Compaction") + "c0"), compaction},
      {"variant position as one-entry map", top(2, "8101c0"), compaction},
      {"i64 from int 8", top(3, "d0fb"), [](const S& s) { return s.built_at_ms == -5; }},
      {"u32 from int 64", top(0, "d30000000000000002"), [](const S& s) { return s.format_version == 2; }},
      {"sample as bin", top(19, "c403050607"),
       [](const S& s) { return s.node_id_sample == std::vector<uint64_t>{5, 6, 7}; }},
      {"record list as empty bin", top(13, "c400"), is_minimal},
      {"fingerprint map without target",
       top(5, one("84" + hex_str("index_id") + "07" + hex_str("kind") + hex_str("Range") +
                  hex_str("target_label_id") + "02" + hex_str("prop_key") + "c403616765")),
       [](const S& s) {
         const DeclaredIndexStatsFingerprint& d = s.declared_indexes.at(0);
         return d.target == 0 && d.kind == 1 && d.prop_key == "age";
       }},
      {"bucket as map in key order count, upper_ms",
       top(14, one("9501010000" + one("82" + hex_str("count") + "05" + hex_str("upper_ms") + "0a"))),
       [&](const S& s) { return first_bucket(s) == TimestampBucket{10, 5}; }},
      {"bucket as map by position", top(14, one("9501010000" + one("820105000a"))),
       [&](const S& s) { return first_bucket(s) == TimestampBucket{10, 5}; }},
      {"bucket as bin", top(14, one("9501010000" + one("c4030a05ff"))),
       [&](const S& s) { return first_bucket(s) == TimestampBucket{10, 5}; }},
      {"label map leaves bounds absent", top(13, one("82" + hex_str("label_id") + "01" + hex_str("node_count") + "02")),
       [](const S& s) { return s.node_label_stats.at(0) == NodeLabelPlannerStats{1, 2, {}, {}, {}, {}}; }},
      {"kind counts as bin", property_with(5, "c409010203040506070809"),
       [](const S& s) {
         return s.property_stats.at(0).value_kind_counts == ValueKindCounts{1, 2, 3, 4, 5, 6, 7, 8, 9};
       }},
      {"hub as bin", top(18, one(rec(with(kAdjacency, 9, one("c4020703"))))),
       [](const S& s) { return s.adjacency_stats.at(0).top_hubs.at(0) == NodeFanoutFrequency{7, 3}; }},
      {"reason by position", property_with(2, "02"),
       [](const S& s) {
         return s.property_stats.at(0).tracked_reason == PropertyStatsTrackedReason::DeclaredEqualityAndRange;
       }},
      {"key as bin of 24", range_with(4, "c418" + counting_bytes), min_key_is_counting},
      {"key as bin of 30", range_with(4, "c41e" + counting_bytes + "ffffffffffff"), min_key_is_counting},
      {"key as array", range_with(4, "dc0018" + [&] {
         std::string out;
         for (uint8_t b : counting.bytes) out += fmt::format("{:02x}", b);
         return out;
       }()), min_key_is_counting},
      {"summary map without keys", property_with(9, one("82" + hex_str("count") + "03" + hex_str("buckets") + "90")),
       [](const S& s) {
         const RangeValueSummary& r = s.property_stats.at(0).numeric_summaries.at(0);
         return r.count == 3 && !r.min_key && !r.max_key;
       }},
  };
  for (const DecodeAccept& c : cases) {
    const ByteBuffer bytes = from_hex(c.payload);
    try {
      EXPECT_TRUE(c.check(decode_planner_stats_payload(bytes))) << c.name;
    } catch (const MsgpackError& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
  }
}

// --- validation ---

struct Expect {
  uint64_t segment_id = kSegment;
  uint64_t node_count = kNodes;
  uint64_t edge_count = kEdges;
};

struct ValidationCase {
  std::function<void(S&, Expect&)> mutate;
  const char* text;  // nullptr: passes
};

TEST(PlannerStatsValidate, EachRuleWithItsText) {
  using D = PlannerStatsDirection;
  const auto top_values = [](size_t n) {
    std::vector<ValueFrequency> out;
    for (size_t i = 0; i < n; ++i) out.push_back({i, 1});
    return out;
  };
  // Labels 3 to 11, the last with `last` nodes: 300 + 10 + 8 * 300 + last in all.
  const auto add_labels = [](S& s, uint64_t last) {
    for (uint32_t l = 3; l <= 10; ++l) s.node_label_stats.push_back({l, 300, {}, {}, {}, {}});
    s.node_label_stats.push_back({11, last, {}, {}, {}, {}});
  };
  const std::vector<ValidationCase> cases = {
      // header and sampling
      {[](S& s, Expect&) { s.format_version = 3; }, "planner stats payload version mismatch: 3"},
      {[](S& s, Expect&) { s.segment_id = 9; s.node_count = 1; },
       "planner stats segment id mismatch: expected 42, got 9"},
      {[](S& s, Expect&) { s.node_count = 301; }, "planner stats node count mismatch: expected 300, got 301"},
      {[](S& s, Expect&) { s.edge_count = 6; }, "planner stats edge count mismatch: expected 5, got 6"},
      {[](S& s, Expect&) { s.general_property_sampled_node_count = 301; },
       "planner stats sampled node count exceeds node count"},
      {[](S& s, Expect&) { s.general_property_stats_complete = true; },
       "planner stats complete property section has partial sample count"},
      {[](S& s, Expect&) { s.general_property_stats_complete = true; s.general_property_sampled_node_count = 300; },
       nullptr},
      {[](S& s, Expect&) { s.node_id_sample.assign(1025, 1); }, "planner stats node id sample exceeds allowed size"},
      {[](S& s, Expect& e) { s = S{}; s.segment_id = kSegment; e = {kSegment, 0, 0}; s.node_id_sample = {1}; },
       "planner stats node id sample exceeds allowed size"},
      {[](S& s, Expect&) { s.node_id_sample = {5, 1}; }, "planner stats node id sample is not sorted"},
      // node labels
      {[](S& s, Expect&) { s.node_label_stats[1].node_count = 0; }, "planner stats label 2 has zero node count"},
      {[](S& s, Expect&) { s.node_label_stats[1].node_count = 301; },
       "planner stats label 2 node count 301 exceeds segment node count 300"},
      {[](S& s, Expect&) { s.node_label_stats[1].label_id = 1; }, "planner stats label 1 appears more than once"},
      {[](S& s, Expect&) { s.node_label_stats[1].max_node_id.reset(); },
       "planner stats node label id bounds are inconsistent"},
      {[](S& s, Expect&) { s.node_label_stats[0].min_updated_at_ms = 1700000000001; },
       "planner stats node label updated-at bounds are inconsistent"},
      {[](S& s, Expect&) { s.node_label_stats.pop_back(); s.node_label_stats[0].node_count = 299; },
       "planner stats label counts sum to 299, expected 300 for single-label stats"},
      {[](S& s, Expect&) { s.node_label_stats[0].node_count = 200; },
       "planner stats label counts sum to 210, expected between 300 and 3000"},
      {[&](S& s, Expect&) { add_labels(s, 290); }, nullptr},
      {[&](S& s, Expect&) { add_labels(s, 291); },
       "planner stats label counts sum to 3001, expected between 300 and 3000"},
      {[](S& s, Expect& e) {
         s = S{};
         s.segment_id = kSegment;
         s.node_count = UINT64_MAX / 10 + 1;
         s.node_label_stats = {{1, s.node_count, {}, {}, {}, {}}};
         e = {kSegment, s.node_count, 0};
       }, "planner stats label count bound overflow"},
      // timestamps
      {[](S& s, Expect&) { s.timestamp_stats[1].label_id = 3; },
       "planner stats timestamp section references unknown label 3"},
      {[](S& s, Expect&) { s.timestamp_stats[1] = s.timestamp_stats[0]; },
       "planner stats timestamp section repeats label 1"},
      {[](S& s, Expect&) { s.timestamp_stats[1].count = 11; },
       "planner stats timestamp count for label 2 is 11, expected 10"},
      {[](S& s, Expect&) { s.timestamp_stats[1].min_ms = 10; }, "planner stats timestamp bounds are reversed"},
      {[](S& s, Expect&) { s.timestamp_stats[1].buckets.clear(); },
       "planner stats timestamp summary has no buckets"},
      {[](S& s, Expect&) { std::swap(s.timestamp_stats[1].buckets[0].upper_ms, s.timestamp_stats[1].buckets[1].upper_ms); },
       "planner stats timestamp buckets are not sorted"},
      {[](S& s, Expect&) { s.timestamp_stats[1].buckets[1].count = 5; },
       "planner stats timestamp buckets sum to 9, expected 10"},
      {[](S& s, Expect&) { s.timestamp_stats[1].buckets = {{7, UINT64_MAX}, {9, 1}}; },
       "planner stats timestamp bucket counts overflow"},
      {[](S& s, Expect&) { s.timestamp_stats[1].buckets = {{9, 4}, {9, 6}}; }, nullptr},
      {[](S& s, Expect&) { s.timestamp_stats.pop_back(); }, nullptr},
      // properties
      {[](S& s, Expect&) { s.property_stats[1].label_id = 3; },
       "planner stats property age references unknown label 3"},
      {[](S& s, Expect&) { s.property_stats[1].prop_key = "k"; s.property_stats[1].tracked_reason =
           PropertyStatsTrackedReason::GeneralTopProperty; },
       "planner stats property k for label 1 appears more than once"},
      {[](S& s, Expect&) { s.property_stats[2].present_count = 11; },
       "planner stats property tag present count exceeds label count"},
      {[](S& s, Expect&) { s.property_stats[2].null_count = 11; s.property_stats[2].present_count = 10; },
       "planner stats property tag null count exceeds present count"},
      {[](S& s, Expect&) { s.property_stats[1].value_kind_counts.null_count = 11; },
       "planner stats property age null kind count mismatch"},
      {[](S& s, Expect&) { s.property_stats[1].value_kind_counts.map_count = UINT64_MAX; },
       "planner stats value kind counts overflow"},
      {[](S& s, Expect&) { s.property_stats[1].value_kind_counts.map_count = 1; },
       "planner stats property age value-kind counts sum to 201, expected 200"},
      {[](S& s, Expect&) { s.property_stats[1].exact_distinct_count = 201; },
       "planner stats property age exact distinct count exceeds present count"},
      {[](S& s, Expect&) { s.property_stats[2].distinct_lower_bound = 11; },
       "planner stats property tag distinct lower bound exceeds present count"},
      {[&](S& s, Expect&) { s.property_stats[1].top_values = top_values(33); },
       "planner stats property top values exceed cap"},
      {[&](S& s, Expect&) { s.property_stats[1].top_values = top_values(32); }, nullptr},
      {[](S& s, Expect&) { std::swap(s.property_stats[1].top_values[0], s.property_stats[1].top_values[1]); },
       "planner stats property top values are not deterministically sorted"},
      {[](S& s, Expect&) { s.property_stats[1].top_values[2].count = 30; s.property_stats[1].top_values[2].value_hash = 11; },
       nullptr},
      {[](S& s, Expect&) { s.property_stats[1].top_values = {{1, 150}, {2, 60}}; },
       "planner stats property top values sum to 210, exceeds 200"},
      {[](S& s, Expect&) { s.property_stats[1].top_values = {{1, UINT64_MAX}, {2, 1}}; },
       "planner stats property top values overflow"},
      {[](S& s, Expect&) { s.property_stats[1].numeric_summaries[0].count = 201; },
       "planner stats property age numeric summary exceeds present count"},
      {[](S& s, Expect&) { s.property_stats[2].numeric_summaries[0].max_key = key_of(1); },
       "planner stats property numeric bounds are inconsistent"},
      {[](S& s, Expect&) { std::swap(s.property_stats[1].numeric_summaries[0].min_key,
                                     s.property_stats[1].numeric_summaries[0].max_key); },
       "planner stats property numeric bounds are inconsistent"},
      {[](S& s, Expect&) { std::swap(s.property_stats[1].numeric_summaries[0].buckets[0].upper_key,
                                     s.property_stats[1].numeric_summaries[0].buckets[1].upper_key); },
       "planner stats range buckets are not sorted"},
      {[](S& s, Expect&) { s.property_stats[1].numeric_summaries[0].count = 10;
                           s.property_stats[1].numeric_summaries[0].buckets = {{key_of(1), 9}}; },
       "planner stats range buckets sum to 9, expected 10"},
      {[](S& s, Expect&) { s.property_stats[1].numeric_summaries[0].buckets = {{key_of(1), UINT64_MAX}, {key_of(1), 1}}; },
       "planner stats range bucket counts overflow"},
      {[](S& s, Expect&) { s.property_stats[1].numeric_summaries[0].buckets.clear(); }, nullptr},
      // index statistics
      {[](S& s, Expect&) { s.declared_indexes[2].index_id = 3; }, "planner stats declaration 3 appears more than once"},
      {[](S& s, Expect&) { s.equality_index_stats[0].index_id = 4; }, "planner stats equality index 4 has no declaration"},
      {[](S& s, Expect&) { s.equality_index_stats[0].index_id = 5; s.equality_index_stats[0].prop_key = "age"; },
       "planner stats equality index 5 declaration mismatch"},
      {[](S& s, Expect&) { s.equality_index_stats[0].prop_key = "Name"; }, "planner stats equality index 3 declaration mismatch"},
      {[](S& s, Expect&) { s.equality_index_stats.push_back(s.equality_index_stats[0]); },
       "planner stats equality index 3 appears more than once"},
      {[](S& s, Expect&) { s.equality_index_stats[0].total_postings = 301; },
       "planner stats equality index 3 postings exceed target count"},
      {[](S& s, Expect&) {
         s.declared_indexes.push_back(declared(9, PlannerStatsDeclaredIndexTarget::EdgeProperty,
                                               PlannerStatsDeclaredIndexKind::Equality, 4, "w"));
         s.equality_index_stats.push_back({9, 4, "w", 1, 1, 1, {}, true});
       }, "planner stats equality index 9 postings exceed target count"},
      {[](S& s, Expect&) { s.equality_index_stats[0].value_group_count = 251; },
       "planner stats equality index 3 group count exceeds postings"},
      {[](S& s, Expect&) { s.equality_index_stats[0].max_group_postings = 251; },
       "planner stats equality index 3 max group exceeds postings"},
      {[](S& s, Expect&) { s.equality_index_stats[0].top_value_hashes = {{2, 40}, {1, 40}}; },
       "planner stats equality heavy hitters are not deterministically sorted"},
      {[](S& s, Expect&) { s.range_index_stats[0].index_id = 6; }, "planner stats range index 6 has no declaration"},
      {[](S& s, Expect&) { s.range_index_stats[0].index_id = 3; s.range_index_stats[0].prop_key = "name"; },
       "planner stats range index 3 declaration mismatch"},
      {[](S& s, Expect&) { s.range_index_stats[1].target_label_id = 1; }, "planner stats range index 7 declaration mismatch"},
      {[](S& s, Expect&) { s.range_index_stats.push_back(s.range_index_stats[1]); },
       "planner stats range index 7 appears more than once"},
      {[](S& s, Expect&) { s.range_index_stats[1].total_entries = 5; },
       "planner stats range index 7 entries exceed target count"},
      {[](S& s, Expect&) { s.range_index_stats[1].min_key.reset(); }, "planner stats range index bounds are inconsistent"},
      {[](S& s, Expect&) { s.range_index_stats[0].buckets[1].count = 89; },
       "planner stats range buckets sum to 189, expected 190"},
      // adjacency
      {[](S& s, Expect&) { s.adjacency_stats.push_back(s.adjacency_stats[0]); },
       "planner stats adjacency section repeats a direction/type"},
      {[](S& s, Expect&) { s.adjacency_stats[1].source_node_count = 0; },
       "planner stats adjacency section has empty counts"},
      {[](S& s, Expect&) { s.adjacency_stats[1].source_node_count = 5; },
       "planner stats adjacency source count exceeds total edge count"},
      {[](S& s, Expect&) { s.adjacency_stats[1].total_edges = 6; s.adjacency_stats[1].source_node_count = 1; },
       "planner stats adjacency total exceeds segment edge count"},
      {[](S& s, Expect&) { s.adjacency_stats[2].total_edges = 4; s.adjacency_stats[2].source_node_count = 4; },
       "planner stats global adjacency total does not match edge count"},
      {[](S& s, Expect&) { s.adjacency_stats[0].min_fanout = 0; }, "planner stats adjacency fanout summary is inconsistent"},
      {[](S& s, Expect&) { s.adjacency_stats[0].p90_fanout = 4; }, "planner stats adjacency fanout summary is inconsistent"},
      {[](S& s, Expect&) { s.adjacency_stats[0].p50_fanout = 3; s.adjacency_stats[0].p99_fanout = 1; }, nullptr},
      {[](S& s, Expect&) { s.adjacency_stats[1].top_hubs.push_back({9, 1}); },
       "planner stats adjacency hub sample exceeds source count"},
      {[](S& s, Expect&) { s.adjacency_stats[1].top_hubs[1].count = 0; }, "planner stats adjacency hub sample is inconsistent"},
      {[](S& s, Expect&) { s.adjacency_stats[1].top_hubs[0].count = 4; }, "planner stats adjacency hub sample is inconsistent"},
      {[](S& s, Expect&) { s.adjacency_stats.push_back({D::Incoming, 2, 1, 1, 1, 1, 1, 1, 1, {}}); }, nullptr},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    S s = full_stats();
    Expect e;
    cases[i].mutate(s, e);
    const StatsValidation result = validate_planner_stats(s, e.segment_id, e.node_count, e.edge_count);
    if (cases[i].text == nullptr) {
      EXPECT_TRUE(result) << "case " << i << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << "case " << i << " passed, expected " << cases[i].text;
      EXPECT_EQ(result.error(), cases[i].text) << "case " << i;
    }
  }
}

// --- size bound ---

TEST(PlannerStatsCodec, OversizedRecordShedsSectionsInOrderAndStaysValid) {
  using D = PlannerStatsDirection;
  S s = full_stats();
  // Labelled fan-out entries large enough that the record is still above the target once the
  // general properties and the hubs are gone, and fits once the adjacency statistics go.
  constexpr uint32_t kLabels = 300000;
  constexpr uint64_t kEdgeCount = uint64_t{1} << 40;
  constexpr uint32_t kFanout = 1u << 28;
  s.edge_count = kEdgeCount;
  s.adjacency_stats.clear();
  s.adjacency_stats.push_back({D::Outgoing, {}, 1, kEdgeCount, 1, kFanout, 1, 1, 1, {}});
  s.adjacency_stats.push_back({D::Incoming, {}, 1, kEdgeCount, 1, kFanout, 1, 1, 1, {}});
  for (uint32_t label = 2; label < 2 + kLabels; ++label) {
    s.adjacency_stats.push_back({D::Outgoing, label, uint64_t{1} << 33, uint64_t{1} << 34, kFanout,
                                 kFanout, kFanout, kFanout, kFanout, {{uint64_t{1} << 40, kFanout}}});
  }
  s.range_index_stats[1].total_entries = 1000;  // an edge-property index bounded by label 2's fan-out
  ASSERT_TRUE(validate_planner_stats(s, kSegment, kNodes, kEdgeCount));
  ASSERT_GT(serialize_planner_stats_sidecar(s).size(), kPlannerStatsTargetBytes);

  const std::optional<ByteBuffer> bytes = encode_planner_stats_payload(s);
  ASSERT_TRUE(bytes);
  EXPECT_LE(bytes->size(), kPlannerStatsTargetBytes);
  const PlannerStatsLoad load = read_planner_stats_sidecar(*bytes, kSegment, kNodes, kEdgeCount);
  ASSERT_EQ(load.kind, PlannerStatsLoad::Kind::Loaded) << load.reason;
  const S& r = *load.stats;

  S expected = full_stats();
  expected.edge_count = kEdgeCount;
  expected.truncated = true;
  std::erase_if(expected.property_stats, [](const PropertyPlannerStats& p) {
    return p.tracked_reason == PropertyStatsTrackedReason::GeneralTopProperty;
  });
  expected.adjacency_stats.clear();
  expected.range_index_stats.pop_back();  // index 7 is on an edge property
  // Frequency lists and range buckets come later in the order and are kept.
  EXPECT_EQ(r, expected);

  // Small records come back from the first encoding untouched.
  const S small = full_stats();
  EXPECT_EQ(encode_planner_stats_payload(small), serialize_planner_stats_sidecar(small));
}

}  // namespace
}  // namespace quarvelle
