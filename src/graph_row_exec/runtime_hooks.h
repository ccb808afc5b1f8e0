// The runtimes the fixed-path executor hands optional groups and variable-length pieces to.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "graph_row/binding.h"
#include "graph_row_exec/exec_context.h"
#include "graph_row_ir/bound_pattern.h"

namespace quarvelle {

// The OptionalApply step: the rows that replace `left_rows` (left outer: a left row without
// group rows is kept once with the group's introduced slots set to null). `verified_node_slots`:
// the node slots whose bound nodes, in every left row, were checked visible in the context's
// view under its cutoffs.
std::vector<BindingRow> run_optional_apply(const GraphRowExecContext& ctx, const BoundOptionalGroup& group,
                                           std::vector<BindingRow> left_rows,
                                           std::span<const uint64_t> verified_node_slots);

// The VariableLengthPath step: `rows` extended by the piece's paths (path slots hold id lists).
// With first_only it may stop at the first produced row; with `selection`, leave rows unmade
// (see GraphRowPathSelection).
std::vector<BindingRow> run_variable_length_paths(const GraphRowExecContext& ctx,
                                                  const BoundGraphPattern& pattern,
                                                  const BoundVariableLengthPattern& piece,
                                                  std::vector<BindingRow> rows, bool first_only,
                                                  GraphRowPathSelection* selection = nullptr);

}  // namespace quarvelle
