/*
 * Checks how property values are held and printed: the order and replacement rules of the property
 * map, and the exact text made for values and for 32-bit floats. The tests share no state; they
 * build their own inputs and compare the results with literals. The tables hold boundary cases, so
 * a change in number formatting shows up as a text mismatch.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/prop_value.h"
#include "core/text_form.h"

namespace quarvelle {
namespace {

TEST(PropertyMap, KeysInByteOrderAndUnique) {
  PropertyMap m;
  // Keys compare as unsigned bytes: B (0x42) comes before a (0x61), and the key starting with 0xc3
  // comes last, where signed chars would put it first.
  for (const char* k : {"b", "B", "a", "ab", "\xc3\xa9"}) m.insert_or_assign(k, PropValue::null());
  // False means the key was already there; the value is still replaced, as the lookup below shows.
  EXPECT_FALSE(m.insert_or_assign("a", PropValue::integer(2)));
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "ab", "b", "\xc3\xa9"}));
  EXPECT_EQ(m.find("a")->as_int(), 2);
  EXPECT_EQ(m.find("zz"), nullptr);
  EXPECT_TRUE(m.erase("ab"));
  EXPECT_EQ(m.size(), 4u);
}

TEST(PropValue, DebugText) {
  PropertyMap inner;
  inner.insert_or_assign("k", PropValue::string("x"));
  // The float rows sit on both sides of the switch to exponent form: 9999999999999998.0 is still
  // positional and 1e16 is not; 0.0001 is and 0.00001 is not.
  struct Case {
    PropValue value;
    const char* text;
  } cases[] = {
      {PropValue::null(), "Null"},
      {PropValue::boolean(false), "Bool(false)"},
      {PropValue::integer(-12), "Int(-12)"},
      {PropValue::uinteger(18446744073709551615ULL), "UInt(18446744073709551615)"},
      {PropValue::floating(1.0), "Float(1.0)"},
      {PropValue::floating(1e16), "Float(1e16)"},
      {PropValue::floating(0.0001), "Float(0.0001)"},
      {PropValue::floating(0.00001), "Float(1e-5)"},
      {PropValue::floating(1.5e-5), "Float(1.5e-5)"},
      {PropValue::floating(-2.5e20), "Float(-2.5e20)"},
      {PropValue::floating(123.25), "Float(123.25)"},
      {PropValue::floating(-0.0), "Float(-0.0)"},
      {PropValue::floating(std::nan("")), "Float(NaN)"},
      {PropValue::floating(-std::numeric_limits<double>::infinity()), "Float(-inf)"},
      {PropValue::floating(0.1 + 0.2), "Float(0.30000000000000004)"},
      {PropValue::floating(9999999999999998.0), "Float(9999999999999998.0)"},
      {PropValue::string("a\"b\\\n\t\x01"), "String(\"a\\\"b\\\\\\n\\t\\u{1}\")"},
      {PropValue::bytes({0, 255}), "Bytes([0, 255])"},
      {PropValue::array({}), "Array([])"},
      {PropValue::map({}), "Map({})"},
      {PropValue::array({PropValue::integer(1), PropValue::null(), PropValue::map(inner)}),
       "Array([Int(1), Null, Map({\"k\": String(\"x\")})])"},
  };
  for (const auto& c : cases) EXPECT_EQ(prop_value_debug(c.value), c.text);
}

TEST(TextForm, F32UsesShortestFloatDigits) {
  struct Case {
    float value;
    const char* text;
  } cases[] = {{1.0f, "1.0"}, {0.25f, "0.25"}, {0.1f, "0.1"}, {1e-5f, "1e-5"},
               {1e16f, "1e16"}, {0.0001f, "0.0001"}, {-3.5f, "-3.5"}};
  for (const auto& c : cases) {
    std::string out;
    // The digits must be the shortest for a float: 0.1f widened to double first would print as
    // 0.10000000149011612.
    append_f32(out, c.value);
    EXPECT_EQ(out, c.text);
  }
}

}  // namespace
}  // namespace quarvelle
