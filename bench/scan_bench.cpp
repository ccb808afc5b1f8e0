// Label scans, counts and property finds through a read view: over a segment of 1M nodes behind
// an empty active memtable (listings taken as they stand), over an active memtable of 200k
// nodes, and over the same segment with a memtable of 100k newer versions in front (every
// candidate checked on its newest version). Items are ids returned or nodes examined.
//
//   make bench   (or: build-bench/scan_bench --benchmark_filter=...)
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "memtable/memtable_apply.h"
#include "read/label_scans.h"
#include "read/property_finds.h"
#include "segment/segment_open.h"
#include "segment/segment_writer.h"

namespace quarvelle {
namespace {

// Ids run from 1 to this value, and every even id carries kHalf, so a scan of that label over the
// segment returns 500,000 ids.
constexpr uint64_t kSegmentNodes = 1'000'000;
constexpr uint64_t kMemtableNodes = 200'000;
constexpr uint32_t kAll = 1;
constexpr uint32_t kHalf = 2;

// Every field but updated_at is derived from the id, so writing an id a second time gives a newer
// version with the same labels and properties, and results stay comparable between the views.
NodeRecord bench_node(uint64_t id, int64_t updated_at) {
  NodeRecord r;
  r.id = id;
  // Must stay in ascending order, since from_sorted_unchecked is handed the array as already
  // sorted.
  const uint32_t both[] = {kAll, kHalf};
  const uint32_t one[] = {kAll};
  r.labels = id % 2 == 0 ? NodeLabelSet::from_sorted_unchecked(both) : NodeLabelSet::from_sorted_unchecked(one);
  r.key = "node-" + std::to_string(id);
  r.updated_at = updated_at;
  r.weight = 1.0f;
  // 90 is even, so an even id has an even age: the nodes of kHalf take only 45 of the 90 ages.
  r.props.insert_or_assign("age", PropValue::integer(static_cast<int64_t>(id % 90)));
  r.props.insert_or_assign("name", PropValue::string("n" + std::to_string(id % 1000)));
  return r;
}

// Writes ids first, first + step and so on up to last. seq is read and advanced: the first write
// gets seq + 1, and on return it holds the last number used, which callers continue from or
// publish as the view's visible_seq.
std::shared_ptr<Memtable> filled(uint64_t first, uint64_t last, uint64_t step, uint64_t& seq) {
  auto memtable = new_memtable();
  for (uint64_t id = first; id <= last; id += step) {
    memtable_apply_op(*memtable, WalOp(bench_node(id, 1'700'000'000'000 + static_cast<int64_t>(id))), ++seq);
  }
  return memtable;
}

// A segment of kSegmentNodes nodes and, in front of it, `front` (or an empty memtable).
std::shared_ptr<const ReadView> segment_view(bool with_front) {
  uint64_t seq = 0;
  auto memtable = filled(1, kSegmentNodes, 1, seq);
  const FlushLiveRecords live = collect_flush_live_records(*memtable);
  FlushBuildInput in;
  in.segment_id = 1;
  in.node_map = live.nodes;
  in.edge_map = live.edges;
  in.frozen_memtable = memtable;
  std::string pattern = (std::filesystem::temp_directory_path() / "quarvelle-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern must be a writable string, and it holds the real
  // path only after this call.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  const std::filesystem::path root = pattern;
  const FlushedSegmentDirectory built = build_flush_segment_directory(root, std::move(in));
  const SegmentInfo info{1, built.summary.node_count, built.summary.edge_count,
                         kSegmentFormatVersion, built.output.identity.data_id};
  auto sources = std::make_shared<ReadSources>();
  // Continuing the same seq makes the front newer than the segment: its writes are numbered
  // 1,000,001 to 1,100,000, for ids 1, 11, 21 up to 999,991.
  sources->active_memtable = with_front ? filled(1, kSegmentNodes, 10, seq) : new_memtable();
  sources->segments.push_back(open_segment_from_manifest(built.dir, info, {}, {}));
  // The directory goes while the segment is still in use. This relies on POSIX keeping open or
  // mapped files readable after their names are removed, so the segment must not reopen its files
  // by path later.
  std::filesystem::remove_all(root);
  auto view = std::make_shared<ReadView>();
  view->sources = std::move(sources);
  // The last number assigned, so that no write of either memtable lies above the view's limit.
  view->visible_seq = seq;
  return view;
}

std::shared_ptr<const ReadView> memtable_view() {
  uint64_t seq = 0;
  auto sources = std::make_shared<ReadSources>();
  sources->active_memtable = filled(1, kMemtableNodes, 1, seq);
  auto view = std::make_shared<ReadView>();
  view->sources = std::move(sources);
  view->visible_seq = seq;
  return view;
}

// The first call builds all three views, whichever one is asked for, and they live until the
// program exits. Benchmarks call this before their timing loop, so the build is not measured. 0 is
// the segment alone, 1 the segment with newer versions in front, and anything else the memtable.
const ReadView& view_of(int which) {
  static const auto segment = segment_view(false);
  static const auto layered = segment_view(true);
  static const auto memtable = memtable_view();
  return which == 0 ? *segment : which == 1 ? *layered : *memtable;
}

void BM_LabelScan(benchmark::State& state) {
  const ReadView& view = view_of(static_cast<int>(state.range(0)));
  size_t n = 0;
  for (auto _ : state) {
    const auto ids = resolve_visible_nodes(view, kHalf);
    n += ids.size();
    // Makes the result count as used, so the compiler cannot drop the work that produced it.
    benchmark::DoNotOptimize(ids.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_LabelScan)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_LabelPage(benchmark::State& state) {
  const ReadView& view = view_of(static_cast<int>(state.range(0)));
  size_t n = 0;
  for (auto _ : state) {
    const IdPage page = page_nodes_by_labels(view, kHalf, {100, 50'000});
    n += page.ids.size();
    benchmark::DoNotOptimize(page.ids.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_LabelPage)->Arg(0)->Arg(1)->Arg(2);

void BM_LabelCount(benchmark::State& state) {
  const ReadView& view = view_of(static_cast<int>(state.range(0)));
  const uint32_t labels[] = {kHalf};
  // Built once ahead of the loop, so that only the counting is timed.
  const auto filter = ResolvedNodeLabelFilter::by_ids(LabelMatchMode::All, labels);
  size_t n = 0;
  for (auto _ : state) {
    const uint64_t count = count_visible_nodes_by_labels(view, filter);
    n += count;
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_LabelCount)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_LabelSetCount(benchmark::State& state) {
  const ReadView& view = view_of(static_cast<int>(state.range(0)));
  // Every node has kAll, so asking for both labels selects the same even ids as kHalf alone. The
  // difference from BM_LabelCount is therefore the cost of the second label.
  const uint32_t labels[] = {kAll, kHalf};
  const auto filter = ResolvedNodeLabelFilter::by_ids(LabelMatchMode::All, labels);
  size_t n = 0;
  for (auto _ : state) {
    const uint64_t count = count_visible_nodes_by_labels(view, filter);
    n += count;
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_LabelSetCount)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Items: nodes of the label examined.
void BM_EqualityFindScan(benchmark::State& state) {
  const ReadView& view = view_of(static_cast<int>(state.range(0)));
  // Counted once, outside the timing. The find returns only its matches, so the rate is based on
  // this number instead: 500,000 per iteration over the segment, 100,000 over the memtable.
  const uint64_t examined = count_visible_nodes_by_labels(
      view, ResolvedNodeLabelFilter::by_ids(LabelMatchMode::All, std::vector<uint32_t>{kHalf}));
  size_t n = 0;
  for (auto _ : state) {
    // Ages equal 42 at ids 42, 132, 222 and so on, all even, so one in 45 of the label's nodes
    // matches: 11,111 in the segment and 2,222 in the memtable.
    const auto ids = find_nodes_by_property_scan(view, kHalf, "age", PropValue::integer(42));
    n += examined;
    benchmark::DoNotOptimize(ids.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_EqualityFindScan)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_RangeFindScan(benchmark::State& state) {
  const ReadView& view = view_of(static_cast<int>(state.range(0)));
  const uint64_t examined = count_visible_nodes_by_labels(
      view, ResolvedNodeLabelFilter::by_ids(LabelMatchMode::All, std::vector<uint32_t>{kHalf}));
  size_t n = 0;
  for (auto _ : state) {
    // An integer lower bound with a floating upper one makes the find compare across number kinds.
    // Of the even ages, 10, 12, 14, 16, 18 and 20 fall inside.
    const RangePage page =
        find_nodes_in_range(view, kHalf, "age", RangeBound::included(PropValue::integer(10)),
                            RangeBound::excluded(PropValue::floating(20.5)), {100, std::nullopt})
            .page;
    // Adds the label's node count, not the size of the page.
    n += examined;
    benchmark::DoNotOptimize(page.ids.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_RangeFindScan)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarvelle
