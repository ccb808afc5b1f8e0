// The 24-byte key whose plain byte order is the exact numeric order of Int, UInt and finite
// Float values, used by range indexes and range statistics; and the checks of range bounds.
#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstring>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/numeric.h"

namespace quarvelle {

inline constexpr size_t kNumericRangeSortKeySize = 24;

// Byte 0 class (0 negative, 1 zero, 2 positive), bytes 1-4 the exponent field and 5-20 the
// fraction (both big-endian, inverted for negatives), bytes 21-23 zero.
struct NumericRangeSortKey {
  std::array<uint8_t, kNumericRangeSortKeySize> bytes{};

  // The byte order, compared as three big-endian words: merges and bisections over range
  // postings compare keys on every step, where a call to memcmp per comparison shows.
  friend std::strong_ordering operator<=>(const NumericRangeSortKey& a,
                                          const NumericRangeSortKey& b) noexcept {
    return compare_range_key_bytes(a.bytes.data(), b.bytes.data());
  }
  friend bool operator==(const NumericRangeSortKey& a, const NumericRangeSortKey& b) noexcept {
    return std::memcmp(a.bytes.data(), b.bytes.data(), kNumericRangeSortKeySize) == 0;
  }

  // `a` and `b` each point at 24 key bytes.
  static std::strong_ordering compare_range_key_bytes(const uint8_t* a, const uint8_t* b) noexcept {
    static_assert(std::endian::native == std::endian::little);
    for (size_t at = 0; at < kNumericRangeSortKeySize; at += 8) {
      uint64_t x = 0;
      uint64_t y = 0;
      std::memcpy(&x, a + at, 8);
      std::memcpy(&y, b + at, 8);
      if (x != y) return __builtin_bswap64(x) <=> __builtin_bswap64(y);
    }
    return std::strong_ordering::equal;
  }
};

// Only numeric values have keys: callers check first or skip other values.
NumericRangeSortKey encode_numeric_range_key(const NumericDecomposition& d);
std::optional<NumericRangeSortKey> encode_numeric_range_key(const PropValue& value);
// Strict check of a key read back from a file; CorruptRecord on failure. Readers check that 24
// bytes are there before taking them (`bytes.first<24>()`).
NumericRangeSortKey decode_numeric_range_key(std::span<const uint8_t, kNumericRangeSortKeySize> bytes);
// NumericRangeSortKey([2, 128, 0, ...])
void append_range_key(std::string& out, const NumericRangeSortKey& key);

// The decomposition of a bound value, or InvalidOperation.
NumericDecomposition check_range_bound_value(const PropValue& value);

struct ValidatedRangeEnd {
  NumericDecomposition value;
  bool inclusive = true;
};

struct ValidatedRangeBounds {
  std::optional<ValidatedRangeEnd> lower;
  std::optional<ValidatedRangeEnd> upper;
  bool empty = false;
};

ValidatedRangeBounds validate_range_query_bounds(const std::optional<RangeBound>& lower,
                                                 const std::optional<RangeBound>& upper,
                                                 const std::optional<PropValue>& resume);

// One end of a range probe in key form: unbounded, or a sort key taken inclusively or
// exclusively. Keys compare as unsigned bytes, which is numeric order. Memtable postings and
// segment range sidecars are probed with the same ends.
struct RangeKeyBound {
  // The numbering is the stored one-byte form of the bound.
  enum class Kind : uint8_t { Excluded = 0, Included = 1, Unbounded = 2 };
  Kind kind = Kind::Unbounded;
  NumericRangeSortKey key;

  static RangeKeyBound unbounded() { return {}; }
  static RangeKeyBound included(const NumericRangeSortKey& k) { return {Kind::Included, k}; }
  static RangeKeyBound excluded(const NumericRangeSortKey& k) { return {Kind::Excluded, k}; }

  // For an upper end: whether `k` lies past it, which ends an ascending walk over keys.
  bool passed_by(const NumericRangeSortKey& k) const {
    switch (kind) {
      case Kind::Included: return key < k;
      case Kind::Excluded: return !(k < key);
      case Kind::Unbounded: return false;
    }
    return false;
  }

  bool operator==(const RangeKeyBound&) const = default;
};

struct EncodedRangeBounds {
  RangeKeyBound lower;
  RangeKeyBound upper;
};

// The key form of a query's bounds: Included gives an inclusive key, Excluded an exclusive one,
// an absent bound unbounded. For bounds validate_range_query_bounds accepted; a bound that is
// not a finite number throws its InvalidOperation.
EncodedRangeBounds encode_range_bounds(const std::optional<RangeBound>& lower,
                                       const std::optional<RangeBound>& upper);

// The planner's pair of optional metadata range ends, with f32 (weights) or i64 (times) ends.
template <typename T>
struct RangeBoundFlags {
  std::optional<T> lower;
  bool lower_inclusive = false;
  std::optional<T> upper;
  bool upper_inclusive = false;
};

// RangeBoundFlags { lower: Some(1.5), lower_inclusive: true, upper: None, upper_inclusive: false }
void append_range_bound_flags(std::string& out, const RangeBoundFlags<float>& flags);
void append_range_bound_flags(std::string& out, const RangeBoundFlags<int64_t>& flags);

}  // namespace quarvelle
