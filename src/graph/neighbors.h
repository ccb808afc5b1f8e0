// Which edges touch a node as a read view sees them at a time t: the adjacency of every source
// (active memtable, frozen memtables, segments) merged newest source first per edge by the access
// layer, deletions of any source applied, the validity window tested, weights optionally decayed by age. Also the
// batch form for many nodes, and the resolution of node label filters by name.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "access/merged_adjacency.h"
#include "access/source_list.h"
#include "core/label_set.h"
#include "manifest/label_registry.h"
#include "memtable/memtable.h"
#include "memtable/memtable_adjacency.h"
#include "memtable/memtable_read.h"

namespace quarvelle {

// The deleted-id sets of a view (access/merged_adjacency.h).
DeletedIdSets collect_deleted_id_sets(const SourceList& sources);

// The deleted-id sets of a view when its sources hold few tombstones (what collect_neighbors
// would collect whole for each read), else nothing: a view with many has each read look up the
// deletions it meets instead.
std::optional<DeletedIdSets> few_deleted_id_sets(const SourceList& sources);

// The visible, valid edges of one node at `at_epoch` (now when absent). Sorted by decayed weight,
// highest first, only when `decay_lambda` > 0; otherwise in collection order (active memtable,
// then each older source). A `limit` of 0 keeps everything. `edge_label_ids`, when given, must be
// sorted and unique; an empty list passes nothing. InvalidOperation "decay_lambda must be
// non-negative" for a negative `decay_lambda`, before anything is read.
std::vector<NeighborEntry> collect_neighbors(const SourceList& sources, uint64_t node_id,
                                             Direction direction,
                                             std::optional<std::span<const uint32_t>> edge_label_ids,
                                             uint64_t limit, std::optional<int64_t> at_epoch,
                                             std::optional<float> decay_lambda,
                                             const DeletedIdSets* deleted = nullptr);
// The same into `out` (emptied first), whose room a reader may keep from one read to the next.
void collect_neighbors(const SourceList& sources, uint64_t node_id, Direction direction,
                       std::optional<std::span<const uint32_t>> edge_label_ids, uint64_t limit,
                       std::optional<int64_t> at_epoch, std::optional<float> decay_lambda,
                       const DeletedIdSets* deleted, std::vector<NeighborEntry>& out);

// What the batch forms do with a node some source lists edges for when none of them is visible
// (all deleted, or none valid at the epoch): the graph walks drop it, the batch neighbour read
// keeps it with an empty list.
enum class EmptyNeighborLists : uint8_t { Drop, Keep };

// What collect_neighbors gives, for many nodes in one pass over each source. Ids in any order,
// repeats allowed; a node no source lists an edge for is absent from the map, and with Drop so
// is one left without a visible edge.
NeighborMap collect_neighbors_batch(const SourceList& sources,
                                    std::span<const uint64_t> node_ids, Direction direction,
                                    std::optional<std::span<const uint32_t>> edge_label_ids,
                                    std::optional<int64_t> at_epoch,
                                    std::optional<float> decay_lambda,
                                    EmptyNeighborLists empty = EmptyNeighborLists::Drop);

// The neighbours a view's prune policies hide now, among the ascending, distinct ids given.
using PrunedNodeLookup =
    std::function<absl::flat_hash_set<uint64_t>(std::span<const uint64_t> sorted_ids)>;

// The prune lookup of a view: empty (no call needed) when the view holds no prune policy, else
// collect_pruned_node_ids on it. Borrows the view.
PrunedNodeLookup pruned_node_lookup(const ReadView& view);

// The neighbours of `entries` that `pruned` hides, asked once for their ascending, distinct ids;
// empty without a lookup.
absl::flat_hash_set<uint64_t> pruned_neighbor_ids(const PrunedNodeLookup& pruned,
                                                  std::span<const NeighborEntry> entries);

// Removes the entries whose neighbour is in `hidden`, keeping the order of the others.
void drop_pruned_neighbor_entries(std::vector<NeighborEntry>& entries,
                                  const absl::flat_hash_set<uint64_t>& hidden);

// collect_neighbors_batch, then, when the view has prune policies (`pruned` given) and they hide
// some neighbour, every entry whose neighbour they hide is removed and every node left without
// entries leaves the map (with Keep too: an empty list survives only when nothing was hidden).
NeighborMap expand_neighbors_batch(const SourceList& sources,
                                   std::span<const uint64_t> node_ids, Direction direction,
                                   std::optional<std::span<const uint32_t>> edge_label_ids,
                                   std::optional<int64_t> at_epoch,
                                   std::optional<float> decay_lambda,
                                   const PrunedNodeLookup* pruned,
                                   EmptyNeighborLists empty = EmptyNeighborLists::Drop);

// A neighbour entry as callers show it: the edge label by name.
struct LabelledNeighborEntry {
  uint64_t node_id = 0;
  uint64_t edge_id = 0;
  int64_t valid_from = 0;
  int64_t valid_to = 0;
  std::string label;
  float weight = 0.0f;

