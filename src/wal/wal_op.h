// One logged write operation. The memtable apply and the log codec both work on this type; the
// two batch markers only frame the log and never reach a memtable.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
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

// The type byte that opens every op payload in the log.
enum class WalOpType : uint8_t {
  UpsertNode = 1,
  UpsertEdge = 2,
  DeleteNode = 3,
  DeleteEdge = 4,
  EnsureNodeLabel = 5,
  EnsureEdgeLabel = 6,
  BeginAtomicBatch = 7,
  CommitAtomicBatch = 8,
};

// Variant order is the type byte minus one, so the byte is the variant index plus one.
using WalOp = std::variant<NodeRecord, EdgeRecord, DeleteNodeOp, DeleteEdgeOp, EnsureNodeLabelOp,
                           EnsureEdgeLabelOp, BeginAtomicBatchOp, CommitAtomicBatchOp>;

namespace wal_op_detail {
template <WalOpType T, typename Op>
constexpr bool type_matches = std::is_same_v<
    std::variant_alternative_t<static_cast<size_t>(T) - 1, WalOp>, Op>;
}  // namespace wal_op_detail
static_assert(wal_op_detail::type_matches<WalOpType::UpsertNode, NodeRecord>);
static_assert(wal_op_detail::type_matches<WalOpType::UpsertEdge, EdgeRecord>);
static_assert(wal_op_detail::type_matches<WalOpType::DeleteNode, DeleteNodeOp>);
static_assert(wal_op_detail::type_matches<WalOpType::DeleteEdge, DeleteEdgeOp>);
static_assert(wal_op_detail::type_matches<WalOpType::EnsureNodeLabel, EnsureNodeLabelOp>);
static_assert(wal_op_detail::type_matches<WalOpType::EnsureEdgeLabel, EnsureEdgeLabelOp>);
static_assert(wal_op_detail::type_matches<WalOpType::BeginAtomicBatch, BeginAtomicBatchOp>);
static_assert(wal_op_detail::type_matches<WalOpType::CommitAtomicBatch, CommitAtomicBatchOp>);

inline WalOpType wal_op_type(const WalOp& op) { return static_cast<WalOpType>(op.index() + 1); }
inline uint8_t wal_op_type_byte(const WalOp& op) { return static_cast<uint8_t>(wal_op_type(op)); }

}  // namespace quarvelle
