// What every step of one graph-row execution shares: the read view and the query, the effective
// epoch and prune cutoffs of the call, the caller's index-state report list and statistics, and
// the optional plan recorder. One context per call, used on the calling thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "access/prune_rule.h"
#include "access/read_snapshot.h"
#include "graph_row_ir/lowered_query.h"
#include "graph_row_plan/explain_builder.h"
#include "segment/index_state_report.h"

namespace quarvelle {

// Only ever raised (the peaks) or added to.
struct GraphRowExecStats {
  uint64_t frontier_peak = 0;
  uint64_t intermediate_bindings_peak = 0;
  uint64_t paths_enumerated = 0;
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

  const GraphRowOptions& options() const { return query.options; }
  const BindingSchema& schema() const { return query.schema; }
};

}  // namespace quarvelle
