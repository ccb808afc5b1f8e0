// The plan record of a GQL read statement: how its target (a graph-row query or a pipeline) was
// lowered and is run, wrapped with the statement's columns, warnings, notes and effective limits.
// execute_gql attaches it with include_plan; explain_gql returns it alone. The one text form of
// GQL expressions that plans print lives here too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/read_snapshot.h"
#include "gql/ast.h"
#include "gql_eval/order_keys.h"
#include "gql_lower/gql_request_options.h"
#include "gql_lower/lowering_records.h"
#include "graph_row_ir/projection_needs.h"
#include "plan/plan_explain.h"

namespace quarvelle {

enum class GqlReadTargetKind : uint8_t { NodeQuery = 0, EdgeQuery = 1, GraphRowQuery = 2, GraphPipelineQuery = 3 };
// "node_query", "edge_query", "graph_row_query", "graph_pipeline_query".
std::string_view gql_read_target_kind_name(GqlReadTargetKind kind);

// The limits a read plan reports: the ones that shape reading, parsing and parameters.
struct GqlReadLimits {
  bool allow_full_scan = false;
  uint64_t max_rows = 0;
  uint64_t max_intermediate_bindings = 0;
  uint64_t max_skip = 0;
  uint64_t max_query_bytes = 0;
  uint64_t max_param_bytes = 0;
  uint64_t max_ast_depth = 0;
  uint64_t max_literal_items = 0;

  bool operator==(const GqlReadLimits&) const = default;
};
GqlReadLimits gql_read_limits_of(const GqlRequestOptions& options);

struct GqlReadPlan {
  // The explain of a node or edge query target; graph-row and pipeline plans leave it out.
  std::optional<QueryExplain> native_plan;
  std::vector<std::string> columns;
  std::vector<std::string> pushed_down;
  std::vector<std::string> residual;
  std::vector<std::string> projection;
  std::vector<GqlTargetRowOp> row_ops;
  std::vector<std::string> warnings;  // sorted, unique
  GqlReadLimits caps;
  GqlReadTargetKind target = GqlReadTargetKind::GraphRowQuery;
};

enum class GqlPlanKind : uint8_t { Query = 0, Mutation = 1 };

// The mutation part of a mutation statement's plan: its read prefix as planned (never run), one
// entry per thing an operation does, the RETURN tail and what the statement could create.
struct GqlMutationOperationEntry {
  std::string op;
  std::optional<std::string> target_alias;
  std::string row_multiplicity;
  std::string detail;

  bool operator==(const GqlMutationOperationEntry&) const = default;
};

struct GqlMutationReadPrefixPlan {
  GqlReadPlan graph_row_target;
  std::vector<std::string> internal_columns;
  std::vector<std::string> target_aliases;  // column order, duplicates kept
  uint64_t expression_columns = 0;
};

struct GqlMutationReturnPlanRecord {
  std::vector<std::string> columns;
  uint64_t order_items = 0;
  uint64_t skip = 0;
  std::optional<uint64_t> limit;
  std::string post_commit_hydration;
};

struct GqlMutationPlanRecord {
  std::optional<GqlMutationReadPrefixPlan> read_prefix;
  std::vector<GqlMutationOperationEntry> operations;
  std::optional<GqlMutationReturnPlanRecord> return_plan;
  std::vector<std::string> would_create_node_labels;  // sorted, unique
  std::vector<std::string> would_create_edge_labels;  // sorted, unique
  bool uses_transaction_snapshot = false;
  bool uses_write_txn = true;
  bool replacement_adapters = false;
  bool atomic_commit = true;
};

struct GqlPlan {
  GqlPlanKind kind = GqlPlanKind::Query;
  std::optional<GqlReadPlan> read;
  // Present exactly for mutation plans, which leave `read` out.
  std::optional<GqlMutationPlanRecord> mutation;
  std::vector<std::string> columns;
  std::vector<std::string> warnings;
  std::vector<std::string> notes;
  // Every limit of the request, as the statement ran with it.
  GqlRequestOptions caps;
  bool allow_full_scan = false;
};

// One result column of a read statement, in RETURN order.
struct GqlReturnColumn {
  std::string name;
  GqlExpr expr;
  SourceSpan span;
};

// The columns of the statement's final RETURN: its items, or for RETURN * one column per alias the
// star stands for (an expression naming the alias, at the alias's declaration or the statement).
std::vector<GqlReturnColumn> collect_gql_return_items(const GqlReadAnalysis& statement);
std::vector<std::string> collect_column_names(const std::vector<GqlReturnColumn>& columns);

// The text of an expression, with no parentheses added: precedence is not recoverable from it.
std::string format_gql_expression(const GqlExpr& expr);

// The plan of a graph-row target prepared on `view` without running it: the target's normalised
// query is planned (a supplied cursor is decoded and checked first) and its steps, row operations,
// order, cursor, caps and notes are written after the sorted projection lines.
GqlReadPlan plan_gql_read_target(const ReadView& view, const GqlReadTarget& target,
                                 const std::vector<GqlReturnColumn>& columns, const std::vector<GqlOrderItem>& order,
                                 const GqlRequestOptions& options);

// The plan of a target that is not executed (LIMIT 0): reads nothing and cannot fail.
GqlReadPlan format_gql_target_plan(const GqlReadTarget& target, const std::vector<GqlReturnColumn>& columns,
                                   const std::vector<GqlOrderItem>& order, const GqlRequestOptions& options);

GqlPlan build_gql_plan_record(GqlReadPlan read, const GqlRequestOptions& options);

// The fields a need set asks hydration to load, one "{label}: ..." line each, appended to `lines`.
void describe_output_columns(std::vector<std::string>& lines, std::string_view label, const ProjectionNeedSet& needs,
                             bool include_vectors);

}  // namespace quarvelle
