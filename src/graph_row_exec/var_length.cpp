/*
 * Extends binding rows by the paths of a variable-length piece. Rows with a null endpoint are
 * dropped first, a piece of exactly one hop goes to the one-hop join, and the other rows are keyed
 * by the endpoints they already bind. Each distinct key is searched once, breadth first from its
 * seeds: a depth's frontier is offered as finished paths, then grown by one edge per entry. The
 * paths found are kept by key and bound into every row that shares it. The caps on frontier, paths
 * per start and rows throw instead of cutting the result short, and the counters of the call are
 * raised along the way.
 */
#include "graph_row_exec/var_length.h"

#include <algorithm>
#include <compare>
#include <limits>
#include <map>
#include <utility>

#include <absl/container/btree_map.h>
#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "graph_row/row_value.h"
#include "graph_row_plan/plan_pattern.h"
#include "graph_row_exec/one_hop.h"

namespace quarvelle {

namespace {

void raise_peak(uint64_t& peak, uint64_t value) { peak = std::max(peak, value); }

// A search seeded at the to end walks the piece backwards, so its edge direction flips; Both is
// its own reverse.
Direction reversed(Direction d) {
  switch (d) {
    case Direction::Outgoing: return Direction::Incoming;
    case Direction::Incoming: return Direction::Outgoing;
    case Direction::Both: return Direction::Both;
  }
  return d;
}

// Reports a slot index outside its row as an error, so that the callers never read past the slot
// vectors.
[[noreturn]] void fail_slot_bounds(BindingSlotKind kind, uint64_t index) {
  throw EngineError::invalid_operation(
      fmt::format("graph row {} slot {} is out of bounds", binding_slot_kind_word(kind), index));
}

// Whether the slot holds null; a hidden occurrence's null is its Null occurrence.
bool row_slot_is_null(const BindingRow& row, const BindingSlot& slot) {
  const uint64_t i = slot.slot_index;
  switch (slot.kind) {
    case BindingSlotKind::Node:
      if (i >= row.nodes.size()) fail_slot_bounds(slot.kind, i);
      return row.nodes[i].state == SlotState::Null;
    case BindingSlotKind::Edge:
      if (i >= row.edges.size()) fail_slot_bounds(slot.kind, i);
      return row.edges[i].state == SlotState::Null;
    case BindingSlotKind::Path:
      if (i >= row.paths.size()) fail_slot_bounds(slot.kind, i);
      return row.paths[i].state == SlotState::Null;
    case BindingSlotKind::Scalar:
      if (i >= row.scalars.size()) fail_slot_bounds(slot.kind, i);
      // A scalar can be null in two ways, by its slot state or by a bound value that is itself
      // null; both count.
      return row.scalars[i].state == SlotState::Null ||
             (row.scalars[i].state == SlotState::Bound && row.scalars[i].value.is_null());
    case BindingSlotKind::HiddenOccurrence:
      if (i >= row.hidden.size()) fail_slot_bounds(slot.kind, i);
      return row.hidden[i].state == SlotState::Null ||
             (row.hidden[i].state == SlotState::Bound &&
              row.hidden[i].value.kind == OccurrenceValue::Kind::Null);
  }
  return false;
}

// The frontier of one depth: every entry holds `width` node ids (the seed first) and one edge id
// fewer, kept side by side in two flat arrays so that growing a depth allocates per depth, not
// per entry.
struct Frontier {
  // One node and no edges is the shape of a bare seed at depth 0. The width is at least 1, which
  // size() relies on when it divides by it.
  size_t width = 1;
  std::vector<uint64_t> nodes;
  std::vector<uint64_t> edges;

