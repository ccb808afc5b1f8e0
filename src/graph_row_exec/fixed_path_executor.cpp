#include "graph_row_exec/fixed_path_executor.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <limits>
#include <utility>

#include <absl/container/inlined_vector.h>
#include <fmt/format.h>

#include "graph_row_exec/distinct_far_ends.h"
#include "graph_row_exec/edge_counting.h"
#include "graph_row_exec/edge_expansion.h"
#include "graph_row_exec/edge_occurrence.h"
#include "graph_row_exec/hydration.h"
#include "graph_row_exec/runtime_hooks.h"
#include "graph_row/eval.h"
#include "core/interrupt.h"
#include "plan/node_executor.h"
#include "plan/node_planner.h"
#include "read/selected_verdict.h"
#include "util/prefetch.h"
#include "util/radix_sort.h"

namespace quarvelle {

namespace {

EngineError rows_cap(uint64_t cap) { return graph_row_cap_error("max_intermediate_bindings", cap); }

const NormalizedNodePattern& node_at(const BoundGraphPattern& pattern, uint64_t index) {
  if (index >= pattern.nodes.size()) {
    throw EngineError::invalid_operation(
        fmt::format("graph row physical plan references missing node index {}", index));
  }
  return pattern.nodes[index];
}

const NormalizedNodePattern& node_of_alias(const BoundGraphPattern& pattern, const std::string& alias) {
  // Normalisation indexes each alias at the last node that carries it, and a pattern has a
  // handful of nodes: comparing their aliases from the back finds that node without walking the
  // ordered index by string, which every edge step of every anchor chunk of a page asks again.
  for (size_t i = pattern.nodes.size(); i-- > 0;) {
    if (pattern.nodes[i].alias != alias) continue;
    assert(pattern.node_index.contains(alias) && pattern.node_index.at(alias) == i);
    return pattern.nodes[i];
  }
  const auto it = pattern.node_index.find(alias);
  if (it == pattern.node_index.end()) {
    throw EngineError::invalid_operation(fmt::format("graph row edge references missing node alias '{}'", alias));
  }
  return node_at(pattern, it->second);
}

BindingRow row_template(const GraphRowExecContext& ctx) { return BindingRow(ctx.schema().counts()); }

// The driver's rows, one per id of `ids` binding it in `node`'s slot.
std::vector<BindingRow> driver_rows(const GraphRowExecContext& ctx, const NormalizedNodePattern& node,
                                    const std::vector<uint64_t>& ids, bool first_only) {
  std::vector<BindingRow> rows;
  rows.reserve(first_only ? std::min<size_t>(ids.size(), 1) : ids.size());
  // Each row is made in its place in the list: a row made aside and moved in would pass its
  // slots twice, and a label scan makes a row per node.
  const BindingRow empty = row_template(ctx);
  for (const uint64_t id : ids) {
    BindingRow& row = rows.emplace_back(empty);
    bind_node_slot(row.nodes, node.slot.slot_index, node.slot.kind, BoundNode::id_only(id));
    if (first_only) break;
  }
  return rows;
}

std::vector<BindingRow> start_driver_rows(const GraphRowExecContext& ctx, const BoundGraphPattern& pattern,
                                          const GraphRowInitialDriver& driver, bool first_only) {
  std::vector<BindingRow> rows;
  if (driver.kind != GraphRowInitialDriver::Kind::NodeAnchor) {
    rows.push_back(row_template(ctx));
    return rows;
  }
  const NormalizedNodePattern& node = node_at(pattern, driver.index);
  return driver_rows(ctx, node, run_node_source_driver(ctx, ctx.options().max_intermediate_bindings, node, first_only),
                     first_only);
}

std::vector<BindingRow> run_node_index_driver(const GraphRowExecContext& ctx, uint64_t cap,
                                              const BoundGraphPattern& pattern,
                                              const GraphRowInitialDriver& driver, std::vector<BindingRow> rows) {
  if (driver.kind != GraphRowInitialDriver::Kind::NodeAnchor || rows.empty()) return rows;
  const NormalizedNodePattern& node = node_at(pattern, driver.index);
  // Seeds that all bind the anchor (or leave it null) pass as they are, without a move each.
  bool any_unbound = false;
  for (const BindingRow& row : rows) {
    check_node_slot(row, node.slot);
    if (row.nodes[node.slot.slot_index].state == SlotState::Unbound) {
      any_unbound = true;
      break;
    }
  }
  if (!any_unbound) {
    std::erase_if(rows, [&](const BindingRow& row) {
      return row.nodes[node.slot.slot_index].state == SlotState::Null;
    });
    return rows;
  }
  std::optional<std::vector<uint64_t>> ids;
  std::vector<BindingRow> out;
  out.reserve(rows.size());
  for (BindingRow& row : rows) {
    check_node_slot(row, node.slot);
    const RowNodeSlot& slot = row.nodes[node.slot.slot_index];
    if (slot.state == SlotState::Null) continue;
    if (slot.state == SlotState::Bound) {
      out.push_back(std::move(row));
      continue;
    }
    if (!ids) ids = run_node_source_driver(ctx, cap, node, false);
    for (const uint64_t id : *ids) {
      BindingRow copy = row;
      bind_node_slot(copy.nodes, node.slot.slot_index, node.slot.kind, BoundNode::id_only(id));
      out.push_back(std::move(copy));
      if (out.size() > cap) throw rows_cap(cap);
    }
  }
  return out;
}

void record_skipped(const GraphRowExecContext& ctx, const BoundEdgePattern& edge, EdgeSourceMode code,
                    std::string_view reason) {
  if (!ctx.recorder) return;
  record_source_read(*ctx.recorder, edge, GraphRowSourceChoice::SkippedEmptyFrontier,
                     fmt::format("planned_driver={}; materialized_source=none; fallback_source=none; {}=true; "
                                 "subset_intersection_source_materialized=none",
                                 planned_source_name(edge, code), reason),
                     0);
}

bool collapse_reads(const GraphRowCollapse& c, const std::optional<BindingSlot>& slot) {
  return slot && std::find(c.read_slots.begin(), c.read_slots.end(), *slot) != c.read_slots.end();
}

// Whether the rows of one input row this step makes may be counted at all. Rows of one input row
// differ only in the slots this step binds: a row whose read endpoint slots equal those of the
// row kept just before it (from the same input row) is counted on that row instead of being
// made. Both endpoints in one slot may conflict per occurrence, and a read edge slot differs on
// every row: those keep the rows one by one.
bool step_collapses(const BoundEdgePattern& edge, const GraphRowCollapse& c) {
  return edge.from_alias != edge.to_alias && !(edge.from_slot == edge.to_slot) && !collapse_reads(c, edge.edge_slot) &&
         !collapse_reads(c, edge.hidden_slot) && !(c.weight_slot && c.weight_slot != edge.edge_slot);
}

// The join buffers of one edge step: the context's scratch, taken empty for the step and given
// back cleared when it returns (see EdgeJoinScratch), or buffers of the step's own.
class JoinBuffers {
 public:
  explicit JoinBuffers(EdgeJoinScratch* scratch) : scratch_(scratch) {
    if (scratch_) {
      joinable = scratch_->joinable.take();
      runs = scratch_->runs.take();
    }
  }
  JoinBuffers(const JoinBuffers&) = delete;
  JoinBuffers& operator=(const JoinBuffers&) = delete;
  ~JoinBuffers() {
    if (!scratch_) return;
    scratch_->joinable.give(std::move(joinable));
    scratch_->runs.give(std::move(runs));
  }

  std::vector<uint64_t> joinable;
  std::vector<EdgeJoinRun> runs;

 private:
  EdgeJoinScratch* scratch_;
};

// Gives a step's candidate list back to the context's join scratch when the step returns (see
// EdgeJoinScratch).
class CandidatesGivenBack {
 public:
  CandidatesGivenBack(EdgeJoinScratch* scratch, std::vector<EdgeCandidate>& candidates)
      : scratch_(scratch), candidates_(candidates) {}
  CandidatesGivenBack(const CandidatesGivenBack&) = delete;
  CandidatesGivenBack& operator=(const CandidatesGivenBack&) = delete;
  ~CandidatesGivenBack() {
    if (scratch_) scratch_->candidates.give(std::move(candidates_));
  }

 private:
  EdgeJoinScratch* scratch_;
  std::vector<EdgeCandidate>& candidates_;
};

// Whether no row binds the piece's edge or hidden slot, so that binding them cannot fail.
bool edge_slots_unbound(const std::vector<BindingRow>& rows, const BoundEdgePattern& edge) {
  for (const BindingRow& row : rows) {
    if (edge.edge_slot && (edge.edge_slot->slot_index >= row.edges.size() ||
                           row.edges[edge.edge_slot->slot_index].state != SlotState::Unbound)) {
      return false;
    }
    if (edge.hidden_slot && (edge.hidden_slot->slot_index >= row.hidden.size() ||
                             row.hidden[edge.hidden_slot->slot_index].state != SlotState::Unbound)) {
      return false;
    }
  }
  return true;
}

// The join of run_edge's runs when the page's WHERE reads the slot this step binds as every row's
// far end (`far_to`: the to endpoint): the rows the join would make are counted against the caps
// they meet before the WHERE, then the WHERE is asked of each row's far node in row order before
// the row is made, and only the rows it keeps are made, each receiving the node's value as the
// page's filter gives it when a later reader needs it. No bind can fail: the far slot is unbound in every row, the near one
// was matched by the run, and the edge slots are unbound.
std::vector<BindingRow> join_asking_where(const GraphRowExecContext& ctx, const BoundEdgePattern& edge,
                                          const std::vector<EdgeCandidate>& candidates,
                                          const std::vector<BindingRow>& rows, const std::vector<uint64_t>& joinable,
                                          const std::vector<EdgeJoinRun>& runs, uint64_t total, bool far_to,
                                          GraphRowSlotWhere& where) {
  const uint64_t cap = ctx.options().max_intermediate_bindings;
  if (total > cap) throw rows_cap(cap);
  if (total > where.max_rows) throw graph_row_cap_error("max_order_materialization", where.max_rows);
  // The distinct far ids in order, and each joinable candidate's element among them.
  DistinctFarEnds far = distinct_far_ends(joinable.size(), [&](size_t j) {
    const EdgeCandidate& c = candidates[joinable[j]];
    return far_to ? c.end : c.start;
  });
  const std::vector<uint32_t>& element = far.element;
  const BindingSlot slot = far_to ? edge.to_slot : edge.from_slot;
  const NodeRecordMemo* memo =
      ctx.node_records && ctx.node_records->node_slot == slot.slot_index ? ctx.node_records : nullptr;
  NodeSlotWhere filter(ctx.view, ctx.schema(), slot, *where.need, *where.where, memo, std::move(far.ids));
  const EdgePatternSlots slots{edge.from_slot, edge.to_slot, edge.edge_slot, edge.hidden_slot};
  // No bind can fail (the runs matched every row's bound endpoint, the far slot and the edge
  // slots are free in every row) and `total` is within the cap, so every row the WHERE keeps is
  // made: the kept (row, candidate) pairs are found first, in row order, and the rows made after
  // them into a list sized once (a row is a few hundred bytes; doubling moved each made so far).
  std::vector<std::pair<uint32_t, uint32_t>> made;
  const bool narrow = rows.size() <= std::numeric_limits<uint32_t>::max() &&
                      joinable.size() <= std::numeric_limits<uint32_t>::max();
  std::vector<BindingRow> out;
  std::vector<uint32_t> kept;
  size_t r = 0;
  for (const EdgeJoinRun& run : runs) {
    for (; r < run.rows_end; ++r) {
      for (size_t j = run.begin; j < run.end; ++j) {
        if (!filter.pass(element[j])) continue;
        if (narrow) {
          made.emplace_back(static_cast<uint32_t>(r), static_cast<uint32_t>(j));
        } else if (!append_edge_occurrence(cap, slots, rows[r], candidates[joinable[j]], out)) {
          continue;
        }
        filter.count_kept(element[j]);
        kept.push_back(element[j]);
        if (where.on_kept) where.on_kept();
      }
    }
  }
  if (narrow) {
    out.reserve(made.size());
    for (const auto& [row, j] : made) {
      [[maybe_unused]] const bool bound = append_edge_occurrence(cap, slots, rows[row], candidates[joinable[j]], out);
      assert(bound);
    }
  }
  if (where.bind_values) {
    for (size_t i = 0; i < out.size(); ++i) filter.bind(out[i], kept[i]);
  }
  where.rows_before = total;
  where.applied = true;
  return out;
}

// The join of run_edge's runs when an optional group's WHERE reads the edge slot this step binds,
// on its metadata alone: the rows the join would make are counted against the cap they meet
// before the WHERE, then the WHERE is asked of each row's edge as the step resolved it, in row
// order, before the row is made, and only the rows it keeps are made, each receiving the edge's
// value as the group's filter gives it. Nothing when an edge's label has no name: the rows are
// then made as without the WHERE, and the group's filter fails on that edge where it would. No
// bind can fail: the runs matched every bound endpoint, and the edge slots are free in every row.
std::optional<std::vector<BindingRow>> join_asking_edge_where(const GraphRowExecContext& ctx,
                                                              const BoundEdgePattern& edge,
                                                              const std::vector<EdgeCandidate>& candidates,
                                                              const std::vector<BindingRow>& rows,
                                                              const std::vector<uint64_t>& joinable,
                                                              const std::vector<EdgeJoinRun>& runs, uint64_t total,
                                                              GraphRowSlotWhere& where) {
  const uint64_t cap = ctx.options().max_intermediate_bindings;
  if (total > cap) throw rows_cap(cap);
  EdgeSlotWhere filter(ctx.view, ctx.schema(), *where.edge_slot, *where.where);
  for (const uint64_t at : joinable) {
    if (!filter.named(candidates[at].edge)) return std::nullopt;
  }
  const EdgePatternSlots slots{edge.from_slot, edge.to_slot, edge.edge_slot, edge.hidden_slot};
  // Each joinable candidate is asked once: a row of a run tries the run's candidates, and the
  // runs of rows that bind the same endpoints share them.
  std::vector<int8_t> verdict(joinable.size(), -1);
  std::vector<BindingRow> out;
  // Each row's position in `joinable`: the rows of one candidate take one value.
  std::vector<uint32_t> keys;
  size_t r = 0;
  for (const EdgeJoinRun& run : runs) {
    for (; r < run.rows_end; ++r) {
      for (size_t j = run.begin; j < run.end; ++j) {
        const EdgeCandidate& c = candidates[joinable[j]];
        if (verdict[j] < 0) verdict[j] = filter.pass(c.edge) ? 1 : 0;
        if (verdict[j] == 0) continue;
        [[maybe_unused]] const bool bound = append_edge_occurrence(cap, slots, rows[r], c, out);
        assert(bound);
        keys.push_back(static_cast<uint32_t>(j));
      }
    }
  }
  filter.bind(out, keys, joinable.size());
  where.rows_before = total;
  where.applied = true;
  return out;
}

// The verdicts of verify_endpoint_nodes on `ids` (ascending, distinct), one per id, judged from
// the selected values `memo` holds (read for every property the pattern's filter reads, the
// pattern listing no keys): the node's head as the candidate check reads it, and its filter
// through the program a WHERE over the node's properties runs (the filter's own walk where it
// does not compile). The ids the memo lacks (its read failed and the endpoints were checked on
// their metadata) are read as without it, so that a failure surfaces where it did.
std::vector<uint8_t> far_pattern_verdicts(const GraphRowExecContext& ctx, const NormalizedNodePattern& pattern,
                                          std::span<const uint64_t> ids, const NodeRecordMemo& memo) {
  const NormalizedNodeQuery query = node_query_from_pattern(pattern);
  const NodeCandidateCheck check = node_candidate_check(query);
  const std::optional<NodePropertyWhere> program =
      check.filter ? NodePropertyWhere::plan(*check.filter, memo.keys) : std::nullopt;
  NodeCandidateCheck head_check = check;
  if (program) head_check.filter = nullptr;
  const size_t width = memo.keys.size();
  // The heads and values are asked for a few ids ahead of their judgement, so that the misses
  // of neighbouring ids overlap.
  constexpr size_t kAhead = 8;
  const std::vector<uint32_t> positions = memo.locate(ids);
  std::vector<uint8_t> pass(ids.size(), 0);
  std::vector<uint64_t> missing;
  std::vector<size_t> missing_at;
  for (size_t e = 0; e < ids.size(); ++e) {
    if (e % kVerifyChunk == 0) check_interrupt_now();
    if (e + kAhead < ids.size() && positions[e + kAhead] != NodePositionMap::kNone) {
      const size_t ahead = positions[e + kAhead];
      prefetch_line(&memo.heads[ahead]);
      if (width != 0) prefetch_line(memo.values.data() + ahead * width);
    }
    const uint32_t at = positions[e];
    if (at == NodePositionMap::kNone) {
      missing.push_back(ids[e]);
      missing_at.push_back(e);
      continue;
    }
    const std::span<const std::optional<PropValue>> values(memo.values.data() + size_t{at} * width, width);
    pass[e] = selected_values_pass(ids[e], memo.heads[at], memo.keys, values, head_check, ctx.cutoffs) &&
              (!program || *program->judge(values));
  }
  if (!missing.empty()) {
    const absl::flat_hash_set<uint64_t> read = verify_endpoint_nodes(ctx, pattern, missing);
    for (size_t k = 0; k < missing.size(); ++k) pass[missing_at[k]] = read.contains(missing[k]) ? 1 : 0;
  }
  return pass;
}

// The node slots whose bound nodes, in every row of a run, were checked visible in the run's view
// under its cutoffs: the slots a node source drove and those an edge step bound or matched.
using VerifiedSlots = absl::InlinedVector<uint64_t, 8>;

bool slot_verified(const VerifiedSlots& verified, const BindingSlot& slot) {
  return std::find(verified.begin(), verified.end(), slot.slot_index) != verified.end();
}

void add_verified(VerifiedSlots& verified, const BindingSlot& slot) {
  if (!slot_verified(verified, slot)) verified.push_back(slot.slot_index);
}

// `collapse`: present only on the last edge step of a collapsing run.
// `slot_where`: present only on the last step of the pattern. `verified`: see VerifiedSlots.
std::vector<BindingRow> run_edge(const GraphRowExecContext& ctx, const BoundGraphPattern& pattern,
                                 uint64_t edge_index, EdgeSourceMode code, std::vector<BindingRow> rows,
                                 bool stop_early, const VerifiedSlots& verified, GraphRowCollapse* collapse = nullptr,
                                 GraphRowSlotWhere* slot_where = nullptr, GraphRowLeanJoin* lean = nullptr) {
  const BoundEdgePattern& edge = pattern.edges[edge_index];
  if (rows.empty()) {
    record_skipped(ctx, edge, code, "skipped_due_to_empty_frontier");
    return rows;
  }
  std::erase_if(rows, [&](const BindingRow& row) {
    check_node_slot(row, edge.from_slot);
    check_node_slot(row, edge.to_slot);
    return row.nodes[edge.from_slot.slot_index].state == SlotState::Null ||
           row.nodes[edge.to_slot.slot_index].state == SlotState::Null;
  });
  if (rows.empty()) {
    record_skipped(ctx, edge, code, "skipped_due_to_null_required_endpoint");
    return rows;
  }
  // Accepted sets are needed only for endpoints some row leaves unbound, and the end key of the
  // occurrence index only for rows that bind the to endpoint alone.
  bool from_unbound = false;
  bool to_unbound = false;
  bool to_only = false;
  bool from_bound_any = false;
  bool to_bound_any = false;
  for (const BindingRow& row : rows) {
    const bool from = endpoint_binding_of(row, edge.from_slot).bound;
    const bool to = endpoint_binding_of(row, edge.to_slot).bound;
    from_unbound = from_unbound || !from;
    to_unbound = to_unbound || !to;
    to_only = to_only || (to && !from);
    from_bound_any = from_bound_any || from;
    to_bound_any = to_bound_any || to;
  }
  const bool same_alias = edge.from_alias == edge.to_alias;
  if (collapse && !step_collapses(edge, *collapse)) collapse = nullptr;
  // Rows that would only be counted need not be made from resolved edges at all when the
  // adjacency lists can count them.
  if (collapse && !ctx.recorder && !ctx.resolved_edges && from_unbound != to_unbound) {
    const NormalizedNodePattern& far = node_of_alias(pattern, from_unbound ? edge.from_alias : edge.to_alias);
    if (std::optional<std::vector<BindingRow>> counted = count_collapsed_edge_step(ctx, edge, far, rows, *collapse)) {
      return std::move(*counted);
    }
  }
  // When every row binds both endpoints (a pattern closing a cycle), only an edge joining a pair
  // some row holds can bind: the others are dropped before their endpoints are read. A piece of
  // either direction keeps the unrestricted path, since its occurrence count (up to twice the
  // edges) is checked against max_frontier after resolution.
  absl::flat_hash_set<std::pair<uint64_t, uint64_t>> pairs;
  ExpandedEdgeKeep keep;
  if (!from_unbound && !to_unbound && edge.direction != Direction::Both) {
    pairs.reserve(rows.size());
    for (const BindingRow& row : rows) {
      const uint64_t from = row.nodes[edge.from_slot.slot_index].value.id;
      const uint64_t to = row.nodes[edge.to_slot.slot_index].value.id;
      // Stored orientation: an incoming piece's from endpoint is the edge's to.
      pairs.emplace(edge.direction == Direction::Outgoing ? std::pair(from, to) : std::pair(to, from));
    }
    keep = [&pairs](uint64_t from, uint64_t to) { return pairs.contains(std::pair(from, to)); };
  }
  // A step binding the node a later WHERE reads alone reads the records that WHERE needs while
  // it checks the endpoints, so that each such node is located once.
  NodeRecordMemo* memo =
      ctx.node_records && ((to_unbound && edge.to_slot.slot_index == ctx.node_records->node_slot) ||
                           (from_unbound && edge.from_slot.slot_index == ctx.node_records->node_slot))
          ? ctx.node_records
          : nullptr;
  // Likewise a far node whose pattern filter reads properties (and no key list): the expansion
  // reads the selected values of the filter's keys while it checks the endpoints, and the
  // pattern is judged from them, so that each far node is located once and no record is built.
  std::optional<NodeRecordMemo> far_memo;
  if (!memo && !same_alias && from_unbound != to_unbound) {
    const NormalizedNodePattern& far = node_of_alias(pattern, to_unbound ? edge.to_alias : edge.from_alias);
    if (far.query.keys.empty() && !std::holds_alternative<NormalizedNodeFilter::MatchAll>(far.query.filter.node())) {
      std::vector<std::string> keys = filter_property_keys(&far.query.filter);
      if (!keys.empty()) {
        NodeRecordMemo& m = far_memo.emplace();
        m.node_slot = (to_unbound ? edge.to_slot : edge.from_slot).slot_index;
        m.needs.props = PropertySelection::of_keys(keys);
        m.selected = true;
        m.keys = std::move(keys);
        // The pattern's label test and the prune cutoffs read the labels; its property test does not.
        m.labels = far.query.label_filter.kind != ResolvedLabelFilter::Kind::Unfiltered || ctx.cutoffs.has_value();
        memo = &m;
      }
    }
  }
  // A step from one end every row binds to a far end none binds, when its walk serves: the near
  // ends the step that bound them checked are not read again, and a far node whose pattern its
  // metadata decides is read once for its visibility and its pattern together (the walk then
  // gives only the edges to far ends the pattern accepts). A memo then reads the far ends alone.
  std::optional<NormalizedNodeQuery> far_query;  // what `walk_checks->far` borrows
  std::optional<WalkEndpointChecks> walk_checks;
  bool walk_far_to = false;
  if (!same_alias && !(edge.from_slot == edge.to_slot)) {
    walk_far_to = !from_unbound && !to_bound_any;
    if (walk_far_to || (!to_unbound && !from_bound_any)) {
      const NormalizedNodePattern& far = node_of_alias(pattern, walk_far_to ? edge.to_alias : edge.from_alias);
      const bool near_visible = slot_verified(verified, walk_far_to ? edge.from_slot : edge.to_slot);
      const bool far_on_metadata = !memo && !accepts_every_visible_node(far) && far.query.keys.empty() &&
                                   std::holds_alternative<NormalizedNodeFilter::MatchAll>(far.query.filter.node());
      if (near_visible || far_on_metadata) {
        WalkEndpointChecks& checks = walk_checks.emplace();
        checks.near_visible = near_visible;
        if (far_on_metadata) checks.far = node_candidate_check(far_query.emplace(node_query_from_pattern(far)));
      }
    }
  }
  // The page's WHERE, when the join below will ask it of every row before making it (see
  // join_asking_where) and the memo reads the far node's values for it: the walk judges each far
  // end once on those values, and the edges to the ends it refuses never become occurrences. The
  // join still counts the rows they would have made. Only where every row binds the near end and
  // the far pattern accepts every visible node, so that each such row joins every edge from it.
  std::optional<NodePropertyWhere> far_where;
  if (walk_checks && !walk_checks->far && memo && memo == ctx.node_records && memo->selected && slot_where &&
      !stop_early && !collapse && slot_where->need && slot_where->where && edge_slots_unbound(rows, edge)) {
    const BindingSlot far_slot = walk_far_to ? edge.to_slot : edge.from_slot;
    const NormalizedNodePattern& far = node_of_alias(pattern, walk_far_to ? edge.to_alias : edge.from_alias);
    if (far_slot.slot_index == slot_where->node_slot && memo->node_slot == far_slot.slot_index &&
        accepts_every_visible_node(far)) {
      far_where = NodePropertyWhere::plan(*slot_where->where, far_slot.slot_index, memo->keys);
      if (far_where) walk_checks->far_where = &*far_where;
    }
  }
  std::vector<EdgeCandidate> candidates = expand_edge_candidates(ctx, edge, code, rows, nullptr, keep ? &keep : nullptr,
                                                                 memo, walk_checks ? &*walk_checks : nullptr);
  // The list's room serves the next step's expansion once this step returns.
  const CandidatesGivenBack given_back(ctx.join_scratch, candidates);
  // Edges the far pattern refused in the walk were candidates the join below drops: the step
  // goes on as it would with them.
  // Likewise the edges the WHERE refused in the walk: the join counts the rows they would make.
  // (near end, edges) for each near end, ascending.
  std::vector<std::pair<uint64_t, uint64_t>> where_refused_near;
  if (walk_checks && walk_checks->applied && !walk_checks->where_refused_near.empty()) {
    std::vector<std::pair<uint64_t, uint64_t>>& runs = walk_checks->where_refused_near;
    std::sort(runs.begin(), runs.end());
    for (const auto& [near, count] : runs) {
      if (!where_refused_near.empty() && where_refused_near.back().first == near) {
        where_refused_near.back().second += count;
      } else {
        where_refused_near.emplace_back(near, count);
      }
    }
  }
  if (candidates.empty() && !(walk_checks && walk_checks->applied && walk_checks->far_refused > 0) &&
      where_refused_near.empty()) {
    return {};
  }
  // A group's WHERE asked here reads the edges from the candidates, never from the memo.
  const bool asks_edge_where = slot_where && slot_where->edge_slot && slot_where->where && !stop_early &&
                               !same_alias && !(edge.from_slot == edge.to_slot) && edge.edge_slot &&
                               *edge.edge_slot == *slot_where->edge_slot && edge_slots_unbound(rows, edge);
  if (ctx.resolved_edges && edge.edge_slot && !asks_edge_where) {
    for (const EdgeCandidate& c : candidates) ctx.resolved_edges->try_emplace(c.edge.edge_id, c.edge);
  }
  const NormalizedNodePattern& from_node = node_of_alias(pattern, edge.from_alias);
  const NormalizedNodePattern& to_node = node_of_alias(pattern, edge.to_alias);
  // The node slot of the far node judged below, when one is.
  std::optional<uint64_t> judged_slot;
  // The far node read through `far_memo` is judged once per distinct far end. When no row binds
  // it (every row binds the near end), the candidates it rejects are dropped here, so that every
  // join below takes each candidate left; otherwise its verdicts make its accepted set.
  bool far_judged = false;
  std::optional<absl::flat_hash_set<uint64_t>> far_accepted;
  if (walk_checks && walk_checks->applied && walk_checks->far) {
    // The walk gave only edges to far ends the far pattern accepts, and no row binds the far node.
    far_judged = true;
    judged_slot = (walk_far_to ? edge.to_slot : edge.from_slot).slot_index;
  } else if (far_memo && candidates.size() <= std::numeric_limits<uint32_t>::max()) {
    judged_slot = far_memo->node_slot;
    const bool far_to = to_unbound;
    const DistinctFarEnds far = distinct_far_ends(candidates.size(), [&](size_t i) {
      return far_to ? candidates[i].end : candidates[i].start;
    });
    const std::vector<uint8_t> pass =
        far_pattern_verdicts(ctx, far_to ? to_node : from_node, far.ids, *far_memo);
    if (far_to ? !to_bound_any : !from_bound_any) {
      size_t kept = 0;
      for (size_t i = 0; i < candidates.size(); ++i) {
        if (!pass[far.element[i]]) continue;
        if (kept != i) candidates[kept] = std::move(candidates[i]);
        ++kept;
      }
      candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(kept), candidates.end());
      far_judged = true;
    } else {
      absl::flat_hash_set<uint64_t>& set = far_accepted.emplace();
      set.reserve(far.ids.size());
      for (size_t e = 0; e < far.ids.size(); ++e) {
        if (pass[e]) set.insert(far.ids[e]);
      }
    }
  }
  const auto judged_far = [&](const NormalizedNodePattern& node) {
    return judged_slot && *judged_slot == node.slot.slot_index;
  };
  absl::flat_hash_set<uint64_t> accepted_from, accepted_to;
  auto accepted = [&](const NormalizedNodePattern& node, bool start) {
    if (far_accepted && judged_far(node)) return std::move(*far_accepted);
    std::vector<uint64_t> ids;
    ids.reserve(candidates.size());
    for (const EdgeCandidate& c : candidates) ids.push_back(start ? c.start : c.end);
    if (same_alias) {
      for (const EdgeCandidate& c : candidates) ids.push_back(start ? c.end : c.start);
    }
    return verify_endpoint_nodes(ctx, node, std::move(ids));
  };
  // A node pattern that accepts every visible node accepts every endpoint the expansion found
  // (its endpoint check applied the cutoffs), and so does a far node whose rejected candidates
  // are dropped: no set is built for it, and a null set accepts all.
  const auto accepts_every_candidate = [&](const NormalizedNodePattern& node) {
    return accepts_every_visible_node(node) || (far_judged && judged_far(node));
  };
  const absl::flat_hash_set<uint64_t>* from_set = &accepted_from;
  const absl::flat_hash_set<uint64_t>* to_set = &accepted_to;
  if (from_unbound || (same_alias && to_unbound)) {
    if (accepts_every_candidate(from_node)) {
      from_set = nullptr;
    } else {
      accepted_from = accepted(from_node, true);
    }
  }
  if (same_alias) {
    to_set = from_set ? &accepted_from : nullptr;
  } else if (to_unbound) {
    if (accepts_every_candidate(to_node)) {
      to_set = nullptr;
    } else {
      accepted_to = accepted(to_node, false);
    }
  }
  const auto accepts = [](const absl::flat_hash_set<uint64_t>* set, uint64_t id) { return !set || set->contains(id); };

