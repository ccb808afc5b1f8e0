// Bounded fuzzing of the GQL front end with a fixed seed: random token sequences and byte
// mutations of valid statements must always give a tree or a located GQL error, never a crash,
// and the deepest statements the parser accepts must fit a small thread stack.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "gql/parser.h"
#include "small_stack.h"

namespace quarvelle {
namespace {

const std::vector<std::string> kSeeds = {
    "MATCH (a:Person {key: $k}) OPTIONAL MATCH (a)-[:KNOWS]->(b) WITH a, count(b) AS n "
    "CALL { MATCH (c) RETURN c } RETURN a, n UNION MATCH (x) RETURN x, 0",
    "MATCH p = (a:A:B {k: 1, 'x y': 'v'})<-[r:T|U*2 {w: 1.5}]-()-[*..3]-(:L)<--(b)--(c) RETURN p",
    "MATCH (a) MATCH p = shortestPath((a)-[*1..3]->(b)) RETURN p ORDER BY p DESC SKIP 1 LIMIT 2",
    "MATCH (n) WHERE EXISTS { MATCH (n)-->(m) RETURN m } AND n.x IS NOT NULL RETURN DISTINCT n",
    "MATCH (n) RETURN CASE n.x WHEN 1 THEN 'a' ELSE [1, {b: -2.5e3}] END, abs(-$p.q) / 2",
    "MATCH (n) WITH *, n.x AS y ORDER BY y OFFSET 1 WHERE y STARTS WITH 'a' RETURN y",
    "MERGE (n:L {k: 1}) ON MATCH SET n.seen = true ON CREATE SET n.created = true RETURN n",
    "MATCH (n) SET n.x = 1, n:Person, n += {a: 2} REMOVE n.limit, n:Tmp DETACH DELETE n",
    "CREATE (a)-[:R {w: 2}]->(b), (c) RETURN a, collect(DISTINCT b.k) AS ks LIMIT 10;",
    "CALL { WITH a MATCH (a)-->(b) RETURN b UNION ALL RETURN 1 AS b } RETURN a, b",
    "MATCH (a) WHERE a.name CONTAINS \"x\\u00e9\\n\" OR a.v IN [1, 2] RETURN a /* c */ // d",
};

const std::vector<std::string> kVocabulary = {
    "MATCH", "OPTIONAL", "RETURN", "WITH", "WHERE", "CREATE", "MERGE", "SET", "REMOVE", "DELETE",
    "DETACH", "ON", "CALL", "UNION", "ALL", "EXISTS", "CASE", "WHEN", "THEN", "ELSE", "END",
    "AND", "OR", "NOT", "IS", "NULL", "TRUE", "IN", "STARTS", "ENDS", "CONTAINS", "ORDER", "BY",
    "DESC", "SKIP", "OFFSET", "LIMIT", "DISTINCT", "AS", "INDEX", "UNWIND", "GRAPH", "USE",
    "shortestPath", "allShortestPaths", "count", "abs", "size", "foo", "n", "m", "p", "x",
    "(", ")", "[", "]", "{", "}", ":", ",", ".", "..", "$", ";", "=", "<>", "<", "<=", ">",
    ">=", "-", "->", "<-", "--", "-->", "*", "|", "+", "+=", "/", "0", "1", "255", "256",
    "1.5", "9223372036854775807", "'s'", "\"t\"", "$p", "/* c */", "// c\n", "\n", "é",
};

std::string describe(std::string_view text) {
  std::string out;
  for (unsigned char c : text.substr(0, 200)) {
    out += (c >= 0x20 && c < 0x7f) ? std::string(1, static_cast<char>(c)) : fmt::format("\\x{:02x}", c);
  }
  return out;
}

// Parses with a few limit sets and checks the only outcomes allowed: a tree that can be copied
// and walked, or a GQL error located inside the text.
void check_outcome(const std::string& text) {
  const GqlParseLimits limit_sets[] = {{}, {1 << 20, 3, 2}, {text.size() / 2, 256, 10000}};
  for (const GqlParseLimits& limits : limit_sets) {
    try {
      const GqlStatement st = parse_gql(text, limits);
      const SourceSpan& span = st.is_mutation ? std::get<GqlStatement::Mutation>(st.value).span
                                              : std::get<GqlStatement::Query>(st.value).query.span;
      ASSERT_LE(span.offset + span.length, text.size()) << describe(text);
      GqlStatement copy = st;
      (void)copy;
      (void)collect_gql_param_refs(text, limits);
    } catch (const EngineError& e) {
      ASSERT_TRUE(e.kind() == EngineErrorKind::GqlParse || e.kind() == EngineErrorKind::GqlUnsupported)
          << describe(text) << ": " << e.what();
      ASSERT_TRUE(e.span().has_value()) << describe(text);
      const SourceSpan& s = *e.span();
      ASSERT_LE(s.offset + s.length, text.size()) << describe(text) << ": " << e.what();
      ASSERT_GE(s.line, 1u);
      ASSERT_GE(s.column, 1u);
    }
  }
}

TEST(GqlFuzz, RandomTokenSequences) {
  // Most random sequences fail at their first token; half of them start with a statement head,
  // so that the clause, pattern and expression routines behind it see random input too.
  const std::array<std::string_view, 6> heads = {
      "MATCH (n) ", "MATCH (n) WHERE ", "MATCH (n) RETURN ", "MATCH (a)-[", "CREATE (n) SET ",
      "MATCH (n) RETURN CASE ",
  };
  std::mt19937_64 rng(0x5eed31);
  for (int i = 0; i < 20000; ++i) {
    const size_t n = 1 + rng() % 40;
    std::string text(i % 2 == 0 ? std::string_view() : heads[rng() % heads.size()]);
    for (size_t j = 0; j < n; ++j) {
      text += kVocabulary[rng() % kVocabulary.size()];
      if (rng() % 4 != 0) text += ' ';
    }
    check_outcome(text);
    if (HasFatalFailure()) return;
  }
}

TEST(GqlFuzz, ByteMutationsOfValidStatements) {
  for (const std::string& seed : kSeeds) {
    ASSERT_NO_THROW(parse_gql(seed, {})) << seed;
  }
  std::mt19937_64 rng(0x31c0de);
  const std::string interesting = "()[]{}:,.$;=<>-*|+/\\'\"\n\t \x80\xc3\xe2\xff" "0123456789eE_az";
  for (int i = 0; i < 20000; ++i) {
    std::string text = kSeeds[rng() % kSeeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = rng() % text.size();
      switch (rng() % 5) {
        case 0: text[at] = static_cast<char>(rng() & 0xff); break;
        case 1: text.insert(at, 1, interesting[rng() % interesting.size()]); break;
        case 2: text.erase(at, 1 + rng() % 3); break;
        case 3: text.insert(at, text.substr(rng() % text.size(), 1 + rng() % 12)); break;
        default: text.resize(at); break;
      }
    }
    check_outcome(text);
    if (HasFatalFailure()) return;
  }
}

// Every recursive construct, nested right up to the bound and past it, with a max_ast_depth that
// does not stop it: each parse gives a tree or the nesting error, and the tree can be copied and
// released, all on a small stack.
TEST(GqlFuzz, DeepestStatementsFitASmallStack) {
  struct Shape {
    std::string_view open;
    std::string_view close;
  };
  const Shape shapes[] = {
      {"(", ")"}, {"[", "]"}, {"{a: ", "}"}, {"abs(", ")"}, {"count(", ")"},
      {"CASE WHEN ", " THEN 1 END"}, {"NOT ", ""}, {"- ", ""}, {"1 + (", ")"}, {"(", ").a"},
      {"EXISTS { RETURN ", " }"}, {"EXISTS { MATCH (m {k: ", "}) RETURN m }"},
  };
  const GqlParseLimits limits{1 << 24, std::numeric_limits<uint64_t>::max(), 1 << 20};
  int trees = 0;
  int errors = 0;
  run_with_stack(kSmallStackBytes, [&] {
    for (const Shape& s : shapes) {
      for (uint64_t n : {kGqlMaxTreeDepth / 8 - 1, kGqlMaxTreeDepth - 4, kGqlMaxTreeDepth,
                         kGqlMaxTreeDepth + 1, uint64_t{20000}}) {
        std::string text = "MATCH (n) RETURN ";
        for (uint64_t i = 0; i < n; ++i) text += s.open;
        text += "1";
        for (uint64_t i = 0; i < n; ++i) text += s.close;
        try {
          GqlStatement st = parse_gql(text, limits);
          GqlStatement copy = st;
          (void)collect_gql_param_refs(text, limits);
          ++trees;
        } catch (const EngineError& e) {
          EXPECT_EQ(e.message(),
                    fmt::format("query nesting exceeds the supported depth of {}", kGqlMaxTreeDepth))
              << s.open << " x" << n;
          ++errors;
        }
      }
    }
    const std::string calls = [] {
      std::string t;
      for (int i = 0; i < 20000; ++i) t += "CALL { ";
      t += "RETURN 1";
      for (int i = 0; i < 20000; ++i) t += " } RETURN 1";
      return t;
    }();
    EXPECT_THROW(parse_gql(calls, limits), EngineError);
  });
  EXPECT_GT(trees, 0);
  EXPECT_GT(errors, 0);
}

}  // namespace
}  // namespace quarvelle
