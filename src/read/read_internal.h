// Helpers shared by the read-path files: single-probe memtable answers under a lock the caller
// holds, the sort used for pending lists, and the batch steps of one segment.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <optional>
#include <variant>
#include <vector>

#include "memtable/memtable.h"
#include "memtable/memtable_read.h"
#include "read/point_reads.h"
#include "segment/segment_view.h"

namespace quarvelle::read_internal {

// What one memtable says about an id at a snapshot: the newest visible version decides, and
// with no visible version a visible tombstone still marks the id deleted.
enum class Known : uint8_t { Live, Deleted, Unknown };

template <typename Record>
struct Probe {
  Known state = Known::Unknown;
  const Record* record = nullptr;  // set when live; valid while the lock is held
};

// `whole`: the caller copies the record, whose out-of-slot memory then loads with the slot.
template <typename Record, typename Slot>
Probe<Record> probe_slot(const SlotTable<Slot>& table, const TombstoneTable& tombstones,
                         uint64_t id, uint64_t snapshot, bool whole) {
  if (const Slot* slot = whole ? table.find_whole(id) : table.find(id)) {
    if (const auto* version = slot->visible_at(snapshot)) {
      if (const auto* record = std::get_if<Record>(version)) return {Known::Live, record};
      return {Known::Deleted, nullptr};
    }
  }
  return {tombstone_deleted_at(tombstones, id, snapshot) ? Known::Deleted : Known::Unknown, nullptr};
}

// For point reads, which copy the node they find.
inline Probe<NodeRecord> probe_node(const MemtableContents& contents, uint64_t id,
                                    uint64_t snapshot) {
  return probe_slot<NodeRecord>(contents.nodes, contents.node_tombstones, id, snapshot, true);
}

inline Probe<EdgeRecord> probe_edge(const MemtableContents& contents, uint64_t id,
                                    uint64_t snapshot) {
  return probe_slot<EdgeRecord>(contents.edges, contents.edge_tombstones, id, snapshot, false);
}

// As probe_edge, for a caller that copies the record.
inline Probe<EdgeRecord> probe_edge_record(const MemtableContents& contents, uint64_t id,
                                           uint64_t snapshot) {
  return probe_slot<EdgeRecord>(contents.edges, contents.edge_tombstones, id, snapshot, true);
}

// Short lists (the common case of a point or small batch read) sort fastest by insertion; longer
// ones by an unstable sort. Equal elements stay adjacent either way.
template <typename T, typename Less>
void sort_pending(std::span<T> items, Less less) {
  if (items.size() <= 20) {
    for (size_t i = 1; i < items.size(); ++i) {
      T value = std::move(items[i]);
      size_t j = i;
      for (; j > 0 && less(value, items[j - 1]); --j) items[j] = std::move(items[j - 1]);
      items[j] = std::move(value);
    }
  } else {
    std::sort(items.begin(), items.end(), less);
  }
}

// Sorts ascending and drops repeats.
void sort_unique_ids(std::vector<uint64_t>& ids);

// --- the segment steps: each runs after the memtables, newest segment first, over pending
// pairs sorted by id; a step removes from `pending` what its segment decides ---

// Sorts pairs by id; equal ids stay adjacent.
void sort_pending_by_id(std::vector<PositionedId>& pending);

// Tombstoned pairs become deleted, rows found become live.
void segment_node_metas(const SegmentView& segment, std::vector<PositionedId>& pending,
                        std::span<NodeMeta> results);
// Tombstoned pairs stay absent, rows found fill their record.
void segment_edge_records(const SegmentView& segment, std::vector<PositionedId>& pending,
                          std::span<std::optional<EdgeRecord>> results);
void segment_hydrated_nodes(const SegmentView& segment, std::vector<PositionedId>& pending,
                            const NodeHydrationOptions& needs,
                            std::span<std::optional<HydratedNode>> results);
void segment_hydrated_edges(const SegmentView& segment, std::vector<PositionedId>& pending,
                            const EdgeHydrationOptions& needs,
                            std::span<std::optional<HydratedEdge>> results);
void segment_edge_cores(const SegmentView& segment, std::vector<PositionedId>& pending,
                        std::span<std::optional<EdgeCore>> results);

}  // namespace quarvelle::read_internal
