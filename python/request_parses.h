// The requests a database keeps parsed for their next pages, one cache per paged request kind.
#pragma once

#include "engine/graph_row_run.h"
#include "engine/pipeline_run.h"
#include "graph_row_ir/graph_row_query.h"
#include "pipeline_ir/pipeline_query.h"

#include "request_memo.h"

namespace quarvelle::py {

struct KeptParses {
  KeptRequestParses<GraphRowQuery, GraphRowPageMemo> graph_rows;
  KeptRequestParses<GraphPipelineQuery, PipelinePageMemo> pipelines;

  void clear() {
    graph_rows.clear();
    pipelines.clear();
  }
};

}  // namespace quarvelle::py
