// RETURN after a GQL mutation against a real database in a temporary directory: statements are
// parsed, validated and lowered, their input rows built by hand (as the read prefix would bind
// them), executed, the RETURN rows chosen before the commit and projected from the committed
// view after it. Also the static checks, SKIP and LIMIT, the order of keys, the element fetch,
// the identity collector and the DISTINCT keys on their own.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/overloaded.h"
#include "engine/database_facade.h"
#include "gql/parser.h"
#include "gql_mutation/mutation_exec.h"
#include "gql_mutation/mutation_return.h"
#include "gql_mutation/mutation_return_parts.h"
#include "test_support.h"
#include "txn/write_txn.h"

namespace quarvelle {
namespace {

using test_support::invalid_operation_of;
using test_support::TempDir;

// Handed to the executor as its `now` in run(), so what execution sees as the current time does
// not change between test runs.
constexpr int64_t kNow = 1'700'000'000'000;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Stands in for the evaluation of a literal. Strings are copied out of the parsed literal's view,
// so the row value owns its text.
GraphRowValue return_literal_value(const GqlExpr& e) {
  if (const auto* l = std::get_if<GqlExpr::Literal>(&e.node)) {
    return std::visit(Overloaded{
                          [](GqlLiteral::Null) { return GraphRowValue(); },
                          [](bool b) { return GraphRowValue::boolean(b); },
                          [](int64_t i) { return GraphRowValue::integer(i); },
                          [](double d) { return GraphRowValue::floating(d); },
                          [](std::string_view s) { return GraphRowValue::string(std::string(s)); },
                      },
                      l->value.value);
  }
  // This is not an EngineError, so error_of does not catch it. A test that forgets to supply a
  // value fails outright instead of comparing this text with an expected engine message.
  throw std::runtime_error("the tests give only literal operation values");
}

// Runs the real parser, validator and lowering, and replaces only the lowering services.
// Parameters go to both validation and lowering, so a test that uses $name has to pass the same
// map here and to the later RETURN calls.
GqlMutationPlan plan_of(const std::string& text, const GqlParamMap& params = {}) {
  GqlMutationLoweringServices s;
  // The lowered form may be null for every expression because row_of takes its values from each
  // column's source expression. The read target is empty for the same reason: rows are built by
  // hand and no read query runs.
  s.lower_expression = [](const GqlExpr&, const GqlAliasKindMap&) { return GraphRowExpr::null(); };
  s.lower_read = [](GqlReadAnalysis, const GqlParamMap&, uint64_t) { return MutationReadTarget{GraphRowQuery{}, {}, nullptr}; };
  return lower_gql_mutation(validate_gql_mutation(parse_gql(text, {}), params), params, {}, s);
}

using NodeBindings = AliasIdMap;

// The value the read prefix would deliver for a non-literal operation expression of a row.
using RowValues = std::function<GraphRowValue(size_t row, const MutationExpressionColumn& column)>;

// Builds one input row for the executor. `index` is the row's position in the statement's input
// and is passed on to `supplied`, so that a test can give each row a different value for the same
// expression.
MutationRow row_of(const GqlMutationPlan& plan, NodeBindings nodes = {}, NodeBindings edges = {},
                   size_t index = 0, const RowValues& supplied = {}) {
  MutationRow row;
  row.node_bindings = std::move(nodes);
  row.edge_bindings = std::move(edges);
  // Slots are addressed by column index, so the vector takes its full size first.
  // Runtime-evaluated columns are skipped below and keep a default value in their slot.
  row.values.resize(plan.expression_columns.size());
  for (const MutationExpressionColumn& c : plan.expression_columns) {
    if (c.runtime_evaluated()) continue;
    const bool literal = std::holds_alternative<GqlExpr::Literal>(c.source.node);
    // A literal is taken from the statement even when `supplied` is set. For other expressions
    // `supplied` decides, and without it return_literal_value throws.
    row.values[c.index] = literal || !supplied ? return_literal_value(c.source) : supplied(index, c);
  }
  return row;
}

// "Kind[/Code]: message" of the error `f` throws, or "ok".
template <class F>
std::string error_of(F&& f) {
  // Only EngineError is turned into text; any other exception escapes and fails the test. Errors
  // without a semantic code read "InvalidOperation: ...", those with one read
  // "GqlSemantic/InvalidReturnExpression: ...".
  try {
    f();
  } catch (const EngineError& e) {
    std::string kind(engine_error_kind_name(e.kind()));
    if (e.semantic_code()) kind += fmt::format("/{}", gql_semantic_code_name(*e.semantic_code()));
    return fmt::format("{}: {}", kind, e.message());
  }
  return "ok";
}

// Two rows of two columns become "a, b | c, d", and no rows give the empty string. Integers,
// strings and the other kinds stay apart because gql_value_debug writes the kind with the value,
// as in Int(1).
std::string values_text(const std::vector<std::vector<GqlValue>>& rows) {
  std::string out;
  for (const auto& row : rows) {
    if (!out.empty()) out += " | ";
    for (size_t i = 0; i < row.size(); ++i) out += (i ? ", " : "") + gql_value_debug(row[i]);
  }
  return out;
}

// run() leaves the plan, execution, selection and commit result of the last statement in the
// members below, where tests inspect them or project again. The next run() overwrites them, so
// they must be read before it.
class MutationReturnDb : public ::testing::Test {
 protected:
  void SetUp() override {
    DbOptions o;
    o.wal_sync_mode = WalSyncMode::immediate();
    db = open_database(dir.path() / "db", o, txn_write_plan_services());
  }
  // The database handle is released here, while the temporary directory it lives in still exists.
  void TearDown() override { db.release(); }

  using Props = std::vector<std::pair<std::string, PropValue>>;

