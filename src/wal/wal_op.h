// One logged write operation. The memtable apply and the log codec both work on this type; the
// two batch markers only frame the log and never reach a memtable.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/records.h"

namespace quarvelle {

struct DeleteNodeOp {
  uint64_t id = 0;
  int64_t deleted_at = 0;
};

struct DeleteEdgeOp {
  uint64_t id = 0;
  int64_t deleted_at = 0;
};

struct EnsureNodeLabelOp {
  std::string name;
  uint32_t label_id = 0;
};

struct EnsureEdgeLabelOp {
  std::string name;
  uint32_t label_id = 0;
};

struct BeginAtomicBatchOp {
  uint64_t first_seq = 0;
  uint32_t op_count = 0;
};

struct CommitAtomicBatchOp {
  uint64_t first_seq = 0;
  uint32_t op_count = 0;
};

// Variant order is the type byte minus one: UpsertNode = 1 ... CommitAtomicBatch = 8.
using WalOp = std::variant<NodeRecord, EdgeRecord, DeleteNodeOp, DeleteEdgeOp, EnsureNodeLabelOp,
                           EnsureEdgeLabelOp, BeginAtomicBatchOp, CommitAtomicBatchOp>;

inline uint8_t wal_op_type_byte(const WalOp& op) { return static_cast<uint8_t>(op.index() + 1); }

}  // namespace quarvelle
