// Write transaction commit planning against an engine: the order of the planned operations, the
// same plan on every run, the order of record replacements, the operation cap and conflicts.
// The transactions are built directly on a view of the engine's sources, without a runtime.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "engine/apply_write.h"
#include "engine/engine_open.h"
#include "engine/write_plan.h"
#include "core/label_set.h"
#include "core/overloaded.h"
#include "core/prop_codec.h"
#include "manifest/label_registry.h"
#include "read/point_reads.h"
#include "test_support.h"
#include "txn/write_txn.h"

namespace quarvelle {
namespace {

using test_support::invalid_operation_of;
using test_support::TempDir;
using R = CoreWriteRequest;

// One line per planned operation, so that two plans compare as texts.
std::string describe(const WalOp& op) {
  return std::visit(
      Overloaded{
          [](const NodeRecord& n) {
            return fmt::format("node {} {} {} c{} u{}", n.id, label_set_text(n.labels), n.key,
                               n.created_at, n.updated_at);
          },
          [](const EdgeRecord& e) {
            return fmt::format("edge {} {}->{} l{} c{} vf{} vt{}", e.id, e.from, e.to, e.label_id,
                               e.created_at, e.valid_from, e.valid_to);
          },
          [](const DeleteNodeOp& d) { return fmt::format("delete node {}", d.id); },
          [](const DeleteEdgeOp& d) { return fmt::format("delete edge {}", d.id); },
          [](const EnsureNodeLabelOp& l) { return fmt::format("node label {}={}", l.name, l.label_id); },
          [](const EnsureEdgeLabelOp& l) { return fmt::format("edge label {}={}", l.name, l.label_id); },
          [](const auto&) { return std::string("marker"); },
      },
      op);
}

// One line per staged upsert or deletion: its node local, edge local, and the ends staging found
// of an edge (a pair edge reads as the edge upsert it stands for), so that two ways of staging
// the same operations can be compared.
std::vector<std::string> staged_lines(const WriteTxnCore& t) {
  const auto local = [](const std::optional<TxnLocalRef>& l) {
    return l ? txn_local_ref_text(*l) : std::string("-");
  };
  std::vector<std::string> lines;
  for (const StagedTxnOp& s : t.staged) {
    if (const auto* run = std::get_if<TxnPairEdgeRun>(&s.op)) {
      for (const TxnPairEdge& e : run->edges) {
        const auto end = [&](uint64_t n, uint8_t bit) { return (e.staged & bit) ? n : kTxnNoEndSlot; };
        lines.push_back(fmt::format("- {} {} {} {}", txn_local_ref_text(TxnLocalRef::of_slot(e.slot)),
                                    e.staged, end(e.from, kTxnFromEndStaged), end(e.to, kTxnToEndStaged)));
      }
      continue;
    }
    lines.push_back(fmt::format("{} {} {} {} {}", local(s.node_local), local(s.edge_local),
                                s.ends.staged, s.ends.from_slot, s.ends.to_slot));
  }
  return lines;
}

class TxnCommitTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(false); }

  void reopen(bool edge_uniqueness) {
    engine.reset();
    DbOptions o;
    o.wal_sync_mode = WalSyncMode::immediate();
    o.edge_uniqueness = edge_uniqueness;
    engine = open_engine(dir.path() / (edge_uniqueness ? "u" : "db"), o);
    WritePlanServices services;
    services.clock = [] { return int64_t{1000}; };
    services.txn_commit = plan_txn_commit;
    engine->write_planner = make_write_planner(services);
  }

  CoreWriteResponse write(CoreWriteRequest r) {
    ApplyOutcome out = apply_planned_batch(*engine, engine->write_planner(*engine, r));
    if (!out.reply) throw out.reply.error();
    return std::move(*out.reply);
  }

  uint64_t node(std::vector<std::string> labels, std::string key) {
    NodeInput n;
    n.labels = std::move(labels);
    n.key = std::move(key);
    return std::get<CoreWriteResponse::Id>(write(R::UpsertNode{std::move(n)}).value).id;
  }

  uint64_t edge(uint64_t from, uint64_t to, std::string label) {
    EdgeInput e;
    e.from_id = from;
    e.to_id = to;
    e.label = std::move(label);
    return std::get<CoreWriteResponse::Id>(write(R::UpsertEdge{std::move(e)}).value).id;
  }

  WriteTxnCore begin() {
    auto view = std::make_shared<ReadView>();
    view->sources = engine->read_sources;
    view->labels = build_label_catalog(*engine->labels);
    view->visible_seq = engine->last_seq;
    view->edge_uniqueness = engine->edge_uniqueness;
    WriteTxnCore txn;
    txn.begin_view = view;
    txn.begin_seq = view->visible_seq;
    txn.edge_uniqueness = view->edge_uniqueness;
    return txn;
  }

  PlannedWrite plan(const WriteTxnCore& txn) {
    auto staged = std::make_shared<StagedTxn>();
    staged->staged = txn.staged;
    staged->replacements = txn.replacements;
    staged->begin_view = txn.begin_view;
    staged->begin_seq = txn.begin_seq;
    staged->ops_cap = txn.ops_cap;
    CoreWriteRequest request = R::TxnCommit{staged, false};
    return engine->write_planner(*engine, request);
  }

