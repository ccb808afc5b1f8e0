// The CALL stage, the inner run it shares with EXISTS, and the per-run Match plans.
#include "pipeline_exec/pipeline_subquery.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include <absl/container/btree_map.h>
#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "core/bounds.h"
#include "core/engine_error.h"
#include "graph_row/eval.h"
#include "graph_row_exec/fixed_path_executor.h"
#include "graph_row_exec/frontier_expansion.h"
#include "graph_row_plan/prepare.h"
#include "pipeline_exec/pipeline_run.h"
#include "pipeline_exec/pipeline_values.h"
#include "pipeline_ir/stage_schema.h"
#include "read/prune_cutoff.h"

namespace quarvelle {

namespace {

[[noreturn]] void fail_call(std::string message) { throw EngineError::invalid_operation(std::move(message)); }

[[noreturn]] void call_rows_exceeded(uint64_t cap) {
  fail_call(fmt::format("graph pipeline exceeded {} {}", "max_pipeline_rows", cap));
}

// The canonical image of a row's imported values: rows share a key exactly when those values
// group together (Int 1, UInt 1 and Float 1.0 are one key; a non-finite float has none).
void correlation_key_of(std::string& key, const RowView& row, const std::vector<BindingSlot>& imports) {
  key.clear();
  for (const BindingSlot& s : imports) append_canonical_key_value(key, eval_binding_reference(row, s.slot_index, s.kind));
}

// Row `row`'s key: found in `keys`, or taken as a new one. One lookup per row: a new key goes in
// at once, and a refused one is dropped with the map.
template <class Keys, class Key>
void offer_correlation_key(CorrelationKeys& out, Keys& keys, const Key& key, size_t row,
                           const std::function<void(uint64_t keys)>& on_new_key) {
  const auto [it, fresh] = keys.try_emplace(key, static_cast<uint32_t>(out.first_row.size()));
  if (!fresh) {
    out.cache_hits = saturating_add(out.cache_hits, 1);
    out.row_key.push_back(it->second);
    return;
  }
  on_new_key(out.first_row.size());
  out.first_row.push_back(static_cast<uint32_t>(row));
  out.row_key.push_back(it->second);
}

// Whether every carry copies a slot to the same kind and index: the output row is then the input
// row with its slot lists grown.
bool carries_identity(const std::vector<SlotCarry>& carries) {
  return std::all_of(carries.begin(), carries.end(), [](const SlotCarry& c) { return c.source == c.target; });
}

// The cursor-key column of `schema`, when it has one.
std::optional<uint64_t> cursor_key_scalar(const BindingSchema& schema) {
  for (const BindingSlotEntry& e : schema.entries()) {
    if (is_cursor_key_column(e)) return e.slot_index;
  }
  return std::nullopt;
}

// The input row's cursor key followed by the inner row's ordinal, big-endian: the rows one input
// row joins with stay apart in the page order (and a cursor can resume between them) even when
// later stages project away what told them apart.
void extend_cursor_key(BindingRow& row, uint64_t slot, uint64_t ordinal) {
  if (slot >= row.scalars.size()) return;
  RowScalarSlot& s = row.scalars[slot];
  if (s.state != SlotState::Bound || s.value.kind() != ExprKind::Bytes) return;
  ExprBytes& bytes = std::get<6>(s.value.storage);
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(ordinal >> shift));
}

// The id a seeded node stands in for when its stage is planned.
constexpr uint64_t kSeededNodePlaceholder = 1;

void grow_row(BindingRow& row, const SlotCounts& to) {
  row.nodes.resize(to.node);
  row.edges.resize(to.edge);
  row.paths.resize(to.path);
  row.scalars.resize(to.scalar);
  row.hidden.resize(to.hidden);
}

// Keys of a CALL whose inner Match runs once for all of them: the first batch is few enough that
// its frontier likely stays under the caps its keys meet one by one, many enough that the
// adjacency is read in full batches (each pass over a segment's adjacency has a cost of its own
// beside that of its keys). Each batch that passes makes the next four times as large
// (each pass over the adjacency then serves more keys), up to the largest; one that fails (its
// keys then run one by one) makes the next a quarter of the first, so that a run of heavy keys
// wastes little on batches it cannot pass.
constexpr size_t kFirstCallBatchKeys = 1024;
constexpr size_t kCallBatchKeys = 256;
constexpr size_t kMaxCallBatchKeys = 16384;

// The inner Match stage of a CALL whose per-key runs one batched run can answer: one imported
// node, and an inner pipeline that only counts the rows of a plain Match (count(*) with no
// grouping, filter or paging), so that nothing a key's run returns or reports depends on the
// order of its rows. Null otherwise.
const ValidatedMatchStage* batchable_call_match(const ValidatedCallStage& stage) {
  const ValidatedGraphPipeline& inner = *stage.subquery;
  const std::vector<BindingSlot>& imports = stage.imports.imports;
  if (imports.size() != 1 || imports.front().kind != BindingSlotKind::Node || inner.stages.size() != 2) return nullptr;
  const auto* match = std::get_if<ValidatedMatchStage>(&inner.stages[0].stage);
  const auto* project = std::get_if<LoweredProjectStage>(&inner.stages[1].stage);
  if (!match || !project || match->optional || match->candidate_filter || match->query.where_ ||
      match->lowered.bound_where) {
    return nullptr;
  }
  const std::vector<BindingSlot>& seeded = match->lowered.import_slots;
  if (seeded.size() != 1 || seeded.front().kind != BindingSlotKind::Node) return nullptr;
  if (!project->aggregation || !project->aggregation->group_keys.empty() || project->where_ ||
      !project->where_exists.empty() || project->skip != 0 || project->limit || project->distinct) {
    return nullptr;
  }
  for (const ProjectAggregate& a : project->aggregation->aggregates) {
    if (a.arg || a.distinct || a.function != GraphRowAggregateFunction::Count) return nullptr;
  }
  return match;
}

// One run of the CALL's inner Match over the seeds of the keys whose first rows are `key_rows`,
// split into the answers each key's own run would get (see BatchedMatchAnswers). A pattern of one
// step makes its rows at that step alone, so a key's rows are exactly those the batch made from
// its seed, and their number is the peak its own run would meet. False, with nothing kept, when
// the batch cannot stand for the per-key runs: a seed without its node, a cap or read error (the
// per-key runs then meet theirs, key by key), or an index report the per-key runs would each make.
bool run_call_batch_or_throw(const ReadView& view, const ValidatedCallStage& stage, const ValidatedMatchStage& match,
                             const std::vector<BindingRow>& input, const std::vector<uint32_t>& key_rows,
                             int64_t at_epoch, PipelineRunShared& shared, BatchedMatchAnswers& out) {
  const ValidatedGraphPipeline& inner = *stage.subquery;
  const LoweredGraphRowQuery& query = match.lowered;
  const PreparedMatch& prepared = prepare_match(view, query, shared);
  if (prepared.bound.steps.size() != 1 ||
      !std::holds_alternative<BindingStep::Segment>(prepared.bound.steps.front().step)) {
    return false;
  }
  // The two carries (into the subquery's input scope, then into the Match) as one where that
  // gives the same rows.
  std::vector<BindingRow> seeds;
  if (const std::optional<std::vector<SlotCarry>> carries = compose_slot_carries(stage.imports.carries, match.scope_carry)) {
    seeds = remap_rows_to_schema(input, key_rows, stage.input_scope, query.schema, *carries);
  } else {
    const std::vector<BindingRow> scoped =
        remap_rows_to_schema(input, key_rows, stage.input_scope, inner.input_scope, stage.imports.carries);
    seeds = remap_rows_to_schema(scoped, inner.input_scope, query.schema, match.scope_carry);
  }
  const uint64_t slot = query.import_slots.front().slot_index;
  const auto node_of = [&](const BindingRow& row) -> std::optional<uint64_t> {
    if (slot >= row.nodes.size() || row.nodes[slot].state != SlotState::Bound) return std::nullopt;
    return row.nodes[slot].value.id;
  };
  out.by_node.reserve(seeds.size());
  for (const BindingRow& row : seeds) {
    const std::optional<uint64_t> node = node_of(row);
    if (!node || !out.by_node.try_emplace(*node).second) {
      out.by_node.clear();
      return false;
    }
  }
  const ViewPruneCutoffs view_cutoffs(view);
  const PruneCutoffs cutoffs = view_cutoffs.cutoffs();
  std::vector<IndexStateReport> reports;
  GraphRowExecStats exec_stats;
  // As each key's run collapses the step: the Project after it only counts.
  GraphRowCollapse collapse;
  // No visibility memo: a batch reads the visibility of the nodes it meets in sorted passes over
  // the sources, which cost less than the hash probe, insert and growth per node that the memo
  // kept for the key-by-key runs would add over a batch's many nodes.
  const GraphRowExecContext ctx{view,    query,   at_epoch, cutoffs,       reports, exec_stats,
                                nullptr, nullptr, &collapse, nullptr,      nullptr, &shared.edge_source_costs};
  std::vector<BindingRow> rows;
  std::vector<BindingRow> rejected;
  split_match_seeds(ctx, prepared.bound, query.import_slots, seeds, rejected);
  if (!seeds.empty()) rows = execute_graph_row_plan(ctx, prepared.bound, prepared.plan, std::move(seeds), false);
  const bool collapsed = collapse.applied;
  if (!reports.empty() || (collapsed && collapse.weights.size() != rows.size())) {
    out.by_node.clear();
    return false;
  }
  // The Project after the Match only counts: a collapsed key's rows weigh in by their weights
  // alone, and with nothing to load into them its first row, of their total weight, counts the
  // same; the others are never kept.
  const bool first_row_only = collapsed && query.projection_needs.residual.empty();
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::optional<uint64_t> node = node_of(rows[i]);
    const auto it = node ? out.by_node.find(*node) : out.by_node.end();
    if (it == out.by_node.end()) {
      out.by_node.clear();
      return false;
    }
    BatchedMatchAnswer& answer = it->second;
    const uint64_t weight = collapsed ? collapse.weights[i] : 1;
    answer.counted = saturating_add(answer.counted, weight);
    // A key without rows gets no collapsed answer from its own run either.
    answer.collapsed = collapsed;
    if (first_row_only && !answer.rows.empty()) continue;
    if (collapsed) answer.weights.push_back(weight);
    answer.rows.push_back(std::move(rows[i]));
  }
  if (first_row_only) {
    for (auto& [node, answer] : out.by_node) {
      if (!answer.rows.empty()) answer.weights.assign(1, answer.counted);
    }
  }
  out.query = &query;
  out.node_slot = slot;
  return true;
}

