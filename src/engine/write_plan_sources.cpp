#include "engine/write_plan_sources.h"

#include <algorithm>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/engine_error.h"
#include "memtable/memtable_adjacency.h"

namespace quarvelle {

namespace {

std::vector<PositionedId> positioned(std::span<const uint64_t> ids) {
  std::vector<PositionedId> out;
  out.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) out.push_back({i, ids[i]});
  return out;
}

}  // namespace

CurrentState::CurrentState(const Engine& engine) {
  sources_.active = engine.active_memtable.get();
  sources_.frozen.reserve(engine.frozen_memtables.size());
  for (const auto& slot : engine.frozen_memtables) sources_.frozen.push_back(slot.memtable.get());
  sources_.view_sequence = engine.last_seq;
  has_segments_ = !engine.segments.empty();
}

void CurrentState::require_memtables_only() const {
  if (has_segments_) {
    throw EngineError::invalid_operation("segment reads are not available to write planning yet");
  }
}

const NeighborSources& CurrentState::neighbor_sources() const {
  require_memtables_only();
  return sources_;
}

DeletedIdSets CurrentState::deleted_ids() const {
  return collect_deleted_id_sets(neighbor_sources());
}

std::vector<std::optional<NodeRecord>> CurrentState::resolve_node_keys(
    std::span<const NodeKeyRef> keys) const {
  std::vector<std::optional<NodeRecord>> results(keys.size());
  if (keys.empty()) return results;
  require_memtables_only();
  const uint64_t seq = sources_.view_sequence;

  std::vector<size_t> pending;
  for (size_t i = 0; i < keys.size(); ++i) {
    // The active memtable's key index is kept in step with its records: a hit is final.
    results[i] = memtable_lookup_node_key(*sources_.active, keys[i].label_id, keys[i].key, seq);
    if (!results[i]) pending.push_back(i);
  }

  struct Candidate {
    size_t position;
    uint64_t node_id;
  };
  std::vector<Candidate> candidates;
  for (size_t k = 0; k < sources_.frozen.size() && !pending.empty(); ++k) {
    std::vector<size_t> still;
    for (const size_t i : pending) {
      const auto hit = memtable_lookup_node_key(*sources_.frozen[k], keys[i].label_id, keys[i].key, seq);
      if (!hit) {
        still.push_back(i);
        continue;
      }
      bool deleted = memtable_node_deleted_at(*sources_.active, hit->id, seq);
      for (size_t j = 0; j < k && !deleted; ++j) {
        deleted = memtable_node_deleted_at(*sources_.frozen[j], hit->id, seq);
      }
      if (!deleted) candidates.push_back({i, hit->id});
    }
    pending = std::move(still);
  }
  if (candidates.empty()) return results;

  // An older source's key map may name a node a newer source relabelled, re-keyed or deleted:
  // the node's latest record decides.
  std::vector<uint64_t> ids;
  for (const Candidate& c : candidates) ids.push_back(c.node_id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const std::vector<std::optional<NodeRecord>> records = get_nodes(ids);
  for (const Candidate& c : candidates) {
    const size_t at = std::lower_bound(ids.begin(), ids.end(), c.node_id) - ids.begin();
    const auto& record = records[at];
    if (record && record->labels.contains(keys[c.position].label_id) &&
        record->key == keys[c.position].key) {
      results[c.position] = *record;
    }
  }
  return results;
}

std::vector<std::optional<EdgeRecord>> CurrentState::find_edges_by_triples(
    std::span<const EdgeTriple> triples) const {
  std::vector<std::optional<EdgeRecord>> results(triples.size());
  if (triples.empty()) return results;
  require_memtables_only();
  const uint64_t seq = sources_.view_sequence;
  std::vector<PositionedTriple> pending;
  pending.reserve(triples.size());
  for (size_t i = 0; i < triples.size(); ++i) {
    pending.push_back({i, triples[i].from, triples[i].to, triples[i].label_id});
  }
  pending = memtable_resolve_edge_triples(*sources_.active, pending, seq, results);
  for (size_t k = 0; k < sources_.frozen.size() && !pending.empty(); ++k) {
    std::vector<PositionedTriple> asked = pending;
    pending = memtable_resolve_edge_triples(*sources_.frozen[k], asked, seq, results);
    for (const PositionedTriple& t : asked) {
      auto& r = results[t.position];
      if (!r) continue;
      bool deleted = memtable_edge_deleted_at(*sources_.active, r->id, seq);
      for (size_t j = 0; j < k && !deleted; ++j) {
        deleted = memtable_edge_deleted_at(*sources_.frozen[j], r->id, seq);
      }
      if (deleted) r.reset();
    }
  }
  return results;
}

std::vector<std::optional<NodeRecord>> CurrentState::get_nodes(std::span<const uint64_t> ids) const {
  std::vector<std::optional<NodeRecord>> results(ids.size());
  if (ids.empty()) return results;
  require_memtables_only();
  std::vector<PositionedId> pending = positioned(ids);
  pending = memtable_resolve_node_records(*sources_.active, pending, sources_.view_sequence, results);
  for (const Memtable* mt : sources_.frozen) {
    if (pending.empty()) break;
    pending = memtable_resolve_node_records(*mt, pending, sources_.view_sequence, results);
  }
  return results;
}

std::optional<NodeRecord> CurrentState::get_node(uint64_t id) const {
  const uint64_t one[] = {id};
  return std::move(get_nodes(one)[0]);
}

std::vector<std::optional<EdgeRecord>> CurrentState::get_edges(std::span<const uint64_t> ids) const {
  std::vector<std::optional<EdgeRecord>> results(ids.size());
  if (ids.empty()) return results;
  require_memtables_only();
  std::vector<PositionedId> pending = positioned(ids);
  pending = memtable_resolve_edge_records(*sources_.active, pending, sources_.view_sequence, results);
  for (const Memtable* mt : sources_.frozen) {
    if (pending.empty()) break;
    pending = memtable_resolve_edge_records(*mt, pending, sources_.view_sequence, results);
  }
  return results;
}

std::optional<EdgeRecord> CurrentState::get_edge(uint64_t id) const {
  const uint64_t one[] = {id};
  return std::move(get_edges(one)[0]);
}

std::vector<NodeMeta> CurrentState::node_metas(std::span<const uint64_t> ids) const {
  return source_node_metas(neighbor_sources(), ids);
}

std::vector<uint64_t> CurrentState::node_ids_by_label(uint32_t label_id) const {
  require_memtables_only();
  const uint64_t seq = sources_.view_sequence;
  std::vector<uint64_t> ids = memtable_node_ids_by_label(*sources_.active, label_id, seq);
  for (const Memtable* mt : sources_.frozen) {
    const auto more = memtable_node_ids_by_label(*mt, label_id, seq);
    ids.insert(ids.end(), more.begin(), more.end());
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (sources_.frozen.empty()) return ids;
  // An older memtable may still post a node a newer one relabelled or deleted.
  const std::vector<NodeMeta> metas = node_metas(ids);
  std::vector<uint64_t> kept;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (metas[i].state == kNodeMetaLive && metas[i].labels.contains(label_id)) kept.push_back(ids[i]);
  }
  return kept;
}

std::vector<uint64_t> CurrentState::visible_node_ids() const {
  require_memtables_only();
  const uint64_t seq = sources_.view_sequence;
  std::vector<uint64_t> out = memtable_visible_node_ids(*sources_.active, seq);
  absl::flat_hash_set<uint64_t> seen(out.begin(), out.end());
  for (const Memtable* mt : sources_.frozen) {
    for (const uint64_t id : memtable_visible_node_ids(*mt, seq)) {
      if (seen.insert(id).second) out.push_back(id);
    }
  }
  return out;
}

}  // namespace quarvelle
