/*
 * Appends the metadata tables, an empty tombstone set and the vector components of a merged
 * segment, producing each by walking the kept entries again instead of holding rows in memory. The
 * vector rows and the decoded dense values are the exception: they are gathered in one walk, and
 * the two blobs are then copied in later walks that must visit the same vectors in the same order.
 * The segment identity is computed twice, first over the five core components, because the vector
 * components need a digest from it, and then with the vector records added. Both record tables
 * must already be in the container.
 */
#include "segment/merged_core_writer.h"

#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "core/interrupt.h"
#include "segment/component_digest.h"
#include "segment/ordered_pieces.h"
#include "segment/payload_stream.h"
#include "segment/record_components.h"
#include "segment/vector_components.h"
#include "core/bounds.h"
#include "segment/segment_errors.h"

namespace quarvelle {

namespace {

// Edge metadata rows encoded per piece on the pool when the merge writes more than two pieces:
// 2.5 MiB of rows each.
constexpr uint64_t kEdgeRowsPerPiece = uint64_t{1} << 15;

std::string_view kind_name(MergedVectorKind kind) { return kind == MergedVectorKind::Dense ? "dense" : "sparse"; }

ByteSpan source_blob(std::span<const std::shared_ptr<const SegmentView>> inputs,
                     const MergedNodeEntry& entry, MergedVectorKind kind) {
  // Indexing a span is unchecked, so the position is tested before the input is touched.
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
  // The count is widened to 64 bits before the multiplication, so that a large 32-bit length
  // cannot wrap.
  const uint64_t len =
      kind == MergedVectorKind::Dense
          ? node_vector_metadata::kDenseValueSize * static_cast<uint64_t>(entry.dense_len)
          : node_vector_metadata::kSparseEntrySize * static_cast<uint64_t>(entry.sparse_len);
  // Compared by subtraction because the sum itself could wrap. With len 12, a start of kMaxU64 -
  // 11 is refused here, while kMaxU64 - 12 passes and is left to the check against the blob's
  // size.
  if (start > kMaxU64 - len) {
    throw EngineError::corrupt_record(
        fmt::format("node {} {} vector range offset overflow: start={}, len={}", entry.node_id,
                    kind_name(kind), start, len));
  }
  // A range may end exactly at the blob's end, so an empty vector passes even against a missing
  // blob as long as its start is 0.
  if (start + len > blob.size()) {
    throw EngineError::corrupt_record(
        fmt::format("node {} {} vector range [{}, {}) exceeds source length {}", entry.node_id,
                    kind_name(kind), start, start + len, blob.size()));
  }
  return blob.subspan(start, len);
}

MergedCoreOutput write_merged_core_components(uint64_t segment_id, SegmentCoreWriter& core,
                                              const MergedEntries& entries,
                                              size_t node_records_at, size_t edge_records_at) {
  const std::span<const std::shared_ptr<const SegmentView>> inputs = entries.inputs();

  const uint64_t n = entries.node_count();
  const uint64_t edge_count = entries.edge_count();
  check_node_metadata_rows(n);
  uint64_t label_count = 0;
  // This walk only counts, because the node metadata payload is given its total number of labels
  // before the first row is produced.
  entries.for_each_node([&](const MergedNodeEntry& e) { label_count += e.labels.size(); });
  // The digests of the three are worked out beside this thread, each while the next one is
  // produced.
  const size_t first = core.append_packed_component_deferred(
      ComponentKey::of(ComponentKind::NodeMetadata), {}, "flush.node_meta",
      [&](ComponentPayloadWriter& w) {
        PayloadStream s(w);
        // Rows are asked once in order and labels twice in order: a walk each, the label walk
        // started again at the second pass's first row.
        MergedEntries::NodeWalk rows(entries);
        std::optional<MergedEntries::NodeWalk> labels;
        // The payload asks for exactly n entries, so a null here means that the walk and
        // node_count() disagree. The entry returned is valid only until the next call on the same
        // walk, which is why rows and labels each have their own.
        const auto next_of = [](MergedEntries::NodeWalk& walk) -> const MergedNodeEntry& {
          const MergedNodeEntry* e = walk.next();
          if (e == nullptr) throw EngineError::corrupt_record("merged nodes ended early");
          return *e;
        };
        put_node_metadata_payload(
            s, n, label_count,
            [&](uint64_t) {
              const MergedNodeEntry& e = next_of(rows);
              return node_metadata::RowFields{e.node_id,   e.record_offset, e.record_len,
                                              e.updated_at, e.weight,       e.key_len,
                                              e.write_seq};
            },
            [&](uint64_t i) {
              // With three nodes the calls come as 0, 1, 2, 0, 1, 2. Each 0 replaces the walk, the
              // used-up one included, so the second pass starts again at the first node.
              if (i == 0) labels.emplace(entries);
              return next_of(*labels).labels.ids();
            });
        s.flush();
      });

  core.append_packed_component_deferred(
      ComponentKey::of(ComponentKind::EdgeMetadata), {}, "flush.edge_meta",
      [&](ComponentPayloadWriter& w) {
        PayloadStream s(w);
        const auto row_of = [](const MergedEdgeEntry* e) {
          if (e == nullptr) throw EngineError::corrupt_record("merged edges ended early");
          return EdgeMetadataRow{e->edge_id,    e->record_offset, e->record_len, e->from,
                                 e->to,         e->label_id,      e->updated_at, e->weight,
                                 e->valid_from, e->valid_to,      e->write_seq};
        };
        // From 65,536 edges on, two full pieces, the starts are asked for. They also come back
        // empty when an edge was dropped or the records do not move whole, and then one walk
        // writes the table in sequence.
        const std::vector<MergedEntries::EdgeWalkStart> starts =
            edge_count >= 2 * kEdgeRowsPerPiece ? entries.edge_walk_starts(kEdgeRowsPerPiece)
                                                : std::vector<MergedEntries::EdgeWalkStart>{};
        if (starts.empty()) {
          MergedEntries::EdgeWalk walk(entries);
          put_edge_metadata_payload(s, edge_count, [&](uint64_t) { return row_of(walk.next()); });
          s.flush();
          return;
        }
        // The rows in pieces on the pool, each walked from its own start, written in order.
        s.u64(edge_count);
        // The pieces go to `w` directly, past the stream, so the count has to leave the stream
        // first or it would land behind the rows.
        s.flush();
        // A piece ends where the next one starts, and the last at the edge count: 70,000 edges
        // give starts at 0, 32,768 and 65,536, and the last piece has 4,464 rows.
        const auto rows_in = [&](size_t p) {
          return (p + 1 < starts.size() ? starts[p + 1].at : edge_count) - starts[p].at;
        };
        write_ordered_pieces(
            starts.size(), [&](size_t p) { return rows_in(p) * edge_metadata::kRowSize; },
            [&](size_t p, ByteBuffer& out) {
              const uint64_t rows = rows_in(p);
              out.resize(rows * edge_metadata::kRowSize);
              // A walk holds its own position, so each piece makes one and the pool's threads
              // share only the borrowed entries and starts.
              MergedEntries::EdgeWalk walk(entries, starts[p]);
              for (uint64_t r = 0; r < rows; ++r) {
                edge_metadata::put_row(out.data() + r * edge_metadata::kRowSize, row_of(walk.next()));
              }
            },
            [&](ByteSpan bytes) {
              w.write_component_bytes(bytes);
              check_interrupt();
            });
      });

  // The merge has applied every deletion of its inputs: nothing is left to hide.
  const ByteBuffer no_tombstones = encode_tombstones({});
  core.append_packed_component_deferred(
      ComponentKey::of(ComponentKind::Tombstones), {}, "flush.tombstones",
      [&](ComponentPayloadWriter& w) { w.write_component_bytes(no_tombstones); });
  const std::vector<ComponentRecord>& written = core.records();
  std::vector<ComponentRecord> records = {written.at(node_records_at), written.at(edge_records_at)};
  // `first` is the place of NodeMetadata, so the slice to the end is exactly the three components
  // appended above. It must be taken before the vector components are appended, or they would
  // enter the core identity as well.
  records.insert(records.end(), written.begin() + static_cast<ptrdiff_t>(first), written.end());

  const SegmentDataIdentity core_identity = segment_data_id(segment_id, n, edge_count, records);

  MergedCoreOutput out;
  // Vector rows are kept for every node only when some node has a vector: the component is
  // written for none otherwise.
  bool any_vector = false;
  // Counted by the same flag test and lengths as the filling walk below. If the two differed, the
  // reserved space could run out and a reallocation would leave the earlier views dangling.
  size_t dense_floats = 0;
  entries.for_each_node([&](const MergedNodeEntry& e) {
    any_vector = any_vector || e.vector_flags != 0;
    if ((e.vector_flags & kNodeVectorDenseFlag) != 0) dense_floats += e.dense_len;
  });
  // Sized once, so that the entries' views of it stay valid as it fills.
  out.dense_values.reserve(dense_floats);
  std::vector<NodeVectorRow> rows;
  if (any_vector) rows.reserve(n);
  uint64_t dense_offset = 0;
  uint64_t sparse_offset = 0;
  entries.for_each_node([&](const MergedNodeEntry& e) {
    NodeVectorRow row;
    row.node_id = e.node_id;
    // The flags decide, not the lengths: a vector of length 0 is kept as the flush kept it.
    if ((e.vector_flags & kNodeVectorDenseFlag) != 0) {
      const ByteSpan bytes = merged_vector_bytes(inputs, e, MergedVectorKind::Dense);
      // Taken before the values are pushed, so the view made afterwards begins at this node's
      // first value.
      const size_t at = out.dense_values.size();
      for (uint32_t k = 0; k < e.dense_len; ++k) {
        out.dense_values.push_back(
            get_le<float>(bytes.data() + node_vector_metadata::kDenseValueSize * k));
      }
      // The entry and the row both take the offset in the new blob before it advances. Dense
      // vectors of 3 and 2 four-byte values get offsets 0 and 12, and the next one would get 20.
      out.dense_vectors.push_back(
          {e.node_id, std::span<const float>(out.dense_values.data() + at, e.dense_len), dense_offset});
      row.flags |= kNodeVectorDenseFlag;
      row.dense_offset = dense_offset;
      row.dense_len = e.dense_len;
      dense_offset = advance(dense_offset, bytes.size(), "dense vector output offset overflow");
    }
    if ((e.vector_flags & kNodeVectorSparseFlag) != 0) {
      // Only the size of the range is used here, but the call also refuses a bad range before any
      // vector component is written.
      const ByteSpan bytes = merged_vector_bytes(inputs, e, MergedVectorKind::Sparse);
      row.flags |= kNodeVectorSparseFlag;
      row.sparse_offset = sparse_offset;
      row.sparse_len = e.sparse_len;
      sparse_offset = advance(sparse_offset, bytes.size(), "sparse vector output offset overflow");
    }
    // Once some node has a vector, a node without one still gets a row, holding its id and no
    // flags.
    if (any_vector) rows.push_back(row);
  });

  // Copies by the same flag test and in the same order as the walk that assigned the offsets. That
  // agreement is what makes each row point at its own bytes, so a change to one walk needs the
  // same change in the other. `kind` is captured by value because the parameter is gone by the
  // time the returned function runs.
  const auto copy_blob = [&](MergedVectorKind kind) {
    return [&, kind](ComponentPayloadWriter& w) {
      PayloadStream s(w);
      const uint8_t flag =
          kind == MergedVectorKind::Dense ? kNodeVectorDenseFlag : kNodeVectorSparseFlag;
      entries.for_each_node([&](const MergedNodeEntry& e) {
        if ((e.vector_flags & flag) != 0) s.bytes(merged_vector_bytes(inputs, e, kind));
      });
      s.flush();
    };
  };
  for (auto& r : append_node_vector_components(core, rows, core_identity.groups[0],
                                               copy_blob(MergedVectorKind::Dense),
                                               copy_blob(MergedVectorKind::Sparse))) {
    records.push_back(std::move(r));
  }

  // Computed again now that the vector records have joined the list; the earlier identity served
  // only as their source digest.
  out.identity = segment_data_id(segment_id, n, edge_count, records);
  return out;
}

}  // namespace quarvelle
