#include "engine/write_plan_sources.h"

#include <algorithm>

#include <absl/container/flat_hash_set.h>

#include "memtable/memtable_adjacency.h"
#include "read/key_lookups.h"
#include "segment/node_reads.h"

namespace quarvelle {

CurrentState::CurrentState(const Engine& engine)
    : list_{engine.active_memtable.get(), engine.frozen_memtables, engine.segments, engine.last_seq} {
  sources_.active = engine.active_memtable.get();
  sources_.frozen.reserve(engine.frozen_memtables.size());
  for (const auto& slot : engine.frozen_memtables) sources_.frozen.push_back(slot.memtable.get());
  segment_sources_.reserve(engine.segments.size());
  for (const SegmentHandle& segment : engine.segments) segment_sources_.emplace_back(segment);
  sources_.segments.reserve(segment_sources_.size());
  for (const SegmentGraphSource& source : segment_sources_) sources_.segments.push_back(&source);
  sources_.view_sequence = engine.last_seq;
}

const NeighborSources& CurrentState::neighbor_sources() const { return sources_; }

DeletedIdSets CurrentState::deleted_ids() const { return collect_deleted_id_sets(sources_); }

std::vector<std::optional<NodeRecord>> CurrentState::resolve_node_keys(
    std::span<const NodeKeyRef> keys) const {
  std::vector<NodeKeyLookup> lookups;
  lookups.reserve(keys.size());
  for (const NodeKeyRef& k : keys) lookups.push_back({k.label_id, k.key});
  return quarvelle::resolve_node_keys(list_, lookups);
}

std::vector<std::optional<EdgeRecord>> CurrentState::find_edges_by_triples(
    std::span<const EdgeTriple> triples) const {
  return quarvelle::find_edges_by_triples(list_, triples);
}

std::vector<std::optional<NodeRecord>> CurrentState::get_nodes(std::span<const uint64_t> ids) const {
  return source_list_get_node_records(list_, ids);
}

std::optional<NodeRecord> CurrentState::get_node(uint64_t id) const {
  const uint64_t one[] = {id};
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
  for (const LabelPostingCursor& cursor : open_label_postings(list_, label_id)) {
    for (size_t i = 0; i < cursor.size(); ++i) ids.push_back(cursor.at(i));
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (list_.active_only()) return ids;
  // An older source may still post a node a newer one relabelled or deleted.
  const std::vector<NodeMeta> metas = node_metas(ids);
  std::vector<uint64_t> kept;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (metas[i].state == kNodeMetaLive && metas[i].labels.contains(label_id)) kept.push_back(ids[i]);
  }
  return kept;
}

std::vector<uint64_t> CurrentState::visible_node_ids() const {
  const uint64_t seq = list_.visible_seq;
  std::vector<uint64_t> out = memtable_visible_node_ids(*list_.active, seq);
  absl::flat_hash_set<uint64_t> seen(out.begin(), out.end());
  for (const auto& slot : list_.frozen) {
    for (const uint64_t id : memtable_visible_node_ids(*slot.memtable, seq)) {
      if (seen.insert(id).second) out.push_back(id);
    }
  }
  for (const SegmentHandle& segment : list_.segments) {
    const NodeIdSource rows = segment.get();
    for (uint64_t i = 0; i < segment->node_count; ++i) {
      const std::optional<uint64_t> id = segment_node_id_at(rows, i);
      if (!id) break;
      if (segment->node_tombstones.contains(*id)) continue;
      if (seen.insert(*id).second) out.push_back(*id);
    }
  }
  return out;
}

}  // namespace quarvelle
