#include "read/property_index_probes.h"

#include <algorithm>
#include <shared_mutex>

#include "access/edge_candidate_sources.h"
#include "access/merged_read.h"
#include "access/source_list.h"
#include "memtable/memtable.h"
#include "memtable/memtable_adjacency.h"
#include "memtable/memtable_index.h"
#include "memtable/memtable_index_probe.h"
#include "segment/property_probes.h"
#include "segment/sidecar_caches.h"

namespace quarvelle {

namespace {

// Entries a reader of the edge range probe copies per refill, and never more than the cap.
constexpr uint64_t kBatchLimit = 256;

// Whether a newer segment than `k` tombstones the node. Memtable deletions are collected into a
// set as the probe passes them; segment tombstone maps are tested in place, since a segment may
// tombstone far more nodes than a probe has candidates.
bool tombstoned_before(const SourceList& list, size_t k, uint64_t node_id) {
  for (size_t s = 0; s < k; ++s) {
    if (list.segments[s]->node_tombstones.contains(node_id)) return true;
  }
  return false;
}

}  // namespace

void erase_deleted_in_memtables(const SourceList& list, size_t count, std::vector<uint64_t>& ids,
                                size_t from) {
  for (size_t m = 0; m < count && ids.size() > from; ++m) {
    const Memtable& memtable = list.memtable(m);
    std::shared_lock guard(memtable.lock());
    const TombstoneTable& tombstones = memtable.contents().node_tombstones;
    if (tombstones.empty()) continue;
    const auto kept = std::remove_if(
        ids.begin() + static_cast<std::ptrdiff_t>(from), ids.end(),
        [&](uint64_t id) { return tombstone_deleted_at(tombstones, id, list.visible_seq); });
    ids.erase(kept, ids.end());
  }
}

std::vector<uint64_t> EqualityCandidates::take_all() {
  std::vector<uint64_t> ids = std::move(older);
  ids.insert(ids.end(), active.begin(), active.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  older.clear();
  older_ends.clear();
  return ids;
}

EqualityProbeOutcome equality_sidecar_candidates(const ReadView& view, uint64_t index_id,
                                                 std::string_view prop_key, const PropValue& value) {
  const SourceList list = source_list_of(view);
  const uint64_t seq = list.visible_seq;
  EqualityCandidates c;
  c.active = memtable_property_equality_scan(*list.active, index_id, prop_key, value, seq);

  for (size_t f = 0; f < list.frozen.size(); ++f) {
    std::vector<uint64_t> ids =
        memtable_property_equality_scan(*list.frozen[f].memtable, index_id, prop_key, value, seq);
    // The memtables newer than this one: the active one and the frozen ones before it.
    erase_deleted_in_memtables(list, 1 + f, ids);
    c.older.insert(c.older.end(), ids.begin(), ids.end());
    c.older_ends.push_back(c.older.size());
  }

  const uint64_t hash = equality_value_hash(value);
  const auto& declarations = view.sources->declarations;
  // Each segment's search is made once, across the passes that ask memory for its lines first.
  absl::InlinedVector<EqualityGroupSearch, 8> searches(list.segments.size());
  if (list.segments.size() > 1) {
    for (size_t k = 0; k < list.segments.size(); ++k) {
      prefetch_equality_sidecar_group(*list.segments[k], index_id, IndexEntity::NodeProperty, hash,
                                      searches[k]);
    }
    for (size_t k = 0; k < list.segments.size(); ++k) {
      prefetch_equality_sidecar_postings(*list.segments[k], index_id, IndexEntity::NodeProperty,
                                         hash, searches[k]);
    }
  }
  // About the ids of a value shared by a few nodes in each segment, in one reservation.
  c.older.reserve(c.older.size() + 4 * list.segments.size());
  for (size_t k = 0; k < list.segments.size(); ++k) {
    const size_t first = c.older.size();
    try {
      if (!append_equality_sidecar_group_ids(*list.segments[k], index_id, IndexEntity::NodeProperty,
                                             hash, &searches[k], c.older)) {
        return {std::nullopt, equality_index_state_report(declarations, index_id, std::nullopt)};
      }
    } catch (const EngineError& e) {
      // Already evicted and marked failed in the segment: the index cannot answer this view.
      return {std::nullopt, equality_index_state_report(declarations, index_id, e)};
    }
    erase_deleted_in_memtables(list, list.memtable_count(), c.older, first);
    const auto kept =
        std::remove_if(c.older.begin() + static_cast<std::ptrdiff_t>(first), c.older.end(),
                       [&](uint64_t id) { return tombstoned_before(list, k, id); });
    c.older.erase(kept, c.older.end());
    c.older_ends.push_back(c.older.size());
  }
  return {std::move(c), std::nullopt};
}

std::vector<RangeSource> range_index_readers(const ReadView& view, uint64_t index_id,
                                             IndexEntity target, const EncodedRangeBounds& bounds,
                                             uint64_t batch_size,
                                             const std::optional<RangePostingKey>& after) {
  const ReadSources& sources = *view.sources;
  const RangeWalk walk{index_id, bounds.lower, bounds.upper, view.visible_seq};
  std::vector<RangeSource> readers;
  readers.reserve(1 + sources.frozen_memtables.size() + sources.segments.size());
  readers.emplace_back(sources.active_memtable, walk, batch_size, after);
  for (const ImmutableMemtableSlot& slot : sources.frozen_memtables) {
    readers.emplace_back(slot.memtable, walk, batch_size, after);
  }
  for (const SegmentHandle& segment : sources.segments) {
    auto fetch = [segment, target](const RangeWalk& w, const std::optional<RangePostingKey>& from,
                                   uint64_t n) -> std::optional<std::vector<RangePostingKey>> {
      std::optional<RangeSidecarEntry> cursor;
      if (from) cursor = RangeSidecarEntry{from->key, from->entity_id};
      auto entries =
          range_sidecar_candidates(*segment, w.index_id, target, w.lower, w.upper, cursor, n);
      if (!entries) return std::nullopt;
      std::vector<RangePostingKey> items;
      items.reserve(entries->size());
      for (const RangeSidecarEntry& e : *entries) items.push_back({e.key, e.id});
      return items;
    };
    readers.emplace_back(std::move(fetch), walk, batch_size, after);
  }
  return readers;
}

RangeProbeResult probe_range_index_sources(const ReadView& view, uint64_t index_id,
                                           const std::optional<RangeBound>& lower,
                                           const std::optional<RangeBound>& upper, uint64_t cap) {
  const SourceList list = source_list_of(view);
  std::vector<uint64_t> ids;
  const auto finish = [&]() -> RangeProbeResult {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return {std::move(ids), std::nullopt};
  };
  if (cap == 0) return finish();
  std::vector<RangeSource> readers =
      range_index_readers(view, index_id, IndexEntity::EdgeProperty,
                          encode_range_bounds(lower, upper), std::min(cap, kBatchLimit));
  // A source's entry stands only for an edge no newer source knows: the newer source's own
  // entries (or their absence) say where the edge's newer value lies.
  const auto known_newer = [&](size_t r, uint64_t edge_id) {
    return edge_known_before_source(list, edge_id, r);
  };
  for (size_t r = 0; r < readers.size(); ++r) {
    try {
      while (true) {
        const RangeStep step = readers[r].next();
        if (step.kind == RangeStepKind::End) break;
        if (step.kind == RangeStepKind::Unavailable) {
          return {std::nullopt,
                  range_index_state_report(view.sources->declarations, index_id, std::nullopt)};
        }
        if (known_newer(r, step.item.entity_id)) continue;
        ids.push_back(step.item.entity_id);
        if (ids.size() >= cap) return finish();
      }
    } catch (const EngineError& e) {
      // Already evicted and marked failed in the segment.
      return {std::nullopt, range_index_state_report(view.sources->declarations, index_id, e)};
    }
  }
  return finish();
}

}  // namespace quarvelle
