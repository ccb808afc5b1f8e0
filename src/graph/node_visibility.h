// Which nodes a graph search may pass through: those that exist in the read view, whose newest
// version is not a deletion, and that no prune policy hides at the request's wall-clock now.
// Nodes have no validity window, so the epoch of a search plays no part. The connectivity test
// and the path searches test their endpoints and each newly reached level with these.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "access/source_list.h"
#include "read/prune_cutoff.h"

namespace quarvelle {

// The given ids that are visible, read in one metadata batch; `cutoffs` absent when the view has
// no prune policy. An empty list reads nothing. Errors of the metadata read travel out.
absl::flat_hash_set<uint64_t> collect_visible_node_ids(
    const SourceList& list, std::span<const uint64_t> ids,
    std::optional<std::span<const PruneCutoff>> cutoffs);

// As above, by position: 1 where ids[i] is visible, 0 elsewhere, so that a caller holding the ids
// in an order of its own needs no set to look them up in.
std::vector<uint8_t> node_visibility_flags(const SourceList& list, std::span<const uint64_t> ids,
                                           std::optional<std::span<const PruneCutoff>> cutoffs);

// Whether both endpoints of a search are visible (one read for the two).
bool endpoints_visible(const SourceList& list, uint64_t from_id, uint64_t to_id,
                       std::optional<std::span<const PruneCutoff>> cutoffs);

}  // namespace quarvelle
