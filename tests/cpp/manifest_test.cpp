// The manifest: its exact JSON text, what the decoder accepts and refuses, reading with
// fallback over the three copies, and writing with backup rotation (crash points included).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/engine_error.h"
#include "manifest/manifest_io.h"
#include "manifest/manifest_json.h"
#include "manifest/manifest_state.h"
#include "util/fs.h"

namespace quarvelle {
namespace {

namespace fs = std::filesystem;

// The encoder's output is compared with this byte for byte, so indentation, member order and the
// absence of a final newline all matter. Each array element takes its own line, token tables list
// their keys in sorted order, and an absent optional is written as null instead of being left out.
constexpr std::string_view kWorkedExampleText = R"json({
  "version": 1,
  "label_token_schema_version": 1,
  "node_label_tokens": {
    "Item": 1,
    "User": 2
  },
  "edge_label_tokens": {
    "rated": 1
  },
  "next_node_label_id": 3,
  "next_edge_label_id": 2,
  "segments": [
    {
      "id": 1,
      "node_count": 5,
      "edge_count": 4,
      "segment_format_version": 10,
      "segment_data_id": [
        171,
        16,
        5,
        3,
        4,
        5,
        6,
        7,
        8,
        9,
        10,
        11,
        12,
        13,
        14,
        15,
        16,
        17,
        18,
        19,
        20,
        21,
        22,
        23,
        24,
        25,
        26,
        27,
        28,
        29,
        30,
        255
      ]
    }
  ],
  "next_node_id": 6,
  "next_edge_id": 5,
  "dense_vector": {
    "dimension": 4,
    "metric": "Cosine",
    "hnsw": {
      "m": 16,
      "ef_construction": 200
    }
  },
  "prune_policies": {
    "stale": {
      "max_age_ms": 60000,
      "max_weight": null,
      "label": "User"
    }
  },
  "next_engine_seq": 12,
  "next_wal_generation_id": 3,
  "active_wal_generation_id": 2,
  "pending_flush_epochs": [
    {
      "epoch_id": 1,
      "wal_generation_id": 1,
      "state": "FrozenPendingFlush",
      "segment_id": null
    }
  ],
  "secondary_indexes": [
    {
      "index_id": 1,
      "target": {
        "NodeProperty": {
          "label_id": 2,
          "prop_key": "age"
        }
      },
      "kind": "Range",
      "state": "Ready",
      "last_error": null
    }
  ],
  "next_secondary_index_id": 2
})json";

// Empty maps and lists stay on one line as {} and []. The label, node, edge and index id counters
// start at 1, while the engine sequence and the WAL generations start at 0. The same text is also
// decoded, so it pins both directions.
constexpr std::string_view kFreshManifestText = R"json({
  "version": 1,
  "label_token_schema_version": 1,
  "node_label_tokens": {},
  "edge_label_tokens": {},
  "next_node_label_id": 1,
  "next_edge_label_id": 1,
  "segments": [],
  "next_node_id": 1,
  "next_edge_id": 1,
  "dense_vector": null,
  "prune_policies": {},
  "next_engine_seq": 0,
  "next_wal_generation_id": 0,
  "active_wal_generation_id": 0,
  "pending_flush_epochs": [],
  "secondary_indexes": [],
  "next_secondary_index_id": 1
})json";

// Builds the 32 bytes listed under segment_data_id in kWorkedExampleText. After the first three,
// bytes 3 to 30 hold their own index, so a swapped or shifted byte shows up in the comparison.
// Change this function and that text together.
std::array<uint8_t, 32> example_data_id() {
  std::array<uint8_t, 32> id{};
  id[0] = 171;
  id[1] = 16;
  id[2] = 5;
  for (size_t i = 3; i < 31; ++i) id[i] = static_cast<uint8_t>(i);
  id[31] = 255;
  return id;
}

// The database of the worked example: node labels Item and User, edge label rated, one segment,
// a dense configuration, one prune policy, one frozen memtable and one range index.
ManifestState worked_example() {
  // Values here must match kWorkedExampleText member for member. Several records are filled by
  // position, so reordering the fields of those structs would silently move values of compatible
  // types.
  ManifestState m;
  m.version = 1;
  m.label_token_schema_version = 1;
  // User is inserted before Item, yet the expected text lists Item first. The written order
  // therefore must not depend on the order of insertion.
  m.node_label_tokens = {{"User", 2}, {"Item", 1}};
  m.edge_label_tokens = {{"rated", 1}};
  m.next_node_label_id = 3;
  m.next_edge_label_id = 2;
  // The positions are id, node_count, edge_count, segment_format_version and segment_data_id.
  // Format 10 and a data id with a nonzero byte are what load_manifest accepts, as the cases in
  // ChecksAfterDecodingRefuseWithoutFallingBack show.
  m.segments.push_back({1, 5, 4, 10, example_data_id()});
  m.next_node_id = 6;
  m.next_edge_id = 5;
  m.dense_vector = DenseVectorConfig{4, DenseVectorMetric::Cosine, HnswConfig{16, 200}};
  // The order is max_age_ms, max_weight, label. The middle one is left empty so that the expected
  // text shows a null between two set members.
  m.prune_policies["stale"] = PrunePolicy{60000, std::nullopt, "User"};
  m.next_engine_seq = 12;
  m.next_wal_generation_id = 3;
  m.active_wal_generation_id = 2;
  // A frozen epoch has no segment yet, so segment_id is empty and must appear as null.
  m.pending_flush_epochs.push_back({1, 1, FlushEpochState::FrozenPendingFlush, std::nullopt});
  m.secondary_indexes.push_back({1,
                                 {SecondaryIndexTarget::Entity::NodeProperty, 2, "age"},
                                 SecondaryIndexKind::Range,
                                 SecondaryIndexState::Ready,
                                 std::nullopt});
  m.next_secondary_index_id = 2;
  return m;
}

