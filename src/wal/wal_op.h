// One logged write operation. The memtable apply and the log codec both work on this type; the
// two batch markers only frame the log and never reach a memtable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

// The node upserts a write's ops start with: `nodes` records of strictly rising ids (so no node
// twice), followed by the end of the ops or an op of another kind, each with `labels_each` labels
// (0 when their counts differ). A walk the caller makes over the ops anyway finds it, and the
// memtable apply takes it instead of walking the ops once more for the same.
struct LeadingNodeRun {
  size_t nodes = 0;
  uint32_t labels_each = 0;
};

// Finds the LeadingNodeRun of ops seen one by one, in order.
class LeadingNodeRunScan {
 public:
  void see(const WalOp& op) {
    if (const auto* record = std::get_if<NodeRecord>(&op)) {
      see(*record);
    } else if (state_ == State::Open) {
      state_ = State::Closed;
    }
  }

  void see(const NodeRecord& record) {
    if (state_ != State::Open) return;
    const auto labels = static_cast<uint32_t>(record.labels.size());
    if (run_.nodes == 0) {
      run_.labels_each = labels;
      first_id_ = record.id;
    } else if (record.id <= last_id_) {
      // Only a walk that keeps the ids seen can tell how far distinct ids go from here.
      state_ = State::Unknown;
      return;
    } else if (labels != run_.labels_each) {
      run_.labels_each = 0;
    }
    last_id_ = record.id;
    ++run_.nodes;
  }

  // As if the ops `later` saw came after those seen here: for ops scanned in pieces beside one
  // another, joined in order.
  void append(const LeadingNodeRunScan& later) {
    if (state_ != State::Open) return;
    if (later.run_.nodes > 0) {
      if (run_.nodes == 0) {
        run_.labels_each = later.run_.labels_each;
        first_id_ = later.first_id_;
      } else if (later.first_id_ <= last_id_) {
        state_ = State::Unknown;
        return;
      } else if (later.run_.labels_each != run_.labels_each) {
        run_.labels_each = 0;
      }
      run_.nodes += later.run_.nodes;
      last_id_ = later.last_id_;
    }
    state_ = later.state_;
  }

  // After the last op; nothing when a leading record's id did not rise.
  std::optional<LeadingNodeRun> run() const {
    if (state_ == State::Unknown) return std::nullopt;
    return run_;
  }

 private:
  enum class State : uint8_t { Open, Closed, Unknown };
  State state_ = State::Open;
  LeadingNodeRun run_;
  uint64_t first_id_ = 0;
  uint64_t last_id_ = 0;
};

}  // namespace quarvelle
