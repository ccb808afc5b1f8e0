// The stage loop and the bodies of the Match and Project stages; CALL stages, EXISTS predicates
// and the optional candidate filter have files of their own.
#include <algorithm>
#include <exception>
#include <limits>
#include <numeric>
#include <utility>

#include <absl/container/btree_map.h>
#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "core/bounds.h"
#include "core/engine_error.h"
#include "graph_row/eval.h"
#include "graph_row/sort_atom.h"
#include "graph_row_exec/anchor_check.h"
#include "graph_row_exec/exec_context.h"
#include "graph_row_exec/fixed_path_executor.h"
#include "graph_row_exec/frontier_expansion.h"
#include "graph_row_exec/hydration.h"
#include "graph_row_ir/bound_pattern.h"
#include "pipeline_exec/pipeline_explain.h"
#include "graph_row_plan/prepare.h"
#include "graph_row_plan/segment_plan.h"
#include "plan/node_executor.h"
#include "plan/node_planner.h"
#include "pipeline_exec/aggregates.h"
#include "pipeline_exec/pipeline_exists.h"
#include "pipeline_exec/pipeline_optional_filter.h"
#include "pipeline_exec/pipeline_subquery.h"
#include "pipeline_exec/pipeline_run.h"
#include "pipeline_exec/pipeline_shortest.h"
#include "pipeline_exec/pipeline_union.h"
#include "pipeline_exec/pipeline_values.h"
#include "query/plan_warning.h"
#include "read/prune_cutoff.h"

