// The direction of an ORDER BY item. Its text is the variant name, as the explain line
// "order key {}: {} {}" prints it.
#pragma once

#include <cstdint>
#include <string_view>

namespace quarvelle {

enum class SortDirection : uint8_t { Asc = 0, Desc = 1 };

constexpr std::string_view sort_direction_name(SortDirection d) {
  return d == SortDirection::Asc ? "Asc" : "Desc";
}

}  // namespace quarvelle