  const OccurrenceEndpointIndex index = build_occurrence_endpoint_index(candidates, to_only);
  OccurrenceLookups lookups(index);
  const EdgePatternSlots slots{edge.from_slot, edge.to_slot, edge.edge_slot, edge.hidden_slot};
  const uint64_t cap = ctx.options().max_intermediate_bindings;
  std::vector<BindingRow> out;
  if (collapse) {
    const bool reads_from = collapse_reads(*collapse, edge.from_slot);
    const bool reads_to = collapse_reads(*collapse, edge.to_slot);
    std::vector<uint64_t>& weights = collapse->weights;
    std::vector<float>& read = collapse->weights_read;
    const bool read_weight = collapse->weight_slot.has_value();
    weights.clear();
    read.clear();
    uint64_t made = 0;
    for (const BindingRow& row : rows) {
      const EndpointBinding from = endpoint_binding_of(row, edge.from_slot);
      const EndpointBinding to = endpoint_binding_of(row, edge.to_slot);
      // The occurrence of the last row kept for this input row, while there is one.
      const EdgeCandidate* last = nullptr;
      const auto offer = [&](const EdgeCandidate& c) {
        if (last && (!reads_from || c.start == last->start) && (!reads_to || c.end == last->end) &&
            (from.bound ? c.start == from.node : accepts(from_set, c.start)) &&
            (to.bound ? c.end == to.node : accepts(to_set, c.end))) {
          ++weights.back();
        } else {
          const size_t before = out.size();
          join_edge_occurrence(cap, slots, from_set, to_set, from, to, row, c, out);
          if (out.size() == before) return;
          weights.push_back(1);
          last = &c;
        }
        if (++made > cap) throw rows_cap(cap);
        if (read_weight) read.push_back(c.edge.weight);
      };
      if (!from.bound && !to.bound) {
        for (const EdgeCandidate& c : candidates) offer(c);
      } else {
        for (const uint64_t at : lookups.of(from, to)) offer(candidates[at]);
      }
    }
    collapse->rows = made;
    collapse->applied = true;
    return out;
  }
  // Which candidates a row can join depends on its bound endpoints alone, and an earlier step
  // hands its rows over in the (start, end) order of its own candidates, so that rows binding
  // the same endpoints come in runs: the lookup and the accepted-set tests are made once per run,
  // and a row of the run tries only the candidates that passed them. The runs are found first,
  // so that the rows they make are counted before any is made and `out` is sized once: a row is
  // a few hundred bytes, and growing the list by doubling moved every row made so far.
  JoinBuffers buffers(ctx.join_scratch);
  std::vector<uint64_t>& joinable = buffers.joinable;
  std::vector<EdgeJoinRun>& runs = buffers.runs;
  // The candidates a row binding neither endpoint may join, found once for all such rows.
  std::optional<std::pair<size_t, size_t>> unanchored;
  uint64_t total = 0;
  EndpointBinding run_from;
  EndpointBinding run_to;
  bool in_run = false;
  // Per row of the current run, the rows the WHERE-refused edges from its near end would make.
  uint64_t run_refused = 0;
  for (size_t r = 0; r < rows.size(); ++r) {
    const BindingRow& row = rows[r];
    const EndpointBinding from = endpoint_binding_of(row, edge.from_slot);
    const EndpointBinding to = endpoint_binding_of(row, edge.to_slot);
    if (!from.bound && !to.bound) {
      in_run = false;
      if (!unanchored) {
        const size_t begin = joinable.size();
        for (uint64_t at = 0; at < candidates.size(); ++at) {
          const EdgeCandidate& c = candidates[at];
          if (accepts(from_set, c.start) && accepts(to_set, c.end)) joinable.push_back(at);
        }
        unanchored.emplace(begin, joinable.size());
      }
      runs.push_back({r + 1, unanchored->first, unanchored->second});
      total += unanchored->second - unanchored->first;
      continue;
    }
    if (!in_run || from.bound != run_from.bound || from.node != run_from.node || to.bound != run_to.bound ||
        to.node != run_to.node) {
      const size_t begin = joinable.size();
      for (const uint64_t at : lookups.of(from, to)) {
        const EdgeCandidate& c = candidates[at];
        if (from.bound ? c.start != from.node : !accepts(from_set, c.start)) continue;
        if (to.bound ? c.end != to.node : !accepts(to_set, c.end)) continue;
        joinable.push_back(at);
      }
      runs.push_back({r + 1, begin, joinable.size()});
      run_from = from;
      run_to = to;
      in_run = true;
      if (!where_refused_near.empty()) {
        // Every row binds the near end (see far_where), and each such edge starts or ends there.
        const uint64_t near = walk_far_to ? from.node : to.node;
        const auto at = std::lower_bound(where_refused_near.begin(), where_refused_near.end(), near,
                                         [](const std::pair<uint64_t, uint64_t>& p, uint64_t id) { return p.first < id; });
        run_refused = at != where_refused_near.end() && at->first == near ? at->second : 0;
      }
    } else {
      runs.back().rows_end = r + 1;
    }
    total += runs.back().end - runs.back().begin + run_refused;
  }
  if (slot_where && !stop_early && !same_alias && !(edge.from_slot == edge.to_slot) && slot_where->need &&
      slot_where->where) {
    // The far end is the WHERE's slot when no row binds it: every row made binds it afresh.
    const bool far_to = edge.to_slot.slot_index == slot_where->node_slot && !to_bound_any;
    const bool far_from = edge.from_slot.slot_index == slot_where->node_slot && !from_bound_any;
    if ((far_to || far_from) && edge_slots_unbound(rows, edge)) {
      return join_asking_where(ctx, edge, candidates, rows, joinable, runs, total, far_to, *slot_where);
    }
  }
  // The walk leaves edges out for the WHERE only where the join above asks it.
  assert(where_refused_near.empty());
  if (asks_edge_where) {
    if (std::optional<std::vector<BindingRow>> kept =
            join_asking_edge_where(ctx, edge, candidates, rows, joinable, runs, total, *slot_where)) {
      return std::move(*kept);
    }
    // The group's filter reads the edges from the memo, as it would without the WHERE asked here.
    if (ctx.resolved_edges) {
      for (const EdgeCandidate& c : candidates) ctx.resolved_edges->try_emplace(c.edge.edge_id, c.edge);
    }
  }
  if (lean && !stop_early && !same_alias && !(edge.from_slot == edge.to_slot) && edge_slots_unbound(rows, edge) &&
      rows.size() <= std::numeric_limits<uint32_t>::max() && candidates.size() <= std::numeric_limits<uint32_t>::max()) {
    // No bind can fail (the runs matched every bound endpoint, and the edge slots are free), so
    // every row counted is made: the cap fails exactly where making them would.
    if (total > cap) throw rows_cap(cap);
    // `total` counts each row's run, as the loop below visits them: the lists are sized once and
    // written by position, four stores a row rather than four appends that each check for room.
    lean->parent_of.resize(total);
    lean->occurrence_of.resize(total);
    lean->start_of.resize(total);
    lean->end_of.resize(total);
    uint32_t* const parent_of = lean->parent_of.data();
    uint32_t* const occurrence_of = lean->occurrence_of.data();
    uint64_t* const start_of = lean->start_of.data();
    uint64_t* const end_of = lean->end_of.data();
    size_t at = 0;
    size_t r = 0;
    for (const EdgeJoinRun& run : runs) {
      for (; r < run.rows_end; ++r) {
        for (size_t j = run.begin; j < run.end; ++j, ++at) {
          const EdgeCandidate& c = candidates[joinable[j]];
          parent_of[at] = static_cast<uint32_t>(r);
          occurrence_of[at] = static_cast<uint32_t>(joinable[j]);
          start_of[at] = c.start;
          end_of[at] = c.end;
        }
      }
    }
    assert(at == total);
    lean->slots = slots;
    lean->parents = std::move(rows);
    // The list the last lean join kept is done with: its room goes back in this one's place.
    std::swap(lean->occurrences, candidates);
    lean->applied = true;
    return {};
  }
  // Rows binding distinct endpoints (the usual expansion) join each candidate at most once; the
  // count is exact but for binds that fail, and `out` never holds more than the cap allows.
  if (!stop_early) out.reserve(std::min<uint64_t>(total, cap == std::numeric_limits<uint64_t>::max() ? cap : cap + 1));
  // Every candidate of a run passed the row's endpoint tests above: what is left is the bind.
  size_t r = 0;
  for (const EdgeJoinRun& run : runs) {
    for (; r < run.rows_end; ++r) {
      const BindingRow& row = rows[r];
      for (size_t j = run.begin; j < run.end; ++j) {
        if (append_edge_occurrence(cap, slots, row, candidates[joinable[j]], out) && stop_early) return out;
      }
    }
  }
  return out;
}

// The driver node of a segment of one edge step whose rows the caller takes as the driver's ids
// (see GraphRowCollapse::id_slots), when the step would count every driver row: the driver
// anchors the segment in a slot the caller takes, and the step joins it to another node slot.
const NormalizedNodePattern* counted_id_driver(const GraphRowExecContext& ctx, const BoundGraphPattern& pattern,
                                               const GraphRowRequiredSegment& segment,
                                               const GraphRowCollapse* collapse) {
  if (!collapse || collapse->id_slots.empty() || ctx.recorder || ctx.resolved_edges ||
      segment.physical_edge_order.size() != 1 || segment.initial_driver.kind != GraphRowInitialDriver::Kind::NodeAnchor ||
      segment.initial_driver.index >= pattern.nodes.size() || segment.physical_edge_order.front() >= pattern.edges.size()) {
    return nullptr;
  }
  const NormalizedNodePattern& node = pattern.nodes[segment.initial_driver.index];
  const BoundEdgePattern& edge = pattern.edges[segment.physical_edge_order.front()];
  const uint64_t node_slots = ctx.schema().counts().node;
  const auto in_row = [&](const BindingSlot& s) { return s.kind == BindingSlotKind::Node && s.slot_index < node_slots; };
  if (std::find(collapse->id_slots.begin(), collapse->id_slots.end(), node.slot) == collapse->id_slots.end() ||
      !in_row(edge.from_slot) || !in_row(edge.to_slot) || !(edge.from_slot == node.slot || edge.to_slot == node.slot) ||
      !step_collapses(edge, *collapse)) {
    return nullptr;
  }
  return &node;
}

// `input_verified`: the nodes `current` binds were checked visible (see execute_graph_row_plan).
std::vector<BindingRow> run_segment(const GraphRowExecContext& ctx, const BoundGraphPattern& pattern,
                                    const GraphRowSegmentPlan& plan, uint64_t number,
                                    std::optional<std::vector<BindingRow>> current, bool step_first_only,
                                    VerifiedSlots& verified, bool input_verified,
                                    GraphRowCollapse* collapse = nullptr, GraphRowSlotWhere* slot_where = nullptr,
                                    GraphRowLeanJoin* lean = nullptr) {
  const auto it = std::find_if(plan.required_segments.begin(), plan.required_segments.end(),
                               [&](const GraphRowRequiredSegment& s) { return s.segment == number; });
  if (it == plan.required_segments.end()) {
    throw EngineError::invalid_operation(
        fmt::format("graph row physical plan is missing required segment {}", number));
  }
  std::vector<BindingRow> rows;
  if (const NormalizedNodePattern* driver =
          current || step_first_only ? nullptr : counted_id_driver(ctx, pattern, *it, collapse)) {
    // The driver's rows would bind the driver alone and the one step would count them: the
    // step counts the driver's ids, and the rows are made only where it leaves the rows to the
    // general road.
    const std::vector<uint64_t> ids = run_node_source_driver(ctx, ctx.options().max_intermediate_bindings, *driver, false);
    const BoundEdgePattern& edge = pattern.edges[it->physical_edge_order.front()];
    const bool from_bound = edge.from_slot == driver->slot;
    const NormalizedNodePattern& far = node_of_alias(pattern, from_bound ? edge.to_alias : edge.from_alias);
    if (count_collapsed_node_edges(ctx, edge, far, from_bound, ids, *collapse)) {
      if (collapse->applied) collapse->node_slot = driver->slot;
      return rows;
    }
    rows = driver_rows(ctx, *driver, ids, false);
    add_verified(verified, driver->slot);
  } else {
    // The driver's slot holds what its node source read, or what the rows brought with them.
    const bool driver_verified = !current || input_verified;
    rows = current ? run_node_index_driver(ctx, ctx.options().max_intermediate_bindings, pattern, it->initial_driver,
                                           std::move(*current))
                   : start_driver_rows(ctx, pattern, it->initial_driver, false);
    if (driver_verified && it->initial_driver.kind == GraphRowInitialDriver::Kind::NodeAnchor) {
      add_verified(verified, node_at(pattern, it->initial_driver.index).slot);
    }
  }
  for (size_t i = 0; i < it->physical_edge_order.size(); ++i) {
    const uint64_t e = it->physical_edge_order[i];
    const EdgeSourceMode code =
        e < plan.edge_source_codes.size() ? plan.edge_source_codes[e] : EdgeSourceMode::Undecided;
    const bool stop_early = step_first_only && i + 1 == it->physical_edge_order.size();
    const bool last = i + 1 == it->physical_edge_order.size();
    rows = run_edge(ctx, pattern, e, code, std::move(rows), stop_early, verified, last ? collapse : nullptr,
                    last && !collapse ? slot_where : nullptr, last && !collapse ? lean : nullptr);
    // Every row made binds both endpoints to nodes the step found visible.
    add_verified(verified, pattern.edges[e].from_slot);
    add_verified(verified, pattern.edges[e].to_slot);
  }
  return rows;
}

std::vector<BindingRow> compose_fixed_path(const GraphRowExecContext& ctx, const BoundFixedPath& path,
                                           std::vector<BindingRow> rows, bool step_first_only) {
  for (BindingRow& row : rows) {
    std::vector<uint64_t> node_ids, edge_ids;
    node_ids.reserve(path.node_slots.size());
    edge_ids.reserve(path.edge_slots.size());
    for (const BindingSlot& slot : path.node_slots) {
      check_node_slot(row, slot);
      const RowNodeSlot& s = row.nodes[slot.slot_index];
      if (s.state != SlotState::Bound) {
        throw EngineError::invalid_operation(
            fmt::format("graph row fixed path '{}' cannot compose from an unbound node slot", path.alias));
      }
      node_ids.push_back(s.value.id);
    }
    for (const FixedPathEdgeSlot& entry : path.edge_slots) {
      const BindingSlot& slot = entry.slot;
      const bool hidden = entry.kind == FixedPathEdgeSlot::Kind::Hidden;
      const BindingSlotKind expected = hidden ? BindingSlotKind::HiddenOccurrence : BindingSlotKind::Edge;
      if (slot.kind != expected) {
        throw EngineError::invalid_operation(fmt::format("graph row binding slot has kind {}, expected {}",
                                                         binding_slot_kind_name(slot.kind),
                                                         binding_slot_kind_name(expected)));
      }
      const size_t count = hidden ? row.hidden.size() : row.edges.size();
      if (slot.slot_index >= count) {
        throw EngineError::invalid_operation(fmt::format("graph row {} slot {} is out of bounds",
                                                         hidden ? "hidden" : "edge", slot.slot_index));
      }
      const auto unbound = [&] {
        return EngineError::invalid_operation(
            fmt::format("graph row fixed path '{}' cannot compose from an unbound edge slot", path.alias));
      };
      if (hidden) {
        const RowHiddenSlot& s = row.hidden[slot.slot_index];
        if (s.state != SlotState::Bound || s.value.kind == OccurrenceValue::Kind::Null) throw unbound();
        if (s.value.kind == OccurrenceValue::Kind::Path) {
          throw EngineError::invalid_operation(fmt::format(
              "graph row hidden slot {} contains a path occurrence, not an edge occurrence", slot.slot_index));
        }
        edge_ids.push_back(s.value.edge_id);
      } else {
        const RowEdgeSlot& s = row.edges[slot.slot_index];
        if (s.state != SlotState::Bound) throw unbound();
        edge_ids.push_back(s.value.id);
      }
    }
    bind_path_slot(row.paths, path.path_slot.slot_index, path.path_slot.kind,
                   validate_path_ids(std::move(node_ids), std::move(edge_ids)));
  }
  if (ctx.recorder) {
    explain_text_push(*ctx.recorder, "FixedPathComposeRuntime",
                      fmt::format("path={}; rows={}; edges_per_path={}; no_new_index_scans=true; "
                                  "hydration_deferred=true",
                                  path.alias, rows.size(), path.edge_slots.size()));
  }
  if (step_first_only && rows.size() > 1) rows.resize(1);
  return rows;
}

}  // namespace

