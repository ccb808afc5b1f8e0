/*
 * Checks the lengths, headers and vector rows of a segment's vector components against each other,
 * failing on the first mismatch. The row check follows the ranges of both blobs in row order and
 * returns how many rows carry a dense and how many a sparse vector. The checks of the HNSW and the
 * sparse posting files take such counts as parameters, so the rows have to be validated before
 * them. Sizes are tested before the bytes they cover are read, and products are guarded against
 * u64 overflow before an exact length is compared. No state is kept between calls.
 */
#include "segment/vector_validation.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "segment/node_reads.h"
#include "segment/vector_components.h"
#include "core/bounds.h"
#include "segment/segment_errors.h"

namespace quarvelle {

namespace {

constexpr uint32_t kDenseHnswVersion = 1;
constexpr uint64_t kSparseIndexEntrySize = 16;
// Stored size: eight bytes of node id and four of weight without padding. sizeof(SparsePosting)
// may be larger because of alignment, so it can't stand in for this.
constexpr uint64_t kSparsePostingSize = 12;

// One of the two vectors of the node vector rows: its blob, where the next range must start and
// how many rows carry it.
struct VectorBlobWalk {
  const char* word;        // "dense" or "sparse"
  uint8_t flag;
  uint64_t element_size;   // bytes per stored element
  uint64_t blob_len;
  // End of the last accepted range. It starts at 0, so the first flagged row must begin at the
  // start of the blob.
  uint64_t expected = 0;
  uint64_t count = 0;

  // Flagged ranges must lie end to end in row order. With dense lengths 3, none and 2 the offsets
  // must be 0, 0 and 12: the first range ends at 3 * 4 = 12, the unflagged row leaves `expected`
  // alone, and the last range ends at 20, which must then be the blob length.
  void check_row(uint64_t segment_id, uint64_t row, uint8_t flags, uint64_t offset, uint32_t len) {
    if ((flags & flag) == 0) {
      if (offset != 0 || len != 0) {
        corrupt(fmt::format("segment {} node vector entry {} has {} payload without {} flag",
                            segment_id, row, word, word));
      }
      return;
    }
    if (offset != expected) {
      corrupt(fmt::format("segment {} node vector entry {} {} offset {} does not match expected {}",
                          segment_id, row, word, offset, expected));
    }
    const uint64_t bytes = element_size * len;  // a u32 count times 4 or 8 fits
    // Tested by subtraction, since offset + bytes could wrap and then pass the comparison with the
    // blob length below.
    if (offset > kMaxU64 - bytes) corrupt(fmt::format("{} vector range overflow", word));
    const uint64_t end = offset + bytes;
    if (end > blob_len) {
      corrupt(fmt::format("segment {} node vector entry {} {} range [{}, {}) exceeds blob length {}",
                          segment_id, row, word, offset, end, blob_len));
    }
    ++count;
    expected = end;
  }

