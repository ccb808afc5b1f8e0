// Prune policies: the checks every policy passes (shared with the one-off prune request), and the
// administrative request that stores a named policy in the manifest. The prune request itself is
// planned with the other data writes (plan_write_request).
#pragma once

#include <string>

#include "engine/core_write.h"
#include "engine/engine.h"
#include "manifest/manifest_state.h"

namespace quarvelle {

// The label name first, then: "Prune policy must set at least max_age_ms or max_weight",
// "max_age_ms must be positive", "max_weight must be non-negative and not NaN".
void validate_prune_policy(const PrunePolicy& policy);

// Stores (or replaces) the named policy. Level 0 when an equal policy is stored already (nothing
// is written), 3 after the manifest was written. A label without a token gets one, recorded in
// the manifest and then registered; nothing is logged.
PublishLevel apply_set_prune_policy(Engine& engine, const std::string& name,
                                    const PrunePolicy& policy);

}  // namespace quarvelle