namespace quarvelle {

namespace {

[[noreturn]] void fail_stage(std::string message) { throw EngineError::invalid_operation(std::move(message)); }

void raise_to(uint64_t& into, uint64_t value) { into = std::max(into, value); }

struct StageKeyLess {
  const RowSortKeys* keys;
  bool operator()(uint32_t a, uint32_t b) const {
    const int c = sort_bytes::compare(keys->key(a), keys->key(b));
    return c != 0 ? c < 0 : a < b;
  }
};

// Makes `row` an unbound row of the layout `counts`, keeping the storage it has.
void reset_row(BindingRow& row, const SlotCounts& counts) {
  row.nodes.assign(counts.node, RowNodeSlot{});
  row.edges.assign(counts.edge, RowEdgeSlot{});
  row.paths.assign(counts.path, RowPathSlot{});
  row.scalars.assign(counts.scalar, RowScalarSlot{});
  row.hidden.assign(counts.hidden, RowHiddenSlot{});
}

// --- Match --------------------------------------------------------------------------------

bool node_pattern_constrained(const NormalizedNodePattern& p) {
  return !p.query.ids.empty() || p.query.label_filter.kind != ResolvedLabelFilter::Kind::Unfiltered ||
         !std::holds_alternative<NormalizedNodeFilter::MatchAll>(p.query.filter.node());
}

// Splits seed rows into those whose imported nodes satisfy their node patterns and the rest;
// the node ids are verified once each, whatever the number of rows that carry them.
void split_seeds(const GraphRowExecContext& ctx, const BoundGraphPattern& bound,
                 const std::vector<BindingSlot>& imports, std::vector<BindingRow>& seeds,
                 std::vector<BindingRow>& rejected) {
  std::vector<std::pair<BindingSlot, absl::flat_hash_set<uint64_t>>> checks;
  for (const NormalizedNodePattern& p : bound.nodes) {
    if (!node_pattern_constrained(p)) continue;
    if (std::find(imports.begin(), imports.end(), p.slot) == imports.end()) continue;
    std::vector<uint64_t> ids;
    ids.reserve(seeds.size());
    for (const BindingRow& row : seeds) {
      const RowNodeSlot& s = row.nodes[p.slot.slot_index];
      if (s.state == SlotState::Bound) ids.push_back(s.value.id);
    }
    checks.emplace_back(p.slot, verify_endpoint_nodes(ctx, p, std::move(ids)));
  }
  if (checks.empty()) return;
  std::vector<BindingRow> kept;
  kept.reserve(seeds.size());
  for (BindingRow& row : seeds) {
    bool pass = true;
    for (const auto& [slot, accepted] : checks) {
      const RowNodeSlot& s = row.nodes[slot.slot_index];
      if (s.state != SlotState::Bound || !accepted.contains(s.value.id)) {
        pass = false;
        break;
      }
    }
    (pass ? kept : rejected).push_back(std::move(row));
  }
  seeds = std::move(kept);
}

void null_extend(BindingRow& row, const BindingSchema& schema, const std::vector<BindingSlot>& imports) {
  for (const BindingSlotEntry& e : schema.entries()) {
    if (!e.alias) continue;
    const BindingSlot slot{e.slot_index, e.kind};
    if (std::find(imports.begin(), imports.end(), slot) != imports.end()) continue;
    bind_null_slot(row.slots(), schema, e.slot_index, e.kind);
  }
}

// The sort bytes of a row's imported slots: what ties an optional Match's output rows to the
// seed they extend.
std::string import_key(const BindingRow& row, const std::vector<BindingSlot>& imports) {
  std::string key;
  for (const BindingSlot& s : imports) {
    sort_bytes::append_row_key_value(key, eval_binding_reference(row.view(), s.slot_index, s.kind));
  }
  return key;
}

// Whether every slot of `from` is carried to the slot of the same kind and index of `to`, and
// `to` has no other slot but the cursor key beyond them: rows of `from` are then rows of `to`
// once their slot lists are grown.
bool carries_in_place(const BindingSchema& from, const BindingSchema& to, const std::vector<SlotCarry>& carries,
                      BindingSlot cursor_key) {
  const SlotCounts& a = from.counts();
  const SlotCounts& b = to.counts();
  const uint64_t from_total = a.node + a.edge + a.path + a.scalar + a.hidden;
  const uint64_t to_total = b.node + b.edge + b.path + b.scalar + b.hidden;
  if (b.node < a.node || b.edge < a.edge || b.path < a.path || b.scalar < a.scalar || b.hidden < a.hidden) return false;
  if (to_total != from_total + 1 || cursor_key.kind != BindingSlotKind::Scalar || cursor_key.slot_index != a.scalar) {
    return false;
  }
  uint64_t carried = 0;
  for (const SlotCarry& c : carries) {
    if (c.target == cursor_key) continue;
    if (!(c.source == c.target)) return false;
    ++carried;
  }
  return carried == from_total;
}

// The anchor ids one run of the first Match stage starts from, when the run covers only part of
// them (in ascending id order, already checked against the anchor's node pattern).
struct AnchorChunk {
  const std::vector<uint64_t>* ids = nullptr;
  uint64_t node = 0;  // node pattern index of the anchor
  // The stage's pattern and plan, made once for every chunk.
  const BoundGraphPattern* bound = nullptr;
  const GraphRowSegmentPlan* plan = nullptr;
  // The node visibility the chunks (and the pages over the same view) share, when the view has
  // no prune policy.
  NodeVisibilityMemo* visible_nodes = nullptr;
  // The edge pieces' candidate source costs the chunks and the pages over the same view share
  // (keyed by the pieces of `bound`).
  EdgeSourceCostMemo* edge_source_costs = nullptr;
  // What the edge source choice made of the anchor's explicit ids, when the chunks read those
  // in place (see AnchorSourceChoices).
  AnchorSourceChoices* source_choices = nullptr;
  // What the chunks (and the pages over the same view) walked of the anchors' adjacency, when
  // the view has no prune policy (see AdjacencyWalkMemo).
  AdjacencyWalkMemos* adjacency_walks = nullptr;
  // The buffers the chunks' (and the pages') adjacency walks fill, kept between them.
  AdjacencyWalkScratch* walk_scratch = nullptr;
  // The buffers the chunks' (and the pages') edge joins fill, kept between them.
  EdgeJoinScratch* join_scratch = nullptr;
};

// Every slot an expression reads (and, harmlessly, the default slot of operators that read none).
void collect_read_slots(const BoundGraphRowExpr& e, std::vector<BindingSlot>& out) {
  if (e.kind != BoundGraphRowExpr::Kind::Literal) out.push_back(e.slot);
  for (const BoundGraphRowExpr& c : e.children) collect_read_slots(c, out);
}

// Whether an aggregate argument is the weight of one edge binding.
bool reads_edge_weight(const BoundGraphRowExpr& e) {
  return e.kind == BoundGraphRowExpr::Kind::EdgeField && e.code == static_cast<uint8_t>(GraphRowEdgeField::Weight) &&
         e.slot.kind == BindingSlotKind::Edge && e.children.empty();
}

struct CountedReads {
  std::vector<BindingSlot> slots;
  std::optional<BindingSlot> weight_slot;
};

// When the Match stage's rows feed straight into a Project that only groups them and counts them
// (count(*)) or aggregates one edge's weight, the match-layout slots its group keys read: rows
// that agree on those slots fall into one group and each adds one (or its weight, read from the
// expansion in row order), so the stage may hand over one row per such run of rows with its
// weight instead of every row. Absent when the stage filters, null-extends or joins rows itself
// after the match, or the Project reads anything else per row.
std::optional<CountedReads> counted_read_slots(const ValidatedMatchStage& match, const LoweredProjectStage& next) {
  if (match.optional || match.candidate_filter || match.lowered.bound_where || !next.aggregation) return std::nullopt;
  const ProjectAggregation& agg = *next.aggregation;
  const auto source_of = [&](const BindingSlot& slot) -> std::optional<BindingSlot> {
    const auto it = std::find_if(match.output_carry.begin(), match.output_carry.end(),
                                 [&](const SlotCarry& c) { return c.target == slot; });
    if (it == match.output_carry.end()) return std::nullopt;
    return it->source;
  };
  CountedReads reads;
  for (const ProjectAggregate& a : agg.aggregates) {
    if (!a.arg) {
      if (a.function != GraphRowAggregateFunction::Count || a.distinct) return std::nullopt;
      continue;
    }
    if (!reads_edge_weight(*a.arg)) return std::nullopt;
    const std::optional<BindingSlot> source = source_of(a.arg->slot);
    if (!source || (reads.weight_slot && *reads.weight_slot != *source)) return std::nullopt;
    reads.weight_slot = source;
  }
  std::vector<BindingSlot> read;
  for (const ProjectGroupKey& k : agg.group_keys) collect_read_slots(k.expr, read);
  for (const BindingSlot& slot : read) {
    const std::optional<BindingSlot> source = source_of(slot);
    if (!source) return std::nullopt;
    reads.slots.push_back(*source);
  }
  return reads;
}

// Match row `v` in the stage's output layout, made in `out` (its storage kept): every slot the
// stage carries, the cursor key left unbound. `only`, when given: the match-layout slots carried,
// the others left unbound.
void carry_match_row(const ValidatedMatchStage& stage, const RowView& v, BindingRow& out,
                     const std::vector<BindingSlot>* only = nullptr) {
  reset_row(out, stage.output_schema.counts());
  for (const SlotCarry& c : stage.output_carry) {
    if (c.target == stage.cursor_key) continue;
    if (only && std::find(only->begin(), only->end(), c.source) == only->end()) continue;
    bind_pipeline_value(stage.output_schema, out, c.target.slot_index, c.target.kind,
                        eval_binding_reference(v, c.source.slot_index, c.source.kind));
  }
}

// A Match stage's rows in their lean form (see GraphRowLeanJoin), in the stage's match layout.
struct LeanMatchRows {
  GraphRowLeanJoin join;
  const ValidatedMatchStage* stage = nullptr;
};

// A Match stage's rows when each binds one node and nothing else (see NodeIdRows): the node ids
// in row order, and the node's slot in the stage's output layout. `applied` says whether the
// stage left its rows so (it then returns none).
struct MatchNodeIds {
  std::vector<uint64_t> ids;
  BindingSlot slot;
  // Once the filtering Project after the Match kept them (see filter_node_ids), for a grouping
  // Project after it: each EXISTS answer column of the rows, and its answer per row.
  std::vector<BindingSlot> answer_slots;
  std::vector<std::vector<uint8_t>> answers;
  bool applied = false;
};

// Makes slot `slot` of `row` unbound again.
void unbind_slot(BindingRow& row, const BindingSlot& slot) {
  switch (slot.kind) {
    case BindingSlotKind::Node: row.nodes[slot.slot_index] = {}; break;
    case BindingSlotKind::Edge: row.edges[slot.slot_index] = {}; break;
    case BindingSlotKind::Path: row.paths[slot.slot_index] = {}; break;
    case BindingSlotKind::Scalar: row.scalars[slot.slot_index] = {}; break;
    case BindingSlotKind::HiddenOccurrence: row.hidden[slot.slot_index] = {}; break;
  }
}

// Row r of `rows` (of `schema`) made in `row`, whose slots the row binds are unbound: its node,
// and its answers where it has them.
void bind_node_id_row(const MatchNodeIds& rows, const BindingSchema& schema, size_t r, BindingRow& row) {
  bind_node_slot(row.nodes, rows.slot.slot_index, rows.slot.kind, BoundNode::id_only(rows.ids[r]));
  for (size_t e = 0; e < rows.answer_slots.size(); ++e) {
    const BindingSlot& slot = rows.answer_slots[e];
    bind_pipeline_value(schema, row, slot.slot_index, slot.kind, GraphExprValue::boolean(rows.answers[e][r] == 1));
  }
}

// The rows whole.
std::vector<BindingRow> node_id_rows(const MatchNodeIds& rows, const BindingSchema& schema) {
  std::vector<BindingRow> out;
  out.reserve(rows.ids.size());
  for (size_t r = 0; r < rows.ids.size(); ++r) bind_node_id_row(rows, schema, r, out.emplace_back(schema.counts()));
  return out;
}

// The one output slot a Match stage carries besides its cursor key, when it is a node slot
// carried from a node slot.
std::optional<SlotCarry> only_node_carry(const ValidatedMatchStage& stage) {
  std::optional<SlotCarry> only;
  for (const SlotCarry& c : stage.output_carry) {
    if (c.target == stage.cursor_key) continue;
    if (only || c.source.kind != BindingSlotKind::Node || c.target.kind != BindingSlotKind::Node) return std::nullopt;
    only = c;
  }
  return only;
}

// Whether the Project after a Match stage may take the Match's rows as node ids (see
// MatchNodeIds): it passes the one node through where it stands and only filters, by a WHERE
// that reads nothing of the node but its id and answers EXISTS subqueries keyed by that node.
// Its cursor key is not carried: the caller takes this road only where no later stage reads it.
// Whether the run can make them so is the Match stage's to say.
bool node_id_filter_fits(const ValidatedMatchStage& match, const LoweredProjectStage& next) {
  const std::optional<SlotCarry> node = only_node_carry(match);
  if (!node || next.aggregation || next.distinct || !next.order.empty() || next.skip != 0 || next.limit ||
      !next.where_ || !next.where_needs.empty() || !next.item_needs.empty()) {
    return false;
  }
  if (!std::all_of(next.items.begin(), next.items.end(), [&](const LoweredProjectItem& item) {
        return item.source && !item.row_expr && *item.source == node->target && item.target == node->target;
      })) {
    return false;
  }
  return std::all_of(next.where_exists.begin(), next.where_exists.end(),
                     [&](const ExistsEntry& e) { return exists_entry_keys_by_node(e, node->target); });
}

// The node pattern a Match stage's rows are the ids of, one row per id (see MatchNodeIds): its one
// node, anchored, with no step after it, and rows whose logical row keys cannot fail.
const NormalizedNodePattern* node_id_anchor(const ValidatedMatchStage& stage, const BoundGraphPattern& bound,
                                            const GraphRowSegmentPlan& plan) {
  if (!bound.steps.empty() || bound.nodes.size() != 1 || !only_node_carry(stage)) return nullptr;
  const GraphRowInitialDriver& driver = plan.initial_driver;
  const bool anchored = driver.kind == GraphRowInitialDriver::Kind::EmptyBindingRow ||
                        (driver.kind == GraphRowInitialDriver::Kind::NodeAnchor && driver.index == 0);
  if (!anchored) return nullptr;
  const NormalizedNodePattern& node = bound.nodes.front();
  BindingRow row(stage.lowered.schema.counts());
  if (node.slot.kind != BindingSlotKind::Node || node.slot.slot_index >= row.nodes.size()) return nullptr;
  bind_node_slot(row.nodes, node.slot.slot_index, node.slot.kind, BoundNode::id_only(0));
  if (!logical_row_key_cannot_fail(row, stage.lowered.schema.entries())) return nullptr;
  return &node;
}

// The carry of match-layout node slot `slot` to a node slot of the stage's output layout.
std::optional<SlotCarry> carried_node_slot(const ValidatedMatchStage& stage, const BindingSlot& slot) {
  for (const SlotCarry& c : stage.output_carry) {
    if (c.source == slot && c.target.kind == BindingSlotKind::Node && !(c.target == stage.cursor_key)) return c;
  }
  return std::nullopt;
}

// The match-layout node slots whose ids alone may stand for the counted rows (see
// GraphRowCollapse::id_slots): counted rows carry only the slots the Project's keys read, so one
// node slot carried to a node slot when that is all they read, and any such slot when they read none.
std::vector<BindingSlot> counted_id_slots(const ValidatedMatchStage& stage, const CountedReads& counted) {
  std::vector<BindingSlot> slots;
  for (const SlotCarry& c : stage.output_carry) {
    if (c.source.kind != BindingSlotKind::Node || !carried_node_slot(stage, c.source)) continue;
    const bool only_read = std::all_of(counted.slots.begin(), counted.slots.end(),
                                       [&](const BindingSlot& s) { return s == c.source; });
    if (only_read) slots.push_back(c.source);
  }
  return slots;
}

// `counted`: present when the next stage only counts rows per group (see counted_read_slots);
// the rows may then stand for several rows each, `weights` parallel to them, `logical_rows` their
// number one by one, `weights_read` the edge weights the Project reads, row by row. Absent or not
// applied, `weights` is left empty and every row weighs 1.
std::vector<BindingRow> run_match_stage(const ReadView& view, const ValidatedMatchStage& stage,
                                        std::vector<BindingRow> current, const BindingSchema& current_schema,
                                        int64_t epoch, bool keyed, bool key_faults, PipelineStagesResult& run,
                                        PipelineRunShared& shared, AnchorChunk chunk = {},
                                        const std::vector<BindingRow>* shared_rows = nullptr,
                                        const CountedReads* counted = nullptr, std::vector<uint64_t>* weights = nullptr,
                                        std::vector<float>* weights_read = nullptr,
                                        uint64_t* logical_rows = nullptr, GraphRowLeanJoin* lean = nullptr,
                                        MatchNodeIds* node_ids = nullptr) {
  const LoweredGraphRowQuery& query = stage.lowered;
  // A chunked run plans once for all its chunks; any other once per run.
  const PreparedMatch* prepared = chunk.bound ? nullptr : &prepare_match(view, query, shared);
  const BoundGraphPattern& bound = chunk.bound ? *chunk.bound : prepared->bound;
  const GraphRowSegmentPlan& plan = chunk.plan ? *chunk.plan : prepared->plan;

  const ViewPruneCutoffs view_cutoffs(view);
  const PruneCutoffs cutoffs = view_cutoffs.cutoffs();
  GraphRowExecStats exec_stats;
  std::optional<GraphRowCollapse> collapse;
  if (counted && !chunk.ids && !stage.optional && !stage.candidate_filter && !query.bound_where) {
    collapse.emplace();
    collapse->read_slots = counted->slots;
    collapse->weight_slot = counted->weight_slot;
    // Ids carry nothing the match loads for the rows.
    if (node_ids && query.projection_needs.residual.empty()) collapse->id_slots = counted_id_slots(stage, *counted);
  }
  NodeVisibilityMemo* const visible_nodes = cutoffs                   ? nullptr
                                            : chunk.visible_nodes       ? chunk.visible_nodes
                                            : shared.subquery_depth > 0 ? &shared.visible_nodes
                                                                        : nullptr;
  const bool seeded = !current_schema.entries().empty();
  // The lean join serves a run from the stage's own anchors whose rows nothing reads between the
  // match and the caller: no filter, null extension, hydration or cursor key.
  if (lean) lean->applied = false;
  if (lean && (chunk.ids || seeded || stage.optional || stage.candidate_filter || query.bound_where || collapse ||
               keyed || key_faults || !query.projection_needs.residual.empty())) {
    lean = nullptr;
  }
  // Node ids serve a run from the stage's own anchors whose rows are one node each and that
  // nothing reads between the match and the caller but their ids.
  if (node_ids) node_ids->applied = false;
  const NormalizedNodePattern* const id_anchor =
      node_ids && !chunk.ids && !seeded && !stage.optional && !stage.candidate_filter && !query.bound_where &&
              !collapse && !keyed && query.projection_needs.residual.empty()
          ? node_id_anchor(stage, bound, plan)
          : nullptr;
  const GraphRowExecContext ctx{view,          query,   epoch,   cutoffs, run.index_state_reports, exec_stats, nullptr,
                                nullptr,       collapse ? &*collapse : nullptr, nullptr, visible_nodes,
                                chunk.edge_source_costs ? chunk.edge_source_costs : &shared.edge_source_costs,
                                nullptr, lean, chunk.source_choices, cutoffs ? nullptr : chunk.adjacency_walks,
                                chunk.walk_scratch, chunk.join_scratch};

  uint64_t peak = 0;
  std::vector<BindingRow> rows;
  std::vector<BindingRow> extended;
  // The left rows of the optional candidate filter.
  std::vector<BindingRow> left;
  if (chunk.ids) {
    const NormalizedNodePattern& node = bound.nodes[chunk.node];
    const BindingRow empty(query.schema.counts());
    std::vector<BindingRow> seeds;
    seeds.reserve(chunk.ids->size());
    for (const uint64_t id : *chunk.ids) {
      BindingRow& row = seeds.emplace_back(empty);
      bind_node_slot(row.nodes, node.slot.slot_index, node.slot.kind, BoundNode::id_only(id));
    }
    if (!seeds.empty()) rows = execute_graph_row_plan(ctx, bound, plan, std::move(seeds), false);
  } else if (!seeded) {
    if (stage.candidate_filter) left.emplace_back(query.schema.counts());
    if (id_anchor) {
      // What the executor does for a pattern without steps, but for making a row per id.
      node_ids->ids = run_node_source_driver(ctx, ctx.options().max_intermediate_bindings, *id_anchor, false);
      raise_to(exec_stats.intermediate_bindings_peak, node_ids->ids.size());
      node_ids->slot = only_node_carry(stage)->target;
      node_ids->applied = true;
    } else {
      rows = execute_graph_row_plan(ctx, bound, plan, std::nullopt, false);
    }
    if (stage.optional && rows.empty()) {
      BindingRow fresh(query.schema.counts());
      null_extend(fresh, query.schema, query.import_slots);
      extended.push_back(std::move(fresh));
    }
  } else {
    std::vector<BindingRow> seeds =
        remap_rows_to_schema(shared_rows ? *shared_rows : current, current_schema, query.schema, stage.scope_carry);
    current.clear();
    peak = seeds.size();
    if (stage.candidate_filter) left = seeds;
    std::vector<BindingRow> rejected;
    split_seeds(ctx, bound, query.import_slots, seeds, rejected);
    // An optional Match keeps a copy of the seeds it may have to extend with nulls.
    std::vector<BindingRow> kept_copy;
    if (stage.optional) kept_copy = seeds;
    std::optional<BatchedMatchAnswer> answer =
        seeds.empty() ? std::nullopt : take_batched_match_answer(shared, query, seeds);
    if (answer && answer->collapsed && !collapse) answer.reset();
    if (answer) {
      // What the executor would have made from this one seed, as a CALL's batched run found it.
      rows = std::move(answer->rows);
      raise_to(exec_stats.intermediate_bindings_peak, answer->counted);
      if (answer->collapsed) {
        collapse->rows = answer->counted;
        collapse->weights = std::move(answer->weights);
        collapse->applied = true;
      }
    } else if (!seeds.empty()) {
      rows = execute_graph_row_plan(ctx, bound, plan, std::move(seeds), false);
    }
    if (stage.optional) {
      absl::btree_set<std::string> matched;
      for (const BindingRow& r : rows) matched.insert(import_key(r, query.import_slots));
      // Seeds and rejected seeds keep their seed order among themselves; both follow the matches.
      for (BindingRow& seed : kept_copy) {
        if (matched.contains(import_key(seed, query.import_slots))) continue;
        null_extend(seed, query.schema, query.import_slots);
        extended.push_back(std::move(seed));
      }
      for (BindingRow& seed : rejected) {
        null_extend(seed, query.schema, query.import_slots);
        extended.push_back(std::move(seed));
      }
    }
  }
  if (collapse && collapse->applied && collapse->node_slot) {
    // Counted rows left as their one node's ids: the node is the one slot the Project reads.
    node_ids->ids = std::move(collapse->node_ids);
    node_ids->slot = carried_node_slot(stage, *collapse->node_slot)->target;
    node_ids->applied = true;
  }
  // The rows one by one: what every cap and count below sees, collapsed or not.
  const bool lean_applied = lean && lean->applied;
  const bool ids_applied = node_ids && node_ids->applied;
  uint64_t logical = lean_applied ? lean->size() : ids_applied ? node_ids->ids.size() : rows.size();
  if (collapse && collapse->applied) {
    logical = collapse->rows;
    if (weights) *weights = std::move(collapse->weights);
    if (weights_read) *weights_read = std::move(collapse->weights_read);
  } else {
    if (weights) weights->clear();
    if (weights_read) weights_read->clear();
  }
  raise_to(peak, exec_stats.intermediate_bindings_peak);
  raise_to(peak, logical);
  if (!extended.empty()) {
    for (BindingRow& r : extended) rows.push_back(std::move(r));
    raise_to(peak, rows.size());
    if (rows.size() > query.options.max_intermediate_bindings) {
      throw graph_row_cap_error("max_intermediate_bindings", query.options.max_intermediate_bindings);
    }
  }
  if (!(collapse && collapse->applied) && !lean_applied && !ids_applied) logical = rows.size();
  const ProjectionNeedSet& needs = query.projection_needs.residual;
  if (logical > query.options.max_order_materialization && !needs.empty()) {
    throw graph_row_cap_error("max_order_materialization", query.options.max_order_materialization);
  }
  hydrate_binding_rows(view, rows, query.schema, needs);
  if (query.bound_where) {
    std::vector<BindingRow> passed;
    passed.reserve(rows.size());
    for (BindingRow& row : rows) {
      if (eval_where_filter(*query.bound_where, row.view())) passed.push_back(std::move(row));
    }
    rows = std::move(passed);
    logical = rows.size();
  }
  if (logical_rows) *logical_rows = logical;

  run.stats.rows_after_filter = logical;
  raise_to(run.stats.intermediate_rows, peak);
  if (stage.candidate_filter) {
    OptionalFilterOutput filtered = filter_optional_candidates(view, stage, left, std::move(rows), epoch, shared);
    left.clear();
    rows = std::move(filtered.rows);
    for (IndexStateReport& r : filtered.index_state_reports) run.index_state_reports.push_back(std::move(r));
    for (const std::string& w : filtered.stats.warnings) run.warnings.push_back(w);
    merge_pipeline_stats(run.stats, filtered.stats);
    run.stats.subquery_invocations =
        saturating_add(run.stats.subquery_invocations, filtered.counters.subquery_invocations);
    run.stats.subquery_cache_hits = saturating_add(run.stats.subquery_cache_hits, filtered.counters.subquery_cache_hits);
  }
  std::vector<std::string> warnings;
  for (const PlanWarning w : bound.warnings) warnings.emplace_back(plan_warning_name(w));
  std::sort(warnings.begin(), warnings.end());
  warnings.erase(std::unique(warnings.begin(), warnings.end()), warnings.end());
  for (std::string& w : warnings) run.warnings.push_back(std::move(w));

  // Each row carries its logical row key in the cursor-key column, so that rows the later stages
  // make identical in every visible column stay apart and in a stable order. When no later stage
  // reads it (see cursor_keys_read) it is not built. `key_faults`: a row whose key cannot be made
  // still fails the stage (unless a grouping stage is next, which never asks for one), so that
  // whether a query fails does not hang on what its later stages read; rows that all pass the
  // check cannot fail, and any other set of rows builds its keys and meets the fault.
  const std::span<const BindingSlotEntry> entries = query.schema.entries();
  if (!keyed && key_faults) {
    keyed = !std::all_of(rows.begin(), rows.end(),
                         [&](const BindingRow& row) { return logical_row_key_cannot_fail(row, entries); });
  }
  std::vector<uint8_t> key;
  const auto cursor_key = [&](const RowView& v) {
    key.clear();
    append_logical_row_cursor_key(key, v, entries);
    return GraphExprValue::bytes(key);
  };
  if (carries_in_place(query.schema, stage.output_schema, stage.output_carry, stage.cursor_key)) {
    // The output layout extends the match layout slot for slot: the rows are grown in place.
    const SlotCounts& to = stage.output_schema.counts();
    for (BindingRow& row : rows) {
      GraphExprValue k = keyed ? cursor_key(row.view()) : GraphExprValue{};
      row.nodes.resize(to.node);
      row.edges.resize(to.edge);
      row.paths.resize(to.path);
      row.scalars.resize(to.scalar);
      row.hidden.resize(to.hidden);
      if (keyed) bind_scalar_value(row, stage.cursor_key.slot_index, stage.cursor_key.kind, std::move(k));
    }
    return rows;
  }
  // Each output row is made in one scratch row and traded for the match row it reads. Counted
  // rows stand for runs of rows that differ in the slots the counting Project does not read: only
  // those it reads are carried.
  const std::vector<BindingSlot>* carried = collapse && collapse->applied ? &counted->slots : nullptr;
  BindingRow next;
  for (BindingRow& row : rows) {
    const RowView v = row.view();
    carry_match_row(stage, v, next, carried);
    if (keyed) bind_scalar_value(next, stage.cursor_key.slot_index, stage.cursor_key.kind, cursor_key(v));
    std::swap(next, row);
  }
  return rows;
}

// --- Project ------------------------------------------------------------------------------

struct ProjectCounters {
  uint64_t groups = 0;
  uint64_t collect_items = 0;
  uint64_t distinct_keys = 0;
  // Of the WHERE's EXISTS predicates.
  ExistsOutput exists;
};

void check_with_rows(const LoweredProjectStage& stage, size_t rows, const GraphPipelineOptions& options) {
  if (stage.kind == GraphProjectKind::With && rows > options.max_pipeline_rows) {
    fail_stage(fmt::format("graph pipeline exceeded max_pipeline_rows {}", options.max_pipeline_rows));
  }
}

void bind_item(const LoweredProjectStage& stage, const LoweredProjectItem& item, const RowView& source,
               RowSlots out, bool aggregated) {
  GraphExprValue value;
  if (aggregated) {
    if (!item.group_expr) fail_stage("graph pipeline aggregate projection item is missing aggregate expression");
    value = eval_row_expression(*item.group_expr, source);
  } else {
    if (item.source.has_value() == item.row_expr.has_value()) {
      fail_stage("graph pipeline projection item has invalid source/expression state");
    }
    value = item.source ? eval_binding_reference(source, item.source->slot_index, item.source->kind)
                        : eval_row_expression(*item.row_expr, source);
  }
  bind_pipeline_value(stage.output_schema, out, item.target.slot_index, item.target.kind, std::move(value));
}

// Makes `out` the output row of `input` before its items: unbound but for the cursor key it carries.
// `keyed`: whether a later stage reads the cursor key (see cursor_keys_read); if not, it stays unbound.
void start_output_row(const LoweredProjectStage& stage, const RowView& input, BindingRow& out, bool keyed) {
  reset_row(out, stage.output_schema.counts());
  if (!keyed) return;
  for (const SlotCarry& c : stage.cursor_key_carry) {
    bind_pipeline_value(stage.output_schema, out, c.target.slot_index, c.target.kind,
                        eval_binding_reference(input, c.source.slot_index, c.source.kind));
  }
}

// The rows of a stage without aggregates made where they stand (see RowsInPlace): every item
// copies an input slot into the output slot of the same kind and index, and so does the cursor
// key when it is carried. A row whose kept slots each hold a value then needs nothing but its
// other slots unbound; one with a null or unbound slot is built the checked way.
std::optional<RowsInPlace> project_rows_in_place(const LoweredProjectStage& stage, bool keyed) {
  std::vector<BindingSlot> kept;
  for (const LoweredProjectItem& item : stage.items) {
    if (!item.source || item.row_expr || !(*item.source == item.target)) return std::nullopt;
    kept.push_back(item.target);
  }
  if (keyed) {
    for (const SlotCarry& c : stage.cursor_key_carry) {
      if (!(c.source == c.target)) return std::nullopt;
      kept.push_back(c.target);
    }
  }
  RowsInPlace rows(stage.output_schema.counts(), std::move(kept), false);
  if (!rows.applies()) return std::nullopt;
  return rows;
}

// Groups of one aggregating stage: for each group the input row that opened it (its key values
// are that row's) and its aggregate states, kept in one flat array, group g's at g * aggregates.
struct Groups {
  std::vector<uint32_t> first_row;
  std::vector<AggregateState> states;
};

void unbind_slots(BindingRow& row) {
  for (RowNodeSlot& s : row.nodes) s = {};
  for (RowEdgeSlot& s : row.edges) s = {};
  for (RowPathSlot& s : row.paths) s = {};
  for (RowScalarSlot& s : row.scalars) s = {};
  for (RowHiddenSlot& s : row.hidden) s = {};
}

// The group key of a stage whose one key is a node slot read as it stands, or that node's id():
// the node's id. Node keys order by id with the null key last, and so do their ids (numbers
// ascending, null after every number), so the ids give the groups' order without encoding any
// key bytes. Absent when the stage has other keys.
std::optional<BindingSlot> node_id_group_key(const ProjectAggregation& agg) {
  if (agg.group_keys.size() != 1) return std::nullopt;
  const BoundGraphRowExpr* e = &agg.group_keys[0].expr;
  if (e->kind == BoundGraphRowExpr::Kind::Function && e->code == static_cast<uint8_t>(GraphRowFunction::Id) &&
      e->children.size() == 1) {
    e = &e->children[0];
  }
  if (e->kind != BoundGraphRowExpr::Kind::Binding || e->slot.kind != BindingSlotKind::Node) return std::nullopt;
  return e->slot;
}

// Whether the Match stage's rows may reach the Project after it as a lean join (see
// GraphRowLeanJoin): the Project groups by one node's id alone and its aggregates count rows or
// read a property of a node no key reads, each such node's values loaded once into a row of its
// own (see NodeArgTable), so that it reads each row's node ids and builds no row but a group's
// first. Whether the run can make them so is the Match stage's to say.
bool lean_aggregation_fits(const ValidatedMatchStage& match, const LoweredProjectStage& next) {
  if (!next.aggregation) return false;
  // Node slots are carried from node slots, as the lean rows are read.
  for (const SlotCarry& c : match.output_carry) {
    if ((c.target.kind == BindingSlotKind::Node) != (c.source.kind == BindingSlotKind::Node)) return false;
  }
  const ProjectAggregation& agg = *next.aggregation;
  const std::optional<BindingSlot> key = node_id_group_key(agg);
  if (!key) return false;
  ProjectionNeedSet needs = next.item_needs;
  for (const ProjectAggregate& a : agg.aggregates) {
    if (!a.arg) continue;
    const BoundGraphRowExpr& arg = *a.arg;
    if (arg.kind != BoundGraphRowExpr::Kind::Property || arg.slot.kind != BindingSlotKind::Node ||
        !arg.children.empty() || arg.slot == *key) {
      return false;
    }
    const BindingSlotEntry* entry = next.input_schema.entry_for(arg.slot.kind, arg.slot.slot_index);
    if (!entry || !entry->alias) return false;
    needs.nodes.erase(*entry->alias);
  }
  return needs.empty();
}

// The input needs of an aggregating stage fed counted rows (see counted_read_slots): the weights
// its aggregates read came with the counts, so the edge they belong to is loaded only when a group
// key reads it too.
ProjectionNeedSet counted_item_needs(const LoweredProjectStage& stage, const ProjectAggregation& agg) {
  std::vector<BindingSlot> key_reads;
  for (const ProjectGroupKey& k : agg.group_keys) collect_read_slots(k.expr, key_reads);
  ProjectionNeedSet needs = stage.item_needs;
  for (const ProjectAggregate& a : agg.aggregates) {
    if (!a.arg || std::find(key_reads.begin(), key_reads.end(), a.arg->slot) != key_reads.end()) continue;
    const BindingSlotEntry* entry = stage.input_schema.entry_for(a.arg->slot.kind, a.arg->slot.slot_index);
    if (entry && entry->alias) needs.edges.erase(*entry->alias);
  }
  return needs;
}

}  // namespace

std::vector<BindingRow> load_node_rows(const ReadView& view, std::span<const uint64_t> ids, const NodeNeed& need) {
  BindingSchema schema;
  const BindingSlot slot = assign_binding_slot(schema, "n", BindingSlotKind::Node, false);
  std::vector<BindingRow> rows;
  rows.reserve(ids.size());
  for (const uint64_t id : ids) {
    BindingRow& r = rows.emplace_back(schema.counts());
    bind_node_slot(r.nodes, slot.slot_index, slot.kind, BoundNode::id_only(id));
  }
  ProjectionNeedSet needs;
  needs.nodes["n"] = need;
  if (!rows.empty()) hydrate_binding_rows(view, rows, schema, needs);
  return rows;
}

namespace {

// A batch's rows as owned rows.
std::vector<BindingRow> batch_rows(const BindingBatch& batch) {
  std::vector<BindingRow> rows;
  rows.reserve(batch.size());
  const auto copy = [](auto& to, const auto& from) {
    for (size_t i = 0; i < to.size(); ++i) to[i] = from[i];
  };
  for (size_t r = 0; r < batch.size(); ++r) {
    const RowView v = batch.row(r);
    BindingRow& row = rows.emplace_back(batch.counts());
    copy(row.nodes, v.nodes);
    copy(row.edges, v.edges);
    copy(row.paths, v.paths);
    copy(row.scalars, v.scalars);
    copy(row.hidden, v.hidden);
  }
  return rows;
}

// The rows an aggregating stage reads: its input rows, or the lean join its Match stage left (see
// GraphRowLeanJoin), whose rows are read by node id where the grouping needs no more and built
// whole, one at a time, where it does.
class AggregateInput {
 public:
  explicit AggregateInput(std::vector<BindingRow>& rows) : rows_(&rows) {}
  explicit AggregateInput(const LeanMatchRows& lean) : lean_(&lean.join), stage_(lean.stage) {
    node_source_.assign(stage_->output_schema.counts().node, -1);
    for (const SlotCarry& c : stage_->output_carry) {
      if (c.target.kind == BindingSlotKind::Node && c.source.kind == BindingSlotKind::Node) {
        node_source_[c.target.slot_index] = static_cast<int64_t>(c.source.slot_index);
      }
    }
  }

