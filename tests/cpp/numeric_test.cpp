/*
 * Checks that numbers stored as signed, unsigned or float values compare, match and encode by
 * their exact value and not by their kind. The starting point is the decomposition into sign,
 * exponent and odd mantissa; the later sections test the canonical bytes, equality, list
 * membership, range verdicts and sortable keys built around the same idea. Named case tables pin
 * single answers, while longer tests set two routes against each other, such as key search against
 * a linear scan, or decoding against a fresh encoding. The tests share only constants and helpers,
 * so they can run in any order.
 */
#include <gtest/gtest.h>

#include <random>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "core/engine_error.h"
#include "core/numeric.h"
#include "core/prop_codec.h"
#include "core/range_key.h"
#include "test_support.h"

namespace quarvelle {
namespace {

using test_support::from_hex;

using Key = NumericRangeSortKey;

// Short makers for the value kinds, so that a table can put I(1), U(1) and F(1.0) side by side as
// the same number in three kinds.
PropValue I(int64_t v) { return PropValue::integer(v); }
PropValue U(uint64_t v) { return PropValue::uinteger(v); }
PropValue F(double v) { return PropValue::floating(v); }
PropValue S(std::string v) { return PropValue::string(std::move(v)); }
PropValue A(PropArray v) { return PropValue::array(std::move(v)); }

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kIntMin = std::numeric_limits<int64_t>::min();
constexpr uint64_t kUIntMax = std::numeric_limits<uint64_t>::max();


ByteBuffer repeat(uint8_t byte, size_t n) { return ByteBuffer(n, byte); }

ByteBuffer concat(std::initializer_list<ByteBuffer> parts) {
  ByteBuffer out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// For a value without a key this records a failure and returns an empty buffer, so the caller's
// comparison goes on without reading an empty optional.
ByteBuffer key_bytes(const PropValue& v) {
  const auto key = encode_numeric_range_key(v);
  EXPECT_TRUE(key.has_value()) << prop_value_debug(v);
  return key ? ByteBuffer(key->bytes.begin(), key->bytes.end()) : ByteBuffer{};
}

// Builds a key straight from bytes, past the encoder, which is how malformed keys get into the
// decode tests. The buffer must hold at least the 24 bytes of a key, since that many are copied
// without a check.
Key raw_key(const ByteBuffer& bytes) {
  Key key;
  std::copy_n(bytes.begin(), key.bytes.size(), key.bytes.begin());
  return key;
}

// --- decomposition and canonical form ---

TEST(NumericDecomposition, ExtremesOfEveryKind) {
  using D = NumericDecomposition;
  // The magnitude of the smallest integer is 2^63, which does not fit a signed 64-bit value, so
  // negating it there would overflow. As mantissa 1 with exponent 63 it is exact.
  EXPECT_EQ(decompose_numeric(I(kIntMin)), (D{SignClass::Negative, 63, 1}));
  EXPECT_EQ(decompose_numeric(U(kUIntMax)), (D{SignClass::Positive, 0, kUIntMax}));
  // A value is mantissa times 2^exponent with all factors of two taken out: 12 is 3 times 2^2,
  // hence exponent 2 and mantissa 3. This makes the form unique, so equal numbers have equal
  // decompositions.
  EXPECT_EQ(decompose_numeric(I(-12)), (D{SignClass::Negative, 2, 3}));
  EXPECT_EQ(decompose_numeric(F(std::numeric_limits<double>::denorm_min())),
            (D{SignClass::Positive, -1074, 1}));
  // The largest double has 53 one bits, so its mantissa is already odd and the exponent takes up
  // the remaining 971 places.
  EXPECT_EQ(decompose_numeric(F(std::numeric_limits<double>::max())),
            (D{SignClass::Positive, 971, (uint64_t{1} << 53) - 1}));
  EXPECT_EQ(decompose_numeric(F(-0.75)), (D{SignClass::Negative, -2, 3}));
  // The four zeros share the default decomposition, so the sign of -0.0 is lost here.
  for (const PropValue& zero : {I(0), U(0), F(0.0), F(-0.0)}) {
    EXPECT_EQ(decompose_numeric(zero), D{}) << prop_value_debug(zero);
  }
  // Not-a-number and the infinities are floats without a decomposition, and an array holding one
  // number is not itself a number. is_numeric must give the same answer as decompose_numeric.
  for (const PropValue& other : {F(kNaN), F(kInf), F(-kInf), S("1"), PropValue::null(),
                                 PropValue::boolean(true), A({I(1)})}) {
    EXPECT_FALSE(decompose_numeric(other)) << prop_value_debug(other);
    EXPECT_FALSE(is_numeric(other)) << prop_value_debug(other);
  }
}

TEST(CanonicalForm, NumericBytes) {
  // Tag 01, a sign class, a four-byte exponent and a sixteen-byte mantissa, 22 bytes in all. For
  // 12 the exponent is 2 and the mantissa 3, whichever kind it came from.
  const ByteBuffer twelve = from_hex("01 02 00000002 0000000000000000 0000000000000003");
  ASSERT_EQ(twelve.size(), 22u);
  EXPECT_EQ(canonical_numeric_form(I(12)), twelve);
  EXPECT_EQ(canonical_numeric_form(U(12)), twelve);
  EXPECT_EQ(canonical_numeric_form(F(12.0)), twelve);
  // A negative number keeps its plain magnitude; only the class byte 00 sets it apart from 1.
  EXPECT_EQ(canonical_numeric_form(I(-1)), from_hex("01 00 00000000 0000000000000000 0000000000000001"));
  // The exponent -1 is stored in two's complement, so 0.5 sorts above 12 as bytes. These bytes
  // settle whether two numbers are the same; numeric order is the job of the range key tested
  // further down.
  EXPECT_EQ(canonical_numeric_form(F(0.5)), from_hex("01 02 FFFFFFFF 0000000000000000 0000000000000001"));
  const ByteBuffer zero = concat({from_hex("01 01"), repeat(0, 20)});
  for (const PropValue& z : {I(0), U(0), F(0.0), F(-0.0)}) {
    EXPECT_EQ(canonical_numeric_form(z), zero) << prop_value_debug(z);
  }
}

TEST(CanonicalForm, OtherValuesAreTaggedMessagePack) {
  EXPECT_EQ(canonical_numeric_form(PropValue::null()), from_hex("02 a4 4e 75 6c 6c"));
  // Tag 02 keeps these forms apart from numeric ones, which start with 01. Non-finite floats take
  // this route too, and a number inside an array is encoded with the array instead of being
  // brought to canonical form by itself.
  for (const PropValue& v : {F(kNaN), F(kInf), F(-kInf), S("x"), PropValue::boolean(false),
                             A({I(1), F(0.0)})}) {
    ByteBuffer expected{0x02};
    encode_prop_value(v, expected);
    EXPECT_EQ(canonical_numeric_form(v), expected) << prop_value_debug(v);
  }
  // Appending must leave what is already in the buffer alone: one byte plus a form of 22 makes 23.
  ByteBuffer appended{0xAA};
  append_canonical_numeric_form(I(12), appended);
  EXPECT_EQ(appended.size(), 23u);
  EXPECT_EQ(appended[0], 0xAA);
  EXPECT_EQ(appended[1], 0x01);
}

// --- equality ---

struct EqualityCase {
  // Used as the test name suffix, so it has to be unique in its table and made of characters that
  // GoogleTest accepts in names.
  const char* name;
  PropValue a;
  PropValue b;
  // The expected answer when numbers of different kinds are compared by value.
  bool equal;
  // The expected answer when kinds must agree as well: 1 and 1u differ here, and so do 0.0 and
  // -0.0, while infinity equals itself.
  bool structurally_equal;
};

class PropValuesEqual : public ::testing::TestWithParam<EqualityCase> {};

// Each pair is tried both ways round, so a comparison that handles a pair of kinds in one order
// only will fail.
TEST_P(PropValuesEqual, BothDirections) {
  const EqualityCase& c = GetParam();
  EXPECT_EQ(prop_values_equal(c.a, c.b), c.equal);
  EXPECT_EQ(prop_values_equal(c.b, c.a), c.equal);
  EXPECT_EQ(prop_values_structurally_equal(c.a, c.b), c.structurally_equal);
  EXPECT_EQ(prop_values_structurally_equal(c.b, c.a), c.structurally_equal);
}

// Entries are inserted one by one, so two maps listing the same entries in different orders must
// come out equal.
PropValue map_of(std::initializer_list<std::pair<const char*, PropValue>> entries) {
  PropertyMap m;
  for (const auto& [k, v] : entries) m.insert_or_assign(k, v);
  return PropValue::map(std::move(m));
}

// Several rows break if a number is converted before comparing: 9007199254740993 as a double
// rounds down to 9007199254740992, and -1 as unsigned becomes the largest value. Inside arrays and
// maps the kinds count even for the value comparison, so [1] and [1.0] differ though 1 and 1.0 are
// equal.
INSTANTIATE_TEST_SUITE_P(
    Cases, PropValuesEqual,
    ::testing::Values(
        EqualityCase{"IntUInt", I(1), U(1), true, false},
        EqualityCase{"IntFloat", I(1), F(1.0), true, false},
        EqualityCase{"UIntFloat", U(1), F(1.0), true, false},
        EqualityCase{"SignedZeros", F(0.0), F(-0.0), true, false},
        EqualityCase{"IntZeroNegZero", I(0), F(-0.0), true, false},
        EqualityCase{"UIntTwoPow63", U(uint64_t{1} << 63), F(9223372036854775808.0), true, false},
        EqualityCase{"IntAboveFloatPrecision", I(9007199254740993), F(9007199254740992.0), false,
                     false},
        EqualityCase{"IntMinFloat", I(kIntMin), F(-9223372036854775808.0), true, false},
        EqualityCase{"NegativeNotUnsigned", I(-1), U(kUIntMax), false, false},
        EqualityCase{"NaNItself", F(kNaN), F(kNaN), false, false},
        EqualityCase{"InfItself", F(kInf), F(kInf), true, true},
        EqualityCase{"InfNegInf", F(kInf), F(-kInf), false, false},
        EqualityCase{"StringNotNumber", S("1"), I(1), false, false},
        EqualityCase{"Nulls", PropValue::null(), PropValue::null(), true, true},
        EqualityCase{"NestedKindsDiffer", A({I(1)}), A({F(1.0)}), false, false},
        EqualityCase{"NestedSame", A({I(1), S("x")}), A({I(1), S("x")}), true, true},
        EqualityCase{"NestedSignedZeros", A({F(0.0)}), A({F(-0.0)}), false, false},
        EqualityCase{"ArrayLength", A({I(1)}), A({I(1), I(1)}), false, false},
        EqualityCase{"Bytes", PropValue::bytes({0, 255}), PropValue::bytes({0, 255}), true, true},
        EqualityCase{"MapsSame", map_of({{"a", I(1)}, {"b", S("x")}}),
                     map_of({{"b", S("x")}, {"a", I(1)}}), true, true},
        EqualityCase{"MapsOtherKey", map_of({{"a", I(1)}}), map_of({{"b", I(1)}}), false, false},
        EqualityCase{"MapsNestedKind", map_of({{"a", I(1)}}), map_of({{"a", U(1)}}), false,
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- membership in a value list ---

struct SortedList {
  // The two lists run in parallel: keys[i] is the canonical form of values[i].
  std::vector<PropValue> values;
  std::vector<ByteBuffer> keys;
};

// As the query normaliser builds them: values ordered by their canonical keys.
SortedList sorted_list(std::vector<PropValue> values) {
  std::vector<std::pair<ByteBuffer, PropValue>> pairs;
  // The move is only a cast until the pair is built, so the key is still computed from an intact
  // value.
  for (auto& v : values) pairs.emplace_back(canonical_numeric_form(v), std::move(v));
  // Orders by the key bytes alone, which needs no ordering between property values themselves.
  std::ranges::sort(pairs, {}, &std::pair<ByteBuffer, PropValue>::first);
  SortedList out;
  for (auto& [k, v] : pairs) {
    out.keys.push_back(std::move(k));
    out.values.push_back(std::move(v));
  }
  return out;
}

// Twenty values in an order that matters: a later test keeps only the first seventeen. They
// include float zeros of both signs, alone and inside containers.
std::vector<PropValue> mixed_values() {
  return {I(3),          U(7),           F(1.5),          F(-0.0),      I(-1),
          U(kUIntMax),   I(kIntMin),     F(kInf),         F(kNaN),      S("a"),
          S("b"),        PropValue::null(), PropValue::boolean(true), A({F(0.0)}),
          A({F(-0.0)}),  A({I(1), I(2)}), map_of({{"k", F(0.0)}}),   PropValue::bytes({1, 2}),
          map_of({{"k", I(5)}}), A({A({F(-0.0)})})};
}

// Pairs each kind of hit with near misses. 3, 3u and 3.0 should all be found, while 2^64 must not
// match the largest unsigned value and [1u, 2u] must not match [1, 2].
std::vector<PropValue> probes() {
  return {I(3),         U(3),          F(3.0),         F(0.0),         I(0),
          F(-0.0),      U(7),          F(7.0),         I(-1),          F(-1.0),
          U(kUIntMax),  F(18446744073709551616.0),      I(kIntMin),     F(-9223372036854775808.0),
          F(1.5),       F(kInf),       F(-kInf),       F(kNaN),        S("a"),
          S("c"),       PropValue::null(), PropValue::boolean(true), PropValue::boolean(false),
          A({F(0.0)}),  A({F(-0.0)}),  A({I(0)}),      A({I(1), I(2)}), A({U(1), U(2)}),
          map_of({{"k", F(0.0)}}),     map_of({{"k", F(-0.0)}}),       map_of({{"k", I(5)}}),
          PropValue::bytes({1, 2}),    A({A({F(-0.0)})}),              A({A({F(0.0)})}), I(2)};
}

// The reference answer: a value is in the list if it equals some element, with no use of the keys.
bool scan(const PropValue& v, const std::vector<PropValue>& values) {
  return std::ranges::any_of(values, [&](const PropValue& x) { return prop_values_equal(v, x); });
}

TEST(PropValueInList, LongListAgreesWithLinearScan) {
  const SortedList list = sorted_list(mixed_values());
  // Lists of more than 16 values can be searched by key, so a shorter table would leave that route
  // untested.
  ASSERT_GT(list.values.size(), 16u);
  int hits = 0;
  for (const PropValue& probe : probes()) {
    const bool expected = scan(probe, list.values);
    hits += expected;
    EXPECT_EQ(prop_value_in_list(probe, list.values, list.keys), expected)
        << prop_value_debug(probe);
    // Without keys the same list has to give the same answer by another route.
    EXPECT_EQ(prop_value_in_list(probe, list.values, {}), expected) << prop_value_debug(probe);
  }
  EXPECT_GT(hits, 10);  // the table exercises both answers
}

TEST(PropValueInList, SeventeenValuesAgreeWithLinearScan) {
  std::vector<PropValue> values = mixed_values();
  // Seventeen is the shortest length that uses the key search. Three values at the end are
  // dropped, but arrays and a map with a float zero remain.
  values.resize(17);
  const SortedList list = sorted_list(values);
  ASSERT_EQ(list.values.size(), 17u);
  for (const PropValue& probe : probes()) {
    EXPECT_EQ(prop_value_in_list(probe, list.values, list.keys), scan(probe, list.values))
        << prop_value_debug(probe);
  }
}

// Long lists answer from the sorted keys alone, except for containers holding a float zero,
// which are scanned: keys that do not match the values show which route was taken.
TEST(PropValueInList, LongListsSearchKeysUnlessNestedZero) {
  std::vector<PropValue> values;
  std::vector<ByteBuffer> keys;
  for (int64_t i = 0; i < 17; ++i) {
    // The first value is an array holding a negative zero and the rest are the integers 1 to 16,
    // while the keys belong to 1000 to 1016. A search by key therefore misses a value that a scan
    // finds.
    values.push_back(i == 0 ? A({F(-0.0)}) : I(i));
    keys.push_back(canonical_numeric_form(I(1000 + i)));
  }
  // Needed although the numbers were made in ascending order: 1000 is 125 times 2^3 and 1001 is
  // odd, so the exponent bytes put 1000 after 1001.
  std::ranges::sort(keys);
  // 5 is in the values but not among the keys, so a miss shows that the keys alone were used.
  EXPECT_FALSE(prop_value_in_list(I(5), values, keys));
  EXPECT_TRUE(prop_value_in_list(A({F(-0.0)}), values, keys));
  // At 16 values the list is scanned and the mismatched keys are ignored.
  EXPECT_TRUE(prop_value_in_list(I(5), std::span(values).first(16), std::span(keys).first(16)));
  // Seventeen values with only 16 keys are scanned too, since the lists no longer run in parallel.
  EXPECT_TRUE(prop_value_in_list(I(5), values, std::span(keys).first(16)));
}

TEST(PropValueInList, ShortAndEmptyLists) {
  const SortedList list = sorted_list({I(1), F(2.5), S("x")});
  EXPECT_TRUE(prop_value_in_list(U(1), list.values, list.keys));
  EXPECT_TRUE(prop_value_in_list(F(1.0), list.values, {}));
  EXPECT_FALSE(prop_value_in_list(I(2), list.values, list.keys));
  EXPECT_FALSE(prop_value_in_list(I(1), {}, {}));
  // Not-a-number equals nothing, so even a list made of it does not contain it. The temporary list
  // lives until the end of the statement, which covers the call.
  EXPECT_FALSE(prop_value_in_list(F(kNaN), sorted_list({F(kNaN)}).values, {}));
}

// --- range comparison ---

struct RangeCase {
  const char* name;
  PropValue value;
  // A missing bound leaves that side open.
  std::optional<RangeBound> lower;
  std::optional<RangeBound> upper;
  // Three answers, because a value that fails a bound and a value that cannot be compared are told
  // apart.
  RangeVerdict verdict;
};

class CompareNumericExact : public ::testing::TestWithParam<RangeCase> {};

TEST_P(CompareNumericExact, Verdict) {
  const RangeCase& c = GetParam();
  EXPECT_EQ(compare_numeric_exact(c.value, c.lower, c.upper), c.verdict);
}

using RB = RangeBound;
constexpr auto kIn = RangeVerdict::Inside;
constexpr auto kOut = RangeVerdict::Outside;
constexpr auto kNc = RangeVerdict::NotComparable;

// The value is judged first, then the lower bound, then the upper. With a lower bound of 3, the
// value 1 is already outside and the string upper bound goes unnoticed, but 4 passes the lower
// bound and the string makes it not comparable. The wide integers need exact comparison: as a
// double, the largest unsigned value would round to 2^64 and fail the excluded upper bound.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompareNumericExact,
    ::testing::Values(
        RangeCase{"StringValue", S("5"), RB::included(I(1)), std::nullopt, kNc},
        RangeCase{"StringValueNoBounds", S("5"), std::nullopt, std::nullopt, kNc},
        RangeCase{"NaNValue", F(kNaN), RB::included(I(1)), std::nullopt, kNc},
        RangeCase{"IncludedLowerEqual", I(5), RB::included(I(5)), std::nullopt, kIn},
        RangeCase{"ExcludedLowerEqual", I(5), RB::excluded(I(5)), std::nullopt, kOut},
        RangeCase{"StringLower", I(5), RB::included(S("a")), std::nullopt, kNc},
        RangeCase{"FailedLowerHidesUpper", I(1), RB::included(I(3)), RB::included(S("a")), kOut},
        RangeCase{"StringUpper", I(4), RB::included(I(3)), RB::included(S("a")), kNc},
        RangeCase{"IncludedUpperEqual", U(5), std::nullopt, RB::included(F(5.0)), kIn},
        RangeCase{"ExcludedUpperEqual", U(5), std::nullopt, RB::excluded(F(5.0)), kOut},
        RangeCase{"InfiniteBound", I(5), RB::included(F(-kInf)), std::nullopt, kNc},
        RangeCase{"BeyondFloatPrecision", I(9007199254740993), RB::excluded(F(9007199254740992.0)),
                  std::nullopt, kIn},
        RangeCase{"UIntAboveIntRange", U(kUIntMax), RB::excluded(I(std::numeric_limits<int64_t>::max())),
                  RB::excluded(F(18446744073709551616.0)), kIn},
        RangeCase{"NegativeOrder", I(-3), RB::included(F(-3.5)), RB::excluded(I(-2)), kIn},
        RangeCase{"NegativeBelow", I(-4), RB::included(F(-3.5)), std::nullopt, kOut},
        RangeCase{"ZeroBetweenSignedBounds", F(-0.0), RB::included(I(0)), RB::included(U(0)), kIn},
        RangeCase{"TinyAboveZero", F(std::numeric_limits<double>::denorm_min()), RB::excluded(I(0)),
                  RB::excluded(F(1e-300)), kIn},
        RangeCase{"IntBetweenExcludedInts", I(3), RB::excluded(I(2)), RB::excluded(I(4)), kIn},
        RangeCase{"IntExcludedUpperEqual", I(4), std::nullopt, RB::excluded(I(4)), kOut},
        RangeCase{"IntAboveIncludedUpper", I(5), RB::included(I(-5)), RB::included(I(4)), kOut},
        RangeCase{"IntExtremesIncluded", I(kIntMin), RB::included(I(kIntMin)),
                  RB::included(I(std::numeric_limits<int64_t>::max())), kIn},
        RangeCase{"IntMinExcluded", I(kIntMin), RB::excluded(I(kIntMin)), std::nullopt, kOut},
        RangeCase{"IntNoBounds", I(-7), std::nullopt, std::nullopt, kIn}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CompareDecompositions, ExactOrderAcrossKinds) {
  // Ascending, with equal neighbours marked by the same group number.
  const std::vector<std::pair<PropValue, int>> ordered = {
      {I(kIntMin), 0}, {F(-9223372036854775808.0), 0}, {F(-1e18), 1}, {I(-3), 2}, {F(-3.0), 2},
      {F(-2.5), 3},    {I(-1), 4},     {F(-1e-300), 5}, {I(0), 6},     {F(-0.0), 6},
      {F(5e-324), 7},  {F(0.5), 8},    {U(1), 9},       {I(1), 9},     {F(1.0), 9},
      {I(9007199254740992), 10},       {I(9007199254740993), 11},      {U(uint64_t{1} << 63), 12},
      {F(9223372036854775808.0), 12},  {U(kUIntMax), 13}, {F(18446744073709551616.0), 14},
      {F(std::numeric_limits<double>::max()), 15}};
  // Runs over all ordered pairs, a value with itself included, so symmetry and equality within a
  // group are checked along with the order.
  for (size_t i = 0; i < ordered.size(); ++i) {
    for (size_t j = 0; j < ordered.size(); ++j) {
      const int expected = ordered[i].second < ordered[j].second   ? -1
                           : ordered[i].second > ordered[j].second ? 1
                                                                   : 0;
      // Reading the optionals without a test is fine because the table holds only finite numbers.
      const int c = compare_decompositions(*decompose_numeric(ordered[i].first),
                                           *decompose_numeric(ordered[j].first));
      // Only the sign of the result is compared, so its size may vary.
      EXPECT_EQ((c > 0) - (c < 0), expected)
          << prop_value_debug(ordered[i].first) << " vs " << prop_value_debug(ordered[j].first);
      // The range keys give the same order as plain byte strings.
      const auto key_cmp = key_bytes(ordered[i].first) <=> key_bytes(ordered[j].first);
      // Reduces the ordering to -1, 0 or 1 so it can be set against the same expectation as the
      // decompositions.
      const int key_order = key_cmp < 0 ? -1 : (key_cmp > 0 ? 1 : 0);
      EXPECT_EQ(key_order, expected)
          << prop_value_debug(ordered[i].first) << " vs " << prop_value_debug(ordered[j].first);
    }
  }
}

// The text names the bound type and the value's kind, so Int(5) and Float(5.0) would print
// differently although they compare equal.
TEST(RangeBoundText, IncludedAndExcluded) {
  std::string out;
  append_range_bound(out, RB::included(I(5)));
  out += " ";
  append_range_bound(out, RB::excluded(F(1.5)));
  out += " ";
  append_range_bound(out, RB::included(S("a")));
  EXPECT_EQ(out, "Included(Int(5)) Excluded(Float(1.5)) Included(String(\"a\"))");
}

// --- range sort key ---

TEST(NumericRangeKey, GoldenBytes) {
  // The layout is a class byte, the position of the top bit as a four-byte exponent offset by
  // 2^31, a sixteen-byte fraction pushed left so its top bit is set, and three zero bytes. For 1
  // the top bit is at position 0, giving 80000000 and a fraction that starts with 80.
  EXPECT_EQ(key_bytes(I(1)), concat({from_hex("02 80000000 80"), repeat(0, 18)}));
  // For negative numbers the exponent and fraction are complemented, so a larger magnitude gives
  // smaller bytes and sorts first. The three reserved bytes stay zero.
  EXPECT_EQ(key_bytes(I(-1)), concat({from_hex("00 7FFFFFFF 7F"), repeat(0xFF, 15), repeat(0, 3)}));
  // The top bit of 0.5 is at position -1, and the offset turns that into 7FFFFFFF, just below the
  // exponent of 1.
  EXPECT_EQ(key_bytes(F(0.5)), concat({from_hex("02 7FFFFFFF 80"), repeat(0, 18)}));
  EXPECT_EQ(key_bytes(F(-0.0)), concat({from_hex("01"), repeat(0, 23)}));
  EXPECT_EQ(key_bytes(I(3)), key_bytes(U(3)));
  EXPECT_EQ(key_bytes(I(3)), key_bytes(F(3.0)));
  // 3 is 11 in binary: the top bit is at position 1, hence 80000001, and the two one bits pushed
  // left make C0.
  EXPECT_EQ(key_bytes(I(3)), concat({from_hex("02 80000001 C0"), repeat(0, 18)}));
  EXPECT_FALSE(encode_numeric_range_key(F(kNaN)));
  EXPECT_FALSE(encode_numeric_range_key(S("3")));
}

TEST(NumericRangeKey, AscendingByteOrder) {
  const std::vector<PropValue> ascending = {I(kIntMin), F(-1.5), I(-1), I(0),
                                            F(0.5),     U(1),    F(1.5), U(kUIntMax)};
  for (size_t i = 0; i + 1 < ascending.size(); ++i) {
    // The key type's own comparison and plain byte order must agree, since the same keys may be
    // compared in either way.
    EXPECT_LT(*encode_numeric_range_key(ascending[i]), *encode_numeric_range_key(ascending[i + 1]))
        << prop_value_debug(ascending[i]);
    EXPECT_LT(key_bytes(ascending[i]), key_bytes(ascending[i + 1])) << prop_value_debug(ascending[i]);
  }
}

TEST(NumericRangeKey, RoundTripsThroughDecode) {
  // The values sit at the edges of their kinds, from the smallest subnormal to the largest double
  // and from the smallest to the largest integer. Decoding gives back the key itself and not the
  // value, so the check is that an encoded key is accepted unchanged.
  for (const PropValue& v :
       {F(std::numeric_limits<double>::denorm_min()), F(std::numeric_limits<double>::max()),
        F(-std::numeric_limits<double>::max()), F(-std::numeric_limits<double>::denorm_min()),
        I(kIntMin), I(std::numeric_limits<int64_t>::max()), U(kUIntMax), I(0), F(-1.5), F(0.1),
        I(-12345), F(std::numeric_limits<double>::min())}) {
    const Key key = *encode_numeric_range_key(v);
    EXPECT_EQ(decode_numeric_range_key(key.bytes), key) << prop_value_debug(v);
  }
}

TEST(NumericRangeKey, TextForm) {
  // Bytes are printed in decimal, so the 80 of the golden bytes shows up as 128.
  std::string out;
  append_range_key(out, *encode_numeric_range_key(I(1)));
  EXPECT_EQ(out,
            "NumericRangeSortKey([2, 128, 0, 0, 0, 128, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
            "0, 0, 0, 0])");
}

TEST(NumericRangeKey, TwoPow64IsAFloatKey) {
  // The exponent bytes 80000040 put the top bit at position 64, one past what an unsigned 64-bit
  // integer can hold. A double holds 2^64 exactly, so the key is still accepted.
  const ByteBuffer two_pow_64 = concat({from_hex("02 80000040 80"), repeat(0, 18)});
  const Key key = decode_numeric_range_key(raw_key(two_pow_64).bytes);
  EXPECT_EQ(key, *encode_numeric_range_key(F(18446744073709551616.0)));
}

struct DecodeRefusal {
  const char* name;
  // A full 24-byte key; the test checks the length before copying it.
  ByteBuffer bytes;
  // Compared exactly, so a row also fixes which rule is reported when a key breaks more than one.
  const char* message;
};

class DecodeNumericRangeKey : public ::testing::TestWithParam<DecodeRefusal> {};

TEST_P(DecodeNumericRangeKey, RefusesWithCorruptRecord) {
  const DecodeRefusal& c = GetParam();
  // raw_key copies a fixed number of bytes, so a row that is too short has to stop the test here.
  ASSERT_EQ(c.bytes.size(), 24u);
  try {
    decode_numeric_range_key(raw_key(c.bytes).bytes);
    FAIL() << "accepted";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), EngineErrorKind::CorruptRecord);
    EXPECT_EQ(e.message(), c.message);
  }
}

// Reported for keys that are well formed but stand for a number that neither the integer kinds nor
// a double can hold exactly.
constexpr const char* kNotCanonical = "numeric range sidecar key is not a canonical finite numeric key";

// The numeric rows step just over a limit. 2^64 + 1 needs 65 significant bits, 80000400 stands for
// 2^1024, above the largest double, and 7FFFFBCD for 2^-1075, half the smallest subnormal. In
// ExponentOverflow the top bit is at position -2^31 and the lowest one bit lies 127 places further
// down, which no 32-bit exponent can express.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeNumericRangeKey,
    ::testing::Values(
        DecodeRefusal{"InvalidClass", concat({from_hex("03 80000000 80"), repeat(0, 18)}),
                      "numeric range sidecar key has invalid class"},
        DecodeRefusal{"ZeroWithPayload", concat({from_hex("01 00000000 01"), repeat(0, 18)}),
                      "numeric range sidecar zero key must have zero payload"},
        // A zero key reports its own rule before the reserved-bytes rule.
        DecodeRefusal{"ZeroWithReservedByte", concat({from_hex("01"), repeat(0, 22), from_hex("01")}),
                      "numeric range sidecar zero key must have zero payload"},
        DecodeRefusal{"PositiveReservedByte", concat({from_hex("02 80000000 80"), repeat(0, 15), from_hex("000100")}),
                      "numeric range sidecar key reserved bytes must be zero"},
        DecodeRefusal{"NegativeReservedByte", concat({from_hex("00 7FFFFFFF 7F"), repeat(0xFF, 15), from_hex("0000FF")}),
                      "numeric range sidecar key reserved bytes must be zero"},
        DecodeRefusal{"PositiveZeroFraction", concat({from_hex("02 80000000"), repeat(0, 19)}),
                      "numeric range sidecar key has zero nonzero-fraction payload"},
        DecodeRefusal{"NegativeZeroFraction", concat({from_hex("00 7FFFFFFF"), repeat(0xFF, 16), repeat(0, 3)}),
                      "numeric range sidecar key has zero nonzero-fraction payload"},
        DecodeRefusal{"TopBitClear", concat({from_hex("02 80000000 40"), repeat(0, 18)}),
                      "numeric range sidecar key normalized fraction must set the top bit"},
        DecodeRefusal{"NegativeTopBitClear", concat({from_hex("00 7FFFFFFF 80"), repeat(0xFF, 15), repeat(0, 3)}),
                      "numeric range sidecar key normalized fraction must set the top bit"},
        DecodeRefusal{"ExponentOverflow", concat({from_hex("02 00000000 80"), repeat(0, 14), from_hex("01"), repeat(0, 3)}),
                      "numeric range sidecar key exponent overflow"},
        DecodeRefusal{"TwoPow64PlusOne", concat({from_hex("02 80000040 80"), repeat(0, 7), from_hex("80"), repeat(0, 10)}),
                      kNotCanonical},
        DecodeRefusal{"TwoPow1024", concat({from_hex("02 80000400 80"), repeat(0, 18)}), kNotCanonical},
        DecodeRefusal{"BelowSmallestSubnormal", concat({from_hex("02 7FFFFBCD 80"), repeat(0, 18)}),
                      kNotCanonical},
        // Fifty-four significant bits below one: neither a float nor an integer.
        DecodeRefusal{"HalfWithFiftyFourBits", concat({from_hex("02 7FFFFFFF 80 00 00 00 00 00 04"), repeat(0, 12)}),
                      kNotCanonical},
        // -(2^63 + 2^10): p = 63 with 54 significant bits, beyond Int and beyond a double.
        DecodeRefusal{"NegativeBelowIntMin", concat({from_hex("00 7FFFFFC0"), from_hex("7F FF FF FF FF FF FB FF"), repeat(0xFF, 8), repeat(0, 3)}),
                      kNotCanonical}),
    [](const auto& info) { return std::string(info.param.name); });

// The middle value is below the smallest signed integer, so its key can only be accepted as that
// of a double.
TEST(DecodeNumericRangeKeyAccepts, IntegerAndFloatEdges) {
  // -(2^63) is an Int; -(2^63 + 2^62) is a double; UInt max has 64 significant bits.
  for (const PropValue& v : {I(kIntMin), F(-13835058055282163712.0), U(kUIntMax)}) {
    const Key key = *encode_numeric_range_key(v);
    EXPECT_EQ(decode_numeric_range_key(key.bytes), key) << prop_value_debug(v);
  }
}

// The value an accepted key stands for, read from its fields as the layout gives them.
NumericDecomposition key_value(const Key& key) {
  // Zero has no fraction bits, and returning early keeps it out of the search for the lowest set
  // bit.
  if (key.bytes[0] == 1) return {};
  const bool negative = key.bytes[0] == 0;
  uint32_t exponent = 0;
  // Exponent and fraction are stored with the highest byte first, which is what makes byte order
  // follow numeric order.
  for (int i = 1; i < 5; ++i) exponent = (exponent << 8) | key.bytes[i];
  unsigned __int128 fraction = 0;
  for (int i = 5; i < 21; ++i) fraction = (fraction << 8) | key.bytes[i];
  // Undoes the complement that the encoder applies to negative keys.
  if (negative) {
    exponent = ~exponent;
    fraction = ~fraction;
  }
  // Counts the zero bits below the lowest one bit. The loop ends only if the fraction has a bit
  // set, so this helper must be given keys that the decoder has accepted, as it refuses a zero
  // fraction.
  int trailing = 0;
  while (((fraction >> trailing) & 1) == 0) ++trailing;
  // Subtracting the offset wraps for numbers below one, and the cast then reads it as negative:
  // 7FFFFFFF becomes -1.
  const auto p = static_cast<int32_t>(exponent - 0x80000000u);
  // Bit 127 of the fraction is worth 2^p, so the lowest one bit is worth 2^(p - (127 - trailing)).
  // For 3, p is 1 and trailing is 126, giving exponent 0 and mantissa 3.
  return {negative ? SignClass::Negative : SignClass::Positive, p - (127 - trailing),
          static_cast<uint64_t>(fraction >> trailing)};
}

// Keys one bit away from canonical ones: each is refused, or accepted as the very bytes given,
// which are then the canonical encoding of the value they stand for.
TEST(DecodeNumericRangeKeyAccepts, MutatedKeysAreRefusedOrTheirOwnCanonicalForm) {
  std::mt19937_64 rng(20261219);
  const PropValue seeds[] = {I(1), I(-1), I(kIntMin), U(kUIntMax), F(0.1), F(-1.5), I(1 << 20),
                             F(std::numeric_limits<double>::denorm_min()), F(-1e300)};
  size_t accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    Key key = *encode_numeric_range_key(seeds[rng() % std::size(seeds)]);
    // Flips a single bit anywhere in the key, the class and reserved bytes included.
    key.bytes[rng() % key.bytes.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    try {
      // Must come before the next check: a refused key throws here and so does not reach
      // key_value, which needs a set fraction bit.
      EXPECT_EQ(decode_numeric_range_key(key.bytes), key);
      // Changing the lowest exponent bit of the key for 1, for example, gives the key for 2. It is
      // accepted and has to match a fresh encoding of 2.
      EXPECT_EQ(encode_numeric_range_key(key_value(key)), key);
      ++accepted;
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), EngineErrorKind::CorruptRecord);
    }
  }
  // Without an accepted key the comparison with the encoder would not have been tested at all.
  EXPECT_GT(accepted, 0u);
}

// --- range bound checks ---

void expect_invalid(const std::function<void()>& f, const std::string& message) {
  // Checks the error kind as well as the exact text, and treats a call that returns normally as a
  // failure. Any value the call returns is dropped.
  try {
    f();
    FAIL() << "accepted; expected " << message;
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), EngineErrorKind::InvalidOperation);
    EXPECT_EQ(e.message(), message);
  }
}

// Floats that are not finite get their own text; strings, null and arrays get the next one. The
// third is for a query with neither bound.
constexpr const char* kNonFinite = "non-finite float is not valid for numeric range bounds";
constexpr const char* kNotScalar = "range bound must be a finite numeric scalar";
constexpr const char* kNoBound = "range query requires at least one finite numeric bound";

TEST(CheckRangeBoundValue, AcceptsNumericRefusesTheRest) {
  // On success the check returns the decomposition, so 12u gives the same result as 12: positive,
  // exponent 2, mantissa 3.
  EXPECT_EQ(check_range_bound_value(U(12)), *decompose_numeric(I(12)));
  EXPECT_EQ(check_range_bound_value(F(-0.0)), NumericDecomposition{});
  expect_invalid([] { check_range_bound_value(F(kNaN)); }, kNonFinite);
  expect_invalid([] { check_range_bound_value(F(-kInf)); }, kNonFinite);
  expect_invalid([] { check_range_bound_value(S("5")); }, kNotScalar);
  expect_invalid([] { check_range_bound_value(PropValue::null()); }, kNotScalar);
  // The array is refused as a whole, even though its only element would be a valid bound.
  expect_invalid([] { check_range_bound_value(A({I(1)})); }, kNotScalar);
}

TEST(ValidateRangeQueryBounds, Errors) {
  expect_invalid([] { validate_range_query_bounds(std::nullopt, std::nullopt, std::nullopt); },
                 kNoBound);
  // A resume value does not count as a bound. The missing bound is reported before the string is
  // looked at.
  expect_invalid([] { validate_range_query_bounds(std::nullopt, std::nullopt, S("x")); }, kNoBound);
  expect_invalid([] { validate_range_query_bounds(RB::included(F(kNaN)), std::nullopt, std::nullopt); },
                 kNonFinite);
  // Lower first, then upper, then the resume value.
  expect_invalid([] { validate_range_query_bounds(RB::included(S("a")), RB::included(F(kNaN)), std::nullopt); },
                 kNotScalar);
  // An infinite upper bound is an error and not a way to leave the side open, and it is reported
  // ahead of the bad resume value.
  expect_invalid([] { validate_range_query_bounds(RB::included(I(1)), RB::excluded(F(kInf)), S("a")); },
                 kNonFinite);
  expect_invalid([] { validate_range_query_bounds(RB::included(I(1)), std::nullopt, S("a")); },
                 kNotScalar);
}