  size_t size() const { return nodes.size() / width; }
  bool empty() const { return nodes.empty(); }
  std::span<const uint64_t> node_row(size_t i) const { return {nodes.data() + i * width, width}; }
  // With width 3, entry 1 has its nodes at positions 3 to 5 and its edges at 2 and 3. At width 1
  // the edge row is empty.
  std::span<const uint64_t> edge_row(size_t i) const { return {edges.data() + i * (width - 1), width - 1}; }
  // The node the entry has reached, from which the next depth grows.
  uint64_t last(size_t i) const { return nodes[i * width + width - 1]; }
};

// By node ids, then edge ids, element by element.
bool entry_less(const Frontier& f, size_t a, size_t b) {
  const auto na = f.node_row(a), nb = f.node_row(b);
  const auto c = std::lexicographical_compare_three_way(na.begin(), na.end(), nb.begin(), nb.end());
  if (c != 0) return c < 0;
  const auto ea = f.edge_row(a), eb = f.edge_row(b);
  return std::lexicographical_compare(ea.begin(), ea.end(), eb.begin(), eb.end());
}

// Node and edge ids in from-alias to to-alias order.
struct FoundPath {
  // Both spans look into the storage of a FoundPaths, so they hold only until its next push or
  // sort.
  std::span<const uint64_t> nodes;
  std::span<const uint64_t> edges;
};

// Fewer hops come first, then smaller node ids, then smaller edge ids. The path 1, 9 thus precedes
// 1, 2, 3 although 2 is less than 9.
bool found_less(const FoundPath& a, const FoundPath& b) {
  if (a.edges.size() != b.edges.size()) return a.edges.size() < b.edges.size();
  const auto c = std::lexicographical_compare_three_way(a.nodes.begin(), a.nodes.end(), b.nodes.begin(), b.nodes.end());
  if (c != 0) return c < 0;
  return std::lexicographical_compare(a.edges.begin(), a.edges.end(), b.edges.begin(), b.edges.end());
}

// The paths of a search side by side: path i's node ids, then its edge ids, at ids[begin[i]...],
// so that a search of thousands of paths allocates per growth of two arrays, not per path.
class FoundPaths {
 public:
  size_t size() const { return hops_.size(); }
  bool empty() const { return hops_.empty(); }
  // A path of h hops takes 2h + 1 ids. With 2 hops, three node ids start at begin_[i] and two edge
  // ids follow at begin_[i] + 3.
  FoundPath operator[](size_t i) const {
    const uint64_t* at = ids_.data() + begin_[i];
    return FoundPath{{at, hops_[i] + size_t{1}}, {at + hops_[i] + 1, hops_[i]}};
  }
  // Appends the path, its ids reversed when `reverse`.
  void push(std::span<const uint64_t> nodes, std::span<const uint64_t> edges, bool reverse) {
    // The start offset must be taken before the ids are appended, since it is the size of the
    // array at that moment.
    begin_.push_back(ids_.size());
    hops_.push_back(static_cast<uint32_t>(edges.size()));
    // A search from the to end collects nodes 9, 5, 2 with edges 71, 70; stored reversed they read
    // 2, 5, 9 with 70, 71, which is from-to order.
    if (reverse) {
      ids_.insert(ids_.end(), nodes.rbegin(), nodes.rend());
      ids_.insert(ids_.end(), edges.rbegin(), edges.rend());
    } else {
      ids_.insert(ids_.end(), nodes.begin(), nodes.end());
      ids_.insert(ids_.end(), edges.begin(), edges.end());
    }
  }
  // Sorts the paths from `first` on by found_less.
  void sort_from(size_t first) {
    const size_t n = size();
    auto less = [&](size_t a, size_t b) { return found_less((*this)[a], (*this)[b]); };
    bool sorted = true;
    // Paths of a forward search arrive in order already, since depths rise and each frontier is
    // sorted, so this one pass usually spares the sort. Reversed paths were sorted from their
    // other end and can need it. With nothing after `first` the loop does not run and the method
    // returns.
    for (size_t i = first + 1; sorted && i < n; ++i) sorted = !less(i, i - 1);
    if (sorted) return;
    std::vector<size_t> order(n - first);
    for (size_t i = 0; i < order.size(); ++i) order[i] = first + i;
    std::sort(order.begin(), order.end(), less);
    // Paths are only appended, so those from `first` on fill the tail of ids_ without gaps, and
    // begin_[first] is the lowest offset among them. The sorted copy therefore has exactly the
    // length of the tail it overwrites.
    const size_t base = first < n ? begin_[first] : ids_.size();
    std::vector<uint64_t> ids;
    ids.reserve(ids_.size() - base);
    std::vector<size_t> begins;
    std::vector<uint32_t> hops;
    begins.reserve(order.size());
    hops.reserve(order.size());
    // The reordered paths go to fresh arrays, because operator[] still reads the old ones while
    // the loop runs.
    for (const size_t i : order) {
      const FoundPath p = (*this)[i];
      begins.push_back(base + ids.size());
      hops.push_back(hops_[i]);
      ids.insert(ids.end(), p.nodes.begin(), p.nodes.end());
      ids.insert(ids.end(), p.edges.begin(), p.edges.end());
    }
    std::copy(ids.begin(), ids.end(), ids_.begin() + static_cast<std::ptrdiff_t>(base));
    std::copy(begins.begin(), begins.end(), begin_.begin() + static_cast<std::ptrdiff_t>(first));
    std::copy(hops.begin(), hops.end(), hops_.begin() + static_cast<std::ptrdiff_t>(first));
  }

 private:
  std::vector<uint64_t> ids_;
  std::vector<size_t> begin_;
  std::vector<uint32_t> hops_;
};

// The result of one search key: its paths in from-to order, and how many seeds were tried, which
// the notes report for every row that uses the group.
struct SearchGroup {
  FoundPaths paths;
  uint64_t seeds = 0;
};

// (bound start, bound end); absent orders before present.
using SearchGroupKey = std::pair<std::optional<uint64_t>, std::optional<uint64_t>>;

// A node to search from. With `reverse` it stands at the to end, and the walk runs towards the
// from end.
struct Seed {
  uint64_t node = 0;
  bool reverse = false;
};

// Finds the paths for one key at a time. What a group accumulates lives in search_group; the
// object itself keeps only references and the path limit, so one instance serves every key of a
// call.
class Search {
 public:
  Search(const VarLengthCall& call, const BoundVariableLengthPattern& piece,
         const NormalizedNodePattern& from_pattern, const NormalizedNodePattern& to_pattern)
      : call_(call), piece_(piece), from_pattern_(from_pattern), to_pattern_(to_pattern) {
    // With two endpoint slots every path of a group becomes a row of each left row that asks for
    // it (the group key is exactly what the row binds), unless a zero-hop path meets a
    // relationship slot. A group holding more paths than the row cap can then only fail, so the
    // search fails as soon as it would hold one more, instead of finishing an oversized fan-out.
    const bool every_path_a_row =
        !(piece.from_slot == piece.to_slot) && !(piece.edge_slot && piece.min_hops == 0);
    // With first_row_only the limit stays off, since the caller stops at the first row it makes
    // and a large group need not fail.
    if (every_path_a_row && !call.first_row_only) path_limit_ = call.limits.max_intermediate_bindings;
  }

