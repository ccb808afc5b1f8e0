// The statistics payload reader. The writer only produces positional arrays, but the reader also
// takes records keyed by field name or position, variants by position or as one-entry maps, and
// bins in place of keys, lists and all-integer records; what it takes, what it refuses and the
// words of each refusal are part of the stored format, so every path here is deliberate.
#include <algorithm>
#include <array>
#include <bitset>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/utf8.h"
#include "stats/planner_stats_codec.h"

namespace quarvelle {

namespace {

// What a marker byte announces, before anything behind it is read.
enum class MarkerKind : uint8_t { Int, Nil, Bool, Float, Str, Bin, Array, Map, Ext, Reserved };

// The range tests run in ascending order and each relies on the earlier ones having returned: 0x93
// is past 0x7f and 0x8f, so the third test makes it an array. After the fourth, only 0xc0 to 0xdf
// are left for the switch.
MarkerKind marker_kind(uint8_t m) {
  if (m <= 0x7f || m >= 0xe0) return MarkerKind::Int;
  if (m <= 0x8f) return MarkerKind::Map;
  if (m <= 0x9f) return MarkerKind::Array;
  if (m <= 0xbf) return MarkerKind::Str;
  switch (m) {
    case 0xc0: return MarkerKind::Nil;
    case 0xc1: return MarkerKind::Reserved;
    case 0xc2:
    case 0xc3: return MarkerKind::Bool;
    case 0xc4:
    case 0xc5:
    case 0xc6: return MarkerKind::Bin;
    case 0xca:
    case 0xcb: return MarkerKind::Float;
    case 0xd9:
    case 0xda:
    case 0xdb: return MarkerKind::Str;
    case 0xdc:
    case 0xdd: return MarkerKind::Array;
    case 0xde:
    case 0xdf: return MarkerKind::Map;
    default: break;
  }
  if (m >= 0xcc && m <= 0xd3) return MarkerKind::Int;
  return MarkerKind::Ext;  // 0xc7-0xc9, 0xd4-0xd8
}

// Signed encodings are refused as field identifiers and variant positions even when the value
// they hold is not negative.
bool signed_marker(uint8_t m) { return (m >= 0xd0 && m <= 0xd3) || m >= 0xe0; }

// Where the next value comes from: the reader, or one byte of a bin that stands in for an array.
struct Src {
  // When set, a reader takes its value from byte and must not touch the shared reader, which
  // already stands behind the whole bin.
  bool from_byte = false;
  uint8_t byte = 0;
};
constexpr Src kNext{};
constexpr Src byte_src(uint8_t b) { return Src{true, b}; }

// Caps the memory that list reserves ahead of decoding. For 8-byte elements it allows 131072
// slots; longer lists grow as their elements are decoded.
constexpr size_t kReserveBytes = size_t{1} << 20;
// The length is spelled out in the text rather than built from kNumericRangeSortKeySize, so the
// two have to be kept in step.
constexpr std::string_view kKeyExpected = "an array of length 24";

[[noreturn]] void fail(const std::string& text) { throw MsgpackError(text); }

// Valid only for the two integer families: any family but NegInt is read through uint, so callers
// test the family first.
std::string integer_text(const MsgpackItem& it) {
  return it.family == MsgpackFamily::NegInt ? fmt::format("integer `{}`", it.sint)
                                            : fmt::format("integer `{}`", it.uint);
}

// Wraps the byte as an unsigned item, so that it is refused through the same invalid_type path as
// an integer read from the payload.
[[noreturn]] void refuse_byte(uint8_t b, std::string_view expected) {
  MsgpackItem it;
  it.family = MsgpackFamily::UInt;
  it.uint = b;
  MsgpackReader::invalid_type(it, expected);
}

// For too few elements. key passes the length it found, while record passes the index of the first
// field it could not fill, which can be larger than the element count when a defaulted field was
// passed over.
[[noreturn]] void invalid_length(size_t n, std::string_view expected) {
  fail(fmt::format("invalid length {}, expected {}", n, expected));
}

// In key and record this is raised only after the accepted elements have been read, so a bad
// element among them is reported ahead of the surplus.
[[noreturn]] void incorrect_length(size_t n) {
  fail(fmt::format("array had incorrect length, expected {}", n));
}

// Tests a bin that stands in for a string. ASCII bytes are stepped over without a decode call, and
// an empty bin counts as valid. Str items go through MsgpackReader::check_utf8 instead, because
// the two cases fail with different words.
bool valid_utf8(ByteSpan bytes) {
  const std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Scalar scalar = utf8_decode_at(s, i);
    if (!scalar.valid) return false;
    i += scalar.width;
  }
  return true;
}

// Invalid sequences become U+FFFD, one per longest ill-formed prefix.
std::string lossy_text(ByteSpan bytes) {
  const std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    const Utf8Scalar scalar = utf8_decode_at(s, i);
    if (scalar.valid) {
      out.append(s.substr(i, scalar.width));
    } else {
      utf8_append(out, U'\uFFFD');
    }
    // The width is used for ill-formed sequences too, so utf8_decode_at has to report at least 1
    // for them or the loop would not advance.
    i += scalar.width;
  }
  return out;
}

