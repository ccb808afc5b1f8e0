// Memtable apply throughput, point-lookup and adjacency latency over a memtable of 1M records,
// and the resident memory of 1M small edges against the size estimate.
//
//   make bench   (or: build/memtable_bench --benchmark_filter=...)
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "memtable/degree_overlay.h"
#include "memtable/memtable.h"
#include "memtable/memtable_adjacency.h"
#include "memtable/memtable_apply.h"
#include "memtable/memtable_read.h"

namespace quarvelle {
namespace {

constexpr uint64_t kRecords = 1'000'000;
constexpr uint64_t kGraphNodes = 100'000;  // edges spread over this many endpoints
constexpr uint32_t kNodeLabel = 1;
constexpr uint64_t kLookupIds = 1 << 14;

std::string node_key(uint64_t id) { return "node-" + std::to_string(id); }

// Nodes and edges of the lookup and apply cases carry the same two properties, so that their
// figures compare like with like.
PropertyMap bench_props(uint64_t id) {
  PropertyMap props;
  props.insert_or_assign("age", PropValue::integer(static_cast<int64_t>(id % 90)));
  props.insert_or_assign("name", PropValue::string("n" + std::to_string(id % 1000)));
  return props;
}

NodeRecord bench_node(uint64_t id) {
  NodeRecord r;
  r.id = id;
  const uint32_t labels[] = {kNodeLabel};
  r.labels = NodeLabelSet::from_sorted_unchecked(labels);
  r.key = node_key(id);
  r.created_at = 1'700'000'000'000;
  r.updated_at = 1'700'000'000'000;
  r.weight = 1.0f;
  r.props = bench_props(id);
  return r;
}

// A small edge: no properties, one of four labels, endpoints spread over kGraphNodes nodes.
EdgeRecord small_edge(uint64_t id) {
  EdgeRecord e;
  e.id = id;
  e.from = id % kGraphNodes + 1;
  e.to = (id * 7919) % kGraphNodes + 1;
  e.label_id = static_cast<uint32_t>(1 + id % 4);
  e.created_at = 1'700'000'000'000;
  e.updated_at = 1'700'000'000'000;
  e.weight = 0.5f;
  return e;
}

EdgeRecord bench_edge(uint64_t id) {
  EdgeRecord e = small_edge(id);
  e.props = bench_props(id);
  return e;
}

// Records are built before the timed part, so that an apply case times the apply alone.
template <typename Make>
std::vector<WalOp> bench_ops(Make make) {
  std::vector<WalOp> ops;
  ops.reserve(kRecords);
  for (uint64_t id = 1; id <= kRecords; ++id) ops.emplace_back(make(id));
  return ops;
}

uint64_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0;
  unsigned long resident = 0;
  const int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return n == 2 ? resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

std::vector<uint64_t> random_ids(uint64_t max_id, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<uint64_t> dist(1, max_id);
  std::vector<uint64_t> ids(kLookupIds);
  for (uint64_t& id : ids) id = dist(rng);
  return ids;
}

// 1M nodes and 1M edges, built once for the read benchmarks.
const Memtable& read_fixture() {
  static const std::shared_ptr<Memtable> memtable = [] {
    auto mt = new_memtable();
    uint64_t seq = 0;
    for (uint64_t id = 1; id <= kRecords; ++id) memtable_apply_op(*mt, bench_node(id), ++seq);
    for (uint64_t id = 1; id <= kRecords; ++id) memtable_apply_op(*mt, bench_edge(id), ++seq);
    return mt;
  }();
  return *memtable;
}

// Registered first, so that no earlier benchmark's freed memory hides in the baseline.
void BM_SmallEdgesResidentMemory(benchmark::State& state) {
  for (auto _ : state) {
    malloc_trim(0);
    const uint64_t before = resident_bytes();
    auto mt = new_memtable();
    for (uint64_t id = 1; id <= kRecords; ++id) memtable_apply_op(*mt, small_edge(id), id);
    const uint64_t after = resident_bytes();
    const uint64_t approx = memtable_approx_bytes(*mt);
    state.counters["approx_bytes"] = static_cast<double>(approx);
    state.counters["rss_growth_bytes"] = static_cast<double>(after - before);
    state.counters["rss_total_bytes"] = static_cast<double>(after);
    state.counters["rss_per_approx"] = static_cast<double>(after - before) / static_cast<double>(approx);
    state.PauseTiming();
    mt.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SmallEdgesResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ApplyNodeUpserts(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto mt = new_memtable();
    std::vector<WalOp> ops = bench_ops(bench_node);
    state.ResumeTiming();
    uint64_t seq = 0;
    for (WalOp& op : ops) memtable_apply_op(*mt, std::move(op), ++seq);
    state.PauseTiming();
    mt.reset();
    ops.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
}
BENCHMARK(BM_ApplyNodeUpserts)->Iterations(2)->Unit(benchmark::kMillisecond);

// Every node of a 1M-node memtable rewritten once: each slot gains an older version.
void BM_ApplyNodeUpdates(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto mt = new_memtable();
    uint64_t seq = 0;
    for (uint64_t id = 1; id <= kRecords; ++id) memtable_apply_op(*mt, bench_node(id), ++seq);
    std::vector<WalOp> ops = bench_ops([](uint64_t id) {
      NodeRecord r = bench_node(id);
      r.updated_at += 1;
      return r;
    });
    state.ResumeTiming();
    for (WalOp& op : ops) memtable_apply_op(*mt, std::move(op), ++seq);
    state.PauseTiming();
    mt.reset();
    ops.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
}
BENCHMARK(BM_ApplyNodeUpdates)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_ApplyEdgeUpserts(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto mt = new_memtable();
    std::vector<WalOp> ops = bench_ops(bench_edge);
    state.ResumeTiming();
    uint64_t seq = 0;
    for (WalOp& op : ops) memtable_apply_op(*mt, std::move(op), ++seq);
    state.PauseTiming();
    mt.reset();
    ops.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
}
BENCHMARK(BM_ApplyEdgeUpserts)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_ApplyEdgeDeletes(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto mt = new_memtable();
    for (uint64_t id = 1; id <= kRecords; ++id) memtable_apply_op(*mt, bench_edge(id), id);
    state.ResumeTiming();
    for (uint64_t id = 1; id <= kRecords; ++id) {
      memtable_apply_op(*mt, DeleteEdgeOp{id, 1}, kRecords + id);
    }
    state.PauseTiming();
    mt.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
}
BENCHMARK(BM_ApplyEdgeDeletes)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_ApplyNodeDeletes(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto mt = new_memtable();
    for (uint64_t id = 1; id <= kRecords; ++id) memtable_apply_op(*mt, bench_node(id), id);
    state.ResumeTiming();
    for (uint64_t id = 1; id <= kRecords; ++id) {
      memtable_apply_op(*mt, DeleteNodeOp{id, 1}, kRecords + id);
    }
    state.PauseTiming();
    mt.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
}
BENCHMARK(BM_ApplyNodeDeletes)->Iterations(2)->Unit(benchmark::kMillisecond);

// One batch as a detach delete of a tenth of the nodes logs it: each node's edges, then the
// node, over 10,000 nodes with one edge out of each (i -> 7919 i + 1).
void BM_ApplyDetachDeleteBatch(benchmark::State& state) {
  constexpr uint64_t kNodes = 10'000;
  const auto target = [](uint64_t i) { return (i * 7919 + 1) % kNodes + 1; };
  for (auto _ : state) {
    state.PauseTiming();
    auto mt = new_memtable();
    uint64_t seq = 0;
    for (uint64_t id = 1; id <= kNodes; ++id) memtable_apply_op(*mt, bench_node(id), ++seq);
    std::vector<std::vector<uint64_t>> incident(kNodes + 1);
    for (uint64_t id = 1; id <= kNodes; ++id) {
      EdgeRecord e = small_edge(id);
      e.from = id;
      e.to = target(id);
      incident[e.from].push_back(id);
      incident[e.to].push_back(id);
      memtable_apply_op(*mt, std::move(e), ++seq);
    }
    std::vector<WalOp> batch;
    std::vector<bool> gone(kNodes + 1, false);
    for (uint64_t node = 1; node <= kNodes / 10; ++node) {
      for (const uint64_t e : incident[node]) {
        if (gone[e]) continue;
        gone[e] = true;
        batch.push_back(DeleteEdgeOp{e, 1});
      }
      batch.push_back(DeleteNodeOp{node, 1});
    }
    state.ResumeTiming();
    memtable_apply_ops(*mt, batch, seq + 1, nullptr);
    state.PauseTiming();
    mt.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ApplyDetachDeleteBatch)->Repetitions(15)->Unit(benchmark::kMicrosecond);

constexpr uint64_t kLatest = ~uint64_t{0};

// range(0): the number of distinct ids drawn from (1M: uniform over the whole memtable, every
// lookup a cold miss on this working set; 4096: a hot set that stays in cache).
void BM_GetNodeById(benchmark::State& state) {
  const Memtable& mt = read_fixture();
  const auto ids = random_ids(static_cast<uint64_t>(state.range(0)), 1);
  uint64_t i = 0;
  for (auto _ : state) {
    auto record = memtable_get_node_at(mt, ids[i++ % kLookupIds], kLatest);
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_GetNodeById)->Arg(kRecords)->Arg(4096);

void BM_LookupNodeKey(benchmark::State& state) {
  const Memtable& mt = read_fixture();
  std::vector<std::string> keys;
  for (const uint64_t id : random_ids(static_cast<uint64_t>(state.range(0)), 2)) {
    keys.push_back(node_key(id));
  }
  uint64_t i = 0;
  for (auto _ : state) {
    auto record = memtable_lookup_node_key(mt, kNodeLabel, keys[i++ % kLookupIds], kLatest);
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_LookupNodeKey)->Arg(kRecords)->Arg(4096);

void BM_GetEdgeById(benchmark::State& state) {
  const Memtable& mt = read_fixture();
  const auto ids = random_ids(static_cast<uint64_t>(state.range(0)), 3);
  uint64_t i = 0;
  for (auto _ : state) {
    auto record = memtable_get_edge_at(mt, ids[i++ % kLookupIds], kLatest);
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_GetEdgeById)->Arg(kRecords)->Arg(4096);

void BM_NodeDeletedAt(benchmark::State& state) {
  const Memtable& mt = read_fixture();
  const auto ids = random_ids(kRecords, 4);
  uint64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(memtable_node_deleted_at(mt, ids[i++ % kLookupIds], kLatest));
  }
}
BENCHMARK(BM_NodeDeletedAt);

// One whole-list read per call: about 20 entries (10 out, 10 in) per node.
void BM_AdjacencyEntriesBoth(benchmark::State& state) {
  const Memtable& mt = read_fixture();
  const auto ids = random_ids(kGraphNodes, 5);
  uint64_t i = 0;
  uint64_t entries = 0;
  for (auto _ : state) {
    auto list = memtable_adjacency_entries(mt, ids[i++ % kLookupIds], Direction::Both, std::nullopt, kLatest);
    entries += list.size();
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(static_cast<int64_t>(entries));
}
BENCHMARK(BM_AdjacencyEntriesBoth);

// A node's outgoing list paged through one cursor step (and one lock) at a time.
void BM_NextOutgoingEdgeIdWalk(benchmark::State& state) {
  const Memtable& mt = read_fixture();
  const auto ids = random_ids(kGraphNodes, 6);
  uint64_t i = 0;
  uint64_t steps = 0;
  for (auto _ : state) {
    const uint64_t node = ids[i++ % kLookupIds];
    std::optional<uint64_t> cursor;
    while ((cursor = memtable_next_outgoing_edge_id(mt, node, std::nullopt, kLatest, cursor))) ++steps;
  }
  state.SetItemsProcessed(static_cast<int64_t>(steps));
}
BENCHMARK(BM_NextOutgoingEdgeIdWalk);

void BM_ResolveNodeRecordsBatch(benchmark::State& state) {
  const Memtable& mt = read_fixture();
  const auto ids = random_ids(kRecords, 7);
  constexpr size_t kBatch = 256;
  std::vector<PositionedId> requests(kBatch);
  std::vector<std::optional<NodeRecord>> results(kBatch);
  uint64_t offset = 0;
  for (auto _ : state) {
    for (size_t p = 0; p < kBatch; ++p) requests[p] = {p, ids[(offset + p) % kLookupIds]};
    offset += kBatch;
    auto remaining = memtable_resolve_node_records(mt, requests, kLatest, results);
    benchmark::DoNotOptimize(remaining);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_ResolveNodeRecordsBatch);


// One bulk-load write's degree deltas (10,000 edges, so about 20,000 endpoints) merged into the
// overlay of a memtable whose edges reach `range(0)` nodes, as the write path does: each write
// recycles the version before the current one.
void BM_DegreeOverlayWrites(benchmark::State& state) {
  const uint64_t nodes = static_cast<uint64_t>(state.range(0));
  constexpr int kWrites = 64;
  std::mt19937_64 rng(17);
  std::vector<DegreeDeltaMap> writes(kWrites);
  for (DegreeDeltaMap& deltas : writes) {
    for (int e = 0; e < 10'000; ++e) {
      DegreeCounters out;
      out.out_count = 1;
      out.out_weight = 0.5;
      add_node_degree_delta(deltas, rng() % nodes, out);
      DegreeCounters in;
      in.in_count = 1;
      in.in_weight = 0.5;
      add_node_degree_delta(deltas, rng() % nodes, in);
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    DegreeOverlayVersions versions;
    std::shared_ptr<const DegreeOverlay> current = new_degree_overlay();
    // The overlay already holds most nodes, as it does once a load is under way.
    for (int w = 0; w < kWrites; ++w) current = versions.next(current, writes[w]);
    state.ResumeTiming();
    for (int w = 0; w < kWrites; ++w) current = versions.next(current, writes[w]);
    benchmark::DoNotOptimize(current);
  }
  state.SetItemsProcessed(state.iterations() * kWrites * 10'000);
}
BENCHMARK(BM_DegreeOverlayWrites)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarvelle
