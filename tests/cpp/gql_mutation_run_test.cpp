// Binding the result rows of a mutation's read prefix: a plan whose hidden columns are a node
// id, an edge id, a path (two columns), a scalar and a delivered expression value, with one
// expression the binding evaluates itself (over a parameter) and one left to run time. One table
// of result rows with the bound row they give, or the refusal. Then what follows a commit: a
// failure there is reported as a committed statement, never as an error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "gql_mutation/gql_mutation_run.h"
#include "gql_mutation/mutation_read_prefix.h"
#include "test_support.h"

namespace quarvelle {
namespace {

using test_support::invalid_operation_of;
using V = GraphRowValue;

GqlMutationPlan bind_plan() {
  GqlMutationPlan plan;
  std::vector<MutationInternalColumn> columns;
  columns.push_back({MutationInternalColumn::TargetId{"a", GqlAliasKind::Node}});
  columns.push_back({MutationInternalColumn::TargetId{"r", GqlAliasKind::Edge}});
  columns.push_back({MutationInternalColumn::TargetPathIdentity{"p"}});
  columns.push_back({MutationInternalColumn::ScalarValue{"s", GraphRowExpr::binding("s")}});
  columns.push_back({MutationInternalColumn::ExprValue{GraphRowExpr::null(), 1}});
  plan.read_prefix = MutationReadPrefix{std::nullopt, std::move(columns), MutationReadTarget{GraphRowQuery{}, {}, nullptr}};
  // 0: $v + 1, evaluated by the binding; 1: delivered by the read prefix; 2: left to run time.
  plan.expression_columns.push_back(
      {GqlExpr{}, GraphRowExpr::binary(GraphRowExpr::param("v"), GraphRowBinaryOp::Add, GraphRowExpr::integer(1)), 0,
       false});
  plan.expression_columns.push_back({GqlExpr{}, GraphRowExpr::null(), 1, false});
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
  for (const auto& [alias, path] : row.path_bindings) {
    out += fmt::format("{}={} ", alias, path ? ids(path->node_ids) + "/" + ids(path->edge_ids) : "none");
  }
  for (const auto& [alias, value] : row.scalar_bindings) out += fmt::format("{}={} ", alias, row_value_text(value));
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

std::vector<V> full_row(V a, V r, V nodes, V edges, V s = V::integer(3), V e = V::string("x")) {
  return {std::move(a), std::move(r), std::move(nodes), std::move(edges), std::move(s), std::move(e)};
}

class GqlMutationBind : public ::testing::TestWithParam<BindCase> {};

TEST_P(GqlMutationBind, BindsOrRefuses) {
  const GqlMutationPlan plan = bind_plan();
  GqlParamMap params{{"v", PropValue::integer(7)}, {"unused", PropValue::string("u")}};
  const std::vector<uint64_t> pending = mutation_pending_references(plan);
  ASSERT_EQ(pending, (std::vector<uint64_t>{0}));
  const GraphParamMap read_params = mutation_read_params(plan, pending, params);
  ASSERT_EQ(read_params.size(), 1u);
  std::string got;
  const std::optional<std::string> error = invalid_operation_of([&] {
    got = row_text(bind_read_prefix_row(plan, GetParam().row, pending, read_params));
  });
  EXPECT_EQ(error.value_or(got), GetParam().expected);
}

const V kPath = V::list(id_list({1, 2}));
const V kNoEdges = V::list({});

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

TEST(GqlMutationBindSolo, PathAndScalarTargetKindsAreRefusedAfterTheValueCheck) {
  for (const auto& [kind, message] : {std::pair{GqlAliasKind::Path, "path aliases are not scalar mutation targets"},
                                      std::pair{GqlAliasKind::Scalar, "scalar aliases are not mutation targets"}}) {
    GqlMutationPlan plan;
    plan.read_prefix = MutationReadPrefix{std::nullopt, {{MutationInternalColumn::TargetId{"x", kind}}},
                                          MutationReadTarget{GraphRowQuery{}, {}, nullptr}};
    EXPECT_EQ(invalid_operation_of([&] { bind_read_prefix_row(plan, {V::integer(1)}, {}, {}); }), message);
    EXPECT_EQ(invalid_operation_of([&] { bind_read_prefix_row(plan, {V::string("s")}, {}, {}); }),
              "mutation read-prefix alias 'x' returned non-id value String(\"s\")");
  }
}

TEST(GqlMutationBindSolo, WithoutReadPrefixOneRowOfEvaluatedSlots) {
  GqlMutationPlan plan;
  plan.expression_columns.push_back({GqlExpr{}, GraphRowExpr::param("missing"), 0, false});
  plan.expression_columns.push_back({GqlExpr{}, GraphRowExpr::string("lit"), 1, false});
  const std::vector<uint64_t> pending = mutation_pending_references(plan);
  EXPECT_EQ(pending, (std::vector<uint64_t>{0, 1}));
  // A parameter the statement lacks is left out here; evaluating it is the evaluator's refusal.
  EXPECT_EQ(mutation_read_params(plan, pending, {}).size(), 0u);
  EXPECT_TRUE(invalid_operation_of([&] { bind_read_prefix_row(plan, {V::integer(1)}, pending, {}); }).has_value());
  const MutationRow row = bind_read_prefix_row(plan, {}, {1}, {});
  EXPECT_EQ(row_text(row), "v0=- v1=String(\"lit\")");
  EXPECT_EQ(invalid_operation_of([&] {
              RowValueSlots values(1);
              eval_pending_row_expressions(plan.expression_columns, values, {5}, {});
            }),
            "mutation operation expression id 5 is not available");
}

TEST(GqlMutationAfterCommit, FailureDropsRowsAndSaysCommitted) {
  const std::string warning = "GQL mutation committed; its RETURN rows could not be produced: boom";
  for (int form = 0; form < 3; ++form) {
    GqlResult result;
    result.stats.warnings = {"plan warning"};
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

}  // namespace
}  // namespace quarvelle
