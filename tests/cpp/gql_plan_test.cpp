// Plans of GQL read statements: the expression text plans print, the plan of a statement that is
// not executed, and the lines of a pipeline target's plan from a hand-built pipeline plan record.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "gql_eval_support.h"
#include "gql_exec_plan/gql_pipeline_plan.h"
#include "gql_exec_plan/gql_read_plan.h"
#include "gql_lower/order_lowering.h"
#include "gql_lower/read_lowering.h"

namespace quarvelle {
namespace {

using Strings = std::vector<std::string>;

// One golden pair: expr is GQL source parsed as a return expression, and text is the exact string
// the formatter must give for the resulting tree.
struct ExprCase {
  std::string expr;
  std::string text;
};

class ExpressionText : public ::testing::TestWithParam<ExprCase> {};

// Goes through the real parser, so a mismatch can come from the tree the parser builds as well as
// from format_gql_expression.
TEST_P(ExpressionText, MatchesGolden) {
  const auto parsed = test_support::parse_return_expr(GetParam().expr);
  EXPECT_EQ(format_gql_expression(*parsed.expr), GetParam().text);
}

// The printed text does not parse back to the same tree. Grouping is dropped, so (1 + 2) * 3 and 1
// + (2 * 3) both print 1 + 2 * 3, and lists, maps and EXISTS bodies shrink to a fixed word or
// phrase. Floats print without an exponent or trailing zeros, as 2.0 gives 2 and 1e-7 gives
// 0.0000001. Single-quoted strings come back in double quotes, with inner quotes, backslashes,
// tabs and newlines escaped.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExpressionText,
    ::testing::Values(
        ExprCase{"null", "null"}, ExprCase{"true", "true"}, ExprCase{"false", "false"}, ExprCase{"-42", "-42"},
        ExprCase{"42", "42"}, ExprCase{"2.0", "2"}, ExprCase{"0.1", "0.1"}, ExprCase{"1.5e20", "150000000000000000000"},
        ExprCase{"1e-7", "0.0000001"}, ExprCase{"'say \"hi\"'", R"("say \"hi\"")"},
        ExprCase{"'a\\\\b\\tc\\nd'", R"("a\\b\tc\nd")"}, ExprCase{"$limit", "$limit"}, ExprCase{"q", "q"},
        ExprCase{"q.name", "q.name"}, ExprCase{"[1, 2, q]", "list"}, ExprCase{"{a: 1, b: q}", "map"},
        ExprCase{"coalesce(q.a, 1, 'x')", "coalesce(q.a, 1, \"x\")"}, ExprCase{"count(*)", "count(*)"},
        ExprCase{"count(DISTINCT q)", "count(DISTINCT q)"}, ExprCase{"sum(q.x)", "sum(q.x)"},
        ExprCase{"NOT (a AND b)", "NOT a AND b"}, ExprCase{"(NOT a) AND b", "NOT a AND b"},
        ExprCase{"-q.x", "-q.x"}, ExprCase{"(1 + 2) * 3", "1 + 2 * 3"}, ExprCase{"1 + (2 * 3)", "1 + 2 * 3"},
        ExprCase{"q.a <> 1 OR q.b >= 2", "q.a <> 1 OR q.b >= 2"},
        ExprCase{"q.s STARTS WITH 'a' AND q.s ENDS WITH 'b' AND q.s CONTAINS 'c'",
                 R"(q.s STARTS WITH "a" AND q.s ENDS WITH "b" AND q.s CONTAINS "c")"},
        ExprCase{"q.x IN [1, 2]", "q.x IN list"}, ExprCase{"q.x IS NULL", "q.x IS NULL"},
        ExprCase{"q.x IS NOT NULL", "q.x IS NOT NULL"},
        ExprCase{"CASE x WHEN 1 THEN 'one' ELSE 'many' END", R"(CASE x WHEN 1 THEN "one" ELSE "many" END)"},
        ExprCase{"CASE WHEN q.a > 1 THEN 1 WHEN q.a < 0 THEN 2 END", "CASE WHEN q.a > 1 THEN 1 WHEN q.a < 0 THEN 2 END"},
        ExprCase{"EXISTS { MATCH (q)-[:R]->(m) RETURN m }", "EXISTS subquery"}));

// Puts values straight into a literal node, which bypasses the parser and allows NaN, the
// infinities and raw control bytes.
TEST(ExpressionTextLiterals, FloatsAndControlCharacters) {
  GqlExpr e;
  // Captures e by reference and ignores its argument, so each call prints the node assigned just
  // before it; the {} only fills the parameter.
  const auto text_of = [&](GqlLiteral::Null) { return format_gql_expression(e); };
  e.node = GqlExpr::Literal{GqlLiteral{std::numeric_limits<double>::quiet_NaN()}};
  EXPECT_EQ(text_of({}), "NaN");
  e.node = GqlExpr::Literal{GqlLiteral{std::numeric_limits<double>::infinity()}};
  EXPECT_EQ(text_of({}), "inf");
  e.node = GqlExpr::Literal{GqlLiteral{-std::numeric_limits<double>::infinity()}};
  EXPECT_EQ(text_of({}), "-inf");
  e.node = GqlExpr::Literal{GqlLiteral{-0.25}};
  EXPECT_EQ(text_of({}), "-0.25");
  // The length 6 keeps the embedded NUL; without it the string would end after the a. The six
  // bytes are a, NUL, b, 0x01, 0x7f and CR, and two more bytes add one UTF-8 character. The
  // literal is made from a string_view, so raw has to outlive e, which static storage ensures.
  static const std::string raw = std::string("a\0b\x01\x7f\r", 6) + "\xc3\xa9";
  e.node = GqlExpr::Literal{GqlLiteral{std::string_view(raw)}};
  // NUL and CR get short escapes, 0x01 and 0x7f get hex escapes without leading zeros, and the
  // UTF-8 character passes through unescaped.
  EXPECT_EQ(text_of({}), "\"a\\0b\\u{1}\\u{7f}\\r\xc3\xa9\"");
}

// One statement and the three lists its plan must show. The projection list holds output columns
// and order keys together, while row_ops holds operator names in plan order.
struct TargetPlanCase {
  std::string statement;
  Strings projection;
  Strings row_ops;
  Strings residual;
};

class UnexecutedPlan : public ::testing::TestWithParam<TargetPlanCase> {};

// LIMIT 0 statements: nothing is read, so the plan lists the columns and order keys as written.
TEST_P(UnexecutedPlan, ListsColumnsThenOrderKeys) {
  const TargetPlanCase& c = GetParam();
  GqlRequestOptions options;
  // Lowering comes first because the order items and the paging are both worked out from the
  // statement held in the target.
  GqlReadTarget target = lower_gql_read_text(c.statement, {}, options);
  const std::vector<GqlOrderItem> order = lower_gql_order_items(*target.statement);
  const GqlSkipLimit paging = evaluate_gql_skip_limit(*target.statement, {}, options);
  attach_gql_target_expressions(target, order, paging, options.max_rows, options.max_intermediate_bindings);
  const GqlPlan plan = build_gql_plan_record(
      format_gql_target_plan(target, collect_gql_return_items(*target.statement), order, options), options);
  // Fatal on failure, because the checks below dereference plan.read.
  ASSERT_TRUE(plan.read.has_value());
  EXPECT_EQ(plan.read->projection, c.projection);
  Strings ops;
  // Operators are compared by printed name, so the cases also pin the strings of
  // gql_target_row_op_name.
  for (GqlTargetRowOp op : plan.read->row_ops) ops.emplace_back(gql_target_row_op_name(op));
  EXPECT_EQ(ops, c.row_ops);
  EXPECT_EQ(plan.read->residual, c.residual);
  EXPECT_EQ(plan.read->target, GqlReadTargetKind::GraphRowQuery);
  EXPECT_EQ(plan.columns, plan.read->columns);
  EXPECT_TRUE(plan.notes.empty());
  EXPECT_EQ(plan.kind, GqlPlanKind::Query);
}

// The first case has no filter, order or SKIP, so just limit and projection remain. The second
// adds all three, giving residual_filter, sort, skip, limit, projection. Order keys count from 1,
// spell out the default Asc and show the expression n.name rather than its output alias z. A
// column without AS is named by its text, as in n.age.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnexecutedPlan,
    ::testing::Values(
        TargetPlanCase{"MATCH (n:Person) RETURN n.name AS name, n.age LIMIT 0",
                       {"output column: name", "output column: n.age"},
                       {"limit", "projection"},
                       {}},
        TargetPlanCase{"MATCH (n:Person) WHERE n.age + 1 > n.score RETURN n.name AS z, n.age AS a "
                       "ORDER BY n.name DESC, n.age SKIP 2 LIMIT 0",
                       {"output column: z", "output column: a", "order key 1: n.name Desc", "order key 2: n.age Asc"},
                       {"residual_filter", "sort", "skip", "limit", "projection"},
                       {"residual filter: n.age + 1 > n.score"}}));

