// Graph-row lowering (alias scope, pattern checks, anchoring, shapes, RETURN items, parameters,
// schema and needs) and normalisation against a read view (node patterns, pattern binding).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine_error.h"
#include "core/overloaded.h"
#include "graph_row_ir/alias_scope.h"
#include "graph_row_ir/bound_pattern.h"
#include "graph_row_ir/expr_checks.h"
#include "graph_row_ir/fingerprints.h"
#include "graph_row_ir/lowered_query.h"
#include "graph_row_ir/return_items.h"
#include "graph_row_ir/schema_assembly.h"
#include "node_query_world.h"

namespace quarvelle {
namespace {

using E = GraphRowExpr;

// An empty label list leaves label_filter unset instead of storing a filter with no labels. A node
// made from an alias alone therefore carries no label, ids, keys or filter, which is what the
// anchoring cases rely on when they expect a refusal.
GraphNodePattern node(std::string alias, std::vector<std::string> labels = {}) {
  GraphNodePattern n;
  n.alias = std::move(alias);
  if (!labels.empty()) n.label_filter = NodeLabelFilter{std::move(labels), LabelMatchMode::Any};
  return n;
}
// The single label is what makes this node count as anchored during lowering. The normalisation
// fixture maps the same label to node label id 1, so patterns built here also resolve there
// without a warning.
GraphNodePattern anchored(std::string alias) { return node(std::move(alias), {"A"}); }

// The alias comes after both endpoints, so a labelled but anonymous edge passes {} in third place,
// which yields nullopt. Nullopt and the empty string behave differently: nullopt makes the edge a
// hidden occurrence with a generated slot label, while "" is refused as an empty alias.
GraphEdgePattern edge(std::string from, std::string to, std::optional<std::string> alias = std::nullopt,
                      std::vector<std::string> labels = {}) {
  GraphEdgePattern e;
  e.alias = std::move(alias);
  e.from_alias = std::move(from);
  e.to_alias = std::move(to);
  e.label_filter = std::move(labels);
  return e;
}
// Path alias and edge alias are separate arguments, in that order. An edge alias is accepted just
// for 1..1 hops, where one edge can stand for the whole pattern; var("a", "b", 1, 2, {}, "e") is
// refused. With neither alias the pattern takes a hidden path slot.
GraphVariableLengthPattern var(std::string from, std::string to, uint8_t min, uint8_t max,
                               std::optional<std::string> path = std::nullopt,
                               std::optional<std::string> edge_alias = std::nullopt,
                               std::vector<std::string> labels = {}) {
  GraphVariableLengthPattern v;
  v.from_alias = std::move(from);
  v.to_alias = std::move(to);
  v.min_hops = min;
  v.max_hops = max;
  v.path_alias = std::move(path);
  v.edge_alias = std::move(edge_alias);
  v.label_filter = std::move(labels);
  return v;
}
// The optional predicate belongs to the group itself, not to the query's WHERE. Lowering checks it
// against the aliases in scope at the group's position.
GraphOptionalGroup optional(std::vector<GraphPatternPiece> pieces, std::optional<E> where = std::nullopt) {
  return GraphOptionalGroup{std::move(pieces), std::move(where)};
}

// The page limit has to be set because a limit of 0 is refused before the patterns are looked at.
// 1000 stays under the 10000 cap, so the cases that keep it fail or pass for their own reason.
GraphRowQuery query(std::vector<GraphNodePattern> nodes, std::vector<GraphPatternPiece> pieces = {}) {
  GraphRowQuery q;
  q.nodes = std::move(nodes);
  q.pieces = std::move(pieces);
  q.page.limit = 1000;
  return q;
}
// Even an empty expression list engages return_items. That is the difference between an empty
// RETURN, which is refused, and an unset one, which lowers as RETURN *. Items get no alias, so an
// expression that is more than a plain reference, such as the literal 5, is refused later.
GraphRowQuery with_return(GraphRowQuery q, std::vector<E> exprs) {
  std::vector<GraphProjectItem> items;
  for (auto& e : exprs) items.push_back({std::move(e), std::nullopt, {}});
  q.return_items = std::move(items);
  return q;
}
// Lifts the anchor requirement only. Other refusals still apply: two unconnected nodes fail even
// with this flag set.
GraphRowQuery full_scan(GraphRowQuery q) {
  q.options.allow_full_scan = true;
  return q;
}

// Runs lowering with no pinned edge ids and no row limit, and turns the outcome into text so that
// success and refusal can share one comparison. It uses what(), which carries the error category
// as a prefix; tests that call message() compare the bare text. An exception of another type is
// not caught here and fails the test.
std::string lowering_error(const GraphRowQuery& q, const std::vector<GraphRowFixedPath>& fixed = {},
                           const std::optional<std::vector<BindingSlotEntry>>& outer = std::nullopt) {
  try {
    lower_graph_row_query(q, {}, std::nullopt, fixed, outer);
  } catch (const EngineError& e) {
    return e.what();
  }
  return "ok";
}

// The request is held as a callable, so each one is built inside the running test and the cases
// share no request object.
struct Case {
  std::string name;
  std::function<GraphRowQuery()> build;
  std::string expected;  // "ok" or the display text
};

class LoweringCase : public testing::TestWithParam<Case> {};

TEST_P(LoweringCase, GivesItsResult) {
  EXPECT_EQ(lowering_error(GetParam().build()), GetParam().expected);
}

// Category prefix that what() places before the message for an invalid operation. The cursor case
// spells out a different prefix because its error belongs to another category.
const std::string kInv = "invalid operation: ";

// Smallest request that lowers without error: a is anchored by its label and b is reached from it
// through the named edge r. Cases start from it and change one thing, so the expected message can
// be tied to that change.
GraphRowQuery ab_edge() { return query({anchored("a"), node("b")}, {edge("a", "b", "r")}); }

// The case name becomes part of the test name, so googletest needs it to be unique within the
// suite and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Refusals, LoweringCase,
    testing::Values(
        // Page request first, before any alias.
        Case{"ZeroLimit",
             [] {
               // The alias a is declared twice on purpose. Both the limit and the duplicate alias
               // are refusable, so expecting the limit message pins down which check runs first.
               auto q = query({node("a"), node("a")});
               q.page.limit = 0;
               return q;
             },
             kInv + "graph row page limit must be > 0"},
        Case{"LimitAboveCap",
             [] {
               auto q = ab_edge();
               // One more than the cap, to hold the boundary exactly; the message reports both
               // numbers.
               q.page.limit = 10001;
               return q;
             },
             kInv + "graph row page limit 10001 exceeds max_page_limit 10000"},
        Case{"OversizedCursor",
             [] {
               // With 0 bytes allowed, even this nine-character cursor is too long. The expected
               // message is therefore the size refusal and not a complaint about the cursor's
               // content.
               auto q = ab_edge();
               q.options.max_cursor_bytes = 0;
               q.page.cursor = "qvr32c1_x";
               return q;
             },
             "invalid cursor: encoded graph row cursor is too large to decode within max_cursor_bytes 0"},
        Case{"MissingParamNamesFirstAscending",
             [] {
               // Both z and b are missing while a is supplied but not referenced. The expression
               // mentions z first, yet the message names b, so missing names are reported in
               // ascending order and not in reading order.
               auto q = ab_edge();
               q.params.insert_or_assign("a", PropValue::integer(1));
               q.where_ = E::binary(E::param("z"), GraphRowBinaryOp::Eq, E::param("b"));
               return q;
             },
             kInv + "graph row expression references missing param 'b'"},
        Case{"ParamOnlyInOptionalWhere",
             [] {
               // The query's own WHERE is unset here, so the parameter can be found missing only
               // if the predicates of optional groups are searched too.
               auto q = ab_edge();
               q.pieces.push_back(optional({edge("b", "a")}, E::param("p")));
               return q;
             },
             kInv + "graph row expression references missing param 'p'"},
        Case{"EmptyNodeAlias", [] { return query({node("")}); }, kInv + "graph row node alias must be non-empty"},
        Case{"NodeIntroducedTwice", [] { return query({anchored("a"), node("a")}); },
             kInv + "graph row node alias 'a' is introduced more than once"},
        Case{"UnknownEndpoint", [] { return query({anchored("a")}, {edge("a", "x")}); },
             kInv + "graph row pattern references unknown node alias 'x'"},
        Case{"EdgeAliasCollidesWithNode", [] { return query({anchored("a"), node("b")}, {edge("a", "b", "a")}); },
             kInv + "graph row edge alias 'a' collides with a node alias"},
        Case{"EdgeAliasTwice",
             [] { return query({anchored("a"), node("b")}, {edge("a", "b", "r"), edge("b", "a", "r")}); },
             kInv + "graph row edge alias 'r' is introduced more than once"},
        Case{"EmptyEdgeAlias", [] { return query({anchored("a"), node("b")}, {edge("a", "b", "")}); },
             kInv + "graph row edge alias must be non-empty"},
        Case{"PathCollides", [] { return query({anchored("a"), node("b")}, {var("a", "b", 1, 2, "a")}); },
             kInv + "graph row path alias 'a' collides with a node, edge, or scalar alias"},
        Case{"EmptyPathAlias", [] { return query({anchored("a"), node("b")}, {var("a", "b", 1, 2, "")}); },
             kInv + "graph row path alias must be non-empty"},
        Case{"PathAliasTwice",
             [] { return query({anchored("a"), node("b")}, {var("a", "b", 1, 2, "p"), var("b", "a", 1, 2, "p")}); },
             kInv + "graph row path alias 'p' is introduced more than once"},
        Case{"EdgeAliasCollidesWithPath",
             [] { return query({anchored("a"), node("b")}, {var("a", "b", 1, 2, "p"), edge("b", "a", "p")}); },
             kInv + "graph row edge alias 'p' collides with a path alias"},
        Case{"OneHopEdgeAliasRegistered",
             [] { return query({anchored("a"), node("b")}, {var("a", "b", 1, 1, {}, "e"), edge("b", "a", "e")}); },
             kInv + "graph row edge alias 'e' is introduced more than once"},
        Case{"MinAboveMax", [] { return query({anchored("a"), node("b")}, {var("a", "b", 3, 2)}); },
             kInv + "graph row variable-length pattern has min_hops 3 greater than max_hops 2"},
        Case{"EdgeAliasNeedsOneHop", [] { return query({anchored("a"), node("b")}, {var("a", "b", 1, 2, {}, "e")}); },
             kInv + "graph row variable-length edge_alias is only supported for 1..1 patterns"},
        Case{"HopsAtCap", [] { return query({anchored("a"), node("b")}, {var("a", "b", 1, 16)}); }, "ok"},
        Case{"HopsAboveCapInsideGroup",
             [] { return query({anchored("a"), node("b")}, {optional({var("a", "b", 1, 17)})}); },
             kInv + "graph row variable-length max_hops 17 exceeds max_path_hops 16"},
        Case{"ZeroHopsAccepted", [] { return query({anchored("a"), node("b")}, {var("a", "b", 0, 0)}); }, "ok"},
        // Anchoring.
        Case{"LoneUnanchoredNode", [] { return query({node("a")}); },
             kInv + "graph row query requires an anchor or allow_full_scan=true"},
        Case{"LoneNodeFullScan", [] { return full_scan(query({node("a")})); }, "ok"},
        Case{"LoneNodeEmptyLabelList",
             [] {
               // A default NodeLabelFilter is present but holds no labels. The refusal shows that
               // anchoring looks at the labels in the filter, not merely at whether a filter is
               // set.
               auto q = query({node("a")});
               q.nodes[0].label_filter = NodeLabelFilter{};
               return q;
             },
             kInv + "graph row query requires an anchor or allow_full_scan=true"},
        Case{"LoneNodeFilterAnchors",
             [] {
               // No label, id or key is given, so the property filter alone is accepted as the
               // anchor of a lone node.
               auto q = query({node("a")});
               q.nodes[0].filter = NodeFilter::property_exists("x");
               return q;
             },
             "ok"},
        Case{"TwoUnconnectedNodes", [] { return full_scan(query({anchored("a"), anchored("b")})); },
             kInv + "graph row queries with multiple unconnected node aliases are out of scope"},
        Case{"NoNodesNoPieces", [] { return query({}); },
             kInv + "graph row RETURN * requires at least one user-visible alias"},
        Case{"EdgeWithLabelAnchors", [] { return query({node("a"), node("b")}, {edge("a", "b", {}, {"KNOWS"})}); },
             "ok"},
        Case{"EdgeWithoutAnchor", [] { return query({node("a"), node("b")}, {edge("a", "b")}); },
             kInv + "graph row required edge pattern requires an anchor or allow_full_scan=true"},
        Case{"EdgeWithoutAnchorFullScan", [] { return full_scan(query({node("a"), node("b")}, {edge("a", "b")})); },
             "ok"},
        Case{"ChainAnchoredInOrder",
             [] { return query({anchored("a"), node("b"), node("c")}, {edge("a", "b"), edge("b", "c")}); }, "ok"},
        Case{"ChainAnchoredOutOfOrder",
             [] { return query({anchored("a"), node("b"), node("c")}, {edge("b", "c"), edge("a", "b")}); },
             kInv + "graph row required edge pattern requires an anchor or allow_full_scan=true"},
        Case{"VarLengthLabelNeedsOneHop",
             [] { return query({node("a"), node("b")}, {var("a", "b", 1, 3, {}, {}, {"KNOWS"})}); },
             kInv + "graph row variable-length pattern requires an anchor or allow_full_scan=true"},
        Case{"OneHopVarLengthLabelAnchors",
             [] { return query({node("a"), node("b")}, {var("a", "b", 1, 1, {}, {}, {"KNOWS"})}); }, "ok"},
        Case{"OptionalGroupUncorrelated",
             [] {
               // The group shares no node with the required edge a-b, so nothing outside
               // correlates it. Its edge has a property filter, and the refusal shows that this
               // filter does not count as an internal anchor; the next case replaces it with a
               // label and passes.
               auto e = edge("c", "d");
               e.filter = EdgeFilter::property_exists("w");
               return query({anchored("a"), node("b"), node("c"), node("d")},
                            {edge("a", "b"), optional({GraphPatternPiece(e)})});
             },
             kInv + "graph row optional group requires correlation, an internal anchor, or allow_full_scan=true"},
        Case{"OptionalGroupInternalAnchor",
             [] {
               // The label on c-d anchors the group from within. Node c occurs only inside the
               // optional group and d is joined to a by the later required edge, yet the
               // connectivity check raises no objection.
               return query({anchored("a"), node("b"), node("c"), node("d")},
                            {edge("a", "b"), optional({edge("c", "d", {}, {"KNOWS"})}), edge("d", "a")});
             },
             "ok"},
        Case{"CorrelatedGroupAnchorsLaterPieces",
             [] {
               // Neither b nor c has a label, so the required edge b-c has no anchor of its own.
               // It is accepted because the earlier group starts from the anchored a and leaves b
               // usable as an anchor for the pieces after it.
               return query({anchored("a"), node("b"), node("c")},
                            {optional({edge("a", "b")}), edge("b", "c")});
             },
             "ok"},
        Case{"EmptyOptionalGroup", [] { return query({anchored("a"), node("b")}, {edge("a", "b"), optional({})}); },
             kInv + "graph row optional group requires correlation, an internal anchor, or allow_full_scan=true"},
        // Connectivity.
        Case{"UnreachableNode", [] { return query({anchored("a"), node("b"), node("c")}, {edge("a", "b")}); },
             kInv + "graph row required fixed patterns must be connected"},
        Case{"VarLengthSkipsConnectivity",
             [] { return query({anchored("a"), node("b"), node("c")}, {edge("a", "b"), var("a", "b", 1, 2)}); },
             "ok"},
        // Shapes.
        Case{"OrderByLabels",
             [] {
               // labels(a) has a list shape, which cannot serve as a sort key. The next case sorts
               // by the node itself, which is allowed.
               auto q = ab_edge();
               q.order_by.push_back({E::function(GraphRowFunction::Labels, {E::binding("a")}), OrderDirection::Asc});
               return q;
             },
             kInv + "graph row order expression must not be a list or map value"},
        Case{"OrderByNode",
             [] {
               auto q = ab_edge();
               q.order_by.push_back({E::binding("a"), OrderDirection::Desc});
               return q;
             },
             "ok"},
        Case{"WhereUnknownAlias",
             [] {
               // The alias is unknown but the property access is otherwise well formed, so the
               // refusal comes from the alias lookup.
               auto q = ab_edge();
               q.where_ = E::property("zz", "k");
               return q;
             },
             kInv + "graph row expression references unknown alias 'zz'"},
        Case{"OptionalWhereSeesEarlierEdge",
             [] {
               // Scope for a group's predicate follows source order. The edge r is declared in
               // piece 0 and the group is piece 1, so r is visible.
               auto q = ab_edge();
               q.pieces.push_back(optional({edge("b", "a")}, E::edge_field("r", GraphRowEdgeField::Weight)));
               return q;
             },
             "ok"},
        Case{"OptionalWhereMissesLaterEdge",
             [] {
               // Mirror of the case above: s is declared in piece 1, after the group at piece 0,
               // so the group's predicate cannot see it although the whole query does define it.
               auto q = query({anchored("a"), node("b")},
                              {optional({edge("a", "b")}, E::edge_field("s", GraphRowEdgeField::Weight)),
                               edge("b", "a", "s")});
               return q;
             },
             kInv + "graph row expression references unknown alias 's'"},
        // RETURN items.
        Case{"EmptyReturn", [] { return with_return(ab_edge(), {}); },
             kInv + "graph row return_items must not be empty"},
        Case{"ComplexReturnNeedsAlias", [] { return with_return(ab_edge(), {E::uinteger(5)}); },
             kInv + "graph row complex return expressions require an alias"},
        Case{"ProjectedNeedsSelection",
             [] {
               // The returned item keeps the default projection mode. Projected output needs an
               // explicit selection, so a bare node binding is not enough.
               auto q = with_return(ab_edge(), {E::binding("a")});
               q.output.mode = GraphOutputMode::Projected;
               return q;
             },
             kInv + "graph row projected output mode requires selected return projections"},
        Case{"ElementOverScalar",
             [] {
               // The item has the alias x because a literal without one would be refused by the
               // alias rule. That leaves the element projection over a scalar as the thing under
               // test.
               auto q = ab_edge();
               GraphProjectionMode m;
               m.kind = GraphProjectionMode::Kind::Element;
               q.return_items = std::vector<GraphProjectItem>{{E::uinteger(1), std::string("x"), m}};
               return q;
             },
             kInv + "graph row element projection expects a node, edge, or path, got a scalar"},
        Case{"SelectedVectorsNeedFlag",
             [] {
               // The selection asks for dense vectors while the include_vectors option is left at
               // its default, so the two settings contradict each other. A bare binding needs no
               // alias, hence the nullopt.
               auto q = ab_edge();
               GraphProjectionMode m;
               m.kind = GraphProjectionMode::Kind::Selected;
               GraphSelectedNodeProjection s;
               s.vectors = VectorSelection::Dense;
               m.selection = s;
               q.return_items = std::vector<GraphProjectItem>{{E::binding("a"), std::nullopt, m}};
               return q;
             },
             kInv + "graph row selected vector projection requires include_vectors=true"},
        Case{"EmptyReturnAlias",
             [] {
               // A plain binding may leave the alias out, but an alias that is given must not be
               // empty. Nullopt and "" are therefore not interchangeable here.
               auto q = ab_edge();
               q.return_items = std::vector<GraphProjectItem>{{E::binding("a"), std::string(""), {}}};
               return q;
             },
             kInv + "graph row return alias must be non-empty"}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

struct ShapeCase {
  std::string name;
  E expr;
  std::string expected;  // shape text or the display text of the failure
};

class ShapeTest : public testing::TestWithParam<ShapeCase> {};

// Shape inference is called directly with hand-made alias sets, without lowering a query. The
// result is one string, either the shape's description or the bare error message, so accepted and
// refused expressions can sit in the same table.
TEST_P(ShapeTest, InfersOrRefuses) {
  // Two node aliases are needed for comparing nodes and for building a node list; one edge, one
  // path and one scalar cover the other kinds. An alias belongs to exactly one set.
  AliasSet nodes{"n", "m"}, edges{"r"}, paths{"p"}, scalars{"s"};
  GraphParamMap params;
  // The shape of a parameter comes from its value: arr holds an array, so E::param("arr") is a
  // list. The name nope is left out so that the missing parameter case has something to miss.
  params.insert_or_assign("arr", PropValue::array({PropValue::integer(1)}));
  std::string got;
  try {
    got = graph_value_shape_text(infer_graph_row_expression_shape(GetParam().expr, {nodes, edges, paths, scalars}, params));
  } catch (const EngineError& e) {
    got = e.message();
  }
  EXPECT_EQ(got, GetParam().expected);
}

using F = GraphRowFunction;
using B = GraphRowBinaryOp;
// Shortens the table below. Argument counts are deliberately not checked here, because several
// cases pass too few or too many and expect inference to refuse them.
E call(F f, std::vector<E> args) { return E::function(f, std::move(args)); }

// Equality takes nodes, but < wants scalars. Elements of one kind form a typed list, so [n, m] is
// a node list and [n, r] a plain list. A searched CASE treats WHEN as a condition and needs a
// scalar, whereas a simple CASE compares it with the operand and accepts a list. Branch shapes
// merge: a scalar and an edge give an edge, while a node, a scalar and a list give a list.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ShapeTest,
    testing::Values(
        ShapeCase{"Labels", call(F::Labels, {E::binding("n")}), "a list"},
        ShapeCase{"LabelsOfEdge", call(F::Labels, {E::binding("r")}),
                  "graph row function labels expects a node, got an edge"},
        ShapeCase{"IdOfPath", call(F::Id, {E::binding("p")}), "graph row function id expects a node or edge, got a path"},
        ShapeCase{"SizeOfNodes", call(F::Size, {call(F::Nodes, {E::binding("p")})}), "a scalar"},
        ShapeCase{"ToStringOfNodes", call(F::ToString, {call(F::Nodes, {E::binding("p")})}),
                  "graph row function to_string expects scalar, list, map, or null input, got a node list"},
        ShapeCase{"SizeOfNode", call(F::Size, {E::binding("n")}),
                  "graph row function size expects scalar, list, map, or null input, got a node"},
        ShapeCase{"CoalesceNoArgs", call(F::Coalesce, {}), "graph row function coalesce expects at least one argument"},
        ShapeCase{"SubstringOneArg", call(F::Substring, {E::string("x")}),
                  "graph row function substring expects two or three arguments"},
        ShapeCase{"LabelsTwoArgs", call(F::Labels, {E::binding("n"), E::binding("m")}),
                  "graph row function labels expects exactly one argument"},
        ShapeCase{"EqualityOfNodes", E::binary(E::binding("n"), B::Eq, E::binding("m")), "a scalar"},
        ShapeCase{"OrderOfNodes", E::binary(E::binding("n"), B::Lt, E::binding("m")),
                  "graph row operator < expects scalar operands, got a node"},
        ShapeCase{"NotOfList", E::unary(GraphRowUnaryOp::Not, call(F::Labels, {E::binding("n")})),
                  "graph row operator NOT expects scalar operands, got a list"},
        ShapeCase{"NodeList", E::list({E::binding("n"), E::binding("m")}), "a node list"},
        ShapeCase{"MixedList", E::list({E::binding("n"), E::binding("r")}), "a list"},
        ShapeCase{"EmptyList", E::list({}), "a list"},
        ShapeCase{"SearchedCaseListWhen", E::case_of(std::nullopt, {{call(F::Labels, {E::binding("n")}), E::uinteger(1)}}, std::nullopt),
                  "graph row operator CASE WHEN expects scalar operands, got a list"},
        ShapeCase{"SimpleCaseListWhen",
                  E::case_of(E::uinteger(1), {{call(F::Labels, {E::binding("n")}), E::uinteger(1)}}, std::nullopt),
                  "a scalar"},
        ShapeCase{"CaseMergesToList",
                  E::case_of(std::nullopt,
                             {{E::boolean(true), E::binding("n")},
                              {E::boolean(true), E::uinteger(1)},
                              {E::boolean(true), call(F::Labels, {E::binding("n")})}},
                             std::nullopt),
                  "a list"},
        ShapeCase{"CaseMergesToEdge",
                  E::case_of(std::nullopt, {{E::boolean(true), E::uinteger(1)}}, E::binding("r")), "an edge"},
        ShapeCase{"EmptyCase", E::case_of(std::nullopt, {}, std::nullopt), "a scalar"},
        ShapeCase{"ArrayParam", E::param("arr"), "a list"},
        ShapeCase{"MissingParam", E::param("nope"), "graph row expression references missing param 'nope'"},
        ShapeCase{"PropertyOfScalar", E::property("s", "k"),
                  "graph row property expression requires a node or edge alias, got scalar alias 's'"},
        ShapeCase{"PropertyOfPath", E::property("p", "k"), "graph row property expression cannot reference path alias 'p'"},
        ShapeCase{"EdgeFieldOfNode", E::edge_field("n", GraphRowEdgeField::Weight),
                  "graph row edge field references non-edge alias 'n'"},
        ShapeCase{"Aggregate", E::aggregate(GraphRowAggregateFunction::Count, false, std::nullopt),
                  "aggregate expressions require graph pipeline projection execution"}),
    [](const testing::TestParamInfo<ShapeCase>& info) { return info.param.name; });

// Dereferences each alias without a check, so it may be used only on items known to have one, such
// as those produced by expanding RETURN *.
std::vector<std::string> column_aliases(const std::vector<GraphProjectItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(*i.alias);
  return out;
}

TEST(GraphRowLowering, ReturnStarListsVisibleAliasesNullableLast) {
  // The declaration order a, c, b is chosen so that it differs from alphabetical order. Node b
  // occurs only inside the optional group, which makes it nullable, and its edge is anonymous,
  // which gives it a hidden slot.
  auto q = full_scan(query({node("a"), node("c"), node("b")},
                           {edge("a", "c", "r"), optional({edge("c", "b")})}));
  const auto lowered = lower_graph_row_request(q);
  // Required nodes come first, then the required edge, then nullable aliases. Node b is declared
  // before r in the schema, yet it is listed after it; the anonymous edge is not listed at all.
  EXPECT_EQ(column_aliases(lowered.return_items), (std::vector<std::string>{"a", "c", "r", "b"}));
  EXPECT_EQ(lowered.column_names, (std::vector<std::string>{"a", "c", "r", "b"}));
  // The expanded list is kept apart from what was asked for, so a consumer can still tell RETURN *
  // from a RETURN that names the same aliases.
  EXPECT_FALSE(lowered.requested_return_items.has_value());
  // Slots: nodes a, c, b (b nullable), edge r, one hidden edge occurrence (nullable, in the group).
  const auto& entries = lowered.schema.entries();
  // Schema order is not column order: the entries run a, c, b, r and then the hidden edge, so b is
  // at index 2 here although it is the last column.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[2].label, "b");
  EXPECT_TRUE(entries[2].nullable);
  EXPECT_EQ(entries[4].label, "__hidden_edge_occurrence_0");
  EXPECT_TRUE(entries[4].nullable);
  EXPECT_EQ(entries[4].kind, BindingSlotKind::HiddenOccurrence);
}

// One query touches three clauses, pinned edges, a row limit and a fixed path, to show that each
// lands in its own place in the lowered result.
TEST(GraphRowLowering, ParamsResolvedInlinedAndCarried) {
  auto q = with_return(ab_edge(), {E::property("a", "name")});
  // No expression refers to this parameter. Lowering leaves it out, which is why the carried list
  // below has one entry although two parameters were supplied.
  q.params.insert_or_assign("unused", PropValue::integer(7));
  q.params.insert_or_assign("v", PropValue::array({PropValue::map({})}));
  q.where_ = E::binary(E::property("a", "x"), B::In, E::param("v"));
  q.order_by.push_back({E::property("b", "age"), OrderDirection::Desc});
  // The duplicate and the order are kept as given by lowering; the comparison below is with this
  // same map. Sorting and removing repeats happens in normalisation, where {9, 3, 9} would become
  // {3, 9}.
  EdgeIdsByAlias pinned{{"r", {9, 3, 9}}};
  // Fields in order: optional scope, path alias, node aliases, indexes of the edge pieces, and the
  // piece after which the path is composed. This one covers a to b through piece 0.
  GraphRowFixedPath fp{{}, "pp", {"a", "b"}, {0}, 0};
  const auto lowered = lower_graph_row_query(q, pinned, 42, {fp}, std::nullopt);
  ASSERT_EQ(lowered.params.size(), 1u);
  EXPECT_EQ(lowered.params[0].first, "v");
  EXPECT_EQ(lowered.row_limit, 42u);
  EXPECT_EQ(lowered.edge_ids_by_alias, pinned);
  ASSERT_EQ(lowered.fixed_paths.size(), 1u);
  EXPECT_EQ(lowered.column_names, std::vector<std::string>{"a.name"});
  // bound_where is held beside where_, which still prints exactly as the predicate in the request
  // does.
  ASSERT_TRUE(lowered.bound_where.has_value());
  // The parameter became a list literal holding a map literal.
  EXPECT_EQ(graph_row_expr_text(*lowered.where_), graph_row_expr_text(*q.where_));
  // Needs: WHERE reads a.x (residual), ORDER BY b.age (order), RETURN a.name (output).
  EXPECT_EQ(lowered.projection_needs.residual.nodes.at("a").props.keys, std::vector<std::string>{"x"});
  EXPECT_EQ(lowered.projection_needs.order.nodes.at("b").props.keys, std::vector<std::string>{"age"});
  EXPECT_EQ(lowered.projection_needs.output.nodes.at("a").props.keys, std::vector<std::string>{"name"});
  // The same query through the request entry gives the same schema.
  const auto plain = lower_graph_row_request(q);
  EXPECT_EQ(plain.schema.entries().size() + 1, lowered.schema.entries().size());  // + the path pp
}

// Inlining replaces each occurrence of a parameter with a literal built from its value. The array
// [{k: "v"}] becomes a list literal around a map literal, on both sides of the equality.
TEST(GraphRowLowering, InlinedParamLiteralAndUnchangedExpression) {
  GraphParamMap params;
  PropertyMap m;
  m.insert_or_assign("k", PropValue::string("v"));
  params.insert_or_assign("p", PropValue::array({PropValue::map(std::move(m))}));
  const E inlined = inline_expression_params(E::binary(E::param("p"), B::Eq, E::param("p")), params);
  EXPECT_EQ(graph_row_expr_text(inlined),
            graph_row_expr_text(E::binary(E::list({E::map({{"k", E::string("v")}})}), B::Eq,
                                          E::list({E::map({{"k", E::string("v")}})}))));
  // An expression without parameters must come back with the same text, even though the parameter
  // map is not empty.
  const E plain = E::property("a", "b");
  EXPECT_EQ(graph_row_expr_text(inline_expression_params(plain, params)), graph_row_expr_text(plain));
  try {
    // Both names are absent from the empty map and a is the one reported. FAIL() guards against
    // the call returning normally, which would otherwise let the test pass without checking
    // anything.
    inline_expression_params(E::binary(E::param("a"), B::Eq, E::param("b")), {});
    FAIL();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.message(), "graph row expression references missing param 'a'");
  }
}

// Node b is first met in the optional group and only then in the required edge r. It stays
// nullable: a later required reference does not turn it back.
TEST(GraphRowLowering, FirstReferenceDecidesNullability) {
  const auto lowered = lower_graph_row_request(query(
      {anchored("a"), node("b"), node("c")}, {edge("a", "c"), optional({edge("a", "b")}), edge("b", "a", "r")}));
  EXPECT_FALSE(lowered.schema.entries()[0].nullable);
  EXPECT_EQ(lowered.schema.entries()[1].label, "b");
  EXPECT_TRUE(lowered.schema.entries()[1].nullable);
  // b is nullable, so RETURN * lists it after the required edge.
  EXPECT_EQ(lowered.column_names, (std::vector<std::string>{"a", "c", "r", "b"}));
}

TEST(GraphRowLowering, OuterEntriesKeepTheirSlotsAndImport) {
  // Each entry gives label, optional alias, slot index, nullability and kind. All three use index
  // 0 without conflict because slots are numbered separately for each kind. Only the first has an
  // alias, and it is nullable.
  std::vector<BindingSlotEntry> outer{{"a", std::string("a"), 0, true, BindingSlotKind::Node},
                                      {"t", std::nullopt, 0, false, BindingSlotKind::Scalar},
                                      {"h", std::nullopt, 0, false, BindingSlotKind::HiddenOccurrence}};
  // The pattern repeats the outer alias a and adds b. Node a must reuse its slot, so b receives
  // the next node slot, 1.
  auto q = query({node("a"), anchored("b")}, {edge("a", "b")});
  const auto lowered = lower_graph_row_query(q, {}, std::nullopt, {}, outer);
  EXPECT_EQ(lowered.schema.find_alias("a")->slot_index, 0u);
  EXPECT_EQ(lowered.schema.find_alias("b")->slot_index, 1u);
  // The outer node and the outer scalar are imported, the latter even without an alias. The hidden
  // occurrence h is left out, so the list has two slots for three outer entries.
  ASSERT_EQ(lowered.import_slots.size(), 2u);
  EXPECT_EQ(lowered.import_slots[0], (BindingSlot{0, BindingSlotKind::Node}));
  EXPECT_EQ(lowered.import_slots[1], (BindingSlot{0, BindingSlotKind::Scalar}));
  // The outer entry was nullable, and being named again in a required pattern does not clear that.
  EXPECT_TRUE(lowered.schema.entries()[0].nullable);
  // An outer node alias repeated as a node pattern is not a second alias; a node pattern named
  // like an outer edge collides.
  std::vector<BindingSlotEntry> outer_edge{{"e", std::string("e"), 0, false, BindingSlotKind::Edge}};
  EXPECT_EQ(lowering_error(query({anchored("e")}), {}, outer_edge),
            kInv + "graph row node alias 'e' collides with an existing non-node alias");
  // An outer node alias counts as anchored and connected.
  std::vector<BindingSlotEntry> outer_c{{"c", std::string("c"), 0, false, BindingSlotKind::Node}};
  // Without the outer entry this is the shape refused as unconnected, since no edge touches c. An
  // alias already bound outside needs no edge here.
  EXPECT_EQ(lowering_error(query({anchored("a"), node("b"), node("c")}, {edge("a", "b")}), {}, outer_c), "ok");
  // There is no piece at all, and c is unlabelled. Two lone nodes would normally be out of scope;
  // treating c as already bound leaves b as the only new node.
  EXPECT_EQ(lowering_error(query({node("c"), anchored("b")}), {}, outer_c), "ok");
}

TEST(GraphRowLowering, FixedPathChecks) {
  // Piece 0 is a to b and piece 1 is b to c. The indexes in the table below refer to these
  // positions.
  const auto q = query({anchored("a"), node("b"), node("c")}, {edge("a", "b"), edge("b", "c")});
  struct FixedCase {
    GraphRowFixedPath path;
    std::string expected;
  };
  // A path of n edges needs n + 1 node aliases, and each edge piece must join its two neighbours
  // in source direction, so b, a over piece 0 is refused. The composition point must exist (2 is
  // out of range for two pieces) and must not precede an edge it uses: edges 0 and 1 with point 0
  // fail on piece 1. A scope index has to name an optional group.
  const std::vector<FixedCase> cases{
      {{{}, "p", {"a", "b", "c"}, {0, 1}, 1}, "ok"},
      {{{0}, "p", {"a", "b"}, {0}, 0}, kInv + "graph row fixed path scope references non-optional piece 0"},
      {{{5}, "p", {"a", "b"}, {0}, 0}, kInv + "graph row fixed path scope references out-of-range piece 5"},
      {{{}, "p", {"a"}, {}, 0}, kInv + "graph row fixed path alias 'p' requires at least one edge"},
      {{{}, "p", {"a", "b"}, {0, 1}, 1},
       kInv + "graph row fixed path alias 'p' must have exactly one more node alias than edge reference"},
      {{{}, "p", {"a", "b"}, {0}, 2}, kInv + "graph row fixed path alias 'p' references out-of-range after_piece_index 2"},
      {{{}, "p", {"a", "b", "c"}, {0, 1}, 0}, kInv + "graph row fixed path alias 'p' has edge piece 1 after composition point 0"},
      {{{}, "p", {"b", "a"}, {0}, 0},
       kInv + "graph row fixed path alias 'p' edge piece 0 does not match source-order node aliases"},
      {{{}, "a", {"a", "b"}, {0}, 0}, kInv + "graph row path alias 'a' collides with a node, edge, or scalar alias"},
  };
  // Piece 1 is now variable-length, so it can be indexed but has no single edge for the path to
  // use. The same path over the two plain edges is accepted.
  const auto with_var = query({anchored("a"), node("b"), node("c")}, {edge("a", "b"), var("b", "c", 1, 2)});
  EXPECT_EQ(lowering_error(with_var, {{{}, "p", {"a", "b", "c"}, {0, 1}, 1}}),
            kInv + "graph row fixed path alias 'p' references non-fixed edge piece 1");
  for (const auto& c : cases) EXPECT_EQ(lowering_error(q, {c.path}), c.expected) << c.path.alias;
}

// Works on the schema helpers directly, first the numbering and refusals of named slots, then the
// numbering of hidden ones.
TEST(GraphRowSchema, AssignsCollectsAndRefuses) {
  BindingSchema s;
  // Slot indexes count per kind: a and b take node slots 0 and 1, while the edge between them
  // takes edge slot 0 and does not use up a node number.
  EXPECT_EQ(assign_binding_slot(s, "a", BindingSlotKind::Node, false), (BindingSlot{0, BindingSlotKind::Node}));
  EXPECT_EQ(assign_binding_slot(s, "e", BindingSlotKind::Edge, false), (BindingSlot{0, BindingSlotKind::Edge}));
  EXPECT_EQ(assign_binding_slot(s, "b", BindingSlotKind::Node, false), (BindingSlot{1, BindingSlotKind::Node}));
  EXPECT_EQ(assign_binding_slot(s, "x", BindingSlotKind::Scalar, true), (BindingSlot{0, BindingSlotKind::Scalar}));
  // The label a is already an alias, yet an internal scalar may carry it. It is not entered as a
  // second alias and simply takes scalar slot 1, after x.
  EXPECT_EQ(add_internal_scalar_slot(s, "a", false), (BindingSlot{1, BindingSlotKind::Scalar}));
  // These are positions in the entry list, not slot indexes. Node b has slot 1 but position 2,
  // because the edge e was added between the two nodes.
  EXPECT_EQ(s.slot_positions(BindingSlotKind::Node), (std::vector<uint64_t>{0, 2}));
  // Runs a callable and returns its bare error message, or "ok" when nothing is thrown.
  auto message = [](auto f) {
    try {
      f();
    } catch (const EngineError& e) {
      return e.message();
    }
    // The explicit std::string is needed: a lambda with a deduced return type must return the same
    // type on every path, and a plain literal would deduce const char* here.
    return std::string("ok");
  };
  // An alias is unique across kinds, so asking for an edge named like an existing node fails. The
  // count checked next is still 1, the edge e, which shows that the refused call added no edge
  // entry.
  EXPECT_EQ(message([&] { assign_binding_slot(s, "a", BindingSlotKind::Edge, false); }),
            "graph row binding alias 'a' is already assigned a slot");
  EXPECT_EQ(s.counts().edge, 1u);
  EXPECT_EQ(message([&] { assign_binding_slot(s, "", BindingSlotKind::Path, false); }),
            "graph row binding alias must be non-empty");
  EXPECT_EQ(message([&] { add_internal_scalar_slot(s, "", false); }),
            "graph row internal scalar slot label must be non-empty");
  EXPECT_EQ(message([&] { add_hidden_occurrence_slot(s, "", false); }),
            "graph row hidden occurrence slot label must be non-empty");

  BindingSchema h;
  uint64_t counter = 0;
  // Three occurrences are anonymous: the first edge gets ordinal 0, and in the group the edge gets
  // 1 and the variable-length pattern 2. The last pattern has the path alias p and takes none.
  std::vector<GraphPatternPiece> pieces{edge("a", "b"), optional({edge("a", "b"), var("a", "b", 1, 2)}),
                                        var("a", "b", 1, 2, "p")};
  // One counter serves edges and paths together, so their ordinals never overlap. The final
  // argument is the nullability at the top level; entries inside the optional group come out
  // nullable even though false is passed here.
  collect_hidden_occurrence_slots(h, pieces, counter, false);
  EXPECT_EQ(counter, 3u);
  // The number in each label is the shared ordinal, not a count per kind: the only hidden path is
  // numbered 2, although no path precedes it.
  ASSERT_EQ(h.entries().size(), 3u);
  EXPECT_EQ(h.entries()[0].label, "__hidden_edge_occurrence_0");
  EXPECT_FALSE(h.entries()[0].nullable);
  EXPECT_EQ(h.entries()[1].label, "__hidden_edge_occurrence_1");
  EXPECT_TRUE(h.entries()[1].nullable);
  EXPECT_EQ(h.entries()[2].label, "__hidden_path_occurrence_2");
}

// Follows needs from single expressions through merging into one set, and then through the check
// that a finished set is legal for its class.
TEST(GraphRowNeeds, CollectsMergesAndFinalises) {
  BindingSchema s;
  assign_binding_slot(s, "n", BindingSlotKind::Node, false);
  assign_binding_slot(s, "p", BindingSlotKind::Path, false);
  assign_binding_slot(s, "x", BindingSlotKind::Scalar, false);
  ProjectionNeedSet set;
  // Successive calls add to the same set. Name is collected before age, but the merged keys come
  // out sorted as age, name.
  collect_projection_needs(E::property("n", "name"), s, set, NeedClass::Residual);
  collect_projection_needs(E::property("n", "age"), s, set, NeedClass::Residual);
  // Reading a property of a scalar alias raises no error at this stage and records no node need,
  // since there is no stored element to load for it.
  collect_projection_needs(E::property("x", "k"), s, set, NeedClass::Residual);
  // The need passes through the nested call to the path: labels of the start node require the
  // path's node elements and a need for its start.
  collect_projection_needs(call(F::Labels, {call(F::StartNode, {E::binding("p")})}), s, set, NeedClass::Residual);
  EXPECT_EQ(set.nodes.at("n").props.keys, (std::vector<std::string>{"age", "name"}));
  EXPECT_FALSE(set.nodes.contains("x"));
  EXPECT_TRUE(set.paths.at("p").node_elements);
  EXPECT_TRUE(set.paths.at("p").start.has_value());
  try {
    // Unlike a scalar, a path alias has no property to read, and this is refused instead of being
    // skipped.
    collect_projection_needs(E::property("p", "k"), s, set, NeedClass::Residual);
    FAIL();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.message(), "graph row property expression cannot reference path alias 'p'");
  }
  // Reading whole elements is legal for output only. The same set is refused as Residual and
  // accepted as Output, so the class alone decides.
  ProjectionNeedSet all;
  all.nodes["n"].props = PropertySelection::all();
  try {
    finalize_need_set(all, NeedClass::Residual);
    FAIL();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.message(), "PropertySelection::All is only valid for final output needs, not residual needs");
  }
  EXPECT_EQ(finalize_need_set(all, NeedClass::Output).nodes.at("n").props.kind, PropertySelection::Kind::All);
}

