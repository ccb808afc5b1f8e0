/*
 * Answers the planner's lookups of stored nodes and edges from the active memtable, the frozen
 * memtables and the segments together. The constructor gathers these and the engine's last
 * sequence number into one list, which every read then uses, so the reads of one plan share the
 * same sources. Batch reads answer by position, and the single-id forms build on them.
 */
#include "engine/write_plan_sources.h"

#include <algorithm>

#include <absl/container/flat_hash_set.h>

#include "access/merged_read.h"
#include "memtable/memtable_adjacency.h"
#include "read/key_lookups.h"
#include "segment/node_reads.h"

namespace quarvelle {

// The active memtable is held by raw pointer, so it must outlive this object.
CurrentState::CurrentState(const Engine& engine)
    : list_{engine.active_memtable.get(), engine.frozen_memtables, engine.segments, engine.last_seq} {}

DeletedIdSets CurrentState::deleted_ids() const { return collect_deleted_id_sets(list_); }

void CurrentState::resolve_node_keys(std::span<const NodeKeyRef> keys,
                                     std::vector<std::optional<NodeKeyHead>>& heads) const {
  std::vector<NodeKeyLookup> lookups;
  lookups.reserve(keys.size());
  for (const NodeKeyRef& k : keys) lookups.push_back({k.label_id, k.key});
  // Filling the caller's vector lets a batch reuse its capacity from one request to the next.
  merged_node_key_heads(list_, lookups, heads);
}

std::vector<std::optional<NodeKeyHead>> CurrentState::resolve_node_keys(
    std::span<const NodeKeyRef> keys) const {
  std::vector<std::optional<NodeKeyHead>> heads;
  resolve_node_keys(keys, heads);
  return heads;
}

std::vector<std::optional<EdgeRecord>> CurrentState::find_edges_by_triples(
    std::span<const EdgeTriple> triples) const {
  // Unqualified, the name would find this member and hide the free function.
  return quarvelle::find_edges_by_triples(list_, triples);
}

std::vector<std::optional<NodeRecord>> CurrentState::get_nodes(std::span<const uint64_t> ids) const {
  return source_list_get_node_records(list_, ids);
}

std::optional<NodeRecord> CurrentState::get_node(uint64_t id) const {
  const uint64_t one[] = {id};
  // Indexing yields an lvalue even on a temporary vector; without the move the record would be
  // copied.
  return std::move(get_nodes(one)[0]);
}

std::vector<std::optional<EdgeRecord>> CurrentState::get_edges(std::span<const uint64_t> ids) const {
  return source_list_get_many(list_, ids);
}

std::optional<EdgeRecord> CurrentState::get_edge(uint64_t id) const {
  const uint64_t one[] = {id};
  return std::move(get_edges(one)[0]);
}

std::vector<NodeMeta> CurrentState::node_metas(std::span<const uint64_t> ids) const {
  return get_node_metas(list_, ids);
}

std::vector<uint64_t> CurrentState::node_ids_by_label(uint32_t label_id) const {
  std::vector<uint64_t> ids;
  for (MergingIdCursor cursor(label_posting_cursors(list_, label_id)); cursor.valid(); cursor.next()) {
    ids.push_back(cursor.id());
  }
  if (list_.active_only()) return ids;
  // An older source may still post a node a newer one relabelled or deleted.
  const std::vector<NodeMeta> metas = node_metas(ids);
  std::vector<uint64_t> kept;
  for (size_t i = 0; i < ids.size(); ++i) {
    // If a segment posts node 7 under label 3 and the active memtable relabels it to 5, the cursor
    // still yields 7 for label 3, but its current labels lack 3, so it is dropped.
    if (metas[i].state == kNodeMetaLive && metas[i].labels.contains(label_id)) kept.push_back(ids[i]);
  }
  return kept;
}

std::vector<uint64_t> CurrentState::visible_node_ids() const {
  return node_ids_of_all_sources(list_);
}

}  // namespace quarvelle