// A manifest that uses every variant and the extremes of the number fields.
ManifestState varied_manifest() {
  // Starting from the worked example keeps its records in front, so each list below ends up with a
  // plain entry followed by extreme ones.
  ManifestState m = worked_example();
  m.version = 4294967295u;
  // The largest u64 has no exact double, so an encoder or decoder that passed integers through
  // floating point would change it.
  m.next_node_id = std::numeric_limits<uint64_t>::max();
  m.next_engine_seq = std::numeric_limits<uint64_t>::max() - 1;
  // The data id starts as all zeros and the next line sets its last byte. That byte is needed
  // because WrittenManifestReadsBackEqual sends this manifest through load_manifest, which refuses
  // a format 10 segment whose data id is entirely zero.
  m.segments.push_back({std::numeric_limits<uint64_t>::max(), 0, 7, 10, {}});
  m.segments.back().segment_data_id[31] = 1;
  m.dense_vector = DenseVectorConfig{1536, DenseVectorMetric::DotProduct, HnswConfig{65535, 0}};
  // The key mixes a quote, a backslash, a newline, a control byte, DEL, a slash and a two-byte
  // UTF-8 character, so map keys go through the same escaping as values. The smallest i64 is
  // paired with a weight that needs exponent notation.
  m.prune_policies["a \"quoted\" \\ name\n\x01\x7f/\xc3\xa9"] =
      PrunePolicy{std::numeric_limits<int64_t>::min(), 1.5e-7f, std::nullopt};
  // Negative zero compares equal to zero, so state equality cannot notice a lost sign.
  // RoundTripsEveryFieldAndExtreme therefore also searches the text for -0.0. The label holds a
  // three-byte and a four-byte UTF-8 character.
  m.prune_policies["weights"] = PrunePolicy{-1, -0.0f, "\xe2\x82\xac\xf0\x9f\x98\x80"};
  // The empty label is present, not absent, and must come back as an empty string instead of
  // nullopt. The weight is the smallest positive float, which is subnormal.
  m.prune_policies["tiny"] =
      PrunePolicy{std::nullopt, std::numeric_limits<float>::denorm_min(), ""};
  m.prune_policies["huge"] = PrunePolicy{0, std::numeric_limits<float>::max(), std::nullopt};
  m.pending_flush_epochs.push_back({2, 2, FlushEpochState::PublishedPendingRetire, 9});
  // The index ids 7 and 8 lie above the inherited next_secondary_index_id of 2, and the load test
  // still expects success. Label id 0 and an empty prop_key are likewise expected to pass inside
  // an index target.
  m.secondary_indexes.push_back({7,
                                 {SecondaryIndexTarget::Entity::EdgeProperty, 0, ""},
                                 SecondaryIndexKind::Equality,
                                 SecondaryIndexState::Failed,
                                 "build failed: \"disk\"\t\xc3\xa9"});
  m.secondary_indexes.push_back({8,
                                 {SecondaryIndexTarget::Entity::NodeProperty, 4294967295u, "k"},
                                 SecondaryIndexKind::Range,
                                 SecondaryIndexState::Building,
                                 std::nullopt});
  return m;
}

// Decodes text that must be accepted. On failure it records the error and returns a default state,
// so the caller carries on and may report further mismatches that follow from the first one.
ManifestState decode_ok(std::string_view text) {
  auto decoded = decode_manifest_json(text);
  // The streamed operands are evaluated only when the expectation fails, so error() is not called
  // on a successful result.
  EXPECT_TRUE(decoded.has_value()) << decoded.error().message << "\nin: " << text;
  return decoded ? *decoded : ManifestState{};
}

// The counterpart of decode_ok for text that must be refused. If the text is accepted, the failure
// is recorded and an empty string is returned, which then also differs from the expected message.
std::string decode_error(std::string_view text) {
  auto decoded = decode_manifest_json(text);
  EXPECT_FALSE(decoded.has_value()) << "accepted: " << text;
  return decoded ? std::string() : decoded.error().message;
}

// The message without its " at line L column C" suffix, checking that the suffix is there.
std::string without_position(const std::string& message) {
  // Searching from the end finds the real suffix even if the message quotes input that contains
  // the same words.
  const size_t at = message.rfind(" at line ");
  EXPECT_NE(at, std::string::npos) << message;
  if (at == std::string::npos) return message;
  const std::string suffix = message.substr(at + 9);
  const size_t column = suffix.find(" column ");
  EXPECT_NE(column, std::string::npos) << message;
  // A column offset above 0 means that something, the line number, stands between the two phrases.
  // In the suffix "1 column 14" the offset is 1.
  EXPECT_GT(column, 0u) << message;
  return message.substr(0, at);
}

// A minimal document with `extra` spliced in before the required members.
std::string doc(std::string_view extra) {
  // `extra` is a list of members without braces or a trailing comma; the separator is added here
  // only when there is something to separate. Naming one of the four required members in `extra`
  // gives a duplicate, which DuplicateTopLevelField relies on.
  std::string text = "{";
  text += extra;
  if (!extra.empty()) text += ", ";
  text += R"("version": 1, "segments": [], "next_node_id": 1, "next_edge_id": 1})";
  return text;
}

// Compares whole texts, so a change in spacing, member order or number format fails here even when
// the decoder would still read the result.
TEST(ManifestJson, WorkedExampleHasTheExactText) {
  EXPECT_EQ(encode_manifest_json(worked_example()), kWorkedExampleText);
}

// Checks both directions, because a field that the encoder left out could otherwise be hidden by
// the decoder's default for it.
TEST(ManifestJson, FreshManifestWritesEveryFieldWithEmptyContainersAndNull) {
  EXPECT_EQ(encode_manifest_json(fresh_manifest_state()), kFreshManifestText);
  EXPECT_EQ(decode_ok(kFreshManifestText), fresh_manifest_state());
}

TEST(ManifestJson, TextsAreEscapedOnlyWhereJsonRequires) {
  ManifestState m = fresh_manifest_state();
  // Contains every short escape, two control characters without one, and three things that need no
  // escape: a slash, DEL and a non-ASCII character.
  m.node_label_tokens["q\"b\\s/\b\t\n\f\r\x01\x1f\x7f\xc3\xa9"] = 1;
  m.next_node_label_id = 2;
  const std::string text = encode_manifest_json(m);
  EXPECT_NE(text.find(R"("node_label_tokens": {
    "q\"b\\s/\b\t\n\f\r\u0001\u001f)"
                      "\x7f\xc3\xa9"
                      R"(": 1
  },)"),
            std::string::npos)
      << text;
  EXPECT_EQ(decode_ok(text), m);
}

// Pairs a float with the exact text that append_manifest_f32 must produce for it.
struct F32Case {
  float value;
  std::string_view text;
};

// Each F32Case becomes a test of its own, so one wrong notation does not hide the others.
class ManifestF32Form : public testing::TestWithParam<F32Case> {};

TEST_P(ManifestF32Form, ShortestDigitsInTheFixedNotation) {
  std::string out;
  // The function appends to the string it is given, so `out` has to start empty for the comparison
  // to see just this number.
  append_manifest_f32(out, GetParam().value);
  EXPECT_EQ(out, GetParam().text);
  // And the text reads back to the same float through the decoder.
  ManifestState m = fresh_manifest_state();
  // Indexing creates policy "p" with its other members absent, so the weight is the one thing
  // under test in this manifest.
  m.prune_policies["p"].max_weight = GetParam().value;
  const ManifestState back = decode_ok(encode_manifest_json(m));
  ASSERT_TRUE(back.prune_policies.at("p").max_weight.has_value());
  const float read = *back.prune_policies.at("p").max_weight;
  // The equality below treats -0.0 and 0.0 as the same value, so the sign needs a check of its
  // own.
  EXPECT_EQ(std::signbit(read), std::signbit(GetParam().value));
  // Exact equality is intended. The digits may be few, but they must identify this one float and
  // no neighbour.
  EXPECT_EQ(read, GetParam().value);
}

// The pairs around each limit fix where the notation changes: 0.000001 is written out but 1e-7
// uses an exponent, and 1e12 is written out but 1e13 does not. Whole numbers keep ".0" so that
// they still read as floats. 123456789 shows the shortest-digits rule: the nearest float is
// 123456792, the eight digits 12345679 are enough to identify it, and a zero fills the last place,
// giving 123456790.0.
INSTANTIATE_TEST_SUITE_P(
    Values, ManifestF32Form,
    testing::Values(F32Case{2.0f, "2.0"}, F32Case{100.0f, "100.0"}, F32Case{0.25f, "0.25"},
                    F32Case{12.5f, "12.5"}, F32Case{0.1f, "0.1"}, F32Case{0.000001f, "0.000001"},
                    F32Case{1e-7f, "1e-7"}, F32Case{1.5e-7f, "1.5e-7"}, F32Case{1e13f, "1e+13"},
                    F32Case{1e12f, "1000000000000.0"}, F32Case{123456789.0f, "123456790.0"},
                    F32Case{3.4028235e38f, "3.4028235e+38"}, F32Case{1e-45f, "1e-45"},
                    F32Case{0.0f, "0.0"}, F32Case{-0.0f, "-0.0"}, F32Case{-2.5f, "-2.5"},
                    F32Case{-1e20f, "-1e+20"}, F32Case{0.3f, "0.3"}));

