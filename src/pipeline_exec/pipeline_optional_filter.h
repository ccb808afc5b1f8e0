// The WHERE of an optional Match's own pattern (optional_candidate_where): it decides which
// matches of the optional part count and never removes a left row. A left row whose matches all
// fail it comes out once, with the optional aliases null.
#pragma once

#include <cstdint>
#include <vector>

#include "access/read_snapshot.h"
#include "graph_row/binding.h"
#include "pipeline_exec/pipeline_records.h"
#include "pipeline_exec/pipeline_subquery.h"
#include "pipeline_ir/validated_pipeline.h"

namespace quarvelle {

// Saturating counts of one call, for the stage's notes.
struct OptionalFilterCounters {
  uint64_t input_rows = 0;             // left rows
  uint64_t candidate_rows = 0;         // Match rows handed in, misses included
  uint64_t passed_rows = 0;            // Match rows whose predicate held
  uint64_t preserved_miss_rows = 0;    // the executor's null-extended rows emitted
  uint64_t synthesized_miss_rows = 0;  // left rows emitted null-extended here
  uint64_t subquery_invocations = 0;
  uint64_t subquery_cache_hits = 0;
};

struct OptionalFilterOutput {
  // Of the predicate's EXISTS subqueries; zero counters without them.
  GraphPipelineStats stats;
  std::vector<BindingRow> rows;  // of the stage's match schema
  std::vector<IndexStateReport> index_state_reports;
  OptionalFilterCounters counters;
};

// `left` are the stage's left rows (the incoming rows in the match schema, or one fresh row for a
// first stage); `match_rows` the Match's rows. Per left row, in left order: its passing matches,
// else the executor's misses for it, else the left row with the optional aliases null.
OptionalFilterOutput filter_optional_candidates(const ReadView& view, const ValidatedMatchStage& stage,
                                                const std::vector<BindingRow>& left, std::vector<BindingRow> match_rows,
                                                int64_t at_epoch, PipelineRunShared& shared);

}  // namespace quarvelle
