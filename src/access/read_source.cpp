#include "access/read_source.h"

#include <algorithm>
#include <shared_mutex>

#include "access/memtable_probe.h"
#include "access/posting_cursors.h"
#include "access/segment_steps.h"
#include "core/engine_error.h"
#include "memtable/memtable_adjacency.h"
#include "memtable/memtable_probes.h"
#include "segment/edge_reads.h"
#include "segment/node_reads.h"
#include "segment/record_layout.h"
#include "segment/timestamp_index_scan.h"

namespace quarvelle {

void VectorIdCursor::seek(uint64_t target) {
  if (!valid() || ids_[at_] >= target) return;
  at_ = static_cast<size_t>(std::lower_bound(ids_.begin() + static_cast<ptrdiff_t>(at_), ids_.end(),
                                             target) -
                            ids_.begin());
}

// --- memtable ---

SourceVerdict MemtableSource::get_node(uint64_t id, NodeRecord* out) const {
  std::shared_lock guard(memtable_->lock());
  const auto found = probe_node(memtable_->contents(), id, snapshot_);
  if (found.state == SourceVerdict::Live && out != nullptr) *out = *found.record;
  return found.state;
}

SourceVerdict MemtableSource::get_edge(uint64_t id, EdgeRecord* out) const {
  std::shared_lock guard(memtable_->lock());
  const auto found = out != nullptr ? probe_edge_record(memtable_->contents(), id, snapshot_)
                                    : probe_edge(memtable_->contents(), id, snapshot_);
  if (found.state == SourceVerdict::Live && out != nullptr) *out = *found.record;
  return found.state;
}

bool MemtableSource::node_deleted(uint64_t id) const {
  return memtable_node_deleted_at(*memtable_, id, snapshot_);
}

bool MemtableSource::edge_deleted(uint64_t id) const {
  return memtable_edge_deleted_at(*memtable_, id, snapshot_);
}

bool MemtableSource::knows_edge(uint64_t id) const {
  return memtable_edge_state_at(*memtable_, id, snapshot_) != EdgeState::Absent;
}

void MemtableSource::node_metas(std::vector<PositionedId>& pending,
                                std::span<NodeMeta> results) const {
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

std::unique_ptr<IdCursor> MemtableSource::label_postings(uint32_t label_id) const {
  std::vector<uint64_t> ids = memtable_node_ids_by_label(*memtable_, label_id, snapshot_);
  if (ids.empty()) return nullptr;
  return std::make_unique<VectorIdCursor>(std::move(ids));
}

void MemtableSource::add_deleted_ids(absl::flat_hash_set<uint64_t>& node_ids,
                                     absl::flat_hash_set<uint64_t>& edge_ids) const {
  node_ids.merge(memtable_deleted_node_ids_at(*memtable_, snapshot_));
  edge_ids.merge(memtable_deleted_edge_ids_at(*memtable_, snapshot_));
}

std::vector<uint64_t> MemtableSource::node_ids() const {
  return memtable_visible_node_ids(*memtable_, snapshot_);
}

// --- segment ---

SourceVerdict SegmentSource::get_node(uint64_t id, NodeRecord* out) const {
  if (segment_->node_tombstones.contains(id)) return SourceVerdict::Deleted;
  if (out == nullptr) {
    return find_node_record_offset(*segment_, id) ? SourceVerdict::Live : SourceVerdict::Unknown;
  }
  auto stored = read_node_by_id(*segment_, id);
  if (!stored) return SourceVerdict::Unknown;
  *out = std::move(*stored);
  return SourceVerdict::Live;
}

SourceVerdict SegmentSource::get_edge(uint64_t id, EdgeRecord* out) const {
  if (segment_->edge_tombstones.contains(id)) return SourceVerdict::Deleted;
  if (out == nullptr) {
    return find_edge_record_offset(*segment_, id) ? SourceVerdict::Live : SourceVerdict::Unknown;
  }
  auto stored = read_edge_by_id(*segment_, id);
  if (!stored) return SourceVerdict::Unknown;
  *out = std::move(*stored);
  return SourceVerdict::Live;
}

bool SegmentSource::node_deleted(uint64_t id) const { return segment_->node_tombstones.contains(id); }

bool SegmentSource::edge_deleted(uint64_t id) const { return segment_->edge_tombstones.contains(id); }

bool SegmentSource::knows_edge(uint64_t id) const {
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

std::unique_ptr<IdCursor> SegmentSource::label_postings(uint32_t label_id) const {
  const auto range = label_index_postings(component_bytes(segment_->node_label_index), label_id);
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
    if (!id) break;
    if (!segment_->node_tombstones.contains(*id)) out.push_back(*id);
  }
  return out;
}

uint64_t SegmentPostingCursor::id() const {
  return *posting_id_at(SegmentPostingRange{segment_, offset_, count_}, at_);
}

void SegmentPostingCursor::seek(uint64_t target) {
  if (!valid() || id() >= target) return;
  uint64_t lo = at_ + 1;
  uint64_t hi = count_;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (*posting_id_at(SegmentPostingRange{segment_, offset_, count_}, mid) < target) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  at_ = lo;
}

// --- label scans, counts and time windows ---

size_t IdCursor::fill(std::span<uint64_t> out) {
  size_t n = 0;
  for (; n < out.size() && valid(); next()) out[n++] = id();
  return n;
}

size_t VectorIdCursor::fill(std::span<uint64_t> out) {
  const size_t n = std::min(out.size(), ids_.size() - at_);
  std::copy_n(ids_.begin() + static_cast<ptrdiff_t>(at_), n, out.begin());
  at_ += n;
  return n;
}

size_t SegmentPostingCursor::fill(std::span<uint64_t> out) {
  // The whole run was checked against the payload when the postings were opened.
  const ByteSpan payload = component_bytes(segment_->node_label_index);
  const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), count_ - at_));
  const uint8_t* at = payload.data() + offset_ + 8 * at_;
  for (size_t i = 0; i < n; ++i) out[i] = get_le<uint64_t>(at + 8 * i);
  at_ += n;
  return n;
}

namespace {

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
  return memtable_label_posting_count(*memtable_, label_id, snapshot_);
}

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
  return std::make_unique<PayloadPostingCursor>(payload, range->offset, range->count);
}

std::unique_ptr<IdCursor> SegmentSource::node_time_range(uint32_t label_id, int64_t from_ms,
                                                         int64_t to_ms) const {
  return cursor_or_null(segment_timestamp_range_ids(*segment_, label_id, from_ms, to_ms));
}

uint64_t SegmentSource::node_label_count(uint32_t label_id) const {
  const auto range = label_index_postings(component_bytes(segment_->node_label_index), label_id);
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

void widen(std::optional<IdBounds>& bounds, uint64_t id) {
  if (!bounds) {
    bounds = IdBounds{id, id};
  } else {
    bounds->first = std::min(bounds->first, id);
    bounds->second = std::max(bounds->second, id);
  }
}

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
  const uint64_t count = records.size() < kCountSize ? 0 : read_u64_at(records, kCountAt);
  if (count > 0) {
    if (count > records.size() / kIndexEntrySize) {
      throw EngineError::corrupt_record("record table count exceeds its payload");
    }
    widen(bounds, read_u64_at(records, entry_id_at(0)));
    widen(bounds, read_u64_at(records, entry_id_at(count - 1)));
  }
  for (const auto& [id, tombstone] : tombstones) widen(bounds, id);
  return bounds;
}

}  // namespace

std::optional<std::pair<uint64_t, uint64_t>> MemtableSource::node_id_bounds() const {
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
