#include "dense_hnsw/hnsw_build.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include <fmt/format.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include "core/dense_kernels.h"
#include "core/dense_math.h"
#include "core/engine_error.h"
#include "dense_hnsw/hnsw_beam_pool.h"
#include "dense_hnsw/hnsw_order.h"
#include "dense_hnsw/hnsw_prefetch.h"
#include "dense_hnsw/hnsw_visit_set.h"
#include "util/large_block_alloc.h"

namespace quarvelle {

namespace {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;
constexpr uint8_t kMaxLevel = 32;

// A batch holds at most 1/kBatchDivisor of the points already in the graph, and never more
// than kMaxBatch: points of one batch do not see each other, so a batch must stay a small part
// of the graph for the links to be as good as those of a one-by-one build.
constexpr size_t kBatchDivisor = 32;
constexpr size_t kMaxBatch = 1024;
// The insertions a thread runs in turns (see walk_step).
constexpr size_t kWalksPerThread = 2;
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
static_assert(kMaxBatch <= 1024 && kMaxLevel < 64, "a back-link key holds a batch place in 10 bits");

uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

float vector_norm(const float* v, uint32_t n) {
  float sum = -0.0f;
  for (uint32_t i = 0; i < n; ++i) sum += v[i] * v[i];
  return std::sqrt(sum);
}

size_t list_limit(uint16_t m, uint32_t level) {
  const size_t limit = level == 0 ? std::min<size_t>(size_t{m} * 2, 65535) : m;
  return std::max<size_t>(limit, 1);
}

// A function object rather than a function, so that the sorts inline the comparison.
constexpr auto candidate_before = [](const HnswCandidate& a, const HnswCandidate& b) {
  return hnsw_closer(a.distance, a.index, b.distance, b.index);
};

using LevelLists = std::vector<std::vector<std::vector<uint32_t>>>;

// The large-block allocator for arrays whose elements are written before they are read: sized
// without a value, they are left as mapped instead of zeroed. Zeroing tens of megabytes on the
// thread that starts the build is that many page faults taken one after another, while the
// threads of the build then take them side by side as they write the elements first.
template <typename T>
struct UntouchedAllocator : LargeBlockAllocator<T> {
  template <typename U>
  struct rebind {
    using other = UntouchedAllocator<U>;
  };
  UntouchedAllocator() = default;
  template <typename U>
  UntouchedAllocator(const UntouchedAllocator<U>&) {}  // NOLINT: rebinding converts implicitly
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <typename U>
  bool operator==(const UntouchedAllocator<U>&) const {
    return true;
  }
};

// A list's picks when they are not known: the heuristic did not run over it as it stands.
constexpr uint32_t kPicksUnknown = std::numeric_limits<uint32_t>::max();

// The vectors of all points side by side in point order, all of one length, when they are: a
// point's vector is then an address computed from its index, with no record to load first.
struct PackedVectors {
  const float* base = nullptr;  // null when the vectors are not so laid out
  size_t len = 0;

  const float* row(uint32_t p) const { return base + size_t{p} * len; }
};

PackedVectors packed_vectors(std::span<const HnswWorkPoint> points) {
  const PackedVectors packed{points.front().values, points.front().len};
  for (size_t i = 0; i < points.size(); ++i) {
    if (points[i].len != packed.len || points[i].values != packed.row(static_cast<uint32_t>(i))) {
      return {};
    }
  }
  return packed;
}

struct SelectScratch;

// select_hnsw_neighbors, telling how many of the chosen lead as the heuristic's picks (the rest
// fill up); kPicksUnknown when the candidates were at most the limit and kept as they are. With
// `packed` vectors, the candidates' records are not read (but for Cosine's norms).
uint32_t select_neighbors(std::span<const HnswWorkPoint> points,
                          std::vector<HnswCandidate>& candidates, size_t limit,
                          DenseVectorMetric metric, std::vector<HnswCandidate>& kept,
                          std::vector<HnswCandidate>& discarded, SelectScratch& s,
                          PackedVectors packed);

// The distances from `a` to the points `ids`, in order. With the fast paths, sixteen at a time
// through the lane kernels (one point per lane, each sum in element order), so every value is
// bit for bit the one hnsw_distance gives. With `packed` vectors of a's length, the points'
// records are not read (but for Cosine's norms).
void batch_distances(std::span<const HnswWorkPoint> points, const HnswWorkPoint& a,
                     std::span<const uint32_t> ids, DenseVectorMetric metric, float* out,
                     PackedVectors packed = {}) {
  if (!dense_fast_paths()) {
    for (size_t k = 0; k < ids.size(); ++k) out[k] = hnsw_distance(a, points[ids[k]], metric);
    return;
  }
  const DenseSum kind =
      metric == DenseVectorMetric::Euclidean ? DenseSum::SquaredDistance : DenseSum::Dot;
  for (size_t k = 0; k < ids.size(); k += kDenseLanes) {
    const size_t count = std::min(kDenseLanes, ids.size() - k);
    const float* rows[kDenseLanes];
    bool same_length = true;
    if (packed.base != nullptr && packed.len == a.len) {
      for (size_t l = 0; l < count; ++l) rows[l] = packed.row(ids[k + l]);
    } else {
      for (size_t l = 0; l < count; ++l) {
        const HnswWorkPoint& b = points[ids[k + l]];
        rows[l] = b.values;
        same_length = same_length && b.len == a.len;
      }
    }
    if (!same_length) {
      for (size_t l = 0; l < count; ++l) out[k + l] = hnsw_distance(a, points[ids[k + l]], metric);
      continue;
    }
    float sums[kDenseLanes];
    dense_row_sums(kind, a.values, rows, count, a.len, sums);
    for (size_t l = 0; l < count; ++l) {
      switch (metric) {
        case DenseVectorMetric::Euclidean: out[k + l] = sums[l]; break;
        case DenseVectorMetric::DotProduct: out[k + l] = -sums[l]; break;
        case DenseVectorMetric::Cosine: {
          const float p = a.norm * points[ids[k + l]].norm;
          out[k + l] = p == 0.0f ? 1.0f : 1.0f - sums[l] / p;
          break;
        }
      }
    }
  }
}

// Asks for every cache line of a vector, into the second-level cache.
void prefetch_lines(const float* values, size_t len) {
  constexpr size_t kLineFloats = 64 / sizeof(float);
  for (size_t i = 0; i < len; i += kLineFloats) hnsw_prefetch_to_l2(values + i);
}

// What the walks of one thread reuse from call to call.
struct SelectScratch {
  std::vector<uint32_t> open;
  std::vector<uint16_t> struck_by;     // per candidate: its striker's place among the kept
  std::vector<uint16_t> discarded_by;  // per discarded candidate: the same
  // After select_neighbors: the striker's place of each discarded candidate the choice holds.
  std::vector<uint16_t> strikers;
  std::vector<uint32_t> ids;
  std::vector<uint32_t> positions;
  std::vector<float> distances;
  std::vector<float> blocks;
  // For the prunes, which hand their lists to select_hnsw_neighbors.
  std::vector<float> owner_distances;
  std::vector<HnswCandidate> candidates;
  std::vector<HnswCandidate> kept;
  std::vector<HnswCandidate> discarded;
};

// What one piece of the parallel loop reuses from insertion to insertion.
struct InsertScratch {
  HnswVisitSet visited;
  std::vector<uint64_t> candidates;  // order words: a min-heap, the nearest on top
  std::vector<uint64_t> results;     // order words: a max-heap, the farthest on top
  HnswBeamPool pool;                 // both of them in one, with the fast paths
  std::vector<HnswCandidate> found;
  std::vector<HnswCandidate> kept;
  std::vector<HnswCandidate> discarded;
  std::vector<uint32_t> pending;
  std::vector<float> pending_distances;
  SelectScratch select;

