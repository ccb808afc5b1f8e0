// Running the operations of a lowered GQL mutation over its input rows: every operation over
// every row before the next, on statement-local copies only. The result is what one write
// transaction receives (creates, then delete intents, then by-id replacements of changed stored
// elements) with the statistics; nothing is staged here, so a failed statement leaves the
// transaction as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>

#include "access/read_snapshot.h"
#include "gql_mutation/mutation_read_prefix.h"
#include "gql_mutation/mutation_state.h"
#include "gql_sema/mutation_plan.h"
#include "txn/write_txn.h"

namespace quarvelle {

struct MutationEvalMirrorCache;

// The run-time evaluator's copy of one state's records. A copied state starts without one: the
// copy mirrors the state it was made for, which the two states stop sharing at their next edit.
struct MutationEvalMirrorSlot {
  std::shared_ptr<MutationEvalMirrorCache> cache;
  MutationEvalMirrorSlot() = default;
  MutationEvalMirrorSlot(const MutationEvalMirrorSlot&) {}
  MutationEvalMirrorSlot(MutationEvalMirrorSlot&&) noexcept = default;
  MutationEvalMirrorSlot& operator=(const MutationEvalMirrorSlot&) {
    cache.reset();
    return *this;
  }
  MutationEvalMirrorSlot& operator=(MutationEvalMirrorSlot&&) noexcept = default;
};

// Ids of one kind of target in ascending order, which is the order their deletes are staged in.
using MutationIdSet = absl::btree_set<uint64_t>;

struct MutationExecState {
  std::vector<CreatedNode> created_nodes;
  std::vector<CreatedEdge> created_edges;
  LoadedNodeMap existing_nodes;
  LoadedEdgeMap existing_edges;
  // Where the last lookup of each map by target ended (rows mostly name them in id order).
  size_t existing_node_hint = 0;
  size_t existing_edge_hint = 0;
  TouchedIds touched_existing_nodes;
  TouchedIds touched_existing_edges;
  // How often each target was named; only the sum of the repeats is read, so its order is free.
  absl::flat_hash_map<MutationTarget, uint64_t> target_counts;
  MutationIdSet delete_created_nodes;
  MutationIdSet delete_existing_nodes;
  MutationIdSet delete_created_edges;
  MutationIdSet delete_existing_edges;
  MutationOpCounter ops;
  uint64_t skipped_null_targets = 0;
  // Under edge_uniqueness: every (from, to, label) the statement creates, whichever clause creates
  // it (CREATE now, relationship MERGE too), so that no two clauses make the same triple.
  std::set<CreateEdgeTriple> statement_edge_triples;
  // Created or merged triples whose two endpoints are stored nodes, for the pre-commit check.
  std::set<EndpointTriple> existing_endpoint_triples;
  uint64_t merge_snapshot_reads = 0;
  // Every edit of a created or loaded record, in the order made (repeats allowed). Records are
  // only ever edited through a target (or given a local), and only appended otherwise, so the
  // run-time evaluator's copy of the records is brought up to date from these and the sizes
  // alone, instead of copying every record for every value.
  std::vector<MutationTarget> edited_records;
  // That copy, owned by the state it mirrors; the evaluator creates it on first use.
  mutable MutationEvalMirrorSlot eval_mirror;
};

// Evaluates an expression the plan marks runtime-evaluated (a MERGE action that reads an alias
// the statement binds) for one row, against the statement's state; the GQL evaluator provides it.
using MutationRuntimeEvaluator = std::function<GraphRowValue(
    const GqlMutationPlan& plan, const GqlParamMap& params, const MutationRow& row, uint64_t ref,
    const MutationExecState& state)>;

struct MutationExecution {
  std::vector<MutationRow> rows;
  std::vector<TxnOp> staged;  // creates (nodes, then edges), then delete intents
  // Edge upserts between stored nodes staged after `staged`, as pair edges of ids under the
  // slots the transaction hands out (execute_flat_edge_creates makes them in the form the
  // transaction keeps).
  TxnPairEdgeRun id_edges;
  std::vector<TxnReplacement> replacements;
  // The statement's records, for RETURN; empty when the execution was told no RETURN reads them
  // (their contents then went into `staged` and `replacements` instead of being copied there).
  std::vector<CreatedNode> created_nodes;
  std::vector<CreatedEdge> created_edges;
  LoadedNodeMap existing_nodes;
  LoadedEdgeMap existing_edges;
  std::set<std::pair<std::string, std::string>> created_node_keys;  // (label, key)
  std::set<EndpointTriple> existing_endpoint_triples;
  GqlMutationStats stats;
  uint64_t read_count = 0;
};

// The stored records an execution edits or reads, loaded before any operation runs, and how
// many of each it read.
struct MutationPreload {
  LoadedNodeMap nodes;
  LoadedEdgeMap edges;
  uint64_t node_reads = 0;
  uint64_t edge_reads = 0;
  // Whether each loaded node keeps its snapshot's properties beside the working copy (see
  // load_snapshot_nodes); only a statement that only sets node properties does without.
  bool snapshot_props_kept = true;
};

// Whether the statement only sets properties (other than the weight) of stored nodes its read
// prefix binds, with values its rows hold, and nothing reads its records afterwards
// (`keep_records` false): such a statement runs in one pass over its rows, which keeps only
// the values it replaces instead of a second copy of every record.
bool mutation_sets_node_properties_only(const GqlMutationPlan& plan, bool keep_records);

// The preload of execute_gql_mutation for `rows`: one batch read for nodes and one for edges of
// the transaction snapshot; throws its first error. `keep_records` as the execution will be
// told (MutationExecOptions).
MutationPreload preload_mutation_records(const GqlMutationPlan& plan, const std::vector<MutationRow>& rows,
                                         const ReadView& snapshot, bool keep_records = true);

struct MutationExecOptions {
  bool edge_uniqueness = false;
  uint64_t max_mutation_ops = 50000;
  int64_t now = 0;  // the statement time, read once by the caller
  const MutationRuntimeEvaluator* runtime_eval = nullptr;
  bool txn_closed = false;  // the transaction's closed flag: MERGE refuses to plan against a closed one
  // Whether the caller reads the created and loaded records after the execution (a RETURN does);
  // without, they are moved into the staged operations rather than copied.
  bool keep_records = true;
  // What preload_mutation_records gave for the same rows, taken over instead of loading again.
  MutationPreload* preloaded = nullptr;
};

// The input-row cap, checked before any operation runs: more rows than `max_mutation_rows`, or a
// read prefix that stopped early with rows left (attempted = rows + 1, against the smaller of the
// row cap and `max_intermediate_bindings`, named after the strictly smaller one), fails with
// "GQL mutation {} exceeded: attempted {}, cap {}".
void check_mutation_row_count(uint64_t rows, bool stopped_early, uint64_t max_mutation_rows,
                              uint64_t max_intermediate_bindings);

// The flat counterparts, for a statement mutation_sets_node_properties_only accepts with its
// rows bound flat: the same preload (the records' properties taken over as for such a
// statement), and the same execution, statistics and replacements as execute_gql_mutation gives
// (its `rows` stay empty: the caller keeps the flat rows).
MutationPreload preload_flat_mutation_records(const GqlMutationPlan& plan, const MutationFlatRows& rows,
                                              const ReadView& snapshot);
MutationExecution execute_flat_node_property_sets(const GqlMutationPlan& plan, const MutationFlatRows& rows,
                                                  MutationPreload preload, const MutationExecOptions& options);

// The same statement in one pass over the stored records, when every row binds a node no row
// before it named, in ascending id order, to the one alias every SET item targets (and any
// deferred column reads that alias alone, in a form the column programs run): the execution
// execute_flat_node_property_sets gives for its preload, or none when the statement is not of
// that form or the pass meets anything it leaves to those passes (any error among them: they
// then report it as they do). Reads only `snapshot`.
std::optional<MutationExecution> run_one_pass_node_property_sets(const GqlMutationPlan& plan,
                                                                 const MutationFlatRows& rows,
                                                                 const ReadView& snapshot,
                                                                 const MutationExecOptions& options);

// Whether the statement only creates edges between stored nodes its read prefix binds (no node
// created, no edge aliased, no value evaluated at run time, no deferred columns) and nothing
// reads its records afterwards: it then runs on flat rows with execute_flat_edge_creates, which
// gives what execute_gql_mutation gives for it, the edges staged as upserts between ids.
bool mutation_creates_stored_node_edges_only(const GqlMutationPlan& plan, bool keep_records);
MutationExecution execute_flat_edge_creates(const GqlMutationPlan& plan, const MutationFlatRows& rows,
                                            const MutationExecOptions& options);

// Whether the statement only detaches and deletes stored nodes its read prefix binds (its rows
// bind nodes only, no value is evaluated at run time, no deferred columns) and nothing reads its
// records afterwards: it then runs on flat rows with execute_flat_node_detaches, which gives what
// execute_gql_mutation gives for it without a row of bindings for each.
bool mutation_detaches_stored_nodes_only(const GqlMutationPlan& plan, bool keep_records);
MutationExecution execute_flat_node_detaches(const GqlMutationPlan& plan, const MutationFlatRows& rows,
                                             const ReadView& snapshot, const MutationExecOptions& options);

// Reads only `snapshot` (the view the statement's transaction began on); throws the first error.
MutationExecution execute_gql_mutation(const GqlMutationPlan& plan, const GqlParamMap& params,
                                       std::vector<MutationRow> rows, const ReadView& snapshot,
                                       const MutationExecOptions& options);

// What the statement executor does with the result: the staged operations under the
// "GQL mutation" cap, then the replacements. A refusal leaves the transaction as it was.
void stage_gql_mutation(WriteTxnCore& txn, MutationExecution& execution, uint64_t max_mutation_ops);

// Applies SET items (of a SET clause or of a MERGE action) to one row, against the statement's
// created and loaded records.
void apply_gql_set_items(const GqlMutationPlan& plan, const GqlParamMap& params, MutationExecState& state,
                         MutationRow& row, const std::vector<MutationSetAction>& items,
                         const MutationRuntimeEvaluator* runtime_eval);

// The value of one operation expression for one row: the row's slot, or the run-time
// evaluation of the expressions the plan marks so.
GraphRowValue eval_merge_action_value(const GqlMutationPlan& plan, const GqlParamMap& params, const MutationRow& row,
                                      uint64_t ref, const MutationExecState& state,
                                      const MutationRuntimeEvaluator* runtime_eval);

// An edge endpoint for one row: a node the row created (by its transaction local) first, then the
// row's binding; none when the binding is null (the edge is not created for the row).
std::optional<TxnNodeRef> resolve_create_endpoint(const MutationRow& row, const std::string& alias,
                                                  const std::vector<CreatedNode>& created);

// Adds every node and edge alias an expression reads that names a stored element (aliases the
// statement binds, paths and scalars are left out).
void collect_expression_aliases(const GqlMutationPlan& plan, const GqlExpr& expr, std::set<std::string>& nodes,
                                std::set<std::string>& edges);

}  // namespace quarvelle
