/*
 * Turns a ManifestState into indented JSON text and reads such text back. Both directions are
 * driven by the same constexpr tables of Field entries: encode_record walks a table and writes
 * through Container, while Decoder::read_record matches the text against that table and calls the
 * entry's reader. The Decoder's methods share one cursor; a value reader starts in front of its
 * value and leaves the cursor just behind it. A failure at any depth is thrown as DecodeFailure,
 * which decode_manifest_json catches and returns as an error. Decoding tests syntax, field
 * presence and number ranges, not whether the values agree with one another.
 */
#include "manifest/manifest_json.h"

#include <bitset>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "core/text_form.h"
#include "core/utf8.h"

namespace quarvelle {

// The returned name is what gets stored, so it has to match the spelling in kFlushEpochStateNames,
// the list the decoder searches. Changing only one of the two would make newly written manifests
// unreadable.
std::string_view flush_epoch_state_name(FlushEpochState state) {
  switch (state) {
    case FlushEpochState::FrozenPendingFlush: return "FrozenPendingFlush";
    case FlushEpochState::PublishedPendingRetire: return "PublishedPendingRetire";
  }
  // Reached only by a value outside the enumerators; it is stored under the first state's name, so
  // the encoder still emits a word the decoder knows.
  return "FrozenPendingFlush";
}

// Paired with kIndexKindNames, which the decoder searches for the same spellings.
std::string_view secondary_index_kind_name(SecondaryIndexKind kind) {
  switch (kind) {
    case SecondaryIndexKind::Equality: return "Equality";
    case SecondaryIndexKind::Range: return "Range";
  }
  return "Equality";
}

// Paired with kIndexStateNames; a new state needs a case here and a name there, or it would be
// stored as "Building" by the fallback.
std::string_view secondary_index_state_name(SecondaryIndexState state) {
  switch (state) {
    case SecondaryIndexState::Building: return "Building";
    case SecondaryIndexState::Ready: return "Ready";
    case SecondaryIndexState::Failed: return "Failed";
  }
  return "Building";
}

// The result is used as an object key, not as a value: the target is stored as {"NodeProperty":
// {...}}. read_index_target compares that key with kIndexTargetNames, so the spellings must stay
// equal.
std::string_view secondary_index_target_variant_name(SecondaryIndexTarget::Entity entity) {
  return entity == SecondaryIndexTarget::Entity::NodeProperty ? "NodeProperty" : "EdgeProperty";
}

// Writes the shortest digits that identify the float, in plain notation for exponents from -6 to
// 12 and in scientific notation outside that range. The value must be finite, since the code below
// looks for the 'e' that "inf" and "nan" do not have; the max_weight writer tests for this before
// calling.
void append_manifest_f32(std::string& out, float value) {
  // The sign bit is tested instead of value < 0, because -0.0 does not compare below zero. The
  // rest works on the magnitude, so negative zero comes out as "-0.0".
  if (std::signbit(value)) out.push_back('-');
  const float magnitude = std::fabs(value);
  if (magnitude == 0.0f) {
    out += "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "1.5e-07", "3.4028235e+38".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e_pos = sci.find('e');
  // Collects the significant digits without the point, so that the point can be placed anew:
  // "1.25e+01" gives the digits "125" and the exponent 1.
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // std::from_chars accepts a leading '-' but not a '+', so a plus sign is stepped over. Leading
  // zeros are harmless: "-07" reads as -7.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);

  // Plain notation has three shapes. Below one, zeros go in front: digits "15" with exponent -6
  // give "0.0000015". When the digits end at or before the units place, zeros go behind: "15" with
  // exponent 3 gives "1500.0". Otherwise the point falls inside the digits: "125" with exponent 1
  // gives "12.5". All three contain a point, so the number is not taken for an integer.
  if (exponent >= -6 && exponent <= 12) {
    const int n = static_cast<int>(digits.size());
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    } else if (exponent + 1 >= n) {
      out += digits;
      out.append(static_cast<size_t>(exponent + 1 - n), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<size_t>(exponent + 1));
      out.push_back('.');
      out.append(digits, static_cast<size_t>(exponent + 1));
    }
    return;
  }
  // Scientific shape, with the exponent's sign always written and no zero padding: 1.5e-07 becomes
  // "1.5e-7". A single digit gets no point, so 1e13 becomes "1e+13".
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  fmt::format_to(std::back_inserter(out), "e{}{}", exponent < 0 ? '-' : '+', std::abs(exponent));
}

namespace {

// ---------------------------------------------------------------------------------------------
// Encoder

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : s) {
    // Without the cast, a platform with signed char would see bytes from 0x80 up as negative, and
    // the c < 0x20 test below would escape the parts of UTF-8 sequences as control characters.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        // Control bytes without a short escape get the four-digit form, so 0x1f ends in "001f".
        // The first two digits are fixed because these bytes are below 0x20.
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0f]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Writes one object or array: "{" or "[", each member on its own line one level deeper, then
// the closing bracket at the opening line's level; "{}" / "[]" when nothing was written.
class Container {
 public:
  // Writes the opening bracket at once, while the closing one comes from the destructor. The
  // lifetime of the object is therefore the extent of the JSON value: a nested Container must be
  // destroyed before its parent starts another member, and the string must outlive both.
  Container(std::string& out, int level, char open, char close)
      : out_(out), level_(level), close_(close) {
    out_.push_back(open);
  }
  ~Container() {
    // The line break and indent belong only to a container with members. At level 1 the closing
    // bracket is indented by two spaces, and its members by four.
    if (any_) {
      out_.push_back('\n');
      out_.append(static_cast<size_t>(2 * level_), ' ');
    }
    out_.push_back(close_);
  }
  // A copy would write a second closing bracket when destroyed.
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  // Starts an array element; returns the element's nesting level.
  int element() {
    // The comma is written in front of a later element instead of after an earlier one, so the
    // last element never has one trailing behind it, which the decoder would reject.
    out_ += any_ ? ",\n" : "\n";
    any_ = true;
    out_.append(static_cast<size_t>(2 * (level_ + 1)), ' ');
    return level_ + 1;
  }
  // Starts an object member: its key, ": ", then the caller writes the value.
  int key(std::string_view name) {
    const int level = element();
    append_json_string(out_, name);
    out_ += ": ";
    return level;
  }
  std::string& out() { return out_; }

