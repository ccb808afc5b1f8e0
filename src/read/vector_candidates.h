// Resolving a set of node ids source by source for the vector searches: the newest source that
// knows an id decides it, as everywhere on the read path.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include <absl/functional/function_ref.h>

#include "access/source_list.h"
#include "core/records.h"
#include "memtable/memtable.h"
#include "segment/node_reads.h"
#include "segment/segment_view.h"

namespace quarvelle {

// The live version of a node visible at the snapshot; null for none or a deletion marker. The
// caller holds the memtable's lock.
inline const NodeRecord* visible_live_record(const NodeSlot& slot, uint64_t snapshot) {
  const NodeVersion* version = slot.visible_at(snapshot);
  return version == nullptr ? nullptr : std::get_if<NodeRecord>(version);
}

// `pending` ascending and distinct. Each memtable (active, then frozen newest first, each under
// its read lock) drops the ids it deletes as of the view and hands its visible live versions to
// `memtable_live`; each segment (newest first) drops its tombstoned ids and hands the metadata
// row of every id it holds to `segment_row`, found by one walk over the row table or by
// bisection, whichever is cheaper for the pending ids. Ids no source holds are passed over.
// The visitors run in ascending id order within each source. CorruptRecord for a row table read
// beyond its payload.
void resolve_node_candidates(
    const SourceList& list, std::vector<uint64_t> pending,
    absl::FunctionRef<void(uint64_t id, const NodeRecord& record)> memtable_live,
    absl::FunctionRef<void(const SegmentView& segment, uint64_t id, uint64_t row)> segment_row);

// Node vector metadata row `row`, checked to end within its payload (CorruptRecord "node vector
// meta offset overflow", "node vector meta read at index {} exceeds data length {}"). A segment
// without the component gives an empty slice: no vectors.
NodeVectorSlice checked_node_vector_slice(const SegmentView& segment, uint64_t row);

// Node metadata row `row` with its checked vector row.
struct NodeVectorRow {
  NodeMetadataRow row;
  NodeVectorSlice vectors;
};
NodeVectorRow read_node_vector_location(const SegmentView& segment, uint64_t row);

}  // namespace quarvelle