  bool operator==(const LabelledNeighborEntry&) const = default;
};

// The entries in order with their label names from the view's catalog; the first label id
// without a name fails the whole call with InvalidOperation "neighbor edge {} references missing
// edge-label label_id {}".
std::vector<LabelledNeighborEntry> map_neighbor_entry_labels(std::span<const NeighborEntry> entries,
                                                             const LabelCatalog& catalog);

// The name of each edge label some entries use, once per label id, in order of first use: what a
// caller showing many entries needs, where a name copied into every entry would cost more than
// the entry. Usually one or two labels.
using NeighborLabelNames = std::vector<std::pair<uint32_t, SharedLabelName>>;

// Adds the labels of `entries` that `names` lacks; fails like map_neighbor_entry_labels, at the
// first entry (in order) whose label id has no name.
void add_neighbor_label_names(std::span<const NeighborEntry> entries, const LabelCatalog& catalog,
                              NeighborLabelNames& names);

// --- Label filters ---

using LabelFilterMode = LabelMatchMode;

struct NodeLabelFilter {
  std::vector<std::string> labels;
  LabelFilterMode mode = LabelFilterMode::All;
};

// NodeLabelFilter { labels: ["A", "B"], mode: Any }
void append_node_label_filter_text(std::string& out, const NodeLabelFilter& filter);
std::string node_label_filter_text(const NodeLabelFilter& filter);

struct ResolvedLabelFilter {
  enum class Kind : uint8_t { Unfiltered, NoMatch, Labels };
  Kind kind = Kind::Unfiltered;
  LabelFilterMode mode = LabelFilterMode::All;
  NodeLabelSet labels;  // Labels only
  uint64_t unknown_label_count = 0;

  bool operator==(const ResolvedLabelFilter&) const = default;
};

// Validates every name first (the label-set rules and texts), then resolves them against the
// view's node-label names (its catalog's name-to-id table); unknown names are counted, never an
// error.
ResolvedLabelFilter resolve_label_filter(
    const absl::flat_hash_map<std::string, uint32_t>& node_names_to_ids,
    const std::optional<NodeLabelFilter>& filter);

bool label_filter_matches(const ResolvedLabelFilter& filter, const NodeLabelSet& labels);

// Node metadata newest source first: state 0 live, 1 deleted, 2 unknown.
std::vector<NodeMeta> source_node_metas(const SourceList& sources,
                                        std::span<const uint64_t> node_ids);

// Whether the view's prune policies hide a live node.
using NodePrunedFn = std::function<bool(const NodeMeta&)>;

// The ascending, distinct live ids among `node_ids` that pass the filter and that `pruned` (when
// given) does not hide. Unfiltered without `pruned` returns the ids without reading anything.
std::vector<uint64_t> filter_nodes_by_label(const SourceList& sources,
                                            std::span<const uint64_t> node_ids,
                                            const ResolvedLabelFilter& filter,
                                            const NodePrunedFn* pruned);

}  // namespace quarvelle
