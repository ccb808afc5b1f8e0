// A strict RFC 8259 reader for property text. Every batch record may carry a small JSON object;
// building a JSON document for each and converting it afterwards cost more than the rest of the
// decoding together, so the common texts are read straight into PropValues. Anything unusual is
// left to the reference reader, which keeps its error descriptions the only ones users see.
#include "json_props_reader.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "core/utf8.h"

#include "write_inputs.h"

namespace quarvelle::py {
namespace {

// Parses one JSON text by recursive descent in a single forward pass and builds PropValues as it
// goes. Both entry points set a cursor over the bytes; read_value picks a reader by the first
// byte, and the container readers call back into it. Finished members and items wait on two stacks
// shared by the open containers, each container owning the part above the size it found on
// opening. A false from any step passes straight up and ends the read, leaving cursor and stacks
// as they are, so each entry point begins by clearing the stacks.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// The text need not end in a null byte: end is one past the last byte, and p must be compared with
// it before each dereference. p only moves forward, so a reader that needs the token again keeps
// its own start pointer.
struct JsonPropsReader::Cursor {
  const char* p;
  const char* end;

  bool at_end() const { return p == end; }
  void skip_ws() {
    while (p != end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  }
  bool take(char c) {
    if (p == end || *p != c) return false;
    ++p;
    return true;
  }
  // The length test comes first so that memcmp stays within the text. What follows the word is not
  // looked at: in "truex" the word is taken, and the caller then fails on the x, where it wants a
  // comma, a closing bracket or the end.
  bool take_word(std::string_view word) {
    if (static_cast<size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) {
      return false;
    }
    p += word.size();
    return true;
  }
  void skip_digits() {
    while (p != end && is_digit(*p)) ++p;
  }
};

std::optional<PropValue> JsonPropsReader::read(std::span<const uint8_t> text) {
  // A read that failed part way leaves its entries behind, and these would count as members of the
  // next text. clear() keeps the capacity for reuse.
  members_.clear();
  items_.clear();
  Cursor c{reinterpret_cast<const char*>(text.data()),
           reinterpret_cast<const char*>(text.data()) + text.size()};
  // A byte order mark is the reference reader's to accept or refuse.
  if (!c.at_end() && static_cast<uint8_t>(*c.p) == 0xEF) return std::nullopt;
  c.skip_ws();
  PropValue value;
  if (!read_value(c, value, 0)) return std::nullopt;
  c.skip_ws();
  // Only white space may follow the value, so "1 2" is refused here.
  if (!c.at_end()) return std::nullopt;
  return value;
}

bool JsonPropsReader::read_map(std::span<const uint8_t> text, PropertyMap& out) {
  members_.clear();
  items_.clear();
  Cursor c{reinterpret_cast<const char*>(text.data()),
           reinterpret_cast<const char*>(text.data()) + text.size()};
  c.skip_ws();
  // A leading byte order mark is not '{' either: the reference reader's to judge.
  if (c.at_end() || *c.p != '{') return false;
  // Level 1 matches read(), where read_value adds one to an enclosing count of 0, so both entry
  // points allow the same depth.
  if (!read_members(c, 1)) return false;
  c.skip_ws();
  if (!c.at_end()) return false;
  // Runs only once the whole text has been accepted, which is what keeps `out` untouched on
  // failure.
  take_members(0, out);
  return true;
}

// Callers skip white space first; on success the cursor stands just past the value.
bool JsonPropsReader::read_value(Cursor& c, PropValue& out, int enclosing) {
  if (c.at_end()) return false;
  switch (*c.p) {
    case '{': return read_object(c, out, enclosing + 1);
    case '[': return read_array(c, out, enclosing + 1);
    case '"': {
      std::string text;
      if (!read_string(c, text)) return false;
      out = PropValue::string(std::move(text));
      return true;
    }
    case 't':
      if (!c.take_word("true")) return false;
      out = PropValue::boolean(true);
      return true;
    case 'f':
      if (!c.take_word("false")) return false;
      out = PropValue::boolean(false);
      return true;
    case 'n':
      if (!c.take_word("null")) return false;
      out = PropValue::null();
      return true;
    default:
      // Any other first byte lands here too, and read_number refuses those that are neither '-'
      // nor a digit.
      return read_number(c, out);
  }
}

bool JsonPropsReader::read_object(Cursor& c, PropValue& out, int level) {
  // Entries below base belong to containers still open. In {"a":1,"b":{"c":2}} the inner object
  // finds "a" stacked and gets base 1; "c" goes in at index 1 and is taken out again, and only
  // then is "b" added at index 1.
  const size_t base = members_.size();
  if (!read_members(c, level)) return false;
  PropertyMap map;
  take_members(base, map);
  out = PropValue::map(std::move(map));
  return true;
}

bool JsonPropsReader::read_members(Cursor& c, int level) {
  // Checked before descending, so it also bounds the recursion on the call stack.
  if (level > kMaxPropsJsonDepth) return false;
  ++c.p;  // '{'
  c.skip_ws();
  if (c.take('}')) return true;
  for (;;) {
    // Also reached after a comma, so {"a":1,} fails: a key must follow.
    if (c.at_end() || *c.p != '"') return false;
    std::string key;
    if (!read_string(c, key)) return false;
    c.skip_ws();
    if (!c.take(':')) return false;
    c.skip_ws();
    // Held in a local until complete, because a nested object pushes onto and pops from members_
    // while this value is being read.
    PropValue member;
    if (!read_value(c, member, level)) return false;
    members_.emplace_back(std::move(key), std::move(member));
    c.skip_ws();
    if (c.take('}')) return true;
    if (!c.take(',')) return false;
    c.skip_ws();
  }
}

void JsonPropsReader::take_members(size_t base, PropertyMap& map) {
  // Members arrive in text order; the map keeps key order and the last of a repeated key.
  map.reserve(members_.size() - base);
  for (size_t i = base; i < members_.size(); ++i) {
    map.insert_or_assign(std::move(members_[i].first), std::move(members_[i].second));
  }
  // Drops the moved-from entries, so the enclosing object finds its own members on top again.
  members_.resize(base);
}

bool JsonPropsReader::read_array(Cursor& c, PropValue& out, int level) {
  if (level > kMaxPropsJsonDepth) return false;
  ++c.p;  // '['
  // Same scheme as for objects: in [1,[2,3]] the inner array has base 1, takes items 1 and 2, and
  // shrinks the stack to one item before it is itself pushed.
  const size_t base = items_.size();
  c.skip_ws();
  if (!c.take(']')) {
    for (;;) {
      PropValue item;
      if (!read_value(c, item, level)) return false;
      items_.push_back(std::move(item));
      c.skip_ws();
      if (c.take(']')) break;
      if (!c.take(',')) return false;
      c.skip_ws();
    }
  }
  PropArray array(std::make_move_iterator(items_.begin() + static_cast<ptrdiff_t>(base)),
                  std::make_move_iterator(items_.end()));
  items_.resize(base);
  out = PropValue::array(std::move(array));
  return true;
}

namespace {

// Reads exactly four hex digits, shifting four bits for each: 00e9 gives 14 * 16 + 9 = 233. `out`
// is set only on success, though p may already have moved.
bool read_hex4(const char*& p, const char* end, uint32_t& out) {
  if (end - p < 4) return false;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i, ++p) {
    const char h = *p;
    uint32_t digit;
    if (h >= '0' && h <= '9') {
      digit = static_cast<uint32_t>(h - '0');
    } else if (h >= 'a' && h <= 'f') {
      digit = static_cast<uint32_t>(h - 'a' + 10);
    } else if (h >= 'A' && h <= 'F') {
      digit = static_cast<uint32_t>(h - 'A' + 10);
    } else {
      return false;
    }
    v = v << 4 | digit;
  }
  out = v;
  return true;
}

// After the backslash.
bool read_escape(const char*& p, const char* end, std::string& out) {
  if (p == end) return false;
  switch (*p++) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': {
      uint32_t cp = 0;
      if (!read_hex4(p, end, cp)) return false;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        uint32_t low = 0;
        if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
        p += 2;
        if (!read_hex4(p, end, low) || low < 0xDC00 || low > 0xDFFF) return false;
        // Each half carries ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      utf8_append(out, static_cast<char32_t>(cp));
      return true;
    }
    default: return false;
  }
}

}  // namespace