  std::vector<std::string> commit(const WriteTxnCore& txn) {
    PlannedWrite p = plan(txn);
    std::vector<std::string> lines;
    for (const WalOp& op : p.ops) lines.push_back(describe(op));
    ApplyOutcome out = apply_planned_batch(*engine, std::move(p));
    if (!out.reply) throw out.reply.error();
    return lines;
  }

  static TxnUpsertNode upsert(std::vector<std::string> labels, std::string key) {
    TxnUpsertNode n;
    n.labels = std::move(labels);
    n.key = std::move(key);
    return n;
  }

  static TxnUpsertEdge link(TxnNodeRef from, TxnNodeRef to, std::string label) {
    TxnUpsertEdge e;
    e.from = std::move(from);
    e.to = std::move(to);
    e.label = std::move(label);
    return e;
  }

  TempDir dir;
  std::unique_ptr<Engine> engine;
};

TEST(TxnRefText, OneLineForms) {
  EXPECT_EQ(txn_local_ref_text(TxnLocalRef::of_slot(3)), "Slot(3)");
  EXPECT_EQ(txn_local_ref_text(TxnLocalRef::of_alias("a")), "Alias(\"a\")");
  EXPECT_EQ(txn_local_ref_text(TxnLocalRef::of_alias("q\"b\\s\nt\x01")),
            "Alias(\"q\\\"b\\\\s\\nt\\u{1}\")");
  EXPECT_EQ(txn_local_ref_text(TxnLocalRef::of_alias("Slot(0)")), "Alias(\"Slot(0)\")");
  EXPECT_EQ(txn_node_ref_text(TxnNodeRef::of_id(7)), "Id(7)");
  EXPECT_EQ(txn_node_ref_text(TxnNodeRef::of_key("L", "")), "Key { label: \"L\", key: \"\" }");
  EXPECT_EQ(txn_node_ref_text(TxnNodeRef::of_local(TxnLocalRef::of_slot(0))), "Local(Slot(0))");
  // Slots before aliases, slots by number, aliases by bytes with a prefix first.
  EXPECT_LT(TxnLocalRef::of_slot(2), TxnLocalRef::of_slot(10));
  EXPECT_LT(TxnLocalRef::of_slot(99), TxnLocalRef::of_alias(""));
  EXPECT_LT(TxnLocalRef::of_alias("a"), TxnLocalRef::of_alias("ab"));
}

// Slots below the dense range's reach index a vector that grows as they come; slots beyond it and
// aliases sit beside it. Each is found where it was put, and the slots come out in number order.
TEST(TxnLocalTable, SlotsNearAndFarAndAliasesAreFoundOnce) {
  TxnLocalTable<int> table;
  const uint32_t far = 4294967294u;
  table[TxnLocalRef::of_slot(far)] = 1;
  table[TxnLocalRef::of_slot(5000000)] = 2;  // beyond the dense range too
  table[TxnLocalRef::of_slot(3)] = 3;
  table[TxnLocalRef::of_alias("a")] = 4;
  table[TxnLocalRef::of_alias("")] = 5;
  EXPECT_EQ(table.find(TxnLocalRef::of_slot(2)), nullptr);
  EXPECT_EQ(table.find(TxnLocalRef::of_slot(4)), nullptr);
  EXPECT_EQ(table.find(TxnLocalRef::of_alias("b")), nullptr);
  table[TxnLocalRef::of_slot(40)] = 6;
  table[TxnLocalRef::of_slot(40)] += 10;
  for (uint32_t s = 41; s < 5000; ++s) table[TxnLocalRef::of_slot(s)] = 7;
  EXPECT_EQ(table.size(), 4965u);
  ASSERT_NE(table.find(TxnLocalRef::of_slot(far)), nullptr);
  EXPECT_EQ(*table.find(TxnLocalRef::of_slot(far)), 1);
  EXPECT_EQ(*table.find(TxnLocalRef::of_slot(5000000)), 2);
  EXPECT_EQ(*table.find(TxnLocalRef::of_slot(40)), 16);
  EXPECT_EQ(*table.find(TxnLocalRef::of_alias("")), 5);
  std::vector<uint32_t> order;
  table.for_each_slot([&](uint32_t slot, int) { order.push_back(slot); });
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(order.size(), table.size() - 2);
  EXPECT_EQ(order.back(), far);
}

