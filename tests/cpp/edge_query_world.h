// The edge planner and executor tests' world: the sources of source_world.h and a brute-force
// answer over the newest versions.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access/prune_rule.h"
#include "plan/edge_filter_eval.h"
#include "query/query_normalise.h"
#include "source_world.h"

namespace quarvelle::test_support {

// Builds edge and node records for tests and works out edge query answers by a full scan of an
// in-memory model. Writes made through EdgeWorld update two maps keyed by id and then go on to the
// base class's tier. The expected answer is read from those maps alone, so it does not depend on
// how the tiers are read.
inline SecondaryIndexDeclaration edge_index(uint64_t id, SecondaryIndexKind kind, uint32_t label,
                                            std::string key) {
  return declared_index(id, SecondaryIndexTarget::Entity::EdgeProperty, kind, label, std::move(key));
}

inline EdgeRecord make_edge(uint64_t id, uint64_t from, uint64_t to, uint32_t label) {
  EdgeRecord e;
  e.id = id;
  e.from = from;
  e.to = to;
  e.label_id = label;
  return e;
}

inline NodeRecord make_node(uint64_t id, uint32_t label = 1, int64_t updated_at = 0) {
  NodeRecord n;
  n.id = id;
  const uint32_t labels[] = {label};
  n.labels = NodeLabelSet::from_sorted_unchecked(labels);
  n.key = "n" + std::to_string(id);
  n.updated_at = updated_at;
  return n;
}

// The sources of source_world.h with a model that follows every write, so it holds the newest
// version of every live node and edge.
class EdgeWorld : public SourceWorld {
 public:
  using SourceWorld::SourceWorld;

  // The last call for an id wins in the model, whatever its tier, so a test must write older
  // versions before newer ones. Deleting a node leaves its edges in the model; expected() hides
  // them until the node is written again.
  void write(Tier tier, WalOp op) {
    if (const auto* e = std::get_if<EdgeRecord>(&op)) edges_[e->id] = *e;
    if (const auto* n = std::get_if<NodeRecord>(&op)) nodes_[n->id] = *n;
    if (const auto* d = std::get_if<DeleteEdgeOp>(&op)) edges_.erase(d->id);
    if (const auto* d = std::get_if<DeleteNodeOp>(&op)) nodes_.erase(d->id);
    // Must stay last: the checks above read op, which is moved from here.
    SourceWorld::write(tier, std::move(op));
  }
  void stage(WalOp op) { write(Stage, std::move(op)); }
  void put(WalOp op) { write(Active, std::move(op)); }

  // The ids of the newest live edges that match the query, with both endpoints visible.
  std::vector<uint64_t> expected(const NormalizedEdgeQuery& q, std::span<const PruneCutoff> cutoffs = {}) const {
    // Binary search needs each id list of the query in ascending order.
    const auto in = [](const std::vector<uint64_t>& list, uint64_t id) {
      return std::binary_search(list.begin(), list.end(), id);
    };
    const auto visible = [&](uint64_t id) {
      const auto it = nodes_.find(id);
      return it != nodes_.end() && !is_pruned(cutoffs, it->second.labels, it->second.updated_at, it->second.weight);
    };
    std::vector<uint64_t> out;
    for (const auto& [id, e] : edges_) {
      if (!visible(e.from) || !visible(e.to)) continue;
      if (q.label_id && e.label_id != *q.label_id) continue;
      // An empty list means no restriction, not an empty result.
      if (!q.ids.empty() && !in(q.ids, id)) continue;
      if (!q.from_ids.empty() && !in(q.from_ids, e.from)) continue;
      if (!q.to_ids.empty() && !in(q.to_ids, e.to)) continue;
      // One matching end is enough: endpoint_ids {5} keeps both 5 -> 9 and 9 -> 5, while from_ids
      // {5} keeps only the first.
      if (!q.endpoint_ids.empty() && !in(q.endpoint_ids, e.from) && !in(q.endpoint_ids, e.to)) continue;
      if (!eval_edge_filter(q.filter, EdgeFilterInput{e.weight, e.updated_at, e.valid_from, e.valid_to, &e.props})) {
        continue;
      }
      // The cursor is exclusive: after 10, edge 10 is skipped and 11 can match. The map's order
      // makes the result ascending by id.
      if (q.after && id <= *q.after) continue;
      out.push_back(id);
    }
    return out;
  }

  const std::map<uint64_t, EdgeRecord>& edges() const { return edges_; }

 private:
  std::map<uint64_t, NodeRecord> nodes_;
  std::map<uint64_t, EdgeRecord> edges_;
};

}  // namespace quarvelle::test_support