  InsertScratch(size_t points, size_t ef) : visited(points) {
    candidates.reserve(ef + 1);
    results.reserve(ef + 1);
    found.reserve(ef + 1);
    kept.reserve(ef);
    discarded.reserve(ef);
  }
};

// Every point's level-0 list in one array, a slot of fixed capacity each, and the lengths in an
// array of their own. The walks spend most of their time on level 0 and wait on memory there: a
// slot holds exactly the limit's members on whole cache lines (two for m 16, where a length in
// front made it 132 bytes spread over three), and the lengths, two bytes a point, stay in the
// near caches. A list never holds more than its limit: a member joining a full list is weighed
// with the others before anything is written.
class Level0Lists {
 public:
  Level0Lists(size_t points, size_t limit)
      : limit_(limit),
        stride_((limit + kLineWords - 1) / kLineWords * kLineWords),
        slots_(points * stride_),
        distances_(points * stride_),
        strikers_(points * stride_),
        sizes_(points, 0),
        picks_(points, kPicksUnknown) {
    assert(limit <= std::numeric_limits<uint16_t>::max());
  }

  std::span<const uint32_t> get(uint32_t p) const {
    return {slots_.data() + p * stride_, sizes_[p]};
  }
  // Each member's distance to the list's owner, kept beside it: a prune needs them all, and all
  // but the newest were computed before. Distances are symmetric to the bit (products and
  // squared differences do not depend on the order of their operands).
  std::span<const float> distances(uint32_t p) const {
    return {distances_.data() + p * stride_, sizes_[p]};
  }
  // How many of the list's members lead as the heuristic's picks over the list as it stands (the
  // others were discarded by it, in candidate order), or kPicksUnknown.
  uint32_t picks(uint32_t p) const { return picks_[p]; }
  // When the picks are known, for each discarded member (from place picks(p) on) the place among
  // the picks of one that struck it: while that pick stays, so does the member's decision.
  std::span<const uint16_t> strikers(uint32_t p) const {
    return {strikers_.data() + p * stride_, sizes_[p]};
  }
  // Asks for the list's length and the cache lines of its first 32 members.
  void prefetch(uint32_t p) const {
    const uint32_t* slot = slots_.data() + p * stride_;
    hnsw_prefetch(&sizes_[p]);
    hnsw_prefetch(slot);
    if (stride_ > kLineWords) hnsw_prefetch(slot + kLineWords);
  }
  // Asks for everything a join to the list reads: its length, members and their distances.
  void prefetch_for_join(uint32_t p) const {
    prefetch(p);
    const float* d = distances_.data() + p * stride_;
    hnsw_prefetch(d);
    if (stride_ > kLineWords) hnsw_prefetch(d + kLineWords);
    hnsw_prefetch(&sizes_[p]);
    hnsw_prefetch(&picks_[p]);
    hnsw_prefetch(strikers_.data() + p * stride_);
  }
  // With known picks, `strikers` holds the strikers of the members from place `picks` on.
  void assign(uint32_t p, std::span<const HnswCandidate> members, uint32_t picks,
              std::span<const uint16_t> strikers) {
    picks_[p] = picks;
    uint32_t* slot = slots_.data() + p * stride_;
    float* d = distances_.data() + p * stride_;
    assert(members.size() <= limit_);
    sizes_[p] = static_cast<uint16_t>(members.size());
    for (size_t k = 0; k < members.size(); ++k) {
      slot[k] = members[k].index;
      d[k] = members[k].distance;
    }
    if (picks == kPicksUnknown) return;
    assert(strikers.size() == members.size() - picks);
    std::copy(strikers.begin(), strikers.end(), strikers_.data() + p * stride_ + picks);
  }
  // The arrays' fresh pages mapped ahead, a piece a task, by threads with nothing else to do:
  // the first batches insert one point at a time and leave the others idle, while an insertion
  // that meets a fresh 2 MiB page waits for all of it to be zeroed.
  void populate(tbb::task_group& group) {
    const std::span<std::byte> arrays[] = {std::as_writable_bytes(std::span(slots_)),
                                           std::as_writable_bytes(std::span(distances_)),
                                           std::as_writable_bytes(std::span(strikers_))};
    // From the front, as the insertions (in point order) reach them.
    for (size_t at = 0;; at += kLargeBlockBytes) {
      bool any = false;
      for (const std::span<std::byte> a : arrays) {
        if (at >= a.size()) continue;
        any = true;
        group.run([piece = a.subspan(at, std::min(kLargeBlockBytes, a.size() - at))] {
          populate_pages(piece.data(), piece.size());
        });
      }
      if (!any) return;
    }
  }
  void push_back(uint32_t p, HnswCandidate member) {
    picks_[p] = kPicksUnknown;
    assert(sizes_[p] < limit_);
    const size_t at = p * stride_ + sizes_[p]++;
    slots_[at] = member.index;
    distances_[at] = member.distance;
  }

 private:
  static constexpr size_t kLineWords = 64 / sizeof(uint32_t);

  size_t limit_;
  size_t stride_;  // the limit rounded up to whole cache lines
  // Tens of megabytes read at random by every walk: on 2 MiB pages (which also align the slots
  // to their lines), a read seldom also misses the TLB.
  // A slot's members past its length are never read, so none is written before.
  std::vector<uint32_t, UntouchedAllocator<uint32_t>> slots_;
  std::vector<float, UntouchedAllocator<float>> distances_;
  std::vector<uint16_t, UntouchedAllocator<uint16_t>> strikers_;
  std::vector<uint16_t> sizes_;
  std::vector<uint32_t> picks_;
};

struct GraphContext {
  std::span<const HnswWorkPoint> points;
  const Level0Lists& level0;
  const LevelLists& lists;
  DenseVectorMetric metric;
  size_t ef;
  PackedVectors packed;