// The verifier finds a hidden element's needs by ordinal, so these ordinals must match those given
// to the hidden slots when the schema is assembled.
TEST(GraphRowNeeds, HiddenOrdinalsFollowPatternOrder) {
  auto filtered = [](GraphEdgePattern e) {
    e.filter = EdgeFilter::property_exists("w");
    return e;
  };
  auto vfiltered = var("a", "b", 1, 2);
  vfiltered.filter = EdgeFilter::valid_at(5);
  // Ordinals go to anonymous pieces in order: the filtered edge gets 0, r is named and gets none,
  // the plain b to a edge gets 1 and the variable-length pattern 2.
  auto q = query({anchored("a"), node("b")},
                 {filtered(edge("a", "b")), edge("a", "b", "r"), edge("b", "a"), vfiltered});
  q.output.mode = GraphOutputMode::Elements;
  const auto lowered = lower_graph_row_request(q);
  const auto& v = lowered.projection_needs.verifier;
  // Only ordinal 0 is present. Ordinal 1 was used up by the unfiltered edge, which has nothing to
  // verify, so the next entry is numbered 2 and not 1.
  EXPECT_EQ(v.hidden_edges.size(), 1u);
  EXPECT_EQ(v.hidden_edges.at(0).props.keys, std::vector<std::string>{"w"});
  EXPECT_EQ(v.hidden_paths.size(), 1u);
  EXPECT_TRUE(v.hidden_paths.at(2).edge_elements);
  // Elements mode with RETURN *: every node and the edge read whole.
  EXPECT_EQ(lowered.projection_needs.output.nodes.at("a").props.kind, PropertySelection::Kind::All);
  EXPECT_TRUE(lowered.projection_needs.output.edges.at("r").created_at);
}

// --- Normalisation against a read view ---

class GraphRowNormalise : public testing::Test {
 protected:
  // Builds a small world with two node labels, two edge labels and one record, id 4 with label A
  // and key "four". Node and edge labels have separate id spaces, so A and KNOWS can both be 1.
  GraphRowNormalise() {
    auto labels = std::make_shared<LabelCatalog>();
    labels->node_names_to_ids = {{"A", 1}, {"B", 2}};
    labels->edge_names_to_ids = {{"KNOWS", 1}, {"LIKES", 2}};
    world_.set_labels(labels);
    auto r = test_support::node_record(4, {1});
    r.key = "four";
    world_.put(WalOp(std::move(r)));
  }

  // Lowers the query and then binds it against the current view. An error from either stage
  // reaches the caller, so a test using this does not by itself tell which stage refused.
  BoundGraphPattern normalise(const GraphRowQuery& q, const EdgeIdsByAlias& pinned = {},
                              const std::vector<GraphRowFixedPath>& fixed = {}) {
    return normalize_graph_row_query(world_.view(), lower_graph_row_query(q, pinned, std::nullopt, fixed, std::nullopt));
  }
  // Returns the bare message, without the category prefix that lowering_error includes.
  std::string error(const GraphRowQuery& q) {
    try {
      normalise(q);
    } catch (const EngineError& e) {
      return e.message();
    }
    return "ok";
  }

