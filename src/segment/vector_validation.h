// The checks a segment's vector components pass when it is opened: the node vector rows against
// the two vector blobs and the node count (a failure fails the open), the dense HNSW files against
// the dense vectors and the configured dense vector settings, and the sparse posting files against
// the sparse vectors (failures there only make those files unavailable). Only headers, lengths and
// the node vector rows are read; index entries, postings and graph lists are left to the searches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/engine_error.h"
#include "core/options.h"
#include "segment/segment_view.h"

namespace quarvelle {

struct NodeVectorCounts {
  uint64_t dense = 0;
  uint64_t sparse = 0;
  bool operator==(const NodeVectorCounts&) const = default;
};

// `metadata` is the NodeVectorMetadata payload, the lengths those of the two blobs, and
// `node_metadata_rows` the row count of NodeMetadata. CorruptRecord on the first broken rule.
NodeVectorCounts validate_node_vector_components(uint64_t segment_id, ByteSpan metadata,
                                                 uint64_t dense_blob_len, uint64_t sparse_blob_len,
                                                 uint64_t node_metadata_rows);

// Nothing when the segment has neither HNSW file; the accepted header otherwise.
std::optional<DenseHnswHeader> validate_dense_hnsw_files(
    ByteSpan metadata, uint64_t graph_len, uint64_t dense_vector_count,
    const std::optional<DenseVectorConfig>& config);

void validate_sparse_posting_files(ByteSpan index, uint64_t postings_len,
                                   uint64_t sparse_vector_count);

// The reason recorded for a component refused by one of these checks.
std::string format_component_reason(const EngineError& error);

// Marks both sparse posting components with the error's reason.
void check_optional_component_statuses(const SegmentComponents& components, const EngineError& error);

}  // namespace quarvelle
