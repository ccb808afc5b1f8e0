// Graph-row values, binding rows, expression binding and evaluation, operators, functions and
// sort atoms.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <bit>
#include <numeric>
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/engine_error.h"
#include "core/prop_value.h"
#include "core/sort_direction.h"
#include "graph_row/alias_eval.h"
#include "graph_row/binding.h"
#include "graph_row/cursor.h"
#include "graph_row/eval.h"
#include "graph_row/expr.h"
#include "graph_row/functions.h"
#include "graph_row/operators.h"
#include "graph_row/projection.h"
#include "graph_row/row_value.h"
#include "graph_row/sort_atom.h"

namespace quarvelle {
namespace {

using BE = BoundGraphRowExpr;
using Op = GraphRowBinaryOp;
using Fn = GraphRowFunction;
using V = GraphExprValue;

// NaN compares unequal even to itself, so the tests judge results that involve it by their text or
// by the error message, not by comparing doubles.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The most negative Int has no positive counterpart, so negating it, taking its absolute value or
// multiplying it by -1 has no Int result. The tables below use it to reach those overflow errors.
constexpr int64_t kIntMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kIntMax = std::numeric_limits<int64_t>::max();
// 2^64 - 1 has no exact double. Converted, it rounds up to 2^64, which is why comparisons and
// to_float are tried with it: a route through double would call two different numbers equal.
constexpr uint64_t kUIntMax = std::numeric_limits<uint64_t>::max();

// --- building blocks ---

BE lit(V v) { return BE::of_literal(std::move(v)); }
// The empty braces make a default value, whose kind is Null. This is a literal null, which is a
// different thing from reading a slot whose state is Null; the tests need both.
BE N() { return lit({}); }
BE B(bool b) { return lit(V::boolean(b)); }
BE I(int64_t i) { return lit(V::integer(i)); }
BE U(uint64_t u) { return lit(V::uinteger(u)); }
BE F(double f) { return lit(V::floating(f)); }
BE S(std::string s) { return lit(V::string(std::move(s))); }
BE list(std::vector<BE> items) { return BE::of_list(std::move(items)); }
// Builds the one-entry map expression by hand. Keys and value expressions sit in two parallel
// lists, so entry i of map_keys belongs to child i; both must grow together.
BE map1(std::string key, BE value) {
  BE e;
  e.kind = BE::Kind::Map;
  e.map_keys.push_back(std::move(key));
  e.children.push_back(std::move(value));
  return e;
}
BE bin(BE l, Op op, BE r) { return BE::of_binary(std::move(l), op, std::move(r)); }
BE fn(Fn f, std::vector<BE> args) { return BE::of_function(f, std::move(args)); }
BE neg(BE e) { return BE::of_unary(GraphRowUnaryOp::Neg, std::move(e)); }
BE not_(BE e) { return BE::of_unary(GraphRowUnaryOp::Not, std::move(e)); }
// An expression whose evaluation fails: shows what short-circuiting skips.
BE boom() { return bin(I(1), Op::Div, I(0)); }
// Lays a CASE out as one flat child list: the operand if there is one, then when and then for each
// branch, then the else if there is one. An operand, two branches and an else make 1 + 4 + 1 = 6
// children.
BE case_of(std::optional<BE> operand, std::vector<std::pair<BE, BE>> branches, std::optional<BE> else_expr) {
  BE e;
  e.kind = BE::Kind::Case;
  if (operand) {
    // The flag is needed because the child count cannot tell the forms apart: with one branch, an
    // operand without an else and an else without an operand both give three children.
    e.has_operand = true;
    e.children.push_back(std::move(*operand));
  }
  // The when must go in before its then, since position is the sole thing that tells them apart.
  // The branches were taken by value, so moving out of them leaves the caller's expressions alone.
  for (auto& [w, t] : branches) {
    e.children.push_back(std::move(w));
    e.children.push_back(std::move(t));
  }
  if (else_expr) {
    e.has_else = true;
    e.children.push_back(std::move(*else_expr));
  }
  return e;
}

// The test row: node 0 id-only 7, node 1 loaded (labels A B, key k1, props), node 2 null,
// node 3 unbound; edge 0 id-only 9, edge 1 loaded with label "R"; path 0 a one-node path,
// path 1 a two-node path whose nodes were not loaded; scalar 0 = Int 5, scalar 1 unbound;
// hidden 0 the edge occurrence 9.
constexpr BindingSlot kIdOnlyNode{0, BindingSlotKind::Node};
// The index counts within its kind: node 1, edge 1 and path 1 are three different slots of the
// test row. A slot is therefore named by index and kind together.
constexpr BindingSlot kLoadedNode{1, BindingSlotKind::Node};
constexpr BindingSlot kNullNode{2, BindingSlotKind::Node};
// Node 3 is within the row's four node slots but make_row leaves it untouched. Reading it gives an
// "is unbound" error, as opposed to the Null of node 2 and the out-of-bounds error of an index
// such as 9.
constexpr BindingSlot kUnboundNode{3, BindingSlotKind::Node};
constexpr BindingSlot kIdOnlyEdge{0, BindingSlotKind::Edge};
constexpr BindingSlot kLoadedEdge{1, BindingSlotKind::Edge};
constexpr BindingSlot kOneNodePath{0, BindingSlotKind::Path};
constexpr BindingSlot kTwoNodePath{1, BindingSlotKind::Path};

BE slot(BindingSlot r) { return BE::of_slot(r.kind, r.slot_index); }

// Fills the slots by direct assignment, without the bind functions and their checks, so ids and
// values have to be kept consistent here by hand. The counts are in the order nodes, edges, paths,
// scalars, hidden occurrences.
BindingRow make_row() {
  BindingRow row(SlotCounts{4, 2, 2, 2, 1});
  row.nodes[0] = {SlotState::Bound, BoundNode::id_only(7)};
  GraphNodeValue loaded;
  // Has to equal the id given to BoundNode::loaded below. Through bind_node_slot a mismatch would
  // be refused, but this row is written directly.
  loaded.id = 8;
  loaded.labels = std::vector<std::string>{"A", "B"};
  loaded.key = "k1";
  RowMap props;
  props.insert_or_assign("age", GraphRowValue::integer(30));
  props.insert_or_assign("friend", GraphRowValue::node_id(7));
  props.insert_or_assign("tags", GraphRowValue::list({GraphRowValue::string("x")}));
  // A node value without an id, placed among good properties on purpose. It is refused when this
  // property is read, yet reading "age" from the same node still gives Int(30), so conversion
  // happens per property read.
  props.insert_or_assign("anon", GraphRowValue::node(GraphNodeValue{}));
  loaded.props = std::move(props);
  row.nodes[1] = {SlotState::Bound, BoundNode::loaded(8, std::move(loaded))};
  // The state alone makes the slot null; the value beside it keeps its default and is not meant to
  // be read.
  row.nodes[2].state = SlotState::Null;
  row.edges[0] = {SlotState::Bound, BoundEdge::id_only(9)};
  GraphEdgeValue edge;
  edge.id = 10;
  edge.label = "R";
  row.edges[1] = {SlotState::Bound, BoundEdge::loaded(10, std::move(edge))};
  // A path needs one more node id than edge ids, so the shortest path is one node and no edge,
  // with length 0. The helper throws on any other shape.
  row.paths[0] = {SlotState::Bound, validate_path_ids({7}, {})};
  row.paths[1] = {SlotState::Bound, validate_path_ids({7, 8}, {9})};
  row.scalars[0] = {SlotState::Bound, V::integer(5)};
  // Hidden slots take part in row keys but cannot be read by an expression; the evaluation table
  // checks that a reference to this one is refused.
  row.hidden[0] = {SlotState::Bound, OccurrenceValue::edge(9)};
  return row;
}

// Evaluation values in the text form of their id projection (elements as NodeId and EdgeId).
GraphRowValue id_form(const V& v) {
  // Recurses through lists and maps and replaces each node or edge by its bare id, so expected
  // texts stay short and do not depend on which fields were loaded. A path keeps its two id lists
  // and drops the element values.
  switch (v.kind()) {
    case ExprKind::Null: return {};
    case ExprKind::Bool: return GraphRowValue::boolean(v.as_bool());
    case ExprKind::Int: return GraphRowValue::integer(v.as_int());
    case ExprKind::UInt: return GraphRowValue::uinteger(v.as_uint());
    case ExprKind::Float: return GraphRowValue::floating(v.as_float());
    case ExprKind::String: return GraphRowValue::string(v.as_string());
    case ExprKind::Bytes: return GraphRowValue::bytes(v.as_bytes());
    case ExprKind::List: {
      RowList out;
      for (const auto& e : v.as_list()) out.push_back(id_form(e));
      return GraphRowValue::list(std::move(out));
    }
    case ExprKind::Map: {
      RowMap out;
      for (const auto& [k, e] : v.as_map()) out.insert_or_assign(k, id_form(e));
      return GraphRowValue::map(std::move(out));
    }
    case ExprKind::Node: return GraphRowValue::node_id(v.as_node().id);
    case ExprKind::Edge: return GraphRowValue::edge_id(v.as_edge().id);
    case ExprKind::Path: return GraphRowValue::path(GraphPathValue{v.as_path().node_ids, v.as_path().edge_ids, {}, {}});
  }
  return {};
}

// Turns success and failure into one string, so a single table column can hold either. The
// callable has to return a string; tests interested in the error alone return an empty one or
// "ok". An exception of another type is not caught here and fails the test.
template <class F>
std::string outcome(F&& f) {
  try {
    return f();
  } catch (const EngineError& e) {
    // Checked apart from the message, so an error with the right words but a different kind still
    // fails the test that called this.
    EXPECT_EQ(e.kind(), EngineErrorKind::InvalidOperation) << e.what();
    return "error: " + e.message();
  }
}

struct EvalCase {
  const char* name;
  // A function that builds the expression, not the expression itself: each case is made when its
  // turn comes, after its name has been put on the failure trace.
  std::function<BE()> expr;
  std::string expected;  // the result's text, or "error: " and the message
};

// Evaluates each case against one const row, so no case can change what the next one sees and the
// cases may be put in any order.
void run_eval_cases(const std::vector<EvalCase>& cases) {
  const BindingRow row = make_row();
  for (const auto& c : cases) {
    // Attaches the case name to any failure reported until the end of this loop pass, including
    // the error-kind check inside outcome; without it a failing table would not say which entry
    // was at fault.
    SCOPED_TRACE(c.name);
    const BE e = c.expr();
    // Only evaluation and formatting run inside outcome. The expression was built above it, so an
    // exception while building is not mistaken for an expected evaluation error.
    EXPECT_EQ(outcome([&] { return row_value_text(id_form(eval_row_expression(e, row.view()))); }), c.expected);
  }
}

// Writes out a one and the given number of zeros in the quoted String form: pow10_text(3) is
// String("1000"). It spares the table a literal of 301 digits for 1e300.
std::string pow10_text(int zeros) { return "String(\"1" + std::string(static_cast<size_t>(zeros), '0') + "\")"; }

// --- values ---

TEST(GraphRowValues, TextForms) {
  // The whole-number float has to print as 2.0, otherwise the text could not tell Float from Int
  // in the expected strings of the later tables.
  EXPECT_EQ(row_value_text(GraphRowValue::list({GraphRowValue::integer(1), {}, GraphRowValue::floating(2)})),
            "List([Int(1), Null, Float(2.0)])");
  // The keys go in as "a" then "B" and come out as "B" then "a": map text follows byte order,
  // where upper case precedes lower case, and not insertion order.
  RowMap m;
  m.insert_or_assign("a", GraphRowValue::bytes({104, 105}));
  m.insert_or_assign("B", GraphRowValue::string("q\"\\"));
  EXPECT_EQ(row_value_text(GraphRowValue::map(std::move(m))),
            "Map({\"B\": String(\"q\\\"\\\\\"), \"a\": Bytes([104, 105])})");
  GraphNodeValue n;
  n.id = 4;
  // One and a half is exact in single precision, so the expected text needs no rounding allowance.
  // The same goes for the other weight used in this file, 0.5.
  n.weight = 1.5f;
  EXPECT_EQ(row_value_text(GraphRowValue::node(n)),
            "Node(GraphNodeValue { id: Some(4), labels: None, key: None, props: None, weight: Some(1.5), "
            "created_at: None, updated_at: None, dense_vector: None, sparse_vector: None })");
  GraphEdgeValue e;
  e.label = "R";
  // An empty map is set so that props prints as Some({}). An absent optional prints None, and the
  // two mean different things: loaded but empty against not loaded.
  e.props = RowMap{};
  EXPECT_EQ(row_value_text(GraphRowValue::edge(e)),
            "Edge(GraphEdgeValue { id: None, from: None, to: None, label: Some(\"R\"), props: Some({}), "
            "weight: None, created_at: None, updated_at: None, valid_from: None, valid_to: None })");
  // Mixes the two cases in one path: the node values are absent and print None, the edge values
  // are an empty list and print Some([]).
  EXPECT_EQ(row_value_text(GraphRowValue::path(GraphPathValue{{1, 2}, {3}, std::nullopt, std::vector<GraphEdgeValue>{}})),
            "Path(GraphPathValue { node_ids: [1, 2], edge_ids: [3], nodes: None, edges: Some([]) })");
  // The text changes to an exponent at this size; 9007199254740992.0, a little smaller, still
  // prints in full in the to_float cases. This differs from the to_string function, which writes
  // 1e300 out digit by digit.
  EXPECT_EQ(row_value_text(GraphRowValue::floating(1e16)), "Float(1e16)");
  EXPECT_EQ(row_value_text(GraphRowValue::floating(2.5e-5)), "Float(2.5e-5)");
  EXPECT_EQ(row_value_text(GraphRowValue::uinteger(3)), "UInt(3)");
  EXPECT_EQ(row_value_text(GraphRowValue::edge_id(12)), "EdgeId(12)");
  EXPECT_EQ(sort_direction_name(SortDirection::Asc), "Asc");
  EXPECT_EQ(sort_direction_name(SortDirection::Desc), "Desc");
}

TEST(GraphRowValues, PropertyConversionKeepsKindsAndNesting) {
  // Builds a map inside an array inside a map, next to an empty array, so the conversion has to
  // recurse and must not drop empty containers.
  PropertyMap inner;
  inner.insert_or_assign("x", PropValue::uinteger(1));
  PropertyMap props;
  props.insert_or_assign("list", PropValue::array({PropValue::map(inner), PropValue::array({})}));
  // Conversion keeps NaN as it is. Non-finite floats are refused later, where they are compared,
  // ordered or used in arithmetic, so loading a property must not fail on them.
  props.insert_or_assign("nan", PropValue::floating(kNaN));
  props.insert_or_assign("i", PropValue::integer(1));
  const RowMap row = row_property_map(props);
  EXPECT_EQ(row_value_text(GraphRowValue::map(row)),
            "Map({\"i\": Int(1), \"list\": List([Map({\"x\": UInt(1)}), List([])]), \"nan\": Float(NaN)})");

  NodeRecord record;
  record.labels = NodeLabelSet::from_sorted_unchecked(std::vector<uint32_t>{2, 5});
  record.key = "k";
  // Knows label id 2 and nothing else. The record first carries 2 and 5, so the lookup works once
  // and then fails, and the error has to name both the record, 11, and the label id, 5.
  auto names = [](uint32_t id) -> std::optional<std::string> {
    if (id == 2) return "Person";
    return std::nullopt;
  };
  EXPECT_EQ(outcome([&] { return std::string(record_to_row_fields(record, 11, names).key.value()); }),
            "error: node record 11 references missing node label_id 5");
  // The same record with the unknown label removed now converts, which shows that the label alone
  // caused the failure above.
  record.labels = NodeLabelSet::from_sorted_unchecked(std::vector<uint32_t>{2});
  const GraphNodeValue v = record_to_row_fields(record, 11, names);
  EXPECT_EQ(v.labels.value(), std::vector<std::string>{"Person"});
  // The record has no properties, but its props were read, so the field is present and empty. The
  // missing dense vector stays absent instead of becoming an empty one.
  EXPECT_TRUE(v.props.has_value() && v.props->empty());
  EXPECT_FALSE(v.dense_vector.has_value());
}

TEST(GraphRowValues, SyntheticElements) {
  EXPECT_EQ(outcome([] { return row_value_text(id_form(eval_synthetic_element(GraphRowValue::node(GraphNodeValue{})))); }),
            "error: graph row synthetic node values used in expressions must include id");
  EXPECT_EQ(outcome([] { return row_value_text(id_form(eval_synthetic_element(GraphRowValue::edge(GraphEdgeValue{})))); }),
            "error: graph row synthetic edge values used in expressions must include id");
  // A default path value has no node ids at all, which breaks the rule that a path has at least
  // one node.
  EXPECT_EQ(outcome([] { return row_value_text(id_form(eval_synthetic_element(GraphRowValue::path(GraphPathValue{})))); }),
            "error: graph row path must contain at least one node id");
  // A loaded path keeps only its ids.
  GraphNodeValue n;
  n.id = 1;
  n.labels = std::vector<std::string>{"A"};
  // One node and no edge is a valid shape, so this conversion succeeds even though a full node
  // value comes along with the id.
  const V p = eval_synthetic_element(GraphRowValue::path(GraphPathValue{{1}, {}, std::vector{n}, std::nullopt}));
  ASSERT_EQ(p.kind(), ExprKind::Path);
  EXPECT_FALSE(p.as_path().nodes[0].value);
  // A failure deep in a map is returned as it is.
  RowMap deep;
  // The fault sits at map entry "l", list element 1, behind an empty map that converts without
  // trouble. The conversion has to reach it and pass its message up with nothing added at the
  // outer levels.
  deep.insert_or_assign("l", GraphRowValue::list({GraphRowValue::map({}), GraphRowValue::node(GraphNodeValue{})}));
  EXPECT_EQ(outcome([&] { return row_value_text(id_form(eval_synthetic_element(GraphRowValue::map(deep)))); }),
            "error: graph row synthetic node values used in expressions must include id");
}

TEST(GraphRowValues, NestingBeyondTheBoundIsRefused) {
  PropValue v = PropValue::integer(1);
  // Each pass wraps the value in one more array. The message gives the bound as 1100, so the loop
  // builds 1105 levels, just enough to be past it however the innermost value is counted.
  for (unsigned i = 0; i < kMaxGraphValueNesting + 5; ++i) v = PropValue::array({std::move(v)});
  EXPECT_EQ(outcome([&] { return row_value_text(prop_to_row_value(v)); }),
            "error: graph row value nesting exceeds 1100 levels");
  // Parameters turn into expression values by a different function from the one that makes row
  // values; both have to stop at the same depth with the same message.
  EXPECT_EQ(outcome([&] { param_to_expr_value(v); return std::string("ok"); }),
            "error: graph row value nesting exceeds 1100 levels");
}

// --- binding rows ---

BoundNode loaded_node(uint64_t id, std::optional<std::string> key, std::vector<std::pair<std::string, int64_t>> props) {
  // The id inside the value is left absent on purpose, although the binding itself gets one. The
  // merge test relies on this to see the absent id filled in from the bound one.
  GraphNodeValue v;
  v.key = std::move(key);
  RowMap m;
  for (auto& [k, x] : props) m.insert_or_assign(k, GraphRowValue::integer(x));
  v.props = std::move(m);
  return BoundNode::loaded(id, std::move(v));
}

TEST(GraphRowBinding, RebindingTheSameNodeMergesLoadedFields) {
  BindingRow row(SlotCounts{1, 0, 0, 0, 0});
  // Starts from an id without a value, then binds the same node twice more with loaded values. A
  // different id would be refused as a conflict, so a repeated bind can add fields but not change
  // the node.
  bind_node_slot(row.nodes, 0, BindingSlotKind::Node, BoundNode::id_only(5));
  EXPECT_FALSE(row.nodes[0].value.value);
  bind_node_slot(row.nodes, 0, BindingSlotKind::Node, loaded_node(5, std::nullopt, {{"a", 1}}));
  EXPECT_EQ(*row.nodes[0].value.value->id, 5u);  // an absent id takes the bound one
  // Brings a key that was missing, a new property "b" and a second value for "a". Fields already
  // present win: "a" stays 1 and does not become 2, while the key and "b" are added.
  bind_node_slot(row.nodes, 0, BindingSlotKind::Node, loaded_node(5, "k", {{"a", 2}, {"b", 3}}));
  const GraphNodeValue& v = *row.nodes[0].value.value;
  EXPECT_EQ(v.key.value(), "k");
  EXPECT_EQ(row_value_text(GraphRowValue::map(*v.props)), "Map({\"a\": Int(1), \"b\": Int(3)})");
}

// A row assigned over another holds exactly what the source holds, whatever the target held
// before: loaded values come along as copies of their own and leave where the source has none,
// a path occurrence replaces an edge one and back, and rows of another shape take its shape.
TEST(GraphRowBinding, AssignmentCopiesEverySlotAsItIs) {
  // The three rows differ in what they hold and, for the last, in shape, so that each kind of
  // change can occur between some pair: loaded to unloaded, edge to path occurrence, many slots to
  // one.
  const SlotCounts counts{2, 1, 0, 1, 2};
  BindingRow plain(counts);
  bind_node_slot(plain.nodes, 0, BindingSlotKind::Node, BoundNode::id_only(3));
  bind_edge_slot(plain.edges, 0, BindingSlotKind::Edge, BoundEdge::id_only(9));
  bind_hidden_occurrence_slot(plain.hidden, 0, BindingSlotKind::HiddenOccurrence, OccurrenceValue::edge(9));
  bind_scalar_slot(plain.scalars, 0, V::integer(4));
  BindingRow loaded(counts);
  bind_node_slot(loaded.nodes, 0, BindingSlotKind::Node, loaded_node(3, "k", {{"a", 1}}));
  bind_node_slot(loaded.nodes, 1, BindingSlotKind::Node, BoundNode::id_only(6));
  GraphEdgeValue edge;
  edge.label = "L";
  bind_edge_slot(loaded.edges, 0, BindingSlotKind::Edge, BoundEdge::loaded(9, edge));
  // Uses hidden slot 1, while the other row uses slot 0. Assigning either over the other has to
  // clear one slot as well as fill one.
  bind_hidden_occurrence_slot(loaded.hidden, 1, BindingSlotKind::HiddenOccurrence,
                              OccurrenceValue::path({1, 2}, {7}));
  BindingRow narrow(SlotCounts{1, 0, 0, 0, 0});
  bind_node_slot(narrow.nodes, 0, BindingSlotKind::Node, BoundNode::id_only(8));

  // Renders states, ids, the loaded key or label and the occurrence shape as one string, so two
  // rows can be compared without an equality operator. A dash stands for a value that is absent or
  // lacks its key or label.
  const auto text = [](const BindingRow& row) {
    std::string out;
    for (const RowNodeSlot& s : row.nodes) {
      out += fmt::format("n{}:{}:{};", static_cast<int>(s.state), s.value.id,
                         s.value.value && s.value.value->key ? *s.value.value->key : "-");
    }
    for (const RowEdgeSlot& s : row.edges) {
      out += fmt::format("e{}:{}:{};", static_cast<int>(s.state), s.value.id,
                         s.value.value && s.value.value->label ? *s.value.value->label : "-");
    }
    for (const RowScalarSlot& s : row.scalars) out += fmt::format("s{};", static_cast<int>(s.state));
    for (const RowHiddenSlot& s : row.hidden) {
      out += fmt::format("h{}:{}:{}:{};", static_cast<int>(s.state), static_cast<int>(s.value.kind), s.value.edge_id,
                         s.value.path_ids ? s.value.edge_ids().size() : 0);
    }
    return out;
  };
  // Three rows tried as source and as target give nine assignments, including each row over a copy
  // of itself.
  const BindingRow* rows[] = {&plain, &loaded, &narrow};
  for (const BindingRow* from : rows) {
    for (const BindingRow* into : rows) {
      BindingRow target = *into;
      // The target is first built as a copy of the old contents and then assigned, so this runs
      // the assignment over filled storage and not the copy constructor.
      target = *from;
      EXPECT_EQ(text(target), text(*from));
      // The other rows have no loaded value at node 0. Where there is one, the two pointers must
      // differ: a shared value would let a later merge into one row change the other.
      if (!from->nodes.empty() && from->nodes[0].value.value) {
        EXPECT_NE(target.nodes[0].value.value.get(), from->nodes[0].value.value.get());
      }
    }
  }
  BindingRow self = loaded;
  // Assigns the row to itself; the detour through its address keeps compilers from warning about a
  // plain self-assignment. An implementation that cleared the target first would lose the contents
  // here.
  self = *&self;
  EXPECT_EQ(text(self), text(loaded));
}

TEST(GraphRowBinding, SlotWriteFailures) {
  // The schema and the row below disagree on purpose. The schema has one edge and no path, the row
  // two edges and one path, so edge slot 1 exists in the row but is unknown to the schema.
  BindingSchema schema;
  schema.add_slot(BindingSlotKind::Node, "n", "n", false);
  schema.add_slot(BindingSlotKind::Node, "m", "m", true);
  schema.add_slot(BindingSlotKind::Edge, "e", "e", true);
  schema.add_slot(BindingSlotKind::HiddenOccurrence, "hidden_edge_0", std::nullopt, true);
  BindingRow row(SlotCounts{2, 2, 1, 0, 1});
  // Node slot 0 is bound to id 1 before the cases start. The mismatch and conflict cases depend on
  // it.
  bind_node_slot(row.nodes, 0, BindingSlotKind::Node, BoundNode::id_only(1));
  GraphNodeValue other;
  other.id = 3;
  auto attempt = [&](auto f) {
    return outcome([&] {
      f();
      return std::string("ok");
    });
  };
  // The cases share one row and run from top to bottom, so their order matters. Node 1 is set to
  // null before the case that fails to rebind it, and edge 0 is bound to 4 before the case that
  // fails to null it. Repeating an equal bind, a null or an identical path, is accepted; a
  // different one is not.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"error: graph row binding slot has kind Edge, expected Node",
       [&] { bind_node_slot(row.nodes, 0, BindingSlotKind::Edge, BoundNode::id_only(1)); }},
      {"error: graph row node slot 2 is out of bounds",
       [&] { bind_node_slot(row.nodes, 2, BindingSlotKind::Node, BoundNode::id_only(1)); }},
      {"error: graph row node element id 3 does not match binding id 1",
       [&] { bind_node_slot(row.nodes, 0, BindingSlotKind::Node, BoundNode::loaded(1, other)); }},
      {"error: graph row conflicting node binding",
       [&] { bind_node_slot(row.nodes, 0, BindingSlotKind::Node, BoundNode::id_only(2)); }},
      {"ok", [&] { bind_null_slot(row.slots(), schema, 1, BindingSlotKind::Node); }},
      {"ok", [&] { bind_null_slot(row.slots(), schema, 1, BindingSlotKind::Node); }},
      {"error: graph row null node binding cannot be rebound",
       [&] { bind_node_slot(row.nodes, 1, BindingSlotKind::Node, BoundNode::id_only(1)); }},
      {"error: graph row binding 'n' is not nullable", [&] { bind_null_slot(row.slots(), schema, 0, BindingSlotKind::Node); }},
      // Within the row's slots but beyond the schema: the schema message, not the bounds one.
      {"error: graph row slot Edge:1 is not part of the binding schema",
       [&] { bind_null_slot(row.slots(), schema, 1, BindingSlotKind::Edge); }},
      {"ok", [&] { bind_edge_slot(row.edges, 0, BindingSlotKind::Edge, BoundEdge::id_only(4)); }},
      {"error: graph row binding 'e' is already bound and cannot be set to null",
       [&] { bind_null_slot(row.slots(), schema, 0, BindingSlotKind::Edge); }},
      {"ok", [&] { bind_null_slot(row.slots(), schema, 0, BindingSlotKind::HiddenOccurrence); }},
      {"ok", [&] { bind_hidden_occurrence_slot(row.hidden, 0, BindingSlotKind::HiddenOccurrence, OccurrenceValue::null()); }},
      {"error: graph row conflicting hidden occurrence binding",
       [&] { bind_hidden_occurrence_slot(row.hidden, 0, BindingSlotKind::HiddenOccurrence, OccurrenceValue::edge(4)); }},
      {"error: graph row hidden slot 1 is out of bounds",
       [&] { bind_hidden_occurrence_slot(row.hidden, 1, BindingSlotKind::HiddenOccurrence, OccurrenceValue::null()); }},
      {"ok", [&] { bind_path_slot(row.paths, 0, BindingSlotKind::Path, validate_path_ids({1, 2}, {3})); }},
      {"ok", [&] { bind_path_slot(row.paths, 0, BindingSlotKind::Path, validate_path_ids({1, 2}, {3})); }},
      {"error: graph row conflicting path binding",
       [&] { bind_path_slot(row.paths, 0, BindingSlotKind::Path, validate_path_ids({1, 2}, {4})); }},
      {"error: graph row path must have exactly one more node id than edge id, got 2 node id(s) and 2 edge id(s)",
       [&] { validate_path_ids({1, 2}, {3, 4}); }},
      {"error: graph row synthetic path has 2 node ids but 1 node values",
       [&] { check_synthetic_path_values({1, 2}, {3}, {BoundNode::id_only(1)}, {BoundEdge::id_only(3)}); }},
      {"error: graph row synthetic path node values must match node id order",
       [&] { check_synthetic_path_values({1, 2}, {3}, {BoundNode::id_only(2), BoundNode::id_only(1)}, {BoundEdge::id_only(3)}); }},
  };
  // Each case is called exactly once here, in table order; calling one twice or sorting the table
  // would change the slot states the later cases expect.
  for (const auto& [expected, f] : cases) EXPECT_EQ(attempt(f), expected);
  // The smallest valid path, as a counterpart to the shape error in the table: one node, no edges.
  EXPECT_EQ(validate_path_ids({1}, {}).nodes.size(), 1u);
}

