// The parameters a pipeline's expressions refer to: resolved by name against the request's map,
// then bounded in nesting depth, bytes (strings, byte strings, map keys) and items (list items,
// map entries) by max_ast_depth, max_param_bytes and max_literal_items. Parameters that no
// expression refers to are never looked at.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/prop_value.h"
#include "graph_row_ir/expr_checks.h"
#include "graph_row_ir/graph_row_query.h"
#include "pipeline_ir/pipeline_query.h"

namespace quarvelle {

using ReferencedParams = std::vector<std::pair<std::string, PropValue>>;

// In name order; the first missing name fails with "graph pipeline expression references missing
// param '{}'".
ReferencedParams check_pipeline_params(const ParamNameSet& names, const GraphParamMap& params);

struct ParamBudgetTotals {
  uint64_t bytes = 0;
  uint64_t items = 0;
};

// One parameter against the limits; the totals are shared by every parameter of one request.
void check_param_budget(std::string_view name, const PropValue& value, const GraphPipelineOptions& options,
                        ParamBudgetTotals& totals);

// The graph-row query's referenced parameters (graph-row missing-param message), budgeted with
// fresh totals and the pipeline's limits.
void check_graph_row_param_budget(const GraphRowQuery& query, const GraphPipelineOptions& options);

}  // namespace quarvelle
