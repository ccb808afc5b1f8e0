// GQL mutation execution against a real database in a temporary directory: statements are
// parsed, validated and lowered, their input rows are built by hand (as the read prefix would
// bind them), executed into staged work, staged into one write transaction and committed; the
// statistics, the staged work and the committed state are checked. Also the snapshot loaders,
// the validity-window check and the value rules on their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/overloaded.h"
#include "engine/database_facade.h"
#include "gql/parser.h"
#include "gql_mutation/mutation_eval_bridge.h"
#include "gql_mutation/mutation_exec.h"
#include "gql_mutation/mutation_values.h"
#include "gql_mutation/snapshot_load.h"
#include "test_support.h"
#include "txn/write_txn.h"

namespace quarvelle {
namespace {

using test_support::invalid_operation_of;
using test_support::TempDir;

// A fixed time handed to the executor as `now`, so a default valid_from can be checked for an
// exact value.
constexpr int64_t kNow = 1'700'000'000'000;
// NaN is unequal to itself under `==`, so tests that store it compare through
// `prop_values_identical`.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The value of a literal, parameter, list or map expression, as the row binding computes it.
GraphRowValue literal_value(const GqlExpr& e, const GqlParamMap& params) {
  // The generic lambda at the end takes the node kinds without a lambda of their own and throws.
  // For the listed kinds overload resolution prefers the exact non-template match.
  return std::visit(
      Overloaded{
          [](const GqlExpr::Literal& l) {
            // This inner visit has no generic fallback, so a literal kind added to the variant
            // stops the build here until it is mapped.
            return std::visit(Overloaded{
                                  [](GqlLiteral::Null) { return GraphRowValue(); },
                                  [](bool b) { return GraphRowValue::boolean(b); },
                                  [](int64_t i) { return GraphRowValue::integer(i); },
                                  [](double d) { return GraphRowValue::floating(d); },
                                  [](std::string_view s) { return GraphRowValue::string(std::string(s)); },
                              },
                              l.value.value);
          },
          [&](const GqlExpr::Parameter& p) -> GraphRowValue {
            // Four kinds are tested by name and what is left is read as an integer. UInt keeps its
            // own kind, which the out of i64 range case relies on.
            const PropValue& v = params.at(std::string(p.name));
            if (v.kind() == PropKind::Float) return GraphRowValue::floating(v.as_float());
            if (v.kind() == PropKind::UInt) return GraphRowValue::uinteger(v.as_uint());
            if (v.kind() == PropKind::String) return GraphRowValue::string(v.as_string());
            if (v.kind() == PropKind::Null) return GraphRowValue();
            return GraphRowValue::integer(v.as_int());
          },
          [&](const GqlExpr::Unary& u) {
            // The operand is computed first and then negated without a look at the operator: `-5`
            // in `SET r.valid_to = -5` becomes Int(-5). Floats stay floats, since Int and Float
            // count as different values.
            GraphRowValue v = literal_value(*u.operand, params);
            if (v.kind() == RowKind::Float) return GraphRowValue::floating(-std::get<4>(v.storage));
            return GraphRowValue::integer(-std::get<2>(v.storage));
          },
          [&](const GqlExpr::List& l) {
            RowList out;
            for (const GqlExpr& i : l.items) out.push_back(literal_value(i, params));
            return GraphRowValue::list(std::move(out));
          },
          [&](const GqlExpr::Map& m) {
            RowMap out;
            // When a map literal repeats a key, the last entry wins.
            for (const GqlMapEntry& en : m.map.entries) out.insert_or_assign(std::string(en.key.name), literal_value(en.value, params));
            return GraphRowValue::map(std::move(out));
          },
          [](const auto&) -> GraphRowValue { throw std::runtime_error("not a literal"); },
      },
      e.node);
}

// The real parser, validator and lowering run, but the two services are stubs: an expression
// lowers to null and a read to an empty query. A plan made here therefore can't find its own rows,
// and the MATCH part serves validation and alias kinds alone. Rows come from `row_of`, which works
// from the source expression kept in each column.
GqlMutationPlan plan_of(const std::string& text, const GqlParamMap& params) {
  GqlMutationLoweringServices s;
  s.lower_expression = [](const GqlExpr&, const GqlAliasKindMap&) { return GraphRowExpr::null(); };
  s.lower_read = [](GqlReadAnalysis, const GqlParamMap&, uint64_t) { return MutationReadTarget{GraphRowQuery{}, {}, nullptr}; };
  return lower_gql_mutation(validate_gql_mutation(parse_gql(text, {}), params), params, {}, s);
}

// A row binding the given node aliases; values of literal expressions are filled in, those the
// read prefix would deliver come from `supplied` (expression id -> value).
MutationRow row_of(const GqlMutationPlan& plan, const GqlParamMap& params,
                   AliasIdMap nodes = {},
                   AliasIdMap edges = {},
                   std::map<uint64_t, GraphRowValue> supplied = {}) {
  MutationRow row;
  row.node_bindings = std::move(nodes);
  row.edge_bindings = std::move(edges);
  // There is one slot per expression column, indexed by the column's id. A slot that is not filled
  // below stays empty.
  row.values.resize(plan.expression_columns.size());
  // A supplied value wins over the literal. A column that is neither supplied nor evaluated at run
  // time must be a literal, or `literal_value` throws: `SET n.x = m.v` needs an entry for id 0,
  // while `SET n.x = 1` needs none.
  for (const MutationExpressionColumn& c : plan.expression_columns) {
    if (auto it = supplied.find(c.index); it != supplied.end()) {
      row.values[c.index] = it->second;
    } else if (!c.runtime_evaluated()) {
      row.values[c.index] = literal_value(c.source, params);
    }
  }
  return row;
}

// Counters at zero are left out, so comparing this text also checks that the counters not named
// are zero. An empty text means that nothing was counted.
std::string stats_text(const GqlMutationStats& s) {
  const std::vector<uint64_t> values = gql_mutation_stat_values(s);
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    // Names and values are paired by position, so both arrays must keep the same order.
    if (values[i] != 0) out += fmt::format("{}{}={}", out.empty() ? "" : " ", kGqlMutationStatNames[i], values[i]);
  }
  return out;
}

// The fixture keeps one database open per test. Seeding, executing and reading back each use a
// transaction of their own, so a read after `run` sees the committed state and not the working
// copies of the execution.
class GqlMutationExec : public ::testing::Test {
 protected:
  void SetUp() override { reopen(false); }
  void TearDown() override { db.release(); }

  // The old handle is released before the next one is opened. The two uniqueness settings use
  // separate directories, while a call with the same setting goes back to the same directory and
  // what was committed there. Tests that reopen in a loop therefore put the seed in their node
  // keys.
  void reopen(bool edge_uniqueness) {
    db.release();
    DbOptions o;
    o.wal_sync_mode = WalSyncMode::immediate();
    o.edge_uniqueness = edge_uniqueness;
    db = open_database(dir.path() / (edge_uniqueness ? "u" : "db"), o, txn_write_plan_services());
  }

  // Seeds nodes (label, key, props) and returns their ids in order.
  std::vector<uint64_t> seed_nodes(const std::vector<std::tuple<std::string, std::string, PropertyMap>>& nodes) {
    WriteTxnCore t = begin_txn(db);
    std::vector<TxnOp> ops;
    for (size_t i = 0; i < nodes.size(); ++i) {
      TxnUpsertNode n;
      n.labels = {std::get<0>(nodes[i])};
      n.key = std::get<1>(nodes[i]);
      n.props = std::get<2>(nodes[i]);
      // The alias carries the position of the node in the input, which is how its id is found
      // again after the commit.
      n.alias = fmt::format("n{}", i);
      ops.push_back(std::move(n));
    }
    const TxnCommitResult r = commit_after(t, std::move(ops));
    std::vector<uint64_t> ids(nodes.size());
    // Ids are placed by the number in the alias, `n12` going to position 12, so the order in which
    // the commit reports them doesn't matter.
    for (const auto& [alias, id] : r.node_aliases) ids[std::stoul(alias.substr(1))] = id;
    return ids;
  }

  // Commits one edge by itself. With edge uniqueness off, repeated calls for the same ends and
  // label give separate edges, which the random test counts on.
  uint64_t seed_edge(uint64_t from, uint64_t to, const std::string& label) {
    WriteTxnCore t = begin_txn(db);
    TxnUpsertEdge e;
    e.from = TxnNodeRef::of_id(from);
    e.to = TxnNodeRef::of_id(to);
    e.label = label;
    e.alias = "e";
    // The batch holds a single aliased edge, so the first alias entry is the new edge's id.
    return commit_after(t, {std::move(e)}).edge_aliases.at(0).second;
  }

  TxnCommitResult commit_after(WriteTxnCore& t, std::vector<TxnOp> ops) {
    stage_txn_batch(t, std::move(ops));
    return commit_txn(t);
  }