// Expects the cursor on the opening quote and leaves it past the closing one. The first loop
// serves strings without escapes or non-ASCII bytes; the second goes on from the byte that stopped
// it.
bool JsonPropsReader::read_string(Cursor& c, std::string& out) {
  ++c.p;  // '"'
  const char* start = c.p;
  // Plain printable ASCII is copied in one piece.
  while (c.p != c.end) {
    const auto b = static_cast<uint8_t>(*c.p);
    if (b == '"') {
      out.assign(start, c.p);
      ++c.p;
      return true;
    }
    if (b == '\\' || b < 0x20 || b >= 0x80) break;
    ++c.p;
  }
  // Keeps the plain prefix. If the first loop ran out of text, the second does not run and the
  // string is reported as unterminated.
  out.assign(start, c.p);
  while (c.p != c.end) {
    const auto b = static_cast<uint8_t>(*c.p);
    if (b == '"') {
      ++c.p;
      return true;
    }
    // JSON requires control characters inside strings to be escaped.
    if (b < 0x20) return false;
    if (b == '\\') {
      ++c.p;
      if (!read_escape(c.p, c.end, out)) return false;
    } else if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++c.p;
    } else {
      // Decodes only to validate and to learn the width; the original bytes are then copied
      // unchanged.
      const Utf8Scalar scalar =
          utf8_decode_at(std::string_view(c.p, static_cast<size_t>(c.end - c.p)), 0);
      if (!scalar.valid) return false;
      out.append(c.p, scalar.width);
      c.p += scalar.width;
    }
  }
  return false;  // unterminated
}

