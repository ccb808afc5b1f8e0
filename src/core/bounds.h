// The u64 bound that offset, length and count checks compare against, and the saturating
// arithmetic that stops at it.
#pragma once

#include <cstdint>
#include <limits>

namespace quarvelle {

inline constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// Sums and products of counts and estimates: they stop at kMaxU64 instead of wrapping.
inline uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }
inline uint64_t saturating_mul(uint64_t a, uint64_t b) { return b != 0 && a > kMaxU64 / b ? kMaxU64 : a * b; }

}  // namespace quarvelle
