// The edge index components of a merged segment, merged from its inputs' own instead of sorted
// afresh from the kept rows. Every input's label, triple, adjacency, weight and time indexes are
// already in their payload's order, and a version's entries are the same in every segment that
// holds it; a k-way merge of each component over the inputs, keeping the entries of kept
// versions, gives exactly the bytes a sort of the kept rows gives, in memory that does not grow
// with the inputs (a cursor per input) where the sort held every entry at once.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "segment/merge_selection.h"
#include "segment/node_index_components.h"

namespace quarvelle {

// Whether every input holds all ten edge index components, each with a sound shape and a
// payload matching its recorded digest; when not, the output's are sorted from the kept rows.
// Checks each input component's digest once for the life of its open segment.
bool edge_indexes_mergeable(std::span<const std::shared_ptr<const SegmentView>> inputs);

// The merged (node, label) groups of the adjacency of each direction, as the output's adjacency
// index lists them: the node, the label, the kept postings and the offset of the first of them in
// the merged postings. Worked out by one merge of the inputs' postings per direction, on first
// use and once for all users (safe to call side by side): the index producers, which run once for
// the digest and once for the container, and the planner statistics read the groups instead of
// merging and decoding every posting again, and the postings producers copy the groups that one
// input holds whole. Holds 24 bytes and a bit per group, the size of the index it describes.
// Borrows `entries` and its inputs.
class MergedAdjacencyGroups {
 public:
  struct Group {
    uint64_t node = 0;
    uint32_t label = 0;
    uint32_t count = 0;
    uint64_t postings_offset = 0;
  };

  struct Direction {
    // Ascending by (node, label).
    std::vector<Group> groups;
    // Per group: whether its merged postings are the bytes of one input's group as they stand.
    std::vector<bool> copied;
    // The length of the merged postings.
    uint64_t postings_bytes = 0;

   private:
    friend class MergedAdjacencyGroups;
    std::once_flag once;
  };

  explicit MergedAdjacencyGroups(const MergedEntries& entries);

  // CorruptRecord for input postings out of their order or cut short.
  const Direction& direction(bool outgoing) const;

 private:
  const MergedEntries* entries_;
  mutable Direction out_;
  mutable Direction in_;
};

// The ten components in the order of edge_index_components(), each produced by merging the
// inputs' one; the adjacency indexes come from `adjacency`, which must be over `entries`. The
// producers borrow `entries` and its inputs, and may run more than once and side by side.
// CorruptRecord for input entries out of their order or cut short.
std::vector<IndexComponent> merged_edge_index_components(
    const MergedEntries& entries, std::shared_ptr<const MergedAdjacencyGroups> adjacency);

}  // namespace quarvelle
