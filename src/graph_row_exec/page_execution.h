// One page of a graph-row query over one read view: the cursor checked against the query, the
// pattern normalised, planned and executed into id-only rows (or, for a lone node pattern
// without ordering, one node query that takes the cursor's position and the page bound), then
// hydrated in stages (what WHERE and ORDER BY read for every row, what the output reads for the
// page rows only), filtered, ordered by (order key, logical row key), cut after the cursor into
// the page and projected, with the next cursor from the last page row. No state survives the
// call but what the caller keeps of its plan: the cursor carries the rest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "access/read_snapshot.h"
#include "graph_row/cursor.h"
#include "graph_row/projection.h"
#include "graph_row/row_value.h"
#include "graph_row/sort_atom.h"
#include "graph_row_exec/adjacency_walk_memo.h"
#include "graph_row_exec/anchor_check.h"
#include "graph_row_exec/exec_context.h"
#include "graph_row_exec/page_row_buffer.h"
#include "graph_row_ir/bound_pattern.h"
#include "graph_row_ir/lowered_query.h"
#include "graph_row_plan/plan_pattern.h"
#include "graph_row_plan/segment_plan.h"
#include "graph_row_plan/graph_row_explain.h"
#include "segment/index_state_report.h"

namespace quarvelle {

struct GraphRowPageStats {
  uint64_t rows_returned = 0;
  uint64_t rows_after_filter = 0;
  uint64_t rows_seen_for_page = 0;
  uint64_t intermediate_bindings_peak = 0;
  uint64_t frontier_peak = 0;
  uint64_t paths_enumerated = 0;
  uint64_t db_hits = 0;
  std::optional<uint64_t> elapsed_us;
};

struct GraphRowPageResult {
  std::vector<std::string> columns;
  std::vector<std::vector<GraphRowValue>> rows;
  // For a query with flat_rows, in place of `rows`: the values of `flat_row_count` rows side by
  // side, each row as many as the query returns.
  FlatRowValues flat_rows;
  size_t flat_row_count = 0;
  std::optional<std::string> next_cursor;
  // The fields `next_cursor` was encoded from, when they decode from it as they are (see
  // decodes_as_encoded): a caller that keeps them need not decode the token the next page sends.
  std::optional<GraphRowCursor> next_cursor_fields;
  GraphRowPageStats stats;
  int64_t effective_at_epoch = 0;
  // Planner warning names, sorted and unique.
  std::vector<std::string> warnings;
  std::optional<GraphRowExplain> plan;
  // For the caller to forward to the coordinator.
  std::vector<IndexStateReport> index_state_reports;
};

// What the executor gave for one chunk of an ordered page's anchors: its lean join, or its rows
// when the join was made whole, with the statistics and index reports of that run alone.
struct GraphRowAnchorRun {
  std::optional<GraphRowLeanJoin> lean;
  std::vector<BindingRow> rows;
  GraphRowExecStats stats;
  std::vector<IndexStateReport> reports;
  // The row of `lean` after the last one the page that kept the run returned, when that row came
  // from it: where the next page's rows most likely start (see absorb_lean).
  std::optional<size_t> resume_hint;
  // The first row of `lean` from which its rows were found to bind the anchor, grouped by it
  // ascending.
  std::optional<size_t> grouped_from;
};

// What a page derives from the query and the view alone, the same for every page of one request
// over one view: the normalised pattern and, once a page needed it, its plan. The planner pattern
// fills its driver plans on first use, so one of these serves one call at a time.
struct GraphRowPagePlan {
  BoundGraphPattern bound;
  std::optional<PlannerPattern> pattern;
  std::optional<GraphRowSegmentPlan> plan;
  // What the pages read of the view that no page changes: node visibility (kept only while the
  // view has no prune policy, and dropped past 131,072 nodes, so that the few kept requests stay
  // small) and edge source costs.
  NodeVisibilityMemo visible_nodes;
  EdgeSourceCostMemo edge_source_costs;
  // What the ordered anchor's node query made of its explicit ids, kept under the same
  // condition as the node visibility.
  AnchorVerdicts anchor_verdicts;
  // What the edge source choice made of the ordered anchor's explicit ids (see
  // AnchorSourceChoices).
  AnchorSourceChoices anchor_source_choices;
  // What the pages walked of the anchors' adjacency, kept only while the view has no prune policy.
  AdjacencyWalkMemos adjacency_walks;
  // The buffers the walks of every page's steps fill, kept between them (they hold nothing after
  // a walk returns).
  AdjacencyWalkScratch walk_scratch;
  // The buffers the joins of every page's edge steps fill, kept between them likewise.
  EdgeJoinScratch join_scratch;
  // The room the pages keep their rows past the cursor in.
  PageRowBuffer rows;
  // The room the pages write their sort keys and anchor chunks in, kept between them (each page
  // empties it first): a page's handful of small buffers would otherwise be allocated again by
  // every page, where an unpaged read allocates them once.
  struct KeyRoom {
    RowSortKeys keys;
    std::string row_key;
    std::string resume;
    std::string last_key;
    std::vector<uint32_t> order;
    std::vector<uint64_t> anchor_ids;
    // The row ranges of a lean join to make (see absorb_lean).
    std::vector<std::pair<size_t, size_t>> ranges;
  };
  KeyRoom key_room;
  // What the pages derive of the query alone, made by the first that runs the pattern: the needs
  // loaded for every row (what WHERE and ORDER BY read), what the output loads past them, the
  // output's projection items and the order's directions.
  struct QueryNeeds {
    ProjectionNeedSet working;
    ProjectionNeedSet output_loading;
    std::vector<BoundProjectItem> output_items;
    std::vector<uint8_t> directions;
  };
  std::optional<QueryNeeds> query_needs;
  // The chunk of explicit anchors the last page ended in, as its run gave it: the next page
  // starts with the same chunk.
  std::optional<CarriedAnchorChunk<GraphRowAnchorRun>> carried;
  // The fingerprints of the query at one (effective epoch, original skip).
  struct Fingerprints {
    int64_t epoch = 0;
    uint64_t skip = 0;
    GraphRowFingerprints value;
  };
  std::optional<Fingerprints> fingerprints;
};

// What a page's skip and limit bound: the rows it skips, the rows it takes, and how many the
// executor reads (both and one look-ahead row, when more may follow).
struct GraphRowPageBounds {
  uint64_t skip = 0;
  uint64_t take = 0;
  uint64_t bound = 0;
};

// Fails when the bounds overflow or pass max_order_materialization.
GraphRowPageBounds graph_row_page_bounds(const LoweredGraphRowQuery& query, const CheckedGraphRowCursor& cursor);

// The ids of a page whose pattern is a lone node (no pieces, no order, no WHERE left): one node
// query from the cursor's node id, bounded by the page.
struct NodeOnlyPageIds {
  // What the node query read: the skipped ids, the page's, then any look-ahead.
  std::vector<uint64_t> ids;
  size_t after_skip = 0;
  size_t page_len = 0;
  // Rows emitted after the skip once this page is out.
  uint64_t emitted = 0;
  // Whether a next cursor follows the page.
  bool continues = false;
  std::vector<IndexStateReport> index_state_reports;
};
NodeOnlyPageIds read_node_only_page_ids(const ReadView& view, const LoweredGraphRowQuery& query,
                                        const CheckedGraphRowCursor& cursor, const NormalizedNodePattern& node,
                                        const GraphRowPageBounds& bounds, PruneCutoffs cutoffs);

// `prepared`, when given, is used as it is and filled with what this page derives that it lacks;
// the caller keeps it only with the query and the view it was made for.
GraphRowPageResult execute_graph_row_page(const ReadView& view, const LoweredGraphRowQuery& query,
                                          const CheckedGraphRowCursor& cursor,
                                          std::optional<GraphRowPagePlan>* prepared = nullptr);

}  // namespace quarvelle
