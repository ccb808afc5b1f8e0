// Applying one logged write operation to a memtable: the only writer of node and edge data.
// The live write path and log replay both go through memtable_apply_op with the same sequences,
// so replaying a log rebuilds the tables its live writes built.
//
// The apply checks nothing (label sets, keys, endpoints and vectors were settled before the
// operation was logged) and never fails; it keeps every table consistent with the new version
// and the version it replaces. Versions held by older memtables or segments are never consulted.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "memtable/memtable.h"
#include "util/task_runner.h"
#include "wal/wal_op.h"

namespace quarvelle {

// Takes the write lock for the whole operation. The rvalue form moves the record into the
// memtable; the const form copies it first.
void memtable_apply_op(Memtable& memtable, WalOp&& op, uint64_t seq);
void memtable_apply_op(Memtable& memtable, const WalOp& op, uint64_t seq);

// Applies ops[i] at first_seq + i, in order, holding the write lock once for all of them: the
// tables end exactly as memtable_apply_op one op at a time leaves them. With `beside`, a long run
// of node or edge upserts of distinct ids writes each of its tables in a task of its own;
// without, every op is applied in turn. Records are moved into the memtable.
void memtable_apply_ops(Memtable& memtable, std::span<WalOp> ops, uint64_t first_seq,
                        const TaskRunner* beside);

// memtable_apply_ops in two steps, for a caller with other work to do beside the first. When the
// ops start with a long run of upserts of distinct nodes (a SET statement's) or of distinct edges
// (a batch's), what each of them replaces is read before anything is written; that read only
// looks tables up and sets each record's sequence (for nodes one piece appends the run's new time
// postings, a table the others do not look at; for a run of new edges two pieces make room in
// the edge table and the triple index), so its pieces may run beside work that touches neither
// the memtable nor the records (the log's encoding of the same ops). apply() then writes every
// op, and the tables end exactly as memtable_apply_ops leaves them. The write lock is held from
// start_memtable_apply to the end of apply(); dropped before apply(), it leaves the tables as they
// were (the time postings appended are removed again, room made stays; the records keep their
// sequences).
class MemtableOpsApply {
 public:
  virtual ~MemtableOpsApply() = default;
  // read_piece(p) for every p below read_pieces(), beside one another, may precede apply(); any
  // that did not run, apply() runs first. 0 pieces when nothing is read ahead.
  virtual size_t read_pieces() const = 0;
  virtual void read_piece(size_t p) = 0;
  // Once, after every read piece that runs before it has ended.
  virtual void apply() = 0;
};

// Takes the write lock. `beside` as for memtable_apply_ops. `leading`, when the caller's own walk
// over the ops found it, is their LeadingNodeRun, which the apply then need not find.
std::unique_ptr<MemtableOpsApply> start_memtable_apply(Memtable& memtable, std::span<WalOp> ops,
                                                       uint64_t first_seq, const TaskRunner* beside,
                                                       std::optional<LeadingNodeRun> leading = std::nullopt);

// --- Table writers: each writes one slot at `seq` and adds its size change. The caller holds
// the write lock. ---

void memtable_put_node_version(MemtableContents& contents, uint64_t node_id, NodeVersion version,
                               uint64_t seq);
void memtable_put_edge_version(MemtableContents& contents, uint64_t edge_id, EdgeVersion version,
                               uint64_t seq);
// Clearing an id without a slot does nothing; setting creates the slot. No size change.
void memtable_set_tombstone(TombstoneTable& tombstones, uint64_t id, bool deleted, uint64_t seq);
void memtable_update_key_index(MemtableContents& contents, uint32_t label_id, std::string_view key,
                               std::optional<uint64_t> node_id, uint64_t seq);
// Writes the node's membership in the label's postings, and keeps the label's tally.
void memtable_update_label_postings(MemtableContents& contents, uint32_t label_id, uint64_t id,
                                    bool present, uint64_t seq);
void memtable_set_node_time_posting(MemtableContents& contents, const NodeTimeKey& key,
                                    bool present, uint64_t seq);
void memtable_update_edge_triple_index(MemtableContents& contents, const EdgeTriple& triple,
                                       std::optional<uint64_t> edge_id, uint64_t seq);
// One adjacency slot of one direction (`out_adjacency` or `in_adjacency`); a node seen for the
// first time gets an empty list. Counts the hashed and the ordered form.
void memtable_update_adjacency(MemtableContents& contents, AdjacencyTable& table, uint64_t node_id,
                               uint64_t edge_id, std::optional<AdjacencyEntry> entry, uint64_t seq);
// The edge's membership in a label; counts the label posting and the label order.
void memtable_set_edge_label_order(MemtableContents& contents, uint32_t label_id, uint64_t edge_id,
                                   bool present, uint64_t seq);
void memtable_set_edge_id_order(MemtableContents& contents, uint64_t edge_id, bool present,
                                uint64_t seq);

}  // namespace quarvelle