TEST_F(TxnCommitTest, LabelsComeFirstThenTheStagedOperationsInOrder) {
  const uint64_t stored = node({"Old"}, "s");
  WriteTxnCore txn = begin();
  txn_stage_with_slot(txn, upsert({"New"}, "n"));
  txn_stage_with_slot(txn, link(TxnNodeRef::of_local(TxnLocalRef::of_slot(0)),
                                TxnNodeRef::of_id(stored), "Rel"));
  PlannedWrite p = plan(txn);
  EXPECT_TRUE(p.labels_changed);
  std::vector<std::string> lines;
  for (const WalOp& op : p.ops) lines.push_back(describe(op));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "node label New=2", "edge label Rel=1",
                       fmt::format("node {} NodeLabelSet([2]) n c1000 u1000", stored + 1),
                       fmt::format("edge 1 {}->{} l1 c1000 vf1000 vt9223372036854775807",
                                   stored + 1, stored)}));
  const auto& result = std::get<CoreWriteResponse::TxnCommitted>(p.reply.value).result;
  EXPECT_EQ(result.node_ids, std::vector<uint64_t>{stored + 1});
  EXPECT_EQ(result.edge_ids, std::vector<uint64_t>{1});
  // Both upserts were staged without alias: slot 0 is the node, slot 1 the edge.
  using Slots = std::vector<std::pair<uint32_t, uint64_t>>;
  EXPECT_EQ(result.node_slots, (Slots{{0, stored + 1}}));
  EXPECT_EQ(result.edge_slots, (Slots{{1, 1}}));
  EXPECT_TRUE(result.node_aliases.empty() && result.edge_aliases.empty());
}

// Label tokens are handed out in the order their names are first staged, repeats skipped,
// below and above the number of names at which the commit stops searching its short list.
TEST_F(TxnCommitTest, LabelTokensFollowTheFirstStagingOfEachName) {
  for (const size_t count : {size_t{3}, size_t{8}, size_t{9}, size_t{14}}) {
    SCOPED_TRACE(count);
    WriteTxnCore txn = begin();
    std::vector<std::string> first_seen;
    for (size_t k = 0; k < 2 * count; ++k) {
      const std::string name = fmt::format("N{}x{}", count, (k * 5) % count);
      if (std::find(first_seen.begin(), first_seen.end(), name) == first_seen.end()) {
        first_seen.push_back(name);
      }
      txn_stage_with_slot(txn, upsert({name}, fmt::format("k{}", k)));
    }
    std::vector<std::string> labels;
    std::vector<uint32_t> ids;
    for (const WalOp& op : plan(txn).ops) {
      if (const auto* l = std::get_if<EnsureNodeLabelOp>(&op)) {
        labels.push_back(l->name);
        ids.push_back(l->label_id);
      }
    }
    EXPECT_EQ(labels, first_seen);
    ASSERT_EQ(ids.size(), count);
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[0] + i);
    commit(txn);
  }
}

TEST_F(TxnCommitTest, CommitResultMapsEveryLocalSlotsFirst) {
  WriteTxnCore txn = begin();
  std::vector<TxnOp> ops;
  for (const char* alias : {"b", "a", "ab"}) {
    TxnUpsertNode n = upsert({"P"}, alias);
    n.alias = alias;
    ops.push_back(std::move(n));
  }
  for (int i = 0; i < 11; ++i) ops.push_back(upsert({"P"}, fmt::format("s{}", i)));
  TxnUpsertEdge e = link(TxnNodeRef::of_local(TxnLocalRef::of_alias("a")),
                         TxnNodeRef::of_local(TxnLocalRef::of_slot(10)), "K");
  e.alias = "a";  // an edge alias is its own name space
  ops.push_back(std::move(e));
  stage_txn_batch(txn, std::move(ops));
  const PlannedWrite p = plan(txn);
  const auto& result = std::get<CoreWriteResponse::TxnCommitted>(p.reply.value).result;
  ASSERT_EQ(result.node_ids.size(), 14u);
  const std::vector<std::pair<std::string, uint64_t>> aliases{
      {"a", result.node_ids[1]}, {"ab", result.node_ids[2]}, {"b", result.node_ids[0]}};
  EXPECT_EQ(result.node_aliases, aliases);
  ASSERT_EQ(result.node_slots.size(), 11u);
  for (uint32_t i = 0; i < 11; ++i) {
    EXPECT_EQ(result.node_slots[i], std::pair(i, result.node_ids[3 + i]));  // 2 before 10
  }
  EXPECT_EQ(result.edge_aliases, (std::vector<std::pair<std::string, uint64_t>>{
                                     {"a", result.edge_ids[0]}}));
  EXPECT_TRUE(result.edge_slots.empty());
}

TEST_F(TxnCommitTest, NodeDeleteCascadePlansTheSameBytesEveryRun) {
  // Many stored and staged edges around one node: the deletes come in id order.
  std::vector<std::vector<std::string>> runs;
  for (int run = 0; run < 2; ++run) {
    TempDir fresh;
    DbOptions o;
    o.wal_sync_mode = WalSyncMode::immediate();
    engine = open_engine(fresh.path() / "db", o);
    WritePlanServices services;
    services.clock = [] { return int64_t{1000}; };
    services.txn_commit = plan_txn_commit;
    engine->write_planner = make_write_planner(services);
    const uint64_t hub = node({"A"}, "hub");
    std::vector<uint64_t> others;
    for (int i = 0; i < 20; ++i) others.push_back(node({"A"}, fmt::format("o{}", i)));
    for (const uint64_t o : others) edge(hub, o, "E");
    WriteTxnCore txn = begin();
    for (const uint64_t o : others) {
      txn_stage_with_slot(txn, link(TxnNodeRef::of_id(o), TxnNodeRef::of_id(hub), "E"));
    }
    txn_stage_op(txn, TxnDeleteNode{TxnNodeRef::of_key("A", "hub")}, std::nullopt, std::nullopt);
    runs.push_back(commit(txn));
    EXPECT_EQ(runs.back().back(), fmt::format("delete node {}", hub));
  }
  EXPECT_EQ(runs[0], runs[1]);
}