// The one row a counting CALL's per-key run makes from its key's batched answer (see
// batchable_call_match): the count of the answer's rows in each returned column. The run of the
// first key that can take it is run in full and kept as the pattern: every later key gets a copy
// with its own count, and statistics that differ from the pattern's only by that count.
struct CountedCallRows {
  // The output slots of the inner pipeline's count columns.
  std::vector<uint64_t> count_slots;
  bool profile = false;
  // Set once a key's own run matched what its count alone predicts.
  bool checked = false;
  bool usable = false;
  BindingRow row;
  std::vector<std::string> warnings;

  // For a batchable CALL whose every returned column is a count(*) copied as it is (its scalar
  // slot then holds the count as an unsigned integer); none otherwise.
  static std::optional<CountedCallRows> of(const ValidatedCallStage& stage, const ValidatedMatchStage& match) {
    const auto& project = std::get<LoweredProjectStage>(stage.subquery->stages[1].stage);
    const ProjectAggregation& agg = *project.aggregation;
    // Rows the Match loads (for nothing the Project reads, but loaded all the same) could fail
    // the key's run on their number; only rows left as they are can stand for a count.
    if (!agg.hidden_order_columns.empty() || !project.order.empty() || !match.lowered.projection_needs.residual.empty()) {
      return std::nullopt;
    }
    CountedCallRows out;
    out.profile = stage.subquery->options.profile;
    for (const LoweredProjectItem& item : project.items) {
      if (!item.group_expr || item.target.kind != BindingSlotKind::Scalar) return std::nullopt;
      const BoundGraphRowExpr& e = *item.group_expr;
      if (e.kind != BoundGraphRowExpr::Kind::Binding || !e.children.empty()) return std::nullopt;
      if (std::none_of(agg.aggregates.begin(), agg.aggregates.end(),
                       [&](const ProjectAggregate& a) { return a.slot == e.slot; })) {
        return std::nullopt;
      }
      out.count_slots.push_back(item.target.slot_index);
    }
    return out;
  }

