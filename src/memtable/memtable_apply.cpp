#include "memtable/memtable_apply.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "memtable/memtable_index.h"
#include "util/large_block_alloc.h"


namespace quarvelle {

namespace {

// The hashed and the ordered form of a direction, and the label posting and label order of an
// edge, always receive the same writes; each table counts on its own.
constexpr uint64_t kAdjacencyForms = 2;
constexpr uint64_t kEdgeLabelTables = 2;

uint64_t amount_above(uint64_t now, uint64_t before) {
  return now > before ? now - before : 0;
}

// `slot` is the id's slot when the caller already looked it up (null: the id has none).
// Returns the slot's reference after the write.
template <typename Version, typename SizeFn>
SlotRef put_version_into(MemtableContents& contents, SlotTable<ChainedSlot<Version>>& table,
                         const ChainedSlot<Version>* slot, uint64_t id, Version&& version,
                         uint64_t seq, SizeFn size_of) {
  const uint64_t bytes = size_of(version);
  // A version replaced in place (same sequence) gives its size back: the counter keeps the sum
  // of the stored versions' sizes.
  const uint64_t replaced = slot != nullptr && slot->seq() == seq ? size_of(slot->current()) : 0;
  const SlotRef ref = table.write(id, std::move(version), seq);
  contents.add_bytes(amount_above(bytes, replaced));
  contents.sub_bytes(amount_above(replaced, bytes));
  return ref;
}

// The blocks the node's list in `table` (one of the two directions) takes its array from.
SortedListBlocks& adjacency_blocks(MemtableContents& contents, const AdjacencyTable& table, uint64_t node_id) {
  AdjacencyBlocks& blocks = &table == &contents.out_adjacency ? contents.out_adjacency_blocks
                                                              : contents.in_adjacency_blocks;
  return blocks[node_id % kAdjacencyBlockShards];
}

void write_adjacency(MemtableContents& contents, AdjacencyList& list, SortedListBlocks& blocks,
                     uint64_t edge_id, std::optional<AdjacencyEntry> entry, uint64_t seq) {
  if (list.write(edge_id, std::move(entry), seq, &blocks) != SlotWrite::SameSequence) {
    contents.add_bytes(kAdjacencyForms * kAdjacencyStateBytes);
  }
}

bool tombstone_set_now(const TombstoneTable& tombstones, uint64_t id) {
  const auto it = tombstones.find(id);
  return it != tombstones.end() && it->second.current();
}

uint64_t posting_write_bytes(SlotWrite write) {
  return write == SlotWrite::SameSequence ? 0 : kPostingStateBytes;
}

// Clears the triple only when it currently points at this edge: a triple handed over to another
// edge stays with it.
void release_triple(MemtableContents& contents, const EdgeTriple& triple, uint64_t edge_id,
                    uint64_t seq) {
  const auto it = contents.edge_triples.find(triple);
  if (it == contents.edge_triples.end() || it->second.current() != edge_id) return;
  if (it->second.write(std::nullopt, seq)) contents.add_bytes(kKeyOrTripleStateBytes);
}

void write_key_holder(MemtableContents& contents, uint32_t label_id, std::string_view key,
                      const SlotRef& holder, uint64_t seq) {
  auto& by_key = contents.node_keys[label_id];
  auto [it, inserted] = by_key.try_emplace(key, holder, seq);
  if (inserted) {
    contents.add_bytes(kKeyPairBytes + key.size());
    return;
  }
  KeySlot& slot = it->second;
  if (slot.seq() == seq) {
    slot.write(holder, seq);
    return;
  }
  // A node's next version under the same pair lies in the same slot: every reader of the pair
  // finds the same slot through the current state as through a new one, which only the
  // prefetch hint would tell apart. The estimate still counts the state a new sequence stores,
  // so that the flush comes when it always came.
  if (slot.current().position == holder.position) {
    slot.replace_current(holder);
  } else {
    slot.write(holder, seq);
  }
  contents.add_bytes(kKeyOrTripleStateBytes);
}

void prefetch_list_tail(const AdjacencyTable& table, uint64_t node_id) {
  if (const auto it = table.find(node_id); it != table.end()) it->second.prefetch_tail();
}

// Starts loading the bucket of `key` in the table each of `labels` has in `tables` (a map of
// per-label tables: node keys, label postings), where one exists.
template <class Tables, class Key>
void prefetch_label_tables(const Tables& tables, const NodeLabelSet& labels, const Key& key) {
  for (const uint32_t label : labels.ids()) {
    if (const auto it = tables.find(label); it != tables.end()) prefetch_bucket(it->second, key);
  }
}

// The tables a node upsert writes are independent random accesses: start them all at once.
void prefetch_node_tables(const MemtableContents& contents, const NodeRecord& record) {
  contents.nodes.prefetch(record.id);
  prefetch_bucket(contents.node_tombstones, record.id);
  prefetch_label_tables(contents.node_keys, record.labels, std::string_view(record.key));
  prefetch_label_tables(contents.node_label_postings, record.labels, record.id);
}

// What the upsert of one node changes, read before any table is written: the new version (its
// sequence set), the live version it replaces, whether the node's tombstone is to be cleared,
// and the new version's id, labels and time, copied so that they stay readable while the record
// moves into the node table. Each writer below reads only this and writes its own tables, so the
// writers of one table can run beside those of another.
//
// The postings writers read the replaced version's labels and time from copies here, so that
// they can run beside the version writer, which moves that version out of the slot; only the
// index writer reads the replaced version itself (its properties).
struct NodeUpsert {
  NodeRecord* record = nullptr;
  NodeSlot* slot = nullptr;
  const NodeRecord* old = nullptr;
  bool was_deleted = false;
  uint64_t seq = 0;
  uint64_t id = 0;
  int64_t updated_at = 0;
  NodeLabelSet labels;
  int64_t old_updated_at = 0;
  uint64_t old_seq = 0;
  NodeLabelSet old_labels;  // empty without a replaced live version
  // Whether the replaced live version has the record's key: its pairs under the labels the
  // record keeps stay with the node, and the key writer need not read that version again.
  bool key_kept = false;
  // The slot's entry in the node table's index, valid until a slot is created: what a run
  // that only supersedes versions writes through (SupersedingVersions).
  SlotRef* ref = nullptr;
};

NodeUpsert node_upsert_of(MemtableContents& contents, NodeRecord& record, uint64_t seq) {
  record.seq = seq;
  const auto [slot, ref] = contents.nodes.find_with_ref(record.id);
  const NodeRecord* old = slot != nullptr ? std::get_if<NodeRecord>(&slot->current()) : nullptr;
  return {&record,
          slot,
          old,
          tombstone_set_now(contents.node_tombstones, record.id),
          seq,
          record.id,
          record.updated_at,
          record.labels,
          old != nullptr ? old->updated_at : 0,
          old != nullptr ? old->seq : 0,
          old != nullptr ? old->labels : NodeLabelSet(),
          old != nullptr && old->key == record.key,
          ref};
}

// As memtable_update_label_postings for a posting known present, written at a sequence newer than
// its own: nothing is stored, and the state a new sequence stores is counted.
void kept_label_posting(MemtableContents& contents, uint32_t label_id, uint64_t seq) {
  contents.add_bytes(kPostingStateBytes);
  MemtableContents::LabelPostingTally& tally = contents.node_label_tallies[label_id];
  tally.newest_seq = std::max(tally.newest_seq, seq);
}

void write_node_label_postings(MemtableContents& contents, const NodeUpsert& u) {
  if (u.old != nullptr) {
    for (const uint32_t label : u.old_labels.ids()) {
      if (u.labels.contains(label)) continue;
      memtable_update_label_postings(contents, label, u.id, false, u.seq);
    }
  }
  for (const uint32_t label : u.labels.ids()) {
    if (u.old != nullptr && u.old_seq != u.seq && u.old_labels.contains(label)) {
      // The replaced version holds the label, so its posting is present (only node upserts and
      // deletions write label postings) and was last written at or before that version: the
      // write at this new sequence would store nothing, and is counted as it would count.
      kept_label_posting(contents, label, u.seq);
      continue;
    }
    memtable_update_label_postings(contents, label, u.id, true, u.seq);
  }
}

void write_node_time_postings(MemtableContents& contents, const NodeUpsert& u) {
  if (u.old != nullptr) {
    for (const uint32_t label : u.old_labels.ids()) {
      if (u.labels.contains(label) && u.old_updated_at == u.updated_at) continue;
      memtable_set_node_time_posting(contents, {label, u.old_updated_at, u.id}, false, u.seq);
    }
  }
  for (const uint32_t label : u.labels.ids()) {
    memtable_set_node_time_posting(contents, {label, u.updated_at, u.id}, true, u.seq);
  }
}

using NodeTimeTable = decltype(MemtableContents::node_label_times);

// The write of a time posting that try_emplace found or `inserted`; returns the bytes it counts.
// As for the label postings: a new sequence holding the flag the posting already holds is not
// stored again, and counted.
uint64_t write_time_posting(IndexPostingState& state, bool inserted, bool present, uint64_t seq) {
  if (inserted) return kPostingStateBytes;
  if (state.seq() != seq) {
    if (state.current() != present) state.write(present, seq);
    return kPostingStateBytes;
  }
  state.write(present, seq);
  return 0;
}

// The time posting of `key` as memtable_set_node_time_posting writes it; returns the bytes it
// counts.
uint64_t write_node_time_posting(NodeTimeTable& times, const NodeTimeKey& key, bool present, uint64_t seq) {
  if (times.empty() || times.rbegin()->first < key) {
    // Times grow: a new key mostly comes last.
    times.emplace_hint(times.end(), key, IndexPostingState(present, seq));
    return kPostingStateBytes;
  }
  const auto [it, inserted] = times.try_emplace(key, present, seq);
  return write_time_posting(it->second, inserted, present, seq);
}

// The time postings of a run of upserts of distinct nodes. A key names its node and a node's
// dropped keys differ from its added ones (a key kept at the same time is neither), so each key
// is written at most once in the run and the order of the writes does not matter: the dropped
// keys go first, each mostly found right after the one before (the run's ids mostly increase,
// and so do their keys at one old time), then the added ones, which mostly come last, each past
// the one before (unless `added_already`: see NodeUpsertsBeside::append_times). The run's bytes
// are counted once.
void write_node_time_postings_run(MemtableContents& contents, std::span<const NodeUpsert> run,
                                  bool added_already) {
  NodeTimeTable& times = contents.node_label_times;
  uint64_t added = 0;
  auto at = times.end();
  for (const NodeUpsert& u : run) {
    if (u.old == nullptr) continue;
    for (const uint32_t label : u.old_labels.ids()) {
      if (u.labels.contains(label) && u.old_updated_at == u.updated_at) continue;
      const NodeTimeKey key{label, u.old_updated_at, u.id};
      bool inserted = false;
      if (at == times.end() || !(at->first == key)) {
        const size_t before = times.size();
        at = times.try_emplace(at, key, false, u.seq);
        inserted = times.size() != before;
      }
      added += write_time_posting(at->second, inserted, false, u.seq);
      ++at;
    }
  }
  if (added_already) {
    contents.add_bytes(added);
    return;
  }
  for (const NodeUpsert& u : run) {
    for (const uint32_t label : u.labels.ids()) {
      added += write_node_time_posting(times, {label, u.updated_at, u.id}, true, u.seq);
    }
  }
  contents.add_bytes(added);
}

// The declared property indexes' postings, then the tombstone.
void write_node_index_postings_and_tombstone(MemtableContents& contents, const NodeUpsert& u) {
  if (has_node_index_routes(contents)) {
    const NodeRecord& record = *u.record;
    IndexChangeLists changes;
    if (u.old != nullptr) {
      for (const uint32_t label : u.old->labels.ids()) {
        if (!u.labels.contains(label)) {
          memtable_collect_node_index_entries(contents, label, u.id, stored_props(*u.old), false, changes);
        }
      }
    }
    for (const uint32_t label : u.labels.ids()) {
      if (u.old != nullptr && u.old->labels.contains(label)) {
        collect_changed_index_entries(contents.node_equality_routes, contents.node_range_routes,
                                      label, u.id, stored_props(*u.old), stored_props(record), changes);
      } else {
        memtable_collect_node_index_entries(contents, label, u.id, stored_props(record), true, changes);
      }
    }
    apply_index_changes(contents, changes, u.seq);
  }
  if (u.was_deleted) memtable_set_tombstone(contents.node_tombstones, u.id, false, u.seq);
}

// Releases the pairs of the replaced version that the upsert's version no longer holds;
// `old_key` is the replaced version's key, read only when the upsert changes it.
void release_old_keys(MemtableContents& contents, const NodeUpsert& u, std::string_view old_key) {
  for (const uint32_t label : u.old_labels.ids()) {
    if (!u.key_kept || !u.labels.contains(label)) {
      write_key_holder(contents, label, old_key, SlotRef{}, u.seq);
    }
  }
}

// The node table and the key index, which names the stored version's slot. The old version's
// keys are released before the version moves into the table; the record moves out of the op.
void write_node_version_and_keys(MemtableContents& contents, const NodeUpsert& u) {
  if (u.old != nullptr) release_old_keys(contents, u, u.old->key);
  const SlotRef ref = put_version_into(contents, contents.nodes, u.slot, u.id,
                                       NodeVersion(std::move(*u.record)), u.seq, node_version_bytes);
  const auto& stored = std::get<NodeRecord>(contents.nodes.at(ref).current());
  for (const uint32_t label : u.labels.ids()) write_key_holder(contents, label, stored.key, ref, u.seq);
}

// The writers of a node upsert, one per table (or group of tables no other writer touches); the
// version's own comes last, as the others read the record and the version it replaces. Of a long
// run's tasks the first runs on the applying thread at once and the others wait for the pool, so
// the longest goes first: in a run that supersedes versions (a SET), whose versions are written in
// pieces, that is the time postings, one ordered table.
constexpr void (*kNodeTableWriters[])(MemtableContents&, const NodeUpsert&) = {
    write_node_time_postings,
    write_node_label_postings,
    write_node_index_postings_and_tombstone,
    write_node_version_and_keys,
};

void apply_node_upsert(MemtableContents& contents, NodeRecord&& record, uint64_t seq) {
  prefetch_node_tables(contents, record);
  const NodeUpsert upsert = node_upsert_of(contents, record, seq);
  for (const auto writer : kNodeTableWriters) writer(contents, upsert);
}

// What the upsert of one edge changes, read before any table is written: the new version (its
// sequence set), the live version it replaces, and whether the edge's tombstone is to be cleared.
// Each writer below reads only this and writes one table (or one pair that always changes
// together), so the writers of one table can run beside those of another.
struct EdgeUpsert {
  const EdgeRecord* record = nullptr;
  const EdgeRecord* old = nullptr;
  bool was_deleted = false;
  uint64_t seq = 0;

