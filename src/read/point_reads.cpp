/*
 * Answers by-id questions over a view's sources: records, tombstones, neighbour visibility and
 * pruning. Record reads go straight to the merged reads, while the tombstone cache can move from
 * per-id verdicts to full sets, at construction or after enough computed answers. The neighbour
 * test builds on the node read and keeps its verdicts in a map the caller passes in.
 */
#include "read/point_reads.h"

#include <shared_mutex>

#include "access/merged_read.h"
#include "memtable/memtable_adjacency.h"
#include "read/read_internal.h"
#include "segment/edge_reads.h"
#include "segment/node_reads.h"

namespace quarvelle {

std::optional<NodeRecord> get_node_record_at(const SourceList& list, uint64_t node_id) {
  return merged_node(list, node_id);
}

std::optional<EdgeRecord> get_edge_record(const SourceList& list, uint64_t edge_id) {
  return merged_edge(list, edge_id);
}

DeletedIdCache::DeletedIdCache(const SourceList& list) : list_(list) {
  const uint64_t bound = deleted_id_bound(list_);
  if (bound == 0) {
    none_deleted_ = true;
  } else if (bound <= kEagerBound && !list_.active_only()) {
    // Reached for bounds of 1 to 512 (2048 / 4); at 513 the cache starts with per-id answers.
    collect_full_sets();
  }
}

bool DeletedIdCache::lookup(uint64_t id, bool node) {
  if (const auto& full = node ? deleted_nodes_ : deleted_edges_) return full->contains(id);
  auto& verdicts = node ? node_verdicts_ : edge_verdicts_;
  if (const auto it = verdicts.find(id); it != verdicts.end()) return it->second;
  const bool deleted = compute(id, node);
  // Only computed answers get here, so repeats of an id do not raise the count. The call below may
  // clear the verdict maps, so the answer is returned from a local.
  verdicts.emplace(id, deleted);
  ++lookups_;
  collect_deleted_ids_for_sources();
  return deleted;
}

bool DeletedIdCache::compute(uint64_t id, bool node) const {
  return deleted_in_any_source(list_, id, node);
}

void DeletedIdCache::collect_deleted_ids_for_sources() {
  if (deleted_nodes_ || lookups_ < kBuildThreshold) return;
  // With the active memtable alone the verdict maps stay cheaper than a full tombstone walk.
  if (list_.active_only()) return;
  collect_full_sets();
}

void DeletedIdCache::collect_full_sets() {
  absl::flat_hash_set<uint64_t> nodes;
  absl::flat_hash_set<uint64_t> edges;
  // Filled into locals first, so a throw here leaves the cache as it was.
  collect_deleted_ids(list_, nodes, edges);
  deleted_nodes_ = std::move(nodes);
  deleted_edges_ = std::move(edges);
  node_verdicts_.clear();
  edge_verdicts_.clear();
}

bool resolve_adjacent_record(const SourceList& list, uint64_t node_id,
                             std::optional<std::span<const PruneCutoff>> cutoffs,
                             NodeVisibilityCache& cache) {
  if (const auto it = cache.find(node_id); it != cache.end()) return it->second;
  // An empty span differs from no cutoffs: it still reads the record, so a missing node counts as
  // not visible.
  if (!cutoffs) return true;
  const std::optional<NodeRecord> record = get_node_record_at(list, node_id);
  const bool visible =
      record && !is_pruned(*cutoffs, record->labels, record->updated_at, record->weight);
  cache.emplace(node_id, visible);
  return visible;
}

bool is_record_pruned(const ReadView& view, const NodeRecord& record) {
  const auto& policies = view.sources->prune_policies;
  if (policies.empty()) return false;
  const std::vector<PruneCutoff> cutoffs = compile_prune_cutoffs(policies, wall_clock_now_ms());
  return is_pruned(cutoffs, record.labels, record.updated_at, record.weight);
}

std::optional<EdgeCore> memtable_edge_core_at(const Memtable& memtable, uint64_t edge_id,
                                              uint64_t snapshot) {
  // Held until the return, because the slot, version and record are reached by pointer and the
  // fields are copied out under the lock.
  std::shared_lock guard(memtable.lock());
  const EdgeSlot* slot = memtable.contents().edges.find(edge_id);
  if (slot == nullptr) return std::nullopt;
  const EdgeVersion* version = slot->visible_at(snapshot);
  if (version == nullptr) return std::nullopt;
  const auto* e = std::get_if<EdgeRecord>(version);
  if (e == nullptr) return std::nullopt;
  return EdgeCore{e->id, e->from, e->to, e->updated_at, e->valid_from, e->valid_to, e->label_id,
                  e->weight};
}

}  // namespace quarvelle