  // Whether a key's run over an answer of `counted` rows (`rows`: whether it kept any) passes
  // every cap of the inner pipeline: a run that would fail goes its own way and meets its error.
  static bool passes(const GraphPipelineOptions& o, uint64_t counted, bool rows) {
    return counted <= o.max_pipeline_rows && o.max_pipeline_rows >= 1 && o.max_order_materialization >= 1 &&
           (!rows || o.max_groups >= 1);
  }

  // What a key's run over `counted` rows adds to the CALL's statistics: one row entered and one
  // returned, the Match's rows as its peak, one group, and the Match's rows as hits when profiled.
  void merge(GraphPipelineStats& into, uint64_t counted) const {
    into.intermediate_rows = std::max({into.intermediate_rows, counted, uint64_t{1}});
    into.pipeline_rows_materialized = std::max<uint64_t>(into.pipeline_rows_materialized, 1);
    into.groups = saturating_add(into.groups, 1);
    if (profile) into.db_hits = saturating_add(into.db_hits, counted);
    into.warnings.insert(into.warnings.end(), warnings.begin(), warnings.end());
  }

  // Keeps the first key's own run as the pattern when it is what its count predicts.
  void check(const SubqueryRun& run, uint64_t counted) {
    checked = true;
    const GraphPipelineStats& s = run.stats;
    if (run.rows.size() != 1 || !run.index_state_reports.empty() || s.intermediate_rows != std::max<uint64_t>(counted, 1) ||
        s.pipeline_rows_materialized != 1 || s.groups != 1 || s.collect_items != 0 || s.union_branches != 0 ||
        s.union_dedup_keys != 0 || s.subquery_invocations != 0 || s.subquery_cache_hits != 0 ||
        s.shortest_path_pairs != 0 || s.shortest_path_cache_hits != 0 || s.db_hits != (profile ? counted : 0)) {
      return;
    }
    const BindingRow& made = run.rows.front();
    for (const uint64_t slot : count_slots) {
      if (slot >= made.scalars.size() || made.scalars[slot].state != SlotState::Bound) return;
      const GraphExprValue& v = made.scalars[slot].value;
      if (v.kind() != ExprKind::UInt || v.as_uint() != counted) return;
    }
    row = made;
    warnings = s.warnings;
    usable = true;
  }