// Covers the empty, the typical and the extreme manifest with the same rule: decoding the encoded
// text gives back an equal state.
TEST(ManifestJson, RoundTripsEveryFieldAndExtreme) {
  for (const ManifestState& m : {fresh_manifest_state(), worked_example(), varied_manifest()}) {
    EXPECT_EQ(decode_ok(encode_manifest_json(m)), m);
  }
  // These searches look at the text itself, because equality after a round trip cannot show how a
  // value was written and does not see the sign of zero.
  const std::string text = encode_manifest_json(varied_manifest());
  EXPECT_NE(text.find("\"next_node_id\": 18446744073709551615,"), std::string::npos);
  EXPECT_NE(text.find("\"max_age_ms\": -9223372036854775808,"), std::string::npos);
  EXPECT_NE(text.find("\"max_weight\": -0.0,"), std::string::npos);
}

// JSON has no literal for infinity or NaN, so such a weight becomes null and is read back as
// absent. These manifests are therefore an exception to the rule that a round trip gives an equal
// state.
TEST(ManifestJson, NonFiniteWeightsAreWrittenAsNullAndComeBackAbsent) {
  ManifestState m = fresh_manifest_state();
  m.prune_policies["inf"].max_weight = std::numeric_limits<float>::infinity();
  m.prune_policies["nan"].max_weight = std::numeric_limits<float>::quiet_NaN();
  m.prune_policies["ninf"].max_weight = -std::numeric_limits<float>::infinity();
  const ManifestState back = decode_ok(encode_manifest_json(m));
  for (const auto& [name, policy] : back.prune_policies) {
    EXPECT_FALSE(policy.max_weight.has_value()) << name;
  }
}

TEST(ManifestJson, AcceptsWhatTheStructuralRulesAllow) {
  // Unknown members anywhere, with any well-formed value, are skipped.
  {
    // The member "comment" occurs twice in one segment and is still accepted: duplicates are an
    // error for known fields, not for skipped ones. The metric and the index kind use the object
    // form of a variant, a single member with the value null, and prop_key comes before label_id
    // because member order is free.
    const ManifestState m = decode_ok(R"({"comment": {"a": [1, 2.5e3, true, null, "x"]},
      "version": 99, "segments": [{"id": 1, "node_count": 2, "edge_count": 3, "extra": [],
      "comment": 1, "comment": 2}], "next_node_id": 1, "next_edge_id": 1,
      "dense_vector": {"dimension": 8, "metric": {"Cosine": null}, "x": null},
      "secondary_indexes": [{"index_id": 3, "target": {"NodeProperty": {"prop_key": "age",
      "junk": 0, "label_id": 3}}, "kind": {"Range": null}, "state": "Ready", "more": {}}]})");
    EXPECT_EQ(m.version, 99u);
    // Defaults of the fields left out.
    EXPECT_EQ(m.label_token_schema_version, 0u);
    // A missing counter decodes to 0, which is not the 1 that a fresh manifest holds. Absent
    // fields get the decoder's defaults, not those of fresh_manifest_state().
    EXPECT_EQ(m.next_secondary_index_id, 0u);
    ASSERT_EQ(m.segments.size(), 1u);
    EXPECT_EQ(m.segments[0].segment_format_version, 0u);
    EXPECT_EQ(m.segments[0].segment_data_id, (std::array<uint8_t, 32>{}));
    ASSERT_TRUE(m.dense_vector.has_value());
    // The HNSW defaults of 16 and 200 stand in for the whole record when it is missing. A record
    // that is present but lacks ef_construction is refused, as the HnswWithoutEf case shows.
    EXPECT_EQ(m.dense_vector->hnsw, (HnswConfig{16, 200}));
    ASSERT_EQ(m.secondary_indexes.size(), 1u);
    EXPECT_EQ(m.secondary_indexes[0].target,
              (SecondaryIndexTarget{SecondaryIndexTarget::Entity::NodeProperty, 3, "age"}));
    EXPECT_EQ(m.secondary_indexes[0].kind, SecondaryIndexKind::Range);
    EXPECT_FALSE(m.secondary_indexes[0].last_error.has_value());
  }
  // A repeated map key keeps the later value.
  {
    // Keys of a map are data, so repeating one is allowed, unlike repeating a field of a record.
    const ManifestState m = decode_ok(doc(R"("node_label_tokens": {"A": 1, "B": 2, "A": 3},
      "prune_policies": {"p": {"label": "x"}, "p": {}})"));
    EXPECT_EQ(m.node_label_tokens, (LabelTokenTable{{"A", 3}, {"B", 2}}));
    // The later value replaces the earlier one completely. If the two were merged, the label "x"
    // would survive the empty second object.
    EXPECT_EQ(m.prune_policies.at("p"), PrunePolicy{});
  }
  // Version 0, an explicit null dense_vector, a missing dense_vector.
  EXPECT_EQ(decode_ok(doc(R"("dense_vector": null)")).dense_vector, std::nullopt);
  // The decoder puts no lower bound on the version. The text is spelled out because doc() already
  // holds a version member, and a second one would be refused as a duplicate.
  EXPECT_EQ(
      decode_ok(R"({"version": 0, "segments": [], "next_node_id": 1, "next_edge_id": 1})").version,
      0u);
  // Integer max_weight, exponent forms, and magnitudes beyond the float range.
  {
    // Weights are read as doubles first and then narrowed. 1e39 fits a double but not a float and
    // becomes infinity, while 1e400 does not even fit a double and is refused in
    // WeightOverflowsDouble. The tiny 1e-400 simply becomes 0. The number in "f" is 2^64, too
    // large for u64 but fine for a float field. Policies "g" and "h" use the positional form.
    const ManifestState m = decode_ok(doc(R"("prune_policies": {"a": {"max_weight": 2},
      "b": {"max_weight": 1E2}, "c": {"max_weight": 1e39}, "d": {"max_weight": -1e39},
      "e": {"max_weight": 1e-400}, "f": {"max_weight": 18446744073709551616},
      "g": [null, -3, null], "h": [5, null, "L"]})"));
    EXPECT_EQ(m.prune_policies.at("a").max_weight, 2.0f);
    EXPECT_EQ(m.prune_policies.at("b").max_weight, 100.0f);
    EXPECT_EQ(m.prune_policies.at("c").max_weight, std::numeric_limits<float>::infinity());
    EXPECT_EQ(m.prune_policies.at("d").max_weight, -std::numeric_limits<float>::infinity());
    EXPECT_EQ(m.prune_policies.at("e").max_weight, 0.0f);
    EXPECT_EQ(m.prune_policies.at("f").max_weight, 18446744073709551616.0f);
    EXPECT_EQ(m.prune_policies.at("g"), (PrunePolicy{std::nullopt, -3.0f, std::nullopt}));
    EXPECT_EQ(m.prune_policies.at("h"), (PrunePolicy{5, std::nullopt, "L"}));
  }
  // Positional forms: the top level with its 9 leading fields, records with defaults left off.
  {
    // The nine elements run from version to next_edge_id, the last required field, so everything
    // behind it takes its default. The first segment stops after its three required numbers; the
    // second adds a format version. Newlines after the closing bracket are plain whitespace, not
    // trailing characters.
    const ManifestState m = decode_ok(R"([1, 1, {"A": 1}, {}, 2, 1,
      [[1, 2, 3], [4, 5, 6, 10]], 7, 8])"
                                      "\n\n");
    EXPECT_EQ(m.next_node_label_id, 2u);
    ASSERT_EQ(m.segments.size(), 2u);
    EXPECT_EQ(m.segments[1], (SegmentInfo{4, 5, 6, 10, {}}));
    EXPECT_EQ(m.next_edge_id, 8u);
    EXPECT_EQ(m.next_engine_seq, 0u);
  }
  {
    // The first epoch is an object and may omit segment_id. The second is an array and has to
    // spell out the null, since a three-element epoch is refused as too short. The index entry
    // does leave off its last element, last_error, and the dense vector leaves off its HNSW
    // settings.
    const ManifestState m = decode_ok(doc(R"("pending_flush_epochs": [{"epoch_id": 1,
      "wal_generation_id": 2, "state": "PublishedPendingRetire"}, [3, 4, "FrozenPendingFlush", null]],
      "secondary_indexes": [[1, {"EdgeProperty": [3, "age"]}, "Equality", "Failed"]],
      "dense_vector": [4, "Euclidean"])"));
    EXPECT_EQ(m.pending_flush_epochs[0],
              (FlushEpochMeta{1, 2, FlushEpochState::PublishedPendingRetire, std::nullopt}));
    EXPECT_EQ(m.pending_flush_epochs[1].epoch_id, 3u);
    EXPECT_EQ(m.secondary_indexes[0].target,
              (SecondaryIndexTarget{SecondaryIndexTarget::Entity::EdgeProperty, 3, "age"}));
    EXPECT_EQ(m.dense_vector,
              (DenseVectorConfig{4, DenseVectorMetric::Euclidean, HnswConfig{16, 200}}));
  }
  // String escapes, surrogate pairs included, decode to UTF-8.
  EXPECT_EQ(decode_ok(doc(R"("node_label_tokens": {"\u00e9\ud83d\ude00\/\"\u0041": 1})"))
                .node_label_tokens,
            (LabelTokenTable{{"\xc3\xa9\xf0\x9f\x98\x80/\"A", 1}}));
}

