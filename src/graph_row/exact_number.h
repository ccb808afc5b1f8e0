// The exact form (sign, odd mantissa, exponent) of Int, UInt and finite Float values, shared by
// comparisons, equality and sort atoms: numbers of different kinds meet only through it, so no
// value is ever rounded on the way.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "core/numeric.h"

namespace quarvelle::exact_number {

inline NumericDecomposition from_magnitude(SignClass sign, uint64_t magnitude) {
  if (magnitude == 0) return NumericDecomposition{};
  const int shift = std::countr_zero(magnitude);
  return NumericDecomposition{sign, shift, magnitude >> shift};
}

inline NumericDecomposition from_int(int64_t v) {
  const uint64_t magnitude = v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  return from_magnitude(v < 0 ? SignClass::Negative : SignClass::Positive, magnitude);
}

inline NumericDecomposition from_uint(uint64_t v) { return from_magnitude(SignClass::Positive, v); }

// `v` must be finite.
inline NumericDecomposition from_finite_double(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const bool negative = (bits >> 63) != 0;
  const uint64_t biased = (bits >> 52) & 0x7ff;
  const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  if (biased == 0 && fraction == 0) return NumericDecomposition{};
  uint64_t m = biased == 0 ? fraction : (fraction | (uint64_t{1} << 52));
  int32_t e = biased == 0 ? -1074 : static_cast<int32_t>(biased) - 1075;
  const int shift = std::countr_zero(m);
  return NumericDecomposition{negative ? SignClass::Negative : SignClass::Positive, e + shift,
                              m >> shift};
}

inline bool is_finite(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return ((bits >> 52) & 0x7ff) != 0x7ff;
}

}  // namespace quarvelle::exact_number