  // The pattern row with `counted` in its count columns.
  const BindingRow& row_of(uint64_t counted) {
    for (const uint64_t slot : count_slots) row.scalars[slot].value = GraphExprValue::uinteger(counted);
    return row;
  }
};

// The batch, or false with nothing kept: any error it meets (the pattern's own, a cap, a read)
// is left to the per-key runs, which meet theirs key by key in key order.
bool run_call_batch(const ReadView& view, const ValidatedCallStage& stage, const ValidatedMatchStage& match,
                    const std::vector<BindingRow>& input, const std::vector<uint32_t>& key_rows, int64_t at_epoch,
                    PipelineRunShared& shared, BatchedMatchAnswers& out) {
  out.query = nullptr;
  out.by_node.clear();
  bool ran = false;
  try {
    ran = run_call_batch_or_throw(view, stage, match, input, key_rows, at_epoch, shared, out);
  } catch (const EngineError&) {
    ran = false;
  }
  if (!ran) {
    out.query = nullptr;
    out.by_node.clear();
  }
  return ran;
}

}  // namespace

std::optional<BatchedMatchAnswer> take_batched_match_answer(PipelineRunShared& shared,
                                                           const LoweredGraphRowQuery& query,
                                                           const std::vector<BindingRow>& seeds) {
  BatchedMatchAnswers* const answers = shared.batched_answers;
  if (!answers || answers->query != &query || seeds.size() != 1) return std::nullopt;
  const BindingRow& seed = seeds.front();
  const uint64_t slot = answers->node_slot;
  if (slot >= seed.nodes.size() || seed.nodes[slot].state != SlotState::Bound) return std::nullopt;
  const auto it = answers->by_node.find(seed.nodes[slot].value.id);
  if (it == answers->by_node.end()) return std::nullopt;
  BatchedMatchAnswer answer = std::move(it->second);
  answers->by_node.erase(it);
  return answer;
}

