// CALL subqueries: an inner pipeline run once per distinct correlation key (the canonical form of
// a row's imported values) and joined with every input row of that key, and the inner run that
// EXISTS predicates share with it. Everything a run shares with its nested runs (the invocation
// budget and the Match plans made once per run) travels in one PipelineRunShared.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "access/read_snapshot.h"
#include "graph_row/binding.h"
#include "graph_row/sort_atom.h"
#include "graph_row_exec/exec_context.h"
#include "graph_row_ir/bound_pattern.h"
#include "graph_row_ir/lowered_query.h"
#include "graph_row_plan/segment_plan.h"
#include "pipeline_exec/pipeline_records.h"
#include "pipeline_ir/validated_pipeline.h"

namespace quarvelle {

// The normalised pattern and the segment plan of one Match stage's graph-row query.
struct PreparedMatch {
  BoundGraphPattern bound;
  GraphRowSegmentPlan plan;
};

// What one Match stage's run gave for one seed row, made by a CALL that ran the stage once over
// the seeds of many keys (see BatchedMatchAnswers).
struct BatchedMatchAnswer {
  std::vector<BindingRow> rows;
  // Parallel to `rows` when the run collapsed its last step (see GraphRowCollapse).
  std::vector<uint64_t> weights;
  // The rows one by one: the executor's peak for the seed's run of one step.
  uint64_t counted = 0;
  bool collapsed = false;
};

// The answers of one Match stage (`query`) per seeded node id, each seed one key of a CALL: its
// per-key runs take them instead of running the stage again. Every key of the batch has an
// entry (an empty one when its seed made no row).
struct BatchedMatchAnswers {
  const LoweredGraphRowQuery* query = nullptr;
  uint64_t node_slot = 0;
  absl::flat_hash_map<uint64_t, BatchedMatchAnswer> by_node;
};

// What every stage loop of one top-level run shares with the runs nested in it (CALL and EXISTS
// subqueries, union branches), on the run's one thread.
struct PipelineRunShared {
  SubqueryBudget budget;
  // Per Match stage, keyed by its graph-row query: a subquery's Match stage is normalised and
  // planned once for the run, not once per correlation key. The read view is fixed for the run,
  // so every key would get the same pattern and plan.
  absl::flat_hash_map<const LoweredGraphRowQuery*, std::unique_ptr<const PreparedMatch>> prepared;
  // Above 0 while a subquery runs (once per correlation key, all over the run's one view): its
  // Match stages then share `visible_nodes` when the view has no prune policy, so that the keys
  // read each node's visibility once between them.
  uint32_t subquery_depth = 0;
  NodeVisibilityMemo visible_nodes;
  // Every Match stage of the run reads the one view: each edge piece's candidate source is
  // planned once for all its runs.
  EdgeSourceCostMemo edge_source_costs;
  // Set by a CALL stage while its per-key runs use the answers of a batched run.
  BatchedMatchAnswers* batched_answers = nullptr;

