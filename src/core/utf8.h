// UTF-8 decoding shared by the text forms, the MessagePack string check and the label-name
// rules, so that all of them agree on what a well-formed scalar is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarvelle {

struct Utf8Scalar {
  char32_t code_point = 0;
  // Bytes consumed: the scalar's width when valid; otherwise the length of the longest
  // well-formed prefix (at least 1), so that callers can report and skip it.
  size_t width = 1;
  bool valid = false;
  // The sequence was cut short by the end of the input rather than by a bad byte.
  bool truncated = false;
};

// Decodes the scalar starting at s[i] (i < s.size()). Overlong forms, surrogates and values
// above U+10FFFF are invalid.
Utf8Scalar utf8_decode_at(std::string_view s, size_t i);

// The start of the last scalar of a non-empty `s` (steps back over at most three continuation
// bytes).
size_t utf8_last_scalar_start(std::string_view s);

// Appends the encoding of a scalar value (not a surrogate, at most U+10FFFF).
void utf8_append(std::string& out, char32_t cp);

}  // namespace quarvelle
