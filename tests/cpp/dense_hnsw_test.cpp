// The per-segment HNSW graph: levels, neighbour selection, the files it is written to, the
// determinism of the parallel build, and the search over a written segment (graph path,
// filtered walk, exhaustive path, damaged files).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <random>

#include <oneapi/tbb/task_arena.h>

#include "core/dense_kernels.h"
#include "dense_hnsw/hnsw_beam_pool.h"
#include "dense_hnsw/hnsw_build.h"
#include "dense_hnsw/hnsw_digest.h"
#include "dense_hnsw/hnsw_order.h"
#include "dense_hnsw/hnsw_search.h"
#include "dense_hnsw/hnsw_visit_set.h"
#include "memtable/memtable.h"
#include "memtable/memtable_apply.h"
#include "read/dense_point_blocks.h"
#include "read/dense_vector_search.h"
#include "segment/dense_vector_slice.h"
#include "segment/segment_open.h"
#include "segment/segment_writer.h"
#include "segment/vector_components.h"
#include "test_support.h"

namespace quarvelle {
namespace {

using test_support::le_bytes;
using test_support::message_of;
using test_support::read_file;
using test_support::TempDir;
using test_support::to_hex;
using S = ComponentAvailability::State;

// The payload of an external component file: everything after its identity header.
ByteBuffer payload_of(const std::filesystem::path& path) {
  ByteBuffer bytes = read_file(path);
  return ByteBuffer(bytes.begin() + 192, bytes.end());
}

void patch_payload(const std::filesystem::path& path, uint64_t at, ByteSpan bytes) {
  test_support::patch_file(path, 192 + at, bytes);
}

using Vectors = std::vector<std::pair<uint64_t, std::vector<float>>>;

// A flushed segment whose nodes carry the given dense vectors, with the HNSW files of `builder`.
struct VectorSegment {
  TempDir tmp;
  std::filesystem::path dir;
  SegmentInfo info;
  DenseVectorConfig config;

  VectorSegment(const Vectors& vectors, DenseVectorConfig dense,
                DenseHnswGraphBuilder builder = build_dense_hnsw_graph)
      : config(dense) {
    auto m = new_memtable();
    uint64_t seq = 0;
    for (const auto& [id, values] : vectors) {
      NodeRecord n;
      n.id = id;
      const std::vector<uint32_t> labels = {1};
      n.labels = NodeLabelSet::from_sorted_unchecked(labels);
      n.key = "k" + std::to_string(id);
      n.created_at = 1;
      n.updated_at = 2;
      n.weight = 1.0f;
      n.dense_vector = values;
      memtable_apply_op(*m, WalOp{std::move(n)}, ++seq);
    }
    const FlushLiveRecords live = collect_flush_live_records(*m);
    FlushBuildInput in;
    in.segment_id = 3;
    in.node_map = live.nodes;
    in.edge_map = live.edges;
    in.frozen_memtable = m;
    in.dense_vector_config = dense;
    FlushServices services;
    services.build_dense_hnsw_graph = std::move(builder);
    const FlushedSegmentDirectory built = build_flush_segment_directory(tmp.path(), std::move(in), services);
    dir = built.dir;
    info.id = 3;
    info.node_count = built.summary.node_count;
    info.edge_count = built.summary.edge_count;
    info.segment_format_version = kSegmentFormatVersion;
    info.segment_data_id = built.output.identity.data_id;
  }

