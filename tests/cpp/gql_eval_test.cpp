// The read-statement GQL evaluator: value conversions, number order and equality, the dispatch
// with its refusals and spans, operators and three-valued logic through the graph-row core, CASE,
// scalar functions and laziness.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gql_eval/gql_eval.h"
#include "gql_eval_support.h"
#include "small_stack.h"

namespace quarvelle {
namespace {

using test_support::EvalCase;
using test_support::ok;
using test_support::ParsedExpr;
using test_support::row_error;
using test_support::sem;

// A node with label P and key "k" plus the id, so id 1 gives "k1". Everything else stays unset, so
// two calls with one id give nodes that compare equal until a test changes a field on one of them.
GqlNodeValue sample_node(uint64_t id) {
  GqlNodeValue n;
  n.id = id;
  n.labels = std::vector<std::string>{"P"};
  n.key = "k" + std::to_string(id);
  return n;
}

// n and e are bound with slots; m is a node alias without any slot; p a path, s a scalar.
struct ReadWorld {
  // Kinds are declared apart from slots. Only n and n2 have a whole-value slot; m, p and s are
  // known names with nothing stored, which lets the tables tell a known alias without a value from
  // an unknown name such as zz.
  GqlAliasKinds aliases{{"n", GqlAliasKind::Node}, {"e", GqlAliasKind::Edge}, {"m", GqlAliasKind::Node},
                        {"p", GqlAliasKind::Path}, {"s", GqlAliasKind::Scalar}, {"n2", GqlAliasKind::Node}};
  GqlParamMap params;
  GqlSlotIndex index;
  // The slot index stores positions into this vector, so the two must grow together and entries
  // must keep their order.
  std::vector<GqlValue> values;
  GqlSlotIndex secondary_index;
  std::vector<GqlValue> secondary_values;

  // Binds a key to a value in the primary row.
  void put(GqlSlotKey key, GqlValue v) {
    // The position is read before the value is appended: the first key gets 0, the next 1. With
    // the two steps swapped, each key would point one past its own value.
    index.emplace(std::move(key), values.size());
    values.push_back(std::move(v));
  }

  // Fills the primary row with ten values at positions 0 to 9, one secondary value and two
  // parameters. Expected results in the tables below quote these values, so changing one here
  // means changing the cases that read it.
  ReadWorld() {
    params.emplace("x", PropValue::integer(5));
    // The null element must survive the conversion from parameter to value: $arr is expected as
    // List([Int(1), Null]).
    PropArray arr{PropValue::integer(1), PropValue::null()};
    params.emplace("arr", PropValue::array(arr));
    put(GqlSlotKey::node("n"), GqlValue::node(sample_node(1)));
    // The same node contents as n in a separate slot, so n = n2 can only be true by comparing the
    // nodes themselves, not the alias names.
    put(GqlSlotKey::node("n2"), GqlValue::node(sample_node(1)));
    put(GqlSlotKey::node_property("n", "name"), GqlValue::string("ann"));
    // Differs from the id field only by letter case. n.id must give UInt(1) from the field and
    // n.ID this string, which shows that property names are case-sensitive while function names
    // are not: ID(n) still works.
    put(GqlSlotKey::node_property("n", "ID"), GqlValue::string("upper-id-prop"));
    put(GqlSlotKey::of_node_field("n", GqlNodeField::Id), GqlValue::uinteger(1));
    put(GqlSlotKey::of_node_field("n", GqlNodeField::Labels), GqlValue::list({GqlValue::string("P")}));
    // Competes with the edge's id field set on the next line: e.id must read this property and
    // id(e) the field value 9.
    put(GqlSlotKey::edge_property("e", "id"), GqlValue::string("prop-id"));
    put(GqlSlotKey::of_edge_field("e", GqlEdgeField::Id), GqlValue::uinteger(9));
    // Stored as a field and not as a property, so type(e) finds it while e.label gives Null.
    put(GqlSlotKey::of_edge_field("e", GqlEdgeField::Label), GqlValue::string("KNOWS"));
    // No edge property called weight is stored, so the 0.5 expected from e.weight can only come
    // from this field.
    put(GqlSlotKey::of_edge_field("e", GqlEdgeField::Weight), GqlValue::floating(0.5));
    // A slot whose position lies past the row's values counts as missing.
    index.emplace(GqlSlotKey::node_property("n", "ghost"), 1000);
    // The age lives only in the secondary row. n.age misses in the primary index, then finds
    // position 0 here and gives 41.
    secondary_index.emplace(GqlSlotKey::node_property("n", "age"), 0);
    secondary_values.push_back(GqlValue::integer(41));
  }

