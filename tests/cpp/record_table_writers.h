// Whole NodeRecords/NodeMetadata and EdgeRecords/EdgeMetadata payloads built in memory from
// sorted record lists: the reference the flush's streamed tables are held against, and the
// fixture of the decoder tests. Only tests build tables this way.
#pragma once

#include <span>

#include "core/records.h"
#include "segment/record_components.h"

namespace quarvelle {

struct RecordTablePayloads {
  ByteBuffer records;
  ByteBuffer metadata;
};

namespace test_tables {

// The id index with placeholder offsets, then each record behind it, patching the index.
template <typename R, typename Encode, typename Row>
RecordTablePayloads encode_tables(std::span<const R> items, Encode&& encode, Row&& row,
                                  ByteBuffer metadata) {
  RecordTablePayloads out;
  out.metadata = std::move(metadata);
  ByteBuffer& rec = out.records;
  rec.resize(record_table::records_at(items.size()));
  put_le<uint64_t>(rec.data() + record_table::kCountAt, items.size());
  ByteBuffer one;
  for (size_t i = 0; i < items.size(); ++i) {
    encode(items[i], one);
    const uint64_t offset = rec.size();
    record_table::put_index_entry(rec.data() + record_table::index_entry_at(i), items[i].id, offset);
    rec.insert(rec.end(), one.begin(), one.end());
    row(items[i], offset, static_cast<uint32_t>(one.size()), out.metadata);
  }
  return out;
}

template <typename PutRow>
void append_row(ByteBuffer& out, size_t size, PutRow&& put) {
  const size_t at = out.size();
  out.resize(at + size);
  put(out.data() + at);
}

}  // namespace test_tables

// Over versions sorted by ascending id (each id once); `seq` is stored as the version's write
// sequence in the metadata rows.
inline RecordTablePayloads encode_node_tables(std::span<const NodeRecord> nodes,
                                              const RecordSizeLimits& limits = {}) {
  const uint64_t n = nodes.size();
  uint64_t label_count = 0;
  for (const auto& node : nodes) label_count += node.labels.size();
  ByteBuffer meta(node_metadata::kHeaderSize);
  node_metadata::put_header(meta.data(), n, label_count);
  RecordTablePayloads out = test_tables::encode_tables(
      nodes, [&](const NodeRecord& node, ByteBuffer& buf) { encode_node_record(node, buf, limits); },
      [](const NodeRecord& node, uint64_t offset, uint32_t len, ByteBuffer& m) {
        test_tables::append_row(m, node_metadata::kRowSize, [&](uint8_t* at) {
          node_metadata::put_row(at, {node.id, offset, len, node.updated_at, node.weight,
                                      static_cast<uint16_t>(node.key.size()), node.seq});
        });
      },
      std::move(meta));
  uint64_t running = 0;
  append_le<uint64_t>(out.metadata, running);
  for (const auto& node : nodes) {
    running += node.labels.size();
    append_le<uint64_t>(out.metadata, running);
  }
  for (const auto& node : nodes) {
    for (uint32_t id : node.labels.ids()) append_le<uint32_t>(out.metadata, id);
  }
  return out;
}

inline RecordTablePayloads encode_edge_tables(std::span<const EdgeRecord> edges,
                                              const RecordSizeLimits& limits = {}) {
  ByteBuffer meta;
  append_le<uint64_t>(meta, edges.size());
  return test_tables::encode_tables(
      edges, [&](const EdgeRecord& edge, ByteBuffer& buf) { write_edge_record(edge, buf, limits); },
      [](const EdgeRecord& e, uint64_t offset, uint32_t len, ByteBuffer& m) {
        test_tables::append_row(m, edge_metadata::kRowSize, [&](uint8_t* at) {
          edge_metadata::put_row(at, {e.id, offset, len, e.from, e.to, e.label_id, e.updated_at,
                                      e.weight, e.valid_from, e.valid_to, e.seq});
        });
      },
      std::move(meta));
}

}  // namespace quarvelle
