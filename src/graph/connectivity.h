// Whether one node reaches another: a bidirectional breadth-first search over one read view at one
// epoch, one side growing from `from_id` along the direction and the other from `to_id` along the
// reversed direction, the smaller frontier expanded first, until the sides touch.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "access/read_snapshot.h"
#include "access/source_list.h"
#include "memtable/memtable_adjacency.h"
#include "read/prune_cutoff.h"

namespace quarvelle {

// The search proper, for distinct endpoints the caller found visible. `edge_label_ids` absent for
// every label; `max_depth` absent for no hop bound (4294967295 levels); `cutoffs` absent when the
// view has no prune policy, else nodes they hide are never passed through. True when a path of at
// most max_depth edges exists. A damaged segment fails with its CorruptRecord.
bool is_connected_search(const SourceList& list, uint64_t from_id, uint64_t to_id,
                         Direction direction, const EdgeLabelFilter& edge_label_ids,
                         int64_t at_epoch, std::optional<uint32_t> max_depth,
                         std::optional<std::span<const PruneCutoff>> cutoffs);

struct ConnectivityRequest {
  Direction direction = Direction::Outgoing;
  // Edge label names; absent or empty: every label.
  std::optional<std::vector<std::string>> edge_label_filter;
  // Absent: the wall-clock now.
  std::optional<int64_t> at_epoch;
  std::optional<uint32_t> max_depth;
};

// The whole test: the label names resolved (a malformed one fails, unknown ones are dropped), the
// prune policies compiled at the wall-clock now, false for an endpoint that is missing, deleted or
// hidden, true for equal endpoints, false when no named label is registered, else the search.
bool is_connected(const ReadView& view, uint64_t from_id, uint64_t to_id,
                  const ConnectivityRequest& request);

}  // namespace quarvelle