  // The context points at this object's indexes, aliases and parameters, so it must not be used
  // after the ReadWorld is gone.
  GqlEvalContext context() const {
    GqlEvalContext ctx;
    ctx.primary = GqlEvalRow{&index, values};
    ctx.secondary = GqlEvalRow{&secondary_index, secondary_values};
    ctx.aliases = &aliases;
    ctx.params = &params;
    return ctx;
  }
};

GqlValue eval_read(const ParsedExpr& p) {
  // Built at the first call and shared by the table cases. It is const, so one case cannot change
  // what a later one reads.
  static const ReadWorld world;
  return evaluate_gql_value_expression(*p.expr, world.context());
}

// Adds nothing to the gtest base; it exists so that the four tables below can feed the same test
// body with different cases.
class ReadEvalTable : public testing::TestWithParam<EvalCase> {};

TEST_P(ReadEvalTable, EvaluatesOrRefuses) { test_support::check_eval_case(GetParam(), eval_read); }

// Raised by the evaluator itself for AND, OR and CASE WHEN conditions, so it comes with a semantic
// code and a span. NOT reports its own wording from the graph-row core, without a span.
const char* kBool = "boolean operators require boolean or null operands";
// Expected when an element value meets an arithmetic operator. The span is the left operand in
// both n + 1 and 1 + n, even though the element stands on the right in the second.
const char* kScalarOp = "scalar operator requires scalar, list, map, or null operands";
// A core message, so it is used with row_error and no span is checked.
const char* kNumOps = "graph row numeric operators require numeric or null operands";

// Span texts are searched from the start of the whole statement. The prefix has q as its only
// lowercase letter, so short names such as n, s or m are first found inside the expression; an
// uppercase N would match in RETURN. Note that m IS NULL is false though m alone is refused: a
// known alias counts as not null. The negation case reaches the smallest int64 by subtraction, and
// its opposite, 9223372036854775808, is one above the largest int64.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, ReadEvalTable,
    testing::Values(
        ok("null", "Null"), ok("true", "Bool(true)"), ok("-7", "Int(-7)"), ok("2.5", "Float(2.5)"),
        ok("'x'", "String(\"x\")"), ok("$x", "Int(5)"), ok("$arr", "List([Int(1), Null])"),
        // Slots: primary, then secondary, then Null; a position past the values is missing.
        ok("n.name", "String(\"ann\")"), ok("n.age", "Int(41)"), ok("n.ghost", "Null"),
        ok("n.nothing", "Null"), ok("m.name", "Null"), ok("n.id", "UInt(1)"),
        ok("n.ID", "String(\"upper-id-prop\")"), ok("n.labels", "List([String(\"P\")])"),
        // An edge's id and label are properties; its fields are reached through functions.
        ok("e.id", "String(\"prop-id\")"), ok("id(e)", "UInt(9)"), ok("e.weight", "Float(0.5)"),
        ok("e.label", "Null"), ok("type(e)", "String(\"KNOWS\")"), ok("TYPE(e)", "String(\"KNOWS\")"),
        ok("ID(n)", "UInt(1)"), ok("LaBeLs(n)", "List([String(\"P\")])"), ok("type(n)", "Null"),
        ok("labels(e)", "Null"), ok("p.anything", "Null"), ok("s.a", "Null"),
        ok("{a: 1}.a", "Int(1)"), ok("{a: 1}.b", "Null"), ok("null.a", "Null"),
        ok("{a: 1, a: 2}", "Map({\"a\": Int(2)})"), ok("{b: 1, a: 2}", "Map({\"a\": Int(2), \"b\": Int(1)})"),
        ok("[1, 'a', null]", "List([Int(1), String(\"a\"), Null])"),
        ok("n IS NULL", "Bool(false)"), ok("m IS NULL", "Bool(false)"), ok("m IS NOT NULL", "Bool(true)"),
        ok("s IS NULL", "Bool(false)"), ok("n.nothing IS NULL", "Bool(true)"),
        ok("n", "Node(1)"),
        [] {
          // A missing parameter has its own error kind and no semantic code, yet it does carry a
          // span. Neither sem nor row_error describes that mix, so the case starts from sem and
          // replaces the two fields.
          EvalCase c = sem("$missing", "missing parameter '$missing'", "$missing");
          c.kind = EngineErrorKind::GqlParameter;
          c.code = std::nullopt;
          return c;
        }(),
        sem("zz", "unknown alias during GQL expression evaluation", "zz"),
        sem("zz.a", "unknown alias during GQL expression evaluation", "zz"),
        sem("m", "bound node and edge aliases are valid return values only when projected as elements", "m"),
        sem("s", "bound node and edge aliases are valid return values only when projected as elements", "s"),
        sem("p", "bound node and edge aliases are valid return values only when projected as elements", "p"),
        sem("[1, s]", "alias 's' (Scalar) cannot be used as an implicit scalar value", "s"),
        sem("{k: p}", "alias 'p' (Path) cannot be used as an implicit scalar value", "p"),
        sem("[1].a", "property access requires a map or bound alias", "[1].a"),
        sem("n.name.x", "property access requires a map or bound alias", "n.name.x"),
        sem("id(p)", "id() expects a node or edge alias", "id(p)"),
        sem("id(s)", "id() expects a node or edge alias", "id(s)"),
        sem("length(n)", "unsupported GQL scalar function", "length(n)"),
        sem("Nodes(p)", "unsupported GQL scalar function", "Nodes(p)"),
        sem("length(n, 1)", "GQL scalar functions expect one argument", "length(n, 1)"),
        sem("labels(1)", "GQL scalar functions expect a bound alias argument", "labels(1)"),
        sem("labels(zz)", "unknown alias during GQL function evaluation", "labels(zz)"),
        sem("count(*)", "aggregate functions require projection pipeline evaluation", "count(*)"),
        sem("1 + count(n)", "aggregate functions require projection pipeline evaluation", "count(n)"),
        sem("EXISTS { MATCH (a) RETURN a }", "EXISTS subqueries require native pipeline evaluation",
            "EXISTS { MATCH (a) RETURN a }"),
        sem("-n", "unary expression requires scalar or null input", "n"),
        row_error("NOT 1", "graph row boolean operators require boolean or null operands"),
        ok("NOT null", "Null"), ok("-(-3)", "Int(3)"),
        row_error("-(-9223372036854775807 - 1)", "graph row integer negation overflowed")));

// The unknown alias zz acts as a probe: evaluating it throws, so false AND zz giving false proves
// the right side was skipped. 9007199254740993 is 2^53 + 1, which rounds to 9007199254740992 as a
// double, so a comparison through doubles would find the two equal. Once an element takes part the
// rules change: 1 = 1.0 is true, but [n, 1] = [n2, 1.0] is false because number kinds must match,
// and n IN 3 gives Null where 1 IN 1 is refused.
INSTANTIATE_TEST_SUITE_P(
    Operators, ReadEvalTable,
    testing::Values(
        // Three-valued logic, and the right operand never evaluated after a decisive left one.
        ok("false AND zz", "Bool(false)"), ok("true OR zz", "Bool(true)"), ok("false AND 1 + 'a'", "Bool(false)"),
        ok("null AND false", "Bool(false)"), ok("null AND true", "Null"), ok("null OR false", "Null"),
        ok("null OR true", "Bool(true)"), ok("true AND true", "Bool(true)"), ok("false OR false", "Bool(false)"),
        ok("null AND null", "Null"), ok("NOT (null OR true)", "Bool(false)"),
        sem("1 AND true", kBool, "1"), sem("true AND 'x'", kBool, "'x'"), sem("null OR 2", kBool, "2"),
        sem("s AND true", "alias 's' (Scalar) cannot be used as an implicit scalar value", "s"),
        // Arithmetic: left operand examined first.
        row_error("1 + 'a'", kNumOps), ok("null + 'a'", "Null"), row_error("'a' + null", kNumOps),
        ok("7 / 2", "Float(3.5)"), row_error("1 / 0", "graph row division by zero"),
        row_error("1 / 0.0", "graph row division by zero"),
        ok("9223372036854775807 - 1", "Int(9223372036854775806)"),
        row_error("9223372036854775807 + 1", "graph row integer addition overflowed"),
        ok("2 * 1.5", "Float(3)"), ok("$x - 10", "Int(-5)"),
        sem("n + 1", kScalarOp, "n"), sem("1 + n", kScalarOp, "1"),
        ok("'abc' STARTS WITH 'ab'", "Bool(true)"), ok("'abc' ENDS WITH ''", "Bool(true)"),
        ok("'abc' CONTAINS null", "Null"),
        row_error("1 CONTAINS 'a'", "graph row string predicates require string or null operands"),
        // Comparisons through the core: exact across number kinds.
        ok("1 = 1.0", "Bool(true)"), ok("1 <> 1.0", "Bool(false)"), ok("null = null", "Null"),
        ok("9007199254740993 > 9007199254740992.0", "Bool(true)"), ok("'a' < 'ab'", "Bool(true)"),
        ok("[1, 2] = [1.0, 2]", "Bool(true)"), ok("{a: 1} = {a: 1.0}", "Bool(true)"),
        row_error("[1] < [2]", "graph row list and map values are not orderable"),
        row_error("1 < 'a'", "graph row ordering comparison is not supported for these values"),
        ok("1 IN [null, 2]", "Null"), ok("1 IN []", "Bool(false)"), ok("2 IN [null, 2]", "Bool(true)"),
        ok("null IN [1]", "Null"), row_error("1 IN 1", "graph row IN requires a list right-hand operand"),
        // Direct comparison once an element value is involved.
        ok("n = n2", "Bool(true)"), ok("n <> n2", "Bool(false)"), ok("n < n2", "Null"),
        ok("n = null", "Null"), ok("n IN [null, n2]", "Bool(true)"), ok("n IN [1, 2]", "Bool(false)"),
        ok("n IN [null, 1]", "Null"), ok("n IN 3", "Null"), ok("[n, 1] = [n2, 1.0]", "Bool(false)"),
        ok("[n, 1] = [n2, 1]", "Bool(true)"), ok("n = 1", "Bool(false)"),
        sem("m = 1", "alias 'm' (Node) cannot be used as an implicit scalar value", "m")));

// The form with an operand matches as = does: 1 matches 1.0, and null never matches null because
// null = null is Null, so the ELSE branch is taken. The form without an operand needs a boolean or
// null condition; null counts as no match, and 1 is refused instead of being read as true.
INSTANTIATE_TEST_SUITE_P(
    Case, ReadEvalTable,
    testing::Values(
        ok("CASE 1 WHEN 1.0 THEN 'a' END", "String(\"a\")"),
        ok("CASE null WHEN null THEN 'a' ELSE 'b' END", "String(\"b\")"),
        sem("CASE WHEN 1 THEN 'a' END", kBool, "1"), ok("CASE WHEN false THEN 'a' END", "Null"),
        ok("CASE WHEN null THEN 1 WHEN true THEN 2 ELSE 3 END", "Int(2)"),
        // Later WHEN and THEN expressions are not evaluated once a branch matched.
        ok("CASE WHEN true THEN 1 WHEN zz THEN zz END", "Int(1)"),
        ok("CASE 2 WHEN 1 THEN zz WHEN 2 THEN 'two' WHEN zz THEN 0 END", "String(\"two\")"),
        ok("CASE n WHEN n2 THEN 'same' END", "String(\"same\")"),
        ok("CASE n WHEN 1 THEN 'x' ELSE 'y' END", "String(\"y\")"),
        ok("CASE [1] WHEN [1.0] THEN 'list' END", "String(\"list\")"),
        // A CASE branch hands an alias reference through unchanged.
        sem("CASE WHEN true THEN m END", "bound node and edge aliases are valid return values only when projected as elements",
            "CASE WHEN true THEN m END"),
        ok("CASE WHEN true THEN m END IS NULL", "Bool(false)")));

// Arity errors quote the name as written, so Substring keeps its capital. size counts characters,
// not bytes: the accented five-letter word is six bytes and gives 5. Rounding takes halves away
// from zero, so 2.5 gives 3 and -2.5 gives -3. In the UPPER case the literal is split because a
// hex escape takes as many hex digits as follow, and the letter e is one; joined, it would become
// part of the escape.
INSTANTIATE_TEST_SUITE_P(
    Functions, ReadEvalTable,
    testing::Values(
        sem("COALESCE()", "function 'COALESCE' expects at least one argument", "COALESCE()"),
        sem("Substring('abc')", "function 'Substring' expects two or three arguments", "Substring('abc')"),
        sem("abs(1, 2)", "function 'abs' expects exactly one argument", "abs(1, 2)"),
        // Arity comes before any argument is evaluated.
        sem("abs(zz, zz)", "function 'abs' expects exactly one argument", "abs(zz, zz)"),
        ok("coalesce(null, 1, zz)", "Int(1)"), ok("coalesce(null, null)", "Null"),
        ok("coalesce(n.nothing, n.name)", "String(\"ann\")"),
        sem("coalesce(n)", "scalar function expects scalar, list, map, or null input", "n"),
        sem("coalesce(null, m)", "alias 'm' (Node) cannot be used as an implicit scalar value", "m"),
        sem("size(n)", "scalar function expects scalar, list, map, or null input", "n"),
        ok("size('h\xc3\xa9llo')", "UInt(5)"), ok("size([1, 2])", "UInt(2)"), ok("size(null)", "Null"),
        ok("size({a: 1})", "UInt(1)"),
        ok("to_integer('12')", "Int(12)"),
        row_error("to_integer('1.5')", "graph row function to_integer expects a base-10 integer string"),
        row_error("to_integer(2.5)", "graph row function to_integer expects an integral float in i64 range"),
        ok("to_float(2)", "Float(2)"), ok("to_string(1.0)", "String(\"1\")"), ok("To_String(true)", "String(\"true\")"),
        ok("substring('abc', 1)", "String(\"bc\")"), ok("substring('abc', 5, 1)", "String(\"\")"),
        ok("substring('abc', 0, 2)", "String(\"ab\")"),
        row_error("substring('abc', -1)", "graph row function substring start expects a non-negative integer"),
        ok("substring(null, 1)", "Null"), ok("round(2.5)", "Float(3)"), ok("round(-2.5)", "Float(-3)"),
        ok("floor(3)", "Int(3)"), ok("ceil(1.2)", "Float(2)"), ok("abs(-4)", "Int(4)"),
        ok("head([])", "Null"), ok("last([1, 2])", "Int(2)"), ok("head([[1], 2])", "List([Int(1)])"),
        row_error("upper(1)", "graph row function upper expects string or null input"),
        ok("UPPER('stra\xc3\x9f" "e')", "String(\"STRASSE\")"), ok("lower('AbC')", "String(\"abc\")"),
        ok("trim('  a ')", "String(\"a\")"),
        row_error("head(1)", "graph row function head expects list or null input")));

// --- Values, order and equality ---

TEST(GqlValueTest, ConversionsRoundTripAndRefuseElements) {
  // Keys go in as z then a, but the debug text lists a first, so the output does not depend on
  // insertion order. Bytes are printed as their length only.
  PropertyMap inner;
  inner.insert_or_assign("z", PropValue::integer(1));
  inner.insert_or_assign("a", PropValue::bytes({1, 2}));
  PropArray arr{PropValue::map(inner), PropValue::uinteger(7), PropValue::floating(1.5)};
  GqlValue v = gql_param_to_value(PropValue::array(arr));
  EXPECT_EQ(gql_value_debug(v), "List([Map({\"a\": Bytes(2), \"z\": Int(1)}), UInt(7), Float(1.5)])");
  auto row = gql_value_to_row_value(v);
  ASSERT_TRUE(row.has_value());
  // This equality treats Int 1 and Float 1.0 as different, so a round trip that turned an integer
  // into a float would fail here. The empty span is only a place to report a refusal, and none is
  // expected.
  EXPECT_TRUE(gql_values_equal(expect_scalar_gql_value(*row, SourceSpan{}), v));
  // The same round trip through the second target form, the expression value.
  auto expr_form = gql_value_to_expr_value(v);
  ASSERT_TRUE(expr_form.has_value());
  EXPECT_TRUE(gql_values_equal(expect_scalar_gql_value(*expr_form, SourceSpan{}), v));

  // An element anywhere has no graph-row form.
  GqlValueMap m;
  // The node sits in a map inside a list, so the conversion has to look through both levels and
  // give up the whole value, returning no result instead of a partial one.
  m.insert_or_assign("n", GqlValue::node(sample_node(3)));
  EXPECT_FALSE(gql_value_to_row_value(GqlValue::list({GqlValue::integer(1), GqlValue::map(m)})));
  EXPECT_FALSE(gql_value_to_expr_value(GqlValue::path({})));

  // Arbitrary but non-default values, so the check on the caught error proves that the caller's
  // span was passed through.
  const SourceSpan span{3, 4, 1, 4};
  // The element id is the second item, behind a valid integer, so checking the list itself or its
  // first item would not be enough.
  RowList with_id{GraphRowValue::integer(1), GraphRowValue::node_id(4)};
  try {
    expect_scalar_gql_value(GraphRowValue::list(std::move(with_id)), span);
    // Reached only when nothing was thrown; without it a successful conversion would let the test
    // pass.
    ADD_FAILURE() << "an element id converted";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.message(), "scalar expression produced a graph element value");
    EXPECT_EQ(e.semantic_code(), GqlSemanticCode::InvalidReturnExpression);
    EXPECT_EQ(e.span(), span);
  }
}

