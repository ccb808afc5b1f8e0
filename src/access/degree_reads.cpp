/*
 * Answers degree questions over the memtables and segments of a source list in two ways. The cache
 * path adds up counters, for one node by a lookup per source, or for an ascending batch through
 * DegreeCountsReader, whose positions only move forward. The walk path visits the edges themselves
 * from the newest source to the oldest, sharing one WalkState whose seen pairs let a newer version
 * of an edge hide older ones. The order of sources and of node ids is therefore part of the
 * result, not just of the speed.
 */
#include "access/degree_reads.h"

#include <algorithm>
#include <array>
#include <limits>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "core/engine_error.h"
#include "memtable/memtable.h"
#include "segment/adjacency_layout.h"
#include "segment/adjacency_reads.h"
#include "segment/degree_sidecar.h"
#include "segment/node_reads.h"
#include "segment/segment_view.h"
#include "util/radix_sort.h"

namespace quarvelle {

// True for a list without segments. Check this before building a DegreeCountsReader, whose
// constructor throws when a sidecar is absent.
bool degree_sidecars_available(const SourceList& list) {
  for (const SegmentHandle& segment : list.segments) {
    if (!segment->degree_sidecar) return false;
  }
  return true;
}

std::optional<DegreeCounters> summed_degree_counters(const SourceList& list,
                                                     const DegreeOverlay* overlay,
                                                     uint64_t node_id) {
  // A node that no source mentions yields zero counters, which is an answer; the empty optional
  // means instead that the counters cannot tell.
  DegreeCounters sum;
  if (overlay != nullptr) {
    if (const DegreeCounters* c = overlay->find(node_id)) sum.add(*c);
  }
  for (const ImmutableMemtableSlot& slot : list.frozen) {
    if (slot.degree_overlay == nullptr) continue;
    if (const DegreeCounters* c = slot.degree_overlay->find(node_id)) sum.add(*c);
  }
  for (const SegmentHandle& segment : list.segments) {
    // What was added so far is dropped, since a sum without this segment's share would be a wrong
    // number rather than a rough one.
    if (!segment->degree_sidecar) return std::nullopt;
    if (const std::optional<DegreeCounters> c = find_degree_entry(*segment->degree_sidecar, node_id)) {
      sum.add(*c);
    }
  }
  return sum;
}

namespace {

void add_counts(DegreeCounts& sum, const DegreeCounters& c) {
  sum.add({c.out_count, c.in_count, c.self_loop_count, c.bounded_edge_count});
}

}  // namespace

// Chooses once per overlay between hash probes and a sorted copy, and opens a cursor for each
// sidecar that has entries. A probed overlay is kept as a bare pointer, so it must outlive the
// reader.
DegreeCountsReader::DegreeCountsReader(const SourceList& list, const DegreeOverlay* overlay,
                                       size_t batch_size) {
  // Below this many nodes the listing's sort costs more than the probes it saves.
  constexpr size_t kListingMinBatch = 256;
  auto keep = [&](const DegreeOverlay* o) {
    if (o == nullptr) return;
    const size_t entries = o->entry_count();
    if (entries == 0) return;
    OverlayReader& reader = overlays_.emplace_back();
    // The division rounds down: with a batch of 1000, an overlay of 4003 entries gives 1000 and is
    // listed, while one of 4004 gives 1001 and is probed.
    if (batch_size < kListingMinBatch || entries / 4 > batch_size) {
      reader.probed = o;
      return;
    }
    reader.listed.reserve(entries);
    for (const auto& group : o->groups) {
      for (const auto& shard : *group) {
        for (const auto& [node_id, c] : *shard) {
          reader.listed.push_back(
              {node_id, {c.out_count, c.in_count, c.self_loop_count, c.bounded_edge_count}});
        }
      }
    }
    // The shards are copied in their own iteration order, but the stepping and bisection in
    // add_overlay_counts work only on ascending ids.
    radix_sort(reader.listed,
               [](const ListedCounts& e) { return std::array<uint64_t, 1>{e.node_id}; });
  };
  keep(overlay);
  for (const ImmutableMemtableSlot& slot : list.frozen) keep(slot.degree_overlay.get());
  for (const SegmentHandle& segment : list.segments) {
    const std::optional<DegreeSidecarView>& sidecar = segment->degree_sidecar;
    // Skipping the segment instead would silently return counts that lack its share.
    if (!sidecar) throw std::logic_error("degree cache read without a sidecar");
    if (sidecar->entry_count != 0) sidecars_.emplace_back(*sidecar);
  }
}

// Each listed overlay keeps its position between calls. Entries before it have smaller ids than
// the last one asked for, so going back to a smaller id would miss its entry.
void DegreeCountsReader::add_overlay_counts(DegreeCounts& sum, uint64_t node_id) {
  for (OverlayReader& reader : overlays_) {
    if (reader.probed != nullptr) {
      if (const DegreeCounters* c = reader.probed->find(node_id)) add_counts(sum, *c);
      continue;
    }
    // Forward from the last position: doubling steps, then bisection within the last step.
    const std::vector<ListedCounts>& listed = reader.listed;
    size_t lo = reader.position;
    size_t step = 1;
    // With ids 10, 20, 30, 40, 50, position 0 and node 45, the probes at indexes 1 and 3 move lo
    // to 1 and then 3. The next probe would be index 7, past the end, so the search runs over
    // indexes 3 and 4 and stops at 50, adding nothing.
    while (lo + step < listed.size() && listed[lo + step].node_id < node_id) {
      lo += step;
      step *= 2;
    }
    const auto first = listed.begin() + static_cast<ptrdiff_t>(lo);
    // The extra one keeps the entry that stopped the doubling inside the range, as it may be the
    // match itself.
    const auto last = listed.begin() + static_cast<ptrdiff_t>(std::min(listed.size(), lo + step + 1));
    const auto at = std::lower_bound(first, last, node_id, [](const ListedCounts& e, uint64_t id) {
      return e.node_id < id;
    });
    reader.position = static_cast<size_t>(at - listed.begin());
    if (at != listed.end() && at->node_id == node_id) sum.add(at->counts);
  }
}

namespace {

// (requested node, edge id) pairs already decided by a newer source.
using SeenPairs = absl::flat_hash_set<std::pair<uint64_t, uint64_t>>;

// Shared by all passes of one for_each_counted_edge call. The walk and the deletion sets are
// borrowed. Because the seen key includes the node, edge 7 between requested nodes 1 and 2 can
// count once for each of them.
struct WalkState {
  const DegreeWalk* walk = nullptr;
  const DeletedIdSets* deleted = nullptr;
  SeenPairs seen;
  CountedEdgeVisitor visit;

