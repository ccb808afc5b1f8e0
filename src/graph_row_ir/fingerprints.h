// The four fingerprints a graph-row cursor carries (query, order, output, params), computed from
// a lowered query: a token presented with a query whose fingerprints differ is refused. Changing
// the page size, the cursor text, the options or compact_rows keeps a token valid; the epoch and
// the original skip are part of the query fingerprint.
#pragma once

#include <cstdint>

#include "graph_row/cursor.h"
#include "graph_row_ir/lowered_query.h"

namespace quarvelle {

GraphRowFingerprints compute_graph_row_fingerprints(const LoweredGraphRowQuery& query, int64_t effective_at_epoch,
                                                    uint64_t original_skip);

// The feeds of the query parts, shared with graph pipelines' fingerprints.
void feed_graph_row_expr(Fnv128Hasher& h, const GraphRowExpr& expr);
void feed_graph_node_pattern(Fnv128Hasher& h, const GraphNodePattern& pattern);
void feed_graph_pattern_piece(Fnv128Hasher& h, const GraphPatternPiece& piece);
void feed_graph_project_item(Fnv128Hasher& h, const GraphProjectItem& item);
void feed_graph_order_item(Fnv128Hasher& h, const GraphOrderItem& item);
void feed_graph_param_value(Fnv128Hasher& h, const PropValue& value);
// The count, then each (name, value) in their order: a parameter map or a lowered query's list.
template <class Params>
void feed_graph_params(Fnv128Hasher& h, const Params& params) {
  h.feed_u64(params.size());
  for (const auto& [name, value] : params) {
    h.feed_string(name);
    feed_graph_param_value(h, value);
  }
}

}  // namespace quarvelle
