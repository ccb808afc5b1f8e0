// GQL node and relationship MERGE and the CREATE-target check, against a real database in a
// temporary directory: statements are parsed, validated and lowered, their input rows are built by
// hand (as the read prefix would bind them), executed, checked against the begin view, staged in
// one write transaction and committed. Every case checks the statistics, or the exact refusal.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/overloaded.h"
#include "engine/database_facade.h"
#include "gql/parser.h"
#include "gql_mutation/mutation_eval_bridge.h"
#include "gql_mutation/mutation_exec.h"
#include "gql_mutation/mutation_merge.h"
#include "test_support.h"
#include "txn/write_txn.h"

namespace quarvelle {
namespace {

using test_support::TempDir;

constexpr int64_t kNow = 1'700'000'000'000;

GraphRowValue merge_literal(const GqlExpr& e) {
  return std::visit(Overloaded{
                        [](const GqlExpr::Literal& l) {
                          return std::visit(Overloaded{
                                                [](GqlLiteral::Null) { return GraphRowValue(); },
                                                [](bool b) { return GraphRowValue::boolean(b); },
                                                [](int64_t i) { return GraphRowValue::integer(i); },
                                                [](double d) { return GraphRowValue::floating(d); },
                                                [](std::string_view s) { return GraphRowValue::string(std::string(s)); },
                                            },
                                            l.value.value);
                        },
                        [](const auto&) -> GraphRowValue { throw std::runtime_error("not a literal"); },
                    },
                    e.node);
}

GqlMutationPlan merge_plan_of(const std::string& text) {
  GqlMutationLoweringServices s;
  s.lower_expression = [](const GqlExpr&, const GqlAliasKindMap&) { return GraphRowExpr::null(); };
  s.lower_read = [](GqlReadAnalysis, const GqlParamMap&, uint64_t) { return MutationReadTarget{GraphRowQuery{}, {}, nullptr}; };
  return lower_gql_mutation(validate_gql_mutation(parse_gql(text, {}), {}), {}, {}, s);
}

std::string merge_stats_text(const GqlMutationStats& s) {
  const std::vector<uint64_t> values = gql_mutation_stat_values(s);
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i] != 0) out += fmt::format("{}{}={}", out.empty() ? "" : " ", kGqlMutationStatNames[i], values[i]);
  }
  return out;
}

// One input row: alias -> seeded element ("a", "b", "c", "multi" nodes, "ab" the edge; "-" null), and
// "$N" -> the value of expression N ("#null", "#int" or a string).
using RowSpec = std::vector<std::pair<std::string, std::string>>;

