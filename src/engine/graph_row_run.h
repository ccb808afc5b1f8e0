// The engine side of graph-row explains: the page request checked and the cursor decoded before
// any read view is taken, then under a read guard the cursor checked against the request, the
// request lowered and its plan prepared against the view. Nothing is executed.
#pragma once

#include "engine/runtime.h"
#include "graph_row_ir/graph_row_query.h"
#include "graph_row_plan/graph_row_explain.h"

namespace quarvelle {

GraphRowExplain run_graph_row_explain(DatabaseRuntime& runtime, const GraphRowQuery& request);
// The same, lowering the request in place of a copy.
GraphRowExplain run_graph_row_explain(DatabaseRuntime& runtime, GraphRowQuery&& request);

}  // namespace quarvelle
