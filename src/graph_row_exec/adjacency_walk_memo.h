// What one walk of a frontier node's adjacency gave an expansion of one edge piece in one stored
// direction over one view at one epoch: the visible edges it resolved and the pairs it decided
// (the count max_frontier and the frontier peak read), and, when the walk judged its far ends on
// their node pattern, how many edges that pattern refused. The pages of one request read the same
// anchors again (a resumed page starts inside the anchor an earlier page ended in, and an
// earlier page's last batch ran past its end): each such node is then walked once between them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "graph_row_exec/frontier_expansion.h"

namespace quarvelle {

struct AdjacencyWalkMemo {
  struct Node {
    uint64_t decided = 0;
    uint64_t refused = 0;
    // edges[begin, begin + count)
    uint64_t begin = 0;
    uint64_t count = 0;
  };
  // The most edges one memo holds: past it the memo is emptied and refilled from the nodes
  // walked next, since pages move forward through the anchors.
  static constexpr uint64_t kMaxEdges = uint64_t{1} << 17;

  int64_t at_epoch = 0;
  // Every node's edges, one after another.
  std::vector<ExpandedEdge> edges;

  void clear() {
    nodes_.clear();
    kept_.clear();
    ascending_ = true;
    edges.clear();
    highest_.reset();
  }
  // The node's walk as the last keep() of it gave it, or nothing. Valid until the next keep().
  const Node* find(uint64_t node) {
    // The walks go forward through ascending frontiers: a node past every one kept was never
    // walked, and the kept ones need no table to say so.
    if (!highest_ || node > *highest_) return nullptr;
    if (ascending_) {
      // Kept in ascending order, each once: the list is its own index.
      const auto it = std::lower_bound(kept_.begin(), kept_.end(), node,
                                       [](const std::pair<uint64_t, Node>& k, uint64_t n) { return k.first < n; });
      return it != kept_.end() && it->first == node ? &it->second : nullptr;
    }
    index_kept();
    const auto it = nodes_.find(node);
    return it == nodes_.end() ? nullptr : &it->second;
  }
  std::span<const ExpandedEdge> edges_of(const Node& n) const {
    return std::span<const ExpandedEdge>(edges).subspan(n.begin, n.count);
  }
  void keep(uint64_t node, uint64_t decided, uint64_t refused, std::span<const ExpandedEdge> walked) {
    if (edges.size() + walked.size() > kMaxEdges) clear();
    // A node at or below one kept before ends the ascending order: from then on the table
    // answers, built from the list when first asked.
    if (highest_ && node <= *highest_) ascending_ = false;
    highest_ = highest_ ? std::max(*highest_, node) : node;
    kept_.emplace_back(node, Node{decided, refused, edges.size(), walked.size()});
    edges.insert(edges.end(), walked.begin(), walked.end());
  }
  // keep() of each node of one walk's `frontier` (ascending, distinct), in its order: `decided`
  // per node, `refused_near` the near end of each edge the walk refused (ascending), and
  // `walked` the walk's edges grouped by their near end (their stored from end when
  // `near_is_from`) in the frontier's order.
  void keep_walk(std::span<const uint64_t> frontier, std::span<const uint64_t> decided,
                 std::span<const uint64_t> refused_near, std::span<const ExpandedEdge> walked, bool near_is_from) {
    // A walk that fits as a whole is taken with one copy of its edges and one entry per node,
    // as its nodes' keeps would leave the memo: none of them would empty it.
    const bool whole = !frontier.empty() && edges.size() + walked.size() <= kMaxEdges;
    const uint64_t base = edges.size();
    if (whole) {
      if (highest_ && frontier.front() <= *highest_) ascending_ = false;
      highest_ = highest_ ? std::max(*highest_, frontier.back()) : frontier.back();
      kept_.reserve(kept_.size() + frontier.size());
      edges.insert(edges.end(), walked.begin(), walked.end());
    }
    size_t at = 0;
    size_t refused_at = 0;
    for (size_t k = 0; k < frontier.size(); ++k) {
      const uint64_t u = frontier[k];
      const size_t begin = at;
      if (near_is_from) {
        while (at < walked.size() && walked[at].from == u) ++at;
      } else {
        while (at < walked.size() && walked[at].to == u) ++at;
      }
      const size_t refused_begin = refused_at;
      while (refused_at < refused_near.size() && refused_near[refused_at] == u) ++refused_at;
      const uint64_t refused = refused_at - refused_begin;
      if (whole) {
        kept_.emplace_back(u, Node{decided[k], refused, base + begin, at - begin});
      } else {
        keep(u, decided[k], refused, walked.subspan(begin, at - begin));
      }
    }
  }

 private:
  // The nodes kept since the last find() that built the table, in the order kept: a walk keeps
  // every node it walks, and most requests have no later page that asks for any of them, so the
  // table is built only when one is asked for, and only once the nodes stop ascending (pages
  // move forward through the anchors, so that a request's walks mostly keep them in order). A
  // later keep of a node replaces the earlier one, as in the table.
  void index_kept() {
    if (kept_.empty()) return;
    nodes_.reserve(nodes_.size() + kept_.size());
    for (const auto& [node, walk] : kept_) nodes_.insert_or_assign(node, walk);
    kept_.clear();
  }

  absl::flat_hash_map<uint64_t, Node> nodes_;
  std::vector<std::pair<uint64_t, Node>> kept_;
  // Whether every node of `kept_` ascends and `nodes_` is empty.
  bool ascending_ = true;
  std::optional<uint64_t> highest_;  // the largest node kept since the memo was emptied
};

// The memos of one request's pages over one view, by piece, stored direction (outgoing or not)
// and whether the walks judged the far ends on their pattern (their edges then leave out those
// the pattern refused); each is emptied when asked for at another epoch.
class AdjacencyWalkMemos {
 public:
  AdjacencyWalkMemo& of(const void* piece, bool outgoing, bool far_judged, int64_t at_epoch) {
    AdjacencyWalkMemo& m = memos_[{piece, outgoing, far_judged}];
    if (m.at_epoch != at_epoch) {
      m.clear();
      m.at_epoch = at_epoch;
    }
    return m;
  }

 private:
  absl::flat_hash_map<std::tuple<const void*, bool, bool>, AdjacencyWalkMemo> memos_;
};

}  // namespace quarvelle
