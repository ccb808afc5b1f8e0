// The explain of a lowered GQL mutation: how it would run, without running it. The read prefix
// is planned on the given view as a read statement would be planned (a pipeline prefix
// statically, never executed), the operations are described one entry per thing they do, and
// SKIP and LIMIT of the RETURN tail are evaluated. No write transaction is opened, no label token
// allocated, nothing logged or applied.
#pragma once

#include "access/read_snapshot.h"
#include "gql_exec_plan/gql_read_plan.h"
#include "gql_lower/gql_request_options.h"
#include "gql_sema/mutation_plan.h"

namespace quarvelle {

// Throws the errors of read-prefix planning and of SKIP and LIMIT (among them the max_skip
// refusal), as the statement itself would fail with them.
GqlPlan explain_gql_mutation(const ReadView& view, const GqlMutationPlan& plan, const GqlParamMap& params,
                             const GqlRequestOptions& options);

// The operation entries of the plan's operations, in plan order; cannot fail.
std::vector<GqlMutationOperationEntry> format_mutation_operation_plan(const GqlMutationPlan& plan);

}  // namespace quarvelle
