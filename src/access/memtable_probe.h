// Single probes of one memtable at a snapshot, under a read lock the caller holds.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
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

// The memtable source's point gets, defined beside the probes so that the merged point reads,
// which call them through the concrete type, inline them: a point read on the active memtable is
// a hash probe and a copy.
inline SourceVerdict MemtableSource::get_node(uint64_t id, std::optional<NodeRecord>* out) const {
  std::shared_lock guard(memtable_->lock());
  const auto found = probe_node(memtable_->contents(), id, snapshot_);
  if (found.state == SourceVerdict::Live && out != nullptr) out->emplace(*found.record);
  return found.state;
}

inline SourceVerdict MemtableSource::get_edge(uint64_t id, std::optional<EdgeRecord>* out) const {
  std::shared_lock guard(memtable_->lock());
  const auto found = out != nullptr ? probe_edge_record(memtable_->contents(), id, snapshot_)
                                    : probe_edge(memtable_->contents(), id, snapshot_);
  if (found.state == SourceVerdict::Live && out != nullptr) out->emplace(*found.record);
  return found.state;
}

}  // namespace quarvelle
