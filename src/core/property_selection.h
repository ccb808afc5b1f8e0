// Which properties of an element a read copies or a step needs: none, the listed keys, or all.
// Storage reads and graph-row projection share the one type.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quarvelle {

struct PropertySelection {
  enum class Kind : uint8_t { None, Keys, All };
  Kind kind = Kind::None;
  std::vector<std::string> keys;

  static PropertySelection none() { return {}; }
  static PropertySelection all() { return {Kind::All, {}}; }
  static PropertySelection of_keys(std::vector<std::string> keys) {
    return {Kind::Keys, std::move(keys)};
  }

  bool operator==(const PropertySelection&) const = default;
};

}  // namespace quarvelle
