// Declared secondary property indexes as the engine, the manifest and the memtables share them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quarvelle {

struct SecondaryIndexTarget {
  enum class Entity : uint8_t { NodeProperty = 0, EdgeProperty = 1 };
  Entity entity = Entity::NodeProperty;
  uint32_t label_id = 0;
  std::string prop_key;

  bool operator==(const SecondaryIndexTarget&) const = default;
};

enum class SecondaryIndexKind : uint8_t { Equality, Range };
enum class SecondaryIndexState : uint8_t { Building, Ready, Failed };

struct SecondaryIndexDeclaration {
  uint64_t index_id = 0;
  SecondaryIndexTarget target;
  SecondaryIndexKind kind = SecondaryIndexKind::Equality;
  SecondaryIndexState state = SecondaryIndexState::Building;
  std::optional<std::string> last_error;

  bool operator==(const SecondaryIndexDeclaration&) const = default;
};

// NodeProperty { label_id: 3, prop_key: "age" }
void append_index_target(std::string& out, const SecondaryIndexTarget& target);

}  // namespace quarvelle
