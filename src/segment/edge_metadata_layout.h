// The byte layout of the EdgeMetadata payload: a u64 row count, then one 80-byte row per edge in
// EdgeRecords order. Integers are little-endian. Every position a reader or writer of this
// payload uses is named here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/coding.h"

namespace quarvelle {

// One row as readers and the writer see it.
struct EdgeMetadataRow {
  uint64_t edge_id = 0;
  uint64_t record_offset = 0;
  uint32_t record_len = 0;
  uint64_t from = 0;
  uint64_t to = 0;
  uint32_t label_id = 0;
  int64_t updated_at = 0;
  float weight = 0.0f;
  int64_t valid_from = 0;
  int64_t valid_to = 0;
  uint64_t write_seq = 0;
  bool operator==(const EdgeMetadataRow&) const = default;
};

}  // namespace quarvelle

namespace quarvelle::edge_metadata {

inline constexpr uint64_t kRowCountAt = 0;
inline constexpr uint64_t kRowsAt = 8;
inline constexpr uint64_t kRowSize = 80;

inline constexpr uint64_t kEdgeIdAt = 0;
inline constexpr uint64_t kRecordOffsetAt = 8;
inline constexpr uint64_t kRecordLenAt = 16;
inline constexpr uint64_t kFromAt = 20;
inline constexpr uint64_t kToAt = 28;
inline constexpr uint64_t kLabelIdAt = 36;
inline constexpr uint64_t kUpdatedAtAt = 40;
inline constexpr uint64_t kWeightAt = 48;
inline constexpr uint64_t kValidFromAt = 52;
inline constexpr uint64_t kValidToAt = 60;
inline constexpr uint64_t kWriteSeqAt = 68;
inline constexpr uint64_t kReservedAt = 76;
static_assert(kReservedAt + 4 == kRowSize);

// Row i's position; the caller has bounded i so that this does not overflow.
constexpr uint64_t row_at(uint64_t i) { return kRowsAt + kRowSize * i; }

inline void put_row(uint8_t* at, const EdgeMetadataRow& r) {
  put_le(at + kEdgeIdAt, r.edge_id);
  put_le(at + kRecordOffsetAt, r.record_offset);
  put_le(at + kRecordLenAt, r.record_len);
  put_le(at + kFromAt, r.from);
  put_le(at + kToAt, r.to);
  put_le(at + kLabelIdAt, r.label_id);
  put_le(at + kUpdatedAtAt, r.updated_at);
  put_le(at + kWeightAt, r.weight);
  put_le(at + kValidFromAt, r.valid_from);
  put_le(at + kValidToAt, r.valid_to);
  put_le(at + kWriteSeqAt, r.write_seq);
  put_le<uint32_t>(at + kReservedAt, 0);
}

}  // namespace quarvelle::edge_metadata
