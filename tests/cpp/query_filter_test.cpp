// Node and edge filter validation and normalisation, canonical keys and canonical order.
#include "query/filter_normalise.h"
#include "query/filter_keys.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quarvelle {
namespace {

using test_support::invalid_operation_of;
using test_support::to_hex;

using NF = NodeFilter;
using EF = EdgeFilter;
using N = NormalizedNodeFilter;
using E = NormalizedEdgeFilter;

// An end left open in a request for a time range shows up as one of these limits after
// normalisation: a window with only an upper end of 10 becomes kMin to 10, and one with only a
// lower end of 10 becomes 10 to kMax.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The letter picks the kind of the value, not just its number: i(1), u(1) and f(1.0) are
// numerically equal but report different kinds, and many cases below turn on that. A local
// variable called i, u, f or s hides the helper in its scope, which matters when adding loops that
// also build values.
PropValue i(int64_t v) { return PropValue::integer(v); }
PropValue u(uint64_t v) { return PropValue::uinteger(v); }
PropValue f(double v) { return PropValue::floating(v); }
PropValue s(std::string v) { return PropValue::string(std::move(v)); }
FilterBound inc(PropValue v) { return FilterBound::included(std::move(v)); }
FilterBound exc(PropValue v) { return FilterBound::excluded(std::move(v)); }

// Expected PropertyIn trees, values given in their canonical order.
template <typename Out>
Out in_expected(std::string key, std::vector<PropValue> values) {
  // The forms must be computed before the return statement, which moves the values away. They line
  // up with the values by index, so keys[0] belongs to values[0]. Nothing is sorted or
  // deduplicated here.
  std::vector<ByteBuffer> keys;
  for (const PropValue& v : values) keys.push_back(canonical_numeric_form(v));
  return typename Out::PropertyIn{std::move(key), std::move(values), std::move(keys)};
}

// Trees are compared through the hex of their key bytes, which covers the whole tree in one string
// and makes a mismatch readable in the test output. The price is that a key does not tell i(1)
// from f(1.0), so a row that expects one also passes with the other. With an overload for each
// family, an edge key can also be compared with a node key.
std::string key_hex(const N& filter) { return to_hex(node_filter_canonical_key(filter)); }
std::string key_hex(const E& filter) { return to_hex(edge_filter_canonical_key(filter)); }

// The tags are returned in stored order, without sorting, so comparing the result with a literal
// list checks the order of the children as well as which ones are there.
std::vector<uint8_t> child_tags(const std::vector<N>& children) {
  std::vector<uint8_t> tags;
  for (const N& c : children) tags.push_back(c.tag());
  return tags;
}
std::vector<uint8_t> child_tags(const std::vector<E>& children) {
  std::vector<uint8_t> tags;
  for (const E& c : children) tags.push_back(c.tag());
  return tags;
}

// --- Node filters ---

struct NodeErrorCase {
  // The name is only printed when a row fails. The message is compared as a whole string, so a
  // change of wording in the validator has to be repeated here.
  std::string name;
  NF filter;
  std::string message;
};

// Rows that break two rules at once pin down which check comes first. A property_in with an empty
// key and no values must complain about the key, and a range with a string lower end and a NaN
// upper end must complain about the lower one. Reordering the checks in the validator breaks these
// rows even though the filter is still refused.
TEST(NodeFilterValidation, RefusalsCarryTheirExactMessagesInCheckOrder) {
  // Children are checked from left to right. In the last row the second child is true and could
  // settle the or by itself, but the malformed first child is reached earlier and its error wins.
  // The table of normalised trees has the opposite order, where the true child comes first and the
  // malformed one is not reported.
  const std::vector<NodeErrorCase> cases = {
      {"equals empty key", NF::property_equals("", i(1)),
       "property equals filter property key must be non-empty"},
      {"in empty key before empty values", NF::property_in("", {}),
       "property in filter property key must be non-empty"},
      {"in without values", NF::property_in("a", {}),
       "property in filters must contain at least one value"},
      {"range empty key before bounds", NF::property_range("", std::nullopt, std::nullopt),
       "property range filter property key must be non-empty"},
      {"exists empty key", NF::property_exists(""),
       "property exists filter property key must be non-empty"},
      {"missing empty key", NF::property_missing(""),
       "property missing filter property key must be non-empty"},
      {"range without ends", NF::property_range("a", std::nullopt, std::nullopt),
       "range query requires at least one finite numeric bound"},
      {"range string end", NF::property_range("a", exc(s("a")), std::nullopt),
       "range bound must be a finite numeric scalar"},
      {"range bool end", NF::property_range("a", std::nullopt, inc(PropValue::boolean(true))),
       "range bound must be a finite numeric scalar"},
      {"range NaN end", NF::property_range("a", inc(f(kNaN)), std::nullopt),
       "non-finite float is not valid for numeric range bounds"},
      {"range infinite end", NF::property_range("a", std::nullopt, inc(f(INFINITY))),
       "non-finite float is not valid for numeric range bounds"},
      {"range lower end checked first", NF::property_range("a", exc(s("x")), inc(f(kNaN))),
       "range bound must be a finite numeric scalar"},
      {"updated-at without ends", NF::updated_at_range(std::nullopt, std::nullopt),
       "updated-at range filters require at least one bound"},
      {"empty or", NF::any_of({}), "or filters must contain at least one child"},
      {"empty and", NF::all_of({}), "and filters must contain at least one child"},
      {"nested empty or", NF::all_of({NF::property_exists("a"), NF::any_of({})}),
       "or filters must contain at least one child"},
      {"inside not", NF::negation(NF::all_of({})), "and filters must contain at least one child"},
      {"first failing child wins",
       NF::all_of({NF::property_exists(""), NF::updated_at_range(std::nullopt, std::nullopt)}),
       "property exists filter property key must be non-empty"},
      {"malformed child before a true one",
       NF::any_of({NF::property_equals("", i(1)),
                   NF::negation(NF::updated_at_range(5, 1))}),
       "property equals filter property key must be non-empty"},
  };
  for (const NodeErrorCase& c : cases) {
    // The normalised result is dropped, as only the refusal matters. A mismatch does not stop the
    // loop, so one run reports all failing rows by name.
    EXPECT_EQ(invalid_operation_of([&] { validate_node_filter(c.filter); }), c.message) << c.name;
  }
}

// The request and the expected tree have different types. The expected side is written in its
// final shape: open time ends filled in, children and values in canonical order, single-child
// groups unwrapped.
struct NodeCase {
  std::string name;
  NF filter;
  N expected;
};

// Constants are made from an inverted window: updated_at_range(5, 1) has its lower end above its
// upper end, so it normalises to match_none, and its negation to match_all. An or drops false
// children and an and drops true ones. When no child is left, the or becomes match_none and the
// and becomes match_all.
TEST(NodeFilterValidation, NormalisesToCanonicalTrees) {
  // An and looks for contradictions but does not merge what remains. The ranges [1, 5] and (5,
  // open) share no value, so the result is match_none; [1, 5] and [5, open) share 5, so both stay
  // as written instead of becoming an equality. Time windows are left out of this analysis: 0 to 5
  // and 10 to 20 can't both hold, yet both are kept.
  const std::vector<NodeCase> cases = {
      {"in of equal numbers is an equality", NF::property_in("age", {i(1), f(1.0), i(1)}),
       N::property_equals("age", i(1))},
      {"in of one value", NF::property_in("age", {s("x")}), N::property_equals("age", s("x"))},
      {"in ordered by canonical bytes", NF::property_in("age", {i(3), f(3.0), i(2), i(3)}),
       in_expected<N>("age", {i(3), i(2)})},
      {"empty property range", NF::property_range("age", inc(i(5)), exc(i(5))), N::match_none()},
      {"one-point range across kinds", NF::property_range("age", inc(i(5)), inc(f(5.0))),
       N::property_range("age", inc(i(5)), inc(f(5.0)))},
      {"inverted range", NF::property_range("age", inc(u(9)), inc(i(-3))), N::match_none()},
      {"one millisecond window", NF::updated_at_range(10, 10), N::updated_at_range(10, 10)},
      {"inverted window", NF::updated_at_range(11, 10), N::match_none()},
      {"open lower end", NF::updated_at_range(std::nullopt, 10), N::updated_at_range(kMin, 10)},
      {"open upper end", NF::updated_at_range(10, std::nullopt), N::updated_at_range(10, kMax)},
      {"double negation", NF::negation(NF::negation(NF::property_exists("a"))),
       N::property_exists("a")},
      {"not missing", NF::negation(NF::property_missing("a")), N::property_exists("a")},
      {"not exists", NF::negation(NF::property_exists("a")), N::property_missing("a")},
      {"not equals stays", NF::negation(NF::property_equals("a", i(1))),
       N::negation(N::property_equals("a", i(1)))},
      {"triple negation", NF::negation(NF::negation(NF::negation(NF::property_equals("a", i(1))))),
       N::negation(N::property_equals("a", i(1)))},
      {"not of false", NF::negation(NF::updated_at_range(5, 1)), N::match_all()},
      {"not of true", NF::negation(NF::negation(NF::updated_at_range(5, 1))), N::match_none()},
      {"or flattened and deduplicated",
       NF::any_of({NF::property_exists("b"),
                   NF::any_of({NF::property_exists("a"), NF::property_exists("b")})}),
       N::any_of({N::property_exists("a"), N::property_exists("b")})},
      {"or drops false children",
       NF::any_of({NF::updated_at_range(5, 1), NF::property_exists("a")}),
       N::property_exists("a")},
      {"or of only false", NF::any_of({NF::updated_at_range(5, 1)}), N::match_none()},
      {"true child ends the or before a malformed sibling",
       NF::any_of({NF::negation(NF::updated_at_range(5, 1)), NF::property_equals("", i(1))}),
       N::match_all()},
      {"false child ends the and before a malformed sibling",
       NF::all_of({NF::updated_at_range(5, 1), NF::property_equals("", i(1))}), N::match_none()},
      {"different equalities", NF::all_of({NF::property_equals("a", i(1)),
                                           NF::property_equals("a", i(2))}),
       N::match_none()},
      {"equal equalities across kinds", NF::all_of({NF::property_equals("a", i(1)),
                                                    NF::property_equals("a", f(1.0))}),
       N::property_equals("a", i(1))},
      {"NaN equals nothing, not even itself",
       NF::all_of({NF::property_equals("a", f(kNaN)), NF::property_equals("a", f(kNaN))}),
       N::match_none()},
      {"NaN children of an or share one key",
       NF::any_of({NF::property_equals("a", f(kNaN)), NF::property_equals("a", f(kNaN))}),
       N::property_equals("a", f(kNaN))},
      {"implied existence removed",
       NF::all_of({NF::property_exists("a"), NF::property_equals("a", i(1))}),
       N::property_equals("a", i(1))},
      {"existence of another key kept",
       NF::all_of({NF::property_exists("b"), NF::property_equals("a", i(1))}),
       N::all_of({N::property_equals("a", i(1)), N::property_exists("b")})},
      {"exists and missing", NF::all_of({NF::property_exists("a"), NF::property_missing("a")}),
       N::match_none()},
      {"in takes no part on nodes",
       NF::all_of({NF::property_in("a", {i(1), i(2)}), NF::property_missing("a")}),
       N::all_of({in_expected<N>("a", {i(1), i(2)}), N::property_missing("a")})},
      {"disjoint ranges",
       NF::all_of({NF::property_range("a", inc(i(1)), inc(i(5))),
                   NF::property_range("a", exc(i(5)), std::nullopt)}),
       N::match_none()},
      {"ranges meeting in one value stay as requested",
       NF::all_of({NF::property_range("a", inc(i(1)), inc(i(5))),
                   NF::property_range("a", inc(i(5)), std::nullopt)}),
       N::all_of({N::property_range("a", inc(i(1)), inc(i(5))),
                  N::property_range("a", inc(i(5)), std::nullopt)})},
      {"string equality outside a range",
       NF::all_of({NF::property_range("a", inc(i(1)), std::nullopt),
                   NF::property_equals("a", s("x"))}),
       N::match_none()},
      {"numeric equality below a range",
       NF::all_of({NF::property_range("a", inc(i(1)), std::nullopt),
                   NF::property_equals("a", i(0))}),
       N::match_none()},
      {"equality on a range end",
       NF::all_of({NF::property_range("a", inc(i(1)), std::nullopt),
                   NF::property_equals("a", f(1.0))}),
       N::all_of({N::property_equals("a", f(1.0)), N::property_range("a", inc(i(1)), std::nullopt)})},
      {"windows are not intersected",
       NF::all_of({NF::updated_at_range(0, 5), NF::updated_at_range(10, 20)}),
       N::all_of({N::updated_at_range(0, 5), N::updated_at_range(10, 20)})},
      {"one-child and", NF::all_of({NF::negation(NF::property_missing("a"))}),
       N::property_exists("a")},
      {"and of an empty or", NF::all_of({NF::any_of({NF::updated_at_range(5, 1)})}),
       N::match_none()},
      {"and drops true children",
       NF::all_of({NF::negation(NF::updated_at_range(5, 1)), NF::property_exists("a")}),
       N::property_exists("a")},
      {"and of only true", NF::all_of({NF::negation(NF::updated_at_range(5, 1))}),
       N::match_all()},
      {"nested and flattened",
       NF::all_of({NF::property_exists("c"),
                   NF::all_of({NF::property_exists("b"), NF::property_exists("a")})}),
       N::all_of({N::property_exists("a"), N::property_exists("b"), N::property_exists("c")})},
      {"or inside and is not flattened",
       NF::all_of({NF::property_exists("c"),
                   NF::any_of({NF::property_exists("b"), NF::property_exists("a")})}),
       N::all_of({N::property_exists("c"),
                  N::any_of({N::property_exists("a"), N::property_exists("b")})})},
      {"contradiction found across a flattened and",
       NF::all_of({NF::property_missing("a"),
                   NF::all_of({NF::property_exists("b"), NF::property_exists("a")})}),
       N::match_none()},
  };
  // On nodes a property_in does not count as proof that the property exists, so together with
  // property_missing on the same key it survives. Edges treat the same pair as a contradiction, so
  // the two tables must not be brought into line with each other.
  for (const NodeCase& c : cases) {
    const N got = validate_node_filter(c.filter);
    // Comparing key bytes also makes the NaN row work. Two NaN doubles are unequal under ==, but
    // their keys are the same, which is also why the or collapses two NaN equalities into one
    // while the and calls them a contradiction.
    EXPECT_EQ(key_hex(got), key_hex(c.expected)) << c.name;
  }
}

// Keys are equal for numerically equal values, so which value survived needs its own look.
TEST(NodeFilterValidation, KeepsTheFirstOfEqualValuesAsRequested) {
  // i(3), f(3.0) and u(3) share one canonical form, so four values shrink to two. The 3 comes out
  // ahead of the 2 because the order is that of the canonical bytes, not of the numbers; don't
  // expect an ascending list.
  const N in = validate_node_filter(NF::property_in("age", {i(3), f(3.0), i(2), u(3)}));
  const auto* list = in.get_if<N::PropertyIn>();
  // get_if gives a null pointer when the tree holds another variant. The assertion stops the test
  // here, before the lines below dereference the pointer.
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->values.size(), 2u);
  // The kind shows which of the three equal values survived: Int means the leading i(3), where
  // f(3.0) would give Float and u(3) would give UInt.
  EXPECT_EQ(list->values[0].kind(), PropKind::Int);
  EXPECT_EQ(list->values[0].as_int(), 3);
  EXPECT_EQ(list->values[1].as_int(), 2);
  // The list of keys has to shrink together with the values. If only the values were deduplicated,
  // the two lists would no longer match by index.
  ASSERT_EQ(list->keys.size(), 2u);
  EXPECT_EQ(list->keys[0], canonical_numeric_form(i(3)));

