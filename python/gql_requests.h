// The keyword options and the params dict of a GQL request: the options become the request's
// GqlRequestOptions, and the parameters the statement refers to become its parameter values,
// each held to the request's byte, item and nesting limits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "binding.h"
#include "gql_lower/gql_request_options.h"
#include "gql_sema/alias_scope.h"

namespace quarvelle::py {

// The option arguments as given, in signature order; null for an option left out.
struct GqlOptionArgs {
  PyObject* mode = nullptr;
  PyObject* allow_full_scan = nullptr;
  PyObject* max_rows = nullptr;
  PyObject* cursor = nullptr;
  PyObject* max_cursor_bytes = nullptr;
  PyObject* max_mutation_rows = nullptr;
  PyObject* max_mutation_ops = nullptr;
  PyObject* max_pipeline_rows = nullptr;
  PyObject* max_groups = nullptr;
  PyObject* max_collect_items = nullptr;
  PyObject* max_union_branches = nullptr;
  PyObject* max_subquery_invocations = nullptr;
  PyObject* max_subquery_depth = nullptr;
  PyObject* max_shortest_path_pairs = nullptr;
  PyObject* max_intermediate_bindings = nullptr;
  PyObject* max_frontier = nullptr;
  PyObject* max_path_hops = nullptr;
  PyObject* max_paths_per_start = nullptr;
  PyObject* max_order_materialization = nullptr;
  PyObject* max_skip = nullptr;
  PyObject* max_query_bytes = nullptr;
  PyObject* max_param_bytes = nullptr;
  PyObject* max_ast_depth = nullptr;
  PyObject* max_literal_items = nullptr;
  PyObject* include_plan = nullptr;
  PyObject* profile = nullptr;
  PyObject* compact_rows = nullptr;
  PyObject* include_vectors = nullptr;
};

// The option names in signature order.
const std::vector<std::string>& gql_option_names();

// The arguments of a keyword dict (borrowed); an unknown name is a TypeError.
GqlOptionArgs gql_option_args_from_kwargs(PyObject* kwargs);

// Converts every option in signature order (TypeError / OverflowError naming the argument), then
// checks the mode: QuarvelleError "GQL mode must be 'auto' or 'read_only', got '{}'".
GqlRequestOptions build_gql_request_options(const GqlOptionArgs& args);

// Running totals of the parameters of one request.
struct GqlParamTotals {
  uint64_t items = 0;
  uint64_t bytes = 0;
};

// One parameter value; `name` is the top-level parameter name, also for nested values.
GqlParamValue convert_gql_param(std::string_view name, PyObject* value, uint64_t depth,
                                const GqlRequestOptions& options, GqlParamTotals& totals);

// The parameters the statement refers to (`referenced`, in order) that the dict holds; keys the
// statement does not refer to are never read.
GqlParamMap convert_gql_params(PyObject* params, const std::vector<std::string>& referenced,
                               const GqlRequestOptions& options);

}  // namespace quarvelle::py