// Holds views only; the tables behind them are namespace constants, so they outlive every decoder.
// An index into names is also the variant's numeric value, which enumeration casts straight to the
// enum type.
struct EnumInfo {
  std::string_view expected;  // in place of a byte of a bin
  std::string_view bound;     // for a position past the last variant
  std::span<const std::string_view> names;
};

// Order and spelling are both binding: the order must follow the enumerators in
// planner_stats_model.h, and the spelling must equal what variant_name returns for them.
constexpr std::array<std::string_view, 3> kBuildKindNames = {"Flush", "Compaction",
                                                             "SecondaryIndexRefresh"};
constexpr std::array<std::string_view, 2> kTargetNames = {"NodeProperty", "EdgeProperty"};
constexpr std::array<std::string_view, 2> kKindNames = {"Equality", "Range"};
constexpr std::array<std::string_view, 4> kReasonNames = {
    "DeclaredEquality", "DeclaredRange", "DeclaredEqualityAndRange", "GeneralTopProperty"};
constexpr std::array<std::string_view, 2> kDirectionNames = {"Outgoing", "Incoming"};

// The limit inside the bound text repeats the size of the name table, so a new variant changes the
// table, this text and the enum together.
const EnumInfo kBuildKind{"enum PlannerStatsBuildKind", "variant index 0 <= i < 3",
                          kBuildKindNames};
const EnumInfo kTarget{"enum PlannerStatsDeclaredIndexTarget", "variant index 0 <= i < 2",
                       kTargetNames};
const EnumInfo kKind{"enum PlannerStatsDeclaredIndexKind", "variant index 0 <= i < 2", kKindNames};
const EnumInfo kReason{"enum PropertyStatsTrackedReason", "variant index 0 <= i < 4",
                       kReasonNames};
const EnumInfo kDirection{"enum PlannerStatsDirection", "variant index 0 <= i < 2",
                          kDirectionNames};

// Two names are joined by "or"; any other number becomes a comma-separated list after "one of".
// The name arrives through lossy_text, so the message stays valid UTF-8 even if the payload's
// bytes were not.
[[noreturn]] void unknown_variant(std::string_view name, const EnumInfo& info) {
  std::string expected;
  if (info.names.size() == 2) {
    expected = fmt::format("`{}` or `{}`", info.names[0], info.names[1]);
  } else {
    expected = "one of ";
    for (size_t i = 0; i < info.names.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", info.names[i]);
    }
  }
  fail(fmt::format("unknown variant `{}`, expected {}", name, expected));
}

class Decoder;

// Per record: its name in failure texts, its field names in wire order, the fields that a map
// may leave out (optional ones, and the defaulted `target`), the fields a short array may end
// before (defaulted only), and the reader of field i.
template <typename R>
struct RecordSpec;

// Walks the payload once, front to back, by recursion: record picks a field, RecordSpec::field
// calls the typed reader for it, and list or records leads back into record for nested data. Each
// reader consumes exactly one value, which keeps the next one aligned. Failures leave by
// exception, so nesting units are not handed back on those paths and a decoder that has thrown is
// not to be used again.
class Decoder {
 public:
  explicit Decoder(ByteSpan payload) : r_(payload, kMsgpackDepthBudget) {}

  // Bounds are inclusive: with max 255, the bytes cc ff give 255, while cd 01 00 is refused as
  // 256. The marker is peeked first so that strings, bins, containers, extensions and the reserved
  // marker are refused without reading what follows them; the scalar kinds are read, so the
  // refusal can be made from the item.
  uint64_t unsigned_int(Src s, std::string_view type, uint64_t max) {
    if (s.from_byte) return s.byte;  // every unsigned field holds at least a byte
    const uint8_t m = r_.peek_marker();
    switch (marker_kind(m)) {
      case MarkerKind::Int:
      case MarkerKind::Nil:
      case MarkerKind::Bool:
      case MarkerKind::Float: break;
      default: MsgpackReader::wrong_marker(m);
    }
    const MsgpackItem it = r_.read_item();
    if (it.family == MsgpackFamily::UInt) {
      if (it.uint > max) MsgpackReader::invalid_value(integer_text(it), type);
      return it.uint;
    }
    // A negative number is the right type with an unusable value, so it gets the invalid value
    // text; nil, booleans and floats fall through to the invalid type text.
    if (it.family == MsgpackFamily::NegInt) MsgpackReader::invalid_value(integer_text(it), type);
    MsgpackReader::invalid_type(it, type);
  }
  uint64_t u64(Src s) { return unsigned_int(s, "u64", UINT64_MAX); }
  // The cast loses nothing, since unsigned_int has already refused values above UINT32_MAX.
  uint32_t u32(Src s) { return static_cast<uint32_t>(unsigned_int(s, "u32", UINT32_MAX)); }

