#include "core/numeric.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "core/prop_codec.h"

namespace quarvelle {

namespace {

constexpr size_t kLinearScanMax = 16;

NumericDecomposition decompose_magnitude(SignClass sign, uint64_t magnitude) {
  if (magnitude == 0) return {};
  const int shift = std::countr_zero(magnitude);
  return {sign, static_cast<int32_t>(shift), magnitude >> shift};
}

std::optional<NumericDecomposition> decompose_float(double value) {
  const auto bits = std::bit_cast<uint64_t>(value);
  const auto biased = static_cast<int32_t>((bits >> 52) & 0x7FF);
  const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  if (biased == 0x7FF) return std::nullopt;  // NaN or infinity
  if (biased == 0 && fraction == 0) return NumericDecomposition{};  // +0.0 and -0.0
  const uint64_t m = biased != 0 ? fraction | (uint64_t{1} << 52) : fraction;
  const int32_t base = biased != 0 ? biased - 1075 : -1074;
  const int shift = std::countr_zero(m);
  const SignClass sign = (bits >> 63) != 0 ? SignClass::Negative : SignClass::Positive;
  return NumericDecomposition{sign, base + shift, m >> shift};
}

// Position of the highest set bit of the magnitude: it lies in [2^p, 2^(p+1)). Computed in 64
// bits so decompositions from any source cannot overflow here.
int64_t high_bit_position(const NumericDecomposition& d) {
  return int64_t{d.exponent} + 63 - std::countl_zero(d.mantissa);
}

// The 22-byte canonical form of a numeric value, written into `out`.
void write_canonical_numeric(const NumericDecomposition& d, uint8_t* out) {
  out[0] = 0x01;
  out[1] = static_cast<uint8_t>(d.sign);
  const auto exponent = static_cast<uint32_t>(d.exponent);
  for (int i = 0; i < 4; ++i) out[2 + i] = static_cast<uint8_t>(exponent >> (24 - 8 * i));
  std::memset(out + 6, 0, 8);
  for (int i = 0; i < 8; ++i) out[14 + i] = static_cast<uint8_t>(d.mantissa >> (56 - 8 * i));
}

bool holds_float_zero(const PropValue& value) {
  switch (value.kind()) {
    case PropKind::Float: return value.as_float() == 0.0;
    case PropKind::Array:
      return std::ranges::any_of(value.as_array(), holds_float_zero);
    case PropKind::Map:
      return std::ranges::any_of(value.as_map(),
                                 [](const PropertyMap::Entry& e) { return holds_float_zero(e.second); });
    default: return false;
  }
}

// Nested zeros fall back to the scan; a bare Float zero is numeric and never reaches this test.
bool nested_float_zero(const PropValue& value) {
  const PropKind kind = value.kind();
  return (kind == PropKind::Array || kind == PropKind::Map) && holds_float_zero(value);
}

int compare_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t n = std::min(a.size(), b.size());
  if (n != 0) {
    if (const int c = std::memcmp(a.data(), b.data(), n); c != 0) return c;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

bool linear_scan(const PropValue& value, std::span<const PropValue> values) {
  return std::ranges::any_of(values, [&](const PropValue& v) { return prop_values_equal(value, v); });
}

// Whether the value satisfies one end of a range; nullopt when the bound is not numeric.
std::optional<bool> satisfies(const NumericDecomposition& value, const RangeBound& bound,
                              bool is_lower) {
  const auto b = decompose_numeric(bound.value);
  if (!b) return std::nullopt;
  const int c = compare_decompositions(value, *b);
  if (is_lower) return bound.inclusive() ? c >= 0 : c > 0;
  return bound.inclusive() ? c <= 0 : c < 0;
}

}  // namespace

std::optional<NumericDecomposition> decompose_numeric(const PropValue& value) {
  switch (value.kind()) {
    case PropKind::Int: {
      const int64_t v = value.as_int();
      // The magnitude of INT64_MIN is 2^63, which only the unsigned negation holds.
      const uint64_t magnitude = v < 0 ? uint64_t{0} - static_cast<uint64_t>(v)
                                       : static_cast<uint64_t>(v);
      return decompose_magnitude(v < 0 ? SignClass::Negative : SignClass::Positive, magnitude);
    }
    case PropKind::UInt: return decompose_magnitude(SignClass::Positive, value.as_uint());
    case PropKind::Float: return decompose_float(value.as_float());
    default: return std::nullopt;
  }
}

bool is_numeric(const PropValue& value) {
  switch (value.kind()) {
    case PropKind::Int:
    case PropKind::UInt: return true;
    case PropKind::Float: {
      const auto bits = std::bit_cast<uint64_t>(value.as_float());
      return ((bits >> 52) & 0x7FF) != 0x7FF;
    }
    default: return false;
  }
}

int compare_decompositions(const NumericDecomposition& a, const NumericDecomposition& b) {
  if (a.sign != b.sign) return static_cast<int>(a.sign) < static_cast<int>(b.sign) ? -1 : 1;
  if (a.sign == SignClass::Zero) return 0;
  // Compare magnitudes: the higher top bit wins, then the mantissas aligned to the top bit.
  int magnitude_order;
  const int64_t pa = high_bit_position(a);
  const int64_t pb = high_bit_position(b);
  if (pa != pb) {
    magnitude_order = pa < pb ? -1 : 1;
  } else {
    const uint64_t na = a.mantissa << std::countl_zero(a.mantissa);
    const uint64_t nb = b.mantissa << std::countl_zero(b.mantissa);
    magnitude_order = na == nb ? 0 : (na < nb ? -1 : 1);
  }
  return a.sign == SignClass::Negative ? -magnitude_order : magnitude_order;
}

void append_canonical_numeric_form(const PropValue& value, ByteBuffer& out) {
  if (const auto d = decompose_numeric(value)) {
    const size_t at = out.size();
    out.resize(at + kCanonicalNumericFormSize);
    write_canonical_numeric(*d, out.data() + at);
    return;
  }
  out.push_back(0x02);
  encode_prop_value(value, out);
}

ByteBuffer canonical_numeric_form(const PropValue& value) {
  ByteBuffer out;
  append_canonical_numeric_form(value, out);
  return out;
}

bool prop_values_equal(const PropValue& a, const PropValue& b) {
  // Two ints decompose alike exactly when they are equal: filters over int properties compare
  // once per candidate, so they skip the decompositions.
  if (a.kind() == PropKind::Int && b.kind() == PropKind::Int) return a.as_int() == b.as_int();
  const auto da = decompose_numeric(a);
  const auto db = decompose_numeric(b);
  if (da && db) return *da == *db;
  return prop_values_structurally_equal(a, b);
}

namespace {

// Same kind and payload at every depth, floats by bit pattern; `kNanMatches` decides whether a NaN
// equals a NaN of the same bits (identity of stored bytes) or nothing at all (structural equality).
template <bool kNanMatches>
bool same_payload(const PropValue& a, const PropValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case PropKind::Null: return true;
    case PropKind::Bool: return a.as_bool() == b.as_bool();
    case PropKind::Int: return a.as_int() == b.as_int();
    case PropKind::UInt: return a.as_uint() == b.as_uint();
    case PropKind::Float: {
      const double x = a.as_float();
      const double y = b.as_float();
      if (!kNanMatches && (x != x || y != y)) return false;
      return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y);
    }
    case PropKind::String: return a.as_string() == b.as_string();
    case PropKind::Bytes: return a.as_bytes() == b.as_bytes();
    case PropKind::Array: return std::ranges::equal(a.as_array(), b.as_array(), same_payload<kNanMatches>);
    case PropKind::Map: {
      const PropertyMap& ma = a.as_map();
      const PropertyMap& mb = b.as_map();
      if (ma.size() != mb.size()) return false;
      // Keys are unique and sorted in both maps, so equal key sets line up entry by entry.
      return std::ranges::equal(ma, mb, [](const PropertyMap::Entry& x, const PropertyMap::Entry& y) {
        return x.first == y.first && same_payload<kNanMatches>(x.second, y.second);
      });
    }
  }
  return false;
}

}  // namespace

