// Running and normalising a lowered graph-row target on a read view the caller holds, and the
// translation of engine refusals that stem from how the statement is written into GQL errors that
// point into its text. Statement execution, plan building and mutation read prefixes share them.
#pragma once

#include "access/read_snapshot.h"
#include "core/engine_error.h"
#include "graph_row_exec/page_execution.h"
#include "graph_row_ir/lowered_query.h"
#include "gql_lower/lowering_records.h"

namespace quarvelle {

// Full-scan refusals become GqlSemantic FullScanNotAllowed (same text), ordering refusals
// InvalidReturnExpression with the fixed ORDER BY text, both at the read query; every other error
// is returned as it is.
EngineError translate_gql_engine_error(const EngineError& error, const GqlReadAnalysis& statement);

// The target's graph-row query lowered with the inputs the read lowering kept beside it; a
// pipeline target is refused ("GQL graph-row normalization received a non-graph-row target"), and a
// full-scan refusal becomes FullScanNotAllowed at the first MATCH clause.
LoweredGraphRowQuery normalize_gql_graph_row_target(const GqlReadTarget& target);

// Normalises, decodes and checks the request's cursor and runs one page on `view`; the page's
// index-state reports are left for the caller to forward. A full-scan refusal of the run points at
// the first MATCH clause, an ordering refusal at the first ORDER BY item.
GraphRowPageResult execute_gql_graph_row_target(const ReadView& view, const GqlReadTarget& target);

// The same with the target's query already normalised into `lowered`, reading the page `page`
// asks for (the target's own page with the caller's cursor); `prepared`, when given, is the page
// plan earlier pages of this target made over `view` (see execute_graph_row_page).
GraphRowPageResult execute_gql_graph_row_page(const ReadView& view, const GqlReadTarget& target,
                                              const LoweredGraphRowQuery& lowered, const GraphPageRequest& page,
                                              std::optional<GraphRowPagePlan>* prepared = nullptr);

}  // namespace quarvelle