// One refused text together with the exact message the decoder must give for it.
struct RefusalCase {
  // Used as the test's name by the lambda at the end of the instantiation, so it must be unique
  // and made of letters, digits or underscores.
  std::string name;
  std::string text;
  std::string message;  // without the position suffix
};

class ManifestJsonRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(ManifestJsonRefusal, FailsWithItsMessage) {
  // Only the wording is compared here; that the position suffix exists is checked by
  // without_position, and its numbers by ErrorPositionsCountLinesAndColumns.
  EXPECT_EQ(without_position(decode_error(GetParam().text)), GetParam().message);
}

// The three required members of a segment, without braces, so that a case can append further
// members after a comma.
const std::string kSeg = R"("id": 7, "node_count": 1, "edge_count": 1)";
// Writes an array of n numbers, zeros except for the last, which is replaced by `last`. For
// example, ids(3, "256") gives [0, 0, 256]. This lets a case vary the length or a single byte of a
// data id.
std::string ids(int n, std::string_view last = "0") {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += ", ";
    s += i + 1 == n ? std::string(last) : "0";
  }
  return s + "]";
}
// A minimal document whose one segment has the given members.
std::string seg_doc(const std::string& members) {
  // The segment is placed in the document directly, because doc() already contains an empty
  // "segments" and adding another would fail as a duplicate before the segment was looked at.
  return R"({"version": 1, "segments": [{)" + members +
         R"(}], "next_node_id": 1, "next_edge_id": 1})";
}
// The first `n` elements of a positional ManifestState (an 18th is one too many).
std::string positional(int n) {
  // The first 17 elements follow the field order of the manifest and have the right types, so the
  // length is the sole reason for a refusal. n must not exceed 18, the size of this array. With n
  // = 8 the list ends before next_edge_id, which is still required.
  const char* elements[] = {"1",    "1",  "{}", "{}", "1", "1",  "[]", "1", "1",
                            "null", "{}", "0",  "0",  "0", "[]", "[]", "0", "0"};
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += std::string(i > 0 ? ", " : "") + elements[i];
  return s + "]";
}

