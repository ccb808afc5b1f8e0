// Edges out of one open segment: the EdgeRecords index search, record decoding, EdgeMetadata
// rows, single and batch reads with their write sequence, and the view read that takes only the
// fields a projection asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/records.h"
#include "memtable/memtable_read.h"
#include "segment/edge_metadata_layout.h"
#include "segment/segment_view.h"

namespace quarvelle {

struct EdgeRecordLocation {
  uint64_t index = 0;
  uint64_t offset = 0;
  bool operator==(const EdgeRecordLocation&) const = default;
};

std::optional<EdgeRecordLocation> find_edge_record_offset(const SegmentView& view, uint64_t edge_id);
// The record with the given id and seq 0.
EdgeRecord decode_edge_record(ByteSpan payload, uint64_t edge_id, uint64_t offset);
EdgeMetadataRow read_edge_metadata_row(const SegmentView& view, uint64_t row);
// The edge with its write sequence as `seq`; absent when tombstoned here or unknown.
std::optional<EdgeRecord> read_edge_by_id(const SegmentView& view, uint64_t edge_id);
// `requests` sorted by id; found edges replace the slot at their position, other slots stay.
void segment_get_edges_by_ids(const SegmentView& view, std::span<const PositionedId> requests,
                              std::span<std::optional<EdgeRecord>> slots);

struct EdgeFieldRequest {
  PropertySelection props;
  bool include_created_at = false;
};
struct EdgeViewFields {
  uint64_t edge_id = 0;
  uint64_t from = 0;
  uint64_t to = 0;
  uint32_t label_id = 0;
  float weight = 0.0f;
  int64_t updated_at = 0;
  int64_t valid_from = 0;
  int64_t valid_to = 0;
  std::optional<int64_t> created_at;
  PropertyMap props;
};
EdgeViewFields read_edge_for_view(const SegmentView& view, uint64_t row, uint64_t record_offset,
                                  const EdgeFieldRequest& request);

}  // namespace quarvelle
