// The edge index components of a merged segment, merged from its inputs' own instead of sorted
// afresh from the kept rows. Every input's label, triple, adjacency, weight and time indexes are
// already in their payload's order, and a version's entries are the same in every segment that
// holds it; a k-way merge of each component over the inputs, keeping the entries of kept
// versions, gives exactly the bytes a sort of the kept rows gives, in memory that does not grow
// with the inputs (a cursor per input) where the sort held every entry at once.
#pragma once

#include <vector>

#include "segment/merge_selection.h"
#include "segment/node_index_components.h"

namespace quarvelle {

// Whether every input holds all ten edge index components, each with a sound shape and a
// payload matching its recorded digest; when not, the output's are sorted from the kept rows.
// Checks each input component's digest once for the life of its open segment.
bool edge_indexes_mergeable(std::span<const std::shared_ptr<const SegmentView>> inputs);

// The ten components in the order of edge_index_components(), each produced by merging the
// inputs' one. The producers borrow `entries` and its inputs, and may run more than once and
// side by side. CorruptRecord for input entries out of their order or cut short.
std::vector<IndexComponent> merged_edge_index_components(const MergedEntries& entries);

// The groups of the merged adjacency of one direction, as merged_edge_index_components() writes
// them: `visit(node, label, edges)` for each (node, label) pair keeping an edge, ascending.
void walk_merged_adjacency_groups(const MergedEntries& entries, bool outgoing,
                                  const std::function<void(uint64_t, uint32_t, uint64_t)>& visit);

}  // namespace quarvelle