 private:
  std::string& out_;
  int level_;
  char close_;
  bool any_ = false;
};

void append_uint(std::string& out, uint64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }

// Writes null for an absent value, so the member still appears in the output; the callback gets
// the contained value and does the writing itself.
template <typename T, typename F>
void append_optional(std::string& out, const std::optional<T>& v, F&& write) {
  if (v) {
    write(*v);
  } else {
    out += "null";
  }
}

void encode_token_table(std::string& out, int level, const LabelTokenTable& table) {
  Container obj(out, level, '{', '}');
  for (const auto& [name, id] : table) {
    // The level returned by key is not needed here, because a number takes no further lines.
    obj.key(name);
    append_uint(out, id);
  }
}

// ---------------------------------------------------------------------------------------------
// Decoder

struct DecodeFailure {
  // Already ends in the line and column, which fail_at appends before throwing.
  std::string message;
};

// Deep enough for every manifest (five levels) with room for skipped unknown members, shallow
// enough that hostile nesting cannot exhaust the stack.
constexpr int kMaxDepth = 128;

// Whether a field may be left out: Required fields may not; Default fields take the record's
// default when left out of either form; Optional fields (nullable) may be left out of the object
// form only.
enum class Presence : uint8_t { Required, Default, Optional };

// Declared ahead because the Field entries hold function pointers that take a Decoder, while the
// Decoder in turn has a member that takes Field entries.
class Decoder;

// One field of a stored record, declared once: its key, whether it may be left out, how its
// value is written and how it is read. The writer emits the fields in table order, which is
// also the order of the positional form the reader accepts.
template <typename T>
struct Field {
  std::string_view name;
  Presence presence;
  // Writes the value at nesting `level` (the key is already out).
  void (*write)(std::string& out, int level, const T& record);
  // Called with the cursor in front of the value, after the colon in the object form; it must
  // consume exactly that value or fail. This and write are plain function pointers, so the lambdas
  // in the tables cannot capture anything, which is what lets the tables be constexpr.
  void (*read)(Decoder& d, T& record);
};

// A parsed literal, where kind says which member holds the value: u for Unsigned, i for Negative,
// f for Float. Negative is used only for integers below zero, and an integer that fits neither
// 64-bit form becomes a Float.
struct Number {
  enum class Kind : uint8_t { Unsigned, Negative, Float };
  Kind kind = Kind::Unsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0.0;
  bool negative_zero = false;  // "-0": an integer literal, but a negative zero for a float field
};

// A recursive descent reader that works directly on the text, without a separate token list. It
// views the text and does not copy it, so the text must outlive the Decoder. A failure leaves the
// cursor and depth where they were, so a Decoder is of no use after one.
class Decoder {
 public:
  explicit Decoder(std::string_view text) : s_(text) {}

  ManifestState decode_document();

 private:
  // --- positions and failures ---

  // The line and column of the byte before `offset` (columns count bytes from 1; a position at
  // the very start of a line is column 0).
  [[noreturn]] void fail_at(size_t offset, std::string_view message) const {
    size_t line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < offset && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    throw DecodeFailure{fmt::format("{} at line {} column {}", message, line, offset - line_start)};
  }
  // A fault found after the last consumed byte.
  [[noreturn]] void fail(std::string_view message) const { fail_at(pos_, message); }
  // A fault in the byte about to be read (or at the end of the text).
  [[noreturn]] void fail_peek(std::string_view message) const {
    // One is added because fail_at describes the byte before its offset. At the end of the text
    // there is no next byte, so the position stays on the last one.
    fail_at(pos_ < s_.size() ? pos_ + 1 : pos_, message);
  }

  // --- lexical level ---

  void skip_ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }
  // Next non-blank byte, or -1 at the end.
  int peek() {
    skip_ws();
    // The cast keeps bytes in the range 0 to 255, so a byte 0xFF cannot be mistaken for the -1
    // that marks the end.
    return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : -1;
  }
  bool at_value_start(int c) const {
    return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' ||
           c == 'f' || c == 'n';
  }

  // Checks only the letters of the word. Whatever follows is left to the caller's next look: a
  // member value "nullx" passes here and then fails at the x, where a comma or closing brace is
  // expected.
  void expect_literal(std::string_view word) {
    for (char c : word) {
      if (pos_ >= s_.size()) fail_peek("EOF while parsing a value");
      if (s_[pos_] != c) fail_peek("expected ident");
      ++pos_;
    }
  }


  std::string parse_string();
  Number parse_number();
  uint32_t parse_hex4();

  // --- structure ---

  struct DepthGuard {
    // 128 nested containers are accepted and the 129th fails. Callers create the guard before
    // consuming the bracket, so the message points at the bracket that goes too deep.
    explicit DepthGuard(Decoder& d) : d_(d) {
      if (++d_.depth_ > kMaxDepth) d_.fail_peek("recursion limit exceeded");
    }
    ~DepthGuard() { --d_.depth_; }
    Decoder& d_;
  };

  // Object members: calls on_key(key) positioned at the member's value, which it must consume.
  template <typename F>
  void parse_object_members(F&& on_key);
  // Array elements: calls on_element(index) positioned at each element, which it must consume.
  template <typename F>
  void parse_array_elements(F&& on_element);
  void skip_value();

  // The description of the value at the cursor for an invalid-type message, consuming scalars.
  std::string describe_found();
  [[noreturn]] void invalid_type(std::string_view expected) {
    // Describing the value also parses it when it is a scalar, so a malformed scalar is reported
    // as a syntax error in place of the type error. The position in the message is then the
    // scalar's last byte, or the opening bracket of an object or array.
    const std::string found = describe_found();
    fail(fmt::format("invalid type: {}, expected {}", found, expected));
  }

 public:
  // --- typed values, for the field readers ---

  // Between a member's key and its value.
  void expect_colon() {
    const int c = peek();
    if (c == -1) fail_peek("EOF while parsing an object");
    if (c != ':') fail_peek("expected `:`");
    ++pos_;
  }

  uint64_t read_unsigned(uint64_t max, std::string_view expected);
  int64_t read_i64();
  float read_f32();
  std::string read_text();
  // Tells whether a null was there and consumes it if so. A value starting with 'n' that is not
  // null fails here instead of returning false, since no other JSON value starts with that letter.
  bool read_null_if_present() {
    if (peek() != 'n') return false;
    expect_literal("null");
    return true;
  }
  size_t read_unit_variant(std::string_view enum_name, std::span<const std::string_view> names);
  [[noreturn]] void unknown_variant(std::string_view name, std::span<const std::string_view> names);

