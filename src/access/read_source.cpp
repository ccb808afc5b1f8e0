/*
 * Answers node, edge, adjacency and listing reads from a single source, either a memtable seen at
 * a fixed snapshot or a segment. Batch reads share a `pending` list: what the source decides
 * leaves the list, with results stored by position, and what it does not know stays for another
 * source. A deletion is a decision too, so it takes an id off the list without giving a result.
 * Listings come back as forward-only cursors, with null standing for an empty one. The exactness
 * and bounds methods supply what posting_cursors.cpp needs to judge whether several sources'
 * listings can be used unmerged.
 */
#include "access/read_source.h"

#include <algorithm>
#include <limits>
#include <queue>
#include <shared_mutex>

#include "access/memtable_probe.h"
#include "access/posting_cursors.h"
#include "access/segment_steps.h"
#include "access/triple_index.h"
#include "core/engine_error.h"
#include "memtable/memtable_adjacency.h"
#include "memtable/memtable_probes.h"
#include "segment/adjacency_reads.h"
#include "segment/edge_reads.h"
#include "segment/node_reads.h"
#include "segment/record_layout.h"
#include "segment/timestamp_index_scan.h"

namespace quarvelle {

namespace {

// The union of one source's per-node adjacency streams, each ascending: a heap of their heads,
// repeats (an edge in both directions of a self loop, or of two requested nodes) reported once.
// `Stream` is pulled with pull(index) -> optional next id.
template <typename Streams>
class StreamUnionCursor final : public IdCursor {
 public:
  // Loads the first id of every stream that has one, then advances once, so the cursor already
  // stands on the smallest id when the constructor returns.
  StreamUnionCursor(Streams streams, uint64_t estimate)
      : streams_(std::move(streams)), estimate_(estimate) {
    std::vector<HeapEntry> storage;
    // One slot per stream is enough for good: advance() pops a stream's entry before it pushes
    // that stream's next id, so the heap never outgrows this storage.
    storage.reserve(streams_.size());
    heap_ = MinHeap(std::greater<>{}, std::move(storage));
    for (size_t c = 0; c < streams_.size(); ++c) {
      if (const auto id = streams_.pull(c)) heap_.emplace(*id, c);
    }
    advance();
  }

  bool valid() const override { return current_.has_value(); }
  uint64_t id() const override { return *current_; }
  void next() override { advance(); }
  // The streams can only be pulled forward, so a seek passes through all the ids in between and
  // its cost grows with the distance.
  void seek(uint64_t target) override {
    while (current_ && *current_ < target) advance();
  }
  uint64_t size_estimate() const override { return estimate_; }

 private:
  using HeapEntry = std::pair<uint64_t, size_t>;  // (edge id, stream index)
  using MinHeap = std::priority_queue<HeapEntry, std::vector<HeapEntry>, std::greater<>>;

  // With streams 3, 8 and 3, 5 the first call reports 3 and queues 8. The second pops the other 3,
  // queues 5, drops the repeat and reports 5; the third reports 8, and the fourth finds the heap
  // empty and leaves the cursor invalid.
  void advance() {
    // Remembering one id is enough to drop repeats: the streams ascend, so equal ids leave the
    // heap one right after the other. Before the first id this is empty and equals no id, not even
    // 0.
    const std::optional<uint64_t> previous = current_;
    current_.reset();
    while (!heap_.empty()) {
      const auto [id, c] = heap_.top();
      heap_.pop();
      // The stream is refilled before the popped id is judged, because a dropped repeat must still
      // let its stream go on. Without this the rest of that stream would be lost.
      if (const auto following = streams_.pull(c)) heap_.emplace(*following, c);
      if (previous == id) continue;
      current_ = id;
      // Repeats dropped above are not subtracted, and the test keeps the unsigned count from
      // wrapping below zero.
      if (estimate_ > 0) --estimate_;
      return;
    }
  }

  Streams streams_;
  MinHeap heap_;
  std::optional<uint64_t> current_;
  uint64_t estimate_;
};

// A memtable's lists hold no pointer across steps: each pull seeks past the last id it
// returned, under the read lock for that step only.
struct MemtableAdjacencyStreams {
  struct Stream {
    uint64_t node_id = 0;
    bool outgoing = true;
    std::optional<uint64_t> last;
  };
  // A borrowed pointer: the memtable must outlive any cursor built over these streams.
  const Memtable* memtable = nullptr;
  uint64_t snapshot = 0;
  EdgeLabelFilter filter;
  std::vector<Stream> streams;