  // Both values are the number 1, so one is left and the list turns into an equality. It carries
  // f(1.0), the value that came first, and not the integer.
  const N eq = validate_node_filter(NF::property_in("age", {f(1.0), i(1)}));
  ASSERT_NE(eq.get_if<N::PropertyEquals>(), nullptr);
  EXPECT_EQ(eq.get_if<N::PropertyEquals>()->value.kind(), PropKind::Float);

  // The two equalities have the same key, so the or keeps the first and then unwraps to that
  // single child. The result is the equality itself, not an or around it.
  const N either = validate_node_filter(
      NF::any_of({NF::property_equals("a", i(1)), NF::property_equals("a", f(1.0))}));
  ASSERT_NE(either.get_if<N::PropertyEquals>(), nullptr);
  EXPECT_EQ(either.get_if<N::PropertyEquals>()->value.kind(), PropKind::Int);

  // Here the float comes first, the reverse of the or above. A rule that preferred one kind over
  // another would fail one of the two checks.
  const N both = validate_node_filter(
      NF::all_of({NF::property_equals("a", f(1.0)), NF::property_equals("a", i(1))}));
  ASSERT_NE(both.get_if<N::PropertyEquals>(), nullptr);
  EXPECT_EQ(both.get_if<N::PropertyEquals>()->value.kind(), PropKind::Float);

