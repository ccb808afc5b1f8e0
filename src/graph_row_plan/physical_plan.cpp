/*
 * Writes the physical plan of a graph-row query into the explain builder, item by item in the
 * order of the chosen plan. The builder is also the working state: it holds the aliases and
 * candidate ids recorded so far, and each edge reads them to tell which of its ends are bound
 * before adding its own. Items therefore have to be produced in physical edge order, drivers
 * before the edges that start from them. A query for a single plain node takes a shorter route
 * with one node source and no edges. Candidate sources are planned against the read view for their
 * description. Failures throw, and items already pushed stay in the builder.
 */
#include "graph_row_plan/physical_plan.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "graph_row_plan/anchor.h"
#include "graph_row_plan/explain_builder.h"
#include "graph_row_plan/text_format.h"
#include "plan/edge_plan.h"
#include "plan/edge_source_summary.h"
#include "plan/node_planner.h"
#include "plan/plan_explain.h"
#include "graph/path_scope.h"

namespace quarvelle {

namespace {

constexpr std::string_view kSegmentClosingNote =
    "graph-row physical planner considers node anchors, edge anchors, endpoint adjacency, edge candidate/index "
    "sources, reverse expansion, target selectivity, fanout rollups, hub-risk, stale/missing stats, and "
    "deterministic tie-breakers";

// Turns edge indexes into display names. An index outside the pattern throws rather than being
// skipped, since a shortened list would describe a different plan.
std::string edge_order_text(const PlannerPattern& pattern, std::span<const uint64_t> order) {
  std::vector<std::string> names;
  names.reserve(order.size());
  for (const uint64_t e : order) {
    if (e >= pattern.edges.size()) {
      throw EngineError::invalid_operation(format_text(FMT_COMPILE("graph row physical edge order names missing edge {}"), e));
    }
    names.push_back(pattern.edges[e].name());
  }
  return quoted_list(names);
}

// For drivers the plan has really chosen: a planning error is thrown again here, while the listing
// of alternatives further down simply leaves such a node out. Expects the driver to hold a plan
// whenever it holds no error.
const NodeQueryPlan& plan_driver_query(const ReadView& view, const GraphRowPlanSettings& settings,
                                       const PlannerNode& node) {
  const DriverPlan& driver = driver_plan_of(view, settings, node);
  if (driver.error) throw *driver.error;
  return *driver.plan;
}

// Plans the edge as a source of its own for one label, or for no label at all, and describes the
// result. The query is planned but not run, so the counts are estimates.
void explain_edge_candidate_source(const ReadView& view, const GraphRowPlanSettings& settings, const PlannerEdge& edge,
                                   std::optional<uint32_t> label, std::string_view context,
                                   GraphRowExplainBuilder& b) {
  NormalizedEdgeQuery query;
  query.filter = edge.filter;
  query.ids = edge.explicit_ids;
  query.label_id = label;
  // One more than the frontier cap, so a cap of 1000 gives a limit of 1001. The addition saturates
  // because a cap at the top of the range would otherwise wrap to a limit of 0.
  query.limit = saturating_add(settings.max_frontier, 1);
  query.allow_full_scan = settings.allow_full_scan;
  const EdgeQueryPlan plan = plan_edge_query(view, query);
  const std::string name = edge.name();
  const uint64_t followups = plan.reports.size();
  explain_text_push(b, "EdgeCandidateSource",
                    format_text(FMT_COMPILE("edge={}; context={}; label_id={}; source={}; estimated_candidates={}; warnings={}; "
                                "secondary_index_followups={}"),
                                name, context, label ? format_text(FMT_COMPILE("Some({})"), *label) : std::string("None"),
                                plan_node_text(edge_plan_to_plan_node(plan.root)),
                                optional_count_text(edge_candidate_estimate(plan.root).estimated_candidates),
                                warning_names_text(plan.warnings), followups));
  // Each warning goes into the builder's list as well as the item text, so it also reaches the
  // warnings of the whole explain.
  for (const PlanWarning w : plan.warnings) push_explain_warning(b, plan_warning_name(w));
  if (followups > 0) {
    explain_note_push(b, format_text(FMT_COMPILE("edge={}; edge candidate planning recorded {} secondary-index read followup(s); "
                                     "execution will enqueue followups from the actual read path"),
                                     name, followups));
  }
}

// The label cases of an edge planned as its own candidate source.
void explain_edge_sources_by_label(const ReadView& view, const GraphRowPlanSettings& settings, const PlannerEdge& edge,
                                   std::string_view context, GraphRowExplainBuilder& b) {
  // A present but empty label list differs from an absent one. Empty means that no named label is
  // known, so nothing can match and no query is planned; absent means no label constraint, which
  // gives one item without a label. Labels {4, 9} give two items, each planned separately with its
  // own source and estimate.
  if (edge.label_ids && edge.label_ids->empty()) {
    explain_text_push(b, "EdgeCandidateSource",
                      format_text(FMT_COMPILE("edge={}; source=EmptyResult; reason=unknown edge label"), edge.name()));
  } else if (edge.label_ids) {
    for (const uint32_t label : *edge.label_ids) explain_edge_candidate_source(view, settings, edge, label, context, b);
  } else {
    explain_edge_candidate_source(view, settings, edge, std::nullopt, context, b);
  }
}

// The ids the pattern gives for the alias. An alias the pattern does not know yields none instead
// of an error, so recording an endpoint cannot fail on this lookup.
std::optional<std::vector<uint64_t>> pattern_ids(const PlannerPattern& pattern, const std::string& alias) {
  const auto it = pattern.node_index.find(alias);
  if (it == pattern.node_index.end()) return std::nullopt;
  return pattern.nodes[it->second].ids;
}

}  // namespace

// Lists the segments first, then all alternatives, chosen and rejected, then the planner's own
// notes. It only formats a finished segment plan: no costs are computed or compared here.
void explain_required_segment(GraphRowExplainBuilder& b, const PlannerPattern& pattern, const GraphRowSegmentPlan& plan) {
  for (const GraphRowRequiredSegment& s : plan.required_segments) {
    explain_text_push(b, "GraphRowRequiredSegment",
                      format_text(FMT_COMPILE("segment={}; barriers_before={}; initial_driver={}; physical_edge_order={}; "
                                  "segment-local fanout planning never reorders required fixed pieces across "
                                  "optional/VLP barriers"),
                                  s.segment, render_segment_barriers(s.barriers_before), s.initial_driver.display(),
                                  edge_order_text(pattern, s.physical_edge_order)));
  }
  for (const GraphRowPlanAlternative& a : plan.alternatives) {
    // Stays in place for an alternative that was never costed. Its decision text falls back in the
    // same way to "decision=not_costed", so each alternative prints both parts.
    std::string cost = "cost=unavailable";
    if (a.cost) {
      const GraphRowPlanCost& c = *a.cost;
      cost = format_text(FMT_COMPILE("cost_work={}; simulated_frontier={}; fanout_complete={}; confidence_rank={}; "
                         "stale_risk_rank={}; hub_risk_rank={}; frontier_capped={}; source_rank={}; canonical_key={}"),
                         c.cost_work, c.simulated_frontier, bool_text(c.fanout_complete), c.confidence_rank,
                         c.stale_risk_rank, c.hub_risk_rank, bool_text(c.frontier_capped), c.source_rank,
                         c.canonical_key);
    }
    explain_text_push(b, "GraphRowPlanAlternative",
                      format_text(FMT_COMPILE("{}; kind={}; {}; {}; {}"), a.chosen ? "chosen" : "rejected", a.kind, a.description,
                                  a.decision.value_or("decision=not_costed"), cost));
  }
  for (const std::string& note : plan.planner_notes) explain_note_push(b, note);
  explain_note_push(b, std::string(kSegmentClosingNote));
}

// Describes a node source and the verification that follows it. It does not record the alias:
// callers do that afterwards when the node really drives rows, and leave it out when the node is
// only an alternative.
void explain_node_candidate_source(GraphRowExplainBuilder& b, std::string_view alias, std::string_view context,
                                   const NodeQueryPlan& plan) {
  const uint64_t followups = plan.index_state_reports.size();
  explain_text_push(b, "NodeCandidateSource",
                    format_text(FMT_COMPILE("alias={}; context={}; source={}; estimated_candidates={}; warnings={}; "
                                "secondary_index_followups={}"),
                                alias, context, plan_node_text(node_plan_to_plan_node(plan.root)),
                                optional_count_text(node_candidate_estimate(plan.root).estimated_candidates),
                                warning_names_text(plan.warnings), followups));
  for (const PlanWarning w : plan.warnings) push_explain_warning(b, plan_warning_name(w));
  if (followups > 0) {
    explain_note_push(b, format_text(FMT_COMPILE("alias={}; node candidate planning recorded {} secondary-index read followup(s); "
                                     "execution will enqueue followups from the actual read path"),
                                     alias, followups));
  }
  explain_text_push(b, "NodeVerification",
                    format_text(FMT_COMPILE("alias={}; verifies latest visible node metadata/properties, label filters, keys "
                                "normalized to IDs, tombstones/shadows, prune policy, and stale index candidates"),
                                alias));
}

// Picks one description of the edge's source by testing explicit ids first, then whether neither
// end is bound, then the bound-end choice between candidates and adjacency. Verification items
// follow in every case. `edge_index` must be a valid index into the pattern's edges, as it is not
// checked here.
void explain_edge_pattern_plan(const ReadView& view, const GraphRowPlanSettings& settings,
                               const PlannerPattern& pattern, std::span<const EdgeSourceMode> edge_modes,
                               uint64_t edge_index, GraphRowExplainBuilder& b) {
  const PlannerEdge& edge = pattern.edges[edge_index];
  // The list of modes may be shorter than the list of edges; an edge beyond its end counts as
  // undecided, and ends up as adjacency expansion unless the endpoint ids below lead to another
  // choice.
  const EdgeSourceMode decided = edge_index < edge_modes.size() ? edge_modes[edge_index] : EdgeSourceMode::Undecided;
  const std::string name = edge.name();
  // Read before this edge records anything, so the answer reflects only the drivers and edges
  // explained earlier. An edge explained out of order could be reported as unbound although its
  // neighbour binds it.
  const bool from_bound = b.aliases.contains(edge.from_alias);
  const bool to_bound = b.aliases.contains(edge.to_alias);
  const bool unbound = !from_bound && !to_bound;
  constexpr std::string_view kUnbound = "unbound required edge candidate source";

  // Explicit ids take precedence over adjacency even when an end is bound. Only when both ends are
  // unbound are the label cases planned and shown in addition.
  if (!edge.explicit_ids.empty()) {
    explain_text_push(b, "EdgeCandidateSource",
                      format_text(FMT_COMPILE("edge={}; source=ExplicitEdgeIds; ids={}; labels={}; current executor verifies "
                                  "latest visible edge metadata/properties/endpoints after candidate lookup"),
                                  name, edge.explicit_ids.size(), describe_edge_label_constraint(edge.label_ids)));
    if (unbound) explain_edge_sources_by_label(view, settings, edge, kUnbound, b);
  } else if (unbound) {
    // With no label, a filter that accepts everything and full scans not allowed, nothing narrows
    // the edge. The explain reports the rejection as a warning and an item instead of throwing, so
    // the rest of the plan can still be shown.
    if (!edge.label_ids && edge.filter.is_match_all() && !settings.allow_full_scan) {
      push_explain_warning(b, "UnanchoredRequiredEdgeWouldNeedFullScanOptIn");
      explain_text_push(b, "EdgeCandidateSource",
                        format_text(FMT_COMPILE("edge={}; source=RejectedUnanchoredEdge; current execution rejects this shape "
                                    "without allow_full_scan=true"),
                                    name));
    } else {
      explain_edge_sources_by_label(view, settings, edge, kUnbound, b);
    }
  } else {
    EdgeSourcePattern p;
    p.labels = edge.label_ids;
    p.ids = edge.explicit_ids;
    p.filter = edge.filter;
    // Files the known ids of a bound end by the side of the edge they stand on. For an outgoing
    // edge the `from` ids go to `from_ids`; the `to` end is passed the reversed direction, so its
    // ids go to `to_ids`. For an incoming edge the two swap, and any other direction fills
    // `either_ids`. A bound alias without recorded ids adds nothing.
    const auto gather = [&](const std::string& alias, Direction d) {
      const auto it = b.alias_ids.find(alias);
      if (it == b.alias_ids.end()) return;
      std::vector<uint64_t>& into = d == Direction::Outgoing ? p.from_ids : d == Direction::Incoming ? p.to_ids : p.either_ids;
      into.insert(into.end(), it->second.begin(), it->second.end());
    };
    if (from_bound) gather(edge.from_alias, edge.direction);
    if (to_bound) gather(edge.to_alias, reversed_direction(edge.direction));
    // Both ends of an edge may add to `either_ids`, so duplicates can arise: {5, 2} and {2, 9}
    // become {2, 5, 9}. Sorting first is what lets `std::unique` find them all.
    for (std::vector<uint64_t>* ids : {&p.from_ids, &p.to_ids, &p.either_ids}) {
      std::sort(ids->begin(), ids->end());
      ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
    }
    // The mode decided during planning stands while no endpoint ids are known. Once there are
    // some, the choice is made again from those ids and replaces it.
    EdgeSourceMode mode = decided;
    if (!p.from_ids.empty() || !p.to_ids.empty() || !p.either_ids.empty()) {
      // The edge's source was planned with these limits on this view when the pattern was
      // prepared; its cost is what planning it again here would give.
      const CandidateCost* source_cost =
          edge.source.kind == EdgeSourcePlan::Kind::NeedsFullScan ? nullptr : &edge.source.cost;
      mode = choose_endpoint_edge_source(view, p, source_cost) == GraphEdgeSourceKind::EdgeCandidateSource
                 ? EdgeSourceMode::EdgeCandidateSource
                 : EdgeSourceMode::EndpointAdjacency;
    }
    if (mode == EdgeSourceMode::EdgeCandidateSource) {
      explain_edge_sources_by_label(view, settings, edge, "bound endpoint selective edge candidate source", b);
    } else if (mode == EdgeSourceMode::EmptyResult) {
      explain_text_push(b, "EdgeCandidateSource",
                        format_text(FMT_COMPILE("edge={}; source=EmptyResult; reason=planned empty edge source"), name));
    } else {
      // One item for each distinct scan direction. An outgoing edge with both ends bound gives
      // two, outgoing from `from` and incoming from `to`; an edge that reads the same in reverse
      // gives one, as the duplicate is removed.
      std::vector<Direction> scanned;
      if (from_bound) scanned.push_back(edge.direction);
      if (to_bound) scanned.push_back(reversed_direction(edge.direction));
      std::sort(scanned.begin(), scanned.end());
      scanned.erase(std::unique(scanned.begin(), scanned.end()), scanned.end());
      for (const Direction d : scanned) {
        explain_text_push(b, "AdjacencyExpansion",
                          format_text(FMT_COMPILE("edge={}; source=EndpointAdjacency; direction={}; from_alias={} bound={}; "
                                      "to_alias={} bound={}; labels={}; uses SourceList adjacency over the current "
                                      "ReadView"),
                                      name, direction_name(d), edge.from_alias, bool_text(from_bound), edge.to_alias,
                                      bool_text(to_bound), describe_edge_label_constraint(edge.label_ids)));
      }
    }
  }

  // The filter's reasons are appended only when there are some, so the text does not end in an
  // empty list.
  const std::vector<std::string> reasons = collect_edge_verifier_reasons(edge.filter);
  explain_text_push(b, "EdgeVerification",
                    format_text(FMT_COMPILE("edge={}; verifies label membership, temporal validity at effective_at_epoch, endpoint "
                                "visibility, tombstones/shadows, prune policy, stale index candidates/hash collisions, "
                                "semantic numeric equality/range equivalence, metadata predicates, and property "
                                "predicates{}"),
                                name,
                                reasons.empty() ? std::string()
                                                : format_text(FMT_COMPILE("; filter_verification={}"), fmt::join(reasons, ","))));
  explain_text_push(b, "EndpointNodeVerification",
                    format_text(FMT_COMPILE("edge={}; verifies endpoint node aliases {} and {} after binding using latest visible "
                                "node metadata and selected verifier fields; key constraints are normalized to "
                                "candidate IDs without public hydration"),
                                name, edge.from_alias, edge.to_alias));
  // Done last, after the source choice has read the builder. These entries are what later edges
  // see of this one, so moving them up would let the edge treat its own ends as already bound.
  record_alias_ids(b, edge.from_alias, pattern_ids(pattern, edge.from_alias));
  record_alias_ids(b, edge.to_alias, pattern_ids(pattern, edge.to_alias));
  if (edge.alias) b.aliases.insert(*edge.alias);
}

// Number of rows the node-only path asks for: the skip, the page and perhaps one row more. Skip 5
// and page limit 10 without a logical limit give 5 + 10 + 1 = 16. With a logical limit of 8 and
// nothing emitted, the page shrinks to 8 and no extra row is needed, giving 13.
uint64_t node_only_fetch_count(const GraphRowPlanShape& shape, const CheckedGraphRowCursor& cursor) {
  const bool has_cursor = cursor.cursor.has_value();
  // The skip belongs to the first page; applying it again under a cursor would count rows that are
  // already behind the cursor.
  const uint64_t start = has_cursor ? 0 : shape.skip;
  uint64_t page = shape.page_limit;
  uint64_t extra = 1;
  if (shape.logical_limit) {
    const uint64_t emitted = cursor.rows_emitted_after_skip;
    const uint64_t remaining = *shape.logical_limit > emitted ? *shape.logical_limit - emitted : 0;
    page = std::min(remaining, shape.page_limit);
    // The extra row can show that another page follows. If the logical limit ends within this page
    // there is no further page, so none is fetched: 12 remaining against a page limit of 10 gives
    // 1, exactly 10 remaining gives 0.
    extra = remaining > shape.page_limit ? 1 : 0;
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Tests by subtraction, because a wrapped sum would look small and slip under the cap that the
  // caller checks next. The second test is reached only when `start + page` is known to fit.
  if (start > kMax - page || start + page > kMax - extra) {
    throw EngineError::invalid_operation("graph row page skip and limit overflow order materialization bounds");
  }
  return start + page + extra;
}

// Emits the summary item and the segments, then either the single-node route or the full walk over
// drivers, alternatives and edges. The builder should not hold aliases of another query, since
// they would make nodes and edges of this one look bound.
void build_graph_row_physical_plan(const ReadView& view, const GraphRowPlanSettings& settings,
                                   const GraphRowPlanShape& shape, const CheckedGraphRowCursor& cursor,
                                   const PlannerPattern& pattern, const GraphRowSegmentPlan& plan,
                                   GraphRowExplainBuilder& b) {
  explain_text_push(b, "GraphRowPhysicalPlan",
                    format_text(FMT_COMPILE("fanout-aware fixed required executor; nodes={}, fixed_edges={}, "
                                "fixed_path_compositions={}, optional_apply_groups={}, variable_length_paths={}; "
                                "initial_driver={}; physical_edge_order={}; final logical row order/cursor pipeline "
                                "remains independent of physical order"),
                                pattern.nodes.size(), shape.fixed_edges, shape.fixed_path_compositions,
                                shape.optional_groups, shape.variable_length_pieces, plan.initial_driver.display(),
                                edge_order_text(pattern, plan.physical_edge_order)));
  explain_required_segment(b, pattern, plan);

  // All conditions must hold: any piece, second node, explicit order, WHERE clause or auxiliary
  // name means that a plain node scan in default order no longer gives the page directly.
  const bool fast_path = shape.pieces == 0 && pattern.nodes.size() == 1 && shape.order_items == 0 &&
                         !shape.has_where && shape.no_auxiliary_names;
  if (fast_path) {
    const PlannerNode& node = pattern.nodes[0];
    NormalizedNodeQuery query = node.query;
    // Continues after the last node only if the cursor's row key is exactly one node id; the kind
    // test also protects `std::get`, which throws on another alternative. With any other key the
    // query keeps its own starting point.
    if (cursor.cursor && cursor.cursor->logical_row_key.size() == 1 &&
        cursor.cursor->logical_row_key[0].kind() == SortAtomKind::NodeId) {
      query.after = std::get<NodeIdRef>(cursor.cursor->logical_row_key[0].storage).id;
    }
    const uint64_t fetch = node_only_fetch_count(shape, cursor);
    // Checked before planning, so a page that is too large fails without planning work. The cap
    // itself is allowed: with a cap of 1000 a fetch of 1000 passes and 1001 throws.
    if (fetch > settings.max_order_materialization) {
      throw EngineError::invalid_operation(format_text(FMT_COMPILE("graph row {} exceeded configured cap {}"),
                                                       "max_order_materialization",
                                                       settings.max_order_materialization));
    }
    query.limit = fetch;
    const NodeQueryPlan node_plan = plan_node_query(view, query);
    explain_node_candidate_source(b, node.alias, "node-only default-order fast path candidate source", node_plan);
    record_alias_ids(b, node.alias, node.ids);
    return;
  }

  // Without segments the plan's overall driver is the starting point. With segments this block is
  // skipped and each segment shows its own driver below, so a start is not described twice.
  if (plan.required_segments.empty()) {
    if (plan.initial_driver.kind == GraphRowInitialDriver::Kind::NodeAnchor) {
      const PlannerNode& node = pattern.nodes[plan.initial_driver.index];
      explain_node_candidate_source(b, node.alias, "physical initial node driver", plan_driver_query(view, settings, node));
      record_alias_ids(b, node.alias, node.ids);
    } else {
      explain_text_push(b, "InitialRows",
                        "starts from one empty binding row because the chosen physical driver is an edge source or "
                        "deterministic no-anchor fallback");
    }
  }
  // Shows the other nodes that could have been an anchor. Unconstrained nodes and those already in
  // the builder are passed over. Nothing is recorded for the nodes shown, because an alternative
  // binds no rows and must not make later edges appear bound.
  for (const PlannerNode& node : pattern.nodes) {
    if (b.aliases.contains(node.alias) || !node.constrained()) continue;
    // An alternative that cannot be planned is simply not shown.
    const DriverPlan& driver = driver_plan_of(view, settings, node);
    if (driver.plan) explain_node_candidate_source(b, node.alias, "considered physical node anchor alternative", *driver.plan);
  }
  // Segments are walked in plan order, and the aliases recorded by one remain visible to the next,
  // which is how a later segment can start from nodes bound earlier.
  for (const GraphRowRequiredSegment& s : plan.required_segments) {
    if (!s.barriers_before.empty()) {
      explain_text_push(b, "RequiredSegmentBarrier",
                        format_text(FMT_COMPILE("segment={}; barriers_before={}; required fixed pieces on either side are planned "
                                    "independently and never reordered across this boundary"),
                                    s.segment, render_segment_barriers(s.barriers_before)));
    }
    if (s.initial_driver.kind == GraphRowInitialDriver::Kind::NodeAnchor) {
      const PlannerNode& node = pattern.nodes[s.initial_driver.index];
      // A driver already bound by earlier rows needs no source of its own. Otherwise it is
      // explained and recorded before the edge loop, so that the first edge finds its end bound.
      if (!b.aliases.contains(node.alias)) {
        explain_node_candidate_source(b, node.alias,
                                      format_text(FMT_COMPILE("physical initial node driver for required segment {}"), s.segment),
                                      plan_driver_query(view, settings, node));
        record_alias_ids(b, node.alias, node.ids);
      }
    } else {
      explain_text_push(b, "InitialRows",
                        format_text(FMT_COMPILE("segment={}; starts from current binding frontier because the chosen physical "
                                    "driver is an edge source or deterministic no-anchor fallback"),
                                    s.segment));
    }
    // Follows the physical order, not the order of the pattern, because each edge relies on what
    // the previous ones recorded.
    for (const uint64_t e : s.physical_edge_order) {
      explain_edge_pattern_plan(view, settings, pattern, plan.edge_source_codes, e, b);
    }
  }
  // Uses the order of the whole plan only when there are no segments; running it after the segment
  // loop as well would explain those edges a second time.
  if (plan.required_segments.empty()) {
    for (const uint64_t e : plan.physical_edge_order) {
      explain_edge_pattern_plan(view, settings, pattern, plan.edge_source_codes, e, b);
    }
  }
}

}  // namespace quarvelle
