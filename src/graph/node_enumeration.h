// The nodes of a whole-graph read: every node of a view that is live, passes a node label filter
// and is not hidden by a prune policy, in ascending id order, and the dense position index that
// lets the readers keep per-node state in flat arrays.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "access/read_snapshot.h"
#include "access/source_list.h"
#include "graph/neighbors.h"
#include "read/prune_cutoff.h"

namespace quarvelle {

// The visible nodes of the view that pass `filter` and that `cutoffs` (none: no policy) do not
// hide, ascending, each once. The enumeration depends on the filter: none with cutoffs reads the
// metadata of every node some source knows; none without cutoffs goes through the labels in use
// and their postings; a label filter merges the postings of its labels only (mode all: of the
// label listed least). All give the same set.
std::vector<uint64_t> list_visible_node_ids(const ReadView& view, const ResolvedLabelFilter& filter,
                                            PruneCutoffs cutoffs);

// --- the strategies, each usable on its own (they agree on every view) ---

// Every node id some source knows, ascending, checked on its newest metadata in batches.
std::vector<uint64_t> visible_node_ids_from_all_sources(const ReadView& view,
                                                        const ResolvedLabelFilter& filter,
                                                        PruneCutoffs cutoffs);
// The union of visible_node_ids_with_label over the labels some source uses, ascending.
std::vector<uint64_t> visible_node_ids_from_labels_in_use(const ReadView& view);
// A k-way merge of the filter's label postings (every label in mode any, the label listed least
// in mode all), checked in batches of 256; a filter without labels gives nothing.
std::vector<uint64_t> visible_node_ids_from_label_postings(const ReadView& view,
                                                           const ResolvedLabelFilter& filter,
                                                           PruneCutoffs cutoffs);

// --- helpers ---

// The ascending ids of the node labels some source of the view lists a member under.
std::vector<uint32_t> node_labels_in_use(const SourceList& list);

// The live nodes whose newest version carries the label and that no prune policy of the view
// hides at the wall-clock now, ascending.
std::vector<uint64_t> visible_node_ids_with_label(const ReadView& view, uint32_t label_id);

// Appends to `out`, in candidate order, every candidate whose newest metadata is live, that the
// cutoffs do not hide and whose labels pass `filter`; one metadata read for the batch.
void keep_live_matching_nodes(const SourceList& list, std::span<const uint64_t> candidates,
                              PruneCutoffs cutoffs, const ResolvedLabelFilter& filter,
                              std::vector<uint64_t>& out);

// Node id to its position in an ascending, distinct id list. Ids that lie close together (the
// usual case: ids are handed out in order) are looked up in a flat table indexed by id, others
// in a hash map. The table is sized by the list, never by the ids' magnitude.
class NodePositionIndex {
 public:
  static constexpr uint64_t kAbsent = std::numeric_limits<uint64_t>::max();

  explicit NodePositionIndex(std::span<const uint64_t> ascending_ids);
  // Moves keep the table's buffer; a copy would need its own pointers.
  NodePositionIndex(NodePositionIndex&&) = default;
  NodePositionIndex& operator=(NodePositionIndex&&) = default;
  NodePositionIndex(const NodePositionIndex&) = delete;
  NodePositionIndex& operator=(const NodePositionIndex&) = delete;

  // The position of `id`, or kAbsent. Inlined: the whole-graph reads ask once per edge.
  [[gnu::always_inline]] uint64_t find(uint64_t id) const {
    if (dense_) [[likely]] {
      // Below base_ the unsigned difference wraps past the table's size.
      const uint64_t slot = id - base_;
      if (slot >= table_size_) return kAbsent;
      const uint32_t position = table_data_[slot];
      return position == kNoSlot ? kAbsent : position;
    }
    return find_sparse(id);
  }
  bool contains(uint64_t id) const { return find(id) != kAbsent; }

 private:
  static constexpr uint32_t kNoSlot = std::numeric_limits<uint32_t>::max();

  uint64_t find_sparse(uint64_t id) const;

  bool dense_ = true;
  uint64_t base_ = 0;
  // The table's data and size, read once per lookup without going through the vector.
  const uint32_t* table_data_ = nullptr;
  uint64_t table_size_ = 0;
  // Positions fit 32 bits whenever the table is used, which halves what the lookups touch.
  std::vector<uint32_t> table_;
  absl::flat_hash_map<uint64_t, uint64_t> sparse_;
};

}  // namespace quarvelle
