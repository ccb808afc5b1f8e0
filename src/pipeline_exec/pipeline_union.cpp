#include "pipeline_exec/pipeline_union.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <utility>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "core/bounds.h"
#include "core/engine_error.h"
#include "graph_row/eval.h"
#include "graph_row/sort_atom.h"
#include "graph_row_exec/fixed_path_executor.h"
#include "graph_row_exec/frontier_expansion.h"
#include "pipeline_exec/pipeline_run.h"
#include "pipeline_exec/pipeline_subquery.h"
#include "pipeline_exec/pipeline_values.h"
#include "pipeline_ir/stage_schema.h"
#include "query/plan_warning.h"
#include "read/prune_cutoff.h"

namespace quarvelle {

namespace {

[[noreturn]] void union_fail(std::string message) { throw EngineError::invalid_operation(std::move(message)); }

void union_raise_to(uint64_t& into, uint64_t value) { into = std::max(into, value); }

// Whether rows stand in the order of their logical row keys already because the key's first
// column ascends strictly from row to row, bound on every row: a node or an edge (an id atom is
// the id's kind and then the id big-endian), or bytes (escaped so that their atoms order as the
// bytes do), the cursor-key column a Match stage leaves in its rows' key order. The first column
// then decides every comparison. A row whose key cannot be built is left to the sort, which
// raises its error.
bool rows_in_leading_key_order(const std::vector<BindingRow>& rows, const std::vector<BindingSlotEntry>& entries) {
  if (entries.empty()) return false;
  const BindingSlotEntry& lead = entries.front();
  const uint64_t at = lead.slot_index;
  // -1, 0, 1: row i's lead below, equal to or above row i - 1's; 2: not a lead this order knows.
  // The rows' own slot lists are read, not views of them: this runs over every row of a branch.
  const auto step = [&](const BindingRow& previous, const BindingRow& row) -> int {
    switch (lead.kind) {
      case BindingSlotKind::Node: {
        if (row.nodes[at].state != SlotState::Bound) return 2;
        const uint64_t a = previous.nodes[at].value.id, b = row.nodes[at].value.id;
        return a < b ? 1 : a == b ? 0 : -1;
      }
      case BindingSlotKind::Edge: {
        if (row.edges[at].state != SlotState::Bound) return 2;
        const uint64_t a = previous.edges[at].value.id, b = row.edges[at].value.id;
        return a < b ? 1 : a == b ? 0 : -1;
      }
      case BindingSlotKind::Scalar: {
        const RowScalarSlot& s = row.scalars[at];
        if (s.state != SlotState::Bound || s.value.kind() != ExprKind::Bytes) return 2;
        const auto& a = previous.scalars[at].value.as_bytes();
        const auto& b = s.value.as_bytes();
        return a < b ? 1 : a == b ? 0 : -1;
      }
      case BindingSlotKind::Path:
      case BindingSlotKind::HiddenOccurrence: return 2;
    }
    return 2;
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!logical_row_key_cannot_fail(rows[i], entries)) return false;
    // The first row is checked against itself, for its lead's kind and state.
    if (step(rows[i == 0 ? 0 : i - 1], rows[i]) != (i == 0 ? 0 : 1)) return false;
  }
  return true;
}

// Whether a branch's rows are likely to stand in the order of their first column after the
// cursor key, a node, so that their order is known without their cursor keys: a Match of one
// node pattern alone (one row per node, in id order, its key the node's id), then Projects that
// neither group, order nor run subqueries (they keep, drop or copy rows in order). The node is
// the only one in scope, so the column holds it or null, and where its ids ascend the keys the
// rows would carry (that id's atom) ascend too. A guess only: union_branch_order checks it on the
// rows.
bool branch_may_order_without_keys(const ValidatedGraphPipeline& branch) {
  if (branch.has_call_stage || !branch.order_items.empty() || branch.stages.empty() ||
      !branch.input_scope.entries().empty()) {
    return false;
  }
  const auto* match = std::get_if<ValidatedMatchStage>(&branch.stages.front().stage);
  if (!match || match->optional || match->candidate_filter || !match->query.pieces.empty() ||
      match->lowered.schema.entries().size() != 1 || match->lowered.schema.entries().front().kind != BindingSlotKind::Node) {
    return false;
  }
  for (size_t i = 1; i < branch.stages.size(); ++i) {
    const auto* p = std::get_if<LoweredProjectStage>(&branch.stages[i].stage);
    if (!p || p->aggregation || !p->order.empty() || !p->where_exists.empty()) return false;
  }
  const std::vector<BindingSlotEntry>& entries = branch.terminal_schema.entries();
  const auto lead = std::find_if(entries.begin(), entries.end(),
                                 [](const BindingSlotEntry& e) { return !is_cursor_key_column(e); });
  return lead != entries.end() && lead->kind == BindingSlotKind::Node;
}

// The branch's rows in its own page order: its ORDER BY, then its logical row key. Rows of a
// branch that ends in a union are already in their ordinal order; a branch with a CALL stage and
// no ORDER BY keys its rows by position, which is their order too. `keyless`: the rows were made
// without their cursor keys (see branch_may_order_without_keys); their order is then known only
// when their first other column ascends, as their keys would, and nullopt says the branch must
// run again with its keys.
std::optional<std::vector<uint32_t>> union_branch_order(const ValidatedGraphPipeline& branch,
                                                        const PipelineStagesResult& result, bool keyless) {
  const std::vector<BindingRow>& rows = result.rows;
  if (rows.size() > branch.options.max_order_materialization) {
    throw graph_row_cap_error("max_order_materialization", branch.options.max_order_materialization);
  }
  if (result.sidecars && result.sidecars->size() != rows.size()) {
    union_fail(fmt::format("graph pipeline row projection sidecar length {} does not match row length {}",
                           result.sidecars->size(), rows.size()));
  }
  if (rows.size() > std::numeric_limits<uint32_t>::max()) {
    union_fail("graph pipeline row count exceeds ordering bounds");
  }
  const auto identity = [&] {
    std::vector<uint32_t> order(rows.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    return order;
  };
  if (keyless) {
    std::vector<BindingSlotEntry> shown;
    for (const BindingSlotEntry& e : branch.terminal_schema.entries()) {
      if (!is_cursor_key_column(e)) shown.push_back(e);
    }
    if (rows_in_leading_key_order(rows, shown)) return identity();
    return std::nullopt;
  }
  if (result.sidecars || (branch.has_call_stage && branch.order_items.empty()) ||
      (branch.order_items.empty() && rows_in_leading_key_order(rows, branch.terminal_schema.entries()))) {
    return identity();
  }
  uint64_t kept = 0;
  return order_rows_bounded(rows, branch.order_items, branch.terminal_schema.entries(), std::nullopt, kMaxU64, kept);
}

// A slot's value as a union row carries it and its key reads it: a node or an edge is its id
// alone, so the element loaded with it is not copied.
GraphExprValue union_column_value(const RowView& row, BindingSlot slot) {
  if (slot.kind == BindingSlotKind::Node && slot.slot_index < row.nodes.size() &&
      row.nodes[slot.slot_index].state == SlotState::Bound) {
    return GraphExprValue::node(BoundNode::id_only(row.nodes[slot.slot_index].value.id));
  }
  if (slot.kind == BindingSlotKind::Edge && slot.slot_index < row.edges.size() &&
      row.edges[slot.slot_index].state == SlotState::Bound) {
    return GraphExprValue::edge(BoundEdge::id_only(row.edges[slot.slot_index].value.id));
  }
  return eval_binding_reference(row, slot.slot_index, slot.kind);
}

// Copies one column of a branch row into the union row. A slot of the same kind moves over as it
// is (the branch row is dropped afterwards); a branch node, edge or path going into a scalar
// column of mixed kinds, or an unbound slot, goes through the checked read and bind.
void union_copy_column(const BindingSchema& schema, const UnionColumnMapping& m, BindingRow& from, BindingRow& to) {
  const uint64_t in = m.branch.slot_index;
  const uint64_t out = m.output.slot_index;
  if (m.branch.kind == m.output.kind) {
    const auto move_slot = [&](auto& src, auto& dst) {
      if (in >= src.size() || out >= dst.size() || src[in].state == SlotState::Unbound) return false;
      dst[out] = std::move(src[in]);
      return true;
    };
    bool moved = false;
    // What a branch loaded of a node or an edge served its own filters and order; the page loads
    // what its output shows of the rows it keeps, so the union rows carry the ids alone.
    switch (m.branch.kind) {
      case BindingSlotKind::Node:
        moved = move_slot(from.nodes, to.nodes);
        if (moved) to.nodes[out].value.value = {};
        break;
      case BindingSlotKind::Edge:
        moved = move_slot(from.edges, to.edges);
        if (moved) to.edges[out].value.value = {};
        break;
      case BindingSlotKind::Path: moved = move_slot(from.paths, to.paths); break;
      case BindingSlotKind::Scalar: moved = move_slot(from.scalars, to.scalars); break;
      case BindingSlotKind::HiddenOccurrence: break;
    }
    if (moved) return;
  }
  // A node or an edge going into a column of mixed kinds goes as its id too: what its branch
  // loaded of it may lack fields the output shows, and the page loads an element that carries
  // nothing whole, but completes none that carries part.
  bind_pipeline_value(schema, to, out, m.output.kind, union_column_value(from.view(), m.branch));
}

// The branch slots a union row's key columns come from, in key order, when every key column is
// carried over from a slot of its own kind: the key then reads the same from the branch row as
// from the union row (a node or an edge is its id either way), and a duplicate need not be built.
std::optional<std::vector<BindingSlot>> branch_key_slots(const ValidatedUnionStage& stage,
                                                         const ValidatedUnionBranch& branch) {
  std::vector<BindingSlot> slots;
  slots.reserve(stage.key_slots.size());
  for (const BindingSlot& key : stage.key_slots) {
    const auto m = std::find_if(branch.mappings.begin(), branch.mappings.end(),
                                [&](const UnionColumnMapping& c) { return c.output.slot_index == key.slot_index &&
                                                                          c.output.kind == key.kind; });
    if (m == branch.mappings.end() || m->branch.kind != m->output.kind) return std::nullopt;
    slots.push_back({m->branch.slot_index, m->branch.kind});
  }
  return slots;
}

// Turning a branch's rows into union rows where they stand, when every column keeps its slot (the
// same kind and index in both layouts): a union row is then the branch row with the slots no
// column fills unbound, its slot lists grown or cut to the union's counts, and what the branch
// loaded of its nodes and edges dropped, as union_copy_column leaves them. A row whose column
// slot is out of range or unbound is built by union_copy_column instead, which raises its error.
class BranchRowsInPlace {
 public:
  BranchRowsInPlace(const ValidatedUnionStage& stage, const ValidatedUnionBranch& branch)
      : rows_(stage.schema.counts(), columns_of(branch), true) {
    applies_ = rows_.applies() && std::all_of(branch.mappings.begin(), branch.mappings.end(), [&](const UnionColumnMapping& m) {
      return m.branch == m.output && !(m.output == stage.ordinal_slot);
    });
  }

  bool applies() const { return applies_; }
  bool fills(const BindingRow& row) const { return rows_.fills(row); }
  void turn(BindingRow& row) const {
    rows_.turn(row);
    for (auto& s : row.nodes) s.value.value = {};
    for (auto& s : row.edges) s.value.value = {};
  }

 private:
  static std::vector<BindingSlot> columns_of(const ValidatedUnionBranch& branch) {
    std::vector<BindingSlot> columns;
    for (const UnionColumnMapping& m : branch.mappings) columns.push_back(m.output);
    return columns;
  }

  RowsInPlace rows_;
  bool applies_ = false;
};

// The output projections of a branch's rows.
RowProjectionSidecar branch_projection_sidecar(const ValidatedGraphPipeline& branch) {
  std::vector<GraphProjectionMode> projections;
  projections.reserve(branch.return_item_requests.size());
  for (const GraphProjectItem& item : branch.return_item_requests) projections.push_back(item.projection);
  return std::make_shared<const std::vector<GraphProjectionMode>>(std::move(projections));
}

// A branch that is one Match of a lone node pattern (no edge, filter, order, option or seed) and
// a Return of that node alone, going into a node column of the union: its rows are the ids the
// node's source gives, in ascending order, one row each, and nothing between the source and the
// union reads them. Such a branch is run as those ids (see run_node_scan_branch), so that no
// branch row is made, projected and dropped; the union row of each kept id is made once. Runs
// that report more than rows and statistics (profile, plan) take the general road.
struct NodeScanBranch {
  const ValidatedMatchStage* match = nullptr;
  BindingSlot column;  // the union's node column
};

std::optional<NodeScanBranch> node_scan_branch(const ValidatedUnionBranch& branch) {
  const ValidatedGraphPipeline& p = *branch.pipeline;
  if (p.has_call_stage || !p.order_items.empty() || !p.input_scope.entries().empty() || p.stages.size() != 2 ||
      p.options.profile || p.options.include_plan || branch.mappings.size() != 1) {
    return std::nullopt;
  }
  const auto* match = std::get_if<ValidatedMatchStage>(&p.stages[0].stage);
  const auto* ret = std::get_if<LoweredProjectStage>(&p.stages[1].stage);
  if (!match || !ret || match->optional || match->candidate_filter || !match->query.pieces.empty() ||
      match->query.where_ || match->lowered.bound_where || !match->query.order_by.empty() ||
      !match->lowered.projection_needs.residual.empty()) {
    return std::nullopt;
  }
  const std::vector<BindingSlotEntry>& matched = match->lowered.schema.entries();
  if (matched.size() != 1 || matched.front().kind != BindingSlotKind::Node) return std::nullopt;
  const BindingSlot node{matched.front().slot_index, BindingSlotKind::Node};
  const auto carry = std::find_if(match->output_carry.begin(), match->output_carry.end(),
                                  [&](const SlotCarry& c) { return c.source == node; });
  if (carry == match->output_carry.end() || carry->target.kind != BindingSlotKind::Node) return std::nullopt;
  if (ret->kind != GraphProjectKind::Return || ret->aggregation || ret->where_ || !ret->where_exists.empty() ||
      !ret->order.empty() || ret->distinct || ret->skip != 0 || ret->limit || !ret->item_needs.empty() ||
      ret->items.size() != 1) {
    return std::nullopt;
  }
  const LoweredProjectItem& item = ret->items.front();
  const UnionColumnMapping& m = branch.mappings.front();
  if (!item.source || item.row_expr || !(*item.source == carry->target) || item.target.kind != BindingSlotKind::Node ||
      !(m.branch == item.target) || m.output.kind != BindingSlotKind::Node) {
    return std::nullopt;
  }
  return NodeScanBranch{match, m.output};
}

// The ids of a node-scan branch's rows, with the statistics, reports and warnings its stage loop
// would give and the errors it would raise, in their order: the source's own cap, the stage's
// max_pipeline_rows, then the union's max_order_materialization. nullopt when the plan does not
// start from the node's source, or its ids do not ascend (the general road runs then).
std::optional<std::vector<uint64_t>> run_node_scan_branch(const ReadView& view, const ValidatedGraphPipeline& pipeline,
                                                          const NodeScanBranch& scan, int64_t epoch, uint64_t entered,
                                                          PipelineRunShared& shared, PipelineStagesResult& result) {
  const LoweredGraphRowQuery& query = scan.match->lowered;
  const PreparedMatch& prepared = prepare_match(view, query, shared);
  const BoundGraphPattern& bound = prepared.bound;
  GraphRowInitialDriver driver = prepared.plan.initial_driver;
  // As the executor starts a pattern without steps.
  if (driver.kind == GraphRowInitialDriver::Kind::EmptyBindingRow && !bound.nodes.empty()) {
    driver = GraphRowInitialDriver::node(bound.nodes[0].alias, 0);
  }
  if (!bound.steps.empty() || driver.kind != GraphRowInitialDriver::Kind::NodeAnchor ||
      driver.index >= bound.nodes.size()) {
    return std::nullopt;
  }
  const ViewPruneCutoffs view_cutoffs(view);
  std::vector<IndexStateReport> reports;
  GraphRowExecStats exec_stats;
  const GraphRowExecContext ctx{view, query, epoch, view_cutoffs.cutoffs(), reports, exec_stats, nullptr};
  std::vector<uint64_t> ids =
      run_node_source_driver(ctx, query.options.max_intermediate_bindings, bound.nodes[driver.index], false);
  for (size_t i = 1; i < ids.size(); ++i) {
    if (ids[i - 1] >= ids[i]) return std::nullopt;
  }
  const GraphPipelineOptions& options = pipeline.options;
  const uint64_t n = ids.size();
  if (n > options.max_pipeline_rows) {
    union_fail(fmt::format("graph pipeline exceeded {} {}", "max_pipeline_rows", options.max_pipeline_rows));
  }
  if (n > options.max_order_materialization) {
    throw graph_row_cap_error("max_order_materialization", options.max_order_materialization);
  }
  result.index_state_reports = std::move(reports);
  for (const PlanWarning w : bound.warnings) result.warnings.emplace_back(plan_warning_name(w));
  std::sort(result.warnings.begin(), result.warnings.end());
  result.warnings.erase(std::unique(result.warnings.begin(), result.warnings.end()), result.warnings.end());
  GraphPipelineStats& s = result.stats;
  s.effective_at_epoch = epoch;
  s.rows_entered_pipeline = entered;
  s.rows_after_filter = n;
  s.intermediate_rows = std::max(entered, n);
  s.pipeline_rows_materialized = std::max(entered, n);
  s.warnings = result.warnings;
  return ids;
}

// UNION: the first row of every distinct key, in build order. The key is the canonical image of
// the row's visible columns, the one the evaluation core groups and de-duplicates by. Rows are
// tested as they are built, so a duplicate is dropped at once and never held, moved or freed
// with the rest. De-duplication still fails as if it ran after every branch: its first failure
// (a key without a canonical image, too many keys) is held, the rows from there on are kept, and
// it is raised once the last branch has run, so that a branch's own error comes first.
class UnionDistinct {
 public:
  explicit UnionDistinct(uint64_t max_groups) : max_groups_(max_groups) {}

  // Whether a row is to be kept: the first of its key, or any row once a failure is held. The
  // key is read from `slots` of `row`: the key slots of a union row, or the branch slots that
  // feed them unchanged (see branch_key_slots).
  // `row` is a RowView or a BindingRow, whose slot lists are read without a view being made.
  template <class Row>
  bool keep(const Row& row, const std::vector<BindingSlot>& slots) {
    if (failure_) return true;
    if (const std::optional<uint64_t> id = element_key(row, slots)) return keep_element(*id);
    try {
      key_.clear();
      const RowView view = view_of(row);
      for (const BindingSlot& s : slots) append_canonical_key_value(key_, union_column_value(view, s));
      if (seen_.contains(key_)) return false;
      check_room();
      seen_.insert(key_);
    } catch (const EngineError&) {
      failure_ = std::current_exception();
    }
    return true;
  }
  // Room for the keys of `n` more elements, as many as the cap admits.
  void reserve_elements(uint64_t n) { ids_.reserve(static_cast<size_t>(std::min(ids_.size() + n, max_groups_))); }
  // keep() for a row whose one key column is a node (or edge) column holding element `id`.
  bool keep_element(uint64_t id) {
    if (failure_) return true;
    try {
      // One probe for the usual case: an id already there is a duplicate; a new one taken past
      // the cap is put back out, and the cap refuses it as it would have before the insert.
      if (!ids_.insert(id).second) return false;
      if (keys() > max_groups_) {
        ids_.erase(id);
        check_room();
      }
    } catch (const EngineError&) {
      failure_ = std::current_exception();
    }
    return true;
  }
  // The number of distinct keys, once every row has been offered; raises a held failure.
  uint64_t finish() const {
    if (failure_) std::rethrow_exception(failure_);
    return keys();
  }

 private:
  // A key of one node or one edge column that holds an element is that element's id. The column
  // is one slot of the union layout, whose kind every branch keeps, so the ids are all of one
  // kind, and no other key (a null) can equal one of them.
  static RowView view_of(const RowView& row) { return row; }
  static RowView view_of(const BindingRow& row) { return row.view(); }
  template <class Row>
  static std::optional<uint64_t> element_key(const Row& row, const std::vector<BindingSlot>& slots) {
    if (slots.size() != 1) return std::nullopt;
    const BindingSlot& s = slots.front();
    if (s.kind == BindingSlotKind::Node && s.slot_index < row.nodes.size() &&
        row.nodes[s.slot_index].state == SlotState::Bound) {
      return row.nodes[s.slot_index].value.id;
    }
    if (s.kind == BindingSlotKind::Edge && s.slot_index < row.edges.size() &&
        row.edges[s.slot_index].state == SlotState::Bound) {
      return row.edges[s.slot_index].value.id;
    }
    return std::nullopt;
  }
  uint64_t keys() const { return ids_.size() + seen_.size(); }
  void check_room() const {
    if (keys() >= max_groups_) union_fail(fmt::format("GraphUnionStage DISTINCT exceeded max_groups {}", max_groups_));
  }

  const uint64_t max_groups_;
  absl::flat_hash_set<uint64_t> ids_;
  absl::flat_hash_set<std::string> seen_;
  std::string key_;
  std::exception_ptr failure_;
};

}  // namespace

std::vector<BindingRow> execute_union_stage(const ReadView& view, const ValidatedUnionStage& stage,
                                            int64_t effective_at_epoch, std::vector<BindingRow> owned,
                                            const std::vector<BindingRow>* shared, PipelineStagesResult& run,
                                            PipelineRunShared& run_shared) {
  if (stage.branches.empty()) union_fail("GraphUnionStage requires at least two branches");
  const std::vector<BindingRow>& input = shared ? *shared : owned;
  const uint64_t entered = input.size();
  GraphPipelineStats stats;
  stats.rows_entered_pipeline = entered;
  stats.intermediate_rows = entered;
  stats.pipeline_rows_materialized = entered;
  stats.union_branches = stage.branches.size();
  stats.effective_at_epoch = effective_at_epoch;
  std::vector<std::string> warnings;
  std::vector<BindingRow> rows;
  std::vector<RowProjectionSidecar> sidecars;
  uint64_t ordinal = 0;
  const SlotCounts& counts = stage.schema.counts();
  std::optional<UnionDistinct> distinct;
  if (!stage.all) distinct.emplace(stage.branches.front().pipeline->options.max_groups);

  for (size_t b = 0; b < stage.branches.size(); ++b) {
    const ValidatedUnionBranch& branch = stage.branches[b];
    const ValidatedGraphPipeline& pipeline = *branch.pipeline;
    const std::optional<NodeScanBranch> scan = node_scan_branch(branch);
    if (scan && (!distinct || (stage.key_slots.size() == 1 && stage.key_slots.front() == scan->column))) {
      PipelineStagesResult result;
      if (const std::optional<std::vector<uint64_t>> ids =
              run_node_scan_branch(view, pipeline, *scan, effective_at_epoch, entered, run_shared, result)) {
        for (IndexStateReport& r : result.index_state_reports) run.index_state_reports.push_back(std::move(r));
        warnings.insert(warnings.end(), result.warnings.begin(), result.warnings.end());
        merge_pipeline_stats(stats, result.stats);
        union_raise_to(stats.pipeline_rows_materialized, ids->size());
        const RowProjectionSidecar projections = branch_projection_sidecar(pipeline);
        if (!distinct || b == 0) {
          rows.reserve(rows.size() + ids->size());
          sidecars.reserve(sidecars.size() + ids->size());
          if (distinct) distinct->reserve_elements(ids->size());
        }
        // As the rows of the general road are kept, numbered and made, id by id.
        for (const uint64_t id : *ids) {
          const bool kept = !distinct || distinct->keep_element(id);
          if (kept) {
            BindingRow& row = rows.emplace_back(counts);
            bind_scalar_value(row, stage.ordinal_slot.slot_index, stage.ordinal_slot.kind, GraphExprValue::uinteger(ordinal));
            bind_node_slot(row.nodes, scan->column.slot_index, BindingSlotKind::Node, BoundNode::id_only(id));
          }
          if (ordinal == kMaxU64) union_fail("GraphUnionStage internal ordinal overflowed");
          ++ordinal;
          if (kept) sidecars.push_back(projections);
        }
        continue;
      }
    }
    // Every branch starts from the same rows and only reads them (a Match stage seeds from them
    // in place); the last one takes them over when they are the stage's own.
    const bool take = !shared && b + 1 == stage.branches.size();
    // A branch whose rows likely come in order runs first without cursor keys, which only its
    // order would read; if its rows are not in order after all, it runs again with them (over the
    // same view, so with the same rows, statistics and errors; it runs no subquery to count twice).
    const bool keyless = branch_may_order_without_keys(pipeline);
    PipelineStagesResult result;
    std::optional<std::vector<uint32_t>> ordered;
    if (keyless) {
      result = execute_pipeline_stages_over(view, pipeline, effective_at_epoch, input, run_shared, false);
      ordered = union_branch_order(pipeline, result, true);
    }
    if (!ordered) {
      result = take ? execute_pipeline_stages(view, pipeline, effective_at_epoch, std::move(owned), run_shared)
                    : execute_pipeline_stages_over(view, pipeline, effective_at_epoch, input, run_shared);
      ordered = union_branch_order(pipeline, result, false);
    }
    for (IndexStateReport& r : result.index_state_reports) run.index_state_reports.push_back(std::move(r));
    warnings.insert(warnings.end(), result.warnings.begin(), result.warnings.end());
    merge_pipeline_stats(stats, result.stats);

    const std::vector<uint32_t> order = std::move(*ordered);
    union_raise_to(stats.pipeline_rows_materialized, order.size());
    const RowProjectionSidecar branch_projections = branch_projection_sidecar(pipeline);

    const BranchRowsInPlace in_place(stage, branch);
    // The first branch's rows, taken in their own order, become the union rows in their own
    // list: nothing is made, moved to another list or freed but the duplicates UNION drops.
    const bool adopt = in_place.applies() && rows.empty() && order.size() == result.rows.size() &&
                       std::all_of(order.begin(), order.end(), [i = uint32_t{0}](uint32_t at) mutable { return at == i++; });
    // UNION ALL keeps every row; UNION only the new keys, so a later branch reserves nothing and
    // the rows grow by what it adds (reserving its whole length would move every kept row).
    if (!adopt && (!distinct || b == 0)) rows.reserve(rows.size() + order.size());
    if (!distinct || b == 0) sidecars.reserve(sidecars.size() + order.size());
    std::vector<BindingRow>& built = adopt ? result.rows : rows;
    size_t kept = 0;  // adopted rows kept so far, at the front of their list
    const std::optional<std::vector<BindingSlot>> early_key = distinct ? branch_key_slots(stage, branch) : std::nullopt;
    for (const uint32_t at : order) {
      // A dropped duplicate keeps its ordinal, so the kept rows carry the same ordinals either way.
      if (early_key && !distinct->keep(result.rows[at], *early_key)) {
        if (ordinal == kMaxU64) union_fail("GraphUnionStage internal ordinal overflowed");
        ++ordinal;
        continue;
      }
      BindingRow& from = result.rows[at];
      const auto build = [&](BindingRow& into) {
        bind_scalar_value(into, stage.ordinal_slot.slot_index, stage.ordinal_slot.kind, GraphExprValue::uinteger(ordinal));
        for (const UnionColumnMapping& m : branch.mappings) union_copy_column(stage.schema, m, from, into);
      };
      BindingRow* row = nullptr;
      if (in_place.applies() && in_place.fills(from)) {
        in_place.turn(from);
        bind_scalar_value(from, stage.ordinal_slot.slot_index, stage.ordinal_slot.kind, GraphExprValue::uinteger(ordinal));
        // An adopted row moves forward over the rows dropped before it.
        row = adopt ? &built[kept] : &built.emplace_back();
        if (row != &from) *row = std::move(from);
      } else if (!adopt) {
        // Built in place: a union row is made once and never moved until the page takes it.
        row = &built.emplace_back(counts);
        build(*row);
      } else {
        // Its place in an adopted list may be the branch row's own: built aside, then put there.
        BindingRow made(counts);
        build(made);
        row = &built[kept];
        *row = std::move(made);
      }
      if (ordinal == kMaxU64) union_fail("GraphUnionStage internal ordinal overflowed");
      ++ordinal;
      if (distinct && !early_key && !distinct->keep(row->view(), stage.key_slots)) {
        if (!adopt) built.pop_back();
        continue;
      }
      if (adopt) ++kept;
      sidecars.push_back(result.sidecars ? std::move((*result.sidecars)[at]) : branch_projections);
    }
    if (adopt) {
      result.rows.resize(kept);
      rows = std::move(result.rows);
    }
  }

  if (distinct && sidecars.size() != rows.size()) {
    union_fail(fmt::format("GraphUnionStage projection sidecar length {} does not match row length {}",
                           sidecars.size(), rows.size()));
  }
  const uint64_t dedup_keys = distinct ? distinct->finish() : 0;
  stats.union_dedup_keys = saturating_add(stats.union_dedup_keys, dedup_keys);
  stats.rows_after_filter = rows.size();
  union_raise_to(stats.intermediate_rows, rows.size());
  union_raise_to(stats.pipeline_rows_materialized, rows.size());
  stats.warnings = warnings;

  run.warnings.insert(run.warnings.end(), warnings.begin(), warnings.end());
  merge_pipeline_stats(run.stats, stats);
  run.sidecars = std::move(sidecars);
  return rows;
}

std::vector<uint32_t> order_union_rows(const std::vector<BindingRow>& rows,
                                       const std::vector<BindingSlotEntry>& entries,
                                       const std::optional<std::string>& resume, uint64_t bound, uint64_t& kept) {
  if (rows.size() > std::numeric_limits<uint32_t>::max()) union_fail("graph pipeline row count exceeds ordering bounds");
  size_t begin = 0;
  if (resume) {
    // Rows ascend by their logical row key, so the rows at or before the cursor are a prefix.
    std::string key;
    size_t lo = 0;
    size_t hi = rows.size();
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      const RowView v = rows[mid].view();
      key.clear();
      append_order_sort_bytes(key, {}, v);
      append_logical_row_sort_bytes(key, v, entries);
      if (sort_bytes::compare(key, *resume) <= 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    begin = lo;
  }
  kept = rows.size() - begin;
  const size_t end = begin + static_cast<size_t>(std::min<uint64_t>(kept, bound));
  std::vector<uint32_t> order;
  order.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) order.push_back(static_cast<uint32_t>(i));
  return order;
}

}  // namespace quarvelle