  std::shared_ptr<SegmentView> open() const { return open_segment_from_manifest(dir, info, config, {}); }
};

// Points around `clusters` Gaussian centres.
Vectors clustered(size_t n, size_t dim, size_t clusters, float spread, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(clusters, std::vector<float>(dim));
  for (auto& c : centres) {
    for (float& x : c) x = gauss(rng);
  }
  Vectors out;
  for (size_t i = 0; i < n; ++i) {
    std::vector<float> v = centres[i % clusters];
    for (float& x : v) x += spread * gauss(rng);
    out.push_back({1000 + 7 * i, std::move(v)});
  }
  return out;
}

std::vector<uint64_t> ids_of(const std::vector<HnswHit>& hits) {
  std::vector<uint64_t> ids;
  for (const HnswHit& h : hits) ids.push_back(h.node_id);
  return ids;
}

std::vector<HnswBuildPoint> build_points(const Vectors& vectors) {
  std::vector<HnswBuildPoint> out;
  for (size_t i = 0; i < vectors.size(); ++i) {
    out.push_back({vectors[i].first, vectors[i].second, 4 * vectors[i].second.size() * i});
  }
  return out;
}

// The same points with their vectors side by side in `storage`, in id order, as a compaction
// hands them over (the build reads them where they lie).
std::vector<HnswBuildPoint> side_by_side_points(const Vectors& vectors, std::vector<float>& storage) {
  Vectors sorted = vectors;
  std::sort(sorted.begin(), sorted.end());
  storage.clear();
  for (const auto& [id, v] : sorted) storage.insert(storage.end(), v.begin(), v.end());
  std::vector<HnswBuildPoint> out = build_points(sorted);
  for (size_t i = 0, at = 0; i < out.size(); at += out[i].values.size(), ++i) {
    out[i].values = std::span<const float>(storage.data() + at, out[i].values.size());
  }
  return out;
}

// --- levels, distances, selection ---

TEST(HnswLevelTest, LevelsArePinnedByNodeIdAndM) {
  const std::vector<uint64_t> ids = {0, 1, 2, 7, 9, 22, 1972, UINT64_MAX};
  // Below 2, m climbs like 2: each level with probability one half.
  for (const uint16_t m : {0, 1, 2}) {
    EXPECT_EQ(build_dense_hnsw_levels(ids, m), (std::vector<uint8_t>{0, 2, 5, 1, 4, 2, 3, 2})) << m;
  }
  EXPECT_EQ(build_dense_hnsw_levels(ids, 16), (std::vector<uint8_t>{0, 0, 0, 1, 0, 2, 3, 0}));
}

// The heaps' one-word form of (distance, index) must order every pair as hnsw_closer does and
// give each distance back to the bit, NaN payloads and the signs of zero included.
TEST(HnswOrderTest, OrderWordsOrderAndRoundTripAsThePairs) {
  const float inf = std::numeric_limits<float>::infinity();
  const float distances[] = {-inf, -2.5f, -std::numeric_limits<float>::denorm_min(), -0.0f, 0.0f,
                             std::numeric_limits<float>::denorm_min(), 1.0f, 3e38f, inf,
                             std::bit_cast<float>(0x7FC00001u), std::bit_cast<float>(0xFFC00000u)};
  std::vector<std::pair<float, uint32_t>> pairs;
  for (const float d : distances) {
    for (const uint32_t i : {0u, 7u, UINT32_MAX}) pairs.push_back({d, i});
  }
  for (const auto& [da, ia] : pairs) {
    const uint64_t wa = hnsw_order_word(da, ia);
    EXPECT_EQ(std::bit_cast<uint32_t>(hnsw_word_distance(wa)), std::bit_cast<uint32_t>(da));
    EXPECT_EQ(hnsw_word_index(wa), ia);
    for (const auto& [db, ib] : pairs) {
      EXPECT_EQ(wa < hnsw_order_word(db, ib), hnsw_closer(da, ia, db, ib))
          << std::bit_cast<uint32_t>(da) << "/" << ia << " vs " << std::bit_cast<uint32_t>(db) << "/" << ib;
    }
  }
}

TEST(HnswDistanceTest, MetricsOverTheCommonPrefix) {
  const std::vector<float> a = {1, 2, 3};
  const std::vector<float> b = {4, 6};
  const std::vector<float> zero = {0, 0};
  const auto point = [](const std::vector<float>& v) {
    float s = -0.0f;
    for (float x : v) s += x * x;
    return HnswWorkPoint{v.data(), static_cast<uint32_t>(v.size()), std::sqrt(s)};
  };
  EXPECT_EQ(hnsw_distance(point(a), point(b), DenseVectorMetric::Euclidean), 25.0f);
  EXPECT_EQ(hnsw_distance(point(a), point(b), DenseVectorMetric::DotProduct), -16.0f);
  EXPECT_EQ(hnsw_distance(point(a), point(zero), DenseVectorMetric::Cosine), 1.0f);
  EXPECT_FLOAT_EQ(hnsw_distance(point(a), point(b), DenseVectorMetric::Cosine),
                  1.0f - 16.0f / (std::sqrt(14.0f) * std::sqrt(52.0f)));
}

// Points on a line, owner at 0: distances are squared, so 1 at 1 and 4 at 2.
struct SelectCase {
  const char* name;
  std::vector<HnswCandidate> candidates;
  size_t limit;
  std::vector<uint32_t> chosen;
};

class HnswSelectTest : public testing::TestWithParam<SelectCase> {};

TEST_P(HnswSelectTest, ChoosesByTheHeuristic) {
  // index: 0 owner at 0, 1 at 1, 2 at 2, 3 at -2.5, 4 at 3.
  static const std::vector<std::vector<float>> at = {{0}, {1}, {2}, {-2.5f}, {3}};
  std::vector<HnswWorkPoint> points;
  for (const auto& v : at) points.push_back({v.data(), 1, std::fabs(v[0])});
  std::vector<HnswCandidate> candidates = GetParam().candidates;
  std::vector<HnswCandidate> kept, discarded;
  select_hnsw_neighbors(points, candidates, GetParam().limit, DenseVectorMetric::Euclidean, kept,
                        discarded);
  std::vector<uint32_t> chosen;
  for (const auto& c : candidates) chosen.push_back(c.index);
  EXPECT_EQ(chosen, GetParam().chosen);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HnswSelectTest,
    testing::Values(
        // At most the limit: all, in distance order, a repeated index once.
        SelectCase{"AllKeptInOrder", {{4, 9}, {1, 1}, {4, 9}, {2, 4}}, 3, {1, 2, 4}},
        // 2 and 4 lie behind 1 and are discarded; 3 is on the other side and kept; a discarded
        // one fills up after it, without a new sort.
        SelectCase{"FilledUpWithDiscarded", {{1, 1}, {2, 4}, {3, 6.25f}, {4, 9}}, 3, {1, 3, 2}},
        // The walk stops once the limit is kept: 4 is never looked at.
        SelectCase{"StopsAtTheLimit", {{1, 1}, {2, 4}, {3, 6.25f}, {4, 9}}, 2, {1, 3}},
        SelectCase{"OnlyDiscardsFillUp", {{1, 1}, {2, 4}, {4, 9}}, 2, {1, 2}},
        SelectCase{"OneCandidate", {{2, 4}}, 1, {2}},
        // Equal distances keep the lower index first.
        SelectCase{"TiesByIndex", {{3, 4}, {2, 4}}, 2, {2, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HnswSelectTest, PruneKeepsTheChosenOrder) {
  static const std::vector<std::vector<float>> at = {{0}, {1}, {2}, {-2.5f}, {3}};
  std::vector<HnswWorkPoint> points;
  for (const auto& v : at) points.push_back({v.data(), 1, std::fabs(v[0])});
  std::vector<uint32_t> list = {4, 3, 2, 1};
  prune_hnsw_neighbors(points, list, 0, 3, DenseVectorMetric::Euclidean);
  EXPECT_EQ(list, (std::vector<uint32_t>{1, 3, 2}));
}

// The heuristic as it reads, one candidate at a time against every point kept before it, with
// the scalar distance: what both selection paths must choose, on many candidates of every metric
// (more than a block of sixteen, a zero vector and repeated vectors among them) and limits from
// one to all of them.
std::vector<uint32_t> heuristic_reference(const std::vector<HnswWorkPoint>& points,
                                          std::vector<HnswCandidate> candidates, size_t limit,
                                          DenseVectorMetric metric) {
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return hnsw_closer(a.distance, a.index, b.distance, b.index);
  });
  std::vector<uint32_t> kept;
  if (limit >= candidates.size()) {
    for (const HnswCandidate& c : candidates) kept.push_back(c.index);
    return kept;
  }
  std::vector<uint32_t> discarded;
  for (const HnswCandidate& c : candidates) {
    if (kept.size() >= limit) break;
    bool keep = true;
    for (const uint32_t k : kept) {
      if (hnsw_distance(points[c.index], points[k], metric) < c.distance) keep = false;
    }
    (keep ? kept : discarded).push_back(c.index);
  }
  for (const uint32_t d : discarded) {
    if (kept.size() < limit) kept.push_back(d);
  }
  return kept;
}

TEST(HnswSelectTest, BothPathsChooseAsTheHeuristicReads) {
  const Vectors vectors = clustered(90, 13, 4, 0.6f, 41);
  std::vector<std::vector<float>> rows;
  for (const auto& v : vectors) rows.push_back(v.second);
  rows[5].assign(13, 0.0f);
  rows[7] = rows[6];
  std::vector<HnswWorkPoint> points;
  for (const auto& v : rows) {
    float s = -0.0f;
    for (float x : v) s += x * x;
    points.push_back({v.data(), 13, std::sqrt(s)});
  }
  for (const DenseVectorMetric metric :
       {DenseVectorMetric::Cosine, DenseVectorMetric::Euclidean, DenseVectorMetric::DotProduct}) {
    for (const uint32_t owner : {0u, 5u, 6u, 33u}) {
      std::vector<HnswCandidate> all;
      for (uint32_t i = 0; i < points.size(); ++i) {
        if (i != owner) all.push_back({i, hnsw_distance(points[owner], points[i], metric)});
      }
      for (const size_t limit : {size_t{1}, size_t{3}, size_t{16}, size_t{40}, size_t{89}}) {
        const std::vector<uint32_t> want = heuristic_reference(points, all, limit, metric);
        for (const bool fast : {true, false}) {
          set_dense_fast_paths(fast);
          std::vector<HnswCandidate> candidates = all;
          std::vector<HnswCandidate> kept, discarded;
          select_hnsw_neighbors(points, candidates, limit, metric, kept, discarded);
          set_dense_fast_paths(true);
          std::vector<uint32_t> chosen;
          for (const auto& c : candidates) chosen.push_back(c.index);
          EXPECT_EQ(chosen, want) << "metric " << static_cast<int>(metric) << " owner " << owner
                                  << " limit " << limit << " fast " << fast;
        }
      }
    }
  }
}

// --- the graph and its files ---

TEST(HnswBuildTest, NothingWithoutConfigurationOrPoints) {
  const DenseVectorConfig config{2, DenseVectorMetric::Euclidean, HnswConfig{4, 8}};
  EXPECT_FALSE(build_dense_hnsw_graph({}, config).has_value());
  EXPECT_FALSE(build_dense_hnsw_graph(build_points({{1, {1, 2}}}), std::nullopt).has_value());
}

TEST(HnswBuildTest, OnePointIsTheEntryWithEmptyLists) {
  // Node 22 climbs to level 2 with m 16.
  const DenseVectorConfig config{2, DenseVectorMetric::Cosine, HnswConfig{16, 32}};
  const VectorSegment seg({{22, {1, 2}}}, config);
  EXPECT_EQ(to_hex(payload_of(seg.dir / "dense_hnsw_graph.dat")), "000000000000000000000000");
  EXPECT_EQ(to_hex(payload_of(seg.dir / "dense_hnsw_meta.dat")),
            "44484e5701000000"            // "DHNW", version 1
            "0100000000000000"            // one point
            "00000000" "0200" "1000" "2000"  // entry 0, top level 2, m 16, ef_construction 32
            "00" "00" "02000000" "00000000"  // Cosine, dimension 2
            "1600000000000000" "0000000000000000" "0000000000000000" "0200" "000000000000");
}

TEST(HnswBuildTest, GraphFileLaysOutEveryLevelOfEveryPoint) {
  // A point of level 2 with lists of 5, 3 and 1 takes 24 + 16 + 8 bytes.
  DenseHnswGraph graph;
  graph.points.push_back({5, 0, 0, 2, {{1, 1, 1, 1, 1}, {1, 1, 1}, {1}}});
  graph.points.push_back({6, 8, 48, 0, {{0}}});
  graph.m = 4;
  graph.ef_construction = 8;
  TempDir tmp;
  const DenseVectorConfig config{2, DenseVectorMetric::Euclidean, HnswConfig{4, 8}};
  write_dense_hnsw_files(tmp.path(), 1, config, graph, SourceGroupDigests{});
  EXPECT_EQ(to_hex(payload_of(tmp.path() / "dense_hnsw_graph.dat")),
            "05000000" "0100000001000000010000000100000001000000"
            "03000000" "010000000100000001000000"
            "01000000" "01000000"
            "01000000" "00000000");
  const ByteBuffer meta = payload_of(tmp.path() / "dense_hnsw_meta.dat");
  ASSERT_EQ(meta.size(), 36u + 64u);
  EXPECT_EQ(to_hex(ByteSpan(meta).subspan(36 + 32, 32)),
            "0600000000000000" "0800000000000000" "3000000000000000" "0000" "000000000000");
}

// What every finished graph holds: ids below N and not the owner, no repeats, lists within their
// limit and only of points reaching their level, the entry point on the top level.
void expect_graph_invariants(const DenseHnswGraph& g, uint16_t m) {
  const size_t n = g.points.size();
  uint16_t top = 0;
  uint64_t offset = 0;
  for (size_t p = 0; p < n; ++p) {
    const DenseHnswPoint& point = g.points[p];
    top = std::max(top, point.level);
    ASSERT_EQ(point.neighbours.size(), size_t{point.level} + 1);
    ASSERT_EQ(point.graph_offset, offset);
    if (p > 0) {
      ASSERT_LT(g.points[p - 1].node_id, point.node_id);
    }
    for (size_t lc = 0; lc < point.neighbours.size(); ++lc) {
      const auto& list = point.neighbours[lc];
      offset += 4 + 4 * list.size();
      ASSERT_LE(list.size(), lc == 0 ? 2u * m : m);
      std::vector<uint32_t> sorted = list;
      std::sort(sorted.begin(), sorted.end());
      ASSERT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
      for (const uint32_t x : list) {
        ASSERT_LT(x, n);
        ASSERT_NE(x, p);
        ASSERT_GE(g.points[x].level, lc);
      }
    }
  }
  EXPECT_EQ(g.max_level, top);
  EXPECT_EQ(g.points[g.entry_point].level, top);
}

TEST(HnswBuildTest, SameGraphWhateverTheInputOrderAndThreads) {
  const DenseVectorConfig config{8, DenseVectorMetric::Euclidean, HnswConfig{6, 40}};
  const Vectors vectors = clustered(2500, 8, 12, 0.4f, 11);
  const std::optional<DenseHnswGraph> first = build_dense_hnsw_graph(build_points(vectors), config);
  ASSERT_TRUE(first.has_value());
  expect_graph_invariants(*first, 6);
  // The points carry the offsets given with them, whatever their place in the input.
  std::vector<HnswBuildPoint> shuffled = build_points(vectors);
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
  std::optional<DenseHnswGraph> second;
  tbb::task_arena one(1);
  one.execute([&] { second = build_dense_hnsw_graph(std::move(shuffled), config); });
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->entry_point, second->entry_point);
  EXPECT_EQ(first->max_level, second->max_level);
  ASSERT_EQ(first->points.size(), second->points.size());
  for (size_t p = 0; p < first->points.size(); ++p) {
    const DenseHnswPoint& a = first->points[p];
    const DenseHnswPoint& b = second->points[p];
    ASSERT_EQ(std::tie(a.node_id, a.vector_offset, a.graph_offset, a.level, a.neighbours),
              std::tie(b.node_id, b.vector_offset, b.graph_offset, b.level, b.neighbours))
        << "point " << p;
  }
  // And through the flush: two segments of the same data hold the same file bytes.
  const VectorSegment x(vectors, config);
  const VectorSegment y(vectors, config);
  for (const char* file : {"dense_hnsw_meta.dat", "dense_hnsw_graph.dat"}) {
    EXPECT_EQ(payload_of(x.dir / file), payload_of(y.dir / file)) << file;
  }
}

// The graph a build gives is pinned: whatever the number of threads (one, a few, more tasks than
// the machine runs at once, so that some start late or after others finish), the lists are the
// ones this digest was taken from.
struct PinnedGraphCase {
  DenseVectorMetric metric;
  uint64_t digest;
};

class HnswPinnedGraphTest : public ::testing::TestWithParam<PinnedGraphCase> {};

TEST_P(HnswPinnedGraphTest, SameListsOnEveryThreadCount) {
  const DenseVectorConfig config{8, GetParam().metric, HnswConfig{6, 40}};
  const Vectors vectors = clustered(2500, 8, 12, 0.4f, 11);
  for (const int threads : {1, 2, 3, 64}) {
    tbb::task_arena arena(threads);
    std::optional<DenseHnswGraph> graph;
    arena.execute([&] { graph = build_dense_hnsw_graph(build_points(vectors), config); });
    ASSERT_TRUE(graph.has_value());
    EXPECT_EQ(hnsw_graph_digest(*graph), GetParam().digest) << threads << " threads";
    std::vector<float> storage;
    arena.execute(
        [&] { graph = build_dense_hnsw_graph(side_by_side_points(vectors, storage), config); });
    ASSERT_TRUE(graph.has_value());
    EXPECT_EQ(hnsw_graph_digest(*graph), GetParam().digest) << threads << " threads, side by side";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Metrics, HnswPinnedGraphTest,
    ::testing::Values(PinnedGraphCase{DenseVectorMetric::Euclidean, 0xc83a912d4b8719a9ull},
                      PinnedGraphCase{DenseVectorMetric::Cosine, 0xb3a4da92e6422929ull},
                      PinnedGraphCase{DenseVectorMetric::DotProduct, 0x2b8e1518e42927a0ull}));

// A beam walk over a random graph whose point distances come from a short list (so that many
// tie), with both zeros, infinities and NaNs of both signs: the pool must expand the same points
// in the same order and keep the same results as the two heaps it stands for, for every width,
// including the widths at which points pushed out unexpanded are walked again afterwards.
struct BeamTrace {
  std::vector<uint64_t> expanded;
  std::vector<uint64_t> results;  // ascending
  size_t beyond = 0;  // points walked from beyond the results of their time
};

BeamTrace beam_with_heaps(const std::vector<std::vector<uint32_t>>& graph,
                          const std::vector<float>& distance, size_t width) {
  BeamTrace t;
  std::vector<bool> seen(graph.size());
  std::vector<uint64_t> candidates{hnsw_order_word(distance[0], 0)};
  std::vector<uint64_t> results = candidates;
  seen[0] = true;
  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), std::greater<>());
    const uint64_t c = candidates.back();
    candidates.pop_back();
    if (hnsw_word_distance(c) > hnsw_word_distance(results.front())) break;
    t.expanded.push_back(c);
    for (const uint32_t n : graph[hnsw_word_index(c)]) {
      if (seen[n]) continue;
      seen[n] = true;
      if (results.size() < width || distance[n] < hnsw_word_distance(results.front())) {
        const uint64_t w = hnsw_order_word(distance[n], n);
        candidates.push_back(w);
        std::push_heap(candidates.begin(), candidates.end(), std::greater<>());
        results.push_back(w);
        std::push_heap(results.begin(), results.end());
        if (results.size() > width) {
          std::pop_heap(results.begin(), results.end());
          results.pop_back();
        }
      }
    }
  }
  std::sort(results.begin(), results.end());
  t.results = results;
  return t;
}

