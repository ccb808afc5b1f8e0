/*
 * Turns a lowered query into a bound pattern made of ordered steps, resolving label names, node
 * keys and filters against one read view. Node patterns are normalised first; the pieces are then
 * walked in order, with a recursive call for each optional group. Neighbouring fixed edges are
 * gathered into one segment, while variable-length paths, groups and fixed paths become steps of
 * their own. Two pieces of state thread through the recursion: the counter that hands out hidden
 * occurrence slots, shared by all levels, and the set of slots bound so far, which each group
 * receives as a copy.
 */
#include <fmt/format.h>

#include "access/source_list.h"
#include "core/engine_error.h"
#include "graph_row_ir/bound_pattern.h"
#include "graph_row_ir/return_items.h"
#include "query/edge_label_filter.h"
#include "query/filter_normalise.h"
#include "query/sorted_ids.h"
#include "read/node_candidates.h"
#include "graph_row/row_errors.h"

namespace quarvelle {

namespace {

using LabelKind = ResolvedLabelFilter::Kind;

// An empty list and no list are opposites here: nullopt lets any label through, an empty list lets
// none through. In a request's label_filter an empty list means any label, so the two must not be
// mixed.
std::optional<std::vector<uint32_t>> label_ids_of(const ResolvedEdgeLabelFilter& filter) {
  switch (filter.kind) {
    case ResolvedEdgeLabelFilter::Kind::Unrestricted: return std::nullopt;
    case ResolvedEdgeLabelFilter::Kind::Labels: return filter.label_ids;
    case ResolvedEdgeLabelFilter::Kind::NoMatch: return std::vector<uint32_t>{};
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> label_names(const std::vector<std::string>& names) {
  return names;
}

// Pins are keyed by edge alias, so a piece without one has none. The ids come back ascending
// without repeats: 7, 3, 7 gives 3, 7.
std::vector<uint64_t> pinned_edge_ids(const EdgeIdsByAlias& ids, const std::optional<std::string>& alias) {
  if (!alias) return {};
  auto it = ids.find(*alias);
  if (it == ids.end()) return {};
  return sorted_unique_copy(it->second);
}

// `message` is a format string chosen at run time, with one {} for the alias. The dereference
// relies on fail not returning.
BindingSlot lookup_or(const BindingSchema& schema, const std::string& alias, std::string_view message) {
  auto slot = schema.find_alias(alias);
  if (!slot) fail(fmt::format(fmt::runtime(message), alias));
  return *slot;
}

// The next hidden occurrence slot, or the message with the ordinal when the schema has none.
BindingSlot take_hidden_slot(const BindingSchema& schema, uint64_t& counter, std::string_view message) {
  // The ordinal alone ties an unnamed piece to its slot, so pieces have to be bound in the order
  // in which the schema numbered them.
  const uint64_t n = counter;
  if (schema.entry_for(BindingSlotKind::HiddenOccurrence, n) == nullptr) fail(fmt::format(fmt::runtime(message), n));
  counter = n + 1;
  return BindingSlot{n, BindingSlotKind::HiddenOccurrence};
}

NormalizedNodePattern normalize_node_pattern(const ReadView& view, const BindingSchema& schema,
                                             const GraphNodePattern& pattern, bool allow_full_scan) {
  const auto slot = schema.find_alias(pattern.alias);
  if (!slot || schema.entry_for(slot->kind, slot->slot_index) == nullptr) {
    fail(fmt::format("graph row node alias '{}' is missing from binding schema", pattern.alias));
  }
  if (schema.entry_for(slot->kind, slot->slot_index)->kind != BindingSlotKind::Node) {
    fail(fmt::format("graph row node alias '{}' resolved to a non-node binding slot", pattern.alias));
  }
  const LabelCatalog& catalog = *view.labels;
  NormalizedNodeQuery q;
  q.allow_full_scan = allow_full_scan;
  q.label_filter = resolve_label_filter(catalog.node_names_to_ids, pattern.label_filter);
  if (q.label_filter.kind != LabelKind::Unfiltered && q.label_filter.unknown_label_count > 0) {
    add_plan_warning(q.warnings, PlanWarning::UnknownNodeLabel);
  }
  if (pattern.filter) q.filter = validate_node_filter(*pattern.filter);
  // Replaces the filter only after it was validated, so a malformed filter is refused even when
  // the labels can match nothing.
  if (q.label_filter.kind == LabelKind::NoMatch) q.filter = NormalizedNodeFilter::match_none();
  if (q.label_filter.kind == LabelKind::Labels && q.label_filter.labels.size() == 1) {
    q.single_label_id = q.label_filter.labels.ids().front();
  }

  // Requested ids and the ids found for keys share one list: ids 5, 2 and a key that resolves to 5
  // end as 2, 5.
  q.ids = pattern.ids;
  std::vector<NodeKeyLookup> lookups;
  for (const auto& key : pattern.keys) {
    const auto label = resolve_node_label_id(catalog, key.label);
    if (!label) {
      // A key under a label no node carries matches nothing.
      q.filter = NormalizedNodeFilter::match_none();
      continue;
    }
    lookups.push_back({*label, key.key});
  }
  if (!lookups.empty()) {
    const auto found = resolve_node_keys_to_ids(source_list_of(view), lookups);
    for (const auto& id : found) {
      if (id) q.ids.push_back(*id);
    }
  }
  sort_dedup_in_place(q.ids);
  // An empty id list otherwise means no restriction by id. Without this line a pattern whose keys
  // all resolve to nothing would be open to every node that passes its other restrictions.
  if (!pattern.keys.empty() && q.ids.empty()) q.filter = NormalizedNodeFilter::match_none();
  return NormalizedNodePattern{std::move(q), pattern.alias, *slot};
}

BoundEdgePattern bind_edge_piece(const ReadView& view, const LoweredGraphRowQuery& query, const GraphEdgePattern& piece,
                                 uint64_t& hidden_counter) {
  const BindingSchema& schema = query.schema;
  BoundEdgePattern out;
  out.from_slot = lookup_or(schema, piece.from_alias, "graph row edge references unknown from alias '{}'");
  out.to_slot = lookup_or(schema, piece.to_alias, "graph row edge references unknown to alias '{}'");
  // Exactly one of edge_slot and hidden_slot is set; the walk over the pieces and the binding of
  // fixed paths both rely on that.
  if (piece.alias) {
    out.edge_slot = lookup_or(schema, *piece.alias, "graph row edge alias '{}' is missing from binding schema");
  } else {
    out.hidden_slot = take_hidden_slot(schema, hidden_counter, "graph row hidden edge occurrence slot {} is missing");
  }
  auto labels = resolve_edge_label_filter(view.labels->edge_names_to_ids, label_names(piece.label_filter));
  out.label_ids = label_ids_of(labels.filter);
  out.warnings = std::move(labels.warnings);
  out.explicit_edge_ids = pinned_edge_ids(query.edge_ids_by_alias, piece.alias);
  if (piece.filter) out.filter = normalize_edge_filter(*piece.filter);
  out.alias = piece.alias;
  out.direction = piece.direction;
  out.from_alias = piece.from_alias;
  out.to_alias = piece.to_alias;
  return out;
}

using PositionMap = absl::btree_map<uint64_t, uint64_t>;

// `positions` maps a piece's place in the scope to its place in `edges`, which differ once another
// kind of piece intervenes: for edge, variable-length, edge the map holds 0 to 0 and 2 to 1. The
// path's edges must already be bound, or the lookup fails.
BoundFixedPath bind_fixed_path(const LoweredGraphRowQuery& query, const GraphRowFixedPath& path,
                               const PositionMap& positions, const std::vector<BoundEdgePattern>& edges,
                               const std::vector<NormalizedNodePattern>& nodes,
                               const absl::btree_map<std::string, uint64_t>& node_index) {
  BoundFixedPath out;
  out.alias = path.alias;
  out.path_slot = lookup_or(query.schema, path.alias, "graph row fixed path alias '{}' is missing from binding schema");
  for (const auto& node : path.node_aliases) {
    auto it = node_index.find(node);
    if (it == node_index.end() || it->second >= nodes.size()) {
      fail(fmt::format("graph row fixed path '{}' references missing node alias '{}'", path.alias, node));
    }
    out.node_slots.push_back(nodes[it->second].slot);
  }
  for (const uint64_t piece : path.edge_pieces) {
    auto it = positions.find(piece);
    if (it == positions.end()) {
      fail(fmt::format("graph row fixed path '{}' references missing fixed edge piece {}", path.alias, piece));
    }
    if (it->second >= edges.size()) {
      fail(fmt::format("graph row fixed path '{}' references missing runtime edge {}", path.alias, it->second));
    }
    const BoundEdgePattern& edge = edges[it->second];
    if (edge.edge_slot) {
      out.edge_slots.push_back({FixedPathEdgeSlot::Kind::Named, *edge.edge_slot});
    } else if (edge.hidden_slot) {
      out.edge_slots.push_back({FixedPathEdgeSlot::Kind::Hidden, *edge.hidden_slot});
    } else {
      fail(fmt::format("graph row fixed path '{}' edge piece {} has no edge occurrence slot", path.alias, piece));
    }
  }
  return out;
}

// An unknown alias fails; a known one that is not in `bound` is passed over, since nothing before
// the group supplies it.
void add_dependency(const BindingSchema& schema, const std::string& alias, const BindingSlotSet& bound,
                    BindingSlotSet& deps) {
  auto slot = schema.find_alias(alias);
  if (!slot) fail(fmt::format("graph row references unknown binding '{}'", alias));
  if (bound.contains(*slot)) deps.insert(*slot);
}

void collect_expression_dependency_slots(const GraphRowExpr& e, const BindingSchema& schema,
                                         const BindingSlotSet& bound, BindingSlotSet& deps) {
  using K = GraphRowExpr::Kind;
  switch (e.kind) {
    case K::Binding:
    case K::Property:
    case K::NodeField:
    case K::EdgeField:
    case K::PathField: add_dependency(schema, e.text, bound, deps); return;
    case K::ExistsSubquery:
    case K::Param: return;
    default:
      for (const auto& c : e.children) collect_expression_dependency_slots(c, schema, bound, deps);
  }
}

// `bound` is passed unchanged into nested groups: for a group holding a-b and a nested group
// holding b-c, with a bound before, the dependency is a alone.
void collect_piece_dependency_slots(const std::vector<GraphPatternPiece>& pieces, const BindingSchema& schema,
                                    const BindingSlotSet& bound, BindingSlotSet& deps) {
  for (const auto& piece : pieces) {
    if (const auto* e = piece.edge()) {
      add_dependency(schema, e->from_alias, bound, deps);
      add_dependency(schema, e->to_alias, bound, deps);
    } else if (const auto* v = piece.variable_length()) {
      add_dependency(schema, v->from_alias, bound, deps);
      add_dependency(schema, v->to_alias, bound, deps);
    } else {
      const auto& group = *piece.optional();
      collect_piece_dependency_slots(group.pieces, schema, bound, deps);
      if (group.where_) collect_expression_dependency_slots(*group.where_, schema, bound, deps);
    }
  }
}

std::vector<BindingSlot> slot_list(const BindingSlotSet& set) { return {set.begin(), set.end()}; }

}  // namespace

NormalizedNodeQuery node_query_from_pattern(const NormalizedNodePattern& pattern) { return pattern.query; }

BoundVariableLengthPattern bind_variable_length_pattern(const ReadView& view, uint64_t piece_position,
                                                        const GraphVariableLengthPattern& piece,
                                                        const BindingSchema& schema,
                                                        const EdgeIdsByAlias& edge_ids_by_alias,
                                                        uint64_t& hidden_counter) {
  BoundVariableLengthPattern out;
  out.from_slot = lookup_or(schema, piece.from_alias, "graph row variable-length pattern references unknown from alias '{}'");
  out.to_slot = lookup_or(schema, piece.to_alias, "graph row variable-length pattern references unknown to alias '{}'");
  if (piece.path_alias) {
    out.path_slot = lookup_or(schema, *piece.path_alias, "graph row path alias '{}' is missing from binding schema");
  }
  if (piece.edge_alias) {
    out.edge_slot = lookup_or(schema, *piece.edge_alias,
                              "graph row variable-length edge alias '{}' is missing from binding schema");
  }
  // A hidden slot is taken when both aliases are absent; with either one a named slot identifies
  // the occurrence, and no ordinal is used up.
  if (!piece.path_alias && !piece.edge_alias) {
    out.hidden_slot = take_hidden_slot(schema, hidden_counter, "graph row hidden path occurrence slot {} is missing");
  }
  auto labels = resolve_edge_label_filter(view.labels->edge_names_to_ids, label_names(piece.label_filter));
  out.label_ids = label_ids_of(labels.filter);
  out.warnings = std::move(labels.warnings);
  out.explicit_edge_ids = pinned_edge_ids(edge_ids_by_alias, piece.edge_alias);
  out.path_alias = piece.path_alias;
  out.edge_alias = piece.edge_alias;
  out.from_alias = piece.from_alias;
  out.to_alias = piece.to_alias;
  if (piece.filter) out.filter = normalize_edge_filter(*piece.filter);
  out.direction = piece.direction;
  out.min_hops = piece.min_hops;
  out.max_hops = piece.max_hops;
  out.piece_position = piece_position;
  return out;
}

BoundGraphPattern bind_graph_row_pattern(const ReadView& view, const LoweredGraphRowQuery& query,
                                         const std::vector<GraphPatternPiece>& pieces,
                                         const std::vector<uint64_t>& scope, std::vector<NormalizedNodePattern> nodes,
                                         absl::btree_map<std::string, uint64_t> node_index, uint64_t& hidden_counter,
                                         BindingSlotSet& bound) {
  // The scope's fixed paths by composition point, ties by alias.
  std::vector<const GraphRowFixedPath*> fixed;
  for (const auto& fp : query.fixed_paths) {
    if (fp.scope == scope) fixed.push_back(&fp);
  }
  // The alias breaks ties, so paths that complete after the same piece are composed in the same
  // order whatever the order of query.fixed_paths.
  std::stable_sort(fixed.begin(), fixed.end(), [](const GraphRowFixedPath* a, const GraphRowFixedPath* b) {
    return a->after_piece_index != b->after_piece_index ? a->after_piece_index < b->after_piece_index
                                                        : a->alias < b->alias;
  });
  size_t next_fixed = 0;

  BoundGraphPattern out;
  out.nodes = std::move(nodes);
  out.node_index = std::move(node_index);
  std::vector<uint64_t> pending;
  std::vector<std::pair<uint64_t, bool>> barriers;
  PositionMap positions;

  // Closes the run of edges gathered so far. With none pending it returns early and leaves
  // `barriers` alone, so for edge 0, path 1, group 2, edge 3 the first segment has no barriers and
  // the second gets (1, true) and (2, false). Barriers after the last edge end up in no segment.
  auto flush = [&] {
    if (pending.empty()) return;
    out.segments.push_back(PatternSegment{std::move(pending), std::move(barriers)});
    pending.clear();
    barriers.clear();
    out.steps.push_back(BindingStep{BindingStep::Segment{out.segments.size() - 1}});
  };
  auto bind_next_fixed = [&] {
    BoundFixedPath bp = bind_fixed_path(query, *fixed[next_fixed++], positions, out.edges, out.nodes, out.node_index);
    bound.insert(bp.path_slot);
    out.steps.push_back(BindingStep{std::move(bp)});
  };
  // A fixed path waits until a piece other than a fixed edge comes up: complete after piece 0 and
  // followed by edges 1 and 2 and a group at 3, it is composed just before the group, after the
  // segment of all three edges.
  auto fixed_before = [&](uint64_t p) {
    while (next_fixed < fixed.size() && fixed[next_fixed]->after_piece_index < p) bind_next_fixed();
  };
  auto add_warnings = [&](const std::vector<PlanWarning>& more) { add_plan_warnings(out.warnings, more); };

  for (uint64_t p = 0; p < pieces.size(); ++p) {
    const GraphPatternPiece& piece = pieces[p];
    if (const auto* e = piece.edge()) {
      BoundEdgePattern edge = bind_edge_piece(view, query, *e, hidden_counter);
      add_warnings(edge.warnings);
      // Takes the index the edge gets from the push_back below, as does `positions`; both have to
      // be set before it.
      pending.push_back(out.edges.size());
      bound.insert(edge.from_slot);
      bound.insert(edge.to_slot);
      bound.insert(edge.edge_slot ? *edge.edge_slot : *edge.hidden_slot);
      positions[p] = out.edges.size();
      out.edges.push_back(std::move(edge));
    } else if (const auto* v = piece.variable_length()) {
      // Flush first: a fixed path may use edges still pending, and its step has to follow their
      // segment.
      flush();
      fixed_before(p);
      BoundVariableLengthPattern bv =
          bind_variable_length_pattern(view, p, *v, query.schema, query.edge_ids_by_alias, hidden_counter);
      add_warnings(bv.warnings);
      bound.insert(bv.from_slot);
      bound.insert(bv.to_slot);
      if (bv.path_slot) bound.insert(*bv.path_slot);
      if (bv.edge_slot) bound.insert(*bv.edge_slot);
      if (bv.hidden_slot) bound.insert(*bv.hidden_slot);
      out.steps.push_back(BindingStep{std::move(bv)});
      // Added after the flush, so it falls to the next segment; true marks a variable-length path,
      // false a group.
      barriers.emplace_back(p, true);
    } else {
      flush();
      fixed_before(p);
      const GraphOptionalGroup& group = *piece.optional();
      BoundOptionalGroup bg;
      // A snapshot of all slots bound before the group, imported ones and composed fixed paths
      // included; dependency_slots below is the part of it that the group refers to.
      bg.left_slots = slot_list(bound);
      BindingSlotSet deps;
      collect_piece_dependency_slots(group.pieces, query.schema, bound, deps);
      if (group.where_) collect_expression_dependency_slots(*group.where_, query.schema, bound, deps);
      bg.dependency_slots = slot_list(deps);
      const BindingSlotSet before = bound;
      // The inner walk adds to its own copy, so comparing it with `before` gives the slots the
      // group introduces: with a, b bound outside and a, b, e, c inside, they are e and c.
      BindingSlotSet inner_bound = bound;
      std::vector<uint64_t> inner_scope = scope;
      // Matches GraphRowFixedPath::scope: in a group at position 1 nested in one at position 2 the
      // scope is 2, 1.
      inner_scope.push_back(p);
      std::vector<NormalizedNodePattern> inner_nodes;
      inner_nodes.reserve(out.nodes.size());
      for (const auto& n : out.nodes) inner_nodes.push_back({node_query_from_pattern(n), n.alias, n.slot});
      // hidden_counter is shared with the inner walk: an unnamed edge before the group takes 0,
      // one inside it 1, and the next one after it 2.
      BoundGraphPattern inner = bind_graph_row_pattern(view, query, group.pieces, inner_scope, std::move(inner_nodes),
                                                       out.node_index, hidden_counter, inner_bound);
      for (const auto& slot : inner_bound) {
        if (!before.contains(slot)) bg.introduced_slots.push_back(slot);
      }
      add_warnings(inner.warnings);
      if (group.where_) {
        BoundOptionalWhere w;
        w.expr = bind_graph_row_expression(query.schema, *group.where_);
        ProjectionNeedSet needs;
        collect_projection_needs(*group.where_, query.schema, needs, NeedClass::Residual);
        w.needs = finalize_need_set(std::move(needs), NeedClass::Residual);
        bg.where_ = std::move(w);
      }
      bg.inner = Box<BoundGraphPattern>(std::move(inner));
      bg.piece_index = p;
      bg.pieces = group.pieces.size();
      // Later pieces may refer to the group's aliases, so its slots count as bound even though a
      // row may leave them unbound.
      for (const auto& slot : bg.introduced_slots) bound.insert(slot);
      out.steps.push_back(BindingStep{std::move(bg)});
      barriers.emplace_back(p, false);
    }
  }
  // Edges at the end have no following piece to close their segment, and the remaining fixed paths
  // may need them.
  flush();
  while (next_fixed < fixed.size()) bind_next_fixed();
  return out;
}

BoundGraphPattern normalize_graph_row_query(const ReadView& view, const LoweredGraphRowQuery& query) {
  std::vector<NormalizedNodePattern> nodes;
  nodes.reserve(query.nodes.size());
  absl::btree_map<std::string, uint64_t> node_index;
  std::vector<PlanWarning> node_warnings;
  for (const auto& pattern : query.nodes) {
    NormalizedNodePattern n = normalize_node_pattern(view, query.schema, pattern, query.options.allow_full_scan);
    add_plan_warnings(node_warnings, n.query.warnings);
    // Taken before the push, so it is the position `n` is about to get, and before the move that
    // takes its alias away.
    node_index[n.alias] = nodes.size();
    nodes.push_back(std::move(n));
  }
  // A node pattern does not enter `bound` by being listed; its slot is added when a piece with it
  // as an endpoint is bound, or comes in with the imports.
  BindingSlotSet bound(query.import_slots.begin(), query.import_slots.end());
  uint64_t hidden_counter = 0;
  BoundGraphPattern out = bind_graph_row_pattern(view, query, query.pieces, {}, std::move(nodes),
                                                 std::move(node_index), hidden_counter, bound);
  add_plan_warnings(out.warnings, node_warnings);
  return out;
}

}  // namespace quarvelle
