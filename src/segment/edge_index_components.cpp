/*
 * Collects the edge index entries of a flush, orders them in memory and streams them out as
 * component payloads. collect_flush_edge_index_input takes the row lists from one walk over the
 * rows and the adjacency and label groups from the memtable under its shared lock.
 * edge_index_components then wraps that input in producers that hold it by reference, so it must
 * outlive them. Postings offsets are worked out while grouping, long before the bytes are written,
 * so the sizing and writing of a posting must change together. The degree and property sidecars
 * are built separately from these lists.
 */
#include "segment/edge_index_components.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <tuple>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_group.h>

#include "segment/payload_stream.h"
#include "util/radix_sort.h"
#include "util/run_jobs.h"

namespace quarvelle {

namespace {

// An open end is coded as 0, a single varint byte. Other times move up by one, so that time 0,
// coded as 1, is not read as open.
uint64_t valid_to_code(int64_t valid_to) {
  return valid_to == kOpenValidTo ? 0 : static_cast<uint64_t>(valid_to) + 1;
}

// Every list is gathered from the rows in id order and then sorted by radix, stably, on the
// rest of its key: a label, a time, nodes or a weight key, all compared unsigned (times by their
// signed order). The id order of equal keys survives the sort, so no pass is spent on ids.
void sort_time_entries(std::span<TimeIndexEntry> v) {
  radix_sort(v, [](const TimeIndexEntry& e) {
    return std::array<uint64_t, 2>{e.label_id, signed_order_key(e.time)};
  });
}

// Label and weight key share one word, label on top, so a single key orders by both: label 2 with
// key 5 gives 0x200000005.
void sort_weight_entries(std::span<EdgeWeightEntry> v) {
  radix_sort(v, [](const EdgeWeightEntry& e) {
    return std::array<uint64_t, 1>{uint64_t{e.label_id} << 32 | e.weight_key};
  });
}

void sort_triple_entries(std::span<EdgeTripleEntry> v) {
  radix_sort(v, [](const EdgeTripleEntry& e) {
    return std::array<uint64_t, 3>{e.from, e.to, e.label_id};
  });
}

// The unsorted triple, weight (NaN weights left out) and time entries of every row, in one
// walk, in id order.
void gather_edge_entries(std::span<const EdgeRow> rows, EdgeIndexInput& ix) {
  for (auto* list : {&ix.updated_at, &ix.valid_from, &ix.valid_to}) list->reserve(rows.size());
  ix.triples.reserve(rows.size());
  ix.weights.reserve(rows.size());
  for (const EdgeRow& e : rows) {
    ix.triples.push_back({e.from, e.to, e.label_id, e.id});
    // This list can end up shorter than the others; its payload states its own size, so no reader
    // may assume equal lengths.
    if (!std::isnan(e.weight)) {
      ix.weights.push_back({e.label_id, edge_weight_sort_key(e.weight == 0.0f ? 0.0f : e.weight), e.id});
    }
    ix.updated_at.push_back({e.updated_at, e.label_id, e.id});
    ix.valid_from.push_back({e.valid_from, e.label_id, e.id});
    ix.valid_to.push_back({e.valid_to, e.label_id, e.id});
  }
}

// Borrows a list inside the memtable's table, so it is good only while the read lock is held.
struct NodeList {
  uint64_t node_id;
  const AdjacencyList* list;
};

// One node's postings as the half-open range [begin, end), never empty.
struct NodeRun {
  uint64_t node_id;
  size_t begin;
  size_t end;
};

}  // namespace

// The bits of negative floats grow with magnitude, so inverting them reverses that order, and the
// top bit lifts positives above them. Thus -2.0 gives 0x3FFFFFFF, -1.0 gives 0x407FFFFF, zero
// 0x80000000 and 1.0 gives 0xBF800000.
uint32_t edge_weight_sort_key(float weight) {
  // Without this, -0.0 would be inverted to 0x7FFFFFFF and sort apart from 0.0.
  if (weight == 0.0f) return 0x80000000u;
  const uint32_t bits = std::bit_cast<uint32_t>(weight);
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

// Must count the same five fields, in the same coding, as write_adjacency_postings, or the offsets
// in the index point into the wrong postings. Edge 300 after 298, to node 5, valid from 0 and
// open, takes 1 + 1 + 4 + 1 + 1 = 8 bytes.
size_t adjacency_posting_size(const AdjacencyPosting& p, uint64_t previous_edge_id) {
  return varint_len(p.edge_id - previous_edge_id) + varint_len(p.other_node) + 4 +
         varint_len(static_cast<uint64_t>(p.valid_from)) + varint_len(valid_to_code(p.valid_to));
}

void write_adjacency_postings(ComponentPayloadWriter& out, const AdjacencyGroups& groups) {
  PayloadStream s(out);
  for (const auto& g : groups.groups) {
    // Restarting at zero lets a reader decode a group from its offset alone: ids 7, 9, 12 are
    // stored as 7, 2, 3. The ids must ascend, since a smaller one would wrap the difference.
    uint64_t previous = 0;
    for (uint64_t i = g.first; i < g.first + g.count; ++i) {
      const AdjacencyPosting& p = groups.postings[i];
      s.varint(p.edge_id - previous);
      s.varint(p.other_node);
      s.f32(p.weight);
      s.varint(static_cast<uint64_t>(p.valid_from));
      s.varint(valid_to_code(p.valid_to));
      previous = p.edge_id;
    }
  }
  s.flush();
}

// Entries are fixed at 24 bytes after the 8-byte count, so a group can be found by binary search
// without reading the postings.
void write_adjacency_index(ComponentPayloadWriter& out, const AdjacencyGroups& groups) {
  PayloadStream s(out);
  s.u64(groups.groups.size());
  for (const auto& g : groups.groups) {
    s.u64(g.node_id);
    s.u32(g.label_id);
    s.u64(g.postings_offset);
    s.u32(static_cast<uint32_t>(g.count));
  }
  s.flush();
}

// Nothing is encoded here: each producer reads the input when it is called, so the lists must be
// complete and unchanged by then.
std::vector<IndexComponent> edge_index_components(const EdgeIndexInput& input) {
  using K = ComponentKind;
  using W = ComponentPayloadWriter;
  std::vector<IndexComponent> out;
  auto add = [&](K kind, uint8_t group, std::string_view name, std::function<void(W&)> produce) {
    out.push_back({kind, group, name, std::move(produce)});
  };
  add(K::EdgeLabelIndex, 1, "flush.edge_label_index",
      [&input](W& w) { write_label_index(w, input.label_groups); });
  add(K::EdgeTripleIndex, 1, "flush.edge_triple_index", [&input](W& w) {
    PayloadStream s(w);
    s.u64(input.triples.size());
    for (const auto& t : input.triples) {
      s.u64(t.from);
      s.u64(t.to);
      s.u32(t.label_id);
      s.u64(t.edge_id);
    }
    s.flush();
  });
  add(K::AdjOutPostings, 1, "flush.adj_out_dat",
      [&input](W& w) { write_adjacency_postings(w, input.outgoing); });
  add(K::AdjOutIndex, 1, "flush.adj_out_idx",
      [&input](W& w) { write_adjacency_index(w, input.outgoing); });
  add(K::AdjInPostings, 1, "flush.adj_in_dat",
      [&input](W& w) { write_adjacency_postings(w, input.incoming); });
  add(K::AdjInIndex, 1, "flush.adj_in_idx",
      [&input](W& w) { write_adjacency_index(w, input.incoming); });
  add(K::EdgeWeightIndex, 4, "flush.edge_weight_index", [&input](W& w) {
    PayloadStream s(w);
    s.u64(input.weights.size());
    for (const auto& e : input.weights) {
      s.u32(e.label_id);
      s.u32(e.weight_key);
      s.u64(e.edge_id);
    }
    s.flush();
  });
  add(K::EdgeUpdatedAtIndex, 4, "flush.edge_updated_at_index",
      [&input](W& w) { write_time_index_entries(w, input.updated_at); });
  add(K::EdgeValidFromIndex, 4, "flush.edge_valid_from_index",
      [&input](W& w) { write_time_index_entries(w, input.valid_from); });
  add(K::EdgeValidToIndex, 4, "flush.edge_valid_to_index",
      [&input](W& w) { write_time_index_entries(w, input.valid_to); });
  return out;
}

void write_edge_index_components(SegmentCoreWriter& core, const SourceGroupDigests& groups,
                                 const EdgeIndexInput& input) {
  append_index_components(core, groups, edge_index_components(input));
}

// Works in two stages: a copy under the lock, then label ordering and grouping on the private
// copy, so that writers wait only for the copy.
AdjacencyGroups snapshot_adjacency_groups(const Memtable& memtable, bool outgoing) {
  AdjacencyGroups out;
  // The present entries, copied in node id order straight into their final place, with the
  // label of each posting beside it; then each node's entries are ordered by label outside the
  // lock.
  std::vector<uint32_t> labels;
  std::vector<NodeRun> runs;
  {
    std::shared_lock guard(memtable.lock());
    const AdjacencyTable& table =
        outgoing ? memtable.contents().out_adjacency : memtable.contents().in_adjacency;
    std::vector<NodeList> lists;
    lists.reserve(table.size());
    size_t entries = 0;
    for (const auto& [node_id, list] : table) {
      if (list.empty()) continue;
      lists.push_back({node_id, &list});
      entries += list.size();
    }
    // The groups must ascend by node id, and the table's own order is not relied on for that.
    radix_sort(lists, [](const NodeList& l) { return std::array<uint64_t, 1>{l.node_id}; });
    // An upper bound when some slots hold no current entry, as those are skipped in the copy.
    out.postings.reserve(entries);
    labels.reserve(entries);
    runs.reserve(lists.size());
    for (size_t n = 0; n < lists.size(); ++n) {
      // The lists lie scattered over the table, and their entries over the heap: a list is
      // loaded eight nodes ahead and its entries four nodes ahead, so that the copy does not
      // wait on each in turn.
      if (n + 8 < lists.size()) __builtin_prefetch(lists[n + 8].list);
      if (n + 4 < lists.size()) lists[n + 4].list->prefetch_tail();
      const NodeList& node = lists[n];
      const size_t begin = out.postings.size();
      node.list->for_each([&](uint64_t edge_id, const AdjacencySlot& slot) {
        const auto& entry = slot.current();
        if (!entry) return;
        out.postings.push_back(
            {edge_id, entry->neighbor_id, entry->valid_from, entry->weight, entry->valid_to});
        labels.push_back(entry->label);
      });
      // A node with no current entry gets no run, so the code below may read a run's first label
      // unchecked.
      if (out.postings.size() > begin) runs.push_back({node.node_id, begin, out.postings.size()});
    }
  }
  // Runs on across all nodes, because the postings of a direction form one payload.
  uint64_t offset = 0;
  out.groups.reserve(out.postings.size());  // at most one group per posting
  std::vector<std::pair<uint32_t, AdjacencyPosting>> reorder;
  for (const NodeRun& run : runs) {
    // A node whose edges share one label is already in final order and skips the copy out and
    // back.
    const bool one_label = std::all_of(labels.begin() + static_cast<ptrdiff_t>(run.begin),
                                       labels.begin() + static_cast<ptrdiff_t>(run.end),
                                       [&](uint32_t l) { return l == labels[run.begin]; });
    if (!one_label) {
      // Each list is in edge id order; a stable sort by label keeps that order inside a label.
      reorder.clear();
      for (size_t i = run.begin; i < run.end; ++i) reorder.emplace_back(labels[i], out.postings[i]);
      const auto by_label = [](const auto& a, const auto& b) { return a.first < b.first; };
      // std::stable_sort may allocate a buffer, which pays off only for longer lists.
      if (reorder.size() > 32) {
        std::stable_sort(reorder.begin(), reorder.end(), by_label);
      } else {  // most lists are short: an insertion sort needs no buffer
        for (auto it = reorder.begin() + 1; it < reorder.end(); ++it) {
          const auto moving = *it;
          auto hole = it;
          // The comparison is strict, so an entry stops behind its equals and edge ids stay
          // ascending. Edges 5, 6, 7, 8 with labels 2, 1, 2, 1 become 6, 8, 5, 7.
          for (; hole != reorder.begin() && by_label(moving, *(hole - 1)); --hole) *hole = *(hole - 1);
          *hole = moving;
        }
      }
      // Labels move along with their postings, since the grouping below reads labels[i] as the
      // label of posting i.
      for (size_t i = run.begin; i < run.end; ++i) {
        labels[i] = reorder[i - run.begin].first;
        out.postings[i] = reorder[i - run.begin].second;
      }
    }
    append_adjacency_groups(out, run.node_id, labels, run.begin, run.end, offset);
  }
  return out;
}

// Cuts the range wherever the label changes, so a label split over two stretches would yield two
// groups. With offset 100, labels 1, 1, 2 and coded sizes 9, 8, 10, label 1 starts at 100 with two
// postings, label 2 at 117 with one, and the offset ends at 127. An empty range appends nothing.
void append_adjacency_groups(AdjacencyGroups& out, uint64_t node_id,
                             std::span<const uint32_t> labels, size_t begin, size_t end,
                             uint64_t& offset) {
  for (size_t i = begin; i < end;) {
    AdjacencyGroup g{node_id, labels[i], offset, i, 0};
    // Restarts per group exactly as the writer does; otherwise the first posting's size would be
    // wrong.
    uint64_t previous = 0;
    for (; i < end && labels[i] == g.label_id; ++i) {
      offset += adjacency_posting_size(out.postings[i], previous);
      previous = out.postings[i].edge_id;
      ++g.count;
    }
    out.groups.push_back(g);
  }
}

std::vector<LabelGroup> snapshot_edge_label_groups(const Memtable& memtable) {
  std::vector<LabelGroup> groups;
  std::shared_lock guard(memtable.lock());
  // The label order holds the same memberships as the label postings, already sorted.
  for (const auto& [key, state] : memtable.contents().edge_label_order) {
    // Tested before a group is opened, so a label with no current membership leaves no empty
    // group.
    if (!state.current()) continue;
    if (groups.empty() || groups.back().label_id != key.label_id) {
      groups.push_back({key.label_id, {}});
    }
    groups.back().ids.push_back(key.edge_id);
  }
  return groups;
}

LargeVector<EdgeRow> collect_edge_rows(const FlushEdgeMap& edges) {
  // The temporary list of references lives until the call returns, which is as long as the span
  // over it is used.
  return collect_edge_rows(refs_in_id_order(edges));
}

// The result is sized first and each task fills only its own indexes, so no locking is needed and
// the order does not depend on scheduling.
LargeVector<EdgeRow> collect_edge_rows(std::span<const IdRef<EdgeRecord>> refs) {
  // The rows are copied in order with the records loaded a few steps ahead.
  LargeVector<EdgeRow> rows(refs.size());
  constexpr size_t kAhead = 8;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, refs.size(), 4096),
                    [&](const tbb::blocked_range<size_t>& range) {
                      for (size_t i = range.begin(); i < range.end(); ++i) {
                        // Bounded by the whole list, not the task's range: the last steps may
                        // prefetch records of the next range, which is harmless.
                        if (i + kAhead < refs.size()) {
                          const auto* p = reinterpret_cast<const char*>(refs[i + kAhead].value);
                          __builtin_prefetch(p);
                          __builtin_prefetch(p + 64);
                        }
                        rows[i] = edge_row_of(refs[i].id, *refs[i].value);
                      }
                    });
  return rows;
}

