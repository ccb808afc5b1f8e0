#include "segment/merged_core_writer.h"

#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "segment/component_digest.h"
#include "segment/payload_stream.h"
#include "segment/record_components.h"
#include "segment/vector_components.h"
#include "core/bounds.h"
#include "segment/segment_errors.h"

namespace quarvelle {

namespace {

std::string_view kind_name(MergedVectorKind kind) { return kind == MergedVectorKind::Dense ? "dense" : "sparse"; }

ByteSpan source_blob(std::span<const std::shared_ptr<const SegmentView>> inputs,
                     const MergedNodeEntry& entry, MergedVectorKind kind) {
  if (entry.input_index >= inputs.size()) {
    throw EngineError::corrupt_record(fmt::format("node {} {} vector source input {} out of range",
                                                  entry.node_id, kind_name(kind),
                                                  entry.input_index));
  }
  const SegmentView& input = *inputs[entry.input_index];
  // A missing blob reads as an empty one, so any range into it fails the check below.
  return component_bytes(kind == MergedVectorKind::Dense ? input.node_dense_vector_blob
                                                   : input.node_sparse_vector_blob);
}

}  // namespace

ByteSpan merged_vector_bytes(std::span<const std::shared_ptr<const SegmentView>> inputs,
                      const MergedNodeEntry& entry, MergedVectorKind kind) {
  const ByteSpan blob = source_blob(inputs, entry, kind);
  const uint64_t start = kind == MergedVectorKind::Dense ? entry.dense_offset : entry.sparse_offset;
  const uint64_t len =
      kind == MergedVectorKind::Dense
          ? node_vector_metadata::kDenseValueSize * static_cast<uint64_t>(entry.dense_len)
          : node_vector_metadata::kSparseEntrySize * static_cast<uint64_t>(entry.sparse_len);
  if (start > kMaxU64 - len) {
    throw EngineError::corrupt_record(
        fmt::format("node {} {} vector range offset overflow: start={}, len={}", entry.node_id,
                    kind_name(kind), start, len));
  }
  if (start + len > blob.size()) {
    throw EngineError::corrupt_record(
        fmt::format("node {} {} vector range [{}, {}) exceeds source length {}", entry.node_id,
                    kind_name(kind), start, start + len, blob.size()));
  }
  return blob.subspan(start, len);
}

MergedCoreOutput write_merged_core_components(
    uint64_t segment_id, SegmentCoreWriter& core,
    std::span<const std::shared_ptr<const SegmentView>> inputs,
    const ComponentRecord& node_records, const ComponentRecord& edge_records,
    std::span<const MergedNodeEntry> nodes, std::span<const MergedEdgeEntry> edges) {
  std::vector<ComponentRecord> records = {node_records, edge_records};

  const uint64_t n = nodes.size();
  check_node_metadata_rows(n);
  uint64_t label_count = 0;
  for (const auto& e : nodes) label_count += e.labels.size();
  // The digests of the three are worked out beside this thread, each while the next one is
  // produced.
  const size_t first = core.append_packed_component_deferred(
      ComponentKey::of(ComponentKind::NodeMetadata), {}, "flush.node_meta",
      [&](ComponentPayloadWriter& w) {
        PayloadStream s(w);
        put_node_metadata_payload(
            s, n, label_count,
            [&](uint64_t i) {
              const MergedNodeEntry& e = nodes[i];
              return node_metadata::RowFields{e.node_id,   e.record_offset, e.record_len,
                                              e.updated_at, e.weight,       e.key_len,
                                              e.write_seq};
            },
            [&](uint64_t i) { return nodes[i].labels.ids(); });
        s.flush();
      });

  core.append_packed_component_deferred(
      ComponentKey::of(ComponentKind::EdgeMetadata), {}, "flush.edge_meta",
      [&](ComponentPayloadWriter& w) {
        PayloadStream s(w);
        put_edge_metadata_payload(s, edges.size(), [&](uint64_t i) {
          const MergedEdgeEntry& e = edges[i];
          return EdgeMetadataRow{e.edge_id,    e.record_offset, e.record_len, e.from,
                                 e.to,         e.label_id,      e.updated_at, e.weight,
                                 e.valid_from, e.valid_to,      e.write_seq};
        });
        s.flush();
      });

  // The merge has applied every deletion of its inputs: nothing is left to hide.
  const ByteBuffer no_tombstones = encode_tombstones({});
  core.append_packed_component_deferred(
      ComponentKey::of(ComponentKind::Tombstones), {}, "flush.tombstones",
      [&](ComponentPayloadWriter& w) { w.write_component_bytes(no_tombstones); });
  const std::vector<ComponentRecord>& written = core.records();
  records.insert(records.end(), written.begin() + static_cast<ptrdiff_t>(first), written.end());

  const SegmentDataIdentity core_identity = segment_data_id(segment_id, n, edges.size(), records);

  MergedCoreOutput out;
  std::vector<NodeVectorRow> rows;
  rows.reserve(nodes.size());
  uint64_t dense_offset = 0;
  uint64_t sparse_offset = 0;
  for (const MergedNodeEntry& e : nodes) {
    NodeVectorRow row;
    row.node_id = e.node_id;
    // The flags decide, not the lengths: a vector of length 0 is kept as the flush kept it.
    if ((e.vector_flags & kNodeVectorDenseFlag) != 0) {
      const ByteSpan bytes = merged_vector_bytes(inputs, e, MergedVectorKind::Dense);
      DenseVectorEntry dense{e.node_id, std::vector<float>(e.dense_len), dense_offset};
      for (uint32_t k = 0; k < e.dense_len; ++k) {
        dense.values[k] = get_le<float>(bytes.data() + node_vector_metadata::kDenseValueSize * k);
      }
      out.dense_vectors.push_back(std::move(dense));
      row.flags |= kNodeVectorDenseFlag;
      row.dense_offset = dense_offset;
      row.dense_len = e.dense_len;
      dense_offset = advance(dense_offset, bytes.size(), "dense vector output offset overflow");
    }
    if ((e.vector_flags & kNodeVectorSparseFlag) != 0) {
      const ByteSpan bytes = merged_vector_bytes(inputs, e, MergedVectorKind::Sparse);
      row.flags |= kNodeVectorSparseFlag;
      row.sparse_offset = sparse_offset;
      row.sparse_len = e.sparse_len;
      sparse_offset = advance(sparse_offset, bytes.size(), "sparse vector output offset overflow");
    }
    rows.push_back(row);
  }

  const auto copy_blob = [&](MergedVectorKind kind) {
    return [&, kind](ComponentPayloadWriter& w) {
      PayloadStream s(w);
      for (const MergedNodeEntry& e : nodes) {
        const uint8_t flag =
            kind == MergedVectorKind::Dense ? kNodeVectorDenseFlag : kNodeVectorSparseFlag;
        if ((e.vector_flags & flag) != 0) s.bytes(merged_vector_bytes(inputs, e, kind));
      }
      s.flush();
    };
  };
  for (auto& r : append_node_vector_components(core, rows, core_identity.groups[0],
                                               copy_blob(MergedVectorKind::Dense),
                                               copy_blob(MergedVectorKind::Sparse))) {
    records.push_back(std::move(r));
  }

  out.identity = segment_data_id(segment_id, n, edges.size(), records);
  return out;
}

}  // namespace quarvelle
