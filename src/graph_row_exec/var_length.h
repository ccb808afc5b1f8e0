// The variable-length path runtime: for each binding row, every path of min_hops to max_hops
// edges between the piece's endpoints, found breadth-first by hop count from the bound side (or
// from the smaller candidate list when neither side is bound), never reusing an edge within one
// path, cached per distinct pair of bound endpoints, and bounded by max_frontier,
// max_paths_per_start and max_intermediate_bindings: a cap that would be passed fails the query,
// nothing is truncated. A piece of exactly one hop is run as a fixed edge instead (one_hop.h).
//
// The runtime reads the graph only through VarLengthGraph, so the search logic does not depend on
// how edges are resolved; the executor hands in the implementation over the query's read view.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "core/engine_error.h"
#include "graph_row/binding.h"
#include "graph_row_exec/edge_occurrence.h"
#include "graph_row_exec/frontier_expansion.h"
#include "graph_row_ir/bound_pattern.h"
#include "graph_row_plan/explain_builder.h"

namespace quarvelle {

// What the runtime reads of the graph. Every method reads the query's one read view at its
// effective epoch under its prune cutoffs; errors are EngineErrors and travel to the caller.
class VarLengthGraph {
 public:
  virtual ~VarLengthGraph() = default;

  struct NodeCandidates {
    // In the node query's order.
    std::vector<uint64_t> ids;
    // The node query reported matches beyond `ids`.
    bool has_more = false;
  };
  // The ids of the nodes `pattern` matches, at most `limit` of them. The node query's
  // index-state reports go to the executor's list.
  virtual NodeCandidates node_candidates(const NormalizedNodePattern& pattern, uint64_t limit) = 0;

  // Of `ids` (any order, repeats allowed), those whose latest visible node satisfies `pattern`
  // and no prune cutoff hides.
  virtual absl::flat_hash_set<uint64_t> verify_endpoints(const NormalizedNodePattern& pattern,
                                                         std::span<const uint64_t> ids) = 0;

  // The ids of the edges incident to `nodes` (ascending, distinct) in `direction`, with the
  // piece's labels, ascending and distinct. Raises frontier_peak and fails with the piece's
  // max_frontier cap error once more than max_frontier nodes or edges are met.
  virtual std::vector<uint64_t> incident_edges(std::span<const uint64_t> nodes, Direction direction,
                                               const BoundVariableLengthPattern& piece,
                                               uint64_t max_frontier, uint64_t& frontier_peak) = 0;

  // The edges of `ids` (ascending, distinct) that resolve: latest visible, a label of the piece,
  // valid at the epoch, both endpoints visible, the piece's filter passed; in input order.
  virtual std::vector<ExpandedEdge> resolve_edges(std::span<const uint64_t> ids,
                                                   const BoundVariableLengthPattern& piece) = 0;

  // What incident_edges and resolve_edges give together for `nodes` (ascending, distinct), read
  // in one walk of their adjacency entries, in any order: the same edges, the same frontier_peak
  // and the same max_frontier failures. Absent, nothing read or counted, where the walk cannot
  // decide the edges as the scan does (an edge filter, a direction of Both, a view holding
  // tombstones): the caller then takes the two steps.
  virtual std::optional<std::vector<ExpandedEdge>> walk_edges(std::span<const uint64_t> nodes, Direction direction,
                                                              const BoundVariableLengthPattern& piece,
                                                              uint64_t max_frontier, uint64_t& frontier_peak) {
    (void)nodes, (void)direction, (void)piece, (void)max_frontier, (void)frontier_peak;
    return std::nullopt;
  }

