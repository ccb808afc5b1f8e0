#include "read/source_list.h"

#include <algorithm>
#include <shared_mutex>
#include <stdexcept>
#include <string>

#include "memtable/memtable_adjacency.h"
#include "read/read_internal.h"
#include "segment/edge_reads.h"
#include "segment/node_reads.h"

namespace quarvelle {

namespace read_internal {

void sort_unique_ids(std::vector<uint64_t>& ids) {
  sort_pending(std::span<uint64_t>(ids), std::less<>{});
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace read_internal

namespace {

std::vector<PositionedId> positioned(std::span<const uint64_t> ids) {
  std::vector<PositionedId> pending;
  pending.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) pending.push_back({i, ids[i]});
  return pending;
}

// Runs one memtable batch step per memtable, newest first, while ids are pending; returns what
// is still pending for the segments.
template <typename Step>
std::vector<PositionedId> through_memtables(const SourceList& list, std::vector<PositionedId> pending,
                                            Step step) {
  for (size_t m = 0; m < list.memtable_count() && !pending.empty(); ++m) {
    pending = step(list.memtable(m), std::span<const PositionedId>(pending));
  }
  return pending;
}

// Runs one segment step per segment, newest first, over the pairs no memtable decided, sorted
// by id once so that each segment answers them in one pass.
template <typename Step>
void through_segments(const SourceList& list, std::vector<PositionedId> pending, Step step) {
  if (pending.empty() || list.segments.empty()) return;
  read_internal::sort_pending_by_id(pending);
  for (const SegmentHandle& segment : list.segments) {
    if (pending.empty()) return;
    step(*segment, pending);
  }
}

}  // namespace

SourceList source_list_of(const ReadSources& sources, uint64_t visible_seq) {
  return SourceList{sources.active_memtable.get(), sources.frozen_memtables, sources.segments,
                    visible_seq};
}

SourceList source_list_of(const ReadView& view) {
  return source_list_of(*view.sources, view.visible_seq);
}

std::vector<NodeMeta> get_node_metas(const SourceList& list, std::span<const uint64_t> ids) {
  std::vector<NodeMeta> results(ids.size());
  if (ids.empty()) return results;
  auto pending = through_memtables(
      list, positioned(ids), [&](const Memtable& memtable, std::span<const PositionedId> p) {
        return memtable_node_metas(memtable, p, list.visible_seq, results);
      });
  through_segments(list, std::move(pending), [&](const SegmentView& segment, auto& p) {
    read_internal::segment_node_metas(segment, p, results);
  });
  return results;
}

std::vector<std::optional<EdgeRecord>> source_list_get_many(const SourceList& list,
                                                            std::span<const uint64_t> ids) {
  std::vector<std::optional<EdgeRecord>> results(ids.size());
  if (ids.empty()) return results;
  auto pending = through_memtables(
      list, positioned(ids), [&](const Memtable& memtable, std::span<const PositionedId> p) {
        return memtable_resolve_edge_records(memtable, p, list.visible_seq, results);
      });
  through_segments(list, std::move(pending), [&](const SegmentView& segment, auto& p) {
    read_internal::segment_edge_records(segment, p, results);
  });
  return results;
}

std::vector<std::optional<EdgeRecord>> source_list_get_many(const ReadSources& sources,
                                                            uint64_t visible_seq,
                                                            std::span<const uint64_t> ids) {
  return source_list_get_many(source_list_of(sources, visible_seq), ids);
}

std::vector<std::optional<NodeRecord>> source_list_get_node_records(const SourceList& list,
                                                                    std::span<const uint64_t> ids) {
  std::vector<std::optional<NodeRecord>> results(ids.size());
  if (ids.empty()) return results;
  auto pending = through_memtables(
      list, positioned(ids), [&](const Memtable& memtable, std::span<const PositionedId> p) {
        return memtable_resolve_node_records(memtable, p, list.visible_seq, results);
      });
  through_segments(list, std::move(pending), [&](const SegmentView& segment, auto& p) {
    segment_resolve_node_records(segment, p, results);
  });
  return results;
}

bool edge_known_in_newer_source(const SourceList& list, uint64_t edge_id, size_t k) {
  for (size_t m = 0; m < list.memtable_count(); ++m) {
    if (memtable_edge_state_at(list.memtable(m), edge_id, list.visible_seq) != EdgeState::Absent) {
      return true;
    }
  }
  if (k > list.segments.size()) throw std::logic_error("segment position beyond the source list");
  for (size_t s = 0; s < k; ++s) {
    const SegmentView& segment = *list.segments[s];
    // A damaged index of a newer segment must not hide the edge an older one holds: a failed
    // lookup counts as not found.
    try {
      if (find_edge_record_offset(segment, edge_id)) return true;
    } catch (const EngineError&) {
    }
    if (segment.edge_tombstones.contains(edge_id)) return true;
  }
  return false;
}

bool is_shadowed_by_newer_tombstone(const SourceList& list, uint64_t edge_id, size_t k) {
  for (size_t m = 0; m < list.memtable_count(); ++m) {
    if (memtable_edge_deleted_at(list.memtable(m), edge_id, list.visible_seq)) return true;
  }
  if (k > list.segments.size()) throw std::logic_error("segment position beyond the source list");
  for (size_t s = 0; s < k; ++s) {
    if (list.segments[s]->edge_tombstones.contains(edge_id)) return true;
  }
  return false;
}

std::vector<LabelPostingCursor> open_label_postings(const SourceList& list, uint32_t label_id) {
  std::vector<LabelPostingCursor> cursors;
  cursors.reserve(list.memtable_count() + list.segments.size());
  for (size_t m = 0; m < list.memtable_count(); ++m) {
    cursors.push_back({memtable_node_ids_by_label(list.memtable(m), label_id, list.visible_seq)});
  }
  for (const SegmentHandle& segment : list.segments) {
    const auto range = label_index_postings(component_bytes(segment->node_label_index), label_id);
    if (!range || range->count == 0) continue;
    LabelPostingCursor cursor;
    cursor.segment = segment.get();
    cursor.offset = range->offset;
    cursor.count = range->count;
    cursors.push_back(std::move(cursor));
  }
  return cursors;
}

size_t LabelPostingCursor::size() const {
  return segment != nullptr ? static_cast<size_t>(count) : ids.size();
}

uint64_t LabelPostingCursor::at(size_t i) const {
  if (segment == nullptr) return ids[i];
  return *posting_id_at(SegmentPostingRange{segment, offset, count}, i);
}

size_t posting_seek_after(const LabelPostingCursor& cursor, std::optional<uint64_t> after) {
  if (!after) return 0;
  size_t lo = 0;
  size_t hi = cursor.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (cursor.at(mid) <= *after) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace quarvelle
