// The mutation-row evaluator: alias, element and property access before and after the commit,
// staged and snapshot sources, path functions, the element-aware equality, laziness, and the
// differences from the read evaluator side by side.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gql_eval/gql_eval.h"
#include "gql_eval/mutation_eval.h"
#include "gql_eval_support.h"

namespace quarvelle {
namespace {

using test_support::EvalCase;
using test_support::ok;
using test_support::ParsedExpr;
using test_support::row_error;
using test_support::sem;
using test_support::sem_code;

PropertyMap props(std::initializer_list<std::pair<std::string, PropValue>> entries) {
  PropertyMap m;
  for (const auto& [k, v] : entries) m.insert_or_assign(k, v);
  return m;
}

// n: snapshot node 1; n2: snapshot node 1 again; m: snapshot node 2; c: a node this row created
// (slot 0); r: snapshot edge 10; ce: a created edge (alias local "ce") from c to a node by key;
// p: path 1 -[10]-> 2; q: a path bound to null; e0: a path without node ids; s: a scalar map;
// i: a scalar int; nn: a node bound to null; ghost: a node id no source has.
struct MutationWorld {
  GqlAliasKinds aliases{{"n", GqlAliasKind::Node},    {"n2", GqlAliasKind::Node},  {"m", GqlAliasKind::Node},
                        {"c", GqlAliasKind::Node},    {"r", GqlAliasKind::Edge},   {"ce", GqlAliasKind::Edge},
                        {"p", GqlAliasKind::Path},    {"q", GqlAliasKind::Path},   {"e0", GqlAliasKind::Path},
                        {"s", GqlAliasKind::Scalar},  {"i", GqlAliasKind::Scalar}, {"nn", GqlAliasKind::Node},
                        {"ghost", GqlAliasKind::Node}, {"lost", GqlAliasKind::Node}};
  GqlParamMap params{{"x", PropValue::integer(5)}};
  std::vector<GqlCreatedNode> created_nodes;
  std::vector<GqlCreatedEdge> created_edges;
  GqlMutationRow row;
  GqlMutationNodeRecords snapshot_nodes;
  GqlMutationEdgeRecords snapshot_edges;
  GqlMutationNodeRecords hydrated_nodes;
  GqlMutationEdgeRecords hydrated_edges;
  GqlCommitIds commit;

  MutationWorld() {
    GqlMutationNodeRecord one;
    one.key = "k1";
    one.labels = {"P"};
    one.props = props({{"name", PropValue::string("ann")}, {"weight", PropValue::integer(99)}});
    one.weight = 0.5f;
    one.created_at = 100;
    one.updated_at = 200;
    one.dense_vector = DenseVector{1.0f, 2.0f};
    snapshot_nodes.emplace(1, one);
    GqlMutationNodeRecord two;
    two.key = "k2";
    two.labels = {"P", "Q"};
    snapshot_nodes.emplace(2, two);
    GqlMutationEdgeRecord edge;
    edge.from = 1;
    edge.to = 2;
    edge.label = "KNOWS";
    edge.props = props({{"since", PropValue::integer(2020)}, {"id", PropValue::string("pid")}});
    edge.valid_from = 5;
    edge.valid_to = 50;
    snapshot_edges.emplace(10, edge);

    GqlCreatedNode c;
    c.labels = {"New", "P"};
    c.key = "c1";
    c.local = GqlLocalRef::of_slot(0);
    c.props = props({{"x", PropValue::integer(1)}});
    c.weight = 2.0f;
    created_nodes.push_back(c);
    // A node staged by another row, whose local the commit does not hold.
    GqlCreatedNode lost;
    lost.key = "lost";
    lost.local = GqlLocalRef::of_slot(5);
    created_nodes.push_back(lost);
    GqlCreatedEdge ce;
    ce.label = "MADE";
    ce.local = GqlLocalRef::of_alias("ce");
    ce.from = GqlEndpointRef::of_local(GqlLocalRef::of_slot(0));
    ce.to = GqlEndpointRef::of_key();
    created_edges.push_back(ce);

    row.bound_nodes = {{"n", 1}, {"n2", 1}, {"m", 2}, {"nn", std::nullopt}, {"ghost", 42}};
    row.bound_edges = {{"r", 10}};
    row.bound_paths = {{"p", GqlPathIds{{1, 2}, {10}}}, {"q", std::nullopt}, {"e0", GqlPathIds{}}};
    RowMap s;
    s.insert_or_assign("a", GraphRowValue::integer(1));
    s.insert_or_assign("node", GraphRowValue::node_id(7));
    row.scalar_bindings.emplace("s", GraphRowValue::map(std::move(s)));
    row.scalar_bindings.emplace("i", GraphRowValue::integer(5));
    row.created_nodes = {{"c", 0}, {"lost", 1}};
    row.created_edges = {{"ce", 0}};

    commit.node_slots = {{0, 77}};
    commit.edge_aliases = {{"ce", 88}};
  }

