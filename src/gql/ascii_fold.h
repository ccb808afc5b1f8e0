// ASCII case folding for keyword and name comparisons.
#pragma once

namespace quarvelle {

constexpr char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

}  // namespace quarvelle
