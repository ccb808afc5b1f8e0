#include "segment/record_components.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "core/prop_codec.h"
#include "util/le_store.h"

namespace quarvelle {

namespace {

static_assert(std::endian::native == std::endian::little, "fields are copied in host order");

// One little-endian field: a single grow and copy, not a push per byte.
template <typename T>
void put(ByteBuffer& out, T v) {
  const size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &v, sizeof(T));
}

// Appends the map's u32 length and bytes to `out`, encoding it in place behind a length that is
// patched afterwards, so a record costs no allocation once `out` has grown to record size.
void append_prop_map(std::span<const PropertyMap::Entry> props, ByteBuffer& out,
                     const RecordSizeLimits& limits, std::string_view what) {
  const size_t len_at = out.size();
  put<uint32_t>(out, 0);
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
  for (size_t i = 0; i < 4; ++i) out[len_at + i] = static_cast<uint8_t>(len >> (8 * i));
}

void check_record_len(size_t len, const RecordSizeLimits& limits, std::string_view what) {
  if (len > limits.max_record_bytes) {
    throw EngineError::serialization(fmt::format(
        "{} record of {} bytes exceeds maximum length of {} bytes", what, len,
        limits.max_record_bytes));
  }
}

}  // namespace

void encode_node_record(const NodeRecord& node, ByteBuffer& out, const RecordSizeLimits& limits) {
  out.clear();
  const auto labels = node.labels.ids();
  out.push_back(static_cast<uint8_t>(labels.size()));
  for (uint32_t id : labels) put<uint32_t>(out, id);
  if (node.key.size() > kMaxNodeKeyBytes) {
    throw EngineError::serialization(
        fmt::format("node key exceeds maximum length of {} bytes", kMaxNodeKeyBytes));
  }
  put<uint16_t>(out, static_cast<uint16_t>(node.key.size()));
  out.insert(out.end(), node.key.begin(), node.key.end());
  put<int64_t>(out, node.created_at);
  put<int64_t>(out, node.updated_at);
  put<float>(out, node.weight);
  append_prop_map(node.props.entries(), out, limits, "node");
  check_record_len(out.size(), limits, "node");
}

EdgeRow edge_row_of(uint64_t id, const EdgeRecord& e) {
  return {id,         e.from,     e.to,  e.created_at, e.updated_at, e.valid_from,
          e.valid_to, e.seq,      e.label_id, e.weight, e.props.entries()};
}

void write_edge_record(const EdgeRecord& edge, ByteBuffer& out, const RecordSizeLimits& limits) {
  write_edge_record(edge_row_of(edge.id, edge), out, limits);
}

void write_edge_record(const EdgeRow& edge, ByteBuffer& out, const RecordSizeLimits& limits) {
  // The fixed fields go in with one grow: this runs once per edge and twice per flush.
  constexpr size_t kFixedBytes = 8 + 8 + 4 + 8 + 8 + 4 + 8 + 8;
  out.resize(kFixedBytes);
  uint8_t* p = out.data();
  p = store_le(p, edge.from);
  p = store_le(p, edge.to);
  p = store_le(p, edge.label_id);
  p = store_le(p, edge.created_at);
  p = store_le(p, edge.updated_at);
  p = store_le(p, edge.weight);
  p = store_le(p, edge.valid_from);
  store_le(p, edge.valid_to);
  append_prop_map(edge.props, out, limits, "edge");
  check_record_len(out.size(), limits, "edge");
}

namespace {

// Writes the id index with placeholder offsets, then each record behind it, patching the index.
template <typename R, typename Encode, typename Row>
RecordTablePayloads encode_tables(std::span<const R> items, Encode&& encode, Row&& row,
                                  ByteBuffer metadata) {
  RecordTablePayloads out;
  out.metadata = std::move(metadata);
  ByteBuffer& rec = out.records;
  put<uint64_t>(rec, items.size());
  const size_t index_at = rec.size();
  rec.resize(index_at + 16 * items.size());
  ByteBuffer one;
  for (size_t i = 0; i < items.size(); ++i) {
    encode(items[i], one);
    const uint64_t offset = rec.size();
    ByteBuffer entry;
    put<uint64_t>(entry, items[i].id);
    put<uint64_t>(entry, offset);
    std::copy(entry.begin(), entry.end(), rec.begin() + static_cast<ptrdiff_t>(index_at + 16 * i));
    rec.insert(rec.end(), one.begin(), one.end());
    row(items[i], offset, static_cast<uint32_t>(one.size()), out.metadata);
  }
  return out;
}

}  // namespace

