// The edge candidate probes of one memtable at a snapshot, for the edge query planner and its
// candidate collection: the edges joining two nodes under a label, the equality postings of an
// edge index, how many label postings a label has, a cheap bound on a node's adjacency, the
// resumable one-id steps of the label and id streams, and a visit of the visible live edges.
// Each call takes the memtable's read lock for its own length and never fails; which of these
// ids a newer source shadows is the caller's business.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "memtable/memtable.h"
#include "memtable/memtable_index_probe.h"

namespace quarvelle {

// The edges whose outgoing adjacency entry visible at the snapshot goes from `from` to `to` under
// the label, ascending; several edges may share the triple.
std::vector<uint64_t> memtable_adjacent_edge_ids(const Memtable& memtable, uint64_t from,
                                                 uint64_t to, uint32_t label_id, uint64_t snapshot);

// The ids posted under (index id, value hash) of an edge equality index at the snapshot,
// ascending, at most `limit` (which ones past the limit is arbitrary; callers verify).
inline std::vector<uint64_t> memtable_edge_index_lookup(const Memtable& memtable, uint64_t index_id,
                                                        uint64_t value_hash, uint64_t snapshot,
                                                        uint64_t limit) {
  return memtable_equality_hash_lookup(memtable, index_id, value_hash, snapshot, limit);
}

// A count of postings, or (exact false) a bound on it.
struct PostingBound {
  uint64_t count = 0;
  bool exact = true;
  bool operator==(const PostingBound&) const = default;
};
using AdjacencyBound = PostingBound;

// Up to this many postings of a label are counted one by one.
inline constexpr uint64_t kExactEdgeLabelCountLimit = 4096;

// The label's edge postings present at the snapshot, counted exactly for a label with at most
// kExactEdgeLabelCountLimit postings ever written to the memtable; for a larger one, that number
// of postings as a bound: a planner estimate must not walk the whole memtable on every query.
PostingBound memtable_edge_label_posting_count(const Memtable& memtable, uint32_t label_id,
                                               uint64_t snapshot);

// A bound on the node's edges in one direction: (0, exact) for an empty label filter or a node
// deleted at the snapshot; otherwise every edge id the node's list ever held, without looking at
// states, snapshots or labels, exact only when that is 0.
// `labels`: absent for every label; given but empty for none.
AdjacencyBound memtable_out_adjacency_bound(const Memtable& memtable, uint64_t node_id,
                                            std::optional<std::span<const uint32_t>> labels,
                                            uint64_t snapshot);
AdjacencyBound memtable_in_adjacency_bound(const Memtable& memtable, uint64_t node_id,
                                           std::optional<std::span<const uint32_t>> labels,
                                           uint64_t snapshot);
// The bounds of `nodes` in one direction added up (saturating), under one hold of the lock:
// exact only when every one is. Callers keep `nodes` to a batch.
AdjacencyBound memtable_adjacency_bound_sum(const Memtable& memtable, std::span<const uint64_t> nodes,
                                            bool outgoing, std::optional<std::span<const uint32_t>> labels,
                                            uint64_t snapshot);

// One step of a resumable stream: the first id after `cursor` (from the start when absent) whose
// posting is present at the snapshot; none at the end. The label's edges, or every live edge.
std::optional<uint64_t> memtable_next_edge_label_id(const Memtable& memtable, uint32_t label_id,
                                                    std::optional<uint64_t> cursor,
                                                    uint64_t snapshot);
std::optional<uint64_t> memtable_next_edge_id(const Memtable& memtable,
                                              std::optional<uint64_t> cursor, uint64_t snapshot);

// Calls visit(record) for each edge whose version visible at the snapshot is live, in table
// order, under one read lock, until visit returns false; returns false when it stopped early.
// `visit` must not take this memtable's lock.
template <typename Visit>
bool memtable_visit_visible_edges(const Memtable& memtable, uint64_t snapshot, Visit&& visit) {
  std::shared_lock guard(memtable.lock());
  bool go = true;
  memtable.contents().edges.for_each([&](uint64_t, const EdgeSlot& slot) {
    if (!go) return;
    const EdgeVersion* version = slot.visible_at(snapshot);
    const EdgeRecord* record = version == nullptr ? nullptr : std::get_if<EdgeRecord>(version);
    if (record != nullptr) go = visit(*record);
  });
  return go;
}

}  // namespace quarvelle