struct MergeCase {
  std::string name;
  std::string statement;
  std::vector<RowSpec> rows;  // empty: one row of literals only
  bool edge_uniqueness = true;
  std::string stats;  // expected counters, when the statement succeeds
  std::string error;  // the InvalidOperation text, when it fails
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class GqlMerge : public ::testing::Test {
 protected:
  void open(bool edge_uniqueness) {
    DbOptions o;
    o.wal_sync_mode = WalSyncMode::immediate();
    o.edge_uniqueness = edge_uniqueness;
    db = open_database(dir.path() / "db", o, txn_write_plan_services());
    WriteTxnCore t = begin_txn(db);
    const auto node = [](std::vector<std::string> labels, std::string key, std::string alias) {
      TxnUpsertNode n;
      n.labels = std::move(labels);
      n.key = std::move(key);
      n.alias = std::move(alias);
      n.props.insert_or_assign("p", PropValue::integer(1));
      return n;
    };
    std::vector<TxnOp> ops{node({"L"}, "a", "a"), node({"L"}, "b", "b"), node({"M"}, "c", "c"),
                           node({"L", "X"}, "multi", "multi")};
    TxnUpsertEdge e;  // a window that has ended long ago
    e.from = TxnNodeRef::of_local(TxnLocalRef::of_alias("a"));
    e.to = TxnNodeRef::of_local(TxnLocalRef::of_alias("b"));
    e.label = "T";
    e.valid_from = 0;
    e.valid_to = 10;
    e.alias = "ab";
    ops.push_back(std::move(e));
    stage_txn_batch(t, std::move(ops));
    const TxnCommitResult r = commit_txn(t);
    for (const auto& [alias, id] : r.node_aliases) ids[alias] = id;
    for (const auto& [alias, id] : r.edge_aliases) ids[alias] = id;
  }
  void TearDown() override { db.release(); }

  MutationRow row_from(const GqlMutationPlan& plan, const RowSpec& spec) {
    MutationRow row;
    row.values.resize(plan.expression_columns.size());
    for (const MutationExpressionColumn& c : plan.expression_columns) {
      if (!c.runtime_evaluated()) row.values[c.index] = merge_literal(c.source);
    }
    for (const auto& [name, v] : spec) {
      if (name[0] == '$') {
        row.values[std::stoul(name.substr(1))] = v == "#null" ? GraphRowValue()
                                                 : v == "#int" ? GraphRowValue::integer(5)
                                                               : GraphRowValue::string(v);
      } else if (plan.alias_kinds.at(name) == GqlAliasKind::Edge) {
        row.edge_bindings[name] = v == "-" ? std::nullopt : std::optional<uint64_t>(ids.at(v));
      } else {
        row.node_bindings[name] = v == "-" ? std::nullopt : std::optional<uint64_t>(ids.at(v));
      }
    }
    return row;
  }

  // Runs the statement as the statement executor does: execute, check the CREATE targets, stage,
  // commit. Throws the first error; nothing is committed then.
  MutationExecution run(const std::string& statement, const std::vector<RowSpec>& specs, uint64_t max_ops = 50000) {
    const GqlMutationPlan plan = merge_plan_of(statement);
    std::vector<MutationRow> rows;
    if (specs.empty()) rows.push_back(row_from(plan, {}));
    for (const RowSpec& s : specs) rows.push_back(row_from(plan, s));
    WriteTxnCore t = begin_txn(db);
    const MutationRuntimeEvaluator eval = gql_mutation_runtime_evaluator();
    MutationExecOptions o;
    o.now = kNow;
    o.edge_uniqueness = t.edge_uniqueness;
    o.max_mutation_ops = max_ops;
    o.runtime_eval = &eval;
    MutationExecution ex = execute_gql_mutation(plan, {}, std::move(rows), *t.begin_view, o);
    check_create_targets_absent(t, ex);
    MutationExecution staged = ex;
    stage_gql_mutation(t, staged, max_ops);
    commit_txn(t);
    return ex;
  }

  std::optional<TxnNodeView> node_by_key(const std::string& label, const std::string& key) {
    WriteTxnCore t = begin_txn(db);
    return txn_get_node_target(t, TxnNodeRef::of_key(label, key));
  }
  uint64_t visible_seq() { return begin_txn(db).begin_view->visible_seq; }

  TempDir dir;
  DatabaseHandle db;
  std::map<std::string, uint64_t> ids;
};

// Texts that name seeded ids are filled in when the case runs.
std::string fill_ids(const std::string& text, const std::map<std::string, uint64_t>& ids) {
  return fmt::format(fmt::runtime(text), ids.count("a") ? ids.at("a") : 0, ids.count("b") ? ids.at("b") : 0);
}

class GqlMergeCases : public GqlMerge, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(GqlMergeCases, CountsOrRefuses) {
  const MergeCase& c = GetParam();
  open(c.edge_uniqueness);
  const uint64_t seq = visible_seq();
  if (!c.error.empty()) {
    EXPECT_EQ(test_support::invalid_operation_of([&] { run(c.statement, c.rows); }), fill_ids(c.error, ids));
    EXPECT_EQ(visible_seq(), seq) << "a refused statement must leave the database unchanged";
    return;
  }
  const MutationExecution ex = run(c.statement, c.rows);
  EXPECT_EQ(merge_stats_text(ex.stats), c.stats);
}

const RowSpec kAB = {{"a", "a"}, {"b", "b"}};

const MergeCase kMergeCases[] = {
    // Node MERGE.
    {"two rows one new key", "MERGE (n:L {key: 'new'}) ON CREATE SET n.c = 1 ON MATCH SET n.m = 2", {{}, {}}, true,
     "mutation_rows=2 mutation_ops=1 nodes_created=1 labels_added=1 properties_set=2 duplicate_targets=1", ""},
    {"stored key matches", "MERGE (n:L {key: 'a'}) ON CREATE SET n.c = 1 ON MATCH SET n.m = 2", {}, true,
     "mutation_rows=1 mutation_ops=1 nodes_updated=1 properties_set=1", ""},
    {"stored key matches with other labels", "MERGE (n:X {key: 'multi'}) ON MATCH SET n.p = 1", {}, true, "", ""},
    {"label never registered creates", "MERGE (n:Fresh {key: 'a'})", {{}, {}}, true,
     "mutation_rows=1 mutation_ops=1 nodes_created=1 labels_added=1", ""},
    {"second clause reuses the decision", "MERGE (n:L {key: 'q'}) MERGE (m:L {key: 'q'}) ON MATCH SET m.v = 3", {}, true,
     "mutation_rows=1 mutation_ops=1 nodes_created=1 labels_added=1 properties_set=1", ""},
    {"keys per row", "MERGE (n:L {key: 'x'})", {{{"$0", "a"}}, {{"$0", "z"}}, {{"$0", "z"}}}, true,
     "mutation_rows=1 mutation_ops=1 nodes_created=1 labels_added=1", ""},
    {"ON MATCH reads the matched node", "MERGE (n:L {key: 'a'}) ON MATCH SET n.p = n.p + 1", {}, true,
     "mutation_rows=1 mutation_ops=1 nodes_updated=1 properties_set=1", ""},
    {"null key", "MERGE (n:L {key: 'x'})", {{{"$0", "#null"}}}, true, "", "GQL MERGE node key must be a non-empty string"},
    {"integer key", "MERGE (n:L {key: 'x'})", {{{"$0", "#int"}}}, true, "", "GQL MERGE node key must be a non-empty string"},
    {"empty key", "MERGE (n:L {key: ''})", {}, true, "", "GQL MERGE node key must be a non-empty string"},
    {"merged key created again", "MERGE (n:L {key: 'q'}) CREATE (m:L {key: 'q'})", {}, true, "",
     "duplicate node CREATE target (L, q) in one statement"},
    // Relationship MERGE.
    {"relationship MERGE needs edge_uniqueness", "MATCH (a:L) MATCH (b:L) MERGE (a)-[r:T]->(b)", {kAB}, false, "",
     "GQL relationship MERGE requires edge_uniqueness=true"},
    {"stored triple matches whatever its window", "MATCH (a:L) MATCH (b:L) MERGE (a)-[r:T]->(b) ON MATCH SET r.seen = 1",
     {kAB}, true, "mutation_rows=1 mutation_ops=1 edges_updated=1 properties_set=1", ""},
    {"two rows one new triple", "MATCH (a:L) MATCH (b:L) MERGE (b)-[r:T]->(a) ON CREATE SET r.c = 1 ON MATCH SET r.m = 2",
     {kAB, kAB}, true, "mutation_rows=2 mutation_ops=1 edges_created=1 properties_set=2 duplicate_targets=1", ""},
    {"null endpoint skips the row", "MATCH (a:L) OPTIONAL MATCH (b:L) MERGE (a)-[r:T]->(b) ON CREATE SET r.c = 1",
     {{{"a", "a"}, {"b", "-"}}, {{"a", "b"}, {"b", "a"}}}, true,
     "mutation_rows=1 mutation_ops=1 edges_created=1 properties_set=1 skipped_null_targets=1", ""},
    {"merged node as endpoint", "MATCH (b:L) MERGE (a:N {key: 'n'}) MERGE (a)-[r:T]->(b)", {{{"b", "b"}}, {{"b", "b"}}},
     true, "mutation_rows=1 mutation_ops=2 nodes_created=1 edges_created=1 labels_added=1", ""},
    {"unknown relationship type creates", "MATCH (a:L) MATCH (b:L) MERGE (a)-[r:NEW]->(b)", {kAB}, true,
     "mutation_rows=1 mutation_ops=1 edges_created=1", ""},
    {"MERGE action changes a read alias", "MATCH (a:L) MATCH (b:L) MERGE (a)-[r:T]->(b) ON MATCH SET b.linked = true",
     {kAB}, true, "mutation_rows=1 mutation_ops=1 nodes_updated=1 properties_set=1", ""},
    // CREATE and MERGE share the statement's triples.
    {"MERGE binds the edge CREATE made",
     "MATCH (a:L) MATCH (b:L) CREATE (a)-[c:U]->(b) MERGE (a)-[r:U]->(b) ON CREATE SET r.c = 1 ON MATCH SET r.m = 2",
     {kAB}, true, "mutation_rows=1 mutation_ops=1 edges_created=1 properties_set=1", ""},
    {"MERGE binds the edge CREATE made between created nodes",
     "CREATE (a:N {key: 'x'})-[:U]->(b:N {key: 'y'}) MERGE (a)-[r:U]->(b) ON MATCH SET r.m = 2", {}, true,
     "mutation_rows=1 mutation_ops=3 nodes_created=2 edges_created=1 labels_added=2 properties_set=1", ""},
    {"MERGE binds an unaliased CREATE edge that a DELETE removes",
     "MATCH (a:L) MATCH (b:L) CREATE (a)-[:U]->(b) MERGE (a)-[r:U]->(b) DELETE r", {kAB}, true,
     "mutation_rows=1 mutation_ops=2", ""},
    {"CREATE of a merged triple", "MATCH (a:L) MATCH (b:L) MERGE (b)-[r:U]->(a) CREATE (b)-[:U]->(a)", {kAB}, true, "",
     "duplicate edge CREATE target (Id({1}), Id({0}), U) in one statement"},
    {"CREATE of a matched stored triple", "MATCH (a:L) MATCH (b:L) MERGE (a)-[r:T]->(b) CREATE (a)-[:T]->(b)", {kAB}, true,
     "", "duplicate edge CREATE target (Id({0}), Id({1}), T) in one statement"},
    // MERGE after a DELETE of the element it would bind.
    {"node MERGE of a deleted stored node", "MATCH (a:L) DETACH DELETE a MERGE (m:L {key: 'a'})", {{{"a", "a"}}}, true, "",
     "GQL node MERGE target (L, a) was deleted earlier in this statement"},
    {"node MERGE of a deleted merged node", "MERGE (n:L {key: 'q'}) DETACH DELETE n MERGE (m:L {key: 'q'})", {}, true, "",
     "GQL node MERGE target (L, q) was deleted earlier in this statement"},
    {"relationship MERGE of a deleted stored edge", "MATCH (a:L)-[e:T]->(b:L) DELETE e MERGE (a)-[r:T]->(b)",
     {{{"a", "a"}, {"b", "b"}, {"e", "ab"}}}, true, "",
     "GQL relationship MERGE target (Id({0}), Id({1}), T) was deleted earlier in this statement"},
    {"relationship MERGE of a deleted merged edge",
     "MATCH (a:L) MATCH (b:L) MERGE (b)-[r:T]->(a) DELETE r MERGE (b)-[s:T]->(a)", {kAB}, true, "",
     "GQL relationship MERGE target (Id({1}), Id({0}), T) was deleted earlier in this statement"},
    {"relationship MERGE from a node deleted under another alias",
     "MATCH (a:L) MATCH (b:L) MATCH (c:L) DETACH DELETE c MERGE (a)-[r:T]->(b)", {{{"a", "a"}, {"b", "b"}, {"c", "a"}}},
     true, "", "GQL relationship MERGE target (Id({0}), Id({1}), T) was deleted earlier in this statement"},
    // The CREATE-target check against the begin view.
    {"CREATE of a stored key", "CREATE (n:L {key: 'a'})", {}, true, "", "GQL CREATE node target (L, a) already exists"},
    {"CREATE names the first stored label", "CREATE (n:X:L {key: 'multi'})", {}, true, "",
     "GQL CREATE node target (L, multi) already exists"},
    {"CREATE of a key stored under another label", "CREATE (n:M {key: 'a'})", {}, true,
     "mutation_rows=1 mutation_ops=1 nodes_created=1 labels_added=1", ""},
    {"CREATE with an unknown label", "CREATE (n:Fresh {key: 'a'})", {}, false,
     "mutation_rows=1 mutation_ops=1 nodes_created=1 labels_added=1", ""},
    {"CREATE of a stored triple", "MATCH (a:L) MATCH (b:L) CREATE (a)-[:T]->(b)", {kAB}, true, "",
     "GQL CREATE edge target ({0}, {1}, T) already exists"},
    {"CREATE of a stored triple without edge_uniqueness", "MATCH (a:L) MATCH (b:L) CREATE (a)-[:T]->(b)", {kAB}, false,
     "mutation_rows=1 mutation_ops=1 edges_created=1", ""},
    {"node target reported before edge target", "MATCH (a:L) MATCH (b:L) CREATE (a)-[:T]->(b), (:L {key: 'b'})", {kAB},
     true, "", "GQL CREATE node target (L, b) already exists"},
};

INSTANTIATE_TEST_SUITE_P(Merge, GqlMergeCases, testing::ValuesIn(kMergeCases),
                         [](const testing::TestParamInfo<MergeCase>& info) {
                           std::string out;
                           for (char ch : info.param.name) out += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return out;
                         });

// The committed state: one node for two rows of one new key, ON CREATE from the first row and ON
// MATCH from the second; one edge for a CREATE and a MERGE of one triple, carrying the MERGE's ON
// MATCH value, and the merged triple between stored nodes handed to the CREATE-target check.
TEST_F(GqlMerge, CommitsOneElementPerIdentity) {
  open(true);
  const MutationExecution merged = run("MERGE (n:L {key: 'new'}) ON CREATE SET n.c = 1 ON MATCH SET n.m = n.c + 1", {{}, {}});
  ASSERT_EQ(merged.created_nodes.size(), 1u);
  EXPECT_EQ(merged.created_nodes[0].local, "__gql_merge_node_0_n");
  EXPECT_EQ(merged.rows[1].created_node_aliases.at("n"), 0u);
  EXPECT_EQ(merged.created_node_keys, (std::set<std::pair<std::string, std::string>>{{"L", "new"}}));
  const std::optional<TxnNodeView> n = node_by_key("L", "new");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->props.find("c")->as_int(), 1);
  EXPECT_EQ(n->props.find("m")->as_int(), 2);  // the second row read what the first row's ON CREATE set

