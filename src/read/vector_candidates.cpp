/*
 * Resolves a sorted list of node ids against the sources of a read view, newest first, and hands
 * what it finds to visitors. One pending list passes through the memtable steps and then the
 * segment steps. Each step removes the ids it decides, so what remains is what older sources must
 * answer. A row index found in a segment also selects the row of that segment's vector metadata,
 * which is read behind its own bounds check.
 */
#include "read/vector_candidates.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <variant>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "segment/vector_metadata_layout.h"
#include "segment/node_reads.h"

namespace quarvelle {

namespace {

// The id is the first u64 of a row. Offsets are built from header values, so a product or sum past
// 64 bits is refused instead of wrapping to a small offset.
uint64_t metadata_row_id(ByteSpan payload, const NodeMetadataHeader& h, uint64_t row) {
  uint64_t at;
  if (__builtin_mul_overflow(row, h.fixed_entry_size, &at) ||
      __builtin_add_overflow(at, h.fixed_table_offset, &at)) {
    throw EngineError::corrupt_record("u64 offset overflow");
  }
  return read_u64_at(payload, at);
}

void memtable_step(const Memtable& memtable, uint64_t snapshot, std::vector<uint64_t>& pending,
                   absl::FunctionRef<void(uint64_t, const NodeRecord&)> live) {
  // Held while `live` runs, since the record belongs to the memtable; a visitor must copy what it
  // keeps.
  std::shared_lock guard(memtable.lock());
  const MemtableContents& contents = memtable.contents();
  std::erase_if(pending, [&](uint64_t id) {
    // Dropping the id without a report keeps an older source from bringing the deleted node back.
    if (tombstone_deleted_at(contents.node_tombstones, id, snapshot)) return true;
    const NodeSlot* slot = contents.nodes.find(id);
    const NodeRecord* record = slot == nullptr ? nullptr : visible_live_record(*slot, snapshot);
    if (record == nullptr) return false;  // unknown here, or a deletion marker: older sources decide
    live(id, *record);
    return true;
  });
}

void segment_step(const SegmentView& segment, std::vector<uint64_t>& pending,
                  absl::FunctionRef<void(const SegmentView&, uint64_t, uint64_t)> found) {
  std::erase_if(pending, [&](uint64_t id) { return segment.node_tombstones.contains(id); });
  // front() and back() below need a non-empty list.
  if (pending.empty()) return;
  const ByteSpan payload = component_bytes(segment.node_metadata);
  const std::optional<NodeMetadataHeader> h = parse_node_metadata_header(payload);
  // Without rows the ids stay pending for older segments; the tombstoned ones are already gone.
  if (!h || h->row_count == 0) return;
  std::vector<uint64_t> passed_on;
  const auto decide = [&](uint64_t id, std::optional<uint64_t> row) {
    if (row) {
      found(segment, id, *row);
    } else {
      passed_on.push_back(id);
    }
  };
  const bool walk = find_rows_in_sorted_table(payload, h->fixed_table_offset, h->row_count,
                                              h->fixed_entry_size, pending.size(), pending.front(),
                                              pending.back());
  if (walk) {
    uint64_t j = first_row_not_below(payload, h->fixed_table_offset, h->row_count,
                                     h->fixed_entry_size, pending.front());
    // Both sides ascend, so `j` never moves back. With pending 4, 7, 9 and row ids 2, 4, 9, `j`
    // starts at 1: 4 hits row 1, 7 moves `j` to 2 and is passed on, 9 hits row 2.
    for (const uint64_t id : pending) {
      while (j < h->row_count && metadata_row_id(payload, *h, j) < id) ++j;
      const bool hit = j < h->row_count && metadata_row_id(payload, *h, j) == id;
      decide(id, hit ? std::optional<uint64_t>(j) : std::nullopt);
    }
  } else {
    for (const uint64_t id : pending) decide(id, find_node_metadata_row(payload, *h, id));
  }
  // Filled in ascending order, so the next segment can again rely on it.
  pending = std::move(passed_on);
}

}  // namespace

NodeVectorSlice checked_node_vector_slice(const SegmentView& segment, uint64_t row) {
  using namespace node_vector_metadata;
  if (!segment.node_vector_metadata) return {};
  const ByteSpan payload = component_bytes(segment.node_vector_metadata);
  // One past the row's last byte; a row ending exactly at the payload's end is accepted.
  uint64_t end;
  if (__builtin_mul_overflow(row, kRowSize, &end) ||
      __builtin_add_overflow(end, kRowsAt + kRowSize, &end)) {
    throw EngineError::corrupt_record("node vector meta offset overflow");
  }
  if (end > payload.size()) {
    throw EngineError::corrupt_record(fmt::format(
        "node vector meta read at index {} exceeds data length {}", row, payload.size()));
  }
  return node_vector_metadata_slice(payload, row);
}

NodeVectorRow read_node_vector_location(const SegmentView& segment, uint64_t row) {
  NodeVectorRow out;
  // One row index serves both tables.
  out.row = node_metadata_view(segment, row);
  out.vectors = checked_node_vector_slice(segment, row);
  return out;
}

void resolve_node_candidates(
    const SourceList& list, std::vector<uint64_t> pending,
    absl::FunctionRef<void(uint64_t id, const NodeRecord& record)> memtable_live,
    absl::FunctionRef<void(const SegmentView& segment, uint64_t id, uint64_t row)> segment_row) {
  for (size_t i = 0; i < list.memtable_count() && !pending.empty(); ++i) {
    memtable_step(list.memtable(i), list.visible_seq, pending, memtable_live);
  }
  for (const SegmentHandle& segment : list.segments) {
    if (pending.empty()) break;
    segment_step(*segment, pending, segment_row);
  }
}

}  // namespace quarvelle
