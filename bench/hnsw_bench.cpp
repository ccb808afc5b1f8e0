// HNSW graph of one segment: build time with all cores and with one thread, then recall@10
// against brute force and single-thread queries/s for a range of beam widths, over 100,000
// points of dimension 64 around 100 Gaussian centres (m 16, ef_construction 200, Euclidean).
// Without --build-only the graph is built by the flush that writes the segment the search reads,
// and the time of that whole write is printed beside the build's.
//
// The data set is the one bench/python/hnsw_peer.py writes (and measures its peer on):
//     /usr/bin/python3 bench/python/hnsw_peer.py /tmp/quarvelle_hnsw_bench.f32
//     build/hnsw_bench /tmp/quarvelle_hnsw_bench.f32
// Without the file the benchmark says so and stops. Optional arguments: how many of the points to
// use (the first ones; default all), --one-thread to time a one-thread build as well,
// --build-only to time only the graph build (on one thread with --one-thread, else on all),
// --digest to print a digest of the graph a --build-only build gives (a change to the build can
// then be checked to give the same graph on this data set), and --scalar to run everything with
// the dense fast paths off (the scalar sums one point at a time).
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/dense_kernels.h"
#include "dense_hnsw/hnsw_build.h"
#include "dense_hnsw/hnsw_digest.h"
#include "dense_hnsw/hnsw_search.h"
#include "memtable/memtable.h"
#include "memtable/memtable_apply.h"
#include "segment/segment_open.h"
#include "segment/segment_writer.h"
#include "util/fs.h"