  std::span<const uint32_t> members(uint32_t p, uint32_t lc) const {
    return lc == 0 ? level0.get(p) : std::span<const uint32_t>(lists[p][lc]);
  }
  void prefetch_vector(uint32_t p) const {
    if (packed.base != nullptr) {
      prefetch_lines(packed.row(p), packed.len);
    } else {
      prefetch_lines(points[p].values, points[p].len);
    }
  }
  // The distances from `query` to the points `ids`, in order.
  void distances(const HnswWorkPoint& query, std::span<const uint32_t> ids, float* out) const {
    batch_distances(points, query, ids, metric, out, packed);
  }
};

// The unvisited members of c's list on level lc marked and collected into s.pending, their
// vectors asked for.
void mark_members(const GraphContext& g, uint32_t c, uint32_t lc, InsertScratch& s) {
  const std::span<const uint32_t> members = g.members(c, lc);
  if (g.packed.base == nullptr) {
    for (const uint32_t n : members) hnsw_prefetch(&g.points[n]);
  }
  s.pending.clear();
  for (const uint32_t n : members) {
    if (s.visited.seen(n)) continue;
    s.visited.mark(n);
    s.pending.push_back(n);
    g.prefetch_vector(n);
  }
}

// The `ef` nearest points to q that a beam search of level lc from `entry` finds, ascending
// into scratch.found: the reference walk, over the two heaps.
void search_layer(const GraphContext& g, uint32_t q, uint32_t entry, uint32_t lc,
                  InsertScratch& s) {
  const HnswWorkPoint& query = g.points[q];
  s.visited.next_search();
  s.visited.mark(entry);
  const uint64_t first = hnsw_order_word(hnsw_distance(query, g.points[entry], g.metric), entry);
  s.candidates.clear();
  s.results.clear();
  s.candidates.push_back(first);
  s.results.push_back(first);
  while (!s.candidates.empty()) {
    std::pop_heap(s.candidates.begin(), s.candidates.end(), std::greater<>());
    const uint64_t c = s.candidates.back();
    s.candidates.pop_back();
    if (hnsw_word_distance(c) > hnsw_word_distance(s.results.front())) break;
    mark_members(g, hnsw_word_index(c), lc, s);
    s.pending_distances.resize(s.pending.size());
    g.distances(query, s.pending, s.pending_distances.data());
    for (size_t k = 0; k < s.pending.size(); ++k) {
      const float d = s.pending_distances[k];
      if (s.results.size() < g.ef || d < hnsw_word_distance(s.results.front())) {
        const uint64_t word = hnsw_order_word(d, s.pending[k]);
        s.candidates.push_back(word);
        std::push_heap(s.candidates.begin(), s.candidates.end(), std::greater<>());
        s.results.push_back(word);
        std::push_heap(s.results.begin(), s.results.end());
        if (s.results.size() > g.ef) {
          std::pop_heap(s.results.begin(), s.results.end());
          s.results.pop_back();
        }
      }
    }
  }
  // The results are a heap already: sorting it as one costs less than a sort from scratch.
  std::sort_heap(s.results.begin(), s.results.end());
  s.found.clear();
  for (const uint64_t word : s.results) {
    s.found.push_back({hnsw_word_index(word), hnsw_word_distance(word)});
  }
}

// search_layer with the two heaps as one sorted pool (hnsw_beam_pool.h), cut where the walk
// waits on memory: a step first scores and offers the members the step before it marked, then
// expands the next candidate, marking its unvisited members and asking for their vectors. The
// steps and their order are search_layer's, so the walk visits, scores and keeps the same
// points; a thread runs two walks in turns (run_insertions), and each step's vectors arrive
// while the other walk takes its step instead of while this one waits.
void walk_begin(const GraphContext& g, const HnswWorkPoint& query, uint32_t entry,
                InsertScratch& s) {
  s.visited.next_search();
  s.visited.mark(entry);
  s.pool.start(g.ef, hnsw_order_word(hnsw_distance(query, g.points[entry], g.metric), entry));
  s.pending.clear();
}

// One step of the walk begun by walk_begin; false once it is over, with its results ascending
// in s.found.
bool walk_step(const GraphContext& g, const HnswWorkPoint& query, uint32_t lc, InsertScratch& s) {
  if (!s.pending.empty()) {
    s.pending_distances.resize(s.pending.size());
    g.distances(query, s.pending, s.pending_distances.data());
    for (size_t k = 0; k < s.pending.size(); ++k) {
      s.pool.offer(s.pending_distances[k], s.pending[k]);
    }
  }
  uint64_t c;
  if (!s.pool.pop(c) || hnsw_word_distance(c) > s.pool.farthest()) {
    const std::span<const uint64_t> words = s.pool.results();
    s.found.resize(words.size());
    for (size_t k = 0; k < words.size(); ++k) {
      s.found[k] = {hnsw_word_index(words[k]), hnsw_word_distance(words[k])};
    }
    return false;
  }
  // The lists of the likeliest next steps are asked for before this one's members are read.
  if (lc == 0) s.pool.peek(3, [&](uint32_t p) { g.level0.prefetch(p); });
  mark_members(g, hnsw_word_index(c), lc, s);
  return true;
}

// The greedy descent of q from the entry point on the levels above `level`: the point it ends at.
uint32_t descend(const GraphContext& g, const HnswWorkPoint& query, uint32_t entry, uint32_t top,
                 uint32_t level, InsertScratch& s) {
  uint32_t e = entry;
  float d = hnsw_distance(query, g.points[e], g.metric);
  for (uint32_t lc = top; lc > level; --lc) {
    bool improved = true;
    while (improved) {
      improved = false;
      const std::span<const uint32_t> list = g.members(e, lc);
      s.pending_distances.resize(list.size());
      g.distances(query, list, s.pending_distances.data());
      for (size_t k = 0; k < list.size(); ++k) {
        if (d > s.pending_distances[k]) {
          e = list[k];
          d = s.pending_distances[k];
          improved = true;
        }
      }
    }
  }
  return e;
}

// The neighbours q chooses on level lc among the walk's results in s.found, written straight
// into q's own list there: no point of the graph links to q yet, so no other search of the batch
// reads it. The nearest of them, where the walk of the level below starts.
uint32_t link_layer(const GraphContext& g, Level0Lists& level0, LevelLists& lists, uint32_t q,
                    uint32_t lc, uint16_t m, uint32_t e, InsertScratch& s) {
  const uint32_t picks = select_neighbors(g.points, s.found, list_limit(m, lc), g.metric, s.kept,
                                          s.discarded, s.select, g.packed);
  if (lc == 0) {
    level0.assign(q, s.found, picks, s.select.strikers);
  } else {
    s.pending.clear();
    for (const HnswCandidate& c : s.found) s.pending.push_back(c.index);
    lists[q][lc].assign(s.pending.begin(), s.pending.end());
  }
  return s.found.empty() ? e : s.found.front().index;
}

// The neighbours point q chooses on each of its levels up to min(top, its level), searching the
// graph from the entry point as it stands: the reference, one walk after another.
void choose_links(const GraphContext& g, Level0Lists& level0, LevelLists& lists, uint32_t q,
                  uint32_t level, uint32_t entry, uint32_t top, uint16_t m, InsertScratch& s) {
  uint32_t e = descend(g, g.points[q], entry, top, level, s);
  for (uint32_t lc = std::min(top, level) + 1; lc-- > 0;) {
    search_layer(g, q, e, lc, s);
    e = link_layer(g, level0, lists, q, lc, m, e, s);
  }
}

// choose_links as a sequence of walk steps, so that a thread can take the steps of two points
// in turns: where the insertion of q stands (the level it walks) and what it needs to go on.
struct PointInsert {
  uint32_t q = 0;
  uint32_t lc = 0;
  uint32_t e = 0;  // where the walk of level lc started
};

void insert_begin(const GraphContext& g, uint32_t q, uint32_t level, uint32_t entry, uint32_t top,
                  InsertScratch& s, PointInsert& p) {
  const HnswWorkPoint& query = g.points[q];
  p = {q, std::min(top, level), descend(g, query, entry, top, level, s)};
  walk_begin(g, query, p.e, s);
}

// One step of the insertion; false once q has chosen its links on every level.
bool insert_step(const GraphContext& g, Level0Lists& level0, LevelLists& lists, uint16_t m,
                 InsertScratch& s, PointInsert& p) {
  const HnswWorkPoint& query = g.points[p.q];
  if (walk_step(g, query, p.lc, s)) return true;
  p.e = link_layer(g, level0, lists, p.q, p.lc, m, p.e, s);
  if (p.lc == 0) return false;
  --p.lc;
  walk_begin(g, query, p.e, s);
  return true;
}

// One back-link of a batch: q joins the list of `target` on `level`, at `distance` from it. The
// three are packed into one key that orders as (target, level, q) does, q as its place in the
// batch: the sort of a batch's links then compares one word.
struct BackLink {
  uint64_t key;
  float distance;

