// FNV-1a, 64-bit (standard offset basis and prime). Equality indexes hash the canonical bytes of
// property values with it, and stored sidecars keep those hashes, so the function is fixed.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quarvelle {

inline constexpr uint64_t kFnv1a64OffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr uint64_t kFnv1a64Prime = 0x100000001b3ULL;

// Every byte's multiply depends on the one before, so the loop's own counting is all there is to
// cut: it is unrolled (each page's cursor is hashed over a few hundred bytes, twice when wrapped).
constexpr uint64_t fnv1a64(std::span<const uint8_t> bytes) {
  uint64_t hash = kFnv1a64OffsetBasis;
#pragma GCC unroll 8
  for (const uint8_t b : bytes) {
    hash ^= b;
    hash *= kFnv1a64Prime;
  }
  return hash;
}

constexpr uint64_t fnv1a64(std::string_view text) {
  uint64_t hash = kFnv1a64OffsetBasis;
#pragma GCC unroll 8
  for (const char c : text) {
    hash ^= static_cast<uint8_t>(c);
    hash *= kFnv1a64Prime;
  }
  return hash;
}

}  // namespace quarvelle
