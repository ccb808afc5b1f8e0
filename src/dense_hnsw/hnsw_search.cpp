#include "dense_hnsw/hnsw_search.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "core/dense_kernels.h"
#include "core/dense_math.h"
#include "core/engine_error.h"
#include "dense_hnsw/hnsw_beam_pool.h"
#include "dense_hnsw/hnsw_order.h"
#include "dense_hnsw/hnsw_prefetch.h"
#include "segment/dense_vector_slice.h"
#include "segment/vector_components.h"
#include "core/bounds.h"
#include "util/large_block_alloc.h"

namespace quarvelle {

namespace {

[[noreturn]] void corrupt(std::string message) {
  throw EngineError::corrupt_record(std::move(message));
}

struct Scored {
  uint32_t index;
  float distance;
};

uint64_t word_of(Scored s) { return hnsw_order_word(s.distance, s.index); }
Scored scored_of(uint64_t word) { return {hnsw_word_index(word), hnsw_word_distance(word)}; }

float score_of(DenseVectorMetric metric, float distance) {
  return metric == DenseVectorMetric::Cosine ? 1.0f - distance : -distance;
}

float query_norm_of(std::span<const float> query) {
  float sum = -0.0f;
  for (const float v : query) sum += v * v;
  return std::sqrt(sum);
}

// The visited set of a level-0 search: one bit per point, in words the thread keeps.
class VisitedBits {
 public:
  VisitedBits(std::vector<uint64_t>& words, uint64_t points) : words_(words) {
    words_.assign((points + 63) / 64, 0);
  }
  // Marks the point; false when it already was.
  bool mark(uint32_t i) {
    uint64_t& w = words_[i >> 6];
    const uint64_t bit = uint64_t{1} << (i & 63);
    if (w & bit) return false;
    w |= bit;
    return true;
  }
  bool seen(uint32_t i) const { return (words_[i >> 6] >> (i & 63)) & 1; }

 private:
  std::vector<uint64_t>& words_;
};

// A result as the answer orders it.
struct WalkFound {
  uint64_t node_id;
  float distance;
};

// The buffers of one search, kept by its thread from search to search so that a search
// allocates nothing but its answer once they have grown to the widths it asks for.
struct WalkScratch {
  std::vector<uint64_t> visited;
  std::vector<uint64_t> candidates;
  std::vector<uint64_t> results;
  std::vector<uint32_t> pending;
  std::vector<float> pending_distances;
  HnswBeamPool pool;
  std::vector<WalkFound> found;
  bool busy = false;
};

// The thread's scratch, or a fresh one when a search on this thread is already using it.
class ScratchLease {
 public:
  ScratchLease() {
    thread_local WalkScratch kept;
    if (kept.busy) {
      own_ = std::make_unique<WalkScratch>();
      scratch_ = own_.get();
    } else {
      scratch_ = &kept;
    }
    scratch_->busy = true;
  }
  ~ScratchLease() { scratch_->busy = false; }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  WalkScratch& operator*() const { return *scratch_; }

 private:
  std::unique_ptr<WalkScratch> own_;
  WalkScratch* scratch_;
};

class GraphSearch {
 public:
  GraphSearch(const SegmentView& view, const DenseHnswPointCache& points,
              std::span<const float> query, uint64_t width, WalkScratch& scratch)
      : cache_(points.records),
        // The shortcuts are fast paths: off, every step reads the records as it always did.
        level0_at_(dense_fast_paths() ? std::span<const uint32_t>(points.level0_at)
                                      : std::span<const uint32_t>()),
        level0_lists_(dense_fast_paths() && points.level0_stride != 0 ? points.level0_lists.data()
                                                                      : nullptr),
        level0_counts_(points.level0_counts.data()),
        level0_stride_(points.level0_stride),
        packed_base_(points.vectors_packed && dense_fast_paths()
                         ? component_bytes(view.node_dense_vector_blob).data() + points.vector_base
                         : nullptr),
        graph_(component_bytes(view.dense_hnsw_graph)),
        blob_(component_bytes(view.node_dense_vector_blob)),
        dimension_(view.dense_hnsw_header->dimension),
        metric_(view.dense_hnsw_header->metric),
        query_(query),
        width_(width),
        visited_(scratch.visited, points.records.size()),
        candidates_(scratch.candidates),
        results_(scratch.results),
        pending_(scratch.pending),
        pending_distances_(scratch.pending_distances),
        pool_(scratch.pool),
        found_(scratch.found) {
    if (metric_ == DenseVectorMetric::Cosine) query_norm_ = query_norm_of(query);
    candidates_.clear();
    results_.clear();
    candidates_.reserve(width + 1);
    results_.reserve(width + 1);
  }

