// The prepared statements a database keeps for the next pages of a read: what counts as the same
// statement (everything but the cursor, parameter values by kind and bits) and the bounds.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gql_exec_plan/gql_statement_cache.h"

namespace quarvelle {
namespace {

using Read = std::shared_ptr<const GqlPreparedRead>;

// Each call allocates a new object, so the tests can tell entries apart by pointer although the
// contents are alike.
Read prepared() { return std::make_shared<const GqlPreparedRead>(); }

using Params = std::shared_ptr<const GqlParamMap>;

// An empty map, not a null pointer, stands for a request without parameters.
Params none() { return std::make_shared<const GqlParamMap>(); }

Params one(const char* name, PropValue value) {
  GqlParamMap params;
  params.emplace(name, std::move(value));
  return std::make_shared<const GqlParamMap>(std::move(params));
}

// One statement is kept, and each lookup then changes a single part of its key. Only the change of
// cursor may still find it.
TEST(GqlStatementCache, FindsOnlyTheSameTextParametersAndOptionsWhateverTheCursor) {
  GqlStatementCache cache;
  const std::string text = "MATCH (n:P) WHERE n.v = $x RETURN n";
  const Params params = one("x", PropValue::integer(-1));
  GqlRequestOptions options;
  options.max_rows = 7;
  const Read read = prepared();
  cache.keep(text, params, options, read);

  GqlRequestOptions paged = options;
  paged.cursor = "next page";
  EXPECT_EQ(cache.find(text, params, options), read);
  EXPECT_EQ(cache.find(text, params, paged), read);

  GqlRequestOptions other = options;
  other.max_rows = 8;
  GqlRequestOptions planned = options;
  planned.include_plan = true;
  EXPECT_EQ(cache.find(text, params, other), nullptr);
  EXPECT_EQ(cache.find(text, params, planned), nullptr);
  // One text longer and one a byte shorter than the kept text, so a comparison of prefixes would
  // not pass.
  EXPECT_EQ(cache.find(text + " LIMIT 1", params, options), nullptr);
  EXPECT_EQ(cache.find(text.substr(0, text.size() - 1), params, options), nullptr);
  EXPECT_EQ(cache.find(text, one("y", PropValue::integer(-1)), options), nullptr);
  EXPECT_EQ(cache.find(text, none(), options), nullptr);
}

TEST(GqlStatementCache, ParameterValuesMatchByKindAndBits) {
  GqlStatementCache cache;
  // These values are easily confused: 1 appears as signed, unsigned, floating, boolean and string,
  // and 0.0 equals -0.0 under == although the sign bits differ. The two arrays differ only in the
  // kind of their element.
  const std::vector<PropValue> values = {
      PropValue::integer(1),       PropValue::uinteger(1), PropValue::floating(1.0), PropValue::boolean(true),
      PropValue::string("1"),      PropValue::floating(0.0), PropValue::floating(-0.0), PropValue::null(),
      PropValue::array({PropValue::integer(1)}), PropValue::array({PropValue::floating(1.0)})};
  std::vector<Read> reads;
  for (const PropValue& v : values) {
    reads.push_back(prepared());
    cache.keep("RETURN $x", one("x", v), {}, reads.back());
  }
  // Lookups start after all values are kept, so if two were treated as one, the later would have
  // replaced the earlier and its lookup would give the wrong pointer. Each lookup builds a new
  // map, so the match cannot rest on the map's address.
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(cache.find("RETURN $x", one("x", values[i]), {}), reads[i]) << prop_value_debug(values[i]);
  }
}

TEST(GqlStatementCache, DropsTheLeastRecentlyUsedBeyondItsBounds) {
  GqlStatementCache cache;
  std::vector<Read> reads;
  for (size_t i = 0; i < GqlStatementCache::kMaxEntries; ++i) {
    reads.push_back(prepared());
    cache.keep("RETURN " + std::to_string(i), none(), {}, reads.back());
  }
  // A lookup counts as a use. It moves statement 0 away from the oldest place, which leaves
  // statement 1 as the one the next keep drops.
  ASSERT_NE(cache.find("RETURN 0", none(), {}), nullptr);  // now the most recent
  cache.keep("RETURN new", none(), {}, prepared());
  EXPECT_EQ(cache.size(), GqlStatementCache::kMaxEntries);
  EXPECT_EQ(cache.find("RETURN 1", none(), {}), nullptr);
  EXPECT_EQ(cache.find("RETURN 0", none(), {}), reads[0]);
  EXPECT_EQ(cache.find("RETURN 2", none(), {}), reads[2]);

  // Keeping the same statement again replaces it rather than keeping two.
  const Read again = prepared();
  cache.keep("RETURN 2", none(), {}, again);
  EXPECT_EQ(cache.size(), GqlStatementCache::kMaxEntries);
  EXPECT_EQ(cache.find("RETURN 2", none(), {}), again);
}

TEST(GqlStatementCache, BoundsTheBytesItHolds) {
  GqlStatementCache cache;
  const std::string big(GqlStatementCache::kMaxBytes / 8 - 64, 'x');
  // The string is kMaxBytes / 4 - 128 bytes long, well under the whole bound, yet the entry must
  // not be kept at all.
  cache.keep("RETURN $s", one("s", PropValue::string(big + big)), {}, prepared());
  EXPECT_EQ(cache.size(), 0u);
  // Each of these holds about a quarter of the bound: only the last four fit together.
  for (int i = 0; i < 6; ++i) cache.keep("RETURN $s", one("s", PropValue::string(big + std::to_string(i))), {}, prepared());
  // Statements 2 to 5 remain. Their strings add up to only about half of kMaxBytes, so an entry is
  // charged for more than the length of its string.
  EXPECT_EQ(cache.size(), 4u);
  EXPECT_NE(cache.find("RETURN $s", one("s", PropValue::string(big + "5")), {}), nullptr);
  EXPECT_NE(cache.find("RETURN $s", one("s", PropValue::string(big + "2")), {}), nullptr);
  EXPECT_EQ(cache.find("RETURN $s", one("s", PropValue::string(big + "1")), {}), nullptr);
}

}  // namespace
}  // namespace quarvelle