  bool same_ends() const {
    return old != nullptr && old->from == record->from && old->to == record->to;
  }
};

void write_edge_triple(MemtableContents& contents, const EdgeUpsert& u) {
  const EdgeRecord& record = *u.record;
  const EdgeTriple triple{record.from, record.to, record.label_id};
  const bool same_triple = u.same_ends() && u.old->label_id == record.label_id;
  if (u.old != nullptr && !same_triple) {
    release_triple(contents, {u.old->from, u.old->to, u.old->label_id}, record.id, u.seq);
  }
  // An edge that stays on its triple does not take it back from another edge that was created
  // on it, or moved onto it, later.
  auto [triple_it, triple_created] = contents.edge_triples.try_emplace(triple, record.id, u.seq);
  if (triple_created) {
    contents.add_bytes(kTripleBytes);
  } else {
    const std::optional<uint64_t>& holder = triple_it->second.current();
    const bool held_by_other = holder.has_value() && *holder != record.id;
    if (!(held_by_other && same_triple) && triple_it->second.write(record.id, u.seq)) {
      contents.add_bytes(kKeyOrTripleStateBytes);
    }
  }
}

// The node whose list in that direction holds the edge, and the entry it holds.
uint64_t adjacency_node(const EdgeRecord& record, bool outgoing) {
  return outgoing ? record.from : record.to;
}
AdjacencyEntry adjacency_entry(const EdgeRecord& record, bool outgoing) {
  return AdjacencyEntry{record.id,         outgoing ? record.to : record.from, record.valid_from,
                        record.valid_to,   record.label_id,                    record.weight};
}

void write_edge_adjacency(MemtableContents& contents, const EdgeUpsert& u, bool outgoing) {
  const EdgeRecord& record = *u.record;
  AdjacencyTable& table = outgoing ? contents.out_adjacency : contents.in_adjacency;
  if (u.old != nullptr && !u.same_ends()) {
    memtable_update_adjacency(contents, table, outgoing ? u.old->from : u.old->to, record.id,
                              std::nullopt, u.seq);
  }
  const uint64_t node = adjacency_node(record, outgoing);
  write_adjacency(contents, table[node], adjacency_blocks(contents, table, node), record.id,
                  adjacency_entry(record, outgoing), u.seq);
}

void write_edge_label_order(MemtableContents& contents, const EdgeUpsert& u) {
  const EdgeRecord& record = *u.record;
  if (u.old != nullptr && u.old->label_id != record.label_id) {
    memtable_set_edge_label_order(contents, u.old->label_id, record.id, false, u.seq);
  }
  memtable_set_edge_label_order(contents, record.label_id, record.id, true, u.seq);
}

void write_edge_id_order(MemtableContents& contents, const EdgeUpsert& u) {
  memtable_set_edge_id_order(contents, u.record->id, true, u.seq);
}

// The declared property indexes' postings, then the tombstone.
void write_edge_postings_and_tombstone(MemtableContents& contents, const EdgeUpsert& u) {
  const EdgeRecord& record = *u.record;
  if (has_edge_index_routes(contents)) {
    if (u.old == nullptr) {
      memtable_index_edge_properties(contents, record, u.seq);
    } else if (u.old->label_id != record.label_id) {
      memtable_unindex_edge_properties(contents, *u.old, u.seq);
      memtable_index_edge_properties(contents, record, u.seq);
    } else {
      IndexChangeLists changes;
      collect_changed_index_entries(contents.edge_equality_routes, contents.edge_range_routes,
                                    record.label_id, record.id, stored_props(*u.old), stored_props(record),
                                    changes);
      apply_index_changes(contents, changes, u.seq);
    }
  }
  if (u.was_deleted) memtable_set_tombstone(contents.edge_tombstones, record.id, false, u.seq);
}

// Starts loading what the writer of one table will touch for an upsert a few places ahead, so
// that a task walking one table overlaps its misses as the single-op path overlaps those of
// several tables. `far` is further ahead than `near`: what `near` loads needs `far`'s bucket.
void prefetch_triple(const MemtableContents& contents, const EdgeUpsert& far, const EdgeUpsert&) {
  const EdgeRecord& r = *far.record;
  prefetch_bucket(contents.edge_triples, EdgeTriple{r.from, r.to, r.label_id});
}
template <bool kOutgoing>
void prefetch_adjacency(const MemtableContents& contents, const EdgeUpsert& far,
                        const EdgeUpsert& near) {
  const AdjacencyTable& table = kOutgoing ? contents.out_adjacency : contents.in_adjacency;
  prefetch_bucket(table, kOutgoing ? far.record->from : far.record->to);
  prefetch_list_tail(table, kOutgoing ? near.record->from : near.record->to);
}

// Every writer of an edge upsert but the version's own, one per table.
struct EdgeTableWriter {
  void (*write)(MemtableContents&, const EdgeUpsert&);
  void (*prefetch)(const MemtableContents&, const EdgeUpsert& far, const EdgeUpsert& near);
  // The direction an adjacency writer writes; none for the other tables.
  std::optional<bool> adjacency_outgoing;
};
constexpr EdgeTableWriter kEdgeTableWriters[] = {
    {write_edge_triple, prefetch_triple, std::nullopt},
    {[](MemtableContents& c, const EdgeUpsert& u) { write_edge_adjacency(c, u, true); },
     prefetch_adjacency<true>, true},
    {[](MemtableContents& c, const EdgeUpsert& u) { write_edge_adjacency(c, u, false); },
     prefetch_adjacency<false>, false},
    {write_edge_label_order, nullptr, std::nullopt},
    {write_edge_id_order, nullptr, std::nullopt},
    {write_edge_postings_and_tombstone, nullptr, std::nullopt},
};

void apply_edge_upsert(MemtableContents& contents, EdgeRecord&& record, uint64_t seq) {
  const uint64_t id = record.id;
  // The tables an upsert touches are independent random accesses: start them all at once.
  contents.edges.prefetch(id);
  prefetch_bucket(contents.edge_tombstones, id);
  prefetch_bucket(contents.edge_triples, EdgeTriple{record.from, record.to, record.label_id});
  prefetch_bucket(contents.out_adjacency, record.from);
  prefetch_bucket(contents.in_adjacency, record.to);
  EdgeSlot* slot = contents.edges.find(id);
  // The buckets have arrived by now: start loading the ends of both lists, where the entries go.
  prefetch_list_tail(contents.out_adjacency, record.from);
  prefetch_list_tail(contents.in_adjacency, record.to);
  record.seq = seq;
  const EdgeUpsert upsert{&record,
                          slot != nullptr ? std::get_if<EdgeRecord>(&slot->current()) : nullptr,
                          tombstone_set_now(contents.edge_tombstones, id), seq};
  for (const EdgeTableWriter& writer : kEdgeTableWriters) writer.write(contents, upsert);
  put_version_into(contents, contents.edges, slot, id, EdgeVersion(std::move(record)), seq,
                   edge_version_bytes);
}

// The writes a run of deletes makes to the ordered tables, held back and made once the run's
// other writes are done, in key order. Each is a search from the root of a B-tree that misses
// the cache, and a run's keys are scattered (a node's edges one after another, then the node):
// in key order each write starts from where the one before it ended, a few entries on. Nothing
// in a delete reads these tables, and writes of distinct keys commute (as do their size counts),
// so the tables end exactly as the writes in op order leave them; writes of one key keep their
// order (the sort is by key, then sequence). Every delete writes `false`.
struct OrderedDeleteWrites {
  std::vector<std::pair<EdgeLabelKey, uint64_t>> edge_labels;
  std::vector<std::pair<uint64_t, uint64_t>> edge_ids;
  std::vector<std::pair<NodeTimeKey, uint64_t>> node_times;

