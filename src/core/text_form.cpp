/*
 * Builds message text by appending to a string the caller owns, so earlier content stays in place.
 * Both float widths share one template that first handles NaN, sign, infinity and zero, then asks
 * shortest_digits for digits and exponent and places the point itself. Strings are walked one
 * UTF-8 scalar at a time, with escapes chosen by code point.
 */
#include "core/text_form.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core/utf8.h"

namespace quarvelle {

namespace {

// Digits and decimal exponent of the shortest round-trip representation, from to_chars in
// scientific form ("d.ddde[+-]xx").
struct ShortestDigits {
  std::string digits;  // significant digits, no point
  int exponent;        // value = 0.d1d2d3... * 10^(exponent + 1), i.e. d1 is at 10^exponent
};

// Needs a finite magnitude, since the parse relies on an 'e' in the text; append_float returns
// earlier for NaN and infinity. 1500.0 becomes "1.5e+03", giving digits "15" and exponent 3.
template <typename F>
ShortestDigits shortest_digits(F magnitude) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = text.find('e');
  ShortestDigits out;
  for (char c : text.substr(0, e)) {
    if (c != '.') out.digits.push_back(c);
  }
  out.exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  return out;
}

template <typename F>
void append_float(std::string& out, F value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  // Tested after NaN, so a NaN never gets a sign, and before zero and infinity, so both keep
  // theirs.
  if (std::signbit(value)) out.push_back('-');
  F magnitude = std::fabs(value);
  if (std::isinf(magnitude)) {
    out += "inf";
    return;
  }
  if (magnitude == 0) {
    out += "0.0";
    return;
  }
  ShortestDigits d = shortest_digits(magnitude);
  const int n = static_cast<int>(d.digits.size());
  if (magnitude >= F(1e-4) && magnitude < F(1e16)) {
    if (d.exponent >= 0) {
      // All digits lie left of the point: "15" with exponent 3 gets two zeros and becomes 1500.0.
      // Otherwise the point falls inside the digits: "125" with exponent 1 becomes 12.5.
      if (n <= d.exponent + 1) {
        out += d.digits;
        out.append(static_cast<size_t>(d.exponent + 1 - n), '0');
        out += ".0";
      } else {
        out.append(d.digits, 0, static_cast<size_t>(d.exponent + 1));
        out.push_back('.');
        out.append(d.digits, static_cast<size_t>(d.exponent + 1));
      }
    } else {
      out += "0.";
      // For 0.00025 the digits are "25" and the exponent is -4, so three zeros precede them.
      out.append(static_cast<size_t>(-d.exponent - 1), '0');
      out += d.digits;
    }
    return;
  }
  out.push_back(d.digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  out.push_back('e');
  // to_string adds neither a plus sign nor padding, hence 1e16 and not 1e+16.
  out += std::to_string(d.exponent);
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const size_t start = i;
    const Utf8Scalar scalar = utf8_decode_at(s, i);
    // Must advance before the switch, whose `continue` statements go straight back to the while
    // loop. The width is at least 1, so the loop always ends.
    i += scalar.width;
    // A stray byte (the engine's strings are valid UTF-8) prints as its own code point.
    const char32_t cp = scalar.valid ? scalar.code_point : static_cast<unsigned char>(s[start]);
    switch (cp) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    bool control = cp < 0x20 || (cp >= 0x7F && cp < 0xA0);
    if (control) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<uint32_t>(cp));
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out.push_back('"');
}

std::string quoted(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

void append_byte_list(std::string& out, std::span<const uint8_t> bytes) {
  out.push_back('[');
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  out.push_back(']');
}

void append_f64(std::string& out, double value) { append_float(out, value); }
void append_f32(std::string& out, float value) { append_float(out, value); }

}  // namespace quarvelle
