/*
 * Read-only lookups over a memtable's adjacency lists and ordered edge postings. The adjacency
 * bounds, for one node or a batch, run through adjacency_bound, which adds up list sizes; the two
 * stream steps run through next_present, which searches an ordered table afresh from a cursor key.
 * No iterator outlives the lock, so a stream can go on after writes have changed the tables in
 * between.
 */
#include "memtable/memtable_edge_probes.h"

#include <algorithm>
#include <limits>
#include <shared_mutex>

namespace quarvelle {

namespace {

// How many nodes ahead adjacency_bound starts loading a node's bucket.
constexpr size_t kBoundPrefetchAhead = 8;

// The member pointer picks the direction and is applied to the contents once the lock is held. The
// label filter matters only when it is given and empty: a filter of three labels gets the same
// bound as no filter, since the entries are not opened.
AdjacencyBound adjacency_bound(const Memtable& memtable, const AdjacencyTable MemtableContents::*table,
                               std::span<const uint64_t> nodes, std::optional<std::span<const uint32_t>> labels,
                               uint64_t snapshot) {
  AdjacencyBound sum;
  if ((labels && labels->empty()) || nodes.empty()) return sum;
  std::shared_lock guard(memtable.lock());
  const MemtableContents& contents = memtable.contents();
  const AdjacencyTable& lists = contents.*table;
  // A batch of nodes spread over a large table misses the cache on nearly every lookup, and a
  // lookup waits for its own miss: the buckets a few nodes ahead start loading first. An empty
  // tombstone table (the rule) is not asked at all.
  const bool any_tombstones = !contents.node_tombstones.empty();
  for (size_t i = 0; i < nodes.size(); ++i) {
    // With 10 nodes, the passes for the first two load the buckets of the ninth and tenth; a batch
    // of eight or fewer loads none ahead.
    if (i + kBoundPrefetchAhead < nodes.size()) {
      prefetch_bucket(lists, nodes[i + kBoundPrefetchAhead]);
      if (any_tombstones) prefetch_bucket(contents.node_tombstones, nodes[i + kBoundPrefetchAhead]);
    }
    const uint64_t node_id = nodes[i];
    // A deleted node adds nothing and leaves the sum exact, even if its list still has entries.
    if (any_tombstones && tombstone_deleted_at(contents.node_tombstones, node_id, snapshot)) continue;
    const auto it = lists.find(node_id);
    if (it == lists.end()) continue;
    const uint64_t n = it->second.size();
    // Subtracting from the maximum keeps the test itself from wrapping: with the sum 1 below the
    // maximum, a list of 3 sets the sum to the maximum.
    sum.count = n > std::numeric_limits<uint64_t>::max() - sum.count ? std::numeric_limits<uint64_t>::max()
                                                                     : sum.count + n;
    if (n != 0) sum.exact = false;
  }
  return sum;
}

// The first key of `order` after `from` (exclusive, or from `start` inclusive when absent) and
// within `same`, whose posting is present at the snapshot.
template <typename Order, typename Key, typename Same>
std::optional<Key> next_present(const Order& order, const Key& start, const std::optional<Key>& from,
                                Same same, uint64_t snapshot) {
  // A key outside `same` ends the walk instead of being skipped, so the keys it accepts must lie
  // next to each other in the order.
  for (auto it = from ? order.upper_bound(*from) : order.lower_bound(start);
       it != order.end() && same(it->first); ++it) {
    if (posting_present_at(it->second, snapshot)) return it->first;
  }
  return std::nullopt;
}

}  // namespace

std::vector<uint64_t> memtable_adjacent_edge_ids(const Memtable& memtable, uint64_t from,
                                                 uint64_t to, uint32_t label_id, uint64_t snapshot) {
  std::vector<uint64_t> ids;
  std::shared_lock guard(memtable.lock());
  const auto& out = memtable.contents().out_adjacency;
  const auto it = out.find(from);
  if (it == out.end()) return ids;
  // The list is in ascending edge id order, so the answer needs no sort.
  it->second.for_each([&](uint64_t edge_id, const AdjacencySlot& slot) {
    const std::optional<AdjacencyEntry>* state = slot.visible_at(snapshot);
    // A null state means nothing is visible at the snapshot; a state without a value means the
    // list has no such edge there. Both are passed over.
    if (state != nullptr && state->has_value() && (*state)->neighbor_id == to &&
        (*state)->label == label_id) {
      ids.push_back(edge_id);
    }
  });
  return ids;
}

PostingBound memtable_edge_label_posting_count(const Memtable& memtable, uint32_t label_id,
                                               uint64_t snapshot) {
  std::shared_lock guard(memtable.lock());
  const auto& written = memtable.contents().edge_label_key_counts;
  const auto found = written.find(label_id);
  if (found == written.end()) return {0, true};
  // With the limit at 4096, a label with 5000 postings written returns {5000, false} even if only
  // 10 are present; one with 4096 is walked.
  if (found->second > kExactEdgeLabelCountLimit) return {found->second, false};
  uint64_t count = 0;
  const auto& order = memtable.contents().edge_label_order;
  for (auto it = order.lower_bound(EdgeLabelKey{label_id, 0});
       it != order.end() && it->first.label_id == label_id; ++it) {
    if (posting_present_at(it->second, snapshot)) ++count;
  }
  return {count, true};
}

AdjacencyBound memtable_out_adjacency_bound(const Memtable& memtable, uint64_t node_id,
                                            std::optional<std::span<const uint32_t>> labels,
                                            uint64_t snapshot) {
  return adjacency_bound(memtable, &MemtableContents::out_adjacency, std::span(&node_id, 1), labels, snapshot);
}

AdjacencyBound memtable_in_adjacency_bound(const Memtable& memtable, uint64_t node_id,
                                           std::optional<std::span<const uint32_t>> labels,
                                           uint64_t snapshot) {
  return adjacency_bound(memtable, &MemtableContents::in_adjacency, std::span(&node_id, 1), labels, snapshot);
}

AdjacencyBound memtable_adjacency_bound_sum(const Memtable& memtable, std::span<const uint64_t> nodes,
                                            bool outgoing, std::optional<std::span<const uint32_t>> labels,
                                            uint64_t snapshot) {
  return adjacency_bound(memtable, outgoing ? &MemtableContents::out_adjacency : &MemtableContents::in_adjacency,
                         nodes, labels, snapshot);
}

std::optional<uint64_t> memtable_next_edge_label_id(const Memtable& memtable, uint32_t label_id,
                                                    std::optional<uint64_t> cursor,
                                                    uint64_t snapshot) {
  std::shared_lock guard(memtable.lock());
  std::optional<EdgeLabelKey> from;
  // The cursor is a position, not a lookup, so its edge need not be posted any longer: after edge
  // 7 the search starts at the first key above {label_id, 7}.
  if (cursor) from = EdgeLabelKey{label_id, *cursor};
  const auto key = next_present(
      memtable.contents().edge_label_order, EdgeLabelKey{label_id, 0}, from,
      [&](const EdgeLabelKey& k) { return k.label_id == label_id; }, snapshot);
  if (!key) return std::nullopt;
  return key->edge_id;
}

std::optional<uint64_t> memtable_next_edge_id(const Memtable& memtable,
                                              std::optional<uint64_t> cursor, uint64_t snapshot) {
  std::shared_lock guard(memtable.lock());
  // Without a cursor the search includes id 0; a cursor of 0 starts after it.
  return next_present(
      memtable.contents().edge_id_order, uint64_t{0}, cursor, [](uint64_t) { return true; },
      snapshot);
}

}  // namespace quarvelle