  GqlMutationEvalContext before() const {
    GqlMutationEvalContext ctx;
    ctx.created_nodes = created_nodes;
    ctx.created_edges = created_edges;
    ctx.alias_kinds = &aliases;
    ctx.row = &row;
    ctx.snapshot_nodes = &snapshot_nodes;
    ctx.snapshot_edges = &snapshot_edges;
    return ctx;
  }
  GqlMutationEvalContext after(bool include_vectors = false) const {
    GqlMutationEvalContext ctx = before();
    ctx.commit = &commit;
    ctx.hydrated_nodes = &hydrated_nodes;
    ctx.hydrated_edges = &hydrated_edges;
    ctx.include_vectors = include_vectors;
    return ctx;
  }
};

const MutationWorld& world() {
  static const MutationWorld w;
  return w;
}

GqlValue eval_before(const ParsedExpr& p) { return eval_mutation_expr(*p.expr, world().params, world().before()); }
GqlValue eval_after(const ParsedExpr& p) { return eval_mutation_expr(*p.expr, world().params, world().after()); }
GqlValue eval_ids_only(const ParsedExpr& p) {
  GqlMutationEvalContext ctx = world().after();
  ctx.element_ids_only = true;
  return eval_mutation_expr(*p.expr, world().params, ctx);
}

class BeforeCommit : public testing::TestWithParam<EvalCase> {};
TEST_P(BeforeCommit, EvaluatesOrRefuses) { test_support::check_eval_case(GetParam(), eval_before); }
class AfterCommit : public testing::TestWithParam<EvalCase> {};
TEST_P(AfterCommit, EvaluatesOrRefuses) { test_support::check_eval_case(GetParam(), eval_after); }
class IdsOnly : public testing::TestWithParam<EvalCase> {};
TEST_P(IdsOnly, EvaluatesOrRefuses) { test_support::check_eval_case(GetParam(), eval_ids_only); }

const char* kBool = "boolean operators require boolean or null operands";
const char* kScalarOp = "scalar operator requires scalar, list, map, or null operands";

INSTANTIATE_TEST_SUITE_P(
    Access, BeforeCommit,
    testing::Values(
        // Unknown aliases and null bindings are Null, not errors.
        ok("zz", "Null"), ok("zz.a", "Null"), ok("id(zz)", "Null"), ok("nn", "Null"), ok("nn.key", "Null"),
        // Snapshot nodes: built-in fields before properties of the same name.
        ok("n.key", "String(\"k1\")"), ok("n.id", "UInt(1)"), ok("n.weight", "Float(0.5)"),
        ok("n.created_at", "Int(100)"), ok("n.updated_at", "Int(200)"), ok("n.name", "String(\"ann\")"),
        ok("n.labels", "List([String(\"P\")])"), ok("n.dense_vector", "Null"), ok("n.nope", "Null"),
        ok("labels(m)", "List([String(\"P\"), String(\"Q\")])"), ok("LABELS(n)", "List([String(\"P\")])"),
        ok("id(n)", "UInt(1)"), ok("ID(r)", "UInt(10)"), ok("type(n)", "Null"), ok("labels(r)", "Null"),
        ok("length(n)", "Null"), ok("labels(n, 1)", "List([String(\"P\")])"),
        // Edges: id, type and label are fields here.
        ok("r.id", "UInt(10)"), ok("r.type", "String(\"KNOWS\")"), ok("r.label", "String(\"KNOWS\")"),
        ok("r.from", "UInt(1)"), ok("r.to", "UInt(2)"), ok("r.valid_from", "Int(5)"), ok("r.valid_to", "Int(50)"),
        ok("r.since", "Int(2020)"), ok("type(r)", "String(\"KNOWS\")"),
        // A node staged by this row: no id yet, its staged fields, no times.
        ok("id(c)", "Null"), ok("c.id", "Null"), ok("c.key", "String(\"c1\")"), ok("c.x", "Int(1)"),
        ok("c.weight", "Float(2)"), ok("c.created_at", "Null"), ok("c.updated_at", "Null"),
        ok("labels(c)", "List([String(\"New\"), String(\"P\")])"), ok("c IS NULL", "Bool(false)"),
        // A staged edge: valid_to defaults to the largest time; an endpoint by key has no id.
        ok("ce.valid_to", "Int(9223372036854775807)"), ok("ce.valid_from", "Null"), ok("ce.from", "Null"),
        ok("ce.to", "Null"), ok("type(ce)", "String(\"MADE\")"), ok("id(ce)", "Null"),
        // Paths.
        ok("p.length", "UInt(1)"), ok("p.node_ids", "List([UInt(1), UInt(2)])"), ok("p.edge_ids", "List([UInt(10)])"),
        ok("p.nodes", "Null"), ok("length(p)", "UInt(1)"), ok("nodes(p)", "List([Node(1), Node(2)])"),
        ok("relationships(p)", "List([Edge(10)])"), ok("start_node(p)", "Node(1)"), ok("end_node(p)", "Node(2)"),
        ok("start_node(e0)", "Null"), ok("end_node(e0)", "Null"), ok("length(e0)", "UInt(0)"), ok("q", "Null"),
        ok("length(q)", "Null"), ok("q.length", "Null"), ok("id(p)", "Null"), ok("p", "Path(2 nodes)"),
        // Scalars: the converted value; a map's entry by key (bare node ids become UInt).
        ok("s", "Map({\"a\": Int(1), \"node\": UInt(7)})"), ok("s.a", "Int(1)"), ok("s.node", "UInt(7)"),
        ok("s.b", "Null"), ok("i", "Int(5)"), ok("i.a", "Null"), ok("id(s)", "Null"),
        row_error("ghost", "GQL mutation RETURN node 42 was not hydrated"),
        row_error("ghost.key", "GQL mutation RETURN node 42 was not hydrated"),
        ok("id(ghost)", "UInt(42)")));

INSTANTIATE_TEST_SUITE_P(
    Evaluation, BeforeCommit,
    testing::Values(
        ok("$x + 1", "Int(6)"),
        [] {
          EvalCase c = sem("$nope", "missing parameter '$nope'", "$nope");
          c.kind = EngineErrorKind::GqlParameter;
          c.code = std::nullopt;
          return c;
        }(),
        // Laziness: the failing operand after a decisive one is never evaluated.
        ok("false AND n + 1 = 2", "Bool(false)"), ok("true OR n + 1 = 2", "Bool(true)"),
        ok("coalesce(null, 1, n + 1)", "Int(1)"), ok("CASE WHEN true THEN 1 ELSE n + 1 END", "Int(1)"),
        ok("null AND false", "Bool(false)"), ok("null OR true", "Bool(true)"), ok("null AND true", "Null"),
        ok("null OR false", "Null"), sem("1 AND true", kBool, "1"),
        sem("n + 1", kScalarOp, "n"), sem("1 + n", kScalarOp, "1"),
        sem("-n", "unary scalar expression requires scalar or null input", "n"),
        row_error("NOT 1", "graph row boolean operators require boolean or null operands"),
        sem_code("[1].a", GqlSemanticCode::InvalidPropertyAccess, "property access requires a map or bound alias", "[1].a"),
        sem_code("start_node(p).key", GqlSemanticCode::InvalidPropertyAccess,
                 "property access requires a map or bound alias", "start_node(p).key"),
        ok("{a: 1}.a", "Int(1)"), ok("null.a", "Null"),
        ok("{b: 1, a: 2, b: 3}", "Map({\"a\": Int(2), \"b\": Int(3)})"),
        // Element equality: by id; numbers by value at any depth.
        ok("n = n2", "Bool(true)"), ok("n = m", "Bool(false)"), ok("n <> m", "Bool(true)"), ok("n < m", "Null"),
        ok("n = null", "Null"), ok("n IN [null, n2]", "Bool(true)"), ok("n IN [null, m]", "Null"),
        ok("n IN [m]", "Bool(false)"), ok("n IN 1", "Null"), ok("[1, n] = [1.0, n2]", "Bool(true)"),
        ok("[1, n] = [1, n, 2]", "Bool(false)"), ok("{a: 1, k: n} = {a: 1.0, k: n2}", "Bool(true)"),
        ok("c = c", "Bool(true)"), ok("1 = 1.0", "Bool(true)"), ok("'a' < 'b'", "Bool(true)"),
        ok("CASE n WHEN m THEN 'm' WHEN n2 THEN 'n2' END", "String(\"n2\")"),
        ok("CASE 1 WHEN 1.0 THEN 'one' END", "String(\"one\")"),
        sem("CASE WHEN 1 THEN 'a' END", kBool, "1"), ok("CASE WHEN false THEN 'a' END", "Null"),
        // Scalar functions: arity with the name as written, input refusals naming the function.
        sem("coalesce()", "function 'coalesce' expects at least one argument", "coalesce()"),
        sem("SubString('abc')", "function 'SubString' expects two or three arguments", "SubString('abc')"),
        sem("coalesce(n)", "function 'coalesce' expects scalar, list, map, or null input", "n"),
        sem("Size(p)", "function 'Size' expects scalar, list, map, or null input", "p"),
        ok("UPPER('a')", "String(\"A\")"), ok("size(labels(m))", "UInt(2)"), ok("head(p.node_ids)", "UInt(1)"),
        sem("labels(1)", "function 'labels' expects a bound alias argument", "labels(1)"),
        sem("count(n)", "aggregate functions are not supported in mutation RETURN", "count(n)"),
        sem("1 + count(*)", "aggregate functions are not supported in mutation RETURN", "count(*)"),
        sem("EXISTS { MATCH (a) RETURN a }", "GQL mutation RETURN does not support subquery expressions",
            "EXISTS { MATCH (a) RETURN a }")));

INSTANTIATE_TEST_SUITE_P(
    Committed, AfterCommit,
    testing::Values(
        // The staged node now has its id and is rebuilt from the record (not fetched).
        ok("id(c)", "UInt(77)"), ok("c.id", "UInt(77)"), ok("c.key", "String(\"c1\")"), ok("c.created_at", "Null"),
        ok("labels(c)", "List([String(\"New\"), String(\"P\")])"),
        // A staged local the commit does not hold: Null, and so are its properties.
        ok("lost", "Null"), ok("lost.key", "Null"), ok("id(lost)", "Null"),
        ok("id(ce)", "UInt(88)"), ok("ce.from", "UInt(77)"), ok("ce.to", "Null"), ok("ce.id", "UInt(88)"),
        ok("n.key", "String(\"k1\")"), ok("nodes(p)", "List([Node(1), Node(2)])"),
        ok("p", "Path(2 nodes)")));

INSTANTIATE_TEST_SUITE_P(
    OrderKeys, IdsOnly,
    testing::Values(ok("nodes(p)", "List([UInt(1), UInt(2)])"), ok("relationships(p)", "List([UInt(10)])"),
                    ok("start_node(p)", "UInt(1)"), ok("end_node(p)", "UInt(2)"),
                    ok("p.node_ids", "List([UInt(1), UInt(2)])")));

TEST(MutationEvalTest, ElementValuesCarryTheirSourcesFields) {
  const MutationWorld& w = world();
  auto eval = [&](const std::string& text, const GqlMutationEvalContext& ctx) {
    auto parsed = test_support::parse_return_expr(text);
    return eval_mutation_expr(*parsed.expr, w.params, ctx);
  };
  // Snapshot node: every field present, vectors only when asked for.
  GqlValue n = eval("n", w.before());
  ASSERT_EQ(n.kind(), GqlValueKind::Node);
  EXPECT_EQ(n.as_node().created_at, 100);
  EXPECT_FALSE(n.as_node().dense_vector.has_value());
  GqlValue with_vectors = eval("n", w.after(true));
  ASSERT_TRUE(with_vectors.as_node().dense_vector.has_value());
  EXPECT_EQ(*with_vectors.as_node().dense_vector, (DenseVector{1.0f, 2.0f}));

  // A staged edge before the commit.
  GqlValue ce = eval("ce", w.before());
  ASSERT_EQ(ce.kind(), GqlValueKind::Edge);
  EXPECT_FALSE(ce.as_edge().id.has_value());
  EXPECT_FALSE(ce.as_edge().from.has_value());
  EXPECT_EQ(ce.as_edge().valid_to, INT64_MAX);
  EXPECT_FALSE(ce.as_edge().valid_from.has_value());
  EXPECT_FALSE(ce.as_edge().created_at.has_value());

  // After the commit, a fetched record wins over the staged one.
  MutationWorld fetched;
  GqlMutationNodeRecord committed;
  committed.key = "c1";
  committed.labels = {"New", "P"};
  committed.created_at = 555;
  committed.updated_at = 555;
  fetched.hydrated_nodes.emplace(77, committed);
  GqlValue c = eval("c", fetched.after());
  ASSERT_EQ(c.kind(), GqlValueKind::Node);
  EXPECT_EQ(c.as_node().id, 77u);
  EXPECT_EQ(c.as_node().created_at, 555);

  // The per-statement index finds the same staged records as the pass over them.
  auto by_node = index_created_nodes(w.created_nodes, w.commit);
  auto by_edge = index_created_edges(w.created_edges, w.commit);
  EXPECT_EQ(by_node.size(), 1u);
  GqlMutationEvalContext indexed = w.after();
  indexed.created_node_by_id = &by_node;
  indexed.created_edge_by_id = &by_edge;
  for (const char* text : {"c", "ce", "c.key", "ce.from", "labels(c)"}) {
    EXPECT_TRUE(gql_values_equal(eval(text, indexed), eval(text, w.after()))) << text;
  }
}

TEST(MutationEvalTest, ValueEqualityRules) {
  GqlNodeValue a;
  a.id = 3;
  a.key = "x";
  GqlNodeValue b;
  b.id = 3;
  b.key = "other";  // only ids count
  EXPECT_TRUE(mutation_values_equal(GqlValue::node(a), GqlValue::node(b)));
  EXPECT_TRUE(mutation_values_equal(GqlValue::node(GqlNodeValue{}), GqlValue::node(GqlNodeValue{})));
  EXPECT_FALSE(mutation_values_equal(GqlValue::node(a), GqlValue::node(GqlNodeValue{})));
  EXPECT_FALSE(mutation_values_equal(GqlValue::floating(NAN), GqlValue::floating(NAN)));
  EXPECT_FALSE(mutation_values_equal(GqlValue::floating(INFINITY), GqlValue::floating(INFINITY)));
  EXPECT_TRUE(mutation_values_equal(GqlValue::list({GqlValue::null()}), GqlValue::list({GqlValue::null()})));
  EXPECT_TRUE(mutation_values_equal(GqlValue::uinteger(1), GqlValue::floating(1.0)));
  GqlPathValue p;
  p.node_ids = {1};
  GqlPathValue q = p;
  q.nodes = std::vector<GqlNodeValue>{GqlNodeValue{}};  // element lists do not count
  EXPECT_TRUE(mutation_values_equal(GqlValue::path(p), GqlValue::path(q)));
  EXPECT_EQ(gql_value_debug(eval_mutation_equality(GqlBinaryOp::Lt, GqlValue::node(a), GqlValue::node(b))), "Null");
}

// The same expressions through both GQL evaluators where they are documented to differ, and
// where they must agree (the operator and function core is shared).
TEST(EvaluatorDifferencesTest, ReadAndMutationSideBySide) {
  // n: a bound node with id 1 (and a property p = 'v'); r: a bound edge 10 with label T and
  // property id = 'pid'; s: a scalar alias bound to {a: 1}; p: a path 1 -[10]-> 2.
  GqlAliasKinds aliases{{"n", GqlAliasKind::Node}, {"r", GqlAliasKind::Edge}, {"s", GqlAliasKind::Scalar},
                        {"p", GqlAliasKind::Path}};
  GqlSlotIndex index;
  std::vector<GqlValue> values;
  auto put = [&](GqlSlotKey k, GqlValue v) {
    index.emplace(std::move(k), values.size());
    values.push_back(std::move(v));
  };
  put(GqlSlotKey::of_node_field("n", GqlNodeField::Id), GqlValue::uinteger(1));
  put(GqlSlotKey::node_property("n", "p"), GqlValue::string("v"));
  put(GqlSlotKey::edge_property("r", "id"), GqlValue::string("pid"));
  put(GqlSlotKey::of_edge_field("r", GqlEdgeField::Id), GqlValue::uinteger(10));
  put(GqlSlotKey::of_edge_field("r", GqlEdgeField::Label), GqlValue::string("T"));
  GqlEvalContext read;
  read.primary = GqlEvalRow{&index, values};
  read.aliases = &aliases;
  GqlParamMap params;

  GqlMutationNodeRecords nodes;
  GqlMutationNodeRecord rec;
  rec.props = props({{"p", PropValue::string("v")}});
  nodes.emplace(1, rec);
  nodes.emplace(2, GqlMutationNodeRecord{});
  GqlMutationEdgeRecords edges;
  GqlMutationEdgeRecord erec;
  erec.label = "T";
  erec.props = props({{"id", PropValue::string("pid")}});
  edges.emplace(10, erec);
  GqlMutationRow row;
  row.bound_nodes = {{"n", 1}};
  row.bound_edges = {{"r", 10}};
  row.bound_paths = {{"p", GqlPathIds{{1, 2}, {10}}}};
  RowMap sm;
  sm.insert_or_assign("a", GraphRowValue::integer(1));
  row.scalar_bindings.emplace("s", GraphRowValue::map(std::move(sm)));
  GqlMutationEvalContext mut;
  mut.alias_kinds = &aliases;
  mut.row = &row;
  mut.snapshot_nodes = &nodes;
  mut.snapshot_edges = &edges;

  auto outcome = [](const std::function<GqlValue()>& run) {
    try {
      return gql_value_debug(run());
    } catch (const EngineError& e) {
      return "error: " + e.message();
    }
  };
  struct Row {
    std::string expr, read, mutation;
  };
  const std::vector<Row> table = {
      // The same everywhere: the shared operator and function core.
      {"7 / 2", "Float(3.5)", "Float(3.5)"},
      {"1 / 0", "error: graph row division by zero", "error: graph row division by zero"},
      {"1 IN [null, 2]", "Null", "Null"},
      {"to_integer('1.5')", "error: graph row function to_integer expects a base-10 integer string",
       "error: graph row function to_integer expects a base-10 integer string"},
      {"n.p", "String(\"v\")", "String(\"v\")"},
      {"id(n)", "UInt(1)", "UInt(1)"},
      // Documented differences.
      {"zz", "error: unknown alias during GQL expression evaluation", "Null"},
      {"id(p)", "error: id() expects a node or edge alias", "Null"},
      {"r.id", "String(\"pid\")", "UInt(10)"},
      {"r.label", "Null", "String(\"T\")"},
      {"r.type", "Null", "String(\"T\")"},
      {"p.length", "Null", "UInt(1)"},
      {"length(p)", "error: unsupported GQL scalar function", "UInt(1)"},
      {"s.a", "Null", "Int(1)"},
      {"[1].a", "error: property access requires a map or bound alias",
       "error: property access requires a map or bound alias"},
      {"[s]", "error: alias 's' (Scalar) cannot be used as an implicit scalar value",
       "List([Map({\"a\": Int(1)})])"},
      {"-p", "error: alias 'p' (Path) cannot be used as an implicit scalar value",
       "error: unary scalar expression requires scalar or null input"},
      {"count(*)", "error: aggregate functions require projection pipeline evaluation",
       "error: aggregate functions are not supported in mutation RETURN"},
      {"labels(1)", "error: GQL scalar functions expect a bound alias argument",
       "error: function 'labels' expects a bound alias argument"},
      {"labels(n, 1)", "error: GQL scalar functions expect one argument", "List([])"},
  };
  for (const Row& t : table) {
    auto parsed = test_support::parse_return_expr(t.expr);
    EXPECT_EQ(outcome([&] { return evaluate_gql_value_expression(*parsed.expr, read); }), t.read) << t.expr;
    EXPECT_EQ(outcome([&] { return eval_mutation_expr(*parsed.expr, params, mut); }), t.mutation) << t.expr;
  }
}

}  // namespace
}  // namespace quarvelle