  float distance(uint32_t i) const {
    if (packed_base_ != nullptr && i < cache_.size()) {
      return hnsw_row_distance(row(i), dimension_, metric_, query_, query_norm_);
    }
    return hnsw_query_distance(cache_, i, blob_, dimension_, metric_, query_, query_norm_);
  }

  // The vector of point i, which is in range, when the vectors are packed.
  const float* row(uint32_t i) const {
    return reinterpret_cast<const float*>(packed_base_ + uint64_t{i} * dimension_ * sizeof(float));
  }

  // The distances of the points `ids`, in order, as distance() gives them. With the fast
  // paths sixteen at a time through the lane kernels: one point per lane, each sum still in
  // element order, so not a bit of any value changes.
  void distances(std::span<const uint32_t> ids, float* out) const {
    if (!dense_fast_paths()) {
      for (size_t k = 0; k < ids.size(); ++k) out[k] = distance(ids[k]);
      return;
    }
    const size_t n = std::min<size_t>(query_.size(), dimension_);
    const DenseSum kind =
        metric_ == DenseVectorMetric::Euclidean ? DenseSum::SquaredDistance : DenseSum::Dot;
    for (size_t k = 0; k < ids.size(); k += kDenseLanes) {
      const size_t count = std::min(kDenseLanes, ids.size() - k);
      const float* rows[kDenseLanes];
      for (size_t l = 0; l < count; ++l) {
        if (ids[k + l] >= cache_.size()) {
          corrupt(fmt::format("dense HNSW point index {} out of range for cache length {}",
                              ids[k + l], cache_.size()));
        }
        rows[l] = packed_base_ != nullptr
                      ? row(ids[k + l])
                      : dense_vector_slice(blob_, cache_[ids[k + l]].vector_offset, dimension_).data();
      }
      float sums[kDenseLanes];
      float squares[kDenseLanes];
      const bool cosine = metric_ == DenseVectorMetric::Cosine;
      dense_row_sums(kind, query_.data(), rows, count, n, sums, cosine ? squares : nullptr);
      for (size_t l = 0; l < count; ++l) {
        switch (metric_) {
          case DenseVectorMetric::Euclidean: out[k + l] = sums[l]; break;
          case DenseVectorMetric::DotProduct: out[k + l] = -sums[l]; break;
          case DenseVectorMetric::Cosine: {
            // The norm's sum starts from -0.0 in the scalar path; after one term that is the
            // same sum, and with no terms both give a zero product and distance 1.
            const float p = query_norm_ * std::sqrt(squares[l]);
            out[k + l] = p == 0.0f ? 1.0f : 1.0f - sums[l] / p;
            break;
          }
        }
      }
    }
  }

  // The vector of point i is read soon: its cache lines are asked for now, so that the loads of
  // a whole neighbour list overlap.
  void prefetch_vector(uint32_t i) const {
    const uint64_t bytes_per_row = uint64_t{dimension_} * sizeof(float);
    if (packed_base_ != nullptr) {
      const unsigned char* p = packed_base_ + uint64_t{i} * bytes_per_row;
      for (uint64_t o = 0; o < bytes_per_row; o += 64) hnsw_prefetch(p + o);
      return;
    }
    const uint64_t at = cache_[i].vector_offset;
    const uint64_t bytes = uint64_t{dimension_} * sizeof(float);
    if (at > blob_.size() || blob_.size() - at < bytes) return;  // the read reports it
    const unsigned char* p = blob_.data() + at;
    for (uint64_t o = 0; o < bytes; o += 64) hnsw_prefetch(p + o);
  }