  // Decodes a record from its object or positional form, each field with its table entry.
  // `type_name` is the record's name in messages: "struct SegmentInfo", "struct variant ...".
  template <typename T>
  void read_record(std::string_view type_name, std::span<const Field<T>> fields, T& record);

  template <typename F>
  void read_sequence(F&& on_element) {
    if (peek() != '[') invalid_type("a sequence");
    parse_array_elements([&](size_t) { on_element(); });
  }
  template <typename F>
  void read_map(F&& on_entry) {
    if (peek() != '{') invalid_type("a map");
    parse_object_members([&](std::string key) { on_entry(std::move(key)); });
  }

  LabelTokenTable read_token_table();
  SegmentInfo read_segment();
  std::array<uint8_t, 32> read_segment_data_id();
  DenseVectorConfig read_dense_vector();
  HnswConfig read_hnsw();
  PrunePolicy read_prune_policy();
  FlushEpochMeta read_flush_epoch();
  SecondaryIndexManifestEntry read_index_entry();
  SecondaryIndexTarget read_index_target();
  ManifestState read_manifest();

 private:
  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
};

// Reads exactly four hex digits after the 'u' of an escape and leaves the cursor behind them:
// "00e9" gives 0xE9. A bad digit is reported at its own position because the cursor moves only
// after a digit is accepted.
uint32_t Decoder::parse_hex4() {
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    if (pos_ >= s_.size()) fail_peek("EOF while parsing a string");
    const char c = s_[pos_];
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      fail_peek("invalid escape");
    }
    v = v << 4 | digit;
    ++pos_;
  }
  return v;
}

std::string Decoder::parse_string() {
  // The cursor is at the opening quote.
  ++pos_;
  std::string out;
  for (;;) {
    // Ordinary bytes are copied in whole runs, up to a quote, a backslash or a control byte. Bytes
    // from 0x80 up are part of a run and are copied as they stand, so the result is valid UTF-8
    // only if the text is.
    const size_t run_start = pos_;
    while (pos_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    out.append(s_.substr(run_start, pos_ - run_start));
    if (pos_ >= s_.size()) fail_peek("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c < 0x20) fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
    ++pos_;  // the reverse solidus
    if (pos_ >= s_.size()) fail_peek("EOF while parsing a string");
    const char e = s_[pos_];
    switch (e) {
      case '"':
        out.push_back('"');
        ++pos_;
        break;
      case '\\':
        out.push_back('\\');
        ++pos_;
        break;
      case '/':
        out.push_back('/');
        ++pos_;
        break;
      case 'b':
        out.push_back('\b');
        ++pos_;
        break;
      case 'f':
        out.push_back('\f');
        ++pos_;
        break;
      case 'n':
        out.push_back('\n');
        ++pos_;
        break;
      case 'r':
        out.push_back('\r');
        ++pos_;
        break;
      case 't':
        out.push_back('\t');
        ++pos_;
        break;
      case 'u': {
        ++pos_;
        uint32_t cp = parse_hex4();
        // A trailing surrogate is meaningful only as the second half of a pair, which is consumed
        // further down; one met first has no partner.
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone trailing surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // The length test has to come first, as it guards both index accesses after it. Code
          // points above U+FFFF are written as two escapes, so a leading surrogate must be
          // followed directly by another one.
          if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
            fail("lone leading surrogate in hex escape");
          }
          pos_ += 2;
          const uint32_t low = parse_hex4();
          if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
          // Each half carries ten bits. For d83d followed by de00 this is 0x10000 + (0x3D << 10) +
          // 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        utf8_append(out, static_cast<char32_t>(cp));
        break;
      }
      default: fail_peek("invalid escape");
    }
  }
}

// The cursor must be on a '-' or a digit, which callers check with peek; the first access below
// has no bounds test of its own. Follows the JSON grammar strictly, so "01", "1." and ".5" are not
// numbers, then picks the narrowest kind that holds the value.
Number Decoder::parse_number() {
  const size_t start = pos_;
  bool negative = false;
  if (s_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  auto is_digit = [&](size_t i) { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; };
  if (!is_digit(pos_)) fail_peek("invalid number");
  if (s_[pos_] == '0') {
    ++pos_;
    // A leading zero must be the whole integer part, so "0.5" continues below while "05" fails at
    // the 5.
    if (is_digit(pos_)) fail_peek("invalid number");
  } else {
    while (is_digit(pos_)) ++pos_;
  }
  const size_t int_end = pos_;
  bool integral = true;
  if (pos_ < s_.size() && s_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (!is_digit(pos_)) fail_peek("invalid number");
    while (is_digit(pos_)) ++pos_;
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (!is_digit(pos_)) fail_peek("invalid number");
    while (is_digit(pos_)) ++pos_;
  }
  const std::string_view literal = s_.substr(start, pos_ - start);

  Number n;
  if (integral) {
    const std::string_view digits =
        s_.substr(start + (negative ? 1 : 0), int_end - start - (negative ? 1 : 0));
    uint64_t magnitude = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // Fails for integers from 2^64 up. 18446744073709551616 thus falls through to the float
    // branch, where an integer field rejects it as a floating point value.
    if (r.ec == std::errc()) {
      if (!negative) {
        n.kind = Number::Kind::Unsigned;
        n.u = magnitude;
        return n;
      }
      // An integer field sees a plain 0, while read_f32 uses the flag to restore the sign that an
      // integer cannot carry.
      if (magnitude == 0) {
        n.kind = Number::Kind::Unsigned;
        n.negative_zero = true;
        return n;
      }
      // The limit is 2^63, one more than the largest int64_t, so that the smallest int64_t is
      // accepted. The negation is done on the unsigned value, where it wraps without overflow: 0 -
      // 2^63 is 2^63 again, and the cast turns it into -2^63.
      if (magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
        n.kind = Number::Kind::Negative;
        n.i = static_cast<int64_t>(0 - magnitude);
        return n;
      }
    }
    // Too many digits for a 64-bit integer: the literal stands for a float.
  }
  n.kind = Number::Kind::Float;
  const auto r = std::from_chars(literal.data(), literal.data() + literal.size(), n.f);
  // from_chars gives the same error for values too large and too small, so the exponent in the
  // literal decides which it was: "1e-400" becomes zero and "1e400" fails.
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as a (signed) zero; overflow has no value to read.
    const size_t e_at = literal.find_first_of("eE");
    int exp10 = 0;
    if (e_at != std::string_view::npos) {
      const char* p = literal.data() + e_at + 1;
      if (*p == '+') ++p;
      // An exponent that does not fit an int is replaced by the extreme of the same sign, as only
      // the sign matters below.
      if (std::from_chars(p, literal.data() + literal.size(), exp10).ec != std::errc()) {
        exp10 = (*p == '-') ? std::numeric_limits<int>::min() : std::numeric_limits<int>::max();
      }
    }
    if (exp10 < 0) {
      n.f = negative ? -0.0 : 0.0;
    } else {
      fail("number out of range");
    }
  } else if (r.ec != std::errc()) {
    fail("invalid number");
  }
  return n;
}

// on_key runs right behind the key, in front of the colon, so the callback calls expect_colon
// itself before reading the value. That lets read_record report a duplicate key before it looks
// any further. Repeated keys are passed on as they come; what they mean is the callback's
// decision.
template <typename F>
void Decoder::parse_object_members(F&& on_key) {
  DepthGuard guard(*this);
  ++pos_;  // '{'
  int c = peek();
  if (c == '}') {
    ++pos_;
    return;
  }
  for (;;) {
    if (c == -1) fail_peek("EOF while parsing an object");
    if (c != '"') fail_peek("key must be a string");
    std::string key = parse_string();
    on_key(std::move(key));
    c = peek();
    if (c == ',') {
      ++pos_;
      // c is carried into the next round, so an end of text after the comma is caught by the test
      // at the top of the loop.
      c = peek();
      if (c == '}') fail_peek("trailing comma");
      continue;
    }
    if (c == '}') {
      ++pos_;
      return;
    }
    if (c == -1) fail_peek("EOF while parsing an object");
    fail_peek("expected `,` or `}`");
  }
}

// The callback gets a zero-based index and is not called for an empty array. Callers that need the
// length keep index + 1 from the last call, starting from 0.
template <typename F>
void Decoder::parse_array_elements(F&& on_element) {
  DepthGuard guard(*this);
  ++pos_;  // '['
  int c = peek();
  if (c == ']') {
    ++pos_;
    return;
  }
  for (size_t index = 0;; ++index) {
    if (c == -1) fail_peek("EOF while parsing a list");
    on_element(index);
    c = peek();
    if (c == ',') {
      ++pos_;
      c = peek();
      if (c == ']') fail_peek("trailing comma");
      continue;
    }
    if (c == ']') {
      ++pos_;
      return;
    }
    if (c == -1) fail_peek("EOF while parsing a list");
    fail_peek("expected `,` or `]`");
  }
}

// Discards a value but still parses it in full, so a malformed unknown member fails the document.
// The recursion passes through the two parse functions above, whose DepthGuard bounds it.
void Decoder::skip_value() {
  const int c = peek();
  switch (c) {
    case '{':
      parse_object_members([&](std::string) {
        expect_colon();
        skip_value();
      });
      return;
    case '[': parse_array_elements([&](size_t) { skip_value(); }); return;
    case '"': parse_string(); return;
    case 't': expect_literal("true"); return;
    case 'f': expect_literal("false"); return;
    case 'n': expect_literal("null"); return;
    case -1: fail_peek("EOF while parsing a value");
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        parse_number();
        return;
      }
      fail_peek("expected value");
  }
}