  // Rows of `schema` given by their node ids (see MatchNodeIds).
  AggregateInput(const MatchNodeIds& ids, const BindingSchema& schema) : ids_(&ids), schema_(&schema) {}
  // The rows of a batch (see grouped_batch_fits).
  explicit AggregateInput(const BindingBatch& batch) : batch_(&batch) {}

  size_t size() const {
    return lean_ ? lean_->size() : ids_ ? ids_->ids.size() : batch_ ? batch_->size() : rows_->size();
  }
  // The state and id of node slot `slot` of row r; nothing when the row has no such slot.
  // It is read for every row by every grouping, so it is kept inline.
  [[gnu::always_inline]] std::optional<std::pair<SlotState, uint64_t>> node(size_t r, uint64_t slot) const {
    if (ids_) {
      if (slot >= schema_->counts().node) return std::nullopt;
      if (slot != ids_->slot.slot_index) return std::pair{SlotState::Unbound, uint64_t{0}};
      return std::pair{SlotState::Bound, ids_->ids[r]};
    }
    if (lean_) {
      if (slot >= node_source_.size()) return std::nullopt;
      if (node_source_[slot] < 0) return std::pair{SlotState::Unbound, uint64_t{0}};
      return lean_->node_id(r, static_cast<uint64_t>(node_source_[slot]));
    }
    if (batch_) {
      const SlotSpan<const RowNodeSlot> nodes = batch_->row(r).nodes;
      if (slot >= nodes.size()) return std::nullopt;
      return std::pair{nodes[slot].state, nodes[slot].value.id};
    }
    const auto& nodes = (*rows_)[r].nodes;
    if (slot >= nodes.size()) return std::nullopt;
    return std::pair{nodes[slot].state, nodes[slot].value.id};
  }
  // Row r whole; a lean row's view holds until the next call.
  RowView view(size_t r) {
    if (ids_) {
      // One scratch row serves every row: only the slots the last row bound are unbound again.
      if (scratch_made_) {
        unbind_slot(scratch_, ids_->slot);
        for (const BindingSlot& slot : ids_->answer_slots) unbind_slot(scratch_, slot);
      } else {
        reset_row(scratch_, schema_->counts());
        scratch_made_ = true;
      }
      bind_node_id_row(*ids_, *schema_, r, scratch_);
      return scratch_.view();
    }
    if (batch_) return batch_->row(r);
    if (!lean_) return (*rows_)[r].view();
    carry_match_row(*stage_, lean_join_row(*lean_, r).view(), scratch_);
    return scratch_.view();
  }
  // Every row whole.
  std::vector<BindingRow> take_rows() {
    if (ids_) return node_id_rows(*ids_, *schema_);
    if (batch_) return batch_rows(*batch_);
    if (!lean_) return std::move(*rows_);
    std::vector<BindingRow> rows(lean_->size());
    for (size_t r = 0; r < rows.size(); ++r) carry_match_row(*stage_, lean_join_row(*lean_, r).view(), rows[r]);
    return rows;
  }
  // The storage the output rows are written to, at least `n` rows: the input rows themselves
  // (output row g over input row g), or fresh rows beside the lean join.
  std::vector<BindingRow>& output(size_t n) {
    std::vector<BindingRow>& out = rows_ ? *rows_ : out_;
    if (out.size() < n) out.resize(n);
    return out;
  }
  // The value of scalar slot `slot` of row r when the rows are held whole and the slot is bound.
  const GraphExprValue* bound_scalar(size_t r, uint64_t slot) const {
    if (batch_) {
      if (slot >= batch_->counts().scalar) return nullptr;
      const RowScalarSlot& s = batch_->scalar_column(slot)[r];
      return s.state == SlotState::Bound ? &s.value : nullptr;
    }
    if (!rows_) return nullptr;
    const auto& scalars = (*rows_)[r].scalars;
    if (slot >= scalars.size() || scalars[slot].state != SlotState::Bound) return nullptr;
    return &scalars[slot].value;
  }

