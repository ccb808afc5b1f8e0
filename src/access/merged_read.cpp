/*
 * Answers point reads, batch reads and label scans over a list of sources. Point reads stop at the
 * first source that gives a verdict. Batch reads turn the ids into (position, id) pairs and pass a
 * shrinking pending list from source to source; answers land at each pair's position, so
 * reordering the pairs does no harm. The tombstone and record counts lock one memtable at a time
 * and add up sizes. The merging cursor keeps one child per source and must settle again after a
 * child moves, because its current id is a cached value.
 */
#include "access/merged_read.h"

#include <algorithm>
#include <limits>
#include <shared_mutex>

#include "core/interrupt.h"

namespace quarvelle {

namespace {

// The first source that knows the id decides: a live record is the answer, a deletion none.
template <typename Record, typename Get>
std::optional<Record> newest_record(const SourceList& list, uint64_t id, Get get) {
  // The source that decides constructs the record in place; sources that do not know the id
  // leave it empty.
  std::optional<Record> answer;
  // A deletion ends the walk just as a live record does, with the answer left empty, so an older
  // live version cannot show through.
  for_each_source(list, [&](const auto& source) {
    return get(source, id, &answer) == SourceVerdict::Unknown;
  });
  return answer;
}

// k may equal the number of segments, meaning all of them are newer: with three segments, 3 passes
// and 4 throws. The loops behind this check index the segments without a bounds test of their own.
void check_segment_position(const SourceList& list, size_t k) {
  if (k > list.segments.size()) throw std::logic_error("segment position beyond the source list");
}

}  // namespace

// The position survives the later sort by id: ids {40, 7} give (0, 40) and (1, 7), and after
// sorting, the answer for 7 still goes to slot 1. A repeated id gets one pair per occurrence.
std::vector<PositionedId> positioned_ids(std::span<const uint64_t> ids) {
  std::vector<PositionedId> pending;
  pending.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) pending.push_back({i, ids[i]});
  return pending;
}

std::optional<NodeRecord> merged_node(const SourceList& list, uint64_t node_id) {
  return newest_record<NodeRecord>(list, node_id, [](const auto& s, uint64_t id, std::optional<NodeRecord>* out) {
    return s.get_node(id, out);
  });
}

std::optional<EdgeRecord> merged_edge(const SourceList& list, uint64_t edge_id) {
  return newest_record<EdgeRecord>(list, edge_id, [](const auto& s, uint64_t id, std::optional<EdgeRecord>* out) {
    return s.get_edge(id, out);
  });
}

// The callback returns false on a tombstone, which makes for_each_source return false, hence the
// outer negation. This is not newest-wins: an old tombstone counts even if a newer source holds
// the id live.
bool deleted_in_any_source(const SourceList& list, uint64_t id, bool node) {
  return !for_each_source(list, [&](const ReadSource& source) {
    return !(node ? source.node_deleted(id) : source.edge_deleted(id));
  });
}

// The callback always returns true so that no source is skipped. The caller's sets absorb ids
// deleted in several sources, and are added to, not cleared first.
void collect_deleted_ids(const SourceList& list, absl::flat_hash_set<uint64_t>& node_ids,
                         absl::flat_hash_set<uint64_t>& edge_ids) {
  for_each_source(list, [&](const ReadSource& source) {
    source.add_deleted_ids(node_ids, edge_ids);
    return true;
  });
}

// An id with tombstones in two sources counts twice: three entries in a memtable and two in a
// segment give 5, even if one id is in both and the collected set would hold 4.
uint64_t deleted_id_bound(const SourceList& list) {
  uint64_t total = 0;
  for (size_t m = 0; m < list.memtable_count(); ++m) {
    const Memtable& memtable = list.memtable(m);
    // The guard lives for one loop pass, so two memtable locks are never held together here. The
    // total is therefore not a snapshot of one moment across memtables.
    std::shared_lock guard(memtable.lock());
    total += memtable.contents().node_tombstones.size() + memtable.contents().edge_tombstones.size();
  }
  for (const SegmentHandle& segment : list.segments) {
    total += segment->node_tombstones.size() + segment->edge_tombstones.size();
  }
  return total;
}

