// The node time index of a segment (TimestampIndex): a u64 entry count, then 20-byte entries
// sorted by label id (unsigned) and, within a label, by `updated_at` (signed): u32 label id,
// i64 `updated_at` in ms, u64 node id, little-endian and unaligned. The range scan finds the
// nodes of one label updated inside a time window with one binary search and a walk over the
// matching entries.
#pragma once

#include <cstdint>
#include <vector>

#include "segment/segment_view.h"

namespace quarvelle {

namespace timestamp_index {
inline constexpr uint64_t kCountAt = 0;
inline constexpr uint64_t kEntriesAt = 8;
inline constexpr uint64_t kEntrySize = 20;
inline constexpr uint64_t kLabelIdAt = 0;
inline constexpr uint64_t kUpdatedAtAt = 4;
inline constexpr uint64_t kNodeIdAt = 12;
}  // namespace timestamp_index

// The ids of the label's nodes whose indexed `updated_at` lies in [from_ms, to_ms] (inclusive),
// less the segment's own node tombstones, ascending. to_ms < from_ms reads nothing. CorruptRecord
// "timestamp index missing or truncated (< 8 bytes)" for a payload shorter than 8 bytes, and the
// checked reads' errors for entries past the payload.
std::vector<uint64_t> segment_timestamp_range_ids(const SegmentView& view, uint32_t label_id,
                                                  int64_t from_ms, int64_t to_ms);

}  // namespace quarvelle
