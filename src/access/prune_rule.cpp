/*
 * Turns prune policies into cutoffs for one clock reading and tests node versions against them,
 * with limits joined by "and" inside a cutoff and by "or" between cutoffs.
 */
#include "access/prune_rule.h"

namespace quarvelle {

// With now_ms 10000 and a maximum age of 3000 the cutoff is 7000: a version updated at 6999
// matches, one at 7000 does not.
PruneCutoff prune_cutoff_of(const ResolvedPrunePolicy& policy, int64_t now_ms) {
  PruneCutoff cutoff;
  if (policy.max_age_ms) {
    // Two's-complement wrap, never undefined behaviour.
    cutoff.cutoff_ms =
        static_cast<int64_t>(static_cast<uint64_t>(now_ms) - static_cast<uint64_t>(*policy.max_age_ms));
  }
  cutoff.max_weight = policy.max_weight;
  cutoff.label_id = policy.label_id;
  return cutoff;
}

std::vector<PruneCutoff> compile_prune_cutoffs(
    const absl::btree_map<std::string, ResolvedPrunePolicy>& policies, int64_t now_ms) {
  std::vector<PruneCutoff> cutoffs;
  cutoffs.reserve(policies.size());
  for (const auto& [name, policy] : policies) cutoffs.push_back(prune_cutoff_of(policy, now_ms));
  return cutoffs;
}

bool is_pruned(std::span<const PruneCutoff> cutoffs, const NodeLabelSet& labels, int64_t updated_at,
               float weight) {
  for (const PruneCutoff& cutoff : cutoffs) {
    if (cutoff.label_id && !labels.contains(*cutoff.label_id)) continue;
    if (cutoff.cutoff_ms && !(updated_at < *cutoff.cutoff_ms)) continue;
    // Written as "not greater" so that a NaN weight counts as light enough.
    if (cutoff.max_weight && weight > *cutoff.max_weight) continue;
    // No set limit has failed, so a cutoff without limits matches every version.
    return true;
  }
  return false;
}

}  // namespace quarvelle