BeamTrace beam_with_pool(const std::vector<std::vector<uint32_t>>& graph,
                         const std::vector<float>& distance, size_t width, HnswBeamPool& pool) {
  BeamTrace t;
  std::vector<bool> seen(graph.size());
  pool.start(width, hnsw_order_word(distance[0], 0));
  seen[0] = true;
  uint64_t c;
  while (pool.pop(c)) {
    if (hnsw_word_distance(c) > pool.farthest()) break;
    t.expanded.push_back(c);
    t.beyond += c > pool.results().back() ? 1 : 0;
    for (const uint32_t n : graph[hnsw_word_index(c)]) {
      if (seen[n]) continue;
      seen[n] = true;
      pool.offer(distance[n], n);
    }
  }
  t.results.assign(pool.results().begin(), pool.results().end());
  return t;
}

TEST(HnswBeamPoolTest, WalksAndKeepsAsTheTwoHeaps) {
  const float inf = std::numeric_limits<float>::infinity();
  const float values[] = {-0.0f, 0.0f, 0.5f, 0.5f, 1.0f, 2.0f, inf, -inf,
                          std::bit_cast<float>(0x7FC00000u), std::bit_cast<float>(0xFFC00000u)};
  std::mt19937 rng(17);
  HnswBeamPool pool;  // reused from walk to walk, as a thread's scratch is
  size_t walked_again = 0;
  for (int round = 0; round < 300; ++round) {
    const size_t n = 2 + rng() % 300;
    const size_t spread = 1 + rng() % std::size(values);  // few values: many ties
    std::vector<float> distance(n);
    for (float& d : distance) d = values[rng() % spread];
    std::vector<std::vector<uint32_t>> graph(n);
    for (auto& list : graph) {
      const size_t degree = rng() % 9;
      for (size_t k = 0; k < degree; ++k) list.push_back(static_cast<uint32_t>(rng() % n));
    }
    for (const size_t width : {size_t{0}, size_t{1}, size_t{2}, size_t{5}, size_t{16}, n}) {
      const BeamTrace heaps = beam_with_heaps(graph, distance, width);
      const BeamTrace flat = beam_with_pool(graph, distance, width, pool);
      ASSERT_EQ(flat.expanded, heaps.expanded) << "round " << round << " width " << width;
      ASSERT_EQ(flat.results, heaps.results) << "round " << round << " width " << width;
      walked_again += flat.beyond;
    }
  }
  // The rounds reach the walk past the results (ties at the farthest distance, NaNs).
  EXPECT_GT(walked_again, 0u);
}

