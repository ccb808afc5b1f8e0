#include "read/dense_point_blocks.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include <oneapi/tbb/parallel_for.h>

#include "core/dense_kernels.h"
#include "core/engine_error.h"
#include "read/dense_vector_search.h"
#include "segment/dense_vector_slice.h"

namespace quarvelle {

namespace {

constexpr uint64_t kHnswHeaderSize = 36;
constexpr uint64_t kHnswRecordSize = 32;
// Blocks handed to the kernel together: four independent sums per lane hide the latency of the
// additions.
constexpr size_t kGroupBlocks = 4;
// Blocks per job on the pool: 4,096 points, enough work to pay for a task.
constexpr size_t kChunkBlocks = 256;
// Terms summed before a Euclidean block is first tested against the threshold, and between
// later tests.
constexpr size_t kPrefixTerms = 16;

void build_blocks(const SegmentView& segment, uint64_t dimension, DenseHnswPointBlocks& b) {
  b.dimension = dimension;
  const ByteSpan meta = component_bytes(segment.dense_hnsw_metadata);
  const ByteSpan blob = component_bytes(segment.node_dense_vector_blob);
  if (dimension == 0) return;
  const uint64_t points =
      meta.size() < kHnswHeaderSize ? 0 : (meta.size() - kHnswHeaderSize) / kHnswRecordSize;
  // Each point of a well-formed segment has its own vector in the blob, so the copy is never
  // larger than the blob; a damaged metadata file that points many records at one vector is
  // left to the point-by-point scan rather than allowed to size the copy.
  if (points > blob.size() / sizeof(float) / dimension) return;
  const uint64_t blocks = (points + kDenseLanes - 1) / kDenseLanes;
  const uint64_t stride = dimension * kDenseLanes;
  try {
    b.values.assign(blocks * stride, 0.0f);
    b.node_ids.assign(blocks * kDenseLanes, 0);
    for (uint64_t i = 0; i < points; ++i) {
      const HnswPointRecord record = read_hnsw_point_record(meta, i);
      const std::span<const float> v = dense_vector_slice(blob, record.vector_offset, dimension);
      float* out = b.values.data() + (i / kDenseLanes) * stride + i % kDenseLanes;
      for (uint64_t e = 0; e < dimension; ++e) out[e * kDenseLanes] = v[e];
      b.node_ids[i] = record.node_id;
    }
  } catch (const EngineError&) {
    b.values = {};
    b.node_ids = {};
    return;
  }
  b.norms.resize(blocks * kDenseLanes);
  b.block_norms.resize(blocks);
  for (uint64_t k = 0; k < blocks; ++k) {
    float* norms = b.norms.data() + k * kDenseLanes;
    dense_block_squares(b.values.data() + k * stride, dimension, norms);
    float largest = 0.0f;
    for (size_t l = 0; l < kDenseLanes; ++l) {
      norms[l] = std::sqrt(norms[l]);
      // A NaN norm makes the block's bound NaN, which never lets the block be skipped.
      if (!(norms[l] <= largest)) largest = norms[l];
    }
    b.block_norms[k] = largest;
  }
  b.points = points;
  b.usable = true;
}

struct ScanContext {
  const DenseHnswPointBlocks& blocks;
  std::span<const float> query;
  DenseVectorMetric metric;
  float query_norm;        // Cosine: |q| as the scores use it
  double norm_bound = 0;   // DotProduct: |q| times the widening for rounding
  VectorHit threshold;
  bool prune = true;       // false when the threshold score is NaN
};

bool retained(const ScanContext& c, uint64_t node_id, float score) {
  return score > c.threshold.score ||
         (std::bit_cast<uint32_t>(score) == std::bit_cast<uint32_t>(c.threshold.score) &&
          node_id < c.threshold.node_id);
}

size_t lanes_of(const ScanContext& c, uint64_t block) {
  return static_cast<size_t>(std::min<uint64_t>(kDenseLanes, c.blocks.points - block * kDenseLanes));
}

// Whether some lane's partial squared distance is not yet above the threshold distance.
bool euclidean_open(const ScanContext& c, const float* acc, size_t lanes, float limit) {
  for (size_t l = 0; l < lanes; ++l) {
    if (!(acc[l] > limit)) return true;
  }
  return false;
}

void emit(const ScanContext& c, uint64_t block, const float* scores, std::vector<VectorHit>& out) {
  const size_t lanes = lanes_of(c, block);
  for (size_t l = 0; l < lanes; ++l) {
    const uint64_t id = c.blocks.node_ids[block * kDenseLanes + l];
    if (retained(c, id, scores[l])) out.push_back({id, scores[l]});
  }
}

void scan_euclidean(const ScanContext& c, uint64_t first, size_t count,
                    std::vector<VectorHit>& out) {
  const size_t n = c.blocks.dimension;
  const size_t stride = n * kDenseLanes;
  const float* values = c.blocks.values.data() + first * stride;
  // Sums of nonnegative terms in element order never decrease, so a partial sum above the
  // threshold distance ends above it, and the point scores below the threshold.
  const float limit = -c.threshold.score;
  const size_t prefix = c.prune ? std::min(kPrefixTerms, n) : n;
  float acc[kGroupBlocks * kDenseLanes] = {};
  dense_block_sums(DenseSum::SquaredDistance, c.query.data(), values, stride, count, 0, prefix,
                   acc);
  for (size_t b = 0; b < count; ++b) {
    float* lanes_acc = acc + b * kDenseLanes;
    const size_t lanes = lanes_of(c, first + b);
    size_t at = prefix;
    bool open = !c.prune || euclidean_open(c, lanes_acc, lanes, limit);
    while (open && at < n) {
      const size_t next = c.prune ? std::min(at + kPrefixTerms, n) : n;
      dense_block_sums(DenseSum::SquaredDistance, c.query.data(), values + b * stride, stride, 1,
                       at, next, lanes_acc);
      at = next;
      open = !c.prune || euclidean_open(c, lanes_acc, lanes, limit);
    }
    if (!open) continue;
    float scores[kDenseLanes];
    for (size_t l = 0; l < kDenseLanes; ++l) scores[l] = -lanes_acc[l];
    emit(c, first + b, scores, out);
  }
}

void scan_dot(const ScanContext& c, uint64_t first, size_t count, std::vector<VectorHit>& out) {
  const size_t n = c.blocks.dimension;
  const size_t stride = n * kDenseLanes;
  const float* values = c.blocks.values.data() + first * stride;
  if (c.metric == DenseVectorMetric::DotProduct && c.prune) {
    // No point of a block scores above |q| * its largest norm, widened for rounding.
    bool all_open = true;
    bool open[kGroupBlocks];
    for (size_t b = 0; b < count; ++b) {
      const double bound = c.norm_bound * static_cast<double>(c.blocks.block_norms[first + b]);
      open[b] = !(bound < static_cast<double>(c.threshold.score));
      all_open = all_open && open[b];
    }
    if (!all_open) {
      for (size_t b = 0; b < count; ++b) {
        if (open[b]) scan_dot(ScanContext{c.blocks, c.query, c.metric, c.query_norm, 0.0,
                                          c.threshold, false},
                              first + b, 1, out);
      }
      return;
    }
  }
  float acc[kGroupBlocks * kDenseLanes] = {};
  dense_block_sums(DenseSum::Dot, c.query.data(), values, stride, count, 0, n, acc);
  for (size_t b = 0; b < count; ++b) {
    const float* dots = acc + b * kDenseLanes;
    float scores[kDenseLanes];
    if (c.metric == DenseVectorMetric::DotProduct) {
      for (size_t l = 0; l < kDenseLanes; ++l) scores[l] = dots[l];
    } else {
      const float* norms = c.blocks.norms.data() + (first + b) * kDenseLanes;
      for (size_t l = 0; l < kDenseLanes; ++l) {
        const float den = norms[l] * c.query_norm;
        // The similarity taken back from the distance 1 - cos, rounded at each step.
        scores[l] = den == 0.0f ? 0.0f : ((dots[l] / den) + -1.0f) + 1.0f;
      }
    }
    emit(c, first + b, scores, out);
  }
}

void scan_range(const ScanContext& c, uint64_t first, uint64_t last, std::vector<VectorHit>& out) {
  for (uint64_t g = first; g < last; g += kGroupBlocks) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(kGroupBlocks, last - g));
    if (c.metric == DenseVectorMetric::Euclidean) {
      scan_euclidean(c, g, count, out);
    } else {
      scan_dot(c, g, count, out);
    }
  }
}

}  // namespace

