// The request form of a graph-row query: node patterns bound to aliases, the pieces that join
// them (edges, optional groups, variable-length paths), a WHERE over the whole binding, RETURN and
// ORDER BY items, the page request, parameters, the read epoch, output options and caps. Plain
// data: every value owns its parts, pieces name node patterns only by alias, and copies are deep.
// Nothing here is checked; lowering (graph_row_ir/lowering.h) checks a built query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/prop_value.h"
#include "core/sort_direction.h"
#include "graph/neighbors.h"
#include "graph_row/cursor.h"
#include "graph_row/expr.h"
#include "graph_row/projection.h"
#include "memtable/memtable_adjacency.h"
#include "query/query_requests.h"

namespace quarvelle {

// Caps and switches; every default is what a request that omits the key gets.
struct GraphRowOptions {
  bool allow_full_scan = false;
  uint64_t max_intermediate_bindings = 65536;
  uint64_t max_frontier = 65536;
  uint8_t max_path_hops = 16;
  uint64_t max_paths_per_start = 4096;
  uint64_t max_page_limit = 10000;
  uint64_t max_order_materialization = 65536;
  uint64_t max_cursor_bytes = 16384;
  uint64_t max_query_bytes = 1048576;
  bool include_plan = false;
  bool profile = false;

  bool operator==(const GraphRowOptions&) const = default;
};

// The page size a request without "limit" gets: the smaller of max_page_limit and 1000.
inline uint64_t default_graph_row_page_limit(const GraphRowOptions& options) {
  return options.max_page_limit < 1000 ? options.max_page_limit : 1000;
}

// A node bound to `alias`; the restrictions are those of a node query of the same names.
struct GraphNodePattern {
  std::string alias;
  std::optional<NodeLabelFilter> label_filter;
  std::vector<uint64_t> ids;
  // Every entry carries its own label.
  std::vector<NodeKeyQuery> keys;
  std::optional<NodeFilter> filter;
};

// One edge between two bound nodes; without `alias` it is bound only in a hidden occurrence slot.
struct GraphEdgePattern {
  std::optional<std::string> alias;
  std::string from_alias;
  std::string to_alias;
  // Of the stored edge as seen from `from_alias`.
  Direction direction = Direction::Outgoing;
  // Empty: any label.
  std::vector<std::string> label_filter;
  std::optional<EdgeFilter> filter;
};

// A path of min_hops..max_hops edges; `label_filter` and `filter` apply to every edge of it.
// Without `path_alias` and `edge_alias` it is bound only in a hidden occurrence slot.
struct GraphVariableLengthPattern {
  std::optional<std::string> path_alias;
  // Only for 1..1 pieces: the slot of the path's one edge.
  std::optional<std::string> edge_alias;
  std::string from_alias;
  std::string to_alias;
  Direction direction = Direction::Outgoing;
  std::vector<std::string> label_filter;
  std::optional<EdgeFilter> filter;
  uint8_t min_hops = 1;
  uint8_t max_hops = 1;
};

struct GraphPatternPiece;

// Pieces whose bindings may stay unbound; groups nest.
struct GraphOptionalGroup {
  std::vector<GraphPatternPiece> pieces;
  // A predicate over the group's bindings.
  std::optional<GraphRowExpr> where_;
};

struct GraphPatternPiece {
  // In declared order: Edge, Optional, VariableLength.
  using Variant = std::variant<GraphEdgePattern, GraphOptionalGroup, GraphVariableLengthPattern>;
  Variant piece;

  GraphPatternPiece(GraphEdgePattern p) : piece(std::move(p)) {}
  GraphPatternPiece(GraphOptionalGroup p) : piece(std::move(p)) {}
  GraphPatternPiece(GraphVariableLengthPattern p) : piece(std::move(p)) {}

  const GraphEdgePattern* edge() const { return std::get_if<GraphEdgePattern>(&piece); }
  const GraphOptionalGroup* optional() const { return std::get_if<GraphOptionalGroup>(&piece); }
  const GraphVariableLengthPattern* variable_length() const {
    return std::get_if<GraphVariableLengthPattern>(&piece);
  }
  GraphEdgePattern* edge() { return std::get_if<GraphEdgePattern>(&piece); }
  GraphOptionalGroup* optional() { return std::get_if<GraphOptionalGroup>(&piece); }
  GraphVariableLengthPattern* variable_length() {
    return std::get_if<GraphVariableLengthPattern>(&piece);
  }
};

// The element formats of an Element projection: IdOnly, Compact, Full.
using GraphElementFormat = GraphElementForm;
using OrderDirection = SortDirection;

// One RETURN or projection item. Without `alias` the column is named after the expression.
struct GraphProjectItem {
  GraphRowExpr expr;
  std::optional<std::string> alias;
  GraphProjectionMode projection;
};

struct GraphOrderItem {
  GraphRowExpr expr;
  OrderDirection direction = OrderDirection::Asc;
};

// The items of a pipeline projection stage: `*` or a list.
struct GraphProjectItems {
  enum class Kind : uint8_t { Star, Items };
  Kind kind = Kind::Star;
  std::vector<GraphProjectItem> items;
};

// An endpoint of a pipeline shortest-path stage.
struct GraphNodeRef {
  struct Alias {
    std::string alias;
  };
  struct NodeId {
    uint64_t id = 0;
  };
  struct NodeKey {
    std::string label;
    std::string key;
  };
  struct Expr {
    GraphRowExpr expr;
  };
  std::variant<Alias, NodeId, NodeKey, Expr> ref;
};

struct GraphRowQuery {
  std::vector<GraphNodePattern> nodes;
  std::vector<GraphPatternPiece> pieces;
  // Request key "where".
  std::optional<GraphRowExpr> where_;
  // Request key "return". Absent: RETURN * (one item per user-visible alias); present and empty
  // is refused by lowering.
  std::optional<std::vector<GraphProjectItem>> return_items;
  std::vector<GraphOrderItem> order_by;
  // "skip", "limit" and "cursor" at the top level of the request.
  GraphPageRequest page;
  // Iterated in ascending byte order of the names.
  GraphParamMap params;
  // Absent: resolved once when the first page starts and carried in the cursor.
  std::optional<int64_t> at_epoch;
  GraphOutputOptions output;
  GraphRowOptions options;
};

// The text form of a node pattern, field by field as the other request text forms:
// GraphNodePattern { alias: "a", label_filter: Some(NodeLabelFilter { labels: ["A"], mode: All }),
// ids: [1, 2], keys: [NodeKeyQuery { label: "A", key: "k" }], filter: None }
void append_graph_node_pattern_text(std::string& out, const GraphNodePattern& pattern);
std::string graph_node_pattern_text(const GraphNodePattern& pattern);

}  // namespace quarvelle
