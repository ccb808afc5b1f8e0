// The prune rule: when a named prune policy matches a node version. Reads apply it to hide what
// the policies match, and compaction to drop it for good, so both must use this one rule.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/btree_map.h>

#include "access/read_snapshot.h"
#include "core/label_set.h"

namespace quarvelle {

// A policy against one clock reading.
struct PruneCutoff {
  std::optional<int64_t> cutoff_ms;  // now - max_age_ms
  std::optional<float> max_weight;
  std::optional<uint32_t> label_id;

  bool operator==(const PruneCutoff&) const = default;
};

PruneCutoff prune_cutoff_of(const ResolvedPrunePolicy& policy, int64_t now_ms);

// The cutoffs a read applies: none when the view has no prune policy.
using PruneCutoffs = std::optional<std::span<const PruneCutoff>>;

// One cutoff per policy, in policy-name order.
std::vector<PruneCutoff> compile_prune_cutoffs(
    const absl::btree_map<std::string, ResolvedPrunePolicy>& policies, int64_t now_ms);

// True when some cutoff matches: the version is older than its age limit, carries its label and
// is no heavier than its weight limit (each test passing when the policy sets no limit). An
// empty list hides nothing.
bool is_pruned(std::span<const PruneCutoff> cutoffs, const NodeLabelSet& labels, int64_t updated_at,
               float weight);

}  // namespace quarvelle