  size_t size() const { return streams.size(); }
  std::optional<uint64_t> pull(size_t c) {
    Stream& s = streams[c];
    const auto next = s.outgoing
                          ? memtable_next_outgoing_edge_id(*memtable, s.node_id, filter, snapshot, s.last)
                          : memtable_next_incoming_edge_id(*memtable, s.node_id, filter, snapshot, s.last);
    // The last id is this stream's whole position. It stays put when nothing follows, so pulling
    // an exhausted stream again repeats the question from the same place.
    if (next) s.last = *next;
    return next;
  }
};

struct SegmentAdjacencyStreams {
  // Borrowed like the memtable above, so the segment has to stay open as long as the cursor is in
  // use.
  const SegmentView* segment = nullptr;
  std::vector<AdjacencyPostingCursor> streams;

  size_t size() const { return streams.size(); }
  std::optional<uint64_t> pull(size_t c) { return decode_adjacency_postings(*segment, streams[c]); }
};

}  // namespace

// The search starts at the current position, so the cursor never goes back, and it needs the ids
// in ascending order. With ids 2, 4, 8 and the cursor on 2, seek(5) lands on 8 and seek(9) on the
// end.
void VectorIdCursor::seek(uint64_t target) {
  if (!valid() || ids_[at_] >= target) return;
  at_ = static_cast<size_t>(std::lower_bound(ids_.begin() + static_cast<ptrdiff_t>(at_), ids_.end(),
                                             target) -
                            ids_.begin());
}

// Same search over a list reached through a shared handle: only this cursor's position changes,
// not the list.
void SharedIdCursor::seek(uint64_t target) {
  if (!valid() || (*ids_)[at_] >= target) return;
  at_ = static_cast<size_t>(
      std::lower_bound(ids_->begin() + static_cast<ptrdiff_t>(at_), ids_->end(), target) -
      ids_->begin());
}

size_t SharedIdCursor::fill(std::span<uint64_t> out) {
  // At the end of the list this is 0, so a further call copies nothing and returns 0.
  const size_t n = std::min(out.size(), ids_->size() - at_);
  std::copy_n(ids_->begin() + static_cast<ptrdiff_t>(at_), n, out.begin());
  at_ += n;
  return n;
}

// --- memtable ---

bool MemtableSource::node_deleted(uint64_t id) const {
  return memtable_node_deleted_at(*memtable_, id, snapshot_);
}

bool MemtableSource::edge_deleted(uint64_t id) const {
  return memtable_edge_deleted_at(*memtable_, id, snapshot_);
}

// Any state but Absent counts, so an edge this memtable has deleted is still known to it.
bool MemtableSource::knows_edge(uint64_t id) const {
  return memtable_edge_state_at(*memtable_, id, snapshot_) != EdgeState::Absent;
}

void MemtableSource::node_metas(std::vector<PositionedId>& pending,
                                std::span<NodeMeta> results) const {
  {
    // A memtable holding no node version nor node deletion decides nothing: the batch passes on
    // untouched instead of being looked up id by id (a memtable of edges before a node scan).
    std::shared_lock guard(memtable_->lock());
    const MemtableContents& contents = memtable_->contents();
    if (contents.nodes.size() == 0 && contents.node_tombstones.empty()) return;
  }
  // The lookup returns the ids it left undecided, and they replace the batch. The record and
  // property reads below hand their remainder on in the same way.
  pending = memtable_node_metas(*memtable_, pending, snapshot_, results);
}

void MemtableSource::edge_records(std::vector<PositionedId>& pending,
                                  std::span<std::optional<EdgeRecord>> results) const {
  pending = memtable_resolve_edge_records(*memtable_, pending, snapshot_, results);
}

void MemtableSource::node_records(std::vector<PositionedId>& pending,
                                  std::vector<std::optional<NodeRecord>>& results) const {
  pending = memtable_resolve_node_records(*memtable_, pending, snapshot_, results);
}

void MemtableSource::node_properties(std::vector<PositionedId>& pending, std::string_view key,
                                     std::span<std::optional<NodePropertyRead>> results) const {
  pending = memtable_resolve_node_properties(*memtable_, pending, snapshot_, key, results);
}

void MemtableSource::edge_cores(std::vector<PositionedId>& pending,
                                std::span<std::optional<EdgeCore>> results) const {
  // Held over the whole loop, because each probe gives a pointer to a record inside the memtable;
  // the fields are copied out before the lock is released.
  std::shared_lock guard(memtable_->lock());
  size_t kept = 0;
  // Compacts in place: `kept` never runs ahead of the element being read. With ids 4 live, 7
  // deleted and 9 unknown, the list ends as just 9 and only the position of 4 gets a result.
  for (const PositionedId& p : pending) {
    const auto probe = probe_edge(memtable_->contents(), p.id, snapshot_);
    if (probe.state == SourceVerdict::Live) {
      const EdgeRecord& e = *probe.record;
      results[p.position] =
          EdgeCore{e.id, e.from, e.to, e.updated_at, e.valid_from, e.valid_to, e.label_id, e.weight};
    } else if (probe.state == SourceVerdict::Unknown) {
      // Only unknown edges stay. A deleted one matches neither branch and so drops out with its
      // result untouched, which keeps another source from being asked and bringing it back.
      pending[kept++] = p;
    }
  }
  pending.resize(kept);
}

namespace {

// Every pending probe `lookup` answers becomes a hit and leaves `pending`; the rest stay, in
// their order.
template <class Lookup>
void take_memtable_key_hits(std::vector<KeyProbe>& pending, std::vector<NodeKeyHit>& hits,
                            Lookup lookup) {
  // Slots up to `kept` hold the unanswered probes in their old order. If only the second of three
  // probes is answered, the third moves into its slot and the list shrinks to two.
  size_t kept = 0;
  for (size_t i = 0; i < pending.size(); ++i) {
    KeyProbe& probe = pending[i];
    std::optional<NodeRecord> record = lookup(probe);
    if (record) {
      // Taken out first, since the record itself is moved into the hit.
      const uint64_t id = record->id;
      hits.push_back({probe.probe_index, id, std::move(record)});
    } else {
      if (kept != i) pending[kept] = std::move(probe);  // never onto itself: that empties the key
      ++kept;
    }
  }
  pending.resize(kept);
}

}  // namespace

// These hits carry the full record, whereas the segment's version of this method returns just the
// node id with an empty record.
void MemtableSource::node_key_hits(std::vector<KeyProbe>& pending,
                                   std::vector<NodeKeyHit>& hits) const {
  take_memtable_key_hits(pending, hits, [&](const KeyProbe& probe) {
    return memtable_lookup_node_key(*memtable_, probe.label_id, probe.key, snapshot_);
  });
}

void MemtableSource::node_key_head_hits(std::vector<KeyProbe>& pending,
                                        std::vector<NodeKeyHit>& hits) const {
  take_memtable_key_hits(pending, hits, [&](const KeyProbe& probe) {
    return memtable_lookup_node_key_head(*memtable_, probe.label_id, probe.key, snapshot_);
  });
}

std::optional<EdgeRecord> MemtableSource::edge_by_triple(const EdgeTriple& triple) const {
  return memtable_find_edge_by_triple(*memtable_, triple.from, triple.to, triple.label_id, snapshot_);
}

void MemtableSource::edge_triple_hits(std::vector<PositionedTriple>& pending,
                                      std::span<std::optional<EdgeRecord>> results,
                                      std::vector<uint64_t>& answered) const {
  // The step forwards what it does not answer; what it answered is read off the results.
  memtable_resolve_edge_triples(*memtable_, pending, snapshot_, results);
  // A filled result is read as "answered here", so the result slots of pending triples must be
  // empty when this method is called.
  size_t kept = 0;
  for (const PositionedTriple& p : pending) {
    if (results[p.position]) {
      answered.push_back(p.position);
    } else {
      pending[kept++] = p;
    }
  }
  pending.resize(kept);
}

std::vector<NeighborEntry> MemtableSource::adjacency(uint64_t node_id, Direction direction,
                                                     const EdgeLabelFilter& filter) const {
  return memtable_adjacency_entries(*memtable_, node_id, direction, filter, snapshot_);
}

void MemtableSource::append_adjacency(uint64_t node_id, Direction direction,
                                      const EdgeLabelFilter& filter,
                                      std::vector<NeighborEntry>& out) const {
  // The memtable's read replaces what its list holds: an empty list takes the entries directly.
  if (out.empty()) {
    memtable_adjacency_entries_into(*memtable_, node_id, direction, filter, snapshot_, out);
    return;
  }
  // Reading straight into a list that already has entries would lose them, so the new ones go
  // through a temporary and are appended.
  const std::vector<NeighborEntry> entries = adjacency(node_id, direction, filter);
  out.insert(out.end(), entries.begin(), entries.end());
}

void MemtableSource::adjacency_batch(std::span<const uint64_t> ids, Direction direction,
                                     const EdgeLabelFilter& filter, NeighborMap& out) const {
  for (const uint64_t id : ids) {
    auto entries = memtable_adjacency_entries(*memtable_, id, direction, filter, snapshot_);
    // A node without entries gets no key, so a missing key has to be read as an empty list.
    if (!entries.empty()) out.emplace(id, std::move(entries));
  }
}

std::unique_ptr<IdCursor> MemtableSource::incident_edges(std::span<const uint64_t> node_ids,
                                                         Direction direction,
                                                         const EdgeLabelFilter& filter) const {
  if (node_ids.empty()) return nullptr;
  MemtableAdjacencyStreams streams{memtable_, snapshot_, filter, {}};
  // Both directions need two streams per node: three nodes give six.
  streams.streams.reserve(node_ids.size() * (direction == Direction::Both ? 2 : 1));
  for (const uint64_t node : node_ids) {
    // Each test rules out the opposite direction, so Both passes the two of them. A self loop then
    // turns up in both streams of its node, and the union cursor reports it once.
    if (direction != Direction::Incoming) streams.streams.push_back({node, true, std::nullopt});
    if (direction != Direction::Outgoing) streams.streams.push_back({node, false, std::nullopt});
  }
  // The lists are not counted: the bound is the trivial one.
  return std::make_unique<StreamUnionCursor<MemtableAdjacencyStreams>>(
      std::move(streams), std::numeric_limits<uint64_t>::max());
}

std::unique_ptr<IdCursor> MemtableSource::label_postings(uint32_t label_id) const {
  SharedIdList ids = memtable_sorted_label_ids(*memtable_, label_id, snapshot_);
  // Null rather than an empty cursor is how a source says that it lists nothing; the gathering
  // helpers skip it.
  if (ids->empty()) return nullptr;
  return std::make_unique<SharedIdCursor>(std::move(ids));
}

// Adds to the caller's sets and keeps what they already hold, so the same two sets can collect
// deletions from several sources.
void MemtableSource::add_deleted_ids(absl::flat_hash_set<uint64_t>& node_ids,
                                     absl::flat_hash_set<uint64_t>& edge_ids) const {
  node_ids.merge(memtable_deleted_node_ids_at(*memtable_, snapshot_));
  edge_ids.merge(memtable_deleted_edge_ids_at(*memtable_, snapshot_));
}

std::vector<uint64_t> MemtableSource::node_ids() const {
  return memtable_visible_node_ids(*memtable_, snapshot_);
}

// --- segment ---

SourceVerdict SegmentSource::get_node(uint64_t id, std::optional<NodeRecord>* out) const {
  // The tombstone is asked first: if the segment holds both a record and a tombstone for the id,
  // the deletion has to win.
  if (segment_->node_tombstones.contains(id)) return SourceVerdict::Deleted;
  // Without an output the caller wants the verdict alone, so locating the record is enough and
  // nothing is decoded.
  if (out == nullptr) {
    return find_node_record_offset(*segment_, id) ? SourceVerdict::Live : SourceVerdict::Unknown;
  }
  return read_stored_node_into(*segment_, id, *out) ? SourceVerdict::Live : SourceVerdict::Unknown;
}

SourceVerdict SegmentSource::get_edge(uint64_t id, std::optional<EdgeRecord>* out) const {
  if (segment_->edge_tombstones.contains(id)) return SourceVerdict::Deleted;
  if (out == nullptr) {
    return find_edge_record_offset(*segment_, id) ? SourceVerdict::Live : SourceVerdict::Unknown;
  }
  *out = read_edge_by_id(*segment_, id);
  // On Unknown the output has been overwritten with an empty value, so anything the caller kept
  // there is gone.
  return out->has_value() ? SourceVerdict::Live : SourceVerdict::Unknown;
}

bool SegmentSource::node_deleted(uint64_t id) const { return segment_->node_tombstones.contains(id); }

bool SegmentSource::edge_deleted(uint64_t id) const { return segment_->edge_tombstones.contains(id); }

bool SegmentSource::knows_edge(uint64_t id) const {
  // An EngineError from the record lookup counts as no record found, and the tombstones then
  // decide.
  try {
    if (find_edge_record_offset(*segment_, id)) return true;
  } catch (const EngineError&) {
  }
  return segment_->edge_tombstones.contains(id);
}

void SegmentSource::node_metas(std::vector<PositionedId>& pending,
                               std::span<NodeMeta> results) const {
  segment_node_metas(*segment_, pending, results);
}

void SegmentSource::edge_records(std::vector<PositionedId>& pending,
                                 std::span<std::optional<EdgeRecord>> results) const {
  segment_edge_records(*segment_, pending, results);
}

void SegmentSource::node_records(std::vector<PositionedId>& pending,
                                 std::vector<std::optional<NodeRecord>>& results) const {
  segment_resolve_node_records(*segment_, pending, results);
}

void SegmentSource::node_properties(std::vector<PositionedId>& pending, std::string_view key,
                                    std::span<std::optional<NodePropertyRead>> results) const {
  segment_resolve_node_properties(*segment_, pending, key, results);
}

void SegmentSource::edge_cores(std::vector<PositionedId>& pending,
                               std::span<std::optional<EdgeCore>> results) const {
  segment_edge_cores(*segment_, pending, results);
}

void SegmentSource::node_key_hits(std::vector<KeyProbe>& pending,
                                  std::vector<NodeKeyHit>& hits) const {
  const std::vector<KeyMatch> matches = lookup_key_index(*segment_, pending);
  // No match leaves the probes exactly as they came.
  if (matches.empty()) return;
  // One match at most per probe, in probe order: a walk removes the answered probes.
  size_t m = 0;
  // Walks two lists in step, which works only while the matches keep the order of the probes. With
  // probes 2, 5, 6 and one match for 5, probe 2 stays, 5 becomes a hit, and 6 moves into the
  // second slot.
  size_t kept = 0;
  for (size_t i = 0; i < pending.size(); ++i) {
    if (m < matches.size() && matches[m].probe_index == pending[i].probe_index) {
      hits.push_back({matches[m].probe_index, matches[m].node_id, std::nullopt});
      ++m;
    } else {
      if (kept != i) pending[kept] = std::move(pending[i]);
      ++kept;
    }
  }
  pending.resize(kept);
}

std::optional<EdgeRecord> SegmentSource::edge_by_triple(const EdgeTriple& triple) const {
  const TripleIndex index = triple_index_of(*segment_);
  const std::optional<uint64_t> entry = find_triple_entry(index, triple);
  if (!entry) return std::nullopt;
  // An index naming an edge this segment does not hold answers nothing.
  return read_edge_by_id(*segment_, index.edge_id(*entry));
}

void SegmentSource::edge_triple_hits(std::vector<PositionedTriple>& pending,
                                     std::span<std::optional<EdgeRecord>> results,
                                     std::vector<uint64_t>& answered) const {
  const TripleIndex index = triple_index_of(*segment_);
  // One entry per pending triple, at the same index; an empty one means that this segment does not
  // list the triple.
  const std::vector<std::optional<uint64_t>> entries = search_triple_index(index, pending);
  std::vector<PositionedId> hits;
  size_t kept = 0;
  for (size_t i = 0; i < pending.size(); ++i) {
    if (!entries[i]) {
      pending[kept++] = pending[i];
      continue;
    }
    // Recorded before the tombstone check, so a triple whose edge is deleted here still counts as
    // answered. If position 4 names a tombstoned edge, 4 is reported, its result stays empty, and
    // no other source is asked for it.
    answered.push_back(pending[i].position);
    const uint64_t edge_id = index.edge_id(*entries[i]);
    // Edges tombstoned where the index names them are not decoded.
    if (!segment_->edge_tombstones.contains(edge_id)) hits.push_back({pending[i].position, edge_id});
  }
  pending.resize(kept);
  if (hits.empty()) return;
  // Reordering by id loses nothing, because each hit carries the position its record belongs to.
  sort_pending_by_id(hits);
  segment_get_edges_by_ids(*segment_, hits, results);
}

std::vector<NeighborEntry> SegmentSource::adjacency(uint64_t node_id, Direction direction,
                                                    const EdgeLabelFilter& filter) const {
  return scan_node_adjacency(*segment_, node_id, direction, filter);
}

void SegmentSource::append_adjacency(uint64_t node_id, Direction direction,
                                     const EdgeLabelFilter& filter,
                                     std::vector<NeighborEntry>& out) const {
  append_node_adjacency(*segment_, node_id, direction, filter, out);
}

void SegmentSource::adjacency_batch(std::span<const uint64_t> ids, Direction direction,
                                    const EdgeLabelFilter& filter, NeighborMap& out) const {
  for (const uint64_t id : ids) {
    std::vector<NeighborEntry> entries = scan_node_adjacency(*segment_, id, direction, filter);
    if (!entries.empty()) out.emplace(id, std::move(entries));
  }
}

std::unique_ptr<IdCursor> SegmentSource::incident_edges(std::span<const uint64_t> node_ids,
                                                        Direction direction,
                                                        const EdgeLabelFilter& filter) const {
  return incident_edges_from_rows(adjacency_for_nodes(*segment_, node_ids, direction, filter));
}

// Takes over adjacency rows that have already been located, so a caller that has them need not
// look them up again.
std::unique_ptr<IdCursor> SegmentSource::incident_edges_from_rows(
    std::vector<AdjacencyPostingCursor> cursors) const {
  if (cursors.empty()) return nullptr;
  // The sum is taken before the rows are moved into the cursor. An edge found in two rows counts
  // twice, and a sum too large for the type stops at the maximum, so this is an upper bound.
  uint64_t estimate = 0;
  for (const AdjacencyPostingCursor& c : cursors) {
    estimate = c.remaining > std::numeric_limits<uint64_t>::max() - estimate
                   ? std::numeric_limits<uint64_t>::max()
                   : estimate + c.remaining;
  }
  return std::make_unique<StreamUnionCursor<SegmentAdjacencyStreams>>(
      SegmentAdjacencyStreams{segment_, std::move(cursors)}, estimate);
}

std::unique_ptr<IdCursor> SegmentSource::label_postings(uint32_t label_id) const {
  const auto range = label_index_postings(component_bytes(segment_->node_label_index), label_id);
  // A label missing from the index and a label with an empty run are treated alike: nothing is
  // listed.
  if (!range || range->count == 0) return nullptr;
  return std::make_unique<SegmentPostingCursor>(*segment_, range->offset, range->count);
}

void SegmentSource::add_deleted_ids(absl::flat_hash_set<uint64_t>& node_ids,
                                    absl::flat_hash_set<uint64_t>& edge_ids) const {
  for (const auto& [id, tombstone] : segment_->node_tombstones) node_ids.insert(id);
  for (const auto& [id, tombstone] : segment_->edge_tombstones) edge_ids.insert(id);
}

std::vector<uint64_t> SegmentSource::node_ids() const {
  std::vector<uint64_t> out;
  const NodeIdSource rows = segment_;
  for (uint64_t i = 0; i < segment_->node_count; ++i) {
    const std::optional<uint64_t> id = segment_node_id_at(rows, i);
    // The first row that yields no id ends the listing, even if node_count promises more rows.
    if (!id) break;
    // Rows tombstoned by this same segment are left out, so the result holds just the nodes it
    // would report as live.
    if (!segment_->node_tombstones.contains(*id)) out.push_back(*id);
  }
  return out;
}

// Keeps a raw pointer into the segment's node label index, so the segment must outlive the cursor,
// and the offset counts from the start of that same component.
SegmentPostingCursor::SegmentPostingCursor(const SegmentView& segment, uint64_t offset,
                                           uint64_t count)
    : ids_(component_bytes(segment.node_label_index).data() + offset), count_(count) {}

void SegmentPostingCursor::seek(uint64_t target) {
  if (!valid() || id() >= target) return;
  // The current id is already known to be below the target, so the search starts one past it. If
  // no later id reaches the target, lo ends at count_ and the cursor becomes invalid.
  uint64_t lo = at_ + 1;
  uint64_t hi = count_;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (at(mid) < target) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  at_ = lo;
}

// --- label scans, counts and time windows ---

size_t IdCursor::fill(std::span<uint64_t> out) {
  // Fallback for cursors without a faster way: one virtual step per id. The cursor is left on the
  // first id not copied, so repeated calls yield the whole list without gaps or repeats.
  size_t n = 0;
  for (; n < out.size() && valid(); next()) out[n++] = id();
  return n;
}

size_t IdCursor::fill_below(std::span<uint64_t> out, uint64_t bound) {
  size_t n = 0;
  // The bound itself is excluded: with ids 3, 5, 8 and bound 8 it copies 3 and 5 and stays on 8.
  // valid() must be tested before id(), and a short result may mean the bound was met, not that
  // the list has ended.
  for (; n < out.size() && valid() && id() < bound; next()) out[n++] = id();
  return n;
}

size_t VectorIdCursor::fill_below(std::span<uint64_t> out, uint64_t bound) {
  // The lambda hides how an id is stored, so one helper serves vectors, shared lists and packed
  // bytes alike.
  return copy_run_below(out, at_, ids_.size(), bound, [&](uint64_t i) { return ids_[i]; });
}

size_t SharedIdCursor::fill_below(std::span<uint64_t> out, uint64_t bound) {
  return copy_run_below(out, at_, ids_->size(), bound, [&](uint64_t i) { return (*ids_)[i]; });
}

size_t SegmentPostingCursor::fill_below(std::span<uint64_t> out, uint64_t bound) {
  // The whole run was checked against the payload when the postings were opened.
  return copy_run_below(out, at_, count_, bound, [&](uint64_t i) { return at(i); });
}

size_t VectorIdCursor::fill(std::span<uint64_t> out) {
  const size_t n = std::min(out.size(), ids_.size() - at_);
  std::copy_n(ids_.begin() + static_cast<ptrdiff_t>(at_), n, out.begin());
  at_ += n;
  return n;
}

size_t SegmentPostingCursor::fill(std::span<uint64_t> out) {
  // The whole run was checked against the payload when the postings were opened.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), count_ - at_));
  // Ids are packed 8 bytes apart, so from position 3 the copy starts at byte 24 of the run.
  const uint8_t* at = ids_ + 8 * at_;
  for (size_t i = 0; i < n; ++i) out[i] = get_le<uint64_t>(at + 8 * i);
  at_ += n;
  return n;
}

namespace {

// The cursor searches by bisection, so the ids passed in must already ascend; they are not sorted
// here.
std::unique_ptr<IdCursor> cursor_or_null(std::vector<uint64_t> ids) {
  if (ids.empty()) return nullptr;
  return std::make_unique<VectorIdCursor>(std::move(ids));
}

}  // namespace

std::unique_ptr<IdCursor> MemtableSource::edge_label_postings(uint32_t label_id) const {
  return cursor_or_null(memtable_edge_ids_by_label(*memtable_, label_id, snapshot_));
}

std::unique_ptr<IdCursor> MemtableSource::node_time_range(uint32_t label_id, int64_t from_ms,
                                                          int64_t to_ms) const {
  return cursor_or_null(memtable_timestamp_range_scan(*memtable_, label_id, from_ms, to_ms, snapshot_));
}

uint64_t MemtableSource::node_label_count(uint32_t label_id) const {
  // Counts the same list that label_postings walks, so for one label and snapshot the two agree.
  return memtable_sorted_label_ids(*memtable_, label_id, snapshot_)->size();
}

// Looks at the whole memtable, whatever the snapshot, so a version too new to be seen still makes
// it a holder. Tombstones count as well, since a deletion here can hide a node that another source
// lists.
bool MemtableSource::holds_no_nodes() const {
  std::shared_lock guard(memtable_->lock());
  return memtable_->contents().nodes.empty() && memtable_->contents().node_tombstones.empty();
}

bool MemtableSource::holds_no_edges() const {
  std::shared_lock guard(memtable_->lock());
  return memtable_->contents().edges.empty() && memtable_->contents().edge_tombstones.empty();
}

// A memtable writes its postings and time entries at the sequence of the version they follow,
// so at any snapshot they list exactly its visible live nodes and edges.
bool MemtableSource::node_listings_exact() const { return true; }
bool MemtableSource::edge_listings_exact() const { return true; }

std::unique_ptr<IdCursor> SegmentSource::edge_label_postings(uint32_t label_id) const {
  const ByteSpan payload = component_bytes(segment_->edge_label_index);
  const auto range = label_index_postings(payload, label_id);
  if (!range || range->count == 0) return nullptr;
  // The offset is relative to the payload it was found in, so the cursor must be given that same
  // span; it refers to the segment's bytes and does not own them.
  return std::make_unique<PayloadPostingCursor>(payload, range->offset, range->count);
}

std::unique_ptr<IdCursor> SegmentSource::node_time_range(uint32_t label_id, int64_t from_ms,
                                                         int64_t to_ms) const {
  return cursor_or_null(segment_timestamp_range_ids(*segment_, label_id, from_ms, to_ms));
}

uint64_t SegmentSource::node_label_count(uint32_t label_id) const {
  const auto range = label_index_postings(component_bytes(segment_->node_label_index), label_id);
  // Counts index entries without consulting the tombstones, so a node deleted in this same segment
  // is still included.
  return range ? range->count : 0;
}

bool SegmentSource::holds_no_nodes() const {
  return segment_->node_count == 0 && segment_->node_tombstones.empty();
}

bool SegmentSource::holds_no_edges() const {
  return segment_->edge_count == 0 && segment_->edge_tombstones.empty();
}

// The indexes are written from the segment's records; only a tombstone of the segment's own
// could stand against one of them.
bool SegmentSource::node_listings_exact() const { return segment_->node_tombstones.empty(); }
bool SegmentSource::edge_listings_exact() const { return segment_->edge_tombstones.empty(); }

namespace {

using IdBounds = std::pair<uint64_t, uint64_t>;

// Starting from nothing, 7 gives the range 7 to 7, then 3 widens it to 3 to 7, and 5 changes
// nothing.
void widen(std::optional<IdBounds>& bounds, uint64_t id) {
  if (!bounds) {
    bounds = IdBounds{id, id};
  } else {
    bounds->first = std::min(bounds->first, id);
    bounds->second = std::max(bounds->second, id);
  }
}

// Deleted ids widen the range because a deletion reaches into other sources. Nodes 10 to 20 with a
// tombstone on 4 give 4 to 20, which meets a segment holding 1 to 9, and so the listings of the
// two are not taken as final. The caller must hold the memtable's lock.
template <typename Slots>
std::optional<IdBounds> memtable_bounds(const Slots& slots, const TombstoneTable& tombstones) {
  std::optional<IdBounds> bounds;
  if (!slots.empty()) bounds = IdBounds{slots.min_id(), slots.max_id()};
  for (const auto& [id, state] : tombstones) widen(bounds, id);
  return bounds;
}

// The first and last ids of a record table (sorted by id), widened by the tombstones.
std::optional<IdBounds> segment_bounds(ByteSpan records, const TombstoneMap& tombstones) {
  using namespace record_table;
  std::optional<IdBounds> bounds;
  // A payload too short to hold the count is treated as a table without records, leaving the
  // tombstones to set the bounds.
  const uint64_t count = records.size() < kCountSize ? 0 : read_u64_at(records, kCountAt);
  if (count > 0) {
    // Dividing the size avoids the overflow that multiplying a huge count could cause. The check
    // comes before the last entry's position is worked out from the count.
    if (count > records.size() / kIndexEntrySize) {
      throw EngineError::corrupt_record("record table count exceeds its payload");
    }
    // The table is sorted by id, so its two ends give the range without a scan; with a single
    // record both reads hit the same entry.
    widen(bounds, read_u64_at(records, entry_id_at(0)));
    widen(bounds, read_u64_at(records, entry_id_at(count - 1)));
  }
  for (const auto& [id, tombstone] : tombstones) widen(bounds, id);
  return bounds;
}

}  // namespace

std::optional<std::pair<uint64_t, uint64_t>> MemtableSource::node_id_bounds() const {
  // One lock covers the slots and the tombstones, so both are read from the same state of the
  // memtable.
  std::shared_lock guard(memtable_->lock());
  return memtable_bounds(memtable_->contents().nodes, memtable_->contents().node_tombstones);
}

std::optional<std::pair<uint64_t, uint64_t>> MemtableSource::edge_id_bounds() const {
  std::shared_lock guard(memtable_->lock());
  return memtable_bounds(memtable_->contents().edges, memtable_->contents().edge_tombstones);
}

std::optional<std::pair<uint64_t, uint64_t>> SegmentSource::node_id_bounds() const {
  return segment_bounds(component_bytes(segment_->node_records), segment_->node_tombstones);
}

std::optional<std::pair<uint64_t, uint64_t>> SegmentSource::edge_id_bounds() const {
  return segment_bounds(component_bytes(segment_->edge_records), segment_->edge_tombstones);
}

}  // namespace quarvelle