  // Creates one node per entry of `props` in a single transaction and returns the ids in the same
  // order. Keys are k0, k1 and so on, which the ordering tests use to recognise rows. A second
  // call with the same label would name the same keys again.
  std::vector<uint64_t> seed_nodes(const std::vector<Props>& props, const std::string& label = "P") {
    WriteTxnCore t = begin_txn(db);
    std::vector<TxnOp> ops;
    for (size_t i = 0; i < props.size(); ++i) {
      TxnUpsertNode n;
      n.labels = {label};
      n.key = fmt::format("k{}", i);
      for (const auto& [k, v] : props[i]) n.props.insert_or_assign(k, v);
      n.alias = fmt::format("n{}", i);
      ops.push_back(std::move(n));
    }
    stage_txn_batch(t, std::move(ops));
    const TxnCommitResult r = commit_txn(t);
    std::vector<uint64_t> ids(props.size());
    // The index is read back from the alias, so "n12" fills ids[12]. The result therefore does not
    // depend on the order in which the commit lists the aliases.
    for (const auto& [alias, id] : r.node_aliases) ids[std::stoul(alias.substr(1))] = id;
    return ids;
  }

  uint64_t seed_edge(uint64_t from, uint64_t to) {
    WriteTxnCore t = begin_txn(db);
    TxnUpsertEdge e;
    e.from = TxnNodeRef::of_id(from);
    e.to = TxnNodeRef::of_id(to);
    e.label = "R";
    e.alias = "e";
    stage_txn_batch(t, {std::move(e)});
    // The batch holds a single edge, so its id is the first entry; at() throws if the commit
    // returned none.
    return commit_txn(t).edge_aliases.at(0).second;
  }

  // Opens a transaction just to look at its begin view and drops it uncommitted. Comparing the
  // number before and after a statement shows whether a commit became visible.
  uint64_t visible_seq() { return begin_txn(db).begin_view->visible_seq; }

  // The statement executor's sequence around the RETURN steps; throws what fails before the
  // commit, and leaves a failure after it in the result.
  MutationReturnRows run(const std::string& text, std::vector<NodeBindings> node_rows = {{}},
                         MutationReturnOptions options = {}, std::vector<NodeBindings> edge_rows = {},
                         const RowValues& supplied = {}) {
    // Kept in a member because the projection after the commit reads the plan again, and so do
    // tests that call hydrate_mutation_return themselves.
    plan = plan_of(text, params);
    // Runs before the transaction begins, so a RETURN that fails the static checks leaves nothing
    // to undo. The tail is empty for a statement without RETURN and is passed on in that state.
    std::optional<MutationReturnTail> tail = prevalidate_mutation_return(plan, params, options);
    std::vector<MutationRow> rows;
    for (size_t i = 0; i < node_rows.size(); ++i) {
      // edge_rows may be shorter than node_rows; the remaining rows get no edge bindings.
      rows.push_back(row_of(plan, node_rows[i], i < edge_rows.size() ? edge_rows[i] : NodeBindings{}, i, supplied));
    }
    WriteTxnCore t = begin_txn(db);
    MutationExecOptions exec;
    exec.now = kNow;
    // Execution and the row selection below read the same begin view, so both see the stored
    // elements as they were before this statement.
    execution = execute_gql_mutation(plan, params, std::move(rows), *t.begin_view, exec);
    // Ordering, SKIP, LIMIT, DISTINCT and the caps are settled here, before anything is staged. An
    // exception from this call leaves run() with nothing committed. The tail is moved in and
    // cannot be used afterwards.
    selection = project_mutation_return(plan, std::move(tail), params, options, execution, *t.begin_view);
    // Must come before the commit: it adds the stored nodes and edges that RETURN read to the read
    // set of the transaction.
    if (selection) txn_add_read_set(t, selection->read_set.node_ids, selection->read_set.edge_ids);
    // Staging works on a copy. `execution` stays as the selection saw it, and the projection after
    // the commit and the tests still need it.
    MutationExecution staged = execution;
    stage_gql_mutation(t, staged, exec.max_mutation_ops);
    if (selection && selection->needs_committed_view()) {
      // The commit and the view that shows its writes come from one call. The view is held in this
      // scope so that it outlives the projection that reads through the raw pointer.
      auto [result, view] = commit_txn_with_read_view(t);
      commit = result;
      return hydrate_mutation_return(plan, params, execution, commit, selection, view.get(), options);
    }
    // With no RETURN, or with no selected row that needs stored data, a plain commit is enough and
    // the projection gets a null view.
    commit = commit_txn(t);
    return hydrate_mutation_return(plan, params, execution, commit, selection, nullptr, options);
  }

  std::string rows_of(const std::string& text, std::vector<NodeBindings> node_rows = {{}},
                      MutationReturnOptions options = {}) {
    const MutationReturnRows r = run(text, std::move(node_rows), options);
    // The prefix keeps a projection that failed after the commit from passing for an empty result,
    // which is the empty string.
    if (r.failed_after_commit) return "failed after commit: " + r.failed_after_commit->message();
    return values_text(r.rows);
  }