 private:
  std::vector<BindingRow>* rows_ = nullptr;
  const MatchNodeIds* ids_ = nullptr;
  const BindingSchema* schema_ = nullptr;
  const BindingBatch* batch_ = nullptr;
  const GraphRowLeanJoin* lean_ = nullptr;
  const ValidatedMatchStage* stage_ = nullptr;
  // The match-layout node slot each output node slot is carried from, -1 for none.
  std::vector<int64_t> node_source_;
  BindingRow scratch_;
  bool scratch_made_ = false;
  std::vector<BindingRow> out_;
};

// The group keys of a stage whose one key is a scalar slot read as it stands, when every row
// holds a whole number there that an i64 represents (a degree, a count): a number's canonical key
// is its exact value, the same for an Int and a UInt of one value, and the keys order as the
// numbers do, so the numbers group and order the rows as their key bytes would, with neither a
// key built nor a value copied per row. Absent when the stage has other keys or a row holds
// anything else (a null, a float, a larger UInt): the general grouping then reads every row.
std::optional<std::vector<int64_t>> integer_group_keys(const ProjectAggregation& agg, const AggregateInput& input) {
  if (agg.group_keys.size() != 1) return std::nullopt;
  const BoundGraphRowExpr& e = agg.group_keys[0].expr;
  if (e.kind != BoundGraphRowExpr::Kind::Binding || e.slot.kind != BindingSlotKind::Scalar) return std::nullopt;
  std::vector<int64_t> keys(input.size());
  for (size_t r = 0; r < keys.size(); ++r) {
    const GraphExprValue* v = input.bound_scalar(r, e.slot.slot_index);
    if (!v) return std::nullopt;
    if (v->kind() == ExprKind::Int) {
      keys[r] = v->as_int();
    } else if (v->kind() == ExprKind::UInt && v->as_uint() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      keys[r] = static_cast<int64_t>(v->as_uint());
    } else {
      return std::nullopt;
    }
  }
  return keys;
}

// Aggregate arguments that read a property of a node no group key reads (collect(DISTINCT c.g)
// over many rows that share few nodes): each distinct node is loaded once, into a row of its
// own, and a row's argument is read from its node's value, instead of a copy of the node being
// loaded into every row that binds it. `node_of_row[r]`: input row r's node among them
// (kNoArgNode where the row's slot is null or unbound); `exprs[i]`: aggregate i's argument, present
// when aggregate i reads this way; `values[i][n]`: its value on node n. The values are evaluated
// once, in node order, right after the load, and a node's fault is kept in `faults[i]` and
// raised where the first row reading that node stands, as a row-by-row evaluation raises it.
constexpr uint32_t kNoArgNode = std::numeric_limits<uint32_t>::max();

struct NodeArgTable {
  BindingSlot slot;
  std::vector<uint32_t> node_of_row;
  std::vector<std::optional<BoundGraphRowExpr>> exprs;
  std::vector<std::vector<GraphExprValue>> values;
  std::vector<absl::flat_hash_map<uint32_t, EngineError>> faults;
  // `fed[i][n]`: one past the last group whose DISTINCT aggregate i took node n's value.
  std::vector<std::vector<uint64_t>> fed;
};

bool reads_node_property(const BoundGraphRowExpr& e) {
  return e.kind == BoundGraphRowExpr::Kind::Property && e.slot.kind == BindingSlotKind::Node && e.children.empty();
}

// Takes the node needs such arguments alone have out of `needs` and loads their nodes. Slots that
// some row lacks keep the ordinary loading, which reports the fault.
std::vector<NodeArgTable> load_node_arg_tables(const ReadView& view, const LoweredProjectStage& stage,
                                               const ProjectAggregation& agg, const AggregateInput& input,
                                               ProjectionNeedSet& needs) {
  std::vector<BindingSlot> other_reads;
  for (const ProjectGroupKey& k : agg.group_keys) collect_read_slots(k.expr, other_reads);
  std::vector<BindingSlot> slots;
  for (const ProjectAggregate& a : agg.aggregates) {
    if (!a.arg) continue;
    if (reads_node_property(*a.arg)) {
      if (std::find(slots.begin(), slots.end(), a.arg->slot) == slots.end()) slots.push_back(a.arg->slot);
    } else {
      collect_read_slots(*a.arg, other_reads);
    }
  }
  std::vector<NodeArgTable> tables;
  for (const BindingSlot& slot : slots) {
    if (std::find(other_reads.begin(), other_reads.end(), slot) != other_reads.end()) continue;
    const BindingSlotEntry* entry = stage.input_schema.entry_for(slot.kind, slot.slot_index);
    if (!entry || !entry->alias) continue;
    const auto need = needs.nodes.find(*entry->alias);
    if (need == needs.nodes.end()) continue;
    if (input.size() >= kNoArgNode) continue;
    // (id, row) for every row binding the slot: sorted by id, they give the distinct ids in
    // order and each row's position among them in one pass.
    std::vector<std::pair<uint64_t, uint32_t>> bound;
    bound.reserve(input.size());
    bool in_bounds = true;
    for (size_t r = 0; r < input.size(); ++r) {
      const std::optional<std::pair<SlotState, uint64_t>> s = input.node(r, slot.slot_index);
      if (!s) {
        in_bounds = false;
        break;
      }
      if (s->first == SlotState::Bound) bound.emplace_back(s->second, static_cast<uint32_t>(r));
    }
    if (!in_bounds) continue;
    std::sort(bound.begin(), bound.end());
    NodeArgTable& table = tables.emplace_back();
    table.slot = slot;
    table.node_of_row.assign(input.size(), kNoArgNode);
    std::vector<uint64_t> ids;
    for (const auto& [id, r] : bound) {
      if (ids.empty() || ids.back() != id) ids.push_back(id);
      table.node_of_row[r] = static_cast<uint32_t>(ids.size() - 1);
    }
    bound = {};
    // The nodes are loaded as a row binding each would load them, and each argument is read
    // over them in place, one node at a time, without a row or a value kept per node.
    BindingSchema own_schema;
    const BindingSlot own = assign_binding_slot(own_schema, "n", BindingSlotKind::Node, false);
    const size_t count = ids.size();
    std::optional<NodeSlotWhere> nodes;
    table.exprs.resize(agg.aggregates.size());
    table.values.resize(agg.aggregates.size());
    table.faults.resize(agg.aggregates.size());
    table.fed.resize(agg.aggregates.size());
    for (size_t i = 0; i < agg.aggregates.size(); ++i) {
      const std::optional<BoundGraphRowExpr>& arg = agg.aggregates[i].arg;
      if (!arg || !reads_node_property(*arg) || !(arg->slot == slot)) continue;
      table.exprs[i] = *arg;
      table.exprs[i]->slot = own;
      if (!nodes) nodes.emplace(view, own_schema, own, need->second, *table.exprs[i], nullptr, std::move(ids));
      std::vector<GraphExprValue>& values = table.values[i];
      values.reserve(count);
      for (uint32_t n = 0; n < count; ++n) {
        try {
          values.push_back(nodes->value(n, *table.exprs[i]));
        } catch (const EngineError& e) {
          values.emplace_back();
          table.faults[i].emplace(n, e);
        }
      }
      if (agg.aggregates[i].distinct) table.fed[i].assign(count, 0);
    }
    needs.nodes.erase(need);
  }
  return tables;
}

// The table and node aggregate i's argument over input row r is read from, when a table holds it.
std::optional<std::pair<NodeArgTable*, uint32_t>> node_arg_row(std::vector<NodeArgTable>& tables, size_t i,
                                                               size_t r) {
  for (NodeArgTable& t : tables) {
    if (!t.exprs[i]) continue;
    const uint32_t n = t.node_of_row[r];
    // Null and unbound slots read as the row itself reads them.
    if (n == kNoArgNode) return std::nullopt;
    return std::pair{&t, n};
  }
  return std::nullopt;
}

GraphExprValue node_arg_value(NodeArgTable& t, size_t i, uint32_t n) {
  if (!t.faults[i].empty()) {
    if (const auto it = t.faults[i].find(n); it != t.faults[i].end()) throw it->second;
  }
  return clone_row_value(t.values[i][n]);
}

// Aggregate i's argument over row r: from its node's row when a table holds it.
GraphExprValue aggregate_arg(std::vector<NodeArgTable>& tables, size_t i, const BoundGraphRowExpr& arg,
                             AggregateInput& input, size_t r) {
  if (const auto at = node_arg_row(tables, i, r)) return node_arg_value(*at->first, i, at->second);
  return eval_row_expression(arg, input.view(r));
}

// The rows of an aggregating stage that its ORDER BY and LIMIT can keep, chosen while the rows are
// made: the sort after the grouping keeps `window` rows, and when that is a small part of the
// groups it keys only the rows whose order keys are at most the window-th smallest (the order key
// decides before the logical row key), so a row whose order key exceeds the window-th smallest of
// the rows made so far is made over by the next. What is left is exactly those rows, in the order
// they were made, so the sort gives what it gives over every row. An order key that fails is
// raised once every row is made and after the materialisation cap, as the sort would meet them.
class OrderedCut {
 public:
  OrderedCut(std::span<const BoundOrderItem> order, uint64_t window, uint64_t max_order_materialization)
      : order_(order), window_(window), max_rows_(max_order_materialization),
        next_compaction_(saturating_add(window, std::max<uint64_t>(window, 1024))) {}

  // Whether the cut applies to `groups` rows: the sort keys every row when it keeps a quarter of them.
  bool applies(uint64_t groups) const { return window_ > 0 && window_ < groups / 4; }

  // Rows [0, kept) are kept so far and row `kept` has just been made: the number kept after it.
  // `on_keep` finishes the row when it is kept, before any compaction moves it; a row the cut
  // turns away is never finished.
  template <typename OnKeep>
  size_t offer(std::vector<BindingRow>& rows, size_t kept, OnKeep&& on_keep) {
    if (fault_) return kept;
    std::string key;
    try {
      append_order_sort_bytes(key, order_, rows[kept].view());
    } catch (...) {
      fault_ = std::current_exception();
      return kept;
    }
    if (threshold_ && sort_bytes::compare(key, *threshold_) > 0) return kept;
    on_keep();
    keys_.push_back(std::move(key));
    ++kept;
    if (kept >= next_compaction_) kept = compact(rows, kept);
    return kept;
  }

  // After the last of `groups` rows: the kept rows are those the sort keys.
  size_t finish(std::vector<BindingRow>& rows, size_t kept, uint64_t groups) {
    if (groups > max_rows_) throw graph_row_cap_error("max_order_materialization", max_rows_);
    if (fault_) std::rethrow_exception(fault_);
    return kept > window_ ? compact(rows, kept) : kept;
  }

 private:
  // Keeps the rows whose keys are at most the window-th smallest, closed up in order.
  size_t compact(std::vector<BindingRow>& rows, size_t kept) {
    std::vector<uint32_t> by_key(kept);
    std::iota(by_key.begin(), by_key.end(), uint32_t{0});
    const auto nth = by_key.begin() + static_cast<ptrdiff_t>(window_ - 1);
    std::nth_element(by_key.begin(), nth, by_key.end(),
                     [&](uint32_t a, uint32_t b) { return sort_bytes::compare(keys_[a], keys_[b]) < 0; });
    threshold_ = keys_[*nth];
    size_t to = 0;
    for (size_t from = 0; from < kept; ++from) {
      if (sort_bytes::compare(keys_[from], *threshold_) > 0) continue;
      if (from != to) {
        rows[to] = std::move(rows[from]);
        keys_[to] = std::move(keys_[from]);
      }
      ++to;
    }
    keys_.resize(to);
    // Rows tied at the threshold stay; the next compaction waits for as many rows again.
    next_compaction_ = to + std::max<uint64_t>(window_, 1024);
    return to;
  }

