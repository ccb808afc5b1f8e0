// The structural text form of a pipeline request, field by field in declaration order:
// GraphPageRequest { skip: 0, limit: 10, cursor: None }. Expressions holding an EXISTS subquery
// print it in this form (ExistsSubquery(GraphSubqueryStage { query: ..., import_aliases: [..] })).
#pragma once

#include <string>

#include "pipeline_ir/pipeline_query.h"

namespace quarvelle {

// The same forms for the parts a graph-row query shares with a match stage.
void append_graph_pattern_piece_text(std::string& out, const GraphPatternPiece& piece);
void append_graph_project_item_text(std::string& out, const GraphProjectItem& item);
void append_graph_order_item_text(std::string& out, const GraphOrderItem& item);

void append_pipeline_query_text(std::string& out, const GraphPipelineQuery& query);
std::string pipeline_query_text(const GraphPipelineQuery& query);

}  // namespace quarvelle
