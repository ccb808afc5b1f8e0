// Segment flush build throughput: a frozen memtable of 100K nodes and 1M edges turned into a
// segment directory's components on the shared worker pool. Run pinned to two cores
// (taskset -c 0,1) to read the figure the build is held to; items/s counts edges.
//
// Every byte of "segment.core" is digested twice with SHA-256: once in its component's payload
// digest and once in the container's. `hashed_MB` counts those bytes and BM_Sha256 gives this
// machine's rate for one stream, so `hashed_MB / BM_Sha256` is the CPU time the digests alone
// take: on a processor without the SHA instructions, most of the build.
#include <benchmark/benchmark.h>
#include <oneapi/tbb/task_group.h>

#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/checksum.h"
#include "engine/cpu_pool.h"
#include "memtable/memtable.h"
#include "memtable/memtable_apply.h"
#include "segment/segment_writer.h"
#include "stats/flush_stats.h"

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

// Where an iteration's time goes: the seconds from each stage's start to the next stage's start
// (the last one to the end of the build), and the CPU time of the whole process (every thread)
// during the build, which the machine's other load disturbs less than the wall time. Summed
// over the iterations and reported per iteration as counters.
class StageClock {
 public:
  void attach(FlushServices& services) {
    services.before_stage = [this](std::string_view stage) { enter(std::string(stage)); };
  }
  void begin_iteration() { cpu_at_start_ = process_cpu_seconds(); }
  void end_iteration() {
    enter({});
    cpu_seconds_ += process_cpu_seconds() - cpu_at_start_;
  }
  void report(benchmark::State& state) const {
    for (const auto& [stage, seconds] : totals_) {
      state.counters[stage] = benchmark::Counter(seconds, benchmark::Counter::kAvgIterations);
    }
    state.counters["cpu_s"] = benchmark::Counter(cpu_seconds_, benchmark::Counter::kAvgIterations);
  }

 private:
  static double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
  }

  void enter(std::string stage) {
    const auto now = std::chrono::steady_clock::now();
    if (!current_.empty()) totals_[current_] += std::chrono::duration<double>(now - since_).count();
    current_ = std::move(stage);
    since_ = now;
  }

  std::map<std::string, double> totals_;
  std::string current_;
  std::chrono::steady_clock::time_point since_;
  double cpu_at_start_ = 0;
  double cpu_seconds_ = 0;
};

// flush_segment alone: the components of "segment.core" and the external files.
void BM_FlushSegment(benchmark::State& state) {
  Fixture& f = fixture();
  FlushServices services;
  services.pool = &shared_cpu_pool();
  StageClock clock;
  clock.attach(services);
  uint64_t id = 0;
  double hashed_bytes = 0;
  for (auto _ : state) {
    FlushBuildInput in = input(f, ++id);
    in.segment_dir = f.root / ("build_" + std::to_string(id));
    clock.begin_iteration();
    const FlushBuildOutput out = flush_segment(in, services);
    clock.end_iteration();
    for (const ComponentRecord& r : out.component_records) {
      if (r.kind == ComponentKind::PackedSegmentContainer) hashed_bytes += 2.0 * r.payload_len;
    }
    state.PauseTiming();
    std::filesystem::remove_all(in.segment_dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEdges));
  state.counters["hashed_MB"] =
      benchmark::Counter(hashed_bytes / 1e6, benchmark::Counter::kAvgIterations);
  clock.report(state);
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

// The planner statistics of the same records alone, single-threaded as the flush runs it.
void BM_FlushPlannerStats(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    benchmark::DoNotOptimize(build_flush_planner_stats(*f.live.nodes, *f.live.edges, {}));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEdges));
}
BENCHMARK(BM_FlushPlannerStats)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The directory as the flush worker builds it: the statistics beside the segment build and
// "planner_stats.dat" written with it. Against BM_FlushSegmentDirectory, what statistics cost.
void BM_FlushSegmentDirectoryWithStats(benchmark::State& state) {
  Fixture& f = fixture();
  FlushServices services;
  services.pool = &shared_cpu_pool();
  uint64_t id = 2000;
  for (auto _ : state) {
    const auto segments = f.root / "segments";
    FlushBuildInput in = input(f, ++id);
    const uint64_t segment_id = in.segment_id;
    std::optional<PlannerStatsParts> parts;
    tbb::task_group stats_task;
    shared_cpu_pool().execute([&] {
      stats_task.run([&] { parts = build_flush_planner_stats(*f.live.nodes, *f.live.edges, {}); });
    });
    const auto add_stats = [&](const std::filesystem::path& dir, const FlushBuildOutput& out) {
      shared_cpu_pool().execute([&] { stats_task.wait(); });
      std::vector<ComponentRecord> extra;
      if (auto r = write_flush_planner_stats(dir, segment_id, {}, out, std::move(*parts))) {
        extra.push_back(std::move(*r));
      }
      return extra;
    };
    benchmark::DoNotOptimize(build_flush_segment_directory(segments, std::move(in), services, add_stats));
    state.PauseTiming();
    std::filesystem::remove_all(segments);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEdges));
}
BENCHMARK(BM_FlushSegmentDirectoryWithStats)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// One SHA-256 stream over 64 MiB fed in 64 KiB pieces, as the component writers feed theirs.
void BM_Sha256(benchmark::State& state) {
  const std::vector<uint8_t> piece(64 << 10, 0x5a);
  constexpr int kPieces = 1024;
  for (auto _ : state) {
    Sha256 hash;
    for (int i = 0; i < kPieces; ++i) hash.update(piece);
    benchmark::DoNotOptimize(hash.finish());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPieces *
                          static_cast<int64_t>(piece.size()));
}
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond);

// The flush worker's preparation before the build: the live node and edge maps.
void BM_CollectLiveRecords(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(collect_flush_live_records(*f.memtable));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEdges));
}
BENCHMARK(BM_CollectLiveRecords)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quarvelle
