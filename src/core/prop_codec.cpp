#include "core/prop_codec.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "core/numeric.h"

namespace quarvelle {

namespace {

constexpr size_t kReservationCapBytes = size_t{1} << 20;

template <typename T>
size_t capped_reservation(uint32_t count) {
  return std::min<size_t>(count, kReservationCapBytes / sizeof(T));
}

}  // namespace

namespace {

// The encoders below write the bytes the msgpack writer's functions write, through a cursor
// into a buffer sized once for the whole map: a property map is encoded for every version that
// is logged or stored, and appending byte by byte through the vector's capacity checks cost
// more than the encoding itself. Each first adds the most bytes its value can take
// (encoded_bound), writes, then gives back what it did not use.

// The largest encoding of a length header or a string's header.
constexpr size_t kMaxHeaderBytes = 5;
constexpr size_t kMaxScalarBytes = 9;
// A tagged value: a one-entry map header and the tag, at most "String".
constexpr size_t kMaxTagBytes = 1 + 1 + 6;

size_t encoded_bound(const PropertyMap::Entry* begin, const PropertyMap::Entry* end);

size_t encoded_bound(const PropValue& value) {
  switch (value.kind()) {
    case PropKind::Null: return 5;
    case PropKind::Bool: return kMaxTagBytes + 1;
    case PropKind::Int:
    case PropKind::UInt:
    case PropKind::Float: return kMaxTagBytes + kMaxScalarBytes;
    case PropKind::String: return kMaxTagBytes + kMaxHeaderBytes + value.as_string().size();
    case PropKind::Bytes: return kMaxTagBytes + kMaxHeaderBytes + 2 * value.as_bytes().size();
    case PropKind::Array: {
      size_t n = kMaxTagBytes + kMaxHeaderBytes;
      for (const PropValue& item : value.as_array()) n += encoded_bound(item);
      return n;
    }
    case PropKind::Map: {
      const auto entries = value.as_map().entries();
      return kMaxTagBytes + encoded_bound(entries.data(), entries.data() + entries.size());
    }
  }
  return 0;
}

size_t encoded_bound(const PropertyMap::Entry* begin, const PropertyMap::Entry* end) {
  size_t n = kMaxHeaderBytes;
  for (const PropertyMap::Entry* e = begin; e != end; ++e) {
    n += kMaxHeaderBytes + e->first.size() + encoded_bound(e->second);
  }
  return n;
}

struct Cursor {
  uint8_t* at;

  void byte(uint8_t b) { *at++ = b; }
  // Big-endian, the low `n` bytes of `v`.
  void be(uint64_t v, size_t n) {
    for (size_t i = n; i-- > 0;) *at++ = static_cast<uint8_t>(v >> (8 * i));
  }
  void sized_header(uint64_t n, uint8_t fix_base, size_t fix_limit, uint8_t m16, uint8_t m32) {
    if (n < fix_limit) {
      byte(static_cast<uint8_t>(fix_base | n));
    } else if (n < 65536) {
      byte(m16);
      be(n, 2);
    } else {
      byte(m32);
      be(n, 4);
    }
  }
  void array_header(uint32_t n) { sized_header(n, 0x90, 16, 0xdc, 0xdd); }
  void map_header(uint32_t n) { sized_header(n, 0x80, 16, 0xde, 0xdf); }
  void uint(uint64_t v) {
    if (v < 128) {
      byte(static_cast<uint8_t>(v));
    } else if (v < 256) {
      byte(0xcc);
      be(v, 1);
    } else if (v < 65536) {
      byte(0xcd);
      be(v, 2);
    } else if (v <= 0xffffffffULL) {
      byte(0xce);
      be(v, 4);
    } else {
      byte(0xcf);
      be(v, 8);
    }
  }
  void integer(int64_t v) {
    if (v >= 0) {
      uint(static_cast<uint64_t>(v));
    } else if (v >= -32) {
      byte(static_cast<uint8_t>(v));
    } else if (v >= -128) {
      byte(0xd0);
      be(static_cast<uint64_t>(v), 1);
    } else if (v >= -32768) {
      byte(0xd1);
      be(static_cast<uint64_t>(v), 2);
    } else if (v >= -2147483648LL) {
      byte(0xd2);
      be(static_cast<uint64_t>(v), 4);
    } else {
      byte(0xd3);
      be(static_cast<uint64_t>(v), 8);
    }
  }
  void str(std::string_view s) {
    const uint64_t n = s.size();
    if (n < 32) {
      byte(static_cast<uint8_t>(0xa0 | n));
    } else if (n < 256) {
      byte(0xd9);
      be(n, 1);
    } else if (n < 65536) {
      byte(0xda);
      be(n, 2);
    } else {
      byte(0xdb);
      be(n, 4);
    }
    if (n != 0) std::memcpy(at, s.data(), n);
    at += n;
  }
  void tag(std::string_view name) {
    map_header(1);
    str(name);
  }