// A walk starts with nothing seen however the walks before it marked: points sharing a word
// of the set and points at the edges of words, a walk that marks nothing between two that do.
TEST(HnswVisitSetTest, EachSearchStartsWithNothingSeen) {
  constexpr uint32_t kPoints = 130;
  HnswVisitSet visited(kPoints);
  const std::vector<std::vector<uint32_t>> walks = {{1, 3, 63, 64}, {}, {0, 127, 128, 129}, {3, 64}};
  for (const std::vector<uint32_t>& marks : walks) {
    visited.next_search();
    for (uint32_t p = 0; p < kPoints; ++p) ASSERT_FALSE(visited.seen(p)) << p;
    for (const uint32_t p : marks) visited.mark(p);
    for (uint32_t p = 0; p < kPoints; ++p) {
      EXPECT_EQ(visited.seen(p), std::find(marks.begin(), marks.end(), p) != marks.end()) << p;
    }
  }
}

// --- search over a written segment ---

class HnswRecallTest : public testing::TestWithParam<DenseVectorMetric> {};

TEST_P(HnswRecallTest, GraphFindsWhatTheScanFinds) {
  const DenseVectorConfig config{16, GetParam(), HnswConfig{12, 100}};
  const Vectors vectors = clustered(3000, 16, 20, 0.5f, 7);
  const VectorSegment seg(vectors, config);
  const auto view = seg.open();
  ASSERT_TRUE(view->dense_hnsw_available.load());
  const Vectors queries = clustered(100, 16, 20, 0.6f, 7);
  size_t found = 0;
  for (const auto& [id, q] : queries) {
    const std::vector<HnswHit> truth = search_segment_hnsw(*view, q, 3000, 10);
    ASSERT_EQ(truth.size(), 10u);
    const std::vector<HnswHit> hits = search_segment_hnsw(*view, q, 48, 10);
    ASSERT_EQ(hits.size(), 10u);
    const std::vector<uint64_t> t = ids_of(truth);
    for (const uint64_t h : ids_of(hits)) found += std::count(t.begin(), t.end(), h);
    // Best first.
    for (size_t i = 1; i < hits.size(); ++i) ASSERT_GE(hits[i - 1].score, hits[i].score);
  }
  EXPECT_GE(static_cast<double>(found) / 1000.0, 0.95);
  EXPECT_TRUE(view->dense_hnsw_available.load());

  // The filtered search returns allowed points only, and the best of them.
  const auto allowed = [](uint64_t id) { return id % 3 == 0; };
  size_t filtered_found = 0;
  for (const auto& [id, q] : queries) {
    const std::vector<HnswHit> hits = search_segment_hnsw_filtered(*view, q, 48, 10, allowed);
    ASSERT_EQ(hits.size(), 10u);
    const std::vector<uint64_t> t = ids_of(search_segment_hnsw_filtered(*view, q, 3000, 10, allowed));
    for (const uint64_t h : ids_of(hits)) {
      ASSERT_TRUE(allowed(h)) << h;
      filtered_found += std::count(t.begin(), t.end(), h);
    }
  }
  EXPECT_GE(static_cast<double>(filtered_found) / 1000.0, 0.95);
}