// The gathering must finish before the sorts start; after that each sort owns one list, so they
// can run side by side.
void collect_edge_row_entries(std::span<const EdgeRow> rows, EdgeIndexInput& ix, bool parallel) {
  gather_edge_entries(rows, ix);
  const std::array<std::function<void()>, 5> sorts = {
      [&] { sort_triple_entries(ix.triples); },
      [&] { sort_time_entries(ix.updated_at); },
      [&] { sort_weight_entries(ix.weights); },
      [&] { sort_time_entries(ix.valid_from); },
      [&] { sort_time_entries(ix.valid_to); },
  };
  run_jobs(sorts, parallel);
}

// Each job fills different members of the result. The snapshots lock separately, so the memtable
// must stay unchanged throughout, or the components could disagree about which edges exist.
EdgeIndexInput collect_flush_edge_index_input(const Memtable& memtable,
                                              std::span<const EdgeRow> rows, bool parallel) {
  EdgeIndexInput ix;
  // The longest chain first: it runs on the calling thread while the others are taken by
  // whichever workers are free.
  const std::array<std::function<void()>, 4> jobs = {
      [&] { collect_edge_row_entries(rows, ix, parallel); },
      [&] { ix.outgoing = snapshot_adjacency_groups(memtable, true); },
      [&] { ix.incoming = snapshot_adjacency_groups(memtable, false); },
      [&] { ix.label_groups = snapshot_edge_label_groups(memtable); },
  };
  run_jobs(jobs, parallel);
  return ix;
}

// Sidecar records are returned for the caller to register, in the order they were written.
EdgeSideOutput build_flush_edge_side(const EdgeSideInput& input) {
  const FlushSideInput& side = input.side;
  EdgeSideOutput out;
  // Only a null pointer skips the sidecar; an empty list of deltas still goes to the writer.
  if (input.degree_deltas != nullptr) {
    out.records.push_back(write_flush_degree_sidecar(side.segment_dir, side.segment_id,
                                                     *input.degree_deltas, side.groups[5]));
  }
  PropertySidecarResult sidecars =
      write_side_property_sidecars(side, SecondaryIndexTarget::Entity::EdgeProperty, 1);
  for (auto& r : sidecars.records) out.records.push_back(std::move(r));
  out.equality_index_stats = std::move(sidecars.equality_index_stats);
  out.range_index_stats = std::move(sidecars.range_index_stats);
  return out;
}

}  // namespace quarvelle
