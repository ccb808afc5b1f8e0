// Bounded fuzzing of GQL semantic analysis with a fixed seed: every statement the parser accepts,
// read or mutation, must analyse to a result or to a located GQL error (or one of the two shape
// errors), never a crash or a failed assertion, and the deepest statements the parser accepts
// must analyse on a small thread stack.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gql/parser.h"
#include "gql_sema/mutation_validate.h"
#include "gql_sema/param_check.h"
#include "gql_sema/read_analysis.h"
#include "small_stack.h"

namespace quarvelle {
namespace {

// Each seed must parse and pass analysis with only $k and $p supplied, because the fuzz test runs
// them unedited before it edits any. Reads and mutations are both present, so edits reach both
// branches of check_outcome.
const std::vector<std::string> kSeeds = {
    "MATCH (a:P {key: $k})-[r:T]->(b) OPTIONAL MATCH (b)-->() WITH a, count(b) AS n WHERE n > 1 "
    "CALL { MATCH (c)-->(a) RETURN c } RETURN a, n, c ORDER BY n DESC SKIP 1 LIMIT $p",
    "MATCH p = (a)-[*1..3]->(b) MATCH q = shortestPath((a)-[*1..2]-(b)) RETURN p, length(q), q.node_ids",
    "MATCH (n) WHERE EXISTS { MATCH (n)-->(m) WHERE m.x = $p RETURN m } RETURN n UNION MATCH (n) RETURN n",
    "MATCH (n) WITH *, n.x AS y ORDER BY y RETURN y, CASE WHEN y > 1 THEN 'a' ELSE [y] END AS z",
    "MATCH (a:L) MATCH (b:L) MERGE (a)-[r:T]->(b) ON CREATE SET r.w = a.w ON MATCH SET r.n = r.n + 1 RETURN r",
    "MERGE (n:L {key: $k}) ON MATCH SET n.seen = true SET n += {a: 2} REMOVE n.old, n:Tmp RETURN n.a AS a",
    "MATCH (m:L) CREATE (a:L {key: 1})-[r:R {w: 2}]->(b:L {key: m.key}), (m)-[:S]->(c:M {key: 3}) RETURN *",
    "MATCH (a)-[r:T]->(b) WITH a, r DETACH DELETE a DELETE r",
};

// An entry may hold more than one token or leave a bracket open, as count( does. $q has no value
// in the parameter maps used here, so a statement that gains it names a parameter that was not
// supplied.
const std::vector<std::string> kVocabulary = {
    "MATCH", "OPTIONAL", "RETURN", "WITH", "WHERE", "CREATE", "MERGE", "SET", "REMOVE", "DELETE", "DETACH",
    "ON", "CALL", "UNION", "EXISTS", "AND", "NOT", "IS NULL", "AS", "ORDER BY", "SKIP", "LIMIT", "DISTINCT",
    "count(", "sum(", "id(", "type(", "labels(", "length(", "nodes(", "size(", "substring(", "coalesce(",
    "a", "b", "m", "n", "p", "r", "__gql_x", "__qv_y", "key", "id", "created_at", "weight", "from",
    "(", ")", "[", "]", "{", "}", ":", ",", ".", "=", "+=", "->", "<-", "--", "-->", "*", "*1..2", "|",
    "$k", "$p", "$q", "1", "'s'", ":L", ":T", "*,",
};

const std::vector<std::string> kNames = {"a", "b", "c", "m", "n", "p", "q", "r", "x", "y", "__gql_x", "key", "id"};

std::string describe(const std::string& text) { return text.substr(0, 300); }

// The only outcomes allowed for a statement the parser accepted.
void check_outcome(const std::string& text) {
  // Declared outside the try so that parser errors and analysis errors are caught apart: the first
  // end the check, the second are judged below.
  GqlStatement st;
  try {
    st = parse_gql(text, {});
  } catch (const EngineError&) {
    return;  // the parser's own outcomes are its tests' business
  }
  const GqlParamMap params{{"k", PropValue::string("key")}, {"p", PropValue::integer(3)}};
  try {
    if (st.is_mutation) {
      const ValidatedMutationStatement v = validate_gql_mutation(std::move(st), params);
      // The parameter check shares the try with the analysis, so its errors are held to the same
      // rule on kind and span. The statement has been moved from by now; the names and spans come
      // from the result.
      check_gql_parameters(v.referenced_params, v.param_spans, params, GqlParamBudget{});
    } else {
      const GqlReadAnalysis a = analyze_gql_read_statement(std::move(st), params);
      check_gql_parameters(a.referenced_params, a.param_spans, params, GqlParamBudget{});
    }
  } catch (const EngineError& e) {
    const EngineErrorKind k = e.kind();
    // This kind passes only with this exact message, and returns before the span check, so it is
    // the one refusal that may come without a location.
    if (k == EngineErrorKind::InvalidOperation) {
      ASSERT_EQ(e.message(), "GQL read pipeline must end in RETURN") << describe(text);
      return;
    }
    ASSERT_TRUE(k == EngineErrorKind::GqlSemantic || k == EngineErrorKind::GqlUnsupported ||
                k == EngineErrorKind::GqlParameter)
        << describe(text) << ": " << e.what();
    // Must hold before the next line dereferences the span. A fatal assertion only leaves
    // check_outcome, so the caller has to ask HasFatalFailure itself.
    ASSERT_TRUE(e.span().has_value()) << describe(text);
    // The end may equal the text size, which allows a span that stops at the last byte or is empty
    // at the end of the text.
    ASSERT_LE(e.span()->offset + e.span()->length, text.size()) << describe(text) << ": " << e.what();
  }
}

TEST(GqlSemaFuzz, TokenEditsOfValidStatements) {
  const GqlParamMap params{{"k", PropValue::string("key")}, {"p", PropValue::integer(3)}};
  for (const std::string& seed : kSeeds) {
    GqlStatement st = parse_gql(seed, {});
    if (st.is_mutation) {
      EXPECT_NO_THROW(validate_gql_mutation(std::move(st), params)) << seed;
    } else {
      EXPECT_NO_THROW(analyze_gql_read_statement(std::move(st), params)) << seed;
    }
  }
  // Seeds as token lists, so that an edit swaps, drops or adds whole tokens.
  const std::regex token_re(R"([A-Za-z_][A-Za-z_0-9]*|\$[a-z]+|'[^']*'|[0-9]+|-->|->|<-|--|\+=|<>|<=|>=|\.\.|\S)");
  std::vector<std::vector<std::string>> seeds;
  for (const std::string& seed : kSeeds) {
    std::vector<std::string> tokens;
    // Whitespace is all the pattern leaves unmatched, since \S takes any other character.
    // Alternatives are tried in order, so --> has to come before -- to stay one token. For example
    // *1..3 becomes the four tokens *, 1, .. and 3.
    for (auto it = std::sregex_iterator(seed.begin(), seed.end(), token_re); it != std::sregex_iterator(); ++it) {
      tokens.push_back(it->str());
    }
    seeds.push_back(std::move(tokens));
  }
  // Reads t[0], so a token must not be empty. Keywords count as names too: MATCH can be replaced
  // by a name from kNames. The cast is needed because isalpha is undefined for negative char
  // values.
  const auto is_name = [](const std::string& t) { return std::isalpha(static_cast<unsigned char>(t[0])) || t[0] == '_'; };
  // The engine's sequence is fixed by the standard and is reduced with % rather than a library
  // distribution, so each run makes the same statements.
  std::mt19937_64 rng(0x5e3a71c);
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::vector<std::string> tokens = seeds[rng() % seeds.size()];
    const int edits = rng() % 4 == 0 ? 2 : 1;
    for (int e = 0; e < edits; ++e) {
      // The list is never empty here, as the end of the loop refills it; otherwise this would be a
      // division by zero.
      const size_t at = rng() % tokens.size();
      // Half of the edits replace a token, a quarter erase one and a quarter insert one.
      switch (rng() % 4) {
        case 0:  // one name for another reaches the most checks
        case 1:
          if (is_name(tokens[at])) {
            tokens[at] = kNames[rng() % kNames.size()];
          } else {
            tokens[at] = kVocabulary[rng() % kVocabulary.size()];
          }
          break;
        case 2:
          tokens.erase(tokens.begin() + static_cast<ptrdiff_t>(at));
          break;
        default:
          tokens.insert(tokens.begin() + static_cast<ptrdiff_t>(at), kVocabulary[rng() % kVocabulary.size()]);
          break;
      }
      if (tokens.empty()) tokens.push_back("RETURN");
    }
    std::string text;
    for (const std::string& t : tokens) text += t + " ";
    try {
      // Parsed here only to count acceptance; check_outcome parses the text again and reports no
      // count.
      parse_gql(text, {});
      ++parsed;
    } catch (const EngineError&) {
    }
    check_outcome(text);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(parsed, 2000);  // the edits reach the analysis, not only the parser
}

// Every recursive construct nested as deep as the parser allows, in a predicate and in a
// projection, analysed on the engine threads' stack size.
TEST(GqlSemaFuzz, DeepestStatementsAnalyseOnASmallStack) {
  // The pair is repeated n times around the word true: the first shape with n = 2 gives ((true)).
  struct Shape {
    std::string_view open;
    std::string_view close;
  };
  const Shape shapes[] = {
      {"(", ")"},
      {"[", "]"},
      {"{a: ", "}"},
      {"abs(", ")"},
      {"coalesce(", ")"},
      {"CASE WHEN ", " THEN 1 END"},
      {"NOT ", ""},
      {"(", ").a"},
      {"EXISTS { MATCH (m) WHERE ", " RETURN m }"},
      {"EXISTS { CALL { MATCH (m) WHERE ", " RETURN m } RETURN m }"},
      {"EXISTS { MATCH (m) RETURN m UNION MATCH (m) WHERE ", " RETURN m }"},
  };
  const GqlParseLimits limits{1 << 24, std::numeric_limits<uint64_t>::max(), 1 << 20};
  int analysed = 0;
  // Parsing, analysis and the destruction of the statement tree all happen inside the lambda, so
  // each of them has to manage on this stack.
  run_with_stack(kSmallStackBytes, [&] {
    for (const Shape& s : shapes) {
      for (const char* frame : {"MATCH (n) WHERE {} RETURN n", "MATCH (n) RETURN {} AS v",
                                "MATCH (n:L) SET n.v = {}"}) {
        // Doubling approaches the depth limit without knowing how many levels one repetition of a
        // shape costs; sizes the parser refuses are skipped and not counted.
        for (uint64_t n = 1; n <= kGqlMaxTreeDepth; n *= 2) {
          std::string inner;
          for (uint64_t i = 0; i < n; ++i) inner += s.open;
          inner += "true";
          for (uint64_t i = 0; i < n; ++i) inner += s.close;
          // Only the frame is scanned for {}, so the braces inside the nested text are copied as
          // they are.
          const std::string text = fmt::format(fmt::runtime(frame), inner);
          GqlStatement st;
          try {
            st = parse_gql(text, limits);
          } catch (const EngineError&) {
            continue;
          }
          try {
            if (st.is_mutation) {
              validate_gql_mutation(std::move(st), {});
            } else {
              analyze_gql_read_statement(std::move(st), {});
            }
          } catch (const EngineError& e) {
            // A refusal is acceptable, since true does not suit each shape, and still counts as
            // analysed; only this kind is ruled out.
            EXPECT_NE(e.kind(), EngineErrorKind::InvalidOperation) << s.open << " x" << n << ": " << e.what();
          }
          ++analysed;
        }
      }
    }
  });
  // There are 11 shapes and 3 frames, so 33 pairs: more than 100 means over three depths per pair
  // on average.
  EXPECT_GT(analysed, 100);
}

}  // namespace
}  // namespace quarvelle
