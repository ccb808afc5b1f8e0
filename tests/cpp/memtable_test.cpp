// Memtables: the slot and snapshot rules, the apply's table maintenance (keys, labels, triples,
// adjacency, tombstones), the size estimate, point and batch reads, adjacency accessors,
// declared-index postings, and readers running beside the writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <optional>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/fnv.h"
#include "core/range_key.h"
#include "memtable/adjacency_list.h"
#include "util/large_block_alloc.h"
#include "memtable/memtable.h"
#include "memtable/memtable_adjacency.h"
#include "memtable/memtable_apply.h"
#include "memtable/memtable_edge_probes.h"
#include "memtable/memtable_index.h"
#include "memtable/memtable_probes.h"
#include "memtable/memtable_read.h"

namespace quarvelle {
namespace {

constexpr uint64_t kLatest = std::numeric_limits<uint64_t>::max();

PropertyMap props_of(std::initializer_list<std::pair<const char*, PropValue>> entries) {
  PropertyMap props;
  for (const auto& [key, value] : entries) props.insert_or_assign(key, value);
  return props;
}

NodeRecord make_node(uint64_t id, std::vector<uint32_t> labels, std::string key,
                     PropertyMap props = {}, int64_t updated_at = 1000) {
  NodeRecord r;
  r.id = id;
  r.labels = NodeLabelSet::from_sorted_unchecked(labels);
  r.key = std::move(key);
  r.created_at = 1000;
  r.updated_at = updated_at;
  r.weight = 1.0f;
  r.props = std::move(props);
  return r;
}

EdgeRecord make_edge(uint64_t id, uint64_t from, uint64_t to, uint32_t label,
                     PropertyMap props = {}) {
  EdgeRecord e;
  e.id = id;
  e.from = from;
  e.to = to;
  e.label_id = label;
  e.created_at = 1000;
  e.updated_at = 1000;
  e.weight = 0.5f;
  e.props = std::move(props);
  return e;
}

EdgeRecord moved_to(EdgeRecord e, uint64_t to) {
  e.to = to;
  return e;
}

EdgeRecord relabelled(EdgeRecord e, uint32_t label) {
  e.label_id = label;
  return e;
}

std::vector<uint64_t> ids_of(const std::vector<NeighborEntry>& entries) {
  std::vector<uint64_t> ids;
  for (const NeighborEntry& e : entries) ids.push_back(e.edge_id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::optional<uint64_t> node_by_key(const Memtable& mt, uint32_t label, std::string_view key,
                                    uint64_t snapshot) {
  const auto record = memtable_lookup_node_key(mt, label, key, snapshot);
  return record ? std::optional<uint64_t>(record->id) : std::nullopt;
}

std::optional<uint64_t> edge_by_triple(const Memtable& mt, uint64_t from, uint64_t to,
                                       uint32_t label, uint64_t snapshot) {
  const auto record = memtable_find_edge_by_triple(mt, from, to, label, snapshot);
  return record ? std::optional<uint64_t>(record->id) : std::nullopt;
}

// --- Slots ---

TEST(VersionedSlot, SameSequenceReplacesNewSequenceKeepsHistory) {
  VersionedSlot<int> slot(1, 10);
  slot.write(2, 10);
  EXPECT_EQ(slot.state_count(), 1u);
  EXPECT_TRUE(slot.older().absent());

  slot.write(3, 20);
  slot.write(4, 30);
  ASSERT_EQ(slot.older().size(), 2u);
  EXPECT_EQ(slot.older()[0].state, 2);  // oldest first
  EXPECT_EQ(slot.older()[1].seq, 20u);

  EXPECT_EQ(slot.visible_at(9), nullptr);  // older than every state: no state at all
  EXPECT_EQ(*slot.visible_at(10), 2);
  EXPECT_EQ(*slot.visible_at(25), 3);
  EXPECT_EQ(*slot.visible_at(kLatest), 4);
}

TEST(VersionedSlot, HistoryOfOwningStatesSurvivesGrowth) {
  // Heap-owning states, moved on every growth of the history block.
  const auto text = [](uint64_t s) { return std::string(40, static_cast<char>('a' + s % 26)); };
  VersionedSlot<std::string> slot(text(1), 1);
  for (uint64_t s = 2; s <= 40; ++s) slot.write(text(s), s);
  ASSERT_EQ(slot.older().size(), 39u);
  for (uint64_t s = 1; s <= 40; ++s) EXPECT_EQ(*slot.visible_at(s), text(s)) << s;
}

// A flag keeps its first older state in the slot's own word and moves it into a block at the
// second; a sequence too large for the word takes the block at once. Each history must read back
// the same at every snapshot, in either form.
TEST(VersionedSlot, FlagHistoryInEitherForm) {
  constexpr uint64_t kHuge = uint64_t{1} << 62;
  const std::vector<std::vector<std::pair<bool, uint64_t>>> histories = {
      {{true, 1}, {false, 2}},
      {{true, 1}, {false, 2}, {true, 3}, {false, 7}, {true, 9}},
      {{false, 5}, {true, kHuge}, {false, kHuge + 1}},
      {{true, kHuge - 1}, {false, kHuge}},
      {{true, 1}, {false, std::numeric_limits<uint64_t>::max()}},
  };
  for (const auto& history : histories) {
    VersionedSlot<bool> slot(history[0].first, history[0].second);
    for (size_t i = 1; i < history.size(); ++i) slot.write(history[i].first, history[i].second);
    ASSERT_EQ(slot.state_count(), history.size());
    std::vector<std::pair<bool, uint64_t>> older;
    for (const auto& entry : slot.older()) older.emplace_back(entry.state, entry.seq);
    EXPECT_EQ(older, std::vector(history.begin(), history.end() - 1));
    EXPECT_EQ(slot.visible_at(history[0].second - 1), nullptr);
    for (size_t i = 0; i < history.size(); ++i) {
      const uint64_t last = i + 1 < history.size() ? history[i + 1].second - 1 : kLatest;
      for (const uint64_t snapshot : {history[i].second, last}) {
        const bool* seen = slot.visible_at(snapshot);
        ASSERT_NE(seen, nullptr) << snapshot;
        EXPECT_EQ(*seen, history[i].first) << snapshot;
      }
    }
    // A moved slot takes its history along (the packed form is the word itself).
    VersionedSlot<bool> moved = std::move(slot);
    EXPECT_EQ(moved.state_count(), history.size());
    EXPECT_EQ(*moved.visible_at(history[0].second), history[0].first);
  }
}

// Adjacency lists start as sorted arrays and move into a tree past a size; both forms must keep
// ascending order, find every slot and resume after any cursor, with their arrays on the heap or
// in list blocks.
TEST(SortedSlotList, MatchesAnOrderedMapInBothForms) {
  for (const auto& [count, in_blocks] : {std::pair<size_t, bool>{10, false}, {64, false}, {65, false}, {300, false},
                                         {10, true}, {65, true}}) {
    SCOPED_TRACE(testing::Message() << count << (in_blocks ? " in blocks" : " on the heap"));
    SortedListBlocks blocks;
    std::vector<uint64_t> ids;
    for (uint64_t i = 0; i < count; ++i) ids.push_back(10 * i + 5);
    std::mt19937_64 rng(count);
    std::shuffle(ids.begin(), ids.end(), rng);

    SortedSlotList<VersionedSlot<int>> list;
    std::map<uint64_t, int> expected;
    uint64_t seq = 0;
    SortedListBlocks* from = in_blocks ? &blocks : nullptr;
    for (const uint64_t id : ids) {
      EXPECT_EQ(list.write(id, static_cast<int>(id), ++seq, from), SlotWrite::Created);
      expected[id] = static_cast<int>(id);
      // Rewrite an earlier id now and then: a new state at this sequence, then in place.
      const uint64_t again = ids[seq / 2];
      EXPECT_EQ(list.write(again, -1, ++seq, from), SlotWrite::NewSequence);
      EXPECT_EQ(list.write(again, -2, seq, from), SlotWrite::SameSequence);
      expected[again] = -2;
    }
    ASSERT_EQ(list.size(), expected.size());

    std::vector<std::pair<uint64_t, int>> walked;
    list.for_each([&](uint64_t id, const VersionedSlot<int>& slot) { walked.emplace_back(id, slot.current()); });
    EXPECT_EQ(walked, (std::vector<std::pair<uint64_t, int>>(expected.begin(), expected.end())));

    for (const uint64_t after : {uint64_t{0}, uint64_t{5}, uint64_t{6}, 10 * count, 10 * count + 5}) {
      const auto it = expected.upper_bound(after);
      const auto next = list.first_after(after, [](const VersionedSlot<int>&) { return true; });
      EXPECT_EQ(next, it == expected.end() ? std::nullopt : std::optional<uint64_t>(it->first)) << after;
    }
    // The predicate skips slots until one passes.
    EXPECT_EQ(list.first_after(std::nullopt, [](const VersionedSlot<int>& s) { return s.current() == -2; }),
              std::find_if(expected.begin(), expected.end(), [](const auto& e) { return e.second == -2; })->first);
    ASSERT_NE(list.find(ids[0]), nullptr);
    EXPECT_EQ(list.find(ids[0])->current(), expected[ids[0]]);
    EXPECT_EQ(list.find(6), nullptr);
  }
}

// Lists sharing their blocks hand the arrays they outgrow to the next list growing to that size:
// lists growing at once, each to its own length (some past the sorted form), keep exactly their
// own entries, and lists moved out of the way leave them intact.
TEST(SortedSlotList, ListsSharingBlocksKeepTheirOwnEntries) {
  SortedListBlocks blocks;
  constexpr size_t kLists = 40;
  std::vector<SortedSlotList<VersionedSlot<int>>> lists(kLists);
  std::vector<std::map<uint64_t, int>> expected(kLists);
  std::mt19937_64 rng(7);
  uint64_t seq = 0;
  for (size_t round = 0; round < 90; ++round) {
    for (size_t l = 0; l < kLists; ++l) {
      if (round >= 3 + 2 * l) continue;  // list l stops growing after 3 + 2l entries
      const uint64_t id = rng() % 1000;
      const int value = static_cast<int>(l * 1000 + id);
      lists[l].write(id, value, ++seq, &blocks);
      expected[l][id] = value;
    }
  }
  // Moving the lists (as a hash table does when it grows) keeps the arrays where they are.
  std::vector<SortedSlotList<VersionedSlot<int>>> moved;
  for (auto& list : lists) moved.push_back(std::move(list));
  for (size_t l = 0; l < kLists; ++l) {
    std::vector<std::pair<uint64_t, int>> walked;
    moved[l].for_each([&](uint64_t id, const VersionedSlot<int>& slot) { walked.emplace_back(id, slot.current()); });
    EXPECT_EQ(walked, (std::vector<std::pair<uint64_t, int>>(expected[l].begin(), expected[l].end()))) << l;
    EXPECT_TRUE(lists[l].empty());
  }
}

TEST(MemtableAdjacency, LongListBuiltOutOfOrder) {
  const auto mt = new_memtable();
  uint64_t seq = 0;
  for (uint64_t id = 200; id > 100; --id) memtable_apply_op(*mt, make_edge(id, 1, 1000 + id, 5), ++seq);
  // Edge 150 keeps its `from` and changes its `to`: it stays in node 1's list.
  memtable_apply_op(*mt, moved_to(make_edge(150, 1, 1150, 5), 2), ++seq);

  std::vector<uint64_t> walked;
  for (std::optional<uint64_t> c; (c = memtable_next_outgoing_edge_id(*mt, 1, std::nullopt, kLatest, c));) {
    walked.push_back(*c);
  }
  std::vector<uint64_t> all(100);
  std::iota(all.begin(), all.end(), 101);
  EXPECT_EQ(walked, all);
  EXPECT_EQ(ids_of(memtable_adjacency_entries(*mt, 1, Direction::Outgoing, std::nullopt, kLatest)), all);

  // The first 50 operations wrote ids 200 down to 151.
  EXPECT_EQ(memtable_next_outgoing_edge_id(*mt, 1, std::nullopt, 50, std::nullopt), 151u);
  EXPECT_EQ(memtable_adjacency_entries(*mt, 1, Direction::Outgoing, std::nullopt, 50).size(), 50u);
  EXPECT_EQ(ids_of(memtable_adjacency_entries(*mt, 2, Direction::Incoming, std::nullopt, kLatest)),
            std::vector<uint64_t>{150});
  EXPECT_TRUE(memtable_adjacency_entries(*mt, 1150, Direction::Incoming, std::nullopt, kLatest).empty());
}

// --- Size estimate ---

TEST(Memtable, NewIsEmpty) {
  const auto mt = new_memtable();
  EXPECT_EQ(memtable_approx_bytes(*mt), 0u);
  EXPECT_TRUE(memtable_is_empty(*mt));
  EXPECT_EQ(max_memtable_node_id(*mt), 0u);
  EXPECT_EQ(max_memtable_edge_id(*mt), 0u);
}

struct SizeCase {
  const char* name;
  std::vector<WalOp> setup;  // applied at sequences 1, 2, ...
  WalOp op;                  // applied at the next sequence
  uint64_t expected_bytes;   // what `op` adds
};

class ApproxBytes : public testing::TestWithParam<SizeCase> {};

TEST_P(ApproxBytes, AddsFixedIncrements) {
  const SizeCase& c = GetParam();
  const auto mt = new_memtable();
  uint64_t seq = 0;
  for (const WalOp& op : c.setup) memtable_apply_op(*mt, op, ++seq);
  const uint64_t before = memtable_approx_bytes(*mt);
  memtable_apply_op(*mt, c.op, ++seq);
  EXPECT_EQ(memtable_approx_bytes(*mt) - before, c.expected_bytes);
}

NodeRecord two_prop_node() {
  return make_node(1, {3}, "abc", props_of({{"a", PropValue::integer(1)}, {"b", PropValue::null()}}));
}

NodeRecord vector_node() {
  NodeRecord r = make_node(1, {3}, "k");
  r.dense_vector = DenseVector{1.0f, 2.0f, 3.0f};
  r.sparse_vector = SparseVector{{1, 0.5f}, {9, 0.25f}};
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Memtable, ApproxBytes,
    testing::Values(
        // 291 for the version (128 + 3 + 2 x 80), 27 for the key pair, 16 + 16 for the postings.
        SizeCase{"NodeWithKeyAndTwoProperties", {}, two_prop_node(), 350},
        // 128 + 1 + 4 x 3 + 8 x 2, then 25 + 16 + 16.
        SizeCase{"NodeWithVectors", {}, vector_node(), 157 + 25 + 16 + 16},
        // Same key, labels and time: every slot gains a state (24 + 16 + 16).
        SizeCase{"NodeRewritten", {two_prop_node()}, two_prop_node(), 291 + 24 + 16 + 16},
        SizeCase{"DeleteOfUnknownNode", {}, DeleteNodeOp{42, 5}, 24},
        // 108, triple 24, four adjacency forms 4 x 56, label posting, label order, id order.
        SizeCase{"SmallEdge", {}, make_edge(7, 1, 2, 5), 108 + 24 + 224 + 48},
        // Deletion 24, triple cleared 24, label 32, adjacency 224, id order 16.
        SizeCase{"EdgeDelete", {make_edge(7, 1, 2, 5)}, DeleteEdgeOp{7, 9}, 24 + 24 + 32 + 224 + 16},
        // The out slot under the kept `from` is cleared and rewritten at one sequence (one state,
        // 2 x 56); old `to` gains an absent state and new `to` a slot (2 x 56 each); the old
        // triple is cleared (24) and the new one created (24).
        SizeCase{"EdgeMovesTo", {make_edge(7, 1, 2, 5)}, moved_to(make_edge(7, 1, 2, 5), 3),
                 108 + 24 + 24 + 3 * 112 + 32 + 16},
        // Only the label changes: adjacency rewritten in place under the same nodes (4 x 56),
        // old label cleared and new one set (32 + 32), triple moved (24 + 24).
        SizeCase{"EdgeRelabelled", {make_edge(7, 1, 2, 5)}, relabelled(make_edge(7, 1, 2, 5), 6),
                 108 + 24 + 24 + 224 + 64 + 16},
        SizeCase{"EnsureLabel", {}, EnsureNodeLabelOp{"Person", 3}, 0},
        SizeCase{"BatchMarker", {}, BeginAtomicBatchOp{1, 2}, 0}),
    [](const testing::TestParamInfo<SizeCase>& info) { return info.param.name; });

TEST(Memtable, DeletionOfUnknownIdMakesItNonEmpty) {
  const auto mt = new_memtable();
  memtable_apply_op(*mt, DeleteNodeOp{42, 5}, 1);
  memtable_apply_op(*mt, DeleteEdgeOp{17, 5}, 2);
  EXPECT_FALSE(memtable_is_empty(*mt));
  EXPECT_EQ(max_memtable_node_id(*mt), 42u);
  EXPECT_EQ(max_memtable_edge_id(*mt), 17u);
  EXPECT_TRUE(memtable_node_deleted_at(*mt, 42, 1));
  EXPECT_EQ(memtable_node_deletion_at(*mt, 42, 1), (DeletionRecord{5, 1}));
}

// --- Snapshots over node versions ---

TEST(MemtableNodes, UpsertDeleteUpsertAcrossSnapshots) {
  const auto mt = new_memtable();
  memtable_apply_op(*mt, make_node(1, {3}, "k"), 10);
  memtable_apply_op(*mt, DeleteNodeOp{1, 777}, 20);
  memtable_apply_op(*mt, make_node(1, {3}, "k2"), 30);

  struct Expect {
    uint64_t snapshot;
    std::optional<uint64_t> record_seq;
    std::optional<DeletionRecord> deletion;
    bool tombstone;
  };
  for (const Expect& e : std::vector<Expect>{{5, {}, {}, false},
                                             {15, 10, {}, false},
                                             {25, {}, DeletionRecord{777, 20}, true},
                                             {35, 30, {}, false}}) {
    SCOPED_TRACE(e.snapshot);
    const auto record = memtable_get_node_at(*mt, 1, e.snapshot);
    ASSERT_EQ(record.has_value(), e.record_seq.has_value());
    if (record) {
      EXPECT_EQ(record->seq, *e.record_seq);  // the apply stamps the stored copy
    }
    EXPECT_EQ(memtable_node_deletion_at(*mt, 1, e.snapshot), e.deletion);
    EXPECT_EQ(memtable_node_deleted_at(*mt, 1, e.snapshot), e.tombstone);
    // The key pairs name the node's slot; the slot's version at the snapshot answers.
    const auto by_key = memtable_lookup_node_key(*mt, 3, e.snapshot < 30 ? "k" : "k2", e.snapshot);
    ASSERT_EQ(by_key.has_value(), e.record_seq.has_value());
    if (by_key) {
      EXPECT_EQ(by_key->seq, *e.record_seq);
    }
  }
  EXPECT_EQ(node_by_key(*mt, 3, "k", 35), std::nullopt);
  EXPECT_EQ(memtable_visible_node_ids(*mt, 25), std::vector<uint64_t>{});
  EXPECT_EQ(memtable_visible_node_ids(*mt, 35), std::vector<uint64_t>{1});
}

// A label's ids come out ascending whatever order the hashed postings hold them in: a whole run
// of consecutive ids (written out in order), a run with a gap, one node, and runs that a later
// snapshot opens a gap in (a label dropped) or extends below (a lower id labelled later).
TEST(MemtableNodes, LabelIdsAscending) {
  struct Case {
    const char* name;
    std::vector<uint64_t> written;  // in write order, each under label 4 at seq 1, 2, ...
  };
  const std::vector<Case> cases = {
      {"run", {9, 3, 7, 4, 8, 5, 6}},
      {"run with a gap", {9, 3, 7, 4, 8, 6}},
      {"one node", {12}},
      {"far apart", {1u << 20, 2, 1u << 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mt = new_memtable();
    uint64_t seq = 0;
    for (const uint64_t id : c.written) memtable_apply_op(*mt, make_node(id, {4}, "k" + std::to_string(id)), ++seq);
    std::vector<uint64_t> want = c.written;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(memtable_node_ids_by_label(*mt, 4, seq), want);
    // One node off the label, then one below the lowest on it.
    const uint64_t dropped = want[want.size() / 2];
    memtable_apply_op(*mt, make_node(dropped, {5}, "k" + std::to_string(dropped)), ++seq);
    const uint64_t below = want.front() - 1;
    memtable_apply_op(*mt, make_node(below, {4}, "k" + std::to_string(below)), ++seq);
    std::vector<uint64_t> later = want;
    std::erase(later, dropped);
    later.insert(later.begin(), below);
    EXPECT_EQ(memtable_node_ids_by_label(*mt, 4, seq - 1), std::vector<uint64_t>(later.begin() + 1, later.end()));
    EXPECT_EQ(memtable_node_ids_by_label(*mt, 4, seq), later);
    EXPECT_EQ(memtable_node_ids_by_label(*mt, 4, seq - 2), want);
  }
}

TEST(MemtableNodes, KeyChangeAndLabelDrop) {
  const auto mt = new_memtable();
  memtable_apply_op(*mt, make_node(1, {3, 7}, "a"), 1);
  memtable_apply_op(*mt, make_node(1, {3, 7}, "b"), 2);  // key changes under both labels
  memtable_apply_op(*mt, make_node(1, {3}, "b"), 3);     // label 7 dropped

  EXPECT_EQ(node_by_key(*mt, 3, "a", 1), 1u);
  EXPECT_EQ(node_by_key(*mt, 3, "a", 2), std::nullopt);
  EXPECT_EQ(node_by_key(*mt, 3, "b", 1), std::nullopt);
  EXPECT_EQ(node_by_key(*mt, 3, "b", 3), 1u);
  EXPECT_EQ(node_by_key(*mt, 7, "b", 2), 1u);
  EXPECT_EQ(node_by_key(*mt, 7, "b", 3), std::nullopt);
  EXPECT_EQ(node_by_key(*mt, 7, "a", 1), 1u);  // an old reader still finds the old pair

  EXPECT_EQ(memtable_node_ids_by_label(*mt, 7, 2), std::vector<uint64_t>{1});
  EXPECT_EQ(memtable_node_ids_by_label(*mt, 7, 3), std::vector<uint64_t>{});
  EXPECT_EQ(memtable_node_ids_by_label(*mt, 3, 3), std::vector<uint64_t>{1});

  const auto old_record = memtable_get_node_at(*mt, 1, 1);
  ASSERT_TRUE(old_record);
  EXPECT_EQ(old_record->key, "a");
}

TEST(MemtableNodes, TimePostingsFollowUpdatedAt) {
  const auto mt = new_memtable();
  memtable_apply_op(*mt, make_node(1, {3}, "k", {}, 100), 1);
  memtable_apply_op(*mt, make_node(1, {3}, "k", {}, 100), 2);
  memtable_apply_op(*mt, make_node(1, {3}, "k", {}, 200), 3);

  std::shared_lock guard(mt->lock());
  const auto& times = mt->contents().node_label_times;
  const IndexPostingState& at_100 = times.at(NodeTimeKey{3, 100, 1});
  const IndexPostingState& at_200 = times.at(NodeTimeKey{3, 200, 1});
  // Unchanged time: the posting stays as it was (present from 1), and is not stored again;
  // changed time: cleared at 3.
  EXPECT_EQ(at_100.state_count(), 2u);
  EXPECT_TRUE(*at_100.visible_at(1));
  EXPECT_TRUE(*at_100.visible_at(2));
  EXPECT_FALSE(*at_100.visible_at(3));
  EXPECT_EQ(at_200.visible_at(2), nullptr);
  EXPECT_TRUE(*at_200.visible_at(3));
}

TEST(MemtableNodes, KeyLookupTrustsTheKeyIndex) {
  const auto mt = new_memtable();
  memtable_apply_op(*mt, make_node(1, {3}, "k"), 1);
  {
    // A pair pointing at a node whose record does not carry the label: the lookup answers from
    // the key index and does not check the record.
    std::unique_lock guard(mt->lock());
    memtable_update_key_index(mt->contents(), 9, "other", 1, 2);
  }
  EXPECT_EQ(node_by_key(*mt, 9, "other", 2), 1u);
  EXPECT_EQ(node_by_key(*mt, 9, "other", 1), std::nullopt);
  // The index names a node by its slot here, so it cannot name a node this memtable never held.
  std::unique_lock guard(mt->lock());
  EXPECT_THROW(memtable_update_key_index(mt->contents(), 9, "none", 2, 3), std::logic_error);
}

TEST(MemtableNodes, DeletedThenRecreatedIsNotInTheDeletedMap) {
  const auto mt = new_memtable();
  memtable_apply_op(*mt, make_node(1, {3}, "a"), 1);
  memtable_apply_op(*mt, DeleteNodeOp{1, 50}, 2);
  memtable_apply_op(*mt, make_node(1, {3}, "a"), 3);
  memtable_apply_op(*mt, DeleteNodeOp{2, 60}, 4);

  const auto deleted = memtable_deleted_node_ids(*mt);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted.at(2), (DeletionRecord{60, 4}));

  // The tombstone of 1 counts only between its delete and its re-creation.
  EXPECT_EQ(memtable_deleted_node_ids_at(*mt, 1), (absl::flat_hash_set<uint64_t>{}));
  EXPECT_EQ(memtable_deleted_node_ids_at(*mt, 2), (absl::flat_hash_set<uint64_t>{1}));
  EXPECT_EQ(memtable_deleted_node_ids_at(*mt, 3), (absl::flat_hash_set<uint64_t>{}));
  EXPECT_EQ(memtable_deleted_node_ids_at(*mt, 4), (absl::flat_hash_set<uint64_t>{2}));
}

// --- Edges: triples, moves, adjacency ---

TEST(MemtableEdges, TripleHandOverBetweenTwoEdges) {
  const auto mt = new_memtable();
  const EdgeRecord e1 = make_edge(1, 10, 20, 5);
  const EdgeRecord e2 = make_edge(2, 10, 20, 5);
  memtable_apply_op(*mt, e1, 1);
  memtable_apply_op(*mt, e2, 2);                  // created on the triple last: takes it
  memtable_apply_op(*mt, e1, 3);                  // stays on the triple: does not take it back
  memtable_apply_op(*mt, moved_to(e2, 30), 4);    // the holder moves away: the triple is cleared
  memtable_apply_op(*mt, e1, 5);                  // the next upsert of e1 takes it back

  const std::vector<std::pair<uint64_t, std::optional<uint64_t>>> expected = {
      {1, 1}, {2, 2}, {3, 2}, {4, std::nullopt}, {5, 1}};
  for (const auto& [snapshot, holder] : expected) {
    EXPECT_EQ(edge_by_triple(*mt, 10, 20, 5, snapshot), holder) << snapshot;
  }
  EXPECT_EQ(edge_by_triple(*mt, 10, 30, 5, 4), 2u);

  // Both edges stay adjacent to node 10 throughout; e2 now points elsewhere.
  const auto out_at_4 = memtable_adjacency_entries(*mt, 10, Direction::Outgoing, std::nullopt, 4);
  ASSERT_EQ(out_at_4.size(), 2u);
  for (const NeighborEntry& e : out_at_4) EXPECT_EQ(e.node_id, e.edge_id == 1 ? 20u : 30u);
  EXPECT_EQ(ids_of(memtable_adjacency_entries(*mt, 20, Direction::Incoming, std::nullopt, 4)),
            std::vector<uint64_t>{1});
  EXPECT_EQ(ids_of(memtable_adjacency_entries(*mt, 20, Direction::Incoming, std::nullopt, 3)),
            (std::vector<uint64_t>{1, 2}));
}

TEST(MemtableEdges, MoveAndRelabelAcrossSnapshots) {
  const auto mt = new_memtable();
  const EdgeRecord e = make_edge(7, 1, 2, 5);
  memtable_apply_op(*mt, e, 10);
  EdgeRecord moved = e;
  moved.from = 3;
  memtable_apply_op(*mt, moved, 20);
  memtable_apply_op(*mt, relabelled(moved, 6), 30);

  EXPECT_EQ(ids_of(memtable_adjacency_entries(*mt, 1, Direction::Outgoing, std::nullopt, 15)),
            std::vector<uint64_t>{7});
  EXPECT_TRUE(memtable_adjacency_entries(*mt, 1, Direction::Outgoing, std::nullopt, 25).empty());
  EXPECT_TRUE(memtable_adjacency_entries(*mt, 3, Direction::Outgoing, std::nullopt, 15).empty());
  EXPECT_EQ(ids_of(memtable_adjacency_entries(*mt, 3, Direction::Outgoing, std::nullopt, 25)),
            std::vector<uint64_t>{7});

  // The in-list of the kept `to` names the new `from`, and later the new label.
  const auto in_at = [&](uint64_t snapshot) {
    const auto entries = memtable_adjacency_entries(*mt, 2, Direction::Incoming, std::nullopt, snapshot);
    EXPECT_EQ(entries.size(), 1u);
    return entries.empty() ? NeighborEntry{} : entries[0];
  };
  EXPECT_EQ(in_at(15).node_id, 1u);
  EXPECT_EQ(in_at(25).node_id, 3u);
  EXPECT_EQ(in_at(25).label, 5u);
  EXPECT_EQ(in_at(35).label, 6u);

  const std::vector<uint32_t> label5 = {5};
  EXPECT_EQ(memtable_adjacency_entries(*mt, 3, Direction::Outgoing, label5, 35).size(), 0u);
  EXPECT_EQ(memtable_adjacency_entries(*mt, 3, Direction::Outgoing, label5, 25).size(), 1u);

  EXPECT_EQ(edge_by_triple(*mt, 1, 2, 5, 15), 7u);
  EXPECT_EQ(edge_by_triple(*mt, 1, 2, 5, 25), std::nullopt);
  EXPECT_EQ(edge_by_triple(*mt, 3, 2, 5, 25), 7u);
  EXPECT_EQ(edge_by_triple(*mt, 3, 2, 5, 35), std::nullopt);
  EXPECT_EQ(edge_by_triple(*mt, 3, 2, 6, 35), 7u);

  {
    std::shared_lock guard(mt->lock());
    const auto& order = mt->contents().edge_label_order;
    EXPECT_TRUE(*order.at(EdgeLabelKey{5, 7}).visible_at(25));
    EXPECT_FALSE(*order.at(EdgeLabelKey{5, 7}).visible_at(35));
    EXPECT_TRUE(*order.at(EdgeLabelKey{6, 7}).visible_at(35));
  }

  const auto info = memtable_latest_edge(*mt, 7);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->from, 3u);
  EXPECT_EQ(info->to, 2u);
}

TEST(MemtableEdges, LatestEdgeAndStateAfterDeletion) {
  const auto mt = new_memtable();
  memtable_apply_op(*mt, make_edge(7, 1, 2, 5), 10);
  memtable_apply_op(*mt, DeleteEdgeOp{7, 99}, 20);

  // The newest version decides, even with a live older one.
  EXPECT_EQ(memtable_latest_edge(*mt, 7), std::nullopt);
  EXPECT_EQ(memtable_latest_edge(*mt, 8), std::nullopt);
  EXPECT_TRUE(memtable_edge_deleted_at(*mt, 7, kLatest));
  EXPECT_FALSE(memtable_edge_deleted_at(*mt, 7, 15));

  EXPECT_EQ(memtable_edge_state_at(*mt, 7, 5), EdgeState::Absent);
  EXPECT_EQ(memtable_edge_state_at(*mt, 7, 15), EdgeState::Live);
  EXPECT_EQ(memtable_edge_state_at(*mt, 7, 25), EdgeState::Deleted);
  EXPECT_EQ(memtable_edge_state_at(*mt, 8, 25), EdgeState::Absent);

  EXPECT_EQ(memtable_edge_deletion_at(*mt, 7, 25), (DeletionRecord{99, 20}));
  EXPECT_EQ(memtable_get_edge_at(*mt, 7, 25), std::nullopt);
  ASSERT_TRUE(memtable_get_edge_at(*mt, 7, 15));
  EXPECT_EQ(memtable_get_edge_at(*mt, 7, 15)->seq, 10u);

  // The removed edge is still reported to a reader older than the removal.
  EXPECT_EQ(memtable_adjacency_entries(*mt, 1, Direction::Both, std::nullopt, 15).size(), 1u);
  EXPECT_TRUE(memtable_adjacency_entries(*mt, 1, Direction::Both, std::nullopt, 25).empty());
  EXPECT_EQ(edge_by_triple(*mt, 1, 2, 5, 25), std::nullopt);
  EXPECT_EQ(memtable_deleted_edge_ids(*mt).size(), 1u);
}

TEST(MemtableAdjacency, SelfLoopReportedOncePerRead) {
  const auto mt = new_memtable();
  memtable_apply_op(*mt, make_edge(1, 4, 4, 5), 1);
  memtable_apply_op(*mt, make_edge(2, 4, 8, 5), 2);
  memtable_apply_op(*mt, make_edge(3, 8, 4, 5), 3);

  EXPECT_EQ(ids_of(memtable_adjacency_entries(*mt, 4, Direction::Both, std::nullopt, kLatest)),
            (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(ids_of(memtable_adjacency_entries(*mt, 4, Direction::Outgoing, std::nullopt, kLatest)),
            (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(ids_of(memtable_adjacency_entries(*mt, 4, Direction::Incoming, std::nullopt, kLatest)),
            (std::vector<uint64_t>{1, 3}));
  // Each cursor reads one direction: the loop shows up in both.
  EXPECT_EQ(memtable_next_outgoing_edge_id(*mt, 4, std::nullopt, kLatest, std::nullopt), 1u);
  EXPECT_EQ(memtable_next_incoming_edge_id(*mt, 4, std::nullopt, kLatest, std::nullopt), 1u);

  // With both directions every outgoing entry comes first.
  const auto both = memtable_adjacency_entries(*mt, 4, Direction::Both, std::nullopt, kLatest);
  ASSERT_EQ(both.size(), 3u);
  EXPECT_EQ(both.back().edge_id, 3u);
}

TEST(MemtableAdjacency, DeletionsFiltersAndCursors) {
  const auto mt = new_memtable();
  memtable_apply_op(*mt, make_edge(10, 1, 2, 5), 1);
  memtable_apply_op(*mt, make_edge(20, 1, 3, 6), 2);
  memtable_apply_op(*mt, make_edge(30, 1, 4, 5), 3);
  memtable_apply_op(*mt, DeleteNodeOp{3, 0}, 4);  // a neighbour deleted here
  memtable_apply_op(*mt, make_edge(40, 1, 5, 5), 5);

  EXPECT_EQ(ids_of(memtable_adjacency_entries(*mt, 1, Direction::Outgoing, std::nullopt, 3)),
            (std::vector<uint64_t>{10, 20, 30}));
  EXPECT_EQ(ids_of(memtable_adjacency_entries(*mt, 1, Direction::Outgoing, std::nullopt, 4)),
            (std::vector<uint64_t>{10, 30}));
  const std::vector<uint32_t> none;
  EXPECT_TRUE(memtable_adjacency_entries(*mt, 1, Direction::Both, none, kLatest).empty());

  struct Cursor {
    uint64_t snapshot;
    std::optional<uint64_t> after;
    std::optional<uint64_t> next;
  };
  for (const Cursor& c : std::vector<Cursor>{{kLatest, std::nullopt, 10},
                                             {kLatest, 10, 30},  // 20's neighbour is deleted
                                             {3, 10, 20},
                                             {kLatest, 15, 30},  // between two ids
                                             {kLatest, 30, 40},
                                             {4, 30, std::nullopt},  // 40 is newer than the reader
                                             {kLatest, 40, std::nullopt}}) {
    EXPECT_EQ(memtable_next_outgoing_edge_id(*mt, 1, std::nullopt, c.snapshot, c.after), c.next)
        << c.snapshot << " after " << c.after.value_or(0);
  }
  const std::vector<uint32_t> label6 = {6};
  EXPECT_EQ(memtable_next_outgoing_edge_id(*mt, 1, label6, 3, std::nullopt), 20u);
  EXPECT_EQ(memtable_next_outgoing_edge_id(*mt, 1, none, 3, std::nullopt), std::nullopt);

  // A node deleted here has neither entries nor a next edge, though its slots remain.
  memtable_apply_op(*mt, DeleteNodeOp{1, 0}, 6);
  EXPECT_TRUE(memtable_adjacency_entries(*mt, 1, Direction::Both, std::nullopt, 6).empty());
  EXPECT_EQ(memtable_next_outgoing_edge_id(*mt, 1, std::nullopt, 6, std::nullopt), std::nullopt);
  EXPECT_EQ(memtable_next_outgoing_edge_id(*mt, 1, std::nullopt, 5, std::nullopt), 10u);
}

TEST(MemtableAdjacency, EntriesCarryTheVisibleVersion) {
  const auto mt = new_memtable();
  EdgeRecord e = make_edge(1, 1, 2, 5);
  e.valid_from = 100;
  e.valid_to = 200;  // outside the window is still reported: the caller applies it
  memtable_apply_op(*mt, e, 1);
  e.weight = 9.0f;
  memtable_apply_op(*mt, e, 2);

  const auto old_entries = memtable_adjacency_entries(*mt, 1, Direction::Outgoing, std::nullopt, 1);
  ASSERT_EQ(old_entries.size(), 1u);
  EXPECT_EQ(old_entries[0], (NeighborEntry{2, 1, 100, 200, 5, 0.5f}));
  const auto new_entries = memtable_adjacency_entries(*mt, 1, Direction::Outgoing, std::nullopt, 2);
  ASSERT_EQ(new_entries.size(), 1u);
  EXPECT_EQ(new_entries[0].weight, 9.0f);
}

// --- Batch reads ---

// Runs one batch step over memtables newest first, the way the source list does.
std::vector<std::optional<NodeRecord>> resolve_nodes(
    const std::vector<std::shared_ptr<Memtable>>& newest_first, const std::vector<uint64_t>& ids,
    uint64_t snapshot, std::vector<PositionedId>* left_over = nullptr) {
  std::vector<PositionedId> requests;
  for (size_t i = 0; i < ids.size(); ++i) requests.push_back({i, ids[i]});
  std::vector<std::optional<NodeRecord>> results(ids.size());
  for (const auto& mt : newest_first) {
    requests = memtable_resolve_node_records(*mt, requests, snapshot, results);
  }
  if (left_over != nullptr) *left_over = requests;
  return results;
}

TEST(MemtableBatch, KeepsOrderWithRepeatsAndDeletions) {
  const auto older = new_memtable();
  const auto newer = new_memtable();
  memtable_apply_op(*older, make_node(4, {3}, "old4"), 1);
  memtable_apply_op(*older, make_node(9, {3}, "old9"), 2);
  memtable_apply_op(*newer, make_node(7, {3}, "new7"), 3);
  memtable_apply_op(*newer, DeleteNodeOp{4, 0}, 4);

  std::vector<PositionedId> remaining;
  auto results = resolve_nodes({newer}, {7, 7, 9}, kLatest, &remaining);
  ASSERT_TRUE(results[0] && results[1]);
  EXPECT_EQ(results[0]->key, "new7");
  EXPECT_EQ(results[1]->key, "new7");
  EXPECT_FALSE(results[2]);
  EXPECT_EQ(remaining, (std::vector<PositionedId>{{2, 9}}));

  // 4 is deleted in the newer memtable: never forwarded, so the older live 4 is never seen.
  results = resolve_nodes({newer, older}, {4, 9, 4, 7}, kLatest, &remaining);
  EXPECT_FALSE(results[0]);
  EXPECT_FALSE(results[2]);
  ASSERT_TRUE(results[1] && results[3]);
  EXPECT_EQ(results[1]->key, "old9");
  EXPECT_EQ(results[3]->key, "new7");
  EXPECT_TRUE(remaining.empty());

  // A reader older than the newer memtable's writes sees through it.
  results = resolve_nodes({newer, older}, {4, 7}, 2);
  ASSERT_TRUE(results[0]);
  EXPECT_EQ(results[0]->key, "old4");
  EXPECT_FALSE(results[1]);
}

// Batches long enough that the steps load requests well ahead of the one they answer: every
// position still gets exactly what a single lookup of its id gives.
TEST(MemtableBatch, LongBatchesMatchSingleLookups) {
  const auto mt = new_memtable();
  uint64_t seq = 0;
  for (uint64_t id = 1; id <= 60; ++id) {
    const auto props = props_of({{"n", PropValue::integer(static_cast<int64_t>(id))}});
    memtable_apply_op(*mt, make_node(id, {3}, "k" + std::to_string(id), props), ++seq);
  }
  for (uint64_t id = 5; id <= 60; id += 5) memtable_apply_op(*mt, DeleteNodeOp{id, 0}, ++seq);
  std::vector<uint64_t> ids;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200; ++i) ids.push_back(rng() % 80 + 1);  // 61 to 80 are unknown here

  std::vector<PositionedId> remaining;
  const auto records = resolve_nodes({mt}, ids, kLatest, &remaining);
  std::vector<PositionedId> requests;
  for (size_t i = 0; i < ids.size(); ++i) requests.push_back({i, ids[i]});
  std::vector<NodeMeta> metas(ids.size());
  const auto meta_remaining = memtable_node_metas(*mt, requests, kLatest, metas);

  std::vector<PositionedId> unknown;
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    const auto single = memtable_get_node_at(*mt, ids[i], kLatest);
    ASSERT_EQ(records[i].has_value(), single.has_value());
    if (single) {
      EXPECT_EQ(records[i]->key, single->key);
      EXPECT_EQ(records[i]->props.find("n")->as_int(), static_cast<int64_t>(ids[i]));
      EXPECT_EQ(metas[i].state, kNodeMetaLive);
    } else {
      EXPECT_EQ(metas[i].state, ids[i] > 60 ? kNodeMetaMissing : kNodeMetaDeleted);
    }
    if (ids[i] > 60) unknown.push_back(requests[i]);
  }
  EXPECT_EQ(remaining, unknown);
  EXPECT_EQ(meta_remaining, unknown);
}

// The batch reads of a write's prior edge states and of a frontier's lists give, id by id and
// node by node, what the single reads give, over deleted, unknown and repeated ids, self loops
// and deleted neighbours.
TEST(MemtableBatch, EdgeStatesAndAdjacencyMatchSingleReads) {
  const auto mt = new_memtable();
  uint64_t seq = 0;
  std::mt19937_64 rng(11);
  for (uint64_t id = 1; id <= 120; ++id) {
    const uint64_t from = rng() % 30 + 1;
    const uint64_t to = id % 9 == 0 ? from : rng() % 30 + 1;
    memtable_apply_op(*mt, make_edge(id, from, to, static_cast<uint32_t>(id % 3 + 5)), ++seq);
  }
  for (uint64_t id = 4; id <= 120; id += 7) memtable_apply_op(*mt, DeleteEdgeOp{id, 0}, ++seq);
  memtable_apply_op(*mt, DeleteNodeOp{6, 0}, ++seq);
  // A tombstone alone (no version) decides as a deletion does.
  memtable_set_tombstone(mt->contents().edge_tombstones, 200, true, ++seq);

  std::vector<uint64_t> edges;
  for (int i = 0; i < 150; ++i) edges.push_back(rng() % 210 + 1);  // 121 to 210 but 200 are unknown here
  std::vector<PositionedId> requests;
  for (size_t i = 0; i < edges.size(); ++i) requests.push_back({i, edges[i]});
  std::vector<std::optional<EdgeReplaceInfo>> states(edges.size());
  const auto remaining = memtable_latest_edge_states(*mt, requests, states);
  std::vector<PositionedId> unknown;
  for (size_t i = 0; i < edges.size(); ++i) {
    SCOPED_TRACE(edges[i]);
    EXPECT_EQ(states[i], memtable_latest_edge(*mt, edges[i]));
    if (!states[i] && !memtable_edge_deleted_at(*mt, edges[i], kLatest)) unknown.push_back(requests[i]);
  }
  EXPECT_EQ(remaining, unknown);

  std::vector<uint64_t> nodes;
  for (int i = 0; i < 90; ++i) nodes.push_back(rng() % 40 + 1);  // 31 to 40 have no lists
  const std::vector<uint32_t> label6 = {6};
  for (const Direction direction : {Direction::Outgoing, Direction::Incoming, Direction::Both}) {
    for (const EdgeLabelFilter& filter : {EdgeLabelFilter{}, EdgeLabelFilter{label6}}) {
      for (const uint64_t snapshot : {uint64_t{60}, kLatest}) {
        std::vector<NeighborEntry> all;
        std::vector<size_t> ends;
        memtable_adjacency_entries_of_each(*mt, nodes, direction, filter, snapshot, all, ends);
        ASSERT_EQ(ends.size(), nodes.size());
        size_t begin = 0;
        for (size_t i = 0; i < nodes.size(); ++i) {
          SCOPED_TRACE(nodes[i]);
          const std::vector<NeighborEntry> each(all.begin() + static_cast<std::ptrdiff_t>(begin),
                                                all.begin() + static_cast<std::ptrdiff_t>(ends[i]));
          EXPECT_EQ(each, memtable_adjacency_entries(*mt, nodes[i], direction, filter, snapshot));
          begin = ends[i];
        }
      }
    }
  }
}

TEST(MemtableBatch, NodeMetasWriteDeletions) {
  const auto mt = new_memtable();
  memtable_apply_op(*mt, make_node(1, {3, 5}, "a", {}, 123), 1);
  memtable_apply_op(*mt, DeleteNodeOp{2, 0}, 2);

  const std::vector<PositionedId> requests = {{0, 2}, {1, 1}, {2, 2}, {3, 6}, {4, 1}};
  std::vector<NodeMeta> metas(requests.size());
  const auto remaining = memtable_node_metas(*mt, requests, kLatest, metas);
  EXPECT_EQ(remaining, (std::vector<PositionedId>{{3, 6}}));
  EXPECT_EQ(metas[0].state, kNodeMetaDeleted);
  EXPECT_EQ(metas[2].state, kNodeMetaDeleted);
  EXPECT_EQ(metas[3].state, kNodeMetaMissing);
  const NodeMeta live{kNodeMetaLive, 123, NodeLabelSet::from_sorted_unchecked(std::vector<uint32_t>{3, 5}), 1.0f};
  EXPECT_EQ(metas[1], live);
  EXPECT_EQ(metas[4], live);
}

TEST(MemtableBatch, HydrationCopiesOnlyWhatIsAsked) {
  const auto mt = new_memtable();
  NodeRecord r = make_node(1, {3}, "key", props_of({{"a", PropValue::integer(1)}, {"b", PropValue::string("x")}}));
  r.dense_vector = DenseVector{1.0f};
  r.sparse_vector = SparseVector{{2, 0.5f}};
  memtable_apply_op(*mt, r, 1);

  NodeHydrationOptions options;
  options.props = PropertySelection::of_keys({"b", "missing", "b"});
  options.vectors = kHydrateSparseVector;
  std::vector<std::optional<HydratedNode>> results(1);
  const std::vector<PositionedId> requests = {{0, 1}};
  EXPECT_TRUE(memtable_resolve_nodes_batch(*mt, requests, options, kLatest, results).empty());
  ASSERT_TRUE(results[0]);
  const HydratedNode& h = *results[0];
  EXPECT_FALSE(h.key);
  EXPECT_FALSE(h.created_at);
  EXPECT_FALSE(h.dense_vector);
  EXPECT_EQ(h.sparse_vector, r.sparse_vector);
  ASSERT_EQ(h.props.size(), 1u);
  EXPECT_EQ(h.props.find("b")->as_string(), "x");

  options = NodeHydrationOptions{PropertySelection::all(), true, true, kHydrateBothVectors};
  EXPECT_TRUE(memtable_resolve_nodes_batch(*mt, requests, options, kLatest, results).empty());
  EXPECT_EQ(results[0]->key, "key");
  EXPECT_EQ(results[0]->created_at, 1000);
  EXPECT_EQ(results[0]->dense_vector, r.dense_vector);
  EXPECT_EQ(results[0]->props.size(), 2u);

  memtable_apply_op(*mt, make_edge(5, 1, 1, 4, props_of({{"w", PropValue::floating(2.5)}})), 2);
  std::vector<std::optional<HydratedEdge>> edges(2);
  const std::vector<PositionedId> edge_requests = {{1, 5}, {0, 6}};
  const auto left = memtable_resolve_edges(*mt, edge_requests, EdgeHydrationOptions{}, kLatest, edges);
  EXPECT_EQ(left, (std::vector<PositionedId>{{0, 6}}));
  ASSERT_TRUE(edges[1]);
  EXPECT_TRUE(edges[1]->props.empty());
  EXPECT_FALSE(edges[1]->created_at);
  EXPECT_EQ(edges[1]->label_id, 4u);
}

TEST(MemtableBatch, TriplesForwardWhatThisMemtableCleared) {
  const auto mt = new_memtable();
  memtable_apply_op(*mt, make_edge(1, 10, 20, 5), 1);
  memtable_apply_op(*mt, make_edge(2, 10, 30, 5), 2);
  memtable_apply_op(*mt, DeleteEdgeOp{2, 0}, 3);

  const std::vector<PositionedTriple> requests = {
      {0, 10, 30, 5}, {1, 10, 20, 5}, {2, 10, 30, 5}, {3, 10, 20, 5}, {4, 10, 20, 6}};
  std::vector<std::optional<EdgeRecord>> results(requests.size());
  const auto remaining = memtable_resolve_edge_triples(*mt, requests, kLatest, results);
  EXPECT_EQ(remaining, (std::vector<PositionedTriple>{{0, 10, 30, 5}, {2, 10, 30, 5}, {4, 10, 20, 6}}));
  ASSERT_TRUE(results[1] && results[3]);
  EXPECT_EQ(results[1]->id, 1u);
  EXPECT_EQ(results[3]->id, 1u);
  EXPECT_FALSE(results[0]);

  std::vector<std::optional<EdgeRecord>> before(1);
  const std::vector<PositionedTriple> one = {{0, 10, 30, 5}};
  EXPECT_TRUE(memtable_resolve_edge_triples(*mt, one, 2, before).empty());
  EXPECT_TRUE(before[0]);
}

// --- Declared indexes ---

SecondaryIndexDeclaration declaration(uint64_t id, SecondaryIndexTarget::Entity entity,
                                      uint32_t label, std::string key, SecondaryIndexKind kind) {
  SecondaryIndexDeclaration d;
  d.index_id = id;
  d.target = {entity, label, std::move(key)};
  d.kind = kind;
  return d;
}

constexpr auto kNodeTarget = SecondaryIndexTarget::Entity::NodeProperty;
constexpr auto kEdgeTarget = SecondaryIndexTarget::Entity::EdgeProperty;

// The equality posting of (index, value, entity) at a snapshot: absent, or its present flag.
std::optional<bool> equality_posting(const Memtable& mt, uint64_t index, const PropValue& value,
                                     uint64_t entity, uint64_t snapshot) {
  std::shared_lock guard(mt.lock());
  const auto& all = mt.contents().equality_postings;
  const auto index_it = all.find(index);
  if (index_it == all.end()) return std::nullopt;
  const auto hash_it = index_it->second.find(equality_value_hash(value));
  if (hash_it == index_it->second.end()) return std::nullopt;
  const auto entity_it = hash_it->second.find(entity);
  if (entity_it == hash_it->second.end()) return std::nullopt;
  const bool* present = entity_it->second.visible_at(snapshot);
  return present == nullptr ? std::nullopt : std::optional<bool>(*present);
}

std::vector<uint64_t> range_entities(const Memtable& mt, uint64_t index, uint64_t snapshot) {
  std::shared_lock guard(mt.lock());
  std::vector<uint64_t> ids;
  const auto it = mt.contents().range_postings.find(index);
  if (it == mt.contents().range_postings.end()) return ids;
  for (const auto& [key, posting] : it->second) {
    const bool* present = posting.visible_at(snapshot);
    if (present != nullptr && *present) ids.push_back(key.entity_id);
  }
  return ids;  // in key order
}

TEST(MemtableIndexes, RegistrationPostsLatestVersionsOnly) {
  const auto mt = new_memtable();
  const auto age = [](PropValue v) { return props_of({{"age", std::move(v)}}); };
  memtable_apply_op(*mt, make_node(1, {3}, "a", age(PropValue::integer(5))), 1);
  memtable_apply_op(*mt, make_node(2, {3}, "b", age(PropValue::integer(7))), 2);
  memtable_apply_op(*mt, make_node(2, {3}, "b", age(PropValue::integer(8))), 3);
  memtable_apply_op(*mt, make_node(3, {3}, "c", age(PropValue::integer(1))), 4);
  memtable_apply_op(*mt, DeleteNodeOp{3, 0}, 5);
  memtable_apply_op(*mt, make_node(4, {4}, "d", age(PropValue::integer(5))), 6);  // other label
  memtable_apply_op(*mt, make_node(5, {3}, "e"), 7);                             // no property
  memtable_apply_op(*mt, make_node(6, {3}, "f", age(PropValue::string("old"))), 8);
  memtable_apply_op(*mt, make_node(7, {3}, "g", age(PropValue::floating(-0.0))), 9);

  const uint64_t before = memtable_approx_bytes(*mt);
  const auto equality = declaration(1, kNodeTarget, 3, "age", SecondaryIndexKind::Equality);
  const auto range = declaration(2, kNodeTarget, 3, "age", SecondaryIndexKind::Range);
  memtable_register_property_index(*mt, equality);
  memtable_register_property_index(*mt, range);
  // Declarations 2 x (96 + 3), one routing entry per kind (56 + 3), postings: equality 1, 2, 6,
  // 7; range 1, 2, 7 (the string has no range key).
  const uint64_t registered = before + 2 * 99 + 2 * 59 + 16 * 7;
  EXPECT_EQ(memtable_approx_bytes(*mt), registered);
  memtable_register_property_index(*mt, equality);  // again: nothing changes
  EXPECT_EQ(memtable_approx_bytes(*mt), registered);

  EXPECT_EQ(equality_posting(*mt, 1, PropValue::integer(5), 1, kLatest), true);
  EXPECT_EQ(equality_posting(*mt, 1, PropValue::uinteger(8), 2, kLatest), true);  // 8 == 8u
  EXPECT_EQ(equality_posting(*mt, 1, PropValue::integer(7), 2, kLatest), std::nullopt);
  EXPECT_EQ(equality_posting(*mt, 1, PropValue::integer(1), 3, kLatest), std::nullopt);
  EXPECT_EQ(equality_posting(*mt, 1, PropValue::integer(5), 4, kLatest), std::nullopt);
  EXPECT_EQ(equality_posting(*mt, 1, PropValue::string("old"), 6, kLatest), true);
  // Posted at the sequence of the latest version: an older reader does not find it.
  EXPECT_EQ(equality_posting(*mt, 1, PropValue::integer(8), 2, 2), std::nullopt);
  EXPECT_EQ(equality_posting(*mt, 1, PropValue::integer(8), 2, 3), true);

  // -0.0 has the zero key and sorts below 5 and 8.
  EXPECT_EQ(range_entities(*mt, 2, kLatest), (std::vector<uint64_t>{7, 1, 2}));

  // Dropping one index keeps the other's route and postings, and the size never underflows.
  memtable_update_property_indexes(*mt, 2);
  EXPECT_EQ(memtable_approx_bytes(*mt), registered - 99 - 59 - 16 * 3);
  EXPECT_EQ(range_entities(*mt, 2, kLatest), std::vector<uint64_t>{});
  EXPECT_EQ(equality_posting(*mt, 1, PropValue::integer(5), 1, kLatest), true);
  memtable_update_property_indexes(*mt, 2);
  memtable_update_property_indexes(*mt, 1);
  EXPECT_EQ(memtable_approx_bytes(*mt), before);
  std::shared_lock guard(mt->lock());
  EXPECT_TRUE(mt->contents().node_equality_routes.empty());
  EXPECT_TRUE(mt->contents().node_range_routes.empty());
}

TEST(MemtableIndexes, SharedRouteKeepsTheOtherIndex) {
  const auto mt = new_memtable();
  memtable_apply_op(*mt, make_node(1, {3}, "a", props_of({{"x", PropValue::integer(1)}})), 1);
  memtable_register_property_index(*mt, declaration(1, kNodeTarget, 3, "x", SecondaryIndexKind::Equality));
  const uint64_t one = memtable_approx_bytes(*mt);
  memtable_register_property_index(*mt, declaration(5, kNodeTarget, 3, "x", SecondaryIndexKind::Equality));
  EXPECT_EQ(memtable_approx_bytes(*mt) - one, 96 + 1 + 8 + 16);  // a further id costs 8

  memtable_update_property_indexes(*mt, 1);
  EXPECT_EQ(equality_posting(*mt, 5, PropValue::integer(1), 1, kLatest), true);
  // Writes still reach the remaining index through the shared route.
  memtable_apply_op(*mt, make_node(2, {3}, "b", props_of({{"x", PropValue::integer(2)}})), 2);
  EXPECT_EQ(equality_posting(*mt, 5, PropValue::integer(2), 2, kLatest), true);
  EXPECT_EQ(equality_posting(*mt, 1, PropValue::integer(2), 2, kLatest), std::nullopt);
}

TEST(MemtableIndexes, ApplyKeepsNodePostingsCurrent) {
  const auto mt = new_memtable();
  memtable_register_property_index(*mt, declaration(1, kNodeTarget, 3, "v", SecondaryIndexKind::Equality));
  memtable_register_property_index(*mt, declaration(2, kNodeTarget, 3, "v", SecondaryIndexKind::Range));
  const auto v = [](PropValue value) { return props_of({{"v", std::move(value)}}); };

  memtable_apply_op(*mt, make_node(1, {3, 4}, "a", v(PropValue::integer(1))), 1);
  const uint64_t after_insert = memtable_approx_bytes(*mt);
  // 1 -> 1.0: equal values and equal range keys, so no posting changes at all.
  memtable_apply_op(*mt, make_node(1, {3, 4}, "a", v(PropValue::floating(1.0))), 2);
  EXPECT_EQ(memtable_approx_bytes(*mt) - after_insert,
            128 + 1 + 80 + 2 * (24 + 16 + 16));  // version, and per label key, label and time

  memtable_apply_op(*mt, make_node(1, {3, 4}, "a", v(PropValue::integer(9))), 3);
  EXPECT_EQ(equality_posting(*mt, 1, PropValue::integer(1), 1, 2), true);
  EXPECT_EQ(equality_posting(*mt, 1, PropValue::integer(1), 1, 3), false);
  EXPECT_EQ(equality_posting(*mt, 1, PropValue::integer(9), 1, 3), true);
  EXPECT_EQ(range_entities(*mt, 2, 2), std::vector<uint64_t>{1});
  EXPECT_EQ(range_entities(*mt, 2, 3), std::vector<uint64_t>{1});

  // Losing the indexed label clears its postings; keeping another label does not matter.
  memtable_apply_op(*mt, make_node(1, {4}, "a", v(PropValue::integer(9))), 4);
  EXPECT_EQ(equality_posting(*mt, 1, PropValue::integer(9), 1, 4), false);
  EXPECT_EQ(range_entities(*mt, 2, 4), std::vector<uint64_t>{});
  // Regaining it posts again; deleting clears again.
  memtable_apply_op(*mt, make_node(1, {3}, "a", v(PropValue::integer(9))), 5);
  EXPECT_EQ(equality_posting(*mt, 1, PropValue::integer(9), 1, 5), true);
  memtable_apply_op(*mt, DeleteNodeOp{1, 0}, 6);
  EXPECT_EQ(equality_posting(*mt, 1, PropValue::integer(9), 1, 6), false);
  EXPECT_EQ(range_entities(*mt, 2, 5), std::vector<uint64_t>{1});
  EXPECT_EQ(range_entities(*mt, 2, 6), std::vector<uint64_t>{});
}

TEST(MemtableIndexes, ApplyKeepsEdgePostingsCurrent) {
  const auto mt = new_memtable();
  memtable_register_property_index(*mt, declaration(1, kEdgeTarget, 5, "w", SecondaryIndexKind::Equality));
  const auto w = [](int64_t value) { return props_of({{"w", PropValue::integer(value)}}); };

  memtable_apply_op(*mt, make_edge(7, 1, 2, 5, w(1)), 1);
  memtable_apply_op(*mt, make_edge(7, 1, 2, 5, w(2)), 2);
  memtable_apply_op(*mt, make_edge(7, 1, 2, 6, w(2)), 3);  // relabelled away from the index
  memtable_apply_op(*mt, make_edge(7, 1, 2, 5, w(2)), 4);
  memtable_apply_op(*mt, DeleteEdgeOp{7, 0}, 5);

  const std::vector<std::pair<uint64_t, std::optional<bool>>> two = {
      {1, std::nullopt}, {2, true}, {3, false}, {4, true}, {5, false}};
  for (const auto& [snapshot, expected] : two) {
    EXPECT_EQ(equality_posting(*mt, 1, PropValue::integer(2), 7, snapshot), expected) << snapshot;
  }
  EXPECT_EQ(equality_posting(*mt, 1, PropValue::integer(1), 7, 1), true);
  EXPECT_EQ(equality_posting(*mt, 1, PropValue::integer(1), 7, 2), false);
}

TEST(MemtableIndexes, RegisterInAllMemtablesReturnsFrozenTotal) {
  const auto active = new_memtable();
  const std::vector<std::shared_ptr<Memtable>> frozen = {new_memtable(), new_memtable()};
  memtable_apply_op(*frozen[0], make_node(1, {3}, "a", props_of({{"x", PropValue::integer(1)}})), 1);
  const auto decl = declaration(1, kNodeTarget, 3, "x", SecondaryIndexKind::Equality);
  const uint64_t total = register_property_index_all_memtables(*active, frozen, decl);
  EXPECT_EQ(total, memtable_approx_bytes(*frozen[0]) + memtable_approx_bytes(*frozen[1]));
  EXPECT_EQ(memtable_approx_bytes(*frozen[1]), 96 + 1 + 56 + 1);
  EXPECT_EQ(equality_posting(*frozen[0], 1, PropValue::integer(1), 1, kLatest), true);
}

TEST(Fnv1a64, KnownVectors) {
  EXPECT_EQ(fnv1a64(std::string_view("")), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64(std::string_view("a")), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64(std::string_view("foobar")), 0x85944171f73967e8ULL);
  const uint8_t bytes[] = {'f', 'o', 'o', 'b', 'a', 'r'};
  EXPECT_EQ(fnv1a64(std::span<const uint8_t>(bytes)), 0x85944171f73967e8ULL);
}

// Enough edges that the slot storage passes from its small chunks into large blocks and the hash
// tables outgrow the ordinary allocator.
TEST(MemtableScale, LargeTablesKeepEveryRecord) {
  constexpr uint64_t kEdges = 150'000;
  const auto mt = new_memtable();
  for (uint64_t id = 1; id <= kEdges; ++id) {
    memtable_apply_op(*mt, make_edge(id, id % 1000 + 1, id / 1000 + 1, 5), id);
  }
  // Every edge is new and on its own triple.
  EXPECT_EQ(memtable_approx_bytes(*mt), kEdges * (108 + 24 + 224 + 48));
  EXPECT_EQ(max_memtable_edge_id(*mt), kEdges);
  // A sample that meets every chunk, the first and the last id included.
  for (uint64_t id = 1; id <= kEdges; id += id % 2 == 0 ? 97 : 1) {
    const auto edge = memtable_get_edge_at(*mt, id, kLatest);
    ASSERT_TRUE(edge) << id;
    EXPECT_EQ(edge->id, id);
    EXPECT_EQ(edge->seq, id);
    EXPECT_EQ(edge_by_triple(*mt, id % 1000 + 1, id / 1000 + 1, 5, kLatest), id);
    EXPECT_EQ(memtable_get_edge_at(*mt, id, id - 1), std::nullopt);
  }
  EXPECT_TRUE(memtable_get_edge_at(*mt, kEdges, kLatest));
  EXPECT_EQ(memtable_adjacency_entries(*mt, 7, Direction::Outgoing, std::nullopt, kLatest).size(),
            kEdges / 1000);
}

// Key pairs reach nodes through slot positions, which must survive the node table's growth from
// its small chunks into large blocks and the rehashing of its index.
TEST(MemtableScale, KeyPairsKeepTheirNodesWhileTablesGrow) {
  constexpr uint64_t kManyNodes = 20'000;
  const auto mt = new_memtable();
  for (uint64_t id = 1; id <= kManyNodes; ++id) {
    memtable_apply_op(*mt, make_node(id, {3}, "n" + std::to_string(id)), id);
  }
  // Half of them rewritten with a new key after the growth.
  for (uint64_t id = 2; id <= kManyNodes; id += 2) {
    memtable_apply_op(*mt, make_node(id, {3}, "m" + std::to_string(id)), kManyNodes + id);
  }
  for (uint64_t id = 1; id <= kManyNodes; id += id < 300 ? 1 : 37) {
    SCOPED_TRACE(id);
    const bool rewritten = id % 2 == 0;
    EXPECT_EQ(node_by_key(*mt, 3, "n" + std::to_string(id), kManyNodes), id);
    EXPECT_EQ(node_by_key(*mt, 3, "n" + std::to_string(id), kLatest),
              rewritten ? std::nullopt : std::optional<uint64_t>(id));
    if (rewritten) {
      EXPECT_EQ(node_by_key(*mt, 3, "m" + std::to_string(id), kLatest), id);
    }
  }
}

// --- Readers beside the writer ---

// Operation q (from 1) rewrites node q % kNodes + 1 with key "n<id>-<q>"; every other version of
// a node carries label 2 as well. The state at any snapshot follows from the sequence alone.
constexpr uint64_t kNodes = 16;
constexpr uint64_t kOps = 20000;

uint64_t node_of(uint64_t q) { return q % kNodes + 1; }
bool has_label_2(uint64_t q) { return (q / kNodes) % 2 == 1; }
std::string key_of(uint64_t id, uint64_t q) { return "n" + std::to_string(id) + "-" + std::to_string(q); }
NodeRecord versioned_node(uint64_t q) {
  const uint64_t id = node_of(q);
  return make_node(id, has_label_2(q) ? std::vector<uint32_t>{1, 2} : std::vector<uint32_t>{1},
                   key_of(id, q));
}

TEST(MemtableConcurrency, ReadersNeverSeeHalfAppliedOperations) {
  const auto mt = new_memtable();
  std::atomic<uint64_t> published{0};
  std::atomic<uint64_t> failures{0};

  std::thread writer([&] {
    for (uint64_t q = 1; q <= kOps; ++q) {
      memtable_apply_op(*mt, versioned_node(q), q);
      published.store(q, std::memory_order_release);
    }
  });

  const auto reader = [&](uint64_t salt) {
    for (uint64_t i = 0; i < 4000; ++i) {
      const uint64_t id = (i * 7 + salt) % kNodes + 1;
      // Newest state: whatever operation it reflects, the record and its key index agree.
      if (const auto latest = memtable_get_node_at(*mt, id, kLatest)) {
        const auto by_key = memtable_lookup_node_key(*mt, 1, latest->key, kLatest);
        // The key may have moved on since; if the pair still resolves, it resolves to this node.
        if (by_key && (by_key->id != id || by_key->key != latest->key)) failures.fetch_add(1);
      }
      // A published snapshot: exactly the state that the operations up to it produced.
      const uint64_t s = published.load(std::memory_order_acquire);
      uint64_t q = s;
      while (q > 0 && node_of(q) != id) --q;
      const auto record = memtable_get_node_at(*mt, id, s);
      if (q == 0) {
        if (record) failures.fetch_add(1);
        continue;
      }
      if (!record || record->seq != q || record->key != key_of(id, q)) {
        failures.fetch_add(1);
        continue;
      }
      const bool labelled = has_label_2(q);
      if (node_by_key(*mt, 2, key_of(id, q), s) != (labelled ? std::optional<uint64_t>(id) : std::nullopt)) {
        failures.fetch_add(1);
      }
      const auto label_2 = memtable_node_ids_by_label(*mt, 2, s);
      if (std::binary_search(label_2.begin(), label_2.end(), id) != labelled) failures.fetch_add(1);
    }
  };
  std::vector<std::thread> readers;
  for (uint64_t r = 0; r < 4; ++r) readers.emplace_back(reader, r);
  for (auto& t : readers) t.join();
  writer.join();
  EXPECT_EQ(failures.load(), 0u);

  // Every node ends with its last version, and exactly one key pair per label resolves to it.
  for (uint64_t id = 1; id <= kNodes; ++id) {
    uint64_t q = kOps;
    while (node_of(q) != id) --q;
    EXPECT_EQ(node_by_key(*mt, 1, key_of(id, q), kLatest), id);
    EXPECT_EQ(node_by_key(*mt, 1, key_of(id, q - kNodes), kLatest), std::nullopt);
  }
}

// Odd unit counts, so that blocks other tests left in the process-wide cache are not chosen.
TEST(LargeBlocks, FreedBlocksAreReusedSplitJoinedAndBounded) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "freed blocks are unmapped at once under AddressSanitizer";
#endif
  constexpr size_t kUnit = kLargeBlockBytes;
  auto* a = static_cast<char*>(allocate_large_block(23 * kUnit));
  a[0] = 1;
  a[23 * kUnit - 1] = 2;
  free_large_block(a, 23 * kUnit);
  // The same size comes back as the same block; a smaller one is its head, and the tail that
  // stays behind serves the next request.
  EXPECT_EQ(allocate_large_block(23 * kUnit - 100), a);
  free_large_block(a, 23 * kUnit);
  auto* head = static_cast<char*>(allocate_large_block(20 * kUnit));
  EXPECT_EQ(head, a);
  auto* tail = static_cast<char*>(allocate_large_block(3 * kUnit));
  EXPECT_EQ(tail, a + 20 * kUnit);
  tail[3 * kUnit - 1] = 3;  // still mapped and writable
  free_large_block(tail, 3 * kUnit);
  free_large_block(head, 20 * kUnit);
  // Freed, the two pieces are one block again and serve the whole size, whichever is freed first.
  EXPECT_EQ(allocate_large_block(23 * kUnit), a);
  free_large_block(a, 23 * kUnit);
  EXPECT_EQ(allocate_large_block(20 * kUnit), head);
  EXPECT_EQ(allocate_large_block(3 * kUnit), tail);
  free_large_block(head, 20 * kUnit);
  free_large_block(tail, 3 * kUnit);
  EXPECT_EQ(allocate_large_block(23 * kUnit), a);
  free_large_block(a, 23 * kUnit);

  // A block over the bound is unmapped at once, and no amount of freeing keeps more than it.
  const size_t before = retained_large_block_bytes();
  void* huge = allocate_large_block(kRetainedLargeBlockBytes + kUnit);
  free_large_block(huge, kRetainedLargeBlockBytes + kUnit);
  EXPECT_EQ(retained_large_block_bytes(), before);
  std::vector<void*> many;
  for (int i = 0; i < 40; ++i) many.push_back(allocate_large_block(9 * kUnit));
  for (void* b : many) free_large_block(b, 9 * kUnit);
  EXPECT_LE(retained_large_block_bytes(), kRetainedLargeBlockBytes);
  EXPECT_GT(retained_large_block_bytes(), kRetainedLargeBlockBytes - 9 * kUnit);
}

// The advice flags of the mapping holding `address` ("hg": huge pages asked, "nh": declined).
std::vector<std::string> vm_flags_at(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    uintptr_t lo = 0;
    uintptr_t hi = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find(':') > line.find(' ')) {
      inside = lo <= at && at < hi;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      std::vector<std::string> flags;
      std::istringstream words(line.substr(8));
      for (std::string w; words >> w;) flags.push_back(w);
      return flags;
    }
  }
  return {};
}

// A cached block is handed out with the pages its new owner asks for, whatever the last one asked.
TEST(LargeBlocks, ReusedBlocksTakeTheAdviceOfTheirNewOwner) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "freed blocks are unmapped at once under AddressSanitizer";
#endif
  constexpr size_t kBytes = 29 * kLargeBlockBytes;  // a size no other test asks for
  const auto has = [](const void* block, const char* flag) {
    const std::vector<std::string> flags = vm_flags_at(block);
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
  };
  void* ordinary = allocate_large_block(kBytes, LargeBlockPages::Ordinary);
  EXPECT_TRUE(has(ordinary, "nh"));
  free_large_block(ordinary, kBytes, LargeBlockPages::Ordinary);
  void* huge = allocate_large_block(kBytes);
  ASSERT_EQ(huge, ordinary);
  EXPECT_TRUE(has(huge, "hg"));
  EXPECT_FALSE(has(huge, "nh"));
  free_large_block(huge, kBytes);
  void* again = allocate_large_block(kBytes, LargeBlockPages::Ordinary);
  ASSERT_EQ(again, ordinary);
  EXPECT_TRUE(has(again, "nh"));
  free_large_block(again, kBytes, LargeBlockPages::Ordinary);
}

// Task runners for the batch apply: every task in reverse order on this thread, or each on its own
// thread at once.
TaskRunner reversed_runner() {
  return [](size_t count, const std::function<void(size_t)>& task) {
    for (size_t i = count; i-- > 0;) task(i);
  };
}

TaskRunner thread_runner() {
  return [](size_t count, const std::function<void(size_t)>& task) {
    std::vector<std::thread> running;
    for (size_t i = 0; i < count; ++i) running.emplace_back(task, i);
    for (std::thread& t : running) t.join();
  };
}

// Applies `setup` op by op, then `batch` op by op (no runner) or as one batch through `runner`.
void apply_setup_then_batch(Memtable& mt, const std::vector<WalOp>& setup, std::vector<WalOp> batch,
                            const TaskRunner* runner) {
  uint64_t seq = 0;
  for (const WalOp& op : setup) memtable_apply_op(mt, op, ++seq);
  if (runner == nullptr) {
    for (WalOp& op : batch) memtable_apply_op(mt, std::move(op), ++seq);
  } else {
    memtable_apply_ops(mt, batch, seq + 1, runner);
  }
}

// A batch applied with its tables written in tasks of their own leaves every table as applying
// its ops one at a time does, at every sequence: the tasks run in reverse order on one thread
// (the order of tables must not matter) and on threads of their own (for the race checker).
TEST(MemtableBatchApply, TablesInTasksMatchOpsInTurn) {
  constexpr uint64_t kNewFrom = 1000;
  std::mt19937_64 rng(11);
  auto pick = [&](uint64_t n) { return rng() % n; };
  std::vector<WalOp> setup;
  for (uint64_t id = 1; id <= 300; ++id) {
    setup.push_back(make_edge(id, 1 + pick(40), 1 + pick(40), 1 + pick(3),
                              props_of({{"r", PropValue::integer(static_cast<int64_t>(pick(5)))}})));
  }
  for (uint64_t id = 1; id <= 300; id += 10) setup.push_back(DeleteEdgeOp{id, 2000});

  std::vector<WalOp> batch;
  for (uint64_t id = 301; id <= 1800; ++id) {
    // New edges, with every fourth one on a triple an earlier edge holds.
    const uint64_t from = 1 + pick(40);
    batch.push_back(make_edge(id, from, id % 4 == 0 ? from : 1 + pick(40), 1 + pick(3)));
  }
  // The same run goes on onto nodes with no lists yet, so that the outgoing table grows while
  // the run makes them and the incoming one does not.
  for (uint64_t id = 4001; id <= 4600; ++id) {
    batch.push_back(make_edge(id, kNewFrom + id % 300, 1 + pick(40), 1 + pick(3)));
  }
  // A repeated id ends the run of new edges (whose versions are written beside the other
  // tables) and starts one mixing moved, relabelled, unchanged and deleted-then-upserted edges
  // (whose versions are written after them).
  batch.push_back(make_edge(1800, 2, 3, 1));
  for (uint64_t id = 1; id <= 300; ++id) {
    EdgeRecord e = make_edge(id, 1 + pick(40), 1 + pick(40), 1 + pick(3));
    if (id % 3 == 0) e = std::get<EdgeRecord>(setup[id - 1]);
    batch.push_back(std::move(e));
  }
  for (uint64_t id = 1801; id <= 2900; ++id) batch.push_back(make_edge(id, 1 + pick(40), 7, 2));
  batch.push_back(make_edge(1801, 3, 4, 1));
  for (uint64_t id = 2901; id <= 4000; ++id) batch.push_back(make_edge(id, 5, 1 + pick(40), 3));

  const auto build = [&](const TaskRunner* runner) {
    auto mt = new_memtable();
    apply_setup_then_batch(*mt, setup, batch, runner);
    return mt;
  };
  const TaskRunner reversed = reversed_runner();
  const TaskRunner threads = thread_runner();
  const auto expected = build(nullptr);
  const uint64_t last = setup.size() + batch.size();
  const std::vector<uint32_t> all_labels{1, 2, 3};
  for (const TaskRunner* runner : {&reversed, &threads}) {
    const auto got = build(runner);
    EXPECT_EQ(memtable_approx_bytes(*got), memtable_approx_bytes(*expected));
    for (uint64_t snapshot = setup.size(); snapshot <= last; snapshot += 97) {
      for (uint64_t id = 1; id <= 4600; id += 7) {
        const auto a = memtable_get_edge_at(*expected, id, snapshot);
        const auto b = memtable_get_edge_at(*got, id, snapshot);
        ASSERT_EQ(a.has_value(), b.has_value()) << id << " at " << snapshot;
        if (a) {
          EXPECT_EQ(std::tie(a->from, a->to, a->label_id, a->seq),
                    std::tie(b->from, b->to, b->label_id, b->seq));
          EXPECT_EQ(edge_by_triple(*expected, a->from, a->to, a->label_id, snapshot),
                    edge_by_triple(*got, a->from, a->to, a->label_id, snapshot));
        }
        EXPECT_EQ(memtable_edge_deleted_at(*expected, id, snapshot),
                  memtable_edge_deleted_at(*got, id, snapshot));
      }
      for (uint64_t node = 1; node < kNewFrom + 300; node = node == 40 ? kNewFrom : node + 1) {
        for (const Direction d : {Direction::Outgoing, Direction::Incoming}) {
          auto a = memtable_adjacency_entries(*expected, node, d, std::nullopt, snapshot);
          auto b = memtable_adjacency_entries(*got, node, d, std::nullopt, snapshot);
          const auto by_edge = [](const NeighborEntry& x, const NeighborEntry& y) {
            return x.edge_id < y.edge_id;
          };
          std::sort(a.begin(), a.end(), by_edge);
          std::sort(b.begin(), b.end(), by_edge);
          EXPECT_EQ(a, b) << node << " at " << snapshot;
        }
      }
      for (const uint32_t label : all_labels) {
        std::vector<uint64_t> a, b;
        for (auto c = memtable_next_edge_label_id(*expected, label, std::nullopt, snapshot); c;
             c = memtable_next_edge_label_id(*expected, label, c, snapshot)) a.push_back(*c);
        for (auto c = memtable_next_edge_label_id(*got, label, std::nullopt, snapshot); c;
             c = memtable_next_edge_label_id(*got, label, c, snapshot)) b.push_back(*c);
        EXPECT_EQ(a, b) << label << " at " << snapshot;
      }
      std::vector<uint64_t> a, b;
      for (auto c = memtable_next_edge_id(*expected, std::nullopt, snapshot); c;
           c = memtable_next_edge_id(*expected, c, snapshot)) a.push_back(*c);
      for (auto c = memtable_next_edge_id(*got, std::nullopt, snapshot); c;
           c = memtable_next_edge_id(*got, c, snapshot)) b.push_back(*c);
      EXPECT_EQ(a, b) << snapshot;
    }
  }
}

// The history of every slot of a table whose states are flags, in key order.
template <typename Map>
auto flag_histories(const Map& map) {
  using Key = typename Map::key_type;
  std::vector<std::tuple<Key, std::vector<std::pair<bool, uint64_t>>>> out;
  for (const auto& [key, slot] : map) {
    std::vector<std::pair<bool, uint64_t>> states;
    for (const auto& older : slot.older()) states.emplace_back(older.state, older.seq);
    states.emplace_back(slot.current(), slot.seq());
    out.emplace_back(key, std::move(states));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Two memtables that took the same node writes hold the same size, time postings, tombstones and
// postings of labels 1 to 3, each with the same history.
void expect_same_node_tables(const Memtable& expected, const Memtable& got) {
  EXPECT_EQ(memtable_approx_bytes(got), memtable_approx_bytes(expected));
  const MemtableContents& a = expected.contents();
  const MemtableContents& b = got.contents();
  EXPECT_EQ(flag_histories(a.node_label_times), flag_histories(b.node_label_times));
  EXPECT_EQ(flag_histories(a.node_tombstones), flag_histories(b.node_tombstones));
  for (const uint32_t label : {1u, 2u, 3u}) {
    ASSERT_EQ(a.node_label_postings.contains(label), b.node_label_postings.contains(label));
    if (!a.node_label_postings.contains(label)) continue;
    EXPECT_EQ(flag_histories(a.node_label_postings.at(label)), flag_histories(b.node_label_postings.at(label)))
        << label;
  }
}

// As for edges: node runs written table by table match the ops one at a time, for runs of new
// nodes (whose versions are written beside the other tables) and of nodes that replace versions,
// drop or add labels, change properties or come back after a delete (whose versions follow).
TEST(MemtableBatchApply, NodeTablesInTasksMatchOpsInTurn) {
  std::mt19937_64 rng(12);
  auto pick = [&](uint64_t n) { return rng() % n; };
  const auto score = [&] { return props_of({{"s", PropValue::integer(static_cast<int64_t>(pick(4)))}}); };
  const auto labels = [&](uint64_t id) {
    return id % 5 == 0 ? std::vector<uint32_t>{1, 2} : std::vector<uint32_t>{static_cast<uint32_t>(1 + id % 3)};
  };
  const auto key = [](uint64_t id) { return "n" + std::to_string(id); };
  std::vector<WalOp> setup;
  for (uint64_t id = 1; id <= 300; ++id) setup.push_back(make_node(id, labels(id), key(id), score()));
  for (uint64_t id = 1; id <= 300; id += 10) setup.push_back(DeleteNodeOp{id, 2000});

  std::vector<WalOp> batch;
  for (uint64_t id = 301; id <= 1800; ++id) {
    batch.push_back(make_node(id, labels(id), key(id), score(), 1000 + static_cast<int64_t>(id % 2)));
  }
  batch.push_back(make_node(1800, {3}, key(1800), score()));  // ends the run
  for (uint64_t id = 1; id <= 1300; ++id) {
    const uint64_t target = id <= 300 ? id : id + 1000;  // stored, deleted or from the batch
    std::vector<uint32_t> set = labels(target + pick(2));
    const std::string k = id % 7 == 0 ? key(target) + "x" : key(target);
    batch.push_back(make_node(target, set, k, id % 4 == 0 ? PropertyMap{} : score(),
                              1000 + static_cast<int64_t>(pick(2))));
  }
  for (uint64_t id = 2301; id <= 3400; ++id) batch.push_back(make_node(id, {2}, key(id)));
  // A run in which every node has a version to supersede (one deleted since), long enough to be
  // written in several pieces, with keys handed over inside it: a node drops its key for another
  // and the next node takes the dropped one.
  batch.push_back(DeleteNodeOp{5, 2100});
  std::vector<std::pair<std::vector<uint32_t>, std::string>> kept(3401);
  for (uint64_t id = 1; id <= 3400; ++id) {
    std::string k = id % 11 == 0 ? key(id) + "y" : id % 11 == 1 && id > 1 ? key(id - 1) : key(id);
    kept[id] = {labels(id + pick(2)), k};
    batch.push_back(make_node(id, kept[id].first, std::move(k), score(), 1000 + static_cast<int64_t>(pick(2))));
  }
  // And one in which every node keeps its key and labels (new properties only), whose pieces
  // write the key index themselves.
  for (uint64_t id = 1; id <= 3400; ++id) {
    batch.push_back(make_node(id, kept[id].first, kept[id].second, id % 3 == 0 ? PropertyMap{} : score(), 1300));
  }

  const auto build = [&](const TaskRunner* runner, bool indexed) {
    auto mt = new_memtable();
    if (indexed) {
      memtable_register_property_index(*mt, declaration(1, kNodeTarget, 1, "s", SecondaryIndexKind::Equality));
      memtable_register_property_index(*mt, declaration(2, kNodeTarget, 2, "s", SecondaryIndexKind::Range));
    }
    apply_setup_then_batch(*mt, setup, batch, runner);
    return mt;
  };
  const TaskRunner reversed = reversed_runner();
  const TaskRunner threads = thread_runner();
  const uint64_t last = setup.size() + batch.size();
  for (const bool indexed : {false, true}) {
    const auto expected = build(nullptr, indexed);
    for (const TaskRunner* runner : {&reversed, &threads}) {
      const auto got = build(runner, indexed);
      expect_same_node_tables(*expected, *got);
      const MemtableContents& a = expected->contents();
      const MemtableContents& b = got->contents();
      ASSERT_EQ(a.equality_postings.size(), b.equality_postings.size());
      for (const auto& [index, postings] : a.equality_postings) {
        ASSERT_TRUE(b.equality_postings.contains(index));
        const auto& other = b.equality_postings.at(index);
        ASSERT_EQ(postings.size(), other.size());
        for (const auto& [hash, entities] : postings) {
          ASSERT_TRUE(other.contains(hash));
          EXPECT_EQ(flag_histories(entities), flag_histories(other.at(hash)));
        }
      }
      ASSERT_EQ(a.range_postings.size(), b.range_postings.size());
      for (const auto& [index, postings] : a.range_postings) {
        ASSERT_TRUE(b.range_postings.contains(index));
        EXPECT_EQ(flag_histories(postings), flag_histories(b.range_postings.at(index)));
      }
      for (uint64_t snapshot = setup.size(); snapshot <= last; snapshot += 89) {
        for (uint64_t id = 1; id <= 3400; id += 3) {
          const auto x = memtable_get_node_at(*expected, id, snapshot);
          const auto y = memtable_get_node_at(*got, id, snapshot);
          ASSERT_EQ(x.has_value(), y.has_value()) << id << " at " << snapshot;
          if (x) {
            EXPECT_EQ(std::tie(x->labels, x->key, x->seq, x->updated_at),
                      std::tie(y->labels, y->key, y->seq, y->updated_at));
          }
          for (const uint32_t label : {1u, 2u, 3u}) {
            for (const std::string& k : {key(id), key(id) + "x", key(id) + "y"}) {
              EXPECT_EQ(node_by_key(*expected, label, k, snapshot),
                        node_by_key(*got, label, k, snapshot)) << k << " at " << snapshot;
            }
          }
        }
        for (const uint32_t label : {1u, 2u, 3u}) {
          EXPECT_EQ(memtable_node_ids_by_label(*expected, label, snapshot),
                    memtable_node_ids_by_label(*got, label, snapshot));
        }
      }
    }
  }
}

// The node upserts a write starts with, as the walk finds them: rising ids up to the first op of
// another kind, with their label count when every record has the same; unknown once an id of the
// leading records does not rise (whatever follows the run does not count). The ops scanned in
// two pieces, joined in order, give what one scan gives, wherever they are cut.
// Batches that start with a long run of edge upserts, applied in two steps: a run of new edges
// (whose read makes room in the edge table and the triple index, and looks nothing up) and a run
// that replaces edges, each followed by more ops. With the read pieces run ahead or left to
// apply(), the tables end as the ops one at a time leave them; dropped before apply(), as they
// were.
TEST(MemtableBatchApply, FirstEdgeRunReadAheadMatchesOpsInTurn) {
  std::mt19937_64 rng(13);
  auto pick = [&](uint64_t n) { return rng() % n; };
  std::vector<WalOp> setup;
  for (uint64_t id = 1; id <= 2000; ++id) setup.push_back(make_edge(id, 1 + pick(40), 1 + pick(40), 1 + pick(3)));
  for (uint64_t id = 1; id <= 2000; id += 10) setup.push_back(DeleteEdgeOp{id, 2000});
  const auto run_of = [&](uint64_t from, uint64_t to) {
    std::vector<WalOp> batch;
    for (uint64_t id = from; id <= to; ++id) batch.push_back(make_edge(id, 1 + pick(60), 1 + pick(60), 1 + pick(3)));
    batch.push_back(DeleteEdgeOp{from + 1, 2100});
    batch.push_back(make_edge(from, 2, 3, 1));
    return batch;
  };
  const std::vector<std::vector<WalOp>> batches{run_of(2001, 5000), run_of(1, 1500)};
  const TaskRunner reversed = reversed_runner();
  const TaskRunner threads = thread_runner();
  const auto edges_of = [](const Memtable& mt, uint64_t snapshot) {
    std::vector<std::tuple<uint64_t, uint64_t, uint64_t, uint32_t, uint64_t, std::optional<uint64_t>, bool>> out;
    for (uint64_t id = 1; id <= 5000; ++id) {
      const auto e = memtable_get_edge_at(mt, id, snapshot);
      out.emplace_back(id, e ? e->from : 0, e ? e->to : 0, e ? e->label_id : 0, e ? e->seq : 0,
                       e ? edge_by_triple(mt, e->from, e->to, e->label_id, snapshot) : std::nullopt,
                       memtable_edge_deleted_at(mt, id, snapshot));
    }
    for (uint64_t node = 1; node <= 60; ++node) {
      for (const Direction d : {Direction::Outgoing, Direction::Incoming}) {
        for (const NeighborEntry& n : memtable_adjacency_entries(mt, node, d, std::nullopt, snapshot)) {
          out.emplace_back(n.edge_id, node, n.node_id, d == Direction::Outgoing ? 1 : 2, 0, std::nullopt, false);
        }
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  auto stored = new_memtable();
  apply_setup_then_batch(*stored, setup, {}, nullptr);
  for (const std::vector<WalOp>& batch : batches) {
    auto expected = new_memtable();
    apply_setup_then_batch(*expected, setup, batch, nullptr);
    const uint64_t last = setup.size() + batch.size();
    for (const auto& [runner, ahead] : {std::pair{&reversed, true}, {&threads, true}, {&threads, false}}) {
      auto got = new_memtable();
      uint64_t seq = 0;
      for (const WalOp& op : setup) memtable_apply_op(*got, op, ++seq);
      std::vector<WalOp> ops = batch;
      const std::unique_ptr<MemtableOpsApply> apply = start_memtable_apply(*got, ops, seq + 1, runner);
      ASSERT_GE(apply->read_pieces(), 1u);
      (*runner)(ahead ? apply->read_pieces() : 1, [&](size_t p) { apply->read_piece(p); });
      apply->apply();
      EXPECT_EQ(memtable_approx_bytes(*got), memtable_approx_bytes(*expected));
      for (const uint64_t snapshot : {uint64_t{setup.size()}, last - 2, last}) {
        EXPECT_EQ(edges_of(*expected, snapshot), edges_of(*got, snapshot)) << snapshot;
      }

      auto dropped = new_memtable();
      apply_setup_then_batch(*dropped, setup, {}, nullptr);
      {
        std::vector<WalOp> dropped_ops = batch;
        const std::unique_ptr<MemtableOpsApply> unapplied = start_memtable_apply(*dropped, dropped_ops, seq + 1, runner);
        (*runner)(unapplied->read_pieces(), [&](size_t p) { unapplied->read_piece(p); });
      }
      EXPECT_EQ(memtable_approx_bytes(*dropped), memtable_approx_bytes(*stored));
      EXPECT_EQ(edges_of(*dropped, last), edges_of(*stored, last));
    }
  }
}

TEST(LeadingNodeRunScan, FindsTheRisingRunOfNodesAhead) {
  const auto node = [](uint64_t id, std::vector<uint32_t> labels = {1}) -> WalOp {
    return make_node(id, std::move(labels), "k" + std::to_string(id));
  };
  const WalOp edge = make_edge(50, 1, 2, 5);
  const WalOp del = DeleteNodeOp{3, 10};
  struct Case {
    const char* name;
    std::vector<WalOp> ops;
    std::optional<std::pair<size_t, uint32_t>> run;  // nodes, labels_each
  };
  const std::vector<Case> cases{
      {"empty", {}, std::pair{size_t{0}, 0u}},
      {"one", {node(4, {1, 2})}, std::pair{size_t{1}, 2u}},
      {"rising_alike", {node(1), node(2), node(9)}, std::pair{size_t{3}, 1u}},
      {"label_counts_differ", {node(1, {1}), node(2, {1, 2}), node(3, {2})}, std::pair{size_t{3}, 0u}},
      {"ended_by_an_edge", {node(1), node(2), edge, node(1), node(1)}, std::pair{size_t{2}, 1u}},
      {"ended_by_a_delete", {node(5), del, node(2)}, std::pair{size_t{1}, 1u}},
      {"starts_with_another_kind", {edge, node(1)}, std::pair{size_t{0}, 0u}},
      {"an_id_twice", {node(1), node(2), node(2)}, std::nullopt},
      {"an_id_falls", {node(1), node(3), node(2), edge}, std::nullopt},
  };
  for (const Case& c : cases) {
    LeadingNodeRunScan scan;
    for (const WalOp& op : c.ops) scan.see(op);
    const std::optional<LeadingNodeRun> run = scan.run();
    ASSERT_EQ(run.has_value(), c.run.has_value()) << c.name;
    if (run) {
      EXPECT_EQ(std::pair(run->nodes, run->labels_each), *c.run) << c.name;
    }
    for (size_t cut = 0; cut <= c.ops.size(); ++cut) {
      LeadingNodeRunScan front;
      LeadingNodeRunScan back;
      for (size_t i = 0; i < c.ops.size(); ++i) (i < cut ? front : back).see(c.ops[i]);
      front.append(back);
      const std::optional<LeadingNodeRun> joined = front.run();
      ASSERT_EQ(joined.has_value(), run.has_value()) << c.name << " cut at " << cut;
      if (joined) {
        EXPECT_EQ(std::pair(joined->nodes, joined->labels_each), std::pair(run->nodes, run->labels_each))
            << c.name << " cut at " << cut;
      }
    }
  }
}

// A batch whose first run of node upserts is read before the apply (its pieces run beside other
// work, here through the runner) leaves every table as the ops one at a time do: a run of new
// nodes, one that supersedes every node keeping its key and labels (a SET of properties), and one
// in which some nodes change key or labels; each is followed by ops applied after the run. Runs
// whose new time postings all come last (one label at a time past every stored key) have them
// appended ahead, the others not. Dropped once read, before the apply, every run leaves the
// tables as the setup left them.
TEST(MemtableBatchApply, FirstRunReadAheadMatchesOpsInTurn) {
  constexpr uint64_t kStored = 3000;
  const auto labels = [](uint64_t id) {
    return id % 5 == 0 ? std::vector<uint32_t>{1, 2} : std::vector<uint32_t>{static_cast<uint32_t>(1 + id % 3)};
  };
  const auto key = [](uint64_t id) { return "n" + std::to_string(id); };
  const auto score = [](uint64_t id) { return props_of({{"s", PropValue::integer(static_cast<int64_t>(id % 7))}}); };
  std::vector<WalOp> setup;
  for (uint64_t id = 1; id <= kStored; ++id) setup.push_back(make_node(id, labels(id), key(id), score(id), 1000));
  // `last_label`: every node of the run takes label 3 alone, whose postings at the run's time come
  // after every stored one.
  const auto run_of = [&](uint64_t from, uint64_t to, bool changes, bool last_label = false) {
    std::vector<WalOp> batch;
    for (uint64_t id = from; id <= to; ++id) {
      const bool changed = changes && id % 11 == 0;
      const std::vector<uint32_t> run_labels = changed || last_label ? std::vector<uint32_t>{3} : labels(id);
      batch.push_back(make_node(id, run_labels, changed ? key(id) + "x" : key(id), score(id + 1), 1300));
    }
    batch.push_back(DeleteNodeOp{7, 1400});
    batch.push_back(make_node(9000, {1}, key(9000), score(1), 1400));
    return batch;
  };
  const std::vector<std::vector<WalOp>> batches{run_of(kStored + 1, 2 * kStored, false), run_of(1, kStored, false),
                                                run_of(1, kStored, true), run_of(kStored + 1, 2 * kStored, false, true),
                                                run_of(1, kStored, true, true)};
  auto stored = new_memtable();
  apply_setup_then_batch(*stored, setup, {}, nullptr);
  const TaskRunner reversed = reversed_runner();
  const TaskRunner threads = thread_runner();
  for (const std::vector<WalOp>& batch : batches) {
    auto expected = new_memtable();
    apply_setup_then_batch(*expected, setup, batch, nullptr);
    // The read pieces run ahead, or (all but the first) are left to apply(); the run is found by
    // the apply, or handed in as a walk over the ops found it.
    for (const auto& [runner, ahead, known] :
         {std::tuple{&reversed, true, false}, {&threads, true, false}, {&threads, false, false},
          {&reversed, true, true}, {&threads, false, true}}) {
      auto got = new_memtable();
      uint64_t seq = 0;
      for (const WalOp& op : setup) memtable_apply_op(*got, op, ++seq);
      std::vector<WalOp> ops = batch;
      std::optional<LeadingNodeRun> leading;
      if (known) {
        LeadingNodeRunScan scan;
        for (const WalOp& op : ops) scan.see(op);
        leading = scan.run();
        ASSERT_TRUE(leading.has_value());
      }
      const std::unique_ptr<MemtableOpsApply> apply = start_memtable_apply(*got, ops, seq + 1, runner, leading);
      ASSERT_GT(apply->read_pieces(), 1u);
      (*runner)(ahead ? apply->read_pieces() : 1, [&](size_t p) { apply->read_piece(p); });
      apply->apply();

      expect_same_node_tables(*expected, *got);

      auto dropped = new_memtable();
      apply_setup_then_batch(*dropped, setup, {}, nullptr);
      {
        std::vector<WalOp> dropped_ops = batch;
        const std::unique_ptr<MemtableOpsApply> unapplied = start_memtable_apply(*dropped, dropped_ops, seq + 1, runner);
        (*runner)(unapplied->read_pieces(), [&](size_t p) { unapplied->read_piece(p); });
        // Read ahead, the runs of one last label have their new time postings in the table already.
        EXPECT_EQ(dropped->contents().node_label_times.size() > stored->contents().node_label_times.size(),
                  &batch - batches.data() >= 3);
      }
      expect_same_node_tables(*stored, *dropped);
      const uint64_t last = setup.size() + batch.size();
      for (const uint64_t snapshot : {uint64_t{setup.size()}, last - 2, last}) {
        for (uint64_t id = 1; id <= 2 * kStored; id += 5) {
          const auto x = memtable_get_node_at(*expected, id, snapshot);
          const auto y = memtable_get_node_at(*got, id, snapshot);
          ASSERT_EQ(x.has_value(), y.has_value()) << id << " at " << snapshot;
          if (!x) continue;
          EXPECT_EQ(std::tie(x->labels, x->key, x->seq, x->updated_at), std::tie(y->labels, y->key, y->seq, y->updated_at));
          EXPECT_EQ(x->props.find("s")->as_int(), y->props.find("s")->as_int());
          for (const uint32_t label : {1u, 2u, 3u}) {
            for (const std::string& k : {key(id), key(id) + "x"}) {
              EXPECT_EQ(node_by_key(*expected, label, k, snapshot), node_by_key(*got, label, k, snapshot));
            }
          }
        }
      }
    }
  }
}

// A long run of deletes, laid out as a detach delete logs it (each node's edges in no particular
// order, then the node), leaves every table with the histories the ops one at a time give. The run
// also deletes edges and nodes already deleted, and ids that never existed. When it deletes an id
// twice (an edge between two doomed nodes, deleted with each), its writes to the ordered tables
// are held back and made in key order; when every id is deleted once, each table is written by a
// task of its own: the tasks run in reverse order on one thread and on threads of their own.
class DeleteRunMatchesOpsInTurn : public ::testing::TestWithParam<bool> {};

TEST_P(DeleteRunMatchesOpsInTurn, EveryTable) {
  const bool repeats = GetParam();
  std::mt19937_64 rng(31);
  auto pick = [&](uint64_t n) { return rng() % n; };
  constexpr uint64_t kNodes = 400;
  constexpr uint64_t kEdges = 1500;
  std::vector<WalOp> setup;
  for (uint64_t id = 1; id <= kNodes; ++id) {
    // Every fifth node has two labels.
    std::vector<uint32_t> labels{static_cast<uint32_t>(1 + id % 3)};
    if (id % 5 == 0) labels = {1, 4};
    setup.push_back(make_node(id, labels, "n" + std::to_string(id), {}, 1000 + static_cast<int64_t>(pick(3))));
  }
  std::vector<std::vector<uint64_t>> incident(kNodes + 1);
  for (uint64_t id = 1; id <= kEdges; ++id) {
    const uint64_t from = 1 + pick(kNodes);
    const uint64_t to = 1 + pick(kNodes);
    setup.push_back(make_edge(id, from, to, static_cast<uint32_t>(1 + pick(3))));
    incident[from].push_back(id);
    if (to != from) incident[to].push_back(id);
  }
  // Some edges were deleted before, and some of those came back; some nodes were deleted before.
  for (uint64_t id = 1; id <= kEdges; id += 9) setup.push_back(DeleteEdgeOp{id, 1500});
  for (uint64_t id = 1; id <= kEdges; id += 27) {
    setup.push_back(make_edge(id, std::get<EdgeRecord>(setup[kNodes + id - 1]).from,
                              std::get<EdgeRecord>(setup[kNodes + id - 1]).to, 2));
  }
  for (uint64_t id = 3; id <= kNodes; id += 40) setup.push_back(DeleteNodeOp{id, 1500});

  std::vector<uint64_t> doomed;
  for (uint64_t id = 1; id <= kNodes; id += 2) doomed.push_back(id);
  std::shuffle(doomed.begin(), doomed.end(), rng);
  std::vector<WalOp> batch;
  std::set<uint64_t> listed;
  for (const uint64_t node : doomed) {
    std::vector<uint64_t> edges = incident[node];
    std::shuffle(edges.begin(), edges.end(), rng);
    for (const uint64_t e : edges) {
      if (listed.insert(e).second || repeats) batch.push_back(DeleteEdgeOp{e, 2000});
    }
    batch.push_back(DeleteNodeOp{node, 2000});
  }
  batch.push_back(DeleteEdgeOp{kEdges + 50, 2000});
  batch.push_back(DeleteNodeOp{kNodes + 50, 2000});
  if (repeats) batch.push_back(DeleteNodeOp{doomed.front(), 2000});

  const auto build = [&](const TaskRunner* runner) {
    auto mt = new_memtable();
    apply_setup_then_batch(*mt, setup, batch, runner);
    return mt;
  };
  const auto expected = build(nullptr);
  const TaskRunner reversed = reversed_runner();
  const TaskRunner threads = thread_runner();
  const uint64_t last = setup.size() + batch.size();
  for (const TaskRunner* runner : {&reversed, &threads}) {
    const auto got = build(runner);
    EXPECT_EQ(memtable_approx_bytes(*got), memtable_approx_bytes(*expected));
    const MemtableContents& a = expected->contents();
    const MemtableContents& b = got->contents();
    EXPECT_EQ(flag_histories(a.edge_label_order), flag_histories(b.edge_label_order));
    EXPECT_EQ(flag_histories(a.edge_id_order), flag_histories(b.edge_id_order));
    EXPECT_EQ(flag_histories(a.node_label_times), flag_histories(b.node_label_times));
    EXPECT_EQ(flag_histories(a.edge_tombstones), flag_histories(b.edge_tombstones));
    EXPECT_EQ(flag_histories(a.node_tombstones), flag_histories(b.node_tombstones));
    EXPECT_EQ(a.edge_label_key_counts, b.edge_label_key_counts);
    for (const uint32_t label : {1u, 2u, 3u, 4u}) {
      ASSERT_TRUE(b.node_label_postings.contains(label));
      EXPECT_EQ(flag_histories(a.node_label_postings.at(label)), flag_histories(b.node_label_postings.at(label)))
          << label;
      EXPECT_EQ(a.node_label_tallies.at(label).present, b.node_label_tallies.at(label).present) << label;
      EXPECT_EQ(a.node_label_tallies.at(label).newest_seq, b.node_label_tallies.at(label).newest_seq) << label;
    }
    for (uint64_t snapshot = setup.size(); snapshot <= last; snapshot += 131) {
      for (uint64_t id = 1; id <= kNodes + 50; ++id) {
        const auto x = memtable_get_node_at(*expected, id, snapshot);
        const auto y = memtable_get_node_at(*got, id, snapshot);
        ASSERT_EQ(x.has_value(), y.has_value()) << id << " at " << snapshot;
        if (x) {
          EXPECT_EQ(std::tie(x->labels, x->key, x->seq), std::tie(y->labels, y->key, y->seq));
        }
        EXPECT_EQ(memtable_node_deleted_at(*expected, id, snapshot), memtable_node_deleted_at(*got, id, snapshot));
        for (const uint32_t label : {1u, 2u, 3u, 4u}) {
          const std::string k = "n" + std::to_string(id);
          EXPECT_EQ(node_by_key(*expected, label, k, snapshot), node_by_key(*got, label, k, snapshot))
              << k << " at " << snapshot;
        }
        for (const Direction d : {Direction::Outgoing, Direction::Incoming}) {
          auto p = memtable_adjacency_entries(*expected, id, d, std::nullopt, snapshot);
          auto q = memtable_adjacency_entries(*got, id, d, std::nullopt, snapshot);
          const auto by_edge = [](const NeighborEntry& u, const NeighborEntry& v) { return u.edge_id < v.edge_id; };
          std::sort(p.begin(), p.end(), by_edge);
          std::sort(q.begin(), q.end(), by_edge);
          EXPECT_EQ(p, q) << id << " at " << snapshot;
        }
      }
      for (uint64_t id = 1; id <= kEdges + 50; ++id) {
        EXPECT_EQ(memtable_edge_deleted_at(*expected, id, snapshot), memtable_edge_deleted_at(*got, id, snapshot));
        const auto e = memtable_get_edge_at(*expected, id, snapshot);
        const auto f = memtable_get_edge_at(*got, id, snapshot);
        ASSERT_EQ(e.has_value(), f.has_value()) << id << " at " << snapshot;
        if (e) {
          EXPECT_EQ(edge_by_triple(*expected, e->from, e->to, e->label_id, snapshot),
                    edge_by_triple(*got, e->from, e->to, e->label_id, snapshot));
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(MemtableBatchApply, DeleteRunMatchesOpsInTurn, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "IdsRepeat" : "IdsDistinct";
                         });

// Every version of every node stays readable at every sequence, whichever way the ops went in:
// one at a time, or as one batch whose long runs of upserts (of new and of existing nodes) write
// their tables in tasks. A plain model keeps each node's history; rounds of upserts rewrite the
// nodes with labels, keys and times that change or stay, and deletions and comebacks come
// between them.
TEST(MemtableNodeHistory, EveryVersionReadsAsAPlainModelAtEverySequence) {
  constexpr uint64_t kNodes = 1100;
  std::mt19937_64 rng(29);
  auto pick = [&](uint64_t n) { return rng() % n; };
  const auto key_of = [](uint64_t id, bool moved) { return "n" + std::to_string(id) + (moved ? "m" : ""); };
  std::vector<WalOp> ops;
  // Per node, (sequence, record or deletion) in order.
  std::map<uint64_t, std::vector<std::pair<uint64_t, std::optional<NodeRecord>>>> model;
  for (int round = 0; round < 4; ++round) {
    std::vector<uint64_t> ids(kNodes);
    std::iota(ids.begin(), ids.end(), 1);
    std::shuffle(ids.begin(), ids.end(), rng);
    for (const uint64_t id : ids) {
      std::vector<uint32_t> labels;
      for (uint32_t label = 1; label <= 3; ++label) {
        if (pick(3) != 0) labels.push_back(label);
      }
      if (labels.empty()) labels.push_back(static_cast<uint32_t>(1 + id % 3));
      NodeRecord r = make_node(id, labels, key_of(id, pick(4) == 0),
                               props_of({{"s", PropValue::integer(static_cast<int64_t>(ops.size()))}}),
                               100 * static_cast<int64_t>(1 + pick(2)));
      r.weight = static_cast<float>(ops.size());
      ops.push_back(r);
      r.seq = ops.size();
      model[id].emplace_back(ops.size(), std::move(r));
    }
    for (int d = 0; d < 60; ++d) {
      const uint64_t id = 1 + pick(kNodes);
      ops.push_back(DeleteNodeOp{id, 5000});
      model[id].emplace_back(ops.size(), std::nullopt);
    }
  }
  const auto visible = [&](uint64_t id, uint64_t snapshot) -> const NodeRecord* {
    const NodeRecord* seen = nullptr;
    for (const auto& [seq, state] : model[id]) {
      if (seq > snapshot) break;
      seen = state ? &*state : nullptr;
    }
    return seen;
  };

  std::vector<uint64_t> snapshots{0, ops.size()};
  for (uint64_t s = 1; s < ops.size(); s += 1 + pick(211)) snapshots.push_back(s);
  const TaskRunner threads = thread_runner();
  for (const bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "one batch" : "op by op");
    const auto mt = new_memtable();
    apply_setup_then_batch(*mt, {}, ops, batched ? &threads : nullptr);
    for (const uint64_t snapshot : snapshots) {
      SCOPED_TRACE(snapshot);
      std::map<uint32_t, std::vector<uint64_t>> by_label;
      for (uint64_t id = 1; id <= kNodes; ++id) {
        const NodeRecord* want = visible(id, snapshot);
        const auto got = memtable_get_node_at(*mt, id, snapshot);
        ASSERT_EQ(got.has_value(), want != nullptr) << id;
        if (want != nullptr) {
          EXPECT_EQ(std::tie(got->labels, got->key, got->updated_at, got->weight, got->seq),
                    std::tie(want->labels, want->key, want->updated_at, want->weight, want->seq))
              << id;
          for (const uint32_t label : want->labels.ids()) by_label[label].push_back(id);
        }
        for (const uint32_t label : {1u, 2u, 3u}) {
          for (const bool moved : {false, true}) {
            const std::string key = key_of(id, moved);
            const bool holds = want != nullptr && want->labels.contains(label) && want->key == key;
            EXPECT_EQ(node_by_key(*mt, label, key, snapshot), holds ? std::optional<uint64_t>(id) : std::nullopt)
                << key << " under " << label;
          }
        }
      }
      for (const uint32_t label : {1u, 2u, 3u}) {
        EXPECT_EQ(memtable_node_ids_by_label(*mt, label, snapshot), by_label[label]) << label;
        std::vector<uint64_t> at_200;
        for (const uint64_t id : by_label[label]) {
          if (visible(id, snapshot)->updated_at == 200) at_200.push_back(id);
        }
        EXPECT_EQ(memtable_timestamp_range_scan(*mt, label, 200, 200, snapshot), at_200) << label;
      }
    }
  }
}

}  // namespace
}  // namespace quarvelle