// Some cases also fix which error wins. FirstMissingInFieldOrder lacks both segments and
// next_node_id, and the earlier field is named. An integer that does not fit its field is an
// invalid value, but 2^64 exceeds every integer form, is read as a float and becomes an invalid
// type, as do 1.0 and 1e3. DeepNestingInSkippedMember shows that unknown members are held to the
// nesting limit too. CutOffInString keeps 20 characters, which ends the text inside the key
// "segments".
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestJsonRefusal,
    testing::Values(
        RefusalCase{"MissingVersion", R"({"segments": [], "next_node_id": 1, "next_edge_id": 1})",
                    "missing field `version`"},
        RefusalCase{"FirstMissingInFieldOrder", R"({"next_edge_id": 1, "version": 1})",
                    "missing field `segments`"},
        RefusalCase{"MissingNextNodeId", R"({"version": 1, "segments": [], "next_edge_id": 1})",
                    "missing field `next_node_id`"},
        RefusalCase{"DuplicateTopLevelField", doc(R"("next_node_id": 3)"),
                    "duplicate field `next_node_id`"},
        RefusalCase{"DuplicateInsideRecord",
                    doc(R"("dense_vector": {"dimension": 1, "dimension": 2, "metric": "Cosine"})"),
                    "duplicate field `dimension`"},
        RefusalCase{"SegmentsNull",
                    R"({"version": 1, "segments": null, "next_node_id": 1, "next_edge_id": 1})",
                    "invalid type: null, expected a sequence"},
        RefusalCase{"MetricNull", doc(R"("dense_vector": {"dimension": 1, "metric": null})"),
                    "invalid type: null, expected enum DenseVectorMetric"},
        RefusalCase{
            "MetricCase", doc(R"("dense_vector": {"dimension": 1, "metric": "cosine"})"),
            "unknown variant `cosine`, expected one of `Cosine`, `Euclidean`, `DotProduct`"},
        RefusalCase{
            "KindUnknownInObjectForm",
            doc(R"("secondary_indexes": [{"index_id": 1, "target": {"NodeProperty": [1, "a"]},
                        "kind": {"Hash": null}, "state": "Ready"}])"),
            "unknown variant `Hash`, expected `Equality` or `Range`"},
        RefusalCase{"TargetAsBareString",
                    doc(R"("secondary_indexes": [{"index_id": 1, "target": "NodeProperty",
                        "kind": "Range", "state": "Ready"}])"),
                    "invalid type: string \"NodeProperty\", expected enum SecondaryIndexTarget"},
        RefusalCase{"TargetUnknownVariant",
                    doc(R"("secondary_indexes": [{"index_id": 1, "target": {"Vertex": [1, "a"]},
                        "kind": "Range", "state": "Ready"}])"),
                    "unknown variant `Vertex`, expected `NodeProperty` or `EdgeProperty`"},
        RefusalCase{"TargetInnerTooShort",
                    doc(R"("secondary_indexes": [{"index_id": 1, "target": {"EdgeProperty": [1]},
                        "kind": "Range", "state": "Ready"}])"),
                    "invalid length 1, expected struct variant SecondaryIndexTarget::EdgeProperty "
                    "with 2 elements"},
        RefusalCase{
            "TargetInnerMissingKey",
            doc(R"("secondary_indexes": [{"index_id": 1, "target": {"NodeProperty": {"label_id": 1}},
                        "kind": "Range", "state": "Ready"}])"),
            "missing field `prop_key`"},
        RefusalCase{
            "HnswWithoutEf",
            doc(R"("dense_vector": {"dimension": 1, "metric": "Cosine", "hnsw": {"m": 4}})"),
            "missing field `ef_construction`"},
        RefusalCase{"DataId31", seg_doc(kSeg + R"(, "segment_data_id": )" + ids(31)),
                    "invalid length 31, expected an array of length 32"},
        RefusalCase{"DataId33", seg_doc(kSeg + R"(, "segment_data_id": )" + ids(33)),
                    "invalid length 33, expected an array of length 32"},
        RefusalCase{"DataIdByte256", seg_doc(kSeg + R"(, "segment_data_id": )" + ids(32, "256")),
                    "invalid value: integer `256`, expected u8"},
        RefusalCase{"SegmentPositionalShort",
                    R"({"version": 1, "segments": [[1, 2]], "next_node_id": 1, "next_edge_id": 1})",
                    "invalid length 2, expected struct SegmentInfo with 5 elements"},
        RefusalCase{"PrunePolicyEmptyArray", doc(R"("prune_policies": {"p": []})"),
                    "invalid length 0, expected struct PrunePolicy with 3 elements"},
        RefusalCase{"FlushEpochWithoutSegmentId",
                    doc(R"("pending_flush_epochs": [[1, 1, "FrozenPendingFlush"]])"),
                    "invalid length 3, expected struct FlushEpochMeta with 4 elements"},
        RefusalCase{"DenseVectorPositionalShort", doc(R"("dense_vector": [4])"),
                    "invalid length 1, expected struct DenseVectorConfig with 3 elements"},
        RefusalCase{"HnswPositionalShort", doc(R"("dense_vector": [4, "Cosine", [16]])"),
                    "invalid length 1, expected struct HnswConfig with 2 elements"},
        RefusalCase{
            "IndexEntryPositionalShort",
            doc(R"("secondary_indexes": [[1, {"NodeProperty": [1, "a"]}, "Range"]])"),
            "invalid length 3, expected struct SecondaryIndexManifestEntry with 5 elements"},
        RefusalCase{"TopLevelPositional8", positional(8),
                    "invalid length 8, expected struct ManifestState with 17 elements"},
        RefusalCase{"TopLevelPositional18", positional(18),
                    "invalid length 18, expected struct ManifestState with 17 elements"},
        RefusalCase{"U64PlusOneIsAFloat", doc(R"("next_engine_seq": 18446744073709551616)"),
                    "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        RefusalCase{"FractionInIntegerField", doc(R"("next_engine_seq": 1.0)"),
                    "invalid type: floating point `1.0`, expected u64"},
        RefusalCase{"ExponentInIntegerField", doc(R"("next_engine_seq": 1e3)"),
                    "invalid type: floating point `1000.0`, expected u64"},
        RefusalCase{"NegativeInUnsignedField", doc(R"("next_engine_seq": -1)"),
                    "invalid value: integer `-1`, expected u64"},
        RefusalCase{"U32Overflow", doc(R"("next_node_label_id": 4294967296)"),
                    "invalid value: integer `4294967296`, expected u32"},
        RefusalCase{"I64Overflow",
                    doc(R"("prune_policies": {"p": {"max_age_ms": 9223372036854775808}})"),
                    "invalid value: integer `9223372036854775808`, expected i64"},
        RefusalCase{"StringForInteger", doc(R"("next_engine_seq": "5")"),
                    "invalid type: string \"5\", expected u64"},
        RefusalCase{"NullTokenId", doc(R"("node_label_tokens": {"A": null})"),
                    "invalid type: null, expected u32"},
        RefusalCase{"WeightAsString", doc(R"("prune_policies": {"p": {"max_weight": "1"}})"),
                    "invalid type: string \"1\", expected f32"},
        RefusalCase{"WeightOverflowsDouble",
                    doc(R"("prune_policies": {"p": {"max_weight": 1e400}})"),
                    "number out of range"},
        RefusalCase{"TopLevelString", R"("manifest")",
                    "invalid type: string \"manifest\", expected struct ManifestState"},
        RefusalCase{"SecondValueAfterDocument", doc("") + "\n{}", "trailing characters"},
        RefusalCase{"ByteOrderMark", "\xef\xbb\xbf" + doc(""), "expected value"},
        RefusalCase{"EmptyText", "", "EOF while parsing a value"},
        RefusalCase{"CutOff", doc("").substr(0, doc("").size() - 1), "EOF while parsing an object"},
        RefusalCase{"CutOffInString", doc("").substr(0, 20), "EOF while parsing a string"},
        RefusalCase{"MissingColon", R"({"version" 1})", "expected `:`"},
        RefusalCase{"TrailingComma", R"({"version": 1,})", "trailing comma"},
        RefusalCase{"BadEscape", doc(R"("node_label_tokens": {"\x": 1})"), "invalid escape"},
        RefusalCase{"LoneSurrogate", doc(R"("node_label_tokens": {"\ud800x": 1})"),
                    "lone leading surrogate in hex escape"},
        RefusalCase{"RawControlInString", doc("\"node_label_tokens\": {\"a\tb\": 1}"),
                    "control character (\\u0000-\\u001F) found while parsing a string"},
        RefusalCase{"LeadingZero", doc(R"("next_engine_seq": 01)"), "invalid number"},
        RefusalCase{"DeepNestingInSkippedMember", doc("\"x\": " + std::string(100000, '[')),
                    "recursion limit exceeded"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST(ManifestJson, ErrorPositionsCountLinesAndColumns) {
  // A missing field is noticed once the object closes, so the position is that of the brace, the
  // 14th character.
  EXPECT_EQ(decode_error(R"({"version": 1})"), "missing field `segments` at line 1 column 14");
  // The duplicate is reported at the end of the repeated key: two spaces and nine characters of
  // quoted name make column 11. Columns restart after each newline.
  EXPECT_EQ(decode_error("{\"version\": 1,\n  \"version\": 2}"),
            "duplicate field `version` at line 2 column 11");
  // Column 0 means that no character of the line has been read.
  EXPECT_EQ(decode_error(""), "EOF while parsing a value at line 1 column 0");
  // The byte order mark is not skipped; its first byte is already the unexpected one.
  EXPECT_EQ(decode_error("\xef\xbb\xbf{}"), "expected value at line 1 column 1");
  // The whitespace after the document is passed over, and the position is that of the x itself:
  // third line, after two spaces.
  EXPECT_EQ(decode_error(doc("") + "\n\n  x"), "trailing characters at line 3 column 3");
}

// ---------------------------------------------------------------------------------------------
// Files

class TempDir : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a modifiable string
    // and holds the real directory name afterwards.
    std::string pattern = (fs::temp_directory_path() / "quarvelle-manifest-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The overload with an error code does not throw on a file system error, so a cleanup problem
    // does not turn into a test failure.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path path(std::string_view name) const { return dir_ / name; }
  // Writes straight to the given name, without the rotation of write_manifest, so a test can lay
  // out any mix of complete, damaged and missing copies.
  void put(std::string_view name, std::string_view text) const {
    write_file_synced(path(name), text);
  }
  // The cap of 1 << 20 bytes is far above these small manifests; a larger file would raise an
  // error instead of being cut short.
  std::string get(std::string_view name) const { return read_whole_file(path(name), 1 << 20); }
  std::vector<std::string> files() const { return list_directory(dir_); }

  // A distinct, valid manifest for each tag.
  static ManifestState tagged(uint64_t tag) {
    // The tag travels in next_node_id, an ordinary field, so it survives encoding and tells
    // afterwards which write a file came from.
    ManifestState m = fresh_manifest_state();
    m.next_node_id = tag;
    return m;
  }
  void put_manifest(std::string_view name, uint64_t tag) const {
    put(name, encode_manifest_json(tagged(tag)));
  }
  // Decodes one named file directly, without the fallback or the later checks of load_manifest, so
  // the answer is about that copy alone.
  uint64_t tag_of(std::string_view name) const { return decode_ok(get(name)).next_node_id; }

  // load_manifest, swallowing the warning lines it may print.
  std::optional<ManifestState> load_quietly() const {
    // Both calls are needed: the first redirects stderr, and the second ends the redirection and
    // drops the text.
    testing::internal::CaptureStderr();
    auto m = load_manifest(dir_);
    testing::internal::GetCapturedStderr();
    return m;
  }

  fs::path dir_;
};

using FileHelpers = TempDir;

// The fixture aliases of TempDir give each group of tests its own suite name while sharing the
// same setup.
TEST_F(FileHelpers, DurableWriteReadCapAndListing) {
  write_file_durable(path("data"), "0123456789");
  EXPECT_EQ(files(), (std::vector<std::string>{"data"}));  // no temporary left behind
  // The cap is inclusive: ten bytes pass with a limit of 10 and fail with a limit of 9.
  EXPECT_EQ(read_whole_file(path("data"), 10), "0123456789");
  try {
    read_whole_file(path("data"), 9);
    ADD_FAILURE() << "read past the cap";
  } catch (const EngineError& e) {
    ASSERT_TRUE(e.io_detail().has_value());
    EXPECT_EQ(e.io_detail()->kind, IoErrorKind::InvalidData);
  }
  // "b" is created before "a", so the expected listing shows that names come back sorted.
  // Directories are listed along with files.
  put("b", "");
  fs::create_directory(path("a"));
  EXPECT_EQ(files(), (std::vector<std::string>{"a", "b", "data"}));
  EXPECT_TRUE(file_metadata(path("a"))->is_directory);
  EXPECT_EQ(file_metadata(path("data"))->size, 10u);
  // Asking about a missing path is not an error and gives nullopt, unlike the three operations
  // below.
  EXPECT_EQ(file_metadata(path("absent")), std::nullopt);
  // The unary plus turns each captureless lambda into a function pointer. Without it every lambda
  // would have its own type and the braced list could not be deduced.
  for (auto op : {+[](const fs::path& p) { remove_file(p); },
                  +[](const fs::path& p) { read_whole_file(p, 1); },
                  +[](const fs::path& p) { sync_directory(p); }}) {
    try {
      op(path("absent"));
      ADD_FAILURE() << "no error for a missing path";
    } catch (const EngineError& e) {
      ASSERT_TRUE(e.io_detail().has_value());
      EXPECT_EQ(e.io_detail()->kind, IoErrorKind::NotFound);
    }
  }
}

using ManifestRead = TempDir;

// A directory without any copy is a normal state, reported as nullopt and not by an exception, so
// callers can tell a new database from a damaged one.
TEST_F(ManifestRead, EmptyDirectoryHasNoManifest) { EXPECT_EQ(load_manifest(dir_), std::nullopt); }

TEST_F(ManifestRead, FallsBackFromCurrentToTmpToPrev) {
  struct Case {
    // Which copies exist. They are written with the tags 1, 2 and 3 in this order, so `expected`
    // names the copy that must answer.
    bool current, tmp, prev;
    std::optional<uint64_t> expected;
  };
  const Case cases[] = {
      {true, true, true, 1},
      {false, true, true, 2},
      {false, false, true, 3},
      {true, false, true, 1},
      {false, false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    // All cases share one directory, so leftovers of the previous case must go before the next set
    // of copies is written.
    for (const auto& name : files()) remove_file(path(name));
    if (c.current) put_manifest("manifest.current", 1);
    if (c.tmp) put_manifest("manifest.tmp", 2);
    if (c.prev) put_manifest("manifest.prev", 3);
    const auto m = load_manifest(dir_);
    // This stops the test on a mismatch, because the check below reads c.expected whenever a
    // manifest was found.
    ASSERT_EQ(m.has_value(), c.expected.has_value());
    if (m) {
      EXPECT_EQ(m->next_node_id, *c.expected);
    }
  }
}

TEST_F(ManifestRead, UndecodableCopyWarnsAndFallsBackWithoutTouchingFiles) {
  // An empty file counts as a damaged copy, not as a missing one, so it must cause a warning
  // before the next copy is tried.
  put("manifest.current", "");
  put_manifest("manifest.tmp", 2);
  testing::internal::CaptureStderr();
  auto m = load_manifest(dir_);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->next_node_id, 2u);
  // The whole captured text is compared, so exactly one line may be printed, and the valid copy
  // that answers adds nothing.
  EXPECT_EQ(err, "warning: corrupt manifest at " + path("manifest.current").string() +
                     ": EOF while parsing a value at line 1 column 0\n");

  // Cut off in the middle, no tmp: the prev copy answers, and nothing on disk changes.
  remove_file(path("manifest.tmp"));
  const std::string full = encode_manifest_json(tagged(1));
  put("manifest.current", full.substr(0, full.size() / 2));
  put_manifest("manifest.prev", 3);
  testing::internal::CaptureStderr();
  m = load_manifest(dir_);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("warning: corrupt manifest at "),
            std::string::npos);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->next_node_id, 3u);
  // Reading repairs nothing: the damaged file keeps its name and its content, and the copy that
  // answered is not promoted.
  EXPECT_EQ(files(), (std::vector<std::string>{"manifest.current", "manifest.prev"}));
  EXPECT_EQ(get("manifest.current"), full.substr(0, full.size() / 2));
}