TEST(GqlValueTest, NumberOrderIsExactAcrossKinds) {
  // Two to the 64th, one above UINT64_MAX. Converting UINT64_MAX to double rounds up to exactly
  // this number, so a comparison through doubles would give 0 instead of the expected -1.
  const double two64 = 18446744073709551616.0;
  struct C {
    GqlValue a, b;
    // Negative, zero or positive as a, b are ordered; empty when the pair has no order.
    std::optional<int> want;
  };
  // Each pair defeats a shortcut. -1 cast to unsigned would be larger than 0, while INT64_MIN is
  // exactly representable as a double and must compare equal. NaN has no order, and here infinity
  // has none either, not even against itself. A string that looks like a number is not one.
  const std::vector<C> cases = {
      {GqlValue::integer(1), GqlValue::floating(1.0), 0},
      {GqlValue::uinteger(UINT64_MAX), GqlValue::floating(two64), -1},
      {GqlValue::integer(-1), GqlValue::uinteger(0), -1},
      {GqlValue::floating(-0.0), GqlValue::integer(0), 0},
      {GqlValue::integer(INT64_MIN), GqlValue::floating(-9223372036854775808.0), 0},
      {GqlValue::uinteger(9007199254740993ull), GqlValue::floating(9007199254740992.0), 1},
      {GqlValue::floating(std::nan("")), GqlValue::integer(1), std::nullopt},
      {GqlValue::floating(INFINITY), GqlValue::floating(INFINITY), std::nullopt},
      {GqlValue::string("1"), GqlValue::integer(1), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_gql_numbers(c.a, c.b), c.want) << gql_value_debug(c.a) << " vs " << gql_value_debug(c.b);
    // The swapped pair must give the opposite sign. An empty result has no sign to negate, and
    // reading it would be undefined, so those pairs are checked in one direction only.
    if (c.want) {
      EXPECT_EQ(compare_gql_numbers(c.b, c.a), -*c.want);
    }
  }
}

TEST(GqlValueTest, StructuralEqualityByKindAndField) {
  // Stricter than the = operator, which finds 1 = 1.0 true through the core.
  EXPECT_FALSE(gql_values_equal(GqlValue::integer(1), GqlValue::floating(1.0)));
  EXPECT_FALSE(gql_values_equal(GqlValue::floating(NAN), GqlValue::floating(NAN)));
  EXPECT_TRUE(gql_values_equal(GqlValue::floating(0.0), GqlValue::floating(-0.0)));
  // Here null equals null and the answer is a plain bool, while the = operator gives Null for the
  // same pair.
  EXPECT_TRUE(gql_values_equal(GqlValue::null(), GqlValue::null()));
  GqlNodeValue a = sample_node(1);
  GqlNodeValue b = sample_node(1);
  EXPECT_TRUE(gql_values_equal(GqlValue::node(a), GqlValue::node(b)));
  b.props = GqlValueMap{};  // present on one side only
  EXPECT_FALSE(gql_values_equal(GqlValue::node(a), GqlValue::node(b)));
  // Gives both nodes an empty property map again, so that the following checks depend on the
  // vectors alone.
  a.props = GqlValueMap{};
  a.dense_vector = DenseVector{1.0f};
  b.dense_vector = DenseVector{1.0f};
  EXPECT_TRUE(gql_values_equal(GqlValue::node(a), GqlValue::node(b)));
  // Both vectors hold the same NaN and still differ, so vector entries follow floating-point
  // equality and not a comparison of bytes.
  b.dense_vector = DenseVector{NAN};
  a.dense_vector = DenseVector{NAN};
  EXPECT_FALSE(gql_values_equal(GqlValue::node(a), GqlValue::node(b)));
  GqlPathValue p;
  p.node_ids = {1, 2};
  p.edge_ids = {5};
  GqlPathValue q = p;
  EXPECT_TRUE(gql_values_equal(GqlValue::path(p), GqlValue::path(q)));
  // The ids still match. An empty node list that is present differs from one that was never set,
  // just as with the property map above.
  q.nodes = std::vector<GqlNodeValue>{};
  EXPECT_FALSE(gql_values_equal(GqlValue::path(p), GqlValue::path(q)));
}

TEST(GqlValueTest, SlotKeysOrderByKindAliasThenPartAndFieldCode) {
  // Listed in the expected order, grouped by kind: node, edge, node property, edge property, node
  // field, edge field. The alias is compared before the property name, so a with z comes before ab
  // with a.
  std::vector<GqlSlotKey> sorted = {
      GqlSlotKey::node("a"), GqlSlotKey::node("ab"), GqlSlotKey::node("b"), GqlSlotKey::edge("a"),
      GqlSlotKey::node_property("a", "z"), GqlSlotKey::node_property("ab", "a"),
      GqlSlotKey::edge_property("a", "x"), GqlSlotKey::of_node_field("a", GqlNodeField::Id),
      GqlSlotKey::of_node_field("a", GqlNodeField::UpdatedAt), GqlSlotKey::of_edge_field("a", GqlEdgeField::Id),
      GqlSlotKey::of_edge_field("a", GqlEdgeField::ValidTo)};
  // Checking neighbours is enough if the order is transitive. Writing the bound as i + 1 < size
  // keeps the last access in range.
  for (size_t i = 0; i + 1 < sorted.size(); ++i) {
    EXPECT_LT(sorted[i], sorted[i + 1]) << i;
    // The reverse must be false as well, or the keys could not serve in an ordered container.
    EXPECT_FALSE(sorted[i + 1] < sorted[i]) << i;
  }
  EXPECT_EQ(GqlSlotKey::node_property("a", "k"), GqlSlotKey::node_property("a", "k"));
}

