// Graph pipeline requests from Python: the request of query_graph_pipeline and
// explain_graph_pipeline read into the engine's GraphPipelineQuery before the database is
// touched: options, page, stages (match, project/with/return, shortest path, call, union),
// parameters, epoch and output options. Only shapes and Python types are checked here; the
// engine's validation decides whether the stages form a pipeline.
//
// Nested pipelines (call queries, union branches, EXISTS subqueries) count into the nesting
// budget of expressions: a request nested deeper than 256 levels in all is refused with
// ValueError "{} nesting exceeds the maximum depth of 256", so no request can exhaust the stack.
#pragma once

#include <string_view>

#include "binding.h"
#include "pipeline_ir/pipeline_query.h"

namespace quarvelle::py {

GraphPipelineQuery parse_graph_pipeline_request(PyObject* request);
GraphPipelineQuery parse_graph_pipeline_fields(PyObject* dict);

// The object of a call stage or of an EXISTS expression: "query" and "import_aliases".
GraphSubqueryStage parse_subquery_stage(PyObject* dict, std::string_view path);

}  // namespace quarvelle::py
