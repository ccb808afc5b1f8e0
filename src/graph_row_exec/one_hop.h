// A variable-length piece of exactly one hop matches single edges between its endpoints, which is
// what a fixed edge matches: instead of a search per row, the candidate edges are expanded once
// for all rows, their endpoints verified once per side, and each row joined with the edges that
// fit its bound endpoints through an endpoint index. The rows are those the search would give.
#pragma once

#include <vector>

#include "graph_row/binding.h"
#include "graph_row_exec/var_length.h"
#include "graph_row_ir/bound_pattern.h"

namespace quarvelle {

// `rows` hold no null endpoint slot (run_variable_length_paths drops those first).
std::vector<BindingRow> run_one_hop_equivalent(const VarLengthCall& call, const BoundVariableLengthPattern& piece,
                                               std::vector<BindingRow> rows);

}  // namespace quarvelle