  std::optional<HnswNeighborRange> neighbours(uint32_t p, uint16_t level) const {
    if (level == 0 && p < level0_at_.size() &&
        level0_at_[p] != DenseHnswPointCache::kLevel0Unchecked) {
      uint16_t count;
      std::memcpy(&count, graph_.data() + level0_at_[p], 2);
      return HnswNeighborRange{uint64_t{level0_at_[p]} + 4, count};
    }
    return read_hnsw_neighbor_range(cache_[p].graph_offset, cache_[p].level, graph_, level);
  }

  // Asks for the start of point p's level-0 list, for a walk step that will likely read it.
  void prefetch_level0(uint32_t p) const {
    if (p < level0_at_.size() && level0_at_[p] != DenseHnswPointCache::kLevel0Unchecked) {
      hnsw_prefetch(graph_.data() + level0_at_[p]);
    }
  }

  // Neighbour j of a range; the unfiltered walk names an id beyond the points this way.
  uint32_t neighbour(const HnswNeighborRange& r, uint32_t j) const {
    const uint32_t n = read_hnsw_neighbor(graph_, r, j);
    if (n >= cache_.size()) {
      corrupt(fmt::format("dense HNSW neighbor {} out of range for {} points", n, cache_.size()));
    }
    return n;
  }

  // The filtered walk names it as the point index it is about to visit: before the visited set
  // is touched, so a damaged list never reaches outside it.
  uint32_t filtered_neighbour(const HnswNeighborRange& r, uint32_t j) const {
    const uint32_t n = read_hnsw_neighbor(graph_, r, j);
    if (n >= cache_.size()) {
      corrupt(fmt::format("dense HNSW point index {} out of range for cache length {}", n,
                          cache_.size()));
    }
    return n;
  }

  // The greedy walk from the entry point down to level 1; returns the point it ends on.
  Scored descend(uint32_t entry, uint16_t top) {
    Scored e{entry, distance(entry)};
    for (uint32_t lc = top; lc >= 1; --lc) {
      bool improved = true;
      while (improved) {
        improved = false;
        const std::optional<HnswNeighborRange> r = neighbours(e.index, static_cast<uint16_t>(lc));
        if (!r) break;
        // The ids up to the first one out of range, their distances in one batch (a vector that
        // cannot be read fails there, as it would one at a time), then that id's error; the
        // walk then takes them in list order, as one distance at a time would.
        pending_.clear();
        std::optional<uint32_t> bad;
        for (uint32_t j = 0; j < r->count; ++j) {
          const uint32_t n = read_hnsw_neighbor(graph_, *r, j);
          if (n >= cache_.size()) {
            bad = j;
            break;
          }
          pending_.push_back(n);
        }
        pending_distances_.resize(pending_.size());
        distances(pending_, pending_distances_.data());
        if (bad) neighbour(*r, *bad);
        for (size_t k = 0; k < pending_.size(); ++k) {
          if (e.distance > pending_distances_[k]) {
            e = {pending_[k], pending_distances_[k]};
            improved = true;
          }
        }
      }
    }
    return e;
  }

  void push_candidate(Scored s) {
    candidates_.push_back(word_of(s));
    std::push_heap(candidates_.begin(), candidates_.end(), std::greater<>());
  }
  Scored pop_candidate() {
    std::pop_heap(candidates_.begin(), candidates_.end(), std::greater<>());
    const Scored c = scored_of(candidates_.back());
    candidates_.pop_back();
    return c;
  }
  // The distance of the farthest result; there is one.
  float farthest() const { return hnsw_word_distance(results_.front()); }
  // Into both heaps when the results are not full or it is nearer than the farthest result.
  void offer(Scored s) {
    if (results_.size() < width_ || s.distance < farthest()) {
      push_candidate(s);
      results_.push_back(word_of(s));
      std::push_heap(results_.begin(), results_.end());
      if (results_.size() > width_) {
        std::pop_heap(results_.begin(), results_.end());
        results_.pop_back();
      }
    }
  }