RecordTablePayloads encode_node_tables(std::span<const NodeRecord> nodes,
                                       const RecordSizeLimits& limits) {
  const uint64_t n = nodes.size();
  uint64_t label_count = 0;
  for (const auto& node : nodes) label_count += node.labels.size();
  ByteBuffer meta;
  put<uint64_t>(meta, n);
  put<uint16_t>(meta, kNodeMetadataRowSize);
  put<uint16_t>(meta, 8);
  put<uint32_t>(meta, 0);
  put<uint64_t>(meta, kNodeMetadataHeaderSize);
  put<uint64_t>(meta, kNodeMetadataHeaderSize + kNodeMetadataRowSize * n);
  put<uint64_t>(meta, kNodeMetadataHeaderSize + kNodeMetadataRowSize * n + 8 * (n + 1));
  put<uint64_t>(meta, label_count);
  RecordTablePayloads out = encode_tables(
      nodes, [&](const NodeRecord& node, ByteBuffer& buf) { encode_node_record(node, buf, limits); },
      [](const NodeRecord& node, uint64_t offset, uint32_t len, ByteBuffer& m) {
        put<uint64_t>(m, node.id);
        put<uint64_t>(m, offset);
        put<uint32_t>(m, len);
        put<int64_t>(m, node.updated_at);
        put<float>(m, node.weight);
        put<uint16_t>(m, static_cast<uint16_t>(node.key.size()));
        put<uint64_t>(m, node.seq);
        m.insert(m.end(), 6, 0);
      },
      std::move(meta));
  uint64_t running = 0;
  put<uint64_t>(out.metadata, running);
  for (const auto& node : nodes) {
    running += node.labels.size();
    put<uint64_t>(out.metadata, running);
  }
  for (const auto& node : nodes) {
    for (uint32_t id : node.labels.ids()) put<uint32_t>(out.metadata, id);
  }
  return out;
}

RecordTablePayloads encode_edge_tables(std::span<const EdgeRecord> edges,
                                       const RecordSizeLimits& limits) {
  ByteBuffer meta;
  put<uint64_t>(meta, edges.size());
  return encode_tables(
      edges, [&](const EdgeRecord& edge, ByteBuffer& buf) { write_edge_record(edge, buf, limits); },
      [](const EdgeRecord& e, uint64_t offset, uint32_t len, ByteBuffer& m) {
        put<uint64_t>(m, e.id);
        put<uint64_t>(m, offset);
        put<uint32_t>(m, len);
        put<uint64_t>(m, e.from);
        put<uint64_t>(m, e.to);
        put<uint32_t>(m, e.label_id);
        put<int64_t>(m, e.updated_at);
        put<float>(m, e.weight);
        put<int64_t>(m, e.valid_from);
        put<int64_t>(m, e.valid_to);
        put<uint64_t>(m, e.seq);
        put<uint32_t>(m, 0);
      },
      std::move(meta));
}

ByteBuffer encode_tombstones(std::span<const TombstoneEntry> entries) {
  std::vector<TombstoneEntry> sorted(entries.begin(), entries.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const TombstoneEntry& a, const TombstoneEntry& b) {
    return std::pair(a.kind, a.id) < std::pair(b.kind, b.id);
  });
  ByteBuffer out;
  out.reserve(8 + kTombstoneEntrySize * sorted.size());
  put<uint64_t>(out, sorted.size());
  for (const auto& t : sorted) {
    out.push_back(static_cast<uint8_t>(t.kind));
    put<uint64_t>(out, t.id);
    put<int64_t>(out, t.deleted_at);
    put<uint64_t>(out, t.seq);
  }
  return out;
}

}  // namespace quarvelle
