/*
 * Finds the first and last id of each input segment's node or edge record index and reads metadata
 * row counts, without decoding records. A cursor moves through the segments: a call skips those
 * that yield no span and stops after the first that does, so repeated calls walk the whole list.
 * Two more functions build the errors for overflowing data spans.
 */
#include "segment/compaction_inputs.h"

#include <limits>

#include <fmt/format.h>

#include "segment/record_layout.h"

namespace quarvelle {

namespace {

std::optional<MergeIdSpan> records_index_span(ByteSpan payload) {
  const uint64_t n = leading_count(payload);
  if (n == 0) return std::nullopt;
  using namespace record_table;
  // Bounds the count before it is turned into an offset: a huge count from a damaged header could
  // otherwise wrap round to a small offset that passes the size check below.
  if (n - 1 > (std::numeric_limits<uint64_t>::max() - kIndexAt) / kIndexEntrySize) return std::nullopt;
  const uint64_t last_at = entry_id_at(n - 1);
  // A count was read, so the payload has 8 bytes; an index too short for its last entry (and so
  // for its first) contributes no span.
  if (last_at > payload.size() - kCountSize) return std::nullopt;
  // With a single entry both offsets are the same, so first_id equals last_id.
  return MergeIdSpan{read_u64_at(payload, entry_id_at(0)), read_u64_at(payload, last_at)};
}

template <typename Payload>
std::optional<MergeIdSpan> next_span(MergeInputCursor& cursor, Payload payload_of) {
  while (cursor.next < cursor.segments.size()) {
    // The cursor moves on before the segment is examined, so neither a skipped segment nor a
    // returned one is seen again by the next call.
    const SegmentView& segment = *cursor.segments[cursor.next++];
    if (auto span = records_index_span(payload_of(segment))) return span;
  }
  return std::nullopt;
}

}  // namespace

std::optional<MergeIdSpan> read_merge_node_entries(MergeInputCursor& cursor) {
  return next_span(cursor, [](const SegmentView& s) { return component_bytes(s.node_records); });
}

std::optional<MergeIdSpan> read_merge_edge_entries(MergeInputCursor& cursor) {
  return next_span(cursor, [](const SegmentView& s) { return component_bytes(s.edge_records); });
}

uint64_t node_metadata_count(const SegmentView& segment) { return leading_count(segment.node_metadata); }

uint64_t edge_metadata_count(const SegmentView& segment) { return leading_count(segment.edge_metadata); }

EngineError format_merge_node_mismatch(uint64_t node_id, uint64_t start, uint32_t len) {
  return EngineError::corrupt_record(
      fmt::format("node {} data span offset overflow: start={}, len={}", node_id, start, len));
}

EngineError format_merge_edge_mismatch(uint64_t edge_id, uint64_t start, uint32_t len) {
  return EngineError::corrupt_record(
      fmt::format("edge {} data span offset overflow: start={}, len={}", edge_id, start, len));
}

}  // namespace quarvelle
