// The explain of a graph pipeline request, along the road a run of it would take: the plain
// shape of one Match and a plain RETURN is planned by the graph-row planner and never executed;
// every other pipeline is validated and explained statically, or, with the option `profile`,
// executed once in full and the plan the run collected returned (its rows are dropped). One read
// view for the whole call; an explain queues no index-state report.
#pragma once

#include "engine/runtime.h"
#include "pipeline_exec/pipeline_plan.h"
#include "pipeline_ir/pipeline_query.h"

namespace quarvelle {

GraphPipelineExplain explain_graph_pipeline_request(DatabaseRuntime& runtime, const GraphPipelineQuery& request);

}  // namespace quarvelle