  void reserve(size_t ops) {
    edge_labels.reserve(ops);
    edge_ids.reserve(ops);
    node_times.reserve(ops);
  }
  void apply(MemtableContents& contents);
};

// How far a write in key order walks from where the last one ended before it searches instead.
constexpr size_t kOrderedWalkSteps = 16;

// The slot of `key` in an ordered map, or the place it would go, found from `at`, which lies at
// or before that place.
template <typename Map, typename Key>
typename Map::iterator ordered_place_from(Map& map, typename Map::iterator at, const Key& key) {
  for (size_t steps = 0; at != map.end() && at->first < key; ++steps) {
    if (steps == kOrderedWalkSteps) return map.lower_bound(key);
    ++at;
  }
  return at;
}

// As write_ordered_slot (through write_keyed_slot) of `false`, with the slot found from `at`,
// which is left at the slot written.
template <typename Map, typename Key>
SlotWrite write_ordered_absent_from(Map& map, typename Map::iterator& at, const Key& key, uint64_t seq) {
  at = ordered_place_from(map, at, key);
  if (at != map.end() && !(key < at->first)) {
    return at->second.write(false, seq) ? SlotWrite::NewSequence : SlotWrite::SameSequence;
  }
  at = map.try_emplace(at, key, false, seq);
  return SlotWrite::Created;
}

// The held-back writes of one ordered table, sorted and made in key order; each empties its list.
void apply_edge_label_deletes(MemtableContents& contents, std::vector<std::pair<EdgeLabelKey, uint64_t>>& writes) {
  std::sort(writes.begin(), writes.end());
  auto at = contents.edge_label_order.begin();
  for (const auto& [key, seq] : writes) {
    // As memtable_set_edge_label_order.
    const SlotWrite write = write_ordered_absent_from(contents.edge_label_order, at, key, seq);
    if (write == SlotWrite::Created) ++contents.edge_label_key_counts[key.label_id];
    contents.add_bytes(kEdgeLabelTables * posting_write_bytes(write));
  }
  writes.clear();
}

void apply_edge_id_deletes(MemtableContents& contents, std::vector<std::pair<uint64_t, uint64_t>>& writes) {
  std::sort(writes.begin(), writes.end());
  auto at = contents.edge_id_order.begin();
  for (const auto& [id, seq] : writes) {
    contents.add_bytes(posting_write_bytes(write_ordered_absent_from(contents.edge_id_order, at, id, seq)));
  }
  writes.clear();
}

void apply_node_time_deletes(MemtableContents& contents, std::vector<std::pair<NodeTimeKey, uint64_t>>& writes) {
  std::sort(writes.begin(), writes.end());
  auto& times = contents.node_label_times;
  auto at = times.begin();
  for (const auto& [key, seq] : writes) {
    // As memtable_set_node_time_posting.
    at = ordered_place_from(times, at, key);
    const bool found = at != times.end() && !(key < at->first);
    if (!found) at = times.try_emplace(at, key, false, seq);
    contents.add_bytes(write_time_posting(at->second, !found, false, seq));
  }
  writes.clear();
}

void OrderedDeleteWrites::apply(MemtableContents& contents) {
  apply_edge_label_deletes(contents, edge_labels);
  apply_edge_id_deletes(contents, edge_ids);
  apply_node_time_deletes(contents, node_times);
}

// `ordered`: where the writes to the ordered tables are held back (null: made here).
void apply_node_delete(MemtableContents& contents, const DeleteNodeOp& op, uint64_t seq,
                       OrderedDeleteWrites* ordered = nullptr) {
  prefetch_bucket(contents.node_tombstones, op.id);
  NodeSlot* slot = contents.nodes.find(op.id);
  const NodeRecord* old = slot != nullptr ? std::get_if<NodeRecord>(&slot->current()) : nullptr;
  // Adjacency, triples and edges stay: the planner logs a delete of every incident edge first.
  if (old != nullptr) {
    for (const uint32_t label : old->labels.ids()) {
      write_key_holder(contents, label, old->key, SlotRef{}, seq);
      memtable_update_label_postings(contents, label, op.id, false, seq);
      const NodeTimeKey time{label, old->updated_at, op.id};
      if (ordered != nullptr) {
        ordered->node_times.emplace_back(time, seq);
      } else {
        memtable_set_node_time_posting(contents, time, false, seq);
      }
    }
    if (has_node_index_routes(contents)) {
      IndexChangeLists changes;
      for (const uint32_t label : old->labels.ids()) {
        memtable_collect_node_index_entries(contents, label, op.id, stored_props(*old), false, changes);
      }
      apply_index_changes(contents, changes, seq);
    }
  }
  put_version_into(contents, contents.nodes, slot, op.id, NodeVersion(DeletionRecord{op.deleted_at, seq}),
                   seq, node_version_bytes);
  memtable_set_tombstone(contents.node_tombstones, op.id, true, seq);
}

void apply_edge_delete(MemtableContents& contents, const DeleteEdgeOp& op, uint64_t seq,
                       OrderedDeleteWrites* ordered = nullptr) {
  prefetch_bucket(contents.edge_tombstones, op.id);
  EdgeSlot* slot = contents.edges.find(op.id);
  const EdgeRecord* old = slot != nullptr ? std::get_if<EdgeRecord>(&slot->current()) : nullptr;
  if (old != nullptr) {
    release_triple(contents, {old->from, old->to, old->label_id}, op.id, seq);
    if (ordered != nullptr) {
      ordered->edge_labels.emplace_back(EdgeLabelKey{old->label_id, op.id}, seq);
    } else {
      memtable_set_edge_label_order(contents, old->label_id, op.id, false, seq);
    }
    memtable_update_adjacency(contents, contents.out_adjacency, old->from, op.id, std::nullopt, seq);
    memtable_update_adjacency(contents, contents.in_adjacency, old->to, op.id, std::nullopt, seq);
    if (ordered != nullptr) {
      ordered->edge_ids.emplace_back(op.id, seq);
    } else {
      memtable_set_edge_id_order(contents, op.id, false, seq);
    }
    memtable_unindex_edge_properties(contents, *old, seq);
  }
  put_version_into(contents, contents.edges, slot, op.id, EdgeVersion(DeletionRecord{op.deleted_at, seq}),
                   seq, edge_version_bytes);
  memtable_set_tombstone(contents.edge_tombstones, op.id, true, seq);
}

void apply_one(MemtableContents& contents, WalOp&& op, uint64_t seq) {
  std::visit(
      [&](auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, NodeRecord>) {
          apply_node_upsert(contents, std::move(value), seq);
        } else if constexpr (std::is_same_v<T, EdgeRecord>) {
          apply_edge_upsert(contents, std::move(value), seq);
        } else if constexpr (std::is_same_v<T, DeleteNodeOp>) {
          apply_node_delete(contents, value, seq);
        } else if constexpr (std::is_same_v<T, DeleteEdgeOp>) {
          apply_edge_delete(contents, value, seq);
        }
        // Label tokens live in the engine's registry and batch markers only frame the log.
      },
      op);
}

// Sums the tallies of writers that ran beside one another into the size estimate.
void add_size_tallies(MemtableContents& contents, std::span<const SizeTally> tallies) {
  for (const SizeTally& tally : tallies) {
    contents.add_bytes(tally.added);
    contents.sub_bytes(tally.removed);
  }
}

// The per-upsert arrays of a long run are megabytes that live only while the run is applied: from
// a quarter of a large block up they reuse kept pages, where fresh ones would fault in (and be
// zeroed) one by one on every run, on the thread the whole apply waits for.
template <typename T>
using RunArray = std::vector<T, LargeBlockAllocator<T, kLargeBlockBytes / 4>>;

// A RunArray whose elements the pieces of a run construct in place, each once and before anything
// reads it: a value-initialized array would be written twice, the whole of it zeroed first on the
// thread the apply waits for. The elements are trivially destructible, so none is destroyed.
template <typename T>
class RunSlots {
 public:
  static_assert(std::is_trivially_destructible_v<T>);

  explicit RunSlots(size_t n) : data_(n == 0 ? nullptr : Alloc().allocate(n)), size_(n) {}
  RunSlots(const RunSlots&) = delete;
  RunSlots& operator=(const RunSlots&) = delete;
  ~RunSlots() {
    if (data_ != nullptr) Alloc().deallocate(data_, size_);
  }

  T& construct(size_t i, T&& value) { return *::new (static_cast<void*>(data_ + i)) T(std::move(value)); }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  size_t size() const { return size_; }

 private:
  using Alloc = LargeBlockAllocator<T, kLargeBlockBytes / 4>;

  T* data_;
  size_t size_;
};

// Below this many upserts of one kind in a row, starting the tasks costs more than writing the
// tables in turn.
constexpr size_t kBesideMinUpserts = 1024;
// How many ops ahead a table walk starts loading the buckets it will write.
constexpr size_t kPrefetchAhead = 8;

const EdgeRecord& edge_of(const WalOp& op) { return std::get<EdgeRecord>(op); }

// A run of deletes (a DETACH DELETE logs one per incident edge, then one per node) is applied
// one op at a time, and each delete is a chain of lookups that miss the cache: the element's
// bucket, its slot, then the tables keyed by what only the slot names (an edge's ends and triple,
// a node's key and label postings). The ops ahead start those loads in the same order, each
// stage once the one before it has had time to arrive.
constexpr size_t kDeleteBucketAhead = 24;
constexpr size_t kDeleteSlotAhead = 16;
constexpr size_t kDeleteEndsAhead = 8;
constexpr size_t kDeleteListsAhead = 4;

void prefetch_deletes_ahead(MemtableContents& contents, std::span<const WalOp> ops, size_t i) {
  const auto at = [&](size_t ahead) { return i + ahead < ops.size() ? &ops[i + ahead] : nullptr; };
  if (const WalOp* op = at(kDeleteBucketAhead)) {
    if (const auto* d = std::get_if<DeleteEdgeOp>(op)) {
      contents.edges.prefetch(d->id);
      prefetch_bucket(contents.edge_tombstones, d->id);
    } else if (const auto* n = std::get_if<DeleteNodeOp>(op)) {
      contents.nodes.prefetch(n->id);
      prefetch_bucket(contents.node_tombstones, n->id);
    }
  }
  if (const WalOp* op = at(kDeleteSlotAhead)) {
    if (const auto* d = std::get_if<DeleteEdgeOp>(op)) {
      contents.edges.prefetch_slot(d->id, false);
    } else if (const auto* n = std::get_if<DeleteNodeOp>(op)) {
      contents.nodes.prefetch_slot(n->id, true);  // a long key sits outside the slot
    }
  }
  if (const WalOp* op = at(kDeleteEndsAhead)) {
    if (const auto* d = std::get_if<DeleteEdgeOp>(op)) {
      const EdgeSlot* slot = contents.edges.find(d->id);
      if (const EdgeRecord* old = slot != nullptr ? std::get_if<EdgeRecord>(&slot->current()) : nullptr) {
        prefetch_bucket(contents.out_adjacency, old->from);
        prefetch_bucket(contents.in_adjacency, old->to);
        prefetch_bucket(contents.edge_triples, EdgeTriple{old->from, old->to, old->label_id});
      }
    } else if (const auto* n = std::get_if<DeleteNodeOp>(op)) {
      const NodeSlot* slot = contents.nodes.find(n->id);
      if (const NodeRecord* old = slot != nullptr ? std::get_if<NodeRecord>(&slot->current()) : nullptr) {
        prefetch_label_tables(contents.node_keys, old->labels, std::string_view(old->key));
        prefetch_label_tables(contents.node_label_postings, old->labels, n->id);
      }
    }
  }
  // An edge's two lists, whose buckets have arrived by now: the delete rewrites an entry anywhere
  // in them.
  if (const WalOp* op = at(kDeleteListsAhead)) {
    if (const auto* d = std::get_if<DeleteEdgeOp>(op)) {
      const EdgeSlot* slot = contents.edges.find(d->id);
      if (const EdgeRecord* old = slot != nullptr ? std::get_if<EdgeRecord>(&slot->current()) : nullptr) {
        const auto prefetch_list = [](const AdjacencyTable& table, uint64_t node) {
          if (const auto it = table.find(node); it != table.end()) it->second.prefetch_entries();
        };
        prefetch_list(contents.out_adjacency, old->from);
        prefetch_list(contents.in_adjacency, old->to);
      }
    }
  }
}

// Below this many deletes in a row, sorting their ordered-table writes saves less than it costs.
constexpr size_t kOrderedDeleteMinRun = 64;

// The length of the run of node and edge deletes that starts at ops[begin].
size_t delete_run(std::span<const WalOp> ops, size_t begin) {
  size_t end = begin;
  while (end < ops.size() &&
         (std::holds_alternative<DeleteEdgeOp>(ops[end]) || std::holds_alternative<DeleteNodeOp>(ops[end]))) {
    ++end;
  }
  return end - begin;
}

// The length of the run of upserts of one kind (`Record`) of distinct ids that starts at
// ops[begin]. Ids that only increase are distinct without a set, which is what a batch of new
// nodes or edges has.
template <typename Record>
size_t distinct_upsert_run(std::span<const WalOp> ops, size_t begin) {
  const auto id_at = [&](size_t i) { return std::get<Record>(ops[i]).id; };
  size_t end = begin;
  bool increasing = true;
  absl::flat_hash_set<uint64_t> seen;
  for (; end < ops.size() && std::holds_alternative<Record>(ops[end]); ++end) {
    const uint64_t id = id_at(end);
    if (increasing) {
      if (end == begin || id > id_at(end - 1)) continue;
      increasing = false;
      for (size_t i = begin; i < end; ++i) seen.insert(id_at(i));
    }
    if (!seen.insert(id).second) break;
  }
  return end - begin;
}

// The pieces each direction's lists of a run of new edges are written in, one per shard of the
// list blocks.
constexpr size_t kAdjacencyPieces = kAdjacencyBlockShards;

// Upserts per task of the version writer when a run only supersedes versions.
constexpr size_t kVersionPieceUpserts = 2048;
constexpr size_t kMostVersionPieces = 8;

// What the key writer of a run of superseding upserts reads of one of them, taken in the read
// step: the slot's reference as the new version leaves it, the record's key, and the replaced
// version's key where the upsert changes it. The key writer then reads neither the records nor
// the versions that the version writers move beside it.
struct SupersedingKeys {
  SlotRef ref;
  std::string key;
  std::string replaced_key;  // empty when the key is kept
};

// The reference a slot has once it holds `record`: as SlotTable gives it after the write, whose
// out-of-slot block is the record's property block, which moves with the record.
SlotRef ref_holding(SlotRef ref, const NodeRecord& record) {
  const std::span<const std::byte> outside = stored_props(record).block();
  ref.outside = outside.empty() ? nullptr : outside.data();
  ref.outside_bytes = static_cast<uint32_t>(std::min(outside.size(), kMaxPrefetchedBytes));
  return ref;
}

// The version writer of a run in which every id already has a slot: each slot gets exactly one
// new state and its superseded one goes to a place taken for it beforehand, so the run's versions
// are written in pieces beside one another (and beside the postings writers, unless a declared
// index has them read the replaced versions first). The key index, which some pairs of the run may
// share (a key one node drops and another takes), is written by one more writer in the run's
// order, from the keys and references the read step took: it runs beside the others. When every
// upsert keeps its key and labels (a SET of properties), no pair changes hands and each pair's
// slot is the node's own: the read step finds those slots (`kept_keys`, from `kept_first[i]` on
// for run[i]) and each piece writes its nodes' pairs itself, as write_key_holder would.
class SupersedingVersions {
 public:
  SupersedingVersions(MemtableContents& contents, std::span<const NodeUpsert> run,
                      std::span<const SupersedingKeys> keys, std::span<KeySlot* const> kept_keys = {},
                      std::span<const uint32_t> kept_first = {})
      : contents_(contents),
        run_(run),
        keys_(keys),
        kept_keys_(kept_keys),
        kept_first_(kept_first),
        places_(contents.nodes.take_superseded_places(run.size())),
        pieces_(std::min(kMostVersionPieces, (run.size() + kVersionPieceUpserts - 1) / kVersionPieceUpserts)),
        done_(pieces_, 0),
        tallies_(pieces_ + 1) {}

