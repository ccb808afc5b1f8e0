/*
 * Turns node records, edge records and tombstones into their stored bytes, and checks that node
 * metadata offsets fit 64 bits. Both record encoders size the buffer for the fixed part first,
 * then let append_prop_map encode the properties behind it and patch the length, and check the
 * whole record last. The caller's buffer is reused from record to record, and after an exception
 * it may hold a partial record.
 */
#include "segment/record_components.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "core/prop_codec.h"
#include "util/coding.h"

namespace quarvelle {

namespace {

// Appends the map's bytes to `out`, whose last four bytes are the map's u32 length slot: the map
// is encoded in place and its length patched afterwards, so a record costs no allocation once
// `out` has grown to record size.
void append_prop_map(std::span<const PropertyMap::Entry> props, ByteBuffer& out,
                     const RecordSizeLimits& limits, std::string_view what) {
  // The slot is found from the end of `out`, so the caller must have sized the buffer to stop
  // right after it. For an edge it lies at 56: a 10-byte map grows `out` to 70, and 70 - 56 - 4
  // gives 10.
  const size_t len_at = out.size() - sizeof(uint32_t);
  try {
    encode_prop_entries(props, out);
  } catch (const MsgpackError& e) {
    throw EngineError::serialization(e.what());
  }
  const size_t len = out.size() - len_at - 4;
  if (len > limits.max_prop_map_bytes) {
    throw EngineError::serialization(
        fmt::format("{} property map of {} bytes exceeds maximum length of {} bytes", what, len,
                    limits.max_prop_map_bytes));
  }
  put_le(out.data() + len_at, static_cast<uint32_t>(len));
}

// A map within its limit can still make the record too long: with the default limits, an edge map
// of 4294967240 bytes passes, but its 60 fixed bytes bring the record to 4294967300, over
// 4294967295.
void check_record_len(size_t len, const RecordSizeLimits& limits, std::string_view what) {
  if (len > limits.max_record_bytes) {
    throw EngineError::serialization(fmt::format(
        "{} record of {} bytes exceeds maximum length of {} bytes", what, len,
        limits.max_record_bytes));
  }
}

}  // namespace

void encode_node_record(const NodeRecord& node, ByteBuffer& out, const RecordSizeLimits& limits) {
  using namespace node_record;
  out.clear();
  const auto labels = node.labels.ids();
  // The key length is stored as a u16, so this check must come before the cast below.
  if (node.key.size() > kMaxNodeKeyBytes) {
    throw EngineError::serialization(
        fmt::format("node key exceeds maximum length of {} bytes", kMaxNodeKeyBytes));
  }
  // Everything up to the property map goes in with one grow.
  const uint64_t key_at_offset = key_at(labels.size());
  // Two labels and a 3-byte key put the key at 1 + 8 + 2 = 11 and the tail at 14, for 38 bytes in
  // all; the map's length slot is the last four.
  out.resize(key_at_offset + node.key.size() + kTailSize);
  uint8_t* p = out.data();
  put_le(p + kLabelCountAt, static_cast<uint8_t>(labels.size()));
  uint8_t* label = p + kLabelsAt;
  for (uint32_t id : labels) label = put_le(label, id);
  put_le(p + key_len_at(labels.size()), static_cast<uint16_t>(node.key.size()));
  std::memcpy(p + key_at_offset, node.key.data(), node.key.size());
  put_tail(p + key_at_offset + node.key.size(), {node.created_at, node.updated_at, node.weight}, 0);
  append_prop_map(node.props.entries(), out, limits, "node");
  check_record_len(out.size(), limits, "node");
}

// The row's properties are a view into the edge's own map, so the record must outlive the row
// unchanged. The values are positional, and swapping two of the same type would still compile.
EdgeRow edge_row_of(uint64_t id, const EdgeRecord& e) {
  return {id,         e.from,     e.to,  e.created_at, e.updated_at, e.valid_from,
          e.valid_to, e.seq,      e.label_id, e.weight, e.props.entries()};
}

void write_edge_record(const EdgeRecord& edge, ByteBuffer& out, const RecordSizeLimits& limits) {
  write_edge_record(edge_row_of(edge.id, edge), out, limits);
}

void write_edge_record(const EdgeRow& edge, ByteBuffer& out, const RecordSizeLimits& limits) {
  // The fixed fields go in with one grow: this runs once per edge and twice per flush.
  out.resize(edge_record::kFixedSize);
  // Neither `id` nor `seq` is part of the record bytes.
  edge_record::put_fixed(out.data(), {edge.from, edge.to, edge.label_id, edge.created_at,
                                      edge.updated_at, edge.weight, edge.valid_from, edge.valid_to});
  append_prop_map(edge.props, out, limits, "edge");
  check_record_len(out.size(), limits, "edge");
}

ByteBuffer encode_tombstones(std::span<const TombstoneEntry> entries) {
  std::vector<TombstoneEntry> sorted(entries.begin(), entries.end());
  // Entries equal in kind and id are all kept, in their input order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const TombstoneEntry& a, const TombstoneEntry& b) {
    return std::pair(a.kind, a.id) < std::pair(b.kind, b.id);
  });
  ByteBuffer out(tombstones::entry_at(sorted.size()));
  put_le<uint64_t>(out.data() + tombstones::kCountAt, sorted.size());
  uint8_t* p = out.data() + tombstones::kEntriesAt;
  for (const auto& t : sorted) {
    p = tombstones::put_entry(p, static_cast<uint8_t>(t.kind), t.id, t.deleted_at, t.seq);
  }
  return out;
}

void check_node_metadata_rows(uint64_t rows) {
  constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
  // Dividing the remaining range keeps the test itself from overflowing, and it must pass before
  // label_offset_table_at multiplies by `rows`.
  if (rows > (kMaxU64 - node_metadata::kHeaderSize) / node_metadata::kRowSize) {
    throw EngineError::corrupt_record("node metadata offset overflow");
  }
  const uint64_t rows_end = node_metadata::label_offset_table_at(rows);
  // The table has one entry more than there are rows, because it opens with a zero before the
  // running totals.
  if (rows + 1 > (kMaxU64 - rows_end) / node_metadata::kLabelOffsetEntrySize) {
    throw EngineError::corrupt_record("node metadata label ID offset overflow");
  }
}

}  // namespace quarvelle
