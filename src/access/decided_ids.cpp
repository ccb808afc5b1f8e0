/*
 * Works out which listed ids each source answers for, so that reads over memtables and segments
 * can use a listing as it stands. Sources are numbered newest first, memtables before segments; an
 * id drops out of a source's listing when a lower-numbered source knows it or the segment's own
 * tombstones hold it. KnownIds tests membership with a position that moves forward,
 * DecidedIdCursor filters one listing through a KnownIds per newer source, and decided_listings
 * reaches the same verdicts for a batch. Unions, counts and label parts are built from the
 * filtered cursors. The forward walks depend on ascending ids.
 */
#include "access/decided_ids.h"

#include <algorithm>
#include <shared_mutex>
#include <stdexcept>

#include "access/merged_read.h"
#include "core/engine_error.h"
#include "core/interrupt.h"
#include "memtable/memtable_read.h"
#include "segment/record_layout.h"
#include "segment/segment_id_bounds.h"

namespace quarvelle {

// --- KnownIds ---

KnownIds::KnownIds(SharedIdList ids) : list_(std::move(ids)) {
  count_ = list_->size();
  empty_ = list_->empty();
  // Taking front and back as the bounds relies on the list being sorted; an empty list has
  // neither, and contains() tests empty_ before it looks at them.
  if (!empty_) {
    lo_ = list_->front();
    hi_ = list_->back();
  }
}

KnownIds::KnownIds(const SegmentView& segment, Kind kind) {
  using namespace record_table;
  const bool nodes = kind == Kind::Nodes;
  payload_ = component_bytes(nodes ? segment.node_records : segment.edge_records);
  tombstones_ = nodes ? &segment.node_tombstones : &segment.edge_tombstones;
  // A null pointer stands for no tombstones, which spares contains() a map lookup per probe.
  if (tombstones_->empty()) tombstones_ = nullptr;
  count_ = payload_.size() < kCountSize ? 0 : read_u64_at(payload_, kCountAt);
  // The count is checked by dividing the space left for the index, because multiplying a damaged
  // count by the entry size could overflow. The min keeps the subtraction from wrapping when the
  // payload is shorter than the index offset. row_id() relies on this check and makes none of its
  // own.
  if (count_ > (payload_.size() - std::min<uint64_t>(payload_.size(), kIndexAt)) / kIndexEntrySize) {
    throw EngineError::corrupt_record("record table count exceeds its payload");
  }
  // contains() rejects ids outside these bounds before it asks the tombstones, so the bounds have
  // to span tombstoned ids as well as rows.
  const SegmentIdBounds& b = nodes ? segment_node_id_bounds(segment) : segment_edge_id_bounds(segment);
  empty_ = b.empty;
  lo_ = b.lo;
  hi_ = b.hi;
}

uint64_t KnownIds::row_id(uint64_t row) const {
  if (list_) return (*list_)[row];
  // Rows below the checked count lie inside the payload.
  return get_le<uint64_t>(payload_.data() + record_table::entry_id_at(row));
}

bool KnownIds::contains(uint64_t id) {
  if (empty_ || id < lo_ || id > hi_) return false;
  // Tombstones come before the row position is tested, since a tombstoned id may lie beyond the
  // last row, when at_ has already reached count_. A hit leaves at_ where it was; the next probe
  // simply gallops from further back.
  if (tombstones_ != nullptr && tombstones_->contains(id)) return true;
  if (at_ >= count_) return false;
  // The position moves only when its row is below id, so asking for the same id twice gives the
  // same answer.
  if (row_id(at_) < id) {
    // Gallop: listings and record tables interleave in long runs, so the next id is usually
    // a few rows on.
    uint64_t step = 1;
    uint64_t below = at_;  // row_id(below) < id
    while (below + step < count_ && row_id(below + step) < id) {
      below += step;
      step *= 2;
    }
    // The first row not below id is now after below and no further than below + step, or does not
    // exist. With rows 10, 20, ... 80, at_ 0 and id 65, the gallop goes to rows 1 and 3 and stops
    // at row 7; the search over rows 4 to 7 ends at row 6, which holds 70, so 65 is not a row.
    uint64_t lo = below + 1;
    uint64_t hi = std::min(count_, below + step + 1);
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      if (row_id(mid) < id) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    // The position does not go back: a smaller id asked for later would be compared with this row
    // and missed.
    at_ = lo;
    if (at_ >= count_) return false;
  }
  return row_id(at_) == id;
}

// --- DecidedIdCursor ---

namespace {

// Source i's segment, or null for a memtable.
const SegmentView* segment_of(const SourceList& list, size_t source) {
  const size_t memtables = list.memtable_count();
  return source < memtables ? nullptr : list.segments[source - memtables].get();
}

KnownIds known_ids_of(const SourceList& list, size_t source, KnownIds::Kind kind) {
  if (const SegmentView* segment = segment_of(list, source)) return KnownIds(*segment, kind);
  // Only node listings are decided this way so far: a memtable keeps no sorted edge ids.
  if (kind != KnownIds::Kind::Nodes) throw std::logic_error("memtable known edge ids are not kept");
  return KnownIds(memtable_known_node_ids(list.memtable(source), list.visible_seq));
}

}  // namespace

// Keeps plain pointers into the segments of `list`, which must therefore outlive the cursor.
// `listing` must not be null, as settle() reads it at once. With Kind::Edges the constructor
// throws if any newer source is a memtable.
DecidedIdCursor::DecidedIdCursor(const SourceList& list, size_t source, KnownIds::Kind kind,
                                 std::unique_ptr<IdCursor> listing)
    : listing_(std::move(listing)) {
  newer_.reserve(source);
  for (size_t j = 0; j < source; ++j) newer_.push_back(known_ids_of(list, j, kind));
  if (const SegmentView* segment = segment_of(list, source)) {
    const TombstoneMap& own =
        kind == KnownIds::Kind::Nodes ? segment->node_tombstones : segment->edge_tombstones;
    if (!own.empty()) own_tombstones_ = &own;
  }
  settle();
}

namespace {

// Listing k of `ids` (the ids from ends[k-1] to ends[k], ascending) is source first + k's; out
// gets one flag per id. Each memtable is locked once for all the listings it is newer than.
template <typename Verdicts>
void decided_listings(const SourceList& list, size_t first, KnownIds::Kind kind,
                      std::span<const uint64_t> ids, std::span<const size_t> ends,
                      Verdicts& out) {
  const bool nodes = kind == KnownIds::Kind::Nodes;
  // Every id starts as decided and the passes below only clear flags, so an id already cleared can
  // be skipped by later probes.
  out.assign(ids.size(), true);
  const auto listing_from = [&](size_t k) { return k == 0 ? size_t{0} : ends[k - 1]; };
  for (size_t k = 0; k < ends.size(); ++k) {
    const SegmentView* segment = segment_of(list, first + k);
    if (segment == nullptr) continue;
    const TombstoneMap& own = nodes ? segment->node_tombstones : segment->edge_tombstones;
    if (own.empty()) continue;
    for (size_t i = listing_from(k); i < ends[k]; ++i) {
      if (own.contains(ids[i])) out[i] = false;
    }
  }
  const size_t last = first + ends.size();  // sources newer than the last listing's
  // Sources are compared as j + 1 < last because last - 1 would wrap when there are no listings at
  // the first source.
  for (size_t j = 0; j + 1 < last; ++j) {
    // The listings of sources older than j: those from max(first, j + 1) on.
    const size_t from_listing = j + 1 > first ? j + 1 - first : 0;
    // With first = 2 and three listings (sources 2, 3 and 4), sources 0 and 1 are checked against
    // all of them, source 2 from listing 1 on, and source 3 against listing 2 alone.
    const size_t from = listing_from(from_listing);
    // The start only grows with j, so once no ids are left for this source there are none for the
    // later ones.
    if (from >= ids.size()) break;
    if (j < list.memtable_count()) {
      // A batch is a few ids against a memtable of any size, so each id is probed: the
      // memtable's sorted list of known ids would be rebuilt at every new snapshot, which made
      // each read after a write pay for the whole memtable.
      const Memtable& memtable = list.memtable(j);
      // Held through all the probes of this memtable, because its contents are read in place.
      std::shared_lock guard(memtable.lock());
      const MemtableContents& contents = memtable.contents();
      for (size_t i = from; i < ids.size(); ++i) {
        if (!out[i]) continue;
        const SourceVerdict state =
            nodes ? probe_slot<NodeRecord>(contents.nodes, contents.node_tombstones, ids[i],
                                           list.visible_seq, false)
                        .state
                  : probe_slot<EdgeRecord>(contents.edges, contents.edge_tombstones, ids[i],
                                           list.visible_seq, false)
                        .state;
        // Anything but Unknown means the memtable has its own answer for the id, whether or not
        // that answer is a live record.
        if (state != SourceVerdict::Unknown) out[i] = false;
      }
      continue;
    }
    // Membership walks ascending ids, so each listing walks a segment's ids on its own; a
    // listing wholly outside the segment's id bounds has none the segment knows. (A damaged
    // table's bounds are the whole id space, so its damage is still reported.)
    const SegmentView& newer = *segment_of(list, j);
    const SegmentIdBounds& bounds = nodes ? segment_node_id_bounds(newer) : segment_edge_id_bounds(newer);
    if (bounds.empty) continue;
    for (size_t k = from_listing; k < ends.size(); ++k) {
      const size_t begin = listing_from(k);
      // The test for an empty listing must come first: the other two read its last and first id.
      if (begin == ends[k] || ids[ends[k] - 1] < bounds.lo || ids[begin] > bounds.hi) continue;
      // Built anew for each listing because ids restart: after a listing 5, 90 the position would
      // be too far on to find the 7 of a following listing 7, 30.
      KnownIds known(newer, kind);
      for (size_t i = begin; i < ends[k]; ++i) {
        if (out[i] && known.contains(ids[i])) out[i] = false;
      }
    }
  }
}

void decided_ids(const SourceList& list, size_t source, KnownIds::Kind kind,
                 std::span<const uint64_t> ids, std::vector<bool>& out) {
  const size_t ends[] = {ids.size()};
  decided_listings(list, source, kind, ids, ends, out);
}

}  // namespace

void decided_node_ids(const SourceList& list, size_t source, std::span<const uint64_t> ids,
                      std::vector<bool>& out) {
  decided_ids(list, source, KnownIds::Kind::Nodes, ids, out);
}

void decided_edge_ids(const SourceList& list, size_t source, std::span<const uint64_t> ids,
                      std::vector<bool>& out) {
  decided_ids(list, source, KnownIds::Kind::Edges, ids, out);
}

void decided_node_listings(const SourceList& list, size_t first, std::span<const uint64_t> ids,
                           std::span<const size_t> ends, ListingVerdicts& out) {
  decided_listings(list, first, KnownIds::Kind::Nodes, ids, ends, out);
}

void match_decided_nodes(const SourceList& list, size_t source, std::span<const uint64_t> ids,
                         uint32_t label_id, std::string_view key, const PropValue& value,
                         std::span<StoredMatch> out) {
  if (const SegmentView* segment = segment_of(list, source)) {
    segment_match_node_property(*segment, ids, label_id, key, value, out);
    return;
  }
  std::fill(out.begin(), out.end(), StoredMatch::Unread);
}

// Advances the position in each newer source it asks, so ids must not decrease between calls.
// Repeating an id is fine, and happens when fill() tests again the id that settle() stopped on.
bool DecidedIdCursor::decided(uint64_t id) {
  if (own_tombstones_ != nullptr && own_tombstones_->contains(id)) return false;
  for (KnownIds& known : newer_) {
    if (known.contains(id)) return false;
  }
  return true;
}

// Keeps the invariant behind valid() and id(): the listing is either exhausted or standing on a
// decided id. Whatever moves the listing has to end with this.
void DecidedIdCursor::settle() {
  while (listing_->valid() && !decided(listing_->id())) listing_->next();
}

void DecidedIdCursor::next() {
  listing_->next();
  settle();
}

void DecidedIdCursor::seek(uint64_t target) {
  listing_->seek(target);
  settle();
}

size_t DecidedIdCursor::fill(std::span<uint64_t> out) {
  // With no newer source and no own tombstones nothing can be dropped, so the chunk passes through
  // unfiltered.
  if (newer_.empty() && own_tombstones_ == nullptr) return listing_->fill(out);
  size_t n = 0;
  while (n < out.size() && listing_->valid()) {
    const size_t got = listing_->fill(out.subspan(n));
    const size_t end = n + got;
    for (size_t i = n; i < end; ++i) {
      // Compacts in place: n never passes i, so no unread id is overwritten. If 10, 20, 30, 40
      // fill four slots and a newer source knows 20, then 10, 30, 40 are kept and the next round
      // asks for one id.
      if (decided(out[i])) out[n++] = out[i];
    }
    // What was kept moved down in place; the rest of the chunk is refilled.
    if (got == 0) break;
  }
  // The raw fills may leave the listing on an id that is not decided; without this, valid() could
  // report more ids when none remain.
  settle();
  return n;
}

size_t DecidedIdCursor::fill_below(std::span<uint64_t> out, uint64_t bound) {
  if (newer_.empty() && own_tombstones_ == nullptr) return listing_->fill_below(out, bound);
  size_t n = 0;
  // valid() is not the loop's condition here, since a listing stopped by the bound may still have
  // ids beyond it.
  while (n < out.size()) {
    const size_t got = listing_->fill_below(out.subspan(n), bound);
    const size_t end = n + got;
    for (size_t i = n; i < end; ++i) {
      if (decided(out[i])) out[n++] = out[i];
    }
    // Short of the space asked for: the listing ran out or reached the bound.
    if (end < out.size()) break;
  }
  settle();
  return n;
}

// --- per-source listings ---

size_t source_count(const SourceList& list) { return list.memtable_count() + list.segments.size(); }

namespace {

// The source object handed to `open` is a temporary that ends with the call, so the cursor
// returned must not refer to it.
template <typename Open>
std::unique_ptr<IdCursor> open_source(const SourceList& list, size_t source, Open open) {
  if (const SegmentView* segment = segment_of(list, source)) return open(SegmentSource(*segment));
  return open(MemtableSource(list.memtable(source), list.visible_seq));
}

// The union of every source's decided listing; the parts are disjoint, so a merge of them
// yields each id once without comparing sources.
template <typename Open>
std::unique_ptr<IdCursor> decided_union(const SourceList& list, Open open) {
  std::vector<std::unique_ptr<IdCursor>> parts;
  for (size_t s = 0; s < source_count(list); ++s) {
    // A source that lists nothing is left out, yet its known ids still count against older
    // sources, because DecidedIdCursor takes the newer sources from `list`.
    if (auto listing = open_source(list, s, open)) {
      parts.push_back(std::make_unique<DecidedIdCursor>(list, s, KnownIds::Kind::Nodes,
                                                        std::move(listing)));
    }
  }
  return std::make_unique<MergingIdCursor>(std::move(parts));
}

}  // namespace

std::unique_ptr<IdCursor> source_label_postings(const SourceList& list, size_t source,
                                                uint32_t label_id) {
  return open_source(list, source,
                     [&](const ReadSource& s) { return s.label_postings(label_id); });
}

std::unique_ptr<IdCursor> decided_label_nodes(const SourceList& list, uint32_t label_id) {
  return decided_union(list, [&](const ReadSource& s) { return s.label_postings(label_id); });
}

// The per-source counts can be added without a merge because no id is decided twice. If a memtable
// lists 3 and 7 and an older segment lists 3 and 5, the segment's 3 is dropped and the total is 2
// + 1 = 3.
uint64_t count_decided_label_nodes(const SourceList& list, uint32_t label_id) {
  uint64_t count = 0;
  std::vector<uint64_t> chunk(4096);
  for (size_t s = 0; s < source_count(list); ++s) {
    auto listing = source_label_postings(list, s, label_id);
    if (!listing) continue;
    DecidedIdCursor decided(list, s, KnownIds::Kind::Nodes, std::move(listing));
    while (decided.valid()) {
      // Runs once per chunk, so a long count can be interrupted between fills of up to 4096 ids.
      check_interrupt_now();
      count += decided.fill(chunk);
    }
  }
  return count;
}

// A node whose newest version left the window does not come back through an older one: updated at
// 100 in a segment and at 900 in a memtable, it is listed by the segment for 0 to 500, but the
// memtable knows it and it is dropped.
std::unique_ptr<IdCursor> decided_time_range_nodes(const SourceList& list, uint32_t label_id,
                                                   int64_t from_ms, int64_t to_ms) {
  return decided_union(list, [&](const ReadSource& s) {
    return s.node_time_range(label_id, from_ms, to_ms);
  });
}

// --- reading candidates from the source that decides them ---

DecidedUnionCursor::DecidedUnionCursor(std::vector<std::unique_ptr<IdCursor>> parts,
                                       std::vector<size_t> sources) {
  std::vector<std::unique_ptr<IdCursor>> kept;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == nullptr) continue;
    kept.push_back(std::move(parts[i]));
    // Recorded only for kept parts, so that the merged cursor's part index maps to the right
    // source. Parts a, null, c with sources 0, 1, 4 leave sources_ as 0, 4, and part 1 is source
    // 4.
    sources_.push_back(sources[i]);
  }
  merged_ = std::make_unique<MergingIdCursor>(std::move(kept));
}

