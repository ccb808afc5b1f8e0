#include "graph/traversal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "access/frontier_adjacency.h"
#include "core/engine_error.h"
#include "graph/edge_label_selection.h"
#include "read/point_reads.h"
#include "read/prune_cutoff.h"
#include "read/source_list.h"

namespace quarvelle {

namespace {

// The page's hit buffer is sized for at most this many hits up front, whatever the limit.
constexpr uint64_t kInitialHits = 64;

void validate(uint32_t max_depth, const TraversalRequest& request) {
  if (max_depth < request.min_depth) {
    throw EngineError::invalid_operation("min_depth must be <= max_depth");
  }
  // -0.0 passes: it is not below zero.
  if (request.decay_lambda &&
      (!std::isfinite(*request.decay_lambda) || *request.decay_lambda < 0.0)) {
    throw EngineError::invalid_operation("decay_lambda must be finite and non-negative");
  }
}

std::optional<double> score_at(const std::optional<double>& decay_lambda, uint64_t depth) {
  if (!decay_lambda) return std::nullopt;
  return std::exp(-*decay_lambda * static_cast<double>(depth));
}

// A reached node's kept way in: the smallest (parent id, edge id) pair of the level.
using ParentEdge = std::pair<uint64_t, uint64_t>;

}  // namespace

TraversalPageResult traverse_graph(const ReadView& view, uint64_t start, uint32_t max_depth,
                                   const TraversalRequest& request) {
  validate(max_depth, request);
  const EdgeLabelSelection edges = resolve_edge_label_filter(*view.labels, request.edge_label_filter);
  const ResolvedLabelFilter emit =
      resolve_label_filter(view.labels->node_names_to_ids, request.emit_node_label_filter);
  if (emit.kind == ResolvedLabelFilter::Kind::NoMatch) return {};
  return traverse_bfs(view, start, max_depth, request, edges.filter(), emit);
}

TraversalPageResult traverse_bfs(const ReadView& view, uint64_t start, uint32_t max_depth,
                                 const TraversalRequest& request,
                                 std::optional<std::span<const uint32_t>> edge_label_ids,
                                 const ResolvedLabelFilter& emit_filter) {
  validate(max_depth, request);
  TraversalPageResult page;
  const uint64_t limit = request.limit.value_or(std::numeric_limits<uint64_t>::max());
  if (limit == 0) return page;

  const int64_t epoch = request.at_epoch ? *request.at_epoch : wall_clock_now_ms();
  // Prune decisions are made at the wall clock of the call, whatever epoch the edges are read at.
  std::optional<std::vector<PruneCutoff>> cutoffs;
  if (!view.sources->prune_policies.empty()) {
    cutoffs = compile_prune_cutoffs(view.sources->prune_policies, wall_clock_now_ms());
  }
  const SourceList list = source_list_of(view);

  const std::array<uint64_t, 1> start_ids{start};
  const NodeMeta start_meta = get_node_metas(list, start_ids).front();
  if (start_meta.state != kNodeMetaLive) return page;
  if (cutoffs && is_pruned(*cutoffs, start_meta.labels, start_meta.updated_at, start_meta.weight)) {
    return page;
  }

  const std::optional<TraversalCursor>& cursor = request.cursor;
  page.items.reserve(static_cast<size_t>(std::min(limit, kInitialHits)));
  const bool start_after_cursor = !cursor || (cursor->depth == 0 && start > cursor->last_node_id);
  if (request.min_depth == 0 && start_after_cursor &&
      label_filter_matches(emit_filter, start_meta.labels)) {
    page.items.push_back({std::nullopt, score_at(request.decay_lambda, 0), start, 0});
  }
  if (edge_label_ids && edge_label_ids->empty()) return page;

  // Metadata is read per level only when something needs it: a prune policy or an emit filter.
  const bool read_metas = cutoffs.has_value() || emit_filter.kind != ResolvedLabelFilter::Kind::Unfiltered;
  const std::optional<std::span<const PruneCutoff>> cutoff_span =
      cutoffs ? std::optional<std::span<const PruneCutoff>>(*cutoffs) : std::nullopt;

  absl::flat_hash_set<uint64_t> visited{start};
  absl::flat_hash_set<uint64_t> pruned;
  DeletedIdCache deletions(list);
  std::vector<uint64_t> frontier{start};
  std::vector<uint64_t> next_frontier;
  std::vector<uint64_t> emit_list;
  SeenPairSet seen;
  absl::flat_hash_map<uint64_t, ParentEdge> reached;
  std::vector<uint64_t> reached_list;

  for (uint64_t depth = 1; depth <= max_depth && !frontier.empty(); ++depth) {
    std::sort(frontier.begin(), frontier.end());
    seen.clear();
    reached.clear();
    reached_list.clear();
    expand_frontier(list, frontier, request.direction, edge_label_ids, epoch, deletions, seen,
                    [&](uint64_t u, const NeighborEntry& e) {
                      const uint64_t v = e.node_id;
                      if (visited.contains(v)) return true;
                      const ParentEdge way{u, e.edge_id};
                      if (const auto it = reached.find(v); it != reached.end()) {
                        if (way < it->second) it->second = way;
                        return true;
                      }
                      if (pruned.contains(v)) return true;
                      reached.emplace(v, way);
                      reached_list.push_back(v);
                      return true;
                    });
    if (reached_list.empty()) return page;
    std::sort(reached_list.begin(), reached_list.end());

    next_frontier.clear();
    emit_list.clear();
    const std::vector<uint64_t>* emitted = &reached_list;
    if (read_metas) {
      const std::vector<NodeMeta> metas = get_node_metas(list, reached_list);
      for (size_t i = 0; i < reached_list.size(); ++i) {
        const uint64_t v = reached_list[i];
        const NodeMeta& meta = metas[i];
        if (meta.state != kNodeMetaLive) continue;
        if (cutoff_span && is_pruned(*cutoff_span, meta.labels, meta.updated_at, meta.weight)) {
          pruned.insert(v);
          continue;
        }
        next_frontier.push_back(v);
        if (label_filter_matches(emit_filter, meta.labels)) emit_list.push_back(v);
      }
      emitted = &emit_list;
    } else {
      next_frontier = reached_list;
    }
    visited.insert(next_frontier.begin(), next_frontier.end());

    const bool before_cursor = cursor && depth < cursor->depth;
    if (depth >= request.min_depth && !before_cursor) {
      const std::optional<double> score = score_at(request.decay_lambda, depth);
      const bool at_cursor_depth = cursor && depth == cursor->depth;
      for (const uint64_t v : *emitted) {
        if (at_cursor_depth && v <= cursor->last_node_id) continue;
        if (page.items.size() >= limit) {
          const TraversalHit& last = page.items.back();
          page.next_cursor = TraversalCursor{last.depth, last.node_id};
          return page;
        }
        page.items.push_back({reached.at(v).second, score, v, static_cast<uint32_t>(depth)});
      }
    }
    std::swap(frontier, next_frontier);
  }
  return page;
}

}  // namespace quarvelle
