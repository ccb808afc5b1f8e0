// GQL parse throughput: a long statement of many clauses at several sizes (the time per byte
// should stay flat as the text doubles, which BM_DoublingRatio states as one figure), and
// expressions nested right up to max_ast_depth.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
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

// The best of `runs` parses of `text`, in microseconds: the minimum drops the runs that a page
// fault or another process on the machine slowed down.
double best_parse_micros(const std::string& text, int runs) {
  double best = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    GqlStatement st = parse_gql(text, kLimits);
    benchmark::DoNotOptimize(st);
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    if (i == 0 || us < best) best = us;
  }
  return best;
}

// Parses the many-clause statement at about 100 KB and at twice that and reports both sizes, both
// times, the throughput and the ratio of the times, which stays near 2 when the parse is linear.
void BM_DoublingRatio(benchmark::State& state) {
  const std::string small = many_clauses(100 << 10);
  const std::string large = many_clauses(200 << 10);
  double small_us = 0;
  double large_us = 0;
  for (auto _ : state) {
    small_us = best_parse_micros(small, 30);
    large_us = best_parse_micros(large, 30);
  }
  const double ratio = large_us / small_us;
  state.counters["bytes_small"] = static_cast<double>(small.size());
  state.counters["us_small"] = small_us;
  state.counters["bytes_large"] = static_cast<double>(large.size());
  state.counters["us_large"] = large_us;
  state.counters["size_ratio"] = static_cast<double>(large.size()) / static_cast<double>(small.size());
  state.counters["time_ratio"] = ratio;
  std::printf("gql parse doubling: %zu bytes in %.1f us (%.1f MB/s), %zu bytes in %.1f us (%.1f MB/s), "
              "size ratio %.3f, time ratio %.3f\n",
              small.size(), small_us, static_cast<double>(small.size()) / small_us, large.size(), large_us,
              static_cast<double>(large.size()) / large_us,
              static_cast<double>(large.size()) / static_cast<double>(small.size()), ratio);
}
BENCHMARK(BM_DoublingRatio)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarvelle
