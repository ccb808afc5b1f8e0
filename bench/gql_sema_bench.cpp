// GQL semantic analysis at growing statement sizes: the time per element should stay flat as
// the statement doubles. The read case binds many aliases in one MATCH and checks as many EXISTS
// subqueries and anonymous nodes against them (each subquery sees every alias and skips every
// hidden name bound outside it); the mutation case creates a long chain and sets a property on
// each created node's neighbour.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "gql/parser.h"
#include "gql_sema/mutation_validate.h"
#include "gql_sema/read_analysis.h"

namespace quarvelle {
namespace {

const GqlParseLimits kLimits{64u << 20, 256, 10000};

// EXISTS subqueries lo..hi joined by AND as a balanced tree, so that nesting stays logarithmic.
std::string exists_conjunction(int lo, int hi) {
  if (hi - lo == 1) return fmt::format("EXISTS {{ MATCH (a{})-->()-->(x) RETURN x }}", lo);
  const int mid = lo + (hi - lo) / 2;
  return "(" + exists_conjunction(lo, mid) + " AND " + exists_conjunction(mid, hi) + ")";
}

std::string many_exists(int n) {
  std::string text = "MATCH (a0)";
  for (int i = 1; i < n; ++i) text += fmt::format("-->()-->(a{})", i);
  text += " WHERE " + exists_conjunction(0, n) + " RETURN *";
  return text;
}

std::string long_create(int n) {
  std::string text = "MATCH (m:L) CREATE (a0:L {key: 0})";
  for (int i = 1; i < n; ++i) text += fmt::format("-[r{0}:R {{w: {0}}}]->(a{0}:L {{key: {0}}})", i);
  for (int i = 1; i < n; ++i) text += fmt::format(" SET r{0}.w = m.v + {0}", i);
  text += " RETURN *";
  return text;
}

void BM_ReadManyExists(benchmark::State& state) {
  const GqlStatement parsed = parse_gql(many_exists(static_cast<int>(state.range(0))), kLimits);
  const GqlParamMap params;
  for (auto _ : state) {
    state.PauseTiming();
    GqlStatement copy = parsed;
    state.ResumeTiming();
    benchmark::DoNotOptimize(analyze_gql_read_statement(std::move(copy), params));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadManyExists)->Arg(500)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);

void BM_MutationLongCreate(benchmark::State& state) {
  const GqlStatement parsed = parse_gql(long_create(static_cast<int>(state.range(0))), kLimits);
  const GqlParamMap params;
  for (auto _ : state) {
    state.PauseTiming();
    GqlStatement copy = parsed;
    state.ResumeTiming();
    benchmark::DoNotOptimize(validate_gql_mutation(std::move(copy), params));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MutationLongCreate)->Arg(500)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarvelle
