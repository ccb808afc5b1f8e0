// The byte layout of the NodeVectorMetadata payload: a u64 row count, then one 28-byte row per
// node in NodeRecords order (flags, three zero bytes, the dense vector's offset and length in the
// dense blob, the sparse vector's offset and length in the sparse blob). Integers are
// little-endian. Every position a reader or writer of this payload uses is named here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/coding.h"

namespace quarvelle::node_vector_metadata {

inline constexpr uint64_t kRowCountAt = 0;
inline constexpr uint64_t kRowsAt = 8;
inline constexpr uint64_t kRowSize = 28;

inline constexpr uint64_t kFlagsAt = 0;
inline constexpr uint64_t kReservedAt = 1;
inline constexpr uint64_t kDenseOffsetAt = 4;
inline constexpr uint64_t kDenseLenAt = 12;
inline constexpr uint64_t kSparseOffsetAt = 16;
inline constexpr uint64_t kSparseLenAt = 24;
static_assert(kSparseLenAt + 4 == kRowSize);

// In the blobs: a dense vector is `len` f32 values; a sparse one `len` (u32 dimension, f32
// weight) pairs.
inline constexpr uint64_t kDenseValueSize = 4;
inline constexpr uint64_t kSparseEntrySize = 8;
inline constexpr uint64_t kSparseWeightAt = 4;

struct RowFields {
  uint8_t flags = 0;
  uint64_t dense_offset = 0;
  uint32_t dense_len = 0;
  uint64_t sparse_offset = 0;
  uint32_t sparse_len = 0;
};

inline void put_row(uint8_t* at, const RowFields& r) {
  put_le(at + kFlagsAt, r.flags);
  put_le<uint16_t>(at + kReservedAt, 0);
  put_le<uint8_t>(at + kReservedAt + 2, 0);
  put_le(at + kDenseOffsetAt, r.dense_offset);
  put_le(at + kDenseLenAt, r.dense_len);
  put_le(at + kSparseOffsetAt, r.sparse_offset);
  put_le(at + kSparseLenAt, r.sparse_len);
}

}  // namespace quarvelle::node_vector_metadata