  // Every place taken must hold a state before the arena is used again: a piece the runner did
  // not get to (it failed before running them all) is written here.
  ~SupersedingVersions() {
    for (size_t p = 0; p < pieces_; ++p) {
      if (!done_[p]) write_piece(p);
    }
  }

  size_t pieces() const { return pieces_; }
  bool keys_in_place() const { return !kept_first_.empty(); }

  void write_piece(size_t p) noexcept {
    const ScopedSizeTally scope(tallies_[p]);
    const size_t begin = run_.size() * p / pieces_;
    const size_t end = run_.size() * (p + 1) / pieces_;
    uint64_t bytes = 0;  // counted once for the piece
    for (size_t i = begin; i < end; ++i) {
      // The slots and index entries a piece writes lie where their ids hashed, and the read step
      // that last touched them has long moved on: start loading them a few upserts ahead.
      if (i + kPrefetchAhead < end) {
        const NodeUpsert& ahead = run_[i + kPrefetchAhead];
        prefetch_block(ahead.ref, sizeof(SlotRef));
        prefetch_block(ahead.slot, sizeof(NodeSlot));
      }
      const NodeUpsert& u = run_[i];
      bytes += node_record_bytes(*u.record);
      // The record moves straight into the slot's current version.
      [[maybe_unused]] const SlotRef ref =
          contents_.nodes.write_superseding(*u.ref, std::move(*u.record), u.seq, places_.at(i));
      if (!keys_in_place()) {
        assert(ref.position == keys_[i].ref.position && ref.outside == keys_[i].ref.outside);
        continue;
      }
      // The pair's slot holds this node's position at an older sequence (checked in the read
      // step): the new state reads as the current one, and counts as write_key_holder counts it.
      for (uint32_t k = kept_first_[i]; k < kept_first_[i + 1]; ++k) {
        assert(kept_keys_[k]->current().position == ref.position && kept_keys_[k]->seq() != u.seq);
        kept_keys_[k]->replace_current(ref);
        bytes += kKeyOrTripleStateBytes;
      }
    }
    contents_.add_bytes(bytes);
    done_[p] = 1;
  }

  // Beside the pieces: reads only the keys taken. Nothing to do when the pieces write them.
  void write_keys() {
    if (keys_in_place()) return;
    const ScopedSizeTally scope(tallies_[pieces_]);
    for (size_t i = 0; i < run_.size(); ++i) {
      if (i + kPrefetchAhead < run_.size()) prefetch_keys(i + kPrefetchAhead);
      const NodeUpsert& u = run_[i];
      const SupersedingKeys& k = keys_[i];
      if (u.old != nullptr) release_old_keys(contents_, u, u.key_kept ? k.key : k.replaced_key);
      for (const uint32_t label : u.labels.ids()) write_key_holder(contents_, label, k.key, k.ref, u.seq);
    }
  }

  // After every piece and the keys.
  void add_tallies() {
    for (const SizeTally& tally : tallies_) {
      contents_.add_bytes(tally.added);
      contents_.sub_bytes(tally.removed);
    }
    tallies_.assign(pieces_ + 1, SizeTally{});
  }

 private:
  void prefetch_keys(size_t i) const {
    for (const uint32_t label : run_[i].labels.ids()) {
      if (const auto it = contents_.node_keys.find(label); it != contents_.node_keys.end()) {
        prefetch_bucket(it->second, std::string_view(keys_[i].key));
      }
    }
  }

  MemtableContents& contents_;
  std::span<const NodeUpsert> run_;
  std::span<const SupersedingKeys> keys_;
  std::span<KeySlot* const> kept_keys_;
  std::span<const uint32_t> kept_first_;
  NodeSlot::Arena::Places places_;
  size_t pieces_;
  std::vector<uint8_t> done_;
  // One per piece, and the key writer's last.
  std::vector<SizeTally> tallies_;
};

// For a run of superseding upserts that all keep their key and labels: the slot of every pair
// of each upsert in run order (run[i]'s from first[i] to first[i + 1]), each holding the node's
// own position at an older sequence, as the key index must. Found in the read step, each upsert's
// pairs right after the upsert is read, while its record is in cache, instead of in one more
// round of tasks over the run: a piece stops looking at its first upsert that changes a key or a
// label, or whose pair's slot is not as that says, and the run then keeps nothing.
class KeptKeySlots {
 public:
  // The pairs' places come from the records' labels, which the read step does not change: from
  // `labels_each`, each record's label count when the caller knows them all alike, without
  // reading the records.
  KeptKeySlots(MemtableContents& contents, std::span<const WalOp> ops, uint32_t labels_each)
      : contents_(contents), first_(ops.size() + 1) {
    first_[0] = 0;
    for (size_t i = 0; i < ops.size(); ++i) {
      assert(labels_each == 0 || std::get<NodeRecord>(ops[i]).labels.size() == labels_each);
      const uint32_t labels =
          labels_each != 0 ? labels_each : static_cast<uint32_t>(std::get<NodeRecord>(ops[i]).labels.size());
      first_[i + 1] = first_[i] + labels;
    }
    slots_.assign(first_.back(), nullptr);
  }

  // The piece's state; the nodes of a run mostly share their labels, so each piece keeps the
  // last label's table it found.
  struct Piece {
    bool found = true;
    uint32_t last_label = 0;
    StringKeyMap<KeySlot>* last_keys = nullptr;
    StringKeyMap<KeySlot>* keys_of(MemtableContents& contents, uint32_t label) {
      if (last_keys == nullptr || label != last_label) {
        const auto it = contents.node_keys.find(label);
        last_keys = it == contents.node_keys.end() ? nullptr : &it->second;
        last_label = label;
      }
      return last_keys;
    }
  };

  // Starts loading the buckets of a record a few upserts ahead: each lookup misses the cache.
  void prefetch(Piece& piece, const NodeRecord& ahead) {
    if (!piece.found) return;
    for (const uint32_t label : ahead.labels.ids()) {
      if (const StringKeyMap<KeySlot>* keys = piece.keys_of(contents_, label)) {
        prefetch_bucket(*keys, std::string_view(ahead.key));
      }
    }
  }

  // The pairs of run[i], once read.
  void find(Piece& piece, size_t i, const NodeUpsert& u) {
    if (!piece.found) return;
    if (u.old == nullptr || !u.key_kept || !(u.labels == u.old_labels)) {
      piece.found = false;
      return;
    }
    uint32_t k = first_[i];
    for (const uint32_t label : u.labels.ids()) {
      StringKeyMap<KeySlot>* keys = piece.keys_of(contents_, label);
      if (keys == nullptr) {
        piece.found = false;
        return;
      }
      const auto it = keys->find(std::string_view(u.record->key));
      if (it == keys->end() || it->second.seq() == u.seq || it->second.current().position != u.ref->position) {
        piece.found = false;
        return;
      }
      slots_[k++] = &it->second;
    }
  }

  // After every piece: whether each found all of its pairs.
  bool all_found(std::span<const Piece> pieces) const {
    return std::all_of(pieces.begin(), pieces.end(), [](const Piece& p) { return p.found; });
  }

  std::span<KeySlot* const> slots() const { return slots_; }
  std::span<const uint32_t> first() const { return first_; }

 private:
  MemtableContents& contents_;
  std::vector<uint32_t> first_;
  std::vector<KeySlot*> slots_;
};

// As for edges below, one task per table walks the whole run in order. The version writer moves
// each record into the node table and the versions it replaces out of their slots; the postings
// writers read copies of what they need of both, but the index writer reads the records' and the
// replaced versions' properties: the version writer runs beside the others unless there are
// declared node indexes, and after them otherwise.
//
// Reading what each upsert changes only looks tables up (and sets its own record's sequence):
// pieces of the run read beside one another, each a stretch of lookups that miss the cache, and
// beside any other work that writes neither the memtable nor the records' other fields. The
// writers start once every piece has read.
class NodeUpsertsBeside {
 public:
  // `labels_each` as LeadingNodeRun has it, when known (0 otherwise).
  NodeUpsertsBeside(MemtableContents& contents, std::span<WalOp> ops, uint64_t first_seq, uint32_t labels_each = 0)
      : contents_(contents),
        ops_(ops),
        first_seq_(first_seq),
        upserts_(ops.size()),
        new_keys_(ops.size()),
        read_pieces_(std::min(kMostVersionPieces, (ops.size() + kVersionPieceUpserts - 1) / kVersionPieceUpserts)),
        kept_(contents, ops, labels_each),
        kept_pieces_(read_pieces_) {}

  size_t size() const { return ops_.size(); }
  size_t read_pieces() const { return read_pieces_; }

