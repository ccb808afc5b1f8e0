/*
 * Turns the position of a paged graph query into a text token and reads it back on the next page.
 * Encoding writes a binary payload through PayloadWriter (magic, version, counters, fingerprints,
 * sort keys, checksum), holds it to a size cap and appends its base64url text to a prefix.
 * Decoding goes the other way: prefix, length, base64url, cap and checksum come before any field
 * is read through CursorPayloadReader. Encoder and decoder must list the fields in the same order.
 * A decoded cursor is then matched against the request and the query's fingerprints, and
 * Fnv128Hasher provides a 128-bit hash.
 */
#include "graph_row/cursor.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "core/fnv.h"
#include "core/utf8.h"
#include "graph_row/row_errors.h"

namespace quarvelle {

namespace {

// Raised when a count or length does not fit its 32-bit field in the payload. This is an invalid
// operation, whereas a token that fails to decode is reported through bad().
[[noreturn]] void too_large(std::string message) { throw EngineError::invalid_operation(std::move(message)); }

// A digit's position is its value, so the order is part of the token format, and both kDigitOf and
// kDigitPairs are built from it. The array also holds a terminating NUL at index 64, which the
// loop and the masks below leave out.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each byte's value as a digit of kAlphabet; kPadDigit for '=', kInvalidDigit for any other byte.
constexpr uint8_t kPadDigit = 64;
constexpr uint8_t kInvalidDigit = 65;
constexpr std::array<uint8_t, 256> kDigitOf = [] {
  std::array<uint8_t, 256> t{};
  t.fill(kInvalidDigit);
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  t[static_cast<uint8_t>('=')] = kPadDigit;
  return t;
}();
// Each magic has 8 bytes, the length that read_cursor_magic takes and the memcmp calls compare.
// The wrapped and the logical pipeline cursor share one token prefix, so the magic is what tells
// them apart.
constexpr std::string_view kRowMagic = "QVR32CUR";
constexpr std::string_view kWrapMagic = "QVR34PC1";
constexpr std::string_view kLogicalMagic = "QVR34PL1";
// A logical pipeline payload's fields before its sort keys: magic, version, epoch, skip, emitted
// count and the four fingerprints.
constexpr size_t kLogicalFixedBytes = 8 + 1 + 3 * 8 + 4 * 16;

// A payload written in place: its vector is sized once for the room the writer is given, each
// field is stored into it as a block, and it is cut back to what was written when the writer
// goes. An insertion per field (a dozen fields and a few atoms a cursor, one cursor a page) cost
// the encoding more than everything else it does.
class PayloadWriter {
 public:
  // Writing starts after whatever the vector already holds, so a sort key can be appended to
  // earlier bytes.
  PayloadWriter(std::vector<uint8_t>& out, size_t room) : out_(out), size_(out.size()) { out_.resize(size_ + room); }
  // Until this runs, the vector still carries its unused room at the end. Its size and contents
  // are final once the writer has gone, not before.
  ~PayloadWriter() { out_.resize(size_); }
  // A copy would cut the same vector to its own idea of the size when it went.
  PayloadWriter(const PayloadWriter&) = delete;
  PayloadWriter& operator=(const PayloadWriter&) = delete;

  // Room for the next `n` bytes, past those written; grows the vector when the room given ran out
  // (apart, so that the common case is a compare and an add wherever a field is written).
  uint8_t* take(size_t n) {
    // size_ never passes out_.size(), so the subtraction cannot wrap. The returned pointer is good
    // until the next take(), which may move the vector's storage.
    if (out_.size() - size_ < n) [[unlikely]] grow(n);
    uint8_t* p = out_.data() + size_;
    size_ += n;
    return p;
  }
  // Starts at the vector's first byte, not where this writer began, so a checksum over it also
  // covers bytes that were there earlier. The cursor encoders start from an empty vector.
  std::span<const uint8_t> written() const { return {out_.data(), size_}; }

 private:
  // Doubling keeps repeated growth cheap, and the other bound covers a field larger than that:
  // with 10 bytes of room, 8 written and 64 wanted, doubling gives 20 but 72 are needed.
  [[gnu::noinline]] void grow(size_t n) { out_.resize(std::max(out_.size() * 2, size_ + n)); }

