// Segment flush build throughput: a frozen memtable of 100K nodes and 1M edges turned into a
// segment directory's components on the shared worker pool. Run pinned to two cores
// (taskset -c 0,1) to read the figure the build is held to; items/s counts edges.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>

#include "engine/cpu_pool.h"
#include "memtable/memtable.h"
#include "memtable/memtable_apply.h"
#include "segment/segment_writer.h"

namespace quarvelle {
namespace {

constexpr uint64_t kNodes = 100'000;
constexpr uint64_t kEdges = 1'000'000;

struct Fixture {
  std::shared_ptr<Memtable> memtable = new_memtable();
  FlushLiveRecords live;
  std::filesystem::path root;

  Fixture() {
    std::mt19937_64 rng(42);
    uint64_t seq = 0;
    for (uint64_t id = 1; id <= kNodes; ++id) {
      NodeRecord n;
      n.id = id;
      const uint32_t label = static_cast<uint32_t>(1 + id % 3);
      n.labels = NodeLabelSet::from_sorted_unchecked(std::span(&label, 1));
      n.key = "node-" + std::to_string(id);
      n.created_at = n.updated_at = 1'700'000'000'000 + static_cast<int64_t>(id);
      n.weight = 1.0f;
      n.props.insert_or_assign("rank", PropValue::integer(static_cast<int64_t>(id % 1000)));
      memtable_apply_op(*memtable, WalOp(std::move(n)), ++seq);
    }
    for (uint64_t id = 1; id <= kEdges; ++id) {
      EdgeRecord e;
      e.id = kNodes + id;
      e.from = 1 + rng() % kNodes;
      e.to = 1 + rng() % kNodes;
      e.label_id = static_cast<uint32_t>(1 + rng() % 4);
      e.created_at = e.updated_at = 1'700'000'000'000 + static_cast<int64_t>(id);
      e.weight = static_cast<float>(rng() % 1000) / 100.0f;
      e.valid_from = 0;
      e.props.insert_or_assign("w", PropValue::integer(static_cast<int64_t>(id % 97)));
      memtable_apply_op(*memtable, WalOp(std::move(e)), ++seq);
    }
    live = collect_flush_live_records(*memtable);
    std::string pattern = (std::filesystem::temp_directory_path() / "quarvelle-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

FlushBuildInput input(const Fixture& f, uint64_t segment_id) {
  FlushBuildInput in;
  in.segment_id = segment_id;
  in.node_map = f.live.nodes;
  in.edge_map = f.live.edges;
  in.frozen_memtable = f.memtable;
  in.degree_deltas = std::vector<DegreeDeltaEntry>{};
  return in;
}

// flush_segment alone: the components of "segment.core" and the external files.
void BM_FlushSegment(benchmark::State& state) {
  Fixture& f = fixture();
  FlushServices services;
  services.pool = &shared_cpu_pool();
  uint64_t id = 0;
  for (auto _ : state) {
    FlushBuildInput in = input(f, ++id);
    in.segment_dir = f.root / ("build_" + std::to_string(id));
    benchmark::DoNotOptimize(flush_segment(in, services));
    state.PauseTiming();
    std::filesystem::remove_all(in.segment_dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEdges));
}
BENCHMARK(BM_FlushSegment)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The whole directory: build, component manifest, syncs and the rename into place.
void BM_FlushSegmentDirectory(benchmark::State& state) {
  Fixture& f = fixture();
  FlushServices services;
  services.pool = &shared_cpu_pool();
  uint64_t id = 1000;
  for (auto _ : state) {
    const auto segments = f.root / "segments";
    benchmark::DoNotOptimize(build_flush_segment_directory(segments, input(f, ++id), services));
    state.PauseTiming();
    std::filesystem::remove_all(segments);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEdges));
}
BENCHMARK(BM_FlushSegmentDirectory)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The flush worker's preparation before the build: the live node and edge maps.
void BM_CollectLiveRecords(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(collect_flush_live_records(*f.memtable));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEdges));
}
BENCHMARK(BM_CollectLiveRecords)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quarvelle