  // googletest constructs a new fixture object for each test, so a test starts from the labels and
  // the record set up in the constructor.
  test_support::SourceWorld world_;
};

TEST_F(GraphRowNormalise, NodePatternsTurnKeysIntoIds) {
  // Node a mixes ids and a key. The key A/"four" resolves to id 4 and joins {5, 3, 5}, which gives
  // the sorted and unique {3, 4, 5}; the keys are then empty because they have been turned into
  // ids.
  auto a = anchored("a");
  a.ids = {5, 3, 5};
  a.keys = {{"A", "four"}};
  // The label is not in the catalog. That is no error: the node is bound to a filter that matches
  // nothing, and a warning is recorded.
  auto b = node("b", {"Nope"});
  // A key whose label is unknown makes the whole node match nothing. The explicit id 7 is still
  // listed in the bound query, so the filter and not the id list is what excludes every row.
  auto c = node("c");
  c.keys = {{"Unknown", "x"}};
  c.ids = {7};
  // Here the label exists but no record has this key. The outcome is again a filter that matches
  // nothing.
  auto d = node("d");
  d.keys = {{"A", "missing"}};
  auto q = full_scan(query({a, b, c, d}, {edge("a", "b"), edge("a", "c"), edge("a", "d")}));
  const auto bound = normalise(q);
  ASSERT_EQ(bound.nodes.size(), 4u);
  EXPECT_EQ(bound.nodes[0].query.ids, (std::vector<uint64_t>{3, 4, 5}));
  EXPECT_TRUE(bound.nodes[0].query.keys.empty());
  EXPECT_TRUE(bound.nodes[1].query.filter.get_if<NormalizedNodeFilter::MatchNone>() != nullptr);
  EXPECT_TRUE(bound.nodes[2].query.filter.get_if<NormalizedNodeFilter::MatchNone>() != nullptr);
  EXPECT_EQ(bound.nodes[2].query.ids, std::vector<uint64_t>{7});
  EXPECT_TRUE(bound.nodes[3].query.filter.get_if<NormalizedNodeFilter::MatchNone>() != nullptr);
  // Nodes b and c each refer to an unknown label, yet the list has one entry, so equal warnings
  // are reported once.
  EXPECT_EQ(bound.warnings, std::vector<PlanWarning>{PlanWarning::UnknownNodeLabel});
  // The index gives the position in bound.nodes, which follows the order of the node patterns.
  EXPECT_EQ(bound.node_index.at("c"), 2u);
  // A key label with leading whitespace is an invalid name, not an unknown one.
  auto bad = anchored("a");
  bad.keys = {{" A", "k"}};
  EXPECT_EQ(error(query({bad})), "label token name must not contain leading or trailing whitespace");
}