INSTANTIATE_TEST_SUITE_P(Metrics, HnswRecallTest,
                         testing::Values(DenseVectorMetric::Cosine, DenseVectorMetric::Euclidean,
                                         DenseVectorMetric::DotProduct));

// A graph of 200 points on a line, each linked on level 0 to its two neighbours only, entry at
// point 0; `damage` may change the lists before they are written.
DenseHnswGraphBuilder chain_builder(std::function<void(DenseHnswGraph&)> damage = {}) {
  return [damage](std::vector<DenseVectorEntry> entries,
                  const std::optional<DenseVectorConfig>& config) -> std::optional<DenseHnswGraph> {
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.node_id < b.node_id; });
    DenseHnswGraph g;
    const uint32_t n = static_cast<uint32_t>(entries.size());
    for (uint32_t i = 0; i < n; ++i) {
      std::vector<uint32_t> list;
      if (i > 0) list.push_back(i - 1);
      if (i + 1 < n) list.push_back(i + 1);
      g.points.push_back({entries[i].node_id, entries[i].vector_offset, 0, 0, {list}});
    }
    if (damage) damage(g);
    uint64_t offset = 0;
    for (auto& p : g.points) {
      p.graph_offset = offset;
      for (const auto& l : p.neighbours) offset += 4 + 4 * l.size();
    }
    g.m = config->hnsw.m;
    g.ef_construction = config->hnsw.ef_construction;
    return g;
  };
}

Vectors line_points(size_t n) {
  Vectors out;
  for (size_t i = 0; i < n; ++i) out.push_back({i + 1, {static_cast<float>(i), 0.0f}});
  return out;
}

const DenseVectorConfig kLine{2, DenseVectorMetric::Euclidean, HnswConfig{4, 8}};

