#include "graph_row_exec/var_length_reads.h"

#include <algorithm>
#include <utility>

#include "graph_row_exec/edge_candidate_source.h"
#include "plan/node_executor.h"
#include "plan/node_planner.h"

namespace quarvelle {

namespace {

void raise_peak(uint64_t& peak, uint64_t value) { peak = std::max(peak, value); }

void sort_unique(std::vector<uint64_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace

VarLengthGraph::NodeCandidates ViewVarLengthGraph::node_candidates(const NormalizedNodePattern& pattern,
                                                                   uint64_t limit) {
  NormalizedNodeQuery query = node_query_from_pattern(pattern);
  query.limit = limit;
  const NodeQueryPlan plan = plan_node_query(view_, query);
  NodeQueryPage page = execute_node_query(view_, query, plan, false, cutoffs_);
  reports_.insert(reports_.end(), std::make_move_iterator(page.index_state_reports.begin()),
                  std::make_move_iterator(page.index_state_reports.end()));
  return NodeCandidates{std::move(page.ids), page.has_more};
}

absl::flat_hash_set<uint64_t> ViewVarLengthGraph::verify_endpoints(const NormalizedNodePattern& pattern,
                                                                   std::span<const uint64_t> ids) {
  std::vector<uint64_t> sorted(ids.begin(), ids.end());
  sort_unique(sorted);
  NormalizedNodeQuery query = node_query_from_pattern(pattern);
  query.limit.reset();
  query.after.reset();
  absl::flat_hash_set<uint64_t> accepted;
  for (size_t at = 0; at < sorted.size(); at += kFrontierChunk) {
    const size_t n = std::min(kFrontierChunk, sorted.size() - at);
    const NodeQueryPage page =
        verify_node_candidate_ids(view_, std::span<const uint64_t>(sorted).subspan(at, n), query, false, cutoffs_);
    accepted.insert(page.ids.begin(), page.ids.end());
  }
  return accepted;
}

std::vector<uint64_t> ViewVarLengthGraph::incident_edges(std::span<const uint64_t> nodes, Direction direction,
                                                         const BoundVariableLengthPattern& piece,
                                                         uint64_t max_frontier, uint64_t& frontier_peak) {
  const VariableLengthPieceContext context = variable_length_piece_context(piece);
  std::vector<uint64_t> set(nodes.begin(), nodes.end());
  std::vector<uint64_t> out;
  collect_frontier_incident_edges(view_, direction == Direction::Outgoing ? std::move(set) : std::vector<uint64_t>{},
                                  direction == Direction::Incoming ? set : std::vector<uint64_t>{},
                                  direction == Direction::Both ? set : std::vector<uint64_t>{}, piece.label_ids,
                                  max_frontier, frontier_peak, &context, out);
  return out;
}

std::vector<ExpandedEdge> ViewVarLengthGraph::resolve_edges(std::span<const uint64_t> ids,
                                                            const BoundVariableLengthPattern& piece) {
  return expand_graph_row_frontier(view_, ids, piece.label_ids, piece.filter, at_epoch_, cutoffs_);
}

// The edge source of a one-hop piece comes from the piece itself: its explicit ids, nothing for
// a never-matching piece, else the adjacency of the endpoints the rows bind, united with the
// piece's own edge candidates when some row binds neither endpoint.
std::vector<EdgeOccurrence> ViewVarLengthGraph::one_hop_occurrences(const BoundVariableLengthPattern& piece,
                                                                    std::span<const BindingRow> rows,
                                                                    uint64_t max_frontier, uint64_t& frontier_peak) {
  const VariableLengthPieceContext context = variable_length_piece_context(piece);
  std::vector<uint64_t> ids;
  if (!piece.explicit_edge_ids.empty()) {
    ids = piece.explicit_edge_ids;
    sort_unique(ids);
  } else if (piece.filter.is_match_none() || (piece.label_ids && piece.label_ids->empty())) {
    return {};
  } else {
    std::vector<uint64_t> outgoing, incoming, both;
    bool any_unanchored = false;
    for (const BindingRow& row : rows) {
      const std::optional<uint64_t> start = read_endpoint_slot(row, piece.from_slot);
      const std::optional<uint64_t> end = read_endpoint_slot(row, piece.to_slot);
      if (!start && !end) any_unanchored = true;
      auto add = [&](uint64_t node, bool from_side) {
        if (piece.direction == Direction::Both) {
          both.push_back(node);
        } else if ((piece.direction == Direction::Outgoing) == from_side) {
          outgoing.push_back(node);
        } else {
          incoming.push_back(node);
        }
      };
      if (start) add(*start, true);
      if (end) add(*end, false);
    }
    collect_frontier_incident_edges(view_, std::move(outgoing), std::move(incoming), std::move(both), piece.label_ids,
                                    max_frontier, frontier_peak, &context, ids);
    if (any_unanchored) {
      EdgeCandidateSourceResult source = materialize_edge_candidate_source(
          view_, max_frontier, allow_full_scan_, EdgeCandidatePattern::of(piece), cutoffs_, frontier_peak);
      if (source.planner_refused()) {
        throw EngineError::invalid_operation("graph row required edge pattern requires an anchor or allow_full_scan=true");
      }
      if (const auto* broad = source.too_broad()) {
        reports_.insert(reports_.end(), broad->reports.begin(), broad->reports.end());
        throw variable_length_cap_error("max_frontier", max_frontier, piece);
      }
      const auto& found = *source.materialized();
      reports_.insert(reports_.end(), found.reports.begin(), found.reports.end());
      ids.insert(ids.end(), found.ids.begin(), found.ids.end());
      sort_unique(ids);
    }
  }
  raise_peak(frontier_peak, ids.size());
  if (ids.size() > max_frontier) throw variable_length_cap_error("max_frontier", max_frontier, piece);

  std::vector<EdgeOccurrence> occurrences;
  for (const ExpandedEdge& edge : resolve_edges(ids, piece)) append_edge_occurrences(edge, piece.direction, occurrences);
  sort_edge_occurrences(occurrences);
  raise_peak(frontier_peak, occurrences.size());
  if (occurrences.size() > max_frontier) throw variable_length_cap_error("max_frontier", max_frontier, piece);
  return occurrences;
}

}  // namespace quarvelle
