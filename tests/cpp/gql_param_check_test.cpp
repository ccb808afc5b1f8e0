/*
 * Runs check_gql_parameters against its byte, depth and item limits. Table rows pair a parameter
 * map with a list of referenced names, and a row either passes or must throw an EngineError whose
 * kind, subject, expected text, message and span all match. Small builders make values that sit on
 * a limit or just past it. The last test goes the whole way from parsing through read analysis to
 * the check, where the order of the names decides which parameter is blamed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gql/parser.h"
#include "gql_sema/param_check.h"
#include "gql_sema/read_analysis.h"

namespace quarvelle {
namespace {

PropValue str(size_t n) { return PropValue::string(std::string(n, 'x')); }

// The innermost empty list already counts as depth 1, so the loop wraps it depth - 1 times: depth
// 3 gives [[[]]]. A depth of 0 gives the same value as 1.
PropValue nested_list(size_t depth) {
  PropValue v = PropValue::array({});
  for (size_t i = 1; i < depth; ++i) v = PropValue::array({std::move(v)});
  return v;
}

PropValue map_of(std::vector<std::pair<std::string, PropValue>> entries) {
  PropertyMap m;
  for (auto& [k, v] : entries) m.insert_or_assign(k, std::move(v));
  return PropValue::map(std::move(m));
}

struct ParamCase {
  std::string name;
  GqlParamMap params;
  std::vector<std::string> referenced;
  // Empty: accepted.
  std::string failing_param;
  std::string expected;
  std::string message;
};

// GoogleTest finds this by argument-dependent lookup and prints the name, not a dump of values
// that can hold a million bytes.
void PrintTo(const ParamCase& c, std::ostream* os) { *os << c.name; }

class ParamBudget : public testing::TestWithParam<ParamCase> {};

TEST_P(ParamBudget, ChecksReferencedValuesOnly) {
  const ParamCase& c = GetParam();
  // "$a" starts at byte 7 and is 2 bytes long. Every referenced name gets this same span, so the
  // span check shows that the map was used, not which entry.
  const SourceSpan at = SourceSpan::locate("RETURN $a", 7, 2);
  GqlParamSpans spans;
  for (const std::string& n : c.referenced) spans.emplace(n, at);
  if (c.failing_param.empty()) {
    EXPECT_NO_THROW(check_gql_parameters(c.referenced, spans, c.params, GqlParamBudget{}));
    return;
  }
  try {
    check_gql_parameters(c.referenced, spans, c.params, GqlParamBudget{});
    ADD_FAILURE() << "accepted";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), EngineErrorKind::GqlParameter);
    EXPECT_EQ(e.subject(), c.failing_param);
    EXPECT_EQ(e.expected(), c.expected);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.span(), at);
  }
}

// The sums are chosen to pass a limit narrowly. 1048570 string bytes plus the 7-byte key make
// 1048577; 9998 list items plus 3 map entries make 10001. In the nested list case the inner lists
// hold exactly 10000 items, so it fails only because the outer list's own 2 items count as well.
const ParamCase kParamCases[] = {
    {"string at the limit", {{"a", str(1048576)}}, {"a"}, "", "", ""},
    {"string over the limit", {{"a", str(1048577)}}, {"a"}, "a", "max_param_bytes <= 1048576",
     "parameter '$a' string is 1048577 bytes, exceeding max_param_bytes of 1048576"},
    {"bytes over the limit", {{"a", PropValue::bytes(PropBytes(1048577, 1))}}, {"a"}, "a",
     "max_param_bytes <= 1048576", "parameter '$a' bytes is 1048577 bytes, exceeding max_param_bytes of 1048576"},
    {"total bytes over the limit names the second", {{"a", str(600000)}, {"b", str(600000)}}, {"a", "b"}, "b",
     "max_param_bytes <= 1048576",
     "referenced GQL parameters contain more than max_param_bytes=1048576 total string/bytes/map-key bytes"},
    {"unreferenced value is never examined", {{"a", PropValue::integer(1)}, {"huge", str(2000000)}}, {"a"}, "", "",
     ""},
    {"map keys count as bytes", {{"a", str(1048570)}, {"b", map_of({{"abcdefg", PropValue::null()}})}}, {"a", "b"},
     "b", "max_param_bytes <= 1048576",
     "referenced GQL parameters contain more than max_param_bytes=1048576 total string/bytes/map-key bytes"},
    {"list at the depth limit", {{"a", nested_list(256)}}, {"a"}, "", "", ""},
    {"list past the depth limit", {{"a", nested_list(257)}}, {"a"}, "a", "max_ast_depth <= 256",
     "parameter '$a' nested list/map depth exceeds max_ast_depth of 256"},
    {"map past the depth limit", {{"a", [] {
                                     PropValue v = map_of({});
                                     // The empty map is depth 1 and 256 wraps follow, which gives
                                     // depth 257.
                                     for (int i = 1; i < 257; ++i) v = map_of({{"k", std::move(v)}});
                                     return v;
                                   }()}},
     {"a"}, "a", "max_ast_depth <= 256", "parameter '$a' nested list/map depth exceeds max_ast_depth of 256"},
    {"list over the item limit", {{"a", PropValue::array(PropArray(10001))}}, {"a"}, "a", "max_literal_items <= 10000",
     "parameter '$a' list contains 10001 items, exceeding max_literal_items of 10000"},
    {"map entries count as items",
     {{"a", PropValue::array(PropArray(9998))},
      {"b", map_of({{"x", PropValue::null()}, {"y", PropValue::null()}, {"z", PropValue::null()}})}},
     {"a", "b"}, "b", "max_literal_items <= 10000",
     "referenced GQL parameters contain more than max_literal_items=10000 total list/map items"},
    {"items of nested lists add up", {{"a", PropValue::array({PropValue::array(PropArray(5000)),
                                                             PropValue::array(PropArray(5000))})}},
     {"a"}, "a", "max_literal_items <= 10000",
     "referenced GQL parameters contain more than max_literal_items=10000 total list/map items"},
    {"missing parameter", {}, {"a"}, "a", "GqlParamValue", "missing parameter '$a'"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ParamBudget, testing::ValuesIn(kParamCases), [](const auto& info) {
  std::string out;
  // GoogleTest accepts only letters, digits and underscores here, and the results must stay
  // unique. The cast matters because isalnum is undefined for negative char values.
  for (char ch : info.param.name) out += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return out;
});

TEST(ParamCheck, SpanFallsBackToTheStartAndOptionsApply) {
  try {
    check_gql_parameters(std::vector<std::string>{"a"}, {}, {{"a", str(11)}}, GqlParamBudget{10, 256, 10000});
    ADD_FAILURE();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.message(), "parameter '$a' string is 11 bytes, exceeding max_param_bytes of 10");
    EXPECT_EQ(e.span(), SourceSpan{});
  }
}

// The analysis hands over each referenced name once, in byte order, with its first span.
TEST(ParamCheck, AnalysisListsReferencesForTheCheck) {
  // $b comes first in the text, but the list is sorted, so "a" uses 600000 bytes and "b" then
  // breaks the total. The 5000000 bytes of "c" do no harm because the query never names it.
  const std::string text = "MATCH (n) WHERE n.x = $b AND n.y = $a RETURN $b, $a";
  GqlParamMap params{{"a", str(600000)}, {"b", str(600000)}, {"c", str(5000000)}};
  const GqlReadAnalysis a = analyze_gql_read_statement(parse_gql(text, {}), params);
  EXPECT_EQ(a.referenced_params, (std::vector<std::string>{"a", "b"}));
  try {
    check_gql_parameters(a.referenced_params, a.param_spans, params, GqlParamBudget{});
    ADD_FAILURE();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.subject(), "b");
    EXPECT_EQ(e.span(), SourceSpan::locate(text, text.find("$b"), 2));
  }
}

}  // namespace
}  // namespace quarvelle
