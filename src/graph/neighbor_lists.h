// The neighbours of one node, and of a batch of nodes, as a caller of the database reads them on
// one view: edge labels given by name, neighbours hidden by the view's prune policies left out,
// and every entry carrying its label's name.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "access/read_snapshot.h"
#include "graph/neighbors.h"
#include "segment/adjacency_reads.h"

namespace quarvelle {

// What a neighbour read asks, beside the node ids.
struct NeighborQuery {
  Direction direction = Direction::Outgoing;
  // Edge label names; absent or empty is every label, unregistered names are dropped.
  std::optional<std::vector<std::string>> edge_label_filter;
  // The instant edges must be valid at; absent is now.
  std::optional<int64_t> at_epoch;
  // Decay rate per hour of edge age; only a rate above 0 decays.
  std::optional<float> decay_lambda;
};

// collect_neighbors on the view, cut to `limit` (0: no cut) after the neighbours the view's prune
// policies hide now are removed, so a limit of n gives n visible entries while that many remain.
// A filter naming no registered edge label gives an empty list before anything is checked or
// read. Errors: a malformed label name, a negative decay rate, a damaged segment, a label id
// without a name.
std::vector<LabelledNeighborEntry> list_neighbors(const ReadView& view, uint64_t node_id,
                                                  const NeighborQuery& query, uint64_t limit);

// list_neighbors with the labels left as ids, for callers that name them themselves
// (add_neighbor_label_names gives the names, and fails as list_neighbors would). The same
// entries and errors, but for the label names.
std::vector<NeighborEntry> list_neighbor_entries(const ReadView& view, uint64_t node_id,
                                                 const NeighborQuery& query, uint64_t limit);
// The same into `entries` (emptied first), whose room a reader may keep from one read to the next.
void list_neighbor_entries(const ReadView& view, uint64_t node_id, const NeighborQuery& query,
                           uint64_t limit, std::vector<NeighborEntry>& entries);

// What a reader making many one-node reads on one view keeps of it between them: the view's
// deletions, collected at its first read on the view when its tombstones are few
// (few_deleted_id_sets), so that the reads after it neither count nor collect them again, and
// where each segment's search for a node reads first. A view's deletions never change: whatever
// is deleted after it was published has a greater sequence than it sees.
struct KeptNeighborView {
  // The view the rest is of; weak, so that a reader that stops reading keeps no view alive, and
  // never naming another view while it is kept (its control block stays allocated).
  std::weak_ptr<const ReadView> view;
  // Absent when the view holds too many tombstones to collect.
  std::optional<DeletedIdSets> deletions;
  // Per segment of the view, newest first: its outgoing and its incoming index's guess line.
  std::vector<std::pair<AdjacencyGuessLine, AdjacencyGuessLine>> guess_lines;
};

// Asks memory for the line each segment's search for the node reads first, as `kept` names it
// for its view: what a reader does before it holds the view again, so that the miss overlaps the
// taking of the view. Harmless when `kept` is of a view since let go (AdjacencyGuessLine).
void prefetch_kept_adjacency_rows(const KeptNeighborView& kept, uint64_t node_id,
                                  Direction direction);

// The same with the view's deletions taken from `kept` when it holds them for `view`, and kept
// there for it (replacing another view's) when it does not: the same entries and errors.
void list_neighbor_entries(const std::shared_ptr<const ReadView>& view, uint64_t node_id,
                           const NeighborQuery& query, uint64_t limit, KeptNeighborView& kept,
                           std::vector<NeighborEntry>& entries);

// list_neighbors with the labels left as ids beside the name of each label used, for callers
// that show many entries. The same entries and errors.
struct NamedNeighborEntries {
  std::vector<NeighborEntry> entries;
  NeighborLabelNames label_names;
};
NamedNeighborEntries list_named_neighbors(const ReadView& view, uint64_t node_id,
                                          const NeighborQuery& query, uint64_t limit);

using LabelledNeighborMap = absl::flat_hash_map<uint64_t, std::vector<LabelledNeighborEntry>>;

// expand_neighbors_batch on the view with its prune lookup, keeping nodes whose listed edges all
// drop out (with an empty list) unless the prune step hid some neighbour. No ids, or a filter
// naming no registered edge label, give an empty map before the decay rate is checked.
LabelledNeighborMap list_neighbors_batch(const ReadView& view, std::span<const uint64_t> node_ids,
                                         const NeighborQuery& query);

// list_neighbors_batch with the labels left as ids beside the name of each label used.
struct NamedNeighborMap {
  NeighborMap entries;
  NeighborLabelNames label_names;
};
NamedNeighborMap list_named_neighbors_batch(const ReadView& view,
                                            std::span<const uint64_t> node_ids,
                                            const NeighborQuery& query);

}  // namespace quarvelle
