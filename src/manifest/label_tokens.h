// Checks of the label token tables a manifest persists, one per token space, before the engine's
// label-token registry is built from them.
#pragma once

#include <cstdint>
#include <string_view>

#include "manifest/manifest_state.h"

namespace quarvelle {

inline constexpr std::string_view kNodeLabelKind = "node label";
inline constexpr std::string_view kEdgeLabelKind = "edge label";

// Walks `table` in name order and throws a ManifestError at the first token with an invalid
// name, the reserved id 0 or an id held by two names, and when `next_id` is not above every
// assigned id. `kind` ("node label" / "edge label") names the space in the messages.
void build_label_token_tables(std::string_view kind, const LabelTokenTable& table,
                              uint32_t next_id);

}  // namespace quarvelle