  // Executes the statement over `rows` in one transaction; commits when `commit` is set.
  MutationExecution run(const GqlMutationPlan& plan, const GqlParamMap& params, std::vector<MutationRow> rows,
                        MutationExecOptions options = {}, bool commit = true) {
    WriteTxnCore t = begin_txn(db);
    // The time and the uniqueness setting overwrite whatever the caller passed. Callers choose the
    // caps, and uniqueness follows the open database.
    options.now = kNow;
    options.edge_uniqueness = t.edge_uniqueness;
    // Executing reads the begin view and collects staged work. Writing starts with the staging
    // below, so with `commit` false the database stays as it was.
    MutationExecution ex = execute_gql_mutation(plan, params, std::move(rows), *t.begin_view, options);
    if (commit) {
      // A copy is staged so that the returned execution keeps its staged list for the checks,
      // whatever staging does with its argument.
      MutationExecution staged_copy = ex;
      stage_gql_mutation(t, staged_copy, options.max_mutation_ops);
      last_commit = commit_txn(t);
    }
    return ex;
  }

  // Reads through a new transaction, so the result reflects the latest commit. A deleted or
  // unknown id gives an empty optional.
  std::optional<TxnNodeView> node(uint64_t id) {
    WriteTxnCore t = begin_txn(db);
    return txn_get_node_target(t, TxnNodeRef::of_id(id));
  }
  std::optional<TxnNodeView> node_by_key(const std::string& label, const std::string& key) {
    WriteTxnCore t = begin_txn(db);
    return txn_get_node_target(t, TxnNodeRef::of_key(label, key));
  }
  std::optional<TxnEdgeView> edge(uint64_t id) {
    WriteTxnCore t = begin_txn(db);
    return txn_get_edge_target(t, TxnEdgeRef::of_id(id));
  }
  // Two equal readings around a statement show that it committed no write.
  uint64_t visible_seq() {
    WriteTxnCore t = begin_txn(db);
    return t.begin_view->visible_seq;
  }

  // Declared before `db`, so it is destroyed after it: members go in reverse order, and the
  // directory outlives the handle.
  TempDir dir;
  DatabaseHandle db;
  TxnCommitResult last_commit;
  // Statements that use `$k` need it at validation. A test that wants another value per row
  // supplies it to `row_of`.
  GqlParamMap params{{"k", PropValue::string("k")}};
};

TEST_F(GqlMutationExec, CreatePatternStagesNodesThenEdgeAndCommits) {
  const GqlMutationPlan plan =
      plan_of("CREATE (a:Person {key: 'alice', age: 30, weight: 2})-[r:KNOWS {since: 2020}]->(b:Person {key: 'bob'})", params);
  const MutationExecution ex = run(plan, params, {row_of(plan, params)});
  // The three operations are two nodes and one edge. Just `age` and `since` count as properties:
  // key and weight are fields of the node. The two labels are those of the nodes, as the edge's
  // label isn't counted.
  EXPECT_EQ(stats_text(ex.stats),
            "mutation_rows=1 mutation_ops=3 nodes_created=2 edges_created=1 labels_added=2 properties_set=2");
  ASSERT_EQ(ex.staged.size(), 3u);
  EXPECT_EQ(std::get<TxnUpsertNode>(ex.staged[0]).alias, "__gql_create_node_0_0_a");
  // Both nodes are staged before the edge, which refers to them.
  const auto& e = std::get<TxnUpsertEdge>(ex.staged[2]);
  EXPECT_EQ(e.alias, "__gql_create_edge_0_0_0_r");
  // Without a window in the pattern, the edge is valid from the statement's time with no practical
  // end.
  EXPECT_EQ(e.valid_from, kNow);
  EXPECT_EQ(e.valid_to, std::numeric_limits<int64_t>::max());
  // The new node has no id before the commit, so the edge points to it through the alias it was
  // staged under.
  EXPECT_EQ(e.from, TxnNodeRef::of_local(TxnLocalRef::of_alias("__gql_create_node_0_0_a")));

  const auto alice = node_by_key("Person", "alice");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->weight, 2.0f);
  EXPECT_EQ(alice->props.find("age")->as_int(), 30);
  ASSERT_EQ(last_commit.edge_aliases.size(), 1u);
  // The real id is known only from the commit's result, so the stored edge is looked up through
  // it.
  const auto knows = edge(last_commit.edge_aliases[0].second);
  ASSERT_TRUE(knows);
  EXPECT_EQ(knows->props.find("since")->as_int(), 2020);
}

TEST_F(GqlMutationExec, CreateAgainstBoundNodesSkipsNullRows) {
  const std::vector<uint64_t> ids = seed_nodes({{"P", "a", {}}, {"P", "b", {}}});
  const GqlMutationPlan plan = plan_of("MATCH (a) OPTIONAL MATCH (b) CREATE (a)-[:R]->(b), (c:Q {key: 'c'})", params);
  // Row 2 has b null: the first item is skipped whole; the second still creates its node, once
  // per row, so the two nodes collide on their key.
  std::vector<MutationRow> rows{row_of(plan, params, {{"a", ids[0]}, {"b", ids[1]}}),
                                row_of(plan, params, {{"a", ids[0]}, {"b", std::nullopt}})};
  EXPECT_EQ(invalid_operation_of([&] { run(plan, params, rows, {}, false); }),
            "duplicate node CREATE target (Q, c) in one statement");

  // Without the second item, the null row does nothing: it adds to skipped_null_targets and not to
  // mutation_rows.
  const GqlMutationPlan edge_only = plan_of("MATCH (a) OPTIONAL MATCH (b) CREATE (a)-[:R]->(b)", params);
  const MutationExecution ex = run(edge_only, params,
                                   {row_of(edge_only, params, {{"a", ids[0]}, {"b", ids[1]}}),
                                    row_of(edge_only, params, {{"a", ids[0]}, {"b", std::nullopt}})});
  EXPECT_EQ(stats_text(ex.stats), "mutation_rows=1 mutation_ops=1 edges_created=1 skipped_null_targets=1");
  // A bound node is referred to by its stored id, and an edge without a variable gets no alias.
  EXPECT_EQ(std::get<TxnUpsertEdge>(ex.staged[0]).from, TxnNodeRef::of_id(ids[0]));
  EXPECT_FALSE(std::get<TxnUpsertEdge>(ex.staged[0]).alias.has_value());
}

TEST_F(GqlMutationExec, EdgeUniquenessRefusesOneTripleTwice) {
  // Uniqueness has its own directory, so the nodes must be seeded after this call.
  reopen(true);
  const std::vector<uint64_t> ids = seed_nodes({{"P", "a", {}}, {"P", "b", {}}});
  const GqlMutationPlan plan = plan_of("MATCH (a) MATCH (b) CREATE (a)-[:R]->(b)", params);
  std::vector<MutationRow> rows{row_of(plan, params, {{"a", ids[0]}, {"b", ids[1]}}),
                                row_of(plan, params, {{"a", ids[0]}, {"b", ids[1]}})};
  // The second row repeats the start, end and label of the first. The check works inside the
  // statement, before anything reaches a transaction.
  EXPECT_EQ(invalid_operation_of([&] { run(plan, params, rows, {}, false); }),
            fmt::format("duplicate edge CREATE target (Id({}), Id({}), R) in one statement", ids[0], ids[1]));
  const MutationExecution one = run(plan, params, {rows[0]}, {}, false);
  // One row alone passes, and its triple is recorded with the stored ids.
  EXPECT_EQ(one.existing_endpoint_triples, (std::set<EndpointTriple>{{ids[0], ids[1], "R"}}));
}

// An unchanged SET stages nothing, counts nothing, keeps updated_at, and makes no row effective;
// a stored NaN elsewhere on the node does not make it look changed.
TEST_F(GqlMutationExec, UnchangedSetCountsNothingAndKeepsUpdatedAt) {
  PropertyMap props;
  props.insert_or_assign("x", PropValue::integer(1));
  // The SET doesn't touch this property. It is there because a comparison with `==` would call the
  // record changed on account of it.
  props.insert_or_assign("nan", PropValue::floating(kNaN));
  const uint64_t n = seed_nodes({{"P", "a", props}})[0];
  const auto before = node(n);
  const uint64_t seq = visible_seq();

  const GqlMutationPlan plan = plan_of("MATCH (n) SET n.x = 1", params);
  const MutationExecution ex = run(plan, params, {row_of(plan, params, {{"n", n}})});
  // The row bound a node and ran its SET, yet even mutation_rows stays zero, since rows count by
  // their effect.
  EXPECT_EQ(stats_text(ex.stats), "");
  EXPECT_TRUE(ex.replacements.empty());
  EXPECT_FALSE(ex.rows[0].effective);
  EXPECT_EQ(node(n)->updated_at, before->updated_at);
  // `run` did commit here. A transaction with nothing staged leaves the visible sequence where it
  // was.
  EXPECT_EQ(visible_seq(), seq);
}

