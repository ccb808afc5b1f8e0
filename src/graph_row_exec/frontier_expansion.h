// Growing binding rows along an edge pattern from the nodes they already bind: the incident edge
// ids of a frontier, gathered through the view's merged adjacency under the max_frontier cap, and
// their resolution into the visible edges the pattern can match (latest version, label, validity
// at the query's epoch, visible endpoints, the edge filter). The variable-length runtime runs the
// same two steps once per hop.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "access/frontier_adjacency.h"
#include "access/prune_rule.h"
#include "access/read_snapshot.h"
#include "access/segment_steps.h"
#include "core/engine_error.h"
#include "graph_row_exec/kept_room.h"
#include "graph_row_exec/node_position_map.h"
#include "read/adjacency_scan.h"
#include "memtable/memtable_adjacency.h"
#include "memtable/memtable_read.h"
#include "query/edge_filter.h"
#include "read/node_candidates.h"

namespace quarvelle {

class NodePropertyWhere;

// One resolved visible edge.
struct ExpandedEdge {
  uint64_t edge_id = 0;
  uint64_t from = 0;
  uint64_t to = 0;
  int64_t updated_at = 0;
  int64_t valid_from = 0;
  // Exclusive; an open end is the largest signed value.
  int64_t valid_to = 0;
  uint32_t label = 0;
  float weight = 0.0f;

  bool operator==(const ExpandedEdge&) const = default;
};

// Names the variable-length piece a cap failure happened in: `path` is its path alias, or
// "variable_length_piece_{piece_index}" without one.
struct VariableLengthPieceContext {
  std::string path;
  uint64_t piece_index = 0;
};

// InvalidOperation "graph row {name} exceeded configured cap {cap}", with
// "; path={}; piece_index={}" appended inside a variable-length piece.
EngineError graph_row_cap_error(std::string_view name, uint64_t cap,
                                const VariableLengthPieceContext* piece = nullptr);

// Absent: any label; present and empty: no label.
using EdgeLabelIds = std::optional<std::vector<uint32_t>>;

// One direction of collect_frontier_incident_edges: `nodes` (any order, repeats allowed) are
// the bound endpoints, outgoing meaning the edge's from. An empty set reads nothing. Otherwise the
// distinct node count, the incident edge count (asked for with a limit of max_frontier + 1) and
// the merged list's length are each raised into `frontier_peak` and checked against
// `max_frontier`; `accumulated` stays ascending and unique. `found`, when given, receives this
// direction's own edges (ascending, unique).
void collect_incident_edges_in_direction(const ReadView& view, std::vector<uint64_t>& accumulated,
                                         Direction direction, std::vector<uint64_t> nodes,
                                         const EdgeLabelIds& labels, uint64_t max_frontier,
                                         uint64_t& frontier_peak,
                                         const VariableLengthPieceContext* piece,
                                         std::vector<uint64_t>* found = nullptr);

// The outgoing, incoming and both sets in that order, the first failure ending the call; on
// success `accumulated` holds its earlier ids merged with every incident edge id, ascending and
// unique.
void collect_frontier_incident_edges(const ReadView& view, std::vector<uint64_t> outgoing,
                                     std::vector<uint64_t> incoming, std::vector<uint64_t> both,
                                     const EdgeLabelIds& labels, uint64_t max_frontier,
                                     uint64_t& frontier_peak, const VariableLengthPieceContext* piece,
                                     std::vector<uint64_t>& accumulated);

// The edges of `edge_ids` (ascending, unique) that are visible and pass: the latest version
// across the sources, a label in `labels`, valid_from <= at_epoch < valid_to, both endpoints live
// and not pruned, then the filter (metadata first, properties loaded only for the undecided
// edges and only the keys the filter reads). In input order; ids are resolved 256 at a time and
// each endpoint is read once per call.
std::vector<ExpandedEdge> expand_graph_row_frontier(const ReadView& view,
                                                    std::span<const uint64_t> edge_ids,
                                                    const EdgeLabelIds& labels,
                                                    const NormalizedEdgeFilter& filter,
                                                    int64_t at_epoch, PruneCutoffs cutoffs);

// Which resolved edges (by from and to as stored) a caller can still use: the rest are dropped
// before their endpoints are read. It must keep every edge the caller could bind, so that the
// answer is the unrestricted one with edges the caller would discard anyway left out.
using ExpandedEdgeKeep = std::function<bool(uint64_t from, uint64_t to)>;

// As above, `keep` (when given) applied after label and validity and before the endpoint reads.
std::vector<ExpandedEdge> expand_graph_row_frontier(const ReadView& view,
                                                    std::span<const uint64_t> edge_ids,
                                                    const EdgeLabelIds& labels,
                                                    const NormalizedEdgeFilter& filter,
                                                    int64_t at_epoch, PruneCutoffs cutoffs,
                                                    const ExpandedEdgeKeep* keep);

// The records an expansion read to check its endpoints, kept for a later read of the same fields
// of the same nodes in the same view (a WHERE over one node alias), so that each node is located
// once. An absent record is a node that is not live; a pruned node keeps its record, since
// hydration applies no prune policy.
struct NodeRecordMemo {
  // The node slot whose records the reader takes.
  uint64_t node_slot = 0;
  NodeHydrationOptions needs;
  // The records in reading order, and the position of each node's among them.
  std::vector<std::optional<HydratedNode>> records;
  NodePositionMap positions;
  // Per position, whether the expansion found the node visible (live and not pruned).
  std::vector<uint8_t> visible;
  // With `selected` (needs naming at most some properties), the nodes are held as
  // merged_node_selected_values reads them instead of in `records`: heads[p] and the values of
  // `keys` (ascending, distinct) at values[p * keys.size()...] for position p.
  bool selected = false;
  std::vector<std::string> keys;
  // Whether the reader asks for the nodes' labels: without, the selected heads are read with no
  // labels unless a prune cutoff needs them.
  bool labels = true;
  std::vector<NodeSelectedHead> heads;
  std::vector<std::optional<PropValue>> values;
  // The node at each position, and whether they ascend: an expansion reads its endpoints as one
  // sorted batch, so a memo filled by one step holds its nodes in id order.
  std::vector<uint64_t> ids;
  bool ascending = true;

