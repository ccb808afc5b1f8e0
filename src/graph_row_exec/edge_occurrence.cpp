#include "graph_row_exec/edge_occurrence.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <tuple>
#include <utility>

namespace quarvelle {

void append_edge_occurrences(const ExpandedEdge& edge, Direction direction,
                             std::vector<EdgeOccurrence>& out) {
  switch (direction) {
    case Direction::Outgoing:
      out.push_back({edge, edge.from, edge.to});
      break;
    case Direction::Incoming:
      out.push_back({edge, edge.to, edge.from});
      break;
    case Direction::Both:
      out.push_back({edge, edge.from, edge.to});
      if (edge.from != edge.to) out.push_back({edge, edge.to, edge.from});
      break;
  }
}

void sort_edge_occurrences(std::vector<EdgeOccurrence>& occurrences) {
  const auto less = [](const EdgeOccurrence& a, const EdgeOccurrence& b) {
    return std::tie(a.start, a.end, a.edge.edge_id) < std::tie(b.start, b.end, b.edge.edge_id);
  };
  // An expansion walking its frontier in id order hands its occurrences over as a few runs
  // ascending by start (one per source and frontier batch): those are merged by start, which
  // keeps each start's occurrences together, and each start's few occurrences are sorted alone.
  // The keys are unique, so every way of sorting gives the one order.
  constexpr size_t kMergedRuns = 8;
  // Where each run but the last ends, then the end of the list (a few positions: no heap).
  std::array<size_t, kMergedRuns + 1> run_ends;
  size_t runs = 0;
  for (size_t i = 1; i < occurrences.size() && runs < kMergedRuns; ++i) {
    if (occurrences[i].start < occurrences[i - 1].start) run_ends[runs++] = i;
  }
  if (runs < kMergedRuns) {
    const auto by_start = [](const EdgeOccurrence& a, const EdgeOccurrence& b) { return a.start < b.start; };
    run_ends[runs++] = occurrences.size();
    for (size_t k = 0; k + 1 < runs; ++k) {
      std::inplace_merge(occurrences.begin(), occurrences.begin() + static_cast<ptrdiff_t>(run_ends[k]),
                         occurrences.begin() + static_cast<ptrdiff_t>(run_ends[k + 1]), by_start);
    }
    for (auto run = occurrences.begin(); run != occurrences.end();) {
      auto end = run + 1;
      while (end != occurrences.end() && end->start == run->start) ++end;
      if (!std::is_sorted(run, end, less)) std::sort(run, end, less);
      run = end;
    }
    return;
  }
  // A large frontier sorts its keys beside their positions and moves each occurrence once,
  // rather than moving the whole occurrences at every step of the sort. The keys are unique (an
  // edge gives one occurrence per start), so both ways give the same order.
  constexpr size_t kKeyedSortFrom = 256;
  if (occurrences.size() < kKeyedSortFrom) {
    std::sort(occurrences.begin(), occurrences.end(), less);
    return;
  }
  struct Key {
    uint64_t start;
    uint64_t end;
    uint64_t edge_id;
    uint64_t at;
  };
  std::vector<Key> keys;
  keys.reserve(occurrences.size());
  for (size_t i = 0; i < occurrences.size(); ++i) {
    const EdgeOccurrence& o = occurrences[i];
    keys.push_back({o.start, o.end, o.edge.edge_id, i});
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    return std::tie(a.start, a.end, a.edge_id) < std::tie(b.start, b.end, b.edge_id);
  });
  std::vector<EdgeOccurrence> sorted;
  sorted.reserve(occurrences.size());
  for (const Key& k : keys) sorted.push_back(occurrences[k.at]);
  occurrences = std::move(sorted);
}

OccurrenceEndpointIndex build_occurrence_endpoint_index(std::span<const EdgeOccurrence> occurrences) {
  return build_occurrence_endpoint_index(occurrences, true);
}