TEST_F(GqlMutationExec, ChangedSetReplacesOnceAcrossRows) {
  PropertyMap props;
  props.insert_or_assign("x", PropValue::integer(1));
  props.insert_or_assign("gone", PropValue::boolean(true));
  const uint64_t n = seed_nodes({{"P", "a", props}})[0];
  // Float 1.0 is not Int 1; two rows target the same node.
  const GqlMutationPlan plan = plan_of("MATCH (n) SET n.x = 1.0, n:Q REMOVE n.gone", params);
  const MutationExecution ex = run(plan, params, {row_of(plan, params, {{"n", n}}), row_of(plan, params, {{"n", n}})});
  // Three actions over two rows reach the node six times. The first counts and the other five are
  // duplicates. Both rows count as effective because the node they bind changed, though the second
  // row repeats the first. The node's edits end in a single replacement, hence one operation.
  EXPECT_EQ(stats_text(ex.stats),
            "mutation_rows=2 mutation_ops=1 nodes_updated=1 labels_added=1 properties_set=1 properties_removed=1 "
            "duplicate_targets=5");
  ASSERT_EQ(ex.replacements.size(), 1u);
  const auto after = node(n);
  // The stored kind must have changed as well: a numeric comparison of 1 and 1.0 would have missed
  // this update.
  EXPECT_EQ(after->props.find("x")->kind(), PropKind::Float);
  EXPECT_FALSE(after->props.contains("gone"));
  EXPECT_EQ(after->labels, (std::vector<std::string>{"P", "Q"}));
}

// Counters come from comparing the final record with the snapshot, not from the single steps. x
// goes 1, 2, 1 and label B is added and removed, so nothing has changed. The four actions on one
// node leave three duplicate targets.
TEST_F(GqlMutationExec, SetThenUndoStagesNoReplacement) {
  PropertyMap props;
  props.insert_or_assign("x", PropValue::integer(1));
  const uint64_t n = seed_nodes({{"P", "a", props}})[0];
  const GqlMutationPlan plan = plan_of("MATCH (n) SET n.x = 2, n:B SET n.x = 1 REMOVE n:B", params);
  const MutationExecution ex = run(plan, params, {row_of(plan, params, {{"n", n}})}, {}, false);
  EXPECT_TRUE(ex.replacements.empty());
  EXPECT_EQ(stats_text(ex.stats), "duplicate_targets=3");
}

TEST_F(GqlMutationExec, DetachDeleteCountsOneTargetPerNodeAndCascadesEdges) {
  const std::vector<uint64_t> ids = seed_nodes({{"P", "a", {}}, {"P", "b", {}}, {"P", "c", {}}});
  const uint64_t ab = seed_edge(ids[0], ids[1], "R");
  const uint64_t bc = seed_edge(ids[1], ids[2], "R");
  const GqlMutationPlan plan = plan_of("MATCH (n) DETACH DELETE n", params);
  // Two rows delete a, one deletes b: a counts once; the edge a-b between two deleted nodes is one
  // cascaded element.
  const MutationExecution ex = run(plan, params,
                                   {row_of(plan, params, {{"n", ids[0]}}), row_of(plan, params, {{"n", ids[0]}}),
                                    row_of(plan, params, {{"n", ids[1]}})});
  // The four operations are the deletes of a and b and the two edges a-b and b-c. The edge a-b is
  // reached from both its ends and counted once.
  EXPECT_EQ(stats_text(ex.stats), "mutation_rows=3 mutation_ops=4 nodes_deleted=2 edges_deleted=2 duplicate_targets=1");
  ASSERT_EQ(ex.staged.size(), 2u);  // node deletes only: the edges go with them
  EXPECT_FALSE(node(ids[0]));
  EXPECT_FALSE(node(ids[1]));
  // c loses its edge to b but is no target itself, so it stays.
  EXPECT_TRUE(node(ids[2]));
  EXPECT_FALSE(edge(ab));
  EXPECT_FALSE(edge(bc));
}

