#include "graph_row_exec/edge_counting.h"

#include <algorithm>
#include <limits>
#include <tuple>


#include "access/frontier_adjacency.h"
#include "graph/node_visibility.h"
#include "graph_row_exec/edge_expansion.h"
#include "graph_row_exec/edge_occurrence.h"
#include "graph_row_exec/fixed_path_executor.h"
#include "plan/edge_source_summary.h"
#include "read/point_reads.h"
#include "util/large_block_alloc.h"

namespace quarvelle {

namespace {

bool reads_slot(const GraphRowCollapse& c, const std::optional<BindingSlot>& slot) {
  return slot && std::find(c.read_slots.begin(), c.read_slots.end(), *slot) != c.read_slots.end();
}

// One counted edge of a bound node: `node` indexes the frontier.
struct CountedEntry {
  uint64_t neighbour = 0;
  uint64_t edge_id = 0;
  uint32_t node = 0;
  float weight = 0.0f;
};

// The step's arrays grow to tens of megabytes over a label's nodes (an entry per edge) and are
// freed when it ends: the large blocks the last step freed serve the next, already faulted in.
template <class T>
using CountingArray = std::vector<T, LargeBlockAllocator<T>>;

// Entries and frontier nodes are indexed by 32 bits, below this.
constexpr uint32_t kIndexLimit = std::numeric_limits<uint32_t>::max();

// The most ascending stretches of walked entries that are merged node by node (see count_frontier).
constexpr size_t kMostStretches = 16;

// The visibility of the frontier nodes and of the far ends of their entries, each distinct node
// read once: the two sets mostly overlap (a walk over a label's nodes ends at nodes of the same
// label). Node ids are handed out in order, so these nodes usually fill most of their id range:
// a byte per id of the range then answers each one by one load, and lists the distinct nodes in
// order for free. Sparse nodes are sorted and searched instead.
class NodeVerdicts {
 public:
  NodeVerdicts(std::span<const uint64_t> frontier, std::span<const CountedEntry> entries) {
    if (frontier.empty() && entries.empty()) return;
    uint64_t lo = frontier.empty() ? entries.front().neighbour : frontier.front();
    uint64_t hi = lo;
    for (const uint64_t id : frontier) {
      lo = std::min(lo, id);
      hi = std::max(hi, id);
    }
    for (const CountedEntry& e : entries) {
      lo = std::min(lo, e.neighbour);
      hi = std::max(hi, e.neighbour);
    }
    const uint64_t count = static_cast<uint64_t>(frontier.size() + entries.size());
    if (hi - lo < 8 * count + 4096) {
      low_ = lo;
      dense_.assign(hi - lo + 1, 0);
      for (const uint64_t id : frontier) dense_[id - lo] = 1;
      for (const CountedEntry& e : entries) dense_[e.neighbour - lo] = 1;
      for (uint64_t i = 0; i < dense_.size(); ++i) {
        if (dense_[i]) ids_.push_back(lo + i);
      }
    } else {
      ids_.reserve(count);
      ids_.assign(frontier.begin(), frontier.end());
      for (const CountedEntry& e : entries) ids_.push_back(e.neighbour);
      std::sort(ids_.begin(), ids_.end());
      ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
    }
  }

  // `memo`, when given (and the view has no prune policy), answers the nodes it knows and keeps
  // the verdicts read here for the runs after this one.
  void read(const SourceList& list, PruneCutoffs cutoffs, NodeVisibilityMemo* memo) {
    if (memo && !cutoffs) {
      sparse_.assign(ids_.size(), 0);
      std::vector<uint32_t> unknown;
      for (uint32_t i = 0; i < ids_.size(); ++i) {
        if (const auto it = memo->find(ids_[i]); it != memo->end()) {
          sparse_[i] = it->second ? 1 : 0;
        } else {
          unknown.push_back(i);
        }
      }
      std::vector<uint64_t> ask(unknown.size());
      for (size_t k = 0; k < unknown.size(); ++k) ask[k] = ids_[unknown[k]];
      const std::vector<uint8_t> fresh = node_visibility_flags(list, ask, cutoffs);
      for (size_t k = 0; k < unknown.size(); ++k) {
        sparse_[unknown[k]] = fresh[k];
        memo->emplace(ask[k], fresh[k] != 0);
      }
    } else {
      sparse_ = node_visibility_flags(list, ids_, cutoffs);
    }
    if (dense_.empty()) return;
    for (size_t i = 0; i < ids_.size(); ++i) dense_[ids_[i] - low_] = sparse_[i];
  }

