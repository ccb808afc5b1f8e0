// Node label sets: the name and id checks, stored-set validation, membership, filter matching
// and the text forms that other messages embed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine_error.h"
#include "core/label_set.h"
#include "core/records.h"
#include "test_support.h"

namespace quarvelle {
namespace {

using test_support::invalid_operation_of;


// Returns "label0" up to "label" plus n - 1, all distinct and valid as names, so a list built from
// it can only fail on its count or on what a case appends to it.
std::vector<std::string> numbered_names(size_t n) {
  std::vector<std::string> names;
  for (size_t i = 0; i < n; ++i) names.push_back("label" + std::to_string(i));
  return names;
}

// These messages are compared as whole strings, so a change of wording in the checks has to be
// matched here. Messages that carry a value, such as a byte length or a duplicated label, are
// spelled out in the cases instead.
constexpr const char* kEmptyName = "label token name must not be empty";
constexpr const char* kWhitespace = "label token name must not contain leading or trailing whitespace";
constexpr const char* kControl = "label token name must not contain ASCII control characters or NUL";
constexpr const char* kNoLabels = "node label set must contain at least one label";
constexpr const char* kTooMany = "node label set must contain at most 10 labels";
constexpr const char* kReserved = "node label token ID 0 is reserved";
constexpr const char* kUnsorted = "node label IDs must be sorted ascending and unique";

TEST(LabelTokenName, RulesInOrder) {
  struct Case {
    std::string name;
    // Empty when the name must be accepted, otherwise the full message expected.
    std::optional<std::string> error;
  };
  // Several names break two rules at once, and the expected message then fixes which check comes
  // first: "\ta" is both whitespace at an end and a control character, and must be reported as
  // whitespace. Names with an embedded NUL are built with an explicit length, because a plain
  // literal would stop at the NUL and "a\0b" would arrive as the valid name "a".
  const std::vector<Case> cases = {
      {"", kEmptyName},
      {"Person", std::nullopt},
      {"two words", std::nullopt},
      {std::string(255, 'a'), std::nullopt},
      {std::string(256, 'a'), "label token name must be at most 255 UTF-8 bytes, got 256"},
      // The limit counts bytes, not characters: 128 two-byte characters.
      {[] {
         std::string s;
         // Each pass adds two bytes in UTF-8, so 128 passes give 256 bytes, one over the limit,
         // while the character count stays far below it.
         for (int i = 0; i < 128; ++i) s += "\u00e9";
         return s;
       }(),
       "label token name must be at most 255 UTF-8 bytes, got 256"},
      // Length is checked before whitespace.
      {" " + std::string(300, 'a'), "label token name must be at most 255 UTF-8 bytes, got 301"},
      {" a", kWhitespace},
      {"a ", kWhitespace},
      // ASCII whitespace controls are reported as whitespace at the ends, as controls inside.
      {"\ta", kWhitespace},
      {"a\n", kWhitespace},
      {"a\tb", kControl},
      // Non-ASCII whitespace at either end.
      {"\u00a0a", kWhitespace},
      {"a\u3000", kWhitespace},
      {"\u2009a", kWhitespace},
      {"a\u0085", kWhitespace},
      {"a\u1680", kWhitespace},
      {"a\u202f", kWhitespace},
      {"inner\u3000space", std::nullopt},
      // Zero-width space is not whitespace.
      {"\u200ba\u200b", std::nullopt},
      {"\u65e5\u672c", std::nullopt},
      {"caf\u00e9", std::nullopt},
      // U+001F is a control character but not whitespace.
      {"\x1f" "a", kControl},
      {"a\x7f", kControl},
      {std::string("a\0b", 3), kControl},
      {std::string(1, '\0'), kControl},
      // A truncated sequence at the end is not whitespace (and is not read past).
      {"a\xe3\x80", std::nullopt},
      {"\x80", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    EXPECT_EQ(invalid_operation_of([&] { validate_label_token_name(c.name); }), c.error);
  }
}

// Runs each list through both checks, each as strings and as views, and expects the same outcome
// from all four calls. Loosening or reordering a rule in one of them alone fails here.
TEST(LabelNames, WriteAndFilterChecksShareRulesAndOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::optional<std::string> error;
  };
  // Eleven names with an empty last one break both the count rule and the name rule, so the
  // message shows which is applied first.
  auto eleven_with_empty_last = numbered_names(10);
  eleven_with_empty_last.push_back("");
  // "label0" is already the first of the ten, so this list is both too long and has a duplicate.
  auto eleven_with_duplicate = numbered_names(10);
  eleven_with_duplicate.push_back("label0");
  const std::vector<Case> cases = {
      {"empty list", {}, kNoLabels},
      {"one", {"Person"}, std::nullopt},
      {"ten", numbered_names(10), std::nullopt},
      {"eleven", numbered_names(11), kTooMany},
      {"every name is validated before the count", eleven_with_empty_last, kEmptyName},
      {"count is checked before duplicates", eleven_with_duplicate, kTooMany},
      {"duplicate", {"a", "b", "a"}, "node label set contains duplicate label 'a'"},
      {"first repeated position wins", {"x", "y", "y", "x"}, "node label set contains duplicate label 'y'"},
      {"case-sensitive", {"A", "a"}, std::nullopt},
      {"no normalisation", {"\u00e9", "e\u0301"}, std::nullopt},
      {"names are validated before duplicates", {"a", "a", " b"}, kWhitespace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The views point into the strings of c.names, which outlive every call below.
    std::vector<std::string_view> views(c.names.begin(), c.names.end());

    // Declared outside the lambda so that the result can be inspected afterwards, which is done
    // only when no error is expected.
    LabelNameList kept;
    EXPECT_EQ(invalid_operation_of([&] { kept = check_node_label_names(c.names); }), c.error);
    EXPECT_EQ(invalid_operation_of([&] { check_node_label_names(views); }), c.error);
    EXPECT_EQ(invalid_operation_of([&] { check_label_filter_names(c.names); }), c.error);
    EXPECT_EQ(invalid_operation_of([&] { check_label_filter_names(views); }), c.error);

    if (!c.error) {
      // The names come back in input order, borrowed from the input.
      ASSERT_EQ(kept.size(), c.names.size());
      for (size_t i = 0; i < kept.size(); ++i) {
        // Compares addresses, not text: a copy with equal characters would fail. The returned list
        // is therefore usable only while the input names are alive.
        EXPECT_EQ(kept[i].data(), c.names[i].data());
        EXPECT_EQ(kept[i].size(), c.names[i].size());
      }
    }
  }
}

TEST(LabelIds, CheckSortsAndRefuses) {
  struct Case {
    std::vector<uint32_t> ids;
    std::vector<uint32_t> sorted;  // expected set when no error
    std::optional<std::string> error;
  };
  std::vector<uint32_t> eleven(11);
  // Gives 1 to 11, which are nonzero, ascending and unique, so only the count can be at fault.
  for (uint32_t i = 0; i < 11; ++i) eleven[i] = i + 1;
  // The pair 4294967295 and 1 needs an unsigned comparison, since as signed 32-bit values the
  // larger would sort first as -1. In {9, 4, 9, 4} the first repeat in input order is 9, so
  // expecting 4 rules out reporting by position.
  const std::vector<Case> cases = {
      {{}, {}, kNoLabels},
      {eleven, {}, kTooMany},
      {{9, 2}, {2, 9}, std::nullopt},
      {{7}, {7}, std::nullopt},
      {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, std::nullopt},
      {{4294967295u, 1}, {1, 4294967295u}, std::nullopt},
      {{7, 3, 7}, {}, "node label set contains duplicate label ID 7"},
      // The smallest duplicated id is reported.
      {{9, 4, 9, 4}, {}, "node label set contains duplicate label ID 4"},
      // The reserved id is reported before any duplicate.
      {{5, 0, 5}, {}, kReserved},
      {{0}, {}, kReserved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.ids));
    NodeLabelSet set;
    EXPECT_EQ(invalid_operation_of([&] { set = check_node_label_ids(c.ids); }), c.error);
    // On failure the set is left out of the comparison, as the expected ids are then just an empty
    // filler.
    if (!c.error) {
      EXPECT_EQ(std::vector<uint32_t>(set.ids().begin(), set.ids().end()), c.sorted);
    }
  }
}

// Unlike the check that sorts, this one refuses {2, 1}, and it reports {1, 1} as an order failure
// instead of naming the duplicate. {3, 0} breaks the order too, yet is reported as reserved, so
// for a given id the zero test comes before the order test.
TEST(LabelIds, StoredSetsAreCheckedInPlaceNeverSorted) {
  struct Case {
    std::vector<uint32_t> ids;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {{}, kNoLabels},
      {{1, 2, 10}, std::nullopt},
      {{4294967295u}, std::nullopt},
      {{0}, kReserved},
      {{3, 0}, kReserved},
      {{2, 1}, kUnsorted},
      {{1, 1}, kUnsorted},
      // Checked id by id: the order failure at the second id comes before the 0.
      {{3, 2, 0}, kUnsorted},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, kTooMany},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.ids));
    NodeLabelSet set;
    EXPECT_EQ(invalid_operation_of([&] { set = validate_node_label_set(c.ids); }), c.error);
    if (!c.error) {
      // The accepted ids must come back exactly as given, so the input doubles as the expected
      // value.
      EXPECT_EQ(std::vector<uint32_t>(set.ids().begin(), set.ids().end()), c.ids);
    }
  }
}