  // The beam over the laid-out level-0 lists, step for step the walk of beam() below: the same
  // lists, so the same marks, distances and results, with the two heaps as one sorted pool
  // (hnsw_beam_pool.h). The next candidates in the pool are the likeliest next steps: their
  // lists are asked for a step early, and the vectors of the first's members not yet scored
  // (the lists' ids were checked against the points when copied).
  void beam_over_lists(Scored e) {
    pooled_ = true;
    visited_.mark(e.index);
    pool_.start(width_, word_of(e));
    uint64_t word;
    while (pool_.pop(word)) {
      const Scored c = scored_of(word);
      if (c.distance > pool_.farthest()) break;
      bool first = true;
      pool_.peek(3, [&](uint32_t p) {
        prefetch_list(p);
        if (!first) return;
        first = false;
        const uint32_t* next = level0_lists_ + size_t{p} * level0_stride_;
        for (uint32_t j = 0; j < level0_counts_[p]; ++j) {
          if (!visited_.seen(next[j])) prefetch_vector(next[j]);
        }
      });
      const uint32_t* list = level0_lists_ + size_t{c.index} * level0_stride_;
      score_unvisited(level0_counts_[c.index], [list](uint32_t j) { return list[j]; },
                      [this](Scored s) { pool_.offer(s.distance, s.index); });
    }
  }

  // Scores and offers those of a list's `count` ids not visited yet, `id(j)` reading the j-th.
  template <typename Id, typename Offer>
  void score_unvisited(uint32_t count, Id&& id, Offer&& take) {
    pending_.clear();
    for (uint32_t j = 0; j < count; ++j) {
      const uint32_t n = id(j);
      if (visited_.mark(n)) {
        pending_.push_back(n);
        prefetch_vector(n);
      }
    }
    pending_distances_.resize(pending_.size());
    distances(pending_, pending_distances_.data());
    for (size_t k = 0; k < pending_.size(); ++k) take(Scored{pending_[k], pending_distances_[k]});
  }

  void prefetch_list(uint32_t p) const {
    const uint32_t* list = level0_lists_ + size_t{p} * level0_stride_;
    for (size_t o = 0; o < level0_stride_; o += 16) hnsw_prefetch(list + o);
  }

  void beam(Scored e) {
    if (level0_lists_ != nullptr) {
      beam_over_lists(e);
      return;
    }
    visited_.mark(e.index);
    push_candidate(e);
    results_.push_back(word_of(e));
    while (!candidates_.empty()) {
      const Scored c = pop_candidate();
      if (results_.empty() || c.distance > farthest()) break;
      // The next step most likely expands the heap's new top: its list is asked for now, so
      // that the load overlaps this step's distances.
      if (!candidates_.empty()) prefetch_level0(hnsw_word_index(candidates_.front()));
      const std::optional<HnswNeighborRange> r = neighbours(c.index, 0);
      if (!r) continue;
      // read_hnsw_neighbor_range has checked that the whole list lies inside the graph, so its
      // ids are read in place; only their range is left to check.
      const unsigned char* list = graph_.data() + r->start;
      score_unvisited(r->count, [&](uint32_t j) {
        uint32_t n;
        std::memcpy(&n, list + 4 * size_t{j}, 4);
        if (n >= cache_.size()) {
          corrupt(fmt::format("dense HNSW neighbor {} out of range for {} points", n,
                              cache_.size()));
        }
        return n;
      }, [this](Scored s) { offer(s); });
    }
  }

  void filtered_beam(Scored e, HnswAllowedNodes allowed) {
    visited_.mark(e.index);
    push_candidate(e);
    if (allowed(cache_[e.index].node_id)) results_.push_back(word_of(e));
    while (!candidates_.empty()) {
      const Scored c = pop_candidate();
      if (results_.size() >= width_ && c.distance > farthest()) break;
      const std::optional<HnswNeighborRange> r = neighbours(c.index, 0);
      if (!r) continue;
      for (uint32_t j = 0; j < r->count; ++j) {
        const uint32_t n = filtered_neighbour(*r, j);
        if (!visited_.mark(n)) continue;
        const Scored s{n, distance(n)};
        if (allowed(cache_[n].node_id)) {
          offer(s);
          continue;
        }
        // A disallowed point may be the only way to allowed ones: it is walked later, and its
        // own neighbours are looked at at once.
        push_candidate(s);
        const std::optional<HnswNeighborRange> rn = neighbours(n, 0);
        if (!rn) continue;
        for (uint32_t k = 0; k < rn->count; ++k) {
          const uint32_t x = filtered_neighbour(*rn, k);
          if (!visited_.mark(x)) continue;
          const Scored sx{x, distance(x)};
          if (allowed(cache_[x].node_id)) {
            offer(sx);
          } else {
            push_candidate(sx);
          }
        }
      }
    }
  }

