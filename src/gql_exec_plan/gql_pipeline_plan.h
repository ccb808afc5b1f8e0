// The read plan of a GQL statement whose target is a graph pipeline: the pipeline's plan record
// turned into plan lines (one per stage, stage note, nested graph-row step and row operation, and
// the cursor), the target's residual filters and pushed-down filter texts, the row-operation codes
// and the merged warnings; and the statement's plan record around it with the notes of the
// lowering, the pipeline and its stages.
#pragma once

#include "gql_exec_plan/gql_read_plan.h"
#include "pipeline_exec/pipeline_plan.h"

namespace quarvelle {

// Cannot fail.
GqlReadPlan explain_graph_pipeline_text(const GqlReadTarget& target, const GraphPipelinePlan& plan,
                                        const GqlRequestOptions& options);

// The plan record of a pipeline target from the explain record of its run or static explain:
// notes sorted by bytes, each once.
GqlPlan build_gql_target_notes(const GqlReadTarget& target, const GraphPipelineExplain& explain,
                               const GqlRequestOptions& options);

}  // namespace quarvelle