// Bytes that are not UTF-8 are damage like any other undecodable text: the next copy answers.
TEST_F(ManifestRead, ACopyThatIsNotUtf8WarnsAndFallsBack) {
  put_manifest("manifest.tmp", 2);
  put_manifest("manifest.prev", 3);
  // The samples are a byte that cannot occur in UTF-8, a complete manifest followed by a lone lead
  // byte, an encoded surrogate and an overlong slash. Two of them also lack every required field,
  // yet the message is about UTF-8, so the encoding is checked ahead of the structure.
  for (const std::string& bad :
       {std::string("{\"version\": 1, \"x\": \"\xff\"}"), encode_manifest_json(tagged(1)) + "\xc3",
        std::string("{\"x\": \"\xed\xa0\x80\"}"), std::string("{\"x\": \"\xc0\xaf\"}")}) {
    put("manifest.current", bad);
    testing::internal::CaptureStderr();
    const auto m = load_manifest(dir_);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "warning: corrupt manifest at " + path("manifest.current").string() +
                  ": stream did not contain valid UTF-8\n");
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->next_node_id, 2u);
  }
}

// Separates two kinds of bad copy. Text that cannot be decoded falls back to the next copy, but a
// manifest that decodes and then breaks a rule ends the load with an error, since an older copy
// must not quietly take its place.
TEST_F(ManifestRead, ChecksAfterDecodingRefuseWithoutFallingBack) {
  struct Case {
    std::string name;
    std::string text;
    std::string display;
  };
  const std::string seg = R"("id": 7, "node_count": 1, "edge_count": 1)";
  // Builds 31 zeros followed by a 1, the smallest change that makes a data id acceptable.
  std::string good_id = "[";
  for (int i = 0; i < 32; ++i) good_id += i == 0 ? "0" : (i == 31 ? ", 1" : ", 0");
  good_id += "]";
  // Cuts off the final "1]" and appends "0]", so this id differs from the good one in its last
  // byte alone.
  const std::string zero_id = good_id.substr(0, good_id.size() - 2) + "0]";
  // Unlike doc(), this leaves out "segments", so every case has to bring its own.
  auto with = [](std::string members) {
    return "{\"version\": 1, \"next_node_id\": 1, \"next_edge_id\": 1, " + members + "}";
  };
  // Ends with a comma because each use is followed directly by the "segments" member.
  const std::string schema =
      R"("label_token_schema_version": 1, "next_node_label_id": 1, "next_edge_label_id": 1, )";
  // An absent schema version decodes to 0 and has its own message, different from that for an
  // unsupported version such as 2. NodeTokensBeforeEdgeTokens breaks both token tables at once and
  // expects the node error, which fixes the order of the checks. Its conflict names Company before
  // Person.
  const Case cases[] = {
      {"SchemaMissing", with(R"("segments": [])"),
       "manifest error: database manifest is missing label token schema; recreate the database"},
      {"Schema2", with(R"("label_token_schema_version": 2, "segments": [])"),
       "manifest error: unsupported label token schema version: expected 1, got 2"},
      {"SegmentFormat9",
       with(schema + R"("segments": [{)" + seg +
            R"(, "segment_format_version": 9, "segment_data_id": )" + good_id + "}]"),
       "manifest error: unsupported segment manifest entry for segment 7; rebuild the database"},
      {"SegmentZeroDataId",
       with(schema + R"("segments": [{)" + seg +
            R"(, "segment_format_version": 10, "segment_data_id": )" + zero_id + "}]"),
       "manifest error: unsupported segment manifest entry for segment 7; rebuild the database"},
      {"NodeTokensBeforeEdgeTokens",
       with(R"("label_token_schema_version": 1, "node_label_tokens": {"Company": 5, "Person": 5},
            "next_node_label_id": 6, "edge_label_tokens": {"x": 0}, "next_edge_label_id": 1, "segments": [])"),
       "manifest error: node label token conflict: label_id 5 is assigned to both 'Company' and "
       "'Person'"},
      {"EdgeTokens",
       with(
           R"("label_token_schema_version": 1, "next_node_label_id": 1, "edge_label_tokens": {"x": 0},
            "next_edge_label_id": 1, "segments": [])"),
       "manifest error: edge label token 'x' uses reserved label_id 0"},
  };
  // This valid copy would answer if the loader fell back, so an exception in each case proves that
  // it did not.
  put_manifest("manifest.prev", 3);
  for (const Case& c : cases) {
    put("manifest.current", c.text);
    try {
      load_manifest(dir_);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), EngineErrorKind::ManifestError) << c.name;
      EXPECT_EQ(e.display(), c.display) << c.name;
    }
  }
  // A single nonzero byte in the data id passes, and so does an empty segment list.
  put("manifest.current",
      with(schema + R"("segments": [{)" + seg +
           R"(, "segment_format_version": 10, "segment_data_id": )" + good_id + "}]"));
  // The sound manifest in current answers, not the prev copy left from above, whose segment list
  // is empty and would make at(0) throw.
  EXPECT_EQ(load_manifest(dir_)->segments.at(0).id, 7u);
}

