// GQL read lowering: the shape rule, WHERE pushdown into node and edge patterns (golden texts in
// the IR's text forms), expression lowering, pipeline stages and the refusals with their codes,
// messages and spans.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>
#include <string>
#include <vector>

#include "gql/parser.h"
#include "gql_lower/expr_lowering.h"
#include "gql_lower/order_lowering.h"
#include "gql_lower/pipeline_lowering.h"
#include "gql_lower/projection_plan.h"
#include "gql_lower/read_lowering.h"
#include "gql_lower/target_text.h"
#include "gql_lower/where_lowering.h"
#include "graph_row/eval.h"
#include "graph_row/projection.h"
#include "graph_row_ir/lowered_query.h"
#include "pipeline_ir/pipeline_text.h"
#include "pipeline_ir/validate.h"
#include "small_stack.h"

namespace quarvelle {
namespace {

// Runs the text from parsing through lowering in one call. Empty parameters and default options
// are the defaults, so a test spells out just what it varies.
GqlReadTarget lower(std::string_view text, const GqlParamMap& params = {}, const GqlRequestOptions& options = {}) {
  return lower_gql_read_text(text, params, options);
}

// The parts of a graph-row pattern that pushdown changes, one line per node pattern and piece.
std::string pattern_summary(const std::vector<GraphNodePattern>& nodes, const std::vector<GraphPatternPiece>& pieces,
                            const std::optional<GraphRowExpr>& where) {
  // Builds the text that the golden strings are compared with. Edge endpoints and directions are
  // not printed for plain edges, so a case that depends on them has to use the full piece text, as
  // PiecesAndFixedPaths does.
  std::string out;
  for (const GraphNodePattern& n : nodes) {
    out += "node " + n.alias;
    if (!n.ids.empty()) {
      out += " ids=[";
      for (size_t i = 0; i < n.ids.size(); ++i) out += (i ? "," : "") + std::to_string(n.ids[i]);
      out += "]";
    }
    // A node can carry several key lookups, one for each distinct key of an IN list, and they are
    // printed in list order: `a.key IN ['k', 'j', 'k']` gives k, then j.
    for (const NodeKeyQuery& k : n.keys) out += " key=" + node_key_query_text(k);
    if (n.filter) out += " filter=" + node_filter_text(*n.filter);
    out += "\n";
  }
  for (const GraphPatternPiece& p : pieces) {
    if (const GraphEdgePattern* e = p.edge()) {
      // An anonymous edge prints as `-`, the same sign that stands for an absent predicate in the
      // `where` line.
      out += "edge " + e->alias.value_or("-");
      if (!e->label_filter.empty()) {
        out += " types=";
        for (size_t i = 0; i < e->label_filter.size(); ++i) out += (i ? "|" : "") + e->label_filter[i];
      }
      if (e->filter) out += " filter=" + edge_filter_text(*e->filter);
      out += "\n";
    } else if (const auto* v = p.variable_length(); v != nullptr && v->max_hops == 0 && !v->path_alias) {
      // This short form is taken when max_hops is 0 and no path alias is set. With a path alias,
      // as in `MATCH p = (a:L)`, the piece also binds p, and the full text below is printed
      // instead.
      out += "zero-length " + v->from_alias + "\n";  // binds a node-only pattern
    } else {
      std::string text;
      // Optional groups and real variable-length pieces are printed in full, so filters inside
      // them appear in the piece text and not as `edge` lines.
      append_graph_pattern_piece_text(text, p);
      out += text + "\n";
    }
  }
  // The residual predicate comes last and has no newline after it. Callers depend on that:
  // graph_row_summary puts a newline before each edge_ids entry, and stages_summary adds its own.
  out += "where " + (where ? graph_row_expr_text(*where) : std::string("-"));
  return out;
}

std::string notes_of(const GqlReadTarget& t) { return pushdown_notes_text(t.pushed_down); }

std::string graph_row_summary(const GqlReadTarget& t) {
  const GqlGraphRowTarget* gr = t.graph_row();
  // A pipeline target gives a text instead of a crash, so a wrong shape shows up as an ordinary
  // mismatch in the calling test.
  if (gr == nullptr) return "not a graph-row target";
  std::string out = pattern_summary(gr->query.nodes, gr->query.pieces, gr->query.where_);
  // Edge ids sit in the target beside the query, not in the edge pattern, so pattern_summary can't
  // show them. For `id(r) IN [1, 2]` this adds the line `edge_ids r=[1,2]`.
  for (const auto& [alias, ids] : gr->edge_ids) {
    out += "\nedge_ids " + alias + "=[";
    for (size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + std::to_string(ids[i]);
    out += "]";
  }
  return out;
}

// Entries are taken by value so that the property values can be moved into the map while the names
// are copied as keys.
GqlParamMap params_of(std::vector<std::pair<std::string, PropValue>> entries) {
  GqlParamMap out;
  for (auto& [k, v] : entries) out.emplace(k, std::move(v));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Pushdown table: statement -> native filters per pattern, residual, notes.

struct PushdownCase {
  std::string statement;
  // The expected graph_row_summary text. What was pushed appears on the node and edge lines, what
  // must still be tested for a row appears after `where`, and `-` there means that nothing is left
  // over.
  std::string pattern;
  // The expected pushdown notes, joined by `; `. In these goldens a note ends in 0 for a node
  // alias and in 1 for an edge alias. The text is empty when nothing was pushed, and also for an
  // id test that can match no node, although such a test does set a filter.
  std::string notes;
};

// Splitting works on the top-level AND conjuncts. `a.age > 5 AND a.age < 9` gives two range
// filters, while `a.age > 5 OR a.age < 2` stays whole in the residual, since neither half alone
// may drop a row.
class PushdownTable : public ::testing::TestWithParam<PushdownCase> {};

// Pattern and notes are checked separately because they can differ independently: a repeated
// pattern label adds a residual without a note, and `id(a) = -1` adds a filter without one.
TEST_P(PushdownTable, LowersToGoldenPattern) {
  const PushdownCase& c = GetParam();
  // One parameter set serves the whole table. $min is the smallest 64-bit integer on purpose:
  // `valid_from > 10` becomes the inclusive lower bound 11, and `updated_at < $min` would need the
  // bound $min - 1, which does not exist, so that conjunct stays residual.
  const GqlParamMap params = params_of({{"p", PropValue::integer(7)},
                                        {"s", PropValue::string("x")},
                                        {"ids", PropValue::array({PropValue::uinteger(4), PropValue::uinteger(5)})},
                                        {"types", PropValue::array({PropValue::string("A")})},
                                        {"min", PropValue::integer(std::numeric_limits<int64_t>::min())}});
  GqlReadTarget t = lower(c.statement, params);
  EXPECT_EQ(graph_row_summary(t), c.pattern) << c.statement;
  EXPECT_EQ(notes_of(t), c.notes) << c.statement;
}

// Rules to keep when adding rows: ids -1 and 2.5 can match nothing and vanish from a list, while
// 3.0 counts as 3; if no id is left, the empty range from 1 to 0 makes the pattern match nothing.
// A second id or key test on one alias stays residual. Weight bounds are single precision: 0.5 is
// exact and is pushed, 0.1 is not and stays behind, and `> 0` starts at 1e-45, the smallest
// positive value. An endpoint test needs a directed edge, and a key lookup needs exactly one label
// on the node.
INSTANTIATE_TEST_SUITE_P(
    Cases, PushdownTable,
    ::testing::Values(
        PushdownCase{"MATCH (a:L) WHERE a.age > 5 AND a.age < 9 RETURN a",
                     "node a filter=And([PropertyRange { key: \"age\", lower: Some(Excluded(Int(5))), upper: None },"
                     " PropertyRange { key: \"age\", lower: None, upper: Some(Excluded(Int(9))) }])\nwhere -",
                     "a: a.age > lower-bound (0); a: a.age < upper-bound (0)"},
        PushdownCase{"MATCH (a:L) WHERE 5 < a.age AND 'x' = a.name RETURN a",
                     "node a filter=And([PropertyRange { key: \"age\", lower: Some(Excluded(Int(5))), upper: None },"
                     " PropertyEquals { key: \"name\", value: String(\"x\") }])\nwhere -",
                     "a: a.age > lower-bound (0); a: a.name = String(\"x\") (0)"},
        PushdownCase{"MATCH (a:L) WHERE a.age > 5 OR a.age < 2 RETURN a",
                     "node a\nwhere Binary { left: Binary { left: Property { alias: \"a\", key: \"age\" }, op: Gt, right:"
                     " Int(5) }, op: Or, right: Binary { left: Property { alias: \"a\", key: \"age\" }, op: Lt, right:"
                     " Int(2) } }",
                     ""},
        PushdownCase{"MATCH (a:L) WHERE a.x <> 1 RETURN a",
                     "node a\nwhere Binary { left: Property { alias: \"a\", key: \"x\" }, op: Neq, right: Int(1) }",
                     ""},
        PushdownCase{"MATCH (a:L) WHERE id(a) = 1 AND id(a) = 2 RETURN a",
                     "node a ids=[1]\nwhere Binary { left: Function { name: Id, args: [Binding(\"a\")] }, op: Eq, right:"
                     " Int(2) }",
                     "a: id(a) = 1 (0)"},
        PushdownCase{"MATCH (a:L) WHERE id(a) = -1 RETURN a",
                     "node a filter=UpdatedAtRange { lower_ms: Some(1), upper_ms: Some(0) }\nwhere -",
                     ""},
        PushdownCase{"MATCH (a:L) WHERE id(a) = 1.0 RETURN a",
                     "node a ids=[1]\nwhere -",
                     "a: id(a) = 1 (0)"},
        PushdownCase{"MATCH (a:L) WHERE a.id IN [1, -2, 3.0] RETURN a",
                     "node a ids=[1,3]\nwhere -",
                     "a: a.id IN [1, 3] (0)"},
        PushdownCase{"MATCH (a:L) WHERE id(a) IN [-1, 2.5] RETURN a",
                     "node a filter=UpdatedAtRange { lower_ms: Some(1), upper_ms: Some(0) }\nwhere -",
                     ""},
        PushdownCase{"MATCH (a:L) WHERE id(a) IN [1, 'x'] RETURN a",
                     "node a\nwhere Binary { left: Function { name: Id, args: [Binding(\"a\")] }, op: In, right:"
                     " List([Int(1), String(\"x\")]) }",
                     ""},
        PushdownCase{"MATCH (a:L) WHERE a.n = null AND a.m IN [1, null] AND a.k IN [] RETURN a",
                     "node a\nwhere Binary { left: Binary { left: Binary { left: Property { alias: \"a\", key: \"n\" },"
                     " op: Eq, right: Null }, op: And, right: Binary { left: Property { alias: \"a\", key: \"m\" }, op:"
                     " In, right: List([Int(1), Null]) } }, op: And, right: Binary { left: Property { alias: \"a\", key:"
                     " \"k\" }, op: In, right: List([]) } }",
                     ""},
        PushdownCase{"MATCH (a:L)-[r]->(b) WHERE r.from = 7 AND r.to IN $ids RETURN a",
                     "node a ids=[7]\nnode b ids=[4,5]\nedge r\nwhere -",
                     "r: r.from = 7 (1); r: r.to IN [4, 5] (1)"},
        PushdownCase{"MATCH (a:L)<-[r]-(b) WHERE r.from = 7 RETURN a",
                     "node a\nnode b ids=[7]\nedge r\nwhere -",
                     "r: r.from = 7 (1)"},
        PushdownCase{"MATCH (a:L)-[r]-(b) WHERE r.from = 7 RETURN a",
                     "node a\nnode b\nedge r\nwhere Binary { left: EdgeField { alias: \"r\", field: From }, op: Eq,"
                     " right: Int(7) }",
                     ""},
        PushdownCase{"MATCH (a:L) WHERE a.key = 'k1' AND a.key = 'k2' RETURN a",
                     "node a key=NodeKeyQuery { label: \"L\", key: \"k1\" }\nwhere Binary { left: NodeField { alias:"
                     " \"a\", field: Key }, op: Eq, right: String(\"k2\") }",
                     "a: a.key = \"k1\" (0)"},
        PushdownCase{"MATCH (a:L:M) WHERE a.key IN ['k'] RETURN a",
                     "node a\nwhere Binary { left: NodeField { alias: \"a\", field: Key }, op: In, right:"
                     " List([String(\"k\")]) }",
                     ""},
        PushdownCase{"MATCH (a:L) WHERE a.key IN ['k', 'j', 'k'] RETURN a",
                     "node a key=NodeKeyQuery { label: \"L\", key: \"k\" } key=NodeKeyQuery { label: \"L\", key: \"j\""
                     " }\nwhere -",
                     "a: a.key IN [\"k\", \"j\"] (0)"},
        PushdownCase{"MATCH (a:L)-[r:LIKES|KNOWS]->(b) WHERE type(r) = 'KNOWS' RETURN r",
                     "node a\nnode b\nedge r types=KNOWS\nwhere -",
                     "r: type() = KNOWS (1)"},
        PushdownCase{"MATCH (a:L)-[r:LIKES|KNOWS]->(b) WHERE type(r) = 'X' RETURN r",
                     "node a\nnode b\nedge r types=LIKES|KNOWS\nwhere Binary { left: Function { name: Type, args:"
                     " [Binding(\"r\")] }, op: Eq, right: String(\"X\") }",
                     ""},
        PushdownCase{"MATCH (a:L)-[r]->(b) WHERE type(r) IN ['A', 'A', 'B'] RETURN r",
                     "node a\nnode b\nedge r types=A|B\nwhere -",
                     "r: type() IN [\"A\", \"B\"] (1)"},
        PushdownCase{"MATCH (a:L)-[r]->(b) WHERE type(r) = '' RETURN r",
                     "node a\nnode b\nedge r\nwhere Binary { left: Function { name: Type, args: [Binding(\"r\")] }, op:"
                     " Eq, right: String(\"\") }",
                     ""},
        PushdownCase{"MATCH (a:L)-[r]->(b) WHERE r.weight = 0.1 AND r.weight >= 0.5 RETURN r",
                     "node a\nnode b\nedge r filter=WeightRange { lower: Some(0.5), upper: None }\nwhere Binary { left:"
                     " EdgeField { alias: \"r\", field: Weight }, op: Eq, right: Float(0.1) }",
                     "r: r.weight >= lower-bound (1)"},
        PushdownCase{"MATCH (a:L)-[r]->(b) WHERE r.weight = 0.5 AND r.weight > 0 RETURN r",
                     "node a\nnode b\nedge r filter=And([WeightRange { lower: Some(0.5), upper: Some(0.5) }, WeightRange"
                     " { lower: Some(1e-45), upper: None }])\nwhere -",
                     "r: r.weight = Float(0.5) (1); r: r.weight > lower-bound (1)"},
        PushdownCase{"MATCH (a:L)-[r]->(b) WHERE r.updated_at < $min AND r.valid_from > 10 RETURN r",
                     "node a\nnode b\nedge r filter=ValidFromRange { lower_ms: Some(11), upper_ms: None }\nwhere Binary {"
                     " left: EdgeField { alias: \"r\", field: UpdatedAt }, op: Lt, right: Param(\"min\") }",
                     "r: r.valid_from > lower-bound (1)"},
        PushdownCase{"MATCH (a:L)-[r]->(b) WHERE a.created_at = 5 AND r.created_at > 5 AND a.updated_at = $p RETURN r",
                     "node a filter=UpdatedAtRange { lower_ms: Some(7), upper_ms: Some(7) }\nnode b\nedge r\nwhere Binary"
                     " { left: Binary { left: NodeField { alias: \"a\", field: CreatedAt }, op: Eq, right: Int(5) }, op:"
                     " And, right: Binary { left: EdgeField { alias: \"r\", field: CreatedAt }, op: Gt, right: Int(5) } }",
                     "a: a.updated_at = 7 (0)"},
        PushdownCase{"MATCH (a:L)-[r]->(b) WHERE id(r) IN [1, 2] AND r.since = 2020 RETURN r",
                     "node a\nnode b\nedge r filter=PropertyEquals { key: \"since\", value: Int(2020) }\nwhere"
                     " -\nedge_ids r=[1,2]",
                     "r: id(r) IN [1, 2] (1); r: r.since = Int(2020) (1)"},
        PushdownCase{"MATCH (a {name: 'x', age: $p}) RETURN a",
                     "node a filter=And([PropertyEquals { key: \"name\", value: String(\"x\") }, PropertyEquals { key:"
                     " \"age\", value: Int(7) }])\nwhere -",
                     "a: a.name = String(\"x\") (0); a: a.age = Int(7) (0)"},
        PushdownCase{"MATCH (a:L {name: null}) RETURN a",
                     "node a\nwhere Binary { left: Property { alias: \"a\", key: \"name\" }, op: Eq, right: Null }",
                     ""},
        PushdownCase{"MATCH (b:L)-[{since: 2020}]->(c) RETURN b",
                     "node b\nnode c\nedge - filter=PropertyEquals { key: \"since\", value: Int(2020) }\nwhere -",
                     "<anonymous relationship>: <anonymous relationship>.since = Int(2020) (1)"},
        PushdownCase{"MATCH (b:L)-[r {since: b.year}]->(c) RETURN b",
                     "node b\nnode c\nedge r\nwhere Binary { left: Property { alias: \"r\", key: \"since\" }, op: Eq,"
                     " right: Property { alias: \"b\", key: \"year\" } }",
                     ""},
        // The node key in a pattern is the key lookup WHERE a.key = ... pushes, not a property.
        PushdownCase{"MATCH (a:P {key: 'k'}) RETURN a",
                     "node a key=NodeKeyQuery { label: \"P\", key: \"k\" }\nwhere -",
                     "a: a.key = \"k\" (0)"},
        PushdownCase{"MATCH (a {key: 'k'}) RETURN a",
                     "node a\nwhere Binary { left: NodeField { alias: \"a\", field: Key }, op: Eq, right: String(\"k\") }",
                     ""},
        PushdownCase{"MATCH (a:L)-[r]->(b) MATCH (a:M)-[s]->(c) RETURN a",
                     "node a\nnode b\nnode c\nedge r\nedge s\nwhere Binary { left: String(\"M\"), op: In, right: Function"
                     " { name: Labels, args: [Binding(\"a\")] } }",
                     ""}));

// A conjunct of a mandatory clause over a node first bound in an OPTIONAL MATCH stays residual:
// pushed into the optional group it would null-extend the row instead of dropping it.
TEST(GqlLowerPushdown, MandatoryConjunctOverOptionalNodeStaysResidual) {
  // The WHERE belongs to the second mandatory MATCH, but b was first bound by the OPTIONAL MATCH
  // before it, while c is new in the clause itself. One conjunct on each alias shows both outcomes
  // in a single statement.
  GqlReadTarget t = lower("MATCH (a:L) OPTIONAL MATCH (a)-[r]->(b) MATCH (a)-[s]->(c) WHERE b.x = 1 AND c.y = 2 RETURN a");
  const std::string summary = graph_row_summary(t);
  EXPECT_NE(summary.find("node c filter=PropertyEquals { key: \"y\", value: Int(2) }"), std::string::npos) << summary;
  // The newline directly after the alias matters: it shows that node b received no ids, key or
  // filter.
  EXPECT_NE(summary.find("node b\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("where Binary { left: Property { alias: \"b\", key: \"x\" }, op: Eq, right: Int(1) }"),
            std::string::npos)
      << summary;
  // Only the conjunct on c is noted, so the residual test on b is not reported as pushed.
  EXPECT_EQ(notes_of(t), "c: c.y = Int(2) (0)");
}

// Compares the whole display text, which holds the error code, the position and the message, so a
// change in any of the three fails the test. The options come last because few callers need them.
void expect_error(std::string_view stmt, const GqlParamMap& params, const std::string& display,
                  const GqlRequestOptions& options = {}) {
  try {
    lower(stmt, params, options);
    // Lowering without an error is a failure too. It is recorded without ending the test, so the
    // later expectations in the same test still run.
    ADD_FAILURE() << "lowered: " << stmt;
  } catch (const EngineError& e) {
    EXPECT_EQ(std::string(e.what()), display) << stmt;
  }
}

TEST(GqlLowerPushdown, OperandErrorsNameTheValueOperand) {
  // The position is that of `$s`, column 26, not of the property at column 19. A fault in a
  // parameter is reported as a parameter error that names it and says what was expected.
  expect_error("MATCH (a:L) WHERE a.x IN $s RETURN a", params_of({{"s", PropValue::string("x")}}),
               "GQL parameter error for $s at line 1, column 26 (expected list): parameter '$s' must be a list for IN");
  // The same fault in a literal is a semantic error with a code, because there is no parameter to
  // name. Compare the next case, where `$s` holds the same string 'x'.
  expect_error("MATCH (a:L) WHERE id(a) = 'x' RETURN a", {},
               "GQL semantic error ParameterTypeMismatch at line 1, column 27: node id must be a non-negative integer");
  expect_error("MATCH (a:L) WHERE id(a) = $s RETURN a", params_of({{"s", PropValue::string("x")}}),
               "GQL parameter error for $s at line 1, column 27 (expected compatible scalar): node id must be a "
               "non-negative integer");
  // Endpoint ids follow the node id rule but have their own message, so the text tells which kind
  // of id was wrong.
  expect_error("MATCH (a:L)-[r]->(b) WHERE r.to = true RETURN a", {},
               "GQL semantic error ParameterTypeMismatch at line 1, column 35: edge endpoint id must be a non-negative "
               "integer");
  // A list after `=` is refused as an id, although the same list after IN would be a valid
  // operand.
  expect_error("MATCH (a:L)-[r]->(b) WHERE id(r) = [1] RETURN a", {},
               "GQL semantic error ParameterTypeMismatch at line 1, column 36: edge id must be a non-negative integer");
}

// The WHERE expression of the first MATCH clause of a parsed statement.
struct ParsedWhere {
  // The statement travels with the expression so that nodes the copied root may still refer to
  // stay alive while a test uses `where`.
  GqlStatement statement;
  GqlExpr where;
};
ParsedWhere parse_where(std::string_view text) {
  GqlStatement st = parse_gql(text, GqlParseLimits{});
  const auto& q = std::get<GqlStatement::Query>(st.value).query;
  // The text must begin with a MATCH clause that has a WHERE. With another kind of first stage
  // std::get throws std::bad_variant_access. The root is copied out here, before the statement is
  // moved into the result.
  GqlExpr where = *std::get<GqlStage::MatchClauses>(q.body.stages[0].value).clauses[0].where;
  return {std::move(st), where};
}

TEST(GqlLowerPushdown, MissingParametersNameTheOperand) {
  const ParsedWhere in = parse_where("MATCH (a) WHERE a.x IN $m RETURN a");
  // This is a reference into the tree held by `in`, so `in` has to outlive its use.
  const auto& list = *std::get<GqlExpr::Binary>(in.where.node).right;
  try {
    // The operand is lowered alone with no parameters, which shows that the missing-parameter
    // check needs nothing from the surrounding statement.
    lower_in_list_predicate(list, {});
    ADD_FAILURE();
  } catch (const EngineError& e) {
    EXPECT_EQ(std::string(e.what()),
              "GQL parameter error for $m at line 1, column 24 (expected list): missing parameter '$m'");
  }
  // The parameter sits inside a list, and the error has to point at `$q` in column 27, not at the
  // bracket in column 23.
  const ParsedWhere eq = parse_where("MATCH (a) WHERE a.x = [1, $q] RETURN a");
  try {
    resolve_gql_literal_value(*std::get<GqlExpr::Binary>(eq.where.node).right, {});
    ADD_FAILURE();
  } catch (const EngineError& e) {
    EXPECT_EQ(std::string(e.what()),
              "GQL parameter error for $q at line 1, column 27 (expected GqlParamValue): missing parameter '$q'");
  }
  // {k: 1, k: 2} keeps the later value.
  const ParsedWhere map = parse_where("MATCH (a) WHERE a.x = {k: 1, k: 2} RETURN a");
  // Both sides are compared through their debug text, so a mismatch prints readable values. The
  // expected map is built with a single entry, k = 2.
  EXPECT_EQ(prop_value_debug(*resolve_gql_literal_value(*std::get<GqlExpr::Binary>(map.where.node).right, {})),
            prop_value_debug(PropValue::map([] {
              PropertyMap m;
              m.insert_or_assign("k", PropValue::integer(2));
              return m;
            }())));
}

// ---------------------------------------------------------------------------------------------
// Shape rule and graph-row target records.

struct ShapeCase {
  std::string statement;
  // True for a graph-row target, false for a pipeline target.
  bool graph_row;
};

class ShapeRule : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ShapeRule, PicksTheTarget) {
  const ShapeCase& c = GetParam();
  // Only the choice of target is checked here. What the two kinds of target contain is covered by
  // the graph-row and pipeline tests below.
  EXPECT_EQ(lower(c.statement).is_graph_row(), c.graph_row) << c.statement;
}

// MATCH and OPTIONAL MATCH followed by a plain RETURN stay a graph-row query, with or without
// ORDER BY. DISTINCT, WITH, UNION, CALL, an EXISTS predicate and an aggregate in RETURN each turn
// the statement into a pipeline. The rows add one of these at a time, so a failing row names the
// construct that moved.
INSTANTIATE_TEST_SUITE_P(Cases, ShapeRule,
                         ::testing::Values(ShapeCase{"MATCH (a:L) RETURN a", true},
                                           ShapeCase{"MATCH (a:L) OPTIONAL MATCH (a)-[r]->(b) RETURN a, b", true},
                                           ShapeCase{"MATCH (a:L) RETURN DISTINCT a", false},
                                           ShapeCase{"MATCH (a:L) WITH a RETURN a", false},
                                           ShapeCase{"MATCH (a:L) RETURN a UNION MATCH (a:M) RETURN a", false},
                                           ShapeCase{"MATCH (a:L) CALL { WITH a MATCH (a)-[]->(b) RETURN b } RETURN b",
                                                     false},
                                           ShapeCase{"MATCH (a:L) WHERE EXISTS { MATCH (a)-[]->() RETURN a } RETURN a",
                                                     false},
                                           ShapeCase{"MATCH (a:L) RETURN count(a)", false},
                                           ShapeCase{"MATCH (a:L) RETURN a ORDER BY a.x", true}));

TEST(GqlLowerGraphRow, QueryRecordTakesTheRequestLimits) {
  GqlRequestOptions o;
  // Zero limits are the edge case under test: the page limit, the binding budget and the page cap
  // must come out as 1, not 0.
  o.max_rows = 0;
  o.max_intermediate_bindings = 0;
  o.cursor = "tok";
  o.compact_rows = true;
  o.max_path_hops = 7;
  o.include_plan = true;
  // The statement has its own SKIP and LIMIT and does not mention $z, so the checks below can tell
  // what comes from the request, what is passed through and what is left for later.
  GqlReadTarget t = lower("MATCH (a:L)-[r]->(b) RETURN a, a.name AS n ORDER BY n DESC SKIP 2 LIMIT 3",
                          params_of({{"z", PropValue::integer(1)}}), o);
  const GraphRowQuery& q = t.graph_row()->query;
  // The page limit comes from max_rows = 0, raised to 1. The statement's LIMIT 3 plays no part
  // yet, because SKIP and LIMIT are still unevaluated expressions at this point.
  EXPECT_EQ(q.page.limit, 1U);
  EXPECT_EQ(q.page.cursor, std::optional<std::string>("tok"));
  EXPECT_EQ(q.options.max_intermediate_bindings, 1U);
  EXPECT_EQ(q.options.max_page_limit, 1U);
  EXPECT_EQ(q.options.max_path_hops, 7);
  EXPECT_TRUE(q.options.include_plan);
  EXPECT_TRUE(q.output.compact_rows);
  ASSERT_TRUE(q.return_items);
  std::string items;
  // The comma operator puts both appends in the loop body, so each item is followed by its
  // separator, the last one included.
  for (const GraphProjectItem& i : *q.return_items) append_graph_project_item_text(items, i), items += "; ";
  // A returned alias is projected as a full element under its own name, while a property takes the
  // AS name and the Auto projection.
  EXPECT_EQ(items,
            "GraphProjectItem { expr: Binding(\"a\"), alias: Some(\"a\"), projection: Element(Full) }; GraphProjectItem "
            "{ expr: Property { alias: \"a\", key: \"name\" }, alias: Some(\"n\"), projection: Auto }; ");
  EXPECT_TRUE(q.order_by.empty());  // statement execution lowers ORDER BY after resolving RETURN aliases
  // The order items stay on the target in GQL form until lower_gql_order_items and
  // attach_gql_target_expressions move them into the query.
  ASSERT_EQ(t.order_by.size(), 1U);
  EXPECT_TRUE(t.order_by[0].descending);
  EXPECT_TRUE(t.skip.has_value());
  EXPECT_TRUE(t.limit.has_value());
  // Parameters are copied into the query whether or not the statement uses them; $z is the one
  // entry here.
  EXPECT_EQ(q.params.size(), 1U);
}

TEST(GqlLowerGraphRow, FullScanWarningOnlyForUnanchoredPatterns) {
  GqlRequestOptions o;
  // The warning depends on this flag. The last check lowers an unanchored pattern without it and
  // gets neither a warning nor an error from lowering.
  o.allow_full_scan = true;
  const std::vector<std::string> warn = {"full scan explicitly allowed for unanchored graph pattern"};
  EXPECT_EQ(lower("MATCH (a) RETURN a", {}, o).warnings, warn);
  // A node label anchors the pattern, and so does a relationship type or a weight range in the
  // next two checks.
  EXPECT_TRUE(lower("MATCH (a:L) RETURN a", {}, o).warnings.empty());
  EXPECT_TRUE(lower("MATCH (a)-[r:T]->(b) RETURN a", {}, o).warnings.empty());
  EXPECT_TRUE(lower("MATCH (a)-[r]->(b) WHERE r.weight > 1 RETURN a", {}, o).warnings.empty());
  // A range on the ordinary property x is not an anchor, unlike the range on the built-in weight
  // field above, so the warning stays.
  EXPECT_EQ(lower("MATCH (a)-[r]->(b) WHERE r.x > 1 RETURN a", {}, o).warnings, warn);
  EXPECT_TRUE(lower("MATCH (a) RETURN a").warnings.empty());
}

TEST(GqlLowerGraphRow, PiecesAndFixedPaths) {
  // Lists the pieces of a statement, one per line, followed by the fixed path records if there are
  // some.
  const auto pieces = [](std::string_view stmt) {
    GqlReadTarget t = lower(stmt);
    std::string out;
    for (const GraphPatternPiece& p : t.graph_row()->query.pieces) {
      append_graph_pattern_piece_text(out, p);
      out += "\n";
    }
    // Fixed paths are not pieces, so they are read from the text of the whole target. The search
    // includes the leading blank and `fp + 1` drops it again. Everything to the end of the text is
    // taken, so this relies on the fixed paths being printed last.
    std::string text = gql_read_target_text(t);
    const size_t fp = text.find(" fixed_path: ");
    if (fp != std::string::npos) out += text.substr(fp + 1);
    return out;
  };
  EXPECT_EQ(pieces("MATCH (a:L)-[*1..3]->(b) RETURN b"),
            "VariableLength(GraphVariableLengthPattern { path_alias: None, edge_alias: None, from_alias: \"a\", "
            "to_alias: \"b\", direction: Outgoing, label_filter: [], filter: None, min_hops: 1, max_hops: 3 })\n");
  // A path over one relationship needs no fixed path record: it becomes a variable-length piece
  // with min_hops and max_hops of 1 that binds both p and r.
  EXPECT_EQ(pieces("MATCH p = (a:L)-[r]->(b) RETURN p"),
            "VariableLength(GraphVariableLengthPattern { path_alias: Some(\"p\"), edge_alias: Some(\"r\"), from_alias: "
            "\"a\", to_alias: \"b\", direction: Outgoing, label_filter: [], filter: None, min_hops: 1, max_hops: 1 })\n");
  // A path over a single node is the zero-hop form of the same piece, starting and ending at a.
  EXPECT_EQ(pieces("MATCH p = (a:L) RETURN p"),
            "VariableLength(GraphVariableLengthPattern { path_alias: Some(\"p\"), edge_alias: None, from_alias: \"a\", "
            "to_alias: \"a\", direction: Outgoing, label_filter: [], filter: None, min_hops: 0, max_hops: 0 })\n");
  // A lone node pattern yields no piece in a graph-row query. In a pipeline stage the same pattern
  // gets a zero-length piece, as the pipeline goldens show.
  EXPECT_EQ(pieces("MATCH (a:L) RETURN a"), "");
  // With two or more fixed edges the edges stay separate pieces and a record ties them to p. The
  // edge e is piece 0, so the path's edges are 1 and 2, and the path can be built after piece 2.
  EXPECT_EQ(pieces("MATCH (x:L)-[e]->(y) MATCH p = (a:L)-[r]->(b)<-[s]-(c) RETURN p"),
            "Edge(GraphEdgePattern { alias: Some(\"e\"), from_alias: \"x\", to_alias: \"y\", direction: Outgoing, "
            "label_filter: [], filter: None })\n"
            "Edge(GraphEdgePattern { alias: Some(\"r\"), from_alias: \"a\", to_alias: \"b\", direction: Outgoing, "
            "label_filter: [], filter: None })\n"
            "Edge(GraphEdgePattern { alias: Some(\"s\"), from_alias: \"b\", to_alias: \"c\", direction: Incoming, "
            "label_filter: [], filter: None })\n"
            "fixed_path: GraphFixedPath { scope: [], alias: \"p\", node_aliases: [\"a\", \"b\", \"c\"], edge_pieces: "
            "[1, 2], after_piece_index: 2 }");
  // Inside an optional group the indexes start over. The scope [1] selects the group, which is
  // piece 1 of the query, and [0, 1] count within that group.
  EXPECT_EQ(pieces("MATCH (x:L)-[e]->(y) OPTIONAL MATCH p = (x)-[r]->(b)-[s]->(c) WHERE b.v = 1 RETURN p"),
            "Edge(GraphEdgePattern { alias: Some(\"e\"), from_alias: \"x\", to_alias: \"y\", direction: Outgoing, "
            "label_filter: [], filter: None })\n"
            "Optional(GraphOptionalGroup { pieces: [Edge(GraphEdgePattern { alias: Some(\"r\"), from_alias: \"x\", "
            "to_alias: \"b\", direction: Outgoing, label_filter: [], filter: None }), Edge(GraphEdgePattern { alias: "
            "Some(\"s\"), from_alias: \"b\", to_alias: \"c\", direction: Outgoing, label_filter: [], filter: None })], "
            "where_: Some(Binary { left: Property { alias: \"b\", key: \"v\" }, op: Eq, right: Int(1) }) })\n"
            "fixed_path: GraphFixedPath { scope: [1], alias: \"p\", node_aliases: [\"x\", \"b\", \"c\"], edge_pieces: "
            "[0, 1], after_piece_index: 1 }");
  // Repeated aliases of an OPTIONAL MATCH come first in the group's predicate.
  GqlReadTarget t = lower("MATCH (a:L) OPTIONAL MATCH (a:M)-[r]->(b) WHERE b.v = 1 RETURN a");
  // The group is piece 1 and not 0: once an optional group follows, the mandatory node-only clause
  // takes up a piece of its own.
  const GraphOptionalGroup* g = t.graph_row()->query.pieces[1].optional();
  // The fatal form is needed because the next check dereferences the pointer.
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(graph_row_expr_text(*g->where_),
            "Binary { left: Binary { left: String(\"M\"), op: In, right: Function { name: Labels, args: "
            "[Binding(\"a\")] } }, op: And, right: Binary { left: Property { alias: \"b\", key: \"v\" }, op: Eq, right: "
            "Int(1) } }");
}


// ---------------------------------------------------------------------------------------------
// Pipeline targets.

std::string stages_summary(const std::vector<GraphPipelineStage>& stages) {
  // Prints a pipeline one stage after another and calls itself for the body of a CALL and for the
  // branches of a UNION. The End markers keep nested stages apart from those that follow.
  std::string out;
  for (const GraphPipelineStage& st : stages) {
    if (const auto* m = st.match()) {
      out += m->optional ? "[OptionalMatch]\n" : "[Match]\n";
      out += pattern_summary(m->nodes, m->pieces, m->where_);
      // The candidate predicate belongs to an OPTIONAL MATCH and is kept apart from the stage's
      // where, because it decides which matches count before a row is extended with nulls.
      if (m->optional_candidate_where) out += "\ncandidate " + graph_row_expr_text(*m->optional_candidate_where);
      out += "\n";
    } else if (const auto* p = st.project()) {
      out += p->kind == GraphProjectKind::With ? "[With" : "[Return";
      out += p->distinct ? " distinct]" : "]";
      // A star has no item list, so `[With] *` stands for passing the incoming columns on
      // unchanged.
      if (p->items.kind == GraphProjectItems::Kind::Star) {
        out += " *";
      } else {
        for (const GraphProjectItem& i : p->items.items) {
          out += " ";
          append_graph_project_item_text(out, i);
        }
      }
      if (p->where_) out += " where " + graph_row_expr_text(*p->where_);
      for (const GraphOrderItem& o : p->order_by) {
        out += " order ";
        append_graph_order_item_text(out, o);
      }
      if (p->skip) out += " skip " + graph_row_expr_text(*p->skip);
      if (p->limit) out += " limit " + graph_row_expr_text(*p->limit);
      out += "\n";
    } else if (const auto* c = st.call()) {
      out += "[Call imports=";
      for (const std::string& a : c->import_aliases) out += a + ",";
      // Both limits are printed because they can differ: with a request of max_rows = 0 the page
      // limit is 1 while max_rows stays 0.
      out += fmt::format(" page_limit={} max_rows={}]\n", c->query->page.limit, c->query->options.max_rows);
      out += stages_summary(c->query->stages);
      out += "[EndCall]\n";
    } else if (const auto* u = st.union_stage()) {
      out += u->all ? "[UnionAll]\n" : "[Union]\n";
      for (const GraphPipelineQuery& b : u->branches) out += "[Branch]\n" + stages_summary(b.stages);
      out += "[EndUnion]\n";
    } else {
      // Shortest-path stages are reduced to a marker, so no golden text here checks what they
      // contain.
      out += "[ShortestPath]\n";
    }
  }
  return out;
}

// Binds $p to 3 for each statement, since a statement using it could not be lowered without a
// value. The value does not show in the goldens, where the parameter stays `Param("p")`.
std::string pipeline_summary(std::string_view stmt, const GqlRequestOptions& options = {}) {
  GqlReadTarget t = lower(stmt, params_of({{"p", PropValue::integer(3)}}), options);
  if (t.pipeline() == nullptr) return "not a pipeline";
  return stages_summary(t.pipeline()->stages);
}

TEST(GqlLowerPipeline, WithChainsGetOwnMatchStages) {
  // The second MATCH lists node a again, because it is matched against the row coming out of WITH.
  // Its WHERE is pushed into its own pattern and does not reach back to the first stage.
  EXPECT_EQ(pipeline_summary("MATCH (a:L) WITH a MATCH (a)-[r]->(b) WHERE b.x = 1 RETURN b"),
            "[Match]\nnode a\nzero-length a\nwhere -\n"
            "[With] GraphProjectItem { expr: Binding(\"a\"), alias: Some(\"a\"), projection: Element(Full) }\n"
            "[Match]\nnode a\nnode b filter=PropertyEquals { key: \"x\", value: Int(1) }\nedge r\nwhere -\n"
            "[Return] GraphProjectItem { expr: Binding(\"b\"), alias: Some(\"b\"), projection: Element(Full) }\n");
  // WITH output aliases are what ORDER BY sees; the item itself reads the incoming alias.
  EXPECT_EQ(pipeline_summary("MATCH (a:L) WITH a.x AS x ORDER BY x DESC SKIP 1 LIMIT $p RETURN x"),
            "[Match]\nnode a\nzero-length a\nwhere -\n"
            "[With] GraphProjectItem { expr: Property { alias: \"a\", key: \"x\" }, alias: Some(\"x\"), projection: Auto "
            "} order GraphOrderItem { expr: Binding(\"x\"), direction: Desc } skip Int(1) limit Param(\"p\")\n"
            "[Return] GraphProjectItem { expr: Binding(\"x\"), alias: Some(\"x\"), projection: Auto }\n");
  // The alias a occurs twice in one pattern and still gives one node. Its second label becomes the
  // residual test `"M" IN labels(a)`. In count(*) the missing argument shows as `arg: None`.
  EXPECT_EQ(pipeline_summary("MATCH (a:L)-[]->(a:M) WITH a RETURN count(*) AS c"),
            "[Match]\nnode a\nedge -\nwhere Binary { left: String(\"M\"), op: In, right: Function { name: Labels, args: "
            "[Binding(\"a\")] } }\n"
            "[With] GraphProjectItem { expr: Binding(\"a\"), alias: Some(\"a\"), projection: Element(Full) }\n"
            "[Return] GraphProjectItem { expr: AggregateCall { function: Count, distinct: false, arg: None }, alias: "
            "Some(\"c\"), projection: Auto }\n");
}

TEST(GqlLowerPipeline, EdgeIdsComeBackIntoTheStageWhere) {
  // A pipeline stage has no side list for edge ids as a graph-row target has, so the ids return as
  // a predicate. They come back as UInt(1) and UInt(2), the id type, although the statement wrote
  // plain integers.
  EXPECT_EQ(pipeline_summary("MATCH (a:L)-[r]->(b) WHERE id(r) IN [1, 2] AND b.y > 2 RETURN DISTINCT r"),
            "[Match]\nnode a\nnode b filter=PropertyRange { key: \"y\", lower: Some(Excluded(Int(2))), upper: None }\n"
            "edge r\nwhere Binary { left: Function { name: Id, args: [Binding(\"r\")] }, op: In, right: List([UInt(1), "
            "UInt(2)]) }\n"
            "[Return distinct] GraphProjectItem { expr: Binding(\"r\"), alias: Some(\"r\"), projection: Element(Full) }\n");
  // A single id comes back as an equality, not as a list of one. It is appended after the
  // residual, so `a.z <> 1` now precedes it although the statement has the id test first.
  EXPECT_EQ(pipeline_summary("MATCH (a:L)-[r]->(b) WHERE id(r) = 1 AND a.z <> 1 RETURN DISTINCT r"),
            "[Match]\nnode a\nnode b\nedge r\nwhere Binary { left: Binary { left: Property { alias: \"a\", key: \"z\" }, "
            "op: Neq, right: Int(1) }, op: And, right: Binary { left: Function { name: Id, args: [Binding(\"r\")] }, op: "
            "Eq, right: UInt(1) } }\n"
            "[Return distinct] GraphProjectItem { expr: Binding(\"r\"), alias: Some(\"r\"), projection: Element(Full) }\n");
}

TEST(GqlLowerPipeline, ExistsConjunctsMoveToTheirOwnStage) {
  // The statement mixes a plain conjunct with an EXISTS one: the first is pushed into the node
  // pattern, and the second needs a subquery for each row and so has to run in a stage after the
  // match.
  const std::string mandatory =
      pipeline_summary("MATCH (a:L) WHERE a.x = 1 AND EXISTS { MATCH (a)-[]->(c) RETURN c } RETURN a");
  // Cuts the text before the added stage, so this check covers the match stage alone and shows
  // that its own where is empty.
  EXPECT_EQ(mandatory.substr(0, mandatory.find("[With] *")),
            "[Match]\nnode a filter=PropertyEquals { key: \"x\", value: Int(1) }\nzero-length a\nwhere -\n");
  EXPECT_NE(mandatory.find("[With] * where ExistsSubquery(GraphSubqueryStage { query: GraphPipelineQuery { stages: "),
            std::string::npos)
      << mandatory;
  // The subquery imports just the alias it shares with the outer query. c is bound inside it and
  // must not be listed.
  EXPECT_NE(mandatory.find("import_aliases: [\"a\"] })"), std::string::npos) << mandatory;
  // The subquery's final RETURN is capped at one row, and so is its page.
  EXPECT_NE(mandatory.find("limit: Some(UInt(1))"), std::string::npos) << mandatory;
  EXPECT_NE(mandatory.find("page: GraphPageRequest { skip: 0, limit: 1, cursor: None }"), std::string::npos);

  const std::string optional = pipeline_summary(
      "MATCH (a:L) OPTIONAL MATCH (a)-[r]->(b) WHERE a.x = 1 OR EXISTS { MATCH (b)-[]->() RETURN b LIMIT 5 } RETURN b");
  // A filter stage after an OPTIONAL MATCH would remove rows that have to survive with nulls, so
  // no such stage may appear here.
  EXPECT_EQ(optional.find("[With] *"), std::string::npos) << optional;
  // The OR can't be split, so the whole predicate becomes the candidate, including `a.x = 1`,
  // which alone would not need a subquery.
  EXPECT_NE(optional.find("[OptionalMatch]\nnode a\nnode b\nedge r\nwhere -\ncandidate Binary { left: Binary { left: "
                          "Property { alias: \"a\", key: \"x\" }, op: Eq, right: Int(1) }, op: Or, right: ExistsSubquery("),
            std::string::npos)
      << optional;
  // A subquery with its own LIMIT 5 keeps it instead of getting the cap of one.
  EXPECT_NE(optional.find("limit: Some(Int(5))"), std::string::npos) << optional;
}

TEST(GqlLowerPipeline, CallAndUnion) {
  GqlRequestOptions o;
  // Zero shows the difference between the two limits in the Call line: the page limit is raised to
  // 1 and max_rows is passed on as 0.
  o.max_rows = 0;
  // The leading `WITH a` of the subquery has two effects: it fills the import list, and it remains
  // as the first stage of the subquery.
  EXPECT_EQ(pipeline_summary("MATCH (a:L) CALL { WITH a MATCH (a)-[]->(b) RETURN b } RETURN a, b", o),
            "[Match]\nnode a\nzero-length a\nwhere -\n"
            "[Call imports=a, page_limit=1 max_rows=0]\n"
            "[With] GraphProjectItem { expr: Binding(\"a\"), alias: Some(\"a\"), projection: Element(Full) }\n"
            "[Match]\nnode a\nnode b\nedge -\nwhere -\n"
            "[Return] GraphProjectItem { expr: Binding(\"b\"), alias: Some(\"b\"), projection: Element(Full) }\n"
            "[EndCall]\n"
            "[Return] GraphProjectItem { expr: Binding(\"a\"), alias: Some(\"a\"), projection: Element(Full) } "
            "GraphProjectItem { expr: Binding(\"b\"), alias: Some(\"b\"), projection: Element(Full) }\n");
  // The whole statement becomes a single union stage, and each branch has its own match and return
  // stages. The branches share the output name x while reading different properties.
  EXPECT_EQ(pipeline_summary("MATCH (a:L) RETURN a.x AS x UNION ALL MATCH (b:M) RETURN b.y AS x"),
            "[UnionAll]\n[Branch]\n[Match]\nnode a\nzero-length a\nwhere -\n"
            "[Return] GraphProjectItem { expr: Property { alias: \"a\", key: \"x\" }, alias: Some(\"x\"), projection: Auto "
            "}\n[Branch]\n[Match]\nnode b\nzero-length b\nwhere -\n"
            "[Return] GraphProjectItem { expr: Property { alias: \"b\", key: \"y\" }, alias: Some(\"x\"), projection: Auto "
            "}\n[EndUnion]\n");
  // Side lists of the branches are concatenated in branch order; the pipeline keeps the request's cursor.
  o.cursor = "c1";
  // Each branch has a predicate that can be pushed, so the order of the notes shows the order in
  // which the branches were joined.
  GqlReadTarget t = lower("MATCH (a:L) WHERE a.x = 1 RETURN a UNION MATCH (a:M) WHERE a.y = 2 RETURN a", {}, o);
  EXPECT_EQ(notes_of(t), "a: a.x = Int(1) (0); a: a.y = Int(2) (0)");
  EXPECT_EQ(t.pipeline()->page.cursor, std::optional<std::string>("c1"));
  // The limits of the request apply to the outer pipeline of a union as well, again with 1 for the
  // page and 0 for max_rows.
  EXPECT_EQ(t.pipeline()->page.limit, 1U);
  EXPECT_EQ(t.pipeline()->options.max_rows, 0U);
}

TEST(GqlLowerPipeline, MatchingExpressionFindsAggregates) {
  // Looks at the last stage alone and dereferences it as a projection, so it fits statements that
  // end in RETURN without a UNION.
  const auto final_return = [](std::string_view stmt) {
    GqlReadTarget t = lower(stmt);
    return pipeline_has_matching_expression(*t.pipeline()->stages.back().project());
  };
  EXPECT_TRUE(final_return("MATCH (a:L) RETURN count(a) AS c"));
  // The aggregate occurs only in ORDER BY here, so a search limited to the returned items would
  // miss it.
  EXPECT_TRUE(final_return("MATCH (a:L) RETURN a.x AS x ORDER BY sum(a.y)"));
  // The aggregate is buried in a CASE branch, which makes the search go down into nested
  // expressions.
  EXPECT_TRUE(final_return("MATCH (a:L) RETURN CASE WHEN a.x = 1 THEN collect(a) END AS c"));
  // DISTINCT makes the statement a pipeline without an aggregate, so being a pipeline is not
  // enough for a match.
  EXPECT_FALSE(final_return("MATCH (a:L) RETURN DISTINCT a"));
}


// ---------------------------------------------------------------------------------------------
// ORDER BY of a graph-row target.

std::string order_texts(GqlReadTarget& t) {
  // Runs the two steps that fill in the order: the items are lowered from the statement kept in
  // the target, then attached to the query together with the paging. The target is changed in
  // place, which lets the caller inspect the page afterwards.
  std::vector<GqlOrderItem> items = lower_gql_order_items(*t.statement);
  // The paging fields are has_limit, limit and skip in that order, so this stands for SKIP 2 LIMIT
  // 4.
  attach_gql_target_expressions(t, items, GqlSkipLimit{true, 4, 2}, 10000, 65536);
  std::string out;
  for (const GraphOrderItem& o : t.graph_row()->query.order_by) {
    append_graph_order_item_text(out, o);
    out += "; ";
  }
  return out;
}

TEST(GqlLowerOrderBy, ReturnAliasesResolveAndScopeAliasesWin) {
  // Here n is both a pattern alias and the RETURN name of m. In ORDER BY `n.age` must read the
  // matched node n and not m, while `name` is no pattern alias and resolves to `n.name`.
  GqlReadTarget t = lower("MATCH (n:L)-[r]->(m) RETURN n.name AS name, m AS n ORDER BY name DESC, n.age");
  EXPECT_EQ(order_texts(t),
            "GraphOrderItem { expr: Property { alias: \"n\", key: \"name\" }, direction: Desc }; GraphOrderItem { expr: "
            "Property { alias: \"n\", key: \"age\" }, direction: Asc }; ");
  // The statement has no SKIP or LIMIT, so these values can come only from the paging that
  // order_texts attached.
  EXPECT_EQ(t.graph_row()->query.page.skip, 2U);
  EXPECT_EQ(t.graph_row()->query.page.limit, 4U);
  // A property of a RETURN alias is rewritten onto the node behind it: `m.name` becomes `n.name`.
  GqlReadTarget alias_of_alias = lower("MATCH (n:L) RETURN n AS m ORDER BY m.name");
  EXPECT_EQ(order_texts(alias_of_alias),
            "GraphOrderItem { expr: Property { alias: \"n\", key: \"name\" }, direction: Asc }; ");
  GqlReadTarget star = lower("MATCH (n:L) RETURN * ORDER BY n.x");
  EXPECT_EQ(order_texts(star), "GraphOrderItem { expr: Property { alias: \"n\", key: \"x\" }, direction: Asc }; ");
}

TEST(GqlLowerOrderBy, PageLimitAndCapsFollowTheEvaluatedLimit) {
  struct Case {
    GqlSkipLimit paging;
    // The remaining fields are the request's row limit and binding budget, then the three expected
    // results: page limit, page cap and ordering cap.
    uint64_t max_rows;
    uint64_t bindings;
    uint64_t limit;
    uint64_t page_cap;
    uint64_t order_cap;
  };
  // The page limit is the smaller of LIMIT and max_rows, but at least 1: LIMIT 500000 with 200000
  // rows gives 200000. The page cap equals the binding budget in these rows. The ordering cap is
  // skip + page limit + 1 once that passes 65536: 100000 + 10 + 1 = 100011 and 3 + 200000 + 1 =
  // 200004. The last row checks that the sum stops at UINT64_MAX instead of wrapping round to 7.
  for (const Case& c : {Case{{true, 0, 0}, 10000, 65536, 1, 65536, 65536},
                        Case{{false, 0, 100000}, 10, 65536, 10, 65536, 100011},
                        Case{{false, 0, 0}, 0, 65536, 1, 65536, 65536},
                        Case{{true, 500000, 3}, 200000, 300000, 200000, 300000, 200004},
                        Case{{true, 7, UINT64_MAX}, 10000, 65536, 7, 65536, UINT64_MAX}}) {
    GqlRequestOptions o;
    o.max_rows = c.max_rows;
    o.max_intermediate_bindings = c.bindings;
    GqlReadTarget t = lower("MATCH (n:L) RETURN n", {}, o);
    // The order list is empty on purpose: the caps follow from the paging and the request even
    // when nothing is sorted.
    attach_gql_target_expressions(t, {}, c.paging, c.max_rows, c.bindings);
    const GraphRowQuery& q = t.graph_row()->query;
    EXPECT_EQ(q.page.limit, c.limit);
    EXPECT_EQ(q.page.skip, c.paging.skip);
    EXPECT_EQ(q.options.max_page_limit, c.page_cap);
    EXPECT_EQ(q.options.max_order_materialization, c.order_cap);
    // The LIMIT as evaluated is kept beside the page limit. Without it, LIMIT 0 could not be told
    // from LIMIT 1, as both give a page limit of 1.
    EXPECT_EQ(t.graph_row()->evaluated_limit, c.paging.has_limit ? std::optional(c.paging.limit) : std::nullopt);
  }
  // DISTINCT makes this a pipeline target, and attaching to a target that has no graph-row query
  // must throw.
  GqlReadTarget p = lower("MATCH (n:L) RETURN DISTINCT n");
  EXPECT_THROW(attach_gql_target_expressions(p, {}, {}, 1, 1), EngineError);
}

// The statement-execution tail before any read: ORDER BY lowering, constant keys, SKIP / LIMIT.
struct TailCase {
  std::string statement;
  std::vector<std::pair<std::string, PropValue>> params;
  // Success and refusal share one string field, so a single comparison covers both outcomes.
  std::string expected;  // "skip=S limit=L|none" or the refusal's text
  // Last and with a default, so that the cases can leave it out. Only the OFFSET 7 case sets it,
  // to 6.
  uint64_t max_skip = 100000;
};

// Repeats the order of steps used for a statement: lower it, lower the ORDER BY items, check
// constant keys, then evaluate SKIP and LIMIT. The first step that throws decides the text, so a
// bad order key would hide a bad LIMIT.
std::string run_tail(const TailCase& c) {
  const GqlParamMap params = params_of(c.params);
  try {
    GqlReadTarget t = lower(c.statement, params);
    // These options reach only the paging step. Lowering above ran with the defaults, so max_skip
    // can't change its result.
    GqlRequestOptions options;
    options.max_skip = c.max_skip;
    const std::vector<GqlOrderItem> items = lower_gql_order_items(*t.statement);
    check_constant_order_keys(items, *t.statement, params);
    const GqlSkipLimit paging = evaluate_gql_skip_limit(*t.statement, params, options);
    return fmt::format("skip={} limit={}", paging.skip, paging.has_limit ? std::to_string(paging.limit) : "none");
  } catch (const EngineError& e) {
    return e.what();
  }
}

std::string refusal_at(std::string_view statement, std::string_view at, std::string_view message) {
  // The column is worked out from the first occurrence of `at`, so the marker must be long enough
  // to be found first at the intended place. Text that does not occur gives npos + 1 = 0, a column
  // that real errors do not have. Byte offsets equal columns here because the statements are one
  // line of ASCII.
  return fmt::format("GQL semantic error InvalidReturnExpression at line 1, column {}: {}", statement.find(at) + 1,
                     message);
}

class GqlLowerSkipLimit : public ::testing::TestWithParam<TailCase> {};

// The name states the rule: paging is settled from the statement, the parameters and the options
// alone, and run_tail has no graph to read from.
TEST_P(GqlLowerSkipLimit, EvaluatesOnceBeforeAnyRead) { EXPECT_EQ(run_tail(GetParam()), GetParam().expected); }

// The constants below are built from this one while the file's globals are initialized, which
// happens from top to bottom within one source file, so it has to stay first.
const std::string kM = "MATCH (n:L) RETURN n";
const std::string kNegLimit = kM + " LIMIT -1";
const std::string kFloatLimit = kM + " LIMIT 2.0";
const std::string kNullLimit = kM + " LIMIT null";
const std::string kStringLimit = kM + " LIMIT 'x'";
const std::string kParamLimit = kM + " LIMIT $l";
// Both clauses are at fault: SKIP depends on the row and LIMIT is a string. The expected text
// names SKIP, which fixes the order of evaluation.
const std::string kRowSkip = kM + " SKIP n.age LIMIT 'x'";
const std::string kAliasSkip = "MATCH (n:L) RETURN n.age AS k SKIP k";
const std::string kBigSkip = kM + " SKIP $s";
const std::string kOffset = kM + " OFFSET 7";
// The newline at the end gives refusal_at something unique to look for: `k\n` finds the k after
// LIMIT and not the two aliases before it.
const std::string kAmbiguous = "MATCH (n:L) RETURN n.a AS k, n.b AS k LIMIT k\n";
// The shared second half of the message, appended to the clause name in the cases below.
constexpr std::string_view kNotNonNegative = " must evaluate to a non-negative integer";

// Values are computed, not just read: with $a = 2 and $b = 3, `SKIP $a + $b` gives 5 and `LIMIT $a
// * 2` gives 4. The skip limit is inclusive, so 100000 passes and 100001 is refused. A float is
// refused even when it is whole, as 2.0 and $l = 3.0 show, and so are null, strings and negative
// numbers. An alias is followed to its expression, which is accepted when it is a constant such as
// `$k AS k`.
INSTANTIATE_TEST_SUITE_P(
    Cases, GqlLowerSkipLimit,
    ::testing::Values(
        TailCase{kM, {}, "skip=0 limit=none"}, TailCase{kM + " SKIP 0 LIMIT 0", {}, "skip=0 limit=0"},
        TailCase{kM + " OFFSET 5 LIMIT 3", {}, "skip=5 limit=3"},
        TailCase{kM + " SKIP $s LIMIT $l", {{"s", PropValue::integer(100000)}, {"l", PropValue::uinteger(7)}},
                 "skip=100000 limit=7"},
        TailCase{kM + " SKIP $a + $b LIMIT $a * 2", {{"a", PropValue::integer(2)}, {"b", PropValue::integer(3)}},
                 "skip=5 limit=4"},
        TailCase{kM + " LIMIT 9223372036854775807", {}, "skip=0 limit=9223372036854775807"},
        TailCase{"MATCH (n:L) RETURN n, $k AS k LIMIT k", {{"k", PropValue::integer(3)}}, "skip=0 limit=3"},
        TailCase{kBigSkip, {{"s", PropValue::integer(100001)}},
                 refusal_at(kBigSkip, "$s", "SKIP/OFFSET value 100001 exceeds max_skip=100000")},
        TailCase{kOffset, {}, refusal_at(kOffset, "7", "SKIP/OFFSET value 7 exceeds max_skip=6"), 6},
        TailCase{kNegLimit, {}, refusal_at(kNegLimit, "-1", std::string("LIMIT").append(kNotNonNegative))},
        TailCase{kFloatLimit, {}, refusal_at(kFloatLimit, "2.0", std::string("LIMIT").append(kNotNonNegative))},
        TailCase{kNullLimit, {}, refusal_at(kNullLimit, "null", std::string("LIMIT").append(kNotNonNegative))},
        TailCase{kStringLimit, {}, refusal_at(kStringLimit, "'x'", std::string("LIMIT").append(kNotNonNegative))},
        TailCase{kParamLimit, {{"l", PropValue::floating(3.0)}},
                 refusal_at(kParamLimit, "$l", std::string("LIMIT").append(kNotNonNegative))},
        TailCase{kParamLimit, {{"l", PropValue::integer(-3)}},
                 refusal_at(kParamLimit, "$l", std::string("LIMIT").append(kNotNonNegative))},
        // A failing SKIP hides the LIMIT's own fault.
        TailCase{kRowSkip, {}, refusal_at(kRowSkip, "n.age", "SKIP must be a row-independent non-negative integer")},
        // Through a RETURN alias the span is the aliased expression's.
        TailCase{kAliasSkip, {}, refusal_at(kAliasSkip, "n.age", "SKIP must be a row-independent non-negative integer")},
        TailCase{kAmbiguous, {},
                 refusal_at(kAmbiguous, "k\n", "return alias 'k' is ambiguous because multiple RETURN items use it")}));

class GqlLowerConstantOrderKeys : public ::testing::TestWithParam<TailCase> {};

TEST_P(GqlLowerConstantOrderKeys, EvaluatedOnceAndRefusedWhenUnorderable) {
  // Good keys leave the paging untouched, so an accepted case reads `skip=0 limit=none`, and a
  // refused one gives the ORDER BY message.
  EXPECT_EQ(run_tail(GetParam()), GetParam().expected);
}

// The row-dependent key `n.x` comes first, so the check has to pass over it and still test the
// constant `$p` after it.
const std::string kOrderParam = kM + " ORDER BY n.x, $p";
const std::string kOrderDivZero = kM + " ORDER BY 1 / 0";
// The parameter is reached through a RETURN alias. DESC makes the marker `k DESC` unique, so that
// refusal_at finds the k in ORDER BY.
const std::string kOrderAlias = "MATCH (n:L) RETURN n, $p AS k ORDER BY k DESC";
constexpr std::string_view kUnorderableText =
    "ORDER BY keys must be null or supported graph-row order atoms; lists, maps, and non-finite floats are not "
    "orderable";

// Supplies a map parameter, which needs a few statements to build and so can't be written inline
// in the table.
PropValue one_entry_map() {
  PropertyMap m;
  m.insert_or_assign("a", PropValue::integer(1));
  return PropValue::map(std::move(m));
}

// Null, strings and finite numbers can be ordered; a list, a map, infinity and NaN can't. For a
// key behind an alias the error points at the alias in ORDER BY, unlike SKIP, where it points at
// the aliased expression.
INSTANTIATE_TEST_SUITE_P(
    Cases, GqlLowerConstantOrderKeys,
    ::testing::Values(
        TailCase{kOrderParam, {{"p", PropValue::string("s")}}, "skip=0 limit=none"},
        TailCase{kOrderParam, {{"p", PropValue::null()}}, "skip=0 limit=none"},
        TailCase{kOrderParam, {{"p", PropValue::floating(1.5)}}, "skip=0 limit=none"},
        TailCase{kOrderParam, {{"p", PropValue::array({PropValue::integer(1)})}},
                 refusal_at(kOrderParam, "$p", kUnorderableText)},
        TailCase{kOrderParam, {{"p", one_entry_map()}}, refusal_at(kOrderParam, "$p", kUnorderableText)},
        TailCase{kOrderParam, {{"p", PropValue::floating(std::numeric_limits<double>::infinity())}},
                 refusal_at(kOrderParam, "$p", kUnorderableText)},
        TailCase{kOrderParam, {{"p", PropValue::floating(std::numeric_limits<double>::quiet_NaN())}},
                 refusal_at(kOrderParam, "$p", kUnorderableText)},
        // The evaluation's own error gives way to the ORDER BY message.
        TailCase{kOrderDivZero, {}, refusal_at(kOrderDivZero, "1 / 0", kUnorderableText)},
        TailCase{kOrderAlias, {{"p", PropValue::integer(1)}}, "skip=0 limit=none"},
        TailCase{kOrderAlias, {{"p", one_entry_map()}}, refusal_at(kOrderAlias, "k DESC", kUnorderableText)}));

TEST(GqlLowerOrderBy, RefusesAmbiguousAliasesAndUnorderableKeys) {
  const auto refusal = [](std::string_view stmt) -> std::string {
    // Lowering stands outside the try block, so an error thrown there fails the test instead of
    // passing for an ORDER BY refusal.
    GqlReadTarget t = lower(stmt);
    try {
      lower_gql_order_items(*t.statement);
    } catch (const EngineError& e) {
      return e.what();
    }
    return "lowered";
  };
  EXPECT_EQ(refusal("MATCH (n:L) RETURN n.a AS x, n.b AS x ORDER BY x"),
            "GQL semantic error InvalidReturnExpression at line 1, column 48: return alias 'x' is ambiguous because "
            "multiple RETURN items use it");
  // The doubled alias x is no fault by itself; it is refused once ORDER BY uses it.
  EXPECT_EQ(refusal("MATCH (n:L) RETURN n.a AS x, n.b AS x ORDER BY n.c"), "lowered");
  const auto unorderable_at = [](int column) {
    return fmt::format("GQL semantic error InvalidReturnExpression at line 1, column {}: ORDER BY keys must be null or "
                       "supported graph-row order atoms; lists, maps, and non-finite floats are not orderable",
                       column);
  };
  // Column 31 is where the sort key starts after `MATCH (n:L) RETURN n ORDER BY `, which the next
  // three statements have in common.
  const std::string unorderable = unorderable_at(31);
  EXPECT_EQ(refusal("MATCH (n:L) RETURN n ORDER BY [1, 2]"), unorderable);
  // The labels of a node are a list, so this key can be refused from its form, without evaluating
  // it. The property spelling `n.labels` below is treated the same way.
  EXPECT_EQ(refusal("MATCH (n:L) RETURN n ORDER BY LABELS(n)"), unorderable);
  EXPECT_EQ(refusal("MATCH (n:L) RETURN n ORDER BY n.labels"), unorderable);
  // The key is refused through its alias as well, and the column is that of k in ORDER BY, 43, not
  // that of `n.labels` at 20.
  EXPECT_EQ(refusal("MATCH (n:L) RETURN n.labels AS k ORDER BY k"), unorderable_at(43));
  // The rule is tied to node aliases: on the edge r the same name passes.
  EXPECT_EQ(refusal("MATCH (n:L)-[r]->(m) RETURN n ORDER BY r.labels"), "lowered");
}


// ---------------------------------------------------------------------------------------------
// What lowering builds is what the graph-row and pipeline IRs accept: each target passes the
// checks execution runs before it reads anything.

class TargetsValidate : public ::testing::TestWithParam<std::string> {};

TEST_P(TargetsValidate, AcceptedByTheIr) {
  // One parameter set for the whole list: $k serves the LIMIT case and $ids the edge id case.
  const GqlParamMap params = params_of({{"k", PropValue::integer(2)}, {"ids", PropValue::array({PropValue::uinteger(1)})}});
  GqlRequestOptions options;
  options.allow_full_scan = true;
  GqlReadTarget t = lower(GetParam(), params, options);
  if (const GqlGraphRowTarget* gr = t.graph_row()) {
    // Edge ids and fixed paths are handed over separately because they live in the target and not
    // in the query. Leaving them out would check less than the target contains.
    EXPECT_NO_THROW(lower_graph_row_query(gr->query, gr->edge_ids, std::nullopt, gr->fixed_paths, std::nullopt))
        << GetParam();
  } else {
    // The schema is empty because a top-level pipeline starts with no bindings from outside.
    EXPECT_NO_THROW(validate_graph_pipeline(*t.pipeline(), BindingSchema{}, 0)) << GetParam();
  }
}

// The statements cover what lowering adds by itself: residual predicates, fixed paths inside and
// outside an optional group, key lookups, stages for EXISTS, edge ids moved back into a where,
// aggregates, CALL and UNION. A new construct in lowering should get a line here, since the golden
// texts alone don't show that the IR accepts it.
INSTANTIATE_TEST_SUITE_P(
    Statements, TargetsValidate,
    ::testing::Values("MATCH (a:L)-[r:T]->(b) WHERE a.x > 1 AND id(r) IN $ids AND b.y <> 2 RETURN a, b.y AS y",
                      "MATCH p = (a:L)-[r]->(b)-[s]->(c) RETURN p, c",
                      "MATCH (a:L) OPTIONAL MATCH p = (a)-[r]->(b)-[s]->(c) WHERE c.z = 1 RETURN a, p",
                      "MATCH (a:L) OPTIONAL MATCH (a)-[*1..2]->(b) MATCH (a)-[e]->(c) WHERE b.v = 1 RETURN c",
                      "MATCH (a:P {key: 'k'}) RETURN a",
                      "MATCH (a:L) WITH a, a.x AS x WHERE x > 1 MATCH (a)-[r]->(b) RETURN b, x ORDER BY x LIMIT $k",
                      "MATCH (a:L)-[r]->(b) WHERE id(r) = 1 RETURN DISTINCT b",
                      "MATCH (a:L)-[r]->(b) RETURN a.g AS g, count(b) AS c, collect(DISTINCT b.x) AS xs",
                      "MATCH (a:L) WHERE EXISTS { MATCH (a)-[]->(c) WHERE c.q = 1 RETURN c } RETURN a",
                      "MATCH (a:L) OPTIONAL MATCH (a)-[r]->(b) WHERE EXISTS { MATCH (b)-[]->() RETURN b } RETURN b",
                      "MATCH (a:L) CALL { WITH a MATCH (a)-[]->(b) RETURN b } RETURN a, b",
                      "MATCH (a:L) RETURN a.x AS x UNION MATCH (b:M) RETURN b.x AS x"));


// ---------------------------------------------------------------------------------------------
// Projection plans of GQL expressions.

std::string plan_columns(std::string_view where_text, std::string* needs = nullptr) {
  // The aliases come from this table and not from the parsed statement, which merely carries the
  // expression. That is why the expressions may use m, r and p although the pattern binds n alone.
  GqlBindingMap table;
  for (const auto& [name, kind] : std::vector<std::pair<std::string, GqlAliasKind>>{
           {"n", GqlAliasKind::Node}, {"m", GqlAliasKind::Node}, {"r", GqlAliasKind::Edge}, {"p", GqlAliasKind::Path}}) {
    table.emplace(name, GqlAliasBinding{name, SourceSpan{}, true, kind});
  }
  const ParsedWhere w = parse_where(std::string("MATCH (n) WHERE ") + std::string(where_text) + " RETURN n");
  // The last argument renames n to col_n, so the tests can see in the column names and needs that
  // the renamed alias is used throughout.
  const GqlProjectionPlan plan = build_gql_projection_plan({w.where}, table, {{"n", "col_n"}});
  std::string out;
  for (size_t i = 0; i < plan.columns.size(); ++i) {
    // Prints kind, source name and index for each column. Sources run parallel to columns, and
    // at() throws if a column is missing from the index, so the lookup is checked along the way.
    out += fmt::format("{}:{}:{} ", static_cast<int>(plan.columns[i].kind), plan.sources[i].name, plan.column_index.at(plan.columns[i]));
  }
  if (needs != nullptr) {
    // The needs are appended to the caller's string, which therefore has to start out empty.
    for (const auto& [alias, need] : plan.needs.output.nodes) {
      *needs += fmt::format("node {} props={} key={} created_at={}; ", alias, need.props.keys.size(), need.key, need.created_at);
    }
    for (const auto& [alias, need] : plan.needs.output.edges) {
      *needs += fmt::format("edge {} props={} created_at={}; ", alias, need.props.keys.size(), need.created_at);
    }
  }
  return out;
}

TEST(GqlProjectionPlan, ColumnsAndNeeds) {
  // An expression made of parameters and literals reads nothing from the row, so it asks for no
  // column.
  EXPECT_EQ(plan_columns("$k + 1 = 2"), "");
  // Two uses of the same property share one column.
  EXPECT_EQ(plan_columns("n.name + n.name = 'x'"), "2:__gql_col_n_name:0 ");
  std::string needs;
  // Columns are ordered by kind and not by first use: `n.created_at` is written first but gets
  // index 2. `id(n)` and `n.id` share a column. `r.id` is an ordinary edge property, so it has a
  // different kind from the node ids. `p.length` and the unknown alias q add none.
  EXPECT_EQ(plan_columns("n.created_at = r.valid_to AND id(n) = ID(m) AND n.id = 1 AND type(r) = 'T' AND r.id = 2 "
                         "AND p.length = 1 AND q.x = 1",
                         &needs),
            "3:__gql_r_id:0 4:__gql_col_n_id:1 4:__gql_col_n_created_at:2 4:__gql_m_id:3 5:__gql_r_label:4 "
            "5:__gql_r_valid_to:5 ");
  // Ids, the type and valid_to raise no need. What remains is created_at on the renamed node and
  // the one edge property, id.
  EXPECT_EQ(needs, "node col_n props=0 key=false created_at=true; edge r props=1 created_at=false; ");
  EXPECT_TRUE(build_gql_projection_plan({}, {}, {}).columns.empty());
}

// ---------------------------------------------------------------------------------------------
// Refusals: exact code, message and span.

TEST(GqlLowerRefusals, PatternAndStatementShapes) {
  // Both endpoints are anonymous, which makes this a pure edge match. The same alternatives are
  // accepted further down, where the endpoints are named.
  expect_error("MATCH ()-[r:A|B]->() RETURN r", {},
               "unsupported GQL feature 'edge label alternatives' at line 1, column 9: relationship type alternatives "
               "on a pure edge match require graph-row pure-edge label-alternative support; tracked for a future "
               "graph-row pure-edge enhancement so self-loop semantics stay exact");
  // The type test is the second conjunct, yet the error points at column 24, where the whole WHERE
  // expression starts.
  expect_error("MATCH ()-[r]->() WHERE r.w > 1 AND TYPE(r) IN ['A', 'B'] RETURN r", {},
               "unsupported GQL feature 'edge label alternatives' at line 1, column 24: type(r) IN with multiple "
               "relationship labels on a pure edge match requires graph-row pure-edge label-alternative support; "
               "tracked for a future graph-row pure-edge enhancement so self-loop semantics stay exact");
  // Repeated names are merged before they are counted, so `['A', 'A']` is one type and is
  // accepted.
  EXPECT_TRUE(lower("MATCH ()-[r]->() WHERE type(r) IN ['A', 'A'] RETURN r").is_graph_row());
  EXPECT_TRUE(lower("MATCH (a)-[r:A|B]->(b) RETURN r").is_graph_row());
  // The count is taken from the parameter's value: a list of one type passes here, and the same
  // statement with two types is refused next.
  EXPECT_TRUE(lower("MATCH ()-[r]->() WHERE type(r) IN $t RETURN r", params_of({{"t", PropValue::array({PropValue::string("A")})}}))
                  .is_graph_row());
  expect_error("MATCH ()-[r]->() WHERE type(r) IN $t RETURN r",
               params_of({{"t", PropValue::array({PropValue::string("A"), PropValue::string("B")})}}),
               "unsupported GQL feature 'edge label alternatives' at line 1, column 24: type(r) IN with multiple "
               "relationship labels on a pure edge match requires graph-row pure-edge label-alternative support; "
               "tracked for a future graph-row pure-edge enhancement so self-loop semantics stay exact");
  // The value `b.year` varies by row, so it can't become a native filter, and the edge has no
  // alias through which a residual predicate could name it. With an alias the same constraint
  // lowers to a residual.
  expect_error("MATCH (b:L)-[{since: b.year}]->(c) RETURN b", {},
               "GQL semantic error InvalidPropertyAccess at line 1, column 15: anonymous relationship property "
               "constraints must lower to native filters");
  expect_error("MATCH p = (a:L)-[r]->(b)-[*1..2]->(c) RETURN p", {},
               "unsupported GQL feature 'path assignment' at line 1, column 7: path assignment across multiple "
               "relationship patterns with a variable-length segment is not supported; use one bounded relationship "
               "pattern for variable-length path assignment");
  // The same kind of path is accepted in a graph-row statement; the WITH is what makes it a
  // refusal here.
  expect_error("MATCH p = (a:L)-[r]->(b)-[s]->(c) WITH p RETURN p", {},
               "unsupported GQL feature 'path assignment in WITH pipelines' at line 1, column 7: path assignment over "
               "multiple fixed relationship patterns in WITH pipelines is deferred");
  expect_error("MATCH (a:L), (b:L) WITH a RETURN a", {},
               "unsupported GQL feature 'multiple MATCH patterns' at line 1, column 1: multiple comma-separated MATCH "
               "patterns are not supported");
  // The error points at column 59, the start of the third branch, since the first two agree with
  // each other.
  expect_error("MATCH (a:L) RETURN a UNION MATCH (a:M) RETURN a UNION ALL MATCH (a:N) RETURN a", {},
               "unsupported GQL feature 'mixed UNION modifiers' at line 1, column 59: mixing UNION and UNION ALL in one "
               "statement is not supported in this checkpoint");
}

TEST(GqlLowerRefusals, Limits) {
  GqlRequestOptions o;
  // The statement below also mixes UNION and UNION ALL. The expected error is the one about the
  // branch count, so that check has to come before the one on modifiers.
  o.max_union_branches = 2;
  expect_error("MATCH (a:L) RETURN a UNION MATCH (a:M) RETURN a UNION ALL MATCH (a:N) RETURN a", {},
               "invalid operation: GQL UNION has 3 branch(es), exceeding max_union_branches 2", o);
  // Two branches with a maximum of two are accepted: the limit is inclusive.
  EXPECT_NO_THROW(lower("MATCH (a:L) RETURN a UNION MATCH (a:M) RETURN a", {}, o));
  o.max_union_branches = 1;
  expect_error("MATCH (a:L) RETURN a UNION MATCH (a:M) RETURN a", {},
               "invalid operation: GQL UNION has 2 branch(es), exceeding max_union_branches 1", o);
  GqlRequestOptions d;
  // The outermost query is at depth 0, so a maximum of 0 forbids subqueries of both kinds, CALL
  // and EXISTS.
  d.max_subquery_depth = 0;
  expect_error("MATCH (a:L) CALL { WITH a MATCH (a)-[]->(b) RETURN b } RETURN b", {},
               "invalid operation: GQL subquery depth 1 exceeds max_subquery_depth 0", d);
  expect_error("MATCH (a:L) WHERE EXISTS { MATCH (a)-[]->() RETURN a } RETURN a", {},
               "invalid operation: GQL subquery depth 1 exceeds max_subquery_depth 0", d);
  d.max_subquery_depth = 1;
  EXPECT_NO_THROW(lower("MATCH (a:L) WHERE EXISTS { MATCH (a)-[]->() RETURN a } RETURN a", {}, d));
  // The inner EXISTS is at depth 2. The count follows nesting and not the number of subqueries.
  expect_error(
      "MATCH (a:L) WHERE EXISTS { MATCH (a)-[]->(b) WHERE EXISTS { MATCH (b)-[]->() RETURN b } RETURN a } RETURN a",
      {}, "invalid operation: GQL subquery depth 2 exceeds max_subquery_depth 1", d);
}

TEST(GqlLowerRefusals, Expressions) {
  // The error points at the property name in column 35 and not at the path alias in column 33.
  expect_error("MATCH p = (a:L)-[r]->(b) RETURN p.nodes", {},
               "GQL semantic error InvalidPropertyAccess at line 1, column 35: unsupported path property 'nodes'");
  // Both arguments are valid path aliases, so the number of arguments is the one thing wrong.
  expect_error("MATCH p = (a:L)-[r]->(b) RETURN node_ids(p, p)", {},
               "GQL semantic error InvalidReturnExpression at line 1, column 33: function 'node_ids' expects exactly one "
               "argument");
}

// ---------------------------------------------------------------------------------------------
// Expression lowering.

GraphRowExpr lower_where_expr(std::string_view text, const GqlAliasKinds& kinds) {
  // The kinds given by the caller decide how an alias is read; the patterns of the statement play
  // no part in this step.
  const ParsedWhere w = parse_where(text);
  return lower_gql_expression(w.where, kinds);
}

TEST(GqlLowerExpressions, FieldsFunctionsAndLiterals) {
  // There is an alias of each kind used below. q is left out on purpose, so the tests also show
  // how an unknown alias is lowered.
  const GqlAliasKinds kinds = {{"n", GqlAliasKind::Node}, {"r", GqlAliasKind::Edge}, {"p", GqlAliasKind::Path},
                               {"x", GqlAliasKind::Scalar}};
  const auto t = [&](std::string_view where) {
    return graph_row_expr_text(lower_where_expr(std::string("MATCH (n) WHERE ") + std::string(where) + " RETURN n", kinds));
  };
  // `id` is a built-in field on a node but an ordinary property on an edge, where the id is read
  // with `id(r)`.
  EXPECT_EQ(t("n.id = r.id"), "Binary { left: NodeField { alias: \"n\", field: Id }, op: Eq, right: Property { alias: \"r\", key: \"id\" } }");
  EXPECT_EQ(t("r.label = p.length"),
            "Binary { left: Property { alias: \"r\", key: \"label\" }, op: Eq, right: PathField { alias: \"p\", field: Length } }");
  // A scalar alias may hold a map, so a property on it becomes a map lookup. The unknown alias q
  // falls back to a property access.
  EXPECT_EQ(t("x.anything = q.b"),
            "Binary { left: MapEntry { expr: Binding(\"x\"), key: \"anything\" }, op: Eq, right: Property { alias: "
            "\"q\", key: \"b\" } }");
  // Function names are recognized in any case, here COALESCE and Size.
  EXPECT_EQ(t("COALESCE(n.a, 1) = Size(x)"),
            "Binary { left: Function { name: Coalesce, args: [Property { alias: \"n\", key: \"a\" }, Int(1)] }, op: Eq, "
            "right: Function { name: Size, args: [Binding(\"x\")] } }");
  // `NODE_IDS(p)` is not kept as a function but becomes a field of the path. The map literal comes
  // out sorted by key, and the later `b: 3` replaces `b: 1`.
  EXPECT_EQ(t("NODE_IDS(p) = {b: 1, a: 2, b: 3}"),
            "Binary { left: PathField { alias: \"p\", field: NodeIds }, op: Eq, right: Map({\"a\": Int(2), \"b\": Int(3)}) }");
  EXPECT_EQ(t("-x <> 1 + 2"),
            "Binary { left: Unary { op: Neg, expr: Binding(\"x\") }, op: Neq, right: Binary { left: Int(1), op: Add, "
            "right: Int(2) } }");
  EXPECT_EQ(t("NOT (x IS NOT NULL)"), "Unary { op: Not, expr: IsNotNull(Binding(\"x\")) }");
}

TEST(GqlLowerExpressions, RefusalsInOrder) {
  const GqlAliasKinds kinds = {{"n", GqlAliasKind::Node}};
  const auto refusal = [&](std::string_view stmt) -> std::string {
    try {
      lower_where_expr(stmt, kinds);
    } catch (const EngineError& e) {
      return e.what();
    }
    return "lowered";
  };
  // `n.address` is itself a property and not an alias, so the second access has nothing it could
  // be bound to.
  EXPECT_EQ(refusal("MATCH (n) WHERE n.address.city = 1 RETURN n"),
            "GQL semantic error InvalidPropertyAccess at line 1, column 17: graph-row lowering supports property access "
            "only on bound aliases");
  // This entry point lowers a lone expression, and EXISTS is accepted only where a pipeline stage
  // evaluates predicates.
  EXPECT_EQ(refusal("MATCH (n) WHERE EXISTS { MATCH (n)-[]->() RETURN n } RETURN n"),
            "GQL semantic error InvalidReturnExpression at line 1, column 17: EXISTS subqueries are supported only in "
            "graph pipeline predicate execution");
  // The error points at the argument in column 26 and repeats the function name as it was written.
  EXPECT_EQ(refusal("MATCH (n) WHERE EDGE_IDS(n.x) = 1 RETURN n"),
            "GQL semantic error InvalidReturnExpression at line 1, column 26: function 'EDGE_IDS' expects a path alias "
            "argument");
  // The parser refuses unknown names itself; a tree built by hand reaches the function table,
  // which is consulted before the arguments (here an EXISTS) are looked at.
  ParsedWhere w = parse_where("MATCH (n) WHERE size(EXISTS { MATCH (n)-[]->() RETURN n }) = 1 RETURN n");
  auto& call = std::get<GqlExpr::FunctionCall>(std::get<GqlExpr::Binary>(w.where.node).left->node);
  // Replaces the name in the parsed tree through a reference, so `w.where` now holds the call that
  // the parser would have refused.
  call.name.name = "toLower";
  try {
    lower_gql_expression(w.where, kinds);
    ADD_FAILURE();
  } catch (const EngineError& e) {
    EXPECT_EQ(std::string(e.what()),
              "GQL semantic error InvalidReturnExpression at line 1, column 17: unsupported GQL scalar function");
  }
}

// `m.a` on a scalar alias reads the entry of the map the alias holds and is null for any other
// value: lowered, bound and evaluated against a row; and lowered so inside pipeline stages.
TEST(GqlLowerExpressions, ScalarAliasPropertyReadsTheMapEntry) {
  const GqlAliasKinds kinds = {{"m", GqlAliasKind::Scalar}};
  const GraphRowExpr lowered = lower_where_expr("MATCH (n) WHERE m.a = 1 RETURN n", kinds);
  BindingSchema schema;
  // The schema has a single scalar slot, which makes it slot 0 in the rows built below.
  schema.add_slot(BindingSlotKind::Scalar, "m", "m", true);
  const GraphParamMap no_params;
  // Child 0 is the left operand of `m.a = 1`, so the property access is evaluated alone and the
  // result is its value, not a truth value.
  const BoundGraphRowExpr bound = bind_graph_row_expr(lowered.children.at(0), schema, &no_params);
  const auto read_with = [&](GraphExprValue v) {
    // A new row for each value, so nothing is carried over between the checks.
    BindingRow row(schema.counts());
    bind_scalar_slot(row.scalars, 0, std::move(v));
    return row_value_text(project_id_value(eval_row_expression(bound, row.view())));
  };
  ExprMap with_a;
  with_a.insert_or_assign("a", GraphExprValue::integer(1));
  ExprMap without_a;
  without_a.insert_or_assign("b", GraphExprValue::integer(2));
  EXPECT_EQ(read_with(GraphExprValue::map(std::move(with_a))), "Int(1)");
  EXPECT_EQ(read_with(GraphExprValue::map(std::move(without_a))), "Null");
  // An integer has no entries and must give null, not an error. The same holds for a string, even
  // one equal to the key, and for null itself.
  EXPECT_EQ(read_with(GraphExprValue::integer(1)), "Null");
  EXPECT_EQ(read_with(GraphExprValue::string("a")), "Null");
  EXPECT_EQ(read_with(GraphExprValue{}), "Null");

  // m holds a map and k the number 3, yet both get the same lookup: the kind of the alias decides,
  // not the value that could be known here.
  GqlReadTarget t = lower("MATCH (n:L) WITH {a: n.x} AS m, 3 AS k WHERE m.a > 1 RETURN m.a AS a, k.z AS z");
  ASSERT_NE(t.pipeline(), nullptr);
  const std::string text = pipeline_query_text(*t.pipeline());
  EXPECT_NE(text.find("MapEntry { expr: Binding(\"m\"), key: \"a\" }"), std::string::npos) << text;
  EXPECT_NE(text.find("MapEntry { expr: Binding(\"k\"), key: \"z\" }"), std::string::npos) << text;
  // Makes sure that no plain property access on m is left beside the map lookup found above.
  EXPECT_EQ(text.find("Property { alias: \"m\""), std::string::npos) << text;
  EXPECT_NO_THROW(validate_graph_pipeline(*t.pipeline(), BindingSchema{}, 0));
}

// A tree built by hand past the parser's bounds is refused, not recursed into without end.
TEST(GqlLowerExpressions, DeepHandBuiltTreeIsRefused) {
  GqlArena arena;
  GqlExpr e;
  e.node = GqlExpr::Variable{"x"};
  // Wraps the variable in 200000 NOT nodes from the inside out. Using a loop keeps the
  // construction itself from recursing.
  for (int i = 0; i < 200000; ++i) {
    GqlExpr next;
    // The current root is copied into the arena and the new node refers to that copy, so the arena
    // must outlive the tree.
    next.node = GqlExpr::Unary{GqlUnaryOp::Not, GqlBox<GqlExpr>(arena.make<GqlExpr>(e))};
    e = next;
  }
  try {
    lower_gql_expression(e, {});
    ADD_FAILURE();
  } catch (const EngineError& err) {
    EXPECT_EQ(std::string(err.what()), "invalid operation: GQL lowering nesting exceeds the maximum depth of 512");
  }
  // Statements at the parser's own nesting limits lower on an engine-sized stack.
  GqlRequestOptions wide;
  // The statements below nest 380 to 390 levels, just under this bound, so the parser accepts them
  // and lowering has to cope with the depth.
  wide.max_ast_depth = 400;
  // Raised well above the 60 nested EXISTS below, so that this limit does not end the test early.
  wide.max_subquery_depth = 1000;
  std::string nots = "MATCH (a:L) WHERE ";
  for (int i = 0; i < 390; ++i) nots += "NOT ";
  nots += "a.x = 1 RETURN a";
  std::string ands = "MATCH (a:L) WHERE a.x = 0";
  // The conditions are joined without parentheses, so depth comes from the chain of ANDs itself
  // and not from visible nesting.
  for (int i = 0; i < 380; ++i) ands += " AND a.x = " + std::to_string(i);
  ands += " RETURN a";
  std::string lists = "MATCH (a:L) WHERE a.x IN " + std::string(390, '[') + "1" + std::string(390, ']') + " RETURN a";
  std::string exists = "MATCH (a:L) WHERE ";
  // Opens 60 subqueries inside one another. The loop after the innermost condition closes them
  // with one RETURN each, so the two counts must stay equal.
  for (int i = 0; i < 60; ++i) exists += "EXISTS { MATCH (a)-[]->() WHERE ";
  exists += "a.x = 1";
  for (int i = 0; i < 60; ++i) exists += " RETURN a }";
  exists += " RETURN a";
  for (const std::string& stmt : {nots, ands, lists, exists}) {
    // Lowering runs inside the small stack, so recursion that needs too much of it for each level
    // shows up here.
    run_with_stack(kSmallStackBytes, [&] { EXPECT_NO_THROW(lower(stmt, {}, wide)); });
  }
  // The guard resets: a normal expression lowers afterwards.
  EXPECT_NO_THROW(lower("MATCH (a:L) WHERE NOT a.x = 1 RETURN a"));
}

}  // namespace
}  // namespace quarvelle
