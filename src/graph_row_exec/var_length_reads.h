// The variable-length runtime's reads over one query's read view: endpoint candidates as node
// queries, endpoint verification against the latest visible nodes, and hops through the frontier
// expansion every fixed edge uses, all at the query's epoch under its prune cutoffs.
#pragma once

#include <cstdint>
#include <vector>

#include "access/prune_rule.h"
#include "access/read_snapshot.h"
#include "graph_row_exec/var_length.h"
#include "segment/index_state_report.h"

namespace quarvelle {

class ViewVarLengthGraph final : public VarLengthGraph {
 public:
  // `reports` receives the index-state reports of the node queries; all references outlive
  // the object.
  ViewVarLengthGraph(const ReadView& view, int64_t at_epoch, PruneCutoffs cutoffs, bool allow_full_scan,
                     std::vector<IndexStateReport>& reports)
      : view_(view), at_epoch_(at_epoch), cutoffs_(cutoffs), allow_full_scan_(allow_full_scan), reports_(reports) {}

  NodeCandidates node_candidates(const NormalizedNodePattern& pattern, uint64_t limit) override;
  absl::flat_hash_set<uint64_t> verify_endpoints(const NormalizedNodePattern& pattern,
                                                 std::span<const uint64_t> ids) override;
  std::vector<uint64_t> incident_edges(std::span<const uint64_t> nodes, Direction direction,
                                       const BoundVariableLengthPattern& piece, uint64_t max_frontier,
                                       uint64_t& frontier_peak) override;
  std::vector<ExpandedEdge> resolve_edges(std::span<const uint64_t> ids,
                                          const BoundVariableLengthPattern& piece) override;
  std::vector<EdgeOccurrence> one_hop_occurrences(const BoundVariableLengthPattern& piece,
                                                  std::span<const BindingRow> rows, uint64_t max_frontier,
                                                  uint64_t& frontier_peak) override;

 private:
  const ReadView& view_;
  int64_t at_epoch_;
  PruneCutoffs cutoffs_;
  bool allow_full_scan_;
  std::vector<IndexStateReport>& reports_;
};

}  // namespace quarvelle