  // Range ends keep their kind and value as requested.
  const N range = validate_node_filter(NF::property_range("a", exc(u(2)), inc(f(7.5))));
  // The range is (2, 7.5], with ends of two different kinds. Neither end is converted to the kind
  // of the other, and the excluded lower end is not rewritten as an included 3.
  const auto* r = range.get_if<N::PropertyRange>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->lower->kind, FilterBound::Kind::Excluded);
  EXPECT_EQ(r->lower->value.kind(), PropKind::UInt);
  EXPECT_EQ(r->upper->value.as_float(), 7.5);
}

// Normalising this request would drop a repeated 3, reorder the values and lift the inner or into
// the outer one. Each of those steps would leave a visible trace if it were done in place on the
// caller's tree.
TEST(NodeFilterValidation, LeavesTheRequestUntouched) {
  const NF request = NF::any_of({NF::property_in("a", {i(3), i(1), i(3)}),
                                 NF::any_of({NF::property_exists("b")})});
  validate_node_filter(request);
  // These references point into the request itself, not into the normalised result, so the checks
  // below see what the caller still holds: three values with 3 first, and an or still nested
  // inside the or.
  const auto& children = request.get_if<NF::Or>()->children;
  ASSERT_EQ(children.size(), 2u);
  const auto& values = children[0].get_if<NF::PropertyIn>()->values;
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].as_int(), 3);
  EXPECT_EQ(values[1].as_int(), 1);
  EXPECT_NE(children[1].get_if<NF::Or>(), nullptr);
}

