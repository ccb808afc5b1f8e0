// The plan of a GQL statement as Python dictionaries: the plan record explain_gql returns and
// execute_gql puts under "plan", its read plan and the two limits dictionaries. Keys, their order
// and every text are part of the Python interface.
#pragma once

#include "binding.h"
#include "gql_exec_plan/gql_read_plan.h"

namespace quarvelle::py {

// "kind", "columns", "read", "mutation", "caps" (22 limits), "warnings", "notes".
PyRef gql_plan_to_dict(GqlPlan plan);
// "columns", "target", "native_plan", "pushed_down", "residual", "projection", "row_ops", "caps",
// "warnings".
PyRef gql_read_plan_to_dict(GqlReadPlan plan);
// "allow_full_scan", then the seven read limits.
PyRef gql_limits_to_dict(const GqlReadLimits& limits);

}  // namespace quarvelle::py
