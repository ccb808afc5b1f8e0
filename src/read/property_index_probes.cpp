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
    const TombstoneMap& tombstones = list.segments[s]->node_tombstones;
    if (!tombstones.empty() && tombstones.contains(node_id)) return true;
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
  // Every source is probed under the one hash of the value.
  const uint64_t hash = equality_value_hash(value);
  c.active = memtable_property_equality_scan(*list.active, index_id, prop_key, value, hash, seq);

  for (size_t f = 0; f < list.frozen.size(); ++f) {
    std::vector<uint64_t> ids = memtable_property_equality_scan(*list.frozen[f].memtable, index_id,
                                                                prop_key, value, hash, seq);
    // The memtables newer than this one: the active one and the frozen ones before it.
    erase_deleted_in_memtables(list, 1 + f, ids);
    c.older.insert(c.older.end(), ids.begin(), ids.end());
    c.older_ends.push_back(c.older.size());
  }

  const auto& declarations = view.sources->declarations;
  const size_t segments = list.segments.size();
  // Each segment's search is made once, across the passes that ask memory for its lines first.
  absl::InlinedVector<EqualityGroupSearch, 8> searches(segments);
  // Where the segments' lists start in `older`: what newer sources delete or tombstone is taken
  // out of them together once every segment has given its ids, so that each memtable is looked
  // at once per probe rather than once per segment.
  const size_t segments_from = c.older.size();
  // About the ids of a value shared by a few nodes in each segment, in one reservation.
  c.older.reserve(c.older.size() + 4 * segments);

  // Every segment's sidecar held at once when each is loaded and checked already, as on every
  // probe after the first: the passes then find each entry and take its lock once. Only the
  // first lock is waited for; when another is busy, or a sidecar is not ready, every one is let
  // go and the passes take them one at a time, so that no holder ever waits for a lock while it
  // keeps another.
  absl::InlinedVector<HeldSidecar, 8> held(segments);
  bool holding = segments > 1;
  for (size_t k = 0; k < segments && holding; ++k) {
    holding = hold_checked_sampled_sidecar(*list.segments[k], index_id, IndexEntity::NodeProperty,
                                           SecondaryIndexKind::Equality, k == 0, held[k]);
  }
  if (holding) {
    for (size_t k = 0; k < segments; ++k) {
      narrow_equality_group_search(held[k].payload(), hash, held[k].lookup(), searches[k]);
    }
    for (size_t k = 0; k < segments; ++k) {
      prefetch_equality_group_postings(held[k].payload(), hash, held[k].lookup(), searches[k]);
    }
    for (size_t k = 0; k < segments; ++k) {
      try {
        append_equality_group_ids(held[k].payload(), list.segments[k]->node_tombstones, hash,
                                  held[k].lookup(), searches[k], c.older);
      } catch (const EngineError& e) {
        for (HeldSidecar& h : held) {
          if (&h != &held[k]) h.release();
        }
        held[k].fail(e);
        return {std::nullopt, equality_index_state_report(declarations, index_id, e)};
      }
      held[k].release();
      c.older_ends.push_back(c.older.size());
    }
  } else {
    for (HeldSidecar& h : held) h.release();
    if (segments > 1) {
      for (size_t k = 0; k < segments; ++k) {
        prefetch_equality_sidecar_group(*list.segments[k], index_id, IndexEntity::NodeProperty,
                                        hash, searches[k]);
      }
      for (size_t k = 0; k < segments; ++k) {
        prefetch_equality_sidecar_postings(*list.segments[k], index_id, IndexEntity::NodeProperty,
                                           hash, searches[k]);
      }
    }
    for (size_t k = 0; k < segments; ++k) {
      try {
        if (!append_equality_sidecar_group_ids(*list.segments[k], index_id,
                                               IndexEntity::NodeProperty, hash, &searches[k],
                                               c.older)) {
          return {std::nullopt, equality_index_state_report(declarations, index_id, std::nullopt)};
        }
      } catch (const EngineError& e) {
        // Already evicted and marked failed in the segment: the index cannot answer this view.
        return {std::nullopt, equality_index_state_report(declarations, index_id, e)};
      }
      c.older_ends.push_back(c.older.size());
    }
  }

  // Takes out of the segments' lists the ids `gone(id, k)` says a newer source than segment k
  // removes, keeping each list's end.
  const size_t lists_from = c.older_ends.size() - segments;
  const auto erase_from_segments = [&](auto&& gone) {
    size_t out = segments_from;
    size_t at = segments_from;
    for (size_t k = 0; k < segments; ++k) {
      size_t& end = c.older_ends[lists_from + k];
      for (; at < end; ++at) {
        if (!gone(c.older[at], k)) c.older[out++] = c.older[at];
      }
      end = out;
    }
    c.older.resize(out);
  };
  for (size_t m = 0; m < list.memtable_count() && c.older.size() > segments_from; ++m) {
    const Memtable& memtable = list.memtable(m);
    std::shared_lock guard(memtable.lock());
    const TombstoneTable& tombstones = memtable.contents().node_tombstones;
    if (tombstones.empty()) continue;
    erase_from_segments([&](uint64_t id, size_t) {
      return tombstone_deleted_at(tombstones, id, list.visible_seq);
    });
  }
  if (c.older.size() > segments_from) {
    erase_from_segments([&](uint64_t id, size_t k) { return tombstoned_before(list, k, id); });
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
