// The smallest reads of a view: one node or edge record by id, the per-scan tombstone cache that
// adjacency scans of older sources use, the cached visibility test of neighbour nodes, and the
// prune test of one record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "access/segment_steps.h"
#include "core/records.h"
#include "read/prune_cutoff.h"
#include "read/source_list.h"

namespace quarvelle {

// The newest visible record; none when the id is deleted or unknown. Asks each source at most
// once and stops at the first that knows the id.
std::optional<NodeRecord> get_node_record_at(const SourceList& list, uint64_t node_id);
std::optional<EdgeRecord> get_edge_record(const SourceList& list, uint64_t edge_id);

// Whether an id is tombstoned in any source of a view, whatever source a scan met it in. A view
// without a single tombstone answers false at once. A view with older sources and at most
// kEagerBound tombstone entries collects them all at construction, which costs less than the
// lookups a scan would make. Otherwise answers are remembered, and after kBuildThreshold computed
// answers (nodes and edges together) a view with older sources collects every tombstone once and
// answers from those sets alone. One per scan, never shared between threads.
class DeletedIdCache {
 public:
  static constexpr uint64_t kBuildThreshold = 2048;
  static constexpr uint64_t kEagerBound = kBuildThreshold / 4;

  explicit DeletedIdCache(const SourceList& list);

  bool is_deleted_node(uint64_t node_id) { return !none_deleted_ && lookup(node_id, true); }
  bool is_deleted_edge(uint64_t edge_id) { return !none_deleted_ && lookup(edge_id, false); }

  // True when no source of the view holds a tombstone: every answer is false.
  bool none_deleted() const { return none_deleted_; }
  uint64_t lookups() const { return lookups_; }
  bool has_full_sets() const { return deleted_nodes_.has_value(); }

 private:
  bool lookup(uint64_t id, bool node);
  bool compute(uint64_t id, bool node) const;
  void collect_deleted_ids_for_sources();
  void collect_full_sets();

  SourceList list_;
  bool none_deleted_ = false;
  absl::flat_hash_map<uint64_t, bool> node_verdicts_;
  absl::flat_hash_map<uint64_t, bool> edge_verdicts_;
  std::optional<absl::flat_hash_set<uint64_t>> deleted_nodes_;
  std::optional<absl::flat_hash_set<uint64_t>> deleted_edges_;
  uint64_t lookups_ = 0;
};

// Node id to visible, kept by one scan.
using NodeVisibilityCache = absl::flat_hash_map<uint64_t, bool>;

// Whether a neighbour counts as visible: without cutoffs every id does (no lookup); with them
// the node must exist and not be pruned. Errors are not cached.
bool resolve_adjacent_record(const SourceList& list, uint64_t node_id,
                             std::optional<std::span<const PruneCutoff>> cutoffs,
                             NodeVisibilityCache& cache);

// The record against the view's policies at the current wall-clock time.
bool is_record_pruned(const ReadView& view, const NodeRecord& record);


// The edge version visible at the snapshot in one memtable when it is live.
std::optional<EdgeCore> memtable_edge_core_at(const Memtable& memtable, uint64_t edge_id,
                                              uint64_t snapshot);

}  // namespace quarvelle
