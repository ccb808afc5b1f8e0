// The engine side of GQL read statements: the statement is parsed, analysed and lowered, then a
// graph-row target gets its ORDER BY, SKIP and LIMIT attached and runs one page under one read
// guard, while a pipeline target carries its own tail and runs as a pipeline page. Engine errors
// that stem from the statement's shape come back as GQL errors pointing into its text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime.h"
#include "gql/ast.h"
#include "gql_exec_plan/gql_read_plan.h"
#include "gql_exec_plan/gql_target_run.h"
#include "gql_lower/gql_request_options.h"
#include "gql_lower/lowering_records.h"
#include "graph_row_exec/page_execution.h"
#include "gql_sema/alias_scope.h"
#include "graph_row/row_value.h"

namespace quarvelle {

struct GqlResultStats {
  uint64_t rows_returned = 0;
  uint64_t rows_matched = 0;
  uint64_t rows_after_filter = 0;
  uint64_t intermediate_bindings = 0;
  uint64_t db_hits = 0;
  std::optional<uint64_t> elapsed_us;  // only with profile
  std::vector<std::string> warnings;
};

struct GqlResult {
  std::vector<std::string> columns;
  std::vector<std::vector<GraphRowValue>> rows;
  std::optional<std::string> next_cursor;
  GqlResultStats stats;
  // With include_plan (for a pipeline target, when its run carried an explain).
  std::optional<GqlPlan> plan;
};

// Runs one page of a parsed read statement (`text` is what it was parsed from). A mutation
// statement is refused with InvalidOperation. A graph-row statement run without its plan is kept
// prepared, so that its next pages (the same text, parameters and options but the cursor) run
// through run_kept_gql_statement without parsing or lowering it again.
GqlResult run_gql_statement(DatabaseRuntime& runtime, std::string_view text, GqlStatement parsed,
                            const std::shared_ptr<const GqlParamMap>& params, const GqlRequestOptions& options);

// One page of a read statement this database keeps prepared from an earlier run; none when it
// keeps none for this text, these parameters and these options (or when the plan is asked for).
std::optional<GqlResult> run_kept_gql_statement(DatabaseRuntime& runtime, std::string_view text,
                                                const std::shared_ptr<const GqlParamMap>& params,
                                                const GqlRequestOptions& options);

// The plan of one read statement without its rows: a graph-row target is planned on a read view
// (nothing is executed; LIMIT 0 takes no view), a pipeline target explained by the pipeline
// explain, which runs it only with profile.
GqlPlan explain_gql_statement(DatabaseRuntime& runtime, GqlStatement parsed, const GqlParamMap& params,
                              const GqlRequestOptions& options);

}  // namespace quarvelle