  std::vector<HnswHit> hits(uint64_t limit) {
    std::span<const uint64_t> kept =
        pooled_ ? pool_.results() : std::span<const uint64_t>(results_);
    if (pooled_ && kept.size() > limit && limit != 0) {
      // The pool is ascending by distance, so the answer lies in the entries up to the last one
      // as far as the limit-th: the ones beyond are farther than every hit. Only their records
      // are read (each a likely miss), not the whole beam's.
      const uint32_t last = hnsw_word_key(kept[limit - 1]);
      size_t end = limit;
      while (end < kept.size() && hnsw_word_key(kept[end]) == last) ++end;
      kept = kept.first(end);
    }
    for (const uint64_t word : kept) hnsw_prefetch(&cache_[hnsw_word_index(word)]);
    std::vector<WalkFound>& found = found_;
    found.clear();
    for (const uint64_t word : kept) {
      const Scored s = scored_of(word);
      found.push_back({cache_[s.index].node_id, s.distance});
    }
    // The order is total (node ids are distinct), so the first `limit` need no more sorting.
    const size_t first = std::min<size_t>(found.size(), limit);
    std::partial_sort(found.begin(), found.begin() + static_cast<ptrdiff_t>(first), found.end(),
                      [](const WalkFound& a, const WalkFound& b) {
      const int32_t ka = total_order_key(a.distance);
      const int32_t kb = total_order_key(b.distance);
      return ka < kb || (ka == kb && a.node_id < b.node_id);
    });
    if (found.size() > limit) found.resize(limit);
    std::vector<HnswHit> out;
    out.reserve(found.size());
    for (const WalkFound& f : found) out.push_back({f.node_id, score_of(metric_, f.distance)});
    return out;
  }

 private:
  std::span<const HnswPointRecord> cache_;
  std::span<const uint32_t> level0_at_;
  const uint32_t* level0_lists_;  // null unless the level-0 lists are laid out for the walk
  const uint16_t* level0_counts_;
  size_t level0_stride_;
  const unsigned char* packed_base_;  // null unless the vectors are packed
  ByteSpan graph_;
  ByteSpan blob_;
  uint32_t dimension_;
  DenseVectorMetric metric_;
  std::span<const float> query_;
  float query_norm_ = 0.0f;
  uint64_t width_;
  VisitedBits visited_;
  // Order words (hnsw_order.h): a min-heap, the nearest on top, and a max-heap, the farthest.
  std::vector<uint64_t>& candidates_;
  std::vector<uint64_t>& results_;
  std::vector<uint32_t>& pending_;
  std::vector<float>& pending_distances_;
  HnswBeamPool& pool_;  // the walk over the laid-out lists keeps its results here
  bool pooled_ = false;
  std::vector<WalkFound>& found_;
};

// The copy of the level-0 lists that the walk reads (DenseHnswPointCache::level0_lists), from the
// checked offsets; nothing when a list is unchecked, too long for the stride, or names an id
// beyond the points, so that the walk meets every such fault in the payload where it always did.
void lay_out_level0_lists(ByteSpan graph, DenseHnswPointCache& cache) {
  constexpr size_t kLineIds = 64 / sizeof(uint32_t);
  // Lists longer than m 32 gives are rare enough not to be worth a copy.
  constexpr size_t kMaxStride = 4 * kLineIds;
  const std::vector<uint32_t>& at = cache.level0_at;
  const size_t n = at.size();
  if (n == 0) return;
  size_t longest = 0;
  for (const uint32_t o : at) {
    if (o == DenseHnswPointCache::kLevel0Unchecked) return;
    uint16_t count;
    std::memcpy(&count, graph.data() + o, 2);
    longest = std::max<size_t>(longest, count);
  }
  const size_t stride = std::max<size_t>(1, (longest + kLineIds - 1) / kLineIds) * kLineIds;
  if (stride > kMaxStride) return;
  std::vector<uint32_t, LargeBlockAllocator<uint32_t>> lists(n * stride);
  std::vector<uint16_t> counts(n);
  for (size_t i = 0; i < n; ++i) {
    std::memcpy(&counts[i], graph.data() + at[i], 2);
    uint32_t* slot = lists.data() + i * stride;
    std::memcpy(slot, graph.data() + at[i] + 4, 4 * size_t{counts[i]});
    for (size_t j = 0; j < counts[i]; ++j) {
      if (slot[j] >= n) return;
    }
  }
  cache.level0_lists = std::move(lists);
  cache.level0_counts = std::move(counts);
  cache.level0_stride = static_cast<uint32_t>(stride);
}

// The cache's arrays for the walk, from records that were all read.
void derive_walk_arrays(const SegmentView& view, DenseHnswPointCache& cache) {
  const std::vector<HnswPointRecord>& records = cache.records;
  const ByteSpan graph = component_bytes(view.dense_hnsw_graph);
  if (graph.size() < DenseHnswPointCache::kLevel0Unchecked) {
    // The checks read_hnsw_neighbor_range makes of a level-0 list, made once.
    cache.level0_at.assign(records.size(), DenseHnswPointCache::kLevel0Unchecked);
    for (size_t i = 0; i < records.size(); ++i) {
      const uint64_t o = records[i].graph_offset;
      if (graph.size() < 4 || o > graph.size() - 4) continue;
      uint16_t count;
      std::memcpy(&count, graph.data() + o, 2);
      if (4 * uint64_t{count} <= graph.size() - 4 - o) cache.level0_at[i] = static_cast<uint32_t>(o);
    }
  }
  lay_out_level0_lists(graph, cache);
  if (records.empty() || !view.dense_hnsw_header) return;
  const ByteSpan blob = component_bytes(view.node_dense_vector_blob);
  const uint64_t stride = uint64_t{view.dense_hnsw_header->dimension} * sizeof(float);
  const uint64_t base = records.front().vector_offset;
  // The last vector's end, base + n * stride, must not pass the blob: checked by division so
  // that nothing overflows.
  if (base > blob.size()) return;
  if (stride != 0 && records.size() > (blob.size() - base) / stride) return;
  if (reinterpret_cast<uintptr_t>(blob.data() + base) % alignof(float) != 0) return;
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].vector_offset != base + i * stride) return;
  }
  cache.vector_base = base;
  cache.vectors_packed = true;
}