  // An edge valid from 10 to 20 counts at 10 and at 19, but not at 20.
  bool valid_now(int64_t valid_from, int64_t valid_to) const {
    return valid_from <= walk->at_epoch && walk->at_epoch < valid_to;
  }
  bool deleted_in_view(uint64_t edge_id, uint64_t neighbour) const {
    return deleted->edge_ids.contains(edge_id) || deleted->node_ids.contains(neighbour);
  }
};

// Whether a source's pass records what it decides: not when no later pass or source could ask.
// A memtable keeps a self loop from counting twice under Both with its own set, a segment with
// the seen pairs, so a segment's first pass of Both records even as the last source.
bool records_seen(bool last_source, bool segment, bool first_of_both) {
  return !last_source || (segment && first_of_both);
}

void walk_memtable(const Memtable& memtable, uint64_t seq, bool active, bool record,
                   std::span<const uint64_t> node_ids, WalkState& state) {
  const DegreeWalk& walk = *state.walk;
  // Self loops met in the node's first pass; reused across nodes so that no node allocates.
  absl::flat_hash_set<uint64_t> loops;
  for (const uint64_t node_id : node_ids) {
    // The visitor runs while this shared lock is held, so it must not try to take the same lock
    // exclusively.
    std::shared_lock guard(memtable.lock());
    const MemtableContents& contents = memtable.contents();
    if (tombstone_deleted_at(contents.node_tombstones, node_id, seq)) continue;
    loops.clear();
    auto pass = [&](const AdjacencyTable& table, bool second_of_both) {
      const auto it = table.find(node_id);
      if (it == table.end()) return;
      it->second.for_each([&](uint64_t edge_id, const AdjacencySlot& slot) {
        // Either no version is visible at this sequence number or the visible one holds no entry.
        // Neither is put in the seen pairs; older copies of a deleted edge are dropped through the
        // view's deletion sets instead.
        const std::optional<AdjacencyEntry>* version = slot.visible_at(seq);
        if (version == nullptr || !version->has_value()) return;
        const AdjacencyEntry& e = **version;
        if (!edge_label_passes(walk.filter, e.label)) return;
        if (tombstone_deleted_at(contents.node_tombstones, e.neighbor_id, seq)) return;
        if (e.neighbor_id == node_id) {
          // A self loop sits in both adjacency tables of its node. The outgoing pass notes its
          // edge id, and the incoming pass skips an id already noted.
          const bool first_sight = loops.insert(edge_id).second;
          if (second_of_both && !first_sight) return;
        }
        // Nothing is newer than the active memtable, so its entries are recorded without asking
        // whether they were seen.
        if (active) {
          if (record) state.seen.insert({node_id, edge_id});
        } else {
          const bool fresh = record ? state.seen.insert({node_id, edge_id}).second
                                    : !state.seen.contains({node_id, edge_id});
          if (!fresh) return;
          if (state.deleted_in_view(edge_id, e.neighbor_id)) return;
        }
        // Tested after recording on purpose. At instant 50, a newer version valid from 10 to 40 is
        // recorded and then rejected, so an older version valid from 10 to 100 finds its pair seen
        // and does not count either.
        if (!state.valid_now(e.valid_from, e.valid_to)) return;
        state.visit(node_id, e.neighbor_id, e.weight);
      });
    };
    switch (walk.direction) {
      case Direction::Outgoing:
        pass(contents.out_adjacency, false);
        break;
      case Direction::Incoming:
        pass(contents.in_adjacency, false);
        break;
      case Direction::Both:
        pass(contents.out_adjacency, false);
        pass(contents.in_adjacency, true);
        break;
    }
  }
}

// One pass of one segment for every requested node: the index rows walked once in step with the
// ascending ids when that beats a binary search per id, else one search per id.
void walk_segment_pass(const SegmentView& segment, bool outgoing, bool record,
                       std::span<const uint64_t> node_ids, WalkState& state) {
  const ByteSpan index = component_bytes(outgoing ? segment.adj_out_index : segment.adj_in_index);
  const ByteSpan postings =
      component_bytes(outgoing ? segment.adj_out_postings : segment.adj_in_postings);
  // The test for no ids also protects the front and back calls below; an index too short for its
  // header is treated as having no rows.
  if (node_ids.empty() || index.size() < adjacency_index::kEntriesAt) return;
  const uint64_t rows = read_u64_at(index, adjacency_index::kCountAt);
  if (rows == 0) return;
  const DegreeWalk& walk = *state.walk;

  // The rows of `node_id` from row i on; leaves i at the first row of a later node.
  auto count_rows = [&](uint64_t& i, uint64_t node_id) {
    for (; i < rows; ++i) {
      const AdjacencyIndexRow row = read_adjacency_index_row(index, i);
      if (row.node_id != node_id) return;
      if (!edge_label_passes(walk.filter, row.label) || row.count == 0) continue;
      uint64_t position = row.offset;
      // Each read takes the edge id before it and moves the position on, so a row can only be
      // decoded in order from its offset, starting again from 0.
      uint64_t previous = 0;
      for (uint32_t k = 0; k < row.count; ++k) {
        const DecodedAdjacencyPosting p = read_adjacency_posting(postings, position, previous);
        previous = p.edge_id;
        if (segment.edge_tombstones.contains(p.edge_id) ||
            segment.node_tombstones.contains(p.neighbour)) {
          continue;
        }
        const bool fresh = record ? state.seen.insert({node_id, p.edge_id}).second
                                  : !state.seen.contains({node_id, p.edge_id});
        if (!fresh) continue;
        if (!state.valid_now(p.valid_from, p.valid_to)) continue;
        if (state.deleted_in_view(p.edge_id, p.neighbour)) continue;
        state.visit(node_id, p.neighbour, p.weight);
      }
    }
  };

  using adjacency_index::kEntriesAt;
  using adjacency_index::kEntrySize;
  if (find_rows_in_sorted_table(index, kEntriesAt, rows, kEntrySize, node_ids.size(),
                                node_ids.front(), node_ids.back())) {
    // Rows before the smallest id hold nothing asked for: start at the first that may.
    uint64_t i = first_row_not_below(index, kEntriesAt, rows, kEntrySize, node_ids.front());
    // One row index serves all ids, which works because both rows and ids ascend. Once the rows
    // run out, no later id can have any.
    for (const uint64_t node_id : node_ids) {
      while (i < rows && adjacency_row_node(index, i) < node_id) ++i;
      if (i == rows) return;
      count_rows(i, node_id);
    }
    return;
  }
  for (const uint64_t node_id : node_ids) {
    std::optional<uint64_t> first = find_adjacency_entry(segment, index, node_id);
    if (first) count_rows(*first, node_id);
  }
}

}  // namespace

void for_each_counted_edge(const SourceList& list, std::span<const uint64_t> node_ids,
                           const DegreeWalk& walk, const DeletedIdSets& deleted,
                           CountedEdgeVisitor visit) {
  // A deleted node counts no edges (see merged_adjacency): the ones its deletion left behind
  // would otherwise count from the sources that do not delete the node themselves.
  std::vector<uint64_t> live_ids;
  // The result may refer to live_ids, which is why that vector is declared outside and lives until
  // the walk ends.
  node_ids = without_deleted_nodes(node_ids, deleted, live_ids);
  if (node_ids.empty()) return;
  WalkState state{&walk, &deleted, {}, visit};
  const size_t sources = list.memtable_count() + list.segments.size();
  for (size_t m = 0; m < list.memtable_count(); ++m) {
    // With one memtable and two segments there are three sources: the memtable and the first
    // segment record, and the second segment records only in its outgoing pass under Both.
    const bool record = records_seen(m + 1 == sources, false, false);
    walk_memtable(list.memtable(m), list.visible_seq, m == 0, record, node_ids, state);
  }
  for (size_t s = 0; s < list.segments.size(); ++s) {
    const SegmentView& segment = *list.segments[s];
    const bool last = list.memtable_count() + s + 1 == sources;
    switch (walk.direction) {
      case Direction::Outgoing:
        walk_segment_pass(segment, true, records_seen(last, true, false), node_ids, state);
        break;
      case Direction::Incoming:
        walk_segment_pass(segment, false, records_seen(last, true, false), node_ids, state);
        break;
      case Direction::Both:
        // The outgoing pass must come first, as its recorded pairs are what stop the incoming pass
        // from counting a self loop again.
        walk_segment_pass(segment, true, records_seen(last, true, true), node_ids, state);
        walk_segment_pass(segment, false, records_seen(last, true, false), node_ids, state);
        break;
    }
  }
}

}  // namespace quarvelle