  explicit PipelineRunShared(uint64_t max_subquery_invocations) : budget{max_subquery_invocations, 0} {}
};

// The stage's pattern and plan, made on first use and kept in `shared`.
const PreparedMatch& prepare_match(const ReadView& view, const LoweredGraphRowQuery& query, PipelineRunShared& shared);

// The Match stage's seeding: moves into `rejected` the seeds whose imported nodes fail their node
// patterns (each distinct node id is read once). Defined with the Match stage.
void split_match_seeds(const GraphRowExecContext& ctx, const BoundGraphPattern& bound,
                       const std::vector<BindingSlot>& imports, std::vector<BindingRow>& seeds,
                       std::vector<BindingRow>& rejected);

// The answer the CALL stage's batched run left for this Match stage's one seed row, taken out of
// `shared`; absent when there is none and the stage runs itself.
std::optional<BatchedMatchAnswer> take_batched_match_answer(PipelineRunShared& shared,
                                                           const LoweredGraphRowQuery& query,
                                                           const std::vector<BindingRow>& seeds);

// Whether the seeding checks an imported node against this node pattern (it names ids, labels or
// a filter). Defined with the Match stage.
bool match_seed_pattern_constrained(const NormalizedNodePattern& pattern);

// Counts one new correlation key against the run-wide budget: "graph pipeline {} exceeded
// max_subquery_invocations {}" (`what`, the budget's limit) when it is used up.
void take_subquery_invocation(SubqueryBudget& budget, std::string_view what);

// The correlation keys of a stage's rows (the canonical form of each row's imported values), as
// CALL and EXISTS cache their inner runs by them. Keys are numbered in first-seen order.
struct CorrelationKeys {
  // Per key: the first row, in row order, that produced it.
  std::vector<uint32_t> first_row;
  // Per row: the number of its key.
  std::vector<uint32_t> row_key;
  // The key numbers in ascending key order, the order the inner runs go in.
  std::vector<uint32_t> key_order;
  // Rows whose key had been seen already (saturating).
  uint64_t cache_hits = 0;
};
// Keys `rows` by `imports`, in row order; `on_new_key` runs before each new key is taken (with
// the number of keys taken so far) and may throw to refuse it. A key that cannot be built (an
// unbound slot, a non-finite float) fails at its row. One node import bound on every row is
// keyed by its id, whose canonical form orders as the id does.
CorrelationKeys correlate_rows(const std::vector<BindingRow>& rows, const std::vector<BindingSlot>& imports,
                               const std::function<void(uint64_t keys)>& on_new_key);
// The same for rows whose one import is a node bound on every row, given by its ids.
CorrelationKeys correlate_node_ids(std::span<const uint64_t> ids, const std::function<void(uint64_t keys)>& on_new_key);

// The inner rows of one subquery run in the inner query's result order. In CALL mode more rows
// than the inner max_pipeline_rows fail ("graph row max_pipeline_rows exceeded configured cap
// {}"); otherwise only the first min(max_rows, page limit) rows are kept. The inner page skip is
// never applied.
struct SubqueryRun {
  std::vector<BindingRow> rows;
  GraphPipelineStats stats;
  std::vector<IndexStateReport> index_state_reports;
};
SubqueryRun run_subquery_pipeline(const ReadView& view, const ValidatedGraphPipeline& inner, int64_t at_epoch,
                                  std::vector<BindingRow> seeds, PipelineRunShared& shared, bool call_mode);

// The final rows of a pipeline put in its result order (ORDER BY keys, then logical row keys, or
// production order where the logical row key is the row's position), at most `bound` of them.
// More rows than max_order_materialization fail first.
void order_pipeline_rows(const ValidatedGraphPipeline& pipeline, std::vector<BindingRow>& rows, uint64_t bound);

// The logical row key of the row at `position` of a pipeline whose keys are positional (it has a
// CALL stage and no ORDER BY): one 8-byte big-endian bytes atom.
std::vector<SortAtom> positional_row_key(uint64_t position);
bool has_positional_row_keys(const ValidatedGraphPipeline& pipeline);

struct CallStageOutput {
  GraphPipelineStats stats;
  std::vector<BindingRow> rows;
  std::vector<IndexStateReport> index_state_reports;
  // Distinct keys run, and input rows whose key had been seen already.
  uint64_t invocations = 0;
  uint64_t cache_hits = 0;
};

// Every input row joined with the inner rows of its correlation key, in input order and inner
// order; a row whose key has no inner rows is dropped. All keys are counted and capped before any
// inner run, and the join's size before any output row is built. `options` are those of the
// pipeline holding the stage.
CallStageOutput execute_call_stage(const ReadView& view, const ValidatedCallStage& stage, std::vector<BindingRow> input,
                                   int64_t at_epoch, const GraphPipelineOptions& options, PipelineRunShared& shared);

}  // namespace quarvelle
