// The core components of a segment built by a merge, after the merge has appended NodeRecords and
// EdgeRecords: NodeMetadata, EdgeMetadata, an empty Tombstones and the vector components, in the
// byte formats of the flush, from the merged entries in record order. Vector bytes are copied
// from the source segments' blobs unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "segment/merged_entries.h"
#include "segment/packed_container.h"
#include "segment/segment_view.h"

namespace quarvelle {

enum class MergedVectorKind : uint8_t { Dense, Sparse };

// The bytes of the entry's dense (sparse) vector in its source input's blob, a missing blob
// reading as empty. CorruptRecord "node {} {} vector range ..." for a range that overflows or
// ends beyond the blob.
ByteSpan merged_vector_bytes(std::span<const std::shared_ptr<const SegmentView>> inputs,
                             const MergedNodeEntry& entry, MergedVectorKind kind);

// The entries are walked over the inputs their input indexes name, once per table written.
// `node_records_at` and `edge_records_at` are the places in core.records() of the two tables the
// merge appended, whose digests may still be in the works: the metadata tables go into the
// container meanwhile, and the records are taken only where the segment's identity needs them.
// CorruptRecord for a vector range outside its source blob and for output offsets that
// overflow; IoError from the container.
MergedCoreOutput write_merged_core_components(uint64_t segment_id, SegmentCoreWriter& core,
                                              const MergedEntries& entries,
                                              size_t node_records_at, size_t edge_records_at);

}  // namespace quarvelle
