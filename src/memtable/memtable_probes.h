// Questions a memtable answers besides its declared indexes, for scans and for planning: the
// nodes of a label updated inside a time window, the edges of a label, how many nodes carry a
// label or are visible at all, which node holds a (label, key) pair, and how many edges are live
// or have a time or weight inside a range. All at a snapshot except the live edge count, which
// reads the newest versions. Each takes the memtable's read lock for one walk and never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "memtable/memtable.h"

namespace quarvelle {

// The ids of the label's nodes whose time posting for an `updated_at` in [from_ms, to_ms] (both
// inclusive) is present at the snapshot, ascending, each once. to_ms < from_ms reads nothing.
std::vector<uint64_t> memtable_timestamp_range_scan(const Memtable& memtable, uint32_t label_id,
                                                    int64_t from_ms, int64_t to_ms,
                                                    uint64_t snapshot);

// The ids of the edges whose label posting is present at the snapshot, ascending.
std::vector<uint64_t> memtable_edge_ids_by_label(const Memtable& memtable, uint32_t label_id,
                                                 uint64_t snapshot);

// Node slots whose version visible at the snapshot is live.
uint64_t memtable_visible_node_count(const Memtable& memtable, uint64_t snapshot);
// Postings of the label present at the snapshot; 0 for a label the memtable never saw.
uint64_t memtable_label_posting_count(const Memtable& memtable, uint32_t label_id,
                                      uint64_t snapshot);

// The node holding (label, key) at the snapshot, when its visible version is live and still
// carries the label and that key: a key slot left behind by a deletion or relabel answers nothing.
std::optional<uint64_t> memtable_lookup_node_key_at(const Memtable& memtable, uint32_t label_id,
                                                    std::string_view key, uint64_t snapshot);

// As memtable_lookup_node_key (the key index trusted), for a writer placing the node's next
// version: the record without its properties and vectors.
std::optional<NodeRecord> memtable_lookup_node_key_head(const Memtable& memtable, uint32_t label_id,
                                                        std::string_view key, uint64_t snapshot);

// What a writer placing a node's next version reads of the live node a key pair names.
struct NodeKeyHead {
  uint64_t id = 0;
  int64_t created_at = 0;
  NodeLabelSet labels;

  bool operator==(const NodeKeyHead&) const = default;
};

// One (label, key) pair of a batch, with the position its answer goes to.
struct PositionedKey {
  uint64_t position = 0;
  uint32_t label_id = 0;
  std::string_view key;  // borrowed from the caller for the call
};

// memtable_lookup_node_key_head for a whole batch under one read lock: every pair naming a live
// node at the snapshot gets heads[position]; the others are appended to `unanswered`, in input
// order. The next probes' buckets load while one is read.
void memtable_node_key_heads(const Memtable& memtable, std::span<const PositionedKey> probes,
                             uint64_t snapshot, std::span<std::optional<NodeKeyHead>> heads,
                             std::vector<PositionedKey>& unanswered);

// Edge slots whose newest version is live, whatever the snapshot.
uint64_t memtable_live_edge_count(const Memtable& memtable);
// Whether there is one: the same test, stopping at the first live edge.
bool memtable_has_live_edge(const Memtable& memtable);

// An optional lower and upper end, each with its inclusive flag; an absent end does not restrict.
template <typename T>
struct EdgeFieldRange {
  std::optional<T> lower;
  bool lower_inclusive = true;
  std::optional<T> upper;
  bool upper_inclusive = true;

  bool contains(T v) const {
    if (lower && !(lower_inclusive ? v >= *lower : v > *lower)) return false;
    if (upper && !(upper_inclusive ? v <= *upper : v < *upper)) return false;
    return true;
  }
};

// The edges live at the snapshot, of the label when one is given, whose field lies in the range.
// A NaN weight is never counted, even with no ends.
uint64_t memtable_count_edges_by_updated_at(const Memtable& memtable, uint64_t snapshot,
                                            std::optional<uint32_t> label_id,
                                            const EdgeFieldRange<int64_t>& range);
uint64_t memtable_count_edges_by_valid_from(const Memtable& memtable, uint64_t snapshot,
                                            std::optional<uint32_t> label_id,
                                            const EdgeFieldRange<int64_t>& range);
uint64_t memtable_count_edges_by_valid_to(const Memtable& memtable, uint64_t snapshot,
                                          std::optional<uint32_t> label_id,
                                          const EdgeFieldRange<int64_t>& range);
uint64_t memtable_count_edges_by_weight(const Memtable& memtable, uint64_t snapshot,
                                        std::optional<uint32_t> label_id,
                                        const EdgeFieldRange<float>& range);

}  // namespace quarvelle
