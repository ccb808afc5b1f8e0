// Named prune policies hide nodes at read time: a read compiles the view's policies against the
// wall clock once, into flat cutoffs (access/prune_rule.h), and tests every node it returns or
// counts against them.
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
#include "access/prune_rule.h"
#include "access/read_snapshot.h"

namespace quarvelle {

// Milliseconds since the Unix epoch, truncated; 0 for a clock set before it.
int64_t wall_clock_now_ms();

// The view's policies compiled once against the wall clock, for one read: no cutoffs when the
// view has none. Holds the compiled cutoffs the span points into, so it stays where it is made.
class ViewPruneCutoffs {
 public:
  explicit ViewPruneCutoffs(const ReadView& view);
  ViewPruneCutoffs(const ViewPruneCutoffs&) = delete;
  ViewPruneCutoffs& operator=(const ViewPruneCutoffs&) = delete;

  PruneCutoffs cutoffs() const {
    return compiled_ ? PruneCutoffs(std::span<const PruneCutoff>(storage_)) : PruneCutoffs();
  }

 private:
  std::vector<PruneCutoff> storage_;
  bool compiled_ = false;
};

// Those of `ids` that are live and hidden by a policy now; reads no metadata without policies.
absl::flat_hash_set<uint64_t> collect_pruned_node_ids(const ReadView& view,
                                                      std::span<const uint64_t> ids);

// Appends, in batch order, the ids whose newest record carries the label, is not pruned by the
// given cutoffs and holds `key` equal to `value`. Returns the stop flag (always false).
bool verify_scan_batch(const ReadView& view, uint32_t label_id, std::span<const uint64_t> ids,
                       std::optional<std::span<const PruneCutoff>> cutoffs, std::string_view key,
                       const PropValue& value, std::vector<uint64_t>& out);

}  // namespace quarvelle
