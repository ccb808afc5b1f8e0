/*
 * Pins the tagged MessagePack form of property maps and checks that the different readers agree on
 * it. Encoder output is compared with hand-written hex and with a second encoder built here on the
 * msgpack writer, while decoding is checked by round trips, exact error texts and the nesting
 * limit. Small helpers wrap a lone value in a one-entry map, because the decoder takes whole maps.
 * The last tests run the in-place scalar readers beside the general decoder, which serves as the
 * yardstick: a fast reader may decline, but whatever it accepts must match. Random inputs come
 * from fixed seeds.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "core/msgpack.h"
#include "core/numeric.h"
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

// Turns a refusal into its text so that tests can compare it. Only MsgpackError is caught, so any
// other exception fails the test, and the marker returned on success equals none of the expected
// texts.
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
  // The value is copied out before the local map is destroyed. The dereference needs no check:
  // refused bytes have already thrown, and accepted ones hold the key "k".
  return *m.find("k");
}

// Builds from the inside out, with Int 1 at the centre. With 0 it returns that bare integer;
// wrapping the result in one() adds a further level, so nested_maps(2) inside one() is three maps
// deep.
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
    // The map read back is compared through its encoding, which also catches a changed kind, since
    // the kind's name is part of the bytes.
    EXPECT_EQ(encode_prop_map(back), encoded);
  }
}

// The property encoding spelled out with the msgpack writer, value by value.
void reference_value(const PropValue& v, ByteBuffer& out);
// Entries go out in the map's own iteration order, so the comparison also requires the encoder to
// walk the entries in that order. Declared ahead of this, reference_value calls back here for
// nested maps.
void reference_entries(const PropertyMap& map, ByteBuffer& out) {
  msgpack::write_map_header(out, static_cast<uint32_t>(map.entries().size()));
  for (const auto& [key, value] : map.entries()) {
    msgpack::write_str(out, key);
    reference_value(value, out);
  }
}
void reference_value(const PropValue& v, ByteBuffer& out) {
  // Opens a one-entry map whose key is the kind's name. Exactly one payload must follow each call,
  // or the header's count of 1 would be false.
  const auto tag = [&](std::string_view name) {
    msgpack::write_map_header(out, 1);
    msgpack::write_str(out, name);
  };
  switch (v.kind()) {
    // Null has no payload, so it is the bare name without a surrounding map.
    case PropKind::Null: msgpack::write_str(out, "Null"); return;
    case PropKind::Bool: tag("Bool"); msgpack::write_bool(out, v.as_bool()); return;
    case PropKind::Int: tag("Int"); msgpack::write_int(out, v.as_int()); return;
    case PropKind::UInt: tag("UInt"); msgpack::write_uint(out, v.as_uint()); return;
    case PropKind::Float: tag("Float"); msgpack::write_f64(out, v.as_float()); return;
    case PropKind::String: tag("String"); msgpack::write_str(out, v.as_string()); return;
    case PropKind::Bytes:
      tag("Bytes");
      // Bytes are an array of unsigned integers and not a msgpack bin, so each byte from 128 up
      // takes two bytes of output: 255 becomes cc ff.
      msgpack::write_array_header(out, static_cast<uint32_t>(v.as_bytes().size()));
      for (uint8_t b : v.as_bytes()) msgpack::write_uint(out, b);
      return;
    case PropKind::Array:
      tag("Array");
      msgpack::write_array_header(out, static_cast<uint32_t>(v.as_array().size()));
      for (const PropValue& item : v.as_array()) reference_value(item, out);
      return;
    case PropKind::Map: tag("Map"); reference_entries(v.as_map(), out); return;
  }
}

// Every header form (fixed, 8, 16 and 32 bits) of every kind, at each side of its boundaries,
// nested, and appended after bytes already in the buffer as the log's records are.
TEST(PropCodec, EncodingMatchesTheWriterAtEveryBoundary) {
  std::mt19937_64 rng(7);
  const int64_t ints[] = {0, 1, 127, 128, 255, 256, 65535, 65536, 4294967295LL, 4294967296LL,
                          -1, -32, -33, -128, -129, -32768, -32769, -2147483648LL, -2147483649LL,
                          std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
  // Text headers change form after 31, 255 and 65535 bytes. Bytes use array headers, which change
  // after 15 and 65535 elements; the counts below cover the step from 15 to 16 for arrays and
  // maps.
  const size_t lengths[] = {0, 1, 31, 32, 255, 256, 65535, 65536};
  const size_t counts[] = {0, 1, 15, 16, 17};
  std::vector<PropValue> values;
  for (const int64_t i : ints) {
    values.push_back(PropValue::integer(i));
    // The cast wraps negative values, so -1 becomes 18446744073709551615 and the negative half of
    // the list exercises the 64-bit unsigned form.
    values.push_back(PropValue::uinteger(static_cast<uint64_t>(i)));
  }
  for (const size_t n : lengths) {
    values.push_back(PropValue::string(std::string(n, 'x')));
    PropBytes bytes(n);
    // Random content mixes elements that need one byte with those from 128 up that need two.
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    values.push_back(PropValue::bytes(std::move(bytes)));
  }
  values.push_back(PropValue::null());
  values.push_back(PropValue::boolean(false));
  values.push_back(PropValue::floating(-0.0));
  for (const size_t n : counts) {
    PropArray items;
    PropertyMap inner;
    for (size_t i = 0; i < n; ++i) {
      // Elements are drawn from everything collected so far, including containers added by earlier
      // rounds, so nesting can grow as the loop runs. The generated keys are distinct, which keeps
      // the inner map at exactly n entries.
      items.push_back(values[rng() % values.size()]);
      inner.insert_or_assign(fmt::format("k{}", i), values[rng() % values.size()]);
    }
    values.push_back(PropValue::array(std::move(items)));
    values.push_back(PropValue::map(std::move(inner)));
  }
  // A 70000-byte key needs the 32-bit string header. values.back() is copied into the argument
  // before push_back can reallocate the vector.
  values.push_back(PropValue::map(one(std::string(70000, 'k'), values.back())));
  values.push_back(nested_maps(20));

  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(i);
    const PropertyMap map = one("v", values[i]);
    // Both buffers start with the same three bytes, so an encoder that cleared or overwrote its
    // output instead of appending would be caught.
    ByteBuffer expected = from_hex("01 02 03");
    reference_entries(map, expected);
    ByteBuffer encoded = from_hex("01 02 03");
    encode_prop_map(map, encoded);
    EXPECT_EQ(encoded, expected);
    ByteBuffer value_expected;
    reference_value(values[i], value_expected);
    ByteBuffer value_encoded;
    encode_prop_value(values[i], value_encoded);
    EXPECT_EQ(value_encoded, value_expected);
  }
  PropertyMap many;
  // 70000 entries exceed the 65535 that a 16-bit map header can count. Padding to six digits makes
  // the keys' text order the same as their numeric order.
  for (size_t i = 0; i < 70000; ++i) many.insert_or_assign(fmt::format("{:06}", i), PropValue::integer(static_cast<int64_t>(i)));
  ByteBuffer expected;
  reference_entries(many, expected);
  EXPECT_EQ(encode_prop_map(many), expected);
}

// Each payload is the shortest form for its value. Non-negative integers use the unsigned forms
// even when the kind is Int, so 128 is cc 80 and not a signed 16-bit integer; -32 still fits in a
// single byte, while -128 needs a marker and one byte.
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
    // The tag is the same for every case, so the table lists only the payload that follows it.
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

// A one-byte header holds counts up to 15, so 16 is the smallest count that needs the three-byte
// form.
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
  // The array header sits behind the tag: one byte of map header, one of string header and five
  // for "Array" make an offset of 7.
  EXPECT_EQ(ByteBuffer(arr.begin() + 7, arr.begin() + 10), from_hex("dc 00 10"));
  EXPECT_EQ(decode_prop_map(encoded).size(), 16u);
}

TEST(PropCodec, FloatBitsSurvive) {
  const double values[] = {std::bit_cast<double>(uint64_t{0x7ff8dead0000beefULL}), -0.0,
                           std::numeric_limits<double>::infinity()};
  for (double v : values) {
    ByteBuffer out;
    encode_prop_value(PropValue::floating(v), out);
    // Bits are compared because a NaN is unequal to itself, and -0.0 == 0.0 would hide a lost
    // sign.
    EXPECT_EQ(std::bit_cast<uint64_t>(decode_value_of(out).as_float()), std::bit_cast<uint64_t>(v));
  }
}

TEST(PropCodec, AcceptedAlternativeForms) {
  // Null as {"Null": nil}, bare 0 and {0: nil}; kinds by index; Float from an integer; f32
  // widened; Bytes and String from bin.
  EXPECT_TRUE(decode_value_of(from_hex("81 a4 4e 75 6c 6c c0")).is_null());
  EXPECT_TRUE(decode_value_of(from_hex("00")).is_null());
  EXPECT_TRUE(decode_value_of(from_hex("81 00 c0")).is_null());
  // A kind's index is its position in the order the unknown-variant error lists, starting at Null
  // with 0, so 2 is Int.
  EXPECT_EQ(decode_value_of(from_hex("81 02 05")).as_int(), 5);
  EXPECT_EQ(decode_value_of(from_hex("81 a5 46 6c 6f 61 74 03")).as_float(), 3.0);
  EXPECT_EQ(decode_value_of(from_hex("81 a5 46 6c 6f 61 74 ca bf c0 00 00")).as_float(), -1.5);
  EXPECT_EQ(decode_value_of(from_hex("81 a5 42 79 74 65 73 c4 02 00 ff")).as_bytes(), (PropBytes{0, 255}));
  EXPECT_EQ(decode_value_of(from_hex("81 a6 53 74 72 69 6e 67 c4 01 41")).as_string(), "A");
  EXPECT_EQ(decode_value_of(from_hex("81 c4 04 55 49 6e 74 07")).as_uint(), 7u);
  // Integers need not be in their shortest form: here 9 takes a full 64 bits.
  EXPECT_EQ(decode_value_of(from_hex("81 a3 49 6e 74 d3 00 00 00 00 00 00 00 09")).as_int(), 9);
}

TEST(PropCodec, LaterDuplicateKeyWins) {
  // The header counts two entries, but both have the key "a", so the map ends up with one. The
  // second value replaces the first, and the repetition is not an error.
  PropertyMap m = decode_prop_map(from_hex("82 a1 61 81 a3 49 6e 74 01 a1 61 81 a3 49 6e 74 02"));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.find("a")->as_int(), 2);
}

// The texts are compared whole, so any rewording in the decoder has to be repeated here. Running
// out of input is reported by position: "reading marker" when the next item's first byte is
// absent, "reading data" when the input stops inside a length or a string. A string claiming three
// bytes with one present is therefore a data error.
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
  // The larger number takes several payload bytes, so some cuts fall in the middle of a value as
  // well as between values.
  m.insert_or_assign("a", PropValue::array({PropValue::uinteger(1u << 20), PropValue::bytes({1, 2})}));
  const ByteBuffer full = encode_prop_map(m);
  // len stops one short of the full size, because the complete encoding is valid; 0 covers empty
  // input.
  for (size_t len = 0; len < full.size(); ++len) {
    const std::string error = decode_error(ByteBuffer(full.begin(), full.begin() + len));
    // Only the prefix is checked, since a cut can fall on a marker or inside data and the rest of
    // the text differs.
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
  // 1023 nested maps and the outer one make 1024 levels, one too many. The encoder writes them
  // without complaint and the decoder refuses them, so only check_prop_map_nesting, called before
  // encoding, keeps such a map from becoming unreadable bytes.
  EXPECT_EQ(decode_error(encode_prop_map(too_deep)), "depth limit exceeded");
  try {
    check_prop_map_nesting(too_deep);
    FAIL() << "accepted a map the decoder refuses";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), EngineErrorKind::InvalidOperation);
    // The message has to name the limit itself, so changing the limit means changing this test
    // too.
    EXPECT_NE(std::string(e.what()).find("1023"), std::string::npos) << e.what();
  }

  // Arrays and byte strings count as levels too.
  PropValue arrays = PropValue::bytes({1});
  // 1021 arrays, the byte string inside them and the outer map add up to 1023 levels, exactly the
  // limit.
  for (int i = 0; i < 1021; ++i) arrays = PropValue::array({std::move(arrays)});
  // arrays is passed by copy here because it is used again below, where one more array around it
  // makes 1024 levels.
  PropertyMap at_limit = one("a", arrays);
  EXPECT_NO_THROW(check_prop_map_nesting(at_limit));
  EXPECT_NO_THROW(decode_prop_map(encode_prop_map(at_limit)));
  PropertyMap over = one("a", PropValue::array({arrays}));
  EXPECT_THROW(check_prop_map_nesting(over), EngineError);
  EXPECT_EQ(decode_error(encode_prop_map(over)), "depth limit exceeded");
}

// 100000 one-element arrays are opened and the innermost never gets its element. Reporting the
// depth limit and not the end of input shows that depth is checked on the way down, before
// recursion can exhaust the stack.
TEST(PropCodec, DeeplyNestedGarbageIsRefusedNotRecursed) {
  ByteBuffer bytes = from_hex("81 a1 6b");
  for (int i = 0; i < 100000; ++i) {
    auto tag = from_hex("81 a5 41 72 72 61 79 91");
    bytes.insert(bytes.end(), tag.begin(), tag.end());
  }
  EXPECT_EQ(decode_error(bytes), "depth limit exceeded");
}

// A count comes from the input and may be false. The decoder has to fail at the first absent
// element; allocating room for the claimed count up front would ask for memory out of all
// proportion to a few bytes of input. The second check does the same for the outermost map.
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
  // A deep container sits between the two wanted keys, so reading "z" means stepping over 900
  // nested maps correctly.
  m.insert_or_assign("big", PropValue::array({nested_maps(900)}));
  m.insert_or_assign("z", PropValue::string("last"));
  const ByteBuffer bytes = encode_prop_map(m);

  MsgpackReader r1(bytes);
  auto z = decode_property_for_key(r1, "z");
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(z->as_string(), "last");
  // The reader ends up after the whole map, so a caller could go on to read whatever follows it.
  EXPECT_TRUE(r1.at_end());

  MsgpackReader r2(bytes);
  EXPECT_FALSE(decode_property_for_key(r2, "missing").has_value());

  // The keys are asked for in another order than the entries have, and "big" must stay out of the
  // result.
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
    // This reader names what it expected differently from decode_prop_map, which says just "a
    // map".
    EXPECT_STREQ(e.what(), "invalid type: integer `5`, expected a node property map");
  }
  // The last occurrence of a repeated key wins.
  const ByteBuffer repeated = from_hex("82 a1 61 81 a3 49 6e 74 01 a1 61 81 a3 49 6e 74 02");
  MsgpackReader r5(repeated);
  // Because a later entry can replace an earlier one, a reader cannot stop at the first match.
  EXPECT_EQ(decode_property_for_key(r5, "a")->as_int(), 2);
}

}  // namespace
}  // namespace quarvelle

namespace quarvelle {
namespace {

// Same kind and same value, floats bit for bit.
bool same_value(const std::optional<PropValue>& a, const std::optional<PropValue>& b) {
  // Two absent values count as the same, while an absent value and a stored Null do not. The kinds
  // are compared before the switch, so the accessors below are called on values of the right kind.
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->kind() != b->kind()) return false;
  switch (a->kind()) {
    case PropKind::Null: return true;
    case PropKind::Bool: return a->as_bool() == b->as_bool();
    case PropKind::Int: return a->as_int() == b->as_int();
    case PropKind::UInt: return a->as_uint() == b->as_uint();
    case PropKind::Float:
      return std::bit_cast<uint64_t>(a->as_float()) == std::bit_cast<uint64_t>(b->as_float());
    case PropKind::String: return a->as_string() == b->as_string();
    // Bytes, arrays and maps are compared through their encoding, which keeps float bits, so a NaN
    // inside an array still matches itself.
    default: return encode_prop_map(one("v", *a)) == encode_prop_map(one("v", *b));
  }
}

// The in-place comparison declines exactly where the scalar read does, and otherwise says what
// prop_values_equal says of the value read: against values of every kind, numbers equal across
// kinds, NaN, and the stored value itself.
void expect_match_agrees(const ByteBuffer& bytes, const std::string& key, bool taken,
                         const std::optional<PropValue>& stored) {
  // The numbers include 5 as Int, UInt and Float, to test equality across kinds, and values such
  // as -32, 7, 1.5 and "hi" that the hand-written forms below contain, so that both answers occur.
  std::vector<PropValue> wanted = {
      PropValue::null(),          PropValue::boolean(true),   PropValue::integer(-32),
      PropValue::integer(5),      PropValue::integer(7),      PropValue::floating(5.0),
      PropValue::floating(1.5),   PropValue::floating(-1.5),  PropValue::uinteger(5),
      PropValue::uinteger(std::numeric_limits<uint64_t>::max()),
      PropValue::floating(std::nan("")),  PropValue::string("hi"), PropValue::string(""),
      PropValue::string("\xc3\xa9")};
  if (stored) wanted.push_back(*stored);
  for (const PropValue& value : wanted) {
    // An empty optional means the comparison declined; false means the bytes were read and the
    // property is different or absent.
    const std::optional<bool> equal = scalar_property_equals(bytes, key, value);
    ASSERT_EQ(equal.has_value(), taken) << key;
    // An absent property equals nothing, not even the Null in the list, which is why stored is
    // tested first.
    if (equal) EXPECT_EQ(*equal, stored && prop_values_equal(*stored, value)) << key;
  }
}

// The in-place scalar reader either declines or gives exactly what the general decoder gives,
// for every key at once and for each key alone; where the general decoder refuses the bytes, it
// declines.
void expect_fast_agrees(const ByteBuffer& bytes, std::span<const std::string> keys) {
  std::vector<std::optional<PropValue>> fast(keys.size());
  // fast is looked at only when this returns true; after a decline its contents are ignored.
  const bool taken = decode_scalar_properties_for_keys(bytes, keys, fast);
  std::vector<std::optional<PropValue>> general(keys.size());
  bool general_ok = true;
  try {
    MsgpackReader reader(bytes);
    decode_properties_for_keys(reader, keys, general);
  } catch (const MsgpackError&) {
    general_ok = false;
  }
  if (taken) {
    // Accepting bytes that the general decoder refuses would be an error in itself, so this comes
    // before the values are compared. A decline needs no check here, since it is always allowed.
    ASSERT_TRUE(general_ok);
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_TRUE(same_value(fast[i], general[i])) << keys[i];
  }
  for (const std::string& key : keys) {
    std::optional<PropValue> one_fast;
    const bool one_taken = decode_scalar_property_for_key(bytes, key, one_fast);
    // Called before the decline is skipped, because the comparison must decline in exactly the
    // same cases as the single-key read. That read may decide differently from the read of all
    // keys, so its own result is passed on.
    expect_match_agrees(bytes, key, one_taken, one_fast);
    if (!one_taken) continue;
    ASSERT_TRUE(general_ok);
    // Reading moves the reader forward, so each general read starts with a new one.
    MsgpackReader reader(bytes);
    EXPECT_TRUE(same_value(one_fast, decode_property_for_key(reader, key))) << key;
  }
}

TEST(PropCodecScalarReads, HandWrittenFormsAgreeOrDecline) {
  const std::string keys[] = {"k", "a"};
  // {"k": <value>} for value forms the encoder writes and others a reader accepts or refuses.
  const char* values[] = {
      "a4 4e 75 6c 6c",                    // bare "Null"
      "81 a4 4e 75 6c 6c c0",              // {"Null": nil}
      "81 a4 42 6f 6f 6c c3",              // Bool true
      "81 a4 42 6f 6f 6c 01",              // Bool from an integer: refused
      "81 a3 49 6e 74 e0",                 // Int -32
      "81 a3 49 6e 74 d1 80 00",           // Int -32768
      "81 a3 49 6e 74 d0 05",              // Int 5 as int 8
      "81 a3 49 6e 74 cf 80 00 00 00 00 00 00 00",  // above the i64 maximum: refused
      "81 a3 49 6e 74 d3 80 00 00 00 00 00 00 00",
      "81 a4 55 49 6e 74 cf ff ff ff ff ff ff ff ff",
      "81 a4 55 49 6e 74 ff",              // UInt from a negative fixint: refused
      "81 a4 55 49 6e 74 d0 05",           // UInt from int 8
      "81 a5 46 6c 6f 61 74 cb 3f f8 00 00 00 00 00 00",
      "81 a5 46 6c 6f 61 74 ca bf c0 00 00",  // f32 widened
      "81 a5 46 6c 6f 61 74 03",           // Float from an integer
      "81 a6 53 74 72 69 6e 67 a2 68 69",
      "81 a6 53 74 72 69 6e 67 d9 02 68 69",
      "81 a6 53 74 72 69 6e 67 a2 c3 a9",  // non-ASCII text
      "81 a6 53 74 72 69 6e 67 a2 c3 28",  // invalid UTF-8: refused
      "81 a6 53 74 72 69 6e 67 c4 01 41",  // String from bin
      "81 02 05",                          // kind by index
      "81 a3 49 6e 78 05",                 // unknown kind: refused
      "81 a3 49 6e 74",                    // truncated payload
      "81 a5 41 72 72 61 79 91 81 a3 49 6e 74 01",  // Array of one Int
  };
  for (const char* value : values) {
    SCOPED_TRACE(value);
    // Four openings put the value in different places: as the only entry, before a second "k",
    // after an "a", and under a 16-bit count that is longer than a single entry needs.
    for (const char* prefix : {"81 a1 6b", "82 a1 6b", "82 a1 61 81 a3 49 6e 74 01 a1 6b",
                               "de 00 01 a1 6b"}) {
      ByteBuffer bytes = from_hex(prefix);
      const ByteBuffer v = from_hex(value);
      bytes.insert(bytes.end(), v.begin(), v.end());
      if (std::string(prefix) == "82 a1 6b") {
        // A later entry under the same key wins.
        const ByteBuffer later = from_hex("a1 6b 81 a3 49 6e 74 07");
        bytes.insert(bytes.end(), later.begin(), later.end());
      }
      expect_fast_agrees(bytes, keys);
    }
  }
  // The forms the encoder writes for scalars are read in place.
  PropertyMap m;
  m.insert_or_assign("k", PropValue::string("short"));
  m.insert_or_assign("a", PropValue::floating(0.25));
  std::vector<std::optional<PropValue>> out(2);
  // Agreement alone would also hold for a reader that declined everything, so this demands that
  // ordinary scalars are taken. Results follow the order of keys: out[0] belongs to "k" wherever
  // its entry lies in the map.
  ASSERT_TRUE(decode_scalar_properties_for_keys(encode_prop_map(m), keys, out));
  EXPECT_EQ(out[0]->as_string(), "short");
  EXPECT_EQ(out[1]->as_float(), 0.25);
}

TEST(PropCodecScalarReads, RandomMapsAndDamagedBytesAgreeWithTheGeneralDecoder) {
  std::mt19937_64 rng(20261219);
  const std::string keys[] = {"a", "b", "c", "dd"};
  const auto random_value = [&](int depth) -> PropValue {
    // depth only selects the range of kinds: 0 adds Bytes and Array, and anything above it leaves
    // scalars alone. Rounds pass round % 3, so two rounds in three hold nothing but scalars.
    switch (rng() % (depth > 0 ? 8 : 10)) {
      case 0: return PropValue::null();
      case 1: return PropValue::boolean(rng() % 2 == 0);
      // The random shift varies the magnitude, so that short and long integer forms both occur: a
      // shift of 63 leaves 0 or -1, and a shift of 0 keeps the full width.
      case 2: return PropValue::integer(static_cast<int64_t>(rng()) >> (rng() % 64));
      case 3: return PropValue::uinteger(rng() >> (rng() % 64));
      // Arbitrary bit patterns include NaNs and infinities, which the comparisons have to carry
      // through bit for bit.
      case 4: return PropValue::floating(std::bit_cast<double>(rng()));
      // Lengths from 0 to 39 fall on both sides of the 31 bytes that a one-byte string header can
      // hold.
      case 5: return PropValue::string(std::string(rng() % 40, static_cast<char>('a' + rng() % 26)));
      case 6: return PropValue::string("\xc3\xa9t\xc3\xa9");
      case 7: return PropValue::floating(static_cast<double>(rng() % 1000) / 7.0);
      case 8: return PropValue::bytes(PropBytes{1, 2, 3});
      default: return PropValue::array({PropValue::integer(1), PropValue::string("x")});
    }
  };
  for (int round = 0; round < 3000; ++round) {
    PropertyMap m;
    const int entries = static_cast<int>(rng() % 6);
    for (int i = 0; i < entries; ++i) {
      // About a quarter of the keys are ones nobody asks for, so the readers also have to step
      // over entries. A key drawn twice replaces its earlier value, so the map may hold fewer than
      // entries.
      const std::string key = rng() % 4 == 0 ? fmt::format("x{}", rng() % 5) : keys[rng() % 4];
      m.insert_or_assign(key, random_value(round % 3));
    }
    ByteBuffer bytes = encode_prop_map(m);
    expect_fast_agrees(bytes, keys);
    // A truncation, and a byte changed at random.
    ByteBuffer cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(rng() % (bytes.size() + 1)));
    expect_fast_agrees(cut, keys);
    if (!bytes.empty()) {
      // The changed byte may leave the input valid, alter a value or break it, so no particular
      // outcome is expected, only that the readers agree.
      bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
      expect_fast_agrees(bytes, keys);
    }
  }
}

}  // namespace
}  // namespace quarvelle