std::string Decoder::describe_found() {
  const int c = peek();
  if (c == -1) fail_peek("EOF while parsing a value");
  if (!at_value_start(c)) fail_peek("expected value");
  switch (c) {
    // Only the bracket is consumed. The caller is about to fail, and the contents do not matter
    // for the message.
    case '{': ++pos_; return "map";
    case '[': ++pos_; return "sequence";
    case '"': {
      std::string text;
      append_quoted(text, parse_string());
      return "string " + text;
    }
    case 't': expect_literal("true"); return "boolean `true`";
    case 'f': expect_literal("false"); return "boolean `false`";
    case 'n': expect_literal("null"); return "null";
    default: {
      const Number n = parse_number();
      switch (n.kind) {
        case Number::Kind::Unsigned: return fmt::format("integer `{}`", n.u);
        case Number::Kind::Negative: return fmt::format("integer `{}`", n.i);
        case Number::Kind::Float: {
          std::string text = "floating point `";
          append_f64(text, n.f);
          text.push_back('`');
          return text;
        }
      }
      return "number";
    }
  }
}

// Accepts only integer literals from 0 to max; "5.0" and "1e3" are refused even though their
// values are whole. `expected` is just the type name for messages: 70000 in a 16-bit field gives
// "invalid value: integer `70000`, expected u16". The literal -0 reads as 0.
uint64_t Decoder::read_unsigned(uint64_t max, std::string_view expected) {
  const int c = peek();
  // Tested before parse_number, which needs a number at the cursor. Any other value is named in
  // the message as what it is, such as a string or null.
  if (c != '-' && !(c >= '0' && c <= '9')) invalid_type(expected);
  const Number n = parse_number();
  switch (n.kind) {
    case Number::Kind::Unsigned:
      if (n.u > max) fail(fmt::format("invalid value: integer `{}`, expected {}", n.u, expected));
      return n.u;
    case Number::Kind::Negative:
      fail(fmt::format("invalid value: integer `{}`, expected {}", n.i, expected));
    case Number::Kind::Float: {
      std::string text;
      append_f64(text, n.f);
      fail(fmt::format("invalid type: floating point `{}`, expected {}", text, expected));
    }
  }
  return 0;
}

int64_t Decoder::read_i64() {
  const int c = peek();
  if (c != '-' && !(c >= '0' && c <= '9')) invalid_type("i64");
  const Number n = parse_number();
  switch (n.kind) {
    case Number::Kind::Unsigned:
      // Literals without a minus sign arrive as uint64_t, so their upper half has to be refused
      // before the cast. Negative ones were already limited to int64_t by parse_number.
      if (n.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        fail(fmt::format("invalid value: integer `{}`, expected i64", n.u));
      }
      return static_cast<int64_t>(n.u);
    case Number::Kind::Negative: return n.i;
    case Number::Kind::Float: {
      std::string text;
      append_f64(text, n.f);
      fail(fmt::format("invalid type: floating point `{}`, expected i64", text));
    }
  }
  return 0;
}

