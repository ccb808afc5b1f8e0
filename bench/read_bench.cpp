// Point and batch reads through a read view: one node by id from the active memtable, the same
// with the record three frozen memtables down, the same from a segment of 1M nodes behind empty
// memtables, and batches of ids in random order. The memtables hold 200k nodes each.
//
//   make bench   (or: build-bench/read_bench --benchmark_filter=...)
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "memtable/memtable_apply.h"
#include "read/batch_reads.h"
#include "read/point_reads.h"
#include "read/source_list.h"
#include "segment/segment_open.h"
#include "segment/segment_writer.h"

namespace quarvelle {
namespace {

constexpr uint64_t kNodes = 200'000;
constexpr uint64_t kSegmentNodes = 1'000'000;
constexpr uint64_t kLookupIds = 1 << 14;
constexpr uint32_t kNodeLabel = 1;

NodeRecord bench_node(uint64_t id) {
  NodeRecord r;
  r.id = id;
  const uint32_t labels[] = {kNodeLabel};
  r.labels = NodeLabelSet::from_sorted_unchecked(labels);
  r.key = "node-" + std::to_string(id);
  r.created_at = 1'700'000'000'000;
  r.updated_at = 1'700'000'000'000;
  r.weight = 1.0f;
  r.props.insert_or_assign("age", PropValue::integer(static_cast<int64_t>(id % 90)));
  r.props.insert_or_assign("name", PropValue::string("n" + std::to_string(id % 1000)));
  return r;
}

// A view whose nodes all live in the memtable at `depth` (0: the active one), with `frozen`
// frozen memtables between; the newer memtables hold other ids.
std::shared_ptr<const ReadView> build_view(size_t frozen, size_t depth) {
  auto sources = std::make_shared<ReadSources>();
  std::vector<std::shared_ptr<Memtable>> memtables;  // oldest first
  for (size_t i = 0; i <= frozen; ++i) memtables.push_back(new_memtable());
  uint64_t seq = 0;
  const size_t home = frozen - depth;
  for (size_t m = 0; m < memtables.size(); ++m) {
    const uint64_t first = m == home ? 1 : kNodes + 1 + m * kNodes;
    for (uint64_t id = first; id < first + kNodes; ++id) {
      memtable_apply_op(*memtables[m], WalOp(bench_node(id)), ++seq);
    }
  }
  sources->active_memtable = memtables.back();
  for (size_t m = memtables.size() - 1; m-- > 0;) {
    sources->frozen_memtables.push_back(ImmutableMemtableSlot{memtables[m], nullptr, 0, 0, false});
  }
  auto view = std::make_shared<ReadView>();
  view->sources = std::move(sources);
  view->visible_seq = seq;
  return view;
}

// Drawn from the first `range` ids: a small range keeps the records in cache, the whole range
// measures the cache misses of a large memtable.
std::vector<uint64_t> random_ids(size_t count, uint64_t range = kNodes) {
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<uint64_t> pick(1, range);
  std::vector<uint64_t> ids(count);
  for (auto& id : ids) id = pick(rng);
  return ids;
}

// One node by id per iteration, the ids drawn from the first state.range(0) ids.
void get_nodes_by_id(benchmark::State& state, const ReadView& view) {
  const SourceList list = source_list_of(view);
  const auto ids = random_ids(kLookupIds, static_cast<uint64_t>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(get_node_record_at(list, ids[i++ & (kLookupIds - 1)]));
  }
}

void BM_GetNodeActive(benchmark::State& state) {
  static const auto view = build_view(0, 0);
  get_nodes_by_id(state, *view);
}
BENCHMARK(BM_GetNodeActive)->Arg(kNodes)->Arg(4096);

void BM_GetNodeThreeFrozenDown(benchmark::State& state) {
  static const auto view = build_view(3, 3);
  get_nodes_by_id(state, *view);
}
BENCHMARK(BM_GetNodeThreeFrozenDown)->Arg(kNodes)->Arg(4096);

// One segment of kSegmentNodes nodes, flushed from a memtable and opened as the engine opens it,
// behind an empty active memtable.
std::shared_ptr<const ReadView> build_segment_view() {
  auto memtable = new_memtable();
  uint64_t seq = 0;
  for (uint64_t id = 1; id <= kSegmentNodes; ++id) {
    memtable_apply_op(*memtable, WalOp(bench_node(id)), ++seq);
  }
  const FlushLiveRecords live = collect_flush_live_records(*memtable);
  FlushBuildInput in;
  in.segment_id = 1;
  in.node_map = live.nodes;
  in.edge_map = live.edges;
  in.frozen_memtable = memtable;
  std::string pattern = (std::filesystem::temp_directory_path() / "quarvelle-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  const std::filesystem::path root = pattern;
  const FlushedSegmentDirectory built = build_flush_segment_directory(root, std::move(in));
  const SegmentInfo info{1, built.summary.node_count, built.summary.edge_count,
                         kSegmentFormatVersion, built.output.identity.data_id};
  auto sources = std::make_shared<ReadSources>();
  sources->active_memtable = new_memtable();
  sources->segments.push_back(open_segment_from_manifest(built.dir, info, {}, {}));
  // The point reads use only the components the open mapped, which outlive their files.
  std::filesystem::remove_all(root);
  auto view = std::make_shared<ReadView>();
  view->sources = std::move(sources);
  view->visible_seq = seq;
  return view;
}

void BM_GetNodeFromSegment(benchmark::State& state) {
  static const auto view = build_segment_view();
  get_nodes_by_id(state, *view);
}
BENCHMARK(BM_GetNodeFromSegment)->Arg(kSegmentNodes)->Arg(4096);

void BM_NodeMetasBatch(benchmark::State& state) {
  static const auto view = build_view(3, 1);
  const SourceList list = source_list_of(*view);
  const auto ids = random_ids(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(get_node_metas(list, ids));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_NodeMetasBatch)->Arg(16)->Arg(1024);

void BM_ReadNodeRecordsBatch(benchmark::State& state) {
  static const auto view = build_view(3, 1);
  const SourceList list = source_list_of(*view);
  const auto ids = random_ids(static_cast<size_t>(state.range(0)));
  const NodeHydrationNeeds needs{PropertySelection::of_keys({"age"}), false, false, kHydrateNoVectors};
  for (auto _ : state) benchmark::DoNotOptimize(read_node_records(list, ids, needs));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadNodeRecordsBatch)->Arg(16)->Arg(1024);

}  // namespace
}  // namespace quarvelle
