// GQL parse throughput: a long statement of many clauses at several sizes (the time per byte
// should stay flat as the text doubles), and expressions nested right up to max_ast_depth.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "gql/lexer.h"
#include "gql/parser.h"

namespace quarvelle {
namespace {

const GqlParseLimits kLimits{64u << 20, 256, 10000};

// MATCH clauses with labels, property maps, typed variable-length relationships and WHERE
// predicates, closed by a RETURN with aggregates and ORDER BY, grown to at least `bytes`.
std::string many_clauses(size_t bytes) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i) {
    text += fmt::format(
        "OPTIONAL MATCH (a{0}:Person:Customer {{key: $k{0}, age: {0}, name: 'name \\u00e9 {0}'}})"
        "-[r{0}:KNOWS|LIKES*1..3]->(b{0}) WHERE a{0}.score >= {0} * 2 + 1 AND "
        "(b{0}.name STARTS WITH 'ab' OR b{0}.tags IS NOT NULL) AND NOT a{0}.flag = true\n",
        i);
  }
  text.replace(0, 9, "        ");  // the first clause is a plain MATCH
  text += "RETURN a0, count(DISTINCT b0) AS c, CASE WHEN a0.x > 1 THEN 'big' ELSE 'small' END AS s "
          "ORDER BY c DESC SKIP 1 LIMIT 10";
  return text;
}

// One RETURN item nested to the depth limit: 255 parentheses around additions give nesting
// 255 and height 256, the most the default max_ast_depth accepts.
std::string deep_expression(int items) {
  std::string one;
  for (int i = 0; i < 255; ++i) one += "1 + (";
  one += "x";
  for (int i = 0; i < 255; ++i) one += ")";
  std::string text = "MATCH (x) RETURN ";
  for (int i = 0; i < items; ++i) text += fmt::format("{}{} AS c{}", i ? ", " : "", one, i);
  return text;
}

void BM_ParseManyClauses(benchmark::State& state) {
  const std::string text = many_clauses(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    GqlStatement st = parse_gql(text, kLimits);
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseManyClauses)->Arg(50 << 10)->Arg(100 << 10)->Arg(200 << 10)->Arg(400 << 10)->Arg(800 << 10)
    ->Unit(benchmark::kMicrosecond);

void BM_LexManyClauses(benchmark::State& state) {
  const std::string text = many_clauses(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    GqlTokenList tokens = lex_gql(text);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LexManyClauses)->Arg(100 << 10)->Unit(benchmark::kMicrosecond);

void BM_ParseDeepExpression(benchmark::State& state) {
  const std::string text = deep_expression(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    GqlStatement st = parse_gql(text, kLimits);
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
// One item, then enough items for about 100 KB and 200 KB of text.
BENCHMARK(BM_ParseDeepExpression)->Arg(1)->Arg(64)->Arg(128)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quarvelle
