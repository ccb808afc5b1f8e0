// What every step of one graph-row execution shares: the read view and the query, the effective
// epoch and prune cutoffs of the call, the caller's index-state report list and statistics, and
// the optional plan recorder. One context per call, used on the calling thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "access/prune_rule.h"
#include "access/read_snapshot.h"
#include "graph_row_ir/lowered_query.h"
#include "graph_row_exec/edge_occurrence.h"
#include "graph_row_exec/frontier_expansion.h"
#include "graph_row_exec/kept_room.h"
#include "graph_row_plan/explain_builder.h"
#include "plan/candidate_plan.h"
#include "read/adjacency_scan.h"
#include "segment/index_state_report.h"

namespace quarvelle {

struct BoundEdgePattern;
class AdjacencyWalkMemos;

// The edges an expansion resolved, by id: the metadata of their newest versions, as hydration
// would read it again.
using ResolvedEdgeMemo = absl::flat_hash_map<uint64_t, ExpandedEdge>;

// Whether each node id read so far is visible in the view. Without prune policies visibility is
// the view's alone, so runs over one view (a subquery's, once per key) may share one memo and
// read each node's metadata once between them.
using NodeVisibilityMemo = EndpointVisibilityMap;

// The cost of each edge piece's candidate source, as the choice between it and the endpoint
// adjacency plans it (see choose_endpoint_edge_source), by piece: it reads the view and the
// piece alone, never the frontier, so the runs of one piece over one view (a subquery's, once
// per key) plan it once between them.
using EdgeSourceCostMemo = absl::flat_hash_map<const BoundEdgePattern*, std::optional<std::optional<CandidateCost>>>;

// The anchor ids a run in chunks draws its frontiers from (an ordered page's explicit anchor
// ids, ascending without repeats), with what the choice between the candidate source and the
// endpoint adjacency made of each piece with all of them in one endpoint list (by piece and
// list: from, to, either). The endpoint side's estimate only grows with its nodes and the
// candidate side reads no frontier, so a piece that took the adjacency over all the anchors
// takes it over any of them: the chunks skip estimating their own frontiers. The choice over
// all the anchors is made once the chunks have estimated a quarter of their number for
// themselves, so that a read that stops after a few chunks of a long list never pays for it.
struct AnchorSourceChoices {
  struct Choice {
    uint64_t estimated = 0;  // frontier ids the chunks estimated before the choice was made
    bool made = false;
    bool takes_adjacency = false;
  };
  std::span<const uint64_t> anchor_ids;
  absl::flat_hash_map<std::pair<const BoundEdgePattern*, uint8_t>, Choice> choices;
};

// Only ever raised (the peaks) or added to.
struct GraphRowExecStats {
  uint64_t frontier_peak = 0;
  uint64_t intermediate_bindings_peak = 0;
  uint64_t paths_enumerated = 0;
};

// Asked for by a caller that reads only some slots of the rows and counts them (a Match stage
// feeding a grouping count): the rows the last edge step makes from one input row that agree on
// every slot in `read_slots` are kept once, `weights[i]` saying how many rows row i stands for.
// Every cap and peak still sees the rows one by one (`rows` is their number); when the step
// cannot tell the rows apart safely (it binds a read edge slot, or both endpoints are one node)
// it keeps every row with weight 1.
// `weight_slot`: an edge slot whose weight the caller reads on every row; the step that binds it
// may still collapse, writing the weight of each row, one by one and in row order, to `weights_read`.
struct GraphRowCollapse {
  std::vector<BindingSlot> read_slots;
  std::optional<BindingSlot> weight_slot;
  std::vector<uint64_t> weights;
  std::vector<float> weights_read;
  uint64_t rows = 0;
  // Whether `weights` and `rows` describe the returned rows; otherwise each row weighs 1.
  bool applied = false;
  // Node slots the caller may take the rows as ids of (it reads no other slot): a pattern of one
  // driver node in one of them and one edge step from it then gives its counted rows as the
  // driver's ids in row order, in `node_ids`, `node_slot` saying which slot, and returns no rows.
  std::vector<BindingSlot> id_slots;
  std::vector<uint64_t> node_ids;
  std::optional<BindingSlot> node_slot;
};

// Asked for by a page whose WHERE reads one node slot alone and only its records (the slot's
// record memo serves it): the last step, when it binds that slot as the far end of every row it
// makes, asks the WHERE before making a row and makes only the rows it keeps. Every cap and peak
// still counts the rows that reach the WHERE: `rows_before` is their number, and `max_rows` (the
// page's cap on the rows reaching a WHERE that loads) fails before the WHERE is asked, as the
// page's own check would. `on_kept` runs for each kept row, in row order, as the page's filter
// runs it; the kept rows carry the slot's values as that filter leaves them when `bind_values`,
// and the slot's ids alone otherwise (nothing after the WHERE reads the slot's fields).
struct GraphRowSlotWhere {
  uint64_t node_slot = 0;
  const BoundGraphRowExpr* where = nullptr;
  const NodeNeed* need = nullptr;
  uint64_t max_rows = 0;
  std::function<void()> on_kept;
  bool bind_values = true;
  uint64_t rows_before = 0;
  // Whether the returned rows were filtered; otherwise the page filters them.
  bool applied = false;
  // Set instead of `need` by an optional group whose WHERE reads this edge slot alone, on its
  // metadata (see EdgeSlotWhere): the last step, when it binds the slot, asks the WHERE of each
  // edge it resolved and makes only the rows kept, each carrying the edge's value as the group's
  // filter leaves it. `max_rows` and `on_kept` play no part there.
  std::optional<BindingSlot> edge_slot;
};

// Asked for by a caller that reads few slots of many rows (a Match stage feeding a grouping that
// reads node ids): when every row the last edge step would make is its input row extended by one
// occurrence, and no bind of it can fail (the edge and hidden slots are unbound in every input
// row, the endpoints are two slots), the step keeps its input rows and, per row it would make,
// the input row and the occurrence it joins, in row order, instead of copying a whole row for
// each. The rows are then `parents[parent_of[i]]` extended by `occurrences[occurrence_of[i]]`
// through `slots` (lean_join_row builds one); `start_of[i]` and `end_of[i]` are that occurrence's
// endpoints, kept beside the positions since every row's node ids are read. Every cap and peak
// counts them as the rows they stand for; `applied` says whether the step kept them so (it then
// returns no rows).
struct GraphRowLeanJoin {
  std::vector<BindingRow> parents;
  std::vector<EdgeOccurrence> occurrences;
  std::vector<uint32_t> parent_of;
  std::vector<uint32_t> occurrence_of;
  std::vector<uint64_t> start_of;
  std::vector<uint64_t> end_of;
  EdgePatternSlots slots;
  bool applied = false;