  // A bound start is preferred as the seed, with a bound end as the target. Key (5, 9) walks
  // forward from 5 and keeps paths that end at 9; key (none, 9) walks backward from 9; a key
  // without either takes its seeds from the node candidates of one side.
  SearchGroup search_group(const SearchGroupKey& key) {
    SearchGroup group;
    // Shared by all seeds of the group, because in a reverse search several seeds can reach the
    // same start, and their paths count together against max_paths_per_start.
    absl::flat_hash_map<uint64_t, uint64_t> per_start;
    auto run = [&](uint64_t node, bool reverse, std::optional<uint64_t> target) {
      ++group.seeds;
      search_seed(Seed{node, reverse}, target, per_start, group.paths);
    };
    if (key.first) {
      run(*key.first, false, key.second);
    } else if (key.second) {
      run(*key.second, true, std::nullopt);
    } else {
      const auto [ids, reverse] = unbound_seeds();
      for (uint64_t id : ids) run(id, reverse, std::nullopt);
    }
    return group;
  }

 private:
  // The candidates of one side, or nothing when they exceed max_frontier: that refusal is the
  // one the other side can make unnecessary, so it is decided by the caller. Read and planning
  // errors are not refusals and travel at once.
  std::optional<std::vector<uint64_t>> endpoint_candidates(const NormalizedNodePattern& pattern) {
    const uint64_t cap = call_.limits.max_frontier;
    // One id more than the cap is asked for, so that an excess shows. The saturating sum keeps a
    // cap of the largest value from wrapping to 0.
    VarLengthGraph::NodeCandidates found = call_.graph.node_candidates(pattern, saturating_add(cap, 1));
    if (found.has_more || found.ids.size() > cap) return std::nullopt;
    raise_peak(call_.counters.frontier_peak, found.ids.size());
    return std::move(found.ids);
  }

  std::pair<std::vector<uint64_t>, bool> unbound_seeds() {
    const bool from_anchored = runtime_node_pattern_anchored(from_pattern_);
    const bool to_anchored = runtime_node_pattern_anchored(to_pattern_);
    const bool full = call_.limits.allow_full_scan;
    // With neither side narrowed by ids, labels or a filter, seeds could come only from reading
    // every node, which the query has to permit.
    if (!from_anchored && !to_anchored && !full) {
      throw EngineError::invalid_operation(
          "graph row variable-length pattern requires an anchor or allow_full_scan=true");
    }
    const bool want_start = from_anchored || full;
    const bool want_end = to_anchored || full;
    std::optional<std::vector<uint64_t>> start;
    std::optional<std::vector<uint64_t>> end;
    // Both sides are read when both are allowed, so that the search can start from the one with
    // fewer candidates.
    if (want_start) start = endpoint_candidates(from_pattern_);
    if (want_end) end = endpoint_candidates(to_pattern_);
    if (start && end) {
      // Ties go to the start side: 3 starts and 3 ends search forward, 3 starts and 2 ends search
      // backward from the ends.
      if (end->size() >= start->size()) return {std::move(*start), false};
      return {std::move(*end), true};
    }
    // Here just one side gave candidates: the other was not wanted or exceeded the cap.
    if (start) return {std::move(*start), false};
    if (end) return {std::move(*end), true};
    // Reached only when each side that was tried exceeded max_frontier.
    throw variable_length_cap_error("max_frontier", call_.limits.max_frontier, piece_);
  }

  // Runs the breadth-first search of one seed and appends its paths to `out`, sorted among
  // themselves. The paths of earlier seeds stay where they are, so a group is ordered seed by
  // seed.
  void search_seed(const Seed& seed, std::optional<uint64_t> target,
                   absl::flat_hash_map<uint64_t, uint64_t>& per_start, FoundPaths& out) {
    const uint64_t max_frontier = call_.limits.max_frontier;
    raise_peak(call_.counters.frontier_peak, 1);
    // The seed alone is a frontier of one, so a cap of 0 fails even for a piece that would accept
    // the zero-hop path.
    if (max_frontier == 0) throw variable_length_cap_error("max_frontier", 0, piece_);
    Frontier frontier;
    frontier.nodes.push_back(seed.node);
    // The pattern that finished paths must meet at the end away from the seed.
    const NormalizedNodePattern& far_pattern = seed.reverse ? from_pattern_ : to_pattern_;
    const size_t first_found = out.size();
    for (unsigned depth = 0;; ++depth) {
      // A depth is offered before it is grown. For 1 to 3 hops, depth 0 is skipped, depths 1, 2
      // and 3 are offered, and the loop leaves at 3 without growing a fourth. With min_hops 0 the
      // seed itself is offered as a zero-hop path.
      if (depth >= piece_.min_hops) accept_candidates(seed, target, far_pattern, frontier, per_start, out);
      if (depth >= piece_.max_hops) break;
      frontier = expand(frontier, seed.reverse ? reversed(piece_.direction) : piece_.direction);
      // If no path has this many hops, none can have more.
      if (frontier.empty()) break;
    }
    out.sort_from(first_found);
  }

