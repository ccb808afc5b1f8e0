// Exact numeric semantics of property values: Int, UInt and finite Float compare by their
// mathematical value everywhere (3, 3u and 3.0 are one value), without going through floating
// point.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/msgpack.h"
#include "core/prop_value.h"

namespace quarvelle {

// value = sign x mantissa x 2^exponent, mantissa odd (0 only for zero, which is (Zero, 0, 0)).
enum class SignClass : uint8_t { Negative = 0, Zero = 1, Positive = 2 };

struct NumericDecomposition {
  SignClass sign = SignClass::Zero;
  int32_t exponent = 0;
  uint64_t mantissa = 0;

  bool operator==(const NumericDecomposition&) const = default;
};

// Int, UInt and finite Float decompose; everything else (NaN and infinities included) does not.
std::optional<NumericDecomposition> decompose_numeric(const PropValue& value);
bool is_numeric(const PropValue& value);

// Exact three-way order of two decompositions: <0, 0, >0.
int compare_decompositions(const NumericDecomposition& a, const NumericDecomposition& b);

// One end of a numeric range; an absent end is an absent optional.
struct RangeBound {
  enum class Kind : uint8_t { Included = 0, Excluded = 1 };
  Kind kind = Kind::Included;
  PropValue value;

  static RangeBound included(PropValue v) { return {Kind::Included, std::move(v)}; }
  static RangeBound excluded(PropValue v) { return {Kind::Excluded, std::move(v)}; }
  bool inclusive() const { return kind == Kind::Included; }
};

// 22 bytes for a numeric value, else 0x02 and the value's stored MessagePack form. Equality
// indexes, value hashes and PropertyIn lists use these exact bytes.
ByteBuffer canonical_numeric_form(const PropValue& value);
// The same bytes appended to `out`, for callers that hash or compare from a reused buffer.
void append_canonical_numeric_form(const PropValue& value, ByteBuffer& out);
inline constexpr size_t kCanonicalNumericFormSize = 22;

bool prop_values_equal(const PropValue& a, const PropValue& b);
bool prop_values_structurally_equal(const PropValue& a, const PropValue& b);
// Whether two values would store the same bytes: same kind and payload, floats by bit pattern, so a
// NaN equals a NaN of the same bits and 0.0 differs from -0.0.
bool prop_values_identical(const PropValue& a, const PropValue& b);
bool prop_maps_identical(const PropertyMap& a, const PropertyMap& b);
// `keys` is empty or the sorted canonical forms of `values` (same count).
bool prop_value_in_list(const PropValue& value, std::span<const PropValue> values,
                        std::span<const ByteBuffer> keys);

enum class RangeVerdict : uint8_t { Outside = 0, Inside = 1, NotComparable = 2 };
RangeVerdict compare_numeric_exact(const PropValue& value, const std::optional<RangeBound>& lower,
                                   const std::optional<RangeBound>& upper);

// Text form: Included(Int(5)), Excluded(Float(1.5)).
void append_range_bound(std::string& out, const RangeBound& bound);

}  // namespace quarvelle