TEST(HnswSearchTest, FilteredWalkCrossesDisallowedPoints) {
  const VectorSegment seg(line_points(200), kLine, chain_builder());
  const auto view = seg.open();
  // Only every tenth point is allowed; from the entry at one end every path to the query at the
  // other runs through disallowed points.
  const auto allowed = [](uint64_t id) { return id % 10 == 0; };
  const std::vector<float> q = {199.0f, 0.0f};
  const std::vector<HnswHit> hits = search_segment_hnsw_filtered(*view, q, 4, 4, allowed);
  EXPECT_EQ(ids_of(hits), (std::vector<uint64_t>{200, 190, 180, 170}));
  EXPECT_EQ(hits[1].score, -100.0f);  // the negated squared distance
  // limit below ef: the beam is ef wide, at most limit come back.
  EXPECT_EQ(ids_of(search_segment_hnsw(*view, q, 8, 3)), (std::vector<uint64_t>{200, 199, 198}));
  // Widths beyond the point count score every point; nothing is sized by them.
  EXPECT_EQ(search_segment_hnsw(*view, q, UINT64_MAX, UINT64_MAX).size(), 200u);
}

TEST(HnswSearchTest, ExhaustiveOrderTiesAndZeroVectors) {
  const DenseVectorConfig cosine{2, DenseVectorMetric::Cosine, HnswConfig{4, 8}};
  // Equal directions tie and keep node id order; the zero vector scores 0.
  const VectorSegment seg({{9, {1, 0}}, {4, {2, 0}}, {6, {0, 0}}, {2, {0, 1}}, {7, {-1, 0}}}, cosine);
  const auto view = seg.open();
  const std::vector<float> q = {3, 0};
  const std::vector<HnswHit> all = search_segment_hnsw(*view, q, 5, 10);
  EXPECT_EQ(all, (std::vector<HnswHit>{{4, 1.0f}, {9, 1.0f}, {2, 0.0f}, {6, 0.0f}, {7, -1.0f}}));
  // ef at least N takes the same path with any limit.
  EXPECT_EQ(search_segment_hnsw(*view, q, 9, 2), (std::vector<HnswHit>{{4, 1.0f}, {9, 1.0f}}));
  EXPECT_EQ(ids_of(search_segment_hnsw_filtered(*view, q, 9, 10, [](uint64_t id) { return id > 5; })),
            (std::vector<uint64_t>{9, 6, 7}));
  // A zero query is at distance 1 from everything: score 0 on both paths.
  const std::vector<float> zero = {0, 0};
  for (const HnswHit& h : search_segment_hnsw(*view, zero, 5, 5)) EXPECT_EQ(h.score, 0.0f);
  for (const HnswHit& h : search_segment_hnsw(*view, zero, 1, 2)) EXPECT_EQ(h.score, 0.0f);
}

TEST(HnswSearchTest, NoGraphGivesNothing) {
  const VectorSegment seg(line_points(10), kLine, DenseHnswGraphBuilder{});
  const auto view = seg.open();
  EXPECT_FALSE(std::filesystem::exists(seg.dir / "dense_hnsw_graph.dat"));
  EXPECT_FALSE(view->dense_hnsw_available.load());
  EXPECT_TRUE(search_segment_hnsw(*view, std::vector<float>{1, 0}, 2, 2).empty());
}

// A damaged graph or record: the first search fails with the message, both components carry
// it, and the next search of the view returns nothing.
struct DamageCase {
  const char* name;
  std::function<void(DenseHnswGraph&)> graph_damage;
  std::function<void(const VectorSegment&)> file_damage;
  std::function<void(SegmentView&)> view_damage;
  bool filtered;
  std::string message;
  // The components' reason when it is not the message.
  std::string reason = {};
  // Damage to the files behind intact headers: the payload digests refuse them before any read,
  // with a mismatch text that names the digests.
  bool digest = false;
};

constexpr std::string_view kDigestRefusal = "corrupt record: payload SHA-256 mismatch: expected ";

class HnswDamageTest : public testing::TestWithParam<DamageCase> {};

TEST_P(HnswDamageTest, FailsOnceThenTheGraphIsOff) {
  const DamageCase& c = GetParam();
  const VectorSegment seg(line_points(200), kLine, chain_builder(c.graph_damage));
  if (c.file_damage) c.file_damage(seg);
  const auto view = seg.open();
  ASSERT_TRUE(view->dense_hnsw_available.load());
  if (c.view_damage) c.view_damage(*view);
  // Point 150 (node 151) and its neighbours are disallowed, so the filtered walk looks ahead.
  const auto allowed = [](uint64_t id) { return id < 150 || id > 152; };
  const std::vector<float> q = {199.0f, 0.0f};
  const auto search = [&] {
    return c.filtered ? search_segment_hnsw_filtered(*view, q, 4, 4, allowed)
                      : search_segment_hnsw(*view, q, 4, 4);
  };
  const std::string message = message_of([&] { search(); });
  std::string reason = c.reason.empty() ? c.message : c.reason;
  if (c.digest) {
    // The cache build's text, prefix included, is the search's message.
    ASSERT_EQ(message.rfind("corrupt record: ", 0), 0u) << message;
    reason = message.substr(std::string_view("corrupt record: ").size());
    EXPECT_EQ(reason.rfind(kDigestRefusal, 0), 0u) << message;
  } else {
    EXPECT_EQ(message, c.message);
  }
  EXPECT_FALSE(view->dense_hnsw_available.load());
  for (const ComponentKind kind : {ComponentKind::DenseHnswMetadata, ComponentKind::DenseHnswGraph}) {
    EXPECT_EQ(component_status(view->components, ComponentKey::of(kind)),
              (ComponentAvailability{S::CorruptIdentity, reason}));
  }
  EXPECT_TRUE(search().empty());
}

const auto bad_neighbour_of = [](uint32_t point) {
  return [point](DenseHnswGraph& g) { g.points[point].neighbours[0].push_back(4000); };
};

