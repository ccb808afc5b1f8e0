// The byte layout of the NodeMetadata payload: a 48-byte header, one 48-byte row per node in
// NodeRecords order, a label-offset table of N + 1 u64 entries (positions counted in labels)
// and the u32 label ids of all nodes. Integers are little-endian. Every position a reader or
// writer of this payload uses is named here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/coding.h"

namespace quarvelle::node_metadata {

// Header.
inline constexpr uint64_t kRowCountAt = 0;
inline constexpr uint64_t kRowSizeAt = 8;
inline constexpr uint64_t kLabelOffsetEntrySizeAt = 10;
inline constexpr uint64_t kReservedAt = 12;
inline constexpr uint64_t kFixedTableOffsetAt = 16;
inline constexpr uint64_t kLabelOffsetTableOffsetAt = 24;
inline constexpr uint64_t kLabelIdRegionOffsetAt = 32;
inline constexpr uint64_t kLabelIdCountAt = 40;
inline constexpr uint64_t kHeaderSize = 48;

inline constexpr uint64_t kRowSize = 48;
inline constexpr uint64_t kLabelOffsetEntrySize = 8;
inline constexpr uint64_t kLabelIdSize = 4;

// Row fields.
inline constexpr uint64_t kNodeIdAt = 0;
inline constexpr uint64_t kRecordOffsetAt = 8;
inline constexpr uint64_t kRecordLenAt = 16;
inline constexpr uint64_t kUpdatedAtAt = 20;
inline constexpr uint64_t kWeightAt = 28;
inline constexpr uint64_t kKeyLenAt = 32;
inline constexpr uint64_t kWriteSeqAt = 34;
inline constexpr uint64_t kRowReservedAt = 42;
static_assert(kRowReservedAt + 6 == kRowSize);

// The table positions of a payload with `rows` rows, as the writer lays them out; the caller
// has bounded `rows` so that they do not overflow.
constexpr uint64_t label_offset_table_at(uint64_t rows) { return kHeaderSize + kRowSize * rows; }
constexpr uint64_t label_id_region_at(uint64_t rows) {
  return label_offset_table_at(rows) + kLabelOffsetEntrySize * (rows + 1);
}

inline void put_header(uint8_t* at, uint64_t rows, uint64_t label_id_count) {
  put_le<uint64_t>(at + kRowCountAt, rows);
  put_le<uint16_t>(at + kRowSizeAt, kRowSize);
  put_le<uint16_t>(at + kLabelOffsetEntrySizeAt, kLabelOffsetEntrySize);
  put_le<uint32_t>(at + kReservedAt, 0);
  put_le<uint64_t>(at + kFixedTableOffsetAt, kHeaderSize);
  put_le<uint64_t>(at + kLabelOffsetTableOffsetAt, label_offset_table_at(rows));
  put_le<uint64_t>(at + kLabelIdRegionOffsetAt, label_id_region_at(rows));
  put_le<uint64_t>(at + kLabelIdCountAt, label_id_count);
}

struct RowFields {
  uint64_t node_id = 0;
  uint64_t record_offset = 0;
  uint32_t record_len = 0;
  int64_t updated_at = 0;
  float weight = 0.0f;
  uint16_t key_len = 0;
  uint64_t write_seq = 0;
};

inline void put_row(uint8_t* at, const RowFields& r) {
  put_le(at + kNodeIdAt, r.node_id);
  put_le(at + kRecordOffsetAt, r.record_offset);
  put_le(at + kRecordLenAt, r.record_len);
  put_le(at + kUpdatedAtAt, r.updated_at);
  put_le(at + kWeightAt, r.weight);
  put_le(at + kKeyLenAt, r.key_len);
  put_le(at + kWriteSeqAt, r.write_seq);
  put_le<uint32_t>(at + kRowReservedAt, 0);
  put_le<uint16_t>(at + kRowReservedAt + 4, 0);
}

}  // namespace quarvelle::node_metadata
