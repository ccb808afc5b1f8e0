// Read-side accessors over a memtable's adjacency lists, and the tombstone readers that turn a
// memtable's deletions into id sets. None of them applies the validity window, prune policies or
// deletions recorded in other sources: their callers do.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "memtable/memtable.h"

namespace quarvelle {

enum class Direction : uint8_t { Outgoing, Incoming, Both };

// One incident edge as readers see it: `node_id` is the neighbour.
struct NeighborEntry {
  uint64_t node_id = 0;
  uint64_t edge_id = 0;
  int64_t valid_from = 0;
  int64_t valid_to = 0;
  uint32_t label = 0;
  float weight = 0.0f;

  bool valid_at(int64_t epoch_ms) const { return valid_from <= epoch_ms && epoch_ms < valid_to; }
  bool operator==(const NeighborEntry&) const = default;
};

enum class EdgeState : uint8_t { Live, Deleted, Absent };

// No filter passes every label; a given list passes its members; a given but empty list passes
// nothing.
using EdgeLabelFilter = std::optional<std::span<const uint32_t>>;

inline bool edge_label_passes(const EdgeLabelFilter& filter, uint32_t label) {
  if (!filter) return true;
  for (const uint32_t l : *filter) {
    if (l == label) return true;
  }
  return false;
}

// Every visible entry of the node's list in the direction (both: every outgoing entry, then the
// incoming ones), in no particular order within a list. Entries whose neighbour is deleted in
// this memtable are dropped, a self-loop is reported once, and a node deleted here has none.
std::vector<NeighborEntry> memtable_adjacency_entries(const Memtable& memtable, uint64_t node_id,
                                                      Direction direction,
                                                      const EdgeLabelFilter& filter,
                                                      uint64_t snapshot);
// The same into `out`, replacing what it held, so that a walk over many nodes reuses one buffer.
void memtable_adjacency_entries_into(const Memtable& memtable, uint64_t node_id,
                                     Direction direction, const EdgeLabelFilter& filter,
                                     uint64_t snapshot, std::vector<NeighborEntry>& out);

// memtable_adjacency_entries_into for each of `nodes` in turn, under one hold of the read lock,
// with the loads of the nodes ahead started early: the entries of nodes[i] end at ends[i] in
// `out` (and begin where those of nodes[i - 1] end). Both buffers are replaced.
void memtable_adjacency_entries_of_each(const Memtable& memtable, std::span<const uint64_t> nodes,
                                        Direction direction, const EdgeLabelFilter& filter,
                                        uint64_t snapshot, std::vector<NeighborEntry>& out,
                                        std::vector<size_t>& ends);

// The smallest visible edge id of the node's list greater than `after` (or the smallest when no
// cursor is given) that passes the filter and whose neighbour is not deleted here.
std::optional<uint64_t> memtable_next_outgoing_edge_id(const Memtable& memtable, uint64_t node_id,
                                                       const EdgeLabelFilter& filter,
                                                       uint64_t snapshot,
                                                       std::optional<uint64_t> after);
std::optional<uint64_t> memtable_next_incoming_edge_id(const Memtable& memtable, uint64_t node_id,
                                                       const EdgeLabelFilter& filter,
                                                       uint64_t snapshot,
                                                       std::optional<uint64_t> after);
// The same over the tables; the caller holds the read lock (cursor merges take it per call).
std::optional<uint64_t> memtable_next_adjacent_edge_id(const MemtableContents& contents,
                                                       uint64_t node_id, bool outgoing,
                                                       const EdgeLabelFilter& filter,
                                                       uint64_t snapshot,
                                                       std::optional<uint64_t> after);

// Live or Deleted from the visible version; with no visible version, Deleted when the visible
// tombstone says so, else Absent.
EdgeState memtable_edge_state_at(const Memtable& memtable, uint64_t edge_id, uint64_t snapshot);

// Ids whose tombstone state visible at the snapshot says deleted.
absl::flat_hash_set<uint64_t> memtable_deleted_node_ids_at(const Memtable& memtable, uint64_t snapshot);
absl::flat_hash_set<uint64_t> memtable_deleted_edge_ids_at(const Memtable& memtable, uint64_t snapshot);

}  // namespace quarvelle
