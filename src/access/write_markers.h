// The newest write of one node or edge id across a read's sources: a live version with the
// sequence that wrote it, a deletion with its sequence, or nothing. Commit conflict checks
// compare that sequence with the sequence their transaction began at.
#pragma once

#include <cstdint>

#include "access/source_list.h"

namespace quarvelle {

enum class WriteMarkerKind : uint8_t { Absent, Live, Deleted };

struct WriteMarker {
  WriteMarkerKind kind = WriteMarkerKind::Absent;
  uint64_t seq = 0;  // Live: the record's write sequence; Deleted: the deletion's sequence

  bool operator==(const WriteMarker&) const = default;
};

// The first source that knows the id decides: a memtable by its version visible at the list's
// sequence, a segment by its tombstones and then its record (the record's metadata carries its
// write sequence). Segment read errors are thrown.
WriteMarker latest_node_marker(const SourceList& list, uint64_t node_id);
WriteMarker latest_edge_marker(const SourceList& list, uint64_t edge_id);

}  // namespace quarvelle
