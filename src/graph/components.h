// Weakly connected components of a read view: the partition of every visible node (after the
// node label filter and the prune policies), edges valid at one time taken in both directions,
// each component named by its smallest node id; and the component of one node, found by a
// breadth-first walk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "access/read_snapshot.h"
#include "graph/neighbors.h"

namespace quarvelle {

// Union-find over positions 0..n-1: a parent per position (a root is its own parent) and a rank
// that grows only when two roots of equal rank are united, so it stays far below 255. `Index`
// is wide enough for n; the narrower the index, the more of the forest stays in cache.
template <typename Index>
struct UnionFind {
  std::vector<Index> parent;
  std::vector<uint8_t> rank;

  explicit UnionFind(size_t n) : parent(n), rank(n, 0) {
    for (size_t i = 0; i < n; ++i) parent[i] = static_cast<Index>(i);
  }
};
using UnionFindState = UnionFind<uint64_t>;

// The root of x; every position on the path from x is then pointed at the root.
template <typename Index>
Index find_component_root(UnionFind<Index>& state, std::type_identity_t<Index> x) {
  Index root = x;
  while (state.parent[root] != root) root = state.parent[root];
  while (state.parent[x] != root) {
    const Index next = state.parent[x];
    state.parent[x] = root;
    x = next;
  }
  return root;
}

// Unites the components of a and b: the root of lower rank goes under the other; on equal ranks
// b's root goes under a's, whose rank grows by one.
template <typename Index>
void union_components(UnionFind<Index>& state, std::type_identity_t<Index> a,
                      std::type_identity_t<Index> b) {
  const Index ra = find_component_root(state, a);
  const Index rb = find_component_root(state, b);
  if (ra == rb) return;
  if (state.rank[ra] < state.rank[rb]) {
    state.parent[ra] = rb;
  } else if (state.rank[ra] > state.rank[rb]) {
    state.parent[rb] = ra;
  } else {
    state.parent[rb] = ra;
    ++state.rank[ra];
  }
}

// Union-find over positions 0..n-1 for whole-graph reads: every parent is at or below its child,
// so a root is the smallest position of its component, and unions splice as they climb (each
// node passed on the way is pointed at the other side's higher parent), which keeps paths short
// without a rank and touches one parent array only.
template <typename Index>
class SplicingForest {
 public:
  explicit SplicingForest(size_t n) : parent_(n) {
    for (size_t i = 0; i < n; ++i) parent_[i] = static_cast<Index>(i);
  }

  // Unites the components of a and b.
  void unite(Index a, Index b) {
    Index* p = parent_.data();
    while (p[a] != p[b]) {
      if (p[a] > p[b]) {
        if (a == p[a]) {
          p[a] = p[b];
          return;
        }
        const Index next = p[a];
        p[a] = p[b];
        a = next;
      } else {
        if (b == p[b]) {
          p[b] = p[a];
          return;
        }
        const Index next = p[b];
        p[b] = p[a];
        b = next;
      }
    }
  }

  // For n listed nodes, the i-th at slot slot_of(i) with slots ascending in i: the i of the
  // smallest listed node of each one's component. Consumes the forest: every slot is first
  // pointed at its root in one ascending pass (a parent is never after its child, so its root is
  // known by then), then each root's slot is given its node's i as it is met, before any other
  // node of its component, whose slots are higher.
  template <typename SlotOf>
  void representatives(size_t n, SlotOf&& slot_of, std::vector<uint64_t>& out) {
    Index* p = parent_.data();
    for (size_t s = 0; s < parent_.size(); ++s) p[s] = p[p[s]];
    out.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const Index s = static_cast<Index>(slot_of(i));
      const Index root = p[s];
      if (root == s) {
        out[i] = i;
        p[s] = static_cast<Index>(i);  // i <= s: slots are distinct and ascending
      } else {
        out[i] = p[root];
      }
    }
  }

 private:
  std::vector<Index> parent_;
};

// The filters and time of a component read, as the caller gave them.
struct ComponentFilters {
  // Absent or empty: every edge label.
  std::optional<std::vector<std::string>> edge_label_filter;
  std::optional<NodeLabelFilter> node_label_filter;
  // Absent: the wall-clock now.
  std::optional<int64_t> at_epoch;
};

// Every visible node with the position (in node_ids) of its component's smallest node, which is
// never after its own.
struct ComponentAssignment {
  std::vector<uint64_t> node_ids;  // ascending
  std::vector<uint64_t> representative;

  uint64_t component_id(size_t i) const { return node_ids[representative[i]]; }
};

// The edge label names are checked and resolved first, then the node label filter (their
// InvalidOperation errors end the call). Only edges between two visible nodes join components;
// each edge is decided by the newest source that lists it. A damaged segment adjacency fails
// with its CorruptRecord.
ComponentAssignment connected_components(const ReadView& view, const ComponentFilters& filters);

// The ascending ids of the component of `node_id`; empty when the node is unknown, deleted,
// hidden by a prune policy or fails the node label filter.
std::vector<uint64_t> component_of(const ReadView& view, uint64_t node_id,
                                   const ComponentFilters& filters);

}  // namespace quarvelle