TEST_F(TxnCommitTest, ReplacementsHandOverAKeyInTheSafeOrder) {
  const uint64_t n1 = node({"L", "X"}, "k");
  const uint64_t n2 = node({"Y"}, "k");
  const NodeRecord r1 = *get_node_record_at(source_list_of(*begin().begin_view), n1);
  const NodeRecord r2 = *get_node_record_at(source_list_of(*begin().begin_view), n2);
  WriteTxnCore txn = begin();
  // Listed first, n2 gains (L, k), which n1 gives up in the second replacement.
  txn_append_replacements(txn, {TxnReplaceNode{n2, {"Y", "L"}, "k", {}, 1.0f, r2.created_at, {}, {}, {}},
                                TxnReplaceNode{n1, {"X"}, "k", {}, 1.0f, r1.created_at, {}, {}, {}}});
  const auto lines = commit(txn);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with(fmt::format("node {} ", n1))) << lines[0];
  EXPECT_TRUE(lines[1].starts_with(fmt::format("node {} ", n2))) << lines[1];
}

TEST_F(TxnCommitTest, ReplacementRefusals) {
  const uint64_t a = node({"L1"}, "k");
  const uint64_t b = node({"L2"}, "k");
  const NodeRecord ra = *get_node_record_at(source_list_of(*begin().begin_view), a);
  const NodeRecord rb = *get_node_record_at(source_list_of(*begin().begin_view), b);
  auto refused = [&](std::vector<TxnReplacement> replacements) {
    WriteTxnCore txn = begin();
    txn_append_replacements(txn, std::move(replacements));
    const uint64_t next = engine->next_node_id;
    auto message = invalid_operation_of([&] { plan(txn); });
    EXPECT_EQ(engine->next_node_id, next);
    return message.value_or("<accepted>");
  };
  EXPECT_EQ(refused({TxnReplaceNode{a, {"L2"}, "k", {}, 1.0f, ra.created_at, {}, {}, {}},
                     TxnReplaceNode{b, {"L1"}, "k", {}, 1.0f, rb.created_at, {}, {}, {}}}),
            "cyclic node label/key replacements cannot be planned safely in one transaction");
  EXPECT_EQ(refused({TxnReplaceNode{a, {"L1"}, "other", {}, 1.0f, ra.created_at, {}, {}, {}}}),
            fmt::format("transaction node {} replacement cannot change key", a));
  EXPECT_EQ(refused({TxnReplaceNode{a, {"L1", "L2"}, "k", {}, 1.0f, ra.created_at, {}, {}, {}}}),
            fmt::format("node key conflict for key 'k': requested label memberships resolve to "
                        "node IDs {} and {}",
                        b, a));
  EXPECT_EQ(refused({TxnReplaceNode{999, {"L1"}, "k", {}, 1.0f, 0, {}, {}, {}}}),
            "transaction node 999 does not exist in the transaction snapshot");
  EXPECT_EQ(refused({TxnReplaceEdge{1, a, b, "E", {}, 1.0f, 0, 5, 5}}),
            "transaction edge replacement requires valid_from < valid_to");
}

// A replacement that keeps its node's labels and key claims pairs its node already holds: they
// are still tested against the commit's other claims and against writes since the begin.
TEST_F(TxnCommitTest, ReplacementsKeepingTheirKeys) {
  const uint64_t a = node({"L1"}, "k");
  const uint64_t b = node({"L2"}, "k");
  const int64_t a_created = get_node_record_at(source_list_of(*begin().begin_view), a)->created_at;
  const int64_t b_created = get_node_record_at(source_list_of(*begin().begin_view), b)->created_at;
  const auto keep_a = [&](int64_t x) {
    PropertyMap props;
    props.insert_or_assign("x", PropValue::integer(x));
    return TxnReplaceNode{a, {"L1"}, "k", std::move(props), 1.0f, a_created, {}, {}, {}};
  };
  const auto message_of = [&](const WriteTxnCore& txn) {
    try {
      plan(txn);
    } catch (const EngineError& e) {
      return std::string(e.message());
    }
    return std::string("<accepted>");
  };

  WriteTxnCore other_written = begin();
  node({"L1"}, "other");  // a write after the begin, to another node
  txn_append_replacements(other_written, {keep_a(1)});
  ASSERT_EQ(commit(other_written).size(), 1u);
  EXPECT_EQ(node({"L1"}, "k"), a);  // the key still names the node

  WriteTxnCore competing = begin();
  txn_append_replacements(competing, {keep_a(2), TxnReplaceNode{b, {"L2", "L1"}, "k", {}, 1.0f, b_created, {}, {}, {}}});
  EXPECT_EQ(message_of(competing),
            fmt::format("node key conflict for key 'k': requested label memberships resolve to node IDs {} and {}", a, b));

  WriteTxnCore node_written = begin();
  node({"L1"}, "k");  // a write after the begin, to the replaced node
  txn_append_replacements(node_written, {keep_a(3)});
  EXPECT_EQ(message_of(node_written), fmt::format("node {} changed after transaction begin", a));
}

