// Running a validated graph pipeline over one read view: the paging resolved before the run, the
// stage loop (every stage materialises its rows before the next one starts), the order of the
// final rows and the page cut out of it, the projection of the page rows and the next cursor.
// Nothing survives the call: the cursor carries the position.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "access/read_snapshot.h"
#include "graph_row/binding.h"
#include "graph_row/cursor.h"
#include "graph_row/eval.h"
#include "graph_row_exec/adjacency_walk_memo.h"
#include "graph_row_exec/anchor_check.h"
#include "graph_row_exec/exec_context.h"
#include "graph_row_exec/page_row_buffer.h"
#include "pipeline_exec/pipeline_records.h"
#include "pipeline_ir/validated_pipeline.h"

namespace quarvelle {

struct PreparedMatch;

// The sort bytes (order key, then logical row key) a page wrote for rows of a chunk's run, by row
// position: a row's bytes depend on the row and the pipeline alone, so the page that takes the
// run next reads them here rather than writing them again.
class ChunkRowKeys {
 public:
  explicit ChunkRowKeys(size_t rows = 0) : spans_(rows, Span{kNone, 0}) {}
  bool has(size_t row) const { return row < spans_.size() && spans_[row].begin != kNone; }
  std::string_view key(size_t row) const {
    return std::string_view(bytes_).substr(spans_[row].begin, spans_[row].end - spans_[row].begin);
  }
  void set(size_t row, std::string_view key) {
    // Room for as many keys as the run has rows, sized by the first.
    if (bytes_.empty()) bytes_.reserve(spans_.size() * key.size());
    spans_[row] = Span{bytes_.size(), bytes_.size() + key.size()};
    bytes_ += key;
  }