  void read_piece(size_t p) {
    const size_t begin = ops_.size() * p / read_pieces_;
    const size_t end = ops_.size() * (p + 1) / read_pieces_;
    KeptKeySlots::Piece& piece = kept_pieces_[p];
    for (size_t i = begin; i < end; ++i) {
      if (i + kPrefetchAhead < end) {
        const NodeRecord& ahead = std::get<NodeRecord>(ops_[i + kPrefetchAhead]);
        contents_.nodes.prefetch(ahead.id);
        prefetch_bucket(contents_.node_tombstones, ahead.id);
        kept_.prefetch(piece, ahead);
      }
      NodeRecord& record = std::get<NodeRecord>(ops_[i]);
      const NodeUpsert& u = upserts_.construct(i, node_upsert_of(contents_, record, first_seq_ + i));
      kept_.find(piece, i, u);
      if (u.slot == nullptr) {
        // What the key writer of a run of new nodes reads (write_new): the record is moved into
        // the node table beside it.
        NewNodeKey& k = new_keys_[i];
        k.key = record.key;
        k.ref = ref_holding(SlotRef{}, record);
      }
    }
  }

  // Beside the read pieces: the run's new time postings, when each comes past the table's last
  // key and past the one before (a SET's, of one label and one time at rising ids). Those only
  // append, to a table no read piece looks at, from the records' ids, labels and times, which
  // nothing beside them writes; the rest of the time postings is written with the other
  // tables. Otherwise (a key that does not come last) what was appended is cut off again and
  // every posting is written with the other tables; so it is when an append fails.
  void append_times() {
    NodeTimeTable& times = contents_.node_label_times;
    const std::optional<NodeTimeKey> end_before =
        times.empty() ? std::nullopt : std::optional<NodeTimeKey>(times.rbegin()->first);
    std::optional<NodeTimeKey> last = end_before;
    uint64_t appended = 0;
    try {
      for (size_t i = 0; i < ops_.size(); ++i) {
        const NodeRecord& record = std::get<NodeRecord>(ops_[i]);
        for (const uint32_t label : record.labels.ids()) {
          const NodeTimeKey key{label, record.updated_at, record.id};
          if (last && !(*last < key)) {
            cut_times_after(end_before);
            return;
          }
          times.emplace_hint(times.end(), key, IndexPostingState(true, first_seq_ + i));
          appended += kPostingStateBytes;
          last = key;
        }
      }
    } catch (...) {
      cut_times_after(end_before);
      throw;
    }
    appended_times_ = {end_before, appended};
  }

  // When the run is dropped before write(): the postings append_times() added go again.
  void drop_appended_times() {
    if (appended_times_) cut_times_after(appended_times_->end_before);
    appended_times_.reset();
  }

  // After every read piece and append_times(), if it ran.
  void write(const TaskRunner& beside);

 private:
  // What the key writer of a run of new nodes reads of each: the key, and the reference its slot
  // gets but for the position, which follows from the table's size.
  struct NewNodeKey {
    std::string key;
    SlotRef ref;
  };

  // write() for a run in which every id is new to the node table.
  void write_new(const TaskRunner& beside);

  void cut_times_after(const std::optional<NodeTimeKey>& end_before) {
    NodeTimeTable& times = contents_.node_label_times;
    times.erase(end_before ? times.upper_bound(*end_before) : times.begin(), times.end());
  }

  MemtableContents& contents_;
  std::span<WalOp> ops_;
  uint64_t first_seq_;
  RunSlots<NodeUpsert> upserts_;
  RunArray<NewNodeKey> new_keys_;
  size_t read_pieces_;
  KeptKeySlots kept_;
  std::vector<KeptKeySlots::Piece> kept_pieces_;
  // What append_times() added: the table's last key before it, and the bytes to count.
  struct AppendedTimes {
    std::optional<NodeTimeKey> end_before;
    uint64_t bytes = 0;
  };
  std::optional<AppendedTimes> appended_times_;
};

void NodeUpsertsBeside::write(const TaskRunner& beside) {
  const bool versions_beside = !has_node_index_routes(contents_);
  const auto all_superseding = [&] {
    return std::all_of(upserts_.begin(), upserts_.end(), [](const NodeUpsert& u) { return u.slot != nullptr; });
  };
  if (versions_beside &&
      std::none_of(upserts_.begin(), upserts_.end(), [](const NodeUpsert& u) { return u.slot != nullptr; })) {
    write_new(beside);
    return;
  }

  constexpr size_t kWriters = std::size(kNodeTableWriters);
  constexpr size_t kVersions = kWriters - 1;
  std::array<SizeTally, kWriters> tallies{};
  RunArray<SupersedingKeys> keys;
  std::optional<SupersedingVersions> superseding;
  // Every upsert that keeps its key and labels supersedes a version.
  if (kept_.all_found(kept_pieces_)) {
    superseding.emplace(contents_, upserts_, keys, kept_.slots(), kept_.first());
  } else if (all_superseding()) {
    keys.resize(upserts_.size());
    beside(read_pieces_, [&](size_t p) {
      const size_t end = upserts_.size() * (p + 1) / read_pieces_;
      for (size_t i = upserts_.size() * p / read_pieces_; i < end; ++i) {
        const NodeUpsert& u = upserts_[i];
        SupersedingKeys& k = keys[i];
        k.ref = ref_holding(*u.ref, *u.record);
        k.key = u.record->key;
        if (u.old != nullptr && !u.key_kept) k.replaced_key = u.old->key;
      }
    });
    superseding.emplace(contents_, upserts_, keys);
  }
  // Tasks: the table writers before the version's own; then either that writer, or the key
  // writer and the pieces of a superseding run.
  const auto task = [&](size_t t) {
    if (superseding && t == kVersions) {
      superseding->write_keys();
      return;
    }
    if (superseding && t > kVersions) {
      superseding->write_piece(t - kVersions - 1);
      return;
    }
    const ScopedSizeTally scope(tallies[t]);
    const auto writer = kNodeTableWriters[t];
    if (writer == write_node_time_postings) {
      write_node_time_postings_run(contents_, upserts_, appended_times_.has_value());
      if (appended_times_) contents_.add_bytes(appended_times_->bytes);
      return;
    }
    for (size_t i = 0; i < upserts_.size(); ++i) {
      if (t == kVersions && i + kPrefetchAhead < upserts_.size()) {
        const NodeUpsert& ahead = upserts_[i + kPrefetchAhead];
        for (const uint32_t label : ahead.labels.ids()) {
          if (const auto it = contents_.node_keys.find(label); it != contents_.node_keys.end()) {
            prefetch_bucket(it->second, std::string_view(ahead.record->key));
          }
        }
      }
      writer(contents_, upserts_[i]);
    }
  };
  if (versions_beside && !superseding) {
    // A run of new nodes spends longest in the version writer, which makes their slots and key
    // pairs: it trades places with the first task (see kNodeTableWriters).
    beside(kVersions + 1, [&](size_t t) { task(t == 0 ? kVersions : t == kVersions ? 0 : t); });
  } else if (versions_beside) {
    beside(kVersions + 1 + superseding->pieces(), task);
  } else if (superseding) {
    // The index writer reads the versions the pieces move; the key writer reads neither.
    beside(kVersions + 1, task);
    beside(superseding->pieces(), [&](size_t p) { task(kVersions + 1 + p); });
  } else {
    beside(kVersions, task);
    task(kVersions);
  }
  if (superseding) superseding->add_tallies();
  add_size_tallies(contents_, tallies);
}

// Each upsert of the run creates the next slot of the node table, so every slot's position is
// known before any is written: the key index, which names the slots, is written by a task of its
// own beside the version writer, from the keys and references the read step copied, instead of
// by the version writer after each slot. The version writer runs beside the other writers, as
// none of them reads a version the run replaces (there is none) and no declared index reads the
// records (write() comes here only without one).
void NodeUpsertsBeside::write_new(const TaskRunner& beside) {
  constexpr size_t kWriters = std::size(kNodeTableWriters);
  constexpr size_t kVersions = kWriters - 1;
  // Tasks: the version writer first (the longest), the writers of the other tables, the keys.
  constexpr size_t kKeys = kWriters;
  std::array<SizeTally, kWriters + 1> tallies{};
  const size_t first_position = contents_.nodes.size();
  beside(kWriters + 1, [&](size_t t) {
    const ScopedSizeTally scope(tallies[t]);
    if (t == 0) {
      for (size_t i = 0; i < upserts_.size(); ++i) {
        if (i + kPrefetchAhead < upserts_.size()) contents_.nodes.prefetch(upserts_[i + kPrefetchAhead].id);
        const NodeUpsert& u = upserts_[i];
        [[maybe_unused]] const SlotRef ref = put_version_into(contents_, contents_.nodes, u.slot, u.id,
                                                              NodeVersion(std::move(*u.record)), u.seq,
                                                              node_version_bytes);
        assert(ref.position == first_position + i && ref.outside == new_keys_[i].ref.outside);
      }
      return;
    }
    if (t == kKeys) {
      for (size_t i = 0; i < upserts_.size(); ++i) {
        if (i + kPrefetchAhead < upserts_.size()) {
          for (const uint32_t label : upserts_[i + kPrefetchAhead].labels.ids()) {
            if (const auto it = contents_.node_keys.find(label); it != contents_.node_keys.end()) {
              prefetch_bucket(it->second, std::string_view(new_keys_[i + kPrefetchAhead].key));
            }
          }
        }
        const NodeUpsert& u = upserts_[i];
        SlotRef ref = new_keys_[i].ref;
        ref.position = static_cast<uint32_t>(first_position + i);
        for (const uint32_t label : u.labels.ids()) write_key_holder(contents_, label, new_keys_[i].key, ref, u.seq);
      }
      return;
    }
    const auto writer = kNodeTableWriters[t == kVersions ? 0 : t];
    if (writer == write_node_time_postings) {
      write_node_time_postings_run(contents_, upserts_, appended_times_.has_value());
      if (appended_times_) contents_.add_bytes(appended_times_->bytes);
      return;
    }
    for (const NodeUpsert& u : upserts_) writer(contents_, u);
  });
  add_size_tallies(contents_, tallies);
}

// What the read step of a run of new edges found of one direction's lists: each upsert's list
// (null where its node had none yet), and each read piece's upserts by the shard of their node,
// in run order.
struct FoundLists {
  FoundLists(size_t upserts, size_t read_pieces) : lists(upserts), mine(read_pieces) {}

