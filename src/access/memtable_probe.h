// Single probes of one memtable at a snapshot, under a read lock the caller holds.
#pragma once

#include <cstdint>
#include <variant>

#include "access/read_source.h"
#include "memtable/memtable.h"

namespace quarvelle {

// What one memtable says about an id at a snapshot: the newest visible version decides, and
// with no visible version a visible tombstone still marks the id deleted.

template <typename Record>
struct Probe {
  SourceVerdict state = SourceVerdict::Unknown;
  const Record* record = nullptr;  // set when live; valid while the lock is held
};

// `whole`: the caller copies the record, whose out-of-slot memory then loads with the slot.
template <typename Record, typename Slot>
Probe<Record> probe_slot(const SlotTable<Slot>& table, const TombstoneTable& tombstones,
                         uint64_t id, uint64_t snapshot, bool whole) {
  if (const Slot* slot = whole ? table.find_whole(id) : table.find(id)) {
    if (const auto* version = slot->visible_at(snapshot)) {
      if (const auto* record = std::get_if<Record>(version)) return {SourceVerdict::Live, record};
      return {SourceVerdict::Deleted, nullptr};
    }
  }
  return {tombstone_deleted_at(tombstones, id, snapshot) ? SourceVerdict::Deleted : SourceVerdict::Unknown, nullptr};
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

}  // namespace quarvelle