// ---------------------------------------------------------------------------------------------
// Writing

using ManifestWrite = TempDir;

TEST_F(ManifestWrite, RotatesCurrentIntoPrev) {
  // With no earlier current there is nothing to rotate, so the first write leaves a single file
  // and no backup.
  write_manifest(dir_, tagged(1));
  EXPECT_EQ(files(), (std::vector<std::string>{"manifest.current"}));
  EXPECT_EQ(get("manifest.current"), encode_manifest_json(tagged(1)));
  write_manifest(dir_, tagged(2));
  EXPECT_EQ(files(), (std::vector<std::string>{"manifest.current", "manifest.prev"}));
  EXPECT_EQ(tag_of("manifest.current"), 2u);
  EXPECT_EQ(tag_of("manifest.prev"), 1u);
  // The third write replaces the backup: tag 1 is gone and tag 2 takes its place. One older
  // generation is kept, not a growing history.
  write_manifest(dir_, tagged(3));
  EXPECT_EQ(files(), (std::vector<std::string>{"manifest.current", "manifest.prev"}));
  EXPECT_EQ(tag_of("manifest.current"), 3u);
  EXPECT_EQ(tag_of("manifest.prev"), 2u);
}

TEST_F(ManifestWrite, WrittenManifestReadsBackEqual) {
  // Goes through the files and the checks after decoding, so the extreme manifest has to satisfy
  // load_manifest as well as the decoder.
  write_manifest(dir_, varied_manifest());
  EXPECT_EQ(load_manifest(dir_), varied_manifest());
}

// The old backup is removed only to make room for a current copy. Without one, removing it would
// lose the sole earlier manifest, so tag 7 stays.
TEST_F(ManifestWrite, PrevWithoutCurrentStaysUntouched) {
  put_manifest("manifest.prev", 7);
  write_manifest(dir_, tagged(8));
  EXPECT_EQ(files(), (std::vector<std::string>{"manifest.current", "manifest.prev"}));
  EXPECT_EQ(tag_of("manifest.current"), 8u);
  EXPECT_EQ(tag_of("manifest.prev"), 7u);
}

// While current exists, it is the live manifest and a leftover tmp is not. Tag 99 is therefore
// overwritten, and the backup comes from current. OrphanedTmpIsRecoveredBeforeTheNextWrite covers
// the opposite case, with no current.
TEST_F(ManifestWrite, StaleTmpBesideCurrentIsOverwritten) {
  put_manifest("manifest.current", 1);
  put_manifest("manifest.tmp", 99);
  write_manifest(dir_, tagged(2));
  EXPECT_EQ(files(), (std::vector<std::string>{"manifest.current", "manifest.prev"}));
  EXPECT_EQ(tag_of("manifest.current"), 2u);
  EXPECT_EQ(tag_of("manifest.prev"), 1u);
}