TEST(NodeLabelSet, MembershipMatchesLinearSearch) {
  const std::vector<std::vector<uint32_t>> sets = {
      {7}, {3, 17}, {1, 2, 10}, {2, 4, 6, 8, 10, 12, 14, 16, 18, 20}, {1, 4294967295u}};
  for (const auto& ids : sets) {
    SCOPED_TRACE(testing::PrintToString(ids));
    // The lists above are written in ascending order because this constructor is given them
    // without a sort.
    const auto set = NodeLabelSet::from_sorted_unchecked(ids);
    // Covers 0, which is in no set, the gaps between ids, and values past 20, the largest small id
    // used.
    for (uint32_t probe = 0; probe <= 22; ++probe) {
      EXPECT_EQ(set.contains(probe), std::find(ids.begin(), ids.end(), probe) != ids.end())
          << probe;
    }
    // The loop cannot reach this value. In an ascending list the largest possible id can only
    // stand last, so looking at the back is enough.
    EXPECT_EQ(set.contains(4294967295u), ids.back() == 4294967295u);
  }
}

TEST(NodeLabelSet, EqualityAndCapacity) {
  const uint32_t a[] = {2, 9};
  // Starts with the same ids as a, so an equality that looked only at the shared part would
  // wrongly call the two sets equal.
  const uint32_t b[] = {2, 9, 11};
  EXPECT_EQ(check_node_label_ids(std::vector<uint32_t>{9, 2}), NodeLabelSet::from_sorted_unchecked(a));
  EXPECT_FALSE(NodeLabelSet::from_sorted_unchecked(a) == NodeLabelSet::from_sorted_unchecked(b));

  const std::vector<uint32_t> eleven = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // The count is still enforced here, with std::length_error and not the invalid-operation error
  // of the checking functions.
  EXPECT_THROW(NodeLabelSet::from_sorted_unchecked(eleven), std::length_error);
  EXPECT_THROW(ResolvedNodeLabelFilter::by_ids(LabelMatchMode::Any, eleven), std::length_error);
  ResolvedNodeLabelFilter bad = ResolvedNodeLabelFilter::by_ids(LabelMatchMode::Any, {});
  // Overwrites the count directly, since by_ids refuses eleven ids and could not produce such a
  // filter. Matching must then throw std::out_of_range.
  bad.count = 11;
  EXPECT_THROW(label_filter_matches(bad, NodeLabelSet::from_sorted_unchecked(a)), std::out_of_range);
}

