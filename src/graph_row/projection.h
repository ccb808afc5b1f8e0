// Return projection: one binding row of a finished page into one output row of result values,
// with graph elements as bare ids, element records in a fixed form, or records restricted to
// the selected fields. Projection reads only what hydration loaded; a needed field that is
// absent fails, never turns into null.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/property_selection.h"
#include "graph_row/binding.h"
#include "graph_row/expr.h"
#include "graph_row/row_value.h"
#include "util/large_block_alloc.h"

namespace quarvelle {

enum class GraphOutputMode : uint8_t { Ids, Elements, Projected };

struct GraphOutputOptions {
  GraphOutputMode mode = GraphOutputMode::Ids;
  bool compact_rows = false;
  bool include_vectors = false;
};

enum class GraphElementForm : uint8_t { IdOnly, Compact, Full };


enum class VectorSelection : uint8_t { None, Dense, Sparse, Both };

struct GraphSelectedNodeProjection {
  bool id = false;
  bool labels = false;
  bool key = false;
  PropertySelection props;
  bool weight = false;
  bool created_at = false;
  bool updated_at = false;
  VectorSelection vectors = VectorSelection::None;
};

struct GraphSelectedEdgeProjection {
  bool id = false;
  bool from = false;
  bool to = false;
  bool label = false;
  PropertySelection props;
  bool weight = false;
  bool created_at = false;
  bool updated_at = false;
  bool valid_from = false;
  bool valid_to = false;
};

struct GraphSelectedPathProjection {
  bool node_ids = false;
  bool edge_ids = false;
  std::optional<GraphSelectedNodeProjection> nodes;
  std::optional<GraphSelectedEdgeProjection> edges;
};

using GraphSelectedProjection =
    std::variant<GraphSelectedNodeProjection, GraphSelectedEdgeProjection, GraphSelectedPathProjection>;

struct GraphProjectionMode {
  enum class Kind : uint8_t { Auto, IdOnly, Element, Selected };
  Kind kind = Kind::Auto;
  GraphElementForm form = GraphElementForm::Full;  // Element
  GraphSelectedProjection selection;               // Selected
};

// What projection reads of a return item: its bound expression and its projection mode.
struct BoundProjectItem {
  BoundGraphRowExpr expr;
  GraphProjectionMode projection;
};

std::vector<GraphRowValue> project_output_row(const RowView& row, std::span<const BoundProjectItem> items,
                                              const GraphOutputOptions& options);
GraphRowValue project_return_item(const BoundGraphRowExpr& expr, const BoundProjectItem& item,
                                  const GraphOutputOptions& options, const RowView& row);
// As project_output_row, the row's values appended to `out` (a vector of GraphRowValue).
template <typename Values>
void project_output_row_into(const RowView& row, std::span<const BoundProjectItem> items,
                             const GraphOutputOptions& options, Values& out) {
  for (const auto& item : items) out.push_back(project_return_item(item.expr, item, options, row));
}

// The values of a page's rows side by side, which a statement fills once and frees at its end:
// from a quarter of a large block up they reuse kept pages, where the ordinary allocator maps
// fresh ones that fault one by one as the values go in and hands them back on every free.
using FlatRowValues = std::vector<GraphRowValue, LargeBlockAllocator<GraphRowValue, kLargeBlockBytes / 4>>;
GraphRowValue project_value_by_mode(const GraphExprValue& value, const GraphProjectionMode& mode,
                                    bool include_vectors, GraphOutputMode output_mode);
GraphRowValue project_id_value(const GraphExprValue& value);
GraphRowValue project_element_value(const GraphExprValue& value, GraphElementForm form, bool include_vectors);
GraphRowValue project_selected_expression(const GraphExprValue& value, const GraphSelectedProjection& selection,
                                          bool include_vectors);
GraphNodeValue project_node_element(const BoundNode& node, GraphElementForm form, bool include_vectors);
GraphEdgeValue project_edge_element(const BoundEdge& edge, GraphElementForm form);
GraphNodeValue project_selected_node(const BoundNode& node, const GraphSelectedNodeProjection& selection,
                                     bool include_vectors);
GraphEdgeValue project_selected_edge(const BoundEdge& edge, const GraphSelectedEdgeProjection& selection);
std::optional<RowMap> select_properties(const RowMap* loaded, const PropertySelection& selection,
                                        std::string_view context, bool node);

}  // namespace quarvelle
