// The RETURN tail of a GQL mutation, in the three steps the statement executor runs around the
// transaction:
//   1. prevalidate_mutation_return, before the transaction begins: builds the columns, resolves
//      RETURN aliases in the ORDER BY keys, checks columns and keys statically and evaluates SKIP
//      and LIMIT. Nothing has been read when it fails.
//   2. project_mutation_return, after the rows were executed and before anything is staged: caps,
//      ORDER BY over the pre-commit state, SKIP, LIMIT, then DISTINCT, and a dry evaluation of
//      every column for every selected row, so that a RETURN that cannot be produced fails the
//      statement while nothing is committed yet. It also names the read set the commit validates
//      and what the projection must load afterwards.
//   3. hydrate_mutation_return, after the commit: loads the selected rows' elements from the view
//      the commit published and evaluates the columns. Its failures are reported apart, because
//      the mutation's writes are committed by then.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "access/read_snapshot.h"
#include "core/engine_error.h"
#include "engine/core_write.h"
#include "gql/arena.h"
#include "gql/ast.h"
#include "gql_eval/gql_value.h"
#include "gql_eval/mutation_eval.h"
#include "gql_mutation/mutation_exec.h"
#include "gql_sema/alias_scope.h"
#include "gql_sema/mutation_plan.h"
#include "txn/txn_types.h"

namespace quarvelle {

// The request options the RETURN steps read (filled from the statement's GqlRequestOptions).
struct MutationReturnOptions {
  uint64_t max_rows = 10000;
  uint64_t max_order_materialization = 65536;
  uint64_t max_groups = 65536;
  uint64_t max_skip = 100000;
  bool include_vectors = false;
};

// One output column: its name and the expression as written (RETURN * gives an alias reference
// at the alias's binding span).
struct MutationReturnColumn {
  std::string name;
  GqlExpr expression;
};

// One ORDER BY item, its key with RETURN aliases replaced by the expressions they name.
struct MutationOrderItem {
  GqlExpr key;
  SourceSpan span;  // of the whole item
  bool descending = false;
};

// The checked RETURN tail. Expressions share their nodes with the plan's statement, so the plan
// must outlive the tail; nodes that alias resolution rebuilt live in `arena`.
struct MutationReturnTail {
  std::optional<uint64_t> limit;
  std::vector<MutationReturnColumn> columns;
  std::vector<MutationOrderItem> order_items;
  bool distinct = false;
  uint64_t skip = 0;
  std::shared_ptr<GqlArena> arena;
};

// What to load for RETURN: stored ids, and indexes into the statement's created lists (turned into
// ids after the commit).
struct MutationReturnFetch {
  std::set<uint64_t> node_ids;
  std::set<uint64_t> edge_ids;
  std::set<uint64_t> created_node_indexes;
  std::set<uint64_t> created_edge_indexes;
};

// The stored elements whose pre-commit state RETURN relied on; the commit validates them.
struct MutationReturnReadSet {
  TxnIdSet node_ids;
  TxnIdSet edge_ids;
};

// Elements loaded from one read view, in the evaluator's record forms (labels resolved to names).
struct MutationReturnElements {
  GqlMutationNodeRecords nodes;
  GqlMutationEdgeRecords edges;
};

// Elements RETURN read from the transaction snapshot before the commit, by load; with the
// projection's own two they make the six counts a profiled statement adds to its db_hits.
struct MutationReturnReadCounts {
  uint64_t order_nodes = 0;
  uint64_t order_edges = 0;
  uint64_t return_nodes = 0;
  uint64_t return_edges = 0;
};

// The rows RETURN outputs, chosen before the commit, and what the projection needs after it.
struct MutationReturnSelection {
  MutationReturnTail tail;
  std::vector<uint64_t> selected_rows;  // indexes into the execution's rows, output order
  MutationReturnFetch hydration;
  MutationReturnReadSet read_set;
  MutationReturnReadCounts reads;

  // Whether the commit must hand back the view it published (commit_txn_with_read_view).
  bool needs_committed_view() const { return !selected_rows.empty(); }
};

// The RETURN rows of a committed statement. When `failed_after_commit` is set the projection
// failed although the mutation's writes are committed: the caller reports that error as the
// failure of a committed statement, never as a statement that changed nothing.
struct MutationReturnRows {
  std::vector<std::vector<GqlValue>> rows;  // one value per column, in column order
  std::optional<EngineError> failed_after_commit;
  uint64_t nodes_read = 0;  // loaded from the committed view
  uint64_t edges_read = 0;
};

// The six read counts of RETURN (both loads before the commit, the load after it), summed
// saturating at the largest unsigned 64-bit value.
uint64_t mutation_return_read_count(const std::optional<MutationReturnSelection>& selection,
                                    const MutationReturnRows& rows);

// Step 1. None when the plan has no RETURN tail. Throws the first error (GqlSemantic,
// GqlUnsupported or an evaluation error of SKIP or LIMIT).
std::optional<MutationReturnTail> prevalidate_mutation_return(const GqlMutationPlan& plan, const GqlParamMap& params,
                                                              const MutationReturnOptions& options);

// SKIP or LIMIT (`clause` is "SKIP" or "LIMIT") as an unsigned number; the caller checks SKIP
// against max_skip. Used by prevalidation and by the mutation explain.
uint64_t evaluate_mutation_skip_limit(const GqlExpr& expr, const GqlMutationPlan& plan, const GqlParamMap& params,
                                      std::string_view clause);

// Step 2. None when `tail` is none. Reads only `snapshot`, the view the transaction began on.
// Throws the first error; nothing has been staged at that point.
std::optional<MutationReturnSelection> project_mutation_return(const GqlMutationPlan& plan,
                                                               std::optional<MutationReturnTail> tail,
                                                               const GqlParamMap& params,
                                                               const MutationReturnOptions& options,
                                                               const MutationExecution& execution,
                                                               const ReadView& snapshot);

// Step 3, once after a successful commit. `committed_view` is the view commit_txn_with_read_view
// returned (null when the statement was committed without one). Never throws an EngineError: a
// failure is returned in `failed_after_commit`.
MutationReturnRows hydrate_mutation_return(const GqlMutationPlan& plan, const GqlParamMap& params,
                                           const MutationExecution& execution, const TxnCommitResult& commit,
                                           const std::optional<MutationReturnSelection>& selection,
                                           const ReadView* committed_view, const MutationReturnOptions& options);

}  // namespace quarvelle
