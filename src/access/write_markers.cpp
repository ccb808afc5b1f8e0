/*
 * Finds the newest write of an id by walking a read's sources, memtables first and then segments,
 * and returning at the first one that knows the id. Sequences from different sources are never
 * compared, so the answer is the newest only while the list runs from newest source to oldest. The
 * node and edge lookups take the same steps and keep no state between calls.
 */
#include "access/write_markers.h"

#include "access/merged_read.h"
#include "memtable/memtable_read.h"
#include "segment/edge_reads.h"
#include "segment/node_reads.h"
#include "segment/segment_view.h"

namespace quarvelle {

WriteMarker latest_node_marker(const SourceList& list, uint64_t node_id) {
  for (size_t m = 0; m < list.memtable_count(); ++m) {
    const Memtable& memtable = list.memtable(m);
    if (auto record = memtable_get_node_at(memtable, node_id, list.visible_seq)) {
      return {WriteMarkerKind::Live, record->seq};
    }
    if (auto deletion = memtable_node_deletion_at(memtable, node_id, list.visible_seq)) {
      return {WriteMarkerKind::Deleted, deletion->seq};
    }
  }
  for (const SegmentHandle& segment : list.segments) {
    // Tested before the stored record, so a segment holding both for one id reports the deletion.
    if (const auto it = segment->node_tombstones.find(node_id); it != segment->node_tombstones.end()) {
      return {WriteMarkerKind::Deleted, it->second.seq};
    }
    std::optional<NodeRecord> record;
    // A true return with no record filled in also counts as not found, and the next older segment
    // is asked.
    if (read_stored_node_into(*segment, node_id, record) && record) {
      return {WriteMarkerKind::Live, record->seq};
    }
  }
  return {};
}

WriteMarker latest_edge_marker(const SourceList& list, uint64_t edge_id) {
  for (size_t m = 0; m < list.memtable_count(); ++m) {
    const Memtable& memtable = list.memtable(m);
    if (auto record = memtable_get_edge_at(memtable, edge_id, list.visible_seq)) {
      return {WriteMarkerKind::Live, record->seq};
    }
    if (auto deletion = memtable_edge_deletion_at(memtable, edge_id, list.visible_seq)) {
      return {WriteMarkerKind::Deleted, deletion->seq};
    }
  }
  for (const SegmentHandle& segment : list.segments) {
    if (const auto it = segment->edge_tombstones.find(edge_id); it != segment->edge_tombstones.end()) {
      return {WriteMarkerKind::Deleted, it->second.seq};
    }
    if (auto record = read_edge_by_id(*segment, edge_id)) return {WriteMarkerKind::Live, record->seq};
  }
  return {};
}

}  // namespace quarvelle