// Every (allowed) point scored directly, best first, at most `limit`.
std::vector<HnswHit> score_every_point(const SegmentView& view,
                                       std::span<const HnswPointRecord> cache,
                                       std::span<const float> query, uint64_t limit,
                                       const HnswAllowedNodes* allowed) {
  const DenseVectorMetric metric = view.dense_hnsw_header->metric;
  const ByteSpan blob = component_bytes(view.node_dense_vector_blob);
  const float qnorm = metric == DenseVectorMetric::Cosine ? query_norm_of(query) : 0.0f;
  std::vector<HnswHit> out;
  out.reserve(cache.size());
  for (const HnswPointRecord& r : cache) {
    if (allowed != nullptr && !(*allowed)(r.node_id)) continue;
    const std::span<const float> v = dense_vector_slice(blob, r.vector_offset, query.size());
    float score = 0.0f;
    switch (metric) {
      case DenseVectorMetric::Cosine: {
        float dot = 0.0f;
        float sq = 0.0f;
        for (size_t i = 0; i < v.size(); ++i) {
          dot += query[i] * v[i];
          sq += v[i] * v[i];
        }
        const float p = std::sqrt(sq) * qnorm;
        score = p == 0.0f ? 0.0f : 1.0f - (1.0f - dot / p);
        break;
      }
      case DenseVectorMetric::Euclidean: {
        float sum = 0.0f;
        for (size_t i = 0; i < v.size(); ++i) {
          const float d = query[i] - v[i];
          sum += d * d;
        }
        score = -sum;
        break;
      }
      case DenseVectorMetric::DotProduct: {
        float dot = 0.0f;
        for (size_t i = 0; i < v.size(); ++i) dot += query[i] * v[i];
        score = dot;
        break;
      }
    }
    out.push_back({r.node_id, score});
  }
  std::sort(out.begin(), out.end(), [](const HnswHit& a, const HnswHit& b) {
    const int32_t ka = total_order_key(a.score);
    const int32_t kb = total_order_key(b.score);
    return ka > kb || (ka == kb && a.node_id < b.node_id);
  });
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::vector<HnswHit> search_graph(const SegmentView& view, const DenseHnswPointCache& cache,
                                  std::span<const float> query, uint64_t ef, uint64_t limit,
                                  const HnswAllowedNodes* allowed) {
  const DenseHnswHeader& header = *view.dense_hnsw_header;
  const uint64_t n = header.point_count;
  if (n == 0) return {};
  if (cache.records.size() != n) {
    corrupt(fmt::format("dense HNSW point cache length {} does not match header count {}",
                        cache.records.size(), n));
  }
  const uint64_t result_limit = std::min(n, limit);
  const uint64_t g = std::max(ef, result_limit);
  if (g >= n) return score_every_point(view, cache.records, query, result_limit, allowed);
  const uint64_t width = g;  // below n here

  ScratchLease scratch;
  GraphSearch search(view, cache, query, width, *scratch);
  const uint32_t entry = header.entry_point;
  if (entry >= cache.records.size()) {
    corrupt(fmt::format("dense HNSW point index {} out of range for cache length {}", entry,
                        cache.records.size()));
  }
  const Scored start = search.descend(entry, header.max_level);
  if (allowed == nullptr) {
    search.beam(start);
  } else {
    search.filtered_beam(start, *allowed);
  }
  return search.hits(result_limit);
}

std::vector<HnswHit> run_search(const SegmentView& view, std::span<const float> query,
                                uint64_t ef, uint64_t limit, const HnswAllowedNodes* allowed) {
  if (!view.dense_hnsw_available.load(std::memory_order_acquire) || !view.dense_hnsw_header) {
    return {};
  }
  const DenseHnswPointCache& cache = load_dense_hnsw_point_cache(view);
  if (cache.failure) {
    if (disable_segment_hnsw(view, *cache.failure)) {
      report_unusable_component(view.components, view.dir,
                                ComponentKey::of(ComponentKind::DenseHnswGraph), *cache.failure);
    }
    corrupt(*cache.failure);
  }
  try {
    return search_graph(view, cache, query, ef, limit, allowed);
  } catch (const EngineError& e) {
    // The graph is derived data: once found damaged it is not walked again in this view.
    if (disable_segment_hnsw(view, e.display())) {
      report_unusable_component(view.components, view.dir,
                                ComponentKey::of(ComponentKind::DenseHnswGraph), e.display());
    }
    throw;
  }
}

}  // namespace