  static uint64_t key_of(uint32_t target, uint32_t level, size_t offset) {
    return (uint64_t{target} << 16) | (uint64_t{level} << 10) | offset;
  }
  uint32_t target() const { return static_cast<uint32_t>(key >> 16); }
  uint32_t level() const { return static_cast<uint32_t>(key >> 10) & 63; }
  // The list (target and level) the link joins.
  uint64_t list() const { return key >> 10; }
  uint32_t q(size_t begin) const { return static_cast<uint32_t>(begin + (key & 1023)); }
};

// A batch's back-links are dealt by target into buckets of contiguous target ranges as the
// searches find them, one set of buckets per thread; a bucket's links then sorted are every
// group of its targets in order. Aimed at about kLinksPerBucket links a bucket: enough to keep
// the sort and the task cheap, few enough that the link phase balances over the threads.
constexpr size_t kMaxLinkBuckets = 512;
constexpr size_t kLinksPerBucket = 128;
using LinkBuckets = std::vector<std::vector<BackLink>>;


// The heuristic's walk over sorted, distinct candidates (one is kept unless a point kept before
// it lies nearer to it than the owner does), run forward: each point as it is kept scores the
// later candidates still open and strikes those it lies nearer to than the owner. A candidate is
// struck by the first kept point nearer to it, exactly when the walk discards it, and is never
// scored again. Distances are symmetric to the bit, so the kept point's distance to a candidate
// is the candidate's distance to it.
//
// Candidates are numbered by position; `open` holds one bit per candidate, sixteen to a word.
// `score` strikes, among the open candidates, those the newest kept point rejects, and writes
// in s.struck_by at each struck candidate's position the newest kept point's place among the
// kept. Each discarded candidate's striker's place follows in s.discarded_by.
template <typename Score>
void walk_forward(std::span<const HnswCandidate> candidates, size_t limit, SelectScratch& s,
                  std::vector<HnswCandidate>& kept, std::vector<HnswCandidate>& discarded,
                  Score&& score) {
  s.discarded_by.clear();
  if (limit == 0) return;
  std::vector<uint32_t>& open = s.open;
  const size_t words = (candidates.size() + kDenseLanes - 1) / kDenseLanes;
  s.struck_by.resize(candidates.size());
  open.assign(words, 0xFFFF);
  if (candidates.size() % kDenseLanes != 0) open.back() = (1u << candidates.size() % kDenseLanes) - 1;
  size_t first = 0;  // no open bit below word `first`
  size_t next = 0;
  while (true) {
    open[next / kDenseLanes] &= ~(1u << next % kDenseLanes);
    kept.push_back(candidates[next]);
    if (kept.size() >= limit) return;
    score(kept.back(), first);
    while (first < words && open[first] == 0) ++first;
    if (first == words) break;
    next = first * kDenseLanes + static_cast<size_t>(std::countr_zero(open[first]));
  }
  // Fewer than the limit kept: the rest are discarded, in candidate order, to fill up.
  size_t at = 0;
  for (size_t k = 0; k < candidates.size(); ++k) {
    const HnswCandidate& c = candidates[k];
    if (at < kept.size() && kept[at].index == c.index) {
      ++at;
    } else {
      discarded.push_back(c);
      s.discarded_by.push_back(s.struck_by[k]);
    }
  }
}

// Whether every candidate has the same length, so that one transposed layout holds them all.
bool same_lengths(std::span<const HnswWorkPoint> points,
                  std::span<const HnswCandidate> candidates) {
  const uint32_t len = points[candidates.front().index].len;
  if (len == 0) return false;
  for (const HnswCandidate& c : candidates) {
    if (points[c.index].len != len) return false;
  }
  return true;
}

// A lane sum of the block kernels as the distance hnsw_distance gives (a is the kept point).
float distance_of_sum(float sum, float a_norm, float b_norm, DenseVectorMetric metric) {
  switch (metric) {
    case DenseVectorMetric::Euclidean: return sum;
    case DenseVectorMetric::DotProduct: return -sum;
    case DenseVectorMetric::Cosine: break;
  }
  const float p = a_norm * b_norm;
  return p == 0.0f ? 1.0f : 1.0f - sum / p;
}


// Taken once per call: every use of a thread-local in a shared library is a call to find it.
// Not inlined, so that the caller holds a plain reference: inlined, the compiler found the
// thread-local again at each use after a call (a dozen lookups in the link phase's loop).
[[gnu::noinline]] SelectScratch& select_scratch() {
  thread_local SelectScratch scratch;
  return scratch;
}

// The walk with the candidates copied once into transposed blocks of sixteen, so that a kept
// point's distances to sixteen candidates are one pass of the block kernel (the kept point's
// elements broadcast, each lane's sum in element order from zero) with no transpose per pass.
// Blocks with no open candidate are passed over.
void select_in_blocks(std::span<const HnswWorkPoint> points,
                      std::span<const HnswCandidate> candidates, size_t limit,
                      DenseVectorMetric metric, std::vector<HnswCandidate>& kept,
                      std::vector<HnswCandidate>& discarded, SelectScratch& s,
                      PackedVectors packed) {
  constexpr size_t kRun = 4;  // blocks per kernel call
  const size_t len = packed.base != nullptr ? packed.len : points[candidates.front().index].len;
  const size_t stride = len * kDenseLanes;
  const size_t words = (candidates.size() + kDenseLanes - 1) / kDenseLanes;
  if (s.blocks.size() < words * stride) s.blocks.resize(words * stride);
  for (size_t w = 0; w < words; ++w) {
    const float* rows[kDenseLanes];
    const size_t count = std::min(kDenseLanes, candidates.size() - w * kDenseLanes);
    for (size_t l = 0; l < count; ++l) {
      const uint32_t p = candidates[w * kDenseLanes + l].index;
      rows[l] = packed.base != nullptr ? packed.row(p) : points[p].values;
    }
    dense_transpose_rows(rows, count, len, s.blocks.data() + w * stride);
  }
  const DenseSum kind =
      metric == DenseVectorMetric::Euclidean ? DenseSum::SquaredDistance : DenseSum::Dot;
  walk_forward(candidates, limit, s, kept, discarded, [&](const HnswCandidate& k, size_t first) {
    const auto place = static_cast<uint16_t>(kept.size() - 1);
    // The kept point's vector was just read into the blocks; its record would be a read of its
    // own, which Cosine alone needs (for the norm).
    const float* a = packed.base != nullptr ? packed.row(k.index) : points[k.index].values;
    float sums[kRun * kDenseLanes];
    for (size_t w = first; w < words;) {
      if (s.open[w] == 0) {
        ++w;
        continue;
      }
      size_t run = 1;
      while (run < kRun && w + run < words && s.open[w + run] != 0) ++run;
      // Block by block: a memset of a variable length is a string instruction slow to start.
      for (size_t b = 0; b < run; ++b) std::memset(sums + b * kDenseLanes, 0, 64);
      dense_block_sums(kind, a, s.blocks.data() + w * stride, stride, run, 0, len, sums);
      for (size_t b = 0; b < run; ++b, ++w) {
        for (uint32_t bits = s.open[w]; bits != 0; bits &= bits - 1) {
          const size_t l = static_cast<size_t>(std::countr_zero(bits));
          const HnswCandidate& c = candidates[w * kDenseLanes + l];
          const float sum = sums[b * kDenseLanes + l];
          // Only Cosine reads the candidate's record, for its norm: a read from anywhere among
          // the points that the other metrics would wait on for nothing.
          const float d =
              metric == DenseVectorMetric::Cosine
                  ? distance_of_sum(sum, points[k.index].norm, points[c.index].norm, metric)
                  : distance_of_sum(sum, 0.0f, 0.0f, metric);
          if (d < c.distance) {
            s.open[w] &= ~(1u << l);
            s.struck_by[w * kDenseLanes + l] = place;
          }
        }
      }
    }
  });
}

// The walk one kept point against a list of open candidates at a time, through batch_distances:
// the reference, and the path for candidates of differing lengths.
void select_in_batches(std::span<const HnswWorkPoint> points,
                       std::span<const HnswCandidate> candidates, size_t limit,
                       DenseVectorMetric metric, std::vector<HnswCandidate>& kept,
                       std::vector<HnswCandidate>& discarded, SelectScratch& s) {
  walk_forward(candidates, limit, s, kept, discarded, [&](const HnswCandidate& k, size_t first) {
    const auto place = static_cast<uint16_t>(kept.size() - 1);
    s.ids.clear();
    s.positions.clear();
    for (size_t w = first; w < s.open.size(); ++w) {
      for (uint32_t bits = s.open[w]; bits != 0; bits &= bits - 1) {
        const size_t at = w * kDenseLanes + static_cast<size_t>(std::countr_zero(bits));
        s.ids.push_back(candidates[at].index);
        s.positions.push_back(static_cast<uint32_t>(at));
      }
    }
    s.distances.resize(s.ids.size());
    batch_distances(points, points[k.index], s.ids, metric, s.distances.data());
    for (size_t j = 0; j < s.ids.size(); ++j) {
      const uint32_t at = s.positions[j];
      if (s.distances[j] < candidates[at].distance) {
        s.open[at / kDenseLanes] &= ~(1u << at % kDenseLanes);
        s.struck_by[at] = place;
      }
    }
  });
}

uint32_t select_neighbors(std::span<const HnswWorkPoint> points,
                          std::vector<HnswCandidate>& candidates, size_t limit,
                          DenseVectorMetric metric, std::vector<HnswCandidate>& kept,
                          std::vector<HnswCandidate>& discarded, SelectScratch& s,
                          PackedVectors packed) {
  if (candidates.size() < 2) return kPicksUnknown;
  // A search's results come sorted; a list to prune does not.
  if (!std::is_sorted(candidates.begin(), candidates.end(), candidate_before)) {
    std::sort(candidates.begin(), candidates.end(), candidate_before);
  }
  candidates.erase(std::unique(candidates.begin(), candidates.end(),
                               [](const HnswCandidate& a, const HnswCandidate& b) {
                                 return a.index == b.index;
                               }),
                   candidates.end());
  if (limit >= candidates.size()) return kPicksUnknown;
  kept.clear();
  discarded.clear();
  // Packed vectors are all of one length; otherwise each candidate's record tells its own.
  const bool one_length = packed.base != nullptr ? packed.len != 0 : same_lengths(points, candidates);
  if (dense_fast_paths() && one_length) {
    select_in_blocks(points, candidates, limit, metric, kept, discarded, s, packed);
  } else {
    select_in_batches(points, candidates, limit, metric, kept, discarded, s);
  }
  const auto picks = static_cast<uint32_t>(kept.size());
  s.strikers.clear();
  for (size_t k = 0; k < discarded.size() && kept.size() < limit; ++k) {
    kept.push_back(discarded[k]);
    s.strikers.push_back(s.discarded_by[k]);
  }
  candidates.swap(kept);
  return picks;
}

// q joins the full level-0 list of `owner` whose picks are known, without the heuristic's walk
// over the whole list. The walk over the list with q in its place decides every member before q
// as it did (the points kept before them are the same ones), so only q and the members after it
// are weighed, with what the list keeps: q needs its distances to the picks ahead of it (and is
// discarded by the first that strikes it); a pick after q was struck by no pick before it, so
// only q or a member newly kept can strike it now; a discarded member stays discarded while its
// striker stays a pick, and is weighed against the points kept before it only when its striker
// was struck. The list becomes what the walk gives: the picks, then the discarded in candidate
// order, up to the limit. The distances are the walk's own, bit for bit (they are symmetric).
constexpr size_t kJoinRun = 8;
constexpr uint16_t kNoPlace = std::numeric_limits<uint16_t>::max();

void join_picked_list(const GraphContext& g, Level0Lists& level0, uint32_t owner, HnswCandidate q,
                      size_t limit, SelectScratch& s) {
  const std::span<const uint32_t> ids = level0.get(owner);
  const std::span<const float> to_owner = level0.distances(owner);
  const std::span<const uint16_t> strikers = level0.strikers(owner);
  const uint32_t picks = level0.picks(owner);
  size_t ahead = 0;  // picks before q in candidate order
  while (ahead < picks && hnsw_closer(to_owner[ahead], ids[ahead], q.distance, q.index)) ++ahead;
  // The picks are scored a few at a time and the tests stop at their first answer: q is struck
  // by most lists it joins, often by one of the first picks, and each pick scored is a vector
  // read from anywhere among them, which the link phase of many threads pays for in memory
  // traffic.
  s.distances.resize(picks);
  const HnswWorkPoint& joining = g.points[q.index];
  size_t scored = 0;  // q's distances to the picks before this are in s.distances
  const auto score_to = [&](size_t to) {
    while (scored < to) {
      const size_t next = std::min<size_t>(picks, scored + kJoinRun);
      for (size_t k = next; k < std::min<size_t>(picks, next + kJoinRun); ++k) {
        g.prefetch_vector(ids[k]);
      }
      g.distances(joining, ids.subspan(scored, next - scored), s.distances.data() + scored);
      scored = next;
    }
  };
  uint16_t q_struck_by = kNoPlace;
  for (size_t k = 0; k < ahead && q_struck_by == kNoPlace; ++k) {
    score_to(k + 1);
    if (s.distances[k] < q.distance) q_struck_by = static_cast<uint16_t>(k);
  }
  std::vector<HnswCandidate>& joined = s.kept;
  std::vector<uint16_t>& joined_strikers = s.strikers;
  joined.clear();
  joined_strikers.clear();
  if (q_struck_by != kNoPlace) {
    // The picks stay as they are, and q takes its place among the discarded.
    for (size_t k = 0; k < picks; ++k) joined.push_back({ids[k], to_owner[k]});
    bool placed = false;
    for (size_t k = picks; k < ids.size() && joined.size() < limit; ++k) {
      if (!placed && hnsw_closer(q.distance, q.index, to_owner[k], ids[k])) {
        joined.push_back(q);
        joined_strikers.push_back(q_struck_by);
        placed = true;
        if (joined.size() == limit) break;
      }
      joined.push_back({ids[k], to_owner[k]});
      joined_strikers.push_back(strikers[k]);
    }
    if (!placed && joined.size() < limit) {
      joined.push_back(q);
      joined_strikers.push_back(q_struck_by);
    }
    level0.assign(owner, joined, picks, joined_strikers);
    return;
  }
  // q is a pick: the walk goes on over the members after it, in candidate order. The kept go to
  // `joined` (their ids also to s.ids), the discarded to s.discarded with their strikers' places.
  std::vector<uint32_t>& kept_ids = s.ids;
  std::vector<uint32_t>& newly_kept = s.positions;  // places of kept members the list discarded
  std::vector<uint16_t>& place = s.struck_by;        // each pick's place among the kept, or none
  std::vector<HnswCandidate>& dropped = s.discarded;
  std::vector<uint16_t>& dropped_by = s.discarded_by;
  kept_ids.clear();
  newly_kept.clear();
  place.assign(picks, kNoPlace);
  dropped.clear();
  dropped_by.clear();
  const auto keep = [&](HnswCandidate c) {
    joined.push_back(c);
    kept_ids.push_back(c.index);
  };
  const auto drop = [&](HnswCandidate c, size_t striker) {
    dropped.push_back(c);
    dropped_by.push_back(static_cast<uint16_t>(striker));
  };
  size_t a = 0;      // the next pick
  size_t b = picks;  // the next discarded
  bool q_kept = false;
  size_t q_place = 0;
  while (joined.size() < limit) {
    const bool have_a = a < picks;
    const bool have_b = b < ids.size();
    // q comes before every member after it; a pick or a discarded member, whichever is first.
    const bool take_a = have_a && (!have_b || hnsw_closer(to_owner[a], ids[a], to_owner[b], ids[b]));
    if (!q_kept && (take_a ? a >= ahead : !have_b || hnsw_closer(q.distance, q.index, to_owner[b], ids[b]))) {
      q_place = joined.size();
      keep(q);
      q_kept = true;
      continue;
    }
    if (!have_a && !have_b) break;
    if (take_a) {
      const HnswCandidate c{ids[a], to_owner[a]};
      size_t striker = kNoPlace;
      if (q_kept) {
        score_to(a + 1);
        if (s.distances[a] < c.distance) {
          striker = q_place;
        } else {
          for (const uint32_t f : newly_kept) {
            if (hnsw_distance(g.points[kept_ids[f]], g.points[c.index], g.metric) < c.distance) {
              striker = f;
              break;
            }
          }
        }
      }
      if (striker == kNoPlace) {
        place[a] = static_cast<uint16_t>(joined.size());
        keep(c);
      } else {
        drop(c, striker);
      }
      ++a;
      continue;
    }
    const HnswCandidate c{ids[b], to_owner[b]};
    const uint16_t was = place[strikers[b]];
    if (was != kNoPlace) {
      drop(c, was);
    } else {
      // Its striker was struck: weighed against every point kept before it, in order.
      s.owner_distances.resize(kept_ids.size());
      g.distances(g.points[c.index], kept_ids, s.owner_distances.data());
      size_t striker = kNoPlace;
      for (size_t k = 0; k < kept_ids.size(); ++k) {
        if (s.owner_distances[k] < c.distance) {
          striker = k;
          break;
        }
      }
      if (striker == kNoPlace) {
        newly_kept.push_back(static_cast<uint32_t>(joined.size()));
        keep(c);
      } else {
        drop(c, striker);
      }
    }
    ++b;
  }
  const auto joined_picks = static_cast<uint32_t>(joined.size());
  for (size_t k = 0; k < dropped.size() && joined.size() < limit; ++k) {
    joined.push_back(dropped[k]);
    joined_strikers.push_back(dropped_by[k]);
  }
  level0.assign(owner, joined, joined_picks, joined_strikers);
}

}  // namespace

float hnsw_distance(const HnswWorkPoint& a, const HnswWorkPoint& b, DenseVectorMetric metric) {
  const uint32_t n = std::min(a.len, b.len);
  const float* x = a.values;
  const float* y = b.values;
  switch (metric) {
    case DenseVectorMetric::Euclidean: return dense_squared_distance(x, y, n);
    case DenseVectorMetric::DotProduct: return -dense_dot(x, y, n);
    case DenseVectorMetric::Cosine: break;
  }
  const float p = a.norm * b.norm;
  if (p == 0.0f) return 1.0f;
  return 1.0f - dense_dot(x, y, n) / p;
}

std::vector<uint8_t> build_dense_hnsw_levels(std::span<const uint64_t> node_ids, uint16_t m) {
  const uint64_t f = std::max<uint64_t>(m, 2);
  std::vector<uint8_t> levels;
  levels.reserve(node_ids.size());
  for (const uint64_t id : node_ids) {
    uint64_t h = mix(id + kGolden);
    uint8_t level = 0;
    while (level < kMaxLevel && f * (h % 65536) < 65536) {
      ++level;
      h = mix((h ^ std::rotl(id, level)) + kGolden);
    }
    levels.push_back(level);
  }
  return levels;
}

void select_hnsw_neighbors(std::span<const HnswWorkPoint> points,
                           std::vector<HnswCandidate>& candidates, size_t limit,
                           DenseVectorMetric metric, std::vector<HnswCandidate>& kept,
                           std::vector<HnswCandidate>& discarded) {
  select_neighbors(points, candidates, limit, metric, kept, discarded, select_scratch(), {});
}

void prune_hnsw_neighbors(std::span<const HnswWorkPoint> points, std::vector<uint32_t>& list,
                          uint32_t owner, size_t limit, DenseVectorMetric metric) {
  // Reused by every prune of the thread: the link phase prunes once per back-link to a full list.
  SelectScratch& s = select_scratch();
  std::vector<float>& distances = s.owner_distances;
  std::vector<HnswCandidate>& candidates = s.candidates;
  distances.resize(list.size());
  batch_distances(points, points[owner], list, metric, distances.data());
  candidates.clear();
  for (size_t k = 0; k < list.size(); ++k) candidates.push_back({list[k], distances[k]});
  select_hnsw_neighbors(points, candidates, limit, metric, s.kept, s.discarded);
  list.clear();
  for (const HnswCandidate& c : candidates) list.push_back(c.index);
}

uint64_t insert_dense_hnsw_points(std::span<const HnswWorkPoint> points,
                                  std::span<const uint8_t> levels, LevelLists& lists,
                                  const HnswConfig& config, DenseVectorMetric metric) {
  const size_t n = points.size();
  uint64_t entry_word = (uint64_t{0} << 32) | (n == 0 ? 0 : levels[0]);
  if (n < 2) return entry_word;
  const size_t ef = std::max<size_t>(config.ef_construction, 1);
  Level0Lists level0(n, list_limit(config.m, 0));
  tbb::task_group populating;  // ends before the lists it maps
  if (tbb::this_task_arena::max_concurrency() > 1) level0.populate(populating);
  const GraphContext g{points, level0, lists, metric, ef, packed_vectors(points)};
  // A thread's walks: with the fast paths it takes kWalksPerThread points at a time.
  tbb::enumerable_thread_specific<std::vector<InsertScratch>> scratch([&] {
    std::vector<InsertScratch> walks;
    walks.reserve(kWalksPerThread);
    for (size_t k = 0; k < kWalksPerThread; ++k) walks.emplace_back(n, ef);
    return walks;
  });
  tbb::enumerable_thread_specific<LinkBuckets> link_buckets([] { return LinkBuckets(kMaxLinkBuckets); });
  // A link task's bucket merged from every thread's, and where its groups start.
  struct BucketScratch {
    std::vector<BackLink> links;
    std::vector<size_t> starts;
  };
  tbb::enumerable_thread_specific<BucketScratch> bucket_scratch;
  std::vector<uint32_t> by_cost;  // a batch's points, the costliest searches first

  size_t begin = 1;
  while (begin < n) {
    const size_t size = std::clamp<size_t>(begin / kBatchDivisor, 1, kMaxBatch);
    const size_t end = std::min(n, begin + size);
    const uint32_t entry = static_cast<uint32_t>(entry_word >> 32);
    const uint32_t top = static_cast<uint32_t>(entry_word);

    // The targets are the points before the batch, dealt into `buckets` ranges of them.
    const size_t buckets = std::clamp<size_t>(
        (end - begin) * list_limit(config.m, 0) / kLinksPerBucket, 1, kMaxLinkBuckets);
    const auto bucket_of = [&](uint32_t target) {
      return static_cast<size_t>(uint64_t{target} * buckets / begin);
    };

    // A point's own lists are new and take its chosen neighbours as they are (no more than the
    // limit, no repeats); its links back go to the buckets of the thread that searched for it,
    // while the point's lists are still in its caches.
    const auto gather_links = [&](size_t i, LinkBuckets& out) {
      const uint32_t own_levels = std::min<uint32_t>(top, levels[i]) + 1;
      for (uint32_t lc = 0; lc < own_levels; ++lc) {
        const std::span<const uint32_t> own = g.members(static_cast<uint32_t>(i), lc);
        for (size_t k = 0; k < own.size(); ++k) {
          // Level 0 keeps the distances the search found; above, the prune computes its own.
          const float d = lc == 0 ? level0.distances(static_cast<uint32_t>(i))[k] : 0.0f;
          out[bucket_of(own[k])].push_back({BackLink::key_of(own[k], lc, i - begin), d});
        }
      }
    };
    // Every point of the batch searches the graph as it stood before the batch. With the fast
    // paths, a thread takes the points `next` gives (kNone when there are no more) up to `turns`
    // at a time and runs their steps in turns; the walks of one point are as they would be alone.
    const auto run_insertions = [&](size_t turns, auto&& next) {
      std::vector<InsertScratch>& walks = scratch.local();
      LinkBuckets& out = link_buckets.local();
      if (!dense_fast_paths()) {
        for (uint32_t i; (i = next()) != kNone;) {
          choose_links(g, level0, lists, i, levels[i], entry, top, config.m, walks.front());
          gather_links(i, out);
        }
        return;
      }
      PointInsert state[kWalksPerThread];
      bool busy[kWalksPerThread] = {};
      size_t live = 0;
      const auto take = [&](size_t k) {
        const uint32_t i = next();
        busy[k] = i != kNone;
        if (busy[k]) insert_begin(g, i, levels[i], entry, top, walks[k], state[k]);
        return busy[k];
      };
      for (size_t k = 0; k < turns; ++k) live += take(k) ? 1 : 0;
      while (live != 0) {
        for (size_t k = 0; k < turns; ++k) {
          if (!busy[k] || insert_step(g, level0, lists, config.m, walks[k], state[k])) continue;
          gather_links(state[k].q, out);
          if (!take(k)) --live;
        }
      }
    };
    if (end - begin == 1) {
      bool given = false;
      run_insertions(1, [&] {
        if (given) return kNone;
        given = true;
        return static_cast<uint32_t>(begin);
      });
    } else {
      // The batch ends when its last search does. The threads take one point at a time from a
      // shared counter, so that a thread holding a run of points (or descheduled holding one)
      // does not keep the others waiting, and take the points that search more levels first:
      // they cost a multiple of the others, and one of them started last would end the batch
      // alone. Each point writes only its own lists and slots, so the order of the searches
      // changes nothing they find.
      by_cost.clear();
      for (size_t i = begin; i < end; ++i) by_cost.push_back(static_cast<uint32_t>(i));
      std::stable_sort(by_cost.begin(), by_cost.end(), [&](uint32_t a, uint32_t b) {
        return std::min<uint32_t>(top, levels[a]) > std::min<uint32_t>(top, levels[b]);
      });
      std::atomic<size_t> taken{0};
      const size_t workers = std::min<size_t>(
          by_cost.size(), static_cast<size_t>(tbb::this_task_arena::max_concurrency()));
      // Walks in turns while every thread has points enough for them: a thread running two ends
      // its pair later than it would end one, which a batch of few points would wait on.
      const size_t turns = by_cost.size() >= kWalksPerThread * workers ? kWalksPerThread : 1;
      tbb::parallel_for(tbb::blocked_range<size_t>(0, workers, 1), [&](const auto& r) {
        for (size_t w = r.begin(); w != r.end(); ++w) {
          run_insertions(turns, [&] {
            const size_t k = taken.fetch_add(1, std::memory_order_relaxed);
            return k < by_cost.size() ? by_cost[k] : kNone;
          });
        }
      }, tbb::simple_partitioner());
    }

    // Then the links, in point-index order within every list; the chosen neighbours were in
    // the graph before the batch, so no list gets links from both sides. The keys are distinct,
    // so the sort of each bucket gives the one order, and the buckets hold disjoint targets:
    // each is a task of its own, with no sort of the whole batch's links and no pass over them
    // on one thread before the tasks start.
    const auto link_group = [&](std::span<const BackLink> group, SelectScratch& s) {
      const BackLink& head = group.front();
      const uint32_t target = head.target();
      const uint32_t level = head.level();
      const size_t limit = list_limit(config.m, level);
      if (level != 0) {
        std::vector<uint32_t>& list = lists[target][level];
        for (const BackLink& link : group) {
          const uint32_t q = link.q(begin);
          if (std::find(list.begin(), list.end(), q) != list.end()) continue;
          list.push_back(q);
          if (list.size() > limit) prune_hnsw_neighbors(points, list, target, limit, metric);
        }
        return;
      }
      std::vector<HnswCandidate>& candidates = s.candidates;
      for (const BackLink& link : group) {
        const HnswCandidate joining{link.q(begin), link.distance};
        const std::span<const uint32_t> list = level0.get(target);
        if (std::find(list.begin(), list.end(), joining.index) != list.end()) continue;
        if (list.size() < limit) {
          level0.push_back(target, joining);
          continue;
        }
        if (dense_fast_paths() && level0.picks(target) != kPicksUnknown) {
          join_picked_list(g, level0, target, joining, limit, s);
          continue;
        }
        // prune_hnsw_neighbors over the list and the newcomer after it, with the distances the
        // list keeps. The members lie anywhere among the vectors: all their lines are asked for
        // at once.
        const std::span<const uint32_t> ids = level0.get(target);
        for (const uint32_t id : ids) g.prefetch_vector(id);
        g.prefetch_vector(joining.index);
        const std::span<const float> distances = level0.distances(target);
        candidates.clear();
        const uint32_t known = level0.picks(target);
        if (known == kPicksUnknown) {
          for (size_t j = 0; j < ids.size(); ++j) candidates.push_back({ids[j], distances[j]});
          candidates.push_back(joining);
        } else {
          // A list the heuristic chose holds its picks and then its discarded, each run in
          // candidate order: merged, with the newcomer in its place, the candidates come sorted
          // and the selection has no sort to do.
          size_t a = 0;
          size_t b = known;
          bool placed = false;
          while (a < known || b < ids.size()) {
            const bool from_a = b == ids.size() ||
                                (a < known && hnsw_closer(distances[a], ids[a], distances[b], ids[b]));
            const size_t k = from_a ? a++ : b++;
            const HnswCandidate next{ids[k], distances[k]};
            if (!placed && hnsw_closer(joining.distance, joining.index, next.distance, next.index)) {
              candidates.push_back(joining);
              placed = true;
            }
            candidates.push_back(next);
          }
          if (!placed) candidates.push_back(joining);
        }
        const uint32_t picks =
            select_neighbors(points, candidates, limit, metric, s.kept, s.discarded, s, g.packed);
        level0.assign(target, candidates, picks, s.strikers);
      }
    };
    // The next group's list is asked for while this one's is worked on: the lists lie anywhere
    // among the points, and a join otherwise waits on its list, then on the list's distances.
    const auto prefetch_group = [&](const BackLink& head) {
      if (head.level() == 0) level0.prefetch_for_join(head.target());
    };
    tbb::parallel_for(tbb::blocked_range<size_t>(0, buckets, 1), [&](const auto& r) {
      SelectScratch& s = select_scratch();
      BucketScratch& bucket = bucket_scratch.local();
      for (size_t b = r.begin(); b != r.end(); ++b) {
        bucket.links.clear();
        for (LinkBuckets& local : link_buckets) {
          bucket.links.insert(bucket.links.end(), local[b].begin(), local[b].end());
          local[b].clear();
        }
        std::vector<BackLink>& links = bucket.links;
        std::sort(links.begin(), links.end(),
                  [](const BackLink& x, const BackLink& y) { return x.key < y.key; });
        bucket.starts.clear();
        for (size_t k = 0; k < links.size(); ++k) {
          if (k == 0 || links[k].list() != links[k - 1].list()) bucket.starts.push_back(k);
        }
        bucket.starts.push_back(links.size());
        const size_t groups = bucket.starts.size() - 1;
        if (groups != 0) prefetch_group(links[0]);
        for (size_t gi = 0; gi < groups; ++gi) {
          if (gi + 1 < groups) prefetch_group(links[bucket.starts[gi + 1]]);
          link_group(std::span<const BackLink>(links).subspan(
                         bucket.starts[gi], bucket.starts[gi + 1] - bucket.starts[gi]),
                     s);
        }
      }
    }, tbb::simple_partitioner());

    // A point above the top level becomes the entry point; the first of the batch wins.
    for (size_t i = begin; i < end; ++i) {
      if (levels[i] > static_cast<uint32_t>(entry_word)) {
        entry_word = (uint64_t{static_cast<uint32_t>(i)} << 32) | levels[i];
      }
    }
    begin = end;
  }
  populating.wait();
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 4096), [&](const auto& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) {
      const std::span<const uint32_t> list = level0.get(static_cast<uint32_t>(i));
      lists[i][0].assign(list.begin(), list.end());
    }
  });
  return entry_word;
}

