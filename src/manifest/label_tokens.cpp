/*
 * Refuses a persisted token table whose names, ids or next id break the rules the registry relies
 * on, stopping at the first violation.
 */
#include "manifest/label_tokens.h"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "core/engine_error.h"
#include "core/label_set.h"

namespace quarvelle {

void build_label_token_tables(std::string_view kind, const LabelTokenTable& table,
                              uint32_t next_id) {
  // Views into the table's own keys, valid because the table is not changed during the walk.
  absl::flat_hash_map<uint32_t, std::string_view> names_by_id;
  names_by_id.reserve(table.size());
  uint32_t max_id = 0;
  for (const auto& [name, id] : table) {
    try {
      validate_label_token_name(name);
    } catch (const EngineError& e) {
      // The stored name is refused as part of the manifest, not as a user request.
      throw EngineError::manifest(
          fmt::format("{} token name '{}' is invalid: {}", kind, name, e.display()));
    }
    if (id == 0) {
      throw EngineError::manifest(
          fmt::format("{} token '{}' uses reserved label_id 0", kind, name));
    }
    // Names are unique as map keys, so only ids can collide; the name met first is reported first.
    const auto [it, inserted] = names_by_id.try_emplace(id, name);
    if (!inserted) {
      throw EngineError::manifest(
          fmt::format("{} token conflict: label_id {} is assigned to both '{}' and '{}'", kind, id,
                      it->second, name));
    }
    max_id = std::max(max_id, id);
  }
  // With a highest id of 7, next_id must be at least 8; an empty table still needs at least 1.
  if (next_id <= max_id) {
    throw EngineError::manifest(fmt::format(
        "{} next token id {} must be greater than max assigned id {}", kind, next_id, max_id));
  }
}

}  // namespace quarvelle