  bool visible(uint64_t id) const {
    if (!dense_.empty()) return dense_[id - low_] != 0;
    return sparse_[static_cast<size_t>(std::lower_bound(ids_.begin(), ids_.end(), id) - ids_.begin())] != 0;
  }

 private:
  uint64_t low_ = 0;
  std::vector<uint8_t> dense_;
  std::vector<uint64_t> ids_;
  std::vector<uint8_t> sparse_;
};

// The position of `id` in the ascending `frontier`, looked for from `at`, the answer before: a
// walk and the rows mostly ask for the same node again or the next one.
size_t frontier_position(std::span<const uint64_t> frontier, size_t at, uint64_t id) {
  if (frontier[at] == id) return at;
  if (at + 1 < frontier.size() && frontier[at + 1] == id) return at + 1;
  return static_cast<size_t>(std::lower_bound(frontier.begin(), frontier.end(), id) - frontier.begin());
}

// The frontier's valid edges in the walk's direction, per frontier node: how many, the first in
// the general road's order of occurrences (far end, then edge id), and, when the caller reads
// every weight (`ordered`), all the weights grouped by node in that order. Absent when the walk
// meets more edges than max_frontier admits: the general road then fails with its own error.
struct FrontierCounts {
  // sizes[i], first[i]: of frontier[i]; first[i] is meaningful when sizes[i] > 0.
  CountingArray<uint32_t> sizes;
  CountingArray<CountedEntry> first;
  // Ordered only: begin[i] .. begin[i + 1] are the weights of frontier[i]'s edges.
  CountingArray<uint32_t> begin;
  CountingArray<float> weights;
  uint64_t kept = 0;
  uint64_t decided = 0;
};

// The verdicts of the frontier nodes by id, read before the walk, so that an entry whose far end
// is a frontier node (most of them, on a walk over one label's nodes) is decided as the walk meets
// it and never stored: 1 visible, 2 hidden, 0 where the id is no frontier node. Empty when the
// frontier is too sparse for a byte per id of its range; every entry then waits for its verdict.
class FrontierVerdicts {
 public:
  FrontierVerdicts(std::span<const uint64_t> frontier, std::span<const uint8_t> visible) {
    if (frontier.empty() || frontier.back() - frontier.front() >= 8 * frontier.size() + 4096) return;
    low_ = frontier.front();
    byte_.assign(frontier.back() - low_ + 1, 0);
    for (size_t i = 0; i < frontier.size(); ++i) byte_[frontier[i] - low_] = visible[i] ? 1 : 2;
  }
  uint8_t at(uint64_t id) const {
    const uint64_t k = id - low_;
    return k < byte_.size() ? byte_[k] : 0;
  }