  std::span<const BoundOrderItem> order_;
  uint64_t window_ = 0;
  uint64_t max_rows_ = 0;
  std::vector<std::string> keys_;
  std::optional<std::string> threshold_;
  std::exception_ptr fault_;
  uint64_t next_compaction_ = 0;
};

// Where each output item of an aggregating stage takes its value, when every item reads a group
// slot as it stands, each a different one, and no hidden column is computed over the group row:
// source k < group_keys.size() is key k, any other aggregate k - group_keys.size(). The values
// then go to the output row as they are made, and no group row is built and read back per group.
// A scalar group slot takes any value, so binding one fails nothing the output row's own binding,
// in the same order, would not; slots of other kinds keep the group row.
std::optional<std::vector<size_t>> direct_item_sources(const LoweredProjectStage& stage, const ProjectAggregation& agg) {
  if (!agg.hidden_order_columns.empty()) return std::nullopt;
  std::vector<BindingSlot> slots;
  for (const ProjectGroupKey& k : agg.group_keys) slots.push_back(k.slot);
  for (const ProjectAggregate& a : agg.aggregates) slots.push_back(a.slot);
  if (!std::all_of(slots.begin(), slots.end(), [](const BindingSlot& s) { return s.kind == BindingSlotKind::Scalar; })) {
    return std::nullopt;
  }
  std::vector<uint8_t> used(slots.size(), 0);
  std::vector<size_t> sources;
  for (const LoweredProjectItem& item : stage.items) {
    if (!item.group_expr) return std::nullopt;
    const BoundGraphRowExpr& e = *item.group_expr;
    if (e.kind != BoundGraphRowExpr::Kind::Binding || !e.children.empty()) return std::nullopt;
    const size_t k = static_cast<size_t>(std::find(slots.begin(), slots.end(), e.slot) - slots.begin());
    if (k == slots.size() || used[k]) return std::nullopt;
    used[k] = 1;
    sources.push_back(k);
  }
  return sources;
}

// `weights`: empty, or how many rows each input row stands for; the aggregates are then count(*)
// or read one edge's weight, whose values for the rows one by one are `weights_read` (see
// counted_read_slots). `keyed`: whether the output rows carry their cursor key; a grouping stage
// next never reads it. `arg_tables`: see NodeArgTable. `batch`: when given, the output rows are
// made there (for the grouping after this stage, see grouped_batch_fits) and none are returned.
// `cut`: when given, only the rows the stage's ORDER BY and LIMIT can keep are returned (see
// OrderedCut).
std::vector<BindingRow> aggregate_rows(const LoweredProjectStage& stage, const ProjectAggregation& agg,
                                       AggregateInput& input, const GraphPipelineOptions& options,
                                       ProjectCounters& counters, const std::vector<uint64_t>& weights,
                                       const std::vector<float>& weights_read, bool keyed,
                                       std::vector<NodeArgTable>& arg_tables, BindingBatch* batch,
                                       OrderedCut* cut) {
  if (input.size() > std::numeric_limits<uint32_t>::max()) fail_stage("graph pipeline row count exceeds grouping bounds");
  const AggregateLimits limits{options.max_groups, options.max_collect_items};
  const size_t per_group = agg.aggregates.size();
  Groups groups;
  // Room for as many groups as there can be, up to a bound: what no group fills is never touched,
  // and the arrays are not copied into fresh memory again and again as they grow.
  constexpr uint64_t kMostReservedGroups = uint64_t{1} << 20;
  const size_t most_groups =
      agg.group_keys.empty() ? 1 : std::min<uint64_t>({input.size(), options.max_groups, kMostReservedGroups});
  groups.first_row.reserve(most_groups);
  groups.states.reserve(most_groups * per_group);
  auto open_group = [&](uint32_t row) {
    if (groups.first_row.size() >= options.max_groups) {
      fail_stage(fmt::format("graph pipeline exceeded max_groups {}", options.max_groups));
    }
    groups.first_row.push_back(row);
    for (const ProjectAggregate& a : agg.aggregates) groups.states.push_back(init_aggregate_state(a.function, a.distinct));
  };
  const bool weighted = !weights.empty();
  size_t read_at = 0;
  // With one aggregate reading the weights, a row's run of weights goes to it at once; with
  // more, each weight visits them all in turn, so that a fault is met where the rows meet it.
  std::optional<size_t> lone_weight_reader;
  for (size_t i = 0; i < per_group; ++i) {
    if (!agg.aggregates[i].arg) continue;
    if (lone_weight_reader) {
      lone_weight_reader.reset();
      break;
    }
    lone_weight_reader = i;
  }
  auto feed = [&](size_t r, size_t group) {
    AggregateState* states = groups.states.data() + group * per_group;
    if (weighted) {
      const uint64_t n = weights[r];
      for (size_t i = 0; i < per_group; ++i) {
        if (!agg.aggregates[i].arg) count_aggregate_rows(states[i], n);
      }
      if (!weights_read.empty()) {
        // The weights of these rows, fed in row order as the rows themselves would be.
        if (weights_read.size() - read_at < n) fail_stage("graph pipeline counted rows lost their edge weights");
        if (lone_weight_reader) {
          aggregate_float_values(states[*lone_weight_reader],
                                 std::span<const float>(weights_read.data() + read_at, n), limits);
          read_at += n;
          return;
        }
        for (uint64_t k = 0; k < n; ++k) {
          const double w = static_cast<double>(weights_read[read_at + k]);
          for (size_t i = 0; i < per_group; ++i) {
            if (agg.aggregates[i].arg) aggregate_step(states[i], GraphExprValue::floating(w), false, limits);
          }
        }
        read_at += n;
      }
      return;
    }
    for (size_t i = 0; i < per_group; ++i) {
      const ProjectAggregate& a = agg.aggregates[i];
      if (a.arg && a.distinct && !arg_tables.empty()) {
        if (const auto at = node_arg_row(arg_tables, i, r)) {
          // A node this group already took gives it the same value again, which DISTINCT turns
          // away: neither the value nor its key is made again.
          uint64_t& fed = at->first->fed[i][at->second];
          if (fed == group + 1) continue;
          fed = group + 1;
          aggregate_step(states[i], node_arg_value(*at->first, i, at->second), false, limits);
          continue;
        }
      }
      aggregate_step(states[i], a.arg ? aggregate_arg(arg_tables, i, *a.arg, input, r) : GraphExprValue{}, !a.arg,
                     limits);
    }
  };

  // The groups in their output order: by canonical key bytes, the one row order of the
  // evaluation core.
  std::vector<uint32_t> order;
  if (const std::optional<BindingSlot> key_slot = node_id_group_key(agg)) {
    // While the rows hold ascending ids (a Match driven by its anchors in id order hands them
    // so), each run of one id is the next group, already in the groups' order: neither a hash
    // nor a sort is needed. The first row that breaks the order hands the groups so far to the
    // hash, which groups the rest.
    bool ascending = true;
    absl::flat_hash_map<uint64_t, uint32_t> index;
    std::optional<uint32_t> null_group;
    for (size_t r = 0; r < input.size(); ++r) {
      const std::optional<std::pair<SlotState, uint64_t>> s = input.node(r, key_slot->slot_index);
      // An unbound or missing slot fails here as the evaluation reports it.
      if (!s || s->first == SlotState::Unbound) (void)eval_row_expression(agg.group_keys[0].expr, input.view(r));
      const SlotState state = s->first;
      const uint64_t id = s->second;
      const uint32_t next = static_cast<uint32_t>(groups.first_row.size());
      // The id of the group opened by row `first` (a bound slot).
      const auto group_id = [&](uint32_t first) { return input.node(first, key_slot->slot_index)->second; };
      if (ascending) {
        const uint64_t last = next == 0 ? 0 : group_id(groups.first_row.back());
        if (state == SlotState::Bound && (next == 0 || id > last)) {
          open_group(static_cast<uint32_t>(r));
          feed(r, next);
          continue;
        }
        if (state == SlotState::Bound && id == last) {
          feed(r, next - 1);
          continue;
        }
        ascending = false;
        index.reserve(groups.first_row.size());
        for (uint32_t g = 0; g < next; ++g) index.emplace(group_id(groups.first_row[g]), g);
      }
      uint32_t group = next;
      if (state == SlotState::Null) {
        if (!null_group) null_group = next;
        group = *null_group;
      } else {
        group = index.try_emplace(id, next).first->second;
      }
      if (group == next) open_group(static_cast<uint32_t>(r));
      feed(r, group);
    }
    if (ascending) {
      order.resize(groups.first_row.size());
      for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    } else {
      std::vector<std::pair<uint64_t, uint32_t>> by_id;
      by_id.reserve(index.size());
      for (const auto& [id, group] : index) by_id.emplace_back(id, group);
      index = {};
      std::sort(by_id.begin(), by_id.end());
      order.reserve(groups.first_row.size());
      for (const auto& [id, group] : by_id) order.push_back(group);
      if (null_group) order.push_back(*null_group);
    }
  } else if (const std::optional<std::vector<int64_t>> numbers = integer_group_keys(agg, input)) {
    std::vector<int64_t> group_numbers;
    absl::flat_hash_map<int64_t, uint32_t> index;
    for (size_t r = 0; r < input.size(); ++r) {
      const uint32_t next = static_cast<uint32_t>(groups.first_row.size());
      const auto [it, inserted] = index.try_emplace((*numbers)[r], next);
      if (inserted) {
        open_group(static_cast<uint32_t>(r));
        group_numbers.push_back((*numbers)[r]);
      }
      feed(r, it->second);
    }
    order.resize(groups.first_row.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return group_numbers[a] < group_numbers[b]; });
  } else {
    // Keyed by their canonical sort bytes, found through a hash of the bytes, sorted once at the end.
    std::vector<std::string> group_keys;
    absl::flat_hash_map<std::string, uint32_t> index;
    std::string key;
    for (size_t r = 0; r < input.size(); ++r) {
      key.clear();
      // Without group keys every row is of the one group: nothing of the row is read here.
      if (!agg.group_keys.empty()) {
        const RowView v = input.view(r);
        for (const ProjectGroupKey& k : agg.group_keys) append_canonical_key_value(key, eval_row_expression(k.expr, v));
      }
      const uint32_t next = static_cast<uint32_t>(groups.first_row.size());
      const auto [it, inserted] = index.try_emplace(key, next);
      if (inserted) {
        open_group(static_cast<uint32_t>(r));
        group_keys.push_back(key);
      }
      feed(r, it->second);
    }
    index = {};
    order.resize(groups.first_row.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return group_keys[a] < group_keys[b]; });
  }
  const bool global_over_nothing = groups.first_row.empty() && agg.group_keys.empty();
  if (global_over_nothing) {
    // A global aggregate over no rows still yields its one row (count(*) = 0).
    for (const ProjectAggregate& a : agg.aggregates) groups.states.push_back(init_aggregate_state(a.function, a.distinct));
    groups.first_row.push_back(0);
    order.push_back(0);
  }
  counters.groups = saturating_add(counters.groups, groups.first_row.size());

  // The input rows become the output rows: their storage is reused rather than a second row set
  // allocated beside them. Output row g is written over input row g, so each group's key values
  // (they evaluated on its first row already while grouping) are read before that: in the loop
  // when the groups leave in the order they opened (a group's first row is then never before
  // its own output row), all up front otherwise.
  const size_t key_count = agg.group_keys.size();
  bool opening_order = true;
  for (size_t g = 0; g < order.size() && opening_order; ++g) opening_order = order[g] == g;
  std::vector<GraphExprValue> key_values;
  if (!global_over_nothing && !opening_order) {
    key_values.reserve(order.size() * key_count);
    for (const uint32_t at : order) {
      const RowView first = input.view(groups.first_row[at]);
      for (const ProjectGroupKey& k : agg.group_keys) key_values.push_back(eval_row_expression(k.expr, first));
    }
  }
  if (cut && (batch || global_over_nothing || !cut->applies(order.size()))) cut = nullptr;
  // A batch for the grouping after this stage, or rows (as many as are kept, when cut).
  std::vector<BindingRow>* const out = batch ? nullptr : &input.output(cut ? 0 : order.size());
  if (batch) batch->reserve(order.size());
  size_t kept = 0;
  AggregateCounters agg_counters;
  // One group row serves every group: its slots are unbound again before each group binds them,
  // since a bound slot refuses another value.
  BindingRow group_row(agg.group_schema.counts());
  const bool with_cursor_key = agg.cursor_key && keyed;
  std::vector<GraphExprValue> cursor_values;
  cursor_values.reserve(key_count);
  const std::optional<std::vector<size_t>> direct = global_over_nothing ? std::nullopt : direct_item_sources(stage, agg);
  std::vector<GraphExprValue> made;
  // Group g's key i, in the order the group row would bind it.
  const auto key_value = [&](size_t g, size_t i) {
    return opening_order ? eval_row_expression(agg.group_keys[i].expr, input.view(groups.first_row[g]))
                         : std::move(key_values[g * key_count + i]);
  };
  for (size_t g = 0; g < order.size(); ++g) {
    AggregateState* states = groups.states.data() + static_cast<size_t>(order[g]) * per_group;
    cursor_values.clear();
    if (direct) {
      // The group's values in the order the group row would be bound, then its output row.
      made.clear();
      for (size_t i = 0; i < key_count; ++i) made.push_back(key_value(g, i));
      for (size_t i = 0; i < per_group; ++i) made.push_back(finalize_aggregate(states[i], agg_counters));
      if (with_cursor_key) {
        for (size_t i = 0; i < key_count; ++i) cursor_values.push_back(clone_row_value(made[i]));
      }
    } else {
      unbind_slots(group_row);
      if (!global_over_nothing) {
        for (size_t i = 0; i < key_count; ++i) {
          GraphExprValue value = key_value(g, i);
          if (with_cursor_key) cursor_values.push_back(clone_row_value(value));
          const BindingSlot s = agg.group_keys[i].slot;
          bind_pipeline_value(agg.group_schema, group_row, s.slot_index, s.kind, std::move(value));
        }
      }
      for (size_t i = 0; i < per_group; ++i) {
        const BindingSlot s = agg.aggregates[i].slot;
        bind_pipeline_value(agg.group_schema, group_row, s.slot_index, s.kind, finalize_aggregate(states[i], agg_counters));
      }
    }
    RowSlots row;
    // Output row g, or the next kept one: a group's first input row is never before it (see above).
    const size_t at = cut ? kept : g;
    if (batch) {
      row = batch->add_row();
    } else {
      if (at == out->size()) out->emplace_back();
      reset_row((*out)[at], stage.output_schema.counts());
      row = (*out)[at].slots();
    }
    // Only the rows a cut keeps carry their cursor key: a top-k over many groups encodes it for
    // the few that can be returned. Binding it later changes no fault: the key values passed the
    // grouping's own checks, so encoding them cannot fail, and its slot is none an item binds.
    const auto bind_cursor_key = [&] {
      if (!with_cursor_key) return;
      bind_scalar_value(row.scalars, agg.cursor_key->slot_index, agg.cursor_key->kind,
                        GraphExprValue::bytes(encode_canonical_key_bytes(cursor_values)));
    };
    if (!cut) bind_cursor_key();
    if (direct) {
      for (size_t i = 0; i < stage.items.size(); ++i) {
        const BindingSlot& t = stage.items[i].target;
        bind_pipeline_value(stage.output_schema, row, t.slot_index, t.kind, std::move(made[(*direct)[i]]));
      }
    } else {
      const RowView gv = group_row.view();
      for (const HiddenOrderColumn& h : agg.hidden_order_columns) {
        bind_pipeline_value(stage.output_schema, row, h.slot.slot_index, h.slot.kind, eval_row_expression(h.expr, gv));
      }
      for (const LoweredProjectItem& item : stage.items) bind_item(stage, item, gv, row, true);
    }
    check_with_rows(stage, g + 1, options);
    if (cut) kept = cut->offer(*out, kept, bind_cursor_key);
  }
  counters.collect_items = saturating_add(counters.collect_items, agg_counters.collect_items);
  counters.distinct_keys = saturating_add(counters.distinct_keys, agg_counters.distinct_keys);
  if (batch) return {};
  out->resize(cut ? cut->finish(*out, kept, order.size()) : order.size());
  return std::move(*out);
}