const PreparedMatch& prepare_match(const ReadView& view, const LoweredGraphRowQuery& query, PipelineRunShared& shared) {
  auto [it, inserted] = shared.prepared.try_emplace(&query);
  if (inserted) {
    try {
      BoundGraphPattern bound = normalize_graph_row_query(view, query);
      const GraphRowPlanSettings settings = plan_settings_of(query);
      // A node the seed rows bind is one known node per row: the planner is shown it as one
      // explicit id, so that it anchors there rather than on a source that every seed row would
      // be crossed with (a label scan per EXISTS key, say). The executor never reads that id: it
      // passes bound rows on as they are.
      BoundGraphPattern planned = bound;
      for (NormalizedNodePattern& node : planned.nodes) {
        if (std::find(query.import_slots.begin(), query.import_slots.end(), node.slot) == query.import_slots.end()) {
          continue;
        }
        node.query.ids.assign(1, kSeededNodePlaceholder);
      }
      const PlannerPattern pattern = planner_pattern_of(view, settings, planned);
      GraphRowSegmentPlan plan = plan_required_segments(view, settings, pattern);
      it->second = std::make_unique<const PreparedMatch>(PreparedMatch{std::move(bound), std::move(plan)});
    } catch (...) {
      shared.prepared.erase(&query);
      throw;
    }
  }
  return *it->second;
}

CorrelationKeys correlate_node_ids(std::span<const uint64_t> ids, const std::function<void(uint64_t keys)>& on_new_key) {
  CorrelationKeys out;
  out.row_key.reserve(ids.size());
  // Ids in ascending order (a scan's, an id list's) key themselves: a row starts a new key
  // exactly when its id differs from the row before, and the keys are then numbered in id order.
  if (std::is_sorted(ids.begin(), ids.end())) {
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i > 0 && ids[i] == ids[i - 1]) {
        out.cache_hits = saturating_add(out.cache_hits, 1);
        out.row_key.push_back(out.row_key.back());
        continue;
      }
      on_new_key(out.first_row.size());
      out.row_key.push_back(static_cast<uint32_t>(out.first_row.size()));
      out.first_row.push_back(static_cast<uint32_t>(i));
    }
    out.key_order.resize(out.first_row.size());
    for (uint32_t k = 0; k < out.key_order.size(); ++k) out.key_order[k] = k;
    return out;
  }
  absl::flat_hash_map<uint64_t, uint32_t> keys;
  keys.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) offer_correlation_key(out, keys, ids[i], i, on_new_key);
  // Keys are distinct node ids, so sorting (id, key) pairs gives the same order as sorting keys
  // by their ids.
  std::vector<std::pair<uint64_t, uint32_t>> by_id(out.first_row.size());
  for (uint32_t k = 0; k < by_id.size(); ++k) by_id[k] = {ids[out.first_row[k]], k};
  std::sort(by_id.begin(), by_id.end());
  out.key_order.resize(by_id.size());
  for (size_t k = 0; k < by_id.size(); ++k) out.key_order[k] = by_id[k].second;
  return out;
}

