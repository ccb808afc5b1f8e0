// Point and batch reads through a read view: one node by id from the active memtable, the same
// with the record three frozen memtables down, the same from a segment of 1M nodes behind empty
// memtables, and batches of ids in random order. The memtables hold 200k nodes each. Also the
// newest-wins lookups by key and by triple and the neighbour collection, over three frozen
// memtables and over a segment.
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
#include "graph/neighbors.h"
#include "memtable/memtable_apply.h"
#include "read/adjacency_scan.h"
#include "read/batch_reads.h"
#include "read/key_lookups.h"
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
constexpr uint32_t kEdgeLabel = 1;
constexpr uint64_t kGraphNodes = 20'000;
constexpr uint64_t kEdgesPerNode = 8;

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
std::shared_ptr<const ReadView> segment_view_of(std::shared_ptr<Memtable> memtable, uint64_t seq);

std::shared_ptr<const ReadView> build_segment_view() {
  auto memtable = new_memtable();
  uint64_t seq = 0;
  for (uint64_t id = 1; id <= kSegmentNodes; ++id) {
    memtable_apply_op(*memtable, WalOp(bench_node(id)), ++seq);
  }
  return segment_view_of(std::move(memtable), seq);
}

std::shared_ptr<const ReadView> segment_view_of(std::shared_ptr<Memtable> memtable, uint64_t seq) {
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

// --- Key and triple lookups, neighbours ---

void resolve_keys(benchmark::State& state, const ReadView& view) {
  const SourceList list = source_list_of(view);
  const auto ids = random_ids(kLookupIds, static_cast<uint64_t>(state.range(0)));
  std::vector<std::string> keys;
  keys.reserve(ids.size());
  for (const uint64_t id : ids) keys.push_back("node-" + std::to_string(id));
  size_t i = 0;
  for (auto _ : state) {
    const NodeKeyLookup one[] = {{kNodeLabel, keys[i++ & (kLookupIds - 1)]}};
    benchmark::DoNotOptimize(resolve_node_keys(list, one));
  }
}

void BM_ResolveNodeKeyThreeFrozenDown(benchmark::State& state) {
  static const auto view = build_view(3, 3);
  resolve_keys(state, *view);
}
BENCHMARK(BM_ResolveNodeKeyThreeFrozenDown)->Arg(kNodes);

void BM_ResolveNodeKeyFromSegment(benchmark::State& state) {
  static const auto view = build_segment_view();
  resolve_keys(state, *view);
}
BENCHMARK(BM_ResolveNodeKeyFromSegment)->Arg(kSegmentNodes);

EdgeRecord bench_edge(uint64_t id, uint64_t from, uint64_t to) {
  EdgeRecord e;
  e.id = id;
  e.from = from;
  e.to = to;
  e.label_id = kEdgeLabel;
  e.created_at = 1'700'000'000'000;
  e.updated_at = 1'700'000'000'000;
  e.weight = 1.0f;
  e.valid_from = 1'700'000'000'000;
  return e;
}

// Edge j of node n: to n + j + 1 (wrapping), id n * kEdgesPerNode + j.
uint64_t edge_target(uint64_t n, uint64_t j) { return (n + j) % kGraphNodes + 1; }

// kGraphNodes nodes, each with kEdgesPerNode outgoing edges; with `memtables` > 1 the edges are
// spread round robin over them (the nodes in the oldest), the newest one active.
std::shared_ptr<const ReadView> build_graph_view(size_t memtables) {
  std::vector<std::shared_ptr<Memtable>> tables;  // oldest first
  for (size_t i = 0; i < memtables; ++i) tables.push_back(new_memtable());
  uint64_t seq = 0;
  for (uint64_t n = 1; n <= kGraphNodes; ++n) memtable_apply_op(*tables[0], WalOp(bench_node(n)), ++seq);
  for (uint64_t n = 1; n <= kGraphNodes; ++n) {
    for (uint64_t j = 0; j < kEdgesPerNode; ++j) {
      const uint64_t id = n * kEdgesPerNode + j;
      memtable_apply_op(*tables[id % memtables], WalOp(bench_edge(id, n, edge_target(n, j))), ++seq);
    }
  }
  auto sources = std::make_shared<ReadSources>();
  sources->active_memtable = tables.back();
  for (size_t m = tables.size() - 1; m-- > 0;) {
    sources->frozen_memtables.push_back(ImmutableMemtableSlot{tables[m], nullptr, 0, 0, false});
  }
  auto view = std::make_shared<ReadView>();
  view->sources = std::move(sources);
  view->visible_seq = seq;
  return view;
}

std::shared_ptr<const ReadView> build_graph_segment_view() {
  const auto built = build_graph_view(1);
  return segment_view_of(built->sources->active_memtable, built->visible_seq);
}

const ReadView& graph_view(bool segment) {
  static const auto frozen = build_graph_view(4);
  static const auto flushed = build_graph_segment_view();
  return segment ? *flushed : *frozen;
}

void BM_FindEdgeByTriple(benchmark::State& state) {
  const SourceList list = source_list_of(graph_view(state.range(0) != 0));
  const auto nodes = random_ids(kLookupIds, kGraphNodes);
  size_t i = 0;
  for (auto _ : state) {
    const uint64_t n = nodes[i++ & (kLookupIds - 1)];
    benchmark::DoNotOptimize(find_edge_by_triple(list, n, edge_target(n, 3), kEdgeLabel));
  }
}
BENCHMARK(BM_FindEdgeByTriple)->Arg(0)->Arg(1);

void BM_FindEdgesByTriplesBatch(benchmark::State& state) {
  const SourceList list = source_list_of(graph_view(state.range(0) != 0));
  const auto nodes = random_ids(256, kGraphNodes);
  std::vector<EdgeTriple> triples;
  for (const uint64_t n : nodes) triples.push_back({n, edge_target(n, 5), kEdgeLabel});
  for (auto _ : state) benchmark::DoNotOptimize(find_edges_by_triples(list, triples));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(triples.size()));
}
BENCHMARK(BM_FindEdgesByTriplesBatch)->Arg(0)->Arg(1);

