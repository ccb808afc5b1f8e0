/*
 * Encodes values into a growing byte buffer and decodes them from a borrowed span, with numbers
 * and lengths big-endian. The write functions pick a marker by size or range and pass the digits
 * to put_be. On the way back, read_item turns one marker and its payload into an MsgpackItem, and
 * the typed reads and skip_value check its family, then go on or throw MsgpackError. The reader's
 * position and nesting budget are not rolled back when a read throws. Strings and bodies are views
 * into the input, which must outlive them.
 */
#include "core/msgpack.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "core/text_form.h"
#include "core/utf8.h"

namespace quarvelle {

namespace msgpack {

namespace {

// Appends the low n bytes of v, high byte first, and drops the rest, which write_int relies on for
// sign-extended negatives. For v = 0x1234 and n = 2 the shifts are 8, then 0, giving 12 34.
void put_be(ByteBuffer& out, uint64_t v, size_t n) {
  for (size_t i = n; i-- > 0;) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Serves arrays and maps, which have no one-byte length form. The count is ORed into the marker,
// so the low bits of fix_base must be clear for every n below fix_limit: with 0x90 and 16, 15
// entries give 9f and 16 give dc 00 10.
void write_sized_header(ByteBuffer& out, uint64_t n, uint8_t fix_base, size_t fix_limit,
                        uint8_t m16, uint8_t m32) {
  if (n < fix_limit) {
    out.push_back(static_cast<uint8_t>(fix_base | n));
  } else if (n < 65536) {
    out.push_back(m16);
    put_be(out, n, 2);
  } else {
    out.push_back(m32);
    put_be(out, n, 4);
  }
}

}  // namespace

void write_nil(ByteBuffer& out) { out.push_back(0xc0); }

void write_bool(ByteBuffer& out, bool v) { out.push_back(v ? 0xc3 : 0xc2); }

// The ascending tests make the first match the shortest form: 127 is 7f, 128 is cc 80, 256 is cd
// 01 00.
void write_uint(ByteBuffer& out, uint64_t v) {
  if (v < 128) {
    out.push_back(static_cast<uint8_t>(v));
  } else if (v < 256) {
    out.push_back(0xcc);
    put_be(out, v, 1);
  } else if (v < 65536) {
    out.push_back(0xcd);
    put_be(out, v, 2);
  } else if (v <= 0xffffffffULL) {
    out.push_back(0xce);
    put_be(out, v, 4);
  } else {
    out.push_back(0xcf);
    put_be(out, v, 8);
  }
}

// The cast to uint64_t keeps two's complement, so the low bytes are already the narrow signed
// value: -1 is ff, -33 is d0 df, -200 is d1 ff 38.
void write_int(ByteBuffer& out, int64_t v) {
  if (v >= 0) {
    write_uint(out, static_cast<uint64_t>(v));
  } else if (v >= -32) {
    out.push_back(static_cast<uint8_t>(v));
  } else if (v >= -128) {
    out.push_back(0xd0);
    put_be(out, static_cast<uint64_t>(v), 1);
  } else if (v >= -32768) {
    out.push_back(0xd1);
    put_be(out, static_cast<uint64_t>(v), 2);
  } else if (v >= -2147483648LL) {
    out.push_back(0xd2);
    put_be(out, static_cast<uint64_t>(v), 4);
  } else {
    out.push_back(0xd3);
    put_be(out, static_cast<uint64_t>(v), 8);
  }
}

void write_f32(ByteBuffer& out, float v) {
  out.push_back(0xca);
  put_be(out, std::bit_cast<uint32_t>(v), 4);
}

void write_f64(ByteBuffer& out, double v) {
  out.push_back(0xcb);
  put_be(out, std::bit_cast<uint64_t>(v), 8);
}

// Strings do have a one-byte length form, hence no write_sized_header: 31 bytes still fit in the
// marker (bf), 32 give d9 20. The length counts bytes, and the text is not checked for UTF-8.
void write_str(ByteBuffer& out, std::string_view s) {
  const uint64_t n = s.size();
  if (n < 32) {
    out.push_back(static_cast<uint8_t>(0xa0 | n));
  } else if (n < 256) {
    out.push_back(0xd9);
    put_be(out, n, 1);
  } else if (n < 65536) {
    out.push_back(0xda);
    put_be(out, n, 2);
  } else {
    out.push_back(0xdb);
    put_be(out, n, 4);
  }
  out.insert(out.end(), s.begin(), s.end());
}

// The length never fits in the marker, so even an empty bin takes two bytes, c4 00.
void write_bin(ByteBuffer& out, ByteSpan bytes) {
  const uint64_t n = bytes.size();
  if (n < 256) {
    out.push_back(0xc4);
    put_be(out, n, 1);
  } else if (n < 65536) {
    out.push_back(0xc5);
    put_be(out, n, 2);
  } else {
    out.push_back(0xc6);
    put_be(out, n, 4);
  }
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void write_array_header(ByteBuffer& out, uint32_t n) {
  write_sized_header(out, n, 0x90, 16, 0xdc, 0xdd);
}

// Here n counts pairs, so the caller must append 2 * n values, each key before its value.
void write_map_header(ByteBuffer& out, uint32_t n) {
  write_sized_header(out, n, 0x80, 16, 0xde, 0xdf);
}

}  // namespace msgpack

// --- reading ---

namespace {

// This wording serves markers and fixed-size fields, the next one string, bin and extension
// bodies, so a missing length byte reads differently from a cut-off text.
constexpr const char* kEofFill = "failed to fill whole buffer";
constexpr const char* kEofBody = "unexpected end of file";

}  // namespace

uint8_t MsgpackReader::peek_marker() const {
  if (pos_ >= data_.size()) {
    throw MsgpackError(fmt::format("IO error while reading marker: {}", kEofFill));
  }
  return data_[pos_];
}

uint8_t MsgpackReader::take_marker() {
  uint8_t m = peek_marker();
  ++pos_;
  return m;
}

// The check comes before pos_ moves, so a failed take consumes nothing itself, though read_item
// has consumed the marker by then.
ByteSpan MsgpackReader::take_data(size_t n) {
  if (remaining() < n) {
    throw MsgpackError(fmt::format("IO error while reading data: {}", kEofFill));
  }
  ByteSpan s = data_.subspan(pos_, n);
  pos_ += n;
  return s;
}

ByteSpan MsgpackReader::take_body(size_t n) {
  if (remaining() < n) {
    throw MsgpackError(fmt::format("IO error while reading data: {}", kEofBody));
  }
  ByteSpan s = data_.subspan(pos_, n);
  pos_ += n;
  return s;
}

// Inverse of put_be: 12 34 gives 0x12, then 0x1234. Callers ask for at most 8 bytes, so nothing is
// shifted out.
uint64_t MsgpackReader::take_be(size_t n) {
  ByteSpan s = take_data(n);
  uint64_t v = 0;
  for (uint8_t b : s) v = (v << 8) | b;
  return v;
}

// The fix ranges are settled first, which leaves 0xc0 to 0xdf for the switch. The reserved marker
// is returned as a family rather than thrown, so callers must refuse it. A container's count comes
// straight from its header and its entries are still unread on return.
MsgpackItem MsgpackReader::read_item() {
  MsgpackItem it;
  const uint8_t m = take_marker();
  it.marker = m;
  auto body = [&](size_t len_bytes, MsgpackFamily family) {
    it.family = family;
    // The length is read first and leaves the position at the body: d9 03 61 62 63 reads 3, then
    // views the three bytes after it.
    it.bytes = take_body(static_cast<size_t>(take_be(len_bytes)));
  };
  if (m <= 0x7f) {
    it.family = MsgpackFamily::UInt;
    it.uint = m;
  } else if (m <= 0x8f) {
    it.family = MsgpackFamily::Map;
    it.count = m & 0x0f;
  } else if (m <= 0x9f) {
    it.family = MsgpackFamily::Array;
    it.count = m & 0x0f;
  } else if (m <= 0xbf) {
    it.family = MsgpackFamily::Str;
    it.bytes = take_body(m & 0x1f);
  } else if (m >= 0xe0) {
    it.family = MsgpackFamily::NegInt;
    it.sint = static_cast<int8_t>(m);
  } else {
    switch (m) {
      case 0xc0: it.family = MsgpackFamily::Nil; break;
      case 0xc1: it.family = MsgpackFamily::Reserved; break;
      case 0xc2:
      case 0xc3:
        it.family = MsgpackFamily::Bool;
        it.boolean = m == 0xc3;
        break;
      case 0xc4: body(1, MsgpackFamily::Bin); break;
      case 0xc5: body(2, MsgpackFamily::Bin); break;
      case 0xc6: body(4, MsgpackFamily::Bin); break;
      case 0xc7:
      case 0xc8:
      case 0xc9: {
        // The wire order is length, type byte, body, so the length is held while the type is read;
        // it does not count the type byte.
        const size_t len = static_cast<size_t>(take_be(m == 0xc7 ? 1 : m == 0xc8 ? 2 : 4));
        it.family = MsgpackFamily::Ext;
        it.ext_type = static_cast<int8_t>(take_be(1));
        it.bytes = take_body(len);
        it.count = static_cast<uint32_t>(len);
        break;
      }
      case 0xca:
        it.family = MsgpackFamily::F32;
        it.f64 = static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(take_be(4))));
        break;
      case 0xcb:
        it.family = MsgpackFamily::F64;
        it.f64 = std::bit_cast<double>(take_be(8));
        break;
      case 0xcc: it.family = MsgpackFamily::UInt; it.uint = take_be(1); break;
      case 0xcd: it.family = MsgpackFamily::UInt; it.uint = take_be(2); break;
      case 0xce: it.family = MsgpackFamily::UInt; it.uint = take_be(4); break;
      case 0xcf: it.family = MsgpackFamily::UInt; it.uint = take_be(8); break;
      case 0xd0:
      case 0xd1:
      case 0xd2:
      case 0xd3: {
        const size_t n = size_t{1} << (m - 0xd0);
        const uint64_t raw = take_be(n);
        int64_t v;
        // take_be zero-fills, so the cast at the item's own width restores the sign: one byte 0xdf
        // becomes -33, not 223.
        switch (n) {
          case 1: v = static_cast<int8_t>(raw); break;
          case 2: v = static_cast<int16_t>(raw); break;
          case 4: v = static_cast<int32_t>(raw); break;
          default: v = static_cast<int64_t>(raw); break;
        }
        // The format allows a non-negative number in a signed form. Reporting it as UInt keeps
        // NegInt strictly negative, so d0 05 and 05 give callers the same family and value.
        if (v >= 0) {
          it.family = MsgpackFamily::UInt;
          it.uint = static_cast<uint64_t>(v);
        } else {
          it.family = MsgpackFamily::NegInt;
          it.sint = v;
        }
        break;
      }
      case 0xd4:
      case 0xd5:
      case 0xd6:
      case 0xd7:
      case 0xd8: {
        const size_t len = size_t{1} << (m - 0xd4);
        it.family = MsgpackFamily::Ext;
        it.ext_type = static_cast<int8_t>(take_be(1));
        it.bytes = take_body(len);
        it.count = static_cast<uint32_t>(len);
        break;
      }
      case 0xd9: body(1, MsgpackFamily::Str); break;
      case 0xda: body(2, MsgpackFamily::Str); break;
      case 0xdb: body(4, MsgpackFamily::Str); break;
      case 0xdc: it.family = MsgpackFamily::Array; it.count = static_cast<uint32_t>(take_be(2)); break;
      case 0xdd: it.family = MsgpackFamily::Array; it.count = static_cast<uint32_t>(take_be(4)); break;
      case 0xde: it.family = MsgpackFamily::Map; it.count = static_cast<uint32_t>(take_be(2)); break;
      case 0xdf: it.family = MsgpackFamily::Map; it.count = static_cast<uint32_t>(take_be(4)); break;
      default: it.family = MsgpackFamily::Reserved; break;
    }
  }
  return it;
}

std::string MsgpackReader::marker_name(uint8_t m) {
  if (m <= 0x7f) return fmt::format("FixPos({})", m);
  if (m <= 0x8f) return fmt::format("FixMap({})", m & 0x0f);
  if (m <= 0x9f) return fmt::format("FixArray({})", m & 0x0f);
  if (m <= 0xbf) return fmt::format("FixStr({})", m & 0x1f);
  if (m >= 0xe0) return fmt::format("FixNeg({})", static_cast<int8_t>(m));
  // Indexed by m - 0xc0, so the 32 names must stay in marker order: 0xc4 picks entry 4, Bin8. The
  // returns above keep the index inside the table.
  static constexpr const char* kNames[] = {
      "Null",   "Reserved", "False",  "True",   "Bin8",    "Bin16",   "Bin32",   "Ext8",
      "Ext16",  "Ext32",    "F32",    "F64",    "U8",      "U16",     "U32",     "U64",
      "I8",     "I16",      "I32",    "I64",    "FixExt1", "FixExt2", "FixExt4", "FixExt8",
      "FixExt16", "Str8",   "Str16",  "Str32",  "Array16", "Array32", "Map16",   "Map32"};
  return kNames[m - 0xc0];
}

std::string MsgpackReader::describe(const MsgpackItem& it) {
  switch (it.family) {
    case MsgpackFamily::Nil: return "unit value";
    case MsgpackFamily::Bool: return fmt::format("boolean `{}`", it.boolean ? "true" : "false");
    case MsgpackFamily::UInt: return fmt::format("integer `{}`", it.uint);
    case MsgpackFamily::NegInt: return fmt::format("integer `{}`", it.sint);
    case MsgpackFamily::F32:
    case MsgpackFamily::F64: {
      std::string s = "floating point `";
      append_f64(s, it.f64);
      s.push_back('`');
      return s;
    }
    case MsgpackFamily::Str: {
      std::string s = "string ";
      s.push_back('"');
      s.append(reinterpret_cast<const char*>(it.bytes.data()), it.bytes.size());
      s.push_back('"');
      return s;
    }
    case MsgpackFamily::Bin: return "byte array";
    case MsgpackFamily::Array: return "sequence";
    case MsgpackFamily::Map: return "map";
    case MsgpackFamily::Ext: return "newtype struct";
    case MsgpackFamily::Reserved: return "reserved marker";
  }
  return "value";
}

void MsgpackReader::invalid_type(const MsgpackItem& found, std::string_view expected) {
  throw MsgpackError(fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

void MsgpackReader::invalid_value(std::string_view found, std::string_view expected) {
  throw MsgpackError(fmt::format("invalid value: {}, expected {}", found, expected));
}

void MsgpackReader::wrong_marker(uint8_t marker) {
  throw MsgpackError(fmt::format("wrong msgpack marker {}", marker_name(marker)));
}

// Returns the same bytes as a text view, or throws at the first bad sequence. The index in the
// message counts from the start of this string, not of the whole input.
std::string_view MsgpackReader::check_utf8(ByteSpan bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Keys and most texts are ASCII: skip whole words of it before decoding scalar by scalar.
  size_t ascii = 0;
  for (; ascii + 8 <= bytes.size(); ascii += 8) {
    // Copied because the bytes may not be aligned for a uint64_t. The mask finds a high bit in any
    // of the eight, whatever the byte order. The scan below resumes at the start of that word:
    // with the first non-ASCII byte at 9, ascii stops at 8 and decoding starts at 9.
    uint64_t word;
    std::memcpy(&word, bytes.data() + ascii, 8);
    if (word & 0x8080808080808080ULL) break;
  }
  for (size_t i = ascii; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Scalar scalar = utf8_decode_at(text, i);
    if (!scalar.valid) {
      if (scalar.truncated) {
        throw MsgpackError(fmt::format(
            "string found to be invalid utf8: incomplete utf-8 byte sequence from index {}", i));
      }
      throw MsgpackError(fmt::format(
          "string found to be invalid utf8: invalid utf-8 sequence of {} bytes from index {}",
          scalar.width, i));
    }
    i += scalar.width;
  }
  return text;
}

// Refuses before decrementing, so leave_container must follow successful enters only. From a
// budget of 3, two nested containers are entered and the third is refused.
void MsgpackReader::enter_container() {
  if (depth_ <= 1) throw MsgpackError("depth limit exceeded");
  --depth_;
}

uint32_t MsgpackReader::read_map_header(std::string_view expected) {
  MsgpackItem it = read_item();
  if (it.family != MsgpackFamily::Map) invalid_type(it, expected);
  return it.count;
}

uint32_t MsgpackReader::read_array_header(std::string_view expected) {
  MsgpackItem it = read_item();
  if (it.family != MsgpackFamily::Array) invalid_type(it, expected);
  return it.count;
}

std::string_view MsgpackReader::read_str(std::string_view expected) {
  // A cut-off fixstr consumes nothing here and falls through to read_item, which throws the
  // end-of-input error.
  if (const std::optional<ByteSpan> body = take_fixstr()) return check_utf8(*body);
  MsgpackItem it = read_item();
  if (it.family != MsgpackFamily::Str && it.family != MsgpackFamily::Bin) {
    invalid_type(it, expected);
  }
  return check_utf8(it.bytes);
}

bool MsgpackReader::read_bool(std::string_view expected) {
  MsgpackItem it = read_item();
  if (it.family != MsgpackFamily::Bool) invalid_type(it, expected);
  return it.boolean;
}

// A negative integer has an acceptable type but not an acceptable value, so it gets the invalid
// value text; other families get invalid type.
uint64_t MsgpackReader::read_u64(std::string_view expected) {
  MsgpackItem it = read_item();
  if (it.family == MsgpackFamily::UInt) return it.uint;
  if (it.family == MsgpackFamily::NegInt) {
    invalid_value(fmt::format("integer `{}`", it.sint), expected);
  }
  invalid_type(it, expected);
}

int64_t MsgpackReader::read_i64(std::string_view expected) {
  MsgpackItem it = read_item();
  if (it.family == MsgpackFamily::NegInt) return it.sint;
  if (it.family == MsgpackFamily::UInt) {
    // Must precede the cast, which would turn 9223372036854775808 negative.
    if (it.uint > static_cast<uint64_t>(INT64_MAX)) {
      invalid_value(fmt::format("integer `{}`", it.uint), expected);
    }
    return static_cast<int64_t>(it.uint);
  }
  invalid_type(it, expected);
}

double MsgpackReader::read_f64(std::string_view expected) {
  MsgpackItem it = read_item();
  switch (it.family) {
    case MsgpackFamily::F32:
    case MsgpackFamily::F64: return it.f64;
    // Above 2^53 this can round: 9007199254740993 becomes 9007199254740992.
    case MsgpackFamily::UInt: return static_cast<double>(it.uint);
    case MsgpackFamily::NegInt: return static_cast<double>(it.sint);
    default: invalid_type(it, expected);
  }
}

void MsgpackReader::read_nil(std::string_view expected) {
  MsgpackItem it = read_item();
  if (it.family != MsgpackFamily::Nil) invalid_type(it, expected);
}

// Scalars, strings and extension bodies are already consumed by read_item; containers recurse once
// per nesting level, which the budget bounds.
void MsgpackReader::skip_value() {
  MsgpackItem it = read_item();
  // Without this test the reserved marker would pass as a skipped scalar.
  if (it.family == MsgpackFamily::Reserved) wrong_marker(it.marker);
  if (it.family != MsgpackFamily::Array && it.family != MsgpackFamily::Map) return;
  enter_container();
  // Widened before doubling: a map count of 0x80000000 would wrap to 0 in 32 bits and leave its
  // entries unread.
  const uint64_t items = it.family == MsgpackFamily::Map ? uint64_t{it.count} * 2 : it.count;
  for (uint64_t i = 0; i < items; ++i) skip_value();
  leave_container();
}

}  // namespace quarvelle