// --- Canonical keys and order ---

TEST(FilterCanonicalOrder, OrdersChildrenByKeyBytes) {
  // Both property names have length 1, so the length prefixes tie and the first differing byte,
  // "a" before "b", decides.
  const N ab = validate_node_filter(NF::any_of({NF::property_exists("b"), NF::property_exists("a")}));
  EXPECT_EQ(key_hex(ab), key_hex(N::any_of({N::property_exists("a"), N::property_exists("b")})));

  // The length prefix decides before the bytes: "b" before "ab".
  const N by_length =
      validate_node_filter(NF::any_of({NF::property_exists("ab"), NF::property_exists("b")}));
  // This is not the order of std::string, which would put "ab" ahead of "b". Sorting names with
  // the usual operator would give a different tree and therefore a different key.
  const auto& kids = by_length.get_if<N::Or>()->children;
  EXPECT_EQ(kids[0].get_if<N::PropertyExists>()->key, "b");
  EXPECT_EQ(kids[1].get_if<N::PropertyExists>()->key, "ab");

  // Two's-complement bytes: 0 sorts before -1.
  const N windows =
      validate_node_filter(NF::any_of({NF::updated_at_range(-1, 5), NF::updated_at_range(0, 5)}));
  // Both windows end at 5, so only the lower ends can decide. As bytes, 0 is all 00 and -1 is all
  // ff, which places the larger number first.
  const auto& w = windows.get_if<N::Or>()->children;
  EXPECT_EQ(w[0].get_if<N::UpdatedAtRange>()->lower_ms, 0);
  EXPECT_EQ(w[1].get_if<N::UpdatedAtRange>()->lower_ms, -1);
}

TEST(FilterCanonicalOrder, OrdersChildrenOfDifferentVariantsByCode) {
  // Each child names its own property or none, so the and analysis finds no contradiction and no
  // existence test to remove, and all seven children reach the sort. They are listed from the
  // highest code to the lowest, so a result left in request order would fail.
  const N node = validate_node_filter(NF::all_of({
      NF::negation(NF::property_equals("n", i(1))),
      NF::any_of({NF::property_exists("o1"), NF::property_exists("o2")}),
      NF::updated_at_range(0, 1),
      NF::property_exists("e"),
      NF::property_range("r", inc(i(0)), std::nullopt),
      NF::property_in("i", {i(1), i(2)}),
      NF::property_equals("q", i(1)),
  }));
  EXPECT_EQ(child_tags(node.get_if<N::And>()->children),
            (std::vector<uint8_t>{2, 3, 4, 5, 7, 9, 10}));

  // Code 3 is absent from the expected edge list because the request has no property_in child. The
  // codes of the two families part ways above the property predicates: the edge list ends at 14
  // with its negation, while the node list, which also holds a negation, ends at 10. Tags should
  // therefore only be compared within one family.
  const E edge = normalize_edge_filter(EF::all_of({
      EF::negation(EF::property_equals("n", i(1))),
      EF::any_of({EF::property_exists("o1"), EF::property_exists("o2")}),
      EF::valid_to_range(0, 1),
      EF::valid_from_range(0, 1),
      EF::valid_at(3),
      EF::updated_at_range(0, 1),
      EF::weight_range(0.5f, std::nullopt),
      EF::property_exists("e"),
      EF::property_range("r", inc(i(0)), std::nullopt),
      EF::property_equals("q", i(1)),
  }));
  EXPECT_EQ(child_tags(edge.get_if<E::And>()->children),
            (std::vector<uint8_t>{2, 4, 5, 7, 8, 9, 10, 11, 13, 14}));
}

TEST(FilterCanonicalOrder, OrdersInValuesNumbersFirstWithoutRepeats) {
  // 5 and 5.0 have the same canonical form, so three values remain, and the integer stays because
  // it came first. The string follows the numbers although it was given before -1.
  const N in = validate_node_filter(NF::property_in("a", {i(5), s("x"), i(-1), f(5.0)}));
  const auto& values = in.get_if<N::PropertyIn>()->values;
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].as_int(), -1);
  EXPECT_EQ(values[1].as_int(), 5);
  EXPECT_EQ(values[1].kind(), PropKind::Int);
  EXPECT_EQ(values[2].as_string(), "x");
}

TEST(FilterCanonicalOrder, ShortListsPassSortDedupUnchanged) {
  // An empty list is valid input for the sort itself. Refusing an or or an and without children is
  // the job of the validator, before any sorting.
  EXPECT_TRUE(sort_dedup_node_filters({}).empty());
  const std::vector<N> one = sort_dedup_node_filters({N::property_exists("z")});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].get_if<N::PropertyExists>()->key, "z");
  // Of equal keys the first in incoming order survives.
  const std::vector<N> dup =
      sort_dedup_node_filters({N::property_equals("a", f(2.0)), N::property_exists("a"),
                               N::property_equals("a", u(2))});
  // The float and the unsigned 2 share a key, so one of them goes, and the existence test sorts
  // after the equality because of its higher code. The float must win since it came first, so the
  // sort has to keep equal keys in incoming order; an unstable sort could let the unsigned value
  // through.
  ASSERT_EQ(dup.size(), 2u);
  EXPECT_EQ(dup[0].get_if<N::PropertyEquals>()->value.kind(), PropKind::Float);
}