// A statement that only detaches and deletes the stored nodes its rows bind runs on flat rows;
// what it gives is what the general execution gives for the same rows: statistics, staged
// deletes with their edges, and errors in the same order (the operation cap on nodes, then on
// cascaded edges, against an alias no column binds, which is refused at the first row).
TEST_F(GqlMutationExec, FlatDetachesGiveWhatTheGeneralExecutionGives) {
  const std::vector<uint64_t> ids = seed_nodes({{"P", "a", {}}, {"P", "b", {}}, {"P", "c", {}}, {"P", "d", {}}});
  const uint64_t a = ids[0], b = ids[1], c = ids[2], d = ids[3];
  seed_edge(a, b, "R");
  seed_edge(b, c, "R");
  // A self-loop touches its node at both ends, so it checks that the two executions list such an
  // edge alike.
  seed_edge(c, c, "R");
  seed_edge(d, a, "R");
  const std::optional<uint64_t> null;
  using Rows = std::vector<std::vector<std::optional<uint64_t>>>;
  struct Case {
    std::string name;
    std::string text;
    // Cell i of a row belongs to column i here. An alias left out is unbound, which is an error,
    // unlike one bound to null.
    std::vector<std::string> columns;  // the aliases the rows bind, in column order
    Rows rows;
    uint64_t max_ops = 50000;
    std::string error;  // empty: none
  };
  const std::string one = "MATCH (n) DETACH DELETE n";
  const std::string both = "MATCH (a)-[]->(b) DETACH DELETE a, b";
  const std::string two_clauses = "MATCH (a)-[]->(b) DETACH DELETE a DETACH DELETE b";
  // With cap 2 the repeated a is free and c is the third node. In the edge cap cases, deleting a
  // and b takes edges a-b, d-a and b-c: 2 + 3 = 5 fits a cap of 5, while a cap of 3 breaks at the
  // fourth operation. The unbound cases pin the order of checks: a real first target breaks a zero
  // cap before b is looked up, a null costs nothing so b is reached, and the first of two clauses
  // finishes all its rows before the second asks for b.
  const std::vector<Case> cases = {
      {"repeats and nulls", one, {"n"}, {{b}, {a}, {b}, {null}, {c}}, 50000, ""},
      {"no rows", one, {"n"}, {}, 50000, ""},
      {"two targets", both, {"a", "b"}, {{a, b}, {b, c}, {null, c}, {null, null}}, 50000, ""},
      {"two clauses", two_clauses, {"a", "b"}, {{a, b}, {d, a}, {c, null}}, 50000, ""},
      {"a bound alias that no clause deletes", one, {"n", "m"}, {{null, a}, {b, c}}, 50000, ""},
      {"cap on nodes", one, {"n"}, {{a}, {a}, {b}, {c}}, 2, "GQL mutation max_mutation_ops exceeded: attempted 3, cap 2"},
      {"cap on edges", one, {"n"}, {{a}, {b}}, 3, "GQL mutation max_mutation_ops exceeded: attempted 4, cap 3"},
      {"cap on edges met", one, {"n"}, {{a}, {b}}, 5, ""},
      {"nothing to stage under a zero cap", one, {"n"}, {{null}, {null}}, 0, ""},
      {"unbound alias", both, {"a"}, {{a}, {b}}, 50000, "GQL DELETE node target alias 'b' was not materialized"},
      {"unbound alias after a target past the cap", both, {"a"}, {{a}, {b}}, 0,
       "GQL mutation max_mutation_ops exceeded: attempted 1, cap 0"},
      {"unbound alias after a null", both, {"a"}, {{null}, {b}}, 0, "GQL DELETE node target alias 'b' was not materialized"},
      {"unbound alias of a clause after the cap", two_clauses, {"a"}, {{a}, {b}, {c}}, 2,
       "GQL mutation max_mutation_ops exceeded: attempted 3, cap 2"},
      {"unbound alias without rows", both, {"a"}, {}, 50000, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const GqlMutationPlan plan = plan_of(k.text, params);
    std::vector<MutationRow> rows;
    MutationFlatRows flat;
    flat.count = k.rows.size();
    flat.node_aliases = k.columns;
    // Both vectors are sized by the plan's expression columns even though these statements have no
    // expressions.
    flat.row_slot.resize(plan.expression_columns.size());
    flat.shared.resize(plan.expression_columns.size());
    for (const std::vector<std::optional<uint64_t>>& r : k.rows) {
      AliasIdMap bound;
      for (size_t i = 0; i < k.columns.size(); ++i) bound.insert_or_assign(k.columns[i], r[i]);
      rows.push_back(row_of(plan, params, bound));
      // Flat rows lie one after another, with one cell per column. For "two targets" that gives a,
      // b, b, c, null, c, null, null.
      flat.node_ids.insert(flat.node_ids.end(), r.begin(), r.end());
    }
    // Both executions read this one begin view, so their read counts and the sequence in their
    // staged deletes can be compared.
    WriteTxnCore t = begin_txn(db);
    MutationExecOptions options;
    options.now = kNow;
    options.max_mutation_ops = k.max_ops;
    // These stay empty when the execution throws, so presence tells success from refusal.
    std::optional<MutationExecution> general, flat_run;
    const std::optional<std::string> general_error =
        invalid_operation_of([&] { general = execute_gql_mutation(plan, params, rows, *t.begin_view, options); });
    const std::optional<std::string> flat_error =
        invalid_operation_of([&] { flat_run = execute_flat_node_detaches(plan, flat, *t.begin_view, options); });
    // The errors are compared as optionals first, so a refusal in just one of the executions fails
    // here. The text is then held against the case, where empty stands for none.
    EXPECT_EQ(flat_error, general_error);
    EXPECT_EQ(general_error.value_or(""), k.error);
    ASSERT_EQ(flat_run.has_value(), general.has_value());
    if (!general) continue;
    EXPECT_EQ(stats_text(flat_run->stats), stats_text(general->stats));
    EXPECT_EQ(flat_run->read_count, general->read_count);
    ASSERT_EQ(flat_run->staged.size(), general->staged.size());
    for (size_t i = 0; i < general->staged.size(); ++i) {
      const TxnDeleteNode& want = std::get<TxnDeleteNode>(general->staged[i]);
      const TxnDeleteNode& got = std::get<TxnDeleteNode>(flat_run->staged[i]);
      EXPECT_EQ(got.target.id, want.target.id);
      // A staged delete carries the edges found in the begin view and the sequence of that view.
      // The commit relies on both, so equal targets alone wouldn't be enough.
      ASSERT_TRUE(got.begin_edges && want.begin_edges);
      EXPECT_EQ(got.begin_edges->ids, want.begin_edges->ids);
      EXPECT_EQ(got.begin_edges->visible_seq, want.begin_edges->visible_seq);
    }
    EXPECT_TRUE(flat_run->replacements.empty());
  }
}

// The commit of a detach delete takes the edges the statement found in its begin view, yet still
// refuses what was written since: an edge added to the node or a found edge changed since the
// begin. Nothing of a refused statement is written.
TEST_F(GqlMutationExec, DetachDeleteCommitChecksWritesSinceItsBegin) {
  enum class Later { Nothing, OtherNode, EdgeAdded, EdgeRemoved };
  struct Case {
    std::string name;
    Later later;
    uint64_t max_ops;
    // The message includes its category, as `display()` gives it.
    std::string error;  // with {} for the edge written later, none when the commit succeeds
  };
  // The statement costs one node and two edges, so a cap of 3 is just met when it runs. In
  // "capped" the edge added later makes it four, and the cap is reported instead of the conflict.
  const std::vector<Case> cases = {
      {"quiet", Later::Nothing, 50000, ""},
      {"other", Later::OtherNode, 50000, ""},
      {"added", Later::EdgeAdded, 50000, "transaction conflict: edge {} changed after transaction begin"},
      {"capped", Later::EdgeAdded, 3, "invalid operation: GQL mutation max_mutation_ops exceeded: attempted 4, cap 3"},
      {"removed", Later::EdgeRemoved, 50000, "transaction conflict: edge {} changed after transaction begin"},
  };
  const GqlMutationPlan plan = plan_of("MATCH (n) DETACH DELETE n", params);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so the case name goes into the keys to give each case fresh
    // nodes.
    const std::vector<uint64_t> ids = seed_nodes({{"P", c.name + "a", {}}, {"P", c.name + "b", {}}, {"P", c.name + "c", {}}});
    const uint64_t ab = seed_edge(ids[0], ids[1], "R");
    const uint64_t ca = seed_edge(ids[2], ids[0], "R");
    // This transaction must begin before the later write below, or that write would be part of its
    // view and there would be nothing to detect.
    WriteTxnCore t = begin_txn(db);
    MutationExecOptions options;
    options.now = kNow;
    options.max_mutation_ops = c.max_ops;
    MutationExecution ex = execute_gql_mutation(plan, params, {row_of(plan, params, {{"n", ids[0]}})}, *t.begin_view, options);
    EXPECT_EQ(stats_text(ex.stats), "mutation_rows=1 mutation_ops=3 nodes_deleted=1 edges_deleted=2");
    ASSERT_EQ(ex.staged.size(), 1u);
    const TxnDeleteNode& staged = std::get<TxnDeleteNode>(ex.staged[0]);
    ASSERT_TRUE(staged.begin_edges);
    // Both directions are found: a-b leaves the node and c-a enters it.
    EXPECT_EQ(staged.begin_edges->ids, (std::vector<uint64_t>{ab, ca}));

    // Holds the id the conflict message has to name. It stays empty in the two cases that commit.
    std::optional<uint64_t> later_edge;
    if (c.later == Later::OtherNode) seed_nodes({{"Q", c.name, {}}});
    if (c.later == Later::EdgeAdded) later_edge = seed_edge(ids[0], ids[2], "S");
    // The edge goes in a transaction of its own, committed while `t` is still open.
    if (c.later == Later::EdgeRemoved) {
      WriteTxnCore r = begin_txn(db);
      commit_after(r, {TxnDeleteEdge{TxnEdgeRef::of_id(ab)}});
      later_edge = ab;
    }
    // Taken after the later write, so an unchanged value further down speaks for the refused
    // statement alone.
    const uint64_t seq = visible_seq();
    std::optional<std::string> error;
    // Staging and commit sit in one block because either may refuse, and the case doesn't say
    // which.
    try {
      stage_gql_mutation(t, ex, c.max_ops);
      commit_txn(t);
    } catch (const EngineError& e) {
      error = e.display();
    }
    if (c.error.empty()) {
      EXPECT_EQ(error, std::nullopt);
      EXPECT_FALSE(node(ids[0]));
      EXPECT_FALSE(edge(ab));
      EXPECT_FALSE(edge(ca));
      EXPECT_TRUE(node(ids[1]));
      EXPECT_TRUE(node(ids[2]));
      continue;
    }
    // The format string is a run-time value, hence `fmt::runtime`. A message without a placeholder
    // ignores the extra argument.
    EXPECT_EQ(error, fmt::format(fmt::runtime(c.error), later_edge.value_or(0)));
    EXPECT_EQ(visible_seq(), seq);
    EXPECT_TRUE(node(ids[0]));
    EXPECT_TRUE(edge(ca));
    // In the "removed" case the edge is gone through the later write. In the other refused cases
    // it must still be there.
    EXPECT_EQ(edge(ab).has_value(), c.later != Later::EdgeRemoved);
    if (c.later == Later::EdgeAdded) {
      EXPECT_TRUE(edge(*later_edge));
    }
  }
}

TEST_F(GqlMutationExec, DeleteOfAnEdgeAndItsNodeCountsTheEdgeOnce) {
  const std::vector<uint64_t> ids = seed_nodes({{"P", "a", {}}, {"P", "b", {}}});
  const uint64_t r = seed_edge(ids[0], ids[1], "R");
  const GqlMutationPlan plan = plan_of("MATCH (a)-[r]->(b) DELETE r DETACH DELETE a", params);
  const MutationExecution ex = run(plan, params, {row_of(plan, params, {{"a", ids[0]}, {"b", ids[1]}}, {{"r", r}})});
  // `DELETE r` counts the edge and the cascade from a meets it again, which gives the one
  // duplicate. The two operations are the node and that edge.
  EXPECT_EQ(stats_text(ex.stats), "mutation_rows=1 mutation_ops=2 nodes_deleted=1 edges_deleted=1 duplicate_targets=1");
  // The edge needs no delete of its own, since it goes with the node.
  ASSERT_EQ(ex.staged.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<TxnDeleteNode>(ex.staged[0]));
}

TEST_F(GqlMutationExec, CreatedAndDeletedInOneStatementCountsNeither) {
  const uint64_t a = seed_nodes({{"P", "a", {}}})[0];
  const GqlMutationPlan plan = plan_of("MATCH (a) CREATE (a)-[:R]->(c:Q {key: 'c', x: 1}) DETACH DELETE c", params);
  const MutationExecution ex = run(plan, params, {row_of(plan, params, {{"a", a}})});
  // The four operations are the creates of c and its edge, the delete of c and the cascade to that
  // edge. The created and deleted counters, with labels and properties, cancel out for elements
  // that don't outlive the statement.
  EXPECT_EQ(stats_text(ex.stats), "mutation_rows=1 mutation_ops=4");
  ASSERT_EQ(ex.staged.size(), 3u);
  // c has no stored id, so the delete names it by the alias it was created under.
  EXPECT_EQ(std::get<TxnDeleteNode>(ex.staged[2]).target,
            TxnNodeRef::of_local(TxnLocalRef::of_alias("__gql_create_node_0_0_c")));
  EXPECT_FALSE(node_by_key("Q", "c"));
}