// `page_sorts`: the page assembly orders these rows again by the same key, and nothing here cuts
// or reorders them after the sort, so it is left to the page, which orders only what it keeps.
// `keyed`: whether the rows must carry their cursor key (see aggregate_rows and start_output_row).
std::vector<BindingRow> run_project_stage(const ReadView& view, const LoweredProjectStage& stage,
                                          std::vector<BindingRow> input, const GraphPipelineOptions& options,
                                          ProjectCounters& counters, bool page_sorts, int64_t epoch,
                                          PipelineRunShared& shared, const std::vector<uint64_t>& weights,
                                          const std::vector<float>& weights_read, bool keyed,
                                          const LeanMatchRows* lean = nullptr,
                                          const MatchNodeIds* node_ids = nullptr,
                                          const BindingBatch* batch_in = nullptr, BindingBatch* batch_out = nullptr) {
  std::vector<NodeArgTable> arg_tables;
  std::optional<AggregateInput> lean_input;
  if (batch_in && stage.aggregation) {
    lean_input.emplace(*batch_in);
  } else if (batch_in) {
    input = batch_rows(*batch_in);
  } else if (lean && stage.aggregation && weights.empty()) {
    lean_input.emplace(*lean);
  } else if (lean) {
    input = AggregateInput(*lean).take_rows();
  } else if (node_ids && stage.aggregation) {
    lean_input.emplace(*node_ids, stage.input_schema);
  } else if (node_ids) {
    input = node_id_rows(*node_ids, stage.input_schema);
  }
  if (!stage.aggregation) {
    hydrate_binding_rows(view, input, stage.input_schema, stage.item_needs);
  } else if (!weights.empty()) {
    const ProjectionNeedSet needs = counted_item_needs(stage, *stage.aggregation);
    // Node ids that something still has to load are built whole first.
    if (lean_input && !needs.empty()) {
      input = lean_input->take_rows();
      lean_input.reset();
    }
    hydrate_binding_rows(view, input, stage.input_schema, needs);
  } else {
    ProjectionNeedSet needs = stage.item_needs;
    AggregateInput rows_input(input);
    arg_tables = load_node_arg_tables(view, stage, *stage.aggregation, lean_input ? *lean_input : rows_input, needs);
    // Lean rows that something still has to load are built whole first.
    if (lean_input && !needs.empty()) {
      input = lean_input->take_rows();
      lean_input.reset();
    }
    hydrate_binding_rows(view, input, stage.input_schema, needs);
  }
  std::vector<BindingRow> rows;
  const uint64_t window = stage.limit ? saturating_add(stage.skip, *stage.limit) : kMaxU64;
  if (stage.aggregation) {
    // The sort after the grouping, when nothing between reads the rows it cannot keep.
    std::optional<OrderedCut> cut;
    if (!stage.distinct && !stage.order.empty() && !page_sorts && stage.order_needs.empty() && stage.limit) {
      cut.emplace(stage.order, window, options.max_order_materialization);
    }
    AggregateInput rows_input(input);
    rows = aggregate_rows(stage, *stage.aggregation, lean_input ? *lean_input : rows_input, options, counters, weights,
                          weights_read, keyed, arg_tables, batch_out, cut ? &*cut : nullptr);
  } else {
    // Each output row is made in one scratch row and traded for the input row it reads: the
    // input rows' storage holds the output, and no second row set is allocated beside it. Where
    // every item passes a slot through to the same slot, the input row becomes the output row.
    const std::optional<RowsInPlace> in_place = project_rows_in_place(stage, keyed);
    BindingRow scratch;
    for (size_t r = 0; r < input.size(); ++r) {
      if (in_place && in_place->fills(input[r])) {
        in_place->turn(input[r]);
      } else {
        const RowView v = input[r].view();
        start_output_row(stage, v, scratch, keyed);
        for (const LoweredProjectItem& item : stage.items) bind_item(stage, item, v, scratch.slots(), false);
        std::swap(scratch, input[r]);
      }
      check_with_rows(stage, r + 1, options);
    }
    rows = std::move(input);
  }

  if (stage.distinct) {
    absl::btree_set<std::string> seen;
    std::vector<BindingRow> kept;
    kept.reserve(rows.size());
    std::string key;
    for (BindingRow& row : rows) {
      key.clear();
      for (const BindingSlot& s : stage.visible_slots) {
        append_canonical_key_value(key, eval_binding_reference(row.view(), s.slot_index, s.kind));
      }
      if (seen.contains(key)) continue;
      if (seen.size() >= options.max_groups) {
        fail_stage(fmt::format("graph pipeline DISTINCT exceeded max_groups {}", options.max_groups));
      }
      seen.insert(key);
      kept.push_back(std::move(row));
    }
    rows = std::move(kept);
    counters.groups = saturating_add(counters.groups, seen.size());
  }

  if (!stage.order.empty()) {
    if (rows.size() > options.max_order_materialization) {
      throw graph_row_cap_error("max_order_materialization", options.max_order_materialization);
    }
    if (!stage.order_needs.empty()) hydrate_binding_rows(view, rows, stage.output_schema, stage.order_needs);
  }
  if (!stage.order.empty() && !page_sorts) {
    uint64_t kept = 0;
    // The EXISTS answers are written after the sort: the logical row key leaves their columns out.
    std::vector<BindingSlotEntry> keyed_entries;
    for (const BindingSlotEntry& e : stage.output_schema.entries()) {
      const bool answer = std::any_of(stage.where_exists.begin(), stage.where_exists.end(), [&](const ExistsEntry& x) {
        return x.slot == BindingSlot{e.slot_index, e.kind};
      });
      if (!answer) keyed_entries.push_back(e);
    }
    // Only the rows SKIP and LIMIT can keep are sorted.
    const std::vector<uint32_t> order = order_rows_bounded(rows, stage.order, keyed_entries, std::nullopt, window, kept);
    std::vector<BindingRow> sorted;
    sorted.reserve(order.size());
    for (uint32_t i : order) sorted.push_back(std::move(rows[i]));
    rows = std::move(sorted);
  }
  if (stage.skip > options.max_skip) {
    fail_stage(fmt::format("graph pipeline projection SKIP {} exceeds max_skip {}", stage.skip, options.max_skip));
  }
  if (stage.skip > 0) rows.erase(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(stage.skip, rows.size())));
  if (stage.limit && rows.size() > *stage.limit) rows.resize(*stage.limit);

  if (stage.where_) {
    hydrate_binding_rows(view, rows, stage.output_schema, stage.where_needs);
    if (!stage.where_exists.empty()) {
      counters.exists = evaluate_exists_subquery(view, stage.output_schema, stage.where_exists, rows, epoch, shared);
    }
    // Kept rows close up in place: a second row array as large as the input would be fresh
    // memory (page faults) on every call.
    size_t kept = 0;
    for (size_t r = 0; r < rows.size(); ++r) {
      if (!eval_where_filter(*stage.where_, rows[r].view())) continue;
      if (kept != r) rows[kept] = std::move(rows[r]);
      ++kept;
    }
    rows.erase(rows.begin() + static_cast<ptrdiff_t>(kept), rows.end());
  }
  return rows;
}

// Whether an expression reads no slot but the answer columns of these EXISTS subqueries.
bool reads_only_answers(const BoundGraphRowExpr& expr, const std::vector<ExistsEntry>& entries) {
  return every_subexpression(expr, [&](const BoundGraphRowExpr& e) {
    return !reads_slot(e) ||
           std::any_of(entries.begin(), entries.end(), [&](const ExistsEntry& x) { return x.slot == e.slot; });
  });
}

// The most EXISTS subqueries of one WHERE whose answer combinations are each evaluated once.
constexpr size_t kMaxAnswerCombinations = 8;

// The Project after a Match stage that left its rows as node ids (see node_id_filter_fits): the
// rows its WHERE keeps, left in `input` as node ids with their EXISTS answers (see
// bind_node_id_row for the rows they stand for, those the row-by-row road leaves), and nothing
// of those it drops. Its checks and counts are the row-by-row road's, in the same order.
void filter_node_ids(const ReadView& view, const LoweredProjectStage& stage, MatchNodeIds& input,
                     const GraphPipelineOptions& options, ProjectCounters& counters, int64_t epoch,
                     PipelineRunShared& shared) {
  std::vector<uint64_t>& ids = input.ids;
  check_with_rows(stage, ids.size(), options);
  std::vector<std::vector<uint8_t>>& answers = input.answers;
  if (!stage.where_exists.empty()) {
    counters.exists = evaluate_exists_over_ids(view, stage.output_schema, stage.where_exists, NodeIdRows{ids, input.slot},
                                               answers, epoch, shared);
  }
  input.answer_slots.clear();
  for (const ExistsEntry& e : stage.where_exists) input.answer_slots.push_back(e.slot);
  const SlotCounts& counts = stage.output_schema.counts();
  const auto fill = [&](BindingRow& row, size_t r) { bind_node_id_row(input, stage.output_schema, r, row); };
  // The WHERE reads each row in one scratch row, whose written slots are unbound before the next.
  BindingRow scratch(counts);
  const auto passes = [&](size_t r) {
    if (r > 0) {
      unbind_slot(scratch, input.slot);
      for (const ExistsEntry& e : stage.where_exists) unbind_slot(scratch, e.slot);
    }
    fill(scratch, r);
    return eval_where_filter(*stage.where_, scratch.view());
  };
  std::vector<uint32_t> kept;
  if (reads_only_answers(*stage.where_, stage.where_exists) && stage.where_exists.size() <= kMaxAnswerCombinations) {
    // A WHERE that reads nothing but the answers gives every row with the same answers the same
    // verdict: it is evaluated at the first row of each combination, where a fault would meet it.
    std::vector<int8_t> verdict(size_t{1} << stage.where_exists.size(), -1);
    for (size_t r = 0; r < ids.size(); ++r) {
      size_t combination = 0;
      for (size_t e = 0; e < answers.size(); ++e) combination |= size_t{answers[e][r]} << e;
      int8_t& v = verdict[combination];
      if (v < 0) v = passes(r) ? 1 : 0;
      if (v == 1) kept.push_back(static_cast<uint32_t>(r));
    }
  } else {
    for (size_t r = 0; r < ids.size(); ++r) {
      if (passes(r)) kept.push_back(static_cast<uint32_t>(r));
    }
  }
  // The kept rows close up in place.
  for (size_t k = 0; k < kept.size(); ++k) {
    ids[k] = ids[kept[k]];
    for (std::vector<uint8_t>& a : answers) a[k] = a[kept[k]];
  }
  ids.resize(kept.size());
  for (std::vector<uint8_t>& a : answers) a.resize(kept.size());
}

}  // namespace

std::vector<uint32_t> order_rows_bounded(const std::vector<BindingRow>& rows, std::span<const BoundOrderItem> items,
                                         std::span<const BindingSlotEntry> entries,
                                         const std::optional<std::string>& resume, uint64_t bound, uint64_t& kept,
                                         bool positional) {
  if (rows.size() > std::numeric_limits<uint32_t>::max()) fail_stage("graph pipeline row count exceeds ordering bounds");
  RowSortKeys keys;
  std::vector<uint32_t> order;
  std::string row_key;
  // When few of many rows are kept, the order keys alone pick the rows that can be: those whose
  // order key is at most the bound-th smallest. Only they get their logical row keys, which break
  // ties after the order key (each key ends in its terminator, so the order key decides first).
  std::vector<uint32_t> candidates;
  const bool preselect = !resume && !positional && bound < rows.size() / 4;
  if (preselect) {
    kept = rows.size();
    if (bound == 0) return {};
    RowSortKeys order_keys;
    for (const BindingRow& row : rows) {
      append_order_sort_bytes(order_keys.bytes(), items, row.view());
      order_keys.end_row();
    }
    const std::vector<uint32_t> best = order_keyed_rows(order_keys, bound);
    const std::string_view boundary = order_keys.key(best.back());
    for (uint32_t i = 0; i < rows.size(); ++i) {
      if (sort_bytes::compare(order_keys.key(i), boundary) <= 0) candidates.push_back(i);
    }
  }
  // Each row's key is written once; rows at or before the cursor position are left out.
  std::vector<uint32_t> key_row;
  key_row.reserve(preselect ? candidates.size() : rows.size());
  for (size_t c = 0, n = preselect ? candidates.size() : rows.size(); c < n; ++c) {
    const size_t i = preselect ? candidates[c] : c;
    const RowView v = rows[i].view();
    row_key.clear();
    append_order_sort_bytes(row_key, items, v);
    if (positional) {
      for (const SortAtom& a : positional_row_key(i)) sort_bytes::append_atom(row_key, a, false);
      sort_bytes::end_key(row_key);
    } else {
      append_logical_row_sort_bytes(row_key, v, entries);
    }
    if (resume && sort_bytes::compare(row_key, *resume) <= 0) continue;
    keys.bytes() += row_key;
    keys.end_row();
    key_row.push_back(static_cast<uint32_t>(i));
  }
  if (!preselect) kept = key_row.size();
  order = order_keyed_rows(keys, bound);
  for (uint32_t& k : order) k = key_row[k];
  return order;
}

std::vector<uint32_t> order_keyed_rows(const RowSortKeys& keys, uint64_t bound) {
  std::vector<uint32_t> order(keys.size());
  for (uint32_t k = 0; k < order.size(); ++k) order[k] = k;
  const StageKeyLess less{&keys};
  if (bound < order.size()) {
    std::nth_element(order.begin(), order.begin() + static_cast<ptrdiff_t>(bound), order.end(), less);
    order.resize(bound);
  }
  std::sort(order.begin(), order.end(), less);
  return order;
}

