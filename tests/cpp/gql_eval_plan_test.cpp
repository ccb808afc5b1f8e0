// What statement execution plans with before any row is read: the hidden projection columns an
// expression needs, ORDER BY lowering with RETURN-alias resolution, row dependence, the row
// operations of a graph-row target, and the conversion of graph-row results into GQL values.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "gql_eval/gql_eval.h"
#include "gql_eval/order_keys.h"
#include "gql_eval/projection_columns.h"
#include "gql_eval/result_rows.h"
#include "gql_eval_support.h"

namespace quarvelle {
namespace {

// The function-local static is built once and returned by reference, so callers can hold it for
// the whole run. Names absent from it, such as zz and x, stand for unbound aliases in the cases
// that use this map.
const GqlAliasKinds& aliases() {
  static const GqlAliasKinds a{{"n", GqlAliasKind::Node}, {"e", GqlAliasKind::Edge}, {"p", GqlAliasKind::Path},
                               {"s", GqlAliasKind::Scalar}};
  return a;
}

// "key=column (source)" for every entry, in map order.
std::vector<std::string> columns_of(const std::string& expr, const GqlBindingNames& names = {}) {
  auto parsed = test_support::parse_return_expr(expr);
  GqlSlotColumns columns;
  name_gql_projection_columns(*parsed.expr, aliases(), names, columns);
  std::vector<std::string> out;
  for (const auto& [key, column] : columns) {
    std::string kind;
    // Only property and field slots are spelled out. A request for a whole element would show up
    // as "whole element" and break the expected list, so the cases also prove that no such slot
    // was named.
    switch (key.kind) {
      case GqlSlotKind::NodeProperty: kind = "NodeProperty(" + key.alias + ", " + key.property + ")"; break;
      case GqlSlotKind::EdgeProperty: kind = "EdgeProperty(" + key.alias + ", " + key.property + ")"; break;
      case GqlSlotKind::NodeField:
        kind = "NodeField(" + key.alias + ", " + std::string(gql_node_field_name(key.node_field)) + ")";
        break;
      case GqlSlotKind::EdgeField:
        kind = "EdgeField(" + key.alias + ", " + std::string(gql_edge_field_name(key.edge_field)) + ")";
        break;
      default: kind = "whole element";
    }
    // The key and the column's source must agree on kind, though not on name: the key holds the
    // alias, while the source holds the binding it is read from.
    EXPECT_EQ(column.source.kind, key.kind);
    out.push_back(kind + "=" + column.column_name + "@" + column.source.binding);
  }
  return out;
}

using Strings = std::vector<std::string>;

TEST(ProjectionColumnsTest, EachSlotOnceWithItsColumnName) {
  struct C {
    std::string expr;
    Strings want;
  };
  // Expected entries follow key order, not the order in the text: the CASE row mentions e.b before
  // n.c, yet n.c is listed first. Function names match in any case, so ID(n) and id(n) share one
  // slot, but property names are case-sensitive and n.ID is an ordinary property. In n.a.b only
  // the inner n.a gets a column. An alias passed whole, as in size(n), gets none, and neither does
  // anything inside EXISTS, even the outer n.w.
  const std::vector<C> cases = {
      {"[n.name, n.name]", {"NodeProperty(n, name)=__gql_n_name@n"}},
      {"[n.id, id(n), ID(n)]", {"NodeField(n, id)=__gql_n_id@n"}},
      {"n.ID", {"NodeProperty(n, ID)=__gql_n_ID@n"}},
      {"[labels(n), n.labels]", {"NodeField(n, labels)=__gql_n_labels@n"}},
      {"type(e)", {"EdgeField(e, label)=__gql_e_label@e"}},
      // An edge's id and label as properties and as fields: two entries, one column name each.
      {"[e.id, id(e)]", {"EdgeProperty(e, id)=__gql_e_id@e", "EdgeField(e, id)=__gql_e_id@e"}},
      {"[e.label, type(e)]", {"EdgeProperty(e, label)=__gql_e_label@e", "EdgeField(e, label)=__gql_e_label@e"}},
      {"[e.weight, e.since]", {"EdgeProperty(e, since)=__gql_e_since@e", "EdgeField(e, weight)=__gql_e_weight@e"}},
      {"n.created_at", {"NodeField(n, created_at)=__gql_n_created_at@n"}},
      {"[p.x, s.x, id(p), id(s), zz.x, 1, $q]", {}},
      {"count(*)", {}},
      {"count(n.x)", {"NodeProperty(n, x)=__gql_n_x@n"}},
      {"n.a.b", {"NodeProperty(n, a)=__gql_n_a@n"}},
      {"[coalesce(n), size(n)]", {}},
      {"coalesce(n.x, 0)", {"NodeProperty(n, x)=__gql_n_x@n"}},
      {"labels(e)", {"NodeField(e, labels)=__gql_e_labels@e"}},  // whatever the alias's kind
      {"type(n)", {"EdgeField(n, label)=__gql_n_label@n"}},
      {"EXISTS { MATCH (n)-[:R]->(x) WHERE x.v = n.w RETURN x }", {}},
      {"CASE n.a WHEN e.b THEN n.c ELSE e.weight END",
       {"NodeProperty(n, a)=__gql_n_a@n", "NodeProperty(n, c)=__gql_n_c@n", "EdgeProperty(e, b)=__gql_e_b@e",
        "EdgeField(e, weight)=__gql_e_weight@e"}},
      {"{k: -n.v, j: n.w IS NULL}", {"NodeProperty(n, v)=__gql_n_v@n", "NodeProperty(n, w)=__gql_n_w@n"}},
  };
  for (const C& c : cases) EXPECT_EQ(columns_of(c.expr), c.want) << c.expr;
  // Keyed and named under the alias as written; the source reads the binding.
  EXPECT_EQ(columns_of("[n.name, id(n)]", {{"n", "m0"}}),
            (Strings{"NodeProperty(n, name)=__gql_n_name@m0", "NodeField(n, id)=__gql_n_id@m0"}));
  // An empty binding name is taken as given, with no fallback to the alias, so nothing follows the
  // @.
  EXPECT_EQ(columns_of("n.name", {{"n", ""}}), (Strings{"NodeProperty(n, name)=__gql_n_name@"}));
}

TEST(ProjectionColumnsTest, ExistingEntriesAreLeftAlone) {
  GqlSlotColumns columns;
  GqlSlotColumn mine;
  mine.column_name = "kept";
  // The entry for n.x is seeded before the walk, so n.x + n.y may add only n.y, giving two
  // entries. The size alone would not reveal an overwritten n.x; the "kept" name does.
  columns.emplace(GqlSlotKey::node_property("n", "x"), mine);
  auto parsed = test_support::parse_return_expr("n.x + n.y");
  name_gql_projection_columns(*parsed.expr, aliases(), {}, columns);
  ASSERT_EQ(columns.size(), 2u);
  EXPECT_EQ(columns.at(GqlSlotKey::node_property("n", "x")).column_name, "kept");
}

// An expression reads the row exactly when its walk requests a slot; SKIP and LIMIT must not.
TEST(ProjectionColumnsTest, RowIndependentSkipAndLimit) {
  // size(n) names a bound alias but requests no property or field, so it counts as empty here.
  // expression_reads_row is broader: it reports true for size(p).
  for (const char* text : {"$p + 1", "10", "size(n)"}) EXPECT_TRUE(columns_of(text).empty()) << text;
  for (const char* text : {"n.x + 1", "id(n)"}) EXPECT_FALSE(columns_of(text).empty()) << text;
}

TEST(RowDependenceTest, BoundAliasOrExistsReadsTheRow) {
  struct C {
    std::string expr;
    bool reads;
  };
  // The check looks at the expression's form and evaluates nothing: n in the ELSE branch counts,
  // as does e inside a map inside a list. EXISTS counts even when it mentions no outer alias, and
  // count(n) differs from count(*) because it names one.
  for (const C& c : std::vector<C>{{"1", false}, {"$p", false}, {"count(*)", false}, {"zz", false},
                                   {"zz.x + 1", false}, {"n.x", true}, {"s", true}, {"size(p)", true},
                                   {"CASE WHEN false THEN 1 ELSE n END", true}, {"[1, {a: e}]", true},
                                   {"EXISTS { MATCH (x) RETURN x }", true}, {"count(n)", true}}) {
    auto parsed = test_support::parse_return_expr(c.expr);
    EXPECT_EQ(expression_reads_row(*parsed.expr, aliases()), c.reads) << c.expr;
  }
  // The same n.x is row-independent once the alias map is empty, so the answer depends on the map
  // passed in and not on the spelling.
  auto parsed = test_support::parse_return_expr("n.x");
  EXPECT_FALSE(expression_reads_row(*parsed.expr, GqlAliasKinds{}));
}

// --- ORDER BY lowering ---

struct OrderCase {
  std::string query;
  std::string error;  // empty: lowered
  std::string at;     // the text the error span covers
};

// The statement's RETURN items as the alias map statement execution builds: an alias used by
// several items holds no expression.
GqlReturnAliasMap return_aliases_of(const GqlReadQuery& q) {
  // The map stores pointers to expressions inside q, so the statement must outlive it.
  GqlReturnAliasMap out;
  const auto& items = std::get<GqlProjectionItems::Items>(q.items.value).items;
  for (const GqlProjectionItem& item : items) {
    if (!item.alias) continue;
    // A repeated alias stays in the map with its expression cleared, so lowering can tell an
    // ambiguous name from an unknown one. With "n.b AS d, n.c AS d", the first d stores a pointer
    // and the second resets it to nullopt.
    auto [it, fresh] = out.try_emplace(std::string(item.alias->name), &item.expression);
    if (!fresh) it->second = std::nullopt;
  }
  return out;
}

const char* kNotOrderable =
    "ORDER BY keys must be null or supported graph-row order atoms; lists, maps, and non-finite floats are not orderable";

TEST(OrderKeysTest, RefusesListAndMapKeysByForm) {
  const std::string m = "MATCH (n)-[e]->(x) RETURN n.a AS a, labels(n) AS ls, n.b AS d, n.c AS d ORDER BY ";
  // Only the outermost form of a key decides: labels(n) is refused, size(labels(n)) is not. A
  // function is refused by name in any case and even without arguments, whereas n.labels is
  // refused only in that exact spelling and on a node alias. An alias is judged by what it stands
  // for, so ls fails as labels(n), but the error points at ls in the ORDER BY.
  const std::vector<OrderCase> cases = {
      {m + "n.labels", kNotOrderable, "n.labels"},
      {m + "e.labels", "", ""},
      {m + "n.Labels", "", ""},
      {m + "p.node_ids", "", ""},  // p is no bound alias here: a plain property access
      {m + "n.node_ids", "", ""},
      {m + "LABELS(n)", kNotOrderable, "LABELS(n)"},
      {m + "labels()", kNotOrderable, "labels()"},
      {m + "Relationships(n)", kNotOrderable, "Relationships(n)"},
      {m + "nodes(n)", kNotOrderable, "nodes(n)"},
      {m + "node_ids(n)", kNotOrderable, "node_ids(n)"},
      {m + "edge_ids(n)", kNotOrderable, "edge_ids(n)"},
      {m + "size(labels(n))", "", ""},
      {m + "[1, 2]", kNotOrderable, "[1, 2]"},
      {m + "{a: 1} DESC", kNotOrderable, "{a: 1} DESC"},
      {m + "ls", kNotOrderable, "ls"},
      {m + "a, d", "return alias 'd' is ambiguous because multiple RETURN items use it", "d"},
      {m + "CASE WHEN d THEN ls END", "return alias 'd' is ambiguous because multiple RETURN items use it", "d"},
      // The first failing item ends the lowering.
      {m + "[1], d", kNotOrderable, "[1]"},
  };
  GqlAliasKinds statement{{"n", GqlAliasKind::Node}, {"e", GqlAliasKind::Edge}, {"x", GqlAliasKind::Node}};
  for (const OrderCase& c : cases) {
    GqlStatement st = parse_gql(c.query, {});
    // q refers into st, and the alias map points into q, so st has to stay alive through the
    // lowering.
    const auto& q = std::get<GqlStatement::Query>(st.value).query;
    const GqlReturnAliasMap ret = return_aliases_of(q);
    try {
      auto lowered = lower_gql_order_items(q.order_by, ret, statement, *st.arena, true);
      EXPECT_TRUE(c.error.empty()) << c.query << " was lowered";
      // Guards the indexing below: an empty result ends the test instead of being read out of
      // bounds.
      ASSERT_EQ(lowered.size(), q.order_by.size());
      EXPECT_EQ(lowered[0].span, q.order_by[0].span);
    } catch (const EngineError& e) {
      // This also catches a throw in a case that should lower: its expected message is empty, so
      // the comparison fails.
      EXPECT_EQ(e.message(), c.error) << c.query;
      EXPECT_EQ(e.semantic_code(), GqlSemanticCode::InvalidReturnExpression);
      // The last occurrence is wanted because the same text can appear earlier, as d does in "AS
      // d". The search is case-sensitive, so in "CASE WHEN d THEN ls END" it finds the d after
      // WHEN and not the D of END.
      const size_t offset = c.query.rfind(c.at);
      ASSERT_TRUE(e.span().has_value());
      EXPECT_EQ(*e.span(), SourceSpan::locate(c.query, offset, c.at.size())) << c.query;
    }
  }
  // Path keys by form, with a path alias bound.
  GqlAliasKinds with_path{{"p", GqlAliasKind::Path}, {"n", GqlAliasKind::Node}};
  // The table above lowers p.node_ids while p is unbound; with p bound as a path the same text is
  // a list and must throw.
  for (const char* key : {"p.node_ids", "p.edge_ids"}) {
    const std::string text = std::string("MATCH p = (n)-[]->() RETURN p ORDER BY ") + key;
    GqlStatement st = parse_gql(text, {});
    const auto& q = std::get<GqlStatement::Query>(st.value).query;
    EXPECT_THROW(lower_gql_order_items(q.order_by, {}, with_path, *st.arena, true), EngineError) << key;
  }
}

TEST(OrderKeysTest, ResolvedKeysReplaceReturnAliasesWithCopies) {
  // The second item reuses the bound name n as its alias, which sets up the clash that the n.x key
  // has to resolve.
  const std::string text = "MATCH (n) RETURN n.a + 1 AS a, n.b AS n ORDER BY a * 2 DESC, n.x";
  GqlStatement st = parse_gql(text, {});
  const auto& q = std::get<GqlStatement::Query>(st.value).query;
  GqlAliasKinds statement{{"n", GqlAliasKind::Node}};
  // Declared before the lowered items, so it is destroyed after them and their nodes stay valid
  // for the rest of the test.
  GqlArena other;
  auto lowered = lower_gql_order_items(q.order_by, return_aliases_of(q), statement, other, false);
  ASSERT_EQ(lowered.size(), 2u);
  EXPECT_TRUE(lowered[0].descending);
  // a * 2 became (n.a + 1) * 2: its columns are those of the RETURN item.
  GqlSlotColumns columns;
  name_gql_projection_columns(lowered[0].expression, statement, {}, columns);
  ASSERT_EQ(columns.size(), 1u);
  EXPECT_EQ(columns.begin()->second.column_name, "__gql_n_a");
  // A name the statement binds is kept, even when a RETURN item is also called that.
  columns.clear();
  // Had n been replaced by the RETURN item n.b, the key would have become (n.b).x and the column
  // would be __gql_n_b.
  name_gql_projection_columns(lowered[1].expression, statement, {}, columns);
  ASSERT_EQ(columns.size(), 1u);
  EXPECT_EQ(columns.begin()->second.column_name, "__gql_n_x");
  // The copy lives in the other arena: the statement can go first.
  st = GqlStatement();
  GqlValue values[] = {GqlValue::integer(1)};
  GqlEvalContext ctx;
  ctx.aliases = &statement;
  // The index places n.a at position 0 of values, so n.a is 1 and the key gives (1 + 1) * 2 = 4.
  // Substituting without keeping the alias as one operand would give 1 + 1 * 2 = 3.
  GqlSlotIndex with_a{{GqlSlotKey::node_property("n", "a"), 0}};
  ctx.primary = GqlEvalRow{&with_a, values};
  EXPECT_EQ(gql_value_debug(evaluate_gql_value_expression(lowered[0].expression, ctx)), "Int(4)");
}

TEST(RowOpsTest, ShapeCodesEndWithProjection) {
  auto names = [](const GqlTargetShape& s) {
    Strings out;
    for (GqlTargetRowOp op : graph_row_target_shape_codes(s)) out.emplace_back(gql_target_row_op_name(op));
    return out;
  };
  EXPECT_EQ(names({}), (Strings{"projection"}));
  EXPECT_EQ(names({true, true, true, true}), (Strings{"residual_filter", "sort", "skip", "limit", "projection"}));
  EXPECT_EQ(names({false, false, false, true}), (Strings{"limit", "projection"}));
  // Pins the numeric value as well as the name, so a change to the enum that shifts Limit fails
  // here even if the names still match.
  EXPECT_EQ(static_cast<int>(GqlTargetRowOp::Limit), 4);
}

// --- Result rows ---

TEST(ResultRowsTest, ConvertsKindForKindAndIdsToUInt) {
  EXPECT_EQ(gql_value_debug(convert_gql_result_row(GraphRowValue::node_id(7))), "UInt(7)");
  EXPECT_EQ(gql_value_debug(convert_gql_result_row(GraphRowValue::edge_id(8))), "UInt(8)");
  GqlValue nan = convert_gql_result_row(GraphRowValue::floating(std::nan("")));
  // NaN compares unequal to itself, so the value is tested with isnan instead of an equality
  // check.
  EXPECT_TRUE(std::isnan(nan.as_float()));
  RowMap m;
  m.insert_or_assign("a", GraphRowValue::integer(1));
  m.insert_or_assign("b", GraphRowValue::node_id(2));
  // Conversion reaches into the map: the node id 2 becomes UInt while the plain integer 1 stays
  // Int.
  EXPECT_EQ(gql_value_debug(convert_gql_result_row(GraphRowValue::map(std::move(m)))),
            "Map({\"a\": Int(1), \"b\": UInt(2)})");

  GraphNodeValue bare;
  bare.id = 3;
  GqlValue node = convert_gql_result_row(GraphRowValue::node(bare));
  EXPECT_FALSE(node.as_node().props.has_value());  // absent stays absent, not empty
  // A copy is filled in so that bare keeps its absent props and can be reused as a path element
  // below.
  GraphNodeValue full = bare;
  RowMap props;
  props.insert_or_assign("owner", GraphRowValue::node_id(9));
  full.props = std::move(props);
  full.dense_vector = DenseVector{0.5f};
  GqlValue converted = convert_gql_result_row(GraphRowValue::node(full));
  ASSERT_TRUE(converted.as_node().props.has_value());
  EXPECT_EQ(gql_value_debug(*converted.as_node().props->find("owner")), "UInt(9)");
  EXPECT_EQ(converted.as_node().dense_vector, (DenseVector{0.5f}));

  GraphPathValue path;
  path.node_ids = {1, 2};
  path.edge_ids = {5};
  GqlValue ids_only = convert_gql_result_row(GraphRowValue::path(path));
  EXPECT_FALSE(ids_only.as_path().nodes.has_value());
  EXPECT_FALSE(ids_only.as_path().edges.has_value());
  GraphEdgeValue edge;
  edge.id = 5;
  edge.valid_to = 99;
  // Both elements have id 3 while node_ids holds 1 and 2, so the conversion is expected to carry
  // the ids and the elements over without comparing them.
  path.nodes = std::vector<GraphNodeValue>{bare, bare};
  path.edges = std::vector<GraphEdgeValue>{edge};
  GqlValue with_elements = convert_gql_result_row(GraphRowValue::path(path));
  ASSERT_EQ(with_elements.as_path().edges->size(), 1u);
  EXPECT_EQ((*with_elements.as_path().edges)[0].valid_to, 99);
  EXPECT_EQ(with_elements.as_path().edge_ids, (std::vector<uint64_t>{5}));
}

GraphRowValue nested_list(unsigned depth) {
  GraphRowValue v = GraphRowValue::integer(1);
  // Each pass moves the value so far into a new one-element list: depth 0 returns the bare integer
  // 1, depth 2 returns [[1]].
  for (unsigned i = 0; i < depth; ++i) {
    RowList l;
    l.push_back(std::move(v));
    v = GraphRowValue::list(std::move(l));
  }
  return v;
}

// A failing row ends the conversion; what was converted and the rest are released (the sanitizer
// build checks that nothing leaks).
TEST(ResultRowsTest, FailureReleasesConvertedAndRemainingRows) {
  std::vector<GraphRowValue> rows;
  // The row order matters: one string is converted before the failure and one is never reached. At
  // 100 characters each exceeds the usual inline string buffer, so a string that was not released
  // would show up as a heap leak.
  rows.push_back(GraphRowValue::string(std::string(100, 'x')));
  // Five levels past the nesting limit, so the row is refused without the test depending on the
  // exact boundary.
  rows.push_back(nested_list(kMaxGraphValueNesting + 5));
  rows.push_back(GraphRowValue::string(std::string(100, 'y')));
  EXPECT_THROW(convert_gql_result_rows(std::move(rows)), EngineError);

  std::vector<GraphRowValue> fine;
  fine.push_back(GraphRowValue::string("a"));
  // Nesting as such is accepted; ten levels convert, and the results keep the order of the input
  // rows.
  fine.push_back(nested_list(10));
  auto out = convert_gql_result_rows(std::move(fine));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(gql_value_debug(out[0]), "String(\"a\")");
}

}  // namespace
}  // namespace quarvelle