TEST_F(GqlMutationExec, DetachDeleteOfManyNodesTakesTheirEdges) {
  std::vector<std::tuple<std::string, std::string, PropertyMap>> specs;
  for (int i = 0; i < 300; ++i) specs.emplace_back("P", fmt::format("k{}", i), PropertyMap{});
  const std::vector<uint64_t> ids = seed_nodes(specs);
  {
    WriteTxnCore t = begin_txn(db);
    std::vector<TxnOp> ops;
    // 300 nodes in a chain give 299 edges, committed in one batch.
    for (int i = 0; i + 1 < 300; ++i) {
      TxnUpsertEdge e;
      e.from = TxnNodeRef::of_id(ids[i]);
      e.to = TxnNodeRef::of_id(ids[i + 1]);
      e.label = "NEXT";
      ops.push_back(std::move(e));
    }
    commit_after(t, std::move(ops));
  }
  // Each row also creates an edge from its node to a new hub, which goes with the deleted node.
  const GqlMutationPlan plan = plan_of("MATCH (n) CREATE (n)-[:H]->(h:Hub {key: $k}) DETACH DELETE n", params);
  std::vector<MutationRow> rows;
  // The supplied value replaces `$k` in slot 0, which gives each row its own hub key. With one key
  // for all rows, the second create would be refused as a duplicate.
  for (int i = 0; i < 200; ++i) rows.push_back(row_of(plan, params, {{"n", ids[i]}}, {}, {{0, GraphRowValue::string(fmt::format("h{}", i))}}));
  // The operations add up to 200 hub creates, 200 hub edge creates, 200 node deletes and 400
  // cascaded edges, 1000 in all. edges_deleted holds just the 200 stored chain edges, and
  // edges_created stays zero because no hub edge survives.
  const MutationExecution ex = run(plan, params, std::move(rows));
  // 200 hubs survive; the 200 hub edges and the 200 chain edges touching nodes 0..199 go. A hub
  // edge costs its create and its cascade.
  EXPECT_EQ(stats_text(ex.stats), "mutation_rows=200 mutation_ops=1000 nodes_created=200 nodes_deleted=200 "
                                  "edges_deleted=200 labels_added=200");
  EXPECT_FALSE(node(ids[199]));
  // Node 200 loses its edge to node 199 but isn't a target.
  EXPECT_TRUE(node(ids[200]));
  EXPECT_TRUE(node_by_key("Hub", "h7"));
}

TEST_F(GqlMutationExec, OperationCapRefusesBeforeAnythingIsStaged) {
  const uint64_t seq = visible_seq();
  const GqlMutationPlan plan = plan_of("CREATE (a:L {key: 'a'}), (b:L {key: 'b'}), (c:L {key: 'c'})", params);
  MutationExecOptions cap2;
  cap2.max_mutation_ops = 2;
  EXPECT_EQ(invalid_operation_of([&] { run(plan, params, {row_of(plan, params)}, cap2); }),
            "GQL mutation max_mutation_ops exceeded: attempted 3, cap 2");
  // `run` was asked to commit, so this shows that the refusal came before any write.
  EXPECT_EQ(visible_seq(), seq);
  MutationExecOptions cap3;
  cap3.max_mutation_ops = 3;
  // A cap equal to the number of operations is allowed. This run isn't committed, as just the
  // count matters.
  EXPECT_EQ(run(plan, params, {row_of(plan, params)}, cap3, false).stats.mutation_ops, 3u);

  // A detach delete of a node with one edge costs two operations.
  const std::vector<uint64_t> ids = seed_nodes({{"P", "x", {}}, {"P", "y", {}}});
  seed_edge(ids[0], ids[1], "R");
  const GqlMutationPlan del = plan_of("MATCH (n) DETACH DELETE n", params);
  MutationExecOptions cap1;
  cap1.max_mutation_ops = 1;
  EXPECT_EQ(invalid_operation_of([&] { run(del, params, {row_of(del, params, {{"n", ids[0]}})}, cap1); }),
            "GQL mutation max_mutation_ops exceeded: attempted 2, cap 1");
  // Nothing to stage (every target null) passes a zero cap.
  MutationExecOptions cap0;
  cap0.max_mutation_ops = 0;
  EXPECT_EQ(stats_text(run(del, params, {row_of(del, params, {{"n", std::nullopt}})}, cap0).stats), "skipped_null_targets=1");
}

// Random graphs and random rows against a plain model of what the statement must do: a DETACH
// DELETE over repeated and null targets, and a SET whose values switch between kinds, checked in
// the statistics and in the committed state.
TEST_F(GqlMutationExec, RandomDetachDeleteMatchesTheModel) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    reopen(false);
    // A fixed seed gives the same numbers on every platform, and `%` is used instead of a standard
    // distribution, whose results differ between libraries. A failure can so be repeated from its
    // seed.
    std::mt19937 rng(seed);
    std::vector<std::tuple<std::string, std::string, PropertyMap>> specs;
    for (int i = 0; i < 40; ++i) specs.emplace_back("P", fmt::format("s{}k{}", seed, i), PropertyMap{});
    const std::vector<uint64_t> ids = seed_nodes(specs);
    std::vector<std::pair<uint64_t, std::pair<int, int>>> edges;  // id, (from, to) positions
    // Both ends are drawn freely, so self-loops and repeated pairs occur, and the model handles
    // them by position.
    for (int i = 0; i < 80; ++i) {
      const int a = static_cast<int>(rng() % 40);
      const int b = static_cast<int>(rng() % 40);
      edges.push_back({seed_edge(ids[a], ids[b], "R"), {a, b}});
    }
    const GqlMutationPlan plan = plan_of("MATCH (n) DETACH DELETE n", params);
    std::vector<MutationRow> rows;
    std::set<int> deleted;
    uint64_t nulls = 0;
    uint64_t picks = 0;
    for (int r = 0; r < 25; ++r) {
      // About one row in six has a null target, which goes to the skipped counter and not to the
      // rows.
      if (rng() % 6 == 0) {
        rows.push_back(row_of(plan, params, {{"n", std::nullopt}}));
        ++nulls;
        continue;
      }
      const int p = static_cast<int>(rng() % 40);
      deleted.insert(p);
      ++picks;
      rows.push_back(row_of(plan, params, {{"n", ids[p]}}));
    }
    uint64_t incident = 0;
    // An edge goes when either end is deleted, and it adds one even when both are.
    for (const auto& [id, ends] : edges) incident += deleted.contains(ends.first) || deleted.contains(ends.second) ? 1 : 0;
    const MutationExecution ex = run(plan, params, std::move(rows));
    GqlMutationStats want;
    // Rows that repeat a deleted node still count as effective, so this is the number of non-null
    // picks. The operations use the distinct nodes.
    want.mutation_rows = picks;
    want.mutation_ops = deleted.size() + incident;
    want.nodes_deleted = deleted.size();
    want.edges_deleted = incident;
    want.skipped_null_targets = nulls;
    want.duplicate_targets = picks - deleted.size();
    EXPECT_EQ(stats_text(ex.stats), stats_text(want)) << "seed " << seed;
    // The committed state is checked as well as the counters, since a wrong delete could still add
    // up to the right sums.
    for (int i = 0; i < 40; ++i) EXPECT_EQ(node(ids[i]).has_value(), !deleted.contains(i)) << "seed " << seed;
    for (const auto& [id, ends] : edges) {
      EXPECT_EQ(edge(id).has_value(), !deleted.contains(ends.first) && !deleted.contains(ends.second)) << "seed " << seed;
    }
  }
}