namespace {

// Whether an aggregating Project may hand its rows to the grouping Project after it in one batch
// (slots of a kind in one array, see BindingBatch) instead of owned rows: nothing but that grouping
// reads them, which takes them through AggregateInput, and nothing of this stage orders, cuts or
// filters them after the grouping. A batch row is a few slots wide where an owned row keeps room
// for several of each kind, and the batch is freed whole.
bool grouped_batch_fits(const LoweredProjectStage& stage, const LoweredProjectStage* next) {
  return stage.aggregation && next && next->aggregation && !stage.distinct && stage.order.empty() && stage.skip == 0 &&
         !stage.limit && !stage.where_;
}

// Per stage, whether a later reader asks for the cursor key of its output rows: the page order
// and cursor read the last stage's; a Project that does not group carries its input's key
// through to its own rows, and its ORDER BY breaks ties by it; a grouping Project makes keys of
// its own and reads none. Any other stage is taken to read it (a Match keys its rows by every
// slot it carries over, the previous key among them).
// `last`: whether the last stage's are (a union branch's caller may order its rows without them).
std::vector<uint8_t> cursor_keys_read(const std::vector<ValidatedPipelineStage>& stages, bool last) {
  std::vector<uint8_t> read(stages.size(), 1);
  if (!read.empty()) read.back() = last ? 1 : 0;
  for (size_t i = stages.size(); i-- > 1;) {
    const auto* next = std::get_if<LoweredProjectStage>(&stages[i].stage);
    if (!next) continue;
    read[i - 1] = next->aggregation ? 0 : static_cast<uint8_t>(read[i] != 0 || !next->order.empty());
  }
  return read;
}

// `shared_rows`: rows the caller keeps, read in place by the first stage instead of `rows`.
// `last_keys`: whether the final rows carry their cursor keys (see cursor_keys_read).
PipelineStagesResult run_stages(const ReadView& view, const ValidatedGraphPipeline& pipeline,
                                int64_t effective_at_epoch, std::vector<BindingRow> rows, AnchorChunk chunk,
                                PipelineRunShared& shared, const std::vector<BindingRow>* shared_rows = nullptr,
                                bool last_keys = true) {
  PipelineStagesResult run;
  const GraphPipelineOptions& options = pipeline.options;
  const uint64_t initial = shared_rows ? shared_rows->size() : rows.size();
  run.stats.rows_entered_pipeline = initial;
  run.stats.rows_after_filter = initial;
  run.stats.intermediate_rows = initial;
  run.stats.pipeline_rows_materialized = initial;
  run.stats.effective_at_epoch = effective_at_epoch;
  const BindingSchema* schema = &pipeline.input_scope;
  // Rows a Match stage left as node ids for the filtering Project after it, which may leave the
  // rows it keeps so for a grouping Project after it.
  MatchNodeIds node_ids;
  // The rows a Match stage left in their lean form for the grouping Project after it.
  LeanMatchRows lean;
  // The rows a grouping Project left as a batch for the grouping Project after it (see
  // grouped_batch_fits).
  std::optional<BindingBatch> grouped;
  const auto held_rows = [&]() -> uint64_t {
    return lean.join.applied ? lean.join.size() : node_ids.applied ? node_ids.ids.size() : grouped ? grouped->size()
                                                                                             : rows.size();
  };
  const auto row_stats = [&] {
    const uint64_t n = held_rows();
    run.stats.rows_after_filter = n;
    raise_to(run.stats.intermediate_rows, n);
    raise_to(run.stats.pipeline_rows_materialized, n);
  };
  // Row weights a Match stage left for the counting Project after it, and the rows one by one.
  std::vector<uint64_t> weights;
  std::vector<float> weights_read;
  uint64_t logical_rows = 0;
  const auto check_pipeline_rows = [&] {
    if (std::max<uint64_t>(held_rows(), weights.empty() ? 0 : logical_rows) > options.max_pipeline_rows) {
      fail_stage(fmt::format("graph pipeline exceeded {} {}", "max_pipeline_rows", options.max_pipeline_rows));
    }
  };
  // A subquery stage's own invocations and cache hits, then the statistics of its inner runs.
  const auto add_subquery_counts = [&](uint64_t invocations, uint64_t cache_hits, const GraphPipelineStats& inner,
                                       std::vector<IndexStateReport>& reports) {
    run.stats.subquery_invocations = saturating_add(run.stats.subquery_invocations, invocations);
    run.stats.subquery_cache_hits = saturating_add(run.stats.subquery_cache_hits, cache_hits);
    for (IndexStateReport& r : reports) run.index_state_reports.push_back(std::move(r));
    run.warnings.insert(run.warnings.end(), inner.warnings.begin(), inner.warnings.end());
    merge_pipeline_stats(run.stats, inner);
    if (run.stats.subquery_invocations > options.max_subquery_invocations) {
      fail_stage(fmt::format("graph pipeline exceeded max_subquery_invocations {}", options.max_subquery_invocations));
    }
  };
  const std::vector<uint8_t> keys_read = cursor_keys_read(pipeline.stages, last_keys);
  for (size_t i = 0; i < pipeline.stages.size(); ++i) {
    const ValidatedPipelineStage& s = pipeline.stages[i];
    const std::vector<BindingRow>* input = i == 0 ? shared_rows : nullptr;
    if (input && !std::holds_alternative<ValidatedMatchStage>(s.stage) &&
        !std::holds_alternative<ValidatedUnionStage>(s.stage)) {
      rows = *input;
      input = nullptr;
    }
    if (!std::holds_alternative<ValidatedUnionStage>(s.stage)) run.sidecars.reset();
    if (const auto* match = std::get_if<ValidatedMatchStage>(&s.stage)) {
      const LoweredProjectStage* next =
          i + 1 < pipeline.stages.size() ? std::get_if<LoweredProjectStage>(&pipeline.stages[i + 1].stage) : nullptr;
      const bool key_faults = !(next && next->aggregation);
      const std::optional<CountedReads> counted = next ? counted_read_slots(*match, *next) : std::nullopt;
      const bool lean_fits = next && !counted && keys_read[i] == 0 && lean_aggregation_fits(*match, *next);
      // Counted rows may also come as node ids, for the grouping Project.
      const bool ids_fit = next && keys_read[i] == 0 && (counted || node_id_filter_fits(*match, *next));
      rows = run_match_stage(view, *match, std::move(rows), *schema, effective_at_epoch, keys_read[i] != 0, key_faults,
                             run, shared,
                             i == 0 ? chunk : AnchorChunk{}, input, counted ? &*counted : nullptr, &weights,
                             &weights_read, &logical_rows, lean_fits ? &lean.join : nullptr,
                             ids_fit ? &node_ids : nullptr);
      lean.stage = match;
      if (options.profile) run.stats.db_hits = saturating_add(run.stats.db_hits, run.stats.rows_after_filter);
      if (options.include_plan) {
        run.stage_profiles.push_back(match_stage_profile(i, *match, logical_rows, nullptr, std::nullopt));
      }
      schema = &match->output_schema;
      check_pipeline_rows();
    } else if (const auto* project = std::get_if<LoweredProjectStage>(&s.stage)) {
      ProjectCounters counters;
      const uint64_t input_rows = !weights.empty() ? logical_rows : held_rows();
      const bool page_sorts = project->kind == GraphProjectKind::Return && i + 1 == pipeline.stages.size() &&
                              project->skip == 0 && !project->limit && !project->where_;
      // This stage's own ORDER BY breaks ties by the cursor key of its rows.
      const bool keyed = keys_read[i] != 0 || !project->order.empty();
      if (node_ids.applied && node_ids.answer_slots.empty() && !project->aggregation) {
        filter_node_ids(view, *project, node_ids, options, counters, effective_at_epoch, shared);
        // Only a grouping Project takes the kept rows as they are: any other stage gets them whole.
        const LoweredProjectStage* next =
            i + 1 < pipeline.stages.size() ? std::get_if<LoweredProjectStage>(&pipeline.stages[i + 1].stage) : nullptr;
        if (!next || !next->aggregation) {
          rows = node_id_rows(node_ids, project->output_schema);
          node_ids = {};
        }
      } else {
        const LoweredProjectStage* next =
            i + 1 < pipeline.stages.size() ? std::get_if<LoweredProjectStage>(&pipeline.stages[i + 1].stage) : nullptr;
        std::optional<BindingBatch> made;
        if (grouped_batch_fits(*project, next)) made.emplace(project->output_schema.counts());
        rows = run_project_stage(view, *project, std::move(rows), options, counters, page_sorts, effective_at_epoch,
                                 shared, weights, weights_read, keyed, lean.join.applied ? &lean : nullptr,
                                 node_ids.applied ? &node_ids : nullptr, grouped ? &*grouped : nullptr,
                                 made ? &*made : nullptr);
        node_ids = {};
        grouped = std::move(made);
      }
      weights.clear();
      weights_read.clear();
      lean = {};
      run.stats.groups = saturating_add(run.stats.groups, counters.groups);
      run.stats.collect_items = saturating_add(run.stats.collect_items, counters.collect_items);
      add_subquery_counts(counters.exists.invocations, counters.exists.cache_hits, counters.exists.stats,
                          counters.exists.index_state_reports);
      schema = &project->output_schema;
      row_stats();
      if (options.include_plan) {
        const SubqueryCounters subqueries{counters.exists.invocations, counters.exists.cache_hits};
        run.stage_profiles.push_back(
            project_stage_profile(i, *project, input_rows, held_rows(),
                                  counters.distinct_keys, &subqueries));
      }
      if (project->kind == GraphProjectKind::With) check_pipeline_rows();
    } else if (const auto* shortest = std::get_if<ValidatedShortestPathStage>(&s.stage)) {
      const uint64_t input_rows = rows.size();
      ShortestPathStageResult found =
          execute_shortest_path_stage(view, *shortest, std::move(rows), effective_at_epoch, options);
      rows = std::move(found.rows);
      run.stats.shortest_path_pairs = saturating_add(run.stats.shortest_path_pairs, found.counters.distinct_pair_count);
      run.stats.shortest_path_cache_hits = saturating_add(run.stats.shortest_path_cache_hits, found.counters.cache_hits);
      if (options.include_plan) {
        run.stage_profiles.push_back(
            shortest_path_stage_profile(i, *shortest, options.max_paths_per_start, &found.counters, input_rows));
      }
      schema = &shortest->output_schema;
      row_stats();
      check_pipeline_rows();
    } else if (const auto* call = std::get_if<ValidatedCallStage>(&s.stage)) {
      const uint64_t input_rows = rows.size();
      CallStageOutput out = execute_call_stage(view, *call, std::move(rows), effective_at_epoch, options, shared);
      rows = std::move(out.rows);
      add_subquery_counts(out.invocations, out.cache_hits, out.stats, out.index_state_reports);
      if (options.include_plan) {
        const SubqueryCounters subqueries{out.invocations, out.cache_hits};
        run.stage_profiles.push_back(
            call_stage_profile(i, *call, input_rows, rows.size(), &subqueries, nullptr));
      }
      schema = &call->output_scope;
      row_stats();
      check_pipeline_rows();
    } else {
      const auto& u = std::get<ValidatedUnionStage>(s.stage);
      const uint64_t dedup_before = run.stats.union_dedup_keys;
      rows = execute_union_stage(view, u, effective_at_epoch, std::move(rows), input, run, shared);
      if (options.include_plan) {
        std::vector<std::string> union_warnings;
        std::vector<PipelineBranchSummary> branches = plan_union_branches(view, u, effective_at_epoch, union_warnings);
        run.stage_profiles.push_back(union_stage_profile(i, u, rows.size(), run.stats.union_dedup_keys - dedup_before,
                                                         branches, std::move(union_warnings)));
      }
      schema = &u.schema;
      row_stats();
      check_pipeline_rows();
    }
  }
  run.stats.warnings = run.warnings;
  run.rows = std::move(rows);
  return run;
}

}  // namespace

PipelineStagesResult execute_pipeline_stages(const ReadView& view, const ValidatedGraphPipeline& pipeline,
                                             int64_t effective_at_epoch, std::vector<BindingRow> rows) {
  PipelineRunShared shared(pipeline.options.max_subquery_invocations);
  return run_stages(view, pipeline, effective_at_epoch, std::move(rows), AnchorChunk{}, shared);
}

PipelineStagesResult execute_pipeline_stages(const ReadView& view, const ValidatedGraphPipeline& pipeline,
                                             int64_t effective_at_epoch, std::vector<BindingRow> rows,
                                             PipelineRunShared& shared) {
  return run_stages(view, pipeline, effective_at_epoch, std::move(rows), AnchorChunk{}, shared);
}

void split_match_seeds(const GraphRowExecContext& ctx, const BoundGraphPattern& bound,
                       const std::vector<BindingSlot>& imports, std::vector<BindingRow>& seeds,
                       std::vector<BindingRow>& rejected) {
  split_seeds(ctx, bound, imports, seeds, rejected);
}

bool match_seed_pattern_constrained(const NormalizedNodePattern& pattern) { return node_pattern_constrained(pattern); }

PipelineStagesResult execute_pipeline_stages_over(const ReadView& view, const ValidatedGraphPipeline& pipeline,
                                                  int64_t effective_at_epoch, const std::vector<BindingRow>& rows,
                                                  PipelineRunShared& shared, bool last_keys) {
  return run_stages(view, pipeline, effective_at_epoch, {}, AnchorChunk{}, shared, &rows, last_keys);
}

void merge_pipeline_stats(GraphPipelineStats& into, const GraphPipelineStats& other) {
  raise_to(into.intermediate_rows, other.intermediate_rows);
  raise_to(into.pipeline_rows_materialized, other.pipeline_rows_materialized);
  into.groups = saturating_add(into.groups, other.groups);
  into.collect_items = saturating_add(into.collect_items, other.collect_items);
  into.union_branches = saturating_add(into.union_branches, other.union_branches);
  into.union_dedup_keys = saturating_add(into.union_dedup_keys, other.union_dedup_keys);
  into.subquery_invocations = saturating_add(into.subquery_invocations, other.subquery_invocations);
  into.subquery_cache_hits = saturating_add(into.subquery_cache_hits, other.subquery_cache_hits);
  into.shortest_path_pairs = saturating_add(into.shortest_path_pairs, other.shortest_path_pairs);
  into.shortest_path_cache_hits = saturating_add(into.shortest_path_cache_hits, other.shortest_path_cache_hits);
  into.db_hits = saturating_add(into.db_hits, other.db_hits);
  into.warnings.insert(into.warnings.end(), other.warnings.begin(), other.warnings.end());
}

}  // namespace quarvelle