  std::vector<uint8_t>& out_;
  size_t size_;
};

// Inlined where the width is a constant, as it is at every field: a byte swap and one store.
[[gnu::always_inline]] inline void store_be(uint8_t* p, uint64_t v, int bytes) {
  // Swapping and then copying from the lowest address gives big-endian bytes just on a
  // little-endian host.
  static_assert(std::endian::native == std::endian::little);
  // Moves the wanted bytes to the top of the word, so that they come first in memory after the
  // swap: 0x01020304 with a width of 4 becomes 0x0102030400000000 and is stored as 01 02 03 04.
  // Higher bytes of a value too wide for the field are dropped silently, so lengths are checked
  // before they get here. The width must be 1 to 8, since 0 would shift by 64, which is undefined.
  const uint64_t be = __builtin_bswap64(v << (8 * (8 - bytes)));
  std::memcpy(p, &be, static_cast<size_t>(bytes));
}
void put_u8(PayloadWriter& out, uint8_t v) { *out.take(1) = v; }
[[gnu::always_inline]] inline void put_be(PayloadWriter& out, uint64_t v, int bytes) {
  store_be(out.take(static_cast<size_t>(bytes)), v, bytes);
}
// The high half goes first, so the 16 bytes form one big-endian number, which read_cursor_u128
// joins again in that order.
void put_u128(PayloadWriter& out, u128 v) {
  uint8_t* p = out.take(16);
  store_be(p, static_cast<uint64_t>(v >> 64), 8);
  store_be(p + 8, static_cast<uint64_t>(v), 8);
}
void put_bytes(PayloadWriter& out, const void* data, size_t n) {
  // Empty data may come with a null pointer, which memcpy must not be given even for zero bytes.
  if (n > 0) std::memcpy(out.take(n), data, n);
}
void put_text(PayloadWriter& out, std::string_view s) { put_bytes(out, s.data(), s.size()); }

// A four-byte length and then the bytes: "abc" becomes 00 00 00 03 61 62 63. The check comes first
// because put_be would cut a longer length to its low 32 bits and the reader would lose its place.
void put_byte_field(PayloadWriter& out, const void* data, size_t n) {
  if (n > 0xFFFFFFFFull) too_large("graph row cursor byte field is too large");
  put_be(out, n, 4);
  put_bytes(out, data, n);
}

void put_ids(PayloadWriter& out, const std::vector<uint64_t>& ids) {
  if (ids.size() > 0xFFFFFFFFull) too_large("graph row cursor id vector is too large");
  put_be(out, ids.size(), 4);
  // One take for the whole run keeps p valid through the loop, as nothing in between can move the
  // vector.
  uint8_t* p = out.take(ids.size() * 8);
  for (uint64_t id : ids) {
    store_be(p, id, 8);
    p += 8;
  }
}

// Declared ahead because the two encoders call each other: a list or map atom goes back into
// encode_atoms one level deeper.
void encode_atoms(PayloadWriter& out, std::span<const SortAtom> atoms, unsigned depth);

void encode_atom(PayloadWriter& out, const SortAtom& atom, unsigned depth) {
  // The enumerator's value is the tag in the token, and read_atom matches it against the literals
  // 0 to 9. Renumbering the kinds would make tokens already handed out decode as something else.
  put_u8(out, static_cast<uint8_t>(atom.kind()));
  switch (atom.kind()) {
    case SortAtomKind::Null: return;
    case SortAtomKind::Bool: put_u8(out, std::get<1>(atom.storage) ? 1 : 0); return;
    case SortAtomKind::Numeric: {
      const auto& key = std::get<2>(atom.storage).bytes;
      put_bytes(out, key.data(), key.size());
      return;
    }
    case SortAtomKind::String: {
      const auto& s = std::get<3>(atom.storage).bytes;
      put_byte_field(out, s.data(), s.size());
      return;
    }
    case SortAtomKind::Bytes: {
      const auto& b = std::get<4>(atom.storage).bytes;
      put_byte_field(out, b.data(), b.size());
      return;
    }
    case SortAtomKind::NodeId: put_be(out, std::get<5>(atom.storage).id, 8); return;
    case SortAtomKind::EdgeId: put_be(out, std::get<6>(atom.storage).id, 8); return;
    case SortAtomKind::Path: {
      // The pointer must not be null. read_atom accepts a path just when edge_ids has hop_count
      // entries and node_ids one more, so the atom must already satisfy that.
      const PathAtom& p = *std::get<7>(atom.storage);
      put_be(out, p.hop_count, 8);
      put_ids(out, p.node_ids);
      put_ids(out, p.edge_ids);
      return;
    }
    case SortAtomKind::List: encode_atoms(out, std::get<8>(atom.storage), depth + 1); return;
    case SortAtomKind::Map: {
      const AtomMap& m = std::get<9>(atom.storage);
      if (m.size() > 0xFFFFFFFFull) too_large("graph row cursor map sort atom is too large");
      put_be(out, m.size(), 4);
      for (const auto& [k, v] : m) {
        put_byte_field(out, k.data(), k.size());
        // Each value is written as a sequence of one atom. That puts a count of 1 before it, which
        // the reader checks, and sends the value through the depth check.
        encode_atoms(out, std::span<const SortAtom>(&v, 1), depth + 1);
      }
      return;
    }
  }
}

void encode_atoms(PayloadWriter& out, std::span<const SortAtom> atoms, unsigned depth) {
  // The same bound as in read_atoms. The key itself is level 0 and a list's items or a map's value
  // lie one level deeper, so recursion stays limited on this side too.
  if (depth > kMaxCursorAtomNesting) throw_value_too_deep();
  if (atoms.size() > 0xFFFFFFFFull) too_large("graph row cursor sort key is too large");
  put_be(out, atoms.size(), 4);
  for (const auto& a : atoms) encode_atom(out, a, depth);
}

// The bytes an atom takes: exact for atoms of fixed or byte-field form, a guess for paths, lists
// and maps, whose payload then grows as they are written.
size_t atom_room(const SortAtom& a) {
  switch (a.kind()) {
    case SortAtomKind::Null: return 1;
    case SortAtomKind::Bool: return 2;
    case SortAtomKind::Numeric: return 1 + kNumericRangeSortKeySize;
    // One tag byte and a four-byte length precede the data, so a string of 5 bytes needs 10.
    case SortAtomKind::String: return 5 + std::get<3>(a.storage).bytes.size();
    case SortAtomKind::Bytes: return 5 + std::get<4>(a.storage).bytes.size();
    case SortAtomKind::NodeId:
    case SortAtomKind::EdgeId: return 9;
    // A wrong guess costs time or spare room, not correctness: grow() makes up a shortfall and the
    // writer's destructor cuts off an excess.
    default: return 64;
  }
}

size_t sort_key_room(std::span<const SortAtom> atoms) {
  // The four bytes are the atom count that encode_atoms writes first.
  size_t n = 4;
  for (const SortAtom& a : atoms) n += atom_room(a);
  return n;
}

// The checksum trailer over everything written before it.
void put_checksum(PayloadWriter& out) { put_be(out, fnv1a64(out.written()), 8); }

// Takes the highest byte first: 01 02 gives 1 * 256 + 2 = 258. The caller guarantees that `bytes`
// bytes can be read and that they number at most 8.
uint64_t get_be(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// The payload must have at least 8 bytes, or the subtraction wraps. Each caller checks a larger
// minimum first.
bool checksum_holds(std::span<const uint8_t> payload) {
  const size_t body = payload.size() - 8;
  return fnv1a64(payload.first(body)) == get_be(payload.data() + body, 8);
}

// Declared ahead for the same mutual recursion as on the encoding side.
std::vector<SortAtom> read_atoms(CursorPayloadReader& r, unsigned depth);

SortAtom read_atom(CursorPayloadReader& r, unsigned depth) {
  const uint8_t tag = r.read_cursor_u8();
  switch (tag) {
    case 0: return SortAtom::null();
    case 1: {
      const uint8_t b = r.read_cursor_u8();
      // Other non-zero values are refused rather than read as true, so a bool has one encoding.
      if (b > 1) bad(fmt::format("invalid bool sort atom value {}", b));
      return SortAtom::boolean(b == 1);
    }
    case 2: {
      // Read the 24 bytes through the reader so that truncation reports as such.
      std::array<uint8_t, kNumericRangeSortKeySize> raw{};
      for (auto& byte : raw) byte = r.read_cursor_u8();
      // The key decoder's own error is replaced, so that a malformed number is reported as a fault
      // of the cursor.
      try {
        return SortAtom::numeric(decode_numeric_range_key(std::span<const uint8_t, 24>(raw)));
      } catch (const EngineError&) {
        bad("invalid numeric sort atom");
      }
    }
    case 3: {
      const auto f = r.read_cursor_byte_field();
      // The field is a view into the payload, which the cursor decoders free on return, so the
      // atom needs its own copy.
      return SortAtom::string(std::string(f.begin(), f.end()));
    }
    case 4: {
      const auto f = r.read_cursor_byte_field();
      return SortAtom::bytes(std::vector<uint8_t>(f.begin(), f.end()));
    }
    case 5: return SortAtom::node_id(r.read_cursor_u64());
    case 6: return SortAtom::edge_id(r.read_cursor_u64());
    case 7: {
      PathAtom p;
      p.hop_count = r.read_cursor_u64();
      p.node_ids = r.read_cursor_u64_vector();
      p.edge_ids = r.read_cursor_u64_vector();
      // The stated hop count must agree with both vectors: 2 hops need 2 edges and 3 nodes, and 0
      // hops need one node. Once this test has passed, hop_count equals a real vector's size, so
      // the plus one below cannot wrap.
      if (p.edge_ids.size() != p.hop_count) bad("cursor path sort atom hop count does not match edge count");
      if (p.node_ids.size() != p.hop_count + 1) {
        bad("cursor path sort atom node count must equal edge count plus one");
      }
      return SortAtom::path(std::move(p));
    }
    case 8: return SortAtom::list(read_atoms(r, depth + 1));
    case 9: {
      if (depth + 1 > kMaxCursorAtomNesting) {
        bad(fmt::format("cursor sort atom nesting exceeds {} levels", kMaxCursorAtomNesting));
      }
      const uint32_t count = r.read_cursor_u32();
      // An entry takes at least nine bytes (key length, value count, value tag), so a count above
      // the bytes left cannot be met. Refusing it here avoids starting on the entries.
      if (count > r.remaining()) bad("cursor map sort atom count exceeds remaining payload");
      AtomMap m;
      for (uint32_t i = 0; i < count; ++i) {
        const auto k = r.read_cursor_byte_field();
        std::string key(k.begin(), k.end());
        // Steps through the key one scalar at a time and stops at the first invalid one. An empty
        // key passes.
        for (size_t pos = 0; pos < key.size();) {
          const Utf8Scalar u = utf8_decode_at(key, pos);
          if (!u.valid) bad("cursor map key is not UTF-8");
          pos += u.width;
        }
        auto value = read_atoms(r, depth + 1);
        // Counterpart of the one-atom span in encode_atom: a count of 0 would leave no value to
        // take, and a higher one would lose atoms unnoticed.
        if (value.size() != 1) bad("cursor map value did not contain exactly one sort atom");
        m.emplace_back(std::move(key), std::move(value[0]));
      }
      return SortAtom::map(std::move(m));
    }
    default: bad(fmt::format("invalid sort atom tag {}", tag));
  }
}

std::vector<SortAtom> read_atoms(CursorPayloadReader& r, unsigned depth) {
  // Nesting is bounded here, before descending: each level costs at least five payload bytes,
  // so without the bound a token under the size cap could still run the reader off its stack.
  if (depth > kMaxCursorAtomNesting) {
    bad(fmt::format("cursor sort atom nesting exceeds {} levels", kMaxCursorAtomNesting));
  }
  const uint32_t count = r.read_cursor_u32();
  // An atom has at least its tag byte, so more atoms than bytes is impossible. Equality is
  // allowed: four nulls fill exactly four bytes.
  if (count > r.remaining()) bad("cursor sort atom count exceeds remaining payload");
  std::vector<SortAtom> atoms;
  // No reservation from the count: atoms grow only as bytes are consumed.
  for (uint32_t i = 0; i < count; ++i) atoms.push_back(read_atom(r, depth));
  return atoms;
}

// Three bytes make four digits, one left over makes two and two left over make three: 7 bytes give
// 2 * 4 + 2 = 10 characters.
size_t base64url_length(size_t bytes) { return bytes / 3 * 4 + (bytes % 3 == 0 ? 0 : bytes % 3 + 1); }

// Each 12-bit value as its two digits: three bytes are written as two lookups.
constexpr std::array<std::array<char, 2>, 4096> kDigitPairs = [] {
  std::array<std::array<char, 2>, 4096> t{};
  // The upper six bits are the first digit and the lower six the second: 65 splits into 1 and 1,
  // giving "BB".
  for (size_t v = 0; v < t.size(); ++v) t[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
  return t;
}();

// Writes the base64url text of `bytes`, unpadded, into the base64url_length(bytes.size()) chars
// from `o` on.
void write_base64url_cursor(char* o, std::span<const uint8_t> bytes) {
  const uint8_t* in = bytes.data();
  const uint8_t* const end = in + bytes.size();
  // Six bytes at a time from one 8-byte load (its last two bytes unread), while the load stays
  // within the payload.
  for (; end - in >= 8; in += 6, o += 8) {
    uint64_t word;
    std::memcpy(&word, in, 8);
    static_assert(std::endian::native == std::endian::little);
    // After the swap the first byte is the highest, and the shift drops the two bytes that were
    // loaded but not consumed. The remaining 48 bits are four groups of 12, each one lookup.
    const uint64_t v = __builtin_bswap64(word) >> 16;
    std::memcpy(o, kDigitPairs[(v >> 36) & 0xFFF].data(), 2);
    std::memcpy(o + 2, kDigitPairs[(v >> 24) & 0xFFF].data(), 2);
    std::memcpy(o + 4, kDigitPairs[(v >> 12) & 0xFFF].data(), 2);
    std::memcpy(o + 6, kDigitPairs[v & 0xFFF].data(), 2);
  }
  // At most 7 bytes remain here, hence at most two groups of three and a rest. An 8-byte payload
  // has 6 taken above and 2 left, giving 8 + 3 = 11 characters.
  const size_t left = static_cast<size_t>(end - in);
  const size_t full = left / 3;
  const size_t rest = left % 3;
  for (size_t g = 0; g < full; ++g, in += 3, o += 4) {
    const uint32_t v = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
    std::memcpy(o, kDigitPairs[v >> 12].data(), 2);
    std::memcpy(o + 2, kDigitPairs[v & 0xFFF].data(), 2);
  }
  // The unused low bits of the last digit stay zero, which decode_base64url_cursor insists on.
  if (rest == 1) {
    const uint32_t v = uint32_t{in[0]} << 16;
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const uint32_t v = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8);
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
  }
}

// The token text: the prefix, then the payload's base64url. Every page writes its cursor: the
// text is sized once and written in place, with no fill before it.
std::string with_prefix(std::string_view prefix, std::span<const uint8_t> payload) {
  const size_t length = prefix.size() + base64url_length(payload.size());
  std::string out;
  // The length is returned as asked for: this library's resize_and_overwrite hands the callback
  // the capacity it allocated, which may be more.
  out.resize_and_overwrite(length, [&](char* o, size_t) {
    // encode_base64url_cursor passes an empty view whose pointer is null, and memcpy must not be
    // given that.
    if (!prefix.empty()) std::memcpy(o, prefix.data(), prefix.size());
    write_base64url_cursor(o + prefix.size(), payload);
    return length;
  });
  return out;
}

// Common front of the pipeline decoders: prefix, length pre-check, base64, cap, minimum length,
// checksum. Returns the payload without its trailer.
std::vector<uint8_t> open_pipeline_payload(std::string_view token, uint64_t max_cursor_bytes, size_t min_len) {
  if (token.size() < 8 || token.substr(0, 8) != kGraphPipelineCursorPrefix) {
    bad("invalid graph pipeline cursor prefix");
  }
  // Turns away an overlong token before a buffer is allocated for it. From 0xC000000000000000 on,
  // a third of the cap times four reaches 2^64 and max_cursor_text_length merely saturates, so the
  // comparison is left out and the check after decoding decides.
  if (max_cursor_bytes < 0xC000000000000000ull && token.size() > max_cursor_text_length(max_cursor_bytes)) {
    bad(fmt::format("encoded graph pipeline cursor is too large to decode within max_cursor_bytes {}",
                    max_cursor_bytes));
  }
  std::vector<uint8_t> payload = decode_base64url_cursor(token.substr(8));
  // The cap counts the checksum trailer, as finish_pipeline does, so it is tested before the
  // trailer is cut off.
  if (payload.size() > max_cursor_bytes) {
    bad(fmt::format("decoded graph pipeline cursor is {} bytes, exceeding max_cursor_bytes {}",
                    payload.size(), max_cursor_bytes));
  }
  // Both callers pass 17 or more, which also gives checksum_holds the 8 bytes it subtracts.
  if (payload.size() < min_len) bad("graph pipeline cursor payload is too short");
  if (!checksum_holds(payload)) bad("graph pipeline cursor checksum mismatch");
  payload.resize(payload.size() - 8);
  return payload;
}

// Call this after the payload's writer has gone, or the spare room would be counted and encoded.
// The cap applies to the binary payload, not to the longer token text.
std::string finish_pipeline(std::vector<uint8_t>& payload, uint64_t max_cursor_bytes) {
  if (payload.size() > max_cursor_bytes) {
    bad(fmt::format("emitted graph pipeline cursor payload is {} bytes, exceeding max_cursor_bytes {}",
                    payload.size(), max_cursor_bytes));
  }
  return with_prefix(kGraphPipelineCursorPrefix, payload);
}

}  // namespace

std::string encode_base64url_cursor(std::span<const uint8_t> bytes) { return with_prefix({}, bytes); }

std::vector<uint8_t> decode_base64url_cursor(std::string_view chars) {
  // One digit left over carries six bits, too few for a byte, so no payload encodes to such a
  // length.
  if (chars.size() % 4 == 1) bad("malformed base64url cursor");
  // Two digits left over add one byte and three add two: 10 characters give 2 * 3 + 1 = 7 bytes.
  std::vector<uint8_t> out(chars.size() / 4 * 3 + (chars.size() % 4 == 0 ? 0 : chars.size() % 4 - 1));
  const auto digit = [&](size_t i) {
    // The cast keeps the index within 0 to 255 where char is signed.
    const uint8_t v = kDigitOf[static_cast<uint8_t>(chars[i])];
    // Both markers lie above the 64 real digits, so one comparison catches either, and the second
    // only picks the message.
    if (v >= kPadDigit) bad(v == kPadDigit ? "padded base64 is not valid for graph row cursors" : "invalid base64url cursor byte");
    return uint32_t{v};
  };
  // Four digits give three bytes; the digits are checked in their order, so that the first bad
  // one names the error.
  const size_t full = chars.size() / 4;
  uint8_t* o = out.data();
  for (size_t g = 0; g < full; ++g, o += 3) {
    const size_t i = g * 4;
    const uint32_t v = (digit(i) << 18) | (digit(i + 1) << 12) | (digit(i + 2) << 6) | digit(i + 3);
    o[0] = static_cast<uint8_t>(v >> 16);
    o[1] = static_cast<uint8_t>(v >> 8);
    o[2] = static_cast<uint8_t>(v);
  }
  const size_t rest = chars.size() % 4;
  // Leftover digits carry 4 or 2 bits more than their whole bytes need. Ignoring those bits would
  // let several texts stand for the same payload: "AQ" is the byte 01, and "AR" differs from it
  // just in spare bits, so it is refused below.
  if (rest >= 2) {
    const size_t i = full * 4;
    uint32_t v = (digit(i) << 18) | (digit(i + 1) << 12);
    if (rest == 3) v |= digit(i + 2) << 6;
    o[0] = static_cast<uint8_t>(v >> 16);
    if (rest == 3) o[1] = static_cast<uint8_t>(v >> 8);
    // The bits past the last whole byte must be zero.
    if ((rest == 2 ? (v & 0xFFFF) : (v & 0xFF)) != 0) bad("non-zero trailing base64 cursor bits");
  }
  return out;
}

// The longest token text, its 8-character prefix included, for a payload of this size: 100 bytes
// give 33 * 4 + 2 + 8 = 142. When the result does not fit 64 bits, the largest value is returned
// instead of a wrapped, small one.
uint64_t max_cursor_text_length(uint64_t max_cursor_bytes) {
  const uint64_t full = max_cursor_bytes / 3;
  const uint64_t rem = max_cursor_bytes % 3;
  uint64_t chars;
  if (__builtin_mul_overflow(full, uint64_t{4}, &chars)) return std::numeric_limits<uint64_t>::max();
  const uint64_t extra = rem == 0 ? 0 : rem == 1 ? 2 : 3;
  uint64_t total;
  if (__builtin_add_overflow(chars, extra + 8, &total)) return std::numeric_limits<uint64_t>::max();
  return total;
}

// Appends to `out` and leaves its earlier bytes alone. If an atom is refused, the exception leaves
// what was written so far in `out`.
void encode_sort_key(std::vector<uint8_t>& out, std::span<const SortAtom> atoms) {
  PayloadWriter w(out, sort_key_room(atoms));
  encode_atoms(w, atoms, 0);
}

// Followed by that many encode_sort_key_atom calls, this yields the same bytes as encode_sort_key,
// so a key can be written without first gathering its atoms in one span.
void encode_sort_key_count(std::vector<uint8_t>& out, size_t atoms) {
  if (atoms > 0xFFFFFFFFull) too_large("graph row cursor sort key is too large");
  PayloadWriter w(out, 4);
  put_be(w, atoms, 4);
}

// Writes at level 0, as for a top-level atom of a key, and adds no count of its own.
void encode_sort_key_atom(std::vector<uint8_t>& out, const SortAtom& atom) {
  PayloadWriter w(out, atom_room(atom));
  encode_atom(w, atom, 0);
}

// Each read of the payload comes through here, so this one bound covers them all. It is tested
// before the position moves. The result is a view and must not outlive the payload.
std::span<const uint8_t> CursorPayloadReader::take(size_t n) {
  if (n > remaining()) bad("truncated cursor payload");
  auto s = bytes_.subspan(pos_, n);
  pos_ += n;
  return s;
}

std::span<const uint8_t, 8> CursorPayloadReader::read_cursor_magic() { return take(8).first<8>(); }
uint8_t CursorPayloadReader::read_cursor_u8() { return take(1)[0]; }
uint16_t CursorPayloadReader::read_cursor_u16() { return static_cast<uint16_t>(get_be(take(2).data(), 2)); }
uint32_t CursorPayloadReader::read_cursor_u32() { return static_cast<uint32_t>(get_be(take(4).data(), 4)); }
// The cast undoes the unsigned one made when encoding: an epoch of -1 travels as eight FF bytes
// and comes back as -1.
int64_t CursorPayloadReader::read_cursor_i64() { return static_cast<int64_t>(get_be(take(8).data(), 8)); }
uint64_t CursorPayloadReader::read_cursor_u64() { return get_be(take(8).data(), 8); }
u128 CursorPayloadReader::read_cursor_u128() {
  const auto s = take(16);
  return (static_cast<u128>(get_be(s.data(), 8)) << 64) | get_be(s.data() + 8, 8);
}
// The length comes from the token and is not checked here, because take() refuses one that runs
// past the end.
std::span<const uint8_t> CursorPayloadReader::read_cursor_byte_field() {
  const uint32_t n = read_cursor_u32();
  return take(n);
}
std::vector<uint64_t> CursorPayloadReader::read_cursor_u64_vector() {
  const uint32_t n = read_cursor_u32();
  // Multiplied in 64 bits, since in 32 bits a count of 0x20000000 times 8 would wrap to 0 and
  // pass. With this check, the reservation below is no larger than the payload itself.
  if (uint64_t{n} * 8 > remaining()) bad("cursor u64 vector length exceeds remaining payload");
  std::vector<uint64_t> out;
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) out.push_back(read_cursor_u64());
  return out;
}

std::vector<SortAtom> read_cursor_sort_atoms(CursorPayloadReader& reader) { return read_atoms(reader, 0); }

// The limit is checked with or without a cursor. The cursor's text is measured here but not
// decoded, so an oversized one is refused cheaply.
void check_graph_row_page_request(const GraphPageRequest& request, const GraphRowCursorLimits& limits) {
  if (request.limit == 0) throw EngineError::invalid_operation("graph row page limit must be > 0");
  if (request.limit > limits.max_page_limit) {
    throw EngineError::invalid_operation(fmt::format("graph row page limit {} exceeds max_page_limit {}",
                                                     request.limit, limits.max_page_limit));
  }
  if (request.cursor && limits.max_cursor_bytes < 0xC000000000000000ull &&
      request.cursor->size() > max_cursor_text_length(limits.max_cursor_bytes)) {
    bad(fmt::format("encoded graph row cursor is too large to decode within max_cursor_bytes {}",
                    limits.max_cursor_bytes));
  }
}

namespace {

// Room for a payload of `fixed` bytes before its keys, its keys and its checksum: a page's
// cursor is written without growing its payload.
template <typename Cursor>
size_t payload_room(size_t fixed, const Cursor& c) {
  // The final 8 bytes are the checksum.
  return fixed + sort_key_room(c.order_atoms) + sort_key_room(c.logical_row_key) + 8;
}

// Both cursor forms end alike: the four fingerprints, then the order key and the logical row key.
template <typename Cursor>
void put_fingerprints_and_keys(PayloadWriter& p, const Cursor& c) {
  put_u128(p, c.query_fingerprint);
  put_u128(p, c.order_fingerprint);
  put_u128(p, c.output_fingerprint);
  put_u128(p, c.params_fingerprint);
  encode_atoms(p, c.order_atoms, 0);
  encode_atoms(p, c.logical_row_key, 0);
}

// Must read in exactly the order put_fingerprints_and_keys writes, as the fields carry no labels
// and a swapped pair of fingerprints would go unnoticed here.
template <typename Cursor>
void read_fingerprints_and_keys(CursorPayloadReader& r, Cursor& c) {
  c.query_fingerprint = r.read_cursor_u128();
  c.order_fingerprint = r.read_cursor_u128();
  c.output_fingerprint = r.read_cursor_u128();
  c.params_fingerprint = r.read_cursor_u128();
  c.order_atoms = read_cursor_sort_atoms(r);
  c.logical_row_key = read_cursor_sort_atoms(r);
}

}  // namespace

std::string encode_graph_row_cursor(const GraphRowCursor& c, uint64_t max_cursor_bytes) {
  std::vector<uint8_t> p;
  {
    // The inner block ends the writer's life before p is measured and encoded, because the vector
    // is cut to its real length in the writer's destructor.
    PayloadWriter w(p, payload_room(kGraphRowCursorFixedBytes, c));
    put_text(w, kRowMagic);
    // Version 1, semantic version 2 and flags 0, in that order, are the values
    // decode_graph_row_cursor demands, so the two functions must change together.
    put_u8(w, 1);
    put_be(w, 2, 2);
    put_be(w, 0, 2);
    put_be(w, static_cast<uint64_t>(c.effective_at_epoch), 8);
    put_be(w, c.original_skip, 8);
    put_be(w, c.page_sequence, 8);
    put_be(w, c.rows_emitted_after_skip, 8);
    put_fingerprints_and_keys(w, c);
    // Has to be the last field, since it covers what has been written up to this point.
    put_checksum(w);
  }
  if (p.size() > max_cursor_bytes) {
    bad(fmt::format("emitted graph row cursor payload is {} bytes, exceeding max_cursor_bytes {}", p.size(),
                    max_cursor_bytes));
  }
  return with_prefix(kGraphRowCursorPrefix, p);
}

std::optional<GraphRowCursor> decode_graph_row_cursor(const GraphPageRequest& request,
                                                      const GraphRowCursorLimits& limits) {
  check_graph_row_page_request(request, limits);
  // An empty result means that the request carries no cursor, as for a first page. A malformed
  // token is an error, not an empty result.
  if (!request.cursor) return std::nullopt;
  const std::string_view token = *request.cursor;
  if (token.size() < 8 || token.substr(0, 8) != kGraphRowCursorPrefix) bad("invalid graph row cursor prefix");
  std::vector<uint8_t> payload = decode_base64url_cursor(token.substr(8));
  if (payload.size() > limits.max_cursor_bytes) {
    bad(fmt::format("decoded graph row cursor is {} bytes, exceeding max_cursor_bytes {}", payload.size(),
                    limits.max_cursor_bytes));
  }
  // Magic, version, semantic version, flags and checksum make 8 + 1 + 2 + 2 + 8 = 21 bytes. Fields
  // beyond these are covered by the reader's own truncation check.
  if (payload.size() < 21) bad("cursor payload is too short");
  if (!checksum_holds(payload)) bad("cursor checksum mismatch");
  // The reader ends where the checksum starts, so at_end() below means that the fields fill the
  // payload exactly.
  CursorPayloadReader r(std::span<const uint8_t>(payload).first(payload.size() - 8));
  const auto magic = r.read_cursor_magic();
  if (std::memcmp(magic.data(), kRowMagic.data(), 8) != 0) bad("cursor magic mismatch");
  const uint8_t version = r.read_cursor_u8();
  if (version != 1) bad(fmt::format("unsupported cursor version {}", version));
  const uint16_t semantic = r.read_cursor_u16();
  if (semantic != 2) bad(fmt::format("unsupported cursor semantic version {}", semantic));
  const uint16_t flags = r.read_cursor_u16();
  if (flags != 0) bad(fmt::format("unsupported cursor flags {}", flags));
  GraphRowCursor c;
  c.effective_at_epoch = r.read_cursor_i64();
  c.original_skip = r.read_cursor_u64();
  c.page_sequence = r.read_cursor_u64();
  c.rows_emitted_after_skip = r.read_cursor_u64();
  read_fingerprints_and_keys(r, c);
  if (!r.at_end()) bad("cursor payload has trailing bytes");
  return c;
}

namespace {

// Whether every atom decodes from its bytes alone, with nothing its decoding validates.
bool plain_atoms(const std::vector<SortAtom>& atoms) {
  for (const SortAtom& a : atoms) {
    switch (a.kind()) {
      case SortAtomKind::Null:
      case SortAtomKind::Bool:
      case SortAtomKind::String:
      case SortAtomKind::Bytes:
      case SortAtomKind::NodeId:
      case SortAtomKind::EdgeId: break;
      default: return false;
    }
  }
  return true;
}

}  // namespace

// Numeric, path, list and map atoms give false, because reading them back involves checks or a
// conversion (number keys, path lengths, nesting, map key text). When this is true, both keys come
// back from their bytes just as they were written.
bool decodes_as_encoded(const GraphRowCursor& cursor) {
  return plain_atoms(cursor.order_atoms) && plain_atoms(cursor.logical_row_key);
}

bool decodes_as_encoded(const GraphPipelineCursor& cursor) {
  return plain_atoms(cursor.order_atoms) && plain_atoms(cursor.logical_row_key);
}

std::optional<GraphRowCursor> decode_graph_row_cursor(const GraphPageRequest& request,
                                                      const GraphRowCursorLimits& limits,
                                                      std::optional<IssuedGraphRowCursor>& issued) {
  // Emptied whether or not the token matches, so a held cursor serves one request at most. The
  // same token sent again is decoded in full.
  std::optional<IssuedGraphRowCursor> held = std::exchange(issued, std::nullopt);
  if (!held || !request.cursor || *request.cursor != held->token) return decode_graph_row_cursor(request, limits);
  // The checks the token's own decoding makes before reading it; the rest hold for a token the
  // encoder made within the same max_cursor_bytes.
  check_graph_row_page_request(request, limits);
  return std::move(held->fields);
}

namespace {

// Cursor is deduced as a const reference or as a plain optional, so the forward below copies the
// cursor for the first public overload and moves it for the second.
template <class Cursor>
CheckedGraphRowCursor check_cursor_request(Cursor&& cursor, const GraphPageRequest& request,
                                           std::optional<int64_t> at_epoch, int64_t now_ms) {
  CheckedGraphRowCursor out;
  if (cursor) {
    if (at_epoch && *at_epoch != cursor->effective_at_epoch) {
      bad(fmt::format("explicit at_epoch {} does not match cursor epoch {}", *at_epoch,
                      cursor->effective_at_epoch));
    }
    // A skip of 0 counts as not stated. For a cursor with an original skip of 20, a request may
    // say 0 or 20, while 10 is refused.
    if (request.skip != 0 && request.skip != cursor->original_skip) {
      bad(fmt::format("cursor page skip {} does not match original skip {}", request.skip,
                      cursor->original_skip));
    }
    // These values are copied out before the cursor is forwarded, which may move from it. now_ms
    // plays no part with a cursor, so later pages keep the epoch of the first.
    out.effective_at_epoch = cursor->effective_at_epoch;
    out.original_skip = cursor->original_skip;
    out.rows_emitted_after_skip = cursor->rows_emitted_after_skip;
    out.cursor = std::forward<Cursor>(cursor);
    return out;
  }
  // Only the clock value is raised to 0 when negative; an explicit at_epoch is used as it is,
  // negative or not.
  out.effective_at_epoch = at_epoch ? *at_epoch : std::max<int64_t>(now_ms, 0);
  out.original_skip = request.skip;
  out.rows_emitted_after_skip = 0;
  return out;
}

}  // namespace

CheckedGraphRowCursor check_graph_row_cursor_request(const std::optional<GraphRowCursor>& cursor,
                                                     const GraphPageRequest& request,
                                                     std::optional<int64_t> at_epoch, int64_t now_ms) {
  return check_cursor_request(cursor, request, at_epoch, now_ms);
}

CheckedGraphRowCursor check_graph_row_cursor_request(std::optional<GraphRowCursor>&& cursor,
                                                     const GraphPageRequest& request,
                                                     std::optional<int64_t> at_epoch, int64_t now_ms) {
  return check_cursor_request(std::move(cursor), request, at_epoch, now_ms);
}

void check_cursor_fingerprints(const CheckedGraphRowCursor& checked, const GraphRowFingerprints& computed) {
  // A request without a cursor has nothing to compare. With one, the first fingerprint that
  // differs names the error, in the order query, order, output, params.
  if (!checked.cursor) return;
  const GraphRowCursor& c = *checked.cursor;
  if (c.query_fingerprint != computed.query) bad("query fingerprint mismatch");
  if (c.order_fingerprint != computed.order) bad("order fingerprint mismatch");
  if (c.output_fingerprint != computed.output) bad("output fingerprint mismatch");
  if (c.params_fingerprint != computed.params) bad("params fingerprint mismatch");
}

std::optional<std::string> encode_pipeline_cursor(const std::optional<std::string>& inner,
                                                  uint64_t max_cursor_bytes) {
  if (!inner) return std::nullopt;
  if (inner->size() > 0xFFFFFFFFull) bad("inner graph row cursor is too large to encode");
  std::vector<uint8_t> p;
  {
    // Exact room: magic, version, length and checksum make 8 + 1 + 4 + 8 = 21 bytes around the
    // inner token. That token is already base64url text and is encoded once more as a whole.
    PayloadWriter w(p, inner->size() + 21);
    put_text(w, kWrapMagic);
    put_u8(w, 1);
    put_be(w, inner->size(), 4);
    put_text(w, *inner);
    put_checksum(w);
  }
  return finish_pipeline(p, max_cursor_bytes);
}

std::optional<std::string> decode_pipeline_cursor(const std::optional<std::string>& token,
                                                  uint64_t max_cursor_bytes) {
  if (!token) return std::nullopt;
  // The minimum of 21 is the size of a wrapper around an empty inner token.
  const std::vector<uint8_t> payload = open_pipeline_payload(*token, max_cursor_bytes, 21);
  CursorPayloadReader r(payload);
  const auto magic = r.read_cursor_magic();
  if (std::memcmp(magic.data(), kWrapMagic.data(), 8) != 0) bad("graph pipeline cursor magic mismatch");
  const uint8_t version = r.read_cursor_u8();
  if (version != 1) bad(fmt::format("unsupported graph pipeline cursor version {}", version));
  const auto inner = r.read_cursor_byte_field();
  if (!r.at_end()) bad("graph pipeline cursor payload has trailing bytes");
  std::string text(inner.begin(), inner.end());
  // A cursor this system wrote holds base64url text alone: ASCII is UTF-8 as it stands.
  const bool ascii = std::all_of(inner.begin(), inner.end(), [](uint8_t b) { return b < 0x80; });
  for (size_t pos = 0; !ascii && pos < text.size();) {
    const Utf8Scalar u = utf8_decode_at(text, pos);
    if (!u.valid) bad("inner graph row cursor is not UTF-8");
    pos += u.width;
  }
  // Checks the inner token's prefix alone. Its payload and checksum are left to
  // decode_graph_row_cursor, so a result from here is not yet a valid cursor.
  if (text.size() < 8 || std::string_view(text).substr(0, 8) != kGraphRowCursorPrefix) {
    bad("inner cursor is not a graph row cursor");
  }
  return text;
}

std::string encode_logical_pipeline_cursor(const GraphPipelineCursor& c, uint64_t max_cursor_bytes) {
  std::vector<uint8_t> p;
  {
    // This layout has no semantic version, flags or page sequence, unlike the graph row form, so
    // the two payloads cannot be read by each other's decoder.
    PayloadWriter w(p, payload_room(kLogicalFixedBytes, c));
    put_text(w, kLogicalMagic);
    put_u8(w, 1);
    put_be(w, static_cast<uint64_t>(c.effective_at_epoch), 8);
    put_be(w, c.original_skip, 8);
    put_be(w, c.rows_emitted_after_skip, 8);
    put_fingerprints_and_keys(w, c);
    put_checksum(w);
  }
  return finish_pipeline(p, max_cursor_bytes);
}

GraphPipelineCursor decode_logical_pipeline_cursor(std::string_view token, uint64_t max_cursor_bytes) {
  // The minimum is magic, version and checksum, 8 + 1 + 8 = 17 bytes. A shortage in the later
  // fields shows up as truncation in the reader.
  const std::vector<uint8_t> payload = open_pipeline_payload(token, max_cursor_bytes, 17);
  CursorPayloadReader r(payload);
  const auto magic = r.read_cursor_magic();
  if (std::memcmp(magic.data(), kLogicalMagic.data(), 8) != 0) bad("graph pipeline cursor magic mismatch");
  const uint8_t version = r.read_cursor_u8();
  if (version != 1) bad(fmt::format("unsupported graph pipeline cursor version {}", version));
  GraphPipelineCursor c;
  c.effective_at_epoch = r.read_cursor_i64();
  c.original_skip = r.read_cursor_u64();
  c.rows_emitted_after_skip = r.read_cursor_u64();
  read_fingerprints_and_keys(r, c);
  if (!r.at_end()) bad("graph pipeline cursor payload has trailing bytes");
  return c;
}

GraphPipelineCursor decode_logical_pipeline_cursor(std::string_view token, uint64_t max_cursor_bytes,
                                                   std::optional<IssuedGraphPipelineCursor>& issued) {
  // Takes the held cursor out in any case, so it is used at most once, as in the graph row
  // overload.
  std::optional<IssuedGraphPipelineCursor> held = std::exchange(issued, std::nullopt);
  // Every check decoding makes holds for a token the encoder made within the same
  // max_cursor_bytes, and its fields are what decoding would give.
  if (!held || token != held->token) return decode_logical_pipeline_cursor(token, max_cursor_bytes);
  return std::move(held->fields);
}

namespace {

// One FNV-1a step. The prime is 2^88 + 0x13B, so the product is the state shifted by 88 plus the
// state times 0x13B (mod 2^128): one 64-bit multiply pair instead of a full 128-bit product.
inline u128 fnv128_step(u128 state, uint8_t b) {
  // The xor comes before the multiplication, which is what makes this FNV-1a. The other order
  // would change every hash value.
  state ^= b;
  return (state << 88) + state * 0x13B;
}

}  // namespace

void Fnv128Hasher::feed_byte(uint8_t b) {
  // With copy_ set, bytes are collected there and state_ stays as it is. Each feed function
  // appends exactly the bytes it would have hashed, so hashing the copy later with feed_bytes
  // gives the same state.
  if (copy_) {
    copy_->push_back(static_cast<char>(b));
    return;
  }
  state_ = fnv128_step(state_, b);
}

void Fnv128Hasher::feed_bytes(std::span<const uint8_t> bytes) {
  if (copy_) {
    copy_->append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return;
  }
  // Works on a local because a read through a byte pointer may alias the member, which could force
  // a store to state_ on every round.
  u128 state = state_;
  for (const uint8_t b : bytes) state = fnv128_step(state, b);
  state_ = state;
}

void Fnv128Hasher::feed_u64(uint64_t v) {
  if (copy_) {
    char bytes[8];
    // Highest byte first, as in the hashing loop below; the two must agree for the copied bytes to
    // hash alike.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(v >> (8 * (7 - i)));
    copy_->append(bytes, 8);
    return;
  }
  u128 state = state_;
  for (int i = 7; i >= 0; --i) state = fnv128_step(state, static_cast<uint8_t>(v >> (8 * i)));
  state_ = state;
}

void Fnv128Hasher::feed_string(std::string_view s) {
  // The length goes in first, so that neighbouring strings cannot run together: "ab" then "c"
  // feeds different bytes from "a" then "bc". In copy mode this call appends the length to the
  // copy as well.
  feed_u64(s.size());
  if (copy_) {
    copy_->append(s);
    return;
  }
  u128 state = state_;
  for (const char c : s) state = fnv128_step(state, static_cast<uint8_t>(c));
  state_ = state;
}

}  // namespace quarvelle