std::vector<DecidedPart> decided_label_parts(const SourceList& list,
                                             std::span<const uint32_t> labels) {
  std::vector<DecidedPart> parts;
  for (size_t s = 0; s < source_count(list); ++s) {
    std::vector<std::unique_ptr<IdCursor>> per_label;
    for (const uint32_t label : labels) {
      if (auto listing = source_label_postings(list, s, label)) {
        per_label.push_back(std::make_unique<DecidedIdCursor>(list, s, KnownIds::Kind::Nodes,
                                                              std::move(listing)));
      }
    }
    if (per_label.empty()) continue;
    // Listings of one source may share ids, as a node can carry two of the labels, so several are
    // merged into one ascending cursor; a single listing needs no merge.
    if (per_label.size() == 1) {
      parts.push_back({s, std::move(per_label.front())});
    } else {
      parts.push_back({s, std::make_unique<MergingIdCursor>(std::move(per_label))});
    }
  }
  return parts;
}

const PropValue* DecidedNode::property(std::string_view key) const {
  if (memtable_props_) return memtable_props_->find(key);
  // Comparing size and first character first settles most mismatches cheaply. The empty test
  // guards k[0], and equal sizes make key[0] readable too.
  const auto it = std::find_if(keys_.begin(), keys_.end(), [&](const std::string& k) {
    return k.size() == key.size() && (k.empty() || (k[0] == key[0] && k == key));
  });
  if (it == keys_.end()) {
    // A key that was not announced in property_keys is looked up by itself, on each call.
    other_ = stored_node_property(*stored_, key);
    return other_ ? &*other_ : nullptr;
  }
  // The first announced key asked for decodes all of them in one pass; a visit that asks for none
  // decodes nothing.
  if (!loaded_) {
    values_.resize(keys_.size());
    stored_node_properties(*stored_, keys_, values_);
    loaded_ = true;
  }
  const std::optional<PropValue>& value = values_[static_cast<size_t>(it - keys_.begin())];
  return value ? &*value : nullptr;
}