  int64_t i64(Src s) {
    // Bin bytes are unsigned, so 0xff becomes 255 here and not -1.
    if (s.from_byte) return s.byte;
    const uint8_t m = r_.peek_marker();
    switch (marker_kind(m)) {
      case MarkerKind::Int:
      case MarkerKind::Nil:
      case MarkerKind::Bool:
      case MarkerKind::Float: break;
      default: MsgpackReader::wrong_marker(m);
    }
    const MsgpackItem it = r_.read_item();
    // Negative items fit as they are. Only the unsigned family needs a check, because it reaches
    // past the signed range: 9223372036854775807 is accepted and 9223372036854775808 is refused.
    if (it.family == MsgpackFamily::NegInt) return it.sint;
    if (it.family == MsgpackFamily::UInt) {
      if (it.uint > static_cast<uint64_t>(INT64_MAX)) {
        MsgpackReader::invalid_value(integer_text(it), "i64");
      }
      return static_cast<int64_t>(it.uint);
    }
    MsgpackReader::invalid_type(it, "i64");
  }

  bool boolean(Src s) {
    if (s.from_byte) refuse_byte(s.byte, "a boolean");
    const uint8_t m = r_.peek_marker();
    switch (marker_kind(m)) {
      // The marker is the whole value, so skipping it consumes the boolean; m was copied before
      // the skip and still tells 0xc3, true, from 0xc2, false.
      case MarkerKind::Bool: r_.skip_marker(); return m == 0xc3;
      // These are read in full before the refusal, so the error is built from the item itself; the
      // remaining kinds are refused by marker alone.
      case MarkerKind::Int:
      case MarkerKind::Nil:
      case MarkerKind::Float: MsgpackReader::invalid_type(r_.read_item(), "a boolean");
      default: MsgpackReader::wrong_marker(m);
    }
  }

  std::string string(Src s) {
    if (s.from_byte) refuse_byte(s.byte, "a string");
    // Shortcut for short ASCII strings. When it yields nothing it must leave the reader where it
    // was, because read_item below starts on the same value.
    if (const std::optional<std::string_view> ascii = r_.take_ascii_fixstr()) {
      // The view is copied into an owned string, so the finished record does not depend on the
      // payload buffer.
      return std::string(*ascii);
    }
    const MsgpackItem it = r_.read_item();
    if (it.family == MsgpackFamily::Str) return std::string(MsgpackReader::check_utf8(it.bytes));
    if (it.family == MsgpackFamily::Bin) {
      // A bin is accepted as text only if it is valid UTF-8; otherwise the refusal speaks of a
      // byte array, not of a malformed string.
      if (!valid_utf8(it.bytes)) MsgpackReader::invalid_value("byte array", "a string");
      return std::string(reinterpret_cast<const char*>(it.bytes.data()), it.bytes.size());
    }
    refuse(it, "a string");
  }

  template <typename E>
  E enumeration(Src s, const EnumInfo& info) {
    // A plain integer is accepted as a variant position, but a byte of a bin is not, so a record
    // with an enumeration field cannot be read from a bin.
    if (s.from_byte) refuse_byte(s.byte, info.expected);
    const MsgpackItem it = r_.read_item();
    if (it.family != MsgpackFamily::Map) return static_cast<E>(variant(it, info));
    // The one-entry form {variant: nil}; it takes no nesting unit.
    if (it.count != 1) incorrect_length(it.count);
    // The key may be a name or a position, as in the bare form: for kKind, "Range", 1, {"Range":
    // nil} and {1: nil} all give Range.
    const size_t v = variant(r_.read_item(), info);
    const uint8_t m = r_.peek_marker();
    // The variants carry no data, so nil is the only value accepted; anything else is refused from
    // its marker, unread.
    if (m != 0xc0) MsgpackReader::wrong_marker(m);
    r_.skip_marker();
    return static_cast<E>(v);
  }

  PlannerStatsKey key(Src s) {
    if (s.from_byte) refuse_byte(s.byte, kKeyExpected);
    const MsgpackItem it = r_.read_item();
    PlannerStatsKey key;
    if (it.family == MsgpackFamily::Array) {
      r_.enter_container();
      // Reading stops at the key size even if the header announces more. With a size of 24, a
      // count of 26 reads and checks 24 elements and is then refused, and a count of 23 reads all
      // 23 before the length error.
      const size_t n = std::min<size_t>(it.count, kNumericRangeSortKeySize);
      for (size_t i = 0; i < n; ++i) {
        key.bytes[i] = static_cast<uint8_t>(unsigned_int(kNext, "u8", 255));
      }
      if (it.count < kNumericRangeSortKeySize) invalid_length(it.count, kKeyExpected);
      if (it.count > kNumericRangeSortKeySize) incorrect_length(kNumericRangeSortKeySize);
      r_.leave_container();
      return key;
    }
    if (it.family == MsgpackFamily::Bin) {
      if (it.bytes.size() < kNumericRangeSortKeySize) invalid_length(it.bytes.size(), kKeyExpected);
      // A bin longer than the key is accepted and its tail ignored, whereas a longer array is
      // refused above.
      std::copy_n(it.bytes.begin(), kNumericRangeSortKeySize, key.bytes.begin());
      return key;
    }
    refuse(it, kKeyExpected);
  }

  template <typename F>
  auto optional(Src s, F&& inner) -> std::optional<decltype(inner(kNext))> {
    // Even an optional integer does not take a byte of a bin. NodeLabelPlannerStats therefore
    // cannot come from a bin: two bytes or fewer end in a length error, and a longer one is
    // refused here at its third field.
    if (s.from_byte) refuse_byte(s.byte, "option");
    // Only nil is consumed here; any other marker is left in place so that inner reads the
    // complete value.
    if (r_.peek_marker() == 0xc0) {
      r_.skip_marker();
      return std::nullopt;
    }
    return inner(kNext);
  }

  template <typename F>
  auto list(Src s, F&& element) -> std::vector<decltype(element(kNext))> {
    using T = decltype(element(kNext));
    // A list is not nested inside a bin: one byte cannot stand for a sequence, even an empty one.
    if (s.from_byte) refuse_byte(s.byte, "a sequence");
    const MsgpackItem it = r_.read_item();
    std::vector<T> out;
    if (it.family == MsgpackFamily::Array) {
      r_.enter_container();
      // The header's count is not trusted for more than 1 MiB ahead of the data.
      out.reserve(std::min<size_t>(it.count, kReserveBytes / sizeof(T)));
      // The loop trusts the count only as a number of reads to attempt; each element has to decode
      // before the next is tried.
      for (uint32_t i = 0; i < it.count; ++i) out.push_back(element(kNext));
      r_.leave_container();
      return out;
    }
    if (it.family == MsgpackFamily::Bin) {
      // The bin's length is real data, but one byte may stand for a much larger T, so the same cap
      // applies.
      out.reserve(std::min<size_t>(it.bytes.size(), kReserveBytes / sizeof(T)));
      // Bytes that element cannot take are refused by element itself, so an empty bin gives an
      // empty list for every element type. Reading from a byte does not move the reader, so the
      // view in it.bytes is not disturbed by the loop.
      for (uint8_t b : it.bytes) out.push_back(element(byte_src(b)));
      return out;
    }
    refuse(it, "a sequence");
  }

  template <typename R>
  std::vector<R> records(Src s) {
    // The source is handed on unchanged, which lets record refuse a byte of a bin under the
    // record's own name.
    return list(s, [this](Src e) { return record<R>(e); });
  }

  template <typename R>
  R record(Src s) {
    using Spec = RecordSpec<R>;
    constexpr size_t n = Spec::kNames.size();
    // A record nested in a bin would have only one byte to come from, so it is refused before the
    // reader is touched.
    if (s.from_byte) refuse_byte(s.byte, Spec::kExpected);
    const MsgpackItem it = r_.read_item();
    // Value-initialised, so a field that the payload leaves out keeps the default its struct
    // declares.
    R rec{};
    switch (it.family) {
      case MsgpackFamily::Array: {
        r_.enter_container();
        // Runs over the record's fields, not the announced count, so that every absent field is
        // checked against kDefaulted. The first absent field without a default ends the decoding.
        for (size_t i = 0; i < n; ++i) {
          if (i >= it.count) {
            if (Spec::kDefaulted & (1u << i)) continue;
            invalid_length(i, fmt::format("{} with {} elements", Spec::kExpected, n));
          }
          Spec::field(*this, rec, i, kNext);
        }
        // Surplus elements are not read, because the count alone is enough to refuse them.
        if (it.count > n) incorrect_length(n);
        r_.leave_container();
        return rec;
      }
      case MsgpackFamily::Bin: {
        // Bytes beyond the fields are ignored here, unlike surplus array elements.
        for (size_t i = 0; i < n; ++i) {
          if (i >= it.bytes.size()) {
            if (Spec::kDefaulted & (1u << i)) continue;
            invalid_length(i, fmt::format("{} with {} elements", Spec::kExpected, n));
          }
          // Each byte is one field: for ValueFrequency the bin 05 09 gives value_hash 5 and count
          // 9. No nesting unit is taken, since nothing inside a bin can nest.
          Spec::field(*this, rec, i, byte_src(it.bytes[i]));
        }
        return rec;
      }
      case MsgpackFamily::Map: {
        r_.enter_container();
        // Both this set and the kDefaulted and kMayBeMissing masks hold 32 bits, enough for the
        // largest record here with its 20 fields.
        std::bitset<32> seen;
        for (uint32_t e = 0; e < it.count; ++e) {
          const std::optional<size_t> f = field_identifier(Spec::kNames);
          if (!f) {
            // The value behind an unknown key still has to be consumed, or the next round would
            // take it for a key.
            r_.skip_value();
            continue;
          }
          // Checked before the second value is read. A name and a position that select the same
          // field collide: for ValueFrequency, keys "count" and 1 in one map are a duplicate of
          // count. Unknown keys may repeat.
          if (seen[*f]) fail(fmt::format("duplicate field `{}`", Spec::kNames[*f]));
          seen.set(*f);
          Spec::field(*this, rec, *f, kNext);
        }
        // Entries may come in any order, so absence is known only after the last one. The field
        // reported is the first missing in wire order.
        for (size_t i = 0; i < n; ++i) {
          if (!seen[i] && !(Spec::kMayBeMissing & (1u << i))) {
            fail(fmt::format("missing field `{}`", Spec::kNames[i]));
          }
        }
        r_.leave_container();
        return rec;
      }
      default: refuse(it, Spec::kExpected);
    }
  }