TEST_F(GraphRowNormalise, StepsSegmentsAndBarriers) {
  // Pieces 0 and 1 are plain edges, 2 is variable-length, 3 is an edge, 4 an optional group and 5
  // an anonymous edge. The fixed path is composed after piece 1.
  auto q = query({anchored("a"), node("b"), node("c")},
                 {edge("a", "b", "r0"), edge("b", "c", "r1"), var("c", "a", 1, 2), edge("a", "c", "r3"),
                  optional({edge("c", "b", {}, {"Nope"})}), edge("b", "a")});
  EdgeIdsByAlias pinned{{"r0", {9, 2, 9}}};
  GraphRowFixedPath fp{{}, "pp", {"a", "b", "c"}, {0, 1}, 1};
  const auto bound = normalise(q, pinned, {fp});
  // Each step becomes one letter, and a segment adds its number, so the complete order can be
  // compared in one assertion.
  std::vector<std::string> kinds;
  for (const auto& step : bound.steps) {
    kinds.push_back(std::visit(Overloaded{[](const BindingStep::Segment& s) { return "S" + std::to_string(s.segment); },
                                          [](const BoundVariableLengthPattern&) { return std::string("V"); },
                                          [](const BoundFixedPath&) { return std::string("F"); },
                                          [](const BoundOptionalGroup&) { return std::string("O"); }},
                               step.step));
  }
  // Neighbouring plain edges share a segment, and any other step ends it. Pieces 0 and 1 form S0,
  // the path follows its last edge as F, piece 2 is V, and pieces 3 and 5 get segments of their
  // own because the group lies between them.
  EXPECT_EQ(kinds, (std::vector<std::string>{"S0", "F", "V", "S1", "O", "S2"}));
  ASSERT_EQ(bound.segments.size(), 3u);
  EXPECT_EQ(bound.segments[0].edges, (std::vector<uint64_t>{0, 1}));
  // A barrier pairs a piece position with a flag, which is true for the variable-length piece 2
  // and false for the optional group 4. Each segment lists just the barrier crossed since the
  // segment before it, so 2 does not reappear in segment 2.
  EXPECT_EQ(bound.segments[1].barriers, (std::vector<std::pair<uint64_t, bool>>{{2, true}}));
  EXPECT_EQ(bound.segments[2].barriers, (std::vector<std::pair<uint64_t, bool>>{{4, false}}));
  // Pinned ids are sorted and freed of repeats: {9, 2, 9} becomes {2, 9}.
  EXPECT_EQ(bound.edges[0].explicit_edge_ids, (std::vector<uint64_t>{2, 9}));
  // No label list leaves label_ids unset, meaning no restriction. The group's edge below names
  // only an unknown label and gets a set but empty list, so the two states must not be confused.
  EXPECT_FALSE(bound.edges[0].label_ids.has_value());
  // Hidden occurrences: the variable-length piece 0, the group's edge 1, the last edge 2.
  const auto& group = std::get<BoundOptionalGroup>(bound.steps[4].step);
  EXPECT_EQ(group.inner->edges[0].hidden_slot->slot_index, 1u);
  EXPECT_EQ(group.inner->edges[0].label_ids, std::vector<uint32_t>{});
  // The outer list holds r0, r1, r3 and the last edge, so index 3 is piece 5. Its hidden slot is
  // 2, because the group's edge was numbered before it.
  EXPECT_EQ(bound.edges[3].hidden_slot->slot_index, 2u);
  EXPECT_EQ(bound.warnings, std::vector<PlanWarning>{PlanWarning::UnknownEdgeLabel});
  // The group depends on b and c, both bound before it, and introduces only its hidden edge.
  EXPECT_EQ(group.dependency_slots.size(), 2u);
  EXPECT_EQ(group.introduced_slots, (std::vector<BindingSlot>{{1, BindingSlotKind::HiddenOccurrence}}));
}