  // The fixed edge expansion of a one-hop piece over `rows`: the candidate edges oriented for the
  // piece (start on the from-alias side), sorted by start, end, edge id. Its max_frontier
  // failures carry the piece's path name.
  virtual std::vector<EdgeOccurrence> one_hop_occurrences(const BoundVariableLengthPattern& piece,
                                                               std::span<const BindingRow> rows,
                                                               uint64_t max_frontier,
                                                               uint64_t& frontier_peak) = 0;
};

struct VarLengthLimits {
  uint64_t max_intermediate_bindings = 65536;
  uint64_t max_frontier = 65536;
  uint64_t max_paths_per_start = 4096;
  bool allow_full_scan = false;
};

// The executor's statistics: frontier_peak is only raised, paths_enumerated a saturating sum.
struct VarLengthCounters {
  uint64_t& frontier_peak;
  uint64_t& paths_enumerated;
};

// A caller that keeps only the `bound` smallest rows in row order (the logical row key over
// `entries`, nothing before it) and reads nothing of the others: a search over one input row may
// leave unmade the rows that at least `bound` of its rows precede, adding their number to
// `omitted`. Every cap sees them as the rows they stand for.
struct VarLengthRowSelection {
  uint64_t bound = 0;
  std::span<const BindingSlotEntry> entries;
  uint64_t* omitted = nullptr;
};

struct VarLengthCall {
  VarLengthGraph& graph;
  // The alias table of the executor: node patterns and alias to pattern index.
  const BoundGraphPattern& pattern;
  VarLengthLimits limits;
  VarLengthCounters counters;
  // The piece is the plan's last step and the caller only needs to know whether a row exists.
  bool first_row_only = false;
  // The profile sink; the runtime adds one item on success, none on failure.
  GraphRowExplainBuilder* notes = nullptr;
  // Present when the rows go to a bounded selection (see VarLengthRowSelection).
  const VarLengthRowSelection* selection = nullptr;
};

// The rows of `left` extended by every path of the piece, left rows in input order; within a row
// seeds in candidate order, each seed's paths shorter first, then by node ids, then edge ids.
std::vector<BindingRow> run_variable_length_paths(const VarLengthCall& call,
                                                  const BoundVariableLengthPattern& piece,
                                                  std::vector<BindingRow> left);

// The breadth-first search path of run_variable_length_paths for rows without null endpoints,
// whatever the hop range (the runtime sends a one-hop piece to run_one_hop_equivalent instead).
std::vector<BindingRow> search_variable_length_paths(const VarLengthCall& call,
                                                     const BoundVariableLengthPattern& piece,
                                                     std::vector<BindingRow> rows, uint64_t left_rows);

// path_alias, else edge_alias, else "variable_length_piece_{}" with the piece index.
std::string variable_length_path_name(const BoundVariableLengthPattern& piece);
// The piece's name and position as frontier expansion puts them in its cap messages.
VariableLengthPieceContext variable_length_piece_context(const BoundVariableLengthPattern& piece);

// InvalidOperation "graph row {} exceeded configured cap {}; path={}; piece_index={}".
EngineError variable_length_cap_error(std::string_view cap, uint64_t value,
                                      const BoundVariableLengthPattern& piece);

// The node pattern of `alias`: InvalidOperation "graph row runtime is missing node alias '{}'",
// or "graph row runtime node index {} for alias '{}' is out of bounds".
const NormalizedNodePattern& resolve_runtime_node_pattern(const BoundGraphPattern& pattern,
                                                          std::string_view alias);

// A node pattern anchors a search when it has explicit ids, a label filter or a property filter.
bool runtime_node_pattern_anchored(const NormalizedNodePattern& pattern);

// The bound node of endpoint slot `slot`: kind Node ("graph row binding slot has kind {},
// expected {}") within the row's node slots ("graph row node slot {} is out of bounds"); none
// when unbound.
std::optional<uint64_t> read_endpoint_slot(const BindingRow& row, const BindingSlot& slot);

// Appends `left` with the path's endpoints, relationship, path and hidden occurrence bound:
// fails with the max_intermediate_bindings cap error when `out` already holds that many rows;
// a path whose endpoints conflict with the row's bindings (or a zero-hop path with a
// relationship slot) adds nothing.
void append_variable_length_row(uint64_t max_intermediate_bindings,
                                const BoundVariableLengthPattern& piece, const BindingRow& left,
                                std::span<const uint64_t> node_ids, std::span<const uint64_t> edge_ids,
                                std::vector<BindingRow>& out);

}  // namespace quarvelle