BindingRow lean_join_row(const GraphRowLeanJoin& lean, size_t i) {
  BindingRow row = lean.parents[lean.parent_of[i]];
  bind_edge_occurrence(lean.slots, lean.occurrences[lean.occurrence_of[i]], row);
  return row;
}

void append_lean_join_row(const GraphRowLeanJoin& lean, size_t i, std::vector<BindingRow>& out) {
  BindingRow& row = out.emplace_back(lean.parents[lean.parent_of[i]]);
  bind_edge_occurrence(lean.slots, lean.occurrences[lean.occurrence_of[i]], row);
}

bool accepts_every_visible_node(const NormalizedNodePattern& p) {
  return p.query.ids.empty() && p.query.keys.empty() &&
         p.query.label_filter.kind == ResolvedLabelFilter::Kind::Unfiltered &&
         std::holds_alternative<NormalizedNodeFilter::MatchAll>(p.query.filter.node());
}

std::vector<uint64_t> run_node_source_driver(const GraphRowExecContext& ctx, uint64_t cap,
                                             const NormalizedNodePattern& pattern, bool first_only,
                                             std::optional<uint64_t> after) {
  NormalizedNodeQuery query = node_query_from_pattern(pattern);
  query.after = after;
  query.limit = first_only ? 1 : (cap == std::numeric_limits<uint64_t>::max() ? cap : cap + 1);
  const NodeQueryPlan plan = plan_node_query(ctx.view, query);
  NodeQueryPage page = execute_node_query(ctx.view, query, plan, false, ctx.cutoffs);
  ctx.reports.insert(ctx.reports.end(), page.index_state_reports.begin(), page.index_state_reports.end());
  if (!first_only && (page.ids.size() > cap || page.has_more)) throw rows_cap(cap);
  return std::move(page.ids);
}

