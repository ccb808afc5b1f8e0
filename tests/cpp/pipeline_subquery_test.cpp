// CALL stages over hand-made input rows: one inner run per distinct correlation key, the inner
// Match planned once per run whatever the number of keys, the run-wide budget, and the EXISTS
// probe shapes.
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine_error.h"
#include "pipeline_exec/pipeline_exists.h"
#include "pipeline_exec/pipeline_run.h"
#include "pipeline_exec/pipeline_subquery.h"
#include "pipeline_exec/pipeline_values.h"
#include "pipeline_ir/validate.h"
#include "source_world.h"

namespace quarvelle {
namespace {

using V = GraphExprValue;

GraphProjectStage returning(std::vector<std::string> names) {
  GraphProjectStage r;
  r.items.kind = GraphProjectItems::Kind::Items;
  for (std::string& n : names) r.items.items.push_back({GraphRowExpr::binding(n), std::nullopt, {}});
  return r;
}

GraphPipelineMatchStage match_node(std::string alias) {
  GraphPipelineMatchStage m;
  m.nodes.push_back(GraphNodePattern{std::move(alias), std::nullopt, {}, {}, std::nullopt});
  return m;
}

// CALL { MATCH (m) RETURN m } importing the scalar k, then RETURN k, m.
ValidatedGraphPipeline call_pipeline(const BindingSchema& scope, GraphPipelineOptions options) {
  GraphPipelineQuery inner;
  inner.stages.emplace_back(match_node("m"));
  inner.stages.emplace_back(returning({"m"}));
  GraphPipelineQuery q;
  q.stages.emplace_back(GraphSubqueryStage{DeepBox<GraphPipelineQuery>(std::move(inner)), {"k"}});
  q.stages.emplace_back(returning({"k", "m"}));
  q.options = options;
  q.options.allow_full_scan = true;
  return validate_graph_pipeline(q, scope, 0);
}

// A view of an empty graph, with its (empty) label catalog.
ReadView empty_view() {
  static test_support::SourceWorld world;
  world.set_labels(std::make_shared<const LabelCatalog>());
  return world.view();
}

std::vector<BindingRow> scalar_rows(const BindingSchema& scope, std::vector<V> values) {
  std::vector<BindingRow> rows;
  for (V& v : values) {
    BindingRow row(scope.counts());
    bind_scalar_value(row, 0, BindingSlotKind::Scalar, std::move(v));
    rows.push_back(std::move(row));
  }
  return rows;
}

TEST(PipelineSubquery, OneInnerRunPerKeyAndOnePlanPerRun) {
  const ReadView view = empty_view();
  BindingSchema scope;
  assign_binding_slot(scope, "k", BindingSlotKind::Scalar, false);
  const ValidatedGraphPipeline p = call_pipeline(scope, {});
  // 1, 1.0 and UInt 1 are one key; 0.0 and -0.0 another; "a" a third.
  std::vector<BindingRow> rows = scalar_rows(
      scope, {V::integer(1), V::floating(0.0), V::floating(1.0), V::string("a"), V::uinteger(1), V::floating(-0.0)});
  PipelineRunShared shared(100);
  const PipelineStagesResult r = execute_pipeline_stages(view, p, 0, std::move(rows), shared);
  EXPECT_EQ(r.stats.subquery_invocations, 3u);
  EXPECT_EQ(r.stats.subquery_cache_hits, 3u);
  EXPECT_EQ(shared.budget.used, 3u);
  // The inner Match was normalised and planned once, not once per key.
  EXPECT_EQ(shared.prepared.size(), 1u);
  // The empty graph gives no inner rows: every outer row is dropped.
  EXPECT_TRUE(r.rows.empty());
}

TEST(PipelineSubquery, CapsBeforeAnyInnerRun) {
  const ReadView view = empty_view();
  BindingSchema scope;
  assign_binding_slot(scope, "k", BindingSlotKind::Scalar, false);
  GraphPipelineOptions options;
  options.max_subquery_invocations = 2;
  const ValidatedGraphPipeline p = call_pipeline(scope, options);
  const auto message = [&](uint64_t budget, std::vector<V> keys) {
    PipelineRunShared shared(budget);
    try {
      execute_pipeline_stages(view, p, 0, scalar_rows(scope, std::move(keys)), shared);
    } catch (const EngineError& e) {
      EXPECT_TRUE(shared.prepared.empty());  // nothing ran
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(message(100, {V::integer(1), V::integer(2), V::integer(1)}), "");
  EXPECT_EQ(message(100, {V::integer(1), V::integer(2), V::integer(3)}),
            "invalid operation: graph pipeline CALL exceeded max_subquery_invocations 2");
  EXPECT_EQ(message(1, {V::integer(1), V::integer(2)}),
            "invalid operation: graph pipeline CALL exceeded max_subquery_invocations 1");
  EXPECT_EQ(message(100, {V::integer(1), V::floating(std::numeric_limits<double>::infinity())}),
            "invalid operation: graph pipeline non-finite floats are not valid in canonical keys");
}

TEST(PipelineSubquery, PositionalRowKeyIsTheBigEndianPosition) {
  const std::vector<SortAtom> key = positional_row_key(0x0102030405060708ull);
  ASSERT_EQ(key.size(), 1u);
  ASSERT_EQ(key[0].kind(), SortAtomKind::Bytes);
  EXPECT_EQ(std::get<AtomBytes>(key[0].storage).bytes, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(PipelineSubquery, ProbeShapes) {
  BindingSchema scope;
  assign_binding_slot(scope, "n", BindingSlotKind::Node, false);
  const auto shape = [&](std::vector<GraphPipelineStage> stages) {
    GraphPipelineQuery q;
    q.stages = std::move(stages);
    q.options.allow_full_scan = true;
    return exists_physical_probe_shape(validate_graph_pipeline(q, scope, 1).stages).kind;
  };
  GraphPipelineMatchStage edge = match_node("n");
  edge.nodes.push_back(GraphNodePattern{"m", std::nullopt, {}, {}, std::nullopt});
  edge.pieces.emplace_back(GraphEdgePattern{"e", "n", "m", Direction::Outgoing, {}, std::nullopt});
  GraphProjectStage ret = returning({"m"});
  EXPECT_EQ(shape({edge, ret}), ExistsProbeClass::Probe);
  GraphProjectStage limited = ret;
  limited.limit = GraphRowExpr::uinteger(0);
  EXPECT_EQ(shape({edge, limited}), ExistsProbeClass::ConstantFalse);
  limited.limit = GraphRowExpr::uinteger(5);
  EXPECT_EQ(shape({edge, limited}), ExistsProbeClass::Probe);
  GraphProjectStage distinct = ret;
  distinct.distinct = true;
  EXPECT_EQ(shape({edge, distinct}), ExistsProbeClass::General);
  GraphPipelineMatchStage optional = edge;
  optional.optional = true;
  EXPECT_EQ(shape({optional, ret}), ExistsProbeClass::General);
  GraphPipelineMatchStage filtered = edge;
  filtered.where_ = GraphRowExpr::boolean(true);
  EXPECT_EQ(shape({filtered, ret}), ExistsProbeClass::General);
  // Only pass-through projections of the import: probe-able without a Match.
  EXPECT_EQ(shape({returning({"n"})}), ExistsProbeClass::Probe);
}

}  // namespace
}  // namespace quarvelle
