/*
 * Runs one variable-length piece by lending the path runtime an adapter over the execution
 * context. run_variable_length_step builds that adapter on its stack and bundles it with caps and
 * counters into a call, through which the runtime asks for seeds, hops and far-end checks. A hop
 * has two routes: walk_edges goes from nodes straight to edges when the piece has no edge filter,
 * while incident_edges followed by resolve_edges gathers ids first and applies the filter second.
 * The adapter holds just a reference to the context, so reports and statistics gather there.
 */
#include "graph_row_exec/var_length_reads.h"

#include <utility>

#include "graph_row_exec/edge_expansion.h"
#include "graph_row_exec/fixed_path_executor.h"
#include "plan/node_executor.h"
#include "plan/node_planner.h"

namespace quarvelle {

// Limits are set before planning, so the plan is made for the capped query and not for the full
// one. has_more goes back with the ids, which lets the caller tell a complete answer from one cut
// at the limit.
VarLengthGraph::NodeCandidates ExecVarLengthGraph::node_candidates(const NormalizedNodePattern& pattern,
                                                                   uint64_t limit) {
  NormalizedNodeQuery query = node_query_from_pattern(pattern);
  query.limit = limit;
  const NodeQueryPlan plan = plan_node_query(ctx_.view, query);
  NodeQueryPage page = execute_node_query(ctx_.view, query, plan, false, ctx_.cutoffs);
  // Appended, not assigned: the list may already hold reports from other reads of the same
  // execution.
  ctx_.reports.insert(ctx_.reports.end(), std::make_move_iterator(page.index_state_reports.begin()),
                      std::make_move_iterator(page.index_state_reports.end()));
  return NodeCandidates{std::move(page.ids), page.has_more};
}

absl::flat_hash_set<uint64_t> ExecVarLengthGraph::verify_endpoints(const NormalizedNodePattern& pattern,
                                                                   std::span<const uint64_t> ids) {
  // The far ends were reached over edges whose endpoints the resolution found visible, and a
  // seed is a node a row or a node query bound: a pattern that asks nothing more reads nothing.
  if (accepts_every_visible_node(pattern)) return absl::flat_hash_set<uint64_t>(ids.begin(), ids.end());
  return verify_endpoint_nodes(ctx_, pattern, std::vector<uint64_t>(ids.begin(), ids.end()));
}

// Gives edge ids only. Labels narrow them here, but neither the piece's filter nor the epoch is
// passed on; both come in with resolve_edges, so these ids are candidates and not yet matches.
std::vector<uint64_t> ExecVarLengthGraph::incident_edges(std::span<const uint64_t> nodes, Direction direction,
                                                         const BoundVariableLengthPattern& piece,
                                                         uint64_t max_frontier, uint64_t& frontier_peak) {
  const VariableLengthPieceContext context = variable_length_piece_context(piece);
  std::vector<uint64_t> sets[3];
  // The direction's numeric value picks which of the three sets holds the nodes, and the other two
  // stay empty. This ties the enumerator order to the order of the three set arguments below;
  // changing one without the other would walk edges the wrong way.
  sets[static_cast<size_t>(direction)].assign(nodes.begin(), nodes.end());
  std::vector<uint64_t> out;
  collect_frontier_incident_edges(ctx_.view, std::move(sets[0]), std::move(sets[1]), std::move(sets[2]),
                                  piece.label_ids, max_frontier, frontier_peak, &context, out);
  return out;
}

std::vector<ExpandedEdge> ExecVarLengthGraph::resolve_edges(std::span<const uint64_t> ids,
                                                            const BoundVariableLengthPattern& piece) {
  return expand_graph_row_frontier(ctx_.view, ids, piece.label_ids, piece.filter, ctx_.at_epoch, ctx_.cutoffs);
}

std::optional<std::vector<ExpandedEdge>> ExecVarLengthGraph::walk_edges(std::span<const uint64_t> nodes,
                                                                      Direction direction,
                                                                      const BoundVariableLengthPattern& piece,
                                                                      uint64_t max_frontier, uint64_t& frontier_peak) {
  // This expansion takes no filter argument, so a filtered piece is declined. nullopt means that
  // nothing was walked, unlike an empty vector, which means that no edge was found.
  if (!piece.filter.is_match_all()) return std::nullopt;
  const VariableLengthPieceContext context = variable_length_piece_context(piece);
  // No walk memo: the memo keeps a piece's first hop from a page's anchors, where a path's
  // later hops walk nodes of their own.
  return expand_graph_row_adjacency(ctx_.view, nodes, direction, piece.label_ids, ctx_.at_epoch, ctx_.cutoffs,
                                    nullptr, nullptr, ctx_.visible_nodes, max_frontier, frontier_peak, &context);
}

// The fixed edge expansion of the piece as an edge pattern without a path slot and without a
// recorder of its own: the runtime's note describes the piece.
std::vector<EdgeOccurrence> ExecVarLengthGraph::one_hop_occurrences(const BoundVariableLengthPattern& piece,
                                                                    std::span<const BindingRow> rows,
                                                                    uint64_t max_frontier, uint64_t& frontier_peak) {
  // Field for field the same pattern, so a 1..1 piece gets its edges from the code that serves
  // fixed edges.
  BoundEdgePattern edge;
  edge.filter = piece.filter;
  edge.explicit_edge_ids = piece.explicit_edge_ids;
  edge.alias = piece.edge_alias;
  edge.label_ids = piece.label_ids;
  edge.from_slot = piece.from_slot;
  edge.to_slot = piece.to_slot;
  edge.edge_slot = piece.edge_slot;
  edge.direction = piece.direction;
  edge.from_alias = piece.from_alias;
  edge.to_alias = piece.to_alias;
  // The cap and the peak are the execution's own: the runtime passes exactly those.
  (void)max_frontier;
  (void)frontier_peak;
  const GraphRowExecContext quiet{ctx_.view, ctx_.query, ctx_.at_epoch, ctx_.cutoffs, ctx_.reports, ctx_.stats, nullptr, nullptr};
  const VariableLengthPieceContext context = variable_length_piece_context(piece);
  std::vector<EdgeOccurrence> out = expand_edge_candidates(quiet, edge, EdgeSourceMode::Undecided, rows, &context);
  return out;
}

std::vector<BindingRow> run_variable_length_step(const GraphRowExecContext& ctx, const BoundGraphPattern& pattern,
                                                 const BoundVariableLengthPattern& piece, std::vector<BindingRow> rows,
                                                 bool first_only, GraphRowPathSelection* selection) {
  // Declared ahead of the call that is handed it, and alive until the runtime returns.
  ExecVarLengthGraph graph(ctx);
  const GraphRowOptions& o = ctx.options();
  VarLengthCall call{graph,
                           pattern,
                           VarLengthLimits{o.max_intermediate_bindings, o.max_frontier, o.max_paths_per_start,
                                           o.allow_full_scan},
                           VarLengthCounters{ctx.stats.frontier_peak, ctx.stats.paths_enumerated},
                           first_only,
                           ctx.recorder};
  if (!selection) return run_variable_length_paths(call, piece, std::move(rows));
  // Lives on this frame while the call holds a pointer to it, so the runtime has to finish before
  // this function returns. What it leaves out is reported through the address of the caller's
  // omitted field.
  const VarLengthRowSelection rows_kept{selection->bound, ctx.schema().entries(), &selection->omitted};
  call.selection = &rows_kept;
  return run_variable_length_paths(call, piece, std::move(rows));
}

}  // namespace quarvelle