// Checks the JSON grammar by hand first, then converts the bytes from start to the cursor.
bool JsonPropsReader::read_number(Cursor& c, PropValue& out) {
  const char* start = c.p;
  const bool negative = c.take('-');
  if (c.at_end()) return false;
  // A leading zero stands alone: in "01" the number ends after the 0, and the caller refuses the
  // 1.
  if (*c.p == '0') {
    ++c.p;
  } else if (is_digit(*c.p)) {
    c.skip_digits();
  } else {
    return false;
  }
  bool integral = true;
  if (c.take('.')) {
    integral = false;
    if (c.at_end() || !is_digit(*c.p)) return false;
    c.skip_digits();
  }
  if (!c.at_end() && (*c.p == 'e' || *c.p == 'E')) {
    integral = false;
    ++c.p;
    if (!c.at_end() && (*c.p == '+' || *c.p == '-')) ++c.p;
    if (c.at_end() || !is_digit(*c.p)) return false;
    c.skip_digits();
  }
  if (integral) {
    // Integers in the unsigned or signed 64-bit range are exact; beyond them, as fractions and
    // exponents, they are read as the nearest double.
    uint64_t magnitude = 0;
    bool fits = true;
    for (const char* d = start + (negative ? 1 : 0); d != c.p; ++d) {
      const auto digit = static_cast<uint64_t>(*d - '0');
      // Tests for overflow before multiplying. For 18446744073709551615 the last step compares
      // 1844674407370955161 with an equal limit and fits; with a final 6 the limit is one lower,
      // so the number goes on to the double conversion.
      if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
        fits = false;
        break;
      }
      magnitude = magnitude * 10 + digit;
    }
    constexpr auto kMaxInt = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (fits && !negative) {
      // A value above the int64 maximum, such as 9223372036854775808, becomes a floating value.
      out = magnitude <= kMaxInt ? PropValue::integer(static_cast<int64_t>(magnitude))
                                 : PropValue::floating(static_cast<double>(magnitude));
      return true;
    }
    if (fits && magnitude <= kMaxInt + 1) {
      // The magnitude 2^63 is a case of its own because its negation would overflow int64_t.
      out = PropValue::integer(magnitude == kMaxInt + 1 ? std::numeric_limits<int64_t>::min()
                                                        : -static_cast<int64_t>(magnitude));
      return true;
    }
  }
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(start, c.p, value, std::chars_format::general);
  // Out of range (an infinite or vanishing result) is the reference reader's to judge.
  if (ec != std::errc() || ptr != c.p) return false;
  out = PropValue::floating(value);
  return true;
}

}  // namespace quarvelle::py
