// A graph-row query after lowering: checked once (aliases, pieces, hop bounds, fixed paths,
// anchoring, expression shapes, connectivity, RETURN items), its parameters inlined, every alias
// given a slot in its binding schema, its expressions bound to those slots and the reads of each
// step recorded. Lowering reads no stored data; normalisation against a read view
// (graph_row_ir/bound_pattern.h) takes the result for each call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/btree_map.h>

#include "core/prop_value.h"
#include "graph_row/binding.h"
#include "graph_row/eval.h"
#include "graph_row/expr.h"
#include "graph_row_ir/graph_row_query.h"
#include "graph_row_ir/projection_needs.h"

namespace quarvelle {

// A path alias over fixed edge pieces (GQL path assignment).
struct GraphRowFixedPath {
  // The piece list the path lives in: empty for the top-level pieces, else the positions of the
  // enclosing Optional pieces, outermost first.
  std::vector<uint64_t> scope;
  std::string alias;
  // Along the path, in source order; one more than `edge_pieces`.
  std::vector<std::string> node_aliases;
  // Positions of the path's edge pieces within the scope's piece list, in source order.
  std::vector<uint64_t> edge_pieces;
  // The piece after which the path is complete.
  uint64_t after_piece_index = 0;
};

struct BoundReturnItem {
  BoundGraphRowExpr expr;
  GraphProjectionMode projection;
};

// Edge ids pinned to named edge aliases (GQL WHERE lowering); ordered by alias.
using EdgeIdsByAlias = absl::btree_map<std::string, std::vector<uint64_t>>;

struct LoweredGraphRowQuery {
  // The caller's overall row limit, carried for the executor.
  std::optional<uint64_t> row_limit;
  std::optional<int64_t> at_epoch;
  BindingSchema schema;
  // Slots bound before the query runs (by earlier pipeline stages): ascending by kind, then
  // index, without repeats.
  std::vector<BindingSlot> import_slots;
  std::vector<GraphNodePattern> nodes;
  // After parameter inlining, and as requested.
  std::vector<GraphPatternPiece> pieces;
  std::vector<GraphPatternPiece> requested_pieces;
  std::vector<GraphRowFixedPath> fixed_paths;
  // As requested, and after parameter inlining.
  std::vector<GraphOrderItem> order_by;
  std::vector<GraphOrderItem> inlined_order_by;
  std::vector<BoundOrderItem> bound_order_items;
  // The effective items (RETURN * expanded), after parameter inlining.
  std::vector<GraphProjectItem> return_items;
  // As requested; absent for RETURN *.
  std::optional<std::vector<GraphProjectItem>> requested_return_items;
  std::vector<BoundReturnItem> bound_return_items;
  // One per effective RETURN item.
  std::vector<std::string> column_names;
  // The parameters the query refers to, ascending by name.
  std::vector<std::pair<std::string, PropValue>> params;
  GraphPageRequest page;
  // As requested, and inlined then bound.
  std::optional<GraphRowExpr> where_;
  std::optional<BoundGraphRowExpr> bound_where;
  GraphRowOptions options;
  GraphOutputOptions output;
  // The page's rows in one buffer (GraphRowPageResult::flat_rows) rather than one vector each:
  // for a caller inside the engine that reads them in place and drops them.
  bool flat_rows = false;
  EdgeIdsByAlias edge_ids_by_alias;
  ProjectionNeeds projection_needs;
};

// Lowers `query`; the first failing check ends it (InvalidOperation, or InvalidCursor from the
// page check) and nothing partial is returned. `edge_ids_by_alias`, `row_limit` and `fixed_paths`
// come from GQL read lowering; `outer_entries` are the slots of the pipeline stages before a
// match stage, whose aliases count as bound.
LoweredGraphRowQuery lower_graph_row_query(const GraphRowQuery& query,
                                           const EdgeIdsByAlias& edge_ids_by_alias,
                                           std::optional<uint64_t> row_limit,
                                           const std::vector<GraphRowFixedPath>& fixed_paths,
                                           const std::optional<std::vector<BindingSlotEntry>>& outer_entries);
// The request entry: no edge ids, no row limit, no fixed paths, no outer entries.
LoweredGraphRowQuery lower_graph_row_request(const GraphRowQuery& query);
// The same, taking the request's parts it keeps as requested instead of copying them.
LoweredGraphRowQuery lower_graph_row_request(GraphRowQuery&& query);

// The parameters the query's WHERE, ORDER BY, RETURN and optional-group predicates refer to,
// ascending by name; an undefined one fails with "graph row expression references missing param
// '{}'".
std::vector<std::pair<std::string, PropValue>> resolve_graph_row_params(const GraphRowQuery& query);

}  // namespace quarvelle
