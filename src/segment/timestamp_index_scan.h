// The node time index of a segment (TimestampIndex, laid out in segment/time_index_layout.h):
// entries sorted by label id (unsigned) and, within a label, by `updated_at` (signed). The range
// scan finds the nodes of one label updated inside a time window with one binary search and a
// walk over the matching entries.
#pragma once

#include <cstdint>
#include <vector>

#include "segment/segment_view.h"
#include "segment/time_index_layout.h"

namespace quarvelle {

// The ids of the label's nodes whose indexed `updated_at` lies in [from_ms, to_ms] (inclusive),
// less the segment's own node tombstones, ascending. to_ms < from_ms reads nothing. CorruptRecord
// "timestamp index missing or truncated (< 8 bytes)" for a payload shorter than 8 bytes, and the
// checked reads' errors for entries past the payload.
std::vector<uint64_t> segment_timestamp_range_ids(const SegmentView& view, uint32_t label_id,
                                                  int64_t from_ms, int64_t to_ms);

}  // namespace quarvelle
