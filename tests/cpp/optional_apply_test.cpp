// The correlated optional-group runtime over a stub inner plan: left-outer order by first
// appearance of each dependency binding, one inner run for all bindings, null-dependency rows,
// the group's WHERE turning matches into misses, null binding of the introduced slots, the cap.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "graph_row_exec/optional_apply.h"
#include "test_support.h"

namespace quarvelle {
namespace {

using test_support::message_of;

// OPTIONAL (a)-[]->(b): a is node slot 0 (the dependency), b node slot 1 (introduced), with a
// hidden occurrence slot 0 introduced too. The inner plan binds b to each of matches[a].
struct Fixture {
  BindingSchema schema;
  BoundOptionalGroup group;
  std::map<uint64_t, std::vector<uint64_t>> matches;
  int inner_runs = 0;
  uint64_t inner_rows_in = 0;
  int hydrations = 0;
  GraphRowExplainBuilder notes;
  uint64_t cap = 1000;

  explicit Fixture(bool b_nullable = true) {
    schema.add_slot(BindingSlotKind::Node, "a", "a", true);
    schema.add_slot(BindingSlotKind::Node, "b", "b", b_nullable);
    schema.add_slot(BindingSlotKind::HiddenOccurrence, "hidden", std::nullopt, true);
    group.dependency_slots = {{0, BindingSlotKind::Node}};
    group.left_slots = {{0, BindingSlotKind::Node}};
    group.introduced_slots = {{1, BindingSlotKind::Node}, {0, BindingSlotKind::HiddenOccurrence}};
    group.piece_index = 2;
  }

  BindingRow row(std::optional<uint64_t> a) const {
    BindingRow r(schema.counts());
    if (a) {
      bind_node_slot(r.nodes, 0, BindingSlotKind::Node, BoundNode::id_only(*a));
    } else {
      bind_null_slot(r.slots(), schema, 0, BindingSlotKind::Node);
    }
    return r;
  }

  std::vector<BindingRow> run(std::vector<BindingRow> left) {
    OptionalApplyCall call{
        schema, cap,
        [&](std::vector<BindingRow> initial) {
          ++inner_runs;
          inner_rows_in += initial.size();
          std::vector<BindingRow> out;
          for (const BindingRow& r : initial) {
            for (uint64_t b : matches[r.nodes[0].value.id]) {
              BindingRow grown = r;
              bind_node_slot(grown.nodes, 1, BindingSlotKind::Node, BoundNode::id_only(b));
              bind_hidden_occurrence_slot(grown.hidden, 0, BindingSlotKind::HiddenOccurrence,
                                          OccurrenceValue::edge(1000 + b));
              out.push_back(std::move(grown));
            }
          }
          return out;
        },
        [&](std::vector<BindingRow>&, const ProjectionNeedSet&) { ++hydrations; }, &notes, {}, {}};
    return run_optional_group_step(call, group, std::move(left));
  }
};

// "a>b" per row, b as "null" when the group missed; the hidden occurrence must follow b (its
// null is the Null occurrence).
std::vector<std::string> describe(const std::vector<BindingRow>& rows) {
  std::vector<std::string> out;
  for (const BindingRow& r : rows) {
    auto node = [&](size_t i) {
      switch (r.nodes[i].state) {
        case SlotState::Bound: return std::to_string(r.nodes[i].value.id);
        case SlotState::Null: return std::string("null");
        case SlotState::Unbound: return std::string("unbound");
      }
      return std::string();
    };
    const RowHiddenSlot& h = r.hidden[0];
    const bool hidden_ok = r.nodes[1].state == SlotState::Bound
                               ? h.state == SlotState::Bound && h.value.edge_id == 1000 + r.nodes[1].value.id
                               : h.state == SlotState::Bound && h.value.kind == OccurrenceValue::Kind::Null;
    out.push_back(node(0) + ">" + node(1) + (hidden_ok ? "" : "!hidden"));
  }
  return out;
}

TEST(OptionalApply, LeftOuterOrderByFirstAppearanceOfEachBinding) {
  Fixture f;
  f.matches = {{7, {20, 21}}};
  EXPECT_EQ(describe(f.run({f.row(7), f.row(8), f.row(std::nullopt), f.row(7)})),
            (std::vector<std::string>{"7>20", "7>21", "7>20", "7>21", "8>null", "null>null"}));
  EXPECT_EQ(f.inner_runs, 1);
  EXPECT_EQ(f.inner_rows_in, 2u) << "one representative per distinct binding; null rows are not evaluated";
  EXPECT_EQ(f.hydrations, 0) << "no WHERE, nothing to load";
  ASSERT_EQ(f.notes.items.size(), 1u);
  EXPECT_EQ(f.notes.items[0].kind, "OptionalApplyRuntime");
  EXPECT_EQ(f.notes.items[0].detail,
            "piece_index=2; correlated=true; left_rows=4; distinct_dependency_bindings=2; dependency_null_misses=1; "
            "hit_groups=1; missed_groups=2; output_rows=6; left_outer=true; batched_by_dependency_bindings=true; "
            "where_present=false; introduced_slots=b:Node|HiddenOccurrence:0; dependency_slots=a:Node; "
            "left_slots=a:Node");
}

TEST(OptionalApply, NoLeftRowsRunsNothing) {
  Fixture f;
  EXPECT_TRUE(f.run({}).empty());
  EXPECT_EQ(f.inner_runs, 0);
  EXPECT_EQ(f.notes.items.at(0).detail,
            "piece_index=2; left_rows=0; hits=0; misses=0; output_rows=0; skipped_due_to_empty_frontier=true");
}

// Without dependency slots the group runs once from an empty row and every left row takes all
// of its rows, or nulls when it has none.
TEST(OptionalApply, UncorrelatedGroupRunsOnceForAllLeftRows) {
  Fixture f;
  f.group.dependency_slots.clear();
  f.matches = {{0, {20, 21}}};
  EXPECT_EQ(describe(f.run({f.row(7), f.row(8)})), (std::vector<std::string>{"7>20", "7>21", "8>20", "8>21"}));
  EXPECT_EQ(f.inner_runs, 1);
  EXPECT_EQ(f.notes.items.at(0).detail,
            "piece_index=2; correlated=false; left_rows=2; reusable_subplan_rows=2; hit_rows=4; miss_rows=0; "
            "output_rows=4; left_outer=true; full_scan_per_left_row=false; where_present=false; "
            "introduced_slots=b:Node|HiddenOccurrence:0; dependency_slots=none; left_slots=a:Node");
  f.cap = 3;
  EXPECT_EQ(message_of([&] { f.run({f.row(7), f.row(8)}); }),
            "invalid operation: graph row max_intermediate_bindings exceeded configured cap 3");
  f.matches.clear();
  f.notes = {};
  EXPECT_EQ(describe(f.run({f.row(7), f.row(std::nullopt)})), (std::vector<std::string>{"7>null", "null>null"}));
  EXPECT_NE(f.notes.items.at(0).detail.find("hit_rows=0; miss_rows=2; output_rows=2"), std::string::npos);
}

// The group's WHERE runs on the group's rows before the join: a match it rejects (false or
// null) is a miss that keeps the left row with nulls, never a dropped left row.
TEST(OptionalApply, GroupWhereTurnsRejectedMatchesIntoMisses) {
  Fixture f;
  f.matches = {{7, {20, 21}}, {8, {30}}};
  // b.id = 21: group 7 keeps one match, group 8 none.
  f.group.where_ = BoundOptionalWhere{
      BoundGraphRowExpr::of_binary(
          BoundGraphRowExpr::of_node_field({1, BindingSlotKind::Node}, GraphRowNodeField::Id), GraphRowBinaryOp::Eq,
          BoundGraphRowExpr::of_literal(GraphExprValue::integer(21))),
      {}};
  EXPECT_EQ(describe(f.run({f.row(8), f.row(7)})), (std::vector<std::string>{"8>null", "7>21"}));
  EXPECT_EQ(f.hydrations, 1);
  EXPECT_NE(f.notes.items.at(0).detail.find("hit_groups=1; missed_groups=1"), std::string::npos);
  EXPECT_NE(f.notes.items.at(0).detail.find("where_present=true"), std::string::npos);

  f.group.where_->expr = BoundGraphRowExpr::of_literal(GraphExprValue{});  // null drops every match
  EXPECT_EQ(describe(f.run({f.row(7)})), (std::vector<std::string>{"7>null"}));
}

TEST(OptionalApply, MissOnANonNullableSlotFails) {
  Fixture f(/*b_nullable=*/false);
  EXPECT_EQ(message_of([&] { f.run({f.row(9)}); }), "invalid operation: graph row binding 'b' is not nullable");
  EXPECT_TRUE(f.notes.items.empty());
}

// Hits fan out left rows times matches: the cap passes at the output size and fails one below.
TEST(OptionalApply, OutputCapPassesAtItsValue) {
  Fixture f;
  f.matches = {{7, {20, 21}}};
  f.cap = 4;
  EXPECT_EQ(f.run({f.row(7), f.row(7)}).size(), 4u);
  f.cap = 3;
  EXPECT_EQ(message_of([&] { f.run({f.row(7), f.row(7)}); }),
            "invalid operation: graph row max_intermediate_bindings exceeded configured cap 3");
  f.cap = 1;
  EXPECT_EQ(message_of([&] { f.run({f.row(8), f.row(std::nullopt)}); }),
            "invalid operation: graph row max_intermediate_bindings exceeded configured cap 1");
  // The largest cap sizes nothing: the output holds the rows made.
  f.cap = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(describe(f.run({f.row(7), f.row(8)})), (std::vector<std::string>{"7>20", "7>21", "8>null"}));
  f.group.dependency_slots.clear();
  f.matches = {{0, {20}}};  // the uncorrelated group's run from an empty row
  EXPECT_EQ(describe(f.run({f.row(7), f.row(8)})), (std::vector<std::string>{"7>20", "8>20"}));
}

// A binding of one node slot is keyed by its id, any other through its key atoms: both group
// alike, and a dependency slot never bound fails as the key of such a row fails.
TEST(OptionalApply, KeysOfOneSlotAndOfSeveralGroupAlike) {
  Fixture f;
  f.matches = {{7, {20}}, {8, {21}}};
  EXPECT_EQ(describe(f.run({f.row(7), f.row(8), f.row(7), f.row(9)})),
            (std::vector<std::string>{"7>20", "7>20", "8>21", "9>null"}));
  f.schema.add_slot(BindingSlotKind::Scalar, "c", "c", true);
  f.group.dependency_slots.push_back({0, BindingSlotKind::Scalar});
  const auto with_scalar = [&](uint64_t a, int64_t c) {
    BindingRow r = f.row(a);
    r.scalars.resize(1);
    r.scalars[0].state = SlotState::Bound;
    r.scalars[0].value = GraphExprValue::integer(c);
    return r;
  };
  EXPECT_EQ(describe(f.run({with_scalar(7, 1), with_scalar(8, 1), with_scalar(7, 2), with_scalar(7, 1)})),
            (std::vector<std::string>{"7>20", "7>20", "8>21", "7>20"}));
  f.group.dependency_slots.pop_back();
  BindingRow unbound(f.schema.counts());
  EXPECT_EQ(message_of([&] { f.run({f.row(7), unbound}); }),
            "invalid operation: graph row binding 'a' is unbound in final logical row key");
}

TEST(OptionalApply, SlotCopyAndDescription) {
  Fixture f;
  EXPECT_EQ(describe_piece_slots(f.schema, {}), "none");
  EXPECT_EQ(describe_piece_slots(f.schema, std::vector<BindingSlot>{{1, BindingSlotKind::Node}, {3, BindingSlotKind::Edge}}),
            "b:Node|Edge:3");
  BindingRow into = f.row(1);
  BindingRow from = f.row(2);
  bind_node_slot(from.nodes, 1, BindingSlotKind::Node, BoundNode::id_only(5));
  const std::vector<BindingSlot> slots{{1, BindingSlotKind::Node}, {4, BindingSlotKind::Path}};
  EXPECT_EQ(message_of([&] { apply_optional_group_rows(into, from, slots); }),
            "invalid operation: graph row path slot 4 is out of bounds");
  EXPECT_EQ(into.nodes[1].value.id, 5u) << "slots copied before the failure stay copied";
  EXPECT_EQ(into.nodes[0].value.id, 1u);
}

}  // namespace
}  // namespace quarvelle
