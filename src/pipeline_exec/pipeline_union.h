// The Union stage: every branch runs as a pipeline of its own over the rows that reach the stage
// and the same read view, its rows ordered by the branch's own page order; each branch row is
// re-bound into the union's one row layout and numbered by an ordinal that runs across the
// branches in branch order. UNION keeps the first row of every distinct key, UNION ALL every row.
// Each union row keeps the output projections of its branch (a row projection sidecar).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "access/read_snapshot.h"
#include "graph_row/binding.h"
#include "pipeline_exec/pipeline_records.h"
#include "pipeline_ir/validated_pipeline.h"

namespace quarvelle {

struct PipelineRunShared;

// Runs `stage` over the rows that reach it: `shared` when the caller keeps them (every branch
// then reads them in place), else `owned`, which the other branches read and the last one takes
// over. Returns the union rows and sets `run`'s sidecars; the union's statistics are merged into
// `run`'s, its index state reports and warnings appended. The caller applies the row statistics
// and the max_pipeline_rows check. Branches count against the run's subquery budget and share
// its Match plans through `run_shared`.
std::vector<BindingRow> execute_union_stage(const ReadView& view, const ValidatedUnionStage& stage,
                                            int64_t effective_at_epoch, std::vector<BindingRow> owned,
                                            const std::vector<BindingRow>* shared, PipelineStagesResult& run,
                                            PipelineRunShared& run_shared);

// The page order of the rows of a pipeline that ends in a Union: they are built in ascending
// ordinal order, and the ordinal leads their logical row key, so the order is the build order
// and only the cursor position is looked up. Keeps only rows after `resume` (sort bytes of a
// cursor position) and at most `bound` of them; `kept` receives the number of rows after `resume`.
std::vector<uint32_t> order_union_rows(const std::vector<BindingRow>& rows,
                                       const std::vector<BindingSlotEntry>& entries,
                                       const std::optional<std::string>& resume, uint64_t bound, uint64_t& kept);

}  // namespace quarvelle
