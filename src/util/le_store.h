// Little-endian stores of fixed-size fields into a buffer that already has room for them: the
// building block of every hand-laid binary header and row.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace quarvelle {

// Stores `v` little-endian at `at` and returns the position just past it.
template <typename T>
uint8_t* store_le(uint8_t* at, T v) {
  static_assert(std::is_arithmetic_v<T>);
  if constexpr (std::endian::native != std::endian::little && sizeof(T) > 1) {
    using Bits = std::conditional_t<sizeof(T) == 2, uint16_t,
                                    std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>;
    const Bits swapped = std::byteswap(std::bit_cast<Bits>(v));
    std::memcpy(at, &swapped, sizeof(T));
  } else {
    std::memcpy(at, &v, sizeof(T));
  }
  return at + sizeof(T);
}

}  // namespace quarvelle
