// Node vectors inside a segment: NodeVectorMetadata (one 28-byte row per node), the dense and the
// sparse vector blobs; the sparse posting files ("sparse_posting_index.dat", "sparse_postings.dat")
// and the two dense HNSW files ("dense_hnsw_meta.dat", "dense_hnsw_graph.dat").
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/btree_map.h>

#include "segment/flush_services.h"
#include "segment/packed_container.h"
#include "segment/vector_metadata_layout.h"

namespace quarvelle {

inline constexpr size_t kNodeVectorRowSize = node_vector_metadata::kRowSize;
inline constexpr uint8_t kNodeVectorDenseFlag = 1;
inline constexpr uint8_t kNodeVectorSparseFlag = 2;

struct NodeVectorRow {
  uint64_t node_id = 0;  // not stored: row i belongs to node record i
  uint64_t dense_offset = 0;
  uint64_t sparse_offset = 0;
  uint32_t dense_len = 0;
  uint32_t sparse_len = 0;
  uint8_t flags = 0;
};

// u64 row count, then one 28-byte row per node.
void write_node_vector_metadata_payload(ComponentPayloadWriter& out,
                                        std::span<const NodeVectorRow> rows);

struct NodeVectorComponents {
  // None, or NodeVectorMetadata then the blobs that exist.
  std::vector<ComponentRecord> records;
  std::vector<DenseVectorEntry> dense_vectors;
};

// Appends the vector components for the nodes of the node directory (node-record order) when
// some node has a vector. CorruptRecord for a node the map lacks and for offset overflows.
// `dense_vectors` lists the dense vectors with their blob offsets unless `list_dense` is false
// (the caller has them already, from dense_vector_entries).
NodeVectorComponents write_node_vector_components(SegmentCoreWriter& core,
                                                  std::span<const RecordDirectoryEntry> node_directory,
                                                  const FlushNodeMap& nodes,
                                                  const Digest32& group0_digest,
                                                  bool list_dense = true);

// The dense vectors of `nodes` (in node-record order) with the blob offsets the components above
// give them, as their `dense_vectors`: views of the records' vectors, which must outlive them.
// CorruptRecord for an offset overflow.
std::vector<DenseVectorEntry> dense_vector_entries(std::span<const IdRef<NodeRecord>> nodes);

// Appends NodeVectorMetadata with the rows and then the blobs some row flags, each through its
// writer, which gives the vector bytes of the flagged rows in row order. Nothing (and no record)
// when no row has a flag. Used by the flush and by the compaction alike, so that both write the
// same components with the same identities and dependencies.
std::vector<ComponentRecord> append_node_vector_components(
    SegmentCoreWriter& core, std::span<const NodeVectorRow> rows, const Digest32& group0_digest,
    const std::function<void(ComponentPayloadWriter&)>& write_dense_blob,
    const std::function<void(ComponentPayloadWriter&)>& write_sparse_blob);

// --- sparse postings ---

struct SparsePosting {
  uint64_t node_id = 0;
  float weight = 0.0f;
};
using SparsePostingMap = absl::btree_map<uint32_t, std::vector<SparsePosting>>;

// Sorts every list by node id; CorruptRecord for a node twice in one dimension.
void sort_and_check_postings(SparsePostingMap& postings);
// The index payload (u64 D, 16-byte entries) and the postings payload (12-byte postings).
void write_sparse_posting_payloads(ComponentFileWriter& index, ComponentFileWriter& postings,
                                   const SparsePostingMap& map);
// Both files of the postings (sorted and checked first), or no record when there are none. The
// flush and the compaction collect the map each from their own nodes.
std::vector<ComponentRecord> write_sparse_posting_files(const std::filesystem::path& segment_dir,
                                                        uint64_t segment_id, SparsePostingMap map,
                                                        const SourceGroupDigests& groups);
// Both files, or no record when no node has a sparse vector.
std::vector<ComponentRecord> write_flush_sparse_postings(const std::filesystem::path& segment_dir,
                                                         uint64_t segment_id,
                                                         const FlushNodeMap& nodes,
                                                         const SourceGroupDigests& groups);

// --- dense HNSW files ---

inline constexpr size_t kDenseHnswMetaHeaderSize = 36;
// The header's fields: the magic "DHNW", then u32 version, u64 point count, u32 entry point,
// u16 max level, u16 m, u16 ef construction, u8 metric, a reserved byte, u32 dimension and
// four reserved bytes. Little-endian and unaligned.
namespace dense_hnsw_meta {
inline constexpr uint64_t kMagicAt = 0;
inline constexpr uint64_t kMagicSize = 4;
inline constexpr uint64_t kVersionAt = 4;
inline constexpr uint64_t kPointCountAt = 8;
inline constexpr uint64_t kEntryPointAt = 16;
inline constexpr uint64_t kMaxLevelAt = 20;
inline constexpr uint64_t kMAt = 22;
inline constexpr uint64_t kEfConstructionAt = 24;
inline constexpr uint64_t kMetricAt = 26;
inline constexpr uint64_t kDimensionAt = 28;
static_assert(kDimensionAt + 8 == kDenseHnswMetaHeaderSize);
}  // namespace dense_hnsw_meta
inline constexpr size_t kDenseHnswPointRecordSize = 32;

// The meta payload (header, point records) and the graph payload (neighbour lists).
void write_dense_hnsw_meta(ComponentFileWriter& meta, uint32_t dimension, uint8_t metric_code,
                           const DenseHnswGraph& graph);
void write_dense_hnsw_graph(ComponentFileWriter& graph_file, const DenseHnswGraph& graph);
// Creates, writes and finishes both files; returns the meta record, then the graph record.
std::vector<ComponentRecord> write_dense_hnsw_files(const std::filesystem::path& segment_dir,
                                                    uint64_t segment_id,
                                                    const DenseVectorConfig& config,
                                                    const DenseHnswGraph& graph,
                                                    const SourceGroupDigests& groups);

}  // namespace quarvelle