CorrelationKeys correlate_rows(const std::vector<BindingRow>& rows, const std::vector<BindingSlot>& imports,
                               const std::function<void(uint64_t keys)>& on_new_key) {
  if (imports.size() == 1 && imports.front().kind == BindingSlotKind::Node) {
    const uint64_t slot = imports.front().slot_index;
    std::vector<uint64_t> ids;
    ids.reserve(rows.size());
    for (const BindingRow& r : rows) {
      if (slot >= r.nodes.size() || r.nodes[slot].state != SlotState::Bound) break;
      ids.push_back(r.nodes[slot].value.id);
    }
    if (ids.size() == rows.size()) return correlate_node_ids(ids, on_new_key);
  }
  CorrelationKeys out;
  out.row_key.reserve(rows.size());
  absl::btree_map<std::string, uint32_t> keys;
  std::string key;
  for (size_t i = 0; i < rows.size(); ++i) {
    correlation_key_of(key, rows[i].view(), imports);
    offer_correlation_key(out, keys, key, i, on_new_key);
  }
  out.key_order.reserve(keys.size());
  for (const auto& [k, id] : keys) out.key_order.push_back(id);
  return out;
}

void take_subquery_invocation(SubqueryBudget& budget, std::string_view what) {
  if (budget.used >= budget.limit) {
    fail_call(fmt::format("graph pipeline {} exceeded max_subquery_invocations {}", what, budget.limit));
  }
  ++budget.used;
}

std::vector<SortAtom> positional_row_key(uint64_t position) {
  std::vector<uint8_t> bytes(8);
  for (int i = 7; i >= 0; --i) {
    bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(position & 0xff);
    position >>= 8;
  }
  std::vector<SortAtom> key;
  key.push_back(SortAtom::bytes(std::move(bytes)));
  return key;
}

bool has_positional_row_keys(const ValidatedGraphPipeline& pipeline) {
  return pipeline.has_call_stage && pipeline.order_items.empty();
}