TEST(GraphRowBinding, CollectedIdsAndRowKeys) {
  BindingSchema schema;
  schema.add_slot(BindingSlotKind::Node, "a", "a", false);
  schema.add_slot(BindingSlotKind::Node, "b", "b", true);
  schema.add_slot(BindingSlotKind::HiddenOccurrence, "hidden_edge_0", std::nullopt, false);
  BindingBatch batch(schema.counts());
  // Id 5 comes twice and 3 stands between, so the collection below has to remove a duplicate and
  // also sort. The hidden edges become 50, 30 and 50.
  for (uint64_t id : {5, 3, 5}) {
    RowSlots r = batch.add_row();
    bind_node_slot(r.nodes, 0, BindingSlotKind::Node, BoundNode::id_only(id));
    // Slot "b" is null in each row, which gives the id collection a column with nothing to collect
    // and the row key a null atom.
    bind_null_slot(r, schema, 1, BindingSlotKind::Node);
    bind_hidden_occurrence_slot(r.hidden, 0, BindingSlotKind::HiddenOccurrence, OccurrenceValue::edge(id * 10));
  }
  std::vector<RowView> views;
  // The views are taken after the rows have been added. A batch that grows past its capacity lays
  // its rows out anew, so a view should not be held across add_row.
  for (size_t i = 0; i < batch.size(); ++i) views.push_back(batch.row(i));
  // Ids 5, 3, 5 come back as 3, 5: ascending and without repeats. The null column gives an empty
  // list and no error.
  EXPECT_EQ(collect_node_slot_ids(views, 0, BindingSlotKind::Node), (std::vector<uint64_t>{3, 5}));
  EXPECT_TRUE(collect_node_slot_ids(views, 1, BindingSlotKind::Node).empty());

  // A logical row key has one atom per schema entry, in the order of the entries: a node id, a
  // null for the null slot, and the edge id of the hidden occurrence.
  const auto key = build_logical_row_key(batch.row(0), schema.entries());
  ASSERT_EQ(key.size(), 3u);
  EXPECT_EQ(key[0].kind(), SortAtomKind::NodeId);
  EXPECT_TRUE(key[1].is_null());
  EXPECT_EQ(key[2].kind(), SortAtomKind::EdgeId);
  // Rows that differ only in the hidden occurrence have different keys.
  RowSlots extra = batch.add_row();
  bind_node_slot(extra.nodes, 0, BindingSlotKind::Node, BoundNode::id_only(5));
  bind_null_slot(extra, schema, 1, BindingSlotKind::Node);
  bind_hidden_occurrence_slot(extra.hidden, 0, BindingSlotKind::HiddenOccurrence, OccurrenceValue::edge(51));
  const auto k0 = build_logical_row_key(batch.row(0), schema.entries());
  const auto k3 = build_logical_row_key(batch.row(3), schema.entries());
  // The order parts and directions are empty, so the logical keys alone decide. The rows agree on
  // 5 and null and differ in hidden edge 50 against 51; if hidden slots were left out of the key
  // they would compare equal.
  EXPECT_NE(compare_row_key_lists({}, k0, {}, k3, {}), 0);

  // A key over a slot that was not bound is an error and not a null atom. The first unbound entry
  // in schema order is the one named.
  BindingRow unbound(schema.counts());
  EXPECT_EQ(outcome([&] { build_logical_row_key(unbound.view(), schema.entries()); return std::string(); }),
            "error: graph row binding 'a' is unbound in final logical row key");
  // The batch has no edge slots, so the reference is checked against the schema first and reported
  // as unknown there.
  const BindingSlot refs[] = {{0, BindingSlotKind::Edge}};
  EXPECT_EQ(outcome([&] { build_slot_ref_key(batch.row(0), schema, refs); return std::string(); }),
            "error: graph row slot Edge:0 is not part of the binding schema");
}

// --- expression binding ---

TEST(GraphRowExprBinding, AliasesParamsAndRefusals) {
  using E = GraphRowExpr;
  // One alias of each kind that matters for the refusals: a node, a path and a scalar. Property
  // access on the path and on the scalar has to give two different messages.
  BindingSchema schema;
  schema.add_slot(BindingSlotKind::Node, "n", "n", false);
  schema.add_slot(BindingSlotKind::Path, "p", "p", false);
  schema.add_slot(BindingSlotKind::Scalar, "s", "s", false);
  GraphParamMap params;
  PropertyMap pm;
  pm.insert_or_assign("k", PropValue::integer(1));
  params.insert_or_assign("arr", PropValue::array({PropValue::map(pm)}));
  // Binds first, then evaluates over a fresh row with no slot bound. Cases that expect a value
  // therefore must not read an alias; parameters are already replaced by their values when
  // evaluation starts, as the evaluator is not given the map.
  auto bind_text = [&](const E& e, const GraphParamMap* p) {
    return outcome([&] {
      const BE b = bind_graph_row_expr(e, schema, p);
      return row_value_text(id_form(eval_row_expression(b, BindingRow(schema.counts()).view())));
    });
  };
  EXPECT_EQ(bind_text(E::param("arr"), &params), "List([Map({\"k\": Int(1)})])");
  EXPECT_EQ(bind_text(E::param("x"), &params), "error: graph row expression references missing param 'x'");
  // No parameter map at all is reported differently from a map that lacks the name, so the caller
  // can tell a step left out from a wrong name.
  EXPECT_EQ(bind_text(E::param("arr"), nullptr), "error: graph row param 'arr' must be resolved before expression binding");
  EXPECT_EQ(bind_text(E::binding("q"), &params), "error: graph row references unknown binding 'q'");
  EXPECT_EQ(bind_text(E::property("p", "k"), &params), "error: graph row property expression cannot reference path alias 'p'");
  EXPECT_EQ(bind_text(E::property("s", "k"), &params),
            "error: graph row property expression requires a node or edge alias, got 's'");
  EXPECT_EQ(bind_text(E::node_field("p", GraphRowNodeField::Key), &params),
            "error: graph row node field references non-node alias 'p'");
  EXPECT_EQ(bind_text(E::aggregate(GraphRowAggregateFunction::Count, false, std::nullopt), &params),
            "error: aggregate expressions require graph pipeline projection execution");
  // Refused although the left side is true: binding walks both operands, and short-circuiting
  // belongs to evaluation. The alias evaluator further down differs, as it looks at a name when it
  // reaches it.
  EXPECT_EQ(bind_text(E::binary(E::boolean(true), Op::Or, E::exists(nullptr)), &params),
            "error: EXISTS subqueries require graph pipeline predicate execution");
  // Entries are evaluated and then printed in key order, so "a" with 1 + 1 = 2 comes before "b"
  // although it was written second.
  EXPECT_EQ(bind_text(E::map({{"b", E::integer(2)}, {"a", E::binary(E::integer(1), Op::Add, E::integer(1))}}), &params),
            "Map({\"a\": Int(2), \"b\": Int(2)})");

  // Nesting past the bound is refused before anything recurses over it.
  E deep = E::integer(1);
  // Wraps the literal in 100000 negations, far past the 512 levels allowed. Moving the expression
  // into its wrapper keeps this from copying the growing tree on each pass.
  for (uint32_t i = 0; i < 100000; ++i) deep = E::unary(GraphRowUnaryOp::Neg, std::move(deep));
  EXPECT_EQ(bind_text(deep, &params), "error: graph row expression nesting exceeds 512 levels");
  EXPECT_EQ(outcome([&] { return graph_row_expr_text(deep); }), "error: graph row expression nesting exceeds 512 levels");
  // Destroying it does not recurse 100000 deep either.
}