 private:
  static constexpr size_t kNone = ~size_t{0};
  struct Span {
    size_t begin;
    size_t end;
  };
  std::string bytes_;
  std::vector<Span> spans_;
};

// A chunk's run as a page took it, with the keys it wrote for its rows and whether its rows came
// grouped by anchor ascending.
struct KeyedChunkRun {
  PipelineStagesResult run;
  ChunkRowKeys keys;
  bool grouped = false;
};

// The first Match stage's pattern and plan that a paged read made over one view, which its caller
// keeps between the pages of one validated pipeline and empties whenever the view changes: the
// next page over the same view takes them instead of normalising and planning the stage again
// (the view is immutable, so it would make the same).
struct AnchorPlanMemo {
  std::shared_ptr<const PreparedMatch> prepared;
  // Whether each node read so far is visible in the view, kept only while the view has no prune
  // policy (visibility is then the view's alone) and dropped past 131,072 nodes.
  NodeVisibilityMemo visible_nodes;
  // The candidate source cost of each edge piece of `prepared`'s pattern.
  EdgeSourceCostMemo edge_source_costs;
  // What the anchor's node query made of its explicit ids, kept under the same condition as the
  // node visibility.
  AnchorVerdicts anchor_verdicts;
  // What the edge source choice made of the anchor's explicit ids (see AnchorSourceChoices).
  AnchorSourceChoices anchor_source_choices;
  // What the pages walked of the anchors' adjacency (keyed by the pieces of `prepared`'s
  // pattern), kept under the same condition as the node visibility.
  AdjacencyWalkMemos adjacency_walks;
  // The buffers the pages' adjacency walks fill, kept between them (they hold nothing after a
  // walk returns).
  AdjacencyWalkScratch walk_scratch;
  // The buffers the joins of the pages' edge steps fill, kept between them likewise.
  EdgeJoinScratch join_scratch;
  // The room the pages keep their rows past the cursor in.
  PageRowBuffer rows;
  // The chunk of explicit anchors the last page ended in, as its run gave it: the next page
  // starts with the same chunk (see execute_pipeline_stages_from_anchor).
  std::optional<CarriedAnchorChunk<KeyedChunkRun>> carried;
};

// Fixes the epoch and the skip of a run: an explicit at_epoch or page skip must agree with the
// cursor's (InvalidCursor), and the skip may not exceed max_skip (InvalidOperation).
PipelinePageState check_pipeline_cursor_paging(std::optional<GraphPipelineCursor> cursor, uint64_t page_skip,
                                               std::optional<int64_t> at_epoch, uint64_t max_skip,
                                               int64_t now_ms);

// The query fingerprint of one run digests the epoch, the skip and the prepared query
// fingerprint; the other three are the prepared pipeline's.
PipelineFingerprints pipeline_run_fingerprints(const ValidatedGraphPipeline& pipeline, int64_t effective_at_epoch,
                                               uint64_t skip);
void check_pipeline_cursor_fingerprints(const GraphPipelineCursor& cursor, const PipelineFingerprints& run);
// The cursor's order key and logical row key against the final schema and ORDER BY items.
void check_pipeline_resume_keys(const ValidatedGraphPipeline& pipeline, const GraphPipelineCursor& cursor);

PipelineStagesResult execute_pipeline_stages(const ReadView& view, const ValidatedGraphPipeline& pipeline,
                                             int64_t effective_at_epoch, std::vector<BindingRow> rows);
// The stage loop of a run nested in another (a subquery, a union branch): it counts against the
// enclosing run's subquery budget and shares its Match plans.
struct PipelineRunShared;
PipelineStagesResult execute_pipeline_stages(const ReadView& view, const ValidatedGraphPipeline& pipeline,
                                             int64_t effective_at_epoch, std::vector<BindingRow> rows,
                                             PipelineRunShared& shared);
// The same over rows the caller keeps (the input of a union branch): they are only read; a first
// Match stage seeds from them in place, any other first stage works on a copy. Without
// `last_keys` the final rows leave their cursor-key column unbound.
PipelineStagesResult execute_pipeline_stages_over(const ReadView& view, const ValidatedGraphPipeline& pipeline,
                                                  int64_t effective_at_epoch, const std::vector<BindingRow>& rows,
                                                  PipelineRunShared& shared, bool last_keys = true);

// The final rows past `resume` (sort bytes of `cursor`'s position) of a pipeline whose page
// order is led, ascending, by the node anchor of its first Match stage, and whose later stages
// copy rows one for one: the stages run over the anchors in ascending chunks from the cursor's
// anchor on, until `bound` rows past the cursor are held (no row of a later anchor can then
// reach the page) or the anchors run out. Without a cursor, every row counts. nullopt for any
// other shape, which runs whole.
std::optional<PipelineStagesResult> execute_pipeline_stages_from_anchor(
    const ReadView& view, const ValidatedGraphPipeline& pipeline, int64_t effective_at_epoch,
    const GraphPipelineCursor* cursor, const std::optional<std::string>& resume, uint64_t bound,
    AnchorPlanMemo* memo = nullptr);

// The positions of the rows in row order (order key, then logical row key over `entries`),
// keeping only rows after `resume` (sort bytes of a cursor position) and at most `bound` of them;
// `kept` receives the number of rows after `resume`. Keys are computed once per row and only the
// bounded prefix is sorted. With `positional` the logical row key is the row's position instead
// (positional_row_key), so rows whose order keys tie keep their production order.
std::vector<uint32_t> order_rows_bounded(const std::vector<BindingRow>& rows, std::span<const BoundOrderItem> items,
                                         std::span<const BindingSlotEntry> entries,
                                         const std::optional<std::string>& resume, uint64_t bound, uint64_t& kept,
                                         bool positional = false);

// One row per id of `ids`, the node bound in node slot 0 and loaded with `need` (a node the view
// does not show stays unloaded).
std::vector<BindingRow> load_node_rows(const ReadView& view, std::span<const uint64_t> ids, const NodeNeed& need);

// The positions of the rows whose sort bytes `keys` holds (key i of row i) in row order, at most
// `bound` of them; only the bounded prefix is sorted.
std::vector<uint32_t> order_keyed_rows(const RowSortKeys& keys, uint64_t bound);

// `memo`: see AnchorPlanMemo; null when the caller keeps none.
PipelinePageResult finish_pipeline_page(const ReadView& view, const ValidatedGraphPipeline& pipeline,
                                        PipelinePageState state, AnchorPlanMemo* memo = nullptr);

}  // namespace quarvelle