TEST_F(GraphRowNormalise, FixedPathGuards) {
  // Lowering would refuse such paths itself, so a valid query is lowered first and then edited.
  // That is the way to reach the checks made by normalisation.
  auto lowered = lower_graph_row_query(query({anchored("a"), node("b")}, {edge("a", "b")}), {}, std::nullopt,
                                       {{{}, "pp", {"a", "b"}, {0}, 0}}, std::nullopt);
  auto message = [&] {
    // The lambda captures lowered by reference, so each call sees the edits made since the
    // previous one.
    try {
      normalize_graph_row_query(world_.view(), lowered);
    } catch (const EngineError& e) {
      return e.message();
    }
    return std::string("ok");
  };
  EXPECT_EQ(message(), "ok");
  lowered.fixed_paths[0].node_aliases[1] = "zz";
  EXPECT_EQ(message(), "graph row fixed path 'pp' references missing node alias 'zz'");
  // Restores the valid alias first; otherwise the missing node would still be reported in place of
  // the missing edge piece.
  lowered.fixed_paths[0].node_aliases[1] = "b";
  lowered.fixed_paths[0].edge_pieces[0] = 3;
  EXPECT_EQ(message(), "graph row fixed path 'pp' references missing fixed edge piece 3");
  // The edge piece index is still the invalid 3. Getting the alias message shows that the path's
  // own slot is looked up before its edges.
  lowered.fixed_paths[0].alias = "nope";
  EXPECT_EQ(message(), "graph row fixed path alias 'nope' is missing from binding schema");
}