void visit_decided_nodes(const SourceList& list, size_t source, std::span<const uint64_t> ids,
                         std::span<const std::string> property_keys,
                         const std::function<void(size_t, const DecidedNode&)>& visit) {
  if (ids.empty()) return;
  // One object serves the whole visit and is refilled for each id, so a visitor has to copy what
  // it wants to keep.
  DecidedNode node;
  node.keys_ = property_keys;
  if (const SegmentView* segment = segment_of(list, source)) {
    std::vector<PositionedId> pending = positioned_ids(ids);
    segment_visit_node_fields(*segment, pending, [&](size_t i, const StoredNodeFields& f) {
      node.id = f.id;
      node.labels = f.labels;
      node.updated_at = f.updated_at;
      node.weight = f.weight;
      node.key = f.key;
      node.stored_ = &f;
      // Without this reset, property() would return the previous record's values for this one.
      node.loaded_ = false;
      visit(i, node);
    });
    return;
  }
  memtable_visit_node_records(list.memtable(source), ids, list.visible_seq,
                              [&](size_t i, const NodeRecord& r) {
                                node.id = r.id;
                                node.labels = r.labels;
                                node.updated_at = r.updated_at;
                                node.weight = r.weight;
                                node.key = r.key;
                                // Having these set is what sends property() to the memtable's
                                // record instead of stored_, which stays null here.
                                node.memtable_props_.emplace(stored_props(r));
                                visit(i, node);
                              });
}

}  // namespace quarvelle