  RunSlots<AdjacencyList*> lists;
  std::vector<std::array<std::vector<uint32_t>, kAdjacencyPieces>> mine;
};

// The lists of one direction for a run that replaces no edge, written in pieces beside one
// another. Each upsert then only adds its edge to one node's list, and a list is written by the
// piece its node falls to, in the run's order: every list ends as the single writer leaves it.
// A piece is one shard of the direction's list blocks, which no other piece takes from.
// The lists the run sees first are made before the pieces start, so that they only look the
// table up; that pass keeps where each upsert's list is and which piece it falls to, and the
// pieces go straight to their own upserts and lists (unless the table has since moved its
// entries). When the read step found the lists (`found`), that pass only makes the missing ones.
void write_new_adjacency_in_pieces(MemtableContents& contents, std::span<const EdgeUpsert> run,
                                   bool outgoing, const TaskRunner& beside, FoundLists* found) {
  AdjacencyTable& table = outgoing ? contents.out_adjacency : contents.in_adjacency;
  const auto node_at = [&](size_t i) { return adjacency_node(*run[i].record, outgoing); };
  const size_t capacity = table.bucket_count();
  RunArray<AdjacencyList*> made;
  // Each piece's upserts in run order, in stretches. A piece that picked its own out of the whole
  // run would load every upsert's record only to pass over three in four of them.
  std::array<std::vector<uint32_t>, kAdjacencyPieces> mine;
  std::array<std::vector<std::span<const uint32_t>>, kAdjacencyPieces> stretches;
  AdjacencyList* const* lists = nullptr;
  if (found != nullptr) {
    for (size_t i = 0; i < run.size(); ++i) {
      if (found->lists[i] == nullptr) found->lists[i] = &table.try_emplace(node_at(i)).first->second;
    }
    lists = found->lists.begin();
    for (size_t p = 0; p < kAdjacencyPieces; ++p) {
      for (const auto& piece : found->mine) stretches[p].emplace_back(piece[p]);
    }
  } else {
    made.resize(run.size());
    for (std::vector<uint32_t>& positions : mine) positions.reserve(2 * run.size() / kAdjacencyPieces);
    for (size_t i = 0; i < run.size(); ++i) {
      if (i + kPrefetchAhead < run.size()) prefetch_bucket(table, node_at(i + kPrefetchAhead));
      const uint64_t node = node_at(i);
      made[i] = &table.try_emplace(node).first->second;
      mine[node % kAdjacencyBlockShards].push_back(static_cast<uint32_t>(i));
    }
    lists = made.data();
    for (size_t p = 0; p < kAdjacencyPieces; ++p) stretches[p].emplace_back(mine[p]);
  }
  // A flat table moves its entries only when it rehashes. Nothing erases from an adjacency table,
  // so it has no deleted slots to rehash away in place: it rehashes only to grow, which changes
  // its bucket count.
  const bool lists_stay = table.bucket_count() == capacity;
  std::array<SizeTally, kAdjacencyPieces> tallies{};
  beside(kAdjacencyPieces, [&](size_t p) {
    const ScopedSizeTally scope(tallies[p]);
    AdjacencyBlocks& shards = outgoing ? contents.out_adjacency_blocks : contents.in_adjacency_blocks;
    SortedListBlocks& blocks = shards[p];
    for (const std::span<const uint32_t> positions : stretches[p]) {
      for (size_t k = 0; k < positions.size(); ++k) {
        // A piece's upserts lie apart in the run, so their records are loaded one miss at a time
        // unless started early.
        if (k + kPrefetchAhead < positions.size()) {
          prefetch_block(run[positions[k + kPrefetchAhead]].record, sizeof(EdgeRecord));
        }
        AdjacencyList* list = nullptr;
        if (lists_stay) {
          if (k + 2 * kPrefetchAhead < positions.size()) {
            prefetch_block(lists[positions[k + 2 * kPrefetchAhead]], sizeof(AdjacencyList));
          }
          if (k + kPrefetchAhead < positions.size()) lists[positions[k + kPrefetchAhead]]->prefetch_tail();
          list = lists[positions[k]];
        } else {
          if (k + 2 * kPrefetchAhead < positions.size()) {
            prefetch_bucket(table, node_at(positions[k + 2 * kPrefetchAhead]));
          }
          if (k + kPrefetchAhead < positions.size()) prefetch_list_tail(table, node_at(positions[k + kPrefetchAhead]));
          list = &table.find(node_at(positions[k]))->second;
        }
        const EdgeUpsert& u = run[positions[k]];
        write_adjacency(contents, *list, blocks, u.record->id, adjacency_entry(*u.record, outgoing), u.seq);
      }
    }
  });
  add_size_tallies(contents, tallies);
}

// One task per table, each walking the whole run in order. The version writer moves every record
// into the edge table, which the other writers read through `old` (and the property writer through
// the records' properties): it runs beside them only when neither is read, and after them
// otherwise.
//
// As for nodes, reading what each upsert changes only looks tables up (and sets its own record's
// sequence): pieces of the run read beside one another, and beside any other work that writes
// neither the memtable nor the records' other fields. A run whose ids all lie past every id the
// edge table holds (a batch of new edges) replaces nothing and finds no tombstone: a deleted id
// keeps its slot. Its read looks up each upsert's two lists instead, which the adjacency writers
// would otherwise find one upsert after another before their pieces start; two more pieces make
// room in the edge table and the triple index for what the run adds, so that their growth (a
// rehash of the whole table into fresh memory) happens in the read rather than inside a writer
// the apply waits for.
class EdgeUpsertsBeside {
 public:
  EdgeUpsertsBeside(MemtableContents& contents, std::span<WalOp> ops, uint64_t first_seq)
      : contents_(contents),
        ops_(ops),
        first_seq_(first_seq),
        upserts_(ops.size()),
        pieces_(std::min(kMostVersionPieces, (ops.size() + kVersionPieceUpserts - 1) / kVersionPieceUpserts)),
        piece_replaces_(pieces_, 0) {
    uint64_t lowest = std::numeric_limits<uint64_t>::max();
    for (const WalOp& op : ops) lowest = std::min(lowest, edge_of(op).id);
    all_new_ = contents.edges.empty() || lowest > contents.edges.max_id();
    if (all_new_) {
      for (std::optional<FoundLists>& found : found_) found.emplace(ops.size(), pieces_);
    }
  }

  // The room-making pieces come first: the longest, they go to the first threads free, and a
  // caller that takes pieces left over from the back takes the short reads.
  size_t read_pieces() const { return reserve_pieces() + pieces_; }

  void read_piece(size_t q) {
    if (q < reserve_pieces()) {
      reserve(q);
      return;
    }
    const size_t p = q - reserve_pieces();
    const size_t begin = ops_.size() * p / pieces_;
    const size_t end = ops_.size() * (p + 1) / pieces_;
    if (all_new_) {
      read_new(p, begin, end);
      return;
    }
    bool replaces = false;
    for (size_t i = begin; i < end; ++i) {
      if (i + kPrefetchAhead < end) {
        const uint64_t ahead = edge_of(ops_[i + kPrefetchAhead]).id;
        contents_.edges.prefetch(ahead);
        prefetch_bucket(contents_.edge_tombstones, ahead);
      }
      auto& record = std::get<EdgeRecord>(ops_[i]);
      record.seq = first_seq_ + i;
      const EdgeSlot* slot = contents_.edges.find(record.id);
      const EdgeRecord* old = slot != nullptr ? std::get_if<EdgeRecord>(&slot->current()) : nullptr;
      replaces = replaces || old != nullptr;
      upserts_.construct(i, EdgeUpsert{&record, old, tombstone_set_now(contents_.edge_tombstones, record.id),
                                       record.seq});
    }
    piece_replaces_[p] = replaces ? 1 : 0;
  }

  // After every read piece.
  void write(const TaskRunner& beside);

 private:
  // Nothing to look up of the edges: the read finds each upsert's lists instead, which only the
  // adjacency writers change.
  void read_new(size_t p, size_t begin, size_t end) {
    AdjacencyTable* const tables[] = {&contents_.out_adjacency, &contents_.in_adjacency};
    for (size_t d = 0; d < 2; ++d) {
      for (std::vector<uint32_t>& positions : found_[d]->mine[p]) positions.reserve(2 * (end - begin) / kAdjacencyPieces);
    }
    for (size_t i = begin; i < end; ++i) {
      if (i + kPrefetchAhead < end) {
        const EdgeRecord& ahead = edge_of(ops_[i + kPrefetchAhead]);
        prefetch_bucket(*tables[0], ahead.from);
        prefetch_bucket(*tables[1], ahead.to);
      }
      auto& record = std::get<EdgeRecord>(ops_[i]);
      record.seq = first_seq_ + i;
      upserts_.construct(i, EdgeUpsert{&record, nullptr, false, record.seq});
      for (size_t d = 0; d < 2; ++d) {
        const uint64_t node = d == 0 ? record.from : record.to;
        // Only looked up: the lists are written once the read has ended.
        const auto it = tables[d]->find(node);
        found_[d]->lists.construct(i, it == tables[d]->end() ? nullptr : &it->second);
        found_[d]->mine[p][node % kAdjacencyBlockShards].push_back(static_cast<uint32_t>(i));
      }
    }
  }

  // The triple index, and the edge table's slots and index; each upsert adds at most one of each.
  size_t reserve_pieces() const { return all_new_ ? 2 : 0; }
  void reserve(size_t r) {
    if (r == 0) {
      contents_.edge_triples.reserve(contents_.edge_triples.size() + ops_.size());
    } else {
      contents_.edges.reserve(ops_.size());
    }
  }

  MemtableContents& contents_;
  std::span<WalOp> ops_;
  uint64_t first_seq_;
  RunSlots<EdgeUpsert> upserts_;
  size_t pieces_;
  std::vector<uint8_t> piece_replaces_;
  bool all_new_ = false;
  // For a run of new edges, what the read found of the outgoing and the incoming lists.
  std::array<std::optional<FoundLists>, 2> found_;
};

void EdgeUpsertsBeside::write(const TaskRunner& beside) {
  const bool replaces_none =
      all_new_ || std::none_of(piece_replaces_.begin(), piece_replaces_.end(), [](uint8_t r) { return r != 0; });
  const bool versions_beside = replaces_none && !has_edge_index_routes(contents_);

  constexpr size_t kWriters = std::size(kEdgeTableWriters);
  std::array<SizeTally, kWriters + 1> tallies{};
  const std::span<const EdgeUpsert> upserts(upserts_.begin(), upserts_.end());
  const auto task = [&](size_t t) {
    const ScopedSizeTally scope(tallies[t]);
    if (t < kWriters) {
      const EdgeTableWriter& writer = kEdgeTableWriters[t];
      if (writer.adjacency_outgoing && replaces_none) {
        const bool outgoing = *writer.adjacency_outgoing;
        FoundLists* found = all_new_ ? &*found_[outgoing ? 0 : 1] : nullptr;
        write_new_adjacency_in_pieces(contents_, upserts, outgoing, beside, found);
        return;
      }
      for (size_t i = 0; i < upserts.size(); ++i) {
        if (writer.prefetch != nullptr && i + 2 * kPrefetchAhead < upserts.size()) {
          writer.prefetch(contents_, upserts[i + 2 * kPrefetchAhead], upserts[i + kPrefetchAhead]);
        }
        writer.write(contents_, upserts[i]);
      }
      return;
    }
    for (size_t i = 0; i < ops_.size(); ++i) {
      // As in the read step: each lookup of a new id misses the cache, so the buckets of the ids
      // a few ops ahead start loading first.
      if (i + kPrefetchAhead < ops_.size()) contents_.edges.prefetch(edge_of(ops_[i + kPrefetchAhead]).id);
      auto& record = std::get<EdgeRecord>(ops_[i]);
      const uint64_t id = record.id;
      put_version_into(contents_, contents_.edges, contents_.edges.find(id), id,
                       EdgeVersion(std::move(record)), first_seq_ + i, edge_version_bytes);
    }
  };
  if (!versions_beside) {
    beside(kWriters, task);
    task(kWriters);
  } else {
    // The version writer, about as long as the triple writer (the caller's own task), is handed
    // out first after it, so that the caller is left the short tasks from the back. A run of new
    // edges with no declared edge index has no posting or tombstone to write.
    static_assert(kEdgeTableWriters[kWriters - 1].write == write_edge_postings_and_tombstone);
    const bool postings = !all_new_ || has_edge_index_routes(contents_);
    beside(postings ? kWriters + 1 : kWriters, [&](size_t k) { task(k == 0 ? 0 : k == 1 ? kWriters : k - 1); });
  }
  add_size_tallies(contents_, tallies);
}

// A run of node (NodeUpsertsBeside) or edge (EdgeUpsertsBeside) upserts: its read pieces beside
// one another, then its writers.
template <typename Run>
void apply_upserts_beside(MemtableContents& contents, std::span<WalOp> ops, uint64_t first_seq,
                          const TaskRunner& beside) {
  Run run(contents, ops, first_seq);
  beside(run.read_pieces(), [&](size_t p) { run.read_piece(p); });
  run.write(beside);
}

// What a delete of a run changes, read before any table is written: the id's slot and, of the
// live version it deletes, what the other tables are keyed by, copied so that they stay readable
// while the version writer moves that version out of the slot. Each writer below reads only
// these and writes its own tables, so the writers of one table run beside those of another.
struct EdgeDelete {
  EdgeSlot* slot = nullptr;
  uint64_t id = 0;
  uint64_t seq = 0;
  int64_t deleted_at = 0;
  bool live = false;
  uint64_t from = 0;
  uint64_t to = 0;
  uint32_t label_id = 0;
};

struct NodeDelete {
  NodeSlot* slot = nullptr;
  uint64_t id = 0;
  uint64_t seq = 0;
  int64_t deleted_at = 0;
  bool live = false;
  int64_t updated_at = 0;
  NodeLabelSet labels;
  std::string key;
};

// Below this many deletes in a row, starting the tasks costs more than writing the tables in turn.
constexpr size_t kBesideMinDeletes = 512;
// Deletes per piece of the read step.
constexpr size_t kDeleteReadPieceOps = 1024;

// A run of deletes (ops[begin, begin + count)) whose node ids are distinct and whose edge ids are
// distinct, split by kind in op order; empty when an id repeats (a later delete of it would have
// to see the earlier one's writes).
class DeleteRun {
 public:
  DeleteRun(std::span<const WalOp> ops, uint64_t first_seq) : ops_(ops), first_seq_(first_seq) {}