// The neighbour reads' view of the sources.
struct GraphSources {
  explicit GraphSources(const ReadView& view) : sources(source_list_of(view)) {}
  SourceList sources;
};

constexpr int64_t kGraphAt = 1'800'000'000'000;

void BM_CollectNeighbors(benchmark::State& state) {
  const GraphSources g(graph_view(state.range(0) != 0));
  const DeletedIdSets deleted = collect_deleted_id_sets(g.sources);
  const auto nodes = random_ids(kLookupIds, kGraphNodes);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(collect_neighbors(g.sources, nodes[i++ & (kLookupIds - 1)], Direction::Both,
                                               std::nullopt, 0, kGraphAt, std::nullopt, &deleted));
  }
}
BENCHMARK(BM_CollectNeighbors)->Arg(0)->Arg(1);

void BM_CollectNeighborsBatch(benchmark::State& state) {
  const GraphSources g(graph_view(state.range(0) != 0));
  const auto nodes = random_ids(256, kGraphNodes);
  for (auto _ : state) {
    benchmark::DoNotOptimize(collect_neighbors_batch(g.sources, nodes, Direction::Both, std::nullopt,
                                                     kGraphAt, std::nullopt));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(nodes.size()));
}
BENCHMARK(BM_CollectNeighborsBatch)->Arg(0)->Arg(1);

void BM_CollectIncidentEdges(benchmark::State& state) {
  const SourceList list = source_list_of(graph_view(state.range(0) != 0));
  const auto nodes = random_ids(64, kGraphNodes);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        collect_incident_edges(list, nodes, Direction::Both, std::nullopt, kNoEdgeLimit));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(nodes.size()));
}
BENCHMARK(BM_CollectIncidentEdges)->Arg(0)->Arg(1);

}  // namespace
}  // namespace quarvelle