// Filters that differ only in child order and repetition normalise to one tree, at every level.
TEST(FilterCanonicalOrder, ChildOrderAndRepeatsDoNotChangeTheNormalisedTree) {
  // The four children use the separate properties a, b, c and d, so none contradicts or absorbs
  // another in the and. That way only order and repetition vary between the arrangements.
  std::vector<NF> children = {
      NF::property_equals("a", i(1)),
      NF::property_in("b", {i(2), s("y"), i(1)}),
      NF::any_of({NF::property_exists("c"), NF::updated_at_range(1, 2)}),
      NF::negation(NF::property_range("d", inc(i(0)), std::nullopt)),
  };
  // The indexes must start in ascending order. std::next_permutation returns false once it has
  // wrapped round to the sorted order, so from here the loop visits all 4! = 24 arrangements; from
  // a later start it would skip the earlier ones.
  std::vector<size_t> order = {0, 1, 2, 3};
  std::optional<std::string> and_key;
  std::optional<std::string> or_key;
  do {
    std::vector<NF> arranged;
    for (size_t k : order) arranged.push_back(children[k]);
    // The repeat is the child that leads this arrangement. Each of the four leads in 3! = 6 of the
    // 24 arrangements, so every kind of child gets its turn as the duplicate.
    arranged.push_back(children[order[0]]);  // a repeat
    // The list is used again for the or on the next line, so it is passed on here without
    // std::move.
    const std::string a = key_hex(validate_node_filter(NF::all_of(arranged)));
    const std::string o = key_hex(validate_node_filter(NF::any_of(arranged)));
    // The first arrangement sets the reference keys and the others are compared with them. The and
    // key is kept beyond the loop for the check on reordered contents at the end of the test.
    if (!and_key) {
      and_key = a;
      or_key = o;
    }
    EXPECT_EQ(a, *and_key);
    EXPECT_EQ(o, *or_key);
  } while (std::next_permutation(order.begin(), order.end()));

  // Reordered values and nested children inside the leaves give the same key too.
  EXPECT_EQ(key_hex(validate_node_filter(NF::all_of(
                {NF::property_in("b", {i(1), i(2), s("y")}),
                 NF::any_of({NF::updated_at_range(1, 2), NF::property_exists("c")}),
                 NF::property_equals("a", f(1.0)),
                 NF::negation(NF::property_range("d", inc(u(0)), std::nullopt))}))),
            *and_key);
}

TEST(FilterCanonicalOrder, EdgeKeyLayout) {
  // The key opens with the code 07, followed by 3f800000, the IEEE bits of 1.0f with the high byte
  // first. As the lower end comes right after the code, it is the first thing to decide between
  // two weight ranges.
  EXPECT_EQ(key_hex(E(E::WeightRange{1.0f, std::nullopt})), "073f800000000000000100");
  // -5 in 64-bit two's complement is seven bytes of ff and then fb, since 256 - 5 = 251 = 0xfb.
  // These literals fix the byte order and the widths, so a change in layout shows up here even if
  // sorting still looks right.
  EXPECT_EQ(key_hex(E(E::ValidAt{-5})), "09fffffffffffffffb");
  EXPECT_EQ(key_hex(E(E::ValidToRange{1, 2})), "0b00000000000000010000000000000002");
  // Property predicates are laid out as on nodes.
  EXPECT_EQ(key_hex(E(E::PropertyExists{"ab"})), key_hex(N::property_exists("ab")));
  // Not: its child's 40-byte key (code, key "a", 22 canonical value bytes), length-prefixed.
  const E equals(E::PropertyEquals{"a", i(1)});
  // The prefix 0x28 is 40, the length of the child key, stored in eight bytes. With the code 0e in
  // front, the whole key has 1 + 8 + 40 = 49 bytes.
  EXPECT_EQ(key_hex(E(E::Not(equals))), "0e0000000000000028" + key_hex(equals));
}

// --- Edge filters ---

struct EdgeErrorCase {
  // The edge messages start with "edge", except for bad ends of a property range, where the text
  // is the same as for nodes.
  std::string name;
  EF filter;
  std::string message;
};

// A NaN weight needs a check of its own, ahead of the test for inverted ends: 5 > NaN is false, so
// a range from 5 to NaN would pass as a normal one. The rows with NaN on either end, alone or next
// to a real number, cover each way in.
TEST(EdgeFilterValidation, RefusalsCarryTheirExactMessagesInCheckOrder) {
  // Only the empty key makes a property_in without values an error on edges. With a proper key the
  // empty list is accepted and matches nothing, unlike on nodes, where it is refused.
  const std::vector<EdgeErrorCase> cases = {
      {"equals empty key", EF::property_equals("", i(1)),
       "edge property equals filter property key must be non-empty"},
      {"in empty key without values", EF::property_in("", {}),
       "edge property in filter property key must be non-empty"},
      {"range empty key", EF::property_range("", inc(i(1)), std::nullopt),
       "edge property range filter property key must be non-empty"},
      {"exists empty key", EF::property_exists(""),
       "edge property exists filter property key must be non-empty"},
      {"missing empty key", EF::property_missing(""),
       "edge property missing filter property key must be non-empty"},
      {"range string end", EF::property_range("w", inc(s("a")), std::nullopt),
       "range bound must be a finite numeric scalar"},
      {"NaN lower weight", EF::weight_range(kNaNf, std::nullopt),
       "edge weight range bounds must not be NaN"},
      {"NaN upper weight checked before the comparison", EF::weight_range(5.0f, kNaNf),
       "edge weight range bounds must not be NaN"},
      {"NaN upper weight alone", EF::weight_range(std::nullopt, kNaNf),
       "edge weight range bounds must not be NaN"},
      {"weight without ends", EF::weight_range(std::nullopt, std::nullopt),
       "edge weight range filters require at least one bound"},
      {"updated-at without ends", EF::updated_at_range(std::nullopt, std::nullopt),
       "edge updated-at range filters require at least one bound"},
      {"valid-from without ends", EF::valid_from_range(std::nullopt, std::nullopt),
       "edge valid-from range filters require at least one bound"},
      {"valid-to without ends", EF::valid_to_range(std::nullopt, std::nullopt),
       "edge valid-to range filters require at least one bound"},
      {"empty or", EF::any_of({}), "edge or filters must contain at least one child"},
      {"empty and", EF::all_of({}), "edge and filters must contain at least one child"},
      {"malformed child before a false one",
       EF::all_of({EF::weight_range(std::nullopt, std::nullopt), EF::updated_at_range(8, 7)}),
       "edge weight range filters require at least one bound"},
  };
  for (const EdgeErrorCase& c : cases) {
    EXPECT_EQ(invalid_operation_of([&] { normalize_edge_filter(c.filter); }), c.message) << c.name;
  }
}

// The expected tree is mostly built from the variant structs wrapped in E, where the node table
// uses factory functions. Both lead to the same kind of key comparison.
struct EdgeCase {
  std::string name;
  EF filter;
  E expected;
};