 private:
  // A value of a type the position does not take: containers and extensions first take their
  // nesting unit, strings are checked for UTF-8 first, the reserved marker is named.
  [[noreturn]] void refuse(const MsgpackItem& it, std::string_view expected) {
    switch (it.family) {
      case MsgpackFamily::Array:
      case MsgpackFamily::Map:
      // Taking the unit first lets an exhausted nesting budget be reported ahead of the type
      // mismatch. No leave_container follows, because this function ends by throwing.
      case MsgpackFamily::Ext: r_.enter_container(); break;
      case MsgpackFamily::Str: MsgpackReader::check_utf8(it.bytes); break;
      case MsgpackFamily::Reserved: MsgpackReader::wrong_marker(it.marker);
      default: break;
    }
    MsgpackReader::invalid_type(it, expected);
  }

  // Resolves a bare variant or the key of the one-entry map to an index below names.size(), which
  // is what makes the caller's cast to the enum valid. Names are compared byte for byte, so case
  // matters.
  size_t variant(const MsgpackItem& it, const EnumInfo& info) {
    switch (it.family) {
      case MsgpackFamily::Str:
      case MsgpackFamily::Bin: {
        // A bin skips this check: its name can still match, and if it does not, lossy_text makes
        // it printable for the error.
        if (it.family == MsgpackFamily::Str) MsgpackReader::check_utf8(it.bytes);
        const std::string_view name(reinterpret_cast<const char*>(it.bytes.data()),
                                    it.bytes.size());
        for (size_t i = 0; i < info.names.size(); ++i) {
          if (info.names[i] == name) return i;
        }
        unknown_variant(lossy_text(it.bytes), info);
      }
      case MsgpackFamily::UInt:
        // The encoding decides, not the value: 01 and cc 01 both select variant 1, while d0 01 is
        // refused.
        if (signed_marker(it.marker)) MsgpackReader::invalid_type(it, "variant identifier");
        // Positions count from zero, so for the four tracked reasons 3 is the last accepted and 4
        // is refused with the bound text.
        if (it.uint >= info.names.size()) MsgpackReader::invalid_value(integer_text(it), info.bound);
        return static_cast<size_t>(it.uint);
      default: refuse(it, "variant identifier");
    }
  }

  // The field a map key selects; none for a name or position the record does not have.
  template <size_t N>
  std::optional<size_t> field_identifier(const std::array<std::string_view, N>& names) {
    // Unlike a variant name, a key is not checked for UTF-8: malformed bytes match no field and
    // end up as an unknown key. An unknown name or position is no error here, since record skips
    // its value.
    const MsgpackItem it = r_.read_item();
    switch (it.family) {
      case MsgpackFamily::Str:
      case MsgpackFamily::Bin: {
        const std::string_view key(reinterpret_cast<const char*>(it.bytes.data()),
                                   it.bytes.size());
        for (size_t i = 0; i < N; ++i) {
          if (names[i] == key) return i;
        }
        return std::nullopt;
      }
      case MsgpackFamily::UInt:
        if (signed_marker(it.marker)) MsgpackReader::invalid_type(it, "field identifier");
        if (it.uint < N) return static_cast<size_t>(it.uint);
        return std::nullopt;
      default: refuse(it, "field identifier");
    }
  }

  // The single cursor over the payload, shared by all nesting levels; the order of reads is what
  // gives each value its meaning.
  MsgpackReader r_;
};

// --- records ---

template <>
struct RecordSpec<DeclaredIndexStatsFingerprint> {
  static constexpr std::string_view kExpected = "struct DeclaredIndexStatsFingerprint";
  static constexpr std::array<std::string_view, 5> kNames = {"index_id", "target", "kind",
                                                             "target_label_id", "prop_key"};
  // A missing target means a node property index.
  static constexpr uint32_t kDefaulted = 1u << 1;
  // Only the map form can really leave out the target. In an array the required kind follows it,
  // so a short array still fails: one element, the index_id, passes over target and is reported as
  // length 2.
  static constexpr uint32_t kMayBeMissing = kDefaulted;
  // The last field is handled by default, here and in the other switches below, and record passes
  // only indices within kNames. A field added to a record needs its own case, or its value would
  // go to the last member.
  static void field(Decoder& d, DeclaredIndexStatsFingerprint& r, size_t i, Src s) {
    switch (i) {
      case 0: r.index_id = d.u64(s); break;
      case 1:
        // The name or position is checked against the enumeration first; the record then stores
        // the bare code, which fingerprint_target turns back.
        r.target = static_cast<uint8_t>(d.enumeration<PlannerStatsDeclaredIndexTarget>(s, kTarget));
        break;
      case 2: r.kind = static_cast<uint8_t>(d.enumeration<PlannerStatsDeclaredIndexKind>(s, kKind)); break;
      case 3: r.target_label_id = d.u32(s); break;
      default: r.prop_key = d.string(s); break;
    }
  }
};

