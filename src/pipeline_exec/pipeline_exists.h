// EXISTS predicates: validation replaced each EXISTS of a stage predicate by a hidden boolean
// column; before the stage filters, every row gets the answer of each subquery written there.
// Each distinct correlation key (the canonical form of the row's imported values) is answered
// once, in key order, counting against the run-wide subquery budget.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "access/read_snapshot.h"
#include "graph_row/binding.h"
#include "graph_row/expr.h"
#include "pipeline_exec/pipeline_records.h"
#include "pipeline_exec/pipeline_subquery.h"
#include "pipeline_ir/validated_pipeline.h"

namespace quarvelle {

// Whether an inner pipeline can be answered by probing its one Match stage for a single row.
enum class ExistsProbeClass : uint8_t { Probe, ConstantFalse, General };
struct ExistsProbeShape {
  ExistsProbeClass kind = ExistsProbeClass::General;
  // Probe and ConstantFalse: the Match stage seen (none when the list has no Match stage).
  const ValidatedMatchStage* match = nullptr;
};
// Probe: at most one plain Match stage (not optional, no WHERE, no ORDER BY, no optional group),
// followed only by pass-through projections; ConstantFalse: a projection with LIMIT 0 was reached
// first; General: anything else.
ExistsProbeShape exists_physical_probe_shape(const std::vector<ValidatedPipelineStage>& stages);
// Literals, slot reads, fields, id() and lists, maps and null tests of such expressions.
bool is_probe_safe_expression(const BoundGraphRowExpr& expr);

struct ExistsOutput {
  GraphPipelineStats stats;
  std::vector<IndexStateReport> index_state_reports;
  // Distinct keys answered and rows whose key had been answered already, over all subqueries.
  uint64_t invocations = 0;
  uint64_t cache_hits = 0;
};

// Answers every subquery of `entries` for every row of `rows` (of `schema`), one subquery after
// the other, and binds Bool(answer) into its hidden column.
ExistsOutput evaluate_exists_subquery(const ReadView& view, const BindingSchema& schema,
                                      const std::vector<ExistsEntry>& entries, std::vector<BindingRow>& rows,
                                      int64_t at_epoch, PipelineRunShared& shared);

// Rows of a stage that each bind one node slot and nothing else, given by their node ids in row
// order: row r binds `slot` to `ids[r]`.
struct NodeIdRows {
  std::span<const uint64_t> ids;
  BindingSlot slot;
};

// Whether the subquery's one import is this node slot: its keys are then the rows' node ids.
bool exists_entry_keys_by_node(const ExistsEntry& entry, BindingSlot node);

// The answers of every subquery of `entries` (each keyed by the rows' node, see
// exists_entry_keys_by_node) for rows given by their node ids: `answers[e][r]` is 1 where
// subquery e yields a row for row r, else 0. Keys, budget, statistics and errors are those of
// the rows themselves.
ExistsOutput evaluate_exists_over_ids(const ReadView& view, const BindingSchema& schema,
                                      const std::vector<ExistsEntry>& entries, const NodeIdRows& rows,
                                      std::vector<std::vector<uint8_t>>& answers, int64_t at_epoch,
                                      PipelineRunShared& shared);

struct ExistsAnswer {
  bool exists = false;
  GraphPipelineStats stats;
  std::vector<IndexStateReport> index_state_reports;
};
// Whether `inner` yields a row from these seeds (of its input schema).
ExistsAnswer evaluate_exists_seed(const ReadView& view, const ValidatedGraphPipeline& inner, int64_t at_epoch,
                                  std::vector<BindingRow> seeds, PipelineRunShared& shared);

}  // namespace quarvelle