  void value(const PropValue& v) {
    switch (v.kind()) {
      case PropKind::Null: str("Null"); return;
      case PropKind::Bool:
        tag("Bool");
        byte(v.as_bool() ? 0xc3 : 0xc2);
        return;
      case PropKind::Int:
        tag("Int");
        integer(v.as_int());
        return;
      case PropKind::UInt:
        tag("UInt");
        uint(v.as_uint());
        return;
      case PropKind::Float:
        tag("Float");
        byte(0xcb);
        be(std::bit_cast<uint64_t>(v.as_float()), 8);
        return;
      case PropKind::String:
        tag("String");
        str(v.as_string());
        return;
      case PropKind::Bytes: {
        // Written as an array of small integers, never as bin: the stored form predates bin.
        tag("Bytes");
        const PropBytes& bytes = v.as_bytes();
        array_header(static_cast<uint32_t>(bytes.size()));
        for (uint8_t b : bytes) uint(b);
        return;
      }
      case PropKind::Array: {
        tag("Array");
        const PropArray& items = v.as_array();
        array_header(static_cast<uint32_t>(items.size()));
        for (const PropValue& item : items) value(item);
        return;
      }
      case PropKind::Map:
        tag("Map");
        entries(v.as_map().entries());
        return;
    }
  }

  void entries(std::span<const PropertyMap::Entry> list) {
    map_header(static_cast<uint32_t>(list.size()));
    for (const auto& [key, v] : list) {
      str(key);
      value(v);
    }
  }
};

template <typename Write>
void write_bounded(ByteBuffer& out, size_t bound, Write&& write) {
  const size_t start = out.size();
  out.resize(start + bound);
  Cursor cursor{out.data() + start};
  write(cursor);
  out.resize(static_cast<size_t>(cursor.at - out.data()));
}

}  // namespace

void encode_prop_value(const PropValue& value, ByteBuffer& out) {
  write_bounded(out, encoded_bound(value), [&](Cursor& c) { c.value(value); });
}

void encode_prop_map(const PropertyMap& map, ByteBuffer& out) {
  encode_prop_entries(map.entries(), out);
}

void encode_prop_entries(std::span<const PropertyMap::Entry> entries, ByteBuffer& out) {
  write_bounded(out, encoded_bound(entries.data(), entries.data() + entries.size()),
                [&](Cursor& c) { c.entries(entries); });
}

size_t prop_entries_encoded_bound(std::span<const PropertyMap::Entry> entries) {
  return encoded_bound(entries.data(), entries.data() + entries.size());
}

uint8_t* write_prop_entries(std::span<const PropertyMap::Entry> entries, uint8_t* at) {
  Cursor cursor{at};
  cursor.entries(entries);
  return cursor.at;
}

ByteBuffer encode_prop_map(const PropertyMap& map) {
  ByteBuffer out;
  encode_prop_map(map, out);
  return out;
}

namespace {

// Every stored value names its kind, so this runs once per value: dispatch on the length and
// the first letter instead of comparing against each name in turn.
std::optional<PropKind> kind_from_name(std::string_view name) {
  // The length is settled by the switch, so each comparison is of a known size and compiles to
  // a load and compare rather than a call.
  auto is = [&]<size_t N>(const char (&candidate)[N], PropKind kind) -> std::optional<PropKind> {
    static_assert(N > 1);
    return std::memcmp(name.data(), candidate, N - 1) == 0 ? std::optional<PropKind>(kind)
                                                           : std::nullopt;
  };
  switch (name.size()) {
    case 3: return name[0] == 'I' ? is("Int", PropKind::Int) : is("Map", PropKind::Map);
    case 4:
      switch (name[0]) {
        case 'N': return is("Null", PropKind::Null);
        case 'B': return is("Bool", PropKind::Bool);
        case 'U': return is("UInt", PropKind::UInt);
        default: return std::nullopt;
      }
    case 5:
      switch (name[0]) {
        case 'F': return is("Float", PropKind::Float);
        case 'B': return is("Bytes", PropKind::Bytes);
        case 'A': return is("Array", PropKind::Array);
        default: return std::nullopt;
      }
    case 6: return is("String", PropKind::String);
    default: return std::nullopt;
  }
}

// One decoder serves building and skipping: skipping follows the same grammar and nesting
// budget, so a value that decodes can always be skipped and the other way round.
template <bool Build>
struct PropDecoder {
  using Value = std::conditional_t<Build, PropValue, std::monostate>;
  using Map = std::conditional_t<Build, PropertyMap, std::monostate>;