const DenseHnswPointBlocks& load_dense_hnsw_point_blocks(const SegmentView& segment,
                                                         uint64_t dimension) {
  DenseHnswPointBlocks& b = segment.dense_hnsw_point_blocks;
  std::call_once(b.once, [&] { build_blocks(segment, dimension, b); });
  return b;
}

std::vector<VectorHit> scan_segment_hnsw_points_above_threshold(const SegmentView& segment,
                                                                std::span<const float> query,
                                                                DenseVectorMetric metric,
                                                                const VectorHit& threshold,
                                                                tbb::task_arena* pool) {
  if (dense_fast_paths()) {
    const DenseHnswPointBlocks& blocks = load_dense_hnsw_point_blocks(segment, query.size());
    if (blocks.usable && blocks.dimension == query.size()) {
      ScanContext c{blocks, query, metric, 0.0f, 0.0, threshold, !std::isnan(threshold.score)};
      if (metric == DenseVectorMetric::Cosine) c.query_norm = dense_query_norm(query);
      if (metric == DenseVectorMetric::DotProduct) {
        // The computed dot product of q and v exceeds the exact one by at most n * 2^-24 times
        // the sum of |q[i] * v[i]|, itself at most |q| * |v|; the stored norm can fall short of
        // |v| by about n / 2 * 2^-24 of it. Four times the sum of both, plus room for terms
        // lost below the smallest normal float, covers them with margin.
        double squares = 0.0;
        for (const float x : query) squares += static_cast<double>(x) * x;
        const double widen = 1.0 + static_cast<double>(4 * query.size() + 16) * 0x1p-24;
        c.norm_bound = std::sqrt(squares) * widen;
        c.norm_bound = std::nextafter(c.norm_bound, INFINITY);
      }
      const uint64_t block_count = (blocks.points + kDenseLanes - 1) / kDenseLanes;
      const uint64_t chunks = (block_count + kChunkBlocks - 1) / kChunkBlocks;
      std::vector<std::vector<VectorHit>> found(chunks);
      const auto scan_chunk = [&](uint64_t k) {
        scan_range(c, k * kChunkBlocks, std::min(block_count, (k + 1) * kChunkBlocks), found[k]);
      };
      if (pool != nullptr && chunks >= 2) {
        pool->execute([&] {
          tbb::parallel_for(uint64_t{0}, chunks, [&](uint64_t k) { scan_chunk(k); });
        });
      } else {
        for (uint64_t k = 0; k < chunks; ++k) scan_chunk(k);
      }
      std::vector<VectorHit> out;
      for (const std::vector<VectorHit>& part : found) out.insert(out.end(), part.begin(), part.end());
      return out;
    }
  }
  return scan_hnsw_points_above_threshold(component_bytes(segment.dense_hnsw_metadata),
                                          component_bytes(segment.node_dense_vector_blob), query,
                                          metric, threshold);
}

}  // namespace quarvelle