namespace quarvelle {
namespace {

constexpr size_t kPoints = 100'000;
constexpr size_t kQueries = 1'000;
constexpr size_t kDim = 64;
constexpr size_t kK = 10;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The points as the flush hands them over: views of vectors that lie apart, one per node record.
struct BuildInput {
  std::vector<std::vector<float>> vectors;
  std::vector<HnswBuildPoint> points;
};

BuildInput build_points(const std::vector<float>& data, size_t count) {
  BuildInput in;
  in.vectors.reserve(count);
  in.points.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    in.vectors.emplace_back(data.begin() + i * kDim, data.begin() + (i + 1) * kDim);
    in.points.push_back({i + 1, in.vectors.back(), 4 * kDim * i});
  }
  return in;
}

void print_digest(const std::optional<BuiltHnswGraph>& graph) {
  if (graph) std::printf("graph digest: %016llx\n", static_cast<unsigned long long>(hnsw_graph_digest(*graph)));
}

int run(const char* path, size_t points, bool one_thread_build, bool build_only, bool digest) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> file((kPoints + kQueries) * kDim);
  if (!in.read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size() * 4))) {
    std::fprintf(stderr, "hnsw_bench: cannot read %s; write it with bench/python/hnsw_peer.py\n", path);
    return 1;
  }
  // The first `points` points, then the queries.
  std::vector<float> data(file.begin(), file.begin() + points * kDim);
  data.insert(data.end(), file.begin() + kPoints * kDim, file.end());
  const DenseVectorConfig config{static_cast<uint32_t>(kDim), DenseVectorMetric::Euclidean, HnswConfig{16, 200}};

  std::chrono::steady_clock::time_point start;
  // The clock times the graph build from its input as the flush hands it over (as the peer's is
  // timed from its points in memory), not the making of that input.
  if (build_only && !one_thread_build) {
    BuildInput input = build_points(data, points);
    start = std::chrono::steady_clock::now();
    const std::optional<BuiltHnswGraph> graph = build_dense_hnsw_graph(std::move(input.points), config);
    std::printf("build: %.2f s on %d threads (%zu points)\n", seconds_since(start),
                tbb::this_task_arena::max_concurrency(), points);
    if (digest) print_digest(graph);
    return 0;
  }
  if (one_thread_build) {
    tbb::task_arena one(1);
    BuildInput input = build_points(data, points);
    start = std::chrono::steady_clock::now();
    std::optional<BuiltHnswGraph> graph;
    one.execute([&] { graph = build_dense_hnsw_graph(std::move(input.points), config); });
    std::printf("build: %.2f s with one thread\n", seconds_since(start));
    if (build_only) {
      if (digest) print_digest(graph);
      return 0;
    }
  }

  // The search reads a written segment, as it does in the database.
  // One directory per run: two runs at once (an A/B beside another) must not share a segment.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quarvelle_hnsw_bench_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto m = new_memtable();
  for (size_t i = 0; i < points; ++i) {
    NodeRecord n;
    n.id = i + 1;
    const std::vector<uint32_t> labels = {1};
    n.labels = NodeLabelSet::from_sorted_unchecked(labels);
    n.key = "p" + std::to_string(i);
    n.dense_vector = DenseVector(data.begin() + i * kDim, data.begin() + (i + 1) * kDim);
    memtable_apply_op(*m, WalOp{std::move(n)}, i + 1);
  }
  const FlushLiveRecords live = collect_flush_live_records(*m);
  FlushBuildInput input;
  input.segment_id = 1;
  input.node_map = live.nodes;
  input.edge_map = live.edges;
  input.frozen_memtable = m;
  input.dense_vector_config = config;
  // The flush builds the graph on all cores; its time is the build figure.
  double all_cores = 0;
  FlushServices services;
  services.build_dense_hnsw_graph = [&](std::vector<DenseVectorEntry> entries,
                                        const std::optional<DenseVectorConfig>& c) {
    const auto t = std::chrono::steady_clock::now();
    std::optional<BuiltHnswGraph> graph = build_dense_hnsw_graph(std::move(entries), c);
    all_cores = seconds_since(t);
    return graph;
  };
  const auto flush_start = std::chrono::steady_clock::now();
  const FlushedSegmentDirectory built = build_flush_segment_directory(dir, std::move(input), services);
  const double flush = seconds_since(flush_start);
  std::printf("build: %.2f s on %d threads (%zu points); the whole segment write around it %.2f s\n",
              all_cores, tbb::this_task_arena::max_concurrency(), points, flush);
  SegmentInfo info;
  info.id = 1;
  info.node_count = built.summary.node_count;
  info.edge_count = built.summary.edge_count;
  info.segment_format_version = kSegmentFormatVersion;
  info.segment_data_id = built.output.identity.data_id;
  const auto view = open_segment_from_manifest(built.dir, info, config, {});

  std::vector<std::vector<uint64_t>> truth;
  for (size_t q = 0; q < kQueries; ++q) {
    const std::span<const float> query(data.data() + (points + q) * kDim, kDim);
    std::vector<uint64_t> ids;
    for (const HnswHit& h : search_segment_hnsw(*view, query, points, kK)) ids.push_back(h.node_id);
    truth.push_back(std::move(ids));
  }
  std::printf("%5s %10s %10s\n", "ef", "recall@10", "queries/s");
  for (const uint64_t ef : {10, 16, 24, 32, 48, 64, 96, 128}) {
    size_t found = 0;
    start = std::chrono::steady_clock::now();
    std::vector<std::vector<HnswHit>> answers(kQueries);
    for (size_t q = 0; q < kQueries; ++q) {
      const std::span<const float> query(data.data() + (points + q) * kDim, kDim);
      answers[q] = search_segment_hnsw(*view, query, ef, kK);
    }
    const double elapsed = seconds_since(start);
    for (size_t q = 0; q < kQueries; ++q) {
      for (const HnswHit& h : answers[q]) found += std::count(truth[q].begin(), truth[q].end(), h.node_id);
    }
    std::printf("%5lu %10.4f %10.0f\n", static_cast<unsigned long>(ef),
                static_cast<double>(found) / (kK * kQueries), kQueries / elapsed);
  }
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace quarvelle

// hnsw_bench [data file] [points, at most 100000] [--one-thread] [--build-only] [--digest] [--scalar]
int main(int argc, char** argv) {
  // The first two arguments are positional: an option in their place would be taken for the
  // data file and get 25 MB of vectors written under its name.
  for (int i = 1; i < std::min(argc, 3); ++i) {
    if (argv[i][0] == '-') {
      std::fprintf(stderr, "usage: hnsw_bench [data file] [points] [--one-thread] [--build-only] [--digest] [--scalar]\n");
      return 2;
    }
  }
  const char* path = argc > 1 ? argv[1] : "/tmp/quarvelle_hnsw_bench.f32";
  const size_t points = argc > 2 ? std::min<size_t>(std::stoul(argv[2]), quarvelle::kPoints) : quarvelle::kPoints;
  bool one_thread = false;
  bool build_only = false;
  bool digest = false;
  for (int i = 3; i < argc; ++i) {
    one_thread = one_thread || std::string(argv[i]) == "--one-thread";
    build_only = build_only || std::string(argv[i]) == "--build-only";
    digest = digest || std::string(argv[i]) == "--digest";
    if (std::string(argv[i]) == "--scalar") quarvelle::set_dense_fast_paths(false);
  }
  return quarvelle::run(path, points, one_thread, build_only, digest);
}
