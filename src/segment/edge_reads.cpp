#include "segment/edge_reads.h"

#include <limits>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "core/prop_codec.h"
#include "segment/node_reads.h"

namespace quarvelle {

namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

[[noreturn]] void corrupt(std::string message) {
  throw EngineError::corrupt_record(std::move(message));
}

uint64_t index_id_at(ByteSpan payload, uint64_t i) {
  if (i > (kMaxU64 - 16) / 16) corrupt("u64 offset overflow");
  return read_u64_at(payload, 8 + 16 * i);
}

EdgeRecord edge_with_seq(const SegmentView& view, uint64_t edge_id, const EdgeRecordLocation& at) {
  EdgeRecord e = decode_edge_record(component_bytes(view.edge_records), edge_id, at.offset);
  e.seq = read_edge_metadata_row(view, at.index).write_seq;
  return e;
}

}  // namespace

std::optional<EdgeRecordLocation> find_edge_record_offset(const SegmentView& view, uint64_t edge_id) {
  const ByteSpan payload = component_bytes(view.edge_records);
  if (payload.size() < 8) return std::nullopt;
  const std::optional<uint64_t> row =
      find_u64_keyed_row(payload, 8, 16, read_u64_at(payload, 0), edge_id, "u64 offset overflow");
  if (!row) return std::nullopt;
  return EdgeRecordLocation{*row, read_u64_at(payload, 16 + 16 * *row)};
}

EdgeRecord decode_edge_record(ByteSpan payload, uint64_t edge_id, uint64_t o) {
  EdgeRecord e;
  e.id = edge_id;
  e.from = read_u64_at(payload, o);
  e.to = read_u64_at(payload, o + 8);  // o + 8 fits: the read above passed
  e.label_id = read_u32_at(payload, o + 16);
  e.created_at = read_i64_at(payload, o + 20);
  e.updated_at = read_i64_at(payload, o + 28);
  e.weight = read_f32_at(payload, o + 36);
  e.valid_from = read_i64_at(payload, o + 40);
  e.valid_to = read_i64_at(payload, o + 48);
  const uint32_t len = read_u32_at(payload, o + 56);
  const ByteSpan props = read_byte_slice_at(payload, o + 60, len);
  try {
    e.props = decode_prop_map(props);
  } catch (const MsgpackError& err) {
    corrupt(fmt::format("edge props decode at offset {}: {}", o + 60, err.what()));
  }
  return e;
}

EdgeMetadataRow read_edge_metadata_row(const SegmentView& view, uint64_t row) {
  const ByteSpan p = component_bytes(view.edge_metadata);
  if (row > (kMaxU64 - 88) / 80) corrupt("u64 offset overflow");
  const uint64_t b = 8 + 80 * row;
  EdgeMetadataRow r;
  r.edge_id = read_u64_at(p, b);
  r.record_offset = read_u64_at(p, b + 8);
  r.record_len = read_u32_at(p, b + 16);
  r.from = read_u64_at(p, b + 20);
  r.to = read_u64_at(p, b + 28);
  r.label_id = read_u32_at(p, b + 36);
  r.updated_at = read_i64_at(p, b + 40);
  r.weight = read_f32_at(p, b + 48);
  r.valid_from = read_i64_at(p, b + 52);
  r.valid_to = read_i64_at(p, b + 60);
  r.write_seq = read_u64_at(p, b + 68);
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
  const ByteSpan payload = component_bytes(view.edge_records);
  if (requests.empty() || payload.size() < 8) return;
  const uint64_t n = read_u64_at(payload, 0);
  if (n == 0) return;
  uint64_t distinct = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    distinct += (i == 0 || requests[i].id != requests[i - 1].id);
  }
  const bool walk = find_rows_in_sorted_table(payload, 8, n, 16, distinct, requests.front().id,
                                              requests.back().id);
  if (walk) {
    uint64_t j = 0;
    for (const PositionedId& r : requests) {
      if (view.edge_tombstones.contains(r.id)) continue;
      while (j < n && index_id_at(payload, j) < r.id) ++j;
      if (j == n) break;
      if (index_id_at(payload, j) == r.id) {
        slots[r.position] = edge_with_seq(view, r.id, {j, read_u64_at(payload, 16 + 16 * j)});
      }
    }
    return;
  }
  std::optional<EdgeRecordLocation> previous;
  std::optional<uint64_t> previous_id;
  for (const PositionedId& r : requests) {
    if (view.edge_tombstones.contains(r.id)) continue;
    if (previous_id != r.id) {
      previous_id = r.id;
      previous = find_edge_record_offset(view, r.id);
    }
    if (previous) slots[r.position] = edge_with_seq(view, r.id, *previous);
  }
}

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
  if (record_offset > kMaxU64 - 60) corrupt("u32 offset overflow");
  if (request.include_created_at) out.created_at = read_i64_at(payload, record_offset + 20);
  out.props = decode_selected_props(payload, record_offset + 56, record_offset + 60, "edge",
                                    r.edge_id, request.props);
  return out;
}

}  // namespace quarvelle
