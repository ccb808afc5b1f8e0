// A stored dense vector read in place from the segment's NodeDenseVectorBlob.
#pragma once

#include <cstdint>
#include <span>

#include "core/msgpack.h"

namespace quarvelle {

// The `count` floats at `byte_offset` of the blob, without copying. CorruptRecord when the byte
// size or the end does not fit 64 bits, when the range ends past the blob, or when the vector's
// address is not aligned for f32.
std::span<const float> dense_vector_slice(ByteSpan blob, uint64_t byte_offset, uint64_t count);

}  // namespace quarvelle