// A batch of records read from the begin view plans what the same replacements staged one by
// one plan: the same operations with the same properties and times, or the same refusal, on the
// path that takes the records as they are and on the one that plans them with everything else.
struct RecordBatchCase {
  const char* name;
  // What else the transaction stages beside the batch of `a` and `b`.
  bool staged_node_first = false;
  bool label_change_beside = false;
  bool node_twice = false;
  bool written_after_begin = false;
  uint64_t ops_cap = 0;
};

class TxnRecordBatchTest : public TxnCommitTest,
                           public ::testing::WithParamInterface<RecordBatchCase> {};

TEST_P(TxnRecordBatchTest, PlansAsTheReplacementsOneByOne) {
  const RecordBatchCase& c = GetParam();
  const uint64_t a = node({"L1", "L2"}, "ka");
  const uint64_t b = node({"L1"}, "kb");
  const uint64_t d = node({"L3"}, "kd");
  ReplacedNodeRecords begin_records;
  const SourceList begin_list = source_list_of(*begin().begin_view);
  // Listed against id order, so that the batch is not planned in sorted order by accident.
  for (const uint64_t id : {b, a}) {
    NodeRecord r = *get_node_record_at(begin_list, id);
    r.props.insert_or_assign("x", PropValue::integer(static_cast<int64_t>(id) * 10));
    r.weight = 0.5f;
    begin_records.push_back(std::move(r));
  }
  if (c.node_twice) {
    NodeRecord again = begin_records.back();
    again.props.insert_or_assign("x", PropValue::integer(7));
    begin_records.push_back(std::move(again));
  }

  // The label names of a record, as a statement staging one replacement at a time gives them.
  const auto names_of = [&](const NodeRecord& r) {
    std::vector<std::string> names;
    for (const uint32_t label : r.labels.ids()) names.push_back(engine->labels->node_labels.ids_to_names.at(label));
    return names;
  };
  enum class Staging { OneByOne, OneByOneFromBegin, Batch };
  const auto outcome = [&](Staging how) {
    WriteTxnCore txn = begin();
    if (c.written_after_begin) node({"L1"}, "kb");
    if (c.staged_node_first) txn_stage_with_slot(txn, upsert({"L1"}, "new"));
    if (c.ops_cap != 0) txn.ops_cap = TxnOpsCap{"GQL mutation", "max_mutation_ops", c.ops_cap};
    std::vector<TxnReplacement> beside;
    if (c.label_change_beside) {
      const NodeRecord rd = *get_node_record_at(begin_list, d);
      beside.push_back(TxnReplaceNode{d, {"L3", "L4"}, "kd", {}, 1.0f, rd.created_at, {}, {}, rd.labels});
    }
    txn_append_replacements(txn, beside);
    if (how == Staging::Batch) {
      stage_node_replacements(txn, begin_records);
    } else {
      std::vector<TxnReplacement> one_by_one;
      for (const NodeRecord& r : begin_records) {
        std::optional<NodeLabelSet> begin_labels;
        if (how == Staging::OneByOneFromBegin) begin_labels = r.labels;
        one_by_one.push_back(TxnReplaceNode{r.id, names_of(r), r.key, r.props, r.weight, r.created_at,
                                            r.dense_vector, r.sparse_vector, begin_labels});
      }
      txn_append_replacements(txn, std::move(one_by_one));
    }
    const uint64_t next_node = engine->next_node_id;
    std::string text;
    try {
      for (const WalOp& op : plan(txn).ops) {
        text += describe(op);
        if (const auto* n = std::get_if<NodeRecord>(&op)) {
          text += fmt::format(" w{} {}", n->weight, test_support::to_hex(encode_prop_map(n->props)));
        }
        text += "\n";
      }
    } catch (const EngineError& e) {
      text = e.display();
    }
    // Nothing was applied: the next staging plans against the same state.
    engine->next_node_id = next_node;
    return text;
  };
  const std::string expected = outcome(Staging::OneByOne);
  EXPECT_EQ(outcome(Staging::OneByOneFromBegin), expected);
  EXPECT_EQ(outcome(Staging::Batch), expected);
  if (!c.written_after_begin && c.ops_cap == 0) {
    EXPECT_NE(expected.find(fmt::format("node {} ", a)), std::string::npos) << expected;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TxnRecordBatchTest,
    ::testing::Values(RecordBatchCase{"alone"}, RecordBatchCase{"after_a_staged_node", true},
                      RecordBatchCase{"beside_a_label_change", false, true},
                      RecordBatchCase{"a_node_twice", false, false, true},
                      RecordBatchCase{"written_after_begin", false, false, false, true},
                      RecordBatchCase{"over_the_cap", false, false, false, false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A plan made of one batch of records alone carries the label check its walk over them made, as
// the apply's own check gives it; a plan with other ops beside the batch, or a record whose label
// is not registered, leaves the check to the apply, which then refuses as it always did.
TEST_F(TxnCommitTest, ABatchAloneCarriesTheLabelCheckOfItsWalk) {
  const uint64_t a = node({"L1", "L2"}, "ka");
  const uint64_t b = node({"L1"}, "kb");
  const uint64_t c = node({"L1"}, "kc");
  struct Case {
    const char* name;
    bool edge_beside = false;
    bool unregistered_label = false;
    bool checked = false;
  };
  for (const Case& k : {Case{"alone", false, false, true}, Case{"an_edge_beside", true, false, false},
                        Case{"an_unregistered_label", false, true, false}}) {
    const SourceList begin_list = source_list_of(*begin().begin_view);
    ReplacedNodeRecords records;
    for (const uint64_t id : {a, b, c}) {
      NodeRecord r = *get_node_record_at(begin_list, id);
      r.props.insert_or_assign("x", PropValue::integer(1));
      if (k.unregistered_label && id == b) r.labels = NodeLabelSet::from_sorted_unchecked(std::vector<uint32_t>{900});
      records.push_back(std::move(r));
    }
    WriteTxnCore txn = begin();
    if (k.edge_beside) txn_stage_with_slot(txn, link(TxnNodeRef::of_id(a), TxnNodeRef::of_id(c), "E"));
    stage_node_replacements(txn, std::move(records));
    PlannedWrite p = plan(txn);
    ASSERT_EQ(p.checked.has_value(), k.checked) << k.name;
    if (k.checked) {
      const PlannedOpKinds apply_check = check_planned_labels(*engine->labels, p.ops);
      EXPECT_EQ(p.checked->edge_ops, apply_check.edge_ops);
      EXPECT_EQ(p.checked->ensures_labels, apply_check.ensures_labels);
      ASSERT_TRUE(p.checked->leading_nodes.has_value());
      ASSERT_TRUE(apply_check.leading_nodes.has_value());
      EXPECT_EQ(std::pair(p.checked->leading_nodes->nodes, p.checked->leading_nodes->labels_each),
                std::pair(apply_check.leading_nodes->nodes, apply_check.leading_nodes->labels_each));
      EXPECT_EQ(p.checked->leading_nodes->nodes, 3u);
    }
    ApplyOutcome out = apply_planned_batch(*engine, std::move(p));
    if (k.unregistered_label) {
      ASSERT_FALSE(out.reply.has_value());
      EXPECT_EQ(out.reply.error().display(), "invalid operation: node label_id 900 does not exist in the node label catalog");
    } else {
      EXPECT_TRUE(out.reply.has_value()) << k.name;
    }
  }
}

TEST_F(TxnCommitTest, OperationCapCountsPlannedOperations) {
  WriteTxnCore txn = begin();
  for (int i = 0; i < 3; ++i) txn_stage_with_slot(txn, upsert({"A"}, fmt::format("k{}", i)));
  txn.ops_cap = TxnOpsCap{"GQL mutation", "max_mutation_ops", 2};
  EXPECT_EQ(invalid_operation_of([&] { plan(txn); }),
            "GQL mutation max_mutation_ops exceeded: attempted 3, cap 2");
}

TEST_F(TxnCommitTest, TripleConflicts) {
  reopen(true);
  const uint64_t a = node({"A"}, "a");
  const uint64_t b = node({"A"}, "b");
  edge(a, a, "E");  // registers the label
  WriteTxnCore txn = begin();
  txn_stage_with_slot(txn, link(TxnNodeRef::of_id(a), TxnNodeRef::of_id(b), "E"));
  edge(a, b, "E");
  try {
    plan(txn);
    FAIL() << "the commit was accepted";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), EngineErrorKind::TxnConflict);
    EXPECT_EQ(e.display(),
              fmt::format("transaction conflict: edge triple ({}, {}, 1) appeared after "
                          "transaction begin",
                          a, b));
  }
}

// Edges between stored nodes staged past the overlay plan as the same edges staged one by one,
// with the same locals; a read after them sees them, and each refusal leaves the transaction as
// it was, in the order staging refuses.
TEST_F(TxnCommitTest, IdEdgesStagedPastTheOverlay) {
  const uint64_t a = node({"A"}, "a");
  const uint64_t b = node({"A"}, "b");
  auto edges = [&] {
    std::vector<TxnUpsertEdge> out{link(TxnNodeRef::of_id(a), TxnNodeRef::of_id(b), "E"),
                                   link(TxnNodeRef::of_id(b), TxnNodeRef::of_id(a), "F")};
    out[1].alias = "f";
    out.push_back(link(TxnNodeRef::of_id(a), TxnNodeRef::of_id(a), "E"));
    return out;
  };
  // Each staging planned on the same stored state (planning takes ids, so the engine is opened
  // again between the two).
  const auto staged = [&](bool past) {
    WriteTxnCore t = begin();
    txn_stage_with_slot(t, upsert({"N"}, "n"));
    if (past) {
      stage_txn_id_edges(t, edges());
      EXPECT_TRUE(t.overlay_behind);
    } else {
      std::vector<TxnOp> ops;
      for (TxnUpsertEdge& e : edges()) ops.emplace_back(std::move(e));
      stage_txn_batch(t, std::move(ops));
    }
    std::vector<std::string> lines{fmt::format("next slot {}", t.next_local_slot)};
    for (std::string& line : staged_lines(t)) lines.push_back(std::move(line));
    for (const WalOp& op : plan(t).ops) lines.push_back(describe(op));
    return lines;
  };
  const std::vector<std::string> one_by_one = staged(false);
  reopen(false);
  EXPECT_EQ(staged(true), one_by_one);

  WriteTxnCore read = begin();
  stage_txn_id_edges(read, edges());
  const auto f = txn_get_edge_target(read, TxnEdgeRef::of_local(TxnLocalRef::of_alias("f")));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->label, "F");
  EXPECT_TRUE(txn_get_edge_target(read, TxnEdgeRef::of_local(TxnLocalRef::of_slot(1))).has_value());
  EXPECT_FALSE(read.overlay_behind);

  WriteTxnCore txn = begin();
  stage_txn_id_edges(txn, {[&] {
                        TxnUpsertEdge e = link(TxnNodeRef::of_id(a), TxnNodeRef::of_id(b), "E");
                        e.alias = "held";
                        return e;
                      }()});
  txn_stage_op(txn, TxnDeleteNode{TxnNodeRef::of_id(b)}, std::nullopt, std::nullopt);
  const struct {
    std::vector<TxnUpsertEdge> edges;
    std::string message;
  } refusals[] = {
      {{link(TxnNodeRef::of_id(a), TxnNodeRef::of_id(a), "")}, "label token name must not be empty"},
      {{[&] {
         TxnUpsertEdge e = link(TxnNodeRef::of_id(a), TxnNodeRef::of_id(a), "E");
         e.alias = "held";
         return e;
       }()},
       "duplicate transaction edge alias 'held'"},
      {[&] {
         std::vector<TxnUpsertEdge> twice(2, link(TxnNodeRef::of_id(a), TxnNodeRef::of_id(a), "E"));
         twice[0].alias = twice[1].alias = "twice";
         return twice;
       }(),
       "duplicate transaction edge alias 'twice'"},
      {{link(TxnNodeRef::of_id(a), TxnNodeRef::of_id(a), "E"), link(TxnNodeRef::of_id(a), TxnNodeRef::of_id(b), "E")},
       fmt::format("transaction node id {} is deleted", b)},
  };
  for (const auto& r : refusals) {
    const size_t staged = txn.staged.size();
    const uint32_t slot = txn.next_local_slot;
    EXPECT_EQ(invalid_operation_of([&] { stage_txn_id_edges(txn, r.edges); }), r.message);
    EXPECT_EQ(txn.staged.size(), staged);
    EXPECT_EQ(txn.next_local_slot, slot);
  }
}

// Stored nodes deleted past the overlay plan as the same deletions staged through it; a read
// after them sees them deleted, and a transaction that staged before takes them the usual way.
TEST_F(TxnCommitTest, IdNodeDeletesStagedPastTheOverlay) {
  const uint64_t a = node({"A"}, "a");
  const uint64_t b = node({"A"}, "b");
  const uint64_t c = node({"A"}, "c");
  edge(a, b, "E");
  edge(b, c, "E");
  auto deletes = [&] {
    return std::vector<TxnDeleteNode>{TxnDeleteNode{TxnNodeRef::of_id(a)}, TxnDeleteNode{TxnNodeRef::of_id(b)},
                                      TxnDeleteNode{TxnNodeRef::of_id(a)}};
  };
  const auto planned = [&](bool past) {
    WriteTxnCore t = begin();
    if (past) {
      stage_txn_id_node_deletes(t, deletes());
      EXPECT_TRUE(t.overlay_behind);
    } else {
      std::vector<TxnOp> ops;
      for (TxnDeleteNode& d : deletes()) ops.emplace_back(std::move(d));
      stage_txn_batch(t, std::move(ops));
    }
    std::vector<std::string> lines;
    for (const WalOp& op : plan(t).ops) lines.push_back(describe(op));
    return lines;
  };
  const std::vector<std::string> through_overlay = planned(false);
  EXPECT_FALSE(through_overlay.empty());
  reopen(false);
  EXPECT_EQ(planned(true), through_overlay);

  WriteTxnCore read = begin();
  stage_txn_id_node_deletes(read, deletes());
  EXPECT_FALSE(txn_get_node_target(read, TxnNodeRef::of_id(b)).has_value());
  EXPECT_TRUE(txn_get_node_target(read, TxnNodeRef::of_id(c)).has_value());
  EXPECT_FALSE(read.overlay_behind);

  WriteTxnCore later = begin();
  txn_stage_with_slot(later, upsert({"A"}, "d"));
  stage_txn_id_node_deletes(later, deletes());
  EXPECT_FALSE(later.overlay_behind);
  EXPECT_FALSE(txn_get_node_target(later, TxnNodeRef::of_id(a)).has_value());
}

// Upserts of new keys and edges between nodes named by key or id stage past the overlay while
// nothing else was staged or read: they plan as the same upserts staged through the overlay,
// with the same ends and locals, also past a refused batch and once an upsert needs the overlay.
// A read after them sees them, and each refusal leaves the transaction as it was.
TEST_F(TxnCommitTest, PlainUpsertsStagedPastTheOverlay) {
  const uint64_t a = node({"A"}, "a");
  const auto key = [](std::string label, std::string k) {
    return TxnNodeRef::of_key(std::move(label), std::move(k));
  };
  const auto staged = [&](bool past) {
    WriteTxnCore t = begin();
    // A read first: everything after it stages through the overlay.
    if (!past) {
      EXPECT_FALSE(txn_get_node_target(t, key("N", "none")).has_value());
    }
    txn_stage_with_slot(t, upsert({"N", "M"}, "n"));
    txn_stage_with_slot(t, upsert({"N"}, "m"));
    txn_stage_with_slot(t, link(key("M", "n"), key("N", "m"), "E"));
    txn_stage_with_slot(t, link(key("N", "m"), TxnNodeRef::of_id(a), "E"));
    txn_stage_with_slot(t, link(key("A", "a"), key("A", "a"), "E"));
    std::vector<TxnOp> batch{upsert({"N"}, "b"), link(key("N", "b"), key("N", "n"), "F")};
    stage_txn_batch(t, std::move(batch));
    // Its first edge joins the edges staged just before it, under a label no other edge has:
    // withdrawn, the commit allocates no token for it.
    std::vector<TxnOp> refused{link(key("N", "b"), key("N", "n"), "NEW"), upsert({"N"}, "c"),
                               link(key("N", "c"), TxnNodeRef::of_id(a), "")};
    EXPECT_EQ(invalid_operation_of([&] { stage_txn_batch(t, std::move(refused)); }),
              "label token name must not be empty");
    // The refused batch's key was not created: its upsert is still one of a new key.
    txn_stage_with_slot(t, upsert({"N"}, "c"));
    txn_stage_with_slot(t, link(key("N", "c"), key("N", "b"), "G"));
    EXPECT_EQ(t.plain, past);
    EXPECT_EQ(t.overlay_behind, past);
    // An upsert of a staged key changes its node: from here on, through the overlay.
    txn_stage_with_slot(t, upsert({"N"}, "n"));
    EXPECT_FALSE(t.plain);
    txn_stage_with_slot(t, link(key("N", "n"), key("N", "b"), "H"));
    std::vector<std::string> lines{fmt::format("next slot {}", t.next_local_slot)};
    for (std::string& line : staged_lines(t)) lines.push_back(std::move(line));
    for (const WalOp& op : plan(t).ops) lines.push_back(describe(op));
    return lines;
  };
  const std::vector<std::string> through_overlay = staged(false);
  // The ends staging found: both from slot 0 and 1, then the first end only, then none.
  EXPECT_EQ(through_overlay[3], "- Slot(2) 3 0 1");
  EXPECT_EQ(through_overlay[4], "- Slot(3) 1 1 4294967295");
  EXPECT_EQ(through_overlay[5], "- Slot(4) 0 4294967295 4294967295");
  EXPECT_EQ(through_overlay[9], "- Slot(8) 3 7 5");
  reopen(false);
  EXPECT_EQ(staged(true), through_overlay);

  WriteTxnCore read = begin();
  txn_stage_with_slot(read, upsert({"N", "M"}, "n"));
  txn_stage_with_slot(read, link(key("M", "n"), TxnNodeRef::of_id(a), "E"));
  ASSERT_TRUE(read.overlay_behind);
  const auto n = txn_get_node_target(read, key("N", "n"));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->labels, (std::vector<std::string>{"N", "M"}));
  EXPECT_EQ(n->local, TxnLocalRef::of_slot(0));
  const auto e = txn_get_edge_target(read, TxnEdgeRef::of_local(TxnLocalRef::of_slot(1)));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->from, TxnNodeRef::of_local(TxnLocalRef::of_slot(0)));
  EXPECT_FALSE(read.overlay_behind);
  EXPECT_FALSE(read.plain);

  WriteTxnCore txn = begin();
  txn_stage_with_slot(txn, upsert({"N"}, "n"));
  const struct {
    TxnOp op;
    std::string message;
  } refusals[] = {
      {upsert({""}, "k"), "label token name must not be empty"},
      {upsert({"N"}, std::string(kMaxNodeKeyBytes + 1, 'k')),
       fmt::format("node key must be at most {} UTF-8 bytes, got {}", kMaxNodeKeyBytes,
                   kMaxNodeKeyBytes + 1)},
      {link(key("N", "n"), key("", "x"), "E"), "label token name must not be empty"},
      {link(key("N", "n"), TxnNodeRef::of_id(a), ""), "label token name must not be empty"},
  };
  for (const auto& r : refusals) {
    const size_t before = txn.staged.size();
    const uint32_t slot = txn.next_local_slot;
    TxnOp op = r.op;
    EXPECT_EQ(invalid_operation_of([&] { txn_stage_with_slot(txn, std::move(op)); }), r.message);
    EXPECT_EQ(txn.staged.size(), before);
    EXPECT_EQ(txn.next_local_slot, slot);
    EXPECT_TRUE(txn.plain);
  }
}

}  // namespace
}  // namespace quarvelle