  // Turns the frontier entries that end on an acceptable node into found paths. It leaves the
  // frontier as it is: an entry rejected here can still grow into a path that is accepted at a
  // later depth.
  void accept_candidates(const Seed& seed, std::optional<uint64_t> target,
                         const NormalizedNodePattern& far_pattern, const Frontier& frontier,
                         absl::flat_hash_map<uint64_t, uint64_t>& per_start, FoundPaths& out) {
    std::vector<size_t> hits;
    std::vector<uint64_t> far;
    for (size_t i = 0; i < frontier.size(); ++i) {
      const uint64_t last = frontier.last(i);
      if (target && last != *target) continue;
      hits.push_back(i);
      far.push_back(last);
    }
    if (hits.empty()) return;
    // The far ends of the whole depth are verified in one call. `far` can name a node more than
    // once, as several paths may end on it.
    const absl::flat_hash_set<uint64_t> accepted = call_.graph.verify_endpoints(far_pattern, far);
    for (size_t i : hits) {
      if (!accepted.contains(frontier.last(i))) continue;
      const auto nodes = frontier.node_row(i);
      // The count belongs to the node at the from end, which in a reverse search is the last node
      // reached and not the seed.
      uint64_t& count = per_start[seed.reverse ? nodes.back() : nodes.front()];
      // Checked before counting, so a cap of 2 lets two paths of a start through and throws on the
      // third.
      if (count >= call_.limits.max_paths_per_start) {
        throw variable_length_cap_error("max_paths_per_start", call_.limits.max_paths_per_start, piece_);
      }
      ++count;
      // `out` holds the paths of all seeds of the group so far, so the limit applies to the group
      // and not to one seed.
      if (path_limit_ && out.size() >= *path_limit_) {
        throw variable_length_cap_error("max_intermediate_bindings", *path_limit_, piece_);
      }
      out.push(nodes, frontier.edge_row(i), seed.reverse);
    }
  }

