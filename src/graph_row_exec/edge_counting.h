// The last edge step of a collapsing run answered from the adjacency lists alone. When every row
// binds the same one endpoint of a one-direction piece without edge filter, the far end accepts
// every visible node and the caller reads neither the far end nor the edge (its weight aside),
// the step's collapsed answer is, per input row, the number of its node's edges: the sources'
// adjacency entries carry the label, the validity window and the weight, so the edges are never
// resolved one by one, sorted as occurrences or joined into rows they would only count.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "graph_row/binding.h"
#include "graph_row_exec/exec_context.h"
#include "graph_row_ir/bound_pattern.h"

namespace quarvelle {

// The collapsed rows of the step (see GraphRowCollapse) exactly as the general expansion and
// join would give them: the same rows, weights, weights read in row order, caps and cap errors.
// `far` is the node pattern of the endpoint the rows leave unbound. The rows are consumed when
// the answer is given, left as they were when it is absent. Absent when the step is not
// of that shape or the view leaves a case this road does not decide as the general one does
// (tombstones in the view, a frontier over max_frontier, an edge candidate source preferred to
// the adjacency): the caller then runs the general expansion, nothing having been changed.
std::optional<std::vector<BindingRow>> count_collapsed_edge_step(const GraphRowExecContext& ctx,
                                                                 const BoundEdgePattern& edge,
                                                                 const NormalizedNodePattern& far,
                                                                 std::vector<BindingRow>& rows,
                                                                 GraphRowCollapse& collapse);

// The same step over rows that bind nothing but their one endpoint, given as that node's id per
// row in row order (`from_bound`: the piece's from endpoint): the rows the step keeps are left as
// their ids in `collapse.node_ids`, with the weights and the statistics the row road gives them.
// False when the row road must decide, nothing having been changed; true when answered, the
// rows then being `collapse.node_ids` if `collapse.applied` and none otherwise.
bool count_collapsed_node_edges(const GraphRowExecContext& ctx, const BoundEdgePattern& edge,
                                const NormalizedNodePattern& far, bool from_bound, std::span<const uint64_t> ids,
                                GraphRowCollapse& collapse);

}  // namespace quarvelle