// A node with records in both a memtable and a segment adds 2, so the sum can exceed the number of
// distinct nodes.
uint64_t node_record_bound(const SourceList& list) {
  uint64_t total = 0;
  for (size_t m = 0; m < list.memtable_count(); ++m) {
    const Memtable& memtable = list.memtable(m);
    std::shared_lock guard(memtable.lock());
    total += memtable.contents().nodes.size();
  }
  for (const SegmentHandle& segment : list.segments) total += segment->node_count;
  return total;
}

std::vector<uint64_t> node_ids_of_all_sources(const SourceList& list) {
  std::vector<uint64_t> out;
  absl::flat_hash_set<uint64_t> seen;
  for_each_source(list, [&](const ReadSource& source) {
    for (const uint64_t id : source.node_ids()) {
      // insert reports true just for the first sighting, which keeps the newest source's order.
      // Sources giving {5, 9} and {2, 9} yield 5, 9, 2, so callers cannot rely on ascending ids.
      if (seen.insert(id).second) out.push_back(id);
    }
    return true;
  });
  return out;
}

bool edge_known_before_segment(const SourceList& list, uint64_t edge_id, size_t k) {
  for (size_t m = 0; m < list.memtable_count(); ++m) {
    if (MemtableSource(list.memtable(m), list.visible_seq).knows_edge(edge_id)) return true;
  }
  check_segment_position(list, k);
  for (size_t s = 0; s < k; ++s) {
    if (SegmentSource(*list.segments[s]).knows_edge(edge_id)) return true;
  }
  return false;
}

// Any tombstone in the range is enough, even below a newer live version: with k = 2, a tombstone
// in segment 1 gives true although segment 0 may hold the edge live.
bool edge_deleted_before_segment(const SourceList& list, uint64_t edge_id, size_t k) {
  for (size_t m = 0; m < list.memtable_count(); ++m) {
    if (MemtableSource(list.memtable(m), list.visible_seq).edge_deleted(edge_id)) return true;
  }
  check_segment_position(list, k);
  for (size_t s = 0; s < k; ++s) {
    if (SegmentSource(*list.segments[s]).edge_deleted(edge_id)) return true;
  }
  return false;
}

std::vector<NodeMeta> merged_node_metas(const SourceList& list, std::span<const uint64_t> ids) {
  std::vector<NodeMeta> results(ids.size());
  if (ids.empty()) return results;
  merge_pending_sources(list, MergedIds::Nodes, positioned_ids(ids),
                        [&](const ReadSource& source, std::vector<PositionedId>& pending) {
                          source.node_metas(pending, results);
                        });
  return results;
}

std::vector<uint8_t> merged_node_liveness(const SourceList& list, std::span<const uint64_t> ids) {
  std::vector<uint8_t> live(ids.size(), 0);
  if (ids.empty()) return live;
  std::vector<NodeMeta> metas(ids.size());
  merge_pending(
      list, MergedIds::Nodes, positioned_ids(ids),
      [&](const Memtable& memtable, std::span<const PositionedId> pending) {
        // merge_pending hands over a read-only span and expects the undecided pairs back, while
        // node_metas edits a vector in place, so the step works on a copy.
        std::vector<PositionedId> left(pending.begin(), pending.end());
        MemtableSource(memtable, list.visible_seq).node_metas(left, metas);
        return left;
      },
      [&](const SegmentView& segment, std::vector<PositionedId>& pending) {
        segment_node_liveness(segment, pending, metas);
      });
  // Any state other than live becomes 0, so the caller cannot tell a deleted node from an unknown
  // one.
  for (size_t i = 0; i < ids.size(); ++i) live[i] = metas[i].state == kNodeMetaLive ? 1 : 0;
  return live;
}

std::vector<std::optional<EdgeRecord>> merged_edge_records(const SourceList& list,
                                                           std::span<const uint64_t> ids) {
  // Sized up front because the steps write by position. A slot stays empty for an edge that is
  // deleted and for one no source knows.
  std::vector<std::optional<EdgeRecord>> results(ids.size());
  if (ids.empty()) return results;
  merge_pending_sources(list, MergedIds::Edges, positioned_ids(ids),
                        [&](const ReadSource& source, std::vector<PositionedId>& pending) {
                          source.edge_records(pending, results);
                        });
  return results;
}