TEST_F(GqlMutationExec, RandomSetMatchesTheModel) {
  // The model works with positions in this list: 0 is Int 1, 1 is Float 1.0, 2 is Int 2, 3 is null
  // and 4 is NaN. Positions 0 and 1 are numerically equal, so a change between them must still
  // count.
  const std::vector<GraphRowValue> choices{GraphRowValue::integer(1), GraphRowValue::floating(1.0), GraphRowValue::integer(2),
                                           GraphRowValue(), GraphRowValue::floating(kNaN)};
  // Position 3 means no property, as setting null removes it. NaN is built directly because
  // `build_create_property_value` refuses floats that aren't finite.
  const auto prop_of = [&](size_t c) -> std::optional<PropValue> {
    if (c == 3) return std::nullopt;
    if (c == 4) return PropValue::floating(kNaN);
    return build_create_property_value(choices[c]);
  };
  for (uint32_t seed : {7u, 8u, 9u}) {
    reopen(false);
    std::mt19937 rng(seed);
    std::vector<size_t> initial(20);
    std::vector<std::tuple<std::string, std::string, PropertyMap>> specs;
    for (int i = 0; i < 20; ++i) {
      initial[i] = rng() % choices.size();
      PropertyMap props;
      if (auto v = prop_of(initial[i])) props.insert_or_assign("x", *v);
      specs.emplace_back("P", fmt::format("s{}k{}", seed, i), std::move(props));
    }
    const std::vector<uint64_t> ids = seed_nodes(specs);
    // `m.v` is no literal, so its value is supplied for id 0 in each row. Binding m to node 0 then
    // affects which rows are effective.
    const GqlMutationPlan plan = plan_of("MATCH (n) MATCH (m) SET n.x = m.v", params);
    std::vector<MutationRow> rows;
    std::vector<int> row_node;
    std::vector<size_t> final_value = initial;
    std::set<int> targeted;
    for (int r = 0; r < 30; ++r) {
      const int p = static_cast<int>(rng() % 20);
      const size_t c = rng() % 4;  // NaN only in the seeded values: SET refuses non-finite floats
      rows.push_back(row_of(plan, params, {{"n", ids[p]}, {"m", ids[0]}}, {}, {{0, choices[c]}}));
      row_node.push_back(p);
      // Later rows overwrite earlier ones, so the last value drawn for a node is the one expected
      // in the end.
      final_value[p] = c;
      targeted.insert(p);
    }
    const auto same = [&](size_t a, size_t b) { return a == b || (a == 4 && b == 4); };
    GqlMutationStats want;
    std::set<int> changed;
    // Just the first and last values matter. A node that goes 0, 2, 0 has no update, though its
    // extra rows still count as duplicate targets.
    for (int i : targeted) {
      if (same(initial[i], final_value[i])) continue;
      changed.insert(i);
      ++want.nodes_updated;
      if (final_value[i] != 3) ++want.properties_set;
      // Setting null on a node that never had x removes nothing, and `same` has already passed
      // over that case.
      if (initial[i] != 3 && final_value[i] == 3) ++want.properties_removed;
    }
    want.mutation_ops = changed.size();
    // A row counts when the node it binds changed; every row also binds m to node 0.
    for (int p : row_node) want.mutation_rows += changed.contains(p) || changed.contains(0) ? 1 : 0;
    want.duplicate_targets = 30 - targeted.size();
    const MutationExecution ex = run(plan, params, std::move(rows));
    EXPECT_EQ(stats_text(ex.stats), stats_text(want)) << "seed " << seed;
    for (int i = 0; i < 20; ++i) {
      const std::optional<TxnNodeView> view = node(ids[i]);
      ASSERT_TRUE(view);
      const PropValue* x = view->props.find("x");
      const std::optional<PropValue> expect = prop_of(final_value[i]);
      // Presence is compared before the value, so a property stored as null wouldn't pass for a
      // removed one.
      ASSERT_EQ(x != nullptr, expect.has_value()) << "seed " << seed << " node " << i;
      if (x != nullptr) {
        // Identity, not numeric equality, is needed here: it tells Int 1 from Float 1.0 and
        // accepts a seeded NaN that was left alone.
        EXPECT_TRUE(prop_values_identical(*x, *expect)) << "seed " << seed << " node " << i << " " << prop_value_debug(*x) << " want " << prop_value_debug(*expect);
      }
    }
  }
}

TEST(MutationStats, DictionaryKeysFrameTheCounters) {
  ASSERT_EQ(std::size(kGqlMutationStatsKeys), 18u);
  EXPECT_EQ(kGqlMutationStatsKeys[0], "rows_matched");
  // rows_matched comes first among the dictionary keys, so the counter at i has its key at i + 1.
  for (size_t i = 0; i < std::size(kGqlMutationStatNames); ++i) EXPECT_EQ(kGqlMutationStatsKeys[i + 1], kGqlMutationStatNames[i]);
  EXPECT_EQ(kGqlMutationStatsKeys[15], "db_hits");
  GqlMutationStats s;
  // The two ends of the list get different values, which pins the order of
  // `gql_mutation_stat_values`.
  s.mutation_rows = 1;
  s.duplicate_targets = 14;
  const std::vector<uint64_t> v = gql_mutation_stat_values(s);
  EXPECT_EQ(v.front(), 1u);
  EXPECT_EQ(v.back(), 14u);
}

TEST(MutationRowCap, RefusesOverTheCap) {
  // A count equal to the cap passes.
  EXPECT_FALSE(invalid_operation_of([] { check_mutation_row_count(10, false, 10, 100); }));
  EXPECT_EQ(invalid_operation_of([] { check_mutation_row_count(11, false, 10, 100); }),
            "GQL mutation max_mutation_rows exceeded: attempted 11, cap 10");
  // The second argument being true adds one to the count: 5 becomes 6 against the cap of 5 on
  // bindings. Below, 4 becomes 5, which meets that cap but is over the row cap of 4.
  EXPECT_EQ(invalid_operation_of([] { check_mutation_row_count(5, true, 10, 5); }),
            "GQL mutation max_intermediate_bindings exceeded: attempted 6, cap 5");
  EXPECT_EQ(invalid_operation_of([] { check_mutation_row_count(4, true, 4, 5); }),
            "GQL mutation max_mutation_rows exceeded: attempted 5, cap 4");
}

struct ExecRefusal {
  std::string name;
  std::string text;
  std::map<uint64_t, GraphRowValue> supplied;  // values the read prefix would deliver
  std::string message;
};

// The test library finds this by argument-dependent lookup and prints the statement instead of the
// raw bytes of the case.
void PrintTo(const ExecRefusal& c, std::ostream* os) { *os << c.text; }

// Builds a map value with one entry, as the read prefix would deliver it for `+=`.
GraphRowValue map_of(std::string k, GraphRowValue v) {
  RowMap m;
  m.insert_or_assign(std::move(k), std::move(v));
  return GraphRowValue::map(std::move(m));
}

// Adds a parameter to the executor fixture, so the refusals share its seeding and run helpers.
class GqlMutationRefusal : public GqlMutationExec, public testing::WithParamInterface<ExecRefusal> {};

// Each statement runs over one row binding n to a stored node (labelled P only) and r to a
// stored edge; the statement fails and nothing is committed.
TEST_P(GqlMutationRefusal, FailsWithTheMessage) {
  const ExecRefusal& c = GetParam();
  const std::vector<uint64_t> ids = seed_nodes({{"P", "a", {}}, {"P", "b", {}}});
  const uint64_t r = seed_edge(ids[0], ids[1], "R");
  const uint64_t seq = visible_seq();
  // `big` is 2^63, one more than the largest int64, and NaN has no literal form, so both have to
  // come in as parameters.
  const GqlParamMap p{{"big", PropValue::uinteger(uint64_t{1} << 63)}, {"nan", PropValue::floating(kNaN)}};
  const GqlMutationPlan plan = plan_of(c.text, p);
  // n, m and r are bound in each case, whether or not the statement names them.
  MutationRow row = row_of(plan, p, {{"n", ids[0]}, {"m", ids[1]}}, {{"r", r}}, c.supplied);
  EXPECT_EQ(invalid_operation_of([&] { run(plan, p, {row}); }), c.message);
  EXPECT_EQ(visible_seq(), seq);
}

// Supplied values are keyed by expression id and stand in for reads such as `m.y`. The weight 1e39
// is a finite double, but the largest float is about 3.4e38. In "set window" the value -5 is a
// proper integer, and it is refused because it lies before the seeded edge's valid_from.
const ExecRefusal kRefusals[] = {
    {"empty key", "CREATE (a:L {key: ''})", {}, "GQL CREATE node key must be a non-empty string"},
    {"integer key", "CREATE (a:L {key: 1})", {}, "GQL CREATE node key must be a non-empty string"},
    {"weight too large", "CREATE (a:L {key: 'k', weight: 1e39})", {}, "GQL CREATE node weight is out of f32 range"},
    {"weight text", "CREATE (a:L {key: 'k', weight: 'x'})", {}, "GQL CREATE node weight must be a finite number"},
    {"valid_from past i64", "MATCH (n) MATCH (m) CREATE (n)-[:R {valid_from: $big}]->(m)", {},
     "GQL CREATE valid_from is out of i64 range"},
    {"empty window", "MATCH (n) MATCH (m) CREATE (n)-[:R {valid_from: 5, valid_to: 5}]->(m)", {},
     "GQL CREATE edge validity window requires valid_from < valid_to"},
    {"null valid_to", "MATCH (n) MATCH (m) CREATE (n)-[:R {valid_to: null}]->(m)", {},
     "GQL CREATE valid_to must be an integer epoch millis value"},
    {"nested NaN", "CREATE (a:L {key: 'k', x: {y: [$nan]}})", {}, "GQL CREATE property floats must be finite"},
    {"graph element stored", "MATCH (n) MATCH (m) SET n.x = m.y", {{0, GraphRowValue::node_id(3)}},
     "GQL CREATE properties cannot store graph elements or paths"},
    {"set weight range", "MATCH (n) SET n.weight = 1e39", {}, "GQL SET node weight is out of f32 range"},
    {"set weight text", "MATCH (n) SET n.weight = 'x'", {}, "GQL SET node weight must be a finite number"},
    {"set valid_to null", "MATCH ()-[r]->() SET r.valid_to = null", {},
     "GQL SET valid_to must be an integer epoch millis value"},
    {"set window", "MATCH ()-[r]->() SET r.valid_to = -5", {},
     "GQL SET edge validity window requires valid_from < valid_to"},
    {"merge map not a map", "MATCH (n) SET n += $big", {}, "GQL SET += requires a map value"},
    {"merge map reserved key", "MATCH (n) MATCH (m) SET n += m.props", {{0, map_of("key", GraphRowValue::string("k"))}},
     "SET += map key 'key' is reserved metadata"},
    {"last label", "MATCH (n) REMOVE n:P", {}, "cannot remove the last node label"},
};

