// The structural text form of a pipeline request, field by field in declaration order:
// GraphPageRequest { skip: 0, limit: 10, cursor: None }. Expressions holding an EXISTS subquery
// print it in this form (ExistsSubquery(GraphSubqueryStage { query: ..., import_aliases: [..] })).
#pragma once

#include <string>

#include "pipeline_ir/pipeline_query.h"

namespace quarvelle {

void append_pipeline_query_text(std::string& out, const GraphPipelineQuery& query);
std::string pipeline_query_text(const GraphPipelineQuery& query);

}  // namespace quarvelle