OccurrenceEndpointIndex build_occurrence_endpoint_index(std::span<const EdgeOccurrence> occurrences,
                                                        bool end_key) {
  OccurrenceEndpointIndex index;
  index.occurrences = occurrences;
  // An edge step of a page's few anchors makes a short list: its positions need no room of
  // their own, which every run would allocate and fill again.
  constexpr size_t kSharedPositions = 4096;
  static const std::vector<uint64_t> shared = [] {
    std::vector<uint64_t> ids(kSharedPositions);
    for (uint64_t i = 0; i < ids.size(); ++i) ids[i] = i;
    return ids;
  }();
  if (occurrences.size() <= shared.size()) {
    index.identity = std::span<const uint64_t>(shared).first(occurrences.size());
  } else {
    index.own_identity.resize(occurrences.size());
    for (uint64_t i = 0; i < occurrences.size(); ++i) index.own_identity[i] = i;
    index.identity = index.own_identity;
  }
  index.has_end_key = end_key;
  if (!end_key) return index;
  // Positions ordered by end, ties in position order: sorting (end, position) pairs gives that
  // order without reaching into the occurrences at every comparison.
  std::vector<std::pair<uint64_t, uint64_t>> by_end;
  by_end.reserve(occurrences.size());
  for (uint64_t i = 0; i < occurrences.size(); ++i) by_end.emplace_back(occurrences[i].end, i);
  std::sort(by_end.begin(), by_end.end());
  index.by_end.reserve(by_end.size());
  for (const auto& [end, at] : by_end) index.by_end.push_back(at);
  return index;
}

std::span<const uint64_t> OccurrenceLookups::of(EndpointBinding from, EndpointBinding to) {
  if (!from.bound || to.bound || from.node < last_) return lookup_occurrences_by_endpoints(index_, from, to);
  // Ordered by (start, end): the row's occurrences are the run of its start, at or after lo_.
  const std::span<const EdgeOccurrence> occ = index_.occurrences;
  size_t lo = lo_;
  while (lo < occ.size() && occ[lo].start < from.node) ++lo;
  size_t hi = lo;
  while (hi < occ.size() && occ[hi].start == from.node) ++hi;
  lo_ = lo;
  last_ = from.node;
  return index_.identity.subspan(lo, hi - lo);
}

std::span<const uint64_t> lookup_occurrences_by_endpoints(const OccurrenceEndpointIndex& index,
                                                          EndpointBinding from, EndpointBinding to) {
  const std::span<const EdgeOccurrence> occ = index.occurrences;
  const auto range_of = [&](auto less) {
    const auto lo = std::partition_point(occ.begin(), occ.end(), [&](const EdgeOccurrence& o) { return less(o); });
    return static_cast<size_t>(lo - occ.begin());
  };
  if (from.bound) {
    // The list is ordered by (start, end): the key's occurrences are one run of it.
    const size_t lo = to.bound ? range_of([&](const EdgeOccurrence& o) {
                                   return std::tie(o.start, o.end) < std::tie(from.node, to.node);
                                 })
                               : range_of([&](const EdgeOccurrence& o) { return o.start < from.node; });
    const size_t hi = to.bound ? range_of([&](const EdgeOccurrence& o) {
                                   return std::tie(o.start, o.end) <= std::tie(from.node, to.node);
                                 })
                               : range_of([&](const EdgeOccurrence& o) { return o.start <= from.node; });
    return index.identity.subspan(lo, hi - lo);
  }
  if (to.bound) {
    assert(index.has_end_key);  // the caller built the index for the lookups its rows make
    const auto lo = std::partition_point(index.by_end.begin(), index.by_end.end(),
                                         [&](uint64_t p) { return occ[p].end < to.node; });
    const auto hi = std::partition_point(lo, index.by_end.end(), [&](uint64_t p) { return occ[p].end <= to.node; });
    return std::span<const uint64_t>(index.by_end.data() + (lo - index.by_end.begin()),
                                     static_cast<size_t>(hi - lo));
  }
  return {};
}

void join_edge_occurrence(uint64_t max_intermediate_bindings, const EdgePatternSlots& slots,
                          const absl::flat_hash_set<uint64_t>& start_accepted,
                          const absl::flat_hash_set<uint64_t>& end_accepted, EndpointBinding from,
                          EndpointBinding to, const BindingRow& left,
                          const EdgeOccurrence& occurrence, std::vector<BindingRow>& out) {
  join_edge_occurrence(max_intermediate_bindings, slots, &start_accepted, &end_accepted, from, to, left, occurrence,
                       out);
}

