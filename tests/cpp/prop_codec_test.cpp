#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/engine_error.h"
#include "core/prop_codec.h"
#include "test_support.h"

namespace quarvelle {
namespace {

using test_support::from_hex;


PropertyMap one(std::string key, PropValue value) {
  PropertyMap m;
  m.insert_or_assign(std::move(key), std::move(value));
  return m;
}

std::string decode_error(const ByteBuffer& bytes) {
  try {
    decode_prop_map(bytes);
  } catch (const MsgpackError& e) {
    return e.what();
  }
  return "<decoded>";
}

PropValue decode_value_of(const ByteBuffer& tagged) {
  // Wraps one tagged value as the value of key "k".
  ByteBuffer bytes = from_hex("81 a1 6b");
  bytes.insert(bytes.end(), tagged.begin(), tagged.end());
  PropertyMap m = decode_prop_map(bytes);
  return *m.find("k");
}

PropValue nested_maps(unsigned levels_below_outer) {
  PropValue v = PropValue::integer(1);
  for (unsigned i = 0; i < levels_below_outer; ++i) v = PropValue::map(one("m", std::move(v)));
  return v;
}

struct GoldenCase {
  const char* name;
  PropertyMap map;
  const char* bytes;
};

TEST(PropCodec, GoldenBytesRoundTrip) {
  PropertyMap nested = one("k", PropValue::integer(-1));
  const GoldenCase cases[] = {
      {"int", one("a", PropValue::integer(1)), "81 a1 61 81 a3 49 6e 74 01"},
      {"null", one("n", PropValue::null()), "81 a1 6e a4 4e 75 6c 6c"},
      {"bytes", one("x", PropValue::bytes({0x01, 0xff})), "81 a1 78 81 a5 42 79 74 65 73 92 01 cc ff"},
      {"float", one("f", PropValue::floating(1.5)), "81 a1 66 81 a5 46 6c 6f 61 74 cb 3f f8 00 00 00 00 00 00"},
      {"uint", one("u", PropValue::uinteger(300)), "81 a1 75 81 a4 55 49 6e 74 cd 01 2c"},
      {"neg int", one("i", PropValue::integer(-33)), "81 a1 69 81 a3 49 6e 74 d0 df"},
      {"map", one("m", PropValue::map(nested)), "81 a1 6d 81 a3 4d 61 70 81 a1 6b 81 a3 49 6e 74 ff"},
      {"empty", PropertyMap{}, "80"},
      {"empty bytes", one("b", PropValue::bytes({})), "81 a1 62 81 a5 42 79 74 65 73 90"},
      {"bool", one("t", PropValue::boolean(true)), "81 a1 74 81 a4 42 6f 6f 6c c3"},
      {"string", one("s", PropValue::string("hi")), "81 a1 73 81 a6 53 74 72 69 6e 67 a2 68 69"},
      {"non-ascii", one("\xc3\xa9", PropValue::string("\xc3\xbc")),
       "81 a2 c3 a9 81 a6 53 74 72 69 6e 67 a2 c3 bc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBuffer encoded = encode_prop_map(c.map);
    EXPECT_EQ(encoded, from_hex(c.bytes));
    PropertyMap back = decode_prop_map(encoded);
    EXPECT_EQ(encode_prop_map(back), encoded);
  }
}

TEST(PropCodec, IntegerForms) {
  struct Case {
    int64_t value;
    const char* payload;
  } cases[] = {
      {-1, "ff"},        {127, "7f"},          {128, "cc 80"},       {-129, "d1 ff 7f"},
      {200, "cc c8"},    {-32, "e0"},          {-128, "d0 80"},      {-32768, "d1 80 00"},
      {-32769, "d2 ff ff 7f ff"},
      {std::numeric_limits<int64_t>::min(), "d3 80 00 00 00 00 00 00 00"},
      {65536, "ce 00 01 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ByteBuffer out;
    encode_prop_value(PropValue::integer(c.value), out);
    ByteBuffer expected = from_hex("81 a3 49 6e 74");
    ByteBuffer payload = from_hex(c.payload);
    expected.insert(expected.end(), payload.begin(), payload.end());
    EXPECT_EQ(out, expected);
    EXPECT_EQ(decode_value_of(out).as_int(), c.value);
  }
  // Int 5 and UInt 5 differ only in the variant name.
  ByteBuffer u;
  encode_prop_value(PropValue::uinteger(5), u);
  EXPECT_EQ(u, from_hex("81 a4 55 49 6e 74 05"));
}

TEST(PropCodec, SixteenEntriesUseSixteenBitHeaders) {
  PropertyMap m;
  PropArray items;
  for (int i = 0; i < 16; ++i) {
    m.insert_or_assign(fmt::format("k{:02}", i), PropValue::null());
    items.push_back(PropValue::null());
  }
  ByteBuffer encoded = encode_prop_map(m);
  EXPECT_EQ(ByteBuffer(encoded.begin(), encoded.begin() + 3), from_hex("de 00 10"));
  ByteBuffer arr;
  encode_prop_value(PropValue::array(items), arr);
  EXPECT_EQ(ByteBuffer(arr.begin() + 7, arr.begin() + 10), from_hex("dc 00 10"));
  EXPECT_EQ(decode_prop_map(encoded).size(), 16u);
}

TEST(PropCodec, FloatBitsSurvive) {
  const double values[] = {std::bit_cast<double>(uint64_t{0x7ff8dead0000beefULL}), -0.0,
                           std::numeric_limits<double>::infinity()};
  for (double v : values) {
    ByteBuffer out;
    encode_prop_value(PropValue::floating(v), out);
    EXPECT_EQ(std::bit_cast<uint64_t>(decode_value_of(out).as_float()), std::bit_cast<uint64_t>(v));
  }
}

TEST(PropCodec, AcceptedAlternativeForms) {
  // Null as {"Null": nil}, bare 0 and {0: nil}; kinds by index; Float from an integer; f32
  // widened; Bytes and String from bin.
  EXPECT_TRUE(decode_value_of(from_hex("81 a4 4e 75 6c 6c c0")).is_null());
  EXPECT_TRUE(decode_value_of(from_hex("00")).is_null());
  EXPECT_TRUE(decode_value_of(from_hex("81 00 c0")).is_null());
  EXPECT_EQ(decode_value_of(from_hex("81 02 05")).as_int(), 5);
  EXPECT_EQ(decode_value_of(from_hex("81 a5 46 6c 6f 61 74 03")).as_float(), 3.0);
  EXPECT_EQ(decode_value_of(from_hex("81 a5 46 6c 6f 61 74 ca bf c0 00 00")).as_float(), -1.5);
  EXPECT_EQ(decode_value_of(from_hex("81 a5 42 79 74 65 73 c4 02 00 ff")).as_bytes(), (PropBytes{0, 255}));
  EXPECT_EQ(decode_value_of(from_hex("81 a6 53 74 72 69 6e 67 c4 01 41")).as_string(), "A");
  EXPECT_EQ(decode_value_of(from_hex("81 c4 04 55 49 6e 74 07")).as_uint(), 7u);
  EXPECT_EQ(decode_value_of(from_hex("81 a3 49 6e 74 d3 00 00 00 00 00 00 00 09")).as_int(), 9);
}

TEST(PropCodec, LaterDuplicateKeyWins) {
  PropertyMap m = decode_prop_map(from_hex("82 a1 61 81 a3 49 6e 74 01 a1 61 81 a3 49 6e 74 02"));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.find("a")->as_int(), 2);
}

TEST(PropCodec, DecodeErrorTexts) {
  struct Case {
    const char* name;
    const char* bytes;
    const char* error;
  } cases[] = {
      {"not a map", "c3", "invalid type: boolean `true`, expected a map"},
      {"int not a map", "05", "invalid type: integer `5`, expected a map"},
      {"string not a map", "a1 78", "invalid type: string \"x\", expected a map"},
      {"array not a map", "90", "invalid type: sequence, expected a map"},
      {"int above i64", "81 a1 6b 81 a3 49 6e 74 cf ff ff ff ff ff ff ff ff",
       "invalid value: integer `18446744073709551615`, expected i64"},
      {"negative uint", "81 a1 6b 81 a4 55 49 6e 74 ff", "invalid value: integer `-1`, expected u64"},
      {"float for int", "81 a1 6b 81 a3 49 6e 74 cb 3f f8 00 00 00 00 00 00",
       "invalid type: floating point `1.5`, expected i64"},
      {"bare Int", "81 a1 6b a3 49 6e 74", "invalid type: unit variant, expected newtype variant"},
      {"two-entry tag", "81 a1 6b 82 a4 4e 75 6c 6c c0 a3 49 6e 74 01",
       "array had incorrect length, expected 2"},
      {"unknown variant", "81 a1 6b 81 a3 49 6e 75 01",
       "unknown variant `Inu`, expected one of `Null`, `Bool`, `Int`, `UInt`, `Float`, `String`, "
       "`Bytes`, `Array`, `Map`"},
      {"variant index 9", "81 a1 6b 81 09 01", "invalid value: integer `9`, expected variant index 0 <= i < 9"},
      {"null payload", "81 a1 6b 81 a4 4e 75 6c 6c 05", "wrong msgpack marker FixPos(5)"},
      {"byte above 255", "81 a1 6b 81 a5 42 79 74 65 73 91 cd 01 00",
       "invalid value: integer `256`, expected u8"},
      {"bool payload", "81 a1 6b 81 a4 42 6f 6f 6c 01", "invalid type: integer `1`, expected a boolean"},
      {"bad utf8", "81 a1 6b 81 a6 53 74 72 69 6e 67 a2 c3 28",
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"bad utf8 key", "81 a2 c3 28 a4 4e 75 6c 6c",
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"key not a string", "81 01 a4 4e 75 6c 6c", "invalid type: integer `1`, expected a string"},
      {"empty input", "", "IO error while reading marker: failed to fill whole buffer"},
      {"short map16", "de 00", "IO error while reading data: failed to fill whole buffer"},
      {"short string", "81 a3 61", "IO error while reading data: unexpected end of file"},
      {"missing value", "81 a1 61", "IO error while reading marker: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_error(from_hex(c.bytes)), c.error);
  }
}

TEST(PropCodec, EveryTruncationFails) {
  PropertyMap m;
  m.insert_or_assign("s", PropValue::string("some text"));
  m.insert_or_assign("f", PropValue::floating(2.5));
  m.insert_or_assign("a", PropValue::array({PropValue::uinteger(1u << 20), PropValue::bytes({1, 2})}));
  const ByteBuffer full = encode_prop_map(m);
  for (size_t len = 0; len < full.size(); ++len) {
    const std::string error = decode_error(ByteBuffer(full.begin(), full.begin() + len));
    EXPECT_TRUE(error.starts_with("IO error while reading ")) << len << ": " << error;
  }
}

TEST(PropCodec, NestingDepthLimit) {
  // The outer map is one level: 1022 nested maps below it make 1023 levels and read back.
  PropertyMap deepest = one("m", nested_maps(1022));
  EXPECT_NO_THROW(check_prop_map_nesting(deepest));
  ByteBuffer ok = encode_prop_map(deepest);
  EXPECT_EQ(encode_prop_map(decode_prop_map(ok)), ok);

  PropertyMap too_deep = one("m", nested_maps(1023));
  EXPECT_EQ(decode_error(encode_prop_map(too_deep)), "depth limit exceeded");
  try {
    check_prop_map_nesting(too_deep);
    FAIL() << "accepted a map the decoder refuses";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), EngineErrorKind::InvalidOperation);
    EXPECT_NE(std::string(e.what()).find("1023"), std::string::npos) << e.what();
  }

  // Arrays and byte strings count as levels too.
  PropValue arrays = PropValue::bytes({1});
  for (int i = 0; i < 1021; ++i) arrays = PropValue::array({std::move(arrays)});
  PropertyMap at_limit = one("a", arrays);
  EXPECT_NO_THROW(check_prop_map_nesting(at_limit));
  EXPECT_NO_THROW(decode_prop_map(encode_prop_map(at_limit)));
  PropertyMap over = one("a", PropValue::array({arrays}));
  EXPECT_THROW(check_prop_map_nesting(over), EngineError);
  EXPECT_EQ(decode_error(encode_prop_map(over)), "depth limit exceeded");
}

TEST(PropCodec, DeeplyNestedGarbageIsRefusedNotRecursed) {
  ByteBuffer bytes = from_hex("81 a1 6b");
  for (int i = 0; i < 100000; ++i) {
    auto tag = from_hex("81 a5 41 72 72 61 79 91");
    bytes.insert(bytes.end(), tag.begin(), tag.end());
  }
  EXPECT_EQ(decode_error(bytes), "depth limit exceeded");
}

TEST(PropCodec, HugeCountsDoNotReserveBeyondInput) {
  // array32 claiming four billion elements, then nothing.
  EXPECT_EQ(decode_error(from_hex("81 a1 6b 81 a5 41 72 72 61 79 dd ff ff ff ff")),
            "IO error while reading marker: failed to fill whole buffer");
  EXPECT_EQ(decode_error(from_hex("df ff ff ff ff")),
            "IO error while reading marker: failed to fill whole buffer");
}

TEST(PropCodec, SelectiveDecodes) {
  PropertyMap m;
  m.insert_or_assign("a", PropValue::integer(1));
  m.insert_or_assign("big", PropValue::array({nested_maps(900)}));
  m.insert_or_assign("z", PropValue::string("last"));
  const ByteBuffer bytes = encode_prop_map(m);

  MsgpackReader r1(bytes);
  auto z = decode_property_for_key(r1, "z");
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(z->as_string(), "last");
  EXPECT_TRUE(r1.at_end());

  MsgpackReader r2(bytes);
  EXPECT_FALSE(decode_property_for_key(r2, "missing").has_value());

  const std::string wanted[] = {"z", "a"};
  MsgpackReader r3(bytes);
  PropertyMap selected = decode_prop_map_selected(r3, wanted);
  EXPECT_EQ(selected.size(), 2u);
  EXPECT_EQ(selected.find("a")->as_int(), 1);

  const ByteBuffer not_a_map = from_hex("05");
  MsgpackReader r4(not_a_map);
  try {
    decode_property_for_key(r4, "a");
    FAIL();
  } catch (const MsgpackError& e) {
    EXPECT_STREQ(e.what(), "invalid type: integer `5`, expected a node property map");
  }
  // The last occurrence of a repeated key wins.
  const ByteBuffer repeated = from_hex("82 a1 61 81 a3 49 6e 74 01 a1 61 81 a3 49 6e 74 02");
  MsgpackReader r5(repeated);
  EXPECT_EQ(decode_property_for_key(r5, "a")->as_int(), 2);
}

}  // namespace
}  // namespace quarvelle
