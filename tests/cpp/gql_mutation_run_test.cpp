// Binding the result rows of a mutation's read prefix: a plan whose hidden columns are a node
// id, an edge id, a path (two columns), a scalar and a delivered expression value, with one
// expression the binding evaluates itself (over a parameter) and one left to run time. One table
// of result rows with the bound row they give, or the refusal. Then what follows a commit: a
// failure there is reported as a committed statement, never as an error. Last, a SET statement
// over enough nodes for its pass to run in parts on the worker pool, against the sequential pass.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/cpu_pool.h"
#include "engine/database_facade.h"
#include "gql_mutation/gql_mutation_run.h"
#include "gql_mutation/mutation_read_prefix.h"
#include "graph_row/row_value.h"
#include "test_support.h"
#include "txn/write_txn.h"

namespace quarvelle {
namespace {

using test_support::invalid_operation_of;
using test_support::TempDir;
using V = GraphRowValue;

// The column order fixes the cells of a result row: a, r, the node ids of p, the edge ids of p, s,
// then the delivered value. Five columns therefore take six cells, which is what `full_row`
// builds.
GqlMutationPlan bind_plan() {
  GqlMutationPlan plan;
  std::vector<MutationInternalColumn> columns;
  columns.push_back({MutationInternalColumn::TargetId{"a", GqlAliasKind::Node}});
  columns.push_back({MutationInternalColumn::TargetId{"r", GqlAliasKind::Edge}});
  columns.push_back({MutationInternalColumn::TargetPathIdentity{"p"}});
  columns.push_back({MutationInternalColumn::ScalarValue{"s", GraphRowExpr::binding("s")}});
  // The 1 is the expression slot this cell is delivered to, so the last cell of a row shows up as
  // v1 in the expected text.
  columns.push_back({MutationInternalColumn::ExprValue{GraphRowExpr::null(), 1}});
  plan.read_prefix = MutationReadPrefix{std::nullopt, std::move(columns), MutationReadTarget{GraphRowQuery{}, {}, nullptr}};
  // 0: $v + 1, evaluated by the binding; 1: delivered by the read prefix; 2: left to run time.
  plan.expression_columns.push_back(
      {GqlExpr{}, GraphRowExpr::binary(GraphRowExpr::param("v"), GraphRowBinaryOp::Add, GraphRowExpr::integer(1)), 0,
       false});
  plan.expression_columns.push_back({GqlExpr{}, GraphRowExpr::null(), 1, false});
  // The final flag marks a run-time expression: the binding leaves its slot empty, which the cases
  // see as `v2=-`.
  plan.expression_columns.push_back({GqlExpr{}, GraphRowExpr::null(), 2, true});
  return plan;
}

std::string opt_id(const std::optional<uint64_t>& id) { return id ? std::to_string(*id) : "none"; }

std::string ids(const std::vector<uint64_t>& v) { return fmt::format("[{}]", fmt::join(v, ",")); }

// The bound row as one line: the alias maps, then the value slots.
std::string row_text(const MutationRow& row) {
  std::string out;
  for (const auto& [alias, id] : row.node_bindings) out += fmt::format("{}={} ", alias, opt_id(id));
  for (const auto& [alias, id] : row.edge_bindings) out += fmt::format("{}={} ", alias, opt_id(id));
  // A path without a value prints `none`, while a path with an empty list prints `[]`, so the two
  // can't be confused in an expected row.
  for (const auto& [alias, path] : row.path_bindings) {
    out += fmt::format("{}={} ", alias, path ? ids(path->node_ids) + "/" + ids(path->edge_ids) : "none");
  }
  for (const auto& [alias, value] : row.scalar_bindings) out += fmt::format("{}={} ", alias, row_value_text(value));
  // An empty slot prints `-` and a slot holding null prints `Null`. That keeps "not evaluated yet"
  // apart from "evaluated to null".
  for (size_t i = 0; i < row.values.size(); ++i) {
    out += fmt::format("v{}={}{}", i, row.values[i] ? row_value_text(*row.values[i]) : "-", i + 1 < row.values.size() ? " " : "");
  }
  return out;
}

RowList id_list(std::initializer_list<int64_t> items) {
  RowList out;
  for (int64_t i : items) out.push_back(V::integer(i));
  return out;
}

struct BindCase {
  const char* name;
  std::vector<V> row;
  std::string expected;  // the bound row, or the refusal's message
};

// The defaults for s and e let a case spell out just the four id and path cells. They are also the
// source of `s=Int(3)` and `v1=String("x")` in the table.
std::vector<V> full_row(V a, V r, V nodes, V edges, V s = V::integer(3), V e = V::string("x")) {
  return {std::move(a), std::move(r), std::move(nodes), std::move(edges), std::move(s), std::move(e)};
}

class GqlMutationBind : public ::testing::TestWithParam<BindCase> {};

// With v = 7 the binding computes slot 0 as 7 + 1 = 8, whatever the result row holds, so
// `v0=Int(8)` appears in each row that binds.
TEST_P(GqlMutationBind, BindsOrRefuses) {
  const GqlMutationPlan plan = bind_plan();
  GqlParamMap params{{"v", PropValue::integer(7)}, {"unused", PropValue::string("u")}};
  const std::vector<uint64_t> pending = mutation_pending_references(plan);
  // Slot 1 is delivered and slot 2 waits for run time, which leaves 0 as the one expression for
  // the binding to evaluate.
  ASSERT_EQ(pending, (std::vector<uint64_t>{0}));
  const GraphParamMap read_params = mutation_read_params(plan, pending, params);
  // Parameters are narrowed to those the pending expressions read: `v` stays and `unused` is
  // dropped.
  ASSERT_EQ(read_params.size(), 1u);
  std::string got;
  // `got` is assigned only when the binding returns. On a refusal the message is compared instead,
  // so one expected string serves both outcomes.
  const std::optional<std::string> error = invalid_operation_of([&] {
    got = row_text(bind_read_prefix_row(plan, GetParam().row, pending, read_params));
  });
  EXPECT_EQ(error.value_or(got), GetParam().expected);
}

// Two nodes with no edge between them still bind as `[1,2]/[]`: the binding doesn't compare the
// number of edge ids with the number of node ids.
const V kPath = V::list(id_list({1, 2}));
const V kNoEdges = V::list({});

// A null in the node ids cell makes the whole path `none` without a look at the edge ids cell,
// here a string. A bad entry inside a path list gets the same non-id message as a plain target,
// under the path's alias. In the rows that are too short, the message names the kind of the first
// column that has no cell.
INSTANTIATE_TEST_SUITE_P(
    Rows, GqlMutationBind,
    ::testing::Values(
        BindCase{"Ints", full_row(V::integer(5), V::uinteger(6), kPath, kNoEdges),
                 "a=5 r=6 p=[1,2]/[] s=Int(3) v0=Int(8) v1=String(\"x\") v2=-"},
        BindCase{"IdKindsNotComparedWithAliasKind", full_row(V::edge_id(5), V::node_id(6), kPath, kNoEdges),
                 "a=5 r=6 p=[1,2]/[] s=Int(3) v0=Int(8) v1=String(\"x\") v2=-"},
        BindCase{"NullTargetsAndPath", full_row(V(), V(), V(), V::string("not looked at"), V()),
                 "a=none r=none p=none s=Null v0=Int(8) v1=String(\"x\") v2=-"},
        BindCase{"ExtraColumnsIgnored",
                 [] {
                   // Six cells are planned and this row has seven. The surplus cell is ignored,
                   // while a missing one is refused.
                   auto r = full_row(V::integer(1), V::integer(2), kPath, V::list(id_list({9})));
                   r.push_back(V::string("extra"));
                   return r;
                 }(),
                 "a=1 r=2 p=[1,2]/[9] s=Int(3) v0=Int(8) v1=String(\"x\") v2=-"},
        BindCase{"NegativeId", full_row(V::integer(-1), V::integer(2), kPath, kNoEdges),
                 "mutation read-prefix alias 'a' returned non-id value Int(-1)"},
        BindCase{"FloatId", full_row(V::integer(1), V::floating(2.5), kPath, kNoEdges),
                 "mutation read-prefix alias 'r' returned non-id value Float(2.5)"},
        BindCase{"PathNotAList", full_row(V::integer(1), V::integer(2), V::integer(3), kNoEdges),
                 "mutation read-prefix path alias 'p' returned non-list node_ids value Int(3)"},
        BindCase{"NullInsidePath", full_row(V::integer(1), V::integer(2), kPath, V::list({V()})),
                 "mutation read-prefix path alias 'p' returned null edge_ids entry"},
        BindCase{"StringInsidePath", full_row(V::integer(1), V::integer(2), V::list({V::string("n")}), kNoEdges),
                 "mutation read-prefix alias 'p' returned non-id value String(\"n\")"},
        BindCase{"NoColumns", {}, "mutation read prefix returned fewer internal columns than planned"},
        BindCase{"NoPathEdges", {V::integer(1), V::integer(2), kPath},
                 "mutation read prefix returned fewer path edge columns than planned"},
        BindCase{"NoPathNodes", {V::integer(1), V::integer(2)},
                 "mutation read prefix returned fewer path node columns than planned"},
        BindCase{"NoScalar", {V::integer(1), V::integer(2), kPath, kNoEdges},
                 "mutation read prefix returned fewer scalar columns than planned"},
        BindCase{"NoExpression", {V::integer(1), V::integer(2), kPath, kNoEdges, V()},
                 "mutation read prefix returned fewer expression columns than planned"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both orders of failure are pinned: an integer passes the value check and meets the refusal of
// its alias kind, while a string is refused as a non-id before the kind matters.
TEST(GqlMutationBindSolo, PathAndScalarTargetKindsAreRefusedAfterTheValueCheck) {
  for (const auto& [kind, message] : {std::pair{GqlAliasKind::Path, "path aliases are not scalar mutation targets"},
                                      std::pair{GqlAliasKind::Scalar, "scalar aliases are not mutation targets"}}) {
    GqlMutationPlan plan;
    plan.read_prefix = MutationReadPrefix{std::nullopt, {{MutationInternalColumn::TargetId{"x", kind}}},
                                          MutationReadTarget{GraphRowQuery{}, {}, nullptr}};
    // The plan has no expression columns, so the pending list and the parameters can be empty.
    EXPECT_EQ(invalid_operation_of([&] { bind_read_prefix_row(plan, {V::integer(1)}, {}, {}); }), message);
    EXPECT_EQ(invalid_operation_of([&] { bind_read_prefix_row(plan, {V::string("s")}, {}, {}); }),
              "mutation read-prefix alias 'x' returned non-id value String(\"s\")");
  }
}

// With no read prefix there are no cells to take values from, so both expressions are pending and
// the statement gets one row built from slots alone.
TEST(GqlMutationBindSolo, WithoutReadPrefixOneRowOfEvaluatedSlots) {
  GqlMutationPlan plan;
  plan.expression_columns.push_back({GqlExpr{}, GraphRowExpr::param("missing"), 0, false});
  plan.expression_columns.push_back({GqlExpr{}, GraphRowExpr::string("lit"), 1, false});
  const std::vector<uint64_t> pending = mutation_pending_references(plan);
  EXPECT_EQ(pending, (std::vector<uint64_t>{0, 1}));
  // A parameter the statement lacks is left out here; evaluating it is the evaluator's refusal.
  EXPECT_EQ(mutation_read_params(plan, pending, {}).size(), 0u);
  // Just the fact of a refusal is checked here, not its wording.
  EXPECT_TRUE(invalid_operation_of([&] { bind_read_prefix_row(plan, {V::integer(1)}, pending, {}); }).has_value());
  // Passing {1} as the pending list evaluates slot 1 alone. Slot 0 stays empty, and its missing
  // parameter is never asked for.
  const MutationRow row = bind_read_prefix_row(plan, {}, {1}, {});
  EXPECT_EQ(row_text(row), "v0=- v1=String(\"lit\")");
  // Id 5 matches neither column of the plan and lies past the single slot, so it has to be refused
  // by id rather than used as an index.
  EXPECT_EQ(invalid_operation_of([&] {
              RowValueSlots values(1);
              eval_pending_row_expressions(plan.expression_columns, values, {5}, {});
            }),
            "mutation operation expression id 5 is not available");
}

// Form 0 succeeds, form 1 returns a message and form 2 throws. Both failures must end the same
// way: the row pushed before the failure is dropped and the warning is added after the one already
// there.
TEST(GqlMutationAfterCommit, FailureDropsRowsAndSaysCommitted) {
  const std::string warning = "GQL mutation committed; its RETURN rows could not be produced: boom";
  for (int form = 0; form < 3; ++form) {
    GqlResult result;
    result.stats.warnings = {"plan warning"};
    // The return type is spelled out because a string literal and `std::nullopt` can't be deduced
    // to one type.
    run_after_commit(result, [&]() -> std::optional<std::string> {
      result.rows.push_back({V::integer(1)});
      if (form == 1) return "boom";
      if (form == 2) throw EngineError::invalid_operation("boom");
      return std::nullopt;
    });
    if (form == 0) {
      EXPECT_EQ(result.rows.size(), 1u);
      EXPECT_EQ(result.stats.warnings, (std::vector<std::string>{"plan warning"}));
    } else {
      EXPECT_TRUE(result.rows.empty());
      EXPECT_EQ(result.stats.warnings, (std::vector<std::string>{"plan warning", warning}));
    }
  }
}

// The parts read the view side by side and join their records in row order: the statistics and
// every node's properties afterwards are the sequential pass's.
TEST(GqlMutationSetParts, PartsGiveTheSequentialResult) {
  // The switch isn't tied to a database, so its old value is kept and put back right after the
  // statement, before the `ASSERT_TRUE` that could leave the test early.
  const bool before = parallel_write_steps();
  std::vector<std::string> outcomes;
  // The sequential pass runs first and becomes outcomes[0], the reference. Each pass builds the
  // same nodes in a directory of its own.
  for (const bool parallel : {false, true}) {
    TempDir dir;
    DbOptions o;
    o.wal_sync_mode = WalSyncMode::immediate();
    DatabaseHandle db = open_database(dir.path() / "db", o, txn_write_plan_services());
    WriteTxnCore t = begin_txn(db);
    std::vector<TxnOp> ops;
    for (int i = 0; i < 5000; ++i) {
      TxnUpsertNode n;
      n.labels = {"Item"};
      n.key = fmt::format("k{:05}", i);
      n.props.insert_or_assign("x", PropValue::integer(i));
      // Every third holds the new value already: unchanged, it is not counted.
      if (i % 3 == 0) n.props.insert_or_assign("score", PropValue::integer(i + 1));
      ops.push_back(std::move(n));
    }
    stage_txn_batch(t, std::move(ops));
    commit_txn(t);
    set_parallel_write_steps(parallel);
    const auto params = std::make_shared<const GqlParamMap>();
    const GqlStatementResult set = run_gql_request(db, "MATCH (n:Item) SET n.score = n.x + 1", params, {});
    set_parallel_write_steps(before);
    ASSERT_TRUE(set.mutation_stats);
    const GqlMutationStats& c = set.mutation_stats->counters;
    // The line break ends the statistics, which lets the check after the loop cut them off from
    // the property values that follow.
    std::string out = fmt::format("updated {} set {} rows {}\n", c.nodes_updated, c.properties_set, c.mutation_rows);
    // `ORDER BY n.x` gives both passes one row order, so the texts can be compared as they stand.
    const GqlStatementResult read =
        run_gql_request(db, "MATCH (n:Item) RETURN n.x, n.score ORDER BY n.x", params, {});
    for (const std::vector<GraphRowValue>& row : read.result.rows) {
      for (const GraphRowValue& v : row) out += row_value_text(v) + " ";
    }
    outcomes.push_back(std::move(out));
    db.release();
  }
  // Of the 5000 nodes, those at 0, 3, ..., 4998 are unchanged, which is 1667, leaving 5000 - 1667
  // = 3333. The row counter leaves out unchanged rows too.
  EXPECT_EQ(outcomes[0].substr(0, outcomes[0].find('\n')), "updated 3333 set 3333 rows 3333");
  // Comparing the whole text covers the properties of all 5000 nodes, not just the counters.
  EXPECT_EQ(outcomes[1], outcomes[0]);
}

}  // namespace
}  // namespace quarvelle