struct EmptinessCase {
  const char* name;
  std::optional<RangeBound> lower;
  std::optional<RangeBound> upper;
  // Whether the bounds leave no number at all between them.
  bool empty;
};

class RangeEmptiness : public ::testing::TestWithParam<EmptinessCase> {};

TEST_P(RangeEmptiness, Empty) {
  const EmptinessCase& c = GetParam();
  // The resume value is the same valid number in every row and has no say in emptiness: the range
  // from 4.5 to 5 counts as not empty although 7 lies beyond it.
  const ValidatedRangeBounds v = validate_range_query_bounds(c.lower, c.upper, I(7));
  // An empty range is a result and not an error, and both bounds are still handed back with it.
  EXPECT_EQ(v.empty, c.empty);
  EXPECT_EQ(v.lower.has_value(), c.lower.has_value());
  EXPECT_EQ(v.upper.has_value(), c.upper.has_value());
  if (c.lower) {
    // The validated bound holds a decomposition in place of the original value, so its kind is
    // gone while its inclusive flag is kept.
    EXPECT_EQ(v.lower->value, *decompose_numeric(c.lower->value));
    EXPECT_EQ(v.lower->inclusive, c.lower->inclusive());
  }
  if (c.upper) {
    EXPECT_EQ(v.upper->value, *decompose_numeric(c.upper->value));
    EXPECT_EQ(v.upper->inclusive, c.upper->inclusive());
  }
}