  // Declared before `db`, so it is destroyed after it.
  TempDir dir;
  DatabaseHandle db;
  GqlParamMap params{{"s", PropValue::integer(5)}, {"big", PropValue::uinteger(uint64_t{1} << 63)}};
  GqlMutationPlan plan;
  MutationExecution execution;
  std::optional<MutationReturnSelection> selection;
  TxnCommitResult commit;
};

// --- Prevalidation, SKIP and LIMIT ---

struct TailCase {
  std::string text;
  std::string expected;  // "ok" or the error
};
// GoogleTest calls this when it prints a parameter, so a failing case shows its statement rather
// than the bytes of the struct.
void PrintTo(const TailCase& c, std::ostream* os) { *os << c.text; }

class MutationReturnTailChecks : public testing::TestWithParam<TailCase> {};

TEST_P(MutationReturnTailChecks, RefusesBeforeTheTransaction) {
  const GqlParamMap params{{"s", PropValue::integer(5)}, {"neg", PropValue::integer(-1)}};
  MutationReturnOptions options;
  options.max_skip = 10;
  // plan_of runs inside the lambda, so an error from parsing, validation or lowering is compared
  // with the expected text just like one from the RETURN checks. No database is involved.
  EXPECT_EQ(error_of([&] { prevalidate_mutation_return(plan_of(GetParam().text, params), params, options); }),
            GetParam().expected);
}

// Used for two moments of refusal: the static check, when the form of the expression already rules
// it out (ORDER BY n), and the building of a key from a value at run time, as with NaN.
constexpr const char* kOrderMessage =
    "GqlSemantic/InvalidReturnExpression: ORDER BY keys must be null or supported graph-row order atoms; lists, "
    "maps, and non-finite floats are not orderable";
// Ids and timestamps of a created element exist only once the commit has assigned them. They can
// be returned as plain columns, filled in afterwards, but an expression such as id(n) + 1 would
// need them earlier.
constexpr const char* kMetadata =
    "GqlSemantic/InvalidReturnExpression: commit-assigned created alias metadata cannot be used inside rich "
    "mutation RETURN expressions";

// Several cases differ in one detail. id(n) + 1 is refused for a created n and accepted for a
// matched one, whose id is known. ORDER BY r.to fails as an order key, while r.to + 0 fails as
// metadata inside an expression. labels(n) is a list and cannot order, but size(labels(n)) is a
// number. SKIP 2.0 is refused although its value is whole. SKIP k follows the alias, so it passes
// for 5 AS k and fails for n.x AS k. SKIP 10 equals max_skip and passes; 11 does not.
const TailCase kTailCases[] = {
    {"CREATE (n:L {key: 'a'}) RETURN id(n), n.created_at", "ok"},
    {"CREATE (n:L {key: 'a'}) RETURN id(n) + 1", kMetadata},
    {"CREATE (n:L {key: 'a'}) RETURN {x: n.id}", kMetadata},
    {"MATCH (n:L) SET n.x = 1 RETURN id(n) + 1", "ok"},
    {"CREATE (a:L {key: 'a'})-[r:T]->(b:L {key: 'b'}) RETURN r.from ORDER BY r.to", kOrderMessage},
    {"CREATE (a:L {key: 'a'})-[r:T]->(b:L {key: 'b'}) RETURN r.from ORDER BY r.to + 0", kMetadata},
    {"MATCH (n:L) SET n.x = 1 RETURN n.x ORDER BY n", kOrderMessage},
    {"MATCH (n:L) SET n.x = 1 RETURN n.x ORDER BY labels(n)", kOrderMessage},
    {"MATCH (n:L) SET n.x = 1 RETURN n.x ORDER BY [1, 2]", kOrderMessage},
    {"MATCH (n:L) SET n.x = 1 RETURN n.x ORDER BY size(labels(n))", "ok"},
    {"MATCH (n:L) SET n.x = 1 RETURN n.x AS k ORDER BY k DESC", "ok"},
    {"MATCH (n:L) SET n.x = 1 RETURN {a: n.x}.a", "ok"},
    {"MATCH (n:L) SET n.x = 1 RETURN TYPE(1)",
     "GqlSemantic/InvalidReturnExpression: function 'TYPE' expects a bound alias argument"},
    {"MATCH (n:L) SET n.x = 1 RETURN n.x SKIP 1 + 1 LIMIT $s", "ok"},
    {"MATCH (n:L) SET n.x = 1 RETURN n.x SKIP $neg",
     "GqlSemantic/InvalidReturnExpression: SKIP must evaluate to a non-negative integer"},
    {"MATCH (n:L) SET n.x = 1 RETURN n.x SKIP 2.0",
     "GqlSemantic/InvalidReturnExpression: SKIP must evaluate to a non-negative integer"},
    {"MATCH (n:L) SET n.x = 1 RETURN n.x LIMIT null",
     "GqlSemantic/InvalidReturnExpression: LIMIT must evaluate to a non-negative integer"},
    {"MATCH (n:L) SET n.x = 1 RETURN n.x SKIP n.x",
     "GqlSemantic/InvalidReturnExpression: SKIP must be a row-independent non-negative integer"},
    {"MATCH (n:L) SET n.x = 1 RETURN n.x AS k SKIP k",
     "GqlSemantic/InvalidReturnExpression: SKIP must be a row-independent non-negative integer"},
    {"MATCH (n:L) SET n.x = 1 RETURN 5 AS k SKIP k", "ok"},
    {"MATCH (n:L) SET n.x = 1 RETURN n.x SKIP 10", "ok"},
    // SKIP is checked against max_skip before LIMIT is evaluated.
    {"MATCH (n:L) SET n.x = 1 RETURN n.x SKIP 11 LIMIT null",
     "GqlSemantic/InvalidReturnExpression: SKIP/OFFSET value 11 exceeds max_skip=10"},
};

INSTANTIATE_TEST_SUITE_P(Tails, MutationReturnTailChecks, testing::ValuesIn(kTailCases));

TEST(MutationReturnSkipLimit, ValuesAndAliasResolution) {
  // `big` is 2^63 = 9223372036854775808, one more than the largest int64_t, so it has to be
  // carried as an unsigned value.
  const GqlParamMap params{{"s", PropValue::integer(5)}, {"big", PropValue::uinteger(uint64_t{1} << 63)}};
  const GqlMutationPlan plan = plan_of("MATCH (n:L) SET n.x = 1 RETURN n.x AS k ORDER BY k SKIP 1 + 1 LIMIT $big", params);
  const std::optional<MutationReturnTail> tail = prevalidate_mutation_return(plan, params, {});
  ASSERT_TRUE(tail);
  // The constant expression 1 + 1 is already evaluated in the tail.
  EXPECT_EQ(tail->skip, 2u);
  // The limit keeps its full unsigned range; reading it through int64_t would turn it negative and
  // refuse it.
  EXPECT_EQ(tail->limit, uint64_t{1} << 63);
  ASSERT_EQ(tail->columns.size(), 1u);
  EXPECT_EQ(tail->columns[0].name, "k");
  // ORDER BY k orders by n.x.
  ASSERT_EQ(tail->order_items.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<GqlExpr::Property>(tail->order_items[0].key.node));
  // A mutation without RETURN gives no tail at all, which is different from a tail with no order
  // items.
  EXPECT_FALSE(prevalidate_mutation_return(plan_of("MATCH (n:L) SET n.x = 1"), {}, {}));
}

// --- Ordering ---

TEST(MutationReturnOrder, KindsOrderAndNullsStayLast) {
  const SourceSpan span;
  // The direction is built into each key, so the comparator needs no extra argument and one entry
  // can mix ascending and descending keys.
  const auto entry = [&](GqlValue v, bool desc, uint64_t row) {
    MutationSortEntry e;
    e.keys.push_back(mutation_order_key_of(v, desc, span));
    e.row_index = row;
    return e;
  };
  for (bool desc : {false, true}) {
    // The ids are chosen against the hop count: two_hops holds only zeros, yet it sorts after
    // one_hop in ascending order. Paths therefore compare by length before their ids matter.
    GqlPathValue one_hop{{1, 2}, {9}, {}, {}};
    GqlPathValue two_hops{{0, 0, 0}, {0, 0}, {}, {}};
    std::vector<MutationSortEntry> entries = {
        entry(GqlValue::null(), desc, 0),          entry(GqlValue::path(two_hops), desc, 1),
        entry(GqlValue::bytes({0x61}), desc, 2),   entry(GqlValue::string("a"), desc, 3),
        entry(GqlValue::integer(2), desc, 4),      entry(GqlValue::boolean(true), desc, 5),
        entry(GqlValue::path(one_hop), desc, 6),   entry(GqlValue::floating(2.5), desc, 7),
        entry(GqlValue::uinteger(2), desc, 8),     entry(GqlValue::floating(-0.0), desc, 9),
        entry(GqlValue::integer(0), desc, 10),     entry(GqlValue::null(), desc, 11),
    };
    // std::sort is not stable. The row order of equal keys comes from the comparator, which has to
    // fall back on row_index; without that the positions of rows 4 and 8 would be unspecified.
    std::sort(entries.begin(), entries.end(), mutation_sort_entry_before);
    std::vector<uint64_t> order;
    for (const auto& e : entries) order.push_back(e.row_index);
    // Equal keys (2 and unsigned 2, -0.0 and 0) keep row order in both directions.
    const std::vector<uint64_t> asc = {5, 9, 10, 4, 8, 7, 3, 2, 6, 1, 0, 11};
    // Descending reverses the kinds and the values within a kind, so the longer path comes first
    // and the boolean last among the non-null keys. Two things are not reversed: the nulls (rows 0
    // and 11) stay at the end, and ties such as 9 before 10 still follow the row order.
    const std::vector<uint64_t> desc_order = {1, 6, 2, 3, 7, 4, 8, 9, 10, 5, 0, 11};
    EXPECT_EQ(order, desc ? desc_order : asc) << (desc ? "DESC" : "ASC");
  }
  // Such values are refused while the key is built and never reach the comparator. A NaN there
  // could break the strict weak ordering that std::sort requires.
  for (const GqlValue& bad : {GqlValue::floating(kNaN), GqlValue::floating(INFINITY), GqlValue::list({}),
                              GqlValue::map({}), GqlValue::node({})}) {
    EXPECT_EQ(error_of([&] { mutation_order_key_of(bad, false, span); }), kOrderMessage) << gql_value_debug(bad);
  }
}

TEST(MutationReturnOrder, DirectionPerPositionAndTiesFallThrough) {
  const SourceSpan span;
  const auto entry = [&](int64_t a, int64_t b, uint64_t row) {
    MutationSortEntry e;
    e.keys.push_back(mutation_order_key_of(GqlValue::integer(a), true, span));
    e.keys.push_back(mutation_order_key_of(GqlValue::integer(b), false, span));
    e.row_index = row;
    return e;
  };
  // The first key descends and the second ascends. The rows with first key 2 lead, and their
  // second keys 3 and 9 put row 3 before row 1. Then come the rows with 1, where 1 and 2 put row 2
  // before row 0. The result is 3, 1, 2, 0.
  std::vector<MutationSortEntry> entries = {entry(1, 2, 0), entry(2, 9, 1), entry(1, 1, 2), entry(2, 3, 3)};
  std::sort(entries.begin(), entries.end(), mutation_sort_entry_before);
  std::vector<uint64_t> order;
  for (const auto& e : entries) order.push_back(e.row_index);
  EXPECT_EQ(order, (std::vector<uint64_t>{3, 1, 2, 0}));
}

class MutationReturnNullsLast : public MutationReturnDb, public testing::WithParamInterface<const char*> {};

TEST_P(MutationReturnNullsLast, InBothDirections) {
  // k1 and k4 have no x, and a missing property orders as null. They end up last in both
  // directions, k1 before k4 because its row comes first. Ascending gives k2 (1), k0 (2), k3 (3).
  const std::vector<uint64_t> ids = seed_nodes({{{"x", PropValue::integer(2)}},
                                                {},
                                                {{"x", PropValue::integer(1)}},
                                                {{"x", PropValue::integer(3)}},
                                                {}});
  std::vector<NodeBindings> rows;
  for (uint64_t id : ids) rows.push_back({{"n", id}});
  const std::string dir = GetParam();
  // The order key reads the stored x, which the statement leaves alone, while the returned n.y is
  // the value it has just written.
  const std::string got = rows_of("MATCH (n:P) SET n.y = 1 RETURN n.key, n.y ORDER BY n.x " + dir, rows);
  if (dir == "DESC") {
    EXPECT_EQ(got, R"(String("k3"), Int(1) | String("k0"), Int(1) | String("k2"), Int(1) | String("k1"), Int(1) | String("k4"), Int(1))");
  } else {
    EXPECT_EQ(got, R"(String("k2"), Int(1) | String("k0"), Int(1) | String("k3"), Int(1) | String("k1"), Int(1) | String("k4"), Int(1))");
  }
}

INSTANTIATE_TEST_SUITE_P(Directions, MutationReturnNullsLast, testing::Values("ASC", "DESC"));

TEST_F(MutationReturnDb, UpdatedAtOfAChangedElementCannotOrder) {
  // A stored NaN left alone is no change: its bits are compared, not its float equality.
  const std::vector<uint64_t> ids =
      seed_nodes({{{"x", PropValue::integer(1)}, {"nan", PropValue::floating(kNaN)}}, {{"x", PropValue::integer(2)}}});
  // x is already 1 on this node, so the SET changes nothing, updated_at keeps its stored value and
  // can serve as an order key.
  EXPECT_EQ(rows_of("MATCH (n:P) SET n.x = 1 RETURN n.key ORDER BY n.updated_at", {{{"n", ids[0]}}}), R"(String("k0"))");
  // Here x goes from 2 to 1. The new updated_at is assigned by the commit, but the rows must be
  // ordered before it, so the statement is refused.
  EXPECT_EQ(error_of([&] { run("MATCH (n:P) SET n.x = 1 RETURN n.key ORDER BY n.updated_at", {{{"n", ids[1]}}}); }),
            kOrderMessage);
  // The refused statement above committed nothing, so x is still 2 and this SET is a real change
  // too. created_at is not affected by a change and remains usable.
  EXPECT_EQ(rows_of("MATCH (n:P) SET n.x = 1 RETURN n.key ORDER BY n.created_at", {{{"n", ids[1]}}}), R"(String("k1"))");
}

// --- Pre-commit selection ---

TEST_F(MutationReturnDb, DistinctAppliesAfterLimit) {
  const std::vector<uint64_t> ids = seed_nodes(
      {{{"g", PropValue::string("b")}}, {{"g", PropValue::string("a")}}, {{"g", PropValue::string("a")}}});
  std::vector<NodeBindings> rows;
  for (uint64_t id : ids) rows.push_back({{"n", id}});
  // Sorted, the rows are a, a, b. LIMIT 2 keeps a, a, and DISTINCT then leaves a single a. With
  // DISTINCT applied first the result would be a and b.
  EXPECT_EQ(rows_of("MATCH (n:P) SET n.y = 1 RETURN DISTINCT n.g ORDER BY n.g LIMIT 2", rows), R"(String("a"))");
  EXPECT_EQ(rows_of("MATCH (n:P) SET n.y = 2 RETURN DISTINCT n.g ORDER BY n.g", rows), R"(String("a") | String("b"))");
  // SKIP 3 also counts rows before duplicates are removed and passes over all three.
  EXPECT_EQ(rows_of("MATCH (n:P) SET n.y = 3 RETURN DISTINCT n.g ORDER BY n.g SKIP 3", rows), "");
}

struct CapCase {
  std::string text;
  MutationReturnOptions options;
  std::string expected;
};
void PrintTo(const CapCase& c, std::ostream* os) { *os << c.text; }

class MutationReturnCaps : public MutationReturnDb, public testing::WithParamInterface<CapCase> {};

// Six rows over one stored node.
TEST_P(MutationReturnCaps, CountRowsAtTheRightStep) {
  // All six rows bind the same node and write the same value, so DISTINCT n.y reduces them to one
  // row while ORDER BY still has six to hold.
  const std::vector<uint64_t> ids = seed_nodes({{}});
  // Taken after the seeding commit, so that an unchanged number afterwards means the refused
  // statement itself committed nothing.
  const uint64_t seq = visible_seq();
  const std::string got = error_of([&] { run(GetParam().text, std::vector<NodeBindings>(6, {{"n", ids[0]}}), GetParam().options); });
  EXPECT_EQ(got, GetParam().expected);
  if (got != "ok") {
    EXPECT_EQ(visible_seq(), seq) << "nothing is committed";
  }
}

// The arguments are the row, ordering and group caps, in that order; the other options keep their
// defaults.
MutationReturnOptions caps(uint64_t rows, uint64_t order, uint64_t groups) {
  MutationReturnOptions o;
  o.max_rows = rows;
  o.max_order_materialization = order;
  o.max_groups = groups;
  return o;
}

// max_rows counts what is left after SKIP, LIMIT and DISTINCT: six rows break a cap of 5, while
// LIMIT 5 and SKIP 1 leave five and pass. max_order_materialization counts the rows to be sorted,
// so LIMIT 1 does not help an ORDER BY over six rows, and without ORDER BY that cap does not
// apply. With max_groups at 0 the first DISTINCT key already fails. LIMIT 0 passes with every cap
// at 0.
const CapCase kCapCases[] = {
    {"MATCH (n:P) SET n.y = 1 RETURN n.y", caps(5, 10, 10),
     "InvalidOperation: GQL mutation max_rows exceeded: attempted 6, cap 5"},
    {"MATCH (n:P) SET n.y = 1 RETURN n.y LIMIT 5", caps(5, 10, 10), "ok"},
    {"MATCH (n:P) SET n.y = 1 RETURN n.y SKIP 1", caps(5, 10, 10), "ok"},
    {"MATCH (n:P) SET n.y = 1 RETURN DISTINCT n.y", caps(5, 10, 10), "ok"},
    {"MATCH (n:P) SET n.y = 1 RETURN DISTINCT n.y, $s", caps(0, 10, 10),
     "InvalidOperation: GQL mutation max_rows exceeded: attempted 1, cap 0"},
    {"MATCH (n:P) SET n.y = 1 RETURN n.y ORDER BY n.y LIMIT 1", caps(10, 5, 10),
     "InvalidOperation: GQL mutation max_order_materialization exceeded: attempted 6, cap 5"},
    {"MATCH (n:P) SET n.y = 1 RETURN n.y LIMIT 1", caps(10, 5, 10), "ok"},
    {"MATCH (n:P) SET n.y = 1 RETURN DISTINCT n.y", caps(10, 10, 0),
     "InvalidOperation: GQL mutation max_groups exceeded: attempted 1, cap 0"},
    {"MATCH (n:P) SET n.y = 1 RETURN n.y LIMIT 0", caps(0, 0, 0), "ok"},
    // A column that cannot be computed fails before the commit, not after it.
    {"MATCH (n:P) SET n.y = 1 RETURN n.y + 'a'", caps(10, 10, 10),
     "InvalidOperation: graph row numeric operators require numeric or null operands"},
};

INSTANTIATE_TEST_SUITE_P(Caps, MutationReturnCaps, testing::ValuesIn(kCapCases));

TEST_F(MutationReturnDb, DistinctGroupCapCountsNewKeysOnly) {
  const std::vector<uint64_t> ids = seed_nodes({{{"g", PropValue::string("a")}},
                                                {{"g", PropValue::string("a")}},
                                                {{"g", PropValue::string("b")}},
                                                {{"g", PropValue::string("c")}}});
  std::vector<NodeBindings> rows;
  for (uint64_t id : ids) rows.push_back({{"n", id}});
  // LIMIT 3 leaves a, a, b. The second a adds no group, so two groups fit the cap of 2. Without
  // the limit, c would be a third group, which is what the next check expects to fail.
  EXPECT_EQ(rows_of("MATCH (n:P) SET n.y = 1 RETURN DISTINCT n.g LIMIT 3", rows, caps(10, 10, 2)),
            R"(String("a") | String("b"))");
  EXPECT_EQ(error_of([&] { run("MATCH (n:P) SET n.y = 1 RETURN DISTINCT n.g", rows, caps(10, 10, 2)); }),
            "InvalidOperation: GQL mutation max_groups exceeded: attempted 3, cap 2");
}

// --- Element fetch: created, changed and deleted elements ---

TEST_F(MutationReturnDb, CreatedElementsCarryWhatTheCommitAssigned) {
  const MutationReturnRows r =
      run("CREATE (a:L {key: 'a', v: 1})-[e:T]->(b:L {key: 'b'}) RETURN id(a), a.created_at, a.v, e.from, id(e), b.key");
  // The streamed message is evaluated only if the assertion fails, so the optional is not
  // dereferenced when it is empty.
  ASSERT_FALSE(r.failed_after_commit) << r.failed_after_commit->message();
  ASSERT_EQ(r.rows.size(), 1u);
  const std::vector<GqlValue>& row = r.rows[0];
  std::map<std::string, uint64_t> ids(commit.node_aliases.begin(), commit.node_aliases.end());
  ASSERT_EQ(ids.size(), 2u);
  // The commit reports ids under the local aliases that execution gave the created nodes, not
  // under the statement's own names. created_nodes[0] is a, and its local alias links the returned
  // id(a) to the commit result.
  EXPECT_EQ(gql_value_debug(row[0]), gql_value_debug(GqlValue::uinteger(ids.at(execution.created_nodes[0].local))));
  EXPECT_GT(row[1].as_int(), 0) << "created_at comes from the commit";
  EXPECT_EQ(gql_value_debug(row[2]), "Int(1)");
  // e.from refers to a node created by the same statement, so it has to resolve to the id the
  // commit gave to a.
  EXPECT_EQ(gql_value_debug(row[3]), gql_value_debug(row[0]));
  EXPECT_EQ(gql_value_debug(row[4]), gql_value_debug(GqlValue::uinteger(commit.edge_aliases.at(0).second)));
  EXPECT_EQ(gql_value_debug(row[5]), R"(String("b"))");
}

TEST_F(MutationReturnDb, ChangedElementsAreReadFromTheCommittedView) {
  const std::vector<uint64_t> ids = seed_nodes({{{"x", PropValue::integer(1)}}});
  const MutationReturnRows r = run("MATCH (n:P) SET n.x = 7 RETURN n.x, n.updated_at", {{{"n", ids[0]}}});
  ASSERT_FALSE(r.failed_after_commit);
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(gql_value_debug(r.rows[0][0]), "Int(7)");
  // The read set holds what RETURN read of the stored node; it was loaded once before the commit
  // and once after it.
  EXPECT_TRUE(selection->read_set.node_ids.contains(ids[0]));
  EXPECT_EQ(mutation_return_read_count(selection, r), 2u);
}

// The statement validation keeps RETURN away from DELETE; the selection still refuses, before the
// commit, a hydration request for an element the statement deletes, since after the commit the
// projection could only fail with the writes committed.
TEST(MutationReturnDeleted, ElementsTheStatementDeletesAreRefusedBeforeTheCommit) {
  MutationExecution ex;
  CreatedNode created;
  created.local = "__gql_create_node_0_0_0";
  ex.created_nodes = {created};
  CreatedEdge edge_to_created;
  edge_to_created.local = "__gql_create_edge_0_0_0_0";
  edge_to_created.from = TxnNodeRef::of_id(1);
  // This edge starts at stored node 1 and ends at the created node, which the statement also
  // deletes below. The edge itself is not among the deletions.
  edge_to_created.to = TxnNodeRef::of_local(TxnLocalRef::of_alias(created.local));
  ex.created_edges = {edge_to_created};
  ex.staged = {TxnDeleteNode{TxnNodeRef::of_id(3)}, TxnDeleteEdge{TxnEdgeRef::of_id(40)},
               TxnDeleteNode{TxnNodeRef::of_local(TxnLocalRef::of_alias(created.local))}};
  MutationReturnElements loaded;
  // The endpoints of the loaded edges are what allows the check to notice an edge that disappears
  // with its node: edge 41 touches the deleted node 3, edge 42 does not.
  loaded.edges[41].from = 1;
  loaded.edges[41].to = 3;
  loaded.edges[42].from = 1;
  loaded.edges[42].to = 2;
  const auto refusal = [&](MutationReturnFetch f) {
    return invalid_operation_of([&] { check_mutation_return_not_deleted(ex, f, loaded); });
  };
  // The fetch lists stored node ids, stored edge ids, created node indexes and created edge
  // indexes, in that order. Nodes 1 and 2 and edge 42 all survive, so nothing is refused.
  EXPECT_EQ(refusal({{1, 2}, {42}, {}, {}}), std::nullopt);
  EXPECT_EQ(refusal({{1, 3}, {}, {}, {}}), "GQL mutation RETURN node 3 was not visible in the projection view");
  EXPECT_EQ(refusal({{}, {40}, {}, {}}), "GQL mutation RETURN edge 40 was not visible in the projection view");
  // An edge goes with its deleted node, stored or created.
  EXPECT_EQ(refusal({{}, {41}, {}, {}}), "GQL mutation RETURN edge 41 was not visible in the projection view");
  // For created elements the number in the message is the index into created_nodes or
  // created_edges, since no id has been assigned yet.
  EXPECT_EQ(refusal({{}, {}, {0}, {}}), "GQL mutation RETURN node 0 was not visible in the projection view");
  EXPECT_EQ(refusal({{}, {}, {}, {0}}), "GQL mutation RETURN edge 0 was not visible in the projection view");
}

TEST_F(MutationReturnDb, FetchNamesTheSmallestInvisibleElement) {
  const std::vector<uint64_t> ids = seed_nodes({{}, {}});
  const uint64_t e = seed_edge(ids[0], ids[1]);
  // The view is copied, because the transaction it comes from is a temporary that ends with this
  // statement.
  const ReadView view = *begin_txn(db).begin_view;
  MutationReturnFetch fetch;
  EXPECT_TRUE(fetch_mutation_return_elements(view, fetch).nodes.empty());
  fetch.node_ids = {ids[0], ids[1]};
  fetch.edge_ids = {e};
  const MutationReturnElements got = fetch_mutation_return_elements(view, fetch);
  ASSERT_EQ(got.nodes.size(), 2u);
  EXPECT_EQ(got.nodes.at(ids[0]).labels, std::vector<std::string>{"P"});
  EXPECT_EQ(got.edges.at(e).label, "R");
  // Both added ids are missing, and so is the edge below. The error names the smaller node, +50,
  // although it was inserted after +100, and a missing node is reported before a missing edge.
  fetch.node_ids.insert({ids[1] + 100, ids[1] + 50});
  fetch.edge_ids.insert(e + 100);
  EXPECT_EQ(invalid_operation_of([&] { fetch_mutation_return_elements(view, fetch); }),
            fmt::format("GQL mutation RETURN node {} was not visible in the projection view", ids[1] + 50));
  fetch.node_ids = {ids[0]};
  EXPECT_EQ(invalid_operation_of([&] { fetch_mutation_return_elements(view, fetch); }),
            fmt::format("GQL mutation RETURN edge {} was not visible in the projection view", e + 100));
  // A deleted element is invisible to the views after its deletion, not to the one before.
  WriteTxnCore t = begin_txn(db);
  stage_txn_batch(t, {TxnDeleteNode{TxnNodeRef::of_id(ids[1])}});
  auto [result, after] = commit_txn_with_read_view(t);
  fetch.node_ids = {ids[0], ids[1]};
  fetch.edge_ids = {};
  // The older view keeps showing the deleted node, since a view does not follow later commits.
  EXPECT_EQ(fetch_mutation_return_elements(view, fetch).nodes.size(), 2u);
  EXPECT_EQ(invalid_operation_of([&] { fetch_mutation_return_elements(*after, fetch); }),
            fmt::format("GQL mutation RETURN node {} was not visible in the projection view", ids[1]));
  fetch.node_ids = {};
  // Only node ids[1] was deleted explicitly. The edge ended at that node and is gone from the new
  // view with it.
  fetch.edge_ids = {e};
  EXPECT_EQ(invalid_operation_of([&] { fetch_mutation_return_elements(*after, fetch); }),
            fmt::format("GQL mutation RETURN edge {} was not visible in the projection view", e));
}

TEST_F(MutationReturnDb, FailuresAfterTheCommitAreReportedAsCommitted) {
  const std::vector<uint64_t> ids = seed_nodes({{}});
  run("MATCH (n:P) SET n.y = 1 RETURN n.y", {{{"n", ids[0]}}});
  ASSERT_TRUE(selection);
  // Repeats the projection of a committed statement without its view. The error comes back in the
  // result instead of being thrown, because the writes already stand and a caller must not take
  // them for undone.
  const MutationReturnRows r = hydrate_mutation_return(plan, params, execution, commit, selection, nullptr, {});
  ASSERT_TRUE(r.failed_after_commit);
  EXPECT_EQ(r.failed_after_commit->message(), "GQL mutation RETURN projection requires the committed read view");
  EXPECT_TRUE(r.rows.empty());
  // Nothing selected: nothing to project and no view needed.
  EXPECT_EQ(rows_of("MATCH (n:P) SET n.y = 2 RETURN n.y LIMIT 0", {{{"n", ids[0]}}}), "");
  // The selection exists even for LIMIT 0, but it holds no rows, so run() took the plain commit
  // and passed a null view.
  EXPECT_FALSE(selection->needs_committed_view());
}

// --- Identity collector ---

struct CollectCase {
  std::string column;
  MutationCollectMode mode;
  std::string expected;  // "nodes / edges / created nodes / read nodes"
};
void PrintTo(const CollectCase& c, std::ostream* os) { *os << c.column; }

class MutationReturnCollector : public testing::TestWithParam<CollectCase> {};

// An empty set is shown as "-". The expected texts, such as "7,8", rely on the set being iterated
// in ascending order.
std::string ids_text(const auto& set) {
  std::string out;
  for (uint64_t v : set) out += (out.empty() ? "" : ",") + std::to_string(v);
  return out.empty() ? "-" : out;
}

TEST_P(MutationReturnCollector, GathersWhatTheExpressionReads) {
  // Row 0 binds m to node 7 and p to the path 7 -[20]-> 8 and has created c; row 1 binds m to null.
  const GqlMutationPlan plan =
      plan_of("MATCH p = (m:P)-[:R]->(:P) CREATE (c:L {key: 'c'}) RETURN " + GetParam().column);
  MutationExecution ex;
  MutationRow r0;
  r0.node_bindings = {{"m", 7}};
  r0.path_bindings["p"] = MutationPathBinding{{7, 8}, {20}};
  r0.created_node_aliases = {{"c", 0}};
  MutationRow r1;
  // A null binding, as for an element that was not matched, adds no id to the fetch.
  r1.node_bindings = {{"m", std::nullopt}};
  ex.rows = {r0, r1};
  // Row 5 does not exist in `ex`, which has two rows; the expected results show that it
  // contributes nothing.
  const std::vector<uint64_t> rows = {0, 1, 5};
  MutationReturnFetch fetch;
  MutationReturnReadSet read;
  // Takes the validated expression from the plan rather than parsing it again. std::get throws if
  // the RETURN is not a list of items.
  const GqlExpr& expr = std::get<ValidatedReturn::Items>(plan.statement.returns.value).items.at(0).expression;
  collect_mutation_return_identities(plan, ex, expr, rows, GetParam().mode, fetch, read);
  EXPECT_EQ(fmt::format("{} / {} / {} / {}", ids_text(fetch.node_ids), ids_text(fetch.edge_ids),
                        ids_text(fetch.created_node_indexes), ids_text(read.node_ids)),
            GetParam().expected);
}

// The collector asks just for what the expression needs. p.length and id(m) are known from the
// binding and load nothing, while end_node(p) loads node 8 alone. A whole c or p is gathered for
// Return and not for OrderBy. Created node 0 is fetched by index and stays out of the read set,
// which holds stored ids. In [m, 1] the element inside the list is found as well.
const CollectCase kCollectCases[] = {
    {"m.name", MutationCollectMode::OrderBy, "7 / - / - / 7"},
    {"c", MutationCollectMode::Return, "- / - / 0 / -"},
    {"c", MutationCollectMode::OrderBy, "- / - / - / -"},
    {"p", MutationCollectMode::Return, "7,8 / 20 / - / 7,8"},
    {"p", MutationCollectMode::OrderBy, "- / - / - / -"},
    {"p.length", MutationCollectMode::Return, "- / - / - / -"},
    {"id(m)", MutationCollectMode::Return, "- / - / - / -"},
    {"nodes(p)", MutationCollectMode::Return, "7,8 / - / - / 7,8"},
    {"relationships(p)", MutationCollectMode::Return, "- / 20 / - / -"},
    {"end_node(p)", MutationCollectMode::Return, "8 / - / - / 8"},
    {"labels(m)", MutationCollectMode::OrderBy, "7 / - / - / 7"},
    {"[m, 1]", MutationCollectMode::Return, "7 / - / - / 7"},
};

INSTANTIATE_TEST_SUITE_P(Columns, MutationReturnCollector, testing::ValuesIn(kCollectCases));

// --- DISTINCT keys ---

TEST(MutationReturnDistinctKeys, ScalarsByValueAndElementsByIdentity) {
  const SourceSpan span;
  // Two values are one DISTINCT key when the comparison gives 0, so numbers match across integer,
  // unsigned and floating kinds. The byte 0x61 is the letter a, yet bytes and strings remain
  // different keys.
  const auto same = [&](const GqlValue& a, const GqlValue& b) {
    return compare_distinct_key_parts(mutation_distinct_key(a, span), mutation_distinct_key(b, span)) == 0;
  };
  EXPECT_TRUE(same(GqlValue::integer(1), GqlValue::floating(1.0)));
  EXPECT_TRUE(same(GqlValue::integer(1), GqlValue::uinteger(1)));
  EXPECT_TRUE(same(GqlValue::floating(0.0), GqlValue::floating(-0.0)));
  EXPECT_FALSE(same(GqlValue::integer(1), GqlValue::string("1")));
  EXPECT_FALSE(same(GqlValue::string("a"), GqlValue::bytes({0x61})));
  EXPECT_TRUE(same(GqlValue::list({GqlValue::integer(1)}), GqlValue::list({GqlValue::floating(1.0)})));
  // Both nodes have id 4 and differ in their other fields. The key is the id alone, so it does not
  // matter how much of an element was loaded.
  GqlNodeValue stored;
  stored.id = 4;
  GqlNodeValue same_id;
  same_id.id = 4;
  same_id.key = "loaded with more fields";
  EXPECT_TRUE(same(GqlValue::node(stored), GqlValue::node(same_id)));
  // A node value without an id has no identity to use as a key, and its contents are not used as a
  // substitute.
  EXPECT_EQ(error_of([&] { mutation_distinct_key(GqlValue::node({}), span); }),
            "GqlSemantic/InvalidReturnExpression: GQL mutation RETURN DISTINCT requires a precommit node identity");
  EXPECT_EQ(error_of([&] { mutation_distinct_key(GqlValue::edge({}), span); }),
            "GqlSemantic/InvalidReturnExpression: GQL mutation RETURN DISTINCT requires a precommit edge identity");
  EXPECT_EQ(error_of([&] { mutation_distinct_key(GqlValue::floating(kNaN), span); }),
            "InvalidOperation: graph pipeline non-finite floats are not valid in canonical keys");
}

TEST_F(MutationReturnDb, DistinctRowsKeyedBeforeTheCommit) {
  const std::vector<uint64_t> ids = seed_nodes({{{"g", PropValue::integer(1)}}, {{"g", PropValue::floating(1.0)}}});
  // Three rows over two nodes, the first node bound twice. A key by row gives 3 results, a key by
  // node gives 2, and a key by the equal values of g gives 1.
  const std::vector<NodeBindings> two = {{{"n", ids[0]}}, {{"n", ids[1]}}, {{"n", ids[0]}}};
  // Every created node is a key of its own, whatever its contents; a stored node is its id.
  const RowValues key_per_row = [](size_t row, const MutationExpressionColumn&) {
    return GraphRowValue::string(fmt::format("c{}", row));
  };
  EXPECT_EQ(run("MATCH (n:P) CREATE (c:L {key: n.name}) RETURN DISTINCT c", two, {}, {}, key_per_row).rows.size(), 3u);
  EXPECT_EQ(run("MATCH (n:P) CREATE (c:L {key: n.name}) RETURN DISTINCT n", two, {}, {}, key_per_row).rows.size(), 2u);
  EXPECT_EQ(run("MATCH (n:P) SET n.y = 1 RETURN DISTINCT n.g", two).rows.size(), 1u) << "1 and 1.0 are one key";
  // The node keeps its identity inside the list, so the two nodes give two keys.
  EXPECT_EQ(run("MATCH (n:P) SET n.y = 2 RETURN DISTINCT [n, 1]", two).rows.size(), 2u);
  // The map repeats the entry a. Whichever entry is read, the value is 1 or 1.0, which is one key,
  // and the second column is the same in each row.
  EXPECT_EQ(run("MATCH (n:P) SET n.y = 3 RETURN DISTINCT {a: 1, a: n.g}.a, {a: 1, a: 2}", two).rows.size(), 1u);
  EXPECT_EQ(run("MATCH (n:P) SET n.y = 4 RETURN DISTINCT CASE WHEN true THEN n END", two).rows.size(), 2u);
  // g is 1 or 1.0 and does not match 2, so the CASE without ELSE yields null. Nulls count as equal
  // for DISTINCT, which leaves one row.
  EXPECT_EQ(run("MATCH (n:P) SET n.y = 5 RETURN DISTINCT CASE n.g WHEN 2 THEN 1 END, null", two).rows.size(), 1u);
  // Writing y = 6 is a real change, so the new updated_at is not known when the DISTINCT keys are
  // built, before the commit.
  EXPECT_EQ(error_of([&] { run("MATCH (n:P) SET n.y = 6 RETURN DISTINCT n.updated_at", two); }),
            "GqlSemantic/InvalidReturnExpression: GQL mutation RETURN DISTINCT cannot use same-mutation updated_at metadata");
  // id(c) is accepted as a plain column, but DISTINCT would need its value before the commit
  // assigns it.
  EXPECT_EQ(error_of([&] { run("CREATE (c:L {key: 'd'}) RETURN DISTINCT id(c)"); }), kMetadata);
}

}  // namespace
}  // namespace quarvelle