bool prop_values_structurally_equal(const PropValue& a, const PropValue& b) { return same_payload<false>(a, b); }

bool prop_values_identical(const PropValue& a, const PropValue& b) { return same_payload<true>(a, b); }

bool prop_maps_identical(const PropertyMap& a, const PropertyMap& b) {
  return std::ranges::equal(a, b, [](const PropertyMap::Entry& x, const PropertyMap::Entry& y) {
    return x.first == y.first && same_payload<true>(x.second, y.second);
  });
}

bool prop_value_in_list(const PropValue& value, std::span<const PropValue> values,
                        std::span<const ByteBuffer> keys) {
  if (values.size() <= kLinearScanMax || keys.size() != values.size() ||
      nested_float_zero(value)) {
    return linear_scan(value, values);
  }
  // The probe's canonical form: numeric values on the stack, others in a per-thread buffer that
  // keeps its capacity, so repeated probes do not allocate.
  std::array<uint8_t, kCanonicalNumericFormSize> numeric_probe;
  thread_local ByteBuffer scratch;
  std::span<const uint8_t> probe;
  if (const auto d = decompose_numeric(value)) {
    write_canonical_numeric(*d, numeric_probe.data());
    probe = numeric_probe;
  } else {
    scratch.clear();
    scratch.push_back(0x02);
    encode_prop_value(value, scratch);
    probe = scratch;
  }
  const auto it = std::lower_bound(keys.begin(), keys.end(), probe,
                                   [](const ByteBuffer& key, std::span<const uint8_t> p) {
                                     return compare_bytes(key, p) < 0;
                                   });
  if (it == keys.end() || compare_bytes(*it, probe) != 0) return false;
  return prop_values_equal(value, values[static_cast<size_t>(it - keys.begin())]);
}

RangeVerdict compare_numeric_exact(const PropValue& value, const std::optional<RangeBound>& lower,
                                   const std::optional<RangeBound>& upper) {
  // An integer against integer bounds (the usual range filter) orders as the integers do.
  const auto int_bound = [](const std::optional<RangeBound>& b) { return !b || b->value.kind() == PropKind::Int; };
  if (value.kind() == PropKind::Int && int_bound(lower) && int_bound(upper)) {
    const int64_t x = value.as_int();
    if (lower && (lower->inclusive() ? x < lower->value.as_int() : x <= lower->value.as_int())) {
      return RangeVerdict::Outside;
    }
    if (upper && (upper->inclusive() ? x > upper->value.as_int() : x >= upper->value.as_int())) {
      return RangeVerdict::Outside;
    }
    return RangeVerdict::Inside;
  }
  const auto v = decompose_numeric(value);
  if (!v) return RangeVerdict::NotComparable;
  if (lower) {
    const auto ok = satisfies(*v, *lower, true);
    if (!ok) return RangeVerdict::NotComparable;
    if (!*ok) return RangeVerdict::Outside;
  }
  if (upper) {
    const auto ok = satisfies(*v, *upper, false);
    if (!ok) return RangeVerdict::NotComparable;
    if (!*ok) return RangeVerdict::Outside;
  }
  return RangeVerdict::Inside;
}

void append_range_bound(std::string& out, const RangeBound& bound) {
  out += bound.inclusive() ? "Included(" : "Excluded(";
  fmt_prop_value_debug(bound.value, out);
  out.push_back(')');
}

}  // namespace quarvelle