  const MutationExecution ex = run(
      "MATCH (a:L) MATCH (b:L) CREATE (a)-[c:U]->(b) MERGE (a)-[r:U]->(b) ON MATCH SET r.m = 2 "
      "MERGE (b)-[s:V]->(a)",
      {{{"a", "a"}, {"b", "b"}}});
  ASSERT_EQ(ex.created_edges.size(), 2u);
  EXPECT_EQ(ex.created_edges[0].props.find("m")->as_int(), 2);
  EXPECT_EQ(ex.rows[0].created_edge_aliases.at("r"), 0u);
  EXPECT_EQ(ex.existing_endpoint_triples,
            (std::set<EndpointTriple>{{ids["a"], ids["b"], "U"}, {ids["b"], ids["a"], "V"}}));
  WriteTxnCore t = begin_txn(db);
  const std::optional<TxnEdgeView> e = txn_get_edge_target(
      t, TxnEdgeRef::of_triple(TxnNodeRef::of_id(ids["a"]), TxnNodeRef::of_id(ids["b"]), "U"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->props.find("m")->as_int(), 2);
}

// Relationship MERGE is refused without edge_uniqueness also when the read prefix found no rows,
// and both MERGE forms and the CREATE-target check refuse a closed transaction.
TEST_F(GqlMerge, RefusalsWithoutRowsAndOnClosedTransactions) {
  open(false);
  const GqlMutationPlan rel = merge_plan_of("MATCH (a:L) MATCH (b:L) MERGE (a)-[r:T]->(b)");
  const GqlMutationPlan node = merge_plan_of("MERGE (n:L {key: 'k'})");
  WriteTxnCore t = begin_txn(db);
  MutationExecOptions o;
  o.now = kNow;
  EXPECT_EQ(test_support::invalid_operation_of([&] { execute_gql_mutation(rel, {}, {}, *t.begin_view, o); }),
            "GQL relationship MERGE requires edge_uniqueness=true");
  o.txn_closed = true;
  for (const GqlMutationPlan* plan : {&rel, &node}) {
    try {
      execute_gql_mutation(*plan, {}, {}, *t.begin_view, o);
      ADD_FAILURE() << "a closed transaction was accepted";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), EngineErrorKind::TxnClosed);
    }
  }
  o.txn_closed = false;
  const MutationExecution none = execute_gql_mutation(node, {}, {}, *t.begin_view, o);
  EXPECT_EQ(merge_stats_text(none.stats), "");
  rollback_txn(t);
  try {
    check_create_targets_absent(t, none);
    ADD_FAILURE() << "a closed transaction was accepted";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), EngineErrorKind::TxnClosed);
  }
}