  // Sizes the arrays and places each op in its kind's array; false when an id repeats.
  bool place() {
    size_t edges = 0;
    absl::flat_hash_set<uint64_t> edge_ids;
    absl::flat_hash_set<uint64_t> node_ids;
    edge_ids.reserve(ops_.size());
    places_.resize(ops_.size());
    for (size_t i = 0; i < ops_.size(); ++i) {
      if (const auto* d = std::get_if<DeleteEdgeOp>(&ops_[i])) {
        if (!edge_ids.insert(d->id).second) return false;
        places_[i] = static_cast<uint32_t>(edges++);
      } else {
        if (!node_ids.insert(std::get<DeleteNodeOp>(ops_[i]).id).second) return false;
        places_[i] = static_cast<uint32_t>(i - edges);
      }
    }
    edges_.resize(edges);
    nodes_.resize(ops_.size() - edges);
    return true;
  }

  // Looks the slots up and copies what the writers read, in pieces beside one another: each
  // lookup misses the cache, and the loads of the deletes ahead are started early.
  void read(MemtableContents& contents, const TaskRunner& beside) {
    const size_t pieces = std::min(kMostVersionPieces, (ops_.size() + kDeleteReadPieceOps - 1) / kDeleteReadPieceOps);
    beside(pieces, [&](size_t p) {
      const size_t begin = ops_.size() * p / pieces;
      const size_t end = ops_.size() * (p + 1) / pieces;
      for (size_t i = begin; i < end; ++i) {
        if (i + 2 * kPrefetchAhead < end) {
          if (const auto* d = std::get_if<DeleteEdgeOp>(&ops_[i + 2 * kPrefetchAhead])) {
            contents.edges.prefetch(d->id);
          } else {
            contents.nodes.prefetch(std::get<DeleteNodeOp>(ops_[i + 2 * kPrefetchAhead]).id);
          }
        }
        if (i + kPrefetchAhead < end) {
          if (const auto* d = std::get_if<DeleteEdgeOp>(&ops_[i + kPrefetchAhead])) {
            contents.edges.prefetch_slot(d->id, false);
          } else {
            contents.nodes.prefetch_slot(std::get<DeleteNodeOp>(ops_[i + kPrefetchAhead]).id, true);
          }
        }
        read_one(contents, i);
      }
    });
  }

  std::span<const EdgeDelete> edges() const { return edges_; }
  std::span<const NodeDelete> nodes() const { return nodes_; }

 private:
  void read_one(MemtableContents& contents, size_t i) {
    const uint64_t seq = first_seq_ + i;
    if (const auto* d = std::get_if<DeleteEdgeOp>(&ops_[i])) {
      EdgeDelete& e = edges_[places_[i]];
      e.slot = contents.edges.find(d->id);
      e.id = d->id;
      e.seq = seq;
      e.deleted_at = d->deleted_at;
      if (const EdgeRecord* old = e.slot != nullptr ? std::get_if<EdgeRecord>(&e.slot->current()) : nullptr) {
        e.live = true;
        e.from = old->from;
        e.to = old->to;
        e.label_id = old->label_id;
      }
      return;
    }
    const auto& d = std::get<DeleteNodeOp>(ops_[i]);
    NodeDelete& n = nodes_[places_[i]];
    n.slot = contents.nodes.find(d.id);
    n.id = d.id;
    n.seq = seq;
    n.deleted_at = d.deleted_at;
    if (const NodeRecord* old = n.slot != nullptr ? std::get_if<NodeRecord>(&n.slot->current()) : nullptr) {
      n.live = true;
      n.updated_at = old->updated_at;
      n.labels = old->labels;
      n.key = old->key;
    }
  }

  std::span<const WalOp> ops_;
  uint64_t first_seq_;
  RunArray<uint32_t> places_;
  RunArray<EdgeDelete> edges_;
  RunArray<NodeDelete> nodes_;
};

// The writers of a run of deletes, one per table (or group of tables no other writer touches),
// each walking its kind's deletes in op order, so that every table ends as the deletes one at a
// time leave it (apply_edge_delete, apply_node_delete). The ordered tables take their writes in
// key order, as OrderedDeleteWrites does. The adjacency lists come first: a delete rewrites an
// entry anywhere in a list, the longest walk of the run.
void write_edge_delete_lists(MemtableContents& contents, std::span<const EdgeDelete> run, bool outgoing) {
  AdjacencyTable& table = outgoing ? contents.out_adjacency : contents.in_adjacency;
  const auto node_at = [&](size_t i) { return outgoing ? run[i].from : run[i].to; };
  for (size_t i = 0; i < run.size(); ++i) {
    if (i + 2 * kPrefetchAhead < run.size() && run[i + 2 * kPrefetchAhead].live) {
      prefetch_bucket(table, node_at(i + 2 * kPrefetchAhead));
    }
    if (i + kPrefetchAhead < run.size() && run[i + kPrefetchAhead].live) {
      if (const auto it = table.find(node_at(i + kPrefetchAhead)); it != table.end()) it->second.prefetch_entries();
    }
    const EdgeDelete& e = run[i];
    if (e.live) memtable_update_adjacency(contents, table, node_at(i), e.id, std::nullopt, e.seq);
  }
}

// The version writer of one kind: a deletion version into each id's slot and its tombstone.
template <class Version, class Delete, class Versions, class Tombstones, class Bytes>
void write_delete_versions(MemtableContents& contents, Versions& versions, Tombstones& tombstones,
                           std::span<const Delete> run, Bytes version_bytes) {
  for (size_t i = 0; i < run.size(); ++i) {
    if (i + kPrefetchAhead < run.size()) {
      versions.prefetch(run[i + kPrefetchAhead].id);
      prefetch_bucket(tombstones, run[i + kPrefetchAhead].id);
    }
    const Delete& d = run[i];
    put_version_into(contents, versions, d.slot, d.id, Version(DeletionRecord{d.deleted_at, d.seq}), d.seq,
                     version_bytes);
    memtable_set_tombstone(tombstones, d.id, true, d.seq);
  }
}

void write_edge_delete_versions(MemtableContents& contents, std::span<const EdgeDelete> run) {
  write_delete_versions<EdgeVersion>(contents, contents.edges, contents.edge_tombstones, run, edge_version_bytes);
}

void write_edge_delete_triples(MemtableContents& contents, std::span<const EdgeDelete> run) {
  for (size_t i = 0; i < run.size(); ++i) {
    if (i + kPrefetchAhead < run.size()) {
      const EdgeDelete& ahead = run[i + kPrefetchAhead];
      if (ahead.live) prefetch_bucket(contents.edge_triples, EdgeTriple{ahead.from, ahead.to, ahead.label_id});
    }
    const EdgeDelete& e = run[i];
    if (e.live) release_triple(contents, {e.from, e.to, e.label_id}, e.id, e.seq);
  }
}

// The writer of one ordered edge table: the keys of the run's live deletes, made in key order.
template <class Key, class KeyOf>
void write_edge_delete_order(MemtableContents& contents, std::span<const EdgeDelete> run, KeyOf key_of,
                             void (*apply)(MemtableContents&, std::vector<std::pair<Key, uint64_t>>&)) {
  std::vector<std::pair<Key, uint64_t>> writes;
  writes.reserve(run.size());
  for (const EdgeDelete& e : run) {
    if (e.live) writes.emplace_back(key_of(e), e.seq);
  }
  apply(contents, writes);
}

void write_edge_delete_label_order(MemtableContents& contents, std::span<const EdgeDelete> run) {
  write_edge_delete_order<EdgeLabelKey>(
      contents, run, [](const EdgeDelete& e) { return EdgeLabelKey{e.label_id, e.id}; }, apply_edge_label_deletes);
}

void write_edge_delete_id_order(MemtableContents& contents, std::span<const EdgeDelete> run) {
  write_edge_delete_order<uint64_t>(contents, run, [](const EdgeDelete& e) { return e.id; }, apply_edge_id_deletes);
}

void write_node_delete_versions(MemtableContents& contents, std::span<const NodeDelete> run) {
  write_delete_versions<NodeVersion>(contents, contents.nodes, contents.node_tombstones, run, node_version_bytes);
}

void write_node_delete_keys(MemtableContents& contents, std::span<const NodeDelete> run) {
  for (size_t i = 0; i < run.size(); ++i) {
    if (i + kPrefetchAhead < run.size()) {
      const NodeDelete& ahead = run[i + kPrefetchAhead];
      prefetch_label_tables(contents.node_keys, ahead.labels, std::string_view(ahead.key));
    }
    const NodeDelete& n = run[i];
    if (!n.live) continue;
    for (const uint32_t label : n.labels.ids()) write_key_holder(contents, label, n.key, SlotRef{}, n.seq);
  }
}

void write_node_delete_label_postings(MemtableContents& contents, std::span<const NodeDelete> run) {
  for (size_t i = 0; i < run.size(); ++i) {
    if (i + kPrefetchAhead < run.size()) {
      const NodeDelete& ahead = run[i + kPrefetchAhead];
      prefetch_label_tables(contents.node_label_postings, ahead.labels, ahead.id);
    }
    const NodeDelete& n = run[i];
    if (!n.live) continue;
    for (const uint32_t label : n.labels.ids()) memtable_update_label_postings(contents, label, n.id, false, n.seq);
  }
}

void write_node_delete_times(MemtableContents& contents, std::span<const NodeDelete> run) {
  std::vector<std::pair<NodeTimeKey, uint64_t>> writes;
  writes.reserve(run.size());
  for (const NodeDelete& n : run) {
    if (!n.live) continue;
    for (const uint32_t label : n.labels.ids()) writes.emplace_back(NodeTimeKey{label, n.updated_at, n.id}, n.seq);
  }
  apply_node_time_deletes(contents, writes);
}

// Applies a run of deletes with its tables written beside one another; false (nothing written)
// when an id repeats in it. Declared property indexes are written by the deletes one at a time.
bool apply_deletes_beside(MemtableContents& contents, std::span<const WalOp> ops, uint64_t first_seq,
                          const TaskRunner& beside) {
  DeleteRun run(ops, first_seq);
  if (!run.place()) return false;
  run.read(contents, beside);
  const std::span<const EdgeDelete> edges = run.edges();
  const std::span<const NodeDelete> nodes = run.nodes();
  using Writer = void (*)(MemtableContents&, std::span<const EdgeDelete>, std::span<const NodeDelete>);
  static constexpr Writer kWriters[] = {
      [](MemtableContents& c, std::span<const EdgeDelete> e, std::span<const NodeDelete>) {
        write_edge_delete_lists(c, e, true);
      },
      [](MemtableContents& c, std::span<const EdgeDelete> e, std::span<const NodeDelete>) {
        write_edge_delete_lists(c, e, false);
      },
      [](MemtableContents& c, std::span<const EdgeDelete> e, std::span<const NodeDelete>) {
        write_edge_delete_versions(c, e);
      },
      [](MemtableContents& c, std::span<const EdgeDelete> e, std::span<const NodeDelete>) {
        write_edge_delete_triples(c, e);
      },
      [](MemtableContents& c, std::span<const EdgeDelete> e, std::span<const NodeDelete>) {
        write_edge_delete_label_order(c, e);
      },
      [](MemtableContents& c, std::span<const EdgeDelete> e, std::span<const NodeDelete>) {
        write_edge_delete_id_order(c, e);
      },
      [](MemtableContents& c, std::span<const EdgeDelete>, std::span<const NodeDelete> n) {
        write_node_delete_versions(c, n);
      },
      [](MemtableContents& c, std::span<const EdgeDelete>, std::span<const NodeDelete> n) {
        write_node_delete_keys(c, n);
      },
      [](MemtableContents& c, std::span<const EdgeDelete>, std::span<const NodeDelete> n) {
        write_node_delete_label_postings(c, n);
      },
      [](MemtableContents& c, std::span<const EdgeDelete>, std::span<const NodeDelete> n) {
        write_node_delete_times(c, n);
      },
  };
  constexpr size_t kTasks = std::size(kWriters);
  std::array<SizeTally, kTasks> tallies{};
  beside(kTasks, [&](size_t t) {
    const ScopedSizeTally scope(tallies[t]);
    kWriters[t](contents, edges, nodes);
  });
  add_size_tallies(contents, tallies);
  return true;
}

// memtable_apply_ops from ops[i] on; the caller holds the write lock.
void apply_ops_from(MemtableContents& contents, std::span<WalOp> ops, uint64_t first_seq,
                    const TaskRunner* beside, size_t i) {
  OrderedDeleteWrites ordered;
  while (i < ops.size()) {
    // Ops outside a long enough run go one at a time, the short run as a whole.
    size_t in_turn = 1;
    if (beside != nullptr && std::holds_alternative<EdgeRecord>(ops[i])) {
      const size_t run = distinct_upsert_run<EdgeRecord>(ops, i);
      if (run >= kBesideMinUpserts) {
        apply_upserts_beside<EdgeUpsertsBeside>(contents, ops.subspan(i, run), first_seq + i, *beside);
        i += run;
        continue;
      }
      in_turn = run;
    } else if (beside != nullptr && std::holds_alternative<NodeRecord>(ops[i])) {
      const size_t run = distinct_upsert_run<NodeRecord>(ops, i);
      if (run >= kBesideMinUpserts) {
        apply_upserts_beside<NodeUpsertsBeside>(contents, ops.subspan(i, run), first_seq + i, *beside);
        i += run;
        continue;
      }
      in_turn = run;
    }
    const size_t deletes = delete_run(ops, i);
    if (beside != nullptr && deletes >= kBesideMinDeletes && !has_node_index_routes(contents) &&
        !has_edge_index_routes(contents) &&
        apply_deletes_beside(contents, ops.subspan(i, deletes), first_seq + i, *beside)) {
      i += deletes;
      continue;
    }
    if (deletes >= kOrderedDeleteMinRun) {
      ordered.reserve(deletes);
      for (const size_t end = i + deletes; i < end; ++i) {
        prefetch_deletes_ahead(contents, ops, i);
        if (const auto* d = std::get_if<DeleteEdgeOp>(&ops[i])) {
          apply_edge_delete(contents, *d, first_seq + i, &ordered);
        } else {
          apply_node_delete(contents, std::get<DeleteNodeOp>(ops[i]), first_seq + i, &ordered);
        }
      }
      ordered.apply(contents);
      continue;
    }
    for (const size_t end = i + in_turn; i < end; ++i) {
      prefetch_deletes_ahead(contents, ops, i);
      apply_one(contents, std::move(ops[i]), first_seq + i);
    }
  }
}

class OpsApply final : public MemtableOpsApply {
 public:
  OpsApply(Memtable& memtable, std::span<WalOp> ops, uint64_t first_seq, const TaskRunner* beside,
           std::optional<LeadingNodeRun> leading)
      : guard_(memtable.lock()), contents_(memtable.contents()), ops_(ops), first_seq_(first_seq), beside_(beside) {
    if (beside == nullptr || ops.empty()) return;
    if (std::holds_alternative<EdgeRecord>(ops[0])) {
      const size_t run = distinct_upsert_run<EdgeRecord>(ops, 0);
      if (run < kBesideMinUpserts) return;
      first_edges_.emplace(contents_, ops.first(run), first_seq);
      first_edge_run_ = run;
      read_done_.assign(first_edges_->read_pieces(), 0);
      return;
    }
    if (!std::holds_alternative<NodeRecord>(ops[0])) return;
    // Rising ids are distinct, and the run ends where the node records do: as the walk finds it.
    const size_t run = leading ? leading->nodes : distinct_upsert_run<NodeRecord>(ops, 0);
    assert(!leading || run == distinct_upsert_run<NodeRecord>(ops, 0));
    if (run < kBesideMinUpserts) return;
    first_.emplace(contents_, ops.first(run), first_seq, leading ? leading->labels_each : 0);
    read_done_.assign(first_->read_pieces() + 1, 0);
  }

