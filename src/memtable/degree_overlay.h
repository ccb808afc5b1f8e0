// Per-node degree counters of memtable writes. Every applied or replayed edge write turns into
// counter deltas for its endpoints; a request's deltas are merged into the memtable's overlay, a
// sharded copy-on-write map that published read views share without locks: a merge copies only
// the groups and shards it touches and shares every other one with the version it came from.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <absl/container/flat_hash_map.h>

#include "core/degree_counters.h"
#include "memtable/memtable_read.h"
#include "util/large_block_alloc.h"
#include "util/task_runner.h"
#include "wal/wal_op.h"

namespace quarvelle {

// The state of an edge just before an operation of the write changes it; absent when the edge
// does not exist or is deleted.
using PriorEdgeState = std::optional<EdgeReplaceInfo>;

// One request's (or one replayed generation's) deltas; never holds an all-zero entry. A large
// write's map is megabytes that the next write frees: from a quarter of a large block up it
// reuses kept pages, where fresh ones fault one by one.
using DegreeDeltaMap =
    absl::flat_hash_map<uint64_t, DegreeCounters, absl::Hash<uint64_t>, std::equal_to<uint64_t>,
                        LargeBlockAllocator<std::pair<const uint64_t, DegreeCounters>,
                                            kLargeBlockBytes / 4>>;

class DegreeOverlay {
 public:
  static constexpr size_t kGroups = 8;
  static constexpr size_t kShardsPerGroup = 128;
  using Shard = absl::flat_hash_map<uint64_t, DegreeCounters>;
  using Group = std::array<std::shared_ptr<const Shard>, kShardsPerGroup>;

  static size_t group_of(uint64_t node_id) { return (node_id >> 7) & 7; }
  static size_t shard_of(uint64_t node_id) { return node_id & 127; }

  // The node's counters, or null when they are all zero.
  const DegreeCounters* find(uint64_t node_id) const;
  // The entries of all shards, kept as the deltas are added: a batch read asks it to leave an
  // empty overlay out, and walking the 1024 shards of a cold one costs as much as a small read.
  size_t entry_count() const { return entries; }

  std::array<std::shared_ptr<const Group>, kGroups> groups;
  // What entry_count answers; every version-building function below keeps it.
  size_t entries = 0;
};

// 8 groups of 128 empty shards. With `sized_like`, each shard starts with room for the entries
// its namesake there holds: the memtable that follows a frozen one is written much as it was,
// and a shard grown from empty rehashes at every doubling, each time into fresh heap that the
// pool threads map and fault in under the process's memory-map lock. Only the room differs:
// the entries, and every answer, are those of an overlay grown from empty.
std::shared_ptr<const DegreeOverlay> new_degree_overlay(const DegreeOverlay* sized_like = nullptr);

// A new version of `base` with the deltas added; an empty map gives `base` itself back.
std::shared_ptr<const DegreeOverlay> merge_degree_deltas(
    const std::shared_ptr<const DegreeOverlay>& base, const DegreeDeltaMap& deltas);

// Makes each write's new overlay version. A version is never changed once it may be seen:
// copying every shard a write touches would, with endpoints spread over the whole graph, copy
// the whole overlay per write. So the version before the current one is recycled instead, once
// no read view holds it any more: it catches up on the one write's deltas it lacks, takes the
// new ones, and becomes the next version. A write then costs its own deltas twice; a version
// still held by a reader (or a current version this object did not make) falls back to copying.
class DegreeOverlayVersions {
 public:
  // With `beside`, a large write adds its deltas group by group, each group in a task of its
  // own: every shard receives the same entries in the same order as without.
  std::shared_ptr<const DegreeOverlay> next(const std::shared_ptr<const DegreeOverlay>& current,
                                            DegreeDeltaMap deltas,
                                            const TaskRunner* beside = nullptr);

 private:
  // The version before `spare_behind_`, which it lacks only `pending_` to equal. A weak
  // reference, so that a version replaced without this object (a memtable freeze starts a new
  // overlay) is never mistaken for a later one that happens to reuse its memory.
  std::shared_ptr<DegreeOverlay> spare_;
  std::weak_ptr<const DegreeOverlay> spare_behind_;
  DegreeDeltaMap pending_;
};

// Adds the counters to the node's entry, dropping the entry when it sums to zero.
void add_node_degree_delta(DegreeDeltaMap& deltas, uint64_t node_id, const DegreeCounters& counters);
// Adds the negated contribution of a present prior state.
void subtract_prior_edge_degrees(DegreeDeltaMap& deltas, const EdgeReplaceInfo& prior);
// An edge going from `prior` to `after` (absent: the edge does not exist or is deleted): the
// prior state's contribution taken away, the new one's added.
void degree_delta_for_edge_change(const PriorEdgeState& prior, const PriorEdgeState& after,
                                  DegreeDeltaMap& deltas);
// Edge upserts and deletes as such changes. Every other op leaves the map unchanged.
void degree_delta_for_edge_op(const WalOp& op, const PriorEdgeState& prior, DegreeDeltaMap& deltas);

// The state an edge is in after an upsert of `edge`.
EdgeReplaceInfo edge_state_after_upsert(const EdgeRecord& edge);

}  // namespace quarvelle
