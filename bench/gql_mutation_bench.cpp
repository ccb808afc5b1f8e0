// GQL mutation execution over bound rows, without the commit: DETACH DELETE of n nodes of a
// chain (each with its edges) and SET of one property on n nodes. Time per row should not grow
// with n.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/database_facade.h"
#include "gql/parser.h"
#include "gql_mutation/mutation_exec.h"
#include "txn/write_txn.h"

namespace quarvelle {
namespace {

// Builds a temporary database with a chain of n nodes, then times execute_gql_mutation over n rows
// made by hand, one per node. bench_plan lowers the statement with stub services, so run_rows
// supplies the bindings and values that a read would yield. Nothing is committed after the set-up,
// so each iteration starts from the same begin view.
struct ChainDb {
  std::filesystem::path dir;
  DatabaseHandle db;
  std::vector<uint64_t> ids;

  explicit ChainDb(int n) {
    dir = std::filesystem::temp_directory_path() / fmt::format("quarvelle-mutbench-{}-{}", n, ::getpid());
    std::filesystem::remove_all(dir);
    DbOptions o;
    o.wal_sync_mode = WalSyncMode::immediate();
    db = open_database(dir, o, txn_write_plan_services());
    WriteTxnCore t = begin_txn(db);
    std::vector<TxnOp> ops;
    for (int i = 0; i < n; ++i) {
      TxnUpsertNode node;
      node.labels = {"P"};
      node.key = fmt::format("k{}", i);
      node.alias = fmt::format("n{}", i);
      ops.push_back(std::move(node));
    }
    for (int i = 0; i + 1 < n; ++i) {
      TxnUpsertEdge e;
      // Edges name their ends by batch alias, since the ids are known only after the commit. With
      // n = 3 the edges are n0 to n1 and n1 to n2.
      e.from = TxnNodeRef::of_local(TxnLocalRef::of_alias(fmt::format("n{}", i)));
      e.to = TxnNodeRef::of_local(TxnLocalRef::of_alias(fmt::format("n{}", i + 1)));
      e.label = "NEXT";
      ops.push_back(std::move(e));
    }
    stage_txn_batch(t, std::move(ops));
    const TxnCommitResult r = commit_txn(t);
    ids.resize(n);
    // The digits of the alias give the index: "n12" fills ids[12], whatever order node_aliases is
    // walked in.
    for (const auto& [alias, id] : r.node_aliases) ids[std::stoul(alias.substr(1))] = id;
  }
  ~ChainDb() {
    db.release();
    std::filesystem::remove_all(dir);
  }
};

GqlMutationPlan bench_plan(const std::string& text) {
  GqlMutationLoweringServices s;
  s.lower_expression = [](const GqlExpr&, const GqlAliasKindMap&) { return GraphRowExpr::null(); };
  s.lower_read = [](GqlReadAnalysis, const GqlParamMap&, uint64_t) { return MutationReadTarget{GraphRowQuery{}, {}, nullptr}; };
  return lower_gql_mutation(validate_gql_mutation(parse_gql(text, {}), {}), {}, {}, s);
}

void run_rows(benchmark::State& state, const std::string& text, bool with_value) {
  const int n = static_cast<int>(state.range(0));
  ChainDb chain(n);
  const GqlMutationPlan plan = bench_plan(text);
  std::vector<MutationRow> rows(n);
  for (int i = 0; i < n; ++i) {
    rows[i].node_bindings["n"] = chain.ids[i];
    rows[i].values.resize(plan.expression_columns.size());
    // with_value needs a plan with at least one expression column. Column 0 stands in for m.v, as
    // the rows bind no m.
    if (with_value) rows[i].values[0] = GraphRowValue::integer(i);
  }
  // Declared after chain, so the transaction is destroyed before the database directory is
  // removed.
  WriteTxnCore t = begin_txn(chain.db);
  MutationExecOptions options;
  // 1,073,741,824 operations, far above what 10,000 rows of this chain need.
  options.max_mutation_ops = 1u << 30;
  for (auto _ : state) {
    MutationExecution ex = execute_gql_mutation(plan, {}, rows, *t.begin_view, options);
    benchmark::DoNotOptimize(ex.stats);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_DetachDeleteRows(benchmark::State& state) { run_rows(state, "MATCH (n) DETACH DELETE n", false); }
void BM_SetPropertyRows(benchmark::State& state) { run_rows(state, "MATCH (n) MATCH (m) SET n.x = m.v", true); }

BENCHMARK(BM_DetachDeleteRows)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetPropertyRows)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarvelle
