// Pipeline execution's pure parts: aggregate states, canonical key bytes, scalar binding, the
// statistics merge, paging resolution, and the bounded row order against a full sort.
#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/bounds.h"
#include "core/engine_error.h"
#include "graph_row/sort_atom.h"
#include "pipeline_exec/aggregates.h"
#include "pipeline_exec/pipeline_run.h"
#include "pipeline_exec/pipeline_values.h"

namespace quarvelle {
namespace {

using F = GraphRowAggregateFunction;
using V = GraphExprValue;

// Runs f and returns the what() text of the EngineError it throws, or an empty string when it
// returns normally. Comparing the result with an expected message therefore also fails when
// nothing was thrown. An exception of another type is not caught here and fails the test by
// itself. The text carries the kind as a prefix, such as "invalid operation: " or "invalid cursor:
// ".
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const EngineError& e) {
    return e.what();
  }
  return "";
}

// Takes one aggregate through its whole life: init, one step per value in the given order, then
// finalize. The order matters for ties, where the earlier value is kept. In limits the first
// number is max_groups, which bounds the DISTINCT values, and the second is max_collect_items, as
// the messages in the Refusals test show.
V run_aggregate(F fn, std::vector<V> values, bool distinct = false, AggregateLimits limits = {100, 100}) {
  AggregateState s = init_aggregate_state(fn, distinct);
  for (V& v : values) aggregate_step(s, std::move(v), false, limits);
  AggregateCounters counters;
  return finalize_aggregate(s, counters);
}

TEST(PipelineAggregates, ResultsKeepTheirKinds) {
  // With no input each function has its own answer: count gives an unsigned 0, sum gives null and
  // collect gives an empty list. An average over a single null is null as well, so a null does not
  // count as a value to divide by.
  EXPECT_EQ(run_aggregate(F::Count, {}).as_uint(), 0u);
  EXPECT_TRUE(run_aggregate(F::Sum, {}).is_null());
  EXPECT_TRUE(run_aggregate(F::Avg, {V{}}).is_null());
  EXPECT_TRUE(run_aggregate(F::Collect, {}).as_list().empty());
  // Signed and unsigned integers add up to a signed 3. One float among the inputs turns the sum
  // into a float, and an average is a float even when the inputs are integers.
  EXPECT_EQ(run_aggregate(F::Sum, {V::integer(1), V::uinteger(2)}).as_int(), 3);
  EXPECT_EQ(run_aggregate(F::Sum, {V::integer(1), V::floating(0.5)}).as_float(), 1.5);
  EXPECT_EQ(run_aggregate(F::Avg, {V::integer(1), V::integer(2)}).as_float(), 1.5);
  // The numbers are compared by value across kinds, so UInt 2 wins over Float 2.5 and Int 3, and
  // the result keeps the winner's own kind.
  const V lo = run_aggregate(F::Min, {V::integer(3), V::floating(2.5), V::uinteger(2)});
  EXPECT_EQ(lo.kind(), ExprKind::UInt);
  // Equal values keep the earlier one.
  EXPECT_EQ(run_aggregate(F::Min, {V::integer(1), V::floating(1.0)}).kind(), ExprKind::Int);
  // Strings compare lexicographically and not by length: "ab" < "b" < "bb".
  EXPECT_EQ(run_aggregate(F::Max, {V::string("b"), V::string("ab"), V::string("bb")}).as_string(), "bb");
  // sum(DISTINCT) over 1, 1.0, 2: one canonical 1.
  EXPECT_EQ(run_aggregate(F::Sum, {V::integer(1), V::floating(1.0), V::integer(2)}, true).as_int(), 3);
  // The exact order across kinds near 2^63.
  const int64_t big = std::numeric_limits<int64_t>::max();
  // 2^63 - 1 and 2^63 become the same double. A comparison through floats would see a tie and keep
  // the earlier Int, so getting UInt back proves that the integers are compared exactly.
  EXPECT_EQ(run_aggregate(F::Max, {V::integer(big), V::uinteger(uint64_t{1} << 63)}).kind(), ExprKind::UInt);
}

TEST(PipelineAggregates, Refusals) {
  const int64_t big = std::numeric_limits<int64_t>::max();
  // Same defaults as run_aggregate. The returned text is empty if the aggregate unexpectedly
  // succeeds, which then fails the comparison with the message.
  const auto fails = [](F fn, std::vector<V> values, bool distinct = false, AggregateLimits limits = {100, 100}) {
    return message_of([&] { run_aggregate(fn, std::move(values), distinct, limits); });
  };
  EXPECT_EQ(fails(F::Sum, {V::integer(big), V::integer(1)}), "invalid operation: graph pipeline sum overflow");
  // 2^63 is one more than the largest int64, so a sum of this single value already has no signed
  // result.
  EXPECT_EQ(fails(F::Sum, {V::uinteger(uint64_t{1} << 63)}),
            "invalid operation: graph pipeline sum unsigned value does not fit signed output");
  // 2^60 + 1 needs 61 significant bits and a double holds 53. The average refuses the value where
  // a conversion would silently round it.
  EXPECT_EQ(fails(F::Avg, {V::uinteger((uint64_t{1} << 60) + 1)}),
            "invalid operation: graph pipeline aggregate unsigned input cannot represent unsigned integer value "
            "exactly as float");
  // Each input is finite, but 2e308 is above the largest double, about 1.8e308, so the running sum
  // becomes infinite.
  EXPECT_EQ(fails(F::Sum, {V::integer(1), V::floating(1e308), V::floating(1e308)}),
            "invalid operation: graph pipeline aggregate sum result must be finite");
  EXPECT_EQ(fails(F::Avg, {V::floating(1e308), V::floating(1e308)}),
            "invalid operation: graph pipeline aggregate avg result must be finite");
  // Three non-null items stand against a cap of 2, so the refusal is due whether or not the null
  // takes up a place.
  EXPECT_EQ(fails(F::Collect, {V::integer(1), V{}, V::integer(2), V::integer(3)}, false, {100, 2}),
            "invalid operation: graph pipeline collect exceeded max_collect_items 2");
  // The set of seen values is what max_groups bounds here: the first value fits into the limit of
  // 1 and the second distinct one does not.
  EXPECT_EQ(fails(F::Count, {V::integer(1), V::integer(2)}, true, {1, 100}),
            "invalid operation: graph pipeline aggregate DISTINCT exceeded max_groups 1");
  // DISTINCT recognizes repeats by canonical key, and NaN has none, so even a count fails on it.
  EXPECT_EQ(fails(F::Count, {V::floating(std::numeric_limits<double>::quiet_NaN())}, true),
            "invalid operation: graph pipeline non-finite floats are not valid in canonical keys");
  // The counter is set by hand to its largest value, since no test could reach it by stepping. The
  // next counted value has to fail instead of wrapping to 0.
  AggregateState count = init_aggregate_state(F::Count, false);
  count.count = kMaxU64;
  EXPECT_EQ(message_of([&] { aggregate_step(count, V::integer(1), false, {1, 1}); }),
            "invalid operation: graph pipeline count overflow");
}

// A number's key is written straight from the value: its bytes are those of the range key of the
// same stored number (the general encoding), for every kind and edge of the number line.
TEST(PipelineValues, NumericCanonicalKeysAreTheRangeKeys) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Each pair holds a value and the stored number whose range key it must share. UInt 7 and Float
  // 7.0 both pair with Int 7, and -0.0 pairs with Int 0. 2^53 + 1 has no exact double, so it must
  // be encoded from the integer. 18446744073709551616.0 is 2^64, one past the largest uint64.
  const std::vector<std::pair<V, PropValue>> cases = {
      {V::integer(0), PropValue::integer(0)},
      {V::floating(-0.0), PropValue::integer(0)},
      {V::floating(0.0), PropValue::floating(0.0)},
      {V::integer(-1), PropValue::integer(-1)},
      {V::integer(std::numeric_limits<int64_t>::min()), PropValue::integer(std::numeric_limits<int64_t>::min())},
      {V::uinteger(std::numeric_limits<uint64_t>::max()), PropValue::uinteger(std::numeric_limits<uint64_t>::max())},
      {V::uinteger(7), PropValue::integer(7)},
      {V::floating(7.0), PropValue::integer(7)},
      {V::floating(-2.5), PropValue::floating(-2.5)},
      {V::floating(1e300), PropValue::floating(1e300)},
      {V::floating(-4.9e-324), PropValue::floating(-4.9e-324)},
      {V::floating(18446744073709551616.0), PropValue::floating(18446744073709551616.0)},
      {V::integer((int64_t{1} << 53) + 1), PropValue::integer((int64_t{1} << 53) + 1)},
  };
  for (const auto& [value, stored] : cases) {
    std::vector<V> one;
    one.push_back(clone_row_value(value));
    // The expected bytes start with the number of values as four big-endian bytes, here 1,
    // followed by the atom's kind byte. The range key's bytes come after that.
    std::vector<uint8_t> want{0, 0, 0, 1, static_cast<uint8_t>(SortAtomKind::Numeric)};
    const NumericRangeSortKey key = *encode_numeric_range_key(stored);
    want.insert(want.end(), key.bytes.begin(), key.bytes.end());
    EXPECT_EQ(encode_canonical_key_bytes(one), want) << prop_value_debug(stored);
    // Inside a list the number is the same atom, written through the atom.
    std::vector<V> listed;
    ExprList items;
    items.push_back(clone_row_value(value));
    listed.push_back(V::list(std::move(items)));
    const std::vector<uint8_t> in_list = encode_canonical_key_bytes(listed);
    // The search leaves out the first four bytes of want, because they count the values of the row
    // and the list has its own framing. What must appear unchanged is the kind byte with the key.
    EXPECT_TRUE(std::search(in_list.begin(), in_list.end(), want.begin() + 4, want.end()) != in_list.end());
  }
  // Int 1 as golden bytes: positive, exponent 0 biased, the fraction's top bit.
  std::vector<V> one;
  one.push_back(V::integer(1));
  std::vector<uint8_t> golden{0, 0, 0, 1, 2, 2, 0x80, 0, 0, 0, 0x80};
  // The key has a fixed width, so the golden bytes are filled up with zeros to 4 count bytes, 1
  // kind byte and the full key size.
  golden.resize(4 + 1 + kNumericRangeSortKeySize, 0);
  EXPECT_EQ(encode_canonical_key_bytes(one), golden);
  for (const double d : {std::numeric_limits<double>::quiet_NaN(), kInf, -kInf}) {
    std::vector<V> bad;
    bad.push_back(V::floating(d));
    EXPECT_EQ(message_of([&] { (void)encode_canonical_key_bytes(bad); }),
              "invalid operation: graph pipeline non-finite floats are not valid in canonical keys");
  }
}

TEST(PipelineValues, CanonicalKeyBytes) {
  // A key without values is still its four-byte count, so it differs from the key of one null,
  // which adds a single 0 byte.
  EXPECT_EQ(encode_canonical_key_bytes({}), (std::vector<uint8_t>{0, 0, 0, 0}));
  std::vector<V> one_null(1);
  EXPECT_EQ(encode_canonical_key_bytes(one_null), (std::vector<uint8_t>{0, 0, 0, 1, 0}));
  std::vector<V> ints;
  ints.push_back(V::integer(3));
  std::vector<V> floats;
  floats.push_back(V::floating(3.0));
  // Int 3 and Float 3.0 share their bytes, which is how DISTINCT comes to treat them as one value.
  EXPECT_EQ(encode_canonical_key_bytes(ints), encode_canonical_key_bytes(floats));
  std::vector<V> text;
  text.push_back(V::string("ab"));
  // A string is written as its kind byte 3, its length in four bytes, here 2, and then its
  // characters.
  EXPECT_EQ(encode_canonical_key_bytes(text), (std::vector<uint8_t>{0, 0, 0, 1, 3, 0, 0, 0, 2, 'a', 'b'}));
  // Group keys: Int 1, UInt 1 and Float 1.0 are one key; the key order is the row order.
  std::string a, b, c;
  append_canonical_key_value(a, V::integer(1));
  append_canonical_key_value(b, V::uinteger(1));
  append_canonical_key_value(c, V::floating(1.0));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  std::string null_key, two;
  append_canonical_key_value(null_key, V{});
  append_canonical_key_value(two, V::integer(2));
  // The order here is 1 < 2 < null. In the bytes of encode_canonical_key_bytes a null begins with
  // 0 and a number with 2, which would put the null first, so the two encodings cannot stand in
  // for each other where order matters.
  EXPECT_LT(a, two);
  EXPECT_LT(two, null_key);
}

TEST(PipelineValues, ScalarBinding) {
  // The row has one scalar slot and nothing else, so scalar slot 1 below is already out of bounds.
  BindingRow row(SlotCounts{0, 0, 0, 1, 0});
  bind_scalar_value(row, 0, BindingSlotKind::Scalar, V::integer(5));
  // Binding the same value again is accepted. UInt 5 over Int 5 is a conflict although the numbers
  // are equal, so this comparison is stricter than the canonical keys.
  bind_scalar_value(row, 0, BindingSlotKind::Scalar, V::integer(5));
  EXPECT_EQ(message_of([&] { bind_scalar_value(row, 0, BindingSlotKind::Scalar, V::uinteger(5)); }),
            "invalid operation: graph row conflicting scalar binding");
  EXPECT_EQ(message_of([&] { bind_scalar_value(row, 1, BindingSlotKind::Scalar, V::integer(5)); }),
            "invalid operation: graph row scalar slot 1 is out of bounds");
  EXPECT_EQ(message_of([&] { bind_scalar_value(row, 0, BindingSlotKind::Node, V::integer(5)); }),
            "invalid operation: graph row binding slot has kind Node, expected Scalar");
  BindingSchema schema;
  assign_binding_slot(schema, "n", BindingSlotKind::Node, true);
  BindingRow nodes(schema.counts());
  EXPECT_EQ(message_of([&] { bind_pipeline_value(schema, nodes, 0, BindingSlotKind::Node, V::string("x")); }),
            "invalid operation: graph pipeline cannot bind value to Node slot");
  // A Node slot refuses a string but takes a null, which is recorded in the slot's state.
  bind_pipeline_value(schema, nodes, 0, BindingSlotKind::Node, V{});
  EXPECT_EQ(nodes.nodes[0].state, SlotState::Null);
}

TEST(PipelineRecords, MergeSaturatesAndKeepsTheTargetsRows) {
  GraphPipelineStats into;
  // Adding the other side's 2 would wrap this counter to 0, so the merge has to stop at kMaxU64.
  into.union_branches = kMaxU64 - 1;
  into.intermediate_rows = 10;
  into.rows_after_filter = 3;
  GraphPipelineStats other;
  other.union_branches = 2;
  other.intermediate_rows = 4;
  other.rows_after_filter = 9;
  other.warnings = {"w"};
  merge_pipeline_stats(into, other);
  EXPECT_EQ(into.union_branches, kMaxU64);
  // The target's row counts stay as they are. 10 against 4 rules out a sum and a minimum, and 3
  // against 9 rules out a maximum.
  EXPECT_EQ(into.intermediate_rows, 10u);
  EXPECT_EQ(into.rows_after_filter, 3u);
  EXPECT_EQ(into.warnings, std::vector<std::string>{"w"});
}

TEST(PipelinePaging, CursorResolution) {
  GraphPipelineCursor cursor;
  cursor.effective_at_epoch = 50;
  cursor.original_skip = 4;
  cursor.rows_emitted_after_skip = 7;
  // The arguments after the cursor are the requested skip, the requested epoch, max_skip and the
  // epoch used when nothing else names one. A skip of 0 does not conflict with the cursor's 4, and
  // the cursor's own skip is what comes back.
  const PipelinePageState s = check_pipeline_cursor_paging(cursor, 0, 50, 10, 999);
  EXPECT_EQ(s.effective_at_epoch, 50);
  EXPECT_EQ(s.skip, 4u);
  EXPECT_EQ(s.rows_emitted_after_skip, 7u);
  EXPECT_EQ(check_pipeline_cursor_paging(std::nullopt, 2, std::nullopt, 10, 999).effective_at_epoch, 999);
  EXPECT_EQ(message_of([&] { check_pipeline_cursor_paging(cursor, 0, 51, 10, 0); }),
            "invalid cursor: explicit at_epoch 51 does not match cursor epoch 50");
  EXPECT_EQ(message_of([&] { check_pipeline_cursor_paging(cursor, 3, std::nullopt, 10, 0); }),
            "invalid cursor: cursor page skip 3 does not match original skip 4");
  // Restating the original skip 4 is allowed, but the cursor's skip is still held to max_skip,
  // which is 3 here.
  EXPECT_EQ(message_of([&] { check_pipeline_cursor_paging(cursor, 4, std::nullopt, 3, 0); }),
            "invalid operation: graph pipeline cursor original skip 4 exceeds max_skip 3");
}

// The bounded order is the prefix of the full order, and resuming after any row's position
// continues with the next row: no row repeats or goes missing across pages.
TEST(PipelinePaging, BoundedOrderIsAPrefixOfTheFullOrder) {
  BindingSchema schema;
  const BindingSlot x = assign_binding_slot(schema, "x", BindingSlotKind::Scalar, true);
  const BindingSlot y = assign_binding_slot(schema, "y", BindingSlotKind::Scalar, true);
  // A fixed seed gives the same rows on every run, so a failure can be repeated.
  std::mt19937_64 rng(20261219);
  std::vector<BindingRow> rows;
  for (int i = 0; i < 300; ++i) {
    BindingRow r(schema.counts());
    const int pick = static_cast<int>(rng() % 5);
    // x takes few values, so ties are plentiful: null, halves from 0 to 3, or integers from 0 to
    // 6. Float 1.0 and Int 1 also meet as equals. y ranges over 0 to 999 and separates most ties.
    V xv = pick == 0 ? V{} : pick == 1 ? V::floating(static_cast<double>(rng() % 7) / 2) : V::integer(rng() % 7);
    bind_scalar_slot(r.scalars, x.slot_index, std::move(xv));
    bind_scalar_slot(r.scalars, y.slot_index, V::integer(static_cast<int64_t>(rng() % 1000)));
    rows.push_back(std::move(r));
  }
  BoundGraphRowExpr by_x;
  by_x.kind = BoundGraphRowExpr::Kind::Binding;
  by_x.slot = x;
  const std::vector<BoundOrderItem> items{{by_x, true}};
  const std::vector<uint8_t> directions = order_directions(items);
  uint64_t kept = 0;
  // The largest possible bound cuts nothing off, so this is the reference order for the checks
  // below.
  const std::vector<uint32_t> full = order_rows_bounded(rows, items, schema.entries(), std::nullopt, kMaxU64, kept);
  ASSERT_EQ(full.size(), rows.size());
  // The bounds cover an empty result, a small prefix, one less than the row count, the exact count
  // and more than there are rows.
  for (const uint64_t bound : {0u, 1u, 17u, 299u, 300u, 1000u}) {
    const std::vector<uint32_t> part = order_rows_bounded(rows, items, schema.entries(), std::nullopt, bound, kept);
    ASSERT_EQ(part.size(), std::min<uint64_t>(bound, rows.size()));
    EXPECT_TRUE(std::equal(part.begin(), part.end(), full.begin()));
  }
  for (size_t at = 0; at < full.size(); at += 37) {
    const RowView v = rows[full[at]].view();
    std::string resume;
    // The resume position is the order keys followed by the logical row key, written with the sort
    // directions. The row key is needed because many rows share the same x.
    sort_bytes::append_row(resume, eval_order_keys(items, v), build_logical_row_key(v, schema.entries()), directions);
    const std::vector<uint32_t> next = order_rows_bounded(rows, items, schema.entries(), resume, 5, kept);
    // Rows equal in every slot share their position; the next row is the first one after them.
    size_t expect = at + 1;
    std::string key_at, key_next;
    append_order_sort_bytes(key_at, items, v);
    append_logical_row_sort_bytes(key_at, v, schema.entries());
    // Steps over the rows whose position bytes equal those of the row at hand. Resuming goes past
    // all of them at once, so expecting simply at + 1 would fail on duplicates.
    while (expect < full.size()) {
      key_next.clear();
      const RowView w = rows[full[expect]].view();
      append_order_sort_bytes(key_next, items, w);
      append_logical_row_sort_bytes(key_next, w, schema.entries());
      if (key_next != key_at) break;
      ++expect;
    }
    // kept counts the rows that lie after the resume position, not the at most 5 that are
    // returned.
    EXPECT_EQ(kept, full.size() - expect);
    if (expect < full.size()) {
      ASSERT_FALSE(next.empty());
      EXPECT_EQ(next[0], full[expect]);
    }
  }
}

}  // namespace
}  // namespace quarvelle