  MsgpackReader& r;

  PropKind read_variant(const MsgpackItem& id) {
    static constexpr std::string_view kNames[] = {"Null",   "Bool",  "Int",   "UInt", "Float",
                                                  "String", "Bytes", "Array", "Map"};
    switch (id.family) {
      case MsgpackFamily::Str:
      case MsgpackFamily::Bin: {
        std::string_view name(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
        if (const std::optional<PropKind> kind = kind_from_name(name)) return *kind;
        if (id.family == MsgpackFamily::Str) MsgpackReader::check_utf8(id.bytes);
        std::string expected = "one of ";
        for (size_t i = 0; i < std::size(kNames); ++i) {
          if (i) expected += ", ";
          expected += fmt::format("`{}`", kNames[i]);
        }
        throw MsgpackError(fmt::format("unknown variant `{}`, expected {}", name, expected));
      }
      case MsgpackFamily::UInt:
        if (id.uint < std::size(kNames)) return static_cast<PropKind>(id.uint);
        MsgpackReader::invalid_value(fmt::format("integer `{}`", id.uint),
                                     "variant index 0 <= i < 9");
      case MsgpackFamily::NegInt:
        MsgpackReader::invalid_value(fmt::format("integer `{}`", id.sint),
                                     "variant index 0 <= i < 9");
      default: MsgpackReader::invalid_type(id, "variant identifier");
    }
  }

  Value value() {
    // The form every encoder writes, a one-entry map keyed by the kind's short name, read
    // without building an item for the name; anything else takes the general path below.
    if (const std::optional<ByteSpan> name = r.peek_single_entry_fixstr_key()) {
      const std::string_view text(reinterpret_cast<const char*>(name->data()), name->size());
      if (const std::optional<PropKind> kind = kind_from_name(text)) {
        r.skip_bytes(2 + name->size());
        return payload(*kind);
      }
    }
    const uint8_t marker = r.peek_marker();
    const bool tag_map = (marker >= 0x80 && marker <= 0x8f) || marker == 0xde || marker == 0xdf;
    if (!tag_map) {
      // A bare identifier names a kind without payload: only Null has none.
      MsgpackItem id = r.read_item();
      if (read_variant(id) != PropKind::Null) {
        throw MsgpackError("invalid type: unit variant, expected newtype variant");
      }
      return Value{};
    }
    if (marker == 0x81) {
      // The form every encoder writes: a one-entry map keyed by the kind's short name.
      r.skip_marker();
      if (const std::optional<ByteSpan> name = r.take_fixstr()) {
        MsgpackItem id;
        id.family = MsgpackFamily::Str;
        id.bytes = *name;
        return payload(read_variant(id));
      }
      return payload(read_variant(r.read_item()));
    }
    MsgpackItem header = r.read_item();
    if (header.count != 1) {
      throw MsgpackError(fmt::format("array had incorrect length, expected {}", header.count));
    }
    const PropKind kind = read_variant(r.read_item());
    return payload(kind);
  }

  Value payload(PropKind kind) {
    switch (kind) {
      case PropKind::Null: {
        const uint8_t m = r.peek_marker();
        if (m != 0xc0) MsgpackReader::wrong_marker(m);
        r.read_item();
        return Value{};
      }
      case PropKind::Bool: {
        const bool v = r.read_bool("a boolean");
        if constexpr (Build) return PropValue::boolean(v); else return Value{};
      }
      case PropKind::Int: {
        const std::optional<int64_t> small = r.take_fixint();
        const int64_t v = small ? *small : r.read_i64("i64");
        if constexpr (Build) return PropValue::integer(v); else return Value{};
      }
      case PropKind::UInt: {
        const uint64_t v = r.read_u64("u64");
        if constexpr (Build) return PropValue::uinteger(v); else return Value{};
      }
      case PropKind::Float: {
        const double v = r.read_f64("f64");
        if constexpr (Build) return PropValue::floating(v); else return Value{};
      }
      case PropKind::String: {
        const std::optional<std::string_view> ascii = r.take_ascii_fixstr();
        const std::string_view v = ascii ? *ascii : r.read_str("a string");
        if constexpr (Build) return PropValue::string(std::string(v)); else return Value{};
      }
      case PropKind::Bytes: return bytes();
      case PropKind::Array: return array();
      case PropKind::Map: {
        if constexpr (Build) {
          return PropValue::map(map("a map"));
        } else {
          map("a map");
          return Value{};
        }
      }
    }
    return Value{};
  }

  Value bytes() {
    MsgpackItem it = r.read_item();
    if (it.family == MsgpackFamily::Bin) {
      if constexpr (Build) {
        return PropValue::bytes(PropBytes(it.bytes.begin(), it.bytes.end()));
      } else {
        return Value{};
      }
    }
    if (it.family != MsgpackFamily::Array) MsgpackReader::invalid_type(it, "a sequence");
    r.enter_container();
    PropBytes out;
    if constexpr (Build) out.reserve(capped_reservation<uint8_t>(it.count));
    for (uint32_t i = 0; i < it.count; ++i) {
      MsgpackItem e = r.read_item();
      if (e.family == MsgpackFamily::UInt) {
        if (e.uint > 255) MsgpackReader::invalid_value(fmt::format("integer `{}`", e.uint), "u8");
        if constexpr (Build) out.push_back(static_cast<uint8_t>(e.uint));
      } else if (e.family == MsgpackFamily::NegInt) {
        MsgpackReader::invalid_value(fmt::format("integer `{}`", e.sint), "u8");
      } else {
        MsgpackReader::invalid_type(e, "u8");
      }
    }
    r.leave_container();
    if constexpr (Build) return PropValue::bytes(std::move(out)); else return Value{};
  }

  Value array() {
    const uint32_t n = r.read_array_header("a sequence");
    r.enter_container();
    PropArray out;
    if constexpr (Build) out.reserve(capped_reservation<PropValue>(n));
    for (uint32_t i = 0; i < n; ++i) {
      if constexpr (Build) out.push_back(value()); else value();
    }
    r.leave_container();
    if constexpr (Build) return PropValue::array(std::move(out)); else return Value{};
  }

  std::string_view key() {
    if (const std::optional<std::string_view> ascii = r.take_ascii_fixstr()) return *ascii;
    return r.read_str("a string");
  }

  Map map(std::string_view expected) {
    const uint32_t n = r.read_map_header(expected);
    r.enter_container();
    Map out;
    if constexpr (Build) out.reserve(capped_reservation<PropertyMap::Entry>(n));
    for (uint32_t i = 0; i < n; ++i) {
      std::string_view k = key();
      if constexpr (Build) {
        out.insert_or_assign_view(k, value());
      } else {
        value();
      }
    }
    r.leave_container();
    return out;
  }
};

}  // namespace

PropertyMap decode_prop_map(MsgpackReader& reader) {
  return PropDecoder<true>{reader}.map("a map");
}

PropValue decode_prop_value(MsgpackReader& reader) { return PropDecoder<true>{reader}.value(); }

PropertyMap decode_prop_map(ByteSpan bytes) {
  MsgpackReader reader(bytes);
  return decode_prop_map(reader);
}

std::optional<PropValue> decode_property_for_key(MsgpackReader& reader, std::string_view wanted) {
  PropDecoder<true> build{reader};
  PropDecoder<false> skip{reader};
  const uint32_t n = reader.read_map_header("a node property map");
  reader.enter_container();
  std::optional<PropValue> found;
  for (uint32_t i = 0; i < n; ++i) {
    if (build.key() == wanted) {
      found = build.value();
    } else {
      skip.value();
    }
  }
  reader.leave_container();
  return found;
}

void decode_properties_for_keys(MsgpackReader& reader, std::span<const std::string> wanted,
                                std::span<std::optional<PropValue>> out) {
  PropDecoder<true> build{reader};
  PropDecoder<false> skip{reader};
  for (std::optional<PropValue>& value : out) value.reset();
  const uint32_t n = reader.read_map_header("a node property map");
  reader.enter_container();
  for (uint32_t i = 0; i < n; ++i) {
    const std::string_view k = build.key();
    // Keys are short: the length and first byte settle most comparisons without a call.
    size_t at = wanted.size();
    for (size_t w = 0; w < wanted.size(); ++w) {
      const std::string& want = wanted[w];
      // Keys are mostly a few bytes: compared in place rather than through a library call.
      const auto same = [](char a, char b) { return a == b; };
      if (want.size() == k.size() && std::equal(k.begin(), k.end(), want.begin(), same)) {
        at = w;
        break;
      }
    }
    if (at != wanted.size()) {
      out[at] = build.value();
    } else {
      skip.value();
    }
  }
  reader.leave_container();
}

namespace {

// Up to eight bytes as the little-endian word a load of them gives.
template <size_t N>
constexpr uint64_t tag_of(const char (&bytes)[N]) {
  static_assert(N <= 9);
  uint64_t v = 0;
  for (size_t i = 0; i + 1 < N; ++i) v |= uint64_t{static_cast<uint8_t>(bytes[i])} << (8 * i);
  return v;
}

// A reader of the scalar forms only: every step checks the bytes it needs are there, and any form
// it does not know ends the walk with `ok` false rather than guessing.
class ScalarMapWalk {
 public:
  explicit ScalarMapWalk(ByteSpan bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  bool ok = true;

  // The entry count of the map header.
  uint32_t header() {
    if (!has(1)) return fail32();
    const uint8_t m = *p_;
    if (m >= 0x80 && m <= 0x8f) {
      ++p_;
      return m & 0x0f;
    }
    if (m == 0xde && has(3)) {
      const uint32_t n = be(p_ + 1, 2);
      p_ += 3;
      return n;
    }
    if (m == 0xdf && has(5)) {
      const uint32_t n = be(p_ + 1, 4);
      p_ += 5;
      return n;
    }
    return fail32();
  }

  // An ASCII fixstr key.
  std::string_view key() {
    std::string_view k;
    if (!ascii_fixstr(k)) ok = false;
    return k;
  }

  // One value, handed to `sink` (see BuildSink) when there is one, else only stepped over.
  template <typename Sink>
  void value(Sink* sink) {
    // The tags of the commonest kinds, marker and name, compared as one little-endian word. The
    // last value of a map may leave fewer than 8 bytes (an Int tag and a small integer are 6):
    // the word is then read zero-filled, which only the 5-byte Int tag can still match.
    if (has(5)) {
      const uint64_t word = has(8) ? load_le(p_, 8) : load_short(p_, static_cast<size_t>(end_ - p_));
      if (word == kFloat64Tag) {
        if (!has(16)) {
          ok = false;
          return;
        }
        if (sink) sink->floating(std::bit_cast<double>(be(p_ + 8, 8)));
        p_ += 16;
        return;
      }
      if ((word & kLow5) == kIntTag) {
        p_ += 5;
        int64_t v = 0;
        if (!has(1) || !signed_int(*p_, v)) {
          ok = false;
          return;
        }
        if (sink) sink->integer(v);
        return;
      }
      if (word == kStringTag) {
        p_ += 8;
        std::string_view v;
        if (!ascii_str(v)) {
          ok = false;
          return;
        }
        if (sink) sink->string(v);
        return;
      }
    }
    if (!has(1)) {
      ok = false;
      return;
    }
    if (*p_ != 0x81) {
      // "Null" alone, as a bare string.
      std::string_view name;
      if (!ascii_fixstr(name) || name != "Null") {
        ok = false;
        return;
      }
      if (sink) sink->null();
      return;
    }
    ++p_;
    std::string_view name;
    if (!ascii_fixstr(name) || !has(1)) {
      ok = false;
      return;
    }
    const uint8_t m = *p_;
    switch (name.size()) {
      case 3:  // Int
        if (name != "Int") break;
        if (int64_t v = 0; signed_int(m, v)) {
          if (sink) sink->integer(v);
          return;
        }
        break;
      case 4:
        if (name == "Bool") {
          if (m != 0xc2 && m != 0xc3) break;
          ++p_;
          if (sink) sink->boolean(m == 0xc3);
          return;
        }
        if (name == "UInt") {
          if (uint64_t v = 0; unsigned_int(m, v)) {
            if (sink) sink->uinteger(v);
            return;
          }
          break;
        }
        if (name == "Null") {
          if (m != 0xc0) break;
          ++p_;
          if (sink) sink->null();
          return;
        }
        break;
      case 5:  // Float
        if (name != "Float") break;
        if (m == 0xcb && has(9)) {
          const uint64_t bits = be(p_ + 1, 8);
          p_ += 9;
          if (sink) sink->floating(std::bit_cast<double>(bits));
          return;
        }
        if (m == 0xca && has(5)) {
          const uint32_t bits = static_cast<uint32_t>(be(p_ + 1, 4));
          p_ += 5;
          if (sink) sink->floating(static_cast<double>(std::bit_cast<float>(bits)));
          return;
        }
        break;
      case 6:  // String
        if (name != "String") break;
        if (std::string_view v; ascii_str(v)) {
          if (sink) sink->string(v);
          return;
        }
        break;
      default: break;
    }
    ok = false;
  }

 private:
  static constexpr uint64_t kFloat64Tag = tag_of("\x81\xa5" "Float" "\xcb");
  static constexpr uint64_t kIntTag = tag_of("\x81\xa3" "Int");
  static constexpr uint64_t kStringTag = tag_of("\x81\xa6" "String");
  static constexpr uint64_t kLow5 = (uint64_t{1} << 40) - 1;

  bool has(size_t n) const { return static_cast<size_t>(end_ - p_) >= n; }
  // The n bytes at `at` (n at most 8) as the low bytes of a little-endian word.
  static uint64_t load_le(const uint8_t* at, size_t n) {
    uint64_t v = 0;
    std::memcpy(&v, at, n);
    return v;
  }
  // The same for 4 to 7 bytes, as two overlapping 4-byte loads joined in a register: a copy of
  // that many bytes goes through memory, and the word read back from there waits for the
  // narrower stores to land before it can be forwarded.
  static uint64_t load_short(const uint8_t* at, size_t n) {
    assert(n >= 4 && n < 8);
    return load_le(at, 4) | load_le(at + n - 4, 4) << (8 * (n - 4));
  }
  uint32_t fail32() {
    ok = false;
    return 0;
  }
  // The big-endian number in the n bytes at `at` (n is 1, 2, 4 or 8, the widths of the forms
  // read): one load and a byte swap rather than a loop over the bytes.
  static uint64_t be(const uint8_t* at, int n) {
    switch (n) {
      case 1: return at[0];
      case 2: return __builtin_bswap16(static_cast<uint16_t>(load_le(at, 2)));
      case 4: return __builtin_bswap32(static_cast<uint32_t>(load_le(at, 4)));
      default: assert(n == 8); return __builtin_bswap64(load_le(at, 8));
    }
  }
  static bool ascii(const uint8_t* at, size_t n) {
    uint8_t high = 0;
    for (size_t i = 0; i < n; ++i) high |= at[i];
    return (high & 0x80) == 0;
  }
  bool ascii_fixstr(std::string_view& out) {
    if (!has(1) || (*p_ & 0xe0) != 0xa0) return false;
    const size_t n = *p_ & 0x1f;
    if (!has(1 + n) || !ascii(p_ + 1, n)) return false;
    out = std::string_view(reinterpret_cast<const char*>(p_ + 1), n);
    p_ += 1 + n;
    return true;
  }
  bool ascii_str(std::string_view& out) {
    if (ascii_fixstr(out)) return true;
    if (!has(2) || *p_ != 0xd9) return false;
    const size_t n = p_[1];
    if (!has(2 + n) || !ascii(p_ + 2, n)) return false;
    out = std::string_view(reinterpret_cast<const char*>(p_ + 2), n);
    p_ += 2 + n;
    return true;
  }
  // The integer forms an i64 reads: fixints, uint 8 to 64 (up to the i64 maximum), int 8 to 64.
  bool signed_int(uint8_t m, int64_t& v) {
    if (m <= 0x7f || m >= 0xe0) {
      v = static_cast<int8_t>(m);
      ++p_;
      return true;
    }
    int n = 0;
    bool is_signed = false;
    switch (m) {
      case 0xcc: n = 1; break;
      case 0xcd: n = 2; break;
      case 0xce: n = 4; break;
      case 0xcf: n = 8; break;
      case 0xd0: n = 1; is_signed = true; break;
      case 0xd1: n = 2; is_signed = true; break;
      case 0xd2: n = 4; is_signed = true; break;
      case 0xd3: n = 8; is_signed = true; break;
      default: return false;
    }
    if (!has(1 + static_cast<size_t>(n))) return false;
    const uint64_t raw = be(p_ + 1, n);
    if (is_signed) {
      // Sign-extend from n bytes.
      const int shift = 64 - 8 * n;
      v = static_cast<int64_t>(raw << shift) >> shift;
    } else {
      if (raw > static_cast<uint64_t>(INT64_MAX)) return false;
      v = static_cast<int64_t>(raw);
    }
    p_ += 1 + n;
    return true;
  }
  // The forms a u64 reads: positive fixints and uint 8 to 64.
  bool unsigned_int(uint8_t m, uint64_t& v) {
    if (m <= 0x7f) {
      v = m;
      ++p_;
      return true;
    }
    int n = 0;
    switch (m) {
      case 0xcc: n = 1; break;
      case 0xcd: n = 2; break;
      case 0xce: n = 4; break;
      case 0xcf: n = 8; break;
      default: return false;
    }
    if (!has(1 + static_cast<size_t>(n))) return false;
    v = be(p_ + 1, n);
    p_ += 1 + n;
    return true;
  }

  const uint8_t* p_;
  const uint8_t* end_;
};

// Builds the value a walk steps over straight inside `out`, without a value made beside it and
// moved in.
struct BuildSink {
  std::optional<PropValue>* out;

