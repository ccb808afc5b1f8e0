// RETURN after a GQL mutation over n bound rows: the pre-commit selection (ORDER BY over every
// row, the dry evaluation of the columns) and the post-commit projection (one batch load, then
// the columns of every row). Time per row should not grow with n.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/database_facade.h"
#include "gql/parser.h"
#include "gql_mutation/mutation_exec.h"
#include "gql_mutation/mutation_return.h"
#include "txn/write_txn.h"

namespace quarvelle {
namespace {

// Times the two halves of a mutation's RETURN over n rows bound by hand. run_return executes the
// mutation, prevalidates the tail and makes one selection before the loop; the loop then repeats
// either the selection or the projection from that stored selection. Both halves read the begin
// view of one open transaction, which is never committed.
struct ReturnBenchDb {
  std::filesystem::path dir;
  DatabaseHandle db;
  std::vector<uint64_t> ids;

  explicit ReturnBenchDb(int n) {
    dir = std::filesystem::temp_directory_path() / fmt::format("quarvelle-retbench-{}-{}", n, ::getpid());
    std::filesystem::remove_all(dir);
    DbOptions o;
    o.wal_sync_mode = WalSyncMode::immediate();
    db = open_database(dir, o, txn_write_plan_services());
    WriteTxnCore t = begin_txn(db);
    std::vector<TxnOp> ops;
    for (int i = 0; i < n; ++i) {
      TxnUpsertNode node;
      node.labels = {"P"};
      // 7919 is prime and divides neither 1000 nor 10000, so the keys are a permutation of k0 to
      // k(n-1) and stay distinct; an n that is a multiple of 7919 would repeat them. With n =
      // 1000, i = 1 gives k919 and i = 2 gives k838, so ORDER BY n.key meets rows out of order.
      node.key = fmt::format("k{}", (i * 7919) % n);
      node.props.insert_or_assign("x", PropValue::integer(i));
      node.alias = fmt::format("n{}", i);
      ops.push_back(std::move(node));
    }
    stage_txn_batch(t, std::move(ops));
    const TxnCommitResult r = commit_txn(t);
    ids.resize(n);
    // The alias carries the loop number, not the key: with n = 1000, ids[1] is the node whose key
    // is k919.
    for (const auto& [alias, id] : r.node_aliases) ids[std::stoul(alias.substr(1))] = id;
  }
  ~ReturnBenchDb() {
    db.release();
    std::filesystem::remove_all(dir);
  }
};

GqlMutationPlan return_bench_plan(const std::string& text) {
  GqlMutationLoweringServices s;
  // Lowered expressions are all null here; the value for SET comes from the rows that run_return
  // fills.
  s.lower_expression = [](const GqlExpr&, const GqlAliasKindMap&) { return GraphRowExpr::null(); };
  s.lower_read = [](GqlReadAnalysis, const GqlParamMap&, uint64_t) { return MutationReadTarget{GraphRowQuery{}, {}, nullptr}; };
  return lower_gql_mutation(validate_gql_mutation(parse_gql(text, {}), {}), {}, {}, s);
}

void run_return(benchmark::State& state, bool project_after_commit) {
  const int n = static_cast<int>(state.range(0));
  ReturnBenchDb data(n);
  const GqlMutationPlan plan = return_bench_plan("MATCH (n) SET n.y = 1 RETURN n.key, n.x + 1 ORDER BY n.key DESC");
  std::vector<MutationRow> rows(n);
  for (int i = 0; i < n; ++i) {
    rows[i].node_bindings["n"] = data.ids[i];
    rows[i].values.resize(plan.expression_columns.size());
    // Holds the 1 of SET n.y = 1, and needs the plan to have an expression column.
    rows[i].values[0] = GraphRowValue::integer(1);
  }
  WriteTxnCore t = begin_txn(data.db);
  MutationExecOptions exec;
  exec.max_mutation_ops = 1u << 30;
  MutationReturnOptions options;
  options.max_rows = 1u << 30;
  const GqlParamMap params;
  // Executed once, outside the loop, so neither benchmark's time includes the mutation itself.
  const MutationExecution ex = execute_gql_mutation(plan, params, rows, *t.begin_view, exec);
  const std::optional<MutationReturnTail> tail = prevalidate_mutation_return(plan, params, options);
  const std::optional<MutationReturnSelection> selection =
      project_mutation_return(plan, tail, params, options, ex, *t.begin_view);
  // The nodes only change a property, so the begin view serves as the committed one here.
  const TxnCommitResult commit;
  for (auto _ : state) {
    if (project_after_commit) {
      MutationReturnRows out = hydrate_mutation_return(plan, params, ex, commit, selection, t.begin_view.get(), options);
      // A failed projection arrives as a field of the result, so it is checked here; otherwise the
      // time of a failure would be reported as a valid figure.
      if (out.failed_after_commit) state.SkipWithError(out.failed_after_commit->message().c_str());
      benchmark::DoNotOptimize(out.rows);
    } else {
      std::optional<MutationReturnSelection> s = project_mutation_return(plan, tail, params, options, ex, *t.begin_view);
      benchmark::DoNotOptimize(s->selected_rows);
    }
  }
  // Counting rows rather than iterations makes the rates at 1000 and 10000 rows directly
  // comparable.
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_ReturnSelectBeforeCommit(benchmark::State& state) { run_return(state, false); }
void BM_ReturnProjectAfterCommit(benchmark::State& state) { run_return(state, true); }

BENCHMARK(BM_ReturnSelectBeforeCommit)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReturnProjectAfterCommit)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarvelle
