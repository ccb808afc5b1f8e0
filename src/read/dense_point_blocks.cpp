#include "read/dense_point_blocks.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>

#include "core/dense_kernels.h"
#include "core/engine_error.h"
#include "core/interrupt.h"
#include "read/dense_vector_search.h"
#include "segment/dense_vector_slice.h"

namespace quarvelle {

namespace {

// Blocks handed to the kernel together: four independent sums per lane hide the latency of the
// additions.
constexpr size_t kGroupBlocks = 4;
// Blocks per job on the pool: 1,024 points, a multiple of 16 blocks (one group of centres).
constexpr size_t kChunkBlocks = 64;
// Jobs per round of a scan: about 256,000 points, a few milliseconds on the pool, after which the
// calling thread can be stopped.
constexpr uint64_t kChunksPerRound = 256;
// Terms summed before a Euclidean block is first tested against the threshold, and between
// later tests.
constexpr size_t kPrefixTerms = 16;
// The most open blocks of 16 points a Euclidean scan takes on the calling thread, and the fewest
// a pool job takes.
constexpr uint64_t kInlineOpenBlocks = 512;
constexpr uint64_t kOpenBlocksPerJob = 128;
// Times the two means of a cut of the ordering are moved.
constexpr int kMeansRounds = 3;

// Sums for the ordering only (no score depends on them), in eight running parts so that they
// run side by side in vector registers.
double order_dot(const double* a, const float* b, size_t n) {
  double part[8] = {};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (size_t j = 0; j < 8; ++j) part[j] += a[i + j] * static_cast<double>(b[i + j]);
  }
  for (; i < n; ++i) part[0] += a[i] * static_cast<double>(b[i]);
  return ((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]));
}

double order_distance(const float* a, const float* b, size_t n) {
  double part[8] = {};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (size_t j = 0; j < 8; ++j) {
      const double d = static_cast<double>(a[i + j]) - b[i + j];
      part[j] += d * d;
    }
  }
  for (; i < n; ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    part[0] += d * d;
  }
  return ((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]));
}

