/*
 * Turns a lowered graph-row query into its explain. The cursor is checked first, then the query is
 * normalised against the view, its pieces are described, and the top-level pattern is planned.
 * Small converters copy the query and bound patterns into the plainer values that the planner and
 * explain code read. A single builder is passed through all the describing steps and gathers their
 * text, aliases and warnings, so the order of the calls sets the order of the text.
 */
#include "graph_row_plan/prepare.h"

#include "graph_row_plan/text_format.h"
#include <fmt/format.h>

#include "graph_row/cursor_check.h"
#include "graph_row_ir/fingerprints.h"
#include "graph_row_plan/explain_builder.h"
#include "graph_row_plan/physical_plan.h"

namespace quarvelle {

namespace {

// "none", or each slot as alias:Kind when the schema names it, else Kind:index, joined by "|".
std::string describe_piece_slots(const BindingSchema& schema, const std::vector<BindingSlot>& slots) {
  if (slots.empty()) return "none";
  std::string out;
  for (const BindingSlot& slot : slots) {
    if (!out.empty()) out += '|';
    const BindingSlotEntry* entry = schema.entry_for(slot.kind, slot.slot_index);
    if (entry != nullptr && entry->alias) {
      fmt::format_to(std::back_inserter(out), "{}:{}", *entry->alias, binding_slot_kind_name(slot.kind));
    } else {
      fmt::format_to(std::back_inserter(out), "{}:{}", binding_slot_kind_name(slot.kind), slot.slot_index);
    }
  }
  return out;
}

// Gives nothing both when the scope has no such alias and when its node pattern lists no ids, so a
// caller never receives a present but empty list.
std::optional<std::vector<uint64_t>> scope_ids(const BoundGraphPattern& scope, const std::string& alias) {
  const auto it = scope.node_index.find(alias);
  if (it == scope.node_index.end() || scope.nodes[it->second].query.ids.empty()) return std::nullopt;
  return scope.nodes[it->second].query.ids;
}

// Adds to the counters instead of resetting them, so one pair of totals runs through the whole
// recursion. An optional group that holds a variable-length piece and another, empty optional
// group adds 2 to optional and 1 to variable.
void count_nested(const std::vector<GraphPatternPiece>& pieces, uint64_t& optional, uint64_t& variable) {
  for (const GraphPatternPiece& piece : pieces) {
    if (const GraphOptionalGroup* group = piece.optional()) {
      ++optional;
      count_nested(group->pieces, optional, variable);
    } else if (piece.variable_length() != nullptr) {
      ++variable;
    }
  }
}

// Keeps only the keys of each need map: aliases for named bindings and slots for hidden ones. The
// needs themselves are dropped.
NeedClassKeys keys_of(const ProjectionNeedSet& set) {
  NeedClassKeys k;
  for (const auto& [alias, need] : set.nodes) k.node_aliases.push_back(alias);
  for (const auto& [alias, need] : set.edges) k.edge_aliases.push_back(alias);
  for (const auto& [alias, need] : set.paths) k.path_aliases.push_back(alias);
  for (const auto& [slot, need] : set.hidden_edges) k.hidden_edges.push_back(slot);
  for (const auto& [slot, need] : set.hidden_paths) k.hidden_paths.push_back(slot);
  return k;
}

}  // namespace

GraphRowPlanSettings plan_settings_of(const LoweredGraphRowQuery& query) {
  GraphRowPlanSettings s;
  // Only the presence of an epoch is carried here; its value reaches the explain through the
  // cursor's effective_at_epoch.
  s.explicit_at_epoch = query.at_epoch.has_value();
  s.allow_full_scan = query.options.allow_full_scan;
  s.max_intermediate_bindings = query.options.max_intermediate_bindings;
  s.max_frontier = query.options.max_frontier;
  s.max_order_materialization = query.options.max_order_materialization;
  return s;
}

// Copies the bound pattern and then has it prepared for planning. Nodes and edges keep their
// positions, because the segments and node_index copied below refer to them by index; skipping or
// reordering an entry would make those indexes point at the wrong one.
PlannerPattern planner_pattern_of(const ReadView& view, const GraphRowPlanSettings& settings,
                                  const BoundGraphPattern& pattern) {
  PlannerPattern p;
  p.nodes.reserve(pattern.nodes.size());
  for (const NormalizedNodePattern& n : pattern.nodes) {
    PlannerNode node;
    node.alias = n.alias;
    node.query = node_query_from_pattern(n);
    // An empty id list becomes an absent one, in line with how PlannerNode::ids marks a pattern
    // without ids.
    if (!n.query.ids.empty()) node.ids = n.query.ids;
    p.nodes.push_back(std::move(node));
  }
  p.edges.reserve(pattern.edges.size());
  for (const BoundEdgePattern& e : pattern.edges) {
    PlannerEdge edge;
    edge.from_alias = e.from_alias;
    edge.to_alias = e.to_alias;
    edge.alias = e.alias;
    edge.label_ids = e.label_ids;
    edge.direction = e.direction;
    edge.explicit_ids = e.explicit_edge_ids;
    edge.filter = e.filter;
    p.edges.push_back(std::move(edge));
  }
  for (const PatternSegment& s : pattern.segments) {
    PlannerSegment segment;
    segment.edges = s.edges;
    for (const auto& [piece, variable] : s.barriers) {
      segment.barriers_before.push_back({piece, variable ? BarrierKind::VariableLength : BarrierKind::Optional});
    }
    p.segments.push_back(std::move(segment));
  }
  for (const auto& [alias, index] : pattern.node_index) p.node_index.emplace(alias, index);
  // Runs last because it takes the whole pattern; the loops above leave each edge's source and
  // each node's selectivity at their defaults.
  prepare_planner_pattern(view, settings, p);
  return p;
}

// Does not descend into optional groups. A query whose one piece is a group of two edges gives
// pieces 1, optional_groups 1 and fixed_edges 0.
GraphRowPlanShape plan_shape_of(const LoweredGraphRowQuery& query) {
  GraphRowPlanShape s;
  s.pieces = query.pieces.size();
  for (const GraphPatternPiece& piece : query.pieces) {
    if (piece.edge() != nullptr) ++s.fixed_edges;
    if (piece.optional() != nullptr) ++s.optional_groups;
    if (piece.variable_length() != nullptr) ++s.variable_length_pieces;
  }
  s.fixed_path_compositions = query.fixed_paths.size();
  s.order_items = query.order_by.size();
  s.has_where = query.where_.has_value();
  s.no_auxiliary_names = query.edge_ids_by_alias.empty();
  s.logical_limit = query.row_limit;
  s.skip = query.page.skip;
  s.page_limit = query.page.limit;
  return s;
}

GraphRowExplainInputs explain_inputs_of(const LoweredGraphRowQuery& query) {
  GraphRowExplainInputs in;
  in.columns = query.column_names;
  in.output_mode = query.output.mode;
  in.include_vectors = query.output.include_vectors;
  in.compact_rows = query.output.compact_rows;
  const GraphRowOptions& o = query.options;
  // Filled by position, so the order here has to follow the order in which the caps fields are
  // declared. Several neighbours are plain limits, and swapping two could go unnoticed by the
  // compiler.
  in.caps = {o.allow_full_scan,     o.max_intermediate_bindings, o.max_frontier,
             o.max_path_hops,       o.max_paths_per_start,       o.max_page_limit,
             o.max_order_materialization, o.max_cursor_bytes,    o.max_query_bytes};
  in.explicit_at_epoch = query.at_epoch.has_value();
  in.order_items = query.order_by.size();
  in.has_where = query.where_.has_value();
  // Unlike plan_shape_of, these two totals include pieces nested in optional groups, while
  // top_level_pieces below does not. One group inside another gives optional_groups 2 but
  // top_level_pieces 1.
  count_nested(query.pieces, in.optional_groups, in.variable_length_pieces);
  in.fixed_path_compositions = query.fixed_paths.size();
  in.node_patterns = query.nodes.size();
  in.top_level_pieces = query.pieces.size();
  in.logical_limit = query.row_limit;
  in.skip = query.page.skip;
  in.page_limit = query.page.limit;
  in.return_items = query.bound_return_items.size();
  in.binding_slots = query.schema.entries().size();
  // Also positional: verifier, residual, order, output.
  in.needs = {keys_of(query.projection_needs.verifier), keys_of(query.projection_needs.residual),
              keys_of(query.projection_needs.order), keys_of(query.projection_needs.output)};
  return in;
}

// Describes the steps of one scope in order and calls itself for the pattern inside each optional
// group. The scope changes with the depth, but the query stays the same, so slots at every level
// are named from the one query schema. Steps of other kinds add no text here.
void explain_query_pieces(const ReadView& view, const LoweredGraphRowQuery& query, const BoundGraphPattern& scope,
                          GraphRowExplainBuilder& b) {
  const GraphRowPlanSettings settings = plan_settings_of(query);
  for (const BindingStep& step : scope.steps) {
    if (const auto* path = std::get_if<BoundFixedPath>(&step.step)) {
      uint64_t edges = path->edge_slots.size();
      explain_text_push(b, "FixedPathCompose",
                        format_text(FMT_COMPILE("path={}; nodes={}; edges={}; stores ID vectors only and hydrates path elements "
                                    "after final page selection"),
                                    path->alias, path->node_slots.size(), edges));
      b.aliases.insert(path->alias);
    } else if (const auto* group = std::get_if<BoundOptionalGroup>(&step.step)) {
      explain_text_push(b, "OptionalApply",
                        format_text(FMT_COMPILE("piece_index={}; pieces={}; introduced_slots={}; dependency_slots={}; "
                                    "left_slots={}; left_outer=true; barrier=true; where_present={}; optional "
                                    "filters affect matching only; misses null-extend introduced aliases without "
                                    "overwriting outer aliases"),
                                    group->piece_index, group->pieces,
                                    describe_piece_slots(query.schema, group->introduced_slots),
                                    describe_piece_slots(query.schema, group->dependency_slots),
                                    describe_piece_slots(query.schema, group->left_slots),
                                    bool_text(group->where_.has_value())));
      // The inner pattern gets its own planner pattern and segments, as its node and edge indexes
      // are separate from the outer ones. Its text follows the OptionalApply line, segments first
      // and then nested pieces, so an outer group is always described before what it contains.
      const BoundGraphPattern& inner = *group->inner;
      const PlannerPattern pattern = planner_pattern_of(view, settings, inner);
      explain_required_segment(b, pattern, plan_required_segments(view, settings, pattern));
      explain_query_pieces(view, query, inner, b);
    } else if (const auto* piece = std::get_if<BoundVariableLengthPattern>(&step.step)) {
      // The path alias wins over the edge alias. With neither, a piece at position 2 is called
      // variable_length_piece_2.
      const std::string name = piece->path_alias   ? *piece->path_alias
                               : piece->edge_alias ? *piece->edge_alias
                                                   : format_text(FMT_COMPILE("variable_length_piece_{}"), piece->piece_position);
      explain_text_push(
          b, "VariableLengthPath",
          format_text(FMT_COMPILE("piece_index={}; path={}; from={}; to={}; min_hops={}; max_hops={}; direction={}; "
                      "path_alias={}; edge_alias={}; relationship_simple=true; caps=max_frontier:{} "
                      "max_paths_per_start:{} max_intermediate_bindings:{}; "
                      "source_verification=latest_visible_edges_properties_temporal_prune_tombstone_shadow_and_"
                      "endpoint_visibility"),
                      piece->piece_position, name, piece->from_alias, piece->to_alias, piece->min_hops,
                      piece->max_hops, direction_name(piece->direction), bool_text(piece->path_alias.has_value()),
                      bool_text(piece->edge_alias.has_value()), query.options.max_frontier,
                      query.options.max_paths_per_start, query.options.max_intermediate_bindings));
      // Endpoint ids come from the scope being walked, so inside an optional group they are those
      // of the group's own pattern, not of the outer one.
      record_alias_ids(b, piece->from_alias, scope_ids(scope, piece->from_alias));
      record_alias_ids(b, piece->to_alias, scope_ids(scope, piece->to_alias));
      if (piece->edge_alias) b.aliases.insert(*piece->edge_alias);
      if (piece->path_alias) b.aliases.insert(*piece->path_alias);
    }
  }
}

GraphRowExplain prepare_graph_row_plan(const ReadView& view, const LoweredGraphRowQuery& query,
                                       const CheckedGraphRowCursor& cursor) {
  // Computed from the cursor's effective epoch and original skip, not from this query's own
  // at_epoch and page.skip.
  const GraphRowFingerprints fingerprints =
      compute_graph_row_fingerprints(query, cursor.effective_at_epoch, cursor.original_skip);
  // Both checks come before normalisation and planning, so a cursor they reject costs no planning
  // work. A request without a cursor skips them.
  if (cursor.cursor) {
    check_cursor_fingerprints(cursor, fingerprints);
    validate_cursor_sort_keys(CursorQueryShape{query.schema, query.bound_order_items, query.row_limit},
                              *cursor.cursor);
  }
  GraphRowExplainBuilder b;
  const BoundGraphPattern bound = normalize_graph_row_query(view, query);
  for (const PlanWarning w : bound.warnings) push_explain_warning(b, plan_warning_name(w));
  explain_query_pieces(view, query, bound, b);
  const GraphRowPlanSettings settings = plan_settings_of(query);
  // The same pattern object goes to segment planning and to the physical plan. Its nodes cache
  // their driver plans, so a driver planned in one step is reused in the next; building a second
  // pattern would lose that.
  const PlannerPattern pattern = planner_pattern_of(view, settings, bound);
  const GraphRowSegmentPlan plan = plan_required_segments(view, settings, pattern);
  build_graph_row_physical_plan(view, settings, plan_shape_of(query), cursor, pattern, plan, b);
  GraphRowExplainInputs in = explain_inputs_of(query);
  // explain_inputs_of sees only the query and leaves the fingerprint unset, so it has to be filled
  // in before the explain is built.
  in.fingerprint = fingerprints.query;
  return build_graph_row_explain(in, cursor.effective_at_epoch, cursor, &b, nullptr);
}

}  // namespace quarvelle
