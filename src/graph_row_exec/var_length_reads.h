// The variable-length runtime's reads in one graph-row execution: endpoint candidates as node
// queries, endpoint verification and one-hop edges through the executor's own machinery, and hops
// through the frontier expansion every fixed edge uses, at the query's epoch under its prune
// cutoffs. Index-state reports go to the execution's list.
#pragma once

#include <cstdint>
#include <vector>

#include "graph_row_exec/exec_context.h"
#include "graph_row_exec/var_length.h"

namespace quarvelle {

class ExecVarLengthGraph final : public VarLengthGraph {
 public:
  // `ctx` outlives the object.
  explicit ExecVarLengthGraph(const GraphRowExecContext& ctx) : ctx_(ctx) {}

  NodeCandidates node_candidates(const NormalizedNodePattern& pattern, uint64_t limit) override;
  absl::flat_hash_set<uint64_t> verify_endpoints(const NormalizedNodePattern& pattern,
                                                 std::span<const uint64_t> ids) override;
  std::vector<uint64_t> incident_edges(std::span<const uint64_t> nodes, Direction direction,
                                       const BoundVariableLengthPattern& piece, uint64_t max_frontier,
                                       uint64_t& frontier_peak) override;
  std::vector<ExpandedEdge> resolve_edges(std::span<const uint64_t> ids,
                                          const BoundVariableLengthPattern& piece) override;
  std::optional<std::vector<ExpandedEdge>> walk_edges(std::span<const uint64_t> nodes, Direction direction,
                                                      const BoundVariableLengthPattern& piece, uint64_t max_frontier,
                                                      uint64_t& frontier_peak) override;
  std::vector<EdgeOccurrence> one_hop_occurrences(const BoundVariableLengthPattern& piece,
                                                  std::span<const BindingRow> rows, uint64_t max_frontier,
                                                  uint64_t& frontier_peak) override;

 private:
  const GraphRowExecContext& ctx_;
};

// The variable-length step of an execution: the runtime over the execution's reads, caps and
// statistics.
std::vector<BindingRow> run_variable_length_step(const GraphRowExecContext& ctx, const BoundGraphPattern& pattern,
                                                 const BoundVariableLengthPattern& piece, std::vector<BindingRow> rows,
                                                 bool first_only, GraphRowPathSelection* selection = nullptr);

}  // namespace quarvelle