  // The blob must be there exactly when some row uses it.
  void check_referenced(uint64_t segment_id) const {
    // check_row already refuses a non-empty range in a blob of length 0, so what is left to catch
    // here is rows that are flagged but have length 0.
    if (count > 0 && blob_len == 0) {
      corrupt(fmt::format("segment {} references {} vectors but {} blob is missing", segment_id,
                          word, word));
    }
  }
  void check_not_orphaned(uint64_t segment_id) const {
    if (blob_len != 0 && count == 0) {
      corrupt(fmt::format("segment {} has orphaned {} vector blob", segment_id, word));
    }
  }
  void check_no_trailing_bytes(uint64_t segment_id) const {
    // check_row has ruled out gaps and overruns by now, so a difference means the blob goes on
    // after the last range. A blob without flagged rows is left to check_not_orphaned.
    if (count > 0 && expected != blob_len) {
      corrupt(fmt::format(
          "segment {} {} vector blob has trailing or unreferenced bytes: expected {}, got {}",
          segment_id, word, expected, blob_len));
    }
  }
};

}  // namespace

// The stored row count is matched with the node count, then with the payload size, and only then
// are rows sliced, so that every index below n lies inside the payload. Two nodes need exactly 8 +
// 28 * 2 = 64 bytes.
NodeVectorCounts validate_node_vector_components(uint64_t segment_id, ByteSpan metadata,
                                                 uint64_t dense_blob_len, uint64_t sparse_blob_len,
                                                 uint64_t node_metadata_rows) {
  const uint64_t m = metadata.size();
  // A segment without vectors has no metadata at all, whatever its node count, and gives counts of
  // zero.
  if (m == 0) {
    if (dense_blob_len == 0 && sparse_blob_len == 0) return {};
    corrupt(fmt::format("segment {} has vector blobs without node vector metadata", segment_id));
  }
  if (m < 8) corrupt(fmt::format("segment {} node vector metadata too short: {} bytes", segment_id, m));
  const uint64_t n = read_u64_at(metadata, node_vector_metadata::kRowCountAt);
  if (n != node_metadata_rows) {
    corrupt(fmt::format("segment {} node vector metadata count {} does not match node metadata count {}",
                        segment_id, n, node_metadata_rows));
  }
  using node_vector_metadata::kRowsAt;
  // Keeps the product below from wrapping to a small size that a short payload could match.
  if (n > (kMaxU64 - kRowsAt) / kNodeVectorRowSize) corrupt("node vector metadata size overflow");
  const uint64_t expected_len = kRowsAt + kNodeVectorRowSize * n;
  if (m != expected_len) {
    corrupt(fmt::format("segment {} node vector metadata size {} does not match expected {}",
                        segment_id, m, expected_len));
  }
  VectorBlobWalk dense{"dense", kNodeVectorDenseFlag, node_vector_metadata::kDenseValueSize,
                       dense_blob_len};
  VectorBlobWalk sparse{"sparse", kNodeVectorSparseFlag, node_vector_metadata::kSparseEntrySize,
                        sparse_blob_len};
  for (uint64_t i = 0; i < n; ++i) {
    const NodeVectorSlice row = node_vector_metadata_slice(metadata, i);
    // Two flag bits are defined, so 0 to 3 pass and 4 or more is refused.
    if (row.flags > (kNodeVectorDenseFlag | kNodeVectorSparseFlag)) {
      corrupt(fmt::format("segment {} node vector entry {} has invalid flags {:#010b}", segment_id, i,
                          row.flags));
    }
    dense.check_row(segment_id, i, row.flags, row.dense_offset, row.dense_len);
    sparse.check_row(segment_id, i, row.flags, row.sparse_offset, row.sparse_len);
  }
  // These rules need the totals of the whole walk, so they can't move into the loop.
  dense.check_referenced(segment_id);
  sparse.check_referenced(segment_id);
  dense.check_not_orphaned(segment_id);
  sparse.check_not_orphaned(segment_id);
  dense.check_no_trailing_bytes(segment_id);
  sparse.check_no_trailing_bytes(segment_id);
  return {dense.count, sparse.count};
}

std::optional<DenseHnswHeader> validate_dense_hnsw_files(
    ByteSpan metadata, uint64_t graph_len, uint64_t dense_vector_count,
    const std::optional<DenseVectorConfig>& config) {
  const uint64_t h = metadata.size();
  if (h == 0 && graph_len == 0) return std::nullopt;
  if (h == 0 || graph_len == 0) corrupt("dense HNSW files must appear together");
  if (dense_vector_count == 0) corrupt("segment has dense HNSW files but no dense vectors");
  if (h < kDenseHnswMetaHeaderSize) corrupt(fmt::format("dense HNSW metadata too short: {} bytes", h));
  using namespace dense_hnsw_meta;
  const ByteSpan magic = read_byte_slice_at(metadata, kMagicAt, kMagicSize);
  // Compares as many bytes as `magic` holds, so the literal's terminating zero is not reached.
  if (!std::equal(magic.begin(), magic.end(), "DHNW")) {
    corrupt(fmt::format("dense HNSW metadata has invalid magic [{}, {}, {}, {}]", magic[0], magic[1],
                        magic[2], magic[3]));
  }
  const uint32_t version = read_u32_at(metadata, kVersionAt);
  // The field positions used below belong to this version's layout, so another version stops here
  // before its fields are interpreted.
  if (version != kDenseHnswVersion) {
    corrupt(fmt::format("dense HNSW metadata version {} is unsupported (expected {})", version,
                        kDenseHnswVersion));
  }
  DenseHnswHeader header;
  header.point_count = read_u64_at(metadata, kPointCountAt);
  header.entry_point = read_u32_at(metadata, kEntryPointAt);
  header.max_level = read_u16_at(metadata, kMaxLevelAt);
  header.m = read_u16_at(metadata, kMAt);
  header.ef_construction = read_u16_at(metadata, kEfConstructionAt);
  const uint8_t metric_tag = read_u8_at(metadata, kMetricAt);
  header.dimension = read_u32_at(metadata, kDimensionAt);
  // The raw byte is tested before the cast, which keeps a value above the highest accepted metric
  // out of the header and out of the name lookups in the messages below.
  if (metric_tag > static_cast<uint8_t>(DenseVectorMetric::DotProduct)) {
    corrupt(fmt::format("invalid dense HNSW metric tag {}", metric_tag));
  }
  header.metric = static_cast<DenseVectorMetric>(metric_tag);
  // dense_vector_count is known to be non-zero here, so the next check would refuse zero points
  // too; this one gives the case its own message.
  if (header.point_count == 0) corrupt("dense HNSW metadata has zero points");
  if (header.point_count != dense_vector_count) {
    corrupt(fmt::format("dense HNSW point count {} does not match dense vector count {}",
                        header.point_count, dense_vector_count));
  }
  // Must precede the uses of `config` below. A segment without HNSW files needs no configuration,
  // because it has already left through the early return.
  if (!config) corrupt("dense HNSW files require DbOptions::dense_vector to be configured");
  if (header.metric != config->metric) {
    corrupt(fmt::format("dense HNSW metric {} does not match configured metric {}",
                        dense_vector_metric_name(header.metric),
                        dense_vector_metric_name(config->metric)));
  }
  if (header.dimension != config->dimension) {
    corrupt(fmt::format("dense HNSW dimension {} does not match configured dimension {}",
                        header.dimension, config->dimension));
  }
  // The build parameters must equal the configured ones, so changing m or ef_construction in the
  // options makes files written with the old values fail here.
  if (header.m != config->hnsw.m) {
    corrupt(fmt::format("dense HNSW m {} does not match configured m {}", header.m, config->hnsw.m));
  }
  if (header.ef_construction != config->hnsw.ef_construction) {
    corrupt(fmt::format("dense HNSW ef_construction {} does not match configured ef_construction {}",
                        header.ef_construction, config->hnsw.ef_construction));
  }
  if (header.point_count > (kMaxU64 - kDenseHnswMetaHeaderSize) / kDenseHnswPointRecordSize) {
    corrupt("dense HNSW metadata size overflow");
  }
  // Header plus one fixed-size record per point: three points need 36 + 32 * 3 = 132 bytes.
  const uint64_t expected_len = kDenseHnswMetaHeaderSize + kDenseHnswPointRecordSize * header.point_count;
  if (h != expected_len) {
    corrupt(fmt::format("dense HNSW metadata size {} does not match expected {}", h, expected_len));
  }
  // Points are numbered from 0, so with three points the entry point may be 0, 1 or 2.
  if (header.entry_point >= header.point_count) {
    corrupt(fmt::format("dense HNSW entry point {} out of range for {} points", header.entry_point,
                        header.point_count));
  }
  return header;
}

// The vector count only has to be non-zero: it is not compared with the dimensions or postings,
// since one sparse vector can hold several dimensions.
void validate_sparse_posting_files(ByteSpan index, uint64_t postings_len,
                                   uint64_t sparse_vector_count) {
  const uint64_t i = index.size();
  if (i == 0) {
    if (postings_len == 0) return;
    corrupt("sparse postings data exists without sparse posting index");
  }
  if (postings_len == 0) corrupt("sparse posting index exists without sparse postings data");
  if (sparse_vector_count == 0) corrupt("segment has sparse posting files but no sparse vectors");
  if (i < 8) corrupt(fmt::format("sparse posting index too short: {} bytes", i));
  const uint64_t dimensions = read_u64_at(index, 0);
  if (dimensions > (kMaxU64 - 8) / kSparseIndexEntrySize) corrupt("sparse posting index size overflow");
  // The 8-byte count and the entries: two dimensions need 16 * 2 + 8 = 40 bytes.
  const uint64_t expected_len = kSparseIndexEntrySize * dimensions + 8;
  if (i != expected_len) {
    corrupt(fmt::format("sparse posting index size {} does not match expected {}", i, expected_len));
  }
  // An index holding just a count of 0 passes the size test with 8 bytes, so it needs a refusal of
  // its own.
  if (dimensions == 0) corrupt("sparse posting index has zero dimensions");
  if (postings_len % kSparsePostingSize != 0) {
    corrupt(fmt::format("sparse postings data length {} is not aligned to posting entry size {}",
                        postings_len, kSparsePostingSize));
  }
}

std::string format_component_reason(const EngineError& error) { return error.display(); }

// One error text serves both files, as validate_sparse_posting_files judges them as a pair. The
// dense HNSW components are not named here.
void check_optional_component_statuses(const SegmentComponents& components, const EngineError& error) {
  refresh_component_status(components, ComponentKey::of(ComponentKind::SparsePostingIndex),
                           ComponentKey::of(ComponentKind::SparsePostings),
                           format_component_reason(error));
}

}  // namespace quarvelle
