#include "graph_row_exec/optional_apply_step.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "graph_row_exec/edge_expansion.h"
#include "graph_row_exec/edge_occurrence.h"
#include "graph_row_exec/fixed_path_executor.h"
#include "graph_row_exec/hydration.h"
#include "graph_row_exec/optional_apply.h"
#include "graph_row_plan/prepare.h"
#include "graph_row_plan/segment_plan.h"

namespace quarvelle {

namespace {

bool slot_verified(std::span<const uint64_t> verified, BindingSlot slot) {
  return slot.kind == BindingSlotKind::Node && std::find(verified.begin(), verified.end(), slot.slot_index) != verified.end();
}

// Whether the inner plan's first segment is driven from a node slot whose nodes the left rows
// hold checked visible: its steps then take them as visible, as the outer run's steps would.
bool driver_slot_verified(const BoundGraphPattern& pattern, const GraphRowSegmentPlan& plan,
                          std::span<const uint64_t> verified) {
  if (pattern.steps.empty()) return false;
  const auto* first = std::get_if<BindingStep::Segment>(&pattern.steps.front().step);
  if (!first) return false;
  const auto segment = std::find_if(plan.required_segments.begin(), plan.required_segments.end(),
                                    [&](const GraphRowRequiredSegment& s) { return s.segment == first->segment; });
  return segment != plan.required_segments.end() &&
         segment->initial_driver.kind == GraphRowInitialDriver::Kind::NodeAnchor &&
         segment->initial_driver.index < pattern.nodes.size() &&
         slot_verified(verified, pattern.nodes[segment->initial_driver.index].slot);
}

// The group's rows after its WHERE, for a group that is one directed edge piece from the node
// every representative binds to a far node none binds and whose pattern accepts every visible
// node, with a WHERE over the piece's edge metadata alone that the edge step would ask (see
// join_asking_edge_where): the same expansion finds the same candidates, each is judged once,
// and only the rows of the edges kept are made, as that step makes them. The rows the join would
// have made before the WHERE are counted against max_intermediate_bindings and into the peak as
// the executor counts the step's rows. Nothing, before anything is read, for any other shape.
// The near ends are not read again when `verified` holds their slot. `dependencies` are the
// slots the representatives were told apart by.
std::optional<std::vector<BindingRow>> run_edge_hits(const GraphRowExecContext& ctx, const BoundGraphPattern& pattern,
                                                     const GraphRowSlotWhere& where,
                                                     std::span<const BindingRow* const> representatives,
                                                     std::span<const uint64_t> verified,
                                                     std::span<const BindingSlot> dependencies) {
  if (ctx.recorder || ctx.collapse || ctx.lean_join || ctx.path_selection || !where.edge_slot || !where.where ||
      pattern.steps.size() != 1 || pattern.edges.size() != 1 ||
      !std::holds_alternative<BindingStep::Segment>(pattern.steps.front().step)) {
    return std::nullopt;
  }
  const BoundEdgePattern& edge = pattern.edges.front();
  if (edge.direction == Direction::Both || !edge.explicit_edge_ids.empty() || !edge.edge_slot ||
      !(*edge.edge_slot == *where.edge_slot) || edge.from_alias == edge.to_alias || edge.from_slot == edge.to_slot ||
      edge.from_slot.kind != BindingSlotKind::Node || edge.to_slot.kind != BindingSlotKind::Node || !edge.label_ids ||
      edge.label_ids->empty()) {
    return std::nullopt;
  }
  // Which end the representatives bind: all of them the same one, none the other.
  const auto state = [](const BindingRow& row, const BindingSlot& slot) {
    return slot.slot_index < row.nodes.size() ? std::optional(row.nodes[slot.slot_index].state) : std::nullopt;
  };
  const BindingRow& first = *representatives.front();
  const bool near_from = state(first, edge.from_slot) == SlotState::Bound;
  const BindingSlot near = near_from ? edge.from_slot : edge.to_slot;
  const BindingSlot far = near_from ? edge.to_slot : edge.from_slot;
  for (const BindingRow* row : representatives) {
    if (state(*row, near) != SlotState::Bound || state(*row, far) != SlotState::Unbound) return std::nullopt;
    if (edge.edge_slot->slot_index >= row->edges.size() ||
        row->edges[edge.edge_slot->slot_index].state != SlotState::Unbound) {
      return std::nullopt;
    }
    if (edge.hidden_slot && (edge.hidden_slot->slot_index >= row->hidden.size() ||
                             row->hidden[edge.hidden_slot->slot_index].state != SlotState::Unbound)) {
      return std::nullopt;
    }
  }
  const auto far_index = pattern.node_index.find(near_from ? edge.to_alias : edge.from_alias);
  if (far_index == pattern.node_index.end() || far_index->second >= pattern.nodes.size() ||
      !accepts_every_visible_node(pattern.nodes[far_index->second])) {
    return std::nullopt;
  }
  // A page WHERE's record memo of the far node is filled by the step itself.
  if (ctx.node_records && ctx.node_records->node_slot == far.slot_index) return std::nullopt;
  EdgeSlotWhere filter(ctx.view, ctx.schema(), *where.edge_slot, *where.where);
  // Every candidate carries one of the piece's labels: with all of them named, the step asks the
  // WHERE of every candidate rather than leaving the rows to the group's filter.
  for (const uint32_t label : *edge.label_ids) {
    if (!filter.named(ExpandedEdge{.label = label})) return std::nullopt;
  }
  const GraphRowPlanSettings settings = plan_settings_of(ctx.query);
  const GraphRowSegmentPlan plan =
      plan_required_segments(ctx.view, settings, planner_pattern_of(ctx.view, settings, pattern));
  const uint64_t number = std::get<BindingStep::Segment>(pattern.steps.front().step).segment;
  const auto segment = std::find_if(plan.required_segments.begin(), plan.required_segments.end(),
                                    [&](const GraphRowRequiredSegment& s) { return s.segment == number; });
  // The segment's driver passes the representatives as they are: it is not a node, or it is the
  // node they all bind.
  if (segment == plan.required_segments.end() || segment->physical_edge_order.size() != 1 ||
      segment->physical_edge_order.front() != 0 ||
      (segment->initial_driver.kind == GraphRowInitialDriver::Kind::NodeAnchor &&
       (segment->initial_driver.index >= pattern.nodes.size() ||
        !(pattern.nodes[segment->initial_driver.index].slot == near)))) {
    return std::nullopt;
  }
  const EdgeSourceMode code =
      plan.edge_source_codes.empty() ? EdgeSourceMode::Undecided : plan.edge_source_codes.front();

  EdgeFrontier frontier;
  frontier.any_bound = true;
  // Whether the near node is the stored from end of its edges (walked outgoing) or their to end.
  const bool near_is_from = near_from == (edge.direction == Direction::Outgoing);
  std::vector<uint64_t>& ends = near_is_from ? frontier.outgoing : frontier.incoming;
  ends.reserve(representatives.size());
  for (const BindingRow* row : representatives) ends.push_back(row->nodes[near.slot_index].value.id);
  std::vector<ExpandedEdge> walked;
  frontier.walked = &walked;
  // The far pattern accepts every visible node: a walk judges the far ends on visibility alone.
  std::optional<WalkEndpointChecks> checks;
  if (slot_verified(verified, near)) checks.emplace().near_visible = true;
  std::vector<EdgeCandidate> candidates = expand_edge_candidates(ctx, edge, code, std::move(frontier), nullptr,
                                                                 nullptr, nullptr, checks ? &*checks : nullptr);
  std::vector<BindingRow> kept;
  const uint64_t cap = ctx.options().max_intermediate_bindings;
  const auto id_of = [&](const BindingRow* row) { return row->nodes[near.slot_index].value.id; };
  // The edges the walk gave need no occurrence each: they are counted by near node, and only
  // those the WHERE keeps become occurrences. The WHERE is asked of each edge once in walk
  // order; one it fails on is asked again in the join's order below (from the occurrences of
  // them all), so that the failure is the one the join's first such edge gives.
  uint64_t total = 0;
  bool judged = false;
  const bool from_walk = !walked.empty();
  if (from_walk) {
    if (dependencies.size() == 1 && dependencies.front() == near) {
      // Representatives told apart by their near node alone bind distinct ones: each walked edge
      // is the edge of one representative.
      total = walked.size();
    } else {
      absl::flat_hash_map<uint64_t, uint64_t> per_near;
      per_near.reserve(representatives.size());
      for (size_t i = 0; i < walked.size();) {
        // A walk gives each frontier node's edges together.
        const uint64_t id = near_is_from ? walked[i].from : walked[i].to;
        size_t end = i + 1;
        while (end < walked.size() && (near_is_from ? walked[end].from : walked[end].to) == id) ++end;
        per_near[id] += end - i;
        i = end;
      }
      for (const BindingRow* row : representatives) {
        const auto it = per_near.find(id_of(row));
        if (it != per_near.end()) total += it->second;
      }
    }
    if (total > cap) throw graph_row_cap_error("max_intermediate_bindings", cap);
    candidates.clear();
    try {
      for (const ExpandedEdge& e : walked) {
        if (filter.pass(e)) append_edge_occurrences(e, edge.direction, candidates);
      }
      judged = true;
    } catch (const EngineError&) {
      candidates.clear();
      for (const ExpandedEdge& e : walked) append_edge_occurrences(e, edge.direction, candidates);
    }
    sort_edge_occurrences(candidates);
    if (ctx.walk_scratch) ctx.walk_scratch->edges.give(std::move(walked));
  }
  if (candidates.empty()) {
    ctx.stats.intermediate_bindings_peak = std::max<uint64_t>(ctx.stats.intermediate_bindings_peak, total);
    return kept;
  }
  // Each near node's occurrences, in occurrence order: the list ascends by start, so a near
  // start's are one range of it; a near end's are one range of the positions ordered by end
  // (stably, so that each range keeps occurrence order).
  std::vector<uint32_t> by_near(candidates.size());
  for (size_t i = 0; i < by_near.size(); ++i) by_near[i] = static_cast<uint32_t>(i);
  const auto near_of = [&](uint32_t at) { return near_from ? candidates[at].start : candidates[at].end; };
  if (!near_from) {
    std::stable_sort(by_near.begin(), by_near.end(), [&](uint32_t a, uint32_t b) { return near_of(a) < near_of(b); });
  }
  // The ranges are found in one pass and looked up by near node: most representatives have no
  // candidate, and the rest one short range each.
  absl::flat_hash_map<uint64_t, std::pair<uint32_t, uint32_t>> range_by_near;
  for (size_t i = 0; i < by_near.size();) {
    const uint64_t id = near_of(by_near[i]);
    size_t end = i + 1;
    while (end < by_near.size() && near_of(by_near[end]) == id) ++end;
    range_by_near.emplace(id, std::pair(static_cast<uint32_t>(i), static_cast<uint32_t>(end)));
    i = end;
  }
  const auto range_of = [&](const BindingRow* row) {
    const auto it = range_by_near.find(id_of(row));
    if (it == range_by_near.end()) return std::span<const uint32_t>();
    return std::span<const uint32_t>(by_near.data() + it->second.first, it->second.second - it->second.first);
  };
  if (!from_walk) {
    for (const BindingRow* row : representatives) total += range_of(row).size();
    if (total > cap) throw graph_row_cap_error("max_intermediate_bindings", cap);
  }
  const EdgePatternSlots slots{edge.from_slot, edge.to_slot, edge.edge_slot, edge.hidden_slot};
  // The verdicts first, in the join's order, then the rows: the list of kept rows is sized once
  // (a row is a few hundred bytes, and doubling would move every row made so far), and each row
  // carries its candidate's position, by which its edge's value is made once for all its rows.
  std::vector<int8_t> verdict(candidates.size(), judged ? 1 : -1);
  std::vector<std::span<const uint32_t>> ranges;
  ranges.reserve(representatives.size());
  size_t kept_rows = 0;
  for (const BindingRow* row : representatives) {
    const std::span<const uint32_t> range = ranges.emplace_back(range_of(row));
    for (const uint32_t at : range) {
      if (verdict[at] < 0) verdict[at] = filter.pass(candidates[at].edge) ? 1 : 0;
      kept_rows += static_cast<size_t>(verdict[at]);
    }
  }
  kept.reserve(kept_rows);
  std::vector<uint32_t> keys;
  keys.reserve(kept_rows);
  for (size_t r = 0; r < representatives.size(); ++r) {
    for (const uint32_t at : ranges[r]) {
      if (verdict[at] == 0) continue;
      [[maybe_unused]] const bool bound = append_edge_occurrence(cap, slots, *representatives[r], candidates[at], kept);
      assert(bound);
      keys.push_back(at);
    }
  }
  filter.bind(kept, keys, candidates.size());
  ctx.stats.intermediate_bindings_peak = std::max<uint64_t>(ctx.stats.intermediate_bindings_peak, total);
  if (ctx.join_scratch) ctx.join_scratch->candidates.give(std::move(candidates));
  return kept;
}

}  // namespace

std::vector<BindingRow> run_optional_apply_step(const GraphRowExecContext& ctx, const BoundOptionalGroup& group,
                                                std::vector<BindingRow> left_rows,
                                                std::span<const uint64_t> verified_node_slots) {
  // The group's WHERE reads the rows its inner run just produced: the edges that run resolved
  // are kept, so that the WHERE's metadata needs are met without reading them again.
  ResolvedEdgeMemo resolved;
  GraphRowExecContext inner = ctx;
  inner.resolved_edges = &resolved;
  // The page's WHERE reads the rows of the whole pattern, never the group's own. A group's WHERE
  // over its own edge's metadata is asked by the step binding the edge, before the rows the
  // filter would drop are made: it counts them and raises the same failures as the filter.
  GraphRowSlotWhere edge_where;
  const std::optional<EdgeMetadataWhere> metadata_where =
      group.where_ ? edge_metadata_where(ctx.schema(), group.where_->needs, group.where_->expr) : std::nullopt;
  if (metadata_where) {
    edge_where.edge_slot = metadata_where->slot;
    edge_where.where = &group.where_->expr;
    // Without the memo (the filter then reads the edges from the view where the step leaves the
    // WHERE to it), a step may take its edges from a walk of the frontier's adjacency, which
    // carries no update time: only a WHERE that cannot read it goes without. A collapsing run
    // keeps the memo, whose presence keeps its steps from counting rows in place of making them.
    if (!metadata_where->reads_update_time && !ctx.collapse) inner.resolved_edges = nullptr;
  }
  inner.slot_where = edge_where.edge_slot ? &edge_where : nullptr;
  // Every row of the group meets its left row: none can be left to the page's selection.
  inner.path_selection = nullptr;
  // The group's rows are its own, joined to their left rows afterwards: a caller counting the
  // whole pattern's rows must not be handed the group's last step as the step to count.
  inner.collapse = nullptr;
  const OptionalApplyCall call{
      ctx.schema(), ctx.options().max_intermediate_bindings,
      // The group is planned only when it runs: a step without left rows reads nothing.
      [&](std::vector<BindingRow> initial) {
        resolved.clear();
        const GraphRowPlanSettings settings = plan_settings_of(ctx.query);
        const GraphRowSegmentPlan plan =
            plan_required_segments(ctx.view, settings, planner_pattern_of(ctx.view, settings, *group.inner));
        return execute_graph_row_plan(inner, *group.inner, plan, std::move(initial), false,
                                      driver_slot_verified(*group.inner, plan, verified_node_slots));
      },
      [&](std::vector<BindingRow>& rows, const ProjectionNeedSet& needs) {
        hydrate_binding_rows(ctx.view, rows, ctx.schema(), needs, &resolved);
      },
      ctx.recorder,
      [&](std::vector<BindingRow>& rows, const BoundGraphRowExpr& where,
          const ProjectionNeedSet& needs) -> std::optional<std::vector<BindingRow>> {
        if (edge_where.applied) return std::move(rows);
        return filter_rows_reading_one_slot(ctx.view, rows, ctx.schema(), needs, where, &resolved, [] {});
      },
      [&](std::span<const BindingRow* const> representatives) {
        return run_edge_hits(inner, *group.inner, edge_where, representatives, verified_node_slots,
                             group.dependency_slots);
      }};
  return run_optional_group_step(call, group, std::move(left_rows));
}

}  // namespace quarvelle