  // Grows every entry by each matching edge at its last node that the entry does not already use.
  // Edges are read once per distinct last node, grouped by node, then joined back to the entries.
  // An empty result ends the seed's search.
  Frontier expand(const Frontier& frontier, Direction direction) {
    const uint64_t max_frontier = call_.limits.max_frontier;
    uint64_t& peak = call_.counters.frontier_peak;
    std::vector<uint64_t> nodes;
    nodes.reserve(frontier.size());
    for (size_t i = 0; i < frontier.size(); ++i) nodes.push_back(frontier.last(i));
    // Many entries can end on one node. The sorted, distinct list lets its edges be fetched once
    // and lets the binary searches below find its position.
    std::sort(nodes.begin(), nodes.end());
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    raise_peak(peak, nodes.size());
    if (nodes.size() > max_frontier) throw variable_length_cap_error("max_frontier", max_frontier, piece_);
    Frontier next;
    next.width = frontier.width + 1;
    if (nodes.empty()) return next;
    // A label list that is present but empty admits no edge, whereas an absent one does not stop
    // the search here.
    if (piece_.filter.is_match_none() || (piece_.label_ids && piece_.label_ids->empty())) return next;

    std::optional<std::vector<ExpandedEdge>> walked;
    // Explicit edge ids bypass the walk. Without them the walk may still return nothing, and the
    // edges are then listed by id and resolved in two steps.
    if (piece_.explicit_edge_ids.empty()) walked = call_.graph.walk_edges(nodes, direction, piece_, max_frontier, peak);
    if (!walked) {
      std::vector<uint64_t> ids;
      if (!piece_.explicit_edge_ids.empty()) {
        // Explicit ids are taken whether or not they touch this frontier; attach drops those that
        // do not. Duplicates go first, since a repeated id would otherwise count twice against the
        // cap and could yield the same path twice.
        ids = piece_.explicit_edge_ids;
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        raise_peak(peak, ids.size());
        if (ids.size() > max_frontier) throw variable_length_cap_error("max_frontier", max_frontier, piece_);
      } else {
        ids = call_.graph.incident_edges(nodes, direction, piece_, max_frontier, peak);
      }
      walked = call_.graph.resolve_edges(ids, piece_);
    }
    const std::vector<ExpandedEdge>& edges = *walked;

    // The (neighbour, edge) pairs of each frontier node side by side, those of nodes[k] at
    // pairs[first[k], first[k + 1]) in ascending order: one array for the depth, not one per node.
    std::vector<size_t> first(nodes.size() + 1, 0);
    // at_of[j] is the position in `nodes` that attached[j] belongs to, so the two arrays must grow
    // together.
    std::vector<uint32_t> at_of;
    std::vector<std::pair<uint64_t, uint64_t>> attached;
    at_of.reserve(edges.size());
    attached.reserve(edges.size());
    auto attach = [&](uint64_t node, uint64_t neighbour, uint64_t edge) {
      // An edge whose near end is not in the frontier has nothing to extend and is left out.
      const auto it = std::lower_bound(nodes.begin(), nodes.end(), node);
      if (it == nodes.end() || *it != node) return;
      const auto k = static_cast<uint32_t>(it - nodes.begin());
      at_of.push_back(k);
      attached.emplace_back(neighbour, edge);
      // Counted one place to the right, so that the running sum below turns the counts into start
      // offsets.
      ++first[k + 1];
    };
    for (const ExpandedEdge& e : edges) {
      switch (direction) {
        case Direction::Outgoing: attach(e.from, e.to, e.edge_id); break;
        case Direction::Incoming: attach(e.to, e.from, e.edge_id); break;
        case Direction::Both:
          attach(e.from, e.to, e.edge_id);
          // Under Both, an edge can be followed from either end, but a self-loop has a single end;
          // attaching it twice would produce every path through it twice.
          if (e.from != e.to) attach(e.to, e.from, e.edge_id);
          break;
      }
    }
    // Counts of 2, 0 and 1 for three nodes become offsets 0, 2, 2, 3: the first node owns pairs 0
    // and 1, the second none, the third pair 2.
    for (size_t k = 0; k < nodes.size(); ++k) first[k + 1] += first[k];
    std::vector<std::pair<uint64_t, uint64_t>> pairs(attached.size());
    {
      // The write positions move as pairs are placed, so they are a copy; `first` must keep the
      // slice bounds for the loops that follow.
      std::vector<size_t> fill(first.begin(), first.end() - 1);
      for (size_t j = 0; j < attached.size(); ++j) pairs[fill[at_of[j]]++] = attached[j];
    }
    for (size_t k = 0; k < nodes.size(); ++k) {
      std::sort(pairs.begin() + static_cast<std::ptrdiff_t>(first[k]),
                pairs.begin() + static_cast<std::ptrdiff_t>(first[k + 1]));
    }

    Frontier grown;
    grown.width = next.width;
    size_t count = 0;
    for (size_t i = 0; i < frontier.size(); ++i) {
      // The search finds an exact match, as `nodes` was built from these same last nodes.
      const auto k = static_cast<size_t>(std::lower_bound(nodes.begin(), nodes.end(), frontier.last(i)) - nodes.begin());
      const auto path_nodes = frontier.node_row(i);
      const auto path_edges = frontier.edge_row(i);
      for (size_t j = first[k]; j < first[k + 1]; ++j) {
        const auto& [neighbour, edge] = pairs[j];
        // A path may not use an edge twice, though it may return to a node. Over an undirected
        // edge from 4 to 7 it cannot step straight back, but a parallel edge would let it.
        if (std::find(path_edges.begin(), path_edges.end(), edge) != path_edges.end()) continue;
        // The cap also bounds the entries of the new depth, not just its distinct nodes, and is
        // tested before the arrays grow.
        if (count >= max_frontier) throw variable_length_cap_error("max_frontier", max_frontier, piece_);
        ++count;
        grown.nodes.insert(grown.nodes.end(), path_nodes.begin(), path_nodes.end());
        grown.nodes.push_back(neighbour);
        grown.edges.insert(grown.edges.end(), path_edges.begin(), path_edges.end());
        grown.edges.push_back(edge);
      }
    }
    // Extensions of one entry come out in order; entries whose node lists tie but whose edges
    // differ (parallel edges) can interleave, so the order is restored where it is not kept.
    std::vector<size_t> order(count);
    for (size_t i = 0; i < count; ++i) order[i] = i;
    auto less = [&](size_t a, size_t b) { return entry_less(grown, a, b); };
    // Take entries 1, 2 by edge 10 and 1, 2 by edge 11, each growing to nodes 3 and 4. They come
    // out ending 3, 4, 3, 4, but node order wants both entries ending in 3 first.
    if (!std::is_sorted(order.begin(), order.end(), less)) {
      std::sort(order.begin(), order.end(), less);
      next.nodes.reserve(grown.nodes.size());
      next.edges.reserve(grown.edges.size());
      for (size_t i : order) {
        const auto n = grown.node_row(i);
        const auto e = grown.edge_row(i);
        next.nodes.insert(next.nodes.end(), n.begin(), n.end());
        next.edges.insert(next.edges.end(), e.begin(), e.end());
      }
    } else {
      next = std::move(grown);
    }
    raise_peak(peak, count);
    return next;
  }

