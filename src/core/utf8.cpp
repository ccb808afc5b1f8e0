/*
 * Converts between UTF-8 bytes and code points with masks on lead and continuation bytes.
 * Malformed input is reported in the returned Utf8Scalar, not thrown.
 */
#include "core/utf8.h"

namespace quarvelle {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

Utf8Scalar utf8_decode_at(std::string_view s, size_t i) {
  Utf8Scalar out;
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t width;
  char32_t min_cp;
  char32_t cp;
  if (b0 < 0x80) {
    out.code_point = b0;
    out.valid = true;
    return out;
  } else if ((b0 & 0xE0) == 0xC0) {
    // min_cp is the smallest value that needs this width; the bytes C0 80 decode to 0, below 0x80,
    // and are rejected as overlong.
    width = 2, min_cp = 0x80, cp = b0 & 0x1Fu;
  } else if ((b0 & 0xF0) == 0xE0) {
    width = 3, min_cp = 0x800, cp = b0 & 0x0Fu;
  } else if ((b0 & 0xF8) == 0xF0) {
    width = 4, min_cp = 0x10000, cp = b0 & 0x07u;
  } else {
    return out;
  }
  size_t k = 1;
  for (; k < width && i + k < s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (!is_continuation(b)) break;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  // k counts the lead byte and the continuation bytes accepted. E2 82 at the end of input gives
  // width 2 and truncated; E2 82 41 gives width 2 without it, leaving 41 to be decoded next.
  if (k < width) {
    out.width = k;
    out.truncated = i + k >= s.size();
    return out;
  }
  // A complete but forbidden sequence keeps width 1, so a caller skipping by width meets its
  // continuation bytes one by one.
  if (cp < min_cp || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return out;
  out.code_point = cp;
  out.width = width;
  out.valid = true;
  return out;
}

size_t utf8_last_scalar_start(std::string_view s) {
  size_t start = s.size() - 1;
  // Three steps suffice because a scalar has at most four bytes.
  for (int k = 0; k < 3 && start > 0 && is_continuation(static_cast<unsigned char>(s[start])); ++k) {
    --start;
  }
  return start;
}

void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // The shift binds tighter than the or: U+00E9 becomes C3 A9.
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace quarvelle
