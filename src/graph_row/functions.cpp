/*
 * Evaluates the built-in scalar and element functions of graph-row expressions, and reads the
 * fields of nodes, edges and paths. Scalar calls go through eval_scalar_function on already
 * evaluated arguments. Element calls take either an evaluated value, whose path members are moved
 * out, or a row slot, whose path members are copied. Slot reads pass through the lookup functions,
 * which tell a null slot, answered as null, from an unbound one, which fails. A field that was not
 * loaded raises an error naming the field and the context rather than reading as null. No function
 * here changes the row.
 */
#include "graph_row/functions.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include "core/utf8.h"
#include "graph_row/exact_number.h"
#include "graph_row/row_errors.h"

namespace quarvelle {

namespace {

// Does not return, and callers rely on that: several switches end in this call with no value
// returned after it.
[[noreturn]] void fail_expects(GraphRowFunction f, std::string_view what) {
  fail(fmt::format("graph row function {} expects {}", graph_row_function_name(f), what));
}

// Walks a value recursively and refuses non-finite floats, graph elements and excessive nesting
// wherever they sit, so one node inside a list inside a map fails the whole value.
void check_value(GraphRowFunction f, const GraphExprValue& v, unsigned depth) {
  // Tested before looking at the kind, so the recursion itself stops once the limit is passed. The
  // outermost value has depth 0 and its direct members depth 1.
  if (depth > kMaxGraphValueNesting) throw_value_too_deep();
  switch (v.kind()) {
    case ExprKind::Float:
      if (!exact_number::is_finite(v.as_float())) fail_finite("graph row scalar function result");
      return;
    case ExprKind::List:
      for (const auto& e : v.as_list()) check_value(f, e, depth + 1);
      return;
    case ExprKind::Map:
      for (const auto& [k, e] : v.as_map()) check_value(f, e, depth + 1);
      return;
    case ExprKind::Node:
    case ExprKind::Edge:
    case ExprKind::Path: fail_expects(f, "scalar, list, map, or null input");
    default: return;
  }
}

// Shortest round-trip digits written positionally: 2 for 2.0, 0.00000015, a 1 and 21 zeros.
std::string float_to_plain_text(double d) {
  // Expects a finite number, which the to_string branch checks first: the text of an infinity or
  // NaN does not have the mantissa and exponent form taken apart below. 64 bytes are ample, as the
  // shortest scientific form of a double takes at most 24.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (!s.empty() && s[0] == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  // The scientific form is split into bare digits and an exponent: 1234.5 arrives as 1.2345e+03
  // and becomes digits 12345 with exponent 3.
  const size_t e_pos = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  const int exp = std::atoi(std::string(s.substr(e_pos + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // The sign has already been written, so negative zero comes out as -0.
  if (digits == "0") {
    out += '0';
    return out;
  }
  // For 1234.5 this is 4, and with five digits the last branch puts the point after the fourth. It
  // can be zero or negative for numbers below 1.
  const long point = static_cast<long>(exp) + 1;  // digits before the decimal point
  const long n = static_cast<long>(digits.size());
  // No fractional digits remain, so zeros fill up to the point. 1e21 has one digit and point 22,
  // which appends 21 zeros. A whole float therefore prints without a point, in a form to_integer
  // reads back when it is in range.
  if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else if (point <= 0) {
    // 1.5e-7 has digits 15 and point -6, so six zeros go between the decimal point and the digits.
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

// Accepts one optional sign followed by decimal digits to the end of the text. White space, a
// decimal point or an exponent is refused, so "2.0" fails here although the float 2.0 converts.
GraphExprValue to_integer_of_string(const std::string& s) {
  auto bad = [] { fail("graph row function to_integer expects a base-10 integer string"); };
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  // Refuses both the empty text and a lone sign, which the digit loop would otherwise turn into 0.
  if (i == s.size()) bad();
  uint64_t mag = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') bad();
    // The magnitude is gathered unsigned with both steps checked, so a text too long for 64 bits
    // fails instead of wrapping into a wrong number.
    if (__builtin_mul_overflow(mag, uint64_t{10}, &mag) ||
        __builtin_add_overflow(mag, static_cast<uint64_t>(c - '0'), &mag)) {
      bad();
    }
  }
  // 2^63 is the magnitude of the smallest int64_t, one more than the largest positive value, hence
  // the two different limits below.
  constexpr uint64_t kMinMag = uint64_t{1} << 63;
  if (negative) {
    if (mag > kMinMag) bad();
    // The subtraction is done unsigned because negating the signed value would overflow for the
    // minimum: a magnitude of 2^63 wraps to 2^63 and converts to -9223372036854775808.
    return GraphExprValue::integer(static_cast<int64_t>(uint64_t{0} - mag));
  }
  if (mag >= kMinMag) bad();
  return GraphExprValue::integer(static_cast<int64_t>(mag));
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Folds only the ASCII letters of the first argument, so the second must be given in lower case.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// Checks the grammar by hand before converting: optional sign, digits with at most one point,
// optional exponent. "5.", ".5" and "1e-3" pass, while "0x10", "1e" and " 1" do not.
GraphExprValue to_float_of_string(const std::string& s) {
  auto bad = [] { fail("graph row function to_float expects a finite float string"); };
  std::string_view body = s;
  bool negative = false;
  // The sign is taken off here because from_chars does not accept a leading plus. It is applied
  // again at the end, so "-0" yields negative zero.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // These spellings get the non-finite error instead of the bad-format one. The sign is already
  // gone, so "-Infinity" is caught as well.
  if (equals_ignore_case(body, "inf") || equals_ignore_case(body, "infinity") ||
      equals_ignore_case(body, "nan")) {
    fail_finite("to_float string result");
  }
  size_t i = 0;
  size_t digits = 0;
  bool point = false;
  for (; i < body.size(); ++i) {
    if (is_ascii_digit(body[i])) {
      ++digits;
    } else if (body[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  // At least one digit must stand before or after the point, which refuses the empty text, a lone
  // sign, "." and "e5".
  if (digits == 0) bad();
  if (i < body.size()) {
    if (body[i] != 'e' && body[i] != 'E') bad();
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    for (; i < body.size() && is_ascii_digit(body[i]); ++i) ++exp_digits;
    // An exponent needs digits and must end the text, so "1e+" and "1e5x" both fail.
    if (exp_digits == 0 || i != body.size()) bad();
  }
  double value = 0.0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), value,
                             std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: strtod tells them apart (infinity or a tiny value). The text is
    // already known to be plain decimal, so no locale-dependent form can reach it.
    value = std::strtod(std::string(body).c_str(), nullptr);
  } else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
    bad();
  }
  // "1e400" becomes infinity and fails here, while "1e-400" underflows to zero and is accepted.
  if (!exact_number::is_finite(value)) fail_finite("to_float string result");
  return GraphExprValue::floating(negative ? -value : value);
}

// The map is opened on first use and kept for the rest of the process. If opening throws, the
// static stays uninitialized and the next call tries again.
const UCaseMap* case_map() {
  static const UCaseMap* map = [] {
    UErrorCode err = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &err);
    if (U_FAILURE(err)) throw EngineError::invalid_operation("graph row case mapping is unavailable");
    return m;
  }();
  return map;
}

// Converts pure ASCII text byte by byte without ICU and hands the whole text to ICU as soon as one
// byte is 0x80 or above.
std::string change_case(const std::string& s, bool upper) {
  bool ascii = true;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::string out = s;
    for (char& c : out) {
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // Full mappings can grow a text (ß to SS, ΐ to three scalars): try a size, then the one asked.
  std::string out(s.size() * 2 + 16, '\0');
  // Two attempts suffice because on overflow ICU reports the length it needs. The error code is
  // reset on each pass, since ICU functions do nothing when entered with a failure already set.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n =
        upper ? ucasemap_utf8ToUpper(case_map(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                                     static_cast<int32_t>(s.size()), &err)
              : ucasemap_utf8ToLower(case_map(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                                     static_cast<int32_t>(s.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      // The extra byte leaves room for ICU's terminating NUL. The resize after success cuts the
      // text back to the reported length.
      out.assign(static_cast<size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(err)) fail("graph row case mapping failed");
    out.resize(static_cast<size_t>(n));
    return out;
  }
  fail("graph row case mapping failed");
}

// Strips Unicode white space from both ends, one decoded scalar at a time. Invalid UTF-8 stops the
// trimming on that side, and the bytes are kept as they are.
std::string trim_white_space(const std::string& s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const Utf8Scalar u = utf8_decode_at(s, begin);
    if (!u.valid || !u_isUWhiteSpace(static_cast<UChar32>(u.code_point))) break;
    begin += u.width;
  }
  size_t end = s.size();
  // The bound is begin rather than zero: when the text is all white space the first loop has
  // consumed everything, and this one does not run.
  while (end > begin) {
    const size_t start = utf8_last_scalar_start(std::string_view(s).substr(0, end));
    const Utf8Scalar u = utf8_decode_at(s, start);
    // The width test requires the scalar to end exactly at the current end. The decoder is given
    // the full text, so without the test a malformed tail could be measured against bytes that do
    // not belong to it.
    if (!u.valid || u.width != end - start || !u_isUWhiteSpace(static_cast<UChar32>(u.code_point))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// Counts the bytes that are not UTF-8 continuation bytes, without validating the text. "é" is the
// bytes C3 A9 and counts as one, and a combining mark counts separately from its base letter.
uint64_t count_chars(std::string_view s) {
  uint64_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Accepts an unsigned integer or a non-negative signed one. A float is refused even when it is
// whole, so 1.0 is not a valid position.
uint64_t substring_position(GraphRowFunction f, const GraphExprValue& v, std::string_view what) {
  if (v.kind() == ExprKind::UInt) return v.as_uint();
  if (v.kind() == ExprKind::Int && v.as_int() >= 0) return static_cast<uint64_t>(v.as_int());
  (void)f;
  fail(fmt::format("graph row function {} expects a non-negative integer", what));
}

// Positions are zero-based and count code points, not bytes. The caller has already checked that
// there are two or three arguments.
GraphExprValue substring(std::span<const GraphExprValue> args) {
  // Runs before the type checks, so a null in any position gives null even when another argument
  // has the wrong type.
  for (const auto& a : args) {
    if (a.is_null()) return {};
  }
  if (args[0].kind() != ExprKind::String) fail("graph row function substring expects a string value");
  const uint64_t start = substring_position(GraphRowFunction::Substring, args[1], "substring start");
  // Without a length the end is a position the walk does not reach, so the result runs to the end
  // of the text.
  uint64_t end = std::numeric_limits<uint64_t>::max();
  if (args.size() == 3) {
    const uint64_t length = substring_position(GraphRowFunction::Substring, args[2], "substring length");
    // A huge length means the rest of the text. Saturating keeps a wrapped sum from putting the
    // end before the start.
    if (__builtin_add_overflow(start, length, &end)) end = std::numeric_limits<uint64_t>::max();
  }
  const std::string& s = args[0].as_string();
  // Walk the characters once, marking the byte offsets of start and end.
  size_t byte_start = s.size();
  // Both offsets default to the end of the text, so a start past the last character gives an empty
  // string and a length running past it is cut off.
  size_t byte_end = s.size();
  uint64_t index = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Continuation bytes do not advance the index. For "héllo" with start 1 and length 3, the
    // start is byte 1 and index 4 is byte 5, so the four bytes of "éll" are returned.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (index == start) byte_start = i;
    if (index == end) {
      byte_end = i;
      break;
    }
    ++index;
  }
  if (byte_start >= byte_end) return GraphExprValue::string(std::string());
  return GraphExprValue::string(s.substr(byte_start, byte_end - byte_start));
}

// Halves move away from zero whatever the floating-point rounding mode: 2.5 gives 3 and -2.5 gives
// -3.
double round_half_away(double x) { return std::round(x); }

}  // namespace

// Returns the error instead of throwing it, so the caller has to throw the result.
EngineError missing_node_field_error(std::string_view context, std::string_view field) {
  return EngineError::invalid_operation(
      fmt::format("graph row node value for {} is missing loaded field '{}'", context, field));
}

EngineError missing_edge_field_error(std::string_view context, std::string_view field) {
  return EngineError::invalid_operation(
      fmt::format("graph row edge value for {} is missing loaded field '{}'", context, field));
}

// Applies the scalar result check to a value obtained elsewhere, counting nesting from depth 0.
void check_scalar_function_value(GraphRowFunction function, const GraphExprValue& value) {
  check_value(function, value, 0);
}

// Coalesce and Substring come first because their argument counts and null handling differ. The
// remaining functions share one rule: exactly one argument, and null in gives null out.
GraphExprValue eval_scalar_function(GraphRowFunction f, std::span<const GraphExprValue> args) {
  using F = GraphRowFunction;
  if (f == F::Coalesce) {
    if (args.empty()) fail_expects(f, "at least one argument");
    // Only the first non-null argument is checked and cloned; later ones are not looked at, so an
    // invalid value there does not fail the call. If all are null, the result is null.
    for (const auto& a : args) {
      if (a.is_null()) continue;
      check_value(f, a, 0);
      return clone_row_value(a);
    }
    return {};
  }
  if (f == F::Substring) {
    if (args.size() != 2 && args.size() != 3) fail_expects(f, "two or three arguments");
    return substring(args);
  }
  if (is_element_function(f)) fail_expects(f, "exactly one argument");  // not a scalar function
  if (args.size() != 1) fail_expects(f, "exactly one argument");
  const GraphExprValue& v = args[0];
  // Comes after the argument count check, so a wrong count fails even with null arguments. The
  // kind checks below do not have to consider null.
  if (v.is_null()) return {};
  const ExprKind k = v.kind();
  switch (f) {
    case F::ToString:
      switch (k) {
        case ExprKind::Bool: return GraphExprValue::string(v.as_bool() ? "true" : "false");
        case ExprKind::Int: return GraphExprValue::string(fmt::to_string(v.as_int()));
        case ExprKind::UInt: return GraphExprValue::string(fmt::to_string(v.as_uint()));
        case ExprKind::Float:
          if (!exact_number::is_finite(v.as_float())) fail_finite("to_string float input");
          return GraphExprValue::string(float_to_plain_text(v.as_float()));
        case ExprKind::String: return GraphExprValue::string(v.as_string());
        default:
          fail("graph row function to_string expects a scalar numeric, boolean, string, or null value");
      }
    case F::ToInteger:
      switch (k) {
        case ExprKind::Int: return v;
        case ExprKind::UInt:
          if (v.as_uint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            fail("graph row function to_integer cannot represent uint value as int");
          }
          return GraphExprValue::integer(static_cast<int64_t>(v.as_uint()));
        case ExprKind::Float: {
          const double d = v.as_float();
          if (!exact_number::is_finite(d)) fail_finite("to_integer float input");
          // The upper bound is exclusive because 2^63 is a double but the largest int64_t is not;
          // the lower bound, -2^63, is valid. Testing before the cast matters, since converting an
          // out-of-range double is undefined behaviour.
          if (std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
            fail("graph row function to_integer expects an integral float in i64 range");
          }
          return GraphExprValue::integer(static_cast<int64_t>(d));
        }
        case ExprKind::String: return to_integer_of_string(v.as_string());
        default: fail("graph row function to_integer expects numeric, string, or null input");
      }
    case F::ToFloat:
      switch (k) {
        case ExprKind::Int: {
          const int64_t x = v.as_int();
          // Negating in unsigned arithmetic gives 2^63 for the smallest int64_t, where signed
          // negation would overflow.
          const uint64_t mag = x < 0 ? uint64_t{0} - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
          // An integer is exact as a double when it fits 53 bits once its trailing zero bits are
          // dropped. 9007199254740993 is odd and above 2^53, so it fails; 9007199254740994 halves
          // to 4503599627370497 and passes. Zero is excluded because it would shift by 64, which
          // is undefined.
          if (mag != 0 && (mag >> std::countr_zero(mag)) >= (uint64_t{1} << 53)) {
            fail("to_float integer input cannot represent integer value exactly as float");
          }
          return GraphExprValue::floating(static_cast<double>(x));
        }
        case ExprKind::UInt: {
          const uint64_t x = v.as_uint();
          if (x != 0 && (x >> std::countr_zero(x)) >= (uint64_t{1} << 53)) {
            fail("to_float unsigned integer input cannot represent unsigned integer value exactly as float");
          }
          return GraphExprValue::floating(static_cast<double>(x));
        }
        case ExprKind::Float:
          if (!exact_number::is_finite(v.as_float())) fail_finite("to_float float input");
          return v;
        case ExprKind::String: return to_float_of_string(v.as_string());
        default: fail("graph row function to_float expects numeric, string, or null input");
      }
    case F::Abs:
      switch (k) {
        case ExprKind::Int:
          // The smallest int64_t has no positive counterpart, so the negation below would
          // overflow.
          if (v.as_int() == std::numeric_limits<int64_t>::min()) {
            fail("graph row integer absolute value overflowed");
          }
          return GraphExprValue::integer(v.as_int() < 0 ? -v.as_int() : v.as_int());
        case ExprKind::UInt: return v;
        case ExprKind::Float:
          if (!exact_number::is_finite(v.as_float())) fail_finite("graph row numeric expression");
          return GraphExprValue::floating(std::fabs(v.as_float()));
        default: fail_numeric();
      }
    // The kind of the number is kept: integers come back unchanged, and a float gives a float, so
    // floor of 2.7 is 2.0 and not the integer 2.
    case F::Floor:
    case F::Ceil:
    case F::Round:
      switch (k) {
        case ExprKind::Int:
        case ExprKind::UInt: return v;
        case ExprKind::Float: {
          const double d = v.as_float();
          if (!exact_number::is_finite(d)) fail_finite("graph row numeric expression");
          return GraphExprValue::floating(f == F::Floor  ? std::floor(d)
                                          : f == F::Ceil ? std::ceil(d)
                                                         : round_half_away(d));
        }
        default: fail_numeric();
      }
    case F::Lower:
    case F::Upper:
      if (k != ExprKind::String) fail(fmt::format("graph row function {} expects string or null input",
                                                  graph_row_function_name(f)));
      return GraphExprValue::string(change_case(v.as_string(), f == F::Upper));
    case F::Trim:
      if (k != ExprKind::String) fail("graph row function trim expects string or null input");
      return GraphExprValue::string(trim_white_space(v.as_string()));
    case F::Size:
      switch (k) {
        // Text size is in code points, the same unit substring uses for its positions.
        case ExprKind::String: return GraphExprValue::uinteger(count_chars(v.as_string()));
        case ExprKind::List: return GraphExprValue::uinteger(v.as_list().size());
        case ExprKind::Map: return GraphExprValue::uinteger(v.as_map().size());
        default: fail("graph row function size expects string, list, map, or null input");
      }
    case F::Head:
    case F::Last: {
      if (k != ExprKind::List) {
        fail(fmt::format("graph row function {} expects list or null input", graph_row_function_name(f)));
      }
      const auto& list = v.as_list();
      // An empty list has no first or last entry and gives null, not an error.
      if (list.empty()) return {};
      GraphExprValue out = clone_row_value(f == F::Head ? list.front() : list.back());
      // Only the chosen entry is checked, so a node at the other end of the list does no harm, but
      // a node in the chosen place makes the call fail.
      check_value(f, out, 0);
      return out;
    }
    default: fail_expects(f, "exactly one argument");
  }
}

// Returns a pointer into the row's slot, valid only as long as that slot, or nullptr for a slot
// bound to null. A wrong kind, an index out of range and an unbound slot all fail, so callers have
// just the null case to handle.
const BoundNode* lookup_node_slot(const RowView& row, uint64_t index, BindingSlotKind kind) {
  if (kind != BindingSlotKind::Node) {
    fail(fmt::format("graph row binding slot has kind {}, expected {}", binding_slot_kind_name(kind), "Node"));
  }
  if (index >= row.nodes.size()) fail(fmt::format("graph row node slot {} is out of bounds", index));
  const RowNodeSlot& s = row.nodes[index];
  if (s.state == SlotState::Unbound) fail(fmt::format("graph row node slot {} is unbound", index));
  return s.state == SlotState::Null ? nullptr : &s.value;
}

const BoundEdge* lookup_edge_slot(const RowView& row, uint64_t index, BindingSlotKind kind) {
  if (kind != BindingSlotKind::Edge) {
    fail(fmt::format("graph row binding slot has kind {}, expected {}", binding_slot_kind_name(kind), "Edge"));
  }
  if (index >= row.edges.size()) fail(fmt::format("graph row edge slot {} is out of bounds", index));
  const RowEdgeSlot& s = row.edges[index];
  if (s.state == SlotState::Unbound) fail(fmt::format("graph row edge slot {} is unbound", index));
  return s.state == SlotState::Null ? nullptr : &s.value;
}

const BoundPath* lookup_path_slot(const RowView& row, uint64_t index, BindingSlotKind kind) {
  if (kind != BindingSlotKind::Path) {
    fail(fmt::format("graph row binding slot has kind {}, expected {}", binding_slot_kind_name(kind), "Path"));
  }
  if (index >= row.paths.size()) fail(fmt::format("graph row path slot {} is out of bounds", index));
  const RowPathSlot& s = row.paths[index];
  if (s.state == SlotState::Unbound) fail(fmt::format("graph row path slot {} is unbound", index));
  return s.state == SlotState::Null ? nullptr : &s.value;
}

// The id is answered from the bound node alone and works without a loaded value. For the other
// fields, an absent value and an absent field raise the same error.
GraphExprValue read_node_field(const BoundNode& node, GraphRowNodeField field, std::string_view context) {
  // Indexed by the numeric value of the field, so the names must stay in the order of
  // GraphRowNodeField.
  static constexpr std::string_view kNames[] = {"id", "labels", "key", "weight", "created_at", "updated_at"};
  if (field == GraphRowNodeField::Id) return GraphExprValue::uinteger(node.id);
  const GraphNodeValue* v = node.value.get();
  auto missing = [&]() -> EngineError {
    return missing_node_field_error(context, kNames[static_cast<size_t>(field)]);
  };
  switch (field) {
    case GraphRowNodeField::Labels: {
      if (!v || !v->labels) throw missing();
      ExprList out;
      out.reserve(v->labels->size());
      for (const auto& l : *v->labels) out.push_back(GraphExprValue::string(l));
      return GraphExprValue::list(std::move(out));
    }
    case GraphRowNodeField::Key:
      if (!v || !v->key) throw missing();
      return GraphExprValue::string(*v->key);
    case GraphRowNodeField::Weight:
      if (!v || !v->weight) throw missing();
      return GraphExprValue::floating(static_cast<double>(*v->weight));
    case GraphRowNodeField::CreatedAt:
      if (!v || !v->created_at) throw missing();
      return GraphExprValue::integer(*v->created_at);
    case GraphRowNodeField::UpdatedAt:
      if (!v || !v->updated_at) throw missing();
      return GraphExprValue::integer(*v->updated_at);
    default: return GraphExprValue::uinteger(node.id);
  }
}

GraphExprValue read_edge_field(const BoundEdge& edge, GraphRowEdgeField field, std::string_view context) {
  // The order must match GraphRowEdgeField, which is used as the index.
  static constexpr std::string_view kNames[] = {"id", "from", "to", "label", "weight", "created_at",
                                                "updated_at", "valid_from", "valid_to"};
  if (field == GraphRowEdgeField::Id) return GraphExprValue::uinteger(edge.id);
  const GraphEdgeValue* v = edge.value.get();
  auto missing = [&]() -> EngineError {
    return missing_edge_field_error(context, kNames[static_cast<size_t>(field)]);
  };
  auto need_u = [&](const std::optional<uint64_t>& x) {
    if (!v || !x) throw missing();
    return GraphExprValue::uinteger(*x);
  };
  auto need_i = [&](const std::optional<int64_t>& x) {
    if (!v || !x) throw missing();
    return GraphExprValue::integer(*x);
  };
  // Has to precede the switch: its cases form references such as v->from before need_u or need_i
  // is entered, so a test inside those lambdas would come too late.
  if (!v) throw missing();
  switch (field) {
    case GraphRowEdgeField::From: return need_u(v->from);
    case GraphRowEdgeField::To: return need_u(v->to);
    case GraphRowEdgeField::Label:
      if (!v->label) throw missing();
      return GraphExprValue::string(*v->label);
    case GraphRowEdgeField::Weight:
      if (!v->weight) throw missing();
      return GraphExprValue::floating(static_cast<double>(*v->weight));
    case GraphRowEdgeField::CreatedAt: return need_i(v->created_at);
    case GraphRowEdgeField::UpdatedAt: return need_i(v->updated_at);
    case GraphRowEdgeField::ValidFrom: return need_i(v->valid_from);
    case GraphRowEdgeField::ValidTo: return need_i(v->valid_to);
    default: return GraphExprValue::uinteger(edge.id);
  }
}

GraphExprValue read_path_field(const BoundPath& path, GraphRowPathField field) {
  auto ids = [](const std::vector<uint64_t>& list) {
    ExprList out;
    out.reserve(list.size());
    for (uint64_t id : list) out.push_back(GraphExprValue::uinteger(id));
    return GraphExprValue::list(std::move(out));
  };
  switch (field) {
    case GraphRowPathField::NodeIds: return ids(path.node_ids);
    case GraphRowPathField::EdgeIds: return ids(path.edge_ids);
    // Length counts edges, not nodes: two edge ids give 2, and a path without edges gives 0.
    case GraphRowPathField::Length: return GraphExprValue::uinteger(path.edge_ids.size());
  }
  return {};
}

namespace {

// Names the accepted input for the error text. The default covers the path functions, so a new
// element function on another kind needs its own case.
std::string_view kind_phrase(GraphRowFunction f) {
  switch (f) {
    case GraphRowFunction::Id: return "a node or edge";
    case GraphRowFunction::Labels: return "a node";
    case GraphRowFunction::Type: return "an edge";
    default: return "a path";
  }
}

// The element functions on a bound element; `copy` decides whether path members are copied
// out (slot form) or moved (consumed value).
GraphExprValue path_function(GraphRowFunction f, const BoundPath& path) {
  // The path is const, so its members are copied and the row keeps them. Length reads only the
  // edge ids, while the other functions need the nodes or edges vector to be filled.
  switch (f) {
    case GraphRowFunction::Length: return GraphExprValue::uinteger(path.edge_ids.size());
    case GraphRowFunction::StartNode:
    case GraphRowFunction::EndNode:
      if (path.nodes.empty()) {
        fail(fmt::format("graph row function {} received a path with no node ids", graph_row_function_name(f)));
      }
      return GraphExprValue::node(f == GraphRowFunction::StartNode ? path.nodes.front() : path.nodes.back());
    case GraphRowFunction::Nodes: {
      ExprList out;
      out.reserve(path.nodes.size());
      for (const auto& n : path.nodes) out.push_back(GraphExprValue::node(n));
      return GraphExprValue::list(std::move(out));
    }
    default: {
      ExprList out;
      out.reserve(path.edges.size());
      for (const auto& e : path.edges) out.push_back(GraphExprValue::edge(e));
      return GraphExprValue::list(std::move(out));
    }
  }
}

}  // namespace

// Null is answered before the kind is looked at, so a null argument suits every element function.
// A value of the wrong kind breaks out of the switch to the error at the end.
GraphExprValue eval_element_function(GraphRowFunction f, GraphExprValue value) {
  if (value.is_null()) return {};
  const ExprKind k = value.kind();
  switch (f) {
    case GraphRowFunction::Id:
      if (k == ExprKind::Node) return GraphExprValue::uinteger(value.as_node().id);
      if (k == ExprKind::Edge) return GraphExprValue::uinteger(value.as_edge().id);
      break;
    case GraphRowFunction::Labels:
      if (k == ExprKind::Node) return read_node_field(value.as_node(), GraphRowNodeField::Labels, "function argument");
      break;
    case GraphRowFunction::Type:
      if (k == ExprKind::Edge) return read_edge_field(value.as_edge(), GraphRowEdgeField::Label, "function argument");
      break;
    default:
      if (k == ExprKind::Path) {
        // The number is the position of the path alternative in the value's variant and must
        // follow any reordering there. The branches below move members out of this path, so it
        // must not be read again after the call.
        BoundPath& path = *std::get<11>(value.storage);
        if (f == GraphRowFunction::StartNode || f == GraphRowFunction::EndNode) {
          if (path.nodes.empty()) {
            fail(fmt::format("graph row function {} received a path with no node ids",
                             graph_row_function_name(f)));
          }
          return GraphExprValue::node(std::move(f == GraphRowFunction::StartNode ? path.nodes.front()
                                                                                 : path.nodes.back()));
        }
        if (f == GraphRowFunction::Nodes) {
          ExprList out;
          out.reserve(path.nodes.size());
          for (auto& n : path.nodes) out.push_back(GraphExprValue::node(std::move(n)));
          return GraphExprValue::list(std::move(out));
        }
        if (f == GraphRowFunction::Relationships) {
          ExprList out;
          out.reserve(path.edges.size());
          for (auto& e : path.edges) out.push_back(GraphExprValue::edge(std::move(e)));
          return GraphExprValue::list(std::move(out));
        }
        // Only Length gets here, and it takes nothing out of the path.
        return path_function(f, path);
      }
      break;
  }
  fail_expects(f, kind_phrase(f));
}

GraphExprValue eval_element_function_on_slot(GraphRowFunction f, uint64_t slot_index,
                                             BindingSlotKind slot_kind, const RowView& row) {
  // Decided from the slot's kind alone, before the row is read. A function on the wrong kind of
  // slot therefore fails even when the slot is null, unlike a null value passed to
  // eval_element_function.
  const bool ok = f == GraphRowFunction::Id
                      ? (slot_kind == BindingSlotKind::Node || slot_kind == BindingSlotKind::Edge)
                  : f == GraphRowFunction::Labels ? slot_kind == BindingSlotKind::Node
                  : f == GraphRowFunction::Type   ? slot_kind == BindingSlotKind::Edge
                                                  : slot_kind == BindingSlotKind::Path;
  if (!ok) fail_expects(f, kind_phrase(f));
  switch (slot_kind) {
    case BindingSlotKind::Node: {
      const BoundNode* n = lookup_node_slot(row, slot_index, slot_kind);
      if (!n) return {};
      if (f == GraphRowFunction::Id) return GraphExprValue::uinteger(n->id);
      // After the check above, Labels is the only other function that can reach a node slot, just
      // as Type is for an edge slot.
      return read_node_field(*n, GraphRowNodeField::Labels, "function argument");
    }
    case BindingSlotKind::Edge: {
      const BoundEdge* e = lookup_edge_slot(row, slot_index, slot_kind);
      if (!e) return {};
      if (f == GraphRowFunction::Id) return GraphExprValue::uinteger(e->id);
      return read_edge_field(*e, GraphRowEdgeField::Label, "function argument");
    }
    // Only path slots arrive here, since the check above has refused the other kinds for the
    // functions left.
    default: {
      const BoundPath* p = lookup_path_slot(row, slot_index, slot_kind);
      if (!p) return {};
      return path_function(f, *p);
    }
  }
}

}  // namespace quarvelle