TEST_F(ManifestWrite, MissingDirectoryIsAnIoError) {
  try {
    // The writer does not create the database directory; a wrong path surfaces as NotFound.
    write_manifest(dir_ / "absent", tagged(1));
    ADD_FAILURE() << "wrote into a missing directory";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), EngineErrorKind::IoError);
    ASSERT_TRUE(e.io_detail().has_value());
    EXPECT_EQ(e.io_detail()->kind, IoErrorKind::NotFound);
  }
}

// Thrown from the step callback to stop a write midway. It shares no base with EngineError, so an
// ordinary I/O failure cannot be mistaken for the planned stop.
struct SimulatedCrash {};

// Where a write stopped after each step leaves the three files, and what the reader then finds.
TEST_F(ManifestWrite, CrashAfterEachStepLeavesAReadableCopy) {
  // A write of 2 first puts its text in tmp, then removes prev, renames current to prev and
  // finally renames tmp to current. Between the two renames there is no current, and the reader
  // finds 2 in tmp. Tmp must be complete before prev is removed, or that gap would leave nothing
  // newer than the backup.
  struct Case {
    ManifestWriteStep stop;
    std::optional<uint64_t> current, tmp, prev;  // tags of the files afterwards
    // The tag load_manifest must return: 1 until current has been moved away, and 2 from then on.
    uint64_t reader;
  };
  // Before the write: current holds 1, prev holds 0; the write is of 2.
  const Case cases[] = {
      {ManifestWriteStep::TmpWritten, 1, 2, 0, 1},
      {ManifestWriteStep::PrevRemoved, 1, 2, std::nullopt, 1},
      {ManifestWriteStep::CurrentMovedToPrev, std::nullopt, 2, 1, 2},
      {ManifestWriteStep::TmpRenamed, 2, std::nullopt, 1, 2},
  };
  for (const Case& c : cases) {
    for (const auto& name : files()) remove_file(path(name));
    put_manifest("manifest.current", 1);
    put_manifest("manifest.prev", 0);
    // The callback runs after its step is done, so the files show the state between that step and
    // the next. The exception has to leave write_manifest without any tidying up, or the layout
    // would not be that of a crash.
    EXPECT_THROW(write_manifest(dir_, tagged(2),
                                [&](ManifestWriteStep step) {
                                  if (step == c.stop) throw SimulatedCrash{};
                                }),
                 SimulatedCrash);
    // A missing file gives nullopt here. Calling tag_of on it directly would throw, since reading
    // an absent path is an error.
    auto tag_if = [&](std::string_view name) -> std::optional<uint64_t> {
      if (!file_exists(path(name))) return std::nullopt;
      return tag_of(name);
    };
    const int step = static_cast<int>(c.stop);
    EXPECT_EQ(tag_if("manifest.current"), c.current) << step;
    EXPECT_EQ(tag_if("manifest.tmp"), c.tmp) << step;
    EXPECT_EQ(tag_if("manifest.prev"), c.prev) << step;
    EXPECT_EQ(load_manifest(dir_)->next_node_id, c.reader) << step;
  }
}

TEST_F(ManifestWrite, PartialTmpFromAnInterruptedWriteIsIgnoredByTheReader) {
  put_manifest("manifest.current", 1);
  const std::string text = encode_manifest_json(tagged(2));
  // Dropping the last three characters removes the closing brace, so the tmp copy cannot be
  // decoded.
  put("manifest.tmp", text.substr(0, text.size() - 3));
  // Current is complete and is tried first, so the cut-off tmp has no effect on the result.
  EXPECT_EQ(load_quietly()->next_node_id, 1u);
}

TEST_F(ManifestWrite, ReturnsOnlyAfterTheDirectoryIsSynced) {
  put_manifest("manifest.current", 1);
  std::vector<ManifestWriteStep> steps;
  write_manifest(dir_, tagged(2), [&](ManifestWriteStep step) { steps.push_back(step); });
  // Comparing the full list fixes both the order and the end: the directory sync comes last, after
  // both renames. PrevRemoved is reported although no prev existed, and TmpRecovered is missing
  // because current did exist.
  EXPECT_EQ(steps, (std::vector<ManifestWriteStep>{
                       ManifestWriteStep::TmpWritten, ManifestWriteStep::PrevRemoved,
                       ManifestWriteStep::CurrentMovedToPrev, ManifestWriteStep::TmpRenamed,
                       ManifestWriteStep::DirectorySynced}));
}

// A write that stopped between its two renames leaves the newest manifest only in "manifest.tmp".
// The next write must not truncate it: it becomes "manifest.prev" behind the new text.
TEST_F(ManifestWrite, OrphanedTmpIsRecoveredBeforeTheNextWrite) {
  // Without current, tmp holds the newest state. Recovery first makes tag 2 current, and the
  // normal write then moves it to prev and puts 3 in its place, so the old tag 1 is the one
  // dropped.
  put_manifest("manifest.prev", 1);
  put_manifest("manifest.tmp", 2);
  std::vector<ManifestWriteStep> steps;
  write_manifest(dir_, tagged(3), [&](ManifestWriteStep step) { steps.push_back(step); });
  // Recovery has to be the first step, because writing the new text to tmp would destroy the copy
  // being saved.
  EXPECT_EQ(steps.front(), ManifestWriteStep::TmpRecovered);
  EXPECT_EQ(files(), (std::vector<std::string>{"manifest.current", "manifest.prev"}));
  EXPECT_EQ(tag_of("manifest.current"), 3u);
  EXPECT_EQ(tag_of("manifest.prev"), 2u);

  // A crash right after the recovery leaves the recovered copy live.
  for (const auto& name : files()) remove_file(path(name));
  put_manifest("manifest.prev", 1);
  put_manifest("manifest.tmp", 2);
  EXPECT_THROW(write_manifest(dir_, tagged(3),
                              [](ManifestWriteStep step) {
                                if (step == ManifestWriteStep::TmpRecovered) throw SimulatedCrash{};
                              }),
               SimulatedCrash);
  // The recovered copy has been renamed, not duplicated, so no tmp remains, and a reader finds tag
  // 2 in current.
  EXPECT_EQ(files(), (std::vector<std::string>{"manifest.current", "manifest.prev"}));
  EXPECT_EQ(tag_of("manifest.current"), 2u);
  EXPECT_EQ(load_manifest(dir_)->next_node_id, 2u);
}

TEST_F(ManifestWrite, UndecodableOrphanedTmpIsOverwritten) {
  put_manifest("manifest.prev", 1);
  // Cut off inside the object, so there is no manifest to save. The writer treats it as leftover
  // text, and, as no current exists to rotate, the backup with tag 1 stays in place.
  put("manifest.tmp", "{\"version\": 1, ");
  write_manifest(dir_, tagged(3));
  EXPECT_EQ(files(), (std::vector<std::string>{"manifest.current", "manifest.prev"}));
  EXPECT_EQ(tag_of("manifest.current"), 3u);
  EXPECT_EQ(tag_of("manifest.prev"), 1u);
}

}  // namespace
}  // namespace quarvelle