  size_t size() const { return parent_of.size(); }
  // The id row i binds in node slot `slot` (an endpoint slot reads the occurrence's node, which
  // equals what a bound input slot held), and whether the slot is bound at all.
  [[gnu::always_inline]] std::pair<SlotState, uint64_t> node_id(size_t i, uint64_t slot) const {
    if (slot == slots.from_slot.slot_index) return {SlotState::Bound, start_of[i]};
    if (slot == slots.to_slot.slot_index) return {SlotState::Bound, end_of[i]};
    const RowNodeSlot& s = parents[parent_of[i]].nodes[slot];
    return {s.state, s.value.id};
  }
};

// Row i of a lean join, whole: what the step would have made in its place.
BindingRow lean_join_row(const GraphRowLeanJoin& lean, size_t i);
// The same row appended to `out`, made where it stays (a row moved into a vector copies each of
// its inline slots once more).
void append_lean_join_row(const GraphRowLeanJoin& lean, size_t i, std::vector<BindingRow>& out);

// Asked for by a page that keeps, of its last step's rows, only the `bound` smallest in row
// order and reads nothing else of the others (no WHERE, no ORDER BY, nothing loaded, no cursor):
// a variable-length step over one input row may then leave unmade the rows that at least `bound`
// of its own rows precede, counting them in `omitted`. Every cap, peak and count of the rows sees
// them as the rows they stand for. The executor sets `omitted` to 0 when it starts.
struct GraphRowPathSelection {
  uint64_t bound = 0;
  uint64_t omitted = 0;
};

// Rows of an edge step sharing their bound endpoints, made from the same candidates (see run_edge).
struct EdgeJoinRun {
  size_t rows_end = 0;  // the run covers the rows up to this position
  size_t begin = 0;     // its candidates are joinable[begin, end)
  size_t end = 0;
};

// The buffers an edge step's join fills, kept between the runs of one caller that run one after
// another: a page's few-row runs would otherwise allocate and grow them afresh each time. They
// hold nothing between steps; a step borrows them whole, so that a step nested in another (a
// subquery of its WHERE) finds them empty and fills its own, and gives them back only while their
// room stays under the caps below, so that one wide step leaves no large buffer behind.
// `candidates` is the room of the step's candidate list: its expansion takes it, and the step
// gives back the list it holds when it returns (a lean join keeps the list it made, and gives
// the one its last run kept instead).
struct EdgeJoinScratch {
  KeptRoom<uint64_t, size_t{1} << 15> joinable;
  KeptRoom<EdgeJoinRun, size_t{1} << 14> runs;
  KeptRoom<EdgeOccurrence, size_t{1} << 12> candidates;
};

struct GraphRowExecContext {
  const ReadView& view;
  const LoweredGraphRowQuery& query;
  int64_t at_epoch = 0;
  PruneCutoffs cutoffs;
  std::vector<IndexStateReport>& reports;
  GraphRowExecStats& stats;
  // Present when the request asked for its plan: runtime items are recorded here.
  GraphRowExplainBuilder* recorder = nullptr;
  // Present when a step hydrates the rows its own run just expanded (an optional group's WHERE):
  // edge pieces with an alias record the edges they resolved here.
  ResolvedEdgeMemo* resolved_edges = nullptr;
  // Present when the caller counts rows instead of reading each (see GraphRowCollapse).
  GraphRowCollapse* collapse = nullptr;
  // Present when a WHERE will read one node alias of the rows: an edge step binding that alias
  // reads its endpoints' records here (see NodeRecordMemo).
  NodeRecordMemo* node_records = nullptr;
  // Present when the runs that share it read the same view and the view has no prune policy
  // (`cutoffs` empty): a step that tests node visibility looks its nodes up here first.
  NodeVisibilityMemo* visible_nodes = nullptr;
  // Present when the runs that share it read the same view with the same options.
  EdgeSourceCostMemo* edge_source_costs = nullptr;
  // Present when the page lets its last step ask the WHERE (see GraphRowSlotWhere).
  GraphRowSlotWhere* slot_where = nullptr;
  // Present when the caller takes the last step's rows in their lean form (see GraphRowLeanJoin).
  GraphRowLeanJoin* lean_join = nullptr;
  // Present when every run that shares it reads the same view with the same options and draws
  // its anchors from `anchor_ids` (see AnchorSourceChoices).
  AnchorSourceChoices* anchor_source_choices = nullptr;
  // Present when the runs that share it read the same view without a prune policy: a step that
  // walks a frontier's adjacency takes the nodes walked before from here (see AdjacencyWalkMemo).
  AdjacencyWalkMemos* adjacency_walks = nullptr;
  // Present when the runs that share it run one after another: a step that walks a frontier's
  // adjacency fills its buffers here (see AdjacencyWalkScratch).
  AdjacencyWalkScratch* walk_scratch = nullptr;
  // Present when the runs that share it run one after another: an edge step's join fills its
  // buffers here (see EdgeJoinScratch).
  EdgeJoinScratch* join_scratch = nullptr;
  // Present when the caller takes the last step's rows through a bounded selection (see
  // GraphRowPathSelection).
  GraphRowPathSelection* path_selection = nullptr;

  const GraphRowOptions& options() const { return query.options; }
  const BindingSchema& schema() const { return query.schema; }
};

}  // namespace quarvelle