float double_to_f32(double d) {
  // Rounding to nearest: anything at or beyond the midpoint between the largest float and 2^128
  // becomes infinity. Converting such a double directly would be undefined behaviour.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  if (std::fabs(d) >= kOverflow) {
    return std::signbit(d) ? -std::numeric_limits<float>::infinity()
                           : std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(d);
}

float Decoder::read_f32() {
  const int c = peek();
  if (c != '-' && !(c >= '0' && c <= '9')) invalid_type("f32");
  const Number n = parse_number();
  switch (n.kind) {
    // Integer literals are valid floats as well: 3 reads as 3.0f, and -0 as negative zero.
    case Number::Kind::Unsigned: return n.negative_zero ? -0.0f : static_cast<float>(n.u);
    case Number::Kind::Negative: return static_cast<float>(n.i);
    case Number::Kind::Float: return double_to_f32(n.f);
  }
  return 0.0f;
}

std::string Decoder::read_text() {
  if (peek() != '"') invalid_type("a string");
  return parse_string();
}

// Called once the name has been consumed, so the position is its closing quote. Two names are
// joined with "or", and longer lists are introduced by "one of".
void Decoder::unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string expected;
  if (names.size() == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) expected += ", ";
      fmt::format_to(std::back_inserter(expected), "`{}`", names[i]);
    }
  }
  fail(fmt::format("unknown variant `{}`, expected {}", name, expected));
}

// Returns the position of the variant in `names`; the comparison is exact, including case. Accepts
// "Ready" as well as {"Ready": null}, though the encoder writes only the plain string.
size_t Decoder::read_unit_variant(std::string_view enum_name,
                                  std::span<const std::string_view> names) {
  auto lookup = [&](const std::string& name) -> size_t {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    unknown_variant(name, names);
  };
  const int c = peek();
  if (c == '"') return lookup(parse_string());
  if (c != '{') invalid_type(fmt::format("enum {}", enum_name));
  // {"Name": null}: the externally tagged form of a unit variant.
  DepthGuard guard(*this);
  // The object is walked by hand because it must hold exactly one member: an empty one fails for
  // want of a name, and a comma after the null fails with "expected `}`".
  ++pos_;
  const int k = peek();
  if (k == -1) fail_peek("EOF while parsing an object");
  if (k != '"') fail_peek(fmt::format("expected a variant name of enum {}", enum_name));
  const size_t index = lookup(parse_string());
  expect_colon();
  if (peek() != 'n') invalid_type("unit variant");
  expect_literal("null");
  const int close = peek();
  if (close == -1) fail_peek("EOF while parsing an object");
  if (close != '}') fail_peek("expected `}`");
  ++pos_;
  return index;
}

template <typename T>
void Decoder::read_record(std::string_view type_name, std::span<const Field<T>> fields, T& record) {
  const size_t field_count = fields.size();
  const auto on_field = [&](size_t index) { fields[index].read(*this, record); };
  const int c = peek();
  if (c == '{') {
    // Indexed by position in the field table, so no table passed here may have more than 32
    // entries.
    std::bitset<32> seen;
    parse_object_members([&](std::string key) {
      size_t index = field_count;
      for (size_t i = 0; i < field_count; ++i) {
        if (fields[i].name == key) {
          index = i;
          break;
        }
      }
      // Only keys found in the table are tracked; an unknown key may be repeated and is skipped
      // each time. Without this test a second value would silently replace the first.
      if (index < field_count && seen[index]) fail(fmt::format("duplicate field `{}`", key));
      expect_colon();
      if (index == field_count) {
        skip_value();
        return;
      }
      seen[index] = true;
      on_field(index);
    });
    // In the object form only Required fields are missed. The others keep what the record held
    // before the read.
    for (size_t i = 0; i < field_count; ++i) {
      if (!seen[i] && fields[i].presence == Presence::Required) {
        fail(fmt::format("missing field `{}`", fields[i].name));
      }
    }
    return;
  }
  if (c == '[') {
    const std::string expected = fmt::format("{} with {} elements", type_name, field_count);
    size_t count = 0;
    parse_array_elements([&](size_t index) {
      // Surplus elements are parsed and dropped instead of failing on the first, so that the
      // message can give the full length.
      if (index < field_count) {
        on_field(index);
      } else {
        skip_value();
      }
      count = index + 1;
    });
    if (count > field_count) fail(fmt::format("invalid length {}, expected {}", count, expected));
    // Elements can be left out only at the end, and only when all the fields they stand for are
    // Default. A segment has five fields, the last two Default: [1, 2, 3] is accepted, while [1,
    // 2] fails with "invalid length 2, expected struct SegmentInfo with 5 elements". An Optional
    // field has to be present here, if only as null.
    for (size_t i = count; i < field_count; ++i) {
      if (fields[i].presence != Presence::Default) {
        fail(fmt::format("invalid length {}, expected {}", count, expected));
      }
    }
    return;
  }
  invalid_type(type_name);
}

constexpr uint64_t kU16Max = std::numeric_limits<uint16_t>::max();
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// read_unit_variant returns an index into such a list and the field readers cast it straight to
// the enum, so the order of the names must follow the enumerators' values. Reordering a list would
// change the meaning of stored manifests without any error.
constexpr std::string_view kMetricNames[] = {"Cosine", "Euclidean", "DotProduct"};
constexpr std::string_view kFlushEpochStateNames[] = {"FrozenPendingFlush",
                                                      "PublishedPendingRetire"};
constexpr std::string_view kIndexKindNames[] = {"Equality", "Range"};
constexpr std::string_view kIndexStateNames[] = {"Building", "Ready", "Failed"};
constexpr std::string_view kIndexTargetNames[] = {"NodeProperty", "EdgeProperty"};

// The object form of a record: every field of its table, in order.
template <typename T, size_t N>
void encode_record(std::string& out, int level, const Field<T> (&fields)[N], const T& record) {
  Container obj(out, level, '{', '}');
  // The key is written while the arguments are evaluated, before write runs, so the value always
  // lands behind its own key. The level that key returns is where a nested value places its
  // closing bracket.
  for (const Field<T>& f : fields) f.write(out, obj.key(f.name), record);
}

