#include "core/range_key.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "core/text_form.h"

namespace quarvelle {

namespace {

using u128 = unsigned __int128;

constexpr size_t kExponentAt = 1;
constexpr size_t kFractionAt = 5;
constexpr size_t kReservedAt = 21;
constexpr uint32_t kExponentBias = 0x80000000u;

int countr_zero_128(u128 v) {
  const auto low = static_cast<uint64_t>(v);
  return low != 0 ? std::countr_zero(low) : 64 + std::countr_zero(static_cast<uint64_t>(v >> 64));
}

uint32_t get_u32(const uint8_t* in) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | in[i];
  return v;
}

u128 get_u128(const uint8_t* in) {
  u128 v = 0;
  for (int i = 0; i < 16; ++i) v = (v << 8) | in[i];
  return v;
}

bool all_zero(std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

[[noreturn]] void corrupt(const char* message) { throw EngineError::corrupt_record(message); }

ValidatedRangeEnd validated_end(const RangeBound& bound) {
  return {check_range_bound_value(bound.value), bound.inclusive()};
}

template <typename T, typename Append>
void append_flags(std::string& out, const RangeBoundFlags<T>& flags, Append append_value) {
  auto end = [&](const std::optional<T>& v) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    append_value(*v);
    out.push_back(')');
  };
  out += "RangeBoundFlags { lower: ";
  end(flags.lower);
  out += ", lower_inclusive: ";
  out += flags.lower_inclusive ? "true" : "false";
  out += ", upper: ";
  end(flags.upper);
  out += ", upper_inclusive: ";
  out += flags.upper_inclusive ? "true" : "false";
  out += " }";
}

}  // namespace

NumericRangeSortKey encode_numeric_range_key(const NumericDecomposition& d) {
  NumericRangeSortKey key;
  uint8_t* out = key.bytes.data();
  out[0] = static_cast<uint8_t>(d.sign);
  if (d.sign == SignClass::Zero || d.mantissa == 0) {
    out[0] = static_cast<uint8_t>(SignClass::Zero);
    return key;
  }
  const int lz = std::countl_zero(d.mantissa);
  // Position of the highest set bit, modulo 2^32 as the field stores it.
  const uint32_t p = static_cast<uint32_t>(d.exponent) + static_cast<uint32_t>(63 - lz);
  // The 128-bit fraction is the normalised mantissa over 64 zero bits: its two halves are
  // stored as words (keys are made for every numeric value a row sorts or groups by).
  uint64_t high = d.mantissa << lz;
  uint64_t low = 0;
  uint32_t exponent_field;
  if (d.sign == SignClass::Positive) {
    exponent_field = p + kExponentBias;
  } else {
    // Larger magnitudes sort first among negatives: both fields run backwards.
    exponent_field = 0x7FFFFFFFu - p;
    high = ~high;
    low = ~low;
  }
  static_assert(std::endian::native == std::endian::little);
  exponent_field = __builtin_bswap32(exponent_field);
  high = __builtin_bswap64(high);
  low = __builtin_bswap64(low);
  std::memcpy(out + kExponentAt, &exponent_field, 4);
  std::memcpy(out + kFractionAt, &high, 8);
  std::memcpy(out + kFractionAt + 8, &low, 8);
  return key;
}

std::optional<NumericRangeSortKey> encode_numeric_range_key(const PropValue& value) {
  const auto d = decompose_numeric(value);
  if (!d) return std::nullopt;
  return encode_numeric_range_key(*d);
}

