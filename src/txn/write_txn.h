// A write transaction: operations staged one at a time or as an all-or-nothing batch into a
// private overlay over the read view published when the transaction began, reads through it,
// and one commit that the coordinator plans and applies atomically, or a rollback. One owner at
// a time: the caller serialises every call on one transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/core_write.h"
#include "engine/runtime.h"
#include "engine/write_plan.h"
#include "txn/txn_overlay.h"
#include "txn/txn_types.h"

namespace quarvelle {

// The counter value that means no slot is left to hand out.
inline constexpr uint32_t kTxnSlotsExhausted = 4294967295u;

struct WriteTxnCore {
  StagedTxnOps staged;
  std::vector<TxnReplacement> replacements;
  // Derived from `staged`: kept up to date by staging, or rebuilt from it once it fell behind
  // (see overlay_behind), also by a read, hence mutable. Made when first needed (a transaction
  // of plain upserts never needs it), so that moving the transaction moves a pointer: null
  // holds what an empty overlay holds.
  mutable std::unique_ptr<TxnOverlay> overlay;
  // A counted reference: the database stays open while a transaction exists.
  DatabaseHandle runtime;
  std::shared_ptr<const ReadView> begin_view;
  uint64_t begin_seq = 0;
  TxnIdSet read_nodes;
  TxnIdSet read_edges;
  std::optional<TxnOpsCap> ops_cap;
  uint32_t next_local_slot = 0;
  bool edge_uniqueness = false;
  bool closed = false;
  // Staged operations the overlay does not hold yet (stage_txn_id_edges, plain upserts): it is
  // rebuilt from the staged list before anything reads or stages through it again.
  mutable bool overlay_behind = false;
  // Every staged operation is a plain upsert (see txn_plain_upsert_ends), and `created_keys`
  // holds their node keys. The first use of the overlay ends it for good, so that a transaction
  // that reads between its writes rebuilds the overlay once, not at every read.
  mutable bool plain = true;
  mutable TxnCreatedKeys created_keys;
};

// Takes the published view (DatabaseClosed once a close has begun) and lets the read guard go
// again at once: an open transaction never delays a close.
WriteTxnCore begin_txn(const DatabaseHandle& runtime);

EngineError txn_slots_exhausted_error();

// An edge upsert without alias between two nodes named by key, with every text a view of the
// caller's (alive for the staging call that takes it): what a caller that reads its references
// from objects of its own hands over instead of a TxnUpsertEdge, which copies each name twice.
// Staged as a pair edge when the transaction is plain and both keys are ones its upserts
// created, otherwise as the TxnUpsertEdge it stands for; either way refused as that is.
struct TxnKeyEdge {
  TxnNodeKeyView from;
  TxnNodeKeyView to;
  std::string_view label;
  PropertyMap props;
  float weight = 1.0f;
  std::optional<int64_t> valid_from;
  std::optional<int64_t> valid_to;
};

// The operations of one batch in list order: operation i is the next of `key_edges` where
// `is_key_edge[i]` is set, else the next of `ops`. A caller builds a large batch anew at each
// call, so its values are kept in blocks that reuse the memory of the batch before.
struct TxnStageBatch {
  TxnBlockList<TxnOp> ops;
  TxnBlockList<TxnKeyEdge> key_edges;
  std::vector<bool> is_key_edge;
};

// All or nothing: upserts without alias take slots from the counter in list order. On a
// refusal the transaction is as before the call (its overlay rebuilt from the staged list).
void stage_txn_batch(WriteTxnCore& txn, std::vector<TxnOp> operations);
void stage_txn_batch(WriteTxnCore& txn, TxnStageBatch batch);
// Edge upserts whose endpoints are stored nodes named by id (TxnNodeRef::Kind::Id), for a caller
// that reads nothing through the transaction before it commits: each is refused as staging
// refuses it and takes its local as stage_txn_batch gives it, but the overlay takes the batch in
// only when it is next needed. All or nothing: on a refusal the transaction is as before.
void stage_txn_id_edges(WriteTxnCore& txn, std::vector<TxnUpsertEdge> edges);
// The same for edges already in the pair form with both ends ids (`staged` 0), each taking its
// slot here (the run's `slot` fields are handed out in order): the refusals and the staging of
// stage_txn_id_edges, the run joining the staged list as it is.
void stage_txn_id_pair_edges(WriteTxnCore& txn, TxnPairEdgeRun edges);
// Deletions of stored nodes named by id (TxnNodeRef::Kind::Id), for a caller that reads
// nothing through the transaction before it commits: into a transaction that staged nothing
// yet they go in without the overlay, which takes them in only when it is next needed;
// otherwise as stage_txn_batch stages them.
void stage_txn_id_node_deletes(WriteTxnCore& txn, std::vector<TxnDeleteNode> deletes);
// One operation with the given locals (the caller hands out slots). A refusal leaves the
// transaction as if the call had not been made.
void txn_stage_op(WriteTxnCore& txn, TxnOp&& op, std::optional<TxnLocalRef> node_local,
                  std::optional<TxnLocalRef> edge_local);
// upsert_node / upsert_edge without alias: the next slot, advanced only when staging succeeds.
void txn_stage_with_slot(WriteTxnCore& txn, TxnOp&& op);

// An edge upsert without alias between two nodes named by key, under the next slot, as
// txn_stage_with_slot stages the TxnUpsertEdge it stands for.
void txn_stage_key_edge(WriteTxnCore& txn, TxnKeyEdge&& edge);

bool txn_add_node_label(WriteTxnCore& txn, const TxnNodeRef& target, const std::string& label);
bool txn_remove_node_label(WriteTxnCore& txn, const TxnNodeRef& target, const std::string& label);

std::optional<TxnNodeView> txn_get_node_target(const WriteTxnCore& txn, const TxnNodeRef& target);
std::optional<TxnEdgeView> txn_get_edge_target(const WriteTxnCore& txn, const TxnEdgeRef& target);

void txn_add_read_set(WriteTxnCore& txn, const TxnIdSet& node_ids, const TxnIdSet& edge_ids);
void txn_append_replacements(WriteTxnCore& txn, std::vector<TxnReplacement> replacements);
// A batch of replacements of stored nodes, each record resolved against the begin view (see
// TxnReplaceNodeRecords), appended after the replacements before it.
void stage_node_replacements(WriteTxnCore& txn, ReplacedNodeRecords records);

// Closes the transaction whatever the outcome; a refused commit has written nothing.
TxnCommitResult commit_txn(WriteTxnCore& txn);
std::pair<TxnCommitResult, std::shared_ptr<const ReadView>> commit_txn_with_read_view(
    WriteTxnCore& txn);
void rollback_txn(WriteTxnCore& txn);

// The commit planner the coordinator runs for a TxnCommit request (txn/txn_commit.cpp).
PlannedWrite plan_txn_commit(Engine& engine, CoreWriteRequest::TxnCommit& request,
                             const PlanClock& clock);

}  // namespace quarvelle

namespace quarvelle {

// The write planner services a database opened for transactions runs with.
inline WritePlanServices txn_write_plan_services() {
  WritePlanServices services;
  services.txn_commit = plan_txn_commit;
  return services;
}

}  // namespace quarvelle