// The cap counts a clause's creations once, before any row changes; matches cost nothing.
TEST_F(GqlMerge, OperationCapCountsCreations) {
  open(true);
  EXPECT_EQ(test_support::invalid_operation_of([&] { run("MERGE (n:L {key: 'x'}) MERGE (m:L {key: 'y'})", {}, 1); }),
            "GQL mutation max_mutation_ops exceeded: attempted 2, cap 1");
  EXPECT_EQ(merge_stats_text(run("MERGE (n:L {key: 'a'}) MERGE (m:L {key: 'b'})", {}, 0).stats), "");
  EXPECT_EQ(merge_stats_text(run("MERGE (n:L {key: 'x'})", {{}, {}}, 1).stats),
            "mutation_rows=1 mutation_ops=1 nodes_created=1 labels_added=1");
}

// Random rows of keys against a plain model: every distinct new key creates one node (its first
// row runs ON CREATE, the others ON MATCH), every stored key is matched by all its rows, and the
// counters follow from that. The database carries over from one round to the next.
TEST_F(GqlMerge, RandomNodeMergeMatchesTheModel) {
  open(true);
  struct ModelNode {
    bool has_c = false;
    std::optional<int64_t> m;
  };
  std::map<std::string, ModelNode> model{{"a", {}}, {"b", {}}, {"multi", {}}};  // stored: L a, L b, L:X multi
  const std::vector<std::string> pool = {"a", "b", "multi", "k1", "k2", "k3", "k4"};
  std::mt19937 rng(20261219);
  for (int round = 0; round < 25; ++round) {
    std::vector<RowSpec> rows(1 + rng() % 10);
    std::map<std::string, uint64_t> counts;
    for (RowSpec& r : rows) {
      const std::string& key = pool[rng() % pool.size()];
      r = {{"$0", key}};
      ++counts[key];
    }
    GqlMutationStats want;
    want.mutation_rows = rows.size();
    for (const auto& [key, count] : counts) {
      const auto it = model.find(key);
      if (it == model.end()) {  // ON CREATE sets c and m = 0, each later row adds 1 to m
        model[key] = ModelNode{true, static_cast<int64_t>(count) - 1};
        ++want.nodes_created;
        ++want.labels_added;
        want.properties_set += 2;
        want.duplicate_targets += count;  // two ON CREATE items, then one item per row
      } else {
        it->second.m = it->second.m.value_or(0) + static_cast<int64_t>(count);
        ++want.nodes_updated;
        ++want.properties_set;
        want.duplicate_targets += count - 1;
      }
    }
    want.mutation_ops = want.nodes_created + want.nodes_updated;
    const MutationExecution ex =
        run("MERGE (n:L {key: 'x'}) ON CREATE SET n.c = 1, n.m = 0 ON MATCH SET n.m = coalesce(n.m, 0) + 1", rows);
    EXPECT_EQ(merge_stats_text(ex.stats), merge_stats_text(want)) << "round " << round;
  }
  for (const auto& [key, n] : model) {
    const std::optional<TxnNodeView> v = node_by_key("L", key);
    ASSERT_TRUE(v) << key;
    EXPECT_EQ(v->props.contains("c"), n.has_c) << key;
    ASSERT_EQ(v->props.find("m") != nullptr, n.m.has_value()) << key;
    if (n.m) {
      EXPECT_EQ(v->props.find("m")->as_int(), *n.m) << key;
    }
  }
}
// Each MERGE action value reads the records as every earlier row and item left them: the
// merged stored node, and a stored node a row binds that an earlier row changed.
TEST_F(GqlMerge, ActionValuesReadEarlierEdits) {
  open(true);
  run("MATCH (a:L) MERGE (n:L {key: 'b'}) ON MATCH SET n.p = n.p + a.p, a.p = n.p",
      {{{"a", "a"}}, {{"a", "multi"}}, {{"a", "a"}}});
  // b: 1 + 1 (a), + 1 (multi), + 2 (a as the first row left it); a and multi take b's value.
  for (const auto& [key, want] : std::map<std::string, int64_t>{{"a", 5}, {"b", 5}, {"multi", 3}}) {
    const std::optional<TxnNodeView> v = node_by_key("L", key);
    ASSERT_TRUE(v) << key;
    EXPECT_EQ(v->props.find("p")->as_int(), want) << key;
  }
}

