#include "segment/segment_id_bounds.h"

#include <limits>
#include <mutex>

#include "core/engine_error.h"
#include "segment/node_reads.h"
#include "segment/record_layout.h"

namespace quarvelle {

namespace {

void widen(SegmentIdBounds& b, uint64_t id) {
  if (b.empty) {
    b = SegmentIdBounds{id, id, false};
    return;
  }
  b.lo = std::min(b.lo, id);
  b.hi = std::max(b.hi, id);
}

constexpr SegmentIdBounds kEverything{0, std::numeric_limits<uint64_t>::max(), false};

// The first and last ids of a record table (sorted by id); false when its count overruns it.
bool widen_by_record_table(SegmentIdBounds& b, ByteSpan records) {
  using namespace record_table;
  if (records.size() < kCountSize) return true;
  const uint64_t count = read_u64_at(records, kCountAt);
  if (count == 0) return true;
  if (count > (records.size() - kIndexAt) / kIndexEntrySize) return false;
  widen(b, read_u64_at(records, entry_id_at(0)));
  widen(b, read_u64_at(records, entry_id_at(count - 1)));
  return true;
}

void widen_by_tombstones(SegmentIdBounds& b, const TombstoneMap& tombstones) {
  for (const auto& [id, tombstone] : tombstones) widen(b, id);
}

SegmentIdBounds node_bounds(const SegmentView& segment) {
  SegmentIdBounds b;
  if (!widen_by_record_table(b, component_bytes(segment.node_records))) return kEverything;
  // The metadata rows answer the partial reads; they are written from the same records, but a
  // read must not skip a segment whose rows reach further.
  const ByteSpan metadata = component_bytes(segment.node_metadata);
  if (const auto header = parse_node_metadata_header(metadata); header && header->row_count > 0) {
    try {
      widen(b, read_node_metadata_row(metadata, *header, 0).node_id);
      widen(b, read_node_metadata_row(metadata, *header, header->row_count - 1).node_id);
    } catch (const EngineError&) {
      return kEverything;
    }
  }
  widen_by_tombstones(b, segment.node_tombstones);
  return b;
}

SegmentIdBounds edge_bounds(const SegmentView& segment) {
  SegmentIdBounds b;
  if (!widen_by_record_table(b, component_bytes(segment.edge_records))) return kEverything;
  widen_by_tombstones(b, segment.edge_tombstones);
  return b;
}

}  // namespace

const SegmentIdBounds& segment_node_id_bounds(const SegmentView& segment) {
  std::call_once(segment.id_bounds_once, [&] {
    segment.node_id_bounds = node_bounds(segment);
    segment.edge_id_bounds = edge_bounds(segment);
  });
  return segment.node_id_bounds;
}

const SegmentIdBounds& segment_edge_id_bounds(const SegmentView& segment) {
  segment_node_id_bounds(segment);
  return segment.edge_id_bounds;
}

}  // namespace quarvelle