INSTANTIATE_TEST_SUITE_P(
    Cases, HnswDamageTest,
    testing::Values(
        DamageCase{"NeighbourBeyondPoints", bad_neighbour_of(100), {}, {}, false,
                   "corrupt record: dense HNSW neighbor 4000 out of range for 200 points"},
        DamageCase{"FilteredNeighbourBeyondPoints", bad_neighbour_of(100), {}, {}, true,
                   "corrupt record: dense HNSW point index 4000 out of range for cache length 200"},
        // Reached only by the look-ahead past the disallowed point 150.
        DamageCase{"LookAheadNeighbourBeyondPoints", bad_neighbour_of(151), {}, {}, true,
                   "corrupt record: dense HNSW point index 4000 out of range for cache length 200"},
        // Point 0's count claims 65535 neighbours; the payload is 4 × 200 + 4 × 398 bytes.
        DamageCase{"CountBeyondGraph", {},
                   [](const VectorSegment& s) {
                     patch_payload(s.dir / "dense_hnsw_graph.dat", 0, le_bytes<uint16_t>(65535));
                   },
                   {}, false, {}, {}, true},
        DamageCase{"VectorOffsetBeyondBlob", {},
                   [](const VectorSegment& s) {
                     patch_payload(s.dir / "dense_hnsw_meta.dat", 36 + 32 * 5 + 8, le_bytes<uint64_t>(4000));
                   },
                   {}, false, {}, {}, true},
        // A point count beyond what the records can hold fails where the records end, without
        // making room for the count first.
        DamageCase{"CountBeyondRecords", {}, {},
                   [](SegmentView& v) { v.dense_hnsw_header->point_count = uint64_t{1} << 40; },
                   false,
                   "corrupt record: corrupt record: u64 read at offset 6436 exceeds data length 6436",
                   "corrupt record: u64 read at offset 6436 exceeds data length 6436"},
        // The blob holds no digest the search checks: the walk meets the missing vector of
        // the last point when it gets there, as it would one record at a time.
        DamageCase{"BlobShorterThanVectors", {}, {},
                   [](SegmentView& v) { v.node_dense_vector_blob->len = 8 * 199; }, false,
                   "corrupt record: dense vector range [1592, 1600) exceeds dense blob length 1592"},
        DamageCase{"MetadataShorterThanRecords", {}, {},
                   [](SegmentView& v) { v.dense_hnsw_metadata->len = 36 + 32 * 10; },
                   false, {}, {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DenseVectorSliceTest, RangeChecks) {
  alignas(4) const uint8_t blob[12] = {};
  const ByteSpan bytes(blob, 12);
  EXPECT_EQ(dense_vector_slice(bytes, 4, 2).size(), 2u);
  EXPECT_EQ(message_of([&] { dense_vector_slice(bytes, 0, uint64_t{1} << 62); }),
            "corrupt record: dense HNSW vector byte count overflow");
  EXPECT_EQ(message_of([&] { dense_vector_slice(bytes, UINT64_MAX - 3, 1); }),
            "corrupt record: dense HNSW dense vector range overflow");
  EXPECT_EQ(message_of([&] { dense_vector_slice(bytes, 8, 2); }),
            "corrupt record: dense vector range [8, 16) exceeds dense blob length 12");
  EXPECT_EQ(message_of([&] { dense_vector_slice(bytes, 2, 1); }),
            "corrupt record: dense vector offset 2 is not aligned for f32");
}

// --- the lane kernels and scan shortcuts against the scalar paths ---

// The scalar paths for the life of the object.
struct ScalarPaths {
  ScalarPaths() { set_dense_fast_paths(false); }
  ~ScalarPaths() { set_dense_fast_paths(true); }
  ScalarPaths(const ScalarPaths&) = delete;
  ScalarPaths& operator=(const ScalarPaths&) = delete;
};

// Clustered points of a dimension that is no multiple of the lane count, with a zero vector, a
// repeated vector, one far out and one whose squares overflow.
Vectors fast_path_points(size_t n) {
  Vectors v = clustered(n, 19, 15, 0.5f, 23);
  v[3].second.assign(19, 0.0f);
  v[8].second = v[9].second;
  for (float& x : v[11].second) x *= 40.0f;
  v[12].second.assign(19, 3e19f);
  return v;
}

uint32_t bits_of(float f) { return std::bit_cast<uint32_t>(f); }

// Hits as (node id, score bits): equal only when every score is bit for bit the same.
template <typename Hit>
std::vector<std::pair<uint64_t, uint32_t>> exact(const std::vector<Hit>& hits) {
  std::vector<std::pair<uint64_t, uint32_t>> out;
  for (const Hit& h : hits) out.push_back({h.node_id, bits_of(h.score)});
  return out;
}

class DenseFastPathTest : public testing::TestWithParam<DenseVectorMetric> {};

TEST_P(DenseFastPathTest, BuildWritesTheSameFiles) {
  const DenseVectorConfig config{19, GetParam(), HnswConfig{8, 40}};
  const Vectors vectors = fast_path_points(1500);
  const VectorSegment fast(vectors, config);
  std::optional<VectorSegment> slow;
  {
    ScalarPaths off;
    slow.emplace(vectors, config);
  }
  for (const char* file : {"dense_hnsw_meta.dat", "dense_hnsw_graph.dat"}) {
    EXPECT_EQ(payload_of(fast.dir / file), payload_of(slow->dir / file)) << file;
  }
}

TEST_P(DenseFastPathTest, SearchesGiveTheSameHits) {
  const DenseVectorMetric metric = GetParam();
  const DenseVectorConfig config{19, metric, HnswConfig{8, 40}};
  const Vectors vectors = fast_path_points(1500);
  const VectorSegment seg(vectors, config);
  // One view per side, so that each builds its own copies of the points.
  const auto fast_view = seg.open();
  const auto slow_view = seg.open();
  tbb::task_arena pool(4);

  // A read view over the one segment, as the engine hands it to the dense search.
  const auto view_of = [&](const std::shared_ptr<SegmentView>& segment) {
    auto sources = std::make_shared<ReadSources>();
    sources->active_memtable = new_memtable();
    sources->segments = {segment};
    sources->dense_vector = config;
    ReadView v;
    v.sources = sources;
    v.labels = std::make_shared<LabelCatalog>();
    return v;
  };
  const ReadView fast_read = view_of(fast_view);
  const ReadView slow_read = view_of(slow_view);

  const auto allowed = [](uint64_t id) { return id % 3 != 0; };
  const Vectors queries = clustered(40, 19, 15, 0.7f, 5);
  for (size_t qi = 0; qi < queries.size(); ++qi) {
    const std::vector<float>& q = queries[qi].second;
    // `any_order`: a scan's points, which the threshold pass takes as a set.
    const auto both = [&](const auto& run, bool any_order = false) {
      auto fast_answer = run(*fast_view, fast_read);
      ScalarPaths off;
      auto slow_answer = run(*slow_view, slow_read);
      auto fast_exact = exact(fast_answer);
      auto slow_exact = exact(slow_answer);
      if (any_order) {
        std::sort(fast_exact.begin(), fast_exact.end());
        std::sort(slow_exact.begin(), slow_exact.end());
      }
      EXPECT_EQ(fast_exact, slow_exact) << "query " << qi;
      return fast_answer;
    };
    both([&](const SegmentView& v, const ReadView&) { return search_segment_hnsw(v, q, 24, 10); });
    both([&](const SegmentView& v, const ReadView&) {
      return search_segment_hnsw_filtered(v, q, 24, 10, allowed);
    });
    both([&](const SegmentView& v, const ReadView&) { return search_segment_hnsw(v, q, 5000, 10); });
    // Every point (the overflowing one scores -inf under Euclidean and is kept by the tie), then
    // the threshold at a point's own score: only the points before it in hit order are kept.
    const std::vector<VectorHit> all = both(
        [&](const SegmentView& v, const ReadView&) {
          return scan_segment_hnsw_points_above_threshold(
              v, q, metric,
              VectorHit{UINT64_MAX, -std::numeric_limits<float>::infinity()}, &pool);
        },
        true);
    ASSERT_EQ(all.size(), vectors.size());
    std::vector<VectorHit> ranked = all;
    sort_hits(ranked);
    for (const size_t at : {size_t{0}, size_t{9}, size_t{200}}) {
      const std::vector<VectorHit> above = both(
          [&](const SegmentView& v, const ReadView&) {
            return scan_segment_hnsw_points_above_threshold(v, q, metric, ranked[at], &pool);
          },
          true);
      EXPECT_EQ(above.size(), at) << "query " << qi;
    }
    // The whole search: graph proposals at a narrow width, then the threshold pass.
    VectorSearchRequest request;
    request.mode = VectorSearchMode::Dense;
    request.dense_query = q;
    request.ef_search = 8;
    for (const uint64_t k : {uint64_t{1}, uint64_t{10}, uint64_t{40}}) {
      request.k = k;
      const std::vector<VectorHit> hits = both([&](const SegmentView&, const ReadView& rv) {
        return dense_vector_search(rv, request, k, nullptr, &pool);
      });
      // Exact: the first k of every point's own score.
      std::vector<VectorHit> truth;
      for (const auto& [id, v] : vectors) truth.push_back({id, dense_similarity(metric, q, dense_query_norm(q), v)});
      sort_hits(truth);
      truth.resize(k);
      EXPECT_EQ(exact(hits), exact(truth)) << "query " << qi << " k " << k;
    }
  }
}

// Far-apart tight groups, so that the scan passes over whole runs of blocks and scans the rest
// inline or on the pool by how many stay open; with runs of one repeated vector (radius 0),
// zero and negative-zero vectors, and vectors holding NaN and infinities, which no bound may
// pass over wrongly.
TEST_P(DenseFastPathTest, ThresholdScanOverSeparatedGroups) {
  const DenseVectorMetric metric = GetParam();
  constexpr size_t kDim = 21;
  const DenseVectorConfig config{kDim, metric, HnswConfig{4, 8}};
  Vectors vectors = clustered(12000, kDim, 60, 0.02f, 41);
  for (size_t i = 0; i < 40; ++i) vectors[100 + i].second = vectors[99].second;
  vectors[200].second.assign(kDim, 0.0f);
  vectors[201].second.assign(kDim, -0.0f);
  vectors[202].second[5] = std::numeric_limits<float>::quiet_NaN();
  vectors[203].second[0] = std::numeric_limits<float>::infinity();
  vectors[204].second[kDim - 1] = -std::numeric_limits<float>::infinity();
  const VectorSegment seg(vectors, config);
  const auto fast_view = seg.open();
  const auto slow_view = seg.open();
  tbb::task_arena pool(4);
  Vectors queries = clustered(6, kDim, 60, 0.05f, 43);
  queries.push_back({0, vectors[99].second});
  queries.push_back({0, std::vector<float>(kDim, -0.0f)});
  for (size_t qi = 0; qi < queries.size(); ++qi) {
    const std::vector<float>& q = queries[qi].second;
    std::vector<VectorHit> ranked;
    {
      ScalarPaths off;
      ranked = scan_segment_hnsw_points_above_threshold(
          *slow_view, q, metric, VectorHit{UINT64_MAX, -std::numeric_limits<float>::infinity()},
          nullptr);
    }
    sort_hits(ranked);
    ASSERT_FALSE(ranked.empty());
    std::vector<VectorHit> thresholds;
    for (const size_t at : {size_t{0}, size_t{9}, size_t{140}, size_t{3000}, size_t{11000}}) {
      thresholds.push_back(ranked[std::min(at, ranked.size() - 1)]);
    }
    thresholds.push_back({UINT64_MAX, -std::numeric_limits<float>::infinity()});
    thresholds.push_back({5000, std::numeric_limits<float>::quiet_NaN()});
    for (const VectorHit& threshold : thresholds) {
      auto fast = exact(scan_segment_hnsw_points_above_threshold(*fast_view, q, metric, threshold,
                                                                 &pool));
      std::vector<std::pair<uint64_t, uint32_t>> slow;
      {
        ScalarPaths off;
        slow = exact(scan_segment_hnsw_points_above_threshold(*slow_view, q, metric, threshold,
                                                              &pool));
      }
      std::sort(fast.begin(), fast.end());
      std::sort(slow.begin(), slow.end());
      EXPECT_EQ(fast, slow) << "query " << qi << " threshold " << threshold.score;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Metrics, DenseFastPathTest,
                         testing::Values(DenseVectorMetric::Cosine, DenseVectorMetric::Euclidean,
                                         DenseVectorMetric::DotProduct));

}  // namespace
}  // namespace quarvelle
