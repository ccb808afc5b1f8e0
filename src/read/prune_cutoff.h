// Named prune policies hide nodes at read time: a read compiles the view's policies against the
// wall clock once, into flat cutoffs, and tests every node it returns or counts against them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/btree_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/label_set.h"
#include "core/prop_value.h"
#include "access/read_snapshot.h"

namespace quarvelle {

struct PruneCutoff {
  std::optional<int64_t> cutoff_ms;  // now - max_age_ms
  std::optional<float> max_weight;
  std::optional<uint32_t> label_id;

  bool operator==(const PruneCutoff&) const = default;
};

// Milliseconds since the Unix epoch, truncated; 0 for a clock set before it.
int64_t wall_clock_now_ms();

// One cutoff per policy, in policy-name order.
std::vector<PruneCutoff> compile_prune_cutoffs(
    const absl::btree_map<std::string, ResolvedPrunePolicy>& policies, int64_t now_ms);

// True when some cutoff matches the node's labels, age and weight. An empty list hides nothing.
bool is_pruned(std::span<const PruneCutoff> cutoffs, const NodeLabelSet& labels, int64_t updated_at,
               float weight);

// Those of `ids` that are live and hidden by a policy now; reads no metadata without policies.
absl::flat_hash_set<uint64_t> collect_pruned_node_ids(const ReadView& view,
                                                      std::span<const uint64_t> ids);

// Appends, in batch order, the ids whose newest record carries the label, is not pruned by the
// given cutoffs and holds `key` equal to `value`. Returns the stop flag (always false).
bool verify_scan_batch(const ReadView& view, uint32_t label_id, std::span<const uint64_t> ids,
                       std::optional<std::span<const PruneCutoff>> cutoffs, std::string_view key,
                       const PropValue& value, std::vector<uint64_t>& out);

}  // namespace quarvelle