// Equal ends are empty unless both are included, and equality goes by value, so 5 and 5.0 included
// still hold one number. The open range from 4.5 to 5 has no integer in it but is not empty, since
// floats fit between.
INSTANTIATE_TEST_SUITE_P(
    Cases, RangeEmptiness,
    ::testing::Values(
        EmptinessCase{"IncludedExcludedSame", RB::included(I(5)), RB::excluded(I(5)), true},
        EmptinessCase{"ExcludedIncludedSame", RB::excluded(I(5)), RB::included(U(5)), true},
        EmptinessCase{"BothIncludedAcrossKinds", RB::included(I(5)), RB::included(F(5.0)), false},
        EmptinessCase{"LowerAboveUpper", RB::included(I(6)), RB::included(I(5)), true},
        EmptinessCase{"LowerBelowUpper", RB::excluded(F(4.5)), RB::excluded(I(5)), false},
        EmptinessCase{"OnlyLower", RB::excluded(I(5)), std::nullopt, false},
        EmptinessCase{"OnlyUpper", std::nullopt, RB::excluded(F(-0.0)), false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- planner range flags ---

TEST(RangeBoundFlagsText, FloatEnds) {
  // Starts from a new string for each call, because the function under test only appends.
  auto text = [](RangeBoundFlags<float> f) {
    std::string out;
    append_range_bound_flags(out, f);
    return out;
  };
  EXPECT_EQ(text({1.5f, true, std::nullopt, false}),
            "RangeBoundFlags { lower: Some(1.5), lower_inclusive: true, upper: None, "
            "upper_inclusive: false }");
  // The flag of a missing end is printed as well, so the text shows the fields as stored.
  EXPECT_EQ(text({std::nullopt, false, 0.25f, true}),
            "RangeBoundFlags { lower: None, lower_inclusive: false, upper: Some(0.25), "
            "upper_inclusive: true }");
  // Whole floats keep their ".0", while large and small ones switch to exponent form, as 1e16 and
  // 1e-5 do.
  EXPECT_EQ(text({1.0f, false, 1e16f, false}),
            "RangeBoundFlags { lower: Some(1.0), lower_inclusive: false, upper: Some(1e16), "
            "upper_inclusive: false }");
  // 0.1f has to print as 0.1; widening it to a double first would bring out further digits.
  EXPECT_EQ(text({1e-5f, true, 0.1f, true}),
            "RangeBoundFlags { lower: Some(1e-5), lower_inclusive: true, upper: Some(0.1), "
            "upper_inclusive: true }");
  // Non-finite ends are printed and not refused, unlike in the bound checks above.
  EXPECT_EQ(text({-std::numeric_limits<float>::infinity(), true,
                  std::numeric_limits<float>::quiet_NaN(), false}),
            "RangeBoundFlags { lower: Some(-inf), lower_inclusive: true, upper: Some(NaN), "
            "upper_inclusive: false }");
}

TEST(RangeBoundFlagsText, MillisecondEnds) {
  std::string out;
  // Integer ends print as plain digits however large they are, with no fraction or exponent.
  append_range_bound_flags(out, RangeBoundFlags<int64_t>{-5, true, 1700000000000, false});
  EXPECT_EQ(out,
            "RangeBoundFlags { lower: Some(-5), lower_inclusive: true, upper: Some(1700000000000), "
            "upper_inclusive: false }");
  // Cleared because the next call would otherwise append to the first text.
  out.clear();
  // Default flags have no ends and both inclusive flags false.
  append_range_bound_flags(out, RangeBoundFlags<int64_t>{});
  EXPECT_EQ(out,
            "RangeBoundFlags { lower: None, lower_inclusive: false, upper: None, "
            "upper_inclusive: false }");
}

}  // namespace
}  // namespace quarvelle
