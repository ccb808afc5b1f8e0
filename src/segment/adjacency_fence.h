// The node ids of every sixteenth row of an open segment's adjacency indexes, kept beside the
// mapped index so that finding a node's rows is a search over a small table that stays in cache
// and then over at most sixteen rows of the index, instead of a search whose every step is a
// cache miss in an index of millions of rows whose ids are spread unevenly.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace quarvelle {

inline constexpr uint64_t kAdjacencyFenceStride = 16;

struct AdjacencyFence {
  std::once_flag built;
  // Set once `built` has run: every later lookup tests this flag alone, where call_once would
  // first write its thread-local callable (a TLS lookup per adjacency search).
  std::atomic<bool> ready{false};
  // Row k * kAdjacencyFenceStride's node id at k; empty for an empty index or one whose rows do
  // not all fit its bytes (its lookups take the plain search, which reports the damage).
  std::vector<uint64_t> nodes;
};

// One per direction; filled at the first lookup of that direction.
struct AdjacencyFences {
  AdjacencyFence out;
  AdjacencyFence in;
};

}  // namespace quarvelle
