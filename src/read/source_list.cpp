#include "read/source_list.h"

#include <algorithm>
#include <shared_mutex>
#include <stdexcept>
#include <string>

#include "memtable/memtable_adjacency.h"
#include "read/read_internal.h"

namespace quarvelle {

namespace read_internal {

void sort_unique_ids(std::vector<uint64_t>& ids) {
  sort_pending(std::span<uint64_t>(ids), std::less<>{});
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

void segment_reads_unavailable(std::string_view operation) {
  throw std::logic_error(std::string(operation) + ": the read view holds segments, which this "
                                                  "build cannot read yet");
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
  const auto pending = through_memtables(
      list, positioned(ids), [&](const Memtable& memtable, std::span<const PositionedId> p) {
        return memtable_node_metas(memtable, p, list.visible_seq, results);
      });
  if (!pending.empty() && !list.segments.empty()) {
    read_internal::segment_reads_unavailable("get_node_metas");
  }
  return results;
}

std::vector<std::optional<EdgeRecord>> source_list_get_many(const SourceList& list,
                                                            std::span<const uint64_t> ids) {
  std::vector<std::optional<EdgeRecord>> results(ids.size());
  if (ids.empty()) return results;
  const auto pending = through_memtables(
      list, positioned(ids), [&](const Memtable& memtable, std::span<const PositionedId> p) {
        return memtable_resolve_edge_records(memtable, p, list.visible_seq, results);
      });
  if (!pending.empty() && !list.segments.empty()) {
    read_internal::segment_reads_unavailable("source_list_get_many");
  }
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
  const auto pending = through_memtables(
      list, positioned(ids), [&](const Memtable& memtable, std::span<const PositionedId> p) {
        return memtable_resolve_node_records(memtable, p, list.visible_seq, results);
      });
  if (!pending.empty() && !list.segments.empty()) {
    read_internal::segment_reads_unavailable("source_list_get_node_records");
  }
  return results;
}

bool edge_known_in_newer_source(const SourceList& list, uint64_t edge_id, size_t k) {
  for (size_t m = 0; m < list.memtable_count(); ++m) {
    if (memtable_edge_state_at(list.memtable(m), edge_id, list.visible_seq) != EdgeState::Absent) {
      return true;
    }
  }
  if (k > list.segments.size()) throw std::logic_error("segment position beyond the source list");
  if (k > 0) read_internal::segment_reads_unavailable("edge_known_in_newer_source");
  return false;
}

bool is_shadowed_by_newer_tombstone(const SourceList& list, uint64_t edge_id, size_t k) {
  for (size_t m = 0; m < list.memtable_count(); ++m) {
    if (memtable_edge_deleted_at(list.memtable(m), edge_id, list.visible_seq)) return true;
  }
  if (k > list.segments.size()) throw std::logic_error("segment position beyond the source list");
  if (k > 0) read_internal::segment_reads_unavailable("is_shadowed_by_newer_tombstone");
  return false;
}

std::vector<LabelPostingCursor> open_label_postings(const SourceList& list, uint32_t label_id) {
  std::vector<LabelPostingCursor> cursors;
  cursors.reserve(list.memtable_count() + list.segments.size());
  for (size_t m = 0; m < list.memtable_count(); ++m) {
    cursors.push_back({memtable_node_ids_by_label(list.memtable(m), label_id, list.visible_seq)});
  }
  if (!list.segments.empty()) read_internal::segment_reads_unavailable("open_label_postings");
  return cursors;
}

size_t posting_seek_after(const LabelPostingCursor& cursor, std::optional<uint64_t> after) {
  if (!after) return 0;
  return static_cast<size_t>(std::upper_bound(cursor.ids.begin(), cursor.ids.end(), *after) -
                             cursor.ids.begin());
}

}  // namespace quarvelle
