#include "access/frontier_adjacency.h"

#include <algorithm>
#include <array>
#include <limits>
#include <shared_mutex>
#include <type_traits>
#include <vector>

#include "core/interrupt.h"
#include "segment/adjacency_reads.h"
#include "segment/node_reads.h"
#include "segment/segment_view.h"

namespace quarvelle {

namespace {

constexpr uint64_t kIndexRowsAt = 8;
constexpr uint64_t kIndexRowSize = 24;
// Frontier nodes whose postings are asked for before the first of them is scanned.
constexpr size_t kRowsAhead = 16;
constexpr uint64_t kNoRow = std::numeric_limits<uint64_t>::max();
// Frontier nodes whose memtable entries one hold of the read lock copies: a walk over a large
// frontier overlaps the misses of its nodes' lists without keeping a writer waiting for long.
constexpr size_t kMemtableNodesPerHold = 256;
// Sources with at most this many edge tombstones have their edge id range read.
constexpr uint64_t kBoundedTombstones = 1024;

// One direction pass of a segment over the frontier. `record_loops` collects the self loops of
// the outgoing pass, `skip_loops` holds them on the incoming pass that follows it.
bool walk_segment_pass(const SegmentView& view, ByteSpan index, ByteSpan postings,
                       std::span<const uint64_t> frontier, const EdgeLabelFilter& filter,
                       absl::flat_hash_set<uint64_t>* record_loops,
                       const absl::flat_hash_set<uint64_t>* skip_loops,
                       std::vector<NeighborEntry>& entries, FrontierVisit visit) {
  const uint64_t rows = leading_count(index);
  if (rows == 0) return true;
  auto hand_over = [&](uint64_t node) {
    for (const NeighborEntry& e : entries) {
      if (!visit(node, e)) return false;
    }
    return true;
  };
  const bool walk = find_rows_in_sorted_table(index, kIndexRowsAt, rows, kIndexRowSize,
                                              frontier.size(), frontier.front(), frontier.back());
  // The frontier goes in chunks: the first rows of a chunk's nodes are found first and their
  // postings asked for, then the chunk is scanned, so that the cache misses of a chunk's postings
  // overlap instead of each scan waiting for its own.
  std::array<uint64_t, kRowsAhead> first_rows;
  uint64_t row = walk ? first_row_not_below(index, kIndexRowsAt, rows, kIndexRowSize,
                                            frontier.front())
                      : 0;
  for (size_t chunk = 0; chunk < frontier.size(); chunk += kRowsAhead) {
    check_interrupt();
    const size_t count = std::min(kRowsAhead, frontier.size() - chunk);
    for (size_t k = 0; k < count; ++k) {
      const uint64_t node = frontier[chunk + k];
      first_rows[k] = kNoRow;
      if (walk) {
        row = next_adjacency_row_not_below(index, rows, row, node);
        if (row < rows && adjacency_row_node(index, row) == node) first_rows[k] = row;
      } else if (const std::optional<uint64_t> first = find_adjacency_entry(view, index, node)) {
        first_rows[k] = *first;
      }
      if (first_rows[k] != kNoRow) prefetch_adjacency_postings(index, postings, first_rows[k]);
    }
    for (size_t k = 0; k < count; ++k) {
      if (first_rows[k] == kNoRow) continue;
      const uint64_t node = frontier[chunk + k];
      entries.clear();
      const uint64_t after = scan_adjacency_rows(view, index, postings, first_rows[k], node, filter,
                                                 record_loops, skip_loops, entries);
      if (walk) row = std::max(row, after);
      if (!hand_over(node)) return false;
    }
  }
  return true;
}

}  // namespace

FrontierSources plan_frontier_sources(const SourceList& list) {
  using Bounds = std::optional<std::pair<uint64_t, uint64_t>>;
  absl::InlinedVector<Bounds, 8> bounds;
  absl::InlinedVector<bool, 8> memtable;
  for_each_source(list, [&](const auto& source) {
    constexpr bool is_memtable = std::is_same_v<std::decay_t<decltype(source)>, MemtableSource>;
    memtable.push_back(is_memtable);
    // The bounds walk a source's edge tombstones; past a few, the source counts as holding every
    // id, which only costs seen records.
    uint64_t tombstones = 0;
    if constexpr (is_memtable) {
      std::shared_lock guard(source.memtable().lock());
      tombstones = source.memtable().contents().edge_tombstones.size();
    } else {
      tombstones = source.segment().edge_tombstones.size();
    }
    if (tombstones > kBoundedTombstones) {
      bounds.push_back(std::pair<uint64_t, uint64_t>{0, std::numeric_limits<uint64_t>::max()});
    } else {
      bounds.push_back(source.edge_id_bounds());
    }
    return true;
  });
  FrontierSources plan;
  plan.roles.reserve(bounds.size());
  for (size_t i = 0; i < bounds.size(); ++i) {
    if (!bounds[i]) {
      // A memtable's adjacency is made from its edges alone. A segment's is stored apart from
      // its records and is walked all the same, so that a damaged one still fails the call.
      plan.roles.push_back(memtable[i] ? FrontierRole::Skip : FrontierRole::Alone);
      continue;
    }
    bool meets = false;
    for (size_t j = 0; j < bounds.size() && !meets; ++j) {
      meets = j != i && bounds[j] && bounds[j]->first <= bounds[i]->second &&
              bounds[i]->first <= bounds[j]->second;
    }
    plan.roles.push_back(meets ? FrontierRole::Shared : FrontierRole::Alone);
  }
  return plan;
}

bool walk_frontier_adjacency(const MemtableSource& source, std::span<const uint64_t> frontier,
                             Direction direction, const EdgeLabelFilter& filter, FrontierVisit visit) {
  std::vector<NeighborEntry> entries;
  std::vector<size_t> ends;
  for (size_t at = 0; at < frontier.size(); at += kMemtableNodesPerHold) {
    const std::span<const uint64_t> nodes = frontier.subspan(at, std::min(kMemtableNodesPerHold, frontier.size() - at));
    // Copied under the read lock, handed over without it: the visitor's own reads may take the
    // same lock, which a waiting writer would otherwise deadlock.
    memtable_adjacency_entries_of_each(source.memtable(), nodes, direction, filter, source.snapshot(), entries, ends);
    size_t begin = 0;
    for (size_t i = 0; i < nodes.size(); ++i) {
      check_interrupt();
      for (size_t e = begin; e < ends[i]; ++e) {
        if (!visit(nodes[i], entries[e])) return false;
      }
      begin = ends[i];
    }
  }
  return true;
}

bool walk_frontier_adjacency(const SegmentSource& source, std::span<const uint64_t> frontier,
                             Direction direction, const EdgeLabelFilter& filter, FrontierVisit visit) {
  if (frontier.empty()) return true;
  const SegmentView& view = source.segment();
  std::vector<NeighborEntry> entries;
  const ByteSpan out_index = component_bytes(view.adj_out_index);
  const ByteSpan out_postings = component_bytes(view.adj_out_postings);
  const ByteSpan in_index = component_bytes(view.adj_in_index);
  const ByteSpan in_postings = component_bytes(view.adj_in_postings);
  switch (direction) {
    case Direction::Outgoing:
      return walk_segment_pass(view, out_index, out_postings, frontier, filter, nullptr, nullptr,
                               entries, visit);
    case Direction::Incoming:
      return walk_segment_pass(view, in_index, in_postings, frontier, filter, nullptr, nullptr,
                               entries, visit);
    case Direction::Both: {
      absl::flat_hash_set<uint64_t> loops;
      if (!walk_segment_pass(view, out_index, out_postings, frontier, filter, &loops, nullptr,
                             entries, visit)) {
        return false;
      }
      return walk_segment_pass(view, in_index, in_postings, frontier, filter, nullptr, &loops,
                               entries, visit);
    }
  }
  return true;
}

}  // namespace quarvelle