 private:
  uint64_t low_ = 0;
  std::vector<uint8_t> byte_;
};

std::optional<FrontierCounts> count_frontier(const GraphRowExecContext& ctx, const BoundEdgePattern& edge,
                                             std::span<const uint64_t> frontier, Direction direction,
                                             bool ordered) {
  const uint64_t max_frontier = ctx.options().max_frontier;
  const SourceList list = source_list_of(ctx.view);
  DeletedIdCache deletions(list);
  // Tombstones make the merged incident-edge scan (what max_frontier counts) and the walk's
  // deletion tests see different edges; such views take the general road.
  if (!deletions.none_deleted()) return std::nullopt;
  const FrontierSources plan = plan_frontier_sources(list);
  const EdgeLabelFilter filter =
      edge.label_ids ? EdgeLabelFilter(std::span<const uint32_t>(*edge.label_ids)) : EdgeLabelFilter();
  const auto order = [](const CountedEntry& a, const CountedEntry& b) {
    return std::tie(a.neighbour, a.edge_id) < std::tie(b.neighbour, b.edge_id);
  };
  FrontierCounts counts;
  counts.sizes.assign(frontier.size(), 0);
  counts.first.resize(frontier.size());
  // A kept entry: counted, and the first of its node in the general road's order kept. Both
  // are the same whatever the order the entries come in.
  const auto take = [&](const CountedEntry& e) {
    uint32_t& size = counts.sizes[e.node];
    CountedEntry& first = counts.first[e.node];
    if (size++ == 0 || order(e, first)) first = e;
    ++counts.kept;
  };

  // Both endpoints must be visible, as the general road reads them after resolving each edge:
  // each distinct node is read once, and each entry then finds its verdict without a hash probe.
  // A count alone needs no entry kept once decided, so the frontier's verdicts are read first and
  // only entries toward other nodes wait for theirs; every entry is kept when the caller reads
  // them all, in order.
  std::vector<uint8_t> near_visible;
  std::optional<FrontierVerdicts> known;
  if (!ordered) {
    NodeVerdicts near(frontier, {});
    near.read(list, ctx.cutoffs, ctx.visible_nodes);
    near_visible.resize(frontier.size());
    for (size_t i = 0; i < frontier.size(); ++i) near_visible[i] = near.visible(frontier[i]) ? 1 : 0;
    known.emplace(frontier, near_visible);
  }
  SeenPairSet seen;
  CountingArray<CountedEntry> found;
  // Where each ascending stretch of `found` (by frontier position) starts.
  std::vector<size_t> stretches;
  uint64_t met = 0;
  size_t at = 0;
  const bool complete = expand_frontier(
      list, plan, frontier, direction, filter, ctx.at_epoch, deletions, seen,
      [&](uint64_t u, const NeighborEntry& e) {
        at = frontier_position(frontier, at, u);
        const CountedEntry entry{e.node_id, e.edge_id, static_cast<uint32_t>(at), e.weight};
        ++met;
        if (const uint8_t verdict = known ? known->at(e.node_id) : 0; verdict != 0) {
          if (verdict == 1 && near_visible[at]) take(entry);
        } else {
          if (found.empty() || entry.node < found.back().node) stretches.push_back(found.size());
          found.push_back(entry);
        }
        return counts.decided <= max_frontier;
      },
      &counts.decided);
  if (!complete || counts.decided > max_frontier) return std::nullopt;
  // Entries and nodes are indexed by 32 bits.
  if (std::max<uint64_t>(frontier.size(), met) >= kIndexLimit) return std::nullopt;

  NodeVerdicts verdicts(ordered ? frontier : std::span<const uint64_t>(), found);
  verdicts.read(list, ctx.cutoffs, ctx.visible_nodes);
  if (ordered) {
    near_visible.resize(frontier.size());
    for (size_t i = 0; i < frontier.size(); ++i) near_visible[i] = verdicts.visible(frontier[i]) ? 1 : 0;
  }
  const auto kept = [&](const CountedEntry& e) { return near_visible[e.node] && verdicts.visible(e.neighbour); };
  if (!ordered) {
    for (const CountedEntry& e : found) {
      if (kept(e)) take(e);
    }
    return counts;
  }
  // Each source walks the frontier in order, so the entries are a few ascending stretches, one per
  // source: a node's entries are taken from each stretch at once, those kept sorted in the general
  // road's order, and only their weights stay. Entries in many stretches are put in node order first.
  if (stretches.size() > kMostStretches) {
    std::stable_sort(found.begin(), found.end(),
                     [](const CountedEntry& a, const CountedEntry& b) { return a.node < b.node; });
    stretches.assign(1, 0);
  }
  std::vector<size_t> next(stretches.begin(), stretches.end());
  std::vector<size_t> end(stretches.begin() + (stretches.empty() ? 0 : 1), stretches.end());
  end.push_back(found.size());
  counts.begin.assign(frontier.size() + 1, 0);
  counts.weights.reserve(found.size());
  std::vector<CountedEntry> group;
  for (uint32_t i = 0; i < frontier.size(); ++i) {
    group.clear();
    for (size_t k = 0; k < next.size(); ++k) {
      for (; next[k] < end[k] && found[next[k]].node == i; ++next[k]) {
        const CountedEntry& e = found[next[k]];
        if (!kept(e)) continue;
        take(e);
        group.push_back(e);
      }
    }
    std::sort(group.begin(), group.end(), order);
    for (const CountedEntry& e : group) counts.weights.push_back(e.weight);
    counts.begin[i + 1] = static_cast<uint32_t>(counts.weights.size());
  }
  return counts;
}

// Whether the step counts its rows from the adjacency at all: one direction, no explicit edge or
// edge filter, a far end that takes every visible node and that the caller does not read.
bool counts_from_adjacency(const BoundEdgePattern& edge, const NormalizedNodePattern& far, const BindingSlot& far_slot,
                           const GraphRowCollapse& collapse) {
  return edge.direction != Direction::Both && edge.explicit_edge_ids.empty() && edge.filter.is_match_all() &&
         !(edge.label_ids && edge.label_ids->empty()) && accepts_every_visible_node(far) &&
         !reads_slot(collapse, far_slot);
}

// The counts of the bound nodes' edges, `frontier` their ids ascending without repeats, the
// walk taking `from_bound`'s direction; absent where the general road must decide (see
// count_collapsed_edge_step), nothing having been changed but the statistics' frontier peak.
std::optional<FrontierCounts> count_bound_nodes(const GraphRowExecContext& ctx, const BoundEdgePattern& edge,
                                                std::span<const uint64_t> frontier, bool from_bound,
                                                const GraphRowCollapse& collapse) {
  if (frontier.size() > ctx.options().max_frontier) return std::nullopt;
  // The walk direction from the bound node: an incoming piece bound at its from end walks the
  // edges stored toward that node.
  const Direction walk = from_bound == (edge.direction == Direction::Outgoing) ? Direction::Outgoing
                                                                                : Direction::Incoming;
  // The general road may read an edge candidate source instead of the adjacency; its choice is
  // kept so that the same reads (and their index-state reports) happen.
  EdgeSourcePattern source;
  (walk == Direction::Outgoing ? source.from_ids : source.to_ids).assign(frontier.begin(), frontier.end());
  if (choose_piece_edge_source(ctx, edge, source) != GraphEdgeSourceKind::EndpointAdjacency) {
    return std::nullopt;
  }
  std::optional<FrontierCounts> counts = count_frontier(ctx, edge, frontier, walk, collapse.weight_slot.has_value());
  if (!counts) return std::nullopt;
  uint64_t& peak = ctx.stats.frontier_peak;
  peak = std::max<uint64_t>({peak, frontier.size(), counts->decided});
  return counts;
}

// The counted rows of the bound nodes `near` (one per input row, in row order), as the general
// road gives them: each node with an edge keeps its row, which stands for that many rows.
// `keep(r, at)` is called for each kept input row r, `at` its node's frontier position, in row
// order, and says whether the row binds (a row whose bind fails is dropped, as there).
template <class Keep>
void take_counted_rows(const GraphRowExecContext& ctx, const FrontierCounts& counts,
                       std::span<const uint64_t> frontier, size_t rows, const auto& near, GraphRowCollapse& collapse,
                       Keep&& keep) {
  const uint64_t cap = ctx.options().max_intermediate_bindings;
  const bool read_weight = collapse.weight_slot.has_value();
  std::vector<uint64_t>& weights = collapse.weights;
  std::vector<float>& read = collapse.weights_read;
  weights.clear();
  read.clear();
  weights.reserve(rows);
  if (read_weight) read.reserve(counts.kept);
  uint64_t made = 0;
  size_t at = 0;
  for (size_t r = 0; r < rows; ++r) {
    at = frontier_position(frontier, at, near(r));
    const uint64_t n = counts.sizes[at];
    if (n == 0 || !keep(r, at)) continue;
    weights.push_back(n);
    made += n;
    if (made > cap) throw graph_row_cap_error("max_intermediate_bindings", cap);
    if (read_weight) {
      const auto begin = counts.weights.begin() + counts.begin[at];
      read.insert(read.end(), begin, begin + static_cast<ptrdiff_t>(n));
    }
  }
  uint64_t& peak = ctx.stats.frontier_peak;
  peak = std::max<uint64_t>(peak, counts.kept);
  collapse.rows = made;
  collapse.applied = true;
}

// `ids` ascending without repeats, or the same sorted and made so in `scratch`.
std::span<const uint64_t> ascending_distinct(std::span<const uint64_t> ids, std::vector<uint64_t>& scratch) {
  if (std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<uint64_t>()) == ids.end()) return ids;
  scratch.assign(ids.begin(), ids.end());
  std::sort(scratch.begin(), scratch.end());
  scratch.erase(std::unique(scratch.begin(), scratch.end()), scratch.end());
  return scratch;
}

}  // namespace

std::optional<std::vector<BindingRow>> count_collapsed_edge_step(const GraphRowExecContext& ctx,
                                                                 const BoundEdgePattern& edge,
                                                                 const NormalizedNodePattern& far,
                                                                 std::vector<BindingRow>& rows,
                                                                 GraphRowCollapse& collapse) {
  if (rows.empty()) return std::nullopt;
  // Every row binds the same one endpoint; the far one is neither bound nor read.
  const bool from_bound = endpoint_binding_of(rows.front(), edge.from_slot).bound;
  const BindingSlot& near_slot = from_bound ? edge.from_slot : edge.to_slot;
  const BindingSlot& far_slot = from_bound ? edge.to_slot : edge.from_slot;
  if (!counts_from_adjacency(edge, far, far_slot, collapse)) return std::nullopt;
  std::vector<uint64_t> frontier;
  frontier.reserve(rows.size());
  for (const BindingRow& row : rows) {
    const EndpointBinding near = endpoint_binding_of(row, near_slot);
    if (!near.bound || endpoint_binding_of(row, far_slot).bound) return std::nullopt;
    frontier.push_back(near.node);
  }
  std::sort(frontier.begin(), frontier.end());
  frontier.erase(std::unique(frontier.begin(), frontier.end()), frontier.end());
  const std::optional<FrontierCounts> counts = count_bound_nodes(ctx, edge, frontier, from_bound, collapse);
  if (!counts) return std::nullopt;
  if (counts->kept == 0) return std::vector<BindingRow>{};

  const EdgePatternSlots slots{edge.from_slot, edge.to_slot, edge.edge_slot, edge.hidden_slot};
  // The rows are bound in place and the kept ones closed up: nothing is copied.
  size_t kept = 0;
  const auto near = [&](size_t r) { return endpoint_binding_of(rows[r], near_slot).node; };
  take_counted_rows(ctx, *counts, frontier, rows.size(), near, collapse, [&](size_t r, size_t at) {
    // The row the general road keeps for this input row: its first occurrence, bound.
    BindingRow& row = rows[r];
    const uint64_t node = endpoint_binding_of(row, near_slot).node;
    const CountedEntry& first = counts->first[at];
    EdgeOccurrence occurrence;
    occurrence.edge.edge_id = first.edge_id;
    occurrence.start = from_bound ? node : first.neighbour;
    occurrence.end = from_bound ? first.neighbour : node;
    if (!bind_edge_occurrence(slots, occurrence, row)) return false;
    if (r != kept) rows[kept] = std::move(row);
    ++kept;
    return true;
  });
  rows.resize(kept);
  return std::move(rows);
}

bool count_collapsed_node_edges(const GraphRowExecContext& ctx, const BoundEdgePattern& edge,
                                const NormalizedNodePattern& far, bool from_bound, std::span<const uint64_t> ids,
                                GraphRowCollapse& collapse) {
  const BindingSlot& far_slot = from_bound ? edge.to_slot : edge.from_slot;
  if (ids.empty() || !counts_from_adjacency(edge, far, far_slot, collapse)) return false;
  std::vector<uint64_t> sorted;
  const std::span<const uint64_t> frontier = ascending_distinct(ids, sorted);
  const std::optional<FrontierCounts> counts = count_bound_nodes(ctx, edge, frontier, from_bound, collapse);
  if (!counts) return false;
  std::vector<uint64_t>& kept = collapse.node_ids;
  kept.clear();
  // No row at all, as the general road answers it.
  if (counts->kept == 0) return true;
  kept.reserve(ids.size());
  take_counted_rows(ctx, *counts, frontier, ids.size(), [&](size_t r) { return ids[r]; }, collapse,
                    [&](size_t r, size_t) {
                      kept.push_back(ids[r]);
                      return true;
                    });
  return true;
}

}  // namespace quarvelle