void append_text(std::string& out, std::string_view v) { append_json_string(out, v); }
void append_optional_text(std::string& out, const std::optional<std::string>& v) {
  append_optional(out, v, [&](const std::string& text) { append_json_string(out, text); });
}

// Splits a pointer to member into the class and the member's type, so that unsigned_field can be
// given the pointer alone. The primary template has no definition, which makes other arguments a
// compile error.
template <typename M>
struct MemberOf;
template <typename C, typename V>
struct MemberOf<V C::*> {
  using Class = C;
  using Value = V;
};

// A field holding an unsigned integer member, read back within the member's range.
template <auto Member>
constexpr auto unsigned_field(std::string_view name, Presence presence) {
  using T = typename MemberOf<decltype(Member)>::Class;
  using V = typename MemberOf<decltype(Member)>::Value;
  // One-byte types are kept out because the width name below knows only two, four and eight bytes
  // and would call them "u64". The cast in the reader loses nothing, as read_unsigned has already
  // limited the value to V's range.
  static_assert(std::is_unsigned_v<V> && sizeof(V) >= 2);
  constexpr std::string_view kWidth = sizeof(V) == 2 ? "u16" : sizeof(V) == 4 ? "u32" : "u64";
  return Field<T>{
      name, presence, [](std::string& out, int, const T& r) { append_uint(out, r.*Member); },
      [](Decoder& d, T& r) {
        r.*Member = static_cast<V>(d.read_unsigned(std::numeric_limits<V>::max(), kWidth));
      }};
}

// --- the field tables ---

constexpr Field<HnswConfig> kHnswFields[] = {
    unsigned_field<&HnswConfig::m>("m", Presence::Required),
    unsigned_field<&HnswConfig::ef_construction>("ef_construction", Presence::Required),
};

constexpr Field<DenseVectorConfig> kDenseVectorFields[] = {
    unsigned_field<&DenseVectorConfig::dimension>("dimension", Presence::Required),
    {"metric", Presence::Required,
     [](std::string& out, int, const DenseVectorConfig& c) {
       append_text(out, dense_vector_metric_name(c.metric));
     },
     [](Decoder& d, DenseVectorConfig& c) {
       c.metric = static_cast<DenseVectorMetric>(d.read_unit_variant("DenseVectorMetric", kMetricNames));
     }},
    // Left out, it keeps the defaults m 16 and ef_construction 200.
    {"hnsw", Presence::Default,
     [](std::string& out, int level, const DenseVectorConfig& c) {
       encode_record(out, level, kHnswFields, c.hnsw);
     },
     [](Decoder& d, DenseVectorConfig& c) { c.hnsw = d.read_hnsw(); }},
};

// The last two fields may be absent, so segments stored without them still decode and keep the
// defaults of SegmentInfo.
constexpr Field<SegmentInfo> kSegmentFields[] = {
    unsigned_field<&SegmentInfo::id>("id", Presence::Required),
    unsigned_field<&SegmentInfo::node_count>("node_count", Presence::Required),
    unsigned_field<&SegmentInfo::edge_count>("edge_count", Presence::Required),
    unsigned_field<&SegmentInfo::segment_format_version>(
        "segment_format_version", Presence::Default),
    {"segment_data_id", Presence::Default,
     [](std::string& out, int level, const SegmentInfo& s) {
       // One byte per line, as decimal numbers. The Container closes the array when the lambda
       // returns.
       Container arr(out, level, '[', ']');
       for (uint8_t b : s.segment_data_id) {
         arr.element();
         append_uint(out, b);
       }
     },
     [](Decoder& d, SegmentInfo& s) { s.segment_data_id = d.read_segment_data_id(); }},
};

constexpr Field<PrunePolicy> kPrunePolicyFields[] = {
    {"max_age_ms", Presence::Optional,
     [](std::string& out, int, const PrunePolicy& p) {
       append_optional(out, p.max_age_ms,
                       [&](int64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); });
     },
     [](Decoder& d, PrunePolicy& p) {
       // The null test comes first because it consumes the literal; the number is read only when
       // there was none. Absent and null therefore both mean no limit value is stored.
       p.max_age_ms = d.read_null_if_present() ? std::nullopt : std::optional(d.read_i64());
     }},
    // A non-finite weight has no number form: it is written as null.
    {"max_weight", Presence::Optional,
     [](std::string& out, int, const PrunePolicy& p) {
       if (p.max_weight && std::isfinite(*p.max_weight)) {
         append_manifest_f32(out, *p.max_weight);
       } else {
         out += "null";
       }
     },
     [](Decoder& d, PrunePolicy& p) {
       p.max_weight = d.read_null_if_present() ? std::nullopt : std::optional(d.read_f32());
     }},
    {"label", Presence::Optional,
     [](std::string& out, int, const PrunePolicy& p) { append_optional_text(out, p.label); },
     [](Decoder& d, PrunePolicy& p) {
       p.label = d.read_null_if_present() ? std::nullopt : std::optional(d.read_text());
     }},
};

constexpr Field<FlushEpochMeta> kFlushEpochFields[] = {
    unsigned_field<&FlushEpochMeta::epoch_id>("epoch_id", Presence::Required),
    unsigned_field<&FlushEpochMeta::wal_generation_id>("wal_generation_id", Presence::Required),
    {"state", Presence::Required,
     [](std::string& out, int, const FlushEpochMeta& e) {
       append_text(out, flush_epoch_state_name(e.state));
     },
     [](Decoder& d, FlushEpochMeta& e) {
       e.state = static_cast<FlushEpochState>(
           d.read_unit_variant("FlushEpochState", kFlushEpochStateNames));
     }},
    {"segment_id", Presence::Optional,
     [](std::string& out, int, const FlushEpochMeta& e) {
       append_optional(out, e.segment_id, [&](uint64_t v) { append_uint(out, v); });
     },
     [](Decoder& d, FlushEpochMeta& e) {
       // An epoch without a segment is written as null. In the object form the key may also be
       // missing; in the positional form the null is required.
       e.segment_id =
           d.read_null_if_present() ? std::nullopt : std::optional(d.read_unsigned(kU64Max, "u64"));
     }},
};

