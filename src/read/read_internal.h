// Helpers shared by the read-path files: single-probe memtable answers under a lock the caller
// holds, the sort used for pending lists, and the point where segment sources join.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "memtable/memtable.h"

namespace quarvelle::read_internal {

// What one memtable says about an id at a snapshot: the newest visible version decides, and
// with no visible version a visible tombstone still marks the id deleted.
enum class Known : uint8_t { Live, Deleted, Unknown };

template <typename Record>
struct Probe {
  Known state = Known::Unknown;
  const Record* record = nullptr;  // set when live; valid while the lock is held
};

template <typename Record, typename Slot>
Probe<Record> probe_slot(const SlotTable<Slot>& table, const TombstoneTable& tombstones,
                         uint64_t id, uint64_t snapshot) {
  if (const Slot* slot = table.find(id)) {
    if (const auto* version = slot->visible_at(snapshot)) {
      if (const auto* record = std::get_if<Record>(version)) return {Known::Live, record};
      return {Known::Deleted, nullptr};
    }
  }
  return {tombstone_deleted_at(tombstones, id, snapshot) ? Known::Deleted : Known::Unknown, nullptr};
}

inline Probe<NodeRecord> probe_node(const MemtableContents& contents, uint64_t id,
                                    uint64_t snapshot) {
  return probe_slot<NodeRecord>(contents.nodes, contents.node_tombstones, id, snapshot);
}

inline Probe<EdgeRecord> probe_edge(const MemtableContents& contents, uint64_t id,
                                    uint64_t snapshot) {
  return probe_slot<EdgeRecord>(contents.edges, contents.edge_tombstones, id, snapshot);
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

// Segments join every merged read after the memtables, once the segment reader exists. Until
// then no view holds a segment; a read that meets one stops here instead of answering without it.
[[noreturn]] void segment_reads_unavailable(std::string_view operation);

}  // namespace quarvelle::read_internal
