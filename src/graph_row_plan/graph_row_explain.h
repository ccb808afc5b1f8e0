// The root explain record of a graph-row query: the physical plan items, one projection-needs item
// per need class, the final hydration, the row operations in the order the page pipeline applies
// them, the caps as configured, and fixed notes on correctness and cap pressure. It describes the
// plan without running it; a caller that ran the query may add its execution profile.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph_row/cursor.h"
#include "graph_row/projection.h"
#include "graph_row_plan/explain_builder.h"

namespace quarvelle {

// The keys of one need class's five maps, each ascending.
struct NeedClassKeys {
  std::vector<std::string> node_aliases;
  std::vector<std::string> edge_aliases;
  std::vector<std::string> path_aliases;
  std::vector<uint64_t> hidden_edges;
  std::vector<uint64_t> hidden_paths;

  uint64_t groups() const {
    return node_aliases.size() + edge_aliases.size() + path_aliases.size() + hidden_edges.size() + hidden_paths.size();
  }
};

// The limits of a query as it set them.
struct GraphRowCaps {
  bool allow_full_scan = false;
  uint64_t max_intermediate_bindings = 0;
  uint64_t max_frontier = 0;
  uint8_t max_path_hops = 0;
  uint64_t max_paths_per_start = 0;
  uint64_t max_page_limit = 0;
  uint64_t max_order_materialization = 0;
  uint64_t max_cursor_bytes = 0;
  uint64_t max_query_bytes = 0;
};

// A cap the engine had to hold at another value than the caller gave, with why.
struct GraphRowCapAdjustment {
  std::string cap;
  uint64_t requested = 0;
  uint64_t effective = 0;
  std::string reason;
};

// What the explain reads of the query.
struct GraphRowExplainInputs {
  std::vector<std::string> columns;
  GraphOutputMode output_mode = GraphOutputMode::Ids;
  bool include_vectors = false;
  bool compact_rows = false;
  GraphRowCaps caps;
  std::vector<GraphRowCapAdjustment> cap_adjustments;
  unsigned __int128 fingerprint = 0;
  bool explicit_at_epoch = false;
  uint64_t order_items = 0;
  bool has_where = false;
  // Nested groups and pieces included.
  uint64_t optional_groups = 0;
  uint64_t variable_length_pieces = 0;
  uint64_t fixed_path_compositions = 0;
  uint64_t node_patterns = 0;
  uint64_t top_level_pieces = 0;
  std::optional<uint64_t> logical_limit;
  uint64_t skip = 0;
  uint64_t page_limit = 0;
  uint64_t return_items = 0;
  uint64_t binding_slots = 0;
  // Verifier, residual, order, output.
  std::array<NeedClassKeys, 4> needs;
};

struct GraphRowExecutionProfile {
  uint64_t rows_returned = 0;
  uint64_t rows_after_filter = 0;
  uint64_t rows_seen_for_page = 0;
  uint64_t intermediate_bindings_peak = 0;
  uint64_t frontier_peak = 0;
  uint64_t paths_enumerated = 0;
  bool next_cursor = false;
};

struct GraphRowExplain {
  std::vector<std::string> columns;
  int64_t effective_at_epoch = 0;
  std::string fingerprint;
  std::vector<GraphRowExplainItem> plan;
  std::vector<GraphRowRowOp> row_ops;
  struct Order {
    bool explicit_order = false;
    uint64_t items = 0;
    bool stable_logical_row_key = true;
  } order;
  struct Cursor {
    bool supplied = false;
    bool codec_implemented = true;
    std::optional<std::string> message;
  } cursor;
  struct Projection {
    std::vector<std::string> columns;
    GraphOutputMode output_mode = GraphOutputMode::Ids;
    bool include_vectors = false;
    bool compact_rows = false;
  } projection;
  GraphRowCaps caps;
  struct Summaries {
    bool validation_only = false;
    uint64_t rows_planned = 0;
    std::vector<std::string> warnings;
  } summaries;
  std::vector<std::string> warnings;
  std::vector<std::string> notes;
};

// The effective page limit: the requested one, lowered to what the logical limit leaves after the
// rows already emitted.
uint64_t effective_page_limit(const GraphRowExplainInputs& in, const CheckedGraphRowCursor& cursor);

// Never fails; without a builder the physical-plan part is empty.
GraphRowExplain build_graph_row_explain(const GraphRowExplainInputs& in, int64_t effective_at_epoch,
                                        const CheckedGraphRowCursor& cursor, GraphRowExplainBuilder* builder,
                                        const GraphRowExecutionProfile* profile);

}  // namespace quarvelle