TEST(GraphRowExprBinding, SoleSlotRead) {
  using E = GraphRowExpr;
  // Indices run per kind in the order of adding: "a" is node 0, "c" is node 1 and "k" is edge 0.
  // The expected texts below are written in these terms.
  BindingSchema schema;
  schema.add_slot(BindingSlotKind::Node, "a", "a", false);
  schema.add_slot(BindingSlotKind::Node, "c", "c", false);
  schema.add_slot(BindingSlotKind::Edge, "k", "k", false);
  // Binds the expression and asks for the one slot it depends on. No slot at all and more than one
  // slot both come back empty and read "none" here.
  const auto sole = [&](const E& e) -> std::string {
    const std::optional<BindingSlot> slot = sole_slot_read(bind_graph_row_expr(e, schema, nullptr));
    return !slot ? "none" : fmt::format("{}:{}", binding_slot_kind_name(slot->kind), slot->slot_index);
  };
  const E c_g = E::property("c", "g");
  EXPECT_EQ(sole(E::binary(E::integer(1), Op::Lt, E::integer(2))), "none");
  // Reading the same slot more than once would still count as one; what matters is the number of
  // different slots, here node 1 alone.
  EXPECT_EQ(sole(E::binary(c_g, Op::Lt, E::integer(20))), "Node:1");
  // Every kind of reference counts, however deep: one more slot anywhere makes it none.
  EXPECT_EQ(sole(E::binary(E::function(GraphRowFunction::Id, {E::binding("c")}), Op::Eq,
                           E::node_field("c", GraphRowNodeField::Weight))),
            "Node:1");
  // Two nodes are two slots even though they are of the same kind, so comparing just the kind
  // would give a wrong answer here.
  EXPECT_EQ(sole(E::binary(c_g, Op::Lt, E::property("a", "g"))), "none");
  // The second slot is hidden inside a list inside an IS NULL, so the search has to go through
  // each nested expression to find it.
  EXPECT_EQ(sole(E::binary(c_g, Op::Or, E::is_null(E::list({E::edge_field("k", GraphRowEdgeField::Weight)})))),
            "none");
  // The lone slot may lie under a NOT and an IS NULL and may be an edge; the answer names the kind
  // as well as the index.
  EXPECT_EQ(sole(E::unary(GraphRowUnaryOp::Not, E::is_null(E::binding("k")))), "Edge:0");
}

TEST(GraphRowExprBinding, TextForm) {
  using E = GraphRowExpr;
  // The text form names each node type with its fields and quotes strings. The nesting test above
  // shows that making it is subject to the same depth bound as binding.
  EXPECT_EQ(graph_row_expr_text(E::property("n", "age")), "Property { alias: \"n\", key: \"age\" }");
  EXPECT_EQ(graph_row_expr_text(E::binding("a")), "Binding(\"a\")");
  EXPECT_EQ(graph_row_expr_text(E::binary(E::integer(5), Op::Lt, E::floating(1.5))),
            "Binary { left: Int(5), op: Lt, right: Float(1.5) }");
  // The absent operand prints None while the else, a null literal that is present, prints
  // Some(Null). The two must stay distinguishable, as a CASE without an else and one with ELSE
  // null are different trees.
  EXPECT_EQ(graph_row_expr_text(E::case_of(std::nullopt, {{E::boolean(true), E::string("x")}}, E::null())),
            "Case { operand: None, branches: [GraphCaseBranch { when: Bool(true), then: String(\"x\") }], "
            "else_expr: Some(Null) }");
  EXPECT_EQ(graph_row_expr_text(E::aggregate(GraphRowAggregateFunction::Sum, true, E::node_field("n", GraphRowNodeField::Weight))),
            "AggregateCall { function: Sum, distinct: true, arg: Some(NodeField { alias: \"n\", field: Weight }) }");
  EXPECT_EQ(graph_row_expr_text(E::function(Fn::Size, {E::list({E::null()})})),
            "Function { name: Size, args: [List([Null])] }");
}

// --- operators ---

TEST(GraphRowOperators, Table) {
  // Null is looked at before finiteness: null = NaN is Null, and NaN IN [null] is Null. With no
  // null involved NaN fails even where the kinds could not match, as in 'a' = NaN, and also inside
  // a list.
  const std::string kNonFinite = "error: graph row non-finite floats are not valid in comparison contexts";
  // Lists and maps support equality but no ordering, whichever side they are on. This message wins
  // over the one for paths: path < list gives this text, path < 1 gives the path's own.
  const std::string kNotOrderable = "error: graph row list and map values are not orderable";
  // A left operand that settles the result hides the right one, so true OR a failing expression is
  // true. A null on the left settles nothing: null OR true reads on and gives true. The left kind
  // is checked first, so 1 OR true fails.
  const std::string kBoolOps = "error: graph row boolean operators require boolean or null operands";
  // The operands are not treated alike: a null on the left gives Null whatever stands on the
  // right, as in null + 'x', while 'x' + null fails because the left is checked first.
  const std::string kNumOps = "error: graph row numeric operators require numeric or null operands";
  // Division gives a Float even for 6 / 3, which is 2.0, and both zeros as divisor are refused.
  // Integer results may change kind: UInt 1 - UInt 2 is Int(-1), and -1 + UInt max is
  // 18446744073709551614, too large for Int, so it is a UInt. 1 IN [2, null] is Null since the
  // null might have matched. Int and Float compare exactly: 2^53 + 1 is greater than 2^53.
  const std::vector<EvalCase> cases = {
      // three-valued logic and short circuits
      {"null or true", [] { return bin(N(), Op::Or, B(true)); }, "Bool(true)"},
      {"null or false", [] { return bin(N(), Op::Or, B(false)); }, "Null"},
      {"false or null", [] { return bin(B(false), Op::Or, N()); }, "Null"},
      {"null and false", [] { return bin(N(), Op::And, B(false)); }, "Bool(false)"},
      {"true and null", [] { return bin(B(true), Op::And, N()); }, "Null"},
      {"true or boom", [] { return bin(B(true), Op::Or, boom()); }, "Bool(true)"},
      {"false and boom", [] { return bin(B(false), Op::And, boom()); }, "Bool(false)"},
      {"1 or true", [] { return bin(I(1), Op::Or, B(true)); }, kBoolOps},
      {"false or 1", [] { return bin(B(false), Op::Or, I(1)); }, kBoolOps},
      {"not 1", [] { return not_(I(1)); }, kBoolOps},
      {"not null", [] { return not_(N()); }, "Null"},
      // equality
      {"null = null", [] { return bin(N(), Op::Eq, N()); }, "Null"},
      {"null <> 1", [] { return bin(N(), Op::Neq, I(1)); }, "Null"},
      {"[1, null] = [1, null]", [] { return bin(list({I(1), N()}), Op::Eq, list({I(1), N()})); }, "Bool(true)"},
      {"{a: null} = {a: null}", [] { return bin(map1("a", N()), Op::Eq, map1("a", N())); }, "Bool(true)"},
      {"[null] = [1]", [] { return bin(list({N()}), Op::Eq, list({I(1)})); }, "Bool(false)"},
      {"1 = 1.0", [] { return bin(I(1), Op::Eq, F(1.0)); }, "Bool(true)"},
      {"uint 1 = int 1", [] { return bin(U(1), Op::Eq, I(1)); }, "Bool(true)"},
      {"-0.0 = 0", [] { return bin(F(-0.0), Op::Eq, I(0)); }, "Bool(true)"},
      {"true = 1", [] { return bin(B(true), Op::Eq, I(1)); }, "Bool(false)"},
      {"'1' = 1", [] { return bin(S("1"), Op::Eq, I(1)); }, "Bool(false)"},
      {"1.0 = nan", [] { return bin(F(1.0), Op::Eq, F(kNaN)); }, kNonFinite},
      {"null = nan", [] { return bin(N(), Op::Eq, F(kNaN)); }, "Null"},
      {"'a' = nan", [] { return bin(S("a"), Op::Eq, F(kNaN)); }, kNonFinite},
      {"[nan] = [1]", [] { return bin(list({F(kNaN)}), Op::Eq, list({I(1)})); }, kNonFinite},
      {"nodes by id", [] { return bin(slot(kIdOnlyNode), Op::Eq, fn(Fn::StartNode, {slot(kOneNodePath)})); }, "Bool(true)"},
      // ordering
      {"2^53+1 > 2^53 float", [] { return bin(I(9007199254740993), Op::Gt, F(9007199254740992.0)); }, "Bool(true)"},
      {"u64 max < 2^64 float", [] { return bin(U(kUIntMax), Op::Lt, F(18446744073709551616.0)); }, "Bool(true)"},
      {"int min < uint 0", [] { return bin(I(kIntMin), Op::Lt, U(0)); }, "Bool(true)"},
      {"'B' < 'a'", [] { return bin(S("B"), Op::Lt, S("a")); }, "Bool(true)"},
      {"'ab' < 'abc'", [] { return bin(S("ab"), Op::Lt, S("abc")); }, "Bool(true)"},
      {"true > false", [] { return bin(B(true), Op::Gt, B(false)); }, "Bool(true)"},
      {"1 < 'a'", [] { return bin(I(1), Op::Lt, S("a")); }, "error: graph row ordering comparison is not supported for these values"},
      {"[1] < 2", [] { return bin(list({I(1)}), Op::Lt, I(2)); }, kNotOrderable},
      {"1 < {}", [] { return bin(I(1), Op::Lt, map1("a", I(1))); }, kNotOrderable},
      {"path < list", [] { return bin(slot(kOneNodePath), Op::Lt, list({})); }, kNotOrderable},
      {"path < 1", [] { return bin(slot(kOneNodePath), Op::Lt, I(1)); },
       "error: graph row path values support equality but not arbitrary comparison"},
      {"1 < null", [] { return bin(I(1), Op::Lt, N()); }, "Null"},
      // IN
      {"1 in [2, null]", [] { return bin(I(1), Op::In, list({I(2), N()})); }, "Null"},
      {"1 in [1, null]", [] { return bin(I(1), Op::In, list({I(1), N()})); }, "Bool(true)"},
      {"1 in []", [] { return bin(I(1), Op::In, list({})); }, "Bool(false)"},
      {"null in 5", [] { return bin(N(), Op::In, I(5)); }, "Null"},
      {"1 in 5", [] { return bin(I(1), Op::In, I(5)); }, "error: graph row IN requires a list right-hand operand"},
      {"1 in null", [] { return bin(I(1), Op::In, N()); }, "Null"},
      {"nan in [null]", [] { return bin(F(kNaN), Op::In, list({N()})); }, "Null"},
      {"nan in [1]", [] { return bin(F(kNaN), Op::In, list({I(1)})); }, kNonFinite},
      // arithmetic
      {"null + 'x'", [] { return bin(N(), Op::Add, S("x")); }, "Null"},
      {"'x' + null", [] { return bin(S("x"), Op::Add, N()); }, kNumOps},
      {"nan + null", [] { return bin(F(kNaN), Op::Add, N()); }, "error: graph row numeric expression must be finite"},
      {"7 / 2", [] { return bin(I(7), Op::Div, I(2)); }, "Float(3.5)"},
      {"6 / 3", [] { return bin(I(6), Op::Div, I(3)); }, "Float(2.0)"},
      {"1 / 0", [] { return bin(I(1), Op::Div, I(0)); }, "error: graph row division by zero"},
      {"1.0 / -0.0", [] { return bin(F(1.0), Op::Div, F(-0.0)); }, "error: graph row division by zero"},
      {"0.0 / 0.0", [] { return bin(F(0.0), Op::Div, F(0.0)); }, "error: graph row division by zero"},
      {"2^53+1 / 1", [] { return bin(I(9007199254740993), Op::Div, I(1)); },
       "error: graph row float arithmetic input cannot represent integer value exactly as float"},
      {"1e308 * 10.0", [] { return bin(F(1e308), Op::Mul, F(10.0)); }, "error: graph row arithmetic result must be finite"},
      {"1e308 / 1e-308", [] { return bin(F(1e308), Op::Div, F(1e-308)); }, "error: graph row division result must be finite"},
      {"int max + 1", [] { return bin(I(kIntMax), Op::Add, I(1)); }, "error: graph row integer addition overflowed"},
      {"uint max + uint 1", [] { return bin(U(kUIntMax), Op::Add, U(1)); }, "error: graph row integer addition overflowed"},
      {"uint 1 - uint 2", [] { return bin(U(1), Op::Sub, U(2)); }, "Int(-1)"},
      {"uint 0 - uint max", [] { return bin(U(0), Op::Sub, U(kUIntMax)); }, "error: graph row integer integer arithmetic overflowed"},
      {"int min * -1", [] { return bin(I(kIntMin), Op::Mul, I(-1)); }, "error: graph row integer multiplication overflowed"},
      {"int 2 * uint 3", [] { return bin(I(2), Op::Mul, U(3)); }, "Int(6)"},
      {"-1 + uint max", [] { return bin(I(-1), Op::Add, U(kUIntMax)); }, "UInt(18446744073709551614)"},
      {"uint 1 + uint 2", [] { return bin(U(1), Op::Add, U(2)); }, "UInt(3)"},
      {"-(uint 2^63)", [] { return neg(U(9223372036854775808ull)); }, "Int(-9223372036854775808)"},
      {"-(uint 2^63+1)", [] { return neg(U(9223372036854775809ull)); }, "error: graph row integer negation overflowed"},
      {"-(int min)", [] { return neg(I(kIntMin)); }, "error: graph row integer negation overflowed"},
      {"-(0.0)", [] { return neg(F(0.0)); }, "Float(-0.0)"},
      {"-(-0.0)", [] { return neg(F(-0.0)); }, "Float(0.0)"},
      {"-true", [] { return neg(B(true)); }, kNumOps},
      // string predicates
      {"starts with ''", [] { return bin(S("abc"), Op::StartsWith, S("")); }, "Bool(true)"},
      {"ends with longer", [] { return bin(S("abc"), Op::EndsWith, S("abcd")); }, "Bool(false)"},
      {"case sensitive", [] { return bin(S("Abc"), Op::StartsWith, S("a")); }, "Bool(false)"},
      {"contains é", [] { return bin(S("h\xc3\xa9llo"), Op::Contains, S("\xc3\xa9")); }, "Bool(true)"},
      {"1 starts with", [] { return bin(I(1), Op::StartsWith, S("a")); }, "error: graph row string predicates require string or null operands"},
      {"null contains 1", [] { return bin(N(), Op::Contains, I(1)); }, "Null"},
  };
  run_eval_cases(cases);
}

// --- scalar functions ---

TEST(GraphRowFunctions, ScalarTable) {
  // One message covers each way a string can fail: leading space, a fraction, a sign with no
  // digits, or a value past the Int range. A leading plus is accepted, and '-0' gives 0.
  const std::string kToInt = "error: graph row function to_integer expects a base-10 integer string";
  // to_string writes plain digits without an exponent, 1.5e-7 as 0.00000015. round takes halves
  // away from zero, 0.5 to 1.0 and -0.5 to -1.0, and keeps the sign of zero, -0.4 to -0.0. size
  // and substring count characters, not bytes: 'héllo' is six bytes in UTF-8 and has size 5.
  // Lower-casing depends on position: the sigma that ends a word gets its own form.
  const std::vector<EvalCase> cases = {
      {"to_string(1.0)", [] { return fn(Fn::ToString, {F(1.0)}); }, "String(\"1\")"},
      {"to_string(-0.0)", [] { return fn(Fn::ToString, {F(-0.0)}); }, "String(\"-0\")"},
      {"to_string(1e300)", [] { return fn(Fn::ToString, {F(1e300)}); }, pow10_text(300)},
      {"to_string(1e21)", [] { return fn(Fn::ToString, {F(1e21)}); }, pow10_text(21)},
      {"to_string(1.5e-7)", [] { return fn(Fn::ToString, {F(1.5e-7)}); }, "String(\"0.00000015\")"},
      {"to_string(0.1)", [] { return fn(Fn::ToString, {F(0.1)}); }, "String(\"0.1\")"},
      {"to_string(-12.25)", [] { return fn(Fn::ToString, {F(-12.25)}); }, "String(\"-12.25\")"},
      {"to_string(true)", [] { return fn(Fn::ToString, {B(true)}); }, "String(\"true\")"},
      {"to_string(nan)", [] { return fn(Fn::ToString, {F(kNaN)}); }, "error: to_string float input must be finite"},
      {"to_string([1])", [] { return fn(Fn::ToString, {list({I(1)})}); },
       "error: graph row function to_string expects a scalar numeric, boolean, string, or null value"},
      {"to_integer(3.0)", [] { return fn(Fn::ToInteger, {F(3.0)}); }, "Int(3)"},
      {"to_integer(2.5)", [] { return fn(Fn::ToInteger, {F(2.5)}); },
       "error: graph row function to_integer expects an integral float in i64 range"},
      {"to_integer(-2^63)", [] { return fn(Fn::ToInteger, {F(-9223372036854775808.0)}); }, "Int(-9223372036854775808)"},
      {"to_integer(2^63)", [] { return fn(Fn::ToInteger, {F(9223372036854775808.0)}); },
       "error: graph row function to_integer expects an integral float in i64 range"},
      {"to_integer(uint 2^63)", [] { return fn(Fn::ToInteger, {U(9223372036854775808ull)}); },
       "error: graph row function to_integer cannot represent uint value as int"},
      {"to_integer('+12')", [] { return fn(Fn::ToInteger, {S("+12")}); }, "Int(12)"},
      {"to_integer('-0')", [] { return fn(Fn::ToInteger, {S("-0")}); }, "Int(0)"},
      {"to_integer('-9223372036854775808')", [] { return fn(Fn::ToInteger, {S("-9223372036854775808")}); }, "Int(-9223372036854775808)"},
      {"to_integer(' 12')", [] { return fn(Fn::ToInteger, {S(" 12")}); }, kToInt},
      {"to_integer('1.0')", [] { return fn(Fn::ToInteger, {S("1.0")}); }, kToInt},
      {"to_integer('-')", [] { return fn(Fn::ToInteger, {S("-")}); }, kToInt},
      {"to_integer('9223372036854775808')", [] { return fn(Fn::ToInteger, {S("9223372036854775808")}); }, kToInt},
      {"to_float(2^53+1)", [] { return fn(Fn::ToFloat, {I(9007199254740993)}); },
       "error: to_float integer input cannot represent integer value exactly as float"},
      {"to_float(uint max)", [] { return fn(Fn::ToFloat, {U(kUIntMax)}); },
       "error: to_float unsigned integer input cannot represent unsigned integer value exactly as float"},
      {"to_float(2^53)", [] { return fn(Fn::ToFloat, {I(9007199254740992)}); }, "Float(9007199254740992.0)"},
      {"to_float('1e400')", [] { return fn(Fn::ToFloat, {S("1e400")}); }, "error: to_float string result must be finite"},
      {"to_float('NaN')", [] { return fn(Fn::ToFloat, {S("NaN")}); }, "error: to_float string result must be finite"},
      {"to_float('-Infinity')", [] { return fn(Fn::ToFloat, {S("-Infinity")}); }, "error: to_float string result must be finite"},
      {"to_float('.5')", [] { return fn(Fn::ToFloat, {S(".5")}); }, "Float(0.5)"},
      {"to_float('5.')", [] { return fn(Fn::ToFloat, {S("5.")}); }, "Float(5.0)"},
      {"to_float('+1E-2')", [] { return fn(Fn::ToFloat, {S("+1E-2")}); }, "Float(0.01)"},
      {"to_float('1e-400')", [] { return fn(Fn::ToFloat, {S("1e-400")}); }, "Float(0.0)"},
      {"to_float('abc')", [] { return fn(Fn::ToFloat, {S("abc")}); }, "error: graph row function to_float expects a finite float string"},
      {"to_float('0x10')", [] { return fn(Fn::ToFloat, {S("0x10")}); }, "error: graph row function to_float expects a finite float string"},
      {"abs(int min)", [] { return fn(Fn::Abs, {I(kIntMin)}); }, "error: graph row integer absolute value overflowed"},
      {"abs(uint 5)", [] { return fn(Fn::Abs, {U(5)}); }, "UInt(5)"},
      {"abs(-0.0)", [] { return fn(Fn::Abs, {F(-0.0)}); }, "Float(0.0)"},
      {"abs(true)", [] { return fn(Fn::Abs, {B(true)}); }, "error: graph row numeric operators require numeric or null operands"},
      {"round(0.5)", [] { return fn(Fn::Round, {F(0.5)}); }, "Float(1.0)"},
      {"round(-0.5)", [] { return fn(Fn::Round, {F(-0.5)}); }, "Float(-1.0)"},
      {"round(1.49999)", [] { return fn(Fn::Round, {F(1.49999)}); }, "Float(1.0)"},
      {"round(-0.4)", [] { return fn(Fn::Round, {F(-0.4)}); }, "Float(-0.0)"},
      {"floor(-1.5)", [] { return fn(Fn::Floor, {F(-1.5)}); }, "Float(-2.0)"},
      {"ceil(-0.5)", [] { return fn(Fn::Ceil, {F(-0.5)}); }, "Float(-0.0)"},
      {"floor(7)", [] { return fn(Fn::Floor, {I(7)}); }, "Int(7)"},
      {"size('héllo')", [] { return fn(Fn::Size, {S("h\xc3\xa9llo")}); }, "UInt(5)"},
      {"size([])", [] { return fn(Fn::Size, {list({})}); }, "UInt(0)"},
      {"size(bytes)", [] { return fn(Fn::Size, {lit(V::bytes({1}))}); },
       "error: graph row function size expects string, list, map, or null input"},
      {"substring('héllo', 1, 3)", [] { return fn(Fn::Substring, {S("h\xc3\xa9llo"), I(1), I(3)}); }, "String(\"\xc3\xa9ll\")"},
      {"substring('abc', 5)", [] { return fn(Fn::Substring, {S("abc"), I(5)}); }, "String(\"\")"},
      {"substring('abc', 1, 100)", [] { return fn(Fn::Substring, {S("abc"), I(1), I(100)}); }, "String(\"bc\")"},
      {"substring('abc', 1, uint max)", [] { return fn(Fn::Substring, {S("abc"), I(1), U(kUIntMax)}); }, "String(\"bc\")"},
      {"substring('abc', 0, 0)", [] { return fn(Fn::Substring, {S("abc"), I(0), I(0)}); }, "String(\"\")"},
      {"substring('abc', -1)", [] { return fn(Fn::Substring, {S("abc"), I(-1)}); },
       "error: graph row function substring start expects a non-negative integer"},
      {"substring('abc', null)", [] { return fn(Fn::Substring, {S("abc"), N()}); }, "Null"},
      {"substring(5, null)", [] { return fn(Fn::Substring, {I(5), N()}); }, "Null"},
      {"substring(5, 1)", [] { return fn(Fn::Substring, {I(5), I(1)}); }, "error: graph row function substring expects a string value"},
      {"substring('', 3, -1)", [] { return fn(Fn::Substring, {S(""), I(3), I(-1)}); },
       "error: graph row function substring length expects a non-negative integer"},
      {"substring('a') arity before evaluation", [] { return fn(Fn::Substring, {boom()}); },
       "error: graph row function substring expects two or three arguments"},
      {"head([])", [] { return fn(Fn::Head, {list({})}); }, "Null"},
      {"last([])", [] { return fn(Fn::Last, {list({})}); }, "Null"},
      {"head([1, 2])", [] { return fn(Fn::Head, {list({I(1), I(2)})}); }, "Int(1)"},
      {"last([1, 2])", [] { return fn(Fn::Last, {list({I(1), I(2)})}); }, "Int(2)"},
      {"head([node])", [] { return fn(Fn::Head, {list({slot(kIdOnlyNode)})}); },
       "error: graph row function head expects scalar, list, map, or null input"},
      {"head('abc')", [] { return fn(Fn::Head, {S("abc")}); }, "error: graph row function head expects list or null input"},
      {"coalesce(null, 1, 'x')", [] { return fn(Fn::Coalesce, {N(), I(1), S("x")}); }, "Int(1)"},
      {"coalesce(null, null)", [] { return fn(Fn::Coalesce, {N(), N()}); }, "Null"},
      {"coalesce(null, nan)", [] { return fn(Fn::Coalesce, {N(), F(kNaN)}); }, "error: graph row scalar function result must be finite"},
      {"coalesce(1, nan)", [] { return fn(Fn::Coalesce, {I(1), F(kNaN)}); }, "Int(1)"},
      {"coalesce(null, 3, boom)", [] { return fn(Fn::Coalesce, {N(), I(3), boom()}); }, "Int(3)"},
      {"coalesce(node)", [] { return fn(Fn::Coalesce, {slot(kIdOnlyNode)}); },
       "error: graph row function coalesce expects scalar, list, map, or null input"},
      {"coalesce()", [] { return fn(Fn::Coalesce, {}); }, "error: graph row function coalesce expects at least one argument"},
      {"lower('ÀB')", [] { return fn(Fn::Lower, {S("\xc3\x80" "B")}); }, "String(\"\xc3\xa0" "b\")"},
      {"upper('straße')", [] { return fn(Fn::Upper, {S("stra\xc3\x9f" "e")}); }, "String(\"STRASSE\")"},
      {"lower('ΟΔΟΣ') final sigma", [] { return fn(Fn::Lower, {S("\xce\x9f\xce\x94\xce\x9f\xce\xa3")}); },
       "String(\"\xce\xbf\xce\xb4\xce\xbf\xcf\x82\")"},
      {"lower('ΣΑ') medial sigma", [] { return fn(Fn::Lower, {S("\xce\xa3\xce\x91")}); }, "String(\"\xcf\x83\xce\xb1\")"},
      {"trim(' \\tx U+3000')", [] { return fn(Fn::Trim, {S(" \tx \xe3\x80\x80")}); }, "String(\"x\")"},
      {"trim keeps inner", [] { return fn(Fn::Trim, {S("\xc2\xa0" "a b\xe2\x80\xa8")}); }, "String(\"a b\")"},
      {"trim(5)", [] { return fn(Fn::Trim, {I(5)}); }, "error: graph row function trim expects string or null input"},
      {"upper(1)", [] { return fn(Fn::Upper, {I(1)}); }, "error: graph row function upper expects string or null input"},
      {"to_string()", [] { return fn(Fn::ToString, {}); }, "error: graph row function to_string expects exactly one argument"},
      {"abs(1, 2)", [] { return fn(Fn::Abs, {I(1), I(2)}); }, "error: graph row function abs expects exactly one argument"},
  };
  // The argument count is checked before any argument is evaluated: substring with one failing
  // argument reports the count and not the division by zero. A null argument gives Null before the
  // types are looked at, so substring(5, null) is Null and substring(5, 1) an error. coalesce
  // stops at the first value that is not null, hence coalesce(1, NaN) is 1 while coalesce(null,
  // NaN) fails.
  run_eval_cases(cases);
}

// --- evaluation over slots and element functions ---

TEST(GraphRowEval, SlotsFieldsAndElementFunctions) {
  // An id-only node can answer its id and nothing more. A field that was not loaded is an error,
  // not a null, so missing data cannot pass for an absent value; a property missing from loaded
  // props is Null. A null slot gives Null for fields and properties, while an unbound slot and an
  // index past the end each have an error of their own.
  const std::vector<EvalCase> cases = {
      {"is null of bound node", [] { return BE::of_is_null(slot(kIdOnlyNode), false); }, "Bool(false)"},
      {"is null of null slot", [] { return BE::of_is_null(slot(kNullNode), false); }, "Bool(true)"},
      {"is not null of null slot", [] { return BE::of_is_null(slot(kNullNode), true); }, "Bool(false)"},
      {"id field of id-only node", [] { return BE::of_node_field(kIdOnlyNode, GraphRowNodeField::Id); }, "UInt(7)"},
      {"key of id-only node", [] { return BE::of_node_field(kIdOnlyNode, GraphRowNodeField::Key); },
       "error: graph row node value for bound node is missing loaded field 'key'"},
      {"labels of loaded node", [] { return BE::of_node_field(kLoadedNode, GraphRowNodeField::Labels); },
       "List([String(\"A\"), String(\"B\")])"},
      {"weight not loaded", [] { return BE::of_node_field(kLoadedNode, GraphRowNodeField::Weight); },
       "error: graph row node value for bound node is missing loaded field 'weight'"},
      {"property", [] { return BE::of_property(kLoadedNode, "age"); }, "Int(30)"},
      {"missing property", [] { return BE::of_property(kLoadedNode, "zzz"); }, "Null"},
      {"list property", [] { return BE::of_property(kLoadedNode, "tags"); }, "List([String(\"x\")])"},
      {"node id property", [] { return fn(Fn::Id, {BE::of_property(kLoadedNode, "friend")}); }, "UInt(7)"},
      {"labels of node id property", [] { return fn(Fn::Labels, {BE::of_property(kLoadedNode, "friend")}); },
       "error: graph row node value for function argument is missing loaded field 'labels'"},
      {"synthetic node without id", [] { return BE::of_property(kLoadedNode, "anon"); },
       "error: graph row synthetic node values used in expressions must include id"},
      {"property of id-only node", [] { return BE::of_property(kIdOnlyNode, "age"); },
       "error: graph row node value for bound node is missing loaded field 'props'"},
      {"property of null node", [] { return BE::of_property(kNullNode, "age"); }, "Null"},
      {"property of edge without props", [] { return BE::of_property(kLoadedEdge, "w"); },
       "error: graph row edge value for bound edge is missing loaded field 'props'"},
      {"property of path slot", [] { return BE::of_property(kOneNodePath, "x"); },
       "error: graph row property expression cannot reference path bindings"},
      {"property of scalar slot", [] { return BE::of_property({0, BindingSlotKind::Scalar}, "x"); },
       "error: graph row property expression requires a node or edge binding"},
      {"field of null slot", [] { return BE::of_node_field(kNullNode, GraphRowNodeField::Key); }, "Null"},
      {"field of unbound slot", [] { return BE::of_node_field(kUnboundNode, GraphRowNodeField::Key); },
       "error: graph row node slot 3 is unbound"},
      {"field out of bounds", [] { return BE::of_node_field({9, BindingSlotKind::Node}, GraphRowNodeField::Key); },
       "error: graph row node slot 9 is out of bounds"},
      {"node field on edge slot", [] { return BE::of_node_field(kIdOnlyEdge, GraphRowNodeField::Key); },
       "error: graph row binding slot has kind Edge, expected Node"},
      {"unbound scalar", [] { return slot({1, BindingSlotKind::Scalar}); }, "error: graph row scalar slot 1 is unbound"},
      {"scalar", [] { return bin(slot({0, BindingSlotKind::Scalar}), Op::Mul, I(2)); }, "Int(10)"},
      {"hidden binding", [] { return slot({0, BindingSlotKind::HiddenOccurrence}); },
       "error: graph row hidden occurrence slots are not expression bindings"},
      {"path length of one node", [] { return BE::of_path_field(kOneNodePath, GraphRowPathField::Length); }, "UInt(0)"},
      {"path node ids", [] { return BE::of_path_field(kTwoNodePath, GraphRowPathField::NodeIds); }, "List([UInt(7), UInt(8)])"},
      {"simple case with null operand", [] { return case_of(N(), {{N(), I(1)}, {I(1), I(2)}}, S("else")); }, "String(\"else\")"},
      {"simple case null operand no else", [] { return case_of(N(), {{I(1), I(1)}}, std::nullopt); }, "Null"},
      {"simple case match", [] { return case_of(I(2), {{I(1), S("a")}, {F(2.0), S("b")}, {boom(), S("c")}}, std::nullopt); },
       "String(\"b\")"},
      {"searched case integer when", [] { return case_of(std::nullopt, {{I(1), S("a")}}, std::nullopt); },
       "error: graph row boolean operators require boolean or null operands"},
      {"searched case", [] { return case_of(std::nullopt, {{N(), S("a")}, {B(false), S("b")}, {B(true), S("c")}}, S("d")); },
       "String(\"c\")"},
      {"labels(start_node(p)) not loaded", [] { return fn(Fn::Labels, {fn(Fn::StartNode, {slot(kTwoNodePath)})}); },
       "error: graph row node value for path-derived function argument is missing loaded field 'labels'"},
      {"id(null)", [] { return fn(Fn::Id, {N()}); }, "Null"},
      {"id(id-only node)", [] { return fn(Fn::Id, {slot(kIdOnlyNode)}); }, "UInt(7)"},
      {"id(path)", [] { return fn(Fn::Id, {slot(kOneNodePath)}); }, "error: graph row function id expects a node or edge"},
      {"id(path value)", [] { return fn(Fn::Id, {list({slot(kOneNodePath)})}); }, "error: graph row function id expects a node or edge"},
      {"labels(loaded)", [] { return fn(Fn::Labels, {slot(kLoadedNode)}); }, "List([String(\"A\"), String(\"B\")])"},
      {"labels(id-only)", [] { return fn(Fn::Labels, {slot(kIdOnlyNode)}); },
       "error: graph row node value for function argument is missing loaded field 'labels'"},
      {"labels(edge alias)", [] { return fn(Fn::Labels, {slot(kIdOnlyEdge)}); }, "error: graph row function labels expects a node"},
      {"labels(null value)", [] { return fn(Fn::Labels, {fn(Fn::Coalesce, {N()})}); }, "Null"},
      {"type(loaded edge)", [] { return fn(Fn::Type, {slot(kLoadedEdge)}); }, "String(\"R\")"},
      {"type(id-only edge)", [] { return fn(Fn::Type, {slot(kIdOnlyEdge)}); },
       "error: graph row edge value for function argument is missing loaded field 'label'"},
      {"length(one-node path)", [] { return fn(Fn::Length, {slot(kOneNodePath)}); }, "UInt(0)"},
      {"relationships(one-node path)", [] { return fn(Fn::Relationships, {slot(kOneNodePath)}); }, "List([])"},
      {"nodes(one-node path)", [] { return fn(Fn::Nodes, {slot(kOneNodePath)}); }, "List([NodeId(7)])"},
      {"end_node(two-node path)", [] { return fn(Fn::EndNode, {slot(kTwoNodePath)}); }, "NodeId(8)"},
      {"element function arity", [] { return fn(Fn::Id, {}); }, "error: graph row function id expects exactly one argument"},
  };
  // In a simple CASE a null operand matches no branch, not even WHEN null, and falls through to
  // the else. Matching uses equality, so operand 2 meets 2.0 and the failing branch after it is
  // not evaluated. The missing-field messages say where the node came from: a bound slot, a
  // function argument or a path.
  run_eval_cases(cases);
}

TEST(GraphRowEval, WhereReduction) {
  const BindingRow row = make_row();
  // WHERE keeps a row on true alone. Null drops the row just as false does, but it is not an
  // error.
  EXPECT_TRUE(eval_where_filter(B(true), row.view()));
  EXPECT_FALSE(eval_where_filter(N(), row.view()));
  // There is no conversion to boolean: neither the number 0 nor the string "true" is accepted,
  // though both might look like a truth value.
  for (const BE& bad : {I(0), S("true")}) {
    EXPECT_EQ(outcome([&] { return std::to_string(eval_where_filter(bad, row.view())); }),
              "error: graph row WHERE expressions must evaluate to a boolean or null");
  }
  BindingBatch batch(SlotCounts{0, 0, 0, 1, 0});
  // One scalar per row: 1, 5, 3, 8. With the test s > 2 the first row drops out and the mask
  // becomes 0, 1, 1, 1.
  for (int64_t v : {1, 5, 3, 8}) bind_scalar_slot(batch.add_row().scalars, 0, V::integer(v));
  std::vector<uint8_t> keep;
  // The output vector starts empty; the call sizes it to one byte per row and overwrites what was
  // there, which lets the same vector serve the batches that follow.
  eval_where_batch(bin(slot({0, BindingSlotKind::Scalar}), Op::Gt, I(2)), batch, keep);
  EXPECT_EQ(keep, (std::vector<uint8_t>{0, 1, 1, 1}));

  // Column by column over mixed kinds and null slots, the batch agrees with the row evaluator;
  // a failing batch reports its first failing row's error.
  BindingBatch mixed(SlotCounts{0, 0, 0, 1, 0}, 2);  // small capacity: rows added past it relayout
  // One column with three number kinds, a null, the largest UInt and a negative zero, so the
  // column cannot be treated as having a single kind.
  const std::vector<V> values = {V::integer(3), V::uinteger(1), V::floating(2.5), {}, V::integer(-7),
                                 V::uinteger(kUIntMax), V::floating(-0.0)};
  for (const V& v : values) bind_scalar_slot(mixed.add_row().scalars, 0, v);
  // Row 3 was bound to a null value just before; setting the state as well makes it a null slot,
  // the form that nullable bindings leave behind.
  mixed.row_slots(3).scalars[0].state = SlotState::Null;
  const BE s0 = slot({0, BindingSlotKind::Scalar});
  // By hand, the first predicate keeps 3, 2.5, UInt max and -0.0 (equal to 0.0); the second keeps
  // UInt max alone; the third keeps 1, the null row, -7 and -0.0. In the third the null comparison
  // is rescued by the IS NULL beside it.
  const std::vector<BE> predicates = {
      bin(bin(s0, Op::Gt, I(2)), Op::Or, bin(s0, Op::Eq, F(0.0))),
      bin(bin(I(0), Op::Le, s0), Op::And, not_(bin(s0, Op::Neq, U(kUIntMax)))),
      bin(bin(s0, Op::Lt, F(2.5)), Op::Or, BE::of_is_null(s0, false)),
  };
  for (const BE& p : predicates) {
    eval_where_batch(p, mixed, keep);
    // The row evaluator is the reference: for each row the batch byte must be 1 exactly when the
    // single-row filter says true.
    for (size_t r = 0; r < mixed.size(); ++r) EXPECT_EQ(keep[r] == 1, eval_where_filter(p, mixed.row(r))) << r;
  }
  BindingBatch failing(SlotCounts{0, 0, 0, 1, 0});
  // Row 0 is fine, row 1 holds a string and row 2 NaN. Both later rows would fail with different
  // messages, so the expected text shows that the lower row's error is reported.
  for (const V& v : {V::integer(3), V::string("x"), V::floating(kNaN)}) bind_scalar_slot(failing.add_row().scalars, 0, v);
  EXPECT_EQ(outcome([&] { eval_where_batch(bin(s0, Op::Gt, I(2)), failing, keep); return std::string(); }),
            "error: graph row ordering comparison is not supported for these values");
  // The left side is false for each row, so the comparison that fails above must not be run for
  // any of them. Evaluating whole columns does not excuse raising errors the row evaluator would
  // skip.
  EXPECT_EQ(outcome([&] { eval_where_batch(bin(B(false), Op::And, bin(s0, Op::Gt, I(2))), failing, keep); return std::string("ok"); }),
            "ok");
}

// The packed column-wise WHERE against the row evaluator, over random columns of one kind,
// of mixed kinds, with nulls, unbound rows and non-finite floats, and random AND/OR/NOT trees of
// comparisons with literals of every kind: the same rows kept, or the same first error.
TEST(GraphRowEval, PackedWhereEqualsTheRowEvaluator) {
  // A fixed seed makes a failure repeatable. The engine's output is laid down by the standard, and
  // the picks use the remainder and not a library distribution, whose results may differ between
  // implementations.
  std::mt19937_64 rng(20261219);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // The explicit lengths keep the zero bytes, at which a plain literal would end. The longer
  // strings meet around eight bytes: "abcdefg" against the same with a zero byte, and two
  // nine-byte strings that differ in the last byte alone.
  const std::vector<std::string> strings = {"", "a", "ab", "s03", "s1", std::string("ab\0", 3),
                                            std::string("ab\0c", 4), "abcdefg", std::string("abcdefg\0", 8), "abcdefgh", "abcdefghi", "abcdefgha",
                                            "zz", "\xc3\xa9"};
  const std::vector<int64_t> ints = {kIntMin, -501, -1, 0, 1, 2, 100, 999, kIntMax};
  const std::vector<uint64_t> uints = {0, 1, 2, 1000, uint64_t{1} << 63, kUIntMax};
  // Holds 2^63, which equals one of the UInt values, and both zeros, so equalities across number
  // kinds do turn up in the random comparisons.
  const std::vector<double> floats = {-1e300, -2.5, -0.0, 0.0, 0.5, 1.0, 2.5, 9223372036854775808.0};
  // Kinds 0 to 3 are Int, UInt, Float and String. A column set to kind 4 does not reach this as 4:
  // the caller picks one of the four anew for each row.
  auto value_of_kind = [&](size_t kind) {
    switch (kind) {
      case 0: return V::integer(ints[pick(ints.size())]);
      case 1: return V::uinteger(uints[pick(uints.size())]);
      case 2: return V::floating(floats[pick(floats.size())]);
      default: return V::string(strings[pick(strings.size())]);
    }
  };
  // Literals may be of a kind that cannot be compared with the column, or null, or non-finite.
  // Many predicates therefore fail, and the errors are compared just as the results are.
  auto literal = [&]() -> BE {
    switch (pick(7)) {
      case 0: return I(ints[pick(ints.size())]);
      case 1: return U(uints[pick(uints.size())]);
      case 2: return F(floats[pick(floats.size())]);
      case 3: return S(strings[pick(strings.size())]);
      case 4: return lit(V());
      case 5: return F(pick(2) ? kNaN : INFINITY);
      default: return B(pick(2) == 0);
    }
  };
  const Op compares[] = {Op::Eq, Op::Neq, Op::Lt, Op::Le, Op::Gt, Op::Ge};
  constexpr uint64_t kColumns = 4;
  // Depth 0 forces a leaf, and each inner node goes down by one, so the recursion ends. Above
  // that, three picks of six are leaves. It is a std::function because the body has to call itself
  // by name.
  std::function<BE(int)> tree = [&](int depth) -> BE {
    const size_t k = depth > 0 ? pick(6) : 5;
    if (k == 0) return bin(tree(depth - 1), Op::And, tree(depth - 1));
    if (k == 1) return bin(tree(depth - 1), Op::Or, tree(depth - 1));
    if (k == 2) return not_(tree(depth - 1));
    // One leaf in ten is a bare literal, true, false or null, so AND and OR also meet operands
    // that are the same for the whole batch.
    if (pick(10) == 0) return pick(2) ? B(pick(2) == 0) : lit(V());
    BE column = slot({pick(kColumns), BindingSlotKind::Scalar});
    const Op op = compares[pick(6)];
    // The literal stands on the left about half the time, where a less-than has to act as a
    // greater-than on the column; forgetting to mirror the operator would show here.
    return pick(2) ? bin(std::move(column), op, literal()) : bin(literal(), op, std::move(column));
  };
  size_t packed_columns = 0;
  for (int round = 0; round < 60; ++round) {
    const size_t rows = 1 + pick(300);
    // The capacity, 1 to 256, is drawn apart from the row count, 1 to 300. Some batches therefore
    // grow past it while being filled and others do not.
    BindingBatch batch(SlotCounts{0, 0, 0, kColumns, 0}, 1 + pick(256));
    // Per column: a kind for all its rows, or 4 for mixed kinds; and how often rows are null.
    std::vector<size_t> kinds(kColumns), null_every(kColumns);
    for (uint64_t c = 0; c < kColumns; ++c) {
      // Kinds 0 to 3 fix the kind for the column and 4 mixes them. About a third of the columns
      // get no nulls; the others get one in every 2 to 9 rows on average.
      kinds[c] = pick(5);
      null_every[c] = pick(3) == 0 ? 0 : 2 + pick(8);
    }
    for (size_t r = 0; r < rows; ++r) {
      RowSlots row = batch.add_row();
      for (uint64_t c = 0; c < kColumns; ++c) {
        if (pick(400) == 0) continue;  // unbound
        if (null_every[c] && pick(null_every[c]) == 0) {
          // A null can be a slot in the Null state or a slot bound to a null value. Both must act
          // as null in a comparison, so both are written.
          if (pick(2)) {
            row.scalars[c].state = SlotState::Null;
          } else {
            bind_scalar_slot(row.scalars, c, V());
          }
          continue;
        }
        V v = value_of_kind(kinds[c] == 4 ? pick(4) : kinds[c]);
        // A rare NaN in a float column makes a comparison fail in the middle of a batch, where the
        // position of the first error matters.
        if (kinds[c] == 2 && pick(300) == 0) v = V::floating(kNaN);
        bind_scalar_slot(row.scalars, c, std::move(v));
      }
    }
    // Packing comes after the last row has been added and before the first WHERE; nothing writes
    // to the rows in between or afterwards.
    batch.pack_scalar_columns();
    // A null pointer means that the column was not packed. The count over the whole test shows at
    // the end that the packed path was in fact used.
    for (uint64_t c = 0; c < kColumns; ++c) packed_columns += batch.packed_scalar_column(c) != nullptr;
    for (int t = 0; t < 20; ++t) {
      const BE where = tree(1 + pick(4));
      std::string expected;
      std::vector<uint8_t> want(rows);
      // The loop is left at the first failing row, so the stored message is that of the lowest
      // one. The mask is then half filled and is not compared.
      try {
        for (size_t r = 0; r < rows; ++r) want[r] = eval_where_filter(where, batch.row(r)) ? 1 : 0;
      } catch (const EngineError& e) {
        expected = e.what();
      }
      std::vector<uint8_t> keep;
      std::string got;
      try {
        eval_where_batch(where, batch, keep);
      } catch (const EngineError& e) {
        got = e.what();
      }
      // The errors are compared first. An empty text on both sides means that neither evaluator
      // failed, and only then do the masks have to agree.
      ASSERT_EQ(got, expected) << round << " " << t;
      if (expected.empty()) {
        ASSERT_EQ(keep, want) << round << " " << t;
      }
    }
  }
  // Most columns of one kind pack; the loop above ran the packed path.
  EXPECT_GT(packed_columns, 60u);
}

TEST(GraphRowEval, NodePropertyWhereEqualsTheRowEvaluator) {
  // Random WHEREs over three properties of one node, judged from the property values alone and
  // by the row evaluator over the node bound with those properties: every verdict the judge gives
  // (it may leave a node to the row) and every failure is the row's.
  std::mt19937_64 rng(20261221);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<std::string> keys = {"p0", "p1", "p2"};
  const std::vector<int64_t> ints = {kIntMin, -1, 0, 1, 20, kIntMax};
  const std::vector<uint64_t> uints = {0, 1, 20, uint64_t{1} << 63, kUIntMax};
  const std::vector<double> floats = {-2.5, -0.0, 0.0, 1.0, 20.0, kNaN, INFINITY};
  const std::vector<std::string> strings = {"", "a", "ab", "b"};
  // An empty optional stands for a property the node lacks, while a null value is a property that
  // is present and null. Integers get two picks in nine, so that more comparisons are between
  // numbers.
  auto value = [&]() -> std::optional<PropValue> {
    switch (pick(9)) {
      case 0: return std::nullopt;
      case 1: return PropValue::null();
      case 2: return PropValue::boolean(pick(2) == 0);
      case 3: return PropValue::uinteger(uints[pick(uints.size())]);
      case 4: return PropValue::floating(floats[pick(floats.size())]);
      case 5: return PropValue::string(strings[pick(strings.size())]);
      case 6: return PropValue::bytes({1, 2});
      default: return PropValue::integer(ints[pick(ints.size())]);
    }
  };
  auto literal = [&]() -> BE {
    switch (pick(7)) {
      case 0: return U(uints[pick(uints.size())]);
      case 1: return F(floats[pick(floats.size())]);
      case 2: return S(strings[pick(strings.size())]);
      case 3: return N();
      case 4: return B(pick(2) == 0);
      default: return I(ints[pick(ints.size())]);
    }
  };
  const Op compares[] = {Op::Eq, Op::Neq, Op::Lt, Op::Le, Op::Gt, Op::Ge};
  // Same scheme as the column test: leaves at depth 0, one level less for each inner node. With
  // five picks, two of them are leaves at the higher levels.
  std::function<BE(int)> tree = [&](int depth) -> BE {
    const size_t k = depth > 0 ? pick(5) : 4;
    if (k == 0) return bin(tree(depth - 1), Op::And, tree(depth - 1));
    if (k == 1) return bin(tree(depth - 1), Op::Or, tree(depth - 1));
    if (k == 2) return not_(tree(depth - 1));
    BE property = BE::of_property(kLoadedNode, keys[pick(keys.size())]);
    // One leaf in twelve is the property itself, used as a condition. It is valid when the value
    // is a boolean or null and an error otherwise, and the judge has to make the same distinction.
    if (pick(12) == 0) return property;
    const Op op = compares[pick(6)];
    return pick(2) ? bin(std::move(property), op, literal()) : bin(literal(), op, std::move(property));
  };
  for (int t = 0; t < 400; ++t) {
    const BE where = tree(pick(4));
    // The slot index given to the plan is that of the node the properties are read from. Each tree
    // this generator can make, bare properties included, must have a plan.
    const std::optional<NodePropertyWhere> judge = NodePropertyWhere::plan(where, kLoadedNode.slot_index, keys);
    ASSERT_TRUE(judge.has_value()) << t;
    for (int n = 0; n < 20; ++n) {
      std::vector<std::optional<PropValue>> values;
      PropertyMap props;
      // The values run parallel to the keys, value i belonging to key i, which is how the judge
      // receives them. The property map for the row leaves out the absent ones, as a stored node
      // would.
      for (const std::string& key : keys) {
        values.push_back(value());
        if (values.back()) props.insert_or_assign(key, *values.back());
      }
      // Two node slots, as the expressions read node 1; slot 0 stays unbound and is not touched.
      BindingRow row(SlotCounts{2, 0, 0, 0, 0});
      GraphNodeValue node;
      node.id = 8;
      node.props = row_property_map(props);
      row.nodes[1] = {SlotState::Bound, BoundNode::loaded(8, std::move(node))};
      // The verdict becomes "1" or "0" and an error becomes its message, so a single comparison
      // covers results and failures.
      const std::string want = outcome([&] { return std::to_string(eval_where_filter(where, row.view())); });
      const std::string got = outcome([&] {
        const std::optional<bool> verdict = judge->judge(values);
        // An empty verdict means that the judge leaves the node to the row evaluator, which counts
        // as agreement. A wrong verdict, or an error the row does not raise, still fails the test.
        return verdict ? std::to_string(*verdict) : want;
      });
      ASSERT_EQ(got, want) << t << " " << n;
    }
  }
}

TEST(GraphRowEval, NodePropertyWhereOfANodeFilterEqualsItsWalk) {
  // Random node filters over two properties (their property leaves joined by AND, OR and NOT),
  // judged by the compiled program and by the filter's own walk over the same values: the
  // verdicts agree. A filter reading the update time, or a key not among those read, has no program.
  using NF = NormalizedNodeFilter;
  std::mt19937_64 rng(20261222);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<std::string> keys = {"p0", "p1"};
  // Contains pairs that are close but of different kinds, such as the number 20.5 and the string
  // "20", together with values that have no numeric order, to try ranges against things outside
  // their domain.
  const std::vector<PropValue> samples = {
      PropValue::integer(kIntMin), PropValue::integer(-1), PropValue::integer(1), PropValue::integer(20),
      PropValue::uinteger(kUIntMax), PropValue::floating(-0.0), PropValue::floating(1.0),
      PropValue::floating(20.5), PropValue::floating(kNaN), PropValue::string("a"), PropValue::string("20"),
      PropValue::boolean(true), PropValue::null(), PropValue::bytes({1}),
      PropValue::array({PropValue::integer(1)})};
  const std::vector<PropValue> bounds = {PropValue::integer(-1), PropValue::integer(1), PropValue::uinteger(20),
                                         PropValue::floating(1.0), PropValue::floating(20.25)};
  // A bound is absent, inclusive or exclusive with equal chance. Lower and upper are drawn
  // independently, so ranges open at both ends and ranges whose lower bound exceeds the upper one
  // both occur.
  auto bound = [&]() -> std::optional<RangeBound> {
    switch (pick(3)) {
      case 0: return std::nullopt;
      case 1: return RangeBound::included(bounds[pick(bounds.size())]);
      default: return RangeBound::excluded(bounds[pick(bounds.size())]);
    }
  };
  // AND and OR get one to three children, so the single-child form is covered and the empty one is
  // not. Depth 0 forces a property leaf.
  std::function<NF(int)> tree = [&](int depth) -> NF {
    const size_t k = depth > 0 ? pick(4) : 3;
    if (k < 2) {
      std::vector<NF> children;
      for (size_t i = 0, n = 1 + pick(3); i < n; ++i) children.push_back(tree(depth - 1));
      return k == 0 ? NF::all_of(std::move(children)) : NF::any_of(std::move(children));
    }
    if (k == 2) return NF::negation(tree(depth - 1));
    std::string key = keys[pick(keys.size())];
    switch (pick(5)) {
      case 0: return NF::property_equals(std::move(key), samples[pick(samples.size())]);
      // Both members come from the same pool and may be equal, so a membership list with a
      // duplicate is among the cases.
      case 1: return NF::property_in(std::move(key), {samples[pick(samples.size())], samples[pick(samples.size())]});
      case 2: return NF::property_exists(std::move(key));
      case 3: return NF::property_missing(std::move(key));
      default: return NF::property_range(std::move(key), bound(), bound());
    }
  };
  for (int t = 0; t < 300; ++t) {
    const NF filter = tree(static_cast<int>(pick(4)));
    const std::optional<NodePropertyWhere> judge = NodePropertyWhere::plan(filter, keys);
    ASSERT_TRUE(judge.has_value()) << t;
    for (int n = 0; n < 20; ++n) {
      std::vector<std::optional<PropValue>> values;
      for (size_t k = 0; k < keys.size(); ++k) {
        // One value in five is left absent, which is what property_missing and property_exists
        // have to tell from a null that is present.
        if (pick(5) == 0) {
          values.emplace_back();
        } else {
          values.push_back(samples[pick(samples.size())]);
        }
      }
      // Finds a value through the key's position in the list and returns a null pointer for an
      // absent one. The filters are built from these keys alone, so the search cannot run to the
      // end and index past the values.
      const auto lookup = [&](std::string_view key) -> const PropValue* {
        const auto at = std::find(keys.begin(), keys.end(), key);
        const std::optional<PropValue>& v = values[static_cast<size_t>(at - keys.begin())];
        return v ? &*v : nullptr;
      };
      // Stricter than the test before: the judge has to give a verdict here, since an empty one
      // would differ from the walk's true or false.
      ASSERT_EQ(judge->judge(values), std::optional<bool>(filter_matches_lookup(filter, lookup, 0))) << t << " " << n;
    }
  }
  // One leaf that cannot be planned makes the whole filter unplannable, even beside a property
  // test that could be; there is no partial program. The unknown key on the next line is refused
  // likewise.
  EXPECT_FALSE(NodePropertyWhere::plan(NF::all_of({NF::property_exists("p0"), NF::updated_at_range(0, 5)}), keys));
  EXPECT_FALSE(NodePropertyWhere::plan(NF::property_exists("other"), keys));
}

// --- sort atoms and row order ---

TEST(GraphRowSortAtoms, TotalOrderAcrossKinds) {
  // Written in the expected order: booleans, numbers of all three kinds together, strings, bytes,
  // nodes, edges, paths. 18446744073709549568 is the largest double below 2^64, so it comes just
  // before UInt max, and 2^64 just after. Paths go by hop count first, so the one-node path
  // through 5 precedes the longer ones through 1.
  const std::vector<V> ascending = {
      V::boolean(false), V::boolean(true), V::integer(kIntMin), V::floating(-9223372036854775808.0 * 1.5),
      V::floating(-2.0), V::floating(-1.5), V::integer(0), V::floating(1.0), V::floating(18446744073709549568.0),
      V::uinteger(kUIntMax), V::floating(18446744073709551616.0), V::string("ab"), V::string("abc"), V::string("b"),
      V::bytes({0}), V::node(BoundNode::id_only(1)), V::edge(BoundEdge::id_only(0)),
      V::path(validate_path_ids({5}, {})), V::path(validate_path_ids({1, 2}, {3})), V::path(validate_path_ids({1, 3}, {2})),
  };
  // The float just below -2^63 sorts before the smallest Int; fix the order of those two.
  std::vector<SortAtom> atoms;
  for (const V& v : ascending) atoms.push_back(value_to_order_atom(v));
  // -1.5 times 2^63 lies below the smallest Int, but it is listed after it, so the two atoms trade
  // places before the order is checked.
  std::swap(atoms[2], atoms[3]);
  for (size_t i = 0; i + 1 < atoms.size(); ++i) {
    EXPECT_LT(compare_row_key_atoms(atoms[i], atoms[i + 1]), 0) << i;
    // The reversed call must give the opposite sign. A comparison that answered "less" both ways
    // would pass the line above and still break a sort.
    EXPECT_GT(compare_row_key_atoms(atoms[i + 1], atoms[i]), 0) << i;
  }
  // Null comes after the last real value. In the row comparison below this placement holds for
  // descending order too.
  EXPECT_LT(compare_row_key_atoms(atoms.back(), SortAtom::null()), 0);
  // 1 = 1.0 = UInt 1, and -0.0 = 0, as atoms.
  EXPECT_EQ(compare_row_key_atoms(value_to_order_atom(V::integer(1)), value_to_order_atom(V::floating(1.0))), 0);
  // Atoms of different number kinds are equal when the numbers are, and negative zero equals zero.
  // Rows that differ just in the number kind therefore tie.
  EXPECT_EQ(compare_row_key_atoms(value_to_order_atom(V::uinteger(1)), value_to_order_atom(V::integer(1))), 0);
  EXPECT_EQ(compare_row_key_atoms(value_to_order_atom(V::floating(-0.0)), value_to_order_atom(V::integer(0))), 0);
  // Neighbours of 2^63 and 2^64 across kinds.
  auto lt = [](const V& a, const V& b) { return compare_row_key_atoms(value_to_order_atom(a), value_to_order_atom(b)) < 0; };
  // Each pair here would be a tie if both sides went through double: Int max rounds to 2^63, 2^63
  // + 1 rounds to 2^63, and the two largest UInts both round to 2^64. The comparison has to be
  // exact.
  EXPECT_TRUE(lt(V::integer(kIntMax), V::floating(9223372036854775808.0)));
  EXPECT_TRUE(lt(V::floating(9223372036854775808.0), V::uinteger(9223372036854775809ull)));
  EXPECT_TRUE(lt(V::uinteger(kUIntMax - 1), V::uinteger(kUIntMax)));
  EXPECT_TRUE(lt(V::uinteger(kUIntMax), V::floating(18446744073709551616.0)));
}

TEST(GraphRowSortAtoms, ConversionsAndRowOrder) {
  // A list cannot be an ORDER BY key, but it can be part of a logical row key, which needs to tell
  // rows apart and give ties a fixed order. The two conversions differ in just this respect here.
  const V lst = V::list({V::integer(1)});
  EXPECT_EQ(outcome([&] { value_to_order_atom(lst); return std::string(); }),
            "error: graph row list and map values are not orderable");
  EXPECT_EQ(value_to_row_key_atom(lst).kind(), SortAtomKind::List);
  ExprMap m;
  // NaN lies in a list inside a map. The row key conversion accepts both containers and still has
  // to refuse the float inside.
  m.insert_or_assign("a", V::list({V::floating(kNaN)}));
  EXPECT_EQ(outcome([&] { value_to_row_key_atom(V::map(m)); return std::string(); }),
            "error: graph row non-finite floats are not valid in order contexts");
  EXPECT_EQ(outcome([&] { value_to_order_atom(V::floating(kNaN)); return std::string(); }),
            "error: graph row non-finite floats are not valid in order contexts");

  // Nulls last in both directions; descending reverses the rest; ties go to the logical key.
  const std::vector<SortAtom> one = {value_to_order_atom(V::integer(1))};
  const std::vector<SortAtom> two = {value_to_order_atom(V::integer(2))};
  const std::vector<SortAtom> null = {SortAtom::null()};
  const std::vector<SortAtom> k1 = {SortAtom::node_id(1)};
  const std::vector<SortAtom> k2 = {SortAtom::node_id(2)};
  // One byte per order key, 0 for ascending and 1 for descending; order_directions produces the
  // same coding at the end of this test.
  const uint8_t asc[] = {0};
  const uint8_t desc[] = {1};
  EXPECT_LT(compare_row_key_lists(one, k1, two, k1, asc), 0);
  EXPECT_GT(compare_row_key_lists(one, k1, two, k1, desc), 0);
  EXPECT_LT(compare_row_key_lists(two, k1, null, k1, asc), 0);
  // Under descending order the null is still last. A comparison that simply negated its result
  // would put it first.
  EXPECT_LT(compare_row_key_lists(two, k1, null, k1, desc), 0);
  // The order values tie, so the logical keys decide, and they run ascending even though the order
  // key is descending: node 1 comes before node 2.
  EXPECT_LT(compare_row_key_lists(one, k1, one, k2, desc), 0);
  EXPECT_EQ(compare_row_key_lists(one, k1, one, k1, desc), 0);

  // ORDER BY keys through the evaluator.
  const BindingRow row = make_row();
  // The first item is an integer and sorts; the second is a list and does not. Passing a span of
  // one item keeps the failing one out, and the full array lets it in.
  const BoundOrderItem items[] = {{BE::of_property(kLoadedNode, "age"), true}, {BE::of_property(kLoadedNode, "tags"), false}};
  EXPECT_EQ(outcome([&] { eval_order_keys(std::span(items, 1), row.view()); return std::string("ok"); }), "ok");
  EXPECT_EQ(outcome([&] { eval_order_keys(items, row.view()); return std::string("ok"); }),
            "error: graph row list and map values are not orderable");
  // The directions come from the items alone and do not evaluate them, so the unsortable second
  // item causes no error here.
  EXPECT_EQ(order_directions(items), (std::vector<uint8_t>{1, 0}));
}

// Sort bytes against the atom comparison they stand in for: random values of every kind, drawn
// from small pools so that ties, shared prefixes and cross-kind numeric equalities are common.
struct RandomValues {
  // The seed is part of the type, so each test that makes its own generator starts from the same
  // sequence and does not depend on which tests ran before it.
  std::mt19937_64 rng{20261219};

  // The bound must be above zero, since it is used as a divisor. below(3) gives 0, 1 or 2.
  uint64_t below(uint64_t n) { return rng() % n; }

  double number_float() {
    // The pool holds values that coincide with integers of the other pools, both zeros and the
    // smallest subnormals. 9007199254740993 has no exact double and rounds to the entry beside it,
    // which makes for one more tie.
    static const double pool[] = {0.0, -0.0, 1.0, -1.0, 1.5, -1.5, 2.0, -2.0, 0.1, 5e-324, -5e-324,
                                  9007199254740992.0, 9007199254740993.0, -9007199254740992.0,
                                  9223372036854775808.0, -9223372036854775808.0, 9223372036854774784.0,
                                  18446744073709551616.0, 18446744073709549568.0, 1e300, -1e300};
    // Takes random bits for sign and fraction and replaces the exponent field by 1 to 2046. The
    // value 2047 would mean infinity or NaN, so the result is finite, and callers can convert it
    // without expecting an error.
    if (below(4) == 0) return std::bit_cast<double>((rng() & ~(uint64_t{0x7ff} << 52)) | ((below(2046) + 1) << 52));
    return pool[below(std::size(pool))];
  }

  V number() {
    static const int64_t ints[] = {0, 1, -1, 2, -2, 3, 9007199254740992, 9007199254740993, kIntMax, kIntMax - 1,
                                   kIntMin, kIntMin + 1, -9007199254740993};
    static const uint64_t uints[] = {0, 1, 2, 9223372036854775807ull, 9223372036854775808ull,
                                     9223372036854775809ull, kUIntMax, kUIntMax - 1, 18446744073709549568ull};
    switch (below(3)) {
      // A third of the draws use the full 64 bits; the rest come from the pool near 0, 2^53 and
      // the ends of the range, where kinds meet and rounding would show.
      case 0: return V::integer(below(3) == 0 ? static_cast<int64_t>(rng()) : ints[below(std::size(ints))]);
      case 1: return V::uinteger(below(3) == 0 ? rng() : uints[below(std::size(uints))]);
      default: return V::floating(number_float());
    }
  }

  std::string text(size_t max_len) {
    std::string out(below(max_len + 1), '\0');
    // Draws from five bytes: zero, one, 'a', 'b' and 0xff, the ones most likely to clash with
    // terminators or escapes in a byte image. The literal is in two parts because the hex escape
    // would otherwise swallow the 'a' and 'b' after it.
    for (char& c : out) c = "\0\x01" "ab\xff"[below(5)];
    return out;
  }

  std::vector<uint64_t> ids(size_t n) {
    std::vector<uint64_t> out(n);
    // Two ids in three are 0, 1 or 2, so equal ids are frequent; the rest use the full range and
    // so fill the high bytes.
    for (uint64_t& id : out) id = below(3) == 0 ? rng() : below(3);
    return out;
  }

  // `nested`: lists and maps too, as logical row keys take them.
  V value(bool nested, unsigned depth = 0) {
    // With nesting allowed and depth below 3 there are eleven picks, the last two being list and
    // map. At depth 3 just the first nine remain, which ends the recursion.
    const uint64_t kinds = nested && depth < 3 ? 11 : 9;
    switch (below(kinds)) {
      case 0: return V{};
      case 1: return V::boolean(below(2) == 1);
      case 2: case 3: return number();
      // One string in four may run to 40 bytes; the others stop at 3, short enough for repeats and
      // shared prefixes.
      case 4: return V::string(text(below(4) == 0 ? 40 : 3));
      case 5: {
        const std::string t = text(3);
        return V::bytes(ExprBytes(t.begin(), t.end()));
      }
      case 6: return V::node(BoundNode::id_only(ids(1)[0]));
      case 7: return V::edge(BoundEdge::id_only(ids(1)[0]));
      case 8: {
        const size_t hops = below(3);
        // Two calls with related lengths: one more node id than edge ids, as validate_path_ids
        // demands, for 0 to 2 hops.
        return V::path(validate_path_ids(ids(hops + 1), ids(hops)));
      }
      case 9: {
        ExprList l;
        for (size_t i = below(4); i > 0; --i) l.push_back(value(true, depth + 1));
        return V::list(std::move(l));
      }
      default: {
        ExprMap m;
        // Random keys may repeat, in which case the later value replaces the earlier and the map
        // ends up smaller than the count drawn.
        for (size_t i = below(4); i > 0; --i) m.insert_or_assign(text(2), value(true, depth + 1));
        return V::map(std::move(m));
      }
    }
  }
};

// Reduces a comparison result to -1, 0 or 1. The byte comparison and the atom comparison have to
// agree in direction, not in magnitude.
int sign(int c) { return (c > 0) - (c < 0); }

// Gives the sort bytes of one atom as a fresh string, so the images of different atoms can be
// compared on their own.
std::string atom_bytes(const SortAtom& atom, bool descending) {
  std::string out;
  sort_bytes::append_atom(out, atom, descending);
  return out;
}

TEST(GraphRowSortBytes, MatchAtomOrderOnRandomAtoms) {
  RandomValues gen;
  std::vector<SortAtom> atoms;
  for (int i = 0; i < 3000; ++i) {
    const V v = gen.value(true);
    // Called outside outcome on purpose: the generator makes finite floats only, and lists and
    // maps are allowed in row keys, so no value drawn here should fail.
    const SortAtom atom = value_to_row_key_atom(v);
    std::string direct;
    // The direct writer skips the atom. It must give the same bytes as the route through the atom,
    // or keys made by the two routes could not be mixed in one sort.
    sort_bytes::append_row_key_value(direct, v);
    ASSERT_EQ(direct, atom_bytes(atom, false)) << i;
    // The order-key conversion: the same image or the same error, in both directions.
    const bool desc = gen.below(2) == 1;
    // Lists and maps are refused as order keys, so some of these strings are messages. The direct
    // route must then fail with the same message.
    const std::string via_atom = outcome([&] { return atom_bytes(value_to_order_atom(v), desc); });
    const std::string via_value = outcome([&] {
      std::string out;
      sort_bytes::append_order_value(out, v, desc);
      return out;
    });
    ASSERT_EQ(via_value, via_atom) << i;
    atoms.push_back(atom);
  }
  // Paths of any shape (hop count apart from the edge count, short node lists), as decoded
  // atoms may carry.
  for (int i = 0; i < 200; ++i) {
    atoms.push_back(SortAtom::path(PathAtom{gen.below(3), gen.ids(gen.below(3)), gen.ids(gen.below(3))}));
  }
  std::vector<std::string> asc;
  std::vector<std::string> desc;
  for (const SortAtom& a : atoms) {
    // Each atom is encoded once per direction and reused, as the pair loop below looks at the same
    // atoms many times.
    asc.push_back(atom_bytes(a, false));
    desc.push_back(atom_bytes(a, true));
  }
  for (size_t i = 0; i < atoms.size(); ++i) {
    // Starts at j = i, so each atom is also compared with itself, then moves on by random steps of
    // 1 to 5. That samples the pairs of some 3200 atoms without going through all of them.
    for (size_t j = i; j < atoms.size(); j += 1 + gen.below(5)) {
      const int want = sign(compare_row_key_atoms(atoms[i], atoms[j]));
      // Descending bytes turn the order of two real values around, but a null stays last. When
      // either side is null the expected sign is therefore the ascending one.
      const bool reversed = !atoms[i].is_null() && !atoms[j].is_null();
      ASSERT_EQ(sign(sort_bytes::compare(asc[i], asc[j])), want) << i << " " << j;
      ASSERT_EQ(sign(sort_bytes::compare(desc[i], desc[j])), reversed ? -want : want) << i << " " << j;
    }
  }
  // Non-finite floats fail at any depth, as the atom conversions do.
  ExprMap m;
  // Minus infinity inside a list inside a map: the direct writer has to find it while it is
  // already writing the outer containers.
  m.insert_or_assign("a", V::list({V::floating(-std::numeric_limits<double>::infinity())}));
  std::string sink;
  EXPECT_EQ(outcome([&] { sort_bytes::append_row_key_value(sink, V::map(m)); return std::string(); }),
            "error: graph row non-finite floats are not valid in order contexts");
}