  // The call, the piece and both patterns are held by reference and must outlive the search.
  const VarLengthCall& call_;
  const BoundVariableLengthPattern& piece_;
  // The most paths a group may hold; absent when a larger group need not exceed the row cap.
  std::optional<uint64_t> path_limit_;
  const NormalizedNodePattern& from_pattern_;
  const NormalizedNodePattern& to_pattern_;
};

// Slot indexes count within one kind, so node slot 0 and edge slot 0 differ only by kind; both
// fields have to match.
bool same_slot(const BindingSlotEntry& entry, const BindingSlot& slot) {
  return entry.kind == slot.kind && entry.slot_index == slot.slot_index;
}

// A wrong kind or an index outside the row gives false instead of an error, which makes
// selection_threshold decline and leaves the rows to be made in the usual way.
bool slot_unbound(const BindingRow& row, const BindingSlot& slot, BindingSlotKind kind) {
  if (slot.kind != kind) return false;
  const uint64_t i = slot.slot_index;
  switch (kind) {
    case BindingSlotKind::Node: return i < row.nodes.size() && row.nodes[i].state == SlotState::Unbound;
    case BindingSlotKind::Edge: return i < row.edges.size() && row.edges[i].state == SlotState::Unbound;
    case BindingSlotKind::Path: return i < row.paths.size() && row.paths[i].state == SlotState::Unbound;
    case BindingSlotKind::HiddenOccurrence: return i < row.hidden.size() && row.hidden[i].state == SlotState::Unbound;
    case BindingSlotKind::Scalar: return false;
  }
  return false;
}

// The far end past which the rows `paths` give `row` can be left to the selection unmade, or
// none. It is the selection's bound-th smallest far end, when every path gives a row (each of
// its binds succeeds, so that appending it could fail only on the row cap) and the far end's
// entry leads the logical row key among the entries the rows differ in: the rows whose far end
// lies past it follow at least `bound` rows of their own.
std::optional<uint64_t> selection_threshold(const VarLengthRowSelection& selection,
                                            const BoundVariableLengthPattern& piece, const BindingRow& row,
                                            const FoundPaths& paths) {
  // With no more paths than the bound there is nothing to leave out, and a bound of 0 has no
  // smallest end to pick.
  if (paths.size() <= selection.bound || selection.bound == 0) return std::nullopt;
  const BindingSlot& from = piece.from_slot;
  const BindingSlot& to = piece.to_slot;
  if (from.kind != BindingSlotKind::Node || to.kind != BindingSlotKind::Node ||
      from.slot_index == to.slot_index || from.slot_index >= row.nodes.size() ||
      !slot_unbound(row, to, BindingSlotKind::Node)) {
    return std::nullopt;
  }
  const RowNodeSlot& start = row.nodes[from.slot_index];
  if (start.state == SlotState::Null) return std::nullopt;
  if (piece.edge_slot && !slot_unbound(row, *piece.edge_slot, BindingSlotKind::Edge)) return std::nullopt;
  if (piece.path_slot && !slot_unbound(row, *piece.path_slot, BindingSlotKind::Path)) return std::nullopt;
  if (piece.hidden_slot && !slot_unbound(row, *piece.hidden_slot, BindingSlotKind::HiddenOccurrence)) {
    return std::nullopt;
  }
  // The entries of the slots the piece binds; every other slot keeps the input row's value, and
  // an unbound start varies only when the paths start from more than one seed.
  const uint64_t first_start = paths[0].nodes.front();
  bool from_varies = false;
  // A bound start is the same in every row, so only an unbound one needs the comparison.
  for (size_t i = 1; start.state == SlotState::Unbound && !from_varies && i < paths.size(); ++i) {
    from_varies = paths[i].nodes.front() != first_start;
  }
  // An entry ahead of the far end that differs between rows would decide their order first. If
  // starts vary and lead the key, the row (1, 90) precedes (2, 10), and the far end alone says
  // nothing about which rows come first.
  for (const BindingSlotEntry& entry : selection.entries) {
    if (same_slot(entry, to)) break;
    if ((from_varies && same_slot(entry, from)) || (piece.edge_slot && same_slot(entry, *piece.edge_slot)) ||
        (piece.path_slot && same_slot(entry, *piece.path_slot)) ||
        (piece.hidden_slot && same_slot(entry, *piece.hidden_slot))) {
      return std::nullopt;
    }
  }
  std::vector<uint64_t> ends;
  ends.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    const FoundPath path = paths[i];
    if (start.state == SlotState::Bound && path.nodes.front() != start.value.id) return std::nullopt;
    // A zero-hop path makes no row when an edge slot must be bound. Counting its end could set the
    // threshold with fewer than `bound` rows at or before it.
    if (piece.edge_slot && path.edges.empty()) return std::nullopt;
    ends.push_back(path.nodes.back());
  }
  // For ends 3, 9, 5, 3 and a bound of 3, the third smallest is 5, so only the path ending at 9 is
  // left unmade. Equal ends count separately because each path makes its own row.
  const auto nth = ends.begin() + static_cast<std::ptrdiff_t>(selection.bound - 1);
  std::nth_element(ends.begin(), nth, ends.end());
  return *nth;
}

}  // namespace

// The name that errors and notes use for the piece: its path alias, else its edge alias, else one
// made from its position, such as variable_length_piece_2.
std::string variable_length_path_name(const BoundVariableLengthPattern& piece) {
  if (piece.path_alias) return *piece.path_alias;
  if (piece.edge_alias) return *piece.edge_alias;
  return fmt::format("variable_length_piece_{}", piece.piece_position);
}

VariableLengthPieceContext variable_length_piece_context(const BoundVariableLengthPattern& piece) {
  return VariableLengthPieceContext{variable_length_path_name(piece), piece.piece_position};
}

// Builds the error without throwing it, so the throw stays visible at each place a cap is checked.
EngineError variable_length_cap_error(std::string_view cap, uint64_t value,
                                      const BoundVariableLengthPattern& piece) {
  return EngineError::invalid_operation(fmt::format("graph row {} exceeded configured cap {}; path={}; piece_index={}",
                                                    cap, value, variable_length_path_name(piece),
                                                    piece.piece_position));
}

// Returns a reference into `pattern`, which has to outlive its use. An unknown alias and an index
// past the node list are reported as separate errors.
const NormalizedNodePattern& resolve_runtime_node_pattern(const BoundGraphPattern& pattern,
                                                          std::string_view alias) {
  const auto it = pattern.node_index.find(std::string(alias));
  if (it == pattern.node_index.end()) {
    throw EngineError::invalid_operation(fmt::format("graph row runtime is missing node alias '{}'", alias));
  }
  if (it->second >= pattern.nodes.size()) {
    throw EngineError::invalid_operation(
        fmt::format("graph row runtime node index {} for alias '{}' is out of bounds", it->second, alias));
  }
  return pattern.nodes[it->second];
}