  void clear() {
    records.clear();
    positions.clear();
    visible.clear();
    heads.clear();
    values.clear();
    ids.clear();
    ascending = true;
  }

  // Keeps `id` at the next position (`position`: ids.size(), the size of the list it indexes).
  // An id held already keeps its first position in the table, and the ids no longer ascend. The
  // table takes the ids at its first lookup (locate() walks beside ascending ids without one).
  void add(uint64_t id, uint32_t position) {
    assert(position == ids.size());
    positions.emplace_later(id, position);
    ascending = ascending && (ids.empty() || ids.back() < id);
    ids.push_back(id);
  }
  // add() of each of `batch` in turn, at the next positions.
  void add_all(std::span<const uint64_t> batch) {
    positions.emplace_later(batch, static_cast<uint32_t>(ids.size()));
    ascending = ascending && std::adjacent_find(batch.begin(), batch.end(), std::greater_equal<>()) == batch.end() &&
                (ids.empty() || batch.empty() || ids.back() < batch.front());
    ids.insert(ids.end(), batch.begin(), batch.end());
  }

  // The position of each of `sorted`, NodePositionMap::kNone where the memo lacks it. While the
  // memo's own nodes and `sorted` ascend, one merge walk beside them finds them all; otherwise
  // each is looked up, a few ids ahead of its lookup so that the misses overlap.
  std::vector<uint32_t> locate(std::span<const uint64_t> sorted) const;
};

// As above, the endpoints read with `memo->needs` and kept in `memo` when it is given. Without
// prune cutoffs, `known` (when given) answers the endpoints it holds and keeps those read here
// as metadata: the visibility of the view's nodes, shared by expansions over one view. The memo
// then keeps only the endpoints `known` did not hold.
std::vector<ExpandedEdge> expand_graph_row_frontier(const ReadView& view,
                                                    std::span<const uint64_t> edge_ids,
                                                    const EdgeLabelIds& labels,
                                                    const NormalizedEdgeFilter& filter,
                                                    int64_t at_epoch, PruneCutoffs cutoffs,
                                                    const ExpandedEdgeKeep* keep, NodeRecordMemo* memo,
                                                    EndpointVisibilityMap* known = nullptr);

// What expand_graph_row_frontier gives, without memo, for edges an edge query has verified on
// the same view under the same cutoffs and filter (newest version, label, both endpoints visible,
// the whole filter), each as that query read it: those of a label in `labels`, valid at the epoch
// and kept, in input order. Nothing is read again.
std::vector<ExpandedEdge> expand_verified_edges(std::span<const EdgeMeta> verified, const EdgeLabelIds& labels,
                                                int64_t at_epoch, const ExpandedEdgeKeep* keep);

// What the step walking a frontier knows of the endpoints it will meet, so that each is read at
// most once. `near_visible`: the frontier's own nodes were checked visible in this view, under
// these cutoffs, by the step that bound them, and are not read again. `far`, when given, is the
// far ends' node check, decided on metadata alone (no listed keys, no property filter): each far
// end's metadata is read once, for its visibility and for the check together, and the edges to a
// visible far end the check refuses are left out of the walk's edges, counted in `far_refused`
// (max_frontier counts them as resolved edges). `applied` says whether the walk took the checks;
// otherwise the caller checks the far ends itself.
// `far_where`, when given with a memo of the far ends' selected values, is the program of a
// WHERE reading those values alone, which the step's join asks of every row before making it:
// each visible far end is judged once as it is read, and the edges to one it refuses outright
// (a verdict, not a failure or a value it leaves to the row) are left out of the walk's edges,
// counted in `where_refused` and, per near end, in `where_refused_near` ((near end, edges) runs
// in walk order, a near end possibly in several), so that the join counts the rows they would
// have made without making their occurrences.
struct WalkEndpointChecks {
  bool near_visible = false;
  std::optional<NodeCandidateCheck> far;
  uint64_t far_refused = 0;
  const NodePropertyWhere* far_where = nullptr;
  uint64_t where_refused = 0;
  std::vector<std::pair<uint64_t, uint64_t>> where_refused_near;
  bool applied = false;
};

inline constexpr size_t kFrontierChunk = 256;

struct AdjacencyWalkMemo;

// The buffers one adjacency walk fills and drops before it returns: a caller that walks many
// small frontiers (the anchor chunks of every page of one request) keeps them between the walks,
// so that each walk clears them instead of growing them again from nothing.
// `edges` is the room of the list a walk returns: the walk takes it, and the caller gives the
// list back once it has made its occurrences of them. `frontier` is the room of the node list an
// edge step walks from, lent the same way.
struct AdjacencyWalkScratch {
  KeptRoom<ExpandedEdge, size_t{1} << 12> edges;
  KeptRoom<uint64_t, size_t{1} << 12> frontier;
  std::vector<EdgeMeta> kept;
  std::vector<uint64_t> unknown;
  // Per frontier node (by position), the entries the walk decided.
  std::vector<uint64_t> decided_at;
  // The near end of each edge the far check refused, for a walk that keeps its nodes.
  std::vector<uint64_t> refused_near;
  // The roles plan_frontier_sources gave the sources of `planned_for`, which the walks over them
  // take as they are (see frontier_plan): a page's runs walk one view's sources again and again,
  // and the plan reads each source's bounds, the memtables' under their locks. The sources are
  // only watched, never kept alive: a scratch kept past its view must not hold its memtables and
  // segments.
  std::weak_ptr<const ReadSources> planned_for;
  FrontierSources plan;
};

// expand_graph_row_frontier for the incident edges of `frontier` (ascending, distinct) in one
// stored direction, without an edge filter, read from the sources' adjacency entries themselves:
// each batch of at most kFrontierChunk frontier nodes is one ask of the merged frontier cursor,
// and the entries carry each edge's label, window and weight, so that no edge id is collected,
// sorted and resolved again. The same edges come out (in walk order, creation time left 0), and
// max_frontier sees the same counts: the frontier's nodes, then the distinct edges the
// incident-edge scan of the frontier lists. The endpoints of the whole step are read once the
// walk is done, as one sorted, deduplicated batch. Absent, nothing read, for a view holding tombstones
// (the walk and the scan apply deletions differently) or a direction of Both.
// `walked`, when given (only without `keep` and `memo`), answers the frontier nodes it holds for
// this piece, direction and epoch, and keeps those walked here: their edges come first, then the
// walked ones grouped by frontier node (the caller orders the occurrences itself).
// `checks`, when given (with `memo`, only a near side checked visible and no far check), is
// taken (see WalkEndpointChecks), with `walked` only when it has a far check or the walk is
// large; the edges that come out are the same either way. Taken with
// `memo`, the memo reads every far end it lacks, whether `known` holds it or not, so that its
// reader locates none of them again. With a far
// check, `walked` must be the memo of walks judged on that check (see AdjacencyWalkMemos): its
// nodes give their refused edges to `far_refused` as a walk of them would. `scratch`, when given, lends the walk its buffers (see AdjacencyWalkScratch).
std::optional<std::vector<ExpandedEdge>> expand_graph_row_adjacency(
    const ReadView& view, std::span<const uint64_t> frontier, Direction direction, const EdgeLabelIds& labels,
    int64_t at_epoch, PruneCutoffs cutoffs, const ExpandedEdgeKeep* keep, NodeRecordMemo* memo,
    EndpointVisibilityMap* known, uint64_t max_frontier, uint64_t& frontier_peak,
    const VariableLengthPieceContext* piece, AdjacencyWalkMemo* walked = nullptr,
    WalkEndpointChecks* checks = nullptr, AdjacencyWalkScratch* scratch = nullptr);

// expand_graph_row_adjacency for a directed step whose rows bind both ends (the step closing a
// cycle): `starts` (the stored from ends, ascending, distinct) are walked outgoing once per batch,
// and only the entries whose stored (from, to) `keep` names are resolved; `ends` (the stored to
// ends, ascending, distinct) are walked incoming only to count their edges. max_frontier sees what
// it sees when both incident-edge scans run and their union is taken: the start nodes, their
// edges, the end nodes, their edges, then the union (the two counts less the edges joining a start
// to an end), all before any endpoint is read. Absent, nothing read, where
// expand_graph_row_adjacency would be.
std::optional<std::vector<ExpandedEdge>> expand_graph_row_closing_adjacency(
    const ReadView& view, std::span<const uint64_t> starts, std::span<const uint64_t> ends,
    const EdgeLabelIds& labels, int64_t at_epoch, PruneCutoffs cutoffs, const ExpandedEdgeKeep& keep,
    EndpointVisibilityMap* known, uint64_t max_frontier, uint64_t& frontier_peak,
    const VariableLengthPieceContext* piece);

}  // namespace quarvelle