namespace {

std::optional<BuiltHnswGraph> build_graph(std::vector<HnswBuildPoint> input,
                                          const std::optional<DenseVectorConfig>& config) {
  if (!config || input.empty()) return std::nullopt;
  if (input.size() > std::numeric_limits<uint32_t>::max()) {
    throw EngineError::invalid_operation(
        "dense HNSW currently supports at most u32::MAX points per segment");
  }
  const size_t n = input.size();
  const auto by_id = [&](uint32_t a, uint32_t b) { return input[a].node_id < input[b].node_id; };
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // The flush and the compaction hand the points over in id order already.
  if (!std::is_sorted(order.begin(), order.end(), by_id)) std::sort(order.begin(), order.end(), by_id);
  // The vectors side by side in point order: a neighbour's vector is then found without a
  // pointer of its own and the walks touch far fewer pages. Vectors that already lie so (as a
  // compaction decodes them) are read where they are; others are copied once.
  size_t floats = 0;
  for (const HnswBuildPoint& p : input) floats += p.values.size();
  const float* const first = input[order[0]].values.data();
  bool in_place = first != nullptr;
  for (size_t i = 0, at = 0; in_place && i < n; at += input[order[i]].values.size(), ++i) {
    in_place = input[order[i]].values.data() == first + at;
  }
  // On 2 MiB pages, as the walks read them at random; copied on all threads, which also take
  // the page faults of the fresh memory side by side.
  std::vector<float, UntouchedAllocator<float>> values(in_place ? 0 : floats);
  std::vector<HnswWorkPoint> points(n);
  std::vector<uint64_t> ids(n);
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    const HnswBuildPoint& p = input[order[i]];
    points[i] = {(in_place ? first : values.data()) + at, static_cast<uint32_t>(p.values.size())};
    at += p.values.size();
    ids[i] = p.node_id;
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 1024), [&](const auto& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) {
      const std::span<const float> v = input[order[i]].values;
      if (!in_place) std::copy(v.begin(), v.end(), const_cast<float*>(points[i].values));
      points[i].norm = vector_norm(v.data(), points[i].len);
    }
  });
  const std::vector<uint8_t> levels = build_dense_hnsw_levels(ids, config->hnsw.m);

  // Level 0 is built in lists of its own and copied here at the end: only the levels above take
  // room before.
  LevelLists lists(n);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 4096), [&](const auto& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) {
      lists[i].resize(size_t{levels[i]} + 1);
      for (uint32_t lc = 1; lc <= levels[i]; ++lc) {
        lists[i][lc].reserve(list_limit(config->hnsw.m, lc) + 1);
      }
    }
  });
  const uint64_t entry_word =
      insert_dense_hnsw_points(points, levels, lists, config->hnsw, config->metric);

  BuiltHnswGraph graph;
  std::vector<uint64_t> offsets(n);
  uint64_t offset = 0;
  for (size_t i = 0; i < n; ++i) {
    offsets[i] = offset;
    for (const auto& list : lists[i]) {
      const uint64_t size = 4 + 4 * static_cast<uint64_t>(list.size());
      if (offset > std::numeric_limits<uint64_t>::max() - size) {
        throw EngineError::corrupt_record("dense HNSW graph offset overflow");
      }
      offset += size;
    }
  }
  graph.points.resize(n);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 4096), [&](const auto& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) {
      const HnswBuildPoint& p = input[order[i]];
      graph.points[i] = {p.node_id, p.vector_offset, offsets[i], levels[i], std::move(lists[i])};
    }
  });
  graph.entry_point = static_cast<uint32_t>(entry_word >> 32);
  graph.max_level = static_cast<uint16_t>(entry_word);
  graph.m = config->hnsw.m;
  graph.ef_construction = config->hnsw.ef_construction;
  return graph;
}

}  // namespace

// Isolated: a thread of the build that waits for its loop's other pieces takes none of the jobs
// that run beside it (a flush writes its record tables meanwhile), which would hold up the build
// and the flush that waits for it.
std::optional<BuiltHnswGraph> build_dense_hnsw_graph(std::vector<HnswBuildPoint> input,
                                                     const std::optional<DenseVectorConfig>& config) {
  return tbb::this_task_arena::isolate([&] { return build_graph(std::move(input), config); });
}

}  // namespace quarvelle