// Ids, a label filter or any filter other than MatchAll is enough to count as an anchor.
bool runtime_node_pattern_anchored(const NormalizedNodePattern& pattern) {
  const NormalizedNodeQuery& q = pattern.query;
  return !q.ids.empty() || q.label_filter.kind != ResolvedLabelFilter::Kind::Unfiltered ||
         !q.filter.get_if<NormalizedNodeFilter::MatchAll>();
}

// Unbound and null slots both read as absent. run_variable_length_paths removes the rows with null
// endpoints beforehand; a null that got this far would be searched as if it were free.
std::optional<uint64_t> read_endpoint_slot(const BindingRow& row, const BindingSlot& slot) {
  if (slot.kind != BindingSlotKind::Node) {
    throw EngineError::invalid_operation(fmt::format("graph row binding slot has kind {}, expected {}",
                                                     binding_slot_kind_name(slot.kind),
                                                     binding_slot_kind_name(BindingSlotKind::Node)));
  }
  if (slot.slot_index >= row.nodes.size()) fail_slot_bounds(BindingSlotKind::Node, slot.slot_index);
  const RowNodeSlot& s = row.nodes[slot.slot_index];
  if (s.state == SlotState::Bound) return s.value.id;
  return std::nullopt;
}

// Adds the row that `left` and one path make together, or nothing when they do not fit. `node_ids`
// must hold at least one id, and both lists run from the from end to the to end.
void append_variable_length_row(uint64_t max_intermediate_bindings,
                                const BoundVariableLengthPattern& piece, const BindingRow& left,
                                std::span<const uint64_t> node_ids, std::span<const uint64_t> edge_ids,
                                std::vector<BindingRow>& out) {
  // The cap is tested before the path is looked at, so once `out` is full even a path that would
  // add no row throws.
  if (out.size() >= max_intermediate_bindings) {
    throw variable_length_cap_error("max_intermediate_bindings", max_intermediate_bindings, piece);
  }
  const uint64_t first = node_ids.front();
  const uint64_t last = node_ids.back();
  // A path the row's endpoints contradict adds nothing; deciding that before the copy keeps
  // the common miss (a cycle wanted, a different end bound) free of allocations.
  auto fits = [&](const BindingSlot& slot, uint64_t id) {
    // Slots this quick test cannot judge pass it and are left to the binds below.
    if (slot.kind != BindingSlotKind::Node || slot.slot_index >= left.nodes.size()) return true;
    const RowNodeSlot& s = left.nodes[slot.slot_index];
    return s.state == SlotState::Unbound || (s.state == SlotState::Bound && s.value.id == id);
  };
  if (!fits(piece.from_slot, first) || !fits(piece.to_slot, last)) return;
  // When both ends share a slot, only a path that returns to its first node can bind it.
  if (piece.from_slot == piece.to_slot && first != last) return;
  if (piece.edge_slot && edge_ids.empty()) return;

  BindingRow row = left;
  try {
    bind_node_slot(row.nodes, piece.from_slot.slot_index, piece.from_slot.kind, BoundNode::id_only(first));
    bind_node_slot(row.nodes, piece.to_slot.slot_index, piece.to_slot.kind, BoundNode::id_only(last));
  } catch (const EngineError&) {
    // A node bind that is refused drops this path alone. The edge, path and hidden binds stand
    // outside the try, so their errors reach the caller.
    return;
  }
  if (piece.edge_slot) {
    // The edge slot takes the first edge counted from the from end, however many hops the path
    // has.
    bind_edge_slot(row.edges, piece.edge_slot->slot_index, piece.edge_slot->kind, BoundEdge::id_only(edge_ids.front()));
  }
  // The spans point into a found group that other rows may use too, so the row gets copies of its
  // own.
  std::vector<uint64_t> nodes(node_ids.begin(), node_ids.end());
  std::vector<uint64_t> edges(edge_ids.begin(), edge_ids.end());
  if (piece.path_slot) {
    // A piece has a path slot or a hidden slot, not both, so the ids move into the one it has.
    bind_path_slot(row.paths, piece.path_slot->slot_index, piece.path_slot->kind,
                   piece.hidden_slot ? validate_path_ids(nodes, edges)
                                     : validate_path_ids(std::move(nodes), std::move(edges)));
  }
  if (piece.hidden_slot) {
    bind_hidden_occurrence_slot(row.hidden, piece.hidden_slot->slot_index, piece.hidden_slot->kind,
                                OccurrenceValue::path(std::move(nodes), std::move(edges)));
  }
  out.push_back(std::move(row));
}

