/*
 * Finds edges in one segment and rebuilds them from two tables. An index search turns an id into a
 * row number and a record offset; the offset leads to the record, and the row number leads to the
 * metadata row that holds the write sequence. The reads by id consult the edge tombstones first,
 * while the index search, the decoding and the view read do not. Offsets are guarded against
 * 64-bit wraparound before they are used.
 */
#include "segment/edge_reads.h"

#include <limits>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "core/prop_codec.h"
#include "segment/edge_metadata_layout.h"
#include "segment/node_reads.h"
#include "segment/record_layout.h"
#include "core/bounds.h"
#include "segment/segment_errors.h"

namespace quarvelle {

namespace {

uint64_t index_id_at(ByteSpan payload, uint64_t i) {
  using namespace record_table;
  // Without this guard a huge position could wrap to a small offset and read some other entry as
  // if it were the one asked for.
  if (i > (kMaxU64 - kIndexEntrySize) / kIndexEntrySize) corrupt("u64 offset overflow");
  return read_u64_at(payload, entry_id_at(i));
}

// Decoding alone leaves seq at 0, so the sequence is filled in from the metadata row at the same
// position. This relies on the record index and the metadata table listing edges in the same
// order.
EdgeRecord edge_with_seq(const SegmentView& view, uint64_t edge_id, const EdgeRecordLocation& at) {
  EdgeRecord e = decode_edge_record(component_bytes(view.edge_records), edge_id, at.offset);
  e.seq = read_edge_metadata_row(view, at.index).write_seq;
  return e;
}

}  // namespace

std::optional<EdgeRecordLocation> find_edge_record_offset(const SegmentView& view, uint64_t edge_id) {
  using namespace record_table;
  const ByteSpan payload = component_bytes(view.edge_records);
  // A payload too short to hold the count means no edges here, not corruption.
  if (payload.size() < kCountSize) return std::nullopt;
  const std::optional<uint64_t> row = find_u64_keyed_row(
      payload, kIndexAt, kIndexEntrySize, read_u64_at(payload, kCountAt), edge_id,
      "u64 offset overflow");
  if (!row) return std::nullopt;
  return EdgeRecordLocation{*row, read_u64_at(payload, entry_offset_at(*row))};
}

EdgeRecord decode_edge_record(ByteSpan payload, uint64_t edge_id, uint64_t o) {
  using namespace edge_record;
  EdgeRecord e;
  e.id = edge_id;
  e.from = read_u64_at(payload, o + kFromAt);
  e.to = read_u64_at(payload, o + kToAt);  // o + 8 fits: the read above passed
  e.label_id = read_u32_at(payload, o + kLabelIdAt);
  e.created_at = read_i64_at(payload, o + kCreatedAtAt);
  e.updated_at = read_i64_at(payload, o + kUpdatedAtAt);
  e.weight = read_f32_at(payload, o + kWeightAt);
  e.valid_from = read_i64_at(payload, o + kValidFromAt);
  e.valid_to = read_i64_at(payload, o + kValidToAt);
  const uint32_t len = read_u32_at(payload, o + kPropLenAt);
  const ByteSpan props = read_byte_slice_at(payload, o + kPropsAt, len);
  try {
    e.props = decode_prop_map(props);
  } catch (const MsgpackError& err) {
    // The reported offset is where the property bytes begin, not where the record begins.
    corrupt(fmt::format("edge props decode at offset {}: {}", o + kPropsAt, err.what()));
  }
  return e;
}

EdgeMetadataRow read_edge_metadata_row(const SegmentView& view, uint64_t row) {
  using namespace edge_metadata;
  const ByteSpan p = component_bytes(view.edge_metadata);
  // Room is kept for the rows' start and one whole row, so the field offsets added to b below
  // cannot wrap. The row number is not compared with a row count.
  if (row > (kMaxU64 - kRowsAt - kRowSize) / kRowSize) corrupt("u64 offset overflow");
  const uint64_t b = row_at(row);
  EdgeMetadataRow r;
  r.edge_id = read_u64_at(p, b + kEdgeIdAt);
  r.record_offset = read_u64_at(p, b + kRecordOffsetAt);
  r.record_len = read_u32_at(p, b + kRecordLenAt);
  r.from = read_u64_at(p, b + kFromAt);
  r.to = read_u64_at(p, b + kToAt);
  r.label_id = read_u32_at(p, b + kLabelIdAt);
  r.updated_at = read_i64_at(p, b + kUpdatedAtAt);
  r.weight = read_f32_at(p, b + kWeightAt);
  r.valid_from = read_i64_at(p, b + kValidFromAt);
  r.valid_to = read_i64_at(p, b + kValidToAt);
  r.write_seq = read_u64_at(p, b + kWriteSeqAt);
  return r;
}

std::optional<EdgeRecord> read_edge_by_id(const SegmentView& view, uint64_t edge_id) {
  if (view.edge_tombstones.contains(edge_id)) return std::nullopt;
  const std::optional<EdgeRecordLocation> at = find_edge_record_offset(view, edge_id);
  if (!at) return std::nullopt;
  return edge_with_seq(view, edge_id, *at);
}

void segment_get_edges_by_ids(const SegmentView& view, std::span<const PositionedId> requests,
                              std::span<std::optional<EdgeRecord>> slots) {
  using namespace record_table;
  const ByteSpan payload = component_bytes(view.edge_records);
  if (requests.empty() || payload.size() < kCountSize) return;
  const uint64_t n = read_u64_at(payload, kCountAt);
  if (n == 0) return;
  // Sorted requests put repeats side by side, so counting changes is enough: ids 4, 4, 7, 9, 9
  // give 3.
  uint64_t distinct = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    distinct += (i == 0 || requests[i].id != requests[i - 1].id);
  }
  const bool walk = find_rows_in_sorted_table(payload, kIndexAt, n, kIndexEntrySize, distinct,
                                              requests.front().id, requests.back().id);
  if (walk) {
    // Both sides ascend, so j only moves forward and one pass serves the whole batch.
    uint64_t j = first_row_not_below(payload, kIndexAt, n, kIndexEntrySize, requests.front().id);
    for (const PositionedId& r : requests) {
      if (view.edge_tombstones.contains(r.id)) continue;
      while (j < n && index_id_at(payload, j) < r.id) ++j;
      // Later requests have ids at least this large, so none of them can be found either.
      if (j == n) break;
      // j stays on a matched row so that a repeated id finds it again: with rows 3, 5, 8 and
      // requests 5, 5, 8, row 1 fills two slots and row 2 the third.
      if (index_id_at(payload, j) == r.id) {
        slots[r.position] = edge_with_seq(view, r.id, {j, read_u64_at(payload, entry_offset_at(j))});
      }
    }
    return;
  }
  std::optional<EdgeRecordLocation> previous;
  std::optional<uint64_t> previous_id;
  for (const PositionedId& r : requests) {
    if (view.edge_tombstones.contains(r.id)) continue;
    // A miss is remembered too, so a repeated unknown id is searched once. The empty initial value
    // makes the first id, even 0, count as new.
    if (previous_id != r.id) {
      previous_id = r.id;
      previous = find_edge_record_offset(view, r.id);
    }
    if (previous) slots[r.position] = edge_with_seq(view, r.id, *previous);
  }
}

// The row and record_offset must belong to the same edge. Most fields come from the metadata row;
// the record is touched just for created_at and the properties.
EdgeViewFields read_edge_for_view(const SegmentView& view, uint64_t row, uint64_t record_offset,
                                  const EdgeFieldRequest& request) {
  const EdgeMetadataRow r = read_edge_metadata_row(view, row);
  EdgeViewFields out;
  out.edge_id = r.edge_id;
  out.from = r.from;
  out.to = r.to;
  out.label_id = r.label_id;
  out.weight = r.weight;
  out.updated_at = r.updated_at;
  out.valid_from = r.valid_from;
  out.valid_to = r.valid_to;
  const ByteSpan payload = component_bytes(view.edge_records);
  if (record_offset > kMaxU64 - edge_record::kPropsAt) corrupt("u32 offset overflow");
  if (request.include_created_at) {
    out.created_at = read_i64_at(payload, record_offset + edge_record::kCreatedAtAt);
  }
  out.props = decode_selected_props(payload, record_offset + edge_record::kPropLenAt,
                                    record_offset + edge_record::kPropsAt, "edge", r.edge_id,
                                    request.props);
  return out;
}

}  // namespace quarvelle