std::vector<HnswHit> search_segment_hnsw(const SegmentView& view, std::span<const float> query,
                                         uint64_t ef, uint64_t limit) {
  return run_search(view, query, ef, limit, nullptr);
}

std::vector<HnswHit> search_segment_hnsw_filtered(const SegmentView& view,
                                                  std::span<const float> query, uint64_t ef,
                                                  uint64_t limit, HnswAllowedNodes allowed) {
  return run_search(view, query, ef, limit, &allowed);
}

const DenseHnswPointCache& load_dense_hnsw_point_cache(const SegmentView& view) {
  DenseHnswPointCache& cache = view.dense_hnsw_point_cache;
  std::call_once(cache.once, [&] {
    const ByteSpan meta = component_bytes(view.dense_hnsw_metadata);
    const uint64_t n = view.dense_hnsw_header ? view.dense_hnsw_header->point_count : 0;
    // The open checked only the headers and lengths: a point record or neighbour list with a
    // damaged body would steer the search wrong without failing any bounds check.
    for (const auto& [kind, payload] :
         {std::pair{ComponentKind::DenseHnswMetadata, meta},
          std::pair{ComponentKind::DenseHnswGraph, component_bytes(view.dense_hnsw_graph)}}) {
      if (auto mismatch =
              component_content_failure(view.components, ComponentKey::of(kind), payload)) {
        cache.failure = EngineError::corrupt_record(std::move(*mismatch)).display();
        return;
      }
    }
    try {
      // The stored count is trusted no further than the payload can hold records.
      const uint64_t room = meta.size() < kDenseHnswMetaHeaderSize
                                ? 0
                                : (meta.size() - kDenseHnswMetaHeaderSize) / kDenseHnswPointRecordSize;
      cache.records.reserve(std::min(n, room));
      for (uint64_t i = 0; i < n; ++i) {
        const uint64_t at = kDenseHnswMetaHeaderSize + kDenseHnswPointRecordSize * i;
        HnswPointRecord r;
        r.node_id = read_u64_at(meta, at);
        r.vector_offset = read_u64_at(meta, at + 8);
        r.graph_offset = read_u64_at(meta, at + 16);
        r.level = read_u16_at(meta, at + 24);
        cache.records.push_back(r);
      }
    } catch (const EngineError& e) {
      cache.records.clear();
      cache.records.shrink_to_fit();
      cache.failure = e.display();
      return;
    }
    derive_walk_arrays(view, cache);
  });
  return cache;
}