template <>
struct RecordSpec<NodeLabelPlannerStats> {
  static constexpr std::string_view kExpected = "struct NodeLabelPlannerStats";
  static constexpr std::array<std::string_view, 6> kNames = {
      "label_id", "node_count", "min_node_id", "max_node_id", "min_updated_at_ms",
      "max_updated_at_ms"};
  static constexpr uint32_t kDefaulted = 0;
  // Bits 2 to 5, the four optional bounds. A map may drop them, but an array must still hold nil
  // in their places, because kDefaulted is 0.
  static constexpr uint32_t kMayBeMissing = 0b111100;
  static void field(Decoder& d, NodeLabelPlannerStats& r, size_t i, Src s) {
    const auto u64 = [&d](Src e) { return d.u64(e); };
    const auto i64 = [&d](Src e) { return d.i64(e); };
    switch (i) {
      case 0: r.label_id = d.u32(s); break;
      case 1: r.node_count = d.u64(s); break;
      case 2: r.min_node_id = d.optional(s, u64); break;
      case 3: r.max_node_id = d.optional(s, u64); break;
      case 4: r.min_updated_at_ms = d.optional(s, i64); break;
      default: r.max_updated_at_ms = d.optional(s, i64); break;
    }
  }
};

// A nested record's specialization has to stand before the code that decodes it, here
// TimestampPlannerStats; moving it below would be ill-formed.
template <>
struct RecordSpec<TimestampBucket> {
  static constexpr std::string_view kExpected = "struct TimestampBucket";
  static constexpr std::array<std::string_view, 2> kNames = {"upper_ms", "count"};
  static constexpr uint32_t kDefaulted = 0;
  static constexpr uint32_t kMayBeMissing = 0;
  static void field(Decoder& d, TimestampBucket& r, size_t i, Src s) {
    if (i == 0) {
      r.upper_ms = d.i64(s);
    } else {
      r.count = d.u64(s);
    }
  }
};

template <>
struct RecordSpec<TimestampPlannerStats> {
  static constexpr std::string_view kExpected = "struct TimestampPlannerStats";
  static constexpr std::array<std::string_view, 5> kNames = {"label_id", "count", "min_ms",
                                                             "max_ms", "buckets"};
  static constexpr uint32_t kDefaulted = 0;
  static constexpr uint32_t kMayBeMissing = 0;
  static void field(Decoder& d, TimestampPlannerStats& r, size_t i, Src s) {
    switch (i) {
      case 0: r.label_id = d.u32(s); break;
      case 1: r.count = d.u64(s); break;
      case 2: r.min_ms = d.i64(s); break;
      case 3: r.max_ms = d.i64(s); break;
      default: r.buckets = d.records<TimestampBucket>(s); break;
    }
  }
};

template <>
struct RecordSpec<ValueKindCounts> {
  static constexpr std::string_view kExpected = "struct ValueKindCounts";
  static constexpr std::array<std::string_view, 9> kNames = {
      "null_count",   "bool_count",  "int_count",   "uint_count", "float_count",
      "string_count", "bytes_count", "array_count", "map_count"};
  static constexpr uint32_t kDefaulted = 0;
  static constexpr uint32_t kMayBeMissing = 0;
  static void field(Decoder& d, ValueKindCounts& r, size_t i, Src s) {
    // The table must list the members in the order of kNames, since the same index selects both.
    // All nine fields are plain integers, so a bin of nine bytes is accepted for this record.
    uint64_t* const counters[] = {&r.null_count,   &r.bool_count,  &r.int_count,
                                  &r.uint_count,   &r.float_count, &r.string_count,
                                  &r.bytes_count,  &r.array_count, &r.map_count};
    *counters[i] = d.u64(s);
  }
};

template <>
struct RecordSpec<ValueFrequency> {
  static constexpr std::string_view kExpected = "struct ValueFrequency";
  static constexpr std::array<std::string_view, 2> kNames = {"value_hash", "count"};
  static constexpr uint32_t kDefaulted = 0;
  static constexpr uint32_t kMayBeMissing = 0;
  static void field(Decoder& d, ValueFrequency& r, size_t i, Src s) {
    (i == 0 ? r.value_hash : r.count) = d.u64(s);
  }
};

template <>
struct RecordSpec<RangeBucket> {
  static constexpr std::string_view kExpected = "struct RangeBucket";
  static constexpr std::array<std::string_view, 2> kNames = {"upper_key", "count"};
  static constexpr uint32_t kDefaulted = 0;
  static constexpr uint32_t kMayBeMissing = 0;
  // The key refuses a byte of a bin, so this record cannot come from one: an empty bin fails on
  // its length and any other at upper_key.
  static void field(Decoder& d, RangeBucket& r, size_t i, Src s) {
    if (i == 0) {
      r.upper_key = d.key(s);
    } else {
      r.count = d.u64(s);
    }
  }
};

