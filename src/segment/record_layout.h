// The byte layout of the NodeRecords and EdgeRecords payloads and of one node and one edge
// record inside them. Both tables open with a u64 count and an index of 16-byte entries (id,
// record offset) sorted by id, followed by the records back to back. Integers are
// little-endian; nothing is aligned or padded. Every position a reader or writer of these
// payloads uses is named here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/coding.h"

namespace quarvelle {

namespace record_table {
inline constexpr uint64_t kCountAt = 0;
inline constexpr uint64_t kCountSize = 8;
inline constexpr uint64_t kIndexAt = kCountSize;
inline constexpr uint64_t kIndexEntrySize = 16;
inline constexpr uint64_t kEntryIdAt = 0;
inline constexpr uint64_t kEntryOffsetAt = 8;

// Entry i's position; the caller has bounded i so that this does not overflow.
constexpr uint64_t index_entry_at(uint64_t i) { return kIndexAt + kIndexEntrySize * i; }
constexpr uint64_t entry_id_at(uint64_t i) { return index_entry_at(i) + kEntryIdAt; }
constexpr uint64_t entry_offset_at(uint64_t i) { return index_entry_at(i) + kEntryOffsetAt; }
// Where the first of `count` records starts.
constexpr uint64_t records_at(uint64_t count) { return index_entry_at(count); }

inline uint8_t* put_index_entry(uint8_t* at, uint64_t id, uint64_t record_offset) {
  return put_le(put_le(at, id), record_offset);
}
}  // namespace record_table

// One node record: u8 label count n, n u32 label ids, u16 key length k, the key, then a fixed
// tail (created_at, updated_at, weight, property map length p) and the p bytes of the map.
namespace node_record {
inline constexpr uint64_t kLabelCountAt = 0;
inline constexpr uint64_t kLabelsAt = 1;
inline constexpr uint64_t kLabelIdSize = 4;
inline constexpr uint64_t kKeyLenSize = 2;
// Tail positions, counted from the end of the key.
inline constexpr uint64_t kCreatedAtAt = 0;
inline constexpr uint64_t kUpdatedAtAt = 8;
inline constexpr uint64_t kWeightAt = 16;
inline constexpr uint64_t kPropLenAt = 20;
inline constexpr uint64_t kPropsAt = 24;
inline constexpr uint64_t kTailSize = kPropsAt;

constexpr uint64_t key_len_at(uint64_t label_count) { return kLabelsAt + kLabelIdSize * label_count; }
constexpr uint64_t key_at(uint64_t label_count) { return key_len_at(label_count) + kKeyLenSize; }
// The record length for n labels, a k-byte key and a p-byte property map.
constexpr uint64_t record_size(uint64_t n, uint64_t k, uint64_t p) { return key_at(n) + k + kTailSize + p; }
static_assert(record_size(0, 0, 0) == 27);

struct Tail {
  int64_t created_at = 0;
  int64_t updated_at = 0;
  float weight = 0.0f;
};
// The tail up to the property map length, which the encoder patches once the map is written.
inline uint8_t* put_tail(uint8_t* at, const Tail& t, uint32_t prop_len) {
  put_le(at + kCreatedAtAt, t.created_at);
  put_le(at + kUpdatedAtAt, t.updated_at);
  put_le(at + kWeightAt, t.weight);
  put_le(at + kPropLenAt, prop_len);
  return at + kPropsAt;
}
}  // namespace node_record

// One edge record: a 60-byte fixed part and the property map.
namespace edge_record {
inline constexpr uint64_t kFromAt = 0;
inline constexpr uint64_t kToAt = 8;
inline constexpr uint64_t kLabelIdAt = 16;
inline constexpr uint64_t kCreatedAtAt = 20;
inline constexpr uint64_t kUpdatedAtAt = 28;
inline constexpr uint64_t kWeightAt = 36;
inline constexpr uint64_t kValidFromAt = 40;
inline constexpr uint64_t kValidToAt = 48;
inline constexpr uint64_t kPropLenAt = 56;
inline constexpr uint64_t kPropsAt = 60;
inline constexpr uint64_t kFixedSize = kPropsAt;

struct Fixed {
  uint64_t from = 0;
  uint64_t to = 0;
  uint32_t label_id = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  float weight = 0.0f;
  int64_t valid_from = 0;
  int64_t valid_to = 0;
};
// The fixed part but the property map length, which the encoder patches once the map is written.
inline uint8_t* put_fixed(uint8_t* at, const Fixed& f) {
  put_le(at + kFromAt, f.from);
  put_le(at + kToAt, f.to);
  put_le(at + kLabelIdAt, f.label_id);
  put_le(at + kCreatedAtAt, f.created_at);
  put_le(at + kUpdatedAtAt, f.updated_at);
  put_le(at + kWeightAt, f.weight);
  put_le(at + kValidFromAt, f.valid_from);
  put_le(at + kValidToAt, f.valid_to);
  return at + kPropLenAt;
}
}  // namespace edge_record

}  // namespace quarvelle