  void null() { out->emplace(); }
  void boolean(bool v) { put<PropKind::Bool>(v); }
  void integer(int64_t v) { put<PropKind::Int>(v); }
  void uinteger(uint64_t v) { put<PropKind::UInt>(v); }
  void floating(double v) { put<PropKind::Float>(v); }
  void string(std::string_view v) { put<PropKind::String>(v); }

  template <PropKind K, typename T>
  void put(T&& v) {
    out->emplace(std::in_place_index<static_cast<size_t>(K)>, std::forward<T>(v));
  }
};

// Compares the value a walk steps over with `wanted` as prop_values_equal does. An int against
// an int and a string against a string are settled on the bytes in place, which is what an
// equality find over such a property meets; any other pair builds the stored value and asks
// prop_values_equal, so that numbers of different kinds and NaN keep its rules.
struct MatchSink {
  const PropValue* wanted;
  bool equal = false;

  void settle(PropValue stored) { equal = prop_values_equal(stored, *wanted); }
  void null() { settle(PropValue()); }
  void boolean(bool v) { settle(PropValue::boolean(v)); }
  void integer(int64_t v) {
    if (wanted->kind() == PropKind::Int) {
      equal = v == wanted->as_int();
    } else {
      settle(PropValue::integer(v));
    }
  }
  void uinteger(uint64_t v) { settle(PropValue::uinteger(v)); }
  void floating(double v) { settle(PropValue::floating(v)); }
  void string(std::string_view v) {
    if (wanted->kind() == PropKind::String) {
      equal = v == wanted->as_string();
    } else {
      settle(PropValue::string(std::string(v)));
    }
  }
};

// Keys are mostly a few bytes: compared in place rather than through a library call.
bool same_key(std::string_view k, std::string_view wanted) {
  const auto same = [](char a, char b) { return a == b; };
  return k.size() == wanted.size() && std::equal(k.begin(), k.end(), wanted.begin(), same);
}

}  // namespace

bool decode_scalar_properties_for_keys(ByteSpan map, std::span<const std::string> wanted,
                                       std::span<std::optional<PropValue>> out) {
  ScalarMapWalk walk(map);
  for (std::optional<PropValue>& value : out) value.reset();
  const uint32_t n = walk.header();
  for (uint32_t i = 0; i < n && walk.ok; ++i) {
    const std::string_view k = walk.key();
    if (!walk.ok) break;
    size_t at = wanted.size();
    for (size_t w = 0; w < wanted.size(); ++w) {
      const std::string& want = wanted[w];
      // Keys are mostly a few bytes: compared in place rather than through a library call.
      const auto same = [](char a, char b) { return a == b; };
      if (want.size() == k.size() && std::equal(k.begin(), k.end(), want.begin(), same)) {
        at = w;
        break;
      }
    }
    BuildSink sink{at != wanted.size() ? &out[at] : nullptr};
    walk.value(at != wanted.size() ? &sink : nullptr);
  }
  return walk.ok;
}

namespace {

// Walks a map of scalar forms, handing every value under `key` to `sink` in order (so that the
// last one is what the sink holds at the end); false at the first entry in any other form.
template <typename Sink>
bool walk_scalar_key(ByteSpan map, std::string_view key, Sink& sink) {
  ScalarMapWalk walk(map);
  const uint32_t n = walk.header();
  for (uint32_t i = 0; i < n && walk.ok; ++i) {
    const std::string_view k = walk.key();
    if (!walk.ok) break;
    walk.value(same_key(k, key) ? &sink : nullptr);
  }
  return walk.ok;
}

}  // namespace

bool decode_scalar_property_for_key(ByteSpan map, std::string_view wanted,
                                    std::optional<PropValue>& out) {
  out.reset();
  BuildSink sink{&out};
  return walk_scalar_key(map, wanted, sink);
}

std::optional<bool> scalar_property_equals(ByteSpan map, std::string_view key,
                                           const PropValue& value) {
  // The last entry under the key decides, as the decoders take the last occurrence.
  MatchSink sink{&value};
  if (!walk_scalar_key(map, key, sink)) return std::nullopt;
  return sink.equal;
}

PropertyMap decode_prop_map_selected(MsgpackReader& reader, std::span<const std::string> wanted) {
  PropDecoder<true> build{reader};
  PropDecoder<false> skip{reader};
  const uint32_t n = reader.read_map_header("a property map");
  reader.enter_container();
  PropertyMap out;
  // Keys are unique, so at most this many entries come out: one allocation, not one per growth.
  out.reserve(std::min<size_t>(wanted.size(), n));
  for (uint32_t i = 0; i < n; ++i) {
    const std::string_view k = build.key();
    if (std::find(wanted.begin(), wanted.end(), k) != wanted.end()) {
      out.insert_or_assign_view(k, build.value());
    } else {
      skip.value();
    }
  }
  reader.leave_container();
  return out;
}

namespace {

// Depth of the deepest container under `value`, where `depth` is the level it sits at; stops
// descending once past the limit so that the walk stays bounded.
bool nesting_within_limit(const PropValue& value, unsigned depth);

bool map_within_limit(const PropertyMap& map, unsigned depth) {
  if (depth > kMaxPropNestingDepth) return false;
  for (const auto& entry : map) {
    if (!nesting_within_limit(entry.second, depth + 1)) return false;
  }
  return true;
}

bool nesting_within_limit(const PropValue& value, unsigned depth) {
  switch (value.kind()) {
    case PropKind::Bytes: return depth <= kMaxPropNestingDepth;
    case PropKind::Array:
      if (depth > kMaxPropNestingDepth) return false;
      for (const PropValue& item : value.as_array()) {
        if (!nesting_within_limit(item, depth + 1)) return false;
      }
      return true;
    case PropKind::Map: return map_within_limit(value.as_map(), depth);
    default: return true;
  }
}

}  // namespace

void check_prop_map_nesting(const PropertyMap& map) {
  if (!map_within_limit(map, 1)) {
    throw EngineError::invalid_operation(fmt::format(
        "property value nesting exceeds the limit of {} levels (the property map, and each "
        "nested map, array and byte string, count one level)",
        kMaxPropNestingDepth));
  }
}

}  // namespace quarvelle