TEST(GraphRowSortBytes, MatchRowOrderOnRandomRows) {
  RandomValues gen;
  // Keeps the atoms from which a row's bytes were made, so the reference comparison can be run on
  // them afterwards.
  struct Row {
    std::vector<SortAtom> order;
    std::vector<SortAtom> logical;
  };
  for (int round = 0; round < 20; ++round) {
    // One to three order keys, each with a direction of its own, so a byte image cannot get by
    // with turning the whole key around.
    std::vector<uint8_t> directions(1 + gen.below(3));
    for (uint8_t& d : directions) d = static_cast<uint8_t>(gen.below(2));
    // Mostly full keys; now and then a shorter or longer one, which compare_row_key_lists allows.
    std::vector<Row> rows(300);
    RowSortKeys keys;
    for (Row& r : rows) {
      size_t n_order = directions.size();
      size_t n_logical = 2;
      // One row in ten has anywhere from no order atoms to one more than there are directions. A
      // shorter key against a longer one must come out the same in bytes as in atoms.
      if (gen.below(10) == 0) n_order = gen.below(directions.size() + 2);
      if (gen.below(10) == 0) n_logical = gen.below(4);
      // Order values are drawn without lists and maps, which would be refused there. The logical
      // part on the next line takes them.
      for (size_t i = 0; i < n_order; ++i) r.order.push_back(value_to_order_atom(gen.value(false)));
      for (size_t i = 0; i < n_logical; ++i) r.logical.push_back(value_to_row_key_atom(gen.value(true)));
      // The bytes of each row are appended to a common buffer, and end_row then marks where this
      // row's key stops. Without that call the next row would run on into the same key.
      sort_bytes::append_row(keys.bytes(), r.order, r.logical, directions);
      keys.end_row();
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      for (size_t j = 0; j < rows.size(); j += 1 + gen.below(5)) {
        // The reference for the byte comparison: order atoms first under their directions, then
        // the logical atoms as tie-break.
        const int want = compare_row_key_lists(rows[i].order, rows[i].logical, rows[j].order, rows[j].logical, directions);
        ASSERT_EQ(sign(sort_bytes::compare(keys.key(i), keys.key(j))), sign(want)) << round << " " << i << " " << j;
      }
    }
    std::vector<uint32_t> want(rows.size());
    std::iota(want.begin(), want.end(), 0u);
    // A stable sort keeps equal rows in the order they were written. sorted_order is held to the
    // same rule, so the two index lists must match exactly and not just up to ties.
    std::stable_sort(want.begin(), want.end(), [&](uint32_t x, uint32_t y) {
      return compare_row_key_lists(rows[x].order, rows[x].logical, rows[y].order, rows[y].logical, directions) < 0;
    });
    EXPECT_EQ(keys.sorted_order(), want) << round;
  }
}

// Rows written in order (with ties) take the shortcut; one pair out of place anywhere, or a
// key that is a longer copy of the next, must still be sorted, ties in their order of writing.
TEST(GraphRowSortBytes, SortedOrderOfRowsWrittenNearlyInOrder) {
  // Small lists with known trouble: empty, a single key, ties already in order, one key out of
  // place at the end or the start, and a longer key before its own prefix. For "a", "b", "c", "b"
  // the order is 0, 1, 3, 2.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"a"},
      {"a", "a", "b", "bb", "c"},
      {"a", "b", "c", "b"},
      {"b", "a", "c", "d"},
      {"ab", "a", "a"},
      {"c", "b", "a", "a"},
      {std::string(30, 'x'), std::string(30, 'x') + "a", std::string(29, 'x')},
  };
  // Past the small lists' comparison sort: many rows sharing their first 24 bytes (and ties
  // among them), keys whose zero bytes meet the zero padding of shorter ones, scattered.
  std::vector<std::vector<std::string>> large(1);
  std::mt19937_64 rng(7);
  // The common part is 26 bytes, longer than the first 24, so keys built on it differ late and a
  // sort that looks at a fixed leading part must go on to the rest.
  const std::string shared(26, 'k');
  for (int i = 0; i < 400; ++i) {
    std::string k;
    switch (rng() % 4) {
      case 0: k = shared + std::string(1 + rng() % 3, static_cast<char>('a' + rng() % 3)); break;
      // "ab" followed by none, one or two zero bytes. These are three different keys and the
      // shorter must come first, though padding the shorter ones with zeros would make them look
      // equal.
      case 1: k = std::string("ab") + std::string(rng() % 3, '\0'); break;
      // A first byte from 0 to 3 spreads some keys over the low end of the range, with tails of up
      // to 25 bytes.
      case 2: k = std::string(1, static_cast<char>(rng() % 4)) + shared.substr(0, rng() % 26); break;
      default: k = shared.substr(0, 20 + rng() % 7); break;
    }
    large[0].push_back(std::move(k));
  }
  std::vector<std::vector<std::string>> all = cases;
  all.insert(all.end(), large.begin(), large.end());
  for (const std::vector<std::string>& rows : all) {
    RowSortKeys keys;
    for (const std::string& k : rows) {
      // Writes the text as the key's raw bytes. The order of the keys depends on the bytes alone,
      // so no row has to be encoded for this test.
      keys.bytes() += k;
      keys.end_row();
    }
    std::vector<uint32_t> want(rows.size());
    std::iota(want.begin(), want.end(), 0u);
    // String comparison works on unsigned bytes and puts a prefix before the longer string, which
    // is the order the keys must follow. The index list starts as 0, 1, 2 and so on, and ties stay
    // that way.
    std::stable_sort(want.begin(), want.end(), [&](uint32_t x, uint32_t y) { return rows[x] < rows[y]; });
    EXPECT_EQ(keys.sorted_order(), want) << testing::PrintToString(rows);
  }
}

TEST(GraphRowSortBytes, RowKeysFromSlotsMatchAtomKeys) {
  RandomValues gen;
  // Each slot kind appears once, scalars twice. All but the hidden occurrence may be null, and
  // each row below binds or nulls every slot, so no row fails for being unbound.
  BindingSchema schema;
  schema.add_slot(BindingSlotKind::Node, "n", "n", true);
  schema.add_slot(BindingSlotKind::Edge, "e", "e", true);
  schema.add_slot(BindingSlotKind::Path, "p", "p", true);
  schema.add_slot(BindingSlotKind::Scalar, "s", "s", true);
  schema.add_slot(BindingSlotKind::Scalar, "t", "t", true);
  schema.add_slot(BindingSlotKind::HiddenOccurrence, "hidden_edge_0", std::nullopt, false);
  // Scalars and the node, with directions descending, ascending, descending. Scalar slots can hold
  // values of any generated kind, so they give the order keys their variety.
  const std::vector<BoundOrderItem> items = {{BE::of_slot(BindingSlotKind::Scalar, 0), true},
                                             {BE::of_slot(BindingSlotKind::Scalar, 1), false},
                                             {BE::of_slot(BindingSlotKind::Node, 0), true}};
  const std::vector<uint8_t> directions = order_directions(items);
  BindingBatch batch(schema.counts());
  for (int i = 0; i < 500; ++i) {
    RowSlots r = batch.add_row();
    if (gen.below(4) == 0) bind_null_slot(r, schema, 0, BindingSlotKind::Node);
    else bind_node_slot(r.nodes, 0, BindingSlotKind::Node, BoundNode::id_only(gen.ids(1)[0]));
    if (gen.below(4) == 0) bind_null_slot(r, schema, 0, BindingSlotKind::Edge);
    else bind_edge_slot(r.edges, 0, BindingSlotKind::Edge, BoundEdge::id_only(gen.ids(1)[0]));
    const size_t hops = gen.below(3);
    if (gen.below(4) == 0) bind_null_slot(r, schema, 0, BindingSlotKind::Path);
    else bind_path_slot(r.paths, 0, BindingSlotKind::Path, validate_path_ids(gen.ids(hops + 1), gen.ids(hops)));
    for (uint64_t s = 0; s < 2; ++s) {
      // One scalar in five is null. Of the others, one in eight is drawn with lists and maps
      // allowed; such a value fails as an order key, and both routes then have to give the same
      // message.
      if (gen.below(5) == 0) bind_null_slot(r, schema, s, BindingSlotKind::Scalar);
      else bind_scalar_slot(r.scalars, s, gen.value(gen.below(8) == 0));
    }
    bind_hidden_occurrence_slot(r.hidden, 0, BindingSlotKind::HiddenOccurrence,
                                gen.below(2) == 0 ? OccurrenceValue::edge(gen.ids(1)[0])
                                                  : OccurrenceValue::path(gen.ids(2), gen.ids(1)));
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    const RowView row = batch.row(i);
    // The reference route makes atoms for the order items and for the logical key and encodes them
    // in a single call.
    const std::string want = outcome([&] {
      std::string out;
      sort_bytes::append_row(out, eval_order_keys(items, row), build_logical_row_key(row, schema.entries()), directions);
      return out;
    });
    // The direct route makes no atoms. The order part has to be written before the logical part,
    // since the bytes are compared from the front and the logical key is just the tie-break. A
    // partial image left by an error is dropped with the string.
    const std::string got = outcome([&] {
      std::string out;
      append_order_sort_bytes(out, items, row);
      append_logical_row_sort_bytes(out, row, schema.entries());
      return out;
    });
    ASSERT_EQ(got, want) << i;
  }
  // No slot is bound, so the direct writer must stop at the first entry, "n", with the same
  // message as the atom route.
  BindingRow unbound(schema.counts());
  std::string sink;
  EXPECT_EQ(outcome([&] { append_logical_row_sort_bytes(sink, unbound.view(), schema.entries()); return std::string(); }),
            "error: graph row binding 'n' is unbound in final logical row key");
}

// The cursor-encoded logical row key written slot by slot against the atoms' encoding: for keys
// of node and edge slots alone (written directly), keys that reach a path or a scalar (made as
// atoms again), and rows with an unbound slot before or after such a slot (the same first error).
TEST(GraphRowSortBytes, RowCursorKeysMatchEncodedAtomKeys) {
  RandomValues gen;
  // The order of the entries matters: node and edge first, then the hidden occurrence, a scalar,
  // another node and a path. Prefixes of this list reach the different ways a key is written.
  BindingSchema schema;
  schema.add_slot(BindingSlotKind::Node, "n", "n", true);
  schema.add_slot(BindingSlotKind::Edge, "e", "e", true);
  schema.add_slot(BindingSlotKind::HiddenOccurrence, "hidden_edge_0", std::nullopt, false);
  schema.add_slot(BindingSlotKind::Scalar, "s", "s", true);
  schema.add_slot(BindingSlotKind::Node, "m", "m", true);
  schema.add_slot(BindingSlotKind::Path, "p", "p", true);
  const std::span<const BindingSlotEntry> all = schema.entries();
  // Prefixes of the schema's entries: node only, node and edge, then up to a hidden occurrence,
  // a scalar, a node after the scalar and a path.
  BindingBatch batch(schema.counts());
  for (int i = 0; i < 400; ++i) {
    RowSlots r = batch.add_row();
    // Skips a slot in one case of ten, leaving it unbound. Unlike a null slot this is an error
    // once a prefix includes it.
    const auto leave = [&] { return gen.below(10) == 0; };  // unbound
    if (!leave()) {
      if (gen.below(4) == 0) bind_null_slot(r, schema, 0, BindingSlotKind::Node);
      else bind_node_slot(r.nodes, 0, BindingSlotKind::Node, BoundNode::id_only(gen.ids(1)[0]));
    }
    if (!leave()) {
      if (gen.below(4) == 0) bind_null_slot(r, schema, 0, BindingSlotKind::Edge);
      else bind_edge_slot(r.edges, 0, BindingSlotKind::Edge, BoundEdge::id_only(gen.ids(1)[0]));
    }
    if (!leave()) {
      const size_t pick = gen.below(3);
      // The hidden occurrence is an edge, a path or a null occurrence, each as likely. The null
      // occurrence is bound through the same call as the others and not through bind_null_slot.
      bind_hidden_occurrence_slot(r.hidden, 0, BindingSlotKind::HiddenOccurrence,
                                  pick == 0   ? OccurrenceValue::edge(gen.ids(1)[0])
                                  : pick == 1 ? OccurrenceValue::path(gen.ids(2), gen.ids(1))
                                              : OccurrenceValue::null());
    }
    if (!leave()) {
      if (gen.below(5) == 0) bind_null_slot(r, schema, 0, BindingSlotKind::Scalar);
      else bind_scalar_slot(r.scalars, 0, gen.value(gen.below(8) == 0));
    }
    if (!leave()) bind_node_slot(r.nodes, 1, BindingSlotKind::Node, BoundNode::id_only(gen.ids(1)[0]));
    if (!leave()) {
      const size_t hops = gen.below(3);
      bind_path_slot(r.paths, 0, BindingSlotKind::Path, validate_path_ids(gen.ids(hops + 1), gen.ids(hops)));
    }
  }
  size_t direct = 0;
  size_t errors = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    const RowView row = batch.row(i);
    // Tries every prefix of the entries, from one to all six. If just the scalar of a row is
    // unbound, prefixes 1 to 3 give a key and 4 to 6 the error, so the failure has to start at the
    // right entry.
    for (size_t n = 1; n <= all.size(); ++n) {
      const std::span<const BindingSlotEntry> entries = all.first(n);
      const std::string want = outcome([&] {
        // The buffer starts with a byte of its own. Both writers have to append after it; one that
        // cleared or overwrote its output would differ here. It also keeps a key from being taken
        // for an error text, which begins with a letter.
        std::vector<uint8_t> out = {7};
        encode_sort_key(out, build_logical_row_key(row, entries));
        return std::string(out.begin(), out.end());
      });
      const std::string got = outcome([&] {
        std::vector<uint8_t> out = {7};
        append_logical_row_cursor_key(out, row, entries);
        return std::string(out.begin(), out.end());
      });
      ASSERT_EQ(got, want) << i << " " << n;
      // Counts the prefixes made of node and edge alone. The checks after the loop make sure that
      // these and the failing rows both occurred, as the comparison would prove little without
      // them.
      direct += n <= 2;
      errors += want.starts_with("error: ");
    }
  }
  EXPECT_GT(direct, 0u);
  EXPECT_GT(errors, 0u);
}

// --- return projection ---

namespace projection_cases {

using PM = GraphProjectionMode;

PM auto_mode() { return {}; }
PM id_only() { return PM{PM::Kind::IdOnly, GraphElementForm::Full, {}}; }
PM element(GraphElementForm f) { return PM{PM::Kind::Element, f, {}}; }
PM selected(GraphSelectedProjection s) { return PM{PM::Kind::Selected, GraphElementForm::Full, std::move(s)}; }

// Projects a single expression and gives its text or its error. The output mode defaults to ids
// and vectors are left out unless asked for, so a case names just the settings it is about.
std::string project(const BindingRow& row, BE expr, PM mode, GraphOutputMode out = GraphOutputMode::Ids,
                    bool vectors = false) {
  const BoundProjectItem items[] = {{std::move(expr), std::move(mode)}};
  return outcome([&] {
    const auto values = project_output_row(row.view(), items, GraphOutputOptions{out, false, vectors});
    return row_value_text(values.at(0));
  });
}

// The common row with node 1 given a complete value, weight and dense vector included. The version
// from make_row lacks the weight and serves as the incomplete node in the table.
BindingRow projection_row() {
  BindingRow row = make_row();
  GraphNodeValue full;
  full.id = 8;
  full.labels = std::vector<std::string>{"A"};
  full.key = "k";
  full.props = RowMap{};
  full.props->insert_or_assign("a", GraphRowValue::integer(1));
  full.props->insert_or_assign("b", GraphRowValue::integer(2));
  full.props->insert_or_assign("c", GraphRowValue::integer(3));
  full.weight = 0.5f;
  full.created_at = 1;
  full.updated_at = 2;
  full.dense_vector = DenseVector{1.0f};
  // Replaces the loaded value outright. Binding it again would merge instead, and properties
  // already present would be kept. The id stays 8, in line with the slot's own id.
  row.nodes[1].value.value = Box<GraphNodeValue>(full);
  return row;
}

}  // namespace projection_cases

TEST(GraphRowProjection, ModesAndForms) {
  using namespace projection_cases;
  const BindingRow row = projection_row();
  // The id-only element form is a node value with nothing but its id, as opposed to the bare
  // NodeId(7) of the id-only mode. Selecting just the id gives this same text.
  const std::string idonly_node = "Node(GraphNodeValue { id: Some(7), labels: None, key: None, props: None, weight: None, "
                                  "created_at: None, updated_at: None, dense_vector: None, sparse_vector: None })";
  GraphSelectedNodeProjection only_id;
  only_id.id = true;
  // Adds the key to the id-only selection. Node 0 has no key loaded, so asking for this one more
  // field turns a working projection into an error.
  GraphSelectedNodeProjection with_key = only_id;
  with_key.key = true;
  GraphSelectedNodeProjection keys;
  // The request is out of order, names "a" twice and includes a property the node lacks. The
  // result has "a" and "b" once each in key order, without an entry for "zz".
  keys.props = PropertySelection{PropertySelection::Kind::Keys, {"b", "a", "zz", "a"}};
  GraphSelectedPathProjection path_sel;
  // Asks for the edge ids alone. The node ids then come out as an empty list, not as an absent
  // field, because that field of a path value is not optional.
  path_sel.edge_ids = true;
  // The projections run while this list is built and the results are compared afterwards. Auto
  // mode follows the output mode: a bare id for Ids, the full element for Elements, an error for
  // Projected unless the value is null. A full element needs its fields loaded, and shows its
  // dense vector just when vectors are requested.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {project(row, slot(kIdOnlyNode), id_only()), "NodeId(7)"},
      {project(row, slot(kIdOnlyNode), element(GraphElementForm::IdOnly)), idonly_node},
      {project(row, slot(kIdOnlyNode), auto_mode()), "NodeId(7)"},
      {project(row, slot(kIdOnlyEdge), id_only()), "EdgeId(9)"},
      {project(row, slot(kIdOnlyNode), element(GraphElementForm::Compact)),
       "error: graph row node value for compact node element is missing loaded field 'element'"},
      {project(row, slot(kIdOnlyNode), selected(only_id)), idonly_node},
      {project(row, slot(kIdOnlyNode), selected(with_key)),
       "error: graph row node value for selected node is missing loaded field 'key'"},
      {project(row, N(), auto_mode(), GraphOutputMode::Projected), "Null"},
      {project(row, slot(kNullNode), selected(only_id)), "Null"},
      {project(row, I(1), auto_mode(), GraphOutputMode::Projected),
       "error: graph row projected output mode requires selected return projections"},
      {project(row, I(1), selected(only_id)), "error: graph row selected projection kind does not match expression value"},
      {project(row, slot(kIdOnlyEdge), selected(only_id)),
       "error: graph row selected projection kind does not match expression value"},
      // Full element form of a node without its weight loaded.
      {project(make_row(), slot(kLoadedNode), auto_mode(), GraphOutputMode::Elements),
       "error: graph row node value for full node element is missing loaded field 'weight'"},
      {project(row, slot(kLoadedNode), element(GraphElementForm::Full)),
       "Node(GraphNodeValue { id: Some(8), labels: Some([\"A\"]), key: Some(\"k\"), props: Some({\"a\": Int(1), "
       "\"b\": Int(2), \"c\": Int(3)}), weight: Some(0.5), created_at: Some(1), updated_at: Some(2), dense_vector: None, "
       "sparse_vector: None })"},
      {project(row, slot(kLoadedNode), element(GraphElementForm::Full), GraphOutputMode::Ids, true),
       "Node(GraphNodeValue { id: Some(8), labels: Some([\"A\"]), key: Some(\"k\"), props: Some({\"a\": Int(1), "
       "\"b\": Int(2), \"c\": Int(3)}), weight: Some(0.5), created_at: Some(1), updated_at: Some(2), dense_vector: "
       "Some([1.0]), sparse_vector: None })"},
      {project(row, slot(kLoadedNode), selected(keys)),
       "Node(GraphNodeValue { id: None, labels: None, key: None, props: Some({\"a\": Int(1), \"b\": Int(2)}), weight: None, "
       "created_at: None, updated_at: None, dense_vector: None, sparse_vector: None })"},
      {project(row, slot(kTwoNodePath), selected(path_sel)),
       "Path(GraphPathValue { node_ids: [], edge_ids: [9], nodes: None, edges: None })"},
      {project(row, slot(kTwoNodePath), element(GraphElementForm::IdOnly)),
       "Path(GraphPathValue { node_ids: [7, 8], edge_ids: [9], nodes: None, edges: None })"},
      {project(row, fn(Fn::Labels, {slot(kLoadedNode)}), selected(only_id)),
       "error: graph row selected projection kind does not match expression value"},
      {project(row, fn(Fn::Labels, {slot(kLoadedNode)}), element(GraphElementForm::Full)), "List([String(\"A\")])"},
      {project(row, list({slot(kIdOnlyNode), slot(kIdOnlyEdge)}), id_only()), "List([NodeId(7), EdgeId(9)])"},
      {project(row, map1("n", slot(kIdOnlyNode)), id_only()), "Map({\"n\": NodeId(7)})"},
      {project(row, fn(Fn::Nodes, {slot(kTwoNodePath)}), id_only()), "List([NodeId(7), NodeId(8)])"},
      {project(row, fn(Fn::Nodes, {slot(kTwoNodePath)}), element(GraphElementForm::Compact)),
       "error: graph row node value for compact node element is missing loaded field 'element'"},
      {project(row, fn(Fn::EndNode, {slot(kTwoNodePath)}), id_only()), "NodeId(8)"},
      {project(row, fn(Fn::Length, {slot(kTwoNodePath)}), id_only()), "UInt(1)"},
  };
  for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);

  BindingRow nulled = make_row();
  // With the path null, its start node is null too, and a null passes the compact form. The same
  // form fails for an id-only node, so null must be checked before the loaded fields.
  nulled.paths[1].state = SlotState::Null;
  EXPECT_EQ(project(nulled, fn(Fn::StartNode, {slot(kTwoNodePath)}), element(GraphElementForm::Compact)), "Null");
  // An error in a later item ends the row.
  const BoundProjectItem items[] = {{I(1), auto_mode()}, {boom(), auto_mode()}};
  // The first item projects without trouble, yet the call gives no partial row: the division by
  // zero in the second ends it.
  EXPECT_EQ(outcome([&] { project_output_row(row.view(), items, {}); return std::string(); }),
            "error: graph row division by zero");
  // No items give an empty row and no error.
  EXPECT_TRUE(project_output_row(row.view(), {}, {}).empty());
}

// id() of a slot is projected without the function's value made first: in every mode and output
// mode, for every kind and state of slot (and one past the end), it gives what projecting the
// evaluated function gives, errors included.
TEST(GraphRowProjection, IdFunctionOfSlotAsEvaluated) {
  using namespace projection_cases;
  const BindingRow row = projection_row();
  GraphSelectedNodeProjection only_id;
  only_id.id = true;
  // One slot for each state of a node, an edge with and without a loaded value, an index just past
  // the end for nodes and for edges, and two kinds that id() does not accept.
  const std::vector<BindingSlot> slots = {kIdOnlyNode, kLoadedNode, kNullNode, kUnboundNode,
                                          BindingSlot{4, BindingSlotKind::Node}, kIdOnlyEdge, kLoadedEdge,
                                          BindingSlot{2, BindingSlotKind::Edge}, kTwoNodePath,
                                          BindingSlot{0, BindingSlotKind::Scalar}};
  // The common row has no null edge, so a copy gets one. All slots are tried against both rows.
  BindingRow nulled_edge = row;
  nulled_edge.edges[0].state = SlotState::Null;
  const std::vector<PM> modes = {auto_mode(), id_only(), element(GraphElementForm::Full),
                                 element(GraphElementForm::IdOnly), selected(only_id)};
  const GraphOutputMode outputs[] = {GraphOutputMode::Ids, GraphOutputMode::Elements, GraphOutputMode::Projected};
  size_t ids = 0;
  size_t errors = 0;
  // Two rows, ten slots, five modes and three output modes make 300 combinations, each compared
  // with the slower route.
  for (const BindingRow* r : std::initializer_list<const BindingRow*>{&row, &nulled_edge}) {
    for (const BindingSlot& s : slots) {
      for (const PM& mode : modes) {
        for (const GraphOutputMode out : outputs) {
          const BE expr = fn(Fn::Id, {slot(s)});
          // The reference evaluates the function to a value first and projects that value
          // afterwards, which is the longer way round that the shortcut must match.
          const std::string want = outcome([&] {
            return row_value_text(project_value_by_mode(eval_row_expression(expr, r->view()), mode, false, out));
          });
          // The slot's kind and index, the mode and the output mode are printed on failure, as the
          // loops give no other hint of the combination.
          EXPECT_EQ(project(*r, expr, mode, out), want) << static_cast<int>(s.kind) << " " << s.slot_index << " "
                                                        << static_cast<int>(mode.kind) << " " << static_cast<int>(out);
          // Counts real ids and errors separately, so that the checks after the loops can show
          // both kinds of result were among the comparisons.
          ids += want.starts_with("UInt(");
          errors += want.starts_with("error: ");
        }
      }
    }
  }
  EXPECT_GT(ids, 0u);
  EXPECT_GT(errors, 0u);
  EXPECT_EQ(project(row, fn(Fn::Id, {slot(kIdOnlyEdge)}), id_only()), "UInt(9)");
  // A null edge gives Null even under a selected node projection, where an integer id would be
  // refused as the wrong kind of value.
  EXPECT_EQ(project(nulled_edge, fn(Fn::Id, {slot(kIdOnlyEdge)}), selected(only_id)), "Null");
}

}  // namespace
}  // namespace quarvelle

namespace quarvelle {
namespace {

TEST(GraphRowAliasEval, NamesResolvedWhenReached) {
  using E = GraphRowExpr;
  // An empty schema knows no names, so any alias that is reached fails. Whether a case fails thus
  // shows whether its alias was reached.
  BindingSchema empty;
  GraphParamMap params;
  params.insert_or_assign("p", PropValue::integer(2));
  PropertyMap pm;
  pm.insert_or_assign("k", PropValue::string("v"));
  params.insert_or_assign("maps", PropValue::array({PropValue::map(pm)}));
  const BindingRow no_row;
  // Evaluates the expression as written, with no binding step: the schema, the row and the
  // parameters are passed along and consulted during evaluation.
  auto run = [&](const BindingSchema& schema, const BindingRow& row, const E& e) {
    return outcome([&] {
      return row_value_text(id_form(eval_row_expression_by_alias(e, AliasEvalContext{schema, row.view(), params})));
    });
  };
  const std::string unknown = "error: graph row references unknown binding 'x'";
  EXPECT_EQ(run(empty, no_row, E::param("p")), "Int(2)");
  EXPECT_EQ(run(empty, no_row, E::param("maps")), "List([Map({\"k\": String(\"v\")})])");
  EXPECT_EQ(run(empty, no_row, E::param("q")), "error: graph row expression references missing param 'q'");
  // Four ways of naming an unknown alias, directly, by property, by field and as a function
  // argument, have to give the same message.
  for (const E& e : {E::binding("x"), E::property("x", "k"), E::node_field("x", GraphRowNodeField::Id),
                     E::function(Fn::Id, {E::binding("x")})}) {
    EXPECT_EQ(run(empty, no_row, e), unknown);
  }
  // The unknown name on the right does no harm, because true already settles the OR. Binding the
  // expression beforehand would have looked at both sides.
  EXPECT_EQ(run(empty, no_row, E::binary(E::boolean(true), Op::Or, E::binding("x"))), "Bool(true)");
  EXPECT_EQ(run(empty, no_row, E::binary(E::boolean(false), Op::And, E::binding("x"))), "Bool(false)");
  EXPECT_EQ(run(empty, no_row, E::binary(E::null(), Op::Or, E::boolean(true))), "Bool(true)");
  EXPECT_EQ(run(empty, no_row, E::binary(E::null(), Op::And, E::boolean(true))), "Null");
  EXPECT_EQ(run(empty, no_row, E::binary(E::boolean(false), Op::Or, E::null())), "Null");
  EXPECT_EQ(run(empty, no_row, E::function(Fn::Coalesce, {E::null(), E::integer(1), E::binding("x")})), "Int(1)");
  // With the unknown name first, coalesce has to evaluate it and fails, where the line before
  // stopped at 1 and did not get that far.
  EXPECT_EQ(run(empty, no_row, E::function(Fn::Coalesce, {E::binding("x"), E::integer(1)})), unknown);
  EXPECT_EQ(run(empty, no_row, E::case_of(E::null(), {{E::integer(1), E::string("a")}}, E::string("else"))),
            "String(\"else\")");
  EXPECT_EQ(run(empty, no_row, E::case_of(std::nullopt, {{E::integer(1), E::string("a")}}, std::nullopt)),
            "error: graph row boolean operators require boolean or null operands");
  // Refused for being an aggregate before its argument is looked at; otherwise the message would
  // be about the unknown name.
  EXPECT_EQ(run(empty, no_row, E::aggregate(GraphRowAggregateFunction::Sum, false, E::binding("x"))),
            "error: aggregate expressions require graph pipeline projection execution");

  // Kind checks follow the value: a scalar alias holding a node answers node fields, and the
  // missing-field messages name the alias.
  BindingSchema schema;
  schema.add_slot(BindingSlotKind::Node, "n", "n", false);
  schema.add_slot(BindingSlotKind::Scalar, "s", "s", false);
  BindingRow row(schema.counts());
  bind_node_slot(row.nodes, 0, BindingSlotKind::Node, BoundNode::id_only(4));
  // A scalar slot may hold a node. The field read below goes by the value found there and not by
  // the kind the schema gives the alias.
  bind_scalar_slot(row.scalars, 0, V::node(BoundNode::id_only(5)));
  EXPECT_EQ(run(schema, row, E::node_field("s", GraphRowNodeField::Id)), "UInt(5)");
  // Node 4 is bound by id alone, so its props are missing. The message names the alias, where the
  // evaluator for bound expressions speaks of a bound node.
  EXPECT_EQ(run(schema, row, E::property("n", "k")), "error: graph row node value for n is missing loaded field 'props'");
  EXPECT_EQ(run(schema, row, E::node_field("n", GraphRowNodeField::Key)),
            "error: graph row node value for n is missing loaded field 'key'");
}

}  // namespace
}  // namespace quarvelle

namespace quarvelle {
namespace {

// `m.key` on a scalar alias: the entry of a map value, null for anything else, the same through
// both evaluators.
TEST(GraphRowMapEntry, ReadsTheEntryOfAMapAndNullOtherwise) {
  using E = GraphRowExpr;
  BindingSchema schema;
  // Five nullable scalar slots, numbered 0 to 4 in the order of this list. The bindings below go
  // by these numbers, so list and bindings have to be changed together.
  for (const char* alias : {"m", "i", "z", "l", "n"}) schema.add_slot(BindingSlotKind::Scalar, alias, alias, true);
  BindingRow row(schema.counts());
  ExprMap inner;
  // Placed one map deeper than the other entries, so that an entry read applied to the result of
  // another entry read can be checked.
  inner.insert_or_assign("c", V::string("deep"));
  ExprMap m;
  m.insert_or_assign("a", V::integer(1));
  m.insert_or_assign("b", V::list({V::integer(2)}));
  m.insert_or_assign("in", V::map(std::move(inner)));
  // Slots 0 to 4 get a map, an integer, a null, a list and a node. Only the first has entries; the
  // node is there to show that an entry read on it is Null and does not turn into a property read.
  bind_scalar_slot(row.scalars, 0, V::map(std::move(m)));
  bind_scalar_slot(row.scalars, 1, V::integer(5));
  bind_scalar_slot(row.scalars, 2, V{});
  bind_scalar_slot(row.scalars, 3, V::list({V::integer(1)}));
  bind_scalar_slot(row.scalars, 4, V::node(BoundNode::id_only(3)));
  const GraphParamMap params;
  struct Case {
    E expr;
    std::string expected;
  };
  // A missing key and a value that is not a map both give Null, so neither is an error. An unknown
  // alias still is one: in the first evaluator it comes from binding, in the second from reaching
  // the name, with the same text.
  const std::vector<Case> cases = {
      {E::map_entry(E::binding("m"), "a"), "Int(1)"},
      {E::map_entry(E::binding("m"), "b"), "List([Int(2)])"},
      {E::map_entry(E::map_entry(E::binding("m"), "in"), "c"), "String(\"deep\")"},
      {E::map_entry(E::binding("m"), "A"), "Null"},  // keys are case-sensitive
      {E::map_entry(E::binding("m"), "missing"), "Null"},
      {E::map_entry(E::binding("i"), "a"), "Null"},
      {E::map_entry(E::binding("z"), "a"), "Null"},
      {E::map_entry(E::binding("l"), "a"), "Null"},
      {E::map_entry(E::binding("n"), "a"), "Null"},
      {E::binary(E::map_entry(E::binding("m"), "a"), Op::Add, E::integer(1)), "Int(2)"},
      {E::map_entry(E::binding("nope"), "a"), "error: graph row references unknown binding 'nope'"},
  };
  for (const Case& c : cases) {
    // Made before evaluation and printed with a failure, as these cases have no name of their own.
    const std::string text = graph_row_expr_text(c.expr);
    EXPECT_EQ(outcome([&] {
                return row_value_text(id_form(eval_row_expression(bind_graph_row_expr(c.expr, schema, &params), row.view())));
              }),
              c.expected)
        << text;
    // The second evaluator reads the unbound expression with the same schema, row and parameters.
    // Each case must give the same text on both routes, errors included.
    EXPECT_EQ(outcome([&] {
                return row_value_text(id_form(eval_row_expression_by_alias(c.expr, AliasEvalContext{schema, row.view(), params})));
              }),
              c.expected)
        << text;
  }
  // The entry read has a text form of its own, with the inner expression printed in full, so it
  // cannot be mistaken for a Property, which holds an alias and a key.
  EXPECT_EQ(graph_row_expr_text(E::map_entry(E::binding("m"), "a")), "MapEntry { expr: Binding(\"m\"), key: \"a\" }");
}

}  // namespace
}  // namespace quarvelle