// The fields inside either variant of the target.
constexpr Field<SecondaryIndexTarget> kIndexTargetFields[] = {
    unsigned_field<&SecondaryIndexTarget::label_id>("label_id", Presence::Required),
    {"prop_key", Presence::Required,
     [](std::string& out, int, const SecondaryIndexTarget& t) { append_text(out, t.prop_key); },
     [](Decoder& d, SecondaryIndexTarget& t) { t.prop_key = d.read_text(); }},
};

constexpr Field<SecondaryIndexManifestEntry> kIndexEntryFields[] = {
    unsigned_field<&SecondaryIndexManifestEntry::index_id>("index_id", Presence::Required),
    // An externally tagged variant: {"NodeProperty": {...}} or {"EdgeProperty": {...}}.
    {"target", Presence::Required,
     [](std::string& out, int level, const SecondaryIndexManifestEntry& e) {
       // Two nested objects: the outer one has the variant name as its only key, the inner one
       // holds the fields. In a full manifest the outer object is at level 3 and the inner at
       // level 4, which puts the fields ten spaces in.
       Container target(out, level, '{', '}');
       const int inner = target.key(secondary_index_target_variant_name(e.target.entity));
       encode_record(out, inner, kIndexTargetFields, e.target);
     },
     [](Decoder& d, SecondaryIndexManifestEntry& e) { e.target = d.read_index_target(); }},
    {"kind", Presence::Required,
     [](std::string& out, int, const SecondaryIndexManifestEntry& e) {
       append_text(out, secondary_index_kind_name(e.kind));
     },
     [](Decoder& d, SecondaryIndexManifestEntry& e) {
       e.kind = static_cast<SecondaryIndexKind>(d.read_unit_variant("SecondaryIndexKind", kIndexKindNames));
     }},
    {"state", Presence::Required,
     [](std::string& out, int, const SecondaryIndexManifestEntry& e) {
       append_text(out, secondary_index_state_name(e.state));
     },
     [](Decoder& d, SecondaryIndexManifestEntry& e) {
       e.state = static_cast<SecondaryIndexState>(
           d.read_unit_variant("SecondaryIndexState", kIndexStateNames));
     }},
    {"last_error", Presence::Default,
     [](std::string& out, int, const SecondaryIndexManifestEntry& e) {
       append_optional_text(out, e.last_error);
     },
     [](Decoder& d, SecondaryIndexManifestEntry& e) {
       e.last_error = d.read_null_if_present() ? std::nullopt : std::optional(d.read_text());
     }},
};

// The order here is both the order of output and the order of positional elements, so a field
// inserted in the middle shifts the meaning of those after it. A new field that stored manifests
// lack must be Default, or they stop decoding. Since next_edge_id is Required, a positional
// manifest needs at least nine elements; the Default fields ahead of it can be omitted only in the
// object form.
constexpr Field<ManifestState> kManifestFields[] = {
    unsigned_field<&ManifestState::version>("version", Presence::Required),
    unsigned_field<&ManifestState::label_token_schema_version>(
        "label_token_schema_version", Presence::Default),
    {"node_label_tokens", Presence::Default,
     [](std::string& out, int level, const ManifestState& m) {
       encode_token_table(out, level, m.node_label_tokens);
     },
     [](Decoder& d, ManifestState& m) { m.node_label_tokens = d.read_token_table(); }},
    {"edge_label_tokens", Presence::Default,
     [](std::string& out, int level, const ManifestState& m) {
       encode_token_table(out, level, m.edge_label_tokens);
     },
     [](Decoder& d, ManifestState& m) { m.edge_label_tokens = d.read_token_table(); }},
    unsigned_field<&ManifestState::next_node_label_id>("next_node_label_id", Presence::Default),
    unsigned_field<&ManifestState::next_edge_label_id>("next_edge_label_id", Presence::Default),
    {"segments", Presence::Required,
     [](std::string& out, int level, const ManifestState& m) {
       Container arr(out, level, '[', ']');
       // arr.element() runs as an argument, so the comma, line break and indent are written before
       // encode_record opens the segment's brace.
       for (const SegmentInfo& s : m.segments) encode_record(out, arr.element(), kSegmentFields, s);
     },
     [](Decoder& d, ManifestState& m) {
       // The list is replaced, not extended, whatever the record held before.
       m.segments.clear();
       d.read_sequence([&] { m.segments.push_back(d.read_segment()); });
     }},
    unsigned_field<&ManifestState::next_node_id>("next_node_id", Presence::Required),
    unsigned_field<&ManifestState::next_edge_id>("next_edge_id", Presence::Required),
    {"dense_vector", Presence::Default,
     [](std::string& out, int level, const ManifestState& m) {
       // An absent configuration is written as null, and the reader takes both null and a missing
       // key.
       if (m.dense_vector) {
         encode_record(out, level, kDenseVectorFields, *m.dense_vector);
       } else {
         out += "null";
       }
     },
     [](Decoder& d, ManifestState& m) {
       m.dense_vector = d.read_null_if_present() ? std::nullopt : std::optional(d.read_dense_vector());
     }},
    {"prune_policies", Presence::Default,
     [](std::string& out, int level, const ManifestState& m) {
       Container policies(out, level, '{', '}');
       for (const auto& [name, policy] : m.prune_policies) {
         encode_record(out, policies.key(name), kPrunePolicyFields, policy);
       }
     },
     [](Decoder& d, ManifestState& m) {
       m.prune_policies.clear();
       d.read_map([&](std::string key) {
         d.expect_colon();
         PrunePolicy p = d.read_prune_policy();
         // The policy is complete before it is stored, and a repeated name keeps the last one.
         // Duplicate keys are an error only for record fields, not for maps keyed by free names.
         m.prune_policies.insert_or_assign(std::move(key), std::move(p));
       });
     }},
    unsigned_field<&ManifestState::next_engine_seq>("next_engine_seq", Presence::Default),
    unsigned_field<&ManifestState::next_wal_generation_id>(
        "next_wal_generation_id", Presence::Default),
    unsigned_field<&ManifestState::active_wal_generation_id>(
        "active_wal_generation_id", Presence::Default),
    {"pending_flush_epochs", Presence::Default,
     [](std::string& out, int level, const ManifestState& m) {
       Container arr(out, level, '[', ']');
       for (const FlushEpochMeta& e : m.pending_flush_epochs) {
         encode_record(out, arr.element(), kFlushEpochFields, e);
       }
     },
     [](Decoder& d, ManifestState& m) {
       m.pending_flush_epochs.clear();
       d.read_sequence([&] { m.pending_flush_epochs.push_back(d.read_flush_epoch()); });
     }},
    {"secondary_indexes", Presence::Default,
     [](std::string& out, int level, const ManifestState& m) {
       Container arr(out, level, '[', ']');
       for (const auto& e : m.secondary_indexes) encode_record(out, arr.element(), kIndexEntryFields, e);
     },
     [](Decoder& d, ManifestState& m) {
       m.secondary_indexes.clear();
       d.read_sequence([&] { m.secondary_indexes.push_back(d.read_index_entry()); });
     }},
    unsigned_field<&ManifestState::next_secondary_index_id>(
        "next_secondary_index_id", Presence::Default),
};
// The reader marks the fields it has seen in a 32-bit set.
static_assert(std::size(kManifestFields) <= 32);