// Two stages, the first with two notes and a graph-row explain of three steps and one row op.
GraphPipelinePlan two_stage_plan() {
  GraphPipelinePlan plan;
  plan.columns = {"name", "c"};
  PipelineStageProfile match;
  match.index = 0;
  match.kind = "Match";
  match.detail = "rows=n/a";
  // Deliberately out of alphabetical order, and repeated elsewhere: "note a" recurs in stage 1 and
  // "note b" in the plan's own notes. This makes both sorting and merging visible in the results.
  match.notes = {"note b", "note a"};
  GraphRowExplain gr;
  gr.plan = {{"Anchor", "label Person", {}}, {"Expand", "KNOWS out", {}}, {"Verify", "filter", {}}};
  gr.row_ops = {{"Project", "2 items"}};
  match.graph_row = gr;
  PipelineStageProfile project;
  project.index = 1;
  project.kind = "Project(Return)";
  project.detail = "items=2";
  project.notes = {"note a"};
  plan.stages = {match, project};
  plan.row_ops = {{"ResidualFilter", "1 predicate"}, {"Sort", "1 key"}, {"Limit", "5"}, {"SortedMerge", "x"}};
  plan.warnings = {"z warning", "shared warning"};
  plan.notes = {"plan note", "note b"};
  return plan;
}

