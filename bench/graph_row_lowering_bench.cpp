// Graph-row lowering and normalisation of the pattern the explain target names: four node
// patterns, three edges and a WHERE of five conjuncts with two parameters, against a view's label
// catalog (the pattern names ids and labels, no keys, so no stored record is read). Its peer is a deep copy of the same query, the floor of any stage that
// builds a new form of it: the ratio says how many copies lowering costs.
//
//   build/graph_row_lowering_bench --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "graph_row_ir/bound_pattern.h"
#include "graph_row_ir/lowered_query.h"
#include "manifest/label_registry.h"
#include "memtable/memtable.h"

namespace quarvelle {
namespace {

using E = GraphRowExpr;
using B = GraphRowBinaryOp;

GraphRowQuery bench_query() {
  GraphRowQuery q;
  auto node = [](std::string alias, std::string label) {
    GraphNodePattern n;
    n.alias = std::move(alias);
    n.label_filter = NodeLabelFilter{{std::move(label)}, LabelMatchMode::Any};
    return n;
  };
  q.nodes = {node("a", "Person"), node("b", "Person"), node("c", "City"), node("d", "Company")};
  q.nodes[0].ids = {1, 2, 3};
  auto edge = [](std::string alias, std::string from, std::string to, std::string label) {
    GraphEdgePattern e;
    e.alias = std::move(alias);
    e.from_alias = std::move(from);
    e.to_alias = std::move(to);
    e.label_filter = {std::move(label)};
    return GraphPatternPiece(std::move(e));
  };
  q.pieces = {edge("r1", "a", "b", "KNOWS"), edge("r2", "b", "c", "LIVES_IN"), edge("r3", "b", "d", "WORKS_AT")};
  auto conj = [](E l, E r) { return E::binary(std::move(l), B::And, std::move(r)); };
  q.where_ = conj(conj(conj(conj(E::binary(E::property("a", "age"), B::Gt, E::param("min_age")),
                                 E::binary(E::property("b", "age"), B::Lt, E::uinteger(65))),
                            E::binary(E::property("c", "name"), B::Eq, E::param("city"))),
                       E::binary(E::edge_field("r1", GraphRowEdgeField::Weight), B::Ge, E::floating(0.5))),
                  E::is_not_null(E::property("d", "founded")));
  q.params.insert_or_assign("min_age", PropValue::integer(30));
  q.params.insert_or_assign("city", PropValue::string("Lyon"));
  q.return_items = std::vector<GraphProjectItem>{{E::binding("a"), std::nullopt, {}},
                                                 {E::property("c", "name"), std::nullopt, {}},
                                                 {E::binding("d"), std::string("company"), {}}};
  q.order_by = {{E::property("a", "age"), OrderDirection::Desc}};
  q.page.limit = 100;
  return q;
}

ReadView bench_view() {
  auto labels = std::make_shared<LabelCatalog>();
  labels->node_names_to_ids = {{"Person", 1}, {"City", 2}, {"Company", 3}};
  labels->edge_names_to_ids = {{"KNOWS", 1}, {"LIVES_IN", 2}, {"WORKS_AT", 3}};
  auto sources = std::make_shared<ReadSources>();
  sources->active_memtable = new_memtable();
  ReadView view;
  view.sources = std::move(sources);
  view.labels = std::move(labels);
  return view;
}

void BM_LowerAndNormalise(benchmark::State& state) {
  const GraphRowQuery q = bench_query();
  const ReadView view = bench_view();
  for (auto _ : state) {
    LoweredGraphRowQuery lowered = lower_graph_row_request(q);
    BoundGraphPattern bound = normalize_graph_row_query(view, lowered);
    benchmark::DoNotOptimize(bound.edges.data());
  }
}
BENCHMARK(BM_LowerAndNormalise);

void BM_CopyQuery(benchmark::State& state) {
  const GraphRowQuery q = bench_query();
  for (auto _ : state) {
    GraphRowQuery copy = q;
    benchmark::DoNotOptimize(copy.nodes.data());
  }
}
BENCHMARK(BM_CopyQuery);

}  // namespace
}  // namespace quarvelle