std::vector<std::optional<NodeRecord>> merged_node_records(const SourceList& list,
                                                           std::span<const uint64_t> ids) {
  std::vector<std::optional<NodeRecord>> results(ids.size());
  if (ids.empty()) return results;
  merge_pending_sources(list, MergedIds::Nodes, positioned_ids(ids),
                        [&](const ReadSource& source, std::vector<PositionedId>& pending) {
                          source.node_records(pending, results);
                        });
  return results;
}

void merged_visit_node_records(const SourceList& list, std::span<const uint64_t> ids,
                               const std::function<void(size_t, const NodeRecord&)>& visit) {
  if (ids.empty()) return;
  // Segments decode into positions of their own, made only once one is asked.
  std::vector<std::optional<NodeRecord>> decoded;
  merge_pending(
      list, MergedIds::Nodes, positioned_ids(ids),
      [&](const Memtable& memtable, std::span<const PositionedId> pending) {
        return memtable_visit_resolved_node_records(
            memtable, pending, list.visible_seq,
            [&](uint64_t position, const NodeRecord& record) { visit(position, record); });
      },
      [&](const SegmentView& segment, std::vector<PositionedId>& pending) {
        // Sized to the whole input, not to the pending pairs, because the pairs carry input
        // positions. A batch the memtables settle completely never allocates it.
        if (decoded.empty()) decoded.resize(ids.size());
        // node_records removes the pairs it decides from pending, so the positions to visit must
        // be saved before the call.
        std::vector<PositionedId> asked = pending;
        SegmentSource(segment).node_records(pending, decoded);
        for (const PositionedId& p : asked) {
          if (std::optional<NodeRecord>& record = decoded[p.position]) {
            visit(p.position, *record);
            // Frees the record once visited, so decoded records do not pile up across segments.
            record.reset();
          }
        }
      });
}

std::vector<std::optional<NodePropertyRead>> merged_node_properties(const SourceList& list,
                                                                   std::span<const uint64_t> ids,
                                                                   std::string_view key) {
  std::vector<std::optional<NodePropertyRead>> results(ids.size());
  if (ids.empty()) return results;
  merge_pending_sources(list, MergedIds::Nodes, positioned_ids(ids),
                        [&](const ReadSource& source, std::vector<PositionedId>& pending) {
                          source.node_properties(pending, key, results);
                        });
  return results;
}

NodeSelectedValues merged_node_selected_values(const SourceList& list, std::span<const uint64_t> ids,
                                               std::span<const std::string> keys, bool labels) {
  NodeSelectedValues out;
  out.heads.resize(ids.size());
  // One flat row of keys.size() slots per input position: with three keys, key 1 of position 2 is
  // at 2 * 3 + 1 = 7.
  out.values.resize(ids.size() * keys.size());
  if (ids.empty()) return out;
  const size_t width = keys.size();
  NodeHydrationOptions needs;
  if (width != 0) needs.props = PropertySelection::of_keys({keys.begin(), keys.end()});
  merge_pending(
      list, MergedIds::Nodes, positioned_ids(ids),
      [&](const Memtable& memtable, std::span<const PositionedId> pending) {
        {
          // A memtable holding no node version decides nothing.
          std::shared_lock guard(memtable.lock());
          if (memtable.contents().nodes.size() == 0) {
            return std::vector<PositionedId>(pending.begin(), pending.end());
          }
        }
        // The memtable's own hydration step over local positions, its records copied out.
        std::vector<PositionedId> local(pending.size());
        // Local positions index `records`, which has one slot per pending pair rather than per
        // input id. Pending positions 4 and 9 become 0 and 1 here.
        for (size_t i = 0; i < pending.size(); ++i) local[i] = {i, pending[i].id};
        std::vector<std::optional<HydratedNode>> records(pending.size());
        std::vector<PositionedId> left = memtable_resolve_nodes_batch(memtable, local, needs, list.visible_seq,
                                                                      std::span<std::optional<HydratedNode>>(records));
        for (size_t i = 0; i < records.size(); ++i) {
          // An empty slot leaves the head at its default. Whether the id is still pending is told
          // by `left`, not by this slot.
          if (!records[i]) continue;
          const size_t at = pending[i].position;
          NodeSelectedHead& head = out.heads[at];
          head.live = true;
          if (labels) head.labels = records[i]->labels;
          head.updated_at = records[i]->updated_at;
          head.weight = records[i]->weight;
          for (size_t k = 0; k < width; ++k) {
            if (const PropValue* v = records[i]->props.find(keys[k])) out.values[at * width + k] = *v;
          }
        }
        // Turns local positions back into input positions, in the example 1 back into 9. Without
        // this, later sources would write their answers into the wrong rows.
        for (PositionedId& p : left) p.position = pending[p.position].position;
        return left;
      },
      [&](const SegmentView& segment, std::vector<PositionedId>& pending) {
        segment_node_selected_values(segment, pending, keys, out.heads, out.values, labels);
      });
  return out;
}

