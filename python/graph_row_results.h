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

// The column names of one request's pages as str objects, made at its first page and shared by
// the pages after it, which name the same columns: a str cannot be changed, so every page's row
// dicts may hold the same keys, and its "columns" list (a new list on every page, since its
// caller may change it) the same items.
class PageColumnNames {
 public:
  // The names of `columns`, made again only where they are not the kept ones.
  const std::vector<PyRef>& of(const std::vector<std::string>& columns);

 private:
  std::vector<std::string> names_;
  std::vector<PyRef> objects_;
};

// A page's "columns": a new list of the request's column names.
PyRef page_columns_list(const std::vector<PyRef>& names);
// The rows of a page under the columns `names` (see graph_rows_to_py): `rows`, or when that is
// empty, the `count` rows side by side in `flat` (see GraphRowPageResult::flat_rows).
PyRef page_rows_to_py(const std::vector<PyRef>& names, const std::vector<std::vector<GraphRowValue>>& rows,
                      const FlatRowValues& flat, size_t count, bool compact_rows);

// "columns", "rows" (dicts by column, or lists with compact_rows), "next_cursor", "stats" and
// "plan", in that order; `plan` is the converted explain or None; `names` holds the request's
// column names kept for its pages.
PyRef graph_row_page_to_dict(GraphRowPageResult page, bool compact_rows, PyRef plan, PageColumnNames& names);

// The graph-row explain dictionary and the converters of its parts, which pipeline explains share.
PyRef graph_row_explain_to_dict(GraphRowExplain explain);
PyRef explain_row_op_to_dict(GraphRowRowOp op);
PyRef explain_order_to_dict(const GraphRowExplain::Order& order);
PyRef explain_cursor_to_dict(GraphRowExplain::Cursor cursor);
PyRef explain_projection_to_dict(GraphRowExplain::Projection projection);
PyRef explain_summaries_to_dict(GraphRowExplain::Summaries summaries);

}  // namespace quarvelle::py
