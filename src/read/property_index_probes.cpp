#include "read/property_index_probes.h"

#include <algorithm>

#include "access/merged_read.h"
#include "access/source_list.h"
#include "memtable/memtable_adjacency.h"
#include "memtable/memtable_index.h"
#include "memtable/memtable_index_probe.h"
#include "segment/property_probes.h"
#include "segment/sidecar_caches.h"

namespace quarvelle {

namespace {

// Segment entries read per batch of the edge range probe, and never more than the cap still
// leaves room for.
constexpr uint64_t kSegmentBatchLimit = 256;

// Whether a newer segment than `k` tombstones the node. Memtable deletions are collected into a
// set as the probe passes them; segment tombstone maps are tested in place, since a segment may
// tombstone far more nodes than a probe has candidates.
bool tombstoned_before(const SourceList& list, size_t k, uint64_t node_id) {
  for (size_t s = 0; s < k; ++s) {
    if (list.segments[s]->node_tombstones.contains(node_id)) return true;
  }
  return false;
}

// Whether the active memtable or a frozen memtable before `m` knows the edge at the snapshot.
bool edge_known_before_memtable(const SourceList& list, size_t m, uint64_t edge_id) {
  for (size_t n = 0; n < m; ++n) {
    if (MemtableSource(list.memtable(n), list.visible_seq).knows_edge(edge_id)) return true;
  }
  return false;
}

std::shared_ptr<const Memtable> memtable_handle(const ReadSources& sources, size_t m) {
  return m == 0 ? sources.active_memtable : sources.frozen_memtables[m - 1].memtable;
}

}  // namespace

EqualityProbeOutcome equality_sidecar_candidates(const ReadView& view, uint64_t index_id,
                                                 std::string_view prop_key, const PropValue& value) {
  const SourceList list = source_list_of(view);
  const uint64_t seq = list.visible_seq;
  EqualityCandidates c;
  c.active = memtable_property_equality_scan(*list.active, index_id, prop_key, value, seq);
  c.active_set.insert(c.active.begin(), c.active.end());

  absl::flat_hash_set<uint64_t> deleted = memtable_deleted_node_ids_at(*list.active, seq);
  c.older.reserve(list.frozen.size() + list.segments.size());
  for (const ImmutableMemtableSlot& slot : list.frozen) {
    std::vector<uint64_t> ids =
        memtable_property_equality_scan(*slot.memtable, index_id, prop_key, value, seq);
    std::erase_if(ids, [&](uint64_t id) { return deleted.contains(id); });
    c.older.push_back(std::move(ids));
    deleted.merge(memtable_deleted_node_ids_at(*slot.memtable, seq));
  }

  const uint64_t hash = equality_value_hash(value);
  const auto& declarations = view.sources->declarations;
  for (size_t k = 0; k < list.segments.size(); ++k) {
    std::optional<std::vector<uint64_t>> ids;
    try {
      ids = equality_sidecar_group_ids(*list.segments[k], index_id, IndexEntity::NodeProperty, hash);
    } catch (const EngineError& e) {
      // Already evicted and marked failed in the segment: the index cannot answer this view.
      return {std::nullopt, equality_index_state_report(declarations, index_id, e)};
    }
    if (!ids) return {std::nullopt, equality_index_state_report(declarations, index_id, std::nullopt)};
    std::erase_if(*ids, [&](uint64_t id) {
      return deleted.contains(id) || tombstoned_before(list, k, id);
    });
    c.older.push_back(std::move(*ids));
  }
  return {std::move(c), std::nullopt};
}

RangeProbeResult probe_range_index_sources(const ReadView& view, uint64_t index_id,
                                           const std::optional<RangeBound>& lower,
                                           const std::optional<RangeBound>& upper, uint64_t cap) {
  const SourceList list = source_list_of(view);
  const EncodedRangeBounds bounds = encode_range_bounds(lower, upper);
  std::vector<uint64_t> ids;
  const auto finish = [&]() -> RangeProbeResult {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return {std::move(ids), std::nullopt};
  };
  if (cap == 0) return finish();

  // Memtables: each walk copies a batch at a time, so no read lock is held while the newer
  // memtables are asked whether they know an edge.
  const RangeWalk walk{index_id, bounds.lower, bounds.upper, list.visible_seq};
  for (size_t m = 0; m < list.memtable_count(); ++m) {
    RangeSource source(memtable_handle(*view.sources, m), walk,
                       std::min(cap - ids.size(), kSegmentBatchLimit));
    for (RangeStep step = source.next(); step.kind == RangeStepKind::Item; step = source.next()) {
      const uint64_t edge_id = step.item.entity_id;
      if (m > 0 && edge_known_before_memtable(list, m, edge_id)) continue;
      ids.push_back(edge_id);
      if (ids.size() >= cap) return finish();
    }
  }

  for (size_t k = 0; k < list.segments.size(); ++k) {
    const SegmentView& segment = *list.segments[k];
    std::optional<RangeSidecarEntry> after;
    while (true) {
      std::optional<std::vector<RangeSidecarEntry>> batch;
      try {
        batch = range_sidecar_candidates(segment, index_id, IndexEntity::EdgeProperty,
                                         bounds.lower, bounds.upper, after,
                                         std::min(cap - ids.size(), kSegmentBatchLimit));
      } catch (const EngineError& e) {
        return {std::nullopt, range_index_state_report(view.sources->declarations, index_id, e)};
      }
      if (!batch) {
        return {std::nullopt,
                range_index_state_report(view.sources->declarations, index_id, std::nullopt)};
      }
      if (batch->empty()) break;
      after = batch->back();
      for (const RangeSidecarEntry& entry : *batch) {
        if (edge_known_before_segment(list, entry.id, k)) continue;
        ids.push_back(entry.id);
        if (ids.size() >= cap) return finish();
      }
    }
  }
  return finish();
}

}  // namespace quarvelle
