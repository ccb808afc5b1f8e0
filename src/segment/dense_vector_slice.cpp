/*
 * Checks a byte range against the blob and returns it as floats in place; the span borrows the
 * blob's memory and must not outlive it.
 */
#include "segment/dense_vector_slice.h"

#include <bit>

#include <fmt/format.h>

#include "core/engine_error.h"

namespace quarvelle {

static_assert(std::endian::native == std::endian::little,
              "stored f32 vectors are read in place: little-endian hosts only");

std::span<const float> dense_vector_slice(ByteSpan blob, uint64_t byte_offset, uint64_t count) {
  // The largest count whose byte size fits 64 bits: 4 * (2^62 - 1) = 2^64 - 4.
  constexpr uint64_t kMaxCount = (uint64_t{1} << 62) - 1;
  if (count > kMaxCount) throw EngineError::corrupt_record("dense HNSW vector byte count overflow");
  const uint64_t bytes = 4 * count;
  if (byte_offset > UINT64_MAX - bytes) {
    throw EngineError::corrupt_record("dense HNSW dense vector range overflow");
  }
  const uint64_t end = byte_offset + bytes;
  if (end > blob.size()) {
    throw EngineError::corrupt_record(fmt::format(
        "dense vector range [{}, {}) exceeds dense blob length {}", byte_offset, end, blob.size()));
  }
  const uint8_t* start = blob.data() + byte_offset;
  // The address is tested, not the offset, so a blob starting on an odd byte fails even at offset
  // 0.
  if (reinterpret_cast<uintptr_t>(start) % alignof(float) != 0) {
    throw EngineError::corrupt_record(
        fmt::format("dense vector offset {} is not aligned for f32", byte_offset));
  }
  return {reinterpret_cast<const float*>(start), static_cast<size_t>(count)};
}

}  // namespace quarvelle