// Orders the points of `order` so that each block holds points close together, and marks in
// `starts` (indexed from the whole order's first point) where each block begins. A part of more
// than 16 points is cut in two by the plane halfway between two means (started at two points far
// apart in it and moved a few rounds, so the plane settles between groups of points rather than
// through one), and each side is ordered the same way; a part of at most 16 is one block. The
// cut is kept between an eighth and seven eighths of the part, which bounds the depth, but it is
// not moved to a multiple of 16: a block that took a few points of another group would have a
// radius no query passes over, so blocks may hold fewer than 16 points. Only the order depends
// on these sums; no score does.
void order_part(std::span<uint32_t> order, size_t offset, std::vector<uint8_t>& starts,
                const std::vector<const float*>& rows, size_t n) {
  if (order.size() <= kDenseLanes) {
    starts[offset] = 1;
    return;
  }
  size_t mid = 0;
  {
    const auto farthest = [&](const float* from) {
      uint32_t best = order[0];
      double best_d = -1;
      for (const uint32_t p : order) {
        const double d = order_distance(from, rows[p], n);
        if (d > best_d) {
          best_d = d;
          best = p;
        }
      }
      return best;
    };
    const uint32_t a = farthest(rows[order[0]]);
    const uint32_t b = farthest(rows[a]);
    // Two means, started at the far pair and moved a few times to the means of the points
    // nearer to each: their bisecting plane settles in the gap between groups of points rather
    // than through one.
    std::vector<double> mean_a(rows[a], rows[a] + n);
    std::vector<double> mean_b(rows[b], rows[b] + n);
    std::vector<double> axis(n);
    std::vector<double> sum_a(n);
    std::vector<double> sum_b(n);
    std::vector<std::pair<double, uint32_t>> keyed;
    keyed.reserve(order.size());
    size_t below = 0;
    for (int round = 0;; ++round) {
      double halfway = 0;
      for (size_t i = 0; i < n; ++i) {
        axis[i] = mean_b[i] - mean_a[i];
        halfway += axis[i] * (mean_a[i] + mean_b[i]);
      }
      halfway /= 2;
      keyed.clear();
      below = 0;
      std::fill(sum_a.begin(), sum_a.end(), 0.0);
      std::fill(sum_b.begin(), sum_b.end(), 0.0);
      for (const uint32_t p : order) {
        const double dot = order_dot(axis.data(), rows[p], n);
        keyed.push_back({dot, p});
        double* sum = dot < halfway ? sum_a.data() : sum_b.data();
        const float* row = rows[p];
        for (size_t i = 0; i < n; ++i) sum[i] += row[i];
        below += dot < halfway ? 1 : 0;
      }
      if (round == kMeansRounds || below == 0 || below == order.size()) break;
      const double count_b = static_cast<double>(order.size() - below);
      for (size_t i = 0; i < n; ++i) {
        mean_a[i] = sum_a[i] / static_cast<double>(below);
        mean_b[i] = sum_b[i] / count_b;
      }
    }
    const size_t size = order.size();
    const size_t low = std::max<size_t>(1, size / 8);
    mid = std::clamp(below, low, size - low);
    std::nth_element(keyed.begin(), keyed.begin() + static_cast<ptrdiff_t>(mid), keyed.end());
    for (size_t k = 0; k < size; ++k) order[k] = keyed[k].second;
  }
  const std::span<uint32_t> left = order.first(mid);
  const std::span<uint32_t> right = order.subspan(mid);
  if (order.size() >= 8192) {
    tbb::parallel_invoke([&] { order_part(left, offset, starts, rows, n); },
                         [&] { order_part(right, offset + mid, starts, rows, n); });
  } else {
    order_part(left, offset, starts, rows, n);
    order_part(right, offset + mid, starts, rows, n);
  }
}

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
  std::vector<const float*> rows(points);
  std::vector<uint64_t> ids(points);
  try {
    for (uint64_t i = 0; i < points; ++i) {
      const HnswPointRecord record = read_hnsw_point_record(meta, i);
      rows[i] = dense_vector_slice(blob, record.vector_offset, dimension).data();
      ids[i] = record.node_id;
    }
  } catch (const EngineError&) {
    return;
  }
  const size_t n = dimension;
  std::vector<uint32_t> order(points);
  for (uint32_t i = 0; i < points; ++i) order[i] = i;
  // Isolated: a thread of the pool waiting inside this one-time build must not pick up another
  // search's task, which could be waiting for this very build.
  std::vector<uint8_t> starts(points, 0);
  if (points > 0) {
    tbb::this_task_arena::isolate([&] { order_part(order, 0, starts, rows, n); });
  }
  // first[k]: the position in `order` of block k's first point; first[blocks] = points. Only
  // the Euclidean scan passes over blocks by their centres, so only there may a block hold
  // fewer than 16 points; the other metrics score every point of a block that is not passed
  // over by its norms, and have their blocks full.
  const bool euclidean = segment.dense_hnsw_header &&
                         segment.dense_hnsw_header->metric == DenseVectorMetric::Euclidean;
  std::vector<uint64_t> first;
  for (uint64_t i = 0; i < points; ++i) {
    if (euclidean ? starts[i] != 0 : i % kDenseLanes == 0) first.push_back(i);
  }
  const uint64_t blocks = first.size();
  first.push_back(points);
  const uint64_t stride = dimension * kDenseLanes;
  b.values.assign(blocks * stride, 0.0f);
  b.node_ids.assign(blocks * kDenseLanes, 0);
  b.lanes.assign(blocks, 0);
  b.norms.resize(blocks * kDenseLanes);
  b.block_norms.resize(blocks);
  const uint64_t groups = (blocks + kDenseLanes - 1) / kDenseLanes;
  b.centres.assign(groups * stride, 0.0f);
  b.radii.resize(blocks);
  tbb::this_task_arena::isolate([&] { tbb::parallel_for(uint64_t{0}, blocks, [&](uint64_t k) {
    const size_t lanes = static_cast<size_t>(first[k + 1] - first[k]);
    b.lanes[k] = static_cast<uint8_t>(lanes);
    float* out = b.values.data() + k * stride;
    std::vector<double> mean(n, 0.0);
    for (size_t l = 0; l < lanes; ++l) {
      const uint32_t p = order[first[k] + l];
      for (size_t e = 0; e < n; ++e) {
        out[e * kDenseLanes + l] = rows[p][e];
        mean[e] += rows[p][e];
      }
      b.node_ids[k * kDenseLanes + l] = ids[p];
    }
    // The centre is any point, so it is kept as floats; the radius is measured from the floats
    // it holds, in doubles, and widened past their rounding.
    float* centre = b.centres.data() + (k / kDenseLanes) * stride + k % kDenseLanes;
    for (size_t e = 0; e < n; ++e) centre[e * kDenseLanes] = static_cast<float>(mean[e] / lanes);
    double radius = 0;
    for (size_t l = 0; l < lanes; ++l) {
      double sum = 0;
      for (size_t e = 0; e < n; ++e) {
        const double d = static_cast<double>(out[e * kDenseLanes + l]) - centre[e * kDenseLanes];
        sum += d * d;
      }
      // A NaN distance leaves the radius NaN, which never lets the block be passed over.
      const double r = std::sqrt(sum);
      if (!(r <= radius)) radius = r;
    }
    b.radii[k] = radius * (1.0 + static_cast<double>(n + 8) * 0x1p-50);
    float* norms = b.norms.data() + k * kDenseLanes;
    dense_block_squares(out, n, norms);
    float largest = 0.0f;
    for (size_t l = 0; l < kDenseLanes; ++l) {
      norms[l] = std::sqrt(norms[l]);
      // A NaN norm makes the block's bound NaN, which never lets the block be skipped.
      if (l < lanes && !(norms[l] <= largest)) largest = norms[l];
    }
    b.block_norms[k] = largest;
  }); });
  // Each run of 16 blocks (one transposed group of centres) gets a centre and radius of its own
  // as well, built the same way, so that a Euclidean scan passes over a whole run far from the
  // query with one sum. The ordering keeps the blocks of a run near each other.
  const uint64_t supers = (groups + kDenseLanes - 1) / kDenseLanes;
  b.group_centres.assign(supers * stride, 0.0f);
  b.group_radii.resize(groups);
  tbb::this_task_arena::isolate([&] { tbb::parallel_for(uint64_t{0}, groups, [&](uint64_t g) {
    const uint64_t from = first[g * kDenseLanes];
    const uint64_t to = first[std::min(blocks, (g + 1) * kDenseLanes)];
    std::vector<double> mean(n, 0.0);
    for (uint64_t i = from; i < to; ++i) {
      for (size_t e = 0; e < n; ++e) mean[e] += rows[order[i]][e];
    }
    float* centre = b.group_centres.data() + (g / kDenseLanes) * stride + g % kDenseLanes;
    for (size_t e = 0; e < n; ++e) {
      centre[e * kDenseLanes] = static_cast<float>(mean[e] / static_cast<double>(to - from));
    }
    double radius = 0;
    for (uint64_t i = from; i < to; ++i) {
      double sum = 0;
      for (size_t e = 0; e < n; ++e) {
        const double d = static_cast<double>(rows[order[i]][e]) - centre[e * kDenseLanes];
        sum += d * d;
      }
      const double r = std::sqrt(sum);
      if (!(r <= radius)) radius = r;
    }
    b.group_radii[g] = radius * (1.0 + static_cast<double>(n + 8) * 0x1p-50);
  }); });
  b.points = points;
  b.blocks = blocks;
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