TEST_F(GraphRowNormalise, OptionalGroupIntroducesItsNodes) {
  // Node slots follow declaration order, a 0, b 1 and c 2, whatever order the pieces use them in.
  // The edges r and s take edge slots 0 and 1.
  auto q = query({anchored("a"), node("b"), node("c")},
                 {edge("a", "c", "r"), optional({edge("a", "b", "s")}), optional({edge("b", "c", {}, {"KNOWS"})})});
  const auto bound = normalise(q);
  // Step 0 is the segment holding r, so the two groups are steps 1 and 2.
  const auto& first = std::get<BoundOptionalGroup>(bound.steps[1].step);
  const BindingSlot a{0, BindingSlotKind::Node}, b{1, BindingSlotKind::Node}, c{2, BindingSlotKind::Node};
  // A dependency is something the group refers to that was bound before it. Node a qualifies; b
  // and the edge s first appear here and are listed as introduced.
  EXPECT_EQ(first.dependency_slots, std::vector<BindingSlot>{a});
  EXPECT_EQ(first.introduced_slots, (std::vector<BindingSlot>{b, {1, BindingSlotKind::Edge}}));
  // The later group references b, which the first group introduced.
  const auto& second = std::get<BoundOptionalGroup>(bound.steps[2].step);
  EXPECT_EQ(second.dependency_slots, (std::vector<BindingSlot>{b, c}));
}

TEST_F(GraphRowNormalise, VariableLengthBinding) {
  // The schema is written by hand with exactly one hidden path slot, so that binding a second
  // anonymous pattern has to run out of slots.
  BindingSchema schema;
  assign_binding_slot(schema, "a", BindingSlotKind::Node, false);
  assign_binding_slot(schema, "b", BindingSlotKind::Node, false);
  assign_binding_slot(schema, "e", BindingSlotKind::Edge, false);
  add_hidden_occurrence_slot(schema, "__hidden_path_occurrence_0", false);
  const ReadView view = world_.view();
  EdgeIdsByAlias pinned{{"e", {9, 3, 9}}};
  uint64_t counter = 0;
  // One label is unknown and one is known. The unknown one is dropped with a warning and KNOWS
  // remains as id 1, so the pattern can still match.
  auto with_edge = var("a", "b", 1, 1, {}, "e", {"Nope", "KNOWS"});
  // The pattern names its edge, so it uses edge slot 0 and leaves the hidden counter at 0. The
  // position argument 4 is carried into the result unchanged.
  const auto bound = bind_variable_length_pattern(view, 4, with_edge, schema, pinned, counter);
  EXPECT_EQ(counter, 0u);
  EXPECT_EQ(bound.edge_slot, (BindingSlot{0, BindingSlotKind::Edge}));
  EXPECT_FALSE(bound.hidden_slot.has_value());
  EXPECT_EQ(bound.explicit_edge_ids, (std::vector<uint64_t>{3, 9}));
  EXPECT_EQ(bound.label_ids, std::vector<uint32_t>{1});
  EXPECT_EQ(bound.warnings, std::vector<PlanWarning>{PlanWarning::UnknownEdgeLabel});
  EXPECT_EQ(bound.piece_position, 4u);
  EXPECT_TRUE(bound.filter.is_match_all());
  // With no path or edge alias the pattern takes hidden ordinal 0 and moves the counter on.
  // Binding it again below therefore asks for slot 1, which the schema does not have.
  const auto anonymous = var("a", "b", 1, 3);
  EXPECT_EQ(bind_variable_length_pattern(view, 0, anonymous, schema, pinned, counter).hidden_slot,
            (BindingSlot{0, BindingSlotKind::HiddenOccurrence}));
  auto message = [&](const GraphVariableLengthPattern& p) {
    try {
      bind_variable_length_pattern(view, 0, p, schema, pinned, counter);
    } catch (const EngineError& e) {
      return e.message();
    }
    return std::string("ok");
  };
  EXPECT_EQ(message(anonymous), "graph row hidden path occurrence slot 1 is missing");
  // Endpoint x, path p and edge q are all absent from the schema, and the endpoint is the one
  // reported. With valid endpoints the path alias comes next, and the edge alias is reported only
  // when no path alias is given.
  EXPECT_EQ(message(var("x", "b", 1, 2, "p", "q")), "graph row variable-length pattern references unknown from alias 'x'");
  EXPECT_EQ(message(var("a", "y", 1, 2)), "graph row variable-length pattern references unknown to alias 'y'");
  EXPECT_EQ(message(var("a", "b", 1, 2, "p", "q")), "graph row path alias 'p' is missing from binding schema");
  EXPECT_EQ(message(var("a", "b", 1, 1, {}, "q")), "graph row variable-length edge alias 'q' is missing from binding schema");
}

TEST_F(GraphRowNormalise, SchemaMismatchesAreReported) {
  // Lowered against one query, normalised with a schema that lacks what the pieces name.
  auto lowered = lower_graph_row_request(query({anchored("a"), node("b")}, {edge("a", "b"), edge("b", "a")}));
  BindingSchema short_schema;
  assign_binding_slot(short_schema, "a", BindingSlotKind::Node, false);
  assign_binding_slot(short_schema, "b", BindingSlotKind::Node, false);
  add_hidden_occurrence_slot(short_schema, "__hidden_edge_occurrence_0", false);
  lowered.schema = short_schema;
  try {
    normalize_graph_row_query(world_.view(), lowered);
    FAIL();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.message(), "graph row hidden edge occurrence slot 1 is missing");
  }
  // Dependencies are collected before a group is bound: an unknown endpoint inside a group is
  // an unknown binding, while at the top level it is the edge's own message.
  auto grouped = lower_graph_row_request(query({anchored("a"), node("b")}, {edge("a", "b"), optional({edge("b", "a")})}));
  // This schema knows a and x but not b. It includes one hidden slot, so a missing hidden slot
  // cannot be the cause of the refusal.
  BindingSchema no_b;
  assign_binding_slot(no_b, "a", BindingSlotKind::Node, false);
  assign_binding_slot(no_b, "x", BindingSlotKind::Node, false);
  add_hidden_occurrence_slot(no_b, "__hidden_edge_occurrence_0", false);
  grouped.schema = no_b;
  // Renaming the node pattern to x lets the nodes bind against the new schema. The pieces still
  // say b, which moves the failure to where they are processed.
  grouped.nodes[1].alias = "x";
  // Removes the top-level edge, which also names b, so that the optional group is the first piece
  // to meet the unknown alias.
  grouped.pieces.erase(grouped.pieces.begin());
  try {
    normalize_graph_row_query(world_.view(), grouped);
    FAIL();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.message(), "graph row references unknown binding 'b'");
  }
  // Puts the same edge at the top level with the schema unchanged. Only its placement differs from
  // the previous check, and with it the message.
  grouped.pieces = {edge("b", "a")};
  try {
    normalize_graph_row_query(world_.view(), grouped);
    FAIL();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.message(), "graph row edge references unknown from alias 'b'");
  }
  // The alias a is found, but as an edge. Node patterns are resolved first, so this is reported
  // before any edge looks up its endpoints.
  BindingSchema edge_named_a;
  assign_binding_slot(edge_named_a, "a", BindingSlotKind::Edge, false);
  lowered.schema = edge_named_a;
  try {
    normalize_graph_row_query(world_.view(), lowered);
    FAIL();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.message(), "graph row node alias 'a' resolved to a non-node binding slot");
  }
}