TEST(EdgeFilterValidation, NormalisesToCanonicalTrees) {
  // Existence works in two ways on edges. A property_in proves that the property is there, so
  // adding property_missing gives match_none. Yet it does not make property_exists redundant: that
  // test is only removed next to an equality on the same key, and beside a property_in both
  // children stay.
  const std::vector<EdgeCase> cases = {
      {"empty in matches nothing", EF::property_in("w", {}), E::match_none()},
      {"in ordered", EF::property_in("w", {i(2), f(1.0), i(1)}), in_expected<E>("w", {f(1.0), i(2)})},
      {"in of one value", EF::property_in("w", {i(2)}), E(E::PropertyEquals{"w", i(2)})},
      {"empty property range", EF::property_range("w", exc(i(1)), inc(i(1))), E::match_none()},
      {"inverted weight", EF::weight_range(2.0f, 1.0f), E::match_none()},
      {"one-point weight", EF::weight_range(1.0f, 1.0f), E(E::WeightRange{1.0f, 1.0f})},
      {"signed zeros are equal ends", EF::weight_range(0.0f, -0.0f), E(E::WeightRange{0.0f, -0.0f})},
      {"infinite upper weight", EF::weight_range(std::nullopt, kInf),
       E(E::WeightRange{std::nullopt, kInf})},
      {"inverted infinite weight", EF::weight_range(kInf, -kInf), E::match_none()},
      {"valid-from open upper", EF::valid_from_range(7, std::nullopt), E(E::ValidFromRange{7, kMax})},
      {"valid-to open lower", EF::valid_to_range(std::nullopt, 7), E(E::ValidToRange{kMin, 7})},
      {"inverted updated-at", EF::updated_at_range(8, 7), E::match_none()},
      {"inverted valid-to", EF::valid_to_range(8, 7), E::match_none()},
      {"valid-at copied", EF::valid_at(-5), E(E::ValidAt{-5})},
      {"not valid-at stays", EF::negation(EF::valid_at(0)), E(E::Not(E(E::ValidAt{0})))},
      {"not exists", EF::negation(EF::property_exists("a")), E(E::PropertyMissing{"a"})},
      {"double negation", EF::negation(EF::negation(EF::weight_range(1.0f, std::nullopt))),
       E(E::WeightRange{1.0f, std::nullopt})},
      {"in implies existence on edges",
       EF::all_of({EF::property_in("a", {i(1), i(2)}), EF::property_missing("a")}),
       E::match_none()},
      {"only equalities remove existence tests",
       EF::all_of({EF::property_exists("a"), EF::property_in("a", {i(1), i(2)})}),
       E(E::And{{in_expected<E>("a", {i(1), i(2)}), E(E::PropertyExists{"a"})}})},
      {"implied existence removed",
       EF::all_of({EF::property_exists("a"), EF::property_equals("a", i(1))}),
       E(E::PropertyEquals{"a", i(1)})},
      {"weight ranges are not intersected",
       EF::all_of({EF::weight_range(0.0f, 1.0f), EF::weight_range(2.0f, 3.0f)}),
       E(E::And{{E(E::WeightRange{0.0f, 1.0f}), E(E::WeightRange{2.0f, 3.0f})}})},
      {"disjoint property ranges",
       EF::all_of({EF::property_range("a", std::nullopt, exc(i(0))),
                   EF::property_range("a", inc(i(0)), std::nullopt)}),
       E::match_none()},
      {"or made true by a negated empty in",
       EF::any_of({EF::valid_at(1), EF::negation(EF::property_in("a", {}))}), E::match_all()},
      {"or flattened",
       EF::any_of({EF::valid_at(2), EF::any_of({EF::valid_at(1), EF::valid_at(2)})}),
       E(E::Or{{E(E::ValidAt{1}), E(E::ValidAt{2})}})},
  };
  for (const EdgeCase& c : cases) {
    // The edge function returns a new normalised tree in the same way as the node one, and refuses
    // malformed input through the same kind of error, so a row here must hold a well-formed
    // request.
    const E got = normalize_edge_filter(c.filter);
    EXPECT_EQ(key_hex(got), key_hex(c.expected)) << c.name;
  }
}

TEST(EdgeFilterValidation, WeightEndsKeepTheirBitsAndOrder) {
  // -0.0 and 0.0 differ in their keys, so both children stay.
  const E zeros = normalize_edge_filter(
      EF::any_of({EF::weight_range(0.0f, std::nullopt), EF::weight_range(-0.0f, std::nullopt)}));
  const auto* list = zeros.get_if<E::Or>();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->children.size(), 2u);
  // std::signbit is needed because 0.0f == -0.0f is true, so a plain comparison could not show
  // which zero is where. The bits of 0.0f are all zero while those of -0.0f start with the sign
  // bit, so the positive zero sorts first.
  EXPECT_FALSE(std::signbit(*list->children[0].get_if<E::WeightRange>()->lower));
  EXPECT_TRUE(std::signbit(*list->children[1].get_if<E::WeightRange>()->lower));

  // A lower end of 1.0 sorts after an upper end of 1.0 (its bytes start with the set bits).
  const E ends = normalize_edge_filter(
      EF::all_of({EF::weight_range(1.0f, std::nullopt), EF::weight_range(std::nullopt, 1.0f)}));
  // The two ranges together only allow the weight 1.0, but they are kept as two children and not
  // joined into a range from 1.0 to 1.0. The child without a lower end comes first even though it
  // was requested second.
  const auto& kids = ends.get_if<E::And>()->children;
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_FALSE(kids[0].get_if<E::WeightRange>()->lower.has_value());
  EXPECT_TRUE(kids[1].get_if<E::WeightRange>()->lower.has_value());
  EXPECT_FALSE(kids[1].get_if<E::WeightRange>()->upper.has_value());
}

// --- Depth cap ---

template <typename Filter>
Filter not_chain(size_t depth, Filter leaf) {
  // The leaf counts as the first level, so the loop starts at 1 and a depth of 256 adds 255
  // negations. Depths 0 and 1 both return the bare leaf.
  Filter current = std::move(leaf);
  for (size_t d = 1; d < depth; ++d) current = Filter::negation(std::move(current));
  return current;
}

