// What a compaction reads of its input segments before and while it merges them, taken from the
// headers of the record and metadata components without decoding a record: the id span of each
// segment's node and edge record index (whether the inputs can be merged by concatenation), the
// metadata row counts (progress totals), and the errors for a record data span that overflows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/engine_error.h"
#include "segment/segment_view.h"

namespace quarvelle {

// The ids of the first and the last entry of a records index.
struct MergeIdSpan {
  uint64_t first_id = 0;
  uint64_t last_id = 0;
  bool operator==(const MergeIdSpan&) const = default;
};

// The input segments of a compaction and the next one to look at.
struct MergeInputCursor {
  std::span<const std::shared_ptr<const SegmentView>> segments;
  size_t next = 0;
};

// The span of the next segment whose NodeRecords (EdgeRecords) index yields one; nothing at the
// end of the list. A segment with an empty, missing or unreadable index is passed over: the merge
// finds such damage when it reads the records.
std::optional<MergeIdSpan> read_merge_node_entries(MergeInputCursor& cursor);
std::optional<MergeIdSpan> read_merge_edge_entries(MergeInputCursor& cursor);

// The row count at the head of NodeMetadata (EdgeMetadata); 0 when it cannot be read.
uint64_t node_metadata_count(const SegmentView& segment);
uint64_t edge_metadata_count(const SegmentView& segment);

// A winning record's data span whose end does not fit in 64 bits.
EngineError format_merge_node_mismatch(uint64_t node_id, uint64_t start, uint32_t len);
EngineError format_merge_edge_mismatch(uint64_t edge_id, uint64_t start, uint32_t len);

}  // namespace quarvelle
