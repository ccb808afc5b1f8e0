// The plan of a graph pipeline and its run statistics as dictionaries. The keys, their order and
// every text are part of the Python interface; the texts are copied from the engine unchanged.
#pragma once

#include "pipeline_exec/pipeline_plan.h"

#include "binding.h"

namespace quarvelle::py {

// Thirteen keys: columns, effective_at_epoch, fingerprint, stages, row_ops, order, cursor,
// projection, caps, summaries, stats, warnings, notes. Consumes the record.
PyRef graph_pipeline_explain_to_dict(GraphPipelineExplain explain);
// The twenty reported limits; include_plan and profile are not among them.
PyRef pipeline_limits_to_dict(const GraphPipelineOptions& options);
PyRef pipeline_stats_to_dict(GraphPipelineStats stats);

}  // namespace quarvelle::py