// --- merged cursors ---

MergingIdCursor::MergingIdCursor(std::vector<std::unique_ptr<IdCursor>> children)
    : children_(std::move(children)) {
  // settle dereferences each child, so null ones must go first. Removal shifts the indexes: from
  // {A, null, B}, B becomes child 1, and source() counts in this shortened list.
  std::erase_if(children_, [](const std::unique_ptr<IdCursor>& c) { return c == nullptr; });
  settle();
}

void MergingIdCursor::settle() {
  // Few children (one per source): a linear scan for the least id beats a heap.
  current_.reset();
  for (size_t i = 0; i < children_.size(); ++i) {
    const IdCursor& child = *children_[i];
    if (!child.valid()) continue;
    // The strict comparison lets the earliest child win a tie, which is the newest source:
    // children standing on 7, 4, 4 give id 4 from child 1. When no child is valid, source_ keeps
    // its old value and means nothing.
    if (!current_ || child.id() < *current_) {
      current_ = child.id();
      source_ = i;
    }
  }
}

void MergingIdCursor::next() {
  check_interrupt();
  // Requires valid(), since an empty optional must not be dereferenced.
  const uint64_t at = *current_;
  for (auto& child : children_) {
    // Older children on the same id move too, otherwise the id would come up again from them.
    // Children {4, 9} and {4, 6} both leave 4, and 6 follows.
    if (child->valid() && child->id() == at) child->next();
  }
  settle();
}

void MergingIdCursor::seek(uint64_t target) {
  for (auto& child : children_) child->seek(target);
  settle();
}

uint64_t MergingIdCursor::size_estimate() const {
  uint64_t total = 0;
  for (const auto& child : children_) {
    const uint64_t n = child->size_estimate();
    // Compares against the room left before adding, so the sum sticks at the maximum instead of
    // wrapping. Ids shared by children are counted once per child.
    total = n > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max()
                                                             : total + n;
  }
  return total;
}

std::vector<std::unique_ptr<IdCursor>> label_posting_cursors(const SourceList& list,
                                                             uint32_t label_id) {
  std::vector<std::unique_ptr<IdCursor>> cursors;
  cursors.reserve(list.memtable_count() + list.segments.size());
  for_each_source(list, [&](const ReadSource& source) {
    // Skipping a source shifts the later ones, so an index into the result is not an index into
    // the source list; the newest-first order is kept.
    if (auto cursor = source.label_postings(label_id)) cursors.push_back(std::move(cursor));
    return true;
  });
  return cursors;
}

// --- scans ---

size_t MergingIdCursor::fill(std::span<uint64_t> out) {
  // Children {1, 2, 5} and {3, 5} with room for four: the first copies 1, 2 below bound 3, the
  // second copies 3 below bound 5, then both stand on 5, which is written once. A result shorter
  // than `out` means the children are exhausted.
  size_t n = 0;
  while (n < out.size() && current_) {
    check_interrupt();
    // Below the least id another child stands on, no child can repeat or undercut an id of the
    // least child: its run up to there is copied straight through.
    std::optional<uint64_t> bound;
    for (size_t i = 0; i < children_.size(); ++i) {
      const IdCursor& child = *children_[i];
      if (i != source_ && child.valid() && (!bound || child.id() < *bound)) bound = child.id();
    }
    IdCursor& least = *children_[source_];
    const size_t got = bound ? least.fill_below(out.subspan(n), *bound) : least.fill(out.subspan(n));
    if (got == 0) {
      // Another child stands on the same id: it is taken once, and every child holding it moves on.
      out[n++] = *current_;
      // next() moves the children and settles, so this branch skips the settle below. It also
      // guarantees progress when nothing lies below the bound.
      next();
      continue;
    }
    n += got;
    // The child was advanced directly, leaving current_ and source_ stale until this call.
    settle();
  }
  return n;
}

}  // namespace quarvelle
