/*
 * Runs GQL read statements through parsing and semantic analysis and checks either the refusal,
 * with its kind, code, message and source span, or what an accepted statement records. Refusals
 * are table rows fed to one parameterised test, while accepted statements are inspected stage by
 * stage in tests of their own. Whole statements go through analyse(), which supplies a fixed
 * parameter map. Stages are then read by index, which relies on adjacent plain MATCH clauses
 * sharing one stage. A few tests call the analysis functions directly, with given bindings or
 * hand-built trees.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gql/parser.h"
#include "gql_sema/expression_check.h"
#include "gql_sema/read_analysis.h"
#include "gql_sema_test_support.h"

namespace quarvelle {
namespace {

using test_support::SemaRefusal;

// GoogleTest accepts only letters, digits and underscores in parameter names, while the case names
// are phrases with spaces, so they go through sema_case_name first.
std::string CaseName(const testing::TestParamInfo<SemaRefusal>& info) {
  return test_support::sema_case_name(info.param.name);
}
using K = EngineErrorKind;
using C = GqlSemanticCode;

// Supplies an integer, a string and a null. The null entry matters: $z counts as supplied although
// its value is null, whereas $nope has no entry and is refused as missing.
GqlParamMap params_pq() {
  GqlParamMap p;
  p.emplace("p", PropValue::integer(1));
  p.emplace("q", PropValue::string("x"));
  p.emplace("z", PropValue::null());
  return p;
}

// Parses with default options and analyses in one step. An exception from either step reaches the
// caller, so refusal cases have to check the error kind and not merely that something was thrown.
GqlReadAnalysis analyse(const std::string& text, const GqlParamMap& params = params_pq()) {
  return analyze_gql_read_statement(parse_gql(text, {}), params);
}

// Keeps column order and repeats, so comparisons against it also check the order of the output.
std::vector<std::string> column_names(const std::vector<GqlOutputColumn>& cols) {
  std::vector<std::string> out;
  for (const GqlOutputColumn& c : cols) out.push_back(c.name);
  return out;
}

// Expects the last stage to be a projection; std::get throws for another stage type. The reference
// points into the analysis passed in, so callers keep that in a named variable while they use the
// result.
const GqlCheckedProjection& final_return(const GqlReadAnalysis& a) {
  return std::get<GqlCheckedProjection>(a.query.stages.back());
}

// Refusals, in the order the checks run: alias binding, shortest-path endpoints, expressions,
// projections, UNION and CALL.
class ReadRefusal : public testing::TestWithParam<SemaRefusal> {};

// The text after the message is the source the error span must cover, and the optional number
// picks its occurrence, counting from 0. In MATCH (n) RETURN type(n), the row gives "n" and 1, so
// the span must be the n inside type() and not the one in the pattern.
TEST_P(ReadRefusal, FailsWithCodeMessageAndSpan) {
  const SemaRefusal& c = GetParam();
  // Analysis is wrapped in a lambda so that it runs inside expect_refusal, where the exception can
  // be caught and compared.
  test_support::expect_refusal(c, [&] { analyse(c.text); });
}

// Binding pattern aliases: reserved names, duplicates, one kind per name, relationship aliases on single hops.
const SemaRefusal kAliasBinding[] = {
    {"reserved node alias", "MATCH (__node) RETURN 1", K::GqlSemantic, C::DuplicateAlias, "",
     "'__node' is reserved for internal GQL projection", "__node"},
    {"bare reserved prefix", "MATCH (__qv_) RETURN 1", K::GqlSemantic, C::DuplicateAlias, "",
     "'__qv_' is reserved for internal GQL projection", "__qv_"},
    {"reserved before duplicate", "MATCH (__gql_x)-[__gql_x]->(b) RETURN 1", K::GqlSemantic, C::DuplicateAlias, "",
     "'__gql_x' is reserved for internal GQL projection", "__gql_x"},
    {"relationship alias meets node", "MATCH (a)-[a]->(b) RETURN 1", K::GqlSemantic, C::DuplicateAlias, "",
     "duplicate alias 'a'", "a", 1},
    {"path alias meets node", "MATCH (p)-->(q) MATCH p = (x)-->(y) RETURN 1", K::GqlSemantic, C::DuplicateAlias, "",
     "duplicate alias 'p'", "p", 1},
    {"node alias meets path", "MATCH p = (a)-->(b) MATCH (p) RETURN 1", K::GqlSemantic, C::DuplicateAlias, "",
     "alias 'p' is already bound as Path", "p", 1},
    {"node alias meets scalar", "MATCH (a) WITH a.x AS x MATCH (x) RETURN 1", K::GqlSemantic, C::DuplicateAlias, "",
     "alias 'x' is already bound as Scalar", "x", 2},
    {"relationship alias on 1..2", "MATCH (a)-[r*1..2]->(b) RETURN 1", K::GqlUnsupported, std::nullopt,
     "multi-hop relationship-list aliases",
     "relationship aliases on variable-length patterns are supported only for exactly 1..1; return the path alias "
     "and inspect edge_ids instead",
     "r"},
    {"relationship alias on *2", "MATCH (a)-[r*2]->(b) RETURN 1", K::GqlUnsupported, std::nullopt,
     "multi-hop relationship-list aliases",
     "relationship aliases on variable-length patterns are supported only for exactly 1..1; return the path alias "
     "and inspect edge_ids instead",
     "r"},
};

// Shortest-path endpoints: bound node aliases only.
const SemaRefusal kShortestPathEndpoints[] = {
    {"endpoint with label", "MATCH (a) MATCH (b) MATCH p = shortestPath((a:Person)-[*1..3]->(b)) RETURN p",
     K::GqlUnsupported, std::nullopt, "shortest-path endpoint lookups",
     "shortest-path endpoints must be bound node aliases; bind label/key endpoints in an earlier MATCH", "(a:Person)"},
    {"endpoint bound as edge", "MATCH (a)-[rel]->(b) MATCH p = shortestPath((a)-[*1..3]->(rel)) RETURN p",
     K::GqlSemantic, C::InvalidReturnExpression, "", "shortest-path endpoint 'rel' must be a node alias", "rel", 1},
    {"endpoint unbound", "MATCH (a) MATCH p = shortestPath((a)-[*1..3]->(zz)) RETURN p", K::GqlSemantic,
     C::UnknownVariable, "", "shortest-path endpoint 'zz' must be bound before shortest-path MATCH", "zz"},
    {"endpoint scan", "MATCH (a) MATCH p = shortestPath((a)-[*1..3]->()) RETURN p", K::GqlUnsupported, std::nullopt,
     "shortest-path endpoint scan",
     "shortest-path endpoints must be bound node aliases; broad endpoint scans are not supported", "()"},
    {"shortest path alias taken", "MATCH (a) MATCH (b) MATCH a = shortestPath((a)-[*1..3]->(b)) RETURN 1",
     K::GqlSemantic, C::DuplicateAlias, "", "duplicate alias 'a'", "a", 1},
};

// Expressions: variables, parameters, path properties, function rules, aggregate and EXISTS placement.
const SemaRefusal kExpressions[] = {
    {"missing parameter", "MATCH (a) RETURN $nope", K::GqlParameter, std::nullopt, "nope",
     "missing parameter '$nope'", "$nope"},
    {"unknown variable", "MATCH (a) RETURN b", K::GqlSemantic, C::UnknownVariable, "", "unknown variable 'b'", "b"},
    {"path property", "MATCH p = (a)-->(b) RETURN p.nodes", K::GqlSemantic, C::InvalidPropertyAccess, "",
     "unsupported path property 'nodes'", "nodes"},
    {"substring arity", "MATCH (s) RETURN substring(s.x)", K::GqlSemantic, C::InvalidReturnExpression, "",
     "function 'substring' expects two or three arguments", "substring"},
    {"scalar arity as written", "MATCH (a) RETURN ABS(a.x, 1)", K::GqlSemantic, C::InvalidReturnExpression, "",
     "function 'ABS' expects exactly one argument", "ABS"},
    {"graph function arity", "MATCH (n) RETURN ID(n, n)", K::GqlSemantic, C::InvalidReturnExpression, "",
     "function 'ID' expects exactly one argument", "ID"},
    {"graph function argument", "MATCH (n) RETURN id(n.x)", K::GqlSemantic, C::InvalidReturnExpression, "",
     "function 'id' expects a bound alias argument", "n.x"},
    {"graph function unknown argument", "MATCH (n) RETURN labels(m)", K::GqlSemantic, C::UnknownVariable, "",
     "unknown variable 'm'", "m"},
    {"type of node", "MATCH (n) RETURN type(n)", K::GqlSemantic, C::InvalidReturnExpression, "",
     "type() expects an edge alias", "n", 1},
    {"labels of edge", "MATCH ()-[r]->() RETURN labels(r)", K::GqlSemantic, C::InvalidReturnExpression, "",
     "labels() expects a node alias", "r", 1},
    {"id of path", "MATCH p = (a)-->(b) RETURN id(p)", K::GqlSemantic, C::InvalidReturnExpression, "",
     "id() expects a node or edge alias", "p", 1},
    {"path function of node", "MATCH (a) RETURN Length(a)", K::GqlSemantic, C::InvalidReturnExpression, "",
     "Length() expects a path alias", "a", 1},
    {"aggregate in MATCH WHERE", "MATCH (x) WHERE count(x) > 1 RETURN x", K::GqlSemantic, C::InvalidReturnExpression,
     "", "aggregate calls are only valid in WITH/RETURN projections and projection ORDER BY", "count"},
    {"aggregate in pattern property", "MATCH (a {x: count(a)}) RETURN a", K::GqlSemantic, C::InvalidReturnExpression,
     "", "aggregate calls are only valid in WITH/RETURN projections and projection ORDER BY", "count"},
    {"aggregate in SKIP", "MATCH (a) RETURN a SKIP count(a)", K::GqlSemantic, C::InvalidReturnExpression, "",
     "aggregate calls are only valid in WITH/RETURN projections and projection ORDER BY", "count"},
    {"nested aggregate", "MATCH (x) RETURN count(sum(x.v))", K::GqlSemantic, C::InvalidReturnExpression, "",
     "nested aggregate calls are not supported", "sum"},
    {"EXISTS as item", "MATCH (a) RETURN EXISTS { MATCH (a)-->(b) RETURN b }", K::GqlSemantic,
     C::InvalidReturnExpression, "", "EXISTS subqueries are supported only in predicate positions",
     "EXISTS { MATCH (a)-->(b) RETURN b }"},
    {"EXISTS body error passes through", "MATCH (a) WHERE EXISTS { MATCH (a)-->(b) RETURN zz } RETURN a",
     K::GqlSemantic, C::UnknownVariable, "", "unknown variable 'zz'", "zz"},
};

// Projections: output names, WITH scopes, `*` with aggregates.
const SemaRefusal kProjections[] = {
    {"reserved AS alias", "MATCH (a) WITH a AS __gql_x RETURN 1", K::GqlSemantic, C::DuplicateAlias, "",
     "'__gql_x' is reserved for internal GQL projection", "__gql_x"},
    {"WITH item without AS", "MATCH (a) WITH a.name RETURN 1", K::GqlSemantic, C::InvalidReturnExpression, "",
     "non-variable WITH projections require an explicit AS alias", "a.name"},
    {"WITH output twice", "MATCH (a) WITH a, a RETURN a", K::GqlSemantic, C::DuplicateAlias, "",
     "duplicate projection alias 'a'", "a", 2},
    {"WITH alias twice", "MATCH (a) WITH a AS b, a.x AS b RETURN b", K::GqlSemantic, C::DuplicateAlias, "",
     "duplicate projection alias 'b'", "b", 1},
    {"star with aggregate item", "MATCH (a)-->(b) WITH *, count(b) AS c RETURN c", K::GqlSemantic,
     C::InvalidReturnExpression, "", "* projections cannot be mixed with aggregate calls", "WITH *, count(b) AS c"},
    {"star with aggregate order", "MATCH (a)-->(b) RETURN * ORDER BY count(a)", K::GqlSemantic,
     C::InvalidReturnExpression, "", "* projections cannot be mixed with aggregate calls",
     "RETURN * ORDER BY count(a)"},
    {"WITH replaces bindings", "MATCH (a) WITH a AS x RETURN a", K::GqlSemantic, C::UnknownVariable, "",
     "unknown variable 'a'", "a", 2},
    {"WITH ORDER BY sees only outputs", "MATCH (a) WITH a.x AS k ORDER BY a.y RETURN k", K::GqlSemantic,
     C::UnknownVariable, "", "unknown variable 'a'", "a", 2},
    {"derived name is no extra name", "MATCH (a) RETURN a.x ORDER BY x", K::GqlSemantic, C::UnknownVariable, "",
     "unknown variable 'x'", "x", 1},
};

// UNION branch columns and CALL outputs.
const SemaRefusal kUnionAndCall[] = {
    {"UNION column order", "MATCH (a)-->(b) RETURN a, b UNION MATCH (a)-->(b) RETURN b, a", K::GqlSemantic,
     C::InvalidReturnExpression, "", R"(UNION branch columns ["b", "a"] do not match ["a", "b"])",
     "MATCH (a)-->(b) RETURN b, a"},
    {"UNION column count", "MATCH (a) RETURN a UNION ALL MATCH (a) RETURN a, a.x", K::GqlSemantic,
     C::InvalidReturnExpression, "", "UNION branch returns 2 column(s), expected 1", "MATCH (a) RETURN a, a.x"},
    {"UNION branch sees no other branch", "MATCH (a) RETURN a UNION MATCH (b) RETURN a", K::GqlSemantic,
     C::UnknownVariable, "", "unknown variable 'a'", "a", 2},
    {"CALL output collides", "MATCH (a) CALL { MATCH (x) RETURN x AS a } RETURN a", K::GqlSemantic, C::DuplicateAlias,
     "", "CALL subquery output 'a' collides with an outer alias", "a", 1},
    {"CALL outputs one name twice", "CALL { MATCH (x) RETURN x AS k, x.v AS k } RETURN k", K::GqlSemantic,
     C::DuplicateAlias, "", "duplicate alias 'k'", "k", 1},
};


// The reserved-name check wins over the duplicate check: __gql_x used for both node and
// relationship is reported as reserved, at its first use. A node alias may be repeated as a node,
// but not reused for a path, scalar or relationship. Relationship aliases on variable-length
// patterns are refused for 1..2 and *2, as unsupported rather than as semantic errors.
INSTANTIATE_TEST_SUITE_P(AliasBinding, ReadRefusal, testing::ValuesIn(kAliasBinding), CaseName);
// Two kinds of refusal are kept apart. An endpoint with a label, or an empty one, is a
// GqlUnsupported form, while an unbound name or an edge alias is a GqlSemantic error about that
// name.
INSTANTIATE_TEST_SUITE_P(ShortestPathEndpoints, ReadRefusal, testing::ValuesIn(kShortestPathEndpoints), CaseName);
// Messages repeat the function name as it was written, so ABS and Length keep their case although
// matching ignores it. Wrong arity points at the function name, a wrong argument at the argument.
// For nested aggregates the span is the inner call, here sum inside count.
INSTANTIATE_TEST_SUITE_P(Expressions, ReadRefusal, testing::ValuesIn(kExpressions), CaseName);
// WITH closes the old scope: after WITH a AS x the name a is unknown, and the ORDER BY of a WITH
// already sees only its outputs. A column named by default, such as a.x, adds no name x for ORDER
// BY. Errors about mixing * with aggregates span the whole projection clause.
INSTANTIATE_TEST_SUITE_P(Projections, ReadRefusal, testing::ValuesIn(kProjections), CaseName);
// UNION branches must agree in column count, names and order, so a, b against b, a is refused
// although the sets are equal. CALL outputs join the outer scope, which is why they may neither
// repeat an outer alias nor each other.
INSTANTIATE_TEST_SUITE_P(UnionAndCall, ReadRefusal, testing::ValuesIn(kUnionAndCall), CaseName);

TEST(ReadAnalysis, ColumnsCarryKindsAndDefaultNames) {
  const GqlReadAnalysis node = analyse("MATCH (a) RETURN a");
  ASSERT_EQ(final_return(node).columns.size(), 1u);
  EXPECT_EQ(final_return(node).columns[0].kind, GqlAliasKind::Node);

  // Pins the default name of each expression form when AS is absent. Floats are normalised, so 1.0
  // gives 1 and 2.5e1 gives 25; strings lose their quotes; and an operator expression such as n +
  // 1 becomes plain expr.
  const GqlReadAnalysis named = analyse(
      "MATCH (n)-[r]->(m) RETURN 1.0, 2.5e1, 0.5, 'x', count(*), count(DISTINCT n), coalesce(n.x, 0), n + 1, null, "
      "true, $p, [1], {a: 1}, r, n.x AS k");
  EXPECT_EQ(column_names(final_return(named).columns),
            (std::vector<std::string>{"1", "25", "0.5", "x", "count(*)", "count(DISTINCT n)", "coalesce(n.x, 0)",
                                      "expr", "null", "true", "$p", "list", "map", "r", "k"}));
  // Indexes 13 and 14 are the last two of the fifteen columns. A bare alias keeps its graph kind,
  // while a property read yields a scalar.
  EXPECT_EQ(final_return(named).columns[13].kind, GqlAliasKind::Edge);
  EXPECT_EQ(final_return(named).columns[14].kind, GqlAliasKind::Scalar);
}

// Floats are written in positional notation at either end of the scale, without an exponent. Whole
// values drop the fraction, so 2.0 gives 2 and -2.5e3 gives -2500.
TEST(ReadAnalysis, FormatsFloatsPositionally) {
  EXPECT_EQ(format_gql_float(2.0), "2");
  EXPECT_EQ(format_gql_float(1e20), "100000000000000000000");
  EXPECT_EQ(format_gql_float(1.5e-7), "0.00000015");
  EXPECT_EQ(format_gql_float(123.25), "123.25");
  EXPECT_EQ(format_gql_float(-2.5e3), "-2500");
}

// The path alias p comes first because it is written before its pattern. The second mention of b
// adds nothing, and the anonymous node between b and c is left out, which yields p, a, r, b, s, c.
TEST(ReadAnalysis, StarListsUserAliasesInWrittenOrder) {
  const GqlReadAnalysis a = analyse("MATCH p = (a)-[r]->(b) MATCH (b)-->()<-[s]-(c) RETURN *");
  const auto& names = std::get<GqlProjectionOutputs::Names>(a.return_outputs.value).names;
  // The same list must appear in three places: the recorded return outputs, the columns of the
  // final stage and alias_names.
  EXPECT_EQ(names, (std::vector<std::string>{"p", "a", "r", "b", "s", "c"}));
  EXPECT_EQ(column_names(final_return(a).columns), names);
  EXPECT_EQ(a.alias_names, names);
  // The anonymous node is bound, hidden.
  ASSERT_TRUE(a.bindings.contains("__gql_anon_node_0"));
  EXPECT_FALSE(a.bindings.at("__gql_anon_node_0").visible);

  // A leading * of WITH expands into items before the explicit ones.
  const GqlReadAnalysis w = analyse("MATCH (a)-->(b) WITH *, a.x AS x RETURN *");
  // Stage 0 is the MATCH, so the WITH is at index 1. The star contributes a and b, and the
  // explicit item adds x after them.
  const auto& with = std::get<GqlCheckedProjection>(w.query.stages[1]);
  EXPECT_EQ(column_names(with.columns), (std::vector<std::string>{"a", "b", "x"}));
  EXPECT_EQ(return_output_names(with.outputs), (std::vector<std::string>{"a", "b", "x"}));
}

// Numbering runs on across clauses: the first MATCH takes 0 and 1 for its two empty nodes, and the
// second takes 2.
TEST(ReadAnalysis, HiddenNamesCountOnAndSkipInheritedOnes) {
  const GqlReadAnalysis a = analyse("MATCH ()-->() MATCH () CALL { MATCH ()-->(x) RETURN x } RETURN x");
  for (const char* n : {"__gql_anon_node_0", "__gql_anon_node_1", "__gql_anon_node_2"}) {
    EXPECT_TRUE(a.bindings.contains(n)) << n;
  }
  EXPECT_EQ(a.alias_names, (std::vector<std::string>{"x"}));
  // The subquery scope starts its counter at 0 and skips the three names it inherits.
  const auto& call = std::get<GqlCheckedCall>(a.query.stages[1]);
  // The two outer MATCH clauses form stage 0, which puts the CALL at index 1. The first node of
  // its body is the empty one.
  const auto& inner = std::get<GqlCheckedMatchStage>(call.subquery->query.stages[0]);
  EXPECT_EQ(inner.matches[0].paths[0].nodes[0].binding_name, "__gql_anon_node_3");
  // After a WITH the hidden bindings are gone, so a subquery may take the low numbers again.
  const GqlReadAnalysis w = analyse("MATCH ()-->(a) WITH a CALL { MATCH () RETURN 1 AS one } RETURN one");
  // MATCH, WITH and CALL are separate stages here, so the CALL is at index 2.
  const auto& call2 = std::get<GqlCheckedCall>(w.query.stages[2]);
  const auto& inner2 = std::get<GqlCheckedMatchStage>(call2.subquery->query.stages[0]);
  EXPECT_EQ(inner2.matches[0].paths[0].nodes[0].binding_name, "__gql_anon_node_0");
}

// These statements sit just inside the limits that the refusal tables test from outside.
// Relationship aliases are allowed for *1 and 1..1, and __qv and __gqlx pass because they lack the
// underscore that completes a reserved prefix. A pattern property may name a node written later in
// the same pattern, as in {x: b.y}. The ORDER BY of a RETURN may use output names, earlier
// bindings and aggregates.
TEST(ReadAnalysis, AcceptedBindings) {
  for (const char* text : {
           "MATCH (a)-->(b)-->(a) RETURN a",
           "MATCH (a) MATCH (a)-->(b) RETURN b",
           "MATCH (a)-[r*1..1]->(b) RETURN type(r)",
           "MATCH (a)-[r*1]->(b) RETURN r",
           "MATCH p = (a)-[*1..3]->(b) RETURN length(p), p.length, p.node_ids, p.edge_ids",
           "MATCH (__qv)-->(__gqlx) RETURN __qv, __gqlx",
           "MATCH (a {x: b.y})-->(b) RETURN a",
           "MATCH (a) WHERE NOT EXISTS { MATCH (a)-->(b) RETURN b } OR a.x = 1 RETURN a",
           "MATCH (a) WITH a WHERE EXISTS { MATCH (a)-->(b) RETURN b } RETURN a",
           "MATCH (a) WITH a.name AS n RETURN n",
           "MATCH (a) RETURN a.x AS k ORDER BY k, a.y, count(a)",
           "MATCH (a) RETURN ID(a), Labels(a), UPPER(a.name), substring(a.s, 1), substring(a.s, 1, 2), coalesce(a.x)",
           "MATCH (a) RETURN a UNION MATCH (a) RETURN a",
           "CALL { MATCH (n) RETURN n } MATCH (n)-->(m) RETURN m",
           "MATCH (a) MATCH (b) MATCH p = shortestPath((a)-[*1..3]->(b)) RETURN p",
       }) {
    EXPECT_NO_THROW(analyse(text)) << text;
  }
}

// Start and end follow the written order even when the arrow points left: a stays the start, and
// the reversal is recorded as Incoming. The range *2..4 gives min_hops 2 and max_hops 4.
TEST(ReadAnalysis, ShortestPathStageRecordsEndpoints) {
  const GqlReadAnalysis a = analyse("MATCH (a) MATCH (b) MATCH path1 = allShortestPaths((a)<-[:T*2..4]-(b)) RETURN 1");
  // The two plain MATCH clauses share stage 0, and the shortest-path MATCH gets a stage of its
  // own.
  const auto& sp = std::get<GqlCheckedShortestPath>(a.query.stages[1]);
  EXPECT_EQ(sp.path_alias, "path1");
  EXPECT_EQ(sp.start_alias, "a");
  EXPECT_EQ(sp.end_alias, "b");
  EXPECT_EQ(sp.min_hops, 2);
  EXPECT_EQ(sp.max_hops, 4);
  EXPECT_TRUE(sp.all_shortest);
  EXPECT_EQ(sp.direction, GqlDirection::Incoming);
  ASSERT_EQ(sp.relationship_types.size(), 1u);
  EXPECT_EQ(sp.relationship_types[0].name, "T");
  // The alias is also bound as a Path, so later clauses can refer to it.
  EXPECT_EQ(a.bindings.at("path1").kind, GqlAliasKind::Path);
}

// Imports are listed in the order the outer query bound them, not in the order the body uses them.
// In the first case the body names c before a, yet the result is a, c, and the unused b is absent.
// Names the body binds itself are not imports.
TEST(ReadAnalysis, SubqueryImportsFollowOuterBindingOrder) {
  struct Case {
    const char* text;
    std::vector<std::string> imports;
  };
  const Case cases[] = {
      {"MATCH (a), (b), (c) CALL { MATCH (c)-->(x) WHERE x.v = a.v RETURN x } RETURN x", {"a", "c"}},
      {"MATCH (a) CALL { MATCH (x) RETURN x } RETURN x", {}},
      {"MATCH (a) CALL { MATCH (y)-->(z) RETURN z.v AS v } RETURN v", {}},
      // A reference inside an EXISTS nested in the subquery counts.
      {"MATCH (a), (b) CALL { MATCH (x) WHERE EXISTS { MATCH (x)-->(b) RETURN 1 } RETURN x } RETURN x", {"b"}},
      // A hidden binding that the body names comes after the listed ones.
      {"MATCH (a)-->() CALL { MATCH (x) WHERE x.k = __gql_anon_node_0.k RETURN x } RETURN x",
       {"__gql_anon_node_0"}},
  };
  for (const Case& c : cases) {
    const GqlReadAnalysis a = analyse(c.text);
    // Comma-separated patterns stay in one MATCH stage, so the CALL is at index 1 in all of these
    // cases.
    const auto& call = std::get<GqlCheckedCall>(a.query.stages[1]);
    EXPECT_EQ(call.subquery->import_aliases, c.imports) << c.text;
  }
}

// Lowering hands an EXISTS body over with the enclosing aliases as names and bindings.
TEST(ReadAnalysis, SubqueryAgainstGivenNamesAndBindings) {
  // The references taken below point into this statement, and its arena is passed on to the
  // analysis, so it has to stay alive for the whole test.
  const GqlStatement st = parse_gql("MATCH (a) WHERE EXISTS { MATCH (b)-->()-->(a) RETURN b } RETURN a", {});
  const auto& where = *std::get<GqlStage::MatchClauses>(std::get<GqlStatement::Query>(st.value).query.body.stages[0].value)
                           .clauses[0]
                           .where;
  // The body is taken directly from the WHERE expression of the first clause, which allows it to
  // be analysed apart from its enclosing statement.
  const GqlQueryBody& body = *std::get<GqlExpr::Exists>(where.node).subquery;
  // Here b is given as a scalar, which must clash with the node pattern (b) in the body. The
  // hidden node is in the map but not in the name list passed to the calls below.
  GqlBindingMap outer{{"a", GqlAliasBinding{"a", SourceSpan{}, true, GqlAliasKind::Node}},
                      {"b", GqlAliasBinding{"b", SourceSpan{}, true, GqlAliasKind::Scalar}},
                      {"__gql_anon_node_0", GqlAliasBinding{"__gql_anon_node_0", SourceSpan{}, false, GqlAliasKind::Node}}};
  try {
    // Positions refer to the full statement: column 33, counted from 1, is the b in the inner
    // MATCH (b).
    analyze_gql_subquery(body, {"b", "a"}, outer, GqlParamMap{}, *st.arena);
    ADD_FAILURE();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.display(), "GQL semantic error DuplicateAlias at line 1, column 33: alias 'b' is already bound as Scalar");
  }
  // Once the outer b is gone, the body is free to bind b as a new node, and only a remains to be
  // imported.
  outer.erase("b");
  const GqlSubqueryAnalysis sub = analyze_gql_subquery(body, {"a"}, outer, GqlParamMap{}, *st.arena);
  EXPECT_EQ(sub.import_aliases, (std::vector<std::string>{"a"}));
  const auto& match = std::get<GqlCheckedMatchStage>(sub.query.stages[0]);
  // The middle node of the path is the unnamed one. It skips number 0 because that name exists in
  // the given bindings, even though it was not among the listed names.
  EXPECT_EQ(match.matches[0].paths[0].nodes[1].binding_name, "__gql_anon_node_1");
}

// A column keeps its graph kind only if the branches agree: a node merged with a property gives
// Scalar, while two nodes give Node.
TEST(ReadAnalysis, UnionBranchKindsMergeIntoSubqueryColumns) {
  const GqlReadAnalysis mixed =
      analyse("CALL { MATCH (n) RETURN n AS v UNION MATCH (m) RETURN m.x AS v } RETURN v");
  const auto& call = std::get<GqlCheckedCall>(mixed.query.stages[0]);
  ASSERT_EQ(call.subquery->columns.size(), 1u);
  EXPECT_EQ(call.subquery->columns[0].kind, GqlAliasKind::Scalar);
  EXPECT_EQ(mixed.bindings.at("v").kind, GqlAliasKind::Scalar);

  // The merged kind has consequences for later clauses. A CALL output of kind Node can be matched
  // again as (v), whereas one that is a scalar makes the same MATCH fail.
  const GqlReadAnalysis nodes = analyse("CALL { MATCH (n) RETURN n AS v UNION MATCH (m) RETURN m AS v } MATCH (v) RETURN v");
  EXPECT_EQ(nodes.bindings.at("v").kind, GqlAliasKind::Node);
  EXPECT_THROW(analyse("CALL { MATCH (n) RETURN n.x AS v } MATCH (v) RETURN v"), EngineError);
}

// direct_matches holds one entry per MATCH clause when the statement consists of nothing but plain
// matches and a RETURN. DISTINCT, WITH, UNION and a shortest path each leave it empty.
TEST(ReadAnalysis, DirectFormOnlyForPlainMatchThenReturn) {
  const GqlReadAnalysis direct = analyse("MATCH (a)-[r]->(b) MATCH (b)-->(c) RETURN a, c");
  ASSERT_EQ(direct.direct_matches.size(), 2u);
  EXPECT_EQ(direct.direct_matches[0].paths[0].relationships[0].alias, "r");
  for (const char* text : {"MATCH (a) RETURN DISTINCT a", "MATCH (a) WITH a RETURN a",
                           "MATCH (a) RETURN a UNION MATCH (a) RETURN a",
                           "MATCH (a) MATCH p = shortestPath((a)-[*1..2]->(a)) RETURN p"}) {
    EXPECT_TRUE(analyse(text).direct_matches.empty()) << text;
  }
}

// The text uses p, z, q and p again, but the names come back sorted and without the repeat: p, q,
// z. Parameters inside the EXISTS body count too.
TEST(ReadAnalysis, ParametersRecordedOnceWithFirstSpan) {
  const std::string text =
      "MATCH (a) WHERE a.x = $p AND EXISTS { MATCH (a)-->(b) WHERE b.v = $z RETURN b } RETURN $q, $p";
  const GqlReadAnalysis a = analyse(text);
  EXPECT_EQ(a.referenced_params, (std::vector<std::string>{"p", "q", "z"}));
  // find() returns the first occurrence, so this requires the span of $p in WHERE and not the
  // later one in RETURN. The length 2 includes the dollar sign.
  EXPECT_EQ(a.param_spans.at("p"), SourceSpan::locate(text, text.find("$p"), 2));
  EXPECT_EQ(a.param_spans.at("z"), SourceSpan::locate(text, text.find("$z"), 2));
  // UNION branches and CALL bodies add theirs.
  const GqlReadAnalysis u = analyse("MATCH (a) RETURN a UNION MATCH (a) WHERE a.v = $z RETURN a");
  EXPECT_EQ(u.referenced_params, (std::vector<std::string>{"z"}));
  const GqlReadAnalysis c = analyse("CALL { MATCH (x) WHERE x.v = $q RETURN x } RETURN x");
  EXPECT_EQ(c.referenced_params, (std::vector<std::string>{"q"}));
}

// An empty stage list gives InvalidOperation rather than a semantic error, and the message
// concerns the shape of the pipeline, not a place in the text.
TEST(ReadAnalysis, MissingReturnIsAShapeError) {
  try {
    terminal_return_columns({});
    ADD_FAILURE();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), K::InvalidOperation);
    EXPECT_EQ(e.message(), "GQL read pipeline must end in RETURN");
  }
}

// A tree deeper than any the parser makes is refused instead of recursing without bound.
TEST(ReadAnalysis, HandMadeDeepTreeIsRefused) {
  // Child nodes live in the arena and the tree points to them, so it is declared first and
  // outlives the expression.
  GqlArena arena;
  GqlExpr e{GqlExpr::Node(std::in_place_type<GqlExpr::Variable>, GqlExpr::Variable{"a"}), SourceSpan{}};
  for (int i = 0; i < 100000; ++i) {
    // Each pass stores the current root in the arena and wraps it in another NOT. The loop builds
    // the tree without recursion and ends 100000 levels deep, far beyond the limit of 512.
    GqlExpr* child = arena.make<GqlExpr>(e);
    e = GqlExpr{GqlExpr::Node(std::in_place_type<GqlExpr::Unary>, GqlExpr::Unary{GqlUnaryOp::Not, GqlBox<GqlExpr>(child)}),
                SourceSpan{}};
  }
  GqlParamMap params;
  GqlAliasScope scope(params, arena);
  // With a bound, the innermost variable would resolve, so depth is the one reason left for a
  // refusal.
  bind_gql_alias(scope, "a", SourceSpan{}, GqlAliasKind::Node);
  try {
    check_gql_expression(scope, e, GqlExprPosition{});
    ADD_FAILURE();
  } catch (const EngineError& err) {
    EXPECT_EQ(err.kind(), K::InvalidOperation);
    EXPECT_EQ(err.message(), "GQL statement nesting exceeds the supported depth of 512");
  }
  // The search for aggregates walks the tree by itself, without a scope, and has to stop at deep
  // nesting too.
  EXPECT_THROW(expression_contains_aggregate(e), EngineError);

  // CALL bodies nested without an expression between them are bounded as well.
  GqlProjection ret;
  // The innermost body is a lone RETURN *. Each pass below wraps the body so far in a CALL
  // followed by the same RETURN, so there is no expression whose depth check could stop the
  // descent.
  ret.is_return = true;
  ret.items.value = GqlProjectionItems::Star{SourceSpan{}};
  GqlQueryBody body;
  body.stages.push_back(arena, GqlStage{ret});
  for (int i = 0; i < 100000; ++i) {
    GqlQueryBody outer;
    outer.stages.push_back(arena, GqlStage{GqlCallSubquery{GqlBox<GqlQueryBody>(arena.make<GqlQueryBody>(body)), {}}});
    outer.stages.push_back(arena, GqlStage{ret});
    body = outer;
  }
  try {
    // This overload works on an existing scope. It must report the same limit and wording as the
    // expression check above.
    analyze_gql_subquery(body, scope);
    ADD_FAILURE();
  } catch (const EngineError& err) {
    EXPECT_EQ(err.message(), "GQL statement nesting exceeds the supported depth of 512");
  }
  // The guard unwound: a shallow statement still analyses.
  EXPECT_NO_THROW(analyse("MATCH (a) WHERE EXISTS { MATCH (a)-->(b) RETURN b } RETURN a"));
}

}  // namespace
}  // namespace quarvelle