template <>
struct RecordSpec<RangeValueSummary> {
  static constexpr std::string_view kExpected = "struct RangeValueSummary";
  static constexpr std::array<std::string_view, 4> kNames = {"count", "min_key", "max_key",
                                                             "buckets"};
  static constexpr uint32_t kDefaulted = 0;
  // Bits 1 and 2, min_key and max_key; a map must still carry count and buckets.
  static constexpr uint32_t kMayBeMissing = 0b0110;
  static void field(Decoder& d, RangeValueSummary& r, size_t i, Src s) {
    const auto key = [&d](Src e) { return d.key(e); };
    switch (i) {
      case 0: r.count = d.u64(s); break;
      case 1: r.min_key = d.optional(s, key); break;
      case 2: r.max_key = d.optional(s, key); break;
      default: r.buckets = d.records<RangeBucket>(s); break;
    }
  }
};

template <>
struct RecordSpec<PropertyPlannerStats> {
  static constexpr std::string_view kExpected = "struct PropertyPlannerStats";
  static constexpr std::array<std::string_view, 10> kNames = {
      "label_id",          "prop_key",     "tracked_reason",       "present_count",
      "null_count",        "value_kind_counts", "exact_distinct_count", "distinct_lower_bound",
      "top_values",        "numeric_summaries"};
  static constexpr uint32_t kDefaulted = 0;
  // Bits 6 and 7, the exact and the lower-bound distinct counts. If the map leaves one out, it
  // stays empty, the same result as an explicit nil.
  static constexpr uint32_t kMayBeMissing = (1u << 6) | (1u << 7);
  static void field(Decoder& d, PropertyPlannerStats& r, size_t i, Src s) {
    const auto u64 = [&d](Src e) { return d.u64(e); };
    switch (i) {
      case 0: r.label_id = d.u32(s); break;
      case 1: r.prop_key = d.string(s); break;
      case 2: r.tracked_reason = d.enumeration<PropertyStatsTrackedReason>(s, kReason); break;
      case 3: r.present_count = d.u64(s); break;
      case 4: r.null_count = d.u64(s); break;
      // The nested record chooses its own form, so an array, a map or a bin of counts may sit
      // inside either form of the outer record.
      case 5: r.value_kind_counts = d.record<ValueKindCounts>(s); break;
      case 6: r.exact_distinct_count = d.optional(s, u64); break;
      case 7: r.distinct_lower_bound = d.optional(s, u64); break;
      case 8: r.top_values = d.records<ValueFrequency>(s); break;
      default: r.numeric_summaries = d.records<RangeValueSummary>(s); break;
    }
  }
};

template <>
struct RecordSpec<EqualityIndexPlannerStats> {
  static constexpr std::string_view kExpected = "struct EqualityIndexPlannerStats";
  static constexpr std::array<std::string_view, 8> kNames = {
      "index_id",           "target_label_id",  "prop_key",
      "total_postings",     "value_group_count", "max_group_postings",
      "top_value_hashes",   "sidecar_present_at_build"};
  static constexpr uint32_t kDefaulted = 0;
  // No field is optional, so a map needs all eight keys.
  static constexpr uint32_t kMayBeMissing = 0;
  static void field(Decoder& d, EqualityIndexPlannerStats& r, size_t i, Src s) {
    switch (i) {
      case 0: r.index_id = d.u64(s); break;
      case 1: r.target_label_id = d.u32(s); break;
      case 2: r.prop_key = d.string(s); break;
      case 3: r.total_postings = d.u64(s); break;
      case 4: r.value_group_count = d.u64(s); break;
      case 5: r.max_group_postings = d.u64(s); break;
      case 6: r.top_value_hashes = d.records<ValueFrequency>(s); break;
      default: r.sidecar_present_at_build = d.boolean(s); break;
    }
  }
};

template <>
struct RecordSpec<RangeIndexPlannerStats> {
  static constexpr std::string_view kExpected = "struct RangeIndexPlannerStats";
  static constexpr std::array<std::string_view, 8> kNames = {
      "index_id", "target_label_id", "prop_key", "total_entries",
      "min_key",  "max_key",         "buckets",  "sidecar_present_at_build"};
  static constexpr uint32_t kDefaulted = 0;
  // Bits 4 and 5, the two key bounds.
  static constexpr uint32_t kMayBeMissing = (1u << 4) | (1u << 5);
  static void field(Decoder& d, RangeIndexPlannerStats& r, size_t i, Src s) {
    const auto key = [&d](Src e) { return d.key(e); };
    switch (i) {
      case 0: r.index_id = d.u64(s); break;
      case 1: r.target_label_id = d.u32(s); break;
      case 2: r.prop_key = d.string(s); break;
      case 3: r.total_entries = d.u64(s); break;
      case 4: r.min_key = d.optional(s, key); break;
      case 5: r.max_key = d.optional(s, key); break;
      case 6: r.buckets = d.records<RangeBucket>(s); break;
      default: r.sidecar_present_at_build = d.boolean(s); break;
    }
  }
};

template <>
struct RecordSpec<NodeFanoutFrequency> {
  static constexpr std::string_view kExpected = "struct NodeFanoutFrequency";
  static constexpr std::array<std::string_view, 2> kNames = {"node_id", "count"};
  static constexpr uint32_t kDefaulted = 0;
  static constexpr uint32_t kMayBeMissing = 0;
  static void field(Decoder& d, NodeFanoutFrequency& r, size_t i, Src s) {
    if (i == 0) {
      r.node_id = d.u64(s);
    } else {
      // This count is 32 bits wide, unlike the counts of the other records: 4294967296 is refused
      // here.
      r.count = d.u32(s);
    }
  }
};