TEST(GqlEvalTest, StatementContextWithoutRowOrParameters) {
  // What statement execution passes: no row values, no parameters.
  const GqlAliasKinds aliases{{"n", GqlAliasKind::Node}};
  // Needs a name of its own because the row takes its address.
  const GqlSlotIndex empty;
  GqlEvalContext ctx;
  ctx.primary = GqlEvalRow{&empty, {}};
  ctx.aliases = &aliases;
  auto p = test_support::parse_return_expr("n.x");
  // n is a declared alias, so a property without a slot is Null and not an error.
  EXPECT_TRUE(evaluate_gql_value_expression(*p.expr, ctx).is_null());
  auto q = test_support::parse_return_expr("n");
  // This entry point returns the bare alias as a reference instead of resolving it, so no stored
  // node is needed.
  EXPECT_TRUE(evaluate_gql_expression(*q.expr, ctx).is_alias_ref());
  // The parameter set was never assigned in this context. The lookup must still end in the
  // ordinary missing-parameter error, and that error must pass out through the addition unchanged.
  auto r = test_support::parse_return_expr("$p + 1");
  try {
    evaluate_gql_value_expression(*r.expr, ctx);
    ADD_FAILURE();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), EngineErrorKind::GqlParameter);
    // The subject is the bare name, while the message shows it with the dollar sign.
    EXPECT_EQ(e.subject(), "p");
    EXPECT_EQ(e.expected(), "GqlParamValue");
    EXPECT_EQ(e.message(), "missing parameter '$p'");
  }
}

