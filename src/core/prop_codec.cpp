#include "core/prop_codec.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/engine_error.h"

namespace quarvelle {

namespace {

constexpr size_t kReservationCapBytes = size_t{1} << 20;

template <typename T>
size_t capped_reservation(uint32_t count) {
  return std::min<size_t>(count, kReservationCapBytes / sizeof(T));
}

void write_tag(ByteBuffer& out, std::string_view name) {
  msgpack::write_map_header(out, 1);
  msgpack::write_str(out, name);
}

}  // namespace

void encode_prop_value(const PropValue& value, ByteBuffer& out) {
  switch (value.kind()) {
    case PropKind::Null: msgpack::write_str(out, "Null"); return;
    case PropKind::Bool:
      write_tag(out, "Bool");
      msgpack::write_bool(out, value.as_bool());
      return;
    case PropKind::Int:
      write_tag(out, "Int");
      msgpack::write_int(out, value.as_int());
      return;
    case PropKind::UInt:
      write_tag(out, "UInt");
      msgpack::write_uint(out, value.as_uint());
      return;
    case PropKind::Float:
      write_tag(out, "Float");
      msgpack::write_f64(out, value.as_float());
      return;
    case PropKind::String:
      write_tag(out, "String");
      msgpack::write_str(out, value.as_string());
      return;
    case PropKind::Bytes: {
      // Written as an array of small integers, never as bin: the stored form predates bin.
      write_tag(out, "Bytes");
      const PropBytes& bytes = value.as_bytes();
      msgpack::write_array_header(out, static_cast<uint32_t>(bytes.size()));
      for (uint8_t b : bytes) msgpack::write_uint(out, b);
      return;
    }
    case PropKind::Array: {
      write_tag(out, "Array");
      const PropArray& items = value.as_array();
      msgpack::write_array_header(out, static_cast<uint32_t>(items.size()));
      for (const PropValue& item : items) encode_prop_value(item, out);
      return;
    }
    case PropKind::Map:
      write_tag(out, "Map");
      encode_prop_map(value.as_map(), out);
      return;
  }
}

void encode_prop_map(const PropertyMap& map, ByteBuffer& out) {
  encode_prop_entries(map.entries(), out);
}

void encode_prop_entries(std::span<const PropertyMap::Entry> entries, ByteBuffer& out) {
  msgpack::write_map_header(out, static_cast<uint32_t>(entries.size()));
  for (const auto& [key, value] : entries) {
    msgpack::write_str(out, key);
    encode_prop_value(value, out);
  }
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
      if (want.size() == k.size() && (k.empty() || (want[0] == k[0] && want == k))) {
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
