#include "read/point_reads.h"

#include <shared_mutex>

#include "memtable/memtable_adjacency.h"
#include "read/read_internal.h"
#include "segment/edge_reads.h"
#include "segment/node_reads.h"

namespace quarvelle {

namespace {

using read_internal::Known;

// The first memtable that knows the id decides; one locked probe per memtable.
template <typename Record, typename ProbeFn>
std::optional<Record> newest_in_memtables(const SourceList& list, uint64_t id, bool& decided,
                                          ProbeFn probe) {
  decided = true;
  for (size_t m = 0; m < list.memtable_count(); ++m) {
    const Memtable& memtable = list.memtable(m);
    std::shared_lock guard(memtable.lock());
    const auto found = probe(memtable.contents(), id, list.visible_seq);
    if (found.state == Known::Live) return *found.record;
    if (found.state == Known::Deleted) return std::nullopt;
  }
  decided = false;
  return std::nullopt;
}

}  // namespace

std::optional<NodeRecord> get_node_record_at(const SourceList& list, uint64_t node_id) {
  bool decided = false;
  auto record = newest_in_memtables<NodeRecord>(list, node_id, decided, read_internal::probe_node);
  if (decided) return record;
  for (const SegmentHandle& segment : list.segments) {
    // Within one segment the tombstone decides before the records.
    if (segment->node_tombstones.contains(node_id)) return std::nullopt;
    if (auto stored = read_node_by_id(*segment, node_id)) return stored;
  }
  return std::nullopt;
}

std::optional<EdgeRecord> get_edge_record(const SourceList& list, uint64_t edge_id) {
  bool decided = false;
  auto record =
      newest_in_memtables<EdgeRecord>(list, edge_id, decided, read_internal::probe_edge_record);
  if (decided) return record;
  for (const SegmentHandle& segment : list.segments) {
    if (segment->edge_tombstones.contains(edge_id)) return std::nullopt;
    if (auto stored = read_edge_by_id(*segment, edge_id)) return stored;
  }
  return std::nullopt;
}

bool DeletedIdCache::lookup(uint64_t id, bool node) {
  if (const auto& full = node ? deleted_nodes_ : deleted_edges_) return full->contains(id);
  auto& verdicts = node ? node_verdicts_ : edge_verdicts_;
  if (const auto it = verdicts.find(id); it != verdicts.end()) return it->second;
  const bool deleted = compute(id, node);
  verdicts.emplace(id, deleted);
  ++lookups_;
  collect_deleted_ids_for_sources();
  return deleted;
}

bool DeletedIdCache::compute(uint64_t id, bool node) const {
  for (size_t m = 0; m < list_.memtable_count(); ++m) {
    const Memtable& memtable = list_.memtable(m);
    const bool deleted = node ? memtable_node_deleted_at(memtable, id, list_.visible_seq)
                              : memtable_edge_deleted_at(memtable, id, list_.visible_seq);
    if (deleted) return true;
  }
  for (const SegmentHandle& segment : list_.segments) {
    if ((node ? segment->node_tombstones : segment->edge_tombstones).contains(id)) return true;
  }
  return false;
}

void DeletedIdCache::collect_deleted_ids_for_sources() {
  if (deleted_nodes_ || lookups_ < kBuildThreshold) return;
  // With the active memtable alone the verdict maps stay cheaper than a full tombstone walk.
  if (list_.frozen.empty() && list_.segments.empty()) return;
  absl::flat_hash_set<uint64_t> nodes;
  absl::flat_hash_set<uint64_t> edges;
  for (size_t m = 0; m < list_.memtable_count(); ++m) {
    const Memtable& memtable = list_.memtable(m);
    nodes.merge(memtable_deleted_node_ids_at(memtable, list_.visible_seq));
    edges.merge(memtable_deleted_edge_ids_at(memtable, list_.visible_seq));
  }
  for (const SegmentHandle& segment : list_.segments) {
    for (const auto& [id, tombstone] : segment->node_tombstones) nodes.insert(id);
    for (const auto& [id, tombstone] : segment->edge_tombstones) edges.insert(id);
  }
  deleted_nodes_ = std::move(nodes);
  deleted_edges_ = std::move(edges);
  node_verdicts_.clear();
  edge_verdicts_.clear();
}

bool resolve_adjacent_record(const SourceList& list, uint64_t node_id,
                             std::optional<std::span<const PruneCutoff>> cutoffs,
                             NodeVisibilityCache& cache) {
  if (const auto it = cache.find(node_id); it != cache.end()) return it->second;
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
