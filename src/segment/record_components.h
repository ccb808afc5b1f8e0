// The encoders of one node and one edge record and of the Tombstones payload; the byte layouts
// of the five core components (NodeRecords, EdgeRecords, NodeMetadata, EdgeMetadata and
// Tombstones) are in their layout headers, included here for the writers and readers.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "core/msgpack.h"
#include "core/records.h"
#include "segment/edge_metadata_layout.h"
#include "segment/node_metadata_layout.h"
#include "segment/payload_stream.h"
#include "segment/record_layout.h"
#include "segment/tombstone_layout.h"

namespace quarvelle {

// The largest property map and record the u32 length fields can describe. Tests lower them to
// exercise the refusal without building gigabyte maps.
struct RecordSizeLimits {
  uint64_t max_prop_map_bytes = std::numeric_limits<uint32_t>::max();
  uint64_t max_record_bytes = std::numeric_limits<uint32_t>::max();
};

// An edge as the passes of a flush read it in id order: the fields of its record and of its
// metadata row, copied out of the edge map once, and its property entries, left where they are.
// Walking the map in id order costs a cache miss or two per edge and pass; walking rows costs
// nothing of the kind.
struct EdgeRow {
  uint64_t id = 0;
  uint64_t from = 0;
  uint64_t to = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  int64_t valid_from = 0;
  int64_t valid_to = 0;
  uint64_t seq = 0;
  uint32_t label_id = 0;
  float weight = 0.0f;
  std::span<const PropertyMap::Entry> props;
};

EdgeRow edge_row_of(uint64_t id, const EdgeRecord& edge);

// Clear `out` and append the record bytes. SerializationError for a key over 65535 bytes, a
// property map the encoder refuses, or a map or record longer than the limits allow.
void encode_node_record(const NodeRecord& node, ByteBuffer& out, const RecordSizeLimits& limits = {});
void write_edge_record(const EdgeRecord& edge, ByteBuffer& out, const RecordSizeLimits& limits = {});
void write_edge_record(const EdgeRow& edge, ByteBuffer& out, const RecordSizeLimits& limits = {});

struct TombstoneEntry {
  enum class Kind : uint8_t { Node = 0, Edge = 1 };
  Kind kind = Kind::Node;
  uint64_t id = 0;
  int64_t deleted_at = 0;
  uint64_t seq = 0;

  bool operator==(const TombstoneEntry&) const = default;
};

// All node entries by ascending id, then all edge entries by ascending id.
ByteBuffer encode_tombstones(std::span<const TombstoneEntry> entries);

// --- metadata payloads, shared by the flush and the compaction writers ---

// CorruptRecord "node metadata offset overflow" when the rows of `rows` nodes end past 64 bits,
// "node metadata label ID offset overflow" when the label-offset table does.
void check_node_metadata_rows(uint64_t rows);

// The NodeMetadata payload of `n` nodes holding `label_count` label ids in all: the header, the
// rows, the label-offset table and the label ids. `row(i)` gives row i's fields (asked once, in
// order) and `labels(i)` its label ids (asked twice, in order). The caller has checked `n`.
template <typename Row, typename Labels>
void put_node_metadata_payload(PayloadStream<ComponentPayloadWriter>& s, uint64_t n,
                               uint64_t label_count, Row&& row, Labels&& labels) {
  node_metadata::put_header(s.claim(node_metadata::kHeaderSize), n, label_count);
  for (uint64_t i = 0; i < n; ++i) node_metadata::put_row(s.claim(node_metadata::kRowSize), row(i));
  uint64_t running = 0;
  s.u64(running);
  for (uint64_t i = 0; i < n; ++i) {
    running += labels(i).size();
    s.u64(running);
  }
  for (uint64_t i = 0; i < n; ++i) {
    for (uint32_t label : labels(i)) s.u32(label);
  }
}

// The EdgeMetadata payload of `n` edges; `row(i)` gives row i (asked once, in order).
template <typename Row>
void put_edge_metadata_payload(PayloadStream<ComponentPayloadWriter>& s, uint64_t n, Row&& row) {
  s.u64(n);
  for (uint64_t i = 0; i < n; ++i) edge_metadata::put_row(s.claim(edge_metadata::kRowSize), row(i));
}

}  // namespace quarvelle
