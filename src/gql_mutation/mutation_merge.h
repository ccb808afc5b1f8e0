// Node and relationship MERGE over all rows of a mutation statement, and the check, made once
// before anything is staged, that no CREATE target is already stored.
//
// MERGE decides once per identity and statement: the first row that brings a (label, key) or a
// (from, to, label) decides to match or to create, and every later row and MERGE clause of the
// statement reuses that decision through the statement's overlays. Lookups go in one batch per
// clause to the view the statement's transaction began on. Nothing is staged here: a node or edge
// to create joins the statement's created lists, a matched one is loaded into the statement's
// existing records, and the executor stages both after the last operation.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "access/read_snapshot.h"
#include "gql_mutation/mutation_exec.h"
#include "gql_sema/mutation_plan.h"
#include "txn/write_txn.h"

namespace quarvelle {

// What a MERGE overlay remembers for an identity: a stored element (by id) or the slot of an
// element this statement creates.
struct MergeOverlayTarget {
  enum class Kind : uint8_t { ExistingId = 0, MergeSlot = 1 };
  Kind kind = Kind::ExistingId;
  uint64_t value = 0;
};

// The MERGE state of one statement, shared by all its MERGE clauses; it only grows.
struct MergeStatementState {
  std::map<std::pair<std::string, std::string>, MergeOverlayTarget> node_key_overlay;  // (label, key)
  uint64_t next_node_merge_slot = 0;
  std::map<uint64_t, uint64_t> merged_node_slots;  // slot -> created node index
  std::map<CreateEdgeTriple, MergeOverlayTarget> edge_triple_overlay;
  uint64_t next_edge_merge_slot = 0;
  std::map<uint64_t, uint64_t> merged_edge_slots;  // slot -> created edge index
};

// The statement-wide inputs MERGE reads besides the rows and the state.
struct MergeExecInputs {
  const GqlMutationPlan& plan;
  const GqlParamMap& params;
  const ReadView& snapshot;  // the view the statement's transaction began on
  const MutationExecOptions& options;
};

// One node MERGE clause over every row. A key that is not a non-empty string fails with "GQL MERGE
// node key must be a non-empty string". A stored node or a node this statement merged that an
// earlier DELETE of the statement removed is refused ("GQL node MERGE target ({}, {}) was deleted
// earlier in this statement") rather than bound: the statement would otherwise commit a row bound to
// no element.
void plan_node_merge(const MergeExecInputs& in, const MutationMerge& op, const MutationMergeNodeTarget& target,
                     std::vector<MutationRow>& rows, MutationExecState& st, MergeStatementState& merge);

// One relationship MERGE clause over every row; requires edge_uniqueness, also with no rows. A
// triple that a CREATE of the same statement made is matched (its ON MATCH items run), so that
// CREATE and MERGE never make the same triple twice; an edge, or an endpoint, that an earlier DELETE
// of the statement removed is refused ("GQL relationship MERGE target ({}, {}, {}) was deleted
// earlier in this statement").
void plan_relationship_merge(const MergeExecInputs& in, const MutationMerge& op,
                             const MutationMergeRelationshipTarget& target, std::vector<MutationRow>& rows,
                             MutationExecState& st, MergeStatementState& merge);

// Refuses a statement whose CREATE (or MERGE) targets are already stored in `snapshot`: "GQL CREATE
// node target ({}, {}) already exists" for a (label, key) pair, and with `edge_uniqueness` "GQL
// CREATE edge target ({}, {}, {}) already exists" for a triple between stored nodes. Node targets
// are decided first; the first target in set order is reported. A closed transaction is TxnClosed.
// At most two batch lookups, whatever the number of targets.
void check_create_targets_absent(const ReadView& snapshot, bool closed, const MutationExecution& execution,
                                 bool edge_uniqueness);
// The statement executor's call, before it stages anything: the transaction's begin view, closed
// flag and edge_uniqueness flag.
void check_create_targets_absent(const WriteTxnCore& txn, const MutationExecution& execution);

}  // namespace quarvelle
