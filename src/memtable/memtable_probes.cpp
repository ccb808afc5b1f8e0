/*
 * Answers counting, listing and key questions by walking the memtable's slot tables and ordered or
 * hashed postings while its lock is held shared. A slot or posting keeps several versions; the
 * snapshot picks one, and where nothing is visible, or a deletion is, the entry is passed over.
 * The functions without a snapshot read a slot's current version instead. The four field counts
 * share count_live_edges and differ in the field they pick. Key lookups get a pointer into the
 * memtable, so what they return is copied out before the lock goes.
 */
#include "memtable/memtable_probes.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <shared_mutex>
#include <variant>

#include "memtable/memtable_read.h"

namespace quarvelle {

namespace {

// Counts the edges live at the snapshot, of the label when given, whose `field` passes `keep`.
template <typename Field, typename Keep>
uint64_t count_live_edges(const Memtable& memtable, uint64_t snapshot,
                          std::optional<uint32_t> label_id, Field field, Keep keep) {
  std::shared_lock guard(memtable.lock());
  uint64_t count = 0;
  memtable.contents().edges.for_each([&](uint64_t, const EdgeSlot& slot) {
    // A null version means the slot shows nothing at this snapshot; a version holding a deletion
    // turns into a null record through get_if. The next line skips both cases alike.
    const EdgeVersion* version = slot.visible_at(snapshot);
    const EdgeRecord* record = version == nullptr ? nullptr : std::get_if<EdgeRecord>(version);
    // The null test has to come first, since the label test reads the record. Without a label,
    // records of any label go on to `keep`.
    if (record == nullptr || (label_id && record->label_id != *label_id)) return;
    // The count stays at its maximum instead of wrapping round to 0.
    if (keep(field(*record)) && count != std::numeric_limits<uint64_t>::max()) ++count;
  });
  return count;
}

}  // namespace

std::vector<uint64_t> memtable_timestamp_range_scan(const Memtable& memtable, uint32_t label_id,
                                                    int64_t from_ms, int64_t to_ms,
                                                    uint64_t snapshot) {
  std::vector<uint64_t> ids;
  // Without this return, the lower bound of a reversed window could lie past `end`, and the loop,
  // which stops on meeting `end`, would run off the map.
  if (to_ms < from_ms) return ids;
  {
    // The inner scope releases the lock before the sort, which touches the local list alone.
    std::shared_lock guard(memtable.lock());
    const auto& times = memtable.contents().node_label_times;
    // The largest node id puts the bound after the last posting at to_ms, and id 0 below starts at
    // the first one at from_ms. For label 3 and 100 to 200 the walk covers {3, 100, 0} up to {3,
    // 200, max}, so both ends count.
    const auto end = times.upper_bound(
        NodeTimeKey{label_id, to_ms, std::numeric_limits<uint64_t>::max()});
    for (auto it = times.lower_bound(NodeTimeKey{label_id, from_ms, 0}); it != end; ++it) {
      if (posting_present_at(it->second, snapshot)) ids.push_back(it->first.node_id);
    }
  }
  // One posting per node is present at a snapshot, so the ids are distinct; the sort puts them in
  // id order (the index walks them by time).
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::vector<uint64_t> memtable_edge_ids_by_label(const Memtable& memtable, uint32_t label_id,
                                                 uint64_t snapshot) {
  std::shared_lock guard(memtable.lock());
  std::vector<uint64_t> ids;
  const auto& order = memtable.contents().edge_label_order;
  // Keys run by label and then edge id, so the walk starts at the label's smallest id, stops at
  // the next label and yields ascending ids without a sort.
  for (auto it = order.lower_bound(EdgeLabelKey{label_id, 0});
       it != order.end() && it->first.label_id == label_id; ++it) {
    if (posting_present_at(it->second, snapshot)) ids.push_back(it->first.edge_id);
  }
  return ids;
}

uint64_t memtable_visible_node_count(const Memtable& memtable, uint64_t snapshot) {
  std::shared_lock guard(memtable.lock());
  uint64_t count = 0;
  memtable.contents().nodes.for_each([&](uint64_t, const NodeSlot& slot) {
    const NodeVersion* version = slot.visible_at(snapshot);
    if (version != nullptr && std::holds_alternative<NodeRecord>(*version)) ++count;
  });
  return count;
}

// Takes the label's tally when the snapshot is at or past its newest change, and tests the
// postings one by one otherwise. With newest_seq 40, a snapshot of 50 returns `present` at once,
// while 30 has to walk, because the tally may include changes it must not see.
uint64_t memtable_label_posting_count(const Memtable& memtable, uint32_t label_id,
                                      uint64_t snapshot) {
  std::shared_lock guard(memtable.lock());
  const MemtableContents& contents = memtable.contents();
  const auto tally = contents.node_label_tallies.find(label_id);
  if (tally == contents.node_label_tallies.end()) return 0;
  // Every posting's newest state is the one the snapshot sees.
  if (snapshot >= tally->second.newest_seq) return tally->second.present;
  const auto& postings = contents.node_label_postings;
  const auto it = postings.find(label_id);
  if (it == postings.end()) return 0;
  uint64_t count = 0;
  for (const auto& [id, posting] : it->second) count += posting_present_at(posting, snapshot) ? 1 : 0;
  return count;
}

std::optional<uint64_t> memtable_lookup_node_key_at(const Memtable& memtable, uint32_t label_id,
                                                    std::string_view key, uint64_t snapshot) {
  std::shared_lock guard(memtable.lock());
  const NodeRecord* record = memtable_keyed_node(memtable.contents(), label_id, key, snapshot, true);
  // The pair outlives a relabel or a key change of its node: the record decides.
  if (record == nullptr || !record->labels.contains(label_id) || record->key != key) {
    return std::nullopt;
  }
  return record->id;
}

std::optional<NodeRecord> memtable_lookup_node_key_head(const Memtable& memtable, uint32_t label_id,
                                                        std::string_view key, uint64_t snapshot) {
  std::shared_lock guard(memtable.lock());
  // Passing false fetches the slot without its out-of-slot memory, which the head does not need.
  // The label and key are not compared again here, unlike in memtable_lookup_node_key_at.
  const NodeRecord* record = memtable_keyed_node(memtable.contents(), label_id, key, snapshot, false);
  if (record == nullptr) return std::nullopt;
  return node_record_head(*record);
}

void memtable_node_key_heads(const Memtable& memtable, std::span<const PositionedKey> probes,
                             uint64_t snapshot, std::span<std::optional<NodeKeyHead>> heads,
                             std::vector<PositionedKey>& unanswered) {
  // While probe 0 is answered, the bucket of probe 8 is already loading; the last eight probes
  // have nothing further to request.
  constexpr size_t kAhead = 8;
  std::shared_lock guard(memtable.lock());
  const MemtableContents& contents = memtable.contents();
  // A batch names few labels: the last label's key map is kept at hand.
  uint32_t label_at_hand = 0;
  const StringKeyMap<KeySlot>* keys_at_hand = nullptr;
  const auto keys_of = [&](uint32_t label) -> const StringKeyMap<KeySlot>* {
    // The null pointer, not label 0, marks that no map is at hand, so a label without keys is
    // searched for again on each call. Look-ahead shares this cache: if label 5 ends at probe 99
    // and label 6 starts at 100, probes 92 to 99 switch maps back and forth.
    if (keys_at_hand == nullptr || label != label_at_hand) {
      const auto it = contents.node_keys.find(label);
      label_at_hand = label;
      keys_at_hand = it == contents.node_keys.end() ? nullptr : &it->second;
      if (keys_at_hand == nullptr) return nullptr;
    }
    return keys_at_hand;
  };
  for (size_t i = 0; i < probes.size(); ++i) {
    if (i + kAhead < probes.size()) {
      const PositionedKey& ahead = probes[i + kAhead];
      if (const auto* keys = keys_of(ahead.label_id)) prefetch_bucket(*keys, ahead.key);
    }
    const PositionedKey& probe = probes[i];
    const NodeRecord* record = nullptr;
    if (const auto* keys = keys_of(probe.label_id)) {
      if (const auto it = keys->find(probe.key); it != keys->end()) {
        const SlotRef* holder = it->second.visible_at(snapshot);
        if (holder != nullptr && holder->refers()) {
          // The reference leads straight to the node's slot, without a lookup by id. That slot may
          // still show a deletion, which leaves the record null.
          const NodeVersion* version = contents.nodes.at(*holder).visible_at(snapshot);
          if (version != nullptr) record = std::get_if<NodeRecord>(version);
        }
      }
    }
    if (record == nullptr) {
      unanswered.push_back(probe);
    } else {
      // The position indexes `heads` directly and has to lie inside it. A pair that occurs twice
      // is looked up twice and fills both positions.
      heads[probe.position].emplace(NodeKeyHead{record->id, record->created_at, record->labels});
    }
  }
}

uint64_t memtable_live_edge_count(const Memtable& memtable) {
  std::shared_lock guard(memtable.lock());
  uint64_t count = 0;
  memtable.contents().edges.for_each([&](uint64_t, const EdgeSlot& slot) {
    if (std::holds_alternative<EdgeRecord>(slot.current())) ++count;
  });
  return count;
}

bool memtable_has_live_edge(const Memtable& memtable) {
  std::shared_lock guard(memtable.lock());
  return memtable.contents().edges.any_slot(
      [](const EdgeSlot& slot) { return std::holds_alternative<EdgeRecord>(slot.current()); });
}

// The first lambda picks the field and the second tests it. With a lower end of 10 inclusive and
// an upper end of 20 exclusive, 10 is counted and 20 is not.
uint64_t memtable_count_edges_by_updated_at(const Memtable& memtable, uint64_t snapshot,
                                            std::optional<uint32_t> label_id,
                                            const EdgeFieldRange<int64_t>& range) {
  return count_live_edges(
      memtable, snapshot, label_id, [](const EdgeRecord& e) { return e.updated_at; },
      [&](int64_t v) { return range.contains(v); });
}

uint64_t memtable_count_edges_by_valid_from(const Memtable& memtable, uint64_t snapshot,
                                            std::optional<uint32_t> label_id,
                                            const EdgeFieldRange<int64_t>& range) {
  return count_live_edges(
      memtable, snapshot, label_id, [](const EdgeRecord& e) { return e.valid_from; },
      [&](int64_t v) { return range.contains(v); });
}

uint64_t memtable_count_edges_by_valid_to(const Memtable& memtable, uint64_t snapshot,
                                          std::optional<uint32_t> label_id,
                                          const EdgeFieldRange<int64_t>& range) {
  return count_live_edges(
      memtable, snapshot, label_id, [](const EdgeRecord& e) { return e.valid_to; },
      [&](int64_t v) { return range.contains(v); });
}

uint64_t memtable_count_edges_by_weight(const Memtable& memtable, uint64_t snapshot,
                                        std::optional<uint32_t> label_id,
                                        const EdgeFieldRange<float>& range) {
  // A range with no ends accepts whatever it is given, NaN included, so NaN has to be ruled out
  // before the range is asked.
  return count_live_edges(
      memtable, snapshot, label_id, [](const EdgeRecord& e) { return e.weight; },
      [&](float v) { return !std::isnan(v) && range.contains(v); });
}

}  // namespace quarvelle
