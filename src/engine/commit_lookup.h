// What the commit of a write transaction checks against the engine as it stands at commit time,
// on the coordinator thread with the engine held: a per-commit memo of current edge records, and
// the final check that the records the commit returns still exist, were not deleted by the
// transaction itself and were not written since it began.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/records.h"
#include "engine/engine.h"

namespace quarvelle {

// Edge id to its current record (absent: deleted or unknown); lives for one commit.
using EdgeMemo = absl::flat_hash_map<uint64_t, std::optional<EdgeRecord>>;

// The memo's entry, or a read of the current sources stored under the id. A failed read stores
// nothing.
std::optional<EdgeRecord> cached_current_edge(const Engine& engine, EdgeMemo& memo, uint64_t edge_id);

// The records a commit must return, and the sequence its transaction began at (the visible
// sequence of the view it began on).
struct CommitProjection {
  uint64_t begin_seq = 0;
  std::vector<uint64_t> node_ids;
  std::vector<uint64_t> edge_ids;
};

// What the transaction itself deletes.
struct CommitDeletions {
  absl::flat_hash_set<uint64_t> node_ids;
  absl::flat_hash_set<uint64_t> edge_ids;
};

// Nodes in ascending id order, then edges: the first failing id throws TxnConflict. A record
// from a segment carries write sequence 0 and so never counts as changed.
void check_commit_projection(const Engine& engine, const CommitProjection& projection,
                             const CommitDeletions& deletions);

}  // namespace quarvelle
