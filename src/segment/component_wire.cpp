/*
 * Turns the wire structs of a segment manifest into MessagePack bytes and back. Writers append to
 * the caller's buffer and nest from manifest to records, then to handles, dependencies and
 * digests. Readers follow the same nesting over one shared MsgpackReader, whose position advances
 * with each read, so values must be consumed exactly in stream order. read_struct walks a record's
 * container and hands field indexes to a lambda, whose switch stores each value. A field's index
 * must therefore agree in four places: the writer's order, the name table, the required table and
 * the switch.
 */
#include "segment/component_wire.h"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "core/engine_error.h"

namespace quarvelle {

namespace {

// --- writing helpers ---

void write_count(ByteBuffer& out, size_t n) {
  // A MessagePack array header holds at most a 32-bit count. Without this check the cast below
  // would truncate: 4294967297 elements would be announced as 1, and the rest would be read as the
  // fields that follow.
  if (n > std::numeric_limits<uint32_t>::max()) {
    throw EngineError::serialization(fmt::format("sequence of {} elements is too long", n));
  }
  msgpack::write_array_header(out, static_cast<uint32_t>(n));
}

// An absent value still takes its slot, as nil. Leaving it out would shift every later field by
// one and contradict the element count already written in the record's header.
template <typename T>
void write_opt_uint(ByteBuffer& out, const std::optional<T>& v) {
  if (v) {
    msgpack::write_uint(out, *v);
  } else {
    msgpack::write_nil(out);
  }
}

void write_opt_digest(ByteBuffer& out, const std::optional<Digest32>& d) {
  if (d) {
    write_digest(out, *d);
  } else {
    msgpack::write_nil(out);
  }
}

// --- reading helpers ---

// An unsigned integer field of at most `max`; any MessagePack integer form is accepted.
uint64_t read_uint(MsgpackReader& r, uint64_t max, std::string_view expected) {
  // The item is consumed before it is judged, so a rejected value is not left in the reader for
  // another attempt. The error helpers are relied on to throw: no branch that calls one has a
  // break or return after it.
  const MsgpackItem it = r.read_item();
  switch (it.family) {
    case MsgpackFamily::UInt:
      // For a u8 field, 255 passes and 256 is reported as an invalid value. This bound is what
      // makes the narrowing casts in read_u8 and read_u32 lossless.
      if (it.uint > max) MsgpackReader::invalid_value(fmt::format("integer `{}`", it.uint), expected);
      return it.uint;
    // A negative number is an integer of the wrong range, so it is reported as an invalid value
    // with its signed text, for example -1, and not as a wrong type.
    case MsgpackFamily::NegInt:
      MsgpackReader::invalid_value(fmt::format("integer `{}`", it.sint), expected);
    case MsgpackFamily::Nil:
    case MsgpackFamily::Bool:
    case MsgpackFamily::F32:
    case MsgpackFamily::F64:
      MsgpackReader::invalid_type(it, expected);
    default:
      MsgpackReader::wrong_marker(it.marker);
  }
}

uint8_t read_u8(MsgpackReader& r) { return static_cast<uint8_t>(read_uint(r, 0xff, "u8")); }
uint32_t read_u32(MsgpackReader& r) {
  return static_cast<uint32_t>(read_uint(r, 0xffffffffULL, "u32"));
}
uint64_t read_u64(MsgpackReader& r) {
  return read_uint(r, std::numeric_limits<uint64_t>::max(), "u64");
}

// Counterpart of msgpack::write_int, used for built_at_ms, the one signed field of the manifest.
// Both integer families are accepted, since a non-negative value may arrive as unsigned.
int64_t read_i64(MsgpackReader& r) {
  const MsgpackItem it = r.read_item();
  switch (it.family) {
    case MsgpackFamily::UInt:
      // Unsigned values above 9223372036854775807 have no int64_t equivalent; the cast below would
      // turn 9223372036854775808 into a negative time.
      if (it.uint > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        MsgpackReader::invalid_value(fmt::format("integer `{}`", it.uint), "i64");
      }
      return static_cast<int64_t>(it.uint);
    case MsgpackFamily::NegInt:
      return it.sint;
    case MsgpackFamily::Nil:
    case MsgpackFamily::Bool:
    case MsgpackFamily::F32:
    case MsgpackFamily::F64:
      MsgpackReader::invalid_type(it, "i64");
    default:
      MsgpackReader::wrong_marker(it.marker);
  }
}

bool take_nil(MsgpackReader& r) {
  // 0xc0 is the MessagePack nil marker. Peeking leaves any other item in place, so the caller can
  // still read it as a value; nil itself must be consumed, or the next field would start on it.
  if (r.peek_marker() != 0xc0) return false;
  r.read_item();
  return true;
}

// Yields nullopt for nil and otherwise whatever `read` returns, which also fixes the optional's
// type. A value that is neither nil nor valid for `read` fails with that reader's error.
template <typename F>
auto read_optional(MsgpackReader& r, F&& read) -> std::optional<decltype(read(r))> {
  if (take_nil(r)) return std::nullopt;
  return read(r);
}

// Reads a record in its array form (positional, exactly N elements) or its map form (keyed by
// field names). `read_field(i)` reads the value of field i; `required[i]` tells whether a map may
// leave field i out.
template <size_t N, typename ReadField>
void read_struct(MsgpackReader& r, std::string_view name,
                 const std::array<std::string_view, N>& fields, const std::array<bool, N>& required,
                 ReadField&& read_field) {
  const MsgpackItem it = r.read_item();
  // The array form ignores `required`: optional fields must be present too, as nil.
  if (it.family == MsgpackFamily::Array) {
    r.enter_container();
    // Fields that are present are read before the count is judged, so a malformed early field is
    // reported ahead of a wrong length. With 5 elements where 7 are expected, five are read and
    // then the length error is thrown; with 8, seven are read and the eighth is left untouched.
    const size_t present = std::min<size_t>(it.count, N);
    for (size_t i = 0; i < present; ++i) read_field(i);
    if (it.count < N) {
      throw MsgpackError(fmt::format("invalid length {}, expected struct {} with {} elements",
                                     it.count, name, N));
    }
    if (it.count > N) {
      throw MsgpackError(fmt::format("array had incorrect length, expected {}", N));
    }
    // Reached on success only. A throw leaves the container entered, so the reader should be given
    // up after a failure.
    r.leave_container();
    return;
  }
  if (it.family != MsgpackFamily::Map) {
    MsgpackReader::invalid_type(it, fmt::format("struct {}", name));
  }
  r.enter_container();
  std::array<bool, N> seen{};
  for (uint32_t e = 0; e < it.count; ++e) {
    const MsgpackItem key = r.read_item();
    // N stands for "no such field" until the key matches a name or a position.
    size_t index = N;
    if (key.family == MsgpackFamily::Str || key.family == MsgpackFamily::Bin) {
      const std::string_view text(reinterpret_cast<const char*>(key.bytes.data()),
                                  key.bytes.size());
      for (size_t i = 0; i < N; ++i) {
        if (fields[i] == text) index = i;
      }
    } else if (key.family == MsgpackFamily::UInt) {
      if (key.uint < N) index = static_cast<size_t>(key.uint);
    } else {
      MsgpackReader::invalid_type(key, "field identifier");
    }
    // The value of an unknown key has to be stepped over, or it would be taken for the next key.
    // The map form thus tolerates added fields, while the array form rejects them by length.
    if (index == N) {
      r.skip_value();
      continue;
    }
    // Checked before the value is read, so a repeated field can't overwrite the first one. Naming
    // a field once by text and once by position also counts as a repeat.
    if (seen[index]) throw MsgpackError(fmt::format("duplicate field `{}`", fields[index]));
    seen[index] = true;
    read_field(index);
  }
  // The first missing required field in table order is the one reported. A missing optional field
  // keeps the default of the caller's struct, which is nullopt for the fields marked false in the
  // tables below.
  for (size_t i = 0; i < N; ++i) {
    if (!seen[i] && required[i]) throw MsgpackError(fmt::format("missing field `{}`", fields[i]));
  }
  r.leave_container();
}

// Takes only the string family, unlike map keys, which may also be binary. The bytes go through
// the UTF-8 check and are then copied, so the result owns its text.
std::string read_path(MsgpackReader& r) {
  const MsgpackItem it = r.read_item();
  if (it.family != MsgpackFamily::Str) MsgpackReader::invalid_type(it, "a string");
  return std::string(MsgpackReader::check_utf8(it.bytes));
}

// Names in wire order. Reordering them changes the meaning of integer keys and of the indexes
// passed to the switch in deserialize_component_handle.
constexpr std::array<std::string_view, 7> kHandleFields = {
    "handle_tag", "relative_path", "payload_offset", "payload_len",
    "container_component_id", "offset", "len"};
constexpr std::array<bool, 7> kHandleRequired = {true, false, true, true, false, true, true};

constexpr std::array<std::string_view, 10> kDependencyFields = {
    "dependency_tag", "component_kind_tag", "component_index_id", "component_id", "group_tag",
    "group_id", "index_id", "target_kind_tag", "secondary_index_kind_tag", "fingerprint"};
// Only the tag is required, so a map may carry just the fields that its dependency uses. The array
// form still needs all ten slots.
constexpr std::array<bool, 10> kDependencyRequired = {true,  false, false, false, false,
                                                      false, false, false, false, false};

constexpr std::array<std::string_view, 14> kRecordFields = {
    "component_id",     "kind_tag",        "index_id",       "logical_format_version",
    "created_generation", "requirement_tag", "fallback_tag",  "trust_class_tag",
    "handle",           "payload_len",     "payload_digest", "dependency_digest",
    "dependencies",     "build_fingerprint"};
// The two optional entries are index_id (2) and payload_digest (10), matching the std::optional
// members of the record.
constexpr std::array<bool, 14> kRecordRequired = {true, true, false, true, true, true, true,
                                                  true, true, true,  false, true, true, true};

constexpr std::array<std::string_view, 10> kManifestFields = {
    "format_version", "segment_format_version", "segment_id", "generation", "built_at_ms",
    "build_kind_tag", "segment_data_id",        "node_count", "edge_count", "components"};
constexpr std::array<bool, 10> kManifestRequired = {true, true, true, true, true,
                                                    true, true, true, true, true};

std::vector<SegmentComponentRecordWireV1> read_records(MsgpackReader& r) {
  const MsgpackItem it = r.read_item();
  if (it.family != MsgpackFamily::Array) MsgpackReader::invalid_type(it, "a sequence");
  r.enter_container();
  std::vector<SegmentComponentRecordWireV1> out;
  // Every record takes well over one byte, so the remaining input bounds the reservation.
  out.reserve(std::min<size_t>(it.count, r.remaining()));
  for (uint32_t i = 0; i < it.count; ++i) out.push_back(deserialize_component_record(r));
  r.leave_container();
  return out;
}

}  // namespace

// --- writing ---

void write_digest(ByteBuffer& out, const Digest32& digest) {
  // Header of a 16-bit-length array with 32 elements (0x0020). The one-byte array header stops at
  // 15. Bytes below 128 then take one byte and larger ones two, so an encoded digest is 35 to 67
  // bytes long.
  out.insert(out.end(), {0xdc, 0x00, 0x20});
  for (uint8_t b : digest) msgpack::write_uint(out, b);
}

void write_component_handle(ByteBuffer& out, const ComponentHandleWireV1& h) {
  // 0x90 plus the element count, here 7. A field added to or removed from the writes below must
  // change this byte as well; the same holds for the headers of the other records.
  out.push_back(0x97);
  msgpack::write_uint(out, h.handle_tag);
  if (h.relative_path) {
    msgpack::write_str(out, *h.relative_path);
  } else {
    msgpack::write_nil(out);
  }
  msgpack::write_uint(out, h.payload_offset);
  msgpack::write_uint(out, h.payload_len);
  write_opt_digest(out, h.container_component_id);
  msgpack::write_uint(out, h.offset);
  msgpack::write_uint(out, h.len);
}

void write_component_dependency(ByteBuffer& out, const ComponentDependencyWireV1& d) {
  // Ten elements. Nine of them may be nil, but the header stays the same because each slot is
  // always written.
  out.push_back(0x9a);
  msgpack::write_uint(out, d.dependency_tag);
  write_opt_uint(out, d.component_kind_tag);
  write_opt_uint(out, d.component_index_id);
  write_opt_digest(out, d.component_id);
  write_opt_uint(out, d.group_tag);
  write_opt_digest(out, d.group_id);
  write_opt_uint(out, d.index_id);
  write_opt_uint(out, d.target_kind_tag);
  write_opt_uint(out, d.secondary_index_kind_tag);
  write_opt_uint(out, d.fingerprint);
}

void write_component_dependencies(ByteBuffer& out,
                                  const std::vector<ComponentDependencyWireV1>& dependencies) {
  write_count(out, dependencies.size());
  for (const auto& d : dependencies) write_component_dependency(out, d);
}

void write_component_record(ByteBuffer& out, const SegmentComponentRecordWireV1& r) {
  // Fourteen elements, the nested handle and the dependency list counting as one each. payload_len
  // is written here in addition to the one inside the handle; the two are not compared.
  out.push_back(0x9e);
  write_digest(out, r.component_id);
  msgpack::write_uint(out, r.kind_tag);
  write_opt_uint(out, r.index_id);
  msgpack::write_uint(out, r.logical_format_version);
  msgpack::write_uint(out, r.created_generation);
  msgpack::write_uint(out, r.requirement_tag);
  msgpack::write_uint(out, r.fallback_tag);
  msgpack::write_uint(out, r.trust_class_tag);
  write_component_handle(out, r.handle);
  msgpack::write_uint(out, r.payload_len);
  write_opt_digest(out, r.payload_digest);
  write_digest(out, r.dependency_digest);
  write_component_dependencies(out, r.dependencies);
  msgpack::write_uint(out, r.build_fingerprint);
}

void write_component_records(ByteBuffer& out,
                             const std::vector<SegmentComponentRecordWireV1>& records) {
  write_count(out, records.size());
  for (const auto& r : records) write_component_record(out, r);
}

void serialize_segment_component_manifest(ByteBuffer& out,
                                          const SegmentComponentManifestWireV1& m) {
  // Ten elements, with the component list last as a nested array.
  out.push_back(0x9a);
  msgpack::write_uint(out, m.format_version);
  msgpack::write_uint(out, m.segment_format_version);
  msgpack::write_uint(out, m.segment_id);
  msgpack::write_uint(out, m.generation);
  msgpack::write_int(out, m.built_at_ms);
  msgpack::write_uint(out, m.build_kind_tag);
  write_digest(out, m.segment_data_id);
  msgpack::write_uint(out, m.node_count);
  msgpack::write_uint(out, m.edge_count);
  write_component_records(out, m.components);
}

// --- reading ---

Digest32 deserialize_digest(MsgpackReader& r) {
  constexpr std::string_view kExpected = "an array of length 32";
  const MsgpackItem it = r.read_item();
  // A digest must be an array of integers; 32 raw bytes in a binary item are refused as a wrong
  // type.
  if (it.family != MsgpackFamily::Array) MsgpackReader::invalid_type(it, kExpected);
  r.enter_container();
  Digest32 d{};
  const size_t present = std::min<size_t>(it.count, d.size());
  for (size_t i = 0; i < present; ++i) d[i] = read_u8(r);
  if (it.count < d.size()) {
    throw MsgpackError(fmt::format("invalid length {}, expected {}", it.count, kExpected));
  }
  if (it.count > d.size()) {
    throw MsgpackError(fmt::format("array had incorrect length, expected {}", d.size()));
  }
  r.leave_container();
  return d;
}

ComponentHandleWireV1 deserialize_component_handle(MsgpackReader& r) {
  ComponentHandleWireV1 h;
  read_struct(r, "ComponentHandleWireV1", kHandleFields, kHandleRequired, [&](size_t i) {
    switch (i) {
      case 0: h.handle_tag = read_u8(r); break;
      case 1: h.relative_path = read_optional(r, read_path); break;
      case 2: h.payload_offset = read_u64(r); break;
      case 3: h.payload_len = read_u64(r); break;
      case 4: h.container_component_id = read_optional(r, deserialize_digest); break;
      case 5: h.offset = read_u64(r); break;
      // read_struct passes only indexes below the field count, so `default` means exactly the last
      // field. When appending a field, give this one its own case first. The other deserializers
      // use the same arrangement.
      default: h.len = read_u64(r); break;
    }
  });
  return h;
}

ComponentDependencyWireV1 deserialize_component_dependency(MsgpackReader& r) {
  ComponentDependencyWireV1 d;
  read_struct(r, "ComponentDependencyWireV1", kDependencyFields, kDependencyRequired,
              [&](size_t i) {
                switch (i) {
                  case 0: d.dependency_tag = read_u8(r); break;
                  case 1: d.component_kind_tag = read_optional(r, read_u32); break;
                  case 2: d.component_index_id = read_optional(r, read_u64); break;
                  case 3: d.component_id = read_optional(r, deserialize_digest); break;
                  case 4: d.group_tag = read_optional(r, read_u8); break;
                  case 5: d.group_id = read_optional(r, deserialize_digest); break;
                  case 6: d.index_id = read_optional(r, read_u64); break;
                  case 7: d.target_kind_tag = read_optional(r, read_u8); break;
                  case 8: d.secondary_index_kind_tag = read_optional(r, read_u8); break;
                  default: d.fingerprint = read_optional(r, read_u64); break;
                }
              });
  return d;
}

std::vector<ComponentDependencyWireV1> deserialize_component_dependencies(MsgpackReader& r) {
  const MsgpackItem it = r.read_item();
  if (it.family != MsgpackFamily::Array) MsgpackReader::invalid_type(it, "a sequence");
  r.enter_container();
  std::vector<ComponentDependencyWireV1> out;
  // The count comes from the input and may be far larger than the data behind it. Each element
  // takes at least one byte, so a claimed 4294967295 entries with 50 bytes left reserves room for
  // 50, and the loop then fails on reading instead of on allocation.
  out.reserve(std::min<size_t>(it.count, r.remaining()));
  for (uint32_t i = 0; i < it.count; ++i) out.push_back(deserialize_component_dependency(r));
  r.leave_container();
  return out;
}

SegmentComponentRecordWireV1 deserialize_component_record(MsgpackReader& r) {
  SegmentComponentRecordWireV1 rec;
  read_struct(r, "SegmentComponentRecordWireV1", kRecordFields, kRecordRequired, [&](size_t i) {
    switch (i) {
      case 0: rec.component_id = deserialize_digest(r); break;
      case 1: rec.kind_tag = read_u32(r); break;
      case 2: rec.index_id = read_optional(r, read_u64); break;
      case 3: rec.logical_format_version = read_u32(r); break;
      case 4: rec.created_generation = read_u64(r); break;
      case 5: rec.requirement_tag = read_u8(r); break;
      case 6: rec.fallback_tag = read_u8(r); break;
      case 7: rec.trust_class_tag = read_u8(r); break;
      case 8: rec.handle = deserialize_component_handle(r); break;
      case 9: rec.payload_len = read_u64(r); break;
      case 10: rec.payload_digest = read_optional(r, deserialize_digest); break;
      case 11: rec.dependency_digest = deserialize_digest(r); break;
      case 12: rec.dependencies = deserialize_component_dependencies(r); break;
      default: rec.build_fingerprint = read_u64(r); break;
    }
  });
  return rec;
}

// The one reader here that translates MsgpackError; the others let it pass up, so a failure at any
// depth arrives at this single catch. The partly filled manifest is discarded with the throw, and
// callers get either a complete one or none.
SegmentComponentManifestWireV1 deserialize_segment_component_manifest(ByteSpan payload) {
  MsgpackReader r(payload);
  SegmentComponentManifestWireV1 m;
  try {
    read_struct(r, "SegmentComponentManifestWireV1", kManifestFields, kManifestRequired,
                [&](size_t i) {
                  switch (i) {
                    case 0: m.format_version = read_u32(r); break;
                    case 1: m.segment_format_version = read_u32(r); break;
                    case 2: m.segment_id = read_u64(r); break;
                    case 3: m.generation = read_u64(r); break;
                    case 4: m.built_at_ms = read_i64(r); break;
                    case 5: m.build_kind_tag = read_u8(r); break;
                    case 6: m.segment_data_id = deserialize_digest(r); break;
                    case 7: m.node_count = read_u64(r); break;
                    case 8: m.edge_count = read_u64(r); break;
                    default: m.components = read_records(r); break;
                  }
                });
  } catch (const MsgpackError& e) {
    throw EngineError::serialization(e.what());
  }
  return m;
}

}  // namespace quarvelle