NumericRangeSortKey decode_numeric_range_key(
    std::span<const uint8_t, kNumericRangeSortKeySize> bytes) {
  const uint8_t cls = bytes[0];
  if (cls > 2) corrupt("numeric range sidecar key has invalid class");
  if (cls == static_cast<uint8_t>(SignClass::Zero)) {
    if (!all_zero(bytes.subspan<1>())) {
      corrupt("numeric range sidecar zero key must have zero payload");
    }
    return encode_numeric_range_key(NumericDecomposition{});  // exactly the input
  }
  if (!all_zero(bytes.subspan<kReservedAt>())) {
    corrupt("numeric range sidecar key reserved bytes must be zero");
  }
  const bool negative = cls == static_cast<uint8_t>(SignClass::Negative);
  u128 fraction = get_u128(bytes.data() + kFractionAt);
  if (negative) fraction = ~fraction;
  if (fraction == 0) corrupt("numeric range sidecar key has zero nonzero-fraction payload");
  if ((fraction >> 127) == 0) {
    corrupt("numeric range sidecar key normalized fraction must set the top bit");
  }
  uint32_t exponent_field = get_u32(bytes.data() + kExponentAt);
  if (negative) exponent_field = ~exponent_field;
  const auto p = static_cast<int32_t>(exponent_field - kExponentBias);
  const int trailing = countr_zero_128(fraction);
  int32_t low_exponent;
  if (__builtin_sub_overflow(p, 127 - trailing, &low_exponent)) {
    corrupt("numeric range sidecar key exponent overflow");
  }
  const int significant = 128 - trailing;
  const bool fits_float = p <= 1023 && low_exponent >= -1074 && significant <= 53;
  bool fits_integer = false;
  if (low_exponent >= 0) {
    fits_integer = negative ? (p <= 62 || (p == 63 && significant == 1)) : p <= 63;
  }
  if (!fits_float && !fits_integer) {
    corrupt("numeric range sidecar key is not a canonical finite numeric key");
  }
  // The checks above are what the canonical encoding of this key's value requires: the value
  // (sign, low exponent, the fraction's significant bits) encodes back to the class byte, the
  // stored exponent field (p + bias, or its complement), the stored fraction (its low trailing
  // zero bits and top bit given) and zero reserved bytes, which is every byte of the key. So a
  // key that passed them is its own canonical form, and the bytes are taken as they stand: this
  // runs once per index entry a range walk reads.
  NumericRangeSortKey key;
  std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
#ifndef NDEBUG
  // Both cases leave at most 64 significant bits, so the mantissa fits its 64-bit field.
  const NumericDecomposition d{negative ? SignClass::Negative : SignClass::Positive, low_exponent,
                               static_cast<uint64_t>(fraction >> trailing)};
  assert(encode_numeric_range_key(d) == key);
#endif
  return key;
}

void append_range_key(std::string& out, const NumericRangeSortKey& key) {
  out += "NumericRangeSortKey(";
  append_byte_list(out, key.bytes);
  out.push_back(')');
}

NumericDecomposition check_range_bound_value(const PropValue& value) {
  if (const auto d = decompose_numeric(value)) return *d;
  if (value.kind() == PropKind::Float) {
    throw EngineError::invalid_operation("non-finite float is not valid for numeric range bounds");
  }
  throw EngineError::invalid_operation("range bound must be a finite numeric scalar");
}

ValidatedRangeBounds validate_range_query_bounds(const std::optional<RangeBound>& lower,
                                                 const std::optional<RangeBound>& upper,
                                                 const std::optional<PropValue>& resume) {
  if (!lower && !upper) {
    throw EngineError::invalid_operation("range query requires at least one finite numeric bound");
  }
  ValidatedRangeBounds out;
  if (lower) out.lower = validated_end(*lower);
  if (upper) out.upper = validated_end(*upper);
  if (resume) check_range_bound_value(*resume);
  if (out.lower && out.upper) {
    const int c = compare_decompositions(out.lower->value, out.upper->value);
    out.empty = c > 0 || (c == 0 && !(out.lower->inclusive && out.upper->inclusive));
  }
  return out;
}

EncodedRangeBounds encode_range_bounds(const std::optional<RangeBound>& lower,
                                       const std::optional<RangeBound>& upper) {
  const auto encode = [](const std::optional<RangeBound>& bound) {
    if (!bound) return RangeKeyBound::unbounded();
    const NumericRangeSortKey key = encode_numeric_range_key(check_range_bound_value(bound->value));
    return bound->inclusive() ? RangeKeyBound::included(key) : RangeKeyBound::excluded(key);
  };
  return {encode(lower), encode(upper)};
}

void append_range_bound_flags(std::string& out, const RangeBoundFlags<float>& flags) {
  append_flags(out, flags, [&](float v) { append_f32(out, v); });
}

void append_range_bound_flags(std::string& out, const RangeBoundFlags<int64_t>& flags) {
  append_flags(out, flags, [&](int64_t v) { out += fmt::format("{}", v); });
}

}  // namespace quarvelle
