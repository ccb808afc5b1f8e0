// The statement side of GQL mutations: a parsed mutation is validated, its parameters checked and
// it is lowered into a plan; the plan then runs in one write transaction: its read prefix on the
// transaction's begin view, every operation over the bound rows, the staging and one atomic
// commit that checks for conflicting writes. Nothing is written unless the commit succeeds.
//
// The mutation executor sits above the engine folder, so the request entry that tells reads
// from mutations lives here too and hands reads to the engine's read path.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <optional>
#include <string_view>

#include "engine/gql_run.h"
#include "engine/runtime.h"
#include "gql/ast.h"
#include "gql_lower/gql_request_options.h"
#include "gql_lower/lowering_records.h"
#include "gql_mutation/mutation_state.h"
#include "gql_sema/mutation_plan.h"

namespace quarvelle {

// The read lowering's record of a read prefix, as the mutation lowering keeps it: the target and
// the ORDER BY items attached to a graph-row target (their expressions live in the target's
// statement).
struct MutationLoweredRead {
  GqlReadTarget target;
  std::vector<GqlOrderItem> order;
};
const MutationLoweredRead& mutation_lowered_read(const MutationReadPrefix& prefix);
const GqlReadTarget& mutation_read_target(const MutationReadPrefix& prefix);

// What one statement returns: the result, and for a mutation its statistics.
struct GqlStatementResult {
  GqlResult result;
  std::optional<GqlMutationStatementStats> mutation_stats;
};

// Validation, the parameter checks of what the statement references, then the lowering; the
// first error is thrown.
GqlMutationPlan configure_mutation_statement(GqlStatement parsed, const GqlParamMap& params,
                                             const GqlRequestOptions& options);

// The warning of a committed statement whose RETURN rows could not be produced.
std::string committed_mutation_warning(std::string_view failure);

// Runs what follows a successful commit: `step` fills the result's rows and returns the text of
// a failure, or throws one. The writes stand either way, so a failure drops the rows and becomes
// the committed-mutation warning instead of an error a caller would take for "nothing happened"
// and retry.
void run_after_commit(GqlResult& result, const std::function<std::optional<std::string>()>& step);

// Runs a configured plan. Once the commit has succeeded the statement is never reported as
// failed: a later failure (the RETURN projection) comes back as a warning that says the
// mutation was committed, beside the committed statistics.
GqlStatementResult execute_gql_mutation_statement(const DatabaseHandle& handle, const GqlMutationPlan& plan,
                                                  const GqlParamMap& params, const GqlRequestOptions& options,
                                                  std::chrono::steady_clock::time_point started);

// One execute_gql request: a read statement runs on the engine's read path, a mutation through
// the refusals of cursors and of read-only mode, the configuration and the plan's run.
// The parameters are shared so that the pages of a kept read statement are recognised by the
// very map their first page was kept with.
GqlStatementResult run_gql_request(const DatabaseHandle& handle, std::string_view text,
                                   const std::shared_ptr<const GqlParamMap>& params, const GqlRequestOptions& options);

// One explain_gql request: a read statement is planned by the engine's read path; a mutation goes
// through the same refusals and configuration as a run and is then explained on a read view,
// which writes nothing.
GqlPlan explain_gql_request(DatabaseRuntime& runtime, std::string_view text, const GqlParamMap& params,
                            const GqlRequestOptions& options);

}  // namespace quarvelle
