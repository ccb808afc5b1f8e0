/*
 * Passes optional groups and variable-length pieces straight on to the steps that run them, adding
 * no checks or state of its own.
 */
#include "graph_row_exec/runtime_hooks.h"

#include "graph_row_exec/optional_apply_step.h"
#include "graph_row_exec/var_length_reads.h"

namespace quarvelle {

std::vector<BindingRow> run_optional_apply(const GraphRowExecContext& ctx, const BoundOptionalGroup& group,
                                           std::vector<BindingRow> left_rows,
                                           std::span<const uint64_t> verified_node_slots) {
  // `left_rows` is this call's own vector, so moving it hands the rows on without copying them.
  return run_optional_apply_step(ctx, group, std::move(left_rows), verified_node_slots);
}

std::vector<BindingRow> run_variable_length_paths(const GraphRowExecContext& ctx, const BoundGraphPattern& pattern,
                                                  const BoundVariableLengthPattern& piece, std::vector<BindingRow> rows,
                                                  bool first_only, GraphRowPathSelection* selection) {
  // `selection` goes through as it came, null included.
  return run_variable_length_step(ctx, pattern, piece, std::move(rows), first_only, selection);
}

}  // namespace quarvelle
