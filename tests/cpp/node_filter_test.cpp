/*
 * Checks normalised node filters in four ways: full evaluation against a record, the early verdict
 * from updated_at alone, the exact bytes of the filter key, and the independence of copies. Tables
 * of named cases drive the parameterised suites, and the match and window tables are used a second
 * time to confirm that a decided early verdict agrees with full evaluation. The global operator
 * new is replaced for the whole test program so that one test can compare a per-thread count
 * before and after repeated evaluation. Its matching deletes must stay with it, since the memory
 * comes from malloc.
 */
#include "core/node_filter.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

// Counts heap allocations on this thread, so a test can show a path allocates nothing.
namespace {
// Frees do not lower the count, so equal readings before and after a stretch of code mean that no
// allocation went through operator new, not that allocations and frees balanced out.
thread_local size_t allocation_count = 0;
}  // namespace

// A request for zero bytes is raised to one because malloc(0) may return null, while operator new
// has to return a usable pointer or throw. The default array form calls this one, so arrays are
// counted too.
[[gnu::noinline]] void* operator new(size_t size) {
  ++allocation_count;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Both deletes have to release with free, as the block came from malloc. The compiler may call the
// sized form below instead, so the two are replaced together.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace quarvelle {
namespace {

using test_support::from_hex;
using test_support::to_hex;

using F = NormalizedNodeFilter;
using V = PartialVerdict;



// The helper fixes the stored kind of a number, so i(12), u(12) and f(12.0) are one number in
// three kinds. Many cases below depend on that difference.
PropValue i(int64_t v) { return PropValue::integer(v); }
PropValue u(uint64_t v) { return PropValue::uinteger(v); }
PropValue f(double v) { return PropValue::floating(v); }
PropValue s(std::string v) { return PropValue::string(std::move(v)); }

// Takes the properties in order, and a repeated name keeps the last value. The update time
// defaults to 0, which lies inside the 0 to 10 windows used below.
NodeRecord node(std::vector<std::pair<std::string, PropValue>> props, int64_t updated_at = 0) {
  NodeRecord record;
  record.id = 1;
  record.updated_at = updated_at;
  for (auto& [key, value] : props) record.props.insert_or_assign(key, value);
  return record;
}

// A PropertyIn as the query normaliser builds it: values sorted by their canonical forms, which
// are the keys, in the same order.
F in_with_keys(std::string key, const std::vector<PropValue>& values) {
  // Pairing each value with its canonical form keeps the two lists in step through the sort. Equal
  // numbers of different kinds share a form and are not merged here, so callers should pass
  // distinct numbers.
  std::vector<std::pair<ByteBuffer, PropValue>> entries;
  for (const PropValue& v : values) entries.emplace_back(canonical_numeric_form(v), v);
  // Compares the canonical bytes alone, so the values themselves need no ordering.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PropValue> sorted_values;
  std::vector<ByteBuffer> keys;
  // Binds by reference so that the moves take the bytes and values out of the entries instead of
  // copying them.
  for (auto& [k, v] : entries) {
    keys.push_back(std::move(k));
    sorted_values.push_back(std::move(v));
  }
  return F::property_in(std::move(key), std::move(sorted_values), std::move(keys));
}

struct MatchCase {
  // Becomes part of the test name, so it must be unique in its table and use just letters, digits
  // and underscores.
  std::string name;
  F filter;
  NodeRecord record;
  bool expected;
};

std::vector<MatchCase> match_cases() {
  // Existence is about the property being stored at all: a stored null counts as present, and a
  // property called "xy" does not stand in for "x".
  const F exists_x = F::property_exists("x");
  // Includes 5 and has no upper end. The integer bound is compared by number, so the float 5.0
  // matches. A string or an absent property does not match, which makes the negated filter true
  // for both: there is no third outcome in full evaluation.
  const F range_x_from_5 = F::property_range("x", RangeBound::included(i(5)), std::nullopt);
  // Equality is by number across the numeric kinds, so 1 matches 1.0, but it does not reach into
  // strings: "1" is a different value.
  const F equals_x_1 = F::property_equals("x", i(1));
  std::vector<PropValue> many;
  // Holds 0, 10, 20 and so on up to 190. The float 130.0 must be found among the integers, while
  // 135 falls between two entries and must miss.
  for (int64_t v = 0; v < 20; ++v) many.push_back(i(v * 10));
  const F in_many = in_with_keys("x", many);

  // An empty And is true and an empty Or is false, and negation flips those results as usual. In
  // not_of_and_with_negated_child, y is absent, so the inner Not is true, x exists, the And is
  // true and the outer Not gives false.
  return {
      {"double_not_exists_present", F::negation(F::negation(exists_x)), node({{"x", i(1)}}), true},
      {"double_not_exists_absent", F::negation(F::negation(exists_x)), node({{"y", i(1)}}), false},
      {"triple_not_exists_present", F::negation(F::negation(F::negation(exists_x))),
       node({{"x", i(1)}}), false},
      {"exists_counts_stored_null", exists_x, node({{"x", PropValue::null()}}), true},
      {"missing_of_stored_null", F::property_missing("x"), node({{"x", PropValue::null()}}), false},
      {"missing_of_absent", F::property_missing("x"), node({{"xy", i(1)}}), true},

      {"range_inside", range_x_from_5, node({{"x", f(5.0)}}), true},
      {"range_below", range_x_from_5, node({{"x", i(4)}}), false},
      {"range_string_not_comparable", range_x_from_5, node({{"x", s("7")}}), false},
      {"range_absent", range_x_from_5, node({}), false},
      {"not_range_string", F::negation(range_x_from_5), node({{"x", s("7")}}), true},
      {"not_range_absent", F::negation(range_x_from_5), node({}), true},
      {"not_range_inside", F::negation(range_x_from_5), node({{"x", u(7)}}), false},
      {"range_excluded_upper", F::property_range("x", std::nullopt, RangeBound::excluded(f(2.5))),
       node({{"x", f(2.5)}}), false},

      {"equals_int_matches_float", equals_x_1, node({{"x", f(1.0)}}), true},
      {"equals_int_vs_other_float", equals_x_1, node({{"x", f(1.5)}}), false},
      {"equals_int_vs_string", equals_x_1, node({{"x", s("1")}}), false},
      {"equals_absent", equals_x_1, node({}), false},
      {"not_equals_absent", F::negation(equals_x_1), node({}), true},
      {"equals_string", F::property_equals("name", s("ann")), node({{"name", s("ann")}}), true},
      {"in_matches_uint", F::property_in("x", {i(1), i(2)}), node({{"x", u(2)}}), true},
      {"in_not_listed", F::property_in("x", {i(1), i(2)}), node({{"x", u(3)}}), false},
      {"in_absent", F::property_in("x", {i(1), i(2)}), node({}), false},
      {"in_empty_list", F::property_in("x", {}), node({{"x", i(1)}}), false},
      {"in_long_list_with_keys", in_many, node({{"x", f(130.0)}}), true},
      {"in_long_list_with_keys_miss", in_many, node({{"x", i(135)}}), false},

      {"updated_lower_end", F::updated_at_range(0, 10), node({}, 0), true},
      {"updated_upper_end", F::updated_at_range(0, 10), node({}, 10), true},
      {"updated_after", F::updated_at_range(0, 10), node({}, 11), false},
      {"updated_before", F::updated_at_range(0, 10), node({}, -1), false},

      {"match_all", F::match_all(), node({}), true},
      {"match_none", F::match_none(), node({{"x", i(1)}}), false},
      {"empty_and", F::all_of({}), node({}), true},
      {"empty_or", F::any_of({}), node({}), false},
      {"not_empty_and", F::negation(F::all_of({})), node({}), false},
      {"and_one_false", F::all_of({exists_x, F::property_exists("y")}), node({{"x", i(1)}}), false},
      {"and_all_true", F::all_of({exists_x, F::property_missing("y")}), node({{"x", i(1)}}), true},
      {"or_one_true", F::any_of({F::property_exists("y"), exists_x}), node({{"x", i(1)}}), true},
      // Each child starts with its own negation: the outer Not does not leak into the children.
      {"not_of_and_with_negated_child",
       F::negation(F::all_of({F::negation(F::property_exists("y")), exists_x})),
       node({{"x", i(1)}}), false},
      {"nested_or_inside_and",
       F::all_of({exists_x, F::negation(F::any_of({F::property_equals("y", i(1)),
                                                   F::property_missing("z")}))}),
       node({{"x", i(1)}, {"y", i(2)}, {"z", i(3)}}), true},
  };
}

class RecordMatchesFilter : public testing::TestWithParam<MatchCase> {};

TEST_P(RecordMatchesFilter, Case) {
  const MatchCase& c = GetParam();
  EXPECT_EQ(record_matches_filter(c.filter, c.record), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordMatchesFilter, testing::ValuesIn(match_cases()),
                         [](const testing::TestParamInfo<MatchCase>& info) {
                           return info.param.name;
                         });

TEST(RecordMatchesFilter, AllocatesNothing) {
  std::vector<PropValue> many;
  for (int64_t v = 0; v < 20; ++v) many.push_back(i(v));
  // Uses every filter kind that has a key tag below, and each child of the And is true for the
  // record. A false child would end the And early and leave the later ones unmeasured. In the
  // closing Or the first branch is false, so the second is evaluated as well.
  const F filter = F::all_of({
      F::match_all(),
      F::negation(F::match_none()),
      F::property_equals("name", s("ann")),
      F::property_in("x", {i(1), f(2.0), u(3)}),
      in_with_keys("x", many),
      F::property_range("x", RangeBound::included(i(0)), RangeBound::excluded(f(9.5))),
      F::property_exists("name"),
      F::property_missing("gone"),
      F::updated_at_range(0, 100),
      F::any_of({F::property_missing("x"), F::negation(F::negation(F::property_exists("x")))}),
  });
  const NodeRecord record = node({{"name", s("ann")}, {"x", u(3)}}, 50);
  // Confirms the match before counting starts, which also keeps a one-time allocation on the first
  // call out of the measurement.
  ASSERT_TRUE(record_matches_filter(filter, record));

  const size_t before = allocation_count;
  bool all = true;
  // The evaluation stands to the left of &&, so it runs in all 100 rounds even after a mismatch.
  for (int n = 0; n < 100; ++n) all = record_matches_filter(filter, record) && all;
  EXPECT_TRUE(all);
  EXPECT_EQ(allocation_count, before);
}

// Carries just a time and no record, because the verdict has to be reached from updated_at alone.
struct WindowCase {
  std::string name;
  F filter;
  int64_t updated_at;
  V expected;
};

std::vector<WindowCase> window_cases() {
  // Both ends are included, so 0 and 10 are inside while -1 and 11 are outside.
  const F window = F::updated_at_range(0, 10);
  // Cannot be decided from the time, so it stands for a child whose answer needs the record.
  const F prop = F::property_exists("y");
  // An undecided child matters only while the others leave the result open. At 11 the window is
  // false, which settles the And, but the Or still depends on y. At 5 it is the other way round.
  // Property filters stay undecided even where their content would settle them, such as a list
  // without values or a range without bounds.
  return {
      {"and_outside", F::all_of({window, prop}), 11, V::False},
      {"and_inside", F::all_of({window, prop}), 5, V::Undecided},
      {"or_outside", F::any_of({window, prop}), 11, V::Undecided},
      {"or_inside", F::any_of({window, prop}), 5, V::True},
      // A NoMatch decides an And even after an Undecided child, a Match decides an Or.
      {"and_prop_first_outside", F::all_of({prop, window}), 11, V::False},
      {"or_prop_first_inside", F::any_of({prop, window}), 5, V::True},
      {"and_all_decided", F::all_of({window, F::match_all()}), 10, V::True},
      {"or_all_decided", F::any_of({window, F::match_none()}), 11, V::False},
      {"empty_and", F::all_of({}), 0, V::True},
      {"empty_or", F::any_of({}), 0, V::False},
      {"window_lower_end", window, 0, V::True},
      {"window_below", window, -1, V::False},
      {"match_all", F::match_all(), 0, V::True},
      {"match_none", F::match_none(), 0, V::False},
      {"not_swaps_match", F::negation(window), 5, V::False},
      {"not_swaps_no_match", F::negation(window), 50, V::True},
      {"not_keeps_undecided", F::negation(prop), 5, V::Undecided},
      {"equals_undecided", F::property_equals("y", i(1)), 5, V::Undecided},
      {"in_undecided", F::property_in("y", {}), 5, V::Undecided},
      {"range_undecided", F::property_range("y", std::nullopt, std::nullopt), 5, V::Undecided},
      {"missing_undecided", F::property_missing("y"), 5, V::Undecided},
  };
}

class TimeWindowMatches : public testing::TestWithParam<WindowCase> {};

TEST_P(TimeWindowMatches, Case) {
  const WindowCase& c = GetParam();
  EXPECT_EQ(time_window_matches(c.filter, c.updated_at), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, TimeWindowMatches, testing::ValuesIn(window_cases()),
                         [](const testing::TestParamInfo<WindowCase>& info) {
                           return info.param.name;
                         });

// Readers accept or drop candidates on a decided verdict without loading the record, so a
// decided verdict must agree with the full evaluation for every record.
TEST(TimeWindowMatches, DecidedVerdictAgreesWithFullEvaluation) {
  std::vector<F> filters;
  for (const WindowCase& c : window_cases()) filters.push_back(c.filter);
  for (const MatchCase& c : match_cases()) filters.push_back(c.filter);
  // Adds a negated Or that is decided at every time tried: at 5 the inner window matches, so the
  // result is false, and at 0 it does not, so the result is true.
  filters.push_back(F::negation(F::any_of({F::updated_at_range(3, 8), F::match_none()})));

  // Varies which properties exist and includes a stored null, so a verdict that wrongly depended
  // on the record's content would disagree with at least some of them.
  const std::vector<NodeRecord> records = {
      node({}), node({{"y", i(1)}}), node({{"x", i(7)}, {"y", s("a")}, {"z", PropValue::null()}})};
  for (const F& filter : filters) {
    // Covers both ends of the 0 to 10 window, its middle, the nearest time outside each end and
    // one far beyond.
    for (int64_t t : {-1, 0, 5, 10, 11, 50}) {
      const V verdict = time_window_matches(filter, t);
      // An undecided verdict promises nothing, as the reader then loads the record.
      if (verdict == V::Undecided) continue;
      // Copies the record because its update time is overwritten for each round.
      for (NodeRecord record : records) {
        record.updated_at = t;
        // The filters have lost their case names by now, so a failure prints the key bytes to
        // identify the one at fault.
        EXPECT_EQ(record_matches_filter(filter, record), verdict == V::True)
            << to_hex(node_filter_key(filter)) << " at " << t;
      }
    }
  }
}

struct KeyCase {
  std::string name;
  F filter;
  // Spaces separate the fields for reading. The expected text goes through from_hex and back
  // through to_hex, so the spacing does not take part in the comparison.
  std::string_view hex;
};

// A key starts with the filter's tag byte, and parts of varying size follow an eight-byte length
// with the high byte first. For property_exists("ab") that is 05, the length 2, then 61 62. The
// lengths keep neighbouring parts from running together, so different filters do not end up with
// the same bytes.
std::vector<KeyCase> key_cases() {
  // Lengths count the whole encoded child. In nested_lengths the Or takes 1 + 8 + 1 = 10 bytes,
  // written as 0a, and the Not around it takes 1 + 8 + 10 = 19, written as 13. An And without
  // children is its tag alone. A missing range bound is a single 00, while one that is present
  // starts with 01 and a length.
  return {
      {"match_all", F::match_all(), "00"},
      {"match_none", F::match_none(), "01"},
      {"exists_ab", F::property_exists("ab"), "05 0000000000000002 6162"},
      {"missing_ab", F::property_missing("ab"), "06 0000000000000002 6162"},
      {"exists_empty_key", F::property_exists(""), "05 0000000000000000"},
      // 12 = 3 x 2^2; the Int, UInt and Float forms share one key.
      {"equals_int_12", F::property_equals("x", i(12)),
       "02 0000000000000001 78 0000000000000016 01 02 00000002 0000000000000000 0000000000000003"},
      {"equals_float_12", F::property_equals("x", f(12.0)),
       "02 0000000000000001 78 0000000000000016 01 02 00000002 0000000000000000 0000000000000003"},
      {"equals_string", F::property_equals("x", s("hi")),
       "02 0000000000000001 78 000000000000000c 02 81 a6 537472696e67 a2 6869"},
      // Only the canonical keys are written, not the values and not a count.
      {"in_keys", F::property_in("k", {i(1)}, {from_hex("aa"), from_hex("bbcc")}),
       "03 0000000000000001 6b 0000000000000001 aa 0000000000000002 bbcc"},
      {"in_without_keys", F::property_in("k", {i(1), i(2)}), "03 0000000000000001 6b"},
      {"range_lower_included",
       F::property_range("x", RangeBound::included(u(12)), std::nullopt),
       "04 0000000000000001 78"
       " 01 0000000000000016 01 02 00000002 0000000000000000 0000000000000003"
       " 00"},
      {"range_excluded_both",
       F::property_range("x", RangeBound::excluded(i(-1)), RangeBound::excluded(f(0.5))),
       "04 0000000000000001 78"
       " 01 0000000000000016 00 00 00000000 0000000000000000 0000000000000001"
       " 01 0000000000000016 00 02 ffffffff 0000000000000000 0000000000000001"},
      {"range_zero_upper_included",
       F::property_range("x", std::nullopt, RangeBound::included(f(-0.0))),
       "04 0000000000000001 78 00"
       " 01 0000000000000016 01 01 00000000 0000000000000000 0000000000000000"},
      {"range_unbounded", F::property_range("x", std::nullopt, std::nullopt),
       "04 0000000000000001 78 00 00"},
      {"updated_at", F::updated_at_range(-1, 10), "07 ffffffffffffffff 000000000000000a"},
      {"not_match_all", F::negation(F::match_all()), "0a 0000000000000001 00"},
      {"and", F::all_of({F::property_exists("a"), F::match_none()}),
       "08 000000000000000a 05 0000000000000001 61 0000000000000001 01"},
      {"or", F::any_of({F::property_exists("a"), F::match_none()}),
       "09 000000000000000a 05 0000000000000001 61 0000000000000001 01"},
      {"empty_and", F::all_of({}), "08"},
      {"nested_lengths", F::all_of({F::negation(F::any_of({F::match_all()})), F::match_none()}),
       "08 0000000000000013 0a 000000000000000a 09 0000000000000001 00"
       " 0000000000000001 01"},
  };
}

class NodeFilterKey : public testing::TestWithParam<KeyCase> {};

TEST_P(NodeFilterKey, ExactBytes) {
  const KeyCase& c = GetParam();
  EXPECT_EQ(to_hex(node_filter_key(c.filter)), to_hex(from_hex(c.hex)));
}

INSTANTIATE_TEST_SUITE_P(Cases, NodeFilterKey, testing::ValuesIn(key_cases()),
                         [](const testing::TestParamInfo<KeyCase>& info) {
                           return info.param.name;
                         });

TEST(NodeFilterKey, AppendsToExistingBuffer) {
  ByteBuffer out = from_hex("ee");
  // Must leave the ee byte in front untouched. The child length 0b is 11: one tag byte, eight
  // length bytes and the two bytes of "ab".
  append_node_filter_key(out, F::negation(F::property_exists("ab")));
  EXPECT_EQ(to_hex(out), to_hex(from_hex("ee 0a 000000000000000b 05 0000000000000002 6162")));
  range_bound_sort_key(out, std::nullopt);
  EXPECT_EQ(out.back(), 0x00);
  // The terms are the initial ee, the Not tag, the child's length, the child itself and the byte
  // for the absent bound, 22 in total.
  EXPECT_EQ(out.size(), 1 + 1 + 8 + 11 + 1u);
}

TEST(NodeFilterKey, ChildOrderMattersUntilSorted) {
  const F a = F::property_exists("a");
  const F b = F::property_equals("b", i(1));
  // The key follows the stored order of the children, so two And filters that match the same
  // records can still have different keys.
  const ByteBuffer ab = node_filter_key(F::all_of({a, b}));
  const ByteBuffer ba = node_filter_key(F::all_of({b, a}));
  EXPECT_NE(ab, ba);

  // Sorting the children by their keys, as the normaliser does, makes the two filters equal.
  auto sorted = [](std::vector<F> children) {
    // Works on the lambda's own copy of the children, so a and b can be passed again in the other
    // order.
    std::sort(children.begin(), children.end(), [](const F& x, const F& y) {
      return node_filter_key(x) < node_filter_key(y);
    });
    return node_filter_key(F::all_of(std::move(children)));
  };
  EXPECT_EQ(sorted({a, b}), sorted({b, a}));
  EXPECT_EQ(sorted({a, b}), ba);  // the equality's tag 02 sorts before the existence's 05
}

TEST(NodeFilterKey, NonNumericRangeBoundIsAProgrammingError) {
  // Building the filter accepts the string bound; the refusal comes later, when the key is
  // written.
  const F filter = F::property_range("x", RangeBound::included(s("a")), std::nullopt);
  try {
    node_filter_key(filter);
    // Reached only if no exception was thrown. Another exception type would pass the catch below
    // and fail the test as well.
    FAIL() << "expected a logic_error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "validated range bound must be numeric");
  }
  ByteBuffer out;
  // NaN is stored as a floating value but has no place in a numeric order, so it is refused like
  // the string.
  EXPECT_THROW(range_bound_sort_key(out, RangeBound::excluded(f(std::nan("")))), std::logic_error);
}

TEST(NormalizedNodeFilter, CopiesAreDeep) {
  const F original = F::negation(F::all_of({F::property_exists("x")}));
  F copy = original;
  // Goes through the copy's Not to the And inside it and adds a child there. If the copy shared
  // that inner filter with the original, the original would gain the child too.
  std::get<F::And>(std::get<F::Not>(copy.node()).child().node()).children.push_back(F::match_none());
  // The original still has its single child: property_exists("x") takes 1 + 8 + 1 = 10 bytes,
  // written as 0a, and the And takes 1 + 8 + 10 = 19, written as 13.
  EXPECT_EQ(to_hex(node_filter_key(original)),
            to_hex(from_hex("0a 0000000000000013 08 000000000000000a 05 0000000000000001 78")));
  EXPECT_NE(node_filter_key(copy), node_filter_key(original));

  // Starts as another kind of filter, so the assignment has to replace the kind as well as the
  // content.
  F assigned = F::match_all();
  assigned = copy;
  EXPECT_EQ(node_filter_key(assigned), node_filter_key(copy));
  // Tag 10 is the 0a byte that opens the key of a Not.
  EXPECT_EQ(assigned.tag(), 10);
}

}  // namespace
}  // namespace quarvelle
