// The GQL evaluator's view of one mutation row and of the statement's working records, and the
// run-time evaluator of the values a plan marks runtime-evaluated (MERGE actions that read an
// alias the statement binds), built on it.
#pragma once

#include <vector>

#include "gql_eval/mutation_eval.h"
#include "gql_mutation/mutation_exec.h"

namespace quarvelle {

// Copies of what the evaluator reads, in its own record forms.
struct GqlMutationEvalMirror {
  std::vector<GqlCreatedNode> created_nodes;
  std::vector<GqlCreatedEdge> created_edges;
  GqlMutationNodeRecords snapshot_nodes;  // the working copies of the loaded elements
  GqlMutationEdgeRecords snapshot_edges;
  GqlMutationRow row;
};

// One created or loaded record in the evaluator's form (a loaded one as its working copy).
GqlCreatedNode mirror_created_node(const CreatedNode& node);
GqlCreatedEdge mirror_created_edge(const CreatedEdge& edge);
GqlMutationNodeRecord mirror_loaded_node(const LoadedNode& node);
GqlMutationEdgeRecord mirror_loaded_edge(const LoadedEdge& edge);

// One row in the evaluator's form, in place of what `out` held.
void mirror_row(const MutationRow& row, GqlMutationRow& out);

// The mirror of the statement state and one row as they are now (a whole copy).
GqlMutationEvalMirror mirror_mutation_state(const MutationExecState& state, const MutationRow& row);
// Brings the records of `mirror` up to `state`: the edits from `edits_seen` on (which it
// advances), then the records added since; the row is left as it is.
void refresh_mutation_mirror(const MutationExecState& state, GqlMutationEvalMirror& mirror, size_t& edits_seen);
// A context over a mirror, before the commit.
GqlMutationEvalContext mutation_eval_context(const GqlMutationPlan& plan, const GqlMutationEvalMirror& mirror);

// eval_mutation_expr over the row and the state; a value with no row form (a node, an edge or a
// path) fails with "GQL MERGE action expression must produce a scalar, list, map, or null value".
MutationRuntimeEvaluator gql_mutation_runtime_evaluator();

}  // namespace quarvelle