void join_edge_occurrence(uint64_t max_intermediate_bindings, const EdgePatternSlots& slots,
                          const absl::flat_hash_set<uint64_t>* start_accepted,
                          const absl::flat_hash_set<uint64_t>* end_accepted, EndpointBinding from,
                          EndpointBinding to, const BindingRow& left,
                          const EdgeOccurrence& occurrence, std::vector<BindingRow>& out) {
  if (from.bound ? occurrence.start != from.node : start_accepted && !start_accepted->contains(occurrence.start)) {
    return;
  }
  if (to.bound ? occurrence.end != to.node : end_accepted && !end_accepted->contains(occurrence.end)) return;
  append_edge_occurrence(max_intermediate_bindings, slots, left, occurrence, out);
}

bool append_edge_occurrence(uint64_t max_intermediate_bindings, const EdgePatternSlots& slots,
                            const BindingRow& left, const EdgeOccurrence& occurrence,
                            std::vector<BindingRow>& out) {
  // The copy is made in its place in `out` and bound there: a row made aside and moved in would
  // pass its slots twice.
  if (!bind_edge_occurrence(slots, occurrence, out.emplace_back(left))) {
    out.pop_back();
    return false;
  }
  if (out.size() > max_intermediate_bindings) {
    throw graph_row_cap_error("max_intermediate_bindings", max_intermediate_bindings);
  }
  return true;
}

bool bind_edge_occurrence(const EdgePatternSlots& slots, const EdgeOccurrence& occurrence, BindingRow& row) {
  try {
    // A conflicting or null endpoint: the occurrence does not match this row.
    if (!try_bind_node_id(row.nodes, slots.from_slot.slot_index, slots.from_slot.kind, occurrence.start) ||
        !try_bind_node_id(row.nodes, slots.to_slot.slot_index, slots.to_slot.kind, occurrence.end)) {
      return false;
    }
  } catch (const EngineError&) {
    // An endpoint slot of another kind or out of bounds: the occurrence does not match either.
    return false;
  }
  const uint64_t edge_id = occurrence.edge.edge_id;
  if (const std::optional<BindingSlot>& e = slots.edge_slot) bind_edge_id(row.edges, e->slot_index, e->kind, edge_id);
  if (const std::optional<BindingSlot>& h = slots.hidden_slot) {
    bind_hidden_edge_occurrence(row.hidden, h->slot_index, h->kind, edge_id);
  }
  return true;
}

bool edge_pattern_slots_fit(const EdgePatternSlots& slots, const SlotCounts& counts) {
  const auto fits = [](const BindingSlot& s, BindingSlotKind kind, uint64_t count) {
    return s.kind == kind && s.slot_index < count;
  };
  return fits(slots.from_slot, BindingSlotKind::Node, counts.node) &&
         fits(slots.to_slot, BindingSlotKind::Node, counts.node) &&
         (!slots.edge_slot || fits(*slots.edge_slot, BindingSlotKind::Edge, counts.edge)) &&
         (!slots.hidden_slot || fits(*slots.hidden_slot, BindingSlotKind::HiddenOccurrence, counts.hidden));
}

void reset_edge_pattern_slots(const EdgePatternSlots& slots, const BindingRow& input, BindingRow& row) {
  using namespace binding_row_detail;
  assign_id_slot<BoundNode>(row.nodes[slots.from_slot.slot_index], input.nodes[slots.from_slot.slot_index]);
  assign_id_slot<BoundNode>(row.nodes[slots.to_slot.slot_index], input.nodes[slots.to_slot.slot_index]);
  if (const std::optional<BindingSlot>& e = slots.edge_slot) {
    assign_id_slot<BoundEdge>(row.edges[e->slot_index], input.edges[e->slot_index]);
  }
  if (const std::optional<BindingSlot>& h = slots.hidden_slot) {
    assign_hidden_slot(row.hidden[h->slot_index], input.hidden[h->slot_index]);
  }
}

}  // namespace quarvelle