std::optional<HnswNeighborRange> read_hnsw_neighbor_range(uint64_t graph_offset, uint16_t level,
                                                          ByteSpan graph, uint16_t wanted) {
  if (wanted > level) return std::nullopt;
  const uint64_t len = graph.size();
  uint64_t o = graph_offset;
  for (uint32_t i = 0;; ++i) {
    if (o > kMaxU64 - 2) corrupt("dense HNSW u16 offset overflow");
    if (o + 2 > len) corrupt(fmt::format("u16 read at offset {} exceeds data length {}", o, len));
    if (o > kMaxU64 - 4) corrupt("dense HNSW neighbor header overflow");
    uint16_t count;
    std::memcpy(&count, graph.data() + o, 2);
    const uint64_t start = o + 4;
    const uint64_t bytes = 4 * uint64_t{count};
    if (start > kMaxU64 - bytes) corrupt("dense HNSW neighbor range overflow");
    const uint64_t end = start + bytes;
    if (end > len) {
      corrupt(fmt::format("dense HNSW neighbor range [{}, {}) exceeds graph length {}", start, end,
                          len));
    }
    if (i == wanted) return HnswNeighborRange{start, count};
    o = end;
  }
}

uint32_t read_hnsw_neighbor(ByteSpan graph, const HnswNeighborRange& range, uint32_t j) {
  const uint64_t step = 4 * uint64_t{j};
  if (range.start > kMaxU64 - step) corrupt("dense HNSW u32 offset overflow");
  const uint64_t at = range.start + step;
  if (at > kMaxU64 - 4) corrupt("dense HNSW u32 offset overflow");
  if (at + 4 > graph.size()) {
    corrupt(fmt::format("u32 read at offset {} exceeds data length {}", at, graph.size()));
  }
  uint32_t id;
  std::memcpy(&id, graph.data() + at, 4);
  return id;
}

float hnsw_query_distance(std::span<const HnswPointRecord> cache, uint64_t index,
                          ByteSpan dense_blob, uint32_t dimension, DenseVectorMetric metric,
                          std::span<const float> query, float query_norm) {
  if (index >= cache.size()) {
    corrupt(fmt::format("dense HNSW point index {} out of range for cache length {}", index,
                        cache.size()));
  }
  const std::span<const float> v = dense_vector_slice(dense_blob, cache[index].vector_offset, dimension);
  return hnsw_row_distance(v.data(), dimension, metric, query, query_norm);
}

float hnsw_row_distance(const float* row, uint32_t dimension, DenseVectorMetric metric,
                        std::span<const float> query, float query_norm) {
  const std::span<const float> v(row, dimension);
  const size_t n = std::min(query.size(), v.size());
  switch (metric) {
    case DenseVectorMetric::Euclidean: return dense_squared_distance(query.data(), v.data(), n);
    case DenseVectorMetric::DotProduct: return -dense_dot(query.data(), v.data(), n);
    case DenseVectorMetric::Cosine: break;
  }
  float dot = 0.0f;
  float sq = -0.0f;
  for (size_t i = 0; i < n; ++i) {
    dot += query[i] * v[i];
    sq += v[i] * v[i];
  }
  const float p = query_norm * std::sqrt(sq);
  if (p == 0.0f) return 1.0f;
  return 1.0f - dot / p;
}

bool disable_segment_hnsw(const SegmentView& view, const std::string& reason) {
  const bool was = view.dense_hnsw_available.exchange(false, std::memory_order_acq_rel);
  refresh_component_status(view.components, ComponentKey::of(ComponentKind::DenseHnswMetadata),
                           ComponentKey::of(ComponentKind::DenseHnswGraph), reason);
  return was;
}

}  // namespace quarvelle
