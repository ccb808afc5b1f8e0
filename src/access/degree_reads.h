// Degree reads over a view's sources: the degree cache of a node (the counters of the memtables'
// overlays and of the segments' sidecars, summed), and the counting walk that finds the edges a
// degree counts when the cache cannot answer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <absl/functional/function_ref.h>

#include "access/merged_adjacency.h"
#include "access/source_list.h"
#include "core/degree_counters.h"
#include "memtable/degree_overlay.h"
#include "memtable/memtable_adjacency.h"
#include "segment/degree_sidecar.h"

namespace quarvelle {

// Whether every segment of the list has its degree sidecar (a missing or refused one has none).
bool degree_sidecars_available(const SourceList& list);

// The node's counters summed over `overlay` (the view's active one; null adds nothing), the
// overlay of every frozen memtable and the sidecar of every segment, in list order; none as soon
// as a segment has no sidecar. Only the sum means anything: a single source may hold negative
// counts.
std::optional<DegreeCounters> summed_degree_counters(const SourceList& list,
                                                     const DegreeOverlay* overlay,
                                                     uint64_t node_id);

// The degree cache's counts of many nodes, asked in ascending order: the counts of what
// summed_degree_counters gives for each, cheaper per node. Overlays without entries are left out
// once for the whole batch and each sidecar is read by a forward cursor, so that a batch costs
// a few steps per node and allocates nothing per node. The list's sidecars must all be
// available.
//
// An overlay is probed by hash per node, one likely cache miss each; when the batch is large
// against the overlay (`batch_size` nodes, at least a quarter of the overlay's entries), its
// counts are instead copied out once in id order and read by a forward cursor as the sidecars
// are, so that a batch streams through memory instead of missing the cache per node.
class DegreeCountsReader {
 public:
  DegreeCountsReader(const SourceList& list, const DegreeOverlay* overlay, size_t batch_size);
  // `node_id` greater than every id asked before. Inline: a batch asks once per node, and the
  // usual case (no overlay entries, one sidecar) is a few loads and compares.
  DegreeCounts next(uint64_t node_id) {
    DegreeCounts sum;
    if (!overlays_.empty()) add_overlay_counts(sum, node_id);
    for (DegreeSidecarCursor& cursor : sidecars_) {
      if (const std::optional<DegreeCounts> c = cursor.seek_counts(node_id)) sum.add(*c);
    }
    return sum;
  }

 private:
  struct ListedCounts {
    uint64_t node_id;
    DegreeCounts counts;
  };
  // One overlay: probed, or listed with the cursor's position.
  struct OverlayReader {
    const DegreeOverlay* probed = nullptr;
    std::vector<ListedCounts> listed;
    size_t position = 0;
  };

  void add_overlay_counts(DegreeCounts& sum, uint64_t node_id);

  std::vector<OverlayReader> overlays_;
  std::vector<DegreeSidecarCursor> sidecars_;
};

// What a counting walk follows: the direction (Both: the outgoing pass, then the incoming one),
// the edge labels and the instant at which an edge must be valid (valid_from <= t < valid_to).
struct DegreeWalk {
  Direction direction = Direction::Outgoing;
  EdgeLabelFilter filter;
  int64_t at_epoch = 0;
};

// Called once per counted edge with the requested node, the edge's other end (the node itself
// for a self loop) and the edge's stored weight.
using CountedEdgeVisitor = absl::FunctionRef<void(uint64_t node_id, uint64_t neighbour, float weight)>;

// Visits the edges that count toward the degrees of the ascending, distinct `node_ids` (none for
// a node that `deleted` names): sources newest first (the active memtable, the frozen memtables,
// the segments) and, within a source, the nodes in order. The newest source that reports an edge of a node decides it, even when
// that version is not valid at the instant, so a newer invalid version hides an older valid one.
// A self loop counts once under Both. A memtable in which the node itself is deleted
// contributes nothing; a memtable drops edges whose neighbour it deletes. Older sources (every
// one but the active memtable) also drop edges and neighbours that `deleted`, the deletions of
// the whole view, names; a segment drops what its own tombstones name. Each memtable is read
// under its shared lock, taken per node. The segment reader's CorruptRecord errors end the walk.
void for_each_counted_edge(const SourceList& list, std::span<const uint64_t> node_ids,
                           const DegreeWalk& walk, const DeletedIdSets& deleted,
                           CountedEdgeVisitor visit);

}  // namespace quarvelle