absl::flat_hash_set<uint64_t> verify_endpoint_nodes(const GraphRowExecContext& ctx,
                                                    const NormalizedNodePattern& pattern,
                                                    std::vector<uint64_t> ids) {
  // An expansion's endpoints come in edge order, all over the id range: a few radix passes
  // instead of some twenty rounds of comparisons per id.
  radix_sort(ids, [](uint64_t id) { return std::array<uint64_t, 1>{id}; });
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const NormalizedNodeQuery query = node_query_from_pattern(pattern);
  absl::flat_hash_set<uint64_t> accepted;
  accepted.reserve(ids.size());
  for (size_t start = 0; start < ids.size(); start += kVerifyChunk) {
    const std::span<const uint64_t> batch =
        std::span<const uint64_t>(ids).subspan(start, std::min(kVerifyChunk, ids.size() - start));
    const NodeQueryPage page = verify_node_candidate_ids(ctx.view, batch, query, false, ctx.cutoffs);
    accepted.insert(page.ids.begin(), page.ids.end());
  }
  return accepted;
}

std::vector<BindingRow> execute_graph_row_plan(const GraphRowExecContext& ctx, const BoundGraphPattern& pattern,
                                               const GraphRowSegmentPlan& plan,
                                               std::optional<std::vector<BindingRow>> input, bool first_only,
                                               bool input_verified) {
  const uint64_t cap = ctx.options().max_intermediate_bindings;
  GraphRowCollapse* const collapse = ctx.collapse;
  if (collapse) {
    collapse->applied = false;
    collapse->node_slot.reset();
  }
  GraphRowSlotWhere* const slot_where = ctx.slot_where;
  if (slot_where) slot_where->applied = false;
  GraphRowLeanJoin* const lean = ctx.lean_join;
  if (lean) lean->applied = false;
  GraphRowPathSelection* const selection = ctx.path_selection;
  if (selection) selection->omitted = 0;
  auto check_rows = [&](const std::vector<BindingRow>& rows) {
    const uint64_t n = collapse && collapse->applied       ? collapse->rows
                       : slot_where && slot_where->applied ? slot_where->rows_before
                       : lean && lean->applied             ? lean->size()
                                                           : rows.size() + (selection ? selection->omitted : 0);
    ctx.stats.intermediate_bindings_peak = std::max<uint64_t>(ctx.stats.intermediate_bindings_peak, n);
    if (n > cap) throw rows_cap(cap);
  };
  if (pattern.steps.empty()) {
    GraphRowInitialDriver driver = plan.initial_driver;
    if (driver.kind == GraphRowInitialDriver::Kind::EmptyBindingRow && !pattern.nodes.empty()) {
      driver = GraphRowInitialDriver::node(pattern.nodes[0].alias, 0);
    }
    std::vector<BindingRow> rows = input ? run_node_index_driver(ctx, cap, pattern, driver, std::move(*input))
                                         : start_driver_rows(ctx, pattern, driver, first_only);
    check_rows(rows);
    return rows;
  }
  std::optional<std::vector<BindingRow>> current = std::move(input);
  VerifiedSlots verified;
  for (size_t i = 0; i < pattern.steps.size(); ++i) {
    const bool step_first_only = first_only && i + 1 == pattern.steps.size();
    const BindingStep& step = pattern.steps[i];
    std::vector<BindingRow> rows;
    if (const auto* segment = std::get_if<BindingStep::Segment>(&step.step)) {
      // Only the last step may collapse: every earlier one feeds rows to the steps after it.
      const bool last = i + 1 == pattern.steps.size();
      rows = run_segment(ctx, pattern, plan, segment->segment, std::move(current), step_first_only, verified,
                         input_verified && i == 0, last && !first_only ? collapse : nullptr,
                         last && !first_only ? slot_where : nullptr, last && !first_only ? lean : nullptr);
    } else {
      std::vector<BindingRow> in;
      if (current) {
        in = std::move(*current);
      } else {
        in.push_back(row_template(ctx));
      }
      if (const auto* path = std::get_if<BoundFixedPath>(&step.step)) {
        rows = compose_fixed_path(ctx, *path, std::move(in), step_first_only);
      } else if (const auto* group = std::get_if<BoundOptionalGroup>(&step.step)) {
        rows = run_optional_apply(ctx, *group, std::move(in), verified);
      } else {
        const bool last = i + 1 == pattern.steps.size();
        rows = run_variable_length_paths(ctx, pattern, std::get<BoundVariableLengthPattern>(step.step),
                                         std::move(in), step_first_only, last && !first_only ? selection : nullptr);
      }
    }
    check_rows(rows);
    current = std::move(rows);
  }
  return std::move(*current);
}

}  // namespace quarvelle