  // Dropped before apply(): the time postings appended ahead go again, before the lock does.
  ~OpsApply() override {
    if (first_ && !applied_) first_->drop_appended_times();
  }

  // The first run's read pieces: for nodes, then its time postings' appends.
  size_t read_pieces() const override { return read_done_.size(); }

  void read_piece(size_t p) override {
    if (first_edges_) {
      first_edges_->read_piece(p);
    } else if (p < first_->read_pieces()) {
      first_->read_piece(p);
    } else {
      first_->append_times();
    }
    read_done_[p] = 1;
  }

  void apply() override {
    size_t from = 0;
    if (first_ || first_edges_) {
      std::vector<size_t> unread;
      for (size_t p = 0; p < read_done_.size(); ++p) {
        if (!read_done_[p]) unread.push_back(p);
      }
      if (!unread.empty()) (*beside_)(unread.size(), [&](size_t u) { read_piece(unread[u]); });
      applied_ = true;
    }
    if (first_) {
      first_->write(*beside_);
      from = first_->size();
    } else if (first_edges_) {
      first_edges_->write(*beside_);
      from = first_edge_run_;
    }
    apply_ops_from(contents_, ops_, first_seq_, beside_, from);
    guard_.unlock();
  }

 private:
  std::unique_lock<RwLock> guard_;
  MemtableContents& contents_;
  std::span<WalOp> ops_;
  uint64_t first_seq_;
  const TaskRunner* beside_;
  // The first run's read and writers, when the ops start with a long run of node upserts, or
  // with one of edge upserts (`first_edge_run_` of them).
  std::optional<NodeUpsertsBeside> first_;
  std::optional<EdgeUpsertsBeside> first_edges_;
  size_t first_edge_run_ = 0;
  std::vector<uint8_t> read_done_;
  bool applied_ = false;
};

}  // namespace

void memtable_apply_op(Memtable& memtable, WalOp&& op, uint64_t seq) {
  std::unique_lock guard(memtable.lock());
  apply_one(memtable.contents(), std::move(op), seq);
}

void memtable_apply_ops(Memtable& memtable, std::span<WalOp> ops, uint64_t first_seq,
                        const TaskRunner* beside) {
  std::unique_lock guard(memtable.lock());
  apply_ops_from(memtable.contents(), ops, first_seq, beside, 0);
}

std::unique_ptr<MemtableOpsApply> start_memtable_apply(Memtable& memtable, std::span<WalOp> ops,
                                                       uint64_t first_seq, const TaskRunner* beside,
                                                       std::optional<LeadingNodeRun> leading) {
  return std::make_unique<OpsApply>(memtable, ops, first_seq, beside, leading);
}

void memtable_apply_op(Memtable& memtable, const WalOp& op, uint64_t seq) {
  WalOp copy = op;  // copied before the lock is taken
  memtable_apply_op(memtable, std::move(copy), seq);
}

void memtable_put_node_version(MemtableContents& contents, uint64_t node_id, NodeVersion version,
                               uint64_t seq) {
  put_version_into(contents, contents.nodes, contents.nodes.find(node_id), node_id,
                   std::move(version), seq, node_version_bytes);
}

void memtable_put_edge_version(MemtableContents& contents, uint64_t edge_id, EdgeVersion version,
                               uint64_t seq) {
  put_version_into(contents, contents.edges, contents.edges.find(edge_id), edge_id,
                   std::move(version), seq, edge_version_bytes);
}

void memtable_set_tombstone(TombstoneTable& tombstones, uint64_t id, bool deleted, uint64_t seq) {
  if (deleted) {
    write_keyed_slot(tombstones, id, true, seq);
    return;
  }
  if (const auto it = tombstones.find(id); it != tombstones.end()) it->second.write(false, seq);
}

void memtable_update_key_index(MemtableContents& contents, uint32_t label_id, std::string_view key,
                               std::optional<uint64_t> node_id, uint64_t seq) {
  SlotRef holder;
  if (node_id) {
    holder = contents.nodes.ref(*node_id);
    if (!holder.refers()) throw std::logic_error("key index names a node without a slot");
  }
  write_key_holder(contents, label_id, key, holder, seq);
}

void memtable_update_label_postings(MemtableContents& contents, uint32_t label_id, uint64_t id,
                                    bool present, uint64_t seq) {
  // As write_keyed_slot, looking at the state it replaces on the way.
  auto [it, inserted] = contents.node_label_postings[label_id].try_emplace(id, present, seq);
  const bool was_present = !inserted && it->second.current();
  SlotWrite write = SlotWrite::Created;
  if (!inserted) {
    if (it->second.seq() == seq) {
      it->second.write(present, seq);
      write = SlotWrite::SameSequence;
    } else {
      // The same membership again (a node's next version keeping the label) reads exactly as the
      // current state at every snapshot: it stores nothing, and is counted as the state a new
      // sequence stores.
      if (was_present != present) it->second.write(present, seq);
      write = SlotWrite::NewSequence;
    }
  }
  contents.add_bytes(posting_write_bytes(write));
  MemtableContents::LabelPostingTally& tally = contents.node_label_tallies[label_id];
  if (present != was_present) tally.present = present ? tally.present + 1 : tally.present - 1;
  tally.newest_seq = std::max(tally.newest_seq, seq);
}

void memtable_set_node_time_posting(MemtableContents& contents, const NodeTimeKey& key,
                                    bool present, uint64_t seq) {
  contents.add_bytes(write_node_time_posting(contents.node_label_times, key, present, seq));
}

void memtable_update_edge_triple_index(MemtableContents& contents, const EdgeTriple& triple,
                                       std::optional<uint64_t> edge_id, uint64_t seq) {
  switch (write_keyed_slot(contents.edge_triples, triple, edge_id, seq)) {
    case SlotWrite::Created: contents.add_bytes(kTripleBytes); break;
    case SlotWrite::NewSequence: contents.add_bytes(kKeyOrTripleStateBytes); break;
    case SlotWrite::SameSequence: break;
  }
}

void memtable_update_adjacency(MemtableContents& contents, AdjacencyTable& table, uint64_t node_id,
                               uint64_t edge_id, std::optional<AdjacencyEntry> entry, uint64_t seq) {
  write_adjacency(contents, table[node_id], adjacency_blocks(contents, table, node_id), edge_id, std::move(entry),
                  seq);
}

void memtable_set_edge_label_order(MemtableContents& contents, uint32_t label_id, uint64_t edge_id,
                                   bool present, uint64_t seq) {
  const SlotWrite write =
      write_ordered_slot(contents.edge_label_order, EdgeLabelKey{label_id, edge_id}, present, seq);
  if (write == SlotWrite::Created) ++contents.edge_label_key_counts[label_id];
  contents.add_bytes(kEdgeLabelTables * posting_write_bytes(write));
}

void memtable_set_edge_id_order(MemtableContents& contents, uint64_t edge_id, bool present,
                                uint64_t seq) {
  contents.add_bytes(posting_write_bytes(write_ordered_slot(contents.edge_id_order, edge_id, present, seq)));
}

}  // namespace quarvelle