TEST(NodeLabelSet, TextForms) {
  const uint32_t ids[] = {1, 2, 10};
  const uint32_t one[] = {3};
  EXPECT_EQ(label_set_text(NodeLabelSet::from_sorted_unchecked(ids)), "NodeLabelSet([1, 2, 10])");
  EXPECT_EQ(label_set_text(NodeLabelSet::from_sorted_unchecked(one)), "NodeLabelSet([3])");

  // The appenders add to what is there.
  std::string out = "label_any:";
  append_label_id_list(out, std::vector<uint32_t>{3, 17});
  EXPECT_EQ(out, "label_any:[3, 17]");
  out = "found ";
  append_label_set(out, NodeLabelSet::from_sorted_unchecked(std::vector<uint32_t>{4294967295u}));
  EXPECT_EQ(out, "found NodeLabelSet([4294967295])");
  out.clear();
  // An empty list still prints its brackets, with no separator.
  append_label_id_list(out, {});
  EXPECT_EQ(out, "[]");
}

TEST(LabelFilter, Matching) {
  struct Case {
    const char* what;
    ResolvedNodeLabelFilter filter;
    std::vector<uint32_t> labels;
    bool expected;
  };
  using M = LabelMatchMode;
  // The vector is destroyed when the lambda returns, while the filter is used later in the loop,
  // so the cases depend on the filter not pointing into it.
  auto by = [](M mode, std::vector<uint32_t> ids) { return ResolvedNodeLabelFilter::by_ids(mode, ids); };
  ResolvedNodeLabelFilter other_state = by(M::Any, {5});
  other_state.state = 7;  // any state other than 0 and 1 matches by ids
  // Filter ids may be unsorted or repeated: {3, 3} must match the set {3}, so a filter cannot be
  // rejected for holding more ids than the set. With no ids, "all" is true because nothing is
  // missing, and "any" is false because nothing is found.
  const std::vector<Case> cases = {
      {"match all", ResolvedNodeLabelFilter::match_all(), {1}, true},
      {"match none", ResolvedNodeLabelFilter::match_none(), {1}, false},
      {"all of nothing matches every set", by(M::All, {}), {4, 9}, true},
      {"any of nothing matches no set", by(M::Any, {}), {4, 9}, false},
      {"all, single-id set, equal", by(M::All, {3}), {3}, true},
      {"all, single-id set, repeated filter id", by(M::All, {3, 3}), {3}, true},
      {"all, single-id set, one missing", by(M::All, {3, 5}), {3}, false},
      {"all, unsorted filter ids", by(M::All, {9, 3}), {3, 5, 9}, true},
      {"all, one missing from a larger set", by(M::All, {3, 4}), {3, 5, 9}, false},
      {"any, one present", by(M::Any, {8, 9}), {1, 9}, true},
      {"any, none present", by(M::Any, {8, 2}), {1, 9}, false},
      {"any, single-id set", by(M::Any, {8, 1}), {1}, true},
      {"any, full set, last id", by(M::Any, {10}), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, true},
      {"other state values match by ids", other_state, {5}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(label_filter_matches(c.filter, NodeLabelSet::from_sorted_unchecked(c.labels)),
              c.expected);
  }
}

TEST(EdgeRecord, ValidityWindowIsHalfOpen) {
  // A default record has no practical end. The probe is one below the maximum because the end
  // itself lies outside the window.
  EdgeRecord open;
  EXPECT_EQ(open.valid_to, std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(open.valid_at(std::numeric_limits<int64_t>::max() - 1));

  EdgeRecord e;
  // With 100 to 200 the start is inside and the end is not, so a following window that starts at
  // 200 shares no instant with this one.
  e.valid_from = 100;
  e.valid_to = 200;
  EXPECT_FALSE(e.valid_at(99));
  EXPECT_TRUE(e.valid_at(100));
  EXPECT_TRUE(e.valid_at(199));
  EXPECT_FALSE(e.valid_at(200));
}

}  // namespace
}  // namespace quarvelle
