// The requests a database keeps parsed for their next pages, one cache per paged request kind.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "engine/graph_row_run.h"
#include "engine/pipeline_run.h"
#include "gql_sema/alias_scope.h"
#include "graph_row_ir/graph_row_query.h"
#include "pipeline_ir/pipeline_query.h"

#include "graph_row_results.h"
#include "request_memo.h"

namespace quarvelle::py {

// What the pages of one kept request share: the engine's memo of the request, the column names
// its pages return and the str its last page gave as "next_cursor" (null when none, or when the
// engine keeps nothing of it): a page that sends that very object back sends the token the engine
// kept, which is then neither converted nor compared.
template <class EngineMemo>
struct PagedRequestMemo {
  EngineMemo engine;
  PageColumnNames columns;
  PyRef issued_cursor;
};

// A GQL statement's parameters as converted, kept under their snapshot for the pages that send
// them again: with the statement text and the limits the conversion read, since those decide
// which parameters are read and what they may hold.
struct KeptGqlParams {
  std::string statement;
  uint64_t max_query_bytes = 0;
  uint64_t max_ast_depth = 0;
  uint64_t max_literal_items = 0;
  uint64_t max_param_bytes = 0;
  std::shared_ptr<const GqlParamMap> params;
};

struct KeptParses {
  KeptRequestParses<GraphRowQuery, PagedRequestMemo<GraphRowPageMemo>> graph_rows;
  KeptRequestParses<GraphPipelineQuery, PagedRequestMemo<PipelinePageMemo>> pipelines;
  KeptRequestParses<KeptGqlParams, std::monostate> gql_params;

  void clear() {
    graph_rows.clear();
    pipelines.clear();
    gql_params.clear();
  }
};

}  // namespace quarvelle::py
