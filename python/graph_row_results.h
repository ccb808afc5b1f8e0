// Graph-row results as Python objects: result values (elements as dictionaries carrying exactly
// their loaded fields) and the page dictionary of query_graph_rows.
#pragma once

#include <string>
#include <vector>

#include "graph_row/row_value.h"
#include "graph_row_exec/page_execution.h"

#include "binding.h"

namespace quarvelle::py {

PyRef graph_row_value_to_py(const GraphRowValue& value);
PyRef graph_node_value_to_dict(const GraphNodeValue& value);
PyRef graph_edge_value_to_dict(const GraphEdgeValue& value);
PyRef graph_path_value_to_dict(const GraphPathValue& value);

// The rows of a page: one dict per row keyed by column, or one list per row with compact_rows.
PyRef graph_rows_to_py(const std::vector<std::string>& columns,
                       const std::vector<std::vector<GraphRowValue>>& rows, bool compact_rows);
// The same of `count` rows held side by side in `flat`.
PyRef graph_rows_to_py(const std::vector<std::string>& columns, const FlatRowValues& flat, size_t count,
                       bool compact_rows);

// "columns", "rows" (dicts by column, or lists with compact_rows), "next_cursor", "stats" and
// "plan", in that order; `plan` is the converted explain or None.
PyRef graph_row_page_to_dict(GraphRowPageResult page, bool compact_rows, PyRef plan);

// The graph-row explain dictionary and the converters of its parts, which pipeline explains share.
PyRef graph_row_explain_to_dict(GraphRowExplain explain);
PyRef explain_row_op_to_dict(GraphRowRowOp op);
PyRef explain_order_to_dict(const GraphRowExplain::Order& order);
PyRef explain_cursor_to_dict(GraphRowExplain::Cursor cursor);
PyRef explain_projection_to_dict(GraphRowExplain::Projection projection);
PyRef explain_summaries_to_dict(GraphRowExplain::Summaries summaries);

}  // namespace quarvelle::py