template <>
struct RecordSpec<AdjacencyPlannerStats> {
  static constexpr std::string_view kExpected = "struct AdjacencyPlannerStats";
  static constexpr std::array<std::string_view, 10> kNames = {
      "direction",  "edge_label_id", "source_node_count", "total_edges", "min_fanout",
      "max_fanout", "p50_fanout",    "p90_fanout",        "p99_fanout",  "top_hubs"};
  static constexpr uint32_t kDefaulted = 0;
  // Bit 1, edge_label_id. Leaving it out of a map has the same meaning as nil: the direction's
  // entry over all labels.
  static constexpr uint32_t kMayBeMissing = 1u << 1;
  static void field(Decoder& d, AdjacencyPlannerStats& r, size_t i, Src s) {
    const auto u32 = [&d](Src e) { return d.u32(e); };
    switch (i) {
      case 0: r.direction = d.enumeration<PlannerStatsDirection>(s, kDirection); break;
      case 1: r.edge_label_id = d.optional(s, u32); break;
      case 2: r.source_node_count = d.u64(s); break;
      case 3: r.total_edges = d.u64(s); break;
      case 4: r.min_fanout = d.u32(s); break;
      case 5: r.max_fanout = d.u32(s); break;
      case 6: r.p50_fanout = d.u32(s); break;
      case 7: r.p90_fanout = d.u32(s); break;
      case 8: r.p99_fanout = d.u32(s); break;
      default: r.top_hubs = d.records<NodeFanoutFrequency>(s); break;
    }
  }
};

template <>
struct RecordSpec<SegmentPlannerStatsV1> {
  static constexpr std::string_view kExpected = "struct SegmentPlannerStatsV1";
  static constexpr std::array<std::string_view, 20> kNames = {
      "format_version",
      "segment_id",
      "build_kind",
      "built_at_ms",
      "declaration_fingerprint",
      "declared_indexes",
      "node_count",
      "edge_count",
      "truncated",
      "general_property_stats_complete",
      "general_property_sampled_node_count",
      "general_property_sampled_raw_bytes",
      "general_property_budget_exhausted",
      "node_label_stats",
      "timestamp_stats",
      "property_stats",
      "equality_index_stats",
      "range_index_stats",
      "adjacency_stats",
      "node_id_sample"};
  static constexpr uint32_t kDefaulted = 0;
  // All twenty fields are required in both the array and the map form, so an empty list has to be
  // written as one and cannot be dropped.
  static constexpr uint32_t kMayBeMissing = 0;
  static void field(Decoder& d, SegmentPlannerStatsV1& r, size_t i, Src s) {
    switch (i) {
      // The number is stored as read and not compared here, so it does not influence how the
      // remaining fields are decoded.
      case 0: r.format_version = d.u32(s); break;
      case 1: r.segment_id = d.u64(s); break;
      case 2: r.build_kind = d.enumeration<PlannerStatsBuildKind>(s, kBuildKind); break;
      case 3: r.built_at_ms = d.i64(s); break;
      case 4: r.declaration_fingerprint = d.u64(s); break;
      case 5: r.declared_indexes = d.records<DeclaredIndexStatsFingerprint>(s); break;
      case 6: r.node_count = d.u64(s); break;
      case 7: r.edge_count = d.u64(s); break;
      case 8: r.truncated = d.boolean(s); break;
      case 9: r.general_property_stats_complete = d.boolean(s); break;
      case 10: r.general_property_sampled_node_count = d.u64(s); break;
      case 11: r.general_property_sampled_raw_bytes = d.u64(s); break;
      case 12: r.general_property_budget_exhausted = d.boolean(s); break;
      case 13: r.node_label_stats = d.records<NodeLabelPlannerStats>(s); break;
      case 14: r.timestamp_stats = d.records<TimestampPlannerStats>(s); break;
      case 15: r.property_stats = d.records<PropertyPlannerStats>(s); break;
      case 16: r.equality_index_stats = d.records<EqualityIndexPlannerStats>(s); break;
      case 17: r.range_index_stats = d.records<RangeIndexPlannerStats>(s); break;
      case 18: r.adjacency_stats = d.records<AdjacencyPlannerStats>(s); break;
      // The one list of plain integers, and so the one that a non-empty bin can replace: the bin
      // 01 02 gives the ids 1 and 2. The record lists accept only an empty bin.
      default: r.node_id_sample = d.list(s, [&d](Src e) { return d.u64(e); }); break;
    }
  }
};

}  // namespace

// Returns a complete record or throws MsgpackError; no partly filled record gets out. The result
// owns its data, so the payload only has to live until the call returns.
SegmentPlannerStatsV1 decode_planner_stats_payload(ByteSpan payload) {
  Decoder decoder(payload);
  return decoder.record<SegmentPlannerStatsV1>(kNext);
}

}  // namespace quarvelle