INSTANTIATE_TEST_SUITE_P(Refusals, GqlMutationRefusal, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<ExecRefusal>& i) {
                           std::string out;
                           // Test names may hold just letters, digits and underscores, so "empty
                           // key" becomes "empty_key". The cast matters because `isalnum` is
                           // undefined for negative values.
                           for (char ch : i.param.name) out += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return out;
                         });

TEST_F(GqlMutationExec, SetEdgeWindowInTwoStepsAndMapMerge) {
  const std::vector<uint64_t> ids = seed_nodes({{"P", "a", {}}, {"P", "b", {}}});
  const uint64_t r = seed_edge(ids[0], ids[1], "R");
  const auto before = edge(r);
  // valid_to goes below valid_from first; only the final window is checked.
  const GqlMutationPlan plan = plan_of(
      "MATCH ()-[r]->() SET r.valid_to = 10 SET r.valid_from = 5, r += {w: 1, weight: 2, gone: null}", params);
  const MutationExecution ex = run(plan, params, {row_of(plan, params, {}, {{"r", r}})});
  // The two properties are `w` and `weight`. Window bounds aren't counted as properties, and a
  // null for the absent `gone` removes nothing. Three actions on one edge give two duplicates and
  // a single replacement.
  EXPECT_EQ(stats_text(ex.stats), "mutation_rows=1 mutation_ops=1 edges_updated=1 properties_set=2 duplicate_targets=2");
  const auto after = edge(r);
  EXPECT_EQ(after->valid_from, 5);
  EXPECT_EQ(after->valid_to, 10);
  EXPECT_EQ(after->weight, before->weight);  // weight in a map merge is a plain property
  EXPECT_EQ(after->props.find("weight")->as_int(), 2);
  // A replacement keeps the creation time of the edge it replaces.
  EXPECT_EQ(after->created_at, before->created_at);
}

TEST_F(GqlMutationExec, SnapshotLoadersReadTheBeginView) {
  PropertyMap props;
  props.insert_or_assign("x", PropValue::integer(1));
  const std::vector<uint64_t> ids = seed_nodes({{"P", "a", props}, {"Q", "b", {}}});
  const uint64_t r = seed_edge(ids[0], ids[1], "R");
  {
    // An upsert on the existing label and key reaches the stored node and gives it the second
    // label, Z.
    WriteTxnCore t = begin_txn(db);
    TxnUpsertNode two;
    two.labels = {"P", "Z"};
    two.key = "a";
    stage_txn_batch(t, {std::move(two)});
    commit_txn(t);
  }
  // It begins after the relabelling and before the delete, so its view has both labels and still
  // has the second node.
  WriteTxnCore t = begin_txn(db);
  // Written after this transaction began: the loader keeps the begin view's version.
  {
    WriteTxnCore later = begin_txn(db);
    stage_txn_batch(later, {TxnDeleteNode{TxnNodeRef::of_id(ids[1])}});
    commit_txn(later);
  }
  const LoadedNodeMap nodes = load_snapshot_nodes(*t.begin_view, {ids[0], ids[1]});
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(snapshot_label_names(nodes.at(ids[0])), (std::vector<std::string>{"P", "Z"}));
  // A loaded record starts with its working copy equal to the snapshot, which is why it doesn't
  // count as changed below.
  EXPECT_EQ(nodes.at(ids[0]).labels, snapshot_label_names(nodes.at(ids[0])));
  EXPECT_FALSE(node_record_changed(nodes.at(ids[0])));
  const LoadedEdgeMap edges = load_snapshot_edges(*t.begin_view, {r});
  EXPECT_EQ(edges.at(r).label, "R");
  EXPECT_FALSE(edge_record_changed(edges.at(r)));
  // An empty id list is no error and gives an empty map.
  EXPECT_TRUE(load_snapshot_nodes(*t.begin_view, {}).empty());
  EXPECT_TRUE(load_snapshot_edges(*t.begin_view, {}).empty());

  WriteTxnCore now = begin_txn(db);
  // A single missing id refuses the whole load instead of being left out of the result.
  EXPECT_EQ(invalid_operation_of([&] { load_snapshot_nodes(*now.begin_view, {ids[0], ids[1]}); }),
            fmt::format("GQL mutation target node {} was not found in the transaction snapshot", ids[1]));
  // The edge is missing from this view too, because deleting its end node took it along. An id
  // that never existed gets the same message.
  EXPECT_EQ(invalid_operation_of([&] { load_snapshot_edges(*now.begin_view, {r}); }),
            fmt::format("GQL mutation target edge {} was not found in the transaction snapshot", r));
  EXPECT_EQ(invalid_operation_of([&] { load_snapshot_edges(*now.begin_view, {999999}); }),
            "GQL mutation target edge 999999 was not found in the transaction snapshot");
}

// A MERGE adds its loaded batch to the statement's: ids already loaded keep their working copy
// (edits made by earlier clauses), the rest go in by id wherever they fall.
TEST(LoadedElements, MergedBatchKeepsLoadedCopiesAndIdOrder) {
  struct Case {
    std::vector<uint64_t> loaded;
    std::vector<uint64_t> batch;
  };
  // The batch falls after the loaded ids, before them, between them with 6 in both, and exactly
  // onto them. An empty side is tried each way.
  for (const Case& c : std::vector<Case>{{{}, {4, 9}},
                                         {{1, 2}, {5, 7}},
                                         {{5, 7}, {1, 2}},
                                         {{2, 6, 9}, {1, 6, 7, 12}},
                                         {{3, 4}, {3, 4}},
                                         {{3}, {}}}) {
    LoadedEdgeMap map;
    // The label tells where an entry came from, so an overwritten working copy shows up as "new".
    for (uint64_t id : c.loaded) map.emplace(id, LoadedEdge{}).first->second.label = "kept";
    LoadedEdgeMap batch;
    for (uint64_t id : c.batch) batch.emplace(id, LoadedEdge{}).first->second.label = "new";
    map.merge_new(std::move(batch));
    std::set<uint64_t> want(c.loaded.begin(), c.loaded.end());
    want.insert(c.batch.begin(), c.batch.end());
    std::vector<uint64_t> got;
    for (const auto& [id, e] : map) {
      got.push_back(id);
      const bool was_loaded = std::find(c.loaded.begin(), c.loaded.end(), id) != c.loaded.end();
      EXPECT_EQ(e.label, was_loaded ? "kept" : "new") << id;
      // Lookup by id must lead to the very entry the walk visits, hence the comparison of
      // addresses.
      EXPECT_EQ(&map.find(id)->second, &e);
    }
    EXPECT_EQ(got, std::vector<uint64_t>(want.begin(), want.end()));
    EXPECT_EQ(map.find(1000), map.end());
  }
  // Out-of-order single entries land in place; a repeated id keeps the first.
  LoadedEdgeMap map;
  // `emplace` for the second 2 returns the entry already there, so its valid_to is raised twice.
  // That gives {2, 2}, while 5 and 8 are raised once.
  for (uint64_t id : {8, 2, 5, 2}) map.emplace(id, LoadedEdge{}).first->second.valid_to += 1;
  std::vector<std::pair<uint64_t, int64_t>> got;
  for (const auto& [id, e] : map) got.emplace_back(id, e.valid_to);
  EXPECT_EQ(got, (std::vector<std::pair<uint64_t, int64_t>>{{2, 2}, {5, 1}, {8, 1}}));
}

