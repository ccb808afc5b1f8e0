// The candidates of one fixed edge piece for a frontier of rows: where its edge ids come from
// (explicit ids, the adjacency of the endpoints the rows bind, an edge candidate source planned
// as edge queries, or both), the max_frontier cap, and the resolved edges oriented as the piece
// reads them, sorted by (bound_from, bound_to, edge id). Nothing is bound here and endpoint nodes
// are not checked against their node patterns: the executor does both.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "graph_row/binding.h"
#include "graph_row_exec/edge_occurrence.h"
#include "graph_row_exec/exec_context.h"
#include "graph_row_exec/frontier_expansion.h"
#include "graph_row_ir/bound_pattern.h"
#include "graph_row_plan/plan_pattern.h"
#include "plan/edge_source_summary.h"

namespace quarvelle {

// An oriented candidate: start is the node the piece's from alias gets, end the to alias's.
using EdgeCandidate = EdgeOccurrence;

// The source actually read, as runtime items name it.
enum class GraphRowSourceChoice : uint8_t {
  ExplicitIds = 0,
  EndpointAdjacency = 1,
  EdgeCandidateSource = 2,
  MixedEndpointAndEdgeSource = 3,
  EmptyResult = 4,
  SkippedEmptyFrontier = 5,
};
std::string_view source_choice_name(GraphRowSourceChoice choice);
std::string_view edge_source_mode_name(EdgeSourceMode mode);

// The planner's source name of the piece for its code (Undecided named by the piece itself).
std::string planned_source_name(const BoundEdgePattern& pattern, EdgeSourceMode code);

// Appends "GraphRowSourceRead" to the recorder.
void record_source_read(GraphRowExplainBuilder& recorder, const BoundEdgePattern& pattern,
                        GraphRowSourceChoice choice, std::string_view detail, uint64_t count);

// The endpoint adjacency of the three frontier sets (outgoing, incoming, both), appended to
// `ids` (kept ascending and unique) under max_frontier.
void scan_endpoint_adjacency(const ReadView& view, std::vector<uint64_t>& ids, std::vector<uint64_t> outgoing,
                             std::vector<uint64_t> incoming, std::vector<uint64_t> both,
                             const EdgeLabelIds& labels, uint64_t max_frontier, uint64_t& frontier_peak,
                             const VariableLengthPieceContext* piece);

std::vector<EdgeCandidate> expand_edge_candidates(const GraphRowExecContext& ctx,
                                                  const BoundEdgePattern& pattern, EdgeSourceMode code,
                                                  std::span<const BindingRow> rows,
                                                  const VariableLengthPieceContext* piece = nullptr);
// As above, with `keep` handed to the frontier's resolution (see expand_graph_row_frontier).
std::vector<EdgeCandidate> expand_edge_candidates(const GraphRowExecContext& ctx,
                                                  const BoundEdgePattern& pattern, EdgeSourceMode code,
                                                  std::span<const BindingRow> rows,
                                                  const VariableLengthPieceContext* piece,
                                                  const ExpandedEdgeKeep* keep);
// As above, the endpoints read into `memo` when it is given; `checks` (only without `memo`) is
// handed to the adjacency walk when the walk serves (see WalkEndpointChecks).
std::vector<EdgeCandidate> expand_edge_candidates(const GraphRowExecContext& ctx,
                                                  const BoundEdgePattern& pattern, EdgeSourceMode code,
                                                  std::span<const BindingRow> rows,
                                                  const VariableLengthPieceContext* piece,
                                                  const ExpandedEdgeKeep* keep, NodeRecordMemo* memo,
                                                  WalkEndpointChecks* checks = nullptr);

// The endpoints a frontier of rows binds for one piece, by the direction each is read in, and
// whether some row binds an endpoint, some binds neither, and every row binds both.
// `walked`, when given: where the edges come from one walk of the frontier's adjacency (see
// expand_graph_row_adjacency), they are left there in walk order, counted against max_frontier as
// their occurrences are, and no candidate is made of them (the call returns none); the caller
// gives the list's room back to the context's walk scratch. Otherwise it is left empty.
struct EdgeFrontier {
  std::vector<uint64_t> outgoing, incoming, both;
  bool any_bound = false;
  bool any_unanchored = false;
  bool all_pairs = false;
  std::vector<ExpandedEdge>* walked = nullptr;
};
// As above, for the frontier the rows would bind, without the rows: a caller that knows only the
// endpoint ids asks for the same candidates.
std::vector<EdgeCandidate> expand_edge_candidates(const GraphRowExecContext& ctx,
                                                  const BoundEdgePattern& pattern, EdgeSourceMode code,
                                                  EdgeFrontier frontier, const VariableLengthPieceContext* piece,
                                                  const ExpandedEdgeKeep* keep, NodeRecordMemo* memo,
                                                  WalkEndpointChecks* checks = nullptr);

// Whether the frontier of `pattern` in `source` reads the piece's edge candidate source or the
// endpoint adjacency (choose_endpoint_edge_source under the query's max_frontier and opt-in),
// through the context's memo of candidate source costs when it has one. `source` holds the
// frontier's endpoint lists; the piece's labels and filter are copied into it when the choice
// plans, and its lists are left as they were.
GraphEdgeSourceKind choose_piece_edge_source(const GraphRowExecContext& ctx, const BoundEdgePattern& pattern,
                                             EdgeSourcePattern& source);

// Whether every id of `ids` is among `sorted` (ascending, distinct); fastest when `ids` ascends
// through neighbouring entries of `sorted`, as an anchor chunk's endpoints do.
bool all_among_sorted(std::span<const uint64_t> ids, std::span<const uint64_t> sorted);

// InvalidOperation unless `slot` is a node slot inside the row.
void check_node_slot(const BindingRow& row, const BindingSlot& slot);

}  // namespace quarvelle