template <typename Filter>
Filter and_chain(size_t depth, Filter leaf) {
  // Each level is pushed into a vector by move. A braced list would copy the whole chain built so
  // far at every level, because the elements of an initializer list are const and can't be moved
  // from.
  Filter current = std::move(leaf);
  for (size_t d = 1; d < depth; ++d) {
    std::vector<Filter> children;
    children.push_back(std::move(current));
    current = Filter::all_of(std::move(children));
  }
  return current;
}

// The tests sit right on the limit: a chain of kMaxFilterDepth levels must pass and one more level
// must fail, for both families. An error of one in the depth count breaks one side or the other.
TEST(FilterDepthCap, RefusesTreesDeeperThanTheCapBeforeNormalising) {
  // 255 negations: an odd count folds the existence test into a missing test.
  EXPECT_EQ(key_hex(validate_node_filter(not_chain(kMaxFilterDepth, NF::property_exists("a")))),
            key_hex(N::property_missing("a")));
  EXPECT_EQ(invalid_operation_of([] {
              validate_node_filter(not_chain(kMaxFilterDepth + 1, NF::property_exists("a")));
            }),
            "node filter nesting exceeds the maximum depth of 256");
  // All 255 groups have a single child, so they unwrap one after another until only the existence
  // test is left.
  EXPECT_EQ(key_hex(validate_node_filter(and_chain(kMaxFilterDepth, NF::property_exists("a")))),
            key_hex(N::property_exists("a")));
  // The cap is checked before any other check: an error deep inside is not reached.
  EXPECT_EQ(invalid_operation_of([] {
              validate_node_filter(and_chain(kMaxFilterDepth + 1, NF::property_exists("")));
            }),
            "node filter nesting exceeds the maximum depth of 256");

  EXPECT_EQ(key_hex(normalize_edge_filter(and_chain(kMaxFilterDepth, EF::valid_at(1)))),
            key_hex(E(E::ValidAt{1})));
  EXPECT_EQ(invalid_operation_of([] {
              normalize_edge_filter(not_chain(kMaxFilterDepth + 1, EF::valid_at(1)));
            }),
            "edge filter nesting exceeds the maximum depth of 256");

  // Width is not depth.
  std::vector<NF> wide;
  // The 2000 values differ, so none is removed as a duplicate, and an or does not treat different
  // equalities as a contradiction the way an and does. The loop counter is k because i is the
  // helper that builds the value.
  for (int k = 0; k < 2000; ++k) wide.push_back(NF::property_equals("a", i(k)));
  const N or_of_many = validate_node_filter(NF::any_of(std::move(wide)));
  EXPECT_EQ(or_of_many.get_if<N::Or>()->children.size(), 2000u);
}

// --- Range helpers of the And analysis ---

ValidatedRangeBounds range(std::optional<FilterBound> lower, std::optional<FilterBound> upper) {
  // The ends go through the real validation, so the merge helpers are tested with the type they
  // work on. An empty range such as [2, 2) gets through this step, and it is the merge that turns
  // it down.
  return validate_range_query_bounds(lower, upper, std::nullopt);
}

// The steps build on each other through one map. [1, 10] merged with (1, open) leaves (1, 10]
// under "a", and the later checks rely on exactly that range. Merges that must succeed use
// ASSERT_TRUE, as the lookups after them make no sense without the stored entry.
TEST(NumericRangeMerge, IntersectsExactlyAndLeavesTheMapOnFailure) {
  NumericRangeMap map;
  ASSERT_TRUE(merge_numeric_range(map, "a", range(inc(i(1)), inc(i(10)))));
  ASSERT_TRUE(merge_numeric_range(map, "a", range(exc(f(1.0)), std::nullopt)));
  // Equal lower values: exclusive wins.
  EXPECT_FALSE(map.at("a").lower->inclusive);
  // Values are compared by number and not by kind: the stored ends are a float 1.0 and an integer
  // 10, yet the integer 1 is outside, 1.5 is inside and the unsigned 10 sits on the included upper
  // end.
  EXPECT_FALSE(value_in_numeric_range(i(1), map.at("a")));
  EXPECT_TRUE(value_in_numeric_range(f(1.5), map.at("a")));
  EXPECT_TRUE(value_in_numeric_range(u(10), map.at("a")));

  // A merge that would leave nothing fails and keeps the stored range.
  EXPECT_FALSE(merge_numeric_range(map, "a", range(inc(u(11)), std::nullopt)));
  // 10 would no longer be in the range if the failed merge with [11, open) had already written its
  // lower end. The new range must be worked out and tested before anything is stored.
  EXPECT_TRUE(value_in_numeric_range(i(10), map.at("a")));
  EXPECT_FALSE(merge_numeric_range(map, "a", range(std::nullopt, exc(f(1.0)))));
  // An empty range never enters the map.
  EXPECT_FALSE(merge_numeric_range(map, "b", range(inc(i(2)), exc(i(2)))));
  EXPECT_FALSE(map.contains("b"));

  // Int and Float ends meet in one point.
  ASSERT_TRUE(merge_numeric_range(map, "c", range(inc(i(5)), std::nullopt)));
  ASSERT_TRUE(merge_numeric_range(map, "c", range(std::nullopt, inc(f(5.0)))));
  EXPECT_TRUE(value_in_numeric_range(u(5), map.at("c")));

  // A string is outside every range, even when its text reads as a number within it.
  EXPECT_FALSE(value_in_numeric_range(s("5"), map.at("c")));
  // NaN and minus infinity are refused although the range has no lower end. For minus infinity a
  // plain comparison with the upper end 0 would say yes, so the check for finite values has to
  // come first.
  EXPECT_FALSE(value_in_numeric_range(f(kNaN), range(std::nullopt, inc(i(0)))));
  EXPECT_FALSE(value_in_numeric_range(f(-INFINITY), range(std::nullopt, inc(i(0)))));
}

// --- Text forms ---

struct TextCase {
  // The text field holds the actual output, which is already computed when the table of cases is
  // built. The test body only compares two strings.
  std::string name;
  std::string text;
  std::string expected;
};

// The fixture has no state or set-up of its own; it only ties the parameter type to the suite.
class FilterTextForm : public ::testing::TestWithParam<TextCase> {};