// --- record readers ---

template <typename T, size_t N>
T read_table_record(Decoder& d, std::string_view type_name, const Field<T> (&fields)[N]) {
  // Starts from the record type's own defaults, which is where the value of a field left out of
  // the text comes from.
  T record;
  // T is spelled out because it cannot be deduced through the conversion from an array to a span.
  d.read_record<T>(type_name, fields, record);
  return record;
}

LabelTokenTable Decoder::read_token_table() {

  LabelTokenTable table;
  read_map([&](std::string key) {
    expect_colon();
    const auto id = static_cast<uint32_t>(read_unsigned(kU32Max, "u32"));
    // A name that occurs twice keeps its last id. Nothing here compares ids between names or with
    // the next free id; only the 32-bit range is enforced.
    table.insert_or_assign(std::move(key), id);
  });
  return table;
}

// The whole field may be missing from a segment, but when present it must hold exactly 32 numbers
// from 0 to 255. Further elements are skipped and counted, so 33 of them give "invalid length 33,
// expected an array of length 32".
std::array<uint8_t, 32> Decoder::read_segment_data_id() {
  constexpr std::string_view kExpected = "an array of length 32";
  std::array<uint8_t, 32> bytes{};
  if (peek() != '[') invalid_type(kExpected);
  size_t count = 0;
  parse_array_elements([&](size_t index) {
    if (index < bytes.size()) {
      bytes[index] = static_cast<uint8_t>(read_unsigned(255, "u8"));
    } else {
      skip_value();
    }
    count = index + 1;
  });
  if (count != bytes.size()) fail(fmt::format("invalid length {}, expected {}", count, kExpected));
  return bytes;
}

SegmentInfo Decoder::read_segment() {
  return read_table_record(*this, "struct SegmentInfo", kSegmentFields);
}

HnswConfig Decoder::read_hnsw() { return read_table_record(*this, "struct HnswConfig", kHnswFields); }

DenseVectorConfig Decoder::read_dense_vector() {
  return read_table_record(*this, "struct DenseVectorConfig", kDenseVectorFields);
}

PrunePolicy Decoder::read_prune_policy() {
  return read_table_record(*this, "struct PrunePolicy", kPrunePolicyFields);
}

FlushEpochMeta Decoder::read_flush_epoch() {
  return read_table_record(*this, "struct FlushEpochMeta", kFlushEpochFields);
}

SecondaryIndexTarget Decoder::read_index_target() {
  constexpr std::string_view kEnum = "enum SecondaryIndexTarget";
  if (peek() != '{') invalid_type(kEnum);
  // The braces are consumed by hand here, outside parse_object_members, so this level has to be
  // counted explicitly.
  DepthGuard guard(*this);
  ++pos_;
  const int k = peek();
  if (k == -1) fail_peek("EOF while parsing an object");
  if (k != '"') fail_peek("expected a variant name of enum SecondaryIndexTarget");
  // The name must be known before the contents are read: it sets the entity and chooses the type
  // name used in messages about the fields.
  const std::string name = parse_string();
  SecondaryIndexTarget target;
  if (name == kIndexTargetNames[0]) {
    target.entity = SecondaryIndexTarget::Entity::NodeProperty;
  } else if (name == kIndexTargetNames[1]) {
    target.entity = SecondaryIndexTarget::Entity::EdgeProperty;
  } else {
    unknown_variant(name, kIndexTargetNames);
  }
  expect_colon();
  const std::string_view type_name = target.entity == SecondaryIndexTarget::Entity::NodeProperty
                                         ? "struct variant SecondaryIndexTarget::NodeProperty"
                                         : "struct variant SecondaryIndexTarget::EdgeProperty";
  // Fills the label and property key of the same object whose entity was set above; the field
  // table has no entry for the entity, so it is left alone.
  read_record<SecondaryIndexTarget>(type_name, kIndexTargetFields, target);
  const int close = peek();
  if (close == -1) fail_peek("EOF while parsing an object");
  // Exactly one variant is allowed, so a comma here is an error just like any other byte.
  if (close != '}') fail_peek("expected `}`");
  ++pos_;
  return target;
}

SecondaryIndexManifestEntry Decoder::read_index_entry() {
  return read_table_record(*this, "struct SecondaryIndexManifestEntry", kIndexEntryFields);
}

ManifestState Decoder::read_manifest() {
  return read_table_record(*this, "struct ManifestState", kManifestFields);
}

ManifestState Decoder::decode_document() {
  ManifestState m = read_manifest();
  // peek skips blanks first, so a final line break is accepted, while a second value after the
  // manifest is not.
  if (peek() != -1) fail_peek("trailing characters");
  return m;
}

}  // namespace

namespace {

void encode_manifest(std::string& out, const ManifestState& m) {
  encode_record(out, 0, kManifestFields, m);
}

}  // namespace

// The result ends with the closing brace, without a line break after it. Fields holding nothing
// are written too, as null, {} or [], so the set of top-level keys is the same for all manifests.
std::string encode_manifest_json(const ManifestState& m) {
  std::string out;
  out.reserve(1024);
  encode_manifest(out, m);
  return out;
}

std::expected<ManifestState, ManifestDecodeError> decode_manifest_json(std::string_view text) {
  try {
    return Decoder(text).decode_document();
  } catch (DecodeFailure& failure) {
    return std::unexpected(ManifestDecodeError{std::move(failure.message)});
  }
}

}  // namespace quarvelle
