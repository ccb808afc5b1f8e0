// The optional-group step of one graph-row execution: the group's inner pattern planned and run
// by the executor, its WHERE hydrated through the execution's view, under its row cap.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "graph_row/binding.h"
#include "graph_row_exec/exec_context.h"
#include "graph_row_ir/bound_pattern.h"

namespace quarvelle {

// `verified_node_slots`: see run_optional_apply.
std::vector<BindingRow> run_optional_apply_step(const GraphRowExecContext& ctx, const BoundOptionalGroup& group,
                                                std::vector<BindingRow> left_rows,
                                                std::span<const uint64_t> verified_node_slots);

}  // namespace quarvelle