namespace quarvelle {

namespace {

// The most row keys a page reserves room for before its rows come.
constexpr uint64_t kMaxReservedKeys = 4096;

// The most node visibilities the pages of one request keep between them.
constexpr size_t kMaxKeptVisibility = size_t{1} << 17;

std::optional<BindingSlot> carried_to(const std::vector<SlotCarry>& carries, BindingSlot slot) {
  for (const SlotCarry& c : carries) {
    if (c.source == slot) return c.target;
  }
  return std::nullopt;
}

// The slot the first Match stage's node pattern `slot` ends in at the terminal schema, when every
// later stage keeps it and only extends or copies rows one by one: later Match stages, and
// Project stages without grouping, ordering before the end, SKIP, LIMIT, filter or computed
// items; a DISTINCT must keep it visible, so that the rows it merges share their anchor.
std::optional<BindingSlot> anchor_terminal_slot(const ValidatedGraphPipeline& pipeline, const ValidatedMatchStage& match,
                                                BindingSlot slot) {
  std::optional<BindingSlot> at = carried_to(match.output_carry, slot);
  for (size_t i = 1; at && i < pipeline.stages.size(); ++i) {
    if (const auto* m = std::get_if<ValidatedMatchStage>(&pipeline.stages[i].stage)) {
      if (m->candidate_filter) return std::nullopt;
      at = carried_to(m->scope_carry, *at);
      if (at) at = carried_to(m->output_carry, *at);
      continue;
    }
    const auto* p = std::get_if<LoweredProjectStage>(&pipeline.stages[i].stage);
    if (!p || p->aggregation || p->skip != 0 || p->limit || p->where_ || !p->where_exists.empty()) return std::nullopt;
    // The terminal stage sorts by the page order; an earlier order is cut by nothing but could
    // still be a different one.
    if (!p->order.empty() && !(p->kind == GraphProjectKind::Return && i + 1 == pipeline.stages.size())) {
      return std::nullopt;
    }
    std::optional<BindingSlot> next;
    for (const LoweredProjectItem& item : p->items) {
      if (!item.source || item.row_expr) return std::nullopt;
      if (*item.source == *at) next = item.target;
    }
    if (next && p->distinct && std::find(p->visible_slots.begin(), p->visible_slots.end(), *next) == p->visible_slots.end()) {
      return std::nullopt;
    }
    at = next;
  }
  return at;
}

void merge_chunk_run(PipelineStagesResult& into, PipelineStagesResult& chunk) {
  GraphPipelineStats& a = into.stats;
  const GraphPipelineStats& b = chunk.stats;
  raise_to(a.intermediate_rows, b.intermediate_rows);
  raise_to(a.pipeline_rows_materialized, b.pipeline_rows_materialized);
  a.groups = saturating_add(a.groups, b.groups);
  a.collect_items = saturating_add(a.collect_items, b.collect_items);
  a.db_hits = saturating_add(a.db_hits, b.db_hits);
  a.rows_after_filter = saturating_add(a.rows_after_filter, b.rows_after_filter);
  for (IndexStateReport& r : chunk.index_state_reports) into.index_state_reports.push_back(std::move(r));
}

}  // namespace

std::optional<PipelineStagesResult> execute_pipeline_stages_from_anchor(
    const ReadView& view, const ValidatedGraphPipeline& pipeline, int64_t effective_at_epoch,
    const GraphPipelineCursor* cursor, const std::optional<std::string>& resume, uint64_t bound,
    AnchorPlanMemo* memo) {
  if (pipeline.has_call_stage || pipeline.stages.empty() || pipeline.order_items.empty()) return std::nullopt;
  if (!pipeline.input_scope.entries().empty()) return std::nullopt;
  const auto* match = std::get_if<ValidatedMatchStage>(&pipeline.stages.front().stage);
  if (!match || match->optional || match->candidate_filter) return std::nullopt;
  const BoundOrderItem& lead = pipeline.order_items.front();
  if (lead.descending || lead.expr.kind != BoundGraphRowExpr::Kind::Binding) return std::nullopt;

  const LoweredGraphRowQuery& query = match->lowered;
  // A page before this one over the same view normalised and planned the stage already.
  std::shared_ptr<const PreparedMatch> prepared = memo ? memo->prepared : nullptr;
  std::optional<BoundGraphPattern> normalized;
  if (!prepared) normalized.emplace(normalize_graph_row_query(view, query));
  const BoundGraphPattern& normalized_pattern = prepared ? prepared->bound : *normalized;
  if (normalized_pattern.steps.empty()) return std::nullopt;
  for (const BindingStep& step : normalized_pattern.steps) {
    if (!std::holds_alternative<BindingStep::Segment>(step.step) && !std::holds_alternative<BoundFixedPath>(step.step)) {
      return std::nullopt;
    }
  }
  if (!std::holds_alternative<BindingStep::Segment>(normalized_pattern.steps.front().step)) return std::nullopt;
  if (!prepared) {
    const GraphRowPlanSettings settings = plan_settings_of(query);
    const PlannerPattern planner = planner_pattern_of(view, settings, *normalized);
    GraphRowSegmentPlan segment_plan = plan_required_segments(view, settings, planner);
    prepared = std::make_shared<const PreparedMatch>(PreparedMatch{std::move(*normalized), std::move(segment_plan)});
    if (memo) {
      memo->prepared = prepared;
      // Its costs and verdicts were made for the pattern it held before.
      memo->edge_source_costs.clear();
      memo->anchor_verdicts.clear();
      memo->anchor_source_choices.choices.clear();
      memo->adjacency_walks = AdjacencyWalkMemos();
      memo->carried.reset();
    }
  }
  const BoundGraphPattern& bound_pattern = prepared->bound;
  const GraphRowSegmentPlan& plan = prepared->plan;
  const auto* first = std::get_if<BindingStep::Segment>(&bound_pattern.steps.front().step);
  const auto segment = std::find_if(plan.required_segments.begin(), plan.required_segments.end(),
                                    [&](const GraphRowRequiredSegment& s) { return s.segment == first->segment; });
  if (segment == plan.required_segments.end() ||
      segment->initial_driver.kind != GraphRowInitialDriver::Kind::NodeAnchor ||
      segment->initial_driver.index >= bound_pattern.nodes.size()) {
    return std::nullopt;
  }
  const uint64_t anchor_index = segment->initial_driver.index;
  const NormalizedNodePattern& node = bound_pattern.nodes[anchor_index];
  const std::optional<BindingSlot> terminal = anchor_terminal_slot(pipeline, *match, node.slot);
  if (!terminal || !(*terminal == lead.expr.slot)) return std::nullopt;
  uint64_t from = 0;
  if (cursor) {
    if (cursor->order_atoms.empty() || cursor->order_atoms.front().kind() != SortAtomKind::NodeId) return std::nullopt;
    from = std::get<NodeIdRef>(cursor->order_atoms.front().storage).id;
  }

  // Rows come out of every stage grouped by anchor id ascending, and the anchor id leads the
  // page order: once `bound` rows past the cursor are held, no row of a later anchor can reach
  // the page. Anchors below the cursor's cannot either; its own can (a later row of it).
  const ViewPruneCutoffs view_cutoffs(view);
  const PruneCutoffs cutoffs = view_cutoffs.cutoffs();
  std::vector<IndexStateReport> feed_reports;
  GraphRowExecStats feed_stats;
  const GraphRowExecContext ctx{view, query, effective_at_epoch, cutoffs, feed_reports, feed_stats, nullptr};
  const uint64_t cap = query.options.max_intermediate_bindings;
  // Explicit ids are checked against the anchor pattern a chunk at a time, so that a page that
  // stops early never reads the anchors after it; that is safe only while the explicit ids alone
  // fit the cap, since a larger list must fail it as the whole driver does.
  const std::vector<uint64_t>& explicit_ids = node.query.ids;
  const bool lazy = !explicit_ids.empty() && explicit_ids.size() <= cap;
  // Node visibility is the view's alone without a prune policy: the chunks of this page, and
  // the pages after it over the same view, read each node's once between them, and take what
  // the anchor's node query made of each explicit id.
  NodeVisibilityMemo own_visibility;
  NodeVisibilityMemo* visible_nodes = nullptr;
  if (!cutoffs) {
    visible_nodes = memo ? &memo->visible_nodes : &own_visibility;
    if (visible_nodes->size() > kMaxKeptVisibility) visible_nodes->clear();
  }
  // The anchors from the cursor's on: the explicit ids read in place (from position
  // `pending_at` of the list), or the driver's.
  std::vector<uint64_t> read;
  std::span<const uint64_t> pending;
  size_t pending_at = 0;
  std::optional<ExplicitAnchorCheck> check;
  if (lazy) {
    pending_at = static_cast<size_t>(std::lower_bound(explicit_ids.begin(), explicit_ids.end(), from) -
                                     explicit_ids.begin());
    pending = std::span<const uint64_t>(explicit_ids).subspan(pending_at);
    check.emplace(view, node, cutoffs, feed_reports, memo && !cutoffs ? &memo->anchor_verdicts : nullptr,
                  kMaxKeptVisibility);
  } else {
    read = run_node_source_driver(ctx, cap, node, false, from > 0 ? std::optional<uint64_t>(from - 1) : std::nullopt);
    pending = std::span<const uint64_t>(read);
    pending = pending.subspan(static_cast<size_t>(std::lower_bound(pending.begin(), pending.end(), from) - pending.begin()));
  }

  // A piece's candidate source cost reads the view and the piece alone.
  EdgeSourceCostMemo own_costs;
  EdgeSourceCostMemo* const edge_source_costs = memo ? &memo->edge_source_costs : &own_costs;
  AnchorSourceChoices own_choices;
  AnchorSourceChoices* source_choices = nullptr;
  if (lazy) {
    source_choices = memo ? &memo->anchor_source_choices : &own_choices;
    source_choices->anchor_ids = std::span<const uint64_t>(explicit_ids);
  }
  // Kept between pages only with the visibility: a page of its own walks each anchor once anyway.
  AdjacencyWalkMemos* const walks = memo && !cutoffs ? &memo->adjacency_walks : nullptr;
  AdjacencyWalkScratch own_scratch;
  AdjacencyWalkScratch* const walk_scratch = memo ? &memo->walk_scratch : &own_scratch;
  EdgeJoinScratch own_join_scratch;
  EdgeJoinScratch* const join_scratch = memo ? &memo->join_scratch : &own_join_scratch;
  const std::span<const BindingSlotEntry> entries = pipeline.terminal_schema.entries();
  std::optional<PipelineStagesResult> total;
  std::vector<BindingRow> kept = memo ? memo->rows.take() : std::vector<BindingRow>();
  // The page orders the kept rows by the keys written here to test them against the cursor.
  RowSortKeys kept_keys;
  // Rows past the cursor dropped unkeyed (see below): they count as the rows the page ordered.
  uint64_t counted_past = 0;
  std::string row_key;
  // Explicit ids run in chunks on a grid of `block` positions of the list, fixed by the page
  // bound alone: a page starts at the block that holds the cursor's anchor (the rows of the
  // anchors before it in the block fall before the cursor), so that the chunk a page ends in is
  // the one the next page starts with, and its run, kept, serves that page as a run of its own
  // would. Other anchors run from the cursor's on.
  const size_t block = lazy ? anchor_block(bound) : 1;
  size_t at = 0;
  if (lazy) {
    pending_at -= pending_at % block;
    pending = std::span<const uint64_t>(explicit_ids).subspan(pending_at);
  }
  size_t chunk = lazy ? block : kFirstAnchorChunk;
  uint64_t anchors_run = 0;
  // The rows the chunks gave, before and past the cursor alike: with `anchors_run`, the rows an
  // anchor gives.
  uint64_t rows_run = 0;
  std::vector<uint64_t> ids;
  // A chunk's rows past the cursor (positions in its run) with their keys, and those it keeps.
  std::vector<size_t> candidates;
  RowSortKeys candidate_keys;
  std::vector<uint32_t> least;
  // The chunk the page ended in, as its run gave it, for the next page over the same view.
  std::optional<CarriedAnchorChunk<KeyedChunkRun>> carry;
  do {
    ids.clear();
    const size_t take = std::min(chunk, pending.size() - at);
    const size_t begin = pending_at + at;
    if (check && take > 0) {
      check->keep(begin, take, ids);
    } else {
      ids.assign(pending.begin() + static_cast<ptrdiff_t>(at), pending.begin() + static_cast<ptrdiff_t>(at + take));
    }
    at += take;
    anchors_run += take;
    PipelineStagesResult run;
    // The keys the page before wrote for the rows of the run it carried.
    ChunkRowKeys taken_keys;
    bool taken_grouped = false;
    const bool taken = memo && memo->carried && memo->carried->holds(begin, begin + take, effective_at_epoch);
    if (taken) {
      run = std::move(memo->carried->run.run);
      taken_keys = std::move(memo->carried->run.keys);
      taken_grouped = memo->carried->run.grouped;
      memo->carried.reset();
    } else {
      std::vector<BindingRow> initial;
      initial.emplace_back(pipeline.input_scope.counts());
      // The pipelines run here hold no subquery.
      PipelineRunShared shared(pipeline.options.max_subquery_invocations);
      run = run_stages(view, pipeline, effective_at_epoch, std::move(initial),
                       AnchorChunk{&ids, anchor_index, &bound_pattern, &plan, visible_nodes, edge_source_costs,
                                   source_choices, walks, walk_scratch, join_scratch},
                       shared);
    }
    rows_run = saturating_add(rows_run, run.rows.size());
    // A chunk that can fill the page may be the one it ends in: its run is kept as it came, and
    // the page copies out only the rows it keeps rather than the whole run with the rows before
    // the cursor and past the page.
    carry.reset();
    const bool carrying = memo && lazy && kept.size() + run.rows.size() >= bound;
    // A run carried again keeps the keys it came with (one per row of the same run) and gains
    // those this page writes.
    ChunkRowKeys carried_keys;
    if (carrying) carried_keys = taken ? std::move(taken_keys) : ChunkRowKeys(run.rows.size());
    const ChunkRowKeys& known = carrying ? carried_keys : taken_keys;
    // Once `bound` rows past the cursor are held, the rows of a later anchor than every held
    // row's are greater than all of them: they are counted as past the cursor and dropped
    // unkeyed, where the chunk's rows come grouped by anchor ascending (else all are keyed).
    const auto anchor_of = [&](const BindingRow& row) -> std::optional<uint64_t> {
      if (terminal->kind != BindingSlotKind::Node || terminal->slot_index >= row.nodes.size()) return std::nullopt;
      const RowNodeSlot& slot = row.nodes[terminal->slot_index];
      if (slot.state != SlotState::Bound) return std::nullopt;
      return slot.value.id;
    };
    // A carried run's rows are as the page before found them.
    bool grouped = taken ? taken_grouped : true;
    for (size_t r = 1; !taken && grouped && r < run.rows.size(); ++r) {
      const std::optional<uint64_t> before = anchor_of(run.rows[r - 1]);
      const std::optional<uint64_t> here = anchor_of(run.rows[r]);
      grouped = before && here && *before <= *here;
    }
    // The rows of the chunk past the cursor, with their keys, kept once the chunk is read.
    candidates.clear();
    candidate_keys.clear();
    for (size_t r = 0; r < run.rows.size(); ++r) {
      const BindingRow& row = run.rows[r];
      if (grouped && kept.size() + candidates.size() >= bound && r > 0 &&
          anchor_of(run.rows[r - 1]) != anchor_of(row)) {
        counted_past += run.rows.size() - r;
        break;
      }
      // A row of an anchor before the cursor's lies before the cursor: the anchor leads the order.
      // A row without one is taken as of the cursor's anchor, whose rows the key decides.
      const uint64_t anchor = resume ? anchor_of(row).value_or(from) : from;
      if (anchor < from) continue;
      std::string_view key;
      if (known.has(r)) {
        key = known.key(r);
      } else {
        const RowView v = row.view();
        row_key.clear();
        append_order_sort_bytes(row_key, pipeline.order_items, v);
        append_logical_row_sort_bytes(row_key, v, entries);
        key = row_key;
        if (carrying) carried_keys.set(r, key);
      }
      // Only a row of the cursor's own anchor can lie at or before the cursor: a later anchor's
      // rows come after it.
      if (resume && anchor == from && sort_bytes::compare(key, *resume) <= 0) continue;
      candidate_keys.bytes() += key;
      candidate_keys.end_row();
      candidates.push_back(r);
    }
    // Every row of the chunk comes after the rows kept from earlier chunks (of smaller anchors):
    // past the first `bound` rows in all, only the chunk's least rows by key (and by their order,
    // as the page's ordering keeps equal rows) can reach the page. The others are counted as
    // past the cursor and not kept, as the rows of later anchors are, so that an anchor of many
    // rows is not copied whole on every page of it; unless the rows past the cursor then fail
    // max_order_materialization, which they must fail as they stand.
    const size_t room = bound > kept.size() ? static_cast<size_t>(bound - kept.size()) : 0;
    if (candidates.size() > room && kept.size() + candidates.size() <= pipeline.options.max_order_materialization) {
      least.resize(candidates.size());
      for (size_t i = 0; i < least.size(); ++i) least[i] = static_cast<uint32_t>(i);
      const auto before = [&](uint32_t a, uint32_t b) {
        const int c = sort_bytes::compare(candidate_keys.key(a), candidate_keys.key(b));
        return c < 0 || (c == 0 && a < b);
      };
      std::nth_element(least.begin(), least.begin() + static_cast<ptrdiff_t>(room), least.end(), before);
      least.resize(room);
      std::sort(least.begin(), least.end());
      counted_past += candidates.size() - room;
    } else {
      least.resize(candidates.size());
      for (size_t i = 0; i < least.size(); ++i) least[i] = static_cast<uint32_t>(i);
    }
    for (const uint32_t i : least) {
      const std::string_view key = candidate_keys.key(i);
      // Room for the keys the page can hold, sized by its first: growing it a key at a time
      // reallocates and copies every key written so far several times over on each page.
      if (kept_keys.size() == 0) kept_keys.reserve(std::min<uint64_t>(bound, kMaxReservedKeys), key.size());
      kept_keys.bytes() += key;
      kept_keys.end_row();
      BindingRow& row = run.rows[candidates[i]];
      if (carrying) {
        kept.push_back(row);
      } else {
        kept.push_back(std::move(row));
      }
    }
    if (carrying) {
      // The rows were only read: the run goes to the next page as it came, this one keeps the
      // rest of it (statistics, reports, warnings).
      std::vector<BindingRow> rows = std::move(run.rows);
      PipelineStagesResult rest = run;
      run.rows = std::move(rows);
      carry.emplace(CarriedAnchorChunk<KeyedChunkRun>{begin, begin + take, effective_at_epoch,
                                                      KeyedChunkRun{std::move(run), std::move(carried_keys), grouped}});
      run = std::move(rest);
    }
    run.rows.clear();
    if (!total) {
      total = std::move(run);
    } else {
      merge_chunk_run(*total, run);
    }
    chunk = next_anchor_chunk(chunk, kept.size(), bound, rows_run, anchors_run, lazy ? block : 0);
  } while (kept.size() < bound && at < pending.size());
  if (memo) memo->carried = std::move(carry);
  for (IndexStateReport& r : feed_reports) total->index_state_reports.push_back(std::move(r));
  total->rows = std::move(kept);
  total->row_keys = std::move(kept_keys);
  total->rows_counted_past = counted_past;
  return total;
}

}  // namespace quarvelle