size_t lanes_of(const ScanContext& c, uint64_t block) { return c.blocks.lanes[block]; }

// Whether some lane's partial squared distance is not yet above the threshold distance.
bool euclidean_open(const float* acc, size_t lanes, float limit) {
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

// Scores the Euclidean points of one block, leaving it as soon as every lane's partial sum is
// above the threshold distance: sums of nonnegative terms in element order never decrease, so
// such a point ends above it and scores below the threshold.
void scan_euclidean_block(const ScanContext& c, uint64_t block, std::vector<VectorHit>& out) {
  const size_t n = c.blocks.dimension;
  const size_t stride = n * kDenseLanes;
  const float* values = c.blocks.values.data() + block * stride;
  const float limit = -c.threshold.score;
  const size_t lanes = lanes_of(c, block);
  float acc[kDenseLanes] = {};
  size_t at = 0;
  bool open = true;
  while (open && at < n) {
    const size_t next = c.prune ? std::min(at + kPrefixTerms, n) : n;
    dense_block_sums(DenseSum::SquaredDistance, c.query.data(), values, stride, 1, at, next, acc);
    at = next;
    open = !c.prune || euclidean_open(acc, lanes, limit);
  }
  if (!open) return;
  float scores[kDenseLanes];
  for (size_t l = 0; l < kDenseLanes; ++l) scores[l] = -acc[l];
  emit(c, block, scores, out);
}

// The Euclidean points of blocks [first, first + count), count at most 16 and first a multiple
// of 16, so that their centres form one transposed group. A block whose every point is provably
// farther than the threshold distance is passed over: with d the query's distance to the
// block's centre and r its radius, no point is nearer than d - r, and the computed sum of
// squared differences of a point falls short of its exact squared distance by no more than
// the rounding of n + 3 steps. Both d and the final bound are taken on the safe side of every
// rounding, so a block passed over holds no point the full scan would keep.
// Whether no point within `radius` of a centre whose computed sum of squared differences from
// the query is `centre_sum` can score at or above the threshold.
bool euclidean_far(const ScanContext& c, float centre_sum, double radius) {
  const size_t n = c.blocks.dimension;
  // An overflowed (or NaN) sum says too little about the exact distance to bound it.
  if (!std::isfinite(centre_sum)) return false;
  const double steps = static_cast<double>(n + 3) * 0x1p-23;  // twice (n + 3) roundings
  const double tiny = static_cast<double>(n + 1) * 0x1p-140;  // terms lost below normal floats
  const double limit = -static_cast<double>(c.threshold.score);
  const double low = (static_cast<double>(centre_sum) - tiny) / (1.0 + steps);
  const double gap = std::sqrt(std::max(low, 0.0)) * (1.0 - 0x1p-50) - radius;
  if (!(gap > 0)) return false;
  const double bound = gap * gap * (1.0 - steps - 0x1p-40) - tiny;
  return bound > limit;
}

// Appends to `open` the blocks of [first, first + count) that their own centres do not rule out;
// count at most 16 and first a multiple of 16, so that their centres form one transposed group.
// A block (or, before, a whole run of 16 blocks under its own centre) whose every point is
// provably farther than the threshold distance is passed over: with d the query's distance to the
// centre and r the radius, no point is nearer than d - r, and the computed sum of squared
// differences of a point falls short of its exact squared distance by no more than the rounding of n + 3 steps.
// Both d and the final bound are taken on the safe side of every rounding, so a block passed
// over holds no point the full scan would keep.
void euclidean_open_blocks(const ScanContext& c, uint64_t first, size_t count,
                           std::vector<uint64_t>& open) {
  const size_t n = c.blocks.dimension;
  const size_t stride = n * kDenseLanes;
  float centre_sums[kDenseLanes] = {};
  dense_block_sums(DenseSum::SquaredDistance, c.query.data(),
                   c.blocks.centres.data() + (first / kDenseLanes) * stride, stride, 1, 0, n,
                   centre_sums);
  for (size_t k = 0; k < count; ++k) {
    if (!euclidean_far(c, centre_sums[k], c.blocks.radii[first + k])) open.push_back(first + k);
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

// The runs of 16 blocks that a Euclidean scan cannot pass over whole: one sum per run, to the
// run's own centre, sixteen runs to a kernel call.
std::vector<uint64_t> euclidean_open_runs(const ScanContext& c) {
  const size_t n = c.blocks.dimension;
  const size_t stride = n * kDenseLanes;
  const uint64_t runs = (c.blocks.blocks + kDenseLanes - 1) / kDenseLanes;
  std::vector<uint64_t> open;
  for (uint64_t first = 0; first < runs; first += kDenseLanes) {
    float sums[kDenseLanes] = {};
    dense_block_sums(DenseSum::SquaredDistance, c.query.data(),
                     c.blocks.group_centres.data() + (first / kDenseLanes) * stride, stride, 1, 0,
                     n, sums);
    const uint64_t last = std::min(runs, first + kDenseLanes);
    for (uint64_t g = first; g < last; ++g) {
      if (!euclidean_far(c, sums[g - first], c.blocks.group_radii[g])) open.push_back(g);
    }
  }
  return open;
}

void scan_range(const ScanContext& c, uint64_t first, uint64_t last, std::vector<VectorHit>& out) {
  if (c.metric == DenseVectorMetric::Euclidean) {
    // Only unpruned scans come here: a pruned one scans the blocks the centres leave open.
    for (uint64_t b = first; b < last; ++b) scan_euclidean_block(c, b, out);
    return;
  }
  for (uint64_t g = first; g < last; g += kGroupBlocks) {
    scan_dot(c, g, static_cast<size_t>(std::min<uint64_t>(kGroupBlocks, last - g)), out);
  }
}

}  // namespace

const DenseHnswPointBlocks& load_dense_hnsw_point_blocks(const SegmentView& segment,
                                                         uint64_t dimension) {
  DenseHnswPointBlocks& b = segment.dense_hnsw_point_blocks;
  std::call_once(b.once, [&] {
    build_blocks(segment, dimension, b);
    b.built.store(true, std::memory_order_release);
  });
  return b;
}

std::vector<VectorHit> scan_segment_hnsw_points_above_threshold(const SegmentView& segment,
                                                                std::span<const float> query,
                                                                DenseVectorMetric metric,
                                                                const VectorHit& threshold,
                                                                tbb::task_arena* pool) {
  if (dense_fast_paths()) {
    // The first scan of the view builds the copy, on the pool when there is one.
    const DenseHnswPointBlocks* loaded = nullptr;
    // Once built, the copy is taken without entering the pool, which costs a wake-up.
    if (pool != nullptr && !segment.dense_hnsw_point_blocks.built.load(std::memory_order_acquire)) {
      pool->execute([&] { loaded = &load_dense_hnsw_point_blocks(segment, query.size()); });
    } else {
      loaded = &load_dense_hnsw_point_blocks(segment, query.size());
    }
    const DenseHnswPointBlocks& blocks = *loaded;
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
      const uint64_t block_count = blocks.blocks;
      if (metric == DenseVectorMetric::Euclidean && c.prune) {
        // The blocks left open are usually a few percent of the segment. Which they are is
        // known from the centres before any point is scored, so the work is sized first: it
        // runs on the calling thread unless there is enough of it to repay waking the pool, and
        // then in jobs no smaller than kOpenBlocksPerJob, so that a modest scan wakes only a
        // few workers rather than all of them.
        std::vector<uint64_t> open;
        for (const uint64_t run : euclidean_open_runs(c)) {
          const uint64_t first = run * kDenseLanes;
          euclidean_open_blocks(c, first,
                                static_cast<size_t>(std::min(block_count, first + kDenseLanes) - first),
                                open);
        }
        const bool parallel = pool != nullptr && open.size() > kInlineOpenBlocks;
        const uint64_t per_job = parallel ? kOpenBlocksPerJob : kInlineOpenBlocks;
        const uint64_t jobs = (open.size() + per_job - 1) / per_job;
        std::vector<std::vector<VectorHit>> found(jobs);
        const auto scan_job = [&](uint64_t j) {
          const uint64_t last = std::min<uint64_t>(open.size(), (j + 1) * per_job);
          for (uint64_t b = j * per_job; b < last; ++b) scan_euclidean_block(c, open[b], found[j]);
        };
        // In rounds, so that a caller can be stopped between them: pool tasks never are.
        for (uint64_t first = 0; first < jobs; first += kChunksPerRound) {
          const uint64_t last = std::min(jobs, first + kChunksPerRound);
          if (parallel && last - first >= 2) {
            // One task per job: a finer split would only wake more workers.
            pool->execute([&] {
              tbb::parallel_for(tbb::blocked_range<uint64_t>(first, last, 1),
                                [&](const tbb::blocked_range<uint64_t>& r) {
                                  for (uint64_t j = r.begin(); j != r.end(); ++j) scan_job(j);
                                },
                                tbb::simple_partitioner());
            });
          } else {
            for (uint64_t j = first; j < last; ++j) scan_job(j);
          }
          check_interrupt_now();
        }
        std::vector<VectorHit> out;
        for (const std::vector<VectorHit>& part : found) out.insert(out.end(), part.begin(), part.end());
        return out;
      }
      const uint64_t chunks = (block_count + kChunkBlocks - 1) / kChunkBlocks;
      std::vector<std::vector<VectorHit>> found(chunks);
      const auto scan_chunk = [&](uint64_t k) {
        scan_range(c, k * kChunkBlocks, std::min(block_count, (k + 1) * kChunkBlocks), found[k]);
      };
      // In rounds, so that a caller can be stopped between them: pool tasks never are.
      for (uint64_t first = 0; first < chunks; first += kChunksPerRound) {
        const uint64_t last = std::min(chunks, first + kChunksPerRound);
        if (pool != nullptr && last - first >= 2) {
          pool->execute([&] {
            tbb::parallel_for(first, last, [&](uint64_t k) { scan_chunk(k); });
          });
        } else {
          for (uint64_t k = first; k < last; ++k) scan_chunk(k);
        }
        check_interrupt_now();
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
