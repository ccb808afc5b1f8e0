#include "graph_row_exec/edge_expansion.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "graph_row_exec/adjacency_walk_memo.h"
#include "graph_row_exec/edge_candidate_source.h"
#include "plan/edge_source_summary.h"

namespace quarvelle {

void check_node_slot(const BindingRow& row, const BindingSlot& slot) {
  if (slot.kind != BindingSlotKind::Node) {
    throw EngineError::invalid_operation(fmt::format("graph row binding slot has kind {}, expected {}",
                                                     binding_slot_kind_name(slot.kind), "Node"));
  }
  if (slot.slot_index >= row.nodes.size()) {
    throw EngineError::invalid_operation(
        fmt::format("graph row {} slot {} is out of bounds", "node", slot.slot_index));
  }
}

// Whether every id of `ids` is among `sorted` (ascending, distinct). A chunk's endpoint list is
// ascending and its ids lie close together among the anchors: each id is looked for from where
// the one before it was found, the step widening until it passes the id, so that a run of
// neighbouring anchors costs a few comparisons each rather than a search of the whole list. An
// id below the one before it is looked for from the start.
bool all_among_sorted(std::span<const uint64_t> ids, std::span<const uint64_t> sorted) {
  if (ids.empty()) return true;
  // A chunk of anchors drawn from `sorted` is most often a run of its consecutive entries: the
  // first is found by bisection and the rest compared in place, which costs a page's many small
  // chunks far less than searching for each id.
  const auto first = std::lower_bound(sorted.begin(), sorted.end(), ids.front());
  if (first == sorted.end() || *first != ids.front()) return false;
  const size_t at = static_cast<size_t>(first - sorted.begin());
  if (sorted.size() - at >= ids.size() &&
      std::memcmp(ids.data(), sorted.data() + at, ids.size() * sizeof(uint64_t)) == 0) {
    return true;
  }
  size_t lo = 0;
  std::optional<uint64_t> previous;
  for (const uint64_t id : ids) {
    if (previous && id < *previous) lo = 0;
    previous = id;
    // Every entry before `lo` is below `id`.
    size_t hi = lo;
    for (size_t step = 1; hi < sorted.size() && sorted[hi] < id; step *= 2) {
      lo = hi + 1;
      hi = lo + std::min(step, sorted.size() - lo);
    }
    hi = std::min(hi, sorted.size());
    lo = static_cast<size_t>(std::lower_bound(sorted.begin() + static_cast<std::ptrdiff_t>(lo),
                                              sorted.begin() + static_cast<std::ptrdiff_t>(hi), id) -
                             sorted.begin());
    if (lo == sorted.size() || sorted[lo] != id) return false;
  }
  return true;
}

namespace {

void sort_unique(std::vector<uint64_t>& ids) {
  // Frontiers made from sorted keys arrive sorted: checking costs less than sorting again.
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// Whether the row's node slot holds a node, checking the slot reference first.
EndpointBinding read_endpoint(const BindingRow& row, const BindingSlot& slot) {
  check_node_slot(row, slot);
  return endpoint_binding_of(row, slot);
}

EngineError frontier_cap(uint64_t cap, const VariableLengthPieceContext* piece) {
  return graph_row_cap_error("max_frontier", cap, piece);
}

std::string source_detail(std::string_view planned, std::string_view materialized, std::string_view fallback,
                          bool skipped, std::string_view intersection) {
  return fmt::format(
      "planned_driver={}; materialized_source={}; fallback_source={}; skipped_due_to_empty_frontier={}; "
      "subset_intersection_source_materialized={}",
      planned, materialized, fallback, skipped ? "true" : "false", intersection);
}

// The resolved edges as the piece's occurrences, in occurrence order, under max_frontier;
// `refused` more occurrences were resolved and left out (see WalkEndpointChecks), and count too.
// The list is made in the room the context's join scratch lends, when it has one.
std::vector<EdgeCandidate> edges_to_candidates(const GraphRowExecContext& ctx, std::span<const ExpandedEdge> edges,
                                               Direction direction, uint64_t max_frontier, uint64_t& peak,
                                               const VariableLengthPieceContext* piece, uint64_t refused = 0) {
  std::vector<EdgeCandidate> candidates = ctx.join_scratch ? ctx.join_scratch->candidates.take()
                                                           : std::vector<EdgeCandidate>();
  candidates.reserve(direction == Direction::Both ? edges.size() * 2 : edges.size());
  for (const ExpandedEdge& e : edges) append_edge_occurrences(e, direction, candidates);
  sort_edge_occurrences(candidates);
  const uint64_t resolved = candidates.size() + refused;
  peak = std::max<uint64_t>(peak, resolved);
  if (resolved > max_frontier) throw frontier_cap(max_frontier, piece);
  return candidates;
}

}  // namespace

std::string_view source_choice_name(GraphRowSourceChoice choice) {
  switch (choice) {
    case GraphRowSourceChoice::ExplicitIds: return "ExplicitIds";
    case GraphRowSourceChoice::EndpointAdjacency: return "EndpointAdjacency";
    case GraphRowSourceChoice::EdgeCandidateSource: return "EdgeCandidateSource";
    case GraphRowSourceChoice::MixedEndpointAndEdgeSource: return "MixedEndpointAndEdgeSource";
    case GraphRowSourceChoice::EmptyResult: return "EmptyResult";
    case GraphRowSourceChoice::SkippedEmptyFrontier: return "SkippedEmptyFrontier";
  }
  return "EmptyResult";
}

std::string_view edge_source_mode_name(EdgeSourceMode mode) {
  switch (mode) {
    case EdgeSourceMode::ExplicitEdgeIds: return "ExplicitEdgeIds";
    case EdgeSourceMode::EndpointAdjacency: return "EndpointAdjacency";
    case EdgeSourceMode::EdgeCandidateSource: return "EdgeCandidateSource";
    case EdgeSourceMode::MixedEndpointAndEdgeSource: return "MixedEndpointAndEdgeSource";
    case EdgeSourceMode::EmptyResult: return "EmptyResult";
    case EdgeSourceMode::SkippedEmptyFrontier: return "SkippedEmptyFrontier";
    case EdgeSourceMode::Undecided: return "none";
  }
  return "none";
}

std::string planned_source_name(const BoundEdgePattern& pattern, EdgeSourceMode code) {
  if (code != EdgeSourceMode::Undecided) return std::string(edge_source_mode_name(code));
  if (!pattern.explicit_edge_ids.empty()) return "ExplicitEdgeIds";
  if (pattern.filter.is_match_none() || (pattern.label_ids && pattern.label_ids->empty())) return "EmptyResult";
  return "EndpointAdjacency";
}

void record_source_read(GraphRowExplainBuilder& recorder, const BoundEdgePattern& pattern,
                        GraphRowSourceChoice choice, std::string_view detail, uint64_t count) {
  explain_text_push(recorder, "GraphRowSourceRead",
                    fmt::format("edge={}; choice={}; {}; candidate_ids_after_source={}; every candidate is "
                                "still latest-record verified before binding",
                                edge_pattern_display_name(pattern), source_choice_name(choice), detail, count));
}

void scan_endpoint_adjacency(const ReadView& view, std::vector<uint64_t>& ids, std::vector<uint64_t> outgoing,
                             std::vector<uint64_t> incoming, std::vector<uint64_t> both,
                             const EdgeLabelIds& labels, uint64_t max_frontier, uint64_t& frontier_peak,
                             const VariableLengthPieceContext* piece) {
  sort_unique(ids);
  collect_frontier_incident_edges(view, std::move(outgoing), std::move(incoming), std::move(both), labels,
                                  max_frontier, frontier_peak, piece, ids);
}

GraphEdgeSourceKind choose_piece_edge_source(const GraphRowExecContext& ctx, const BoundEdgePattern& pattern,
                                             EdgeSourcePattern& source) {
  const uint64_t max_frontier = ctx.options().max_frontier;
  const bool allow_full_scan = ctx.options().allow_full_scan;
  // The planner reads the piece's labels and filter beside the frontier; the anchors' choice,
  // when it decides, reads neither, so a page's many small runs copy them only when they plan.
  const auto with_terms = [&]() -> EdgeSourcePattern& {
    source.labels = pattern.label_ids;
    source.filter = pattern.filter;
    return source;
  };
  if (!ctx.edge_source_costs) return choose_endpoint_edge_source(ctx.view, with_terms(), max_frontier, allow_full_scan);
  std::optional<std::optional<CandidateCost>>& costs = (*ctx.edge_source_costs)[&pattern];
  if (AnchorSourceChoices* choices = ctx.anchor_source_choices) {
    // One endpoint list within the anchors: the choice made over all the anchors decides it
    // when that was the adjacency (see AnchorSourceChoices).
    const std::vector<uint64_t>* lists[] = {&source.from_ids, &source.to_ids, &source.either_ids};
    const auto within = [&](const std::vector<uint64_t>& ids) { return all_among_sorted(ids, choices->anchor_ids); };
    const size_t filled = static_cast<size_t>(
        std::count_if(std::begin(lists), std::end(lists), [](const std::vector<uint64_t>* l) { return !l->empty(); }));
    for (uint8_t i = 0; filled == 1 && i < 3; ++i) {
      if (lists[i]->empty() || !within(*lists[i])) continue;
      AnchorSourceChoices::Choice& choice = choices->choices[{&pattern, i}];
      if (!choice.made && choice.estimated < choices->anchor_ids.size() / 4) {
        choice.estimated += lists[i]->size();
        break;
      }
      if (!choice.made) {
        EdgeSourcePattern all = with_terms();
        std::vector<uint64_t>* wide[] = {&all.from_ids, &all.to_ids, &all.either_ids};
        wide[i]->assign(choices->anchor_ids.begin(), choices->anchor_ids.end());
        choice.takes_adjacency = choose_endpoint_edge_source(ctx.view, all, max_frontier, allow_full_scan, costs) ==
                                 GraphEdgeSourceKind::EndpointAdjacency;
        choice.made = true;
      }
      if (choice.takes_adjacency) return GraphEdgeSourceKind::EndpointAdjacency;
    }
  }
  return choose_endpoint_edge_source(ctx.view, with_terms(), max_frontier, allow_full_scan, costs);
}

std::vector<EdgeCandidate> expand_edge_candidates(const GraphRowExecContext& ctx,
                                                  const BoundEdgePattern& pattern, EdgeSourceMode code,
                                                  std::span<const BindingRow> rows,
                                                  const VariableLengthPieceContext* piece) {
  return expand_edge_candidates(ctx, pattern, code, rows, piece, nullptr);
}

std::vector<EdgeCandidate> expand_edge_candidates(const GraphRowExecContext& ctx,
                                                  const BoundEdgePattern& pattern, EdgeSourceMode code,
                                                  std::span<const BindingRow> rows,
                                                  const VariableLengthPieceContext* piece,
                                                  const ExpandedEdgeKeep* keep) {
  return expand_edge_candidates(ctx, pattern, code, rows, piece, keep, nullptr);
}

std::vector<EdgeCandidate> expand_edge_candidates(const GraphRowExecContext& ctx,
                                                  const BoundEdgePattern& pattern, EdgeSourceMode code,
                                                  std::span<const BindingRow> rows,
                                                  const VariableLengthPieceContext* piece,
                                                  const ExpandedEdgeKeep* keep, NodeRecordMemo* memo,
                                                  WalkEndpointChecks* checks) {
  EdgeFrontier frontier;
  bool& any_bound = frontier.any_bound;
  bool& any_unanchored = frontier.any_unanchored;
  bool& all_pairs = frontier.all_pairs;
  all_pairs = !rows.empty();
  std::vector<uint64_t>& outgoing = frontier.outgoing;
  std::vector<uint64_t>& incoming = frontier.incoming;
  std::vector<uint64_t>& both = frontier.both;
  // A list takes room for every row at its first id, rather than growing by doubling; the first
  // list of a step that walks takes the room the previous walk gave back.
  const auto add = [&](std::vector<uint64_t>& list, uint64_t id) {
    if (list.empty()) {
      if (list.capacity() == 0 && ctx.walk_scratch) list = ctx.walk_scratch->frontier.take();
      list.reserve(pattern.direction == Direction::Both ? 2 * rows.size() : rows.size());
    }
    list.push_back(id);
  };
  for (const BindingRow& row : rows) {
    const EndpointBinding from = read_endpoint(row, pattern.from_slot);
    const EndpointBinding to = read_endpoint(row, pattern.to_slot);
    any_bound = any_bound || from.bound || to.bound;
    any_unanchored = any_unanchored || (!from.bound && !to.bound);
    all_pairs = all_pairs && from.bound && to.bound;
    if (from.bound) {
      add(pattern.direction == Direction::Outgoing   ? outgoing
          : pattern.direction == Direction::Incoming ? incoming
                                                     : both,
          from.node);
    }
    if (to.bound) {
      add(pattern.direction == Direction::Outgoing   ? incoming
          : pattern.direction == Direction::Incoming ? outgoing
                                                     : both,
          to.node);
    }
  }
  return expand_edge_candidates(ctx, pattern, code, std::move(frontier), piece, keep, memo, checks);
}

std::vector<EdgeCandidate> expand_edge_candidates(const GraphRowExecContext& ctx,
                                                  const BoundEdgePattern& pattern, EdgeSourceMode code,
                                                  EdgeFrontier frontier, const VariableLengthPieceContext* piece,
                                                  const ExpandedEdgeKeep* keep, NodeRecordMemo* memo,
                                                  WalkEndpointChecks* checks) {
  const uint64_t max_frontier = ctx.options().max_frontier;
  const bool allow_full_scan = ctx.options().allow_full_scan;
  uint64_t& peak = ctx.stats.frontier_peak;
  GraphRowExplainBuilder* recorder = ctx.recorder;
  const bool any_bound = frontier.any_bound;
  const bool any_unanchored = frontier.any_unanchored;
  const bool all_pairs = frontier.all_pairs;
  std::vector<ExpandedEdge>* const walked_out = frontier.walked;
  std::vector<uint64_t>& outgoing = frontier.outgoing;
  std::vector<uint64_t>& incoming = frontier.incoming;
  std::vector<uint64_t>& both = frontier.both;

  std::vector<uint64_t> ids;
  // The ids both endpoint scans found, when the adjacency read them for rows binding both ends.
  std::optional<std::vector<uint64_t>> joined;
  // The edges of `ids` as the candidate source's own run verified them, when that run is all
  // `ids` holds: they are then not read a second time. A memo wants the endpoints' records read.
  std::optional<std::vector<EdgeMeta>> verified;
  const bool want_verified = memo == nullptr;
  const std::string planned = recorder ? planned_source_name(pattern, code) : std::string();
  if (!pattern.explicit_edge_ids.empty()) {
    ids = pattern.explicit_edge_ids;
    sort_unique(ids);
    peak = std::max<uint64_t>(peak, ids.size());
    if (ids.size() > max_frontier) throw frontier_cap(max_frontier, piece);
    if (recorder) {
      record_source_read(*recorder, pattern, GraphRowSourceChoice::ExplicitIds,
                         source_detail(planned, "ExplicitEdgeIds", "none", false, "none"), ids.size());
    }
  } else if (pattern.filter.is_match_none() || (pattern.label_ids && pattern.label_ids->empty())) {
    if (recorder) {
      record_source_read(*recorder, pattern, GraphRowSourceChoice::EmptyResult,
                         source_detail(planned, "EmptyResult", "none", false, "none"), 0);
    }
    return {};
  } else if (any_bound && !any_unanchored) {
    const bool frontier_empty = outgoing.empty() && incoming.empty() && both.empty();
    // The endpoint lists alone: the choice adds the piece's labels and filter if it plans.
    EdgeSourcePattern source;
    // Nothing below reads the raw lists again.
    source.from_ids = std::move(outgoing);
    source.to_ids = std::move(incoming);
    source.either_ids = std::move(both);
    sort_unique(source.from_ids);
    sort_unique(source.to_ids);
    sort_unique(source.either_ids);
    const GraphEdgeSourceKind kind = choose_piece_edge_source(ctx, pattern, source);
    // The frontier lists are already sorted and unique in `source`: the adjacency scan takes
    // them from there rather than sorting the raw per-row lists a second time.
    auto adjacency = [&] {
      if (!all_pairs || pattern.direction == Direction::Both) {
        scan_endpoint_adjacency(ctx.view, ids, std::move(source.from_ids), std::move(source.to_ids),
                                std::move(source.either_ids), pattern.label_ids, max_frontier, peak, piece);
        return;
      }
      // Every row binds both endpoints of a directed piece, so an edge some row can bind lies in
      // the outgoing scan of its from endpoint and in the incoming scan of its to endpoint. The
      // scans run and count against max_frontier as the union does; only the edges both found
      // are resolved afterwards.
      std::vector<uint64_t> from_side, to_side;
      sort_unique(ids);
      collect_incident_edges_in_direction(ctx.view, ids, Direction::Outgoing, std::move(source.from_ids),
                                          pattern.label_ids, max_frontier, peak, piece, &from_side);
      collect_incident_edges_in_direction(ctx.view, ids, Direction::Incoming, std::move(source.to_ids),
                                          pattern.label_ids, max_frontier, peak, piece, &to_side);
      collect_incident_edges_in_direction(ctx.view, ids, Direction::Both, std::move(source.either_ids),
                                          pattern.label_ids, max_frontier, peak, piece);
      joined.emplace();
      std::set_intersection(from_side.begin(), from_side.end(), to_side.begin(), to_side.end(),
                            std::back_inserter(*joined));
    };
    if (kind == GraphEdgeSourceKind::EdgeCandidateSource) {
      EdgeCandidateSourceResult r = materialize_edge_candidate_source(
          ctx.view, max_frontier, allow_full_scan, EdgeCandidatePattern::of(pattern), ctx.cutoffs, peak,
          want_verified);
      if (auto* m = std::get_if<EdgeCandidateSourceResult::Materialized>(&r.outcome)) {
        ctx.reports.insert(ctx.reports.end(), m->reports.begin(), m->reports.end());
        ids = std::move(m->ids);
        verified = std::move(m->metas);
        if (recorder) {
          record_source_read(*recorder, pattern, GraphRowSourceChoice::EdgeCandidateSource,
                             source_detail(planned, m->source_text, "none", false,
                                           m->intersection_text ? *m->intersection_text : "none"),
                             ids.size());
        }
      } else if (auto* t = std::get_if<EdgeCandidateSourceResult::TooBroad>(&r.outcome)) {
        ctx.reports.insert(ctx.reports.end(), t->reports.begin(), t->reports.end());
        adjacency();
        if (recorder) {
          record_source_read(*recorder, pattern, GraphRowSourceChoice::EdgeCandidateSource,
                             source_detail(planned, t->source_text, "EndpointAdjacency", false, "too_broad"),
                             ids.size());
        }
      } else {
        adjacency();
        if (recorder) {
          record_source_read(*recorder, pattern, GraphRowSourceChoice::EdgeCandidateSource,
                             source_detail(planned, "none", "EndpointAdjacency", false, "none"), ids.size());
        }
      }
    } else if (!recorder && !all_pairs && pattern.direction != Direction::Both && pattern.filter.is_match_all() &&
               !ctx.resolved_edges && source.either_ids.empty() &&
               (source.from_ids.empty() != source.to_ids.empty())) {
      // Rows binding one end of a directed piece without edge filter: the adjacency entries
      // carry what resolution would read of each edge, so the edges come from one walk of the
      // frontier; a view the walk does not decide as the scan does takes the scan.
      const bool outgoing = !source.from_ids.empty();
      const std::vector<uint64_t>& frontier = outgoing ? source.from_ids : source.to_ids;
      AdjacencyWalkMemo* const walk_memo =
          ctx.adjacency_walks && !keep && !memo && !piece
              ? &ctx.adjacency_walks->of(&pattern, outgoing, checks && checks->far, ctx.at_epoch)
              : nullptr;
      std::optional<std::vector<ExpandedEdge>> walked = expand_graph_row_adjacency(
          ctx.view, frontier, outgoing ? Direction::Outgoing : Direction::Incoming, pattern.label_ids, ctx.at_epoch,
          ctx.cutoffs, keep, memo, ctx.visible_nodes, max_frontier, peak, piece, walk_memo,
          memo && (!checks || checks->far) ? nullptr : checks, ctx.walk_scratch);
      if (walked) {
        // A walk is directed: each refused edge was one occurrence, and so was each edge the
        // join's WHERE refused.
        const uint64_t refused =
            checks && checks->applied ? checks->far_refused + checks->where_refused : 0;
        if (walked_out) {
          const uint64_t resolved = walked->size() + refused;
          peak = std::max<uint64_t>(peak, resolved);
          if (resolved > max_frontier) throw frontier_cap(max_frontier, piece);
          *walked_out = std::move(*walked);
          if (ctx.walk_scratch) ctx.walk_scratch->frontier.give(std::move(outgoing ? source.from_ids : source.to_ids));
          return {};
        }
        std::vector<EdgeCandidate> candidates =
            edges_to_candidates(ctx, *walked, pattern.direction, max_frontier, peak, piece, refused);
        if (ctx.walk_scratch) {
          ctx.walk_scratch->edges.give(std::move(*walked));
          ctx.walk_scratch->frontier.give(std::move(outgoing ? source.from_ids : source.to_ids));
        }
        return candidates;
      }
      adjacency();
    } else if (!recorder && all_pairs && keep && !memo && pattern.direction != Direction::Both &&
               pattern.filter.is_match_all() && !ctx.resolved_edges && source.either_ids.empty()) {
      // Rows binding both ends of a directed piece without edge filter (a step closing a cycle):
      // the start side's adjacency entries are probed against the pairs the rows hold, and the
      // end side is walked only to count what max_frontier counts.
      std::optional<std::vector<ExpandedEdge>> walked = expand_graph_row_closing_adjacency(
          ctx.view, source.from_ids, source.to_ids, pattern.label_ids, ctx.at_epoch, ctx.cutoffs, *keep,
          ctx.visible_nodes, max_frontier, peak, piece);
      if (walked) return edges_to_candidates(ctx, *walked, pattern.direction, max_frontier, peak, piece);
      adjacency();
    } else {
      adjacency();
      if (recorder) {
        record_source_read(*recorder, pattern, GraphRowSourceChoice::EndpointAdjacency,
                           source_detail(planned, "EndpointAdjacency", "none", frontier_empty, "none"),
                           ids.size());
      }
    }
  } else {
    if (any_bound) {
      scan_endpoint_adjacency(ctx.view, ids, std::move(outgoing), std::move(incoming), std::move(both),
                              pattern.label_ids, max_frontier, peak, piece);
    }
    if (any_unanchored) {
      EdgeCandidateSourceResult r = materialize_edge_candidate_source(
          ctx.view, max_frontier, allow_full_scan, EdgeCandidatePattern::of(pattern), ctx.cutoffs, peak);
      if (r.planner_refused()) {
        throw EngineError::invalid_operation(
            "graph row required edge pattern requires an anchor or allow_full_scan=true");
      }
      if (auto* t = std::get_if<EdgeCandidateSourceResult::TooBroad>(&r.outcome)) {
        if (piece) throw frontier_cap(max_frontier, piece);
        throw EngineError::invalid_operation(fmt::format(
            "graph row max_frontier exceeded configured cap {}; source=EdgeCandidateSource edge={} "
            "planned_source={}",
            max_frontier, edge_pattern_display_name(pattern), t->source_text));
      }
      auto& m = std::get<EdgeCandidateSourceResult::Materialized>(r.outcome);
      ctx.reports.insert(ctx.reports.end(), m.reports.begin(), m.reports.end());
      ids.insert(ids.end(), m.ids.begin(), m.ids.end());
      if (recorder) {
        const std::string name = code == EdgeSourceMode::Undecided
                                     ? (any_bound ? "MixedEndpointAndEdgeSource" : "EdgeCandidateSource")
                                     : planned;
        record_source_read(*recorder, pattern,
                           any_bound ? GraphRowSourceChoice::MixedEndpointAndEdgeSource
                                     : GraphRowSourceChoice::EdgeCandidateSource,
                           source_detail(name, m.source_text, "none", false,
                                         m.intersection_text ? *m.intersection_text : "none"),
                           ids.size());
      }
    }
  }

  sort_unique(ids);
  peak = std::max<uint64_t>(peak, ids.size());
  if (ids.size() > max_frontier) throw frontier_cap(max_frontier, piece);
  if (joined) ids = std::move(*joined);
  // The verified run saw the pattern's own filter and cutoffs on this view.
  const std::vector<ExpandedEdge> edges =
      verified && !joined && verified->size() == ids.size()
          ? expand_verified_edges(*verified, pattern.label_ids, ctx.at_epoch, keep)
          : expand_graph_row_frontier(ctx.view, ids, pattern.label_ids, pattern.filter, ctx.at_epoch, ctx.cutoffs,
                                      keep, memo, ctx.visible_nodes);
  return edges_to_candidates(ctx, edges, pattern.direction, max_frontier, peak, piece);
}

}  // namespace quarvelle