TEST(PipelineTargetPlan, LinesInStageOrderThenRowOpsThenCursor) {
  GqlReadTarget target = lower_gql_read_text("MATCH (n:Person) WITH n RETURN n.name AS name, 1 AS c", {}, {});
  // The WITH makes this a pipeline target rather than a graph-row one. The plan passed below is
  // built by hand and need not match the statement.
  ASSERT_FALSE(target.is_graph_row());
  target.warnings = {"shared warning", "a warning"};
  target.notes = {"lowering note", "note a"};
  const GqlRequestOptions options;
  const GqlPlan plan = build_gql_target_notes(target, two_stage_plan(), options);
  ASSERT_TRUE(plan.read.has_value());
  const GqlReadPlan& read = *plan.read;
  // The stage lines keep their given order and their repeats: each stage prints its notes, then
  // nested steps, then nested row ops, before the next stage starts. "note a" therefore appears
  // twice here, though once in plan.notes. The cursor line shows the defaults of a plan whose
  // cursor was not touched.
  EXPECT_EQ(read.projection, (Strings{
                                 "graph pipeline stage 0: Match: rows=n/a",
                                 "graph pipeline stage note: note b",
                                 "graph pipeline stage note: note a",
                                 "nested graph row plan: stage 0: Anchor: label Person",
                                 "nested graph row plan: stage 0: Expand: KNOWS out",
                                 "nested graph row plan: stage 0: Verify: filter",
                                 "nested graph row row op: stage 0: Project: 2 items",
                                 "graph pipeline stage 1: Project(Return): items=2",
                                 "graph pipeline stage note: note a",
                                 "graph pipeline row op: ResidualFilter: 1 predicate",
                                 "graph pipeline row op: Sort: 1 key",
                                 "graph pipeline row op: Limit: 5",
                                 "graph pipeline row op: SortedMerge: x",
                                 "graph pipeline cursor: supplied=false, codec_implemented=true, message=none",
                             }));
  // "SortedMerge" begins with "Sort" but is no sort of the result.
  EXPECT_EQ(read.row_ops, (std::vector<GqlTargetRowOp>{GqlTargetRowOp::ResidualFilter, GqlTargetRowOp::Sort,
                                                       GqlTargetRowOp::Limit, GqlTargetRowOp::Projection}));
  // Target and plan warnings are merged, sorted and stripped of repeats, so "shared warning" from
  // both sides is listed once.
  EXPECT_EQ(read.warnings, (Strings{"a warning", "shared warning", "z warning"}));
  EXPECT_EQ(plan.warnings, read.warnings);
  // A ResidualFilter row op adds the operator but no residual text.
  EXPECT_TRUE(read.residual.empty());
  EXPECT_EQ(read.target, GqlReadTargetKind::GraphPipelineQuery);
  EXPECT_EQ(read.columns, (Strings{"name", "c"}));
  // Seven notes from the target, the two stages and the plan come down to four distinct ones in
  // sorted order.
  EXPECT_EQ(plan.notes, (Strings{"lowering note", "note a", "note b", "plan note"}));
}

// With no stages and no row ops, the cursor line and the final Projection operator are still
// produced.
TEST(PipelineTargetPlan, CursorAndEmptyRowOps) {
  GqlReadTarget target = lower_gql_read_text("MATCH (n:Person) WITH n RETURN n", {}, {});
  GraphPipelinePlan plan;
  plan.cursor.supplied = true;
  plan.cursor.codec_implemented = false;
  plan.cursor.message = "resumed";
  GqlRequestOptions options;
  // These two options must reach the caps of the read plan unchanged.
  options.max_rows = 7;
  options.allow_full_scan = true;
  const GqlReadPlan read = explain_graph_pipeline_text(target, plan, options);
  EXPECT_EQ(read.projection,
            (Strings{"graph pipeline cursor: supplied=true, codec_implemented=false, message=resumed"}));
  EXPECT_EQ(read.row_ops, (std::vector<GqlTargetRowOp>{GqlTargetRowOp::Projection}));
  EXPECT_EQ(read.caps.max_rows, 7u);
  EXPECT_TRUE(read.caps.allow_full_scan);
}

}  // namespace
}  // namespace quarvelle
