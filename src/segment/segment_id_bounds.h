// The least and greatest node (edge) id a segment holds anything of: a record, a metadata row or
// a tombstone. An id outside them is unknown to the segment, so a merged read need not ask it.
// Read once per open segment and kept in its view.
#pragma once

#include <cstdint>

#include "segment/segment_view.h"

namespace quarvelle {

// A table whose stored count its payload cannot hold gives the whole id space, so that a damaged
// segment is still asked about every id and reports its own damage.
const SegmentIdBounds& segment_node_id_bounds(const SegmentView& segment);
const SegmentIdBounds& segment_edge_id_bounds(const SegmentView& segment);

}  // namespace quarvelle
