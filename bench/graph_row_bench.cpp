// The graph-row evaluation core: a WHERE of ten comparisons and boolean operators over one
// million binding rows (batches of 1024 rows of five scalar slots), the order and logical row
// keys of one million rows with a sort by them, and the encoding and decoding of 100,000 cursor
// tokens. bench/python/graph_row_bench.py runs the same WHERE with Python's eval and sqlite3
// and prints the ratios.
//
//   make bench   (or: build-bench/graph_row_bench --benchmark_filter=...)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "graph_row/cursor.h"
#include "graph_row/eval.h"
#include "graph_row/expr.h"

namespace quarvelle {
namespace {

constexpr size_t kRows = 1'000'000;
constexpr size_t kBatchRows = 1024;

// splitmix64, mirrored by the Python side so that both evaluate the same values.
struct SplitMix {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
};

struct Columns {
  int64_t a;
  double b;
  int64_t c;
  std::string d;
  uint64_t e;
};

Columns row_values(SplitMix& rng) {
  Columns v;
  v.a = static_cast<int64_t>(rng.next() % 1000);
  v.b = static_cast<double>(rng.next() >> 11) / 9007199254740992.0;
  v.c = static_cast<int64_t>(rng.next() % 1000) - 500;
  const uint64_t d = rng.next() % 16;
  v.d = std::string("s") + static_cast<char>('0' + d / 10) + static_cast<char>('0' + d % 10);
  v.e = rng.next() % (uint64_t{1} << 41);
  return v;
}

BindingSchema bench_schema() {
  BindingSchema schema;
  for (const char* name : {"a", "b", "c", "d", "e"}) schema.add_slot(BindingSlotKind::Scalar, name, name, false);
  return schema;
}

std::vector<BindingBatch> bench_batches(const BindingSchema& schema) {
  SplitMix rng{46};
  std::vector<BindingBatch> batches;
  for (size_t r = 0; r < kRows; ++r) {
    if (r % kBatchRows == 0) {
      batches.emplace_back(schema.counts());
      batches.back().reserve(kBatchRows);
    }
    Columns v = row_values(rng);
    RowSlots s = batches.back().add_row();
    bind_scalar_slot(s.scalars, 0, GraphExprValue::integer(v.a));
    bind_scalar_slot(s.scalars, 1, GraphExprValue::floating(v.b));
    bind_scalar_slot(s.scalars, 2, GraphExprValue::integer(v.c));
    bind_scalar_slot(s.scalars, 3, GraphExprValue::string(std::move(v.d)));
    bind_scalar_slot(s.scalars, 4, GraphExprValue::uinteger(v.e));
  }
  return batches;
}

// (a > 100 AND a <= 900 AND b < 0.75 AND c <> 0 AND c >= -400)
//   AND (d >= 's03' OR e < 1000000000000 OR b > 0.5) AND (a <> 500 AND c < 450)
GraphRowExpr bench_where() {
  using E = GraphRowExpr;
  using Op = GraphRowBinaryOp;
  auto cmp = [](const char* alias, Op op, E rhs) { return E::binary(E::binding(alias), op, std::move(rhs)); };
  auto all = [](std::vector<E> parts, Op op) {
    E out = std::move(parts[0]);
    for (size_t i = 1; i < parts.size(); ++i) out = E::binary(std::move(out), op, std::move(parts[i]));
    return out;
  };
  std::vector<E> first;
  first.push_back(cmp("a", Op::Gt, E::integer(100)));
  first.push_back(cmp("a", Op::Le, E::integer(900)));
  first.push_back(cmp("b", Op::Lt, E::floating(0.75)));
  first.push_back(cmp("c", Op::Neq, E::integer(0)));
  first.push_back(cmp("c", Op::Ge, E::integer(-400)));
  std::vector<E> second;
  second.push_back(cmp("d", Op::Ge, E::string("s03")));
  second.push_back(cmp("e", Op::Lt, E::integer(1000000000000)));
  second.push_back(cmp("b", Op::Gt, E::floating(0.5)));
  std::vector<E> third;
  third.push_back(cmp("a", Op::Neq, E::integer(500)));
  third.push_back(cmp("c", Op::Lt, E::integer(450)));
  std::vector<E> groups;
  groups.push_back(all(std::move(first), Op::And));
  groups.push_back(all(std::move(second), Op::Or));
  groups.push_back(all(std::move(third), Op::And));
  return all(std::move(groups), Op::And);
}

// The WHERE over every batch, with the scalar columns packed (typed copies beside the slots) or not.
void run_where_ten_comparisons(benchmark::State& state, bool packed) {
  const BindingSchema schema = bench_schema();
  std::vector<BindingBatch> batches = bench_batches(schema);
  if (packed) {
    for (BindingBatch& batch : batches) batch.pack_scalar_columns();
  }
  const BoundGraphRowExpr where = bind_graph_row_expr(bench_where(), schema, nullptr);
  std::vector<uint8_t> keep;
  uint64_t kept = 0;
  for (auto _ : state) {
    kept = 0;
    for (const BindingBatch& batch : batches) {
      eval_where_batch(where, batch, keep);
      kept += static_cast<uint64_t>(std::count(keep.begin(), keep.end(), uint8_t{1}));
    }
    benchmark::DoNotOptimize(kept);
  }
  state.counters["rows_kept"] = static_cast<double>(kept);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}

void BM_WhereTenComparisons(benchmark::State& state) { run_where_ten_comparisons(state, false); }
BENCHMARK(BM_WhereTenComparisons)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_WhereTenComparisonsPacked(benchmark::State& state) { run_where_ten_comparisons(state, true); }
BENCHMARK(BM_WhereTenComparisonsPacked)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// What the packing costs the producer of the batches, once per batch.
void BM_PackScalarColumns(benchmark::State& state) {
  const BindingSchema schema = bench_schema();
  std::vector<BindingBatch> batches = bench_batches(schema);
  for (auto _ : state) {
    for (BindingBatch& batch : batches) batch.pack_scalar_columns();
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_PackScalarColumns)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// ORDER BY d DESC, b, with the logical row key of the five slots; keys made once per row, then
// a sort that compares keys only. BM_SortKeys writes sort bytes, BM_SortKeysAtoms builds atom
// lists and sorts with compare_row_key_lists (the reference order, checked equal before timing).
struct SortKeysSetup {
  BindingSchema schema = bench_schema();
  std::vector<BindingBatch> batches = bench_batches(schema);
  std::vector<BoundOrderItem> items;
  std::vector<uint8_t> directions;

  SortKeysSetup() {
    items.push_back({BoundGraphRowExpr::of_slot(BindingSlotKind::Scalar, 3), true});
    items.push_back({BoundGraphRowExpr::of_slot(BindingSlotKind::Scalar, 1), false});
    directions = order_directions(items);
  }

  std::vector<uint32_t> sort_by_bytes() const {
    RowSortKeys keys;
    keys.reserve(kRows, 96);
    for (const BindingBatch& batch : batches) {
      for (size_t r = 0; r < batch.size(); ++r) {
        append_order_sort_bytes(keys.bytes(), items, batch.row(r));
        append_logical_row_sort_bytes(keys.bytes(), batch.row(r), schema.entries());
        keys.end_row();
      }
    }
    return keys.sorted_order();
  }

  std::vector<uint32_t> sort_by_atoms() const {
    struct Keyed {
      std::vector<SortAtom> order;
      std::vector<SortAtom> logical;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(kRows);
    for (const BindingBatch& batch : batches) {
      for (size_t r = 0; r < batch.size(); ++r) {
        keyed.push_back({eval_order_keys(items, batch.row(r)), build_logical_row_key(batch.row(r), schema.entries())});
      }
    }
    std::vector<uint32_t> order(keyed.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
      return compare_row_key_lists(keyed[x].order, keyed[x].logical, keyed[y].order, keyed[y].logical, directions) < 0;
    });
    return order;
  }
};

void BM_SortKeys(benchmark::State& state) {
  const SortKeysSetup setup;
  if (setup.sort_by_bytes() != setup.sort_by_atoms()) {
    state.SkipWithError("sort bytes and atoms order the rows differently");
    return;
  }
  for (auto _ : state) {
    std::vector<uint32_t> order = setup.sort_by_bytes();
    benchmark::DoNotOptimize(order.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_SortKeys)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_SortKeysAtoms(benchmark::State& state) {
  const SortKeysSetup setup;
  for (auto _ : state) {
    std::vector<uint32_t> order = setup.sort_by_atoms();
    benchmark::DoNotOptimize(order.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_SortKeysAtoms)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_CursorEncodeDecode(benchmark::State& state) {
  constexpr size_t kTokens = 100'000;
  SplitMix rng{7};
  std::vector<GraphRowCursor> cursors(kTokens);
  for (auto& c : cursors) {
    c.effective_at_epoch = 1700000000000;
    c.page_sequence = rng.next() % 100;
    c.query_fingerprint = rng.next();
    c.order_atoms = {value_to_order_atom(GraphExprValue::integer(static_cast<int64_t>(rng.next() % 1000))),
                     SortAtom::string("name-" + std::to_string(rng.next() % 10000))};
    c.logical_row_key = {SortAtom::node_id(rng.next()), SortAtom::edge_id(rng.next()), SortAtom::null()};
  }
  const GraphRowCursorLimits limits{1000, kDefaultMaxCursorBytes};
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const auto& c : cursors) {
      auto decoded = decode_graph_row_cursor(GraphPageRequest{0, 10, encode_graph_row_cursor(c, kDefaultMaxCursorBytes)}, limits);
      sum += decoded->page_sequence;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTokens));
}
BENCHMARK(BM_CursorEncodeDecode)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace quarvelle
