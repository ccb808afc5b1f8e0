// Administrative operations the coordinator runs without the write planner: removing a prune
// policy, recording index-state reports, and the shutdown of an engine taken out of its runtime.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "engine/core_write.h"
#include "engine/engine.h"

namespace quarvelle {

struct NamedPrunePolicy {
  std::string name;
  std::optional<int64_t> max_age_ms;
  std::optional<float> max_weight;
  std::optional<std::string> label;
};

// The caller holds the registry's read lock.
NamedPrunePolicy resolve_named_prune_policy(const std::string& name, const PrunePolicy& policy,
                                            const LabelTokenRegistry& registry);

// Removes the named policy from the manifest on disk and the engine's copy together. Returns
// whether it was removed and the publish level (3 when removed, so read views drop it).
std::pair<bool, PublishLevel> apply_remove_prune_policy(Engine& engine, const std::string& name);

// Records an index-state report in the manifest; failures of the update are dropped (a report
// has no reply).
PublishLevel set_equality_index_state(Engine& engine, uint64_t index_id,
                                      const std::optional<EngineError>& failure);
PublishLevel set_range_index_state(Engine& engine, uint64_t index_id,
                                   const std::optional<EngineError>& failure);

// Whether a reported failure counts as healthy: none, or an I/O error of the not-found kind.
bool report_is_healthy(const std::optional<EngineError>& failure);

// Shutting down an engine already taken out of its runtime.
void finish_engine_close(Engine& engine);
// Nothing new is frozen or flushed: unflushed writes stay in the log for the next open.
void close_engine_forced(std::unique_ptr<Engine> engine);
// Everything is flushed (when flushing exists) and the manifest is written a last time.
void close_engine_graceful(std::unique_ptr<Engine> engine);

}  // namespace quarvelle