// The same for relationship MERGE over random endpoint pairs, some of them null.
TEST_F(GqlMerge, RandomRelationshipMergeMatchesTheModel) {
  open(true);
  std::map<std::pair<std::string, std::string>, std::pair<bool, std::optional<int64_t>>> model{
      {{"a", "b"}, {false, std::nullopt}}};  // (from, to) -> (has c, m); the stored edge a->b
  const std::vector<std::string> pool = {"a", "b", "c", "multi", "-"};
  std::mt19937 rng(7);
  for (int round = 0; round < 25; ++round) {
    std::vector<RowSpec> rows(1 + rng() % 10);
    std::map<std::pair<std::string, std::string>, uint64_t> counts;
    GqlMutationStats want;
    for (RowSpec& r : rows) {
      const std::string& from = pool[rng() % pool.size()];
      const std::string& to = pool[rng() % pool.size()];
      r = {{"a", from}, {"b", to}};
      if (from == "-" || to == "-") {
        ++want.skipped_null_targets;
      } else {
        ++counts[{from, to}];
        ++want.mutation_rows;
      }
    }
    for (const auto& [pair, count] : counts) {
      const auto it = model.find(pair);
      if (it == model.end()) {
        model[pair] = {true, count > 1 ? std::optional<int64_t>(count - 1) : std::nullopt};
        ++want.edges_created;
        want.properties_set += count > 1 ? 2 : 1;
      } else {
        it->second.second = it->second.second.value_or(0) + static_cast<int64_t>(count);
        ++want.edges_updated;
        ++want.properties_set;
      }
      want.duplicate_targets += count - 1;
    }
    want.mutation_ops = want.edges_created + want.edges_updated;
    const MutationExecution ex = run(
        "MATCH (a) OPTIONAL MATCH (b) MERGE (a)-[r:T]->(b) ON CREATE SET r.c = 1 ON MATCH SET r.m = coalesce(r.m, 0) + 1",
        rows);
    EXPECT_EQ(merge_stats_text(ex.stats), merge_stats_text(want)) << "round " << round;
  }
  WriteTxnCore t = begin_txn(db);
  for (const auto& [pair, want] : model) {
    const std::optional<TxnEdgeView> e = txn_get_edge_target(
        t, TxnEdgeRef::of_triple(TxnNodeRef::of_id(ids[pair.first]), TxnNodeRef::of_id(ids[pair.second]), "T"));
    ASSERT_TRUE(e) << pair.first << "->" << pair.second;
    EXPECT_EQ(e->props.contains("c"), want.first);
    ASSERT_EQ(e->props.find("m") != nullptr, want.second.has_value()) << pair.first << "->" << pair.second;
    if (want.second) {
      EXPECT_EQ(e->props.find("m")->as_int(), *want.second);
    }
  }
}

}  // namespace
}  // namespace quarvelle