// Which fingerprints a change of the request moves: a token stays valid across page sizes,
// cursors, options and compact rows, and each covered part has its own fingerprint.
struct FingerprintCase {
  std::string name;
  std::function<void(GraphRowQuery&, int64_t& epoch, uint64_t& skip)> change;
  std::string moved;  // of "qoup": query, order, output, params
};

class FingerprintTest : public testing::TestWithParam<FingerprintCase> {};

// Contains something for each fingerprint: two parameters in use, v in WHERE and w in the group's
// predicate, one that is not used, an ordering and a returned item. A change to any of them can
// then be seen.
GraphRowQuery fingerprint_base() {
  auto q = with_return(ab_edge(), {E::binding("a")});
  q.params.insert_or_assign("v", PropValue::integer(1));
  q.params.insert_or_assign("unused", PropValue::integer(2));
  q.where_ = E::binary(E::property("a", "x"), B::Eq, E::param("v"));
  q.pieces.push_back(optional({edge("b", "a")}, E::binary(E::property("b", "y"), B::Eq, E::param("w"))));
  q.params.insert_or_assign("w", PropValue::string("s"));
  q.order_by.push_back({E::property("b", "age"), OrderDirection::Asc});
  return q;
}

TEST_P(FingerprintTest, MovesOnlyItsFingerprints) {
  const GraphRowQuery base = fingerprint_base();
  GraphRowQuery changed = base;
  // These start equal to the values given for the base request below, so the case "Nothing"
  // compares identical inputs and only a case that edits them makes them differ.
  int64_t epoch = 1000;
  uint64_t skip = 3;
  GetParam().change(changed, epoch, skip);
  // Both requests are lowered before they are compared. This is why a parameter that no expression
  // uses has no effect: lowering has already dropped it.
  const auto a = compute_graph_row_fingerprints(lower_graph_row_request(base), 1000, 3);
  const auto b = compute_graph_row_fingerprints(lower_graph_row_request(changed), epoch, skip);
  std::string moved;
  if (a.query != b.query) moved += 'q';
  if (a.order != b.order) moved += 'o';
  if (a.output != b.output) moved += 'u';
  if (a.params != b.params) moved += 'p';
  EXPECT_EQ(moved, GetParam().moved);
}

// A changed parameter value moves only p, since the predicate text still names the parameter and
// its value is covered separately. Epoch and original skip count towards the query fingerprint,
// while an alias or output mode change moves just u.
INSTANTIATE_TEST_SUITE_P(
    Changes, FingerprintTest,
    testing::Values(
        FingerprintCase{"Nothing", [](GraphRowQuery&, int64_t&, uint64_t&) {}, ""},
        FingerprintCase{"PageLimit", [](GraphRowQuery& q, int64_t&, uint64_t&) { q.page.limit = 7; }, ""},
        FingerprintCase{"CursorText", [](GraphRowQuery& q, int64_t&, uint64_t&) { q.page.cursor = "qvr32c1_"; }, ""},
        FingerprintCase{"Options", [](GraphRowQuery& q, int64_t&, uint64_t&) { q.options.max_frontier = 5; }, ""},
        FingerprintCase{"CompactRows", [](GraphRowQuery& q, int64_t&, uint64_t&) { q.output.compact_rows = true; }, ""},
        FingerprintCase{"UnusedParam",
                        [](GraphRowQuery& q, int64_t&, uint64_t&) { q.params.insert_or_assign("unused", PropValue()); }, ""},
        FingerprintCase{"WhereParamValue",
                        [](GraphRowQuery& q, int64_t&, uint64_t&) { q.params.insert_or_assign("v", PropValue::integer(9)); },
                        "p"},
        FingerprintCase{"OptionalWhereParamValue",
                        [](GraphRowQuery& q, int64_t&, uint64_t&) { q.params.insert_or_assign("w", PropValue::string("t")); },
                        "p"},
        FingerprintCase{"Epoch", [](GraphRowQuery&, int64_t& epoch, uint64_t&) { epoch = 1001; }, "q"},
        FingerprintCase{"OriginalSkip", [](GraphRowQuery&, int64_t&, uint64_t& skip) { skip = 4; }, "q"},
        FingerprintCase{"WhereZeroSign",
                        [](GraphRowQuery& q, int64_t&, uint64_t&) {
                          // The literal replaces the reference to v, so two things change
                          // together: the predicate itself, which moves q, and the set of
                          // parameters in use, which loses v and moves p.
                          q.where_ = E::binary(E::property("a", "x"), B::Eq, E::floating(-0.0));
                        },
                        "qp"},
        FingerprintCase{"OrderDirection",
                        [](GraphRowQuery& q, int64_t&, uint64_t&) { q.order_by[0].direction = OrderDirection::Desc; }, "o"},
        FingerprintCase{"ReturnAlias",
                        [](GraphRowQuery& q, int64_t&, uint64_t&) { (*q.return_items)[0].alias = "z"; }, "u"},
        FingerprintCase{"OutputMode",
                        [](GraphRowQuery& q, int64_t&, uint64_t&) { q.output.mode = GraphOutputMode::Elements; }, "u"},
        FingerprintCase{"EdgeLabel",
                        [](GraphRowQuery& q, int64_t&, uint64_t&) { q.pieces[0].edge()->label_filter = {"KNOWS"}; }, "q"}),
    [](const testing::TestParamInfo<FingerprintCase>& info) { return info.param.name; });

// Calls the later helpers directly with a schema that does not match the expressions, a state that
// lowering a whole query would not hand them.
TEST(GraphRowLowering, InvariantGuardsOfLaterSteps) {
  auto message = [](auto f) {
    try {
      f();
    } catch (const EngineError& e) {
      return e.message();
    }
    return std::string("ok");
  };
  BindingSchema schema;
  assign_binding_slot(schema, "a", BindingSlotKind::Node, false);
  // The edge is anonymous and filtered, so its property need must be attached to hidden ordinal 0.
  // The schema holds only the node a, and the lookup fails.
  auto filtered = edge("a", "a");
  filtered.filter = EdgeFilter::property_exists("w");
  EXPECT_EQ(message([&] {
              build_projection_needs(schema, {}, {GraphPatternPiece(filtered)}, std::nullopt, {}, {}, false,
                                     GraphOutputMode::Ids);
            }),
            "graph row hidden occurrence slot 0 is missing from binding schema");
  ProjectionNeedSet set;
  EXPECT_EQ(message([&] {
              return_item_output_needs(schema, E::binding("zz"), {}, false, GraphOutputMode::Elements, set);
            }),
            "graph row return references unknown alias 'zz'");
  // A call of nodes() on a node alias records nothing and raises nothing.
  EXPECT_EQ(message([&] {
              return_item_output_needs(schema, call(F::Nodes, {E::binding("a")}), {}, false, GraphOutputMode::Elements,
                                       set);
            }),
            "ok");
  // The set was also passed to the failed call for zz, so this shows that neither that call nor
  // nodes(a) left a partial need behind.
  EXPECT_TRUE(set.empty());
}

// Compares the complete text, including field order, quoting and the Some and None forms of
// optional fields, so any change to the printed form shows up here.
TEST(GraphRowText, NodePattern) {
  auto n = anchored("a");
  n.ids = {1, 2};
  n.keys = {{"A", "k"}};
  EXPECT_EQ(graph_node_pattern_text(n),
            "GraphNodePattern { alias: \"a\", label_filter: Some(NodeLabelFilter { labels: [\"A\"], mode: Any }), "
            "ids: [1, 2], keys: [NodeKeyQuery { label: \"A\", key: \"k\" }], filter: None }");
}

}  // namespace
}  // namespace quarvelle
