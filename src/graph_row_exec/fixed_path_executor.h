// Execution of a normalised graph-row pattern into binding rows, ids only: node anchors start
// rows, each required segment's edges run in its physical order through edge expansion and the
// occurrence join, fixed paths are composed from bound slots, and optional groups and
// variable-length pieces go to their runtimes. Steps run in pattern order and are never moved
// across one another; the rows come out in physical order (the page orders them).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "graph_row/binding.h"
#include "graph_row_exec/exec_context.h"
#include "graph_row_ir/bound_pattern.h"
#include "graph_row_plan/segment_plan.h"

namespace quarvelle {

// The node ids of a node pattern's own query (ascending, above `after` when given): one with
// first_only, else all of them, failing with the max_intermediate_bindings cap when more than
// `cap` match.
std::vector<uint64_t> run_node_source_driver(const GraphRowExecContext& ctx, uint64_t cap,
                                             const NormalizedNodePattern& pattern, bool first_only,
                                             std::optional<uint64_t> after = std::nullopt);

// Whether the pattern has no ids, keys, labels or filter: every node an expansion found visible
// (its endpoint check applies the same cutoffs) passes it without a read.
bool accepts_every_visible_node(const NormalizedNodePattern& pattern);

// The ids of `ids` (any order, repeats allowed) whose latest visible node satisfies the pattern.
absl::flat_hash_set<uint64_t> verify_endpoint_nodes(const GraphRowExecContext& ctx,
                                                    const NormalizedNodePattern& pattern,
                                                    std::vector<uint64_t> ids);

// The rows of the pattern; `input` absent starts from the drivers. `first_only` lets the last
// step stop at its first row. `input_verified`: the nodes the input rows bind in the first
// segment's driver slot were checked visible in the context's view under its cutoffs (a node
// source read them), so that its edge steps need not read them again.
std::vector<BindingRow> execute_graph_row_plan(const GraphRowExecContext& ctx, const BoundGraphPattern& pattern,
                                               const GraphRowSegmentPlan& plan,
                                               std::optional<std::vector<BindingRow>> input, bool first_only,
                                               bool input_verified = false);

}  // namespace quarvelle