void order_pipeline_rows(const ValidatedGraphPipeline& pipeline, std::vector<BindingRow>& rows, uint64_t bound) {
  if (rows.size() > pipeline.options.max_order_materialization) {
    throw graph_row_cap_error("max_order_materialization", pipeline.options.max_order_materialization);
  }
  if (has_positional_row_keys(pipeline)) {
    // Production order is the result order.
    if (rows.size() > bound) rows.resize(bound);
    return;
  }
  uint64_t kept = 0;
  const std::vector<uint32_t> order = order_rows_bounded(rows, pipeline.order_items, pipeline.terminal_schema.entries(),
                                                         std::nullopt, bound, kept);
  std::vector<BindingRow> sorted;
  sorted.reserve(order.size());
  for (const uint32_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

SubqueryRun run_subquery_pipeline(const ReadView& view, const ValidatedGraphPipeline& inner, int64_t at_epoch,
                                  std::vector<BindingRow> seeds, PipelineRunShared& shared, bool call_mode) {
  PipelineStagesResult run;
  {
    struct Nested {
      uint32_t& depth;
      explicit Nested(uint32_t& d) : depth(d) { ++depth; }
      ~Nested() { --depth; }
    } nested(shared.subquery_depth);
    run = execute_pipeline_stages(view, inner, at_epoch, std::move(seeds), shared);
  }
  const uint64_t produced = run.rows.size();
  const uint64_t cut = call_mode ? kMaxU64 : std::min(inner.options.max_rows, inner.page.limit);
  order_pipeline_rows(inner, run.rows, cut);
  if (call_mode && produced > inner.options.max_pipeline_rows) {
    throw graph_row_cap_error("max_pipeline_rows", inner.options.max_pipeline_rows);
  }
  SubqueryRun out;
  out.rows = std::move(run.rows);
  out.stats = std::move(run.stats);
  out.stats.rows_returned = out.rows.size();
  out.stats.rows_after_filter = produced;
  out.stats.pipeline_rows_materialized = std::max(out.stats.pipeline_rows_materialized, produced);
  out.index_state_reports = std::move(run.index_state_reports);
  return out;
}

CallStageOutput execute_call_stage(const ReadView& view, const ValidatedCallStage& stage, std::vector<BindingRow> input,
                                   int64_t at_epoch, const GraphPipelineOptions& options, PipelineRunShared& shared) {
  CallStageOutput out;
  if (input.size() > std::numeric_limits<uint32_t>::max()) call_rows_exceeded(options.max_pipeline_rows);
  // 1. Keys, in input order. Every key is counted and capped before any inner run.
  const CorrelationKeys keys = correlate_rows(input, stage.imports.imports, [&](uint64_t taken) {
    if (taken >= options.max_subquery_invocations) {
      fail_call(fmt::format("graph pipeline CALL exceeded max_subquery_invocations {}", options.max_subquery_invocations));
    }
    take_subquery_invocation(shared.budget, "CALL");
  });
  out.cache_hits = keys.cache_hits;
  const std::vector<uint32_t>& first_row = keys.first_row;
  const std::vector<uint32_t>& row_entry = keys.row_key;
  std::vector<uint64_t> row_count(first_row.size(), 0);
  for (const uint32_t id : row_entry) ++row_count[id];

  // 2. One inner run per key, in key order, from a seed built of the key's first row. The join's
  // size is refused before any output row exists.
  const ValidatedGraphPipeline& inner = *stage.subquery;
  const uint64_t cap = options.max_pipeline_rows;
  std::vector<std::vector<BindingRow>> results(first_row.size());
  std::vector<bool> ran(first_row.size(), false);
  uint64_t inner_total = 0;
  uint64_t join_size = 0;
  // The inner Match of a batch of keys (see kFirstCallBatchKeys) runs once for them all, when its shape
  // lets that stand for each key's run; each key's run then takes its answer from the batch.
  const ValidatedMatchStage* const batchable = batchable_call_match(stage);
  std::optional<CountedCallRows> counted_rows = batchable ? CountedCallRows::of(stage, *batchable) : std::nullopt;
  const uint64_t import_slot = counted_rows ? stage.imports.imports.front().slot_index : 0;
  // Per key answered from its count: that count.
  std::vector<uint64_t> counts(counted_rows ? first_row.size() : 0);
  std::vector<uint8_t> from_count(counted_rows ? first_row.size() : 0, 0);
  BatchedMatchAnswers batch;
  struct Restore {
    PipelineRunShared& shared;
    BatchedMatchAnswers* before;
    ~Restore() { shared.batched_answers = before; }
  } restore{shared, shared.batched_answers};
  size_t batch_keys = kFirstCallBatchKeys;
  size_t batch_end = 0;
  for (size_t at = 0; at < keys.key_order.size(); ++at) {
    const uint32_t id = keys.key_order[at];
    if (batchable && at == batch_end) {
      std::vector<uint32_t> key_rows;
      batch_end = std::min(keys.key_order.size(), at + batch_keys);
      key_rows.reserve(batch_end - at);
      for (size_t k = at; k < batch_end; ++k) key_rows.push_back(first_row[keys.key_order[k]]);
      shared.batched_answers = nullptr;
      if (batch_end - at > 1 && run_call_batch(view, stage, *batchable, input, key_rows, at_epoch, shared, batch)) {
        shared.batched_answers = &batch;
        batch_keys = std::min(batch_keys * 4, kMaxCallBatchKeys);
      } else {
        batch_keys = kCallBatchKeys;
      }
    }
    // A key the batch answered, once a key's own run showed what such an answer makes, gets its
    // row and statistics from its count alone.
    const BatchedMatchAnswer* answer = nullptr;
    if (counted_rows && shared.batched_answers == &batch) {
      const BindingRow& key_row = input[first_row[id]];
      if (import_slot < key_row.nodes.size() && key_row.nodes[import_slot].state == SlotState::Bound) {
        const auto it = batch.by_node.find(key_row.nodes[import_slot].value.id);
        if (it != batch.by_node.end() &&
            CountedCallRows::passes(inner.options, it->second.counted, !it->second.rows.empty())) {
          answer = &it->second;
        }
      }
    }
    uint64_t n = 0;
    if (answer && counted_rows->usable) {
      counted_rows->merge(out.stats, answer->counted);
      counts[id] = answer->counted;
      from_count[id] = 1;
      n = 1;
    } else {
      const uint64_t counted = answer ? answer->counted : 0;
      std::vector<BindingRow> seeds = remap_rows_to_schema(input, std::span<const uint32_t>(&first_row[id], 1),
                                                           stage.input_scope, inner.input_scope, stage.imports.carries);
      SubqueryRun run = run_subquery_pipeline(view, inner, at_epoch, std::move(seeds), shared, true);
      if (answer && !counted_rows->checked) counted_rows->check(run, counted);
      merge_pipeline_stats(out.stats, run.stats);
      for (IndexStateReport& r : run.index_state_reports) out.index_state_reports.push_back(std::move(r));
      n = run.rows.size();
      results[id] = std::move(run.rows);
    }
    if (inner_total > kMaxU64 - n) throw graph_row_cap_error("max_pipeline_rows", cap);
    inner_total += n;
    if (inner_total > cap) call_rows_exceeded(cap);
    if (n != 0 && row_count[id] > kMaxU64 / n) throw graph_row_cap_error("max_pipeline_rows", cap);
    const uint64_t joined = n * row_count[id];
    if (join_size > kMaxU64 - joined) throw graph_row_cap_error("max_pipeline_rows", cap);
    join_size += joined;
    if (join_size > cap) call_rows_exceeded(cap);
    ran[id] = true;
  }

  // 3. Output, in input order; each row with its key's inner rows in inner order.
  const BindingSchema& schema = stage.output_scope;
  const bool in_place = carries_identity(stage.carry);
  const std::optional<uint64_t> cursor_key = cursor_key_scalar(schema);
  out.rows.reserve(join_size);
  for (size_t p = 0; p < input.size(); ++p) {
    const uint32_t id = row_entry[p];
    if (id >= results.size() || !ran[id]) fail_call("graph pipeline CALL cache is missing a correlation key");
    const bool counted = !from_count.empty() && from_count[id] != 0;
    const std::vector<BindingRow>& inner_rows = results[id];
    const size_t inner_count = counted ? 1 : inner_rows.size();
    const RowView in = input[p].view();
    for (size_t j = 0; j < inner_count; ++j) {
      const BindingRow& inner_row = counted ? counted_rows->row_of(counts[id]) : inner_rows[j];
      if (out.rows.size() >= cap) call_rows_exceeded(cap);
      BindingRow row;
      if (in_place) {
        // The input row is this stage's own: its last join takes it instead of a copy.
        row = j + 1 == inner_count ? std::move(input[p]) : input[p];
        grow_row(row, schema.counts());
      } else {
        row = BindingRow(schema.counts());
        for (const SlotCarry& c : stage.carry) {
          bind_pipeline_value(schema, row, c.target.slot_index, c.target.kind,
                              eval_binding_reference(in, c.source.slot_index, c.source.kind));
        }
      }
      const RowView iv = inner_row.view();
      for (const CallColumnMapping& m : stage.column_mapping) {
        bind_pipeline_value(schema, row, m.outer.slot_index, m.outer.kind,
                            eval_binding_reference(iv, m.subquery.slot_index, m.subquery.kind));
      }
      if (cursor_key) extend_cursor_key(row, *cursor_key, j);
      out.rows.push_back(std::move(row));
    }
  }
  out.invocations = results.size();
  return out;
}

}  // namespace quarvelle