// The entry point for a piece: it settles the cases that need no search, then picks the way to run
// the rest. `left` is consumed.
std::vector<BindingRow> run_variable_length_paths(const VarLengthCall& call,
                                                  const BoundVariableLengthPattern& piece,
                                                  std::vector<BindingRow> left) {
  const std::string path_name = call.notes ? variable_length_path_name(piece) : std::string();
  if (left.empty()) {
    if (call.notes) {
      explain_text_push(*call.notes, "VariableLengthPathRuntime",
                        fmt::format("piece_index={}; path={}; left_rows=0; output_rows=0; "
                                    "skipped_due_to_empty_frontier=true",
                                    piece.piece_position, path_name));
    }
    return {};
  }
  // Counted before null endpoints are removed, so the notes report the rows that came in.
  const uint64_t left_rows = left.size();
  std::vector<BindingRow> kept;
  kept.reserve(left.size());
  for (BindingRow& row : left) {
    // A path needs a real node at both ends, so a null at either one drops the row.
    if (row_slot_is_null(row, piece.from_slot) || row_slot_is_null(row, piece.to_slot)) continue;
    kept.push_back(std::move(row));
  }
  left.clear();
  if (kept.empty()) {
    if (call.notes) {
      explain_text_push(*call.notes, "VariableLengthPathRuntime",
                        fmt::format("piece_index={}; path={}; output_rows=0; "
                                    "skipped_due_to_null_required_endpoint=true",
                                    piece.piece_position, path_name));
    }
    return {};
  }
  if (piece.min_hops == 1 && piece.max_hops == 1) return run_one_hop_equivalent(call, piece, std::move(kept));
  return search_variable_length_paths(call, piece, std::move(kept), left_rows);
}

// Looks up or runs the search for each row's endpoints, then appends one row per path that fits.
// Output follows the input rows and, within each, the order of the group's paths.
std::vector<BindingRow> search_variable_length_paths(const VarLengthCall& call,
                                                     const BoundVariableLengthPattern& piece,
                                                     std::vector<BindingRow> rows, uint64_t left_rows) {
  const NormalizedNodePattern& from_pattern = resolve_runtime_node_pattern(call.pattern, piece.from_alias);
  const NormalizedNodePattern& to_pattern = resolve_runtime_node_pattern(call.pattern, piece.to_alias);
  Search search(call, piece, from_pattern, to_pattern);
  // Rows that bind the same endpoints share a search: two rows with start 5 and a free end cost
  // one search and one cache hit.
  absl::btree_map<SearchGroupKey, SearchGroup> cache;
  uint64_t starts_considered = 0;
  uint64_t cache_hits = 0;
  const uint64_t cap = call.limits.max_intermediate_bindings;
  // Rows the selection takes without their being made (see VarLengthRowSelection).
  uint64_t omitted = 0;
  std::vector<BindingRow> out;
  for (const BindingRow& row : rows) {
    const std::optional<uint64_t> start = read_endpoint_slot(row, piece.from_slot);
    const std::optional<uint64_t> end = read_endpoint_slot(row, piece.to_slot);
    const SearchGroupKey key{start, end};
    auto it = cache.find(key);
    if (it != cache.end()) {
      cache_hits = saturating_add(cache_hits, 1);
    } else {
      SearchGroup group = search.search_group(key);
      // Counted once per search; rows served from the cache add nothing.
      call.counters.paths_enumerated = saturating_add(call.counters.paths_enumerated, group.paths.size());
      it = cache.emplace(key, std::move(group)).first;
    }
    // A later insert into the btree_map may move its values, so this reference is good only until
    // the next row's lookup.
    const SearchGroup& group = it->second;
    // Added for every row, cached or not: three rows sharing a group of 2 seeds report 6.
    starts_considered = saturating_add(starts_considered, group.seeds);
    // The threshold compares rows made from one input row, so it is used only when there is just
    // one.
    const std::optional<uint64_t> past = call.selection && rows.size() == 1 && !call.first_row_only
                                             ? selection_threshold(*call.selection, piece, row, group.paths)
                                             : std::nullopt;
    bool stop = false;
    for (size_t i = 0; i < group.paths.size(); ++i) {
      const FoundPath path = group.paths[i];
      // The rows left unmade count where the row cap counts the rows made.
      if (omitted > 0 || past) {
        // append_variable_length_row sees only the rows made, so the full count is tested here.
        // With a cap of 100, 60 rows made and 40 omitted, the next path throws.
        if (out.size() + omitted >= cap) throw variable_length_cap_error("max_intermediate_bindings", cap, piece);
        // Paths ending exactly at the threshold are still made, since their order depends on later
        // parts of the key.
        if (past && path.nodes.back() > *past) {
          ++omitted;
          continue;
        }
      }
      append_variable_length_row(cap, piece, row, path.nodes, path.edges, out);
      // A path that added no row does not stop the search for the first one.
      if (call.first_row_only && !out.empty()) {
        stop = true;
        break;
      }
    }
    if (stop) break;
  }
  if (call.notes) {
    // The omitted rows are part of output_rows, so the notes count what the step yields whether or
    // not the rows were made.
    explain_text_push(
        *call.notes, "VariableLengthPathRuntime",
        fmt::format("piece_index={}; path={}; left_rows={}; starts_considered={}; distinct_search_groups={}; "
                    "search_cache_hits={}; output_rows={}; min_hops={}; max_hops={}; direction={}; "
                    "relationship_simple=true; max_frontier={}; max_paths_per_start={}; "
                    "source_verification=latest_visible_edges_and_endpoints",
                    piece.piece_position, variable_length_path_name(piece), left_rows, starts_considered,
                    cache.size(), cache_hits, out.size() + omitted, piece.min_hops, piece.max_hops,
                    direction_name(piece.direction), call.limits.max_frontier,
                    call.limits.max_paths_per_start));
  }
  // Written on every normal end of the search, as 0 when nothing was omitted; a cap error leaves
  // it untouched.
  if (call.selection) *call.selection->omitted = omitted;
  return out;
}

}  // namespace quarvelle