// A row's bindings behave as the ordered map they stand for, past the entries held in place:
// the executor's row walks (effect flags, the evaluator's mirror) depend on the name order.
TEST(MutationRowBindings, AliasMapWalksInNameOrderLikeAMap) {
  // The lists cover reversed and sorted input, names that are prefixes of others, enough names to
  // outgrow the entries held in place, and a repeated name.
  const std::vector<std::vector<std::string>> inserts = {
      {"b", "a"}, {"a", "b", "c"}, {"zz", "z", "a", "m", "ab", "b"}, {"n", "n", "m"}};
  for (const std::vector<std::string>& names : inserts) {
    AliasIdMap map;
    std::map<std::string, std::optional<uint64_t>, std::less<>> model;
    uint64_t v = 0;
    for (const std::string& n : names) {
      // The return flags must agree too: for the repeated `n` the second `emplace` reports false
      // and keeps the first value.
      EXPECT_EQ(map.emplace(n, std::optional<uint64_t>(v)).second, model.emplace(n, v).second) << n;
      // The extra names fall between the others, with `zx` between `z` and `zz`, so entries are
      // also inserted in the middle.
      map.insert_or_assign(n + "x", std::nullopt);
      model.insert_or_assign(n + "x", std::nullopt);
      ++v;
    }
    // Erasing the first name inserted removes an entry that needn't be first in name order.
    EXPECT_EQ(map.erase(names.front()), model.erase(names.front()));
    EXPECT_EQ(map.erase("absent"), 0u);
    // Assignment through `operator[]` must overwrite the present entry rather than add a second
    // one.
    map[names.back()] = 99;
    model[names.back()] = 99;
    // Copying both into vectors compares the walk order as well as the contents.
    const std::vector<std::pair<std::string, std::optional<uint64_t>>> got(map.begin(), map.end());
    const std::vector<std::pair<std::string, std::optional<uint64_t>>> want(model.begin(), model.end());
    EXPECT_EQ(got, want);
    for (const auto& [k, value] : model) {
      ASSERT_NE(map.find(k), map.end()) << k;
      EXPECT_EQ(map.at(k), value);
    }
    EXPECT_EQ(map.contains(names.front()), model.contains(names.front()));
    EXPECT_EQ(map.find("absent"), map.end());
  }
}

TEST(MutationValidityWindow, ChecksFinalWindows) {
  // Wraps one window in a created edge. Loaded edges go in through the second argument and are
  // tried separately below.
  const auto check = [](int64_t from, int64_t to) {
    CreatedEdge e;
    e.valid_from = from;
    e.valid_to = to;
    return invalid_operation_of([&] { check_set_validity_window({e}, {}); });
  };
  const std::optional<std::string> refused = "GQL SET edge validity window requires valid_from < valid_to";
  // The end is exclusive, so equal bounds make an empty window and are refused, while 5 to 6 is
  // the shortest that passes.
  EXPECT_EQ(check(5, 5), refused);
  EXPECT_EQ(check(5, 6), std::nullopt);
  // The widest bound must not overflow in the check.
  EXPECT_EQ(check(std::numeric_limits<int64_t>::max() - 1, std::numeric_limits<int64_t>::max()), std::nullopt);
  EXPECT_EQ(check(0, 0), refused);
  LoadedEdgeMap loaded;
  loaded[7].valid_from = 3;
  loaded[7].valid_to = 2;
  EXPECT_EQ(invalid_operation_of([&] { check_set_validity_window({}, loaded); }), refused);
  // With no edges there is nothing to refuse.
  EXPECT_EQ(invalid_operation_of([] { check_set_validity_window({}, {}); }), std::nullopt);
}

TEST(MutationValues, KindsStayDistinctAndNaNComparesByBits) {
  EXPECT_EQ(build_create_property_value(GraphRowValue::integer(1)).kind(), PropKind::Int);
  EXPECT_EQ(build_create_property_value(GraphRowValue::uinteger(1)).kind(), PropKind::UInt);
  EXPECT_EQ(build_create_property_value(GraphRowValue::floating(1.0)).kind(), PropKind::Float);
  // An empty list or map is a value of its own kind and isn't turned into null.
  EXPECT_TRUE(build_create_property_value(GraphRowValue::list({})).as_array().empty());
  EXPECT_TRUE(build_create_property_value(GraphRowValue::map({})).as_map().empty());
  // The graph element sits inside a list, so the check has to go down into nested values.
  EXPECT_EQ(invalid_operation_of([] { eval_mutation_operation_expr(GraphRowValue::list({GraphRowValue::node_id(1)})); }),
            "GQL CREATE operation expression cannot produce graph elements");
  EXPECT_EQ(invalid_operation_of([] {
              build_create_property_value(GraphRowValue::floating(std::numeric_limits<double>::infinity()));
            }),
            "GQL CREATE property floats must be finite");

  EXPECT_TRUE(prop_values_identical(PropValue::floating(kNaN), PropValue::floating(kNaN)));
  // These two are equal under `==`, but their sign bits differ.
  EXPECT_FALSE(prop_values_identical(PropValue::floating(0.0), PropValue::floating(-0.0)));
  EXPECT_FALSE(prop_values_identical(PropValue::integer(1), PropValue::floating(1.0)));
  EXPECT_FALSE(prop_values_identical(PropValue::integer(1), PropValue::uinteger(1)));
  LoadedNode n;
  // NaN sits in the weight and inside an array property, both copied unchanged from the snapshot.
  // A comparison with `==` at either place would report a change.
  n.snapshot.weight = std::nanf("");
  n.weight = n.snapshot.weight;
  n.snapshot.props.insert_or_assign("f", PropValue::array({PropValue::floating(kNaN)}));
  n.props = n.snapshot.props;
  n.labels = {"A", "B"};
  n.snapshot_labels = std::make_shared<const std::vector<std::string>>(n.labels);
  EXPECT_FALSE(node_record_changed(n));
  n.labels = {"B", "A"};  // labels compare as sets
  EXPECT_FALSE(node_record_changed(n));
  n.labels = {"A", "C"};
  EXPECT_TRUE(node_record_changed(n));
}

// A MERGE action that reads the merged alias is evaluated when it runs, through the GQL
// evaluator, against the statement's working record; other values come from the row.
TEST(MutationActionValues, RuntimeValuesGoThroughTheEvaluator) {
  const GqlParamMap params;
  const GqlMutationPlan plan = plan_of("MERGE (m:L {key: 'k'}) ON MATCH SET m.x = m.x + 1", params);
  // Column 0 is the key 'k', known when the row is bound. Column 1 is `m.x + 1`, which reads the
  // merged node and so must wait.
  ASSERT_EQ(plan.expression_columns.size(), 2u);
  ASSERT_TRUE(plan.expression_columns[1].runtime_evaluated());
  // Sets up what a MERGE would have left when the action runs: a created node with x = 41 in the
  // state.
  MutationExecState state;
  CreatedNode m;
  m.labels = {"L"};
  m.key = "k";
  m.local = "__gql_merge_node_0_0";
  m.props.insert_or_assign("x", PropValue::integer(41));
  state.created_nodes.push_back(m);
  MutationRow row = row_of(plan, params);
  // The alias maps to a position in `created_nodes`, not to a stored id.
  row.created_node_aliases["m"] = 0;

  const MutationRuntimeEvaluator eval = gql_mutation_runtime_evaluator();
  // The evaluator reads 41 from the working record and gives 42. Nothing was stored, so the value
  // can't come from the database.
  const GraphRowValue v = eval_merge_action_value(plan, params, row, 1, state, &eval);
  ASSERT_EQ(v.kind(), RowKind::Int);
  EXPECT_EQ(std::get<2>(v.storage), 42);
  // Id 0 isn't a run-time expression, so its value is taken from the row's slot.
  EXPECT_EQ(std::get<5>(eval_merge_action_value(plan, params, row, 0, state, &eval).storage), "k");

  // Id 2 is past the plan's two columns. An id the plan knows whose slot is empty has a message of
  // its own, tried after the reset.
  EXPECT_EQ(invalid_operation_of([&] { eval_merge_action_value(plan, params, row, 2, state, &eval); }),
            "GQL mutation expression ref #2 is missing from the execution plan");
  row.values[0].reset();
  EXPECT_EQ(invalid_operation_of([&] { eval_merge_action_value(plan, params, row, 0, state, &eval); }),
            "GQL mutation expression ref #0 is missing from execution row");
}

TEST(MutationExpressionAliases, CollectsStoredNodeAndEdgeAliases) {
  const GqlParamMap params;
  const GqlMutationPlan plan =
      plan_of("MATCH (a)-[r]->(b) MATCH (c) CREATE (d:L {key: 'k'}) SET a.x = c.y + coalesce(a.z, r.w), d.q = 1", params);
  // Column 0 is the key of d, so the first SET value is at 1.
  const GqlExpr& value = plan.expression_columns[1].source;  // c.y + coalesce(a.z, r.w)
  std::set<std::string> nodes;
  std::set<std::string> edges;
  collect_expression_aliases(plan, value, nodes, edges);
  // The walk goes down into the arguments of `coalesce` to find a and r. b is bound by the pattern
  // but not read in this expression, so it isn't collected.
  EXPECT_EQ(nodes, (std::set<std::string>{"a", "c"}));
  EXPECT_EQ(edges, (std::set<std::string>{"r"}));
}

}  // namespace
}  // namespace quarvelle
