/*
 * Reads the engine's current state through `CurrentState` on behalf of a committing transaction.
 * Edge lookups go through a memo the caller owns, while the projection check reads its ids in bulk
 * and bypasses that memo. Neither changes the engine; a conflict leaves only as an exception.
 */
#include "engine/commit_lookup.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "engine/write_plan_sources.h"

namespace quarvelle {

namespace {

// Sorting makes the lowest failing id the one reported, and dropping repeats reads each record
// once: {7, 3, 7} becomes {3, 7}.
std::vector<uint64_t> ascending(const std::vector<uint64_t>& ids) {
  std::vector<uint64_t> out = ids;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

std::optional<EdgeRecord> cached_current_edge(const Engine& engine, EdgeMemo& memo, uint64_t edge_id) {
  if (const auto it = memo.find(edge_id); it != memo.end()) return it->second;
  std::optional<EdgeRecord> current = CurrentState(engine).get_edge(edge_id);
  // Absence is stored too, so a second lookup of a deleted edge is also answered from the memo.
  memo.emplace(edge_id, current);
  return current;
}

void check_commit_projection(const Engine& engine, const CommitProjection& projection,
                             const CommitDeletions& deletions) {
  const CurrentState state(engine);
  const std::vector<uint64_t> nodes = ascending(projection.node_ids);
  if (!nodes.empty()) {
    const auto records = state.get_nodes(nodes);
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (deletions.node_ids.contains(nodes[i]) || !records[i]) {
        throw EngineError::txn_conflict(fmt::format(
            "node {} was deleted before GQL mutation RETURN projection", nodes[i]));
      }
      // With a begin sequence of 10, a record at 10 passes and one at 11 conflicts.
      if (records[i]->seq > projection.begin_seq) {
        throw EngineError::txn_conflict(
            fmt::format("node {} changed after transaction begin", nodes[i]));
      }
    }
  }
  const std::vector<uint64_t> edges = ascending(projection.edge_ids);
  if (!edges.empty()) {
    const auto records = state.get_edges(edges);
    for (size_t i = 0; i < edges.size(); ++i) {
      if (deletions.edge_ids.contains(edges[i]) || !records[i]) {
        throw EngineError::txn_conflict(fmt::format(
            "edge {} was deleted before GQL mutation RETURN projection", edges[i]));
      }
      if (records[i]->seq > projection.begin_seq) {
        throw EngineError::txn_conflict(
            fmt::format("edge {} changed after transaction begin", edges[i]));
      }
    }
  }
}

}  // namespace quarvelle
