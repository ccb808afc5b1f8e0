// Fixed text forms of engine values that appear inside user-visible messages, explain lines and
// planner keys. They are part of the system's observable output, so every module that prints a
// string, a byte array or a float inside such a text goes through these helpers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quarvelle {

// Appends `s` in double quotes: `"` and `\` are backslashed, line feed, carriage return, tab and
// NUL become \n \r \t \0, other control characters become \u{hex}.
void append_quoted(std::string& out, std::string_view s);

// Appends the bytes as decimal numbers in square brackets, separated by ", ".
void append_byte_list(std::string& out, std::span<const uint8_t> bytes);

// Shortest decimal that reads back as the same double, with at least one digit after the point
// when the magnitude is 0 or in [1e-4, 1e16), otherwise in exponent form (1e16, 1.5e-5).
// NaN prints as NaN, infinities as inf and -inf, negative zero as -0.0.
void append_f64(std::string& out, double value);

// The same rules for a 32-bit float (shortest digits that read back as the same float).
void append_f32(std::string& out, float value);

std::string quoted(std::string_view s);

}  // namespace quarvelle
