// Per-source primitives of the whole-graph reads (node enumeration, components, adjacency
// export): which node labels a source uses, and one side of the adjacency of many nodes walked
// in a single pass over one source, each edge handed to a visitor as the source's own lists give
// it. No allocation per node or edge: the walks decode in place.
//
// What a sweep reports is its source's answer only (its own deletions applied, nothing else):
// which source decides an edge, the validity window and the deletions of other sources are the
// caller's.
#pragma once

#include <cstdint>
#include <limits>
#include <shared_mutex>
#include <span>
#include <vector>

#include "access/read_source.h"
#include "access/source_list.h"
#include "memtable/memtable.h"
#include "memtable/memtable_adjacency.h"
#include "segment/adjacency_layout.h"
#include "segment/adjacency_reads.h"
#include "segment/node_reads.h"
#include "segment/segment_view.h"

namespace quarvelle {

// The ascending ids of the node labels with at least one member visible at the snapshot. Takes
// the memtable's read lock for the walk.
std::vector<uint32_t> memtable_node_labels_in_use(const Memtable& memtable, uint64_t snapshot);

// The ascending label ids a segment's node label index lists (a label whose members were all
// deleted since may be among them). CorruptRecord "u32 read at offset {} exceeds data length {}"
// for an index shorter than its count says.
std::vector<uint32_t> segment_node_labels_in_use(const SegmentView& segment);

// Which adjacency list a sweep walks: a node's outgoing edges or its incoming ones.
enum class AdjacencySide : uint8_t { Outgoing, Incoming };

// Calls visit(k, entry) for each entry of the adjacency list of nodes[k] (ascending, distinct)
// on `side` whose visible version at the snapshot is live, whose label passes `filter` and whose
// neighbour the memtable has not deleted; a node the memtable has deleted has none. The read
// lock is held per node, while its entries are visited: `visit` must not take memtable locks.
template <typename Visit>
void sweep_memtable_adjacency(const Memtable& memtable, uint64_t snapshot,
                              std::span<const uint64_t> nodes, AdjacencySide side,
                              const EdgeLabelFilter& filter, Visit&& visit) {
  for (size_t k = 0; k < nodes.size(); ++k) {
    const uint64_t node = nodes[k];
    std::shared_lock guard(memtable.lock());
    const MemtableContents& contents = memtable.contents();
    const AdjacencyTable& table =
        side == AdjacencySide::Outgoing ? contents.out_adjacency : contents.in_adjacency;
    const auto it = table.find(node);
    if (it == table.end()) continue;
    if (tombstone_deleted_at(contents.node_tombstones, node, snapshot)) continue;
    it->second.for_each([&](uint64_t edge_id, const AdjacencySlot& slot) {
      const std::optional<AdjacencyEntry>* state = slot.visible_at(snapshot);
      if (state == nullptr || !state->has_value()) return;
      const AdjacencyEntry& e = **state;
      if (!edge_label_passes(filter, e.label)) return;
      if (tombstone_deleted_at(contents.node_tombstones, e.neighbor_id, snapshot)) return;
      visit(k, NeighborEntry{e.neighbor_id, edge_id, e.valid_from, e.valid_to, e.label, e.weight});
    });
  }
}

namespace graph_sweep_detail {

// Decodes the `count` postings of one index row from `pos` (edge id delta, neighbour, weight,
// valid_from, valid_to + 1 with 0 for an open end) and hands each one the segment does not
// tombstone (edge or neighbour) to `visit`. The checked reads throw the segment's CorruptRecord.
template <typename Visit>
void visit_row_postings(const SegmentView& segment, ByteSpan postings, uint64_t pos,
                        uint32_t count, uint32_t label, size_t k, Visit& visit) {
  uint64_t previous = 0;
  // Most segments tombstone nothing: their postings need no lookups.
  const bool any_tombstones = !segment.edge_tombstones.empty() || !segment.node_tombstones.empty();
  for (uint32_t i = 0; i < count; ++i) {
    const DecodedAdjacencyPosting p = read_adjacency_posting(postings, pos, previous);
    previous = p.edge_id;
    if (any_tombstones && (segment.edge_tombstones.contains(p.edge_id) ||
                           segment.node_tombstones.contains(p.neighbour))) {
      continue;
    }
    visit(k, NeighborEntry{p.neighbour, p.edge_id, p.valid_from, p.valid_to, label, p.weight});
  }
}

}  // namespace graph_sweep_detail

// The same over one segment's adjacency index of `side`: per node its rows in index order
// (ascending edge id within a row), rows whose label `filter` refuses skipped whole, postings
// whose edge or neighbour the segment tombstones skipped. With enough nodes close together the
// index is walked once in step with them, otherwise each node's rows are found by binary search.
template <typename Visit>
void sweep_segment_adjacency(const SegmentView& segment, std::span<const uint64_t> nodes,
                             AdjacencySide side, const EdgeLabelFilter& filter, Visit&& visit) {
  using namespace adjacency_index;
  const bool out = side == AdjacencySide::Outgoing;
  const ByteSpan index = component_bytes(out ? segment.adj_out_index : segment.adj_in_index);
  const ByteSpan postings = component_bytes(out ? segment.adj_out_postings : segment.adj_in_postings);
  if (nodes.empty() || index.size() < kEntriesAt) return;
  const uint64_t rows = read_u64_at(index, kCountAt);
  if (rows == 0) return;
  // Visits the rows of nodes[k] from `row`, leaving `row` past them.
  auto rows_of = [&](size_t k, uint64_t& row) {
    for (; row < rows; ++row) {
      if (adjacency_row_node(index, row) != nodes[k]) return;
      const uint64_t at = entry_at(row);
      const uint32_t label = read_u32_at(index, at + kLabelIdAt);
      if (!edge_label_passes(filter, label)) continue;
      graph_sweep_detail::visit_row_postings(segment, postings,
                                             read_u64_at(index, at + kPostingsOffsetAt),
                                             read_u32_at(index, at + kPostingCountAt), label, k,
                                             visit);
    }
  };
  if (find_rows_in_sorted_table(index, kEntriesAt, rows, kEntrySize, nodes.size(), nodes.front(),
                                nodes.back())) {
    uint64_t row = first_row_not_below(index, kEntriesAt, rows, kEntrySize, nodes.front());
    for (size_t k = 0; k < nodes.size() && row < rows; ++k) {
      while (row < rows && adjacency_row_node(index, row) < nodes[k]) ++row;
      rows_of(k, row);
    }
    return;
  }
  for (size_t k = 0; k < nodes.size(); ++k) {
    std::optional<uint64_t> first = find_adjacency_entry(segment, index, nodes[k]);
    if (first) rows_of(k, *first);
  }
}

// One sweep over whichever kind of source `source` is (for_each_source hands over both).
template <typename Visit>
void sweep_source_adjacency(const MemtableSource& source, std::span<const uint64_t> nodes,
                            AdjacencySide side, const EdgeLabelFilter& filter, Visit&& visit) {
  sweep_memtable_adjacency(source.memtable(), source.snapshot(), nodes, side, filter, visit);
}
template <typename Visit>
void sweep_source_adjacency(const SegmentSource& source, std::span<const uint64_t> nodes,
                            AdjacencySide side, const EdgeLabelFilter& filter, Visit&& visit) {
  sweep_segment_adjacency(source.segment(), nodes, side, filter, visit);
}

}  // namespace quarvelle