// The parser caps nesting; evaluation at that cap must fit an engine thread's stack.
TEST(GqlEvalTest, DeepestParsedExpressionEvaluatesOnSmallStack) {
  GqlParseLimits limits;
  // Far above the 2000 levels tried below, so that this setting is not what ends the search.
  limits.max_ast_depth = 100000;
  // Find the deepest "(((1)))"-style and "-(-(...))" nesting the parser accepts.
  auto nest = [](int depth, const std::string& open, const std::string& close) {
    // Wraps the literal 1: depth 2 with "-(" and ")" gives -(-(1)).
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += "1";
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  // One pair for each way evaluation descends: unary operand, list item, function argument, right
  // operand of a binary operator, and CASE branch. Their stack use per level can differ, so each
  // gets its own search.
  for (const auto& [open, close] : std::vector<std::pair<std::string, std::string>>{
           {"-(", ")"}, {"[", "]"}, {"coalesce(", ")"}, {"1 + (", ")"}, {"CASE WHEN true THEN ", " END"}}) {
    // Binary search for the largest accepted depth. It relies on depth 1 being accepted and on
    // acceptance never returning after the first refusal. If the parser takes everything up to
    // 2000, the search ends at 2000.
    int lo = 1, hi = 2000;
    while (lo < hi) {
      // Rounds up. With lo 1 and hi 2 this tries 2; rounding down would try 1, set lo to 1 again
      // and loop forever.
      const int mid = (lo + hi + 1) / 2;
      try {
        test_support::parse_return_expr(nest(mid, open, close), limits);
        lo = mid;
      } catch (const EngineError&) {
        hi = mid - 1;
      }
    }
    // The search kept only the depth, so the text is parsed once more. This happens outside the
    // small stack, which leaves evaluation as the only thing measured there. The expression
    // pointer refers into this object, so it has to live until evaluation is done.
    auto parsed = test_support::parse_return_expr(nest(lo, open, close), limits);
    const ReadWorld world;
    run_with_stack(kSmallStackBytes, [&] {
      // Catches an evaluator that refuses the depth with an error. Running out of stack is not an
      // exception and would end the test process instead.
      EXPECT_NO_THROW(evaluate_gql_value_expression(*parsed.expr, world.context())) << open << " x" << lo;
    });
  }
}

}  // namespace
}  // namespace quarvelle