TEST_P(FilterTextForm, WritesTheStructuredForm) { EXPECT_EQ(GetParam().text, GetParam().expected); }

// The writers take requests as they are, without validation or normalisation. Groups with no
// children, a time range with no ends and a NaN weight, all of which are refused elsewhere, must
// still give a text.
std::vector<TextCase> filter_text_cases() {
  // Despite its name this list becomes the children of the or, which is then added as the second
  // child of the and. Each list is moved into its parent once and must not be used after that.
  std::vector<NF> in_children;
  in_children.push_back(NF::property_missing("b"));
  in_children.push_back(NF::negation(NF::updated_at_range(std::nullopt, 10)));
  std::vector<NF> and_children;
  and_children.push_back(NF::property_exists("a"));
  and_children.push_back(NF::any_of(std::move(in_children)));

  std::vector<EF> edge_children;
  edge_children.push_back(EF::property_equals("w", f(0.5)));
  edge_children.push_back(EF::valid_at(7));

  // An open end prints as None, while kMin and kMax given explicitly print as numbers, so the text
  // tells the two apart where a normalised tree does not. A weight of 0.1f must print as 0.1:
  // widened to double first, it would show extra digits. In the raw string literals a backslash is
  // an ordinary character, so the expected text has a backslash and an n where the key has a line
  // break.
  return {
      {"node_equals", node_filter_text(NF::property_equals("age", i(30))),
       R"(PropertyEquals { key: "age", value: Int(30) })"},
      {"node_in", node_filter_text(NF::property_in("k", {i(1), s("a"), PropValue::null(), u(2)})),
       R"(PropertyIn { key: "k", values: [Int(1), String("a"), Null, UInt(2)] })"},
      {"node_in_empty", node_filter_text(NF::property_in("k", {})),
       R"(PropertyIn { key: "k", values: [] })"},
      {"node_range_lower", node_filter_text(NF::property_range("x", inc(i(5)), std::nullopt)),
       R"(PropertyRange { key: "x", lower: Some(Included(Int(5))), upper: None })"},
      {"node_range_both", node_filter_text(NF::property_range("x", exc(f(1.5)), inc(u(9)))),
       R"(PropertyRange { key: "x", lower: Some(Excluded(Float(1.5))), upper: Some(Included(UInt(9))) })"},
      {"node_exists_escaped", node_filter_text(NF::property_exists("a\"b\\c\n")),
       R"(PropertyExists { key: "a\"b\\c\n" })"},
      {"node_missing", node_filter_text(NF::property_missing("m")),
       R"(PropertyMissing { key: "m" })"},
      {"node_updated_at", node_filter_text(NF::updated_at_range(-5, std::nullopt)),
       R"(UpdatedAtRange { lower_ms: Some(-5), upper_ms: None })"},
      {"node_updated_at_extremes", node_filter_text(NF::updated_at_range(kMin, kMax)),
       R"(UpdatedAtRange { lower_ms: Some(-9223372036854775808), upper_ms: Some(9223372036854775807) })"},
      {"node_and_empty", node_filter_text(NF::all_of({})), "And([])"},
      {"node_or_empty", node_filter_text(NF::any_of({})), "Or([])"},
      {"node_nested", node_filter_text(NF::all_of(std::move(and_children))),
       R"(And([PropertyExists { key: "a" }, Or([PropertyMissing { key: "b" }, Not(UpdatedAtRange { lower_ms: None, upper_ms: Some(10) })])]))"},
      {"edge_equals", edge_filter_text(EF::property_equals("n", s("x"))),
       R"(PropertyEquals { key: "n", value: String("x") })"},
      {"edge_range", edge_filter_text(EF::property_range("n", std::nullopt, exc(i(-1)))),
       R"(PropertyRange { key: "n", lower: None, upper: Some(Excluded(Int(-1))) })"},
      {"edge_weight_lower", edge_filter_text(EF::weight_range(0.1f, std::nullopt)),
       "WeightRange { lower: Some(0.1), upper: None }"},
      {"edge_weight_upper", edge_filter_text(EF::weight_range(std::nullopt, 2.0f)),
       "WeightRange { lower: None, upper: Some(2.0) }"},
      {"edge_weight_odd", edge_filter_text(EF::weight_range(-kInf, kNaNf)),
       "WeightRange { lower: Some(-inf), upper: Some(NaN) }"},
      {"edge_updated_at", edge_filter_text(EF::updated_at_range(std::nullopt, std::nullopt)),
       "UpdatedAtRange { lower_ms: None, upper_ms: None }"},
      {"edge_valid_at", edge_filter_text(EF::valid_at(-1)), "ValidAt { epoch_ms: -1 }"},
      {"edge_valid_from", edge_filter_text(EF::valid_from_range(1, 2)),
       "ValidFromRange { lower_ms: Some(1), upper_ms: Some(2) }"},
      {"edge_valid_to", edge_filter_text(EF::valid_to_range(std::nullopt, 3)),
       "ValidToRange { lower_ms: None, upper_ms: Some(3) }"},
      {"edge_not_and", edge_filter_text(EF::negation(EF::all_of(std::move(edge_children)))),
       R"(Not(And([PropertyEquals { key: "w", value: Float(0.5) }, ValidAt { epoch_ms: 7 }])))"},
      {"edge_or_missing", edge_filter_text(EF::any_of({EF::property_missing("z")})),
       R"(Or([PropertyMissing { key: "z" }]))"},
      {"key_query", node_key_query_text(NodeKeyQuery{"Person", "k\t1"}),
       R"(NodeKeyQuery { label: "Person", key: "k\t1" })"},
      {"label_filter_any",
       node_label_filter_text(NodeLabelFilter{{"A", "B c"}, LabelFilterMode::Any}),
       R"(NodeLabelFilter { labels: ["A", "B c"], mode: Any })"},
      {"label_filter_all_empty", node_label_filter_text(NodeLabelFilter{{}, LabelFilterMode::All}),
       "NodeLabelFilter { labels: [], mode: All }"},
  };
}

// GoogleTest uses these names as part of the test names, so they must be unique and contain only
// letters, digits and underscores. The tables above print their names as plain messages and can
// therefore use spaces.
INSTANTIATE_TEST_SUITE_P(Cases, FilterTextForm, ::testing::ValuesIn(filter_text_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quarvelle
